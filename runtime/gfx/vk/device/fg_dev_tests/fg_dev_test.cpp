// Frame generation's own engine on lavapipe, against a CPU model of its
// passes written here (luminance pyramid with half-float levels, the three
// flow levels with their medians, the synthesis): a textured picture moved
// 5 px right gives full-level vectors of (5, 0) and an in-between picture
// equal to the picture moved 2.5 px; equal pictures give zero vectors from
// every search (the last level's sub-pixel fit only moves them by what the
// cost around zero says) and made pictures within 3/255 of the input; a 1x1
// picture still makes one vector. The driver: the first
// picture comes back alone, the next with its made pictures and the step; a
// failed submit leaves the slot's fence signalled and starts a new pair; a
// timed-out slot wait counts for no release and keeps the slot; a release
// before set-up runs at once, after it at the release; a capture of
// generation 1000 makes its buffer at 880 and writes 1000 to 1003; on a
// queue of its own (a fake second queue sent on to the real one) the copies,
// the generation and a plain present's wait are chained by the two timeline
// semaphores, and after a failed generation there the slot and the
// releases wait for its copies; the compute occupancy priority from its
// setting on a device that offers it (faked); an engine whose hand-over
// makes nothing (FSR 3.1, and DLSS Frame Generation here, without the
// upscaler's folder) gives the own flow's pictures and says so once; a
// menu's frames pause generation; the HUD pass against its rule worked in
// Python (hud_rule.py). All under the validation layer without a message.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_int.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "gfx/vk/device/vk_hooks.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "vk_offscreen.h"

namespace {

float half(float f) { return _cvtsh_ss(_cvtss_sh(f, 0)); }

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A single-channel or two-channel float image, row-major.
struct Plane {
    int w = 0, h = 0, ch = 1;
    std::vector<float> v;
    Plane() = default;
    Plane(int w_, int h_, int c_) : w(w_), h(h_), ch(c_), v((size_t)w_ * h_ * c_) {}
    float& at(int x, int y, int c = 0) { return v[((size_t)y * w + x) * ch + c]; }
    float get(int x, int y, int c = 0) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return v[((size_t)y * w + x) * ch + c];
    }
};

// RGBA8 picture.
struct Rgba {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    float get(int x, int y, int c) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return px[((size_t)y * w + x) * 4 + c] / 255.0f;
    }
    // Bilinear, clamp to edge, at normalised coordinates.
    float sample(float u, float v, int c) const
    {
        float x = u * w - 0.5f, y = v * h - 0.5f;
        int x0 = (int)floorf(x), y0 = (int)floorf(y);
        float fx = x - x0, fy = y - y0;
        return (get(x0, y0, c) * (1 - fx) + get(x0 + 1, y0, c) * fx) * (1 - fy) +
               (get(x0, y0 + 1, c) * (1 - fx) + get(x0 + 1, y0 + 1, c) * fx) * fy;
    }
};

// Value noise on lattices of 5 and 11 px, smooth between lattice points, so
// that a picture moved by a fraction of a pixel is defined exactly.
double lattice(int i, int j, int seed)
{
    uint32_t h = (uint32_t)i * 73856093u ^ (uint32_t)j * 19349663u ^ (uint32_t)seed * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffff) / 65535.0;
}
double smooth_noise(double x, double y, double cell, int seed)
{
    double gx = x / cell, gy = y / cell;
    int i = (int)floor(gx), j = (int)floor(gy);
    double fx = gx - i, fy = gy - j;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    double a = lattice(i, j, seed), b = lattice(i + 1, j, seed), c = lattice(i, j + 1, seed),
           d = lattice(i + 1, j + 1, seed);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}
