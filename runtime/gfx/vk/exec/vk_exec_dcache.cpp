// The draw cache (QELT_DRAW_CACHE): graphics and compute descriptor sets kept
// for the process instead of written per command buffer. A set is found by
// its set layout and its descriptors; uniform buffers are dynamic, so sets
// that differ only in uniform-block offsets are one set. The cache never
// hands out a set naming a destroyed handle: every destroy of a buffer, view,
// sampler or texel view is noted first (vk_destroy_note), and a note naming a
// handle the cache holds empties the cache before its next lookup. The pools
// of an emptied cache live until the submission that emptied it completes.
// Also here: the probe of how often descriptors repeat (QELT_DRAW_CACHE_PROBE).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

// What this thread's dc_bind last bound for sets 0 and 1: the set, its dynamic offsets, and the
// buffers and ranges behind them. It is compared before a bind to see whether the command can be
// left out.
constinit thread_local DcBound DCB;

namespace {

constexpr uint32_t kSlots = 65536;          // table entries
// Keeping a quarter of the entries empty bounds the probe runs and guarantees that a search for a
// missing key meets an empty entry and stops. The handle set keeps the same share free.
constexpr uint32_t kMaxUsed = 49151;        // three quarters
constexpr uint32_t kHSlots = 262144;        // handle-set entries
constexpr uint32_t kMaxHUsed = 196607;
constexpr uint32_t kPoolSets = 4096;

// One cached set; set none = an empty entry.
struct DcEnt {
    uint64_t h;
    VkDescriptorSetLayout sl;
    uint32_t n;
    VkDescriptorSet set;
    // A copy owned by the entry, freed when the cache is emptied.
    VkDescSlot* d;
};

struct DcCache {
    DcEnt* tab;
    uint32_t used;
    uint64_t* hset;                         // read without the lock only to see whether it exists
    uint32_t hused;
    // The value of vk_destroy_gen when the cache was last known to hold no destroyed handle. A
    // different value at a lookup means it has to be emptied first.
    uint64_t gen;
    VkDescriptorPool* pools;
    int npools, cpools;
    uint32_t last_sets;                     // sets handed out by the newest pool
    uint64_t hits, misses, flushes;
    // Rises at every emptying. A set remembered outside the cache is current only while this
    // number is unchanged.
    uint64_t epoch;
    uint32_t retired;                       // pools handed to dc_retire, not destroyed yet
    PlatMutex lock;
};
DcCache DCH;

// Pools waiting for the GPU before they are destroyed.
struct DcRetire {
    VkDescriptorPool* pools;
    int n;
};

inline uint64_t mix_word(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 31);
}

// Covers the layout and three words of each descriptor. The count is not mixed in; vk_dcache_get
// compares it along with the full content.
uint64_t set_hash(VkDescriptorSetLayout sl, const VkDescSlot* d, uint32_t n)
{
    uint64_t h = (uint64_t)sl * 0x9e3779b97f4a7c15ull;
    for (uint32_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            h = mix_word(h, d[i].w[k]);
    return h;
}

// The shift keeps the top 18 bits of the product, and 2^18 is kHSlots, so the result is a valid
// index without a mask.
inline uint32_t hslot(uint64_t x) { return (uint32_t)((x * 0x9e3779b97f4a7c15ull) >> 46); }

// Adds handle x to the handle set (under the lock).
void hset_add(uint64_t x)
{
    uint32_t i = hslot(x);
    // A zero word marks a free place, so 0 must not be added. A handle already present is not
    // counted again, which keeps hused the number of distinct entries.
    while (DCH.hset[i]) {
        if (DCH.hset[i] == x)
            return;
        i = (i + 1) & (kHSlots - 1);
    }
    DCH.hset[i] = x;
    DCH.hused++;
}

int hset_has(uint64_t x)
{
    for (uint32_t i = hslot(x);; i = (i + 1) & (kHSlots - 1)) {
        if (!DCH.hset[i])
            return 0;
        if (DCH.hset[i] == x)
            return 1;
    }
}

// Makes a pool and appends it as the newest, the one set_new allocates from. The list grows 8, 16,
// 32 and so on; any failure is fatal, so callers need not check the result.
VkDescriptorPool pool_new(void)
{
    static const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 32768}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16384},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4096},           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2048},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 512},     {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 512},
    };
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = kPoolSets;
    ci.poolSizeCount = (uint32_t)(sizeof sizes / sizeof sizes[0]);
    ci.pPoolSizes = sizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(vk_ctx()->device, &ci, nullptr, &p) != VK_SUCCESS || !p)
        rt_fatal("vk: draw cache pool failed");
    if (DCH.npools == DCH.cpools) {
        int c = DCH.cpools ? 2 * DCH.cpools : 8;
        VkDescriptorPool* np = (VkDescriptorPool*)realloc(DCH.pools, sizeof(VkDescriptorPool) * c);
        if (!np)
            rt_fatal("vk: out of memory (draw cache)");
        DCH.pools = np;
        DCH.cpools = c;
    }
    DCH.pools[DCH.npools++] = p;
    DCH.last_sets = 0;
    return p;
}

