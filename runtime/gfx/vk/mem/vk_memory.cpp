// GPU memory: pool records in the folder's own pool index, address resolution
// with a per-thread cache, MapVirtual, statistics, the pool census line and
// the teardown of all GPU memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"

uint64_t vk_replay_submit;

VkMemHooks& vk_mem_hooks(void)
{
    // Zero until the layers above fill their parts in their start-up
    // constructors: constant-initialised, so no constructor order matters.
    static constinit VkMemHooks hooks{};
    return hooks;
}

PlatMutex pool_lock;
// Guarded by pool_lock: lookups hold it shared, changes hold it exclusively. Entries are sorted by
// start address, maxhi[i] is the highest end among entries 0 to i, and buf points to the PoolRec.
pidx pool_index;
// Starts at 1 because a zeroed ResolveHit slot has generation 0, so a slot that was never filled
// cannot match.
std::atomic<uint64_t> vk_mem_pool_gen_v{1};
std::atomic<uint64_t> vk_mem_mirror_gen_v;
// Physical records once more, outside the address index, so that MapVirtual can find one by its
// pool pointer. Changed under exclusive pool_lock.
PoolRec** phys_list;
int nphys, cap_phys;
std::atomic<int32_t> n_import_failures;
std::atomic<int32_t> n_imports;

namespace {

constexpr int RHIT_SLOTS = 512;
// Per thread, so a hit takes no lock. No thread can clear another's slots; they go stale when the
// generation moves on.
thread_local ResolveHit rhit[RHIT_SLOTS];
thread_local int t_retry;   // resolve_locked is retrying after backing a chunk

// Ring of the last 64 finalized pool ranges; hi of 0 marks an unused slot. Written under exclusive
// pool_lock and read under the shared one.
GoneRange gone[64];
uint32_t gone_at;
std::atomic<int32_t> n_gone_hits;
int64_t map_calls, map_bytes, unmap_bytes, phys_seen_pages;

// Wraps after about 49.7 days. Unsigned subtraction of two values still gives the right age across
// one wrap.
uint32_t now_ms(void) { return (uint32_t)(plat_now_ns() / 1000000); }

// Called with pool_lock held exclusively. One increment makes the cached answers of all threads
// stale at once.
void gen_bump(void) { vk_mem_pool_gen_v.fetch_add(1, std::memory_order_seq_cst); }

// Index of the entry holding [addr, end), the highest start winning; -1 none.
int find_at(uint64_t addr, uint64_t end)
{
    const pidx* x = &pool_index;
    // Walks down from the last entry starting at or before addr and stops once no earlier entry
    // can reach end. With pools [0x1000,0x9000) and [0x4000,0x5000), the range 0x4800-0x4900 gives
    // the second, while 0x4800-0x6000 falls through to the first.
    for (int i = pidx_upper(x, addr) - 1; i >= 0 && x->maxhi[i] >= end; i--)
        if (x->e[i].hi >= end)
            return i;
    return -1;
}

// The entry overlaps no neighbour: only such entries are cached, because a
// cached entry answers any sub-range of it.
int alone(int i)
{
    const pidx* x = &pool_index;
    // maxhi covers all earlier entries, so this one test also catches a long pool that starts far
    // before its direct neighbour.
    if (i > 0 && x->maxhi[i - 1] > x->e[i].lo)
        return 0;
    // Starts are sorted, so if the next entry begins at or after this end, the later ones do too.
    return i + 1 >= x->n || x->e[i + 1].lo >= x->e[i].hi;
}

// Pool releases are queued under release_lock, so that none is queued for a
// value below the last mirror release (mirror_release_at) after it.
PlatMutex release_lock;
uint64_t mirror_release_at;

// With the GPU object guard on: the part being recorded names the record (and
// the chunk the answer lies in); in the guard's "free" test mode the raised
// value goes to the hazard.
void guard_note(PoolRec* r, PhysChunk* c)
{
    if (!vk_guard_on())
        return;
    vk_guard_note(&r->use);
    if (c)
        vk_guard_note(&c->use);
    if (vk_guard_test() == 2)
        vk_guard_test_free(std::atomic_ref(r->use).load(std::memory_order_relaxed));
}

void mark_used(PoolRec* r)
{
    // The plain load comes first so that repeated resolves of a pool do not keep writing a cache
    // line that threads share. The exchange matches the seq_cst load in vk_pool_fini.
    if (std::atomic_ref(r->used).load(std::memory_order_relaxed) == 0)
        std::atomic_ref(r->used).exchange(1, std::memory_order_seq_cst);
}

int gone_check(uint64_t addr, uint64_t size)
{
    // Reached after the index lookup has failed, so an old range that a live pool covers again
    // raises no alarm. Only the start address is tested; size serves the messages.
    for (int i = 0; i < 64; i++) {
        if (gone[i].hi && addr >= gone[i].lo && addr < gone[i].hi) {
            if (vk_guard_on() && vk_guard_use())
                rt_fatal("vk: QELT_GPU_GUARD: %#llx+%#llx resolved in a pool finalized with this submission still queued",
                         (unsigned long long)addr, (unsigned long long)size);
            int n = n_gone_hits.fetch_add(1, std::memory_order_relaxed);
            if (n < 8)
                rt_log("vk: %#llx+%#llx resolved in a pool finalized with the replay still queued: nothing bound",
                       (unsigned long long)addr, (unsigned long long)size);
            return 1;
        }
    }
    return 0;
}

PoolRec* phys_find_locked(const void* key)
{
    for (int i = 0; i < nphys; i++)
        if (phys_list[i]->key == key)
            return phys_list[i];
    return nullptr;
}

// Completion callback for a record that vk_pool_fini could not free at once. By then the record is
// out of the index, and this call is what releases it.
void retire_cb(void* arg) { rec_release(vk_ctx(), (PoolRec*)arg); }

}  // namespace

