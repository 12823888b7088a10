// CPU-write capture at the game's submit. With QELT_SHADOW_SUBMIT on, the
// pages the CPU wrote in every listed shadowed pool are copied on the
// submitting guest thread into a pack tagged with the game's submit number;
// the shadow sync of the replayed submission applies exactly the packs up to
// its own submit number, so a write made after a submit never reaches the
// shadows of that submission.
//
// Locks: pool_lock (shared) before cap_lock; gen_lock before cap_lock. The
// capture releases cap_lock before it takes gen_lock.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

namespace {

// Grain of a capture: generations are looked up and runs begin at steps of this many bytes.
constexpr uint64_t kPage = 4096;
// Bytes covered by one reg_max entry, which lets the walks below pass over a whole region on one
// comparison.
constexpr uint64_t kRegion = 1ull << GEN_REGION_SHIFT;
// A pool with touch_sub 100 is still listed at submit 164 and dropped at submit 165.
constexpr uint64_t kDropAfter = 64;   // submits without a shadow sync
constexpr uint64_t kLinePeriod = 1500;

// One contiguous written range. It owns data, a malloc'd copy that free_pack releases even after
// cap_forget has cleared pool.
struct CapRun {
    PoolRec* pool;   // null once the pool is gone
    uint64_t addr;
    uint64_t n;
    uint8_t* data;
};

// The runs of one submit. Packs are appended as submits come, and cap_apply's prefix scan relies
// on sub ascending in the array.
struct CapPack {
    uint64_t sub;
    CapRun* runs;
    int nruns;
};

PlatMutex cap_lock;
// The listed pools in no fixed order. A record's cap_on mirrors its membership, so unlisting must
// clear it.
PoolRec** list;
int nlist, clist;
// Copy of nlist for the early exits that don't take cap_lock; it is stored again after the list
// changes.
std::atomic<int32_t> nlist_v;
CapPack* packs;
int npacks, cpacks;
int mode = -1;   // QELT_SHADOW_SUBMIT, -1 until read
int active;
// The capture's snapshot of the list (game thread only).
PoolRec** snap;
// Runs parallel to snap: tracked[k] left at 0 means the written pages of snap[k] couldn't be told,
// and the capture then unlists that pool.
uint8_t* tracked;
int csnap;
// The run list of one capture (game thread only).
CapRun* cruns;
// The array is reused between captures. A pack gets its own copy of the entries, and with it the
// data pointers.
int ncruns, ccruns;

// Counters since the last summary line.
uint64_t c_subs, c_pools, c_bytes, c_applied, c_dropped, c_runs, c_walk, c_wregs, c_queries, c_qbytes;
uint64_t t_total, t_query, t_alloc, t_copy;

int span_kib = -2;   // QELT_CAP_SPAN_KIB, -2 until read
int hot_mode = -1;   // QELT_SHADOW_HOT, as the shadow sync reads it
uint64_t c_stray;

// Sort key for query_spans. Sorting these leaves snap and tracked in their own order, so the two
// still match by index.
struct CapOrd {
    uint64_t lo;   // the pool's import_lo
    int i;         // its index in the snapshot
};
CapOrd* ord;
int cord;

// Compares instead of subtracting, because a 64-bit address difference doesn't fit the int that
// qsort expects.
int ord_cmp(const void* a, const void* b)
{
    uint64_t x = ((const CapOrd*)a)->lo, y = ((const CapOrd*)b)->lo;
    return x < y ? -1 : x > y;
}

[[noreturn]] void oom(void) { rt_fatal("vk: out of memory (shadow capture)"); }

// Settles the setting on first use, from either the capture or cap_activate. The release store
// pairs with the acquire load above it; cap_reset brings back -1 and so a new read.
void read_mode(void)
{
    if (std::atomic_ref(mode).load(std::memory_order_acquire) >= 0)
        return;
    int m = vk_mem_knobs().shadow_submit;
    rt_log("mem: the CPU's writes captured at each submit %s (QELT_SHADOW_SUBMIT)",
           m == 2 ? "in the B blocks" : m == 3 ? "in the A blocks" : m ? "on" : "off");
    std::atomic_ref(mode).store(m, std::memory_order_release);
}

// Called with gen_lock held exclusively. span_kib marks both settings as read, so resetting it to
// -2 makes hot_mode be read again too.
void read_span(void)
{
    if (span_kib != -2)
        return;
    int k = vk_mem_knobs().cap_span_kib;
    rt_log("mem: submit captures ask for the written pages %s (QELT_CAP_SPAN_KIB=%d)",
           k < 0 ? "pool by pool" : "by spans of neighbouring pools", k);
    hot_mode = vk_mem_knobs().shadow_hot;
    span_kib = k;
}

// 1 when a page of [lo, hi) carries generation g. gen_lock held.
int has_gen(uint64_t lo, uint64_t hi, uint64_t g, uint64_t* pages)
{
    int found = 0;
    for (uint64_t x = lo & ~(kRegion - 1); x < hi; x += kRegion) {
        // g is the newest generation when this runs, so a region holding a page stamped g has g as
        // its maximum.
        if (reg_max[x >> GEN_REGION_SHIFT] != g)
            continue;
        uint64_t a = x > lo ? x : lo, b = x + kRegion < hi ? x + kRegion : hi;
        for (uint64_t p = a & ~(kPage - 1); p < b; p += kPage) {
            const uint64_t* c = gen_slot(p, 0);
            if (c && *c == g) {
                found = 1;
                // Without a counter the first hit answers the question; with one, the walk goes on
                // to count the pages.
                if (!pages)
                    return 1;
                (*pages)++;
            }
        }
    }
    return found;
}

// Asks the snapshot's pools by spans of neighbouring pools: one query and one
// generation a span; a failed span of several pools is asked again pool by
// pool. gen_lock exclusive.
void query_spans(int n, int hot_on)
{
    mem_grow(&ord, &cord, n, "shadow capture");
    for (int k = 0; k < n; k++)
        ord[k] = CapOrd{snap[k]->import_lo, k};
    qsort(ord, (size_t)n, sizeof *ord, ord_cmp);
    // Largest gap bridged between two pools. With span_kib 64, a pool starting at 0x110000 joins
    // one ending at 0x100000, while one starting at 0x111000 opens a new span. With 0, touching or
    // overlapping pools still join.
    uint64_t reach = (uint64_t)span_kib * 1024;
    for (int j = 0; j < n;) {
        PoolRec* f = snap[ord[j].i];
        int hot = hot_on && f->shot > 0;
        uint64_t lo = f->import_lo, hi = f->import_hi;
        int e = j + 1;
        while (e < n) {
            PoolRec* r = snap[ord[e].i];
            // ww_peek holds for a whole span, so hot pools and others can't share one.
            if ((hot_on && r->shot > 0) != hot || r->import_lo > hi + reach)
                break;
            // Sorting is by start address, so a later pool may end before an earlier one; the span
            // keeps the furthest end.
            if (r->import_hi > hi)
                hi = r->import_hi;
            e++;
        }
        if (e - j == 1) {
            shadow_query_pools(&snap[ord[j].i], &tracked[ord[j].i], 1, hot_on);
            c_queries++;
            c_qbytes += hi - lo;
            j = e;
            continue;
        }
        // A fresh generation for the span: pages carrying g afterwards are the ones this span's
        // query stamped.
        uint64_t g = ++gen_now;
        ww_peek = hot;
        int ok = hi <= GEN_TOP;
        // Cuts the span at frozen regions and joins the others into one query. With 2 MiB regions,
        // a span [0x100000, 0x700000) and a frozen region at 0x400000, it asks for [0x100000,
        // 0x400000) and [0x600000, 0x700000).
        for (uint64_t x = lo; ok && x < hi;) {
            uint64_t b = (x & ~(kRegion - 1)) + kRegion;
            if (gen_frozen(x)) {
                x = b;
                continue;
            }
            while (b < hi && !gen_frozen(b))
                b += kRegion;
            if (b > hi)
                b = hi;
            c_queries++;
            c_qbytes += b - x;
            ok &= query_stamp(x, b, g);
            x = b;
        }
        ww_peek = 0;
        // One range that can't be asked must not cost its neighbours their tracking, so each pool
        // gets its own query and its own tracked flag.
        if (!ok) {
            for (int k = j; k < e; k++) {
                shadow_query_pools(&snap[ord[k].i], &tracked[ord[k].i], 1, hot_on);
                c_queries++;
            }
            j = e;
            continue;
        }
        // Pages of the span outside every pool.
        uint64_t covered = lo;
        // covered is the furthest pool end so far, which keeps overlapping pools from making a
        // false gap.
        for (int k = j; k < e; k++) {
            PoolRec* r = snap[ord[k].i];
            if (r->import_lo > covered)
                has_gen(covered, r->import_lo, g, &c_stray);
            if (r->import_hi > covered)
                covered = r->import_hi;
        }
        for (int k = j; k < e; k++) {
            PoolRec* r = snap[ord[k].i];
            tracked[ord[k].i] = 1;
            // A hot turn uses up one count and leaves the history alone; at 0 the pool is queried
            // the ordinary way again.
            if (hot) {
                r->shot--;
                continue;
            }
            int found = has_gen(r->import_lo, r->import_hi, g, nullptr);
            // One bit a query, newest lowest, the last eight kept. History 00010101 followed by a
            // written query becomes 00101011: four bits set, so the pool turns hot for 32 turns
            // and starts over with an empty history.
            r->shist = (uint8_t)((r->shist << 1) | found);
            if (hot_on && __builtin_popcount(r->shist) >= 4) {
                r->shot = 32;
                r->shist = 0;
            }
        }
        j = e;
    }
}

// Fills the hole with the last entry, so a loop that unlists at i must look at i again. cap_lock
// held.
void unlist_at(int i)
{
    list[i]->cap_on = 0;
    list[i] = list[--nlist];
}

// Copies guest [a, b) of r into the call's run list.
void capture_run(PoolRec* r, uint64_t a, uint64_t b)
{
    // The call's time is split: allocation and list growth go to t_alloc, the guest copy to
    // t_copy.
    uint64_t t0 = plat_now_ns();
    uint8_t* d = (uint8_t*)malloc(b - a);
    if (!d)
        oom();
    mem_grow(&cruns, &ccruns, ncruns + 1, "shadow capture");
    uint64_t t1 = plat_now_ns();
    mem_copy_out(d, a, b - a);
    t_alloc += t1 - t0;
    t_copy += plat_now_ns() - t1;
    // From here the run owns d; it moves into a pack at the end of the capture and is freed with
    // it.
    cruns[ncruns++] = CapRun{r, a, b - a, d};
    c_bytes += b - a;
    c_runs++;
}

// Walks r's import range for pages newer than old that are not read traps;
// returns the runs found.
int capture_pool(PoolRec* r, uint64_t old)
{
    int found = 0;
    uint64_t run = 0;   // start of the current run, 0 none
    for (uint64_t x = r->import_lo; x < r->import_hi;) {
        uint64_t e = (x & ~(kRegion - 1)) + kRegion;
        if (e > r->import_hi)
            e = r->import_hi;
        c_walk++;
        // No page in this region can be newer than old, so the region is passed over whole and an
        // open run ends at its start.
        if (reg_max[x >> GEN_REGION_SHIFT] <= old || !gen_chunk[x >> GEN_CHUNK_SHIFT]) {
            if (run) {
                capture_run(r, run, x);
                found++;
            }
            run = 0;
            x = e;
            continue;
        }
        int wrote = 0;
        for (; x < e; x += kPage) {
            const uint64_t* s = gen_slot(x, 0);
            // Strictly newer than old: with old 7 and pages of generations 8, 9, 7, 8 from
            // 0x10000, the runs are [0x10000, 0x12000) and one starting at 0x13000. A trapped page
            // ends a run as an unwritten one does.
            int take = s && *s > old && !mem_trapped(x);
            wrote |= take;
            if (take && !run)
                run = x;
            if (!take && run) {
                capture_run(r, run, x);
                found++;
                run = 0;
            }
        }
        // An open run is not closed at a region's end, so one run may cross several regions.
        c_wregs += (uint64_t)wrote;
    }
    if (run) {
        capture_run(r, run, r->import_hi);
        found++;
    }
    return found;
}

// Frees what the pack points to, not the pack itself, which is an element of the caller's array.
void free_pack(CapPack* p)
{
    for (int i = 0; i < p->nruns; i++)
        free(p->runs[i].data);
    free(p->runs);
}

// The summary line; cap_lock held. Counters reset.
void summary_locked(void)
{
    // cap_log may ask for a line before any submit was counted; 1 avoids a division by zero.
    double subs = c_subs ? (double)c_subs : 1.0;
    rt_log("mem: submit captures since the last line: %llu submits, %.1f pools each, %.1f MiB captured, %.1f MiB "
           "applied, %.2f ms on the game thread (%.2f asking which pages were written in %.1f queries over %.1f MiB a "
           "submit, with %llu written pages between the pools; %.2f allocating and %.2f copying %llu runs), %d pools "
           "listed, %llu dropped, %d captures pending",
           (unsigned long long)c_subs, (double)c_pools / subs, (double)c_bytes / 1048576.0,
           (double)c_applied / 1048576.0, (double)t_total / 1e6, (double)t_query / 1e6, (double)c_queries / subs,
           (double)c_qbytes / 1048576.0 / subs, (unsigned long long)(c_bytes / kPage), (double)t_alloc / 1e6,
           (double)t_copy / 1e6, (unsigned long long)c_runs, nlist, (unsigned long long)c_dropped, npacks);
    c_subs = c_pools = c_bytes = c_applied = c_dropped = c_runs = c_walk = c_wregs = c_queries = c_qbytes = c_stray = 0;
    t_total = t_query = t_alloc = t_copy = 0;
}

}  // namespace

