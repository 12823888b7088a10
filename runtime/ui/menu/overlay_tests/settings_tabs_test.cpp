// The settings tabs' decisions: which pick downloads a library, the upscaler's
// status line, a shown graphics tab that starts nothing, the general tab's
// notes; the performance window's cells and placement.
#include <gtest/gtest.h>

#include <string>
#include <time.h>

#include "core/base/cfg.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "imgui_internal.h"
#include "platform/platform.h"
#include "ui/launcher/launcher.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Tests the settings window from single decisions up to whole tabs. The download and status
// functions get all they need as arguments and are checked by tables. The tab tests draw real
// frames with tabs_frame, choose a tab with settings_select and then look at ImGui's windows and
// the page's state. Several frames are drawn before looking, because ImGui settles focus and sizes
// from one frame to the next. Settings, the selected tab and the capture are global and carry over
// between frames.
TEST(SettingsDownloads, OnlyThePlayersPickOnAnNvidiaGpuAsksForALibrary)
{
    // The engine counts only for the frame generation row: the same value 2 asks for dlssg with
    // the dlss engine and for nothing with flow. A null want means no download.
    struct Case {
        const char* what;
        const char* key;
        const char* value;
        bool nvidia;
        const char* engine;
        const char* want;
    } cases[] = {
        {"DLSS picked", "QELT_TEMPORAL", "dlss", true, "flow", "dlss"},
        {"DLSS picked, no NVIDIA GPU listed", "QELT_TEMPORAL", "dlss", false, "flow", nullptr},
        {"FSR 3.1 picked", "QELT_TEMPORAL", "fsr3", true, "dlss", nullptr},
        {"frame generation by DLSS", "QELT_FRAMEGEN", "2", true, "dlss", "dlssg"},
        {"frame generation by the own flow", "QELT_FRAMEGEN", "2", true, "flow", nullptr},
        {"frame generation off", "QELT_FRAMEGEN", "off", true, "dlss", nullptr},
        {"another row", "QELT_FPS", "30", true, "dlss", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = settings_pick_fetch(c.key, c.value, c.nvidia, c.engine);
        EXPECT_STREQ(got ? got : "(none)", c.want ? c.want : "(none)") << c.what;
    }
}

TEST(SettingsDownloads, UpscalerStatusLine)
{
    // Builds a library job's state in one expression, so that each table row below can carry its
    // own.
    auto state = [](int running, int64_t done, int64_t total, int fetched, int finished, const char* features,
                    const char* error) {
        LibsState s{};
        s.running = running;
        s.done = done;
        s.total = total;
        s.fetched = fetched;
        s.finished = finished;
        snprintf(s.features, sizeof s.features, "%s", features);
        snprintf(s.error, sizeof s.error, "%s", error);
        return s;
    };
    char fetching[256], failed[256], ready[256];
    // 40 is the percentage for the downloading case, where done is 40 of a total of 100.
    snprintf(fetching, sizeof fetching, menu_text(UI_MENU_LIB_FETCHING), "NVIDIA DLSS", 40);
    snprintf(failed, sizeof failed, menu_text(UI_MENU_LIB_FAILED), "NVIDIA DLSS", "timed out");
    snprintf(ready, sizeof ready, menu_text(UI_MENU_LIB_READY), "NVIDIA DLSS");
    // st 0 means usable, which keeps the line empty even while a job runs. Otherwise the job's
    // state decides, but only if its feature list names the upscaler as a whole entry:
    // "dlssg,dlss" counts for dlss, while "dlssg" alone does not, although it starts with the same
    // letters.
    struct Case {
        const char* what;
        const char* temporal;
        bool fsr4;
        int st;
        LibsState ls;
        const char* want;   // null: no line
        bool warn;
    } cases[] = {
        {"FSR 4 without its library", "fsr4", false, 0, LibsState{}, menu_text(UI_MENU_FSR4_LINUX_LIBRARY), true},
        {"usable: nothing to say", "dlss", true, 0, state(1, 40, 100, 0, 0, "dlss", ""), nullptr, false},
        {"downloading", "dlss", true, 1, state(1, 40, 100, 0, 0, "dlssg,dlss", ""), fetching, false},
        {"download failed", "dlss", true, 2, state(0, 0, 0, 0, -1, "dlss", "timed out"), failed, true},
        {"downloaded", "dlss", true, 1, state(0, 9, 9, 1, 1, "dlss", ""), ready, true},
        {"another job's list", "dlss", true, 1, state(1, 1, 2, 0, 0, "dlssg", ""), menu_text(UI_MENU_AFTER_RESTART),
         true},
        {"not available", "fsr3", true, 2, LibsState{}, menu_text(UI_MENU_NOT_AVAILABLE), true},
    };
    for (const Case& c : cases) {
        char out[256];
        bool warn = false;
        const char* got = settings_upscaler_status(c.temporal, c.fsr4, c.st, &c.ls, out, sizeof out, &warn);
        EXPECT_STREQ(got ? got : "(none)", c.want ? c.want : "(none)") << c.what;
        // Without a line the flag has no meaning, so it is compared only where text is expected.
        if (c.want)
            EXPECT_EQ(warn, c.warn) << c.what;
    }
}

// The tab bar in a headless menu window.
void tabs_frame(ImguiHeadless& h)
{
    h.begin();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 820));
    ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoTitleBar);
    // Both calls belong inside the window, the closing one after the tabs, in every frame.
    settings_tabs(1, 40);
    settings_tabs_done();
    ImGui::End();
    h.end();
}

