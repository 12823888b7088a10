// GPU choice rules, the GPU report and the GPU key.
// Vulkan records are written {sType} with the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gfx/vk/device/vk_gpu_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/modes.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

namespace {

// Tries the needle at each position of hay, ignoring case. An empty needle matches everything,
// even an empty hay.
int contains_nocase(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (const char* p = hay; *p; p++)
        if (strncasecmp(p, needle, n) == 0)
            return 1;
    return n == 0;
}

// out must already be a terminated string; its length decides whether a separator is needed. A
// name that does not fit is cut short, and a full buffer is left as it is.
void join(char* out, size_t cap, const char* name)
{
    size_t at = strlen(out);
    if (at + 1 >= cap)
        return;
    snprintf(out + at, cap - at, "%s%s", at ? ", " : "", name);
}

} // namespace

int vk_gpu_want_index(void) { return vk_device_gpu_index_live(); }

const char* vk_gpu_want_name(void) { return vk_device_gpu_name_live(); }

// The tests run in a fixed order and the first that fails is the answer, so a GPU that is too old
// is never reported for its extensions. ext is emptied at the start and filled only for
// VK_GPU_EXT.
VkGpuWhy vk_gpu_judge(const VkGpuCand* g, int i, int want, const char* filter, char* ext, size_t cap,
                      int log)
{
    if (cap)
        ext[0] = 0;
    // Index and name filter both apply when both are set. This skip is not logged, even with log
    // on, because the user's own choice caused it.
    if ((want >= 0 && i != want) || (filter && *filter && !contains_nocase(g->name, filter)))
        return VK_GPU_SKIPPED;
    if (g->api < VK_API_VERSION_1_3) {
        if (log)
            rt_log("vk: gpu %u skipped: Vulkan below 1.3", (unsigned)i);
        return VK_GPU_OLD;
    }
    if (!g->has_swapchain || !g->has_push) {
        char miss[160] = "";
        if (!g->has_swapchain)
            join(miss, sizeof miss, "VK_KHR_swapchain");
        if (!g->has_push)
            join(miss, sizeof miss, "VK_KHR_push_descriptor");
        if (cap)
            snprintf(ext, cap, "%s", miss);
        if (log)
            rt_log("vk: gpu %u skipped: missing extensions %s", (unsigned)i, miss);
        return VK_GPU_EXT;
    }
    if (!g->has_queue) {
        if (log)
            rt_log("vk: gpu %u skipped: no graphics+compute+present queue family", (unsigned)i);
        return VK_GPU_QUEUE;
    }
    return VK_GPU_OK;
}

