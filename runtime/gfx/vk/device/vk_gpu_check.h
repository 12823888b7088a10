// The GPU choice rules, shared by device creation, the GPU report of the
// setup window and the GPU key. The judgement and the choice are pure
// functions over a plain description of each GPU, so that they can be
// checked on made-up machines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

enum VkGpuWhy {
    VK_GPU_OK = 0,
    VK_GPU_OLD = 1,      // below Vulkan 1.3
    VK_GPU_EXT = 2,      // a required extension missing
    VK_GPU_QUEUE = 3,    // no queue family with graphics and compute (and present)
    VK_GPU_SKIPPED = 4,  // not the GPU of QELT_GPU_INDEX, or not matching QELT_GPU_NAME
};

struct VkGpuInfo {
    char name[256];
    char driver[514];    // "%s %s" of driver name and information; "" below API 1.2
    uint32_t api;
    VkPhysicalDeviceType type;
    VkGpuWhy why;
    char ext[160];       // missing required extensions, joined by ", "
    uint32_t vendor, device;
    uint8_t cache_uuid[16];
};

struct VkGpuReport {
    int n;               // GPUs listed (at most 8)
    int best;            // index of the GPU that would be chosen, -1 for none
    VkGpuInfo gpu[8];
};

// Lists the GPUs of inst with the reason each can or cannot be used, and the
// one that would be chosen. Presentation to a window is not checked. Any
// thread; r is written only.
void vk_gpu_report(VkInstance inst, VkGpuReport* r);

// ---- The rules over plain data ---------------------------------------------------
// What the choice needs to know of one GPU.
struct VkGpuCand {
    const char* name;
    uint32_t api;
    VkPhysicalDeviceType type;
    int has_swapchain;   // offers VK_KHR_swapchain
    int has_push;        // offers VK_KHR_push_descriptor
    int has_queue;       // a family with graphics and compute (and, for devices, present)
};

// The judgement of GPU index i: want is the wanted index (-1 for none), filter
// the name filter (null or "" for none). Missing extension names go to ext
// (cap bytes, at most 159 characters kept). With log set, the "skipped" lines
// are logged.
VkGpuWhy vk_gpu_judge(const VkGpuCand* g, int i, int want, const char* filter, char* ext, size_t cap,
                      int log);
// The score of a usable GPU: 100 for the wanted index, else 3 discrete,
// 2 integrated, 1 other.
int vk_gpu_score(const VkGpuCand* g, int i, int want);
// The device-creation choice over n GPUs in enumeration order: logs each
// "vk: gpu %u: ..." line and its judgement, and the line naming why none is
// usable. Returns the chosen index or -1.
int vk_gpu_choose(const VkGpuCand* g, int n, int want, const char* filter);
// QELT_GPU_INDEX as an index (-1 when empty or unset); QELT_GPU_NAME or null.
int vk_gpu_want_index(void);
const char* vk_gpu_want_name(void);
