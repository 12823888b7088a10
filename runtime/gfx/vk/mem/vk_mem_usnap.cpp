// Uniform snapshots: at the start of a submission's recording, the uniform
// ranges (and configured storage and vertex ranges) its command buffers bind
// are copied into a host-visible arena buffer; the replay binds the copy
// instead of live guest memory, which the game may already be rewriting for
// the next frame. A GPU write drops the regions it overlaps from its op on.
// Large submissions copy the first draws' ranges at once and the rest on the
// "vk usnap" thread while the replay records.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/memory/mem.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"
#include "vk_mem_usnap.h"

namespace {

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
    uint64_t gen;   // __atomic: drops on chunk threads move it
    Arena* arena;
    uint8_t* host;
    uint64_t chost;
    int host_on;
    RngVec col;
    Reg* reg;
    int nreg, creg;
    Wrote* wr;
    int nwr, cwr;
    uint64_t subs, regions, bytes, copy_ns, hits, drops, inflight, refused, off_subs, from_take, walk_ns;
};
State U;

// The first part of a split (its regions live in the slice).
struct FirstPart {
    Slice s;
    Arena* arena;
    RngVec col;
};
FirstPart H;

// The job of "vk usnap".
struct Job {
    PlatMutex lock;
    PlatCond cv;
    int started;
    int state;   // 0 idle, 1 posted, 2 done (read with __atomic outside the lock)
    int ok;
    const uint64_t* handles;
    int n;
    uint64_t fence;
};
Job P2;

struct Pend {
    uint64_t addr, n, pos;
};
int split_now;
Pend* pend;
int npend, cpend;
PlatMutex drop_lock;

Arena* free_arenas;
PlatMutex free_lock;

Slice SL[16];
uint64_t take_hits[16];

thread_local VkUsnapLog* ulog;
thread_local uint64_t drops_here;
thread_local uint64_t hits_t;
thread_local int last_reg = -1;

int split_mode = -1, par_mode = -1, take_par_mode = -1;
int ptr_logged;
Arena test_arena;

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

uint64_t ld(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
uint64_t gen_bump(void) { return __atomic_add_fetch(&U.gen, 1, __ATOMIC_RELAXED); }
uint64_t round_step(uint64_t n) { return (n + USNAP_STEP - 1) & ~(USNAP_STEP - 1); }

int knob_once(int* slot, const char* name, const char* def)
{
    int m = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (m < 0) {
        m = rt_knob(name, def);
        __atomic_store_n(slot, m, __ATOMIC_RELEASE);
    }
    return m;
}

int host_wanted(void) { return vk_mem_hooks().pipe.spec_mode() != 0 || vk_mem_hooks().pipe.spec_census_on() || vk_usnap_host_wanted; }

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

    uint64_t size = std::max<uint64_t>((need + (1u << 20) - 1) & ~(uint64_t)((1u << 20) - 1), 4u << 20);
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | vk_mem_hooks().exec.bda_usage();
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Arena* a = (Arena*)calloc(1, sizeof(Arena));
    if (!a)
        rt_fatal("vk_usnap: out of memory");
    VmaAllocationInfo info{};
    VkResult r = c ? vmaCreateBuffer(c->vma, &bi, &ai, &a->buf, &a->alloc, &info) : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS || !info.pMappedData) {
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
    if (!__atomic_exchange_n(&ptr_logged, 1, __ATOMIC_RELAXED)) {
        int m = rt_knob("UBO_PTR_SNAP", "1");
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
            U.drops++;
        if (pos < d) {
            __atomic_store_n(&reg[i].drop_at, pos, __ATOMIC_RELAXED);
            gen_bump();
            drops_here++;
        }
    }
}

// drop_lock held.
void drop_apply(uint64_t addr, uint64_t n, uint64_t pos)
{
    grow(&U.wr, &U.cwr, U.nwr + 1);
    U.wr[U.nwr++] = {addr, addr + n, U.fence};
    if (U.on)
        lower(U.reg, U.nreg, addr, addr + n, pos, 1);
}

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
    split_now = 0;
    if (!ok)
        U.nreg = 0;
    for (int i = 0; i < npend; i++)
        drop_apply(pend[i].addr, pend[i].n, pend[i].pos);
    npend = 0;
    plat_mutex_unlock(&drop_lock);
    if (simtrace)
        simtrace("u4", U.fence, (uint64_t)U.nreg, 0);
}

// ---- The full snapshot ----------------------------------------------------------------------
struct MergeJob {
    int ns;
    const Rng* r;
};
void merge_item(void* ctx, uint32_t k)
{
    MergeJob* j = (MergeJob*)ctx;
    merge_slice(&SL[k], j->r, U.wr, U.nwr, 1);
}

