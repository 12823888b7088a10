// The GPU clock probe's verdict at its 5 % bound and its settings' refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "probes/probes.h"

namespace {

TEST(ClkProbe, VerdictAtTheFivePercentBound)
{
    struct Row {
        double slowdown;
        bool lowers;
    } rows[] = {{0.0, false}, {0.049, false}, {0.05, false}, {0.0501, true}, {0.4, true}};
    // Only the lowering text is compared, so the wording given to the other rows is free to
    // change, while rewording this one has to be done here too.
    for (const Row& r : rows)
        EXPECT_EQ(strcmp(probe_clk_verdict(r.slowdown), "the driver lowers the clock while the GPU waits") == 0,
                  r.lowers)
            << r.slowdown;
}

TEST(ClkProbe, SettingsRefuseWhatWouldLeaveRowsEmpty)
{
    // The value "0" comes twice to pin zero_ok: with 0 it is refused and the default 3 returned,
    // with 1 it is taken as 0. An empty value counts as unset and gives 3 without a line.
    struct Row {
        const char* value;   // null: unset
        int zero_ok;
        double want;
        bool refused;
    } rows[] = {
        {nullptr, 0, 3, false}, {"", 0, 3, false},   {"1", 0, 1, false},  {"0.5", 0, 0.5, false},
        {"0", 0, 3, true},      {"-2", 0, 3, true},  {"x", 0, 3, true},   {"0", 1, 0, false},
        {"-0.1", 1, 3, true},
    };
    for (const Row& r : rows) {
        if (r.value)
            setenv("QELT_CLK_SECS", r.value, 1);
        else
            unsetenv("QELT_CLK_SECS");
        testing::internal::CaptureStdout();
        double got = probe_clk_setting("QELT_CLK_SECS", 3, r.zero_ok);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.want) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(out.find("probe-gpu-clocks: QELT_CLK_SECS=") == 0, r.refused) << out;
    }
    // The environment belongs to the whole process: without this the last row's "-0.1" would stay
    // set for later tests.
    unsetenv("QELT_CLK_SECS");
}

}  // namespace
