// The FSR self-tests' parts without a device: the half-float rounding, the
// FSR 4 probe's verdict, and the frame-generation probe's scene, setting
// parsers and raw capture reader.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/probes.h"

namespace {

TEST(FsrProbeHalf, RoundsToNearestEvenAndKeepsTheSpecialValues)
{
    // Each tie is exact in float, so the row tests the rounding rule and not an input error: 1 +
    // 3/2048 lies midway between mantissas 1 and 2 and goes to the even 2, while 1 + 1/2048 goes
    // down to 0.
    const struct {
        float f;
        uint16_t h;
    } rows[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},                    // below half-way to the next step
        {65520.0f, 0x7c00},                    // half-way, rounds to even: infinity
        {1e9f, 0x7c00},
        {INFINITY, 0x7c00},
        {-INFINITY, 0xfc00},
        {1.0f + 1.0f / 2048, 0x3c00},          // a tie goes to the even mantissa
        {1.0f + 3.0f / 2048, 0x3c02},
        {ldexpf(1, -24), 0x0001},              // the smallest subnormal
        {ldexpf(1, -25), 0x0000},              // half of it: a tie, to even zero
        {ldexpf(3, -25), 0x0002},              // 1.5 steps: a tie, to even 2
        {ldexpf(1, -14), 0x0400},              // the smallest normal
        {ldexpf(1023, -24), 0x03ff},           // the largest subnormal
        {ldexpf(1, -30), 0x0000},
        {-3.25f, 0xc280},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(probe_half(r.f), r.h) << r.f;
        // The trip back starts from the half, not from r.f, because rounding may have lost bits:
        // 65519 becomes 0x7bff, which reads back as 65504 and must give 0x7bff again. Halves with
        // all exponent bits set (the infinities) are left out.
        if ((r.h & 0x7c00) != 0x7c00) {
            EXPECT_EQ(probe_half(probe_float_of_half(r.h)), r.h) << "back and forth " << r.f;
        }
    }
    // NaN is unequal to itself and its payload is not fixed here, so the bits are tested by class:
    // a full exponent and a mantissa that is not zero. A zero mantissa would mean infinity.
    EXPECT_EQ(probe_half(NAN) & 0x7c00, 0x7c00);
    EXPECT_NE(probe_half(NAN) & 0x03ff, 0);
    EXPECT_TRUE(isnan(probe_float_of_half(0x7e00)));
    EXPECT_EQ(probe_float_of_half(0x0001), ldexpf(1, -24));
    // Worked by hand: 0xc280 has the sign set, exponent 16 - 15 = 1 and mantissa 640/1024, so it
    // is -(1 + 0.625) x 2 = -3.25.
    EXPECT_EQ(probe_float_of_half(0xc280), -3.25f);
}

TEST(FsrProbeVerdict, TheFirstFailureWins)
{
    // The row with 3 non-finite values also has 2 validation errors, and only the former may be
    // reported; that row is what pins the order. The flat row has equal means, so nothing but lo
    // == hi can fail it.
    const struct {
        long nonfinite;
        float lo, hi;
        double out_mean, in_mean;
        long errors;
        int fsr3;
        int rc;
        const char* line;
    } rows[] = {
        {0, 0.1f, 0.9f, 0.5, 0.5, 0, 0, 0, "probe-fsr4: passed"},
        {0, 0.1f, 0.9f, 0.5, 0.5, 0, 1, 0, "probe-fsr4: passed (FSR 3.1, QELT_TEMPORAL=fsr3)"},
        {3, 0.1f, 0.9f, 0.5, 0.5, 2, 0, 1, "probe-fsr4: FAILED: 3 non-finite values in the output"},
        // One flat value fails even with the input's mean.
        {0, 0.5f, 0.5f, 0.5, 0.5, 0, 0, 1, "probe-fsr4: FAILED: the output is one single value (0.5000)"},
        {0, 0.1f, 0.9f, 0.5, 0.4, 0, 0, 0, "probe-fsr4: passed"},   // 0.1 away still passes
        {0, 0.1f, 0.9f, 0.61, 0.5, 0, 0, 1, "probe-fsr4: FAILED: the output's mean 0.6100 is far from the input's 0.5000"},
        {0, 0.1f, 0.9f, 0.5, 0.5, 2, 0, 1, "probe-fsr4: FAILED: 2 Vulkan validation errors"},
    };
    for (const auto& r : rows) {
        char line[160];
        EXPECT_EQ(probe_fsr4_verdict(r.nonfinite, r.lo, r.hi, r.out_mean, r.in_mean, r.errors, r.fsr3, line,
                                     sizeof line),
                  r.rc)
            << r.line;
        // The whole line is compared, number formats included; the longest expected one fits well
        // inside the 160 bytes, so no row depends on truncation.
        EXPECT_STREQ(line, r.line);
    }
}

