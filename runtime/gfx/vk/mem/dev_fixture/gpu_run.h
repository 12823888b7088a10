// Small GPU helpers of the GPU memory folder's device tests: commands
// recorded into a fresh command buffer on the graphics queue and waited for,
// and a barrier after the GPU's writes. Needs vk_ctx(). Header only.
#pragma once

#include <gtest/gtest.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"

namespace mem_dev {

// Records one command into a fresh command buffer on the graphics queue and waits.
template <typename F>
inline void gpu_run(F&& rec)
{
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool cp;
    ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &cp), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = cp;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    ASSERT_EQ(vkAllocateCommandBuffers(c->device, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    rec(cb);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence f;
    ASSERT_EQ(vkCreateFence(c->device, &fi, nullptr, &f), VK_SUCCESS);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, f);
    vk_queue_unlock();
    ASSERT_EQ(r, VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(c->device, 1, &f, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(c->device, f, nullptr);
    vkDestroyCommandPool(c->device, cp, nullptr);
}

// A barrier from every command's memory writes to (dst, dst_access).
inline void write_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = dst;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

}  // namespace mem_dev
