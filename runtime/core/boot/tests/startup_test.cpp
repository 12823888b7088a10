// The executable's start-up as a user meets it: command lines, settings that
// stop a run, the no-game message and the exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "run.h"
#include "xvfb.h"
#include "qelt_test_paths.h"

namespace {

const std::string kQelt = QELT_BINARY_DIR "/qelt";

// A game folder of its own holding the stand-in game, so that the run finds a
// game (guest memory is laid out from its modules) and writes nothing into the
// build tree.
struct GameDir : TempDir {
    GameDir() { link_game(QELT_BINARY_DIR "/game", path); }
};

RunResult qelt(const TempDir& game, std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), kQelt);
    std::vector<std::string> all = {"QELT_GAME_DIR=" + game.path, "QELT_GPU", "QELT_TRACE",
                                    "QELT_LOG_NAME", "MORVANE", "MORVANE_DATA", "DISPLAY",
                                    "WAYLAND_DISPLAY",
                                    // The stand-in ends at its first NVN call, before it draws.
                                    "QELT_STANDIN_FRAMES=0"};
    all.insert(all.end(), env.begin(), env.end());
    return run_program(args, all);
}

// The first line of the usage text; the rest lists the options and modes.
std::string usage_head()
{
    return "usage: " + kQelt + " [OPTION...] [MODE]\n";
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The command line is read before the game is looked for: the same answer
// with the game and without it.
TEST_P(UsageErrors, PrintUsageAndExit2)
{
    GameDir game;
    TempDir empty;
    for (const TempDir* dir : {(const TempDir*)&game, (const TempDir*)&empty}) {
        RunResult r = qelt(*dir, GetParam().args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.rfind(usage_head(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--probe-vkexec"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    ::testing::Values(
        UsageCase{"seconds_zero", {"--seconds", "0"}},
        UsageCase{"seconds_negative", {"--seconds", "-1"}},
        UsageCase{"seconds_too_large", {"--seconds", "1e7"}},
        UsageCase{"seconds_trailing_text", {"--seconds", "5x"}},
        UsageCase{"seconds_without_value", {"--seconds"}},
        // Only a decimal number: strtod alone would take every one of these.
        UsageCase{"seconds_hexadecimal", {"--seconds", "0x10"}},
        UsageCase{"seconds_hexadecimal_float", {"--seconds", "0x1p3"}},
        UsageCase{"seconds_leading_blank", {"--seconds", " 5"}},
        UsageCase{"seconds_leading_newline", {"--seconds", "\n5"}},
        UsageCase{"seconds_trailing_blank", {"--seconds", "5 "}},
        UsageCase{"seconds_infinity", {"--seconds", "inf"}},
        UsageCase{"seconds_nan", {"--seconds", "nan"}},
        UsageCase{"seconds_empty", {"--seconds", ""}},
        UsageCase{"seconds_lone_point", {"--seconds", "."}},
        UsageCase{"seconds_exponent_without_digits", {"--seconds", "1e"}},
        UsageCase{"seconds_two_signs", {"--seconds", "+-5"}},
        UsageCase{"option_without_value", {"--exefs"}},
        UsageCase{"two_mode_words", {"--selftest", "--probe-fs"}},
        UsageCase{"word_without_dashes", {"selftest"}},
        UsageCase{"unknown_mode_word", {"--no-such-mode"}},
        UsageCase{"single_dash_word", {"-x"}},
        UsageCase{"unknown_word_before_help", {"--bogus", "--help"}},
        UsageCase{"unpack_not_first", {"--play", "--unpack", "a", "b"}},
        UsageCase{"replay_not_first", {"--play", "--replay", "dir"}},
        UsageCase{"shot_without_seconds", {"--shot", "x.png"}},
        UsageCase{"timed_run_with_mode", {"--seconds", "10", "--selftest"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, AcceptedSecondsReachTheGame)
{
    GameDir game;
    for (const char* s : {"1e6", "0.5", "10", ".5", "+2", "25E-1"}) {
        RunResult r = qelt(game, {"--seconds", s, "--shot", game.file("x.png")});
        EXPECT_NE(r.code, 2) << s << ": " << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << s;
    }
}

TEST(Startup, GpuSettingMustBeNullOrVulkan)
{
    GameDir game;
    RunResult r = qelt(game, {"--probe-cfg"}, {"QELT_GPU=Vulkan"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("QELT_GPU must be null or vulkan, not 'Vulkan'\n"), std::string::npos) << r.err;
    // Written without the log prefix.
    EXPECT_EQ(r.err.find("[host] QELT_GPU"), std::string::npos);
}

// Every option and mode word, one line each: the list the documentation
// gives, written out here rather than read from the program.
const char* const kEveryWord[] = {
    "--exefs DIR", "--romfs DIR|FILE.nup|FILE.nx", "--nup FILE", "--profile DIR", "--play", "--seconds S",
    "--shot PATH", "--help", "-h", "--version", "--unpack PACKAGE DEST [PREFIX...]", "--verify PACKAGE",
    "--replay DIR", "--boot", "--check-game", "--selftest", "--probe-loader", "--probe-cfg", "--probe-kernel",
    "--probe-audio", "--probe-services", "--probe-fs", "--probe-gfx-abi", "--probe-nvn", "--probe-nvn-tex",
    "--probe-window", "--probe-vkmem", "--probe-vkexec", "--probe-astc", "--probe-framegen", "--probe-gpu-clocks",
    "--probe-oflow", "--probe-fsr-fg", "--probe-fsr4", "--probe-merge", "--probe-spill", "--probe-share",
    "--probe-dsu", "--probe-pads", "--probe-vkdevice", "--probe-texpre", "--texpre", "--prewarm", "--gpu-key",
};

TEST(Startup, HelpNeedsNeitherGameNorDisplay)
{
    TempDir empty;
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        // Also after options, and with a mode word before it.
        for (std::vector<std::string> args :
             {std::vector<std::string>{word}, {"--exefs", "x", word}, {"--selftest", word}}) {
            RunResult r = qelt(empty, args, {"QELT_GPU=bogus"});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out.rfind(usage_head(), 0), 0u) << r.out;
            EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
            for (const char* w : kEveryWord)
                EXPECT_NE(r.out.find("\n  " + std::string(w) + " "), std::string::npos) << w << "\n" << r.out;
            EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
        }
    }
}

TEST(Startup, VersionNamesTheBuildIdentity)
{
    // The build writes the identity into the stand-in's qeltgame.id too.
    std::string id = read_text(QELT_BINARY_DIR "/game/qeltgame.id").substr(0, 16);
    ASSERT_EQ(id.size(), 16u);
    TempDir empty;
    RunResult r = qelt(empty, {"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Qelt 1.0.3 (runtime build " + id + ")\n");
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
}

TEST(Startup, ModesNeedTheGameForGuestMemory)
{
    // Guest memory is laid out from the game's modules: a mode that needs it
    // says what the folder lacks.
    TempDir game;
    RunResult r = qelt(game, {"--selftest"});
    EXPECT_EQ(r.code, 70);
    EXPECT_NE(r.err.find("FATAL: game code: the game files are not set up: " + game.path +
                         " lacks qeltgame.so, qeltgame.id and exefs\n"),
              std::string::npos)
        << r.err;
    // The memory state is said as the state it is, not as a second error.
    EXPECT_EQ(r.err.find("FATAL: memory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] memory at the end: process "), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find("(overcommit allowed)\n") != std::string::npos ||
                r.err.find("(enforced)\n") != std::string::npos)
        << r.err;
}

TEST(Startup, NoArgumentWithoutGameTellsTheUser)
{
    TempDir game;
    RunResult r = qelt(game, {});
    EXPECT_EQ(r.code, 1);
    const std::string text = "qelt: The game is not in " + game.path +
                             ": the folder lacks qeltgame.so, qeltgame.id and exefs. Set QELT_GAME_DIR to the "
                             "folder that holds them.\n";
    ASSERT_GE(r.err.size(), text.size());
    EXPECT_EQ(r.err.substr(r.err.size() - text.size()), text) << r.err;
    // Only what is missing is named.
    ASSERT_EQ(symlink(QELT_BINARY_DIR "/game/qeltgame.so", game.file("qeltgame.so").c_str()), 0);
    r = qelt(game, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(": the folder lacks qeltgame.id and exefs. "), std::string::npos) << r.err;
}

// A qeltgame.id of another runtime build: the same reason whichever way the
// game is started, and --check-game refuses it as the start does.
TEST(Startup, GameCodeOfAnotherBuildIsRefusedAlike)
{
    GameDir game;
    ASSERT_EQ(unlink(game.file("qeltgame.id").c_str()), 0);
    ASSERT_TRUE(write_text(game.file("qeltgame.id"), "ffffffffffffffff\n"));
    RunResult r = qelt(game, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qelt: The game code in " + game.path + " was built for another version of the runtime"),
              std::string::npos)
        << r.err;
    for (std::vector<std::string> args : {std::vector<std::string>{"--check-game"}, {"--seconds", "1"}}) {
        r = qelt(game, args, {"QELT_GPU=null"});
        EXPECT_EQ(r.code, 70) << args[0];
        EXPECT_NE(r.err.find("FATAL: game code: built for another version of the runtime"), std::string::npos)
            << r.err;
    }
}

// A game-code library cut inside its loaded code or data ends the run with a
// message, not a SIGBUS at the first touch of the missing pages.
TEST(Startup, GameCodeCutShortIsRefused)
{
    std::string so = read_text(QELT_BINARY_DIR "/game/qeltgame.so");
    ASSERT_GT(so.size(), 135168u);
    for (size_t cut : {(size_t)65536, (size_t)135168}) {
        SCOPED_TRACE(cut);
        TempDir game;
        for (const char* name : {"qeltgame.id", "exefs", "romfs"})
            ASSERT_EQ(symlink((std::string(QELT_BINARY_DIR "/game/") + name).c_str(), game.file(name).c_str()), 0);
        ASSERT_TRUE(write_text(game.file("qeltgame.so"), so.substr(0, cut)));
        for (std::vector<std::string> args : {std::vector<std::string>{"--check-game"}, {"--seconds", "1"}}) {
            RunResult r = qelt(game, args, {"QELT_GPU=null"});
            EXPECT_EQ(r.code, 70) << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find("FATAL: game code: qeltgame.so is cut short: " + std::to_string(cut) + " bytes"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Modes that need neither the game's code nor guest memory run in a folder
// without the game.
TEST(Startup, ModesWithoutGameDoNotAskForIt)
{
    TempDir empty;
    for (const char* mode : {"--probe-cfg", "--probe-pads", "--gpu-key"}) {
        RunResult r = qelt(empty, {mode}, {"SDL_JOYSTICK_DRIVER"});
        EXPECT_EQ(r.code, 0) << mode << ": " << r.out << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << mode << ": " << r.err;
    }
}

TEST(Startup, ModesThatDrawNeedADisplay)
{
    GameDir game;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--boot"}, {"--seconds", "1"}, {"--probe-window"}, {"--probe-vkexec"}}) {
        RunResult r = qelt(game, args, {"QELT_GPU=vulkan"});
        EXPECT_EQ(r.code, 70) << args[0];
        EXPECT_NE(r.err.find("FATAL: no display: DISPLAY and WAYLAND_DISPLAY are unset\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Vulkan"), std::string::npos) << r.err;
    }
}

// Start-up failures with a display: a message box titled "Qelt" with words
// for the user, the result numbers only in the log, exit code 70. On an X
// server of its own, so that no other test's "Qelt" window counts; the timed
// run bounds the box's wait.
TEST(Startup, StartFailuresAreToldInAMessageBox)
{
    if (system("command -v Xvfb >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb or xwininfo is not installed (tools/deps/system.sh)";
    // The top-level windows named "Qelt", as the X server lists them (without
    // a window manager, xdotool's search does not see SDL's box).
    auto qelt_windows = [](const std::string& display) {
        std::string cmd = "xwininfo -display " + display + " -root -children 2>/dev/null";
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        char buf[512];
        while (f && fgets(buf, sizeof buf, f))
            if (strstr(buf, "\"Qelt\""))
                out += buf;
        if (f)
            pclose(f);
        return out;
    };
    Xvfb screen("1280x720x24");
    ASSERT_FALSE(screen.display.empty()) << "no Xvfb could start";
    GameDir game;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string fatal;  // the FATAL line: the words of the box
        std::string log;    // an earlier line with the details
    } cases[] = {
        {"no Vulkan driver",
         {"VK_ICD_FILENAMES=/nonexistent", "VK_DRIVER_FILES=/nonexistent"},
         "FATAL: gfx: No Vulkan driver is installed, or none supports Vulkan 1.3. Install your GPU's Vulkan "
         "driver.\n",
         "vk: vkCreateInstance failed (-"},
        {"no usable GPU", {"QELT_GPU_INDEX=7"},
         "is not the GPU that QELT_GPU_INDEX or QELT_GPU_NAME names.\n", "vk: QELT_GPU_INDEX=7 is not usable"},
        {"second instance", {},
         "FATAL: boot: Qelt is already running from this folder. Close it before starting it again. (",
         "boot: the message box was not closed within the run's 2 s; going on"},
    };
    std::string lock = game.file("profile/instance.lock");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int held = -1;
        if (strcmp(c.name, "second instance") == 0) {
            mkdir(game.file("profile").c_str(), 0755);
            held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        std::atomic<bool> done{false};
        std::string seen;
        std::thread watch([&] {
            while (!done.load() && seen.empty()) {
                seen = qelt_windows(screen.display);
                usleep(100000);
            }
        });
        std::vector<std::string> env = {"DISPLAY=" + screen.display, "QELT_GPU=vulkan", "QELT_STANDIN_FRAMES=3"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        RunResult r = qelt(game, {"--seconds", "2"}, env);
        done.store(true);
        watch.join();
        if (held >= 0)
            close(held);
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_FALSE(seen.empty()) << "no window named Qelt while it ran:\n" << r.err;
        size_t fatal = r.err.find(c.fatal), log = r.err.find(c.log);
        EXPECT_NE(fatal, std::string::npos) << r.err;
        EXPECT_NE(log, std::string::npos) << r.err;
        if (strcmp(c.name, "second instance") == 0) {
            EXPECT_LT(fatal, log) << "the message is printed before the box waits:\n" << r.err;
        }
        // The box the run left open goes with it.
        std::string left = qelt_windows(screen.display);
        for (int i = 0; i < 40 && !left.empty(); i++) {
            usleep(50000);
            left = qelt_windows(screen.display);
        }
        EXPECT_EQ(left, "") << "a box outlived the run";
    }
}

TEST(Startup, PackageToolsRunBeforeEverythingElse)
{
    // Neither the game nor QELT_GPU is looked at for the package tools.
    TempDir game;
    RunResult r = qelt(game, {"--unpack", "a", "b"}, {"QELT_GPU=bogus"});
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find("QELT_GPU"), std::string::npos);
}

// A mode whose work this program cannot do (FidelityFX frame generation)
// fails with its reason and never claims to have passed.
TEST(Startup, AModeThatCannotRunSaysWhyAndFails)
{
    GameDir game;
    RunResult r = qelt(game, {"--probe-fsr-fg"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("probe-fsr-fg: FAILED line "), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("passed"), std::string::npos);
}

} // namespace
