// The shared upload batch, staging buffers, relief and deferred destruction
// on the real device (lavapipe on the display of test.sh). Every test runs in
// its own process, so each reads its settings fresh.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

// Drives the upload and deferral functions through nested begin/end pairs, flushes, relief calls
// and collects, and checks batch numbers, log lines, pool counts and copied bytes. Work recorded
// between a begin and its end joins the open batch; a flush from outside sends that batch, and
// waiting on it also frees the staging buffers it owns. Deferred calls sit in a pending list until
// their batch, timeline value or submission part is done, and the tests append to a shared vector
// to show which ran and in what order. The fixture brings the device up and down and counts
// validation errors, so a wrong lifetime fails a test even when its own checks pass.
constexpr uint64_t MiB = 1ull << 20;

struct Uploads : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        // Taken before vk_init and compared after vk_shutdown, so errors raised while the device
        // is created or destroyed count against the test too.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp skipped the test. Without this return it would shut
        // down a device that was never brought up.
        if (!getenv("DISPLAY"))
            return;
        // The memory goes before the device, and dead_pending is read between the two: by then
        // every deferred object must have been carried out, whatever it was waiting for.
        vk_mem_shutdown();
        EXPECT_EQ(dead_pending(), 0);
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation errors";
    }
    long errors0 = 0;
};

// A host-visible buffer the test owns, mapped.
struct HostBuf {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint8_t* map = nullptr;
    explicit HostBuf(VkDeviceSize size)
    {
        // Passing &alloc makes the caller the owner. With a null allocation pointer the open batch
        // owns the buffer instead and frees it when it is done.
        map = (uint8_t*)vk_staging(size, &buf, &alloc);
    }
    // Frees at once, not through a deferral, so the GPU must be finished with the buffer: a test
    // that copies into one flushes with waiting before the scope ends. A test body's locals die
    // before TearDown, while the allocator still exists.
    ~HostBuf()
    {
        if (buf)
            vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
    }
};

void copy(VkCommandBuffer cb, VkBuffer from, VkBuffer to, VkDeviceSize at, VkDeviceSize n)
{
    // srcOffset stays 0 from the value-initialization, so the source is read from its start
    // whatever the destination offset is.
    VkBufferCopy r{};
    r.dstOffset = at;
    r.size = n;
    rc_vkCmdCopyBuffer(cb, from, to, 1, &r);
}

TEST_F(Uploads, NestedBeginsShareOneBatchThatOnlyAFlushSends)
{
    HostBuf dst(4096);
    memset(dst.map, 0, 4096);
    VkCommandBuffer outer = vk_upload_begin();
    ASSERT_NE(outer, VK_NULL_HANDLE);
    // The count includes the batch already open, so it doubles as that batch's number for
    // vk_upload_done and as the value a flush returns.
    uint64_t seq = upload_batches();
    // Two pieces staged at different nesting levels, both copied by the batch.
    for (int level = 0; level < 2; level++) {
        VkCommandBuffer cb = vk_upload_begin();
        EXPECT_EQ(cb, outer) << "level " << level;
        VkBuffer s;
        void* m;
        EXPECT_EQ(vk_upload_begin_staging(256, &s, &m), outer);
        memset(m, 0x40 + level, 256);
        copy(cb, s, dst.buf, 256 * level, 256);
        // Two ends, because vk_upload_begin_staging opens a nesting level just as vk_upload_begin
        // does. The outer begin still keeps this thread inside the batch afterwards.
        vk_upload_end();
        vk_upload_end();
    }
    EXPECT_EQ(upload_batches(), seq) << "a nested begin opened a batch of its own";

    // Another thread's begin waits until the outer end.
    std::atomic<int> in{0};
    VkCommandBuffer other_cb = VK_NULL_HANDLE;
    std::thread other([&] {
        other_cb = vk_upload_begin();
        in = 1;
        vk_upload_end();
    });
    // Gives the other thread time to arrive at its begin and block there. It can set in only after
    // the outermost end below lets it through.
    usleep(50 * 1000);
    EXPECT_EQ(in.load(), 0) << "a second thread recorded into the batch while the first was inside";
    EXPECT_EQ(vk_upload_done(seq), 0);
    vk_upload_end();
    other.join();
    // other_cb is a plain variable; the join orders the other thread's write before this read.
    // Getting the same command buffer shows that the outermost end left the batch open.
    EXPECT_EQ(other_cb, outer) << "the batch was sent without a flush";
    EXPECT_EQ(vk_upload_done(seq), 0);

    EXPECT_EQ(vk_upload_flush(1), seq);
    EXPECT_EQ(vk_upload_done(seq), 1);
    // Level 0 filled bytes 0 to 255 and level 1 bytes 256 to 511: byte 300 gives 300 / 256 = 1, so
    // 0x41 is expected. Byte 512 lies past both copies and keeps its 0.
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(dst.map[i], 0x40 + i / 256) << "byte " << i;
    EXPECT_EQ(dst.map[512], 0);
    // Nothing open, nothing in flight: returns the last number at once.
    EXPECT_EQ(vk_upload_flush(1), seq);
    EXPECT_EQ(vk_upload_flush(0), seq);
    vk_upload_begin();
    vk_upload_end();
    EXPECT_EQ(upload_batches(), seq + 1);
    VkMemStats st;
    vk_mem_stats(&st);
    EXPECT_EQ(st.upload_batches, seq + 1);
    EXPECT_EQ(vk_upload_flush(1), seq + 1);
}

