// Runs one disabled test of this binary in a fresh process: the host page size,
// the write-watch descriptors and the fault handlers are decided once per process,
// and faults must be allowed to end it.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mem_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

ChildRun run_child(const char* test, const std::vector<std::string>& env, const std::vector<std::string>& args) {
    ChildRun r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const std::string& kv : env) putenv(strdup(kv.c_str()));
        std::string filter = std::string("--gtest_filter=") + test;
        std::vector<char*> argv;
        argv.push_back((char*)"qelt_platform_tests");
        argv.push_back((char*)filter.c_str());
        argv.push_back((char*)"--gtest_also_run_disabled_tests");
        for (const std::string& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) {
        r.exited = true;
        r.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.sig = WTERMSIG(st);
    }
    return r;
}

bool has(const ChildRun& r, const std::string& s) { return r.text.find(s) != std::string::npos; }
