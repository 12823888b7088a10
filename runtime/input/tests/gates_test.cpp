// The merged poll's pure steps: menu, overlay and hack chords, the mouse
// stick, the key echo, and stick scaling with dead zones.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <vector>

#include "input/input.h"
#include "input/input_core.h"

namespace {

constexpr uint64_t LCLICK = 1ull << 4, RCLICK = 1ull << 5, R = 1ull << 7, ZL = 1ull << 8, ZR = 1ull << 9,
                   PLUS = 1ull << 10, MINUS = 1ull << 11, A = 1ull << 0;

struct Gates : ::testing::Test {
    void TearDown() override
    {
        unsetenv("QELT_MENU_SHORTCUT");
        unsetenv("QELT_HACK_PAD");
    }
};

// One poll of a gate: the buttons in, the edge and the buttons out.
struct Step {
    uint64_t in;
    int edge;
    uint64_t out;
};

TEST_F(Gates, MenuShortcutPerMode)
{
    struct {
        const char* mode;
        std::vector<Step> steps;
        std::vector<int> guide;   // per step, for "guide"
    } cases[] = {
        {"sticks",
         {{LCLICK, 0, LCLICK}, {LCLICK | RCLICK | A, 1, A}, {LCLICK | RCLICK, 0, 0}, {RCLICK | A, 0, A},
          {A, 0, A}, {LCLICK | RCLICK, 1, 0}},
         {}},
        {"minus_plus", {{PLUS | MINUS, 1, 0}, {MINUS, 0, 0}, {0, 0, 0}, {LCLICK | RCLICK, 0, LCLICK | RCLICK}}, {}},
        {"guide", {{A, 1, A}, {A, 0, A}, {0, 0, 0}, {0, 1, 0}}, {1, 1, 0, 1}},
    };
    for (auto& c : cases) {
        setenv("QELT_MENU_SHORTCUT", c.mode, 1);
        int held = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            uint64_t b = c.steps[i].in;
            int32_t sticks[4] = {1, 2, 3, 4};
            int g = c.guide.empty() ? 0 : c.guide[i];
            EXPECT_EQ(input_menu_gate(&held, 0, &b, sticks, g), c.steps[i].edge) << c.mode << " step " << i;
            EXPECT_EQ(b, c.steps[i].out) << c.mode << " step " << i;
            EXPECT_EQ(sticks[3], 4);
        }
    }
    // An open menu zeroes buttons and sticks but still reports the edge.
    setenv("QELT_MENU_SHORTCUT", "sticks", 1);
    int held = 0;
    uint64_t b = LCLICK | RCLICK | A;
    int32_t sticks[4] = {1, 2, 3, 4};
    EXPECT_EQ(input_menu_gate(&held, 1, &b, sticks, 0), 1);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(sticks[0] | sticks[1] | sticks[2] | sticks[3], 0);
}

TEST_F(Gates, OverlayNeverFiresAfterTheSticksMenuChord)
{
    setenv("QELT_MENU_SHORTCUT", "sticks", 1);
    int menu = 0, overlay = 0;
    for (int i = 0; i < 3; i++) {
        uint64_t b = LCLICK | RCLICK;
        int32_t sticks[4] = {};
        input_menu_gate(&menu, 0, &b, sticks, 0);
        EXPECT_EQ(input_overlay_gate(&overlay, &b), 0);
    }
    setenv("QELT_MENU_SHORTCUT", "guide", 1);
    uint64_t b = LCLICK | RCLICK;
    EXPECT_EQ(input_overlay_gate(&overlay, &b), 1);
    EXPECT_EQ(b, 0u);
}

TEST_F(Gates, HackChords)
{
    const int all[3] = {1, 1, 1};
    struct {
        const char* pad;
        std::vector<Step> steps;   // edge column: the returned bits
    } cases[] = {
        // Turbo held with MINUS+ZR; releasing ZR ends it while MINUS stays hidden.
        {"minus", {{MINUS | ZR | A, 1, A}, {MINUS | ZR, 1, 0}, {MINUS, 0, 0}, {0, 0, 0}, {MINUS, 0, MINUS}}},
        {"minus", {{MINUS | ZL, 2, 0}, {MINUS | R | ZL, 6, 0}, {R, 4, 0}}},
        {"lstick", {{LCLICK | ZR, 1, 0}, {MINUS | ZR, 1, MINUS}}},
        {"off", {{MINUS | ZR, 0, MINUS | ZR}}},
    };
    for (auto& c : cases) {
        setenv("QELT_HACK_PAD", c.pad, 1);
        int latch[3] = {};
        for (size_t i = 0; i < c.steps.size(); i++) {
            uint64_t b = c.steps[i].in;
            EXPECT_EQ(input_hack_gate(latch, &b, all), (uint32_t)c.steps[i].edge) << c.pad << " step " << i;
            EXPECT_EQ(b, c.steps[i].out) << c.pad << " step " << i;
        }
    }
    // A disabled chord passes its buttons through and forgets its latch.
    setenv("QELT_HACK_PAD", "minus", 1);
    const int turbo_only[3] = {1, 0, 0};
    int latch[3] = {0, 1, 0};
    uint64_t b = MINUS | ZL;
    EXPECT_EQ(input_hack_gate(latch, &b, turbo_only), 0u);
    EXPECT_EQ(b, MINUS | ZL);
    EXPECT_EQ(latch[1], 0);
}

