// Input core: SDL3 gamepads on eight players. Start-up, the device table and
// its scans, the snapshot of every pad that the "pads" thread keeps current
// while the game polls, stick scaling with dead zones, and the rumble queue.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input.h"
#include "input/input_core.h"
#include "input/input_internal.h"

// Keeps a table of up to eight open SDL gamepads and turns their state into snapshots for the
// polls. ic_start_once does the start-up; after it pads_main updates SDL, copies the pads into
// g_snap and plays queued rumble. A poll goes through slot_begin, which hands it a copy or, when
// the thread does not serve, the input lock to read SDL itself. The input lock guards the device
// table, the snapshot lock guards g_snap and the rumble queue, and ic_glock guards the bindings
// and player 1's layout. Where these nest, the input lock is taken first.
std::atomic<int> ic_state{0};
PlatMutex ic_glock;
// Facts about player 1's pad for the menu and glyphs; -1 means there is nothing to show. The dead
// zone is held in tenths of a percent, so 80 stands for 8.0 %.
std::atomic<int> ic_pad_layout_shown{-1}, ic_pad_dz_shown{-1};
// Labels of player 1's south, east, west and north buttons, in that order and in SDL's numbering;
// 0 is unknown.
std::atomic<int> ic_pad_labels[4];
// A poll waits at most this for a new snapshot.
uint64_t pads_snap_wait_ns = 4000000;

