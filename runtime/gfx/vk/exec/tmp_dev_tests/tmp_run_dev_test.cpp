// The upscaler run with DLSS over the fake NGX core on lavapipe under
// validation: the feature made once and kept, the evaluation's inputs, the
// reset of a new feature, and the picture written into the destination. The
// fake's evaluation is a linear scale turned upside down; the expected
// picture is a CPU bilinear sample of the source written here. Frame
// generation on a queue of its own (two queues emulated on lavapipe's one)
// that lags reads its frame's depth before the replay writes that slot again.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "gfx/vk/device/vk_hooks.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/exec/tmp_dev_tests/tmp_dev_shared.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"
#include "vk_mem_alloc.h"

namespace {

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkFormat fmt;
    uint32_t w, h;
};

using tmp_dev::expected;
using tmp_dev::H;
using tmp_dev::source;
using tmp_dev::W;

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
    // The device, and a staging buffer of bytes (enough for the pictures read).
    void start(VkDeviceSize bytes = 1 << 16)
    {
        ASSERT_EQ(vk_init(), 1);
        // Submission runs as in the product (deferred destructions follow
        // its parts), for the tests whose replay path goes through it.
        vk_sync_start();
        VkCtx* c = vk_ctx();
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = bytes;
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
            // Under the queue lock: submission's own threads (the ASTC check)
            // may be sending work.
            vk_queue_lock();
            vkDeviceWaitIdle(c->device);
            vk_queue_unlock();
            for (Img& i : imgs) {
                vk_exec_image_gone(i.img);
                vmaDestroyImage(c->vma, i.img, i.alloc);
            }
            if (buf)
                vmaDestroyBuffer(c->vma, buf, balloc);
            if (pool)
                vkDestroyCommandPool(c->device, pool, nullptr);
            vk_sync_finish();
            vk_sync_shutdown();
            vk_mem_shutdown();
            vk_shutdown();
        }
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        vk_tmp_clock_seam = nullptr;
        vk_tmp_tex_seam = nullptr;
        vk_tmp_present_size(0, 0, 0, 0);
        for (const char* k : {"QELT_TEMPORAL", "QELT_TEMPORAL_QUALITY", "QELT_TEMPORAL_RETARGET", "QELT_TEMPORAL_KART",
                              "QELT_FRAMEGEN", "QELT_DLSSG_EXP", "QELT_DLSSG_DISABLE_BUF", "FAKE_NGX_FAIL", "FAKE_NGX_LOG"})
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
        return tmp_dev::begin_once(vk_ctx()->device, pool);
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
    void scene(const Img& color, const std::vector<uint8_t>& px, const Img& depth, const Img& out, float z = 0.5f)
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
        VkClearDepthStencilValue dv{z, 0};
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


// ---- The game's upscale dispatch ---------------------------------------------------
// The replay's view of a few test images as textures (ids 1..) and a context
// recording into one command buffer, as the replay thread has it between
// the blend draw and the dispatch.
VkTexImage g_tex[8];
const VkTexImage* tex_by_id(int id)
{
    return id >= 1 && id < 8 && g_tex[id].image ? &g_tex[id] : nullptr;
}

// A compute shader with no SPIR-V (only its hash is asked for).
alignas(64) uint8_t g_shader_bytes[1 << 14];
const GfxShader* const kCs = reinterpret_cast<const GfxShader*>(g_shader_bytes);

struct Dispatch : Run {
    VkExec* ex = nullptr;
    void SetUp() override
    {
        Run::SetUp();
        memset(g_tex, 0, sizeof g_tex);
        vk_tmp_tex_seam = tex_by_id;
        ex = (VkExec*)calloc(1, sizeof(VkExec));
    }
    void TearDown() override
    {
        free(ex);
        vk_tmp_aa_seam = nullptr;
        vk_tmp_aa_seam_n = 0;
        Run::TearDown();
    }
    // A fresh device and fixture for the next row of a table.
    void restart()
    {
        TearDown();
        imgs.clear();
        buf = VK_NULL_HANDLE;
        balloc = nullptr;
        pool = VK_NULL_HANDLE;
        log.clear();
        SetUp();
    }
    void as_texture(int id, const Img& i, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT)
    {
        g_tex[id] = VkTexImage{};
        g_tex[id].image = i.img;
        g_tex[id].format = i.fmt;
        g_tex[id].aspect = aspect;
        g_tex[id].width = i.w, g_tex[id].height = i.h;
        g_tex[id].depth = g_tex[id].levels = g_tex[id].layers = g_tex[id].samples = 1;
    }
    // What the frame's scene draws and blend draw leave: the camera and
    // depth of a scene pass and, when blended, the blend's input and target.
    void captured(const Img& depth, const Img* pre, const Img* blended, bool camera = true)
    {
        VkTmpState& s = vk_tmp_state();
        plat_mutex_lock(&s.tlock);
        s.cam_ok = camera;
        memcpy(s.cam, cam, sizeof cam);
        s.cam_addr = 0x1000;
        s.depth = {depth.img, depth.fmt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, depth.w, depth.h};
        if (pre)
            s.pre = {pre->img, pre->fmt, 0, pre->w, pre->h, nullptr};
        s.smaa_out = blended ? blended->img : VK_NULL_HANDLE;
        plat_mutex_unlock(&s.tlock);
    }
    // The game's dispatch reading texture in at binding 0 and writing image
    // out at binding 1, recorded and submitted; its hook's answer.
    int dispatch(int in, int out)
    {
        ex->cb = begin();
        ex->tex[5][0] = (uint64_t)in;
        ex->img[5][1] = (uint64_t)out;
        int r = vk_tmp_dispatch(ex, kCs);
        submit(ex->cb);
        ex->cb = VK_NULL_HANDLE;
        return r;
    }
    void clear(const Img& i)
    {
        VkCommandBuffer cb = begin();
        to_general(cb, i, VK_IMAGE_ASPECT_COLOR_BIT);
        VkClearColorValue cv{};
        cv.float32[0] = 1.0f, cv.float32[2] = 1.0f, cv.float32[3] = 1.0f;
        VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, i.img, VK_IMAGE_LAYOUT_GENERAL, &cv, 1, &cr);
        barrier(cb);
        submit(cb);
    }
};