TEST_F(Uploads, AFlushOrReliefInsideTheBatchLeavesItOpen)
{
    VkCommandBuffer cb = vk_upload_begin();
    uint64_t seq = upload_batches();
    // From inside a begin/end pair a flush returns the batch's number but neither sends it nor
    // waits, even with the argument 1. A caller must therefore ask vk_upload_done and not take the
    // returned number as proof.
    EXPECT_EQ(vk_upload_flush(1), seq);
    EXPECT_EQ(vk_upload_done(seq), 0);
    std::string log = capture_stderr([] { vk_mem_relieve(24 * MiB, "a test"); });
    EXPECT_EQ(count_in(log, "vk: out of memory for a test of 25165824 bytes: textures trimmed, inside an upload batch, "
                         "GPU waited for ("),
              1)
        << log;
    EXPECT_EQ(vk_upload_done(seq), 0);
    // This begin is a check and a nesting level at once, which is why two ends follow.
    EXPECT_EQ(vk_upload_begin(), cb) << "the batch was sent under its recorder";
    vk_upload_end();
    vk_upload_end();
    // Now nobody is inside, so the relief may send the open batch itself and wait for it. The
    // batch counts as done below without any flush by the test.
    log = capture_stderr([] { vk_mem_relieve(8 * MiB, "a test"); });
    EXPECT_EQ(count_in(log, "vk: out of memory for a test of 8388608 bytes: textures trimmed, open upload batch sent, "
                         "GPU waited for ("),
              1)
        << log;
    EXPECT_EQ(vk_upload_done(seq), 1);
}

