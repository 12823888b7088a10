// The settings self-test as the mode "--probe-cfg" runs it, in a child process
// (it changes the environment and the settings), and its fixed texts.
#include "probes/probes.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string read_all(const char* path) {
    std::string s;
    FILE* f = fopen(path, "r");
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

TEST(CfgProbeTexts, ByteForByte) {
    const size_t sizes[] = {235, 212, 272, 42, 51};
    for (int i = 0; i < 5; i++) {
        size_t n = 0;
        const char* t = probe_cfg_text(i, &n);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(n, sizes[i]) << i;
        EXPECT_EQ(strlen(t), n) << i;
    }
    size_t n;
    const char* a = probe_cfg_text(0, &n);
    EXPECT_EQ(std::string(a, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(std::string(a + n - 30), "\r\nlast = no newline at the end");
    const char* c = probe_cfg_text(2, &n);
    EXPECT_EQ(std::string(c + n - 13), "volume = 40\r\n");
    EXPECT_NE(std::string(c, n).find("romfs_mods = C:\\mods\r\n\r\n[audio]"), std::string::npos);
    EXPECT_EQ(probe_cfg_text(5, &n), nullptr);
}

// Runs probe_cfg in n children started together; returns their exit statuses
// with their outputs.
std::vector<int> run_probes(int n, std::vector<std::string>* out, std::vector<std::string>* err) {
    struct Child {
        char o[32] = "/tmp/qelt-probe-out-XXXXXX", e[32] = "/tmp/qelt-probe-err-XXXXXX";
        int fo = -1, fe = -1;
        pid_t pid = -1;
    };
    std::vector<Child> kids(n);
    for (Child& k : kids) {
        k.fo = mkstemp(k.o);
        k.fe = mkstemp(k.e);
        k.pid = fork();
        if (k.pid == 0) {
            dup2(k.fo, 1);
            dup2(k.fe, 2);
            _exit(probe_cfg());
        }
    }
    std::vector<int> codes;
    for (Child& k : kids) {
        int status = 0;
        waitpid(k.pid, &status, 0);
        close(k.fo);
        close(k.fe);
        out->push_back(read_all(k.o));
        err->push_back(read_all(k.e));
        unlink(k.o);
        unlink(k.e);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

int run_probe(std::string* out, std::string* err) {
    std::vector<std::string> o, e;
    int code = run_probes(1, &o, &e)[0];
    *out = o[0];
    *err = e[0];
    return code;
}

TEST(CfgProbe, PassesAndEndsWithItsVerdict) {
    std::string out, err;
    int code = run_probe(&out, &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err.find("FAIL cfg: "), std::string::npos) << err;
    ASSERT_GE(out.size(), 14u);
    EXPECT_EQ(out.substr(out.size() - 14), "probe-cfg: ok\n") << out;
    // The read-only check really ran: for root it needs more than mode bits.
    EXPECT_NE(out.find("ok cfg: save status: a read-only file fails, cfg_get returns the new value"), std::string::npos);
    if (geteuid() == 0) {
        EXPECT_NE(out.find("note cfg: mode bits do not bind this user"), std::string::npos) << out;
    }
    // Nothing is left beside the executable.
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string dir(exe, strrchr(exe, '/') + 1);
    // Other runs of this binary (parallel rows) make the file while they
    // hold the executable's lock: look while holding it.
    int lk = open(exe, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lk, 0);
    while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
    }
    EXPECT_NE(access((dir + "cfg-probe.ini").c_str(), F_OK), 0);
    close(lk);
}

// The probe's file lies beside the executable, so runs of one executable at
// once (parallel test rows) share it: each must still see only its own saves.
TEST(CfgProbe, RunsAtOnceEachPass) {
    std::vector<std::string> out, err;
    std::vector<int> codes = run_probes(4, &out, &err);
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(codes[i], 0) << "run " << i << ": " << err[i];
        EXPECT_EQ(err[i].find("FAIL cfg: "), std::string::npos) << "run " << i << ": " << err[i];
    }
}

}  // namespace