namespace {

// While the game polls, the pads' thread reads the pads every kPeriodNs on its
// own, and at once after every gamepad event SDL raises (a change that any
// thread's SDL_UpdateJoysticks found). A poll takes the latest snapshot
// without waiting while no gamepad event came after the snapshot was read and
// it is younger than kFreshNs; otherwise it asks for a read and waits for it,
// so a change SDL knows of before the poll is never missed. After kIdleNs
// without a poll the thread sleeps until one asks.
constexpr uint64_t kPeriodNs = 1000000;
// Three periods, so a poll rides out a scheduled read or two that came late without having to
// wait.
constexpr uint64_t kFreshNs = 3 * kPeriodNs;
constexpr uint64_t kIdleNs = 100000000;
constexpr uint64_t kScanMs = 1000;

std::atomic<int> g_started{0};
PlatMutex g_lock;   // the input lock

// The device table (input lock).
SDL_Gamepad* g_pad[8];
// Asked of SDL when a pad enters its slot and then copied into each snapshot. They belong to the
// pad, so they must be set again whenever a slot changes hands.
uint8_t g_rumble[8], g_east_a[8];
// Vendor and product pairs; the first g_steam_hidden_n rows are in use.
uint16_t g_steam_hidden[64][2];
int g_steam_hidden_n;
// -1 until the first scan, which therefore records the setting without moving a pad.
int g_pad_p2_seen = -1;
uint64_t g_next_scan_ms;
// Player 1's layout, cached by the polls (game-side lock); a pad adopted on
// the pads' thread or by a trade (input lock) asks for a new choice by
// counting up g_layout_adopted.
int g_layout_cached = -1, g_layout_east = -1;
uint32_t g_layout_version = ~0u, g_layout_adopted_seen;
std::atomic<uint32_t> g_layout_adopted{0};

// One rumble request waiting for the pads' thread. A player has a single slot, so a newer request
// replaces one that has not been played yet.
struct RumbleReq {
    uint16_t low, high;
    uint32_t ms;
    uint8_t pending;   // 0 none, 1 motors, 2 motors and triggers
};

// Snapshots (snapshot lock).
PlatMutex g_snap_lock;
// g_snap_req wakes the pads' thread; g_snap_done wakes the polls that wait for a snapshot and the
// exit handler.
PlatCond g_snap_req, g_snap_done;
PadSnap g_snap[8];
// Want and have work as tickets: a poll that must wait raises want and waits until have reaches
// its number. A nonzero g_snap_late_at is the start time of a poll that gave up; until the next
// snapshot clears it, other polls take the old sample without waiting.
uint64_t g_snap_want, g_snap_have, g_snap_at, g_snap_late_at;
uint64_t g_last_poll_at;   // when a poll last took a snapshot
// Gamepad events SDL raised (counted by the event watch under SDL's joystick
// lock), and the count when the installed snapshot was read.
std::atomic<uint64_t> g_events{0};
uint64_t g_snap_events;
RumbleReq g_rumble_q[8];
int g_rumble_waiting;

std::atomic<int> g_pads_thread{0}, g_pads_stop{0}, g_pads_again{0};
int g_pads_running;   // snapshot lock: the pads' thread is in its loop
PlatThread* g_pads_handle;
int g_thread_knob = 1;   // INPUT_THREAD as rt_knob read it at start
int g_stall_knob = 0;    // INPUT_STALL_LOG
std::atomic<int> g_stall_lines{0};
std::atomic<int> g_late_lines{0};

// Dead zone setting, cached per settings version.
PlatMutex g_dz_lock;
uint32_t g_dz_version = ~0u;
float g_dz_setting = 0.08f;

uint64_t ms_now(void) { return plat_now_ns() / 1000000ull; }

void cond_wait(PlatCond* c, PlatMutex* m, uint64_t ns) { plat_cond_wait_ns(c, m, ns); }

bool stall_log_on(void) { return g_stall_knob && rt_knob_now(g_stall_knob); }

// Durations under 3 ms return before the counter is touched, so the limit of 400 lines is spent on
// real stalls.
void stall_note(const char* what, uint64_t t0_ns)
{
    uint64_t dt = plat_now_ns() - t0_ns;
    if (dt < 3000000ull || g_stall_lines.fetch_add(1) >= 400)
        return;
    rt_log("input: stall: %s took %.1f ms (at %llu ms)", what, (double)dt / 1e6, (unsigned long long)ms_now());
}

// Returns the configured dead zone as a fraction of full deflection. The setting is in percent and
// held to 0 to 40, so 12 gives 0.12 and 75 gives 0.4. It is parsed again when the settings version
// changes.
float dz_setting(void)
{
    uint32_t v = cfg_version();
    ilock(&g_dz_lock);
    if (v != g_dz_version) {
        g_dz_version = v;
        double d = cfg_double("QELT_STICK_DEADZONE");
        // Written as a negated comparison so that a NaN also becomes 0.
        if (!(d > 0))
            d = 0;
        if (d > 40)
            d = 40;
        g_dz_setting = (float)(d / 100.0);
    }
    float r = g_dz_setting;
    iunlock(&g_dz_lock);
    return r;
}

bool dz_given(void)
{
    const char* v = cfg_get("QELT_STICK_DEADZONE");
    return v && *v;
}

// A non-empty setting wins for every controller. Without one, Xbox 360 and Xbox One types use
// their own values, about 24.0 % left and 26.5 % right, unless the vendor is 0x28de; the rest use
// dz_setting.
float dead_zone_for(SDL_Gamepad* g, int right)
{
    if (!dz_given()) {
        SDL_GamepadType t = SDL_GetGamepadType(g);
        if ((t == SDL_GAMEPAD_TYPE_XBOX360 || t == SDL_GAMEPAD_TYPE_XBOXONE) && SDL_GetGamepadVendor(g) != 0x28de)
            return right ? 8689.0f / 32767.0f : 7849.0f / 32767.0f;
    }
    return dz_setting();
}

void gamepad_physical(SDL_Gamepad* g, uint8_t* pd)
{
    // The index in this table is the pad button id used by the bindings and by input_capture. Ids
    // go by position, not by the printed label, and 0 is no button. The first four must keep the
    // order of kFace in pad_adopt, because input_pad_label turns ids 1 to 4 into indexes of
    // ic_pad_labels.
    static const SDL_GamepadButton kButtons[15] = {
        SDL_GAMEPAD_BUTTON_INVALID,      SDL_GAMEPAD_BUTTON_SOUTH,          SDL_GAMEPAD_BUTTON_EAST,
        SDL_GAMEPAD_BUTTON_WEST,         SDL_GAMEPAD_BUTTON_NORTH,          SDL_GAMEPAD_BUTTON_LEFT_STICK,
        SDL_GAMEPAD_BUTTON_RIGHT_STICK,  SDL_GAMEPAD_BUTTON_LEFT_SHOULDER,  SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER,
        SDL_GAMEPAD_BUTTON_START,        SDL_GAMEPAD_BUTTON_BACK,           SDL_GAMEPAD_BUTTON_DPAD_LEFT,
        SDL_GAMEPAD_BUTTON_DPAD_UP,      SDL_GAMEPAD_BUTTON_DPAD_RIGHT,     SDL_GAMEPAD_BUTTON_DPAD_DOWN,
    };
    for (int i = 1; i < 15; i++)
        pd[i] = SDL_GetGamepadButton(g, kButtons[i]) ? 1 : 0;
    // Triggers are axes in SDL; past half of their travel they count as buttons 15 and 16.
    pd[15] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > 16384;
    pd[16] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > 16384;
}

int has_rumble(SDL_Gamepad* g)
{
    return SDL_GetBooleanProperty(SDL_GetGamepadProperties(g), SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false) ? 1 : 0;
}

int east_is_a(SDL_Gamepad* g)
{
    return SDL_GetGamepadButtonLabel(g, SDL_GAMEPAD_BUTTON_EAST) == SDL_GAMEPAD_BUTTON_LABEL_A ? 1 : 0;
}

const char* pad_name(SDL_Gamepad* g)
{
    const char* n = g ? SDL_GetGamepadName(g) : nullptr;
    return n ? n : "?";
}

// Fills s from SDL (input lock held).
void read_pad(int p, PadSnap* s)
{
    // Cleared first, so an empty slot or a disconnected pad gives on = 0 with no button left over
    // from an earlier read.
    memset(s, 0, sizeof *s);
    SDL_Gamepad* g = g_pad[p];
    if (!g || !SDL_GamepadConnected(g))
        return;
    s->on = 1;
    s->rumble = g_rumble[p];
    s->east_a = g_east_a[p];
    gamepad_physical(g, s->pd);
    s->guide = SDL_GetGamepadButton(g, SDL_GAMEPAD_BUTTON_GUIDE) ? 1 : 0;
    s->touch = SDL_GetGamepadButton(g, SDL_GAMEPAD_BUTTON_TOUCHPAD) ? 1 : 0;
    s->ax[0] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_LEFTX);
    s->ax[1] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_LEFTY);
    s->ax[2] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_RIGHTX);
    s->ax[3] = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_RIGHTY);
    s->dz[0] = dead_zone_for(g, 0);
    s->dz[1] = dead_zone_for(g, 1);
}

void reset_p1_facts(void)
{
    ic_pad_layout_shown.store(-1);
    ic_pad_dz_shown.store(-1);
    for (auto& l : ic_pad_labels)
        l.store(0);
}

