// AMD Anti-Lag 2: the device set-up enables VK_AMD_anti_lag when QELT_ANTILAG
// is "on" at start; this takes the driver's update function and, while
// Anti-Lag is switched on, reports each presented game frame to it. Calls are
// admitted through a counter so that device destruction waits for them.
#include <vulkan/vulkan.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_al_int.h"
#include "platform/platform.h"

namespace {

// While closing is 0, update, dev, on and first belong to the present path. An init or shutdown
// raises closing before it changes them, and users counts the Admit objects alive.
struct AntiLag {
    PFN_vkAntiLagUpdateAMD update;
    VkDevice dev;
    int64_t cfg_seen;
    int want, on;
    uint64_t first, frames;
    std::atomic<int> users;
    std::atomic<int> closing;
};
AntiLag A;

// 1 when the physical device offers the extension.
int offered(VkPhysicalDevice phys)
{
    uint32_t n = 0;
    if (!phys || vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr) != VK_SUCCESS || !n)
        return 0;
    // The second query writes n again, so the loop covers only the entries it filled.
    VkExtensionProperties* e = new VkExtensionProperties[n];
    int has = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, e) == VK_SUCCESS)
        for (uint32_t i = 0; i < n && !has; i++)
            has = strcmp(e[i].extensionName, VK_AMD_ANTI_LAG_EXTENSION_NAME) == 0;
    delete[] e;
    return has;
}

// Construction counts the call in before it looks at closing. The destructor counts it out even
// when ok is false, so a refused call leaves the count balanced.
struct Admit {
    bool ok;
    Admit()
    {
        A.users.fetch_add(1, std::memory_order_acq_rel);
        ok = !A.closing.load(std::memory_order_acquire);
    }
    ~Admit() { A.users.fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

void al_init_with(VkDevice dev, int enabled, int driver_offers, PFN_vkAntiLagUpdateAMD update)
{
    // Calls that read closing as 1 are turned away while the fields change; the release store of 0
    // at the end publishes the new ones.
    A.closing.store(1, std::memory_order_release);
    A.update = nullptr;
    if (enabled) {
        A.update = update;
        rt_log("antilag: VK_AMD_anti_lag %s", update ? "ready" : "enabled, but the driver gives no vkAntiLagUpdateAMD");
    } else if (driver_offers) {
        rt_log("antilag: VK_AMD_anti_lag left out (QELT_ANTILAG off at start): AMD Anti-Lag 2 after a restart");
    } else {
        rt_log("antilag: the driver has no VK_AMD_anti_lag: AMD Anti-Lag 2 unavailable");
    }
    A.dev = dev;
    A.cfg_seen = -1;
    // Each init leaves Anti-Lag off, so vk_al_present returns early until on is set.
    A.want = A.on = 0;
    A.first = A.frames = 0;
    A.closing.store(0, std::memory_order_release);
}

void vk_al_init(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    PFN_vkAntiLagUpdateAMD fn =
        c->has_anti_lag ? (PFN_vkAntiLagUpdateAMD)vkGetDeviceProcAddr(c->device, "vkAntiLagUpdateAMD") : nullptr;
    // The extension list is only searched when the extension is not enabled, to pick between the
    // two "unavailable" log lines.
    al_init_with(c->device, c->has_anti_lag, c->has_anti_lag ? 1 : offered(c->phys), fn);
}

void vk_al_present(uint64_t id)
{
    if (!id)
        return;
    Admit in;
    // ok is tested first, so a refused call reads no other field. With first = 100, id 99 is
    // dropped and id 100 is reported.
    if (!in.ok || !A.update || !A.on || id < A.first)
        return;
    VkAntiLagPresentationInfoAMD pi{};
    pi.sType = VK_STRUCTURE_TYPE_ANTI_LAG_PRESENTATION_INFO_AMD;
    pi.stage = VK_ANTI_LAG_STAGE_PRESENT_AMD;
    pi.frameIndex = id;
    VkAntiLagDataAMD d{};
    d.sType = VK_STRUCTURE_TYPE_ANTI_LAG_DATA_AMD;
    d.mode = VK_ANTI_LAG_MODE_ON_AMD;
    // Zero sets no frame rate limit.
    d.maxFPS = 0;
    d.pPresentationInfo = &pi;
    A.update(A.dev, &d);
}

void vk_al_shutdown(void)
{
    if (!A.update)
        return;
    A.closing.store(1, std::memory_order_release);
    // The count is polled every millisecond; the first log comes after half a second, later ones a
    // second apart.
    uint64_t t0 = plat_now_ns(), next = t0 + 500000000ull;
    while (int u = A.users.load(std::memory_order_acquire)) {
        uint64_t now = plat_now_ns();
        if (now >= next) {
            rt_log("antilag: waiting for %d admitted call(s) before device destruction", u);
            next = now + 1000000000ull;
        }
        plat_sleep_ns(1000000ull);
    }
    // Cleared only once users is 0, since an admitted call may still be using it. A second
    // shutdown then returns at the top.
    A.update = nullptr;
    A.on = 0;
    A.dev = VK_NULL_HANDLE;
}

void al_test_switch_on(uint64_t first)
{
    A.on = 1;
    A.first = first;
}
