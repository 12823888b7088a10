// FSR 1 at present on lavapipe: a hard edge upscaled 4x is steeper than the
// bilinear blit's without leaving the range of its sides; a band-limited
// pattern stays near the bilinear blit's error (a Lanczos-3 resampling
// computed here is printed beside them); a flat picture stays exactly flat;
// the sharpening pass matches its formulas evaluated here on the unsharpened
// result; the cases that need no upscale record nothing; a resize remakes
// the work images and the crop is honoured; all under the validation layer
// without a message.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "vk_offscreen.h"

namespace {

constexpr VkFormat kHalf = VK_FORMAT_R16G16B16A16_SFLOAT;

uint16_t to_half(float f) { return _cvtss_sh(f, 0); }
float from_half(uint16_t h) { return _cvtsh_ss(h); }

// An RGBA image as floats, row-major.
struct Pic {
    int w = 0, h = 0;
    std::vector<float> px;
    float& at(int x, int y, int ch) { return px[((size_t)y * w + x) * 4 + ch]; }
    float at(int x, int y, int ch) const { return px[((size_t)y * w + x) * 4 + ch]; }
};

// A sampled source image of half floats with its upload buffer.
struct Source {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    int w = 0, h = 0;

    bool make(const Pic& p)
    {
        VkCtx* c = vk_ctx();
        w = p.w;
        h = p.h;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = kHalf;
        ii.extent = {(uint32_t)w, (uint32_t)h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)w * h * 8;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        if (vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr) != VK_SUCCESS ||
            vmaCreateBuffer(c->vma, &bi, &bai, &buf, &balloc, nullptr) != VK_SUCCESS)
            return false;
        void* m = nullptr;
        vmaMapMemory(c->vma, balloc, &m);
        uint16_t* q = (uint16_t*)m;
        for (size_t i = 0; i < p.px.size(); i++)
            q[i] = to_half(p.px[i]);
        vmaFlushAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);
        vmaUnmapMemory(c->vma, balloc);
        return true;
    }
    // Records the upload; the image ends in GENERAL, as the present finds it.
    void upload(VkCommandBuffer cb)
    {
        vk_test_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
        vkCmdCopyBufferToImage(cb, buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bc);
        vk_test_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    }
    void drop()
    {
        VkCtx* c = vk_ctx();
        if (img)
            vmaDestroyImage(c->vma, img, alloc);
        if (buf)
            vmaDestroyBuffer(c->vma, buf, balloc);
        *this = Source{};
    }
};

// The pattern: a sum of sinusoids well below the source's Nyquist limit
// (periods of 7 to 13 source pixels, in three directions), at a source
// position (pixel centres at integers).
float pattern(double x, double y, int ch)
{
    const double tau = 6.283185307179586;
    double v = 0.5 + 0.16 * sin(tau * (x / 9.0 + y / 13.0) + ch) + 0.12 * sin(tau * (x / 7.0) + 0.5 * ch) +
               0.1 * cos(tau * (y / 8.0 - x / 11.0));
    return (float)v;
}