// Takes in the pad now in slot 0, which must not be empty, and publishes the facts the menu shows
// about it. Needs the input lock, as it reads the device table.
void pad_adopt(void)
{
    SDL_Gamepad* g = g_pad[0];
    g_rumble[0] = (uint8_t)has_rumble(g);
    g_east_a[0] = (uint8_t)east_is_a(g);
    static const SDL_GamepadButton kFace[4] = {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST,
                                               SDL_GAMEPAD_BUTTON_WEST, SDL_GAMEPAD_BUTTON_NORTH};
    for (int i = 0; i < 4; i++) {
        int l = (int)SDL_GetGamepadButtonLabel(g, kFace[i]);
        // SDL's known face labels are 1 to 8; anything else is stored as unknown.
        ic_pad_labels[i].store(l >= 1 && l <= 8 ? l : 0);
    }
    g_layout_adopted.fetch_add(1);   // recomputed and logged on the next read
    uint16_t v = SDL_GetGamepadVendor(g), pr = SDL_GetGamepadProduct(g);
    bool sensors = SDL_GamepadHasSensor(g, SDL_SENSOR_GYRO) && SDL_GamepadHasSensor(g, SDL_SENSOR_ACCEL);
    rt_log("input: gamepad \"%s\" %04x:%04x%s (%s, %s, east button %s)", pad_name(g), v, pr,
           v == 0x28de && pr == 0x11ff ? " Steam Input" : "", g_rumble[0] ? "rumble" : "no rumble",
           sensors ? "gyro and accelerometer" : "no motion sensors", g_east_a[0] ? "labelled A" : "not labelled A");
    float l = dead_zone_for(g, 0), r = dead_zone_for(g, 1);
    // A fraction of 0.2395 is stored as 240, which input_stick_deadzone_default returns as 24.0.
    ic_pad_dz_shown.store((int)lround(l * 1000.0));
    rt_log("input: stick dead zones %.1f %% left, %.1f %% right (%s)", l * 100.0, r * 100.0,
           dz_given() ? "QELT_STICK_DEADZONE" : "this controller's default; QELT_STICK_DEADZONE sets one");
}

void other_adopt(int p)
{
    g_rumble[p] = (uint8_t)has_rumble(g_pad[p]);
    g_east_a[p] = (uint8_t)east_is_a(g_pad[p]);
}

// Matches by vendor and product, so it hides every controller of a listed model. It works from the
// joystick id, before the device is opened.
bool steam_hides(SDL_JoystickID id)
{
    uint16_t v = SDL_GetGamepadVendorForID(id), pr = SDL_GetGamepadProductForID(id);
    for (int i = 0; i < g_steam_hidden_n; i++)
        if (g_steam_hidden[i][0] == v && g_steam_hidden[i][1] == pr)
            return true;
    return false;
}

void forget_sensor(int p)
{
    motion_sensor_forget(p);
}

// Brings the device table in line with what is plugged in; the input lock must be held. Pads that
// are gone are closed before new ones are opened, so a freed slot can be filled in the same scan.
void scan_pads(void)
{
    int p2 = cfg_bool("QELT_PAD_P2");
    // Acts when the setting changed since the last scan. Switched on, player 1's pad moves to the
    // first free slot and stays put if there is none. Switched off, player 2's pad moves down if
    // slot 0 is empty.
    if (g_pad_p2_seen >= 0 && p2 != g_pad_p2_seen) {
        if (p2 && g_pad[0]) {
            for (int k = 1; k < 8; k++)
                if (!g_pad[k]) {
                    pads_trade(0, k);
                    break;
                }
        } else if (!p2 && !g_pad[0] && g_pad[1]) {
            pads_trade(0, 1);
        }
    }
    g_pad_p2_seen = p2;

    for (int p = 0; p < 8; p++) {
        if (!g_pad[p] || SDL_GamepadConnected(g_pad[p]))
            continue;
        // The slot is emptied along with the close, because the other functions take a non-null
        // entry for an open handle.
        SDL_CloseGamepad(g_pad[p]);
        g_pad[p] = nullptr;
        g_rumble[p] = g_east_a[p] = 0;
        forget_sensor(p);
        if (p == 0) {
            reset_p1_facts();
            rt_log("input: gamepad disconnected");
        } else {
            rt_log("input: gamepad of player %d disconnected", p + 1);
        }
    }

    int n = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&n);
    // With QELT_PAD_P2 on, new pads start at player 2 and slot 0 is left alone, so at most seven
    // get a place.
    const int first = p2 ? 1 : 0;
    for (int i = 0; ids && i < n; i++) {
        // SDL counts opens of one device, so opening a pad that is already in the table would
        // leave it open after its single close.
        if (input_pad_is_open(ids[i]) || steam_hides(ids[i]))
            continue;
        int p = first;
        while (p < 8 && g_pad[p])
            p++;
        // No slot is free. The remaining devices stay closed and are looked at again in the next
        // scan.
        if (p >= 8)
            break;
        SDL_Gamepad* g = SDL_OpenGamepad(ids[i]);
        // A failed open leaves no entry in the table, so the next scan tries again.
        if (!g)
            continue;
        g_pad[p] = g;
        if (p == 0) {
            pad_adopt();
        } else {
            other_adopt(p);
            rt_log("input: gamepad \"%s\" for player %d (%s)", pad_name(g), p + 1,
                   g_rumble[p] ? "rumble" : "no rumble");
        }
    }
    SDL_free(ids);
}

