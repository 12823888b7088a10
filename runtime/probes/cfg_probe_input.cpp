// The input-mapping checks of "--probe-cfg": the rumble curve, key and mouse
// bindings, the two pad layouts, bind lines, edits of a map copy and the key
// echo, all against the input layer's pure functions and its live map.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "input/input.h"
#include "probes/cfg_probe_input.h"

namespace {

// Feeds fixed keys, pad buttons, mouse counts and rumble values to the input layer and compares
// the results with exact numbers or narrow bounds. cfg_probe_input stores the caller's failure
// counter, resets the live map and runs the groups in order. Bind lines change the live map, so
// layout_checks leaves a binding behind that bind_checks has to reset, while edit_checks works on
// copies. Only failures are printed.
int* g_fails;

void check(bool ok, const char* text)
{
    if (!ok) {
        fprintf(stderr, "FAIL cfg: %s\n", text);
        ++*g_fails;
    }
}

// Key codes start at 1, which leaves 0 for "no key". An unknown name gives 0, and edit_checks
// passes the same 0 to clear a key slot.
int key(const char* name)
{
    for (int k = 1; k < INPUT_KEYS; k++)
        if (strcmp(input_key_name(k), name) == 0)
            return k;
    return 0;
}

// Unlike keys, actions count from 0, so an unknown name has to be -1.
int action(const char* name)
{
    for (int a = 0; a < INPUT_ACTIONS; a++)
        if (strcmp(input_action_name(a), name) == 0)
            return a;
    return -1;
}

// Physical buttons by position, used as indexes into Pads::d. EAST, WEST and NORTH follow as 2, 3
// and 4.
enum { SOUTH = 1, EAST, WEST, NORTH, ZR_PAD = 16, START = 9 };

// Held keys by name (a fresh array each call).
struct Keys {
    // One byte per key code, 1 for held, in the form input_map_buttons and input_map_stick take.
    uint8_t d[INPUT_KEYS] = {};
    Keys(std::initializer_list<const char*> names)
    {
        for (const char* n : names)
            d[key(n)] = 1;
    }
};

struct Pads {
    uint8_t d[INPUT_PAD_BUTTONS] = {};
    Pads(std::initializer_list<int> ids)
    {
        // The ids index the array directly, so each must be below INPUT_PAD_BUTTONS.
        for (int i : ids)
            d[i] = 1;
    }
};

// Stick 0 is the left one and 1 the right one; positive y is up. The comparison is exact, rounding
// included.
bool stick_is(const Keys& k, int stick, int32_t x, int32_t y)
{
    int32_t v[2];
    input_map_stick(k.d, stick, v);
    return v[0] == x && v[1] == y;
}

void rumble_checks()
{
    check(rumble_motor(0, 0.6f, 1.3f) == 0 && rumble_motor(0.5f, 0.6f, 0) == 0,
          "rumble: zero amplitude or strength is silent");
    check(rumble_motor(1.0f, 0.6f, 3.0f) == 65535 && rumble_motor(5.0f, 1.0f, 1.0f) == 65535,
          "rumble: saturates at 65535");
    // A quarter of 65535 is about 16384, and the bounds allow roughly 2.5 % either way.
    uint16_t lin = rumble_motor(0.25f, 1, 1);
    check(lin >= 16001 && lin <= 16799, "rumble: curve 1, strength 100% is linear");
    check(rumble_motor(0.1f, 1.0f, 1.3f) < rumble_motor(0.1f, 0.6f, 1.3f), "rumble: curve lifts weak values");
    check(rumble_motor(0.3f, 0.6f, 1.0f) < rumble_motor(0.3f, 0.6f, 1.3f), "rumble: strength scales");
}

void key_checks()
{
    check(input_map_buttons(Keys{}.d) == 0, "keys: nothing held, no buttons");
    check(input_map_buttons(Keys{"mouse_l"}.d) == 8, "keys: left mouse button is Y");
    // Buttons come back as a bit mask: 256 for ZL plus 8 for Y. Z and the right mouse button share
    // one bit, so holding both still adds 256 once.
    check(input_map_buttons(Keys{"mouse_l", "z", "mouse_r"}.d) == 264, "keys: right mouse button and Z both press ZL");
    // Five keys, five bits: 16384 + 2048 + 1024 + 512 + 16 = 19984.
    check(input_map_buttons(Keys{"x", "tab", "m", "lctrl", "3"}.d) == 19984,
          "keys: X ZR, Tab Plus, M Minus, Left Ctrl stick click, 3 D-pad right");
    check(stick_is(Keys{"w"}, 0, 0, 32767), "keys: W is left stick up");
    // 32767 divided by the square root of 2 is 23170 when rounded, so the diagonal is no longer
    // than a straight push.
    check(stick_is(Keys{"w", "a"}, 0, -23170, 23170), "keys: W A is a diagonal on the unit circle");
    check(stick_is(Keys{"w", "a", "s", "d"}, 0, 0, 0), "keys: opposite keys cancel");
    check(stick_is(Keys{"left"}, 1, -32767, 0), "keys: left arrow is right stick left");
    check(stick_is(Keys{"left"}, 0, 0, 0), "keys: arrows leave the left stick alone");
    int32_t v[2];
    // 30 counts in 1/60 s are 1800 a second, and 60 % of 32767 is 19660, so full deflection is at
    // 3000 counts a second. At 1/30 s the same counts are 900 a second, 30 %, or 9830.
    input_mouse_stick(30, 0, 1.0 / 60, 1, v);
    check(v[0] == 19660 && v[1] == 0, "mouse: 30 counts in 1/60 s is 60% right");
    // Mouse counts grow downwards and the stick grows upwards, so a negative count must give a
    // positive y.
    input_mouse_stick(0, -10, 1.0 / 60, 1, v);
    check(v[0] == 0 && v[1] >= 1, "mouse: moving up is stick up");
    input_mouse_stick(30, 0, 1.0 / 30, 1, v);
    check(v[0] == 9830, "mouse: the same counts over twice the time are half the deflection");
    input_mouse_stick(15, 0, 1.0 / 60, 2, v);
    check(v[0] == 19660, "mouse: doubling sensitivity halves the counts needed (15 counts at 2 = 30 at 1)");
    input_mouse_stick(1000, 1000, 1.0 / 60, 1, v);
    // The limit is 32768 squared, which leaves one unit for rounding above 32767. The 64-bit
    // products keep the sum from overflowing if the clamp should fail.
    check((int64_t)v[0] * v[0] + (int64_t)v[1] * v[1] <= 1073741824, "mouse: clamped to the unit circle");
    input_mouse_stick(30, 0, 1.0 / 60, 0, v);
    check(v[0] == 0 && v[1] == 0, "mouse: sensitivity 0 is off");
}

// Layout 0 is Nintendo and 1 is Xbox. The bits are A 1, B 2, X 4 and Y 8.
void layout_checks()
{
    check(input_pad_layout_pick("auto", 1) == 0 && input_pad_layout_pick(nullptr, 0) == 1,
          "pad layout: automatic is Nintendo for an east button labelled A, Xbox otherwise");
    check(input_pad_layout_pick("Xbox", 1) == 1 && input_pad_layout_pick("nintendo", 0) == 0,
          "pad layout: a set layout wins over the labels");
    Pads sn{SOUTH, NORTH};
    // In layout 0 south is B and north is X, 2 + 4 = 6. In layout 1 they are A and Y, 1 + 8 = 9.
    check(input_map_pad_buttons(sn.d, 0) == 6 && input_map_pad_buttons(sn.d, 1) == 9,
          "pad layout: south and north are B and X by position, A and Y on Xbox");
    check(input_map_pad_buttons(Pads{ZR_PAD, START}.d, 1) == 1536, "pad layout: Xbox keeps the other buttons");
    // West keeps its own X, 4, and gains A, 1, which makes 5. The binding stays in the live map
    // after this group.
    check(input_map_bind("A", "pad:west") != 0 && input_map_pad_buttons(Pads{WEST}.d, 1) == 5,
          "pad layout: a bind line adds its physical button in every layout");
    check(input_map_pad_buttons(Pads{SOUTH}.d, 1) == 0, "pad layout: a bind line replaces the layout's own button");
}

void bind_checks()
{
    // Drops the binding of A to the west button that layout_checks left behind.
    input_map_reset();
    // The line still counts as accepted with 1, although its pad entry has no effect on a stick
    // direction.
    check(input_map_bind("LSTICK_UP", "key:i, pad:south") == 1, "bind: a stick direction takes keys, skips pad entries");
    int32_t v[2];
    input_map_stick(Keys{"i"}.d, 0, v);
    check(v[1] == 32767, "bind: I moves forward after bind_LSTICK_UP = key:i");
    input_map_stick(Keys{"w"}.d, 0, v);
    check(v[1] == 0, "bind: W no longer moves forward");
    check(input_map_bind("A", "key:default, pad:north") == 1, "bind: key:default with a pad entry");
    // North is Y on Xbox, so together with the added A it gives 8 + 1 = 9.
    check(input_map_buttons(Keys{"e"}.d) == 1 && input_map_pad_buttons(Pads{NORTH}.d, 1) == 9,
          "bind: key:default keeps E, pad:north adds the top button in every layout");
    // B sits east on Xbox and south on Nintendo; pad:default has to follow the layout, and both
    // give bit 2.
    check(input_map_bind("B", "key:j, pad:default") == 1 && input_map_pad_buttons(Pads{EAST}.d, 1) == 2 &&
              input_map_pad_buttons(Pads{SOUTH}.d, 0) == 2,
          "bind: pad:default keeps each layout's own button");
}

// Compares the bind line written for an action. An empty line means the action is at its defaults,
// while "none" means it has no binding.
bool line_is(const InputMap* m, const char* act, const char* want)
{
    char out[256];
    input_map_line(m, action(act), out, sizeof out);
    return strcmp(out, want) == 0;
}

// Both the number of buttons and their order must match want, which may hold at most 8.
bool pads_are(const InputMap* m, const char* act, int layout, std::initializer_list<int> want)
{
    uint8_t out[8];
    int n = input_map_pads_of(m, action(act), layout, out, 8);
    if (n != (int)want.size())
        return false;
    int i = 0;
    for (int w : want)
        if (out[i++] != w)
            return false;
    return true;
}

void edit_checks()
{
    input_map_reset();
    // The edits go to this copy only, so assigning input_map again further down is enough to start
    // afresh.
    InputMap copy = input_map;
    check(line_is(&copy, "ZR", ""), "edit: an action at its defaults needs no line");
    // The arguments are the action, the key slot and the new key. The result is the index of the
    // action that lost the key, here 9 for ZR, or -1 if none did.
    check(input_map_set_key(&copy, action("A"), 0, key("f")) == 9, "edit: F taken from ZR");
    check(line_is(&copy, "A", "key:f, key:enter, key:e, pad:default"),
          "edit: A's line is key:f, key:enter, key:e, pad:default");
    check(line_is(&copy, "ZR", "key:x, pad:default"), "edit: ZR keeps X");
    check(input_map_set_key(&copy, action("ZL"), 1, 0) == -1, "edit: clearing a key takes from no one");
    uint8_t out[8];
    int n = input_map_keys_of(&copy, action("ZL"), out, 8);
    check(n == 1 && out[0] == key("mouse_r"), "edit: ZL keeps its first key only");

    copy = input_map;
    // South belongs to A on Xbox, so A loses it and its index 0 is returned. In exchange A gets
    // west, the button X had.
    check(input_map_set_pad(&copy, action("X"), 1, SOUTH) == 0, "edit: south swaps X with A (Xbox layout)");
    check(pads_are(&copy, "A", 1, {WEST}), "edit: A takes X's west button");
    // The edit was made for Xbox, yet layout 0 now gives the same buttons: B is east there too,
    // where its own default is south.
    check(pads_are(&copy, "A", 0, {WEST}) && pads_are(&copy, "B", 0, {EAST}),
          "edit: the face buttons are pinned in every layout after a gamepad edit");
    check(line_is(&copy, "X", "key:default, pad:south"), "edit: X's line is key:default, pad:south");
    // Taking west back returns south to A. With the defaults restored the pinning must end as
    // well, so A is east again in layout 0.
    input_map_set_pad(&copy, action("X"), 1, WEST);
    check(line_is(&copy, "A", "") && pads_are(&copy, "A", 0, {EAST}),
          "edit: swapping back restores every layout's defaults");

    copy = input_map;
    input_map_set_key(&copy, action("LSTICK_UP"), 0, 0);
    check(line_is(&copy, "LSTICK_UP", "none"), "edit: a stick direction without keys is none");
}

void echo_checks()
{
    // This state carries over from step to step, so the calls below form one sequence and cannot
    // be reordered.
    InputKeyEcho e{};
    auto step = [&](int32_t px, int32_t py, int32_t kx, int32_t ky, int32_t* out) {
        int32_t pad[2] = {px, py};
        out[0] = kx;
        out[1] = ky;
        // Takes the left stick in pad and changes the arrow-key deflection in out in place.
        input_key_echo(&e, pad, out);
    };
    int32_t k[2];
    step(20000, 0, 32767, 0, k);
    check(k[0] == 0, "key echo: an arrow with the left stick at 61 % that way is dropped");
    // The stick is back at rest but the key is still held, so the drop must last.
    step(0, 0, 32767, 0, k);
    check(k[0] == 0, "key echo: dropped until the key is released");
    // An all-zero step stands for letting go of the key, which ends the drop before the next
    // press.
    step(0, 0, 0, 0, k);
    step(0, 0, 32767, 0, k);
    check(k[0] == 32767, "key echo: an arrow with the stick at rest moves the camera");
    step(-20000, 0, 0, 0, k);
    step(-20000, 0, 32767, 0, k);
    check(k[0] == 32767, "key echo: an arrow against the left stick moves the camera");
    // Releases the arrows while the stick moves up, so the diagonal in the next step is a new
    // press on both axes.
    step(0, 20000, 0, 0, k);
    step(0, 20000, 23170, 23170, k);
    check(k[0] == 23170 && k[1] == 0, "key echo: per axis, up dropped with the stick up, right kept");
}

}  // namespace

void cfg_probe_input(int* fails)
{
    // Has to come first, since check adds to the counter through this pointer.
    g_fails = fails;
    // The expected numbers hold for the default bindings only, so whatever was bound before must
    // go.
    input_map_reset();
    rumble_checks();
    key_checks();
    layout_checks();
    bind_checks();
    edit_checks();
    echo_checks();
    input_map_reset();
}