TEST(FsrFgProbe, TheSceneOfBoxShadowAndRoad)
{
    // Values worked by hand from the scene's formulas.
    probe_fsr_fg_scene(0, 0, -4.0f, 2.0f);
    // 330 + 150 = 480 is a multiple of 160, which leaves 60. The time of 7 would shift the value
    // if the box followed the road's motion.
    EXPECT_EQ(probe_fsr_fg_channel(110, 30, 0, 7.0f), 60);    // box: (3*110 + 5*30) mod 160 + 60, not moving
    EXPECT_EQ(probe_fsr_fg_channel(110, 30, 2, 0.0f), 180);   // (5*110 + 7*30) mod 160 + 60
    EXPECT_EQ(probe_fsr_fg_channel(0, 0, 0, 0.0f), 161);      // 128 + 33
    // The sum is about 128 + 29.45 + 25.24 = 182.69 and 182 is expected, so the channel is cut to
    // an integer, not rounded.
    EXPECT_EQ(probe_fsr_fg_channel(0, 0, 1, 0.0f), 182);      // 128 + 35 sin 1 + 33 cos 0.7
    EXPECT_EQ(probe_fsr_fg_channel(90, 80, 0, 0.0f), 31);     // the band darkens the road to a quarter
    probe_fsr_fg_scene(0, 0, -4.0f, 0.0f);
    // The vertical motion was set to 0 just before, so only x matters: pixel 4 at time 1 has to
    // show the value pixel 0 had at time 0.
    EXPECT_EQ(probe_fsr_fg_channel(4, 0, 0, 1.0f), 161);      // the road moved 4 px left in one frame
    probe_fsr_fg_scene(1, 0, -4.0f, 2.0f);
    // With the opaque switch on, the pixel that gave 31 above gives a flat 32, the same as at x =
    // 110 in the next check: the road no longer shows through.
    EXPECT_EQ(probe_fsr_fg_channel(90, 80, 0, 0.0f), 32);
    EXPECT_EQ(probe_fsr_fg_channel(110, 80, 0, 0.0f), 32);    // below the box: band
    EXPECT_EQ(probe_fsr_fg_channel(110, 77, 0, 0.0f), (3 * 110 + 5 * 77) % 160 + 60);   // the box covers the band
    // The switches outlive the call that sets them, so the opaque shadow is turned off again for
    // whatever uses the scene next.
    probe_fsr_fg_scene(0, 0, -4.0f, 2.0f);
}

