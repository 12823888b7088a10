// Recording copies against a back end that replays later than the submit:
// a released copy stays readable until the back end's replayed count passes
// its last use; two submitting threads never share the preparation arrays.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

std::atomic<uint64_t> g_replayed{0};
std::atomic<uint64_t> g_fence{0};
int fake_async(void) { return 1; }
uint64_t fake_replayed(void) { return g_replayed.load(); }
uint64_t fake_submit(const uint64_t*, int) { return g_fence.fetch_add(1) + 1; }

struct Rec : ::testing::Test {
    alignas(16) uint8_t cmd[160] = {};
    alignas(16) uint8_t queue[256] = {};
    alignas(16) uint8_t qb[64] = {};
    alignas(16) uint8_t ctl[4096] = {};
    GfxBackend fake{};
    Cpu c{};
    void SetUp() override
    {
        rt_config()->gpu = "null";
        fake = gfx_null_backend;
        fake.name = "slow";
        fake.submit = fake_submit;
        fake.submit_held = nullptr;
        fake.replay_async = fake_async;
        fake.replayed_submits = fake_replayed;
        gfx_backend_test_set(&fake);
        g_replayed = nvn_submit_count();
        call(nvnp_nvnCommandBufferInitialize, cmd);
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        call(nvnp_nvnQueueInitialize, queue, qb);
    }
    void TearDown() override
    {
        call(nvnp_nvnCommandBufferFinalize, cmd);
        gfx_backend_test_set(nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }
    uint64_t record(int barriers)
    {
        call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        for (int i = 0; i < barriers; i++)
            call(nvnp_nvnCommandBufferBarrier, cmd, i);
        return call(nvnp_nvnCommandBufferEndRecording, cmd);
    }
    void submit(uint64_t h) { call(nvnp_nvnQueueSubmitCommands, queue, 1, &h); }
};

TEST_F(Rec, ReleasedCopyLivesUntilTheReplayPassesIt)
{
    uint64_t h = record(3);
    submit(h);
    uint64_t used = nvn_submit_count();
    // The game reuses the control memory while the replay is behind.
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    EXPECT_FALSE(nvn_handle_live(h));
    uint64_t live, zombies, clones;
    nvn_copy_counts(&live, &zombies, &clones);
    EXPECT_GE(zombies, 1u);
    // Still readable (ASan reports a read of freed memory).
    const op_hdr* b = (const op_hdr*)(h + 8);
    EXPECT_EQ(b->op, (uint32_t)OP_BARRIER);
    // Replayed one short of its submission: still kept.
    g_replayed = used - 1;
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    uint64_t z2;
    nvn_copy_counts(&live, &z2, &clones);
    EXPECT_EQ(z2, zombies);
    EXPECT_EQ(((const op_hdr*)(h + 8))->op, (uint32_t)OP_BARRIER);
    // The replay passes it: the next release sweeps it.
    g_replayed = used;
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    nvn_copy_counts(&live, &z2, &clones);
    EXPECT_LT(z2, zombies);
}

TEST_F(Rec, ResubmitWhileReadClonesAndTheCloneLivesToo)
{
    uint64_t h = record(1);
    // A deferred op makes the copy one that resolving may rewrite.
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    static const uint64_t handles[1] = {5};
    call(nvnp_nvnCommandBufferBindTexturesDeferred, cmd, 0, 0, 1, handles);
    uint64_t hd = call(nvnp_nvnCommandBufferEndRecording, cmd);
    uint64_t l0, z0, c0;
    nvn_copy_counts(&l0, &z0, &c0);
    submit(hd);
    submit(hd);  // the replay has not passed the first use
    uint64_t l1, z1, c1;
    nvn_copy_counts(&l1, &z1, &c1);
    EXPECT_EQ(c1, c0 + 1);
    EXPECT_EQ(z1, z0 + 1);
    submit(h);
    submit(h);  // resolving never rewrote it: no clone
    nvn_copy_counts(&l1, &z1, &c1);
    EXPECT_EQ(c1, c0 + 1);
}

// Marks of use only rise: an inline that read the submit number before a
// concurrent submit raised it must not lower that submit's mark, or a release
// would free the copy while the replay of that submit still reads it.
TEST_F(Rec, AnOlderTouchNeverLowersTheMark)
{
    uint64_t h = record(1);
    const uint64_t now = nvn_submit_count() + 5;
    cmd_copy_touch(h, now, "CallCommands");
    cmd_copy_touch(h, now - 3, "CallCommands");
    EXPECT_EQ(nvn_prefix_of(h)->used_at, now);
    // The replay has done everything before that submit: the released copy
    // stays. (A release of an empty range first sweeps what is due already.)
    g_replayed = now - 1;
    cmd_copies_release(0, 1, 2);
    uint64_t live, z0, z1, clones;
    nvn_copy_counts(&live, &z0, &clones);
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    nvn_copy_counts(&live, &z1, &clones);
    EXPECT_EQ(z1, z0 + 1);
    g_replayed = now;
    cmd_copies_release(0, 1, 2);
    nvn_copy_counts(&live, &z1, &clones);
    EXPECT_EQ(z1, z0);
}

// A back end that counts a submission replayed as soon as it is handed over:
// while its submit runs, the count the NVN layer frees copies by stays below
// that submission (the copies it is being handed are still read); once submit
// returned, the back end's count stands.
uint64_t g_in_submit_count, g_in_submit_replayed;
uint64_t eager_replayed(void) { return nvn_submit_count(); }
uint64_t eager_submit(const uint64_t*, int)
{
    g_in_submit_count = nvn_submit_count();
    g_in_submit_replayed = nvn_replayed_submits();
    return g_fence.fetch_add(1) + 1;
}

TEST_F(Rec, TheCountStaysBelowASubmissionInsideSubmit)
{
    fake.replayed_submits = eager_replayed;
    fake.submit = eager_submit;
    uint64_t h = record(2);
    submit(h);
    EXPECT_EQ(g_in_submit_replayed, g_in_submit_count - 1);
    EXPECT_EQ(nvn_replayed_submits(), nvn_submit_count());
}

TEST_F(Rec, ChargesAndFreeMemoryFollowTheGamesSizes)
{
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    alignas(16) static uint8_t pmem[4096];
    alignas(16) uint8_t pool[256] = {}, pb[64] = {};
    ASSERT_EQ(nvn_test_pool(c, pool, pb, pmem, sizeof pmem), 1u);
    call(nvnp_nvnCommandBufferAddCommandMemory, cmd, pool, 0, 64);
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    call(nvnp_nvnCommandBufferDrawElements, cmd, 4, 1, 3, 0x1000);  // charge 48
    EXPECT_EQ(call(nvnp_nvnCommandBufferGetCommandMemoryUsed, cmd), 48u);
    call(nvnp_nvnCommandBufferDrawElements, cmd, 4, 1, 3, 0x1000);
    EXPECT_EQ(call(nvnp_nvnCommandBufferGetCommandMemoryUsed, cmd), 64u);
    EXPECT_EQ(call(nvnp_nvnCommandBufferGetCommandMemoryFree, cmd), 0u);
    uint64_t h1 = call(nvnp_nvnCommandBufferEndRecording, cmd);
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    uint64_t h2 = call(nvnp_nvnCommandBufferEndRecording, cmd);
    // Two recordings into the same control memory sit 64 bytes apart: a
    // release of the first 64 bytes retires only the first.
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, 64);
    EXPECT_FALSE(nvn_handle_live(h1));
    EXPECT_TRUE(nvn_handle_live(h2));
    call(nvnp_nvnMemoryPoolFinalize, pool);
}

