// The command replay into Vulkan. Until it lands, a submission's handles run
// the null back end's CPU replay, so the events, reports and copies that reach
// guest memory do; nothing is recorded into the command buffer.
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

int (*vk_exec_record_seam)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);

int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence)
{
    if (vk_exec_record_seam)
        return vk_exec_record_seam(cb, handles, n, fence);
    for (int i = 0; i < n; i++)
        gfx_null_replay(handles[i]);
    return 0;
}

void vk_exec_recent_log(void) {}
uint64_t vk_exec_recording_fence(void) { return 0; }
int vk_exec_early_final(uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