int rec_class(const PoolRec* r)
{
    if (r->kind != POOL_KIND_ORDINARY)
        return MEM_CLS_DEVICE;
    // Tested before the cached flag, so a pool carrying both counts as having no CPU access.
    if (r->flags & POOL_CPU_NO_ACCESS)
        return MEM_CLS_HOST_NO_ACCESS;
    if (r->flags & POOL_CPU_CACHED)
        return MEM_CLS_HOST_CACHED;
    return MEM_CLS_HOST_UNCACHED;
}

// ---- init, fini ------------------------------------------------------------------------

int vk_pool_init(pool_t* p)
{
    VkCtx* c = vk_ctx();
    if (!c) {
        rt_log("vk: MemoryPoolInitialize before vk_init");
        return 0;
    }
    // A pool the GPU cannot access gets no record, and vk_pool_fini later finds nothing to remove.
    // Physical pools are excepted, since a virtual pool may map their pages.
    if ((p->flags & (POOL_PHYSICAL | POOL_GPU_NO_ACCESS)) == POOL_GPU_NO_ACCESS)
        return 1;
    PoolRec* r = (PoolRec*)calloc(1, sizeof(PoolRec));
    if (!r)
        rt_fatal("vk: out of memory for a pool record");
    r->key = p;
    r->flags = p->flags;
    r->lo = (uint64_t)(uintptr_t)p->mem;
    r->size = p->size;
    r->born_ms = now_ms();
    r->synced_gen = ~0ull;
    r->cap_from = ~0ull;
    vk_mem_spill_start();
    if (p->flags & POOL_VIRTUAL) {
        r->kind = POOL_KIND_VIRTUAL;
        r->npages = r->size / VPAGE_BYTES;
        // A pool smaller than one page still allocates one entry, so a null result here means
        // failure and not an empty table.
        r->pt = (VPage*)calloc(r->npages ? r->npages : 1, sizeof(VPage));
        if (!r->pt) {
            free(r);
            return 0;
        }
    } else if (p->flags & POOL_PHYSICAL) {
        r->kind = POOL_KIND_PHYSICAL;
        uint64_t ch = phys_chunk();
        // phys_chunk() may return ~0, meaning one chunk for the whole pool. Comparing first keeps
        // size + ch - 1 from overflowing. With 4 MiB chunks a 10 MiB pool gets 3, the last one 2
        // MiB long.
        r->nchunks = ch >= r->size ? 1 : (uint32_t)((r->size + ch - 1) / ch);
        r->chunks = (PhysChunk*)calloc(r->nchunks, sizeof(PhysChunk));
        r->pseen = (uint8_t*)calloc(r->size / VPAGE_BYTES + 1, 1);
        if (!r->chunks || !r->pseen) {
            free(r->chunks);
            free(r->pseen);
            free(r);
            return 0;
        }
    } else {
        r->kind = POOL_KIND_ORDINARY;
        // A lazy pool is listed without a buffer; the first resolve that lands in it calls
        // lazy_back.
        if (lazy_on()) {
            r->lazy = 1;
        } else {
            mem_thaw(r->lo, r->size);
            // A failed import does not fail the call. The record is listed without a buffer, and
            // answer_ordinary then answers 0 for its addresses.
            if (!import_pool(c, r, r->lo, r->size)) {
                int n = n_import_failures.fetch_add(1, std::memory_order_seq_cst) + 1;
                if (n <= 8)
                    rt_log("vk: pool %p (flags %#x, %#llx bytes) has no GPU buffer (%ld so far)", (void*)p,
                           r->flags, (unsigned long long)r->size, (long)n);
            }
        }
    }
    // The record is complete before the lock is taken, so no resolver can find it half built.
    plat_mutex_lock(&pool_lock);
    // A new pool may overlap one that stood alone until now. Cached answers for the older pool
    // skip the index and would hide the new one, so they must expire.
    gen_bump();
    pidx_ent e{};
    e.lo = (uintptr_t)r->lo;
    e.hi = (uintptr_t)(r->lo + r->size);
    e.base = (uintptr_t)r->lo;
    e.buf = r;
    e.gpu = r->lo;
    e.key = p;
    e.res = 0;
    if (!pidx_insert(&pool_index, &e))
        rt_fatal("vk: out of memory for the pool index");
    if (r->kind == POOL_KIND_PHYSICAL) {
        // Capacity grows 16, 32, 64 and so on. Readers hold pool_lock, so the array cannot move
        // under them.
        if (nphys == cap_phys) {
            int nc = cap_phys ? cap_phys * 2 : 16;
            PoolRec** l = (PoolRec**)realloc(phys_list, sizeof(PoolRec*) * (size_t)nc);
            if (!l)
                rt_fatal("vk: out of memory for the physical pool list");
            phys_list = l;
            cap_phys = nc;
        }
        phys_list[nphys++] = r;
    }
    plat_mutex_unlock(&pool_lock);
    return 1;
}

