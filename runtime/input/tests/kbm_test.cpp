// Keyboard, mouse and window events as synthetic SDL events on a window of
// SDL's offscreen driver, each case in a fresh child process: focus, Escape
// and the capture, relative-motion remainders, the mouse as a finger, buttons
// held when the capture begins, the screen saver on a hand-moved clock, and
// the hack and flight-recorder keys.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <string>

#include "input/input.h"
#include "input/input_core.h"
#include "gfx/nvn/host/gfx.h"
#include "ui/menu/menu.h"

namespace {

// Runs body in a new process and turns the text it returns into the exit code, empty meaning
// success. Environment changes, the replaced clock, the captured mouse and the open window all end
// with the child, so the tests do not undo them. The snapshot wait is set to 2 s before body makes
// its first input call.
void in_child(const std::function<std::string()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pads_snap_wait_ns = 2000000000ull;
            std::string r = body();
            fputs(r.c_str(), stderr);
            fflush(stderr);
            _exit(r.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// Returns null when the video driver cannot start or no window can be made; the callers test for
// that before they send events.
SDL_Window* window(void)
{
    unsetenv("QELT_VIRTUAL_PADS");
    // SDL reads this hint when the video subsystem starts, so it has to be set before
    // SDL_InitSubSystem.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO))
        return nullptr;
    SDL_Window* w = SDL_CreateWindow("kbm", 320, 180, 0);
    input_sdl_window(w);
    return w;
}

// Hands the event straight to the input layer instead of SDL's queue, so no event loop is needed
// and the next poll already sees the key. SDL's own keyboard state does not change.
void key(SDL_Scancode sc, bool down, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    e.key.repeat = repeat;
    input_sdl_event(&e);
}

// The which argument separates a real mouse from clicks that SDL makes out of touches, which carry
// SDL_TOUCH_MOUSEID.
void button(int b, bool down, SDL_MouseID which = 0)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.button = (Uint8)b;
    e.button.down = down;
    e.button.which = which;
    input_sdl_event(&e);
}

void motion(float dx, float dy)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    input_sdl_event(&e);
}

void focus(bool in)
{
    SDL_Event e{};
    e.type = in ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
    input_sdl_event(&e);
}

struct Poll {
    uint64_t b;
    int32_t lx, ly, rx, ry;
};

// Each call is a complete merged poll that moves the layer's state on: chord latches, key echoes
// and the last device. Polls whose result is dropped in the tests below are therefore steps of the
// scenario and cannot be removed as idle reads.
Poll poll(void)
{
    Poll p{};
    input_poll(&p.b, &p.lx, &p.ly, &p.rx, &p.ry);
    return p;
}

// One line per failed check. The tests append these to r and go on, so one run can report several
// failures.
std::string fail(const char* what, long long got) { return std::string(what) + ": " + std::to_string(got) + "\n"; }

constexpr uint64_t Y = 1ull << 3, ZL = 1ull << 8;

TEST(Kbm, FocusLossReleasesHeldKeys)
{
    in_child([] {
        if (!window())
            return std::string("no offscreen window: ") + SDL_GetError();
        std::string r;
        key(SDL_SCANCODE_W, true);
        // The number in the message comes from a second poll, made only when the check has failed,
        // so it can differ from the value that failed.
        if (poll().ly != 32767)
            r += fail("W before the focus loss", poll().ly);
        if (input_last_device() != 1)
            r += "a key press did not make the keyboard the last device\n";
        // The key-up of a key released in another window does not arrive here, so losing the focus
        // has to let go of all keys. Gaining it back must not restore them: W moves again only
        // after a new key-down.
        focus(false);
        if (poll().ly != 0)
            r += "W is still held without focus\n";
        focus(true);
        if (poll().ly != 0)
            r += "W came back with the focus\n";
        key(SDL_SCANCODE_W, true);
        if (poll().ly != 32767)
            r += "W pressed again does not move\n";
        return r;
    });
}

TEST(Kbm, EscapeReleasesTheCursorAndAClickOrTheMenuCapturesIt)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        // No click has been made yet: handing over the window is enough for the capture to start.
        if (!ikb_captured() || input_cursor_released())
            r += "the focused window did not capture the mouse\n";
        key(SDL_SCANCODE_ESCAPE, true);
        if (!input_cursor_released() || ikb_captured())
            r += "Escape kept the capture\n";
        key(SDL_SCANCODE_ESCAPE, false);
        // A touch also reaches the program as a left click. It must leave the cursor free, while
        // the real click after it captures again.
        button(SDL_BUTTON_LEFT, true, SDL_TOUCH_MOUSEID);
        if (!input_cursor_released())
            r += "a click made from touch captured the mouse\n";
        button(SDL_BUTTON_LEFT, true);
        button(SDL_BUTTON_LEFT, false);
        if (input_cursor_released() || !ikb_captured())
            r += "a click did not capture again\n";
        // Frees the cursor once more, so that the capture checked below can only come from closing
        // the menu.
        key(SDL_SCANCODE_ESCAPE, true);
        key(SDL_SCANCODE_ESCAPE, true, true);   // a repeat changes nothing
        input_menu(1);
        input_menu(0);
        // The idle step runs between a change by the menu or a suspension and its check; Escape
        // and the clicks above are checked without one.
        input_sdl_idle();
        if (input_cursor_released() || !ikb_captured())
            r += "closing the menu did not capture again\n";
        // A suspension takes the capture away only for its duration. Ending it brings the capture
        // back without another click.
        input_cursor_suspend(1);
        input_sdl_idle();
        if (ikb_captured())
            r += "a suspended capture stayed on\n";
        input_cursor_suspend(0);
        input_sdl_idle();
        if (!ikb_captured())
            r += "the capture did not come back after the suspension\n";
        return r;
    });
}

