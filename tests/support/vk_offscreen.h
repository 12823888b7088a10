// An offscreen colour image on the Vulkan device for tests and benchmarks: the
// image (colour attachment, transfer source and destination), its 2D view, a
// host-visible buffer of its size for uploads and read-backs, a command pool
// on the graphics family; one-shot command buffers submitted under the queue
// lock and waited for. Needs vk_ctx(). Present thread's rules: one user.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "bare_vk.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

// The usual order is make(), write(), begin(), upload() or drawing, finish_read(), read(), and at
// the end drop(). There is no destructor, so the owner must call drop(), and copies of the struct
// share the same handles.
struct VkOffscreen {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    // The buffer size and the read and write lengths come from bpp, which is not checked against
    // fmt; the caller must pass the format's true texel size.
    uint32_t w = 0, h = 0, bpp = 4;

    // false when anything could not be made (what was made is dropped).
    bool make(VkFormat format, uint32_t width, uint32_t height, uint32_t bytes_per_pixel)
    {
        // The handles are overwritten without being released, so an object already in use needs
        // drop() before it is made again.
        VkCtx* c = vk_ctx();
        fmt = format;
        w = width;
        h = height;
        bpp = bytes_per_pixel;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = fmt;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        if (vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr) != VK_SUCCESS) {
            // Nothing else exists yet, so there is nothing for drop() to release.
            img = VK_NULL_HANDLE;
            return false;
        }
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // The cast comes first so that the product is computed in 64 bits. A 640 x 480 image at 4
        // bytes per pixel needs 1228800 bytes.
        bi.size = (VkDeviceSize)w * h * bpp;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        // With AUTO usage, this flag is what makes VMA choose memory that can be mapped; RANDOM
        // suits reading back as well as writing.
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        // The calls stop at the first failure, leaving later handles null, and drop() skips null
        // handles.
        if (vkCreateImageView(c->device, &vi, nullptr, &view) != VK_SUCCESS ||
            vmaCreateBuffer(c->vma, &bi, &bai, &buf, &balloc, nullptr) != VK_SUCCESS ||
            vkCreateCommandPool(c->device, &pi, nullptr, &pool) != VK_SUCCESS) {
            drop();
            return false;
        }
        return true;
    }
    // The GPU must have finished with these objects. The view goes before its image, and the final
    // reset to defaults makes a second call do nothing.
    void drop()
    {
        VkCtx* c = vk_ctx();
        if (pool)
            vkDestroyCommandPool(c->device, pool, nullptr);
        if (view)
            vkDestroyImageView(c->device, view, nullptr);
        if (img)
            vmaDestroyImage(c->vma, img, alloc);
        if (buf)
            vmaDestroyBuffer(c->vma, buf, balloc);
        *this = VkOffscreen{};
    }

    // A begun one-shot command buffer.
    VkCommandBuffer begin()
    {
        // The buffer comes from this object's pool, and finish_read() is what gives it back.
        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(vk_ctx()->device, &ai, &cb);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        return cb;
    }
    // Copies the image (in layout from, last written at stage/access) into
    // the buffer, ends and submits cb, waits and frees it; false on a failed
    // submission or wait.
    bool finish_read(VkCommandBuffer cb, VkImageLayout from, VkPipelineStageFlags2 stage, VkAccessFlags2 access)
    {
        // The stage and access must name the image's last write, or the copy may read older
        // contents. Afterwards the image stays in TRANSFER_SRC_OPTIMAL, which is the layout the
        // next barrier has to start from unless it discards the contents.
        vk_test_barrier(cb, img, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stage, access,
                        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        // Row length and image height stay 0, meaning tightly packed rows. With w = 640 and bpp =
        // 4, a row takes 2560 bytes and pixel (x, y) starts at (y * 640 + x) * 4.
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &bc);
        // Waiting for the fence does not by itself make the copy's writes visible to the CPU; this
        // barrier to the host stage does.
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdPipelineBarrier2(cb, &di);
        vkEndCommandBuffer(cb);
        VkCtx* c = vk_ctx();
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        vkCreateFence(c->device, &fi, nullptr, &fence);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Only the submission needs the queue lock. The wait is on a fence of its own, so other
        // threads can submit meanwhile.
        vk_queue_lock();
        VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        // A failed submission skips the wait, as its fence would never be signalled. The limit is
        // in nanoseconds, so 20 seconds; running out of it counts as failure.
        bool ok = r == VK_SUCCESS && vkWaitForFences(c->device, 1, &fence, VK_TRUE, 20000000000ull) == VK_SUCCESS;
        vkDestroyFence(c->device, fence, nullptr);
        // From here the caller's cb is invalid, whether or not the call succeeded.
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
        return ok;
    }
    // Records the upload of the buffer's contents into the whole image (left
    // in TRANSFER_DST_OPTIMAL, written at the copy stage).
    void upload(VkCommandBuffer cb)
    {
        // Starting from UNDEFINED drops the old contents, which is fine as the copy replaces every
        // pixel. Waiting on all earlier commands keeps the copy from overtaking work that still
        // uses the image.
        vk_test_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {w, h, 1};
        // The copy runs only when cb is submitted, so write() must come before that submission,
        // and the buffer must stay unchanged until the work is done.
        vkCmdCopyBufferToImage(cb, buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bc);
    }
    // The buffer's bytes (after finish_read), or writes them (before upload).
    void read(std::vector<uint8_t>& out)
    {
        out.resize((size_t)w * h * bpp);
        VmaAllocator vma = vk_ctx()->vma;
        vmaInvalidateAllocation(vma, balloc, 0, VK_WHOLE_SIZE);
        void* p = nullptr;
        vmaMapMemory(vma, balloc, &p);
        memcpy(out.data(), p, out.size());
        vmaUnmapMemory(vma, balloc);
    }
    void write(const std::vector<uint8_t>& in)
    {
        VmaAllocator vma = vk_ctx()->vma;
        void* p = nullptr;
        vmaMapMemory(vma, balloc, &p);
        // Copies the smaller of the two sizes. For a 2 x 2 image at 4 bytes per pixel the buffer
        // holds 16 bytes: 20 bytes of input are cut to 16, while 10 bytes leave the last 6 as they
        // were.
        memcpy(p, in.data(), in.size() < (size_t)w * h * bpp ? in.size() : (size_t)w * h * bpp);
        // The memory may not be host-coherent, in which case the GPU sees the bytes only after a
        // flush.
        vmaFlushAllocation(vma, balloc, 0, VK_WHOLE_SIZE);
        vmaUnmapMemory(vma, balloc);
    }
    // Begins a rendering pass on the image (in COLOR_ATTACHMENT_OPTIMAL) that
    // loads its contents.
    void begin_rendering(VkCommandBuffer cb, VkImageView on, VkAttachmentLoadOp load) const
    {
        VkRenderingAttachmentInfo at{};
        at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        // The caller chooses the view, so a view of the image other than the member can be drawn
        // through.
        at.imageView = on;
        at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // With a clear load op the colour is all zeros, because clearValue keeps its zero
        // initialisation.
        at.loadOp = load;
        at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea.extent = {w, h};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &at;
        // The caller ends the pass with vkCmdEndRendering, and must do so before finish_read() or
        // upload(), whose copies are not allowed inside a pass.
        vkCmdBeginRendering(cb, &ri);
    }
};
