// The lookup order, the device profile, the typed getters and their fatal
// cases, and the Steam facts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "platform/platform.h"

// Checks how a setting's text is found and then converted. cfg_get asks the environment, the
// overlay and the device profile in that order; cfg_value puts the table default below them, and
// the typed getters parse the result. The fixture clears the environment and points cfg_dmi_root
// at a fresh folder, so a test builds its machine from DMI files, overlay lines and variables. The
// settings module holds process-wide state, among it the profile, which is decided at the first
// need and then kept. DMI files and profile settings must therefore be in place before the first
// lookup, and cfg_test_reset clears that state between tests.
extern char** environ;

namespace {

// Session variables without the QELT_ prefix that steer the Steam, console and display answers
// below. The prefix sweep in SetUp does not reach them, and a run started from a desktop or from
// Steam would have some of them set.
const char* const kOutsideVars[] = {
    "SteamDeck", "SteamGameId", "SteamAppId", "SteamGamepadUI", "SteamTenfoot", "GAMESCOPE_WAYLAND_DISPLAY",
    "SDL_VIDEODRIVER", "SDL_VIDEO_DRIVER", "WAYLAND_DISPLAY", "DISPLAY",
};

// Every test starts from a desktop without any QELT_ variable, an empty overlay
// and a DMI folder of its own (empty unless the test writes the files).
class CfgLookup : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's, so this has to be a writable array. gtest builds
    // a new fixture object for each test, which brings the template back.
    char dir_[64] = "/tmp/cfg-lookup-XXXXXX";
    // cfg_dmi_root points into this string's buffer from SetUp to TearDown, so it must not be
    // reassigned in between.
    std::string dmi_;

    void SetUp() override
    {
        std::vector<std::string> names;
        // Names are gathered first and removed afterwards, because unsetenv changes the very array
        // this loop walks. strcspn stops at the equals sign: "QELT_FPS=60" gives the 8 characters
        // "QELT_FPS".
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "QELT_", 5) == 0)
                names.emplace_back(*e, strcspn(*e, "="));
        for (const std::string& n : names)
            unsetenv(n.c_str());
        for (const char* v : kOutsideVars)
            unsetenv(v);
        ASSERT_NE(mkdtemp(dir_), nullptr);
        dmi_ = dir_;
        cfg_dmi_root = dmi_.c_str();
        // Drops the overlay and the profile decision an earlier test left, so that the next lookup
        // decides again from the folder just set.
        cfg_test_reset();
    }

    void TearDown() override
    {
        cfg_test_reset();
        // The root goes back to a string literal before dmi_ is destroyed; otherwise the global
        // would point at freed memory once the fixture is gone.
        cfg_dmi_root = "/sys/class/dmi/id";
        std::string cmd = std::string("rm -rf ") + dir_;
        (void)!system(cmd.c_str());
    }

    // A null argument leaves that file out altogether. The text is written as given, so the caller
    // supplies any line end it wants to test.
    void dmi(const char* vendor, const char* product)
    {
        if (vendor)
            write("board_vendor", vendor);
        if (product)
            write("product_name", product);
    }

    // ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
    // caller carries on with its next line.
    void write(const char* name, const std::string& text)
    {
        std::string p = dmi_ + "/" + name;
        ASSERT_TRUE(plat_file_write(p.c_str(), text.data(), text.size()));
    }

    // Puts KEY=VALUE lines into the overlay the way the settings file does.
    void overlay(const std::string& ini)
    {
        std::string p = dmi_ + "/overlay.ini";
        write("overlay.ini", ini);
        // The 1 stands for success and is no count of entries: texts of one line and of two both
        // give it.
        ASSERT_EQ(cfg_load(p.c_str()), 1);
    }
};

TEST_F(CfgLookup, EnvironmentThenOverlayThenDefault)
{
    overlay("fullscreen = 1\nvk_present = fifo\n");
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "1");
    // Set after the file was loaded and still seen by the next call, so cfg_get reads the
    // environment at each lookup and not once at load time.
    setenv("QELT_FULLSCREEN", "0", 1);
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "0");
    // An empty variable hides the file; the getters then take the table default.
    setenv("QELT_VK_PRESENT", "", 1);
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT"), "");
    EXPECT_STREQ(cfg_value("QELT_VK_PRESENT"), "mailbox");
    unsetenv("QELT_VK_PRESENT");
    EXPECT_STREQ(cfg_value("QELT_VK_PRESENT"), "fifo");
    // Unset everywhere: null from cfg_get, the row default from cfg_value.
    EXPECT_EQ(cfg_get("QELT_PERF_OVERLAY"), nullptr);
    EXPECT_STREQ(cfg_value("QELT_PERF_OVERLAY"), "off");
}

