// A private D-Bus bus for tests of the D-Bus clients: dbus-daemon on a socket
// in a fresh folder (the fixture configuration tests/fixtures/dbus/bus.conf),
// and the helpers that start the fake services beside it and wait for what
// they print. Header only; needs QELT_SOURCE_DIR.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include "qelt_test_paths.h"

namespace test_bus {

inline const std::string FIXTURES = std::string(QELT_SOURCE_DIR) + "/tests/fixtures/dbus";

// The whole file, "" when it cannot be read.
inline std::string read_all(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

// Runs cmd through sh in a process group of its own, standard output to
// out and standard error to err; the child's pid.
inline pid_t start(const std::string& cmd, const std::string& out, const std::string& err = "/dev/null")
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        FILE* f = freopen(out.c_str(), "w", stdout);
        FILE* g = freopen(err.c_str(), "w", stderr);
        (void)f;
        (void)g;
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// Waits up to 10 s for what to appear in the file.
inline bool wait_file(const std::string& path, const char* what)
{
    for (int i = 0; i < 10000; i++) {
        if (read_all(path).find(what) != std::string::npos)
            return true;
        usleep(1000);
    }
    return false;
}

// The bus: open() makes the folder (prefix "/tmp/qelt-<name>-") and starts
// dbus-daemon, false when it did not come up; close() ends it (signal sig to
// its group) and removes the folder.
struct Bus {
    std::string dir, address;
    pid_t pid = -1;

    bool open(const char* name)
    {
        std::string t = std::string("/tmp/qelt-") + name + "-XXXXXX";
        if (!mkdtemp(&t[0]))
            return false;
        dir = t;
        pid = start("/usr/bin/dbus-daemon --config-file=" + FIXTURES + "/bus.conf --address=unix:dir=" + dir +
                        " --print-address --nofork",
                    dir + "/address");
        if (!wait_file(dir + "/address", "\n"))
            return false;
        address = read_all(dir + "/address");
        address.erase(address.find('\n'));
        return true;
    }
    void close(int sig)
    {
        if (pid > 0) {
            kill(-pid, sig);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
        dir.clear();
    }
};

}  // namespace test_bus
