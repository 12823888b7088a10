// Replay statistics, the frame log and the device-fault report.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

VkExecFrame vk_exec_frame_all;
thread_local VkExecFrame* vk_exec_frame_cur = &vk_exec_frame_all;
void vk_exec_frame_add(const VkExecFrame*) {}
void recent_note(const GfxShader*, const GfxShader*) {}
void vk_exec_recent_log(void) {}
