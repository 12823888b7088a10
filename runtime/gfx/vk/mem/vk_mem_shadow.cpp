// Shadow storage: a CPU-visible pool the GPU sees through a host-visible copy
// of its guest pages. Before each submission part is handed to the queue the
// sync copies in the pages the CPU wrote since each touched pool's last sync
// (merged in, by bytes, over GPU writes still waiting for their write-back),
// and takes the merge bases of the writes of the part it prepares. The
// "vk shadow" thread does the same work early for pools touched while their
// submission is still being recorded.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

// Resolves put touched pools on one of two lists under touch_lock; the submission's sync or the
// early thread takes them off, asks which pages were written, turns the pages newer than the
// pool's last sync into runs and copies those in. Merge bases are taken after the copies, so that
// they hold the CPU's bytes too. shadow_lock serialises this work and guards the pending entries;
// where both locks are held, shadow_lock is taken first and touch_lock inside it. Pending GPU
// writes carry a part number, and the submission's sync closes the current part by advancing
// s_part. The first sync reads the settings and starts the early thread, which gives way to a
// waiting submission.
PlatMutex shadow_lock;
PlatMutex touch_lock;
PlatCond touch_cv;
int64_t s_live_n, s_live_bytes;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegion = 1ull << GEN_REGION_SHIFT;
constexpr int kMaxBases = 7;

// A half-open range [a, b) of guest addresses in one pool. Runs are gathered while gen_lock is
// held and copied after it is released.
struct SRun {
    PoolRec* r;
    uint64_t a, b;
};

// Number of submission syncs waiting for shadow_lock. The early thread reads it to leave listed
// pools to them instead of making them wait longer.
std::atomic<int32_t> sync_wants;
// Fence of the sync now running, under shadow_lock, so the copy helpers can report it without a
// parameter.
uint64_t sync_fence;

// Pools touched during recording with early syncs on; the early thread may take them one by one.
// Guarded by touch_lock.
PoolRec** stouch;
int nstouch, cstouch;
// Pools touched in the other cases; only the submission's sync takes these.
PoolRec** slate;
int nslate, cslate;

// The submission's joined list. It stays filled after sync_pools because the census looks up pools
// in it, so the early thread passes its own one-element array.
PoolRec** sbatch;
int cbatch;
uint8_t* strack;
int cstrack;
SRun* sruns;
int nsruns, csruns;

// -1 means not decided yet; shadow_reset puts both back to it.
int hot_mode = -1, any_mode = -1;
std::atomic<int> early_mode{-1};
// Bases the early thread took for the part still open. While it is above 0, plain copies must also
// update those bases through base_follow.
int n_early_base;
PlatThread* early_thread;

// Census counters (under shadow_lock unless atomic).
struct Census {
    uint64_t syncs, queries, bytes_in, untracked, gpu_only_bytes;
    uint64_t ns_cap, ns_query, ns_copy, ns_base, ns_wait, ns_early;
    uint64_t early_pools, early_bases;
    uint64_t bases, base_bytes, nobase, nobase_bytes, merged;
    // late splits the bytes of bases left to the submission's sync by cause: another part's write,
    // pool in this batch, neither. none splits the third case further.
    uint64_t late[3], none[5];
    uint64_t hot_syncs, hot_pages;
} cs;

[[noreturn]] void oom(void) { rt_fatal("vk: out of memory (shadow sync)"); }

const char* mode_words(int mode)
{
    return mode == 2 ? "in the B blocks" : mode == 3 ? "in the A blocks" : mode ? "on" : "off";
}

int early_now(void) { return rt_knob_now(early_mode.load(std::memory_order_acquire)); }

uint64_t wb_logged;   // s_wb_bytes at the last census line

uint64_t cpu_gen_of(uint64_t page)
{
    // A chunk that was never made reads as generation 0, which is never newer than a sync stamp,
    // so its pages count as not written by the CPU.
    const uint64_t* c = cpu_gen_chunk[page >> GEN_CHUNK_SHIFT];
    return c ? c[(page >> 12) & (GEN_CHUNK_PAGES - 1)] : 0;
}

void add_run(PoolRec* r, uint64_t a, uint64_t b)
{
    if (a >= b)
        return;
    // Joins only a range that starts exactly where the last one ended: [0x1000, 0x3000) then
    // [0x3000, 0x4000) becomes [0x1000, 0x4000).
    if (nsruns && sruns[nsruns - 1].r == r && sruns[nsruns - 1].b == a) {
        sruns[nsruns - 1].b = b;
        return;
    }
    mem_grow(&sruns, &csruns, nsruns + 1, "shadow sync");
    sruns[nsruns++] = SRun{r, a, b};
}

// Both ranges are half-open, so ranges that merely meet do not overlap.
int overlaps(const SRange& e, uint64_t a, uint64_t b) { return e.lo < b && a < e.hi; }

