// The RGBA conversion of the VP9 read-backs against the integer formulas
// written out per pixel: every (Y, U, V) combination, and rows at every start
// column and length around the eight-pixel steps.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "sdk/ov/ov.h"

namespace {

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// The factors carry eight fractional bits, which the shift by 8 removes. 4640 is 16 * 298 minus
// 128, so it takes off the black level and rounds in one step: Y 16 with U and V at 128 gives 128
// >> 8 = 0, and Y 235 gives 65390 >> 8 = 255.
void ref(int Y, int U, int V, uint8_t* d)
{
    d[0] = clamp8((298 * Y + 459 * (V - 128) - 4640) >> 8);
    d[1] = clamp8((298 * Y - 55 * (U - 128) - 136 * (V - 128) - 4640) >> 8);
    d[2] = clamp8((298 * Y + 541 * (U - 128) - 4640) >> 8);
    d[3] = 255;
}

TEST(Vp9Rgba, EveryLumaAndChromaCombinationMatchesTheFormula)
{
    std::vector<uint8_t> luma(256), uv(256), got(256 * 4);
    for (int i = 0; i < 256; i++)
        luma[i] = (uint8_t)i;
    int bad = 0;
    // Both loops stop once ten pixels have failed, so a broken formula does not flood the log.
    for (int u = 0; u < 256 && bad < 10; u++)
        for (int v = 0; v < 256 && bad < 10; v++) {
            // One U, V pair serves two pixels, so the whole row gets the same chroma while luma
            // runs through its 256 values.
            for (int i = 0; i < 256; i += 2) {
                uv[i] = (uint8_t)u;
                uv[i + 1] = (uint8_t)v;
            }
            ov_nv12_row_to_rgba(luma.data(), uv.data(), 0, 256, got.data());
            for (int y = 0; y < 256; y++) {
                uint8_t w[4];
                ref(y, u, v, w);
                if (memcmp(w, &got[y * 4], 4) != 0 && ++bad <= 10)
                    ADD_FAILURE() << "Y " << y << " U " << u << " V " << v << ": got " << (int)got[y * 4] << ","
                                  << (int)got[y * 4 + 1] << "," << (int)got[y * 4 + 2] << "," << (int)got[y * 4 + 3];
            }
        }
}

TEST(Vp9Rgba, RowsAtEveryStartAndLengthWriteExactlyTheirPixels)
{
    const unsigned w = 64;
    std::vector<uint8_t> luma(w), uv(w);
    uint32_t s = 99;
    for (unsigned i = 0; i < w; i++) {
        // The fixed seed makes the same bytes on each run, so a failure can be repeated.
        luma[i] = (uint8_t)((s = s * 1664525u + 1013904223u) >> 24);
        uv[i] = (uint8_t)((s = s * 1664525u + 1013904223u) >> 24);
    }
    // Starts 0 to 18 cover odd and even columns across two eight-pixel steps; length 0 must write
    // nothing.
    for (unsigned x = 0; x < 19; x++)
        for (unsigned n = 0; x + n <= w; n++) {
            // Eight spare bytes leave a guard even when n is 64.
            std::vector<uint8_t> got(4 * w + 8, 0xCD);
            ov_nv12_row_to_rgba(luma.data(), uv.data(), x, n, got.data());
            for (unsigned i = 0; i < n; i++) {
                uint8_t want[4];
                // Pixels 4 and 5 share the pair at uv[4] and uv[5], so an odd start begins in the
                // middle of a pair.
                unsigned c = (x + i) & ~1u;
                ref(luma[x + i], uv[c], uv[c + 1], want);
                ASSERT_EQ(memcmp(want, &got[4 * i], 4), 0) << "x " << x << " n " << n << " pixel " << i;
            }
            for (size_t i = 4 * n; i < got.size(); i++)
                ASSERT_EQ(got[i], 0xCD) << "x " << x << " n " << n << ": written past the row at byte " << i;
        }
}

}  // namespace