Rgba textured(int w, int h, double shift)
{
    Rgba p{w, h, std::vector<uint8_t>((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) {
                double xs = x + 0.5 - shift, ys = y + 0.5;
                double v = 0.15 + 0.5 * smooth_noise(xs, ys, 5, c) + 0.3 * smooth_noise(xs, ys, 11, c + 7);
                p.px[((size_t)y * w + x) * 4 + c] = c == 3 ? 255 : (uint8_t)lrint(std::clamp(v, 0.0, 1.0) * 255);
            }
    return p;
}

// ---- the CPU model of the passes --------------------------------------------------------

Plane luma_full(const Rgba& p)
{
    Plane o(p.w, p.h, 1);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            o.at(x, y) = half(0.299f * p.get(x, y, 0) + 0.587f * p.get(x, y, 1) + 0.114f * p.get(x, y, 2));
    return o;
}
Plane luma_down(const Plane& s, int w, int h)
{
    Plane o(w, h, 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float sum = 0;
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++)
                    sum += s.get(std::min(4 * x + i, s.w - 1), std::min(4 * y + j, s.h - 1));
            o.at(x, y) = half(sum / 16.0f);
        }
    return o;
}

struct Level {
    int B, R, RAD, PRIOR, STEP, SUB, SHIFT;
};

Plane flow_level(const Level& L, const Plane& prev, const Plane& cur, const Plane* prior, int w, int h, float scale,
                 float lambda, float bias)
{
    Plane o(w, h, 2);
    const int N = 2 * L.R, W = 2 * L.RAD + 1;
    std::vector<float> P((size_t)N * N), cost((size_t)W * W);
    for (int gy = 0; gy < h; gy++)
        for (int gx = 0; gx < w; gx++) {
            int ox = L.B * gx + L.B / 2 - L.R * L.STEP, oy = L.B * gy + L.B / 2 - L.R * L.STEP;
            for (int k = 0; k < N * N; k++)
                P[k] = prev.get(ox + L.STEP * (k % N), oy + L.STEP * (k / N));
            float qx = 0, qy = 0;
            if (L.PRIOR) {
                qx = floorf(prior->get(gx >> L.SHIFT, gy >> L.SHIFT, 0) / scale + 0.5f);
                qy = floorf(prior->get(gx >> L.SHIFT, gy >> L.SHIFT, 1) / scale + 0.5f);
            }
            bool inside = fabsf(qx) <= L.RAD && fabsf(qy) <= L.RAD;
            float best = 1e9f, bx = 0, by = 0;
            int bi = -1;
            for (int i = inside ? 0 : -1; i < W * W; i++) {
                float dx = i < 0 ? 0 : qx + (float)(i % W) - L.RAD, dy = i < 0 ? 0 : qy + (float)(i / W) - L.RAD;
                float s = 0;
                for (int k = 0; k < N * N; k++)
                    s += fabsf(P[k] - cur.get(ox + (int)dx + L.STEP * (k % N), oy + (int)dy + L.STEP * (k / N)));
                float e = s / (float)(N * N);
                if (dx == 0 && dy == 0 && !(qx == 0 && qy == 0))
                    e += bias;
                else
                    e += lambda * scale * (fabsf(dx - qx) + fabsf(dy - qy));
                if (i >= 0)
                    cost[i] = e;
                if (e < best) {
                    best = e;
                    bi = i;
                    bx = dx;
                    by = dy;
                }
            }
            if (L.SUB && bi >= 0) {
                int col = bi % W, row = bi / W;
                float c = cost[bi];
                if (col > 0 && col < W - 1) {
                    float l = cost[bi - 1], r = cost[bi + 1], den = l - 2 * c + r;
                    if (den > 1e-6f)
                        bx += std::clamp(0.5f * (l - r) / den, -0.5f, 0.5f);
                }
                if (row > 0 && row < W - 1) {
                    float u = cost[bi - W], d = cost[bi + W], den = u - 2 * c + d;
                    if (den > 1e-6f)
                        by += std::clamp(0.5f * (u - d) / den, -0.5f, 0.5f);
                }
            }
            o.at(gx, gy, 0) = half(bx * scale);
            o.at(gx, gy, 1) = half(by * scale);
        }
    return o;
}

Plane median(const Plane& s)
{
    Plane o(s.w, s.h, 2);
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            for (int c = 0; c < 2; c++) {
                float v[9];
                for (int k = 0; k < 9; k++)
                    v[k] = s.get(x + k % 3 - 1, y + k / 3 - 1, c);
                std::nth_element(v, v + 4, v + 9);
                o.at(x, y, c) = v[4];
            }
    return o;
}

float smoothstep(float a, float b, float x)
{
    float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Bilinear sample of a flow plane at normalised coordinates.
float flow_sample(const Plane& f, float u, float v, int c)
{
    float x = u * f.w - 0.5f, y = v * f.h - 0.5f;
    int x0 = (int)floorf(x), y0 = (int)floorf(y);
    float fx = x - x0, fy = y - y0;
    return (f.get(x0, y0, c) * (1 - fx) + f.get(x0 + 1, y0, c) * fx) * (1 - fy) +
           (f.get(x0, y0 + 1, c) * (1 - fx) + f.get(x0 + 1, y0 + 1, c) * fx) * fy;
}

Rgba synth(const Rgba& a, const Rgba& b, const Plane& flow, float t)
{
    Rgba o{a.w, a.h, std::vector<uint8_t>(a.px.size())};
    float fx = 1.0f / (16.0f * flow.w), fy = 1.0f / (16.0f * flow.h);
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            float cx = x + 0.5f, cy = y + 0.5f;
            float best = 1e9f, ba[4] = {}, bb[4] = {};
            for (int i = 0; i < 11; i++) {
                float vx = 0, vy = 0;
                if (i == 0) {
                    vx = flow_sample(flow, cx * fx, cy * fy, 0);
                    vy = flow_sample(flow, cx * fx, cy * fy, 1);
                } else if (i < 10) {
                    int gx = x / 16 + (i - 1) % 3 - 1, gy = y / 16 + (i - 1) / 3 - 1;
                    vx = flow.get(gx, gy, 0);
                    vy = flow.get(gx, gy, 1);
                }
                float A[4], Bv[4], e = 0;
                for (int c = 0; c < 4; c++) {
                    A[c] = a.sample((cx - t * vx) / a.w, (cy - t * vy) / a.h, c);
                    Bv[c] = b.sample((cx + (1 - t) * vx) / a.w, (cy + (1 - t) * vy) / a.h, c);
                    if (c < 3)
                        e = std::max(e, fabsf(A[c] - Bv[c]));
                }
                e += i > 0 ? 0.01f : 0.0f;
                if (e < best) {
                    best = e;
                    memcpy(ba, A, sizeof A);
                    memcpy(bb, Bv, sizeof Bv);
                }
            }
            float conf = 1 - smoothstep(0.08f, 0.25f, best);
            for (int c = 0; c < 4; c++) {
                float nr = t < 0.5f ? ba[c] : bb[c], bl = ba[c] * (1 - t) + bb[c] * t;
                float v = c == 3 ? 1.0f : nr * (1 - conf) + bl * conf;
                o.px[((size_t)y * a.w + x) * 4 + c] = (uint8_t)lrintf(std::clamp(v, 0.0f, 1.0f) * 255);
            }
        }
    return o;
}

// The whole model: the final (median) flow from prev to cur.
Plane model_flow(const Rgba& prev, const Rgba& cur)
{
    int w = prev.w, h = prev.h, gw = (w + 15) / 16, gh = (h + 15) / 16, qw = (w + 3) / 4, qh = (h + 3) / 4;
    Plane lf[2] = {luma_full(prev), luma_full(cur)};
    Plane lq[2] = {luma_down(lf[0], qw, qh), luma_down(lf[1], qw, qh)};
    Plane le[2] = {luma_down(lq[0], gw, gh), luma_down(lq[1], gw, gh)};
    const float l = 0.0001f, b = 0.003f;
    Plane f0 = flow_level({2, 4, 8, 0, 1, 0, 0}, le[0], le[1], nullptr, (gw + 1) / 2, (gh + 1) / 2, 16, l, b);
    Plane f1 = median(f0);
    Plane f2 = flow_level({4, 4, 3, 1, 1, 0, 1}, lq[0], lq[1], &f1, gw, gh, 4, l, b);
    Plane f3 = median(f2);
    Plane f4 = flow_level({16, 4, 2, 1, 2, 1, 0}, lf[0], lf[1], &f3, gw, gh, 1, l, b);
    return median(f4);
}

double psnr(const Rgba& a, const Rgba& b, int margin)
{
    double se = 0;
    size_t n = 0;
    for (int y = margin; y < a.h - margin; y++)
        for (int x = margin; x < a.w - margin; x++)
            for (int c = 0; c < 3; c++) {
                double d = a.get(x, y, c) - b.get(x, y, c);
                se += d * d;
                n++;
            }
    return se == 0 ? 200 : 10 * log10(1.0 / (se / n));
}

// ---- the device side -------------------------------------------------------------------

// An RGBA8 source image in GENERAL layout, as the present finds the game's.
struct Source {
    VkOffscreen o;
    bool make(const Rgba& p)
    {
        if (!o.make(VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)p.w, (uint32_t)p.h, 4))
            return false;
        o.write(p.px);
        VkCommandBuffer cb = o.begin();
        o.upload(cb);
        vk_test_barrier(cb, o.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        vkEndCommandBuffer(cb);
        return submit_wait(cb);
    }
    bool submit_wait(VkCommandBuffer cb)
    {
        VkCtx* c = vk_ctx();
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        bool ok = vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS &&
                  vkQueueWaitIdle(c->gfx_queue) == VK_SUCCESS;
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, o.pool, 1, &cb);
        return ok;
    }
    void drop() { o.drop(); }
};

// Copies a GENERAL image of the frame-generation set (w x h, bpp bytes a
// pixel) to the host.
std::vector<uint8_t> read_image(VkImage img, int w, int h, int bpp)
{
    VkCtx* c = vk_ctx();
    VkBuffer buf;
    VmaAllocation ba;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = (VkDeviceSize)w * h * bpp;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    EXPECT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &ba, nullptr), VK_SUCCESS);
    VkCommandPool pool;
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    vkCreateCommandPool(c->device, &pi, nullptr, &pool);
    VkCommandBuffer cb;
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    vkAllocateCommandBuffers(c->device, &cai, &cb);
    VkCommandBufferBeginInfo bb{};
    bb.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bb);
    vk_test_barrier(cb, img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy bc{};
    bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bc.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &bc);
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                          VK_ACCESS_2_HOST_READ_BIT);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    std::vector<uint8_t> out((size_t)w * h * bpp);
    void* m = nullptr;
    vmaInvalidateAllocation(c->vma, ba, 0, VK_WHOLE_SIZE);
    vmaMapMemory(c->vma, ba, &m);
    memcpy(out.data(), m, out.size());
    vmaUnmapMemory(c->vma, ba);
    vmaDestroyBuffer(c->vma, buf, ba);
    vkDestroyCommandPool(c->device, pool, nullptr);
    return out;
}

Rgba read_rgba(VkImage img, int w, int h) { return Rgba{w, h, read_image(img, w, h, 4)}; }

Plane read_flow(int level)
{
    unsigned gw = 0, gh = 0;
    VkImage img = vk_fg_flow(level, &gw, &gh);
    EXPECT_NE(img, VK_NULL_HANDLE);
    std::vector<uint8_t> raw = read_image(img, (int)gw, (int)gh, 4);
    Plane p((int)gw, (int)gh, 2);
    const uint16_t* q = (const uint16_t*)raw.data();
    for (size_t i = 0; i < p.v.size(); i++)
        p.v[i] = _cvtsh_ss(q[i]);
    return p;
}

int g_mult = 2;
int forced_mult(int* fallback)
{
    *fallback = g_mult;
    return g_mult;
}
int g_fail_next = 0;
VkResult failing_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    if (g_fail_next) {
        g_fail_next = 0;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return vkQueueSubmit2(q, 1, s, f);
}