TEST_F(CfgLookup, OverlayKeyAnyCaseButPrefixExact)
{
    // Overlay keys are written without the prefix. A lookup must carry QELT_ exactly, and only
    // what follows it is compared without regard to case.
    overlay("fullscreen = 1\nno_row_key = x\n");
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "1");
    EXPECT_STREQ(cfg_get("QELT_fullScreen"), "1");
    EXPECT_EQ(cfg_get("qelt_fullscreen"), nullptr);
    EXPECT_EQ(cfg_get("FULLSCREEN"), nullptr);
    // A name without the exact prefix is still looked up in the environment, under the spelling
    // given.
    setenv("qelt_fullscreen", "7", 1);
    EXPECT_STREQ(cfg_get("qelt_fullscreen"), "7");
    unsetenv("qelt_fullscreen");
    // The overlay keeps keys that have no table row, and cfg_get finds them. The typed getters
    // need a row only when there is no usable value.
    EXPECT_STREQ(cfg_get("QELT_NO_ROW_KEY"), "x");
    EXPECT_EQ(cfg_get(nullptr), nullptr);
}

TEST_F(CfgLookup, DeviceProfileDecision)
{
    // Null leaves the file, variable or overlay line out, while an empty string sets it empty. The
    // row "env empty: automatic" depends on the difference: the empty variable hides the file's
    // "desktop" and hands the choice to the DMI files, which say deck.
    struct Case {
        const char* name;
        const char* vendor;
        const char* product;
        const char* steam_deck;  // SteamDeck variable
        const char* env_profile; // QELT_DEVICE_PROFILE
        const char* file_profile; // the overlay entry DEVICE_PROFILE
        int want;
    };
    // An explicit profile is considered first, the variable before the file. "deck" gives the
    // deck, "auto" leaves it to detection, and other text such as "laptop" gives the desktop even
    // on a Deck's DMI. Detection wants the vendor Valve in that exact case together with Jupiter
    // or Galileo, line ends ignored, or SteamDeck equal to 1.
    const Case cases[] = {
        {"jupiter", "Valve\n", "Jupiter\n", nullptr, nullptr, nullptr, CFG_PROFILE_DECK},
        {"galileo, CR LF", "Valve\r\n", "Galileo\r\n", nullptr, nullptr, nullptr, CFG_PROFILE_DECK},
        {"no line end", "Valve", "Jupiter", nullptr, nullptr, nullptr, CFG_PROFILE_DECK},
        {"other product", "Valve\n", "Steam Machine\n", nullptr, nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"other vendor", "Dell\n", "Jupiter\n", nullptr, nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"vendor case", "valve\n", "Jupiter\n", nullptr, nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"no DMI files", nullptr, nullptr, nullptr, nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"vendor only", "Valve\n", nullptr, nullptr, nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"SteamDeck=1", nullptr, nullptr, "1", nullptr, nullptr, CFG_PROFILE_DECK},
        {"SteamDeck=yes", nullptr, nullptr, "yes", nullptr, nullptr, CFG_PROFILE_DESKTOP},
        {"env desktop on a deck", "Valve\n", "Jupiter\n", nullptr, "desktop", nullptr, CFG_PROFILE_DESKTOP},
        {"env deck", nullptr, nullptr, nullptr, "deck", nullptr, CFG_PROFILE_DECK},
        {"env other text", "Valve\n", "Jupiter\n", nullptr, "laptop", nullptr, CFG_PROFILE_DESKTOP},
        {"env auto", "Valve\n", "Jupiter\n", nullptr, "auto", nullptr, CFG_PROFILE_DECK},
        {"env empty: automatic", "Valve\n", "Jupiter\n", nullptr, "", "desktop", CFG_PROFILE_DECK},
        {"env beats file", nullptr, nullptr, nullptr, "deck", "desktop", CFG_PROFILE_DECK},
        {"file deck", nullptr, nullptr, nullptr, nullptr, "deck", CFG_PROFILE_DECK},
        {"file desktop on a deck", "Valve\n", "Jupiter\n", nullptr, nullptr, "desktop", CFG_PROFILE_DESKTOP},
        {"file Deck is not deck", nullptr, nullptr, nullptr, nullptr, "Deck", CFG_PROFILE_DESKTOP},
        {"file auto", "Valve\n", "Galileo\n", nullptr, nullptr, "auto", CFG_PROFILE_DECK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with null DMI fields writes nothing, so files left by the case before it would
        // decide the profile.
        unlink((dmi_ + "/board_vendor").c_str());
        unlink((dmi_ + "/product_name").c_str());
        // Has to come before overlay() below, since the reset also empties the overlay.
        cfg_test_reset();
        dmi(c.vendor, c.product);
        if (c.steam_deck)
            setenv("SteamDeck", c.steam_deck, 1);
        if (c.env_profile)
            setenv("QELT_DEVICE_PROFILE", c.env_profile, 1);
        if (c.file_profile)
            overlay(std::string("device_profile = ") + c.file_profile + "\n");
        // EXPECT and not ASSERT: after a mismatch the loop still reaches the two unsetenv calls,
        // and the next case starts clean.
        EXPECT_EQ(cfg_device_profile(), c.want);
        unsetenv("SteamDeck");
        unsetenv("QELT_DEVICE_PROFILE");
    }
}

TEST_F(CfgLookup, DeckDefaultsSitBelowEnvironmentAndFile)
{
    // Written before the first cfg_get, which fixes the profile. Deck values come out of cfg_get
    // itself, unlike table defaults, which need cfg_value; FPS has no deck value and so stays
    // null.
    dmi("Valve\n", "Jupiter\n");
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT"), "fifo");
    EXPECT_STREQ(cfg_get("QELT_WINDOW_SIZE"), "1280x800");
    EXPECT_STREQ(cfg_get("QELT_RESOLUTION"), "720");
    EXPECT_STREQ(cfg_get("QELT_Fullscreen"), "1");
    EXPECT_EQ(cfg_get("QELT_FPS"), nullptr);
    EXPECT_EQ(cfg_get("FULLSCREEN"), nullptr); // no prefix: environment only

    // An empty variable hides the profile too: the table default, not the deck's.
    setenv("QELT_FULLSCREEN", "", 1);
    EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "");
    EXPECT_STREQ(cfg_value("QELT_FULLSCREEN"), "0");
    unsetenv("QELT_FULLSCREEN");

    // A reset key (removal marker) falls back to the profile, not to null.
    cfg_set("QELT_VK_PRESENT", "immediate");
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT"), "immediate");
    // The key is given bare here; EachActiveListsOverlayThenEnvironment passes one with its
    // prefix. cfg_reset takes both forms.
    const char* keys[] = {"VK_PRESENT"};
    EXPECT_EQ(cfg_reset(keys, 1), 1);
    EXPECT_STREQ(cfg_get("QELT_VK_PRESENT"), "fifo");
}