TEST_F(Uploads, StagingUpTo32MiBComesFromTheKeptPoolAndLargerBypassesIt)
{
    std::string log = capture_stderr([] {
        HostBuf first(4096);
        ASSERT_NE(first.map, nullptr);
        // A second buffer, so that the line being logged exactly once also shows that the pool is
        // kept and not made again.
        HostBuf second(4096);
    });
    EXPECT_EQ(count_in(log, "vk: staging pool created (2 blocks of 64 MiB kept)"), 1) << log;
    VmaPool pool = vk_mem_staging_pool();
    ASSERT_NE(pool, nullptr);
    struct Row {
        // 32 MiB is the last size served from the pool and one byte more is the first that
        // bypasses it. Size 0 is valid and yields at least 16 bytes, so the last byte written for
        // it below is map[15].
        VkDeviceSize size;
        int in_pool;
    } rows[] = {{0, 1}, {32 * MiB, 1}, {32 * MiB + 1, 0}, {33 * MiB, 0}};
    for (const Row& r : rows) {
        // Compared as a difference around the creation, so allocations already in the pool cancel
        // out. b dies at the end of each pass and does not count in the next one.
        VmaDetailedStatistics before{};
        vmaCalculatePoolStatistics(vk_ctx()->vma, pool, &before);
        HostBuf b(r.size);
        ASSERT_NE(b.map, nullptr) << r.size;
        VmaDetailedStatistics after{};
        vmaCalculatePoolStatistics(vk_ctx()->vma, pool, &after);
        EXPECT_EQ(after.statistics.allocationCount - before.statistics.allocationCount, (uint32_t)r.in_pool)
            << r.size;
        VmaAllocationInfo ai;
        vmaGetAllocationInfo(vk_ctx()->vma, b.alloc, &ai);
        EXPECT_GE(ai.size, r.size ? r.size : 16) << r.size;
        // The whole buffer is host memory the caller may write.
        b.map[0] = 1;
        b.map[(r.size ? r.size : 16) - 1] = 2;
    }
    // A batch-owned buffer dies with its batch: the pool count falls back.
    VmaDetailedStatistics before{};
    vmaCalculatePoolStatistics(vk_ctx()->vma, pool, &before);
    vk_upload_begin();
    VkBuffer s;
    ASSERT_NE(vk_staging(1 * MiB, &s, nullptr), nullptr);
    vk_upload_end();
    VmaDetailedStatistics mid{};
    // The pair has ended but the batch is not sent, so its buffer must still be there. The waiting
    // flush below then releases it without a separate vk_mem_collect.
    vmaCalculatePoolStatistics(vk_ctx()->vma, pool, &mid);
    EXPECT_EQ(mid.statistics.allocationCount, before.statistics.allocationCount + 1);
    vk_upload_flush(1);
    VmaDetailedStatistics after{};
    vmaCalculatePoolStatistics(vk_ctx()->vma, pool, &after);
    EXPECT_EQ(after.statistics.allocationCount, before.statistics.allocationCount);
}

TEST_F(Uploads, BatchOwnedStagingOutsideABeginEndPairEndsTheRun)
{
    // In this style the child process runs the test again from its start instead of going on from
    // a bare fork, which would lack the threads the driver may have started. SetUp and the pair
    // below thus run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Even with a batch left open by an earlier pair.
    vk_upload_begin();
    vk_upload_end();
    VkBuffer b;
    EXPECT_EXIT(vk_staging(16, &b, nullptr), testing::ExitedWithCode(70),
                "FATAL: vk: batch-owned staging outside vk_upload_begin/vk_upload_end");
}

std::vector<int> ran;
// The deferral takes a plain function and a void pointer, so the number travels inside the pointer
// and ran has to be reachable without a capture.
void note(void* arg) { ran.push_back((int)(intptr_t)arg); }

// Raises the device timeline from the host, as the GPU would.
void signal_timeline(uint64_t v)
{
    // Vulkan requires a signalled value to be greater than the semaphore's current one, so a test
    // may only step upward, as in 2, 3, 5. Repeating a value would be a validation error, which
    // TearDown counts.
    VkSemaphoreSignalInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    si.semaphore = vk_ctx()->timeline;
    si.value = v;
    ASSERT_EQ(vkSignalSemaphore(vk_ctx()->device, &si), VK_SUCCESS);
}

