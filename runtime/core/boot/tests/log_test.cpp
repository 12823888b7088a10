// The log: its file, the rotation of earlier runs, the early buffer and the cap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/log_seam.h"
#include "platform/platform.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

const std::string kQelt = QELT_BINARY_DIR "/qelt";

// A game folder of its own with the stand-in game in it.
struct GameDir : TempDir {
    GameDir() { link_game(QELT_BINARY_DIR "/game", path); }
};

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Runs body in a child process whose log state is fresh, with the game folder
// set and standard error sent to /dev/null (not a file: the log is wanted).
int in_child(const TempDir& game, const std::function<void()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QELT_GAME_DIR", game.path.c_str(), 1);
        unsetenv("MORVANE");
        unsetenv("QELT_LOG_NAME");
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 2);
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The stand-in game presents no frame and ends at its first NVN call.
const char* const kNoFrames = "QELT_STANDIN_FRAMES=0";

RunResult play(const TempDir& game, const std::string& mark, std::vector<std::string> env = {})
{
    env.push_back("QELT_GAME_DIR=" + game.path);
    env.push_back("QELT_TRACE=" + mark);   // an unknown item: one line that names this run
    env.push_back("MORVANE");
    env.push_back("DISPLAY");
    env.push_back("WAYLAND_DISPLAY");
    env.push_back(kNoFrames);
    return run_program({kQelt, "--play"}, env);
}

std::string mark_line(const std::string& mark)
{
    return "QELT_TRACE: unknown item '" + mark + "'";
}

TEST(Log, SixRunsKeepTheFourBefore)
{
    GameDir game;
    for (int i = 1; i <= 6; i++)
        play(game, "run" + std::to_string(i), {"QELT_LOG_NAME"});
    const std::string logs = game.file("logs");
    EXPECT_NE(read_text(logs + "/qelt.log").find(mark_line("run6")), std::string::npos);
    for (int n = 1; n <= 4; n++) {
        std::string text = read_text(logs + "/Qelt." + std::to_string(n) + ".log");
        EXPECT_NE(text.find(mark_line("run" + std::to_string(6 - n))), std::string::npos) << n;
    }
    EXPECT_FALSE(exists(logs + "/Qelt.5.log"));
    std::string first_line = read_text(logs + "/qelt.log");
    EXPECT_NE(first_line.find("[host] log: " + logs + "/qelt.log (Qelt 1.0.3)\n"), std::string::npos);
}

TEST(Log, NamedLogLeavesTheRotationAlone)
{
    GameDir game;
    play(game, "plain", {"QELT_LOG_NAME"});
    play(game, "named", {"QELT_LOG_NAME=night_run-2"});
    const std::string logs = game.file("logs");
    EXPECT_NE(read_text(logs + "/night_run-2.log").find(mark_line("named")), std::string::npos);
    EXPECT_NE(read_text(logs + "/qelt.log").find(mark_line("plain")), std::string::npos);
    EXPECT_FALSE(exists(logs + "/Qelt.1.log"));
}

TEST(Log, InvalidNamesFallBackToTheRotatedLog)
{
    for (const char* name : {"QeltRun", "qelt", "two words", "a/b", "", "123456789012345678901234567890123"}) {
        GameDir game;
        play(game, "x", {std::string("QELT_LOG_NAME=") + name});
        EXPECT_TRUE(exists(game.file("logs/qelt.log"))) << name;
    }
}

TEST(Log, StandardErrorToAFileMeansNoLogFile)
{
    GameDir game;
    std::string cmd = "exec '" + kQelt + "' --play 2>'" + game.file("err.txt") + "'";
    std::vector<std::string> env = {"QELT_GAME_DIR=" + game.path, "MORVANE", "QELT_LOG_NAME", kNoFrames};
    run_program({"/bin/sh", "-c", cmd}, env);
    EXPECT_FALSE(exists(game.file("logs/qelt.log")));
    EXPECT_NE(read_text(game.file("err.txt")).find("[host] "), std::string::npos);

    // The launcher asks for the file anyway.
    env.push_back("MORVANE=1");
    run_program({"/bin/sh", "-c", cmd}, env);
    EXPECT_TRUE(exists(game.file("logs/qelt.log")));

    // The desktop's shared error log is not this run's log.
    GameDir game2;
    std::string cmd2 = "exec '" + kQelt + "' --play 2>'" + game2.file(".xsession-errors") + "'";
    run_program({"/bin/sh", "-c", cmd2}, {"QELT_GAME_DIR=" + game2.path, "MORVANE", "QELT_LOG_NAME", kNoFrames});
    EXPECT_TRUE(exists(game2.file("logs/qelt.log")));
}

