// The rules of device creation over plain data: heap size limits, required
// features, the extension list and the feature chain.
// Vulkan records are written {sType} with the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_int.h"
#include "gfx/vk/device/vk_device_knobs.h"

// Settles device-creation choices over plain records, without a Vulkan call: how much of each
// memory heap may be used, which required features are absent, and edits to the extension list and
// the pNext chain. The heap limits come from settings parsed as whole MiB: an explicit cap goes
// first, then a default cap for integrated GPUs, then a margin below the budget of discrete ones.
// The list and chain helpers change the caller's data in place and return 1 when they did, else 0.
int vk_setting_mib(const VkKnobText& setting, uint64_t* v)
{
    const char* key = setting.name.c_str();
    const char* s = setting.get();
    // Unset gives 0 and a bad text -1; in both cases *v keeps the caller's value.
    if (!s)
        return 0;
    // An empty text counts as a bad number, not as unset.
    int ok = *s != 0;
    uint64_t x = 0;
    for (const char* p = s; *p && ok; p++) {
        // The bound is tested before the digit is added: the largest x let through is
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits.
        if (*p < '0' || *p > '9' || x > (UINT64_MAX - 9) / 10)
            ok = 0;
        else
            x = x * 10 + (uint64_t)(*p - '0');
    }
    if (!ok) {
        rt_log("vk: %s=%s is not a whole number of MiB: ignored", key, s);
        return -1;
    }
    *v = x;
    return 1;
}

