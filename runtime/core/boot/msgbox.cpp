// Message boxes of start-up and the program icon. Boxes are shown only where a
// display exists, so a run on a headless machine neither waits for one nor
// fails for its lack.
#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/base/host.h"
#include "core/boot/modes.h"
#include "platform/platform.h"

#ifdef QELT_HAVE_SDL3
#include <SDL3/SDL.h>
#endif

int rt_have_display(void)
{
    const char* x = plat_env("DISPLAY");
    const char* w = plat_env("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

#ifdef QELT_HAVE_SDL3
namespace {

constexpr const char* kBoxThread = "message box";

struct BoxReq {
    const char* text;
    PlatEvent closed;
};

// SDL shows an X11 box from a child process that it forks from the box's
// thread (the child bears the thread's name): a box left open when the run
// goes on would outlive the run, so those children are ended.
void end_box_children(void)
{
    DIR* d = opendir("/proc");
    if (!d)
        return;
    pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char path[300], st[512];
        snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FILE* f = fopen(path, "re");
        if (!f)
            continue;
        size_t n = fread(st, 1, sizeof st - 1, f);
        fclose(f);
        st[n] = 0;
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        const char* open = strchr(st, '(');
        const char* close = strrchr(st, ')');
        int ppid = 0;
        char state = 0;
        if (!open || !close || sscanf(close + 1, " %c %d", &state, &ppid) != 2 || ppid != (int)self)
            continue;
        if ((size_t)(close - open - 1) == strlen(kBoxThread) && memcmp(open + 1, kBoxThread, strlen(kBoxThread)) == 0)
            kill((pid_t)atoi(e->d_name), SIGKILL);
    }
    closedir(d);
}

void show_box(void* arg)
{
    auto* r = (BoxReq*)arg;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Qelt", r->text, nullptr);
    plat_event_set(&r->closed);
}

} // namespace
#endif

extern "C" void rt_message_box(const char* text)
{
#ifdef QELT_HAVE_SDL3
    if (!rt_have_display())
        return;
    // A timed run must end in its time, with nobody there to close the box:
    // the box waits on a thread of its own, the caller at most that long.
    double s = rt_config()->seconds;
    if (s <= 0) {
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Qelt", text, nullptr);
        return;
    }
    // Never freed: the box's thread may still run when the caller goes on.
    char* copy = strdup(text);
    auto* r = new BoxReq{copy ? copy : text, {}};
    plat_event_init(&r->closed, 1, 0);
    if (!plat_thread_spawn(show_box, r, kBoxThread, 0)) {
        show_box(r);
        return;
    }
    if (!plat_event_wait_ns(&r->closed, (uint64_t)(s * 1e9))) {
        rt_log("boot: the message box was not closed within the run's %g s; going on", s);
        end_box_children();
    }
#else
    (void)text;
#endif
}

#ifdef QELT_HAVE_SDL3
namespace {

// The icon: a ring on a transparent ground, drawn once.
const uint8_t* icon_pixels(void)
{
    static uint8_t px[128 * 128 * 4];
    static bool made = false;
    if (!made) {
        for (int y = 0; y < 128; y++)
            for (int x = 0; x < 128; x++) {
                int dx = x - 64, dy = y - 64, d2 = dx * dx + dy * dy;
                uint8_t* p = px + (y * 128 + x) * 4;
                bool ring = d2 >= 40 * 40 && d2 <= 58 * 58;
                bool dot = d2 <= 18 * 18;
                p[0] = ring ? 0x2a : 0xf0;
                p[1] = ring ? 0x8c : 0xb0;
                p[2] = ring ? 0xd8 : 0x30;
                p[3] = (ring || dot) ? 0xff : 0x00;
            }
        made = true;
    }
    return px;
}

} // namespace

void app_icon_set(SDL_Window* w)
{
    SDL_Surface* s = SDL_CreateSurfaceFrom(128, 128, SDL_PIXELFORMAT_ABGR8888,
                                           (void*)icon_pixels(), 512);
    if (!s)
        return;
    SDL_SetWindowIcon(w, s);
    SDL_DestroySurface(s);
}
#endif
