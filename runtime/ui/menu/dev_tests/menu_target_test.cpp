// The overlay drawn into an offscreen target on lavapipe and read back, as the
// present draws it: the open menu dims everything outside its window to
// p x 135/255 of the picture p; with nothing to show no frame is built and the
// picture stays; the frame-rate line changes only its top-right box and shows
// the lows after 100 game frames. No validation message.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "qelt_test_paths.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"

namespace {

constexpr uint32_t W = 1280, H = 720;

// The known picture: a gradient in all three channels, alpha 255.
uint8_t pic(uint32_t x, uint32_t y, int ch)
{
    return (uint8_t)(ch == 0 ? x * 255 / (W - 1) : ch == 1 ? y * 255 / (H - 1) : (x + y) % 256);
}

struct MenuDev : ::testing::Test {
    VkCtx* c = nullptr;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    MenuTarget t{};
    long errors0 = 0;
    uint64_t frame = 1;

    void SetUp() override
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            GTEST_SKIP() << "needs lavapipe and the layer of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        // The menu's title names the game's version: the stand-in game's.
        setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
        vk_set_offscreen();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        errors0 = vk_validation_errors_total();
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {W, H, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ASSERT_EQ(vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr), VK_SUCCESS);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(c->device, &vi, nullptr, &view), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)W * H * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &bai, &buf, &balloc, nullptr), VK_SUCCESS);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        t.instance = c->instance;
        t.phys = c->phys;
        t.device = c->device;
        t.queue_family = c->gfx_family;
        t.queue = c->gfx_queue;
        t.format = VK_FORMAT_R8G8B8A8_UNORM;
        t.width = W;
        t.height = H;
        t.image_w = (int)W;
        t.image_h = (int)H;
        t.picture[2] = (int)W;
        t.picture[3] = (int)H;
        t.vma = c->vma;
        menu_set_open(0);
        cfg_set("QELT_PERF_OVERLAY", "off");
    }
    void TearDown() override
    {
        if (!c)
            return;
        menu_set_open(0);
        cfg_set("QELT_PERF_OVERLAY", "off");
        vkDeviceWaitIdle(c->device);
        menu_vk_release();
        vkDestroyCommandPool(c->device, pool, nullptr);
        vkDestroyImageView(c->device, view, nullptr);
        vmaDestroyImage(c->vma, img, alloc);
        vmaDestroyBuffer(c->vma, buf, balloc);
    }

    static void barrier(VkCommandBuffer cb, VkImage im, VkImageLayout from, VkImageLayout to,
                        VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da)
    {
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = ss;
        b.srcAccessMask = sa;
        b.dstStageMask = ds;
        b.dstAccessMask = da;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = im;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &di);
    }

    // One present: the picture uploaded, the overlay's frame, its draw when
    // it asks for one (as the present opens the pass), the result read back.
    // The frame's answer.
    int present(std::vector<uint8_t>& out)
    {
        void* p = nullptr;
        vmaMapMemory(c->vma, balloc, &p);
        uint8_t* px = (uint8_t*)p;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                for (int ch = 0; ch < 4; ch++)
                    px[((size_t)y * W + x) * 4 + ch] = ch == 3 ? 255 : pic(x, y, ch);
        vmaFlushAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);
        vmaUnmapMemory(c->vma, balloc);
        const char* shot = nullptr;
        int drawn = menu_overlay_frame(frame++, &t, &shot);
        VkCommandBuffer cb;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(c->device, &ai, &cb);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {W, H, 1};
        vkCmdCopyBufferToImage(cb, buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bc);
        VkImageLayout cur = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_COPY_BIT;
        VkAccessFlags2 access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        if (drawn) {
            barrier(cb, img, cur, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, stage, access,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            VkRenderingAttachmentInfo at{};
            at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            at.imageView = view;
            at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            at.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea.extent = {W, H};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &at;
            vkCmdBeginRendering(cb, &ri);
            menu_overlay_draw(cb);
            vkCmdEndRendering(cb);
            cur = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        }
        barrier(cb, img, cur, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stage, access, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &bc);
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
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence;
        vkCreateFence(c->device, &fi, nullptr, &fence);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        vkWaitForFences(c->device, 1, &fence, VK_TRUE, 20000000000ull);
        vkDestroyFence(c->device, fence, nullptr);
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
        out.resize((size_t)W * H * 4);
        vmaInvalidateAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);
        vmaMapMemory(c->vma, balloc, &p);
        memcpy(out.data(), p, out.size());
        vmaUnmapMemory(c->vma, balloc);
        return drawn;
    }

    // Pixels where got differs from want(x, y, ch) by more than tol, inside
    // (in = true) or outside the rectangle [x0, x1) x [y0, y1).
    template <class F>
    int off(const std::vector<uint8_t>& got, F want, int tol, int x0, int y0, int x1, int y1, bool in)
    {
        int bad = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                bool inside = (int)x >= x0 && (int)x < x1 && (int)y >= y0 && (int)y < y1;
                if (inside != in)
                    continue;
                for (int ch = 0; ch < 3; ch++)
                    if (abs((int)got[((size_t)y * W + x) * 4 + ch] - want(x, y, ch)) > tol) {
                        bad++;
                        break;
                    }
            }
        return bad;
    }
};