struct FillJob {
    const UsnapTake* take;   // null: from guest memory
    uint8_t* dst;
};
void fill_item(void* ctx, uint32_t k)
{
    FillJob* j = (FillJob*)ctx;
    Slice& s = SL[k];
    take_hits[k] = usnap_fill(U.reg + s.base, s.n, j->dst, j->take);
}

int snap_full(const uint64_t* handles, int n, uint64_t fence, UsnapTake* take)
{
    uint64_t t0 = plat_now_ns();
    U.col.n = 0;
    for (int i = 0; i < n; i++)
        if (handles[i])
            usnap_collect(handles[i], &U.col);
    if (simtrace)
        simtrace("u1", fence, (uint64_t)U.col.n, 0);
    usnap_sort(U.col.r, U.col.n);
    U.nwr = wr_prune(U.wr, U.nwr, vk_sync_fence_done());
    if (simtrace)
        simtrace("u2", fence, 0, 0);

    int want = 1;
    if (rt_knob_now(knob_once(&par_mode, "USNAP_PAR", "1")))
        want = std::min(2 * tex_par_threads(), 16);
    want = std::min(want, U.col.n / 1024);
    int from[17];
    int ns = usnap_cut(U.col.r, U.col.n, want, from);
    for (int k = 0; k < ns; k++) {
        Slice& s = SL[k];
        s.from = from[k];
        s.to = from[k + 1];
        s.n = 0;
        s.bytes = s.refused = s.inflight = 0;
    }
    MergeJob mj{ns, U.col.r};
    if (ns > 1)
        tex_par_for(ns, merge_item, &mj);
    else
        merge_item(&mj, 0);

    uint64_t total = 0;
    U.nreg = 0;
    for (int k = 0; k < ns; k++) {
        Slice& s = SL[k];
        s.base = (uint64_t)U.nreg;
        grow(&U.reg, &U.creg, U.nreg + s.n);
        for (int i = 0; i < s.n; i++) {
            Reg r = s.reg[i];
            r.off += total;
            U.reg[U.nreg++] = r;
        }
        total += s.bytes;
        U.refused += s.refused;
        U.inflight += s.inflight;
    }
    uint64_t t1 = plat_now_ns();
    if (simtrace)
        simtrace("u3", fence, (uint64_t)U.nreg, total);

    Arena* a = U.nreg ? arena_get(total) : nullptr;
    if (!a) {
        U.nreg = 0;
        usnap_take_free(take);
        return 0;
    }
    U.arena = a;
    U.host_on = host_wanted();
    if (U.host_on && U.chost < total) {
        free(U.host);
        U.chost = 2 * total;
        U.host = (uint8_t*)malloc(U.chost);
        if (!U.host)
            rt_fatal("vk_usnap: out of memory");
    }
    int compare = take && usnap_take_compare();
    if (!take && !U.host_on) {
        FillJob fj{nullptr, a->map};
        if (ns > 1)
            tex_par_for(ns, fill_item, &fj);
        else
            fill_item(&fj, 0);
    } else if (take && !U.host_on && !compare && rt_knob_now(knob_once(&take_par_mode, "USNAP_TAKE_PAR", "1"))) {
        FillJob fj{take, a->map};
        if (ns > 1)
            tex_par_for(ns, fill_item, &fj);
        else
            fill_item(&fj, 0);
        for (int k = 0; k < ns; k++)
            U.from_take += take_hits[k];
    } else {
        for (int i = 0; i < U.nreg; i++) {
            const Reg& r = U.reg[i];
            uint64_t len = r.hi - r.lo;
            uint8_t* dst = U.host_on ? U.host + r.off : a->map + r.off;
            const uint8_t* t = take ? usnap_take_bytes(take, r.lo, r.hi) : nullptr;
            if (t && !compare) {
                memcpy(dst, t, len);
                U.from_take++;
            } else {
                mem_copy_out(dst, r.lo, len);
                if (t)
                    usnap_take_cmp_region(r.lo, r.hi, dst, t);
            }
            if (U.host_on)
                memcpy(a->map + r.off, dst, len);
        }
    }
    usnap_take_free(take);
    vmaFlushAllocation(vk_ctx()->vma, a->alloc, 0, total);
    U.subs++;
    U.regions += (uint64_t)U.nreg;
    U.bytes += total;
    uint64_t t2 = plat_now_ns();
    U.copy_ns += t2 - t0;
    U.walk_ns += t1 - t0;
    return 1;
}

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
        __atomic_store_n(&P2.state, 2, __ATOMIC_RELEASE);
        plat_cond_broadcast(&P2.cv);
    }
}

