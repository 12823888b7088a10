// Render targets of a pass: the SET_RT targets resolved into attachments, their views, and the render-target history.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

void resolve_rt(VkExec* ex) { ex->rt_resolved = 1; }
void resolve_target(const tex_t*, const view_t*, int, int, VkExecTarget* out) { *out = VkExecTarget{}; }
VkImageView view_of(VkExec*, const VkExecTarget*) { return VK_NULL_HANDLE; }
void views_release(VkExec* ex) { ex->nviews = 0; }
void vk_exec_noatt_dims(VkExec*, uint32_t* w, uint32_t* h) { *w = *h = 1; }
int vk_exec_targets_recent(VkExec*, int) { return 0; }
void vk_exec_targets_describe(VkExec*, char* buf, size_t cap) { snprintf(buf, cap, "no targets"); }
void tfr_note(const VkExecTarget*, uint64_t) {}
int tfr_recent(const VkExecTarget*, uint64_t) { return 0; }
