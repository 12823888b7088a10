// The executable's start-up as a user meets it: command lines, settings that
// stop a run, the no-game message and the exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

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

std::string usage_text()
{
    return "usage: " + kQelt +
           " [--exefs DIR] [--romfs DIR|FILE.nup|FILE.nx] [--nup FILE] [--profile DIR] "
           "[--play | --selftest | --probe-loader | --probe-cfg | --probe-kernel | --probe-audio | "
           "--probe-services | --probe-fs | --probe-gfx-abi | --probe-nvn | --probe-nvn-tex | "
           "--probe-window | --probe-vkmem]\n";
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

TEST_P(UsageErrors, PrintUsageAndExit2)
{
    GameDir game;
    RunResult r = qelt(game, GetParam().args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(usage_text()), std::string::npos) << r.err;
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

TEST(Startup, ModesNeedTheGameForGuestMemory)
{
    // Guest memory is laid out from the game's modules before the command
    // line is read, so without a game even a usage error ends there.
    TempDir game;
    RunResult r = qelt(game, {"--seconds", "0"});
    EXPECT_EQ(r.code, 70);
    EXPECT_NE(r.err.find("FATAL: game code: the game files are not set up\n"), std::string::npos) << r.err;
}

TEST(Startup, NoArgumentWithoutGameTellsTheUser)
{
    TempDir game;
    RunResult r = qelt(game, {});
    EXPECT_EQ(r.code, 1);
    const std::string text =
        "qelt: The game is not in this folder. Start the Qelt setup and build it from your own "
        "copy of the game.\n";
    ASSERT_GE(r.err.size(), text.size());
    EXPECT_EQ(r.err.substr(r.err.size() - text.size()), text) << r.err;
}

TEST(Startup, PackageToolsRunBeforeEverythingElse)
{
    // Neither the game nor QELT_GPU is looked at for the package tools.
    TempDir game;
    RunResult r = qelt(game, {"--unpack", "a", "b"}, {"QELT_GPU=bogus"});
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find("QELT_GPU"), std::string::npos);
}

TEST(Startup, ModesOfMissingSubsystemsSaySoAndFail)
{
    GameDir game;
    RunResult r = qelt(game, {"--probe-gpu-clocks"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("probe-gpu-clocks: not built yet\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("passed"), std::string::npos);
}

} // namespace