// The first part of a split: 1 when it serves (the thread makes the rest).
int split_begin(const uint64_t* handles, int n, uint64_t fence)
{
    H.col.n = 0;
    if (!collect_upto(handles, n, &H.col))
        return 0;
    usnap_sort(H.col.r, H.col.n);
    U.nwr = wr_prune(U.wr, U.nwr, vk_sync_fence_done());
    Slice& s = H.s;
    s.from = 0;
    s.to = H.col.n;
    s.n = 0;
    s.bytes = s.refused = s.inflight = 0;
    merge_slice(&s, H.col.r, U.wr, U.nwr, 0);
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
    H.arena = a;
    if (!P2.started) {
        if (!plat_thread_spawn(p2_main, nullptr, "vk usnap", 0))
            rt_fatal("vk: cannot start the uniform snapshot thread");
        P2.started = 1;
    }
    U.nreg = 0;
    split_now = 1;
    U.on = 1;
    U.host_on = 0;
    plat_mutex_lock(&P2.lock);
    P2.handles = handles;
    P2.n = n;
    P2.fence = fence;
    __atomic_store_n(&P2.state, 1, __ATOMIC_RELEASE);
    plat_cond_broadcast(&P2.cv);
    plat_mutex_unlock(&P2.lock);
    if (simtrace)
        simtrace("ub", fence, 1, 0);
    return 1;
}

void summary(void)
{
    double d = U.subs ? (double)U.subs : 1.0;
    rt_log("vk_usnap: %llu submissions with a snapshot, %llu without; per submission %.0f ranges, %.1f KiB copied in "
           "%.3f ms (%.3f of it collecting and merging the ranges), %.0f uniform bindings from the copy, %.1f "
           "dropped by GPU writes, %.1f left out (GPU writes in flight), %.1f refused (not an imported pool), %.1f "
           "regions from the submit's copy (QELT_USNAP_AT_SUBMIT)",
           (unsigned long long)U.subs, (unsigned long long)U.off_subs, U.regions / d, U.bytes / 1024.0 / d,
           U.copy_ns / 1e6 / d, U.walk_ns / 1e6 / d, __atomic_load_n(&U.hits, __ATOMIC_RELAXED) / d, U.drops / d,
           U.inflight / d, U.refused / d, U.from_take / d);
    U.subs = U.regions = U.bytes = U.copy_ns = U.drops = U.inflight = U.refused = U.off_subs = U.from_take =
        U.walk_ns = 0;
    __atomic_store_n(&U.hits, 0, __ATOMIC_RELAXED);
}

void hits_flush(void)
{
    if (hits_t) {
        __atomic_add_fetch(&U.hits, hits_t, __ATOMIC_RELAXED);
        hits_t = 0;
    }
}

void hit(int region)
{
    if (vk_count_local())
        hits_t++;
    else
        __atomic_add_fetch(&U.hits, 1, __ATOMIC_RELAXED);
    VkUsnapLog* l = ulog;
    if (!l || region < 0)
        return;
    grow(&l->hit, &l->chit, l->nhit + 1);
    grow(&l->hpos, &l->chpos, l->nhpos + 1);
    l->hit[l->nhit++] = region;
    l->hpos[l->nhpos++] = (int)usnap_pos();
}

// The region of U holding [addr, addr+n) valid now with an aligned offset, or -1.
int find_reg(uint64_t addr, uint64_t n, uint64_t align)
{
    int i = last_reg;
    if (i < 0 || i >= U.nreg || U.reg[i].lo > addr || U.reg[i].hi <= addr) {
        i = reg_first(U.reg, U.nreg, addr);
        last_reg = i;
    }
    if (i >= U.nreg)
        return -1;
    const Reg& r = U.reg[i];
    if (usnap_pos() >= ld(&r.drop_at) || r.lo > addr || n > r.hi - addr || (r.off + addr - r.lo) % align)
        return -1;
    return i;
}

uint64_t op_pos(void) { return vk_mem_hooks().exec.op_pos(); }

}  // namespace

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
        if (i - from[k - 1] >= per && n - i >= per && r[i].lo > top)
            from[k++] = i;
        top = std::max(top, r[i].hi);
    }
    from[k] = n;
    return k;
}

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
    int n = U.nwr;
    plat_mutex_unlock(&drop_lock);
    return n;
}

void usnap_test_regions(const Reg* reg, int n, VkBuffer buf, uint64_t fence)
{
    if (!reg) {
        U.on = 0;
        U.nreg = 0;
        U.arena = nullptr;
        gen_bump();
        return;
    }
    if (!U.mode)
        U.mode = 2;
    grow(&U.reg, &U.creg, n);
    memcpy(U.reg, reg, (size_t)n * sizeof(Reg));
    U.nreg = n;
    test_arena.buf = buf;
    U.arena = &test_arena;
    U.fence = fence;
    U.on = 1;
    gen_bump();
}

