// The temporal upscaler's compute passes on lavapipe under validation, each
// against a CPU reference written here from the passes' rules: motion vectors
// from depth through a reprojection matrix (with the kart circle), CAS, and
// the alpha carried into an upscaled picture.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/tmp_dev_tests/tmp_dev_shared.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "vk_mem_alloc.h"

namespace {

// Widens a 16-bit float by rebuilding its bits: the sign moves to bit 31, the exponent is rebiased
// from 15 to 127 (hence e + 112) and the mantissa shifts up by 13. Thus 0x3800 has e = 14 and m =
// 0, which gives 126 << 23, or 0.5. Infinity and NaN keep an all-ones exponent.
float half_to_float(uint16_t h)
{
    uint32_t s = (uint32_t)(h >> 15) << 31, e = (h >> 10) & 31, m = h & 1023;
    uint32_t bits;
    if (e == 0) {
        if (m == 0)
            bits = s;
        else {
            // A subnormal half has no implicit leading one, so the exponent rebias would give a
            // wrong value; its value is m times 2^-24. Here s serves only as a flag for the sign.
            float f = ldexpf((float)m, -24);
            return s ? -f : f;
        }
    } else if (e == 31)
        bits = s | 0x7f800000u | m << 13;
    else
        bits = s | (e + 112) << 23 | m << 13;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// One test image with its memory and view. bpp is in bytes and must agree with fmt, since read()
// sizes its result from it. The fixture owns the handles and destroys them in TearDown.
struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat fmt;
    uint32_t w, h, bpp;
};

// Fixture with one device and one host-visible buffer that serves uploads and readbacks alike.
// That sharing works because submit() waits for the queue before it returns. A test creates its
// images, calls fill() to upload and bring them to GENERAL, records and submits a pass, then calls
// read().
struct Passes : ::testing::Test {
    long errors0 = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    std::deque<Img> imgs;   // references stay valid as images are added
    // Bounds one fill(), whose uploads are laid out one after the other with padding, and one
    // read() of a whole image.
    static constexpr VkDeviceSize kBuf = 4 << 20;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        // Taken before vk_init so that validation errors raised while the device starts count
        // against the test too.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = kBuf;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        // With VMA_MEMORY_USAGE_AUTO the buffer can only be mapped if host access is requested;
        // random access is the kind that suits CPU reads as well as writes.
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &balloc, nullptr), VK_SUCCESS);
        ASSERT_EQ(vk_tmp_res_ready(), 1);
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp skipped or stopped at a failed assertion, so there
        // may be no context, and the buffer and pool below may still be null.
        VkCtx* c = vk_ctx();
        if (!c)
            return;
        // Nothing may be destroyed while the GPU still uses it. After the wait, the passes'
        // resources and the fixture's own objects go first, as they need the device, and
        // vk_shutdown comes last.
        vkDeviceWaitIdle(c->device);
        vk_tmp_res_shutdown();
        for (Img& i : imgs) {
            vkDestroyImageView(c->device, i.view, nullptr);
            vmaDestroyImage(c->vma, i.img, i.alloc);
        }
        if (buf)
            vmaDestroyBuffer(c->vma, buf, balloc);
        if (pool)
            vkDestroyCommandPool(c->device, pool, nullptr);
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }

    // Creates a single-mip 2D image and its view, and hands ownership to imgs. The image starts in
    // the undefined layout, so fill() must run before a pass uses it. Set storage for an image a
    // compute pass writes. Failures are reported with EXPECT because gtest's ASSERT macros need a
    // function returning void.
    Img& image(VkFormat f, uint32_t w, uint32_t h, uint32_t bpp, bool storage)
    {
        VkCtx* c = vk_ctx();
        Img i{};
        i.fmt = f, i.w = w, i.h = h, i.bpp = bpp;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = f;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(c->vma, &ii, &ai, &i.img, &i.alloc, nullptr), VK_SUCCESS);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = i.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = f;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(vkCreateImageView(c->device, &vi, nullptr, &i.view), VK_SUCCESS);
        imgs.push_back(i);
        return imgs.back();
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
    // Ends the command buffer, runs it to completion and frees it, so cb is invalid afterwards and
    // the shared buffer may be touched again by the CPU.
    void submit(VkCommandBuffer cb)
    {
        vkEndCommandBuffer(cb);
        VkCtx* c = vk_ctx();
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan wants access to a queue serialised by the caller, for the idle wait as much as
        // for the submission, so the lock spans both.
        vk_queue_lock();
        ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
    }
    void* mapped()
    {
        void* p = nullptr;
        vmaMapMemory(vk_ctx()->vma, balloc, &p);
        return p;
    }
    void unmap() { vmaUnmapMemory(vk_ctx()->vma, balloc); }
    // Every image to GENERAL, the given ones filled from the bytes.
    void fill(const std::vector<std::pair<Img*, std::vector<uint8_t>>>& data)
    {
        uint8_t* p = (uint8_t*)mapped();
        VkDeviceSize at = 0;
        std::vector<VkDeviceSize> offs;
        for (const auto& d : data) {
            memcpy(p + at, d.second.data(), d.second.size());
            offs.push_back(at);
            // Rounds each upload up to 256 bytes, which keeps the next offset a multiple of the
            // texel size, as buffer-to-image copies require. The 8 x 6 RGBA8 picture takes 192
            // bytes, so the data after it starts at 256.
            at += (d.second.size() + 255) & ~(VkDeviceSize)255;
        }
        // Needed where the memory is not host-coherent: unmapping does not flush, and the copy
        // could then read stale bytes.
        vmaFlushAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        unmap();
        VkCommandBuffer cb = begin();
        // Covers images without data as well, since the passes write their outputs in GENERAL.
        // Images of earlier cases are still in the list and go through it again, but no case reads
        // those afterwards.
        for (Img& i : imgs)
            vk_cmd_image_to_general(cb, i.img, 1, 1);
        for (size_t k = 0; k < data.size(); k++) {
            VkBufferImageCopy bc{};
            bc.bufferOffset = offs[k];
            bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            bc.imageExtent = {data[k].first->w, data[k].first->h, 1};
            vkCmdCopyBufferToImage(cb, buf, data[k].first->img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
        }
        barrier(cb);
        submit(cb);
    }
    // Copies the whole image, which must be in GENERAL, to the start of the shared buffer and
    // returns it as tightly packed rows. Whatever fill() left in the buffer is overwritten.
    std::vector<uint8_t> read(const Img& i)
    {
        VkCommandBuffer cb = begin();
        // Makes the compute pass's writes, from an earlier submission, visible to the copy.
        barrier(cb);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {i.w, i.h, 1};
        vkCmdCopyImageToBuffer(cb, i.img, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &bc);
        // Waiting for the queue ends the copy but does not by itself make its writes visible to
        // the CPU; this barrier to the host stage does.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        submit(cb);
        std::vector<uint8_t> out((size_t)i.w * i.h * i.bpp);
        vmaInvalidateAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        memcpy(out.data(), mapped(), out.size());
        unmap();
        return out;
    }
};

