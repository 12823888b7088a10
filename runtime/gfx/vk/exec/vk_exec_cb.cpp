// Per-command-buffer resources and the fixed state of a draw. Everything the
// replay hands to the GPU beyond the game's memory (transient upload memory,
// descriptor sets) and the guest ranges the GPU writes live in one CbRes per
// recording thread and fence; a completion callback on that fence writes the
// ranges back and recycles the 4 MiB chunks and the descriptor pools.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"

// Upscaling hooks: absent means the identity.
// Memory-traffic counts and the dirty census's bound pools (absent: not counted).
// The dirty census of GPU memory (on or off, decided with the device).
extern int vk_dirty_census;

void (*vk_exec_written_seam)(uint64_t addr, uint64_t size);

namespace {

constexpr uint64_t kChunk = kScratchChunk;
constexpr int kSpareChunks = 16;
constexpr int kSparePools = 64;

struct Chunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    uint64_t size, used;
};

struct Range {
    uint64_t addr, size;
    int own;
};

} // namespace

struct CbRes {
    Chunk* chunks;
    int nchunks, cchunks;
    VkDescriptorPool* pools;
    int npools, cpools;
    Range* written;
    int nwritten, cwritten;
    int32_t* wslot;               // 2 * cwritten slots, -1 empty
    uint32_t era;                 // the value of res_era when made
    struct Kept {
        VkDescriptorSetLayout layout;
        VkDescriptorSet set;
        struct StoreHome* home;   // the free lists it goes back to
    }* kept;                      // sets of the store (alloc_set_kept), back to it at completion
    int nkept, ckept;
};

namespace {

thread_local CbRes* cur;
thread_local uint64_t cur_fence;
// Serial of the thread's current resources (0 none): set_memo entries of
// other resources are stale.
thread_local uint64_t cur_serial;
thread_local uint64_t serials;

// The thread's sets by content (set_memo_find): open addressing over
// kMemoSlots entries, four probes, entries of older resources free.
constexpr uint32_t kMemoSlots = 512;
constexpr int kMemoProbes = 4;
struct SetMemo {
    uint64_t serial;
    uint64_t h;
    VkDescriptorSetLayout layout;
    VkCommandBuffer cb;
    VkDescriptorSet set;
    uint32_t n;
    alignas(8) uint8_t bytes[kSetMemoBytes];
};
thread_local std::unique_ptr<SetMemo[]> memo;

PlatMutex spare_lock;
Chunk spare_chunk[kSpareChunks];
int nspare_chunk;
VkDescriptorPool spare_pool[kSparePools];
int nspare_pool;
std::atomic<int64_t> pools_made;
std::atomic<int> first_logged;
// The set store (alloc_set_kept), under spare_lock: sets that stay
// allocated from pools of its own and go back, by layout, to free lists
// when the fence of the resources that took them completes.
//
// The free lists are those of the recorder that took the set (its home),
// and only that recorder takes the set again: the thread that recorded the
// command buffers that bound the set, or the recorder thread for the
// command buffer it owns (whose writes and binds it makes itself). So a set
// is rewritten in order with the re-recording of every secondary that bound
// it before. From another thread the rewrite would run while that secondary
// is begun again and executed into a primary being recorded, and the
// validation layer, which invalidates a written set's command buffers and
// their primaries from a list of them taken before, then marks that primary
// invalid ("bound VkDescriptorSet was destroyed or updated").
constexpr int kStoreSets = 16384;
constexpr uint32_t kStoreBins = 1024;   // layouts; a power of two
struct StoreBin {
    VkDescriptorSetLayout layout;
    VkDescriptorSet* v;
    int n, cap;
};

} // namespace

struct StoreHome {
    StoreBin* bin;                        // kStoreBins, open addressing, made on first use
    int nbins;
};

