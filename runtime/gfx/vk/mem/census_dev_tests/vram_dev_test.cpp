// The VRAM lines on the real device (lavapipe on the display of test.sh):
// each of them comes once per request, with figures from VMA and the pool
// records; the census entry point writes them when asked at the next frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/mem/vk_mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct Vram : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};
    int up = 0;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_SHADOW", "0", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(16 * MiB, &heap), 0u);
        ASSERT_EQ(vk_init(), 1);
        up = 1;
        pool.magic = 1;
        pool.flags = 0x4 | 0x20;   // CPU_CACHED | GPU_CACHED
        pool.mem = (uint8_t*)(uintptr_t)(heap + MiB);
        pool.size = 2 * MiB;
        ASSERT_EQ(vk_pool_init(&pool), 1);
        VkMemSpan s;
        ASSERT_EQ(vk_mem_resolve(heap + MiB, 16, &s), 1);
    }
    void TearDown() override
    {
        if (!up)
            return;
        vk_pool_fini(&pool);
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    }
};

TEST_F(Vram, EveryLineOnceWhenAskedAndAtTheNextFrameWhenRequested)
{
    const char* const lines[] = {
        "mem: vram frame 0: vma ",
        "mem: vram texture pool: blocks ",
        "mem: vram pools: ",
        "mem: vram os: process dedicated ",
        "mem: replay objects: command buffers for submissions ",
        "mem: vram by type (blocks/allocated, free ranges):",
        "mem: vram textures frame 0 epoch ",
    };
    std::string now = capture_stderr([] { vram_log_now(); });
    for (const char* l : lines)
        EXPECT_EQ(count_in(now, l), 1) << l << "\n" << now;
    // The pool is imported host memory: one imported pool of 2 MiB.
    EXPECT_EQ(count_in(now, "imported 1 2 MiB"), 1) << now;
    // A type with blocks names its heap and its flags.
    EXPECT_NE(now.find(" type"), std::string::npos) << now;

    std::string later = capture_stderr([] {
        vram_log_later();
        vk_mem_census(7);
        vk_mem_census(8);
    });
    EXPECT_EQ(count_in(later, "mem: vram frame 7: vma "), 1) << later;
    EXPECT_EQ(count_in(later, "mem: vram frame 8"), 0) << later;
    EXPECT_EQ(count_in(later, "mem: vram textures frame 7 epoch "), 1) << later;
}

}  // namespace
