// Finalizing a pool whose memory the open upload batch still writes, with the
// completion thread running as in the product: the pool's buffers must not
// be destroyed before that batch completed (the validation layer counts a
// buffer destroyed while a command buffer uses it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

TEST(PoolFini, APhysicalPoolZeroedInTheOpenBatchOutlivesTheBatch)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    setenv("QELT_VK_VALIDATION", "1", 1);
    setenv("QELT_FIX_ZERO", "1", 1);   // a backed chunk is zeroed in the upload batch
    mem_test_modules(kMods, 1);
    mem_init();
    uint64_t heap = 0;
    ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
    long errors0 = vk_validation_errors_total();
    ASSERT_EQ(vk_init(), 1);
    vk_sync_start();
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = NVN_POOL_PHYSICAL | 0x20;
    p.mem = (uint8_t*)(uintptr_t)(heap + 8 * MiB);
    p.size = 4 * MiB;
    ASSERT_EQ(vk_pool_init(&p), 1);
    VkMemSpan s;
    ASSERT_EQ(vk_mem_resolve(heap + 8 * MiB, 16, &s), 1);
    ASSERT_NE(s.alloc, VK_NULL_HANDLE);
    vk_pool_fini(&p);
    // Callbacks run in order: once this one ran, the pool's retirement has
    // (the completion thread's stop drops callbacks still queued).
    std::atomic<int> ran{0};
    vk_completion_add(vk_sync_issued(), [](void* a) { ((std::atomic<int>*)a)->store(1); }, &ran);
    for (int i = 0; i < 10000 && !ran.load(); i++)
        plat_sleep_ms(1);
    ASSERT_EQ(ran.load(), 1);
    vk_upload_flush(1);
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
    EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
}

} // namespace
