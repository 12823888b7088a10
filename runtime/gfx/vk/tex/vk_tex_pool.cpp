// The texture pool: blocks of 256 MiB of device memory made at start on a
// background thread, so that the first frames' images come from prepared
// blocks. Only on a discrete GPU, or where QELT_VK_TEX_POOL_MIN asks for it.
// And the render-target reserve: one pool per memory type for the render
// targets of the GPU-only window, made on first need (on a discrete GPU at
// start, before the texture pool), at the highest memory priority.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

// Null until build_pool has finished, and null again once vk_tex_pool_stop takes it. Readers load
// it without a lock.
std::atomic<VmaPool> tex_pool{nullptr};
std::atomic<uint32_t> tex_pool_type{0};
// Stays joinable after its work has ended, until vk_tex_pool_stop joins it. That is how a second
// vk_tex_pool_start knows the pool was already started.
std::thread pool_thread;

// The render-target reserve, under rt_lock.
std::mutex rt_lock;
// Indexed by memory type. An entry stays null until rt_pool_locked makes its pool.
VmaPool rt_pools[VK_MAX_MEMORY_TYPES];
uint64_t rt_block = 32ull << 20;
int rt_blocks = -1;          // -1 undecided, 0 no reserve
size_t rt_min_blocks, rt_max_blocks;
// MiB that build_pool counts as already used, so that the texture pool leaves them to the render
// targets.
uint64_t rt_room_mib;

// Decides the reserve's size once per device (rt_lock held).
void rt_decide(VkCtx* c, uint32_t type)
{
    int discrete = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    uint64_t budget = b[c->mem_props.memoryTypes[type].heapIndex].budget >> 20;
    const VkTexKnobs& k = vk_tex_knobs();
    int set = k.rt_reserve_set;
    uint64_t mib = set ? k.rt_reserve_mib : vk_default_rt_reserve_mib(budget);
    uint64_t block = vk_default_rt_block_mib(discrete);
    rt_block = block << 20;
    // Rounds up to whole blocks: with blocks of 32 MiB, a reserve of 100 MiB gives (100 + 31) / 32
    // = 4. A reserve of 0 gives 0 blocks, which means no reserve.
    rt_blocks = (int)((mib + block - 1) / block);
    int default_blocks = (int)((vk_default_rt_reserve_mib(budget) + block - 1) / block);
    uint32_t lines = 1440, aw = 16, ah = 9;
    const char* res = vk_tex_knobs_resolution();
    // Unset, empty or "auto" keeps 1440 lines. Otherwise strtoul reads the leading number, so
    // "1080p" gives 1080, and values above 4320 are cut to 4320.
    if (res && *res && strcmp(res, "auto") != 0) {
        unsigned long v = strtoul(res, nullptr, 10);
        lines = v > 4320 ? 4320 : (uint32_t)v;
    }
    const char* asp = vk_tex_knobs_aspect();
    unsigned x = 0, y = 0;
    // Both numbers must parse and be non-zero, else 16:9 stays.
    if (asp && sscanf(asp, "%u:%u", &x, &y) == 2 && x && y)
        aw = x, ah = y;
    uint64_t early = discrete ? vk_default_rt_early_mib(lines, aw, ah, budget) : 0;
    rt_max_blocks = vk_rt_reserve_max_blocks(discrete, set, rt_blocks);
    rt_min_blocks = vk_rt_reserve_min_blocks(discrete, set, rt_blocks);
    // Blocks allocated together with the pool show up in the heap's usage by themselves. Only a
    // reserve that starts empty needs room held back for it.
    rt_room_mib = rt_min_blocks > 0 ? 0 : early;
    rt_log("vk: render target reserve: %zu blocks of %llu MiB first, %llu MiB left free for them (%u lines %u:%u), "
           "%s (heap budget %llu MiB; QELT_VK_RT_RESERVE, default %d blocks)",
           rt_min_blocks, (unsigned long long)block, (unsigned long long)rt_room_mib, lines, aw, ah,
           !discrete ? "no more" : rt_max_blocks ? "more as targets ask, to the cap" : "more as targets ask, no cap",
           (unsigned long long)budget, default_blocks);
}

