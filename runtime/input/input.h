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
//
// Threads: the polls run on guest threads and the present thread; the window
// events on the window thread; SDL gamepads are read by the "pads" thread.
// Locks (all internal): the input lock (SDL gamepads, the device table) before
// the game-side lock (bindings, merged-poll state) and before the snapshot
// lock. The polls may wait up to about 4 ms for a fresh gamepad snapshot.
// Nothing here returns a pointer into state that can change.

struct SDL_Window;

// Players are 0..7 (player 1 = 0). The controller state handed to the game is
// a 64-bit action mask (bit n = action n below; bits 24 MUTE and 25 SHAKE never
// reach the game) and four sticks -32767..32767 with y up.
enum {
    INPUT_ACTIONS = 26,
    INPUT_KEYS = 96,        // key indices 1..95, 0 none; 45..49 the mouse buttons
    INPUT_PAD_BUTTONS = 17, // pad button indices 1..16, 0 none
    INPUT_MAP_KEYS = 96,
    INPUT_MAP_PADS = 48,
};

// One key and one pad binding, and the whole map (shared with the menu's
// bindings page). Entries stay in the order they were added.
struct Binding {
    uint8_t key;
    uint8_t action;
};
struct PadBinding {
    uint8_t pad;
    uint8_t action;
};
struct InputMap {
    Binding keys[INPUT_MAP_KEYS];
    int nkeys;
    PadBinding pads[2][INPUT_MAP_PADS];   // per layout: 0 nintendo, 1 xbox
    int npads[2];
};
static_assert(sizeof(InputMap) == 396, "InputMap is 396 bytes");

