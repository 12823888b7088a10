// The texture pool: blocks of 256 MiB of device memory made at start on a
// background thread, so that the first frames' images come from prepared
// blocks. Only on a discrete GPU, or where QELT_VK_TEX_POOL_MIN asks for it.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

std::atomic<VmaPool> tex_pool{nullptr};
std::atomic<uint32_t> tex_pool_type{0};
std::thread pool_thread;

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
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {1024, 1024, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    uint32_t type = 0;
    if (vmaFindMemoryTypeIndexForImageInfo(c->vma, &ci, &ac, &type) != VK_SUCCESS)
        return;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    uint32_t heap = c->mem_props.memoryTypes[type].heapIndex;
    uint32_t n = vk_tex_pool_fit_blocks((uint32_t)blocks, b[heap].budget >> 20, b[heap].usage >> 20);
    VmaPool pool = nullptr;
    uint32_t made = 0;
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
    tex_pool_type.store(type, std::memory_order_release);
    tex_pool.store(pool, std::memory_order_release);
}

}  // namespace

int tex_pool_blocks_wanted(int discrete, const char* setting, uint64_t vram_mib)
{
    if (setting && *setting)
        return atoi(setting);
    return discrete ? (int)vk_default_tex_pool_blocks(discrete, vram_mib) : 0;
}

void vk_tex_pool_start(void)
{
    VkCtx* c = vk_ctx();
    if (!c || pool_thread.joinable())
        return;
    int discrete = c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const char* s = cfg_get("QELT_VK_TEX_POOL_MIN");
    if (!discrete && !(s && *s))
        return;
    int blocks = tex_pool_blocks_wanted(discrete, s, largest_local_mib(c));
    if (!discrete && blocks <= 0)
        return;
    try {
        pool_thread = std::thread([blocks] {
            if (blocks >= 1)
                build_pool(blocks);
        });
    } catch (...) {
        rt_log("vk: texture pool: no thread");
    }
}

void vk_tex_pool_stop(void)
{
    vk_tex_dup_log();
    if (pool_thread.joinable())
        pool_thread.join();
    VmaPool p = tex_pool.exchange(nullptr);
    VkCtx* c = vk_ctx();
    if (p && c)
        vmaDestroyPool(c->vma, p);
}

VmaPool vk_tex_pool_handle(uint32_t* type)
{
    VmaPool p = tex_pool.load(std::memory_order_acquire);
    *type = p ? tex_pool_type.load(std::memory_order_acquire) : 0;
    return p;
}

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
