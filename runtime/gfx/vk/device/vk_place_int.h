// Frame-chain thread placement as rules over plain facts: the decision over a
// CPU topology and the per-frame step over the thread counts, both without
// touching a thread. vk_place.cpp gathers the facts and applies the step.
// Private to vk_place.cpp and its tests.
#pragma once

#include <stdint.h>

// The machine as placement sees it (CPUs 0 to 63 as bit masks).
struct PlaceTopo {
    uint64_t all;           // CPUs the process may use
    uint64_t first;         // one CPU per physical core
    int cores;              // physical cores
    uint64_t fast, slow;    // fastest and slowest frequency tiers (0: none)
    uint64_t core_of[64];   // the CPUs of each CPU's physical core
    uint64_t l3_of[64];     // the CPUs sharing each CPU's L3 cache
};

// What the first call decided; the knob modes are those of rt_knob (0 off,
// 1 on, 2 on in the B blocks, 3 on in the A blocks).
struct PlaceDecision {
    uint64_t all, first, fast;
    int c;                  // the replay thread's CPU, -1 without a replay core
    uint64_t own, core, l3, crest;
    int mode, lmode, lsib, smode, fmode, cmode;
};

// Decides once over t, reading the six knobs (QELT_REPLAY_CORE ... with the
// topology's defaults through rt_knob) and logging the choices.
void vk_place_decide(const PlaceTopo* t, PlaceDecision* d);

// Remembered between calls.
struct PlaceState {
    int bits;               // configuration last applied, -1 none
    int sp;                 // submit and present threads last seen
    int par;                // chunk workers last placed
    int chain;              // chain threads last placed
    uint64_t calls;
};

// The counts of one call.
struct PlaceCounts {
    int sp, par, chain;
};

// What one call applies; a mask of 0 means "leave alone".
struct PlaceActions {
    int place_workers;      // call vk_exec_par_place(masks, n, active)
    uint64_t masks[16];
    int n, active;
    int apply;              // apply process to the process, then pin to the calling thread
    uint64_t process, pin;
    int pin_is_own;         // the pin is the replay core's own CPU (its failure turns it off)
    uint64_t submit_present;   // for "vk submit" and "vk present"
    uint64_t chain;            // for the chain threads (submit, present, recorder, completion, guest main)
    uint64_t frame;            // the frame's CPUs (the fallback of a failed pin)
};

// Bits of the configuration.
enum { PLACE_CORE = 1, PLACE_FAST = 2, PLACE_APART = 4, PLACE_L3 = 8, PLACE_CHAIN = 16 };

// One call: ab = the current A/B block (1 B, 0 A); k = the counts (k->chain
// is used only under CHAIN_FAST). Returns 0 when nothing changed (no action),
// else fills a and updates s.
int vk_place_step(const PlaceDecision* d, PlaceState* s, int ab, const PlaceCounts* k, PlaceActions* a);
