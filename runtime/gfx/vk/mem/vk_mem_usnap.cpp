// Uniform snapshots: at the start of a submission's recording, the uniform
// ranges (and configured storage and vertex ranges) its command buffers bind
// are copied into a host-visible arena buffer; the replay binds the copy
// instead of live guest memory, which the game may already be rewriting for
// the next frame. A GPU write drops the regions it overlaps from its op on.
// Large submissions copy the first draws' ranges at once and the rest on the
// "vk usnap" thread while the replay records.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/memory/mem.h"
#include "core/diag/diag.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"
#include "vk_mem_usnap.h"

namespace {

// One mapped buffer that holds the copied bytes of a snapshot. An arena is either owned by a
// submission (State or FirstPart) or linked through next into free_arenas under free_lock; it goes
// back to that list through arena_back and is destroyed at shutdown.
struct Arena {
    Arena* next;
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    uint64_t size;
};

// The snapshot of the current submission and the statistics.
struct State {
    int mode;   // 0 unread, else UBO_SNAPSHOT + 1
    int on;
    uint64_t fence;
    // Moves at the start and end of a submission and whenever a drop point is lowered, so an
    // answer from vk_usnap_find can be kept while it stands still.
    uint64_t gen;   // std::atomic_ref: drops on chunk threads move it
    Arena* arena;
    // A copy of the arena's bytes in ordinary memory, laid out with the same offsets, for
    // vk_usnap_peek. It is filled only while host_on is set.
    uint8_t* host;
    uint64_t chost;
    int host_on;
    RngVec col;
    Reg* reg;
    int nreg, creg;
    // GPU writes with the fence of their submission. They outlive the submission, because a later
    // snapshot must leave out ranges the GPU may still be writing.
    Wrote* wr;
    int nwr, cwr;
    uint64_t subs, regions, bytes, copy_ns, hits, drops, inflight, refused, off_subs, from_take, walk_ns;
};
State g_usnap;

// The first part of a split (its regions live in the slice).
struct FirstPart {
    Slice s;
    Arena* arena;
    RngVec col;
};
FirstPart g_first;

// The job of "vk usnap".
struct Job {
    PlatMutex lock;
    PlatCond cv;
    int started;
    int state;   // 0 idle, 1 posted, 2 done (read through std::atomic_ref outside the lock)
    int ok;
    const uint64_t* handles;
    int n;
    uint64_t fence;
};
Job P2;

// A GPU write that came while the thread was building the regions, with the op position it had
// then; p2_join replays it.
struct Pend {
    uint64_t addr, n, pos;
};
// While set, the thread owns the regions, the write list and the arena in g_usnap. Drops go to
// pend and lookups use g_first until p2_join clears it.
int split_now;
Pend* pend;
int npend, cpend;
PlatMutex drop_lock;

Arena* free_arenas;
PlatMutex free_lock;

// Work areas for up to 16 parallel slices. Their region arrays are kept from one submission to the
// next and only grow.
Slice SL[16];
uint64_t take_hits[16];

thread_local VkUsnapLog* ulog;
thread_local uint64_t drops_here;
thread_local uint64_t hits_t;
// The region indices the thread's recent lookups found in the regions of U
// and of the first part, the latest first: one a uniform stream the draws
// walk (a draw's slots bound from different regions each keep theirs). Only
// starts: each lookup checks an index against the regions as they are now
// (regions_first_at), so a new snapshot or a drop needs no reset.
constexpr int MEMO = 4;
struct Memo {
    int i[MEMO];
};
constinit thread_local Memo memo_reg = {{-1, -1, -1, -1}};
constinit thread_local Memo memo_first = {{-1, -1, -1, -1}};
// The answer of the thread's last lookup in U that a later one may reuse
// without looking at the regions: while the snapshot's generation is still
// gen (a new snapshot, its end and every lowered drop point move it), region
// i is the search's answer for every address in [base, base + len) that its
// bytes hold (base: the larger of its lo and the end of the region before),
// it was never dropped, and an address's offset in the arena is addr + delta.
// gen 0 (never a live generation) is empty.
struct Fast {
    uint64_t gen, base, len, delta;
    VkBuffer buf;
    int i;
};
constinit thread_local Fast fast_u;
// The settings record as this thread had it first (values replaced in place
// by a later read): the hit count's mode without a call.
constinit thread_local const VkMemKnobs* knobs_seen;

std::atomic<int> ptr_logged;
Arena test_arena;

// Doubles from 1024 until the need fits, so 3000 entries get room for 4096. The added tail is
// uninitialised, and callers must fetch the array pointer again because realloc may move it.
template <typename T>
void grow(T** p, int* cap, int need)
{
    if (need <= *cap)
        return;
    int c = *cap ? *cap : 1024;
    while (c < need)
        c *= 2;
    T* n = (T*)realloc(*p, (size_t)c * sizeof(T));
    if (!n)
        rt_fatal("vk_usnap: out of memory");
    *p = n;
    *cap = c;
}

uint64_t ld(const uint64_t* p) { return std::atomic_ref(*p).load(std::memory_order_relaxed); }
// Release: a lookup that reads the new value (acquire) also reads the drop
// point or regions stored before it (fast_keep).
uint64_t gen_bump(void) { return std::atomic_ref(g_usnap.gen).fetch_add(1, std::memory_order_release) + 1; }
uint64_t round_step(uint64_t n) { return (n + USNAP_STEP - 1) & ~(USNAP_STEP - 1); }

int host_wanted(void)
{
    const VkMemHooks::Pipe& pipe = vk_mem_hooks().pipe;
    return pipe.spec_mode() != 0 || pipe.spec_census_on() || vk_usnap_host_wanted;
}

// Accepts a run only when a single span covers it whole, comes from a pool without an allocation
// of its own and has one of the two host memory classes.
int accept_resolved(uint64_t lo, uint64_t hi)
{
    VkMemSpan sp;
    if (!vk_mem_resolve(lo, hi - lo, &sp))
        return 0;
    return sp.alloc == VK_NULL_HANDLE && sp.pool && sp.avail >= hi - lo &&
           (sp.cls == MEM_CLS_HOST_UNCACHED || sp.cls == MEM_CLS_HOST_CACHED);
}

// ---- Arenas -----------------------------------------------------------------------------
void arena_back(void* a)
{
    Arena* ar = (Arena*)a;
    plat_mutex_lock(&free_lock);
    ar->next = free_arenas;
    free_arenas = ar;
    plat_mutex_unlock(&free_lock);
}

// Takes the first free arena that is large enough, otherwise creates one. Returns null when
// creation fails, and the callers then go on without a snapshot.
Arena* arena_get(uint64_t need)
{
    plat_mutex_lock(&free_lock);
    for (Arena** p = &free_arenas; *p; p = &(*p)->next) {
        if ((*p)->size >= need) {
            Arena* a = *p;
            *p = a->next;
            a->next = nullptr;
            plat_mutex_unlock(&free_lock);
            return a;
        }
    }
    plat_mutex_unlock(&free_lock);

    // Whole MiB with a minimum of 4, so that arenas fit later submissions too: 5,000,000 bytes
    // become 5 MiB, 100 KiB become 4 MiB.
    uint64_t size = std::max<uint64_t>((need + (1u << 20) - 1) & ~(uint64_t)((1u << 20) - 1), 4u << 20);
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | vk_mem_hooks().exec.bda_usage();
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    // Sequential write access may give write-combined memory, where CPU reads are very slow. This
    // is why vk_usnap_peek reads the host copy and not the map.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Arena* a = (Arena*)calloc(1, sizeof(Arena));
    if (!a)
        rt_fatal("vk_usnap: out of memory");
    VmaAllocationInfo info{};
    VkResult r = c ? vmaCreateBuffer(c->vma, &bi, &ai, &a->buf, &a->alloc, &info) : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS || !info.pMappedData) {
        // Creation can succeed without a mapping; the buffer is then of no use here and must be
        // destroyed before the struct is freed.
        if (r == VK_SUCCESS)
            vmaDestroyBuffer(c->vma, a->buf, a->alloc);
        rt_log("vk_usnap: arena of %llu bytes failed (%d): this submission binds live memory",
               (unsigned long long)size, (int)r);
        free(a);
        return nullptr;
    }
    a->map = (uint8_t*)info.pMappedData;
    a->size = size;
    rt_log("vk_usnap: new arena of %.1f MiB", size / 1048576.0);
    if (!ptr_logged.exchange(1, std::memory_order_relaxed)) {
        int m = vk_mem_knobs().ubo_ptr_snap;
        rt_log("vk_usnap: storage addresses in uniform blocks from the snapshot %s (QELT_UBO_PTR_SNAP)",
               m == 2 ? "in the B blocks" : m == 3 ? "in the A blocks" : m ? "on" : "off");
    }
    return a;
}

