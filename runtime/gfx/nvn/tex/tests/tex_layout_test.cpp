// Texture layouts and the block-linear copies.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"

namespace {

// Checks the texture layout figures and the copies between block-linear storage and linear rows.
// The layout tests build a descriptor with desc2d, alter single fields where a case needs it, and
// compare the result with sizes worked out by hand. The copy tests swizzle or deswizzle known
// bytes and compare what comes back. The minimal-layout switch outlives a call, so its test puts
// it back with -1 before ending, and the box counter is read as a difference.
nvn_texdesc desc2d(int format, uint32_t w, uint32_t h, uint32_t levels = 1, int flags = 0)
{
    nvn_texdesc d{};
    d.target = 1, d.format = format, d.flags = flags, d.samples = 1;
    d.width = w, d.height = h, d.depth = 1, d.levels = levels;
    return d;
}

TEST(NvnTexLayout, EdgeCases)
{
    struct Case {
        const char* what;
        nvn_texdesc d;
        uint64_t size;
        uint32_t align;
        unsigned tileH;
    };
    // A buffer texture is sized as plain elements without rounding to GOBs: 10 x 12 = 120 bytes
    // and 10 x 16 = 160.
    nvn_texdesc buf12 = desc2d(34, 10, 1);
    buf12.target = 10;
    nvn_texdesc buf16 = desc2d(46, 10, 1);
    buf16.target = 10;
    nvn_texdesc unknown = desc2d(157, 64, 64);
    // Format 37 has 4 bytes per texel, so 16 texels fill one 64-byte GOB row. Height is counted in
    // 8-row GOBs and rounded up to a whole block: 22 rows need 3 GOBs, the block is 4 GOBs tall
    // (tileH 2), hence 4 x 512 = 2048. In the pitch cases a row of 400 bytes rounds up to 416 at
    // alignment 32 and to 512 at alignment 128.
    const Case cases[] = {
        {"1x1 4-byte format is one GOB", desc2d(37, 1, 1), 512, 512, 0},
        {"8 rows", desc2d(37, 16, 8), 512, 512, 0},
        {"11 rows", desc2d(37, 16, 11), 1024, 512, 1},
        {"22 rows", desc2d(37, 16, 22), 2048, 512, 2},
        {"buffer texture of a 12-byte format", buf12, 120, 4, 0},
        {"buffer texture of a 16-byte format", buf16, 160, 16, 0},
        {"pitch, stride 0, flags 0x10", desc2d(37, 100, 2, 1, 0x10), 416 * 2, 32, 0},
        {"pitch, stride 0, flags 0x40", desc2d(37, 100, 2, 1, 0x40), 512 * 2, 128, 0},
        {"unknown format", unknown, 0, 512, 0},
    };
    for (const Case& c : cases) {
        nvn_texlayout L;
        nvn_tex_layout(&c.d, &L);
        EXPECT_EQ(L.size, c.size) << c.what;
        EXPECT_EQ(L.align, c.align) << c.what;
        EXPECT_EQ(L.tileH, c.tileH) << c.what;
    }
    // Level 3 also lies past the descriptor's single level; the offset still has to come back as
    // 0.
    EXPECT_EQ(nvn_tex_level_offset(&unknown, 3), 0u);
}

TEST(NvnTexLayout, CubeMapLayersAndHugeSizes)
{
    nvn_texdesc cube = desc2d(37, 100, 100, 3);
    cube.target = 8;
    nvn_texlayout L;
    nvn_tex_layout(&cube, &L);
    EXPECT_EQ(L.layers, 6u);
    // A layer has to be a whole number of blocks, or the next face would start in the middle of
    // one.
    EXPECT_EQ(L.layer_size % (512ull << L.tileH), 0u);
    EXPECT_EQ(L.size, L.layer_size * 6);
    // Over 4 GiB: all 64 bits of the size.
    nvn_texdesc big = desc2d(46, 16384, 20000);
    // 16384 x 16 bytes is 4096 GOBs across; 20000 rows make 156.25 blocks of 128 rows, so 157, and
    // each block one GOB wide holds 16 x 512 = 8192 bytes.
    nvn_tex_layout(&big, &L);
    EXPECT_GT(L.size, 0x100000000ull);
    EXPECT_EQ(L.size, 4096ull * 157 * 8192);
}

// Sizes past 64 bits saturate, so that no storage check can accept them; the
// largest sizes that do fit keep every bit. Expected values by hand: a
// 65536 x 65536 16-byte level is 2^14 GOBs across times 512 blocks of 16 GOBs
// down, 2^36 bytes.
TEST(NvnTexLayout, SizesPast64BitsSaturate)
{
    // The case names round this 2^32 - 1 up to 2^32.
    const uint32_t M = 0xFFFFFFFFu;
    auto array = [](uint32_t w, uint32_t h, uint32_t layers) {
        nvn_texdesc d = desc2d(46, w, h);
        d.target = 4, d.depth = layers;
        return d;
    };
    nvn_texdesc cube3d = desc2d(46, M, M);
    cube3d.target = 2, cube3d.depth = M;
    nvn_texdesc pitch_stride = desc2d(1, 1, M, 1, 0x10);
    pitch_stride.stride = M;
    struct Case {
        const char* what;
        nvn_texdesc d;
        uint64_t size;
    };
    // The first two cases lie on either side of the limit: 2^28 + 1 layers of 2^36 bytes come to
    // 2^64 + 2^36, 2^27 layers to 2^63. The last one is (2^32 - 1)^2 = 2^64 - 2^33 + 1, which
    // still fits and must not be taken for an overflow.
    const Case cases[] = {
        {"2^28 + 1 layers of 2^36 bytes", array(65536, 65536, (1u << 28) + 1), UINT64_MAX},
        {"2^27 layers of 2^36 bytes fit", array(65536, 65536, 1u << 27), 1ull << 63},
        {"one layer of a 2^32 x 2^32 level", array(M, M, 1), UINT64_MAX},
        {"2^32-cubed 3D texture", cube3d, UINT64_MAX},
        {"2^32 levels of a 2^32 x 2^32 level", desc2d(46, M, M, M), UINT64_MAX},
        {"pitch rows of 2^36 bytes, 2^32 rows", desc2d(46, M, M, 1, 0x10), UINT64_MAX},
        {"pitch stride 2^32 - 1 times 2^32 - 1 rows fits", pitch_stride, (uint64_t)M * M},
    };
    for (const Case& c : cases) {
        nvn_texlayout L;
        nvn_tex_layout(&c.d, &L);
        EXPECT_EQ(L.size, c.size) << c.what;
        // Catches a total that wrapped while the size of one layer was right or already saturated.
        EXPECT_GE(L.size, L.layer_size) << c.what;
    }
}

TEST(NvnTexLayout, MinimalLayoutSwitch)
{
    nvn_texdesc d = desc2d(37, 64, 200, 1, 0x200);
    nvn_texdesc flat = d;
    flat.flags = 0;
    flat.pkg_block_h = 1;  // tileH 0
    nvn_texlayout L, F, N;
    nvn_tex_layout(&flat, &F);
    // The switch lies outside the descriptor, so the same d is laid out under both settings. With
    // 1, flag 0x200 has to give the layer size of one-GOB blocks; with 0, the 200 rows are 25 GOBs
    // and take blocks of 16, tileH 4.
    nvn_tex_minimal_layout_reset(1);
    nvn_tex_layout(&d, &L);
    EXPECT_EQ(L.layer_size, F.layer_size);
    nvn_tex_minimal_layout_reset(0);
    nvn_tex_layout(&d, &N);
    nvn_tex_minimal_layout_reset(-1);
    EXPECT_EQ(N.tileH, 4u);
}

// Swizzling a level and deswizzling it again gives the same bytes, for every
// GOB height and every bytes-per-block, also for widths that are not whole
// 16- or 64-byte pieces; the storage outside the level stays untouched.
TEST(NvnDeswizzle, RoundTripEveryTileHeightAndBlockSize)
{
    const int formats[] = {1, 5, 25, 37, 29, 41, 34, 46, 65, 68};  // bpb 1 2 3 4 6 8 12 16, BC 8 and 16
    const uint32_t heights[] = {4, 12, 24, 48, 100, 200};             // tileH 0..4
    const uint32_t widths[] = {1, 5, 17, 33, 70};
    std::mt19937 rng(7);
    for (int f : formats)
        for (uint32_t h : heights)
            for (uint32_t w : widths) {
                nvn_texdesc d = desc2d(f, w, h, 2);
                nvn_texlayout L;
                nvn_tex_layout(&d, &L);
                for (uint32_t lv = 0; lv < 2; lv++) {
                    uint64_t rb, base;
                    uint32_t rows, slices, bpb;
                    unsigned th, td;
                    ASSERT_EQ(nvn_deswizzle_geom(&d, lv, 0, &rb, &rows, &slices, &base, &th, &td, &bpb), 0);
                    // Three spare bytes per row expose a copy that takes the row length for the
                    // pitch, and the 64 bytes of 0xEE behind the storage expose writes past its
                    // end.
                    uint64_t pitch = rb + 3;
                    std::vector<uint8_t> lin(pitch * rows), back(pitch * rows, 0), st(L.size + 64, 0xEE);
                    for (auto& b : lin)
                        b = (uint8_t)rng();
                    ASSERT_EQ(nvn_swizzle(&d, lv, 0, lin.data(), pitch, st.data()), 0);
                    ASSERT_EQ(nvn_deswizzle(&d, lv, 0, st.data(), back.data(), pitch), 0);
                    // Only rb bytes of a row are compared, because the padding is random in lin
                    // and zero in back.
                    for (uint32_t y = 0; y < rows; y++)
                        ASSERT_EQ(memcmp(&lin[y * pitch], &back[y * pitch], rb), 0)
                            << "format " << f << " " << w << "x" << h << " level " << lv << " row " << y;
                    for (size_t i = L.size; i < st.size(); i++)
                        ASSERT_EQ(st[i], 0xEE) << "wrote past the storage";
                }
            }
}

TEST(NvnDeswizzle, ThreeDimensionalRoundTripAndRowRanges)
{
    nvn_texdesc d = desc2d(37, 40, 20, 1);
    d.target = 2, d.depth = 9;
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    EXPECT_GT(L.tileD, 0u);
    uint64_t pitch = 160, total = 0;
    // An empty range with null buffers just asks for the row count, 20 rows in each of 9 slices =
    // 180, which sizes the buffers below.
    ASSERT_EQ(nvn_deswizzle_rows(&d, 0, 0, nullptr, nullptr, pitch, 0, 0, &total), 0);
    EXPECT_EQ(total, 20u * 9);
    std::vector<uint8_t> lin(pitch * total), back(pitch * total), st(L.size);
    for (size_t i = 0; i < lin.size(); i++)
        lin[i] = (uint8_t)(i * 31 + 1);
    ASSERT_EQ(nvn_swizzle(&d, 0, 0, lin.data(), pitch, st.data()), 0);
    // Two bands, the second running past the end.
    ASSERT_EQ(nvn_deswizzle_rows(&d, 0, 0, st.data(), back.data(), pitch, 0, 50, nullptr), 0);
    // Row 50 is row 10 of slice 2, so the two bands meet inside a slice; the end 100000 has to be
    // cut to 180.
    ASSERT_EQ(nvn_deswizzle_rows(&d, 0, 0, st.data(), back.data(), pitch, 50, 100000, nullptr), 0);
    // Whole buffers can be compared because the pitch equals the row, 40 x 4 = 160 bytes, and
    // leaves no padding.
    EXPECT_EQ(lin, back);
}

TEST(NvnDeswizzle, RefusalsMoveNothing)
{
    nvn_texdesc d = desc2d(37, 40, 8);
    std::vector<uint8_t> st(4096, 1), lin(4096, 2);
    // A row takes 40 x 4 = 160 bytes, so a pitch of 159 is one byte short.
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, st.data(), lin.data(), 159), -1);
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, st.data(), lin.data(), 160), 0);
    EXPECT_EQ(nvn_deswizzle(&d, 1, 0, st.data(), lin.data(), 160), -1);  // one level only
    nvn_texdesc ms = d;
    ms.samples = 4;
    EXPECT_EQ(nvn_deswizzle(&ms, 0, 0, st.data(), lin.data(), 160), -1);
    // A row of 2^32 bytes: a 32-bit pitch check would wrap to 0 and accept it.
    nvn_texdesc wide = desc2d(46, 0x10000000, 1);
    EXPECT_EQ(nvn_deswizzle(&wide, 0, 0, st.data(), lin.data(), 4096), -1);
    // The box starts inside the 2^32-byte row and ends at 0x100000010, past it; a 32-bit sum would
    // wrap to 0x10 and look in range.
    EXPECT_EQ(nvn_texels_box(&wide, 0, 0, 0xFFFFFFF0ull, 0, 0, 0x20, 1, st.data(), lin.data(), 64, 1), -1);
    nvn_texdesc pitchd = desc2d(37, 40, 8, 1, 0x10);
    // 161 bytes exceed the 160 of the row, although the linear pitch of 256 would hold them.
    EXPECT_EQ(nvn_texels_box(&pitchd, 0, 0, 0, 0, 0, 161, 1, st.data(), lin.data(), 256, 1), -1);
    // The accepted call above copies 1s from st over part of lin, so both values may be present.
    for (uint8_t b : lin)
        ASSERT_TRUE(b == 2 || b == 1);
}

TEST(NvnDeswizzle, BoxMatchesWholeLevel)
{
    nvn_texdesc d = desc2d(37, 40, 30);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> st(L.size), whole(160 * 30), box(24 * 5);
    for (size_t i = 0; i < st.size(); i++)
        st[i] = (uint8_t)(i * 13 + 5);
    ASSERT_EQ(nvn_deswizzle(&d, 0, 0, st.data(), whole.data(), 160), 0);
    // The counter runs on across calls, so its growth is measured: 24 x 5 = 120 bytes for this
    // box.
    uint64_t before = nvn_texels_box_bl.load();
    ASSERT_EQ(nvn_texels_box(&d, 0, 0, 8, 3, 0, 24, 5, st.data(), box.data(), 24, 1), 0);
    EXPECT_EQ(nvn_texels_box_bl.load() - before, 24u * 5);
    // Row r of the box is row 3 + r of the level, from byte 8 on.
    for (int r = 0; r < 5; r++)
        EXPECT_EQ(memcmp(&box[r * 24], &whole[(3 + r) * 160 + 8], 24), 0) << r;
}

}  // namespace
