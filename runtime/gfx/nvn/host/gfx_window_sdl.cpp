// The game window: a thread of its own ("window") initialises SDL video, owns
// the window and runs the SDL event loop for the whole run. Other threads send
// it functions to run (run_on_window) and wait for them.
#include <vulkan/vulkan.h>
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/modes.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_window_int.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

// Window events for input, and the display's refresh rate for
// the vsync clock (absent until those are built: the events go nowhere and
// the rate is not used).
void input_sdl_window(SDL_Window* w) __attribute__((weak));
// An undefined weak function has a null address, so every use in this code tests the pointer
// before the call.
void input_sdl_event(const SDL_Event* e) __attribute__((weak));
void input_sdl_idle(void) __attribute__((weak));
void input_sdl_screen_keep(void) __attribute__((weak));
void input_cursor_suspend(int on) __attribute__((weak));

// When set, these two stand in for the SDL queries behind the HDR verdict, so a test can choose
// the driver name and the window properties.
const char* (*gfx_video_driver_seam)(void) = nullptr;
uint32_t (*gfx_window_props_seam)(SDL_Window* w) = nullptr;

namespace {

// Assigned once, in open_window on the window thread, and never cleared here. Null means not
// opened yet or failed to open, and the functions below treat both alike.
SDL_Window* g_win;
// First of four consecutive event types: +0 runs a RunReq, +1 applies the settings, +2 asks to
// close, +3 asks to close for a restart. 0 means none are registered, hence the test before each
// comparison in handle().
uint32_t g_ev_base;
PlatEvent g_video_ready;
// Written by the window thread before it sets g_video_ready, so a caller that has waited for that
// event reads the final value.
int g_video_ok;
char g_video_err[512];
PlatOnce g_thread_once;
std::atomic<uint32_t> g_window_tid{0};
// Pixel density times 1000, kept as an atomic so that other threads can read it without calling
// SDL.
std::atomic<int32_t> g_density_milli{1000};
// The size text and fullscreen choice last acted on. apply_settings compares the configuration
// with them to find what changed.
char g_applied_size[32];
int g_applied_fs;
std::atomic<int> open_ok{0};
// The primary display's usable bounds in pixels once video is up (0: unknown).
std::atomic<int> g_usable_w{0}, g_usable_h{0};

// Lives on the stack of run_on_window, which stays blocked on done until the window thread has
// finished with it.
struct RunReq {
    void (*fn)(void*);
    void* arg;
    PlatEvent done;
};
struct SurfaceReq {
    VkInstance inst;
    VkSurfaceKHR surface;
};

const char* video_driver(void)
{
    if (gfx_video_driver_seam)
        return gfx_video_driver_seam();
    return SDL_GetCurrentVideoDriver();
}

SDL_PropertiesID window_props(SDL_Window* w)
{
    if (gfx_window_props_seam)
        return gfx_window_props_seam(w);
    return SDL_GetWindowProperties(w);
}

// Runs on the window thread and rounds to the nearest thousandth: a density of 1.5 is stored as
// 1500. A failed query (0 or less) counts as 1.0.
void update_density(void)
{
    if (!g_win)
        return;
    float d = SDL_GetWindowPixelDensity(g_win);
    g_density_milli.store(d > 0 ? (int32_t)(d * 1000.0f + 0.5f) : 1000);
}

double density_of(SDL_Window* w)
{
    float d = w ? SDL_GetWindowPixelDensity(w) : 0.0f;
    return d > 0 ? d : 1.0;
}

// Window size in points for a size in pixels.
void size_in_points(int w, int h, int* pw, int* ph)
{
    // SDL sets window sizes in points while the settings are in pixels. At density 1.5, 1920 x
    // 1080 pixels become 1280 x 720 points; with no window the density is 1 and the size passes
    // through.
    double d = density_of(g_win);
    *pw = (int)(w / d + 0.5);
    *ph = (int)(h / d + 0.5);
}

// Prefers the exact fraction over the rounded float: 60000/1001 gives 59.94 Hz. When SDL knows no
// mode, 0 is passed on as the rate.
void tell_refresh(void)
{
    if (!g_win)
        return;
    const SDL_DisplayMode* m = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(g_win));
    double hz = 0;
    if (m)
        hz = m->refresh_rate_denominator ? (double)m->refresh_rate_numerator / m->refresh_rate_denominator
                                         : (double)m->refresh_rate;
    gfx_window_set_refresh(hz);
}

