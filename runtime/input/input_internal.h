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

// The locks of touch, motion and scripts: the platform's, which tell a race
// checker (helgrind, DRD) about themselves in the test tree.
inline void ilock(PlatMutex* m) { plat_mutex_lock(m); }
inline int ilock_try(PlatMutex* m) { return plat_mutex_trylock(m); }
inline void iunlock(PlatMutex* m) { plat_mutex_unlock(m); }
inline void ilock_shared(PlatMutex* m) { plat_mutex_lock_shared(m); }
inline void iunlock_shared(PlatMutex* m) { plat_mutex_unlock_shared(m); }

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


// ---- Switch 2 controllers (input_switch2_proto.cpp: the protocol's pure
// functions; input_switch2.cpp: sessions and their SDL virtual gamepads;
// input_switch2_bluez.cpp: the BlueZ link and the "switch2" thread) -------------
// Everything here runs on the "switch2" thread, except the rumble callback (any thread
// that rumbles the SDL gamepad) and switch2_battery (the battery thread); the
// pure s2_ functions touch no state and may run anywhere.
struct S2Link;
struct S2Session;
struct S2Pad;
// The link's operations. write_cmd and write_vib queue bytes on the command and
// vibration characteristics (1 queued, 0 not); start_input subscribes to the
// input reports (1 done); pump dispatches link events (replies and reports go
// to switch2_reply and switch2_report) for up to ms; log_link may be NULL.
struct S2LinkOps {
    int (*write_cmd)(S2Link* l, const uint8_t* d, size_t n);
    int (*write_vib)(S2Link* l, const uint8_t* d, size_t n);
    int (*start_input)(S2Link* l);
    void (*pump)(int ms);
    void (*log_link)(S2Link* l);
};
// One decoded input report.
struct s2_report {
    uint32_t clock_ms, buttons;
    uint16_t lx, ly, rx, ry;   // 12-bit stick values
    int16_t raw[6];            // accelerometer x, y, z, gyroscope x, y, z
    uint16_t battery_mv;
    int16_t mouse_x, mouse_y;
    uint16_t mouse_q, mouse_s;
};
// One stick's calibration in raw 12-bit units.
struct s2_cal {
    float cx, cy, maxx, maxy, minx, miny;
    int valid;
};
// Gyro rest detection.
struct s2_rest {
    int n, have;
    int32_t sum[3];
    int16_t gmin[3], gmax[3], amin[3], amax[3];
    float bias[3];
};
struct s2_clock {
    int have;
    uint32_t ms;
    uint64_t ns;
};
struct s2_dev {
    int have;
    uint16_t pid;
    s2_report r;
    s2_cal cal[2];
};
// The parts of one virtual gamepad.
struct s2_pad_state {
    s2_dev pro, left, right;
};
// A virtual gamepad's state in SDL's terms.
struct S2Out {
    uint32_t buttons;   // bit i: SDL_GamepadButton i down
    int16_t axes[6];    // left x, left y, right x, right y, left and right trigger
};

constexpr uint16_t S2_VENDOR = 0x057E;
constexpr uint16_t S2_PID_JOYCON_R = 0x2066, S2_PID_JOYCON_L = 0x2067, S2_PID_PRO = 0x2069;
// The player LED pattern of pad index i & 7.
extern const uint8_t s2_led_pattern[8];
// "Joy-Con 2 (L)", "Pro Controller 2", or "Joy-Con 2 (R)" for any other id.
const char* s2_model(uint16_t pid);
// A command packet into out (at least 8 + n bytes): its length.
size_t s2_command_packet(uint8_t* out, uint8_t cmd, uint8_t sub, const uint8_t* payload, size_t n);
// Decodes an input report of 60..80 bytes: 1, else 0 with *r untouched.
int s2_report_decode(const uint8_t* d, size_t n, s2_report* r);
// 1 when a reply may be taken: at least 8 bytes, status 1 or 2.
int s2_reply_ok(const uint8_t* d, size_t n);
// The data of a memory-read reply: a pointer to its `len` data bytes when the
// reply is at least 16 + len bytes and its length byte is len, else NULL.
const uint8_t* s2_read_data(const uint8_t* reply, size_t n, uint8_t len);
// Decodes 9 calibration bytes; c->valid tells whether every deflection is above 100.
void s2_cal_decode(const uint8_t* d, s2_cal* c);
// The default calibration: centre 2048, deflections 1200, not valid.
void s2_cal_default(s2_cal* c);
// One raw 12-bit stick value through a calibration to SDL's -32767..32767 (y
// negated for SDL when is_y).
int16_t s2_axis(uint16_t raw, const s2_cal* c, int is_y);
// A pad's state in SDL's terms from its present parts.
void s2_compose(const s2_pad_state* st, S2Out* o);
// The part whose reports carry the pad's motion: 0 Pro Controller, 1 left
// Joy-Con, 2 right Joy-Con, -1 none.
int s2_motion_part(const s2_pad_state* st);
// A report's raw sensors (gyro less its bias, when given) to SDL's
// accelerometer (m/s²) and gyroscope (rad/s) for the part `part` of st.
void s2_motion_map(const s2_pad_state* st, int part, const int16_t raw[6], const float* bias,
                   float acc[3], float gyro[3]);
