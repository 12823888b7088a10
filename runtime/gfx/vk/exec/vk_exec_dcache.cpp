// The draw cache: descriptor sets kept for the process, found by set layout
// and descriptors.
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

constinit thread_local DcBound DCB;

void vk_destroy_note(uint64_t) {}
VkDescriptorSet vk_dcache_get(VkDescriptorSetLayout, const VkDescSlot*, uint32_t, uint64_t, DcWriteFn, void*)
{
    return VK_NULL_HANDLE;
}
uint64_t vk_dcache_epoch(void) { return 0; }
void vk_exec_draw_cache_log(void) {}
void vk_dcache_probe(const VkPipeInfo*, const VkDescSlot*, uint32_t) {}
int vk_exec_draw_probe_log(void) { return 0; }
void dc_retire(void*) {}
void vk_dcache_counts(uint32_t* used, uint32_t* pools, uint32_t* retired) { *used = *pools = *retired = 0; }
VkDescriptorSet dc_bind(VkExec*, const VkPipeInfo*, uint32_t, VkDescSlot*, uint32_t, const VkWriteDescriptorSet*,
                        uint32_t, uint32_t)
{
    return VK_NULL_HANDLE;
}
void dc_write(void*, VkDescriptorSet) {}
