// "--probe-pads": how gamepads are given to the eight players, how players
// trade them, the menu's input gate, the touchpad's menu toggle, the "player 1
// keeps the keyboard" mode and a controller that Steam Input hides, on four
// virtual gamepads of the input layer. SDL input only: no window, GPU or game.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/boot/modes.h"
#include "core/kernel/kernel.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {

// Number of failed lines so far; it decides the final verdict and the exit status.
int failures;
// The four virtual gamepads, opened by probe_pads; who and gate_checks press their buttons through
// these.
SDL_Joystick* vj[4];
constexpr uint64_t kMs = 1000000ull;

// The attribute lets the compiler check the arguments of each call against its format.
void line(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(bool ok, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s: %s\n", ok ? "ok  " : "FAIL", text);
    // Flushed line by line, so the results so far are visible even if the run stops early.
    fflush(stdout);
    failures += !ok;
}

// SDL applies a virtual button only at the next joystick update, so the update belongs to the
// change. The pause gives the pads' thread time to read it.
void set_button(SDL_Joystick* j, int button, bool down)
{
    SDL_SetJoystickVirtualButton(j, button, down);
    SDL_UpdateJoysticks();
    plat_wait_ns(kMs);
}

uint64_t mask_of(int p)
{
    uint64_t b;
    int32_t lx, ly, rx, ry;
    input_poll_player(p, &b, &lx, &ly, &rx, &ry);
    return b;
}

uint64_t poll1(void)
{
    uint64_t b;
    int32_t lx, ly, rx, ry;
    input_poll(&b, &lx, &ly, &rx, &ry);
    return b;
}

// The one player whose mask shows gamepad i's button 0: -1 none, -2 several.
// The pads' thread takes the press in its next round, which a loaded machine
// may delay: look for up to a second, and wait as long for the release to
// leave every player before the next question.
int who(int i)
{
    set_button(vj[i], 0, true);
    int found = -1;
    for (int tries = 0; tries < 1000 && found == -1; tries++) {
        // All eight players are looked at in each round, so a button that reaches two of them is
        // noticed: players 1 and 4 turn found from -1 to 1 and then to -2.
        for (int p = 0; p < 8; p++)
            if (mask_of(p))
                found = found == -1 ? p : -2;
        if (found == -1)
            plat_wait_ns(kMs);
    }
    set_button(vj[i], 0, false);
    for (int tries = 0; tries < 1000; tries++) {
        int any = 0;
        for (int p = 0; p < 8; p++)
            any |= mask_of(p) != 0;
        if (!any)
            break;
        plat_wait_ns(kMs);
    }
    return found;
}

bool trade(int a, int b) { return input_pad_swap(a, b) != 0; }

// Attaches a fifth virtual controller that SDL is told to ignore as a gamepad, and checks that its
// button reaches no player. With no real gamepads, base 0, its motion must still reach player 1.
void steam_hidden_check(int base)
{
    SDL_VirtualJoystickSensorDesc sensors[2] = {{SDL_SENSOR_GYRO, 250.0f}, {SDL_SENSOR_ACCEL, 250.0f}};
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    // Vendor and product must equal the second pair that probe_pads puts in
    // SDL_GAMECONTROLLER_IGNORE_DEVICES; otherwise SDL would offer this as a normal gamepad.
    d.vendor_id = 0x054c;
    d.product_id = 0x0ce6;
    d.naxes = 6;
    d.nbuttons = 26;
    d.nsensors = 2;
    d.sensors = sensors;
    d.name = "hidden DualSense";
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&d);
    SDL_Joystick* j = id ? SDL_OpenJoystick(id) : nullptr;
    if (!j) {
        // Without the controller nothing further can be checked: this counts as one failure and
        // the rest is skipped.
        line(false, "Steam Input: the controller Steam hides is listed (%s)", SDL_GetError());
        if (id)
            SDL_DetachVirtualJoystick(id);
        return;
    }
    line(true, "Steam Input: the controller Steam hides is listed (%s)", "attached");
    // More than a second for the input layer to notice the new device, so that the zero expected
    // below does not merely come from looking too early.
    plat_wait_ns(1100 * kMs);
    poll1();
    SDL_SetJoystickVirtualButton(j, 0, true);
    SDL_UpdateJoysticks();
    plat_wait_ns(kMs);
    uint64_t any = 0;
    for (int p = 0; p < 8; p++)
        any |= mask_of(p);
    SDL_SetJoystickVirtualButton(j, 0, false);
    SDL_UpdateJoysticks();
    plat_wait_ns(kMs);
    line(any == 0, "Steam Input: it is no player's (Steam's virtual gamepad plays for it)");

    if (base == 0) {
        input_motion_start();
        // A quarter turn per second around y, pi/2 rad/s, and 1 G along y. The input layer must
        // turn both to its z axis and its own units: 0.25 rev/s, and -1 G with the sign reversed.
        const float gyro[3] = {0, 1.5707963f, 0}, acc[3] = {0, 9.80665f, 0};
        for (int i = 0; i < 400; i++) {
            uint64_t t = SDL_GetTicksNS();
            // Each sample is handed over at once: SDL 3.2.10 does not grow its
            // queue of virtual sensor samples right (libsdl-org/SDL#13722), so
            // a second queued sample would be written past its end.
            SDL_SendJoystickVirtualSensorData(j, SDL_SENSOR_GYRO, t, gyro, 3);
            SDL_UpdateJoysticks();
            SDL_SendJoystickVirtualSensorData(j, SDL_SENSOR_ACCEL, t, acc, 3);
            SDL_UpdateJoysticks();
            // 4 ms matches the 250 samples a second that the sensors were declared with; 400
            // rounds take at least 1.6 seconds.
            plat_wait_ns(4 * kMs);
        }
        MotionState s{};
        int n = motion_read(motion_player(0), &s, 1, kern_now_ns());
        // If no state comes back both values are 0, which lies outside both tolerances.
        float rz = n == 1 ? s.gyro[2] : 0, az = n == 1 ? s.acc[2] : 0;
        line(n == 1 && fabsf(rz - 0.25f) <= 0.01f && fabsf(az + 1.0f) <= 0.05f,
             "Steam Input: its motion feeds player 1 (rate z %.3f rev/s, acc z %.2f G)", rz, az);
    }
    SDL_CloseJoystick(j);
    SDL_DetachVirtualJoystick(id);
}

