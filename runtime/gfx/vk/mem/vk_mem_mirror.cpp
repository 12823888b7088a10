// Device-local mirrors of pools used as buffers. A pool that a submission
// binds as a buffer gets a copy in device-local memory, which the GPU reads
// and writes instead of the pool's own buffer (an import of guest memory or a
// shadow). Pages the write watch finds changed are copied into the mirror at
// the start of each submission that uses it; ranges the GPU writes into the
// mirror go back to the pool's buffer at the submission's end (whole copies
// here, or the GPU merge of vk_mem_mmerge.cpp). Verify mode compares sampled
// mirror pages with guest memory once each submission completed.
//
// Locks: use_lock (creation, the pending and write-back lists) before
// pool_lock before gen_lock; a sync holds its record's stripe lock, takes
// gen_lock, lets it go, then takes flush_lock and use_lock one after the
// other. retire_lock and mirror_stat_lock are taken alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"


namespace {

// Keeps a pool's mirror current around each submission. vk_mem_mirror_begin numbers the
// submission; the first vk_mem_use of a pool then makes its mirror or syncs it, queues the changed
// pages and points the span at the mirror. vk_mem_gpu_wrote queues ranges the GPU writes,
// vk_mem_mirror_prologue records the queued uploads and vk_mem_mirror_end the write-backs. A
// record's mstate drives all this: 0 is undecided, 1 has a live mirror, 2 stays on its own buffer.
// Page stamps newer than the record's mgen tell what changed.
constexpr uint64_t kPage = 4096;
// Page stamps are also summed up per region of this size, which lets a sync pass over unchanged
// regions without looking at their pages.
constexpr uint64_t kRegion = 1ull << GEN_REGION_SHIFT;
constexpr double kMiB = 1048576.0;
// These two limits bound what verify mode copies and compares for one submission.
constexpr uint64_t kVerifyBytes = 4ull << 20;
constexpr int kVerifySamples = 64;

// A byte range of one pool; off counts from the record's import_lo and not from a guest address.
struct MRange {
    PoolRec* r;
    uint64_t off, size;
};

// Statistics of one submission, summed into macc at each end.
struct MirrorAcc {
    // vk_mem_mirror_end adds this struct up as a plain array of uint64_t, so every field must keep
    // that type.
    uint64_t subs, syncs, upload_bytes, upload_copies, first_n, first_bytes, wb_bytes, wb_copies, wb_ranges;
    uint64_t presnap_queries, sync_queries, presnap_t, sync_t, prologues, presnap_bytes, reup_bytes, gpu_kept_bytes;
};

// One stretch of a mirror copied out for comparison; dst is its place in the read-back buffer.
struct VSample {
    PoolRec* r;
    uint64_t lo, off, len, dst;
    // The record's generation when sampled. A page stamped later may differ from the mirror
    // rightly and is not counted as a mismatch.
    uint64_t mgen;
};
// Heap-allocated by verify_record and handed to verify_cb, which destroys the buffer and frees the
// job.
struct VJob {
    uint32_t sub;
    int n;
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t* map;
    VSample s[kVerifySamples];
};

// ---- module state ----
PoolRec** mlist;
// The live mirrors, sorted by import_lo. The list grows under pool_lock held exclusive, and its
// walkers hold the lock shared.
int nm, mcap;
// The current submission's number. It is 0 only before the first one begins, which lets 0 in a
// record mean "not used yet".
std::atomic<uint32_t> msub;
uint32_t mepoch;

// New uploads go to pend. The prologue swaps it with psend and records from there without holding
// use_lock.
MRange *pend, *psend;
int npend, cpend, csend;
// Ranges the GPU wrote into mirrors in this submission, emptied at its end.
MRange* wbl;
int nwbl, cwbl;
// The ranges of the submission before, kept only with QELT_MIRROR_REUP and read only for a
// statistic.
MRange* wbprev;
int nwbprev, cwbprev;
PoolRec** retiring;
int nretiring, cretiring;
// mm_active is fixed once per submission, so that noting a range and ending the submission agree
// on which path the range takes.
int mm_active, mm_inited;
// Scratch array shared by all copy_ranges calls, so two of them must not run at once.
VkBufferCopy* mregions;
int cmregions;

PlatMutex use_lock, flush_lock, retire_lock, mirror_stat_lock;
PlatMutex sync_stripes[64];

// mrep collects the submission being built. Its end folds it into macc, which mirror_log takes and
// clears.
MirrorAcc mrep, macc;
std::atomic<int64_t> m_live_n, m_live_bytes;
// Indexed by where the mirror was placed: 0 a new allocation, 1 free space in VMA's blocks, 2 the
// texture pool.
std::atomic<int64_t> m_made_n[3], m_made_bytes[3];
// Indexed like kReason.
std::atomic<int64_t> m_refused_n[4], m_refused_bytes[4];
std::atomic<int64_t> m_flush_calls, m_flush_bytes;
std::atomic<int64_t> v_pages, v_skipped, v_mismatch;
uint64_t presnap_q_tot, sync_q_tot;   // under gen_lock
// Where verify mode goes on sampling; kept between submissions so that large mirrors are covered
// piece by piece.
int ver_i;
uint64_t ver_off;
uint64_t log_frame;

std::atomic<int> mfree_texpool{-1};   // the texture pool's memory type takes a mirror
std::atomic<int> mfree_warned;   // a bad QELT_MIRROR_FREE said so
std::atomic<int> n_wait_logs;
std::atomic<int> n_mismatch_logs;
std::atomic<int> n_refuse_logs[4];

void stat_add(std::atomic<int64_t>* v, int64_t d) { v->fetch_add(d, std::memory_order_relaxed); }
int64_t stat_get(std::atomic<int64_t>* v) { return v->load(std::memory_order_relaxed); }
int64_t stat_take(std::atomic<int64_t>* v) { return v->exchange(0, std::memory_order_relaxed); }

uint32_t cur_sub(void) { return msub.load(std::memory_order_acquire); }
// Bumped when a submission begins, around the making of a mirror and when one goes away, so a
// value read before such a change no longer equals the current one.
void gen_raise(void) { vk_mem_mirror_gen_v.fetch_add(1, std::memory_order_seq_cst); }

int mfree_on(void)
{
    // Unset, empty and "1" mean on, "0" means off. Anything else counts as on and is reported
    // once.
    const char* s = vk_mem_knobs().mirror_free.get();
    if (!s || !*s || strcmp(s, "1") == 0)
        return 1;
    if (strcmp(s, "0") == 0)
        return 0;
    if (!mfree_warned.exchange(1, std::memory_order_relaxed))
        rt_log("mem: QELT_MIRROR_FREE=%s is not 0 or 1: 1", s);
    return 1;
}

int reup_on(void) { return vk_mem_knobs().mirror_reup; }

// The pool's mirror write-backs are merged on the GPU in this submission
// (QELT_MIRROR_MERGE_ALL, read by the merge's set-up, takes shadowed pools too).
int merged(const PoolRec* r) { return mm_active && (!r->smap || mmerge_all_pools()); }

// Spreads the records over 64 locks by address: 0x1000 gives stripe 32 and 0x1080 stripe 33. Two
// records may share a stripe, which makes one wait but breaks nothing, since a sync holds a single
// stripe.
PlatMutex* stripe_of(const PoolRec* r) { return &sync_stripes[((uintptr_t)r >> 7) & 63]; }

// Appends (r, off, size) to a list, extending the last range when the new
// one starts where it ends.
void append(MRange** list, int* n, int* cap, PoolRec* r, uint64_t off, uint64_t size)
{
    if (!size)
        return;
    // Only the last range is looked at: 0+4096 followed by 4096+4096 of the same pool becomes
    // 0+8192. Overlaps and ranges out of order are left for copy_ranges to merge.
    if (*n > 0) {
        MRange& l = (*list)[*n - 1];
        if (l.r == r && l.off + l.size == off) {
            l.size += size;
            return;
        }
    }
    while (*n >= *cap)
        vk_mem_grow((void**)list, cap, sizeof(MRange));
    (*list)[(*n)++] = MRange{r, off, size};
}

// A per-sync list: 64 ranges on the stack, then the heap.
struct SyncList {
    // p points into the object itself until the list outgrows the stack, so a SyncList must not be
    // copied.
    MRange stack[64];
    MRange* p = stack;
    int n = 0, cap = 64;
    ~SyncList()
    {
        if (p != stack)
            free(p);
    }
    void add(PoolRec* r, uint64_t off, uint64_t size)
    {
        if (n > 0 && p[n - 1].r == r && p[n - 1].off + p[n - 1].size == off) {
            p[n - 1].size += size;
            return;
        }
        // Doubles from 64 to 128 and so on. Only an array that came from the heap is freed, here
        // and in the destructor.
        if (n == cap) {
            int c = cap * 2;
            MRange* q = (MRange*)malloc(sizeof(MRange) * (size_t)c);
            if (!q)
                rt_fatal("vk: out of memory (mirror sync)");
            memcpy(q, p, sizeof(MRange) * (size_t)n);
            if (p != stack)
                free(p);
            p = q;
            cap = c;
        }
        p[n++] = MRange{r, off, size};
    }
};


// Records the copies of ranges (sorted here) between each pool's buffer and
// its mirror: to_mirror 1 for uploads, 0 for write-backs. Ranges are clamped
// to the import size and merged per pool where they overlap or touch; one
// copy command per pool. Records no longer live are skipped.
int copy_ranges(VkCommandBuffer cb, MRange* rs, int n, int to_mirror, uint64_t* bytes, uint64_t* copies)
{
    // Brings each pool's ranges together in order of offset. The single pass below depends on
    // this, both for grouping by pool and for merging neighbours.
    std::sort(rs, rs + n, [](const MRange& a, const MRange& b) {
        return a.r != b.r ? (uintptr_t)a.r < (uintptr_t)b.r : a.off < b.off;
    });
    int cmds = 0;
    for (int i = 0; i < n;) {
        PoolRec* r = rs[i].r;
        int j = i;
        while (j < n && rs[j].r == r)
            j++;
        // A pool forgotten after its range was queued is in state 2 and is dropped here as a
        // whole.
        if (std::atomic_ref(r->mstate).load(std::memory_order_acquire) != 1 || !r->mbuf) {
            i = j;
            continue;
        }
        uint64_t isz = r->import_hi - r->import_lo;
        int k = 0;
        for (int x = i; x < j; x++) {
            uint64_t lo = rs[x].off, hi = rs[x].off + rs[x].size;
            if (lo >= isz)
                continue;
            hi = std::min(hi, isz);
            if (hi <= lo)
                continue;
            // Thanks to the sort, only the last region can meet the new range. 0+4096 and then
            // 2048+8192 end at 10240 and become 0+10240; the maximum keeps a range lying inside
            // the last one from shortening it.
            if (k > 0 && lo <= mregions[k - 1].srcOffset + mregions[k - 1].size) {
                VkBufferCopy& l = mregions[k - 1];
                uint64_t e = std::max<uint64_t>(l.srcOffset + l.size, hi);
                l.size = e - l.srcOffset;
                continue;
            }
            while (k >= cmregions)
                vk_mem_grow((void**)&mregions, &cmregions, sizeof(VkBufferCopy));
            // Both offsets are equal because the mirror has the same layout as the pool's buffer.
            mregions[k].srcOffset = mregions[k].dstOffset = lo;
            mregions[k].size = hi - lo;
            k++;
        }
        if (k) {
            for (int x = 0; x < k; x++)
                *bytes += mregions[x].size;
            *copies += (uint64_t)k;
            if (to_mirror)
                rc_vkCmdCopyBuffer(cb, r->buf, r->mbuf, (uint32_t)k, mregions);
            else
                rc_vkCmdCopyBuffer(cb, r->mbuf, r->buf, (uint32_t)k, mregions);
            cmds++;
        }
        i = j;
    }
    return cmds;
}

// ---- making a mirror ----

const char* const kReason[4] = {"budget", "untracked", "overlapping", "failed"};

// Settles a pool on its own buffer: state 2 is never turned back into 0 here, so the pool is not
// tried again. The caller holds use_lock. The reason indexes the counters, and each reason is
// logged for its first four pools.
void refuse(PoolRec* r, int reason, const char* why)
{
    std::atomic_ref(r->mstate).store((uint8_t)2, std::memory_order_release);
    stat_add(&m_refused_n[reason], 1);
    stat_add(&m_refused_bytes[reason], (int64_t)(r->import_hi - r->import_lo));
    if (n_refuse_logs[reason].fetch_add(1, std::memory_order_relaxed) < 4) {
        char fl[128];
        flag_names(r->flags, fl, sizeof fl);
        rt_log("mem: pool %#llx+%#llx (%s) stays imported: %s", (unsigned long long)r->lo,
               (unsigned long long)r->size, fl, why);
    }
}

// 1 when the pool's index entry overlaps a neighbour's range (or the record
// is no longer listed: 2). pool_lock held.
int overlaps_locked(const PoolRec* r)
{
    // The index is sorted by start address. maxhi[i - 1] covers the ends of all entries before
    // this one, and the next entry has the lowest start of those after it, so two comparisons are
    // enough. A pool [0x1000, 0x3000) overlaps a neighbour starting at 0x2000 but not one starting
    // at 0x3000.
    const pidx* x = &pool_index;
    for (int i = pidx_upper(x, (uintptr_t)r->lo) - 1; i >= 0; i--) {
        if (x->e[i].buf != r)
            continue;
        if (i > 0 && x->maxhi[i - 1] > x->e[i].lo)
            return 1;
        return i + 1 < x->n && x->e[i + 1].lo < x->e[i].hi;
    }
    return 2;
}

// Whether buffers of the pool usage fit the texture pool's memory type;
// decided once with a 64 KiB probe buffer.
int texpool_takes(VkCtx* c, uint32_t type)
{
    // The answer is kept until mirror_reset. The allowed memory types depend on the buffer's usage
    // and not on its size, so a small probe can speak for every mirror.
    int x = mfree_texpool.load(std::memory_order_relaxed);
    if (x >= 0)
        return x;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = pool_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    uint32_t bits = 0;
    if (vkCreateBuffer(c->device, &bi, nullptr, &b) == VK_SUCCESS) {
        VkMemoryRequirements mr{};
        vkGetBufferMemoryRequirements(c->device, b, &mr);
        bits = mr.memoryTypeBits;
        vkDestroyBuffer(c->device, b, nullptr);
    }
    // Testing the type against 32 keeps the shift defined. If the probe could not be created, bits
    // is 0 and the answer is no.
    x = type < 32 && (bits >> type & 1) ? 1 : 0;
    rt_log("mem: mirror: the texture pool's memory type %u %s a mirror's buffer (its types %#x)", type,
           x ? "takes" : "cannot take", bits);
    mfree_texpool.store(x, std::memory_order_relaxed);
    return x;
}

VkResult make_buffer(VkCtx* c, uint64_t size, VmaPool pool, int never_allocate, VkBuffer* b, VmaAllocation* a,
                     VmaAllocationInfo* info)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = pool_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.pool = pool;
    // A given pool already fixes the memory type, so placement is only stated without one. There
    // device-local memory is required, not just preferred.
    if (!pool) {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        ai.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
    // Makes the call fail instead of taking a new block from the driver, which is how make_mirror
    // tries existing free space first.
    if (never_allocate)
        ai.flags = VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT;
    return vmaCreateBuffer(c->vma, &bi, &ai, b, a, info);
}

// Snapshots the write watch over the record's regions for the current epoch
// and tells whether all of them are watched; *g = the generation now.
// gen_lock exclusive.
int snap_tracked_locked(PoolRec* r, uint64_t* g, uint64_t* queries)
{
    // import_hi is exclusive, hence the - 1: a range ending exactly on a region border does not
    // pull in the next region.
    uint64_t r0 = r->import_lo >> GEN_REGION_SHIFT, r1 = (r->import_hi - 1) >> GEN_REGION_SHIFT;
    ww_who = 4;
    *queries += snap_regions(r0, r1, mepoch);
    // A peek over the unfrozen regions answers whether the watch can tell,
    // resetting nothing; what it finds is stamped (a newer stamp only costs a
    // copy). Frozen regions are watched by their protection.
    uint64_t g1 = ++gen_now;
    int ok = 1;
    ww_peek = 1;
    for (uint64_t x = r0; x <= r1 && ok; x++) {
        if (gen_frozen(x << GEN_REGION_SHIFT))
            continue;
        // Clips the region to the record's own range, so that pages of neighbouring pools are not
        // queried.
        uint64_t lo = std::max(r->import_lo, x << GEN_REGION_SHIFT);
        uint64_t hi = std::min(r->import_hi, (x + 1) << GEN_REGION_SHIFT);
        ok = query_stamp(lo, hi, g1);
    }
    // ww_peek is shared state and must be cleared before gen_lock is let go, or later queries
    // would run as peeks too.
    ww_peek = 0;
    *g = gen_now;
    return ok;
}

// Decides an undecided pool; the span stays on the pool's buffer unless the
// pool is live afterwards.
void make_mirror(PoolRec* r)
{
    // Runs its checks from cheap to costly and holds use_lock throughout, so one thread at a time
    // decides. Every way out either leaves the pool undecided, to be tried later, or sets it to 1
    // or 2.
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    plat_mutex_lock(&use_lock);
    // Another thread may have decided the pool while this one waited for the lock.
    if (std::atomic_ref(r->mstate).load(std::memory_order_acquire) != 0) {
        plat_mutex_unlock(&use_lock);
        return;
    }
    uint32_t sub = cur_sub();
    // The first upload is recorded at the submission's start, ahead of what the GPU already wrote
    // to the pool's buffer in this one, so a mirror made now would miss those bytes. The pool
    // stays undecided, and mwait lets vk_mem_pick try again.
    if (sub && std::atomic_ref(r->dsub).load(std::memory_order_acquire) == sub) {
        if (!r->mwait) {
            r->mwait = 1;
            if (n_wait_logs.fetch_add(1, std::memory_order_relaxed) < 4)
                rt_log("mem: pool %#llx+%#llx: its mirror waits for the next submission, the GPU wrote the "
                       "imported buffer in this one",
                       (unsigned long long)r->lo, (unsigned long long)r->size);
        }
        plat_mutex_unlock(&use_lock);
        return;
    }
    gen_raise();
    // Such pools can never have a mirror and are settled without a count or a log line.
    if (r->kind != POOL_KIND_ORDINARY || !r->buf || r->import_hi <= r->import_lo) {
        std::atomic_ref(r->mstate).store((uint8_t)2, std::memory_order_release);
        plat_mutex_unlock(&use_lock);
        return;
    }
    plat_mutex_lock_shared(&pool_lock);
    int ov = overlaps_locked(r);
    plat_mutex_unlock_shared(&pool_lock);
    if (ov == 2) {
        std::atomic_ref(r->mstate).store((uint8_t)2, std::memory_order_release);
        plat_mutex_unlock(&use_lock);
        return;
    }
    // Bytes shared by two pools would get two separate device copies, and a GPU write to one would
    // not show in the other.
    if (ov) {
        refuse(r, 2, "it overlaps another pool");
        plat_mutex_unlock(&use_lock);
        return;
    }
    // Past GEN_TOP there are no page stamps, so changes there could not be found.
    if (r->import_hi > GEN_TOP) {
        refuse(r, 1, "outside the write-watched address space");
        plat_mutex_unlock(&use_lock);
        return;
    }
    uint64_t size = r->import_hi - r->import_lo;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    int place = -1;
    // Tries free space in VMA's blocks first, then in the texture pool's blocks. Neither takes
    // more memory from the driver, so only a mirror needing a new allocation is held against the
    // budget below.
    if (mfree_on()) {
        if (make_buffer(c, size, nullptr, 1, &b, &a, &info) == VK_SUCCESS) {
            place = 1;
        } else {
            uint32_t type = 0;
            VmaPool tp = vk_mem_hooks().tex.pool_handle(&type);
            if (tp && texpool_takes(c, type) && make_buffer(c, size, tp, 1, &b, &a, &info) == VK_SUCCESS)
                place = 2;
        }
    }
    if (place < 0) {
        uint64_t used = 0, budget = 0;
        int exact = 0;
        // Keeps an eighth of the budget free. With 8000 MiB of budget and 6000 in use, a 900 MiB
        // mirror needs 7900 and is made, while one of 1100 needs 8100 and is refused. If no
        // figures are available the allocation is simply tried.
        if (vk_mem_vram(&used, &budget, &exact) && budget < used + budget / 8 + size) {
            char why[160];
            snprintf(why, sizeof why, "its %.1f MiB mirror does not fit the VRAM budget (%.0f of %.0f MiB in use)",
                     size / kMiB, used / kMiB, budget / kMiB);
            refuse(r, 0, why);
            plat_mutex_unlock(&use_lock);
            return;
        }
    }
    uint64_t g = 0, q = 0;
    gen_lock_x();
    // Comes before a new allocation is made, so an unwatched pool never costs one. A buffer
    // already placed in free space is given back below.
    int tracked = snap_tracked_locked(r, &g, &q);
    sync_q_tot += q;
    plat_mutex_unlock(&gen_lock);
    plat_mutex_lock(&mirror_stat_lock);
    mrep.sync_queries += q;
    plat_mutex_unlock(&mirror_stat_lock);
    if (!tracked) {
        if (b)
            vmaDestroyBuffer(c->vma, b, a);
        refuse(r, 1, "its range is not write-watched");
        plat_mutex_unlock(&use_lock);
        return;
    }
    if (place < 0) {
        VkResult res = make_buffer(c, size, nullptr, 0, &b, &a, &info);
        if (res != VK_SUCCESS) {
            char why[96];
            snprintf(why, sizeof why, "device-local allocation of %.1f MiB failed (%d)", size / kMiB, (int)res);
            refuse(r, 3, why);
            plat_mutex_unlock(&use_lock);
            return;
        }
        place = 0;
    }
    r->mbuf = b;
    r->malloc_ = a;
    // Pages stamped later than g are uploaded by later syncs; what changed up to g is covered by
    // the whole first copy queued below.
    r->mgen = g;
    r->fl_lo = r->fl_hi = 0;
    // Memory shared with the texture pool gets a hold, which release_hold must undo exactly once.
    if (place == 2) {
        r->mheld = info.deviceMemory;
        vk_mem_prio_hold(r->mheld, 1);
    }
    plat_mutex_lock(&pool_lock);
    mem_grow(&mlist, &mcap, nm + 1, "mirror list");
    int at = nm;
    // Finds the place that keeps the list sorted by import_lo. vk_mem_mirror_begin relies on this
    // order when it joins neighbouring regions.
    while (at > 0 && mlist[at - 1]->import_lo > r->import_lo)
        at--;
    memmove(&mlist[at + 1], &mlist[at], sizeof(PoolRec*) * (size_t)(nm - at));
    mlist[at] = r;
    nm++;
    plat_mutex_unlock(&pool_lock);
    // Queues the whole pool as its first upload. Setting acc_sub to this submission then keeps a
    // sync from queueing pages again.
    append(&pend, &npend, &cpend, r, 0, size);
    std::atomic_ref(r->acc_sub).store(sub, std::memory_order_release);
    // Published last, with release order: a thread that reads state 1 with acquire also sees the
    // buffer and generation set above.
    std::atomic_ref(r->mstate).store((uint8_t)1, std::memory_order_release);
    gen_raise();
    plat_mutex_unlock(&use_lock);
    plat_mutex_lock(&mirror_stat_lock);
    mrep.first_n++;
    mrep.first_bytes += size;
    plat_mutex_unlock(&mirror_stat_lock);
    stat_add(&m_live_n, 1);
    stat_add(&m_live_bytes, (int64_t)size);
    stat_add(&m_made_n[place], 1);
    stat_add(&m_made_bytes[place], (int64_t)size);
}

// ---- syncing ----

uint64_t page_gen(uint64_t a)
{
    // A chunk without a table has had no page stamped. It reads as 0, which is never newer than a
    // record's generation.
    const uint64_t* ch = gen_chunk[a >> GEN_CHUNK_SHIFT];
    return ch ? ch[(a >> 12) & (GEN_CHUNK_PAGES - 1)] : 0;
}
uint64_t page_cpu_gen(uint64_t a)
{
    const uint64_t* ch = cpu_gen_chunk[a >> GEN_CHUNK_SHIFT];
    return ch ? ch[(a >> 12) & (GEN_CHUNK_PAGES - 1)] : 0;
}

// Whether the page at off meets a range written back by the previous submission. It only feeds the
// count of bytes uploaded again and does not decide a copy.
int in_prev_wb(const PoolRec* r, uint64_t off)
{
    for (int i = 0; i < nwbprev; i++)
        if (wbprev[i].r == r && off < wbprev[i].off + wbprev[i].size && off + kPage > wbprev[i].off)
            return 1;
    return 0;
}

// Once per submission and pool: the changed pages and the flush range go
// into the pending copies. The record's stripe lock is held.
void mirror_sync_locked(PoolRec* r)
{
    uint32_t sub = cur_sub();
    // Checked again under the stripe lock: a thread that waited while another synced the same pool
    // finds the work done.
    if (std::atomic_ref(r->acc_sub).load(std::memory_order_acquire) == sub || std::atomic_ref(r->mstate).load(std::memory_order_acquire) != 1)
        return;
    uint64_t t0 = plat_now_ns();
    SyncList L;
    uint64_t q = 0, kept = 0, reup = 0;
    int cpu_gen = rt_knob_now(mirror_cpu_gen), reup_d = reup_on();
    uint64_t lo = r->import_lo, hi = r->import_hi;
    uint64_t r0 = lo >> GEN_REGION_SHIFT, r1 = (hi - 1) >> GEN_REGION_SHIFT;
    gen_lock_s();
    int excl = 0;
    for (uint64_t x = r0; x <= r1; x++) {
        // Starts with the shared lock, which suffices if every region was snapshotted in this
        // epoch. One stale region is enough to switch to the exclusive lock, and the snapshot then
        // covers them all.
        if (snap_at[x] != mepoch) {
            plat_mutex_unlock_shared(&gen_lock);
            gen_lock_x();
            excl = 1;
            ww_who = 2;
            q = snap_regions(r0, r1, mepoch);
            sync_q_tot += q;
            break;
        }
    }
    uint64_t since = r->mgen;
    for (uint64_t x = r0; x <= r1; x++) {
        // The region's highest stamp shows that no page in it changed since the last sync.
        if (reg_max[x] <= since)
            continue;
        uint64_t a = std::max(lo, x << GEN_REGION_SHIFT), e = std::min(hi, (x + 1) << GEN_REGION_SHIFT);
        for (; a < e; a += kPage) {
            // With since at 40, a page stamped 42 is looked at further and one stamped 40 is
            // already in the mirror.
            uint64_t pg = page_gen(a);
            if (pg <= since)
                continue;
            // A page with a new stamp but no newer CPU stamp was changed by the GPU only, so the
            // mirror already holds its bytes and the upload is saved. With the knob off both
            // stamps are taken as equal, and every changed page is uploaded.
            uint64_t cg = cpu_gen ? page_cpu_gen(a) : pg;
            if (cg > since) {
                L.add(r, a - lo, kPage);
                if (reup_d && in_prev_wb(r, a - lo))
                    reup += kPage;
            } else {
                kept += kPage;
            }
        }
    }
    // Set under the same hold of gen_lock as the scan, so no stamp can slip in between and be
    // missed by the next sync.
    r->mgen = gen_now;
    if (excl)
        plat_mutex_unlock(&gen_lock);
    else
        plat_mutex_unlock_shared(&gen_lock);

    plat_mutex_lock(&flush_lock);
    // Read and emptied in one hold. A flush arriving after this stays recorded for the next
    // submission's sync.
    uint64_t flo = r->fl_lo, fhi = r->fl_hi;
    r->fl_lo = r->fl_hi = 0;
    plat_mutex_unlock(&flush_lock);
    if (fhi > flo) {
        // Widens the range to whole pages, then clips it to the pool: 0x1234 to 0x2010 becomes
        // 0x1000 to 0x3000. The flush range holds guest addresses, so lo is subtracted for the
        // list.
        flo = std::max(flo & ~(kPage - 1), lo);
        fhi = std::min((fhi + kPage - 1) & ~(kPage - 1), hi);
        if (fhi > flo)
            L.add(r, flo - lo, fhi - flo);
    }

    plat_mutex_lock(&use_lock);
    for (int i = 0; i < L.n; i++)
        append(&pend, &npend, &cpend, L.p[i].r, L.p[i].off, L.p[i].size);
    // Keeps the use before this one, from which vk_mem_mirror_begin works out how regularly a pool
    // is used.
    std::atomic_ref(r->acc_prev).store(std::atomic_ref(r->acc_sub).load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
    // Stored only after the ranges are in pend, because a thread that sees the current number
    // skips the sync and relies on the copies being queued.
    std::atomic_ref(r->acc_sub).store(sub, std::memory_order_release);
    plat_mutex_unlock(&use_lock);
    uint64_t dt = plat_now_ns() - t0;
    plat_mutex_lock(&mirror_stat_lock);
    mrep.syncs++;
    mrep.sync_queries += q;
    mrep.sync_t += dt;
    mrep.gpu_kept_bytes += kept;
    mrep.reup_bytes += reup;
    plat_mutex_unlock(&mirror_stat_lock);
}

void sync_if_needed(PoolRec* r)
{
    // The usual case, a pool already synced in this submission, costs one atomic load and no lock.
    if (std::atomic_ref(r->acc_sub).load(std::memory_order_acquire) == cur_sub())
        return;
    PlatMutex* m = stripe_of(r);
    plat_mutex_lock(m);
    mirror_sync_locked(r);
    plat_mutex_unlock(m);
}

// ---- verify mode ----

int live_locked(const PoolRec* r)
{
    // Compares pointers without following them, so it also works for a record already destroyed.
    // The caller holds pool_lock.
    for (int i = 0; i < nm; i++)
        if (mlist[i] == r)
            return 1;
    return 0;
}

void verify_cb(void* arg)
{
    VJob* j = (VJob*)arg;
    VkCtx* c = vk_ctx();
    int64_t pages = 0, skipped = 0, bad = 0;
    // Does not wait for pool_lock. If the lock is busy, all samples of the job count as skipped.
    if (!plat_mutex_trylock_shared(&pool_lock)) {
        for (int i = 0; i < j->n; i++)
            skipped += (int64_t)((j->s[i].len + kPage - 1) / kPage);
    } else {
        // The read-back memory may not be coherent, so the CPU's view has to be refreshed before
        // the comparison.
        if (c)
            vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
        gen_lock_s();
        for (int i = 0; i < j->n; i++) {
            const VSample& s = j->s[i];
            uint64_t np = (s.len + kPage - 1) / kPage;
            PoolRec* r = s.r;
            // live_locked must come first, since the record may be gone; a different import_lo
            // means another pool now sits at the same address. The signed difference finds later
            // write-backs across a wrap too: 1 minus 0xffffffff is 2, which is positive.
            if (!live_locked(r) || r->import_lo != s.lo ||
                (int32_t)(std::atomic_ref(r->wb_sub).load(std::memory_order_relaxed) - j->sub) > 0) {
                skipped += (int64_t)np;
                continue;
            }
            for (uint64_t k = 0; k < np; k++) {
                uint64_t o = s.off + k * kPage, n = std::min(kPage, s.off + s.len - o);
                const uint8_t* m = j->map + s.dst + k * kPage;
                const uint8_t* g = (const uint8_t*)(uintptr_t)(s.lo + o);
                if (memcmp(m, g, n) == 0) {
                    pages++;
                    continue;
                }
                uint64_t pa = s.lo + o, tmp[1];
                uint64_t w = mem_written_peek(pa, kPage, tmp, 1);
                // A difference is only a mismatch if nothing wrote the page since the sample. The
                // stamp shows writes already noted, and the peek finds those the watch has not yet
                // reported.
                if (page_gen(pa) > s.mgen || (w != ~0ull && w > 0)) {
                    skipped++;
                    continue;
                }
                pages++;
                bad++;
                if (n_mismatch_logs.fetch_add(1, std::memory_order_relaxed) < 16) {
                    // Finds the first and last differing byte, which bound the damage without
                    // logging the whole page.
                    uint64_t first = n, last = 0;
                    for (uint64_t b = 0; b < n; b++)
                        if (m[b] != g[b]) {
                            first = std::min(first, b);
                            last = b;
                        }
                    char fl[128];
                    flag_names(r->flags, fl, sizeof fl);
                    rt_log("mem: verify mismatch: pool %#llx+%#llx (%s) offset %#llx: bytes %#x..%#x of the page "
                           "differ, mirror %02x guest %02x at the first (submission %u)",
                           (unsigned long long)r->lo, (unsigned long long)r->size, fl, (unsigned long long)o,
                           (unsigned)first, (unsigned)last, m[first], g[first], j->sub);
                }
            }
        }
        plat_mutex_unlock_shared(&gen_lock);
        plat_mutex_unlock_shared(&pool_lock);
    }
    stat_add(&v_pages, pages);
    stat_add(&v_skipped, skipped);
    stat_add(&v_mismatch, bad);
    if (c)
        vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    free(j);
}

// Samples the live mirrors round-robin and records the copy of their bytes
// into a read-back buffer compared at the fence. Returns the commands.
int verify_record(VkCommandBuffer cb, uint64_t fence)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    VJob* j = (VJob*)calloc(1, sizeof(VJob));
    if (!j)
        rt_fatal("vk: out of memory");
    j->sub = cur_sub();
    uint64_t total = 0;
    plat_mutex_lock_shared(&pool_lock);
    if (nm > 0) {
        // The list may have become shorter since the last submission.
        if (ver_i >= nm)
            ver_i = 0, ver_off = 0;
        int visited = 0;
        // Stops at the sample limit, at the byte limit, or once every mirror has been gone
        // through. A 10 MiB mirror is taken as 4, 4 and 2 MiB over three submissions, the third
        // filling up from the next mirror.
        while (j->n < kVerifySamples && total < kVerifyBytes && visited < nm) {
            PoolRec* r = mlist[ver_i];
            uint64_t isz = r->import_hi - r->import_lo;
            if (ver_off >= isz) {
                ver_i = (ver_i + 1) % nm;
                ver_off = 0;
                visited++;
                continue;
            }
            uint64_t len = std::min(isz - ver_off, kVerifyBytes - total);
            j->s[j->n++] = VSample{r, r->import_lo, ver_off, len, total, r->mgen};
            // Every sample starts on a page border in the read-back buffer, also after one that
            // ends within a page.
            total += (len + kPage - 1) & ~(kPage - 1);
            ver_off += len;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    if (!j->n) {
        free(j);
        return 0;
    }
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = total;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Random host access asks for memory the CPU can read quickly, as the callback compares it
    // byte by byte.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &j->buf, &j->alloc, &info) != VK_SUCCESS || !info.pMappedData) {
        if (j->buf)
            vmaDestroyBuffer(c->vma, j->buf, j->alloc);
        free(j);
        return 0;
    }
    j->map = (const uint8_t*)info.pMappedData;
    // Waits for all earlier GPU writes, including those into the mirrors, before they are read.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    int cmds = 1;
    for (int i = 0; i < j->n; i++) {
        VkBufferCopy rg{j->s[i].off, j->s[i].dst, j->s[i].len};
        rc_vkCmdCopyBuffer(cb, j->s[i].r->mbuf, j->buf, 1, &rg);
        cmds++;
    }
    // Makes the copied bytes visible to the CPU, which reads them after the fence.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // From here the job belongs to verify_cb and must not be touched.
    vk_completion_add(fence, verify_cb, j);
    return cmds + 1;
}

}  // namespace

void mirror_live(int64_t* n, int64_t* bytes)
{
    *n = stat_get(&m_live_n);
    *bytes = stat_get(&m_live_bytes);
}

// ---- spans ------------------------------------------------------------------------------------

void vk_mem_use(VkMemSpan* sp)
{
    if (!vk_mirror_on || !sp->pool)
        return;
    PoolRec* r = (PoolRec*)sp->pool;
    uint8_t st = std::atomic_ref(r->mstate).load(std::memory_order_acquire);
    if (st == 2)
        return;
    // A mirror just made needs no sync, because its whole contents are queued. If the pool was
    // refused or has to wait, the span keeps the pool's own buffer.
    if (st == 0) {
        make_mirror(r);
        if (std::atomic_ref(r->mstate).load(std::memory_order_acquire) != 1)
            return;
    } else {
        sync_if_needed(r);
    }
    // Only the buffer changes; the span's offset holds for the mirror as well.
    sp->buffer = r->mbuf;
}

void vk_mem_pick(VkMemSpan* sp)
{
    if (!vk_mirror_on || !sp->pool)
        return;
    PoolRec* r = (PoolRec*)sp->pool;
    uint8_t st = std::atomic_ref(r->mstate).load(std::memory_order_acquire);
    // Follows a mirror that exists but does not start one, except for a pool whose mirror was put
    // off by a GPU write and is still owed.
    if (st == 1) {
        sync_if_needed(r);
        sp->buffer = r->mbuf;
    } else if (st == 0 && r->mwait) {
        vk_mem_use(sp);
    }
}

void vk_mem_gpu_wrote(const VkMemSpan* sp, uint64_t size)
{
    if (!vk_mirror_on || !sp->pool || !size)
        return;
    PoolRec* r = (PoolRec*)sp->pool;
    uint8_t st = std::atomic_ref(r->mstate).load(std::memory_order_acquire);
    // The GPU wrote into the mirror, so the range must go back to the pool's buffer at the end of
    // the submission. Merged pools are also noted with the merge, after use_lock is released.
    if (st == 1 && sp->buffer == r->mbuf) {
        plat_mutex_lock(&use_lock);
        append(&wbl, &nwbl, &cwbl, r, sp->offset, size);
        plat_mutex_unlock(&use_lock);
        if (merged(r))
            mmerge_note(r, sp->offset, size);
        return;
    }
    if (r->kind != POOL_KIND_ORDINARY)
        return;
    // The write went to the pool's own buffer. The number recorded here is what makes make_mirror
    // wait for the next submission.
    std::atomic_ref(r->dsub).store(cur_sub(), std::memory_order_release);
    // A live mirror does not have these bytes, so they are treated like a flush and uploaded by
    // the next sync.
    if (st == 1) {
        uint64_t a = r->import_lo + sp->offset, e = a + size;
        plat_mutex_lock(&flush_lock);
        // An empty range is replaced, since its zeros would otherwise pull the lower bound down to
        // 0. Later writes widen one enclosing range: 0x1000-0x2000 and 0x8000-0x9000 become
        // 0x1000-0x9000.
        if (r->fl_hi <= r->fl_lo) {
            r->fl_lo = a, r->fl_hi = e;
        } else {
            r->fl_lo = std::min(r->fl_lo, a);
            r->fl_hi = std::max(r->fl_hi, e);
        }
        plat_mutex_unlock(&flush_lock);
    }
}

void nvn_pool_flushed(pool_t* p, uint64_t off, uint64_t size)
{
    if (!vk_mirror_on || !p)
        return;
    // Counted for every flush of a pool, whether it has a mirror or not.
    stat_add(&m_flush_calls, 1);
    stat_add(&m_flush_bytes, (int64_t)size);
    uint64_t mem = (uint64_t)(uintptr_t)p->mem;
    PoolRec* r = nullptr;
    plat_mutex_lock_shared(&pool_lock);
    const pidx* x = &pool_index;
    // Starts at the last entry that begins at or below the pool's memory and walks back while an
    // entry can still reach it. The key decides, because several pools may cover the same address.
    for (int i = pidx_upper(x, (uintptr_t)mem) - 1; i >= 0 && x->maxhi[i] > mem; i--) {
        if (x->e[i].key == p) {
            r = (PoolRec*)x->e[i].buf;
            break;
        }
    }
    if (r && std::atomic_ref(r->mstate).load(std::memory_order_acquire) == 1 && size) {
        uint64_t a = mem + off, e = a + size;
        plat_mutex_lock(&flush_lock);
        if (r->fl_hi <= r->fl_lo) {
            r->fl_lo = a, r->fl_hi = e;
        } else {
            r->fl_lo = std::min(r->fl_lo, a);
            r->fl_hi = std::max(r->fl_hi, e);
        }
        plat_mutex_unlock(&flush_lock);
    }
    plat_mutex_unlock_shared(&pool_lock);
}

// ---- the course of a submission -----------------------------------------------------------------

void vk_mem_mirror_begin(void)
{
    if (!vk_mirror_on) {
        // Without mirrors, only the freeze pass is left to do for a submission.
        if (freeze_idle > 0) {
            gen_lock_x();
            ww_ep++;
            ww_who = 6;
            freeze_pass();
            plat_mutex_unlock(&gen_lock);
        }
        return;
    }
    uint64_t t0 = plat_now_ns();
    // The merge is set up at the first submission and again after a mirror_reset.
    if (!mm_inited) {
        mm_inited = 1;
        if (VkCtx* c = vk_ctx())
            mmerge_init(c);
    }
    mm_active = mmerge_ready();
    uint32_t prev = cur_sub();
    uint32_t s = prev + 1;
    // After a wrap the number goes on at 1, since 0 stands for no submission.
    if (!s)
        s = 1;
    // From here every record's acc_sub is out of date, so each mirror syncs again at its first
    // use.
    msub.store(s, std::memory_order_release);
    gen_raise();
    mepoch = vk_mem_hooks().tex.epoch();
    int period = rt_knob_now(presnap_period_mode);
    uint64_t q = 0, bytes = 0;
    plat_mutex_lock_shared(&pool_lock);
    gen_lock_x();
    ww_ep++;
    ww_who = 3;
    uint64_t a = 0, b = 0;
    int open = 0;
    for (int i = 0; i < nm; i++) {
        PoolRec* r = mlist[i];
        uint32_t as = std::atomic_ref(r->acc_sub).load(std::memory_order_relaxed);
        uint32_t ap = std::atomic_ref(r->acc_prev).load(std::memory_order_relaxed);
        // Picks pools likely to be used again, so their regions are snapshotted in one go and
        // their syncs can stay on the shared lock. Without the period mode that means used in the
        // last submission. With it the last gap must repeat: uses at 10 and 13 pick the pool for
        // 16, as 2 * 13 equals 10 + 16, but not for 15.
        int pick = period ? (as && ap && (uint32_t)(2 * as) == (uint32_t)(ap + s)) : (as && as == prev);
        if (!pick || r->import_hi > GEN_TOP)
            continue;
        uint64_t r0 = r->import_lo >> GEN_REGION_SHIFT, r1 = (r->import_hi - 1) >> GEN_REGION_SHIFT;
        // Joins regions into one query when the gap between them is small. With a run ending at
        // region 10 and mirror_gap at 2, region 13 still joins and region 14 starts a new run.
        if (open && r0 > b + 1 + (uint64_t)(mirror_gap > 0 ? mirror_gap : 0)) {
            q += snap_regions(a, b, mepoch);
            bytes += (b - a + 1) * kRegion;
            open = 0;
        }
        if (!open) {
            a = r0, b = r1, open = 1;
        } else {
            b = std::max(b, r1);
        }
    }
    // The last run has no successor to close it.
    if (open) {
        q += snap_regions(a, b, mepoch);
        bytes += (b - a + 1) * kRegion;
    }
    presnap_q_tot += q;
    if (freeze_idle > 0) {
        ww_who = 6;
        freeze_pass();
    }
    plat_mutex_unlock(&gen_lock);
    plat_mutex_unlock_shared(&pool_lock);
    uint64_t dt = plat_now_ns() - t0;
    plat_mutex_lock(&mirror_stat_lock);
    mrep.subs++;
    mrep.presnap_queries += q;
    mrep.presnap_bytes += bytes;
    mrep.presnap_t += dt;
    plat_mutex_unlock(&mirror_stat_lock);
}

int vk_mem_mirror_pending(void)
{
    plat_mutex_lock(&use_lock);
    int n = npend;
    plat_mutex_unlock(&use_lock);
    // Counts queued ranges and the merge's own pending work, not copy commands.
    return n + mmerge_pending();
}

void vk_mem_mirror_prologue(VkCommandBuffer cb)
{
    plat_mutex_lock(&use_lock);
    // Swaps the two lists, so uploads queued from now on go to the other array while this one is
    // read without the lock. Both arrays are reused, and two prologues must not overlap.
    MRange* list = pend;
    int n = npend, cap = cpend;
    pend = psend;
    cpend = csend;
    npend = 0;
    psend = list;
    csend = cap;
    plat_mutex_unlock(&use_lock);
    // Copies for records forgotten since they were queued are dropped.
    int live = 0;
    for (int i = 0; i < n && !live; i++)
        live = std::atomic_ref(list[i].r->mstate).load(std::memory_order_acquire) == 1 && list[i].r->mbuf;
    if (!live) {
        // The merge may have work of its own, so it is called even with no upload left; the 0
        // tells it apart from the call between the barriers below.
        mmerge_prologue(cb, 0);
        return;
    }
    gen_lock_x();
    for (int i = 0; i < n; i++) {
        PoolRec* r = list[i].r;
        // A shadowed pool's buffer holds guest bytes only as of sgen, so the upload cannot carry
        // later changes. With mgen at 50 and sgen at 45, going back to 45 makes the next sync take
        // the pages stamped 46 to 50 again.
        if (r->smap && r->sgen < r->mgen)
            r->mgen = r->sgen;
    }
    plat_mutex_unlock(&gen_lock);
    uint32_t crumb = vk_hook(vk_mem_hooks().diag.crumb_op, cb, "mirror copies at the submission's start", 0u, 0u);
    // Earlier GPU writes must finish before the copies read the pools' buffers and overwrite the
    // mirrors.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    uint64_t bytes = 0, copies = 0;
    copy_ranges(cb, list, n, 1, &bytes, &copies);
    mmerge_prologue(cb, 1);
    // Makes the uploads visible to all commands that follow in the submission.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    if (crumb)
        vk_hook(vk_mem_hooks().diag.crumb_end, cb, 3, crumb);
    plat_mutex_lock(&mirror_stat_lock);
    macc.prologues++;
    macc.upload_bytes += bytes;
    macc.upload_copies += copies;
    plat_mutex_unlock(&mirror_stat_lock);
}

int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence)
{
    if (!vk_mirror_on)
        return 0;
    int cmds = 0;
    // The list is read below without the lock, so no range may be appended until nwbl is cleared.
    plat_mutex_lock(&use_lock);
    MRange* list = wbl;
    int n = nwbl;
    plat_mutex_unlock(&use_lock);
    int slot = n ? mmerge_time_begin(cb) : -1;
    uint64_t mbytes = 0;
    if (mm_active)
        cmds += mmerge_end(cb, fence, &mbytes);
    uint32_t sub = cur_sub();
    int k = 0;
    for (int i = 0; i < n; i++) {
        // Lets verify_cb recognise a sample whose pool was written back by a later submission.
        std::atomic_ref(list[i].r->wb_sub).store(sub, std::memory_order_relaxed);
        // Moves the ranges needing a plain copy to the front by swapping, so the merged ones stay
        // in the list for wbprev.
        if (!merged(list[i].r))
            std::swap(list[k++], list[i]);
    }
    uint64_t bytes = 0, copies = 0;
    if (k) {
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        // The 1 counts the barrier above; the one below is added separately.
        cmds += 1 + copy_ranges(cb, list, k, 0, &bytes, &copies);
        // The written-back bytes are read both by the CPU after the fence and by later GPU
        // commands.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        cmds++;
    }
    plat_mutex_lock(&use_lock);
    if (reup_on()) {
        // The arrays trade places, so the old one is filled again without a new allocation.
        std::swap(wbl, wbprev);
        std::swap(cwbl, cwbprev);
        nwbprev = n;
    }
    nwbl = 0;
    plat_mutex_unlock(&use_lock);
    if (slot >= 0)
        mmerge_time_end(cb, slot, fence, mm_active ? 1 : 0);
    if (mirror_verify)
        cmds += verify_record(cb, fence);
    plat_mutex_lock(&mirror_stat_lock);
    mrep.wb_bytes += bytes + mbytes;
    mrep.wb_copies += copies;
    mrep.wb_ranges += (uint64_t)n;
    // Adds field by field as an array, so a new statistic needs no change here.
    const uint64_t* s = (const uint64_t*)&mrep;
    uint64_t* d = (uint64_t*)&macc;
    for (size_t i = 0; i < sizeof(MirrorAcc) / sizeof(uint64_t); i++)
        d[i] += s[i];
    mrep = MirrorAcc{};
    plat_mutex_unlock(&mirror_stat_lock);
    return cmds;
}