TEST_F(Uploads, DeferredObjectsDieOnlyOnceTheirBatchAndFenceAreDone)
{
    ran.clear();
    // Recording submission 3: the deferral waits for timeline value 3.
    vk_mem_recording(3);
    vk_defer_call(note, (void*)1);
    // Idle objects ignore the recorded submission.
    vk_mem_defer_idle(1);
    vk_defer_call(note, (void*)2);
    // An explicit fence beats idle.
    uint64_t was = vk_mem_defer_fence(5);
    // The call returns the fence it replaces, with 0 for none, so a caller can set its own and put
    // the old one back. The restore below gets the 5 back in the same way.
    EXPECT_EQ(was, 0u);
    vk_defer_call(note, (void*)3);
    EXPECT_EQ(vk_mem_defer_fence(was), 5u);
    // Both settings are cleared so that call 4 depends on the open batch alone. Calls 1 to 3 keep
    // the conditions in force when they were deferred.
    vk_mem_defer_idle(0);
    vk_mem_recording(0);
    // Inside an open batch: waits for that batch.
    vk_upload_begin();
    vk_defer_call(note, (void*)4);
    vk_upload_end();
    vk_defer_view(VK_NULL_HANDLE);
    vk_defer_buffer(VK_NULL_HANDLE, nullptr);
    vk_defer_image(VK_NULL_HANDLE, nullptr);
    // Four calls are pending; the three null handles were dropped without taking an entry.
    EXPECT_EQ(dead_pending(), 4);

    // Each row lists all that has run so far, in the order the conditions were met and not the
    // order deferred. Call 2 has no condition and goes first; value 2 is short of the 3 that call
    // 1 needs; the waiting flush runs call 4 by itself; values 3 and 5 then release calls 1 and 3.
    struct Step {
        const char* what;
        void (*act)(void);
        std::vector<int> ran;
    } steps[] = {
        {"collect", [] { vk_mem_collect(); }, {2}},
        {"timeline at 2", [] { signal_timeline(2); vk_mem_collect(); }, {2}},
        {"batch sent and done", [] { vk_upload_flush(1); }, {2, 4}},
        {"timeline at 3", [] { signal_timeline(3); vk_mem_collect(); }, {2, 4, 1}},
        {"timeline at 5", [] { signal_timeline(5); vk_mem_collect(); }, {2, 4, 1, 3}},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(ran, s.ran) << s.what;
    }
    EXPECT_EQ(dead_pending(), 0);
}

TEST_F(Uploads, ARealBufferDeferredWhileRecordingOutlivesItsFenceOnly)
{
    VkBuffer b;
    VmaAllocation a;
    ASSERT_NE(vk_staging(4096, &b, &a), nullptr);
    vk_mem_recording(1);
    // Ownership of both handles passes to the deferral, so the test must not destroy them itself.
    vk_defer_buffer(b, a);
    vk_mem_recording(0);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), 1);
    signal_timeline(1);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), 0);
    // The validation layer (TearDown) sees a buffer freed once, not leaked.
}

TEST_F(Uploads, DeferredCallsRunInTheOrderDeferredAndMayDeferAgain)
{
    ran.clear();
    vk_defer_call(note, (void*)1);
    // Defers call 4 while the collect is running callbacks, so the pending list grows under it.
    // The new entry goes behind call 3 and still runs in the same collect, giving 1, 2, 3, 4.
    vk_defer_call(
        [](void*) {
            ran.push_back(2);
            vk_defer_call(note, (void*)4);
        },
        nullptr);
    vk_defer_call(note, (void*)3);
    vk_mem_collect();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(dead_pending(), 0);
}

TEST_F(Uploads, ShutdownDestroysDeferredObjectsWhateverTheirConditions)
{
    ran.clear();
    vk_mem_recording(100);
    vk_defer_call(note, (void*)7);
    vk_mem_recording(0);
    vk_mem_collect();
    EXPECT_TRUE(ran.empty());
    // Nothing raises the timeline to 100, so a collect would hold call 7 back for good; the
    // shutdown carries it out regardless.
    upload_shutdown(vk_ctx());
    EXPECT_EQ(ran, (std::vector<int>{7}));
    EXPECT_EQ(dead_pending(), 0);
    // Uploads work again afterwards.
    vk_upload_begin();
    vk_upload_end();
    EXPECT_EQ(vk_upload_done(vk_upload_flush(1)), 1);
}

TEST_F(Uploads, ADeferralWaitsForTheSubmissionPartNotedBeforeIt)
{
    ran.clear();
    vk_sync_start();
    uint64_t part = vk_sync_part_next();
    vk_mem_note_submit(part);
    vk_mem_note_submit(part - 1);   // never lowered
    // Waits for the highest part noted so far. Had the second note replaced the first, the wait
    // could already be over and the collect below would run the call too early.
    vk_defer_call(note, (void*)1);
    vk_mem_collect();
    EXPECT_TRUE(ran.empty()) << "ran before part " << part << " was reached";
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, 5000000000ull), 1);
    // The deferral depends on the part, so the part is waited for as well as the submission's
    // fence before the collect is expected to run it.
    vk_sync_part_wait(part);
    vk_mem_collect();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The fixture does not stop submission, so a test that starts it must stop it before the
    // device goes. TearDown calls vk_mem_shutdown a second time, which it has to bear.
    vk_mem_shutdown();
    vk_sync_shutdown();
}