// The first lookup finds an empty DMI folder and settles on the desktop. Neither the DMI files nor
// a loaded device_profile line reopens that decision; only cfg_test_reset does so in these tests.
TEST_F(CfgLookup, ProfileIsDecidedOnceAndKept)
{
    EXPECT_EQ(cfg_get("QELT_VK_PRESENT"), nullptr); // desktop decided here
    dmi("Valve\n", "Jupiter\n");
    overlay("device_profile = deck\n");
    EXPECT_EQ(cfg_get("QELT_VK_PRESENT"), nullptr);
    EXPECT_EQ(cfg_device_profile(), CFG_PROFILE_DESKTOP);
}

TEST_F(CfgLookup, SteamConsoleModeOnTheDesktop)
{
    // The desktop is pinned over a Deck's DMI because the deck profile also sets fullscreen to 1.
    // With it out of the way, a "1" below can come from console mode alone.
    setenv("QELT_DEVICE_PROFILE", "desktop", 1);
    dmi("Valve\n", "Jupiter\n");
    struct Case {
        const char* var;
        const char* value;
        int console;
    };
    // The first two variables count with the value "1", not with "0" or "yes". The gamescope
    // variable holds a socket name, so there it is enough that it is not empty.
    const Case cases[] = {
        {"SteamGamepadUI", "1", 1}, {"SteamTenfoot", "1", 1},  {"GAMESCOPE_WAYLAND_DISPLAY", "gamescope-0", 1},
        {"SteamGamepadUI", "0", 0}, {"SteamTenfoot", "yes", 0}, {"GAMESCOPE_WAYLAND_DISPLAY", "", 0},
    };
    // No reset between cases: the profile stays decided, while console mode follows the variables
    // from one call to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        setenv(c.var, c.value, 1);
        EXPECT_EQ(cfg_steam_console(), c.console);
        if (c.console)
            EXPECT_STREQ(cfg_get("QELT_FULLSCREEN"), "1");
        else
            EXPECT_EQ(cfg_get("QELT_FULLSCREEN"), nullptr);
        EXPECT_EQ(cfg_get("QELT_VK_PRESENT"), nullptr); // no deck values on the desktop profile
        unsetenv(c.var);
    }
}

