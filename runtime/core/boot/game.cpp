// The game-code library: finding, loading and checking its tables, the
// per-version facts the runtime keeps, and the guest counter.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/modes.h"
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

bool in_game_dir(const char* name)
{
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", game_dir(), name);
    return plat_file_exists(path);
}

// qeltgame.id begins with the runtime's build identity.
bool id_matches(void)
{
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", game_dir(), "qeltgame.id");
    uint64_t n = 0;
    uint8_t* id = plat_file_read(path, &n);
    bool ok = id && n >= 16 && memcmp(id, rt_build_id, 16) == 0;
    free(id);
    return ok;
}

// What the game folder lacks of the three things a game is made of, as a
// list ("qeltgame.so, qeltgame.id and exefs"); empty when nothing. The exefs
// folder counts only where no setting names it elsewhere.
void folder_lacks(char* out, size_t n)
{
    const char* missing[3];
    int k = 0;
    if (!in_game_dir("qeltgame.so"))
        missing[k++] = "qeltgame.so";
    if (!in_game_dir("qeltgame.id"))
        missing[k++] = "qeltgame.id";
    const char* ex = cfg_get("QELT_EXEFS");
    if (!(ex && *ex) && !in_game_dir("exefs/main.npdm"))
        missing[k++] = "exefs";
    out[0] = 0;
    size_t at = 0;
    for (int i = 0; i < k && at < n; i++) {
        const char* sep = i == 0 ? "" : i == k - 1 ? " and " : ", ";
        int w = snprintf(out + at, n - at, "%s%s", sep, missing[i]);
        at = w < 0 ? n : at + (size_t)w;
    }
}

// The size of the file against its ELF program headers: a segment whose
// bytes lie past the end of the file would be mapped all the same and fault
// (SIGBUS) at its first touch, so such a library is refused before it is
// opened. Null when it fits (or is no 64-bit ELF file: the loader says so).
const char* elf_cut_short(const char* path, char* why, size_t n)
{
    PlatFile f = plat_file_open(path);
    int64_t fsize = plat_file_size(path);
    if (!f || fsize < 0) {
        plat_file_close(f);
        return nullptr;
    }
    uint64_t size = (uint64_t)fsize;
    const char* bad = nullptr;
    uint8_t eh[64];
    if (plat_file_pread(f, eh, sizeof eh, 0) == (int64_t)sizeof eh && memcmp(eh, "\x7f" "ELF", 4) == 0 &&
        eh[4] == 2 && eh[5] == 1) {
        uint64_t phoff;
        uint16_t phentsize, phnum;
        memcpy(&phoff, eh + 32, 8);
        memcpy(&phentsize, eh + 54, 2);
        memcpy(&phnum, eh + 56, 2);
        uint64_t reach = phoff + (uint64_t)phentsize * phnum;
        for (uint16_t i = 0; i < phnum && phentsize >= 56 && reach <= size; i++) {
            uint8_t ph[56];
            if (plat_file_pread(f, ph, sizeof ph, phoff + (uint64_t)i * phentsize) != (int64_t)sizeof ph)
                break;
            uint32_t type;
            uint64_t off, filesz;
            memcpy(&type, ph, 4);
            memcpy(&off, ph + 8, 8);
            memcpy(&filesz, ph + 32, 8);
            if (type == 1 && (off + filesz < off || off + filesz > reach))
                reach = off + filesz < off ? UINT64_MAX : off + filesz;
        }
        if (reach > size) {
            snprintf(why, n, "qeltgame.so is cut short: %llu bytes, its program headers need %llu",
                     (unsigned long long)size, (unsigned long long)reach);
            bad = why;
        }
    }
    plat_file_close(f);
    return bad;
}

const RtGame* load_tables(const char** why)
{
    if (const RtGame* g = rt_game_builtin())
        return g;
    static char reason[512];
    char lacks[64];
    folder_lacks(lacks, sizeof lacks);
    if (!in_game_dir("qeltgame.so") || !in_game_dir("qeltgame.id")) {
        snprintf(reason, sizeof reason, "the game files are not set up: %s lacks %s", game_dir(), lacks);
        *why = reason;
        return nullptr;
    }
    if (!id_matches()) {
        *why = "built for another version of the runtime (qeltgame.id)";
        return nullptr;
    }
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", game_dir(), "qeltgame.so");
    if ((*why = elf_cut_short(path, reason, sizeof reason)) != nullptr)
        return nullptr;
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
    return in_game_dir("qeltgame.so") && id_matches();
}

const char* rt_game_missing(char* out, size_t n)
{
    if (rt_game_present())
        return nullptr;
    char lacks[64];
    folder_lacks(lacks, sizeof lacks);
    if (in_game_dir("qeltgame.so") && in_game_dir("qeltgame.id"))
        snprintf(out, n,
                 "The game code in %s was built for another version of the runtime: it needs game code built for "
                 "Qelt %s (runtime build %s).",
                 game_dir(), rt_port_version, rt_build_id);
    else
        snprintf(out, n,
                 "The game is not in %s: the folder lacks %s. Set QELT_GAME_DIR to the folder that holds them.",
                 game_dir(), lacks);
    return out;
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
