// Keyboard, mouse and window events: the window thread's SDL events become
// held keys, relative mouse motion and focus for the merged poll; the mouse
// capture in relative mode, the screen saver hold, and the hack and
// flight-recorder key queries.
#include <SDL3/SDL.h>
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input.h"
#include "input/input_core.h"
#include "input/input_internal.h"

uint64_t (*ikb_now_ms)(void) = nullptr;

namespace {

// Key index -> SDL scancode (the USB usage id); 0 for the mouse buttons.
const uint16_t kScancode[INPUT_KEYS] = {
    0,
    // a..z
    4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
    // 0..9
    39, 30, 31, 32, 33, 34, 35, 36, 37, 38,
    // space tab lshift lctrl up down left right
    44, 43, 225, 224, 82, 81, 80, 79,
    // mouse_l mouse_r mouse_m mouse_x1 mouse_x2
    0, 0, 0, 0, 0,
    // enter backspace rshift rctrl lalt capslock insert delete home end pageup pagedown
    40, 42, 229, 228, 226, 57, 73, 76, 74, 77, 75, 78,
    // f2 f3 f4 f5 f6 f7 f9 f12
    59, 60, 61, 62, 63, 64, 66, 69,
    // num0..num9
    98, 89, 90, 91, 92, 93, 94, 95, 96, 97,
    // num_add num_sub num_mul num_div num_decimal
    87, 86, 85, 84, 99,
    // minus equals lbracket rbracket semicolon apostrophe comma period slash backslash grave
    45, 46, 47, 48, 51, 52, 54, 55, 56, 49, 53,
};
constexpr int kMouseKey[6] = {0, 45, 47, 46, 48, 49};   // SDL button 1..5 -> key index
constexpr int kKeyF2 = 62;

uint8_t g_reverse[512];   // scancode -> key index
PlatOnce g_reverse_once;

void build_reverse(void*)
{
    for (int k = 1; k < INPUT_KEYS; k++)
        if (kScancode[k])
            g_reverse[kScancode[k]] = (uint8_t)k;
}

SDL_Window* g_win;
std::atomic<uint32_t> g_wake_event{0};
std::atomic<int> g_focused{0};
std::atomic<uint8_t> g_key_held[INPUT_KEYS];
std::atomic<int> g_esc_held{0}, g_f8_held{0};
std::atomic<int32_t> g_mouse_dx{0}, g_mouse_dy{0};
float g_rem_x, g_rem_y;
std::atomic<int> g_captured{0}, g_cur_rel{0}, g_cur_suspend{0}, g_cur_pending{0};
std::atomic<uint64_t> g_input_at_ms{0};

uint64_t now_ms(void) { return ikb_now_ms ? ikb_now_ms() : plat_now_ns() / 1000000ull; }

void wake(void)
{
    uint32_t t = g_wake_event.load();
    if (!t)
        return;
    SDL_Event e{};
    e.type = t;
    SDL_PushEvent(&e);
}

void release_all(void)
{
    for (auto& k : g_key_held)
        k.store(0, std::memory_order_relaxed);
    g_esc_held.store(0);
    g_f8_held.store(0);
}

bool input_none(void)
{
    const char* v = cfg_get("QELT_INPUT");
    return v && strcmp(v, "none") == 0;
}

// The settings of touch and capture, read at each call: the environment may
// change them at any time (self-tests), and each read is a lookup.
struct KbmCfg {
    int touch, mouse_touch, keyboard_mouse, none;
    double mouse_sens;
};

KbmCfg cfg_now(void)
{
    KbmCfg c;
    c.touch = cfg_bool("QELT_TOUCH");
    c.mouse_touch = cfg_bool("QELT_MOUSE_TOUCH");
    c.keyboard_mouse = cfg_bool("QELT_KEYBOARD_MOUSE");
    c.none = input_none();
    c.mouse_sens = cfg_double("QELT_MOUSE_SENS");
    return c;
}

void cursor_apply(void)
{
    g_cur_pending.store(0);
    if (!g_win)
        return;
    bool minimised = (SDL_GetWindowFlags(g_win) & SDL_WINDOW_MINIMIZED) != 0;
    int want = g_focused.load() && !g_cur_rel.load() && !g_cur_suspend.load() && input_cursor_allowed() && !minimised;
    if (want == g_captured.load())
        return;
    if (!SDL_SetWindowRelativeMouseMode(g_win, want != 0)) {
        rt_log("input: relative mouse mode %s failed (%s)", want ? "on" : "off", SDL_GetError());
        return;
    }
    g_mouse_dx.store(0);
    g_mouse_dy.store(0);
    g_rem_x = g_rem_y = 0;
    g_captured.store(want);
    if (!want && g_focused.load()) {
        float x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        SDL_WarpMouseInWindow(g_win, x, y);
    }
}

// One event's motion added to the remainder of the axis; the whole pixels are
// taken out. SDL passes the motion as it gets it: a motion that is not a
// number counts for nothing, one beyond a million pixels for a million, so the
// remainder stays a fraction and the conversion stays in range.
int32_t whole_motion(float* rem, float rel)
{
    constexpr float kMax = 1e6f;
    if (isnan(rel))
        rel = 0;
    rel = rel > kMax ? kMax : rel < -kMax ? -kMax : rel;
    *rem += rel;
    const float whole = truncf(*rem);
    *rem -= whole;
    return (int32_t)whole;
}

}  // namespace