struct FgDev : ::testing::Test {
    VkCtx* c = nullptr;
    long errors0 = 0;
    VkCommandPool pool = VK_NULL_HANDLE;

    void SetUp() override
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            GTEST_SKIP() << "needs lavapipe and the layer of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_FG_ENGINE");
        unsetenv("QELT_FG_TEST");
        vk_set_offscreen();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        errors0 = vk_validation_errors_total();
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
    }
    void TearDown() override
    {
        vk_fg_mult_seam = nullptr;
        vk_fg_submit_seam = nullptr;
        vk_fg_gpa_seam = nullptr;
        vk_fg_wait_ns_seam = 0;
        if (c) {
            vk_fg_release();
            vkDestroyCommandPool(c->device, pool, nullptr);
            EXPECT_EQ(vk_validation_errors_total(), errors0);
        }
    }

    // One vk_fg_record of src with made pictures, submitted and waited for.
    int record(const Source& s, int w, int h, int made, VkImage* out, int* ow, int* oh)
    {
        VkCommandBuffer cb;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(c->device, &ai, &cb);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        int n = vk_fg_record(cb, s.o.img, w, h, nullptr, made, out, ow, oh);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
        return n;
    }
};

TEST_F(FgDev, AShiftedPictureGivesItsVectorAndTheHalfwayPicture)
{
    const int w = 160, h = 96;
    Rgba a = textured(w, h, 0), b = textured(w, h, 5);
    Source sa, sb;
    ASSERT_TRUE(sa.make(a));
    ASSERT_TRUE(sb.make(b));
    VkImage out[4];
    int ow = 0, oh = 0;
    ASSERT_EQ(record(sa, w, h, 1, out, &ow, &oh), 1);   // first of a pair: alone
    EXPECT_EQ(read_rgba(out[0], w, h).px, a.px);
    ASSERT_EQ(record(sb, w, h, 1, out, &ow, &oh), 2);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);

    Plane want = model_flow(a, b), got = read_flow(5);
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    int same = 0, near5 = 0, inner = 0;
    for (int y = 0; y < got.h; y++)
        for (int x = 0; x < got.w; x++) {
            same += fabsf(got.get(x, y, 0) - want.get(x, y, 0)) < 0.02f &&
                    fabsf(got.get(x, y, 1) - want.get(x, y, 1)) < 0.02f;
            if (x > 0 && y > 0 && x < got.w - 1 && y < got.h - 1) {
                inner++;
                near5 += fabsf(got.get(x, y, 0) - 5) < 0.25f && fabsf(got.get(x, y, 1)) < 0.25f;
            }
        }
    EXPECT_GE(same, got.w * got.h * 9 / 10) << "vectors as the model's";
    EXPECT_EQ(near5, inner) << "inner vectors within 0.25 px of (5, 0)";

    Rgba made = read_rgba(out[0], w, h);
    Rgba model = synth(a, b, want, 0.5f);
    EXPECT_GT(psnr(made, model, 0), 40.0) << "the made picture against the model's";
    Rgba halfway = textured(w, h, 2.5);
    EXPECT_GT(psnr(made, halfway, 16), 35.0) << "the made picture against the picture moved 2.5 px";
    EXPECT_EQ(read_rgba(out[1], w, h).px, b.px) << "the game picture last";
    sa.drop();
    sb.drop();
}

TEST_F(FgDev, EqualPicturesAndTinyPicturesGiveZeroFlowAndTheInputBack)
{
    struct Row {
        int w, h, made;
    } rows[] = {{48, 32, 1}, {48, 32, 3}, {1, 1, 1}, {17, 1, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << ", " << r.made << " made");
        vk_fg_release();
        Rgba a = textured(r.w, r.h, 0);
        Source s;
        ASSERT_TRUE(s.make(a));
        VkImage out[4];
        int ow = 0, oh = 0;
        ASSERT_EQ(record(s, r.w, r.h, r.made, out, &ow, &oh), 1);
        ASSERT_EQ(record(s, r.w, r.h, r.made, out, &ow, &oh), r.made + 1);
        // The searches find zero at every level; only the full level's
        // sub-pixel fit moves off it, by what the cost's asymmetry around
        // zero says (as the model's).
        for (int level = 0; level < 4; level++) {
            Plane f = read_flow(level);
            EXPECT_GE(f.w, 1);
            for (float v : f.v)
                EXPECT_EQ(v, 0.0f) << "level " << level;
        }
        Plane want = model_flow(a, a), got = read_flow(5);
        ASSERT_EQ(got.v.size(), want.v.size());
        for (size_t i = 0; i < got.v.size(); i++) {
            EXPECT_LT(fabsf(got.v[i]), 0.5f);
            EXPECT_NEAR(got.v[i], want.v[i], 0.02f) << "component " << i;
        }
        unsigned gw = 0, gh = 0;
        vk_fg_flow(5, &gw, &gh);
        EXPECT_EQ(gw, (unsigned)(r.w + 15) / 16);
        EXPECT_EQ(gh, (unsigned)(r.h + 15) / 16);
        EXPECT_EQ(read_rgba(out[r.made], r.w, r.h).px, a.px) << "the game picture";
        for (int i = 0; i < r.made; i++) {
            Rgba m = read_rgba(out[i], r.w, r.h);
            int worst = 0;
            for (size_t k = 0; k < m.px.size(); k++)
                worst = std::max(worst, abs((int)m.px[k] - (int)a.px[k]));
            EXPECT_LE(worst, 3) << "made picture " << i << " strays from the input";
        }
        s.drop();
    }
}

