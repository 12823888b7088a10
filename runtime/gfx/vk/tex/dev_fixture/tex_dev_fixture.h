// The guest heap and Vulkan device that the texture folder's device tests
// run over (lavapipe, validation on): a 64 MiB heap, one CPU-cached pool of
// 8 MiB at heap + 1 MiB, and at the end the device's teardown with the
// validation-error check. Header only.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace tex_dev {

constexpr uint64_t MiB = 1ull << 20;
inline const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct HeapAndPool : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};   // CPU-cached pool over heap + 1 MiB, 8 MiB
    long errors0 = 0;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        pool.magic = 1;
        pool.flags = 0x4 | 0x20;
        pool.mem = (uint8_t*)(uintptr_t)(heap + MiB);
        pool.size = 8 * MiB;
        ASSERT_EQ(vk_pool_init(&pool), 1);
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
};

// n bytes of xorshift noise from seed (the same bytes for the same seed).
inline std::vector<uint8_t> noise(size_t n, uint64_t seed)
{
    std::vector<uint8_t> v(n);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

// One global barrier from every access to every access.
inline void full_barrier(VkCommandBuffer cb)
{
    constexpr VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw);
}

// The test's own read of one level and layer of an image (bytes of bpp per
// texel, w x h) through a staging buffer, independent of the code under test.
inline std::vector<uint8_t> raw_level(const VkTexImage* img, uint32_t level, uint32_t layer, uint32_t w, uint32_t h,
                                      uint32_t bpp, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT)
{
    VkBuffer buf;
    VmaAllocation alloc;
    uint64_t n = (uint64_t)w * h * bpp;
    uint8_t* map = (uint8_t*)vk_staging(n, &buf, &alloc);
    VkCommandBuffer cb = vk_upload_begin();
    full_barrier(cb);
    VkBufferImageCopy r{};
    r.imageSubresource.aspectMask = aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layer;
    r.imageSubresource.layerCount = 1;
    r.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> v(map, map + n);
    vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
    return v;
}

}  // namespace tex_dev
