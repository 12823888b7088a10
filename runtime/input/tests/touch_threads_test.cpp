// The window thread's finger events against the game's fills, as they meet
// in a run: every fill is a valid state and every touch that started ends.
// Also run under helgrind (input.helgrind).
#include <gtest/gtest.h>

#include <atomic>

#include "input/input.h"
#include "platform/platform.h"

namespace {

// A platform thread running f (std::thread's state is checked by UBSan in a
// way helgrind reports as a race of its own).
template <class F>
PlatThread* start(F* f, const char* name)
{
    return plat_thread_new([](void* a) { (*(F*)a)(); }, f, name);
}

TEST(TouchThreads, FillsStayValidWhileFingersMove)
{
    touch_test_reset();
    std::atomic<int> done{0};
    auto events = [&] {
        for (int i = 0; i < 2000; i++) {
            uint64_t f = (uint64_t)(i % 20);
            input_touch_event(f, (i / 20) % 2 == 0, (float)(i % 1280), (float)(i % 720));
        }
        input_touch_lift_all();
        done.store(1);
    };
    PlatThread* window = start(&events, "window");
    int starts = 0, ends = 0, bad = 0;
    uint64_t now = 1000000000ull;
    auto one = [&] {
        InputTouchState st;
        input_touch_fill((uint8_t*)&st, now += 16000000ull);
        if (st.count < 0 || st.count > 16)
            bad++;
        for (int i = 0; i < st.count && i < 16; i++) {
            starts += st.touch[i].attributes == 1;
            ends += st.touch[i].attributes == 2;
            bad += st.touch[i].finger > 15 || st.touch[i].x < 0 || st.touch[i].x > 1279 || st.touch[i].attributes > 2;
        }
    };
    while (!done.load())
        one();
    plat_thread_join(window);
    for (int i = 0; i < 4; i++)
        one();   // the ends still to be reported
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(starts, ends);
    InputTouchState st;
    input_touch_fill((uint8_t*)&st, now + 1);
    EXPECT_EQ(st.count, 0);
}

}  // namespace