void note_applied(void)
{
    const char* s = cfg_get("QELT_WINDOW_SIZE");
    snprintf(g_applied_size, sizeof g_applied_size, "%s", s ? s : "");
    g_applied_fs = gfx_cfg_fullscreen();
}

// Asks SDL for the actual state, which can differ from the setting when the window manager refuses
// a change.
int is_fullscreen(void) { return g_win && (SDL_GetWindowFlags(g_win) & SDL_WINDOW_FULLSCREEN) != 0; }

// The cursor handling is suspended across the whole switch. SDL_SyncWindow waits for the window
// manager, so the caller can check is_fullscreen() right afterwards to see whether the change took
// effect.
void set_fullscreen(int on)
{
    if (input_cursor_suspend)
        input_cursor_suspend(1);
    SDL_SetWindowFullscreen(g_win, on ? true : false);
    SDL_SyncWindow(g_win);
    if (input_cursor_suspend)
        input_cursor_suspend(0);
}

void apply_settings(void)
{
    if (!g_win)
        return;
    const char* s = cfg_get("QELT_WINDOW_SIZE");
    // g_applied_size may hold a truncated copy, so just the 31 characters it can store are
    // compared; otherwise an overlong setting would look changed on every call.
    int size_changed = strncmp(s ? s : "", g_applied_size, sizeof g_applied_size - 1) != 0;
    int fs = gfx_cfg_fullscreen();
    int fs_changed = fs != g_applied_fs;
    // Recorded before the work, so a change the window manager refuses is not tried again at the
    // next unrelated settings change.
    note_applied();
    if (size_changed) {
        // The window leaves fullscreen before the resize so that the new size goes to the windowed
        // state.
        int was_fs = is_fullscreen();
        if (was_fs) {
            SDL_SetWindowFullscreen(g_win, false);
            SDL_SyncWindow(g_win);
        }
        int w, h, pw, ph;
        gfx_cfg_window_size(&w, &h);
        size_in_points(w, h, &pw, &ph);
        SDL_SetWindowSize(g_win, pw, ph);
        SDL_SyncWindow(g_win);
        // Fullscreen comes back here when the setting was on and stays on. If the fullscreen
        // setting changed too, the step below carries out the switch.
        if (is_fullscreen() || (fs && !fs_changed)) {
            SDL_SetWindowFullscreen(g_win, true);
            SDL_SyncWindow(g_win);
        }
    }
    // The actual state is checked as well, so a window already in the wanted state is not switched
    // again.
    if (fs_changed && is_fullscreen() != fs)
        set_fullscreen(fs);
}

