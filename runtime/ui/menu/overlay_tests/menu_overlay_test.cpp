// The in-game menu's steps without a GPU: the stick as a d-pad, the keys the
// window hands over, the event queue, the walk-through's settings, the tab
// switching keys, and the window events' shortcuts.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <string>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/base/cfg.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "platform/platform.h"
#include "run.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"

namespace {

// Calls the menu's input and settings helpers directly and compares what they return or queue.
// Window events enter through menu_sdl_event, which changes the open state or queues events, and
// take() empties that queue as a frame would. The open state and the queue are global, so tests
// that use them first set the menu open or closed and drain leftovers. The walk-through, tab and
// window-size tests work on plain arguments, apart from the ImGui frames the tab keys need. The
// exit test runs in a child process, because the code under test ends its process.
TEST(MenuStick, HoldsAt035StartsAt05TiesGoVertical)
{
    // Directions are numbered 12 left, 13 up, 14 right, 15 down, with -1 for none. held is the
    // direction from the step before: it lowers the threshold from 0.5 to 0.35, so a stick resting
    // near one limit does not flicker between on and off.
    struct Case {
        const char* what;
        int held;
        float x, y;
        int want;
    } cases[] = {
        {"fresh 0.4 right starts nothing", -1, 0.4f, 0, -1},
        {"held right stays at 0.4", 14, 0.4f, 0, 14},
        {"held right at 0.3 lets go", 14, 0.3f, 0, -1},
        {"fresh 0.5 right starts", -1, 0.5f, 0, 14},
        {"left", -1, -0.9f, 0.1f, 12},
        {"up is y positive", -1, 0, 0.8f, 13},
        {"down", -1, 0.1f, -0.8f, 15},
        {"a tie goes vertical", -1, 0.7f, 0.7f, 13},
        {"a tie down goes vertical", -1, -0.7f, -0.7f, 15},
        {"held up, stick swings right: right wins", 13, 0.9f, 0.2f, 14},
        {"held left, stick still left at 0.36", 12, -0.36f, 0.3f, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menu_stick_dir(c.held, c.x, c.y), c.want) << c.what;
}

TEST(MenuKeys, ScancodesBecomeImGuiKeysOthersIgnored)
{
    // Keypad digits keep their own ImGui keys, but keypad Enter and the right-hand modifiers are
    // folded into the main Enter and the left-hand keys. ImGuiKey_None marks a scancode the menu
    // does not use.
    struct Case {
        int sc;
        ImGuiKey want;
    } cases[] = {
        {SDL_SCANCODE_E, ImGuiKey_E},           {SDL_SCANCODE_Q, ImGuiKey_Q},
        {SDL_SCANCODE_1, ImGuiKey_1},           {SDL_SCANCODE_9, ImGuiKey_9},
        {SDL_SCANCODE_0, ImGuiKey_0},           {SDL_SCANCODE_KP_1, ImGuiKey_Keypad1},
        {SDL_SCANCODE_KP_9, ImGuiKey_Keypad9},  {SDL_SCANCODE_KP_0, ImGuiKey_Keypad0},
        {SDL_SCANCODE_RETURN, ImGuiKey_Enter},  {SDL_SCANCODE_KP_ENTER, ImGuiKey_Enter},
        {SDL_SCANCODE_RCTRL, ImGuiKey_LeftCtrl}, {SDL_SCANCODE_RSHIFT, ImGuiKey_LeftShift},
        {SDL_SCANCODE_PAGEDOWN, ImGuiKey_PageDown}, {SDL_SCANCODE_UP, ImGuiKey_UpArrow},
        {SDL_SCANCODE_A, ImGuiKey_None},        {SDL_SCANCODE_F5, ImGuiKey_None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menu_scancode_key(c.sc), c.want) << "scancode " << c.sc;
}

// The queue as the present thread takes it.
std::vector<Ev> take()
{
    // The buffer is static and reused, so the events are copied out before the next call
    // overwrites them. It has room for a full queue, so one call empties it.
    static Ev evs[MENU_EV_MAX];
    int n = menu_ev_take(evs, MENU_EV_MAX);
    return std::vector<Ev>(evs, evs + n);
}

// Opens the menu for each test, since a closed one queues nothing, and drops leftover events on
// both sides so that exact queue sizes can be checked.
struct OpenMenu : ::testing::Test {
    void SetUp() override
    {
        menu_set_open(1);
        take();
    }
    void TearDown() override
    {
        menu_set_open(0);
        take();
    }
};

TEST(MenuQueue, ClosedMenuQueuesNothing)
{
    menu_set_open(0);
    menu_event_key(ImGuiKey_Enter, 1);
    menu_event_mouse_pos(3, 4);
    EXPECT_TRUE(take().empty());
}

TEST_F(OpenMenu, MotionCoalescesAndTheQueueHolds256)
{
    menu_event_mouse_pos(1, 1);
    menu_event_mouse_pos(2, 2);
    menu_event_mouse_button(0, 1);
    menu_event_mouse_pos(5, 6);
    std::vector<Ev> q = take();
    // Position 1,1 is replaced by 2,2, the button press ends that run, and 5,6 starts a new entry.
    // The press must stay between the two positions, or the click would land in the wrong place.
    // Type 0 is a key, 1 a position, 2 a button.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].type, 1);
    EXPECT_EQ(q[0].x, 2);
    EXPECT_EQ(q[1].type, 2);
    EXPECT_EQ(q[2].x, 5);
    for (int i = 0; i < 300; i++)
        menu_event_key(ImGuiKey_A, i & 1);
    q = take();
    ASSERT_EQ(q.size(), (size_t)MENU_EV_MAX);
    EXPECT_EQ(q.back().b, (MENU_EV_MAX - 1) & 1);
    // Of the 300 events 256 came out; an empty second take shows that the other 44 were dropped
    // and not kept for later.
    EXPECT_TRUE(take().empty());
}

SDL_Event key(SDL_EventType type, SDL_Scancode sc, bool repeat = false)
{
    SDL_Event e{};
    e.type = type;
    e.key.scancode = sc;
    e.key.down = type == SDL_EVENT_KEY_DOWN;
    e.key.repeat = repeat;
    return e;
}

TEST(MenuWindowEvents, F1TogglesRepeatsDoNothingEscapeOpensOnlyWhenFree)
{
    menu_set_open(0);
    SDL_Event f1 = key(SDL_EVENT_KEY_DOWN, SDL_SCANCODE_F1);
    SDL_Event f1r = key(SDL_EVENT_KEY_DOWN, SDL_SCANCODE_F1, true);
    SDL_Event esc = key(SDL_EVENT_KEY_DOWN, SDL_SCANCODE_ESCAPE);
    menu_sdl_event(&f1);
    EXPECT_EQ(menu_is_open(), 1);
    // A held F1 sends repeats, and toggling on each would make the menu flash open and shut.
    menu_sdl_event(&f1r);
    EXPECT_EQ(menu_is_open(), 1) << "a repeat of F1";
    // Drained here so that the size check below counts the Escape alone.
    take();
    // Open: Escape goes to ImGui (which closes the menu in the frame).
    menu_sdl_event(&esc);
    EXPECT_EQ(menu_is_open(), 1);
    std::vector<Ev> q = take();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].a, ImGuiKey_Escape);
    menu_sdl_event(&f1);
    EXPECT_EQ(menu_is_open(), 0);
    menu_sdl_event(&esc);
    EXPECT_EQ(menu_is_open(), 1) << "a free Escape opens";
    menu_set_open(0);
    take();
}

TEST_F(OpenMenu, X1ActsAsEscapeOtherButtonsAfterAPosition)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.button = SDL_BUTTON_X1;
    menu_sdl_event(&e);
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.x = 10;
    e.button.y = 20;
    menu_sdl_event(&e);
    e.button.button = SDL_BUTTON_X2;
    menu_sdl_event(&e);
    std::vector<Ev> q = take();
    // X1 gives one Escape press, the right button a position followed by button 1, and X2 nothing.
    // The position goes first so that ImGui has the pointer at 10,20 when the click arrives.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].type, 0);
    EXPECT_EQ(q[0].a, ImGuiKey_Escape);
    EXPECT_EQ(q[0].b, 1);
    EXPECT_EQ(q[1].type, 1);
    EXPECT_EQ(q[2].type, 2);
    EXPECT_EQ(q[2].a, 1);
}