// T must be trivially copyable, as its elements are taken over byte for byte.
template <class T>
std::vector<uint8_t> bytes(const std::vector<T>& v)
{
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// A camera looking down -z with a vertical field of view of 90 degrees,
// aspect w/h, near 0.5 and far 100, at x offset cx: clip = P (pos - (cx, 0, 0)).
void camera(double* M, double aspect, double cx)
{
    // The matrix is row-major and multiplies column vectors. Depth comes out in -1..1 after the
    // divide: a point at distance n gives -1 and one at f gives 1. For 64 x 36 and cx = 0.25, M[3]
    // becomes -0.25 * 36 / 64 = -0.140625.
    const double n = 0.5, f = 100.0;
    double P[16] = {1 / aspect, 0, 0, 0, 0, 1, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0, 0, -1, 0};
    memcpy(M, P, sizeof P);
    M[3] = -cx / aspect;   // the translation folded into column 3
}

// The motion vector of pixel (x, y) by the rules: reprojection through R,
// the kart circle when k > 0 and the depth is below kz.
void mv_ref(const double* R, const float* depth, uint32_t w, uint32_t h, uint32_t x, uint32_t y, float k, float kz,
            double* mx, double* my)
{
    // Samples at the pixel centre. Rows count downwards while clip space has y up, hence 1 - 2v,
    // and the stored 0..1 depth is stretched to the -1..1 that camera() produces.
    double u = (x + 0.5) / w, v = (y + 0.5) / h, z = depth[y * w + x];
    double q[4] = {2 * u - 1, 1 - 2 * v, 2 * z - 1, 1}, r[4];
    for (int i = 0; i < 4; i++)
        r[i] = R[i * 4] * q[0] + R[i * 4 + 1] * q[1] + R[i * 4 + 2] * q[2] + R[i * 4 + 3] * q[3];
    *mx = *my = 0;
    // The vector is the reprojected position minus the current one, in pixels. When the
    // reprojected w is about zero the divide has no meaning, and the vector stays zero.
    if (fabs(r[3]) > 1e-7) {
        *mx = (r[0] / r[3] * 0.5 + 0.5 - u) * w;
        *my = (0.5 - r[1] / r[3] * 0.5 - v) * h;
    }
    // The circle is measured in 0..1 picture coordinates, so on a 64 x 36 picture a radius of 0.22
    // spans about 14 pixels sideways but 8 vertically. Both comparisons are strict.
    if (k > 0 && z < kz && hypot(u - 0.5, v - 0.78) < k)
        *mx = *my = 0;
}

// Depth of a plane y = -2 under the camera (the camera at y = 0): rows that
// see the plane get its depth, the sky 1.
std::vector<float> plane_depth(uint32_t w, uint32_t h)
{
    const double n = 0.5, f = 100.0;
    std::vector<float> d((size_t)w * h, 1.0f);
    for (uint32_t y = 0; y < h; y++) {
        double ndc_y = 1 - 2 * (y + 0.5) / h;
        if (ndc_y >= 0)
            continue;
        // For the last of 36 rows ndc_y is about -0.972, so the plane is 2.057 away and the stored
        // depth is about 0.761. The first row below the horizon, y = 18, sees it at 72, still
        // inside the far plane.
        double dist = 2.0 / -ndc_y;   // -z of the plane along that row (fov 90: y/-z = ndc_y)
        double zc = (-(f + n) / (f - n)) * -dist + (-2 * f * n / (f - n));
        double zn = zc / dist;
        for (uint32_t x = 0; x < w; x++)
            d[y * w + x] = (float)(zn * 0.5 + 0.5);
    }
    return d;
}

// The matrix must be invertible, since a zero pivot would be divided by. The right half of the 4 x
// 8 array starts as the identity and ends as the inverse.
void invert(const double* m, double* out)
{
    // Gauss-Jordan with partial pivoting (independent of the runtime's cofactors).
    double a[4][8];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++)
            a[i][j] = j < 4 ? m[i * 4 + j] : (j - 4 == i);
    for (int c = 0; c < 4; c++) {
        int p = c;
        for (int r = c + 1; r < 4; r++)
            if (fabs(a[r][c]) > fabs(a[p][c]))
                p = r;
        for (int j = 0; j < 8; j++)
            std::swap(a[c][j], a[p][j]);
        // The pivot is copied first because the loop overwrites a[c][c] on its way; the factor f
        // below is copied for the same reason.
        double d = a[c][c];
        for (int j = 0; j < 8; j++)
            a[c][j] /= d;
        for (int r = 0; r < 4; r++)
            if (r != c) {
                double f = a[r][c];
                for (int j = 0; j < 8; j++)
                    a[r][j] -= f * a[c][j];
            }
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = a[i][j + 4];
}

TEST_F(Passes, MotionVectorsOfACameraMovingOverAPlaneMatchTheReprojection)
{
    const uint32_t w = 64, h = 36;
    std::vector<float> depth = plane_depth(w, h);
    double C[16], P[16], Ci[16], R[16];
    camera(C, (double)w / h, 0.25);   // this frame's camera moved right by 0.25
    camera(P, (double)w / h, 0.0);
    invert(C, Ci);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            // R = P * inverse(C) takes a clip position of this frame back to the world and on to
            // the clip space of the camera at offset 0, the direction mv_ref expects.
            R[i * 4 + j] = 0;
            for (int k = 0; k < 4; k++)
                R[i * 4 + j] += P[i * 4 + k] * Ci[k * 4 + j];
        }
    const struct {
        const char* what;
        float k, kz;
    } cases[] = {{"kart off", 0.0f, 0.0f}, {"kart circle", 0.22f, 2.0f}};
    for (const auto& c : cases) {
        Img& din = image(VK_FORMAT_R32_SFLOAT, w, h, 4, false);
        Img& col = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 4, false);
        Img& mv = image(VK_FORMAT_R16G16_SFLOAT, w, h, 4, true);
        Img& zo = image(VK_FORMAT_R32_SFLOAT, w, h, 4, true);
        fill({{&din, bytes(depth)}, {&col, std::vector<uint8_t>((size_t)w * h * 4, 128)}});
        VkTmpMvArgs a{};
        memcpy(a.R, R, sizeof R);
        a.w = w, a.h = h, a.k = c.k, a.kz = c.kz, a.near_z = 0.5f, a.far_z = 100.0f;
        VkCommandBuffer cb = begin();
        vk_tmp_mv_record(cb, din.view, col.view, col.view, din.view, mv.view, zo.view, a);
        submit(cb);
        std::vector<uint8_t> m = read(mv), z = read(zo);
        int moving = 0, held = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                double ex, ey;
                mv_ref(R, depth.data(), w, h, x, y, c.k, c.kz, &ex, &ey);
                uint16_t hx, hy;
                memcpy(&hx, &m[(y * w + x) * 4], 2);
                memcpy(&hy, &m[(y * w + x) * 4 + 2], 2);
                // The slack covers half-float rounding: between 2 and 4 pixels neighbouring halves
                // are about 0.002 apart.
                ASSERT_NEAR(half_to_float(hx), ex, 0.01 + fabs(ex) * 1e-3) << c.what << " x " << x << " y " << y;
                ASSERT_NEAR(half_to_float(hy), ey, 0.01 + fabs(ey) * 1e-3) << c.what << " x " << x << " y " << y;
                float zz;
                memcpy(&zz, &z[(y * w + x) * 4], 4);
                ASSERT_EQ(zz, depth[y * w + x]) << "the depth is copied as it is";
                moving += fabs(ex) > 0.5;
                held += ex == 0 && ey == 0;
            }
        // A plane point at distance d shifts by 4.5 / d pixels, 2.19 in the last row. Rows 22 to
        // 35 exceed half a pixel, 896 pixels with the circle off, against a bound of 288.
        EXPECT_GT(moving, (int)(w * h / 8)) << c.what << ": the camera moved, so should the picture";
        if (c.k > 0) {
            EXPECT_GT(held, 0) << "the kart circle holds pixels still";
        }
    }
}

