// Coherency of guest memory with the GPU side: 2 MiB freezes, read traps with
// their sources, I/O windows, sharing with a dma-buf object, and the fault
// resolver that serves every kind of trapped page.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/memory/mem_internal.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"

// Keeps the access rights of guest pages in step with two tables: frz marks 2 MiB blocks made
// read-only, mem_trapped_tab holds one trap kind for each page. Setting a freeze or a trap takes
// access away, and the fault this causes reaches thaw_fault, which resolves the page and asks for
// a retry. Commit, decommit, protect, I/O and sharing first bring their range back to plain pages.
// The tables, counters and source records change under frz_lock; a function whose name ends in
// _locked relies on its caller holding it.
PlatMutex frz_lock;
uint8_t* mem_trapped_tab;
int64_t mem_ntrapped;

namespace {

// Bytes still owed to the page-aligned range lo to hi, waiting at src. That memory has to stay
// readable until the trapped pages are filled, since the copy happens at the fault.
struct TrapSrc {
    uint64_t lo, hi, src;
};
struct IoWin {
    uint64_t lo, hi;
};

uint8_t frz[MEM_NBLOCKS];
// Time of the last thaw with reason 2, or 0 for none; mem_clock_ms never gives 0.
uint32_t thaw_ms[MEM_NBLOCKS];
int64_t nfrz;
// Index 0 counts freezes, 1 to 3 count thaws by reason: a fault, a range cleared by mem_thaw,
// traps, I/O or sharing, and commit, decommit or protect.
uint64_t frz_count[4];
uint64_t trap_count[3];
TrapSrc* tsrc;
int ntsrc, ctsrc;
IoWin io[64];
// Windows that found all 64 slots taken; while it is not 0, mem_share refuses every range because
// their place is unknown.
int io_lost;
int trap_ok = -1;
int race_logs;
int64_t (*g_clock)(void);

void copy_now(uint64_t a, uint64_t n, uint64_t src, uint64_t fa, uint64_t fn)
{
    if (n && !plat_mem_poke(a, (const void*)src, n))
        rt_fatal("memory: copying %#llx+%#llx back failed", (unsigned long long)fa, (unsigned long long)fn);
}

// Reads and writes the block's runs: collects read-write runs, or says why not.
int rw_runs(uint64_t b, uint64_t (*runs)[2], int* nruns)
{
    *nruns = 0;
    for (uint64_t p = b, end; p < b + MEM_BLOCK; p = end) {
        int st = plat_mem_state(p, b + MEM_BLOCK, &end);
        if (end <= p)
            return 0;
        if (st == -1)
            continue;
        // A page that is neither read-write nor in state -1, such as a trapped one, refuses the
        // whole block, and so does a 17th run.
        if (st != 2 || *nruns == 16)
            return 0;
        runs[*nruns][0] = p, runs[*nruns][1] = end;
        ++*nruns;
    }
    return *nruns > 0;
}

int any_kinds(void)
{
    return __atomic_load_n(&mem_ntrapped, __ATOMIC_RELAXED) || __atomic_load_n(&mem_early_pages, __ATOMIC_RELAXED) ||
           __atomic_load_n(&mem_nbase, __ATOMIC_RELAXED) || __atomic_load_n(&mem_nspilled, __ATOMIC_RELAXED);
}

// Puts the owed bytes into the page and opens it; why is 1 for an access, 2 otherwise, and picks
// the counter.
void fill_locked(uint64_t page, int why)
{
    for (int i = ntsrc - 1; i >= 0; i--) {
        const TrapSrc& s = tsrc[i];
        if (page < s.lo || page >= s.hi)
            continue;
        // The bytes go in while the page is still closed: opened first, another thread could read
        // the old ones. With lo 0x10000, page 0x12000 takes its bytes from src + 0x2000.
        if (!plat_mem_poke(page, (const void*)(s.src + (page - s.lo)), MEM_PAGE) ||
            !plat_mem_protect(page, MEM_PAGE, 2))
            break;
        trap_set(page, 0);
        mem_ntrapped--;
        trap_count[why]++;
        mem_early_filled_locked(page, why);
        return;
    }
    rt_fatal("memory: filling the trapped page %#llx failed", (unsigned long long)page);
}

void resolve_page_locked(uint64_t p, int access)
{
    switch (trap_byte(p)) {
    case TRAP_EARLY: mem_early_release_locked(p, 0); break;
    case TRAP_BASE: mem_base_fill_locked(p); break;
    case TRAP_SPILL: mem_spill_fill_locked(p, access ? 1 : 2); break;
    case TRAP_READ: fill_locked(p, access ? 1 : 2); break;
    default: break;
    }
}

} // namespace

