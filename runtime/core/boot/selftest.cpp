// The runtime core's self-tests against the real game files and game-code
// library: "--selftest" (module layout, dispatch table, host calls) and
// "--probe-loader" (loading, linking and an override bound through the game's
// own import slot and PLT stub).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/ldr_internal.h"
#include "cpu/cpu_internal.h"
#include "platform/platform.h"

namespace {

int g_probe_hits;
long g_override_hits;

#define FAIL(...)                \
    do {                         \
        printf("  FAIL: " __VA_ARGS__); \
        printf("\n");            \
        failures++;              \
    } while (0)

inline u64 rd64(u64 a) { u64 v; memcpy(&v, (const void*)a, 8); return v; }

const RtGameModule* game_module(const char* name)
{
    const RtGame* g = rt_game();
    for (int i = 0; i < g->nmodules; i++)
        if (strcmp(g->modules[i].name, name) == 0)
            return &g->modules[i];
    return nullptr;
}

// Checks one linked module's table entries; returns the failures it adds.
int check_module_dispatch(const RtModule& m)
{
    int failures = 0;
    const RtGameModule* gm = game_module(m.name);
    if (!gm || gm->base != m.base || gm->size != m.size)
        FAIL("%s: linked base/size differ from the layout", m.name);
    u64 bad = 0;
    for (u64 k = 0; k < m.count; k++)
        if (rt_dispatch_lookup(m.addrs[k]) != m.fns[k]) {
            if (bad < 5)
                printf("  FAIL: %s_fn_addrs[%llu] %#llx does not dispatch to its function\n", m.name,
                       (unsigned long long)k, (unsigned long long)m.addrs[k]);
            bad++;
        }
    if (bad)
        failures++;
    u64 stray = 0;
    for (u64 k = 0; k < m.count; k++) {
        u64 a = m.addrs[k];
        bool next_is_fn = k + 1 < m.count && m.addrs[k + 1] == a + 4;
        if (!next_is_fn && rt_dispatch_lookup(a + 4))
            stray++;
        if (rt_dispatch_lookup(a + 2))
            stray++;
    }
    if (rt_dispatch_lookup(m.base - 4))
        stray++;
    if (stray) {
        printf("  FAIL: %s: %llu addresses that are not function starts dispatch to a function\n", m.name,
               (unsigned long long)stray);
        failures++;
    }
    printf("  %-8s %8llu functions, first %#llx, last %#llx: %s\n", m.name, (unsigned long long)m.count,
           (unsigned long long)(m.count ? m.addrs[0] : 0), (unsigned long long)(m.count ? m.addrs[m.count - 1] : 0),
           bad || stray ? "FAIL" : "ok");
    return failures;
}

}  // namespace

void host_probe(Cpu* c)
{
    g_probe_hits++;
    c->x[0] = 42;
}

void probe_override(Cpu* c)
{
    __atomic_add_fetch(&g_override_hits, 1, __ATOMIC_RELAXED);
    c->x[0] = 0x5eed0123456789abull;
}