// Runs in stages: drop idle pools and snapshot the list, query and copy under gen_lock, then
// unlist untracked pools and append the pack. pool_lock stays held shared throughout because snap
// keeps bare record pointers across the gap in cap_lock.
void vk_mem_shadow_capture(uint64_t sub)
{
    if (!std::atomic_ref(s_live_n).load(std::memory_order_acquire))
        return;
    uint64_t t0 = plat_now_ns();
    read_mode();
    active = rt_knob_now(mode);
    // With the setting off but pools still listed, the call goes on so that the loop below can
    // empty the list.
    if (!active && !nlist_v.load(std::memory_order_acquire))
        return;
    plat_mutex_lock_shared(&pool_lock);
    plat_mutex_lock(&cap_lock);
    for (int i = 0; i < nlist;) {
        PoolRec* r = list[i];
        // touch_sub 0 exempts a pool from the idle limit. After an unlisting i stays put, since
        // another entry has moved into it.
        if (!active || (r->touch_sub && r->touch_sub + kDropAfter < sub)) {
            unlist_at(i);
            c_dropped++;
        } else {
            i++;
        }
    }
    nlist_v.store(nlist, std::memory_order_release);
    int n = nlist;
    if (n > csnap) {
        int c = 2 * n;
        PoolRec** s = (PoolRec**)realloc(snap, (size_t)c * sizeof *s);
        if (!s)
            oom();
        snap = s;
        uint8_t* t = (uint8_t*)realloc(tracked, (size_t)c);
        if (!t)
            oom();
        tracked = t;
        // Raised after both arrays have grown, as it is the capacity of each.
        csnap = c;
    }
    if (n)
        memcpy(snap, list, (size_t)n * sizeof *snap);
    plat_mutex_unlock(&cap_lock);

    ncruns = 0;
    if (n) {
        uint64_t tq = plat_now_ns();
        // Held exclusively from the query to the end of the walk, so the stamps can't change
        // between them.
        gen_lock_x();
        read_span();
        int hot_on = rt_knob_now(hot_mode);
        if (span_kib < 0) {
            shadow_query_pools(snap, tracked, n, hot_on);
            c_queries += (uint64_t)n;
            for (int k = 0; k < n; k++)
                c_qbytes += snap[k]->import_hi - snap[k]->import_lo;
        } else {
            query_spans(n, hot_on);
        }
        t_query += plat_now_ns() - tq;
        for (int k = 0; k < n; k++) {
            PoolRec* r = snap[k];
            if (!tracked[k])
                continue;
            // The walk takes pages newer than the previous capture's generation, and the next one
            // starts from here. With cgen 40 and queries raising gen_now to 43, pages stamped 41
            // to 43 are taken and cgen becomes 43.
            uint64_t old = r->cgen;
            r->cgen = gen_now;
            if (capture_pool(r, old))
                c_pools++;
            // The first submit whose writes were captured for this pool, set even when no page was
            // found written.
            if (r->cap_from == ~0ull)
                r->cap_from = sub;
        }
        plat_mutex_unlock(&gen_lock);
    }

    plat_mutex_lock(&cap_lock);
    for (int k = 0; k < n; k++) {
        if (tracked[k])
            continue;
        // Searched by pointer: the list may have been changed while cap_lock was released, so
        // snapshot indices no longer hold. A pool already gone from it finds no match.
        for (int i = 0; i < nlist; i++)
            if (list[i] == snap[k]) {
                unlist_at(i);
                c_dropped++;
                break;
            }
    }
    nlist_v.store(nlist, std::memory_order_release);
    // A submit without written pages leaves no pack.
    if (ncruns) {
        mem_grow(&packs, &cpacks, npacks + 1, "shadow capture");
        CapRun* runs = (CapRun*)malloc((size_t)ncruns * sizeof *runs);
        if (!runs)
            oom();
        memcpy(runs, cruns, (size_t)ncruns * sizeof *runs);
        packs[npacks++] = CapPack{sub, runs, ncruns};
        ncruns = 0;
    }
    c_subs++;
    t_total += plat_now_ns() - t0;
    if (c_subs >= kLinePeriod) {
        // Must come before summary_locked, which zeroes the counters it prints.
        rt_log("mem: submit captures, a submit: %.1f pools with a written page, %.1f MiB between them; %.1f regions of "
               "2 MiB under the pools, %.1f with a written page",
               (double)c_pools / (double)c_subs, (double)c_bytes / 1048576.0 / (double)c_subs,
               (double)c_walk / (double)c_subs, (double)c_wregs / (double)c_subs);
        summary_locked();
    }
    plat_mutex_unlock(&cap_lock);
    plat_mutex_unlock_shared(&pool_lock);
}