void mem_test_clock(int64_t (*now_ns)(void)) { g_clock = now_ns; }

// The low bit is forced to 1 because 0 in thaw_ms means no thaw: 1234 ms gives 1235. The count
// wraps after about 49 days, which unsigned subtraction absorbs.
uint32_t mem_clock_ms(void)
{
    int64_t ns = g_clock ? g_clock() : (int64_t)plat_now_ns();
    return (uint32_t)(ns / 1000000) | 1;
}

int mem_trap_init(void)
{
    int v = __atomic_load_n(&trap_ok, __ATOMIC_ACQUIRE);
    if (v >= 0)
        return v;
    plat_mutex_lock(&frz_lock);
    if (trap_ok < 0) {
        uint64_t hp = plat_page_size();
        volatile uint8_t probe = 0x5a;
        uint8_t copy = probe;
        int ok = hp == MEM_PAGE && plat_mem_poke((uint64_t)&probe, &copy, 1);
        if (ok) {
            mem_trapped_tab = (uint8_t*)plat_mem_alloc_lazy(MEM_NPAGES);
            ok = mem_trapped_tab != nullptr;
        }
        if (hp != MEM_PAGE)
            rt_log("mem: read traps off: host pages of %llu KiB (they need 4 KiB); GPU writes are copied back at the "
                   "fence, and QELT_EARLY_READ, base traps and spilled pages are off with them",
                   (unsigned long long)(hp >> 10));
        else
            rt_log("mem: read traps %s", ok ? "on: GPU writes reach guest memory when the game touches them"
                                            : "unavailable: GPU writes are copied back at the fence");
        // Stored last with release order: a thread that loads 1 also sees mem_trapped_tab set.
        __atomic_store_n(&trap_ok, ok, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&frz_lock);
    return trap_ok;
}

int mem_watch_init(void) { return mem_trap_init(); }

// ---- freezing ----

int mem_frozen_block(uint64_t block) { return block < MEM_TOP && frz[block >> 21]; }
int mem_frozen(uint64_t a) { return a < MEM_TOP && __atomic_load_n(&frz[a >> 21], __ATOMIC_RELAXED); }

// Returns 1 if the block is frozen on return, also when it was before; 0 for a misaligned block,
// one thawed lately or one with pages that can't be frozen.
int mem_freeze(uint64_t a)
{
    if ((a & (MEM_BLOCK - 1)) || !mem_watched(a, MEM_BLOCK))
        return 0;
    plat_mutex_lock(&frz_lock);
    uint64_t i = a >> 21;
    int r = 0;
    uint64_t runs[16][2];
    int nruns = 0;
    if (frz[i]) {
        // Holds off 5 seconds after a reason 2 thaw: one at 1001 ms refuses a freeze until 6001
        // ms. Fault thaws (reason 1) don't set the time.
        r = 1;
    } else if (thaw_ms[i] && (uint32_t)(mem_clock_ms() - thaw_ms[i]) < 5000) {
        r = 0;
    } else if (rw_runs(a, runs, &nruns)) {
        int k = 0;
        while (k < nruns && plat_mem_protect(runs[k][0], runs[k][1] - runs[k][0], 1))
            k++;
        // A failed protect undoes the earlier ones: if the third of three runs fails, k is 2 and
        // runs 1 and 0 get write access back.
        if (k < nruns) {
            while (k-- > 0)
                plat_mem_protect(runs[k][0], runs[k][1] - runs[k][0], 2);
        } else {
            __atomic_store_n(&frz[i], 1, __ATOMIC_RELAXED);
            nfrz++;
            frz_count[0]++;
            r = 1;
        }
    }
    plat_mutex_unlock(&frz_lock);
    return r;
}

void mem_thaw_locked(uint64_t block, int why)
{
    uint64_t i = block >> 21, b = i << 21;
    if (why == 2)
        thaw_ms[i] = mem_clock_ms();
    if (!frz[i])
        return;
    for (uint64_t p = b, end; p < b + MEM_BLOCK; p = end) {
        int st = plat_mem_state(p, b + MEM_BLOCK, &end);
        if (end <= p)
            break;
        // A base-trapped page stays read-only: its own resolution gives access back.
        if (st != 1)
            continue;
        for (uint64_t q = p, r; q < end; q = r) {
            r = q + MEM_PAGE;
            if (trap_byte(q) == TRAP_BASE)
                continue;
            while (r < end && trap_byte(r) != TRAP_BASE)
                r += MEM_PAGE;
            if (!plat_mem_protect(q, r - q, 2))
                rt_fatal("memory: thawing %#llx+%#llx failed", (unsigned long long)q, (unsigned long long)(r - q));
        }
    }
    __atomic_store_n(&frz[i], 0, __ATOMIC_RELAXED);
    nfrz--;
    frz_count[why]++;
}

// Works on whole blocks: 0x2000 bytes at 0x3ff000 thaw the blocks at 0x200000 and 0x400000. A
// range that wraps or passes MEM_TOP is clipped there.
void mem_thaw_range_locked(uint64_t a, uint64_t n, int why)
{
    if (!n || a >= MEM_TOP)
        return;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    for (uint64_t b = a & ~(MEM_BLOCK - 1); b < end; b += MEM_BLOCK)
        mem_thaw_locked(b, why);
}

void mem_thaw(uint64_t a, uint64_t n)
{
    if (!mem_watched(a, n) || !n)
        return;
    plat_mutex_lock(&frz_lock);
    mem_untrap_range_locked(a, n);
    mem_thaw_range_locked(a, n, 2);
    plat_mutex_unlock(&frz_lock);
}

void mem_freeze_stats(uint64_t* frozen, uint64_t* freezes, uint64_t* fault_thaws, uint64_t* other_thaws)
{
    plat_mutex_lock(&frz_lock);
    if (frozen) *frozen = (uint64_t)nfrz;
    if (freezes) *freezes = frz_count[0];
    if (fault_thaws) *fault_thaws = frz_count[1];
    if (other_thaws) *other_thaws = frz_count[2] + frz_count[3];
    frz_count[0] = frz_count[1] = frz_count[2] = frz_count[3] = 0;
    plat_mutex_unlock(&frz_lock);
}

// ---- traps ----

void mem_untrap_range_locked(uint64_t a, uint64_t n)
{
    if (!mem_trapped_tab || !n || a >= MEM_TOP || !any_kinds())
        return;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    uint64_t p = a & ~(MEM_PAGE - 1);
    while (p < end && any_kinds()) {
        uint64_t i = p >> 12;
        // Skips eight untrapped pages with one 8-byte load. The index has to be a multiple of 8
        // and all eight pages inside the range, so 0x8000 (index 8) qualifies and 0x9000 is looked
        // at singly.
        if ((i & 7) == 0 && p + 8 * MEM_PAGE <= end && *(const uint64_t*)(mem_trapped_tab + i) == 0) {
            p += 8 * MEM_PAGE;
            continue;
        }
        resolve_page_locked(p, 0);
        p += MEM_PAGE;
    }
}

// Delivers n bytes from src to a, at once for partial pages and at the first touch for whole
// read-write ones. On 0 nothing was delivered and the copy is left to the caller.
int mem_trap(uint64_t a, uint64_t n, uint64_t src)
{
    if (!n || !mem_watched(a, n) || !mem_trap_init())
        return 0;
    plat_mutex_lock(&frz_lock);
    mem_thaw_range_locked(a, n, 2);
    // c to d are the whole pages. For a 0x1800 and n 0x2000 they are 0x2000 to 0x3000, with 0x800
    // bytes copied on each side; for n 0x1000 both are 0x2000 and everything is copied at once.
    uint64_t c = (a + MEM_PAGE - 1) & ~(MEM_PAGE - 1), d = (a + n) & ~(MEM_PAGE - 1);
    if (mem_early_pages || mem_nbase || mem_nspilled) {
        // Only the other kinds are resolved here; existing read traps keep theirs.
        for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE)
            if (trap_byte(p) > TRAP_READ)
                resolve_page_locked(p, 0);
    }
    // A partial page still read-trapped by an older write takes that write in
    // first: its later fill would put the older bytes over the ones copied now.
    uint64_t head = a & ~(MEM_PAGE - 1), tail = (a + n - 1) & ~(MEM_PAGE - 1);
    if ((c >= d || a < c) && trap_byte(head) == TRAP_READ)
        fill_locked(head, 2);
    if ((c >= d || a + n > d) && trap_byte(tail) == TRAP_READ)
        fill_locked(tail, 2);
    if (c >= d) {
        copy_now(a, n, src, a, n);
        plat_mutex_unlock(&frz_lock);
        return 1;
    }
    copy_now(a, c - a, src, a, n);
    copy_now(d, a + n - d, src + (d - a), a, n);
    for (uint64_t p = c, end; p < d; p = end) {
        int st = plat_mem_state(p, d, &end);
        if (end <= p)
            break;
        uint64_t s = src + (p - a);
        // Only read-write pages are trapped, as a fill gives read-write access back. A protect
        // that fails clears the marks again and copies now.
        if (st == 2) {
            memset(mem_trapped_tab + (p >> 12), TRAP_READ, (end - p) >> 12);
            if (plat_mem_protect(p, end - p, 0)) {
                mem_ntrapped += (int64_t)((end - p) >> 12);
                trap_count[0] += (end - p) >> 12;
            } else {
                memset(mem_trapped_tab + (p >> 12), 0, (end - p) >> 12);
                copy_now(p, end - p, s, a, n);
            }
        } else if (st == 0) {
            for (uint64_t q = p; q < end; q += MEM_PAGE)
                if (trap_byte(q) == 0)
                    copy_now(q, MEM_PAGE, src + (q - a), a, n);
        } else if (st == 1) {
            copy_now(p, end - p, s, a, n);
        }
    }
    // Added before the lock is given up: a reader that faults on the new traps waits for frz_lock
    // and then finds the record.
    TrapSrc rec{c, d, src + (c - a)};
    bool have = false;
    for (int i = 0; i < ntsrc && !have; i++)
        have = tsrc[i].lo == rec.lo && tsrc[i].hi == rec.hi && tsrc[i].src == rec.src;
    if (!have) {
        // Compaction keeps the order: a fill takes the newest source of its page.
        if (ntsrc == ctsrc && ntsrc > 63) {
            int k = 0;
            for (int i = 0; i < ntsrc; i++) {
                bool live = false;
                for (uint64_t p = tsrc[i].lo; p < tsrc[i].hi && !live; p += MEM_PAGE)
                    live = trap_byte(p) != 0;
                if (live)
                    tsrc[k++] = tsrc[i];
            }
            ntsrc = k;
        }
        if (ntsrc == ctsrc) {
            int nc = ctsrc ? ctsrc * 2 : 16;
            TrapSrc* t = (TrapSrc*)realloc(tsrc, sizeof(TrapSrc) * (size_t)nc);
            if (!t)
                rt_fatal("memory: out of memory");
            tsrc = t, ctsrc = nc;
        }
        tsrc[ntsrc++] = rec;
    }
    plat_mutex_unlock(&frz_lock);
    return 1;
}

