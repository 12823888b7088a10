// Submission, timeline values and completion on the real device (lavapipe on
// the Xvfb display of test.sh, validation on). Every test runs in its own
// process, so the timeline starts at 0; values are still taken relative to
// the value submission started at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "run.h"
#include "vk_sync_fixture.h"

namespace {

constexpr uint64_t FOREVER = UINT64_MAX;

uint64_t timeline_value(void)
{
    uint64_t v = 0;
    EXPECT_EQ(vkGetSemaphoreCounterValue(vk_ctx()->device, vk_ctx()->timeline, &v), VK_SUCCESS);
    return v;
}

TEST(VkSyncStart, WithoutAWindowOrADeviceEndsTheRun)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            vk_sync_reserve();
        },
        testing::ExitedWithCode(70), "FATAL: vk: No window can open: ");
    EXPECT_EXIT(
        {
            setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
            setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
            vk_sync_fence_wait(1, 0);
        },
        testing::ExitedWithCode(70),
        "FATAL: vk: no usable Vulkan device \\(see the vk: lines above; QELT_GPU=null runs without a GPU\\)");
}

struct VkSync : VkSyncFixture {};

TEST_F(VkSync, ReservedAndSynchronousValuesAreTheOnesSignalled)
{
    // Reserved first, then submitted: each submission signals its reservation.
    uint64_t r1 = vk_sync_reserve(), r2 = vk_sync_reserve();
    EXPECT_EQ(r1, base + 1);
    EXPECT_EQ(r2, base + 2);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r1);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r2);
    ASSERT_EQ(vk_sync_fence_wait(r2, FOREVER), 1);
    EXPECT_EQ(timeline_value(), r2);
    // Without reservations: consecutive values, and the next reservation follows.
    for (uint64_t v = r2 + 1; v <= r2 + 3; v++)
        EXPECT_EQ(vk_sync_submit(nullptr, 0), v);
    EXPECT_EQ(vk_sync_reserve(), r2 + 4);
    EXPECT_EQ(vk_sync_issued(), r2 + 3);
    ASSERT_EQ(vk_sync_fence_wait(r2 + 3, FOREVER), 1);
    EXPECT_EQ(timeline_value(), r2 + 3);
    EXPECT_EQ(vk_sync_fence_done(), r2 + 3);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r2 + 4);
    ASSERT_EQ(vk_sync_fence_wait(r2 + 4, FOREVER), 1);
    uint64_t part = 0;
    EXPECT_EQ(vk_sync_issued_pair(&part), r2 + 4);
    EXPECT_EQ(part, vk_sync_part_next() - 1);
    EXPECT_EQ(part_done_once(part), part) << "the part semaphore follows every whole submission";
}

TEST_F(VkSync, WaitsForValuesNobodyWillSignalReturnAtOnce)
{
    vk_sync_submit(nullptr, 0);
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(vk_sync_fence_wait(base + 2, FOREVER), 0);
    EXPECT_EQ(vk_sync_issued_wait(base + 2, FOREVER), 0);
    EXPECT_LT(plat_now_ns() - t0, 50000000ull);
    // A reserved value that is not submitted yet: the wait runs out its time.
    uint64_t r = vk_sync_reserve();
    t0 = plat_now_ns();
    EXPECT_EQ(vk_sync_fence_wait(r, 30000000ull), 0);
    EXPECT_EQ(vk_sync_issued_wait(r, 30000000ull), 0);
    EXPECT_GE(plat_now_ns() - t0, 60000000ull);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r);
    EXPECT_EQ(vk_sync_issued_wait(r, 0), 1);
}

