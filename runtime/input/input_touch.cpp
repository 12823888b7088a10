// The touch panel: up to 16 fingers on the console's 1280 x 720 touch screen,
// fed by SDL touch events inside the game picture or by the left mouse button
// acting as a finger, and the game's touch-screen state filled from them with
// the start and end of every touch reported one sample after another.
#include <SDL3/SDL.h>
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

constexpr int kSlots = 16;
constexpr uint64_t kMouseFinger = ~0ull;
constexpr float kPanelW = 1280.0f, kPanelH = 720.0f;

enum : int { kFree = 0, kTouching = 1, kLifted = 2 };

struct Finger {
    int st;         // kFree, kTouching, kLifted (end not yet reported)
    int reported;   // the game has seen this touch start
    int again;      // a new touch waits for this one's end: 1 down, 2 already lifted
    float x, y;
    float ax, ay;   // the waiting touch's position
};
struct Owner {
    int active;
    uint64_t finger;   // SDL finger id; all ones for the mouse
};

// Under g_lock.
PlatMutex g_lock;
Finger g_fing[kSlots];
Owner g_owner[kSlots];
int64_t g_sample;
uint64_t g_last_ns;
std::atomic<int> g_logged_first{0};

// The window thread's own: the left mouse button acts as a finger.
int g_mouse_down;

void lift_locked(int s)
{
    g_owner[s].active = 0;
    if (g_fing[s].st == kTouching)
        g_fing[s].st = kLifted;
    else if (g_fing[s].again)
        g_fing[s].again = 2;   // the waiting touch ended before it began: still a tap
}

void picture(float pic[4])
{
    gfx_picture_rect(pic);
}

// A finger event at window fractions nx, ny: inside the picture a down or a
// move; outside, a down becomes an up and a move changes nothing.
void place(uint64_t finger, int is_down_event, float nx, float ny)
{
    float pic[4], px, py;
    picture(pic);
    if (input_touch_panel(pic, nx, ny, &px, &py))
        input_touch_event(finger, 1, px, py);
    else if (is_down_event)
        input_touch_event(finger, 0, 0, 0);
}

int clampi(float v, int hi)
{
    int i = (int)v;   // truncation toward zero, then the panel's bounds
    return i < 0 ? 0 : i > hi ? hi : i;
}

}  // namespace

int input_touch_panel(const float pic[4], float nx, float ny, float* px, float* py)
{
    if (!(pic[2] > 0) || !(pic[3] > 0))
        return 0;
    float u = (nx - pic[0]) / pic[2], v = (ny - pic[1]) / pic[3];
    if (!(u >= 0 && u < 1 && v >= 0 && v < 1))
        return 0;
    *px = u * kPanelW;
    *py = v * kPanelH;
    return 1;
}

void input_touch_event(uint64_t finger, int down, float px, float py)
{
    ilock(&g_lock);
    int s = -1;
    for (int i = 0; i < kSlots && s < 0; i++)
        if (g_owner[i].active && g_owner[i].finger == finger)
            s = i;
    if (down) {
        for (int i = 0; i < kSlots && s < 0; i++)
            if (!g_owner[i].active && g_fing[i].st == kFree)
                s = i;
        for (int i = 0; i < kSlots && s < 0; i++)
            if (!g_owner[i].active)
                s = i;
        if (s >= 0) {
            Finger* f = &g_fing[s];
            g_owner[s].active = 1;
            g_owner[s].finger = finger;
            if (f->st == kFree)
                f->reported = 0;
            if (f->st == kLifted && f->reported) {
                f->again = 1;
                f->ax = px;
                f->ay = py;
            } else {
                f->st = kTouching;
                f->x = px;
                f->y = py;
            }
        }
    } else if (s >= 0) {
        lift_locked(s);
    }
    iunlock(&g_lock);
}

void input_touch_lift_all(void)
{
    ilock(&g_lock);
    for (int s = 0; s < kSlots; s++)
        if (g_owner[s].active)
            lift_locked(s);
    iunlock(&g_lock);
}

void input_touch_fill(uint8_t* out, uint64_t now_ns)
{
    InputTouchState st;
    memset(&st, 0, sizeof st);
    ilock(&g_lock);
    st.sampling = ++g_sample;
    uint64_t delta = g_last_ns && now_ns > g_last_ns ? now_ns - g_last_ns : 0;
    g_last_ns = now_ns;
    int n = 0;
    for (int s = 0; s < kSlots; s++) {
        Finger* f = &g_fing[s];
        if (f->st == kFree)
            continue;
        InputTouchEntry* e = &st.touch[n++];
        e->delta_ns = delta;
        e->finger = (uint32_t)s;
        e->x = clampi(f->x, 1279);
        e->y = clampi(f->y, 719);
        e->diameter_x = e->diameter_y = 30;
        if (!f->reported) {
            e->attributes = 1;
            f->reported = 1;
        } else if (f->st == kLifted) {
            e->attributes = 2;
            if (f->again) {
                // The touch that waited for this end starts in the next sample.
                f->st = f->again == 2 ? kLifted : kTouching;
                f->reported = 0;
                f->x = f->ax;
                f->y = f->ay;
                f->again = 0;
            } else {
                f->st = kFree;
            }
        }
    }
    iunlock(&g_lock);
    st.count = n;
    memcpy(out, &st, sizeof st);
    if (n && !g_logged_first.exchange(1))
        rt_log("touch: the game read its first touch, at %d,%d of the 1280x720 panel (sample %lld)", st.touch[0].x,
               st.touch[0].y, (long long)st.sampling);
}

void touch_sdl_event(const SDL_Event* e, SDL_Window* w)
{
    switch (e->type) {
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_MOTION:
        if (e->tfinger.touchID == SDL_MOUSE_TOUCHID || !input_touch_mode())
            return;
        place((uint64_t)e->tfinger.fingerID, e->type == SDL_EVENT_FINGER_DOWN, e->tfinger.x, e->tfinger.y);
        return;
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_CANCELED:
        if (e->tfinger.touchID != SDL_MOUSE_TOUCHID)
            input_touch_event((uint64_t)e->tfinger.fingerID, 0, 0, 0);
        return;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_MOTION: {
        int press = e->type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        if (press ? (e->button.button != SDL_BUTTON_LEFT || e->button.which == SDL_TOUCH_MOUSEID)
                  : (!g_mouse_down || e->motion.which == SDL_TOUCH_MOUSEID))
            return;
        if (input_touch_mode() != 2)
            return;
        int ww = 0, wh = 0;
        if (!w || !SDL_GetWindowSize(w, &ww, &wh) || ww <= 0 || wh <= 0)
            return;
        float x = press ? e->button.x : e->motion.x, y = press ? e->button.y : e->motion.y;
        if (press)
            g_mouse_down = 1;
        place(kMouseFinger, press, x / (float)ww, y / (float)wh);
        return;
    }
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (e->button.button == SDL_BUTTON_LEFT && g_mouse_down) {
            g_mouse_down = 0;
            input_touch_event(kMouseFinger, 0, 0, 0);
        }
        return;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        g_mouse_down = 0;
        input_touch_lift_all();
        return;
    default:
        return;
    }
}

void touch_test_reset(void)
{
    ilock(&g_lock);
    memset(g_fing, 0, sizeof g_fing);
    memset(g_owner, 0, sizeof g_owner);
    g_sample = 0;
    g_last_ns = 0;
    iunlock(&g_lock);
    g_mouse_down = 0;
}
