// The GPU BC7 and BC1 encoders on lavapipe (the display of test.sh,
// validation on), dispatched by the test's own harness over fabricated RGBA8
// images. The blocks are decoded independently: by the driver's blit from a
// BC image (Mesa's BC decode), by libsquish for BC1, and by a mode-6 decoder
// written here. Checked: channel errors of single-colour blocks, alpha 0 and
// 255 kept, quality against libsquish's fits, the block layout, and where
// the blocks land (buffer offsets and slices, image rows, columns, layers).
#include <gtest/gtest.h>
#include <squish.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dev_fixture/bc_harness.h"
#include "dev_fixture/tex_dev_fixture.h"

namespace {

using namespace bc_harness;

uint64_t next(uint64_t& x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Packed RGBA8 texels (R in the low byte) of w x h.
struct Img {
    uint32_t w, h;
    std::vector<uint32_t> px;
    const uint8_t* bytes() const { return (const uint8_t*)px.data(); }
};

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return r | g << 8 | b << 16 | a << 24;
}

// Every 4x4 block of the image's grid one colour; alphas drawn from 0, 255
// and anything.
Img solid_blocks(uint32_t w, uint32_t h, uint64_t seed)
{
    Img m{w, h, std::vector<uint32_t>(w * h)};
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 7;
    std::vector<uint32_t> col(blocks_of(w) * blocks_of(h));
    for (uint32_t& c : col) {
        uint64_t r = next(x);
        uint32_t a = (r >> 40) % 3 == 0 ? 0 : (r >> 40) % 3 == 1 ? 255 : (uint32_t)(r >> 48) & 255;
        c = ((uint32_t)r & 0xFFFFFF) | a << 24;
    }
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t i = 0; i < w; i++)
            m.px[y * w + i] = col[(y / 4) * blocks_of(w) + i / 4];
    return m;
}

// Opaque smooth ramps in every channel.
Img gradient(uint32_t w, uint32_t h)
{
    Img m{w, h, std::vector<uint32_t>(w * h)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t i = 0; i < w; i++)
            m.px[y * w + i] = rgba(i * 255 / (w - 1), y * 255 / (h - 1), (i + y) * 255 / (w + h - 2),
                                   255);
    return m;
}

// Opaque noise.
Img noise(uint32_t w, uint32_t h, uint64_t seed)
{
    Img m{w, h, std::vector<uint32_t>(w * h)};
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 3;
    for (uint32_t& p : m.px)
        p = ((uint32_t)next(x) & 0xFFFFFF) | 0xFF000000u;
    return m;
}

// ---- Independent decoders -----------------------------------------------------

// A mode-6 block by hand (mode bits 0000001, R0 R1 G0 G1 B0 B1 A0 A1 of 7
// bits, p-bits of endpoints 0 and 1, indices of 4 bits with the first
// texel's top bit implied 0); false for any other mode.
bool decode_mode6(const uint8_t* blk, uint8_t out[64])
{
    uint32_t pos = 0;
    auto get = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++, pos++)
            v |= (uint32_t)((blk[pos >> 3] >> (pos & 7)) & 1) << i;
        return v;
    };
    if (get(7) != 0x40)
        return false;
    uint32_t e[2][4];
    for (int c = 0; c < 4; c++) {
        e[0][c] = get(7);
        e[1][c] = get(7);
    }
    uint32_t p0 = get(1), p1 = get(1);
    static const uint32_t w4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    for (int t = 0; t < 16; t++) {
        uint32_t i = get(t == 0 ? 3 : 4);
        for (int c = 0; c < 4; c++) {
            uint32_t a = e[0][c] << 1 | p0, b = e[1][c] << 1 | p1;
            out[t * 4 + c] = (uint8_t)(((64 - w4[i]) * a + w4[i] * b + 32) >> 6);
        }
    }
    return true;
}

// Blocks (bw x rows) decoded block by block into a w x h RGBA8 image:
// BC7 with decode_mode6, BC1 with libsquish.
std::vector<uint8_t> decode_cpu(Kind k, const uint8_t* blocks, uint32_t w, uint32_t h, bool* all_mode6)
{
    std::vector<uint8_t> img((size_t)w * h * 4);
    uint32_t bw = blocks_of(w);
    *all_mode6 = true;
    for (uint32_t by = 0; by < blocks_of(h); by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            const uint8_t* blk = blocks + (by * bw + bx) * block_bytes(k);
            uint8_t t[64];
            if (k == kBc7)
                *all_mode6 &= decode_mode6(blk, t);
            else
                squish::Decompress(t, blk, squish::kDxt1);
            for (uint32_t i = 0; i < 16; i++) {
                uint32_t x = bx * 4 + (i & 3), y = by * 4 + (i >> 2);
                if (x < w && y < h)
                    memcpy(&img[(y * w + x) * 4], &t[i * 4], 4);
            }
        }
    return img;
}

