// Mesa's BC7 decoder as the referee of the CPU BC7 encoder: blocks go into a
// BC7 image that is blitted onto an RGBA8 image and read back. Header only.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"

namespace mesa_bc7 {

// Orders everything recorded before it ahead of everything after it, for reads and writes alike.
// decode puts one between its transfer steps, since each of them reads what the step before wrote.
inline void barrier(VkCommandBuffer cb)
{
    constexpr VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw);
}

inline void to_general(VkCommandBuffer cb, VkImage img)
{
    // Moves the first mip and layer to GENERAL, a layout that serves as both source and
    // destination of a transfer. UNDEFINED as the old layout lets the driver drop the contents, so
    // this has to run before the first write to the image.
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
}

inline VkImage image(VkFormat f, uint32_t w, uint32_t h, VmaAllocation* a)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    // A failure is recorded by EXPECT_EQ without leaving the function, so the caller still gets a
    // handle back and carries on.
    EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ci, &ai, &img, a, nullptr), VK_SUCCESS);
    return img;
}

// The RGBA8 texels (w x h, rows of w) that the device decodes from BC7
// blocks of a w x h image (rows of ceil(w / 4) blocks).
inline std::vector<uint8_t> decode(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h)
{
    // Partial blocks at the right and bottom edges count as whole ones: a 5 x 4 image is 2 x 1
    // blocks, 32 bytes.
    uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    EXPECT_EQ(blocks.size(), (size_t)bw * bh * 16);
    VmaAllocation a1, a2, sa, ra;
    VkImage bc = image(VK_FORMAT_BC7_UNORM_BLOCK, w, h, &a1);
    VkImage rgba = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, &a2);
    VkBuffer sb, rb;
    void* smap = vk_staging(blocks.size(), &sb, &sa);
    memcpy(smap, blocks.data(), blocks.size());
    uint8_t* rmap = (uint8_t*)vk_staging((VkDeviceSize)w * h * 4, &rb, &ra);
    VkCommandBuffer cb = vk_upload_begin();
    to_general(cb, bc);
    to_general(cb, rgba);
    // Row length and image height stay 0, which means tightly packed rows, and the extent is in
    // texels even for the BC7 image. The same region therefore serves the upload and the read
    // back.
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, sb, bc, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    barrier(cb);
    VkImageBlit bl{};
    bl.srcSubresource = bl.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Equal source and destination sizes with the nearest filter map texel to texel, so the blit
    // changes the format and mixes no neighbours.
    bl.srcOffsets[1] = bl.dstOffsets[1] = {(int32_t)w, (int32_t)h, 1};
    vkCmdBlitImage(cb, bc, VK_IMAGE_LAYOUT_GENERAL, rgba, VK_IMAGE_LAYOUT_GENERAL, 1, &bl, VK_FILTER_NEAREST);
    barrier(cb);
    vkCmdCopyImageToBuffer(cb, rgba, VK_IMAGE_LAYOUT_GENERAL, rb, 1, &r);
    barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    // On memory that is not host coherent the CPU could otherwise read stale bytes through rmap.
    vmaInvalidateAllocation(vk_ctx()->vma, ra, 0, VK_WHOLE_SIZE);
    // The texels are copied out here because rmap points into the memory of rb, which is destroyed
    // just below.
    std::vector<uint8_t> out(rmap, rmap + (size_t)w * h * 4);
    vmaDestroyBuffer(vk_ctx()->vma, sb, sa);
    vmaDestroyBuffer(vk_ctx()->vma, rb, ra);
    vk_defer_image(bc, a1);
    vk_defer_image(rgba, a2);
    vk_upload_flush(1);
    return out;
}

}  // namespace mesa_bc7
