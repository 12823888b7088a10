// The render-target checks' rules on copies made by hand: NaN, infinity and
// constant colour per format, the NaN box, reports logged once, and the
// period read from QELT_RTSTATS.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/diag/vk_diag.h"

namespace {

// Builds small images in memory, passes them to vk_rtstats_examine and checks two results: how far
// the three hit counters moved and which lines went to stderr. The counters and the record of
// logged findings outlast a single test, so the tests compare counter differences and use program
// numbers that no other logging test uses. The test that fills the report memory stands after
// those that expect new lines. The period setting is tested apart, in child processes.
constexpr uint16_t H_GREY = 0x3800;   // 0.5 as a half
constexpr uint16_t H_ONE = 0x3C00;
constexpr uint16_t H_NAN = 0x7E00;
constexpr uint32_t F_PINF = 0x7F800000u, F_NINF = 0xFF800000u, F_NAN = 0x7FC00000u;

// Index 0 counts NaN findings, 1 infinities and 2 constant colour, the order in which the tests
// compare them.
struct Hits {
    uint64_t v[3];
};
Hits hits_now() { return Hits{{vk_rtstats_hits(0), vk_rtstats_hits(1), vk_rtstats_hits(2)}}; }

// Texels of bpt bytes, all equal to fill, with the given texels replaced.
struct Img {
    uint32_t w, h, bpt;
    std::vector<uint8_t> b;
    // fill must point to at least bpt readable bytes. Rows are packed without padding, so texel
    // (3, 4) of a 16 wide image with 8 byte texels starts at byte (4 * 16 + 3) * 8 = 536.
    Img(uint32_t w_, uint32_t h_, uint32_t bpt_, const void* fill) : w(w_), h(h_), bpt(bpt_), b((size_t)w_ * h_ * bpt_)
    {
        for (size_t i = 0; i < (size_t)w * h; i++)
            memcpy(&b[i * bpt], fill, bpt);
    }
    void set(uint32_t x, uint32_t y, const void* v) { memcpy(&b[((size_t)y * w + x) * bpt], v, bpt); }
};

struct Case {
    const char* what;
    VkFormat f;
    uint32_t w, h, bpt;
    // Copied through its address, so on a little-endian host the low bytes land first in memory
    // and the first channel sits in the low bits.
    uint64_t fill;           // the texel value everywhere (low bpt bytes)
    int odd_x, odd_y;        // one texel of value odd (-1: none)
    uint64_t odd;
    int odd2_x, odd2_y;      // a second one
    uint64_t odd2;
    // Expected counter increments for one call: a rule counts once per image however many texels
    // break it, as the case with two infinities and a count of 1 shows.
    uint64_t nan, inf, constant;
};

TEST(RtstatsRules, PerFormatTable)
{
    const uint64_t grey4 = (uint64_t)H_ONE << 48 | (uint64_t)H_GREY << 32 | (uint64_t)H_GREY << 16 | H_GREY;
    // H_NAN << 16 is computed as int and stays positive (0x7E000000), so widening it to 64 bits
    // leaves the upper two channels alone.
    const uint64_t nan4 = (uint64_t)H_NAN << 48 | (uint64_t)H_NAN << 32 | H_NAN << 16 | H_NAN;
    const uint64_t half_nan_r = (uint64_t)H_ONE << 48 | (uint64_t)H_GREY << 32 | (uint64_t)H_GREY << 16 | H_NAN;
    // r11g11b10f: red exponent 31, mantissa 0 (infinity); green 31 and 1 (NaN).
    const uint64_t r11_inf = 0x7c0, r11_nan = 0x7c1ull << 11;
    // 17x16 r16f has 272 texels: four blocks of 64 cover 256, and the last texel, index 271, lies
    // in the tail. In the 33x16 r32f case the infinity at (20, 9) is index 317, in the fifth
    // block, and the NaN at index 527 follows the eight whole blocks that end at 512.
    const Case cases[] = {
        {"rgba16f grey 16x16 is constant", (VkFormat)97, 16, 16, 8, grey4, -1, -1, 0, -1, -1, 0, 0, 0, 1},
        {"rgba16f grey 15x16 is too small", (VkFormat)97, 15, 16, 8, grey4, -1, -1, 0, -1, -1, 0, 0, 0, 0},
        {"rgba16f grey 16x15 is too small", (VkFormat)97, 16, 15, 8, grey4, -1, -1, 0, -1, -1, 0, 0, 0, 0},
        {"one NaN channel: nan, not constant", (VkFormat)97, 16, 16, 8, grey4, 3, 4, half_nan_r, -1, -1, 0, 1, 0, 0},
        {"all NaN: nan only", (VkFormat)97, 16, 16, 8, nan4, -1, -1, 0, -1, -1, 0, 1, 0, 0},
        {"one different texel: nothing", (VkFormat)97, 16, 16, 8, grey4, 15, 15, grey4 ^ 1, -1, -1, 0, 0, 0, 0},
        {"r32f +inf and -inf", (VkFormat)100, 4, 4, 4, 0, 1, 1, F_PINF, 2, 2, F_NINF, 0, 1, 0},
        {"d32f NaN", (VkFormat)126, 16, 16, 4, 0, 0, 0, F_NAN, -1, -1, 0, 1, 0, 0},
        {"d32f all zero is constant", (VkFormat)126, 16, 16, 4, 0, -1, -1, 0, -1, -1, 0, 0, 0, 1},
        {"r16 unorm holding a half NaN pattern", (VkFormat)70, 16, 16, 2, H_NAN, -1, -1, 0, -1, -1, 0, 0, 0, 1},
        {"r8 unorm constant", (VkFormat)9, 16, 16, 1, 0xFF, -1, -1, 0, -1, -1, 0, 0, 0, 1},
        {"r8 unorm varying", (VkFormat)9, 16, 16, 1, 0xFF, 7, 7, 0xFE, -1, -1, 0, 0, 0, 0},
        {"r11g11b10f infinity and NaN", (VkFormat)122, 16, 16, 4, 0, 0, 0, r11_inf, 1, 0, r11_nan, 1, 1, 0},
        {"rgba8 1x1 is never constant", (VkFormat)37, 1, 1, 4, 0x11223344, -1, -1, 0, -1, -1, 0, 0, 0, 0},
        // Float copies are first scanned as raw words in blocks of 64: a
        // finding in a later block or in the tail after the last whole block.
        {"r16f NaN of the last texel, after the whole blocks", (VkFormat)76, 17, 16, 2, H_ONE, 16, 15, 0xFE01, -1, -1,
         0, 1, 0, 0},
        {"r32f inf in a later block, NaN in the tail", (VkFormat)100, 33, 16, 4, 0, 20, 9, F_NINF, 32, 15, F_NAN, 1, 1,
         0},
        {"rgba16f infinity in red of the last texel", (VkFormat)97, 16, 16, 8, grey4, 15, 15,
         (grey4 & ~0xffffull) | 0x7c00, -1, -1, 0, 0, 1, 0},
    };
    // Each case gets its own program number, since they share a tag and a repeated finding on a
    // known target would not be logged, which would break the line count below.
    uint64_t prog = 1000;
    for (const Case& c : cases) {
        Img img(c.w, c.h, c.bpt, &c.fill);
        if (c.odd_x >= 0)
            img.set((uint32_t)c.odd_x, (uint32_t)c.odd_y, &c.odd);
        if (c.odd2_x >= 0)
            img.set((uint32_t)c.odd2_x, (uint32_t)c.odd2_y, &c.odd2);
        Hits h0 = hits_now();
        testing::internal::CaptureStderr();
        ASSERT_EQ(vk_rtstats_examine(c.f, c.w, c.h, img.b.data(), 5, prog++, "t0"), 1) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        Hits h1 = hits_now();
        EXPECT_EQ(h1.v[0] - h0.v[0], c.nan) << c.what;
        EXPECT_EQ(h1.v[1] - h0.v[1], c.inf) << c.what;
        EXPECT_EQ(h1.v[2] - h0.v[2], c.constant) << c.what;
        // Every rule that fired on a new target is logged once.
        size_t lines = 0;
        for (size_t at = log.find("rtstats: "); at != std::string::npos; at = log.find("rtstats: ", at + 1))
            lines++;
        EXPECT_EQ(lines, c.nan + c.inf + c.constant) << c.what << "\n" << log;
    }
}

TEST(RtstatsRules, ReportTextsAndTheNanBox)
{
    float z[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    Img img(16, 16, 16, z);
    uint32_t nan = F_NAN, pinf = F_PINF;
    float v[4];
    memcpy(&v[0], &nan, 4);
    v[1] = v[2] = v[3] = 0;
    img.set(9, 3, v);    // the first NaN by rows
    img.set(5, 7, v);
    memcpy(&v[0], &pinf, 4);
    img.set(0, 0, v);
    testing::internal::CaptureStderr();
    vk_rtstats_examine((VkFormat)109, 16, 16, img.b.data(), 77, 31, "img2");
    std::string log = testing::internal::GetCapturedStderr();
    // The box runs from the smallest x and y to the largest: NaNs at (9, 3) and (5, 7) give
    // 5,3-9,7, though neither corner is a NaN itself.
    EXPECT_NE(log.find("rtstats: frame 77 prog 31 img2 rgba32f 16x16: nan in 2 of 256 texels, 5,3-9,7"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("rtstats: frame 77 prog 31 img2 rgba32f 16x16: inf in 1 of 256 texels"), std::string::npos)
        << log;

    uint32_t bgra = 0xFF336699;   // b 0x99, g 0x66, r 0x33 in memory order
    Img c(16, 16, 4, &bgra);
    testing::internal::CaptureStderr();
    vk_rtstats_examine((VkFormat)44, 16, 16, c.b.data(), 3, 0, "t1");
    log = testing::internal::GetCapturedStderr();
    // Channels are reported as red, green, blue, alpha divided by 255: 0x33 is 51 / 255 = 0.2,
    // 0x66 gives 0.4 and 0x99 gives 0.6.
    EXPECT_NE(log.find("rtstats: frame 3 prog 0 t1 bgra8 16x16: constant 0.2 0.4 0.6 1"), std::string::npos) << log;
}

TEST(RtstatsRules, SameFindingCountedAgainLoggedOnce)
{
    uint16_t t[4] = {H_NAN, H_GREY, H_GREY, H_ONE};
    Img img(32, 8, 8, t);
    Hits h0 = hits_now();
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; frame++)
        vk_rtstats_examine((VkFormat)97, 32, 8, img.b.data(), (uint64_t)frame, 4242, "t3");
    // Another tag is another target: logged again.
    vk_rtstats_examine((VkFormat)97, 32, 8, img.b.data(), 9, 4242, "t4");
    std::string log = testing::internal::GetCapturedStderr();
    // Three frames of t3 and one of t4 count four times, though only two of them are logged.
    EXPECT_EQ(vk_rtstats_hits(0) - h0.v[0], 4u);
    EXPECT_NE(log.find("frame 0 prog 4242 t3 "), std::string::npos) << log;
    EXPECT_EQ(log.find("frame 1 prog 4242 t3 "), std::string::npos) << log;
    EXPECT_EQ(log.find("frame 2 prog 4242 t3 "), std::string::npos) << log;
    EXPECT_NE(log.find("frame 9 prog 4242 t4 "), std::string::npos) << log;
}

TEST(RtstatsRules, ReportMemoryFillsUpOnce)
{
    uint8_t grey = 0x80;
    Img img(16, 16, 1, &grey);
    testing::internal::CaptureStderr();
    // Each number is a new target with one constant finding, so 2048 of the 2100 fit. The high bit
    // keeps the numbers, 1048577 to 1050676, apart from those of the other tests.
    for (uint64_t prog = 1; prog <= 2100; prog++)
        vk_rtstats_examine((VkFormat)9, 16, 16, img.b.data(), 1, 1u << 20 | prog, "t0");
    std::string log = testing::internal::GetCapturedStderr();
    const std::string full = "rtstats: 2048 distinct reports, later ones are not logged";
    size_t at = log.find(full);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(full, at + 1), std::string::npos);
    // Nothing new is logged after the memory is full.
    EXPECT_EQ(log.find("constant", at), std::string::npos);
    EXPECT_EQ(log.find("prog 1050676 "), std::string::npos);   // 1 << 20 | 2100
}

TEST(RtstatsRules, FormatsOutsideTheTableAreNotExamined)
{
    uint8_t b[64] = {};
    EXPECT_EQ(vk_rtstats_examine(VK_FORMAT_BC1_RGB_UNORM_BLOCK, 4, 4, b, 0, 0, "t0"), 0);
    EXPECT_EQ(vk_rtstats_examine((VkFormat)37, 0, 4, b, 0, 0, "t0"), 0);
}

}  // namespace

