// The search for the user's copies of the game: the finder script's lines
// collected on a thread of their own, handed to the window as copies.
#include <stdio.h>
#include <string.h>

#include <SDL3/SDL.h>

#include "core/base/host.h"
#include "ui/launcher/launcher_internal.h"

namespace {

constexpr int kMax = 16;

SDL_Mutex* g_lock;   // made by the first finddumps_start: marks the search as started
FoundDump g_found[kMax];
int g_n;
int g_running;
SDL_Process* g_proc;

// Copies n bytes into a field, cut to its width.
void field(char* dst, size_t cap, const char* s, size_t n)
{
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, s, n);
    dst[n] = 0;
}

int reader(void* arg)
{
    SDL_Process* proc = (SDL_Process*)arg;
    size_t size = 0;
    int code;
    char* out = (char*)proc_read(proc, &size, &code);
    for (size_t i = 0; out && i < size;) {
        size_t j = i;
        while (j < size && out[j] != '\n' && out[j] != '\r')
            j++;
        out[j] = 0;   // SDL ends the output with a NUL of its own
        finddumps_on_line(out + i);
        i = j + 1;
    }
    SDL_free(out);
    SDL_LockMutex(g_lock);
    SDL_DestroyProcess(proc);
    g_proc = nullptr;
    g_running = 0;
    SDL_UnlockMutex(g_lock);
    return 0;
}

}  // namespace

int finddumps_on_line(const char* line)
{
    if (strncmp(line, "dump\t", 5) != 0)
        return 0;
    const char* kind = line + 5;
    const char* t1 = strchr(kind, '\t');
    const char* t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
    if (!t2)
        return 0;
    const char* path = t2 + 1;
    FoundDump d;
    field(d.kind, sizeof d.kind, kind, (size_t)(t1 - kind));
    field(d.version, sizeof d.version, t1 + 1, (size_t)(t2 - t1 - 1));
    // A path cut to the field would name another file: such a copy is not offered.
    if (!launcher_copy_path(d.path, sizeof d.path, path)) {
        rt_log("launcher: copy path too long, not offered: %.200s...", path);
        return 0;
    }
    int stored = 0;
    if (g_lock)
        SDL_LockMutex(g_lock);
    if (g_n < kMax) {
        g_found[g_n++] = d;
        stored = 1;
    }
    if (g_lock)
        SDL_UnlockMutex(g_lock);
    rt_log("launcher: copy found: %s %s %s", d.kind, d.version, d.path);
    return stored;
}

void finddumps_start(const char* exe_dir, const char* game)
{
    if (g_lock)
        return;
    if (!(g_lock = SDL_CreateMutex()))
        return;
    char py[1200], script[1200];
    if (!setup_tool(exe_dir, "prepare/finddumps.py", py, script, sizeof py))
        return;
    const char* argv[] = {py, "-I", script, "--game", game && *game ? game : ".", nullptr};
    SDL_Process* p = proc_spawn(argv, true);
    if (!p) {
        rt_log("launcher: cannot look for the game's copies: %s", SDL_GetError());
        return;
    }
    SDL_LockMutex(g_lock);
    g_proc = p;
    g_running = 1;
    SDL_UnlockMutex(g_lock);
    if (!launcher_thread(reader, "finddumps", p)) {
        // Nobody would read or reap the child: it goes.
        rt_log("launcher: cannot look for the game's copies: %s", SDL_GetError());
        proc_end(p);
        SDL_LockMutex(g_lock);
        g_proc = nullptr;
        g_running = 0;
        SDL_UnlockMutex(g_lock);
    }
}

int finddumps_list(FoundDump* out, int cap, int* running)
{
    if (!g_lock) {
        if (running)
            *running = 0;
        return 0;
    }
    SDL_LockMutex(g_lock);
    int n = g_n < cap ? g_n : cap;
    if (n > 0)
        memcpy(out, g_found, sizeof(FoundDump) * (size_t)n);
    if (running)
        *running = g_running;
    SDL_UnlockMutex(g_lock);
    return n;
}

void finddumps_reset(void)
{
    if (g_lock) {
        SDL_LockMutex(g_lock);
        bool busy = g_running;
        SDL_UnlockMutex(g_lock);
        if (busy)
            return;
        SDL_DestroyMutex(g_lock);
    }
    g_lock = nullptr;
    g_n = 0;
    g_running = 0;
}