// The pending entry i overlaps an entry of another part.
int other_part_over(int i)
{
    const SRange& e = spend[i];
    for (int j = 0; j < nspend; j++)
        if (j != i && spend[j].part != e.part && overlaps(spend[j], e.lo, e.hi))
            return 1;
    return 0;
}

// Plain copy of guest [a, b) into r's shadow (no pending write over it).
void copy_plain(PoolRec* r, uint64_t a, uint64_t b, const uint8_t* src)
{
    // The bytes come from the caller's buffer and not from guest memory, so read traps do not
    // matter here and the whole range is copied.
    if (src) {
        memcpy(r->smap + (a - r->import_lo), src, b - a);
        shadow_flush(r, a, b);
        cs.bytes_in += b - a;
        if (n_early_base > 0)
            base_follow(r, a, b);
        return;
    }
    // Read-trapped pages hold GPU data guest memory has not received yet; the
    // shadow already has it.
    for (uint64_t x = a; x < b;) {
        int trapped = mem_trapped(x);
        uint64_t e = (x & ~(kPage - 1)) + kPage;
        // Extends the piece over pages with the same trap state. For [0x1800, 0x4000) with page
        // 0x2000 trapped, [0x1800, 0x2000) is copied, [0x2000, 0x3000) is passed over and [0x3000,
        // 0x4000) is copied.
        while (e < b && mem_trapped(e) == trapped)
            e += kPage;
        if (e > b)
            e = b;
        if (!trapped) {
            if (std::atomic_ref(race_on).load(std::memory_order_relaxed) > 0)
                race_wait(race_check(r, x, e, sync_fence, nullptr));
            watch_copy(r, x, e, sync_fence);
            mem_copy_out(r->smap + (x - r->import_lo), x, e - x);
            shadow_flush(r, x, e);
            cs.bytes_in += e - x;
            if (n_early_base > 0)
                base_follow(r, x, e);
        }
        x = e;
    }
}

// With the race diagnosis on: a copy of r's shadow bytes of [a, b) before a
// merge-in (kept for the next call), else null.
uint8_t* diag_before(const PoolRec* r, uint64_t a, uint64_t b)
{
    static uint8_t* buf;
    static uint64_t cap;
    if (std::atomic_ref(race_on).load(std::memory_order_relaxed) <= 0)
        return nullptr;
    // One buffer serves all calls and only grows, so a result is valid until the next call.
    // Callers hold shadow_lock.
    if (b - a > cap) {
        uint8_t* n = (uint8_t*)realloc(buf, b - a);
        if (!n)
            oom();
        buf = n;
        cap = b - a;
    }
    memcpy(buf, r->smap + (a - r->import_lo), b - a);
    return buf;
}

void early_main(void*);

void first_sync(void)
{
    // hot_mode doubles as the "already done" mark, so settings are read once until shadow_reset
    // sets it to -1 again.
    if (hot_mode >= 0)
        return;
    race_level();
    watch_init();
    lost_level();
    const VkMemKnobs& k = vk_mem_knobs();
    hot_mode = k.shadow_hot;
    rt_log("mem: hot shadow pools %s (QELT_SHADOW_HOT)", mode_words(hot_mode));
    int em = k.shadow_early;
    early_mode.store(em, std::memory_order_release);
    // The thread never returns and shadow_reset leaves it running, so a later first sync must not
    // start a second one.
    if (em && !early_thread) {
        PlatThread* t = plat_thread_new(early_main, nullptr, "vk shadow");
        if (!t)
            rt_fatal("vk: cannot start the shadow thread");
        std::atomic_ref(early_thread).store(t, std::memory_order_release);
    }
    rt_log("mem: early shadow syncs %s (QELT_SHADOW_EARLY)", mode_words(em));
}

// touch_lock held: the pools just taken off the touch lists are no longer
// listed. Cleared as they leave the list, before their sync queries the
// pages: a resolve that reads the flag still set (it skips the touch) comes
// before the take, so the sync's query sees every CPU write made before it.
// Cleared after the sync instead, a resolve during it would skip the touch
// of a write made after the query and the pool miss its next sync.
void unmark_taken(PoolRec* const* rs, int n)
{
    for (int k = 0; k < n; k++)
        std::atomic_ref(rs[k]->stouched).store(0, std::memory_order_release);
}

