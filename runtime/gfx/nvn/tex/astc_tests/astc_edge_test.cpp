// The ASTC decoder's own choices on hand-made blocks: void extents, error
// blocks, HDR endpoint modes, the 8-bit rounding, refused footprints and
// sizes, the alpha test and how an image is cut for the worker pool.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "astc_ref.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/nvn/tex/tex_internal.h"

namespace {

struct Block {
    uint8_t b[16] = {};
    Block() = default;
    Block(uint64_t w0, uint64_t w1)
    {
        memcpy(b, &w0, 8);
        memcpy(b + 8, &w1, 8);
    }
    // Sets `n` bits at `pos` to the low bits of v.
    Block& bits(int pos, int n, uint64_t v)
    {
        for (int i = 0; i < n; i++) {
            int p = pos + i;
            b[p / 8] = (uint8_t)((b[p / 8] & ~(1 << (p % 8))) | (((v >> i) & 1) << (p % 8)));
        }
        return *this;
    }
};

uint64_t void_colour(uint16_t r, uint16_t g, uint16_t b, uint16_t a)
{
    return (uint64_t)r | (uint64_t)g << 16 | (uint64_t)b << 32 | (uint64_t)a << 48;
}

constexpr uint64_t kVoidLdr = 0xFFFFFFFFFFFFFDFCull;  // LDR void extent, all-ones coordinates

bool all_texels(const std::vector<uint8_t>& px, const uint8_t* want)
{
    for (size_t i = 0; i < px.size(); i += 4)
        if (memcmp(&px[i], want, 4) != 0)
            return false;
    return true;
}

const uint8_t kMagenta[4] = {0xFF, 0x00, 0xFF, 0xFF};

TEST(AstcBlocks, VoidExtentsAndErrorBlocks)
{
    struct Case {
        const char* what;
        Block blk;
        bool ok, opaque;
        uint8_t want[4];
    } cases[] = {
        {"upper bytes", Block(kVoidLdr, void_colour(18 * 256 + 52, 0x8000, 0x01FF, 0xFF00)), true, true,
         {18, 0x80, 0x01, 0xFF}},
        {"alpha just below opaque", Block(kVoidLdr, void_colour(0, 0, 0, 255 * 256 - 1)), true, false, {0, 0, 0, 254}},
        {"ordered extent", Block(0xDFCull | 1ull << 12 | 9ull << 25 | 2ull << 38 | 7ull << 51, void_colour(1, 2, 3, 4)),
         true, false, {0, 0, 0, 0}},
        {"S extent reversed", Block(0xDFCull | 9ull << 12 | 1ull << 25 | 2ull << 38 | 7ull << 51, 0), false, false,
         {0xFF, 0, 0xFF, 0xFF}},
        {"reserved bit 11 clear", Block(kVoidLdr & ~(1ull << 11), void_colour(0, 0, 0, 0xFFFF)), false, false,
         {0xFF, 0, 0xFF, 0xFF}},
        {"HDR void extent", Block(0xFFFFFFFFFFFFFFFCull, 0xDEF09ABC56781234ull), false, false, {0xFF, 0, 0xFF, 0xFF}},
        {"reserved block mode (all zero)", Block(0, 0x0123456789ABCDEFull), false, false, {0xFF, 0, 0xFF, 0xFF}},
    };
    for (const Case& c : cases)
        for (int srgb = 0; srgb < 2; srgb++) {
            std::vector<uint8_t> px(6 * 5 * 4, 0x5A);
            EXPECT_EQ(astc_decode_block(c.blk.b, 6, 5, srgb, px.data()), c.ok) << c.what;
            EXPECT_TRUE(all_texels(px, c.want)) << c.what << " srgb " << srgb << ": " << (int)px[0] << " "
                                                << (int)px[1] << " " << (int)px[2] << " " << (int)px[3];
            EXPECT_EQ(astc_block_alpha_one(c.blk.b, 6, 5), c.opaque) << c.what;
        }
}

// One partition of luminance endpoints 0 and 1 (8-bit colour values), a 4 x 4
// grid of three-level weights all at the middle value 32: every texel
// interpolates halfway, 0 in linear and 1 in sRGB (alpha 255 either way).
Block halfway_block()
{
    Block k;
    k.bits(0, 11, 0x51);    // 4 x 4 grid, weights of 3 levels, one plane
    k.bits(11, 2, 0);       // one partition
    k.bits(13, 4, 0);       // luminance, direct
    k.bits(17, 8, 0).bits(25, 8, 1);
    // 16 trits of 1 from the top of the block, bit-reversed: three blocks of
    // five (T = 0xB5) and one trit (bits 01).
    uint32_t stream = 0xB5 | 0xB5 << 8 | 0xB5 << 16 | 1 << 24;
    for (int i = 0; i < 26; i++)
        k.bits(127 - i, 1, (stream >> i) & 1);
    return k;
}

TEST(AstcBlocks, HalfwayBetweenZeroAndOneRoundsPerColourSpace)
{
    Block k = halfway_block();
    for (int srgb = 0; srgb < 2; srgb++) {
        std::vector<uint8_t> px(16 * 4, 0x5A);
        ASSERT_TRUE(astc_decode_block(k.b, 4, 4, srgb, px.data()));
        uint8_t want[4] = {(uint8_t)srgb, (uint8_t)srgb, (uint8_t)srgb, 255};
        EXPECT_TRUE(all_texels(px, want)) << "srgb " << srgb << ": " << (int)px[0];
    }
    EXPECT_TRUE(astc_block_alpha_one(k.b, 4, 4));
}

// Two partitions: luminance (mode 0) in the first, HDR RGB scale (mode 7) in
// the second. The second partition's texels are magenta, the first's keep
// their grey, and the block still counts as decoded. The partition of each
// texel comes from the reference: 4 x 4 blocks select it on doubled texel
// coordinates, 6 x 6 blocks on the coordinates themselves.
TEST(AstcBlocks, HdrEndpointModeShowsMagentaOnlyInItsPartition)
{
    for (int fp : {4, 6}) {
        Block k;
        k.bits(0, 11, 0x42);   // 4 x 4 grid of 2-bit weights, one plane
        k.bits(11, 2, 1);      // two partitions
        k.bits(13, 10, 1);     // partition index
        k.bits(23, 6, 1 | 0 << 2 | 1 << 3 | 0 << 4);  // classes 0 and 1, mode 0 low bits 0
        k.bits(94, 2, 3);      // the second mode's low bits, below the weights: mode 7
        int vals[6] = {100, 200, 1, 2, 3, 4};
        for (int i = 0; i < 6; i++)
            k.bits(29 + 8 * i, 8, (uint64_t)vals[i]);
        k.bits(96, 32, 0x6C93A5F0);
        std::vector<uint8_t> px((size_t)fp * fp * 4, 0x5A);
        ASSERT_TRUE(astc_decode_block(k.b, fp, fp, 0, px.data())) << fp;
        EXPECT_FALSE(astc_block_alpha_one(k.b, fp, fp));
        astc_test::Ref ref(fp, fp, 0);
        astcenc_block_info bi = ref.info(k.b);
        ASSERT_EQ(bi.partition_count, 2u);
        ASSERT_EQ(bi.color_endpoint_modes[0], 0u);
        ASSERT_EQ(bi.color_endpoint_modes[1], 7u);
        int in[2] = {};
        for (int t = 0; t < fp * fp; t++) {
            const uint8_t* p = &px[(size_t)t * 4];
            int part = bi.partition_assignment[t];
            ASSERT_LT(part, 2);
            in[part]++;
            if (part == 1)
                EXPECT_EQ(memcmp(p, kMagenta, 4), 0) << fp << " texel " << t;
            else
                EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255) << fp << " texel " << t;
        }
        EXPECT_GT(in[0], 0) << fp;
        EXPECT_GT(in[1], 0) << fp;
    }
}

