// Pool backing: placed maps, host-pointer imports and the shadow fallback for
// ordinary pools, chunks for physical pools, and the release of it all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "vk_mem_internal.h"

// Held by phys_back while it allocates and fills chunks, except around vk_mem_relieve. It is the
// outer lock: pool_lock is taken inside it, so taking phys_lock with pool_lock held could
// deadlock.
PlatMutex phys_lock;
// Written under phys_lock, so plain integers are enough here: chunks put outside device-local
// memory, chunks that got no memory, chunks backed and their bytes.
int64_t phys_host_n, phys_failed_n, phys_backed_n, phys_backed_bytes;
// Pools standing on a placed map now, not a running total: try_placed adds and destroy_rec
// subtracts the same rounded length.
std::atomic<int64_t> placed_n, placed_bytes;

namespace {

// Null when the device does not offer the call; import_pool tests both map pointers before it
// tries a placement.
PFN_vkMapMemory2KHR p_map2;
PFN_vkUnmapMemory2KHR p_unmap2;
PFN_vkGetMemoryHostPointerPropertiesEXT p_host_props;
// The release store in fetch_fns publishes the pointers above, and the acquire load that sees 1
// may use them without a lock.
std::atomic<int> fns_fetched;
int test_placed;   // the test's fake placement is in force

std::atomic<int> import_fail_logged{0};
std::atomic<int64_t> import_attempts;
// Plain counters, changed in lazy_back and cleared on a device reset, so two lazy_back calls must
// not overlap.
long n_lazy_backed;
int64_t lazy_backed_bytes;
int n_host_chunks;
std::atomic<int> n_shadow_instead;
std::atomic<int> n_not_placed;
std::atomic<int> n_dual_types;

// Looks the entry points up once per device. With a test placement in force the map pointers are
// left as the test set them, and the host pointer query is still fetched.
void fetch_fns(VkCtx* c)
{
    if (fns_fetched.load(std::memory_order_acquire))
        return;
    if (!test_placed) {
        p_map2 = (PFN_vkMapMemory2KHR)vkGetDeviceProcAddr(c->device, "vkMapMemory2KHR");
        p_unmap2 = (PFN_vkUnmapMemory2KHR)vkGetDeviceProcAddr(c->device, "vkUnmapMemory2KHR");
    }
    p_host_props = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(c->device,
                                                                               "vkGetMemoryHostPointerPropertiesEXT");
    fns_fetched.store(1, std::memory_order_release);
}

// Both roundings need a power-of-two alignment, as the mask is a - 1. With 4096, 0x12345 goes down
// to 0x12000 and up to 0x13000; a value already aligned stays as it is.
uint64_t round_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Returns a null handle on failure and leaves the reason in *res. The next chain carries what an
// import must declare at creation, and is null for ordinary buffers.
VkBuffer make_buffer(VkCtx* c, uint64_t size, const void* next, VkResult* res)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = next;
    bi.size = size;
    bi.usage = pool_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    *res = vkCreateBuffer(c->device, &bi, nullptr, &b);
    return *res == VK_SUCCESS ? b : VK_NULL_HANDLE;
}

// Maps the whole allocation, at exactly the given address when there is one, or wherever the
// driver likes when it is null. The placed flag and the chained struct go together.
VkResult map2(VkCtx* c, VkDeviceMemory m, void* at, void** out)
{
    VkMemoryMapPlacedInfoEXT pl{};
    pl.sType = VK_STRUCTURE_TYPE_MEMORY_MAP_PLACED_INFO_EXT;
    pl.pPlacedAddress = at;
    VkMemoryMapInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_MEMORY_MAP_INFO;
    mi.pNext = at ? &pl : nullptr;
    mi.flags = at ? VK_MEMORY_MAP_PLACED_BIT_EXT : 0;
    mi.memory = m;
    mi.offset = 0;
    mi.size = VK_WHOLE_SIZE;
    return p_map2(c->device, &mi, out);
}

// With reserve set the address range stays reserved after the unmap, so no other mapping can land
// in it before the caller puts new pages there.
VkResult unmap2(VkCtx* c, VkDeviceMemory m, int reserve)
{
    VkMemoryUnmapInfo ui{};
    ui.sType = VK_STRUCTURE_TYPE_MEMORY_UNMAP_INFO;
    ui.flags = reserve ? VK_MEMORY_UNMAP_RESERVE_BIT_EXT : 0;
    ui.memory = m;
    return p_unmap2(c->device, &ui);
}