TEST(SettingsDownloads, AStoredDlssShownOnTheGraphicsTabStartsNothing)
{
    ImguiHeadless h(1920, 1080);
    // The same values that ask for downloads when picked are stored here directly, so drawing the
    // tab is the only thing that could start a job.
    cfg_set("QELT_TEMPORAL", "dlss");
    cfg_set("QELT_FRAMEGEN", "2");
    cfg_set("QELT_FG_ENGINE", "dlss");
    settings_select(0);
    for (int i = 0; i < 5; i++)
        tabs_frame(h);
    EXPECT_EQ(settings_tab(), 0);
    LibsState s = libs_state();
    EXPECT_EQ(s.running, 0);
    EXPECT_STREQ(s.features, "") << "no job was asked for";
    const char* keys[] = {"TEMPORAL", "FRAMEGEN", "FG_ENGINE"};
    cfg_reset(keys, 3);
}

TEST(SettingsTabs, TheControlsTabLaysOutTheBindingRows)
{
    ImguiHeadless h(1920, 1080);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    settings_select(2);
    for (int i = 0; i < 4; i++)
        tabs_frame(h);
    EXPECT_EQ(settings_tab(), 2);
    EXPECT_FALSE(settings_modal());
    ImGuiWindow* rows = nullptr;
    for (ImGuiWindow* w : h.ctx->Windows) {
        // ImGui builds a child window's name from its parent's name, its own and an id, so only
        // the part is searched for. Active leaves out windows that were not drawn in the latest
        // frame.
        if (strstr(w->Name, "##rows") && w->Active)
            rows = w;
    }
    ASSERT_NE(rows, nullptr);
    // ContentSize is measured from the frame before, so a single frame would not be enough. One
    // font height per row is a lower bound that leaves spacing free to change.
    EXPECT_GT(rows->ContentSize.y, 21 * ImGui::GetFontSize()) << "the 21 binding rows are laid out";
}

// Enter on a binding cell starts a capture: the page is modal (no tab
// switching) and shows its popup until 5 s pass without input.
TEST(SettingsTabs, ACaptureStartedOnACellIsModalUntilItEnds)
{
    ImguiHeadless h(1920, 1080);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Lets ImGui accept the R1 press below; without it the key would be cleared and the check that
    // the tab stays would prove nothing.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad;
    settings_select(2);
    for (int i = 0; i < 3; i++)
        tabs_frame(h);
    // The key names the row's setting and, after the #, the cell, here the second.
    opt_focus_key("BIND_B#1");
    tabs_frame(h);
    tabs_frame(h);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
    tabs_frame(h);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    tabs_frame(h);
    ASSERT_TRUE(settings_modal());
    EXPECT_EQ(binds_capture()->action, 1) << "B";
    EXPECT_EQ(binds_capture()->cell, 1);
    // With this flag ImGui ignores the name and reports whether some popup is open.
    EXPECT_TRUE(ImGui::IsPopupOpen("##bind_capture", ImGuiPopupFlags_AnyPopupId));
    ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadR1, true);
    tabs_frame(h);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadR1, false);
    tabs_frame(h);
    EXPECT_EQ(settings_tab(), 2) << "R1 does not switch tabs during a capture";
    // Nothing pressed: the capture ends after 5 s and the popup 350 ms later.
    uint64_t until = plat_now_ns() + 5500000000ull;
    // The capture runs on the real clock, so real time has to pass: 5 s plus 350 ms is 5.35 s, and
    // 5.5 s leaves 150 ms to spare. Frames go on being drawn because the page notices the end
    // while drawing; the 20 ms sleep keeps the loop from using a whole core.
    while (plat_now_ns() < until) {
        tabs_frame(h);
        struct timespec ts = {0, 20000000};
        nanosleep(&ts, nullptr);
    }
    tabs_frame(h);
    EXPECT_FALSE(settings_modal());
    EXPECT_EQ(binds_capture()->action, -1);
}

TEST(PerfCells, ANegativeFigureShowsADash)
{
    char b[64];
    EXPECT_EQ(perf_cell(b, sizeof b, "%.0f%%", -1), 0);
    EXPECT_STREQ(b, menu_text(UI_MENU_OV_NONE));
    EXPECT_EQ(perf_cell(b, sizeof b, "%.0f%%", 0), 1) << "zero is a figure";
    EXPECT_STREQ(b, "0%");
    // 7.25 is exact in binary, so printf has a true tie and rounds to the even digit, 7.2.
    EXPECT_EQ(perf_cell(b, sizeof b, "%.1f GB", 7.25), 1);
    EXPECT_STREQ(b, "7.2 GB");
}

TEST(PerfWindow, FullSitsInTheTopRightCornerWithoutASampler)
{
    ImguiHeadless h(1920, 1080);
    cfg_set("QELT_PERF_OVERLAY", "full");
    // The mode is picked up when a frame is accounted, so this call has to follow the setting and
    // precede perf_mode().
    perf_account(1, 1000000000ull);
    ASSERT_EQ(perf_mode(), 2);
    MenuTarget t{};
    t.width = 1920;
    t.height = 1080;
    t.image_w = 1280;
    t.image_h = 720;
    // The right edge can be placed only once the window's size is known, and ImGui learns that
    // from earlier frames.
    for (int i = 0; i < 3; i++) {
        h.begin();
        perf_draw(&t, 1);
        h.end();
    }
    ImGuiWindow* w = ImGui::FindWindowByName("##perf");
    ASSERT_NE(w, nullptr);
    EXPECT_NEAR(w->Pos.x + w->Size.x, 1920 - 12, 1) << "right edge 12 px from the target's";
    EXPECT_NEAR(w->Pos.y, 12, 1);
    EXPECT_GT(w->Size.y, 100) << "tables and the frame-time graph";
    cfg_set("QELT_PERF_OVERLAY", "off");
    // Accounts one more frame so that the overlay really switches off before another test runs.
    perf_account(2, 2000000000ull);
}

}  // namespace
