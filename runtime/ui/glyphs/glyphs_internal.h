// Inside the glyphs folder (and its tests): the sheet's tables, the hashes
// and the pure decisions behind glyphs_kind and glyphs_generation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "input/input.h"

namespace glyphs {

// FNV-1a with the standard offset bases and primes, one byte at a time.
uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ull);
uint32_t fnv1a32(const uint8_t* p, size_t n, uint32_t h = 0x811c9dc5u);

// What one cell of the sheet shows: kind 0 unchanged, 1 an action's button,
// 2 the face buttons (arg 255 all filled, else the action's one filled),
// 3 movement keys (arg 0) or the mouse (arg 1), 4 a stick (0 left, 1 right),
// 5 d-pad directions (bits 1 up, 2 down, 4 left, 8 right).
struct Meaning {
    uint8_t kind, arg;
};
enum { SHEET_CELLS = 40, SHEET_COLS = 9, CELL_STEP = 105, CELL_AREA = 104, SHEET_SIDE = 1024 };
extern const Meaning k_cells[SHEET_CELLS];

// The kinds' names as settings and messages spell them.
extern const char* const k_kind_name[4];
// The kind for a QELT_BUTTON_ICONS value (null as "auto"), the last device
// (1 keyboard and mouse, 2 gamepad) and SDL's labels of the pad's south and
// east face buttons (5 cross, 1 A).
int kind_pick(const char* icons, int last_device, int south_label, int east_label);
// The pad layout the icons follow: the pad's (0 nintendo, 1 xbox), else 0 for
// a QELT_PAD_LAYOUT of "nintendo" and 1 otherwise.
int layout_pick(int pad_layout, const char* setting);
// glyphs_generation over given inputs.
uint32_t generation_of(int kind, const InputMap* m, int layout);
// The key cap text of a key index ("-" for 0); null for the keys drawn as
// arrows or a mouse. Points at a buffer the next call overwrites.
const char* key_label(int key);

}  // namespace glyphs