// Placed map of [addr, addr+size): the guest pages become the mapping of new
// device memory holding the same bytes. Returns the reason of a failure, or
// null when placed.
const char* try_placed(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size)
{
    // Whole pages are swapped, so neighbours of an unaligned pool move along with it. For addr
    // 0x10800 and size 0x1000, a is 0x10000, h is 0x12000 and len is 0x2000.
    uint64_t a = round_down(addr, 4096), h = round_up(addr + size, 4096), len = h - a;
    VkResult res;
    VkBuffer b = make_buffer(c, len, nullptr, &res);
    if (!b)
        return "no buffer";
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c->device, b, &req);
    // Guest code will read and write this memory as its ordinary RAM: coherent spares it explicit
    // flushes, and cached keeps its reads from being very slow.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                       VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    uint32_t type = UINT32_MAX;
    for (uint32_t t = 0; t < c->mem_props.memoryTypeCount && type == UINT32_MAX; t++)
        if ((req.memoryTypeBits & (1u << t)) && (c->mem_props.memoryTypes[t].propertyFlags & want) == want)
            type = t;
    const char* why = nullptr;
    VkDeviceMemory m = VK_NULL_HANDLE;
    // The allocation is mapped whole over [a, a+len), so a larger one would cover pages past the
    // pool and a smaller one would leave a hole.
    if (type == UINT32_MAX)
        why = "no cached host-visible memory type";
    else if (req.size != len)
        why = "the allocation would not be the pool's size";
    if (!why) {
        VkMemoryDedicatedAllocateInfo ded{};
        ded.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        ded.buffer = b;
        VkMemoryAllocateFlagsInfo fl;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.pNext = vk_mem_hooks().exec.bda_chain(&ded, &fl);
        ai.allocationSize = len;
        ai.memoryTypeIndex = type;
        if (vkAllocateMemory(c->device, &ai, nullptr, &m) != VK_SUCCESS) {
            m = VK_NULL_HANDLE;
            why = "no memory";
        } else if (vkBindBufferMemory(c->device, b, m, 0) != VK_SUCCESS) {
            why = "bind failed";
        }
    }
    if (!why) {
        // The range stays read-only from the copy until the swap is done: a
        // guest writer meanwhile faults, waits for the layout lock in the
        // fault path and then writes into whichever pages are there.
        mem_thaw(a, len);
        mem_hold_layout();
        void* p = nullptr;
        // The first map goes to an address of the driver's choice, just to copy the pool's bytes
        // into the device memory while the guest pages still exist.
        if (!plat_mem_protect(a, len, 1) || map2(c, m, nullptr, &p) != VK_SUCCESS || !p) {
            why = "map failed";
            plat_mem_protect(a, len, 2);
        } else {
            // Vulkan allows one mapping of a memory object at a time, so this one has to end
            // before the placed map can be asked for.
            memcpy(p, (const void*)a, len);
            unmap2(c, m, 0);
            void* at = nullptr;
            VkResult pr = map2(c, m, (void*)a, &at);
            if (pr == VK_SUCCESS && at == (void*)a) {
                if (!plat_mem_protect(a, len, 2))
                    rt_fatal("vk: pool %#llx: placed map failed and the range is lost", (unsigned long long)addr);
            } else {
                // A map that landed elsewhere is undone first, because the recovery below maps the
                // same memory again.
                if (pr == VK_SUCCESS && at)
                    unmap2(c, m, 0);
                // The pool's bytes as they were before the attempt: the memory holds them.
                void* q = nullptr;
                if (!plat_mem_replace_anon(a, len) || map2(c, m, nullptr, &q) != VK_SUCCESS || !q)
                    rt_fatal("vk: pool %#llx: placed map failed and the range is lost", (unsigned long long)addr);
                memcpy((void*)a, q, len);
                unmap2(c, m, 0);
                why = "placed map failed";
            }
        }
        mem_release_layout();
    }
    // The record has not been touched yet, so after this cleanup import_pool can go on to another
    // kind of backing with it.
    if (why) {
        if (m)
            vkFreeMemory(c->device, m, nullptr);
        vkDestroyBuffer(c->device, b, nullptr);
        return why;
    }
    r->buf = b;
    r->mem = m;
    r->placed = 1;
    // The rounded bounds, not the pool's own: destroy_rec takes them to know which pages to swap
    // back.
    r->import_lo = a;
    r->import_hi = h;
    placed_n.fetch_add(1, std::memory_order_relaxed);
    placed_bytes.fetch_add((int64_t)len, std::memory_order_relaxed);
    n_imports.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// Returns the test interval, 0 when the test is off. The exchange keeps the notice to one line
