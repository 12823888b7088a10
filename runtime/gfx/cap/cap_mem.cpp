// Guest memory for a capture: the snapshot and the deltas (every populated
// 4 KiB page hashed on eight threads and compared with the hash of the previous
// call; changed pages go out as "mem" and "zero" runs), and the replay's side,
// which restores such runs at the same addresses.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kChunk = 2ull << 20, kPage = 4096, kPages = kChunk / kPage;
constexpr uint64_t kRunMax = 0x4000000;  // 64 MiB
constexpr int kThreads = 8, kMaxRuns = 65536;

// Base and size are multiples of 2 MiB, so (address - base) / kChunk indexes hash directly.
struct Region {
    uint64_t base, size;
    uint64_t** hash;  // per 2 MiB chunk: 512 page hashes, null until a non-zero one
};

// The scan result for one chunk, one bit per page in pop and keep. hash_work fills now from them,
// and emit then compares it with the stored hashes.
struct Work {
    Region* r;
    uint64_t ci;
    uint64_t pop[kPages / 64];
    uint64_t keep[kPages / 64];
    uint64_t now[kPages];
};

struct State {
    Region reg[8];
    int nreg;
    int built;
    Work* work;
    size_t nwork, capwork;
    std::atomic<size_t> next;
    // The run being gathered for output; equal bounds mean that none is open.
    uint64_t run_lo, run_hi;
    int run_zero;
    int snapped;
    uint64_t changed;
} g;

uint64_t g_runs[kMaxRuns][2];

void add_region(uint64_t lo, uint64_t hi)
{
    if (hi <= lo || g.nreg == 8)
        return;
    // Rounds outwards to whole chunks: 0x80201000..0x80601000 becomes 0x80200000..0x80800000,
    // three chunks.
    lo &= ~(kChunk - 1);
    hi = (hi + kChunk - 1) & ~(kChunk - 1);
    Region& r = g.reg[g.nreg++];
    r.base = lo;
    r.size = hi - lo;
    r.hash = (uint64_t**)calloc(r.size / kChunk, sizeof *r.hash);
    if (!r.hash)
        rt_fatal("cap: out of memory for the page hashes");
}

void build_regions(void)
{
    if (g.built)
        return;
    g.built = 1;
    RtModule mods[8];
    // The module tables are there in a game run; a run without them (a tool
    // mode, a test) has no module region rather than loading them here.
    int n = rt_game_if_loaded() ? rt_linked_modules(mods, 8) : 0;
    // One region spans from the first module to the end of the last, gaps included, which relies
    // on the table being in address order.
    if (n > 0)
        add_region(mods[0].base, mods[n - 1].base + mods[n - 1].size);
    const RtGuestLayout* l = mem_layout();
    add_region(l->stack.base, l->stack.base + l->stack.size);
    add_region(l->heap.base, l->heap.base + l->heap.size);
    add_region(l->alias.base, l->alias.base + l->alias.size);
}

// Only the newest item is checked for a match, which is enough because scan marks addresses in
// ascending order. The pointer holds only until the next call, since realloc may move the array.
Work* item_for(Region* r, uint64_t ci)
{
    if (g.nwork && g.work[g.nwork - 1].r == r && g.work[g.nwork - 1].ci == ci)
        return &g.work[g.nwork - 1];
    if (g.nwork == g.capwork) {
        size_t cap = g.capwork ? 2 * g.capwork : 256;
        Work* w = (Work*)realloc(g.work, cap * sizeof *w);
        if (!w)
            rt_fatal("cap: out of memory for the page scan");
        g.work = w;
        g.capwork = cap;
    }
    Work* w = &g.work[g.nwork++];
    // The array is reused by each delta, so bits from an earlier scan must be cleared.
    memset(w, 0, sizeof *w);
    w->r = r;
    w->ci = ci;
    return w;
}

// A partly covered page is marked whole. With base 0x80000000, address 0x80203000 is chunk 1, page
// 3: word 0, bit 3.
void mark(Region* r, uint64_t lo, uint64_t hi, int keep)
{
    for (uint64_t a = lo & ~(kPage - 1); a < hi; a += kPage) {
        uint64_t off = a - r->base, page = off % kChunk / kPage;
        Work* w = item_for(r, off / kChunk);
        uint64_t* set = keep ? w->keep : w->pop;
        set[page / 64] |= 1ull << (page % 64);
    }
}

