// Shared by the controller, vibration, six-axis and touch services (ov_hid*.cpp)
// and their tests: the id-to-player rule, the clock they read, and the
// stand-in host input state this build uses until the input layer exists.
#pragma once

#include <stdint.h>

#include "sdk/ov/ov.h"

// The clock of the controller services (monotonic ns); tests replace it.
extern uint64_t (*hid_clock)(void);

// The controller module lock (exclusive for changes and state reads, shared
// for lookups) and the id-to-player rule under it: the player slot behind
// controller id, or -1; *style = 1 full key, 2 handheld.
void hid_lock_shared(void);
void hid_unlock_shared(void);
int id_player(uint32_t id, int* style);

// Forgets every controller, vibration and six-axis state (tests only).
void hid_test_reset(void);
void hid_six_axis_reset(void);