TEST_F(FgDev, TheDriverPairsPicturesStepsThemAndSurvivesAFailedSubmit)
{
    vk_fg_mult_seam = forced_mult;
    vk_fg_submit_seam = failing_submit;
    const int w = 64, h = 48;
    Rgba a = textured(w, h, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow = 0, oh = 0;
    uint64_t step = 0, at = 1000000000ull;
    const uint64_t frame = 16666667;
    struct Row {
        int mult;
        bool fail;
        int want;
        const char* what;
    } rows[] = {
        {2, false, 1, "the first picture alone"},
        {2, false, 2, "then with one made"},
        {4, false, 4, "three made"},
        {3, true, 0, "a failed submit: presented as it is"},
        {3, false, 1, "a new pair after it"},
        {3, false, 3, "two made"},
        {1, false, 0, "off"},
        {2, false, 1, "back: a new pair"},
        {2, false, 2, ""},
        {2, false, 2, ""},
        {2, false, 2, "every slot reused after the failure"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g_mult = r.mult;
        g_fail_next = r.fail;
        at += frame;
        step = 0;
        int n = vk_fg_frame(s.o.img, w, h, nullptr, at, out, &ow, &oh, &step);
        ASSERT_EQ(n, r.want);
        if (n > 0)
            EXPECT_EQ(step, fg_step_ns(fg_state.interval, 1, n));
        if (r.fail) {
            // The failed slot's fence is signalled again: its next use does
            // not wait out the time-out.
            int slot = (int)((fg_state.n - 1) % 4);
            EXPECT_EQ(vkGetFenceStatus(c->device, fg_state.fence[slot]), VK_SUCCESS);
        }
    }
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    EXPECT_EQ(fg_state.made_total, 1u + 3u + 2u + 1u + 1u + 1u);
    s.drop();
}

// The GPU time of every submitted generation is read once, in batches of
// sixteen once they are done: over 40 generations with one failed submit,
// those up to the 32nd count (all but the failed one), each taking time.
TEST_F(FgDev, EverySubmittedGenerationsGpuTimeIsReadOnce)
{
    vk_fg_mult_seam = forced_mult;
    vk_fg_submit_seam = failing_submit;
    g_mult = 2;
    const int w = 32, h = 32;
    Source s;
    ASSERT_TRUE(s.make(textured(w, h, 0)));
    ASSERT_TRUE(fg_init(c));
    if (!fg_state.qp)
        GTEST_SKIP() << "no timestamps on this device";
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    for (int f = 1; f <= 40; f++) {
        g_fail_next = f == 10;
        at += 16666667;
        vk_fg_frame(s.o.img, w, h, nullptr, at, out, &ow, &oh, &step);
    }
    EXPECT_EQ(fg_state.n, 40u);
    EXPECT_EQ(fg_state.gpu_n, 31u);
    EXPECT_GT(fg_state.gpu_sum, 0.0);
    EXPECT_GE(fg_state.gpu_max * 31, fg_state.gpu_sum);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    s.drop();
}

// A submission that reports success and sends nothing: the slot's fence
// stays unsignalled, as for a generation the GPU never finishes.
int g_swallow_next = 0;
VkResult swallowing_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    if (g_swallow_next) {
        g_swallow_next = 0;
        return VK_SUCCESS;
    }
    return vkQueueSubmit2(q, 1, s, f);
}

TEST_F(FgDev, ATimedOutSlotWaitNeitherCountsForTheReleasesNorSkipsTheSlot)
{
    int ran = 0;
    auto bump = [](void* a) { ++*(int*)a; };
    vk_fg_mult_seam = forced_mult;
    vk_fg_submit_seam = swallowing_submit;
    vk_fg_wait_ns_seam = 20000000;   // 20 ms
    g_mult = 2;
    Rgba a = textured(16, 16, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    auto frame = [&](uint64_t game_frame, int mult) {
        // Every generation sent is done first: on a loaded machine one may
        // take longer than the short bound, and only the one never sent is
        // to time out.
        vk_queue_lock();
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vk_fg_game_frame = game_frame;
        g_mult = mult;
        at += 16666667;
        return vk_fg_frame(s.o.img, 16, 16, nullptr, at, out, &ow, &oh, &step);
    };
    ASSERT_EQ(frame(1, 2), 1);
    for (uint64_t f = 2; f <= 4; f++)
        ASSERT_EQ(frame(f, 2), 2) << "slots 1 to 3";
    g_swallow_next = 1;
    ASSERT_EQ(frame(5, 2), 2) << "slot 0 again: this one never finishes";
    vk_fg_retire(6, bump, &ran);
    for (uint64_t f = 6; f <= 8; f++)
        ASSERT_EQ(frame(f, 2), 2) << "slots 1 to 3; the release is due from the first";
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame(9, 2), 0) << "slot 0: its wait times out";
    EXPECT_EQ(frame(10, 2), 0) << "the same slot once more, not the next";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vk: frame generation: fence wait timed out"), std::string::npos) << err;
    EXPECT_EQ(frame(11, 1), 0);   // a drain with slot 0 still in flight
    EXPECT_EQ(ran, 0) << "released while slot 0's generation may still read the image";
    EXPECT_EQ(fg_state.n, 8u);
    // Slot 0 finishes; the release goes with the next drain.
    vk_queue_lock();
    ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 0, nullptr, fg_state.fence[0]), VK_SUCCESS);
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    EXPECT_EQ(frame(12, 2), 1);
    EXPECT_EQ(ran, 1);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    s.drop();
}

