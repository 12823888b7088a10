// The dirty census: per submission, how many bytes of the pools bound as
// buffers the CPU wrote, to compare copy strategies (copying every bound pool
// at every submission, "eager", against copying a pool when it is bound,
// "lazy"), with the bytes of pools bound for the first time. Measures only.
#include <stdio.h>
#include <string.h>

#include "gfx/nvn/api/nvn_obj.h"
#include "vk_mem_internal.h"

namespace {

// kJoin is the largest gap between two pools that one query may span.
constexpr uint64_t kPage = 4096, kJoin = 1ull << 20;
constexpr double MiB = 1048576.0;

// Class of a pool: 0 cached, 1 uncached, 2 other.
int dclass(const PoolRec* r)
{
    return r->flags & POOL_CPU_CACHED ? 0 : r->flags & POOL_CPU_UNCACHED ? 1 : 2;
}

// Byte counts by class for a frame or a window of frames. sub_max is the largest eager total of a
// single submission.
struct DirtyAcc {
    uint64_t eager[3], lazy[3], first[3];
    uint64_t submits, queries, scan_ns, sub_max, frames;
};

// Guards the totals and snapshots. The scan keeps its results in locals and takes this lock only
// at its end, after releasing the others.
PlatMutex dirty_lock;
// dfr gathers the current frame; dirty_frame() adds it to dwin, which gathers up to the next
// report.
DirtyAcc dfr, dwin;
uint32_t dwin_kib[60][3];
// Number of the submission whose bindings are being noted. 0 is skipped when it wraps.
std::atomic<uint32_t> dirty_sub{1};
// Generation of the previous scan; a page stamped above it was found written since then.
uint64_t dirty_gen;
PoolRec** dlist;
int ndlist, cdlist;
uint8_t* dtrack;
int cdtrack;
// Under dirty_lock.
uint64_t ever_n[3], ever_bytes[3], first_pending[3];
uint64_t live_n[3], live_bytes[3], ever_snap_n[3], ever_snap_bytes[3];
uint64_t live_untracked;

// Rounds up to a page: 4096 stays, 4097 becomes 8192.
uint64_t page_up(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// The pool's guest pages.
uint64_t span_lo(const PoolRec* r) { return r->lo & ~(kPage - 1); }
// Whole pages, as tracking works by page: a pool at 0x1800 of size 0x1000 spans [0x1000, 0x3000).
uint64_t span_hi(const PoolRec* r) { return page_up(r->lo + r->size); }

}  // namespace

// Marks the pool as bound in the current submission. Repeated bindings leave through the test
// without a lock; the test is repeated under dirty_lock so that two threads cannot count a first
// binding twice.
void vk_mem_bound_note(void* pool)
{
    PoolRec* r = (PoolRec*)pool;
    if (!r || r->kind != POOL_KIND_ORDINARY)
        return;
    uint32_t sub = dirty_sub.load(std::memory_order_acquire);
    if (std::atomic_ref(r->bound_sub).load(std::memory_order_acquire) == sub)
        return;
    plat_mutex_lock(&dirty_lock);
    if (r->bound_sub != sub) {
        std::atomic_ref(r->bound_sub).store(sub, std::memory_order_release);
        if (!r->bufbound) {
            // ~0 means not scanned yet. It is written before bufbound is released, so a scan that
            // sees the pool as bound sees this mark too.
            r->synced_gen = ~0ull;
            std::atomic_ref(r->bufbound).store(1, std::memory_order_release);
            int c = dclass(r);
            ever_n[c]++;
            ever_bytes[c] += r->size;
            first_pending[c] += r->size;
        }
    }
    plat_mutex_unlock(&dirty_lock);
}

// Finds the pages written since the last scan and adds them to the frame's totals: eager for every
// tracked pool bound so far, lazy for those bound in this submission.
void vk_mem_dirty_submit(void)
{
    if (!vk_dirty_census || vk_mirror_on)
        return;
    uint64_t t0 = plat_now_ns();
    // The number moves on before the scan, so bindings from here on belong to the next submission,
    // while p names the one being measured. After 0xffffffff comes 1.
    uint32_t p = dirty_sub.load(std::memory_order_acquire);
    uint32_t next = p + 1 ? p + 1 : 1;
    dirty_sub.store(next, std::memory_order_release);

    // Held until the scan is over, because dlist points at the records themselves.
    plat_mutex_lock_shared(&pool_lock);
    ndlist = 0;
    for (int i = 0; i < pool_index.n; i++) {
        PoolRec* r = (PoolRec*)pool_index.e[i].buf;
        if (!r || r->kind != POOL_KIND_ORDINARY || !std::atomic_ref(r->bufbound).load(std::memory_order_acquire))
            continue;
        if (ndlist == cdlist) {
            int c = cdlist ? cdlist * 2 : 64;
            PoolRec** l = (PoolRec**)realloc(dlist, (size_t)c * sizeof *l);
            uint8_t* t = (uint8_t*)realloc(dtrack, (size_t)c);
            if (l)
                dlist = l;
            if (t)
                dtrack = t;
            if (!l || !t)
                rt_fatal("vk: out of memory for the dirty census");
            cdlist = cdtrack = c;
        }
        dlist[ndlist++] = r;
    }

    gen_lock_x();
    // Each scan gets its own generation w, and query_stamp() is given it for the pages it finds
    // written.
    uint64_t w = ++gen_now;
    uint64_t since = dirty_gen;
    dirty_gen = w;
    uint64_t queries = 0;
    // Spans of pools lying at most 1 MiB apart; a failed span is asked
    // again pool by pool.
    for (int i = 0; i < ndlist;) {
        uint64_t lo = span_lo(dlist[i]), hi = span_hi(dlist[i]);
        int j = i + 1;
        // Joining expects dlist in ascending address order, as taken from pool_index. A pool
        // ending at 0x200000 and one starting at 0x280000 are 512 KiB apart and share a query.
        while (j < ndlist && span_lo(dlist[j]) <= hi + kJoin) {
            if (span_hi(dlist[j]) > hi)
                hi = span_hi(dlist[j]);
            j++;
        }
        queries++;
        int ok = query_stamp(lo, hi, w);
        for (int k = i; k < j; k++) {
            int own = ok;
            if (!ok) {
                queries++;
                own = query_stamp(span_lo(dlist[k]), span_hi(dlist[k]), w);
            }
            // Set only when the pool's own query fails too. Its size then goes to the untracked
            // total and its pages are not counted.
            dlist[k]->untracked = (uint8_t)!own;
        }
        i = j;
    }

    uint64_t eager[3] = {0, 0, 0}, lazy[3] = {0, 0, 0}, ln[3] = {0, 0, 0}, lb[3] = {0, 0, 0}, untracked = 0;
    uint64_t counted = 0;   // pages below this were counted for an earlier pool
    for (int k = 0; k < ndlist; k++) {
        PoolRec* r = dlist[k];
        int c = dclass(r);
        ln[c]++;
        lb[c] += r->size;
        // The first scan only sets the baseline; the pool's size was already counted as first-time
        // bytes when it was bound.
        if (r->synced_gen == ~0ull) {
            r->synced_gen = w;
            continue;
        }
        int bound = std::atomic_ref(r->bound_sub).load(std::memory_order_acquire) == p;
        if (r->untracked) {
            untracked += r->size;
        } else {
            // A page shared by neighbouring pools is counted once, for the earlier one: after a
            // span ending at 0x3000, a pool whose span starts at 0x2000 is counted from 0x3000.
            uint64_t x = span_lo(r) > counted ? span_lo(r) : counted;
            for (uint64_t e = span_hi(r); x < e; x += kPage) {
                const uint64_t* s = gen_slot(x, 0);
                uint64_t g = s ? *s : 0;
                // Eager compares with the previous scan, lazy with the pool's own last sync. A
                // page stamped 7 in a pool synced at 5 is eager in scan 7, but lazy only in the
                // scan where the pool is bound again, say 9.
                if (g > since)
                    eager[c] += kPage;
                if (bound && g > r->synced_gen)
                    lazy[c] += kPage;
            }
            if (span_hi(r) > counted)
                counted = span_hi(r);
        }
        // Only a bound pool moves its baseline, so writes to an unbound one stay pending for the
        // lazy count.
        if (bound)
            r->synced_gen = w;
    }
    plat_mutex_unlock(&gen_lock);
    plat_mutex_unlock_shared(&pool_lock);

    uint64_t ns = plat_now_ns() - t0;
    plat_mutex_lock(&dirty_lock);
    uint64_t total = 0;
    for (int c = 0; c < 3; c++) {
        live_n[c] = ln[c];
        live_bytes[c] = lb[c];
        // Taken together with the live counts, so the report shows both as of the same submission.
        ever_snap_n[c] = ever_n[c];
        ever_snap_bytes[c] = ever_bytes[c];
        dfr.eager[c] += eager[c];
        dfr.lazy[c] += lazy[c];
        dfr.first[c] += first_pending[c];
        first_pending[c] = 0;
        total += eager[c];
    }
    live_untracked = untracked;
    dfr.submits++;
    dfr.queries += queries;
    dfr.scan_ns += ns;
    if (total > dfr.sub_max)
        dfr.sub_max = total;
    plat_mutex_unlock(&dirty_lock);
}

// Closes a frame: its totals go into the window, and at each nonzero frame number divisible by 60
// the window is printed and restarted.
void dirty_frame(uint64_t frame)
{
    plat_mutex_lock(&dirty_lock);
    // The window can hold more than 60 frames if the caller skips a reporting number. The totals
    // take them all, the per-frame table only the first 60.
    if (dwin.frames < 60)
        for (int c = 0; c < 3; c++)
            dwin_kib[dwin.frames][c] = (uint32_t)(dfr.eager[c] / 1024);
    for (int c = 0; c < 3; c++) {
        dwin.eager[c] += dfr.eager[c];
        dwin.lazy[c] += dfr.lazy[c];
        dwin.first[c] += dfr.first[c];
    }
    dwin.submits += dfr.submits;
    dwin.queries += dfr.queries;
    dwin.scan_ns += dfr.scan_ns;
    if (dfr.sub_max > dwin.sub_max)
        dwin.sub_max = dfr.sub_max;
    dwin.frames++;
    dfr = DirtyAcc{};
    if (!frame || frame % 60) {
        plat_mutex_unlock(&dirty_lock);
        return;
    }
    // Everything the report needs is copied under the lock, so the formatting and the flush hook
    // run without it.
    DirtyAcc a = dwin;
    uint32_t kib[60][3];
    memcpy(kib, dwin_kib, sizeof kib);
    uint64_t lvn[3], lvb[3], evn[3], evb[3], unt = live_untracked;
    memcpy(lvn, live_n, sizeof lvn);
    memcpy(lvb, live_bytes, sizeof lvb);
    memcpy(evn, ever_snap_n, sizeof evn);
    memcpy(evb, ever_snap_bytes, sizeof evb);
    dwin = DirtyAcc{};
    memset(dwin_kib, 0, sizeof dwin_kib);
    plat_mutex_unlock(&dirty_lock);

    uint64_t fl[2][3][2];
    vk_mem_hooks().front.flush_stats(fl);
    double f = (double)(a.frames ? a.frames : 1);
    uint64_t eager_all = a.eager[0] + a.eager[1] + a.eager[2];
    double avg = a.submits ? eager_all / MiB / (double)a.submits : 0;
    rt_log("mem: dirty frame %llu: frames %llu submits_per_frame %.2f; per frame, cached/uncached/other: eager_mib "
           "%.3f/%.3f/%.3f lazy_mib %.3f/%.3f/%.3f first_mib %.3f/%.3f/%.3f flush_pool_calls %.1f/%.1f/%.1f "
           "flush_pool_mib %.3f/%.3f/%.3f flush_buf_calls %.1f/%.1f/%.1f flush_buf_mib %.3f/%.3f/%.3f; per submit: "
           "avg_mib %.3f max_mib %.3f; mirror: live_pools %llu/%llu/%llu live_mib %.1f/%.1f/%.1f ever_pools "
           "%llu/%llu/%llu ever_mib %.1f/%.1f/%.1f untracked_mib %.1f; cost: queries_per_frame %.1f "
           "scan_ms_per_frame %.3f",
           (unsigned long long)frame, (unsigned long long)a.frames, a.submits / f, a.eager[0] / MiB / f,
           a.eager[1] / MiB / f, a.eager[2] / MiB / f, a.lazy[0] / MiB / f, a.lazy[1] / MiB / f, a.lazy[2] / MiB / f,
           a.first[0] / MiB / f, a.first[1] / MiB / f, a.first[2] / MiB / f, fl[0][0][0] / f, fl[0][1][0] / f,
           fl[0][2][0] / f, fl[0][0][1] / MiB / f, fl[0][1][1] / MiB / f, fl[0][2][1] / MiB / f, fl[1][0][0] / f,
           fl[1][1][0] / f, fl[1][2][0] / f, fl[1][0][1] / MiB / f, fl[1][1][1] / MiB / f, fl[1][2][1] / MiB / f, avg,
           a.sub_max / MiB, (unsigned long long)lvn[0], (unsigned long long)lvn[1], (unsigned long long)lvn[2],
           lvb[0] / MiB, lvb[1] / MiB, lvb[2] / MiB, (unsigned long long)evn[0], (unsigned long long)evn[1],
           (unsigned long long)evn[2], evb[0] / MiB, evb[1] / MiB, evb[2] / MiB, unt / MiB, a.queries / f,
           a.scan_ns / 1e6 / f);
    // An entry takes at most 33 characters: a space, two slashes and three numbers of up to 10
    // digits. 60 entries therefore fit.
    char buf[60 * 34 + 1];
    size_t len = 0;
    buf[0] = 0;
    uint64_t stored = a.frames < 60 ? a.frames : 60;
    for (uint64_t i = 0; i < stored; i++) {
        int w = snprintf(buf + len, sizeof buf - len, " %u/%u/%u", kib[i][0], kib[i][1], kib[i][2]);
        if (w > 0)
            len = len + (size_t)w < sizeof buf ? len + (size_t)w : sizeof buf - 1;
    }
    rt_log("mem: dirty frames KiB cached/uncached/other:%s", buf);
}

// Resets the census only. Pool records are not touched, so one that lives on keeps its bufbound,
// bound_sub and synced_gen.
void vk_mem_dirty_test_reset(void)
{
    plat_mutex_lock(&dirty_lock);
    dfr = DirtyAcc{};
    dwin = DirtyAcc{};
    memset(dwin_kib, 0, sizeof dwin_kib);
    dirty_sub.store(1, std::memory_order_release);
    dirty_gen = 0;
    ndlist = 0;
    for (int c = 0; c < 3; c++)
        ever_n[c] = ever_bytes[c] = first_pending[c] = live_n[c] = live_bytes[c] = ever_snap_n[c] =
            ever_snap_bytes[c] = 0;
    live_untracked = 0;
    plat_mutex_unlock(&dirty_lock);
}