// ---- Drops ------------------------------------------------------------------------------
// Lowers the drop point of every region of reg[0..n) overlapping [addr, end).
void lower(Reg* reg, int n, uint64_t addr, uint64_t end, uint64_t pos, int count_first)
{
    for (int i = reg_first(reg, n, addr); i < n && reg[i].lo < end; i++) {
        uint64_t d = ld(&reg[i].drop_at);
        if (count_first && d == UINT64_MAX)
            g_usnap.drops++;
        if (pos < d) {
            std::atomic_ref(reg[i].drop_at).store(pos, std::memory_order_relaxed);
            gen_bump();
            drops_here++;
        }
    }
}

// drop_lock held.
void drop_apply(uint64_t addr, uint64_t n, uint64_t pos)
{
    grow(&g_usnap.wr, &g_usnap.cwr, g_usnap.nwr + 1);
    g_usnap.wr[g_usnap.nwr++] = {addr, addr + n, g_usnap.fence};
    if (g_usnap.on)
        lower(g_usnap.reg, g_usnap.nreg, addr, addr + n, pos, 1);
}

// Ends the split: waits for the thread, then hands its regions to the lookups. Without a split it
// returns at once, so callers need not check first.
void p2_join(void)
{
    if (!split_now)
        return;
    plat_mutex_lock(&P2.lock);
    while (P2.state == 1)
        plat_cond_wait(&P2.cv, &P2.lock);
    P2.state = 0;
    int ok = P2.ok;
    plat_mutex_unlock(&P2.lock);
    plat_mutex_lock(&drop_lock);
    // Cleared under the same hold of drop_lock as the replay. A concurrent vk_usnap_drop therefore
    // either lands in pend before the loop or applies directly after it, and no write falls
    // between the two.
    split_now = 0;
    // A failed snapshot leaves no regions, but the replay still has to run so that the writes are
    // remembered for later submissions.
    if (!ok)
        g_usnap.nreg = 0;
    for (int i = 0; i < npend; i++)
        drop_apply(pend[i].addr, pend[i].n, pend[i].pos);
    npend = 0;
    plat_mutex_unlock(&drop_lock);
    simtrace("u4", g_usnap.fence, (uint64_t)g_usnap.nreg, 0);
}