TEST(Kbm, MotionRemaindersAddUp)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        int32_t dx, dy;
        // Throws away motion gathered before the test, so that the sums below start at zero.
        ikb_mouse_take(&dx, &dy);
        int whole[3];
        for (int i = 0; i < 3; i++) {
            // The sums are 0.4, 0.8 and 1.2, so the whole pixels taken are 0, 0 and 1, and 0.2 is
            // left. The y side must mirror this, which rounding towards zero does; rounding down
            // would give -1 at the first event already.
            motion(0.4f, -0.4f);
            ikb_mouse_take(&dx, &dy);
            whole[i] = dx;
            if (dy != -dx)
                r += fail("y against x", dy);
        }
        if (whole[0] != 0 || whole[1] != 0 || whole[2] != 1)
            r += fail("whole pixels at the third event", whole[2]);
        // With the 0.2 left from before the sum is 5.2, so 5 comes out. Cutting each event to
        // whole pixels on its own would give 4.
        motion(2.5f, 0);
        motion(2.5f, 0);
        ikb_mouse_take(&dx, &dy);
        if (dx != 5)
            r += fail("2.5 twice", dx);
        return r;
    });
}

// SDL hands the motion on as it gets it: one that is not a number counts for
// nothing and leaves the remainder usable, a huge or infinite one counts for a
// million pixels, never for a wrapped or undefined conversion.
TEST(Kbm, MotionsThatAreNotNumbersOrHugeAreClamped)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        int32_t dx, dy;
        ikb_mouse_take(&dx, &dy);
        // 3e9 is an ordinary finite float but lies above the int32 maximum of 2147483647, where
        // converting it is undefined in C++. The limit therefore has to apply before the
        // conversion.
        const struct {
            const char* name;
            float x, y;
            int32_t dx, dy;
        } cases[] = {
            {"NaN", NAN, -NAN, 0, 0},
            {"1e30", 1e30f, -1e30f, 1000000, -1000000},
            {"infinite", INFINITY, -INFINITY, 1000000, -1000000},
            {"3e9, past int32", 3e9f, -3e9f, 1000000, -1000000},
        };
        for (const auto& c : cases) {
            motion(c.x, c.y);
            ikb_mouse_take(&dx, &dy);
            if (dx != c.dx || dy != c.dy)
                r += fail(c.name, dx) + fail(c.name, dy);
            // Checks the remainder after the odd value: with nothing left over, 2.5 twice makes
            // exactly 5. A NaN kept in the remainder would spread into each later sum.
            motion(2.5f, 0);
            motion(2.5f, 0);
            ikb_mouse_take(&dx, &dy);
            if (dx != 5 || dy != 0)
                r += fail((std::string(c.name) + ", then 2.5 twice").c_str(), dx);
        }
        return r;
    });
}