// Runs on the window thread through run_on_window. A second request finds g_win set and does
// nothing; a failed creation leaves it null, so a later wsys_open tries again.
void open_window(void*)
{
    if (g_win)
        return;
    int w, h;
    gfx_cfg_window_size(&w, &h);
    SDL_WindowFlags flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
    const char* bg = cfg_get("QELT_BACKGROUND_WINDOW");
    // Unset, empty and "0" mean a normal window. Other values keep it from taking the focus, and
    // "hidden" also keeps it off the screen.
    int background = bg && *bg && strcmp(bg, "0") != 0;
    if (background) {
        flags |= SDL_WINDOW_NOT_FOCUSABLE;
        SDL_SetHint(SDL_HINT_WINDOW_ACTIVATE_WHEN_SHOWN, "0");
        if (strcmp(bg, "hidden") == 0)
            flags |= SDL_WINDOW_HIDDEN;
    }
    SDL_Window* win = SDL_CreateWindow("Qelt", w, h, flags);
    if (!win) {
        rt_log("gfx: SDL_CreateWindow failed (%s)", SDL_GetError());
        return;
    }
    g_win = win;
    app_icon_set(win);
    int pw, ph;
    // The density can be read only once the window exists, so the window is created with the pixel
    // numbers taken as points and corrected here. At density 2, a 1280 x 720 setting is set to 640
    // x 360 points.
    size_in_points(w, h, &pw, &ph);
    SDL_SetWindowSize(win, pw, ph);
    update_density();
    note_applied();
    tell_refresh();
    if (background)
        rt_log("gfx: window opened in the background, not focusable (QELT_BACKGROUND_WINDOW)");
    else if (gfx_cfg_fullscreen())
        SDL_SetWindowFullscreen(win, true);
    SDL_SyncWindow(win);
    if (input_sdl_window)
        input_sdl_window(win);
    // Set last, so wsys_open reports success only after the window has been set up and handed to
    // the input code.
    open_ok.store(1);
}

void make_surface(void* arg)
{
    auto* r = (SurfaceReq*)arg;
    r->surface = VK_NULL_HANDLE;
    if (!g_win || !SDL_Vulkan_CreateSurface(g_win, r->inst, nullptr, &r->surface)) {
        rt_log("gfx: SDL_Vulkan_CreateSurface failed (%s)", g_win ? SDL_GetError() : "no window");
        r->surface = VK_NULL_HANDLE;
    }
}

void handle(const SDL_Event* e)
{
    // Requests are handled before the g_win test below because open_window itself arrives this
    // way, when there is no window yet. After plat_event_set the waiting caller may return and its
    // stack RunReq is gone, so r must not be touched again.
    if (g_ev_base && e->type == g_ev_base) {
        auto* r = (RunReq*)e->user.data1;
        r->fn(r->arg);
        plat_event_set(&r->done);
        return;
    }
    if (g_ev_base && e->type == g_ev_base + 1) {
        apply_settings();
        return;
    }
    if (g_ev_base && e->type == g_ev_base + 2)
        gfx_window_closed();
    if (g_ev_base && e->type == g_ev_base + 3)
        gfx_window_closed_restart();
    if (!g_win)
        return;
    if (input_sdl_event)
        input_sdl_event(e);
    menu_sdl_event(e);
    switch (e->type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        gfx_window_closed();
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
    case SDL_EVENT_WINDOW_RESTORED:
        update_density();
        gfx_window_mark_dirty();
        break;
    // A change of display can alter both the pixel density and the refresh rate, so both are read
    // again before the window is marked dirty.
    case SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
    case SDL_EVENT_WINDOW_HDR_STATE_CHANGED:
        update_density();
        tell_refresh();
        gfx_window_mark_dirty();
        break;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
        gfx_window_focus_changed(1);
        break;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        gfx_window_focus_changed(0);
        break;
    case SDL_EVENT_KEY_DOWN:
        // Key repeats are ignored, or holding F11 would flip the mode over and over.
        if (e->key.scancode == SDL_SCANCODE_F11 && !e->key.repeat) {
            // Saved only when it took effect: a window manager may refuse it.
            int want = !is_fullscreen();
            set_fullscreen(want);
            if (is_fullscreen() == want) {
                cfg_set("QELT_FULLSCREEN", want ? "1" : "0");
                cfg_save();
                // Records the saved value as applied, so the next apply_settings does not take the
                // F11 switch for a new change.
                note_applied();
                rt_log("gfx: F11: %s", want ? "fullscreen" : "windowed");
            } else {
                rt_log("gfx: F11: the window stayed %s (the window manager did not change it); the setting is kept",
                       want ? "windowed" : "fullscreen");
            }
        }
        break;
    default:
        break;
    }
}