// ---- The full snapshot ----------------------------------------------------------------------
struct MergeJob {
    int ns;
    const Rng* r;
};
void merge_item(void* ctx, uint32_t k)
{
    MergeJob* j = (MergeJob*)ctx;
    merge_slice(&SL[k], j->r, g_usnap.wr, g_usnap.nwr, 1);
}

struct FillJob {
    const UsnapTake* take;   // null: from guest memory
    uint8_t* dst;
};
void fill_item(void* ctx, uint32_t k)
{
    FillJob* j = (FillJob*)ctx;
    Slice& s = SL[k];
    take_hits[k] = usnap_fill(g_usnap.reg + s.base, s.n, j->dst, j->take);
}

// Collects, sorts and merges the ranges, lays the regions out in one arena and copies the bytes.
// Runs on the caller's thread or, for a split, on "vk usnap". It frees take on both ways out and
// returns 0 when no region is left or no arena can be had.
int snap_full(const uint64_t* handles, int n, uint64_t fence, UsnapTake* take)
{
    uint64_t t0 = plat_now_ns();
    g_usnap.col.n = 0;
    for (int i = 0; i < n; i++)
        if (handles[i])
            usnap_collect(handles[i], &g_usnap.col);
    simtrace("u1", fence, (uint64_t)g_usnap.col.n, 0);
    usnap_sort(g_usnap.col.r, g_usnap.col.n);
    g_usnap.nwr = wr_prune(g_usnap.wr, g_usnap.nwr, vk_sync_fence_done());
    simtrace("u2", fence, 0, 0);

    int want = 1;
    if (rt_knob_now(vk_mem_knobs().usnap_par))
        want = std::min(2 * tex_par_threads(), 16);
    // At least 1024 ranges per slice: 5000 ranges give at most 4 slices, and fewer than 2048 stay
    // on this thread.
    want = std::min(want, g_usnap.col.n / 1024);
    // 16 slices need 17 bounds, the last one being the end of the ranges.
    int from[17];
    int ns = usnap_cut(g_usnap.col.r, g_usnap.col.n, want, from);
    for (int k = 0; k < ns; k++) {
        Slice& s = SL[k];
        s.from = from[k];
        s.to = from[k + 1];
        s.n = 0;
        s.bytes = s.refused = s.inflight = 0;
    }
    MergeJob mj{ns, g_usnap.col.r};
    if (ns > 1)
        tex_par_for(ns, merge_item, &mj);
    else
        merge_item(&mj, 0);

    uint64_t total = 0;
    g_usnap.nreg = 0;
    for (int k = 0; k < ns; k++) {
        Slice& s = SL[k];
        // Where the slice's regions start in the joined array; fill_item uses it to copy just its
        // own share.
        s.base = (uint64_t)g_usnap.nreg;
        grow(&g_usnap.reg, &g_usnap.creg, g_usnap.nreg + s.n);
        for (int i = 0; i < s.n; i++) {
            Reg r = s.reg[i];
            // Each slice counted its offsets from 0, so they move up by the bytes of the slices
            // before it. If slice 0 holds 0x300 bytes, the first region of slice 1 goes from 0 to
            // 0x300.
            r.off += total;
            g_usnap.reg[g_usnap.nreg++] = r;
        }
        total += s.bytes;
        g_usnap.refused += s.refused;
        g_usnap.inflight += s.inflight;
    }
    uint64_t t1 = plat_now_ns();
    simtrace("u3", fence, (uint64_t)g_usnap.nreg, total);

    Arena* a = g_usnap.nreg ? arena_get(total) : nullptr;
    if (!a) {
        g_usnap.nreg = 0;
        usnap_take_free(take);
        return 0;
    }
    g_usnap.arena = a;
    g_usnap.host_on = host_wanted();
    // The host buffer grows to twice the need and its old bytes are not kept, since they are
    // written anew below.
    if (g_usnap.host_on && g_usnap.chost < total) {
        free(g_usnap.host);
        g_usnap.chost = 2 * total;
        g_usnap.host = (uint8_t*)malloc(g_usnap.chost);
        if (!g_usnap.host)
            rt_fatal("vk_usnap: out of memory");
    }
    // Comparing needs the guest bytes next to those in take, so it uses the serial loop below.
    int compare = take && usnap_take_compare();
    if (!take && !g_usnap.host_on) {
        FillJob fj{nullptr, a->map};
        if (ns > 1)
            tex_par_for(ns, fill_item, &fj);
        else
            fill_item(&fj, 0);
    } else if (take && !g_usnap.host_on && !compare && rt_knob_now(vk_mem_knobs().usnap_take_par)) {
        // A region that take does not cover is read from guest memory inside usnap_fill. Hits are
        // counted per slice and added up after the loop, so the workers share no counter.
        FillJob fj{take, a->map};
        if (ns > 1)
            tex_par_for(ns, fill_item, &fj);
        else
            fill_item(&fj, 0);
        for (int k = 0; k < ns; k++)
            g_usnap.from_take += take_hits[k];
    } else {
        for (int i = 0; i < g_usnap.nreg; i++) {
            const Reg& r = g_usnap.reg[i];
            uint64_t len = r.hi - r.lo;
            // With a host copy, guest memory is read once into it and the arena is filled from
            // there. Two separate reads could differ if the game wrote in between.
            uint8_t* dst = g_usnap.host_on ? g_usnap.host + r.off : a->map + r.off;
            const uint8_t* t = take ? usnap_take_bytes(take, r.lo, r.hi) : nullptr;
            if (t && !compare) {
                memcpy(dst, t, len);
                g_usnap.from_take++;
            } else {
                mem_copy_out(dst, r.lo, len);
                if (t)
                    usnap_take_cmp_region(r.lo, r.hi, dst, t);
            }
            if (g_usnap.host_on)
                memcpy(a->map + r.off, dst, len);
        }
    }
    usnap_take_free(take);
    // Makes the CPU writes visible to the GPU when the memory is not coherent; on coherent memory
    // VMA does nothing.
    vmaFlushAllocation(vk_ctx()->vma, a->alloc, 0, total);
    g_usnap.subs++;
    g_usnap.regions += (uint64_t)g_usnap.nreg;
    g_usnap.bytes += total;
    uint64_t t2 = plat_now_ns();
    // The whole time, which includes the collecting and merging counted in walk_ns.
    g_usnap.copy_ns += t2 - t0;
    g_usnap.walk_ns += t1 - t0;
    return 1;
}

