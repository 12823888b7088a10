// Private header of the input core's files (pads, players, bindings, keyboard
// and mouse, merged poll). Nothing outside runtime/input/ includes it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "input/input.h"
#include "platform/platform.h"

struct SDL_Gamepad;

// One player's pad as last read (40 bytes).
struct PadSnap {
    uint8_t on, rumble, east_a, guide, touch;
    uint8_t pd[17];    // physical buttons 1..16 (south, east, west, north, lstick, rstick, l, r,
                       // start, back, dpad left, up, right, down, zl, zr)
    int16_t ax[4];     // raw SDL axes: left x, left y, right x, right y
    float dz[2];       // dead zones of the left and right stick, 0..0.4
};
static_assert(sizeof(PadSnap) == 40, "PadSnap is 40 bytes");

// ---- input_pads.cpp ------------------------------------------------------------------
// 0 not started, 1 SDL gamepads up, 2 keyboard only, -1 input disabled.
extern std::atomic<int> ic_state;
// Runs the start-up once (any thread, no input lock held).
void ic_start_once(void);
// The game-side lock, taken through the timed form (after the input lock).
extern PlatMutex ic_glock;
void ic_lock_timed(PlatMutex* m, const char* what);
// Bindings: rebuilds the live map when the QELT_BIND_ values changed; glock held.
void binds_refresh(void);
// 1 direct (input lock now held, the caller reads SDL after pads_update and
// unlocks), 0 (*s holds player p's snapshot).
int slot_begin(int p, PadSnap* s);
// Under the input lock: SDL's state of player p's pad into *s (zeros without one).
void pad_read_direct(int p, PadSnap* s);
// Scan when due, then SDL_UpdateGamepads; input lock held.
void pads_update(void);
// A snapshot of every pad is published (input lock held).
void snap_publish_now(void);
// 1 while the pads thread serves snapshots now.
int pads_thread_serves(void);
// Buttons and sticks of a pad snapshot through the bindings of the layout.
void snap_read(const PadSnap* s, int layout, uint64_t* b, int32_t* sl, int32_t* sr);
// Stick scaling with a dead zone: raw SDL axes to -32767..32767, y up.
void stick_scale(int16_t rx, int16_t ry, float dz, int32_t out[2]);
// Player 1's layout in use (cached, logged on a change).
int pad_layout_get(int east_a);
// Layout of another player's pad (never cached).
int pad_layout_other(int east_a);
// Trades the pads of players a and b; input lock held.
void pads_trade(int a, int b);
// 1 when SDL gamepads are up and the first player that may move: 1 with QELT_PAD_P2 on, else 0.
int pads_first_movable(void);
// The rumble queue: 1 when player p's snapshot rumbles and the request is queued.
int rumble_queue(int p, uint16_t low, uint16_t high, uint32_t ms, int triggers);
// Under the input lock: rumbles player p directly; SDL's answer.
int rumble_direct(int p, uint16_t low, uint16_t high, uint32_t ms, int triggers);
// Player 1 facts kept by the device table.
extern std::atomic<int> ic_pad_layout_shown, ic_pad_dz_shown;
extern std::atomic<int> ic_pad_labels[4];
// Player p's pad connected, from the snapshot or SDL (no lock needed by the caller).
int pad_connected(int p);

// ---- input_kbm.cpp -------------------------------------------------------------------
// The millisecond clock of activity and the screen saver; tests replace it (NULL: the platform's).
extern uint64_t (*ikb_now_ms)(void);
int ikb_foreground(void);
int ikb_down(int key);
int ikb_escape(void);
int ikb_captured(void);
void ikb_mouse_take(int32_t* dx, int32_t* dy);
void ikb_cursor_update(void);
void ikb_menu_closed(void);
// Tests: forget the window, the held keys and the capture state.
void ikb_test_reset(void);

// ---- input_players.cpp ---------------------------------------------------------------
// Gates: 0 open, 1 closed, 2 releasing.
extern std::atomic<int> g_block, g_menu;
extern std::atomic<uint64_t> shake_from[8];
extern std::atomic<int> last_device;
void shake_note(int p, int held);
// The services' test seam, NULL in a run.
const InputSeam* input_seam(void);
int gates_open(void);

// ---- input_poll.cpp ------------------------------------------------------------------
void poll_merged(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// Stick-direction bits 16..23 from the sticks (threshold 16384).
uint64_t stick_bits(int32_t lx, int32_t ly, int32_t rx, int32_t ry);
extern std::atomic<uint32_t> hack_keys;
extern std::atomic<uint64_t> hack_seen_ns;
// Evaluates and strips player 1's hack chords from a pad mask; glock held.
void hack_gate(uint64_t* buttons);
// Tests: forget the merged poll's latches.
void poll_test_reset(void);
// How long a poll waits for the pads' thread's new snapshot before it goes on
// with the one it has (4 ms). Tests of what a poll sees lengthen it, so that a
// loaded machine's late pads thread does not change their answers.
extern uint64_t pads_snap_wait_ns;

