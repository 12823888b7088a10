// Command-buffer splits, queue switches, inline recording and the chunk set-up.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

VkExecQueues QS;
int part_start, part_first, split_draws;
uint64_t part_t0;
int split_threshold(void) { return 0x7fffffff; }
void maybe_split(VkExec*) {}
int vk_exec_queue_swap(VkExecQueues*, VkExec*, uint64_t) { return 0; }
void vk_exec_drew(VkExec*) {}
void vk_exec_chunk_begin(VkExec*, const VkImage*, int) {}
void vk_exec_chunk_end(VkExec*) {}