// Bit i set when host player slot i has a controller; bit 0 always.
// Starts input on first use.
uint32_t input_player_mask(void);
// Player 1's merged state for the game (gamepad, keyboard, mouse, scripts),
// with the text-entry and menu gates applied (zeros while closed).
void input_poll(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// That player's controller in the console's button bits and stick values
// (player 0 or below is input_poll); zeros without a pad or while gated.
void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// Player 1's merged state without gates; with QELT_PAD_P2 also player 2's pad.
void input_poll_ui(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// 1 when player p may trade places with the player before it.
int input_pad_can_move_up(int p);
// Trades the pads of players a and b; 1 when traded.
int input_pad_swap(int a, int b);
// Rescans the SDL gamepads now (self-tests).
void input_hotplug(void);
// Self-tests: how long a poll waits for the pads' thread's new snapshot before
// it goes on with the one it has (4 ms by default). A self-test of what a poll
// sees lengthens it, so that a loaded machine's late pads thread does not
// change its answers. Before the polls it affects; any thread.
void input_pads_wait_set(uint64_t ns);
// 1 while SDL gamepads are up.
int input_gamepads_running(void);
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
// Text-entry gate: while on, the game reads zeros; after it the buttons held
// at the reopening stay hidden until released.
void input_block(int on);
// Menu gate (called by the in-game menu when it opens or closes), as input_block.
void input_menu(int open);
// Bit which (0 turbo, 1 freeze, 2 step) of player 1's pad hack chords.
int input_pad_hack(int which);
// Player 1's pad alone (menu navigation): 1 when a pad was read.
int input_pad_read(uint64_t* buttons, int32_t* lx, int32_t* ly);
// A copy of the live bindings.
void input_map_snapshot(InputMap* m);
// The bindings page's capture of the next press: 0 none, 1 key (*id key
// index), 2 pad button (*id 1..16), 3 Escape; reset only remembers what is held.
int input_capture(int reset, int* id);
// 1 keyboard and mouse, 2 gamepad: the device used last (button glyphs).
int input_last_device(void);
// Player 1's pad layout: 0 nintendo, 1 xbox, -1 unknown.
int input_pad_layout(void);
// SDL's label (1..8) of player 1's face button 1..4, 0 unknown.
int input_pad_label(int pad_id);
// Player 1's left dead zone in percent, -1 without a pad.
double input_stick_deadzone_default(void);

// Bindings (pure functions over a map; the live map is input_map).
extern InputMap input_map;
const char* input_action_name(int action);   // NULL outside 0..25
const char* input_key_name(int key);         // NULL outside 1..95
const char* input_pad_name(int pad);         // NULL outside 1..16
int input_pad_layout_pick(const char* setting, int east_labelled_a);
void input_map_reset(void);
void input_map_configure(void);
int input_map_bind(const char* button, const char* list);
void input_map_line(const InputMap* m, int action, char* out, size_t n);
int input_map_keys_of(const InputMap* m, int action, uint8_t* out, int max);
int input_map_pads_of(const InputMap* m, int action, int layout, uint8_t* out, int max);
int input_map_set_key(InputMap* m, int action, int slot, int key);
int input_map_set_pad(InputMap* m, int action, int layout, int pad);
// Over the live map: down[0..16] held pad buttons, down[0..95] held keys.
uint64_t input_map_pad_buttons(const uint8_t* down, int layout);
uint64_t input_map_buttons(const uint8_t* down);
void input_map_stick(const uint8_t* down, int stick, int32_t out[2]);

// The merged poll's steps, also used by the self-tests.
struct InputKeyEcho {
    int8_t prev[2];
    int8_t drop[2];
};
void input_key_echo(InputKeyEcho* echo, const int32_t pad_l[2], int32_t key[2]);
void input_mouse_stick(int32_t dx, int32_t dy, double dt_s, float sens, int32_t out[2]);
int input_menu_gate(int* held, int menu_open, uint64_t* buttons, int32_t sticks[4], int guide);
int input_overlay_gate(int* held, uint64_t* buttons);
uint32_t input_hack_gate(int latch[3], uint64_t* buttons, const int on[3]);

// Window events (window thread only, apart from input_cursor_suspend).
void input_sdl_window(SDL_Window* w);
void input_sdl_event(const SDL_Event* e);
void input_sdl_idle(void);
void input_sdl_screen_keep(void);
void input_cursor_suspend(int on);            // any thread
int input_cursor_released(void);
int input_cursor_allowed(void);
uint32_t input_key_char(int key);
int input_sdl_key(int scancode);              // SDL_Scancode -> key index, 0 none
int input_flight_key(void);
int input_hack_key(int which);

// Test seam of the services' tests: while set, input_player_mask,
// input_poll_player, input_rumble and input_shake_ns answer from these hooks
// and input_block calls its hook as well. NULL (the default) is the real layer.
struct InputSeam {
    uint32_t (*player_mask)(void);
    void (*poll_player)(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
    int (*rumble)(int player, uint16_t low, uint16_t high, uint32_t ms);
    int64_t (*shake_ns)(int player);
    void (*block)(int on);
};
void input_seam_set(const InputSeam* s);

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

// ---- DSU motion client --------------------------------------------------------------
// Starts the "dsu" thread once; it follows QELT_DSU, QELT_DSU_SERVER and
// QELT_DSU_SLOT through the settings version. Any thread.
void dsu_start(void);
// The latest sample of server slot 0..3 in the console's axes (acc in G, gyro in
// rad/s, as dsu_axes): 1, or 0 when the client is off, the slot is outside 0..3,
// nothing came or the sample is more than 200 ms old. Any thread; takes the
// client's slot lock briefly.
int dsu_motion(int slot, double acc[3], double gyro[3]);
// DSU frame to the console's: acc = (a0, -a2, a1) G; gyro = (g0, g2, -g1) * pi / 180.
void dsu_axes(const float acc_g[3], const float gyro_deg_s[3], double acc[3], double gyro[3]);
// The standard CRC-32 (reflected 0xEDB88320, initial value and final XOR all
// ones) of n bytes; 0 for n <= 0.
uint32_t dsu_crc32(const uint8_t* p, int n);
// Builds a 100-byte server pad-data message of that slot (connected, full gyro,
// USB, battery full, sticks centred, a fixed server id) with its CRC; returns 100.
int dsu_pad_packet(uint8_t* out, int slot, uint32_t number, uint64_t stamp_us, const float acc_g[3],
                   const float gyro_deg_s[3]);

// ---- Gamepad batteries ------------------------------------------------------------
// One player's controller battery.
struct InputPower {
    int state;      // 0 no controller, 1 battery not reported, 2 on battery, 3 charging, 4 charged, 5 wired
    int percent;    // 0..100, -1 unknown
    int coarse;     // the percentage stands for a level: low, medium or high
    char name[64];  // the controller's name
};
// Player 0..7's battery into *out; returns its state. Any thread; takes the
// input lock briefly and may read sysfs.
int input_pad_power(int player, InputPower* out);
// The menu's text of a battery ("Medium", "40 %", "Charging · 80 %",
// "Battery not reported") into out; returns out.
const char* input_power_text(const InputPower* p, char* out, int out_size);
// Starts the "battery" thread once (input start-up).
void input_power_start(void);

// Tests: every player's motion fusion and the touch panel back to their first
// state (no samples, no fingers, sampling numbers from 0).
void motion_test_reset(void);
void touch_test_reset(void);