TEST_F(FgDev, ReleasesRunAtOnceBeforeSetUpAndAtTheReleaseAfter)
{
    int ran = 0;
    auto bump = [](void* a) { ++*(int*)a; };
    vk_fg_release();
    vk_fg_retire(100, bump, &ran);
    EXPECT_EQ(ran, 1) << "never set up: at once";

    vk_fg_mult_seam = forced_mult;
    g_mult = 2;
    Rgba a = textured(32, 32, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step;
    vk_fg_game_frame = 1;
    ASSERT_EQ(vk_fg_frame(s.o.img, 32, 32, nullptr, 1000000000ull, out, &ow, &oh, &step), 1);
    vk_fg_retire(100, bump, &ran);
    vk_fg_retire(2, bump, &ran);
    EXPECT_EQ(ran, 1) << "set up: deferred";
    vk_fg_game_frame = 2;
    ASSERT_GE(vk_fg_frame(s.o.img, 32, 32, nullptr, 1016666667ull, out, &ow, &oh, &step), 1);
    EXPECT_LE(ran, 2) << "frame 100's release is not due";
    vk_fg_release();
    EXPECT_EQ(ran, 3) << "the release runs every one";
    s.drop();
}

TEST_F(FgDev, ACaptureBuffersAt120BeforeAndWritesFourGenerations)
{
    char dir[] = "/tmp/qelt_fg_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("QELT_FG_DUMP", "1000", 1);
    setenv("QELT_FG_DUMP_DIR", dir, 1);
    vk_fg_release();   // the capture settings are read at set-up
    vk_fg_mult_seam = forced_mult;
    g_mult = 2;
    const int w = 16, h = 16;
    Rgba a = textured(w, h, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1005; i++) {
        at += 16666667;
        vk_fg_game_frame = (uint64_t)i + 1;
        ASSERT_EQ(vk_fg_frame(s.o.img, w, h, nullptr, at, out, &ow, &oh, &step), i == 0 ? 1 : 2);
    }
    std::string log = testing::internal::GetCapturedStderr();
    unsetenv("QELT_FG_DUMP");
    unsetenv("QELT_FG_DUMP_DIR");
    EXPECT_NE(log.find("fg capture: readback prewarmed at counter 880 for 1000"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: frame generation: game frames 1000-1003 written to " + std::string(dir)),
              std::string::npos);
    // The game picture's copy as PNG: the same bytes as the input written
    // by the PNG writer here.
    std::string want = std::string(dir) + "/want.png";
    ASSERT_EQ(rt_write_png(want.c_str(), a.px.data(), w, h), 1);
    std::vector<uint8_t> wb = read_file(want);
    for (int k = 1000; k < 1004; k++)
        for (char letter : {'g', 'm'}) {
            std::string p = std::string(dir) + "/" + letter + std::to_string(k) + ".png";
            std::vector<uint8_t> got = read_file(p);
            EXPECT_FALSE(got.empty()) << p;
            if (letter == 'g')
                EXPECT_EQ(got, wb) << p;
            unlink(p.c_str());
        }
    EXPECT_TRUE(read_file(std::string(dir) + "/g999.png").empty());
    EXPECT_TRUE(read_file(std::string(dir) + "/g1004.png").empty());
    unlink(want.c_str());
    rmdir(dir);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    s.drop();
}

// A second queue of the graphics family, faked: a handle of its own that the
// submission seam sends on to the one real queue, recording every batch.
VkQueue fake_fg_queue() { return (VkQueue)(uintptr_t)0xf6f6; }
struct Batch {
    bool fg;   // on the fake frame-generation queue
    std::vector<std::pair<VkSemaphore, uint64_t>> waits, signals;
    int cbs;
    bool fenced;
};
std::vector<Batch> g_batches;
VkResult recording_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    Batch b{q == fake_fg_queue(), {}, {}, (int)s->commandBufferInfoCount, f != VK_NULL_HANDLE};
    for (uint32_t i = 0; i < s->waitSemaphoreInfoCount; i++)
        b.waits.push_back({s->pWaitSemaphoreInfos[i].semaphore, s->pWaitSemaphoreInfos[i].value});
    for (uint32_t i = 0; i < s->signalSemaphoreInfoCount; i++)
        b.signals.push_back({s->pSignalSemaphoreInfos[i].semaphore, s->pSignalSemaphoreInfos[i].value});
    g_batches.push_back(b);
    return vkQueueSubmit2(vk_ctx()->gfx_queue, 1, s, f);
}

TEST_F(FgDev, OnAQueueOfItsOwnTheCopiesGoFirstAndAPlainPresentWaitsForTheGeneration)
{
    VkQueue real = c->fg_queue;
    vk_fg_release();
    c->fg_queue = fake_fg_queue();
    vk_fg_mult_seam = forced_mult;
    vk_fg_submit_seam = recording_submit;
    g_batches.clear();
    const int w = 32, h = 32;
    Rgba a = textured(w, h, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    struct Row {
        int mult, want;
    } rows[] = {{2, 1}, {2, 2}, {1, 0}, {1, 0}, {2, 1}};
    for (const Row& r : rows) {
        g_mult = r.mult;
        at += 16666667;
        ASSERT_EQ(vk_fg_frame(s.o.img, w, h, nullptr, at, out, &ow, &oh, &step), r.want);
        if (r.want)
            EXPECT_EQ(vk_fg_queue(), fake_fg_queue());
    }
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    VkSemaphore xsem = fg_state.xsem, fsem = fg_state.fsem;
    c->fg_queue = real;
    ASSERT_TRUE(xsem && fsem);
    // Per generation: the copies on the graphics queue (waiting for the last
    // generation from the second on), then the generation on its own queue
    // after them, fenced; the first pause waits once for the last
    // generation, the second has nothing to wait for.
    ASSERT_EQ(g_batches.size(), 2u + 2u + 1u + 2u);
    auto one = [](VkSemaphore s, uint64_t v) { return std::vector<std::pair<VkSemaphore, uint64_t>>{{s, v}}; };
    std::vector<std::pair<VkSemaphore, uint64_t>> none;
    struct Want {
        bool fg;
        std::vector<std::pair<VkSemaphore, uint64_t>> waits, signals;
        bool fenced;
    } want[] = {
        {false, none, one(xsem, 1), false},
        {true, one(xsem, 1), one(fsem, 1), true},
        {false, one(fsem, 1), one(xsem, 2), false},
        {true, one(xsem, 2), one(fsem, 2), true},
        {false, one(fsem, 2), none, false},   // the pause: ordered behind generation 2
        {false, one(fsem, 2), one(xsem, 3), false},
        {true, one(xsem, 3), one(fsem, 3), true},
    };
    for (size_t i = 0; i < g_batches.size(); i++) {
        SCOPED_TRACE(testing::Message() << "batch " << i);
        EXPECT_EQ(g_batches[i].fg, want[i].fg);
        EXPECT_EQ(g_batches[i].waits, want[i].waits);
        EXPECT_EQ(g_batches[i].signals, want[i].signals);
        EXPECT_EQ(g_batches[i].fenced, want[i].fenced);
    }
    vk_fg_release();
    s.drop();
}

// On the fake second queue: the copy batch armed by g_hold_next waits, besides
// its own waits, for g_hold (signalled by the test), and the generation
// after it fails.
VkSemaphore g_hold;
int g_hold_next;
VkResult holding_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    VkQueue real = vk_ctx()->gfx_queue;
    if (q == fake_fg_queue() && g_hold_next) {
        g_hold_next = 0;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (q != fake_fg_queue() && g_hold_next && s->commandBufferInfoCount) {
        const VkSemaphoreSubmitInfo* w0 = s->pWaitSemaphoreInfos;
        std::vector<VkSemaphoreSubmitInfo> w(w0, w0 + s->waitSemaphoreInfoCount);
        VkSemaphoreSubmitInfo h{};
        h.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        h.semaphore = g_hold;
        h.value = 1;
        h.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        w.push_back(h);
        VkSubmitInfo2 x = *s;
        x.waitSemaphoreInfoCount = (uint32_t)w.size();
        x.pWaitSemaphoreInfos = w.data();
        return vkQueueSubmit2(real, 1, &x, f);
    }
    return vkQueueSubmit2(real, 1, s, f);
}

TEST_F(FgDev, AfterAFailedSubmitOnItsOwnQueueTheSlotWaitsForItsCopies)
{
    VkQueue real = c->fg_queue;
    vk_fg_release();
    c->fg_queue = fake_fg_queue();
    vk_fg_mult_seam = forced_mult;
    vk_fg_submit_seam = holding_submit;
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    ASSERT_EQ(vkCreateSemaphore(c->device, &si, nullptr, &g_hold), VK_SUCCESS);
    int ran = 0;
    auto bump = [](void* a) { ++*(int*)a; };
    const int w = 32, h = 32;
    Rgba a = textured(w, h, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    auto frame = [&](uint64_t game_frame, int mult) {
        vk_fg_game_frame = game_frame;
        g_mult = mult;
        at += 16666667;
        return vk_fg_frame(s.o.img, w, h, nullptr, at, out, &ow, &oh, &step);
    };
    ASSERT_EQ(frame(1, 2), 1);
    g_hold_next = 1;
    ASSERT_EQ(frame(2, 2), 0) << "slot 1: the copies sent and held, the generation failed";
    vk_fg_retire(2, bump, &ran);
    ASSERT_EQ(vkWaitForFences(c->device, 4, fg_state.fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
    EXPECT_EQ(frame(3, 1), 0);   // a drain: every fence signalled, the copies not done
    EXPECT_EQ(ran, 0) << "released while the held copies may still read the image";
    // Slot 1's next use comes before the copies are let go.
    std::thread release_hold([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        VkSemaphoreSignalInfo sg{};
        sg.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        sg.semaphore = g_hold;
        sg.value = 1;
        vkSignalSemaphore(c->device, &sg);
    });
    std::vector<int> got;
    for (uint64_t f = 4; f <= 8; f++)
        got.push_back(frame(f, 2));
    release_hold.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 2, 2, 2})) << "slots 2, 3, 0, then 1 after its copies";
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    c->fg_queue = real;
    vk_fg_release();
    EXPECT_EQ(ran, 1);
    vkDestroySemaphore(c->device, g_hold, nullptr);
    s.drop();
}

// The occupancy entry point of a device that offers it, faked.
std::vector<std::pair<float, float>> g_occ;
void VKAPI_CALL fake_occupancy(VkCommandBuffer, const void* p)
{
    struct Params {
        VkStructureType sType;
        const void* pNext;
        float priority, throttling;
    };
    const Params* q = (const Params*)p;
    EXPECT_EQ((int)q->sType, 1000645000);
    g_occ.push_back({q->priority, q->throttling});
}
bool g_occ_missing;
PFN_vkVoidFunction VKAPI_CALL occupancy_gpa(VkDevice d, const char* name)
{
    if (strcmp(name, "vkCmdSetComputeOccupancyPriorityNV") == 0)
        return g_occ_missing ? nullptr : (PFN_vkVoidFunction)fake_occupancy;
    return vkGetDeviceProcAddr(d, name);
}

TEST_F(FgDev, TheOccupancyPriorityFromItsSettingOnDevicesThatOfferIt)
{
    struct Row {
        const char* setting;   // null: unset
        bool missing;
        const char* line;
        int calls;
        float priority, throttling;
    } rows[] = {
        {nullptr, false, "priority 0.25, throttling 0.00\n", 2, 0.25f, 0.0f},
        {"0.5,0.125", false, "priority 0.50, throttling 0.12", 2, 0.5f, 0.125f},
        {"off", false, "priority 0.00, throttling 0.00\n", 0, 0, 0},
        {"0.5,0.125", true, "priority 0.50, throttling 0.12 (no entry point)", 0, 0, 0},
    };
    int had = c->has_occupancy;
    vk_fg_mult_seam = forced_mult;
    vk_fg_gpa_seam = occupancy_gpa;
    g_mult = 2;
    Rgba a = textured(16, 16, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.setting ? r.setting : "unset");
        vk_fg_release();
        if (r.setting)
            setenv("QELT_FG_OCCUPANCY", r.setting, 1);
        else
            unsetenv("QELT_FG_OCCUPANCY");
        g_occ_missing = r.missing;
        g_occ.clear();
        c->has_occupancy = 1;
        VkImage out[8];
        int ow, oh;
        uint64_t step;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2; i++)
            vk_fg_frame(s.o.img, 16, 16, nullptr, 1000000000ull + 16666667ull * i, out, &ow, &oh, &step);
        std::string err = testing::internal::GetCapturedStderr();
        c->has_occupancy = had;
        EXPECT_NE(err.find(std::string("vk: frame generation's compute occupancy ") + r.line), std::string::npos)
            << err;
        ASSERT_EQ((int)g_occ.size(), r.calls) << "one a generation";
        for (auto& o : g_occ) {
            EXPECT_EQ(o.first, r.priority);
            EXPECT_EQ(o.second, r.throttling);
        }
    }
    unsetenv("QELT_FG_OCCUPANCY");
    vk_fg_gpa_seam = nullptr;
    vk_fg_release();
    s.drop();
}