// Hands the result back instead of failing, because a full pool is an expected case that set_new
// answers with a new one.
VkResult set_alloc(VkDescriptorPool p, VkDescriptorSetLayout sl, VkDescriptorSet* out)
{
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = p;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &sl;
    return vkAllocateDescriptorSets(vk_ctx()->device, &ai, out);
}

inline int exhausted(VkResult r) { return r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL; }

// A new set of layout sl from the newest pool, or from a new one.
VkDescriptorSet set_new(VkDescriptorSetLayout sl)
{
    // A pool that handed out its maxSets is exhausted even where the
    // driver would go on allocating.
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Starting from this result makes no pool and a pool at its limit take the same path as a
    // failed allocation: on to a new pool.
    VkResult r = VK_ERROR_OUT_OF_POOL_MEMORY;
    if (DCH.npools && DCH.last_sets < kPoolSets)
        r = set_alloc(DCH.pools[DCH.npools - 1], sl, &set);
    if (r == VK_SUCCESS) {
        DCH.last_sets++;
        return set;
    }
    // Only a shortage in the pool can be cured by another pool; every other error ends here.
    if (!exhausted(r))
        rt_fatal("vk: draw cache set allocation failed (%d)", (int)r);
    r = set_alloc(pool_new(), sl, &set);
    if (r == VK_SUCCESS) {
        DCH.last_sets++;
        return set;
    }
    if (!exhausted(r))
        rt_fatal("vk: draw cache set allocation failed (%d)", (int)r);
    pool_new();
    rt_fatal("vk: draw cache set allocation failed twice");
}

// Empties the cache (under the lock); its pools go once fence completes.
void empty_locked(uint64_t fence)
{
    // Empty entries hold a null pointer, which free accepts.
    for (uint32_t i = 0; i < kSlots; i++)
        free(DCH.tab[i].d);
    memset(DCH.tab, 0, sizeof(DcEnt) * kSlots);
    memset(DCH.hset, 0, sizeof(uint64_t) * kHSlots);
    DCH.used = DCH.hused = 0;
    // The pool list passes to the retire record and the cache starts a new one. Command buffers up
    // to the fence may still use sets from these pools, so destroying them now would pull the sets
    // from under the GPU.
    if (DCH.npools) {
        DcRetire* r = (DcRetire*)malloc(sizeof(DcRetire));
        if (!r)
            rt_fatal("vk: out of memory (draw cache)");
        r->pools = DCH.pools;
        r->n = DCH.npools;
        DCH.retired += (uint32_t)DCH.npools;
        DCH.pools = nullptr;
        DCH.npools = DCH.cpools = 0;
        vk_completion_add(fence, dc_retire, r);
    }
    DCH.flushes++;
    // Readers of the epoch do not take the lock, hence the atomic access to a plain field.
    std::atomic_ref<uint64_t>(DCH.epoch).fetch_add(1, std::memory_order_acq_rel);
    // vk_destroy_note raises the number under the same lock, so a note cannot slip in between the
    // emptying and this read.
    DCH.gen = vk_destroy_gen.load(std::memory_order_acquire);
}