// Settles a range before its sources go away: fills first, as fills need the records, then drops
// the records lying wholly inside. One that reaches past the range may still serve pages outside
// and stays.
void mem_untrap(uint64_t a, uint64_t n)
{
    if (!n || !mem_trapped_tab)
        return;
    plat_mutex_lock(&frz_lock);
    mem_untrap_range_locked(a, n);
    int k = 0;
    for (int i = 0; i < ntsrc; i++)
        if (!(tsrc[i].lo >= a && tsrc[i].hi <= a + n))
            tsrc[k++] = tsrc[i];
    ntsrc = k;
    plat_mutex_unlock(&frz_lock);
}

int mem_trapped(uint64_t a) { return trap_byte(a) == TRAP_READ; }

void mem_trap_stats(uint64_t* now, uint64_t* trapped, uint64_t* access_fills, uint64_t* other_fills)
{
    plat_mutex_lock(&frz_lock);
    if (now) *now = (uint64_t)mem_ntrapped;
    if (trapped) *trapped = trap_count[0];
    if (access_fills) *access_fills = trap_count[1];
    if (other_fills) *other_fills = trap_count[2];
    trap_count[0] = trap_count[1] = trap_count[2] = 0;
    plat_mutex_unlock(&frz_lock);
}

// ---- commit, decommit and protect with the coherency layer ----