TEST_F(FgDev, AnEngineThatMakesNothingFallsBackToTheOwnFlowOnce)
{
    struct Row {
        const char* engine;
        const char* line;
    } rows[] = {
        {"fsr3", "vk: FSR 3.1 made no frame; the native flow falls back to 2x"},
        {"dlss", "vk: DLSS Frame Generation made no frame; the native flow falls back to 2x"},
    };
    Rgba a = textured(32, 32, 0), b = textured(32, 32, 3);
    Source sa, sb;
    ASSERT_TRUE(sa.make(a));
    ASSERT_TRUE(sb.make(b));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.engine);
        vk_fg_release();
        setenv("QELT_FG_ENGINE", r.engine, 1);
        VkImage out[4];
        int ow, oh;
        testing::internal::CaptureStderr();
        EXPECT_EQ(record(sa, 32, 32, 1, out, &ow, &oh), 1);
        EXPECT_EQ(record(sb, 32, 32, 1, out, &ow, &oh), 2) << "the own flow's picture";
        EXPECT_EQ(record(sa, 32, 32, 1, out, &ow, &oh), 2);
        std::string err = testing::internal::GetCapturedStderr();
        size_t at = err.find(r.line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(r.line, at + 1), std::string::npos) << "said once";
    }
    unsetenv("QELT_FG_ENGINE");
    sa.drop();
    sb.drop();
}

// Game frames the upscaler reports as menu frames (no picture without the
// HUD came for them).
uint64_t g_menu_from = 0, g_menu_to = 0;
int menu_frames(uint64_t frame) { return frame >= g_menu_from && frame <= g_menu_to; }

// A menu pauses generation: its frames are presented as they are, the pause
// and the return are each said once with the frame and the count, and the
// first picture after it starts a new pair.
TEST_F(FgDev, AMenuPausesGenerationUntilItsFramesEnd)
{
    vk_fg_mult_seam = forced_mult;
    g_mult = 2;
    g_menu_from = 3, g_menu_to = 5;
    int (*kept)(uint64_t) = vk_device_hooks.tmp_fg_ui_frame;
    vk_device_hooks.tmp_fg_ui_frame = menu_frames;
    Rgba a = textured(32, 32, 0);
    Source s;
    ASSERT_TRUE(s.make(a));
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    const int want[] = {1, 2, 0, 0, 0, 1, 2};   // game frames 1 to 7
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 7; f++) {
        vk_fg_game_frame = f;
        at += 16666667;
        EXPECT_EQ(vk_fg_frame(s.o.img, 32, 32, nullptr, at, out, &ow, &oh, &step), want[f - 1]) << "game frame " << f;
    }
    std::string err = testing::internal::GetCapturedStderr();
    vk_device_hooks.tmp_fg_ui_frame = kept;
    const char* paused = "vk: frame generation paused at game frame 3 (a menu: no picture without the HUD)";
    size_t at_pause = err.find(paused);
    EXPECT_NE(at_pause, std::string::npos) << err;
    EXPECT_EQ(err.find("vk: frame generation paused at", at_pause + 1), std::string::npos) << "said once: " << err;
    EXPECT_NE(err.find("vk: frame generation back at game frame 6 (3 menu frames shown as they are)"),
              std::string::npos)
        << err;
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    s.drop();
}

// A picture (3x3 unless said) of the HUD pass and the provider path:
// sampled and storage, in GENERAL, filled from the host.
struct HudImg {
    FgImg i{};
    VkFormat fmt;
    bool make(VkCtx* c, VkFormat f, const void* px, size_t bytes, uint32_t w = 3, uint32_t h = 3)
    {
        fmt = f;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = f;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        if (vmaCreateImage(c->vma, &ii, &ai, &i.img, &i.alloc, nullptr) != VK_SUCCESS)
            return false;
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = i.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = f;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(c->device, &vi, nullptr, &i.view) != VK_SUCCESS)
            return false;
        VkBuffer buf;
        VmaAllocation ba;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = bytes;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(c->vma, &bi, &bai, &buf, &ba, &info) != VK_SUCCESS)
            return false;
        memcpy(info.pMappedData, px, bytes);
        vmaFlushAllocation(c->vma, ba, 0, VK_WHOLE_SIZE);
        VkOffscreen o;
        bool ok = o.make(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 4);
        if (ok) {
            VkCommandBuffer cb = o.begin();
            vk_test_barrier(cb, i.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT);
            VkBufferImageCopy bc{};
            bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            bc.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cb, buf, i.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
            vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
            vkEndCommandBuffer(cb);
            Source s;
            s.o = o;
            ok = s.submit_wait(cb);
            o.drop();
        }
        vmaDestroyBuffer(c->vma, buf, ba);
        return ok;
    }
    void drop(VkCtx* c)
    {
        if (i.view)
            vkDestroyImageView(c->device, i.view, nullptr);
        if (i.img)
            vmaDestroyImage(c->vma, i.img, i.alloc);
        i = FgImg{};
    }
};

// A provider engine through the device hook table: a picture without the
// HUD for every frame (of the size asked for) and an engine that copies the
// back buffer it is given into each output, noting what it got.
VkImage g_hl_img = VK_NULL_HANDLE;
uint32_t g_hl_w = 0, g_hl_h = 0;
VkFormat g_hl_fmt = VK_FORMAT_R8G8B8A8_UNORM;
int fake_hudless(uint64_t, VkTmpPic* out)
{
    *out = VkTmpPic{g_hl_img, VK_NULL_HANDLE, g_hl_fmt, g_hl_w, g_hl_h};
    return 1;
}
VkImage g_bb_seen = VK_NULL_HANDLE;
int g_hl_seen = -1;
int fake_dlssg(VkCommandBuffer cb, uint64_t, const VkTmpPic* bb, const VkTmpPic* hl, VkTmpPic* out, int count)
{
    g_bb_seen = bb->img;
    g_hl_seen = hl != nullptr;
    for (int i = 0; i < count; i++) {
        VkImageCopy cp{};
        cp.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        cp.dstSubresource = cp.srcSubresource;
        cp.extent = {bb->w, bb->h, 1};
        vkCmdCopyImage(cb, bb->img, VK_IMAGE_LAYOUT_GENERAL, out[i].img, VK_IMAGE_LAYOUT_GENERAL, 1, &cp);
    }
    return count;
}

