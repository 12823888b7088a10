// The device-fault report: what the driver says of the fault, the
// breadcrumbs, and the last programs each recording thread drew or
// dispatched with. Written by the draw and dispatch paths, read only after a
// device loss (without a lock: by then nothing it describes runs any more).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"


// One noted draw or dispatch. key[1] holds a key only when has_fs is set and is zeroed otherwise,
// so readers test the flag, not the bytes.
struct DrawRecent {
    uint8_t key[2][32];   // vertex or compute key, fragment key
    int has_fs;
};

// One recording thread's last programs; written by that thread only.
struct DrawRecentRing {
    DrawRecent r[64];
    // Counts every note made, not a slot: the next note goes to r[at % 64], and min(at, 64)
    // entries are filled.
    std::atomic<uint32_t> at;
};

namespace {

constexpr int RINGS_MAX = 32;

// Threads without a ring of their own (rings off, or none left) share this one.
DrawRecent recent[64];
std::atomic<uint32_t> recent_at;

// Serialises adding rings. Slots below nrings are filled and stay so, since nothing here removes
// or frees a ring; a finished thread's programs can still be reported.
PlatMutex recent_lock;
DrawRecentRing* recent_rings[RINGS_MAX];
std::atomic<int> nrings;

constinit thread_local DrawRecentRing* my_ring;
// Set on the thread's first attempt whatever its outcome, so a thread left without a ring doesn't
// take the lock again on each note.
constinit thread_local int my_ring_tried;

}  // namespace

// The counter this thread's notes advance: the shared one until recent_thread gives the thread its
// own ring.
constinit thread_local const std::atomic<uint32_t>* recent_at_mine = &recent_at;

namespace {

void note_into(DrawRecent* ring, std::atomic<uint32_t>* at_p, const uint8_t* ka, const uint8_t* kb)
{
    uint32_t at = at_p->load(std::memory_order_relaxed);
    // at is 0 before the first note, when there is no previous entry to compare with.
    if (at && memcmp(ring[(at - 1) % 64].key[0], ka, 32) == 0)
        return;
    DrawRecent& e = ring[at % 64];
    memcpy(e.key[0], ka, 32);
    e.has_fs = kb != nullptr;
    if (kb)
        memcpy(e.key[1], kb, 32);
    else
        memset(e.key[1], 0, 32);
    // Stored last, with release, so that a reader who loads the counter with acquire sees the
    // entry it counts already filled in.
    at_p->store(at + 1, std::memory_order_release);
}

void hex32(const uint8_t* k, char out[65])
{
    static const char d[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = d[k[i] >> 4];
        out[2 * i + 1] = d[k[i] & 15];
    }
    out[64] = 0;
}

// Prints oldest first. With at = 70, n is 64 and the walk starts at slot 6 (note 6, the oldest
// kept), wraps after slot 63 and ends at slot 5 (note 69). With at = 3 it prints slots 0 to 2.
void ring_log(const DrawRecent* ring, uint32_t at)
{
    uint32_t n = at < 64 ? at : 64;
    for (uint32_t i = 0; i < n; i++) {
        const DrawRecent& e = ring[(at - n + i) % 64];
        char a[65], b[65];
        hex32(e.key[0], a);
        if (e.has_fs)
            hex32(e.key[1], b);
        else
            b[0] = 0;
        rt_log("  %s %s", a, b);
    }
}

const char* fault_type(uint32_t t)
{
    static const char* names[] = {"none",
                                  "read invalid",
                                  "write invalid",
                                  "execute invalid",
                                  "instruction pointer unknown",
                                  "instruction pointer invalid",
                                  "instruction pointer fault"};
    return t <= 6 ? names[t] : "?";
}

// Asks the driver twice: first for the counts alone, then for the records, into arrays of fixed
// size. The counts are clipped to 16 in between, as they tell the driver how much room the arrays
// have.
void device_fault_log(void)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->has_device_fault)
        return;
    auto get = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(c->device, "vkGetDeviceFaultInfoEXT");
    VkDeviceFaultCountsEXT counts{};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    if (!get || get(c->device, &counts, nullptr) != VK_SUCCESS) {
        rt_log("vk: device fault: no information from the driver");
        return;
    }
    if (counts.addressInfoCount > 16)
        counts.addressInfoCount = 16;
    if (counts.vendorInfoCount > 16)
        counts.vendorInfoCount = 16;
    // No buffer is passed for the vendor binary, so its size must be zero for the second call.
    counts.vendorBinarySize = 0;
    VkDeviceFaultAddressInfoEXT addrs[16];
    VkDeviceFaultVendorInfoEXT vendors[16];
    memset(addrs, 0, sizeof addrs);
    memset(vendors, 0, sizeof vendors);
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = counts.addressInfoCount ? addrs : nullptr;
    info.pVendorInfos = counts.vendorInfoCount ? vendors : nullptr;
    VkResult r = get(c->device, &counts, &info);
    // VK_INCOMPLETE is expected when a count was clipped; the records that did fit are still
    // logged.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        rt_log("vk: device fault: no information from the driver (%d)", (int)r);
        return;
    }
    // The driver's texts are fixed arrays it may fill to the last byte.
    info.description[VK_MAX_DESCRIPTION_SIZE - 1] = 0;
    rt_log("vk: device fault: %s; %u addresses, %u vendor records", info.description, counts.addressInfoCount,
           counts.vendorInfoCount);
    for (uint32_t i = 0; i < counts.addressInfoCount; i++)
        rt_log("vk: device fault: %s at %#llx (precision %#llx)", fault_type((uint32_t)addrs[i].addressType),
               (unsigned long long)addrs[i].reportedAddress, (unsigned long long)addrs[i].addressPrecision);
    for (uint32_t i = 0; i < counts.vendorInfoCount; i++) {
        vendors[i].description[VK_MAX_DESCRIPTION_SIZE - 1] = 0;
        rt_log("vk: device fault: vendor %s, code %#llx, data %#llx", vendors[i].description,
               (unsigned long long)vendors[i].vendorFaultCode, (unsigned long long)vendors[i].vendorFaultData);
    }
}

}  // namespace

