// The GPU guard hears what the command buffer really binds, through the
// recorder's wrappers, whether or not the call becomes a packet: a hit check
// after the wrapper finds what it bound, and a bind made with the guard off
// is not heard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "run.h"

namespace {

void VKAPI_PTR push_fn(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t,
                       const VkWriteDescriptorSet*)
{
}

// fn's exit code in a forked child; its log in *err.
int child(const std::function<void()>& fn, std::string* err)
{
    return run_child(
        [&] {
            fn();
            return 0;
        },
        err);
}

TEST(RecGuard, HearsBindsOfPacketsAndOfDirectCalls)
{
    VkCommandBuffer owned = (VkCommandBuffer)(uintptr_t)0x1000;
    VkCommandBuffer other = (VkCommandBuffer)(uintptr_t)0x2000;
    setenv("QELT_VK_RECORDER", "0", 1);
    setenv("QELT_GPU_GUARD", "1", 1);
    vk_device_knobs_read();
    vk_guard_seam_reset();
    rec_begin(owned);
    rec_resume(1);   // packets that nothing replays

    uint64_t pos = rec_put_pos();
    rc_vkCmdBindPipeline(owned, VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipeline)(uintptr_t)0x10);
    EXPECT_EQ(vk_guard, 1) << "the first wrapper call decided the guard";
    VkDescriptorSet s[2] = {(VkDescriptorSet)(uintptr_t)0x20, (VkDescriptorSet)(uintptr_t)0x30};
    rc_vkCmdBindDescriptorSets(owned, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 1, 2, s, 0, nullptr);
    EXPECT_GT(rec_put_pos(), pos) << "both went through the ring";

    // Another command buffer: the push goes straight to its entry point.
    pos = rec_put_pos();
    rec_push(push_fn, other, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 2, 0, nullptr);
    EXPECT_EQ(rec_put_pos(), pos);

    std::string err;
    EXPECT_EQ(child(
                  [&] {
                      vk_guard_pipe_hit(owned, 1, (VkPipeline)(uintptr_t)0x10);
                      vk_guard_set_hit(owned, VK_PIPELINE_BIND_POINT_GRAPHICS, 1, s[0]);
                      vk_guard_set_hit(owned, VK_PIPELINE_BIND_POINT_GRAPHICS, 2, s[1]);
                      vk_guard_set_hit(other, VK_PIPELINE_BIND_POINT_COMPUTE, 2, VK_NULL_HANDLE);
                  },
                  &err),
              0)
        << err;

    // Bound with the guard off: not heard, so the entry still holds 0x10.
    vk_guard = 0;
    rc_vkCmdBindPipeline(owned, VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipeline)(uintptr_t)0x11);
    vk_guard = 1;
    EXPECT_EQ(child([&] { vk_guard_pipe_hit(owned, 1, (VkPipeline)(uintptr_t)0x11); }, &err), 70);
    EXPECT_NE(err.find("holds 0x10"), std::string::npos) << err;
    rec_end();
    vk_guard_seam_reset();
}

}  // namespace