// ---- Typed getters -----------------------------------------------------------------

enum Getter { BOOL, INT, DOUBLE, INT_IN };

struct TypedCase {
    const char* name;
    const char* value; // environment value; null leaves it unset
    Getter g;
    // One type serves all four getters. The integers used, up to 2147483647, are exact in a
    // double, so the cast back to int loses nothing.
    double want;
    // Read for INT_IN alone; rows that leave them out get 0 from aggregate initialization.
    int lo, hi;
};

TEST_F(CfgLookup, TypedGettersAndTheirFallbacks)
{
    // cfg_int and cfg_int_in parse differently. cfg_int refuses trailing text ("12abc" gives the
    // default 64) and clamps 99999999999 to 2147483647. cfg_int_in takes the leading number
    // ("1000x" gives 1000, "abc" gives 0) and swaps a result outside lo..hi for the default. Its
    // last row ends at 64 although hi is 2147483647, so the range is tested on the wide value,
    // before any narrowing to int.
    const TypedCase cases[] = {
        {"QELT_FREE_CORES", "Yes", BOOL, 1},
        {"QELT_FREE_CORES", "2", BOOL, 1},
        {"QELT_FREE_CORES", "-0", BOOL, 0},
        {"QELT_FREE_CORES", "OFF", BOOL, 0},
        {"QELT_FREE_CORES", "False", BOOL, 0},
        {"QELT_FREE_CORES", "x", BOOL, 0},        // malformed: default "0"
        {"QELT_PIPE_PREBUILD", "x", BOOL, 1},     // malformed: default "1"
        {"QELT_PIPE_PREBUILD", nullptr, BOOL, 1},
        {"QELT_FREE_CORES", "", BOOL, 0},         // empty: the default
        {"QELT_GPU_INDEX", nullptr, BOOL, 1},     // empty default counts as on
        {"QELT_SHOTS", "maybe", BOOL, 1},         // a knob: no row to fall back to
        {"QELT_SPLIT_DRAWS", nullptr, INT, 64},
        {"QELT_SPLIT_DRAWS", "12abc", INT, 64},
        {"QELT_SPLIT_DRAWS", "-5", INT, -5},
        {"QELT_SPLIT_DRAWS", "99999999999", INT, 2147483647},
        {"QELT_RUMBLE_CURVE", "soft", INT, 0},    // default 0.6 truncated
        {"QELT_MOUSE_SENS", "2.5", DOUBLE, 2.5},
        {"QELT_MOUSE_SENS", "fast", DOUBLE, 1.0},
        {"QELT_MOUSE_SENS", "nan", DOUBLE, 1.0},
        {"QELT_MOUSE_SENS", "1e3x", DOUBLE, 1.0},
        {"QELT_MOUSE_SENS", "1e3", DOUBLE, 1000.0},
        {"QELT_RUMBLE_CURVE", nullptr, DOUBLE, 0.6},
        {"QELT_SPLIT_DRAWS", "abc", INT_IN, 0, 0, 1000},  // no check of what follows
        {"QELT_SPLIT_DRAWS", "5000", INT_IN, 64, 0, 1000},
        {"QELT_SPLIT_DRAWS", "-1", INT_IN, 64, 0, 1000},
        {"QELT_SPLIT_DRAWS", "1000x", INT_IN, 1000, 0, 1000},
        {"QELT_SPLIT_DRAWS", "99999999999", INT_IN, 64, 0, 2147483647},
    };
    for (const TypedCase& c : cases) {
        // The null check matters: appending a null char pointer to a std::string is undefined.
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        if (c.value)
            setenv(c.name, c.value, 1);
        switch (c.g) {
        case BOOL: EXPECT_EQ(cfg_bool(c.name), (int)c.want); break;
        case INT: EXPECT_EQ(cfg_int(c.name), (int)c.want); break;
        case DOUBLE: EXPECT_DOUBLE_EQ(cfg_double(c.name), c.want); break;
        case INT_IN: EXPECT_EQ(cfg_int_in(c.name, c.lo, c.hi), (int)c.want); break;
        }
        unsetenv(c.name);
    }
}