namespace {

// Reason 3 leaves thaw_ms alone, so it doesn't hold off the next freeze.
void prepare_locked(uint64_t a, uint64_t n)
{
    mem_untrap_range_locked(a, n);
    mem_thaw_range_locked(a, n, 3);
}

} // namespace

// One hold of frz_lock covers clearing and commit, so no freeze or trap gets in between. The same
// goes for decommit and protect below.
void mem_commit_named(uint64_t a, uint64_t n, const char* name)
{
    plat_mutex_lock(&frz_lock);
    prepare_locked(a, n);
    int ok = plat_mem_commit(a, n);
    plat_mutex_unlock(&frz_lock);
    if (!ok)
        rt_fatal("memory: commit %s %#llx+%#llx failed (the system is out of memory: add swap space or close "
                 "other programs)",
                 name, (unsigned long long)a, (unsigned long long)n);
}

void mem_decommit_named(uint64_t a, uint64_t n, const char* name)
{
    plat_mutex_lock(&frz_lock);
    prepare_locked(a, n);
    int ok = plat_mem_decommit(a, n);
    plat_mutex_unlock(&frz_lock);
    if (!ok)
        rt_fatal("memory: decommit %s %#llx+%#llx failed", name, (unsigned long long)a, (unsigned long long)n);
}