// Presses the first virtual gamepad and watches what poll1 sees, so it runs only when that gamepad
// belongs to player 1. The steps share the gamepad's button state and must stay in order.
void gate_checks(void)
{
    SDL_Joystick* g = vj[0];
    set_button(g, 0, true);
    line(poll1() != 0, "a held button reaches the game");
    input_menu(1);
    line(poll1() == 0, "the open menu blocks the game's input");
    input_menu(0);
    line(poll1() == 0, "the button held at the close stays ignored");
    set_button(g, 1, true);
    // Exactly one bit: the newly pressed button gets through while the first, held since before
    // the menu closed, is still left out.
    line(__builtin_popcountll(poll1()) == 1, "another button reaches the game while the first is still held");
    set_button(g, 0, false);
    set_button(g, 1, false);
    // This poll lets the gate see the release; the next press of the same button then counts as
    // new.
    poll1();
    set_button(g, 0, true);
    line(poll1() != 0, "after the release the same button works again");
    set_button(g, 0, false);
    poll1();

    const char* values[3] = {"0", "1", "1"};
    // The setting 0 keeps the menu closed. With 1 the first press opens it and the next one closes
    // it, which also leaves it closed for the checks that follow.
    const int want[3] = {0, 1, 0};
    for (int i = 0; i < 3; i++) {
        plat_setenv("QELT_MENU_TOUCHPAD", values[i]);
        set_button(g, 20, true);
        poll1();
        set_button(g, 20, false);
        poll1();
        line(menu_is_open() == want[i], "QELT_MENU_TOUCHPAD=%s: a touchpad press leaves the menu %s", values[i],
             want[i] ? "open" : "closed");
    }
    plat_setenv("QELT_MENU_TOUCHPAD", "1");
}

}  // namespace