// A linear blit's sample of src (sw x sh) at destination texel (x, y) of a
// dw x dh rectangle: texel centres, clamped edges.
double blit_sample(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t x,
                   uint32_t y, int ch)
{
    double u = (x + 0.5) * sw / dw - 0.5, v = (y + 0.5) * sh / dh - 0.5;
    auto at = [&](int xi, int yi) {
        xi = xi < 0 ? 0 : xi > (int)sw - 1 ? (int)sw - 1 : xi;
        yi = yi < 0 ? 0 : yi > (int)sh - 1 ? (int)sh - 1 : yi;
        return (double)src[(yi * sw + xi) * 4 + ch];
    };
    int x0 = (int)floor(u), y0 = (int)floor(v);
    double fx = u - x0, fy = v - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// The texels of got (gw wide) inside the rectangle (x0, y0, w, h) against
// want(x, y, ch) within 1; the count of misses (the first few reported).
template <typename F>
int compare(const std::vector<uint8_t>& got, uint32_t gw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, F want,
            const char* what)
{
    int bad = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (int ch = 0; ch < 4; ch++) {
                double e = want(x, y, ch);
                int g = got[((y0 + y) * gw + x0 + x) * 4 + ch];
                if (fabs(g - e) > 1.0 && bad++ < 6)
                    ADD_FAILURE() << what << ": texel " << x0 + x << "," << y0 + y << " channel " << ch << " is " << g
                                  << ", expected " << e;
            }
    return bad;
}

const double kClear[4] = {255, 0, 255, 255};

TEST_F(Dispatch, TheGameUpscaleAfterTheBlendGoesThroughTheUpscalerFromTheAliasedScene)
{
    start();
    std::vector<uint8_t> px = source();
    Img pre = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img blended = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H, VK_IMAGE_USAGE_STORAGE_BIT);
    scene(pre, px, depth, out);
    clear(blended);
    as_texture(1, pre);
    as_texture(2, blended);
    as_texture(3, out);
    VkTmpState& s = vk_tmp_state();
    const uint64_t frame = s.frame.load();
    EXPECT_EQ(vk_tmp_in_order(), 1) << "an engine on: recognition needs the stream's order before anything was found";

    // Not the blend's target at binding 0, or an output no larger than the
    // input: the game's own dispatch is recorded.
    captured(depth, &pre, &blended);
    EXPECT_EQ(dispatch(1, 3), 0) << "another input";
    EXPECT_EQ(dispatch(2, 1), 0) << "an output of the input's size";
    EXPECT_EQ(s.upscale_frame.load(), 0u);
    EXPECT_EQ(dispatch(2, 3), 0) << "one dispatch per blend: the target was taken by the one before";

    captured(depth, &pre, &blended);
    ASSERT_EQ(dispatch(2, 3), 1);
    EXPECT_EQ(s.upscale_frame.load(), frame);
    EXPECT_EQ(s.up_w.load(), 2 * W);
    EXPECT_EQ(s.up_h.load(), 2 * H);
    EXPECT_EQ(s.evals.load(), 1u);
    EXPECT_EQ(s.done.load(), 1);
    EXPECT_EQ(vk_tmp_in_order(), 1) << "and after it";
    // The picture is the engine's scale of the aliased scene (pre), not of the
    // blended target the dispatch reads (cleared here).
    EXPECT_EQ(compare(read(out), 2 * W, 0, 0, 2 * W, 2 * H,
                      [&](uint32_t x, uint32_t y, int ch) { return expected(px, 2 * W, 2 * H, x, y, ch); }, "upscaled"),
              0);
    EXPECT_EQ(compare(read(blended), W, 0, 0, W, H, [&](uint32_t, uint32_t, int ch) { return kClear[ch]; },
                      "the blend's target"),
              0);
    // The frame-generation inputs of this frame: its slot, the camera given.
    VkTmpFgInputs fi{};
    ASSERT_EQ(vk_tmp_fg_inputs(frame, &fi), 1);
    EXPECT_EQ(fi.frame, frame);
    EXPECT_EQ(fi.w, W);
    EXPECT_EQ(fi.h, H);
    EXPECT_EQ(fi.depth_fmt, VK_FORMAT_R32_SFLOAT);
    EXPECT_NE(fi.mv, VK_NULL_HANDLE);
    EXPECT_NE(fi.mv_view, VK_NULL_HANDLE);
    EXPECT_EQ(memcmp(fi.cam, cam, sizeof cam), 0);
    EXPECT_FLOAT_EQ(fi.near_, 0.1f);
    EXPECT_FLOAT_EQ(fi.far_, 100.0f);
    for (int i = 0; i < 16; i++)
        EXPECT_DOUBLE_EQ(fi.m[i], i % 5 == 0 ? 1.0 : 0.0) << "the reprojection of an unmoved camera, element " << i;
    EXPECT_EQ(vk_tmp_fg_inputs(frame + 3, &fi), 0) << "the slot holds another frame";
    EXPECT_EQ(vk_tmp_fg_inputs(frame + 1, &fi), 0) << "no upscale for that frame";

    // A second picture of that size in the same frame is only scaled: a
    // linear blit, upright, of the dispatch's own input.
    std::vector<uint8_t> flat(W * H * 4);
    for (size_t i = 0; i < flat.size(); i++)
        flat[i] = (uint8_t)(i * 7);
    scene(blended, flat, depth, out);
    captured(depth, &pre, &blended);
    uint64_t plain = s.plain.load();
    ASSERT_EQ(dispatch(2, 3), 1);
    EXPECT_EQ(s.plain.load(), plain + 1);
    EXPECT_EQ(s.evals.load(), 1u);
    EXPECT_EQ(compare(read(out), 2 * W, 0, 0, 2 * W, 2 * H,
                      [&](uint32_t x, uint32_t y, int ch) { return blit_sample(flat, W, H, 2 * W, 2 * H, x, y, ch); },
                      "plain scale"),
              0);

    // The next frame without a camera: the miss is counted and the picture
    // plainly scaled.
    vk_tmp_present(frame);
    scene(blended, flat, depth, out);
    captured(depth, &pre, &blended, false);
    ASSERT_EQ(dispatch(2, 3), 1);
    EXPECT_EQ(s.cams_miss.load(), 1u);
    EXPECT_EQ(s.plain.load(), plain + 2);
    EXPECT_EQ(compare(read(out), 2 * W, 0, 0, 2 * W, 2 * H,
                      [&](uint32_t x, uint32_t y, int ch) { return blit_sample(flat, W, H, 2 * W, 2 * H, x, y, ch); },
                      "plain scale without a camera"),
              0);
}

TEST_F(Dispatch, SplitScreenViewsEachFillTheirQuadrant)
{
    // Performance quality: each view renders half of half the output's lines.
    plat_setenv("QELT_TEMPORAL_QUALITY", "performance");
    start();
    std::vector<uint8_t> px = source();
    Img pre = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img blended = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, 4 * W, 4 * H, VK_IMAGE_USAGE_STORAGE_BIT);
    scene(pre, px, depth, out);
    as_texture(1, pre);
    as_texture(2, blended);
    as_texture(3, out);
    VkTmpState& s = vk_tmp_state();
    std::vector<uint8_t> flat(W * H * 4);
    for (size_t i = 0; i < flat.size(); i++)
        flat[i] = (uint8_t)(i * 7);
    // View 1 with its camera goes through the upscaler into the top-left
    // quadrant; view 2 without one is scaled plainly into the top-right.
    scene(blended, flat, depth, out);
    captured(depth, &pre, &blended);
    ASSERT_EQ(dispatch(2, 3), 1);
    EXPECT_EQ(s.split_views.load(), 1u);
    EXPECT_EQ(s.cam_ok, 0) << "each view brings its own camera";
    captured(depth, &pre, &blended, false);
    ASSERT_EQ(dispatch(2, 3), 1);
    EXPECT_EQ(s.split_views.load(), 2u);
    EXPECT_EQ(s.evals.load(), 1u);
    EXPECT_EQ(s.cams_miss.load(), 1u);
    std::vector<uint8_t> got = read(out);
    const uint32_t qw = 2 * W, qh = 2 * H;
    EXPECT_EQ(compare(got, 4 * W, 0, 0, qw, qh, [&](uint32_t x, uint32_t y, int ch) { return expected(px, qw, qh, x, y, ch); },
                      "view 1"),
              0);
    EXPECT_EQ(compare(got, 4 * W, qw, 0, qw, qh,
                      [&](uint32_t x, uint32_t y, int ch) { return blit_sample(flat, W, H, qw, qh, x, y, ch); },
                      "view 2"),
              0);
    EXPECT_EQ(compare(got, 4 * W, 0, qh, 4 * W, qh, [&](uint32_t, uint32_t, int ch) { return kClear[ch]; },
                      "the views not drawn"),
              0);
    vk_tmp_present(s.frame.load());
    EXPECT_EQ(s.split_views.load(), 0u) << "views are counted per frame";
}

TEST_F(Dispatch, TheGamesUpscalerCopyRunsDlssOnItsOwnDepthAndMotion)
{
    start();
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img motion = image(VK_FORMAT_R16G16_SFLOAT, W, H, 0);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H, VK_IMAGE_USAGE_STORAGE_BIT);
    scene(color, px, depth, out);
    {
        VkCommandBuffer cb = begin();
        to_general(cb, motion, VK_IMAGE_ASPECT_COLOR_BIT);
        submit(cb);
    }
    as_texture(1, color);
    as_texture(2, depth, VK_IMAGE_ASPECT_DEPTH_BIT);
    as_texture(3, motion);
    as_texture(4, out);
    const float jitter[2] = {0.25f, -0.125f}, mscale[2] = {-8.0f, 4.0f};
    auto run = [&](const VkTexImage* d, const VkTexImage* m, int reset) {
        ex->cb = begin();
        int r = vk_tmp_game_upscale(ex, &g_tex[1], W, H, &g_tex[4], 2 * W, 2 * H, d, m, jitter, mscale, reset);
        submit(ex->cb);
        ex->cb = VK_NULL_HANDLE;
        return r;
    };
    // Depth or motion of another size, or depth without its aspect: scaled plainly.
    EXPECT_EQ(run(&g_tex[2], &g_tex[4], 0), 0) << "motion of the output's size";
    EXPECT_EQ(run(&g_tex[3], &g_tex[3], 0), 0) << "a colour texture as depth";
    ASSERT_EQ(run(&g_tex[2], &g_tex[3], 1), 1);
    EXPECT_EQ(compare(read(out), 2 * W, 0, 0, 2 * W, 2 * H,
                      [&](uint32_t x, uint32_t y, int ch) { return expected(px, 2 * W, 2 * H, x, y, ch); },
                      "the game's upscale"),
              0);
    EXPECT_EQ(vk_tmp_state().done.load(), 1);
    std::string l = calls();
    EXPECT_NE(l.find("color 8x4 output 16x8 depth 8x4 aspect 2 motion 8x4 fmt 83 jitter 0.2500 -0.1250"),
              std::string::npos)
        << "the game's motion texture, format and jitter: " << l;
    EXPECT_NE(l.find("scale -8.0000 4.0000"), std::string::npos) << "the game's motion scale: " << l;
}


// ---- The screen target and the picture without the HUD ----------------------------