int vk_mem_mirror_early(VkCommandBuffer cb, uint64_t* pages, int n, uint64_t fence, uint64_t ops)
{
    // One live shadow anywhere is enough to call off early write-backs for the whole batch.
    if (std::atomic_ref(shadow_live).load(std::memory_order_acquire))
        return 0;
    if (vk_mirror_on)
        return mm_active ? mmerge_early(cb, pages, n, fence, ops) : 0;
    // Packs the accepted pages at the front of the caller's array, overwriting it. Only the first
    // k entries mean anything afterwards.
    int k = 0;
    for (int i = 0; i < n; i++)
        if (vk_mem_hooks().exec.early_final(fence, pages[i], pages[i] + kPage, ops))
            pages[k++] = pages[i];
    return k;
}

// ---- retirement ---------------------------------------------------------------------------------

void mirror_forget(PoolRec* r)
{
    // Edits the list without taking a lock. Its walkers hold pool_lock shared, so the caller must
    // hold it exclusive.
    gen_raise();
    for (int i = 0; i < nm; i++) {
        if (mlist[i] != r)
            continue;
        memmove(&mlist[i], &mlist[i + 1], sizeof(PoolRec*) * (size_t)(nm - i - 1));
        nm--;
        break;
    }
    // State 2 makes copy_ranges drop what is still queued for the pool. The exchange returns the
    // old state, so the live counts go down only for a pool that had a mirror.
    if (std::atomic_ref(r->mstate).exchange((uint8_t)2, std::memory_order_acq_rel) == 1) {
        stat_add(&m_live_n, -1);
        stat_add(&m_live_bytes, -(int64_t)(r->import_hi - r->import_lo));
    }
}

