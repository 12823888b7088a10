// Frame generation's timing rules (vk_fg_rules.cpp): pure functions over
// what the present side knows, private to the device folder and its tests.
// Any thread; none blocks.
#pragma once

#include <stdint.h>

// What the multiplier depends on.
struct FgMultIn {
    int bench_on;           // knob FG_BENCH allows generation in this block
    const char* framegen;   // QELT_FRAMEGEN: "off", "auto", "2", "3", "4", "120"
    int turbo;              // the game runs at a turbo speed above 1
    int movie;              // a movie plays
    int ab_a_block;         // QELT_FG_AB "ab" and this is an A block
    int engine;             // QELT_FG_ENGINE: 0 flow, 1 dlss, 2 fsr3
    int tmp_active;         // a temporal upscaler is active
    int ngx_fg_max;         // DLSS frame generation's most made frames a game frame
    int ahead_max;          // the present-ahead maximum of the flip thread
    int swap_interval;      // the game's present interval (refreshes of 60 Hz)
    double hz;              // the display's refresh rate, 0 when not reported
    int vrr;                // QELT_VRR
    uint64_t interval_ns;   // the smoothed time between game pictures
};

// choose_mult(max): the multiplier (1 = no generation) for at most max
// pictures a game frame; *auto_m is the "auto" rule's held multiplier on a
// variable-refresh display (in and out).
int fg_choose_mult(const FgMultIn& in, int max, int* auto_m);
// The multiplier k of this game picture and the fallback multiplier (the one
// the own flow engine uses when an engine's hand-over makes nothing).
int fg_mult_choice(const FgMultIn& in, int* auto_m, int* fallback);
// The smoothed interval after a game picture presented at time at: a gap of
// 0 < gap <= 100 ms (at least 4 ms counted) moves *interval by an eighth;
// *last_at becomes at. Returns false when the gap broke the sequence (the
// first picture, or a gap above 100 ms).
bool fg_interval_note(uint64_t* last_at, uint64_t* interval, uint64_t at);
// The spacing of n pictures: the game's nominal period at its present
// interval, or the measured interval when that is more than 5 % slower.
uint64_t fg_step_ns(uint64_t interval, int swap_interval, int n);

// Each of k pictures a game frame (presented every iv refreshes of 60 Hz)
// lasts a whole number of refreshes of an hz display (within 3 %), or hz is
// not known (0).
bool fg_fits(int k, int iv, double hz);
// The menu's warning: 1 when framegen is a fixed choice ("2", "3", "4",
// "120"), vrr is off, a generation of mult pictures ran (mult >= 2), hz is
// known and mult does not fit it.
int fg_uneven(const char* framegen, int vrr, int mult, int iv, double hz);

// The deferred releases of the upscaler's images (the retire list). An entry
// handed over at game frame `frame` becomes due once the presented game frame
// reaches it (it is then marked with the generation count n) and is released
// when no generation is in flight, when forced, or once n grew by four (n
// counts the slots waited for, in turn: every slot was reused since).
struct FgRetired {
    void (*fn)(void*);
    void* arg;
    uint64_t frame;
    uint64_t mark;
    int marked;
    FgRetired* next;
};
// Pushes e on *head (newest first). The caller holds the list's lock.
void fg_retire_push(FgRetired** head, FgRetired* e);
// Unlinks the entries released now (see above) from *head and returns them
// as a list of their own, oldest first; the caller holds the list's lock and
// runs and frees them after dropping it.
FgRetired* fg_retire_take(FgRetired** head, uint64_t game_frame, unsigned n, int idle, int force);