// With the game's picture without the HUD, our HUD pass: the engine works on
// that picture alone and the HUD goes back over what it made (where the two
// pictures differ the made picture shows the game's, so the fake's copy of
// the HUD-less picture comes out as the game's picture); with QELT_FG_HUD
// "engine" it gets the game's picture and the HUD-less one beside it; a
// HUD-less picture of another size is not taken; a half-float game picture
// is kept, made and returned in its own format, the HUD put back in linear
// light. The capture writes the HUD-less picture it was given.
TEST_F(FgDev, AProviderEngineGetsThePictureWithoutTheHudAndTheHudGoesBack)
{
    const int w = 32, h = 32;
    Rgba game = textured(w, h, 0), bare = game;
    for (int y = 4; y < 12; y++)   // the HUD: a box the HUD-less picture lacks
        for (int x = 4; x < 20; x++)
            for (int ch = 0; ch < 3; ch++)
                game.px[((size_t)y * w + x) * 4 + ch] = (uint8_t)(230 - 40 * ch);
    Source sg, sb;
    ASSERT_TRUE(sg.make(game));
    ASSERT_TRUE(sb.make(bare));
    // The same pictures as linear half floats, the HUD's box brighter than 1.
    std::vector<uint16_t> hgame((size_t)w * h * 4), hbare(hgame.size());
    for (size_t i = 0; i < hgame.size(); i++) {
        float v = i % 4 == 3 ? 1.0f : bare.px[i] / 255.0f;
        hbare[i] = _cvtss_sh(v, 0);
        hgame[i] = game.px[i] == bare.px[i] ? hbare[i] : _cvtss_sh(1.5f + game.px[i] / 255.0f, 0);
    }
    HudImg hg, hb;
    ASSERT_TRUE(hg.make(c, VK_FORMAT_R16G16B16A16_SFLOAT, hgame.data(), hgame.size() * 2, w, h));
    ASSERT_TRUE(hb.make(c, VK_FORMAT_R16G16B16A16_SFLOAT, hbare.data(), hbare.size() * 2, w, h));
    struct Row {
        const char* hud;      // QELT_FG_HUD
        uint32_t hl_w;        // the HUD-less picture's width
        bool hdr;             // the half-float pictures
        bool bb_is_hudless, hl_beside, hud_pass, captured;
        const char* counts;   // of the statistics line of the first made picture
    } rows[] = {
        {"own", w, false, true, false, true, true, "without the HUD 1, HUD seen 0"},
        {"engine", w, false, false, true, false, true, "without the HUD 1, HUD seen 0"},
        {"own", w / 2, false, false, false, false, false, "without the HUD 0, HUD seen 1"},
        // Kept in their own format, made in it, the HUD put back in linear
        // light (the capture takes 8- and 10-bit pictures only).
        {"own", w, true, true, false, true, false, "without the HUD 1, HUD seen 0"},
    };
    int (*kept_hl)(uint64_t, VkTmpPic*) = vk_device_hooks.tmp_fg_hudless;
    auto kept_dlssg = vk_device_hooks.tmp_dlssg;
    vk_device_hooks.tmp_fg_hudless = fake_hudless;
    vk_device_hooks.tmp_dlssg = fake_dlssg;
    vk_fg_mult_seam = forced_mult;
    g_mult = 2;
    setenv("QELT_FG_ENGINE", "dlss", 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.hud) + " hudless width " + std::to_string(r.hl_w) + (r.hdr ? " hdr" : ""));
        g_hl_img = r.hdr ? hb.i.img : sb.o.img;
        const VkFormat fmt = r.hdr ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
        const VkImage src = r.hdr ? hg.i.img : sg.o.img;
        g_hl_fmt = fmt;
        vk_fg_release();
        char dir[] = "/tmp/qelt-fg-hud-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("QELT_FG_HUD", r.hud, 1);
        setenv("QELT_FG_DUMP", "1", 1);
        setenv("QELT_FG_DUMP_DIR", dir, 1);
        g_hl_w = r.hl_w, g_hl_h = h;
        VkImage out[8];
        int ow, oh;
        uint64_t step, at = 1000000000ull;
        testing::internal::CaptureStderr();
        for (uint64_t f = 1; f <= 5; f++) {
            vk_fg_game_frame = f;
            vk_fg_src_format = fmt;
            at += 16666667;
            g_bb_seen = VK_NULL_HANDLE;
            g_hl_seen = -1;
            int n = vk_fg_frame(src, w, h, nullptr, at, out, &ow, &oh, &step);
            ASSERT_EQ(n, f == 1 ? 1 : 2) << "game frame " << f;
            if (f == 1)
                continue;
            EXPECT_EQ(g_bb_seen == (r.hdr ? fg_state.hhlp.img : fg_state.hlp.img), r.bb_is_hudless)
                << "the back buffer the engine got";
            EXPECT_EQ(g_hl_seen, r.hl_beside ? 1 : 0) << "a HUD-less picture beside it";
            EXPECT_EQ(vk_fg_out_format, fmt);
            vk_queue_lock();
            vkQueueWaitIdle(c->gfx_queue);
            vk_queue_unlock();
            std::vector<uint8_t> made = read_image(out[0], w, h, r.hdr ? 8 : 4);
            std::vector<uint8_t> want = r.hdr ? std::vector<uint8_t>((const uint8_t*)hgame.data(),
                                                                     (const uint8_t*)(hgame.data() + hgame.size()))
                                              : game.px;
            EXPECT_EQ(made, want) << "game frame " << f;
            EXPECT_EQ(read_image(out[1], w, h, r.hdr ? 8 : 4), want) << "then the game picture, game frame " << f;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vk: frame generation by DLSS Frame Generation"), std::string::npos) << err;
        EXPECT_NE(err.find(r.counts), std::string::npos) << err;
        EXPECT_EQ(err.find("the game's HUD put over the made frames of") != std::string::npos, r.hud_pass) << err;
        // Generations 1 to 4 (game frames 2 to 5) are captured.
        for (int k = 1; k <= 4; k++) {
            std::string hl = std::string(dir) + "/h" + std::to_string(k) + ".png";
            EXPECT_EQ(access(hl.c_str(), F_OK) == 0, r.captured) << hl;
            unlink(hl.c_str());
            for (const char* l : {"/g", "/m"})
                unlink((std::string(dir) + l + std::to_string(k) + ".png").c_str());
        }
        EXPECT_EQ(rmdir(dir), 0) << "only the capture's files were written";
    }
    vk_device_hooks.tmp_fg_hudless = kept_hl;
    vk_device_hooks.tmp_dlssg = kept_dlssg;
    for (const char* k : {"QELT_FG_ENGINE", "QELT_FG_HUD", "QELT_FG_DUMP", "QELT_FG_DUMP_DIR"})
        unsetenv(k);
    vk_fg_release();
    sg.drop();
    sb.drop();
    hg.drop(c);
    hb.drop(c);
}

// ---- the HUD pass ---------------------------------------------------------------------