// ---- The repeat probe ----------------------------------------------------------------------------
constexpr uint32_t kProbeSlots = 1u << 20;
// Two tables of hashes already met: the first for descriptors as given, the second with
// uniform-buffer offsets left out. The gap between their hit counts shows what dynamic offsets
// gain.
struct DcProbe {
    uint64_t* seen[2];
    uint64_t draws, hit[2];
    PlatMutex lock;
};
DcProbe dc_probe = {{nullptr, nullptr}, 0, {0, 0}, {}};

int probe_on(void) { return vk_exec_knobs().draw_cache_probe; }

// 1 when h was in set t; else it is entered (under dc_probe.lock).
int probe_seen(uint64_t* t, uint64_t h)
{
    // Forces the value to be non-zero, as zero marks a free place. Hashes that differ only in the
    // lowest bit therefore count as one.
    h |= 1;
    for (uint32_t i = (uint32_t)(h >> 20) & (kProbeSlots - 1);; i = (i + 1) & (kProbeSlots - 1)) {
        if (t[i] == h)
            return 1;
        if (!t[i]) {
            t[i] = h;
            return 0;
        }
    }
}

}   // namespace

// Runs as the completion callback set by empty_locked and owns its argument. Without a device
// context the pools are not destroyed one by one, but the count and the memory are still settled.
void dc_retire(void* arg)
{
    DcRetire* r = (DcRetire*)arg;
    VkCtx* c = vk_ctx();
    for (int i = 0; i < r->n; i++)
        if (c)
            vkDestroyDescriptorPool(c->device, r->pools[i], nullptr);
    plat_mutex_lock(&DCH.lock);
    DCH.retired -= (uint32_t)r->n;
    plat_mutex_unlock(&DCH.lock);
    free(r->pools);
    free(r);
}

// Returns a set of layout sl holding exactly the n descriptors in d, calling write to fill it only
// on a miss. The fence matters only if this call empties the cache: it is the submission the old
// pools wait for.
VkDescriptorSet vk_dcache_get(VkDescriptorSetLayout sl, const VkDescSlot* d, uint32_t n, uint64_t fence,
                              DcWriteFn write, void* ctx)
{
    uint64_t h = set_hash(sl, d, n);
    // Held until the set is written and entered, so no other thread can find a set that is still
    // unfilled. The write callback must therefore not call back into the cache.
    plat_mutex_lock(&DCH.lock);
    if (!DCH.tab) {
        DCH.tab = (DcEnt*)calloc(kSlots, sizeof(DcEnt));
        uint64_t* hs = (uint64_t*)calloc(kHSlots, sizeof(uint64_t));
        if (!DCH.tab || !hs)
            rt_fatal("vk: out of memory (draw cache)");
        // vk_destroy_note tests this pointer without the lock, so it is published with release
        // order once the zeroed table is ready.
        std::atomic_ref<uint64_t*>(DCH.hset).store(hs, std::memory_order_release);
        DCH.gen = vk_destroy_gen.load(std::memory_order_acquire);
    }
    // This comes before the search, so a set naming a destroyed handle cannot be found. Each
    // descriptor may add two handles, hence 2 * n: with 196600 in use, 4 descriptors would reach
    // 196608 and empty the cache.
    if (vk_destroy_gen.load(std::memory_order_acquire) != DCH.gen || DCH.used > kMaxUsed ||
        DCH.hused + 2 * n > kMaxHUsed)
        empty_locked(fence);
    uint32_t i = (uint32_t)(h >> 16) & (kSlots - 1);
    while (DCH.tab[i].set) {
        const DcEnt& e = DCH.tab[i];
        // The hash only sorts out most mismatches cheaply. The full comparison decides, so two
        // keys with equal hashes still get separate sets.
        if (e.h == h && e.sl == sl && e.n == n && !memcmp(e.d, d, sizeof(VkDescSlot) * n)) {
            DCH.hits++;
            VkDescriptorSet s = e.set;
            plat_mutex_unlock(&DCH.lock);
            return s;
        }
        i = (i + 1) & (kSlots - 1);
    }
    // The search stopped at the free entry i, and set_new leaves the table alone, so i is still
    // the right place below.
    VkDescriptorSet set = set_new(sl);
    write(ctx, set);
    DcEnt& e = DCH.tab[i];
    // Asking for at least one element keeps a null result from meaning anything but failure when n
    // is 0.
    e.d = (VkDescSlot*)malloc(sizeof(VkDescSlot) * (n ? n : 1));
    if (!e.d)
        rt_fatal("vk: out of memory (draw cache)");
    memcpy(e.d, d, sizeof(VkDescSlot) * n);
    e.h = h;
    e.sl = sl;
    e.n = n;
    e.set = set;
    // The first two words of each descriptor go into the handle set. For a buffer the second word
    // is its offset, not a handle; a chance match on it costs an extra emptying but never a stale
    // set.
    for (uint32_t k = 0; k < n; k++)
        for (int w = 0; w < 2; w++)
            if (d[k].w[w])
                hset_add(d[k].w[w]);
    DCH.used++;
    DCH.misses++;
    plat_mutex_unlock(&DCH.lock);
    return set;
}

