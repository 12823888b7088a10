// The menu's HDR composition on lavapipe (no HDR10 swapchain there): the menu
// target is cleared to known colours, composed over an offscreen 10-bit
// image, read back and compared with ST 2084 and the BT.709 to BT.2020 matrix
// computed here in double precision; a resize and a format change run under
// the validation layer without a message.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_hdr_int.h"
#include "gfx/vk/device/vk.h"
#include "vk_offscreen.h"

namespace {

// ---- The arithmetic, by hand -------------------------------------------------------

double srgb_decode(double x) { return x > 0.04045 ? pow((x + 0.055) / 1.055, 2.4) : x / 12.92; }

double pq(double y)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double p = pow(y, m1);
    return pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

// The 10-bit codes of a menu pixel (bytes as stored, colour multiplied by
// alpha) blended over a destination of code dst in every channel.
void expected(const uint8_t px[4], int dst, double white, int out[3])
{
    double a = px[3] / 255.0;
    if (px[3] == 0) {
        out[0] = out[1] = out[2] = dst;
        return;
    }
    double c[3];
    for (int i = 0; i < 3; i++)
        c[i] = srgb_decode(fmin(fmax(px[i] / 255.0 / a, 0), 1));
    const double m[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
    for (int r = 0; r < 3; r++) {
        double w = fmax(m[r][0] * c[0] + m[r][1] * c[1] + m[r][2] * c[2], 0);
        double y = fmin(fmax(w * white / 10000, 0), 1);
        double v = pq(y) * a + dst / 1023.0 * (1 - a);
        out[r] = (int)lround(v * 1023);
    }
}

float half_to_float(uint16_t h)
{
    int e = (h >> 10) & 31, f = h & 1023;
    float v = e ? ldexpf((float)(f | 1024), e - 25) : ldexpf((float)f, -24);
    return (h & 0x8000) ? -v : v;
}

// ---- The device side ------------------------------------------------------------------

struct HdrUi : ::testing::Test {
    VkCtx* c = nullptr;
    long errors0 = 0;

    void SetUp() override
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            GTEST_SKIP() << "needs lavapipe and the layer of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_HDR_FAKE", "1", 1);   // paper white 203 nits without an HDR display
        vk_set_offscreen();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        errors0 = vk_validation_errors_total();
    }
    void TearDown() override
    {
        if (c)
            vk_hdr_ui_release();
    }