// Walks the region in runs of equal access state. Runs with a negative state (not committed or not
// reserved) get no marks, so their pages count as zero.
void scan(Region* r)
{
    uint64_t end = r->base + r->size;
    for (uint64_t a = r->base; a < end;) {
        uint64_t e = end;
        int st = plat_mem_state(a, end, &e);
        // Guarantees progress when no usable end comes back: the rest of the region is taken as
        // one run.
        if (e <= a)
            e = end;
        if (st > 0) {
            for (uint64_t from = a; from < e;) {
                int64_t n = plat_mem_populated(from, e - from, g_runs, kMaxRuns);
                if (n < 0)
                    rt_fatal("cap: populated pages cannot be listed on this platform");
                for (int64_t i = 0; i < n; i++)
                    mark(r, g_runs[i][0], g_runs[i][1], 0);
                // A full table may mean that more runs follow, so the listing resumes at the end
                // of the last one; a shorter answer ends it.
                if (n < kMaxRuns)
                    break;
                from = g_runs[n - 1][1];
            }
        } else if (st == 0 && g.snapped) {
            // A page without access has not lost its bytes: a read trap's
            // GPU data not copied in yet, an early-read watch over bytes in
            // place, the game's own protection. Its previous hash stands
            // (written as zero, the replay would wipe a watched page's data).
            mark(r, a, e, 1);
        } else if (st == 0) {
            // The snapshot reads what a touch would see: the run's traps of
            // every kind (an early-read watch too, which mem_trapped does not
            // name) are resolved first, then the run is looked at again; what
            // stays without access (the game's own) cannot be read.
            mem_untrap(a, e - a);
            uint64_t again = e;
            // If the pages became accessible, a stays put and the next pass lists them through the
            // st > 0 branch.
            if (plat_mem_state(a, e, &again) != 0)
                continue;
            // Skips only the part that is still without access, so pages opened up behind it are
            // visited.
            if (again > a && again < e)
                e = again;
        }
        a = e;
    }
}

// Queues chunks that have stored hashes but got no mark in this scan. Without them, pages that are
// no longer populated would never go out as zero.
void add_idle_chunks(Region* r, size_t first)
{
    size_t last = g.nwork;
    for (uint64_t ci = 0; ci < r->size / kChunk; ci++) {
        if (!r->hash[ci])
            continue;
        bool found = false;
        // Items from first to last ascend by chunk, so the backward search can stop at the first
        // smaller index. Items appended here lie past last and are not searched.
        for (size_t i = last; i > first; i--) {
            const Work& w = g.work[i - 1];
            if (w.ci < ci)
                break;
            if (w.ci == ci) {
                found = true;
                break;
            }
        }
        if (!found)
            item_for(r, ci);
    }
}

void hash_work(void*)
{
    for (;;) {
        // Each index is handed out once, so no two threads write the same item. Relaxed order
        // suffices: the list is complete before the threads start, and joining them publishes the
        // results.
        size_t i = g.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= g.nwork)
            return;
        Work* w = &g.work[i];
        const uint64_t* prev = w->r->hash[w->ci];
        uint64_t base = w->r->base + w->ci * kChunk;
        for (uint64_t p = 0; p < kPages; p++) {
            uint64_t bit = 1ull << (p % 64);
            // keep is tested before pop, so a page with both bits is not read and never counts as
            // changed.
            if (w->keep[p / 64] & bit)
                w->now[p] = prev ? prev[p] : 0;
            else if (w->pop[p / 64] & bit)
                w->now[p] = cap_page_hash((const void*)(uintptr_t)(base + p * kPage));
            else
                w->now[p] = 0;
        }
    }
}

void flush_run(CapOut* o)
{
    if (g.run_hi == g.run_lo)
        return;
    uint64_t head[2] = {g.run_lo, g.run_hi - g.run_lo};
    if (g.run_zero)
        cap_out(o, CAP_ZERO, head, sizeof head, nullptr, 0);
    else
        cap_out(o, CAP_MEM, head, sizeof head, (const void*)(uintptr_t)g.run_lo, head[1]);
    g.run_lo = g.run_hi = 0;
}

void add_page(CapOut* o, uint64_t a, int zero)
{
    // A run holds one contiguous range of one kind and closes at 64 MiB, that is after 16384
    // pages.
    if (g.run_hi != g.run_lo && (g.run_hi - g.run_lo > kRunMax - 1 || a != g.run_hi || zero != g.run_zero))
        flush_run(o);
    if (g.run_hi == g.run_lo) {
        g.run_lo = a;
        g.run_zero = zero;
    }
    g.run_hi = a + kPage;
}

// Runs on the calling thread after all hashing is done, because it replaces the stored hashes that
// hash_work reads.
void emit(CapOut* o)
{
    for (size_t i = 0; i < g.nwork; i++) {
        Work* w = &g.work[i];
        uint64_t*& h = w->r->hash[w->ci];
        uint64_t base = w->r->base + w->ci * kChunk;
        for (uint64_t p = 0; p < kPages; p++) {
            uint64_t now = w->now[p];
            // A null table stands for 512 zero hashes, so a chunk that has only ever been zero
            // costs no allocation.
            if (h ? h[p] == now : now == 0)
                continue;
            if (!h && !(h = (uint64_t*)calloc(kPages, sizeof *h)))
                rt_fatal("cap: out of memory for the page hashes");
            h[p] = now;
            g.changed++;
            add_page(o, base + p * kPage, now == 0);
        }
    }
    // The last run has no following page to close it.
    flush_run(o);
}

}  // namespace

