// nvnSyncWait against a scripted back end: which fence it waits for (the
// QELT_FENCE_LATE move to the frame before), what it tells the back end, the
// poll census, and the timing lines of blocking waits by the frame of the
// fence (perf trace) under a stepping clock. Also the settings read by name
// (QELT_SUBMIT_CATCHUP, QELT_QUEUE_WAITS) through the settings lookup.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "sync_script.h"

namespace {

using namespace sync_script;

uint64_t g_clock;
uint64_t step_clock(void) { return g_clock += 1000000; }  // 1 ms a reading

struct SyncWait : Fixture {
    uint32_t trace = 0;

    void SetUp() override
    {
        install();
        trace = rt_trace;
    }
    void TearDown() override
    {
        unsetenv("QELT_FENCE_LATE");
        unsetenv("QELT_SUBMIT_CATCHUP");
        unsetenv("QELT_QUEUE_WAITS");
        nvn_stat_clock = nullptr;
        rt_trace = trace;
        uninstall();
    }
};

TEST_F(SyncWait, FenceLateMovesWaitsForTheFrameJustPresented)
{
    setenv("QELT_FENCE_LATE", "1", 1);
    present_at(base + 10);  // the present before the last
    present_at(base + 20);  // the last present
    struct Case {
        uint64_t fence, done, timeout;
        uint64_t want;
        std::string log;
    } cases[] = {
        // Inside (before, last]: the frame before is waited for, the sync's own
        // submission only has to be recorded.
        {base + 15, base + 5, 16000000, 1, "i" + std::to_string(base + 15) + " w" + std::to_string(base + 10) +
                                               " s" + std::to_string(base + 10)},
        {base + 20, base + 5, 16000000, 1, "i" + std::to_string(base + 20) + " w" + std::to_string(base + 10) +
                                               " s" + std::to_string(base + 10)},
        // The frame before is done already: only the recording is waited for.
        {base + 15, base + 12, 16000000, 1, "i" + std::to_string(base + 15)},
        // Not presented yet, or the frame before itself: waited for as it is.
        {base + 25, base + 5, 16000000, 1, "w" + std::to_string(base + 25) + " s" + std::to_string(base + 25)},
        {base + 10, base + 5, 16000000, 1, "w" + std::to_string(base + 10) + " s" + std::to_string(base + 10)},
        // A poll is never moved; a done fence is answered at once.
        {base + 15, base + 5, 0, 2, ""},
        {base + 15, base + 15, 16000000, 0, "s" + std::to_string(base + 15)},
    };
    for (const Case& k : cases) {
        g.done = k.done;
        EXPECT_EQ(wait(k.fence, k.timeout), k.want) << k.fence - base << " " << k.timeout;
        EXPECT_EQ(g.log, k.log) << k.fence - base << " " << k.timeout;
    }
}

TEST_F(SyncWait, FenceLateOffOrBeforeTwoPresentsWaitsForTheFence)
{
    present_at(base + 10);
    g.done = base;
    EXPECT_EQ(wait(base + 10, 16000000), 1u);  // the knob is off by default
    EXPECT_EQ(g.log, "w" + std::to_string(base + 10) + " s" + std::to_string(base + 10));

    nvn_queue_test_reset();
    setenv("QELT_FENCE_LATE", "1", 1);
    present_at(base + 20);  // one present since the reset
    EXPECT_EQ(wait(base + 20, 16000000), 1u);
    EXPECT_EQ(g.log, "w" + std::to_string(base + 20) + " s" + std::to_string(base + 20));

    g.wait_ok = 0;  // a moved wait that times out reports it and syncs nothing
    present_at(base + 30);
    EXPECT_EQ(wait(base + 30, 16000000), 2u);
    EXPECT_EQ(g.log, "i" + std::to_string(base + 30) + " w" + std::to_string(base + 20));
}

TEST_F(SyncWait, FenceLateCensusCountsTheMovedWaits)
{
    setenv("QELT_FENCE_LATE", "1", 1);
    present_at(base + 10);
    present_at(base + 20);
    g.done = base;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3000; i++)
        wait(i % 3 ? base + 15 : base + 30, 16000000);  // two of three moved
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: a wait for the frame presented last waits for the frame before it (QELT_FENCE_LATE, a "
                       "measurement: shadows a frame old)"),
              std::string::npos);
    EXPECT_NE(err.find("nvn: QELT_FENCE_LATE: 2000 of the last 3000 waits moved to the frame before"),
              std::string::npos)
        << err;
}

TEST_F(SyncWait, PollCensusSeparatesDoneFromLateFences)
{
    g.done = base + 5;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3000; i++)
        EXPECT_EQ(wait(i % 4 ? base + 1 : base + 9, 0), i % 4 ? 0u : 2u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: SyncWait polls: 3000, 750 found the fence not done, 0 waited for it "
                       "(QELT_SYNC_POLL_WAIT)"),
              std::string::npos)
        << err;
}