// Initialise SDL video with the Steam driver choice; 1 on success.
int init_video(void)
{
    const char* steam = cfg_steam_video_driver();
    const char* forced = nullptr;
    if (steam) {
        const char* hdr = cfg_get("QELT_HDR");
        int hdr_display = 0;
        // A trial start on Wayland, skipped when QELT_HDR is "off", looks for a display with HDR
        // enabled. SDL video is then shut down and the hint reset, so the real start below can
        // still pick another driver.
        if (!(hdr && strcmp(hdr, "off") == 0)) {
            SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "wayland");
            if (SDL_InitSubSystem(SDL_INIT_VIDEO)) {
                int n = 0;
                SDL_DisplayID* ids = SDL_GetDisplays(&n);
                for (int i = 0; ids && i < n && !hdr_display; i++)
                    hdr_display = SDL_GetBooleanProperty(SDL_GetDisplayProperties(ids[i]),
                                                         SDL_PROP_DISPLAY_HDR_ENABLED_BOOLEAN, false);
                SDL_free(ids);
                SDL_QuitSubSystem(SDL_INIT_VIDEO);
            } else {
                // -1 marks that Wayland did not start. The plan tests for 1 alone, so it treats
                // this like finding no HDR display.
                hdr_display = -1;
            }
            SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
        }
        char line[512];
        forced = gfx_steam_video_plan(steam, hdr, hdr_display, line, sizeof line);
        if (line[0])
            rt_log("%s", line);
        if (forced)
            SDL_SetHint(SDL_HINT_VIDEO_DRIVER, forced);
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO))
        return 1;
    // A forced driver that fails is not final: the hint is dropped and SDL gets one more try with
    // its own choice.
    if (forced) {
        rt_log("gfx: SDL's %s driver does not start (%s): SDL's own choice", forced, SDL_GetError());
        SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO))
            return 1;
    }
    return 0;
}

// Xlib's own handler of a lost display connection exits with 1, the code of
// a missing game: a lost display is a fatal window condition instead.
int display_lost(void*) { rt_fatal("gfx: the connection to the display was lost"); }

// Needs video to be running, since it asks which driver SDL really chose. Under x11 the handler is
// looked up in libX11 at run time; other drivers have no Xlib connection to watch.
void catch_lost_display(void)
{
    const char* drv = SDL_GetCurrentVideoDriver();
    if (!drv || strcmp(drv, "x11") != 0)
        return;
    using IoHandler = int (*)(void*);
    using SetIoHandler = IoHandler (*)(IoHandler);
    void* x11 = plat_lib_open("libX11.so.6");
    auto set = x11 ? (SetIoHandler)plat_lib_sym(x11, "XSetIOErrorHandler") : nullptr;
    if (set)
        set(display_lost);
    else
        rt_log("gfx: no XSetIOErrorHandler in libX11.so.6: a lost display ends the run as Xlib does");
}

// SIGHUP (the terminal or session went away) ends the run as SIGTERM does:
// SDL turns SIGTERM into a quit event, which runs the exit work.
void hangup_as_term(int) { kill(getpid(), SIGTERM); }

// The bounds come in points and are scaled by the desktop mode's density into pixels. On failure
// they stay 0, which gfx_window_fit takes as unknown and so leaves the default size alone.
void note_usable_bounds(void)
{
    SDL_DisplayID d = SDL_GetPrimaryDisplay();
    SDL_Rect r;
    if (!d || !SDL_GetDisplayUsableBounds(d, &r))
        return;
    const SDL_DisplayMode* m = SDL_GetDesktopDisplayMode(d);
    float density = m && m->pixel_density > 0 ? m->pixel_density : 1.0f;
    g_usable_w.store((int)(r.w * density + 0.5f));
    g_usable_h.store((int)(r.h * density + 0.5f));
}

