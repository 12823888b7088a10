// Counters, occlusion queries and conditional rendering.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

int vk_cond_trace;
void vk_exec_oq_draw(VkExec*) {}
void vk_exec_oq_pass_end(VkExec*) {}
int vk_exec_oq_busy(void) { return 0; }
int vk_exec_oq_state(void) { return 0; }
int vk_exec_xfer_state(VkExec*, uint32_t, const void*) { return 0; }
int vk_exec_cond_plan(VkCondPlan*, uint32_t, const void*) { return -1; }
void vk_exec_cond_use(const VkCondPlanned*, int) {}
void vk_exec_xfer_shutdown(void) {}