// ---- The submission ---------------------------------------------------------------------

int vk_usnap_begin(const uint64_t* handles, int n, uint64_t fence)
{
    if (!U.mode)
        U.mode = rt_knob("UBO_SNAPSHOT", "1") + 1;
    U.on = 0;
    U.fence = fence;
    gen_bump();
    if (U.subs + U.off_subs >= 3600)
        summary();
    UsnapTake* take = usnap_take_pop(handles, n);
    usnap_take_cmp_extra(take);

    if (!rt_knob_now(U.mode - 1)) {
        usnap_take_free(take);
        U.off_subs++;
        // Writes noted while off are forgotten once the GPU is done with them.
        plat_mutex_lock(&drop_lock);
        U.nwr = wr_prune(U.wr, U.nwr, vk_sync_fence_done());
        plat_mutex_unlock(&drop_lock);
        return 0;
    }
    int sm = knob_once(&split_mode, "USNAP_SPLIT", "1");
    if (!take && rt_knob_now(sm) && !host_wanted() && split_begin(handles, n, fence))
        return 1;
    U.on = snap_full(handles, n, fence, take);
    return U.on;
}

void vk_usnap_join(void) { p2_join(); }

void vk_usnap_end(uint64_t fence)
{
    p2_join();
    hits_flush();
    if (U.arena && U.arena != &test_arena)
        vk_completion_add(fence, arena_back, U.arena);
    if (H.arena)
        vk_completion_add(fence, arena_back, H.arena);
    U.arena = nullptr;
    H.arena = nullptr;
    H.s.n = 0;
    U.on = 0;
    gen_bump();
}

int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out)
{
    if (!n || !U.on)
        return 0;
    if (!align)
        align = 1;
    if (split_now) {
        if (__atomic_load_n(&P2.state, __ATOMIC_ACQUIRE) != 2) {
            const Slice& s = H.s;
            int i = reg_first(s.reg, s.n, addr);
            if (i < s.n) {
                const Reg& r = s.reg[i];
                if (usnap_pos() < ld(&r.drop_at) && r.lo <= addr && n <= r.hi - addr &&
                    (addr - r.lo + r.off) % align == 0) {
                    out->buffer = H.arena->buf;
                    out->offset = r.off + addr - r.lo;
                    out->range = n;
                    hit(-1);
                    return 1;
                }
            }
        }
        p2_join();
    }
    int i = find_reg(addr, n, align);
    if (i < 0)
        return 0;
    const Reg& r = U.reg[i];
    out->buffer = U.arena->buf;
    out->offset = r.off + addr - r.lo;
    out->range = n;
    hit(i);
    return 1;
}

const uint8_t* vk_usnap_peek(uint64_t addr, uint64_t n, uint64_t align)
{
    if (!n || !U.on)
        return nullptr;
    p2_join();
    if (!U.host_on || !U.host)
        return nullptr;
    int i = find_reg(addr, n, align ? align : 1);
    if (i < 0)
        return nullptr;
    const Reg& r = U.reg[i];
    return U.host + r.off + (addr - r.lo);
}

const uint8_t* vk_usnap_map(VkBuffer b)
{
    if (H.arena && H.arena->buf == b)
        return H.arena->map;
    if (!split_now && U.arena && U.arena->buf == b)
        return U.arena->map;
    return nullptr;
}

void vk_usnap_drop(uint64_t addr, uint64_t n)
{
    // Knob "0": nothing is ever snapshotted, so no write needs remembering.
    if (!n || U.mode <= 1)
        return;
    plat_mutex_lock(&drop_lock);
    uint64_t pos = usnap_pos();
    if (split_now) {
        grow(&pend, &cpend, npend + 1);
        pend[npend++] = {addr, n, pos};
        lower(H.s.reg, H.s.n, addr, addr + n, pos, 0);
    } else {
        drop_apply(addr, n, pos);
    }
    plat_mutex_unlock(&drop_lock);
}

int vk_usnap_regions(void)
{
    p2_join();
    return U.on ? U.nreg : 0;
}

uint64_t vk_usnap_drop_at(int region)
{
    if (region < 0 || region >= U.nreg)
        return UINT64_MAX;
    return ld(&U.reg[region].drop_at);
}

uint64_t vk_usnap_thread_drops(void) { return drops_here; }
uint64_t vk_usnap_gen(void) { return __atomic_load_n(&U.gen, __ATOMIC_RELAXED); }

void vk_usnap_log(VkUsnapLog* l)
{
    if (!l)
        hits_flush();
    ulog = l;
}

void vk_usnap_summary(void)
{
    if (U.subs + U.off_subs >= 1)
        summary();
}

void vk_usnap_shutdown(void)
{
    plat_mutex_lock(&free_lock);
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