void early_main(void*)
{
    plat_mutex_lock(&touch_lock);
    for (;;) {
        // The 50 ms timeout matters because early_now can change without a signal; the loop then
        // notices by itself.
        while ((!nstouch && !want_new.load(std::memory_order_acquire)) || !early_now())
            plat_cond_wait_ns(&touch_cv, &touch_lock, 50000000ull);
        // touch_lock is dropped before shadow_lock is taken, because the rest of the code takes
        // them in the opposite order and holding on would deadlock.
        plat_mutex_unlock(&touch_lock);
        int waiting = sync_wants.load(std::memory_order_acquire);
        plat_mutex_lock(&shadow_lock);
        // Checked both before and after getting the lock: a submission that was waiting at either
        // moment will take the whole list itself, so the pool stays listed.
        if (!waiting && !sync_wants.load(std::memory_order_acquire)) {
            PoolRec* r = nullptr;
            uint64_t rf = 0;
            plat_mutex_lock(&touch_lock);
            // The list may have been emptied since the wait. One pool is taken per pass, so that
            // shadow_lock is free between pools and a submission can get in.
            if (nstouch) {
                r = stouch[--nstouch];
                // Read before touch_lock is released, since shadow_touch writes sfence under that
                // lock when it lists the pool again.
                rf = r->sfence;
                unmark_taken(&r, 1);
            }
            plat_mutex_unlock(&touch_lock);
            if (r) {
                uint64_t t0 = plat_now_ns();
                sdone_drain();
                sync_fence = rf;
                PoolRec* one[1] = {r};
                sync_pools(one, 1, rf, std::atomic_ref(vk_replay_submit).load(std::memory_order_relaxed));
                cs.early_pools++;
                cs.ns_early += plat_now_ns() - t0;
            }
        }
        want_new.store(0, std::memory_order_release);
        spend_take();
        if (n_want) {
            if (any_mode < 0) {
                any_mode = vk_mem_knobs().early_base_any;
                rt_log("mem: early merge bases before the pool's sync %s (QELT_EARLY_BASE_ANY)",
                       mode_words(any_mode));
            }
            int any = rt_knob_now(any_mode);
            for (int i = 0; i < nspend && n_want > 0; i++) {
                SRange& e = spend[i];
                if (e.part != s_part || !e.merge || e.btried || !e.pool)
                    continue;
                // Unless the knob allows any pool, a base is taken early only if its pool is
                // already synced for the entry's fence and has not been listed again. Otherwise a
                // copy still to come would change the bytes under the base.
                if (!any && (e.pool->ssub != e.fence || std::atomic_ref(e.pool->stouched).load(std::memory_order_relaxed)))
                    continue;
                int other = 0;
                // Looks for an overlapping write of another part: 2 if some such write has exactly
                // the same range, else 1 for a partial overlap. A 2 wins in whatever order the
                // entries come.
                for (int j = 0; j < nspend; j++)
                    if (j != i && spend[j].part != e.part && overlaps(spend[j], e.lo, e.hi))
                        other = spend[j].lo == e.lo && spend[j].hi == e.hi ? 2 : (other ? other : 1);
                if (other) {
                    // The entry stays untried, so the submission's sync takes its base. The mark
                    // is kept only to sort the census.
                    e.eother = (uint8_t)other;
                    continue;
                }
                take_base(i);
                if (e.mbase || e.lazy) {
                    n_early_base++;
                    cs.early_bases++;
                }
            }
        }
        plat_mutex_unlock(&shadow_lock);
        plat_mutex_lock(&touch_lock);
    }
}

}  // namespace

// ---- Creation ------------------------------------------------------------------------