TEST_F(VkSync, AFenceWaitThatGivesUpAfterLongSaysWhereEverythingStands)
{
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    uint64_t r = vk_sync_reserve();
    std::string log = capture_stderr([&] {
        EXPECT_EQ(vk_sync_fence_wait(r, 20000000ull), 0);    // short: no line
        EXPECT_EQ(vk_sync_fence_wait(r, 150000000ull), 0);
    });
    char want[200];
    snprintf(want, sizeof want, "vk: fence wait 1 for %llu gave up after ", (unsigned long long)r);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    snprintf(want, sizeof want,
             " ms: reserved %llu issued %llu queued %llu gpu %llu done %llu, parts waiting 0; submit idle; "
             "completion thread idle; pipelines 0 queued or building, 0 workers busy",
             (unsigned long long)r, (unsigned long long)v, (unsigned long long)v, (unsigned long long)v,
             (unsigned long long)v);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("vk: fence wait 2 "), std::string::npos) << log;
    vk_sync_submit(nullptr, 0);
}

TEST_F(VkSync, AQueueFamilyWithoutTimestampBitsLeavesTimingOff)
{
    rt_trace |= RT_TRACE_PERF;   // GPU timing wanted
    VkCtx fake = *vk_ctx();
    fake.gfx_family = 99;        // out of range: no valid bits
    vk_ts_shutdown(vk_ctx());
    std::string log = capture_stderr([&] {
        vk_ts_start(&fake);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(vk_ts_open(VK_NULL_HANDLE), -1);
    });
    PerfGpu pg{};
    perf_gpu_stats(&pg);
    EXPECT_EQ(pg.have_gpu, 0);
    vk_ts_shutdown(&fake);
    vk_ts_start(vk_ctx());
    rt_trace &= ~(uint32_t)RT_TRACE_PERF;
    const std::string line = "vk: no GPU timestamps on this queue (valid bits 0, period ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once: " << log;
    EXPECT_NE(log.find(" ns): the perf line shows no GPU time"), std::string::npos) << log;
}

TEST_F(VkSync, TimestampPairsRunOutAndADroppedPairIsFreeAgain)
{
    rt_trace |= RT_TRACE_PERF;   // GPU timing wanted
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(c->device, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
    PerfGpu pg{};
    perf_gpu_stats(&pg);   // clears the counters
    vk_ts_begin(cb);
    ASSERT_EQ(vk_ts_pending(), 1);
    vk_ts_drop();
    EXPECT_EQ(vk_ts_pending(), 0);
    std::vector<int> got;
    for (int i = 0; i < 1025; i++)
        got.push_back(vk_ts_open(cb));
    EXPECT_NE(got[1022], -1) << "1023 more pairs after the dropped one";
    EXPECT_EQ(got[1023], 0) << "the dropped pair is taken again without a read";
    EXPECT_EQ(got[1024], -1) << "all 1024 pairs in flight";
    perf_gpu_stats(&pg);
    EXPECT_EQ(pg.have_gpu, 1);
    EXPECT_EQ(pg.gpu_missed, 1u);
    vkEndCommandBuffer(cb);
    vkDestroyCommandPool(c->device, pool, nullptr);
    rt_trace &= ~(uint32_t)RT_TRACE_PERF;
}

// The completion thread sees the GPU no further than g_cap.
std::atomic<uint64_t> g_cap{UINT64_MAX};
uint64_t capped(uint64_t)
{
    if (g_cap.load() != UINT64_MAX)
        plat_sleep_ms(1);
    return g_cap.load();
}

struct Seen {
    std::mutex m;
    std::vector<uint64_t> order;      // the values of the callbacks, as they ran
    std::vector<uint64_t> done_then;  // vk_sync_fence_done() while each ran
};
Seen g_seen;
struct CbArg {
    uint64_t v;
};
void note_cb(void* a)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.order.push_back(((CbArg*)a)->v);
    g_seen.done_then.push_back(vk_sync_fence_done());
}