TEST_F(SyncWait, BlockingWaitsAreTimedByTheFrameOfTheFence)
{
    rt_trace |= RT_TRACE_PERF;
    g_clock = 0;
    nvn_stat_clock = step_clock;  // every wait takes 1 ms
    present_at(base + 10);
    present_at(base + 20);
    present_at(base + 30);
    g.done = base;
    g.queued = base + 25;  // fences above it are not recorded by the replay yet
    // Fences: not presented yet, last presented, the one before, older.
    const uint64_t by_class[4] = {base + 35, base + 25, base + 15, base + 5};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 599; i++)
        wait(by_class[i % 4], 16000000);
    for (int i = 0; i < 59; i++)
        nvn_sync_wait_window();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("blocking SyncWaits"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    wait(by_class[599 % 4], 16000000);
    nvn_sync_wait_window();  // the 60th present
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: blocking SyncWaits by the frame of the fence: not presented yet 150 (150.0 ms), last "
                       "presented 150 (150.0 ms), the one before 150 (150.0 ms), older 150 (150.0 ms)"),
              std::string::npos)
        << err;
    // Only 35 lies above the queued fence: 150 waits not yet recorded.
    std::string frame = "perf: frame " + std::to_string(gfx_counters.frames.load()) +
                        ": blocking SyncWaits: value not yet recorded by the replay 150 (150.0 ms, 1.00 each), sent "
                        "and waiting for the GPU 450 (450.0 ms, 1.00 each)";
    EXPECT_NE(err.find(frame), std::string::npos) << err;

    // Both sets restarted: no line without new waits, then only the new ones.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; i++)
        nvn_sync_wait_window();
    wait(base + 35, 16000000);
    wait(0, 0);  // a poll of a done fence is not a blocking wait
    for (int i = 0; i < 60; i++)
        nvn_sync_wait_window();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("perf: frame"), err.rfind("perf: frame")) << err;
    EXPECT_NE(err.find("not yet recorded by the replay 1 (1.0 ms, 1.00 each), sent and waiting for the GPU 0 (0.0 ms, "
                       "0.00 each)"),
              std::string::npos)
        << err;
}

TEST_F(SyncWait, NoTimingWithoutThePerfTrace)
{
    rt_trace &= ~(uint32_t)RT_TRACE_PERF;
    g_clock = 0;
    nvn_stat_clock = step_clock;
    g.done = base;
    for (int i = 0; i < 3; i++)
        wait(base + 1, 16000000);
    EXPECT_EQ(g_clock, 0u);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; i++)
        nvn_sync_wait_window();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("perf: frame"), std::string::npos);
}

// The settings with a text value are read under their QELT_ names.
int s_async(void) { return 1; }
uint64_t s_replayed(void) { return 0; }

TEST_F(SyncWait, SubmitCatchupReportIsReadFromTheSetting)
{
    setenv("QELT_SUBMIT_CATCHUP", "report", 1);
    fake.replay_async = s_async;
    fake.replayed_submits = s_replayed;
    g.next_fence = base + 1;
    testing::internal::CaptureStderr();
    nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: submits wait for their replay and GPU work when they report samples passed "
                       "(QELT_SUBMIT_CATCHUP)"),
              std::string::npos)
        << err;
    EXPECT_EQ(g.log, "");  // no samples-passed report: no wait for its fence
}

TEST_F(SyncWait, QueueWaitsAutoIsReadFromTheSetting)
{
    setenv("QELT_QUEUE_WAITS", "auto", 1);
    fake.replay_async = s_async;
    fake.replayed_submits = s_replayed;
    g.next_fence = base + 1;
    testing::internal::CaptureStderr();
    nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: the queues' work ordered by their event waits with multiple views (auto) "
                       "(QELT_QUEUE_WAITS)"),
              std::string::npos)
        << err;
}

// A submission's fence is the queues' last fence once its submit has left the
// submit lock: a FenceSync (or a present) on another thread while the
// submitting thread still waits for the replay to catch up takes it, not an
// older one.
std::atomic<int> g_stage{0};
std::atomic<uint64_t> g_seen{0};
alignas(16) uint8_t g_sync2[64];

int s_catchup_wait(uint64_t, uint64_t)
{
    g_stage.store(1);
    for (int i = 0; i < 5000 && g_stage.load() != 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

TEST_F(SyncWait, FenceOfASubmitInItsCatchupWaitIsTheLastFence)
{
    setenv("QELT_SUBMIT_CATCHUP", "1", 1);
    nvn_queue_test_reset();
    fake.replay_async = s_async;
    fake.replayed_submits = s_replayed;
    fake.fence_wait = s_catchup_wait;
    g_stage = 0, g_seen = 0;
    const uint64_t fence = base + 7;
    g.next_fence = fence;
    std::thread other([&] {
        for (int i = 0; i < 5000 && g_stage.load() != 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Cpu c2{};
        nvn_call(c2, nvnp_nvnSyncInitialize, g_sync2, 0);
        nvn_call(c2, nvnp_nvnQueueFenceSync, queue, g_sync2, 0, 0);
        g_seen = ((const sync_t*)g_sync2)->fence;
        g_stage.store(2);
    });
    nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
    other.join();
    EXPECT_EQ(g_stage.load(), 2) << "the submit never waited for its replay";
    EXPECT_EQ(g_seen.load(), fence);
    EXPECT_EQ(nvn_fence_last(), fence);
}

}  // namespace
