// Zero-copy arenas: lazily backed ordinary pools moved onto shared memory (a
// sealed memfd exported as a dma-buf) that the GPU imports once per arena, so
// the guest and the GPU use the very same pages without any copy. Arenas are
// carved page by page; a page stays taken while a live pool uses it or while
// the guest still maps it, so a later pool over the same guest pages finds its
// bytes already in place.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t ZC_PAGE = 4096;
constexpr uint64_t ZC_ARENA = 64ull << 20;     // the standard arena
constexpr uint64_t ZC_POOL_MAX = 256ull << 20;  // the largest pool taken
constexpr int ZC_ARENAS = 128;

struct Arena {
    PlatShared s;       // memfd, host view; its dma-buf fd belongs to Vulkan after the import (-1)
    VkDeviceMemory mem; // the imported dma-buf; 0 after shutdown
    uint64_t* guest;    // per page: the guest page last placed there (0 = never)
    uint16_t* refs;     // per page: live pools using it
    uint32_t npages;
    uint32_t next;      // where the next search starts
    uint32_t type;      // memory type of the import
};

Arena arenas[ZC_ARENAS];
int narenas;
int dead;
PlatMutex z_lock;
PFN_vkGetMemoryFdPropertiesKHR p_fd_props;
int fd_props_fetched;
int mode = -1;   // QELT_UDMABUF decided: 0 off, 1 on
int64_t live_n, live_bytes, swapped_n, reused_n, refused_n;
int n_big_fail_logs;

int decide(VkCtx* c)
{
    int v = std::atomic_ref(mode).load(std::memory_order_acquire);
    if (v >= 0)
        return v;
    plat_mutex_lock(&z_lock);
    if (mode < 0) {
        const char* s = vk_mem_knobs().udmabuf.get();
        v = 0;
        if (!s || !*s) {
            v = 0;
        } else if (strcmp(s, "0") == 0) {
            v = 0;
        } else if (strcmp(s, "1") == 0) {
            if (c->has_dma_buf) {
                v = 1;
                rt_log("mem: zero-copy pools on (QELT_UDMABUF): the GPU uses the game's own pages");
            } else {
                rt_log("mem: QELT_UDMABUF: the driver has no VK_EXT_external_memory_dma_buf");
            }
        } else {
            rt_log("mem: QELT_UDMABUF=%s is not 0 or 1: 0", s);
        }
        std::atomic_ref(mode).store(v, std::memory_order_release);
    }
    v = mode;
    plat_mutex_unlock(&z_lock);
    return v;
}

// Arenas of this device (an earlier device's stay listed without memory).
// z_lock held.
int live_arenas(void)
{
    int n = 0;
    for (int k = 0; k < narenas; k++)
        n += arenas[k].mem != VK_NULL_HANDLE;
    return n;
}

