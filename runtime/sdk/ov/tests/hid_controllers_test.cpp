// Controllers through their override rows: ids and styles, states, the
// controller applet, and the argument checks that end the run.
#include "hid_test_util.h"

namespace {

using namespace hidt;

TEST_F(Hid, DockedPlayerOneIsAFullKeyController)
{
    call(kInitializeNpad, {});
    host->buttons[0] = 0x11;
    host->sticks[0][0] = -1200;
    host->sticks[0][3] = 300;
    EXPECT_EQ(style(0), 1u);
    EXPECT_EQ(style(32), 0u);
    NpadState a = full_key(0);
    EXPECT_EQ(a.attributes, 1u);
    EXPECT_EQ(a.buttons, 0x11u);
    EXPECT_EQ(a.lx, -1200);
    EXPECT_EQ(a.ry, 300);
    NpadState b = full_key(0);
    EXPECT_EQ(b.sampling, a.sampling + 1);

    // Slot 1 has no host controller: id 1 reads as nothing.
    NpadState none = full_key(1);
    EXPECT_EQ(none.attributes, 0u);
    EXPECT_EQ(none.buttons, 0u);

    // The handheld state of a docked console is never connected, and the
    // singular form leaves x0 as it came.
    NpadState h{};
    uint32_t id = 0;
    EXPECT_EQ(call(kStateHandheld, {U(&h), U(&id), 0, 0, 0}), U(&h));
    EXPECT_EQ(h.attributes, 0u);
    EXPECT_GT(h.sampling, b.sampling);
}

TEST_F(Hid, NothingAnswersBeforeInitializeNpad)
{
    EXPECT_EQ(style(0), 0u);
    EXPECT_EQ(full_key(0).attributes, 0u);
}

TEST_F(Hid, StylesTheGameDoesNotSupportAreNotReported)
{
    call(kInitializeNpad, {});
    call(kSetStyles, {0x2});   // handheld only
    EXPECT_EQ(style(0), 0u);
    EXPECT_EQ(full_key(0).attributes, 0u);
}

TEST_F(Hid, HandheldWithOnePlayerIsTheConsole)
{
    in_fresh_process([this] {
        setenv("QELT_OPERATION_MODE", "handheld", 1);
        call(kInitializeNpad, {});
        call(kSetStyles, {0x3});
        std::string r;
        if (style(32) != 2)
            r += "id 32 is not handheld\n";
        if (style(0) != 0)
            r += "id 0 answers in handheld mode\n";
        NpadState s{};
        uint32_t id = 32;
        call(kStateHandheld, {U(&s), U(&id)});
        if (s.attributes != 1)
            r += "the handheld state is not connected\n";
        uint32_t selected = 0;
        if (applet(1, 1, &selected) != 1 || selected != 32)
            r += "the applet did not select the console\n";
        return r;
    });
}

TEST_F(Hid, ControllerAppletCountsConnectedPlayers)
{
    call(kInitializeNpad, {});
    struct {
        uint32_t mask;
        int lo, hi, players;
    } cases[] = {
        {0x1, 2, 4, 0},    // one controller for 2-4 players
        {0x1, 0, 0, 1},    // a minimum below 2 counts as 1
        {0x7, 2, 4, 3},
        {0xF, 1, 2, 2},    // stops at the maximum
        {0x5, 2, 4, 0},    // counting stops at the first slot without a controller
        {0xFF, 0, 0, 8},   // maximum 0 counts as 8
    };
    for (auto& c : cases) {
        host->mask = c.mask;
        EXPECT_EQ(applet(c.lo, c.hi), c.players) << c.mask << " " << c.lo << "-" << c.hi;
    }
}

TEST_F(Hid, MissingControllersShowTheNoticeAndThreeMakeThreePlayers)
{
    call(kInitializeNpad, {});
    char notice[1024];
    uint64_t before = menu_notice_text(notice, sizeof notice);
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(applet(2, 4), 0);
    uint64_t until = menu_notice_text(notice, sizeof notice);
    EXPECT_NE(until, before);
    EXPECT_GE(until, t0 + 8000000000ull);   // shown for 8 s
    EXPECT_LE(until, plat_now_ns() + 8000000000ull);
    EXPECT_EQ(std::string(notice).rfind("2 players need a controller each: 1 connected.", 0), 0u) << notice;

    host->mask = 0x7;
    uint32_t gone = 1;
    call(kDisconnect, {U(&gone)});
    EXPECT_EQ(style(1), 0u);
    EXPECT_EQ(applet(2, 4), 3);
    for (uint32_t id = 0; id < 3; id++)
        EXPECT_EQ(style(id), 1u) << id;   // the applet reconnected id 1
    EXPECT_EQ(style(3), 0u);
}

TEST_F(Hid, SupportedIdsLimitWhatAnswers)
{
    call(kInitializeNpad, {});
    call(kSetSupportedIds, {0, 0});   // an empty list
    EXPECT_EQ(style(0), 0u);
    uint32_t ids[] = {1, 99, 0};
    host->mask = 0x3;
    call(kSetSupportedIds, {U(ids), 2});
    EXPECT_EQ(style(0), 0u);
    EXPECT_EQ(style(1), 1u);
    call(kSetSupportedIds, {U(ids), 3});
    EXPECT_EQ(style(0), 1u);
}

TEST_F(Hid, SwappedIdsFollowTheirControllers)
{
    call(kInitializeNpad, {});
    uint32_t a = 0, b = 1;
    call(kSwap, {U(&a), U(&b)});
    EXPECT_EQ(style(0), 0u);   // id 0 now reads slot 1, which has no controller
    EXPECT_EQ(style(1), 1u);
    host->mask = 0x3;
    EXPECT_EQ(style(0), 1u);
}

TEST_F(Hid, JoyConStatesAreNeverConnected)
{
    call(kInitializeNpad, {});
    NpadState s{};
    uint32_t id = 0;
    EXPECT_EQ(call(kStatesJoyDual, {U(&s), 4, U(&id)}), 1u);
    EXPECT_EQ(s.attributes, 0u);
    EXPECT_GT(s.sampling, 0);
    EXPECT_EQ(call(kStatesJoyDual, {U(&s), 0, U(&id)}), 0u);
    EXPECT_EQ(by_id(kColor, 0), 0x4B8CAu);
}

TEST_F(Hid, HoldTypeIsReadFromTheLowHalfOfX0)
{
    // A 32-bit argument: whatever the upper half of x0 holds is not part of it.
    const uint64_t fine[] = {0, 1, 0xFFFFFFFF00000000ull, 0xDEAD000000000001ull};
    for (uint64_t v : fine) {
        // In a child, so that a wrong fatal fails this case and not the binary.
        EXPECT_EXIT(
            {
                uint64_t x0 = call(kHoldType, {v});
                _exit(x0 == v ? 0 : 1);   // x0 is left as it came
            },
            ::testing::ExitedWithCode(0), "")
            << std::hex << v;
    }
    EXPECT_EXIT(call(kHoldType, {0xFFFFFFFF00000002ull}), ::testing::ExitedWithCode(70),
                "FATAL: nn::hid::SetNpadJoyHoldType: invalid hold type 2");
}

TEST_F(Hid, CallerErrorsEndTheRun)
{
    uint32_t id = 0, eleven[11] = {};
    NpadState s{};
    struct {
        std::function<void()> run;
        const char* fatal;
    } cases[] = {
        {[&] { call(kSetSupportedIds, {U(eleven), 11}); }, "SetSupportedNpadIdType: invalid id list \\(11 ids\\)"},
        {[&] { call(kSetSupportedIds, {0, 2}); }, "SetSupportedNpadIdType: invalid id list \\(2 ids\\)"},
        {[&] { call(kStyleSet, {0}); }, "nn::hid::GetNpadStyleSet: null controller id"},
        {[&] { call(kStateFullKey, {U(&s), 0}); }, "nn::hid::GetNpadState: null controller id"},
        {[&] { call(kStateFullKey, {0, U(&id)}); }, "nn::hid::GetNpadState: null output"},
        {[&] { call(kStatesFullKey, {U(&s), 1, 0}); }, "nn::hid::GetNpadStates: null controller id"},
        {[&] { call(kStatesJoyDual, {0, 1, U(&id)}); }, "nn::hid::GetNpadState: null output"},
        {[&] { call(kHoldType, {2}); }, "nn::hid::SetNpadJoyHoldType: invalid hold type 2"},
        {[&] { call(kDisconnect, {0}); }, "nn::hid::DisconnectNpad: null controller id"},
        {[&] { call(kSwap, {U(&id), 0}); }, "nn::hid::SwapNpadAssignment: null controller id"},
        {[&] { call(kApplet, {0, 0}); }, "nn::hid::ShowControllerSupport: null arg"},
    };
    for (auto& c : cases)
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(70), std::string("FATAL: .*") + c.fatal) << c.fatal;
}

}  // namespace