// Lists a record that still waits for its destruction, so that mirror_reset can destroy it if the
// shutdown comes first.
void mirror_retiring(PoolRec* r)
{
    plat_mutex_lock(&retire_lock);
    mem_grow(&retiring, &cretiring, nretiring + 1, "mirror retiring list");
    retiring[nretiring++] = r;
    plat_mutex_unlock(&retire_lock);
}

int retiring_count(void)
{
    plat_mutex_lock(&retire_lock);
    int n = nretiring;
    plat_mutex_unlock(&retire_lock);
    return n;
}

// Clearing the handle makes a second call do nothing, so the hold is not undone twice.
static void release_hold(PoolRec* r)
{
    if (r->mheld) {
        vk_mem_prio_hold(r->mheld, 0);
        r->mheld = VK_NULL_HANDLE;
    }
}

// Destroys a record only if it was still listed. Taking it off the list under the lock decides
// whether this call or mirror_reset destroys it, and so it happens once.
void mirror_retire(void* p)
{
    PoolRec* r = (PoolRec*)p;
    int found = 0;
    plat_mutex_lock(&retire_lock);
    for (int i = 0; i < nretiring; i++) {
        if (retiring[i] == r) {
            retiring[i] = retiring[--nretiring];
            found = 1;
            break;
        }
    }
    plat_mutex_unlock(&retire_lock);
    // Not listed: the memory shutdown destroyed it already.
    if (!found)
        return;
    release_hold(r);
    destroy_rec(vk_ctx(), r);
}

