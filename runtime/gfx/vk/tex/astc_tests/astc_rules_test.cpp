// The GPU ASTC decoder's pure rules: the mode from QELT_ASTC, band splitting
// of large regions, chunks of the scratch buffer, the direct BC store's level
// rule and the table buffer's layout. Expected figures are worked by hand.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

TEST(AstcMode, FromTheSettingAndTheDevice)
{
    struct Case {
        const char* v;
        int ldr;
        int mode;
        const char* note;
    };
    const Case cases[] = {
        {"auto", 1, 2, ""},
        {"auto", 0, 1, ""},
        {nullptr, 0, 1, ""},
        {"cpu", 1, 0, ""},
        {"gpu", 1, 1, ""},
        {"check", 0, 3, ""},
        {"native", 1, 2, ""},
        {"native", 0, 1, "vk: QELT_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu"},
        {"Native", 1, 2, "vk: QELT_ASTC=Native is not cpu, gpu, native, check or auto: auto"},
        {"Native", 0, 1, "vk: QELT_ASTC=Native is not cpu, gpu, native, check or auto: auto"},
        {"", 0, 1, "vk: QELT_ASTC= is not cpu, gpu, native, check or auto: auto"},
    };
    for (const Case& c : cases) {
        char note[160];
        memset(note, 'x', sizeof note);
        EXPECT_EQ(astc_mode_choice(c.v, c.ldr, note, sizeof note), c.mode) << (c.v ? c.v : "(unset)") << " " << c.ldr;
        EXPECT_STREQ(note, c.note) << (c.v ? c.v : "(unset)");
    }
    EXPECT_STREQ(astc_mode_name(0), "cpu");
    EXPECT_STREQ(astc_mode_name(3), "check");
}

VkAstcRegion region(uint32_t w, uint32_t h, uint32_t slices, uint32_t layers)
{
    VkAstcRegion r{};
    r.src = 4096;
    r.w = w, r.h = h, r.slices = slices, r.layers = layers;
    r.level = 1, r.layer = 2;
    r.offset = {8, 16, 0};
    r.lw = 5000, r.lh = 6000;
    return r;
}

TEST(AstcSplit, BandsStartOnBlockRowsAndBcRows)
{
    // N = 32 MiB / (4096 x 4) = 2048 rows; S = 8 (8x8), 20 (5x5: odd, 4 x 5),
    // 12 (6x6: even, not a multiple of 4: 2 x 6).
    EXPECT_EQ(astc_band_rows(4096, 8), 2048u);
    EXPECT_EQ(astc_band_rows(4096, 5), 2040u);
    EXPECT_EQ(astc_band_rows(4096, 6), 2040u);
    EXPECT_EQ(astc_band_rows(4096, 12), 2040u);
    // A row wider than 32 MiB: N = 0, a band is the step itself.
    EXPECT_EQ(astc_band_rows(8u << 20 | 1, 10), 20u);

    struct Case {
        int bw, bh;
        uint32_t rows;
    };
    for (const Case c : {Case{8, 8, 2048}, Case{5, 5, 2040}}) {
        VkAstcRegion r = region(4096, 4096, 1, 0);
        std::vector<VkAstcRegion> out;
        astc_split(&r, 1, c.bw, c.bh, &out);
        uint32_t want = (4096 + c.rows - 1) / c.rows;
        ASSERT_EQ(out.size(), want) << c.bw << "x" << c.bh;
        uint64_t across = (4096 + c.bw - 1) / c.bw;
        uint32_t y = 0;
        for (const VkAstcRegion& b : out) {
            EXPECT_EQ(b.src, 4096 + (uint64_t)(y / c.bh) * 16 * across);
            EXPECT_EQ(b.offset.y, 16 + (int32_t)y);
            EXPECT_EQ(b.h, 4096 - y < c.rows ? 4096 - y : c.rows);
            EXPECT_EQ(b.w, 4096u);
            EXPECT_EQ(b.slices, 1u);
            EXPECT_EQ(b.lw, 5000u);
            EXPECT_EQ(b.layers, 0u);
            EXPECT_EQ(y % c.bh, 0u);
            EXPECT_EQ(y % 4, 0u);
            y += b.h;
        }
        EXPECT_EQ(y, 4096u);
    }
}