// Call it before h is destroyed. It only raises the generation, and only when the cache holds h;
// the emptying is left to the next vk_dcache_get, which knows a fence for the pools.
void vk_destroy_note(uint64_t h)
{
    if (!h || !std::atomic_ref<uint64_t*>(DCH.hset).load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&DCH.lock);
    if (hset_has(h))
        vk_destroy_gen.fetch_add(1, std::memory_order_acq_rel);
    plat_mutex_unlock(&DCH.lock);
}

void vk_dcache_drop(void)
{
    plat_mutex_lock(&DCH.lock);
    // Before the first lookup there are no tables to clear. Without a command buffer at hand, the
    // last issued submission serves as the point the pools wait for.
    if (DCH.tab)
        empty_locked(vk_sync_issued());
    plat_mutex_unlock(&DCH.lock);
}

uint64_t vk_dcache_epoch(void) { return std::atomic_ref<uint64_t>(DCH.epoch).load(std::memory_order_acquire); }

void vk_dcache_counts(uint32_t* used, uint32_t* pools, uint32_t* retired)
{
    plat_mutex_lock(&DCH.lock);
    *used = DCH.used;
    *pools = (uint32_t)DCH.npools;
    *retired = DCH.retired;
    plat_mutex_unlock(&DCH.lock);
}

void vk_exec_draw_cache_log(void)
{
    plat_mutex_lock(&DCH.lock);
    uint64_t bound = DCH.hits + DCH.misses;
    if (bound)
        rt_log("perf: draw cache: %llu sets bound, %.1f %% found, %llu made, emptied %llu times, %u kept",
               (unsigned long long)bound, 100.0 * (double)DCH.hits / (double)bound,
               (unsigned long long)DCH.misses, (unsigned long long)DCH.flushes, DCH.used);
    // Zeroed after each report, so the next line covers only the time since this one. The number
    // of kept sets is not a rate and stays.
    DCH.hits = DCH.misses = DCH.flushes = 0;
    plat_mutex_unlock(&DCH.lock);
}

