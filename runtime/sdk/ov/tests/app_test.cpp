// The application environment: operation mode, the focus the game sees
// before and after its start-up logo, holds and the freeze they ask for, the
// notification queue, and the small services (errors, random bytes, play
// reports). The focus state is process-wide, so each sequence runs in a child.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <thread>

#include "guest_call.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "qelt_test_paths.h"

namespace {

// Drives the application functions from both sides: GuestCall makes the calls of the game, while
// the oe_ functions play the host that changes the window's focus, holds it or queues messages. A
// focus change goes into shared state and, once the logo is over, also into the message queue, so
// the focus cases read both after a step. They drain the queue as they go, since a message left
// over would be counted in the next step. Fatal errors are checked by exit status 70 and stderr
// text, the other children by an empty report.
const char* kOpMode = "_ZN2nn2oe16GetOperationModeEv";
const char* kPerfMode = "_ZN2nn2oe18GetPerformanceModeEv";
const char* kFocusState = "_ZN2nn2oe20GetCurrentFocusStateEv";
const char* kFocusMode = "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE";
const char* kLogo = "_ZN2nn2oe17FinishStartupLogoEv";
const char* kPop = "_ZN2nn2oe22PopNotificationMessageEv";
const char* kTryPop = "_ZN2nn2oe25TryPopNotificationMessageEPj";
const char* kActive = "_ZN2nn2oe25GetProgramTotalActiveTimeEv";
const char* kBoost = "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE";
const char* kShowError = "_ZN2nn3err9ShowErrorENS_6ResultE";
const char* kShowVariant = "_ZN2nn3err9ShowErrorERKNS0_18ErrorResultVariantE";
const char* kShowCode = "_ZN2nn3err9ShowErrorENS0_9ErrorCodeE";
const char* kRandom = "_ZN2nn6crypto36GenerateCryptographicallyRandomBytesEPvm";
const char* kSave = "_ZN2nn5prepo10PlayReport4SaveEv";

// The queued messages, drained.
int drain(uint32_t want)
{
    // A wanted message adds 1 and any other adds 1000, so a stray message spoils the exact count
    // the callers compare with. Two wanted and one other give 1002.
    int n = 0;
    uint32_t m;
    // The try form does not wait, so the loop ends at an empty queue.
    while (oe_try_pop_message(&m))
        n += m == want ? 1 : 1000;
    return n;
}

struct Mode {
    const char* value;   // QELT_OPERATION_MODE, null = unset
    uint64_t answer;     // of both GetOperationMode and GetPerformanceMode
};

TEST(AppState, OperationModeAnswers)
{
    // An unset variable gives the same answer as docked.
    for (const Mode& m : {Mode{nullptr, 1}, Mode{"docked", 1}, Mode{"handheld", 0}}) {
        EXPECT_EQ(in_child([&]() -> std::string {
                      if (m.value)
                          setenv("QELT_OPERATION_MODE", m.value, 1);
                      else
                          unsetenv("QELT_OPERATION_MODE");
                      GuestCall call;
                      uint64_t op = call(kOpMode, {}), perf = call(kPerfMode, {});
                      // ov_handheld is the inverse of the guest's answer: 0 when docked answers 1,
                      // and 1 when handheld answers 0.
                      if (op != m.answer || perf != m.answer || ov_handheld() != (int)!m.answer)
                          return "op " + std::to_string(op) + " perf " + std::to_string(perf);
                      return call.faults;
                  }),
                  "")
            << (m.value ? m.value : "unset");
    }
}

// A call that has to end the run. The message is used as a regular expression and needs to match
// only a part of stderr.
struct Fatal {
    const char* what;
    const char* env;   // NAME=VALUE or null
    const char* fn;
    std::vector<uint64_t> args;
    const char* message;
};

TEST(AppState, CallerErrorsEndTheRun)
{
    // The modes are read as signed 32-bit values, so 0xFFFFFFFF is reported as -1. Null is an
    // error for the random bytes only because 8 are asked for; a length of 0 is accepted, as a
    // later case shows.
    const Fatal cases[] = {
        {"a mode that is neither", "QELT_OPERATION_MODE=portable", kOpMode, {},
         "QELT_OPERATION_MODE must be docked or handheld, not 'portable'"},
        {"boost mode 3", nullptr, kBoost, {3}, "nn::oe::SetCpuBoostMode: unknown mode 3"},
        {"focus handling mode 4", nullptr, kFocusMode, {4}, "nn::oe::SetFocusHandlingMode: unknown mode 4"},
        {"focus handling mode -1", nullptr, kFocusMode, {0xFFFFFFFFull}, "nn::oe::SetFocusHandlingMode: unknown mode -1"},
        {"random bytes to null", nullptr, kRandom, {0, 8}, "crypto: no 8 random bytes from the system"},
    };
    for (const Fatal& f : cases) {
        auto run = [&] {
            if (f.env)
                putenv((char*)f.env);
            std::vector<uint64_t> a = f.args;
            // Pads to the eight arguments the call below always passes, so indexing a short list
            // stays in range and the unused ones are 0.
            a.resize(8, 0);
            GuestCall call;
            call(f.fn, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
            _exit(0);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(70), f.message)
            << f.what;
    }
}

TEST(AppFocus, AFocusLossDuringTheLogoReachesTheGameWhenItEnds)
{
    EXPECT_EQ(in_child([]() -> std::string {
                  std::ostringstream bad;
                  GuestCall call;
                  // The logo is still showing: the loss is remembered, but the game goes on seeing
                  // state 1, in focus, and gets no message.
                  oe_set_focus(0);
                  if (call(kFocusState, {}) != 1 || drain(15) != 0)
                      bad << "changed during the logo; ";
                  call(kLogo, {});
                  if (call(kFocusState, {}) != 2)
                      bad << "not out of focus after the logo; ";
                  // The state held back is delivered once, as a single message 15, at the moment
                  // the logo ends.
                  if (drain(15) != 1)
                      bad << "not exactly one message; ";
                  oe_set_focus(1);
                  oe_set_focus(1);
                  // Two equal calls give two messages: the queue gets one for each report of the
                  // window, not for each difference.
                  if (call(kFocusState, {}) != 1 || drain(15) != 2)
                      bad << "a message for every change, also an unchanged one; ";
                  return bad.str() + call.faults;
              }),
              "");
}

TEST(AppFocus, AssumedFocusStillNotifies)
{
    EXPECT_EQ(in_child([]() -> std::string {
                  // Set ahead of the first call, so that it is in place whenever the variable is
                  // read.
                  setenv("QELT_ASSUME_FOCUS", "1", 1);
                  GuestCall call;
                  call(kLogo, {});
                  oe_set_focus(0);
                  // The state stays at 1 although the window lost focus, but the message is still
                  // queued. The count of 1 also shows that the end of the logo adds none when
                  // there was nothing to deliver.
                  if (call(kFocusState, {}) != 1 || drain(15) != 1)
                      return "state " + std::to_string(call(kFocusState, {}));
                  return "";
              }),
              "");
}

TEST(AppFocus, TheQueueKeeps32UnreadMessages)
{
    EXPECT_EQ(in_child([]() -> std::string {
                  GuestCall call;
                  call(kLogo, {});
                  // The logo is over, so each of the 33 calls queues a message, one more than the
                  // queue keeps. The result must be 32.
                  for (int i = 0; i < 33; i++)
                      oe_set_focus(i & 1);
                  int n = drain(15);
                  // A queue that once overflowed has to take new messages again after it was
                  // drained.
                  oe_push_message(7);
                  uint32_t m = 0;
                  uint64_t got = call(kTryPop, {U(&m)});
                  uint64_t none = call(kTryPop, {U(&m)});
                  oe_push_message(8);
                  // A null target still takes the message: the call answers 1, and the final try
                  // finds the queue empty.
                  uint64_t null_target = call(kTryPop, {0});
                  // m is read after the second pop, so the 7 also shows that a pop from an empty
                  // queue leaves its target alone.
                  if (n != 32 || got != 1 || m != 7 || none != 0 || null_target != 1 || oe_try_pop_message(&m))
                      return "kept " + std::to_string(n) + ", try pops " + std::to_string(got) + "/" +
                             std::to_string(none) + "/" + std::to_string(null_target);
                  return call.faults;
              }),
              "");
}

struct Hold {
    int focus_mode;
    int freezes;   // 1 when a suspending hold after the logo freezes the game
};

TEST(AppFocus, ASuspendingHoldFreezesUnlessTheGameOnlyWantsNotice)
{
    // Mode 1 is the only one of the four that is told of a suspending hold without being frozen by
    // it.
    for (const Hold& h : {Hold{0, 1}, Hold{1, 0}, Hold{2, 1}, Hold{3, 1}}) {
        EXPECT_EQ(in_child([&]() -> std::string {
                      std::ostringstream bad;
                      GuestCall call;
                      call(kFocusMode, {(uint64_t)h.focus_mode});
                      // The first argument starts or ends the hold and the second asks for
                      // suspension. Before the logo ends the hold is accepted but neither freezes
                      // the game nor shows in its state.
                      if (oe_hold_focus(1, 1) != 0 || oe_suspended())
                          bad << "frozen before the logo; ";
                      if (call(kFocusState, {}) != 1 || drain(15) != 0)
                          bad << "the hold showed before the logo; ";
                      call(kLogo, {});
                      if (oe_suspended() != h.freezes)
                          bad << "suspended " << oe_suspended() << " after the logo; ";
                      if (call(kFocusState, {}) != 2 || drain(15) != 1)
                          bad << "the logo's end did not deliver the hold; ";
                      // The window loses and regains focus under the hold. The hold wins, so the
                      // state stays 2 and no message is queued, but the window's last state is
                      // kept for when the hold ends.
                      oe_set_focus(0);
                      oe_set_focus(1);
                      if (call(kFocusState, {}) != 2 || drain(15) != 0)
                          bad << "the window changed the state during a hold; ";
                      if (oe_hold_focus(0, 0) != 0 || oe_suspended())
                          bad << "still frozen after the hold; ";
                      // The window was last in focus, so the state returns to 1, with one message
                      // for the change.
                      if (call(kFocusState, {}) != 1 || drain(15) != 1)
                          bad << "the hold's end did not restore the window's state; ";
                      // Without suspension the game only loses focus, whatever its mode.
                      if (oe_hold_focus(1, 0) != 0 || call(kFocusState, {}) != 2)
                          bad << "a hold without suspension; ";
                      // A mode set during a suspending hold applies at once.
                      oe_hold_focus(0, 0);
                      oe_hold_focus(1, 1);
                      // Switches to the opposite kind: mode 1 becomes 0 and the others become 1. A
                      // game that was frozen must then run and one that ran must freeze, which is
                      // why the check expects the inverse of h.freezes.
                      call(kFocusMode, {(uint64_t)(h.focus_mode == 1 ? 0 : 1)});
                      if (oe_suspended() != !h.freezes)
                          bad << "the new focus handling mode did not apply to the hold; ";
                      oe_hold_focus(0, 0);
                      return bad.str() + call.faults;
                  }),
                  "")
            << "focus handling mode " << h.focus_mode;
    }
}

TEST(AppMessages, PopWaitsForTheNextPush)
{
    EXPECT_EQ(in_child([]() -> std::string {
                  GuestCall call;
                  oe_push_message(31);
                  oe_push_message(32);
                  // Two messages are waiting, so both pops return at once and in the order of the
                  // pushes.
                  uint64_t a = call(kPop, {}), b = call(kPop, {});
                  std::thread late([] {
                      plat_sleep_ms(50);
                      oe_push_message(33);
                  });
                  // The clock starts after the thread, whose 50 ms may already be running. That is
                  // why only 40 ms are required below.
                  uint64_t t0 = plat_now_ns();
                  uint64_t c = call(kPop, {});
                  uint64_t waited = plat_now_ns() - t0;
                  // A std::thread still joinable when destroyed terminates the process, so it is
                  // joined before the result is looked at.
                  late.join();
                  if (a != 31 || b != 32 || c != 33 || waited < 40000000)
                      return "popped " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
                             " after " + std::to_string(waited / 1000000) + " ms";
                  return call.faults;
              }),
              "");
}

TEST(AppServices, ActiveTimeGrowsFromProcessStart)
{
    GuestCall call;
    int64_t a = (int64_t)call(kActive, {});
    plat_sleep_ms(2);
    int64_t b = (int64_t)call(kActive, {});
    EXPECT_GT(a, 0);
    // 2 ms are 2000000 ns, which also fixes the unit of the answer.
    EXPECT_GE(b - a, 2000000);
    // The uptime is read after a, so a time counted from the start of the process stays below it
    // but for the second of slack. One counted from the start of the machine would normally be far
    // larger.
    EXPECT_LT(a, (int64_t)plat_process_uptime_ns() + 1000000000ll) << "counted from this process's start";
}

TEST(AppServices, RandomBytesFillTheWholeBuffer)
{
    GuestCall call;
    uint8_t a[4096] = {}, b[4096] = {};
    call(kRandom, {U(a), sizeof a});
    call(kRandom, {U(b), sizeof b});
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // Counts zeros in the last 32 bytes. Random data has a few at most, while a fill that stops
    // early leaves all 32 from the initialization.
    int zero_tail = 0;
    for (int i = 4064; i < 4096; i++)
        zero_tail += a[i] == 0;
    EXPECT_LT(zero_tail, 32) << "the end of the buffer is filled too";
    call(kRandom, {0, 0});   // nothing asked, nothing done
    EXPECT_EQ(call.faults, "");
}

TEST(AppServices, ErrorDialogsAndPlayReportsAreLogged)
{
    // The layout the guest passes: state 1 means a result in a, state 2 an error code with its
    // category in a and its number in b.
    struct Variant {
        uint32_t state, a, b;
    };
    auto show = [] {
        GuestCall call;
        // The low 9 bits of a result plus 2000 give the first part and the bits above give the
        // second: 0x27B is 635 = 1 * 512 + 123, shown as 2123-0001.
        call(kShowError, {0x27B});
        // A code is printed as it stands, without adding 2000: 0x902 is 2306, and 501 is padded to
        // four digits, giving 2306-0501.
        Variant v{2, 0x902, 501};
        call(kShowVariant, {U(&v)});
        // Null is logged as state 0, without an error, and the run goes on.
        call(kShowVariant, {0});
        Variant r{1, 680, 0};
        call(kShowVariant, {U(&r)});
        // The whole code fits in one register, category in the low 32 bits and number in the high
        // ones.
        call(kShowCode, {(uint64_t)2345 | (uint64_t)6789 << 32});
        for (int i = 0; i < 101; i++)
            call(kSave, {});
        // The faults are lost with the child, so the exit status carries them; the same is done in
        // the next case.
        _exit(call.faults.empty() ? 0 : 1);
    };
    EXPECT_EXIT(show(), testing::ExitedWithCode(0),
        "err: game error dialog 2123-0001 \\(result 0x27b\\)(.|\n)*"
        "err: game error dialog 2306-0501 \\(error code\\)(.|\n)*"
        "err: game error dialog without an error \\(state 0\\)(.|\n)*"
        "err: game error dialog 2168-0001 \\(result 0x2a8\\)(.|\n)*"
        "err: game error dialog 2345-6789 \\(error code\\)(.|\n)*"
        "prepo: play report kept local \\(not sent\\), 1 so far(.|\n)*"
        "prepo: play report kept local \\(not sent\\), 101 so far");
}

TEST(AppState, InitializeNamesTheApplicationEnvironment)
{
    auto run = [] {
        GuestCall call;
        call("_ZN2nn2oe10InitializeEv", {});
        _exit(call.faults.empty() ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "oe: application environment: local Linux process\n");
}

TEST(AppState, TheDisplayVersionIsTheGamesCutTo15Bytes)
{
    auto run = [] {
        setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
        char v[20];
        // The filler marks the end of the structure: bytes up to 15 must be written and byte 16
        // must still be x.
        memset(v, 'x', sizeof v);
        GuestCall call;
        call("_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", {U(v)});
        // A null target must simply return, otherwise the line with the version is never printed.
        call("_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", {0});
        int zeros = 1;
        // Everything behind the text has to be zero. For "1.4" these are bytes 3 to 15, not just
        // the terminator.
        for (size_t i = strlen(v); i < 16; i++)
            zeros &= v[i] == 0;
        // Goes to stderr because that is the stream EXPECT_EXIT matches.
        fprintf(stderr, "version '%s'\n", v);
        _exit(zeros && v[16] == 'x' && strlen(v) > 0 && strlen(v) <= 15 ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "version '1.4'");
}

}  // namespace