int vk_pool_needs_drain(const pool_t* p)
{
    int need = 0;
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++) {
        if (pool_index.e[i].key != p)
            continue;
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        // Names the pools whose memory vk_pool_fini frees without a completion callback, after
        // waiting for the queue if they were used.
        need = r && r->kind == POOL_KIND_ORDINARY && r->mem;
        break;
    }
    plat_mutex_unlock_shared(&pool_lock);
    return need;
}

void vk_pool_fini(pool_t* p)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    // Removal comes before all other teardown: once this lock is released, no new lookup can reach
    // the record, and the rest can work on it unlocked.
    plat_mutex_lock(&pool_lock);
    pidx_ent e{};
    if (!pidx_remove(&pool_index, p, &e)) {
        // The pool has no record, for instance one the GPU cannot access. The generation moves all
        // the same.
        gen_bump();
        plat_mutex_unlock(&pool_lock);
        return;
    }
    gen_bump();
    PoolRec* r = (PoolRec*)e.buf;
    if (r) {
        // Noted under the same lock as the removal, so a lookup that just misses the pool already
        // finds its range here.
        gone[gone_at % 64] = GoneRange{r->lo, r->lo + r->size};
        gone_at++;
        if (r->mstate == 1)
            mirror_forget(r);
        if (r->kind == POOL_KIND_PHYSICAL) {
            for (int i = 0; i < nphys; i++) {
                if (phys_list[i] == r) {
                    // The last element fills the hole. Order does not matter, as the list is
                    // searched by key.
                    phys_list[i] = phys_list[--nphys];
                    break;
                }
            }
            // Page tables hold bare pointers to physical records. Entries naming this one are
            // cleared before it can be freed; those virtual pages then resolve to nothing.
            for (int i = 0; i < pool_index.n; i++) {
                PoolRec* v = (PoolRec*)pool_index.e[i].buf;
                if (!v || v->kind != POOL_KIND_VIRTUAL)
                    continue;
                for (uint64_t k = 0; k < v->npages; k++)
                    if (v->pt[k].phys == r)
                        v->pt[k].phys = nullptr;
            }
        }
    }
    plat_mutex_unlock(&pool_lock);
    if (!r)
        return;
    if (r->smap) {
        shadow_forget(r);
        mem_untrap(r->import_lo, r->import_hi - r->import_lo);
    }
    if (r->kind == POOL_KIND_ORDINARY)
        mem_thaw(r->lo, r->size);
    if (auto range_gone = vk_mem_hooks().tex.range_gone) {
        range_gone(r->lo, r->size, nullptr);
        // Chunks are also reached through virtual pools, at addresses outside this pool's range,
        // so they are reported by allocation with an empty range.
        for (uint32_t i = 0; i < r->nchunks; i++)
            if (r->chunks[i].alloc)
                range_gone(0, 0, r->chunks[i].alloc);
    }
    // Read after the removal, when no resolver can set it any more. Cache hits do not set it, but
    // resolve_locked marked the record when it filled their slot.
    int used = std::atomic_ref(r->used).load(std::memory_order_seq_cst);
    int drained = 0;
    if (r->kind == POOL_KIND_ORDINARY && r->mem) {
        if (used) {
            // Pending uploads are submitted first so that the queue wait below covers them too.
            vk_upload_flush(1);
            // Vulkan requires access to a queue to be serialised, and waiting for it to go idle
            // counts as access.
            vk_queue_lock();
            vkQueueWaitIdle(c->gfx_queue);
            vk_queue_unlock();
        }
        drained = 1;
    } else if (used && r->kind != POOL_KIND_VIRTUAL) {
        // The record retires at the last issued submission, which does not
        // cover an upload batch sent after it (a chunk zeroed, a texture
        // filled): that batch must have completed first.
        vk_upload_flush(1);
    }
    vk_mem_collect();
    if (r->mbuf) {
        // The submission being recorded may still use the mirror.
        mirror_retiring(r);
        plat_mutex_lock(&release_lock);
        // One past the last issued value, because the submission being recorded will carry that
        // number. With 41 issued the mirror goes at 42, and a pool finalized next, before another
        // submission, also waits for 42 and not 41.
        mirror_release_at = vk_sync_issued() + 1;
        vk_completion_add(mirror_release_at, mirror_retire, r);
        plat_mutex_unlock(&release_lock);
        return;
    }
    // No GPU work can depend on the record here: the queue was drained, nothing resolved in it, or
    // it is virtual and its answers named buffers of the physical pool.
    if (drained || !used || r->kind == POOL_KIND_VIRTUAL) {
        rec_release(c, r);
        return;
    }
    // The GPU may still read the pool: it dies with the last issued
    // submission, or with a mirror's release still queued for a later value.
    // Queued behind that release, a callback for the issued value could not
    // run before it and would hold done below the issued value until the game
    // submits again: a wait for its last submission would never end.
    plat_mutex_lock(&release_lock);
    uint64_t part = 0;
    uint64_t at = vk_guard_on() ? vk_sync_issued_pair(&part) : vk_sync_issued();
    if (vk_guard_on()) {
        vk_guard_tie("pool", (uint64_t)r->buf, r->lo, r->use, part);
        for (uint32_t i = 0; i < r->nchunks; i++)
            if (r->chunks[i].alloc)
                vk_guard_tie("physical pool chunk", (uint64_t)r->chunks[i].buf, r->lo + (uint64_t)i * phys_chunk(),
                             r->chunks[i].use, part);
    }
    vk_completion_add(mirror_release_at > at ? mirror_release_at : at, retire_cb, r);
    plat_mutex_unlock(&release_lock);
}