namespace {

// QELT_RTSTATS as the first replayed submission reads (and logs) it; each value in a
// process of its own (the checks stay on once started).
void init_with(const char* v)
{
    if (v)
        setenv("QELT_RTSTATS", v, 1);
    else
        unsetenv("QELT_RTSTATS");
    vk_rtstats_init();
    fprintf(stderr, "on %d\n", vk_rtstats_on());
    vk_rtstats_shutdown();
    fprintf(stderr, "after shutdown %d\n", vk_rtstats_on());
    // Ends the child with the code EXPECT_EXIT waits for; a plain return would fail the death
    // test.
    exit(0);
}

TEST(RtstatsSetting, PeriodFromTheValue)
{
    // Runs the test binary anew for each child, so state left by earlier tests in this process
    // does not reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The patterns are matched against the child's stderr. Those with both ^ and $ fix the whole
    // output, so a switched off run may log nothing beyond the settings line. Text that is no
    // number and a negative value both give 60.
    const struct {
        const char* v;
        const char* want;
    } cases[] = {
        {nullptr, "^\\[host\\] vk knobs: diag QELT_RTSTATS=0\non 0\nafter shutdown 0\n$"},
        {"", "^\\[host\\] vk knobs: diag QELT_RTSTATS=0\non 0\nafter shutdown 0\n$"},
        {"0", "^\\[host\\] vk knobs: diag QELT_RTSTATS=0\non 0\nafter shutdown 0\n$"},
        {"1", "QELT_RTSTATS=1\n.*targets checked one frame in 1 \\(nan, inf, constant\\)\non 1\nafter shutdown 0\n$"},
        {"7", "QELT_RTSTATS=7\n.*targets checked one frame in 7 \\(nan, inf, constant\\)\non 1\n"},
        {"abc", "QELT_RTSTATS=60\n.*targets checked one frame in 60 \\(nan, inf, constant\\)\non 1\n"},
        {"-5", "QELT_RTSTATS=60\n.*targets checked one frame in 60 \\(nan, inf, constant\\)\non 1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(init_with(c.v), testing::ExitedWithCode(0), c.want) << (c.v ? c.v : "(unset)");
}

}  // namespace