// A buffer over len bytes of dma-buf memory with the pool usage.
VkBuffer dmabuf_buffer(VkCtx* c, uint64_t len)
{
    VkExternalMemoryBufferCreateInfo eb{};
    eb.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    eb.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = &eb;
    bi.size = len;
    bi.usage = pool_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    if (vkCreateBuffer(c->device, &bi, nullptr, &b) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return b;
}

// The arena whose host view holds v, or -1. z_lock held.
int arena_of(const void* v, uint32_t* page)
{
    const uint8_t* p = (const uint8_t*)v;
    for (int k = 0; k < narenas; k++) {
        const Arena& a = arenas[k];
        if (p >= a.s.map && p < a.s.map + a.s.size) {
            *page = (uint32_t)((uint64_t)(p - a.s.map) / ZC_PAGE);
            return k;
        }
    }
    return -1;
}

// Page i still holds guest bytes or serves a live pool. z_lock held.
bool busy(const Arena& a, uint32_t i)
{
    if (a.refs[i])
        return true;
    return a.guest[i] && plat_mem_shared_at(a.guest[i]) == a.s.map + (uint64_t)i * ZC_PAGE;
}

// Next fit of n free pages: from next to the end, then from page 0 up to
// min(npages, n + next). 1 with *at, 0 none. z_lock held.
int fit(Arena& a, uint32_t n, uint32_t* at)
{
    if (n == 0 || n > a.npages)
        return 0;
    auto scan = [&](uint32_t from, uint32_t to) {
        uint32_t run = 0;
        for (uint32_t j = from; j < to; j++) {
            run = busy(a, j) ? 0 : run + 1;
            if (run == n) {
                *at = j + 1 - n;
                a.next = j + 1 == a.npages ? 0 : j + 1;
                return 1;
            }
        }
        return 0;
    };
    if (scan(a.next, a.npages))
        return 1;
    uint32_t to = n + a.next < a.npages ? n + a.next : a.npages;
    return scan(0, to);
}

// A new arena of size bytes; null on success, else the reason (the arena
// cleared). z_lock held.
const char* arena_new(VkCtx* c, uint64_t size)
{
    Arena& a = arenas[narenas];
    memset(&a, 0, sizeof a);
    const char* why = nullptr;
    if (!plat_shared_open(size, &a.s, &why))
        return why ? why : "no shared memory";
    a.npages = (uint32_t)(size / ZC_PAGE);
    a.guest = (uint64_t*)calloc(a.npages, sizeof(uint64_t));
    a.refs = (uint16_t*)calloc(a.npages, sizeof(uint16_t));
    if (!a.guest || !a.refs)
        rt_fatal("vk: out of memory for a shared arena");
    if (!fd_props_fetched) {
        p_fd_props = (PFN_vkGetMemoryFdPropertiesKHR)vkGetDeviceProcAddr(c->device, "vkGetMemoryFdPropertiesKHR");
        fd_props_fetched = 1;
    }
    VkMemoryFdPropertiesKHR fp{};
    fp.sType = VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR;
    VkMemoryRequirements req{};
    uint32_t type = UINT32_MAX;
    if (!p_fd_props ||
        p_fd_props(c->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, a.s.dmabuf, &fp) != VK_SUCCESS) {
        why = "the driver does not know the dma-buf";
    } else {
        VkBuffer b = dmabuf_buffer(c, size);
        if (!b) {
            why = "no buffer over it";
        } else {
            vkGetBufferMemoryRequirements(c->device, b, &req);
            vkDestroyBuffer(c->device, b, nullptr);
            const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            const VkMemoryPropertyFlags never = VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;
            uint32_t bits = req.memoryTypeBits & fp.memoryTypeBits;
            if (req.alignment <= ZC_PAGE && req.size <= size)
                for (uint32_t t = 0; t < c->mem_props.memoryTypeCount && type == UINT32_MAX; t++) {
                    VkMemoryPropertyFlags f = c->mem_props.memoryTypes[t].propertyFlags;
                    if ((bits & (1u << t)) && (f & want) == want && !(f & never))
                        type = t;
                }
            if (type == UINT32_MAX)
                why = "no cached coherent memory type for it";
        }
    }
    if (!why) {
        VkImportMemoryFdInfoKHR imp{};
        imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
        imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        imp.fd = a.s.dmabuf;
        // Pool buffers over the arena may carry the device-address usage.
        VkMemoryAllocateFlagsInfo fl;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.pNext = vk_mem_hooks().exec.bda_chain(&imp, &fl);
        ai.allocationSize = size;
        ai.memoryTypeIndex = type;
        if (vkAllocateMemory(c->device, &ai, nullptr, &a.mem) != VK_SUCCESS) {
            a.mem = VK_NULL_HANDLE;
            why = "the driver refused the import";
        } else {
            a.s.dmabuf = -1;   // Vulkan owns it now
        }
    }
    if (why) {
        plat_shared_close(&a.s);
        free(a.guest);
        free(a.refs);
        memset(&a, 0, sizeof a);
        return why;
    }
    a.type = type;
    std::atomic_ref(narenas).store(narenas + 1, std::memory_order_release);
    int n = live_arenas();
    if (n <= 2 || (n & (n - 1)) == 0)
        rt_log("mem: zero-copy pools: %d arenas (newest %.0f MiB, memory type %d)", n, size / 1048576.0, (int)type);
    return nullptr;
}

// bytes (a multiple of 4 KiB) carved from an arena: 1 with *k and *at, 0
// none (logged). z_lock held.
int arena_alloc(VkCtx* c, uint64_t bytes, int* k, uint32_t* at)
{
    uint32_t pages = (uint32_t)(bytes / ZC_PAGE);
    for (int i = 0; i < narenas; i++) {
        if (arenas[i].npages >= pages && arenas[i].mem && fit(arenas[i], pages, at)) {
            *k = i;
            return 1;
        }
    }
    if (dead)
        return 0;
    const char* why = narenas == ZC_ARENAS ? "too many arenas" : arena_new(c, bytes > ZC_ARENA ? bytes : ZC_ARENA);
    if (!why) {
        *k = narenas - 1;
        return fit(arenas[*k], pages, at);
    }
    if (bytes <= ZC_ARENA) {
        rt_log("mem: zero-copy pools stop here (%s): shadow copies from now on (%d arenas)", why, live_arenas());
        dead = 1;
    } else if (n_big_fail_logs++ < 4) {
        rt_log("mem: zero-copy: no arena of %.0f MiB (%s): a shadow copy of that pool", bytes / 1048576.0, why);
    }
    return 0;
}

// Another ordinary record with a buffer (a different pool) covers part of
// [lo, hi). pool_lock held.
bool overlaps_other(const PoolRec* r, uint64_t lo, uint64_t hi)
{
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* o = (const PoolRec*)pool_index.e[i].buf;
        if (o && o->key != r->key && o->kind == POOL_KIND_ORDINARY && o->buf && o->import_lo < hi && lo < o->import_hi)
            return true;
    }
    return false;
}