// The event watch: every joystick and gamepad event but sensor samples (any
// thread, SDL's joystick lock held) counts, and wakes the pads' thread.
bool SDLCALL on_pad_event(void*, SDL_Event* e)
{
    const uint32_t t = e->type;
    // Relies on SDL numbering its joystick and gamepad events in one run, with the Steam handle
    // event last.
    if (t < SDL_EVENT_JOYSTICK_AXIS_MOTION || t > SDL_EVENT_GAMEPAD_STEAM_HANDLE_UPDATED ||
        t == SDL_EVENT_GAMEPAD_SENSOR_UPDATE || t == SDL_EVENT_JOYSTICK_BATTERY_UPDATED)
        return true;
    // The count goes up under the snapshot lock so that it cannot slip in between the thread's
    // check and its wait and leave the thread asleep. SDL's joystick lock is already held here, so
    // code that holds the snapshot lock must not call SDL functions that take the joystick lock,
    // or the two could deadlock.
    ilock(&g_snap_lock);
    g_events.fetch_add(1);
    plat_cond_signal(&g_snap_req);
    iunlock(&g_snap_lock);
    return true;
}

// Reads every pad, installs the snapshot, plays the queued rumble (input lock held).
void snap_publish_locked(uint64_t want)
{
    PadSnap fresh[8];
    // Under SDL's joystick lock no update runs: the snapshot is the state of
    // the pads after exactly the events counted.
    SDL_LockJoysticks();
    const uint64_t events = g_events.load();
    for (int p = 0; p < 8; p++)
        read_pad(p, &fresh[p]);
    SDL_UnlockJoysticks();
    RumbleReq rq[8];
    ilock(&g_snap_lock);
    // An event counted since the joystick lock was released makes this differ from g_events, so
    // the thread reads again instead of going to sleep.
    g_snap_events = events;
    // The queue is taken over and emptied under the lock but played after it is released, since
    // the rumble calls go into SDL.
    memcpy(rq, g_rumble_q, sizeof rq);
    memset(g_rumble_q, 0, sizeof g_rumble_q);
    g_rumble_waiting = 0;
    memcpy(g_snap, fresh, sizeof g_snap);
    // want was fixed before the read began. If a read started for ticket 7 and a poll takes ticket
    // 8 meanwhile, have becomes 7 and that poll keeps waiting for the next read. Callers that pass
    // 0 complete no ticket.
    if (g_snap_have < want)
        g_snap_have = want;
    uint64_t now = plat_now_ns();
    g_snap_at = now;
    uint64_t late = g_snap_late_at;
    // Clearing this lets later polls wait for a snapshot again.
    g_snap_late_at = 0;
    plat_cond_broadcast(&g_snap_done);
    iunlock(&g_snap_lock);
    if (late && g_late_lines.fetch_add(1) < 64)
        rt_log("input: the gamepads were not read for %.0f ms (SDL was listing devices, or the pads' thread did "
               "not run): the game went on with the sample it had",
               (double)(now - late) / 1e6);
    for (int p = 0; p < 8; p++) {
        // A request for a pad that is gone or cannot rumble is dropped, not kept for the next pad
        // in the slot.
        if (!rq[p].pending || !fresh[p].on || !fresh[p].rumble || !g_pad[p])
            continue;
        SDL_RumbleGamepad(g_pad[p], rq[p].low, rq[p].high, rq[p].ms);
        // Both triggers get the strength of the high motor.
        if (rq[p].pending == 2)
            SDL_RumbleGamepadTriggers(g_pad[p], rq[p].high, rq[p].high, rq[p].ms);
    }
}

// Sleeps under the snapshot lock until there is a reason to read, then drops it, takes the input
// lock, updates SDL and publishes. The snapshot lock has to be dropped first, because the update
// raises events whose watch takes it and because the input lock comes first in the order.
void pads_main(void*)
{
    plat_thread_priority(2);
    ilock(&g_snap_lock);
    for (;;) {
        // The tests are repeated after each wait, as a wake-up may come with nothing to do. An
        // open ticket, waiting rumble, a stop or an uncounted event ends the sleep at once.
        while (g_snap_have >= g_snap_want && !g_rumble_waiting && !g_pads_stop.load() &&
               g_snap_events == g_events.load()) {
            const uint64_t now = plat_now_ns();
            if (g_last_poll_at && now - g_last_poll_at < kIdleNs) {
                if (now - g_snap_at >= kPeriodNs)
                    break;   // the schedule's read
                // Sleeps for what is left of the period: 0.4 ms after the last read, that is 0.6
                // ms.
                cond_wait(&g_snap_req, &g_snap_lock, kPeriodNs - (now - g_snap_at));
            } else {
                // No poll lately, so there is no schedule; a signal still wakes the thread before
                // the second is over.
                cond_wait(&g_snap_req, &g_snap_lock, 1000000000ull);
            }
        }
        if (g_pads_stop.load())
            break;
        // Noted before the read, so tickets taken during it are not counted as served.
        uint64_t want = g_snap_want;
        iunlock(&g_snap_lock);
        ic_lock_timed(&g_lock, "the pads' thread's wait for input.c's lock");
        pads_update();
        snap_publish_locked(want);
        iunlock(&g_lock);
        ilock(&g_snap_lock);
    }
    g_pads_running = 0;
    plat_cond_broadcast(&g_snap_done);
    iunlock(&g_snap_lock);
}

