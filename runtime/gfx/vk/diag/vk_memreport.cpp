// Driver memory report: what the Vulkan driver says it allocates and frees
// (VK_EXT_device_memory_report), summed by heap and object type.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "platform/platform.h"

namespace {

// SLOTS is a power of two because probing wraps with SLOTS - 1. TYPES holds object types 0 to 63
// plus bucket 64 for the rest; the last heap index, 3, also takes all higher heaps.
constexpr uint32_t SLOTS = 1u << 18, TYPES = 65, HEAPS = 4;

// An entry of an open-addressing table keyed by id. type and heap hold the clamped indices, so a
// free can subtract from exactly the sums its allocation raised.
struct MrObj {
    uint64_t id, size;
    uint16_t type;
    uint8_t heap, used;   // used: 0 empty, 1 live, 2 freed
};

PlatMutex lock;
// Null until a setup with the report enabled allocates it; events are ignored while it is null.
MrObj* objs;
// Bytes and object counts of the live entries, changed together with objs under lock.
int64_t live[TYPES][HEAPS], nlive[TYPES][HEAPS];
uint64_t dropped, failed;

// Static because vk_memreport_setup returns a pointer into this chain, which must still be valid
// when the caller creates the device.
VkPhysicalDeviceDeviceMemoryReportFeaturesEXT feat{};
VkDeviceDeviceMemoryReportCreateInfoEXT cbinfo{};

// The shift by 46 leaves the top 18 bits of the product, matching SLOTS = 1 << 18, so the two must
// change together. Id 1 gives slot 162013.
uint32_t slot0(uint64_t id) { return (uint32_t)((id * 0x9e3779b97f4a7c15ull) >> 46) & (SLOTS - 1); }

void VKAPI_PTR report(const VkDeviceMemoryReportCallbackDataEXT* d, void*) { vk_memreport_event(d); }

// Null for a type without a name here; the log then prints its number.
const char* type_name(uint32_t t)
{
    switch (t) {
    case 0: return "driver";
    case 3: return "device";
    case 4: return "queue";
    case 5: return "semaphore";
    case 6: return "cmdbuf";
    case 7: return "fence";
    case 8: return "memory";
    case 9: return "buffer";
    case 10: return "image";
    case 11: return "event";
    case 12: return "querypool";
    case 15: return "shader";
    case 16: return "pipecache";
    case 19: return "pipeline";
    case 20: return "dslayout";
    case 21: return "sampler";
    case 22: return "descpool";
    case 23: return "descset";
    case 25: return "cmdpool";
    case 64: return "other";
    default: return nullptr;
    }
}

}  // namespace

// Returns the head of the chain for device creation, or null with ext, n and tail untouched when
// the report is off, not offered or has no memory for its table. ext needs room for one more name.
void* vk_memreport_setup(int offered, const char** ext, uint32_t* n, void*** tail)
{
    if (!vk_diag_mem_report())
        return nullptr;
    if (!offered) {
        rt_log("vk: QELT_MEM_REPORT: the driver does not offer VK_EXT_device_memory_report");
        return nullptr;
    }
    plat_mutex_lock(&lock);
    // A table from an earlier setup is kept and cleared, so counting starts again from zero for
    // the new device.
    if (!objs)
        objs = (MrObj*)calloc(SLOTS, sizeof(MrObj));
    memset(live, 0, sizeof live);
    memset(nlive, 0, sizeof nlive);
    dropped = failed = 0;
    if (objs)
        memset(objs, 0, SLOTS * sizeof(MrObj));
    const int ok = objs != nullptr;
    plat_mutex_unlock(&lock);
    if (!ok)
        return nullptr;
    ext[(*n)++] = VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME;
    feat = VkPhysicalDeviceDeviceMemoryReportFeaturesEXT{};
    feat.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT;
    feat.deviceMemoryReport = VK_TRUE;
    cbinfo = VkDeviceDeviceMemoryReportCreateInfoEXT{};
    cbinfo.sType = VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
    cbinfo.pfnUserCallback = report;
    // Must not be null (valid usage); the callback does not read it.
    cbinfo.pUserData = &cbinfo;
    // The callback record first, the feature record behind it; the caller
    // links the features chain at the feature record's pNext.
    cbinfo.pNext = &feat;
    if (tail)
        *tail = &feat.pNext;
    rt_log("vk: driver memory report on (QELT_MEM_REPORT)");
    return &cbinfo;
}

int vk_memreport_on(void)
{
    plat_mutex_lock(&lock);
    const int on = objs != nullptr;
    plat_mutex_unlock(&lock);
    return on;
}

