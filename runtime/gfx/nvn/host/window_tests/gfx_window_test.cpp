// The game window: its rules as tables, and the real window on the display of
// test.sh (Xvfb): size, requests on the window thread, self-test events, F11,
// resizes, SIGINT, and a run without a display.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_window_int.h"
#include "platform/platform.h"
#include "run.h"
#include "xvfb.h"

namespace {

std::string self_exe()
{
    char p[4096];
    ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
    p[n > 0 ? n : 0] = 0;
    return p;
}

std::string shell(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

bool have_display() { return getenv("DISPLAY") && *getenv("DISPLAY"); }

// ---- Rules ------------------------------------------------------------------------

TEST(WindowRules, ConfiguredSize)
{
    struct Case {
        const char* v;
        int w, h;
    } cases[] = {
        {nullptr, 1920, 1080},   {"100x100", 1920, 1080}, {"wide", 1920, 1080},  {"1280", 1920, 1080},
        {"7680x4320", 7680, 4320}, {"7681x4320", 1920, 1080}, {"640x360", 640, 360}, {"640x359", 1920, 1080},
        {"1280x720", 1280, 720},
    };
    const char* old = getenv("QELT_WINDOW_SIZE");
    std::string keep = old ? old : "";
    for (auto& c : cases) {
        if (c.v)
            setenv("QELT_WINDOW_SIZE", c.v, 1);
        else
            unsetenv("QELT_WINDOW_SIZE");
        int w = 0, h = 0;
        gfx_cfg_window_size(&w, &h);
        EXPECT_EQ(w, c.w) << (c.v ? c.v : "unset");
        EXPECT_EQ(h, c.h) << (c.v ? c.v : "unset");
    }
    if (old)
        setenv("QELT_WINDOW_SIZE", keep.c_str(), 1);
    else
        unsetenv("QELT_WINDOW_SIZE");
}

TEST(WindowRules, DefaultFitsTheDisplay)
{
    struct Case {
        int dw, dh, uw, uh, w, h;
    } cases[] = {
        {1920, 1080, 0, 0, 1920, 1080},        // bounds unknown: the default
        {1920, 1080, 2560, 1440, 1920, 1080},  // fits within 90 %: kept, not grown
        {1920, 1080, 2134, 1200, 1920, 1080},  // exactly 90 % of the height
        {1920, 1080, 1920, 1080, 1728, 972},   // a screen of its size leaves no room
        {1920, 1080, 1366, 768, 1216, 684},    // the 1366 x 768 laptop
        {1920, 1080, 1366, 728, 1152, 648},    // with a panel: the height limits
        {1920, 1080, 3840, 1000, 1600, 900},
        {1920, 1200, 1280, 1024, 1152, 720},   // 8:5 stays 8:5
        {1920, 1080, 800, 600, 720, 405},
        {1920, 1080, 640, 480, 640, 360},      // never below the smallest size
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        gfx_window_fit(c.dw, c.dh, c.uw, c.uh, &w, &h);
        EXPECT_EQ(w, c.w) << c.dw << "x" << c.dh << " on " << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.h) << c.dw << "x" << c.dh << " on " << c.uw << "x" << c.uh;
    }
}

TEST(WindowRules, HdrRule)
{
    struct Case {
        int has, on;
        const char* driver;
        const char* gamescope;
        const char* force;
        int want;
    } cases[] = {
        {0, 0, "x11", nullptr, nullptr, -1},    // no HDR property: cannot tell
        {1, 1, "wayland", nullptr, nullptr, 1},
        {1, 0, "wayland", nullptr, nullptr, 0},
        {1, 0, "x11", ":1", nullptr, -1},       // X11 inside gamescope: cannot tell
        {1, 0, "wayland", ":1", nullptr, 0},    // gamescope only matters on x11
        {1, 0, "x11", nullptr, nullptr, 0},
        {1, 0, "x11", nullptr, "1", -1},
        {1, 0, "x11", nullptr, "0", 0},
        {1, 0, "x11", nullptr, "", 0},          // empty counts as unset
    };
    for (auto& c : cases)
        EXPECT_EQ(wsys_hdr_rule(c.has, c.on, c.driver, c.gamescope, c.force), c.want)
            << c.has << c.on << c.driver << (c.gamescope ? c.gamescope : "-") << (c.force ? c.force : "-");
}

TEST(WindowRules, SteamDriverPlan)
{
    char line[512];
    EXPECT_EQ(gfx_steam_video_plan(nullptr, nullptr, 1, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "");

    EXPECT_EQ(gfx_steam_video_plan("x11", nullptr, 1, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "gfx: started by Steam in a Wayland session with a display in HDR: native Wayland keeps HDR, "
                       "Steam may not give the controller to the game (QELT_HDR=off for SDL's x11 driver)");

    EXPECT_STREQ(gfx_steam_video_plan("x11", "auto", 0, line, sizeof line), "x11");
    EXPECT_STREQ(line, "gfx: started by Steam in a Wayland session, SDR (no display in HDR): SDL's x11 driver, so "
                       "Steam sees the window take the focus (QELT_STEAM_X11=0 for native Wayland)");
    // The probe could not start: as no HDR display.
    EXPECT_STREQ(gfx_steam_video_plan("x11", nullptr, -1, line, sizeof line), "x11");
    EXPECT_NE(strstr(line, "SDR (no display in HDR)"), nullptr);
    // QELT_HDR off: no probe result counts.
    EXPECT_STREQ(gfx_steam_video_plan("x11", "off", 1, line, sizeof line), "x11");
    EXPECT_STREQ(line, "gfx: started by Steam in a Wayland session, SDR (QELT_HDR off): SDL's x11 driver, so Steam "
                       "sees the window take the focus (QELT_STEAM_X11=0 for native Wayland)");
}

// wsys_hdr_of through the seams: SDL properties made here, a made-up driver name.
SDL_PropertiesID g_props;
const char* g_driver = "wayland";
uint32_t fake_props(SDL_Window*) { return g_props; }
const char* fake_driver(void) { return g_driver; }

TEST(WindowRules, HdrOfWindowProperties)
{
    g_props = SDL_CreateProperties();
    ASSERT_NE(g_props, 0u);
    gfx_window_props_seam = fake_props;
    gfx_video_driver_seam = fake_driver;
    unsetenv("QELT_HDR_FORCE");
    unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
    auto* w = (SDL_Window*)0x1;   // never dereferenced: the seam answers
    float white = 7, room = 7;
    EXPECT_EQ(wsys_hdr_of(nullptr, &white, &room), -1);
    EXPECT_EQ(white, 0.0f);
    EXPECT_EQ(room, 0.0f);
    EXPECT_EQ(wsys_hdr_of(w, &white, &room), -1);   // no HDR property
    SDL_SetBooleanProperty(g_props, SDL_PROP_WINDOW_HDR_ENABLED_BOOLEAN, false);
    EXPECT_EQ(wsys_hdr_of(w, &white, &room), 0);
    g_driver = "x11";
    setenv("GAMESCOPE_WAYLAND_DISPLAY", "gamescope-0", 1);
    EXPECT_EQ(wsys_hdr_of(w, &white, &room), -1);
    unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
    setenv("QELT_HDR_FORCE", "1", 1);
    EXPECT_EQ(wsys_hdr_of(w, &white, &room), -1);
    unsetenv("QELT_HDR_FORCE");
    SDL_SetBooleanProperty(g_props, SDL_PROP_WINDOW_HDR_ENABLED_BOOLEAN, true);
    SDL_SetFloatProperty(g_props, SDL_PROP_WINDOW_SDR_WHITE_LEVEL_FLOAT, 2.5f);
    SDL_SetFloatProperty(g_props, SDL_PROP_WINDOW_HDR_HEADROOM_FLOAT, 4.0f);
    EXPECT_EQ(wsys_hdr_of(w, &white, &room), 1);
    EXPECT_FLOAT_EQ(white, 2.5f);
    EXPECT_FLOAT_EQ(room, 4.0f);
    gfx_window_props_seam = nullptr;
    gfx_video_driver_seam = nullptr;
    SDL_DestroyProperties(g_props);
}

TEST(WindowRules, PauseAndFocusHold)
{
    std::string err = capture_stderr([] {
        gfx_window_pause(1);
        EXPECT_EQ(gfx_window_paused(), 1);
        EXPECT_EQ(gfx_window_focus_held(), 1);
        gfx_window_pause(0);
        EXPECT_EQ(gfx_window_paused(), 0);
        EXPECT_EQ(gfx_window_focus_held(), 0);
        gfx_window_focus_hold(1, 0);
        gfx_window_focus_hold(1, 1);   // no change of the hold: no second line
        EXPECT_EQ(gfx_window_focus_held(), 1);
        gfx_window_focus_hold(0, 0);
        EXPECT_EQ(gfx_window_focus_held(), 0);
    });
    size_t first = err.find("gfx: a plugin holds the game out of focus");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("gfx: a plugin holds the game out of focus", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("gfx: a plugin gives the focus back to the window"), std::string::npos) << err;
}

// ---- Child runs (started by the tests below through this binary) ------------------

const char* child_mode() { return getenv("QELT_TEST_WINDOW_CHILD"); }

TEST(WindowChild, DISABLED_Body)
{
    const char* m = child_mode();
    if (!m)
        GTEST_SKIP() << "runs only as a child of the window tests";
    if (strcmp(m, "sigint") == 0 || strcmp(m, "sighup") == 0) {
        ASSERT_EQ(wsys_open(), 1);
        raise(strcmp(m, "sigint") == 0 ? SIGINT : SIGHUP);
        plat_sleep_ms(10000);
        FAIL() << "still running 10 s after " << m;
    }
    if (strcmp(m, "display_lost") == 0) {
        // The X server goes away under the open window.
        ASSERT_EQ(wsys_open(), 1);
        kill(atoi(getenv("QELT_TEST_XVFB_PID")), SIGKILL);
        plat_sleep_ms(10000);
        FAIL() << "still running 10 s after the display went away";
    }
    if (strcmp(m, "xwininfo") == 0) {
        // The window at the default size, as the X server sees it.
        ASSERT_EQ(wsys_open(), 1);
        SDL_PropertiesID p = SDL_GetWindowProperties(gfx_window_sdl());
        long long xid = (long long)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
        ASSERT_NE(xid, 0);
        printf("%s", shell("xwininfo -id " + std::to_string(xid) + " 2>&1").c_str());
        fflush(stdout);
    }
    if (strcmp(m, "novideo") == 0) {
        EXPECT_EQ(wsys_open(), 0);
        EXPECT_NE(gfx_window_failed(), nullptr);
        const char* ext[8];
        EXPECT_EQ(gfx_window_vk_extensions(ext, 8), 0);
        EXPECT_EQ(gfx_window_sdl(), nullptr);
        int w = 1, h = 1;
        wsys_client_size(&w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

RunResult child(const char* mode, std::vector<std::string> env = {})
{
    env.push_back(std::string("QELT_TEST_WINDOW_CHILD=") + mode);
    return run_program({self_exe(), "--gtest_filter=WindowChild.DISABLED_Body", "--gtest_also_run_disabled_tests"},
                       env);
}

// SIGINT, and SIGHUP as SIGTERM, end the run through the exit work.
TEST(WindowRun, SigintAndSighupEndTheRun)
{
    if (!have_display())
        GTEST_SKIP() << "no DISPLAY (test.sh starts Xvfb)";
    for (const char* sig : {"sigint", "sighup"}) {
        RunResult r = child(sig);
        EXPECT_EQ(r.code, 0) << sig << ": " << r.err;
        EXPECT_NE(r.err.find("gfx: window closed; exiting"), std::string::npos) << sig << ": " << r.err;
    }
}

// A display that goes away is a fatal window condition (70), not the exit 1
// of Xlib's own handler.
TEST(WindowRun, ALostDisplayIsFatal)
{
    if (system("command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb is not installed (tools/deps/system.sh)";
    Xvfb screen("1280x720x24");
    ASSERT_FALSE(screen.display.empty()) << "no Xvfb could start";
    RunResult r = child("display_lost", {"DISPLAY=" + screen.display, "WAYLAND_DISPLAY",
                                         "QELT_TEST_XVFB_PID=" + std::to_string(screen.pid)});
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: gfx: the connection to the display was lost\n"), std::string::npos) << r.err;
}

// An X server of its own with a 1366 x 768 screen: the default window lies
// inside it.
TEST(WindowRun, DefaultWindowLiesInsideASmallScreen)
{
    if (system("command -v Xvfb >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb or xwininfo is not installed (tools/deps/system.sh)";
    Xvfb screen("1366x768x24");
    ASSERT_FALSE(screen.display.empty()) << "no Xvfb could start";
    RunResult r = child("xwininfo", {"DISPLAY=" + screen.display, "WAYLAND_DISPLAY", "QELT_WINDOW_SIZE", "QELT_FULLSCREEN",
                                     "QELT_GAME_DIR=/nonexistent-qelt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto field = [&](const char* name) {
        size_t at = r.out.find(name);
        return at == std::string::npos ? -100000 : atoi(r.out.c_str() + at + strlen(name));
    };
    int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    int w = field("Width:"), h = field("Height:");
    EXPECT_GE(x, 0) << r.out;
    EXPECT_GE(y, 0) << r.out;
    EXPECT_GT(w, 0) << r.out;
    EXPECT_LE(x + w, 1366) << r.out;
    EXPECT_LE(y + h, 768) << r.out;
    EXPECT_EQ(w * 9, h * 16) << "the game's aspect: " << r.out;
}

TEST(WindowRun, NoDisplay)
{
    RunResult r = child("novideo", {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("gfx: SDL video init failed ("), std::string::npos) << r.err;
}

// ---- The real window -----------------------------------------------------------------

struct GameWindow : ::testing::Test {
    static TempDir* dir;
    static void SetUpTestSuite()
    {
        if (!have_display())
            return;
        // Settings file of this run beside a made-up executable, so that F11's
        // save goes there.
        dir = new TempDir();
        static std::string exe;
        exe = dir->file("qelt");
        write_text(dir->file("qelt.ini"), "");
        cfg_test_reset();
        cfg_exe_path_override = exe.c_str();
        cfg_init();
        setenv("QELT_WINDOW_SIZE", "100x100", 1);
        unsetenv("QELT_FULLSCREEN");
        ASSERT_EQ(wsys_open(), 1);
    }
    void SetUp() override
    {
        if (!have_display())
            GTEST_SKIP() << "no DISPLAY (test.sh starts Xvfb)";
        ASSERT_NE(gfx_window_sdl(), nullptr);
    }
};
TempDir* GameWindow::dir;

TEST_F(GameWindow, OpensAtTheDefaultSize)
{
    int w = 0, h = 0;
    wsys_client_size(&w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    // The X server's own view of it (by id: other tests may have windows open).
    SDL_PropertiesID p = SDL_GetWindowProperties(gfx_window_sdl());
    long long xid = (long long)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    ASSERT_NE(xid, 0);
    std::string info = shell("xwininfo -id " + std::to_string(xid) + " 2>&1");
    EXPECT_NE(info.find("Width: 1920"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 1080"), std::string::npos) << info;
    EXPECT_EQ(gfx_window_lines(), 1080);
    EXPECT_DOUBLE_EQ(gfx_window_sdl_density(), 1.0);
    const char* ext[8];
    EXPECT_GE(gfx_window_vk_extensions(ext, 8), 2);   // the surface extension and X11's
    EXPECT_EQ(gfx_window_failed(), nullptr);
}

struct Nest {
    uint32_t outer_tid = 0, inner_tid = 0;
    int inner_done_before_return = 0;
};
void inner_fn(void* a) { ((Nest*)a)->inner_tid = plat_thread_id(); }
void outer_fn(void* a)
{
    auto* n = (Nest*)a;
    n->outer_tid = plat_thread_id();
    run_on_window(inner_fn, n);   // posted to itself, this would never return
    n->inner_done_before_return = n->inner_tid != 0;
}

TEST_F(GameWindow, RunOnWindowFromTheWindowThreadRunsAtOnce)
{
    Nest n;
    run_on_window(outer_fn, &n);
    EXPECT_NE(n.outer_tid, plat_thread_id());
    EXPECT_EQ(n.inner_tid, n.outer_tid);
    EXPECT_EQ(n.inner_done_before_return, 1);
}

// Run on the window thread, so that no real focus event (other tests' windows
// take the focus when they open) is handled between a probe and its check.
struct FocusSeen {
    int after_in = -1, after_out = -1;
    unsigned counted = 0;
};
void focus_probes(void* a)
{
    auto* f = (FocusSeen*)a;
    unsigned before = gfx_window_focus_messages();
    wsys_probe_focus(1);
    f->after_in = gfx_window_focused();
    wsys_probe_focus(0);
    f->after_out = gfx_window_focused();
    f->counted = gfx_window_focus_messages() - before;
}

TEST_F(GameWindow, ProbeEvents)
{
    FocusSeen f;
    run_on_window(focus_probes, &f);
    EXPECT_EQ(f.after_in, 1);
    EXPECT_EQ(f.after_out, 0);
    EXPECT_EQ(f.counted, 2u);
    wsys_probe_escape();
    EXPECT_EQ(wsys_probe_click(2), 0);
    EXPECT_EQ(wsys_probe_click(0), 1);
}

TEST_F(GameWindow, ResizeMarksTheSwapchain)
{
    gfx_window_dirty_take();
    wsys_resize(1280, 720);
    int dirty = 0;
    for (int i = 0; i < 200 && !dirty; i++) {
        dirty = gfx_window_dirty_take();
        if (!dirty)
            plat_sleep_ms(10);
    }
    EXPECT_EQ(dirty, 1);
    int w = 0, h = 0;
    wsys_client_size(&w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    wsys_resize(1920, 1080);
}

TEST_F(GameWindow, AppliesANewWindowSize)
{
    setenv("QELT_WINDOW_SIZE", "1600x900", 1);
    gfx_window_apply_settings();
    int w = 0, h = 0;
    for (int i = 0; i < 200 && h != 900; i++) {
        plat_sleep_ms(10);
        wsys_client_size(&w, &h);
    }
    EXPECT_EQ(w, 1600);
    EXPECT_EQ(h, 900);
    // Unchanged settings: nothing to do; a size the table refuses means the default.
    setenv("QELT_WINDOW_SIZE", "100x100", 1);
    gfx_window_apply_settings();
    for (int i = 0; i < 200 && h != 1080; i++) {
        plat_sleep_ms(10);
        wsys_client_size(&w, &h);
    }
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

// F11 saves the state only when it took effect: on a display without a
// window manager (test.sh's Xvfb) the state may not change, and then nothing
// is written.
TEST_F(GameWindow, F11SavesOnlyAStateThatTookEffect)
{
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed (tools/deps/system.sh)";
    SDL_PropertiesID p = SDL_GetWindowProperties(gfx_window_sdl());
    long long xid = (long long)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    ASSERT_NE(xid, 0);
    std::string ini = dir->file("qelt.ini");
    int was = (SDL_GetWindowFlags(gfx_window_sdl()) & SDL_WINDOW_FULLSCREEN) != 0;
    // The window thread's log, read while it runs: standard error into a file.
    std::string log_path = dir->file("f11.log");
    int keep = dup(2);
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd, 0);
    dup2(log_fd, 2);
    // Another test's window may take the focus between the focus and the key
    // (SDL focuses a window when it is shown): try again a few times.
    std::string cmd = "xdotool windowfocus --sync " + std::to_string(xid) + " key F11 2>&1";
    std::string out, log;
    for (int attempt = 0; attempt < 5 && log.find("gfx: F11: ") == std::string::npos; attempt++) {
        out += shell(cmd);
        for (int i = 0; i < 100 && log.find("gfx: F11: ") == std::string::npos; i++) {
            plat_sleep_ms(10);
            log = read_text(log_path);
        }
    }
    dup2(keep, 2);
    close(keep);
    close(log_fd);
    ASSERT_NE(log.find("gfx: F11: "), std::string::npos) << "the key did not arrive: " << out;
    int fs = (SDL_GetWindowFlags(gfx_window_sdl()) & SDL_WINDOW_FULLSCREEN) != 0;
    std::string text = read_text(ini);
    if (fs != was) {
        // qelt.ini keeps the key in its section, lower case: "fullscreen = 1".
        std::string want = std::string("fullscreen = ") + (fs ? "1" : "0");
        EXPECT_NE(strcasestr(text.c_str(), want.c_str()), nullptr) << log << "\nqelt.ini:\n" << text;
    } else {
        EXPECT_EQ(strcasestr(text.c_str(), "fullscreen"), nullptr) << log << "\nqelt.ini:\n" << text;
        EXPECT_NE(log.find("the setting is kept"), std::string::npos) << log;
    }
}

} // namespace
