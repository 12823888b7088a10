// Turbo, freeze and pause: conveniences that act on the whole game, polled
// at each of its presents (the NVN present calls turbo_poll and
// freeze_present on the presenting guest thread).
#pragma once

#include <stdint.h>

// Evaluates QELT_TURBO with hack key 0; on a change of speed re-bases the
// scaled clock and logs "turbo: x%d (QELT_TURBO=%s)". Presenting thread only.
void turbo_poll(void);
// The scaled guest counter for the unscaled counter value real; never goes
// backwards across a speed change. Lock-free, any thread.
uint64_t turbo_clock(uint64_t real);
// The current multiplier, 1 = normal.
int turbo_speed(void);
// 1 when the present at now (ns) is to be dropped: turbo is on and less than
// 15,666,666 ns passed since the last present that was shown.
int turbo_drop_present(uint64_t now);

// Freezes (on 1) or releases the game; with on and n > 0, n more presents pass
// before it holds. Logs "freeze: frozen|running[ after the next frames]".
void freeze_set(int on, int64_t n);
// At each present: polls the keys and, while frozen with no frame granted,
// holds the calling thread (10 ms sleeps) until released or stepped.
void freeze_present(void);
// Hack key 3 flips the window's pause (polled by freeze_present).
void pause_poll(void);

// ---- test hooks (tests only) ------------------------------------------------------
// Replaces the input layer's hack keys when non-null.
extern int (*hacks_key_hook)(int which);
// Replaces the unscaled guest counter read at a speed change when non-null.
extern uint64_t (*turbo_real_hook)(void);
// Forgets speed, clock, toggles, key edges and the freeze state.
void hacks_test_reset(void);