// Body of the window thread. The hints are set before init_video because SDL reads them as it
// starts. g_video_ready is set on failure too, or start_thread would wait forever; without video
// the thread then ends.
void window_main(void*)
{
    g_window_tid.store(plat_thread_id());
    const char* bg = cfg_get("QELT_BACKGROUND_WINDOW");
    SDL_SetHint(SDL_HINT_APP_ID, bg && *bg && strcmp(bg, "0") != 0 ? "qelt-run" : "qelt");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    const char* jc = cfg_get("QELT_JOYCON_COMBINE");
    if (jc && strcmp(jc, "0") == 0)
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_COMBINE_JOY_CONS, "0");
    if (!init_video()) {
        const char* err = SDL_GetError();
        rt_log("gfx: SDL video init failed (%s)", err);
        cfg_video_failed(err, g_video_err, sizeof g_video_err);
    } else if (!SDL_Vulkan_LoadLibrary(nullptr)) {
        rt_log("gfx: SDL cannot load Vulkan (%s)", SDL_GetError());
    } else {
        g_ev_base = SDL_RegisterEvents(4);
        int v = SDL_GetVersion();
        rt_log("gfx: SDL %d.%d.%d, video driver %s", v / 1000000, v / 1000 % 1000, v % 1000,
               SDL_GetCurrentVideoDriver());
        g_video_ok = g_ev_base != 0;
        note_usable_bounds();
        catch_lost_display();
        // The handler just calls getpid and kill, both of which are allowed inside a signal
        // handler.
        struct sigaction sa{};
        sa.sa_handler = hangup_as_term;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, nullptr);
    }
    plat_event_set(&g_video_ready);
    if (!g_video_ok)
        return;
    for (;;) {
        SDL_Event e;
        // Without events the wait ends after 100 ms and the idle hook runs. The screen-keep hook
        // runs on every pass, so it is called at least about ten times a second unless an event
        // handler takes longer.
        if (SDL_WaitEventTimeout(&e, 100))
            handle(&e);
        else if (input_sdl_idle)
            input_sdl_idle();
        if (input_sdl_screen_keep)
            input_sdl_screen_keep();
    }
}

// Returns only once the window thread has reported, so g_video_ok and the error text are settled
// by then.
void start_thread(void*)
{
    plat_event_init(&g_video_ready, 1, 0);
    if (!plat_thread_spawn(window_main, nullptr, "window", 0))
        rt_fatal("gfx: cannot start the window thread");
    plat_event_wait(&g_video_ready);
}

void video_start(void) { plat_once(&g_thread_once, start_thread, nullptr); }

int on_window_thread(void) { return g_window_tid.load() == plat_thread_id(); }

void push_user(uint32_t offset, void* data)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = g_ev_base + offset;
    e.user.data1 = data;
    // Only a lost run request is fatal, because its sender would otherwise wait forever for done.
    // The other requests have no waiter and are dropped.
    if (!SDL_PushEvent(&e) && offset == 0)
        rt_fatal("gfx: cannot reach the window thread (%s)", SDL_GetError());
}

// A self-test event addressed to the window, handled on the window thread.
void handle_cb(void* arg) { handle((const SDL_Event*)arg); }
// run_on_window waits until the event has been handled, so the caller may build it on its own
// stack.
void probe(SDL_Event* e) { run_on_window(handle_cb, e); }

} // namespace

// ---- Pure rules -----------------------------------------------------------------

int wsys_hdr_rule(int has_prop, int enabled, const char* driver, const char* gamescope, const char* hdr_force)
{
    if (!has_prop)
        return -1;
    if (enabled)
        return 1;
    if (driver && strcmp(driver, "x11") == 0 && gamescope)
        return -1;
    if (hdr_force && *hdr_force && strcmp(hdr_force, "0") != 0)
        return -1;
    return 0;
}

