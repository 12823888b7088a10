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

// One player's motion fusion: the orientation integrated from the samples fed
// to it and a ring of the last 64 states. Readers (the six-axis service on
// guest threads) take its lock shared, the feeder exclusive; never freed.
struct MotionFusion;
// One six-axis sample as the game reads it (96 bytes).
struct MotionState {
    int64_t delta_ns;      // since the previous sample
    int64_t sampling;      // sampling number, 1 for the first fed sample
    float acc[3];          // G
    float gyro[3];         // turns per second
    float angle[3];        // accumulated turns
    float dir[9];          // 3 x 3 orientation, row by row; its columns are the world axes
    uint32_t attributes;   // bit 0 connected
    uint32_t reserved;
};
static_assert(sizeof(MotionState) == 96, "MotionState is 96 bytes");
// QELT_MOTION, re-read when the settings change; any thread.
int input_motion_enabled(void);
// Starts input if needed and, once, the "motion" thread (only while SDL
// gamepads are up) and the DSU client; logs once when motion is off. Any thread.
void input_motion_start(void);
// SDL's sensor values (m/s^2, rad/s) to the console's axes: acc in G, gyro in rad/s.
void input_motion_axes(const float a[3], const float g[3], double acc[3], double gyro[3]);
// The fusion of player slot 0-7, all eight made on first use; another slot
// ends the run. The pointer lives for the rest of the run.
MotionFusion* motion_player(int player);
// One more fusion object, never freed (self-tests).
MotionFusion* motion_new(void);
// Integrates one sample (acc in G, gyro in rad/s, taken at now_ns) and adds its
// state to the ring; a sample with a non-finite value is dropped. Any thread.
void motion_feed(MotionFusion* m, const double acc[3], const double gyro[3], uint64_t now_ns);
// The next sample re-aligns the orientation to gravity and zeroes the angles.
void motion_restart(MotionFusion* m);
// Copies the newest min(max, fed, 64) states, newest first; 0 when max < 1,
// nothing was fed, or the last sample is 200 ms or more older than now (a now
// before the last sample counts as fresh). Never waits on SDL.
int motion_read(MotionFusion* m, MotionState* out, int max, uint64_t now);
// Adds the 6 Hz shake of the SHAKE action, held for held_ns, to the n states
// (newest first); a state without a sample (delta 0) becomes a 5 ms one.
void motion_shake(MotionState* s, int n, int64_t held_ns, uint64_t now_ns);

// The game's touch-screen state (656 bytes): up to 16 touches on the
// 1280 x 720 panel; only the first count entries are filled.
struct InputTouchEntry {
    uint64_t delta_ns;     // since the previous fill, 0 at the first
    uint32_t attributes;   // 1 start, 2 end, 0 held
    uint32_t finger;       // the panel slot 0..15
    int32_t x, y;          // 0..1279, 0..719
    int32_t diameter_x, diameter_y;   // 30
    int32_t angle;
    int32_t reserved;
};
struct InputTouchState {
    int64_t sampling;
    int32_t count;
    int32_t reserved;
    InputTouchEntry touch[16];
};
static_assert(sizeof(InputTouchEntry) == 40, "a touch entry is 40 bytes");
static_assert(sizeof(InputTouchState) == 656, "the touch-screen state is 656 bytes");
// Maps a point in fractions of the window to the panel, with the game picture
// at pic = (x, y, w, h) in fractions of the window: 1 with *px, *py on the
// 1280 x 720 panel when the point lies inside the picture, else 0.
int input_touch_panel(const float pic[4], float nx, float ny, float* px, float* py);
// A finger went down or moved (down 1, at px, py on the panel) or went up
// (down 0). SDL finger ids; the mouse is finger all ones. Any thread.
void input_touch_event(uint64_t finger, int down, float px, float py);
// Every active finger is treated as lifted.
void input_touch_lift_all(void);
// Fills one complete touch-screen state (InputTouchState) at out and advances
// the sampling number; called by the game's touch service with the time now.
void input_touch_fill(uint8_t* out, uint64_t now_ns);

// Adds one input-script line at run time, its frame counted from the next
// frame: 1 when added, 0 when it does not parse or is a timed (@) line.
// The control FIFO's thread.
int input_script_inject(const char* text);
// Writes every press and stick of the input recording still open and flushes
// the file; safe to call more than once and from any thread. Called where a
// run ends (the exit paths end in _exit, which runs no atexit handler).
void rec_flush_all(void);

// Tests: every player's motion fusion and the touch panel back to their first
// state (no samples, no fingers, sampling numbers from 0).
void motion_test_reset(void);
void touch_test_reset(void);
