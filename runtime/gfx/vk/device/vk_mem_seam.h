// TODO(lead): stand-in for this folder's memory header (vk_mem_class.h: memory
// class and mode, headroom, priorities) while its files are not in the build.
// At the merge replace the include of this file in vk_device_int.h by
// "gfx/vk/device/vk_mem_class.h" and delete this file. The declarations below
// repeat that header's signatures exactly (a weak declaration that differs
// binds to nothing); weak, so that a build without those files links and
// answers "off": no class lines, no headroom callbacks or thread, no
// priorities.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "vk_mem_alloc.h"

#ifndef QELT_VK_MEM_CLASS_H_SEAM
#define QELT_VK_MEM_CLASS_H_SEAM
struct VkMemDev {
    VkPhysicalDevice phys;
    VkDevice device;
    VmaAllocator vma;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    int has_memory_budget;
    int has_memory_priority;
    int has_pageable;
    PFN_vkSetDeviceMemoryPriorityEXT set_memory_priority;
};
#endif

void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                      uint32_t driver_id) __attribute__((weak));
void vk_mem_attach(const VkMemDev* d) __attribute__((weak));
void vk_mem_detach(void) __attribute__((weak));
const VmaDeviceMemoryCallbacks* vk_headroom_callbacks(void) __attribute__((weak));
void vk_headroom_start(void) __attribute__((weak));
void vk_headroom_stop(void) __attribute__((weak));
void vk_mem_prio_start(void) __attribute__((weak));
void vk_mem_prio_stop(void) __attribute__((weak));
