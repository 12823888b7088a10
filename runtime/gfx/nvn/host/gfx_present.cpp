// The queue lock: every use of the Vulkan queues by the whole program is made
// under it.
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"

// Submission: sends the deferred submission parts (absent: none exist).
void vk_sync_parts_flush(void) __attribute__((weak));

namespace {
PlatRMutex g_ql;
} // namespace

void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
    if (vk_sync_parts_flush)
        vk_sync_parts_flush();
}

void vk_queue_unlock(void) { plat_rmutex_unlock(&g_ql); }
