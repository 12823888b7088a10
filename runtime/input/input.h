// The host input layer: gamepads through SDL3 on eight players, keyboard and
// mouse in player 1, bindings, rumble, touch, motion, scripted and recorded
// input. The game's controller, six-axis and touch services (sdk/ov) and the
// window thread (gfx/nvn/host) read and feed it through this header only.
#pragma once

#include <stddef.h>
#include <stdint.h>

union SDL_Event;

// ---- Gamepads, players, rumble, bindings, keyboard and mouse, merged poll -------
// (input_pads.cpp, input_players.cpp, input_bind.cpp, input_kbm.cpp, input_poll.cpp)

// Bit i set when host player slot i has a controller; bit 0 always.
uint32_t input_player_mask(void);
// That player's controller in the console's button bits and stick values.
void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// Motor intensity: 0 unless a and strength are above 0, else
// 65535 x min(a, 1)^curve x strength + 0.5, capped at 65535.
uint16_t rumble_motor(float a, float curve, float strength);
// Queues a rumble of the player's controller; 1 when queued, 0 when it has none that rumbles.
int input_rumble(int player, uint16_t low, uint16_t high, uint32_t ms);
int input_rumble_triggers_enabled(void);   // QELT_RUMBLE_TRIGGERS
// How long the player's shake control is held, -1 when it is not.
int64_t input_shake_ns(int player);
// 0 touch off, 1 touch, 2 the mouse acts as touch.
int input_touch_mode(void);
// While on, the game's view of keyboard and mouse is blocked.
void input_block(int on);

// ---- Touch panel, motion, scripted and recorded input ---------------------------
// (input_touch.cpp, input_motion.cpp, input_script.cpp)

struct MotionFusion;
// One six-axis sample as the game reads it (96 bytes).
struct MotionState {
    int64_t delta_ns;
    int64_t sampling;
    float acc[3];     // g
    float gyro[3];
    float angle[3];
    float dir[9];     // 3 x 3 orientation
    uint32_t attributes;   // bit 0 connected
    uint32_t reserved;
};
static_assert(sizeof(MotionState) == 96, "MotionState is 96 bytes");
int input_motion_enabled(void);            // QELT_MOTION
// Starts the host's motion source once.
void input_motion_start(void);
// The motion-fusion state of player slot 0-7 (another slot ends the run).
MotionFusion* motion_player(int player);
void motion_restart(MotionFusion* m);
// Up to min(max, 64) newest samples, newest first, while the last is under 200 ms old; else 0.
int motion_read(MotionFusion* m, MotionState* out, int max, uint64_t now);
// Overlays a shake gesture held for held_ns on the n states.
void motion_shake(MotionState* s, int n, int64_t held_ns, uint64_t now_ns);
void input_touch_lift_all(void);
// One complete touch-screen state (656 bytes); advances the touch sampling counter.
void input_touch_fill(uint8_t* out, uint64_t now_ns);
