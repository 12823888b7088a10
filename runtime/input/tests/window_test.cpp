// The game window's own event loop feeds input: a key sent to the window on
// the test display (test.sh's Xvfb) reaches the game's poll. Skipped without
// a display.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "gfx/nvn/host/gfx.h"
#include "input/input.h"
#include "platform/platform.h"

namespace {

// The child's body: opens the game window and sends it a key.
void key_to_window(void)
{
    std::string r;
    setenv("QELT_FULLSCREEN", "0", 1);
    if (!wsys_open() || !gfx_window_sdl()) {
        fprintf(stderr, "no window: %s\n", gfx_window_failed() ? gfx_window_failed() : "?");
        _exit(1);
    }
    SDL_Window* w = gfx_window_sdl();
    SDL_Event e{};
    e.type = SDL_EVENT_WINDOW_FOCUS_GAINED;
    e.window.windowID = SDL_GetWindowID(w);
    SDL_Event k{};
    k.type = SDL_EVENT_KEY_DOWN;
    k.key.windowID = SDL_GetWindowID(w);
    k.key.scancode = SDL_SCANCODE_SPACE;
    k.key.down = true;
    uint64_t b = 0;
    // The display may take the focus away again while the window opens: the
    // focus and the key are sent again until the poll shows the key.
    for (int i = 0; i < 200 && !(b & 1); i++) {
        int32_t lx, ly, rx, ry;
        if (i % 20 == 0) {
            SDL_PushEvent(&e);
            SDL_PushEvent(&k);
        }
        plat_sleep_ms(5);
        input_poll(&b, &lx, &ly, &rx, &ry);
    }
    if (!(b & 1))
        r = "space did not press A\n";
    fputs(r.c_str(), stderr);
    _exit(r.empty() ? 0 : 1);
}

TEST(GameWindow, AKeySentToTheWindowReachesThePoll)
{
    const char* d = getenv("DISPLAY");
    if (!d || !*d)
        GTEST_SKIP() << "no display";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(key_to_window(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