TEST_F(Dispatch, APresentedCropLargerThanTheOutputTakesTheUpscaleAndItsPasses)
{
    start();
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    const struct {
        const char* what;
        int cw, ch;
        const char* setting;
        int moved;
    } cases[] = {
        {"a crop twice the output", 2 * W, 2 * H, nullptr, 1},
        {"a crop smaller in one direction", 2 * W, H - 1, nullptr, 0},
        {"the crop of the output's size", W, H, nullptr, 0},
        {"retargeting off", 2 * W, 2 * H, "0", 0},
        {"a setting that is not exactly 0", 2 * W, 2 * H, "00", 1},
    };
    uint64_t frame = 1;
    for (const auto& c : cases) {
        plat_setenv("QELT_TEMPORAL_RETARGET", c.setting);
        vk_tmp_present(frame++);
        vk_tmp_present_size(c.cw, c.ch, c.cw, c.ch);
        scene(color, px, depth, out);
        ASSERT_EQ(upscale(color, depth, out), 1) << c.what;
        VkExecTarget t{};
        t.image = out.img;
        t.format = out.fmt;
        t.width = W, t.height = H, t.layers = 1;
        EXPECT_EQ(vk_tmp_target(&t), c.moved) << c.what;
        VkImage img = out.img;
        VkImageView view = VK_NULL_HANDLE;
        vk_tmp_sampled(&img, &view);
        if (!c.moved) {
            EXPECT_EQ(t.image, out.img) << c.what;
            EXPECT_EQ(img, out.img) << c.what;
            EXPECT_EQ(compare(read(out), W, 0, 0, W, H,
                              [&](uint32_t x, uint32_t y, int ch) { return expected(px, W, H, x, y, ch); }, c.what),
                      0);
            continue;
        }
        // The picture went to the crop-size target; the game's output is
        // left as it was, and passes and samplers of it are redirected.
        ASSERT_NE(t.image, out.img) << c.what;
        EXPECT_EQ(t.width, (uint32_t)c.cw) << c.what;
        EXPECT_EQ(t.height, (uint32_t)c.ch) << c.what;
        EXPECT_EQ(t.img, nullptr) << c.what;
        EXPECT_EQ(img, t.image) << c.what;
        EXPECT_NE(view, VK_NULL_HANDLE) << c.what;
        EXPECT_EQ(vk_tmp_memo_skip(t.image), 1);
        EXPECT_EQ(vk_tmp_memo_skip(out.img), 1);
        EXPECT_EQ(vk_tmp_memo_skip(color.img), 0);
        Img big{t.image, nullptr, out.fmt, (uint32_t)c.cw, (uint32_t)c.ch};
        EXPECT_EQ(compare(read(big), c.cw, 0, 0, c.cw, c.ch,
                          [&](uint32_t x, uint32_t y, int ch) { return expected(px, c.cw, c.ch, x, y, ch); }, c.what),
                  0);
        EXPECT_EQ(compare(read(out), W, 0, 0, W, H, [&](uint32_t, uint32_t, int ch) { return kClear[ch]; }, c.what),
                  0);
        // Viewports and scissors of a pass into it scale from the output's size.
        ex->pass_ncolor = 1;
        ex->color[0] = t;
        float x = 1, y = 2, w = 3, h = 4;
        vk_tmp_scale_rect(ex, &x, &y, &w, &h);
        EXPECT_FLOAT_EQ(x, 1.0f * c.cw / W);
        EXPECT_FLOAT_EQ(w, 3.0f * c.cw / W);
        EXPECT_FLOAT_EQ(y, 2.0f * c.ch / H);
        EXPECT_FLOAT_EQ(h, 4.0f * c.ch / H);
        // Until the present: the next frame draws into the output again.
        vk_tmp_present(frame++);
        VkExecTarget t2{};
        t2.image = out.img;
        EXPECT_EQ(vk_tmp_target(&t2), 0) << c.what;
    }
}

TEST_F(Dispatch, TheCompositionSamplingTheUpscaledPictureIsRecordedAgainWithoutTheHud)
{
    plat_setenv("QELT_FRAMEGEN", "2");
    start();
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Img comp = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Img small = image(VK_FORMAT_R8G8B8A8_UNORM, W - 1, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    vk_tmp_present_size(W, H, W, H);
    scene(color, px, depth, out);
    ASSERT_EQ(upscale(color, depth, out), 1);
    const uint64_t frame = vk_tmp_state().frame.load();
    auto target = [](const Img& i) {
        VkExecTarget t{};
        t.image = i.img;
        t.format = i.fmt;
        t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        t.width = i.w, t.height = i.h, t.layers = 1, t.samples = 1;
        return t;
    };
    // The composition's pass: one colour target of the presented size.
    auto pass = [&](const Img& i) {
        memset(ex, 0, sizeof *ex);
        ex->pass_ncolor = 1;
        ex->color[0] = target(i);
        ex->pass_w = i.w, ex->pass_h = i.h;
        ex->rt_resolved = 1;
    };
    // Which draws qualify: they sample the upscaled picture, into a pass of
    // one colour target of exactly the presented size without depth.
    const struct {
        const char* what;
        int sample_out, smaller, with_depth, two_targets;
    } cases[] = {
        {"samples another image", 0, 0, 0, 0},
        {"one pixel narrower than the presented texture", 1, 1, 0, 0},
        {"a depth target", 1, 0, 1, 0},
        {"two colour targets", 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        pass(c.smaller ? small : comp);
        if (c.with_depth)
            ex->depth.image = depth.img;
        if (c.two_targets)
            ex->pass_ncolor = 2;
        vk_tmp_hl_seen(VK_NULL_HANDLE);
        vk_tmp_hl_seen(c.sample_out ? out.img : color.img);
        EXPECT_EQ(vk_tmp_hl_pending(), c.sample_out) << c.what;
        ex->cb = begin();
        EXPECT_EQ(vk_tmp_hl_redo_begin(ex), 0) << c.what;
        submit(ex->cb);
    }
    pass(comp);
    vk_tmp_hl_seen(VK_NULL_HANDLE);
    vk_tmp_hl_seen(out.img);
    ex->cb = begin();
    ASSERT_EQ(vk_tmp_hl_redo_begin(ex), 1);
    VkImage hl = ex->color[0].image;
    EXPECT_NE(hl, comp.img) << "the second recording draws into the picture without the HUD";
    EXPECT_EQ(vk_tmp_hl_redo(), 1);
    // During it the upscaled picture is sampled from the copy kept before the HUD.
    VkImage img = out.img;
    VkImageView view = VK_NULL_HANDLE;
    vk_tmp_sampled(&img, &view);
    EXPECT_NE(img, out.img);
    EXPECT_NE(view, VK_NULL_HANDLE);
    vk_tmp_hl_redo_end(ex);
    submit(ex->cb);
    EXPECT_EQ(ex->color[0].image, comp.img) << "the game's target back";
    EXPECT_EQ(ex->rt_resolved, 0) << "targets resolved again for the next draw";
    EXPECT_EQ(vk_tmp_hl_redo(), 0);
    Img snap{img, nullptr, out.fmt, W, H};
    EXPECT_EQ(compare(read(snap), W, 0, 0, W, H,
                      [&](uint32_t x, uint32_t y, int ch) { return expected(px, W, H, x, y, ch); }, "the kept picture"),
              0);
    VkTmpPic p{};
    ASSERT_EQ(vk_tmp_fg_hudless(frame, &p), 1);
    EXPECT_EQ(p.img, hl);
    EXPECT_EQ(p.w, W);
    EXPECT_EQ(p.h, H);
    EXPECT_EQ(p.fmt, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(vk_tmp_fg_hudless(frame + 1, &p), 0);
    // Once a frame.
    pass(comp);
    vk_tmp_hl_seen(out.img);
    ex->cb = begin();
    EXPECT_EQ(vk_tmp_hl_redo_begin(ex), 0) << "a second redo in one frame";
    submit(ex->cb);
    // Switched off: the pictures go and the publication is withdrawn.
    plat_setenv("QELT_TEMPORAL", "off");
    vk_tmp_present(frame);
    EXPECT_EQ(vk_tmp_fg_hudless(frame, &p), 0);
    EXPECT_EQ(vk_tmp_fg_inputs(frame, nullptr), 0);
    EXPECT_EQ(vk_tmp_in_order(), 0) << "no engine: the replay may go in chunks again";
}


// ---- DLSS Frame Generation -----------------------------------------------------------

// The floats after prefix on the log's first line that starts with it.
std::vector<double> floats_after(const std::string& log, const std::string& prefix)
{
    std::vector<double> v;
    size_t at = log.find(prefix);
    if (at == std::string::npos)
        return v;
    std::istringstream in(log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size()));
    double d;
    while (in >> d)
        v.push_back(d);
    return v;
}

TEST_F(Dispatch, DlssFrameGenerationGetsTheSlotsInputsMatricesAndCamera)
{
    start();
    ASSERT_EQ(vk_tmp_ngx_fg_max(), 3) << "the fake offers three frames";
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // The camera: a view at (2, 3, 4) looking down -z, a perspective
    // projection, this frame's and the previous view-projection the same.
    const float view[12] = {1, 0, 0, -2, 0, 1, 0, -3, 0, 0, 1, -4};
    const float proj[16] = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.002f, -0.2002f, 0, 0, -1, 0};
    memcpy(cam, view, sizeof view);
    memcpy(cam + 28, proj, sizeof proj);
    scene(color, px, depth, out);
    ASSERT_EQ(upscale(color, depth, out), 1);
    const uint64_t frame = vk_tmp_state().frame.load();
    VkTmpPic bb{out.img, VK_NULL_HANDLE, out.fmt, W, H}, gen[3];
    Img gi[3];
    for (int i = 0; i < 3; i++) {
        gi[i] = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
        clear(gi[i]);
        gen[i] = {gi[i].img, VK_NULL_HANDLE, gi[i].fmt, W, H};
    }
    auto run = [&](uint64_t f, const VkTmpPic& b, int count) {
        VkCommandBuffer cb = begin();
        int r = vk_tmp_dlssg(cb, f, &b, nullptr, gen, count);
        submit(cb);
        return r;
    };
    EXPECT_EQ(run(frame, bb, 0), 0) << "nothing asked";
    EXPECT_EQ(run(frame + 1, bb, 2), 0) << "no inputs for that frame";
    ASSERT_EQ(run(frame, bb, 2), 2);
    std::vector<uint8_t> b = read(out);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(read(gi[i]), b) << "the fake's generated frame " << i << " is the back buffer";
    EXPECT_EQ(compare(read(gi[2]), W, 0, 0, W, H, [&](uint32_t, uint32_t, int ch) { return kClear[ch]; }, "third"), 0)
        << "only the frames asked for";
    std::string l = calls();
    EXPECT_NE(l.find("create feature 11 backbuffer 8x4 fmt 37 internal 8x4"), std::string::npos) << l;
    EXPECT_NE(l.find("dlssg frame " + std::to_string(frame) + " index 1 of 2 reset 1 hdr 0"), std::string::npos) << l;
    EXPECT_NE(l.find("index 2 of 2"), std::string::npos) << l;
    EXPECT_NE(l.find("mvscale 0.125000 0.250000 depth 8x4 fmt 100 mvecs 8x4 fmt 83 hudless 0"), std::string::npos)
        << l;
    // The projection with clip depth moved from [-w, w] to [0, w], element
    // (row r, column c) at 4c + r: worked by hand from proj.
    const double v2c[16] = {1.5, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.001, -1, 0, 0, -0.1001, 0};
    std::vector<double> got = floats_after(l, "dlssg DLSSG.CameraViewToClip");
    ASSERT_EQ(got.size(), 16u) << l;
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(got[i], v2c[i], 1e-5) << "view to clip " << i;
    // Its inverse times it is the identity (both as NGX reads them).
    std::vector<double> inv = floats_after(l, "dlssg DLSSG.ClipToCameraView");
    ASSERT_EQ(inv.size(), 16u);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            double s = 0;
            for (int k = 0; k < 4; k++)
                s += got[4 * k + r] * inv[4 * c + k];
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-4) << r << "," << c;
        }
    // An unmoved camera: clip to previous clip and back are the identity.
    for (const char* k : {"dlssg DLSSG.ClipToPrevClip", "dlssg DLSSG.PrevClipToClip", "dlssg DLSSG.ClipToLensClip"}) {
        std::vector<double> m = floats_after(l, k);
        ASSERT_EQ(m.size(), 16u) << k;
        for (int i = 0; i < 16; i++)
            EXPECT_NEAR(m[i], i % 5 == 0 ? 1.0 : 0.0, 1e-6) << k << " " << i;
    }
    // Position, up, right, forward, near, far, vertical field of view, aspect.
    const double camera[16] = {2, 3, 4, 0, 1, 0, 1, 0, 0, 0, 0, -1, 0.1, 100, 2 * atan(0.5), 2 / 1.5};
    std::vector<double> cv = floats_after(l, "dlssg camera");
    ASSERT_EQ(cv.size(), 16u) << l;
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(cv[i], camera[i], 1e-3) << "camera value " << i;

    // The next frame with the same feature continues without a reset; a
    // high-dynamic-range back buffer makes a new feature (reset again).
    vk_tmp_present(frame);
    ASSERT_EQ(upscale(color, depth, out), 1);
    unlink(log.c_str());
    ASSERT_EQ(run(frame + 1, bb, 3), 3);
    l = calls();
    EXPECT_NE(l.find("index 1 of 3 reset 0 hdr 0"), std::string::npos) << l;
    EXPECT_EQ(l.find("create feature 11"), std::string::npos) << "the feature is kept: " << l;
    Img hdr = image(VK_FORMAT_A2B10G10R10_UNORM_PACK32, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    clear(hdr);
    VkTmpPic hb{hdr.img, VK_NULL_HANDLE, hdr.fmt, W, H};
    unlink(log.c_str());
    ASSERT_EQ(run(frame + 1, hb, 1), 1);
    l = calls();
    EXPECT_NE(l.find("create feature 11 backbuffer 8x4 fmt 64 internal 8x4"), std::string::npos) << l;
    EXPECT_NE(l.find("release feature 11"), std::string::npos) << "the old one released: " << l;
    EXPECT_NE(l.find("index 1 of 1 reset 1 hdr 1"), std::string::npos) << l;
}