int refuse(VkCtx* c, VkBuffer b)
{
    if (b)
        vkDestroyBuffer(c->device, b, nullptr);
    std::atomic_ref(refused_n).fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int zc_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size)
{
    if (!decide(c) || !r->lazy)
        return 0;
    uint64_t lo = addr & ~(ZC_PAGE - 1), hi = (addr + size + ZC_PAGE - 1) & ~(ZC_PAGE - 1), len = hi - lo;
    if (len == 0 || len > ZC_POOL_MAX || overlaps_other(r, lo, hi))
        return refuse(c, VK_NULL_HANDLE);
    VkBuffer b = dmabuf_buffer(c, len);
    if (!b)
        return refuse(c, VK_NULL_HANDLE);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c->device, b, &req);

    plat_mutex_lock(&z_lock);
    int k = -1;
    uint32_t at = 0;
    bool move = true;
    // Already shared, contiguously, within one arena: the pages are in place.
    uint32_t p0;
    void* v0 = plat_mem_shared_at(lo);
    int k0 = v0 ? arena_of(v0, &p0) : -1;
    if (k0 >= 0 && arenas[k0].mem && p0 + len / ZC_PAGE <= arenas[k0].npages) {
        bool same = true;
        for (uint64_t off = ZC_PAGE; off < len && same; off += ZC_PAGE)
            same = plat_mem_shared_at(lo + off) == (uint8_t*)v0 + off;
        if (same) {
            k = k0;
            at = p0;
            move = false;
        }
    }
    if (k < 0 && (req.size > len || !arena_alloc(c, len, &k, &at)))
        k = -1;
    // The buffer must fit the arena memory at that place with its type.
    if (k >= 0) {
        const Arena& t = arenas[k];
        if (!(req.memoryTypeBits & (1u << t.type)) || (uint64_t)at * ZC_PAGE + req.size > (uint64_t)t.npages * ZC_PAGE)
            k = -1;
    }
    Arena* a = k >= 0 ? &arenas[k] : nullptr;
    if (!a || vkBindBufferMemory(c->device, b, a->mem, (VkDeviceSize)at * ZC_PAGE) != VK_SUCCESS ||
        (move && !mem_share(lo, hi, &a->s, (uint64_t)at * ZC_PAGE))) {
        plat_mutex_unlock(&z_lock);
        return refuse(c, b);
    }
    for (uint64_t i = 0; i < len / ZC_PAGE; i++) {
        a->refs[at + i]++;
        a->guest[at + i] = lo + i * ZC_PAGE;
    }
    live_n++;
    live_bytes += (int64_t)len;
    if (move)
        swapped_n++;
    else
        reused_n++;
    plat_mutex_unlock(&z_lock);
    if (move)
        vk_guest_written(lo, len);
    r->buf = b;
    r->import_lo = lo;
    r->import_hi = hi;
    r->zc = k + 1;
    r->zc_at = at;
    n_imports.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void zc_release(PoolRec* r)
{
    if (!r->zc)
        return;
    plat_mutex_lock(&z_lock);
    uint64_t len = r->import_hi - r->import_lo;
    int k = r->zc - 1;
    if (k < narenas) {
        Arena& a = arenas[k];
        for (uint64_t i = 0; i < len / ZC_PAGE && r->zc_at + i < a.npages; i++)
            if (a.refs[r->zc_at + i])
                a.refs[r->zc_at + i]--;
    }
    live_n--;
    live_bytes -= (int64_t)len;
    r->zc = 0;
    plat_mutex_unlock(&z_lock);
}

