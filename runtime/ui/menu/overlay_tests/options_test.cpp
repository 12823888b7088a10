// The option rows: keys in, settings out; the steps of choices and sliders;
// the delayed save's one write for a run of changes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "core/base/cfg.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "ui/menu/menu_internal.h"

namespace {

// Checks the option rows at two levels: the step functions as plain arithmetic, then whole rows
// drawn in headless ImGui frames and worked with key events. In the Page tests a key reaches the
// focused row, the row steps its value and stores it as a setting, and the test reads it back with
// cfg_get. Settings and the pending save are global, so tests that change values end with a forced
// opt_save_tick.
TEST(OptSteps, ChoiceWrapsOnActivationStopsAtTheEndsUnlistedGoesFirst)
{
    // step is -1 or 1 for left and right and 2 for activation, the one that wraps; cur is -1 when
    // the stored value is not in the list.
    struct Case {
        const char* what;
        int cur, n, step, want;
    } cases[] = {
        {"activation on the last wraps", 2, 3, 2, 0},
        {"right on the last stays", 2, 3, 1, 2},
        {"left on the first stays", 0, 3, -1, 0},
        {"right moves one", 0, 3, 1, 1},
        {"unlisted, any step: first", -1, 3, -1, 0},
        {"unlisted, activation: first", -1, 3, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(opt_list_step(c.cur, c.n, c.step), c.want) << c.what;
}

TEST(OptSteps, SliderSteps)
{
    // dir uses the same codes as the list steps. Holding multiplies the step by ten on a wide
    // range: 50 goes to 60 on 0..100, but 20 only to 21 on 0..40. An off-grid 52 with step 5 first
    // becomes 50, then 45; a held left from 3 would pass 0 and is clamped there.
    struct Case {
        const char* what;
        double cur, lo, hi, step;
        int dir;
        bool held;
        double want;
    } cases[] = {
        {"100 + 5 activated wraps to 0", 100, 0, 100, 5, 2, false, 0},
        {"95 + 5 activated reaches 100", 95, 0, 100, 5, 2, false, 100},
        {"right at the top stays", 100, 0, 100, 5, 1, false, 100},
        {"held x10 on 0..100 step 1", 50, 0, 100, 1, 1, true, 60},
        {"held on a short range is x1", 20, 0, 40, 1, 1, true, 21},
        {"off-grid value snaps first", 52, 0, 100, 5, -1, false, 45},
        {"held left clamps at lo", 3, 0, 100, 1, -1, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(opt_slider_step(c.cur, c.lo, c.hi, c.step, c.dir, c.held), c.want) << c.what;
}

// One page of the sound tab's rows in a headless frame, keys pressed before it.
struct Page : ::testing::Test {
    ImguiHeadless h{1920, 1080};
    void SetUp() override { ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; }
    void frame(bool first = false)
    {
        h.begin();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1400, 820));
        ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoTitleBar);
        // The request has to come before the rows are laid out, as it is the first row drawn after
        // it that takes the focus.
        if (first)
            opt_focus_first();
        opt_begin("##sound", 1);
        opt_slider("QELT_VOLUME", UI_MENU_VOLUME, 0, 100, UI_MENU_VOLUME_DESC, 5, "%.0f %%");
        opt_toggle("QELT_MUTE", UI_MENU_MUTE, UI_MENU_MUTE_DESC, false);
        opt_end();
        ImGui::End();
        h.end();
    }
    // One frame sees the key go down and the next sees it released. Without the second frame, the
    // next press of the same key would look like holding it.
    void press(ImGuiKey k)
    {
        ImGui::GetIO().AddKeyEvent(k, true);
        frame();
        ImGui::GetIO().AddKeyEvent(k, false);
        frame();
    }
    std::string get(const char* k)
    {
        // Unlike an empty value, a missing one is spelled out, so a failed check tells the two
        // apart.
        const char* v = cfg_get(k);
        return v ? v : "(unset)";
    }
};

TEST_F(Page, ArrowsStepTheFocusedSliderActivationWrapsDownMovesToTheToggle)
{
    cfg_set("QELT_VOLUME", "100");
    cfg_set("QELT_MUTE", "0");
    // The first frame asks for the focus; another passes before any key, so that the keys meet a
    // focused row.
    frame(true);
    frame();
    press(ImGuiKey_RightArrow);
    EXPECT_EQ(get("QELT_VOLUME"), "100") << "right at the top";
    press(ImGuiKey_LeftArrow);
    EXPECT_EQ(get("QELT_VOLUME"), "95");
    press(ImGuiKey_RightArrow);
    press(ImGuiKey_Enter);
    EXPECT_EQ(get("QELT_VOLUME"), "0") << "100 + 5 wraps";
    press(ImGuiKey_DownArrow);
    press(ImGuiKey_Enter);
    EXPECT_EQ(get("QELT_MUTE"), "1");
    press(ImGuiKey_LeftArrow);
    EXPECT_EQ(get("QELT_MUTE"), "0") << "a toggle flips on left too";
    opt_save_tick(1);
}

TEST_F(Page, ARowSetByTheEnvironmentIgnoresInput)
{
    // The environment's value takes precedence over the stored one, so a change made here could
    // have no effect and the row must not take it.
    setenv("QELT_VOLUME", "30", 1);
    frame(true);
    frame();
    press(ImGuiKey_LeftArrow);
    press(ImGuiKey_Enter);
    EXPECT_EQ(get("QELT_VOLUME"), "30");
    // Left in place, it would lock the volume row for later tests in this process.
    unsetenv("QELT_VOLUME");
    opt_save_tick(1);
}

TEST(OptSave, FiveQuickChangesAreOneSaveForcedOnClose)
{
    // Holds only if earlier tests left no save pending, which is why they force theirs out.
    EXPECT_EQ(opt_save_tick(0), 0) << "nothing due";
    for (int i = 0; i < 5; i++)
        opt_save_soon();
    // 1 means a save is still waiting; five requests share that one wait instead of queueing five
    // writes.
    EXPECT_EQ(opt_save_tick(0), 1) << "not yet due";
    EXPECT_EQ(opt_save_tick(1), 0) << "forced: saved";
    EXPECT_EQ(opt_save_tick(1), 0) << "nothing left: no second write";
}

}  // namespace

namespace {

// A choice shows the row's default while the setting is unset, and an
// unlisted stored value as it is; any step from it picks the first entry.
TEST_F(Page, ChoicesShowTheDefaultWhenUnsetAndAnUnlistedValueAsItIs)
{
    EXPECT_STREQ(opt_value("QELT_VK_PRESENT"), "mailbox") << "unset: the row's default";
    cfg_set("QELT_VK_PRESENT", "");
    EXPECT_STREQ(opt_value("QELT_VK_PRESENT"), "mailbox") << "empty: the row's default";
    static const char* vals[] = {"mailbox", "fifo"};
    static const char* names[] = {"M", "F"};
    cfg_set("QELT_VK_PRESENT", "relaxed");
    // Draws a present-mode row in place of the sound rows of Page::frame, with the same window
    // set-up.
    auto page = [&] {
        h.begin();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1400, 820));
        ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoTitleBar);
        opt_begin("##graphics", 1);
        opt_choice_list("QELT_VK_PRESENT", UI_MENU_PRESENT, vals, names, 2, UI_MENU_PRESENT_DESC, -1, nullptr,
                        nullptr);
        opt_end();
        ImGui::End();
        h.end();
    };
    opt_focus_first();
    page();
    page();
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, true);
    page();
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, false);
    page();
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT"), "mailbox") << "left from an unlisted value: the first entry";
    // Empty counts as unset here, so later tests see the default again.
    cfg_set("QELT_VK_PRESENT", "");
    opt_save_tick(1);
}

}  // namespace
