// The draw and bind side the replay's device tests share, once the device of
// exec_dev_fixture.h is up: the test thread's DrawB and BindTls, and the
// retiring of a timeline value before the back end is shut down. Called on
// the test's thread (the one that records), with no lock held; retire blocks
// until the completions ran or about 30 s passed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace exec_dev {

// Sets up the thread's draw and bind state. A thread that has no DrawB yet
// gets one of its own, which goes to *own (left alone otherwise) and is
// freed by draw_thread_free.
inline void draw_thread_up(DrawB** own)
{
    vk_exec_draw_thread();
    if (!dtl_b) {
        *own = (DrawB*)calloc(1, sizeof(DrawB));
        dtl_b = *own;
    }
    vk_exec_bind_thread();
}

// Frees the DrawB draw_thread_up made (own; nullptr: none), and lets go of
// the thread's pointer to it.
inline void draw_thread_free(DrawB* own)
{
    if (own && dtl_b == own)
        dtl_b = nullptr;
    free(own);
}

// Submits empty submissions until fence is issued and waits until every
// completion callback added for it so far has run, as the back end's
// shutdown does before the replay's: the resources of the fence go back to
// their spares, which vk_exec_draw_shutdown frees.
inline void retire(uint64_t fence)
{
    vk_exec_record_seam = [](VkCommandBuffer, const uint64_t*, int, uint64_t) { return 0; };
    while (vk_sync_issued() < fence)
        vk_sync_submit(nullptr, 0);
    vk_exec_record_seam = nullptr;
    std::atomic<int> ran{0};
    vk_completion_add(fence, [](void* a) { ((std::atomic<int>*)a)->store(1); }, &ran);
    for (int i = 0; i < 30000 && !ran.load(); i++)
        plat_sleep_ms(1);
    EXPECT_EQ(ran.load(), 1) << "the completions of fence " << fence << " did not run";
}

}  // namespace exec_dev
