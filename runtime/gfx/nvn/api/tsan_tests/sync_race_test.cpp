// A sync fenced on one game thread while another thread polls it. The waiter
// must see either no fence at all or the fence with its value, never the flag
// with the value of before (which reads as an old, long-done fence). The
// threads have nothing else between them, so ThreadSanitizer reports any
// access to the sync that the fence and the wait leave unordered.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

uint64_t g_fence;  // the fence of the one submission; set before the threads start
uint64_t done_before(void) { return g_fence - 1; }
uint64_t submit_at(const uint64_t*, int) { return g_fence; }
int wait_times_out(uint64_t, uint64_t) { return 0; }
void synced(uint64_t) {}

TEST(SyncRace, WaiterOnAnotherThreadNeverSeesTheFlagWithoutTheFence)
{
    rt_config()->gpu = "null";
    GfxBackend fake = gfx_null_backend;
    fake.name = "not done";
    fake.fence_done = done_before;
    fake.fence_wait = wait_times_out;
    fake.fence_wait_issued = nullptr;
    fake.submit = submit_at;
    fake.submit_held = nullptr;
    fake.cpu_synced = synced;
    gfx_backend_test_set(&fake);

    Cpu c{};
    alignas(16) uint8_t qb[64] = {}, queue[64] = {};
    nvn_call(c, nvnp_nvnQueueBuilderSetDefaults, qb);
    nvn_call(c, nvnp_nvnQueueInitialize, queue, qb);
    g_fence = nvn_fence_last() + 100;
    nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
    ASSERT_EQ(nvn_fence_last(), g_fence);

    for (int round = 0; round < 200; round++) {
        alignas(16) uint8_t sync[64] = {};
        nvn_call(c, nvnp_nvnSyncInitialize, sync, 0);
        uint64_t seen = ~0ull;
        std::thread fencer([&] {
            Cpu fc{};
            nvn_call(fc, nvnp_nvnQueueFenceSync, queue, sync, 0, 0);
        });
        std::thread waiter([&] {
            Cpu wc{};
            seen = nvn_call(wc, nvnp_nvnSyncWait, sync, 0);
        });
        fencer.join();
        waiter.join();
        // Not fenced yet, or fenced on a fence not done: a time-out either way.
        ASSERT_EQ(seen, 2u) << "round " << round;
    }
    gfx_backend_test_set(nullptr);
}

}  // namespace
