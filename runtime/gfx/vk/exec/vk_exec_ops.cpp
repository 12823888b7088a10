// The binding and draw ops.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

thread_local uint64_t bind_gen;
thread_local uint32_t c0_binst;
thread_local uint32_t c0_dim[3];
thread_local const GfxShader* c0_cs;
void vk_exec_op_draw(VkExec*, uint32_t, const void*) {}
int vk_exec_bind_state(VkExec*, uint32_t, const void*) { return 0; }
int vk_exec_seg_bind(VkExec*, uint32_t, const void*) { return 0; }