// Returns 0 for an all-zero page and only for that, which lets emit treat zero-filled and
// unpopulated pages alike. The loop covers 128 * 4 words of 8 bytes, the whole 4096.
uint64_t cap_page_hash(const void* page)
{
    static const uint64_t K[4] = {0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull, 0xff51afd7ed558ccdull,
                                  0xc4ceb9fe1a85ec53ull};
    static const int S[4] = {29, 31, 27, 33};
    uint64_t l[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull};
    uint64_t any = 0;
    const uint64_t* w = (const uint64_t*)page;
    for (int b = 0; b < 128; b++, w += 4) {
        uint64_t v[4];
        memcpy(v, w, sizeof v);
        for (int j = 0; j < 4; j++) {
            any |= v[j];
            l[j] = ((l[j] ^ v[j]) * K[j]) ^ (l[j] >> S[j]);
        }
    }
    if (!any)
        return 0;
    uint64_t x = (l[1] << 1) ^ (l[2] << 2) ^ (l[3] << 3) ^ l[0];
    // A page with data whose lanes cancel out must not look like a zero page.
    if (!x)
        return 1;
    // Both steps are reversible (the multiplier is odd), so a non-zero x cannot become 0.
    return (x ^ (x >> 33)) * 0xff51afd7ed558ccdull;
}

// Returns the number of changed pages. The state is global and unlocked, so calls must not
// overlap; the recorder makes them under its capture lock.
uint64_t cap_mem_delta(CapOut* o)
{
    build_regions();
    // Remembered because snapped is set before the next call, and the release must match the hold
    // taken here.
    int held = g.snapped;
    if (held)
        mem_hold_layout();
    g.nwork = 0;
    g.changed = 0;
    for (int i = 0; i < g.nreg; i++) {
        size_t first = g.nwork;
        scan(&g.reg[i]);
        add_idle_chunks(&g.reg[i], first);
    }
    g.next.store(0);
    PlatThread* t[kThreads];
    for (int i = 0; i < kThreads; i++)
        t[i] = plat_thread_new(hash_work, nullptr, "cap hash");
    // If no thread starts, the first inline call drains the whole list and the others return at
    // once.
    for (int i = 0; i < kThreads; i++) {
        if (t[i])
            plat_thread_join(t[i]);
        else
            hash_work(nullptr);  // no thread: this one does the share
    }
    emit(o);
    if (held)
        mem_release_layout();
    g.snapped = 1;
    return g.changed;
}

// Probes one heap page first, so a platform that cannot list populated pages gives 0 here instead
// of the fatal error in scan.
int cap_mem_snapshot(CapOut* o)
{
    uint64_t run[1][2];
    const RtGuestLayout* l = mem_layout();
    if (plat_mem_populated(l->heap.base, kPage, run, 1) < 0)
        return 0;
    cap_mem_delta(o);
    return 1;
}

// Zeroed hashes make the next delta write every non-zero page again. Clearing snapped matters as
// well: otherwise scan would keep pages without access at hash 0 and leave their data out.
void cap_mem_forget(void)
{
    for (int i = 0; i < g.nreg; i++)
        for (uint64_t ci = 0; ci < g.reg[i].size / kChunk; ci++)
            if (uint64_t* h = g.reg[i].hash[ci])
                memset(h, 0, kPages * sizeof *h);
    g.snapped = 0;
}

// Brings every page touched by the range to state 2, committing or reprotecting as needed; pages
// already there are left alone.
void cap_mem_commit(uint64_t addr, uint64_t len)
{
    // Address 0x1ff0 with length 0x20 gives 0x1000..0x3000, two pages.
    uint64_t lo = addr & ~(kPage - 1), hi = (addr + len + kPage - 1) & ~(kPage - 1);
    for (uint64_t a = lo; a < hi;) {
        uint64_t e = hi;
        int st = plat_mem_state(a, hi, &e);
        if (e <= a || e > hi)
            e = hi;
        if (st == -2)
            rt_fatal("cap: guest page %#llx is not reserved here", (unsigned long long)a);
        if (st == -1) {
            if (!plat_mem_commit(a, (size_t)(e - a)))
                rt_fatal("cap: cannot commit %#llx+%#llx", (unsigned long long)a, (unsigned long long)(e - a));
        } else if (st < 2) {
            if (!plat_mem_protect(a, e - a, 2))
                rt_fatal("cap: cannot commit %#llx+%#llx", (unsigned long long)a, (unsigned long long)(e - a));
        }
        a = e;
    }
}

// Traps are resolved and the pages made writable before the copy, which would otherwise fault on
// them.
void cap_mem_restore(const void* data, uint64_t addr, uint64_t len)
{
    mem_untrap(addr, len);
    cap_mem_commit(addr, len);
    memcpy((void*)(uintptr_t)addr, data, len);
}

void cap_mem_zero(uint64_t addr, uint64_t len)
{
    mem_untrap(addr, len);
    cap_mem_commit(addr, len);
    // Committing alone is not enough: a page that was already committed still holds its old bytes.
    memset((void*)(uintptr_t)addr, 0, len);
}
