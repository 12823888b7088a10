// The block-linear copies against the layout written out byte by byte: every
// byte of every row goes through the address formula of the layout below,
// with the geometry (row bytes, rows, slices, level offset, block height and
// depth) worked out by hand for each case.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"

namespace {

// Byte x of row y of slice z: blocks of 2^th x 2^td GOBs run across, then
// down, then deep; a block's GOBs down, then deep; inside a GOB (64 bytes x 8
// rows) the bits are x0-3, y0-1, x4, y2, x5.
uint64_t ref_offset(uint64_t x, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, unsigned th,
                    unsigned td)
{
    const uint64_t gobs_across = (row_bytes + 63) / 64;
    const uint64_t block_rows = (rows + (8u << th) - 1) / (8u << th);
    const uint64_t block = ((z >> td) * block_rows + (y >> (th + 3))) * gobs_across + x / 64;
    const uint64_t gob = ((z % (1u << td)) << th) + (y / 8) % (1u << th);
    uint64_t in = 0;
    in |= (x & 15);
    in |= (y & 3) << 4;
    in |= ((x >> 4) & 1) << 6;
    in |= ((y >> 2) & 1) << 7;
    in |= ((x >> 5) & 1) << 8;
    return block * (512u << (th + td)) + gob * 512 + in;
}

struct Case {
    const char* what;
    int target, format;
    uint32_t w, h, depth, levels, level, layer;
    // worked out by hand from the layout rules
    uint64_t row_bytes;
    uint32_t rows, slices;
    uint64_t base;
    unsigned th, td;
};

const Case k_cases[] = {
    {"1x1 RGBA8", 1, 37, 1, 1, 1, 1, 0, 0, 4, 1, 1, 0, 0, 0},
    {"1-byte 17x9", 1, 1, 17, 9, 1, 1, 0, 0, 17, 9, 1, 0, 0, 0},
    {"3-byte 33x11, block 2 GOBs", 1, 25, 33, 11, 1, 1, 0, 0, 99, 11, 1, 0, 1, 0},
    {"RGBA8 100x37, block 4 GOBs", 1, 37, 100, 37, 1, 1, 0, 0, 400, 37, 1, 0, 2, 0},
    {"16-byte 7x90, block 16 GOBs", 1, 46, 7, 90, 1, 1, 0, 0, 112, 90, 1, 0, 4, 0},
    {"12-byte 21x50, block 8 GOBs", 1, 34, 21, 50, 1, 1, 0, 0, 252, 50, 1, 0, 3, 0},
    {"8-byte 9x200: one whole GOB and 8 bytes", 1, 41, 9, 200, 1, 1, 0, 0, 72, 200, 1, 0, 4, 0},
    {"BC1 70x70", 1, 65, 70, 70, 1, 1, 0, 0, 144, 18, 1, 0, 1, 0},
    {"ASTC 5x5 37x61", 1, 123, 37, 61, 1, 1, 0, 0, 128, 13, 1, 0, 1, 0},
    {"RGBA8 256x300, last block 44 rows", 1, 37, 256, 300, 1, 1, 0, 0, 1024, 300, 1, 0, 4, 0},
    {"2-byte 640x24", 1, 5, 640, 24, 1, 1, 0, 0, 1280, 24, 1, 0, 2, 0},
    {"3D RGBA8 40x20x9, block 8 deep", 2, 37, 40, 20, 9, 1, 0, 0, 160, 20, 9, 0, 0, 3},
    {"3D 1-byte 100x5x3, block 4 deep", 2, 1, 100, 5, 3, 1, 0, 0, 100, 5, 3, 0, 0, 2},
    {"RGBA8 100x37 level 1", 1, 37, 100, 37, 1, 2, 1, 0, 200, 18, 1, 28672, 2, 0},
    {"RGBA8 64x64 level 2, block halved", 1, 37, 64, 64, 1, 3, 2, 0, 64, 16, 1, 20480, 1, 0},
    {"2D array 40x8 layer 1", 4, 37, 40, 8, 3, 1, 0, 1, 160, 8, 1, 1536, 0, 0},
};

nvn_texdesc desc_of(const Case& c)
{
    nvn_texdesc d{};
    d.target = c.target, d.format = c.format, d.samples = 1;
    d.width = c.w, d.height = c.h, d.depth = c.depth, d.levels = c.levels;
    return d;
}

std::string name_of(const Case& c, uint64_t pitch, size_t lin_offset)
{
    return std::string(c.what) + ", pitch " + std::to_string(pitch) + ", rows at +" + std::to_string(lin_offset);
}

// Pitch paddings and offsets of the linear rows from a 64-byte boundary.
const uint64_t k_pads[] = {0, 3, 16};
const size_t k_lin_offsets[] = {0, 16, 48, 5};

// n bytes of `fill` starting `off` bytes past a 64-byte boundary.
struct LinBuf {
    std::vector<uint8_t> v;
    uint8_t* p;
    size_t n;
    LinBuf(size_t bytes, size_t off, uint8_t fill) : v(bytes + off + 64, fill), n(bytes)
    {
        p = v.data() + (64 - (uintptr_t)v.data() % 64) % 64 + off;
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + n); }
    // Nothing written before or after the n bytes.
    bool guards_hold(uint8_t fill) const
    {
        for (const uint8_t* q = v.data(); q < v.data() + v.size(); q++)
            if ((q < p || q >= p + n) && *q != fill)
                return false;
        return true;
    }
};

