// Controllers and vibration (nn::hid): the controller ids and styles the game
// supports, each id's style and state from the host's players, the controller
// applet, and vibration values turned into two motor intensities per player.
// Player slot 0 is always present; slots 1-7 when the host has a controller.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_hid_internal.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

// The vibration code reads the time through this pointer, so another clock can be put in its place
// without touching the timing rules.
uint64_t (*hid_clock)(void) = plat_now_ns;

namespace {

constexpr u32 kNoColor = ov_result(202, 604);   // 0x4B8CA
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kValueLife = 250 * kMs;     // a value older than this no longer drives the motors
constexpr uint64_t kKeepAlive = 50 * kMs;      // an unchanged rumble is re-sent at most this often
constexpr uint64_t kChangeGap = 10 * kMs;      // a changed non-zero rumble waits this long after a send
// Length requested with each non-zero send. It is five times the keep-alive interval, so a steady
// rumble is renewed well before the previous request runs out.
constexpr uint32_t kRumbleMs = 250;

// Written to guest memory byte for byte: sampling at 0, buttons at 8, the four stick axes from 16,
// attributes at 32 and padding at 36. Fields cannot be reordered.
struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes;
    uint32_t pad;
};
static_assert(sizeof(NpadState) == 40, "NpadState is 40 bytes");

// Also a guest layout: 16 bytes, which is the stride send_vibration_values uses to step through
// its array.
struct VibrationValue {
    float amp_low, freq_low, amp_high, freq_high;
};
// Zero amplitude in both bands. It stands in for unusable input and for sides that have received
// no value.
constexpr VibrationValue kNeutral = {0.0f, 160.0f, 0.0f, 320.0f};

struct VibrationDeviceInfo {
    uint32_t type, position;
};

