// The fixture of the clear and command-buffer tests on lavapipe: submission
// started over a guest heap with the validation layer on; run() records a
// body into a real submission's command buffer (through the replay's test
// seam) with a replay context of the test's own, images are made by the test
// and read back by copies of its own. A test fails when it leaves a
// validation error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace clears_dev {

using exec_dev::MiB;

// An image of the test with the texture record fields the replay reads.
struct TestImg {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkTexImage rec{};
    VkImageView view = VK_NULL_HANDLE;
};

// A host-visible buffer a copy wrote; bytes() after the fence.
struct Readback {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkDeviceSize size = 0;
    std::vector<uint8_t> bytes() const
    {
        VmaAllocationInfo ai{};
        vmaGetAllocationInfo(vk_ctx()->vma, alloc, &ai);
        vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
        const uint8_t* p = (const uint8_t*)ai.pMappedData;
        return std::vector<uint8_t>(p, p + size);
    }
};

inline std::function<int(VkCommandBuffer, uint64_t)>& body()
{
    static std::function<int(VkCommandBuffer, uint64_t)> f;
    return f;
}
inline int seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence) { return body()(cb, fence); }

// The highest value the completion thread may see reached (UINT64_MAX: all).
inline std::atomic<uint64_t>& cap()
{
    static std::atomic<uint64_t> c{UINT64_MAX};
    return c;
}
inline uint64_t capped(uint64_t)
{
    uint64_t c = cap().load();
    if (c != UINT64_MAX)
        plat_sleep_ms(1);
    return c;
}