// The HUD pass over made pictures of 3x3 (the centre and eight alike
// neighbours) against the rule computed in Python (hud_rule.py prints these
// rows): where the pair agrees the made pixel stays; the background's
// transmission fitted from how the two pairs moved, none without history,
// when the HUD is opaque, the background still or the fit negative, at most
// 1; only neighbours that show the HUD in both pairs count ("lone"); 8-bit
// sRGB pictures, 10-bit PQ ones (fitted in linear light, clipped at the top
// code above 10000 cd/m2), and linear half floats above 1.
TEST_F(FgDev, TheHudPassFollowsItsRule)
{
    typedef uint8_t Px[3];
    struct Row8 {
        const char* name;
        Px centre[5], around[5];   // S, G, Sp, Gp, made
        int prev_ok;
        Px want_centre, want_around;
    } rows8[] = {
        {"agree", {{100, 100, 100}, {101, 100, 99}, {0, 0, 0}, {9, 9, 9}, {10, 200, 30}}, {{100, 100, 100}, {101, 100, 99}, {0, 0, 0}, {9, 9, 9}, {10, 200, 30}}, 1, {10, 200, 30}, {10, 200, 30}},
        {"no history", {{200, 180, 160}, {50, 60, 70}, {0, 0, 0}, {9, 9, 9}, {10, 200, 30}}, {{200, 180, 160}, {50, 60, 70}, {0, 0, 0}, {9, 9, 9}, {10, 200, 30}}, 0, {200, 180, 160}, {200, 180, 160}},
        {"opaque", {{250, 250, 250}, {50, 60, 70}, {250, 250, 250}, {80, 90, 100}, {20, 30, 40}}, {{250, 250, 250}, {50, 60, 70}, {250, 250, 250}, {80, 90, 100}, {20, 30, 40}}, 1, {250, 250, 250}, {250, 250, 250}},
        {"half", {{152, 154, 156}, {50, 60, 70}, {168, 172, 175}, {120, 130, 140}, {200, 100, 20}}, {{152, 154, 156}, {50, 60, 70}, {168, 172, 175}, {120, 130, 140}, {200, 100, 20}}, 1, {201, 162, 150}, {201, 162, 150}},
        {"above one", {{121, 121, 121}, {60, 60, 60}, {150, 150, 150}, {90, 90, 90}, {30, 30, 30}}, {{121, 121, 121}, {60, 60, 60}, {150, 150, 150}, {90, 90, 90}, {30, 30, 30}}, 1, {111, 111, 111}, {111, 111, 111}},
        {"still", {{200, 200, 200}, {50, 60, 70}, {190, 190, 190}, {50, 60, 70}, {10, 20, 30}}, {{200, 200, 200}, {50, 60, 70}, {190, 190, 190}, {50, 60, 70}, {10, 20, 30}}, 1, {200, 200, 200}, {200, 200, 200}},
        {"against", {{150, 150, 150}, {50, 50, 50}, {100, 100, 100}, {100, 100, 100}, {10, 20, 30}}, {{150, 150, 150}, {50, 50, 50}, {100, 100, 100}, {100, 100, 100}, {10, 20, 30}}, 1, {150, 150, 150}, {150, 150, 150}},
        {"lone", {{152, 154, 156}, {50, 60, 70}, {168, 172, 175}, {120, 130, 140}, {200, 100, 20}}, {{58, 58, 58}, {40, 40, 40}, {20, 20, 20}, {20, 20, 20}, {200, 100, 20}}, 1, {201, 162, 150}, {152, 87, 53}},
    };
    struct Row16 {
        const char* name;
        float px[5][3];   // S, G, Sp, Gp, made, every pixel
        int prev_ok;
        float want[3];
    } rows16[] = {
        {"hdr quarter", {{1.549805f, 1.575195f, 1.599609f}, {0.199951f, 0.300049f, 0.399902f}, {1.650391f, 1.625000f, 1.599609f}, {0.600098f, 0.500000f, 0.399902f}, {0.799805f, 0.099976f, 0.300049f}}, 1, {1.700317f, 1.524994f, 1.574555f}},
        {"hdr agree", {{2.000000f, 0.500000f, 0.250000f}, {2.000000f, 0.500000f, 0.250000f}, {0.000000f, 0.000000f, 0.000000f}, {1.000000f, 1.000000f, 1.000000f}, {0.125000f, 0.250000f, 0.500000f}}, 1, {0.125000f, 0.250000f, 0.500000f}},
    };
    // 10-bit PQ pictures (mode 1): the rule in linear light (1 = 100 cd/m2),
    // in codes of 1023, every pixel alike.
    struct Row10 {
        const char* name;
        uint16_t px[5][3];   // S, G, Sp, Gp, made
        int prev_ok;
        uint16_t want[3];
    } rows10[] = {
        {"pq agree", {{500, 500, 500}, {503, 500, 498}, {0, 0, 0}, {9, 9, 9}, {100, 800, 300}}, 1, {100, 800, 300}},
        {"pq no history", {{700, 650, 600}, {300, 400, 500}, {0, 0, 0}, {9, 9, 9}, {100, 800, 300}}, 0, {700, 650, 600}},
        {"pq half", {{595, 600, 613}, {300, 400, 500}, {605, 616, 639}, {450, 520, 600}, {600, 350, 200}}, 1, {638, 597, 594}},
        {"pq above peak", {{948, 948, 950}, {300, 400, 500}, {949, 950, 952}, {450, 520, 600}, {1000, 1000, 1000}}, 1, {1023, 1023, 1023}},
    };
    ASSERT_TRUE(fg_init(c));
    ASSERT_TRUE(fg_hud_init(c));
    // Runs the pass over five pictures made from px(image, pixel, channel)
    // and returns the made picture read back.
    auto run = [&](VkFormat f, int mode, int prev_ok, size_t bpp, auto&& fill) {
        HudImg im[5];
        for (int k = 0; k < 5; k++) {
            std::vector<uint8_t> px(9 * bpp);
            fill(k, px.data());
            EXPECT_TRUE(im[k].make(c, f, px.data(), px.size()));
        }
        VkCommandBuffer cb;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(c->device, &ai, &cb);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        fg_hud_record(cb, im[0].i, im[1].i, im[2].i, im[3].i, im[4].i, mode, prev_ok, 3, 3);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
        std::vector<uint8_t> got = read_image(im[4].i.img, 3, 3, (int)bpp);
        for (HudImg& i : im)
            i.drop(c);
        return got;
    };
    for (const Row8& r : rows8) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> got = run(VK_FORMAT_R8G8B8A8_UNORM, 0, r.prev_ok, 4, [&](int k, uint8_t* px) {
            for (int p = 0; p < 9; p++) {
                const uint8_t* v = p == 4 ? r.centre[k] : r.around[k];
                px[4 * p] = v[0], px[4 * p + 1] = v[1], px[4 * p + 2] = v[2];
                px[4 * p + 3] = k == 4 ? 77 : 255;
            }
        });
        for (int p = 0; p < 9; p++)
            for (int ch = 0; ch < 4; ch++) {
                int want = ch == 3 ? 77 : (p == 4 ? r.want_centre : r.want_around)[ch];
                EXPECT_NEAR(got[4 * p + ch], want, 1) << "pixel " << p << " channel " << ch;
            }
    }
    const VkFormat pq = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    if (fg_format_has(c, pq, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
        for (const Row10& r : rows10) {
            SCOPED_TRACE(r.name);
            std::vector<uint8_t> got = run(pq, 1, r.prev_ok, 4, [&](int k, uint8_t* px) {
                uint32_t* w = (uint32_t*)px;
                for (int p = 0; p < 9; p++)
                    w[p] = r.px[k][0] | (uint32_t)r.px[k][1] << 10 | (uint32_t)r.px[k][2] << 20 |
                           (uint32_t)(k == 4 ? 1 : 3) << 30;
            });
            const uint32_t* w = (const uint32_t*)got.data();
            for (int p = 0; p < 9; p++) {
                for (int ch = 0; ch < 3; ch++)
                    EXPECT_NEAR((int)(w[p] >> (10 * ch) & 1023), r.want[ch], 1) << "pixel " << p << " channel " << ch;
                EXPECT_EQ(w[p] >> 30, 1u) << "the made pixel's alpha";
            }
        }
    else
        ADD_FAILURE() << "no storage A2B10G10R10 pictures here: the PQ rows did not run";
    for (const Row16& r : rows16) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> got = run(VK_FORMAT_R16G16B16A16_SFLOAT, 2, r.prev_ok, 8, [&](int k, uint8_t* px) {
            uint16_t* h = (uint16_t*)px;
            for (int p = 0; p < 9; p++) {
                for (int ch = 0; ch < 3; ch++)
                    h[4 * p + ch] = _cvtss_sh(r.px[k][ch], 0);
                h[4 * p + 3] = _cvtss_sh(k == 4 ? 0.5f : 1.0f, 0);
            }
        });
        const uint16_t* h = (const uint16_t*)got.data();
        for (int p = 0; p < 9; p++) {
            for (int ch = 0; ch < 3; ch++)
                EXPECT_NEAR(_cvtsh_ss(h[4 * p + ch]), r.want[ch], 2e-3) << "pixel " << p << " channel " << ch;
            EXPECT_EQ(_cvtsh_ss(h[4 * p + 3]), 0.5f) << "the made pixel's alpha";
        }
    }
}

}  // namespace