// until the next device reset.
int import_fail_n(void)
{
    int v = vk_mem_knobs().import_fail_every;
    if (v && !import_fail_logged.exchange(1, std::memory_order_relaxed))
        rt_log("vk: every %d host memory imports refused (QELT_IMPORT_FAIL, a test)", v);
    return v;
}

// Host-pointer import of [addr, addr+size); 1 imported.
int try_host_import(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size)
{
    // Address and length of an import must both be multiples of the device's minimum import
    // alignment, and whole pages besides, so the larger of the two wins.
    uint64_t al = plat_page_size();
    if (c->min_imported_host_alignment > al)
        al = c->min_imported_host_alignment;
    // With an alignment of 0x10000, addr 0x11000 and size 0x2000 give lo 0x10000, hi 0x20000 and n
    // 0x10000.
    uint64_t lo = round_down(addr, al), hi = round_up(addr + size, al), n = hi - lo;
    mem_commit_range(lo, n);
    VkMemoryHostPointerPropertiesEXT hp{};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    // A missing entry point becomes an error code, so it takes the same way out as a refusal by
    // the driver.
    VkResult res = p_host_props ? p_host_props(c->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                               (const void*)lo, &hp)
                                : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (res != VK_SUCCESS || hp.memoryTypeBits == 0) {
        rt_log("vk: pool %#llx+%#llx: host pointer not importable (%d)", (unsigned long long)addr,
               (unsigned long long)size, res != VK_SUCCESS ? (int)res : 0);
        return 0;
    }
    // Vulkan wants a buffer to name the external handle type at creation if imported memory is to
    // be bound to it.
    VkExternalMemoryBufferCreateInfo eb{};
    eb.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    eb.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    r->buf = make_buffer(c, n, &eb, &res);
    if (!r->buf) {
        rt_log("vk: pool %#llx: vkCreateBuffer for the import failed (%d)", (unsigned long long)addr, (int)res);
        return 0;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c->device, r->buf, &req);
    // The type has to suit both the buffer and the host pointer. Visible and coherent types are
    // tried first, then the first type of the shared set, since an import is still better than
    // none.
    uint32_t bits = req.memoryTypeBits & hp.memoryTypeBits, type = UINT32_MAX;
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t t = 0; t < c->mem_props.memoryTypeCount && type == UINT32_MAX; t++)
        if ((bits & (1u << t)) && (c->mem_props.memoryTypes[t].propertyFlags & want) == want)
            type = t;
    for (uint32_t t = 0; t < c->mem_props.memoryTypeCount && type == UINT32_MAX; t++)
        if (bits & (1u << t))
            type = t;
    // The import is exactly n bytes long and cannot grow, so a buffer that needs more could not be
    // bound to it.
    if (type == UINT32_MAX || req.size > n) {
        rt_log("vk: pool %#llx: no memory type for the import (buffer %#x, host %#x, size %#llx of %#llx)",
               (unsigned long long)addr, req.memoryTypeBits, hp.memoryTypeBits, (unsigned long long)req.size,
               (unsigned long long)n);
        vkDestroyBuffer(c->device, r->buf, nullptr);
        r->buf = VK_NULL_HANDLE;
        return 0;
    }
    int every = import_fail_n();
    // Attempts count from 1, so with an interval of 3 the attempts 3, 6, 9 and so on are refused
    // without asking the driver.
    int64_t k = import_attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (every && k % every == 0) {
        res = VK_ERROR_INVALID_EXTERNAL_HANDLE;
    } else {
        VkImportMemoryHostPointerInfoEXT imp{};
        imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
        imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        imp.pHostPointer = (void*)lo;
        VkMemoryAllocateFlagsInfo fl;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.pNext = vk_mem_hooks().exec.bda_chain(&imp, &fl);
        ai.allocationSize = n;
        ai.memoryTypeIndex = type;
        res = vkAllocateMemory(c->device, &ai, nullptr, &r->mem);
        if (res == VK_SUCCESS) {
            res = vkBindBufferMemory(c->device, r->buf, r->mem, 0);
            if (res != VK_SUCCESS) {
                vkFreeMemory(c->device, r->mem, nullptr);
            }
        }
    }
    // Failed allocation, failed bind and the test's refusal meet here. Both handles go back to
    // null, as import_pool may hand the same record to shadow_pool next.
    if (res != VK_SUCCESS) {
        rt_log("vk: pool %#llx+%#llx: host memory import failed (%d)", (unsigned long long)addr,
               (unsigned long long)size, (int)res);
        vkDestroyBuffer(c->device, r->buf, nullptr);
        r->buf = VK_NULL_HANDLE;
        r->mem = VK_NULL_HANDLE;
        return 0;
    }
    r->import_lo = lo;
    r->import_hi = hi;
    n_imports.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

}  // namespace

