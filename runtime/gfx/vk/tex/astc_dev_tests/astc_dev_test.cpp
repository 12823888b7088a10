// The GPU ASTC decoder on lavapipe (validation on): its texels against the
// CPU decoder's for every footprint, linear and sRGB, over blocks of every
// kind (libastcenc's encodes of a noisy picture, random bits, void extents
// legal and illegal, reserved modes) with partial edge blocks on two levels;
// the direct store into an RGBA8 image; and the BC read-backs of two threads.
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <astcenc.h>
}

#include "dev_fixture/tex_dev_fixture.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

using tex_dev::HeapAndPool;
using tex_dev::full_barrier;

struct Image {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
};

// An optimal-tiling 2D image in layout GENERAL, every byte 0xEE.
Image make_image(VkFormat f, uint32_t w, uint32_t h, uint32_t levels, uint32_t layers, VkImageUsageFlags extra = 0,
                 VkImageCreateFlags flags = 0)
{
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = flags;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | extra;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    Image im;
    EXPECT_EQ(vmaCreateImage(c->vma, &ci, &ai, &im.img, &im.alloc, nullptr), VK_SUCCESS);
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = im.img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
    VkClearColorValue v;
    v.uint32[0] = v.uint32[1] = v.uint32[2] = v.uint32[3] = 0xEE;
    if (f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB)
        v.float32[0] = v.float32[1] = v.float32[2] = v.float32[3] = 0xEE / 255.0f;
    if (f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB) {
        VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
        vkCmdClearColorImage(cb, im.img, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
    }
    full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    return im;
}

void free_image(Image& im)
{
    vk_upload_flush(1);
    vmaDestroyImage(vk_ctx()->vma, im.img, im.alloc);
}

// The bytes of one level and layer through a buffer copy (the test's own path).
std::vector<uint8_t> read_level(const Image& im, uint32_t level, uint32_t layer, uint32_t w, uint32_t h,
                                uint64_t bytes)
{
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map = (uint8_t*)vk_staging(bytes, &buf, &alloc);
    VkCommandBuffer cb = vk_upload_begin();
    full_barrier(cb);
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, im.img, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> v(map, map + bytes);
    vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
    return v;
}

struct Host {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    uint8_t* map = nullptr;
    explicit Host(uint64_t n, uint8_t fill = 0xEE)
    {
        map = (uint8_t*)vk_staging(n, &buf, &alloc);
        memset(map, fill, n);
        vmaFlushAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    }
    ~Host()
    {
        vk_upload_flush(1);
        vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
    }
    void invalidate() { vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE); }
};