namespace {

StoreHome** store_home;                   // every home, for store_drop
int store_nhomes, store_chomes;
// This thread's home and the recorder thread's, valid while their era is
// res_era (store_drop frees every home).
thread_local StoreHome* own_home;
thread_local uint32_t own_home_era;
StoreHome* rec_home;
uint32_t rec_home_era;
VkDescriptorPool* store_pool;
int store_npools, store_cpools;
int store_sets;                           // allocated from the store's pools
int store_out;                            // of them, taken and not back yet
// The pools of stores before a shutdown whose sets were still in use then:
// destroyed when the last of those comes back.
VkDescriptorPool* orphan_pool;
int orphan_npools, orphan_cpools, orphan_out;

// Raised by vk_exec_cb_shutdown (under spare_lock): resources made before it
// and retired after it destroy their chunks and pools instead of keeping
// them as spares that nobody would free.
uint32_t res_era;

void* grow(void* p, int* cap, size_t elem)
{
    int n = *cap ? *cap * 2 : 8;
    void* q = realloc(p, (size_t)n * elem);
    if (!q)
        rt_fatal("vk: out of memory");
    *cap = n;
    return q;
}

CbRes* res_of(VkExec* ex)
{
    if (!cur || cur_fence != ex->fence)
        cb_res_new(ex);
    return cur;
}

// QELT_SCRATCH_MEM: 0 host, 1 wc, 2 dev.
int scratch_mem() { return vk_exec_knobs().scratch_mem; }

Chunk make_chunk(uint64_t size)
{
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    bi.usage |= vk_bda_usage();
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    int m = scratch_mem();
    if (m == 1) {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    } else if (m == 2) {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    } else {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    }
    Chunk k{};
    VmaAllocationInfo info{};
    VkResult r = vmaCreateBuffer(c->vma, &bi, &ai, &k.buf, &k.alloc, &info);
    if (r != VK_SUCCESS) {
        vk_mem_relieve(2 * size + (8ull << 20), "a transient buffer");
        r = vmaCreateBuffer(c->vma, &bi, &ai, &k.buf, &k.alloc, &info);
        if (r != VK_SUCCESS)
            rt_fatal("vk: transient buffer of %llu bytes failed (%d)", (unsigned long long)size, (int)r);
    }
    k.map = (uint8_t*)info.pMappedData;
    k.size = size;
    if (!first_logged.exchange(1)) {
        uint32_t t = info.memoryType;
        rt_log("vk: transient buffers in memory type %u (flags %#x, QELT_SCRATCH_MEM=%s)", t,
               (unsigned)c->mem_props.memoryTypes[t].propertyFlags, m == 2 ? "dev" : m == 1 ? "wc" : "host");
    }
    return k;
}

VkDescriptorPool make_pool(VkDevice dev)
{
    static const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4096},         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},          {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 256},
    };
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 256;
    pi.poolSizeCount = (uint32_t)(sizeof sizes / sizeof sizes[0]);
    pi.pPoolSizes = sizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(dev, &pi, nullptr, &p) != VK_SUCCESS)
        rt_fatal("vk: descriptor pool failed");
    pools_made.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// A set of layout from pool, or none when the pool is full (fatal on any
// other failure, and when a pool made for it (tries > 0) is full too).
VkDescriptorSet set_from_pool(VkDevice dev, VkDescriptorPool pool, VkDescriptorSetLayout layout, int tries)
{
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult res = vkAllocateDescriptorSets(dev, &ai, &set);
    if (res == VK_SUCCESS)
        return set;
    if (res != VK_ERROR_OUT_OF_POOL_MEMORY && res != VK_ERROR_FRAGMENTED_POOL)
        rt_fatal("vk: descriptor set allocation failed (%d)", (int)res);
    if (tries > 0)
        rt_fatal("vk: descriptor set allocation failed twice");
    return VK_NULL_HANDLE;
}

// With spare_lock held: the home of the sets ex's command buffer binds (made
// when missing).
StoreHome* store_home_of(const VkExec* ex)
{
    const int rec = rec_owned(ex->cb);
    StoreHome*& h = rec ? rec_home : own_home;
    uint32_t& era = rec ? rec_home_era : own_home_era;
    if (h && era == res_era)
        return h;
    h = (StoreHome*)calloc(1, sizeof(StoreHome));
    if (!h)
        rt_fatal("vk: out of memory");
    era = res_era;
    if (store_nhomes == store_chomes)
        store_home = (StoreHome**)grow(store_home, &store_chomes, sizeof(StoreHome*));
    store_home[store_nhomes++] = h;
    return h;
}