// At exit the pads' thread leaves its loop first: on its schedule it is
// often inside SDL's joystick update, holding SDL's lock and the input lock,
// when the process would end. It is waited for at most kExitWaitNs (it cannot
// finish while the exiting thread holds the input lock). Later polls read SDL
// themselves.
constexpr uint64_t kExitWaitNs = 200000000;

void pads_stop_at_exit(void)
{
    // The exchange lets one call through and also turns pads_thread_serves off, which sends later
    // polls to SDL directly.
    if (!g_pads_thread.exchange(0))
        return;
    ilock(&g_snap_lock);
    g_pads_stop.store(1);
    plat_cond_broadcast(&g_snap_req);
    const uint64_t t0 = plat_now_ns();
    // The remaining time is worked out anew on each round, so early wake-ups do not stretch the
    // wait.
    for (uint64_t t = t0; g_pads_running && t - t0 < kExitWaitNs; t = plat_now_ns())
        cond_wait(&g_snap_done, &g_snap_lock, kExitWaitNs - (t - t0));
    const int left = !g_pads_running;
    iunlock(&g_snap_lock);
    // A thread that left its loop is only returning: its record is freed with
    // the join (one still inside SDL keeps it, and the process ends around it).
    if (left && plat_thread_join_ns(g_pads_handle, 50000000))
        g_pads_handle = nullptr;
}

// Input lock held.
void pads_thread_start(void)
{
    // A static local, so the exit handler is registered once however often the thread is started.
    static const bool stops_at_exit = atexit(pads_stop_at_exit) == 0;
    (void)stops_at_exit;
    g_pads_stop.store(0);
    ilock(&g_snap_lock);
    // Set before the thread exists; otherwise an exit right after the start could find 0 and not
    // wait for it.
    g_pads_running = 1;
    iunlock(&g_snap_lock);
    g_pads_handle = plat_thread_new(pads_main, nullptr, "pads");
    if (!g_pads_handle)
        rt_fatal("input: cannot start the pads' thread");
    g_pads_thread.store(1);
}

// A fresh enough snapshot (snapshot lock held).
void snap_fresh_locked(void)
{
    // Leaves in g_snap the best sample the caller can have. A fresh one returns at once; otherwise
    // the caller takes a ticket and waits. On a timeout it marks the pads as late and wakes the
    // other waiters, and they all go on with the old snapshot.
    uint64_t t0 = plat_now_ns();
    g_last_poll_at = t0;   // keeps the thread on its schedule
    // g_snap_at is 0 before the first snapshot, which must not pass for a fresh one.
    if (g_snap_at && t0 - g_snap_at < kFreshNs && g_snap_events == g_events.load())
        return;
    uint64_t want = ++g_snap_want;
    plat_cond_signal(&g_snap_req);
    // A wake-up alone proves nothing, since a snapshot published without a ticket also broadcasts;
    // the ticket decides.
    while (g_snap_have < want && !g_snap_late_at) {
        cond_wait(&g_snap_done, &g_snap_lock, pads_snap_wait_ns);
        if (g_snap_have >= want || g_snap_late_at)
            break;
        if (plat_now_ns() - t0 >= pads_snap_wait_ns) {
            g_snap_late_at = t0;
            plat_cond_broadcast(&g_snap_done);
            break;
        }
    }
}

// Reads comma-separated vendor/product pairs in hex, with or without 0x. From "0x1234/0x0001,junk"
// it keeps one pair, as a piece that does not parse is skipped. Stops at 64 pairs.
void steam_parse(const char* list)
{
    const char* s = list;
    while (*s && g_steam_hidden_n < 64) {
        unsigned v = 0, p = 0;
        if (sscanf(s, " %x/%x", &v, &p) == 2) {
            g_steam_hidden[g_steam_hidden_n][0] = (uint16_t)v;
            g_steam_hidden[g_steam_hidden_n][1] = (uint16_t)p;
            g_steam_hidden_n++;
        }
        const char* c = strchr(s, ',');
        if (!c)
            break;
        s = c + 1;
    }
}