void vk_dcache_probe(const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd)
{
    if (!probe_on())
        return;
    // One hash of the descriptors as they are, one with uniform-buffer
    // offsets at 0 (as the cache's dynamic offsets would see them).
    uint64_t h[2];
    // Starting from the pipeline layout keeps equal descriptors under different layouts apart.
    h[0] = h[1] = 0xcbf29ce484222325ull ^ (uint64_t)info->layout;
    uint32_t k = 0;
    for (uint32_t b = 0; b < info->n_bindings && k < nd; b++) {
        const VkPipeBinding& pb = info->bindings[b];
        uint32_t cnt = pb.count ? pb.count : 1;
        int ubo = pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        for (uint32_t j = 0; j < cnt && k < nd; j++, k++) {
            // Works on a copy, so the caller's descriptors keep their offsets.
            VkDescSlot z = d[k];
            if (ubo)
                z.buffer.offset = 0;
            const uint8_t* p0 = (const uint8_t*)&d[k];
            const uint8_t* p1 = (const uint8_t*)&z;
            for (size_t i = 0; i < sizeof(VkDescSlot); i++) {
                h[0] = (h[0] ^ p0[i]) * 0x100000001b3ull;
                h[1] = (h[1] ^ p1[i]) * 0x100000001b3ull;
            }
        }
    }
    // Descriptors beyond the listed bindings have no known type, so they enter both hashes
    // unchanged.
    for (; k < nd; k++) {
        const uint8_t* p = (const uint8_t*)&d[k];
        for (size_t i = 0; i < sizeof(VkDescSlot); i++) {
            h[0] = (h[0] ^ p[i]) * 0x100000001b3ull;
            h[1] = (h[1] ^ p[i]) * 0x100000001b3ull;
        }
    }
    plat_mutex_lock(&dc_probe.lock);
    if (!dc_probe.seen[0]) {
        dc_probe.seen[0] = (uint64_t*)calloc(kProbeSlots, sizeof(uint64_t));
        dc_probe.seen[1] = (uint64_t*)calloc(kProbeSlots, sizeof(uint64_t));
        if (!dc_probe.seen[0] || !dc_probe.seen[1])
            rt_fatal("vk: out of memory (QELT_DRAW_CACHE_PROBE)");
    }
    dc_probe.draws++;
    for (int i = 0; i < 2; i++)
        dc_probe.hit[i] += (uint64_t)probe_seen(dc_probe.seen[i], h[i]);
    plat_mutex_unlock(&dc_probe.lock);
}

// ---- The draw-cache bind ---------------------------------------------------------------------
void dc_write(void* arg, VkDescriptorSet set)
{
    const DcCtx* c = (const DcCtx*)arg;
    // A set without descriptors has nothing to write.
    if (!c->n)
        return;
    VkDevice dev = vk_ctx()->device;
    PFN_vkUpdateDescriptorSetWithTemplate upd = vk_pipeline_update_tpl_fn();
    // With an update template the whole set is written from the descriptor array in one call;
    // otherwise the prepared writes are used.
    if (c->info->tpl[c->s] && upd) {
        upd(dev, set, c->info->tpl[c->s], c->d);
        return;
    }
    VkWriteDescriptorSet ws[128];
    uint32_t nw = 0;
    for (uint32_t i = c->i0; i < c->i1 && nw < 128; i++)
        if (c->w[i].descriptorCount) {
            // The writes were built before the set existed, so each is copied and pointed at the
            // new set. The caller's array stays as it was.
            ws[nw] = c->w[i];
            ws[nw].dstSet = set;
            nw++;
        }
    if (nw)
        vkUpdateDescriptorSets(dev, nw, ws, 0, nullptr);
}