// With spare_lock held: home's bin of layout (made when missing and there is
// room), or null.
StoreBin* store_bin_of(StoreHome* home, VkDescriptorSetLayout layout, int make)
{
    if (!home->bin) {
        if (!make)
            return nullptr;
        home->bin = (StoreBin*)calloc(kStoreBins, sizeof(StoreBin));
        if (!home->bin)
            rt_fatal("vk: out of memory");
    }
    uint32_t s = (uint32_t)(((uint64_t)(uintptr_t)layout * 0x9e3779b97f4a7c15ull) >> 40) & (kStoreBins - 1);
    for (uint32_t k = 0; k < kStoreBins; k++, s = (s + 1) & (kStoreBins - 1)) {
        StoreBin* b = &home->bin[s];
        if (b->layout == layout)
            return b;
        if (!b->layout) {
            // Three quarters full: layouts beyond that get plain sets.
            if (!make || (uint32_t)home->nbins >= kStoreBins / 4 * 3)
                return nullptr;
            b->layout = layout;
            home->nbins++;
            return b;
        }
    }
    return nullptr;
}

// With spare_lock held: a new set of layout from the store's pools, or none
// when the store holds kStoreSets.
VkDescriptorSet store_new_set(VkDevice dev, VkDescriptorSetLayout layout)
{
    if (store_sets >= kStoreSets)
        return VK_NULL_HANDLE;
    for (int tries = 0;; tries++) {
        if (store_npools) {
            VkDescriptorSet set = set_from_pool(dev, store_pool[store_npools - 1], layout, tries);
            if (set) {
                store_sets++;
                return set;
            }
        }
        if (store_npools == store_cpools)
            store_pool = (VkDescriptorPool*)grow(store_pool, &store_cpools, sizeof(VkDescriptorPool));
        store_pool[store_npools++] = make_pool(dev);
    }
}

// With spare_lock held: the store's pools and bins are let go (their sets
// still out are waited for as orphans).
void store_drop(VkDevice dev)
{
    if (store_out) {
        for (int i = 0; i < store_npools; i++) {
            if (orphan_npools == orphan_cpools)
                orphan_pool = (VkDescriptorPool*)grow(orphan_pool, &orphan_cpools, sizeof(VkDescriptorPool));
            orphan_pool[orphan_npools++] = store_pool[i];
        }
        orphan_out += store_out;
    } else if (dev) {
        for (int i = 0; i < store_npools; i++)
            vkDestroyDescriptorPool(dev, store_pool[i], nullptr);
    }
    store_npools = 0;
    store_sets = store_out = 0;
    for (int h = 0; h < store_nhomes; h++) {
        StoreHome* home = store_home[h];
        if (home->bin)
            for (uint32_t i = 0; i < kStoreBins; i++)
                free(home->bin[i].v);
        free(home->bin);
        free(home);
    }
    store_nhomes = 0;
    rec_home = nullptr;
}

// With spare_lock held: the kept sets of r go back to the store (or, taken
// before a shutdown, end their orphaned pools when they were the last).
void store_return(VkDevice dev, CbRes* r)
{
    if (!r->nkept)
        return;
    if (r->era != res_era) {
        orphan_out -= r->nkept;
        if (orphan_out == 0) {
            for (int i = 0; i < orphan_npools; i++)
                if (dev)
                    vkDestroyDescriptorPool(dev, orphan_pool[i], nullptr);
            orphan_npools = 0;
        }
        return;
    }
    store_out -= r->nkept;
    for (int i = 0; i < r->nkept; i++) {
        StoreBin* b = store_bin_of(r->kept[i].home, r->kept[i].layout, 0);
        if (!b)
            continue;   // cannot happen: a set is kept only with its bin
        if (b->n == b->cap)
            b->v = (VkDescriptorSet*)grow(b->v, &b->cap, sizeof(VkDescriptorSet));
        b->v[b->n++] = r->kept[i].set;
    }
}

void written_one(void* ctx, int i)
{
    const Range& w = ((CbRes*)ctx)->written[i];
    if (!w.own)
        return;
    if (vk_exec_written_seam)
        vk_exec_written_seam(w.addr, w.size);
    else
        vk_gpu_written(w.addr, w.size);
}

