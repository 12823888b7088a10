// Merged poll of player 1: the first gamepad, the keyboard and the mouse in one
// controller state, the last device used, SHAKE, scripts and the recorder,
// and the host's shortcuts found in it (menu, performance overlay, MUTE, the
// hack chords).
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "input/input.h"
#include "input/input_core.h"
#include "input/input_internal.h"
#include "ui/menu/menu.h"

// Builds one controller state per poll for player 1 and takes the host's own shortcuts out of it
// before the game sees it. poll_merged reads the gamepad, strips MUTE and the hack chords, adds
// keyboard and mouse by keeping the longer vector per stick, then passes the result through
// script, recorder, menu gate and overlay gate, in that order. Latches, mouse state and cached
// settings live in globals guarded by the game-side lock, ic_glock. Edges found under the lock
// become menu calls only after it is released. Hack chord results leave through the two atomics.
std::atomic<uint32_t> hack_keys{0};
std::atomic<uint64_t> hack_seen_ns{0};

namespace {

// These two bits exist only inside the poll: both are cleared from the buttons before the script
// and the recorder run.
constexpr uint64_t kMute = 1ull << 24, kShake = 1ull << 25;
constexpr int kMouseFirst = 45, kMouseLast = 49;

// Merged-poll state (game-side lock).
int g_host_held;
int g_was_captured;
// Set for a mouse button that was already down when capture began; it stays hidden until its
// release.
uint8_t g_mouse_ignore[INPUT_KEYS];
InputKeyEcho g_echo;
int g_combo_held, g_touch_held, g_overlay_held;
struct {
    // ~0ull means no frame has been sampled yet, so t0 holds no usable time.
    uint64_t frame = ~0ull;
    uint64_t t0;
    int32_t held[2];
} g_mouse_camera;
int g_hack_latch[3];
// -1 until the first gate call, which lets that call adopt the mode without clearing the caller's
// latch.
int g_menu_mode = -1;

// QELT_MOUSE_SENS, 0..10, cached per settings version.
uint32_t g_sens_version = ~0u;
float g_sens = 1;

// The setting is parsed only when the settings version moves. The negated test also turns NaN into
// 0, and 0 makes input_mouse_stick return a centred stick.
float mouse_sens(void)
{
    uint32_t v = cfg_version();
    if (v != g_sens_version) {
        g_sens_version = v;
        double s = cfg_double("QELT_MOUSE_SENS");
        if (!(s > 0))
            s = 0;
        if (s > 10)
            s = 10;
        g_sens = (float)s;
    }
    return g_sens;
}

// Squared length is enough to compare two sticks. The 64-bit sum matters at the corner: -32768 on
// both axes gives 2147483648, one more than int32_t holds.
int64_t len2(const int32_t v[2]) { return (int64_t)v[0] * v[0] + (int64_t)v[1] * v[1]; }

// An unrecognised value selects mode 0, the chord of bits 4 and 5.
int menu_mode_of(const char* v) { return strcmp(v, "guide") == 0 ? 2 : strcmp(v, "minus_plus") == 0 ? 1 : 0; }

uint64_t hack_mod_of(const char* m)
{
    // 0 means no modifier, which switches the whole hack gate off.
    return strcmp(m, "minus") == 0 ? 1ull << 11 : strcmp(m, "lstick") == 0 ? 1ull << 4 : 0;
}

// The settings the merged poll reads, taken again only when the settings
// change (game-side lock): a poll reads none of them itself.
struct PollCfg {
    uint32_t version = ~0u;
    int menu_mode;
    uint64_t hack_mod;
    int turbo, freeze_keys, keyboard_mouse, menu_touchpad;
} g_cfg;

// Call with the game-side lock held: the returned reference points at the shared cache, which a
// later call may refill.
const PollCfg& poll_cfg(void)
{
    const uint32_t v = cfg_version();
    if (v != g_cfg.version) {
        g_cfg.version = v;
        g_cfg.menu_mode = menu_mode_of(cfg_value("QELT_MENU_SHORTCUT"));
        g_cfg.hack_mod = hack_mod_of(cfg_value("QELT_HACK_PAD"));
        const char* t = cfg_value("QELT_TURBO");
        g_cfg.turbo = strcmp(t, "hold") == 0 || strcmp(t, "toggle") == 0;
        g_cfg.freeze_keys = cfg_bool("QELT_FREEZE_KEYS");
        g_cfg.keyboard_mouse = cfg_bool("QELT_KEYBOARD_MOUSE");
        g_cfg.menu_touchpad = cfg_bool("QELT_MENU_TOUCHPAD");
    }
    return g_cfg;
}


int sign(int32_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Latch scheme of a two-button chord: an edge when the whole chord goes down;
// its bits stay removed until all of them are up.
int chord_latch(int* held, uint64_t* b, uint64_t chord)
{
    // A single button of the chord passes through untouched until its partner joins. After that,
    // releasing one button keeps the other hidden, so the game doesn't see a leftover press while
    // the chord is being let go.
    if (!*held) {
        if ((*b & chord) == chord) {
            *held = 1;
            *b &= ~chord;
            return 1;
        }
        return 0;
    }
    if (*b & chord)
        *b &= ~chord;
    else
        *held = 0;
    return 0;
}

}  // namespace

// Turns each stick direction past half deflection into a button bit. The comparison is strict: lx
// = 16384 sets nothing, lx = 16385 sets bit 18.
uint64_t stick_bits(int32_t lx, int32_t ly, int32_t rx, int32_t ry)
{
    uint64_t b = 0;
    b |= (uint64_t)(lx < -16384) << 16;
    b |= (uint64_t)(ly > 16384) << 17;
    b |= (uint64_t)(lx > 16384) << 18;
    b |= (uint64_t)(ly < -16384) << 19;
    b |= (uint64_t)(rx < -16384) << 20;
    b |= (uint64_t)(ry > 16384) << 21;
    b |= (uint64_t)(rx > 16384) << 22;
    b |= (uint64_t)(ry < -16384) << 23;
    return b;
}

// Drops a key direction that merely repeats what the given stick is already doing. The choice is
// made only when the key's sign changes, and it holds until the next change. With pad_l[0] = 20000
// and key[0] = 32767, the product exceeds 8191, so key[0] becomes 0 and stays 0 even if the stick
// recentres while the key is down.
void input_key_echo(InputKeyEcho* echo, const int32_t pad_l[2], int32_t key[2])
{
    for (int i = 0; i < 2; i++) {
        int s = sign(key[i]);
        if (s != echo->prev[i]) {
            echo->drop[i] = 0;
            if (s && (int64_t)pad_l[i] * s > 8191)
                echo->drop[i] = (int8_t)s;
            echo->prev[i] = (int8_t)s;
        }
        if (echo->drop[i] && s == echo->drop[i])
            key[i] = 0;
    }
}

// Converts mouse motion to a speed: 3000 counts per second at sensitivity 1 is full deflection.
// For dx = 3 over 0.004 s, k is 32767 / 12 and the result is 8192. dy changes sign on the way to
// the stick's y axis.
void input_mouse_stick(int32_t dx, int32_t dy, double dt_s, float sens, int32_t out[2])
{
    out[0] = out[1] = 0;
    if (!(dt_s > 0) || !(sens > 0))
        return;
    double k = (double)sens * 32767.0 / (dt_s * 3000.0);
    double vx = k * dx, vy = -k * dy;
    double m = sqrt(vx * vx + vy * vy);
    // Both axes shrink by the same factor, so a fast diagonal keeps its direction instead of being
    // clipped per axis.
    if (m > 32767.0) {
        vx *= 32767.0 / m;
        vy *= 32767.0 / m;
    }
    out[0] = (int32_t)lround(vx);
    out[1] = (int32_t)lround(vy);
}

// The gates with their settings given (the merged poll's) or read (the
// public forms, which tests drive through the environment).
static int menu_gate(int mode, int* held, int menu_open, uint64_t* buttons, int32_t sticks[4], int guide);
static uint32_t hack_gate_by(uint64_t mod, int latch[3], uint64_t* buttons, const int on[3]);

int input_menu_gate(int* held, int menu_open, uint64_t* buttons, int32_t sticks[4], int guide)
{
    return menu_gate(menu_mode_of(cfg_value("QELT_MENU_SHORTCUT")), held, menu_open, buttons, sticks, guide);
}

static int menu_gate(int mode, int* held, int menu_open, uint64_t* buttons, int32_t sticks[4], int guide)
{
    // A latch taken under one shortcut means nothing under another, so a mode change drops it.
    if (mode != g_menu_mode) {
        if (g_menu_mode >= 0)
            *held = 0;
        g_menu_mode = mode;
    }
    int edge = 0;
    // The guide button arrives outside the button mask, so there is nothing to strip; held simply
    // remembers its last level.
    if (mode == 2) {
        edge = guide && !*held;
        *held = guide ? 1 : 0;
    } else {
        edge = chord_latch(held, buttons, mode == 1 ? (1ull << 10 | 1ull << 11) : (1ull << 4 | 1ull << 5));
    }
    // Clearing comes after the chord test, so the shortcut can still be seen while the menu is
    // open.
    if (menu_open) {
        *buttons = 0;
        sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0;
    }
    return edge;
}

int input_overlay_gate(int* held, uint64_t* buttons) { return chord_latch(held, buttons, 1ull << 4 | 1ull << 5); }

uint32_t input_hack_gate(int latch[3], uint64_t* buttons, const int on[3])
{
    return hack_gate_by(hack_mod_of(cfg_value("QELT_HACK_PAD")), latch, buttons, on);
}

static uint32_t hack_gate_by(uint64_t mod, int latch[3], uint64_t* buttons, const int on[3])
{
    // Latches are cleared as well, so that turning the modifier back on starts from fresh chords.
    if (!mod) {
        latch[0] = latch[1] = latch[2] = 0;
        return 0;
    }
    static const uint64_t kPartner[3] = {1ull << 9, 1ull << 8, 1ull << 7};   // ZR turbo, ZL freeze, R step
    // All three chords are tested against the untouched buttons and stripped together at the end.
    // Otherwise the first match would remove the shared modifier, and minus + ZR + ZL could not
    // report two chords in one poll.
    const uint64_t orig = *buttons;
    uint64_t strip = 0;
    uint32_t out = 0;
    for (int i = 0; i < 3; i++) {
        if (!on[i]) {
            latch[i] = 0;
            continue;
        }
        const uint64_t chord = mod | kPartner[i];
        if (!latch[i]) {
            if ((orig & chord) == chord) {
                latch[i] = 1;
                strip |= chord;
                out |= 1u << i;
            }
        } else if (orig & chord) {
            // Once latched, the partner alone keeps the result on. With minus + ZR, releasing
            // minus still reports bit 0 and hides ZR; releasing ZR instead reports 0 but keeps
            // minus hidden until it is up too.
            strip |= chord;
            if (orig & kPartner[i])
                out |= 1u << i;
        } else {
            latch[i] = 0;
        }
    }
    *buttons &= ~strip;
    return out;
}

static void hack_gate_with(const PollCfg& cfg, uint64_t* buttons)
{
    int on[3] = {};
    // While the menu is open every entry stays 0, which drops the latches and leaves the buttons
    // alone.
    if (!menu_is_open()) {
        on[0] = cfg.turbo;
        on[1] = on[2] = cfg.freeze_keys;
    }
    hack_keys.store(hack_gate_by(cfg.hack_mod, g_hack_latch, buttons, on));
    hack_seen_ns.store(plat_now_ns());
}

// Uses the shared settings cache and latches, so the caller must hold the game-side lock.
void hack_gate(uint64_t* buttons) { hack_gate_with(poll_cfg(), buttons); }

void poll_merged(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    ic_start_once();
    const int state = ic_state.load();
    PadSnap snap{};
    // The slot is begun before the game-side lock is taken, and the release at the end runs in
    // reverse. A nonzero direct means this poll must also call input_unlock.
    int direct = state == 1 ? slot_begin(0, &snap) : 0;
    ic_lock_timed(&ic_glock, "a poll's wait for the game-side lock");
    const PollCfg& cfg = poll_cfg();

    uint64_t b = 0;
    int32_t sl[2] = {}, sr[2] = {};
    int guide = 0, touch = 0, host_press = 0;
    bool pad_active = false, kb_active = false;
    binds_refresh();
    if (state == 1) {
        if (direct) {
            pads_update();
            pad_read_direct(0, &snap);
        }
        snap_read(&snap, pad_layout_get(snap.east_a), &b, sl, sr);
        guide = snap.guide;
        touch = snap.touch;
        int mute = (b & kMute) != 0;
        // MUTE is removed before the activity test, so pressing it alone doesn't make the gamepad
        // the last device used.
        b &= ~kMute;
        host_press = mute && !g_host_held;
        g_host_held = mute;
        pad_active = b != 0;
        for (int16_t a : snap.ax)
            pad_active = pad_active || a > 11000 || a < -11000;
        // Runs before the keyboard is merged, so only gamepad buttons can form a hack chord.
        // Activity was noted earlier, so a stripped chord still counts as gamepad use.
        hack_gate_with(cfg, &b);
    }
    if (state >= 1 && ikb_foreground() && cfg.keyboard_mouse) {
        uint8_t down[INPUT_KEYS] = {};
        const int captured = ikb_captured();
        for (int k = 1; k < INPUT_KEYS; k++)
            down[k] = (uint8_t)ikb_down(k);
        for (int k = kMouseFirst; k <= kMouseLast; k++) {
            // The click that starts a capture must not reach the game as a press; this needs the
            // previous poll's value, so g_was_captured is updated after the loop.
            if (captured && !g_was_captured)
                g_mouse_ignore[k] = down[k];
            if (!down[k])
                g_mouse_ignore[k] = 0;
            if (!captured || g_mouse_ignore[k])
                down[k] = 0;
        }
        g_was_captured = captured;
        uint64_t kb = input_map_buttons(down);
        b |= kb;
        int32_t kl[2], kr[2];
        input_map_stick(down, 0, kl);
        if (len2(kl) > len2(sl)) {
            sl[0] = kl[0];
            sl[1] = kl[1];
        }
        input_map_stick(down, 1, kr);
        input_key_echo(&g_echo, sl, kr);
        if (len2(kr) > len2(sr)) {
            sr[0] = kr[0];
            sr[1] = kr[1];
        }
        uint64_t now = plat_now_ns();
        if (captured) {
            uint64_t frame = gfx_counters.frames.load(std::memory_order_relaxed);
            // Motion is converted once per presented frame and held, so several polls within one
            // frame return the same camera deflection.
            if (frame != g_mouse_camera.frame) {
                int32_t dx, dy;
                ikb_mouse_take(&dx, &dy);
                double dt = g_mouse_camera.frame == ~0ull ? 0.004 : (double)(now - g_mouse_camera.t0) / 1e9;
                // Limits the interval to 4..100 ms: a 1 ms gap would quadruple the speed, and a
                // long stall would flatten it.
                dt = dt < 0.004 ? 0.004 : dt > 0.1 ? 0.1 : dt;
                input_mouse_stick(dx, dy, dt, mouse_sens(), g_mouse_camera.held);
                g_mouse_camera.frame = frame;
                g_mouse_camera.t0 = now;
            } else if (now - g_mouse_camera.t0 > 100000000ull) {
                g_mouse_camera.held[0] = g_mouse_camera.held[1] = 0;
            }
        } else {
            // Motion made while uncaptured is discarded, and resetting the frame makes the next
            // capture start from 4 ms rather than from an old t0.
            int32_t dx, dy;
            ikb_mouse_take(&dx, &dy);
            g_mouse_camera.frame = ~0ull;
            g_mouse_camera.held[0] = g_mouse_camera.held[1] = 0;
        }
        if (len2(g_mouse_camera.held) > len2(sr)) {
            sr[0] = g_mouse_camera.held[0];
            sr[1] = g_mouse_camera.held[1];
        }
        kb_active = kb != 0 || kl[0] || kl[1];
    }
    // When both or neither are active, the last device stays as it was.
    if (pad_active && !kb_active)
        last_device.store(2);
    else if (kb_active && !pad_active)
        last_device.store(1);

    shake_note(0, (b & kShake) && g_block.load() != 1 && g_menu.load() != 1);
    b &= ~kShake;

    script_apply(&b, sl, sr, 0);
    // Records after the script but before the menu and overlay gates, so a recording includes
    // scripted input and chords that those gates strip from the game's view.
    rec_apply(b, sl, sr);

    const int menu_open = menu_is_open();
    int32_t sticks[4] = {sl[0], sl[1], sr[0], sr[1]};
    // Goes before the overlay gate because mode 0 uses the same two buttons: the menu then strips
    // the chord and the overlay doesn't react.
    int toggle = menu_gate(cfg.menu_mode, &g_combo_held, menu_open, &b, sticks, guide);
    if (cfg.menu_touchpad && touch && !g_touch_held)
        toggle = 1;
    g_touch_held = touch;
    int overlay = input_overlay_gate(&g_overlay_held, &b);
    iunlock(&ic_glock);
    if (direct)
        input_unlock();
    if (toggle)
        menu_toggle();
    if (overlay)
        menu_perf_cycle();
    if (host_press && !menu_open)
        menu_host_press(kMute);

    // Derived last from the gated sticks, so an open menu yields no direction bits either.
    b |= stick_bits(sticks[0], sticks[1], sticks[2], sticks[3]);
    *buttons = b;
    *lx = sticks[0];
    *ly = sticks[1];
    *rx = sticks[2];
    *ry = sticks[3];
}

void poll_test_reset(void)
{
    ilock(&ic_glock);
    g_host_held = g_was_captured = 0;
    memset(g_mouse_ignore, 0, sizeof g_mouse_ignore);
    g_echo = {};
    g_combo_held = g_touch_held = g_overlay_held = 0;
    g_mouse_camera.frame = ~0ull;
    g_mouse_camera.held[0] = g_mouse_camera.held[1] = 0;
    memset(g_hack_latch, 0, sizeof g_hack_latch);
    g_cfg.version = ~0u;   // a test may have changed the environment
    iunlock(&ic_glock);
}
