// Message boxes of start-up and the program icon. Boxes are shown only where a
// display exists, so a run on a headless machine neither waits for one nor
// fails for its lack.
#include <stdint.h>
#include <stdlib.h>

#include "core/boot/modes.h"
#include "platform/platform.h"

#ifdef QELT_HAVE_SDL3
#include <SDL3/SDL.h>
#endif

namespace {

bool have_display(void)
{
    const char* x = plat_env("DISPLAY");
    const char* w = plat_env("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

} // namespace

extern "C" void rt_message_box(const char* text)
{
#ifdef QELT_HAVE_SDL3
    if (have_display())
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Qelt", text, nullptr);
#else
    (void)text;
    (void)have_display;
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