// Returns the driver to force, or null to leave the choice to SDL. line receives the text to log
// and is empty when Steam named no driver. With HDR not off and hdr_display 1 the result is null;
// with hdr_display 0 or -1 it is steam_driver.
const char* gfx_steam_video_plan(const char* steam_driver, const char* hdr, int hdr_display, char* line, size_t n)
{
    if (n)
        line[0] = 0;
    if (!steam_driver)
        return nullptr;
    int hdr_off = hdr && strcmp(hdr, "off") == 0;
    if (!hdr_off && hdr_display == 1) {
        snprintf(line, n,
                 "gfx: started by Steam in a Wayland session with a display in HDR: native Wayland keeps HDR, Steam "
                 "may not give the controller to the game (QELT_HDR=off for SDL's %s driver)",
                 steam_driver);
        return nullptr;
    }
    snprintf(line, n,
             "gfx: started by Steam in a Wayland session, SDR (%s): SDL's %s driver, so Steam sees the window take "
             "the focus (QELT_STEAM_X11=0 for native Wayland)",
             hdr_off ? "QELT_HDR off" : "no display in HDR", steam_driver);
    return steam_driver;
}

// ---- Start and requests -------------------------------------------------------------

void run_on_window(void (*fn)(void*), void* arg)
{
    video_start();
    if (on_window_thread()) {
        fn(arg);
        return;
    }
    if (!g_video_ok)
        rt_fatal("gfx: cannot reach the window thread (%s)", SDL_GetError());
    RunReq r{fn, arg, {}};
    plat_event_init(&r.done, 1, 0);
    push_user(0, &r);
    plat_event_wait(&r.done);
}

int wsys_open(void)
{
    video_start();
    if (!g_video_ok)
        return 0;
    if (!g_win)
        run_on_window(open_window, nullptr);
    return open_ok.load();
}

VkSurfaceKHR wsys_surface(VkInstance inst)
{
    video_start();
    if (!g_video_ok)
        return VK_NULL_HANDLE;
    SurfaceReq r{inst, VK_NULL_HANDLE};
    run_on_window(make_surface, &r);
    return r.surface;
}

// Writes at most max names and returns how many; further ones are cut off without notice. The
// strings belong to SDL and must not be freed.
int gfx_window_vk_extensions(const char** out, int max)
{
    video_start();
    if (!g_video_ok || max <= 0)
        return 0;
    Uint32 n = 0;
    const char* const* names = SDL_Vulkan_GetInstanceExtensions(&n);
    if (!names) {
        rt_log("gfx: SDL_Vulkan_GetInstanceExtensions failed (%s)", SDL_GetError());
        return 0;
    }
    int k = 0;
    for (; k < (int)n && k < max; k++)
        out[k] = names[k];
    return k;
}

int gfx_window_vk_presentable(VkInstance inst, VkPhysicalDevice pd, uint32_t family)
{
    video_start();
    if (!g_video_ok)
        return 0;
    return SDL_Vulkan_GetPresentationSupport(inst, pd, family) ? 1 : 0;
}

// Only a failed init_video passes this buffer on to be filled, so a failure to load Vulkan still
// gives null here.
const char* gfx_window_failed(void) { return g_video_err[0] ? g_video_err : nullptr; }

// Queues the request and returns without waiting. Nothing needs doing before the window exists, as
// open_window reads the settings itself.
void gfx_window_apply_settings(void)
{
    if (g_win)
        push_user(1, nullptr);
}
void gfx_window_request_close(void)
{
    if (g_win)
        push_user(2, nullptr);
}
void gfx_window_request_restart(void)
{
    if (g_win)
        push_user(3, nullptr);
}

// ---- Window facts --------------------------------------------------------------------

void wsys_client_size(int* w, int* h)
{
    *w = *h = 0;
    if (g_win && !SDL_GetWindowSizeInPixels(g_win, w, h))
        *w = *h = 0;
}

