// Private to runtime/gfx/vk/device: the pieces of device creation that are
// pure rules over plain data (heap limits, required features, extension-list
// edits, the validation-message table, capability rules), so that the tests
// can run them on made-up devices, and the calls into the memory-class,
// headroom and priority files of this folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "platform/platform.h"

// ---- Heap size limits ------------------------------------------------------------
struct VkHeapIn {
    uint32_t n;                  // heaps (at most VK_MAX_MEMORY_HEAPS)
    uint64_t size[VK_MAX_MEMORY_HEAPS];     // bytes
    uint32_t flags[VK_MAX_MEMORY_HEAPS];    // VkMemoryHeapFlags
    uint64_t budget[VK_MAX_MEMORY_HEAPS];   // bytes, from VK_EXT_memory_budget
    int discrete;
    int integrated;
    int has_budget;
    uint64_t ram_mib;            // the machine's RAM (integrated default)
    uint64_t carve_mib;          // firmware carve-out (integrated default)
};
struct VkHeapOut {
    uint64_t limit[VK_MAX_MEMORY_HEAPS];    // bytes; VK_WHOLE_SIZE for none
    int lowered;                 // 1: at least one heap below its size
    uint64_t cap_mib;            // the cap applied, 0 for none
};
// Applies QELT_GPU_MEM_LIMIT, QELT_GPU_MEM_LIMIT_HEAP<i>, QELT_VRAM_MARGIN and
// the integrated-GPU default; logs each limit and each unusable value.
void vk_heap_limits(const VkHeapIn* in, VkHeapOut* out);
// A setting as a whole number of MiB: 1 with *v when it is digits only, 0 when
// unset; -1 (logged as "not a whole number") for anything else.
int vk_setting_mib(const VkKnobText& s, uint64_t* v);

// ---- Required features -------------------------------------------------------------
// The missing required features joined by ", " into out (at most 511
// characters); returns how many are missing.
int vk_required_missing(const VkPhysicalDeviceFeatures* f, const VkPhysicalDeviceVulkan12Features* f12,
                        const VkPhysicalDeviceVulkan13Features* f13, char* out, size_t cap);

// ---- Extension list ----------------------------------------------------------------
enum { VK_EXT_LIST_MAX = 48 };
struct VkExtList {
    const char* name[VK_EXT_LIST_MAX];
    int n;
};
// Appends when there is room; 1 when added.
int vk_ext_push(VkExtList* l, const char* name);
// Removes a name, keeping the order of the rest; 1 when it was there.
int vk_ext_remove(VkExtList* l, const char* name);
// Unlinks the record rec from the pNext chain that starts after head; 1 when found.
int vk_chain_unlink(void* head, const void* rec);

// ---- Validation messages ----------------------------------------------------------
enum { VK_MSG_KEYS = 512, VK_MSG_KEY_LEN = 96 };
struct VkMsgTable {
    PlatMutex lock;
    int n;
    char key[VK_MSG_KEYS][VK_MSG_KEY_LEN];
    uint32_t count[VK_MSG_KEYS];
};
// Counts one occurrence of key: 1 when it is to be logged (its first three
// times, and only while the table has room for new keys).
int vk_msg_note(VkMsgTable* t, const char* key);
// The messenger callback. user is the VkCtx whose error count it raises.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                        VkDebugUtilsMessageTypeFlagsEXT type,
                                        const VkDebugUtilsMessengerCallbackDataEXT* d, void* user);
// Forgets the keys seen (tests).
void vk_msg_test_reset(void);

// ---- Capability rules (vk_caps.cpp) -----------------------------------------------
// The storage-buffer alignment after QELT_VK_SSBO_ALIGN (setting: its text or
// null): raised only to a larger power of two.
uint32_t vk_caps_ssbo_align(uint32_t device_align, const char* setting);
// The driver version as text (Intel, NVIDIA, or as a Vulkan version).
void vk_caps_driver_version(uint32_t vendor, uint32_t version, char* out, size_t cap);
// Records the GPU's shaderFloat64 and clears it in f with QELT_VK_NO_FLOAT64.
void vk_caps_features(VkPhysicalDeviceFeatures* f);
// 1 when graphics pipeline libraries with fast linking are used.
int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT* f,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT* p);
// Fills the rest of vk_caps after device creation and logs the "vk caps:" lines.
void vk_caps_init(VkCtx* c);