int rt_selftest_main(void)
{
    int failures = 0;
    RtModule mods[16];
    int n = rt_linked_modules(mods, 16);
    __builtin_cpu_init();
    bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    printf("cpu: x86-64-v3 (AVX2, FMA, BMI2) %s\n", v3 ? "present" : "MISSING");
    if (!v3)
        FAIL("the lifted code is built for x86-64-v3");

    const RtGame* g = rt_game();
    printf("layout: %d modules\n", g->nmodules);
    for (int i = 0; i < g->nmodules; i++) {
        const RtGameModule& m = g->modules[i];
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", m.name, (unsigned long long)m.base,
               (unsigned long long)m.size, (unsigned long long)(m.base + m.size));
        if (m.size == 0)
            FAIL("%s has size 0", m.name);
        if (m.base & 0xFFFF)
            FAIL("%s base is not 64 KiB aligned", m.name);
        if (m.base + m.size > 0x7010000000ull)
            FAIL("%s reaches into the kernel region", m.name);
        if (i > 0) {
            const RtGameModule& p = g->modules[i - 1];
            if (m.base <= p.base)
                FAIL("%s base is not above %s", m.name, p.name);
            if (p.base + p.size > m.base)
                FAIL("%s overlaps %s", p.name, m.name);
        }
    }

    hostfn_register("<selftest probe>", host_probe);
    u64 t0 = plat_now_ns();
    hostfn_seal();
    double build_ms = (double)(plat_now_ns() - t0) / 1e6;
    RtDispatchStats st = rt_dispatch_stats();
    printf("dispatch: %d modules linked, table covers %#llx-%#llx: %llu slots, %.1f MiB reserved, built in %.0f ms\n", n,
           (unsigned long long)st.lo, (unsigned long long)st.hi, (unsigned long long)st.slots,
           (double)st.table_bytes / 1048576.0, build_ms);

    u64 total = 0;
    for (int i = 0; i < n; i++) {
        failures += check_module_dispatch(mods[i]);
        total += mods[i].count;
    }
    printf("  total    %8llu functions\n", (unsigned long long)total);
    if (total == 0)
        FAIL("no functions linked");

    u64 probe = hostfn_find_name("<selftest probe>");
    Cpu* c = (Cpu*)calloc(1, sizeof(Cpu));
    if (!c)
        rt_fatal("probe: allocation");
    u64 r = rt_dispatch_lookup(probe) ? rt_call(c, probe, 1, 7) : 0;
    rt_host_fp_reset();
    if (r != 42 || g_probe_hits != 1 || c->x[30] != 0)
        FAIL("a registered host function does not dispatch through rt_call");
    u64 a = probe;
    while (hostfn_name(a))
        a += 16;
    if (rt_dispatch_lookup(a))
        FAIL("an unregistered host-function address dispatches");
    if (!rt_dispatch_lookup(RT_RETURN_SENTINEL))
        FAIL("the rt_call return sentinel is not registered");
    free(c);

    if (total) {
        volatile u64 sink = 0;
        u64 l0 = plat_now_ns();
        for (int i = 0; i < n; i++)
            for (u64 k = 0; k < mods[i].count; k++)
                sink = sink + (u64)rt_dispatch_lookup(mods[i].addrs[k]);
        double ns = (double)(plat_now_ns() - l0) / (double)total;
        printf("lookup: %.1f ns per function start (address order)\n", ns);
    }

    float used = -1, tot = -1, proc = -1;
    plat_mem_info(&used, &tot, &proc);
    if (proc >= 0)
        printf("process: working set %.0f MiB\n", (double)proc);
    printf("selftest: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures ? 1 : 0;
}