// ---- resolution --------------------------------------------------------------------

static int answer_ordinary(PoolRec* r, int i, uint64_t addr, uint64_t size, VkMemSpan* out)
{
    if (!r->buf)
        return 0;
    // The caller holds pool_lock shared. Overlapped entries are answered but not cached, since an
    // inner pool would have to win for part of the range.
    if (alone(i)) {
        // One slot per 4 KiB page; the second shift mixes in higher bits so that pages 2 MiB apart
        // differ. 0x40003000 lands in slot 3 and 0x40203000 in slot 2, where the low page bits
        // alone would give 3 for both.
        ResolveHit& h = rhit[((addr >> 12) ^ (addr >> 21)) & (RHIT_SLOTS - 1)];
        // Bumps need the exclusive lock, so under the shared one this value belongs to exactly the
        // index state being cached.
        h.gen = vk_mem_pool_gen_v.load(std::memory_order_acquire);
        h.lo = pool_index.e[i].lo;
        h.hi = pool_index.e[i].hi;
        // lo and hi decide whether an address hits; base and end describe the buffer, which covers
        // the import range. Offsets count from import_lo: with import_lo 0x10000 and a pool at
        // 0x10800, address 0x10900 has offset 0x900.
        h.base = r->import_lo;
        h.end = r->import_hi;
        h.buf = r->buf;
        h.alloc = VK_NULL_HANDLE;
        h.cls = rec_class(r);
        h.pool = r;
    }
    out->buffer = r->buf;
    out->offset = addr - r->import_lo;
    out->avail = r->import_hi - addr;
    out->cls = rec_class(r);
    out->pool = r;
    if (r->smap && !std::atomic_ref(r->stouched).load(std::memory_order_acquire))
        shadow_touch(r);
    if (r->smap && std::atomic_ref(race_on).load(std::memory_order_relaxed))
        race_note(r, addr, addr + size);
    guard_note(r, nullptr);
    return 1;
}

static int answer_physical(PoolRec* r, uint64_t addr, uint64_t size, VkMemSpan* out)
{
    uint64_t ch = phys_chunk();
    // The whole-pool setting becomes the pool size, or 1 for an empty pool, so the divisions below
    // work.
    if (ch == ~0ull)
        ch = r->size ? r->size : 1;
    // With 4 MiB chunks, an address 9 MiB into the pool lies in chunk 2 at offset 1 MiB.
    uint64_t ci = (addr - r->lo) / ch, rem = (addr - r->lo) % ch;
    if (ci >= r->nchunks || !r->chunks[ci].alloc)
        return 0;
    uint64_t avail = chunk_len(r, (uint32_t)ci) - rem;
    // Each chunk has its own buffer, so a range that runs over the end of one cannot be given as a
    // single span.
    if (avail < size)
        return 0;
    out->buffer = r->chunks[ci].buf;
    out->offset = out->alloc_offset = rem;
    out->avail = avail;
    out->alloc = r->chunks[ci].alloc;
    out->cls = MEM_CLS_DEVICE;
    out->pool = r;
    guard_note(r, &r->chunks[ci]);
    return 1;
}