// The reserve pool of a memory type, made on first need; null without one.
VmaPool rt_pool_locked(VkCtx* c, uint32_t type)
{
    if (type >= VK_MAX_MEMORY_TYPES)
        return nullptr;
    // The first memory type asked for decides the block size and counts for every type, from the
    // budget of its own heap.
    if (rt_blocks < 0)
        rt_decide(c, type);
    // A pool that exists is still returned after rt_blocks has dropped to 0. Only the making of
    // new ones ends.
    if (rt_pools[type] || rt_blocks <= 0)
        return rt_pools[type];
    int discrete = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    VmaPoolCreateInfo pi{};
    pi.memoryTypeIndex = type;
    pi.blockSize = rt_block;
    pi.minBlockCount = rt_min_blocks;
    // VMA takes 0 as no limit, so on other GPUs the pool grows as long as the heap allows.
    pi.maxBlockCount = discrete ? rt_max_blocks : 0;
    pi.priority = vk_mem_prio_mode() != 0 ? 0.9f : 0.5f;
    VmaPool pool = nullptr;
    // vmaCreatePool allocates minBlockCount blocks at once and fails if they do not fit. With a
    // minimum of 0 it needs no device memory yet, so the second try can succeed on a full heap.
    if (vmaCreatePool(c->vma, &pi, &pool) != VK_SUCCESS && discrete && pi.minBlockCount > 0) {
        rt_log("vk: render target reserve: no room for %zu blocks in memory type %u: made as targets ask",
               (size_t)pi.minBlockCount, type);
        pi.minBlockCount = 0;
        pool = nullptr;
        if (vmaCreatePool(c->vma, &pi, &pool) != VK_SUCCESS)
            pool = nullptr;
    }
    if (!pool) {
        rt_log("vk: render target reserve: no pool in memory type %u", type);
        // Ends further attempts for all memory types until vk_tex_pool_stop resets the count, so
        // that a failure is not repeated for each new render target.
        rt_blocks = 0;
        return nullptr;
    }
    // The blocks made up front belong to the first pool only. Pools of other memory types start
    // empty, so the reserve is not taken twice.
    if (discrete)
        rt_min_blocks = 0;
    rt_pools[type] = pool;
    return pool;
}

// The memory type a sampled colour target of format f and size w x h takes
// (device memory preferred); 0 when there is none.
int target_type(VkCtx* c, VkFormat f, uint32_t w, uint32_t h, uint32_t* type)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // VMA derives the type from the requirements of an image with this description. No memory is
    // allocated for it.
    return vmaFindMemoryTypeIndexForImageInfo(c->vma, &ci, &ac, type) == VK_SUCCESS;
}

// On a discrete GPU: the reserve for the memory type of a 1920x1080 RGBA16F
// render target, before the texture pool takes its blocks.
void build_rt_reserve(void)
{
    VkCtx* c = vk_ctx();
    auto t0 = std::chrono::steady_clock::now();
    uint32_t type = 0;
    if (!target_type(c, VK_FORMAT_R16G16B16A16_SFLOAT, 1920, 1080, &type))
        return;
    // Held while the blocks are allocated: a thread that calls vk_tex_rt_pool meanwhile waits and
    // then gets this pool, instead of making its own.
    std::lock_guard<std::mutex> g(rt_lock);
    VmaPool p = rt_pool_locked(c, type);
    VmaStatistics st{};
    if (p)
        vmaGetPoolStatistics(c->vma, p, &st);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rt_log("vk: render target reserve: %u blocks (%.0f MiB) in memory type %u at start, before the texture pool "
           "(%.0f ms)",
           st.blockCount, (double)st.blockBytes / 1048576.0, type, ms);
}

// The largest single device-local heap in MiB, not the sum of them; 0 when there is none.
uint64_t largest_local_mib(const VkCtx* c)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
        if ((c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (c->mem_props.memoryHeaps[i].size >> 20) > v)
            v = c->mem_props.memoryHeaps[i].size >> 20;
    return v;
}

void build_pool(int blocks)
{
    VkCtx* c = vk_ctx();
    auto t0 = std::chrono::steady_clock::now();
    uint32_t type = 0;
    if (!target_type(c, VK_FORMAT_R8G8B8A8_UNORM, 1024, 1024, &type))
        return;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    uint32_t heap = c->mem_props.memoryTypes[type].heapIndex;
    uint64_t room = 0;
    {
        std::lock_guard<std::mutex> g(rt_lock);
        room = rt_room_mib;
    }
    // The room held for render targets is added to the usage: 3000 MiB used and 500 MiB of room
    // count as 3500.
    uint32_t n = vk_tex_pool_fit_blocks((uint32_t)blocks, b[heap].budget >> 20, (b[heap].usage >> 20) + room);
    VmaPool pool = nullptr;
    uint32_t made = 0;
    // A pool gets all its minimum blocks or is not made, so each failure is tried again with one
    // block less. When n is 0 the loop does not run and the pool stays null.
    for (uint32_t m = n; m >= 1 && !pool; m--) {
        VmaPoolCreateInfo pi{};
        pi.memoryTypeIndex = type;
        pi.blockSize = 0x10000000;
        pi.minBlockCount = m;
        pi.priority = 0.5f;
        if (vmaCreatePool(c->vma, &pi, &pool) == VK_SUCCESS)
            made = m;
        else
            pool = nullptr;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rt_log("vk: texture pool: %s (%d of %d blocks of %llu MiB, memory type %u, %.0f ms; QELT_VK_TEX_POOL_MIN)",
           pool ? "made" : "no room", (int)made, blocks, 256ull, type, ms);
    // The type is stored before the pool. A reader that loads a non-null pool with acquire order
    // therefore also sees its type.
    tex_pool_type.store(type, std::memory_order_release);
    tex_pool.store(pool, std::memory_order_release);
}

}  // namespace