void mem_protect_named(uint64_t a, uint64_t n, int prot, const char* name)
{
    plat_mutex_lock(&frz_lock);
    prepare_locked(a, n);
    int ok = plat_mem_protect(a, n, prot);
    plat_mutex_unlock(&frz_lock);
    if (!ok)
        rt_fatal("memory: protect %s %#llx+%#llx failed", name, (unsigned long long)a, (unsigned long long)n);
}

void mem_commit_range(uint64_t, uint64_t) {}

// ---- I/O windows ----

namespace {

// A window's end; one that wraps is clipped to the top, so that no open window
// ever has the end 0 of a free slot.
uint64_t io_end_of(uint64_t a, uint64_t n) { return a + n < a ? ~0ull : a + n; }

} // namespace

void mem_io_begin(uint64_t a, uint64_t n)
{
    if (!n)
        return;  // no bytes: nothing to resolve, no window
    plat_mutex_lock(&frz_lock);
    if (mem_watched(a, n)) {
        mem_untrap_range_locked(a, n);
        mem_thaw_range_locked(a, n, 2);
    }
    int i = 0;
    while (i < 64 && io[i].hi)
        i++;
    if (i < 64)
        io[i] = {a, io_end_of(a, n)};
    else
        io_lost++;
    plat_mutex_unlock(&frz_lock);
}

// a and n must be those given to mem_io_begin, for a slot is found by both ends. Without a match
// the window is taken to be one counted in io_lost.
void mem_io_end(uint64_t a, uint64_t n)
{
    if (!n)
        return;
    plat_mutex_lock(&frz_lock);
    int i = 0;
    while (i < 64 && !(io[i].hi && io[i].lo == a && io[i].hi == io_end_of(a, n)))
        i++;
    if (i < 64)
        io[i] = {0, 0};
    else
        io_lost--;
    plat_mutex_unlock(&frz_lock);
}

// Touches a byte of each trapped page so that the ordinary fault path resolves it, waits included;
// frz_lock isn't held, as that path takes it.
void mem_io_read(uint64_t a, uint64_t n)
{
    if (!mem_trapped_tab || !n || a >= MEM_TOP)
        return;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    // The first touch is at a itself, not at its page's start, since an early trap judges the
    // 64-byte piece touched: a 0x1234 touches 0x1234, then 0x2000.
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < end; p += MEM_PAGE)
        if (trap_byte(p))
            (void)*(volatile const uint8_t*)(p < a ? a : p);
}

// ---- sharing ----