// Usage bits shared by the buffers make_buffer creates. Bits that belong to an extension are added
// just when the device has it, as Vulkan rejects them otherwise.
uint32_t pool_usage(VkCtx* c)
{
    uint32_t u = 0x1ff;
    if (c->has_conditional_rendering)
        u |= VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT;
    if (c->has_transform_feedback)
        u |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT | VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT;
    // Bindless programs read banks and storage buffers by device address.
    u |= vk_mem_hooks().exec.bda_usage();
    return u;
}

// Returns 1 once the pool has storage, 0 when nothing worked. The order is placed map, zc_pool for
// lazy pools, shadow if that mode is on, host import, and at last a shadow even with the mode off.
int import_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size)
{
    fetch_fns(c);
    if ((c->has_placed || test_placed) && p_map2 && p_unmap2) {
        const char* why = try_placed(c, r, addr, size);
        if (!why)
            return 1;
        if (n_not_placed.fetch_add(1, std::memory_order_relaxed) < 4)
            rt_log("vk: pool %#llx+%#llx not placed (%s): shadow copy instead", (unsigned long long)addr,
                   (unsigned long long)size, why);
    }
    // Relies on r->lazy still being set, which is why lazy_back clears it after this call and not
    // before.
    if (r->lazy && zc_pool(c, r, addr, size))
        return 1;
    int want_shadow = vk_mem_shadow_on();
    if (want_shadow && shadow_pool(c, r, addr, size))
        return 1;
    if (!c->has_emh) {
        rt_log("vk: pool %#llx+%#llx: no shadow and no VK_EXT_external_memory_host to import it",
               (unsigned long long)addr, (unsigned long long)size);
    } else {
        if (want_shadow)
            rt_log("vk: pool %#llx+%#llx: imported instead", (unsigned long long)addr, (unsigned long long)size);
        if (try_host_import(c, r, addr, size))
            return 1;
    }
    // With shadow mode on, shadow_pool has already failed above, so it is not tried a second time.
    if (want_shadow || !shadow_pool(c, r, addr, size))
        return 0;
    // Shadow mode was off until now. The exchange raises the flag for the rest of the program and
    // lets the first pool alone log the change.
    if (!std::atomic_ref(shadow_live).exchange(1, std::memory_order_seq_cst))
        rt_log("mem: shadow storage for the pools whose host memory import fails (first: %#llx+%#llx)",
               (unsigned long long)addr, (unsigned long long)size);
    int k = n_shadow_instead.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs 1 to 4 and then powers of two: 8 & 7 is 0 and is logged, 9 & 8 is 8 and is not. This
    // keeps a long run from flooding the log.
    if (k <= 4 || (k & (k - 1)) == 0)
        rt_log("vk: pool %#llx+%#llx: a shadow copy instead of the import (%d so far)", (unsigned long long)addr,
               (unsigned long long)size, k);
    return 1;
}

int lazy_on(void) { return vk_mem_knobs().lazy_pools; }

