// Shared fixture of the zero-copy and spill device tests: a guest heap, the
// device (lavapipe on the display of test.sh, with validation), NVN pool
// objects over the heap, and GPU fills and copies on a pool's buffer. Settings
// set before SetUp are read fresh by the device it creates; the environment
// comes back after each test (clean_env.cpp), the heap goes at TearDown.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/device/vk_sync.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"
#include "gpu_run.h"

namespace zcspill {

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20;
constexpr uint32_t CPU_CACHED = 0x4 | 0x20;      // CPU_CACHED | GPU_CACHED
constexpr uint32_t CPU_NO_ACCESS = 0x1 | 0x20;   // CPU_NO_ACCESS | GPU_CACHED
inline const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// The udmabuf device stand-in: the memfd itself serves as the dma-buf, which
// lavapipe imports by mapping it, so the GPU and the host view share pages.
inline int memfd_dev(void) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
inline int memfd_as_dmabuf(int, int memfd, uint64_t) { return fcntl(memfd, F_DUPFD_CLOEXEC, 0); }
inline const PlatUdmabufOps kMemfdOps = {memfd_dev, memfd_as_dmabuf};

struct Device : ::testing::Test {
    uint64_t heap = 0;
    uint64_t heap_size = 64 * MiB;
    std::vector<pool_t*> live;
    long errors0 = 0;   // validation errors before this test's device

    // Settings of the test go in before this runs (setenv in the test's SetUp).
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        mem_test_modules(kMods, 1);
        mem_test_spill_dir("/tmp");
        mem_init();
        ASSERT_EQ(mem_set_heap_size(heap_size, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();   // the completion thread destroys finalized pools
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_finish();
        vk_sync_shutdown();
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
        // Counted after the device is gone: objects left over are reported
        // when it is destroyed.
        EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation errors";
        // The guest no longer maps the arena pages: the next test's device
        // starts without them.
        mem_set_heap_size(0, nullptr);
    }
    uint8_t* g(uint64_t off) const { return (uint8_t*)(uintptr_t)(heap + off); }
    pool_t* init(uint64_t off, uint64_t size, uint32_t flags = CPU_CACHED)
    {
        pool_t* p = new pool_t{};
        p->magic = NVN_MAGIC_POOL;
        p->flags = flags;
        p->mem = g(off);
        p->size = size;
        live.push_back(p);
        EXPECT_EQ(vk_pool_init(p), 1);
        return p;
    }
    // Finalizes p and waits until its record is destroyed.
    void fini(pool_t* p)
    {
        vk_pool_fini(p);
        vk_sync_finish();
    }
    // Resolves the pool's first byte (which backs a lazy pool): its record, or null.
    static PoolRec* back(const pool_t* p, VkMemSpan* span = nullptr)
    {
        VkMemSpan s{};
        if (!vk_mem_resolve((uint64_t)(uintptr_t)p->mem, 1, &s))
            return nullptr;
        if (span)
            *span = s;
        return (PoolRec*)s.pool;
    }
};

using mem_dev::gpu_run;

inline void gpu_fill(VkBuffer b, VkDeviceSize off, VkDeviceSize n, uint32_t v)
{
    gpu_run([&](VkCommandBuffer cb) { vkCmdFillBuffer(cb, b, off, n, v); });
}

inline void gpu_copy(VkBuffer b, VkDeviceSize from, VkDeviceSize to, VkDeviceSize n)
{
    gpu_run([&](VkCommandBuffer cb) {
        VkBufferCopy r{from, to, n};
        vkCmdCopyBuffer(cb, b, b, 1, &r);
    });
}

inline uint8_t pattern(uint64_t i) { return (uint8_t)(i * 13 + (i >> 12) + 1); }

}  // namespace zcspill
