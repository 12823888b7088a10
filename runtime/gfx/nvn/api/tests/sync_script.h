// A scripted back end for nvnSyncWait tests: the fences it reports as done
// and queued, the fence the next submission gets, whether waits succeed, and
// a log of what the wait asked of it; and a fixture with one queue and one
// sync on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace sync_script {

struct Script {
    uint64_t done = 0, queued = 0, next_fence = 0;
    int wait_ok = 1, issued_ok = 1;
    std::string log;  // "w<fence>" fence_wait, "i<fence>" fence_wait_issued, "s<fence>" cpu_synced
};
inline Script g;

inline void note(char k, uint64_t v) { g.log += (g.log.empty() ? "" : " ") + std::string(1, k) + std::to_string(v); }
inline int s_wait(uint64_t f, uint64_t) { return note('w', f), g.wait_ok; }
inline int s_issued(uint64_t f, uint64_t) { return note('i', f), g.issued_ok; }
inline uint64_t s_done(void) { return g.done; }
inline uint64_t s_queued(void) { return g.queued; }
inline void s_synced(uint64_t f) { note('s', f); }
inline uint64_t s_submit(const uint64_t*, int) { return g.next_fence; }

// One queue and one sync over the scripted back end. The queues' fences never
// go down: each test works above the last one (base).
struct Fixture : ::testing::Test {
    GfxBackend fake{};
    Cpu c{};
    alignas(16) uint8_t queue[64] = {}, sync[64] = {};
    uint64_t base = 0;

    void install()
    {
        rt_config()->gpu = "null";
        fake = gfx_null_backend;
        fake.name = "scripted";
        fake.fence_wait = s_wait;
        fake.fence_wait_issued = s_issued;
        fake.fence_done = s_done;
        fake.fence_queued = s_queued;
        fake.cpu_synced = s_synced;
        fake.submit = s_submit;
        gfx_backend_test_set(&fake);
        alignas(16) uint8_t qb[64] = {};
        nvn_call(c, nvnp_nvnQueueBuilderSetDefaults, qb);
        nvn_call(c, nvnp_nvnQueueInitialize, queue, qb);
        nvn_call(c, nvnp_nvnSyncInitialize, sync, 0);
        base = nvn_fence_last() + 1000;
        g = Script{};
        nvn_queue_test_reset();
    }
    void uninstall()
    {
        nvn_queue_test_reset();
        gfx_backend_test_set(nullptr);
    }
    // A present after a submission that got fence f (the present notes it).
    void present_at(uint64_t f)
    {
        g.next_fence = f;
        nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
        nvn_present_fence_note();
    }
    uint64_t wait(uint64_t fence, uint64_t timeout)
    {
        sync_t* s = (sync_t*)sync;
        s->fenced = 1, s->fence = fence;
        g.log.clear();
        return nvn_call(c, nvnp_nvnSyncWait, sync, timeout);
    }
};

}  // namespace sync_script
