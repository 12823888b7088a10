// Base traps: read-only guest pages whose bytes a callback copies just before
// the game's first write goes through (the bases of the GPU side's byte merges).
#include <string.h>

#include "core/base/host.h"
#include "core/memory/mem_internal.h"

// Arms a one-shot copy of a page's old bytes: mem_base_trap makes read-write pages read-only, a
// write fault ends in mem_base_fill_locked, which runs the hook and opens the page, and
// mem_base_release opens pages with no copy. Each changes mem_trapped_tab and mem_nbase together
// under frz_lock, which the fill expects its caller to hold.
int64_t mem_nbase;

namespace {
void (*base_hook)(uint64_t);
}

void mem_base_hook(void (*fn)(uint64_t)) { __atomic_store_n(&base_hook, fn, __ATOMIC_RELEASE); }

int64_t mem_base_pages(void) { return __atomic_load_n(&mem_nbase, __ATOMIC_RELAXED); }

// Returns 1 once the range was walked, even if no page was trapped: bits, one for each page from
// the page of lo, tells which were.
int mem_base_trap(uint64_t lo, uint64_t hi, uint64_t* bits)
{
    if (hi < lo || hi - lo < MEM_PAGE)
        return 0;
    uint64_t np = (hi - lo) / MEM_PAGE;
    memset(bits, 0, ((np + 63) / 64) * sizeof(uint64_t));
    if (!mem_watched(lo, hi - lo) || !mem_trap_init())
        return 0;
    lo &= ~(MEM_PAGE - 1);
    uint64_t end = lo + np * MEM_PAGE;
    plat_mutex_lock(&frz_lock);
    // Frozen pages are read-only (state 1) and would be skipped by the state test below.
    mem_thaw_range_locked(lo, end - lo, 2);
    for (uint64_t p = lo, re; p < end; p = re) {
        int st = plat_mem_state(p, end, &re);
        if (re <= p)
            break;
        if (st != 2)
            continue;
        for (uint64_t q = p; q < re;) {
            if (trap_byte(q)) {
                q += MEM_PAGE;
                continue;
            }
            uint64_t r = q + MEM_PAGE;
            while (r < re && !trap_byte(r))
                r += MEM_PAGE;
            uint64_t n = (r - q) >> 12;
            // Marked before the protect, so that a write faulting at once finds its trap kind.
            memset(mem_trapped_tab + (q >> 12), TRAP_BASE, n);
            if (plat_mem_protect(q, r - q, 1)) {
                // Page 65 of the range sets bit 1 of bits[1].
                for (uint64_t k = (q - lo) >> 12; k < ((r - lo) >> 12); k++)
                    bits[k >> 6] |= 1ull << (k & 63);
                mem_nbase += (int64_t)n;
            } else {
                memset(mem_trapped_tab + (q >> 12), 0, n);
            }
            q = r;
        }
    }
    plat_mutex_unlock(&frz_lock);
    return 1;
}

void mem_base_fill_locked(uint64_t addr)
{
    uint64_t page = addr & ~(MEM_PAGE - 1);
    if (trap_byte(page) != TRAP_BASE)
        return;
    void (*fn)(uint64_t) = __atomic_load_n(&base_hook, __ATOMIC_ACQUIRE);
    // The page is still read-only here, so other writers fault and wait for frz_lock while fn sees
    // the old bytes.
    if (fn)
        fn(page);
    if (!plat_mem_protect(page, MEM_PAGE, 2))
        rt_fatal("memory: giving back the base-trapped page %#llx failed", (unsigned long long)page);
    trap_set(page, 0);
    mem_nbase--;
}

void mem_base_release(uint64_t lo, uint64_t hi)
{
    if (!mem_trapped_tab || !mem_base_pages() || hi <= lo)
        return;
    plat_mutex_lock(&frz_lock);
    uint64_t end = hi > MEM_TOP ? MEM_TOP : hi;
    for (uint64_t q = lo & ~(MEM_PAGE - 1); q < end;) {
        if (trap_byte(q) != TRAP_BASE) {
            q += MEM_PAGE;
            continue;
        }
        uint64_t r = q + MEM_PAGE;
        while (r < end && trap_byte(r) == TRAP_BASE)
            r += MEM_PAGE;
        if (!plat_mem_protect(q, r - q, 2))
            rt_fatal("memory: releasing base-trapped %#llx+%#llx failed", (unsigned long long)q,
                     (unsigned long long)(r - q));
        memset(mem_trapped_tab + (q >> 12), 0, (r - q) >> 12);
        mem_nbase -= (int64_t)((r - q) >> 12);
        q = r;
    }
    plat_mutex_unlock(&frz_lock);
}