// The start-up, input lock held.
void start(void)
{
    // Sets ic_state: -1 input disabled, 1 gamepads running, 2 SDL failed and the keyboard is left.
    // The bindings are loaded before any of the early returns, so the keyboard has them in each
    // case.
    ilock(&ic_glock);
    binds_refresh();
    iunlock(&ic_glock);
    const char* in = cfg_get("QELT_INPUT");
    if (in && strcmp(in, "none") == 0) {
        ic_state.store(-1);
        rt_log("input: disabled (QELT_INPUT=none)");
        return;
    }
    const char* hidden = plat_env("SDL_GAMECONTROLLER_IGNORE_DEVICES");
    if (hidden && *hidden) {
        // The pairs are kept because scan_pads has to pass over these controllers itself when it
        // hands out player slots.
        steam_parse(hidden);
        SDL_SetHintWithPriority(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES, "", SDL_HINT_OVERRIDE);
        rt_log("input: Steam Input hides %d controller type(s); players stay on Steam's virtual gamepads, player 1's "
               "motion is read from the controller itself",
               g_steam_hidden_n);
    }
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        rt_log("input: SDL gamepad init failed (%s), keyboard only", SDL_GetError());
        ic_state.store(2);
        return;
    }
    ic_state.store(1);
    // Added before the first scan, so the events of the pads opened there are counted too.
    SDL_AddEventWatch(on_pad_event, nullptr);
    const char* vp = cfg_get("QELT_VIRTUAL_PADS");
    // Text that is not a number gives 0 and so no virtual pads; more than 8 is cut to 8. They are
    // attached before scan_pads so that the first scan opens them.
    int nv = vp ? atoi(vp) : 0;
    if (nv > 0) {
        if (nv > 8)
            nv = 8;
        for (int i = 0; i < nv; i++) {
            SDL_VirtualJoystickDesc d;
            SDL_INIT_INTERFACE(&d);
            d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
            d.naxes = 6;
            d.nbuttons = 26;
            d.name = "Qelt virtual gamepad";
            if (!SDL_AttachVirtualJoystick(&d))
                rt_fatal("input: QELT_VIRTUAL_PADS: cannot attach gamepad %d (%s)", i + 1, SDL_GetError());
        }
        rt_log("input: %d virtual gamepads (QELT_VIRTUAL_PADS)", nv);
    }
    switch2_start();
    // Both knobs are stored before the thread starts, as it reads them without a lock.
    g_stall_knob = rt_knob("INPUT_STALL_LOG", "0");
    g_thread_knob = rt_knob("INPUT_THREAD", "1");
    scan_pads();
    g_next_scan_ms = ms_now() + kScanMs;
    if (g_thread_knob != 0)
        pads_thread_start();
    // Gives the first poll a snapshot to find. The new thread cannot read yet, because the input
    // lock is still held here.
    snap_publish_locked(0);
    input_power_start();
    if (!g_pad[0])
        rt_log("input: no gamepad (keyboard only until one is connected)");
}

}  // namespace

// ---- for the rest of the core -------------------------------------------------------

void ic_start_once(void)
{
    if (g_started.load(std::memory_order_acquire))
        return;
    // Several threads can get past the first test together; the lock and the second test let one
    // of them run start. The release store pairs with the acquire load above, so a caller that
    // sees 1 also sees everything the start-up wrote.
    ilock(&g_lock);
    if (ic_state.load() == 0)
        start();
    g_started.store(1, std::memory_order_release);
    iunlock(&g_lock);
}

void ic_lock_timed(PlatMutex* m, const char* what)
{
    if (!stall_log_on()) {
        ilock(m);
        return;
    }
    uint64_t t0 = plat_now_ns();
    ilock(m);
    stall_note(what, t0);
}

// Rebuilds the bindings when their text has changed. The caller holds ic_glock, which guards the
// statics and the map. A new settings version alone is not enough: changing the dead zone gives
// the same binding text, and the map stays as it is.
void binds_refresh(void)
{
    static uint32_t seen = ~0u;
    static char applied[4097];
    static bool any = false;
    uint32_t v = cfg_version();
    if (any && v == seen)
        return;
    seen = v;
    char text[4097];
    size_t at = 0;
    text[0] = 0;
    for (int a = 0; a < INPUT_ACTIONS; a++) {
        char name[64];
        snprintf(name, sizeof name, "QELT_BIND_%s", input_action_name(a));
        const char* val = cfg_get(name);
        // Every action gets a line, empty if unset, so moving a value from one action to another
        // changes the text.
        int w = snprintf(text + at, sizeof text - at, "%s\n", val ? val : "");
        // snprintf returns the length it wanted, not what it wrote. Holding at to the last byte
        // keeps the remaining size from wrapping below zero.
        if (w > 0)
            at = at + (size_t)w < sizeof text ? at + (size_t)w : sizeof text - 1;
    }
    if (any && strcmp(text, applied) == 0)
        return;
    any = true;
    memcpy(applied, text, sizeof applied);
    input_map_configure();
}

// Needs the input lock, and the snapshot lock must not be held, since the update raises events.
// The scan runs about once a second and comes first, so a pad opened by it is already updated when
// the caller reads it.
void pads_update(void)
{
    uint64_t now = ms_now();
    bool log = stall_log_on();
    if (now >= g_next_scan_ms) {
        g_next_scan_ms = now + kScanMs;
        uint64_t t0 = plat_now_ns();
        scan_pads();
        if (log)
            stall_note("the gamepad scan (SDL_GetGamepads, opens, closes)", t0);
    }
    uint64_t t0 = plat_now_ns();
    SDL_UpdateGamepads();
    if (log)
        stall_note("SDL_UpdateGamepads (SDL's joystick lock, its drivers' Detect)", t0);
}

void snap_publish_now(void) { snap_publish_locked(0); }

int pads_thread_serves(void) { return g_pads_thread.load() && rt_knob_now(g_thread_knob); }

// Returns 0 with s filled from the snapshot and no lock held, or 1 with s cleared and the input
// lock held. After a 1 the caller runs pads_update and pad_read_direct and must then call
// input_unlock. A p outside 0 to 7 gives an empty s.
int slot_begin(int p, PadSnap* s)
{
    memset(s, 0, sizeof *s);
    if (g_pads_again.load() && g_thread_knob != 0) {
        ilock(&g_lock);
        if (g_pads_again.exchange(0) && ic_state.load() == 1) {
            pads_thread_start();
            snap_publish_locked(0);
        }
        iunlock(&g_lock);
    }
    if (pads_thread_serves()) {
        ilock(&g_snap_lock);
        snap_fresh_locked();
        if (p >= 0 && p < 8)
            *s = g_snap[p];
        iunlock(&g_snap_lock);
        return 0;
    }
    ic_lock_timed(&g_lock, "a poll's wait for input.c's lock");
    return 1;
}

