// Draw preparation: shaders, pipeline, skip policy, state and resources of one draw.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

thread_local DrawTls* dtl;
thread_local DrawB* dtl_b;
thread_local DrawSM* dtl_sm;
thread_local DrawPM* dtl_pm;
int prepare_draw_ex(VkExec*, int, uint32_t, int, int) { return 0; }
void vk_exec_draw_thread(void) {}
void vk_exec_draw_forget(void) {}
void vk_exec_draw_new_cb(void) {}
void warn_once(int, const char*, ...) {}
