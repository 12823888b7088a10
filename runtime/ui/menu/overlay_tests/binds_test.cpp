// The bindings page: what a capture takes, ignores or ends on, its hint and
// linger, the key labels, the change written to the settings line by line,
// and the controller icons' styles.
#include <gtest/gtest.h>

#include <string>

#include "core/base/cfg.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "input/input.h"
#include "run.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Feeds the bindings page's helpers made-up input and fixed clock values, so no device or waiting
// is needed. A capture built by hand goes to binds_capture_take until it is done, then to
// binds_capture_over, which releases it. binds_change is checked both by the stored setting and by
// the lines logged to stderr; settings are shared by the whole process, so they are reset before
// and after.
constexpr uint64_t kSec = 1000000000ull, T0 = 1000 * kSec;
// Key indices of the input map.
constexpr int kJ = 10, kF3 = 63, kMouseL = 45, kM = 13;
constexpr int kMute = 24, kShake = 25, kA = 0;

TEST(BindsCapture, WhatEachCellTakesIgnoresOrEndsOn)
{
    // got says what was pressed: 0 nothing, 1 a key or mouse button, 2 a controller button, 3
    // cancel; id is its index. Cells 0 and 1 hold keys, cell 2 the controller button. take is 1
    // when the input is to be bound, while done also covers endings without a binding.
    struct Case {
        const char* what;
        int action, cell, got, id;
        uint64_t after;
        int take;
        bool done;
    } cases[] = {
        {"a key in a key cell", kA, 0, 1, kJ, 0, 1, true},
        {"a controller button in the controller cell", kA, 2, 2, 3, 0, 1, true},
        {"a controller button in a key cell ends without a change", kA, 1, 2, 3, 0, 0, true},
        {"a key in the controller cell keeps waiting", kA, 2, 1, kJ, 0, 0, false},
        {"Escape cancels", kA, 0, 3, 0, 0, 0, true},
        {"nothing pressed keeps waiting", kA, 0, 0, 0, 4 * kSec, 0, false},
        {"5 s without input end it", kA, 0, 0, 0, 5 * kSec, 0, true},
        {"F3 on the mute row is ignored", kMute, 0, 1, kF3, 0, 0, false},
        {"a mouse button on the mute row is ignored", kMute, 1, 1, kMouseL, 0, 0, false},
        {"a mouse button on the shake row works", kShake, 0, 1, kMouseL, 0, 1, true},
        {"F3 on the shake row is ignored", kShake, 0, 1, kF3, 0, 0, false},
        {"F3 on another row is taken", kA, 0, 1, kF3, 0, 1, true},
    };
    for (const Case& c : cases) {
        BindCapture cap{c.action, c.cell, false, T0, 0};
        EXPECT_EQ(binds_capture_take(&cap, c.got, c.id, T0 + c.after), c.take) << c.what;
        EXPECT_EQ(cap.done != 0, c.done) << c.what;
        // An ended capture must refuse even a key it would normally accept, or a key struck while
        // the popup lingers would change the binding again.
        if (c.done)
            EXPECT_EQ(binds_capture_take(&cap, 1, kJ, T0 + c.after), 0) << c.what << ": nothing after the end";
    }
}

TEST(BindsCapture, ThePopupLingers350msTheHintCountsDownToOne)
{
    BindCapture cap{kA, 0, false, T0, 0};
    EXPECT_EQ(binds_capture_over(&cap, T0), 0);
    binds_capture_take(&cap, 3, 0, T0 + kSec);
    EXPECT_EQ(binds_capture_over(&cap, T0 + kSec + 350000000ull), 0) << "350 ms: still shown";
    EXPECT_EQ(cap.action, kA);
    // The linger counts from the cancel at T0 + 1 s. The call that finds it over also sets action
    // back to -1, so it is more than a query.
    EXPECT_EQ(binds_capture_over(&cap, T0 + kSec + 350000001ull), 1);
    EXPECT_EQ(cap.action, -1);

    // Whole seconds elapsed are taken off 5 and the result is held at 1: 999999999 ns is still 0 s
    // and shows 5, 2 s shows 3, 60 s shows 1.
    const struct {
        uint64_t at;
        int want;
    } hints[] = {{0, 5}, {999999999, 5}, {kSec, 4}, {2 * kSec, 3}, {3 * kSec, 2}, {4 * kSec, 1},
                 {4 * kSec + 999999999, 1}, {5 * kSec, 1}, {60 * kSec, 1}};
    for (const auto& h : hints)
        EXPECT_EQ(binds_hint_seconds(T0, T0 + h.at), h.want) << h.at << " ns";
}