// Serves one job at a time. The job is read under the lock, but the snapshot is made without it,
// so vk_usnap_find can look at the state and a fork need not wait for the copy.
void p2_main(void*)
{
    plat_mutex_lock(&P2.lock);
    for (;;) {
        while (P2.state != 1)
            plat_cond_wait(&P2.cv, &P2.lock);
        const uint64_t* h = P2.handles;
        int n = P2.n;
        uint64_t fence = P2.fence;
        plat_mutex_unlock(&P2.lock);
        int ok = snap_full(h, n, fence, nullptr);
        plat_mutex_lock(&P2.lock);
        P2.ok = ok;
        std::atomic_ref(P2.state).store(2, std::memory_order_release);
        plat_cond_broadcast(&P2.cv);
    }
}

// A process forked after "vk usnap" started has no copy of the thread: the
// child starts its own at its first split, and a split posted before the
// fork ends failed there (that snapshot answers nothing) instead of being
// waited for without end. The lock is held across the fork, so the child
// never inherits it taken.
void p2_fork_prepare(void) { plat_mutex_lock(&P2.lock); }
void p2_fork_parent(void) { plat_mutex_unlock(&P2.lock); }
void p2_fork_child(void)
{
    // The copied primitives may still carry the state of the parent's threads, so the child starts
    // with fresh ones.
    P2.lock = PlatMutex{};
    P2.cv = PlatCond{};
    P2.started = 0;
    if (P2.state == 1) {
        P2.state = 2;
        P2.ok = 0;
    }
}

void p2_start(void)
{
    if (P2.started)
        return;
    // A function-local static, so the handlers are registered once and the child inherits them. A
    // second registration would lock P2.lock twice at the next fork and hang.
    static const int forks = pthread_atfork(p2_fork_prepare, p2_fork_parent, p2_fork_child);
    if (forks != 0)
        rt_fatal("vk: cannot register the uniform snapshot thread's fork handlers");
    if (!plat_thread_spawn(p2_main, nullptr, "vk usnap", 0))
        rt_fatal("vk: cannot start the uniform snapshot thread");
    P2.started = 1;
}

// The first part of a split: 1 when it serves (the thread makes the rest).
int split_begin(const uint64_t* handles, int n, uint64_t fence)
{
    g_first.col.n = 0;
    if (!collect_upto(handles, n, &g_first.col))
        return 0;
    usnap_sort(g_first.col.r, g_first.col.n);
    g_usnap.nwr = wr_prune(g_usnap.wr, g_usnap.nwr, vk_sync_fence_done());
    Slice& s = g_first.s;
    s.from = 0;
    s.to = g_first.col.n;
    s.n = 0;
    s.bytes = s.refused = s.inflight = 0;
    // Refusals are not counted here because the full pass meets the same ranges and counts them.
    merge_slice(&s, g_first.col.r, g_usnap.wr, g_usnap.nwr, 0);
    if (!s.n)
        return 0;
    Arena* a = arena_get(s.bytes);
    if (!a) {
        s.n = 0;
        return 0;
    }
    for (int i = 0; i < s.n; i++)
        mem_copy_out(a->map + s.reg[i].off, s.reg[i].lo, s.reg[i].hi - s.reg[i].lo);
    vmaFlushAllocation(vk_ctx()->vma, a->alloc, 0, s.bytes);
    g_first.arena = a;
    p2_start();
    // These must be set before the job is posted: from then on the thread writes the regions, and
    // drops must already go to pend.
    g_usnap.nreg = 0;
    split_now = 1;
    g_usnap.on = 1;
    g_usnap.host_on = 0;
    plat_mutex_lock(&P2.lock);
    // Only the pointer is passed on, so the caller's array must stay valid until p2_join.
    P2.handles = handles;
    P2.n = n;
    P2.fence = fence;
    std::atomic_ref(P2.state).store(1, std::memory_order_release);
    plat_cond_broadcast(&P2.cv);
    plat_mutex_unlock(&P2.lock);
    simtrace("ub", fence, 1, 0);
    return 1;
}

