// The control FIFO as start-up wires it: the executable runs the stand-in game
// with QELT_CTL naming a FIFO that already holds commands, and the log shows
// each command reaching the subsystem that acts on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

namespace {

TEST(CtlStartup, PauseResumeStepShotReachTheirSubsystems)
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
                               "QELT_STANDIN_SCENARIO", "QELT_POWER_PROFILE=0"});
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