TEST(AstcSplit, SlicesOfLayeredAnd3DRegions)
{
    // 2048 x 2048 x 3 slices: 16 MiB a slice, 48 MiB in all; 8x8 blocks give
    // bands of 4096 rows, so one band per slice.
    VkAstcRegion layered = region(2048, 2048, 3, 3), deep = region(2048, 2048, 3, 0);
    std::vector<VkAstcRegion> out;
    astc_split(&layered, 1, 8, 8, &out);
    ASSERT_EQ(out.size(), 3u);
    const uint64_t slice = 256ull * 256 * 16;
    for (uint32_t s = 0; s < 3; s++) {
        EXPECT_EQ(out[s].src, 4096 + s * slice);
        EXPECT_EQ(out[s].layer, 2 + s);
        EXPECT_EQ(out[s].offset.z, 0);
        EXPECT_EQ(out[s].layers, 1u);
        EXPECT_EQ(out[s].h, 2048u);
    }
    astc_split(&deep, 1, 8, 8, &out);
    ASSERT_EQ(out.size(), 3u);
    for (uint32_t s = 0; s < 3; s++) {
        EXPECT_EQ(out[s].layer, 2u);
        EXPECT_EQ(out[s].offset.z, (int32_t)s);
        EXPECT_EQ(out[s].layers, 0u);
    }
    // Regions of 32 MiB and less are kept as they are, in order.
    VkAstcRegion small[2] = {region(64, 64, 1, 0), region(2048, 4096, 1, 0)};
    astc_split(small, 2, 4, 4, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(memcmp(&out[1], &small[1], sizeof small[1]), 0);
}

TEST(AstcChunks, DecodedBytesWithin32MiB)
{
    const uint64_t MiB = 1 << 20;
    struct Case {
        std::vector<uint64_t> out;
        std::vector<uint32_t> ends;
    };
    const Case cases[] = {
        {{20 * MiB, 20 * MiB}, {1, 2}},               // two regions of 20 MiB: two chunks
        {{64 * 64 * 4, 32 * 32 * 4}, {2}},            // 64x64 and 32x32 share one
        {{40 * MiB, 1 * MiB}, {1, 2}},                // a region over the limit alone
        {{16 * MiB, 16 * MiB, 1}, {2, 3}},            // exactly 32 MiB fits
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ends;
        for (uint32_t i = 0; i < c.out.size();)
            ends.push_back(i = astc_chunk_end(c.out.data(), (uint32_t)c.out.size(), i, 32 * MiB));
        EXPECT_EQ(ends, c.ends);
    }
}

TEST(AstcStore, LevelBlocksMatchTheBlockView)
{
    // 100 x 100: level 2 is 25 texels, 7 blocks, but 25 blocks >> 2 = 6
    // (level 1: 50 texels, 13 blocks against 12).
    EXPECT_TRUE(astc_store_level_ok(100, 100, 0));
    EXPECT_FALSE(astc_store_level_ok(100, 100, 1));
    EXPECT_FALSE(astc_store_level_ok(100, 100, 2));
    EXPECT_FALSE(astc_store_level_ok(64, 100, 2));
    // 104: 26 blocks; level 1 52 texels, 13 blocks = 26 >> 1; level 2 7 against 6.
    EXPECT_TRUE(astc_store_level_ok(104, 104, 1));
    EXPECT_FALSE(astc_store_level_ok(104, 104, 2));
    // Powers of two always match, down to 1 x 1.
    for (uint32_t l = 0; l < 11; l++)
        EXPECT_TRUE(astc_store_level_ok(1024, 256, l)) << l;
}

TEST(AstcTables, LayoutOfTheTableBuffer)
{
    uint8_t t[1192];
    memset(t, 0xAB, sizeof t);
    astc_fill_tables(t);
    uint32_t w[28];
    memcpy(w, t, sizeof w);
    const uint32_t woff[12] = {112, 114, 117, 121, 126, 132, 140, 150, 162, 178, 198, 222};
    const uint32_t coff[16] = {256, 262, 270, 280, 292, 308, 328, 352, 384, 424, 472, 536, 616, 712, 840, 1000};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(w[i], woff[i]) << i;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(w[12 + i], coff[i]) << i;
    EXPECT_EQ(t[254], 0);
    EXPECT_EQ(t[255], 0);
    // Some values of the standard's tables: weights of 2, 3 and 5 values;
    // colours of 6 values (trits over one bit) in integer-sequence order.
    const uint8_t w2[2] = {0, 64}, w3[3] = {0, 32, 64}, w5[5] = {0, 16, 32, 48, 64};
    EXPECT_EQ(memcmp(t + 112, w2, 2), 0);
    EXPECT_EQ(memcmp(t + 114, w3, 3), 0);
    EXPECT_EQ(memcmp(t + 121, w5, 5), 0);
    const uint8_t c6[6] = {0, 255, 51, 204, 102, 153};
    EXPECT_EQ(memcmp(t + 256, c6, 6), 0);
    EXPECT_EQ(sizeof wunq_data, 142u);
    EXPECT_EQ(sizeof cunq_data, 936u);
}

}  // namespace
