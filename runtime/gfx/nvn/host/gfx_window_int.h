// The game window's pure rules, for its tests.
#pragma once

// The default window size (def_w x def_h pixels) on a display whose usable
// bounds are usable_w x usable_h pixels: unchanged when it lies within 90 % of
// them (or they are unknown, 0), else the largest size of its aspect that
// does, never below 640 x 360.
void gfx_window_fit(int def_w, int def_h, int usable_w, int usable_h, int* w, int* h);