// libastcenc's blocks for a w x h picture of noise over gradients, so that
// the encoder picks partitions, dual planes and many endpoint modes.
std::vector<uint8_t> encoded(int bw, int bh, int srgb, uint32_t w, uint32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &px[((size_t)y * w + x) * 4];
            int edge = ((x / 3 + y / 5) & 1) * 90;
            p[0] = (uint8_t)((x * 255 / w + edge + rng() % 40) & 0xFF);
            p[1] = (uint8_t)((y * 255 / h + rng() % 24) & 0xFF);
            p[2] = (uint8_t)(((x ^ y) * 7 + (rng() % 3) * 60) & 0xFF);
            p[3] = (uint8_t)((x + y) % 7 == 0 ? rng() % 256 : 255);
        }
    astcenc_config cfg;
    EXPECT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, (unsigned)bw, (unsigned)bh, 1,
                                  ASTCENC_PRE_FAST, 0, &cfg),
              ASTCENC_SUCCESS);
    astcenc_context* enc = nullptr;
    EXPECT_EQ(astcenc_context_alloc(&cfg, 1, &enc), ASTCENC_SUCCESS);
    void* slice[1] = {px.data()};
    astcenc_image im{w, h, 1, ASTCENC_TYPE_U8, slice};
    astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    std::vector<uint8_t> blocks(((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16);
    EXPECT_EQ(astcenc_compress_image(enc, &im, &sw, blocks.data(), blocks.size(), 0), ASTCENC_SUCCESS);
    astcenc_context_free(enc);
    return blocks;
}

// A void-extent block: kind 0 legal with all-ones coordinates, 1 legal with
// ordered coordinates, 2 the HDR bit (illegal), 3 unordered (illegal).
void void_extent(uint8_t* b, int kind, std::mt19937& rng)
{
    uint64_t lo = 0x1FC | 3u << 10, hi = 0;
    uint64_t s0 = 0x1FFF, s1 = 0x1FFF, t0 = 0x1FFF, t1 = 0x1FFF;
    if (kind == 1)
        s0 = 10, s1 = 900, t0 = 0, t1 = 4000;
    if (kind == 3)
        s0 = 900, s1 = 10, t0 = 0, t1 = 4000;
    if (kind == 2)
        lo |= 1u << 9;
    lo |= s0 << 12 | s1 << 25 | t0 << 38 | t1 << 51;
    for (int c = 0; c < 4; c++)
        hi |= (uint64_t)(rng() & 0xFFFF) << (16 * c);
    memcpy(b, &lo, 8);
    memcpy(b + 8, &hi, 8);
}

// The blocks of a bx x by grid: libastcenc's, with every fifth a random
// block, every seventh a void extent of one of its kinds, every eleventh
// all zeros (a reserved mode).
std::vector<uint8_t> mixed(int bw, int bh, int srgb, uint32_t w, uint32_t h, uint32_t seed)
{
    std::vector<uint8_t> b = encoded(bw, bh, srgb, w, h, seed);
    std::mt19937 rng(seed * 7 + 1);
    for (size_t i = 0; i < b.size() / 16; i++) {
        uint8_t* p = &b[i * 16];
        if (i % 5 == 1)
            for (int k = 0; k < 16; k++)
                p[k] = (uint8_t)rng();
        else if (i % 7 == 3)
            void_extent(p, (int)(i / 7) % 4, rng);
        else if (i % 11 == 6)
            memset(p, 0, 16);
    }
    return b;
}

struct Astc : HeapAndPool {};

const int kFoot[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                          {8, 8},  {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// The first differing texel of two RGBA8 images of w texels a row, or "".
std::string first_diff(const uint8_t* want, const uint8_t* got, uint32_t w, uint32_t h)
{
    for (uint32_t t = 0; t < w * h; t++)
        if (memcmp(want + 4 * t, got + 4 * t, 4)) {
            char s[128];
            snprintf(s, sizeof s, "texel (%u,%u): cpu %02x%02x%02x%02x gpu %02x%02x%02x%02x", t % w, t / w,
                     want[4 * t], want[4 * t + 1], want[4 * t + 2], want[4 * t + 3], got[4 * t], got[4 * t + 1],
                     got[4 * t + 2], got[4 * t + 3]);
            return s;
        }
    return "";
}

// Announced, the prewarm's build is the only one: until it has run, asking
// for the decoder builds nothing and answers no (uploads take the CPU path);
// after it, the device has what it has without a prewarm. The prewarm runs
// on a thread of its own, as on the prewarm thread.
TEST_F(Astc, UntilThePrewarmHasBuiltNoUploadBuildsOrGetsTheDecoder)
{
    vk_astc_release();   // whatever the set-up's device built is forgotten
    vk_astc_prewarm_expect();
    EXPECT_EQ(vk_astc_mode(), 1) << "the mode asked for: auto on a device without ASTC";
    EXPECT_EQ(vk_astc_gpu(), 0);
    EXPECT_EQ(vk_astc_bc7(), 0);
    std::thread warm(vk_astc_prewarm);
    warm.join();
    EXPECT_EQ(vk_astc_mode(), 1);
    EXPECT_EQ(vk_astc_gpu(), 1);
    EXPECT_EQ(vk_astc_bc7(), 1) << "lavapipe samples BC7: no answer from before the build was kept";
    vk_astc_prewarm();   // once built, a second prewarm changes nothing
    EXPECT_EQ(vk_astc_gpu(), 1);
}

TEST_F(Astc, DecodesAsTheCpuDecoderForEveryFootprint)
{
    ASSERT_TRUE(vk_astc_gpu()) << "lavapipe has no ASTC: the mode is gpu";
    for (const auto& fp : kFoot) {
        const int bw = fp[0], bh = fp[1];
        // Rows a multiple of four long are stored four texels at a time for
        // footprints a multiple of four wide (srgb 1 here), other rows one
        // texel at a time.
        for (int srgb = 0; srgb < 2; srgb++) {
            SCOPED_TRACE(std::to_string(bw) + "x" + std::to_string(bh) + (srgb ? " sRGB" : " linear"));
            // Level 0 with partial blocks on both edges (but the right one of
            // 4-wide blocks in rows of a multiple of four); level 1 half of it.
            const uint32_t w0 = 5 * bw + (srgb ? 4 : 3), h0 = 4 * bh + 1, w1 = w0 / 2, h1 = h0 / 2;
            std::vector<uint8_t> b0 = mixed(bw, bh, srgb, w0, h0, bw * 100 + bh * 2 + srgb);
            std::vector<uint8_t> b1 = mixed(bw, bh, srgb, w1, h1, bw * 300 + bh * 2 + srgb);
            Host src(b0.size() + b1.size());
            memcpy(src.map, b0.data(), b0.size());
            memcpy(src.map + b0.size(), b1.data(), b1.size());
            vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
            VkFormat f = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
            Image im = make_image(f, w0, h0, 2, 1);
            VkAstcRegion rg[2]{};
            rg[0].w = w0, rg[0].h = h0, rg[0].slices = 1;
            rg[1].src = b0.size(), rg[1].w = w1, rg[1].h = h1, rg[1].slices = 1, rg[1].level = 1;
            const uint64_t n0 = (uint64_t)w0 * h0 * 4, n1 = (uint64_t)w1 * h1 * 4;
            Host back(n0 + n1);
            VkCommandBuffer cb = vk_upload_begin();
            full_barrier(cb);
            ASSERT_EQ(vk_astc_record(cb, src.buf, b0.size() + b1.size(), rg, 2, bw, bh, srgb, im.img,
                                     VK_IMAGE_ASPECT_COLOR_BIT, 0, back.buf),
                      1);
            full_barrier(cb);
            vk_upload_end();
            vk_upload_flush(1);
            back.invalidate();

            std::vector<uint8_t> cpu0(n0), cpu1(n1);
            astc_decode_ldr(b0.data(), w0, h0, bw, bh, srgb, cpu0.data());
            astc_decode_ldr(b1.data(), w1, h1, bw, bh, srgb, cpu1.data());
            EXPECT_EQ(first_diff(cpu0.data(), back.map, w0, h0), "") << "read-back, level 0";
            EXPECT_EQ(first_diff(cpu1.data(), back.map + n0, w1, h1), "") << "read-back, level 1";
            std::vector<uint8_t> l0 = read_level(im, 0, 0, w0, h0, n0), l1 = read_level(im, 1, 0, w1, h1, n1);
            EXPECT_EQ(first_diff(cpu0.data(), l0.data(), w0, h0), "") << "image, level 0";
            EXPECT_EQ(first_diff(cpu1.data(), l1.data(), w1, h1), "") << "image, level 1";
            free_image(im);
        }
    }
}

TEST_F(Astc, RowsOfManyWorkGroupsAndSlicesLandOnTheirTexels)
{
    // A decoder work group takes a run of blocks along a row: rows of 70
    // blocks and a partial one (two full runs, a short one), two layers, for
    // the smallest footprint, one whose blocks outnumber a subgroup's
    // invocations unevenly, and the largest.
    const int foot[3][2] = {{4, 4}, {6, 5}, {12, 12}};
    for (const auto& fp : foot) {
        const int bw = fp[0], bh = fp[1];
        SCOPED_TRACE(std::to_string(bw) + "x" + std::to_string(bh));
        const uint32_t w = 70 * bw + 1, h = 3 * bh;
        std::vector<uint8_t> s0 = mixed(bw, bh, 0, w, h, bw * 7 + bh), s1 = mixed(bw, bh, 0, w, h, bw * 9 + bh);
        Host src(s0.size() + s1.size());
        memcpy(src.map, s0.data(), s0.size());
        memcpy(src.map + s0.size(), s1.data(), s1.size());
        vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
        Image im = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 2);
        VkAstcRegion rg{};
        rg.w = w, rg.h = h, rg.slices = 2, rg.layers = 2;
        VkCommandBuffer cb = vk_upload_begin();
        full_barrier(cb);
        ASSERT_EQ(vk_astc_record(cb, src.buf, s0.size() + s1.size(), &rg, 1, bw, bh, 0, im.img,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_NULL_HANDLE),
                  1);
        full_barrier(cb);
        vk_upload_end();
        vk_upload_flush(1);
        const uint64_t n = (uint64_t)w * h * 4;
        std::vector<uint8_t> cpu(n);
        astc_decode_ldr(s0.data(), w, h, bw, bh, 0, cpu.data());
        EXPECT_EQ(first_diff(cpu.data(), read_level(im, 0, 0, w, h, n).data(), w, h), "") << "layer 0";
        astc_decode_ldr(s1.data(), w, h, bw, bh, 0, cpu.data());
        EXPECT_EQ(first_diff(cpu.data(), read_level(im, 0, 1, w, h, n).data(), w, h), "") << "layer 1";
        free_image(im);
    }
}

TEST_F(Astc, BigRegionsAreDecodedInBandsAndChunks)
{
    // 2048 x 4100 with 4x4 blocks: 32.03 MiB decoded, more than one band;
    // and a second region after it in its own chunk. Every texel as the CPU
    // decodes it.
    const int bw = 4, bh = 4;
    const uint32_t w = 2048, h = 4100;
    std::vector<uint8_t> b = mixed(bw, bh, 0, w, 64, 9);
    std::vector<uint8_t> all;
    for (uint32_t r = 0; r < h / 64 + 1; r++)
        all.insert(all.end(), b.begin(), b.end());
    all.resize((size_t)(w / 4) * (h / 4 + 1) * 16);
    Host src(all.size());
    memcpy(src.map, all.data(), all.size());
    vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
    Image im = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 2);
    VkAstcRegion rg[2]{};
    rg[0].w = w, rg[0].h = h, rg[0].slices = 1;
    rg[1] = rg[0];
    rg[1].layer = 1, rg[1].h = 64;
    VkCommandBuffer cb = vk_upload_begin();
    full_barrier(cb);
    ASSERT_EQ(vk_astc_record(cb, src.buf, all.size(), rg, 2, bw, bh, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 0,
                             VK_NULL_HANDLE),
              1);
    full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    std::vector<uint8_t> cpu((size_t)w * h * 4);
    astc_decode_ldr(all.data(), w, h, bw, bh, 0, cpu.data());
    std::vector<uint8_t> got = read_level(im, 0, 0, w, h, cpu.size());
    EXPECT_EQ(first_diff(cpu.data(), got.data(), w, h), "") << "layer 0";
    got = read_level(im, 0, 1, w, 64, (uint64_t)w * 64 * 4);
    EXPECT_EQ(first_diff(cpu.data(), got.data(), w, 64), "") << "layer 1";
    free_image(im);
}

TEST_F(Astc, DirectStoreIntoAnRgba8Image)
{
    if (!vk_ctx()->has_block_view_layers)
        GTEST_SKIP() << "no block-texel views over layers";
    // Two layers of a 3-level image, stored at an offset on level 1.
    const int bw = 6, bh = 5;
    const uint32_t w = 40, h = 27;
    std::vector<uint8_t> b = mixed(bw, bh, 1, w, h, 77);
    Host src(2 * b.size());
    memcpy(src.map, b.data(), b.size());
    memcpy(src.map + b.size(), b.data(), b.size());
    vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
    Image im = make_image(VK_FORMAT_R8G8B8A8_UNORM, 128, 64, 3, 3, VK_IMAGE_USAGE_STORAGE_BIT,
                          VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT);
    VkAstcRegion rg{};
    rg.w = w, rg.h = h, rg.slices = 2, rg.layers = 2, rg.level = 1, rg.layer = 1;
    rg.offset = {12, 4, 0};
    VkCommandBuffer cb = vk_upload_begin();
    full_barrier(cb);
    vk_astc_store_next(128, 64);
    ASSERT_EQ(vk_astc_record(cb, src.buf, src.map ? 2 * b.size() : 0, &rg, 1, bw, bh, 1, im.img,
                             VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_NULL_HANDLE),
              1);
    full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    std::vector<uint8_t> cpu((size_t)w * h * 4);
    astc_decode_ldr(b.data(), w, h, bw, bh, 1, cpu.data());
    for (uint32_t layer = 0; layer < 3; layer++) {
        std::vector<uint8_t> got = read_level(im, 1, layer, 64, 32, 64 * 32 * 4);
        for (uint32_t y = 0; y < 32; y++)
            for (uint32_t x = 0; x < 64; x++) {
                const uint8_t* g = &got[(y * 64 + x) * 4];
                bool inside = layer >= 1 && x >= 12 && x < 12 + w && y >= 4 && y < 4 + h;
                uint8_t fill[4] = {0xEE, 0xEE, 0xEE, 0xEE};
                const uint8_t* want = inside ? &cpu[((y - 4) * w + (x - 12)) * 4] : fill;
                ASSERT_EQ(memcmp(g, want, 4), 0) << "layer " << layer << " texel " << x << "," << y;
            }
    }
    free_image(im);
}

TEST_F(Astc, BcReadBacksOfTwoThreadsNeverCross)
{
    if (!vk_astc_bc7())
        GTEST_SKIP() << "no BC re-encoding on this device";
    // Thread A asks for a read-back, then thread B asks for its own and
    // records its texture, then A records its texture. Each read-back holds
    // exactly the BC blocks of its own image.
    const int bw = 8, bh = 8;
    const uint32_t w = 64, h = 32;
    const uint64_t bc_bytes = (w / 4) * (h / 4) * 16;
    std::vector<uint8_t> ba(w / 8 * h / 8 * 16), bb(ba.size());
    std::mt19937 rng(3);
    for (size_t i = 0; i < ba.size(); i += 16) {
        void_extent(&ba[i], 0, rng);
        void_extent(&bb[i], 0, rng);
    }
    Host src(2 * ba.size());
    memcpy(src.map, ba.data(), ba.size());
    memcpy(src.map + ba.size(), bb.data(), bb.size());
    vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
    Image ia = make_image(VK_FORMAT_BC7_UNORM_BLOCK, w, h, 1, 1), ib = make_image(VK_FORMAT_BC7_UNORM_BLOCK, w, h, 1, 1);
    Host back_a(bc_bytes), back_b(bc_bytes);
    VkDeviceSize got_a = 0, got_b = 0;
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto record = [&](const Image& im, VkDeviceSize at) {
        VkAstcRegion rg{};
        rg.src = at, rg.w = w, rg.h = h, rg.slices = 1, rg.lw = w, rg.lh = h;
        VkCommandBuffer cb = vk_upload_begin();
        full_barrier(cb);
        int ok = vk_astc_record(cb, src.buf, 2 * ba.size(), &rg, 1, bw, bh, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                                VK_NULL_HANDLE);
        full_barrier(cb);
        vk_upload_end();
        return ok;
    };
    std::thread ta([&] {
        vk_astc_bc_readback(back_a.buf);
        {
            std::unique_lock<std::mutex> l(m);
            step = 1;
            cv.notify_all();
            cv.wait(l, [&] { return step == 2; });
        }
        EXPECT_EQ(record(ia, 0), 1);
        got_a = vk_astc_bc_readback_take();
    });
    std::thread tb([&] {
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return step == 1; });
        }
        vk_astc_bc_readback(back_b.buf);
        EXPECT_EQ(record(ib, ba.size()), 1);
        got_b = vk_astc_bc_readback_take();
        std::unique_lock<std::mutex> l(m);
        step = 2;
        cv.notify_all();
    });
    ta.join();
    tb.join();
    vk_upload_flush(1);
    EXPECT_EQ(got_a, bc_bytes);
    EXPECT_EQ(got_b, bc_bytes);
    back_a.invalidate();
    back_b.invalidate();
    std::vector<uint8_t> img_a = read_level(ia, 0, 0, w, h, bc_bytes), img_b = read_level(ib, 0, 0, w, h, bc_bytes);
    EXPECT_EQ(memcmp(back_a.map, img_a.data(), bc_bytes), 0) << "A's read-back holds A's blocks";
    EXPECT_EQ(memcmp(back_b.map, img_b.data(), bc_bytes), 0) << "B's read-back holds B's blocks";
    EXPECT_NE(img_a, img_b) << "the two textures differ";
    free_image(ia);
    free_image(ib);
}