// Gives a lazy pool its storage. The work is done on a copy, so a failed attempt leaves no
// half-set fields in the record. On success the whole record is written back, so its other fields
// must not change meanwhile.
void lazy_back(PoolRec* r)
{
    PoolRec copy = *r;
    mem_thaw(r->lo, r->size);
    if (import_pool(vk_ctx(), &copy, r->lo, r->size)) {
        copy.lazy = 0;
        *r = copy;
        long n = ++n_lazy_backed;
        lazy_backed_bytes += (int64_t)r->size;
        if (n <= 4 || (n & (n - 1)) == 0)
            rt_log("vk: %ld lazy pools backed, %.0f MiB (last %#llx+%#llx flags %#x)", n,
                   lazy_backed_bytes / 1048576.0, (unsigned long long)r->lo, (unsigned long long)r->size, r->flags);
        return;
    }
    // Cleared on failure too: the pool no longer counts as waiting for storage, and its null
    // buffer shows that it has none.
    r->lazy = 0;
    r->buf = VK_NULL_HANDLE;
    int f = n_import_failures.fetch_add(1, std::memory_order_seq_cst) + 1;
    rt_log("vk: lazy pool %#llx+%#llx flags %#x: no GPU storage (%d backing failures so far)",
           (unsigned long long)r->lo, (unsigned long long)r->size, r->flags, f);
}

int phys_lazy(void) { return vk_mem_knobs().phys_lazy; }

uint64_t phys_chunk(void) { return vk_mem_knobs().phys_chunk; }

// Length of chunk i, which must be below the pool's chunk count or the subtraction wraps. A 40 MiB
// pool in 16 MiB chunks gives 16, 16 and 8 MiB.
uint64_t chunk_len(const PoolRec* r, uint32_t i)
{
    // A chunk size of all ones means the pool is a single chunk, whatever its size.
    uint64_t ch = phys_chunk();
    if (ch == ~0ull)
        return r->size;
    uint64_t left = r->size - (uint64_t)i * ch;
    return left < ch ? left : ch;
}

int vk_fix_zero(void) { return vk_mem_knobs().fix_zero; }

// Returns 1 with *out filled, 0 after logging a failure, or -1 without a log line when quiet is
// set and device memory ran out, which tells phys_back to make room and retry. With anywhere set,
// device-local memory is a preference and no longer a requirement.
int alloc_chunk(VkCtx* c, uint64_t size, PhysChunk* out, int quiet, int anywhere)
{
    memset(out, 0, sizeof *out);
    VkResult res;
    VkBuffer b = make_buffer(c, size, nullptr, &res);
    if (!b) {
        if (quiet && res == VK_ERROR_OUT_OF_DEVICE_MEMORY)
            return -1;
        rt_log("vk: physical pool: vkCreateBuffer failed (%d)", (int)res);
        return 0;
    }
    VkMemoryRequirements breq;
    vkGetBufferMemoryRequirements(c->device, b, &breq);
    // No image is created from this. It is a sample handed to the requirements query, so the
    // chunk's memory can suit images as well as the buffer.
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = VkExtent3D{256, 256, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkDeviceImageMemoryRequirements diq{};
    diq.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
    diq.pCreateInfo = &ii;
    VkMemoryRequirements2 ireq{};
    ireq.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceImageMemoryRequirements(c->device, &diq, &ireq);
    // Keeps the types both can use: buffer 0x0b and image 0x06 leave 0x02, which counts as
    // narrowed. With nothing in common the buffer's own types stand.
    uint32_t bits = breq.memoryTypeBits & ireq.memoryRequirements.memoryTypeBits;
    int narrowed = bits != 0 && bits != breq.memoryTypeBits;
    if (!bits)
        bits = breq.memoryTypeBits;
    // The stricter alignment wins, with 64 KiB as the floor, and the size is rounded to it: a
    // buffer of 0x12345 bytes takes 0x20000.
    uint64_t al = breq.alignment > ireq.memoryRequirements.alignment ? breq.alignment
                                                                      : ireq.memoryRequirements.alignment;
    if (al < 65536)
        al = 65536;
    VkMemoryRequirements req = breq;
    req.memoryTypeBits = bits;
    req.alignment = al;
    req.size = round_up(breq.size, al);
    VmaAllocationCreateInfo ci{};
    ci.flags = size > (64ull << 20) ? VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0;
    ci.requiredFlags = anywhere ? 0 : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    ci.preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    VmaAllocation a = VK_NULL_HANDLE;
    uint64_t taken = 0;
    // The share of the limit is claimed before allocating. A refusal is reported as out of device
    // memory, so the caller reacts as it would to a full GPU.
    if (!anywhere && !vk_mem_local_take(req.size)) {
        res = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    } else {
        // What has to be given back later: zero when no limit applies or the chunk may lie
        // anywhere, since nothing was claimed then.
        taken = anywhere || !vk_mem_local_limit(nullptr) ? 0 : req.size;
        res = vmaAllocateMemory(c->vma, &req, &ci, &a, nullptr);
    }
    // Dropping the types shared with images is the last resort, so it waits for the pass in which
    // memory outside the GPU is allowed too.
    if (res != VK_SUCCESS && anywhere && narrowed) {
        if (n_dual_types.fetch_add(1, std::memory_order_relaxed) < 4)
            rt_log("vk: physical pool chunk of %#llx bytes: no memory a buffer and an image share (types %#x of "
                   "buffer %#x, image %#x); buffer types only, images over it get their own",
                   (unsigned long long)size, bits, breq.memoryTypeBits, ireq.memoryRequirements.memoryTypeBits);
        req.memoryTypeBits = breq.memoryTypeBits;
        res = vmaAllocateMemory(c->vma, &req, &ci, &a, nullptr);
    }
    if (res == VK_SUCCESS) {
        res = vmaBindBufferMemory(c->vma, a, b);
        if (res != VK_SUCCESS)
            vmaFreeMemory(c->vma, a);
    }
    if (res != VK_SUCCESS) {
        // Every failure after the claim passes here, so the claimed bytes return to the limit;
        // zero is ignored.
        vk_mem_local_give(taken);
        vkDestroyBuffer(c->device, b, nullptr);
        if (quiet && res == VK_ERROR_OUT_OF_DEVICE_MEMORY)
            return -1;
        rt_log("vk: physical pool chunk of %#llx bytes: %s allocation failed (%d)", (unsigned long long)size,
               anywhere ? "any memory" : "device-local", (int)res);
        return 0;
    }
    if (vk_fix_zero()) {
        VkCommandBuffer cb = vk_upload_begin();
        if (cb) {
            vkCmdFillBuffer(cb, b, 0, VK_WHOLE_SIZE, 0);
            // Without the barrier, later commands could read the chunk before the zero fill is
            // visible to them, or have their writes overtaken by it.
            VkMemoryBarrier mb{};
            mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                                 nullptr, 0, nullptr);
            vk_upload_end();
        }
    }
    out->buf = b;
    out->alloc = a;
    out->local = taken;
    return 1;
}

