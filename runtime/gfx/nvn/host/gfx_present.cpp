// The queue lock: every use of the Vulkan queues by the whole program is made
// under it.
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform.h"

namespace {
PlatRMutex g_ql;
} // namespace

void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
    vk_sync_parts_flush();
}

void vk_queue_unlock(void) { plat_rmutex_unlock(&g_ql); }
