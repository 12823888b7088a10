// The frame dump's texel decoder, statistics, 8-bit pictures and line text on
// texels made by hand; the half-float decoder against NumPy's float16.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gfx/vk/diag/vk_diag.h"

namespace {

const VkDumpFmt* fmt(int vk)
{
    const VkDumpFmt* f = vk_dump_fmt_of((VkFormat)vk);
    EXPECT_NE(f, nullptr) << vk;
    return f;
}

struct DecodeCase {
    const char* what;
    int vk;
    uint8_t bytes[16];
    float want[4];
};

TEST(DumpDecode, OneTexelPerKind)
{
    const float N = NAN, I = INFINITY;
    const DecodeCase cases[] = {
        {"r8 unorm", 9, {0xFF}, {1, 0, 0, 1}},
        {"r8 snorm -128 clamps to -1", 10, {0x80}, {-1, 0, 0, 1}},
        {"r8 snorm -127", 10, {0x81}, {-1, 0, 0, 1}},
        {"r8 snorm 127", 10, {0x7F}, {1, 0, 0, 1}},
        {"rg8 sint", 21, {0xFE, 0x05}, {-2, 5, 0, 1}},
        {"rg8 uint", 20, {0xFE, 0x05}, {254, 5, 0, 1}},
        {"bgra8 swaps red and blue", 44, {0xFF, 0x00, 0x33, 0x66}, {0.2f, 0, 1, 0.4f}},
        {"rgba8 keeps its order", 37, {0xFF, 0x00, 0x33, 0x66}, {1, 0, 0.2f, 0.4f}},
        // 0xC00FFC00 + red 1023: red 1, green 0, blue 1023 -> 1, alpha 3.
        {"rgb10a2", 64, {0xFF, 0x03, 0xF0, 0xFF}, {1, 0, 1, 1}},
        // 10 bits red field 0x3FF, blue field 0: swapped for the BGR layout.
        {"bgr10a2 swaps", 58, {0xFF, 0x03, 0x00, 0x40}, {0, 0, 1, 1.0f / 3}},
        // r5g6b5: red 31, green 0, blue 1.
        {"r5g6b5", 4, {0x01, 0xF8}, {1, 0, 1.0f / 31, 1}},
        // 11:11:10: red 1.0 (exp 15, m 0) = 0x3C0, green inf (0x7C0), blue NaN (exp 31, m 1).
        {"r11g11b10f", 122, {0xC0, 0x03, 0x7E, 0xF8}, {1, I, N, 1}},
        // e5b9g9r9: e = 16 gives scale 2^-8; red 256 -> 1, green 128 -> 0.5, blue 0.
        {"rgb9e5", 123, {0x00, 0x01, 0x01, 0x80}, {1, 0.5f, 0, 1}},
        {"r16 snorm -32767", 71, {0x01, 0x80}, {-1, 0, 0, 1}},
        {"r16f 65504", 76, {0xFF, 0x7B}, {65504, 0, 0, 1}},
        {"r16f smallest subnormal", 76, {0x01, 0x00}, {5.9604645e-8f, 0, 0, 1}},
        {"r16f -inf", 76, {0x00, 0xFC}, {-I, 0, 0, 1}},
        {"r16f NaN", 76, {0x01, 0x7C}, {N, 0, 0, 1}},
        {"r32i", 99, {0xFF, 0xFF, 0xFF, 0xFF}, {-1, 0, 0, 1}},
        {"rg32f", 103, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}, {1, -2, 0, 1}},
        {"d16", 124, {0xFF, 0xFF}, {1, 0, 0, 1}},
        {"d24s8 ignores the stencil byte", 129, {0xFF, 0xFF, 0xFF, 0x7A}, {1, 0, 0, 1}},
        {"d32f", 126, {0, 0, 0x80, 0x3E}, {0.25f, 0, 0, 1}},
    };
    for (const DecodeCase& c : cases) {
        float o[4];
        vk_dump_decode(fmt(c.vk), c.bytes, o);
        for (int i = 0; i < 4; i++) {
            if (isnan(c.want[i]))
                EXPECT_TRUE(isnan(o[i])) << c.what << " component " << i;
            else
                EXPECT_FLOAT_EQ(o[i], c.want[i]) << c.what << " component " << i;
        }
    }
}