// Backs the chunks first to last, both included. A last beyond the pool is cut off, and chunks
// that already have memory are skipped, so overlapping requests do no harm.
void phys_back(PoolRec* r, uint32_t first, uint32_t last)
{
    if (first > last)
        return;
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    int relieved = 0;
    plat_mutex_lock(&phys_lock);
    for (uint32_t i = first; i <= last && i < r->nchunks; i++) {
        if (r->chunks[i].alloc)
            continue;
        uint64_t len = chunk_len(r, i);
        PhysChunk ch;
        int ok = alloc_chunk(c, len, &ch, !relieved, 0);
        if (ok < 0) {
            // The lock is dropped while room is made, so another thread may back this very chunk
            // meanwhile; hence the second look at alloc below.
            plat_mutex_unlock(&phys_lock);
            // Asks for more than the chunk itself needs: for 16 MiB the figure is 40 MiB.
            vk_mem_relieve(2 * len + (8ull << 20), "a physical pool chunk");
            plat_mutex_lock(&phys_lock);
            relieved = 1;
            if (r->chunks[i].alloc)
                continue;
            // Second try in device-local memory, still quiet, because running out here leads to
            // one more try in any memory.
            ok = alloc_chunk(c, len, &ch, 1, 0);
            if (ok < 0) {
                ok = alloc_chunk(c, len, &ch, 0, 1);
                if (ok > 0) {
                    phys_host_n++;
                    if (n_host_chunks++ < 4)
                        rt_log("vk: physical pool chunk of %#llx bytes in memory outside the GPU's own (device-local "
                               "full)",
                               (unsigned long long)len);
                }
            }
        }
        if (ok <= 0) {
            phys_failed_n++;
            continue;
        }
        // The chunk and the new generation appear together to whoever holds pool_lock. The slow
        // allocation above stays outside that lock.
        plat_mutex_lock(&pool_lock);
        r->chunks[i] = ch;
        vk_mem_pool_gen_v.fetch_add(1, std::memory_order_seq_cst);
        plat_mutex_unlock(&pool_lock);
        int64_t n = ++phys_backed_n;
        phys_backed_bytes += (int64_t)len;
        if (n <= 4 || (n & (n - 1)) == 0)
            rt_log("vk: %lld physical pool chunks backed, %.0f MiB (last: chunk %u of %u of pool %#llx+%#llx flags %#x)",
                   (long long)n, phys_backed_bytes / 1048576.0, i, r->nchunks, (unsigned long long)r->lo,
                   (unsigned long long)r->size, r->flags);
    }
    plat_mutex_unlock(&phys_lock);
}