// Empties the module's state at shutdown. The work arrays are kept for reuse and only their counts
// go to 0.
void mirror_reset(VkCtx* c)
{
    // The listed records are still alive here (their destruction follows):
    // their holds go, the lists forget them.
    for (int i = 0; i < nm; i++)
        release_hold(mlist[i]);
    nm = 0;
    npend = nwbl = nwbprev = 0;
    ver_i = 0;
    ver_off = 0;
    if (mm_inited)
        mmerge_shutdown(c);
    mm_inited = 0;
    mm_active = 0;
    // Another device may have other memory types, so the probe runs again.
    mfree_texpool.store(-1, std::memory_order_relaxed);
    gen_raise();
    plat_mutex_lock(&retire_lock);
    // Takes the whole list away under the lock; a mirror_retire that comes later finds nothing and
    // returns.
    PoolRec** list = retiring;
    int n = nretiring;
    retiring = nullptr;
    nretiring = cretiring = 0;
    plat_mutex_unlock(&retire_lock);
    for (int i = 0; i < n; i++) {
        release_hold(list[i]);
        destroy_rec(c, list[i]);
    }
    free(list);
    m_live_n.store(0, std::memory_order_relaxed);
    m_live_bytes.store(0, std::memory_order_relaxed);
}

// ---- self-tests and the line ------------------------------------------------------------------

