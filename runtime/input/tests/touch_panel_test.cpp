// The touch panel: window fractions to the panel, finger slots, and the
// start/held/end attributes the game's fills see, one sample after another.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "input/input.h"
#include "input/input_internal.h"

namespace {

constexpr uint64_t kMs = 1000000ull;

struct Touch : ::testing::Test {
    uint64_t now = 1000 * kMs;
    void SetUp() override
    {
        unsetenv("QELT_TOUCH");
        unsetenv("QELT_INPUT");
        touch_test_reset();
    }
    InputTouchState fill()
    {
        InputTouchState st;
        memset(&st, 0x5a, sizeof st);
        now += 16 * kMs;
        input_touch_fill((uint8_t*)&st, now);
        return st;
    }
    // The (finger, attributes) pairs of one fill, in entry order.
    std::vector<std::pair<uint32_t, uint32_t>> seen()
    {
        InputTouchState st = fill();
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (int i = 0; i < st.count; i++)
            v.push_back({st.touch[i].finger, st.touch[i].attributes});
        return v;
    }
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
};

TEST_F(Touch, WindowFractionsToThePanel)
{
    const float full[4] = {0, 0, 1, 1}, boxed[4] = {0.125f, 0, 0.75f, 1}, none[4] = {0, 0, 0, 1};
    struct {
        const float* pic;
        float nx, ny;
        int in;
        float px, py;
    } cases[] = {
        {full, 0, 0, 1, 0, 0},
        {full, 0.5f, 0.5f, 1, 640, 360},
        {full, 1, 0.5f, 0, 0, 0},           // the right edge is outside
        {full, 0.5f, 1, 0, 0, 0},
        {full, -0.001f, 0.5f, 0, 0, 0},
        {boxed, 0.125f, 0.25f, 1, 0, 180},  // the picture's left edge is x 0
        {boxed, 0.5f, 0.5f, 1, 640, 360},
        {boxed, 0.1f, 0.5f, 0, 0, 0},       // the black bar
        {boxed, 0.9f, 0.5f, 0, 0, 0},
        {none, 0.5f, 0.5f, 0, 0, 0},        // no picture
        {full, NAN, 0.5f, 0, 0, 0},
    };
    for (auto& c : cases) {
        float px = -1, py = -1;
        EXPECT_EQ(input_touch_panel(c.pic, c.nx, c.ny, &px, &py), c.in) << c.nx << "," << c.ny;
        if (c.in) {
            EXPECT_FLOAT_EQ(px, c.px);
            EXPECT_FLOAT_EQ(py, c.py);
        }
    }
}

TEST_F(Touch, FillsCarryTimePositionAndDiameters)
{
    InputTouchState st = fill();
    EXPECT_EQ(st.sampling, 1);
    EXPECT_EQ(st.count, 0);
    const uint8_t* raw = (const uint8_t*)&st;
    for (size_t i = 8; i < sizeof st; i++)
        ASSERT_EQ(raw[i], 0) << i;

    input_touch_event(42, 1, 1300.7f, -3.0f);   // clamped to the panel
    input_touch_event(43, 1, 12.9f, 719.99f);
    st = fill();
    EXPECT_EQ(st.sampling, 2);
    ASSERT_EQ(st.count, 2);
    EXPECT_EQ(st.touch[0].delta_ns, 16 * kMs);
    EXPECT_EQ(st.touch[0].x, 1279);
    EXPECT_EQ(st.touch[0].y, 0);
    EXPECT_EQ(st.touch[1].x, 12);
    EXPECT_EQ(st.touch[1].y, 719);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(st.touch[i].finger, (uint32_t)i);
        EXPECT_EQ(st.touch[i].diameter_x, 30);
        EXPECT_EQ(st.touch[i].diameter_y, 30);
        EXPECT_EQ(st.touch[i].angle, 0);
    }
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(st.touch[i].finger, 0u) << i;   // unused entries stay zero
}

TEST_F(Touch, FirstFillHasNoDelta)
{
    input_touch_event(1, 1, 10, 10);
    InputTouchState st = fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].delta_ns, 0u);
}