TEST(DumpDecode, NamesAndModes)
{
    char tmp[16];
    EXPECT_STREQ(vk_dump_fmt_name((VkFormat)97, tmp), "rgba16f");
    EXPECT_STREQ(vk_dump_fmt_name((VkFormat)145, tmp), "vk145");
    EXPECT_EQ(vk_dump_fmt_of((VkFormat)145), nullptr);
    EXPECT_EQ(vk_dump_fmt_of((VkFormat)127), nullptr);   // stencil only
    const struct {
        int vk, mode;
    } modes[] = {{37, 0}, {58, 0}, {4, 0}, {38, 1}, {41, 2}, {99, 2}, {97, 3}, {122, 3}, {123, 3}, {129, 4}, {126, 4}};
    for (auto m : modes)
        EXPECT_EQ(vk_dump_mode_of(fmt(m.vk)), m.mode) << m.vk;
}

// Every half bit pattern against NumPy's float16 (a decoder of its own).
TEST(DumpDecode, AllHalvesAgreeWithNumpy)
{
    if (!*DUMP_PYTHON)
        GTEST_SKIP() << "needs python3-numpy";
    char path[] = "/tmp/qelt_halves_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string(DUMP_PYTHON) +
                      " -c \"import numpy as n,sys; n.arange(65536,dtype=n.uint32).astype(n.uint16)"
                      ".view(n.float16).astype(n.float32).tofile(sys.argv[1])\" " + path;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    FILE* f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::vector<float> ref(65536);
    ASSERT_EQ(fread(ref.data(), 4, 65536, f), 65536u);
    fclose(f);
    unlink(path);
    const VkDumpFmt* r16f = fmt(76);
    int bad = 0;
    for (uint32_t i = 0; i < 65536; i++) {
        uint16_t h = (uint16_t)i;
        float o[4];
        vk_dump_decode(r16f, &h, o);
        const bool ok = isnan(ref[i]) ? isnan(o[0]) : memcmp(&o[0], &ref[i], 4) == 0;
        if (!ok && bad++ < 5)
            ADD_FAILURE() << "half " << std::hex << i << ": " << o[0] << " vs numpy " << ref[i];
    }
    EXPECT_EQ(bad, 0);
}

TEST(DumpDistinct, RawValuesCountedPerRowRange)
{
    // rgba32ui 16-byte texels differing only in their last 8 bytes count apart.
    uint32_t t[4][4] = {{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 4}, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}};
    EXPECT_EQ(vk_dump_distinct(fmt(107), t, 2, 2, 1, 2), 3u);
    EXPECT_EQ(vk_dump_distinct(fmt(107), t, 2, 2, 1, 1), 2u);
    // An all-ones 64-bit texel is a value like any other (its key is 1).
    uint64_t ones[2] = {~0ull, 5};
    EXPECT_EQ(vk_dump_distinct(fmt(101), ones, 2, 1, 1, 1), 2u);
    // Two slices: the first row of each.
    uint8_t r8[2][2][2] = {{{1, 1}, {9, 9}}, {{2, 2}, {9, 9}}};
    EXPECT_EQ(vk_dump_distinct(fmt(9), r8, 2, 2, 2, 1), 2u);
    EXPECT_EQ(vk_dump_distinct(fmt(9), r8, 2, 2, 2, 2), 3u);
}