// Largest channel difference over the first `channels` channels of n texels.
int max_error(const uint8_t* a, const uint8_t* b, size_t n, int channels)
{
    int m = 0;
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++)
            m = std::max(m, abs((int)a[i * 4 + c] - (int)b[i * 4 + c]));
    return m;
}

// Texels whose source alpha is 0 or 255 and whose decoded alpha differs.
int alpha_extremes_lost(const uint8_t* src, const uint8_t* dec, size_t n)
{
    int lost = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t a = src[i * 4 + 3];
        lost += (a == 0 || a == 255) && dec[i * 4 + 3] != a;
    }
    return lost;
}

// libsquish's BC1 of the image, decoded by libsquish.
std::vector<uint8_t> squish_bc1(const Img& m, int fit)
{
    std::vector<uint8_t> blocks(blocks_of(m.w) * blocks_of(m.h) * 8), out(m.px.size() * 4);
    squish::CompressImage(m.bytes(), (int)m.w, (int)m.h, blocks.data(), squish::kDxt1 | fit);
    squish::DecompressImage(out.data(), (int)m.w, (int)m.h, blocks.data(), squish::kDxt1);
    return out;
}

struct BcEncoders : tex_dev::HeapAndPool {
    Encoders enc;
    void SetUp() override
    {
        HeapAndPool::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!can_blit(VK_FORMAT_BC7_UNORM_BLOCK) || !can_blit(VK_FORMAT_BC1_RGB_UNORM_BLOCK))
            GTEST_SKIP() << "the driver does not blit from BC images";
        ASSERT_TRUE(enc.build());
    }
    void TearDown() override
    {
        if (vk_ctx())
            enc.destroy();
        HeapAndPool::TearDown();
    }
};

const char* name(Kind k)
{
    return k == kBc7 ? "BC7" : "BC1";
}

// Single-colour blocks, whole and cut by the image's edge: within 2 per
// channel for BC7 (alpha 0 and 255 exact) and 5 per colour channel for BC1,
// by both the driver's decode and the independent one; every BC7 block is a
// mode-6 block that decodes by hand exactly as the driver decodes it.
TEST_F(BcEncoders, SingleColourBlocksStayWithinTheirErrors)
{
    struct Case {
        uint32_t w, h;
        uint64_t seed;
    } cases[] = {{64, 64, 1}, {37, 23, 2}, {5, 3, 3}, {1, 1, 4}};
    for (Kind k : {kBc7, kBc1})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(k)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
            Img m = solid_blocks(c.w, c.h, c.seed);
            std::vector<uint8_t> blocks = enc.encode(k, m.px.data(), c.w, c.h, 1);
            std::vector<uint8_t> gpu = decode_blocks(k, blocks.data(), c.w, c.h, 1);
            bool mode6 = false;
            std::vector<uint8_t> cpu = decode_cpu(k, blocks.data(), c.w, c.h, &mode6);
            size_t n = m.px.size();
            if (k == kBc7) {
                EXPECT_TRUE(mode6);
                EXPECT_EQ(gpu, cpu) << "the hand decode of mode 6 and the driver's differ";
                EXPECT_LE(max_error(m.bytes(), gpu.data(), n, 4), 2);
                EXPECT_EQ(alpha_extremes_lost(m.bytes(), gpu.data(), n), 0);
            } else {
                EXPECT_LE(max_error(m.bytes(), gpu.data(), n, 3), 5);
                EXPECT_LE(max_error(m.bytes(), cpu.data(), n, 3), 5);
            }
        }
}

// Blocks of the four extremes of white/black with alpha 0/255, and blocks
// mixing random colours with alphas of 0, 255 and in between: BC7 keeps every
// alpha of 0 and 255.
TEST_F(BcEncoders, Bc7KeepsAlphaZeroAndFull)
{
    const uint32_t ext[4] = {rgba(255, 255, 255, 0), rgba(0, 0, 0, 255), rgba(255, 255, 255, 255), rgba(0, 0, 0, 0)};
    Img m{32, 16, std::vector<uint32_t>(32 * 16)};
    uint64_t x = 99;
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t i = 0; i < 32; i++) {
            uint32_t b = (y / 4) * 8 + i / 4;
            uint64_t r = next(x);
            uint32_t a = r % 3 == 0 ? 0 : r % 3 == 1 ? 255 : (uint32_t)(r >> 32) & 255;
            m.px[y * 32 + i] = b < 8 ? ext[b % 4] : (((uint32_t)(r >> 8) & 0xFFFFFF) | a << 24);
        }
    std::vector<uint8_t> blocks = enc.encode(kBc7, m.px.data(), 32, 16, 1);
    std::vector<uint8_t> gpu = decode_blocks(kBc7, blocks.data(), 32, 16, 1);
    EXPECT_EQ(alpha_extremes_lost(m.bytes(), gpu.data(), m.px.size()), 0);
    EXPECT_LE(max_error(m.bytes(), gpu.data(), 8 * 16, 4), 2) << "the extremes' blocks";
}