// The lowest score is 1, so any usable GPU beats the callers' starting score of 0. With no index
// wanted, want is negative and never equals i.
int vk_gpu_score(const VkGpuCand* g, int i, int want)
{
    if (i == want)
        return 100;
    if (g->type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        return 3;
    if (g->type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        return 2;
    return 1;
}

// Logs each GPU before judging it, so rejected ones are listed too. Returns -1 when none is
// usable, after logging which setting, if any, narrowed the choice.
int vk_gpu_choose(const VkGpuCand* g, int n, int want, const char* filter)
{
    int best = -1, best_score = 0;
    for (int i = 0; i < n; i++) {
        rt_log("vk: gpu %u: %s (type %d, api %u.%u.%u)", (unsigned)i, g[i].name, (int)g[i].type,
               VK_API_VERSION_MAJOR(g[i].api), VK_API_VERSION_MINOR(g[i].api), VK_API_VERSION_PATCH(g[i].api));
        char ext[160];
        if (vk_gpu_judge(&g[i], i, want, filter, ext, sizeof ext, 1) != VK_GPU_OK)
            continue;
        int s = vk_gpu_score(&g[i], i, want);
        // The strict comparison keeps the first of equals: of two discrete GPUs, the lower index
        // wins.
        if (s > best_score) {
            best = i;
            best_score = s;
        }
    }
    if (best < 0) {
        if (want >= 0)
            rt_log("vk: QELT_GPU_INDEX=%d is not usable (see above)", want);
        else if (filter && *filter)
            rt_log("vk: no usable gpu matches QELT_GPU_NAME=%s (see above)", filter);
        else
            rt_log("vk: no device with Vulkan 1.3 and the required extensions (see above)");
    }
    return best;
}

// Applies the same judgement and score as vk_gpu_choose, but stores the results instead of logging
// them. When the enumeration fails, n stays 0 and best stays -1.
void vk_gpu_report(VkInstance inst, VkGpuReport* r)
{
    memset(r, 0, sizeof *r);
    r->best = -1;
    VkPhysicalDevice pd[8];
    uint32_t n = 8;
    VkResult res = vkEnumeratePhysicalDevices(inst, &n, pd);
    // VK_INCOMPLETE means there are more than eight devices; the first eight are then reported.
    if (res != VK_SUCCESS && res != VK_INCOMPLETE)
        return;
    int want = vk_gpu_want_index();
    const char* filter = vk_gpu_want_name();
    int best_score = 0;
    for (uint32_t i = 0; i < n; i++) {
        VkGpuInfo* gi = &r->gpu[i];
        VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(pd[i], &p);
        // The driver properties structure is core from Vulkan 1.2. For an older device the driver
        // text stays empty from the memset.
        if (p.apiVersion >= VK_API_VERSION_1_2) {
            p2.pNext = &drv;
            vkGetPhysicalDeviceProperties2(pd[i], &p2);
            snprintf(gi->driver, sizeof gi->driver, "%s %s", drv.driverName, drv.driverInfo);
        }
        snprintf(gi->name, sizeof gi->name, "%s", p.deviceName);
        gi->api = p.apiVersion;
        gi->type = p.deviceType;
        gi->vendor = p.vendorID;
        gi->device = p.deviceID;
        memcpy(gi->cache_uuid, p.pipelineCacheUUID, 16);

        // The final 1 lets the queue test in vk_gpu_judge pass for now; the queue families are
        // examined below, only for a GPU that passed everything else.
        VkGpuCand c{gi->name, p.apiVersion, p.deviceType, 0, 0, 1};
        uint32_t ne = 0;
        vkEnumerateDeviceExtensionProperties(pd[i], nullptr, &ne, nullptr);
        VkExtensionProperties* e = (VkExtensionProperties*)calloc(ne ? ne : 1, sizeof *e);
        // Error codes are negative, so >= 0 accepts both VK_SUCCESS and VK_INCOMPLETE. If the list
        // cannot be read, both extensions count as missing.
        if (e && vkEnumerateDeviceExtensionProperties(pd[i], nullptr, &ne, e) >= 0)
            for (uint32_t k = 0; k < ne; k++) {
                c.has_swapchain |= !strcmp(e[k].extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
                c.has_push |= !strcmp(e[k].extensionName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
            }
        free(e);
        gi->why = vk_gpu_judge(&c, (int)i, want, filter, gi->ext, sizeof gi->ext, 0);
        if (gi->why == VK_GPU_OK) {
            VkQueueFamilyProperties q[16];
            uint32_t nq = 16;
            vkGetPhysicalDeviceQueueFamilyProperties(pd[i], &nq, q);
            int ok = 0;
            // One single family must offer both graphics and compute. Presenting is not tested, as
            // there is no surface to ask about here.
            for (uint32_t k = 0; k < nq; k++)
                ok |= (q[k].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
                      (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT);
            if (!ok)
                gi->why = VK_GPU_QUEUE;
        }
        if (gi->why == VK_GPU_OK) {
            int s = vk_gpu_score(&c, (int)i, want);
            if (s > best_score) {
                best_score = s;
                r->best = (int)i;
            }
        }
    }
    r->n = (int)n;
}

// The key is vendor, device and the pipeline cache UUID in hex, such as "1234:00ab:" followed by
// 32 digits: 42 characters and the terminator. A buffer under 64 bytes gets an empty string rather
// than a shortened key.
void vk_gpu_key_of(const VkPhysicalDeviceProperties* p, char* out, size_t cap)
{
    if (!cap)
        return;
    out[0] = 0;
    if (cap < 64)
        return;
    // Vendor ids of the Khronos range (0x10000 and up) print five digits: the
    // key is then one character longer, still well inside the 64 bytes.
    int at = snprintf(out, cap, "%04x:%04x:", p->vendorID, p->deviceID);
    // Each round needs room for two digits and the terminator.
    for (int i = 0; i < 16 && at > 0 && (size_t)at + 3 <= cap; i++)
        at += snprintf(out + at, cap - at, "%02x", p->pipelineCacheUUID[i]);
}

// Uses a temporary instance of its own, so it needs no running renderer. Returns 1 with the key of
// the GPU that vk_gpu_report rates best, or 0 with out empty.
int vk_gpu_cache_key(char* out, size_t cap)
{
    if (cap)
        out[0] = 0;
    if (cap < 64)
        return 0;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    VkInstance inst = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &inst) != VK_SUCCESS)
        return 0;
    VkGpuReport* r = (VkGpuReport*)malloc(sizeof *r);
    int ok = 0;
    if (r) {
        vk_gpu_report(inst, r);
        if (r->best >= 0) {
            VkPhysicalDevice pd[8];
            uint32_t n = 8;
            VkResult res = vkEnumeratePhysicalDevices(inst, &n, pd);
            // best is an index into the report's own enumeration, so this one must list the
            // devices in the same order; the bound covers a list that has become shorter.
            if ((res == VK_SUCCESS || res == VK_INCOMPLETE) && (uint32_t)r->best < n) {
                VkPhysicalDeviceProperties p;
                vkGetPhysicalDeviceProperties(pd[r->best], &p);
                vk_gpu_key_of(&p, out, cap);
                ok = 1;
            }
        }
        free(r);
    }
    vkDestroyInstance(inst, nullptr);
    return ok;
}

// The return value suits a process exit code: 0 after printing the key, 1 when there is none.
int vk_gpu_key_main(void)
{
    char key[64];
    if (!vk_gpu_cache_key(key, sizeof key))
        return 1;
    printf("%s\n", key);
    fflush(stdout);
    return 0;
}