void pad_read_direct(int p, PadSnap* s)
{
    if (p >= 0 && p < 8)
        read_pad(p, s);
    else
        memset(s, 0, sizeof *s);
}

void stick_scale(int16_t rx, int16_t ry, float dz, int32_t out[2])
{
    // -32768 is treated as -32767 so that both directions reach exactly 1.
    double x = (rx == -32768 ? -32767 : rx) / 32767.0, y = (ry == -32768 ? -32767 : ry) / 32767.0;
    double m = sqrt(x * x + y * y);
    // The dead zone is round, measured on the stick's length. Returning here also keeps a length
    // of 0 out of the division below.
    if (m <= (double)dz) {
        out[0] = out[1] = 0;
        return;
    }
    // Stretches the range from the dead zone to 1 over 0 to 1, so output starts at 0 without a
    // jump. With dz 0.08, rx 16384 and ry 0 become about 14959. Lengths over 1 are cut: a full
    // corner gives 23170 on each axis.
    double k = (((m < 1 ? m : 1) - dz) / (1 - dz)) / m;
    out[0] = (int32_t)lround(x * k * 32767.0);
    // SDL counts down as positive; the result counts up as positive.
    out[1] = -(int32_t)lround(y * k * 32767.0);
}

// Buttons are added to what b holds, so the caller must set it first, while the sticks are
// overwritten. A pad that is off adds nothing and centres both sticks.
void snap_read(const PadSnap* s, int layout, uint64_t* b, int32_t* sl, int32_t* sr)
{
    if (!s->on) {
        sl[0] = sl[1] = sr[0] = sr[1] = 0;
        return;
    }
    *b |= input_map_pad_buttons(s->pd, layout);
    stick_scale(s->ax[0], s->ax[1], s->dz[0], sl);
    stick_scale(s->ax[2], s->ax[3], s->dz[1], sr);
}

int pad_layout_get(int east_a)
{
    uint32_t v = cfg_version();
    // Read before the choice is made, so a pad adopted meanwhile leaves a different count and the
    // next call chooses again.
    uint32_t adopted = g_layout_adopted.load();
    int cached = g_layout_cached;
    if (cached >= 0 && v == g_layout_version && east_a == g_layout_east && adopted == g_layout_adopted_seen)
        return cached;
    const char* setting = cfg_value("QELT_PAD_LAYOUT");
    int l = input_pad_layout_pick(setting, east_a);
    g_layout_version = v;
    g_layout_adopted_seen = adopted;
    g_layout_east = east_a;
    g_layout_cached = l;
    // Logs a change once. reset_p1_facts puts -1 here, so a pad that returns is logged again.
    if (ic_pad_layout_shown.load() != l)
        rt_log("input: gamepad layout %s (pad_layout = %s)", l ? "xbox" : "nintendo", setting);
    ic_pad_layout_shown.store(l);
    return l;
}

// For the other players: nothing is cached, and the layout shown for player 1 stays untouched.
int pad_layout_other(int east_a) { return input_pad_layout_pick(cfg_value("QELT_PAD_LAYOUT"), east_a); }

// Swaps two slots, either of which may be empty; the handles stay open. Needs the input lock.
void pads_trade(int a, int b)
{
    for (int p : {a, b}) {
        if (g_pad[p]) {
            // Stops the motors before the pad changes players, or rumble meant for one player
            // would run on in another's hands.
            SDL_RumbleGamepad(g_pad[p], 0, 0, 0);
            SDL_RumbleGamepadTriggers(g_pad[p], 0, 0, 0);
        }
        forget_sensor(p);
    }
    SDL_Gamepad* t = g_pad[a];
    g_pad[a] = g_pad[b];
    g_pad[b] = t;
    for (int p : {a, b}) {
        SDL_Gamepad* g = g_pad[p];
        rt_log("input: player %d now has %s%s%s", p + 1, g ? "gamepad \"" : "no gamepad", g ? pad_name(g) : "",
               g ? "\"" : "");
        if (p == 0) {
            if (g)
                pad_adopt();
            else {
                g_rumble[0] = g_east_a[0] = 0;
                reset_p1_facts();
            }
        } else if (g) {
            other_adopt(p);
        } else {
            g_rumble[p] = g_east_a[p] = 0;
        }
    }
}

// The lowest slot that pads may be moved into or out of by hand.
int pads_first_movable(void) { return cfg_bool("QELT_PAD_P2") ? 1 : 0; }

// Leaves the request for the pads' thread, so the caller does not wait for SDL. The result says
// whether the last snapshot had a pad with rumble, not whether SDL played it. p must be 0 to 7.
int rumble_queue(int p, uint16_t low, uint16_t high, uint32_t ms, int triggers)
{
    ilock(&g_snap_lock);
    int ok = g_snap[p].on && g_snap[p].rumble;
    if (ok) {
        g_rumble_q[p] = {low, high, ms, (uint8_t)(triggers ? 2 : 1)};
        g_rumble_waiting = 1;
        plat_cond_signal(&g_snap_req);
    }
    iunlock(&g_snap_lock);
    return ok;
}

// Plays at once under the input lock and returns SDL's answer for the main motors; the triggers'
// result is not used.
int rumble_direct(int p, uint16_t low, uint16_t high, uint32_t ms, int triggers)
{
    ilock(&g_lock);
    int r = 0;
    if (ic_state.load() == 1 && g_pad[p] && g_rumble[p]) {
        r = SDL_RumbleGamepad(g_pad[p], low, high, ms) ? 1 : 0;
        if (triggers)
            SDL_RumbleGamepadTriggers(g_pad[p], high, high, ms);
    }
    iunlock(&g_lock);
    return r;
}

