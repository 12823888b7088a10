// Internal header of the input folder: what its two halves call of each
// other. Nothing outside runtime/input/ includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "input/input.h"
#include "platform/platform.h"

struct SDL_Gamepad;
struct SDL_Window;

// ---- Provided by the input core (pads, players, keyboard and mouse) -------------
// Start-up of the input layer if it has not run yet; any thread.
void input_start(void);
// The input lock (held while SDL's gamepads are touched).
void input_lock(void);
void input_unlock(void);
// 1 while SDL gamepads are up (input started, not disabled, not keyboard only).
int input_gamepads_up(void);
// Player p's connected SDL gamepad and its joystick id, or NULL; input lock held.
SDL_Gamepad* input_player_gamepad(int p, uint32_t* joystick_id);
// 1 when the SDL joystick id is open as some player's pad; input lock held.
int input_pad_is_open(uint32_t joystick_id);

// ---- Provided by touch, motion and scripts ---------------------------------------
// Every window event, from the window thread's input_sdl_event: the touch
// panel takes the finger events and, in touch mode 2, the left mouse button.
void touch_sdl_event(const SDL_Event* e, SDL_Window* w);
// Player p's pad left or was traded: its sensors are set up again for the
// next pad; input lock held.
void motion_sensor_forget(int p);
// Applies the due scripted events of a player to a poll's mask and sticks
// (sl, sr: x, y of the left and right stick); loads the script on first use.
void script_apply(uint64_t* buttons, int32_t* sl, int32_t* sr, int player);
// Records player 1's merged state of one poll (merged poll, game-side lock held).
void rec_apply(uint64_t buttons, const int32_t* sl, const int32_t* sr);
// Writes the open segment of stick 0 (left) or 1 (right) as ending at that
// tick and world time (-1 before the first present); recording lock held.
void rec_close_stick(int stick, uint64_t frame, int64_t world_us);

// The locks of touch, motion and scripts. The platform's locks are futex words
// that a race checker (helgrind) cannot see, so each acquire and release is
// also announced to it; outside valgrind that costs a few no-op instructions.
#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define INPUT_HG_ACQUIRED(m, w) ANNOTATE_RWLOCK_ACQUIRED(m, w)
#define INPUT_HG_RELEASED(m, w) ANNOTATE_RWLOCK_RELEASED(m, w)
#else
#define INPUT_HG_ACQUIRED(m, w) ((void)(m))
#define INPUT_HG_RELEASED(m, w) ((void)(m))
#endif
inline void ilock(PlatMutex* m)
{
    plat_mutex_lock(m);
    INPUT_HG_ACQUIRED(m, 1);
}
inline int ilock_try(PlatMutex* m)
{
    if (!plat_mutex_trylock(m))
        return 0;
    INPUT_HG_ACQUIRED(m, 1);
    return 1;
}
inline void iunlock(PlatMutex* m)
{
    INPUT_HG_RELEASED(m, 1);
    plat_mutex_unlock(m);
}
inline void ilock_shared(PlatMutex* m)
{
    plat_mutex_lock_shared(m);
    INPUT_HG_ACQUIRED(m, 0);
}
inline void iunlock_shared(PlatMutex* m)
{
    INPUT_HG_RELEASED(m, 0);
    plat_mutex_unlock_shared(m);
}

// One scripted event (144 bytes).
struct ScriptEv {
    uint64_t at;      // start: ticks, or microseconds of world time when timed
    uint64_t hold;    // duration in the same unit
    uint64_t every;   // repeat period in ticks, 0 none
    int bit;          // button bit 0..15, -1 for stick and touch events
    int stick;        // 0 button, 1 left stick, 2 right stick, 3 touch
    int timed;        // 1: milliseconds of world time
    int player;       // 0..7
    int touching;     // the scripted touch is down
    int32_t x, y;     // stick values, or panel coordinates for touch
    int logged;       // its first activation was logged
    char text[48];    // the event as logged: "p2 A", "LSTICK 0 32767"
    char node[40];    // label, "" none (labelled events are never applied)
};
static_assert(sizeof(ScriptEv) == 144, "ScriptEv is 144 bytes");
// The button names of the script format; the index is the button bit.
extern const char* const script_buttons[16];
// Parses one script line (any length; only its first 255 characters count)
// into *ev: 1 an event, 0 a line without an event (blank, comment, no time
// and name), -1 an error with its log line in err (without a line end).
// Pure: no locks, no settings, no logging.
int script_parse(const char* line, int lineno, ScriptEv* ev, char* err, size_t n);

// Tests: forget the script (it is loaded again on the next use) and the
// recording (QELT_INPUT_RECORD read again on the next poll).
void script_test_reset(void);
void rec_test_reset(void);

// ---- Weak references of touch and motion to subsystems not built yet -----------
// The DSU motion client: started once; the latest sample of slot 0..3 in the
// console's axes (G, rad/s), 1 when there is one.
__attribute__((weak)) void dsu_start(void);
__attribute__((weak)) int dsu_motion(int slot, double acc[3], double gyro[3]);