Pic source_pattern(int w, int h)
{
    Pic p{w, h, std::vector<float>((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            for (int ch = 0; ch < 3; ch++)
                p.at(x, y, ch) = from_half(to_half(pattern(x, y, ch)));
            p.at(x, y, 3) = 1;
        }
    return p;
}

// Lanczos-3, separable, on the same pixel-centre mapping as the upscale.
double lanczos(double x)
{
    if (x == 0)
        return 1;
    if (fabs(x) >= 3)
        return 0;
    const double pi = 3.141592653589793;
    return 3 * sin(pi * x) * sin(pi * x / 3) / (pi * pi * x * x);
}

Pic lanczos_scale(const Pic& s, int dw, int dh)
{
    Pic tmp{dw, s.h, std::vector<float>((size_t)dw * s.h * 4)};
    Pic out{dw, dh, std::vector<float>((size_t)dw * dh * 4)};
    for (int x = 0; x < dw; x++) {
        double c = (x + 0.5) * s.w / dw - 0.5;
        int i0 = (int)floor(c);
        for (int y = 0; y < s.h; y++)
            for (int ch = 0; ch < 4; ch++) {
                double a = 0, ws = 0;
                for (int i = i0 - 2; i <= i0 + 3; i++) {
                    double w = lanczos(c - i);
                    a += w * s.at(i < 0 ? 0 : i >= s.w ? s.w - 1 : i, y, ch);
                    ws += w;
                }
                tmp.at(x, y, ch) = (float)(a / ws);
            }
    }
    for (int y = 0; y < dh; y++) {
        double c = (y + 0.5) * s.h / dh - 0.5;
        int i0 = (int)floor(c);
        for (int x = 0; x < dw; x++)
            for (int ch = 0; ch < 4; ch++) {
                double a = 0, ws = 0;
                for (int i = i0 - 2; i <= i0 + 3; i++) {
                    double w = lanczos(c - i);
                    a += w * tmp.at(x, i < 0 ? 0 : i >= s.h ? s.h - 1 : i, ch);
                    ws += w;
                }
                out.at(x, y, ch) = (float)(a / ws);
            }
    }
    return out;
}

// RMS error of the colour channels against the pattern at each destination
// pixel's source position, leaving out a border of 8 pixels.
double rms_vs_pattern(const Pic& d, int sw, int sh)
{
    double e = 0;
    long n = 0;
    for (int y = 8; y < d.h - 8; y++)
        for (int x = 8; x < d.w - 8; x++)
            for (int ch = 0; ch < 3; ch++) {
                double sx = (x + 0.5) * sw / d.w - 0.5, sy = (y + 0.5) * sh / d.h - 0.5;
                double t = pattern(sx, sy, ch) - d.at(x, y, ch);
                e += t * t;
                n++;
            }
    return sqrt(e / n);
}

// The sharpening pass by its formulas, in double precision.
Pic rcas_ref(const Pic& in, double stops)
{
    Pic out = in;
    auto t = [&](int x, int y, int ch) {
        x = x < 0 ? 0 : x >= in.w ? in.w - 1 : x;
        y = y < 0 ? 0 : y >= in.h ? in.h - 1 : y;
        return (double)in.at(x, y, ch);
    };
    double sharp = pow(2.0, -stops);
    for (int y = 0; y < in.h; y++)
        for (int x = 0; x < in.w; x++) {
            double lobe3 = -1e9;
            double b[3], d[3], e[3], f[3], h[3];
            for (int ch = 0; ch < 3; ch++) {
                b[ch] = t(x, y - 1, ch);
                d[ch] = t(x - 1, y, ch);
                e[ch] = t(x, y, ch);
                f[ch] = t(x + 1, y, ch);
                h[ch] = t(x, y + 1, ch);
                double mn = fmin(fmin(b[ch], d[ch]), fmin(f[ch], h[ch]));
                double mx = fmax(fmax(b[ch], d[ch]), fmax(f[ch], h[ch]));
                double hit_min = fmin(mn, e[ch]) / (4 * mx);
                double hit_max = (1 - fmax(mx, e[ch])) / (4 * mn - 4);
                lobe3 = fmax(lobe3, fmax(-hit_min, hit_max));
            }
            double lobe = fmax(-0.1875, fmin(lobe3, 0.0)) * sharp;
            for (int ch = 0; ch < 3; ch++)
                out.at(x, y, ch) = (float)((lobe * (b[ch] + d[ch] + f[ch] + h[ch]) + e[ch]) / (4 * lobe + 1));
            out.at(x, y, 3) = 1;
        }
    return out;
}

struct Fsr : ::testing::Test {
    VkCtx* c = nullptr;
    long errors0 = 0;

    void SetUp() override
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            GTEST_SKIP() << "needs lavapipe and the layer of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_UPSCALER", "fsr", 1);
        setenv("QELT_SHARPNESS", "0", 1);
        vk_set_offscreen();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        errors0 = vk_validation_errors_total();
    }
    void TearDown() override
    {
        if (c) {
            vk_queue_lock();
            vkDeviceWaitIdle(c->device);
            vk_queue_unlock();
            vk_fsr_release();
            EXPECT_EQ(vk_validation_errors_total(), errors0);
        }
        unsetenv("QELT_UPSCALER");
        unsetenv("QELT_SHARPNESS");
    }

    // Scales src into a dw x dh half-float image, by FSR (1 from
    // vk_fsr_record expected when fsr) or by the bilinear blit; out = the
    // result. Returns what vk_fsr_record answered (1 for the blit).
    int scale(const Pic& src, int dw, int dh, bool fsr, Pic& out, unsigned slot = 0)
    {
        Source s;
        VkOffscreen d;
        EXPECT_TRUE(s.make(src));
        EXPECT_TRUE(d.make(kHalf, (uint32_t)dw, (uint32_t)dh, 8));
        VkCommandBuffer cb = d.begin();
        s.upload(cb);
        vk_test_barrier(cb, d.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        int crop[4] = {0, 0, src.w, src.h};
        int r = 1;
        if (fsr) {
            r = vk_fsr_record(cb, slot, s.img, kHalf, src.w, src.h, crop, d.img, 0, 0, (uint32_t)dw, (uint32_t)dh);
        } else {
            VkImageBlit bl{};
            bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            bl.srcOffsets[1] = {src.w, src.h, 1};
            bl.dstSubresource = bl.srcSubresource;
            bl.dstOffsets[1] = {dw, dh, 1};
            vkCmdBlitImage(cb, s.img, VK_IMAGE_LAYOUT_GENERAL, d.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bl,
                           VK_FILTER_LINEAR);
        }
        EXPECT_TRUE(d.finish_read(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                                  VK_ACCESS_2_TRANSFER_WRITE_BIT));
        std::vector<uint8_t> raw;
        d.read(raw);
        out = Pic{dw, dh, std::vector<float>((size_t)dw * dh * 4)};
        const uint16_t* q = (const uint16_t*)raw.data();
        for (size_t i = 0; i < out.px.size(); i++)
            out.px[i] = from_half(q[i]);
        d.drop();
        s.drop();
        return r;
    }
};

TEST_F(Fsr, EdgeIsCrisperThanBilinear)
{
    // An upright hard edge and a slanted one (0.2 -> 0.8): the steepest
    // step between neighbours of a row, averaged over the middle rows.
    struct Row {
        const char* sharpness;
        double slope;   // source pixels of x per pixel of y
    } rows[] = {{"0", 0.0}, {"0", 0.3}, {"80", 0.0}, {"80", 0.3}};
    for (const Row& r : rows) {
        setenv("QELT_SHARPNESS", r.sharpness, 1);
        Pic src{64, 32, std::vector<float>(64 * 32 * 4, 1.0f)};
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++)
                for (int ch = 0; ch < 3; ch++)
                    src.at(x, y, ch) = x < 28 + r.slope * y ? 0.2f : 0.8f;
        Pic fsr, bil;
        ASSERT_EQ(scale(src, 256, 128, true, fsr), 1);
        ASSERT_EQ(scale(src, 256, 128, false, bil), 1);
        auto steepest = [](const Pic& p) {
            double sum = 0;
            for (int y = 32; y < 96; y++) {
                double m = 0;
                for (int x = 1; x < p.w; x++)
                    m = fmax(m, fabs(p.at(x, y, 1) - p.at(x - 1, y, 1)));
                sum += m;
            }
            return sum / 64;
        };
        double sf = steepest(fsr), sb = steepest(bil);
        printf("sharpness %s slope %.1f: steepest step %.3f (bilinear %.3f)\n", r.sharpness, r.slope, sf, sb);
        EXPECT_GT(sf, 1.2 * sb) << "sharpness " << r.sharpness << " slope " << r.slope;
        // EASU stays inside its four nearest pixels; the sharpening inside 0..1.
        bool easu_only = strcmp(r.sharpness, "0") == 0;
        for (size_t i = 0; i < fsr.px.size(); i++) {
            float v = fsr.px[i];
            if (i % 4 != 3)
                ASSERT_TRUE(v >= (easu_only ? 0.2f - 1e-3f : 0.0f) && v <= (easu_only ? 0.8f + 1e-3f : 1.0f)) << v;
        }
    }
}