// Two threads submitting through the synchronous path: the preparation's
// arrays are filled and read under the submit lock, so every submission sees
// exactly its own event signals.
std::atomic<int> g_mismatch{0};
uint64_t counting_submit(const uint64_t* h, int n)
{
    // Read the preparation results while the other thread may be preparing.
    uint32_t events = nvn_sub_events;
    std::this_thread::yield();
    if (n == 1 && nvn_sub_events != events)
        g_mismatch++;
    if (n == 1 && events != (uint32_t)((nvn_copy_size(h[0]) - 16) / 24))
        g_mismatch++;
    return g_fence.fetch_add(1) + 1;
}

TEST(SubmitLock, TwoThreadsNeverShareThePreparation)
{
    rt_config()->gpu = "null";
    GfxBackend fake = gfx_null_backend;
    fake.submit = counting_submit;
    gfx_backend_test_set(&fake);
    alignas(16) static uint8_t mem[2][4096];
    auto worker = [](int t) {
        alignas(16) uint8_t cmd[160] = {}, pool[256] = {}, pb[64] = {}, evb[32] = {}, ev[64] = {}, q[64] = {};
        Cpu c{};
        auto call = [&](GuestFn f, auto... a) {
            const uint64_t v[] = {(uint64_t)a..., 0};
            for (int i = 0; i < 8; i++)
                c.x[i] = i < (int)sizeof...(a) ? v[i] : 0;
            f(&c);
            return c.x[0];
        };
        nvn_test_pool(c, pool, pb, mem[t], sizeof mem[t]);
        call(nvnp_nvnEventBuilderSetStorage, evb, pool, 0);
        call(nvnp_nvnEventInitialize, ev, evb);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        // Thread t signals t + 1 times: only signal ops, so the count follows from the size.
        for (int i = 0; i <= t * 5; i++)
            call(nvnp_nvnCommandBufferSignalEvent, cmd, ev, 1, 0, 0, 1);
        uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
        for (int i = 0; i < 2000; i++)
            call(nvnp_nvnQueueSubmitCommands, q, 1, &h);
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnMemoryPoolFinalize, pool);
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    gfx_backend_test_set(nullptr);
    EXPECT_EQ(g_mismatch.load(), 0);
}

}  // namespace
