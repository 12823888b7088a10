// CPU topology of the allowed CPUs from sysfs: physical cores, level-3 cache
// groups and the frequency tiers of hybrid processors.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr const char* SYS_CPU = "/sys/devices/system/cpu";

// Negative until plat_cpu_cores has run; 0 is a finished result too, meaning the affinity could
// not be read.
int cores_cnt = -1;
uint64_t cores_all, cores_first;

bool cpu_u64(const char* root, int cpu, const char* file, uint64_t* v) {
    char path[512];
    snprintf(path, sizeof path, "%s/cpu%d/%s", root, cpu, file);
    return read_u64_file(path, v) != 0;
}

// The allowed CPUs 0-63 of the calling thread; false when the set can't be read.
bool allowed_mask(uint64_t* out) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, &set)) m |= 1ull << i;
    *out = m;
    return true;
}

// Folds a failed read into an empty mask, for which topo_l3_of, topo_fast and topo_slow return 0.
uint64_t allowed_or_zero() {
    uint64_t m = 0;
    return allowed_mask(&m) ? m : 0;
}

// Maximum frequencies of the allowed CPUs; false when one is unreadable or 0.
bool freqs(const char* root, uint64_t allowed, uint64_t f[64], uint64_t* top) {
    *top = 0;
    for (int n = 0; n < 64; n++) {
        f[n] = 0;
        if (!(allowed >> n & 1)) continue;
        // One missing value fails the whole query, since a tier is only meaningful relative to all
        // allowed CPUs; the rest of f then stays unset, so callers must not read it.
        if (!cpu_u64(root, n, "cpufreq/cpuinfo_max_freq", &f[n]) || f[n] == 0) return false;
        if (f[n] > *top) *top = f[n];
    }
    return true;
}

}  // namespace

// Counts distinct (core id, package) pairs, as core ids can repeat between packages. If CPUs 0-3
// of one package have core ids 0, 1, 0, 1, all is 0xF, first is 0x3 (the lowest CPU of each core)
// and the result is 2.
int topo_cores(const char* root, uint64_t allowed, uint64_t* all, uint64_t* first) {
    uint64_t seen_core[64], seen_pkg[64];
    int n_seen = 0;
    uint64_t a = 0, f = 0;
    for (int n = 0; n < 64; n++) {
        if (!(allowed >> n & 1)) continue;
        uint64_t core, pkg;
        // Without topology data the CPU's own number stands in as core id, so such CPUs count as
        // separate cores.
        if (!cpu_u64(root, n, "topology/core_id", &core)) core = (uint64_t)n;
        if (!cpu_u64(root, n, "topology/physical_package_id", &pkg)) pkg = 0;
        a |= 1ull << n;
        bool known = false;
        for (int i = 0; i < n_seen && !known; i++) known = seen_core[i] == core && seen_pkg[i] == pkg;
        if (!known) {
            seen_core[n_seen] = core;
            seen_pkg[n_seen] = pkg;
            n_seen++;
            f |= 1ull << n;
        }
    }
    if (all) *all = a;
    if (first) *first = f;
    return n_seen;
}

// Not restricted to the allowed CPUs: the mask can include siblings the thread may not run on. It
// holds at least cpu itself when cpu is in 0-63.
uint64_t topo_core_of(const char* root, int cpu) {
    if (cpu < 0 || cpu > 63) return 0;
    uint64_t core, pkg;
    if (!cpu_u64(root, cpu, "topology/core_id", &core)) return 1ull << cpu;
    if (!cpu_u64(root, cpu, "topology/physical_package_id", &pkg)) pkg = 0;
    uint64_t m = 1ull << cpu;
    for (int n = 0; n < 64; n++) {
        uint64_t c, p;
        if (!cpu_u64(root, n, "topology/core_id", &c) || c != core) continue;
        if (!cpu_u64(root, n, "topology/physical_package_id", &p)) p = 0;
        if (p == pkg) m |= 1ull << n;
    }
    return m;
}