// Gradients and noise, also cut by the edge: BC7 (mode 6) has less squared
// colour error than libsquish's BC1 cluster fit, BC1 at most 1.1 times that of
// libsquish's range fit; and BC1 blocks use the four-colour mode only.
TEST_F(BcEncoders, QualityAgainstLibsquish)
{
    const Img imgs[] = {gradient(64, 64), gradient(37, 23), noise(64, 32, 5), noise(37, 23, 6)};
    for (const Img& m : imgs) {
        SCOPED_TRACE(std::to_string(m.w) + "x" + std::to_string(m.h));
        size_t n = m.px.size();
        std::vector<uint8_t> b7 = enc.encode(kBc7, m.px.data(), m.w, m.h, 1);
        std::vector<uint8_t> b1 = enc.encode(kBc1, m.px.data(), m.w, m.h, 1);
        std::vector<uint8_t> d7 = decode_blocks(kBc7, b7.data(), m.w, m.h, 1);
        std::vector<uint8_t> d1 = decode_blocks(kBc1, b1.data(), m.w, m.h, 1);
        double e7 = sq_error(m.bytes(), d7.data(), n, 3), e1 = sq_error(m.bytes(), d1.data(), n, 3);
        double cluster = sq_error(m.bytes(), squish_bc1(m, squish::kColourClusterFit).data(), n, 3);
        double range = sq_error(m.bytes(), squish_bc1(m, squish::kColourRangeFit).data(), n, 3);
        EXPECT_LT(e7, cluster);
        EXPECT_LE(e1, 1.1 * 1.1 * range) << "RMSE over 1.1 x range fit";
        EXPECT_EQ(alpha_extremes_lost(m.bytes(), d7.data(), n), 0) << "opaque stays opaque";
        for (size_t i = 0; i < b1.size(); i += 8) {
            uint16_t c0 = (uint16_t)(b1[i] | b1[i + 1] << 8), c1 = (uint16_t)(b1[i + 2] | b1[i + 3] << 8);
            uint32_t idx;
            memcpy(&idx, &b1[i + 4], 4);
            EXPECT_TRUE(c0 > c1 || idx == 0) << "block " << i / 8 << " in the three-colour mode";
        }
    }
}

// The buffer form reads its texels from in_base on and writes its blocks from
// out_base on, slice after slice at bh blocks each, and nothing outside.
TEST_F(BcEncoders, BufferFormPlacesSlicesAtTheirOffsets)
{
    const uint32_t w = 37, h = 23, slices = 3, in_base = 77, out_base = 5;
    const uint32_t bw = blocks_of(w), per = bw * blocks_of(h);
    for (Kind k : {kBc7, kBc1}) {
        SCOPED_TRACE(name(k));
        uint32_t bs = block_bytes(k);
        std::vector<Img> src;
        HostBuf in = host_buffer((VkDeviceSize)(in_base + w * h * slices) * 4);
        HostBuf out = host_buffer((VkDeviceSize)(out_base + per * slices + 9) * bs);
        memset(in.map, 0x77, in.size);
        memset(out.map, 0xCD, out.size);
        for (uint32_t z = 0; z < slices; z++) {
            src.push_back(solid_blocks(w, h, 10 + z));
            memcpy(in.map + (in_base + z * w * h) * 4, src[z].px.data(), w * h * 4);
        }
        host_wrote(in);
        host_wrote(out);
        Push p{in_base, out_base, w, h, bw, per, 0, 0, 0, 0, 0};
        run([&](VkCommandBuffer cb) { enc.record_buffer(cb, k, in, out, p, slices); });
        host_reads(out);
        const uint8_t* o = out.map;
        size_t end = (size_t)(out_base + per * slices) * bs;
        EXPECT_EQ(std::count(o, o + out_base * bs, 0xCD), (long)(out_base * bs)) << "before out_base";
        EXPECT_EQ(std::count(o + end, o + out.size, 0xCD), (long)(out.size - end)) << "after the last slice";
        for (uint32_t z = 0; z < slices; z++) {
            SCOPED_TRACE("slice " + std::to_string(z));
            std::vector<uint8_t> dec = decode_blocks(k, o + (out_base + z * per) * bs, w, h, 1);
            EXPECT_LE(max_error(src[z].bytes(), dec.data(), w * h, k == kBc7 ? 4 : 3), k == kBc7 ? 2 : 5);
        }
        free_buffer(in);
        free_buffer(out);
    }
}