// Tears down whichever backing the record has, then frees the record, so r is dead on return. With
// a null context the Vulkan objects are left alone and the host side is still released.
void destroy_rec(VkCtx* c, PoolRec* r)
{
    // Has to come first, while the handles it reports are still in the record.
    if (vk_guard_on()) {
        if (r->kind != POOL_KIND_VIRTUAL)
            vk_guard_dead("pool", (uint64_t)r->buf, r->lo, r->use);
        for (uint32_t i = 0; i < r->nchunks; i++)
            if (r->chunks[i].alloc)
                vk_guard_dead("physical pool chunk", (uint64_t)r->chunks[i].buf, r->lo + (uint64_t)i * phys_chunk(),
                              r->chunks[i].use);
    }
    if (c && r->mbuf)
        vmaDestroyBuffer(c->vma, r->mbuf, r->malloc_);
    if (r->smap) {
        mem_untrap(r->import_lo, r->import_hi - r->import_lo);
        if (c)
            vmaDestroyBuffer(c->vma, r->buf, r->salloc);
        // Cleared so that the general buffer cleanup further down does not destroy it a second
        // time.
        r->buf = VK_NULL_HANDLE;
        r->smap = nullptr;
    }
    // The guest's pages are the device memory's own mapping and would vanish with it. Their bytes
    // are carried over to fresh anonymous pages before the memory is freed.
    if (r->placed && c) {
        uint64_t a = r->import_lo, len = r->import_hi - r->import_lo;
        uint8_t* keep = (uint8_t*)malloc(len);
        if (!keep)
            rt_fatal("vk: out of memory releasing a placed pool");
        mem_thaw(a, len);
        // Read-only from the copy until the fresh pages hold it: a writer
        // meanwhile waits in the fault path and then writes the new pages.
        mem_hold_layout();
        if (!plat_mem_protect(a, len, 1))
            rt_fatal("vk: pool %#llx: placed map could not be undone", (unsigned long long)r->lo);
        memcpy(keep, (const void*)a, len);
        // Unmapped with the reserve flag, so the guest's range cannot be taken by another mapping
        // before the anonymous pages are in.
        if (unmap2(c, r->mem, 1) != VK_SUCCESS || !plat_mem_replace_anon(a, len))
            rt_fatal("vk: pool %#llx: placed map could not be undone", (unsigned long long)r->lo);
        memcpy((void*)a, keep, len);
        mem_release_layout();
        free(keep);
        mem_mark(a, len);
        placed_n.fetch_sub(1, std::memory_order_relaxed);
        placed_bytes.fetch_sub((int64_t)len, std::memory_order_relaxed);
    }
    if (c) {
        if (r->buf)
            vkDestroyBuffer(c->device, r->buf, nullptr);
        if (r->mem)
            vkFreeMemory(c->device, r->mem, nullptr);
        for (uint32_t i = 0; i < r->nchunks; i++) {
            if (!r->chunks[i].alloc)
                continue;
            vkDestroyBuffer(c->device, r->chunks[i].buf, nullptr);
            vmaFreeMemory(c->vma, r->chunks[i].alloc);
            vk_mem_local_give(r->chunks[i].local);
        }
    }
    // After its buffer is gone: the arena pages serve no live pool of it.
    if (r->zc)
        zc_release(r);
    free(r->chunks);
    free(r->pseen);
    free(r->pt);
    free(r);
}

namespace {

// Stays at zero while no limit is set, as vk_mem_local_take then returns before adding.
std::atomic<uint64_t> local_held;   // bytes taken from the device-local limit

}  // namespace

