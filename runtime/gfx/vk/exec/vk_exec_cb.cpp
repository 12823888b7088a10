// Per-command-buffer resources (transient memory, descriptor pools, GPU-written ranges) and the fixed state of a draw.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

CbRes* cb_res_new(VkExec*) { return nullptr; }
uint8_t* scratch(VkExec*, VkDeviceSize, VkBuffer* b, VkDeviceSize* o) { *b = VK_NULL_HANDLE; *o = 0; return nullptr; }
VkDescriptorSet alloc_set(VkExec*, VkDescriptorSetLayout) { return VK_NULL_HANDLE; }
void note_written(VkExec*, uint64_t, uint64_t) {}
void vk_exec_written_share(VkExec*) {}
void record_fixed(VkExec*) {}
uint32_t vk_exec_streams(VkExec*, const VkPipeInfo*) { return 0; }
void bind_vertex_buffers(VkExec*, uint32_t) {}
void feedback_barrier(VkExec*) {}
void feedback_written(VkExec*, const VkPipeState*) {}
uint32_t feedback_wmask(VkExec*, const VkPipeState*) { return 0; }
void vk_exec_cb_shutdown(void) {}
void vk_exec_cb_pools(int64_t* made, int* spare) { *made = 0; *spare = 0; }
