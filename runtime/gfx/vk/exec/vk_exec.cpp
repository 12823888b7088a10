// The replay entry, the walk of the op stream and the op dispatch.
// (Until the walk lands, a submission's handles run the null back end's CPU
// replay, so the events, reports and copies that reach guest memory do;
// nothing is recorded into the command buffer.)
#include <stdarg.h>
#include <stdio.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec_internal.h"

VkExec X;
thread_local VkExec* x_cur;
thread_local VkExec* x_here_ex;
thread_local uint64_t x_pos;
thread_local int split_ending;
thread_local int op_hit;

int (*vk_exec_record_seam)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);

int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence)
{
    if (vk_exec_record_seam)
        return vk_exec_record_seam(cb, handles, n, fence);
    for (int i = 0; i < n; i++)
        gfx_null_replay(handles[i]);
    return 0;
}

int vk_exec_op(VkExec*, const op_hdr*) { return 0; }
int vk_exec_state_op(VkExec*, uint32_t, const void*) { return 0; }
uint64_t vk_exec_op_pos(void) { return x_pos; }
void vk_exec_op_pos_set(uint64_t pos) { x_pos = pos; }
uint64_t vk_exec_recording_fence(void) { return x_cur ? x_cur->fence : 0; }
void exec_warn_once(int, const char*, ...) {}