TEST(FsrFgProbe, VectorsAndFrameListsAreReadStrictly)
{
    const struct {
        const char* s;
        int ok;
        float x, y;
    } pairs[] = {
        {"1,2", 1, 1, 2}, {"1, 2 ", 1, 1, 2}, {"1,2 x", 0, 0, 0}, {"1", 0, 0, 0}, {"70000,0", 1, 70000, 0},
    };
    for (const auto& p : pairs) {
        // The outputs are compared only for accepted pairs; what a refused string leaves in them
        // is not part of the test.
        float x = -9, y = -9;
        EXPECT_EQ(probe_fsr_fg_parse_pair(p.s, &x, &y), p.ok) << p.s;
        if (p.ok) {
            EXPECT_EQ(x, p.x) << p.s;
            EXPECT_EQ(y, p.y) << p.s;
        }
    }
    // 4097 entries, one over the limit. The trailing comma is removed so that the count is the
    // only reason to refuse the list.
    std::string many;
    for (int i = 0; i < 4097; i++)
        many += std::to_string(i) + ",";
    many.pop_back();
    const struct {
        std::string s;
        std::vector<unsigned> want;   // empty: refused
        const char* said;
    } lists[] = {
        {"7", {7}, nullptr},
        {" 1 ,2,\t3 ", {1, 2, 3}, nullptr},
        {"2147483647", {2147483647u}, nullptr},
        {"2147483648", {}, "raw frame suffix '2147483648' is not a nonnegative decimal integer"},
        {"-1", {}, "raw frame suffix '-1' is not a nonnegative decimal integer"},
        {"1,,2", {}, "malformed raw frame suffix list '1,,2' at ',2'"},
        {"1 2", {}, "malformed raw frame suffix list '1 2' at '2'"},
        {"", {}, "raw mode needs QELT_FSR_PROBE_FRAMES"},
        {many, {}, "raw frame suffix list exceeds 4096 entries"},
    };
    for (const auto& l : lists) {
        unsigned* got = nullptr;
        int n = 0;
        testing::internal::CaptureStdout();
        int ok = probe_fsr_fg_parse_frames(l.s.c_str(), &got, &n);
        std::string out = testing::internal::GetCapturedStdout();
        // An empty want doubles as the mark of a refused list, so no row can expect success with
        // zero entries. The label is cut to 40 characters because the longest list runs to
        // thousands.
        EXPECT_EQ(ok, !l.want.empty()) << l.s.substr(0, 40);
        if (ok) {
            EXPECT_EQ(std::vector<unsigned>(got, got + n), l.want);
            // An accepted list is malloc'ed and belongs to the caller.
            free(got);
        } else {
            EXPECT_NE(out.find(l.said), std::string::npos) << out;
        }
    }
}

TEST(FsrFgProbe, ARawCaptureIsExactlyItsHeaderAndField)
{
    char tmpl[] = "/tmp/qelt-fsr-raw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    const int W = 4, H = 2;
    const size_t bytes = (size_t)W * H * 4;
    // Writes a header of width and height as two 32-bit words, then n bytes that each hold the low
    // 8 bits of their index. A failed ASSERT in here leaves only the lambda, not the test.
    auto write = [&](const char* name, uint32_t w, uint32_t h, size_t n) {
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        uint32_t hw[2] = {w, h};
        fwrite(hw, 4, 2, f);
        for (size_t i = 0; i < n; i++)
            fputc((int)(i & 0xff), f);
        fclose(f);
    };
    // One exact file, one a byte too long, one a byte short, and one with the right byte count but
    // a width of 5 in its header. Frame 5 is never written, which gives the missing-file row.
    write("z1.bin", W, H, bytes);
    write("z2.bin", W, H, bytes + 1);
    write("z3.bin", W, H, bytes - 1);
    write("z4.bin", W + 1, H, bytes);
    const struct {
        unsigned frame;
        int ok;
        const char* said;
    } rows[] = {
        {1, 1, nullptr},
        {2, 0, "is malformed: extra data after 32 field bytes"},
        {3, 0, "is short: 31 field bytes, expected 32"},
        {4, 0, "is malformed: header 5x2, expected 4x2"},
        {5, 0, "raw input missing or unreadable: "},
    };
    // The directory is passed without and with a trailing slash; both must lead to the same files.
    for (const char* prefix : {"", "/"}) {
        std::string p = dir + prefix;
        for (const auto& r : rows) {
            // The 0xee fill matches neither byte checked below, so 0 at the start and 31 at the
            // end show that the field was copied from just after the header.
            std::vector<uint8_t> dst(bytes, 0xee);
            testing::internal::CaptureStdout();
            int ok = probe_fsr_fg_read_raw(p.c_str(), 'z', r.frame, W, H, dst.data(), bytes);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(ok, r.ok) << r.frame << " " << out;
            if (ok) {
                EXPECT_EQ(dst[0], 0);
                EXPECT_EQ(dst[31], 31);
            } else {
                EXPECT_NE(out.find(r.said), std::string::npos) << out;
                EXPECT_NE(out.find(dir + "/z"), std::string::npos) << "one separator: " << out;
            }
        }
    }
    // The row checks are EXPECTs, which do not end the test, so the directory is removed even
    // after a failed row.
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
