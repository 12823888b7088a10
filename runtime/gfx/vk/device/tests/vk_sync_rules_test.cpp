// The pure rules of submission: the hang threshold, the union of timestamp
// intervals and the schedule of the simulated GPU on an injected clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_sync_int.h"

namespace {

TEST(VkHangRule, SettingThenAmdLockupTimeoutThenFiveSeconds)
{
    struct Row {
        const char* setting;
        uint32_t vendor;
        const char* lockup;   // file text, NULL unreadable
        uint64_t ms;
        int log;
    } rows[] = {
        {nullptr, 0x1002, "10000\n", 4000, 1},
        {nullptr, 0x1002, "2000\n", 1000, 1},
        {nullptr, 0x1002, "20000\n", 5000, 0},
        {nullptr, 0x1002, nullptr, 1000, 2},
        {nullptr, 0x1002, "0\n", 1000, 2},
        {nullptr, 0x1002, "2500", 1000, 1},
        {nullptr, 0x1002, "12499", 4999, 1},
        {nullptr, 0x1002, "12500", 5000, 0},
        {nullptr, 0x1002, "1", 1000, 1},
        {nullptr, 0x1002, "10000,60000,10000,10000\n", 4000, 1},   // per engine: graphics first
        {nullptr, 0x1002, "-1", 5000, 0},                           // no timeout at all
        {nullptr, 0x10de, nullptr, 5000, 0},
        {nullptr, 0x10005, "2000", 5000, 0},
        {"", 0x1002, "10000", 4000, 1},                            // empty is unset
        {"0", 0x1002, "10000", 0, 0},                              // off, silent
        {"0", 0x10de, nullptr, 0, 0},
        {"250", 0x1002, "10000", 250, 0},
        {"2s", 0x10de, nullptr, 5000, 3},                          // not a number: said, default kept
    };
    for (const Row& r : rows) {
        VkHangRule h = vk_hang_rule(r.setting, r.vendor, r.lockup);
        SCOPED_TRACE(testing::Message() << (r.setting ? r.setting : "unset") << " vendor " << std::hex << r.vendor
                                        << " lockup " << (r.lockup ? r.lockup : "unreadable"));
        EXPECT_EQ(h.ms, r.ms);
        EXPECT_EQ(h.log, r.log);
        if (r.log == 1)
            EXPECT_EQ(h.lockup_ms, strtol(r.lockup, nullptr, 10));
    }
}

TEST(VkTsBusy, OverlapsCountOnceAndReversedIntervalsAreMissed)
{
    struct Step {
        uint64_t b, e;
        uint64_t ticks;      // UINT64_MAX: missed
        uint64_t last_end;   // after the step
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        uint64_t sum;
    } cases[] = {
        {"overlapping parts", {{100, 200, 100, 200}, {150, 300, 100, 300}}, 200},   // not 250
        {"one inside the other", {{100, 300, 200, 300}, {120, 180, 0, 300}}, 200},
        {"apart", {{100, 200, 100, 200}, {400, 500, 100, 500}}, 200},
        {"end before begin", {{100, 200, 100, 200}, {300, 250, UINT64_MAX, 200}, {250, 260, 10, 260}}, 110},
        {"empty interval", {{100, 100, 0, 100}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t last = 0, sum = 0;
        for (const Step& s : c.steps) {
            uint64_t t = vk_ts_busy_ticks(s.b, s.e, &last);
            EXPECT_EQ(t, s.ticks);
            EXPECT_EQ(last, s.last_end);
            if (t != UINT64_MAX)
                sum += t;
        }
        EXPECT_EQ(sum, c.sum);
    }
    EXPECT_EQ(vk_ts_mask_of(64), ~0ull);
    EXPECT_EQ(vk_ts_mask_of(36), (1ull << 36) - 1);
}

// ---- The simulated GPU on a clock of the test's ------------------------------------
uint64_t g_now;
std::vector<uint64_t> g_slept;
uint64_t fake_clock(void) { return g_now; }
void fake_sleep(uint64_t until)
{
    g_slept.push_back(until);
    if (until > g_now)
        g_now = until;
}

struct VkSim : ::testing::Test {
    void SetUp() override
    {
        vk_sim_clock_seam = fake_clock;
        vk_sim_sleep_seam = fake_sleep;
        g_now = 1000000000ull;
        g_slept.clear();
    }
    void TearDown() override
    {
        vk_sim_clock_seam = nullptr;
        vk_sim_sleep_seam = nullptr;
        unsetenv("QELT_GPU_SIM");
        vk_device_knobs_read();
        vk_sim_test_reset();
    }
    void mode(const char* v)
    {
        if (v)
            setenv("QELT_GPU_SIM", v, 1);
        else
            unsetenv("QELT_GPU_SIM");
        vk_device_knobs_read();
        vk_sim_test_reset();
    }
};

TEST_F(VkSim, OffUnlessAPositiveNumber)
{
    for (const char* v : {(const char*)nullptr, "", "0", "-3", "x"}) {
        mode(v);
        EXPECT_EQ(vk_sim_on(), 0) << (v ? v : "unset");
    }
    mode("0.5");
    EXPECT_EQ(vk_sim_on(), 1);
}

TEST_F(VkSim, FiveHundredDrawsAtTwoMsAThousandTakeOneMs)
{
    mode("2");
    const uint64_t t = g_now;
    vk_sim_draws(500);
    vk_sim_issue(1);
    // Just before the finish time: the completion thread sleeps until it.
    g_now = t + 999999;
    EXPECT_EQ(vk_sim_reached(0, 1), 1u);
    EXPECT_EQ(g_slept, (std::vector<uint64_t>{t + 1000000}));
    // At the finish time: reached without sleeping; not beyond the counter.
    g_slept.clear();
    vk_sim_draws(500);
    vk_sim_issue(2);
    g_now = t + 1000000 + 1000000;
    EXPECT_EQ(vk_sim_reached(1, 2), 2u);
    EXPECT_EQ(vk_sim_reached(2, 2), 2u);
    EXPECT_TRUE(g_slept.empty());
}

TEST_F(VkSim, TwoSentAtOnceFinishOneMsApart)
{
    mode("2");
    const uint64_t t = g_now;
    for (uint64_t v = 1; v <= 2; v++) {
        vk_sim_draws(500);
        vk_sim_issue(v);
    }
    g_now = t + 1000000;
    EXPECT_EQ(vk_sim_reached(0, 2), 1u) << "only the first has finished at t + 1 ms";
    EXPECT_TRUE(g_slept.empty());
    EXPECT_EQ(vk_sim_reached(1, 2), 2u);
    EXPECT_EQ(g_slept, (std::vector<uint64_t>{t + 2000000}));
}

TEST_F(VkSim, TheFirstPartStartsTheClockAndEmptySubmissionsFinishAtOnce)
{
    mode("2");
    const uint64_t t = g_now;
    vk_sim_draws(250);
    vk_sim_part();          // the first part goes out at t
    g_now = t + 300000;
    vk_sim_part();          // later parts do not move the start
    vk_sim_draws(250);
    g_now = t + 600000;
    vk_sim_issue(1);        // due at t + 1 ms, counted from the first part
    vk_sim_issue(2);        // no draws: behind 1, so also t + 1 ms
    g_now = t + 1000000;
    EXPECT_EQ(vk_sim_reached(0, 2), 2u);
    EXPECT_TRUE(g_slept.empty());
}

} // namespace