// Frame generation at present with QELT_FG_ENGINE "dlss" takes its made
// picture from DLSS Frame Generation over the fake (which copies the back
// buffer it is given: the game picture of the second frame, not the own
// flow's blend of the two), says so once, and counts the frames that came
// without a picture without the HUD.
int two_pictures(int* fallback)
{
    *fallback = 2;
    return 2;
}

TEST_F(Dispatch, FrameGenerationAtPresentTakesDlssFrameGenerationsPicture)
{
    plat_setenv("QELT_FG_ENGINE", "dlss");
    start();
    vk_fg_mult_seam = two_pictures;
    // A camera DLSS Frame Generation can take (a perspective projection).
    const float view[12] = {1, 0, 0, -2, 0, 1, 0, -3, 0, 0, 1, -4};
    const float proj[16] = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.002f, -0.2002f, 0, 0, -1, 0};
    memcpy(cam, view, sizeof view);
    memcpy(cam + 28, proj, sizeof proj);
    std::vector<uint8_t> px = source(), px2 = px;
    for (size_t i = 0; i < px2.size(); i++)
        px2[i] = i % 4 == 3 ? 255 : (uint8_t)(255 - px2[i]);
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImage pics[8] = {};
    int ow = 0, oh = 0;
    uint64_t step = 0, at = 1000000000ull;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> game;
    int got[2] = {};
    for (int k = 0; k < 2; k++) {
        scene(color, k ? px2 : px, depth, out);
        ASSERT_EQ(upscale(color, depth, out), 1);
        const uint64_t frame = vk_tmp_state().frame.load();
        vk_fg_game_frame = frame;
        vk_fg_src_format = out.fmt;
        got[k] = vk_fg_frame(out.img, W, H, nullptr, at + (uint64_t)k * 16666666ull, pics, &ow, &oh, &step);
        vk_queue_lock();
        vkDeviceWaitIdle(vk_ctx()->device);
        vk_queue_unlock();
        game = read(out);
        vk_tmp_present(frame);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("vk validation error"), std::string::npos) << err;
    EXPECT_EQ(got[0], 1) << "the first picture of a pair comes back alone";
    ASSERT_EQ(got[1], 2) << err;
    EXPECT_EQ(ow, (int)W);
    EXPECT_EQ(oh, (int)H);
    Img made{pics[0], nullptr, VK_FORMAT_R8G8B8A8_UNORM, W, H};
    Img last{pics[1], nullptr, VK_FORMAT_R8G8B8A8_UNORM, W, H};
    EXPECT_EQ(read(made), game) << "the made picture is the fake's copy of the back buffer";
    EXPECT_EQ(read(last), game) << "then the game picture";
    EXPECT_NE(err.find("vk: frame generation by DLSS Frame Generation"), std::string::npos) << err;
    EXPECT_EQ(err.find("made no frame"), std::string::npos) << err;
    EXPECT_NE(err.find("frames made over 2 game frames; "), std::string::npos) << err;
    EXPECT_NE(err.find("without the HUD 0, HUD seen 1"), std::string::npos) << "no HUD-less picture given: " << err;
    std::string l = calls();
    EXPECT_NE(l.find("dlssg frame " + std::to_string(vk_fg_game_frame) + " index 1 of 1"), std::string::npos) << l;
    EXPECT_NE(l.find("hudless 0"), std::string::npos) << l;
    vk_fg_mult_seam = nullptr;
    vk_fg_release();
    plat_setenv("QELT_FG_ENGINE", nullptr);
}

// Two queues on lavapipe's one: frame generation's batches go to a fake
// queue; a batch of either queue that waits for a value of frame
// generation's semaphore not yet sent, or comes after a held batch of its
// own queue, is held back until the test lets the held ones go in their
// order. While frame generation's batch is held it lags as on a GPU whose
// second queue is busy: the graphics queue runs on.
VkQueue ring_fg_queue() { return (VkQueue)(uintptr_t)0x5e5e; }
struct HeldBatch {
    bool fg;
    std::vector<VkSemaphoreSubmitInfo> waits, signals;
    std::vector<VkCommandBufferSubmitInfo> cbs;
    VkFence fence;
};
std::vector<HeldBatch> g_held;
bool g_hold_fg;          // the next batch on the fake queue is held
uint64_t g_fsem_sent;    // the highest value of the semaphore sent

VkResult send_batch(const HeldBatch& b)
{
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = (uint32_t)b.waits.size();
    si.pWaitSemaphoreInfos = b.waits.data();
    si.commandBufferInfoCount = (uint32_t)b.cbs.size();
    si.pCommandBufferInfos = b.cbs.data();
    si.signalSemaphoreInfoCount = (uint32_t)b.signals.size();
    si.pSignalSemaphoreInfos = b.signals.data();
    for (const VkSemaphoreSubmitInfo& g : b.signals)
        if (g.semaphore == fg_state.fsem && g.value > g_fsem_sent)
            g_fsem_sent = g.value;
    return vkQueueSubmit2(vk_ctx()->gfx_queue, 1, &si, b.fence);
}

