// The rules of the vsync clock and of the vblank clock as pure functions over
// plain values, so that a virtual clock can drive them; gfx_vsync.cpp runs
// them on its threads. Private to this folder and its tests.
#pragma once

#include <stdint.h>

// The emulated vsync period for a display rate in millihertz: with the lock
// on and a display running at a whole multiple of 60 Hz (within 0.3 Hz per
// step), that many refreshes; else 16,666,666 ns. Pure.
uint64_t vsync_tick_for(int32_t rate_mhz, int lock);

// One pass of the vsync thread: the next tick is due + tick / turbo. When it
// lies less than 100 ms behind now, the pass waits until it (*wake, which may
// be in the past: no sleep) and returns it as the new due time; when the
// thread fell further behind, the missed ticks are dropped and the tick is
// now (*wake = now). The caller signals once per pass. Pure.
uint64_t vsync_step(uint64_t due, uint64_t now, uint64_t tick, int turbo, uint64_t* wake);

// The vblank clock and the display-delay window of the present-wait thread.
struct PwClock {
    uint64_t vb;        // monotonic ns of a recent vblank, 0 before the first sample
    double vb_err;      // smoothed absolute error in ns
    int vb_n;           // samples taken into the clock
    double lat[120];    // flip start to display, ms
    int nl;
    int cool;           // windows to skip after a nudge
    uint64_t moves;     // nudges made
};

// What a full window of 120 delays gave.
struct PwWindow {
    double p10, p50, p90, refresh, spread;
    int64_t nudge;      // the phase shift asked for (ns), 0 when none
};

// One measured present: displayed at now, its flip started at flip_start;
// hz is the display's rate (0: unknown, the vblank clock is left alone).
// nudge_on: QELT_PHASE_LOCK is "nudge"; tick_locked: the vsync tick follows
// the display. Returns 1 when the sample completed a window (w filled).
int pw_clock_sample(PwClock* c, double hz, uint64_t now, uint64_t flip_start, int nudge_on, int tick_locked,
                    PwWindow* w);

// The time to flip for the vblank after t on the clock (vb, vb_n), or 0 when
// the clock has not settled (fewer than 8 samples), is unset, the rate is
// unknown or the flips go at their own time (at_time: the immediate mode
// with QELT_IMMEDIATE_AT_TIME). t may lie before vb. Pure.
uint64_t pw_flip_time(uint64_t vb, int vb_n, double hz, uint64_t t, int at_time);

// Tests only: the bindings held and the present ids pending.
int gfx_vsync_test_events(void);
int pw_test_pending(void);
// Tests only: replaces the signalling of a guest system event (null restores
// the kernel's).
extern void (*vsync_signal_seam)(uint64_t ev);