// CAS by the rules, in floats, from RGBA8 input.
void cas_ref(const std::vector<uint8_t>& in, uint32_t w, uint32_t h, float s, uint32_t x, uint32_t y, float* out)
{
    // Neighbours outside the picture repeat the nearest edge pixel, so border pixels need no case
    // of their own.
    auto at = [&](int px, int py, int ch) {
        px = px < 0 ? 0 : px >= (int)w ? (int)w - 1 : px;
        py = py < 0 ? 0 : py >= (int)h ? (int)h - 1 : py;
        return in[((size_t)py * w + px) * 4 + ch] / 255.0f;
    };
    float mx3[3], mn[3], mx[3];
    for (int ch = 0; ch < 3; ch++) {
        float a = at(x - 1, y - 1, ch), b = at(x, y - 1, ch), c = at(x + 1, y - 1, ch);
        float d = at(x - 1, y, ch), e = at(x, y, ch), f = at(x + 1, y, ch);
        float g = at(x - 1, y + 1, ch), hh = at(x, y + 1, ch), i = at(x + 1, y + 1, ch);
        // The extremes of the cross of five and of the full 3 x 3 are added, so mn and mx range
        // over 0..2, and the ceiling below is 2 for this RGBA8 input.
        float mn5 = fminf(fminf(fminf(b, d), fminf(e, f)), hh), mx5 = fmaxf(fmaxf(fmaxf(b, d), fmaxf(e, f)), hh);
        float mn9 = fminf(mn5, fminf(fminf(a, c), fminf(g, i))), mx9 = fmaxf(mx5, fmaxf(fmaxf(a, c), fmaxf(g, i)));
        mn[ch] = mn5 + mn9;
        mx[ch] = mx5 + mx9;
        mx3[ch] = mx[ch];
    }
    float ceiling = 2 * fmaxf(1.0f, 0.5f * fmaxf(mx3[0], fmaxf(mx3[1], mx3[2])));
    float sc = s < 0 ? 0 : s > 1 ? 1 : s;
    for (int ch = 0; ch < 3; ch++) {
        // The less room the neighbourhood leaves towards black or the ceiling, the smaller amp
        // gets: it is 1 on flat mid-grey and 0 where the cross contains a black value. The 1e-5
        // floor avoids dividing by zero in black areas.
        float amp = sqrtf(fminf(fmaxf(fminf(mn[ch], ceiling - mx[ch]) / fmaxf(mx[ch], 1e-5f), 0.0f), 1.0f));
        // The weight runs from -1/8 at s = 0 to -1/5 at s = 1, so s = 0 still sharpens and 1 + 4 *
        // wgt never falls below 0.2. With a centre of 0.6 among neighbours of 0.5 and s = 1, amp
        // is 0.816, wgt -0.163 and the result about 0.79.
        float wgt = amp * (-1.0f / (8.0f + (5.0f - 8.0f) * sc));
        float sum = at(x, y - 1, ch) + at(x - 1, y, ch) + at(x + 1, y, ch) + at(x, y + 1, ch);
        out[ch] = fmaxf((sum * wgt + at(x, y, ch)) / (1 + 4 * wgt), 0.0f);
    }
    out[3] = at(x, y, 3);
}