// Footprints outside 4..12 and sizes whose block count overflows: nothing is
// written by any entry point.
TEST(AstcImages, RefusedFootprintsAndSizesWriteNothing)
{
    Block k(kVoidLdr, void_colour(0x1100, 0x2200, 0x3300, 0x4400));
    std::vector<uint8_t> blocks;
    for (int i = 0; i < 64; i++)
        blocks.insert(blocks.end(), k.b, k.b + 16);
    struct Case {
        uint32_t w, h;
        int bw, bh;
    } cases[] = {{12, 12, 3, 4}, {13, 12, 13, 12}, {12, 12, 4, 3}, {12, 12, 4, 13}, {0xFFFFFFFFu - 2, 4, 4, 4},
                 {4, 0xFFFFFFFFu - 10, 4, 12}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out(1024, 0x5A);
        bool block_ok = astc_decode_block(k.b, c.bw, c.bh, 0, out.data());
        if (c.bw < 4 || c.bw > 12 || c.bh < 4 || c.bh > 12) {
            EXPECT_FALSE(block_ok);
            EXPECT_FALSE(astc_block_alpha_one(k.b, c.bw, c.bh));
        }
        std::vector<uint8_t> out2(1024, 0x5A), out3(1024, 0x5A);
        if (!block_ok)
            astc_decode_ldr(blocks.data(), c.w, c.h, c.bw, c.bh, 0, out2.data());
        astc_decode_ldr_mt(blocks.data(), c.w, c.h, c.bw, c.bh, 1, out3.data());
        for (size_t i = 0; i < out.size(); i++) {
            if (!block_ok)
                ASSERT_EQ(out[i], 0x5A) << c.bw << "x" << c.bh;
            if (!block_ok)
                ASSERT_EQ(out2[i], 0x5A) << c.w << "x" << c.h;
            ASSERT_EQ(out3[i], 0x5A) << c.w << "x" << c.h;
        }
    }
}