int mem_share(uint64_t lo, uint64_t hi, PlatShared* s, uint64_t off)
{
    // Gives 1 only when the range now lives in the shared object; on 0 the old pages stay in use.
    if (hi <= lo || !mem_watched(lo, hi - lo) || !s || !s->map || off + (hi - lo) > s->size)
        return 0;
    uint64_t n = hi - lo;
    plat_mutex_lock(&frz_lock);
    int refuse = io_lost != 0;
    for (int i = 0; i < 64 && !refuse; i++)
        refuse = io[i].hi && io[i].lo < hi && lo < io[i].hi;
    uint64_t end = 0;
    if (!refuse) {
        mem_untrap_range_locked(lo, n);
        mem_thaw_range_locked(lo, n, 2);
        refuse = plat_mem_state(lo, hi, &end) != 2 || end < hi;
    }
    if (refuse) {
        plat_mutex_unlock(&frz_lock);
        return 0;
    }
    // Read-only while the bytes move: a writer meanwhile faults and waits on
    // this lock, then retries its write on the new pages.
    int r = plat_mem_protect(lo, n, 1);
    if (r) {
        memcpy(s->map + off, (const void*)lo, n);
        // Below 0 the old mapping is gone; 0 leaves the pages read-only, to be reopened below.
        r = plat_mem_share(lo, n, s, off);
        if (r < 0)
            rt_fatal("memory: sharing %#llx+%#llx with the GPU lost the range", (unsigned long long)lo,
                     (unsigned long long)n);
    }
    if (r == 0 && !plat_mem_protect(lo, n, 2))
        rt_fatal("memory: %#llx+%#llx kept read-only", (unsigned long long)lo, (unsigned long long)n);
    plat_mutex_unlock(&frz_lock);
    return r == 1;
}

void mem_hold_layout(void) { plat_mutex_lock(&frz_lock); }
void mem_release_layout(void) { plat_mutex_unlock(&frz_lock); }

// ---- the fault resolver ----

int thaw_fault(uint64_t a)
{
    // Returns 1 when the access should be retried, 0 when the fault isn't one of this layer's.
    if (a >= MEM_TOP || !mem_watched(a, 1))
        return 0;
    uint64_t page = a & ~(MEM_PAGE - 1);
    // Looked at first without the lock, then again under it: another thread may have resolved the
    // page meanwhile, and then the access just retries.
    if (trap_byte(page)) {
        uint64_t fence = 0;
        plat_mutex_lock(&frz_lock);
        switch (trap_byte(page)) {
        case TRAP_EARLY: fence = mem_early_release_locked(a, 1); break;
        case TRAP_BASE: mem_base_fill_locked(page); break;
        case TRAP_SPILL: mem_spill_fill_locked(page, 1); break;
        case TRAP_READ: fill_locked(page, 1); break;
        default: break;
        }
        plat_mutex_unlock(&frz_lock);
        // Waits after the unlock, so other threads' faults are served meanwhile.
        if (fence)
            mem_early_wait(fence);
        return 1;
    }
    plat_mutex_lock(&frz_lock);
    uint64_t i = a >> 21;
    // A write to an early-trapped page of a frozen block may fault twice: the first fault leaves
    // it read-only, the second thaws the block here.
    if (frz[i]) {
        mem_thaw_locked(i << 21, 1);
        plat_mutex_unlock(&frz_lock);
        return 1;
    }
    uint64_t end;
    int st = plat_mem_state(page, page + MEM_PAGE, &end);
    // Already read-write: another thread settled it between the fault and the lock.
    if (st == 2) {
        plat_mutex_unlock(&frz_lock);
        return 1;
    }
    if (trap_byte(page)) {
        int n = race_logs++;
        plat_mutex_unlock(&frz_lock);
        if (n < 4)
            rt_log("memory: fault at %#llx raced a trap set again: retried", (unsigned long long)a);
        return 1;
    }
    int64_t nt = mem_ntrapped;
    plat_mutex_unlock(&frz_lock);
    if (!mem_trapped_tab)
        return 0;
    char pm[64] = "no module", sm[64] = "no module";
    uintptr_t pb = 0, sb = 0;
    if (!plat_module_of(plat_fault_pc, pm, sizeof pm, &pb))
        pb = 0;
    if (!plat_module_of(plat_fault_ret, sm, sizeof sm, &sb))
        sb = 0;
    rt_log("memory: fault at %#llx: page state %d, not trapped (%lld trapped now); %s at %s+%#llx, stack top %s+%#llx",
           (unsigned long long)a, st, (long long)nt, plat_fault_write ? "write" : "read", pm,
           (unsigned long long)(plat_fault_pc - pb), sm, (unsigned long long)(plat_fault_ret - sb));
    return 0;
}

// ---- the kernel, reached weakly ----

namespace {
Cpu* (*g_test_cpu)(void);
}

Cpu* mem_guest_cpu(void)
{
    if (g_test_cpu)
        return g_test_cpu();
    Cpu* c = kern_cpu();
    return c && c->thread ? c : nullptr;
}

int mem_on_guest_thread(void) { return mem_guest_cpu() != nullptr; }

void mem_test_cpu(Cpu* (*fn)(void)) { g_test_cpu = fn; }