int input_sdl_key(int scancode)
{
    plat_once(&g_reverse_once, build_reverse, nullptr);
    return scancode > 0 && scancode < 512 ? g_reverse[scancode] : 0;
}

void input_sdl_window(SDL_Window* w)
{
    g_win = w;
    if (!g_wake_event.load()) {
        uint32_t t = SDL_RegisterEvents(1);
        if (t)
            g_wake_event.store(t);
    }
    g_focused.store(w && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0);
    cursor_apply();
}

void input_sdl_event(const SDL_Event* e)
{
    if (!e)
        return;
    const uint32_t t = e->type;
    switch (t) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_JOYSTICK_HAT_MOTION:
    case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_FINGER_DOWN:
        g_input_at_ms.store(now_ms());
        break;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        if (e->gaxis.value < -11000 || e->gaxis.value > 11000)
            g_input_at_ms.store(now_ms());
        break;
    default:
        break;
    }

    const bool button = t == SDL_EVENT_MOUSE_BUTTON_DOWN || t == SDL_EVENT_MOUSE_BUTTON_UP;
    const bool from_touch = button && e->button.which == SDL_TOUCH_MOUSEID;
    if (button && !from_touch && e->button.button >= 1 && e->button.button <= 5) {
        bool down = t == SDL_EVENT_MOUSE_BUTTON_DOWN;
        bool finger = e->button.button == SDL_BUTTON_LEFT && input_touch_mode() == 2;
        if (!(down && finger))
            g_key_held[kMouseKey[e->button.button]].store(down ? 1 : 0);
    }
    if (t == SDL_EVENT_KEY_DOWN || t == SDL_EVENT_KEY_UP) {
        int down = t == SDL_EVENT_KEY_DOWN;
        SDL_Scancode sc = e->key.scancode;
        if (sc == SDL_SCANCODE_ESCAPE)
            g_esc_held.store(down);
        else if (sc == SDL_SCANCODE_F8)
            g_f8_held.store(down);
        int k = input_sdl_key((int)sc);
        if (k)
            g_key_held[k].store((uint8_t)down);
    }

    touch_sdl_event(e, g_win);

    switch (t) {
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
        g_focused.store(1);
        break;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        g_focused.store(0);
        g_cur_rel.store(0);
        release_all();
        input_touch_lift_all();
        break;
    case SDL_EVENT_KEY_DOWN:
        if (e->key.scancode == SDL_SCANCODE_ESCAPE && !e->key.repeat && !g_cur_rel.load())
            g_cur_rel.store(3);
        break;
    case SDL_EVENT_MOUSE_MOTION:
        if (g_captured.load()) {
            g_mouse_dx.fetch_add(whole_motion(&g_rem_x, e->motion.xrel));
            g_mouse_dy.fetch_add(whole_motion(&g_rem_y, e->motion.yrel));
        }
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (!from_touch && g_cur_rel.load())
            g_cur_rel.store(0);
        break;
    default:
        break;
    }
    cursor_apply();
}

