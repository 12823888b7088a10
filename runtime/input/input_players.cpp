// Players: the game-facing polls with the text-entry and menu gates, the other
// players' pads, SHAKE timing, rumble, and the small queries of the menu and
// the button glyphs (last device, layout, labels, dead zone, binding capture).
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "input/input.h"
#include "input/input_core.h"
#include "input/input_internal.h"

// Serves the game's polls and puts two gates, g_block and g_menu, between the pads and the game. A
// poll reads player data through slot_begin and the layout, adds script input, and then passes or
// mutes the result. A gate is 0 when open, 1 when closed and 2 while it waits for buttons held at
// reopening to be let go. If a seam is set, the game polls, shake time and rumble go to it
// instead.
std::atomic<int> g_block{0}, g_menu{0};
// When each player's SHAKE began, in ns; 0 means it is not held.
std::atomic<uint64_t> shake_from[8];
std::atomic<int> last_device{0};

namespace {

// Internal bits in the button word; input_poll_player strips them before the game sees it.
constexpr uint64_t kMute = 1ull << 24, kShake = 1ull << 25;

const InputSeam* g_seam;

// Buttons still down since a gate began to reopen; armed says that held has been filled.
struct Wait {
    uint64_t held;
    int armed;
};
PlatMutex g_gate_lock;
Wait g_wait_block, g_wait_menu;

void zero(uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    *b = 0;
    *lx = *ly = *rx = *ry = 0;
}

// In state 2 the first poll notes what is down, and later polls drop from held whatever was
// released. With 0x1 held and 0x2 newly pressed, 0x2 passes and 0x1 stays hidden until it is let
// go. Once held is empty, the gate opens.
void gate_apply(std::atomic<int>& gate, Wait& w, uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    int st = gate.load();
    if (st == 2) {
        if (!w.armed) {
            w.held = *b;
            w.armed = 1;
        } else {
            w.held &= *b;
        }
        if (w.held) {
            *b &= ~w.held;
            // These bits are stick directions. While one is still held, the whole stick stays
            // centred.
            if (w.held & 0x0F0000ull)
                *lx = *ly = 0;
            if (w.held & 0xF00000ull)
                *rx = *ry = 0;
        } else {
            int two = 2;
            // Goes from 2 to 0 and nothing else, so a gate closed again by another thread
            // meanwhile stays closed.
            gate.compare_exchange_strong(two, 0);
            w.armed = 0;
        }
        return;
    }
    w.armed = 0;
    if (st == 1)
        zero(b, lx, ly, rx, ry);
}

// Player p >= 1's pad through its layout, with the bindings refreshed.
PadSnap read_player(int p, uint64_t* b, int32_t* sl, int32_t* sr)
{
    PadSnap s{};
    *b = 0;
    sl[0] = sl[1] = sr[0] = sr[1] = 0;
    if (ic_state.load() != 1)
        return s;
    int direct = slot_begin(p, &s);
    if (direct) {
        pads_update();
        pad_read_direct(p, &s);
    }
    // In direct mode the input lock is still held here, which keeps the order input lock, then
    // ic_glock.
    ic_lock_timed(&ic_glock, "a poll's wait for the game-side lock");
    binds_refresh();
    snap_read(&s, p == 0 ? pad_layout_get(s.east_a) : pad_layout_other(s.east_a), b, sl, sr);
    iunlock(&ic_glock);
    if (direct)
        input_unlock();
    return s;
}

}  // namespace

void input_seam_set(const InputSeam* s) { g_seam = s; }

const InputSeam* input_seam(void) { return g_seam; }

int gates_open(void) { return g_block.load() == 0 && g_menu.load() == 0; }

void shake_note(int p, int held)
{
    if (p < 0 || p > 7)
        return;
    if (!held)
        shake_from[p].store(0);
    else if (!shake_from[p].load())
        shake_from[p].store(plat_now_ns() | 1ull);
}