TEST_F(VkSync, ACallbackForALaterValueHoldsBackTheOnesAddedAfterItAndDone)
{
    vk_sync_reach_seam = capped;
    g_cap = base;
    g_seen.order.clear();
    g_seen.done_then.clear();
    uint64_t v[7];
    for (auto& x : v)
        x = vk_sync_reserve();
    CbArg seven{v[6]}, five{v[4]};
    vk_completion_add(seven.v, note_cb, &seven);
    vk_completion_add(five.v, note_cb, &five);
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(vk_sync_submit(nullptr, 0), v[i]);

    // The GPU reaches 5: nothing runs, and 5 is not done, its callback not having run.
    g_cap = v[4];
    EXPECT_EQ(vk_sync_fence_wait(v[3], 2000000000ull), 1);
    EXPECT_EQ(vk_sync_fence_wait(v[4], 200000000ull), 0);
    EXPECT_EQ(vk_sync_fence_done(), v[3]);
    {
        std::lock_guard<std::mutex> l(g_seen.m);
        EXPECT_TRUE(g_seen.order.empty());
    }
    // The GPU reaches 7: both run, 7 first, and done moves only after them.
    g_cap = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(v[6], 5000000000ull), 1);
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_EQ(g_seen.order, (std::vector<uint64_t>{v[6], v[4]}));
    for (uint64_t d : g_seen.done_then)
        EXPECT_LT(d, v[4]);
    EXPECT_EQ(vk_sync_fence_done(), v[6]);
}

TEST_F(VkSync, ACallbackForValueZeroBehindALaterOneHoldsDoneWhereItIs)
{
    g_seen.order.clear();
    g_seen.done_then.clear();
    uint64_t a = vk_sync_reserve(), b = vk_sync_reserve();
    CbArg later{b}, zero{0};
    vk_completion_add(b, note_cb, &later);
    vk_completion_add(0, note_cb, &zero);
    ASSERT_EQ(vk_sync_submit(nullptr, 0), a);
    for (int i = 0; i < 1000 && timeline_value() < a; i++)
        plat_sleep_ms(1);
    ASSERT_GE(timeline_value(), a);
    plat_sleep_ms(50);   // the completion thread has seen it
    EXPECT_LT(vk_sync_fence_done(), a) << "the callback for 0 has not run";
    EXPECT_EQ(vk_sync_fence_wait(b, 30000000ull), 0) << "b is neither submitted nor done";
    ASSERT_EQ(vk_sync_submit(nullptr, 0), b);
    ASSERT_EQ(vk_sync_fence_wait(b, FOREVER), 1);
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_EQ(g_seen.order, (std::vector<uint64_t>{b, 0}));
    EXPECT_EQ(vk_sync_fence_done(), b);
}

PlatEvent g_ran;
void set_ran(void*) { plat_event_set(&g_ran); }

TEST_F(VkSync, ACallbackForAValueAlreadyDoneRunsPromptly)
{
    plat_event_init(&g_ran, 0, 0);
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    plat_sleep_ms(20);   // the completion thread is idle now
    uint64_t t0 = plat_now_ns();
    vk_completion_add(v, set_ran, nullptr);
    EXPECT_NE(plat_event_wait_ns(&g_ran, 1000000000ull), 0);
    EXPECT_LT(plat_now_ns() - t0, 200000000ull);
}

// A pool retired after its last submission was done registers its release at
// that value: neither a finish nor a shutdown may end before the release ran
// (a shutdown drops what is still queued: the pool's buffer would leak).
std::atomic<int> g_slow_ran;
void slow_set(void*)
{
    plat_sleep_ms(50);
    g_slow_ran.store(1);
}

TEST_F(VkSync, AFinishAndAShutdownWaitForACallbackAddedAfterItsValueWasDone)
{
    for (int shut = 0; shut < 2; shut++) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(testing::Message() << (shut ? "shutdown" : "finish") << ", round " << round);
            vk_sync_start();
            g_slow_ran.store(0);
            uint64_t v = vk_sync_submit(nullptr, 0);
            ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
            if (round)
                plat_sleep_ms(20);   // the completion thread idle, not just past v
            vk_completion_add(vk_sync_issued(), slow_set, nullptr);
            if (shut)
                vk_sync_shutdown();
            else
                vk_sync_finish();
            EXPECT_EQ(g_slow_ran.load(), 1);
            for (int i = 0; i < 2000 && !g_slow_ran.load(); i++)
                plat_sleep_ms(1);   // the next round starts without it
        }
    }
}

