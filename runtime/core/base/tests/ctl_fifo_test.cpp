// The control FIFO's channel: who may drive it, and how lines are read.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class CtlFifo : public testing::Test {
protected:
    void SetUp() override {
        snprintf(dir, sizeof dir, "/tmp/qelt-ctl-%d-XXXXXX", getpid());
        ASSERT_NE(mkdtemp(dir), nullptr);
        snprintf(path, sizeof path, "%s/ctl", dir);
    }
    void TearDown() override {
        plat_setenv("QELT_CTL", "");
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    // ctl_init on path; returns what it logged.
    std::string init(const char* p) {
        plat_setenv("QELT_CTL", p);
        testing::internal::CaptureStderr();
        ctl_init();
        return testing::internal::GetCapturedStderr();
    }
    // 1 when a reader holds the FIFO open (a non-blocking writer can open it).
    static int has_reader(const char* p) {
        int fd = open(p, O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return 0;
        close(fd);
        return 1;
    }
    static void send(const char* p, const char* text) {
        int fd = open(p, O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
        close(fd);
    }
    // Waits (up to 5 s) until the ctl thread has set key to want.
    static bool wait_for(const char* key, const char* want) {
        for (int i = 0; i < 5000; i++) {
            const char* v = cfg_get(key);
            if (v && !strcmp(v, want))
                return true;
            usleep(1000);
        }
        return false;
    }
    char dir[128];
    char path[160];
};

TEST_F(CtlFifo, MakesTheFifoAndRunsEveryLineOfAWrite) {
    std::string log = init(path);
    EXPECT_NE(log.find(std::string("ctl: reading commands from ") + path), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two commands in one write, CR LF ends, and a line that arrives in pieces.
    send(path, "set QELT_CTLFIFO_A 1\r\nset QELT_CTLFIFO_B 2\n");
    EXPECT_TRUE(wait_for("QELT_CTLFIFO_A", "1"));
    EXPECT_TRUE(wait_for("QELT_CTLFIFO_B", "2"));
    send(path, "set QELT_CTLFI");
    send(path, "FO_C 3\n");
    EXPECT_TRUE(wait_for("QELT_CTLFIFO_C", "3"));
}

TEST_F(CtlFifo, AnOverlongLineIsRefusedAndItsRestNeverRuns) {
    init(path);
    // 600 bytes in one line whose tail, past the 511 a line may take, reads as a
    // command of its own; then a line of exactly 511 bytes (leading blanks and
    // an argument of 399); the over-long line also arriving in two pieces.
    const std::string tail = "set QELT_CTLFIFO_TAIL ran";
    std::string longline = "set QELT_CTLFIFO_LONG " + std::string(600 - 22 - tail.size(), 'x') + tail + "\n";
    ASSERT_EQ(longline.size(), 601u);
    std::string edge = std::string(108, ' ') + "set QELT_CTLFIFO_EDGE " + std::string(399 - 18, 'y');
    ASSERT_EQ(edge.size(), 511u);
    testing::internal::CaptureStderr();
    send(path, (longline + edge + "\n").c_str());
    send(path, longline.substr(0, 300).c_str());
    send(path, longline.substr(300).c_str());
    send(path, "set QELT_CTLFIFO_AFTER ok\n");
    bool after = wait_for("QELT_CTLFIFO_AFTER", "ok");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after) << log;
    EXPECT_EQ(cfg_get("QELT_CTLFIFO_LONG"), nullptr);
    EXPECT_EQ(cfg_get("QELT_CTLFIFO_TAIL"), nullptr);
    const char* v = cfg_get("QELT_CTLFIFO_EDGE");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), std::string(381, 'y'));
    // Refused twice, each with its line's start.
    const std::string refused =
        "[host] ctl: a line of more than 511 bytes is refused, not run: " + longline.substr(0, 40) + "...\n";
    size_t first = log.find(refused);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(refused, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown command"), std::string::npos) << log;
}

TEST_F(CtlFifo, RefusesAPathThatIsNotAFifo) {
    FILE* f = fopen(path, "w");
    fclose(f);
    std::string log = init(path);
    EXPECT_NE(log.find(std::string("ctl: ") + path + " is not a FIFO and cannot be made one, off"), std::string::npos)
        << log;
    char missing[256];
    snprintf(missing, sizeof missing, "%s/no-such-dir/ctl", dir);
    log = init(missing);
    EXPECT_NE(log.find("is not a FIFO and cannot be made one, off"), std::string::npos) << log;
}

TEST_F(CtlFifo, RefusesAFifoOthersCouldHaveWrittenOrPlanted) {
    // Group- or world-writable.
    ASSERT_EQ(mkfifo(path, 0600), 0);
    ASSERT_EQ(chmod(path, 0622), 0);
    std::string log = init(path);
    EXPECT_NE(log.find("refused: writable by group or others (mode 622)"), std::string::npos) << log;
    EXPECT_EQ(has_reader(path), 0);

    // A symbolic link to a FIFO that would otherwise pass.
    char good[200], link[200];
    snprintf(good, sizeof good, "%s/good", dir);
    snprintf(link, sizeof link, "%s/link", dir);
    ASSERT_EQ(mkfifo(good, 0600), 0);
    ASSERT_EQ(symlink(good, link), 0);
    log = init(link);
    EXPECT_NE(log.find("refused: a symbolic link"), std::string::npos) << log;
    EXPECT_EQ(has_reader(good), 0);
}

TEST_F(CtlFifo, RefusesAFifoOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a FIFO to another user needs root";
    ASSERT_EQ(mkfifo(path, 0600), 0);
    ASSERT_EQ(chown(path, 65534, 65534), 0);
    std::string log = init(path);
    EXPECT_NE(log.find("refused: owned by uid 65534, not by this user"), std::string::npos) << log;
    EXPECT_EQ(has_reader(path), 0);
}

TEST_F(CtlFifo, TheThreadChecksWhatItOpened) {
    // The path may be swapped between ctl_init and the thread's open.
    ASSERT_EQ(mkfifo(path, 0600), 0);
    ASSERT_EQ(chmod(path, 0666), 0);
    testing::internal::CaptureStderr();
    ctl_main(path);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused: writable by group or others"), std::string::npos) << log;
    char link[200];
    snprintf(link, sizeof link, "%s/link", dir);
    ASSERT_EQ(symlink(path, link), 0);
    testing::internal::CaptureStderr();
    ctl_main(link);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("ctl: cannot open ") + link), std::string::npos) << log;
}

}  // namespace
