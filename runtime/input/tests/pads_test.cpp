// Gamepads on SDL's virtual joysticks, each case in a fresh child process
// (SDL and the input layer start once per process): players, dead zones by
// controller type, the rumble queue, the gates over the players, SHAKE, the
// bindings page's capture, a late snapshot, and polls without the pads thread.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "input/input.h"
#include "input/input_core.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
// The bit that the south face button sets in a poll's button mask; the tests below compare whole
// masks with it, so an extra bit also fails them.
constexpr uint64_t A = 1ull << 0;

// Runs body in a fresh copy of this binary; its returned text is the failure.
void in_child(const std::function<std::string()>& body, const char* stderr_match = "")
{
    // The threadsafe style starts the binary anew for the child instead of only forking, so no SDL
    // or input state from an earlier case is carried over. It is set back to fast at the end for
    // the tests that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's stderr must also match stderr_match, and an empty pattern matches whatever was
    // written. The snapshot wait is raised to 2 s so that a busy machine does not make a poll give
    // up early; _exit leaves without running static destructors while threads may still be
    // running.
    EXPECT_EXIT(
        {
            pads_snap_wait_ns = 2000000000ull;
            std::string r = body();
            fputs(r.c_str(), stderr);
            fflush(stderr);
            _exit(r.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), stderr_match);
    GTEST_FLAG_SET(death_test_style, "fast");
}

// Written by the rumble callback and read by the test body on another thread, hence the atomics.
// SDL keeps a plain pointer to it, so it must outlive the joystick.
struct RumbleLog {
    std::atomic<int> calls{0};
    // For example low 1000 and high 2000 are stored as 1000 * 65536 + 2000 = 65538000; one word
    // keeps the pair from being read half updated.
    std::atomic<uint32_t> last{0};   // low << 16 | high
};

bool SDLCALL on_rumble(void* user, Uint16 low, Uint16 high)
{
    auto* r = (RumbleLog*)user;
    // Stored before the count goes up, so a reader that sees a call also sees that call's
    // strengths.
    r->last.store((uint32_t)low << 16 | high);
    r->calls.fetch_add(1);
    return true;
}

// A virtual gamepad attached before input starts; its joystick for presses.
SDL_Joystick* attach(uint16_t vendor, uint16_t product, RumbleLog* rumble)
{
    SDL_VirtualJoystickDesc d;
    // Clears the description and fills in its version, so the fields not set below stay zero.
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.vendor_id = vendor;
    d.product_id = product;
    d.naxes = 6;
    d.nbuttons = 26;
    d.name = "test pad";
    // Without a callback the pad has no motors to drive, which is how the rumble test gets a pad
    // that must refuse.
    if (rumble) {
        d.Rumble = on_rumble;
        d.userdata = rumble;
    }
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&d);
    // An id of 0 means the attach failed. The opened handle is what the helpers below use to set
    // buttons and axes.
    return id ? SDL_OpenJoystick(id) : nullptr;
}

// Must run before attach(), since virtual joysticks need SDL's joystick subsystem. The variables
// are cleared so that the caller's environment cannot hide or replace the test pads; a test sets
// its own variables after this and before its first input call.
void start_sdl(void)
{
    unsetenv("QELT_VIRTUAL_PADS");
    unsetenv("SDL_GAMECONTROLLER_IGNORE_DEVICES");
    SDL_InitSubSystem(SDL_INIT_GAMEPAD);
}

void press(SDL_Joystick* j, int button, bool down)
{
    // This only stores the new state; SDL_UpdateJoysticks applies it and raises the event. The
    // short wait then gives the pads thread time to take it in.
    SDL_SetJoystickVirtualButton(j, button, down);
    SDL_UpdateJoysticks();
    plat_wait_ns(2 * kMs);
}

// The value is in SDL's raw units, -32768 to 32767, and SDL's Y axes are negative when pushed up.
void axis(SDL_Joystick* j, int a, int16_t v)
{
    SDL_SetJoystickVirtualAxis(j, a, v);
    SDL_UpdateJoysticks();
    plat_wait_ns(2 * kMs);
}

struct Poll {
    uint64_t b;
    int32_t lx, ly, rx, ry;
};

Poll poll(int player)
{
    // Zeroed first, so a value the poll leaves unwritten reads as released or centred.
    Poll p{};
    input_poll_player(player, &p.b, &p.lx, &p.ly, &p.rx, &p.ry);
    return p;
}

// Ends in a newline so that a body can append several failures to one string; only an empty string
// counts as a pass in in_child.
std::string fail(const char* what, long long got)
{
    return std::string(what) + ": " + std::to_string(got) + "\n";
}

