// A test image on the Vulkan device: w x h RGBA8 (transfer source and
// destination), cleared to one colour and left in GENERAL. Needs vk_ctx();
// submits on the graphics queue under the queue lock and waits for it. The
// caller destroys the image with vmaDestroyImage(vk_ctx()->vma, img, alloc).
#pragma once

#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"

// Plain handles with no destructor: a copy refers to the same image, so it must be destroyed
// through one of them only.
struct VkClearedImage {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
};

// Makes the image, then records one barrier and one clear into a throwaway command buffer and
// blocks until the queue has run it. The image is therefore ready for use on return, with no
// semaphore or fence to pass on.
inline VkClearedImage vk_cleared_image(uint32_t w, uint32_t h, float r, float g, float b, float a)
{
    VkCtx* c = vk_ctx();
    VkClearedImage m;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    if (vmaCreateImage(c->vma, &ii, &ai, &m.img, &m.alloc, nullptr) != VK_SUCCESS)
        abort();
    VkCommandPoolCreateInfo pc{};
    pc.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers can only go to queues of their pool's family, and this one goes to
    // gfx_queue.
    pc.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool;
    vkCreateCommandPool(c->device, &pc, nullptr, &pool);
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(c->device, &cai, &cb);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    VkImageMemoryBarrier bar{};
    bar.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    bar.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The old layout is left at zero, which is UNDEFINED: a new image has no contents to keep. The
    // source access mask is empty for the same reason.
    bar.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    bar.srcQueueFamilyIndex = bar.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    bar.image = m.img;
    bar.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &bar);
    VkClearColorValue col{};
    col.float32[0] = r;
    col.float32[1] = g;
    col.float32[2] = b;
    col.float32[3] = a;
    // The clear reuses the barrier's range, so the part moved to GENERAL and the part cleared are
    // the same.
    vkCmdClearColorImage(cb, m.img, VK_IMAGE_LAYOUT_GENERAL, &col, 1, &bar.subresourceRange);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // The lock covers the wait too, since Vulkan wants vkQueueWaitIdle synchronised with other
    // uses of the queue just as a submission is.
    vk_queue_lock();
    vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    // Destroying the pool also frees cb, which is allowed only because the queue is idle.
    vkDestroyCommandPool(c->device, pool, nullptr);
    return m;
}
