// Resource binding: the descriptors of a draw or dispatch.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

thread_local DrawUPD* dtl_upd;
thread_local int ubo_kind;
void bind_resources(VkExec* ex, const VkPipeInfo*) { ex->recorded++; }
void vk_exec_bind_thread(void) {}
void vk_exec_bind_shutdown(void) {}
