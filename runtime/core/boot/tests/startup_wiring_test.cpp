// Start-up wiring seen from outside, on the executable running the stand-in
// game: the control FIFO (QELT_CTL naming a FIFO that already holds commands;
// the log shows each command reaching the subsystem that acts on it) and the
// kernel's account of where the lifted code lies.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "qelt_test_paths.h"

namespace {

TEST(StartupWiring, FifoPauseResumeStepShotReachTheirSubsystems)
{
    TempDir game;
    ASSERT_TRUE(link_game(QELT_BINARY_DIR "/game", game.path));
    std::string fifo = game.file("ctl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, the FIFO keeps what is written until
    // the run's "ctl" thread reads it at start-up.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string shot = game.file("shot.png");
    std::string cmds = "pause\nframe\nshot " + shot + "\nstep 2\nresume\nthreads\n";
    ASSERT_EQ(write(fd, cmds.data(), cmds.size()), (ssize_t)cmds.size());

    RunResult r = run_program({QELT_BINARY_DIR "/qelt"},
                              {"QELT_GAME_DIR=" + game.path, "QELT_GPU=null", "QELT_CTL=" + fifo, "QELT_TRACE",
                               "QELT_LOG_NAME", "MORVANE", "DISPLAY", "WAYLAND_DISPLAY", "QELT_PROFILE_DIR",
                               "QELT_STANDIN_SCENARIO", "QELT_POWER_PROFILE=0",
                               "QELT_STANDIN_FRAMES=0"});  // the stand-in ends at its first NVN call
    close(fd);
    EXPECT_EQ(r.code, 0) << r.err;
    // In order; no present happens in the stand-in, so the frame is 0.
    const std::vector<std::string> lines = {
        "ctl: reading commands from " + fifo,
        "freeze: frozen\n",
        "ctl: frame 0\n",
        "ctl: shot " + shot + " queued at frame 0\n",
        "freeze: frozen after the next frames\n",
        "freeze: running\n",
    };
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t f = r.err.find(l, at);
        ASSERT_NE(f, std::string::npos) << "missing (in order): " << l << "\n" << r.err;
        at = f + l.size();
    }
    EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The lifted code lies in the game-code library: the kernel's start line gives
// its range as offsets into qeltgame.so, the library's executable segment as
// readelf reports it.
TEST(StartupWiring, LiftedCodeRangeIsRelativeToTheLibrary)
{
    const std::string lib = QELT_BINARY_DIR "/game/qeltgame.so";
    unsigned long long seg_lo = 0, seg_size = 0;
    FILE* p = popen(("readelf -lW " + lib).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof line, p)) {
        unsigned long long off, vaddr, paddr, filesz, memsz;
        char flags[16];
        if (sscanf(line, " LOAD %llx %llx %llx %llx %llx %15[RWE ]", &off, &vaddr, &paddr, &filesz, &memsz, flags) ==
                6 &&
            strchr(flags, 'E')) {
            seg_lo = vaddr;
            seg_size = memsz;
        }
    }
    pclose(p);
    ASSERT_NE(seg_size, 0u) << "no executable segment in " << lib;

    TempDir game;
    ASSERT_TRUE(link_game(QELT_BINARY_DIR "/game", game.path));
    RunResult r = run_program({QELT_BINARY_DIR "/qelt"},
                              {"QELT_GAME_DIR=" + game.path, "QELT_GPU=null", "QELT_TRACE", "QELT_LOG_NAME",
                               "MORVANE", "DISPLAY", "WAYLAND_DISPLAY", "QELT_PROFILE_DIR", "QELT_STANDIN_SCENARIO",
                               "QELT_POWER_PROFILE=0", "QELT_ASYNC_PREEMPT", "QELT_STANDIN_FRAMES=0"});
    EXPECT_EQ(r.code, 0) << r.err;
    size_t at = r.err.find("lifted code ");
    ASSERT_NE(at, std::string::npos) << r.err;
    unsigned long long lo = 0, hi = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + at, "lifted code qeltgame.so+%llx-qeltgame.so+%llx", &lo, &hi), 2)
        << r.err.substr(at, 120);
    EXPECT_EQ(lo, seg_lo);
    EXPECT_EQ(hi, seg_lo + seg_size);
}

}  // namespace
