// Guest memory for the NVN cases that need it: the guest address space is
// reserved once per process, with the early-read watch in its waiting mode,
// before any case runs. Also a child process with its standard error kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"

namespace guest {

inline void init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const RtLoaded mods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
    setenv("QELT_EARLY_READ", "2", 1);
    rt_config()->gpu = "null";
    mem_test_modules(mods, 1);
    mem_test_spill_dir("/tmp");
    mem_init();
}

// Runs fn in a forked child with standard error in a file; the exit code (128 +
// signal when killed) and what it wrote.
inline int child(const std::function<int()>& fn, std::string* err)
{
    char path[] = "/tmp/qelt-nvn-guest-XXXXXX";
    int fd = mkstemp(path);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    *err = out;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

inline std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

}  // namespace guest
