// Transfer ops: events, buffer and texture copies, texture and buffer clears.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

void vk_exec_op_xfer(VkExec*, uint32_t, const void*) {}
void note_gpu_write(VkExec*, uint64_t, uint64_t) {}
void vk_exec_xfer_again(int) {}