// The image form stores at block column bslice and block row bx of layers
// from out_base on, through the uint view of the level, and leaves the other
// blocks as they were.
TEST_F(BcEncoders, ImageFormPlacesBlocksAtRowColumnAndLayer)
{
    const bool layered = vk_ctx()->has_block_view_layers;
    const uint32_t W = 64, H = 48, layers = layered ? 4 : 1, slices = layered ? 2 : 1, layer0 = layered ? 1 : 0;
    const uint32_t w = 37, h = 23, row = 3, col = 5;   // region at texel (20, 12)
    const uint32_t bw = blocks_of(w), per = bw * blocks_of(h);
    for (Kind k : {kBc7, kBc1}) {
        SCOPED_TRACE(name(k));
        Image bc = make_image(bc_format(k), W, H, layers);
        ASSERT_NE(bc.image, VK_NULL_HANDLE);
        std::vector<uint8_t> before(image_bytes(bc));
        for (size_t i = 0; i < before.size(); i++)
            before[i] = (uint8_t)(i * 37 + 11);
        write_image(bc, before.data());
        VkImageView view = block_view(bc, k);
        ASSERT_NE(view, VK_NULL_HANDLE);

        std::vector<Img> src;
        HostBuf in = host_buffer((VkDeviceSize)w * h * slices * 4);
        for (uint32_t z = 0; z < slices; z++) {
            src.push_back(solid_blocks(w, h, 20 + z));
            memcpy(in.map + z * w * h * 4, src[z].px.data(), w * h * 4);
        }
        host_wrote(in);
        Push p{0, layer0, w, h, bw, per, row, col, 0, 0, 0};
        run([&](VkCommandBuffer cb) { enc.record_image(cb, k, in, view, p, slices); });

        std::vector<uint8_t> after = read_image(bc);
        uint32_t BW = blocks_of(W), BH = blocks_of(H), bs = block_bytes(k);
        int moved = 0;
        for (uint32_t l = 0; l < layers; l++)
            for (uint32_t y = 0; y < BH; y++)
                for (uint32_t x = 0; x < BW; x++) {
                    bool inside = l >= layer0 && l < layer0 + slices && y >= row && y < row + blocks_of(h) &&
                                  x >= col && x < col + bw;
                    size_t o = ((l * BH + y) * BW + x) * bs;
                    if (!inside)
                        moved += memcmp(&before[o], &after[o], bs) != 0;
                }
        EXPECT_EQ(moved, 0) << "blocks outside the region changed";

        std::vector<uint8_t> dec = decode_blit(bc);
        for (uint32_t z = 0; z < slices; z++) {
            SCOPED_TRACE("layer " + std::to_string(layer0 + z));
            std::vector<uint8_t> got((size_t)w * h * 4);
            for (uint32_t y = 0; y < h; y++)
                memcpy(&got[y * w * 4], &dec[(((layer0 + z) * H + row * 4 + y) * W + col * 4) * 4], w * 4);
            EXPECT_LE(max_error(src[z].bytes(), got.data(), w * h, k == kBc7 ? 4 : 3), k == kBc7 ? 2 : 5);
        }
        free_buffer(in);
        vkDestroyImageView(vk_ctx()->device, view, nullptr);
        free_image(bc);
    }
}

// Direct store is only allowed where it gives the bytes of the copy path: the
// image form stores byte for byte the blocks the buffer form writes, here for
// noise and gradients whose fits hinge on float rounding.
TEST_F(BcEncoders, ImageFormStoresTheBufferFormsBytes)
{
    const Img imgs[] = {noise(37, 23, 31), gradient(64, 20)};
    for (Kind k : {kBc7, kBc1})
        for (const Img& m : imgs) {
            SCOPED_TRACE(std::string(name(k)) + " " + std::to_string(m.w) + "x" + std::to_string(m.h));
            const uint32_t bw = blocks_of(m.w), rows = blocks_of(m.h), bs = block_bytes(k);
            std::vector<uint8_t> want = enc.encode(k, m.px.data(), m.w, m.h, 1);
            Image bc = make_image(bc_format(k), m.w, m.h, 1);
            ASSERT_NE(bc.image, VK_NULL_HANDLE);
            VkImageView view = block_view(bc, k);
            ASSERT_NE(view, VK_NULL_HANDLE);
            HostBuf in = host_buffer(m.px.size() * 4);
            memcpy(in.map, m.px.data(), in.size);
            host_wrote(in);
            Push p{0, 0, m.w, m.h, bw, bw * rows, 0, 0, 0, 0, 0};
            run([&](VkCommandBuffer cb) { enc.record_image(cb, k, in, view, p, 1); });
            std::vector<uint8_t> got = read_image(bc);
            ASSERT_EQ(got.size(), (size_t)bw * rows * bs);
            EXPECT_EQ(got, want);
            free_buffer(in);
            vkDestroyImageView(vk_ctx()->device, view, nullptr);
            free_image(bc);
        }
}

}  // namespace