// The completion of the resources' fence (on "vk completion").
void cb_done(void* arg)
{
    CbRes* r = (CbRes*)arg;
    VkCtx* c = vk_ctx();
    int nown = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < r->nwritten; i++)
        if (r->written[i].own) {
            nown++;
            bytes += r->written[i].size;
        }
    if (nown < 4 || bytes < (256u << 10)) {
        for (int i = 0; i < r->nwritten; i++)
            written_one(r, i);
    } else {
        vk_wb_par(r->nwritten, written_one, r);
    }
    plat_mutex_lock(&spare_lock);
    store_return(c ? c->device : VK_NULL_HANDLE, r);
    plat_mutex_unlock(&spare_lock);
    for (int i = 0; i < r->npools; i++) {
        vkResetDescriptorPool(c->device, r->pools[i], 0);
        plat_mutex_lock(&spare_lock);
        int keep = r->era == res_era && nspare_pool < kSparePools;
        if (keep)
            spare_pool[nspare_pool++] = r->pools[i];
        plat_mutex_unlock(&spare_lock);
        if (!keep)
            vkDestroyDescriptorPool(c->device, r->pools[i], nullptr);
    }
    for (int i = 0; i < r->nchunks; i++) {
        Chunk k = r->chunks[i];
        int keep = 0;
        if (k.size == kChunk) {
            plat_mutex_lock(&spare_lock);
            keep = r->era == res_era && nspare_chunk < kSpareChunks;
            if (keep) {
                k.used = 0;
                spare_chunk[nspare_chunk++] = k;
            }
            plat_mutex_unlock(&spare_lock);
        }
        if (!keep)
            vmaDestroyBuffer(c->vma, k.buf, k.alloc);
    }
    free(r->chunks);
    free(r->kept);
    free(r->pools);
    free(r->written);
    free(r->wslot);
    free(r);
}

uint32_t slot_of(uint64_t addr, uint64_t size, int cap)
{
    uint64_t h = ((size * 0x9e3779b97f4a7c15ull) ^ addr) * 0xbf58476d1ce4e5b9ull;
    return (uint32_t)(h >> 32) & (uint32_t)(2 * cap - 1);
}

void wslot_put(CbRes* r, int idx)
{
    uint32_t mask = (uint32_t)(2 * r->cwritten - 1);
    uint32_t s = slot_of(r->written[idx].addr, r->written[idx].size, r->cwritten);
    while (r->wslot[s] >= 0)
        s = (s + 1) & mask;
    r->wslot[s] = idx;
}

} // namespace

CbRes* cb_res_new(VkExec* ex)
{
    CbRes* r = (CbRes*)calloc(1, sizeof(CbRes));
    if (!r)
        rt_fatal("vk: out of memory");
    plat_mutex_lock(&spare_lock);
    r->era = res_era;
    plat_mutex_unlock(&spare_lock);
    cur = r;
    cur_fence = ex->fence;
    cur_serial = ++serials;
    // A new fence is a new command buffer: nothing is bound in it yet. The
    // bank bytes stay, unread while their cleared flags say so.
    if (dtl_b)
        memset((void*)dtl_b, 0, kDrawBClearBytes);
    vk_completion_add(ex->fence, cb_done, r);
    return r;
}

CbRes* cb_res_get(VkExec* ex)
{
    if (cur && cur_fence == ex->fence)
        return cur;
    return cb_res_new(ex);
}

uint8_t* scratch(VkExec* ex, VkDeviceSize size, VkBuffer* buf, VkDeviceSize* off)
{
    CbRes* r = res_of(ex);
    uint64_t a = (size + 255) & ~255ull;
    if (!a)
        a = 256;
    Chunk* last = r->nchunks ? &r->chunks[r->nchunks - 1] : nullptr;
    if (!last || last->size - last->used < a) {
        if (r->nchunks == r->cchunks)
            r->chunks = (Chunk*)grow(r->chunks, &r->cchunks, sizeof(Chunk));
        Chunk k{};
        int have = 0;
        if (a <= kChunk) {
            plat_mutex_lock(&spare_lock);
            if (nspare_chunk > 0) {
                k = spare_chunk[--nspare_chunk];
                have = 1;
            }
            plat_mutex_unlock(&spare_lock);
        }
        if (!have)
            k = make_chunk(a <= kChunk ? kChunk : a);
        k.used = 0;
        r->chunks[r->nchunks++] = k;
        last = &r->chunks[r->nchunks - 1];
    }
    *buf = last->buf;
    *off = last->used;
    uint8_t* p = last->map + last->used;
    last->used += a;
    return p;
}

VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout)
{
    CbRes* r = res_of(ex);
    VkDevice dev = vk_ctx()->device;
    for (int tries = 0;; tries++) {
        if (r->npools) {
            VkDescriptorSet set = set_from_pool(dev, r->pools[r->npools - 1], layout, tries);
            if (set)
                return set;
        }
        if (r->npools == r->cpools)
            r->pools = (VkDescriptorPool*)grow(r->pools, &r->cpools, sizeof(VkDescriptorPool));
        VkDescriptorPool p = VK_NULL_HANDLE;
        plat_mutex_lock(&spare_lock);
        if (nspare_pool > 0)
            p = spare_pool[--nspare_pool];
        plat_mutex_unlock(&spare_lock);
        if (!p)
            p = make_pool(dev);
        r->pools[r->npools++] = p;
    }
}

VkDescriptorSet alloc_set_kept(VkExec* ex, VkDescriptorSetLayout layout)
{
    CbRes* r = res_of(ex);
    VkDevice dev = vk_ctx()->device;
    if (r->nkept == r->ckept)
        r->kept = (CbRes::Kept*)grow(r->kept, &r->ckept, sizeof(CbRes::Kept));
    VkDescriptorSet set = VK_NULL_HANDLE;
    StoreHome* home = nullptr;
    plat_mutex_lock(&spare_lock);
    if (r->era == res_era) {
        home = store_home_of(ex);
        StoreBin* b = store_bin_of(home, layout, 1);
        if (b && b->n)
            set = b->v[--b->n];
        else if (b)
            set = store_new_set(dev, layout);
        if (set)
            store_out++;
    }
    plat_mutex_unlock(&spare_lock);
    if (!set)
        return alloc_set(ex, layout);
    r->kept[r->nkept++] = {layout, set, home};
    return set;
}

VkDescriptorSet alloc_set_for_write(VkExec* ex, VkDescriptorSetLayout layout, int in_order)
{
    if (!in_order && rec_owned(ex->cb))
        return alloc_set(ex, layout);
    return alloc_set_kept(ex, layout);
}

void vk_exec_cb_sets(int* sets, int* free_sets)
{
    plat_mutex_lock(&spare_lock);
    *sets = store_sets;
    *free_sets = store_sets - store_out;
    plat_mutex_unlock(&spare_lock);
}