int probe_loader(void)
{
    static const char* const kSym = "_ZN2nn2os13GetSystemTickEv";
    int failures = 0;
    hostfn_add_override(kSym, probe_override);
    const char* exefs = rt_config()->exefs;
    ldr_load(exefs);
    printf("probe-loader: no reference numbers for game version %s: printed, not checked\n", rt_version()->display);

    printf("modules (exefs %s):\n", exefs);
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        char list[512] = "";
        size_t at = 0;
        for (int j = 0; j < ldr_nmods; j++)
            if (m.import_to[j] && at < sizeof list)
                at += (size_t)snprintf(list + at, sizeof list - at, "%s%s %u", at ? ", " : "", ldr_mods[j].pub.name,
                                       m.import_to[j]);
        printf("  %-8s base %#llx image %#llx DT_INIT +%#x init_array %llu (%llu B) imports %u: %s; weak unresolved %u\n",
               m.pub.name, (unsigned long long)m.pub.base, (unsigned long long)m.pub.size, m.init_off,
               (unsigned long long)(m.pub.init_array_size / 8), (unsigned long long)m.pub.init_array_size, m.imports,
               list, m.weak_unresolved);
    }
    printf("relocations:\n");
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        printf("  %-8s RELATIVE %llu ABS64 %llu GLOB_DAT %llu JUMP_SLOT %llu total %llu; symbolic against imports %llu, "
               "against own symbols %llu\n",
               m.pub.name, (unsigned long long)m.kinds[0], (unsigned long long)m.kinds[1],
               (unsigned long long)m.kinds[2], (unsigned long long)m.kinds[3],
               (unsigned long long)(m.kinds[0] + m.kinds[1] + m.kinds[2] + m.kinds[3]),
               (unsigned long long)m.sym_import, (unsigned long long)m.sym_own);
    }
    printf("constructors:\n");
    for (int k = 0; k < ldr_nmods; k++) {
        const RtLoaded& p = ldr_mods[k].pub;
        char d[160] = "NOT DECODED";
        if (p.ctor_flag)
            ldr_describe(p.ctor_flag, d, sizeof d);
        printf("  %-8s DT_INIT %#llx init_array %#llx (%llu entries) ctor_flag %s\n", p.name,
               (unsigned long long)p.init, (unsigned long long)p.init_array,
               (unsigned long long)(p.init_array_size / 8), d);
        u64 text_lo = p.base + ldr_mods[k].seg_off[0];
        if (!p.init || p.init < text_lo || p.init >= p.base + p.text_end)
            FAIL("%s DT_INIT outside .text", p.name);
        u64 ro_lo = p.base + ldr_mods[k].seg_off[1];
        if (p.init_array < ro_lo || p.init_array > p.base + p.size || p.init_array_size > p.base + p.size - p.init_array)
            FAIL("%s init_array outside rodata/data", p.name);
        if (!p.ctor_flag)
            FAIL("%s constructor flag not decoded", p.name);
    }

    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        uint64_t len = 0;
        uint8_t* f = ldr_read_verified(exefs, m.pub.name, &len);
        NsoSegs s;
        ldr_parse_nso(m.pub.name, f, len, &s);
        // A scratch image of the text and read-only data at their offsets.
        u64 span = m.pub.data_off;
        uint8_t* img = (uint8_t*)calloc(span ? span : 1, 1);
        if (!img)
            rt_fatal("probe: allocation");
        for (int i = 0; i < 2; i++) {
            if ((u64)s.mem_off[i] + s.size[i] > span)
                rt_fatal("loader: %s segment %d exceeds the image", m.pub.name, i);
            ldr_decode_seg(m.pub.name, f, &s, i, img + s.mem_off[i]);
        }
        ldr_apply_patches(m.pub.name, img, &s);
        bool same = memcmp(img + s.mem_off[0], (const void*)(m.pub.base + s.mem_off[0]), s.size[0]) == 0 &&
                    memcmp(img + s.mem_off[1], (const void*)(m.pub.base + s.mem_off[1]), s.size[1]) == 0;
        u64 end = 0;
        bool ro = span == 0 || (plat_mem_state(m.pub.base, m.pub.base + span, &end) == 1 && end >= m.pub.base + span);
        printf("  %-8s text %#x+%#x rodata %#x+%#x: bytes %s the NSO, %s\n", m.pub.name, s.mem_off[0], s.size[0],
               s.mem_off[1], s.size[1], same ? "equal" : "DIFFER FROM", ro ? "read-only" : "NOT READ-ONLY");
        if (!same)
            FAIL("%s .text/.rodata changed after relocation", m.pub.name);
        if (!ro)
            FAIL("%s .text/.rodata are not sealed read-only", m.pub.name);
        free(img);
        free(f);
    }

    u32 strong = 0;
    for (int k = 0; k < ldr_nmods; k++)
        strong += ldr_mods[k].strong_unresolved;
    printf("strong unresolved %u\n", strong);
    if (strong || ldr_stats.stubs)
        FAIL("strong imports are unresolved");

    int ovr_linked = 0, obs_linked = 0;
    for (int i = 0; i < ldr_stats.novr; i++) {
        if (ldr_stats.ovr_used[i])
            ovr_linked++;
        else
            printf("  override %s matches no relocation\n", hostfn_table_name(0, i));
    }
    for (int i = 0; i < ldr_stats.nobs; i++) {
        if (ldr_stats.obs_used[i])
            obs_linked++;
        else
            printf("  observer %s matches no JUMP_SLOT\n", hostfn_table_name(1, i));
    }
    printf("overrides installed %d (%d linked, + 1 probe override)\n", ldr_stats.novr + 1, ovr_linked);
    printf("observers installed %d (%d linked)\n", ldr_stats.nobs, obs_linked);
    printf("nnMain identity ok (%llu refs)\n", (unsigned long long)ldr_stats.identity_refs);

    const Mod& mainm = ldr_mods[0];
    int nslots = 0;
    u64 slot = 0;
    const Elf64Rela* tabs[2] = {mainm.rela, mainm.jmprel};
    u64 counts[2] = {mainm.nrela, mainm.njmprel};
    for (int t = 0; t < 2; t++)
        for (u64 i = 0; i < counts[t]; i++) {
            u32 sym = (u32)(tabs[t][i].info >> 32);
            if ((u32)tabs[t][i].info == 1026 && sym && sym < mainm.nsyms &&
                strcmp(ldr_sym_name(&mainm, sym), kSym) == 0) {
                nslots++;
                slot = mainm.pub.base + tabs[t][i].off;
            }
        }
    u64 window = hostfn_find_name(kSym);
    u64 value = slot ? rd64(slot) : 0;
    char d[160] = "none";
    if (slot)
        ldr_describe(slot, d, sizeof d);
    printf("probe override %s: main GOT slot %s holds %#llx (%s)\n", kSym, d, (unsigned long long)value,
           hostfn_name(value) ? "host function" : "not a host function");
    if (nslots != 1 || !window || value != window)
        FAIL("the probe override did not reach main's GOT slot");
    u64 stub = ldr_plt_stub(mainm.pub.name, kSym);
    char sd[160] = "none";
    if (stub)
        ldr_describe(stub, sd, sizeof sd);
    printf("probe override: main PLT stub %s\n", sd);
    if (!stub)
        FAIL("no PLT stub in main for %s", kSym);

    hostfn_seal();
    // The guest stack: host memory is guest memory, so a heap block serves
    // until the kernel region exists.
    const size_t kStack = 64 * 1024;
    uint8_t* stack = (uint8_t*)aligned_alloc(16, kStack);
    Cpu* c = (Cpu*)aligned_alloc(16, sizeof(Cpu));
    if (!stack || !c)
        rt_fatal("probe: allocation");
    memset(c, 0, sizeof *c);
    c->sp = (u64)(stack + kStack);
    c->excl_addr = ~0ull;
    c->x[19] = 0x1919;
    u64 r1 = value ? rt_call(c, value, 0) : 0;
    long h1 = __atomic_load_n(&g_override_hits, __ATOMIC_RELAXED);
    u64 r2 = stub ? rt_call(c, stub, 0) : 0;
    long h2 = __atomic_load_n(&g_override_hits, __ATOMIC_RELAXED);
    rt_host_fp_reset();
    printf("probe override: dispatch through the GOT value -> %#llx (%ld calls), through the lifted PLT stub -> %#llx "
           "(%ld calls)\n",
           (unsigned long long)r1, h1, (unsigned long long)r2, h2);
    if (r1 != 0x5eed0123456789abull || h1 != 1)
        FAIL("dispatching the GOT value did not reach the host function");
    if (r2 != 0x5eed0123456789abull || h2 != 2)
        FAIL("the lifted PLT stub did not reach the host function");
    if (c->x[30] != 0 || c->pc != 0 || c->x[19] != 0x1919)
        FAIL("rt_call did not restore x30/pc or lost x19");
    free(stack);
    free(c);
    printf("probe-loader: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures ? 1 : 0;
}