// A batch's signals need not arrive together: a driver may show the timeline
// value before it signals the part semaphore. Here the submission's batch is
// sent as two, the second (the part semaphore and the rest) held back on a
// semaphore of the test's that a thread signals 300 ms after the shutdown
// began. The shutdown destroys the part semaphore and the command buffers
// only once that batch ran too: before it, the validation layer reports the
// semaphore destroyed in use, and the driver later signals a freed one.
VkSemaphore g_hold;
VkResult split_at_timeline(VkQueue q, const VkSubmitInfo2* si)
{
    VkSemaphoreSubmitInfo first[4], rest[4];
    uint32_t nfirst = 0, nrest = 0;
    for (uint32_t i = 0; i < si->signalSemaphoreInfoCount && i < 4; i++) {
        const VkSemaphoreSubmitInfo& s = si->pSignalSemaphoreInfos[i];
        if (s.semaphore == vk_ctx()->timeline)
            first[nfirst++] = s;
        else
            rest[nrest++] = s;
    }
    VkSubmitInfo2 a = *si;
    a.signalSemaphoreInfoCount = nfirst;
    a.pSignalSemaphoreInfos = first;
    VkSemaphoreSubmitInfo held{};
    held.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    held.semaphore = g_hold;
    held.value = 1;
    held.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 b{};
    b.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    b.waitSemaphoreInfoCount = 1;
    b.pWaitSemaphoreInfos = &held;
    b.signalSemaphoreInfoCount = nrest;
    b.pSignalSemaphoreInfos = rest;
    const VkSubmitInfo2 both[2] = {a, b};
    return vkQueueSubmit2(q, 2, both, VK_NULL_HANDLE);
}

TEST_F(VkSync, AShutdownWaitsForEverySignalOfTheBatchesItsObjectsWereIn)
{
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    ci.pNext = &ti;
    ASSERT_EQ(vkCreateSemaphore(vk_ctx()->device, &ci, nullptr, &g_hold), VK_SUCCESS);
    // The direct-store check's uploads, queued behind the held batch, would
    // hold the shutdown's wait for the check until the release.
    vk_astc_store_check_wait();
    vk_sync_submit2_seam = split_at_timeline;
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    vk_sync_submit2_seam = nullptr;
    EXPECT_LT(vk_sync_part_done(), vk_sync_part_next() - 1) << "the part's signal is held back";

    std::thread release([] {
        plat_sleep_ms(300);
        VkSemaphoreSignalInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = g_hold;
        si.value = 1;
        vkSignalSemaphore(vk_ctx()->device, &si);
    });
    vk_sync_shutdown();
    release.join();
    EXPECT_EQ(vk_validation_errors_total(), errors0) << "objects destroyed while a batch still used them";
    vkDestroySemaphore(vk_ctx()->device, g_hold, nullptr);
}

// A callback for a value not issued yet is not waited for by a finish.
TEST_F(VkSync, AFinishDoesNotWaitForACallbackOfAValueNotIssued)
{
    g_slow_ran.store(0);
    uint64_t v = vk_sync_reserve();
    vk_completion_add(v, slow_set, nullptr);
    uint64_t t0 = plat_now_ns();
    vk_sync_finish();
    EXPECT_LT(plat_now_ns() - t0, 1000000000ull);
    EXPECT_EQ(g_slow_ran.load(), 0);
    ASSERT_EQ(vk_sync_submit(nullptr, 0), v);
    vk_sync_finish();
    EXPECT_EQ(g_slow_ran.load(), 1);
}

// A slow completion: the timeline is read some time after the GPU moved.
uint64_t slow(uint64_t)
{
    plat_sleep_ms(2);
    return UINT64_MAX;
}
std::atomic<int> g_ran_upto[64];
void mark_cb(void* a)
{
    plat_sleep_ms(1);
    g_ran_upto[(uintptr_t)a].store(1);
}