int shadow_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size)
{
    // Rounds outwards to whole pages: 0x1000 bytes at 0x1234 give lo 0x1000, hi 0x3000 and n
    // 0x2000.
    uint64_t lo = addr & ~(kPage - 1), hi = (addr + size + kPage - 1) & ~(kPage - 1), n = hi - lo;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = n;
    bi.usage = pool_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    shadow_alloc_flags(c, &ai);
    VmaAllocationInfo info{};
    VkResult res = vmaCreateBuffer(c->vma, &bi, &ai, &r->buf, &r->salloc, &info);
    if (res != VK_SUCCESS || !info.pMappedData) {
        // A buffer that was created but not mapped is of no use as a shadow and must be destroyed
        // here, as the handles are cleared below.
        if (res == VK_SUCCESS)
            vmaDestroyBuffer(c->vma, r->buf, r->salloc);
        rt_log("vk: pool %#llx+%#llx: shadow allocation failed (%d)", (unsigned long long)addr,
               (unsigned long long)size, (int)res);
        r->buf = VK_NULL_HANDLE;
        r->salloc = VK_NULL_HANDLE;
        return 0;
    }
    r->import_lo = lo;
    r->import_hi = hi;
    r->smap = (uint8_t*)info.pMappedData;
    shadow_alloc_note(c, r);
    gen_lock_x();
    // Stamped before the copy. A page written during the copy gets a later generation from the
    // next query and is copied again; a stamp taken afterwards could hide that write.
    r->sgen = gen_now;
    plat_mutex_unlock(&gen_lock);
    mem_copy_out(r->smap, lo, n);
    vk_pool_diag_note(r->flags, 0, n);
    shadow_flush(r, lo, hi);
    plat_mutex_lock(&shadow_lock);
    // While this count is 0, the sync and the census return without taking shadow_lock.
    s_live_n++;
    s_live_bytes += (int64_t)n;
    plat_mutex_unlock(&shadow_lock);
    n_imports.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int shadow_early_live(void) { return std::atomic_ref(early_thread).load(std::memory_order_acquire) && early_now(); }

// ---- Listing -------------------------------------------------------------------------

void shadow_touch(PoolRec* r)
{
    uint64_t f = wb_recording_fence();
    // Already synced for the fence being recorded. The acquire pairs with the release store at the
    // end of sync_pools, so the caller also sees the copied bytes.
    if (f && f == std::atomic_ref(r->ssub).load(std::memory_order_acquire))
        return;
    int early = f && early_now();
    plat_mutex_lock(&touch_lock);
    // The flag keeps a pool on at most one list, once. A pool already listed keeps its place and
    // its earlier sfence.
    if (!std::atomic_ref(r->stouched).load(std::memory_order_relaxed)) {
        if (early) {
            mem_grow(&stouch, &cstouch, nstouch + 1, "shadow sync");
            stouch[nstouch++] = r;
            r->sfence = f;
            plat_cond_signal(&touch_cv);
        } else {
            mem_grow(&slate, &cslate, nslate + 1, "shadow sync");
            slate[nslate++] = r;
        }
        std::atomic_ref(r->stouched).store(1, std::memory_order_relaxed);
    }
    plat_mutex_unlock(&touch_lock);
}

// ---- The sync -------------------------------------------------------------------------

void shadow_query_pools(PoolRec** rs, uint8_t* tracked, int n, int hot_on)
{
    for (int k = 0; k < n; k++) {
        PoolRec* r = rs[k];
        int hot = hot_on && r->shot > 0;
        ww_peek = hot;
        // A generation of its own for each pool, so that reg_max equal to g below means this very
        // query found a write in the block.
        uint64_t g = ++gen_now;
        // Generations are only kept below GEN_TOP; a pool reaching past it is not queried and
        // counts as untracked.
        int ok = r->import_hi <= GEN_TOP;
        // Runs of consecutive unfrozen 2 MiB blocks.
        for (uint64_t x = r->import_lo; ok && x < r->import_hi;) {
            uint64_t e = (x & ~(kRegion - 1)) + kRegion;
            if (gen_frozen(x)) {
                x = e;
                continue;
            }
            while (e < r->import_hi && !gen_frozen(e))
                e += kRegion;
            if (e > r->import_hi)
                e = r->import_hi;
            cs.queries++;
            // One failed query clears ok, which ends the loop and makes the whole pool untracked.
            ok &= query_stamp(x, e, g);
            x = e;
        }
        tracked[k] = (uint8_t)ok;
        int found = 0;
        uint64_t pages = 0;
        if (ok) {
            for (uint64_t x = r->import_lo & ~(kRegion - 1); x < r->import_hi; x += kRegion)
                if (reg_max[x >> GEN_REGION_SHIFT] == g) {
                    found = 1;
                    // The history only needs to know that something was written, so the first
                    // block found is enough. A hot pool goes on to count its pages for the census.
                    if (!hot)
                        break;
                    uint64_t lo = x > r->import_lo ? x : r->import_lo;
                    uint64_t hi = x + kRegion < r->import_hi ? x + kRegion : r->import_hi;
                    for (uint64_t p = lo; p < hi; p += kPage) {
                        const uint64_t* s = gen_slot(p, 0);
                        pages += s && *s == g;
                    }
                }
        }
        if (hot) {
            r->shot--;
            cs.hot_syncs++;
            cs.hot_pages += pages;
        } else {
            // One bit per sync for the last eight, newest lowest. With 00010101 and a write found,
            // it becomes 00101011: four bits set, so the pool is hot for its next 32 syncs. The
            // history then starts from 0, and the pool must qualify anew when they run out.
            r->shist = (uint8_t)((r->shist << 1) | found);
            if (hot_on && __builtin_popcount(r->shist) >= 4) {
                r->shot = 32;
                r->shist = 0;
            }
        }
    }
    ww_peek = 0;
}

// Brings the pools in rs up to date for fence. The caller holds shadow_lock and has already taken
// the pools off the lists. Writes are found and runs built under gen_lock; the copies follow
// without it.
void sync_pools(PoolRec** rs, int n, uint64_t fence, uint64_t sub)
{
    uint64_t t0 = plat_now_ns();
    gen_lock_x();
    // Only the first len pools are queried and copied here. The others still get touch_sub and
    // ssub below.
    int len = cap_split(rs, n);
    mem_grow(&strack, &cstrack, n, "shadow sync");
    int hot_on = rt_knob_now(hot_mode);
    shadow_query_pools(rs, strack, len, hot_on);
    uint64_t t1 = plat_now_ns();
    cs.ns_query += t1 - t0;
    int cpu_only = rt_knob_now(shadow_cpu_gen);
    nsruns = 0;
    for (int k = 0; k < len; k++) {
        PoolRec* r = rs[k];
        uint64_t old = r->sgen;
        // gen_now is at least as high as every generation given out in this batch. From 10, three
        // pools are queried with 11, 12 and 13 and all store 13; the next query uses 14 or more,
        // so nothing found later is missed.
        r->sgen = gen_now;
        cs.syncs++;
        if (!strack[k]) {
            cs.untracked++;
            add_run(r, r->import_lo, r->import_hi);
            continue;
        }
        uint64_t run = 0;   // start of the current run, 0 none
        for (uint64_t x = r->import_lo; x < r->import_hi;) {
            uint64_t e = (x & ~(kRegion - 1)) + kRegion;
            if (e > r->import_hi)
                e = r->import_hi;
            // No page in this block is newer than the last sync, so it is passed over whole and an
            // open run ends at its start.
            if (reg_max[x >> GEN_REGION_SHIFT] <= old || !gen_chunk[x >> GEN_CHUNK_SHIFT]) {
                if (run)
                    add_run(r, run, x);
                run = 0;
                x = e;
                continue;
            }
            for (; x < e; x += kPage) {
                const uint64_t* s = gen_slot(x, 0);
                int take = 0;
                if (s && *s > old) {
                    // The page has a new stamp; the CPU generation tells a CPU write from a mere
                    // GPU write-back. The latter is copied too unless shadow_cpu_gen is on, and is
                    // counted either way.
                    if (cpu_gen_of(x) > old) {
                        take = 1;
                    } else {
                        cs.gpu_only_bytes += kPage;
                        take = !cpu_only;
                    }
                }
                if (take && !run)
                    run = x;
                if (!take && run) {
                    add_run(r, run, x);
                    run = 0;
                }
            }
        }
        // Pages written up to the very end leave the run open, so it is closed here.
        if (run)
            add_run(r, run, r->import_hi);
    }
    cap_activate(rs, len);
    for (int k = 0; k < n; k++)
        rs[k]->touch_sub = sub;
    plat_mutex_unlock(&gen_lock);
    for (int i = 0; i < nsruns; i++)
        shadow_copy(sruns[i].r, sruns[i].a, sruns[i].b, 0, nullptr);
    nsruns = 0;
    // Synced for fence once the copies are in: a thread that reads ssub
    // (acquire) at fence reads the copied bytes. Before them, a touch at
    // fence lists the pool again rather than being skipped.
    for (int k = 0; k < n; k++)
        std::atomic_ref(rs[k]->ssub).store(fence, std::memory_order_release);
    cs.ns_copy += plat_now_ns() - t1;
}

// Called for each submission part: takes both lists, syncs those pools, closes the current part
// and takes the merge bases still lacking for its writes. Returns at once when no shadow exists.
void vk_mem_shadow_sync(uint64_t fence)
{
    if (!std::atomic_ref(s_live_n).load(std::memory_order_acquire))
        return;
    uint64_t t0 = plat_now_ns();
    // Announced before blocking on the lock, so that the early thread stands back while this one
    // waits.
    sync_wants.fetch_add(1, std::memory_order_acq_rel);
    plat_mutex_lock(&shadow_lock);
    sync_wants.fetch_sub(1, std::memory_order_acq_rel);
    uint64_t t1 = plat_now_ns();
    cs.ns_wait += t1 - t0;
    sdone_drain();
    sync_fence = fence;
    first_sync();
    uint64_t sub = std::atomic_ref(vk_replay_submit).load(std::memory_order_relaxed);
    cap_apply(sub);
    uint64_t t2 = plat_now_ns();
    cs.ns_cap += t2 - t1;

    plat_mutex_lock(&touch_lock);
    int n = nstouch + nslate;
    if (n > cbatch) {
        // Grows by doubling from 16: for 40 pools, 16 becomes 32 and then 64.
        int c = cbatch ? cbatch : 16;
        while (c < n)
            c *= 2;
        PoolRec** b = (PoolRec**)realloc(sbatch, (size_t)c * sizeof *b);
        if (!b)
            oom();
        sbatch = b;
        cbatch = c;
    }
    if (nstouch)
        memcpy(sbatch, stouch, (size_t)nstouch * sizeof *sbatch);
    if (nslate)
        memcpy(sbatch + nstouch, slate, (size_t)nslate * sizeof *sbatch);
    // The lists are emptied and the flags cleared under one hold of touch_lock, so a touch sees a
    // pool either listed and marked or neither.
    nstouch = nslate = 0;
    unmark_taken(sbatch, n);
    plat_mutex_unlock(&touch_lock);
    if (n)
        sync_pools(sbatch, n, fence, sub);

    plat_mutex_lock(&touch_lock);
    spend_take_locked();
    uint64_t p = s_part;
    // Closes part p. The last noted writes are taken under the same lock, so none of them falls
    // between the two parts. From here on shadow_copy treats part p's writes as earlier ones to
    // merge over.
    s_part = p + 1;
    plat_mutex_unlock(&touch_lock);

    uint64_t t3 = plat_now_ns(), now = t3;
    for (int i = 0; i < nspend; i++) {
        SRange& e = spend[i];
        // Skips entries whose base was already tried, here or by the early thread.
        if (e.part != p || !e.merge || e.btried)
            continue;
        uint64_t bytes = e.hi - e.lo;
        take_base(i);
        // The first cause that applies gets the bytes: another part's overlapping write, then a
        // pool that was still in this batch, then neither.
        if (other_part_over(i)) {
            cs.late[0] += bytes;
            continue;
        }
        int in_batch = 0;
        for (int k = 0; k < n && !in_batch; k++)
            in_batch = sbatch[k] == e.pool;
        if (in_batch) {
            cs.late[1] += bytes;
            continue;
        }
        cs.late[2] += bytes;
        uint64_t age = now - e.tnote;
        // The early thread's mark goes before age. An unmarked write noted 1.2 ms before the sync
        // lands in slot 3, between 0.5 and 2 ms.
        int slot = e.eother == 2 ? 0 : e.eother == 1 ? 1 : age < 500000 ? 2 : age < 2000000 ? 3 : 4;
        cs.none[slot] += bytes;
    }
    cs.ns_base += plat_now_ns() - t3;
    n_early_base = 0;
    n_want = 0;
    if (std::atomic_ref(lost_on).load(std::memory_order_relaxed) > 0)
        lost_check();
    plat_mutex_unlock(&shadow_lock);
}

// ---- Copies, bases -------------------------------------------------------------------------

void shadow_copy(PoolRec* r, uint64_t a, uint64_t b, int i, const uint8_t* src)
{
    if (a >= b || !r->smap)
        return;
    for (; i < nspend; i++) {
        const SRange& e = spend[i];
        if (e.pool != r || !overlaps(e, a, b))
            continue;
        if (e.merge && e.part == s_part)
            continue;   // its base is taken after the copy
        uint64_t f = a > e.lo ? a : e.lo, g = b < e.hi ? b : e.hi;
        int continue_skip = 1;   // the overlap is left alone
        if (e.merge) {
            // One slot more than kMaxBases, because a lazy base with a check buffer adds two
            // entries after the limit was tested once.
            uint8_t* bases[kMaxBases + 1];
            uint64_t blo[kMaxBases + 1];
            int nb = 0, ok = 1;
            for (int j = 0; j < nspend && ok; j++) {
                SRange& o = spend[j];
                if (o.pool != r || !overlaps(o, f, g) || (o.merge && o.part == s_part))
                    continue;
                // Each earlier write over the overlap must cover all of it and have a base. For
                // [0x2000, 0x3000), another write at [0x2800, 0x3800) starts too late, so nothing
                // is merged.
                if (o.lo > f || o.hi < g || (!o.mbase && !o.lazy) || nb >= kMaxBases) {
                    ok = 0;
                    break;
                }
                if (o.lazy) {
                    // The lazy buffer has to be filled for this range before its bytes can serve
                    // as a base.
                    lazy_materialize(o.lazy, f, g);
                    bases[nb] = o.lazy->buf;
                    blo[nb++] = o.lazy->lo;
                    if (o.lazy->check) {
                        bases[nb] = o.lazy->check;
                        blo[nb++] = o.lazy->lo;
                    }
                } else {
                    bases[nb] = o.mbase;
                    blo[nb++] = o.lo;
                }
            }
            if (ok) {
                // The merge reads what the GPU wrote into the shadow, so the CPU's view is
                // invalidated before it.
                shadow_inval(r, f, g);
                uint8_t* before = diag_before(r, f, g);
                uint64_t over = std::atomic_ref(merge_over).load(std::memory_order_relaxed);
                uint64_t w = merge_in(r, f, g, bases, blo, nb, src ? src + (f - a) : nullptr);
                if (w) {
                    shadow_flush(r, f, g);
                    cs.merged += w;
                }
                if (before)
                    race_check(r, f, g, sync_fence, before);
                watch_event("merge-in", f, g, sync_fence, w);
                if (std::atomic_ref(merge_over).load(std::memory_order_relaxed) != over)
                    watch_event("merge-in over the GPU's", f, g, sync_fence,
                                std::atomic_ref(merge_over).load(std::memory_order_relaxed) - over);
                continue_skip = 0;
            }
        }
        // Otherwise the GPU's pending bytes stay in the shadow.
        if (continue_skip) {
            lost_skip(r, f, g, e.part != s_part);
            watch_event("skip (pending)", f, g, e.fence, g - f);
        }
        // Entries before i were already found not to matter for [a, b), so they cannot matter for
        // its parts either and the search goes on from i + 1. For [0x1000, 0x5000) over a write at
        // [0x2000, 0x3000), the right part starts 0x2000 bytes into src.
        if (a < e.lo)
            shadow_copy(r, a, e.lo, i + 1, src);
        if (e.hi < b)
            shadow_copy(r, e.hi, b, i + 1, src ? src + (e.hi - a) : nullptr);
        return;
    }
    copy_plain(r, a, b, src);
}

void shadow_apply_run(PoolRec* r, uint64_t a, uint64_t b, const uint8_t* src) { shadow_copy(r, a, b, 0, src); }

// Takes the merge base of pending write i: the shadow's bytes as they stand before the GPU's
// write. It must run after the copies for that write's pool, or base_follow has to bring the base
// up to date. The caller holds shadow_lock.
void take_base(int i)
{
    SRange& e = spend[i];
    // Set even if no base results, so that each entry is tried once and counted once.
    e.btried = 1;
    if (e.pool) {
        int alone = 1;
        // A lazy base is tried only when no other pending entry overlaps the range. Otherwise, or
        // if lazy_take gives none, a normal base is taken.
        for (int j = 0; j < nspend && alone; j++)
            alone = j == i || !overlaps(spend[j], e.lo, e.hi);
        if (alone && lazy_base_on())
            e.lazy = lazy_take(e.pool, e.lo, e.hi);
        if (!e.lazy)
            e.mbase = merge_base(e.pool, e.lo, e.hi);
    }
    if (e.mbase || e.lazy) {
        cs.bases++;
        cs.base_bytes += e.hi - e.lo;
        n_mbase++;
    } else {
        cs.nobase++;
        cs.nobase_bytes += e.hi - e.lo;
    }
    n_want--;
}

// Repeats a copy-in in the bases already taken for the open part. Without it, the CPU bytes just
// copied would differ from the base and pass for bytes the GPU wrote. Call it after the shadow has
// the new bytes, since it reads them from there.
void base_follow(PoolRec* r, uint64_t a, uint64_t b)
{
    for (int i = 0; i < nspend; i++) {
        SRange& e = spend[i];
        if (e.pool != r || e.part != s_part || (!e.mbase && !e.lazy) || !overlaps(e, a, b))
            continue;
        uint64_t f = a > e.lo ? a : e.lo, g = b < e.hi ? b : e.hi;
        const uint8_t* from = r->smap + (f - r->import_lo);
        if (e.lazy) {
            lazy_materialize(e.lazy, f, g);
            memcpy(e.lazy->buf + (f - e.lazy->lo), from, g - f);
            // The check buffer is passed to the merge as a base as well, so it needs the same
            // bytes.
            if (e.lazy->check)
                memcpy(e.lazy->check + (f - e.lazy->lo), from, g - f);
        } else {
            memcpy(e.mbase + (f - e.lo), from, g - f);
        }
    }
}

// ---- Forget, reset, census -------------------------------------------------------------

namespace {

void unlist(PoolRec** list, int* n, const PoolRec* r)
{
    int k = 0;
    for (int i = 0; i < *n; i++)
        if (list[i] != r)
            list[k++] = list[i];
    *n = k;
}

}  // namespace

// Drops every reference to r before the pool goes away: its place on the lists, its captures, and
// the bases of its pending writes. Both locks are held while unlisting, so no sync can be using
// the pool meanwhile.
void shadow_forget(PoolRec* r)
{
    plat_mutex_lock(&shadow_lock);
    plat_mutex_lock(&touch_lock);
    unlist(stouch, &nstouch, r);
    unlist(slate, &nslate, r);
    std::atomic_ref(r->stouched).store(0, std::memory_order_relaxed);
    // Writes just noted are taken in first, so that the loop below finds those of r too.
    spend_take_locked();
    plat_mutex_unlock(&touch_lock);
    cap_forget(r);
    for (int i = 0; i < nspend; i++) {
        SRange& e = spend[i];
        if (e.pool != r)
            continue;
        if (e.lazy) {
            lazy_free(e.lazy);
            e.lazy = nullptr;
            n_mbase--;
        }
        if (e.mbase) {
            free(e.mbase);
            e.mbase = nullptr;
            n_mbase--;
        }
        // The entry itself stays in the array; a null pool makes the copy and base code pass over
        // it.
        e.pool = nullptr;
    }
    if (r->smap) {
        s_live_n--;
        s_live_bytes -= (int64_t)(r->import_hi - r->import_lo);
    }
    plat_mutex_unlock(&shadow_lock);
}

void shadow_reset(void)
{
    plat_mutex_lock(&shadow_lock);
    plat_mutex_lock(&touch_lock);
    // The flags must go with the lists: a pool left marked but unlisted would never be listed
    // again.
    for (int i = 0; i < nstouch; i++)
        std::atomic_ref(stouch[i]->stouched).store(0, std::memory_order_relaxed);
    for (int i = 0; i < nslate; i++)
        std::atomic_ref(slate[i]->stouched).store(0, std::memory_order_relaxed);
    nstouch = nslate = 0;
    plat_mutex_unlock(&touch_lock);
    wback_reset();
    cap_reset();
    shadow_nc_reset();
    s_live_n = 0;
    s_live_bytes = 0;
    // The next device decides the modes again from its settings, says their
    // lines again, and its first census line counts only its own syncs.
    hot_mode = any_mode = -1;
    early_mode.store(-1, std::memory_order_release);
    cs = Census{};
    // The written-back total is reported as a difference, so the next device starts from the
    // current value.
    wb_logged = s_wb_bytes;
    plat_mutex_unlock(&shadow_lock);
}

void shadow_log(uint64_t frame)
{
    if (!std::atomic_ref(s_live_n).load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&shadow_lock);
    sdone_drain();
    const double M = 1048576.0;
    uint64_t tnow = 0, ttrapped = 0, tacc = 0, tother = 0;
    mem_trap_stats(&tnow, &ttrapped, &tacc, &tother);
    int pending = 0;
    for (int i = 0; i < nspend; i++)
        pending += spend[i].pool != nullptr;
    // Early syncs are left out of the sum because their time is already inside the query and copy
    // steps; waiting for the lock is left out too.
    double ms = (cs.ns_cap + cs.ns_query + cs.ns_copy + cs.ns_base) / 1e6;
    uint64_t wb = s_wb_bytes - wb_logged;
    wb_logged = s_wb_bytes;
    rt_log("mem: shadow at frame %llu: %lld pools %.1f MiB; since the last: %llu pool syncs, %llu queries, %.1f MiB "
           "copied in (%llu untracked), %.1f MiB written back, %.2f ms, %d GPU writes pending; read traps: %llu pages "
           "now, %.1f MiB trapped, filled %.1f MiB on access and %.1f MiB by a thaw; %.1f MiB listed for a copy in "
           "with only a GPU write-back since",
           (unsigned long long)frame, (long long)s_live_n, s_live_bytes / M, (unsigned long long)cs.syncs,
           (unsigned long long)cs.queries, cs.bytes_in / M, (unsigned long long)cs.untracked, wb / M, ms,
           pending, (unsigned long long)tnow, ttrapped / M, tacc / M, tother / M, cs.gpu_only_bytes / M);
    rt_log("mem: shadow sync by step since the last line, ms: captures applied %.2f, queries %.2f, copies in %.2f, "
           "merge bases %.2f; waiting for shadow_lock %.2f; early syncs %.2f (%llu pools, in the steps above; %llu "
           "early bases)",
           cs.ns_cap / 1e6, cs.ns_query / 1e6, cs.ns_copy / 1e6, cs.ns_base / 1e6, cs.ns_wait / 1e6,
           cs.ns_early / 1e6, (unsigned long long)cs.early_pools, (unsigned long long)cs.early_bases);
    if (wb_merge_on()) {
        rt_log("mem: shadow merge since the last line: %llu written ranges with a base (%.1f MiB), %llu over %llu MiB "
               "without, %.1f KiB merged in; the sync's own bases %.1f MiB held back by another part's write, %.1f by "
               "a pool the early thread had not synced, %.1f by none",
               (unsigned long long)cs.bases, cs.base_bytes / M, (unsigned long long)cs.nobase,
               (unsigned long long)(cs.nobase_bytes >> 20), cs.merged / 1024.0, cs.late[0] / M, cs.late[1] / M,
               cs.late[2] / M);
        lazy_log();
        rt_log("mem: shadow bases by none, MiB: left by the early thread for a write over them gone by the sync %.1f "
               "(the same range's) and %.1f (another's); never seen, noted < 0.5 ms before the sync %.1f, < 2 ms "
               "%.1f, earlier %.1f",
               cs.none[0] / M, cs.none[1] / M, cs.none[2] / M, cs.none[3] / M, cs.none[4] / M);
    }
    cap_log();
    merge_census_log();
    race_log(frame);
    if (rt_knob_now(hot_mode))
        rt_log("mem: hot shadow pools since the last line: %llu syncs without protecting, %llu written pages copied",
               (unsigned long long)cs.hot_syncs, (unsigned long long)cs.hot_pages);
    // Cleared only after all the lines are printed, still under shadow_lock, so no sync's counts
    // are lost between two reports.
    cs = Census{};
    plat_mutex_unlock(&shadow_lock);
}
