// The pool-label census (QELT_MEM_POOL_LABELS): ordinary pools grouped by
// their NVN flags, with their shadows and the game's pages in RAM, and the
// bytes moved into CPU_NO_ACCESS pool storage. Measures only.
#include <string.h>

#include "core/base/cfg.h"
#include "platform/platform_mem.h"
#include "vk_mem_internal.h"

namespace {

// The note call adds to relaxed atomic counters as bytes are moved, and the log call prints a
// snapshot of the pools plus those running totals. For the snapshot it walks the pool index under
// the shared pool lock, folds pools with equal flags into a small table on the stack, and prints
// only after letting the lock go. Both calls return at once when the pool_labels knob is off. The
// counters add up until the reset, while the group figures are worked out afresh on each call.
constexpr double MiB = 1048576.0;

// Count and bytes per kind: 0 shadow fills, 1 texture uploads, 2 fence
// write-backs, 3 ASTC uploads.
int64_t noacc[4][2];

struct Group {
    uint32_t flags;
    uint64_t n, bytes, shadowed, nshadow, nlazy;
    int64_t resident, lazy_resident;
};

int64_t resident_of(const PoolRec* r)
{
    if (!r->size)
        return 0;
    // The query may return a negative value, which must not be subtracted from a group's sum, so
    // it counts as 0.
    int64_t b = plat_mem_resident((const void*)(uintptr_t)r->lo, (size_t)r->size);
    return b > 0 ? b : 0;
}

void noacc_line(void)
{
    int64_t v[4][2];
    // Each counter is loaded on its own, so a count and its byte total can differ by a note in
    // progress.
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 2; j++)
            v[k][j] = std::atomic_ref(noacc[k][j]).load(std::memory_order_relaxed);
    rt_log("mem: CPU_NO_ACCESS pool storage so far: shadow fills %lld (%.1f MiB), texture uploads %lld (%.1f MiB), "
           "fence write-backs %lld (%.1f MiB); of the uploads, ASTC (the GPU holds a decode, not these bytes) %lld "
           "(%.1f MiB)",
           (long long)v[0][0], v[0][1] / MiB, (long long)v[1][0], v[1][1] / MiB, (long long)v[2][0], v[2][1] / MiB,
           (long long)v[3][0], v[3][1] / MiB);
}

}  // namespace

int vk_pool_diag_on(void)
{
    return vk_mem_knobs().pool_labels;
}

void vk_pool_diag_note(uint32_t flags, int what, uint64_t bytes)
{
    // The unsigned cast rejects negative kinds with the same test: -1 becomes 4294967295, which is
    // >= 4.
    if (!(flags & POOL_CPU_NO_ACCESS) || (unsigned)what >= 4 || !vk_pool_diag_on())
        return;
    int64_t n = std::atomic_ref(noacc[what][0]).fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic_ref(noacc[what][1]).fetch_add((int64_t)bytes, std::memory_order_relaxed);
    // n is this caller's own number, so only the thread making texture upload 128, 256 and so on
    // prints the line.
    if (what == 1 && n % 128 == 0)
        noacc_line();
}

void vk_pool_diag_log(uint64_t frame)
{
    if (!vk_pool_diag_on())
        return;
    Group g[32];
    int ng = 0;
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        if (!r || r->kind != POOL_KIND_ORDINARY)
            continue;
        int k = 0;
        while (k < ng && g[k].flags != r->flags)
            k++;
        if (k == ng) {
            // The table is full: pools with further flag values are left out of the report, while
            // pools of the 32 known values still count.
            if (ng == 32)
                continue;
            g[ng++] = Group{r->flags, 0, 0, 0, 0, 0, 0, 0};
        }
        Group& x = g[k];
        int64_t res = resident_of(r);
        x.n++;
        x.bytes += r->size;
        x.resident += res;
        if (r->smap) {
            x.nshadow++;
            // This is the page-rounded span of the shadow, so it can exceed r->size: 0x1000 bytes
            // at 0x1800 have a shadow of 0x2000.
            x.shadowed += r->import_hi - r->import_lo;
        }
        if (r->lazy && !r->buf) {
            x.nlazy++;
            x.lazy_resident += res;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    for (int k = 0; k < ng; k++)
        rt_log("mem: pools %#x at frame %llu: %llu pools %.1f MiB, %llu shadowed %.1f MiB, game's pages in RAM %.1f "
               "MiB; %llu never resolved by the GPU (lazy), %.1f MiB of them in RAM",
               g[k].flags, (unsigned long long)frame, (unsigned long long)g[k].n, g[k].bytes / MiB,
               (unsigned long long)g[k].nshadow, g[k].shadowed / MiB, g[k].resident / MiB,
               (unsigned long long)g[k].nlazy, g[k].lazy_resident / MiB);
    noacc_line();
}

void vk_pool_diag_test_reset(void)
{
    memset(noacc, 0, sizeof noacc);
}
