// The vsync clock and the vblank clock: the tick rule, the vsync thread's
// passes under a virtual clock, the bindings, the present-wait queue, and the
// vblank clock, delay percentiles, phase nudge and flip times fed fabricated
// (flip start, display time) samples.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present_int.h"
#include "gfx/nvn/host/gfx_vsync_int.h"
#include "platform/platform.h"
#include "run.h"

namespace {

constexpr double P60 = 1e9 / 60;   // one refresh at 60 Hz, ns

TEST(VsyncTick, FollowsTheDisplayOnlyAtWholeMultiplesOf60Hz)
{
    struct Case {
        int32_t mhz;
        int lock;
        uint64_t want;
    } cases[] = {
        {144000, 1, 16666666},   // 72 Hz per step is not 60
        {119880, 1, 16683350},   // two refreshes
        {59940, 1, 16683350},
        {120000, 1, 16666667},
        {240000, 1, 16666667},   // four refreshes
        {60400, 1, 16666666},    // 0.4 Hz off is too far
        {60290, 1, 16586499},
        {119880, 0, 16666666},   // no lock
        {30000, 1, 16666666},    // 40 Hz and below never lock
        {0, 1, 16666666},        // no rate reported
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(vsync_tick_for(c.mhz, c.lock), c.want);
    }
}

TEST(VsyncTick, TheLockSwitchAndTheRefreshRateComeFromTheSettingsAndTheWindow)
{
    std::string err;
    int code = run_child(
        [] {
            setenv("QELT_VSYNC_LOCK", "1", 1);
            gfx_window_set_refresh(119.88);
            gfx_window_set_refresh(119.88);
            if (vk_present_refresh_hz() != 119.88 || gfx_vsync_tick_ns() != 16683350)
                return 1;
            gfx_window_set_refresh(144.0);
            if (gfx_vsync_tick_ns() != 16666666)
                return 2;
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(count_in(err, "gfx: monitor refresh rate 119.880 Hz"), 1) << err;
    EXPECT_NE(err.find("gfx: vsync tick 16.6834 ms, locked to the display's 119.880 Hz"), std::string::npos) << err;
    EXPECT_NE(err.find("gfx: vsync tick back to 60 Hz"), std::string::npos) << err;

    // "0" and an unset switch (no frame generation wanted) both keep 1/60 s.
    for (const char* v : {"0", ""}) {
        SCOPED_TRACE(v);
        code = run_child(
            [v] {
                setenv("QELT_VSYNC_LOCK", v, 1);
                gfx_window_set_refresh(119.88);
                return gfx_vsync_tick_ns() == 16666666 ? 0 : 1;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
    }
}

// The vsync thread's passes with a sleeper that wakes exactly when asked: the
// times at which it signals.
struct VirtualVsync {
    uint64_t now = 1000000000, due = now;
    std::vector<uint64_t> ticks;
    void pass(uint64_t tick, int turbo)
    {
        uint64_t wake;
        due = vsync_step(due, now, tick, turbo, &wake);
        if (wake > now)
            now = wake;
        ticks.push_back(now);
    }
};

TEST(VsyncThread, TicksEveryPeriodDividedByTheTurboFactor)
{
    for (int turbo : {1, 2, 3}) {
        SCOPED_TRACE(turbo);
        VirtualVsync v;
        for (int i = 0; i < 5; i++)
            v.pass(16666666, turbo);
        for (size_t i = 1; i < v.ticks.size(); i++)
            EXPECT_EQ(v.ticks[i] - v.ticks[i - 1], 16666666u / turbo);
    }
}

TEST(VsyncThread, AStallOfMoreThan100MsGivesOneTickAndNoCatchUp)
{
    VirtualVsync v;
    v.pass(16666666, 1);
    v.pass(16666666, 1);
    uint64_t stalled = v.now + 250000000;
    v.now = stalled;
    for (int i = 0; i < 3; i++)
        v.pass(16666666, 1);
    ASSERT_EQ(v.ticks.size(), 5u);
    EXPECT_EQ(v.ticks[2], stalled) << "one tick at once";
    EXPECT_EQ(v.ticks[3], stalled + 16666666) << "then on from the stall";
    EXPECT_EQ(v.ticks[4], stalled + 2 * 16666666);
}

TEST(VsyncThread, ALagUnder100MsCatchesUpWithoutSleeping)
{
    VirtualVsync v;
    uint64_t start = v.due;
    v.now += 50000000;   // three periods late
    std::vector<uint64_t> dues;
    for (int i = 0; i < 4; i++) {
        uint64_t before = v.now;
        v.pass(16666666, 1);
        dues.push_back(v.due);
        if (i < 3)
            EXPECT_EQ(v.now, before) << "pass " << i << " slept while behind";
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dues[i], start + (uint64_t)(i + 1) * 16666666) << "the grid is kept";
}

std::vector<uint64_t>* g_signalled;
void note_signal(uint64_t ev)
{
    if (g_signalled && g_signalled->size() < 64)
        g_signalled->push_back(ev);
}

TEST(VsyncBindings, EventsOnceEachInBindingOrderAndCountersEveryTick)
{
    std::string err;
    int code = run_child(
        [] {
            static std::vector<uint64_t> seen;
            seen.reserve(64);
            g_signalled = &seen;
            vsync_signal_seam = note_signal;
            static volatile int32_t ctr = 0;
            gfx_vsync_bind(0x5000);
            gfx_vsync_bind(0x6000);
            gfx_vsync_bind(0x5000);
            if (gfx_vsync_test_events() != 2)
                return 1;
            gfx_vsync_bind_counter(&ctr);
            uint64_t end = plat_now_ns() + 10000000000ull;
            while (__atomic_load_n(&ctr, __ATOMIC_SEQ_CST) < 4 && plat_now_ns() < end)
                plat_wait_ns(1000000);
            if (__atomic_load_n(&ctr, __ATOMIC_SEQ_CST) < 4)
                return 2;
            // Every pass after the counter's binding signalled both events, in order.
            std::vector<uint64_t> copy(seen.begin(), seen.begin() + 6);
            for (size_t i = 0; i + 1 < copy.size(); i += 2)
                if (copy[i] != 0x5000 || copy[i + 1] != 0x6000)
                    return 3;
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
}

TEST(VsyncBindings, TheSeventeenthEventAndTheFifthCounterEndTheRun)
{
    std::string err;
    int code = run_child(
        [] {
            vsync_signal_seam = note_signal;
            for (uint64_t i = 0; i < 16; i++)
                gfx_vsync_bind(0x1000 + 16 * i);
            gfx_vsync_bind(0x1000);   // known: no new entry
            if (gfx_vsync_test_events() != 16)
                return 1;
            gfx_vsync_bind(0x9000);
            return 0;
        },
        &err);
    EXPECT_EQ(code, 70) << err;
    EXPECT_NE(err.find("FATAL: gfx: more than 16 vsync events"), std::string::npos) << err;

    code = run_child(
        [] {
            static volatile int32_t c[5];
            for (auto& x : c)
                gfx_vsync_bind_counter(&x);
            return 0;
        },
        &err);
    EXPECT_EQ(code, 70) << err;
    EXPECT_NE(err.find("FATAL: gfx: more than 4 vsync counters"), std::string::npos) << err;
}

// ---- The vblank clock ------------------------------------------------------------------

TEST(VblankClock, ConvergesOnTheDisplaysVblanksByATenthOfEachError)
{
    // The first present shows 2 ms after a vblank, the later ones exactly on
    // one: the clock's error shrinks to 0.9 of itself per sample.
    const uint64_t v0 = 10000000000ull;
    PwClock c{};
    PwWindow w{};
    for (int k = 0; k < 8; k++) {
        uint64_t shown = v0 + (uint64_t)(k * P60) + (k == 0 ? 2000000 : 0);
        EXPECT_EQ(pw_clock_sample(&c, 60.0, shown, shown - 5000000, 0, 0, &w), 0);
        // The clock holds some vblank of the display's: its offset from the grid.
        double x = (double)(int64_t)(c.vb - v0);
        double off = x - P60 * floor(x / P60 + 0.5);
        EXPECT_NEAR(off, 2e6 * pow(0.9, k), 10.0) << "sample " << k;
    }
    EXPECT_EQ(c.vb_n, 8);
    EXPECT_GT(c.vb_err, 0.0);
}

TEST(VblankClock, ADisplayTimeBeforeTheClocksVblankPullsItBack)
{
    // The clock sits 2 ms late; a present shown 1 ms after the true vblank
    // comes before the clock's own: the error is -1 ms, not a wrapped one.
    const uint64_t v0 = 10000000000ull;
    PwClock c{};
    PwWindow w{};
    pw_clock_sample(&c, 60.0, v0 + 2000000, v0, 0, 0, &w);
    pw_clock_sample(&c, 60.0, v0 + 1000000, v0, 0, 0, &w);
    EXPECT_EQ(c.vb, v0 + 1900000);
    EXPECT_NEAR(c.vb_err, 100000.0, 1e-6);
    EXPECT_EQ(c.vb_n, 2);
}

TEST(VblankClock, WithoutARefreshRateOnlyTheDelaysAreKept)
{
    PwClock c{};
    PwWindow w{};
    pw_clock_sample(&c, 0.0, 5000000000ull, 4990000000ull, 0, 0, &w);
    EXPECT_EQ(c.vb, 0u);
    EXPECT_EQ(c.vb_n, 0);
    EXPECT_EQ(c.nl, 1);
    EXPECT_DOUBLE_EQ(c.lat[0], 10.0);
}

TEST(VblankClock, FlipTimeIsHalfARefreshBeforeTheFirstVblankHalfARefreshAfterT)
{
    const uint64_t vb = 10000000000ull;
    struct Case {
        const char* what;
        int64_t t;       // relative to vb
        uint64_t want;
    } cases[] = {
        {"just after a vblank", 1000000, 10008333333ull},
        {"late in a refresh", 10000000, 10025000000ull},
        {"before vb", -20000000, 9991666666ull},
        {"just before vb", -5000000, 10008333333ull},
        {"a hundred refreshes before vb", -(int64_t)(100 * P60) - 1000000, 8341666666ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t t = vb + (uint64_t)c.t;
        uint64_t got = pw_flip_time(vb, 8, 60.0, t, 0);
        EXPECT_NEAR((double)got, (double)c.want, 1.0);
        EXPECT_GE(got, t);
    }
}

TEST(VblankClock, NoFlipTimeUntilEightSamplesOrWhenFlipsGoAtTheirTime)
{
    struct Case {
        const char* what;
        uint64_t vb;
        int n;
        double hz;
        int at_time;
    } cases[] = {
        {"seven samples", 10000000000ull, 7, 60.0, 0},
        {"no vblank yet", 0, 8, 60.0, 0},
        {"no refresh rate", 10000000000ull, 8, 0.0, 0},
        {"immediate at its time", 10000000000ull, 100, 60.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pw_flip_time(c.vb, c.n, c.hz, 10001000000ull, c.at_time), 0u);
    }
    // The process's own clock has no samples; without a device there is no
    // present wait, so no phase lock and no present ids.
    EXPECT_EQ(vk_present_flip_time(plat_now_ns()), 0u);
    EXPECT_EQ(gfx_pace_nudge_take(), 0);
    EXPECT_EQ(phase_lock_on(), 0);
    EXPECT_EQ(vk_present_game_id(42), 0u);
}

// 120 delays of 1 .. 120 ms in a scrambled order (+ base ms each).
void feed_window(PwClock* c, int nudge_on, int locked, double spread_scale, PwWindow* w, int* full)
{
    *full = 0;
    uint64_t shown = 20000000000ull;
    for (int i = 0; i < 120; i++) {
        double ms = 20 + spread_scale * ((i * 7) % 120 + 1);
        int f = pw_clock_sample(c, 60.0, shown, shown - (uint64_t)(ms * 1e6), nudge_on, locked, w);
        EXPECT_EQ(f, i == 119 ? 1 : 0);
        *full += f;
        shown += (uint64_t)P60;
    }
}

TEST(PresentDelay, PercentilesOfEachWindowOf120)
{
    PwClock c{};
    PwWindow w{};
    int full;
    feed_window(&c, 0, 1, 1.0, &w, &full);
    ASSERT_EQ(full, 1);
    EXPECT_NEAR(w.p10, 33.0, 1e-9);   // sorted sample 12 of 21 .. 140
    EXPECT_NEAR(w.p50, 81.0, 1e-9);
    EXPECT_NEAR(w.p90, 129.0, 1e-9);
    EXPECT_NEAR(w.refresh, 16.6667, 1e-3);
    EXPECT_NEAR(w.spread, 96.0, 1e-9);
    EXPECT_EQ(w.nudge, 0) << "no nudge without QELT_PHASE_LOCK=nudge";
    EXPECT_EQ(c.nl, 0);
}

TEST(PresentDelay, NudgeOnAWideSpreadWithALockedTickThenTwoWindowsOfCooling)
{
    struct Case {
        const char* what;
        int locked;
        double scale;    // spread 0.96 ms per unit
        std::vector<int64_t> nudges;
    } cases[] = {
        {"wide spread, locked", 1, 1.0, {8333333, 0, 0, 8333333, 0}},
        {"wide spread, tick not locked", 0, 1.0, {0, 0, 0, 0, 0}},
        {"narrow spread", 1, 0.07, {0, 0, 0, 0, 0}},   // 6.7 ms < 0.45 of a refresh
        {"just over the limit", 1, 0.08, {8333333, 0, 0, 8333333, 0}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        PwClock c{};
        std::vector<int64_t> got;
        for (size_t i = 0; i < cs.nudges.size(); i++) {
            PwWindow w{};
            int full;
            feed_window(&c, 1, cs.locked, cs.scale, &w, &full);
            got.push_back(w.nudge);
        }
        EXPECT_EQ(got, cs.nudges);
        uint64_t moves = 0;
        for (int64_t n : cs.nudges)
            moves += n != 0;
        EXPECT_EQ(c.moves, moves);
    }
}

// ---- The present-wait queue -------------------------------------------------------------

TEST(PresentWaitQueue, AtMost64PendingAndNothingWhileHeld)
{
    std::string err;
    int code = run_child(
        [] {
            // No device: the thread ends at once, so nothing is taken.
            VkSwapchainKHR sc = (VkSwapchainKHR)(uintptr_t)0x100;
            for (uint64_t id = 1; id <= 70; id++)
                pw_queue(id, 1000 * id, sc);
            if (pw_test_pending() != 64)
                return 1;
            pw_hold();
            if (pw_test_pending() != 0)
                return 2;
            pw_queue(71, 71000, sc);
            if (pw_test_pending() != 0)
                return 3;
            pw_unhold();
            pw_queue(72, 72000, sc);
            return pw_test_pending() == 1 ? 0 : 4;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
}

}  // namespace