struct Pic {
    VkDumpImgStats st;
    std::vector<uint8_t> rgba, tm;
    std::string line;
};
Pic convert(int vk, const void* texels, uint32_t w, uint32_t h, uint32_t d, const char* name = "x")
{
    Pic p;
    p.rgba.assign((size_t)w * h * d * 4, 7);
    p.tm.assign((size_t)w * h * d * 4, 7);
    vk_dump_img_convert(fmt(vk), texels, w, h, d, &p.st, p.rgba.data(), p.tm.data());
    char line[512];
    vk_dump_img_line(line, sizeof line, name, w, h, d, p.st);
    p.line = line;
    return p;
}
uint32_t px(const Pic& p, uint32_t W, uint32_t x, uint32_t y, int tm = 0)
{
    const uint8_t* q = (tm ? p.tm.data() : p.rgba.data()) + ((size_t)y * W + x) * 4;
    return (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
}

TEST(DumpPicture, NanBoxAndGreyOneComponent)
{
    std::vector<uint16_t> t(16 * 8, 0x3800);   // 0.5
    t[3 * 16 + 9] = 0x7E00;
    t[7 * 16 + 5] = 0xFE01;
    t[0] = 0x7C00;   // +inf
    Pic p = convert(76, t.data(), 16, 8, 1, "pass_0001_t0_16x8_76_r16f");
    EXPECT_EQ(p.line,
              "pass_0001_t0_16x8_76_r16f 16x8x1 min 0.5 0 0 1 max inf 0 0 1 distinct 4 top-quarter 2 nan 2"
              " in 5,3-9,7\n");
    EXPECT_EQ(px(p, 16, 1, 0), 0x808080FFu);      // one component: grey, 0.5 -> 128
    EXPECT_EQ(px(p, 16, 9, 3), 0x000000FFu);      // NaN becomes 0
    EXPECT_EQ(px(p, 16, 0, 0), 0xFFFFFFFFu);      // +inf clamps to 255
    EXPECT_EQ(px(p, 16, 1, 0, 1), 0x555555FFu);   // 0.5 / 1.5 -> 85
    EXPECT_EQ(px(p, 16, 0, 0, 1), 0xFFFFFFFFu);   // +inf tone-maps to 1
}

TEST(DumpPicture, SlicesSideBySide)
{
    const uint32_t w = 64, h = 64, d = 32;
    std::vector<uint8_t> t((size_t)w * h * d * 4);
    for (uint32_t z = 0; z < d; z++)
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t* q = &t[(((size_t)z * h + y) * w + x) * 4];
                q[0] = (uint8_t)(x * 4), q[1] = (uint8_t)(y * 4), q[2] = (uint8_t)(z * 8), q[3] = 0;
            }
    Pic p = convert(37, t.data(), w, h, d);
    // Column x + 64 z of row y is texel (x, y) of slice z; alpha is always 255.
    EXPECT_EQ(px(p, w * d, 5 + 64 * 17, 9), (uint32_t)(20u << 24 | 36u << 16 | 136u << 8 | 255u));
    EXPECT_EQ(px(p, w * d, 63 + 64 * 31, 63), (uint32_t)(252u << 24 | 252u << 16 | 248u << 8 | 255u));
    EXPECT_EQ(p.st.distinct, (uint64_t)w * h * d);
    EXPECT_EQ(p.st.top, (uint64_t)w * 16 * d);
    EXPECT_EQ(p.st.mx[2], 248.0f / 255.0f);
}

TEST(DumpPicture, ScalingByMode)
{
    // rgba32ui: scaled by the largest of the first three components (400).
    uint32_t ui[2][4] = {{400, 100, 0, 9999}, {0, 200, 50, 1}};
    Pic a = convert(107, ui, 2, 1, 1);
    EXPECT_EQ(px(a, 2, 0, 0), (uint32_t)(255u << 24 | 64u << 16 | 0u << 8 | 255u));
    EXPECT_EQ(px(a, 2, 1, 0), (uint32_t)(0u << 24 | 128u << 16 | 32u << 8 | 255u));
    // rg16i: components 0-1 only, largest absolute value 300 (a negative one).
    int16_t si[2][2] = {{-300, 150}, {75, 0}};
    Pic b = convert(82, si, 2, 1, 1);
    EXPECT_EQ(px(b, 2, 0, 0), (uint32_t)(0u << 24 | 128u << 16 | 0u << 8 | 255u));
    EXPECT_EQ(px(b, 2, 1, 0), (uint32_t)(64u << 24 | 0u << 16 | 0u << 8 | 255u));
    // d24s8: the target's own depth range spread over 0..255, grey.
    uint32_t dp[3] = {0x00400000u | 0xAB000000u, 0x00800000u, 0x00500000u};
    Pic c = convert(129, dp, 3, 1, 1);
    EXPECT_EQ(px(c, 3, 0, 0), 0x000000FFu);
    EXPECT_EQ(px(c, 3, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(px(c, 3, 2, 0), 0x404040FFu);   // a quarter up: 64
    // A flat depth target is black.
    uint32_t flat[2] = {0x00400000u, 0x00400000u};
    EXPECT_EQ(px(convert(129, flat, 2, 1, 1), 2, 1, 0), 0x000000FFu);
    // Signed normalised: -1 -> 0, 0 -> 128, 1 -> 255.
    int8_t sn[3] = {-127, 0, 127};
    Pic e = convert(10, sn, 3, 1, 1);
    EXPECT_EQ(px(e, 3, 0, 0), 0x000000FFu);
    EXPECT_EQ(px(e, 3, 1, 0), 0x808080FFu);
    EXPECT_EQ(px(e, 3, 2, 0), 0xFFFFFFFFu);
}

TEST(DumpPicture, NoTexels)
{
    Pic p = convert(97, nullptr, 0, 0, 1, "empty");
    EXPECT_EQ(p.line, "empty 0x0x1 min inf inf inf inf max -inf -inf -inf -inf distinct 0 top-quarter 0 nan 0\n");
}

}  // namespace