// A missing or unparsable list yields the whole allowed mask, treating all allowed CPUs as one
// group.
uint64_t topo_l3_of(const char* root, uint64_t allowed, int cpu) {
    if (cpu < 0 || cpu > 63 || allowed == 0) return 0;
    char path[512], line[256];
    snprintf(path, sizeof path, "%s/cpu%d/cache/index3/shared_cpu_list", root, cpu);
    FILE* f = fopen(path, "re");
    if (!f) return allowed;
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got || line[0] < '0' || line[0] > '9') return allowed;
    uint64_t m = 0;
    // Parses comma-separated numbers and ranges: "0-3,8-11" gives 0xF0F before the allowed mask is
    // applied. The newline ends the loop.
    for (const char* p = line; *p >= '0' && *p <= '9';) {
        unsigned long a = 0, b;
        while (*p >= '0' && *p <= '9') a = a * 10 + (unsigned long)(*p++ - '0');
        b = a;
        if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
            p++;
            b = 0;
            while (*p >= '0' && *p <= '9') b = b * 10 + (unsigned long)(*p++ - '0');
        }
        // Reversed ranges are ignored and CPUs above 63 cut off, so 60-70 sets bits 60 to 63 and
        // no shift reaches 64.
        if (a <= b && a < 64)
            for (unsigned long c = a; c <= b && c < 64; c++) m |= 1ull << c;
        if (*p != ',') break;
        p++;
    }
    m &= allowed;
    return m ? m : allowed;
}

// Keeps CPUs at 90% or more of the top frequency, in integers: with a top of 5000000, 4500000
// qualifies and 4400000 does not. Unreadable frequencies make every allowed CPU fast.
uint64_t topo_fast(const char* root, uint64_t allowed) {
    if (allowed == 0) return 0;
    uint64_t f[64], top;
    if (!freqs(root, allowed, f, &top)) return allowed;
    uint64_t m = 0;
    for (int n = 0; n < 64; n++)
        if ((allowed >> n & 1) && 10 * f[n] >= 9 * top) m |= 1ull << n;
    return m;
}

// Finds a third tier, not merely the CPUs that are not fast. With 5000000, 3800000 and 2500000,
// mid becomes 3800000 and only CPUs below 3420000 are slow; with just the first two frequencies
// the result is 0.
uint64_t topo_slow(const char* root, uint64_t allowed) {
    if (allowed == 0) return 0;
    uint64_t f[64], top;
    if (!freqs(root, allowed, f, &top)) return 0;
    uint64_t mid = 0;
    for (int n = 0; n < 64; n++)
        if ((allowed >> n & 1) && 10 * f[n] < 9 * top && f[n] > mid) mid = f[n];
    if (mid == 0) return 0;
    uint64_t m = 0;
    for (int n = 0; n < 64; n++)
        if ((allowed >> n & 1) && 10 * f[n] < 9 * mid) m |= 1ull << n;
    return m;
}

int plat_cpu_cores(uint64_t* all, uint64_t* first) {
    // Seeing a count of 0 or more through this acquire load guarantees that both masks are visible
    // too. The first result is kept, so later affinity changes do not alter it.
    if (__atomic_load_n(&cores_cnt, __ATOMIC_ACQUIRE) < 0) {
        uint64_t allowed = 0, a = 0, f = 0;
        int n = allowed_mask(&allowed) ? topo_cores(SYS_CPU, allowed, &a, &f) : 0;
        cores_all = a;
        cores_first = f;
        // Stored last, because the count is what tells other threads that the masks are filled in.
        __atomic_store_n(&cores_cnt, n, __ATOMIC_RELEASE);
    }
    if (all) *all = cores_all;
    if (first) *first = cores_first;
    return cores_cnt;
}

uint64_t plat_cpu_core_of(int cpu) { return topo_core_of(SYS_CPU, cpu); }
// Unlike plat_cpu_cores, this and the two tier queries read the calling thread's affinity anew on
// each call.
uint64_t plat_cpu_l3_of(int cpu) { return topo_l3_of(SYS_CPU, allowed_or_zero(), cpu); }
uint64_t plat_cpu_fast(void) { return topo_fast(SYS_CPU, allowed_or_zero()); }
uint64_t plat_cpu_slow(void) { return topo_slow(SYS_CPU, allowed_or_zero()); }

uint32_t plat_cpu_count(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        // Counts the whole set, so CPUs above 63, which the masks leave out, are included.
        int n = CPU_COUNT(&set);
        if (n > 0) return (uint32_t)n;
    }
    long on = sysconf(_SC_NPROCESSORS_ONLN);
    return on > 0 ? (uint32_t)on : 1;
}
