// Polls of several players from several threads at once while the pads thread
// serves snapshots and rumble is queued: every poll sees a whole snapshot (a
// pressed button with its player only); and pads traded from the menu while
// player 1 is polled. Also run under helgrind (input.pads_helgrind).
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>

#include "input/input.h"
#include "platform/platform.h"

namespace {

template <class F>
PlatThread* start(F* f, const char* name)
{
    return plat_thread_new([](void* a) { (*(F*)a)(); }, f, name);
}

TEST(PadsThreads, PollsFromManyThreads)
{
    setenv("QELT_VIRTUAL_PADS", "2", 1);
    ASSERT_EQ(input_player_mask(), 3u);
    int n = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&n);
    SDL_Joystick* p2 = n >= 2 ? SDL_OpenJoystick(ids[1]) : nullptr;
    SDL_free(ids);
    ASSERT_NE(p2, nullptr);
    SDL_SetJoystickVirtualButton(p2, SDL_GAMEPAD_BUTTON_START, true);
    SDL_UpdateJoysticks();
    std::atomic<int> stop{0}, bad{0}, polls{0};
    auto poller = [&] {
        while (!stop.load()) {
            for (int p = 0; p < 3; p++) {
                uint64_t b;
                int32_t lx, ly, rx, ry;
                input_poll_player(p, &b, &lx, &ly, &rx, &ry);
                if (p != 1 && b)
                    bad.fetch_add(1);
                input_rumble(p, 100, 100, 10);
            }
            polls.fetch_add(1);
        }
    };
    PlatThread* t[3];
    for (auto& x : t)
        x = start(&poller, "poller");
    // At least 300 ms and a dozen rounds of polls (slow under helgrind on a
    // loaded machine), at most 20 s.
    plat_sleep_ms(300);
    for (int i = 0; i < 2000 && polls.load() <= 10; i++)
        plat_sleep_ms(10);
    stop.store(1);
    for (auto* x : t)
        plat_thread_join(x);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(polls.load(), 10);
    uint64_t b;
    int32_t lx, ly, rx, ry;
    input_poll_player(1, &b, &lx, &ly, &rx, &ry);
    EXPECT_EQ(b, 1ull << 10);   // START is PLUS
}

// The menu trades the pads of players 1 and 2 while the game polls player 1:
// the trade gives player 1 a new pad (whose layout is chosen afresh) while the
// poll reads the layout it chose for the old one.
TEST(PadsThreads, TradesWhilePlayerOneIsPolled)
{
    setenv("QELT_VIRTUAL_PADS", "2", 1);
    ASSERT_EQ(input_player_mask(), 3u);
    std::atomic<int> stop{0}, polls{0};
    auto poller = [&] {
        while (!stop.load()) {
            uint64_t b;
            int32_t lx, ly, rx, ry;
            input_poll(&b, &lx, &ly, &rx, &ry);
            polls.fetch_add(1);
            plat_yield();
        }
    };
    PlatThread* t = start(&poller, "poller");
    int traded = 0;
    for (int i = 0; i < 2000 && (traded < 20 || polls.load() < 20); i++) {
        traded += input_pad_swap(0, 1);
        plat_yield();
    }
    if (traded % 2)
        traded += input_pad_swap(0, 1);
    stop.store(1);
    plat_thread_join(t);
    EXPECT_EQ(traded % 2, 0);
    EXPECT_GE(traded, 20);
    EXPECT_EQ(input_player_mask(), 3u);
}

}  // namespace