TEST_F(Passes, CasSharpensByTheNeighbourhoodsContrast)
{
    const uint32_t w = 24, h = 16;
    std::vector<uint8_t> in((size_t)w * h * 4);
    // A fixed seed gives the same noise on every run, so a mismatch can be reproduced.
    uint32_t seed = 12345;
    for (auto& b : in) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 24);
    }
    for (float s : {0.0f, 0.5f, 1.0f}) {
        Img& src = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 4, false);
        Img& dst = image(VK_FORMAT_R16G16B16A16_SFLOAT, w, h, 8, true);
        fill({{&src, in}});
        VkCommandBuffer cb = begin();
        ASSERT_EQ(vk_tmp_cas_record(cb, src.view, dst.view, w, h, s), 1);
        submit(cb);
        std::vector<uint8_t> o = read(dst);
        double changed = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                float want[4];
                cas_ref(in, w, h, s, x, y, want);
                for (int ch = 0; ch < 4; ch++) {
                    uint16_t v;
                    memcpy(&v, &o[((size_t)y * w + x) * 8 + ch * 2], 2);
                    ASSERT_NEAR(half_to_float(v), want[ch], 2e-3 + want[ch] * 1e-3)
                        << "s " << s << " x " << x << " y " << y << " ch " << ch;
                    // Sums how far the reference, not the pass's output, moves from the input.
                    // Together with the comparison above it rules out a match that only holds
                    // because nothing was sharpened.
                    if (ch < 3)
                        changed += fabs(want[ch] - in[((size_t)y * w + x) * 4 + ch] / 255.0f);
                }
            }
        EXPECT_GT(changed, 1.0) << "sharpening changes a noisy picture";
    }
}

