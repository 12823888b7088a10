// The GPU guard hears what the command buffer really binds, through the
// recorder's wrappers, whether or not the call becomes a packet. The guard
// itself is not part of this build: this test binary defines its entry
// points, starting undecided (-1) so the first wrapper call decides it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

int vk_guard = -1;
static int decided, pipes, sets, pushed;
static uint32_t last_bp, last_first, last_n, last_set;

int vk_guard_on_slow(void)
{
    decided++;
    vk_guard = 1;
    return 1;
}
void vk_guard_bound_pipe(VkCommandBuffer, uint32_t bp, VkPipeline)
{
    pipes++;
    last_bp = bp;
}
void vk_guard_bound_sets(VkCommandBuffer, uint32_t bp, uint32_t first, uint32_t n, const VkDescriptorSet*)
{
    sets++;
    last_bp = bp;
    last_first = first;
    last_n = n;
}
void vk_guard_pushed(VkCommandBuffer, uint32_t bp, uint32_t set)
{
    pushed++;
    last_bp = bp;
    last_set = set;
}

namespace {

void VKAPI_PTR push_fn(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t,
                       const VkWriteDescriptorSet*)
{
}

TEST(RecGuard, HearsBindsOfPacketsAndOfDirectCalls)
{
    VkCommandBuffer owned = (VkCommandBuffer)(uintptr_t)0x1000;
    setenv("QELT_VK_RECORDER", "0", 1);
    vk_device_knobs_read();
    rec_begin(owned);
    rec_resume(1);   // packets that nothing replays

    uint64_t pos = rec_put_pos();
    rc_vkCmdBindPipeline(owned, VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipeline)(uintptr_t)0x10);
    EXPECT_EQ(decided, 1);
    EXPECT_EQ(pipes, 1);
    EXPECT_EQ(last_bp, (uint32_t)VK_PIPELINE_BIND_POINT_COMPUTE);
    VkDescriptorSet s[2] = {(VkDescriptorSet)(uintptr_t)0x20, (VkDescriptorSet)(uintptr_t)0x30};
    rc_vkCmdBindDescriptorSets(owned, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 1, 2, s, 0, nullptr);
    EXPECT_EQ(sets, 1);
    EXPECT_EQ(last_first, 1u);
    EXPECT_EQ(last_n, 2u);
    EXPECT_GT(rec_put_pos(), pos) << "both went through the ring";

    // Another command buffer: the push goes straight to its entry point.
    pos = rec_put_pos();
    rec_push(push_fn, (VkCommandBuffer)(uintptr_t)0x2000, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 2, 0,
             nullptr);
    EXPECT_EQ(rec_put_pos(), pos);
    EXPECT_EQ(pushed, 1);
    EXPECT_EQ(last_set, 2u);
    EXPECT_EQ(decided, 1) << "decided once";

    vk_guard = 0;
    rc_vkCmdBindPipeline(owned, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)(uintptr_t)0x10);
    EXPECT_EQ(pipes, 1) << "off: not told";
    rec_end();
}

}  // namespace