void stats_clear(void)
{
    g_usnap.subs = g_usnap.regions = g_usnap.bytes = g_usnap.copy_ns = g_usnap.drops = g_usnap.inflight = g_usnap.refused = g_usnap.off_subs = g_usnap.from_take =
        g_usnap.walk_ns = 0;
    std::atomic_ref(g_usnap.hits).store(0, std::memory_order_relaxed);
}

void summary(void)
{
    // With no snapshot in the period, dividing by 1 prints zeros instead of dividing by zero.
    double d = g_usnap.subs ? (double)g_usnap.subs : 1.0;
    rt_log("vk_usnap: %llu submissions with a snapshot, %llu without; per submission %.0f ranges, %.1f KiB copied in "
           "%.3f ms (%.3f of it collecting and merging the ranges), %.0f uniform bindings from the copy, %.1f "
           "dropped by GPU writes, %.1f left out (GPU writes in flight), %.1f refused (not an imported pool), %.1f "
           "regions from the submit's copy (QELT_USNAP_AT_SUBMIT)",
           (unsigned long long)g_usnap.subs, (unsigned long long)g_usnap.off_subs, g_usnap.regions / d,
           g_usnap.bytes / 1024.0 / d,
           g_usnap.copy_ns / 1e6 / d, g_usnap.walk_ns / 1e6 / d, std::atomic_ref(g_usnap.hits).load(std::memory_order_relaxed) / d, g_usnap.drops / d,
           g_usnap.inflight / d, g_usnap.refused / d, g_usnap.from_take / d);
    stats_clear();
}

// Adds this thread's hits to the shared total. They gather in hits_t while vk_count_local() holds,
// which saves an atomic operation per binding.
void hits_flush(void)
{
    if (hits_t) {
        std::atomic_ref(g_usnap.hits).fetch_add(hits_t, std::memory_order_relaxed);
        hits_t = 0;
    }
}

__attribute__((noinline)) int log_hit(VkUsnapLog* l, int region)
{
    grow(&l->hit, &l->chit, l->nhit + 1);
    grow(&l->hpos, &l->chpos, l->nhpos + 1);
    l->hit[l->nhit++] = region;
    l->hpos[l->nhpos++] = (int)usnap_pos();
    return 1;
}

inline const VkMemKnobs& knobs_here(void)
{
    const VkMemKnobs* k = knobs_seen;
    if (!k) [[unlikely]] {
        k = &vk_mem_knobs();
        knobs_seen = k;
    }
    return *k;
}

inline void hit(int region)
{
    if (count_local_in(knobs_here()))
        hits_t++;
    else
        std::atomic_ref(g_usnap.hits).fetch_add(1, std::memory_order_relaxed);
    if (VkUsnapLog* l = ulog; l && region >= 0) [[unlikely]]
        (void)log_hit(l, region);
}

// True when region i of reg[0..n) is the first whose hi lies above addr, the
// one reg_first finds. The regions' hi rise (a run's hi lies above every hi
// before it, and slices are cut only there), so that is: its hi lies above
// addr and the one before it ends at or below addr. Holding addr is not
// enough: ranges of one 256-byte step merged out of order can make a region
// that starts below the one before it and holds it, and a drop below the
// inner region does not reach the outer one.
inline bool regions_first_at(const Reg* reg, int n, int i, uint64_t addr)
{
    return (unsigned)i < (unsigned)n && reg[i].hi > addr && (i == 0 || reg[i - 1].hi <= addr);
}

// The slow half of reg_first_from: another remembered index, the region
// after one of them (a stream's next block), else the binary search, whose
// answer goes first and pushes the oldest out.
__attribute__((noinline)) int reg_first_memo(const Reg* reg, int n, uint64_t addr, Memo* m)
{
    for (int k = 1; k < MEMO; k++)
        if (regions_first_at(reg, n, m->i[k], addr))
            return m->i[k];
    for (int k = 0; k < MEMO; k++) {
        int i = m->i[k];
        if (i >= 0 && regions_first_at(reg, n, i + 1, addr)) {
            m->i[k] = i + 1;
            return i + 1;
        }
    }
    int i = reg_first(reg, n, addr);
    if (i < n) {
        for (int k = MEMO - 1; k > 0; k--)
            m->i[k] = m->i[k - 1];
        m->i[0] = i;
    }
    return i;
}

// reg_first from the thread's remembered indices.
inline int reg_first_from(const Reg* reg, int n, uint64_t addr, Memo* m)
{
    int i = m->i[0];
    if (regions_first_at(reg, n, i, addr)) [[likely]]
        return i;
    return reg_first_memo(reg, n, addr, m);
}