TEST(MouseStick, ScalesByTimeAndSensitivity)
{
    struct {
        int32_t dx, dy;
        double dt;
        float sens;
        int32_t x, y;
    } cases[] = {
        {30, 0, 1.0 / 60, 1, 19660, 0},   // 30 x 32767 / 50, by hand
        {0, 10, 1.0 / 60, 1, 0, -6553},   // down is stick down
        {30, 0, 0, 1, 0, 0},
        {30, 0, -1, 1, 0, 0},
        {30, 0, 1.0 / 60, -1, 0, 0},
        {3000, 0, 1.0 / 60, 1, 32767, 0},   // clamped onto the circle
    };
    for (auto& c : cases) {
        int32_t v[2];
        input_mouse_stick(c.dx, c.dy, c.dt, c.sens, v);
        EXPECT_EQ(v[0], c.x) << c.dx << " " << c.dt;
        EXPECT_EQ(v[1], c.y) << c.dx << " " << c.dt;
    }
    int32_t v[2];
    input_mouse_stick(1000, -1000, 1.0 / 60, 1, v);
    EXPECT_NEAR(hypot(v[0], v[1]), 32767, 1.0);
    EXPECT_EQ(v[0], v[1]);
}

TEST(KeyEcho, DropsOnlyDirectionsThatStartWithThePadThatWay)
{
    InputKeyEcho e{};
    struct {
        int32_t pad[2], key[2], out[2];
    } steps[] = {
        {{20000, 0}, {32767, 0}, {0, 0}},        // starts with the pad that way: dropped
        {{0, 0}, {32767, 0}, {0, 0}},            // still the same press
        {{0, 0}, {-32767, 0}, {-32767, 0}},      // a new direction is judged anew
        {{8191, 0}, {0, 0}, {0, 0}},
        {{8191, 0}, {32767, 0}, {32767, 0}},     // 8191 is not beyond the threshold
        {{0, -9000}, {32767, -32767}, {32767, 0}},   // per axis: x kept, y dropped
    };
    for (auto& s : steps) {
        int32_t k[2] = {s.key[0], s.key[1]};
        input_key_echo(&e, s.pad, k);
        EXPECT_EQ(k[0], s.out[0]) << (&s - steps);
        EXPECT_EQ(k[1], s.out[1]) << (&s - steps);
    }
}

TEST(Sticks, DeadZoneAndScale)
{
    const float dz = 0.08f;
    struct {
        int16_t x, y;
        int32_t ox, oy;
    } cases[] = {
        {0, 0, 0, 0},
        {2621, 0, 0, 0},                 // 2621 / 32767 = 0.07999: inside the zone
        {32767, 0, 32767, 0},
        {-32768, 0, -32767, 0},          // raised to -32767
        {0, -32768, 0, 32767},           // SDL's up is the game's +y
        {0, 32767, 0, -32767},
        {23170, 23170, 23170, -23170},   // full diagonal keeps its direction, length 32767
        {32767, 32767, 23170, -23170},   // beyond the circle: clamped
    };
    for (auto& c : cases) {
        int32_t v[2];
        stick_scale(c.x, c.y, dz, v);
        EXPECT_NEAR(v[0], c.ox, 1) << c.x << "," << c.y;
        EXPECT_NEAR(v[1], c.oy, 1) << c.x << "," << c.y;
    }
    // Half-way between the zone's edge and full deflection reads half.
    int32_t v[2];
    int16_t half = (int16_t)lround((0.08 + 0.46) * 32767);
    stick_scale(half, 0, dz, v);
    EXPECT_NEAR(v[0], 16384, 2);
    // A stick exactly at the zone's length reads zero.
    stick_scale(3277, 0, 3277.0f / 32767.0f, v);
    EXPECT_EQ(v[0], 0);
}

TEST(Rumble, MotorLevels)
{
    EXPECT_EQ(rumble_motor(0.25f, 1, 1), 16384);   // 65535 x 0.25 + 0.5, truncated
    EXPECT_EQ(rumble_motor(1, 0.6f, 1), 65535);
    EXPECT_EQ(rumble_motor(NAN, 1, 1), 0);
    EXPECT_EQ(rumble_motor(0.5f, 1, -1), 0);
    EXPECT_EQ(rumble_motor(0.5f, 1, 1.3f), 42598);  // 65535 x 0.65 + 0.5
}

}  // namespace