// Player indexes here start at 0, while the printed numbers start at 1. Returns 0 when all lines
// pass, otherwise 1.
int probe_pads(void)
{
    // Each check looks once: its poll waits for the pads' thread's read of
    // the change however late a loaded machine runs that thread.
    input_pads_wait_set(2000000000ull);
    plat_setenv("QELT_VIRTUAL_PADS", "4");
    plat_setenv("QELT_PAD_P2", "0");
    plat_setenv("QELT_KEYBOARD_MOUSE", "0");
    plat_setenv("SDL_GAMECONTROLLER_IGNORE_DEVICES", "0x28de/0x1205,0x054c/0x0ce6");
    // The variables above have to be set before this call: the probe itself neither starts SDL nor
    // attaches the four gamepads that it looks for next.
    input_player_mask();

    int n = 0, nv = 0, base = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&n);
    for (int i = 0; ids && i < n; i++) {
        if (SDL_IsJoystickVirtual(ids[i])) {
            if (nv < 4 && (vj[nv] = SDL_OpenJoystick(ids[i])) != nullptr)
                nv++;
        } else if (nv == 0) {
            // Only real gamepads listed before the first virtual one count, since those take the
            // lower players. With two of them base is 2 and the virtual ones belong to indexes 2
            // to 5.
            base++;
        }
    }
    SDL_free(ids);
    // Four virtual gamepads after base others must fit in eight players, so base may be 4 at most.
    if (nv < 4 || base >= 5) {
        printf("probe-pads: %d virtual gamepads after %d others: not enough to check\n", nv, base);
        return 1;
    }
    printf("probe-pads: %d gamepad(s) of the machine first\n", base);

    for (int k = 0; k < 4; k++)
        line(who(k) == base + k, "gamepad %d is player %d's only", k + 1, base + k + 1);
    line(trade(base, base + 1), "players %d and %d trade", base + 1, base + 2);
    line(who(0) == base + 1 && who(1) == base, "their gamepads follow");
    line(who(2) == base + 2 && who(3) == base + 3, "the others stay");
    {
        bool t = trade(base + 1, base + 3);
        // Gamepad 1 already sits at base + 1 after the first trade, so this second trade takes it
        // on to base + 3 and brings gamepad 4 to base + 1.
        line(t && who(0) == base + 3 && who(3) == base + 1, "players %d and %d trade", base + 2, base + 4);
    }
    {
        // The two trades are undone in reverse order; the initializers run from left to right.
        bool t1 = trade(base + 1, base + 3), t2 = trade(base, base + 1);
        line(t1 && t2, "traded back");
    }
    for (int k = 0; k < 4; k++)
        line(who(k) == base + k, "gamepad %d is player %d's again", k + 1, base + k + 1);
    // Index base + 4 is the first player after the virtual gamepads. With base 4 it would be 8,
    // which is no player.
    if (base != 4) {
        bool t = trade(base + 1, base + 4);
        line(t && who(1) == base + 4, "a gamepad goes to a player without one");
        line(input_pad_can_move_up(base + 1) == 0, "no row to move for the player left without one");
        line(trade(base + 1, base + 4), "and back");
    }
    line(input_pad_can_move_up(base + 1) != 0 && input_pad_can_move_up(0) == 0,
         "player 1 cannot move up, the next can");
    line(!trade(0, 0) && !trade(-1, 1) && !trade(0, 8), "bad indices do nothing");
    {
        bool t = trade(6, 7);
        // Below base 3 the virtual gamepads end at index 5 at most, so players 6 and 7 have none
        // and the trade must be refused.
        if (base < 3)
            line(!t, "two players without a gamepad do nothing");
    }

    // With real gamepads present player 1 is not a virtual one, so the checks that press player
    // 1's buttons are left out.
    if (base != 0) {
        steam_hidden_check(base);
    } else {
        gate_checks();
        steam_hidden_check(0);
        plat_setenv("QELT_PAD_P2", "1");
        input_hotplug();
        // The four gamepads hold indexes 0 to 3, so the one taken from player 1 has to go to index
        // 4, the first free one.
        line(who(0) == 4 && who(1) == 1, "QELT_PAD_P2 on: player 1's gamepad goes to player %d, the free one", 5);
        plat_setenv("QELT_PAD_P2", "0");
        input_hotplug();
        line(who(1) == 0, "QELT_PAD_P2 off: player 2's gamepad comes back to player 1");
    }

    plat_setenv("QELT_PAD_P2", "1");
    // No input_hotplug call comes in between, so the refusal must take effect from the variable
    // alone.
    line(!trade(0, 1) && input_pad_can_move_up(1) == 0, "QELT_PAD_P2: player 1 keeps the keyboard");
    {
        // Trading the same pair twice puts both players back where they were.
        bool t1 = trade(1, 2), t2 = trade(1, 2);
        line(t1 && t2, "QELT_PAD_P2: players 2 and 3 can trade");
    }
    printf("probe-pads: %s\n", failures ? "FAILED" : "passed");
    fflush(stdout);
    return failures ? 1 : 0;
}
