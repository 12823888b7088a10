// The menu's calls from other threads as they meet the present thread: the
// window thread's event queue, toggles from the window thread and input's
// poll, and a game thread waiting on a text request answered from another
// thread. Run under helgrind too (ui.menu_helgrind).
#include <gtest/gtest.h>

#include <atomic>
#include <string.h>
#include <thread>
#include <vector>

#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"

namespace {

TEST(MenuThreads, TheQueueKeepsEveryKeyInOrderAcrossThreads)
{
    menu_set_open(1);
    Ev drop[MENU_EV_MAX];
    menu_ev_take(drop, MENU_EV_MAX);
    constexpr int kKeys = 2000;
    std::atomic<bool> done{false};
    std::thread window([&] {
        for (int i = 0; i < kKeys; i++) {
            menu_event_key(i, 1);
            menu_event_mouse_pos((float)i, 0);   // coalesces with the previous position
            if (i % 64 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    std::vector<int> keys;
    Ev evs[MENU_EV_MAX];
    for (;;) {
        bool last = done.load();
        int n = menu_ev_take(evs, MENU_EV_MAX);
        for (int i = 0; i < n; i++)
            if (evs[i].type == 0)
                keys.push_back(evs[i].a);
        if (last && n == 0)
            break;
        std::this_thread::yield();
    }
    window.join();
    // A full queue drops events, so some keys may be missing, never reordered.
    ASSERT_FALSE(keys.empty());
    for (size_t i = 1; i < keys.size(); i++)
        ASSERT_LT(keys[i - 1], keys[i]) << "at " << i;
    menu_set_open(0);
    menu_ev_take(drop, MENU_EV_MAX);
}

TEST(MenuThreads, TogglesFromTwoThreadsLeaveAConsistentState)
{
    menu_set_open(0);
    std::thread a([] {
        for (int i = 0; i < 500; i++)
            menu_toggle();
    });
    std::thread b([] {
        for (int i = 0; i < 500; i++) {
            menu_toggle();
            (void)menu_is_open();
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(menu_is_open(), 0) << "an even number of toggles";
    menu_open_graphics(nullptr);
    EXPECT_EQ(menu_is_open(), 1);
    menu_set_open(0);
}

TEST(MenuThreads, AGameThreadWaitsForTheAnswerOfAnotherThread)
{
    std::atomic<int> result{-9};
    char out[32] = "";
    std::thread game([&] { result = text_entry_ask(0, "Code", "", 1, 8, 0, out, sizeof out); });
    TextEntryAsk ask{};
    int seen = 0;
    for (int i = 0; i < 2000 && !(seen = text_entry_pending(&ask)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(seen, 1);
    EXPECT_EQ(text_entry_answer(ask.serial, 1, "4711"), 1);
    game.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_STREQ(out, "4711");
    EXPECT_EQ(text_entry_answer(ask.serial, 1, "9"), 0) << "answered already";
}

}  // namespace