// A hidden window counts as minimized; a window that does not exist does not.
int wsys_minimized(void)
{
    return g_win && (SDL_GetWindowFlags(g_win) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
}

namespace {
struct ResizeReq {
    int w, h;
};
void resize_cb(void* arg)
{
    auto* r = (ResizeReq*)arg;
    if (!g_win)
        return;
    int pw, ph;
    size_in_points(r->w, r->h, &pw, &ph);
    SDL_SetWindowSize(g_win, pw, ph);
    SDL_SyncWindow(g_win);
}
} // namespace

void wsys_resize(int w, int h)
{
    ResizeReq r{w, h};
    run_on_window(resize_cb, &r);
}

// Both levels are 0 unless the result is 1, so they mean something only when HDR is on.
int wsys_hdr_of(SDL_Window* window, float* sdr_white, float* headroom)
{
    *sdr_white = 0;
    *headroom = 0;
    if (!window)
        return -1;
    SDL_PropertiesID p = window_props(window);
    int has = p && SDL_HasProperty(p, SDL_PROP_WINDOW_HDR_ENABLED_BOOLEAN);
    int on = has && SDL_GetBooleanProperty(p, SDL_PROP_WINDOW_HDR_ENABLED_BOOLEAN, false);
    int r = wsys_hdr_rule(has, on, video_driver(), plat_env("GAMESCOPE_WAYLAND_DISPLAY"), cfg_get("QELT_HDR_FORCE"));
    if (r == 1) {
        *sdr_white = SDL_GetFloatProperty(p, SDL_PROP_WINDOW_SDR_WHITE_LEVEL_FLOAT, 0.0f);
        *headroom = SDL_GetFloatProperty(p, SDL_PROP_WINDOW_HDR_HEADROOM_FLOAT, 0.0f);
    }
    return r;
}

int wsys_hdr(float* sdr_white, float* headroom) { return wsys_hdr_of(g_win, sdr_white, headroom); }

SDL_Window* gfx_window_sdl(void) { return g_win; }

double gfx_window_sdl_density(void) { return g_density_milli.load() / 1000.0; }

// Gives the size in pixels of the display the window is on. When it returns 0, *w and *h are left
// unwritten.
int gfx_window_monitor_size(int* w, int* h)
{
    if (!g_win)
        return 0;
    const SDL_DisplayMode* m = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(g_win));
    if (!m)
        return 0;
    float d = m->pixel_density > 0 ? m->pixel_density : 1.0f;
    *w = (int)(m->w * d + 0.5f);
    *h = (int)(m->h * d + 0.5f);
    return 1;
}

// Tries the real window first, then the configured size when windowed, then the primary display's
// desktop mode when fullscreen. Only the last case starts video, so a windowed size asked for
// early may be the default not yet fitted to the display.
int gfx_window_shape(int* w, int* h)
{
    *w = *h = 0;
    if (g_win) {
        int pw = 0, ph = 0;
        if (SDL_GetWindowSizeInPixels(g_win, &pw, &ph) && ph > 0) {
            *w = pw;
            *h = ph;
            return 1;
        }
    }
    if (!gfx_cfg_fullscreen()) {
        gfx_cfg_window_size(w, h);
        return *h > 0;
    }
    video_start();
    if (!g_video_ok)
        return 0;
    const SDL_DisplayMode* m = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay());
    if (!m)
        return 0;
    float d = m->pixel_density > 0 ? m->pixel_density : 1.0f;
    *w = (int)(m->w * d + 0.5f);
    *h = (int)(m->h * d + 0.5f);
    return *h > 0;
}

int gfx_window_lines(void)
{
    int w, h;
    return gfx_window_shape(&w, &h) ? h : 0;
}

int gfx_cfg_fullscreen(void) { return cfg_bool("QELT_FULLSCREEN"); }

