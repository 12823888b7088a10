/*
 * Shared building blocks for the self-tests: tallying check results, recording Vulkan barriers,
 * making a command pool, buffer and fence, and taking the device down at the end. The barrier
 * helpers only record into the caller's command buffer, so nothing takes effect until the caller
 * submits it. The functions here keep no state of their own; counters and Vulkan handles belong to
 * the caller.
 */
#include "probes/probe_check.h"

#include <stdio.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

void probe_check(int* checks, int* failures, bool ok, const char* fmt, va_list ap)
{
    ++*checks;
    if (ok)
        return;
    ++*failures;
    printf("  FAIL: ");
    // vprintf consumes ap, so the caller cannot read it again after a failed check; a passed check
    // returns before ap is touched.
    vprintf(fmt, ap);
    printf("\n");
}

void probe_device_end(void)
{
    if (!vk_ctx())
        return;
    // The check thread records on this device: it ends before the device does.
    vk_astc_store_check_wait();
    vk_upload_flush(1);
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

void probe_to_general(VkCommandBuffer cb, VkImage img, VkImageLayout from)
{
    vk_cmd_image_barrier_general(cb, img, from, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_2_MEMORY_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

void probe_images_to_general(VkCommandBuffer cb, const VkImage* images, unsigned n)
{
    VkImageMemoryBarrier2 b[8] = {};
    // b holds eight barriers, so a larger n is cut to 8 and images from index 8 on get no
    // transition.
    if (n > 8)
        n = 8;
    for (unsigned i = 0; i < n; i++) {
        b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b[i].srcStageMask = b[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[i].image = images[i];
        // Mip level 0 and array layer 0 only, one of each.
        b[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = n;
    d.pImageMemoryBarriers = b;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

void probe_global_barrier(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

void probe_copy_to_host(VkCommandBuffer cb, VkBuffer buf, VkDeviceSize offset, VkDeviceSize size)
{
    // Waiting on a fence does not by itself make device writes visible to the CPU; this dependency
    // to the HOST stage does. Its source is the copy stage alone, so writes by shaders or other
    // commands are not covered.
    VkBufferMemoryBarrier2 hb{};
    hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    hb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    hb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    hb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    hb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = buf;
    hb.offset = offset;
    hb.size = size;
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.bufferMemoryBarrierCount = 1;
    d.pBufferMemoryBarriers = &hb;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

bool probe_cmd_make(VkDevice device, uint32_t family, VkCommandPool* pool, VkCommandBuffer* cb, VkFence* fence)
{
    *pool = VK_NULL_HANDLE;
    *cb = VK_NULL_HANDLE;
    *fence = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = family;
    // The outputs are set back to null after a failed call, so the caller can tell by the handle
    // what there is to destroy.
    if (vkCreateCommandPool(device, &pi, nullptr, pool) != VK_SUCCESS) {
        *pool = VK_NULL_HANDLE;
        return false;
    }
    VkCommandBufferAllocateInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ca.commandPool = *pool;
    ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ca.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &ca, cb) != VK_SUCCESS) {
        *cb = VK_NULL_HANDLE;
        // The pool stays in *pool here and goes to the caller; destroying it also frees a command
        // buffer taken from it.
        return false;
    }
    // No SIGNALED flag: the fence can go straight into a first submit without a reset.
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(device, &fi, nullptr, fence) != VK_SUCCESS) {
        *fence = VK_NULL_HANDLE;
        return false;
    }
    return true;
}
