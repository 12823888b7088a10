// Frame generation's timing rules as tables: the multiplier for fixed,
// "120" and "auto" settings on fixed and variable refresh displays, the
// engines' caps, the interval's smoothing and breaks, the pictures' spacing.
#include <gtest/gtest.h>
#include <math.h>

#include "gfx/vk/device/vk_fg_int.h"

namespace {

constexpr uint64_t MS = 1000000ull;

FgMultIn base(const char* fg, int iv, double hz)
{
    FgMultIn in{};
    in.bench_on = 1;
    in.framegen = fg;
    in.ahead_max = 4;
    in.swap_interval = iv;
    in.hz = hz;
    in.interval_ns = (uint64_t)iv * 16666666ull;
    return in;
}

TEST(FgRules, MultiplierOnAFixedRefreshDisplay)
{
    struct Row {
        const char* fg;
        int iv;
        double hz;
        int ahead;
        int want;
    } rows[] = {
        // "auto": each made picture must last whole refreshes.
        {"auto", 2, 60, 4, 2},     // a = 0.5, 0.67 for 4, 3; 1.0 for 2
        {"auto", 2, 144, 4, 1},    // a = 1.2, 1.6, 2.4: none fits
        {"auto", 1, 120, 4, 2},
        {"auto", 1, 240, 4, 4},
        {"auto", 1, 180, 4, 3},
        {"auto", 2, 0, 4, 4},      // rate not reported: the largest fits
        {"auto", 1, 120, 1, 1},    // no present ahead: off
        // "120": the game's rate doubled towards 120, capped by the display.
        {"120", 1, 120, 4, 2},
        {"120", 2, 120, 4, 4},
        {"120", 2, 60, 4, 2},
        {"120", 2, 120, 3, 3},     // capped by the present-ahead maximum
        {"120", 1, 0, 4, 2},
        // Fixed multipliers, capped by present ahead.
        {"2", 1, 60, 4, 2},
        {"3", 1, 60, 4, 3},
        {"4", 1, 60, 2, 2},
        {"4", 1, 60, 1, 1},
        {"off", 1, 60, 4, 1},
        {"banana", 1, 60, 4, 1},
    };
    for (const Row& r : rows) {
        FgMultIn in = base(r.fg, r.iv, r.hz);
        in.ahead_max = r.ahead;
        int auto_m = 0, fb = 0;
        EXPECT_EQ(fg_mult_choice(in, &auto_m, &fb), r.want) << r.fg << " iv " << r.iv << " at " << r.hz << " Hz";
    }
}

TEST(FgRules, MultiplierStopsForMoviesTurboBenchAndABlocks)
{
    struct Row {
        const char* what;
        void (*set)(FgMultIn&);
    } rows[] = {
        {"movie", [](FgMultIn& in) { in.movie = 1; }},
        {"turbo", [](FgMultIn& in) { in.turbo = 1; }},
        {"FG_BENCH 0", [](FgMultIn& in) { in.bench_on = 0; }},
        {"A block of FG_AB", [](FgMultIn& in) { in.ab_a_block = 1; }},
    };
    for (const Row& r : rows) {
        FgMultIn in = base("2", 1, 60);
        r.set(in);
        int auto_m = 0, fb = 0;
        EXPECT_EQ(fg_mult_choice(in, &auto_m, &fb), 1) << r.what;
    }
}

TEST(FgRules, EnginesCapTheMultiplier)
{
    struct Row {
        int engine, tmp, ngx_max;
        int want, fallback;
    } rows[] = {
        {1, 1, 1, 2, 4},   // DLSS makes one frame a game frame
        {1, 1, 2, 3, 4},
        {1, 1, 3, 4, 4},
        {1, 1, 0, 4, 4},   // no DLSS frame generation: the own engine
        {1, 0, 1, 4, 4},   // no temporal upscaler: the own engine
        {2, 1, 0, 2, 4},   // FSR 3.1 makes one
        {0, 1, 3, 4, 4},
    };
    for (const Row& r : rows) {
        FgMultIn in = base("4", 1, 240);
        in.engine = r.engine;
        in.tmp_active = r.tmp;
        in.ngx_fg_max = r.ngx_max;
        int auto_m = 0, fb = 0;
        EXPECT_EQ(fg_mult_choice(in, &auto_m, &fb), r.want) << "engine " << r.engine << " ngx " << r.ngx_max;
        EXPECT_EQ(fb, r.fallback) << "engine " << r.engine << " ngx " << r.ngx_max;
    }
}

TEST(FgRules, VariableRefreshAutoHoldsItsMultiplier)
{
    // The refresh/game ratio drifts from 2.0 up to 3.2 and back to 2.9.
    struct Step {
        double ratio;
        int want;
    } steps[] = {{2.0, 2}, {2.5, 2}, {2.9, 2}, {3.05, 2}, {3.2, 3}, {3.0, 3}, {2.96, 3}, {2.9, 2}};
    int auto_m = 0;
    for (const Step& s : steps) {
        FgMultIn in = base("auto", 1, 144);
        in.vrr = 1;
        in.interval_ns = (uint64_t)ceil(s.ratio / 144.0 * 1e9);
        int fb = 0;
        EXPECT_EQ(fg_mult_choice(in, &auto_m, &fb), s.want) << "ratio " << s.ratio;
    }
    // A rate not reported: 2.
    FgMultIn in = base("auto", 1, 0);
    in.vrr = 1;
    int fb = 0;
    auto_m = 3;
    EXPECT_EQ(fg_mult_choice(in, &auto_m, &fb), 2);
    EXPECT_EQ(auto_m, 2);
}

TEST(FgRules, IntervalSmoothingAndBreaks)
{
    uint64_t last = 0, iv = 0;
    struct Step {
        uint64_t at;
        bool kept;
        uint64_t interval;
    } steps[] = {
        {1000 * MS, false, 0},                       // first picture
        {1016 * MS, true, 16 * MS},                  // first interval taken as it is
        {1032 * MS, true, 16 * MS},
        {1064 * MS, true, (32 * MS + 7 * 16 * MS) / 8},
        {1065 * MS, true, 0},                        // counted as 4 ms
        {1200 * MS, false, 0},                       // a 135 ms gap breaks the sequence
        {1300 * MS, true, 0},                        // exactly 100 ms is kept
    };
    uint64_t want = 0;
    for (const Step& s : steps) {
        bool kept = fg_interval_note(&last, &iv, s.at);
        EXPECT_EQ(kept, s.kept) << s.at / MS;
        if (s.interval)
            want = s.interval;
        else if (kept && s.at == 1065 * MS)
            want = (4 * MS + 7 * want) / 8;
        else if (kept)
            want = (100 * MS + 7 * want) / 8;
        EXPECT_EQ(iv, want) << s.at / MS;
        EXPECT_EQ(last, s.at);
    }
}

TEST(FgRules, StepIsTheNominalPeriodUnlessTheGameRunsSlower)
{
    struct Row {
        uint64_t interval;
        int iv, n;
        uint64_t want;
    } rows[] = {
        {16666666, 1, 2, 16666666 / 2},
        {17300000, 1, 2, 16666666 / 2},           // within 5 %: nominal
        {17600000, 1, 2, 17600000 / 2},           // slower than 5 %: measured
        {33333333, 2, 4, 33333333 / 4},
        {40000000, 2, 3, 40000000 / 3},
        {8000000, 1, 2, 16666666 / 2},            // faster: nominal
    };
    for (const Row& r : rows)
        EXPECT_EQ(fg_step_ns(r.interval, r.iv, r.n), r.want) << r.interval << " iv " << r.iv << " n " << r.n;
}

// The menu's warning: a fixed choice whose last generation's picture count
// does not divide the display's refreshes evenly (a = iv * hz / (k * 60) a
// whole number within 3 %).
TEST(FgRules, UnevenWarningOnlyForAFixedChoiceThatDoesNotFit)
{
    struct Row {
        const char* framegen;
        int vrr, mult, iv;
        double hz;
        int want;
    } rows[] = {
        {"2", 0, 2, 1, 60, 1},      // a = 0.5
        {"2", 0, 2, 1, 120, 0},     // a = 1
        {"3", 0, 3, 1, 144, 1},     // a = 0.8
        {"3", 0, 3, 1, 180, 0},
        {"4", 0, 4, 2, 120, 0},     // a = 1
        {"4", 0, 4, 1, 144, 1},     // a = 0.6
        {"2", 0, 2, 1, 236, 0},     // a = 1.967: within 3 % of 2
        {"2", 0, 2, 1, 118, 0},     // a = 0.983: within 3 % of 1
        {"2", 0, 2, 1, 115, 1},     // a = 0.958: below 0.97
        {"2", 0, 2, 1, 150, 1},     // a = 1.25
        {"120", 0, 2, 1, 144, 1},   // the count of the last generation decides
        {"120", 0, 2, 1, 120, 0},
        {"2", 1, 2, 1, 60, 0},      // variable refresh: no warning
        {"2", 0, 2, 1, 0, 0},       // rate not known
        {"2", 0, 0, 1, 60, 0},      // no generation yet
        {"2", 0, 1, 1, 60, 0},      // the last one made nothing (paused)
        {"auto", 0, 2, 1, 60, 0},   // auto picks fitting counts itself
        {"off", 0, 2, 1, 60, 0},
        {nullptr, 0, 2, 1, 60, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(fg_uneven(r.framegen, r.vrr, r.mult, r.iv, r.hz), r.want)
            << (r.framegen ? r.framegen : "(null)") << " vrr " << r.vrr << " mult " << r.mult << " iv " << r.iv
            << " hz " << r.hz;
}

}  // namespace
