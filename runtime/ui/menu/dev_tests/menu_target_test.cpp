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
#include "vk_offscreen.h"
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
    VkOffscreen o;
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
        ASSERT_TRUE(o.make(VK_FORMAT_R8G8B8A8_UNORM, W, H, 4));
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
        o.drop();
    }

    // One present: the picture uploaded, the overlay's frame, its draw when
    // it asks for one (as the present opens the pass), the result read back.
    // The frame's answer.
    int present(std::vector<uint8_t>& out)
    {
        std::vector<uint8_t> in((size_t)W * H * 4);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                for (int ch = 0; ch < 4; ch++)
                    in[((size_t)y * W + x) * 4 + ch] = ch == 3 ? 255 : pic(x, y, ch);
        o.write(in);
        const char* shot = nullptr;
        int drawn = menu_overlay_frame(frame++, &t, &shot);
        VkCommandBuffer cb = o.begin();
        o.upload(cb);
        VkImageLayout cur = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_COPY_BIT;
        VkAccessFlags2 access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        if (drawn) {
            vk_test_barrier(cb, o.img, cur, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, stage, access,
                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            o.begin_rendering(cb, o.view, VK_ATTACHMENT_LOAD_OP_LOAD);
            menu_overlay_draw(cb);
            vkCmdEndRendering(cb);
            cur = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        }
        EXPECT_TRUE(o.finish_read(cb, cur, stage, access));
        o.read(out);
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