VkResult two_queues(bool fg, const VkSubmitInfo2* s, VkFence f)
{
    HeldBatch b{fg, {}, {}, {}, f};
    b.waits.assign(s->pWaitSemaphoreInfos, s->pWaitSemaphoreInfos + s->waitSemaphoreInfoCount);
    b.signals.assign(s->pSignalSemaphoreInfos, s->pSignalSemaphoreInfos + s->signalSemaphoreInfoCount);
    b.cbs.assign(s->pCommandBufferInfos, s->pCommandBufferInfos + s->commandBufferInfoCount);
    // Each queue keeps its order: behind a held batch of its own queue.
    bool hold = fg && g_hold_fg;
    for (const HeldBatch& h : g_held)
        hold = hold || h.fg == fg;
    for (const VkSemaphoreSubmitInfo& w : b.waits)
        hold = hold || (w.semaphore == fg_state.fsem && w.value > g_fsem_sent);
    if (fg)
        g_hold_fg = false;
    if (hold) {
        g_held.push_back(b);
        return VK_SUCCESS;
    }
    return send_batch(b);
}
VkResult ring_fg_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    return two_queues(q == ring_fg_queue(), s, f);
}
VkResult ring_sync_submit(VkQueue, const VkSubmitInfo2* s) { return two_queues(false, s, VK_NULL_HANDLE); }

// Frame generation's read of the depth it was handed, on its own command
// buffer: copied into g_read_buf before the engine (the fake) runs.
int (*g_engine_dlssg)(VkCommandBuffer, uint64_t, const VkTmpPic*, const VkTmpPic*, VkTmpPic*, int);
VkBuffer g_read_buf;
int g_reads;
int reading_dlssg(VkCommandBuffer cb, uint64_t frame, const VkTmpPic* bb, const VkTmpPic* hl, VkTmpPic* out,
                  int count)
{
    VkTmpFgInputs in{};
    if (vk_tmp_fg_inputs(frame, &in) && in.depth) {
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        VkBufferImageCopy bc{};
        bc.bufferOffset = 32768;
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {in.w, in.h, 1};
        vkCmdCopyImageToBuffer(cb, in.depth, VK_IMAGE_LAYOUT_GENERAL, g_read_buf, 1, &bc);
        g_reads++;
    }
    return g_engine_dlssg(cb, frame, bb, hl, out, count);
}

// The replay's recording of a submission that holds the frame's upscale.
// With g_rec_split the part holding the upscale is sent at once by a split
// and the submission ends with an empty buffer.
VkExec* g_rec_ex;
VkTmpRunIn g_rec_in;
bool g_rec_split;
int recording_upscale(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    g_rec_ex->cb = cb;
    g_rec_ex->fence = fence;
    int ok = vk_tmp_run_upscaler(g_rec_ex, g_rec_in);
    if (g_rec_split)
        vk_sync_split();
    g_rec_ex->cb = VK_NULL_HANDLE;
    return ok ? 8 : 0;
}

// Frame generation on a queue of its own reads game frame F's depth from the
// upscaler's slot F mod 3, which the replay writes again with frame F + 3.
// With the generation of F held back (its queue busy), the replay's
// submission of F + 3 must wait for it on the GPU: the depth the generation
// read is F's (each frame's scene depth is cleared to its own value), not
// F + 3's. The writes go in a whole submission, or in a part a split sends
// ahead of the rest (which then must carry the wait itself).
TEST_F(Dispatch, AGenerationThatLagsOnItsOwnQueueReadsItsFramesDepthBeforeTheReplayWritesTheSlotAgain)
{
    // The held batches after the generation: the replay's submission; or its
    // part holding the writes, then the rest behind it on its queue.
    auto lagging = [&](bool split, size_t want_held) {
        plat_setenv("QELT_FG_ENGINE", "dlss");
        start();
        VkCtx* c = vk_ctx();
        vk_fg_release();
        VkQueue real_fg = c->fg_queue;
        c->fg_queue = ring_fg_queue();
        vk_fg_mult_seam = two_pictures;
        vk_fg_submit_seam = ring_fg_submit;
        vk_sync_submit2_seam = ring_sync_submit;
        g_held.clear();
        g_hold_fg = false;
        g_fsem_sent = 0;
        g_reads = 0;
        g_read_buf = buf;
        g_engine_dlssg = vk_device_hooks.tmp_dlssg;
        vk_device_hooks.tmp_dlssg = reading_dlssg;
        // Whatever happens below, the held batches go and the seams are undone
        // before the device is torn down.
        struct Undo {
            VkCtx* c;
            VkQueue fg;
            ~Undo()
            {
                vk_queue_lock();
                for (const HeldBatch& b : g_held)
                    send_batch(b);
                g_held.clear();
                vk_queue_unlock();
                vk_sync_finish();
                vk_exec_record_seam = nullptr;
                vk_sync_submit2_seam = nullptr;
                vk_fg_submit_seam = nullptr;
                vk_fg_mult_seam = nullptr;
                vk_device_hooks.tmp_dlssg = g_engine_dlssg;
                vk_fg_release();
                c->fg_queue = fg;
                plat_setenv("QELT_FG_ENGINE", nullptr);
            }
        } undo{c, real_fg};
        const float view[12] = {1, 0, 0, -2, 0, 1, 0, -3, 0, 0, 1, -4};
        const float proj[16] = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.002f, -0.2002f, 0, 0, -1, 0};
        memcpy(cam, view, sizeof view);
        memcpy(cam + 28, proj, sizeof proj);
        std::vector<uint8_t> px = source();
        Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
        Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
        Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        const float z[5] = {0.125f, 0.25f, 0.375f, 0.5f, 0.75f};
        VkImage pics[8] = {};
        int ow = 0, oh = 0;
        uint64_t step = 0, at = 1000000000ull;
        uint64_t first = 0;
        for (int k = 0; k < 4; k++) {
            scene(color, px, depth, out, z[k]);
            ASSERT_EQ(upscale(color, depth, out), 1);
            const uint64_t frame = vk_tmp_state().frame.load();
            if (k == 0)
                first = frame;
            if (k < 2) {
                // The pair's first picture, then the generation of frame 1,
                // which reads its slot and is held on its queue.
                vk_fg_game_frame = frame;
                vk_fg_src_format = out.fmt;
                g_hold_fg = k == 1;
                EXPECT_EQ(vk_fg_frame(out.img, W, H, nullptr, at + (uint64_t)k * 16666666ull, pics, &ow, &oh, &step),
                          k + 1);
            }
            vk_tmp_present(frame);
        }
        ASSERT_EQ(g_reads, 1);
        ASSERT_EQ(g_held.size(), 1u) << "the generation of frame 1 waits on its queue";
        ASSERT_EQ(vk_tmp_state().frame.load(), first + 4) << "frame 4 goes into frame 1's slot";
        // Frame 4 as the replay records it: its upscale inside a submission.
        scene(color, px, depth, out, z[4]);
        g_rec_ex = ex;
        g_rec_in = VkTmpRunIn{};
        g_rec_in.color = color.img, g_rec_in.color_fmt = color.fmt, g_rec_in.w = W, g_rec_in.h = H;
        g_rec_in.depth = depth.img, g_rec_in.depth_fmt = depth.fmt;
        g_rec_in.out = out.img, g_rec_in.out_fmt = out.fmt, g_rec_in.ow = W, g_rec_in.oh = H;
        g_rec_in.cam = cam;
        g_rec_in.via_draw = 1;
        captured(depth, nullptr, nullptr);
        vk_exec_record_seam = recording_upscale;
        g_rec_split = split;
        const uint64_t v = vk_sync_submit(nullptr, 0);
        vk_exec_record_seam = nullptr;
        EXPECT_EQ(vk_tmp_state().evals.load(), 5u);
        // The generation's queue gets going: the held batches go in turn.
        vk_queue_lock();
        std::vector<HeldBatch> held;
        held.swap(g_held);
        for (const HeldBatch& b : held)
            EXPECT_EQ(send_batch(b), VK_SUCCESS);
        vk_queue_unlock();
        EXPECT_EQ(held.size(), want_held) << "the replay's batches waited behind the generation";
        EXPECT_EQ(vk_sync_fence_wait(v, 5000000000ull), 1);
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        void* p = nullptr;
        vmaMapMemory(c->vma, balloc, &p);
        vmaInvalidateAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);
        std::vector<float> got(W * H);
        memcpy(got.data(), (const uint8_t*)p + 32768, got.size() * sizeof(float));
        vmaUnmapMemory(c->vma, balloc);
        for (uint32_t i = 0; i < W * H; i++)
            ASSERT_EQ(got[i], z[1]) << "texel " << i << ": the generation of frame 1 read another frame's depth";
    };
    struct Row {
        const char* what;
        bool split;
        size_t held;
    } rows[] = {
        {"the writes in a whole submission", false, 2},
        {"the writes in a part sent by a split", true, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (&r != rows)
            restart();
        lagging(r.split, r.held);
    }
}

