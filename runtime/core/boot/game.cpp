// The game-code library: finding, loading and checking its tables, the
// per-version facts the runtime keeps, and the guest counter.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/hacks/hacks.h"
#include "platform/platform.h"

// The build default: no tables built in. Weak, so that generated defaults
// that build tables in replace it.
__attribute__((weak)) const RtGame* rt_game_builtin(void) { return nullptr; }

namespace {

const RtVersion versions[] = {
    {1000, "1.4", 0x11f098, 0xb9b20a, 0xba056c, 0xe056e0, 725,
     {{"main", 40}, {"subsdk0", 2}, {"subsdk1", 20}, {"sdk", 91}, {}, {}, {}, {}}},
};

const RtGame* g_game;
const RtVersion* g_version;
PlatScale g_scale;

const char* game_dir() { return cfg_game_dir(); }

// The reason the tables cannot be used, or null.
const char* check_tables(const RtGame* g)
{
    if (g->abi != RT_GAME_ABI || !g->id || strcmp(g->id, rt_build_id) != 0)
        return "built for another version of the runtime";
    if (g->nmodules < 1 || g->nmodules > 8 || g->npatch_sets > 16 || g->npatch_sets < 0 || !g->modules)
        return "malformed";
    // The boot writes the patch bytes and builds the dispatch table from these
    // arrays: a count with no array behind it is refused here, not crashed on.
    if (g->npatch_sets > 0 && (!g->patch_sets || !g->patch_on))
        return "malformed";
    for (int i = 0; i < g->nmodules; i++) {
        const RtGameModule& m = g->modules[i];
        if (!m.name || !m.count || (*m.count && (!m.addrs || !m.fns)))
            return "malformed";
    }
    return nullptr;
}

const RtGame* load_tables(const char** why)
{
    if (const RtGame* g = rt_game_builtin())
        return g;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", game_dir(), "qeltgame.so");
    if (!plat_file_exists(path)) {
        *why = "the game files are not set up";
        return nullptr;
    }
    void* lib = plat_lib_open(path);
    if (!lib) {
        *why = "the game code library does not load";
        return nullptr;
    }
    RtGameTablesFn f = (RtGameTablesFn)plat_lib_sym(lib, "qeltgame_tables");
    const RtGame* g = f ? f() : nullptr;
    if (!g)
        *why = "the game code library has no tables";
    return g;
}

__attribute__((constructor)) void tick_scale_init() { g_scale = rt_tick_scale(plat_counter_hz()); }

}  // namespace

PlatScale rt_tick_scale(u64 hz)
{
    const u64 guest = 31250000;
    PlatScale s{0, 0};
    if (hz == 0)
        return s;
    u64 r;
    if (hz <= guest) {
        s.q = guest / hz;
        r = guest % hz;
    } else {
        r = guest;
    }
    s.f = (u64)(((u128)r << 64) / hz);
    return s;
}

u64 rt_ticks_at(u64 c)
{
    return c * g_scale.q + (u64)(((u128)c * g_scale.f) >> 64);
}

u64 rt_ticks_real(void) { return rt_ticks_at(plat_counter()); }

extern "C" u64 rt_ticks(void)
{
    u64 t = rt_ticks_real();
    return turbo_clock(t);
}

const RtGame* rt_game(void)
{
    if (g_game)
        return g_game;
    const char* why = nullptr;
    const RtGame* g = load_tables(&why);
    if (g)
        why = check_tables(g);
    if (why)
        rt_fatal("game code: %s", why);
    g_game = g;
    return g;
}

const RtGame* rt_game_if_loaded(void) { return g_game; }

int rt_game_present(void)
{
    if (g_game || rt_game_builtin())
        return 1;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", game_dir(), "qeltgame.so");
    if (!plat_file_exists(path))
        return 0;
    snprintf(path, sizeof path, "%s/%s", game_dir(), "qeltgame.id");
    uint64_t n = 0;
    uint8_t* id = plat_file_read(path, &n);
    int ok = id && n >= 16 && memcmp(id, rt_build_id, 16) == 0;
    free(id);
    return ok;
}

int rt_linked_modules(RtModule* out, int max)
{
    if (max < 1)
        return 0;
    const RtGame* g = rt_game();
    int n = g->nmodules < max ? g->nmodules : max;
    for (int i = 0; i < n; i++) {
        const RtGameModule& m = g->modules[i];
        out[i] = {m.name, m.base, m.size, m.addrs, m.fns, m.count ? *m.count : 0};
    }
    return n;
}

void rt_fnprof_set(int on)
{
    const RtGame* g = rt_game();
    if (g->fnprof)
        *g->fnprof = on;
}

int rt_game_version(void) { return rt_game()->version; }

const RtVersion* rt_version(void)
{
    if (g_version)
        return g_version;
    int v = rt_game_version();
    for (const RtVersion& r : versions)
        if (r.number == v) {
            g_version = &r;
            return g_version;
        }
    rt_fatal("version: the game code is for game version %d, which this runtime has no addresses for", v);
}

u64 rt_main_addr(u64 off)
{
    if (off == 0)
        return 0;
    for (int i = 0; i < ldr_count(); i++) {
        const RtLoaded* m = ldr_module(i);
        if (strcmp(m->name, "main") == 0)
            return m->base + off;
    }
    rt_fatal("version: main is not loaded");
}

void rt_sha256(const void* data, size_t n, uint8_t out[32]) { sha256(data, n, out); }