void input_poll(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    if (g_seam) {
        g_seam->poll_player(0, buttons, lx, ly, rx, ry);
        return;
    }
    lat_input_read();
    poll_merged(buttons, lx, ly, rx, ry);
    // The gates come after the merge, so they act on keyboard and pad input alike.
    ilock(&g_gate_lock);
    gate_apply(g_block, g_wait_block, buttons, lx, ly, rx, ry);
    gate_apply(g_menu, g_wait_menu, buttons, lx, ly, rx, ry);
    iunlock(&g_gate_lock);
}

void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    if (g_seam) {
        g_seam->poll_player(player, buttons, lx, ly, rx, ry);
        return;
    }
    if (player <= 0) {
        input_poll(buttons, lx, ly, rx, ry);
        return;
    }
    ic_start_once();
    uint64_t b = 0;
    int32_t sl[2] = {}, sr[2] = {};
    if (player <= 7) {
        read_player(player, &b, sl, sr);
        // A closed or reopening gate counts as letting go, so the shake time starts afresh
        // afterwards.
        shake_note(player, (b & kShake) && gates_open());
        b &= ~(kMute | kShake);
    }
    script_apply(&b, sl, sr, player);
    // Derived after the script has run, so the direction bits match the final sticks.
    b |= stick_bits(sl[0], sl[1], sr[0], sr[1]);
    *buttons = b;
    *lx = sl[0];
    *ly = sl[1];
    *rx = sr[0];
    *ry = sr[1];
    // Other players have no held list. They stay muted until player 1's poll has brought both
    // gates back to 0.
    if (!gates_open())
        zero(buttons, lx, ly, rx, ry);
}

void input_poll_ui(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    // The menu's poll does not pass the gates, as it has to work while they shut the game out.
    poll_merged(buttons, lx, ly, rx, ry);
    if (!cfg_bool("QELT_PAD_P2"))
        return;
    uint64_t b = 0;
    int32_t sl[2], sr[2];
    read_player(1, &b, sl, sr);
    *buttons |= b & ~(kMute | kShake);
    // The stick pushed further wins as a whole; on a tie the merged one stays.
    if ((int64_t)sl[0] * sl[0] + (int64_t)sl[1] * sl[1] > (int64_t)*lx * *lx + (int64_t)*ly * *ly) {
        *lx = sl[0];
        *ly = sl[1];
    }
}

void input_block(int on)
{
    // Reopening goes through 2, so the button that closed a dialog does not reach the game.
    g_block.store(on ? 1 : 2);
    ikb_cursor_update();
    if (g_seam && g_seam->block)
        g_seam->block(on);
}

void input_menu(int open)
{
    g_menu.store(open ? 1 : 2);
    if (!open)
        ikb_menu_closed();
    ikb_cursor_update();
}

int64_t input_shake_ns(int player)
{
    if (g_seam)
        return g_seam->shake_ns(player);
    if (player < 0 || player > 7)
        return -1;
    uint64_t from = shake_from[player].load();
    if (!from)
        return -1;
    uint64_t now = plat_now_ns();
    // The low bit set in shake_note can put the start 1 ns ahead of the clock; that gives 0.
    return now > from ? (int64_t)(now - from) : 0;
}

int input_pad_hack(int which)
{
    if (which < 0 || which > 2)
        return 0;
    // Polls normally keep hack_keys current. If none has for 100 ms, this reads player 1's pad
    // itself.
    if (ic_state.load() == 1 && plat_now_ns() - hack_seen_ns.load() > 100000000ull) {
        PadSnap s{};
        int direct = slot_begin(0, &s);
        if (direct) {
            pads_update();
            pad_read_direct(0, &s);
        }
        ic_lock_timed(&ic_glock, "a poll's wait for the game-side lock");
        if (s.on) {
            uint64_t b = 0;
            int32_t sl[2], sr[2];
            snap_read(&s, pad_layout_get(s.east_a), &b, sl, sr);
            hack_gate(&b);
        } else {
            hack_keys.store(0);
            hack_seen_ns.store(plat_now_ns());
        }
        iunlock(&ic_glock);
        if (direct)
            input_unlock();
    }
    return (int)((hack_keys.load() >> which) & 1u);
}