// Once submission stops, every part it sent has completed and its part
// semaphore is gone: a deferral held back by a part is carried out then, one
// made while it is stopped waits for none, and after a restart deferrals wait
// for the new parts again.
TEST_F(Uploads, StoppingSubmissionCarriesOutWhatWaitedForItsParts)
{
    ran.clear();
    VkCtx* c = vk_ctx();
    vk_sync_start();
    vk_mem_note_submit(vk_sync_part_next());   // a part no submission sends
    vk_defer_call(note, (void*)1);
    vk_mem_collect();
    EXPECT_TRUE(ran.empty());
    vk_sync_shutdown();
    // No collect stands between the stop and this check: vk_sync_shutdown itself has to run what
    // was held back.
    EXPECT_EQ(ran, (std::vector<int>{1})) << "still waiting for a part of stopped submission";

    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &b, &a, nullptr), VK_SUCCESS);
    // The part noted before the stop was never sent. If it still counted here, this buffer and
    // call 2 would wait for a value that nothing will signal.
    vk_defer_buffer(b, a);
    vk_defer_call(note, (void*)2);
    vk_mem_collect();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "deferred while stopped";
    EXPECT_EQ(dead_pending(), 0);

    vk_sync_start();
    uint64_t part = vk_sync_part_next();
    // The restart needs a note of its own; with it, call 3 is held back again until the new part
    // has completed.
    vk_mem_note_submit(part);
    vk_defer_call(note, (void*)3);
    vk_mem_collect();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "ran before part " << part << " after the restart";
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, 5000000000ull), 1);
    vk_sync_part_wait(part);
    vk_mem_collect();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // Stopped again, as the device's teardown does before the memory's.
    vk_mem_note_submit(vk_sync_part_next());
    vk_defer_call(note, (void*)4);
    vk_sync_shutdown();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(dead_pending(), 0);
    // TearDown: the validation layer saw the buffer destroyed once.
}

// The completion thread collects under the upload lock after each rise of its
// done value: a relief inside the batch must not wait for that value.
TEST_F(Uploads, ReliefInsideTheBatchWaitsForTheGpuWhileTheCompletionThreadWaitsForTheLock)
{
    vk_sync_start();
    // Both values are reserved before anything is sent, so the callback can be attached to r2
    // ahead of its submission. The two submissions below must then come back as r1 and r2, in that
    // order.
    uint64_t r1 = vk_sync_reserve(), r2 = vk_sync_reserve();
    // Values an earlier test reserved and never submitted go first, as the
    // replay would send them.
    while (vk_sync_issued() + 1 < r1)
        vk_sync_submit(nullptr, 0);
    // A callback at r2 holds done at r1 until the collect after r1 returned.
    vk_completion_add(r2, [](void*) {}, nullptr);
    std::atomic<int> finished{0};
    // A deadlock would otherwise hang the run: 1000 polls of 10 ms make the 10 s limit. _exit
    // skips the exit handlers, which could block on the stuck threads.
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !finished; i++)
            usleep(10 * 1000);
        if (!finished) {
            fprintf(stderr, "relief inside the batch did not return in 10 s\n");
            _exit(1);
        }
    });
    // From here this thread holds the upload lock, so the completion thread stops at its collect
    // after r1 and cannot raise its done value to r2.
    vk_upload_begin();
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r1);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), r2);
    usleep(200 * 1000);   // the GPU finished both; the completion thread waits for the lock
    // If the relief waited for the done value, it would wait for a thread that waits for the lock
    // held here. It has to look at the GPU's own timeline, which the check below reads directly.
    capture_stderr([] { vk_mem_relieve(8 * MiB, "a test"); });
    uint64_t tl = 0;
    vkGetSemaphoreCounterValue(vk_ctx()->device, vk_ctx()->timeline, &tl);
    EXPECT_GE(tl, r2);
    // Lets go of the lock, so the completion thread can finish its collect and move on to r2.
    vk_upload_end();
    finished = 1;
    watchdog.join();
    EXPECT_EQ(vk_sync_fence_wait(r2, 5000000000ull), 1);
    vk_mem_shutdown();
    vk_sync_shutdown();
}