// QELT_WINDOW_SIZE when it is a size the table takes, else the table's
// default, shrunk to fit the display once video is up.
void gfx_cfg_window_size(int* w, int* h)
{
    // Writes the outputs only for a size within 640 to 7680 by 360 to 4320, so a rejected text
    // leaves the caller's values alone: "1280x720" is taken, "600x400" is not.
    auto read = [](const char* t, int* pw, int* ph) {
        int a = 0, b = 0;
        if (!t || sscanf(t, "%dx%d", &a, &b) != 2 || a < 640 || a > 7680 || b < 360 || b > 4320)
            return 0;
        *pw = a;
        *ph = b;
        return 1;
    };
    // A valid size chosen by the user is used as it is; only the default goes through
    // gfx_window_fit.
    if (read(cfg_get("QELT_WINDOW_SIZE"), w, h))
        return;
    const CfgMeta* m = cfg_meta("WINDOW_SIZE");
    int dw = 1920, dh = 1080;
    read(m ? m->def : nullptr, &dw, &dh);
    gfx_window_fit(dw, dh, g_usable_w.load(), g_usable_h.load(), w, h);
}

void gfx_window_fit(int def_w, int def_h, int usable_w, int usable_h, int* w, int* h)
{
    *w = def_w;
    *h = def_h;
    // 64-bit arithmetic keeps the multiplication by 9 from overflowing.
    int64_t max_w = (int64_t)usable_w * 9 / 10, max_h = (int64_t)usable_h * 9 / 10;
    if (usable_w <= 0 || usable_h <= 0 || (def_w <= max_w && def_h <= max_h))
        return;
    // The aspect in lowest terms: the fitted size keeps it exactly.
    int a = def_w, b = def_h;
    // Euclid's algorithm leaves the greatest common divisor in a; for 1920 and 1080 it is 120,
    // giving the aspect 16:9.
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    int64_t aw = def_w / a, ah = def_h / a;
    // The largest whole multiple of the aspect that fits both ways. Usable bounds of 1920 x 1040
    // allow 1728 x 936, so k is min(108, 104) = 104 and the size is 1664 x 936.
    int64_t k = std::min(max_w / aw, max_h / ah);
    *w = (int)(k * aw);
    *h = (int)(k * ah);
    if (*w < 640 || *h < 360) {
        // The smallest size the setting takes, in the same aspect.
        int64_t k0 = std::max((640 + aw - 1) / aw, (360 + ah - 1) / ah);
        *w = (int)(k0 * aw);
        *h = (int)(k0 * ah);
    }
}

// ---- Self-test events -----------------------------------------------------------------

void wsys_probe_focus(int in)
{
    if (!g_win)
        return;
    SDL_Event e;
    SDL_zero(e);
    e.type = in ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
    e.window.windowID = SDL_GetWindowID(g_win);
    e.window.timestamp = SDL_GetTicksNS();
    probe(&e);
}

// Sends the press and then the release, each handled to the end before the next, so the key is not
// left held down.
void wsys_probe_escape(void)
{
    if (!g_win)
        return;
    for (int down = 1; down >= 0; down--) {
        SDL_Event e;
        SDL_zero(e);
        e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.windowID = SDL_GetWindowID(g_win);
        e.key.timestamp = SDL_GetTicksNS();
        e.key.scancode = SDL_SCANCODE_ESCAPE;
        e.key.key = SDLK_ESCAPE;
        e.key.down = down ? true : false;
        probe(&e);
    }
}

// Returns 1 when a left click was delivered at the window's top left corner, and 0 when where is 2
// or there is no window.
int wsys_probe_click(int where)
{
    if (where == 2 || !g_win)
        return 0;
    for (int down = 1; down >= 0; down--) {
        SDL_Event e;
        SDL_zero(e);
        e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.windowID = SDL_GetWindowID(g_win);
        e.button.timestamp = SDL_GetTicksNS();
        e.button.button = SDL_BUTTON_LEFT;
        e.button.down = down ? true : false;
        e.button.clicks = 1;
        e.button.x = 0;
        e.button.y = 0;
        probe(&e);
    }
    return 1;
}
