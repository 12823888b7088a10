// The GOB-ordered block-linear copy against the row-by-row one.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex_internal.h"

namespace {

struct Surface {
    uint64_t row_bytes;
    uint32_t rows, slices;
    unsigned th, td;
    uint64_t pitch;
    uint64_t j0, j1;  // linear rows moved, counted over all slices
};

uint64_t surface_bytes(const Surface& s)
{
    uint64_t gx = (s.row_bytes + 63) / 64;
    uint64_t by = (s.rows + (8ull << s.th) - 1) / (8ull << s.th);
    uint64_t bz = (s.slices + (1ull << s.td) - 1) / (1ull << s.td);
    return gx * by * bz * (512ull << (s.th + s.td));
}

// Both copies in both directions from the same bytes; every byte of both
// buffers must agree afterwards, so a copy that writes a byte the other does
// not (padding of the pitch, GOB bytes right of the row, rows outside the
// range) is caught as well as one that moves a byte to the wrong place.
void expect_same(const Surface& s, std::mt19937& rng, const char* what)
{
    const uint64_t st_bytes = surface_bytes(s), lin_bytes = s.pitch * s.rows * s.slices;
    std::vector<uint8_t> st(st_bytes), lin(lin_bytes);
    for (auto& b : st)
        b = (uint8_t)rng();
    for (auto& b : lin)
        b = (uint8_t)rng();
    const uint8_t fill = 0xA5;

    std::vector<uint8_t> fast(lin_bytes, fill), ref(lin_bytes, fill);
    tex_bl_copy_rows(st.data(), fast.data(), s.pitch, s.row_bytes, s.rows, s.th, s.td, s.j0, s.j1, 1);
    tex_bl_copy_rows_ref(st.data(), ref.data(), s.pitch, s.row_bytes, s.rows, s.th, s.td, s.j0, s.j1, 1);
    for (uint64_t j = 0; j < (uint64_t)s.rows * s.slices; j++)
        ASSERT_EQ(memcmp(&fast[j * s.pitch], &ref[j * s.pitch], s.pitch), 0)
            << what << ": reading the surface, linear row " << j;

    std::vector<uint8_t> fast_st(st_bytes, fill), ref_st(st_bytes, fill);
    tex_bl_copy_rows(fast_st.data(), lin.data(), s.pitch, s.row_bytes, s.rows, s.th, s.td, s.j0, s.j1, 0);
    tex_bl_copy_rows_ref(ref_st.data(), lin.data(), s.pitch, s.row_bytes, s.rows, s.th, s.td, s.j0, s.j1, 0);
    for (uint64_t g = 0; g < st_bytes; g += 512)
        ASSERT_EQ(memcmp(&fast_st[g], &ref_st[g], 512), 0) << what << ": writing the surface, GOB " << g / 512;
}

TEST(NvnGobCopy, MatchesRowByRowOnEdgeShapes)
{
    const Surface cases[] = {
        {64, 8, 1, 0, 0, 64, 0, 8},          // exactly one GOB
        {63, 8, 1, 0, 0, 64, 0, 8},          // no whole GOB column
        {65, 9, 1, 0, 0, 80, 0, 9},          // one byte and one row past a GOB
        {256, 7, 1, 0, 0, 256, 0, 7},        // no whole GOB row
        {200, 120, 1, 4, 0, 211, 0, 120},    // last block 15 of 16 GOBs tall
        {192, 40, 1, 3, 0, 192, 0, 40},      // block only partly filled
        {128, 64, 1, 2, 0, 128, 3, 61},      // range starts and ends inside GOBs
        {128, 64, 1, 2, 0, 128, 8, 16},      // range of one GOB row inside a block
        {128, 64, 1, 2, 0, 128, 30, 34},     // range across a block boundary, no whole GOB row
        {160, 20, 9, 1, 3, 160, 0, 180},     // 3D: slices share blocks
        {160, 20, 9, 1, 3, 167, 13, 171},    // 3D: range starts and ends in the middle of slices
        {96, 16, 5, 1, 2, 96, 16, 48},       // 3D: whole slices inside one block
        {1, 1, 1, 0, 0, 1, 0, 1},            // a single byte
        {4096, 16, 1, 1, 0, 4096, 0, 16},    // pitch a multiple of 4 KiB
    };
    std::mt19937 rng(11);
    for (const Surface& s : cases) {
        std::string what = std::to_string(s.row_bytes) + " bytes x " + std::to_string(s.rows) + " rows x " +
                           std::to_string(s.slices) + ", th " + std::to_string(s.th) + " td " +
                           std::to_string(s.td) + ", rows [" + std::to_string(s.j0) + ", " +
                           std::to_string(s.j1) + ")";
        expect_same(s, rng, what.c_str());
    }
}

TEST(NvnGobCopy, MatchesRowByRowOnRandomSurfaces)
{
    std::mt19937 rng(2024);
    for (int n = 0; n < 400; n++) {
        Surface s;
        s.row_bytes = 1 + rng() % 700;
        s.rows = 1 + rng() % 150;
        s.slices = n % 4 ? 1 : 1 + rng() % 6;
        s.th = rng() % 5;
        s.td = s.slices > 1 ? rng() % 4 : 0;
        s.pitch = s.row_bytes + (rng() % 3 ? 0 : rng() % 40);
        uint64_t total = (uint64_t)s.rows * s.slices;
        s.j0 = n % 2 ? rng() % total : 0;
        s.j1 = n % 2 ? s.j0 + 1 + rng() % (total - s.j0) : total;
        std::string what = "case " + std::to_string(n);
        expect_same(s, rng, what.c_str());
        if (HasFatalFailure())
            return;
    }
}

}  // namespace