int resolve_locked(uint64_t addr, uint64_t size, VkMemSpan* out)
{
    // Takes pool_lock itself, so the caller must not hold it. On failure the result is all zero.
    memset(out, 0, sizeof *out);
    uint64_t end = addr + size;
    // A range that wraps past the top of the address space is refused.
    if (end < addr)
        return 0;
    int i = -1;
    PoolRec* r = nullptr;
    // Takes pool_lock shared and finds the record again; without one, the
    // range is checked against the finalized ones and the lock let go.
    auto find_shared = [&]() {
        plat_mutex_lock_shared(&pool_lock);
        i = find_at(addr, end);
        r = i >= 0 ? (PoolRec*)pool_index.e[i].buf : nullptr;
        if (!r) {
            gone_check(addr, size);
            plat_mutex_unlock_shared(&pool_lock);
        }
        return r != nullptr;
    };
    if (!find_shared())
        return 0;
    if (r->lazy) {
        // The shared lock cannot be upgraded, so it is dropped first. Another thread may back or
        // remove the pool in that gap, hence the second lookup and the second test of lazy.
        plat_mutex_unlock_shared(&pool_lock);
        plat_mutex_lock(&pool_lock);
        i = find_at(addr, end);
        r = i >= 0 ? (PoolRec*)pool_index.e[i].buf : nullptr;
        if (r && r->lazy)
            lazy_back(r);
        plat_mutex_unlock(&pool_lock);
        if (!find_shared())
            return 0;
    } else if (r->kind == POOL_KIND_PHYSICAL) {
        uint64_t ch = phys_chunk();
        uint64_t ci = ch == ~0ull ? 0 : (addr - r->lo) / ch;
        if (ci < r->nchunks && !r->chunks[ci].alloc) {
            plat_mutex_unlock_shared(&pool_lock);
            // The record stays listed while its pool is live: the caller holds
            // the pool, so backing it without the lock is safe.
            phys_back(r, (uint32_t)ci, (uint32_t)ci);
            if (!find_shared())
                return 0;
        }
    }
    int ok = 0;
    PoolRec* also = nullptr;   // the physical record behind a virtual answer
    if (r->kind == POOL_KIND_ORDINARY) {
        ok = answer_ordinary(r, i, addr, size, out);
    } else if (r->kind == POOL_KIND_PHYSICAL) {
        ok = answer_physical(r, addr, size, out);
    } else {
        // Virtual pools translate by 64 KiB pages: a relative address of 0x2A100 is page 2, offset
        // 0xA100.
        uint64_t rel = addr - r->lo, k = rel >> 16;
        VPage* pg = k < r->npages ? &r->pt[k] : nullptr;
        PoolRec* d = pg ? pg->phys : nullptr;
        if (d) {
            uint64_t ch = phys_chunk();
            if (ch == ~0ull)
                ch = d->size ? d->size : 1;
            uint64_t ci = pg->off / ch;
            // phys_back runs without pool_lock, after which the whole lookup starts over, as the
            // tables may have changed meanwhile. t_retry limits this to one round, so a chunk that
            // cannot be backed ends in 0 instead of endless recursion.
            if (ci < d->nchunks && !d->chunks[ci].alloc && phys_lazy() && !t_retry) {
                plat_mutex_unlock_shared(&pool_lock);
                phys_back(d, (uint32_t)ci, (uint32_t)ci);
                t_retry = 1;
                int res = resolve_locked(addr, size, out);
                t_retry = 0;
                return res;
            }
            if (ci < d->nchunks && d->chunks[ci].alloc) {
                uint64_t cend = (ci + 1) * ch;
                uint64_t avail = VPAGE_BYTES - (rel % VPAGE_BYTES);
                // Extends the span over following pages while they continue the same physical pool
                // without a gap inside the same chunk. If page 2 maps offset 0x30000, page 3 must
                // map 0x40000 to be added.
                for (uint64_t j = k + 1; j < r->npages; j++) {
                    const VPage& q = r->pt[j];
                    if (q.phys != d || q.off != pg->off + (j - k) * VPAGE_BYTES || q.off >= cend)
                        break;
                    avail += VPAGE_BYTES;
                }
                uint64_t cl = chunk_len(d, (uint32_t)ci);
                // Pages are counted whole, but the pool's last chunk may end earlier, so the
                // length is cut at the chunk's real end.
                if (avail > ci * ch + cl - (pg->off + rel % VPAGE_BYTES))
                    avail = ci * ch + cl - (pg->off + rel % VPAGE_BYTES);
                if (avail >= size) {
                    out->buffer = d->chunks[ci].buf;
                    // The page's physical offset plus the offset within the page, less the chunk's
                    // start, because the buffer begins at the chunk.
                    out->offset = out->alloc_offset = pg->off + rel % VPAGE_BYTES - ci * ch;
                    out->avail = avail;
                    out->alloc = d->chunks[ci].alloc;
                    out->cls = MEM_CLS_DEVICE;
                    out->pool = r;
                    ok = 1;
                    also = d;
                    guard_note(d, &d->chunks[ci]);
                }
            }
        }
    }
    if (ok) {
        // Marked while the shared lock is still held, so vk_pool_fini, which removes the record
        // under the exclusive lock, cannot miss it. Behind a virtual answer the physical record
        // matters most, as it owns the buffer.
        mark_used(r);
        if (also)
            mark_used(also);
    } else {
        memset(out, 0, sizeof *out);
    }
    plat_mutex_unlock_shared(&pool_lock);
    return ok;
}

