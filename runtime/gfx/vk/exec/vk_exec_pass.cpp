// Passes and barriers: dynamic-rendering passes around the work that needs them, one full barrier between passes, the feedback-loop and depth-optimal layouts.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

void vk_exec_pass_begin(VkExec*) {}
void vk_exec_pass_end(VkExec*) {}
void vk_exec_barrier(VkExec*) {}
void barrier_to(VkExec*, const VkImage*, const VkImageAspectFlags*, int, int, VkImage, VkImageAspectFlags) {}
VkRect2D vk_exec_scissor(const VkExec*) { return VkRect2D{}; }