TEST_F(Fsr, BandLimitedPatternStaysNearBilinear)
{
    // EASU trades accuracy on smooth content for edges: on a sum of
    // sinusoids it stays within a quarter of the bilinear blit's error (the
    // Lanczos-3 resampling is printed beside both for the record).
    Pic src = source_pattern(320, 180), fsr, bil;
    ASSERT_EQ(scale(src, 1280, 720, true, fsr), 1);
    ASSERT_EQ(scale(src, 1280, 720, false, bil), 1);
    Pic lz = lanczos_scale(src, 1280, 720);
    double e_fsr = rms_vs_pattern(fsr, 320, 180), e_bil = rms_vs_pattern(bil, 320, 180),
           e_lz = rms_vs_pattern(lz, 320, 180);
    printf("rms error: fsr %.5f, bilinear blit %.5f, lanczos-3 %.5f\n", e_fsr, e_bil, e_lz);
    EXPECT_LT(e_fsr, 1.25 * e_bil);
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 1280; x++)
            ASSERT_EQ(fsr.at(x, y, 3), 1.0f) << x << "," << y;
}

TEST_F(Fsr, FlatStaysFlatWithAndWithoutSharpening)
{
    struct Row {
        const char* sharpness;
        float value;
    } rows[] = {{"0", 0.25f}, {"80", 0.25f}, {"100", 0.75f}, {"80", 0.0f}, {"100", 1.0f}};
    for (const Row& r : rows) {
        setenv("QELT_SHARPNESS", r.sharpness, 1);
        Pic src{64, 36, std::vector<float>(64 * 36 * 4, r.value)};
        Pic out;
        ASSERT_EQ(scale(src, 200, 120, true, out), 1);
        for (int y = 0; y < out.h; y++)
            for (int x = 0; x < out.w; x++)
                for (int ch = 0; ch < 3; ch++)
                    ASSERT_EQ(out.at(x, y, ch), r.value)
                        << "sharpness " << r.sharpness << " at " << x << "," << y << " channel " << ch;
    }
}