// ---- controller layout (under g_lock) ----
PlatMutex g_lock;
// Until InitializeNpad sets this, id_player finds no player for any id.
uint8_t g_enabled;
uint32_t g_supported = 0xFFFFFFFFu;
// Bit mask in which 1 is full-key and 2 is handheld, the same values that id_player reports as a
// style.
uint32_t g_styles = 1;
// Bits as given by id_bit. An id stays out until the controller applet succeeds and clears the
// set.
uint32_t g_disconnected;
// Non-zero once the applet has settled on more than one player. It switches a handheld setup from
// id 32 to the numbered ids.
int g_multi;
// Maps controller ids 0-7 to host player slots; SwapNpadAssignment exchanges entries, so the table
// stays a permutation.
int8_t g_assigned[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// One counter for all ids and styles, raised on every state read, so successive samples have
// rising numbers.
int64_t g_sample;

// ---- vibration (under g_vib_lock) ----
PlatMutex g_vib_lock;
// Indexed by side, which is player slot times two plus the device index, hence 16 entries for
// eight players.
VibrationValue g_vib_last[16];
uint64_t g_vib_at[16];
uint32_t g_vib_played;   // bit per side: a value arrived
// What each player's motors were last told, used to detect unchanged and stopped rumble.
uint16_t g_sent_low[8], g_sent_high[8];
uint64_t g_sent_at[8];
int g_vib_allowed = 1;
float g_rumble_strength = 1.3f, g_rumble_curve = 0.6f;
uint32_t g_rumble_cfg_seen;
// Forces the first read, whatever number the settings version starts at.
int g_rumble_cfg_read;

// One flag per message: exchange(1) returns the earlier value, so only the first caller logs even
// when several threads arrive together.
std::atomic<int> g_log_rumble_cfg{0}, g_log_no_devices{0}, g_log_handles{0}, g_log_init_dev{0}, g_log_bad_side{0},
    g_log_first_value{0}, g_log_first_nonzero{0};

int handheld(void) { return ov_handheld(); }

// Bit of an id in the supported and disconnected sets, or -1.
int id_bit(uint32_t id) { return id < 8 ? (int)id : id == 32 ? 8 : -1; }

u32 rd32(u64 addr)
{
    u32 v;
    memcpy(&v, (const void*)(uintptr_t)addr, sizeof v);
    return v;
}

// Writes exactly sizeof(T) bytes, so the type of the argument decides how much guest memory
// changes.
template <class T>
void put(u64 addr, const T& v)
{
    memcpy((void*)(uintptr_t)addr, &v, sizeof v);
}

// The controller id behind a required `unsigned const&`.
u32 need_id(u64 p, const char* fn)
{
    if (!p)
        rt_fatal("nn::hid::%s: null controller id", fn);
    return rd32(p);
}

// ---- npad states -------------------------------------------------------------------

void npad_state(u64 out, u32 id, int want)
{
    if (!out)
        rt_fatal("nn::hid::GetNpadState: null output");
    NpadState s = {};
    plat_mutex_lock(&g_lock);
    // Counts up even for an id without a controller.
    s.sampling = ++g_sample;
    int style = 0;
    int p = id_player(id, &style);
    // The player must currently have the style asked for, and the game must have declared that
    // style as supported.
    int connected = p >= 0 && style == want && (g_styles & (uint32_t)want);
    plat_mutex_unlock(&g_lock);
    if (connected) {
        s.attributes = 1;
        // Runs after g_lock is released, so polling the host does not hold up layout changes.
        input_poll_player(p, &s.buttons, &s.lx, &s.ly, &s.rx, &s.ry);
    }
    // The full 40 bytes are written in either case, so a disconnected id reads as zeros instead of
    // old input.
    put(out, s);
}

// A Joy-Con style that no host controller takes: never connected.
void npad_state_absent(u64 out)
{
    if (!out)
        rt_fatal("nn::hid::GetNpadState: null output");
    NpadState s = {};
    plat_mutex_lock(&g_lock);
    s.sampling = ++g_sample;
    plat_mutex_unlock(&g_lock);
    put(out, s);
}

void get_state_fullkey(Cpu* c) { npad_state(c->x[0], need_id(c->x[1], "GetNpadState"), 1); }
void get_state_handheld(Cpu* c) { npad_state(c->x[0], need_id(c->x[1], "GetNpadState"), 2); }
void get_state_joy(Cpu* c)
{
    // The id is checked for null but its value does not matter, as these styles have no
    // controller.
    need_id(c->x[1], "GetNpadState");
    npad_state_absent(c->x[0]);
}

void get_states(Cpu* c, int want)
{
    u32 id = need_id(c->x[2], "GetNpadStates");
    // The count is a signed 32-bit int; zero or a negative number writes nothing and returns 0.
    if ((int32_t)c->x[1] < 1) {
        c->x[0] = 0;
        return;
    }
    if (want)
        npad_state(c->x[0], id, want);
    else
        npad_state_absent(c->x[0]);
    // One state per call, however large the array: with room for 16, only the first entry is
    // filled. The answer is 1 even when that state is a disconnected one.
    c->x[0] = 1;
}
void get_states_fullkey(Cpu* c) { get_states(c, 1); }
void get_states_handheld(Cpu* c) { get_states(c, 2); }
void get_states_joy(Cpu* c) { get_states(c, 0); }

// ---- controller layout -----------------------------------------------------------------

void initialize_npad(Cpu*)
{
    plat_mutex_lock(&g_lock);
    g_enabled = 1;
    plat_mutex_unlock(&g_lock);
    rt_log("hid: controllers initialized (player 1 %s, %d players with a controller)",
           handheld() ? "handheld" : "full-key", __builtin_popcount(input_player_mask()));
}

void set_supported_npad_id_type(Cpu* c)
{
    u64 ids = c->x[0], n = c->x[1];
    // An empty list may come with a null pointer, and leaves no id supported.
    if (n > 10 || (!ids && n > 0))
        rt_fatal("nn::hid::SetSupportedNpadIdType: invalid id list (%llu ids)", (unsigned long long)n);
    uint32_t bits = 0;
    for (u64 i = 0; i < n; i++) {
        // Ids without a bit are skipped. The list 0, 1, 32 sets bits 0, 1 and 8, which is 0x103.
        int b = id_bit(rd32(ids + 4 * i));
        if (b >= 0)
            bits |= 1u << b;
    }
    plat_mutex_lock(&g_lock);
    // Replaces the old set as a whole, so ids missing from the new list lose support.
    g_supported = bits;
    plat_mutex_unlock(&g_lock);
}

void set_supported_npad_style_set(Cpu* c)
{
    plat_mutex_lock(&g_lock);
    g_styles = (uint32_t)c->x[0];
    plat_mutex_unlock(&g_lock);
}

void get_npad_style_set(Cpu* c)
{
    u32 id = need_id(c->x[0], "GetNpadStyleSet");
    plat_mutex_lock_shared(&g_lock);
    int style = 0;
    int p = id_player(id, &style);
    // The player's one current style, masked by what the game supports: a handheld player yields 2
    // if the game declared 3, and 0 if it declared only 1.
    uint32_t v = p >= 0 ? (uint32_t)style & g_styles : 0;
    plat_mutex_unlock_shared(&g_lock);
    c->x[0] = v;
}

void set_npad_joy_hold_type(Cpu* c)
{
    // The hold type is a 32-bit enumeration: the upper half of x0 is not part of it.
    uint32_t v = (uint32_t)c->x[0];
    // A valid value is accepted and then dropped; nothing here depends on the hold type.
    if (v > 1)
        rt_fatal("nn::hid::SetNpadJoyHoldType: invalid hold type %lld", (long long)v);
}

void disconnect_npad(Cpu* c)
{
    int b = id_bit(need_id(c->x[0], "DisconnectNpad"));
    if (b < 0)
        return;
    plat_mutex_lock(&g_lock);
    g_disconnected |= 1u << b;
    plat_mutex_unlock(&g_lock);
}

void swap_npad_assignment(Cpu* c)
{
    u32 a = need_id(c->x[0], "SwapNpadAssignment");
    u32 b = need_id(c->x[1], "SwapNpadAssignment");
    // Only ids 0-7 have an entry in the assignment table, so a swap that involves id 32 is
    // ignored.
    if (a >= 8 || b >= 8)
        return;
    plat_mutex_lock(&g_lock);
    int8_t t = g_assigned[a];
    g_assigned[a] = g_assigned[b];
    g_assigned[b] = t;
    plat_mutex_unlock(&g_lock);
    rt_log("hid: controller ids %u and %u swapped controllers", a, b);
}

// The controller applet: as many players as have a controller, from slot 0 up.
void show_controller_support(Cpu* c)
{
    u64 res = c->x[0], arg = c->x[1];
    if (!arg)
        rt_fatal("nn::hid::ShowControllerSupport: null arg");
    // The first two bytes of the argument are the signed minimum and maximum number of players.
    int lo = ((const int8_t*)(uintptr_t)arg)[0];
    int hi = ((const int8_t*)(uintptr_t)arg)[1];
    if (hi <= 0 || hi > 8)
        hi = 8;
    // Slot 0 counts as present even without a host controller, matching id_player.
    uint32_t mask = input_player_mask() | 1u;
    int present = 0;
    // Counts without gaps from slot 0: with slots 0, 1 and 3 in the mask the result is 2, as slot
    // 2 ends the run.
    while (present < hi && ((mask >> present) & 1))
        present++;
    int need = lo < 2 ? 1 : lo;
    // Zero stands for too few controllers: a minimum of 2 with one present gives 0, while a
    // minimum of 1 with three present and a maximum of 4 gives 3.
    int players = present < need ? 0 : present;
    int hh = handheld();
    // The layout changes only on success; a failed request leaves the previous mode and
    // disconnections in place.
    if (players) {
        plat_mutex_lock(&g_lock);
        g_multi = players != 1;
        g_disconnected = 0;
        plat_mutex_unlock(&g_lock);
    }
    rt_log("hid: controller applet asks for %d-%d players, %d with a controller: %d players%s", lo, hi, present,
           players, players ? "" : " (connect more controllers: the game takes it as closed)");
    if (!players) {
        char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format comes from the menu's text table, so each translation must take two ints: the
        // number needed first, then the number present.
        snprintf(text, sizeof text, menu_text(UI_NOTICE_PADS_MISSING), need, present);
#pragma GCC diagnostic pop
        menu_notice(text, 8);
    }
    if (res) {
        uint8_t out[8] = {};
        out[0] = (uint8_t)(int8_t)players;
        // Has to agree with id_player, which accepts only id 32 for a single handheld player.
        uint32_t selected = hh && players == 1 ? 32 : 0;
        memcpy(out + 4, &selected, 4);
        put(res, out);
    }
    // The result is 0 even with too few controllers; the game sees the difference in the player
    // count of zero.
    c->x[0] = 0;
}

// ---- vibration ---------------------------------------------------------------------------

// Reads the rumble settings when they changed (caller holds g_vib_lock).
void rumble_cfg(void)
{
    uint32_t v = cfg_version();
    // Cheap enough to run on each vibration call, as the settings are parsed again only when their
    // version moves.
    if (g_rumble_cfg_read && v == g_rumble_cfg_seen)
        return;
    g_rumble_cfg_read = 1;
    g_rumble_cfg_seen = v;
    double s = cfg_double("QELT_RUMBLE_STRENGTH");
    // A percentage: 130 becomes a factor of 1.3, and anything above 300 is held at 3.0.
    s = s < 0 ? 0 : s > 300 ? 300 : s;
    double k = cfg_double("QELT_RUMBLE_CURVE");
    k = k < 0.2 ? 0.2 : k > 1.5 ? 1.5 : k;
    g_rumble_strength = (float)(s / 100.0);
    g_rumble_curve = (float)k;
    if (!g_log_rumble_cfg.exchange(1))
        rt_log("hid: rumble strength %.0f%%, curve %.2f, triggers %s", s, k,
               input_rumble_triggers_enabled() ? "on" : "off");
}

int rumble_hidden(void)
{
    const char* r = cfg_get("QELT_RUMBLE");
    // Only the exact text 0 hides the devices; an unset or different value leaves them visible.
    return r && !strcmp(r, "0");
}

// A NaN would fail both comparisons and come out unchanged, so values must be checked for
// finiteness before they get here.
float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// How far a band's frequency lies towards the light motor: 0 at 160 Hz and below, 1 at 320 Hz and above.
float band_weight(float f)
{
    if (f <= 160.0f)
        return 0.0f;
    if (f >= 320.0f)
        return 1.0f;
    // Rises by octave between the limits: about 226 Hz, halfway in pitch, gives 0.5. Each band's
    // amplitude is split by this weight between the light motor and the heavy one.
    return log2f(f / 160.0f);
}

// Sends the player's motors what its two sides ask for (caller holds g_vib_lock).
void rumble_update(int player, uint64_t now)
{
    rumble_cfg();
    float heavy = 0.0f, light = 0.0f;
    // Without permission both intensities stay zero, so a player who was rumbling is sent a stop.
    if (g_vib_allowed) {
        for (int d = 0; d < 2; d++) {
            int side = player * 2 + d;
            // A stamp later than now (another thread's, taken after ours) is fresh.
            if (!((g_vib_played >> side) & 1) || (now > g_vib_at[side] && now - g_vib_at[side] > kValueLife))
                continue;
            const VibrationValue& v = g_vib_last[side];
            float al = clamp01(v.amp_low), ah = clamp01(v.amp_high);
            float sl = band_weight(v.freq_low), sh = band_weight(v.freq_high);
            // The bands combine as the root of the sum of squares: amplitudes 0.6 and 0.8, both at
            // 160 Hz, give 1.0 on the heavy motor and 0 on the light one.
            float h = sqrtf(((1 - sl) * al) * ((1 - sl) * al) + ((1 - sh) * ah) * ((1 - sh) * ah));
            float l = sqrtf((sl * al) * (sl * al) + (sh * ah) * (sh * ah));
            // The stronger of the two sides wins; they are not added.
            heavy = h > heavy ? h : heavy;
            light = l > light ? l : light;
        }
    }
    // Two full bands on one motor reach about 1.41, so the sum is limited before the curve and
    // strength apply.
    uint16_t low = rumble_motor(clamp01(heavy), g_rumble_curve, g_rumble_strength);
    uint16_t high = rumble_motor(clamp01(light), g_rumble_curve, g_rumble_strength);
    int zero = low == 0 && high == 0;
    // Guards the unsigned subtraction, which would wrap to a huge interval if the last send were
    // later than now.
    uint64_t since = now > g_sent_at[player] ? now - g_sent_at[player] : 0;
    uint32_t ms;
    if (low == g_sent_low[player] && high == g_sent_high[player]) {
        // A stop is not repeated, and an unchanged rumble is renewed once 50 ms have passed.
        if (zero || since < kKeepAlive)
            return;
        ms = kRumbleMs;
    } else {
        // A change that comes too soon is not sent, but its value stays in g_vib_last for the next
        // update. A stop skips the wait.
        if (!zero && since < kChangeGap)
            return;
        ms = zero ? 0 : kRumbleMs;
    }
    input_rumble(player, low, high, ms);
    // Recorded only after a send, so a change held back above still counts as a change next time.
    g_sent_low[player] = low;
    g_sent_high[player] = high;
    g_sent_at[player] = now;
}

// The side (player slot x 2 + device index) of a vibration handle, or -1.
int vibration_side(u32 h)
{
    // Handle 0x10203 splits into type 3, id 2 and index 1. With id 2 on slot 2 as a full-key
    // controller, that is side 5.
    u32 type = h & 0xFF, id = (h >> 8) & 0xFF, index = (h >> 16) & 0xFF;
    int side = -1;
    if (index <= 1) {
        hid_lock_shared();
        int style = 0;
        int p = id_player(id, &style);
        hid_unlock_shared();
        // The type must fit the player's present style, so handles fetched for one style stop
        // working after a switch to the other.
        if (p >= 0 && type == (style == 2 ? 4u : 3u))
            side = p * 2 + (int)index;
    }
    if (side < 0 && !g_log_bad_side.exchange(1))
        rt_log("hid: vibration call for handle %#x, not a device of the connected controller: ignored", h);
    return side;
}

u32 need_handle(u64 p, const char* fn)
{
    if (!p)
        rt_fatal("nn::hid::detail::%s: null handle", fn);
    return rd32(p);
}

void play(u32 handle, u64 value)
{
    if (!value)
        rt_fatal("nn::hid::detail::SendVibrationValue: null value");
    // Takes and releases g_lock before g_vib_lock is taken below, so the two locks are not nested.
    int side = vibration_side(handle);
    if (side < 0)
        return;
    VibrationValue v;
    memcpy(&v, (const void*)(uintptr_t)value, sizeof v);
    // One bad number discards the whole value, which keeps NaN and infinity out of the motor
    // arithmetic.
    if (!isfinite(v.amp_low) || !isfinite(v.freq_low) || !isfinite(v.amp_high) || !isfinite(v.freq_high))
        v = kNeutral;
    const char* where = side & 1 ? "right" : "left";
    if (!g_log_first_value.exchange(1))
        rt_log("hid: first vibration value from the game: %s %.2f@%.0f Hz %.2f@%.0f Hz", where, v.amp_low,
               v.freq_low, v.amp_high, v.freq_high);
    if ((v.amp_low > 0.01f || v.amp_high > 0.01f) && !g_log_first_nonzero.exchange(1))
        rt_log("hid: first non-zero vibration from the game: %s %.2f@%.0f Hz %.2f@%.0f Hz", where, v.amp_low,
               v.freq_low, v.amp_high, v.freq_high);
    // The time is taken under the lock, so the stamps of the sides and of the
    // last send never run ahead of the update that reads them.
    plat_mutex_lock(&g_vib_lock);
    uint64_t now = hid_clock();
    g_vib_last[side] = v;
    g_vib_at[side] = now;
    g_vib_played |= 1u << side;
    rumble_cfg();
    rumble_update(side / 2, now);
    plat_mutex_unlock(&g_vib_lock);
}

// Handle table rows: {style bit, devices, base handle}, searched in this order.
struct HandleRow {
    // The style's bit number and how many devices that style has.
    int bit, count;
    u32 base;
};
// The low byte of each base is the device type. vibration_side accepts types 3 and 4 only, so
// handles built from the other rows are given out but later ignored.
constexpr HandleRow kVibrationRows[] = {
    {0, 2, 0x3},  {1, 2, 0x4},  {2, 2, 0x5},   {3, 1, 0x6},   {4, 1, 0x10007},
    {5, 1, 0x8},  {10, 1, 0xD}, {8, 2, 0x4},   {30, 2, 0x21}, {29, 2, 0x20},
};

void get_vibration_device_handles(Cpu* c)
{
    u64 out = c->x[0];
    int max = (int32_t)c->x[1];
    u32 id = need_id(c->x[2], "GetVibrationDeviceHandles");
    u32 styles = (u32)c->x[3];
    if (id >= 8 && id != 16 && id != 32)
        rt_fatal("nn::hid::%s: invalid controller id %#x", "GetVibrationDeviceHandles", id);
    // Exactly one style bit must be set, so at most one row can match.
    if (!out || max < 1 || __builtin_popcount(styles) != 1)
        rt_fatal("nn::hid::GetVibrationDeviceHandles: invalid arguments (count %d, styles %#x)", max, styles);
    plat_mutex_lock(&g_vib_lock);
    rumble_cfg();
    plat_mutex_unlock(&g_vib_lock);
    if (rumble_hidden()) {
        if (!g_log_no_devices.exchange(1))
            rt_log("hid: no vibration devices (QELT_RUMBLE=%u)", 0u);
        // With no handles reported, the game has no device to send values to.
        c->x[0] = 0;
        return;
    }
    int n = 0;
    u32 first = 0;
    for (const HandleRow& r : kVibrationRows) {
        if (!((styles >> r.bit) & 1))
            continue;
        // Never writes more handles than the caller has room for.
        n = r.count < max ? r.count : max;
        for (int i = 0; i < n; i++) {
            // For id 32 in handheld style this gives 0x2004 for the first device and 0x12004 for
            // the second.
            u32 h = (r.base | (id << 8)) + ((u32)i << 16);
            put(out + 4 * (u64)i, h);
            if (!i)
                first = h;
        }
        break;
    }
    if (n && !g_log_handles.exchange(1))
        rt_log("hid: the game asked for its vibration devices (first handle %#x)", first);
    // Stays 0 for a style that has no row in the table.
    c->x[0] = (u64)n;
}

void initialize_vibration_device(Cpu* c)
{
    u32 h = need_handle(c->x[0], "InitializeVibrationDevice");
    // The handle's validity affects only the log; the call answers 0 either way.
    if (vibration_side(h) >= 0 && !g_log_init_dev.exchange(1))
        rt_log("hid: the game initialized its vibration devices (handle %#x)", h);
    c->x[0] = 0;
}

void send_vibration_value(Cpu* c)
{
    u32 h = need_handle(c->x[0], "SendVibrationValue");
    play(h, c->x[1]);
    c->x[0] = 0;
}

void send_vibration_values(Cpu* c)
{
    u64 handles = c->x[0], values = c->x[1];
    int n = (int32_t)c->x[2];
    // An empty batch is accepted even with null pointers.
    if (n < 0 || (n > 0 && (!handles || !values)))
        rt_fatal("nn::hid::detail::SendVibrationValues: invalid batch (%d values)", n);
    // Each pair is handled on its own, with its own lock and timestamp, so a handle that is
    // ignored does not stop the rest.
    for (int i = 0; i < n; i++)
        play(rd32(handles + 4 * (u64)i), values + 16 * (u64)i);
    c->x[0] = 0;
}

void get_actual_vibration_value(Cpu* c)
{
    u64 out = c->x[0];
    if (!out)
        rt_fatal("nn::hid::detail::GetActualVibrationValue: null output");
    int side = vibration_side(need_handle(c->x[1], "GetActualVibrationValue"));
    VibrationValue v = kNeutral;
    if (side >= 0) {
        plat_mutex_lock_shared(&g_vib_lock);
        // Returns the value last accepted from the game, regardless of its age or whether
        // vibration is permitted. A side never played reads as neutral.
        if ((g_vib_played >> side) & 1)
            v = g_vib_last[side];
        plat_mutex_unlock_shared(&g_vib_lock);
    }
    put(out, v);
    c->x[0] = 0;
}

void get_vibration_device_info(Cpu* c)
{
    u64 out = c->x[0];
    if (!out)
        rt_fatal("nn::hid::detail::GetVibrationDeviceInfo: null output");
    int side = vibration_side(need_handle(c->x[1], "GetVibrationDeviceInfo"));
    VibrationDeviceInfo info = {0, 0};
    if (side >= 0)
        info = {1, side & 1 ? 2u : 1u};
    put(out, info);
    c->x[0] = 0;
}

void is_vibration_device_mounted(Cpu* c)
{
    u64 out = c->x[0];
    if (!out)
        rt_fatal("nn::hid::detail::IsVibrationDeviceMounted: null output");
    // Stored as a single byte, because the output is a bool.
    uint8_t v = vibration_side(need_handle(c->x[1], "IsVibrationDeviceMounted")) >= 0;
    put(out, v);
    c->x[0] = 0;
}

void is_vibration_permitted(Cpu* c)
{
    u64 out = c->x[0];
    if (!out)
        rt_fatal("nn::hid::detail::IsVibrationPermitted: null output");
    plat_mutex_lock_shared(&g_vib_lock);
    uint8_t v = g_vib_allowed != 0;
    plat_mutex_unlock_shared(&g_vib_lock);
    put(out, v);
    c->x[0] = 0;
}

void permit_vibration(Cpu* c)
{
    // Only the low byte of the register carries a bool argument.
    int on = (c->x[0] & 0xFF) != 0;
    plat_mutex_lock(&g_vib_lock);
    uint64_t now = hid_clock();
    // Set before the updates, which read it: turning vibration off sends zeros at once to players
    // who were rumbling, and turning it on revives values still under 250 ms old.
    g_vib_allowed = on;
    for (int p = 0; p < 8; p++)
        rumble_update(p, now);
    plat_mutex_unlock(&g_vib_lock);
    c->x[0] = 0;
}

// ---- calls with nothing to do ---------------------------------------------------------------

void keep_x0(Cpu*) {}
void answer_0(Cpu* c) { c->x[0] = 0; }
void no_controller_color(Cpu* c) { c->x[0] = kNoColor; }

}  // namespace