TEST_F(Passes, AlphaIsCarriedIntoTheUpscaledPictureBilinearlyWithTheJitter)
{
    const uint32_t w = 8, h = 6, ow = 16, oh = 12;
    std::vector<uint8_t> in((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            in[(y * w + x) * 4 + 3] = (uint8_t)(x * 30 + y * 7);
    const struct {
        uint32_t ow, oh;
        float jx, jy;
    } cases[] = {{ow, oh, 0.0f, 0.0f}, {ow, oh, 0.25f, -1.0f / 6}, {w, h, 0.3f, 0.3f}};
    // The cases are upscaling without jitter, upscaling with it, and equal sizes, where the jitter
    // passed in must have no effect.
    for (const auto& c : cases) {
        Img& src = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 4, false);
        Img& dst = image(VK_FORMAT_R16G16B16A16_SFLOAT, c.ow, c.oh, 8, true);
        std::vector<uint16_t> start((size_t)c.ow * c.oh * 4, 0x3800);   // 0.5 everywhere
        fill({{&src, in}, {&dst, bytes(start)}});
        VkCommandBuffer cb = begin();
        ASSERT_EQ(vk_tmp_alpha_record(cb, src.view, dst.view, w, h, c.ow, c.oh, c.jx, c.jy), 1);
        submit(cb);
        std::vector<uint8_t> o = read(dst);
        auto a = [&](int x, int y) {
            x = x < 0 ? 0 : x >= (int)w ? (int)w - 1 : x;
            y = y < 0 ? 0 : y >= (int)h ? (int)h - 1 : y;
            return in[((size_t)y * w + x) * 4 + 3] / 255.0;
        };
        for (uint32_t y = 0; y < c.oh; y++)
            for (uint32_t x = 0; x < c.ow; x++) {
                double px = x, py = y;
                if (c.ow != w || c.oh != h) {
                    // Maps the output pixel's centre to source pixels and adds the jitter, itself
                    // in source pixels. For x = 5, 8 to 16 wide and jx = 0.25, px is 2.5, halfway
                    // between columns 2 and 3.
                    px = (x + 0.5) * w / c.ow - 0.5 + c.jx;
                    py = (y + 0.5) * h / c.oh - 0.5 + c.jy;
                }
                // floor matters at the border: x = 0 without jitter gives px = -0.25, so ix = -1
                // and fx = 0.75, and the clamp in a() makes both columns the first one. Truncation
                // would give a negative weight instead.
                int ix = (int)floor(px), iy = (int)floor(py);
                double fx = px - ix, fy = py - iy;
                double top = a(ix, iy) * (1 - fx) + a(ix + 1, iy) * fx;
                double bot = a(ix, iy + 1) * (1 - fx) + a(ix + 1, iy + 1) * fx;
                double want = top * (1 - fy) + bot * fy;
                uint16_t v[4];
                memcpy(v, &o[((size_t)y * c.ow + x) * 8], 8);
                for (int ch = 0; ch < 3; ch++)
                    ASSERT_EQ(half_to_float(v[ch]), 0.5f) << "the colour is kept";
                ASSERT_NEAR(half_to_float(v[3]), want, 2e-3) << "x " << x << " y " << y << " jitter " << c.jx;
            }
    }
}

}  // namespace