TEST_F(Uploads, FlushOverSendsABatchPastItsLimitsOnlyWhenNobodyIsInside)
{
    // Each limit counts as passed when it is reached: 2 MiB of 2 MiB, the 128th begin, texel
    // 67108864 (64 * 1024 * 1024). The rows on begins and texels stage nothing, so the 64 MiB
    // limit cannot be what sends them.
    struct Row {
        const char* what;
        VkDeviceSize staged, limit;
        int begins;
        uint64_t texels;
        int inside;
        int sent;
    } rows[] = {
        {"staging under the limit", 1 * MiB, 2 * MiB, 1, 0, 0, 0},
        {"staging at the limit", 2 * MiB, 2 * MiB, 1, 0, 0, 1},
        {"at the limit but inside", 2 * MiB, 2 * MiB, 1, 0, 1, 0},
        {"127 begins", 0, 64 * MiB, 127, 0, 0, 0},
        {"128 begins", 0, 64 * MiB, 128, 0, 0, 1},
        {"67108863 texels", 0, 64 * MiB, 1, 67108863, 0, 0},
        {"67108864 texels", 0, 64 * MiB, 1, 67108864, 0, 1},
    };
    for (const Row& r : rows) {
        for (int i = 0; i < r.begins; i++) {
            vk_upload_begin();
            if (i == 0 && r.staged) {
                VkBuffer b;
                ASSERT_NE(vk_staging(r.staged, &b, nullptr), nullptr);
            }
            if (i == 0)
                vk_upload_work(r.texels);
            vk_upload_end();
        }
        uint64_t seq = upload_batches();
        if (r.inside)
            vk_upload_begin();
        vk_upload_flush_over(r.limit);
        if (r.inside)
            vk_upload_end();
        // A batch still open is joined by the next begin; a sent one is not.
        vk_upload_begin();
        vk_upload_end();
        // seq is the number of the batch the row filled. If it was sent, the begin just above
        // opened seq + 1; if not, that begin joined it and the count stands still.
        EXPECT_EQ(upload_batches(), seq + r.sent) << r.what;
        // Sends whatever is open, so the next row starts with a new batch. Otherwise the begins of
        // this row, the probe's included, would add to the next row's count.
        vk_upload_flush(1);
    }
}

// Must stay a function of its own: the timing log names the code address that called
// vk_upload_begin, and a test looks for that address in here. The empty asm after the last call
// keeps it from becoming a tail jump.
__attribute__((noinline)) void begin_end_here(void)
{
    vk_upload_begin();
    vk_upload_end();
    asm volatile("");
}

struct Timing : Uploads {
    void SetUp() override
    {
        // Set before the base SetUp, because the setting has to be in place when the device comes
        // up.
        setenv("QELT_UPLOAD_TIME", "1", 1);
        Uploads::SetUp();
    }
};

TEST_F(Timing, TheFirstTimedBatchIsLoggedAsTheLongestSoFarWithItsCallers)
{
    HostBuf dst(1 * MiB);
    std::string log = capture_stderr([&] {
        // Two calls from one place must be merged into "2 from"; the staging begin below is the
        // third recording, from a second place.
        begin_end_here();
        begin_end_here();
        VkBuffer s;
        void* m;
        VkCommandBuffer cb = vk_upload_begin_staging(1 * MiB, &s, &m);
        memset(m, 1, 1 * MiB);
        copy(cb, s, dst.buf, 0, 1 * MiB);
        vk_upload_work(2500000);
        vk_upload_end();
        // Waits for the GPU, so the batch's time is known and its line is written while stderr is
        // still captured.
        vk_upload_flush(1);
    });
    EXPECT_EQ(count_in(log, "vk: QELT_UPLOAD_TIME: upload batches over 50 ms of GPU logged"), 1) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("vk: upload batch [0-9]+: [0-9]+\\.[0-9] ms GPU \\(longest so far\\): 1\\.0 "
                                             "MiB staging, 2\\.5 M ASTC texels, 3 recordings: 2 from ([^ ]+)\\+(0x[0-9a-f]+); "
                                             "1 from ([^ ]+)\\+(0x[0-9a-f]+);")))
        << log;
    // Both callers are in this binary; the first is inside begin_end_here.
    Dl_info di;
    ASSERT_NE(dladdr((void*)&begin_end_here, &di), 0);
    std::string self = strrchr(di.dli_fname, '/') ? strrchr(di.dli_fname, '/') + 1 : di.dli_fname;
    EXPECT_EQ(m[1].str(), self);
    EXPECT_EQ(m[3].str(), self);
    uint64_t off = strtoull(m[2].str().c_str(), nullptr, 16);
    // The log gives offsets from the module's load address, so the function's address is brought
    // to the same base. A return address lies behind the function's entry, hence greater than fn,
    // and the function is taken to be shorter than 64 bytes.
    uint64_t fn = (uintptr_t)&begin_end_here - (uintptr_t)di.dli_fbase;
    EXPECT_GT(off, fn);
    EXPECT_LT(off, fn + 64);
    EXPECT_EQ(dst.map[1 * MiB - 1], 1);
}

