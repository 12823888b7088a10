// Constant banks and guest ranges as buffer ranges.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

VkDescriptorBufferInfo ubo_info(VkExec*, int, int) { return VkDescriptorBufferInfo{}; }
VkDescriptorBufferInfo c0_info(VkExec*, int) { return VkDescriptorBufferInfo{}; }
VkDescriptorBufferInfo support_info(VkExec*) { return VkDescriptorBufferInfo{}; }
int bind_range(VkExec*, uint64_t, uint64_t, uint64_t, uint64_t, int, int, VkDescriptorBufferInfo*) { return 0; }
void limits_init(void) {}
