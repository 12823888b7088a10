// The set-up the replay's device tests share (lavapipe on the display of
// test.sh, validation on): the skip without a display, the guest heap of one
// test module, CPU-cached pools and texture records laid out by the NVN
// rules. Called from a fixture's SetUp or a test's body on the test's thread;
// the ASSERTs of a helper end the helper only, so a caller wraps it in
// ASSERT_NO_FATAL_FAILURE where what follows needs it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"

// Skips the running test (returns from the function it stands in) unless the
// display of test.sh is there.
#define EXEC_DEV_NEEDS_DISPLAY()  \
    if (!getenv("DISPLAY"))       \
    GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)"

namespace exec_dev {

constexpr uint64_t MiB = 1ull << 20;
inline const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// The validation layer on, and no render-target reserve made at start.
inline void validation_on()
{
    setenv("QELT_VK_VALIDATION", "1", 1);
    setenv("QELT_VK_RT_RESERVE", "0", 1);
}

// Guest memory with the one test module and a 64 MiB heap, whose first byte
// goes to *heap.
inline void guest_heap(uint64_t* heap)
{
    mem_test_modules(kMods, 1);
    mem_init();
    ASSERT_EQ(mem_set_heap_size(64 * MiB, heap), 0u);
}

// A CPU-cached pool of size bytes at guest address at, made known to the back
// end.
inline void cpu_pool(pool_t& p, uint64_t at, uint64_t size)
{
    p.magic = 1;
    p.flags = 0x4 | 0x20;
    p.mem = (uint8_t*)(uintptr_t)at;
    p.size = size;
    ASSERT_EQ(vk_pool_init(&p), 1);
}

// The end of a fixture's TearDown once the back end's parts above the
// device are shut down: submission, GPU memory and the device go, and the
// test fails when validation errors came after errors0 (the count taken
// before the device was made).
inline void device_down(long errors0)
{
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
    EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
}

// A descriptor update template over the n bindings lb of set layout sl, one
// descriptor each, read from the replay's 24-byte descriptor slots in the
// order of lb; for push descriptors through layout pl (set 0) at bind point
// bp when pl is given. VK_NULL_HANDLE (and a test failure) when it cannot be
// made.
inline VkDescriptorUpdateTemplate slot_template(VkDescriptorSetLayout sl, const VkDescriptorSetLayoutBinding* lb,
                                                uint32_t n, VkPipelineLayout pl = VK_NULL_HANDLE,
                                                VkPipelineBindPoint bp = VK_PIPELINE_BIND_POINT_GRAPHICS)
{
    VkDescriptorUpdateTemplateEntry e[16]{};
    EXPECT_LE(n, 16u);
    for (uint32_t i = 0; i < n && i < 16; i++) {
        e[i].dstBinding = lb[i].binding;
        e[i].descriptorCount = 1;
        e[i].descriptorType = lb[i].descriptorType;
        e[i].offset = 24 * (size_t)i;
        e[i].stride = 24;
    }
    VkDescriptorUpdateTemplateCreateInfo tci{};
    tci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    tci.descriptorUpdateEntryCount = n < 16 ? n : 16;
    tci.pDescriptorUpdateEntries = e;
    tci.templateType =
        pl ? VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR : VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    tci.descriptorSetLayout = sl;
    tci.pipelineBindPoint = bp;
    tci.pipelineLayout = pl;
    tci.set = 0;
    VkDescriptorUpdateTemplate tpl = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorUpdateTemplate(vk_ctx()->device, &tci, nullptr, &tpl), VK_SUCCESS);
    return tpl;
}

// A 2D optimal-tiling image of the test with one sample per pixel, in
// memory of the given VMA usage. Returns vmaCreateImage's answer.
inline VkResult test_image(VkFormat f, uint32_t w, uint32_t h, uint32_t levels, uint32_t layers,
                           VkImageUsageFlags usage, VkImage* image, VmaAllocation* alloc,
                           VmaMemoryUsage mem = VMA_MEMORY_USAGE_AUTO)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = mem;
    return vmaCreateImage(vk_ctx()->vma, &ci, &ai, image, alloc, nullptr);
}

// UNDEFINED -> GENERAL, recorded into cb, for the images the replay keeps in
// GENERAL (level 0, layer 0 of aspect).
inline void to_general(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect)
{
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
}

// A barrier from all commands' memory reads and writes to all commands',
// recorded into cb by vkCmdPipelineBarrier2 itself (not through rc_).
inline void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.memoryBarrierCount = 1;
    d.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &d);
}

// A texture record whose storage starts at guest address addr, in pool p
// (nullptr: a GPU-only texture). NVN targets: 0 1D, 1 2D, 2 3D, 4 2D array
// (depth = layers), 8 cube.
inline tex_t texture_rec(pool_t* p, uint64_t addr, int format, uint32_t w, uint32_t h, uint32_t levels = 1,
                         int target = 1, uint32_t depth = 1)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.pool = p;
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = target;
    t.d.format = format;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = depth;
    t.d.levels = levels;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

}  // namespace exec_dev