void vk_heap_limits(const VkHeapIn* in, VkHeapOut* out)
{
    memset(out, 0, sizeof *out);
    uint32_t n = in->n < VK_MAX_MEMORY_HEAPS ? in->n : VK_MAX_MEMORY_HEAPS;
    // VK_WHOLE_SIZE stands for no limit and fills every slot, also those past the device's heap
    // count.
    for (uint32_t i = 0; i < VK_MAX_MEMORY_HEAPS; i++)
        out->limit[i] = VK_WHOLE_SIZE;
    const uint64_t MiB = 1ull << 20;
    static_assert(VK_KNOB_HEAPS == VK_MAX_MEMORY_HEAPS, "a heap limit setting per heap");

    const VkDeviceKnobs& k = vk_device_knobs();
    uint64_t cap = 0;
    // A bad setting gives -1 and is treated like an unset one, so the defaults below still apply.
    int explicit_set = vk_setting_mib(k.gpu_mem_limit, &cap) == 1;
    if (explicit_set && cap == 0)
        return;   // 0: no limits and no budget margin
    if (!explicit_set && in->integrated) {
        cap = vk_default_mem_limit_mib(in->ram_mib, in->carve_mib);
        char t[32];
        snprintf(t, sizeof t, "%llu", (unsigned long long)cap);
        rt_log("vk: integrated GPU, %llu MiB carved out of RAM by the firmware: memory cap %s MiB",
               (unsigned long long)in->carve_mib, t);
    }
    if (cap) {
        out->cap_mib = cap;
        // On a discrete GPU only device-local heaps of at least 1024 MiB share the cap; otherwise
        // all heaps do.
        auto counted = [&](uint32_t i) {
            return !in->discrete ||
                   ((in->flags[i] & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && in->size[i] >= 1024 * MiB);
        };
        uint64_t total = 0;
        for (uint32_t i = 0; i < n; i++)
            if (counted(i))
                total += in->size[i];
        for (uint32_t i = 0; i < n; i++) {
            uint64_t lim = VK_WHOLE_SIZE;
            // The cap is shared out by heap size: 4096 MiB over heaps of 6144 and 2048 MiB gives
            // 3072 and 1024. Doubles keep the product from overflowing 64 bits. With a total of 0
            // the comparison fails and nothing is divided.
            if (counted(i))
                lim = (double)cap * MiB < (double)total
                          ? (uint64_t)((double)in->size[i] * (double)cap * (double)MiB / (double)total)
                          : in->size[i];
            // A valid per-heap value replaces the share and also limits a heap the cap did not
            // count. It is read only when a cap is in force.
            const char* hv = i < (uint32_t)VK_KNOB_HEAPS ? k.mem_limit_heap[i].get() : nullptr;
            if (hv && *hv) {
                char* end = nullptr;
                unsigned long long h = strtoull(hv, &end, 10);
                // strtoull takes a sign and wraps; a value whose bytes do not
                // fit in 64 bits is no number of MiB either.
                if (end != hv && !*end && *hv != '-' && h > 0 && h <= UINT64_MAX / MiB)
                    lim = h * MiB;
            }
            if (lim == VK_WHOLE_SIZE)
                continue;
            out->limit[i] = lim;
            // A limit equal to or above the heap's size is stored but does not count as lowered.
            if (lim < in->size[i])
                out->lowered = 1;
            rt_log("vk: heap %u limited to %llu MiB (QELT_GPU_MEM_LIMIT)", i, (unsigned long long)(lim / MiB));
        }
        return;
    }
    if (explicit_set || !in->discrete || !in->has_budget)
        return;
    uint64_t margin = 300;
    if (vk_setting_mib(k.vram_margin, &margin) != 1)
        margin = 300;
    for (uint32_t i = 0; i < n; i++) {
        if (!(in->flags[i] & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) || in->size[i] < 1024 * MiB)
            continue;
        // The first test keeps margin * MiB from overflowing, the second keeps the subtraction
        // below from wrapping. Such a heap stays unlimited.
        if (margin > UINT64_MAX / MiB || in->budget[i] <= margin * MiB)
            continue;
        // A budget of 7800 MiB less the default margin of 300 limits an 8192 MiB heap to 7500 MiB.
        uint64_t lim = in->budget[i] - margin * MiB;
        if (lim >= in->size[i])
            continue;
        out->limit[i] = lim;
        out->lowered = 1;
        rt_log("vk: heap %u limited to %llu MiB: budget %llu MiB less QELT_VRAM_MARGIN (QELT_GPU_MEM_LIMIT=0 lifts it)",
               i, (unsigned long long)(lim / MiB), (unsigned long long)(in->budget[i] / MiB));
    }
}

// Returns the full count of absent features even when out is too small for their names. With cap
// 0, out is not written.
int vk_required_missing(const VkPhysicalDeviceFeatures* f, const VkPhysicalDeviceVulkan12Features* f12,
                        const VkPhysicalDeviceVulkan13Features* f13, char* out, size_t cap)
{
    const struct {
        const char* name;
        VkBool32 have;
    } req[] = {
        {"timelineSemaphore", f12->timelineSemaphore},
        {"drawIndirectCount", f12->drawIndirectCount},
        {"dynamicRendering", f13->dynamicRendering},
        {"synchronization2", f13->synchronization2},
        {"shaderDemoteToHelperInvocation", f13->shaderDemoteToHelperInvocation},
        {"shaderStorageImageWriteWithoutFormat", f->shaderStorageImageWriteWithoutFormat},
        {"shaderInt64", f->shaderInt64},
        {"samplerAnisotropy", f->samplerAnisotropy},
        {"independentBlend", f->independentBlend},
        {"geometryShader", f->geometryShader},
        {"textureCompressionBC", f->textureCompressionBC},
    };
    if (cap)
        out[0] = 0;
    size_t at = 0;
    int missing = 0;
    for (const auto& r : req) {
        if (r.have)
            continue;
        missing++;
        if (cap && at + 1 < cap) {
            int w = snprintf(out + at, cap - at, "%s%s", at ? ", " : "", r.name);
            // snprintf returns the length it wanted. With cap 20, the first name takes 17
            // characters and the next wants 19 more, so the text is cut, at becomes 19 and no
            // further name is tried.
            at = w < 0 ? at : at + (size_t)w < cap ? at + (size_t)w : cap - 1;
        }
    }
    return missing;
}

// Stores the pointer, not a copy, so the string must outlive the list. A full list is left
// unchanged.
int vk_ext_push(VkExtList* l, const char* name)
{
    if (l->n >= VK_EXT_LIST_MAX)
        return 0;
    l->name[l->n++] = name;
    return 1;
}

int vk_ext_remove(VkExtList* l, const char* name)
{
    for (int i = 0; i < l->n; i++)
        if (!strcmp(l->name[i], name)) {
            // Closes the gap and keeps the order: removing index 1 of 5 moves 3 pointers, removing
            // the last moves none.
            memmove(&l->name[i], &l->name[i + 1], (size_t)(l->n - i - 1) * sizeof l->name[0]);
            l->n--;
            return 1;
        }
    return 0;
}

// Finds rec by address, not by sType. The head itself cannot be unlinked, since only pNext links
// are compared, and rec keeps its own pNext.
int vk_chain_unlink(void* head, const void* rec)
{
    for (VkBaseOutStructure* s = (VkBaseOutStructure*)head; s && s->pNext; s = s->pNext)
        if (s->pNext == rec) {
            s->pNext = ((VkBaseOutStructure*)rec)->pNext;
            return 1;
        }
    return 0;
}