TEST_F(CfgLookup, IntInLogsOnlyWhenOutside)
{
    // "abc" reads as 0, which lies inside 0..1000, so it is returned without a log line. 5000 is
    // outside and logs the rejected text, the range and the default used instead.
    setenv("QELT_SPLIT_DRAWS", "abc", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_int_in("QELT_SPLIT_DRAWS", 0, 1000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setenv("QELT_SPLIT_DRAWS", "5000", 1);
    // gtest allows one stderr capture at a time, so the first must be fetched before this one
    // starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_int_in("QELT_SPLIT_DRAWS", 0, 1000), 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: QELT_SPLIT_DRAWS=5000 is outside 0..1000: using 64\n");
}

TEST_F(CfgLookup, FileValuesReachTheGetters)
{
    // Overlay text goes through the same parsers as environment text: "on" reads as 1 and "3"
    // serves both the double and the int getter.
    overlay("mouse_sens = 3\nfree_cores = on\n");
    EXPECT_DOUBLE_EQ(cfg_double("QELT_MOUSE_SENS"), 3.0);
    EXPECT_EQ(cfg_int("QELT_MOUSE_SENS"), 3);
    EXPECT_EQ(cfg_bool("QELT_FREE_CORES"), 1);
    setenv("QELT_FREE_CORES", "0", 1);
    EXPECT_EQ(cfg_bool("QELT_FREE_CORES"), 0);
}

using CfgLookupDeathTest = CfgLookup;

TEST_F(CfgLookupDeathTest, NoValueAndNoRowEndsTheRun)
{
    // In this style the child process starts the test binary again and runs this test up to the
    // statement being checked, so it repeats any setenv above that statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Used as a pattern to be found somewhere in stderr, so text around it does not matter.
    // ExitedWithCode(70) asks for a regular exit; death by a signal would not match.
    const char* msg = "FATAL: cfg: QELT_NO_SUCH_ROW has no row in the settings table";
    EXPECT_EXIT(cfg_value("QELT_NO_SUCH_ROW"), testing::ExitedWithCode(70), msg);
    EXPECT_EXIT(cfg_int("QELT_NO_SUCH_ROW"), testing::ExitedWithCode(70), msg);
    EXPECT_EXIT(cfg_bool("QELT_NO_SUCH_ROW"), testing::ExitedWithCode(70), msg);
    EXPECT_EXIT(cfg_double("QELT_NO_SUCH_ROW"), testing::ExitedWithCode(70), msg);
    EXPECT_EXIT(cfg_int_in("QELT_NO_SUCH_ROW", 0, 1), testing::ExitedWithCode(70), msg);
    // A knob has a row but no default; the message names what was passed.
    EXPECT_EXIT(cfg_value("QELT_SHOTS"), testing::ExitedWithCode(70),
                "FATAL: cfg: QELT_SHOTS has no row in the settings table");
    // An empty variable counts as no value for cfg_value, so without a row it ends the run just as
    // an unset one does.
    setenv("QELT_NO_SUCH_ROW", "", 1);
    EXPECT_EXIT(cfg_value("QELT_NO_SUCH_ROW"), testing::ExitedWithCode(70), msg);
    // With a value there is nothing to fall back to and nothing fatal.
    setenv("QELT_NO_SUCH_ROW", "v", 1);
    EXPECT_STREQ(cfg_value("QELT_NO_SUCH_ROW"), "v");
}

// ---- Listing, environment pins, Steam facts ----------------------------------------

TEST_F(CfgLookup, EachActiveListsOverlayThenEnvironment)
{
    // FPS is listed once for each source, as the listing does not let the environment hide the
    // file. NO_ROW is gone because it was reset, and NOT_IN_TABLE because a variable needs a table
    // row to be listed. SHOTS has a row without a default, and that is enough.
    overlay("fps = 30\nno_row = 1\n");
    const char* keys[] = {"QELT_NO_ROW"};
    // cfg_set writes into the overlay, which is why VOLUME is reported as coming from the file.
    cfg_set("QELT_VOLUME", "40");
    cfg_reset(keys, 1);
    setenv("QELT_FPS", "60", 1);
    setenv("QELT_SHOTS", "1", 1);
    setenv("QELT_NOT_IN_TABLE", "1", 1);
    std::string seen;
    // A lambda without captures converts to the plain function pointer, so the string travels
    // through ctx. Keys arrive without their prefix.
    cfg_each_active(
        [](const char* k, const char* v, int env, void* ctx) {
            *(std::string*)ctx += std::string(k) + "=" + v + (env ? " env;" : " file;");
        },
        &seen);
    EXPECT_EQ(seen, "FPS=30 file;VOLUME=40 file;FPS=60 env;SHOTS=1 env;");
    EXPECT_EQ(cfg_from_env("QELT_FPS"), 1);
    // Even an empty variable pins the key, in step with cfg_get, where it hides the file's value.
    setenv("QELT_FPS", "", 1);
    EXPECT_EQ(cfg_from_env("QELT_FPS"), 1);
    EXPECT_EQ(cfg_from_env("QELT_VOLUME"), 0);
}

TEST_F(CfgLookup, SteamVideoDriver)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        const char* want;
    };
    // "x11" needs all of these: a Steam id that is not empty, both WAYLAND_DISPLAY and DISPLAY, no
    // SDL driver asked for, no gamescope, and QELT_STEAM_X11 not "0". Each row that wants null
    // breaks just one of them.
    const Case cases[] = {
        {"steam app id on wayland+x11", {{"SteamAppId", "1"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "x11"},
        {"steam game id", {{"SteamGameId", "9"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "x11"},
        {"knob off", {{"SteamAppId", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QELT_STEAM_X11", "0"}}, nullptr},
        {"knob other", {{"SteamAppId", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QELT_STEAM_X11", "no"}}, "x11"},
        {"driver asked", {{"SteamAppId", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"SDL_VIDEODRIVER", "wayland"}}, nullptr},
        {"gamescope", {{"SteamAppId", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"GAMESCOPE_WAYLAND_DISPLAY", "g"}}, nullptr},
        {"x11 only", {{"SteamAppId", "1"}, {"DISPLAY", ":0"}}, nullptr},
        {"not steam", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, nullptr},
        {"empty steam id", {{"SteamAppId", ""}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& [k, v] : c.env)
            setenv(k, v, 1);
        if (c.want)
            EXPECT_STREQ(cfg_steam_video_driver(), c.want);
        else
            EXPECT_EQ(cfg_steam_video_driver(), nullptr);
        for (auto& [k, v] : c.env)
            unsetenv(k);
    }
}

TEST_F(CfgLookup, VideoFailedText)
{
    // A null and an empty reason read the same. The display hint appears while neither display
    // variable is set. A requested driver is named after the reason, SDL_VIDEO_DRIVER winning over
    // SDL_VIDEODRIVER, and the text uses the first name for both.
    char out[512];
    EXPECT_STREQ(cfg_video_failed(nullptr, out, sizeof out),
                 "No window can open: SDL gives no reason. Neither WAYLAND_DISPLAY nor DISPLAY is set: "
                 "start it from a desktop session");
    setenv("DISPLAY", ":0", 1);
    EXPECT_STREQ(cfg_video_failed("", out, sizeof out), "No window can open: SDL gives no reason");
    setenv("SDL_VIDEODRIVER", "kmsdrm", 1);
    EXPECT_STREQ(cfg_video_failed("no device", out, sizeof out),
                 "No window can open: no device. SDL_VIDEO_DRIVER asks for \"kmsdrm\"");
    setenv("SDL_VIDEO_DRIVER", "wayland", 1);
    EXPECT_STREQ(cfg_video_failed("x", out, sizeof out),
                 "No window can open: x. SDL_VIDEO_DRIVER asks for \"wayland\"");
    // Reason and driver are bounded, and the whole text is cut to the buffer.
    std::string reason(300, 'r'), drv(60, 'd');
    // 300 characters of reason are cut to 200 and 60 of driver to 40. The message then has 290
    // characters, so the 512 bytes of out play no part here.
    setenv("SDL_VIDEO_DRIVER", drv.c_str(), 1);
    cfg_video_failed(reason.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), "No window can open: " + std::string(200, 'r') + ". SDL_VIDEO_DRIVER asks for \"" +
                                    std::string(40, 'd') + "\"");
    // Eight bytes hold seven characters and the terminator.
    char small[8];
    EXPECT_STREQ(cfg_video_failed("x", small, sizeof small), "No wind");
}

} // namespace