// Region r holds [addr, addr+n) with an offset in the arena aligned to align.
inline bool fits(const Reg& r, uint64_t addr, uint64_t n, uint64_t align)
{
    if (r.lo > addr || n > r.hi - addr)
        return false;
    uint64_t o = r.off + addr - r.lo;
    uint64_t rem = (align & (align - 1)) ? o % align : o & (align - 1);
    return rem == 0;
}
// fits, and the region is valid at the current op position. A region never
// dropped holds at every position (op positions never reach all ones): no
// position is asked.
inline bool serves(const Reg& r, uint64_t addr, uint64_t n, uint64_t align)
{
    if (!fits(r, addr, n, align))
        return false;
    uint64_t d = ld(&r.drop_at);
    return d == UINT64_MAX || usnap_pos() < d;
}

// The region of U holding [addr, addr+n) valid now with an aligned offset, or -1.
inline int find_reg(uint64_t addr, uint64_t n, uint64_t align)
{
    int i = reg_first_from(g_usnap.reg, g_usnap.nreg, addr, &memo_reg);
    if (i >= g_usnap.nreg || !serves(g_usnap.reg[i], addr, n, align))
        return -1;
    return i;
}

inline void answer(const Reg& r, VkBuffer buf, uint64_t addr, uint64_t n, VkDescriptorBufferInfo* out)
{
    out->buffer = buf;
    out->offset = r.off + addr - r.lo;
    out->range = n;
}

// During a split whose thread has not finished: the answer of the first part.
int find_first(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out)
{
    if (std::atomic_ref(P2.state).load(std::memory_order_acquire) == 2)
        return 0;
    const Slice& s = g_first.s;
    int i = reg_first_from(s.reg, s.n, addr, &memo_first);
    if (i >= s.n || !serves(s.reg[i], addr, n, align))
        return 0;
    answer(s.reg[i], g_first.arena->buf, addr, n, out);
    hit(-1);
    return 1;
}

// Region i of U answered a lookup, the generation being gen before it
// looked: what vk_usnap_find needs to answer the next one in it alone.
void fast_keep(int i, uint64_t gen)
{
    const Reg& r = g_usnap.reg[i];
    uint64_t from = i ? g_usnap.reg[i - 1].hi : 0;
    Fast& f = fast_u;
    f.gen = 0;
    if (ld(&r.drop_at) != UINT64_MAX || split_now)
        return;
    f.base = std::max(from, r.lo);
    f.len = r.hi - f.base;
    f.delta = r.off - r.lo;
    f.buf = g_usnap.arena->buf;
    f.i = i;
    f.gen = gen;
}

// vk_usnap_find on any path: while a split is on the first part's answer,
// else (the thread's copy needed) the whole snapshot's once the thread
// finished; otherwise the whole snapshot's from the remembered regions or
// the search. Keeps the answer for the next lookups.
__attribute__((noinline)) int find_any(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out)
{
    const uint64_t gen = std::atomic_ref(g_usnap.gen).load(std::memory_order_acquire);
    if (!align)
        align = 1;
    if (split_now) {
        if (find_first(addr, n, align, out))
            return 1;
        p2_join();
    }
    int i = find_reg(addr, n, align);
    if (i < 0)
        return 0;
    answer(g_usnap.reg[i], g_usnap.arena->buf, addr, n, out);
    hit(i);
    fast_keep(i, gen);
    return 1;
}

uint64_t op_pos(void) { return vk_mem_hooks().exec.op_pos(); }

}  // namespace

// merge_slice and the lookups call through these two pointers, so the range test and the op
// position can be replaced.
int (*usnap_accept)(uint64_t lo, uint64_t hi) = accept_resolved;
uint64_t (*usnap_pos)(void) = op_pos;
int vk_usnap_host_wanted;

// ---- Pure steps ---------------------------------------------------------------------------

int wr_prune(Wrote* w, int n, uint64_t done)
{
    int m = 0;
    for (int i = 0; i < n; i++)
        if (w[i].fence > done)
            w[m++] = w[i];
    std::sort(w, w + m, [](const Wrote& a, const Wrote& b) { return a.lo < b.lo; });
    int k = 0;
    for (int i = 0; i < m; i++) {
        if (k && w[i].lo <= w[k - 1].hi) {
            w[k - 1].hi = std::max(w[k - 1].hi, w[i].hi);
            w[k - 1].fence = std::max(w[k - 1].fence, w[i].fence);
        } else {
            w[k++] = w[i];
        }
    }
    return k;
}

// Joins sorted ranges that overlap or touch into runs, one region per run. [0x1000, 0x1100) and
// [0x1100, 0x1180) make one run, while [0x1200, 0x1240) starts another. Offsets count from the
// start of the slice and advance by the rounded length.
void merge_slice(Slice* s, const Rng* r, const Wrote* w, int nw, int count_refused)
{
    for (int i = s->from; i < s->to;) {
        uint64_t lo = r[i].lo, hi = r[i].hi;
        int j = i + 1;
        for (; j < s->to && r[j].lo <= hi; j++) {
            hi = std::max(hi, r[j].hi);
            // Ranges within one 256-byte step keep their collection order:
            // the run starts at the lowest of them.
            lo = std::min(lo, r[j].lo);
        }
        i = j;
        if (!usnap_accept(lo, hi)) {
            if (count_refused)
                s->refused++;
            continue;
        }
        // Finds the first remembered write that ends after lo. If it also starts before hi the run
        // overlaps it, and copying could catch bytes the GPU has yet to write, so the whole run is
        // left out.
        int a = 0, b = nw;
        while (a < b) {
            int m = (a + b) / 2;
            if (w[m].hi > lo)
                b = m;
            else
                a = m + 1;
        }
        if (a < nw && w[a].lo < hi) {
            s->inflight++;
            continue;
        }
        grow(&s->reg, &s->cap, s->n + 1);
        s->reg[s->n++] = {lo, hi, s->bytes, UINT64_MAX};
        s->bytes += round_step(hi - lo);
    }
}