TEST(MenuWalkThrough, ParsesFramesPagesAndChanges)
{
    MenuTest t;
    EXPECT_EQ(menu_test_parse(&t, nullptr, nullptr), 0);
    EXPECT_EQ(t.page, -1);
    EXPECT_EQ(t.at, 0u);

    // The first text is start frame and frames per page; the second is a list of frame:KEY=value
    // groups parted by semicolons.
    ASSERT_EQ(menu_test_parse(&t, "10:5", "12:QELT_VOLUME=50;13:SAVE=1"), 1);
    EXPECT_EQ(t.at, 10u);
    EXPECT_EQ(t.per_page, 5u);
    ASSERT_EQ(t.n_sets, 2);
    EXPECT_EQ(t.sets[0].frame, 12u);
    EXPECT_STREQ(t.sets[0].key, "QELT_VOLUME");
    EXPECT_STREQ(t.sets[0].value, "50");
    EXPECT_STREQ(t.sets[1].key, "QELT_SAVE") << "the prefix is added";

    menu_test_parse(&t, "-4", nullptr);
    EXPECT_EQ(t.at, 0u) << "negative: never";
    EXPECT_EQ(t.per_page, 30u) << "missing per page";
    menu_test_parse(&t, "7:0", nullptr);
    EXPECT_EQ(t.per_page, 30u) << "below 1";

    // Items without '=' are skipped; a group without a colon ends the list;
    // long keys and values are cut to 63 bytes.
    std::string longv(100, 'v');
    std::string set = "3:A=1,junk,B=2;4:C=" + longv + ";nocolon;9:D=4";
    menu_test_parse(&t, nullptr, set.c_str());
    // A, B and C remain: junk is skipped within its group, while nocolon stops the parse, so the
    // well-formed 9:D=4 after it is never reached.
    ASSERT_EQ(t.n_sets, 3);
    EXPECT_STREQ(t.sets[1].key, "QELT_B");
    EXPECT_EQ(std::string(t.sets[2].value), std::string(63, 'v'));

    std::string many;
    for (int i = 0; i < 20; i++)
        many += std::to_string(i) + ":K" + std::to_string(i) + "=1;";
    menu_test_parse(&t, nullptr, many.c_str());
    EXPECT_EQ(t.n_sets, 16) << "at most 16 changes";
}

