// The boot sequence as the executable runs it on the stand-in game: the boot
// test's lines in order, a timed run to the game's exit, the profile lock and
// the boot faults of the stand-in's negative variants.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "platform/platform.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

const std::string kQelt = QELT_BINARY_DIR "/qelt";

// A game folder of its own linked to the stand-in (or one of its variants).
struct GameDir : TempDir {
    explicit GameDir(const std::string& standin = QELT_BINARY_DIR "/game") { ok = link_game(standin, path); }
    bool ok = false;
};

RunResult qelt(const GameDir& game, std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), kQelt);
    std::vector<std::string> all = {"QELT_GAME_DIR=" + game.path, "QELT_GPU=null", "QELT_TRACE", "QELT_LOG_NAME",
                                    "MORVANE", "DISPLAY", "WAYLAND_DISPLAY", "QELT_PROFILE_DIR",
                                    "QELT_STANDIN_SCENARIO", "QELT_POWER_PROFILE=0",
                                    // The stand-in ends at its first NVN call, before it draws.
                                    "QELT_STANDIN_FRAMES=0"};
    all.insert(all.end(), env.begin(), env.end());
    return run_program(args, all);
}

// Every line must appear, each after the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t f = text.find(l, at);
        ASSERT_NE(f, std::string::npos) << "missing (in order): " << l << "\n" << text;
        at = f + l.size();
    }
}

const std::vector<std::string> kBootLines = {
    "boot: ENTER nn::init::Start at sdk+",
    "boot: rtld callback: modules linked",
    "boot: ENTER main DT_INIT (40 init_array entries)",
    "boot: DT_INIT main state=2 (40)",
    "boot: ENTER subsdk0 DT_INIT (2 init_array entries)",
    "boot: DT_INIT subsdk0 state=2 (2)",
    "boot: ENTER subsdk1 DT_INIT (20 init_array entries)",
    "boot: DT_INIT subsdk1 state=2 (20)",
    "boot: ENTER sdk DT_INIT (91 init_array entries)",
    "boot: DT_INIT sdk state=2 (91)",
    "boot: first NVN call nvnBootstrapLoader(\"nvnDeviceGetProcAddress\") from main+0x11f098\n",
};

