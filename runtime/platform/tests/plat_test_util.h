// Helpers of the platform tests: a private folder, child processes, and a
// child that runs without root's privileges.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace plat_test {

inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) {
    chmod(p, 0755);  // a folder made read-only by a test must still empty
    return remove(p);
}

// A fresh folder under /tmp, removed with its contents at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/qelt-plat-XXXXXX";
        const char* p = mkdtemp(t);
        path = p ? p : "";
        chmod(path.c_str(), 0777);
    }
    ~TempDir() {
        if (!path.empty()) nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void put(const std::string& path, const std::string& text) {
    ASSERT_EQ(plat_file_write(path.c_str(), text.data(), text.size()), 1) << path;
}

inline std::string get(const std::string& path) {
    uint64_t n = 0;
    uint8_t* b = plat_file_read(path.c_str(), &n);
    std::string s = b ? std::string((const char*)b, n) : std::string();
    free(b);
    return s;
}

// Runs fn in a forked child and returns its exit code (fn's result), or
// 128 + signal; the child is killed after timeout_s.
inline int in_child(const std::function<int()>& fn, int timeout_s = 20) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    for (int i = 0; i < timeout_s * 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

constexpr uid_t NOBODY = 65534;

// The same as a child that dropped root: permission checks apply to it.
inline int as_nobody(const std::function<int()>& fn) {
    return in_child([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0)
            return 99;
        return fn();
    });
}

}  // namespace plat_test
