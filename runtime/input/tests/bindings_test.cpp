// Bindings: binding values read into the live map and written back, the
// bindings page's edits, keyboard sticks, and the key names against SDL's own.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "input/input.h"

namespace {

int key(const char* name)
{
    for (int k = 1; k < INPUT_KEYS; k++)
        if (strcmp(input_key_name(k), name) == 0)
            return k;
    ADD_FAILURE() << "no key " << name;
    return 0;
}

int action(const char* name)
{
    for (int a = 0; a < INPUT_ACTIONS; a++)
        if (strcmp(input_action_name(a), name) == 0)
            return a;
    ADD_FAILURE() << "no action " << name;
    return -1;
}

int pad(const char* name)
{
    for (int p = 1; p < INPUT_PAD_BUTTONS; p++)
        if (strcmp(input_pad_name(p), name) == 0)
            return p;
    ADD_FAILURE() << "no pad " << name;
    return 0;
}

std::string line(const InputMap& m, const char* act)
{
    char out[512];
    input_map_line(&m, action(act), out, sizeof out);
    return out;
}

std::vector<std::string> keys_of(const InputMap& m, const char* act)
{
    uint8_t k[96];
    int n = input_map_keys_of(&m, action(act), k, 96);
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
        r.push_back(input_key_name(k[i]));
    return r;
}

std::vector<std::string> pads_of(const InputMap& m, const char* act, int layout)
{
    uint8_t p[48];
    int n = input_map_pads_of(&m, action(act), layout, p, 48);
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
        r.push_back(input_pad_name(p[i]));
    return r;
}

using V = std::vector<std::string>;

struct Bindings : ::testing::Test {
    void SetUp() override { input_map_reset(); }
    void TearDown() override { input_map_reset(); }
};

TEST_F(Bindings, DefaultsWriteNoLines)
{
    for (int a = 0; a < INPUT_ACTIONS; a++) {
        char out[64] = "x";
        input_map_line(&input_map, a, out, sizeof out);
        EXPECT_STREQ(out, "") << input_action_name(a);
    }
    EXPECT_EQ(keys_of(input_map, "A"), (V{"space", "enter", "e"}));
    EXPECT_EQ(pads_of(input_map, "A", 0), V{"east"});
    EXPECT_EQ(pads_of(input_map, "A", 1), V{"south"});
}

// A binding value through the live map and back out as the page would save it.
TEST_F(Bindings, ValuesReadIntoTheMapAndWrittenBack)
{
    struct {
        const char* action;
        const char* value;
        int applied;
        const char* line;   // the action's value written back
        V keys, pads0, pads1;
    } cases[] = {
        {"A", "key:space", 1, "key:space", {"space"}, {}, {}},
        {"A", "key:space, pad:default", 1, "key:space, pad:default", {"space"}, {"east"}, {"south"}},
        {"X", "none", 1, "none", {}, {}, {}},
        {"A", "  KEY: Space ,\tpad:West\r", 1, "key:space, pad:west", {"space"}, {"west"}, {"west"}},
        {"B", "key:default, pad:north, pad:zl", 1, "key:default, pad:north, pad:zl", {"lshift", "backspace"},
         {"north", "zl"}, {"north", "zl"}},
        {"ZR", "pad:default", 1, "pad:default", {}, {"zr"}, {"zr"}},
        {"LSTICK_UP", "pad:north", 0, "", {"w"}, {}, {}},               // stick directions take keys only
        {"LSTICK_UP", "key:i, pad:south", 1, "key:i", {"i"}, {}, {}},
        {"A", "key:nosuchkey, pad:nosuchpad", 0, "", {"space", "enter", "e"}, {"east"}, {"south"}},
        {"A", "", 0, "", {"space", "enter", "e"}, {"east"}, {"south"}},
        {"a", "key:q, key:q", 1, "key:q, key:q", {"q", "q"}, {}, {}},   // names in any case; duplicates kept
        {"SHAKE", "key:f9", 1, "key:f9", {"f9"}, {}, {}},
        {"MUTE", "key:default", 1, "", {"backslash"}, {}, {}},
    };
    for (auto& c : cases) {
        input_map_reset();
        EXPECT_EQ(input_map_bind(c.action, c.value), c.applied) << c.action << " = " << c.value;
        std::string act = c.action;
        for (auto& ch : act)
            ch = (char)toupper(ch);
        EXPECT_EQ(line(input_map, act.c_str()), c.line) << c.value;
        EXPECT_EQ(keys_of(input_map, act.c_str()), c.keys) << c.value;
        EXPECT_EQ(pads_of(input_map, act.c_str(), 0), c.pads0) << c.value;
        EXPECT_EQ(pads_of(input_map, act.c_str(), 1), c.pads1) << c.value;
    }
    EXPECT_EQ(input_map_bind("NOPE", "key:a"), 0);
}

TEST_F(Bindings, ValuesAreCutAt255Characters)
{
    // The 256th character starts a key name that is not read whole.
    std::string v(247, ' ');
    v += "key:q,key:a";   // "key:a" begins at 254 and is cut to "ke"
    EXPECT_EQ(input_map_bind("A", v.c_str()), 1);
    EXPECT_EQ(keys_of(input_map, "A"), V{"q"});
}

TEST_F(Bindings, KeyEditsFollowThePage)
{
    InputMap m = input_map;
    // Y's only key becomes e, taken from A, which keeps space and enter.
    EXPECT_EQ(input_map_set_key(&m, action("Y"), 0, key("e")), action("A"));
    EXPECT_EQ(keys_of(m, "Y"), V{"e"});
    EXPECT_EQ(keys_of(m, "A"), (V{"space", "enter"}));
    uint8_t down[96] = {};
    down[key("mouse_l")] = 1;
    InputMap live = input_map;
    input_map = m;
    EXPECT_EQ(input_map_buttons(down), 0u);   // mouse_l is bound to nothing now
    input_map = live;

    // A slot past the end appends; clearing a slot past the end does nothing.
    m = input_map;
    EXPECT_EQ(input_map_set_key(&m, action("L"), 5, key("k")), -1);
    EXPECT_EQ(keys_of(m, "L"), (V{"q", "k"}));
    EXPECT_EQ(input_map_set_key(&m, action("L"), 7, 0), -1);
    EXPECT_EQ(keys_of(m, "L"), (V{"q", "k"}));
    // Putting the action's own key in another slot moves it.
    EXPECT_EQ(input_map_set_key(&m, action("L"), 1, key("q")), -1);
    EXPECT_EQ(keys_of(m, "L"), (V{"k", "q"}));
}

TEST_F(Bindings, KeyEditOnAFullMapKeepsItFull)
{
    // The settings may bind one key several times; an action that so holds all
    // 96 entries has no room for another key, whichever slot the page asks for.
    InputMap m{};
    for (int i = 0; i < INPUT_MAP_KEYS; i++)
        m.keys[m.nkeys++] = {(uint8_t)key("a"), (uint8_t)action("A")};
    for (int slot : {(int)INPUT_MAP_KEYS, INPUT_MAP_KEYS + 7}) {
        EXPECT_EQ(input_map_set_key(&m, action("A"), slot, key("b")), -1);
        EXPECT_EQ(m.nkeys, INPUT_MAP_KEYS);
        EXPECT_EQ(keys_of(m, "A"), V(INPUT_MAP_KEYS, "a"));
    }
    // A slot inside the list still takes the new key.
    EXPECT_EQ(input_map_set_key(&m, action("A"), 3, key("b")), -1);
    V want(INPUT_MAP_KEYS, "a");
    want[3] = "b";
    EXPECT_EQ(keys_of(m, "A"), want);
}

TEST_F(Bindings, PadEditsSwapAndReconcileLayouts)
{
    InputMap m = input_map;
    EXPECT_EQ(input_map_set_pad(&m, action("A"), 0, pad("south")), action("B"));
    EXPECT_EQ(pads_of(m, "A", 0), V{"south"});
    EXPECT_EQ(pads_of(m, "B", 0), V{"east"});
    EXPECT_EQ(pads_of(m, "A", 1), V{"south"});   // both copied into layout 1
    EXPECT_EQ(pads_of(m, "B", 1), V{"east"});
    EXPECT_EQ(pads_of(m, "X", 1), V{"north"});   // the face buttons follow layout 0
    EXPECT_EQ(line(m, "A"), "key:default, pad:south");

    // Pad 0 leaves the action without a pad in that layout; nobody loses one.
    m = input_map;
    EXPECT_EQ(input_map_set_pad(&m, action("L"), 1, 0), -1);
    EXPECT_EQ(pads_of(m, "L", 1), V{});
    EXPECT_EQ(pads_of(m, "L", 0), V{});   // the edited action is copied too
    EXPECT_EQ(line(m, "L"), "key:default");
}

TEST_F(Bindings, KeyboardSticks)
{
    struct {
        std::vector<const char*> held;
        int stick;
        int32_t x, y;
    } cases[] = {
        {{"w", "d"}, 0, 23170, 23170}, {{"w"}, 0, 0, 32767}, {{"w", "s"}, 0, 0, 0},
        {{"a", "s"}, 0, -23170, -23170}, {{"up", "right"}, 1, 23170, 23170}, {{"down"}, 1, 0, -32767},
        {{"w"}, 1, 0, 0},
    };
    for (auto& c : cases) {
        uint8_t down[96] = {};
        for (const char* k : c.held)
            down[key(k)] = 1;
        int32_t v[2];
        input_map_stick(down, c.stick, v);
        EXPECT_EQ(v[0], c.x) << c.held[0];
        EXPECT_EQ(v[1], c.y) << c.held[0];
    }
    // Stick directions and MUTE never come out of input_map_buttons; SHAKE does.
    ASSERT_EQ(input_map_bind("SHAKE", "key:g"), 1);
    uint8_t down[96] = {};
    down[key("w")] = down[key("backslash")] = down[key("g")] = 1;
    EXPECT_EQ(input_map_buttons(down), 1ull << 25);
}

// Key indices map to the scancodes that SDL's own name table gives.
TEST(KeyNames, ScancodesAreSdls)
{
    struct {
        const char* ours;
        const char* sdl;
    } names[] = {
        {"a", "A"}, {"z", "Z"}, {"0", "0"}, {"1", "1"}, {"9", "9"}, {"space", "Space"}, {"tab", "Tab"},
        {"lshift", "Left Shift"}, {"lctrl", "Left Ctrl"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"},
        {"right", "Right"}, {"enter", "Return"}, {"backspace", "Backspace"}, {"rshift", "Right Shift"},
        {"rctrl", "Right Ctrl"}, {"lalt", "Left Alt"}, {"capslock", "CapsLock"}, {"insert", "Insert"},
        {"delete", "Delete"}, {"home", "Home"}, {"end", "End"}, {"pageup", "PageUp"}, {"pagedown", "PageDown"},
        {"f2", "F2"}, {"f5", "F5"}, {"f7", "F7"}, {"f9", "F9"}, {"f12", "F12"}, {"num0", "Keypad 0"},
        {"num5", "Keypad 5"}, {"num9", "Keypad 9"}, {"num_add", "Keypad +"}, {"num_sub", "Keypad -"},
        {"num_mul", "Keypad *"}, {"num_div", "Keypad /"}, {"num_decimal", "Keypad ."}, {"minus", "-"},
        {"equals", "="}, {"lbracket", "["}, {"rbracket", "]"}, {"semicolon", ";"}, {"apostrophe", "'"},
        {"comma", ","}, {"period", "."}, {"slash", "/"}, {"backslash", "\\"}, {"grave", "`"},
    };
    for (auto& n : names) {
        SDL_Scancode sc = SDL_GetScancodeFromName(n.sdl);
        ASSERT_NE(sc, SDL_SCANCODE_UNKNOWN) << n.sdl;
        EXPECT_EQ(input_sdl_key((int)sc), key(n.ours)) << n.ours;
    }
    // Keys without an index: the mouse buttons have no scancode, F1 and F8 no key.
    EXPECT_EQ(input_sdl_key(SDL_SCANCODE_F1), 0);
    EXPECT_EQ(input_sdl_key(SDL_SCANCODE_F8), 0);
    EXPECT_EQ(input_sdl_key(0), 0);
    EXPECT_EQ(input_sdl_key(600), 0);
}

}  // namespace