TEST_F(Touch, StartHeldAndEndOneSampleAfterAnother)
{
    // A held touch: start, held, held, end.
    input_touch_event(5, 1, 100, 100);
    EXPECT_EQ(seen(), (Seen{{0, 1}}));
    input_touch_event(5, 1, 110, 100);   // a move is no new touch
    EXPECT_EQ(seen(), (Seen{{0, 0}}));
    input_touch_event(5, 0, 0, 0);
    EXPECT_EQ(seen(), (Seen{{0, 2}}));
    EXPECT_EQ(seen(), Seen{});

    // A quick tap between two fills: a start, then an end.
    input_touch_event(6, 1, 200, 200);
    input_touch_event(6, 0, 0, 0);
    EXPECT_EQ(seen(), (Seen{{0, 1}}));
    EXPECT_EQ(seen(), (Seen{{0, 2}}));
    EXPECT_EQ(seen(), Seen{});
}

TEST_F(Touch, SeventeenthFingerIsIgnored)
{
    for (uint64_t f = 0; f < 17; f++)
        input_touch_event(100 + f, 1, (float)f, 0);
    InputTouchState st = fill();
    ASSERT_EQ(st.count, 16);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(st.touch[i].finger, (uint32_t)i);
        EXPECT_EQ(st.touch[i].x, i);
        EXPECT_EQ(st.touch[i].attributes, 1u);
    }
    input_touch_event(116, 0, 0, 0);   // the ignored one lifts: nothing changes
    EXPECT_EQ(fill().count, 16);
    input_touch_lift_all();
    st = fill();
    ASSERT_EQ(st.count, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(st.touch[i].attributes, 2u) << i;
    EXPECT_EQ(fill().count, 0);
}

// With every other slot held, a second tap lands in the slot whose end the game
// has not read yet: it starts in the sample after that end, even when it was
// already over by then.
TEST_F(Touch, SecondTapInTheSameSlotWaitsForTheEnd)
{
    for (uint64_t f = 0; f < 15; f++)
        input_touch_event(100 + f, 1, 1, 1);
    input_touch_event(1, 1, 300, 400);   // slot 15
    fill();
    input_touch_event(1, 0, 0, 0);
    input_touch_event(2, 1, 500, 600);   // no free slot: the lifted one
    input_touch_event(2, 0, 0, 0);
    auto slot15 = [&](InputTouchState st) {
        for (int i = 0; i < st.count; i++)
            if (st.touch[i].finger == 15)
                return std::make_pair(st.touch[i].attributes, st.touch[i].x);
        return std::make_pair(99u, -1);
    };
    EXPECT_EQ(slot15(fill()), std::make_pair(2u, 300));   // the first tap ends
    EXPECT_EQ(slot15(fill()), std::make_pair(1u, 500));   // the second starts
    EXPECT_EQ(slot15(fill()), std::make_pair(2u, 500));   // and ends
    EXPECT_EQ(slot15(fill()).first, 99u);
}

SDL_Event finger(SDL_EventType type, SDL_FingerID id, float x, float y, SDL_TouchID touch = 7)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.tfinger.touchID = touch;
    e.tfinger.fingerID = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

TEST_F(Touch, SdlFingersInsideThePicture)
{
    // The picture is the whole window until a present places it.
    SDL_Event e = finger(SDL_EVENT_FINGER_DOWN, 9, 0.25f, 0.5f);
    touch_sdl_event(&e, nullptr);
    InputTouchState st = fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].x, 320);
    EXPECT_EQ(st.touch[0].y, 360);

    // Sliding out of the picture leaves the finger at its last place inside.
    e = finger(SDL_EVENT_FINGER_MOTION, 9, 1.5f, 0.5f);
    touch_sdl_event(&e, nullptr);
    st = fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].x, 320);
    EXPECT_EQ(st.touch[0].attributes, 0u);

    // Fingers SDL made from the mouse are not fingers.
    e = finger(SDL_EVENT_FINGER_DOWN, 10, 0.5f, 0.5f, SDL_MOUSE_TOUCHID);
    touch_sdl_event(&e, nullptr);
    EXPECT_EQ(fill().count, 1);

    // A finger that comes down outside the picture does not touch.
    e = finger(SDL_EVENT_FINGER_DOWN, 11, 0.5f, -0.2f);
    touch_sdl_event(&e, nullptr);
    EXPECT_EQ(fill().count, 1);

    e = finger(SDL_EVENT_FINGER_CANCELED, 9, 0, 0);
    touch_sdl_event(&e, nullptr);
    EXPECT_EQ(seen(), (Seen{{0, 2}}));
}

