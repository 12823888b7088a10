// The optical-flow probe's verdict: vectors 16 px inside the border count,
// exactly 95 % good passes and one fewer fails, an error of exactly 1 px is
// good, and a grid with no vector inside the border fails.
#include <gtest/gtest.h>

#include <vector>

#include "probes/probes.h"

namespace {

// One packed vector in 1/32 pixel, x in the low half.
uint32_t vec(double x, double y)
{
    return (uint16_t)(int16_t)(x * 32) | (uint32_t)(uint16_t)(int16_t)(y * 32) << 16;
}

TEST(OflowProbe, VerdictCountsTheInnerVectorsAgainstNinetyFivePercent)
{
    // A 6x5 grid of 16 px cells: columns 1..5 and rows 1..4 lie inside the
    // border, 20 vectors; the outer ones are wrong and must not count.
    struct Row {
        int bad_inside;
        double bad_error;   // the error of the bad ones in x
        bool passed;
        int good;
    } rows[] = {
        {0, 2.0, true, 20},
        {1, 2.0, true, 19},     // exactly 95 %
        {2, 2.0, false, 18},
        {20, 1.0, true, 20},    // 1 px off is still good
        {1, 1.0625, true, 19},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bad_inside << " bad by " << r.bad_error);
        std::vector<uint32_t> v(6 * 5, vec(10, 10));
        int bad = 0;
        for (uint32_t j = 1; j < 5; j++)
            for (uint32_t i = 1; i < 6; i++)
                v[j * 6 + i] = bad++ < r.bad_inside ? vec(-4 + r.bad_error, 2) : vec(-4, 2);
        ProbeOflowVerdict got = probe_oflow_verdict(v.data(), 6, 5, 16);
        EXPECT_EQ(got.counted, 20);
        EXPECT_EQ(got.good, r.good);
        EXPECT_EQ(got.passed, r.passed);
        EXPECT_DOUBLE_EQ(got.max, r.bad_inside ? r.bad_error : 0.0);
    }
}

TEST(OflowProbe, NoVectorInsideTheBorderFails)
{
    std::vector<uint32_t> v(2, vec(-4, 2));
    ProbeOflowVerdict got = probe_oflow_verdict(v.data(), 2, 1, 128);   // origins (0, 0) and (128, 0)
    EXPECT_EQ(got.counted, 0);
    EXPECT_FALSE(got.passed);
}

}  // namespace
