// The step pacer, the step counter and the low-latency acquire delay, on an
// injected clock.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/hacks/hacks.h"

namespace {

uint64_t g_now;
uint64_t fake_now() { return g_now; }

constexpr uint64_t kMs = 1000000;

struct FrameStep : ::testing::Test {
    void SetUp() override
    {
        unsetenv("QELT_TURBO");
        unsetenv("QELT_LOW_LATENCY");
        hacks_test_reset();
        frame_step_test_reset();
        g_now = 1000 * kMs;
        frame_clock_hook = fake_now;
    }
    void TearDown() override
    {
        frame_clock_hook = nullptr;
        frame_step_test_reset();
    }
    // Runs one group at the current time: the steps until one draws.
    int group(uint32_t mode)
    {
        for (int n = 1; n <= 8; n++)
            if (frame_step_draw(mode, 0) & 2)
                return n;
        return -1;
    }
};

TEST_F(FrameStep, GroupSizesFollowTheGapBetweenGroups)
{
    struct Row {
        const char* name;
        uint32_t mode;
        std::vector<uint64_t> gaps_ms;  // before each group after the first
        std::vector<int> sizes;         // of every group, the first included
    } rows[] = {
        {"60 fps: one step per picture", 0, {16, 17, 17, 16, 17}, {1, 1, 1, 1, 1, 1}},
        {"30 fps mode 0: two steps", 0, {33, 34, 33}, {1, 2, 2, 2}},
        {"presents every 50 ms: three steps (60 per second)", 0, {50, 50, 50, 50}, {1, 3, 3, 3, 3}},
        {"a longer gap is capped at four steps", 0, {100, 100, 100}, {1, 4, 4, 4}},
        {"a 200 ms gap restarts with half a step of credit", 0, {50, 200, 16}, {1, 3, 1, 1}},
        {"mode 4 at 30 fps: two steps", 4, {33, 34, 33}, {2, 2, 2, 2}},
        {"mode 4 at most one extra pair", 4, {100, 100}, {2, 4, 4}},
    };
    for (const Row& r : rows) {
        frame_step_test_reset();
        g_now = 1000 * kMs;
        std::vector<int> got = {group(r.mode)};
        for (uint64_t gap : r.gaps_ms) {
            g_now += gap * kMs;
            got.push_back(group(r.mode));
        }
        EXPECT_EQ(got, r.sizes) << r.name;
    }
}

TEST_F(FrameStep, SwitchingModesRestartsWithoutExtraSteps)
{
    group(0);
    g_now += 50 * kMs;
    EXPECT_EQ(group(0), 3);
    g_now += 50 * kMs;
    EXPECT_EQ(group(4), 2);  // a restart: no credit carried over
    g_now += 50 * kMs;
    EXPECT_EQ(group(0), 1);
}

TEST_F(FrameStep, PacerStandsAsideForOtherModesAndTurbo)
{
    EXPECT_EQ(frame_step_draw(1, 0x5), 0x5u);
    EXPECT_EQ(frame_step_draw(2, 0x0), 0x0u);
    setenv("QELT_TURBO", "on", 1);
    turbo_poll();
    ASSERT_GT(turbo_speed(), 1);
    EXPECT_EQ(frame_step_draw(0, 0x1), 0x1u);
    EXPECT_EQ(frame_step_draw(0, 0x3), 0x3u);
    // Under turbo no step is answered: a present adds its interval.
    frame_step_present(0, 2);
    EXPECT_EQ(frame_step_ticks(), 2u);
    unsetenv("QELT_TURBO");
    turbo_poll();
}

TEST_F(FrameStep, PresentsCountStepsAndStartTheWorldClock)
{
    EXPECT_EQ(frame_step_world_us(), -1);
    frame_step_present(0, 0);  // no steps answered: the interval (at least 1)
    EXPECT_EQ(frame_step_ticks(), 1u);
    EXPECT_EQ(frame_present_interval(), 1);
    EXPECT_EQ(group(0), 1);
    g_now += 50 * kMs;
    EXPECT_EQ(group(0), 3);
    frame_step_present(0, 1);
    EXPECT_EQ(frame_step_ticks(), 5u);  // 1 + the 4 steps answered
    EXPECT_EQ(frame_step_world_us(), 50000);
    frame_step_present(0, 3);
    EXPECT_EQ(frame_step_ticks(), 8u);
    EXPECT_EQ(frame_present_interval(), 3);
}

TEST_F(FrameStep, AcquireWaitsOnlyWithThirtyTwoSamples)
{
    const uint64_t slot0 = 10000 * kMs;
    // Work times 1..32 ms: the 29th smallest is 29 ms, the lead 33 ms.
    for (int i = 0; i < 32; i++) {
        uint64_t slot = slot0 + (uint64_t)i * 17 * kMs;
        EXPECT_EQ(frame_jit_start(slot), 0u) << "sample " << i;
        frame_jit_present(slot, slot - 40 * kMs);
        frame_jit_slack(slot, (int64_t)(40 - (i + 1)) * (int64_t)kMs);
    }
    uint64_t next = slot0 + 1000 * kMs;
    EXPECT_EQ(frame_jit_start(next), next - 33 * kMs);
    EXPECT_EQ(frame_jit_start(20 * kMs), 0u);  // the lead would pass the slot
    EXPECT_EQ(frame_jit_start(0), 0u);
    setenv("QELT_LOW_LATENCY", "0", 1);
    EXPECT_EQ(frame_jit_start(next), 0u);
    unsetenv("QELT_LOW_LATENCY");
}

TEST_F(FrameStep, SlackWithoutItsPresentOrWithNegativeWorkAddsNoSample)
{
    for (int i = 0; i < 40; i++) {
        uint64_t slot = 1000 * kMs + (uint64_t)i * kMs;
        frame_jit_slack(slot, 1);                  // no pending present
        frame_jit_present(slot, 0);                // ignored: no acquire time
        frame_jit_present(slot + 500 * kMs, slot + 500 * kMs);
        frame_jit_slack(slot + 500 * kMs, 5 * (int64_t)kMs);  // ready before its acquire: no work
    }
    EXPECT_EQ(frame_jit_start(100000 * kMs), 0u);
}

}  // namespace