TEST_F(VkSync, AFenceWaitThatSucceedsSeesEveryCallbackUpToItsValue)
{
    vk_sync_reach_seam = slow;
    for (auto& r : g_ran_upto)
        r.store(0);
    // Callbacks for values before they exist, and some for older values late.
    uint64_t v[40];
    for (int i = 0; i < 40; i++) {
        v[i] = vk_sync_reserve();
        vk_completion_add(v[i], mark_cb, (void*)(uintptr_t)i);
    }
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(vk_sync_submit(nullptr, 0), v[i]);
        if (i % 3 == 0 && i < 20)
            vk_completion_add(v[i], mark_cb, (void*)(uintptr_t)(40 + i));
    }
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(vk_sync_fence_wait(v[i], FOREVER), 1);
        for (int j = 0; j <= i; j++)
            ASSERT_EQ(g_ran_upto[j].load(), 1) << "value " << i << " done before the callback of " << j;
        for (int j = 0; j < 20; j += 3)
            if (j <= i && j < 20)
                ASSERT_EQ(g_ran_upto[40 + j].load(), 1) << "value " << i << ", late callback of " << j;
    }
}

// A new device after the old one went, either with submission stopped first
// or shut down under running submission (its completion thread, command pool
// and part semaphore belong to the old device): the timeline and the part
// values continue, and submission, callbacks and the finish work on the new
// device.
std::atomic<int> g_restart_ran{0};
void restart_cb(void*) { g_restart_ran++; }

TEST_F(VkSync, ARestartOnANewDeviceContinuesTheTimeline)
{
    for (int stop_first = 1; stop_first >= 0; stop_first--) {
        SCOPED_TRACE(stop_first ? "submission stopped first" : "the device shut down under submission");
        for (int i = 0; i < 3; i++)
            vk_sync_submit(nullptr, 0);
        uint64_t last = vk_sync_issued();
        uint64_t part = vk_sync_part_next();
        if (stop_first)
            vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_sync_completion_thread(), nullptr) << "the old device's completion thread is gone";
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(timeline_value(), 0u) << "a new device's timeline starts at 0";
        vk_sync_start();
        EXPECT_EQ(vk_sync_issued(), last);
        g_restart_ran = 0;
        vk_completion_add(last + 1, restart_cb, nullptr);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), last + 1);
        ASSERT_EQ(vk_sync_fence_wait(last + 1, FOREVER), 1);
        vk_sync_finish();
        EXPECT_EQ(g_restart_ran.load(), 1);
        EXPECT_EQ(timeline_value(), last + 1);
        EXPECT_EQ(vk_sync_part_next(), part + 1) << "part values never go back";
        EXPECT_EQ(part_done_once(part), part);
    }
}

// The upload lock comes before the queue lock. A thread inside an upload
// (holding the upload lock) that takes the queue lock, as sending its batch
// does, while a submission flushes uploads on another thread: both end. A
// submission that flushed its uploads under the queue lock would hold the
// queue lock waiting for the upload lock, and the two threads would wait for
// each other for ever (the run is ended after 20 s).
TEST_F(VkSync, ASubmissionBesideAnUploadThatTakesTheQueueLockEnds)
{
    auto both = std::async(std::launch::async, [] {
        vk_upload_begin();
        std::thread submitter([] {
            uint64_t v = vk_sync_submit(nullptr, 0);
            vk_sync_fence_wait(v, FOREVER);
        });
        plat_sleep_ms(200);   // the submission is at its upload flush meanwhile
        vk_queue_lock();
        vk_queue_unlock();
        vk_upload_end();
        submitter.join();
    });
    if (both.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        fprintf(stderr, "the submission and the upload wait for each other\n");
        abort();
    }
    vk_upload_flush(1);
    vk_mem_shutdown();   // the upload batch's objects go before the device
}

} // namespace