TEST(Pads, PlayersDeadZonesAndRumble)
{
    in_child([] {
        start_sdl();
        // Static, so the logs stay valid for a callback that comes after the body has returned.
        static RumbleLog r1, r2;
        SDL_Joystick* xbox = attach(0x045e, 0x02ea, &r1);   // SDL's Xbox One type
        SDL_Joystick* plain = attach(0x1234, 0x5678, &r2);
        SDL_Joystick* mute = attach(0x1234, 0x5679, nullptr);
        if (!xbox || !plain || !mute)
            return std::string("attach: ") + SDL_GetError();
        std::string r;
        // Three pads attached before input starts take players 1 to 3 in order, bits 0 to 2. This
        // first call also starts the input layer, so it has to come after the attaches.
        if (input_player_mask() != 0x7)
            r += fail("player mask", input_player_mask());
        // Player 1's Xbox One pad has its own dead zones: 7849/32767 is 24.0 %.
        if (input_stick_deadzone_default() != 24.0)
            r += fail("dead zone tenths", (long long)(input_stick_deadzone_default() * 10));
        axis(xbox, SDL_GAMEPAD_AXIS_LEFTX, 7849);
        if (poll(0).lx != 0)
            r += fail("at the Xbox zone", poll(0).lx);
        // The range left outside the dead zone still has to reach the full 32767.
        axis(xbox, SDL_GAMEPAD_AXIS_LEFTX, 32767);
        if (poll(0).lx != 32767)
            r += fail("full deflection", poll(0).lx);
        axis(xbox, SDL_GAMEPAD_AXIS_LEFTX, 0);
        // The plain pad takes QELT_STICK_DEADZONE's default, 8 %.
        axis(plain, SDL_GAMEPAD_AXIS_LEFTY, -3000);   // 9.2 %: out of the zone, up
        Poll p2 = poll(1);
        // The output starts near 0 at the edge of the zone instead of jumping to the raw 3000:
        // with a linear rescale, (3000 - 2621) / (32767 - 2621) * 32767 is about 412. The sign
        // turns too, as up is positive for the game.
        if (!(p2.ly > 0 && p2.ly < 1000))
            r += fail("plain pad just past its zone", p2.ly);
        if (p2.b & (1ull << 17))
            r += fail("LSTICK_UP below half deflection", (long long)p2.b);
        axis(plain, SDL_GAMEPAD_AXIS_LEFTY, 0);
        // Rumble goes through the pads thread to the pad's own motors.
        if (input_rumble(0, 1000, 2000, 100) != 1 || input_rumble(1, 3000, 4000, 100) != 1)
            r += "a rumble-capable pad refused the rumble\n";
        // Index 2 is the pad attached without a callback and index 5 has no pad at all.
        if (input_rumble(2, 1, 1, 100) != 0 || input_rumble(5, 1, 1, 100) != 0)
            r += "a pad without motors, or no pad, took a rumble\n";
        // The rumble is delivered on another thread, so this waits until both callbacks have run,
        // for at most 100 rounds of 2 ms; if one never comes, the comparison below fails.
        for (int i = 0; i < 100 && (r1.calls.load() == 0 || r2.calls.load() == 0); i++) {
            poll(0);
            plat_wait_ns(2 * kMs);
        }
        if (r1.last.load() != (1000u << 16 | 2000u) || r2.last.load() != (3000u << 16 | 4000u))
            r += fail("motors", r1.last.load());
        return r;
    });
}

TEST(Pads, XboxPadTakesTheSettingWhenGiven)
{
    in_child([] {
        start_sdl();
        // Has to be set before input_player_mask() starts the input layer.
        setenv("QELT_STICK_DEADZONE", "30", 1);
        SDL_Joystick* xbox = attach(0x045e, 0x02ea, nullptr);
        // The lambda's return type is deduced, so each return must give a std::string; a bare
        // literal here would not compile.
        if (!xbox)
            return std::string("attach");
        input_player_mask();
        if (input_stick_deadzone_default() != 30.0)
            return fail("dead zone tenths", (long long)(input_stick_deadzone_default() * 10));
        // 9000 / 32767 is 27.5 %, so the result tells which of the two zones is in force.
        axis(xbox, SDL_GAMEPAD_AXIS_LEFTX, 9000);   // beyond 24 %, inside 30 %
        return poll(0).lx == 0 ? std::string() : fail("inside the set zone", poll(0).lx);
    });
}