constexpr uint8_t k_untouched = 0xA5;

TEST(NvnDeswizzleRef, GeometryIsTheHandWorkedOne)
{
    for (const Case& c : k_cases) {
        nvn_texdesc d = desc_of(c);
        uint64_t rb = 0, base = 0;
        uint32_t rows = 0, slices = 0, bpb = 0;
        unsigned th = 9, td = 9;
        ASSERT_EQ(nvn_deswizzle_geom(&d, c.level, c.layer, &rb, &rows, &slices, &base, &th, &td, &bpb), 0)
            << c.what;
        EXPECT_EQ(rb, c.row_bytes) << c.what;
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(slices, c.slices) << c.what;
        EXPECT_EQ(base, c.base) << c.what;
        EXPECT_EQ(th, c.th) << c.what;
        EXPECT_EQ(td, c.td) << c.what;
    }
}

// Whole levels and the row bands an upload cuts them into (0x20000 bytes of
// rows, and odd bands that start and end inside GOBs and blocks) read every
// row byte from its address, into rows at any offset from a cache line, and
// write nothing else: not the pitch padding, nothing before or after.
TEST(NvnDeswizzleRef, ReadsEveryByteFromItsAddress)
{
    std::mt19937 rng(99);
    for (const Case& c : k_cases)
        for (uint64_t pad : k_pads)
            for (size_t off : k_lin_offsets) {
                nvn_texdesc d = desc_of(c);
                nvn_texlayout L;
                nvn_tex_layout(&d, &L);
                const uint64_t pitch = c.row_bytes + pad, total = (uint64_t)c.rows * c.slices;
                std::vector<uint8_t> st(L.size);
                for (auto& b : st)
                    b = (uint8_t)rng();
                std::vector<uint8_t> want(pitch * total, k_untouched);
                for (uint64_t z = 0; z < c.slices; z++)
                    for (uint64_t y = 0; y < c.rows; y++)
                        for (uint64_t x = 0; x < c.row_bytes; x++)
                            want[(z * c.rows + y) * pitch + x] =
                                st[c.base + ref_offset(x, y, z, c.row_bytes, c.rows, c.th, c.td)];
                const std::string what = name_of(c, pitch, off);

                {
                    LinBuf got(want.size(), off, k_untouched);
                    ASSERT_EQ(nvn_deswizzle(&d, c.level, c.layer, st.data(), got.p, pitch), 0) << what;
                    ASSERT_TRUE(got.bytes() == want) << what << ": whole level";
                    ASSERT_TRUE(got.guards_hold(k_untouched)) << what << ": whole level wrote outside the rows";
                }
                const uint64_t upload_band = pitch > 0x20000 ? 1 : 0x20000 / pitch;
                for (uint64_t band : {(uint64_t)1, (uint64_t)7, (uint64_t)13, upload_band}) {
                    LinBuf got(want.size(), off, k_untouched);
                    for (uint64_t r = 0; r < total; r += band)
                        ASSERT_EQ(
                            nvn_deswizzle_rows(&d, c.level, c.layer, st.data(), got.p, pitch, r, r + band, nullptr),
                            0)
                            << what;
                    ASSERT_TRUE(got.bytes() == want) << what << ": bands of " << band << " rows";
                    ASSERT_TRUE(got.guards_hold(k_untouched)) << what << ": bands wrote outside the rows";
                }
            }
}

// Swizzling writes every row byte to its address and no other byte of the
// storage: not the GOB bytes right of a row or below the last row.
TEST(NvnDeswizzleRef, WritesEveryByteToItsAddressAndNothingElse)
{
    std::mt19937 rng(5);
    for (const Case& c : k_cases)
        for (uint64_t pad : k_pads)
            for (size_t off : k_lin_offsets) {
                nvn_texdesc d = desc_of(c);
                nvn_texlayout L;
                nvn_tex_layout(&d, &L);
                const uint64_t pitch = c.row_bytes + pad, total = (uint64_t)c.rows * c.slices;
                LinBuf lin(pitch * total, off, 0);
                for (size_t i = 0; i < lin.n; i++)
                    lin.p[i] = (uint8_t)rng();
                std::vector<uint8_t> want(L.size, k_untouched), got(L.size, k_untouched);
                for (uint64_t z = 0; z < c.slices; z++)
                    for (uint64_t y = 0; y < c.rows; y++)
                        for (uint64_t x = 0; x < c.row_bytes; x++)
                            want[c.base + ref_offset(x, y, z, c.row_bytes, c.rows, c.th, c.td)] =
                                lin.p[(z * c.rows + y) * pitch + x];
                const std::string what = name_of(c, pitch, off);
                ASSERT_EQ(nvn_swizzle(&d, c.level, c.layer, lin.p, pitch, got.data()), 0) << what;
                for (size_t i = 0; i < L.size; i++)
                    ASSERT_EQ(got[i], want[i]) << what << ": storage byte " << i;
            }
}

}  // namespace