// Splits the ranges into at most want slices and returns how many; from must hold want + 1 bounds.
// For 4096 ranges and 4 slices, cuts are tried from 1024 ranges on.
int usnap_cut(const Rng* r, int n, int want, int* from)
{
    from[0] = 0;
    if (want < 2 || n < 2) {
        from[1] = n;
        return 1;
    }
    int per = n / want, k = 1;
    uint64_t top = r[0].hi;
    for (int i = 1; i < n && k < want; i++) {
        // A cut needs a true gap: a range that starts at or below the highest end so far would be
        // joined by merge_slice, and a cut there would split the run. Without gaps there are fewer
        // slices.
        if (i - from[k - 1] >= per && n - i >= per && r[i].lo > top)
            from[k++] = i;
        top = std::max(top, r[i].hi);
    }
    from[k] = n;
    return k;
}

// Binary search for the first region that ends after addr, or n if there is none. It needs the
// ends in ascending order. The region found may start above addr, so callers check lo themselves.
int reg_first(const Reg* reg, int n, uint64_t addr)
{
    int a = 0, b = n;
    while (a < b) {
        int m = (a + b) / 2;
        if (reg[m].hi > addr)
            b = m;
        else
            a = m + 1;
    }
    return a;
}

uint64_t usnap_fill(const Reg* reg, int n, uint8_t* dst, const UsnapTake* take)
{
    uint64_t hits = 0;
    for (int i = 0; i < n; i++) {
        const Reg& r = reg[i];
        const uint8_t* t = take ? usnap_take_bytes(take, r.lo, r.hi) : nullptr;
        if (t) {
            memcpy(dst + r.off, t, r.hi - r.lo);
            hits++;
        } else {
            mem_copy_out(dst + r.off, r.lo, r.hi - r.lo);
        }
    }
    return hits;
}

int usnap_wrote_count(void)
{
    plat_mutex_lock(&drop_lock);
    int n = g_usnap.nwr;
    plat_mutex_unlock(&drop_lock);
    return n;
}

// Installs ready-made regions in place of a snapshot; a null reg takes them away again.
void usnap_test_regions(const Reg* reg, int n, VkBuffer buf, uint64_t fence)
{
    if (!reg) {
        g_usnap.on = 0;
        g_usnap.nreg = 0;
        g_usnap.arena = nullptr;
        gen_bump();
        return;
    }
    // In mode 1 or below vk_usnap_drop returns early, so an unread mode is set to 2 for drops to
    // reach these regions.
    if (!g_usnap.mode)
        g_usnap.mode = 2;
    grow(&g_usnap.reg, &g_usnap.creg, n);
    memcpy(g_usnap.reg, reg, (size_t)n * sizeof(Reg));
    g_usnap.nreg = n;
    test_arena.buf = buf;
    g_usnap.arena = &test_arena;
    g_usnap.fence = fence;
    g_usnap.on = 1;
    gen_bump();
}

// ---- The submission ---------------------------------------------------------------------

int vk_usnap_begin(const uint64_t* handles, int n, uint64_t fence)
{
    if (!g_usnap.mode)
        g_usnap.mode = vk_mem_knobs().ubo_snapshot + 1;
    g_usnap.on = 0;
    g_usnap.fence = fence;
    gen_bump();
    if (g_usnap.subs + g_usnap.off_subs >= 3600)
        summary();
    // Taken before the knob is looked at, so that a copy made at submit is also used up and freed
    // when snapshots are off.
    UsnapTake* take = usnap_take_pop(handles, n);
    usnap_take_cmp_extra(take);

    if (!rt_knob_now(g_usnap.mode - 1)) {
        usnap_take_free(take);
        g_usnap.off_subs++;
        // Writes noted while off are forgotten once the GPU is done with them.
        plat_mutex_lock(&drop_lock);
        g_usnap.nwr = wr_prune(g_usnap.wr, g_usnap.nwr, vk_sync_fence_done());
        plat_mutex_unlock(&drop_lock);
        return 0;
    }
    int sm = vk_mem_knobs().usnap_split;
    // A split has no host copy while its first part serves and its job is posted without a take,
    // so either of these leads to the full snapshot.
    if (!take && rt_knob_now(sm) && !host_wanted() && split_begin(handles, n, fence))
        return 1;
    g_usnap.on = snap_full(handles, n, fence, take);
    return g_usnap.on;
}

void vk_usnap_join(void) { p2_join(); }