TEST_F(Timing, The65thBatchInFlightIsNotTimedAndAnUnreadSlotIsFreedWithoutALine)
{
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool cp;
    ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &cp), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = cp;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 2;
    // The pool is made without the flag that lets single buffers be reset, so a buffer cannot be
    // begun a second time. The second one records the stamp made after the submission.
    VkCommandBuffer cb[2];
    ASSERT_EQ(vkAllocateCommandBuffers(c->device, &ai, cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb[0], &bi);
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(vk_uptime_begin(cb[0]), i);
        // All 64 slots are taken, so the answer is -1. The caller passes that on unchanged, and
        // the three calls below must accept it and do nothing.
        EXPECT_EQ(vk_uptime_begin(cb[0]), -1);
        vk_uptime_call(-1, 0x1234);
        vk_uptime_end(cb[0], -1);
        vk_uptime_done(-1, 1, 0, 0, 1);
    });
    vkEndCommandBuffer(cb[0]);
    // Submitted with the first stamps only: the end stamps never become available.
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb[0];
    // Vulkan wants access to a queue serialized by the caller, so a direct submit has to take the
    // same lock as the other users of this queue.
    vk_queue_lock();
    ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vk_queue_unlock();
    vkDeviceWaitIdle(c->device);
    log += capture_stderr([&] {
        vk_uptime_done(5, 6, 0, 0, 1);
        vkBeginCommandBuffer(cb[1], &bi);
        // Slots 0 to 4 and 6 to 63 are still busy, so 5 is the only slot that can be handed out,
        // and only if the call above freed it despite its missing end stamp.
        EXPECT_EQ(vk_uptime_begin(cb[1]), 5) << "the unread slot stayed busy";
        vkEndCommandBuffer(cb[1]);
    });
    EXPECT_EQ(count_in(log, "vk: upload batch "), 0) << log;
    vkDestroyCommandPool(c->device, cp, nullptr);
}

TEST(UploadTimingSetting, UnsetEmptyOrZeroIsOff)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    setenv("QELT_VK_VALIDATION", "1", 1);
    // All values run in one process, each with a device of its own, so the setting must be read
    // again every time. A value remembered from an earlier round would leave the last one, "2",
    // switched off.
    const char* vals[] = {nullptr, "", "0", "2"};
    for (const char* v : vals) {
        if (v)
            setenv("QELT_UPLOAD_TIME", v, 1);
        else
            unsetenv("QELT_UPLOAD_TIME");
        ASSERT_EQ(vk_init(), 1);
        std::string log = capture_stderr([] {
            // One begin/end pair opens a batch and the waiting flush completes it; both are needed
            // before a timing line can appear.
            begin_end_here();
            vk_upload_flush(1);
        });
        int on = v && strcmp(v, "2") == 0;
        EXPECT_EQ(count_in(log, "QELT_UPLOAD_TIME"), on) << (v ? v : "unset") << "\n" << log;
        EXPECT_EQ(count_in(log, "vk: upload batch "), on) << (v ? v : "unset") << "\n" << log;
        vk_mem_shutdown();
        vk_shutdown();
    }
}

}   // namespace