int zc_in_use(uint64_t lo, uint64_t hi)
{
    if (!std::atomic_ref(narenas).load(std::memory_order_acquire))
        return 0;
    int used = 0;
    plat_mutex_lock(&z_lock);
    for (uint64_t p = lo & ~(ZC_PAGE - 1); p < hi && !used; p += ZC_PAGE) {
        void* v = plat_mem_shared_at(p);
        uint32_t i;
        int k = v ? arena_of(v, &i) : -1;
        used = k >= 0 && arenas[k].refs[i] != 0;
    }
    plat_mutex_unlock(&z_lock);
    return used;
}

void zc_log(uint64_t frame)
{
    plat_mutex_lock(&z_lock);
    int live = 0;
    uint64_t bytes = 0;
    for (int k = 0; k < narenas; k++)
        if (arenas[k].mem) {
            live++;
            bytes += arenas[k].s.size;
        }
    if (live) {
        rt_log("mem: zero-copy at frame %llu: %lld pools %.1f MiB in %d arenas of %.0f MiB; pools swapped in %lld, on "
               "pages of an earlier one %lld, refused %lld",
               (unsigned long long)frame, (long long)live_n, live_bytes / 1048576.0, live, bytes / 1048576.0,
               (long long)swapped_n, (long long)reused_n, (long long)refused_n);
    }
    plat_mutex_unlock(&z_lock);
}

void zc_shutdown(VkCtx* c)
{
    plat_mutex_lock(&z_lock);
    // The guest keeps mapping the arena pages: only the Vulkan side goes. The
    // host views stay known, so a later device never takes those pages for
    // an arena of its own.
    for (int k = 0; k < narenas; k++) {
        if (c && arenas[k].mem)
            vkFreeMemory(c->device, arenas[k].mem, nullptr);
        arenas[k].mem = VK_NULL_HANDLE;
    }
    dead = 1;
    plat_mutex_unlock(&z_lock);
}

void zc_device_reset(void)
{
    plat_mutex_lock(&z_lock);
    int kept = 0;
    for (int k = 0; k < narenas; k++) {
        Arena& a = arenas[k];
        bool mapped = false;
        for (uint32_t i = 0; i < a.npages && !mapped; i++)
            mapped = busy(a, i);
        if (mapped && !a.mem) {
            memset(a.refs, 0, sizeof(uint16_t) * a.npages);
            if (kept != k)
                arenas[kept] = a;
            kept++;
            continue;
        }
        plat_shared_close(&a.s);
        free(a.guest);
        free(a.refs);
        memset(&a, 0, sizeof a);
    }
    for (int k = kept; k < narenas; k++)
        memset(&arenas[k], 0, sizeof arenas[k]);
    std::atomic_ref(narenas).store(kept, std::memory_order_release);
    dead = 0;
    fd_props_fetched = 0;
    p_fd_props = nullptr;
    live_n = live_bytes = swapped_n = reused_n = 0;
    std::atomic_ref(refused_n).store(0, std::memory_order_relaxed);
    n_big_fail_logs = 0;
    std::atomic_ref(mode).store(-1, std::memory_order_release);
    plat_mutex_unlock(&z_lock);
}
