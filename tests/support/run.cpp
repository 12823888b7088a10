#include "run.h"
#include "xvfb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace {

int rm_entry(const char* p, const struct stat*, int, struct FTW*)
{
    return remove(p);
}

} // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& cwd)
{
    RunResult r;
    // Pipes, read while the child runs: standard error stays a pipe as on a
    // terminal, so the child treats it as nobody's log file.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dst[2] = {&r.out, &r.err};
    int open_n = 2;
    char buf[65536];
    while (open_n > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_n--;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelt-test-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()))
        path = b.data();
}

TempDir::~TempDir()
{
    if (!path.empty())
        nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool link_game(const std::string& standin, const std::string& dir)
{
    for (const char* name : {"qeltgame.so", "qeltgame.id", "exefs", "romfs"}) {
        std::string from = standin + "/" + name, to = dir + "/" + name;
        if (symlink(from.c_str(), to.c_str()) != 0)
            return false;
    }
    return true;
}

namespace {

// 1 when display n looks in use: its lock file names a live process, or it
// has a socket and no lock. A lock left by a server that died (killed with
// its test) does not count: Xvfb takes such a number over itself, and
// skipping them let stale locks fill the whole range.
// The process named by display n's lock file, -1 when there is none, 0 when
// it names none.
long lock_owner(const std::string& n)
{
    FILE* f = fopen(("/tmp/.X" + n + "-lock").c_str(), "r");
    if (!f)
        return -1;
    long owner = 0;
    if (fscanf(f, "%ld", &owner) != 1 || owner < 0)
        owner = 0;
    fclose(f);
    return owner;
}

bool display_taken(const std::string& n)
{
    long owner = lock_owner(n);
    if (owner < 0)
        return access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0;
    if (owner == 0)
        return true;
    return kill((pid_t)owner, 0) == 0 || errno == EPERM;
}

} // namespace

Xvfb::Xvfb(const char* geometry)
{
    // Numbers 150..199, starting at a place of this process's own so that
    // parallel tests rarely try the same one, and wrapping round.
    int first = (int)(getpid() % 50);
    for (int i = 0; i < 50 && pid < 0; i++) {
        std::string n = std::to_string(150 + (first + i) % 50);
        if (display_taken(n))
            continue;
        pid_t child = fork();
        if (child < 0)
            return;
        if (child == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            // -noreset: without it the server resets whenever its last client
            // goes (a test's xwininfo or xdpyinfo), and a client connecting
            // during that reset is refused.
            execlp("Xvfb", "Xvfb", (":" + n).c_str(), "-screen", "0", geometry, "-nolisten", "tcp", "-noreset",
                   (char*)nullptr);
            _exit(127);
        }
        // Up once a client can talk to it and the lock is this server's:
        // another server may have taken the number meanwhile (then this one
        // exits, and the client would have talked to the other).
        std::string probe = "xdpyinfo -display :" + n + " >/dev/null 2>&1";
        for (int i = 0; i < 400; i++) {
            if (system(probe.c_str()) == 0 && lock_owner(n) == child) {
                display = ":" + n;
                pid = child;
                return;
            }
            if (waitpid(child, nullptr, WNOHANG) == child)
                break;
            usleep(50000);
        }
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
}

Xvfb::~Xvfb()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::string read_text(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    return (bool)f;
}

int run_child(const std::function<int()>& fn, std::string* err)
{
    char path[] = "/tmp/qelt-child-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *err = "mkstemp: " + std::string(strerror(errno));
        return -1;
    }
    unlink(path);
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
    *err = out;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string capture_stderr(const std::function<void()>& fn)
{
    char path[] = "/tmp/qelt-stderr-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp: " + std::string(strerror(errno));
    unlink(path);
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

int count_in(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}
