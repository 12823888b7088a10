// A small Vulkan harness around the four BC encoder modules, for the device
// tests and the encoder benchmark: it builds the encoders' pipelines the way
// the texture core lays them out (push descriptors; binding 0 the RGBA8
// texels, binding 1 the blocks as a buffer or a uint view of a BC level),
// dispatches them over host-visible buffers, and decodes BC images through
// the driver's own blit (Mesa's BC decode) into RGBA8. Every recording goes
// into the upload batch and is waited for. Needs a Vulkan context. Header
// only.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "bc1_encode_img_spv.h"
#include "bc1_encode_spv.h"
#include "bc7_encode_img_spv.h"
#include "bc7_encode_spv.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"

namespace bc_harness {

// The push record of every encoder: 11 words, 44 bytes.
struct Push {
    uint32_t in_base, out_base, width, height, bw, bh, bx, bslice, srgb, oy, ox;
};
static_assert(sizeof(Push) == 44, "push record");

enum Kind { kBc7 = 0, kBc1 = 1 };
inline uint32_t block_bytes(Kind k)
{
    return k == kBc7 ? 16 : 8;
}
inline uint32_t blocks_of(uint32_t texels)
{
    return (texels + 3) / 4;
}

struct HostBuf {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint8_t* map = nullptr;
    VkDeviceSize size = 0;
};

inline HostBuf host_buffer(VkDeviceSize n)
{
    HostBuf b;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = n;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b.buf, &b.alloc, &info) != VK_SUCCESS)
        return HostBuf{};
    b.map = (uint8_t*)info.pMappedData;
    b.size = n;
    return b;
}
inline void free_buffer(HostBuf& b)
{
    if (b.buf)
        vmaDestroyBuffer(vk_ctx()->vma, b.buf, b.alloc);
    b = HostBuf{};
}
inline void host_wrote(const HostBuf& b)
{
    vmaFlushAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
}
inline void host_reads(const HostBuf& b)
{
    vmaInvalidateAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
}

// One global barrier from every access to every access.
inline void barrier(VkCommandBuffer cb)
{
    constexpr VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw);
}

// Records f(cb) into the upload batch between full barriers and waits for it.
template <class F>
void run(F f)
{
    VkCommandBuffer cb = vk_upload_begin();
    barrier(cb);
    f(cb);
    barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
}

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t w = 0, h = 0, layers = 0;
};

inline VkFormat bc_format(Kind k)
{
    return k == kBc7 ? VK_FORMAT_BC7_UNORM_BLOCK : VK_FORMAT_BC1_RGB_UNORM_BLOCK;
}

// A 2D image of one level in layout GENERAL; BC images are made for block
// views (storage through a uint view of the level).
inline Image make_image(VkFormat f, uint32_t w, uint32_t h, uint32_t layers)
{
    Image im;
    bool bc = f != VK_FORMAT_R8G8B8A8_UNORM;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (bc) {
        ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
                   VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    if (vmaCreateImage(vk_ctx()->vma, &ci, &ai, &im.image, &im.alloc, nullptr) != VK_SUCCESS)
        return Image{};
    im.format = f;
    im.w = w;
    im.h = h;
    im.layers = layers;
    run([&](VkCommandBuffer cb) {
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = im.image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        VkDependencyInfo d{};
        d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d.imageMemoryBarrierCount = 1;
        d.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &d);
    });
    return im;
}
inline void free_image(Image& im)
{
    if (im.image)
        vmaDestroyImage(vk_ctx()->vma, im.image, im.alloc);
    im = Image{};
}

// Bytes of the whole image, layer after layer, tightly packed (blocks for BC).
inline VkDeviceSize image_bytes(const Image& im)
{
    if (im.format == VK_FORMAT_R8G8B8A8_UNORM)
        return (VkDeviceSize)im.w * im.h * 4 * im.layers;
    Kind k = im.format == VK_FORMAT_BC7_UNORM_BLOCK ? kBc7 : kBc1;
    return (VkDeviceSize)blocks_of(im.w) * blocks_of(im.h) * block_bytes(k) * im.layers;
}
inline VkBufferImageCopy whole(const Image& im, VkDeviceSize off = 0)
{
    VkBufferImageCopy r{};
    r.bufferOffset = off;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, im.layers};
    r.imageExtent = {im.w, im.h, 1};
    return r;
}
// Copies bytes laid out as image_bytes into the image.
inline void write_image(const Image& im, const uint8_t* src)
{
    HostBuf b = host_buffer(image_bytes(im));
    memcpy(b.map, src, b.size);
    host_wrote(b);
    run([&](VkCommandBuffer cb) {
        VkBufferImageCopy r = whole(im);
        vkCmdCopyBufferToImage(cb, b.buf, im.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    });
    free_buffer(b);
}
inline std::vector<uint8_t> read_image(const Image& im)
{
    HostBuf b = host_buffer(image_bytes(im));
    run([&](VkCommandBuffer cb) {
        VkBufferImageCopy r = whole(im);
        vkCmdCopyImageToBuffer(cb, im.image, VK_IMAGE_LAYOUT_GENERAL, b.buf, 1, &r);
    });
    host_reads(b);
    std::vector<uint8_t> v(b.map, b.map + b.size);
    free_buffer(b);
    return v;
}

// 1 when the driver blits from the BC format (its decode is the referee).
inline bool can_blit(VkFormat f)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
}

