// Memory-block headroom: a background thread keeps the next VMA block of each
// memory type in use allocated ahead (a small anchor allocation forces VMA to
// make it), so that vkAllocateMemory of a new block seldom runs on the thread
// that happens to allocate. Also the VRAM-full test.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Headroom {
    int on = 1;
    int stop;
    PlatMutex lock;
    int started;
    PlatThread* thr;
    PlatEvent ev;
    std::atomic<uint32_t> tid{0};
    std::atomic<uint64_t> types{0};
    std::atomic<int64_t> made{0};
    std::atomic<int64_t> other{0};
    int logged;   // anchor events logged this run
    VmaAllocation anchor[64];
};
Headroom g_headroom;

void on_allocate(VmaAllocator, uint32_t type, VkDeviceMemory, VkDeviceSize size, void*)
{
    if (type > 63 || !g_headroom.on)
        return;
    uint32_t me = plat_thread_id();
    if (me == g_headroom.tid.load(std::memory_order_relaxed)) {
        g_headroom.made.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (size >= 32 * kMiB)
        g_headroom.other.fetch_add(1, std::memory_order_relaxed);
    g_headroom.types.fetch_or(1ull << type, std::memory_order_relaxed);
    plat_event_set(&g_headroom.ev);
}

const VmaDeviceMemoryCallbacks kCallbacks = {on_allocate, nullptr, nullptr};

void free_anchor(VmaAllocator vma, uint32_t t)
{
    if (g_headroom.anchor[t]) {
        vmaFreeMemory(vma, g_headroom.anchor[t]);
        g_headroom.anchor[t] = nullptr;
    }
}

void free_all(const VkMemDev* d)
{
    for (uint32_t t = 0; t < 64; t++)
        if (g_headroom.anchor[t]) {
            // Anchors exist only while a device is attached (the stop frees
            // them before the device is detached).
            if (d)
                vmaFreeMemory(d->vma, g_headroom.anchor[t]);
            g_headroom.anchor[t] = nullptr;
        }
}

void top_up(const VkMemDev* d, uint32_t t)
{
    const VkPhysicalDeviceMemoryProperties& m = d->mem_props;
    uint32_t heap = m.memoryTypes[t].heapIndex;
    if (heap >= m.memoryHeapCount || heap >= VK_MAX_MEMORY_HEAPS)
        return;
    uint64_t block = vk_headroom_block_of(m.memoryHeaps[heap].size);
    VmaBudget b[VK_MAX_MEMORY_HEAPS] = {};
    vmaGetHeapBudgets(d->vma, b);
    if (!vk_headroom_room_of(b[heap].budget, b[heap].usage, block)) {
        free_anchor(d->vma, t);
        return;
    }
    int live = std::atomic_ref(shadow_live).load(std::memory_order_acquire);
    uint64_t size = vk_headroom_anchor_of(block, t, g_discrete, live, &m, b);
    int64_t before = g_headroom.made.load(std::memory_order_relaxed);
    VkMemoryRequirements req{size, 256, 1u << t};
    VmaAllocationCreateInfo ci{};
    VmaAllocation a = nullptr;
    if (vmaAllocateMemory(d->vma, &req, &ci, &a, nullptr) != VK_SUCCESS)
        return;
    int64_t made = g_headroom.made.load(std::memory_order_relaxed);
    if (made == before) {
        // It fit into a block that exists: nothing was made ahead.
        vmaFreeMemory(d->vma, a);
        return;
    }
    free_anchor(d->vma, t);
    g_headroom.anchor[t] = a;
    if (g_headroom.logged < 32) {
        g_headroom.logged++;
        VmaAllocationInfo2 info{};
        vmaGetAllocationInfo2(d->vma, a, &info);
        rt_log("vk: headroom: a %.0f MiB %s of memory type %u allocated ahead (anchor %.0f MiB; %lld so far; %lld "
               "allocations of 32 MiB or more on other threads)",
               (double)info.blockSize / (double)kMiB, info.dedicatedMemory ? "dedicated allocation" : "block", t,
               (double)size / (double)kMiB, (long long)made,
               (long long)g_headroom.other.load(std::memory_order_relaxed));
    }
}

void headroom_main(void*)
{
    g_headroom.tid.store(plat_thread_id(), std::memory_order_relaxed);
    plat_thread_background();
    plat_thread_priority(-1);
    uint64_t in_use = 0;
    for (;;) {
        if (in_use)
            plat_event_wait_ns(&g_headroom.ev, 500ull * 1000 * 1000);
        else
            plat_event_wait(&g_headroom.ev);
        in_use |= g_headroom.types.exchange(0, std::memory_order_relaxed);
        plat_mutex_lock(&g_headroom.lock);
        const VkMemDev* d = vk_mem_dev();
        if (!g_headroom.stop && d && d->vma) {
            uint32_t n = d->mem_props.memoryTypeCount < 64 ? d->mem_props.memoryTypeCount : 64;
            for (uint32_t t = 0; t < n; t++)
                if (in_use & (1ull << t))
                    top_up(d, t);
        }
        if (g_headroom.stop) {
            free_all(d);
            plat_mutex_unlock(&g_headroom.lock);
            return;
        }
        plat_mutex_unlock(&g_headroom.lock);
    }
}

// The VRAM-full answer, refreshed at most once a second.
std::atomic<uint64_t> g_full_next{0};
std::atomic<int> g_full{0};

} // namespace

// ---- Pure rules ----------------------------------------------------------------------

