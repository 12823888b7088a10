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

// ---- DSU motion client (input_dsu.cpp, input_dsu_wire.cpp) ------------------------
// A checked pad-data sample of one server slot, as received (G, degrees/s).
struct DsuSample {
    int slot;       // 0..3
    int model;      // 0 no model, 1 partial gyro, 2 full gyro, 3 other
    float acc[3];
    float gyro[3];  // pitch, yaw, roll
};
// Why dsu_check refused a datagram (DSU_OK: accepted).
enum {
    DSU_OK = 0, DSU_SHORT, DSU_MAGIC, DSU_VERSION, DSU_TYPE, DSU_LENGTH, DSU_CRC, DSU_SLOT, DSU_STATE,
    DSU_VALUE,
};
// Checks one received datagram of n bytes: at least 100 bytes, "DSUS", version
// 1001, type pad data, length field 84..496 within what arrived, its CRC,
// slot below 4, slot connected, motion values finite. DSU_OK fills *out (may
// be NULL); anything else leaves it. Pure.
int dsu_check(const uint8_t* p, int n, DsuSample* out);
// A few words for a refusal reason, for the log.
const char* dsu_check_text(int why);
// The client's 28-byte pad-data request for all pads with its CRC.
void dsu_request(uint8_t out[28], uint32_t client_id);
// Splits a QELT_DSU_SERVER text: "[v6]:port", "[v6]", "host:port", or the whole
// text as host when it has no colon or several; the port is 26760 unless given.
// 0 for an empty or too long host, a bad port (not 1..65535) or a missing bracket.
int dsu_split_server(const char* text, char* host, size_t host_size, int* port);
// Stores an accepted sample arriving at now_ns into its slot and keeps the
// slot's rate run (logs the rate line once per run); takes the slots' lock.
void dsu_slot_store(const DsuSample* s, uint64_t now_ns);
// A slot's latest sample in the console's axes when it is no more than 200 ms
// older than now_ns; 0 for a slot outside 0..3 or none. Ignores QELT_DSU.
int dsu_slot_read(int slot, double acc[3], double gyro[3], uint64_t now_ns);
// Datagrams from the server refused since the start.
uint64_t dsu_dropped(void);
// Tests: every slot back to "nothing arrived".
void dsu_test_reset(void);

// ---- Gamepad batteries (input_power.cpp; the two core calls in input_pads.cpp) -----
// Under the input lock: player p's (0..7; below 0 counts as 0) connected pad's
// name, SDL joystick id and SDL power state (-1 error, 0 unknown, 1 on battery,
// 2 no battery, 3 charging, 4 charged) with its percentage; -2 without a pad
// or without SDL gamepads. Takes the input lock itself.
int input_pad_power_sdl(int player, char* name, size_t name_size, uint32_t* id, int* percent);
// How many players before this one have a pad whose name contains "xbox" (any
// case; a nameless pad counts): the place of this player's pad among the Xbox
// pads. 0 for player 0 or without SDL gamepads. Takes the input lock itself.
int input_pad_xbox_index(int player);
// Merges SDL's state st and percentage pct of the pad with joystick id (and,
// when SDL knows nothing, the sysfs entry xbox_index) into *out, whose name is
// already set; returns out->state.
int input_power_from_sdl(int st, int pct, uint32_t id, int xbox_index, InputPower* out);
// The sysfs lookup under /sys/class/power_supply, and under another root.
// 1 when it filled *out.
int linux_power_lookup(int index, const char* sdl_name, InputPower* out);
int linux_power_lookup_at(const char* root, int index, const char* sdl_name, InputPower* out);
// 1 when the name contains "xbox" (any case), or is missing or empty.
int linux_power_is_xbox(const char* sdl_name);
// One round of the battery watch for one player: warns (log line and 8 s
// notice) when its battery fell to 15 % or lower and it was not warned yet,
// re-arms *warned as the watch does; 1 when it warned.
int input_power_watch_step(int player, const InputPower* p, uint8_t* warned);
// Tests: the sysfs root used by linux_power_lookup (NULL: the system's).
void input_power_test_root(const char* root);

// ---- Switch 2 controllers: weak, tested for NULL before each call ------------------
// The battery band (0 unknown, 1 low, 2 medium, 3 high) and voltage of the
// Switch 2 controller behind that SDL joystick id; 0 when none.
__attribute__((weak)) int switch2_battery(uint32_t sdl_id, int* mv);