TEST(BindsLabels, NamedKeysKeypadAndTypedCharacters)
{
    char b[64];
    EXPECT_STREQ(binds_key_label(0, b, sizeof b), "");
    EXPECT_STREQ(binds_key_label(37, b, sizeof b), menu_text(UI_KEY_SPACE));
    EXPECT_STREQ(binds_key_label(61, b, sizeof b), menu_text(UI_KEY_PAGEDOWN));
    char want[64];
    snprintf(want, sizeof want, menu_text(UI_KEY_NUM_FMT), "7");
    EXPECT_STREQ(binds_key_label(77, b, sizeof b), want);
    snprintf(want, sizeof want, menu_text(UI_KEY_NUM_FMT), ".");
    EXPECT_STREQ(binds_key_label(84, b, sizeof b), want);
    // Without a keyboard layout a letter key has no typed character: its name,
    // upper case.
    std::string j = binds_key_label(kJ, b, sizeof b);
    EXPECT_TRUE(j == "J" || j == "j") << j;
    EXPECT_STREQ(binds_key_label(kF3, b, sizeof b), "F3");
}

// Names as cfg_reset takes them, without the QELT_ prefix used with cfg_get.
const char* const kTouched[] = {"BIND_MUTE", "BIND_MINUS"};

std::string setting(const char* k)
{
    // A std::string must not be built from null, so unset and empty settings look the same to
    // these tests.
    const char* v = cfg_get(k);
    return v ? v : "";
}

TEST(BindsChange, AChangedLineIsWrittenAClearedOneGoesBackToItsDefault)
{
    cfg_reset(kTouched, 2);
    std::string log = capture_stderr([] { binds_change(kMute, 1, kJ, 0); });
    EXPECT_EQ(setting("QELT_BIND_MUTE"), "key:backslash, key:j");
    EXPECT_NE(log.find("menu: bind_mute = key:backslash, key:j"), std::string::npos) << log;
    EXPECT_EQ(log.find("bind_a ="), std::string::npos) << "only changed lines are written: " << log;

    // Key 0 empties the second cell. What is left, backslash alone, is the default again, so
    // nothing needs to stay stored.
    log = capture_stderr([] { binds_change(kMute, 1, 0, 0); });
    EXPECT_EQ(setting("QELT_BIND_MUTE"), "") << "back to the defaults: the setting goes";
    EXPECT_NE(log.find("menu: bind_mute = (default)"), std::string::npos) << log;

    // M belongs to Minus: taking it writes both lines.
    log = capture_stderr([] { binds_change(kMute, 0, kM, 0); });
    EXPECT_NE(log.find("menu: bind_mute = key:m"), std::string::npos) << log;
    EXPECT_NE(log.find("menu: bind_minus ="), std::string::npos) << log;
    cfg_reset(kTouched, 2);
    opt_save_tick(1);
}

TEST(PadIcons, OnlyXboxAndPlayStationStylesButtons1To16)
{
    ImguiHeadless h(640, 480);
    h.begin();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    struct Case {
        int pad, kind;
        bool drawn;
    } cases[] = {{1, 1, true}, {4, 2, true}, {6, 2, true}, {12, 1, true}, {16, 2, true}, {9, 1, true},
                 {1, 0, false}, {1, 3, false}, {0, 1, false}, {17, 2, false}};
    for (const Case& c : cases) {
        // The cases share one growing draw list, so the vertex count is taken anew before each.
        int before = dl->VtxBuffer.Size;
        EXPECT_EQ(pad_icon_draw(dl, ImVec2(100, 100), 40, c.pad, c.kind), c.drawn) << c.pad << " " << c.kind;
        EXPECT_EQ(dl->VtxBuffer.Size > before, c.drawn) << "drew something: " << c.pad << " " << c.kind;
    }
    h.end();
}

}  // namespace