uint64_t vk_headroom_block_of(uint64_t heap_size) { return heap_size > kGiB ? 256 * kMiB : heap_size / 8; }

int vk_headroom_room_of(uint64_t budget, uint64_t usage, uint64_t block)
{
    if (budget == 0)
        return 0;
    return usage + 2 * block <= budget / 100 * 85;
}

uint64_t vk_headroom_anchor_of(uint64_t block, uint32_t type, int discrete, int live,
                               const VkPhysicalDeviceMemoryProperties* m, const VmaBudget* budgets)
{
    uint64_t size = block / 2;
    if (type >= m->memoryTypeCount || type >= VK_MAX_MEMORY_TYPES)
        return size;
    int host_visible = (m->memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    if (!discrete || !host_visible || live)
        return size;
    int best = -1;
    uint32_t nh = m->memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m->memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    for (uint32_t i = 0; i < nh; i++)
        if ((m->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (best < 0 || m->memoryHeaps[i].size > m->memoryHeaps[best].size))
            best = (int)i;
    if (best >= 0 && budgets[best].budget != 0 &&
        budgets[best].usage + 512 * kMiB > budgets[best].budget / 100 * 85)
        return size;   // video memory is short: the full half block
    return block / 16;
}

int vk_vram_full_of(int discrete, const VkPhysicalDeviceMemoryProperties* m,
                    const VkPhysicalDeviceMemoryBudgetPropertiesEXT* b)
{
    if (!discrete)
        return 0;
    int best = -1;
    uint32_t nh = m->memoryHeapCount < VK_MAX_MEMORY_HEAPS ? m->memoryHeapCount : VK_MAX_MEMORY_HEAPS;
    for (uint32_t i = 0; i < nh; i++)
        if ((m->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (best < 0 || m->memoryHeaps[i].size > m->memoryHeaps[best].size))
            best = (int)i;
    return best >= 0 && b->heapBudget[best] != 0 && b->heapUsage[best] >= b->heapBudget[best];
}

int vk_headroom_parse(const char* v)
{
    if (!v || !*v)
        return 1;
    static const char* const kOff[] = {"0", "off", "false", "no"};
    for (const char* w : kOff)
        if (strcasecmp(v, w) == 0)
            return 0;
    char* end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (end != v && !*end)
        return n != 0;
    return 1;
}

// ---- The thread ----------------------------------------------------------------------

const VmaDeviceMemoryCallbacks* vk_headroom_callbacks(void)
{
    g_headroom.on = vk_mem_knobs().headroom;
    return g_headroom.on ? &kCallbacks : nullptr;
}

// At process exit the thread must not be inside the driver (or a layer) while
// their own exit work tears them down: no new block is started after this, and
// the thread is waited for a short while. Registered at the first start, so it
// runs before the exit work of the driver and layers loaded earlier.
static void headroom_exit(void)
{
    if (!g_headroom.started)
        return;
    plat_mutex_lock(&g_headroom.lock);
    g_headroom.stop = 1;
    plat_mutex_unlock(&g_headroom.lock);
    plat_event_set(&g_headroom.ev);
    if (plat_thread_join_ns(g_headroom.thr, 200ull * 1000 * 1000)) {
        g_headroom.thr = nullptr;
        g_headroom.tid.store(0);
        g_headroom.started = 0;
    }
}

void vk_headroom_start(void)
{
    static const bool stops_at_exit = atexit(headroom_exit) == 0;
    (void)stops_at_exit;
    if (!g_headroom.on || g_headroom.started)
        return;
    plat_mutex_init(&g_headroom.lock);
    plat_event_init(&g_headroom.ev, 0, 0);
    g_headroom.stop = 0;
    g_headroom.types.store(0);
    g_headroom.tid.store(0);
    g_headroom.thr = plat_thread_new(headroom_main, nullptr, "vk headroom");
    if (!g_headroom.thr) {
        g_headroom.on = 0;
        rt_log("vk: headroom: no thread, new VMA blocks stay on the allocating thread");
        return;
    }
    g_headroom.started = 1;
    rt_log("vk: headroom: the next VMA block of each memory type in use is allocated on a background thread "
           "(QELT_VRAM_HEADROOM=0 turns it off)");
}

void vk_headroom_stop(void)
{
    if (!g_headroom.started)
        return;
    plat_mutex_lock(&g_headroom.lock);
    g_headroom.stop = 1;
    free_all(vk_mem_dev());
    plat_mutex_unlock(&g_headroom.lock);
    plat_event_set(&g_headroom.ev);
    // The thread ends at its next pass; wait for it so that a device made
    // after this one gets a thread of its own.
    plat_thread_join(g_headroom.thr);
    g_headroom.thr = nullptr;
    g_headroom.tid.store(0);
    g_headroom.started = 0;
}

int vk_vram_full(void)
{
    const VkMemDev* d = vk_mem_dev();
    if (!d || !d->has_memory_budget)
        return 0;
    uint64_t now = plat_now_ns();
    if (now < g_full_next.load(std::memory_order_relaxed))
        return g_full.load(std::memory_order_relaxed);
    int discrete = d->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT mb;
    VkPhysicalDeviceMemoryProperties2 mp;
    vk_mem_budget_query(d->phys, &mp, &mb);
    int full = vk_vram_full_of(discrete, &mp.memoryProperties, &mb);
    g_full.store(full, std::memory_order_relaxed);
    g_full_next.store(now + 1000000000ull, std::memory_order_relaxed);
    return full;
}
