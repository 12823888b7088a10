// The preparation run: finding the script and its interpreter, starting it for
// a game folder, turning its output lines into the run state the setup window
// polls, and cancelling it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL3/SDL.h>

#include "core/base/host.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"

const char* const kSteps[SETUP_STEPS] = {"check", "exefs", "romfs", "generate", "compile", "shaders", "warm", "install"};

namespace {

SDL_Mutex* g_lock;       // the run lock: made by the first setup_start, kept
SDL_Process* g_proc;     // the child while it runs
SetupState g_state;
SDL_AtomicInt g_fail_threads;

constexpr size_t kLine = 2048;   // a line keeps its first 2047 bytes
constexpr size_t kToolPath = 1200;

int step_index(const char* name)
{
    for (int i = 0; i < SETUP_STEPS; i++)
        if (strcmp(name, kSteps[i]) == 0)
            return i;
    return -1;
}

// A step that was current and not marked when another begins is done.
void close_current(SetupState* st, int next)
{
    if (st->step >= 0 && st->step != next && st->done[st->step] == 0)
        st->done[st->step] = 1;
}

bool find_tool(const char* exe_dir, const char* rel, char* py, char* script, size_t cap)
{
    static const char* const kLayouts[2][2] = {
        {"%s/setup/python/bin/python3", "%s/setup/src/tools/%s"},
        {"%s/../.venv/bin/python3", "%s/../tools/%s"},
    };
    for (const auto& l : kLayouts) {
        int a = snprintf(py, cap, l[0], exe_dir);
        int b = snprintf(script, cap, l[1], exe_dir, rel);
        if (a < 0 || b < 0 || (size_t)a >= cap || (size_t)b >= cap)
            continue;
        if (plat_file_exists(py) && plat_file_exists(script))
            return true;
    }
    py[0] = script[0] = 0;
    return false;
}

// Ends the run under the lock: the child's code decides, an "error" line only words it.
void end_locked(int code)
{
    g_state.running = 0;
    g_state.finished = code == 0 ? 1 : -1;
    if (code != 0 && !g_state.code[0]) {
        snprintf(g_state.code, sizeof g_state.code, "stopped");
        g_state.error[0] = 0;
    }
}

void line_done(char* line, size_t n)
{
    line[n] = 0;
    rt_log("setup: %s", line);
    SDL_LockMutex(g_lock);
    setup_on_line(&g_state, line);
    SDL_UnlockMutex(g_lock);
}

// The reader: the child's output line by line. The run ends when the stream
// ends or, while no byte is waiting, once the child itself has exited: a
// grandchild that still holds the pipe does not keep the run alive. Waits and
// kills of the child are made under the run lock, so a cancel never signals a
// process already reaped.
int reader(void* arg)
{
    SDL_Process* proc = (SDL_Process*)arg;
    SDL_IOStream* out = SDL_GetProcessOutput(proc);
    char line[kLine];
    size_t n = 0;
    char buf[4096];
    int code = -1;
    bool exited = false;
    for (;;) {
        size_t got = out ? SDL_ReadIO(out, buf, sizeof buf) : 0;
        if (got > 0) {
            for (size_t i = 0; i < got; i++) {
                char c = buf[i];
                if (c == '\r')
                    continue;
                if (c == '\n') {
                    line_done(line, n);
                    n = 0;
                } else if (n < kLine - 1) {
                    line[n++] = c;
                }
            }
            continue;
        }
        if (!out || SDL_GetIOStatus(out) != SDL_IO_STATUS_NOT_READY)
            break;   // the stream ended or failed
        if (exited)
            break;   // what the child wrote before its end has been read
        SDL_LockMutex(g_lock);
        exited = proc_wait(proc, false, &code);
        SDL_UnlockMutex(g_lock);
        if (!exited)
            SDL_Delay(20);
    }
    // The stream ended: the child exits next (a killed one at once).
    while (!exited) {
        SDL_LockMutex(g_lock);
        exited = proc_wait(proc, false, &code);
        SDL_UnlockMutex(g_lock);
        if (!exited)
            SDL_Delay(20);
    }
    SDL_LockMutex(g_lock);
    SDL_DestroyProcess(proc);
    g_proc = nullptr;
    end_locked(code);
    SDL_UnlockMutex(g_lock);
    rt_log("setup: ended with code %d", code);
    return 0;
}

}  // namespace

// ---- Processes and threads ----------------------------------------------------------

SDL_Process* proc_spawn(const char* const* argv, bool pipe) { return SDL_CreateProcess(argv, pipe); }

bool proc_wait(SDL_Process* p, bool block, int* code)
{
    *code = -1;
    return SDL_WaitProcess(p, block, code);
}

void* proc_read(SDL_Process* p, size_t* size, int* code)
{
    *code = -1;
    return SDL_ReadProcess(p, size, code);
}

void proc_end(SDL_Process* p)
{
    SDL_KillProcess(p, true);
    int code;
    proc_wait(p, true, &code);
    SDL_DestroyProcess(p);
}

