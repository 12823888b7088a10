// The memory of shadows: which memory type they take (QELT_SHADOW_CACHED) and
// the explicit flush and invalidate of shadows whose memory is not coherent.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "vk_mem_internal.h"

namespace {

// Settles once which host-visible memory shadows get, and makes CPU and device writes visible to
// each other where that memory needs it. The first query stores the choice in nc_mode, and later
// ones reuse it until a reset. The flags an allocation really received then set snc in its record,
// without which flush and invalidate return early, so the note must come before either.
std::atomic<int> nc_mode{-1};   // 1 cached (explicit flush and invalidate), 0 coherent
std::atomic<int> nc_logged;   // the non-coherent line was written

int has_type(const VkCtx* c, VkMemoryPropertyFlags want)
{
    for (uint32_t i = 0; i < c->mem_props.memoryTypeCount; i++)
        if ((c->mem_props.memoryTypes[i].propertyFlags & want) == want)
            return 1;
    return 0;
}

int cached_choice(const VkCtx* c)
{
    int v = nc_mode.load(std::memory_order_acquire);
    if (v >= 0)
        return v;
    v = vk_mem_knobs().shadow_cached;
    if (v < 0) {
        const VkMemoryPropertyFlags vis = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        // With visible+coherent and visible+cached types v is 1; one more type with all three
        // flags makes it 0.
        v = has_type(c, vis | VK_MEMORY_PROPERTY_HOST_CACHED_BIT) &&
            !has_type(c, vis | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    }
    int expect = -1;
    // Only the thread that replaces -1 logs; a loser drops its v and returns the winner's.
    if (nc_mode.compare_exchange_strong(expect, v, std::memory_order_acq_rel, std::memory_order_acquire))
        rt_log("mem: shadow storage in %s memory (QELT_SHADOW_CACHED)",
               v ? "cached (not necessarily coherent: explicit flush and invalidate)"
                 : "coherent, cached if it has it");
    return nc_mode.load(std::memory_order_acquire);
}

}  // namespace

// The next query reads the knob and memory types again.
void shadow_nc_reset(void) { nc_mode.store(-1, std::memory_order_release); }

void shadow_alloc_flags(VkCtx* c, VmaAllocationCreateInfo* ai)
{
    if (cached_choice(c)) {
        ai->requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        ai->preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
        ai->requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        ai->preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    }
}

void shadow_alloc_note(VkCtx* c, PoolRec* r)
{
    VkMemoryPropertyFlags f = 0;
    // Preferred flags are not guaranteed, so the chosen type is queried.
    vmaGetAllocationMemoryProperties(c->vma, r->salloc, &f);
    // With the cached choice every shadow flushes and invalidates.
    r->snc = !(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || cached_choice(c);
    if (!(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) && !nc_logged.exchange(1, std::memory_order_relaxed))
        rt_log("mem: shadow memory flags %#x: not coherent, flushed and invalidated by range", (unsigned)f);
}

void shadow_flush(PoolRec* r, uint64_t lo, uint64_t hi)
{
    VkCtx* c = vk_ctx();
    if (!r->snc || lo >= hi || !c)
        return;
    // VMA wants an offset into the allocation, so lo below import_lo would wrap. With import_lo
    // 0x10000, lo 0x12000 and hi 0x13000, this covers 0x1000 bytes at 0x2000.
    vmaFlushAllocation(c->vma, r->salloc, lo - r->import_lo, hi - lo);
}

void shadow_inval(PoolRec* r, uint64_t lo, uint64_t hi)
{
    VkCtx* c = vk_ctx();
    if (!r->snc || lo >= hi || !c)
        return;
    vmaInvalidateAllocation(c->vma, r->salloc, lo - r->import_lo, hi - lo);
}
