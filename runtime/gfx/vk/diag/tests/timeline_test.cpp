// The timeline trace over hooks called by hand on a clock of the test: the
// decision, which frame a present accounts, the averages of the log lines
// against hand arithmetic, frames without waits, the A/B split and the big
// submission's text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gfx/vk/diag/vk_diag.h"

namespace {

int64_t g_now;
int64_t clock_now() { return g_now; }
int g_b;
int ab_now() { return g_b; }

constexpr int64_t MS = 1000000;

std::string decide(const char* v)
{
    vk_tl_test_reset(clock_now, ab_now);
    if (v)
        setenv("QELT_TRACE_TL", v, 1);
    else
        unsetenv("QELT_TRACE_TL");
    testing::internal::CaptureStderr();
    const int on = vk_tl_on();
    std::string log = testing::internal::GetCapturedStderr();
    return std::to_string(on) + " " + log;
}

TEST(Timeline, TheSettingDecidesOnceAndSetsThePeriod)
{
    EXPECT_EQ(decide(nullptr), "0 ");
    EXPECT_EQ(decide("0"), "0 ");
    EXPECT_EQ(decide("abc"), "0 ");
    EXPECT_EQ(decide("1"), "1 [host] vk: timeline trace on (QELT_TRACE_TL): one line every 600 frames\n");
    EXPECT_EQ(decide("120"), "1 [host] vk: timeline trace on (QELT_TRACE_TL): one line every 120 frames\n");
    setenv("QELT_TRACE_TL", "0", 1);
    EXPECT_EQ(vk_tl_on(), 1) << "decided once";
    unsetenv("QELT_TRACE_TL");
}

// Frame k (k = 0, 1, ...) is submissions 10k+1 and 10k+2 and present 10k+3,
// at a frame every 16 ms: queued at +0 and +2, replayed +1..+3 and +4..+6,
// sent at +3.5 and +6.5 (the second in two calls), GPU +5..+8 (ticks of
// 2 ns from host time 0), reached +9, released +10; waited for from +7 to
// +11 when waited.
void frame(int k, bool waited)
{
    const int64_t s0 = 1000 * MS + k * 16 * MS;
    const uint64_t f1 = 10 * (uint64_t)k + 1, f2 = f1 + 1, p = f1 + 2;
    g_now = s0;
    vk_tl_sub(f1);
    g_now = s0 + 2 * MS;
    vk_tl_sub(f2);
    g_now = s0 + 1 * MS;
    vk_tl_replay(f1, 0);
    g_now = s0 + 3 * MS;
    vk_tl_replay(f1, 1);
    g_now = s0 + 3 * MS + MS / 2;
    vk_tl_queue_submit(f1);
    g_now = s0 + 4 * MS;
    vk_tl_replay(f2, 0);
    g_now = s0 + 5 * MS;
    vk_tl_queue_submit(f2);
    g_now = s0 + 6 * MS;
    vk_tl_replay(f2, 1);
    g_now = s0 + 6 * MS + MS / 2;
    vk_tl_queue_submit(f2);
    vk_tl_gpu(f1, (uint64_t)(s0 + 5 * MS) / 2, (uint64_t)(s0 + 6 * MS) / 2);
    vk_tl_gpu(f2, (uint64_t)(s0 + 6 * MS) / 2, (uint64_t)(s0 + 8 * MS) / 2);
    if (waited)
        vk_tl_wait(f2, (uint64_t)(s0 + 7 * MS), (uint64_t)(s0 + 11 * MS));
    g_now = s0 + 9 * MS;
    vk_tl_reached(f1 - 1, f2, 0);
    g_now = s0 + 10 * MS;
    vk_tl_reached(f1 - 1, f2, 1);
    vk_tl_replay_time(0, 2 * MS);
    vk_tl_replay_time(1, 5 * MS);
    vk_tl_replay_time(2, MS / 2);
    vk_tl_replay_time(7, 100 * MS);   // not a kind: ignored
    g_now = s0 + 12 * MS;
    vk_tl_present(p, (uint64_t)k + 1);
}

TEST(Timeline, AveragesPerFrameAgainstHandArithmetic)
{
    decide("20");
    vk_tl_test_calibration(2.0, 0);
    g_b = 0;
    testing::internal::CaptureStderr();
    // Presents 1..9 account nothing; from the 10th on, each accounts the
    // frame of the present 8 before: frames 1..11 by present 20 (k = 0..10
    // ... the 10th present accounts frame k = 0, between presents 0 and 3).
    for (int k = 0; k < 20; k++)
        frame(k, k % 2 == 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // Present k+1 accounts frame k - 9 + 1 ... : presents 10..20 account
    // frames 1..11 (present 10 the frame between the first two presents kept:
    // values 3 and 13, submissions 11 and 12 of frame 1).
    const std::string want =
        "[host] vk: timeline at frame 20, 11 frames, ms from the frame's first submit: last submit 2.0; replay "
        "1.0-6.0 (CPU 0.0); last vkQueueSubmit 6.5; GPU 5.0-8.0 (busy 3.0, 11 frames timed); reached 9.0, "
        "released 10.0; waits on its values ";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // Frames 1..11: odd k waited? k = 1..11 -> waited for even k: 2,4,6,8,10
    // -> 5 of 11 frames, one wait each.
    EXPECT_NE(log.find("waits on its values 0.5 per frame, from 7.0 to 11.0 (5 frames); a frame every 16.0\n"),
              std::string::npos)
        << log;
    // The replay thread's split, per frame over the 11 frames counted: the
    // 20 calls of each kind went to the accumulator (20 / 11 frames).
    char rt[200];
    snprintf(rt, sizeof rt,
             "[host] vk: timeline at frame 20: replay thread per frame, ms: idle %.1f, submits %.1f, presents %.1f, "
             "releases 0.0, registrations 0.0\n",
             20 * 2.0 / 11, 20 * 5.0 / 11, 20 * 0.5 / 11);
    EXPECT_NE(log.find(rt), std::string::npos) << log;
    EXPECT_NE(log.find("[host] vk: timeline at frame 20: the last frame's big submission, ms from its submit: "
                       "submitted 2.0 ms after the frame's first; replay 2.0-4.0; reached 7.0, released 8.0; waited "
                       "for from "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("parts (sent: GPU begin-end): 3.0:4.0-6.0 4.5:\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" A at frame"), std::string::npos) << "no B frames: no label";
}

TEST(Timeline, TheBBlocksAreAveragedApart)
{
    decide("20");
    vk_tl_test_calibration(2.0, 0);
    testing::internal::CaptureStderr();
    for (int k = 0; k < 20; k++) {
        g_b = k >= 14;
        frame(k, false);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[host] vk: timeline A at frame 20, 5 frames,"), std::string::npos) << log;
    EXPECT_NE(log.find("[host] vk: timeline B at frame 20, 6 frames,"), std::string::npos) << log;
    EXPECT_NE(log.find("waits on its values 0.0 per frame, from 0.0 to 0.0 (0 frames)"), std::string::npos) << log;
    g_b = 0;
    vk_tl_test_reset(nullptr, nullptr);
}

}  // namespace