namespace {

uint64_t memo_hash(VkDescriptorSetLayout layout, const void* data, uint32_t n)
{
    uint64_t h = (uint64_t)(uintptr_t)layout * 0x9e3779b97f4a7c15ull ^ n;
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    for (uint32_t i = n & ~7u; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The memo's entries for the current resources of ex's fence (null when the
// thread has none for it: nothing of another fence may be found).
SetMemo* memo_table(VkExec* ex)
{
    if (!cur || cur_fence != ex->fence)
        return nullptr;
    if (!memo) {
        memo.reset(new (std::nothrow) SetMemo[kMemoSlots]);
        if (!memo)
            rt_fatal("vk: out of memory");
        for (uint32_t i = 0; i < kMemoSlots; i++)
            memo[i].serial = 0;
    }
    return memo.get();
}

} // namespace

VkDescriptorSet set_memo_find(VkExec* ex, VkDescriptorSetLayout layout, const void* data, uint32_t n)
{
    if (n > kSetMemoBytes || !memo)
        return VK_NULL_HANDLE;
    SetMemo* m = memo_table(ex);
    if (!m)
        return VK_NULL_HANDLE;
    uint64_t h = memo_hash(layout, data, n);
    for (int k = 0; k < kMemoProbes; k++) {
        const SetMemo& e = m[((uint32_t)(h >> 20) + (uint32_t)k) & (kMemoSlots - 1)];
        if (e.serial == cur_serial && e.h == h && e.layout == layout && e.cb == ex->cb && e.n == n &&
            !memcmp(e.bytes, data, n))
            return e.set;
    }
    return VK_NULL_HANDLE;
}

void set_memo_put(VkExec* ex, VkDescriptorSetLayout layout, const void* data, uint32_t n, VkDescriptorSet set)
{
    if (n > kSetMemoBytes || !set)
        return;
    SetMemo* m = memo_table(ex);
    if (!m)
        return;
    uint64_t h = memo_hash(layout, data, n);
    uint32_t base = (uint32_t)(h >> 20);
    // A free (stale) probe slot, else the first one is replaced.
    SetMemo* e = &m[base & (kMemoSlots - 1)];
    for (int k = 0; k < kMemoProbes; k++) {
        SetMemo* f = &m[(base + (uint32_t)k) & (kMemoSlots - 1)];
        if (f->serial != cur_serial) {
            e = f;
            break;
        }
    }
    e->serial = cur_serial;
    e->h = h;
    e->layout = layout;
    e->cb = ex->cb;
    e->set = set;
    e->n = n;
    memcpy(e->bytes, data, n);
}

void note_written(VkExec* ex, uint64_t addr, uint64_t size)
{
    wpage_note(ex, addr, size, "storage");
    CbRes* r = res_of(ex);
    if (r->cwritten) {
        uint32_t mask = (uint32_t)(2 * r->cwritten - 1);
        for (uint32_t s = slot_of(addr, size, r->cwritten); r->wslot[s] >= 0; s = (s + 1) & mask) {
            const Range& w = r->written[r->wslot[s]];
            if (w.addr == addr && w.size == size)
                return;
        }
    }
    if (r->nwritten == r->cwritten) {
        r->written = (Range*)grow(r->written, &r->cwritten, sizeof(Range));
        free(r->wslot);
        r->wslot = (int32_t*)malloc(sizeof(int32_t) * 2 * (size_t)r->cwritten);
        if (!r->wslot)
            rt_fatal("vk: out of memory");
        memset(r->wslot, 0xff, sizeof(int32_t) * 2 * (size_t)r->cwritten);
        for (int i = 0; i < r->nwritten; i++)
            wslot_put(r, i);
    }
    int own = vk_exec_wshare_owner(ex->fence, addr, size);
    r->written[r->nwritten] = Range{addr, size, own};
    wslot_put(r, r->nwritten);
    r->nwritten++;
    if (own)
        vk_mem_gpu_pending(addr, size);
}

void vk_exec_written_share(VkExec* ex)
{
    vk_exec_wshare_set(ex->fence);
    if (!cur || cur_fence != ex->fence)
        return;
    for (int i = 0; i < cur->nwritten; i++)
        if (cur->written[i].own)
            vk_exec_wshare_owner(ex->fence, cur->written[i].addr, cur->written[i].size);
}

VkViewport vk_exec_viewport(VkExec* ex)
{
    float x = 0, y = 0, w = (float)ex->pass_w, h = (float)ex->pass_h;
    if (ex->has_vp) {
        x = ex->vp[0][0];
        y = ex->vp[0][1];
        w = ex->vp[0][2];
        h = ex->vp[0][3];
        vk_tmp_scale_rect(ex, &x, &y, &w, &h);
    }
    if (!(w >= 1.0f))
        w = 1.0f;
    if (!(h >= 1.0f))
        h = 1.0f;
    VkViewport v{};
    v.x = x;
    v.y = y + h;
    v.width = w;
    v.height = -h;
    v.minDepth = ex->depth_range[0];
    v.maxDepth = ex->depth_range[1];
    vk_tmp_viewport(ex, &v);
    return v;
}

void record_fixed(VkExec* ex)
{
    uint32_t d = ex->dirty;
    if (d & VK_EXEC_DIRTY_VP) {
        VkViewport v = vk_exec_viewport(ex);
        rc_vkCmdSetViewportWithCount(ex->cb, 1, &v);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_SCISSOR) {
        VkRect2D r = vk_exec_scissor(ex);
        rc_vkCmdSetScissorWithCount(ex->cb, 1, &r);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_BIAS) {
        rc_vkCmdSetDepthBias(ex->cb, ex->poly_offset.units, ex->poly_offset.clamp, ex->poly_offset.factor);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_BLEND) {
        rc_vkCmdSetBlendConstants(ex->cb, ex->blend_color);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_STENCIL) {
        static const VkStencilFaceFlags face[2] = {VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_FACE_BACK_BIT};
        for (int f = 0; f < 2; f++) {
            rc_vkCmdSetStencilCompareMask(ex->cb, face[f], ex->st_vmask[f]);
            rc_vkCmdSetStencilWriteMask(ex->cb, face[f], ex->st_wmask[f]);
            rc_vkCmdSetStencilReference(ex->cb, face[f], ex->st_ref[f]);
            ex->recorded += 3;
        }
    }
    ex->dirty = 0;
}

uint32_t vk_exec_streams(VkExec* ex, const VkPipeInfo* info)
{
    if (!info)
        return 0xffff;
    uint32_t s = 0;
    for (int i = 0; i < 16; i++)
        if (info->vs_inputs & (1u << i))
            s |= 1u << ((ex->pipe.vattr[i] >> 27) & 0xf);
    return s;
}

namespace {
// The vertex buffers of the draw derived and bound when they differ from
// those bound (bind_vertex_buffers, which found its inputs changed). Out of
// line: its arrays make a frame the kept path does without.
[[gnu::noinline]] void derive_vertex_buffers(VkExec* ex, uint32_t streams, DrawB* b, int cap, uint64_t gen)
{
    bind_stats.vb_derive++;
    VkBuffer zero = vk_exec_zero_buffer();
    if (!zero) {
        dummies_init();
        zero = vk_exec_zero_buffer();
    }
    int dyn = vk_pipeline_vertex_input_dynamic();
    VkBuffer nb[17];
    VkDeviceSize no[17], nsz[17], nst[17];
    int ncls[17];
    void* npool[17];
    uint32_t snap = 0;
    for (int i = 0; i < 17; i++) {
        nb[i] = zero;
        no[i] = 0;
        nsz[i] = 65536;
        nst[i] = i < 16 ? ex->pipe.vstream[i].stride : 0;
        ncls[i] = 0;
        npool[i] = nullptr;
    }
    uint64_t vmax = vk_usnap_vbuf_max();
    for (int i = 0; i < 16; i++) {
        uint32_t bit = 1u << i;
        if (!(streams & bit))
            continue;
        const NVNbufferRange& v = ex->vbuf[i];
        VkDescriptorBufferInfo sn{};
        if (v.address && v.size >= 1 && v.size <= vmax && vk_usnap_find(v.address, v.size, 4, &sn)) {
            nb[i] = sn.buffer;
            no[i] = sn.offset;
            nsz[i] = sn.range;
            snap |= bit;
            // The snapshot is the submission's: a kept segment would outlive it.
            if (cap)
                seg_bad(SEGB_DESC);
            continue;
        }
        if (b && b->vb_valid && b->vgen == gen && (b->vin_used & bit) && !(b->vsnap & bit) &&
            b->vin[i].address == v.address && b->vin[i].size == v.size) {
            nb[i] = b->vb[i];
            no[i] = b->vo[i];
            nsz[i] = b->vsz[i];
            ncls[i] = b->vcls[i];
            npool[i] = b->vpool[i];
            continue;
        }
        VkMemSpan sp{};
        if (!v.address || !vk_mem_resolve(v.address, 1, &sp) || !sp.buffer)
            continue;
        vk_mem_use(&sp);
        if (cap)
            seg_cap_span(v.address, &sp, sp.buffer);
        nb[i] = sp.buffer;
        no[i] = sp.offset;
        nsz[i] = v.size && v.size < sp.avail ? v.size : sp.avail;
        ncls[i] = sp.cls;
        npool[i] = sp.pool;
    }
    if (!b) {
        // No draw state on this thread: bind, remember nothing.
        rc_vkCmdBindVertexBuffers2(ex->cb, 0, 17, nb, no, nsz, dyn ? nullptr : nst);
        ex->recorded++;
        return;
    }
    int same = b->vb_valid;
    for (int i = 0; same && i < 17; i++)
        same = b->vb[i] == nb[i] && b->vo[i] == no[i] && b->vsz[i] == nsz[i] && (dyn || b->vstr[i] == nst[i]);
    for (int i = 0; i < 16; i++)
        b->vin[i] = ex->vbuf[i];
    b->vin_used = streams & 0xffff;
    b->vsnap = snap;
    b->vgen = gen;
    b->vb_serial = ex->vin_serial;
    b->vb_streams = streams;
    b->vb_usgen = vk_usnap_gen();
    b->vb_fence = ex->fence;
    b->vb_cb = ex->cb;
    for (int i = 0; i < 17; i++) {
        b->vcls[i] = ncls[i];
        b->vpool[i] = npool[i];
    }
    if (same)
        return;
    rc_vkCmdBindVertexBuffers2(ex->cb, 0, 17, nb, no, nsz, dyn ? nullptr : nst);
    ex->recorded++;
    int census = vk_dirty_census;
    for (int i = 0; i < 17; i++) {
        if (ncls[i])
            vk_mem_count(ncls[i], 0, nsz[i]);
        if (census && npool[i])
            vk_mem_bound_note(npool[i]);
        b->vb[i] = nb[i];
        b->vo[i] = no[i];
        b->vsz[i] = nsz[i];
        b->vstr[i] = nst[i];
    }
    b->vb_valid = 1;
}
}   // namespace

void bind_vertex_buffers(VkExec* ex, uint32_t streams)
{
    DrawB* b = dtl_b;
    // Nothing the buffers are derived from changed since the last draw on
    // this command buffer: no vertex-input op (the serial), no memory or
    // snapshot generation, the same streams. A segment capture notes the
    // spans of every draw, so it walks them.
    const int cap = seg_capturing();
    uint64_t gen = vk_mem_gen();
    if (b && b->vb_valid && ex->vin_serial && b->vb_serial == ex->vin_serial && b->vb_streams == streams &&
        b->vgen == gen && b->vb_usgen == vk_usnap_gen() && b->vb_fence == ex->fence && b->vb_cb == ex->cb &&
        !cap) {
        bind_stats.vb_kept++;
        return;
    }
    derive_vertex_buffers(ex, streams, b, cap, gen);
}

uint32_t feedback_wmask(VkExec* ex, const VkPipeState* s)
{
    uint32_t m = 0;
    int dt = (s->ds & 1) != 0, dw = (s->ds & 2) != 0, st = (s->ds & 0x40) != 0;
    if (ex->depth.image && ((dt && dw) || st))
        m |= 1u << 8;
    for (uint32_t i = 0; i < ex->pass_ncolor && i < 8; i++)
        if (ex->color[i].image && vk_pipeline_target_wmask(s, (int)i))
            m |= 1u << i;
    return m;
}

namespace {
[[gnu::always_inline]] inline uint32_t wmask_kept(VkExec* ex, const VkPipeState* s, uint64_t id)
{
    DrawB* b = dtl_b;
    const uint32_t n = ex->pass_ncolor < 8 ? ex->pass_ncolor : 8;
    if (id && b->fw_id == id && b->fw_ncolor == n && b->fw_depth == ex->depth.image) {
        uint32_t i = 0;
        while (i < n && b->fw_color[i] == ex->color[i].image)
            i++;
        if (i == n)
            return b->fw_mask;
    }
    const uint32_t m = feedback_wmask(ex, s);
    b->fw_id = id;
    b->fw_mask = m;
    b->fw_ncolor = n;
    b->fw_depth = ex->depth.image;
    for (uint32_t i = 0; i < n; i++)
        b->fw_color[i] = ex->color[i].image;
    return m;
}
}   // namespace

uint32_t feedback_wmask_kept(VkExec* ex, const VkPipeState* s, uint64_t id) { return wmask_kept(ex, s, id); }

uint32_t feedback_written_mask(VkExec* ex, const VkPipeState* s, uint64_t id)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->feedback)
        return 0;
    const uint32_t m = wmask_kept(ex, s, id);
    ex->fb_dirty |= m;
    return m;
}

void feedback_barrier(VkExec* ex)
{
    seg_bad(3);
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    mb.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    ex->fb_dirty = 0;
    vk_exec_frame_cur->fb_barriers++;
}

void vk_exec_cb_shutdown(void)
{
    VkCtx* c = vk_ctx();
    // This thread's resources belong to their completion now; a later use
    // with the same fence value makes new ones.
    cur = nullptr;
    cur_fence = 0;
    cur_serial = 0;
    plat_mutex_lock(&spare_lock);
    res_era++;
    for (int i = 0; i < nspare_chunk; i++)
        if (c)
            vmaDestroyBuffer(c->vma, spare_chunk[i].buf, spare_chunk[i].alloc);
    nspare_chunk = 0;
    for (int i = 0; i < nspare_pool; i++)
        if (c)
            vkDestroyDescriptorPool(c->device, spare_pool[i], nullptr);
    nspare_pool = 0;
    store_drop(c ? c->device : VK_NULL_HANDLE);
    plat_mutex_unlock(&spare_lock);
}

void vk_exec_cb_pools(int64_t* made, int* spare)
{
    *made = pools_made.load();
    plat_mutex_lock(&spare_lock);
    *spare = nspare_pool;
    plat_mutex_unlock(&spare_lock);
}

int vk_exec_cb_spare_chunks(void)
{
    plat_mutex_lock(&spare_lock);
    int n = nspare_chunk;
    plat_mutex_unlock(&spare_lock);
    return n;
}