// Gives code outside the unnamed namespace a way to hold the layout lock around id_player.
void hid_lock_shared(void) { plat_mutex_lock_shared(&g_lock); }
void hid_unlock_shared(void) { plat_mutex_unlock_shared(&g_lock); }

// The caller must hold g_lock, shared or exclusive, since the whole layout is read here. On
// success style becomes 1 or 2; on -1 it is left untouched.
int id_player(uint32_t id, int* style)
{
    if (!g_enabled)
        return -1;
    int b = id_bit(id);
    if (b < 0 || !((g_supported >> b) & 1) || ((g_disconnected >> b) & 1))
        return -1;
    int hh = handheld();
    int slot;
    // A lone handheld player answers only to id 32 on slot 0. In the other modes id 32 is absent
    // and ids 0-7 go through the assignment table.
    if (hh && !g_multi) {
        if (id != 32)
            return -1;
        slot = 0;
    } else {
        if (id >= 8)
            return -1;
        slot = g_assigned[id];
    }
    // Slot 0 needs no controller on the host; the others disappear as soon as theirs is gone from
    // the mask.
    if (slot != 0 && !((input_player_mask() >> slot) & 1))
        return -1;
    *style = g_multi || !hh ? 1 : 2;
    return slot;
}

void hid_test_reset(void)
{
    plat_mutex_lock(&g_lock);
    g_enabled = 0;
    g_supported = 0xFFFFFFFFu;
    g_styles = 1;
    g_disconnected = 0;
    g_multi = 0;
    for (int i = 0; i < 8; i++)
        g_assigned[i] = (int8_t)i;
    g_sample = 0;
    plat_mutex_unlock(&g_lock);
    plat_mutex_lock(&g_vib_lock);
    memset(g_vib_last, 0, sizeof g_vib_last);
    memset(g_vib_at, 0, sizeof g_vib_at);
    g_vib_played = 0;
    memset(g_sent_low, 0, sizeof g_sent_low);
    memset(g_sent_high, 0, sizeof g_sent_high);
    memset(g_sent_at, 0, sizeof g_sent_at);
    g_vib_allowed = 1;
    // Makes the next rumble_cfg call read the settings again, which also refreshes the strength
    // and curve not reset here.
    g_rumble_cfg_read = 0;
    plat_mutex_unlock(&g_vib_lock);
    // Clears the one-time flags so that each message can appear again.
    for (auto* f : {&g_log_rumble_cfg, &g_log_no_devices, &g_log_handles, &g_log_init_dev, &g_log_bad_side,
                    &g_log_first_value, &g_log_first_nonzero})
        f->store(0);
    hid_six_axis_reset();
}