TEST_F(Dispatch, DlssFrameGenerationThatCannotBeMadeIsNotTriedAgain)
{
    plat_setenv("FAKE_NGX_FAIL", "fg");
    start();
    std::vector<uint8_t> px = source();
    Img color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    scene(color, px, depth, out);
    ASSERT_EQ(upscale(color, depth, out), 1);
    const uint64_t frame = vk_tmp_state().frame.load();
    VkTmpPic bb{out.img, VK_NULL_HANDLE, out.fmt, W, H}, gen[1] = {bb};
    for (int i = 0; i < 2; i++) {
        VkCommandBuffer cb = begin();
        EXPECT_EQ(vk_tmp_dlssg(cb, frame, &bb, nullptr, gen, 1), 0);
        submit(cb);
    }
    std::string l = calls();
    size_t n = 0;
    for (size_t at = 0; (at = l.find("create feature 11", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 1u) << "one try for the run: " << l;
}

// One game frame after another with DLSS frame generation over the fake: each
// frame is upscaled (publishing its inputs) and then generated from.
struct Dlssg : Dispatch {
    Img color{}, depth{}, out{}, hdr{}, gen{};
    uint64_t frame = 0;
    void make()
    {
        start();
        std::vector<uint8_t> px = source();
        color = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
        depth = image(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
        out = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        hdr = image(VK_FORMAT_A2B10G10R10_UNORM_PACK32, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        gen = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 0);
        clear(hdr);
        clear(gen);
        const float proj[16] = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.002f, -0.2002f, 0, 0, -1, 0};
        memcpy(cam + 28, proj, sizeof proj);
        scene(color, px, depth, out);
        frame = vk_tmp_state().frame.load();
    }
    // The next game frame (its settings read at the present) and one
    // generated frame from it; the fake's log of that frame.
    std::string next(bool hdr_bb = false)
    {
        vk_tmp_present(frame);
        EXPECT_EQ(upscale(color, depth, out), 1);
        frame = vk_tmp_state().frame.load();
        unlink(log.c_str());
        const Img& b = hdr_bb ? hdr : out;
        VkTmpPic bb{b.img, VK_NULL_HANDLE, b.fmt, W, H}, g{gen.img, VK_NULL_HANDLE, gen.fmt, W, H};
        VkCommandBuffer cb = begin();
        EXPECT_EQ(vk_tmp_dlssg(cb, frame, &bb, nullptr, &g, 1), 1);
        submit(cb);
        return calls();
    }
};

TEST_F(Dlssg, ExperimentBitsChangeWhatNgxIsHanded)
{
    make();
    std::string first = next();
    EXPECT_NE(first.find("create feature 11 backbuffer 8x4 fmt 37 internal 8x4 lite 9"), std::string::npos)
        << "no blending choice without the experiment: " << first;
    const struct {
        const char* exp;
        bool hdr;   // a new feature (another back-buffer format)
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, false,
         {"reset 0 hdr 0", "mvscale 0.125000 0.250000",
          "dlssg motion included 1 depth inverted 0 invalid 65504.0 disable buffer none 0",
          "dlssg DLSSG.CameraViewToClip 1.500000 0.000000 0.000000 0.000000 0.000000 2.000000 0.000000 0.000000 "
          "0.000000 0.000000 -1.001000 -1.000000 0.000000 0.000000 -0.100100 0.000000"}},
        {"1", false, {"mvscale 1.000000 2.000000"}},
        {"0x10", false, {"mvscale -0.125000 -0.250000"}},
        {"4", false, {"motion included 0 depth inverted 0"}},
        {"010", false, {"motion included 1 depth inverted 1"}},   // octal 8
        {"0x40", false, {"reset 1 hdr 0"}},
        {"0x80", false, {"invalid 0.0"}},
        // P as the camera block has it: no clip-depth conversion.
        {"0x20", false,
         {"dlssg DLSSG.CameraViewToClip 1.500000 0.000000 0.000000 0.000000 0.000000 2.000000 0.000000 0.000000 "
          "0.000000 0.000000 -1.002000 -1.000000 0.000000 0.000000 -0.200200 0.000000"}},
        {"0x400", true, {"internal 8x4 lite 1", "reset 1 hdr 1"}},
        {"0x200", false, {"internal 8x4 lite 0"}},
    };
    for (const auto& c : cases) {
        plat_setenv("QELT_DLSSG_EXP", c.exp);
        std::string l = next(c.hdr);
        for (const std::string& w : c.want)
            EXPECT_NE(l.find(w), std::string::npos) << (c.exp ? c.exp : "(unset)") << ": " << w << "\n" << l;
        EXPECT_EQ(l.find("create feature 11") != std::string::npos, c.hdr || (c.exp && !strcmp(c.exp, "0x200")))
            << (c.exp ? c.exp : "(unset)") << ": a feature is made only for a new back buffer\n"
            << l;
    }
}

TEST_F(Dlssg, FramesNgxAsksNotToShowAreCountedFromTheFourBuffersInTurn)
{
    const struct {
        const char* disable_buf;
        const char* fail;
        const char* handed;
        uint64_t not_shown;
    } cases[] = {
        {"1", "noshow", "disable buffer rw 256", 2},   // evaluations 1 and 2 read back at 5 and 6
        {"1", nullptr, "disable buffer rw 256", 0},
        {nullptr, "noshow", "disable buffer none 0", 0},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.disable_buf ? "buffer" : "no buffer") + (c.fail ? " noshow" : "");
        plat_setenv("QELT_DLSSG_DISABLE_BUF", c.disable_buf);
        plat_setenv("FAKE_NGX_FAIL", c.fail);
        make();
        std::string l;
        for (int i = 0; i < 6; i++)
            l = next();
        EXPECT_NE(l.find(c.handed), std::string::npos) << what << "\n" << l;
        EXPECT_EQ(vk_tmp_dlssg_not_shown(), c.not_shown) << what;
        restart();
    }
}

TEST_F(Dlssg, TheNvidiaAppOverrideIsNamedWhenTheFeatureIsMadeEvenWithNgxsMessagesOff)
{
    const char* kLine = "temporal: DLSS Frame Generation: the NVIDIA App's DLSS Frame Generation override is on; its "
                        "model only blends the two frames here: turn the override off in the NVIDIA App (Graphics, "
                        "DLSS Override)";
    for (const char* fail : {"override", (const char*)nullptr}) {
        plat_setenv("FAKE_NGX_FAIL", fail);
        testing::internal::CaptureStderr();
        make();
        next();
        next();
        std::string l = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.find("ngx["), std::string::npos) << "QELT_NGX_LOG is off: nothing of NGX's printed";
        size_t n = 0;
        for (size_t at = 0; (at = l.find(kLine, at)) != std::string::npos; at++)
            n++;
        EXPECT_EQ(n, fail ? 1u : 0u) << (fail ? fail : "no override") << "\n" << l;
        restart();
    }
}


// ---- Frames of a scene through the hooks -------------------------------------------
// The replay's calls of one frame of the game's scene, 40 frames long, with
// DLSS over the fake NGX: a 320x180 scene pass with a D32 float depth and
// the 2432-byte camera buffer, two anti-aliasing passes and the blend (this
// test's own shaders, known through the seam), the upscale dispatch to
// 640x360, a HUD drawn over the output, and the composition of the output
// into the presented texture (this test records the HUD and the composition
// as copies, as the replay would record the draws). The camera pans over a
// plane at a constant step, so the motion is the same closed form in every
// pixel; one frame is a camera cut.

// A shader of its own with the first 8 key bytes v (the rest zero): only its
// key and hash are asked for.
struct FakeShader {
    alignas(64) uint8_t bytes[1 << 14] = {};
    explicit FakeShader(uint64_t v = 0)
    {
        uint8_t* k = const_cast<uint8_t*>(gfx_shader_key(get()));
        for (int i = 0; i < 8; i++)
            k[i] = (uint8_t)(v >> (56 - 8 * i));
    }
    const GfxShader* get() const { return reinterpret_cast<const GfxShader*>(bytes); }
};

// The radical inverse of i in base b.
double radical(uint32_t i, uint32_t b)
{
    double f = 1, r = 0;
    for (; i; i /= b) {
        f /= b;
        r += f * (i % b);
    }
    return r;
}

float half_to_float(uint16_t h)
{
    int e = (h >> 10) & 31, m = h & 1023;
    double v = e == 0 ? m / 1024.0 * pow(2, -14) : (1 + m / 1024.0) * pow(2, e - 15);
    return (float)((h & 0x8000) ? -v : v);
}