TEST(Pads, GatesHideHeldButtonsUntilReleased)
{
    in_child([] {
        start_sdl();
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        SDL_Joystick* p2 = attach(0x1234, 2, nullptr);
        input_player_mask();
        std::string r;
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, true);
        press(p2, SDL_GAMEPAD_BUTTON_SOUTH, true);
        if (poll(0).b != A || poll(1).b != A)
            r += "A does not reach the game\n";
        input_block(1);
        if (poll(0).b || poll(1).b)
            r += "the text entry lets buttons through\n";
        input_block(0);
        // The button has been down since before the block, so opening the gate must not turn it
        // into a fresh press for the game.
        if (poll(0).b)
            r += "A held over the close reaches the game\n";
        if (poll(1).b)
            r += "player 2 reads buttons while the gate releases\n";
        press(p1, SDL_GAMEPAD_BUTTON_EAST, true);
        // The gate works per button: B, pressed after the close, comes through while A, still
        // held, stays hidden.
        if (poll(0).b != (1ull << 1))
            r += fail("a new press after the close", (long long)poll(0).b);
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, false);
        press(p1, SDL_GAMEPAD_BUTTON_EAST, false);
        press(p2, SDL_GAMEPAD_BUTTON_SOUTH, false);
        // Gives the gate a poll with everything released before A goes down again.
        poll(0);
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, true);
        if (poll(0).b != A)
            r += "A pressed again is hidden\n";
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, false);

        // A stick direction held over the menu's close keeps the stick at 0 until centred.
        axis(p1, SDL_GAMEPAD_AXIS_LEFTX, 32767);
        input_menu(1);
        if (poll(0).lx)
            r += "the open menu lets the stick through\n";
        input_menu(0);
        if (poll(0).lx || poll(0).b)
            r += fail("the stick held over the close", poll(0).lx);
        axis(p1, SDL_GAMEPAD_AXIS_LEFTX, 0);
        // As with the buttons, one poll at the centre comes between the hidden deflection and the
        // new one.
        poll(0);
        axis(p1, SDL_GAMEPAD_AXIS_LEFTX, 32767);
        if (poll(0).lx != 32767)
            r += fail("the stick after centring", poll(0).lx);
        return r;
    });
}

TEST(Pads, ShakeTimesTheHeldAction)
{
    in_child([] {
        start_sdl();
        setenv("QELT_BIND_SHAKE", "pad:north", 1);
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        input_player_mask();
        std::string r;
        // -1 stands for an action that is not held; 0 or more is the time held so far.
        if (input_shake_ns(0) != -1)
            r += "shake before any press\n";
        press(p1, SDL_GAMEPAD_BUTTON_NORTH, true);
        // Bit 25 is SHAKE's place in the mask. The action is consumed by the input layer, so the
        // game must not see it.
        if (poll(0).b & (1ull << 25))
            r += "SHAKE reached the game\n";
        plat_wait_ns(50 * kMs);
        poll(0);
        int64_t held = input_shake_ns(0);
        // The lower bound leaves 5 ms of slack under the 50 ms wait, and the wide upper one allows
        // for a slow machine.
        if (held < (int64_t)(45 * kMs) || held > (int64_t)(2000 * kMs))
            r += fail("held ns", held);
        press(p1, SDL_GAMEPAD_BUTTON_NORTH, false);
        poll(0);
        // Index 8 lies past the last of the eight players and answers like a player who is not
        // shaking.
        if (input_shake_ns(0) != -1 || input_shake_ns(8) != -1)
            r += "shake after the release\n";
        return r;
    });
}

TEST(Pads, CaptureReportsOnlyNewPresses)
{
    in_child([] {
        start_sdl();
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        input_player_mask();
        std::string r;
        int id = -1;
        press(p1, SDL_GAMEPAD_BUTTON_WEST, true);
        // A first argument of 1 makes the buttons now down the baseline; calls with 0 then report
        // only what goes down after it.
        if (input_capture(1, &id) != 0)
            r += "a reset reported a press\n";
        if (input_capture(0, &id) != 0)
            r += "a button held at the reset was reported\n";
        press(p1, SDL_GAMEPAD_BUTTON_DPAD_UP, true);
        // The id is in the input layer's own numbering: 12 here, where SDL's enumerator for this
        // button is 11.
        if (input_capture(0, &id) != 2 || id != 12)
            r += fail("dpad up", id);
        if (input_capture(0, &id) != 0)
            r += "a held button was reported twice\n";
        return r;
    });
}