int pad_connected(int p)
{
    if (p < 0 || p > 7 || ic_state.load() != 1)
        return 0;
    if (pads_thread_serves()) {
        ilock(&g_snap_lock);
        snap_fresh_locked();
        int on = g_snap[p].on;
        iunlock(&g_snap_lock);
        return on;
    }
    ilock(&g_lock);
    int on = g_pad[p] && SDL_GamepadConnected(g_pad[p]);
    iunlock(&g_lock);
    return on;
}

// ---- public -----------------------------------------------------------------------------

void input_hotplug(void)
{
    ic_start_once();
    if (ic_state.load() != 1)
        return;
    ilock(&g_lock);
    // Scans now, whatever the timer says, then publishes so the next poll sees the change.
    scan_pads();
    if (g_pads_thread.load())
        snap_publish_locked(0);
    iunlock(&g_lock);
}

int input_gamepads_running(void)
{
    if (g_started.load())
        return ic_state.load() == 1;
    // Start-up has not finished. Taking the lock waits for one in progress, but this does not
    // begin one.
    ilock(&g_lock);
    int r = ic_state.load() == 1;
    iunlock(&g_lock);
    return r;
}

uint32_t input_player_mask(void)
{
    if (const InputSeam* seam = input_seam())
        return seam->player_mask() | 1u;
    ic_start_once();
    if (ic_state.load() != 1)
        return 1;
    // Player 1 is present even without a pad. Pads at players 2 and 4 give 1 + 2 + 8 = 11.
    uint32_t m = 1;
    for (int p = 1; p < 8; p++)
        if (pad_connected(p))
            m |= 1u << p;
    return m;
}

int input_pad_swap(int a, int b)
{
    ic_start_once();
    if (a < 0 || a > 7 || b < 0 || b > 7 || a == b || ic_state.load() != 1)
        return 0;
    int first = pads_first_movable();
    if (a < first || b < first)
        return 0;
    ilock(&g_lock);
    // One empty slot is fine and turns the swap into a move; two leave nothing to do.
    if (!g_pad[a] && !g_pad[b]) {
        iunlock(&g_lock);
        return 0;
    }
    pads_trade(a, b);
    if (g_pads_thread.load())
        snap_publish_locked(0);
    iunlock(&g_lock);
    return 1;
}

int input_pad_can_move_up(int p)
{
    // The slot above must be movable as well: with QELT_PAD_P2 on, p = 1 is refused and p = 2 is
    // the first that can move up.
    if (ic_state.load() != 1 || p > 7 || p <= pads_first_movable())
        return 0;
    return pad_connected(p);
}

// ---- for touch, motion and scripts (input_internal.h) ------------------------------------

void input_start(void) { ic_start_once(); }
void input_lock(void) { ilock(&g_lock); }
void input_unlock(void) { iunlock(&g_lock); }
int input_gamepads_up(void) { return ic_state.load() == 1; }

SDL_Gamepad* input_player_gamepad(int p, uint32_t* joystick_id)
{
    // Takes no lock itself. The caller holds the input lock for as long as it uses the handle,
    // because a scan may close it.
    if (p < 0 || p > 7 || !g_pad[p] || !SDL_GamepadConnected(g_pad[p]))
        return nullptr;
    if (joystick_id)
        *joystick_id = SDL_GetGamepadID(g_pad[p]);
    return g_pad[p];
}

// Returns -2 when there is no pad, otherwise SDL's power state, whose own error is -1. A negative
// player means player 1, and each output pointer may be null.
int input_pad_power_sdl(int player, char* name, size_t name_size, uint32_t* id, int* percent)
{
    if (player < 0)
        player = 0;
    if (player > 7 || ic_state.load() != 1)
        return -2;
    ilock(&g_lock);
    SDL_Gamepad* g = g_pad[player];
    if (!g || !SDL_GamepadConnected(g)) {
        iunlock(&g_lock);
        return -2;
    }
    const char* n = SDL_GetGamepadName(g);
    if (name && name_size)
        snprintf(name, name_size, "%s", n ? n : "");
    if (id)
        *id = SDL_GetGamepadID(g);
    int pct = -1;
    int st = (int)SDL_GetGamepadPowerInfo(g, &pct);
    iunlock(&g_lock);
    if (percent)
        *percent = pct;
    return st;
}

// Counts the connected Xbox pads in the slots before this player. With such pads at 0 and 2,
// player 3 gets 2.
int input_pad_xbox_index(int player)
{
    if (player <= 0 || player > 7 || ic_state.load() != 1)
        return 0;
    int n = 0;
    ilock(&g_lock);
    for (int p = 0; p < player; p++) {
        SDL_Gamepad* g = g_pad[p];
        if (g && SDL_GamepadConnected(g) && linux_power_is_xbox(SDL_GetGamepadName(g)))
            n++;
    }
    iunlock(&g_lock);
    return n;
}

int input_pad_is_open(uint32_t joystick_id)
{
    for (int p = 0; p < 8; p++)
        if (g_pad[p] && SDL_GetGamepadID(g_pad[p]) == joystick_id)
            return 1;
    return 0;
}

void input_pads_wait_set(uint64_t ns) { pads_snap_wait_ns = ns; }