// The rare work after a cache hit: the shadow touch and the check of the
// cache against the index (QELT_RESOLVE_CHECK). Kept out of line so the hit
// itself needs no stack frame.
__attribute__((noinline, cold)) static void hit_extra(uint64_t addr, uint64_t size, const VkMemSpan* out, int check)
{
    PoolRec* r = (PoolRec*)out->pool;
    if (r->smap && !std::atomic_ref(r->stouched).load(std::memory_order_acquire))
        shadow_touch(r);
    if (r->smap && std::atomic_ref(race_on).load(std::memory_order_relaxed))
        race_note(r, addr, addr + size);
    // No chunk to name: answer_ordinary is what fills the cache, and ordinary pools have none.
    guard_note(r, nullptr);
    if (check) {
        VkMemSpan f;
        if (!resolve_locked(addr, size, &f) || memcmp(&f, out, sizeof f) != 0)
            rt_fatal("vk: resolve cache of 0x%llx differs from the pool index", (unsigned long long)addr);
    }
}

// The resolve cache's hit path reads the setting from this copy, a plain
// load, not through the record's accessor; -1 until copied.
static int resolve_check = -1;

__attribute__((noinline, cold)) static int resolve_check_on(void)
{
    // Threads may race here, but they copy the same setting, and the value guards no other data,
    // so relaxed order is enough.
    int v = vk_mem_knobs().resolve_check;
    std::atomic_ref(resolve_check).store(v, std::memory_order_relaxed);
    return v;
}

int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan* out)
{
    uint64_t end = addr + size;
    if (__builtin_expect(end >= addr, 1)) {
        const ResolveHit& h = rhit[((addr >> 12) ^ (addr >> 21)) & (RHIT_SLOTS - 1)];
        // The generation proves that the index has not changed since the slot was filled. The
        // whole range must lie within the entry, not just its start.
        if (h.gen == vk_mem_pool_gen_v.load(std::memory_order_acquire) && h.lo <= addr && end <= h.hi) {
            out->buffer = h.buf;
            out->offset = addr - h.base;
            out->avail = h.end - addr;
            out->alloc = VK_NULL_HANDLE;
            out->alloc_offset = 0;
            out->cls = h.cls;
            out->pool = h.pool;
            // Without live shadows no record has one: the record stays unread.
            int check = std::atomic_ref(resolve_check).load(std::memory_order_relaxed);
            if (__builtin_expect(check < 0, 0))
                check = resolve_check_on();
            // One branch covers the rare extras. Uploads through shadows, the guard and the
            // self-check need the record; a plain hit copies the slot and leaves.
            if (__builtin_expect(check || std::atomic_ref(shadow_live).load(std::memory_order_relaxed) || vk_guard_on(), 0))
                hit_extra(addr, size, out, check);
            return 1;
        }
    }
    return resolve_locked(addr, size, out);
}