TEST_F(Astc, TimedDecodesAddTheirTexelsToTheirFootprint)
{
    vk_astc_time_enable(1);
    const int bw = 10, bh = 6;
    const uint32_t w = 100, h = 60;
    std::vector<uint8_t> b = mixed(bw, bh, 0, w, h, 21);
    Host src(b.size());
    memcpy(src.map, b.data(), b.size());
    vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
    Image im = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1);
    VkAstcRegion rg{};
    rg.w = w, rg.h = h, rg.slices = 1;
    for (int k = 0; k < 2; k++) {
        VkCommandBuffer cb = vk_upload_begin();
        full_barrier(cb);
        ASSERT_EQ(vk_astc_record(cb, src.buf, b.size(), &rg, 1, bw, bh, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 0,
                                 VK_NULL_HANDLE),
                  1);
        full_barrier(cb);
        vk_upload_end();
        vk_upload_flush(1);
    }
    uint64_t texels = 0, calls = 0, us = 0;
    ASSERT_EQ(vk_astc_time_get(bw, bh, &texels, &calls, &us), 1);
    EXPECT_EQ(texels, 2ull * w * h);
    EXPECT_EQ(calls, 2u);
    ASSERT_EQ(vk_astc_time_get(6, 10, &texels, &calls, &us), 1);
    EXPECT_EQ(texels, 0u) << "another footprint";
    EXPECT_EQ(vk_astc_time_get(13, 4, &texels, &calls, &us), 0);
    vk_astc_time_enable(0);
    free_image(im);
}

TEST_F(Astc, NothingIsRecordedForFootprintsOutside4To12)
{
    Host src(64);
    Image im = make_image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 1);
    VkAstcRegion rg{};
    rg.w = 16, rg.h = 16, rg.slices = 1;
    VkCommandBuffer cb = vk_upload_begin();
    EXPECT_EQ(vk_astc_record(cb, src.buf, 64, &rg, 1, 3, 4, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_NULL_HANDLE),
              0);
    EXPECT_EQ(vk_astc_record(cb, src.buf, 64, &rg, 1, 4, 13, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_NULL_HANDLE),
              0);
    rg.w = rg.h = 0;
    EXPECT_EQ(vk_astc_record(cb, src.buf, 64, &rg, 1, 4, 4, 0, im.img, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_NULL_HANDLE),
              1)
        << "nothing to decode counts as recorded";
    vk_upload_end();
    std::vector<uint8_t> got = read_level(im, 0, 0, 16, 16, 16 * 16 * 4);
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0xEE));
    free_image(im);
}

}  // namespace