VkDescriptorSet dc_bind(VkExec* ex, const VkPipeInfo* info, uint32_t s, VkDescSlot* ds, uint32_t n,
                        const VkWriteDescriptorSet* w, uint32_t i0, uint32_t i1)
{
    int gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    DrawB* b = dtl_b;
    // The dynamic uniform buffers in binding order (the order of their
    // dynamic offsets); their offsets leave the descriptors.
    struct Dyn {
        uint32_t binding, elem, off;
        VkBuffer buf;
        VkDeviceSize range;
    };
    static thread_local Dyn dy[1024];
    // A reuse capture notes the set as bound, with its uniform offsets still
    // in the descriptors.
    if (ru_capturing()) {
        // The position of ds in the thread's own descriptor array, or 0 when it lies elsewhere.
        uint32_t at = btl && ds >= btl->bra.d && ds < btl->bra.d + 1024 ? (uint32_t)(ds - btl->bra.d) : 0;
        ru_note_set(info, s, ds, n, at, i0, i1);
    }
    uint32_t nd = 0, k = 0, sorted = 1;
    // k follows the place in ds: every binding takes its count of slots, and a count of 0 takes
    // one. Bindings with counts 1, 3 and 0 start at 0, 1 and 4.
    for (uint32_t i = i0; i < i1 && k < n; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        uint32_t cnt = pb.count ? pb.count : 1;
        if (pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC && !pb.row) {
            for (uint32_t j = 0; j < cnt && k + j < n; j++) {
                VkDescriptorBufferInfo& bi = ds[k + j].buffer;
                // Vulkan takes dynamic offsets as 32-bit values, so a larger one would be cut off
                // silently.
                if (bi.offset > 0xffffffffull)
                    rt_fatal("vk: draw cache: a uniform buffer offset of %#llx does not fit a dynamic offset",
                             (unsigned long long)bi.offset);
                if (nd && dy[nd - 1].binding > pb.binding)
                    sorted = 0;
                dy[nd++] = Dyn{pb.binding, j, (uint32_t)bi.offset, bi.buffer, bi.range};
                // With the offset moved out, draws that differ only in it produce the same key. It
                // is given back at bind time through off.
                bi.offset = 0;
            }
        }
        k += cnt;
    }
    // Vulkan expects dynamic offsets ordered by binding and then by array element. Bindings
    // usually needing no sorting skip this insertion sort: 2, 0, 1 becomes 0, 1, 2 with each
    // offset following its buffer.
    if (!sorted)
        for (uint32_t a = 1; a < nd; a++)
            for (uint32_t c = a; c > 0 && (dy[c - 1].binding > dy[c].binding ||
                                           (dy[c - 1].binding == dy[c].binding && dy[c - 1].elem > dy[c].elem));
                 c--) {
                Dyn t = dy[c];
                dy[c] = dy[c - 1];
                dy[c - 1] = t;
            }
    uint32_t off[1024];
    for (uint32_t i = 0; i < nd; i++)
        off[i] = dy[i].off;
    // Lives on the stack, which is enough because vk_dcache_get calls dc_write before it returns.
    DcCtx ctx{info, s, ds, n, w, i0, i1};
    VkDescriptorSetLayout sl = s == 0 ? info->set_layout : info->set_layout1;
    VkDescriptorSet set = vk_dcache_get(sl, ds, n, ex->fence, dc_write, &ctx);
    if (gfx && s < 2) {
        // The remembered state has room for 64 dynamic buffers per set. With more, info is cleared
        // so that the partial record is not taken for this pipeline's.
        if (nd <= 64) {
            for (uint32_t i = 0; i < nd; i++) {
                DCB.buf[s][i] = dy[i].buf;
                DCB.range[s][i] = dy[i].range;
            }
            if (s == 0)
                DCB.info = info;
        } else {
            DCB.info = nullptr;
        }
    }
    // The bind is left out only when the same set is already bound with the same number of offsets
    // and the same values. Equal sets alone are not enough, since offsets are not part of the
    // cached set.
    if (gfx && b && s < 2 && set == b->ds_bound[s] && nd <= 64 && DCB.n[s] == nd &&
        !memcmp(DCB.dyn[s], off, sizeof(uint32_t) * nd)) {
        bind_stats.push_skip++;
        if (vk_guard_on())
            vk_guard_set_hit(ex->cb, (uint32_t)info->bind_point, s, set);
        return set;
    }
    rc_vkCmdBindDescriptorSets(ex->cb, info->bind_point, info->layout, s, 1, &set, nd, nd ? off : nullptr);
    if (gfx && b && s < 2) {
        // Above 64 offsets not all of them are remembered, so no set is noted as bound and the
        // next bind is recorded in any case.
        b->ds_bound[s] = nd <= 64 ? set : VK_NULL_HANDLE;
        b->ds_pushed[s] = 0;
    }
    if (gfx && s < 2) {
        uint32_t m = nd < 64 ? nd : 64;
        DCB.set[s] = set;
        DCB.n[s] = m;
        memcpy(DCB.dyn[s], off, sizeof(uint32_t) * m);
    }
    if (btl)
        btl->rs.cmds++;
    return set;
}
