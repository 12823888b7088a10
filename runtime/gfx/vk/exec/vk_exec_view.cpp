// Image views of textures and targets, and the placeholder images, samplers and zero buffer.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

void tex_info_full(VkExec*, const GfxShaderRes*, uint64_t, int, int, VkDescriptorImageInfo* out, VkImage* image)
{
    *out = VkDescriptorImageInfo{};
    *image = VK_NULL_HANDLE;
}
int tex_info_full_shared(VkExec*, const GfxShaderRes*, uint64_t, int, int, VkDescriptorImageInfo*, VkImage*) { return 0; }
VkImageView get_view(const VkTexImage*, const view_t*, int, uint32_t, int, uint32_t) { return VK_NULL_HANDLE; }
VkImageView vk_exec_target_view(VkImage, VkFormat, VkImageViewType, VkImageAspectFlags, uint32_t, uint32_t, uint32_t, int)
{
    return VK_NULL_HANDLE;
}
void dummies_init(void) {}
VkImageView storage_dummy(int, uint32_t) { return VK_NULL_HANDLE; }
int vk_exec_res_numeric(uint64_t, const GfxShaderRes*, int) { return 0; }
VkBuffer vk_exec_zero_buffer(void) { return VK_NULL_HANDLE; }
VkBufferView vk_exec_zero_view(void) { return VK_NULL_HANDLE; }
VkSampler vk_exec_dummy_sampler(int) { return VK_NULL_HANDLE; }
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage*, const view_t*, int) { return VK_IMAGE_ASPECT_COLOR_BIT; }
void vk_exec_draw_shutdown(void) {}
