// The upscaler run's arithmetic: the camera block read as the game lays it
// out, the reprojection matrix checked by multiplying back, the camera cut,
// the field of view and aspect; the screen-retargeting size and DLSS's
// output aspect.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

// A perspective view-projection (row-major) looking down -z from x = cx.
void camera(float* m, float cx)
{
    const float n = 0.3f, f = 5005.0f, a = 16.0f / 9.0f, t = 1.0f / tanf(0.48f);
    // cx enters only as the x translation, scaled like the x axis. Clip w is -z, so a point at z =
    // -n divides to depth -1 and one at z = -f to 1.
    const float v[16] = {t / a, 0, 0, -cx * t / a, 0, t, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n),
                         0, 0, -1, 0};
    memcpy(m, v, sizeof v);
}

// The current matrix fills floats 12 to 27 and the previous one 96 to 111; the single values set
// beside them must describe the same lens as the matrices.
struct Block {
    float f[128] = {};
    Block(float cx_now, float cx_prev)
    {
        camera(f + 12, cx_now);
        camera(f + 96, cx_prev);
        f[28] = 1.0f / tanf(0.48f) / (16.0f / 9.0f);
        f[33] = 1.0f / tanf(0.48f);
        f[56] = 0.3f;
        f[57] = 5005.0f;
    }
};

TEST(TemporalCamera, ReprojectionTimesTheCurrentCameraGivesThePreviousOne)
{
    for (float shift : {0.0f, 0.5f, -3.0f}) {
        Block b(shift, 0.0f);
        VkTmpCam c;
        ASSERT_EQ(vk_tmp_camera_of(b.f, &c), 1);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                // Row-major R times C, summed in double. The tolerance grows with the entry, from
                // 1e-6 at zero to about 2.9e-6 at t = 1.92.
                double s = 0;
                for (int k = 0; k < 4; k++)
                    s += c.R[i * 4 + k] * c.C[k * 4 + j];
                EXPECT_NEAR(s, c.P[i * 4 + j], 1e-6 * (1 + fabs(c.P[i * 4 + j]))) << shift << " " << i << j;
                if (shift == 0.0f)
                    EXPECT_NEAR(c.R[i * 4 + j], i == j ? 1.0 : 0.0, 1e-9) << "an unmoved camera reprojects to itself";
            }
        EXPECT_FLOAT_EQ(c.near_z, 0.3f);
        EXPECT_FLOAT_EQ(c.far_z, 5005.0f);
        EXPECT_NEAR(c.fov_y, 0.96f, 1e-5) << "2 atan(1 / float 33)";
        EXPECT_NEAR(c.aspect, 16.0f / 9.0f, 1e-5);
        EXPECT_EQ(c.cut, 0);
    }
}

TEST(TemporalCamera, OddBlocks)
{
    Block singular(0, 0);
    memset(singular.f + 12, 0, 16 * sizeof(float));
    VkTmpCam c;
    EXPECT_EQ(vk_tmp_camera_of(singular.f, &c), 0) << "no inverse, no upscale";

    Block flat(0, 0);
    // Both scale floats are zero but the matrices still invert, so the call succeeds with fallback
    // lens values.
    flat.f[33] = 0.0f;
    flat.f[28] = 0.0f;
    ASSERT_EQ(vk_tmp_camera_of(flat.f, &c), 1);
    EXPECT_FLOAT_EQ(c.fov_y, 1.0f) << "float 33 = 0 gives a field of view of 1.0";
    EXPECT_FLOAT_EQ(c.aspect, 1.777f);

    const struct {
        float d;
        int cut;
    } cuts[] = {{49.0f, 0}, {50.0f, 0}, {51.0f, 1}};
    for (const auto& k : cuts) {
        Block b(0, 0);
        // Float 108 is 96 + 3 * 4 and zero in both cameras before this, so they differ by exactly
        // k.d; 50 itself is still no cut.
        b.f[108] += k.d;   // row 3 of the previous camera
        ASSERT_EQ(vk_tmp_camera_of(b.f, &c), 1);
        EXPECT_EQ(c.cut, k.cut) << k.d;
    }
}

TEST(TemporalCamera, RetargetOnlyToACropAtLeastTheOutputAndLargerInOneDirection)
{
    const struct {
        // Crop size, then output size. 1920x700 is refused because 700 is below 720 despite the
        // extra width; 1280x800 passes with an equal width.
        uint32_t cw, ch, ow, oh;
        int off;
        int big;
        uint32_t W, H;
    } cases[] = {
        {1920, 1080, 1280, 720, 0, 1, 1920, 1080}, {1280, 720, 1280, 720, 0, 0, 1280, 720},
        {1920, 700, 1280, 720, 0, 0, 1280, 720},   {1280, 800, 1280, 720, 0, 1, 1280, 800},
        {1920, 1080, 1280, 720, 1, 0, 1280, 720},  {0, 0, 1280, 720, 0, 0, 1280, 720},
    };
    for (const auto& c : cases) {
        // Both are read after a refusal too, so the call must write the output size even when it
        // returns 0.
        uint32_t W, H;
        EXPECT_EQ(vk_tmp_retarget_size(c.cw, c.ch, c.ow, c.oh, c.off, &W, &H), c.big) << c.cw << "x" << c.ch;
        EXPECT_EQ(W, c.W);
        EXPECT_EQ(H, c.H);
    }
}

TEST(TemporalCamera, DlssKeepsTheRenderAspect)
{
    const struct {
        // Target size, render size, expected size. For 1920x1200 the height becomes 1920 * 720 /
        // 1280 = 1080; 1110 is 2.8 % above 1080 and is kept. A zero render size gives no ratio, so
        // the target passes through.
        uint32_t W, H, w, h, EW, EH;
    } cases[] = {
        {1920, 1080, 1280, 720, 1920, 1080},   // same aspect
        {1920, 1200, 1280, 720, 1920, 1080},   // taller target: the blit stretches
        {2560, 1080, 1280, 720, 1920, 1080},   // wider target
        {1920, 1110, 1280, 720, 1920, 1110},   // within 3 %
        {640, 360, 0, 0, 640, 360},
    };
    for (const auto& c : cases) {
        uint32_t EW, EH;
        vk_tmp_dlss_out_size(c.W, c.H, c.w, c.h, &EW, &EH);
        EXPECT_EQ(EW, c.EW) << c.W << "x" << c.H;
        EXPECT_EQ(EH, c.EH) << c.W << "x" << c.H;
    }
}

}  // namespace
