// Linked into the replay's device test binaries: each test gets back the
// environment it started with (QELT_... and the loader's and layer's VK_...)
// and the trace classes, and the replay's settings record is read again from
// it, so that the settings one test sets never reach the next test of the
// same process. What a test's device, replay thread and pools leave is the
// test's own teardown's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

extern char** environ;

namespace {

std::vector<std::pair<std::string, std::string>> snapshot(void)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "QELT_", 5) != 0 && strncmp(*e, "VK_", 3) != 0)
            continue;
        if (const char* eq = strchr(*e, '='))
            out.emplace_back(std::string(*e, (size_t)(eq - *e)), std::string(eq + 1));
    }
    return out;
}

struct WholeRun : ::testing::EmptyTestEventListener {
    std::vector<std::pair<std::string, std::string>> saved;
    uint32_t trace = 0;

    void OnTestStart(const ::testing::TestInfo&) override
    {
        saved = snapshot();
        trace = rt_trace;
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const auto& kv : snapshot())
            unsetenv(kv.first.c_str());
        for (const auto& kv : saved)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        rt_trace = trace;
        vk_exec_knobs_read();
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WholeRun);
    return true;
}();

}  // namespace
