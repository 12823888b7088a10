// The system-info report and the log folder.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Checks the system-info text, the CPU name and the log folder through calls that fill a caller's
// buffer. The two tests that look at the settings list first clear the environment and the loaded
// file values, which the whole process shares, and what they set themselves is removed again at
// their end. The folder test points descriptor 2 at a file and then at a pipe, and restores it
// before comparing results.
extern char** environ;

namespace {

// Removes every QELT_ variable and the file values, so the settings list is ours.
void clear_settings() {
    // Each removal restarts the scan from the front, because unsetenv may move the entries of
    // environ.
    for (;;) {
        char* hit = nullptr;
        for (char** e = environ; *e; e++)
            if (!strncmp(*e, "QELT_", 5)) {
                hit = *e;
                break;
            }
        if (!hit)
            break;
        // The name is copied before the removal because hit points into the environment itself;
        // "QELT_FPS=60" gives "QELT_FPS".
        std::string name(hit, strchr(hit, '=') - hit);
        unsetenv(name.c_str());
    }
    cfg_load("/nonexistent/qelt-sysinfo.ini");
}

TEST(SysinfoText, LinesBeforeTheGpuExists) {
    clear_settings();
    static char buf[16384];
    size_t n = sysinfo_text(buf, sizeof buf);
    std::string t(buf);
    EXPECT_EQ(n, t.size());
    EXPECT_EQ(t.rfind("Qelt system info\nOS: ", 0), 0u) << t;
    EXPECT_NE(t.find("\nCPU: "), std::string::npos);
    EXPECT_NE(t.find(" logical processors\n"), std::string::npos);
    EXPECT_NE(t.find("\nGPU: no Vulkan device yet\n"), std::string::npos);
    EXPECT_EQ(t.find("Driver:"), std::string::npos);
    // The two closing lines are 23 and 7 characters long with their newlines, hence 30.
    EXPECT_EQ(t.substr(t.size() - 30), "Settings with a value:\n  none\n") << t;
}

TEST(SysinfoText, FileAndEnvironmentBothListed) {
    clear_settings();
    char ini[] = "/tmp/qelt-sysinfo-XXXXXX";
    int fd = mkstemp(ini);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "FPS = 30\n", 9), 9);
    close(fd);
    ASSERT_EQ(cfg_load(ini), 1);
    setenv("QELT_FPS", "60", 1);
    static char buf[16384];
    sysinfo_text(buf, sizeof buf);
    std::string t(buf);
    // One setting given in both places yields two lines, the file's first; neither source hides
    // the other.
    EXPECT_NE(t.find("Settings with a value:\n  FPS = 30\n  QELT_FPS=60 (environment)\n"), std::string::npos) << t;
    unsetenv("QELT_FPS");
    unlink(ini);
    // The path is gone by now, so this load drops FPS before later tests run.
    cfg_load(ini);
}

TEST(SysinfoText, SmallBuffersAreCutAndTerminated) {
    char small[64];
    // The filler leaves no stray zero behind, so strlen below finds only a terminator that the
    // call wrote.
    memset(small, 'x', sizeof small);
    size_t n = sysinfo_text(small, sizeof small);
    EXPECT_LE(n, 63u);
    EXPECT_EQ(strlen(small), n);
    EXPECT_EQ(sysinfo_text(small, 0), 0u);
    char one[1] = {'x'};
    EXPECT_EQ(sysinfo_text(one, 1), 0u);
    EXPECT_EQ(one[0], 0);
}

TEST(SysinfoText, CpuNameIsTrimmedAndCut) {
    char name[64];
    sysinfo_cpu_name(name, sizeof name);
    size_t len = strlen(name);
    if (len) {
        EXPECT_NE(name[0], ' ');
        EXPECT_NE(name[len - 1], ' ');
    }
    char cut[5];
    sysinfo_cpu_name(cut, sizeof cut);
    EXPECT_LE(strlen(cut), 4u);
    EXPECT_EQ(std::string(name).substr(0, strlen(cut)), cut);
}

TEST(SysinfoLogFolder, StandardErrorFileElseTheGameFolder) {
    ASSERT_EQ(rt_log_path(), nullptr);  // no log file in the tests
    char dir[] = "/tmp/qelt-sysinfo-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/run.log";
    fflush(stderr);
    int saved = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    char out[4096];
    int got = sysinfo_log_folder(out, sizeof out);
    // Eight bytes cannot hold the folder's path: the call must answer 0, not a cut path.
    char tiny[8];
    int got_tiny = sysinfo_log_folder(tiny, sizeof tiny);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(got, 1);
    EXPECT_STREQ(out, dir);
    EXPECT_EQ(got_tiny, 0);
    unlink(file.c_str());
    rmdir(dir);

    // Standard error on a pipe: the game folder's "logs".
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    saved = dup(2);
    dup2(p[1], 2);
    got = sysinfo_log_folder(out, sizeof out);
    dup2(saved, 2);
    close(saved);
    close(p[0]);
    close(p[1]);
    const char* game = cfg_game_dir();
    if (game[0]) {
        EXPECT_EQ(got, 1);
        EXPECT_EQ(std::string(out), std::string(game) + "/logs");
    } else {
        EXPECT_EQ(got, 0);
    }
}

}  // namespace