int input_pad_read(uint64_t* buttons, int32_t* lx, int32_t* ly)
{
    ic_start_once();
    int32_t sl[2], sr[2];
    PadSnap s = read_player(0, buttons, sl, sr);
    *lx = sl[0];
    *ly = sl[1];
    return s.on ? 1 : 0;
}

void input_map_snapshot(InputMap* m)
{
    ic_start_once();
    ilock(&ic_glock);
    // With input disabled the bindings are left as the start-up loaded them.
    if (ic_state.load() != -1)
        binds_refresh();
    *m = input_map;
    iunlock(&ic_glock);
}

// Reports a fresh press by comparing with the previous call: 0 none, 1 key, 2 pad button, 3
// Escape; id is written for 1 and 2. A call with reset set just records the state, so a button
// already down is not captured.
int input_capture(int reset, int* id)
{
    static uint8_t prev_keys[INPUT_KEYS], prev_pad[INPUT_PAD_BUTTONS];
    static int prev_esc;
    uint8_t keys[INPUT_KEYS] = {}, pad[INPUT_PAD_BUTTONS] = {};
    int fg = ikb_foreground();
    for (int k = 1; k < INPUT_KEYS; k++)
        keys[k] = fg ? (uint8_t)ikb_down(k) : 0;
    int esc = fg ? ikb_escape() : 0;
    ic_start_once();
    if (ic_state.load() == 1) {
        PadSnap s{};
        int direct = slot_begin(0, &s);
        if (direct) {
            pads_update();
            pad_read_direct(0, &s);
            // s is a private copy and needs no layout, so the lock can go at once.
            input_unlock();
        }
        if (s.on)
            memcpy(pad, s.pd, sizeof pad);
    }
    int r = 0;
    if (!reset) {
        if (esc && !prev_esc) {
            r = 3;
        } else {
            for (int k = 1; k < INPUT_KEYS && !r; k++)
                if (keys[k] && !prev_keys[k]) {
                    r = 1;
                    *id = k;
                }
            for (int p = 1; p < INPUT_PAD_BUTTONS && !r; p++)
                if (pad[p] && !prev_pad[p]) {
                    r = 2;
                    *id = p;
                }
        }
    }
    memcpy(prev_keys, keys, sizeof keys);
    memcpy(prev_pad, pad, sizeof pad);
    prev_esc = esc;
    return r;
}

int input_last_device(void)
{
    int v = last_device.load();
    if (v)
        return v;
    // Nothing used yet: 2 for a gamepad if player 1's layout is known, otherwise 1.
    return ic_pad_layout_shown.load() >= 0 ? 2 : 1;
}

int input_pad_layout(void) { return ic_pad_layout_shown.load(); }

int input_pad_label(int pad_id) { return pad_id >= 1 && pad_id <= 4 ? ic_pad_labels[pad_id - 1].load() : 0; }

double input_stick_deadzone_default(void)
{
    int v = ic_pad_dz_shown.load();
    return v < 0 ? -1.0 : v / 10.0;
}

int input_rumble_triggers_enabled(void) { return cfg_bool("QELT_RUMBLE_TRIGGERS"); }

uint16_t rumble_motor(float a, float curve, float strength)
{
    // The negated tests also turn NaN into 0.
    if (!(a > 0.0f) || !(strength > 0.0f))
        return 0;
    // Half strength with curve 2 and full strength gives 65535 * 0.25 + 0.5, cut to 16384. A
    // strength above 1 can overshoot, hence the limit below.
    double v = 65535.0 * pow(a < 1.0f ? (double)a : 1.0, (double)curve) * (double)strength + 0.5;
    return v >= 65535.0 ? (uint16_t)65535 : (uint16_t)v;
}

int input_rumble(int player, uint16_t low, uint16_t high, uint32_t ms)
{
    if (g_seam)
        return g_seam->rumble(player, low, high, ms);
    ic_start_once();
    int p = player < 0 ? 0 : player;
    if (p > 7 || ic_state.load() != 1)
        return 0;
    int triggers = input_rumble_triggers_enabled();
    // With the thread serving, the request is queued and the game does not wait on SDL.
    if (pads_thread_serves())
        return rumble_queue(p, low, high, ms, triggers);
    return rumble_direct(p, low, high, ms, triggers);
}