TEST(Log, ToolModesWriteNoFile)
{
    GameDir game;
    run_program({kQelt, "--probe-audio"}, {"QELT_GAME_DIR=" + game.path, "MORVANE", "QELT_LOG_NAME"});
    EXPECT_FALSE(exists(game.file("logs")));
}

TEST(Log, EarlyLinesReachTheFileWhole)
{
    // The early buffer lives for the process, and earlier tests of this binary
    // log into it too: the lines are written by a fresh run of this test alone.
    if (getenv("QELT_TEST_EARLY_LOG")) {
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 2);
        // 400 lines of 100 bytes: 40,000 bytes, more than the early buffer holds.
        for (int i = 0; i < 400; i++)
            rt_log("early %03d %s", i, std::string(100 - 7 - 10 - 1, 'x').c_str());
        log_open(1, nullptr);
        rt_log("after open");
        _exit(0);
    }
    TempDir game;
    RunResult r = run_program({"/proc/self/exe", "--gtest_filter=Log.EarlyLinesReachTheFileWhole"},
                              {"QELT_TEST_EARLY_LOG=1", "QELT_GAME_DIR=" + game.path, "MORVANE", "QELT_LOG_NAME"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string text = read_text(game.file("logs/qelt.log"));
    // 327 whole lines fit in 32,768 bytes; the 328th would cross it.
    const size_t fit = 32768 / 100;
    ASSERT_GE(text.size(), fit * 100);
    for (size_t i = 0; i < fit; i++) {
        char want[32];
        snprintf(want, sizeof want, "[host] early %03zu ", i);
        ASSERT_EQ(text.compare(i * 100, strlen(want), want), 0) << i;
        ASSERT_EQ(text[i * 100 + 99], '\n') << i;
    }
    EXPECT_EQ(text.compare(fit * 100, 12, "[host] log: "), 0) << text.substr(fit * 100, 40);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("[host] after open\n"), std::string::npos);
}

// A writer of the early buffer that has reserved its bytes but not copied them
// yet when log_open takes the buffer: held by the seam until it is let go,
// either while log_open waits for it or only after log_open has returned.
std::atomic<int> g_slow_step{0};   // 1: the slow writer has reserved, 2: let it go, 3: it has logged
thread_local bool t_slow_writer = false;

void early_writer_child(bool let_go_while_waiting)
{
    log_seam.reserved = [] {
        if (!t_slow_writer)
            return;
        g_slow_step = 1;
        while (g_slow_step.load() != 2)
            std::this_thread::yield();
    };
    if (let_go_while_waiting)
        log_seam.waiting = [] {
            g_slow_step = 2;
            while (g_slow_step.load() != 3)
                std::this_thread::yield();
        };
    rt_log("first line");
    std::thread slow([] {
        t_slow_writer = true;
        rt_log("slow line");
        g_slow_step = 3;
    });
    while (g_slow_step.load() != 1)
        std::this_thread::yield();
    rt_log("quick line");   // reserved after the slow line, copied before it
    log_open(1, nullptr);
    if (g_slow_step.load() == 1)
        g_slow_step = 2;
    slow.join();
    rt_log("after open");
    _exit(0);
}

