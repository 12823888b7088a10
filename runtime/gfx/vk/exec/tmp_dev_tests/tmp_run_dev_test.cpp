// The upscaler run with DLSS over the fake NGX core on lavapipe under
// validation: the feature made once and kept, the evaluation's inputs, the
// reset of a new feature, and the picture written into the destination. The
// fake's evaluation is a linear scale turned upside down; the expected
// picture is a CPU bilinear sample of the source written here.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

namespace {

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkFormat fmt;
    uint32_t w, h;
};

constexpr uint32_t W = 8, H = 4;

// A clock of 16 ms frames: the frame time never passes the reset's 100 ms.
uint64_t g_now = 0;
uint64_t frames_clock(void)
{
    return g_now += 16000000ull;
}

struct Run : ::testing::Test {
    std::string log;
    long errors0 = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    std::vector<Img> imgs;
    float cam[128] = {};

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        char tmpl[] = "/tmp/qelt-ngx-run-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        log = tmpl;
        setenv("FAKE_NGX_LOG", log.c_str(), 1);
        plat_setenv("QELT_TEMPORAL", "dlss");
        // NGX is tried once per run: forget an earlier test's try.
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        vk_tmp_ngx_names[0] = QELT_FAKE_NGX;
        vk_tmp_clock_seam = frames_clock;
        errors0 = vk_validation_errors_total();
        // The camera: identity for this frame's and the previous view-projection.
        for (int i = 0; i < 4; i++)
            cam[12 + 5 * i] = cam[96 + 5 * i] = 1.0f;
        cam[28] = cam[33] = 1.0f;
        cam[56] = 0.1f;
        cam[57] = 100.0f;
    }
    void start()
    {
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 1 << 16;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &balloc, nullptr), VK_SUCCESS);
        vk_tmp_present(1);
        ASSERT_EQ(vk_tmp_state().engine.load(), VK_TMP_DLSS);
    }
    void TearDown() override
    {
        VkCtx* c = vk_ctx();
        if (c) {
            vkDeviceWaitIdle(c->device);
            for (Img& i : imgs) {
                vk_exec_image_gone(i.img);
                vmaDestroyImage(c->vma, i.img, i.alloc);
            }
            if (buf)
                vmaDestroyBuffer(c->vma, buf, balloc);
            if (pool)
                vkDestroyCommandPool(c->device, pool, nullptr);
            vk_shutdown();
        }
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        vk_tmp_clock_seam = nullptr;
        for (const char* k : {"QELT_TEMPORAL", "FAKE_NGX_FAIL", "FAKE_NGX_LOG"})
            plat_setenv(k, nullptr);
        if (!log.empty())
            unlink(log.c_str());
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    std::string calls()
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    Img image(VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage)
    {
        Img i{};
        i.fmt = f, i.w = w, i.h = h;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = f;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = usage | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &i.img, &i.alloc, nullptr), VK_SUCCESS);
        imgs.push_back(i);
        return i;
    }
    VkCommandBuffer begin()
    {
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
    void barrier(VkCommandBuffer cb)
    {
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
    void submit(VkCommandBuffer cb)
    {
        vkEndCommandBuffer(cb);
        VkCtx* c = vk_ctx();
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
    }
    void to_general(VkCommandBuffer cb, const Img& i, VkImageAspectFlags aspect)
    {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = i.img;
        b.subresourceRange = {aspect, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
    }
    // The scene colour (RGBA8 from px), its depth (0.5) and the destination
    // (cleared to a colour the upscale never makes), all in GENERAL.
    void scene(const Img& color, const std::vector<uint8_t>& px, const Img& depth, const Img& out)
    {
        void* p = nullptr;
        vmaMapMemory(vk_ctx()->vma, balloc, &p);
        memcpy(p, px.data(), px.size());
        vmaFlushAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        vmaUnmapMemory(vk_ctx()->vma, balloc);
        VkCommandBuffer cb = begin();
        to_general(cb, color, VK_IMAGE_ASPECT_COLOR_BIT);
        to_general(cb, depth, VK_IMAGE_ASPECT_DEPTH_BIT);
        to_general(cb, out, VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {color.w, color.h, 1};
        vkCmdCopyBufferToImage(cb, buf, color.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
        VkClearDepthStencilValue dv{0.5f, 0};
        VkImageSubresourceRange dr{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(cb, depth.img, VK_IMAGE_LAYOUT_GENERAL, &dv, 1, &dr);
        VkClearColorValue cv{};
        cv.float32[0] = 1.0f, cv.float32[2] = 1.0f, cv.float32[3] = 1.0f;
        VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, out.img, VK_IMAGE_LAYOUT_GENERAL, &cv, 1, &cr);
        barrier(cb);
        submit(cb);
    }
    std::vector<uint8_t> read(const Img& i)
    {
        VkCommandBuffer cb = begin();
        barrier(cb);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {i.w, i.h, 1};
        vkCmdCopyImageToBuffer(cb, i.img, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &bc);
        barrier(cb);
        submit(cb);
        void* p = nullptr;
        vmaMapMemory(vk_ctx()->vma, balloc, &p);
        vmaInvalidateAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        std::vector<uint8_t> out((const uint8_t*)p, (const uint8_t*)p + (size_t)i.w * i.h * 4);
        vmaUnmapMemory(vk_ctx()->vma, balloc);
        return out;
    }
    int upscale(const Img& color, const Img& depth, const Img& out)
    {
        VkTmpRunIn in{};
        in.color = color.img, in.color_fmt = color.fmt, in.w = color.w, in.h = color.h;
        in.depth = depth.img, in.depth_fmt = depth.fmt;
        in.out = out.img, in.out_fmt = out.fmt, in.ow = out.w, in.oh = out.h;
        in.cam = cam;
        in.via_draw = 1;
        VkCommandBuffer cb = begin();
        int r = vk_tmp_upscale_record(cb, 0, in);
        submit(cb);
        return r;
    }
};

// The source texels: each channel a distinct ramp.
std::vector<uint8_t> source()
{
    std::vector<uint8_t> px(W * H * 4);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            uint8_t* p = &px[(y * W + x) * 4];
            p[0] = (uint8_t)(x * 32);
            p[1] = (uint8_t)(y * 80);
            p[2] = (uint8_t)(255 - x * 20 - y * 10);
            p[3] = 255;
        }
    return px;
}

// The fake's scale: destination row y samples the source at the mirrored row,
// bilinearly with clamped edges (texel centres at +0.5).
double expected(const std::vector<uint8_t>& px, uint32_t ow, uint32_t oh, uint32_t x, uint32_t y, int ch)
{
    double u = (x + 0.5) * W / ow - 0.5, v = (1.0 - (y + 0.5) / oh) * H - 0.5;
    auto at = [&](int xi, int yi) {
        xi = xi < 0 ? 0 : xi > (int)W - 1 ? (int)W - 1 : xi;
        yi = yi < 0 ? 0 : yi > (int)H - 1 ? (int)H - 1 : yi;
        return (double)px[(yi * W + xi) * 4 + ch];
    };
    int x0 = (int)floor(u), y0 = (int)floor(v);
    double fx = u - x0, fy = v - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

TEST_F(Run, DlssWritesTheEnginesPictureAndKeepsItsFeature)
{
    start();
    const struct {
        uint32_t ow, oh;
    } sizes[] = {{W, H}, {2 * W, 2 * H}};
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    for (const auto& sz : sizes) {
        std::string what = std::to_string(sz.ow) + "x" + std::to_string(sz.oh);
        Img out = image(VK_FORMAT_R8G8B8A8_UNORM, sz.ow, sz.oh, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        scene(color, px, depth, out);
        uint64_t evals = vk_tmp_state().evals.load();
        ASSERT_EQ(upscale(color, depth, out), 1) << what;
        EXPECT_EQ(vk_tmp_state().evals.load(), evals + 1) << what;
        std::vector<uint8_t> got = read(out);
        int bad = 0;
        for (uint32_t y = 0; y < sz.oh; y++)
            for (uint32_t x = 0; x < sz.ow; x++)
                for (int ch = 0; ch < 4; ch++) {
                    double e = expected(px, sz.ow, sz.oh, x, y, ch);
                    int g = got[(y * sz.ow + x) * 4 + ch];
                    if (fabs(g - e) > 1.0 && bad++ < 8)
                        ADD_FAILURE() << what << " texel " << x << "," << y << " channel " << ch << ": " << g
                                      << ", expected " << e;
                }
        // The next frame evaluates the same feature without a reset.
        vk_tmp_present(2 + (sz.ow > W));
        ASSERT_EQ(upscale(color, depth, out), 1) << what;
    }
    // Switched off: the next present releases both features and the images,
    // once.
    plat_setenv("QELT_TEMPORAL", "off");
    vk_tmp_present(4);
    EXPECT_EQ(vk_tmp_state().engine.load(), VK_TMP_OFF);
    EXPECT_EQ(vk_tmp_run_off(0), 0u);
    EXPECT_EQ(vk_tmp_dlss_release_after(0), 0);
    std::string l = calls();
    size_t rel = 0;
    for (size_t at = 0; (at = l.find("release feature 1", at)) != std::string::npos; at++)
        rel++;
    EXPECT_EQ(rel, 2u) << l;
    // One feature per output size, each evaluated with the reset of a new
    // feature first and then without one.
    size_t n = 0;
    for (size_t at = 0; (at = l.find("create feature 1", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 2u) << l;
    EXPECT_NE(l.find("color 8x4 output 8x4 depth 8x4 aspect 2 motion 8x4 fmt 83"), std::string::npos) << l;
    EXPECT_NE(l.find("color 8x4 output 16x8 depth 8x4 aspect 2 motion 8x4 fmt 83"), std::string::npos) << l;
    EXPECT_NE(l.find("evaluate 1 feature 1 color 8x4 output 8x4"), std::string::npos) << l;
    const char* resets[] = {"evaluate 1 ", "evaluate 2 ", "evaluate 3 ", "evaluate 4 "};
    const int want[] = {1, 0, 1, 0};
    for (int i = 0; i < 4; i++) {
        size_t at = l.find(resets[i]);
        ASSERT_NE(at, std::string::npos) << l;
        std::string line = l.substr(at, l.find('\n', at) - at);
        EXPECT_NE(line.find(want[i] ? "reset 1" : "reset 0"), std::string::npos) << line;
    }
}

TEST_F(Run, AFailedEvaluationLeavesTheDestinationAlone)
{
    plat_setenv("FAKE_NGX_FAIL", "evaluate");
    start();
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    scene(color, px, depth, out);
    uint64_t fails = vk_tmp_state().fails.load();
    EXPECT_EQ(upscale(color, depth, out), 0);
    EXPECT_EQ(vk_tmp_state().fails.load(), fails + 1);
    EXPECT_EQ(vk_tmp_state().done.load(), 0);
    std::vector<uint8_t> got = read(out);
    for (size_t i = 0; i < got.size(); i += 4)
        ASSERT_TRUE(got[i] == 255 && got[i + 1] == 0 && got[i + 2] == 255 && got[i + 3] == 255) << "texel " << i / 4;
    // A camera that cannot be inverted runs nothing either.
    memset(cam, 0, sizeof cam);
    plat_setenv("FAKE_NGX_FAIL", nullptr);
    EXPECT_EQ(upscale(color, depth, out), 0);
}

}  // namespace