TEST(MenuTabs, R1AndENextL1AndQPreviousWrapping)
{
    ImguiHeadless h(1920, 1080);
    // Without this flag ImGui clears the gamepad keys in every new frame, and R1 and L1 would
    // never read as pressed.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad;
    // Tabs run from 0 to 3, so E on 3 wraps to 0 and L1 on 0 wraps to 3; -1 means no switch.
    struct Case {
        ImGuiKey key;
        int from, want;
    } cases[] = {
        {ImGuiKey_GamepadR1, 0, 1}, {ImGuiKey_E, 3, 0},         {ImGuiKey_GamepadL1, 0, 3},
        {ImGuiKey_Q, 2, 1},         {ImGuiKey_GamepadFaceDown, 1, -1},
    };
    for (const Case& c : cases) {
        // Key events are queued by ImGui and applied when a frame begins, so the press has to come
        // before h.begin().
        ImGui::GetIO().AddKeyEvent(c.key, true);
        h.begin();
        EXPECT_EQ(settings_tab_step(c.from), c.want) << ImGui::GetKeyName(c.key);
        h.end();
        ImGui::GetIO().AddKeyEvent(c.key, false);
        h.begin();
        EXPECT_EQ(settings_tab_step(c.from), -1) << "released " << ImGui::GetKeyName(c.key);
        h.end();
    }
}

}  // namespace

namespace {

std::string sizes(int mw, int mh, const char* cur)
{
    // Room for the eight standard sizes plus a current setting that is not one of them.
    char out[9][16];
    int n = settings_window_sizes(mw, mh, cur, out);
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + std::string(out[i]);
    return s;
}

TEST(SettingsWindowSizes, TheMonitorBoundsTheListTheCurrentSettingStays)
{
    EXPECT_EQ(sizes(0, 0, "1920x1080"),
              "1280x720 1366x768 1600x900 1920x1080 2560x1440 3200x1800 3840x2160 5120x2880")
            << "unknown monitor";
    EXPECT_EQ(sizes(1920, 1080, "1920x1080"), "1280x720 1366x768 1600x900 1920x1080");
    EXPECT_EQ(sizes(1920, 1080, "2560x1440"), "1280x720 1366x768 1600x900 1920x1080 2560x1440")
            << "a larger current setting stays listed";
    // By area, 1700x950 is 1615000 pixels, between 1600x900 with 1440000 and 1920x1080 with
    // 2073600.
    EXPECT_EQ(sizes(1920, 1080, "1700x950"), "1280x720 1366x768 1600x900 1700x950 1920x1080")
            << "an unlisted setting goes in area order";
    EXPECT_EQ(sizes(1280, 720, "junk"), "1280x720 1920x1080") << "1920x1080 is always listed";
}

TEST(SettingsPresentName, ThreeModesElseNull)
{
    EXPECT_STREQ(settings_present_name("fifo"), menu_text(UI_MENU_PRESENT_VSYNC));
    EXPECT_STREQ(settings_present_name("mailbox"), menu_text(UI_MENU_PRESENT_MAILBOX));
    EXPECT_EQ(settings_present_name("relaxed"), nullptr);
    EXPECT_EQ(settings_present_name(nullptr), nullptr);
}

}  // namespace

namespace {

// F10 and the process ends before any overlay frame: the exit work saves it.
TEST(MenuExit, APerfCycleJustBeforeTheEndIsSaved)
{
    char dir[] = "/tmp/qelt-menu-exit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string exe = std::string(dir) + "/qelt", ini = std::string(dir) + "/qelt.ini";
    std::string err;
    int rc = run_child(
            [&]() -> int {
                // Clears both variables so that the result does not depend on the shell the tests
                // are started from.
                unsetenv("QELT_GAME_DIR");
                unsetenv("QELT_PERF_OVERLAY");
                cfg_test_reset();
                // Set before cfg_init, so that qelt.ini is looked for beside this path in the
                // temporary folder and no real settings are touched.
                cfg_exe_path_override = exe.c_str();
                cfg_init();
                menu_perf_cycle();
                plat_exit(0);
            },
            &err);
    EXPECT_EQ(rc, 0) << err;
    std::ifstream f(ini);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("perf_overlay = fps"), std::string::npos) << "qelt.ini: " << text.str() << err;
    // rmdir removes empty folders only, so the file goes first.
    unlink(ini.c_str());
    rmdir(dir);
}

}  // namespace