void input_sdl_idle(void)
{
    if (g_cur_pending.load())
        cursor_apply();
}

void input_sdl_screen_keep(void)
{
    uint64_t now = now_ms();
    uint64_t at = g_input_at_ms.load();
    if (!at) {
        g_input_at_ms.store(now);
        at = now;
    }
    bool active = now - at < 300000ull || at > now;
    bool enabled = SDL_ScreenSaverEnabled();
    if (active && enabled) {
        SDL_DisableScreenSaver();
        rt_log("input: input again: the screen stays on");
    } else if (!active && !enabled) {
        SDL_EnableScreenSaver();
        rt_log("input: no input for %d minutes: the screen may sleep", 5);
    }
}

void input_cursor_suspend(int on)
{
    g_cur_suspend.store(on ? 1 : 0);
    g_cur_pending.store(1);
    wake();
}

int input_cursor_released(void) { return g_cur_rel.load() ? 1 : 0; }

int input_cursor_allowed(void)
{
    if (g_block.load() == 1 || g_menu.load() == 1)
        return 0;
    KbmCfg c = cfg_now();
    if (!(c.mouse_sens > 0) || !c.keyboard_mouse || c.none)
        return 0;
    return input_touch_mode() == 2 ? 0 : 1;
}

int input_touch_mode(void)
{
    KbmCfg c = cfg_now();
    if (!c.touch || c.none || g_block.load() == 1 || g_menu.load() == 1)
        return 0;
    return c.mouse_touch && c.keyboard_mouse ? 2 : 1;
}

uint32_t input_key_char(int key)
{
    if (key < 85 || key > 95)
        return 0;
    SDL_Keycode k = SDL_GetKeyFromScancode((SDL_Scancode)kScancode[key], SDL_KMOD_NONE, false);
    if (k & SDLK_SCANCODE_MASK || k < 0x20 || k == SDLK_DELETE)
        return 0;
    return (uint32_t)k;
}

int input_flight_key(void) { return g_focused.load() && g_f8_held.load() ? 1 : 0; }

int input_hack_key(int which)
{
    if (which < 0 || which > 3)
        return 0;
    if (g_focused.load() && g_key_held[kKeyF2 + which].load())
        return 1;
    return which < 3 ? input_pad_hack(which) : 0;
}

int ikb_foreground(void) { return g_focused.load(); }

int ikb_down(int key) { return key >= 1 && key < INPUT_KEYS ? g_key_held[key].load(std::memory_order_relaxed) : 0; }

int ikb_escape(void) { return g_esc_held.load(); }

int ikb_captured(void) { return g_captured.load(); }

void ikb_mouse_take(int32_t* dx, int32_t* dy)
{
    *dx = g_mouse_dx.exchange(0);
    *dy = g_mouse_dy.exchange(0);
}

void ikb_cursor_update(void)
{
    g_cur_pending.store(1);
    wake();
}

void ikb_menu_closed(void) { g_cur_rel.store(0); }

void ikb_test_reset(void)
{
    g_win = nullptr;
    g_focused.store(0);
    release_all();
    g_mouse_dx.store(0);
    g_mouse_dy.store(0);
    g_rem_x = g_rem_y = 0;
    g_captured.store(0);
    g_cur_rel.store(0);
    g_cur_suspend.store(0);
    g_cur_pending.store(0);
    g_input_at_ms.store(0);
}