// ---- rows ------------------------------------------------------------------------------------
RT_OVERRIDE(ov_hid_initialize_npad, "_ZN2nn3hid14InitializeNpadEv", initialize_npad);
RT_OVERRIDE(ov_hid_set_supported_id, "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", set_supported_npad_id_type);
RT_OVERRIDE(ov_hid_set_supported_style,
            "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            set_supported_npad_style_set);
RT_OVERRIDE(ov_hid_get_style, "_ZN2nn3hid15GetNpadStyleSetERKj", get_npad_style_set);
RT_OVERRIDE(ov_hid_state_fullkey, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", get_state_fullkey);
RT_OVERRIDE(ov_hid_state_handheld, "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", get_state_handheld);
// The three Joy-Con styles share one handler because they have the same answer: a zeroed state
// with only the sampling number set.
RT_OVERRIDE(ov_hid_state_dual, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", get_state_joy);
RT_OVERRIDE(ov_hid_state_left, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", get_state_joy);
RT_OVERRIDE(ov_hid_state_right, "_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", get_state_joy);
RT_OVERRIDE(ov_hid_states_fullkey, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj", get_states_fullkey);
RT_OVERRIDE(ov_hid_states_handheld, "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj",
            get_states_handheld);
RT_OVERRIDE(ov_hid_states_dual, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj", get_states_joy);
RT_OVERRIDE(ov_hid_states_left, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj", get_states_joy);
RT_OVERRIDE(ov_hid_states_right, "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj", get_states_joy);
RT_OVERRIDE(ov_hid_hold_type, "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", set_npad_joy_hold_type);
RT_OVERRIDE(ov_hid_disconnect, "_ZN2nn3hid14DisconnectNpadERKj", disconnect_npad);
RT_OVERRIDE(ov_hid_swap, "_ZN2nn3hid18SwapNpadAssignmentERKjS2_", swap_npad_assignment);
RT_OVERRIDE(ov_hid_applet,
            "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE",
            show_controller_support);
RT_OVERRIDE(ov_hid_vib_handles,
            "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
            "12NpadStyleTagEEE",
            get_vibration_device_handles);
RT_OVERRIDE(ov_hid_vib_init, "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE",
            initialize_vibration_device);
RT_OVERRIDE(ov_hid_vib_send,
            "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE",
            send_vibration_value);
RT_OVERRIDE(ov_hid_vib_send_n,
            "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi",
            send_vibration_values);
RT_OVERRIDE(ov_hid_vib_actual,
            "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_14VibrationValueERKNS0_21VibrationDeviceHandleE",
            get_actual_vibration_value);
RT_OVERRIDE(ov_hid_vib_info,
            "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
            get_vibration_device_info);
RT_OVERRIDE(ov_hid_vib_mounted, "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE",
            is_vibration_device_mounted);
RT_OVERRIDE(ov_hid_vib_permitted, "_ZN2nn3hid6detail20IsVibrationPermittedEPb", is_vibration_permitted);
RT_OVERRIDE(ov_hid_vib_permit, "_ZN2nn3hid6detail15PermitVibrationEb", permit_vibration);
RT_OVERRIDE(ov_hid_handheld_mode, "_ZN2nn3hid29SetNpadHandheldActivationModeENS0_26NpadHandheldActivationModeE",
            keep_x0);
RT_OVERRIDE(ov_hid_joy_single, "_ZN2nn3hid30SetNpadJoyAssignmentModeSingleERKj", keep_x0);
RT_OVERRIDE(ov_hid_joy_dual, "_ZN2nn3hid28SetNpadJoyAssignmentModeDualERKj", keep_x0);
RT_OVERRIDE(ov_hid_lr_start, "_ZN2nn3hid21StartLrAssignmentModeEv", keep_x0);
RT_OVERRIDE(ov_hid_lr_stop, "_ZN2nn3hid20StopLrAssignmentModeEv", keep_x0);
RT_OVERRIDE(ov_hid_gyro_drift,
            "_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleERKNS0_22GyroscopeZeroDriftModeE",
            keep_x0);
// Answers 0, while the assignment mode calls above leave x0 alone.
RT_OVERRIDE(ov_hid_merge_joy, "_ZN2nn3hid23MergeSingleJoyAsDualJoyERKjS2_", answer_0);
// The colour structure is not written; the caller has to go by the result.
RT_OVERRIDE(ov_hid_color, "_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorERKj",
            no_controller_color);