// Returns 0 for no limit: no device, a zero setting, or a heap index that is negative, out of
// range or not device-local. *heap is written just when a limit applies, so callers must check the
// result first.
uint64_t vk_mem_local_limit(uint32_t* heap)
{
    const VkMemKnobs& k = vk_mem_knobs();
    VkCtx* c = vk_ctx();
    if (!c || k.local_limit == 0 || k.local_limit_heap < 0 ||
        (uint32_t)k.local_limit_heap >= c->mem_props.memoryHeapCount ||
        !(c->mem_props.memoryHeaps[k.local_limit_heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
        return 0;
    if (heap)
        *heap = (uint32_t)k.local_limit_heap;
    return k.local_limit;
}

int vk_mem_local_take(uint64_t bytes)
{
    uint64_t lim = vk_mem_local_limit(nullptr);
    if (!lim)
        return 1;
    uint64_t v = local_held.load(std::memory_order_relaxed);
    do {
        // Compared by subtraction so the sum cannot overflow, with bytes > lim tested first so the
        // subtraction cannot wrap. With a limit of 100 and 80 held, 30 is refused as 80 > 70. A
        // failed exchange reloads v and the test runs again.
        if (bytes > lim || v > lim - bytes)
            return 0;
    } while (!local_held.compare_exchange_weak(v, v + bytes, std::memory_order_relaxed));
    return 1;
}

// Must get the same figure that was taken; a larger one would wrap the unsigned count and block
// later claims.
void vk_mem_local_give(uint64_t bytes)
{
    if (bytes)
        local_held.fetch_sub(bytes, std::memory_order_relaxed);
}

namespace {

// Claims the destruction once: the releaser and the last holder may both see
// the other's store.
void destroy_once(PoolRec* r)
{
    if (std::atomic_ref(r->destroyed).exchange(1, std::memory_order_seq_cst) == 0)
        destroy_rec(vk_ctx(), r);
}

}  // namespace

void rec_hold(PoolRec* r) { std::atomic_ref(r->holds).fetch_add(1, std::memory_order_seq_cst); }

// fetch_sub returns the old count, so 1 means this was the last hold. If the pool was released
// meanwhile, its destruction falls to this caller, and r must not be used afterwards.
void rec_unhold(PoolRec* r)
{
    if (std::atomic_ref(r->holds).fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        std::atomic_ref(r->released).load(std::memory_order_seq_cst))
        destroy_once(r);
}

void rec_release(VkCtx* c, PoolRec* r)
{
    (void)c;
    // Stored before holds is read, while rec_unhold lowers holds before it reads released. With
    // sequential consistency at least one side sees the other; a weaker order could let both miss
    // and leak the pool.
    std::atomic_ref(r->released).store(1, std::memory_order_seq_cst);
    if (std::atomic_ref(r->holds).load(std::memory_order_seq_cst) == 0)
        destroy_once(r);
}

// Forgets what belongs to the old device and restarts the counters. It takes phys_lock itself, so
// the caller must not hold it.
void back_device_reset(void)
{
    // The pointers came from the previous device (and its layers).
    fns_fetched.store(0, std::memory_order_release);
    if (!test_placed)
        p_map2 = nullptr, p_unmap2 = nullptr;
    p_host_props = nullptr;
    import_fail_logged.store(0, std::memory_order_relaxed);
    import_attempts.store(0, std::memory_order_relaxed);
    n_lazy_backed = 0;
    lazy_backed_bytes = 0;
    n_host_chunks = 0;
    n_shadow_instead.store(0, std::memory_order_relaxed);
    n_not_placed.store(0, std::memory_order_relaxed);
    n_dual_types.store(0, std::memory_order_relaxed);
    // Starts the limit afresh for the new device. A chunk of the old one given back after this
    // would wrap the count below zero.
    local_held.store(0, std::memory_order_relaxed);
    plat_mutex_lock(&phys_lock);
    phys_host_n = phys_failed_n = phys_backed_n = phys_backed_bytes = 0;
    plat_mutex_unlock(&phys_lock);
}

void vk_mem_back_test_placed(PFN_vkMapMemory2KHR map2_fn, PFN_vkUnmapMemory2KHR unmap2_fn)
{
    test_placed = map2_fn != nullptr;
    p_map2 = map2_fn;
    p_unmap2 = unmap2_fn;
    fns_fetched.store(0, std::memory_order_release);
}