struct ExecDev : ::testing::Test {
    long errors0 = 0;
    uint64_t heap = 0;
    std::vector<std::unique_ptr<TestImg>> imgs;
    std::vector<Readback> reads;
    bool down = false;   // set by a test that called vk_backend_shutdown

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        unsetenv("QELT_GPU_INDEX");
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        vk_sync_start();
        cap() = UINT64_MAX;
        (*vk_exec_dc()) = ExecDC{};
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        cap() = UINT64_MAX;
        if (down) {   // the test shut the back end down, device and all
            vk_sync_reach_seam = nullptr;
            vk_exec_record_seam = nullptr;
            EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
            return;
        }
        vk_sync_finish();
        vk_sync_reach_seam = nullptr;
        vk_exec_record_seam = nullptr;
        vk_exec_written_seam = nullptr;
        VkCtx* c = vk_ctx();
        for (auto& r : reads)
            vmaDestroyBuffer(c->vma, r.buf, r.alloc);
        for (auto& i : imgs) {
            if (i->view)
                vkDestroyImageView(c->device, i->view, nullptr);
            vk_exec_image_gone(i->image);   // the replay's cached views of it go first
            vmaDestroyImage(c->vma, i->image, i->alloc);
        }
        vk_sync_shutdown();
        vk_exec_cb_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }

    // Records f into one submission and waits for it; returns its value.
    uint64_t run(std::function<int(VkCommandBuffer, uint64_t)> f, int wait = 1)
    {
        body() = std::move(f);
        vk_exec_record_seam = seam;
        uint64_t v = vk_sync_submit(nullptr, 0);
        vk_exec_record_seam = nullptr;
        if (wait) {
            EXPECT_EQ(vk_sync_fence_wait(v, 10000000000ull), 1);
        }
        return v;
    }

    // A zeroed replay context recording into cb for fence, as if a full
    // barrier had just been recorded, its targets resolved (by the test).
    static std::unique_ptr<VkExec> context(VkCommandBuffer cb, uint64_t fence, uint32_t w, uint32_t h)
    {
        std::unique_ptr<VkExec> ex(new VkExec);
        memset((void*)ex.get(), 0, sizeof(VkExec));
        ex->cb = cb;
        ex->fence = fence;
        ex->barrier_at = 0;
        ex->clear_run_at = ex->last_dispatch = -1;
        ex->rt_resolved = 1;
        ex->pass_w = w;
        ex->pass_h = h;
        ex->pass_layers = 1;
        ex->depth_range[1] = 1.0f;
        ex->dirty = VK_EXEC_DIRTY_ALL;
        return ex;
    }

    static VkImageAspectFlags aspect_of(VkFormat f)
    {
        switch (f) {
        case VK_FORMAT_D32_SFLOAT:
        case VK_FORMAT_D16_UNORM:
            return VK_IMAGE_ASPECT_DEPTH_BIT;
        case VK_FORMAT_D32_SFLOAT_S8_UINT:
        case VK_FORMAT_D24_UNORM_S8_UINT:
            return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        default:
            return VK_IMAGE_ASPECT_COLOR_BIT;
        }
    }

    // A 2D image in the GENERAL layout (its transition already done).
    TestImg* image(VkFormat f, uint32_t w, uint32_t h, uint32_t layers, uint32_t levels = 1)
    {
        auto im = std::make_unique<TestImg>();
        VkImageAspectFlags asp = aspect_of(f);
        const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        (asp & VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                                         : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
        EXPECT_EQ(exec_dev::test_image(f, w, h, levels, layers, usage, &im->image, &im->alloc), VK_SUCCESS);
        im->rec.image = im->image;
        im->rec.format = f;
        im->rec.type = VK_IMAGE_TYPE_2D;
        im->rec.view_type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        im->rec.aspect = asp;
        im->rec.usage = usage;
        im->rec.width = w;
        im->rec.height = h;
        im->rec.depth = 1;
        im->rec.levels = levels;
        im->rec.layers = layers;
        im->rec.samples = 1;
        VkCommandBuffer cb = vk_upload_begin();
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = im->image;
        b.subresourceRange = {asp, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &b;
        rc_vkCmdPipelineBarrier2(cb, &di);
        vk_upload_end();
        vk_upload_flush(1);
        imgs.push_back(std::move(im));
        return imgs.back().get();
    }

    // The target of layers [layer0, layer0 + layers) of level 0 of im.
    static VkExecTarget target(const TestImg* im, uint32_t layer0 = 0, uint32_t layers = 1)
    {
        VkExecTarget t{};
        t.image = im->image;
        t.format = im->rec.format;
        t.view_type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        t.aspect = im->rec.aspect;
        t.base_layer = layer0;
        t.layers = layers;
        t.width = im->rec.width;
        t.height = im->rec.height;
        t.samples = 1;
        t.img = &im->rec;
        return t;
    }

    // Orders everything recorded before against everything after.
    static void full_barrier(VkCommandBuffer cb)
    {
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        rc_vkCmdPipelineBarrier2(cb, &di);
    }

    static void fill_color(VkCommandBuffer cb, const TestImg* im, float r, float g, float b, float a,
                           uint32_t layer0 = 0, uint32_t layers = VK_REMAINING_ARRAY_LAYERS)
    {
        VkClearColorValue v{};
        v.float32[0] = r;
        v.float32[1] = g;
        v.float32[2] = b;
        v.float32[3] = a;
        VkImageSubresourceRange sr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer0, layers};
        rc_vkCmdClearColorImage(cb, im->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &sr);
        full_barrier(cb);
    }

    static void fill_ds(VkCommandBuffer cb, const TestImg* im, float depth, uint32_t stencil, uint32_t layer0 = 0,
                        uint32_t layers = VK_REMAINING_ARRAY_LAYERS)
    {
        VkClearDepthStencilValue v{depth, stencil};
        VkImageSubresourceRange sr{im->rec.aspect, 0, 1, layer0, layers};
        rc_vkCmdClearDepthStencilImage(cb, im->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &sr);
        full_barrier(cb);
    }

    // Copies aspect asp of every layer of level 0 into a new host buffer,
    // tightly packed, texel size bpp.
    Readback copy_out(VkCommandBuffer cb, const TestImg* im, VkImageAspectFlags asp, uint32_t bpp)
    {
        VkCtx* c = vk_ctx();
        Readback r;
        r.size = (VkDeviceSize)im->rec.width * im->rec.height * im->rec.layers * bpp;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = r.size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        EXPECT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &r.buf, &r.alloc, nullptr), VK_SUCCESS);
        full_barrier(cb);
        VkBufferImageCopy cp{};
        cp.imageSubresource = {asp, 0, 0, im->rec.layers};
        cp.imageExtent = {im->rec.width, im->rec.height, 1};
        rc_vkCmdCopyImageToBuffer(cb, im->image, VK_IMAGE_LAYOUT_GENERAL, r.buf, 1, &cp);
        reads.push_back(r);
        return r;
    }
};

inline float f32_at(const std::vector<uint8_t>& b, size_t texel)
{
    float f;
    memcpy(&f, b.data() + 4 * texel, 4);
    return f;
}

} // namespace clears_dev