// The driver's decode of a BC image: a nearest blit of every layer onto an
// RGBA8 image, read back as w x h x 4 bytes per layer.
inline std::vector<uint8_t> decode_blit(const Image& bc)
{
    Image rgba = make_image(VK_FORMAT_R8G8B8A8_UNORM, bc.w, bc.h, bc.layers);
    run([&](VkCommandBuffer cb) {
        VkImageBlit r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, bc.layers};
        r.srcOffsets[1] = r.dstOffsets[1] = {(int32_t)bc.w, (int32_t)bc.h, 1};
        vkCmdBlitImage(cb, bc.image, VK_IMAGE_LAYOUT_GENERAL, rgba.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r,
                       VK_FILTER_NEAREST);
    });
    std::vector<uint8_t> v = read_image(rgba);
    free_image(rgba);
    return v;
}

// BC blocks (bw x rows per layer, layer after layer) decoded by the driver.
inline std::vector<uint8_t> decode_blocks(Kind k, const uint8_t* blocks, uint32_t w, uint32_t h, uint32_t layers)
{
    Image bc = make_image(bc_format(k), w, h, layers);
    write_image(bc, blocks);
    std::vector<uint8_t> v = decode_blit(bc);
    free_image(bc);
    return v;
}

struct Encoders {
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    VkDescriptorSetLayout dsl_buf = VK_NULL_HANDLE, dsl_img = VK_NULL_HANDLE;
    VkPipelineLayout lay_buf = VK_NULL_HANDLE, lay_img = VK_NULL_HANDLE;
    VkPipeline buf[2] = {}, img[2] = {};