TEST(Log, EarlyLineStillBeingCopiedIsNeverWrittenUnfilled)
{
    if (const char* mode = getenv("QELT_TEST_EARLY_WRITER"))
        early_writer_child(strcmp(mode, "wait") == 0);
    struct Case {
        const char* mode;
        const char* file_begins;   // the early lines at the head of the file
    } cases[] = {
        // Let go while log_open waits: the line is copied and written in its place.
        {"wait", "[host] first line\n[host] slow line\n[host] quick line\n"},
        // Still held when log_open gives up waiting: the file has the lines
        // around it; it is on standard error only.
        {"late", "[host] first line\n[host] quick line\n"},
    };
    for (const Case& c : cases) {
        TempDir game;
        RunResult r = run_program({"/proc/self/exe", "--gtest_filter=Log.EarlyLineStillBeingCopiedIsNeverWrittenUnfilled"},
                                  {std::string("QELT_TEST_EARLY_WRITER=") + c.mode, "QELT_GAME_DIR=" + game.path,
                                   "MORVANE", "QELT_LOG_NAME"});
        ASSERT_EQ(r.code, 0) << c.mode << r.out << r.err;
        std::string text = read_text(game.file("logs/qelt.log"));
        EXPECT_EQ(text.find('\0'), std::string::npos) << c.mode;
        EXPECT_EQ(text.compare(0, strlen(c.file_begins), c.file_begins), 0) << c.mode << ": " << text;
        for (size_t at = 0; at < text.size();) {   // whole lines only
            ASSERT_EQ(text.compare(at, 7, "[host] "), 0) << c.mode << ": " << text;
            size_t nl = text.find('\n', at);
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        EXPECT_NE(text.find("[host] log: ", strlen(c.file_begins)), std::string::npos) << c.mode;
        EXPECT_NE(text.find("[host] after open\n"), std::string::npos) << c.mode;
        for (const char* line : {"[host] slow line\n", "[host] quick line\n"})
            EXPECT_NE(r.err.find(line), std::string::npos) << c.mode << line;
    }
}

TEST(Log, LongLinesAreCut)
{
    TempDir game;
    in_child(game, [] {
        log_open(1, "cut");
        rt_log("%s", std::string(3000, 'y').c_str());
        rt_logf("%s", std::string(3000, 'z').c_str());
    });
    std::string text = read_text(game.file("logs/cut.log"));
    EXPECT_NE(text.find("[host] " + std::string(2039, 'y') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(2040, 'y')), std::string::npos);
    EXPECT_NE(text.find(std::string(2047, 'z')), std::string::npos);
    EXPECT_EQ(text.find(std::string(2048, 'z')), std::string::npos);
}

TEST(Log, FileStopsAt64MiBWithOneNotice)
{
    TempDir game;
    in_child(game, [] {
        log_open(1, "cap");
        std::string line(1000, 'c');
        for (int i = 0; i < 70 * 1024; i++)
            rt_logf("%s\n", line.c_str());
    });
    std::string text = read_text(game.file("logs/cap.log"));
    const std::string notice = "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";
    size_t at = text.find(notice);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at + notice.size(), text.size());          // the notice is the last thing
    EXPECT_LE(at, size_t(64) << 20);
    EXPECT_EQ(text.find(notice, at + 1), std::string::npos);
}

// The sanitizer would report the null load itself; the test wants the fault.
__attribute__((noinline, no_sanitize("undefined"))) int read_null(volatile int* p) { return *p; }

TEST(Log, CrashReportGoesToThisRunsFileAfterItWasRenamed)
{
    // Another run in the same game folder rotates qelt.log to Qelt.1.log and
    // starts its own qelt.log; this run's report belongs in the file it has open.
    TempDir game;
    int code = in_child(game, [&game] {
        log_open(1, nullptr);
        rt_log("before the crash");
        rename(game.file("logs/qelt.log").c_str(), game.file("logs/Qelt.1.log").c_str());
        close(open(game.file("logs/qelt.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        plat_crash_hook(crash_handler);
        read_null(nullptr);
    });
    EXPECT_EQ(code, 71);
    std::string mine = read_text(game.file("logs/Qelt.1.log"));
    EXPECT_NE(mine.find("[host] before the crash\n"), std::string::npos);
    EXPECT_NE(mine.find("FATAL: access violation"), std::string::npos) << mine;
    EXPECT_EQ(read_text(game.file("logs/qelt.log")), "");
}

TEST(Fatal, EndsWithCode70AndTheMessage)
{
    EXPECT_EXIT(rt_fatal("boot: %s", "a test stop"), ::testing::ExitedWithCode(70),
                "FATAL: boot: a test stop\n\\[host\\] memory at the end: process [0-9]+ MiB resident, [0-9]+ MiB "
                "private; system [0-9]+ of [0-9]+ MiB in use; commit [0-9]+ MiB, commit limit [0-9]+ MiB "
                "\\((overcommit allowed|enforced)\\)\n");
}

// Another thread logging all the while never lands inside the FATAL line: the
// line is one write (a report read as "FATAL: [host] ..." names the wrong cause).
TEST(Fatal, TheLineStaysWholeWhileAnotherThreadLogs)
{
    for (int round = 0; round < 40; round++) {
        EXPECT_EXIT(
            {
                std::thread([] {
                    for (;;)
                        rt_log("another thread's line");
                }).detach();
                for (volatile int spin = 0; spin < 20000; spin = spin + 1) {
                }
                rt_fatal("boot: %s", "stopped while another thread logs");
            },
            ::testing::ExitedWithCode(70), "FATAL: boot: stopped while another thread logs\n")
            << "round " << round;
        if (HasFailure())
            break;
    }
}

} // namespace