// Returns the calling thread's ring, made on its first call, or null when the thread is to use the
// shared one: vk_count_local() said no, all RINGS_MAX slots are taken, or the allocation failed.
// That answer holds for the rest of the thread's life.
DrawRecentRing* recent_thread(void)
{
    if (my_ring_tried)
        return my_ring;
    my_ring_tried = 1;
    if (!vk_count_local())
        return nullptr;
    plat_mutex_lock(&recent_lock);
    int n = nrings.load(std::memory_order_relaxed);
    if (n < RINGS_MAX) {
        // Zeroed memory gives the ring a counter of 0, which means empty.
        auto* r = (DrawRecentRing*)calloc(1, sizeof(DrawRecentRing));
        if (r) {
            recent_rings[n] = r;
            // Published after the slot is filled; vk_exec_recent_log loads nrings with acquire and
            // then reads the slots below it without the lock.
            nrings.store(n + 1, std::memory_order_release);
            my_ring = r;
            recent_at_mine = &r->at;
        }
    }
    plat_mutex_unlock(&recent_lock);
    return my_ring;
}

// Notes nothing without a first shader or its key. A second shader that has no key is noted as if
// there were none.
void recent_note(const GfxShader* a, const GfxShader* b)
{
    if (!a)
        return;
    const uint8_t* ka = gfx_shader_key(a);
    if (!ka)
        return;
    const uint8_t* kb = b ? gfx_shader_key(b) : nullptr;
    if (DrawRecentRing* r = recent_thread())
        note_into(r->r, &r->at, ka, kb);
    else
        note_into(recent, &recent_at, ka, kb);
}

void vk_exec_recent_log(void)
{
    static std::atomic<int> faulted{0};
    // The driver is asked once per process; later calls repeat only the breadcrumbs and the
    // program lists.
    if (!faulted.exchange(1))
        device_fault_log();
    vk_crumbs_report();
    int n = nrings.load(std::memory_order_acquire);
    uint32_t at = recent_at.load(std::memory_order_acquire);
    // The shared ring is left out only when it is empty and some thread has a ring, so the report
    // has at least one heading even if nothing was noted.
    if (n == 0 || at > 0) {
        rt_log("vk_exec: the last %u programs drawn or dispatched with (oldest first; prepared SPIR-V keys):",
               at < 64 ? at : 64);
        ring_log(recent, at);
    }
    for (int t = 0; t < n; t++) {
        const DrawRecentRing* r = recent_rings[t];
        uint32_t rat = r->at.load(std::memory_order_acquire);
        rt_log("vk_exec: the last %u programs recording thread %d of %d drew or dispatched with (oldest first; "
               "prepared SPIR-V keys):",
               rat < 64 ? rat : 64, t + 1, n);
        ring_log(r->r, rat);
    }
}