TEST(Kbm, MouseButtonsHeldAtTheCaptureWaitForTheirRelease)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        key(SDL_SCANCODE_ESCAPE, true);
        key(SDL_SCANCODE_ESCAPE, false);
        poll();                                 // released: the mouse buttons count for nothing
        button(SDL_BUTTON_RIGHT, true);         // this click captures again
        // The button is still down here, after it has captured the mouse. Without the wait for its
        // release this poll would report ZL for a click that was only meant to take the cursor
        // back.
        if (poll().b & ZL)
            r += "the capturing click pressed its action\n";
        button(SDL_BUTTON_RIGHT, false);
        // Lets a poll see the button up between the two presses; the next press is then an
        // ordinary one and gives ZL.
        poll();
        button(SDL_BUTTON_RIGHT, true);
        if (!(poll().b & ZL))
            r += "the next click does not press ZL\n";
        return r;
    });
}

TEST(Kbm, ALeftClickActingAsAFingerPressesNothing)
{
    in_child([] {
        // Set before the window exists, so the capture is already ruled out when the input layer
        // gets the window.
        setenv("QELT_MOUSE_TOUCH", "1", 1);
        if (!window())
            return std::string("no window");
        std::string r;
        if (input_touch_mode() != 2 || input_cursor_allowed())
            r += "the mouse is not a finger\n";
        button(SDL_BUTTON_LEFT, true);
        // Looks at both ends: the raw held state of the left button, which ikb_down(45) reports in
        // this test, and the Y bit of the merged poll.
        if (ikb_down(45) || (poll().b & Y))
            r += "the finger click pressed Y\n";
        button(SDL_BUTTON_LEFT, false);
        // The setting is changed while running and has to apply to the very next click.
        setenv("QELT_MOUSE_TOUCH", "0", 1);
        button(SDL_BUTTON_LEFT, true);
        if (!ikb_down(45))
            r += "a plain click is not held\n";
        return r;
    });
}

// The time that fake_ms returns; the test moves it by hand, so five minutes pass without waiting.
uint64_t g_ms;
uint64_t fake_ms(void) { return g_ms; }

TEST(Kbm, ScreenSaverFollowsActivity)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        // Replaced before the first call that reads the time, so that no real clock value mixes
        // with the small fake ones.
        ikb_now_ms = fake_ms;
        g_ms = 1000;
        std::string r;
        // Switched on first, so that finding it off afterwards proves that the keep call did it.
        SDL_EnableScreenSaver();
        input_sdl_screen_keep();   // the first call counts as activity
        if (SDL_ScreenSaverEnabled())
            r += "the screen saver stayed on while active\n";
        g_ms += 299999;
        input_sdl_screen_keep();
        if (SDL_ScreenSaverEnabled())
            r += "the screen saver came on before 5 minutes\n";
        // 299999 + 1 = 300000 ms, exactly 5 minutes since the activity: the limit itself already
        // lets the screen saver on.
        g_ms += 1;
        input_sdl_screen_keep();
        if (!SDL_ScreenSaverEnabled())
            r += "the screen saver stayed off after 5 minutes\n";
        input_sdl_screen_keep();
        key(SDL_SCANCODE_A, true);
        input_sdl_screen_keep();
        if (SDL_ScreenSaverEnabled())
            r += "a key press did not keep the screen on\n";
        // Small stick motion is no activity; a full one is.
        g_ms += 400000;
        SDL_Event e{};
        e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
        // The limit is on the size of the deflection, whatever its sign: 11000 is still rest,
        // while -11001 below counts. The clock has moved 400000 ms past the key press, so only new
        // activity can switch the screen saver off.
        e.gaxis.value = 11000;
        input_sdl_event(&e);
        input_sdl_screen_keep();
        if (!SDL_ScreenSaverEnabled())
            r += "a resting stick counted as activity\n";
        e.gaxis.value = -11001;
        input_sdl_event(&e);
        input_sdl_screen_keep();
        if (SDL_ScreenSaverEnabled())
            r += "a pushed stick did not count\n";
        return r;
    });
}

TEST(Kbm, HackAndFlightKeysNeedTheFocus)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        key(SDL_SCANCODE_F5, true);
        key(SDL_SCANCODE_F8, true);
        if (input_hack_key(3) != 1 || input_flight_key() != 1)
            r += "F5 or F8 with focus\n";
        // Index 0 is F2 and 3 is F5 in this test. F2 is not pressed, and 4 and -1 must answer 0 as
        // well.
        if (input_hack_key(0) || input_hack_key(4) || input_hack_key(-1))
            r += "another hack key is on\n";
        // No key-up is sent for F5 and F8, so only the focus loss can have released them.
        focus(false);
        focus(true);
        if (input_hack_key(3) || input_flight_key())
            r += "the keys stayed held over the focus loss\n";
        key(SDL_SCANCODE_F2, true);
        if (input_hack_key(0) != 1)
            r += "F2 is not turbo\n";
        focus(false);
        // The loss has just cleared the first F2 press; this second one arrives without focus and
        // must not be taken up.
        key(SDL_SCANCODE_F2, true);
        if (input_hack_key(0))
            r += "F2 without focus\n";
        return r;
    });
}

}  // namespace