// Void extents across a 3 x 2 grid of blocks with partial last blocks: each
// texel takes its own block's colour, and nothing lands outside the image.
TEST(AstcImages, PartialEdgeBlocksLandOnTheirTexels)
{
    for (int bw : {4, 5, 12})
        for (int bh : {4, 10, 12}) {
            std::vector<uint8_t> blocks;
            for (int i = 0; i < 6; i++) {
                Block k(kVoidLdr, void_colour((uint16_t)(i * 0x1000 + 0x300), (uint16_t)(bw << 8), (uint16_t)(bh << 8),
                                              0xFF00));
                blocks.insert(blocks.end(), k.b, k.b + 16);
            }
            uint32_t w = 3 * bw - 1, h = 2 * bh - 1;
            std::vector<uint8_t> out((size_t)w * h * 4 + 32, 0x5A);
            astc_decode_ldr(blocks.data(), w, h, bw, bh, 0, out.data());
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    const uint8_t* p = &out[((size_t)y * w + x) * 4];
                    int blk = (int)(y / bh * 3 + x / bw);
                    ASSERT_TRUE(p[0] == blk * 0x10 + 3 && p[1] == bw && p[2] == bh && p[3] == 0xFF)
                        << bw << "x" << bh << " texel " << x << "," << y;
                }
            for (size_t i = (size_t)w * h * 4; i < out.size(); i++)
                ASSERT_EQ(out[i], 0x5A);
        }
}

// How the row-parallel decode cuts an image: only above 1023 blocks and two
// block rows, into about four bands per thread.
TEST(AstcImages, RowParallelBands)
{
    struct Case {
        uint32_t w, h;
        int bw, bh, threads;
        uint32_t items, chunk;
    } cases[] = {
        {256, 256, 4, 4, 8, 32, 2},    // 64 x 64 blocks
        {128, 128, 4, 4, 8, 32, 1},    // 32 x 32 blocks: 1024, split
        {124, 132, 4, 4, 8, 0, 0},     // 31 x 33 blocks: 1023, not split
        {8192, 4, 4, 4, 8, 0, 0},      // one block row
        {4, 8192, 4, 4, 8, 32, 64},    // one block column of 2048
        {1021, 517, 6, 5, 1, 4, 26},   // 171 x 104 blocks, the caller alone: four bands
    };
    for (const Case& c : cases) {
        AstcJob j;
        ASSERT_TRUE(astc_job_init(&j, nullptr, c.w, c.h, c.bw, c.bh, 0, nullptr));
        uint32_t items = astc_mt_items(&j, c.threads);
        EXPECT_EQ(items, c.items) << c.w << "x" << c.h;
        if (items)
            EXPECT_EQ(j.chunk, c.chunk) << c.w << "x" << c.h;
    }
}

// An image one block wide decodes straight into the output: the decode of a
// 4 x 4096 image equals its blocks decoded one by one.
TEST(AstcImages, OneBlockColumn)
{
    std::vector<uint8_t> blocks;
    Block half = halfway_block();
    for (int i = 0; i < 1024; i++) {
        Block k = i % 3 ? Block(kVoidLdr, void_colour((uint16_t)(i << 4), (uint16_t)(i * 77), 0x4000, 0xFFFF)) : half;
        blocks.insert(blocks.end(), k.b, k.b + 16);
    }
    std::vector<uint8_t> out(4 * 4096 * 4, 0x5A), one(16 * 4);
    astc_decode_ldr(blocks.data(), 4, 4096, 4, 4, 1, out.data());
    for (int i = 0; i < 1024; i++) {
        astc_decode_block(&blocks[(size_t)i * 16], 4, 4, 1, one.data());
        ASSERT_EQ(memcmp(&out[(size_t)i * 16 * 4], one.data(), one.size()), 0) << "block " << i;
    }
}

}  // namespace
