// The guest heap and Vulkan device that the texture folder's device tests
// run over (lavapipe, validation on): a 64 MiB heap, one CPU-cached pool of
// 8 MiB at heap + 1 MiB, and at the end the device's teardown with the
// validation-error check. Header only.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"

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

}  // namespace tex_dev