// Detaches the due packs under cap_lock and applies them after letting it go, so the copying
// doesn't hold up a capture.
void cap_apply(uint64_t sub)
{
    if (!std::atomic_ref(npacks).load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&cap_lock);
    int k = 0;
    // With packs of submits 10, 12 and 15 and sub 12, k becomes 2; the pack of 15 moves to the
    // front and waits.
    while (k < npacks && packs[k].sub <= sub)
        k++;
    CapPack* take = nullptr;
    if (k) {
        take = (CapPack*)malloc((size_t)k * sizeof *take);
        if (!take)
            oom();
        memcpy(take, packs, (size_t)k * sizeof *take);
        memmove(packs, packs + k, (size_t)(npacks - k) * sizeof *packs);
        std::atomic_ref(npacks).store(npacks - k, std::memory_order_release);
    }
    plat_mutex_unlock(&cap_lock);
    uint64_t applied = 0;
    // Oldest pack first, so where two submits wrote the same page the later bytes win.
    for (int i = 0; i < k; i++) {
        CapPack* p = &take[i];
        for (int j = 0; j < p->nruns; j++) {
            CapRun* run = &p->runs[j];
            if (!run->pool)
                continue;
            shadow_apply_run(run->pool, run->addr, run->addr + run->n, run->data);
            applied += run->n;
        }
        free_pack(p);
    }
    free(take);
    if (applied) {
        plat_mutex_lock(&cap_lock);
        c_applied += applied;
        plat_mutex_unlock(&cap_lock);
    }
}