TEST(Pads, ALateSnapshotNeverHoldsThePoll)
{
    // The pattern at the end makes the warning part of the test: the child must give up waiting
    // and also say so on stderr.
    in_child(
        [] {
            start_sdl();
            SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
            input_player_mask();
            poll(0);
            // The pads thread cannot read while the input lock is held: the
            // press SDL raises then is in no snapshot, and the poll asks for one.
            pads_snap_wait_ns = 4 * kMs;
            input_lock();
            SDL_SetJoystickVirtualButton(p1, SDL_GAMEPAD_BUTTON_SOUTH, true);
            SDL_UpdateJoysticks();
            uint64_t t0 = plat_now_ns();
            Poll p = poll(0);
            uint64_t took = plat_now_ns() - t0;
            input_unlock();
            std::string r;
            // With no fresh snapshot the poll answers from the last one, taken before the press,
            // so the mask is still empty.
            if (p.b)
                r += "the poll saw a sample that was never read\n";
            // The wait is limited to 4 ms; 50 ms leaves room for the scheduler.
            if (took > 50 * kMs)
                r += fail("the poll waited ms", (long long)(took / kMs));
            pads_snap_wait_ns = 2000000000ull;
            // With the lock free again the pads thread can read, and the press must show up
            // without being made a second time.
            plat_wait_ns(5 * kMs);
            if (poll(0).b != A)
                r += "the next poll still has the old sample\n";
            return r;
        },
        "the gamepads were not read for");
}

// The pads' thread keeps the snapshot current on its own while the game
// polls: a poll takes it without waiting, yet a change SDL took in just
// before the poll (here, from another thread's SDL_UpdateJoysticks) is in that
// poll's answer, a press and its release alike, frame after frame.
TEST(Pads, AChangeSdlTookInJustBeforeAPollIsInThatPoll)
{
    in_child([] {
        start_sdl();
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        input_player_mask();
        poll(0);
        std::string r;
        for (int i = 0; i < 40; i++) {
            const bool down = i % 2 == 0;
            // Waits of 0 to 4 ms against an alternating press and release: as 5 is odd, each wait
            // meets both, for example 0 ms with the press at i = 0 and the release at i = 5.
            plat_wait_ns((uint64_t)(i % 5) * kMs);   // against every phase of the thread's schedule
            std::thread t([&] {
                SDL_SetJoystickVirtualButton(p1, SDL_GAMEPAD_BUTTON_SOUTH, down);
                SDL_UpdateJoysticks();
            });
            // The join ensures SDL has the change before the poll. There is no settling wait as in
            // press(), since the poll itself must notice it.
            t.join();
            const uint64_t b = poll(0).b;
            if (b != (down ? A : 0))
                r += fail(down ? "a press just before the poll, poll" : "a release just before the poll, poll",
                          (long long)b);
        }
        return r;
    });
}

TEST(Pads, WithoutThePadsThreadPollsReadSdl)
{
    in_child([] {
        start_sdl();
        setenv("QELT_INPUT_THREAD", "0", 1);
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        SDL_Joystick* p2 = attach(0x1234, 2, nullptr);
        std::string r;
        // Both pads are found by the call itself, with no thread to scan for them.
        if (input_player_mask() != 3)
            r += fail("mask", input_player_mask());
        press(p2, SDL_GAMEPAD_BUTTON_START, true);
        if (poll(1).b != (1ull << 10))
            r += fail("player 2's PLUS", (long long)poll(1).b);
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, true);
        if (poll(0).b != A)
            r += fail("player 1's A", (long long)poll(0).b);
        // The conditions run left to right, so the trade happens before the polls. The buttons are
        // still held and follow their pads: PLUS now reads as player 1's and A as player 2's.
        if (input_pad_swap(0, 1) != 1 || poll(0).b != (1ull << 10) || poll(1).b != A)
            r += "the trade did not move the pads\n";
        return r;
    });
}

TEST(Pads, DisabledInputReadsNothing)
{
    in_child([] {
        start_sdl();
        setenv("QELT_INPUT", "none", 1);
        SDL_Joystick* p1 = attach(0x1234, 1, nullptr);
        press(p1, SDL_GAMEPAD_BUTTON_SOUTH, true);
        std::string r;
        // Player 1 stays present even with input off, so the mask is 1 and not 0.
        if (input_player_mask() != 1 || input_gamepads_running())
            r += "gamepads up with QELT_INPUT=none\n";
        if (poll(0).b || poll(1).b || input_touch_mode() != 0 || input_cursor_allowed())
            r += "input reached the game\n";
        return r;
    });
}

}  // namespace