    static VkDescriptorSetLayout set_layout(VkDescriptorType one)
    {
        VkDescriptorSetLayoutBinding b[2]{};
        for (uint32_t i = 0; i < 2; i++) {
            b[i].binding = i;
            b[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : one;
            b[i].descriptorCount = 1;
            b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        ci.bindingCount = 2;
        ci.pBindings = b;
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        vkCreateDescriptorSetLayout(vk_ctx()->device, &ci, nullptr, &l);
        return l;
    }
    static VkPipelineLayout pipe_layout(VkDescriptorSetLayout dsl)
    {
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Push)};
        VkPipelineLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ci.setLayoutCount = 1;
        ci.pSetLayouts = &dsl;
        ci.pushConstantRangeCount = 1;
        ci.pPushConstantRanges = &pr;
        VkPipelineLayout l = VK_NULL_HANDLE;
        vkCreatePipelineLayout(vk_ctx()->device, &ci, nullptr, &l);
        return l;
    }
    bool build()
    {
        push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(vk_ctx()->device, "vkCmdPushDescriptorSetKHR");
        dsl_buf = set_layout(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        dsl_img = set_layout(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
        if (!push || !dsl_buf || !dsl_img)
            return false;
        lay_buf = pipe_layout(dsl_buf);
        lay_img = pipe_layout(dsl_img);
        if (!lay_buf || !lay_img)
            return false;
        buf[kBc7] = vk_compute_pipeline(vk_ctx()->device, lay_buf, bc7_encode_spv, sizeof bc7_encode_spv);
        buf[kBc1] = vk_compute_pipeline(vk_ctx()->device, lay_buf, bc1_encode_spv, sizeof bc1_encode_spv);
        img[kBc7] = vk_compute_pipeline(vk_ctx()->device, lay_img, bc7_encode_img_spv, sizeof bc7_encode_img_spv);
        img[kBc1] = vk_compute_pipeline(vk_ctx()->device, lay_img, bc1_encode_img_spv, sizeof bc1_encode_img_spv);
        return buf[0] && buf[1] && img[0] && img[1];
    }
    void destroy()
    {
        VkDevice d = vk_ctx()->device;
        for (VkPipeline p : {buf[0], buf[1], img[0], img[1]})
            if (p)
                vkDestroyPipeline(d, p, nullptr);
        if (lay_buf)
            vkDestroyPipelineLayout(d, lay_buf, nullptr);
        if (lay_img)
            vkDestroyPipelineLayout(d, lay_img, nullptr);
        if (dsl_buf)
            vkDestroyDescriptorSetLayout(d, dsl_buf, nullptr);
        if (dsl_img)
            vkDestroyDescriptorSetLayout(d, dsl_img, nullptr);
        *this = Encoders{};
    }

    static void dispatch(VkCommandBuffer cb, const Push& p, uint32_t slices)
    {
        uint32_t rows = blocks_of(p.height);
        vkCmdDispatch(cb, (p.bw + 7) / 8, (rows + 7) / 8, slices);
    }
    // Records the buffer encoder of kind k: texels from in, blocks into out.
    void record_buffer(VkCommandBuffer cb, Kind k, const HostBuf& in, const HostBuf& out, const Push& p,
                       uint32_t slices) const
    {
        VkDescriptorBufferInfo bi[2] = {{in.buf, 0, VK_WHOLE_SIZE}, {out.buf, 0, VK_WHOLE_SIZE}};
        VkWriteDescriptorSet w[2]{};
        for (uint32_t i = 0; i < 2; i++) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w[i].pBufferInfo = &bi[i];
        }
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, buf[k]);
        push(cb, VK_PIPELINE_BIND_POINT_COMPUTE, lay_buf, 0, 2, w);
        vkCmdPushConstants(cb, lay_buf, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof p, &p);
        dispatch(cb, p, slices);
    }
    // Records the image encoder of kind k into view (a uint view of a BC level).
    void record_image(VkCommandBuffer cb, Kind k, const HostBuf& in, VkImageView view, const Push& p,
                      uint32_t slices) const
    {
        VkDescriptorBufferInfo bi{in.buf, 0, VK_WHOLE_SIZE};
        VkDescriptorImageInfo ii{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet w[2]{};
        for (uint32_t i = 0; i < 2; i++) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
        }
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[0].pBufferInfo = &bi;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        w[1].pImageInfo = &ii;
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, img[k]);
        push(cb, VK_PIPELINE_BIND_POINT_COMPUTE, lay_img, 0, 2, w);
        vkCmdPushConstants(cb, lay_img, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof p, &p);
        dispatch(cb, p, slices);
    }

    // Encodes w x h x slices packed RGBA8 texels with the buffer encoder and
    // returns the blocks (bw x rows per slice, slice after slice).
    std::vector<uint8_t> encode(Kind k, const uint32_t* texels, uint32_t w, uint32_t h, uint32_t slices) const
    {
        uint32_t bw = blocks_of(w), rows = blocks_of(h);
        HostBuf in = host_buffer((VkDeviceSize)w * h * slices * 4);
        HostBuf out = host_buffer((VkDeviceSize)bw * rows * slices * block_bytes(k));
        memcpy(in.map, texels, in.size);
        host_wrote(in);
        Push p{0, 0, w, h, bw, bw * rows, 0, 0, 0, 0, 0};
        run([&](VkCommandBuffer cb) { record_buffer(cb, k, in, out, p, slices); });
        host_reads(out);
        std::vector<uint8_t> v(out.map, out.map + out.size);
        free_buffer(in);
        free_buffer(out);
        return v;
    }
};

// A 2D-array view of level 0, all layers, in the encoders' uint format.
inline VkImageView block_view(const Image& bc, Kind k)
{
    VkImageViewUsageCreateInfo use{};
    use.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    use.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = &use;
    ci.image = bc.image;
    ci.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    ci.format = k == kBc7 ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32_UINT;
    ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, bc.layers};
    VkImageView v = VK_NULL_HANDLE;
    vkCreateImageView(vk_ctx()->device, &ci, nullptr, &v);
    return v;
}

// Squared error over the first `channels` channels of n RGBA8 texels.
inline double sq_error(const uint8_t* a, const uint8_t* b, size_t n, int channels)
{
    double s = 0;
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++) {
            double d = (double)a[i * 4 + c] - b[i * 4 + c];
            s += d * d;
        }
    return s;
}

}  // namespace bc_harness