bool launcher_thread(SDL_ThreadFunction fn, const char* name, void* arg)
{
    if (SDL_GetAtomicInt(&g_fail_threads) > 0) {
        SDL_AddAtomicInt(&g_fail_threads, -1);
        SDL_SetError("no thread for %s (test)", name);
        return false;
    }
    SDL_Thread* t = SDL_CreateThread(fn, name, arg);
    if (!t)
        return false;
    SDL_DetachThread(t);
    return true;
}

void launcher_test_fail_threads(int n) { SDL_SetAtomicInt(&g_fail_threads, n); }

bool launcher_copy_path(char* dst, size_t cap, const char* src)
{
    size_t n = src ? strlen(src) : 0;
    if (n >= cap) {
        dst[0] = 0;
        return false;
    }
    memcpy(dst, src ? src : "", n + 1);
    return true;
}

// ---- The protocol ----------------------------------------------------------------

void setup_on_line(SetupState* st, const char* line)
{
    const char* sp = strchr(line, ' ');
    size_t kn = sp ? (size_t)(sp - line) : strlen(line);
    const char* arg = sp ? sp + 1 : nullptr;
    auto is = [&](const char* k) { return strlen(k) == kn && memcmp(line, k, kn) == 0; };
    if (is("done")) {
        for (int& d : st->done)
            if (d == 0)
                d = 1;
        return;
    }
    if (!arg)
        return;
    if (is("step") || is("skip")) {
        int i = step_index(arg);
        if (i < 0)
            return;
        close_current(st, i);
        if (is("step")) {
            st->step = i;
            st->progress = st->total = 0;
        } else {
            st->done[i] = 2;
        }
    } else if (is("progress")) {
        char* end = nullptr;
        errno = 0;
        long long a = strtoll(arg, &end, 10);
        if (end == arg || errno)
            return;
        st->progress = a;
        const char* b = end;
        errno = 0;
        long long t = strtoll(b, &end, 10);
        if (end != b && !errno)
            st->total = t;
    } else if (is("error")) {
        const char* w = strchr(arg, ' ');
        size_t cn = w ? (size_t)(w - arg) : strlen(arg);
        snprintf(st->code, sizeof st->code, "%.*s", (int)(cn < 15 ? cn : 15), arg);
        snprintf(st->error, sizeof st->error, "%s", w ? w + 1 : "");
    }
}

// ---- The run ----------------------------------------------------------------------

int setup_tool(const char* exe_dir, const char* rel, char* py, char* script, size_t cap)
{
    return find_tool(exe_dir, rel, py, script, cap) ? 1 : 0;
}

int setup_available(const char* exe_dir)
{
    char py[kToolPath], script[kToolPath];
    return setup_tool(exe_dir, "prepare/prepare.py", py, script, sizeof py);
}

void setup_start(const char* exe_dir, const char* game, const char* source)
{
    if (!g_lock && !(g_lock = SDL_CreateMutex())) {
        rt_log("setup: no lock: %s", SDL_GetError());
        return;
    }
    SDL_LockMutex(g_lock);
    if (g_state.running) {
        SDL_UnlockMutex(g_lock);
        return;
    }
    uint32_t gen = g_state.generation + 1;
    memset(&g_state, 0, sizeof g_state);
    g_state.running = 1;
    g_state.step = -1;
    g_state.generation = gen;

    auto fail = [](const char* code, const char* error) {
        g_state.running = 0;
        g_state.finished = -1;
        snprintf(g_state.code, sizeof g_state.code, "%s", code);
        snprintf(g_state.error, sizeof g_state.error, "%s", error);
    };
    char py[kToolPath], script[kToolPath];
    if (!find_tool(exe_dir, "prepare/prepare.py", py, script, sizeof py)) {
        fail("no_setup", "");
        SDL_UnlockMutex(g_lock);
        return;
    }
    const char* argv[] = {py, "-I", script, "--game", game, "--runtime", exe_dir, "--source", source, nullptr};
    rt_log("setup: %s %s --game %s --runtime %s --source %s", py, script, game, exe_dir, source);
    SDL_Process* p = proc_spawn(argv, true);
    if (!p) {
        fail("", SDL_GetError());
        SDL_UnlockMutex(g_lock);
        return;
    }
    g_proc = p;
    if (!launcher_thread(reader, "setup", p)) {
        // Without a reader nothing would ever end the run: the child goes too.
        char why[480];
        snprintf(why, sizeof why, "%s", SDL_GetError());
        proc_end(p);
        g_proc = nullptr;
        char text[512];
        snprintf(text, sizeof text, "cannot start the setup reader: %s", why);
        fail("", text);
        rt_log("setup: %s", text);
    }
    SDL_UnlockMutex(g_lock);
}

SetupState setup_state(void)
{
    if (!g_lock)
        return g_state;
    SDL_LockMutex(g_lock);
    SetupState s = g_state;
    SDL_UnlockMutex(g_lock);
    return s;
}

void setup_cancel(void)
{
    if (!g_lock)
        return;
    SDL_LockMutex(g_lock);
    if (g_proc) {
        SDL_KillProcess(g_proc, true);
        snprintf(g_state.code, sizeof g_state.code, "cancelled");
        g_state.error[0] = 0;
    }
    SDL_UnlockMutex(g_lock);
}