TEST_F(Touch, TouchOffTakesNoNewFingersButEndsHeldOnes)
{
    SDL_Event e = finger(SDL_EVENT_FINGER_DOWN, 9, 0.5f, 0.5f);
    touch_sdl_event(&e, nullptr);
    fill();
    setenv("QELT_INPUT", "none", 1);   // touch mode 0
    e = finger(SDL_EVENT_FINGER_DOWN, 10, 0.5f, 0.5f);
    touch_sdl_event(&e, nullptr);
    e = finger(SDL_EVENT_FINGER_UP, 9, 0.5f, 0.5f);
    touch_sdl_event(&e, nullptr);
    unsetenv("QELT_INPUT");
    EXPECT_EQ(seen(), (Seen{{0, 2}}));
    EXPECT_EQ(seen(), Seen{});
}

TEST_F(Touch, FocusLossLiftsEveryFinger)
{
    for (SDL_FingerID f = 1; f <= 3; f++) {
        SDL_Event e = finger(SDL_EVENT_FINGER_DOWN, f, 0.1f * (float)f, 0.5f);
        touch_sdl_event(&e, nullptr);
    }
    fill();
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_WINDOW_FOCUS_LOST;
    touch_sdl_event(&e, nullptr);
    EXPECT_EQ(seen(), (Seen{{0, 2}, {1, 2}, {2, 2}}));
}

SDL_Event mouse(SDL_EventType type, float x, float y, Uint8 button = SDL_BUTTON_LEFT, SDL_MouseID which = 1)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    if (type == SDL_EVENT_MOUSE_MOTION) {
        e.motion.which = which;
        e.motion.x = x;
        e.motion.y = y;
    } else {
        e.button.which = which;
        e.button.button = button;
        e.button.x = x;
        e.button.y = y;
    }
    return e;
}

// The left button as a finger (touch mode 2) in a 400 x 200 window.
TEST_F(Touch, LeftButtonActsAsAFinger)
{
    setenv("QELT_MOUSE_TOUCH", "1", 1);
    setenv("QELT_KEYBOARD_MOUSE", "1", 1);
    int mode = input_touch_mode();
    unsetenv("QELT_MOUSE_TOUCH");
    unsetenv("QELT_KEYBOARD_MOUSE");
    if (mode != 2)
        GTEST_SKIP() << "the input core has no mouse touch mode in this build";
    setenv("QELT_MOUSE_TOUCH", "1", 1);
    if (!getenv("DISPLAY") || !SDL_InitSubSystem(SDL_INIT_VIDEO))
        GTEST_SKIP() << "no display";
    SDL_Window* w = SDL_CreateWindow("touch test", 400, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(w, nullptr) << SDL_GetError();
    struct {
        SDL_Event e;
        int count;          // touches in the next fill, -1: no fill
        uint32_t attr;
        int x, y;
    } steps[] = {
        {mouse(SDL_EVENT_MOUSE_MOTION, 100, 100), 0, 0, 0, 0},                      // not held: no finger
        {mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 100, 100, SDL_BUTTON_RIGHT), 0, 0, 0, 0},
        {mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 100, 50, SDL_BUTTON_LEFT, SDL_TOUCH_MOUSEID), 0, 0, 0, 0},
        {mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 100, 50), 1, 1, 320, 180},
        {mouse(SDL_EVENT_MOUSE_MOTION, 200, 100), 1, 0, 640, 360},
        {mouse(SDL_EVENT_MOUSE_MOTION, 500, 100), 1, 0, 640, 360},                  // outside: stays
        {mouse(SDL_EVENT_MOUSE_BUTTON_UP, 500, 100), 1, 2, 640, 360},
        {mouse(SDL_EVENT_MOUSE_MOTION, 100, 100), 0, 0, 0, 0},                      // released: no finger
    };
    for (auto& st : steps) {
        touch_sdl_event(&st.e, w);
        InputTouchState f = fill();
        EXPECT_EQ(f.count, st.count) << st.e.type;
        if (f.count == 1 && st.count == 1) {
            EXPECT_EQ(f.touch[0].attributes, st.attr) << st.e.type;
            EXPECT_EQ(f.touch[0].x, st.x) << st.e.type;
            EXPECT_EQ(f.touch[0].y, st.y) << st.e.type;
        }
    }
    unsetenv("QELT_MOUSE_TOUCH");
    SDL_DestroyWindow(w);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