int vk_mem_mirror_probe(uint64_t addr)
{
    if (!vk_mirror_on)
        return 0;
    VkMemSpan sp;
    if (!vk_mem_resolve(addr, 1, &sp) || !sp.pool)
        return 0;
    // No submission has begun here, so the epoch is fetched by hand before the use that depends on
    // it.
    mepoch = vk_mem_hooks().tex.epoch();
    vk_mem_use(&sp);
    return std::atomic_ref(((PoolRec*)sp.pool)->mstate).load(std::memory_order_acquire) == 1;
}

void vk_mem_mirror_queries(uint64_t* pre, uint64_t* sync)
{
    gen_lock_s();
    *pre = presnap_q_tot;
    *sync = sync_q_tot;
    plat_mutex_unlock_shared(&gen_lock);
}

void mirror_log(uint64_t frame)
{
    // The write watch has its own line, which is written even with mirrors off.
    ww_log(frame);
    if (!vk_mirror_on)
        return;
    // Frames since the last call, at least 1, so the rates below never divide by zero.
    double f = (double)(frame > log_frame ? frame - log_frame : 1);
    log_frame = frame;
    plat_mutex_lock(&mirror_stat_lock);
    // Taken and cleared in one hold, so each submission's sums appear in one report only.
    MirrorAcc a = macc;
    macc = MirrorAcc{};
    plat_mutex_unlock(&mirror_stat_lock);
    int64_t fc = stat_take(&m_flush_calls), fb = stat_take(&m_flush_bytes);
    int64_t vp = stat_take(&v_pages), vs = stat_take(&v_skipped), vm = stat_take(&v_mismatch);
    char ver[160] = "", mm[512] = "", made[256];
    if (mirror_verify)
        snprintf(ver, sizeof ver, "; verify: pages compared %lld, skipped %lld (written since), mismatches %lld",
                 (long long)vp, (long long)vs, (long long)vm);
    mmerge_log(mm, sizeof mm, f);
    // Unlike the rates, the counts of mirrors made and refused are never cleared by the log and
    // run on as totals.
    snprintf(made, sizeof made,
             "; mirrors made in VMA's free space %lld (%.1f MiB), the texture pool's %lld (%.1f MiB), new blocks "
             "%lld (%.1f MiB)",
             (long long)stat_get(&m_made_n[1]), stat_get(&m_made_bytes[1]) / kMiB, (long long)stat_get(&m_made_n[2]),
             stat_get(&m_made_bytes[2]) / kMiB, (long long)stat_get(&m_made_n[0]), stat_get(&m_made_bytes[0]) / kMiB);
    int reup = reup_on();
    rt_log("mem: mirror frame %llu: pools %lld, %.1f MiB device-local; stay imported: budget %lld (%.1f MiB), "
           "untracked %lld, overlapping %lld, failed %lld; per frame: submits %.2f, syncs %.1f, upload %.3f MiB in "
           "%.1f ranges, first use %.2f pools %.3f MiB, write-back %.3f MiB in %.1f ranges, flush calls %.1f (%.3f "
           "MiB), queries %.1f pre-snap (%.1f MiB) + %.1f sync, prologues %.2f, tracking cpu %.3f ms (pre-snap %.3f, "
           "syncs %.3f)%s%s%s; GPU-written kept %.3f MiB%s%.3f MiB uploaded again after only the GPU wrote them "
           "(QELT_MIRROR_REUP)",
           (unsigned long long)frame, (long long)stat_get(&m_live_n), stat_get(&m_live_bytes) / kMiB,
           (long long)stat_get(&m_refused_n[0]), stat_get(&m_refused_bytes[0]) / kMiB,
           (long long)stat_get(&m_refused_n[1]), (long long)stat_get(&m_refused_n[2]),
           (long long)stat_get(&m_refused_n[3]), a.subs / f, a.syncs / f, a.upload_bytes / kMiB / f,
           a.upload_copies / f, a.first_n / f, a.first_bytes / kMiB / f, a.wb_bytes / kMiB / f, a.wb_ranges / f,
           fc / f, fb / kMiB / f, a.presnap_queries / f, a.presnap_bytes / kMiB / f, a.sync_queries / f,
           a.prologues / f, (a.presnap_t + a.sync_t) / 1e6 / f, a.presnap_t / 1e6 / f, a.sync_t / 1e6 / f, ver, mm,
           made, a.gpu_kept_bytes / kMiB / f, reup ? "; " : "", a.reup_bytes / kMiB / f);
}
