// The in-game menu overlay: what the rest of the runtime calls of it.
// (A least form for now: runtime/ui/menu/menu_standin.cpp.)
#pragma once

#include <stdint.h>

// Opens the menu when closed, closes it when open; tells input (input_menu).
// Any thread; never called with input's locks held.
void menu_toggle(void);
// 1 while the menu is open; a lock-free read.
int menu_is_open(void);
// Cycles the performance overlay.
void menu_perf_cycle(void);
// A host action pressed on a controller while the menu is closed (bit 24 MUTE).
void menu_host_press(uint64_t buttons);