// The driver may call back from several threads, so the search and the sums are updated under one
// hold of lock.
void vk_memreport_event(const VkDeviceMemoryReportCallbackDataEXT* d)
{
    plat_mutex_lock(&lock);
    if (!objs) {
        plat_mutex_unlock(&lock);
        return;
    }
    // Extension object types have values far above 64 and share bucket 64; heap 5 would be counted
    // under heap 3.
    const uint32_t type = (uint32_t)d->objectType >= 64 ? 64 : (uint32_t)d->objectType;
    const uint32_t heap = d->heapIndex >= 3 ? 3 : d->heapIndex;
    switch (d->type) {
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT:
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT: {
        // The live entry of this id when there is one (it may lie past a
        // freed slot of the same chain), else the chain's first free slot.
        uint32_t at = slot0(d->memoryObjectId);
        MrObj* o = nullptr;
        MrObj* spare = nullptr;
        for (uint32_t i = 0; i < SLOTS; i++, at = (at + 1) & (SLOTS - 1)) {
            MrObj& s = objs[at];
            if (s.used == 1 && s.id == d->memoryObjectId) {
                o = &s;
                break;
            }
            // Remembered but not taken yet: the id may still be live further along the chain.
            if (s.used != 1 && !spare)
                spare = &s;
            if (s.used == 0)
                break;
        }
        if (!o)
            o = spare;
        // Reached only when every slot is live with another id. The object stays out of the sums,
        // and its later free finds no entry and changes nothing.
        if (!o) {
            dropped++;
            break;
        }
        // A second allocation of a live id replaces it rather than adding to it.
        if (o->used == 1) {
            // Subtracts by the old entry's type and heap, which may differ from the new event's.
            live[o->type][o->heap] -= (int64_t)o->size;
            nlive[o->type][o->heap]--;
        }
        *o = MrObj{d->memoryObjectId, d->size, (uint16_t)type, (uint8_t)heap, 1};
        live[type][heap] += (int64_t)d->size;
        nlive[type][heap]++;
        break;
    }
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT:
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT: {
        uint32_t at = slot0(d->memoryObjectId);
        for (uint32_t i = 0; i < SLOTS; i++, at = (at + 1) & (SLOTS - 1)) {
            MrObj& s = objs[at];
            // An empty slot ends the chain: the id is unknown and the sums stay as they are.
            if (!s.used)
                break;
            if (s.used == 1 && s.id == d->memoryObjectId) {
                live[s.type][s.heap] -= (int64_t)s.size;
                nlive[s.type][s.heap]--;
                // Marked freed, not empty, to keep the chain whole. If ids A and B both start at
                // slot 5 and B sits in 6, emptying 5 would hide B from its own free.
                s.used = 2;
                break;
            }
        }
        break;
    }
    default:
        // Failed allocations and other event kinds change no sums, but make the log add its
        // suffix.
        failed++;
        break;
    }
    plat_mutex_unlock(&lock);
}

void vk_memreport_log(void)
{
    // Copies taken under lock, so that formatting and logging don't hold up driver callbacks.
    int64_t b[TYPES][HEAPS], c[TYPES][HEAPS];
    plat_mutex_lock(&lock);
    const int on = objs != nullptr;
    memcpy(b, live, sizeof b);
    memcpy(c, nlive, sizeof c);
    const int partial = dropped || failed;
    plat_mutex_unlock(&lock);
    if (!on)
        return;
    const char* suffix = partial ? " (some objects dropped or failed)" : "";
    for (uint32_t h = 0; h < HEAPS; h++) {
        int64_t total = 0;
        for (uint32_t t = 0; t < TYPES; t++)
            total += b[t][h];
        // Heaps with less than 1 MiB live get no line.
        if (total < (1 << 20))
            continue;
        char line[640];
        int n = snprintf(line, sizeof line, "mem: driver report heap%u: %.0f MiB live;", h, (double)total / 1048576.0);
        bool listed[TYPES] = {};
        // Each round appends the largest type not yet listed, down to 1 MiB; on a tie the lower
        // type number goes first. Smaller types count only in the heap's total, so the listed
        // figures can add up to less. Stopping at 592 leaves at least 48 bytes for an entry.
        while (n < 592) {
            int best = -1;
            for (uint32_t t = 0; t < TYPES; t++)
                if (!listed[t] && b[t][h] >= (1 << 20) && (best < 0 || b[t][h] > b[best][h]))
                    best = (int)t;
            if (best < 0)
                break;
            listed[best] = true;
            const char* nm = type_name((uint32_t)best);
            const double mib = (double)b[best][h] / 1048576.0;
            // Three live buffers of 268435456 bytes together give " buffer 256 (3)".
            int k = nm ? snprintf(line + n, sizeof line - (size_t)n, " %s %.0f (%lld)", nm, mib, (long long)c[best][h])
                       : snprintf(line + n, sizeof line - (size_t)n, " type%d %.0f (%lld)", best, mib,
                                  (long long)c[best][h]);
            // snprintf returns the length it wanted, so a sum reaching the buffer's size means the
            // entry was cut; the list ends there, before n could pass the end of line.
            if (k < 0 || (size_t)(n + k) >= sizeof line)
                break;
            n += k;
        }
        rt_log("%s%s", line, suffix);
    }
}
