// The fixture of the early-read and read-back tests on lavapipe (the display
// of test.sh), validation on: a 64 MiB guest heap with one 16 MiB CPU-cached
// pool at heap + 1 MiB, the write watch (CPU writes reach the pool's GPU copy
// with the next submission), and submissions through vk_sync_submit whose
// recording is the test's own function (in place of the replay's walk).
// The early-read settings the memory code reads once are read again for each
// test (mem_test_early_reset at both ends).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace early_dev {

using exec_dev::MiB;

// What a submission records: the command buffer and fence it was begun with;
// answers the commands recorded in the last part.
inline std::function<int(VkCommandBuffer, uint64_t)> g_record;

inline int record(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence) { return g_record(cb, fence); }

struct EarlyDev : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};
    long errors0 = 0;

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        mem_test_early_reset();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, heap + MiB, 16 * MiB));
        vk_exec_record_seam = record;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_record_seam = nullptr;
        g_record = nullptr;
        vk_sync_finish();
        vk_upload_flush(1);
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
        mem_test_early_reset();
    }
    uint64_t at(uint64_t off) const { return heap + MiB + off; }
    uint8_t* host(uint64_t addr) const { return (uint8_t*)(uintptr_t)addr; }
    VkMemSpan span(uint64_t addr, uint64_t size) const
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(addr, size, &s), 1) << std::hex << addr;
        return s;
    }
    // One submission recorded by fn; waits for its fence and the completion
    // callbacks registered up to it.
    void run(std::function<int(VkCommandBuffer, uint64_t)> fn)
    {
        g_record = std::move(fn);
        uint64_t v = vk_sync_submit(nullptr, 0);
        EXPECT_EQ(vk_sync_fence_wait(v, 10000000000ull), 1);
    }
};

inline void put32(uint8_t* p, const std::vector<uint32_t>& w) { memcpy(p, w.data(), 4 * w.size()); }

}  // namespace early_dev