// A setting that is not empty wins on both kinds of GPU: "3" asks for 768 MiB, "0" for no pool.
int tex_pool_blocks_wanted(int discrete, const char* setting, uint64_t vram_mib)
{
    if (setting && *setting)
        return atoi(setting);
    return discrete ? (int)vk_default_tex_pool_blocks(discrete, vram_mib) : 0;
}

void vk_tex_pool_start(void)
{
    // The device's start: the textures' settings are read for its run.
    vk_tex_knobs_read();
    VkCtx* c = vk_ctx();
    if (!c || pool_thread.joinable())
        return;
    int discrete = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const char* s = vk_tex_knobs().tex_pool_min;
    if (!discrete && !(s && *s))
        return;
    int blocks = tex_pool_blocks_wanted(discrete, s, largest_local_mib(c));
    // A discrete GPU goes on even with 0 blocks, because its thread also builds the render-target
    // reserve.
    if (!discrete && blocks <= 0)
        return;
    try {
        pool_thread = std::thread([blocks, discrete] {
            // The reserve comes first, so that build_pool sees its blocks in the heap's usage and
            // its room in rt_room_mib.
            if (discrete)
                build_rt_reserve();
            if (blocks >= 1)
                build_pool(blocks);
        });
    } catch (...) {
        // Without the thread there is no texture pool, and the reserve is made by the first
        // vk_tex_rt_pool call.
        rt_log("vk: texture pool: no thread");
    }
}

void vk_tex_pool_stop(void)
{
    vk_tex_dup_log();
    // Joined before anything is destroyed, since the thread may still be making either pool.
    if (pool_thread.joinable())
        pool_thread.join();
    // VMA requires all allocations of a pool to be freed before the pool is destroyed, so the
    // images in these pools must be gone by now.
    VmaPool p = tex_pool.exchange(nullptr);
    VkCtx* c = vk_ctx();
    if (p && c)
        vmaDestroyPool(c->vma, p);
    std::lock_guard<std::mutex> g(rt_lock);
    for (VmaPool& r : rt_pools) {
        if (r && c)
            vmaDestroyPool(c->vma, r);
        r = nullptr;
    }
    // Back to undecided, so that the next device sizes the reserve from its own budget.
    rt_blocks = -1;
    rt_block = 32ull << 20;
    rt_min_blocks = rt_max_blocks = 0;
    rt_room_mib = 0;
}

// Fills in the block size even when it returns null. Until the reserve is decided that is the 32
// MiB default.
VmaPool vk_tex_rt_pool(uint32_t type, uint64_t* block)
{
    VkCtx* c = vk_ctx();
    std::lock_guard<std::mutex> g(rt_lock);
    VmaPool p = c ? rt_pool_locked(c, type) : nullptr;
    *block = rt_block;
    return p;
}

VmaPool vk_tex_pool_handle(uint32_t* type)
{
    VmaPool p = tex_pool.load(std::memory_order_acquire);
    *type = p ? tex_pool_type.load(std::memory_order_acquire) : 0;
    return p;
}

// Block bytes are the device memory the pool holds, allocation bytes the part of it in use. Both
// are 0 while there is no pool.
void vk_tex_pool_stats(uint64_t* block_bytes, uint64_t* alloc_bytes)
{
    *block_bytes = *alloc_bytes = 0;
    VmaPool p = tex_pool.load(std::memory_order_acquire);
    VkCtx* c = vk_ctx();
    if (!p || !c)
        return;
    VmaStatistics st{};
    vmaGetPoolStatistics(c->vma, p, &st);
    *block_bytes = st.blockBytes;
    *alloc_bytes = st.allocationBytes;
}