    // One present's worth: d cleared to dst_value, the menu target cleared to
    // transparent with the rects filled with their colours (floats of the
    // stored bytes), composed over d, d read back into out.
    struct Fill {
        VkRect2D rect;
        uint8_t px[4];
    };
    void run(VkOffscreen& d, float dst_value, const std::vector<Fill>& fills, std::vector<uint8_t>& out)
    {
        VkCommandBuffer cb = d.begin();
        vk_test_barrier(cb, d.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkClearColorValue cv{};
        cv.float32[0] = cv.float32[1] = cv.float32[2] = dst_value;
        cv.float32[3] = 1;
        VkImageSubresourceRange rr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, d.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &cv, 1, &rr);
        vk_test_barrier(cb, d.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        VkImageView ui = vk_hdr_ui_target(cb, d.w, d.h);
        ASSERT_NE(ui, VK_NULL_HANDLE);
        // The menu's pass, as the present opens it.
        d.begin_rendering(cb, ui, VK_ATTACHMENT_LOAD_OP_CLEAR);
        for (const Fill& f : fills) {
            VkClearAttachment ca{};
            ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            for (int i = 0; i < 4; i++)
                ca.clearValue.color.float32[i] = f.px[i] / 255.0f;
            VkClearRect cr{f.rect, 0, 1};
            vkCmdClearAttachments(cb, 1, &ca, 1, &cr);
        }
        vkCmdEndRendering(cb);
        vk_hdr_ui_compose(cb, d.view, d.fmt, d.w, d.h);
        ASSERT_TRUE(d.finish_read(cb, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                  VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                  VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT));
        d.read(out);
    }

    static void codes(const std::vector<uint8_t>& px, const VkOffscreen& d, uint32_t x, uint32_t y, int out[3])
    {
        uint32_t v;
        memcpy(&v, &px[((size_t)y * d.w + x) * 4], 4);
        out[0] = (int)(v & 1023);
        out[1] = (int)((v >> 10) & 1023);
        out[2] = (int)((v >> 20) & 1023);
    }
};

TEST(HdrUiArithmetic, WhiteAt203NitsIsCode594)
{
    const uint8_t white[4] = {255, 255, 255, 255};
    int out[3];
    expected(white, 0, 203, out);
    EXPECT_EQ(out[0], 594);
    EXPECT_EQ(out[1], 594);
    EXPECT_EQ(out[2], 594);
}

TEST_F(HdrUi, TheMenuIsComposedInPqAtPaperWhiteTransparentPixelsKeepTheImage)
{
    VkOffscreen d;
    ASSERT_TRUE(d.make(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 80, 16, 4));
    // 0.25 stores code 256 (255.75 rounded).
    const int dst = 256;
    const std::vector<Fill> fills = {
        {{{0, 0}, {16, 16}}, {255, 255, 255, 255}},   // white, opaque
        // 16..32: left transparent
        {{{32, 0}, {16, 16}}, {64, 32, 0, 128}},      // half covered, colour times alpha
        {{{48, 0}, {16, 16}}, {188, 120, 40, 255}},   // an opaque colour
        {{{64, 0}, {16, 16}}, {10, 10, 10, 12}},      // nearly transparent
    };
    std::vector<uint8_t> px;
    ASSERT_NO_FATAL_FAILURE(run(d, 0.25f, fills, px));
    struct Probe {
        const char* what;
        uint32_t x;
        uint8_t menu[4];
    } probes[] = {
        {"white", 8, {255, 255, 255, 255}},
        {"transparent", 24, {0, 0, 0, 0}},
        {"alpha 128", 40, {64, 32, 0, 128}},
        {"opaque colour", 56, {188, 120, 40, 255}},
        {"alpha 12", 72, {10, 10, 10, 12}},
    };
    for (const Probe& p : probes) {
        int want[3], got[3];
        expected(p.menu, dst, 203, want);
        codes(px, d, p.x, 8, got);
        for (int ch = 0; ch < 3; ch++)
            EXPECT_NEAR(got[ch], want[ch], 1) << p.what << " channel " << ch;
    }
    int got[3];
    codes(px, d, 8, 8, got);
    EXPECT_EQ(got[0], 594) << "white at 203 nits";
    codes(px, d, 24, 3, got);
    EXPECT_EQ(got[1], dst) << "alpha 0 leaves the destination";
    d.drop();
    EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation messages";
}

TEST_F(HdrUi, AResizeMakesANewTargetAFormatChangeANewPipeline)
{
    VkOffscreen small, big, half;
    ASSERT_TRUE(small.make(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 32, 16, 4));
    ASSERT_TRUE(big.make(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 96, 48, 4));
    std::vector<uint8_t> px;
    ASSERT_NO_FATAL_FAILURE(run(small, 0, {{{{0, 0}, {32, 16}}, {255, 255, 255, 255}}}, px));
    // White only in the bottom-right corner of the larger target: a target
    // left at the old size would put it elsewhere (or outside the image).
    ASSERT_NO_FATAL_FAILURE(run(big, 0, {{{{80, 32}, {16, 16}}, {255, 255, 255, 255}}}, px));
    int got[3];
    codes(px, big, 90, 40, got);
    EXPECT_EQ(got[0], 594) << "the corner";
    codes(px, big, 8, 8, got);
    EXPECT_EQ(got[0], 0) << "elsewhere the image stays";
    codes(px, big, 70, 40, got);
    EXPECT_EQ(got[0], 0);

    // The same white over a half-float image: the PQ value itself.
    ASSERT_TRUE(half.make(VK_FORMAT_R16G16B16A16_SFLOAT, 32, 16, 8));
    ASSERT_NO_FATAL_FAILURE(run(half, 0, {{{{0, 0}, {32, 16}}, {255, 255, 255, 255}}}, px));
    uint16_t h[4];
    memcpy(h, &px[((size_t)8 * half.w + 8) * 8], 8);
    EXPECT_NEAR(half_to_float(h[0]), pq(0.0203), 0.002);
    EXPECT_NEAR(half_to_float(h[2]), pq(0.0203), 0.002);
    small.drop();
    big.drop();
    half.drop();
    EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation messages";
}

}  // namespace