TEST(BootSequence, BootTestPassesAndEndsAtTheFirstNvnCall)
{
    GameDir game;
    ASSERT_TRUE(game.ok);
    RunResult r = qelt(game, {"--boot"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = kBootLines;
    lines.push_back("boot: passed (");
    expect_in_order(r.err, lines);
    EXPECT_NE(r.err.find(" threads, "), std::string::npos);
    // "--boot" ends at the first NVN call: the game never reaches its exit.
    EXPECT_EQ(r.err.find("guest ExitProcess"), std::string::npos) << r.err;
}

TEST(BootSequence, TimedRunChecksTheSameAndRunsOnToTheGamesExit)
{
    GameDir game;
    ASSERT_TRUE(game.ok);
    RunResult r = qelt(game, {"--seconds", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = kBootLines;
    lines.push_back("guest ExitProcess at ");
    expect_in_order(r.err, lines);
    EXPECT_EQ(r.err.find("boot: passed ("), std::string::npos) << r.err;
}

TEST(BootSequence, ASecondInstanceOnTheSameProfileEndsWith70)
{
    GameDir game;
    ASSERT_TRUE(game.ok);
    std::string profile = game.path + "/profile";
    ASSERT_EQ(mkdir(profile.c_str(), 0755), 0);
    // This process is the first instance: it holds the lock for its lifetime,
    // so the test uses a profile folder no other test shares.
    ASSERT_EQ(plat_file_lock((profile + "/instance.lock").c_str()), 1);
    RunResult r = qelt(game, {"--boot"}, {"QELT_PROFILE_DIR=" + profile});
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: boot: Qelt is already running from this folder. Close it before starting it "
                         "again. (" + profile + "/instance.lock is held)"),
              std::string::npos)
        << r.err;
}

// A profile folder named by the setting or the option need not exist yet: the
// game makes it and plays, with the folder locked as any other.
TEST(BootSequence, AProfileFolderNotMadeYetIsMadeAndLocked)
{
    struct Row {
        const char* how;
        bool option;
    } rows[] = {{"QELT_PROFILE_DIR", false}, {"--profile", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        GameDir game;
        ASSERT_TRUE(game.ok);
        std::string profile = game.path + "/new/profile";
        std::vector<std::string> args = {"--boot"};
        std::vector<std::string> env;
        if (row.option)
            args.insert(args.begin(), {"--profile", profile});
        else
            env.push_back("QELT_PROFILE_DIR=" + profile);
        RunResult r = qelt(game, args, env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("boot: passed ("), std::string::npos) << r.err;
        struct stat st;
        EXPECT_EQ(stat((profile + "/instance.lock").c_str(), &st), 0);
        // The lock is taken, not skipped: a second holder is refused while the
        // folder is held here.
        EXPECT_EQ(plat_file_lock((profile + "/instance.lock").c_str()), 1);
        r = qelt(game, args, env);
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_NE(r.err.find("is held)"), std::string::npos) << r.err;
    }
}

TEST(BootSequence, ALockFileThatCannotBeOpenedEndsTheRunNamingTheFolder)
{
    GameDir game;
    ASSERT_TRUE(game.ok);
    std::string profile = game.path + "/profile";
    ASSERT_EQ(mkdir(profile.c_str(), 0755), 0);
    // A folder in the lock file's place: it can never be opened for writing.
    ASSERT_EQ(mkdir((profile + "/instance.lock").c_str(), 0755), 0);
    RunResult r = qelt(game, {"--boot"}, {"QELT_PROFILE_DIR=" + profile});
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: boot: cannot open " + profile + "/instance.lock: the profile folder " + profile +
                         " cannot be locked"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("boot: ENTER"), std::string::npos) << r.err;
}

TEST(BootSequence, NegativeVariantsEndWithTheirLine)
{
    struct Row {
        const char* variant;
        const char* line;
    } rows[] = {
        {"ctor_flag_1", "FATAL: boot: main DT_INIT left its constructor flag at 1, not 2"},
        {"nvn_wrong_return", "FATAL: boot: first NVN call nvnBootstrapLoader(\"nvnDeviceGetProcAddress\") from "
                             "main+0x11f098 (nnMain+0x98), expected main+0x11f098"},
        {"npdm_priority_45",
         "FATAL: boot: main.npdm asks for priority 45, core 0, stack 0x100000; kernel builds 44, 0, 0x100000"},
        {"npdm_bad_magic", "FATAL: boot: main.npdm has no META header"},
        {"init_entries_39", "FATAL: boot: main has 39 init_array entries, this game version has 40"},
        {"missing_module", "FATAL: loader: cannot read "},
    };
    for (const Row& row : rows) {
        GameDir game(QELT_BINARY_DIR "/game-variants/" + std::string(row.variant));
        ASSERT_TRUE(game.ok) << row.variant << ": the stand-in's variants are not built";
        RunResult r = qelt(game, {"--boot"});
        EXPECT_EQ(r.code, 70) << row.variant << "\n" << r.err;
        EXPECT_NE(r.err.find(row.line), std::string::npos) << row.variant << "\n" << r.err;
        EXPECT_EQ(r.err.find("boot: passed"), std::string::npos) << row.variant;
    }
}

// main.npdm's checks, without a process: each bad header ends the run with 70.
TEST(BootSequence, NpdmChecks)
{
    auto npdm = [](int prio, int core, uint32_t stack, const char* magic, size_t len) {
        std::vector<uint8_t> b(len, 0);
        if (len >= 4)
            memcpy(b.data(), magic, 4);
        if (len >= 32) {
            b[14] = (uint8_t)prio;
            b[15] = (uint8_t)core;
            memcpy(&b[28], &stack, 4);
        }
        return b;
    };
    std::vector<uint8_t> good = npdm(44, 0, 0x100000, "META", 128);
    boot_check_npdm(good.data(), good.size());  // returns
    struct Row {
        std::vector<uint8_t> b;
        const char* msg;
    } rows[] = {
        {npdm(44, 0, 0x100000, "META", 127), "boot: main.npdm has no META header"},
        {npdm(44, 0, 0x100000, "MET0", 128), "boot: main.npdm has no META header"},
        {npdm(45, 0, 0x100000, "META", 128), "asks for priority 45, core 0, stack 0x100000; kernel builds 44, 0"},
        {npdm(44, 3, 0x100000, "META", 128), "asks for priority 44, core 3, stack 0x100000"},
        {npdm(44, 0, 0x80000, "META", 128), "asks for priority 44, core 0, stack 0x80000"},
    };
    for (const Row& r : rows)
        EXPECT_EXIT(boot_check_npdm(r.b.data(), r.b.size()), ::testing::ExitedWithCode(70), r.msg);
}

}  // namespace