// Closes the submission. The join comes first because the thread may still be filling the arena
// that is handed over below.
void vk_usnap_end(uint64_t fence)
{
    p2_join();
    hits_flush();
    // The GPU may read the arenas until the fence is done, so they go back to the free list
    // through a completion. test_arena is a static with a borrowed buffer and must not enter that
    // list.
    if (g_usnap.arena && g_usnap.arena != &test_arena)
        vk_completion_add(fence, arena_back, g_usnap.arena);
    if (g_first.arena)
        vk_completion_add(fence, arena_back, g_first.arena);
    g_usnap.arena = nullptr;
    g_first.arena = nullptr;
    g_first.s.n = 0;
    g_usnap.on = 0;
    gen_bump();
}

// The common lookup makes no call and reads no region: the thread's last
// answer still holds (fast_u) and hits are counted per thread. Anything
// else, and every case with a call, goes to find_any.
int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out)
{
    if (!n || !g_usnap.on)
        return 0;
    const Fast& f = fast_u;
    const VkMemKnobs* k = knobs_seen;
    const uint64_t rel = addr - f.base, am = (align ? align : 1) - 1;
    if (split_now || f.gen != ld(&g_usnap.gen) || rel >= f.len || (am & (am + 1)) || !k || k->count_local != 1)
        [[unlikely]]
        return find_any(addr, n, align, out);
    if (n > f.len - rel || ((addr + f.delta) & am))
        return 0;
    out->buffer = f.buf;
    out->offset = addr + f.delta;
    out->range = n;
    hits_t++;
    if (VkUsnapLog* l = ulog) [[unlikely]]
        return log_hit(l, f.i);
    return 1;
}

// A CPU pointer to the snapshot's bytes, under the same conditions as vk_usnap_find. It is null
// without a host copy, and a later snapshot may overwrite or free the memory behind it.
const uint8_t* vk_usnap_peek(uint64_t addr, uint64_t n, uint64_t align)
{
    if (!n || !g_usnap.on)
        return nullptr;
    p2_join();
    if (!g_usnap.host_on || !g_usnap.host)
        return nullptr;
    int i = find_reg(addr, n, align ? align : 1);
    if (i < 0)
        return nullptr;
    const Reg& r = g_usnap.reg[i];
    return g_usnap.host + r.off + (addr - r.lo);
}

const uint8_t* vk_usnap_map(VkBuffer b)
{
    if (g_first.arena && g_first.arena->buf == b)
        return g_first.arena->map;
    // During a split the thread may be setting or filling this arena, so it is not looked at
    // before the join.
    if (!split_now && g_usnap.arena && g_usnap.arena->buf == b)
        return g_usnap.arena->map;
    return nullptr;
}

void vk_usnap_drop(uint64_t addr, uint64_t n)
{
    // Knob "0": nothing is ever snapshotted, so no write needs remembering.
    if (!n || g_usnap.mode <= 1)
        return;
    plat_mutex_lock(&drop_lock);
    // Read now, not at the replay: a write at op 10 that is joined at op 40 must still drop its
    // regions from op 10.
    uint64_t pos = usnap_pos();
    if (split_now) {
        grow(&pend, &cpend, npend + 1);
        pend[npend++] = {addr, n, pos};
        // The first part is already in use, so it is lowered at once. This drop is not counted,
        // since the replay counts it on the full regions.
        lower(g_first.s.reg, g_first.s.n, addr, addr + n, pos, 0);
    } else {
        drop_apply(addr, n, pos);
    }
    plat_mutex_unlock(&drop_lock);
}

int vk_usnap_regions(void)
{
    p2_join();
    return g_usnap.on ? g_usnap.nreg : 0;
}

uint64_t vk_usnap_drop_at(int region)
{
    // An index outside the regions reads as not dropped.
    if (region < 0 || region >= g_usnap.nreg)
        return UINT64_MAX;
    return ld(&g_usnap.reg[region].drop_at);
}

uint64_t vk_usnap_thread_drops(void) { return drops_here; }
uint64_t vk_usnap_gen(void) { return std::atomic_ref(g_usnap.gen).load(std::memory_order_relaxed); }

void vk_usnap_log(VkUsnapLog* l)
{
    // Ending a log also passes on the thread's hits, so they are not held back in hits_t.
    if (!l)
        hits_flush();
    ulog = l;
}

void vk_usnap_summary(void)
{
    if (g_usnap.subs + g_usnap.off_subs >= 1)
        summary();
}

void usnap_settings_read(void) { usnap_take_settings_forget(); }

void vk_usnap_shutdown(void)
{
    // The next device reads the mode again and counts from 0; with the GPU
    // idle no remembered write is in flight.
    g_usnap.mode = 0;
    stats_clear();
    plat_mutex_lock(&drop_lock);
    g_usnap.nwr = 0;
    plat_mutex_unlock(&drop_lock);
    plat_mutex_lock(&free_lock);
    // The list is detached under the lock and destroyed outside it. Only arenas that have come
    // back are in it, so the completions of earlier submissions must have run before.
    Arena* a = free_arenas;
    free_arenas = nullptr;
    plat_mutex_unlock(&free_lock);
    VkCtx* c = vk_ctx();
    while (a) {
        Arena* next = a->next;
        if (c)
            vmaDestroyBuffer(c->vma, a->buf, a->alloc);
        free(a);
        a = next;
    }
}