int vk_mem_virt_phys(uint64_t addr, uint64_t* phys)
{
    *phys = 0;
    int ok = 0;
    plat_mutex_lock_shared(&pool_lock);
    // find_at may land on an ordinary pool nested in the virtual one, so the loop goes on to
    // earlier starts until a virtual pool holds addr.
    int i = find_at(addr, addr + 1);
    // The innermost virtual pool holding addr.
    for (; i >= 0; i--) {
        const pidx_ent& e = pool_index.e[i];
        const PoolRec* r = (const PoolRec*)e.buf;
        if (e.lo <= addr && addr < e.hi && r && r->kind == POOL_KIND_VIRTUAL) {
            uint64_t k = (addr - r->lo) >> 16;
            // Gives a guest address inside the physical pool, not a buffer offset: pool at
            // 0x8000000, page offset 0x30000 and byte 0x100 make 0x8030100. An unmapped page ends
            // the search with 0; outer pools are not tried.
            if (k < r->npages && r->pt[k].phys) {
                *phys = r->pt[k].phys->lo + r->pt[k].off + addr % VPAGE_BYTES;
                ok = 1;
            }
            break;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    return ok;
}

uint64_t vk_mem_pool_gen(void) { return vk_mem_pool_gen_v.load(std::memory_order_acquire); }


// ---- MapVirtual ----------------------------------------------------------------------

int vk_pool_map_virtual(pool_t* v, int n, const nvn_mapping_t* req)
{
    int trace = vk_mem_knobs().sparse_trace;
    // Without lazy backing, the chunks are backed before the pages are mapped. It happens ahead of
    // the exclusive lock because phys_back is called with pool_lock released.
    if (!phys_lazy()) {
        uint64_t ch = phys_chunk();
        for (int k = 0; k < n; k++) {
            if (!req[k].physical_pool || req[k].size == 0)
                continue;
            plat_mutex_lock_shared(&pool_lock);
            PoolRec* d = phys_find_locked(req[k].physical_pool);
            plat_mutex_unlock_shared(&pool_lock);
            if (!d)
                continue;
            uint64_t po = (uint64_t)req[k].physical_offset;
            uint64_t first = ch == ~0ull ? 0 : po / ch;
            // The last byte picks the last chunk: with 4 MiB chunks, 2 MiB at offset 3 MiB covers
            // chunks 0 and 1. Empty requests were skipped above, so the subtraction cannot
            // underflow.
            uint64_t last = ch == ~0ull ? 0 : (po + req[k].size - 1) / ch;
            phys_back(d, (uint32_t)first, (uint32_t)(last < UINT32_MAX ? last : UINT32_MAX));
        }
    }
    plat_mutex_lock(&pool_lock);
    PoolRec* r = nullptr;
    int found = 0;
    for (int i = 0; i < pool_index.n; i++) {
        if (pool_index.e[i].key == v) {
            r = (PoolRec*)pool_index.e[i].buf;
            found = 1;
            break;
        }
    }
    // Virtual answers are not kept in the resolve cache, but whoever compares vk_mem_pool_gen()
    // must see that a mapping may have changed.
    gen_bump();
    int ok = found && r && r->kind == POOL_KIND_VIRTUAL;
    for (int k = 0; ok && k < n; k++) {
        const nvn_mapping_t& q = req[k];
        PoolRec* d = nullptr;
        if (q.physical_pool) {
            d = phys_find_locked(q.physical_pool);
            if (!d) {
                rt_log("vk: MapVirtual request %d names physical pool %p that has no Vulkan memory", k,
                       q.physical_pool);
                ok = 0;
                break;
            }
        }
        uint64_t first = (uint64_t)q.virtual_offset >> 16, pages = q.size / VPAGE_BYTES;
        // Offsets are signed and must not be negative. The last comparison catches a page count so
        // large that the sum wraps below first.
        if (q.virtual_offset < 0 || q.physical_offset < 0 || first + pages > r->npages || first + pages < first) {
            ok = 0;
            break;
        }
        // A request without a physical pool unmaps: its pages get a null record, which resolves to
        // nothing.
        for (uint64_t j = 0; j < pages; j++)
            r->pt[first + j] = d ? VPage{d, (uint64_t)q.physical_offset + j * VPAGE_BYTES} : VPage{nullptr, 0};
        if (d) {
            uint64_t p0 = (uint64_t)q.physical_offset >> 16, p1 = ((uint64_t)q.physical_offset + q.size) >> 16;
            uint64_t np = d->size / VPAGE_BYTES;
            for (uint64_t j = p0; j < p1 && j < np; j++) {
                // pseen counts a physical page once however often it is mapped again, so the total
                // is distinct pages named, while map_bytes grows with each request.
                if (!d->pseen[j]) {
                    d->pseen[j] = 1;
                    phys_seen_pages++;
                }
            }
            map_bytes += (int64_t)q.size;
        } else {
            unmap_bytes += (int64_t)q.size;
        }
        if (trace)
            rt_log("sparse: map %#llx +%#llx -> %#llx", (unsigned long long)(r->lo + (uint64_t)q.virtual_offset),
                   (unsigned long long)q.size, d ? (unsigned long long)(d->lo + (uint64_t)q.physical_offset) : 0ull);
    }
    int64_t calls = ++map_calls;
    // Copied under the lock so that the hooks and the log below can run without it.
    int64_t mb = map_bytes, ub = unmap_bytes, seen = phys_seen_pages;
    uint64_t vlo = r ? r->lo : 0;
    plat_mutex_unlock(&pool_lock);
    // The texture side hears of the change after pool_lock is released; with it held, resolving an
    // address from there would block on the same lock.
    if (ok) {
        for (int k = 0; k < n; k++)
            vk_mem_hooks().tex.sparse_remap(vlo + (uint64_t)req[k].virtual_offset, req[k].size);
    }
    if (!ok)
        rt_log("vk: MapVirtual on pool %p failed", (void*)v);
    // Logs at calls 1, 2, 4, 8 and so on, and at each multiple of 4096, so the early calls show
    // without flooding later.
    if ((calls & (calls - 1)) == 0 || calls % 4096 == 0) {
        plat_mutex_lock(&phys_lock);
        int64_t backed = phys_backed_bytes;
        plat_mutex_unlock(&phys_lock);
        rt_log("vk: MapVirtual %lld calls: %.1f MiB mapped, %.1f MiB unmapped; %.1f MiB of physical pages named, %.1f "
               "MiB of chunks backed",
               (long long)calls, mb / 1048576.0, ub / 1048576.0, seen * 65536 / 1048576.0, backed / 1048576.0);
    }
    return ok;
}

// ---- statistics, census, shutdown ----------------------------------------------------------

void vk_mem_stats(VkMemStats* s)
{
    memset(s, 0, sizeof *s);
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        if (!r)
            continue;
        // Counts all ordinary records, including lazy ones not yet backed and those whose import
        // failed.
        if (r->kind == POOL_KIND_ORDINARY)
            s->imported_pools++;
        else if (r->kind == POOL_KIND_PHYSICAL)
            s->physical_pools++;
        else
            s->virtual_pools++;
    }
    plat_mutex_unlock_shared(&pool_lock);
    s->import_failures = (uint64_t)n_import_failures.load(std::memory_order_relaxed);
    s->upload_batches = upload_batches();
    plat_mutex_lock(&phys_lock);
    s->phys_host_chunks = (uint64_t)phys_host_n;
    s->phys_failed_chunks = (uint64_t)phys_failed_n;
    plat_mutex_unlock(&phys_lock);
}

void vk_pool_census_log(void)
{
    // A busy lock skips the line instead of making the caller wait behind a pool change.
    if (!plat_mutex_trylock_shared(&pool_lock)) {
        rt_log("mem: vram pools: skipped (the pool index is locked)");
        return;
    }
    long long n[5] = {0, 0, 0, 0, 0};
    double mib[5] = {0, 0, 0, 0, 0};
    double age[3] = {0, 0, 0};
    long long over = 0;
    double over_sh = 0;
    uint64_t ord_max = 0;
    uint32_t now = now_ms();
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        if (!r)
            continue;
        // Groups: 0 shadowed, 1 imported, 2 lazy and still unbacked, 3 physical, 4 virtual. A
        // non-lazy pool whose import failed also falls into group 1.
        int g;
        double m = r->size / 1048576.0;
        if (r->kind == POOL_KIND_PHYSICAL)
            g = 3;
        else if (r->kind == POOL_KIND_VIRTUAL)
            g = 4;
        else if (r->smap)
            g = 0;
        else if (r->buf || !r->lazy)
            g = 1;
        else
            g = 2;
        n[g]++;
        mib[g] += m;
        double sh = r->smap ? (r->import_hi - r->import_lo) / 1048576.0 : 0;
        if (g == 0) {
            uint32_t a = now - r->born_ms;
            // Sorted by shadow size, not pool size: under one minute, under ten minutes, older.
            age[a < 60000 ? 0 : a < 600000 ? 1 : 2] += sh;
        }
        if (r->kind == POOL_KIND_ORDINARY) {
            // Entries come in order of start, so a start below the highest end so far means
            // overlap. After [0,0x4000), a pool at [0x2000,0x3000) is counted.
            if (r->lo < ord_max) {
                over++;
                over_sh += sh;
            }
            if (r->lo + r->size > ord_max)
                ord_max = r->lo + r->size;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    uint64_t rn = 0, rb = 0;
    vk_mem_hooks().front.pool_reinit_stats(&rn, &rb);
    rt_log("mem: vram pools: shadowed %lld %.0f MiB (set up < 1 min %.0f, < 10 min %.0f, older %.0f), imported %lld "
           "%.0f MiB, lazy unbacked %lld %.0f MiB, physical %lld %.0f MiB, virtual %lld %.0f MiB; overlapping an "
           "earlier pool %lld (shadows %.0f MiB); retiring %d; initialized again while live %lld (%.0f MiB)",
           n[0], mib[0], age[0], age[1], age[2], n[1], mib[1], n[2], mib[2], n[3], mib[3], n[4], mib[4], over, over_sh,
           retiring_count(), (long long)rn, rb / 1048576.0);
}

void vk_mem_shutdown(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    // The ASTC direct-store check records through the upload batch.
    vk_mem_hooks().tex.astc_store_check_wait();
    // Pending uploads go out first, then the device drains; after that the objects below can be
    // destroyed directly, without completion callbacks.
    vk_upload_flush(1);
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    if (vk_mem_hooks().tex.shutdown)
        vk_mem_hooks().tex.shutdown();
    upload_shutdown(c);
    plat_mutex_lock(&pool_lock);
    // The touch and capture lists clear flags in the records they name: they
    // are emptied while those records still exist.
    shadow_reset();
    mirror_reset(c);
    for (int i = 0; i < pool_index.n; i++)
        if (pool_index.e[i].buf)
            destroy_rec(c, (PoolRec*)pool_index.e[i].buf);
    // With the index empty, a later vk_pool_fini finds no entry and returns without touching the
    // destroyed records.
    pool_index.n = 0;
    // Runs after the records are destroyed, so the pool buffers bound to arena memory go before
    // that memory is freed. It takes the arena lock inside pool_lock.
    zc_shutdown(c);
    // Other threads still hold cached answers naming destroyed buffers; the new generation stops
    // them from matching.
    gen_bump();
    // The array and its capacity stay, ready for pools set up later.
    nphys = 0;
    plat_mutex_unlock(&pool_lock);
    gen_reset();
}
