// The performance overlay's lows and frame-rate line.
#include <gtest/gtest.h>

#include <string>

#include "core/base/cfg.h"
#include "ui/menu/menu_internal.h"

namespace {

TEST(PerfLows, ReadyAfter100SamplesFromTheSortedTail)
{
    perf_lows_reset();
    float l1 = -1, l01 = -1;
    for (int i = 0; i < 99; i++)
        perf_lows_add(10000000);   // 10 ms
    EXPECT_EQ(perf_lows_fps(&l1, &l01), 0) << "99 samples";
    perf_lows_add(20000000);
    ASSERT_EQ(perf_lows_fps(&l1, &l01), 1);
    // 100 samples: index 100 - 1 = 99, the longest (20 ms), for both.
    EXPECT_FLOAT_EQ(l1, 50);
    EXPECT_FLOAT_EQ(l01, 50);

    // 1000 samples of 1..1000 ms in shuffled order: the 1 % low is
    // 10^6 / sorted[990] = 10^6 / 991000 us, the 0.1 % low 10^6 / 1000000 us.
    perf_lows_reset();
    for (int i = 0; i < 1000; i++)
        perf_lows_add((uint64_t)((i * 7919) % 1000 + 1) * 1000000);
    ASSERT_EQ(perf_lows_fps(&l1, &l01), 1);
    EXPECT_FLOAT_EQ(l1, 1e6f / 991000);
    EXPECT_FLOAT_EQ(l01, 1.0f);
    // The ring keeps the last 1000: 1000 more of 1 ms push the old ones out.
    for (int i = 0; i < 1000; i++)
        perf_lows_add(1000000);
    ASSERT_EQ(perf_lows_fps(&l1, &l01), 1);
    EXPECT_FLOAT_EQ(l01, 1000);
}

TEST(PerfLine, HalfASecondOfFramesMakesTheLineAPauseRestarts)
{
    cfg_set("QELT_PERF_OVERLAY", "fps");
    cfg_set("QELT_FRAMEGEN", "off");
    uint64_t now = 1000000000000ull, frame = 1;
    for (int i = 0; i < 40; i++, now += 16666667)
        perf_account(frame++, now);
    EXPECT_EQ(perf_mode(), 1);
    EXPECT_EQ(std::string(perf_line()), "60 fps") << "no lows before 100 game frames";
    for (int i = 0; i < 200; i++, now += 16666667)
        perf_account(frame++, now);
    EXPECT_EQ(std::string(perf_line()), "60 fps  1% 60  0.1% 60");
    // Frame generation: every game frame shown twice (a mode change starts
    // the measurement again).
    cfg_set("QELT_FRAMEGEN", "2");
    cfg_set("QELT_PERF_OVERLAY", "full");
    for (int i = 0; i < 80; i++, now += 8333334)
        perf_account(frame + i / 2, now);
    EXPECT_EQ(std::string(perf_line()).substr(0, 10), "60/120 fps");
    cfg_set("QELT_FRAMEGEN", "off");
    cfg_set("QELT_PERF_OVERLAY", "off");
    perf_account(frame, now);
    EXPECT_EQ(perf_mode(), 0);
    EXPECT_EQ(std::string(perf_line()), "");
}

}  // namespace