namespace {

// The scancode table is built on first use by whichever thread comes first:
// the window, present and guest threads may all be first at once.
TEST(KeyTable, FirstUseFromManyThreadsAtOnce)
{
    // Needs a process of its own: a key looked up by an earlier test would have built the table
    // already.
    in_child([] {
        // go holds the threads in a spin until all eight are created, so that their first lookups
        // fall together. Otherwise the first thread could finish the table before the last one
        // starts.
        std::atomic<int> go{0}, wrong{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; i++)
            ts.emplace_back([&, i] {
                while (!go.load())
                    ;
                // Even threads look up Z and odd ones the grave key. Two different entries make it
                // more likely that a table still being filled shows up as a wrong answer.
                const SDL_Scancode sc[2] = {SDL_SCANCODE_Z, SDL_SCANCODE_GRAVE};
                const int want[2] = {26, 95};
                if (input_sdl_key(sc[i & 1]) != want[i & 1])
                    wrong.fetch_add(1);
            });
        go.store(1);
        for (auto& t : ts)
            t.join();
        return wrong.load() ? fail("threads that read a half-built table", wrong.load()) : std::string();
    });
}

}  // namespace

namespace {

// Returns null when the attach gives no id. The opened handle is needed afterwards, because the
// virtual axis and button setters work on it.
SDL_Joystick* virtual_pad(void)
{
    SDL_InitSubSystem(SDL_INIT_GAMEPAD);
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.naxes = 6;
    d.nbuttons = 26;
    d.name = "merge pad";
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&d);
    return id ? SDL_OpenJoystick(id) : nullptr;
}

// The setter only stores the value in the virtual device; SDL_UpdateJoysticks makes it the
// joystick's current state, and the short delay passes before the caller polls.
void pad_axis(SDL_Joystick* j, int a, int16_t v)
{
    SDL_SetJoystickVirtualAxis(j, a, v);
    SDL_UpdateJoysticks();
    SDL_Delay(2);
}

void pad_button(SDL_Joystick* j, int b, bool down)
{
    SDL_SetJoystickVirtualButton(j, b, down);
    SDL_UpdateJoysticks();
    SDL_Delay(2);
}

