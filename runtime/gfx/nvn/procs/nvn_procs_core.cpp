// Registration, sorting and lookup of the entry-point table, the unknown-name
// log and the call counting's slow path.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Builds a name-sorted table of guest addresses and answers lookups from it. Registration has to
// run first: it fills procs from nvn_proc_defs, sets nprocs and sorts, and a lookup then bisects
// in the same by_name order. Some names are tried in the game's sdk module before the table, and a
// name found in neither goes to note_unknown and yields 0. Separately, each thread counts calls in
// nvn_tls_calls and adds them to the shared counters in batches.
Proc procs[NVN_NPROCS];
int nprocs;
__thread uint32_t nvn_tls_calls;

namespace {

PlatMutex g_unknown_lock;
char g_unknown[32][96];
int g_nunknown;

int starts(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

void note_unknown(const char* name)
{
    plat_mutex_lock(&g_unknown_lock);
    int known = 0;
    // Stored names are cut to 95 characters, so the comparison stops there too; a longer name
    // would otherwise never match its own entry.
    for (int i = 0; i < g_nunknown && !known; i++)
        known = strncmp(g_unknown[i], name, 95) == 0;
    // Once all 32 slots are taken, further new names are neither stored nor logged.
    if (!known && g_nunknown < 32) {
        snprintf(g_unknown[g_nunknown++], 96, "%.95s", name);
        rt_log("nvn: no such proc \"%s\", returning NULL", name);
    }
    plat_mutex_unlock(&g_unknown_lock);
}

}  // namespace

int by_name(const void* a, const void* b)
{
    return strcmp(((const Proc*)a)->name, ((const Proc*)b)->name);
}

void nvn_procs_register(void)
{
    if (nprocs)
        return;
    if (nvn_linked_anchors() <= 0)
        rt_fatal("nvn: the NVN API files are not linked");
    for (int i = 0; i < NVN_NPROCS; i++) {
        const NvnProcDef& d = nvn_proc_defs[i];
        // Skips the four characters of "nvn:", so rows sort and match by the bare name.
        procs[i] = {d.hostname + 4, hostfn_register(d.hostname, d.fn)};
    }
    nprocs = NVN_NPROCS;
    qsort(procs, (size_t)nprocs, sizeof(Proc), by_name);
}

int nvn2_use_sdk_proc(const char* name)
{
    if (starts(name, "nvnProgramBuilder") || starts(name, "nvnDlssParameters"))
        return 1;
    if (starts(name, "nvnDlssNetworkBuilder")) {
        const char* rest = name + strlen("nvnDlssNetworkBuilder");
        return strcmp(rest, "GetOptimalSettings") != 0 && strcmp(rest, "GetStorageSize") != 0;
    }
    return 0;
}

uint64_t nvn2_sdk_proc(const char* name)
{
    if (!starts(name, "nvn"))
        return 0;
    const RtLoaded* sdk = nullptr;
    for (int i = 0, n = ldr_count(); i < n && !sdk; i++) {
        const RtLoaded* m = ldr_module(i);
        if (m && m->name && strcmp(m->name, "sdk") == 0)
            sdk = m;
    }
    if (!sdk)
        rt_fatal("nvn2: sdk module not loaded");
    const RtVersion* v = rt_version();
    const char* pool = (const char*)(uintptr_t)(sdk->base + v->sdk_name_pool);
    const uint32_t* offs = (const uint32_t*)(uintptr_t)(sdk->base + v->sdk_name_offsets);
    const uint64_t* ptrs = (const uint64_t*)(uintptr_t)(sdk->base + v->sdk_pointers);
    int lo = 0, hi = v->sdk_last_index;
    // Bisecting needs the pool in strcmp order and its names without "nvn", hence name + 3; hi is
    // inclusive.
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int r = strcmp(name + 3, pool + offs[mid]);
        if (r == 0)
            return ptrs[mid];
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

uint64_t nvn_proc_address(const char* name)
{
    if (!name)
        return 0;
    // A 0 from the sdk is not final: the name is still looked up in the table.
    if (nvn2_use_sdk_proc(name)) {
        uint64_t a = nvn2_sdk_proc(name);
        if (a)
            return a;
    }
    Proc key{name, 0};
    const Proc* p = (const Proc*)bsearch(&key, procs, (size_t)nprocs, sizeof(Proc), by_name);
    if (p)
        return p->addr;
    note_unknown(name);
    return 0;
}

void nvn_called(uint8_t* seen, const char* name)
{
    if (nvn_tls_calls >= 1024) {
        gfx_counters.nvn_calls.fetch_add(nvn_tls_calls, std::memory_order_relaxed);
        nvn_tls_calls = 0;
    }
    // The load spares later flushes a write; the exchange lets one thread win when several race on
    // a first call, so a name adds to nvn_distinct once.
    if (__atomic_load_n(seen, __ATOMIC_RELAXED) == 0 && __atomic_exchange_n(seen, 1, __ATOMIC_RELAXED) == 0) {
        uint64_t n = gfx_counters.nvn_distinct.fetch_add(1, std::memory_order_relaxed) + 1;
        if (rt_trace & RT_TRACE_GFX)
            rt_log("nvn: first call %llu: %s", (unsigned long long)n, name);
    }
}

// nvnDeviceGetProcAddress is itself a row of the table.
NVN_PROC(nvnDeviceGetProcAddress) { c->x[0] = nvn_proc_address(nvn_ptr<const char>(c, 1)); }