// Moves the pools that aren't listed to the front and returns their count; the listed ones follow.
// With B alone listed, A B C D becomes A C D B and 3 is returned. Order within the listed part may
// change.
int cap_split(PoolRec** rs, int n)
{
    if (!nlist_v.load(std::memory_order_acquire))
        return n;
    int front = 0;
    for (int k = 0; k < n; k++)
        if (!rs[k]->cap_on) {
            PoolRec* t = rs[front];
            rs[front++] = rs[k];
            rs[k] = t;
        }
    return front;
}

void cap_activate(PoolRec** rs, int n)
{
    read_mode();
    if (!rt_knob_now(mode) || n <= 0)
        return;
    plat_mutex_lock(&cap_lock);
    // Room for the case that none of the n is listed yet.
    mem_grow(&list, &clist, nlist + n, "shadow capture");
    for (int k = 0; k < n; k++) {
        PoolRec* r = rs[k];
        // Also covers a pool given twice in rs, which would otherwise be listed twice.
        if (r->cap_on)
            continue;
        r->cap_on = 1;
        // No capture yet. Starting cgen at sgen makes the first capture take the pages stamped
        // after that generation.
        r->cap_from = ~0ull;
        r->cgen = r->sgen;
        list[nlist++] = r;
    }
    nlist_v.store(nlist, std::memory_order_release);
    plat_mutex_unlock(&cap_lock);
}