// Rest detection over one report's raw sensors; 1 when it set a new bias.
int s2_rest_feed(s2_rest* r, const int16_t raw[6]);
// The host time of a report at controller clock ms received at host time at.
uint64_t s2_clock_step(s2_clock* c, uint32_t ms, uint64_t at);
// The lowest voltage of the present parts within 2500..5000 mV, 0 none.
int s2_pad_mv(const s2_pad_state* st);
// Battery band (0 unknown, 1 low, 2 medium, 3 high) of mv after band old.
int s2_band(int old, int mv);
// An amplitude 0..1 as a 10-bit code (a tie rounds down, at most 1023).
uint32_t s2_amp_code(float a);
// The 33-byte rumble packet for a rumble word (low motor << 16 | high motor).
void s2_rumble_packet(uint8_t out[33], uint8_t seq, uint32_t word);

// A session for a controller on link l; NULL when out of memory.
S2Session* switch2_new(S2Link* l, const S2LinkOps* ops, uint16_t pid, int use, const uint8_t host[6]);
// Reads identity and calibration, pairs in Sync (use 2), enables the reports
// and joins or makes its SDL virtual gamepad: 1 running, 0 failed.
int switch2_handshake(S2Session* s);
// A notification of the reply and of the input characteristic (at: host time, ns).
void switch2_reply(S2Session* s, const uint8_t* d, size_t n);
void switch2_report(S2Session* s, const uint8_t* d, size_t n, uint64_t at_ns);
// Every 15 ms: rumble and LEDs of all pads.
void switch2_tick(void);
// The controller disconnected: its part leaves its pad; frees the session.
void switch2_close(S2Session* s);
// Battery band and voltage of the virtual gamepad with that SDL joystick id; 0 none.
int switch2_battery(uint32_t sdl_id, int* mv);
// SDL's nanosecond clock, the time base of the reports.
uint64_t switch2_now_ns(void);
// Input start-up: with QELT_SWITCH2 not 0, starts the "switch2" thread that
// finds and connects the controllers through BlueZ. Once, from input start-up.
void switch2_start(void);
// Tests: the SDL joystick id of the session's pad (0 none), the pad's index,
// and the count of bad replies and reports dropped.
uint32_t switch2_test_pad_id(const S2Session* s);
int switch2_test_pad_index(const S2Session* s);
uint64_t switch2_test_dropped(void);
// Tests, with the link thread not running: the queue of controllers to
// connect (queue: 1 queued; take: the first, 1, or 0 none), a failure noted
// for a device, and both lists emptied.
int switch2_test_queue(const char* path, uint16_t pid, int use);
int switch2_test_take(char* path, size_t n);
void switch2_test_fail(const char* path);
void switch2_test_queue_reset(void);
// The fuzz target of the BlueZ messages, with the link thread not running:
// bluez loads libdbus (0 when it is missing), takes owner as BlueZ's unique
// bus name and host as the adapter's address, and links the controller at
// dev (its command, reply and input characteristics dev/service0010/char0011
// to char0013) to the session s unless it is linked; handle reads one message
// as the link thread reads what arrives on the bus.
struct DBusMessage;
int switch2_test_bluez(const char* owner, const uint8_t host[6], const char* dev, S2Session* s);
void switch2_test_handle(DBusMessage* m);