TEST_F(Dispatch, FortyFramesOfTheSceneUpscaleEachFrameWithHaltonJitterAndResetsAtTheStartAndTheCut)
{
    plat_setenv("QELT_TEMPORAL_KART", "0");   // no pixel held still: the motion is the camera's alone
    plat_setenv("QELT_FRAMEGEN", "2");
    start(4 << 20);
    // The last frame's picture and the matrices DLSS frame generation was
    // handed are checked by plain Python (scene_frames_check.py beside this
    // file), from files of this test's own.
    // A folder of this run's own: the binary's whole row and this test's
    // own row run at once. It stays behind only when the test fails.
    const std::string out_root = std::string(QELT_BINARY_DIR) + "/test-out";
    mkdir(out_root.c_str(), 0755);
    std::string out_tmpl = out_root + "/temporal-XXXXXX";
    ASSERT_NE(mkdtemp(&out_tmpl[0]), nullptr) << out_tmpl;
    const std::string out_dir = out_tmpl;
    const std::string frame_png = out_dir + "/frame40.png", hudless_png = out_dir + "/hudless40.png",
                      dlssg_txt = out_dir + "/dlssg40.txt";
    struct DropWhenPassed {
        const std::string& dir;
        ~DropWhenPassed()
        {
            if (::testing::Test::HasFailure())
                return;
            for (const char* f : {"/frame40.png", "/hudless40.png", "/dlssg40.txt"})
                unlink((dir + f).c_str());
            rmdir(dir.c_str());
        }
    } drop{out_dir};
    auto python = [](const char* what, const std::string& path) {
        std::string cmd = std::string("'" QELT_NUMPY_PYTHON "' '" QELT_SCENE_CHECK_PY "' ") + what + " '" + path + "'";
        return system(cmd.c_str());
    };
    const uint32_t SW = 320, SH = 180, OW = 640, OH = 360;
    std::vector<uint8_t> px(SW * SH * 4);
    for (uint32_t y = 0; y < SH; y++)
        for (uint32_t x = 0; x < SW; x++) {
            uint8_t* p = &px[(y * SW + x) * 4];
            p[0] = (uint8_t)(x * 255 / (SW - 1));
            p[1] = (uint8_t)(y * 255 / (SH - 1));
            p[2] = (uint8_t)(x < SW / 4 && y < SH / 3 ? 220 : 30);   // a block in the top-left corner only
            p[3] = 255;
        }
    Img pre = image(VK_FORMAT_R8G8B8A8_UNORM, SW, SH, 0);
    Img depth = image(VK_FORMAT_D32_SFLOAT, SW, SH, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Img blended = image(VK_FORMAT_R8G8B8A8_UNORM, SW, SH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Img out = image(VK_FORMAT_R8G8B8A8_UNORM, OW, OH, VK_IMAGE_USAGE_STORAGE_BIT);
    Img shown = image(VK_FORMAT_R8G8B8A8_UNORM, OW, OH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    scene(pre, px, depth, out);
    clear(blended);
    clear(shown);
    as_texture(1, pre);
    as_texture(2, blended);
    as_texture(3, out);

    // The HUD: a mark of two strokes, a red bar along the top and a white
    // stroke down its left edge, at a known place of the output (the same
    // numbers are scene_frames_check.py's). Its texels wait in the staging
    // buffer past the pictures read back.
    const uint32_t kHudX = 24, kHudY = 16, kHudW = 48, kHudBar = 8, kHudStroke = 8, kHudDown = 24;
    const VkDeviceSize kHudAt = 2 << 20, kStrokeAt = kHudAt + 4 * kHudW * kHudBar;
    {
        void* p = nullptr;
        vmaMapMemory(vk_ctx()->vma, balloc, &p);
        uint8_t* b = (uint8_t*)p;
        for (uint32_t i = 0; i < kHudW * kHudBar; i++)
            memcpy(b + kHudAt + 4 * i, "\xe6\x28\x28\xff", 4);
        for (uint32_t i = 0; i < kHudStroke * kHudDown; i++)
            memcpy(b + kStrokeAt + 4 * i, "\xf5\xf5\xf5\xff", 4);
        vmaFlushAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        vmaUnmapMemory(vk_ctx()->vma, balloc);
    }
    auto hud = [&](VkCommandBuffer cb) {
        VkBufferImageCopy r[2]{};
        r[0].bufferOffset = kHudAt;
        r[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r[0].imageOffset = {(int32_t)kHudX, (int32_t)kHudY, 0};
        r[0].imageExtent = {kHudW, kHudBar, 1};
        r[1] = r[0];
        r[1].bufferOffset = kStrokeAt;
        r[1].imageOffset = {(int32_t)kHudX, (int32_t)(kHudY + kHudBar), 0};
        r[1].imageExtent = {kHudStroke, kHudDown, 1};
        vkCmdCopyBufferToImage(cb, buf, out.img, VK_IMAGE_LAYOUT_GENERAL, 2, r);
    };
    // The composition: the output sampled whole into the presented texture.
    auto compose = [&](VkCommandBuffer cb, VkImage from, VkImage into) {
        VkImageCopy c{};
        c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.extent = {OW, OH, 1};
        vkCmdCopyImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, into, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    };

    const FakeShader vs, scene_fs(0x5ce7e5ce7e5ce7e0ull), hud_fs(0x00d0d0d0d0d0d0d0ull);
    const FakeShader edges(0xa11a5ed9e5000001ull), weights(0xa11a5ed9e5000002ull), blend_fs(0xa11a5ed9e5000003ull);
    const VkTmpAaRow seam[] = {{1, 0xa11a5ed9e5000001ull, VK_TMP_AA_PASS},
                               {1, 0xa11a5ed9e5000002ull, VK_TMP_AA_PASS},
                               {1, 0xa11a5ed9e5000003ull, VK_TMP_AA_BLEND}};
    vk_tmp_aa_seam = seam;
    vk_tmp_aa_seam_n = 3;

    // The camera: this frame's view-projection C (floats 12..27) and the
    // game's previous one P (96..111), a clip-space pan of (dx, dy) a frame.
    // The cut frame's C is the same pan scaled by 100 (the same projection,
    // a bottom row far from P's).
    const double dx = 2.0 * 1.25 / SW, dy = 2.0 * 0.75 / SH;
    const int kFrames = 40, kCut = 20;
    alignas(256) static float camera[608];
    auto set_pan = [](float* m, double tx, double ty, double scale) {
        memset(m, 0, 16 * sizeof(float));
        for (int i = 0; i < 4; i++)
            m[5 * i] = (float)scale;
        m[3] = (float)(tx * scale);
        m[7] = (float)(ty * scale);
    };
    // The motion of a pixel in pixels: previous uv minus uv, of the pan.
    const double want_mx = -dx * 0.5 * SW, want_my = dy * 0.5 * SH;

    VkTmpState& s = vk_tmp_state();
    auto draw = [&](const FakeShader& fs, bool scene_pass, bool camera_bound) {
        ex->pass_depth = scene_pass ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;
        ex->pass_w = SW, ex->pass_h = SH;
        ex->depth.image = scene_pass ? depth.img : VK_NULL_HANDLE;
        ex->ubo[0][1] = {0, 1, camera_bound ? (uint64_t)(uintptr_t)camera : 0, camera_bound ? 2432ull : 0};
        ex->rt_resolved = 1;
        ex->pass_ncolor = 1;
        ex->color[0] = VkExecTarget{};
        ex->color[0].image = scene_pass ? pre.img : blended.img;
        ex->color[0].format = VK_FORMAT_R8G8B8A8_UNORM;
        ex->color[0].width = SW, ex->color[0].height = SH;
        ex->tex[1][0] = 1;   // the fragment stage's slot 0: every pass after the scene samples the aliased scene
        return vk_tmp_draw(ex, vs.get(), fs.get());
    };

    uint32_t jidx = 1;   // the device's start presented once: index 1
    for (int k = 1; k <= kFrames; k++) {
        const uint64_t frame = s.frame.load();
        set_pan(camera + 12, k * dx, k * dy, k == kCut ? 100.0 : 1.0);
        set_pan(camera + 96, (k - 1) * dx, (k - 1) * dy, 1.0);
        // A perspective projection (near 0.1, far 100) at floats 28..43.
        const float proj[16] = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1.002f, -0.2002f, 0, 0, -1, 0};
        memcpy(camera + 28, proj, sizeof proj);
        camera[56] = 0.1f, camera[57] = 100.0f;

        // The presented texture's size, once the output is the engine's (at
        // the first frame it would make the blend's upscale retarget).
        if (k == 2)
            vk_tmp_present_size(OW, OH, OW, OH);
        ex->cb = begin();
        EXPECT_EQ(draw(scene_fs, true, true), 1) << "frame " << k;
        EXPECT_EQ(vk_tmp_draw_jittered(), k > 1 ? 1 : 0) << "the scene is jittered once an upscale set its size, "
                                                          << k;
        EXPECT_EQ(draw(edges, false, false), 1);
        EXPECT_EQ(draw(weights, false, false), 1);
        EXPECT_EQ(vk_tmp_draw_jittered(), 0) << "no camera, no jitter";
        // The first frame has seen no upscale dispatch yet: the blend itself
        // is replaced by the upscaler writing into its target. From then on
        // the dispatch takes the upscale and the blend is recorded.
        EXPECT_EQ(draw(blend_fs, false, false), k == 1 ? 0 : 1) << "frame " << k;
        ex->tex[5][0] = 2;
        ex->img[5][1] = 3;
        EXPECT_EQ(vk_tmp_dispatch(ex, kCs), 1) << "frame " << k;
        EXPECT_EQ(draw(hud_fs, false, false), 1);
        EXPECT_EQ(vk_tmp_draw_jittered(), 0) << "the HUD is upright and unshifted";
        barrier(ex->cb);
        hud(ex->cb);
        barrier(ex->cb);
        // The composition's pass: one colour target of the presented size;
        // its draw samples the output. From the second frame the output is
        // the engine's (the first frame's upscale wrote the blend's target),
        // so the draw is recorded again into the picture without the HUD,
        // sampling the copy the upscale kept before the HUD.
        ex->pass_ncolor = 1;
        ex->color[0] = VkExecTarget{};
        ex->color[0].image = shown.img;
        ex->color[0].format = VK_FORMAT_R8G8B8A8_UNORM;
        ex->color[0].aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        ex->color[0].width = OW, ex->color[0].height = OH, ex->color[0].layers = 1, ex->color[0].samples = 1;
        ex->pass_w = OW, ex->pass_h = OH;
        ex->pass_depth = VK_FORMAT_UNDEFINED;
        ex->depth.image = VK_NULL_HANDLE;
        ex->rt_resolved = 1;
        vk_tmp_hl_seen(VK_NULL_HANDLE);
        vk_tmp_hl_seen(out.img);
        compose(ex->cb, out.img, shown.img);
        ASSERT_EQ(vk_tmp_hl_redo_begin(ex), k > 1 ? 1 : 0) << "frame " << k;
        if (k > 1) {
            VkImage from = out.img;
            VkImageView view = VK_NULL_HANDLE;
            vk_tmp_sampled(&from, &view);
            EXPECT_NE(from, out.img) << "the redo samples the kept picture, frame " << k;
            barrier(ex->cb);
            compose(ex->cb, from, ex->color[0].image);
            vk_tmp_hl_redo_end(ex);
            EXPECT_EQ(ex->color[0].image, shown.img) << "the composition's own target back, frame " << k;
        }
        barrier(ex->cb);
        submit(ex->cb);
        ex->cb = VK_NULL_HANDLE;
        EXPECT_EQ(s.evals.load(), (uint64_t)k) << "one evaluation a frame";
        VkTmpPic hl{};
        EXPECT_EQ(vk_tmp_fg_hudless(frame, &hl), k > 1 ? 1 : 0) << "frame " << k;

        // The frame-generation inputs: the camera given, and motion of the
        // pan's closed form in every pixel.
        VkTmpFgInputs fi{};
        ASSERT_EQ(vk_tmp_fg_inputs(frame, &fi), 1) << "frame " << k;
        EXPECT_EQ(memcmp(fi.cam, camera, sizeof fi.cam), 0) << "frame " << k;
        EXPECT_EQ(fi.reset, k == 1 || k == 2 || k == kCut ? 1 : 0) << "frame " << k;
        if (k == 10 || k == kCut) {
            Img mv{fi.mv, nullptr, VK_FORMAT_R16G16_SFLOAT, SW, SH};
            std::vector<uint8_t> m = read(mv);
            int bad = 0;
            for (uint32_t i = 0; i < SW * SH; i++) {
                uint16_t hx, hy;
                memcpy(&hx, &m[4 * i], 2);
                memcpy(&hy, &m[4 * i + 2], 2);
                float mx = half_to_float(hx), my = half_to_float(hy);
                if ((fabs(mx - want_mx) > 0.01 || fabs(my - want_my) > 0.01) && bad++ < 4)
                    ADD_FAILURE() << "frame " << k << ": motion at " << i % SW << "," << i / SW << " is " << mx << ","
                                  << my << ", expected " << want_mx << "," << want_my;
            }
        }
        if (k == kFrames) {
            // The picture without the HUD: the engine's picture of the
            // aliased scene (the fake turns it upside down) through the
            // composition; the picture shown has the HUD over it, upright.
            ASSERT_EQ(hl.w * 1000 + hl.h, OW * 1000 + OH);
            ASSERT_EQ(hl.fmt, VK_FORMAT_R8G8B8A8_UNORM);
            const std::vector<uint8_t> hudless = read(Img{hl.img, nullptr, hl.fmt, hl.w, hl.h});
            ASSERT_EQ(rt_write_png(hudless_png.c_str(), hudless.data(), OW, OH), 1);
            EXPECT_EQ(python("picture", hudless_png), 0) << hudless_png;
            EXPECT_EQ(compare(hudless, OW, 0, 0, OW, OH,
                              [&](uint32_t x, uint32_t y, int ch) {
                                  double u = (x + 0.5) * SW / OW - 0.5, v = (1.0 - (y + 0.5) / OH) * SH - 0.5;
                                  auto at = [&](int xi, int yi) {
                                      xi = xi < 0 ? 0 : xi > (int)SW - 1 ? (int)SW - 1 : xi;
                                      yi = yi < 0 ? 0 : yi > (int)SH - 1 ? (int)SH - 1 : yi;
                                      return (double)px[(yi * SW + xi) * 4 + ch];
                                  };
                                  int x0 = (int)floor(u), y0 = (int)floor(v);
                                  double fx = u - x0, fy = v - y0;
                                  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                                         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
                              },
                              "frame 40 without the HUD"),
                      0);
            std::vector<uint8_t> pic = read(shown);
            ASSERT_EQ(rt_write_png(frame_png.c_str(), pic.data(), OW, OH), 1);
            EXPECT_EQ(python("shown", frame_png), 0) << frame_png;

            // DLSS frame generation of this frame over the fake: the
            // matrices it was handed, against numpy's from the camera given.
            Img gi = image(VK_FORMAT_R8G8B8A8_UNORM, OW, OH, 0);
            // The picture shown is the back buffer; the one without the HUD
            // goes along.
            VkTmpPic bb{shown.img, VK_NULL_HANDLE, shown.fmt, OW, OH}, gen{gi.img, VK_NULL_HANDLE, gi.fmt, OW, OH};
            {
                VkCommandBuffer cb = begin();
                to_general(cb, gi, VK_IMAGE_ASPECT_COLOR_BIT);
                barrier(cb);
                EXPECT_EQ(vk_tmp_dlssg(cb, frame, &bb, &hl, &gen, 1), 1);
                submit(cb);
            }
            const std::string fg = calls();
            const std::string seen = "dlssg frame " + std::to_string(frame) + " index 1 of 1 ";
            const size_t at = fg.find(seen);
            ASSERT_NE(at, std::string::npos) << fg;
            EXPECT_NE(fg.substr(at, fg.find('\n', at) - at).find(" hudless 1"), std::string::npos)
                << "DLSS frame generation is handed the picture without the HUD: " << fg;
            std::string text = "camera";
            for (int i = 0; i < 128; i++) {
                char b[32];
                snprintf(b, sizeof b, " %.9g", camera[i]);
                text += b;
            }
            std::istringstream all(calls());
            for (std::string l; std::getline(all, l);)
                if (const char* d = strstr(l.c_str(), "dlssg DLSSG."))
                    text += std::string("\n") + d;
            text += "\n";
            ASSERT_EQ(plat_file_write_atomic(dlssg_txt.c_str(), text.data(), text.size()), 1) << dlssg_txt;
            EXPECT_EQ(python("dlssg", dlssg_txt), 0) << dlssg_txt;
        }
        vk_tmp_present(frame);
    }
    EXPECT_EQ(s.plain.load(), 1u) << "only the first frame's dispatch scales plainly (the blend had the upscale)";
    EXPECT_EQ(s.fails.load(), 0u);
    EXPECT_EQ(s.cams_miss.load(), 0u);

    // The fake's evaluations: one a frame, the first into the blend's
    // 320x180 target, then 640x360; the Halton jitter of the index each
    // present advances (8 phases at ratio 1, 32 at ratio 2); a reset at the
    // start, at the new 640x360 feature and at the cut.
    std::istringstream lines(calls());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        unsigned e, cw, ch, ow, oh;
        int feature, reset;
        float jx, jy;
        const char* at = strstr(line.c_str(), "evaluate ");
        if (!at || sscanf(at, "evaluate %u feature %d color %ux%u output %ux%u", &e, &feature, &cw, &ch, &ow, &oh) != 6)
            continue;
        const char* j = strstr(at, " jitter ");
        ASSERT_NE(j, nullptr) << line;
        ASSERT_EQ(sscanf(j, " jitter %f %f reset %d", &jx, &jy, &reset), 3) << line;
        n++;
        EXPECT_EQ(cw * 1000 + ch, SW * 1000 + SH) << line;
        EXPECT_EQ(ow * 1000 + oh, n == 1 ? SW * 1000 + SH : OW * 1000 + OH) << line;
        EXPECT_NEAR(jx, radical(jidx, 2) - 0.5, 1e-4) << "evaluation " << n << ", index " << jidx;
        EXPECT_NEAR(jy, radical(jidx, 3) - 0.5, 1e-4) << "evaluation " << n << ", index " << jidx;
        EXPECT_EQ(reset, n == 1 || n == 2 || n == kCut ? 1 : 0) << line;
        const uint32_t phases = n == 1 ? 8 : 32;
        jidx = jidx % phases + 1;
    }
    EXPECT_EQ(n, kFrames);
}

}  // namespace