// Clears the pool from waiting runs instead of removing them: the packs keep their shape,
// cap_apply skips those runs, and their data is freed with the pack.
void cap_forget(PoolRec* r)
{
    plat_mutex_lock(&cap_lock);
    for (int i = 0; i < nlist; i++)
        if (list[i] == r) {
            unlist_at(i);
            break;
        }
    nlist_v.store(nlist, std::memory_order_release);
    for (int i = 0; i < npacks; i++)
        for (int j = 0; j < packs[i].nruns; j++)
            if (packs[i].runs[j].pool == r)
                packs[i].runs[j].pool = nullptr;
    plat_mutex_unlock(&cap_lock);
}

void cap_log(void)
{
    // Silent both when the setting is off and when it has not been read.
    if (std::atomic_ref(mode).load(std::memory_order_acquire) <= 0)
        return;
    plat_mutex_lock(&cap_lock);
    summary_locked();
    plat_mutex_unlock(&cap_lock);
}

// Waiting packs are discarded unapplied. The list and pack arrays keep their memory for reuse.
void cap_reset(void)
{
    plat_mutex_lock(&cap_lock);
    // Goes through unlist_at so that cap_on is cleared on each record.
    while (nlist)
        unlist_at(nlist - 1);
    nlist_v.store(0, std::memory_order_release);
    for (int i = 0; i < npacks; i++)
        free_pack(&packs[i]);
    std::atomic_ref(npacks).store(0, std::memory_order_release);
    // The next device reads the setting again and counts from 0.
    c_subs = c_pools = c_bytes = c_applied = c_dropped = c_runs = c_walk = c_wregs = c_queries = c_qbytes = c_stray = 0;
    t_total = t_query = t_alloc = t_copy = 0;
    std::atomic_ref(mode).store(-1, std::memory_order_release);
    span_kib = -2;
    plat_mutex_unlock(&cap_lock);
}

// Returns 0 for no pool at addr, 1 for a pool without smap, 2 for one with smap but not listed, 3
// when listed but the replay is before cap_from, 4 from cap_from on. With cap_from 20, replay
// submit 19 gives 3 and 20 gives 4; before the first capture cap_from is ~0, which gives 3.
int vk_mem_shadow_state(uint64_t addr)
{
    plat_mutex_lock_shared(&pool_lock);
    const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)addr, 1);
    const PoolRec* r = e ? (const PoolRec*)e->buf : nullptr;
    int st = 0;
    if (r) {
        st = r->smap ? 2 : 1;
        if (r->smap && std::atomic_ref(r->cap_on).load(std::memory_order_acquire))
            st = std::atomic_ref(vk_replay_submit).load(std::memory_order_relaxed) < std::atomic_ref(r->cap_from).load(std::memory_order_relaxed) ? 3 : 4;
    }
    plat_mutex_unlock_shared(&pool_lock);
    return st;
}