TEST_F(Fsr, SharpeningFollowsItsFormulaAtTheSharpnessGiven)
{
    Pic src = source_pattern(96, 54), easu;
    // Strong contrast so that the lobe reaches its limit in places.
    for (int y = 20; y < 34; y++)
        for (int x = 40; x < 60; x++)
            for (int ch = 0; ch < 3; ch++)
                src.at(x, y, ch) = ((x + y) & 4) ? 0.95f : 0.05f;
    ASSERT_EQ(scale(src, 192, 108, true, easu), 1);
    struct Row {
        const char* sharpness;
        double stops;
    } rows[] = {{"80", 0.4}, {"100", 0.0}, {"250", 0.0}, {"30", 1.4}, {"1", 1.98}};
    for (const Row& r : rows) {
        setenv("QELT_SHARPNESS", r.sharpness, 1);
        Pic got;
        ASSERT_EQ(scale(src, 192, 108, true, got), 1);
        Pic want = rcas_ref(easu, r.stops);
        double worst = 0;
        for (size_t i = 0; i < got.px.size(); i++)
            worst = fmax(worst, fabs(got.px[i] - want.px[i]));
        // Half-float storage: about 1/1024 of the value, and a little more.
        EXPECT_LT(worst, 2.5e-3) << "sharpness " << r.sharpness;
    }
}

TEST_F(Fsr, NothingToScaleUpRecordsNothing)
{
    Source s;
    VkOffscreen d;
    Pic src{64, 36, std::vector<float>(64 * 36 * 4, 0.5f)};
    ASSERT_TRUE(s.make(src));
    ASSERT_TRUE(d.make(kHalf, 128, 72, 8));
    VkCommandBuffer cb = d.begin();
    struct Row {
        const char* upscaler;
        VkFormat fmt;
        int crop[4];
        uint32_t dw, dh;
    } rows[] = {
        {"fsr", kHalf, {0, 0, 64, 36}, 64, 36},        // same size
        {"fsr", kHalf, {0, 0, 64, 36}, 32, 18},        // a downscale
        {"fsr", VK_FORMAT_UNDEFINED, {0, 0, 64, 36}, 128, 72},
        {"bilinear", kHalf, {0, 0, 64, 36}, 128, 72},
        {"", kHalf, {0, 0, 64, 36}, 128, 72},
    };
    for (const Row& r : rows) {
        setenv("QELT_UPSCALER", r.upscaler, 1);
        EXPECT_EQ(vk_fsr_record(cb, 0, s.img, r.fmt, 64, 36, r.crop, d.img, 0, 0, r.dw, r.dh), 0)
            << r.upscaler << " " << r.dw << "x" << r.dh;
    }
    vkEndCommandBuffer(cb);
    vkFreeCommandBuffers(c->device, d.pool, 1, &cb);
    d.drop();
    s.drop();
}

TEST_F(Fsr, ResizeRemakesTheWorkImagesAndCropsTheSource)
{
    // A source whose left half is 0.2 and right half 0.8, cropped to its
    // right half: everything shown is 0.8, at each size in turn.
    Pic src{64, 32, std::vector<float>(64 * 32 * 4, 1.0f)};
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++)
            for (int ch = 0; ch < 3; ch++)
                src.at(x, y, ch) = x < 32 ? 0.2f : 0.8f;
    const int sizes[][2] = {{128, 128}, {96, 64}, {128, 128}};
    for (int k = 0; k < 3; k++) {
        Source s;
        VkOffscreen d;
        ASSERT_TRUE(s.make(src));
        int dw = sizes[k][0], dh = sizes[k][1];
        ASSERT_TRUE(d.make(kHalf, (uint32_t)dw, (uint32_t)dh, 8));
        VkCommandBuffer cb = d.begin();
        s.upload(cb);
        vk_test_barrier(cb, d.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        int crop[4] = {32, 0, 32, 32};
        ASSERT_EQ(vk_fsr_record(cb, (unsigned)k + 8, s.img, kHalf, 64, 32, crop, d.img, 0, 0, (uint32_t)dw,
                                (uint32_t)dh),
                  1);
        ASSERT_TRUE(d.finish_read(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                                  VK_ACCESS_2_TRANSFER_WRITE_BIT));
        std::vector<uint8_t> raw;
        d.read(raw);
        const uint16_t* q = (const uint16_t*)raw.data();
        // Columns next to the crop's left edge may reach into the left half
        // (the kernel's taps are clamped to the image, not to the crop).
        for (int y = 0; y < dh; y++)
            for (int x = 8; x < dw; x++)
                ASSERT_EQ(from_half(q[((size_t)y * dw + x) * 4]), from_half(to_half(0.8f)))
                    << dw << "x" << dh << " at " << x << "," << y;
        d.drop();
        s.drop();
    }
}

}  // namespace