// Player 1 plays with the pad and the keyboard at once.
TEST(Merge, PadAndKeyboardTogether)
{
    in_child([] {
        SDL_Joystick* pad = virtual_pad();
        if (!pad || !window())
            return std::string("no pad or window");
        std::string r;
        poll();
        // The longer left stick wins: W over a resting or half-pushed pad stick.
        key(SDL_SCANCODE_W, true);
        if (poll().ly != 32767)
            r += fail("W over the resting stick", poll().ly);
        // The two sources are not added: the longer one is taken whole. A sum would leave W at
        // about half instead of 32767.
        pad_axis(pad, SDL_GAMEPAD_AXIS_LEFTY, 16384);   // half down
        if (poll().ly != 32767)
            r += fail("W over the half-pushed stick", poll().ly);
        key(SDL_SCANCODE_W, false);
        // Down is positive for SDL and negative for the game, so the pad alone must give a value
        // below 0.
        if (poll().ly >= 0)
            r += fail("the pad's stick alone", poll().ly);
        pad_axis(pad, SDL_GAMEPAD_AXIS_LEFTY, 0);

        // An arrow that starts while the pad's left stick points that way is
        // an echo of it and stays off the right stick; with the stick at rest it moves it.
        pad_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 32767);
        // Lets a poll see the stick pointing right before the arrow goes down, so the arrow is
        // judged against a stick already held that way.
        poll();
        key(SDL_SCANCODE_RIGHT, true);
        if (poll().rx != 0)
            r += fail("the echoed arrow", poll().rx);
        key(SDL_SCANCODE_RIGHT, false);
        // The echo lasts as long as the press it was judged on. This poll sees the arrow released,
        // so that the next press is judged anew, with the stick at rest.
        poll();
        pad_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 0);
        key(SDL_SCANCODE_RIGHT, true);
        if (poll().rx != 32767)
            r += fail("the arrow with the stick at rest", poll().rx);
        key(SDL_SCANCODE_RIGHT, false);
        poll();

        // The last device follows whichever side alone was used.
        pad_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
        poll();
        if (input_last_device() != 2)
            r += "a pad press did not make the pad the last device\n";
        pad_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, false);
        key(SDL_SCANCODE_SPACE, true);
        poll();
        if (input_last_device() != 1)
            r += "a key press after the pad did not switch to the keyboard\n";
        // While Space is held both sides are in use, and the last device does not change. It
        // becomes the pad only once the key is up, although the pad's button went down earlier.
        pad_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
        poll();
        if (input_last_device() != 1)
            r += "a pad press with a key held switched to the pad\n";
        key(SDL_SCANCODE_SPACE, false);
        poll();
        if (input_last_device() != 2)
            r += "the pad alone did not switch back\n";
        pad_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, false);

        // Both stick clicks toggle the menu once per press, and the game sees neither.
        pad_button(pad, SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
        pad_button(pad, SDL_GAMEPAD_BUTTON_RIGHT_STICK, true);
        uint64_t b = poll().b;
        // Polls again with both sticks still held: if the chord fired on each poll instead of once
        // per press, this one would close the menu again.
        poll();
        // 3ull << 4 covers bits 4 and 5, the two stick clicks.
        if (!menu_is_open() || (b & (3ull << 4)))
            r += fail("the stick-click chord", (long long)b);
        pad_button(pad, SDL_GAMEPAD_BUTTON_LEFT_STICK, false);
        pad_button(pad, SDL_GAMEPAD_BUTTON_RIGHT_STICK, false);
        // The chord is armed again only when a poll sees it released; without this one the second
        // press would look like the first still held.
        poll();
        pad_button(pad, SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
        pad_button(pad, SDL_GAMEPAD_BUTTON_RIGHT_STICK, true);
        poll();
        if (menu_is_open())
            r += "the second chord press did not close the menu\n";
        return r;
    });
}

// The merged poll keeps its settings until they change: a change made in the
// environment (as the pads probe makes them) reaches the next poll, both ways.
TEST(Merge, ASettingChangedInTheEnvironmentReachesTheNextPoll)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        // W stays down until the end, so each change of the stick below comes from the setting
        // alone and not from a key event.
        key(SDL_SCANCODE_W, true);
        if (poll().ly != 32767)
            r += fail("W with the keyboard on", poll().ly);
        plat_setenv("QELT_KEYBOARD_MOUSE", "0");
        if (poll().ly != 0)
            r += fail("W with the keyboard off", poll().ly);
        plat_setenv("QELT_KEYBOARD_MOUSE", "1");
        // The key is still held, so it acts again at once without a new key-down.
        if (poll().ly != 32767)
            r += fail("W with the keyboard on again", poll().ly);
        key(SDL_SCANCODE_W, false);
        plat_setenv("QELT_KEYBOARD_MOUSE", "");
        return r;
    });
}

// The mouse stick: whole-frame motion turned into a stick, kept until the next
// frame, dropped when frames stop.
TEST(Merge, MouseMotionMovesTheRightStick)
{
    in_child([] {
        if (!window())
            return std::string("no window");
        std::string r;
        poll();   // takes this frame's (empty) motion
        motion(3, 0);
        // The motion is taken once per frame, and a change in the frame counter marks a new one.
        // Without this step the poll would keep the empty motion taken above.
        gfx_counters.frames.fetch_add(1);
        Poll p = poll();   // under 4 ms since the last update counts as 4 ms: 3 x 32767 / 12
        // Full deflection takes 50 pixels in 1/60 s, which is 12 pixels in 4 ms. 3 x 32767 / 12 is
        // 8191.75, rounded to 8192.
        if (p.rx != 8192 || p.ry != 0)
            r += fail("first mouse stick", p.rx);
        // The frame counter has not moved, so these 30 pixels must wait. Taken now, they could
        // push the stick far past 8192.
        motion(30, 0);
        if (poll().rx != 8192)
            r += "the stick did not last the frame\n";
        // With no new frame for 120 ms the kept stick has to fall back to 0, or the last motion
        // would go on turning the view while the game stands still.
        SDL_Delay(120);
        if (poll().rx != 0)
            r += fail("the stick after frames stopped", poll().rx);
        return r;
    });
}

}  // namespace