TEST_F(MenuDev, NothingShownBuildsNoFrameAndLeavesThePicture)
{
    std::vector<uint8_t> px;
    EXPECT_EQ(present(px), 0);
    EXPECT_EQ(off(px, pic, 0, 0, 0, 0, 0, false), 0);
}

TEST_F(MenuDev, TheOpenMenuDimsEverythingOutsideItsWindow)
{
    menu_set_open(1);
    std::vector<uint8_t> px;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(present(px), 1);
    // The window: the smaller of 1400 x 820 at the menu's scale and 88 % x 86 %
    // of the target, centred.
    float s = menu_look_scale(H);
    int ww = (int)fminf(1400 * s, 0.88f * W), wh = (int)fminf(820 * s, 0.86f * H);
    int x0 = ((int)W - ww) / 2 - 2, y0 = ((int)H - wh) / 2 - 2, x1 = x0 + ww + 4, y1 = y0 + wh + 4;
    auto dimmed = [](uint32_t x, uint32_t y, int ch) { return (int)lround(pic(x, y, ch) * 135.0 / 255.0); };
    EXPECT_EQ(off(px, dimmed, 1, x0, y0, x1, y1, false), 0) << "outside the window";
    EXPECT_GT(off(px, dimmed, 1, x0, y0, x1, y1, true), ww * wh / 2) << "the window covers its rectangle";
    EXPECT_EQ(vk_validation_errors_total() - errors0, 0);
}

TEST_F(MenuDev, TheFrameRateLineChangesOnlyItsCornerAndShowsTheLowsAfter100Frames)
{
    cfg_set("QELT_PERF_OVERLAY", "fps");
    cfg_set("QELT_FRAMEGEN", "off");
    std::vector<uint8_t> px;
    const char* shot = nullptr;
    // 200 game frames over more than 1.2 s, without drawing: the line of the
    // second half second counts more than 100 frames.
    for (int i = 0; i < 200; i++) {
        menu_overlay_frame(frame++, &t, &shot);
        struct timespec ts = {0, 6000000};
        nanosleep(&ts, nullptr);
    }
    std::string line = perf_line();
    EXPECT_NE(line.find("fps  1% "), std::string::npos) << line;
    ASSERT_EQ(present(px), 1);
    // The box sits 12 px at scale from the top right corner; everything left
    // of the right third and below the top eighth is the picture as it was.
    EXPECT_EQ(off(px, pic, 0, (int)W * 2 / 3, 0, (int)W, (int)H / 8, false), 0);
    EXPECT_GT(off(px, pic, 0, (int)W * 2 / 3, 0, (int)W, (int)H / 8, true), 100) << "the box is drawn";
    EXPECT_EQ(vk_validation_errors_total() - errors0, 0);
}

}  // namespace
