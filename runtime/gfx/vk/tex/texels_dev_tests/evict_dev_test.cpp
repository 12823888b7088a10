// Released textures, their byte cap and the written-over search, idle
// eviction and trimming, over real records on lavapipe (validation on).
// The storage of these textures is never read, so their addresses are made
// up. Each test runs in its own process and reads its settings fresh; the
// pressure pass needs a nearly full device and is covered by the pure plan
// tests (texels_tests/).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_tex_knobs.h"
#include "run.h"

namespace {

struct Released : ::testing::Test {
    pool_t pool{};
    long errors0 = 0;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        tex_evict_test_reset();
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        pool.flags = 2;   // CPU-visible storage: its textures are mirrored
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
        unsetenv("QELT_TEX_RELEASED_MIB");
        vk_tex_knobs_read();
        tex_evict_test_reset();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    tex_t texture(uint64_t addr, uint32_t side = 16, int mirrored = 1, int format = 37)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.mem = (uint8_t*)(uintptr_t)addr;
        t.pool = mirrored ? &pool : nullptr;
        t.d.target = 1;
        t.d.format = format;
        t.d.width = t.d.height = side;
        t.d.depth = 1;
        t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
    Tex* at(uint64_t addr)
    {
        vk_texture_lock();
        Tex* e = entries_at(addr);
        vk_texture_unlock();
        return e;
    }
};

TEST_F(Released, ACapOfOneByteDropsEveryReleasedTextureItsStorageRebuilds)
{
    setenv("QELT_TEX_RELEASED_MIB", "0", 1);
    vk_tex_knobs_read();
    tex_t clean = texture(0x40000000), dirty = texture(0x40100000), gpu = texture(0x40200000, 16, 0);
    ASSERT_NE(vk_texture_get(&clean), nullptr);
    ASSERT_NE(vk_texture_get(&dirty), nullptr);
    ASSERT_NE(vk_texture_get(&gpu), nullptr);
    vk_texture_gpu_written(&dirty);
    ASSERT_EQ(at(0x40100000)->gpu_dirty, 1);
    std::string err = capture_stderr([&] {
        vk_texture_release(&clean);
        vk_texture_release(&dirty);
        vk_texture_release(&gpu);
    });
    EXPECT_NE(err.find("released textures keep at most 2048 entries and 0 MiB"), std::string::npos) << err;
    EXPECT_EQ(at(0x40000000), nullptr) << "rebuilt from its storage when needed again";
    EXPECT_NE(at(0x40100000), nullptr) << "the GPU's render is its only copy";
    EXPECT_NE(at(0x40200000), nullptr) << "GPU-only content has no storage to come from";
    vk_texture_lock();
    EXPECT_EQ(nreleased, 2u);
    vk_texture_unlock();
}

TEST_F(Released, AReleasedGpuWrittenTextureGoesOnceALaterImageWroteOverItsStorage)
{
    setenv("QELT_TEX_RELEASED_MIB", "1", 1);
    vk_tex_knobs_read();
    // 17 GPU-written 1024x1024 RGBA8 textures of 4 MiB: the search runs
    // once 64 MiB were released. A later image over the first one's storage.
    const uint64_t base = 0x50000000, step = 8ull << 20;
    tex_t t[17];
    for (int i = 0; i < 17; i++) {
        t[i] = texture(base + i * step, 1024);
        ASSERT_NE(vk_texture_get(&t[i]), nullptr) << i;
        vk_texture_gpu_written(&t[i]);
        at(base + i * step)->wr_fence.store(5);
    }
    tex_t later = texture(base + (1 << 20), 256);   // inside the first one's storage
    ASSERT_NE(vk_texture_get(&later), nullptr);
    vk_texture_gpu_written(&later);
    at(base + (1 << 20))->wr_fence.store(9);
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 17; i++)
            vk_texture_release(&t[i]);
    });
    EXPECT_EQ(at(base), nullptr) << "out of the released list and the indexes";
    vk_texture_lock();
    EXPECT_EQ(tex_retired_n, 1) << "written over in part: the rest of its render waits for its write-back";
    vk_texture_unlock();
    for (int i = 1; i < 17; i++)
        EXPECT_NE(at(base + i * step), nullptr) << i;
    EXPECT_NE(at(base + (1 << 20)), nullptr) << "live";
    uint64_t ev, evb, on, ob;
    tex_evict_counts(&ev, &evb, &on, &ob);
    EXPECT_EQ(on, 1u);
    EXPECT_GE(ob, 4ull << 20);
    EXPECT_NE(err.find("released textures written over by a later image: 1 dropped"), std::string::npos) << err;
}

TEST_F(Released, IdleMirroredTexturesMakeRoomAndTrimTakesReleasedOnesFirst)
{
    tex_t old = texture(0x60000000), recent = texture(0x60100000), gpu = texture(0x60200000, 16, 0);
    ASSERT_NE(vk_texture_get(&old), nullptr);
    ASSERT_NE(vk_texture_get(&gpu), nullptr);
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {4, 4, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint8_t place = 0;

    // Nothing idle yet: out of memory at once, no image made.
    vk_texture_lock();
    EXPECT_EQ(evict_idle(vk_ctx(), &ci, &ai, &img, &alloc, &place), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(img, (VkImage)VK_NULL_HANDLE);
    vk_texture_unlock();

    // 65 submissions later the old one is idle; recent is used now.
    for (int i = 0; i < 65; i++)
        tex_epoch_advance();
    ASSERT_NE(vk_texture_get(&recent), nullptr);
    vk_texture_lock();
    EXPECT_EQ(evict_idle(vk_ctx(), &ci, &ai, &img, &alloc, &place), VK_SUCCESS);
    vk_texture_unlock();
    EXPECT_NE(img, (VkImage)VK_NULL_HANDLE);
    vmaDestroyImage(vk_ctx()->vma, img, alloc);
    EXPECT_EQ(at(0x60000000), nullptr) << "idle and rebuildable";
    EXPECT_NE(at(0x60100000), nullptr) << "used recently";
    EXPECT_NE(at(0x60200000), nullptr) << "GPU-only";
    uint64_t ev, evb, on, ob;
    tex_evict_counts(&ev, &evb, &on, &ob);
    EXPECT_EQ(ev, 1u);
    EXPECT_GT(evb, 0u);

    // Trim: released textures first (the GPU-dirty one stays), then the idle.
    tex_t rel = texture(0x60300000), dirty = texture(0x60400000), idle = texture(0x60500000);
    ASSERT_NE(vk_texture_get(&rel), nullptr);
    ASSERT_NE(vk_texture_get(&dirty), nullptr);
    ASSERT_NE(vk_texture_get(&idle), nullptr);
    vk_texture_gpu_written(&dirty);
    vk_texture_release(&rel);
    vk_texture_release(&dirty);
    EXPECT_EQ(vk_texture_trim(1), 1u);
    EXPECT_EQ(at(0x60300000), nullptr) << "the oldest released one";
    EXPECT_NE(at(0x60500000), nullptr) << "one released texture was room enough";
    for (int i = 0; i < 65; i++)
        tex_epoch_advance();
    EXPECT_EQ(vk_texture_trim(UINT64_MAX), 1u);
    EXPECT_NE(at(0x60400000), nullptr) << "GPU-dirty: the only copy of its content";
    EXPECT_EQ(at(0x60500000), nullptr) << "idle mirrored, evicted";
    EXPECT_EQ(at(0x60100000), nullptr) << "idle by now too";
    EXPECT_NE(at(0x60200000), nullptr) << "GPU-only stays";
}

TEST_F(Released, ATextureUsedInTheSubmissionBeingRecordedGoesOnlyAfterIt)
{
    vk_sync_start();
    vk_astc_store_check_wait();   // its test images are deferred destructions too
    tex_t now = texture(0x70000000, 16, 0), before = texture(0x70100000, 16, 0);
    ASSERT_NE(vk_texture_get(&before), nullptr);
    vk_texture_lock();
    tex_epoch_advance();
    vk_texture_unlock();
    ASSERT_NE(vk_texture_get(&now), nullptr);
    vk_upload_flush(1);
    vk_mem_collect();
    int pending0 = dead_pending();

    // Used in an earlier submission: gone at the next collection.
    vk_texture_release(&before);
    EXPECT_EQ(vk_texture_trim(1), 1u);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), pending0);

    // Used now: its image waits for the next submission to complete.
    vk_texture_release(&now);
    EXPECT_EQ(vk_texture_trim(1), 1u);
    EXPECT_EQ(at(0x70000000), nullptr) << "out of the indexes at once";
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), pending0 + 1);
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, 1ull << 62), 1);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), pending0);
}

// On a heap capped at 512 MiB, filled with mirrored textures until VMA's
// figures are over the pass's marks: only textures unused for more than the
// QELT_TEX_PRESSURE threshold go, even when they free less than the pass
// wants (the amount it wants is checked by the pure plan tests).
struct PressureOnACappedHeap : Released {
    void SetUp() override
    {
        setenv("QELT_GPU_MEM_LIMIT", "512", 1);
        setenv("QELT_TEX_PRESSURE", "3000", 1);
        setenv("QELT_VRAM_HEADROOM", "0", 1);   // no block made ahead behind the test's back
        Released::SetUp();
    }
    void TearDown() override
    {
        Released::TearDown();
        unsetenv("QELT_GPU_MEM_LIMIT");
        unsetenv("QELT_TEX_PRESSURE");
        unsetenv("QELT_VRAM_HEADROOM");
    }
};

Heaps heaps()
{
    VkCtx* c = vk_ctx();
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    Heaps h{};
    for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
        if (c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            h.blocks += b[i].statistics.blockBytes;
            h.allocs += b[i].statistics.allocationBytes;
            h.budget += b[i].budget;
            h.usage += b[i].usage;
        }
    return h;
}

TEST_F(PressureOnACappedHeap, OnlyTexturesIdleLongerThanTheThresholdAreEvicted)
{
    if (!vk_ctx()->mem_cap_mib)
        GTEST_SKIP() << "no memory cap on this device";
    const uint64_t MiB = 1ull << 20;
    // Old ones first, 3001 submits ago; then new ones until over the marks.
    const uint64_t base = 0x40000000, step = 0x1000000;   // 16 MiB images
    int n_old = 0, n = 0;
    for (; n_old < 3; n_old++, n++) {
        tex_t t = texture(base + n * step, 2048);
        ASSERT_NE(vk_texture_get(&t), nullptr) << n;
    }
    vk_texture_lock();
    for (int i = 0; i < 3001; i++)
        tex_epoch_advance();
    vk_texture_unlock();
    for (;; n++) {
        Heaps h = heaps();
        uint64_t pct = h.budget / 100;
        if (h.blocks > 90 * pct && h.allocs > 80 * pct + 64 * MiB)
            break;
        ASSERT_LT(n, 40) << "the heap never filled";
        tex_t t = texture(base + n * step, 2048);
        ASSERT_NE(vk_texture_get(&t), nullptr) << n;
    }
    Heaps h = heaps();
    ASSERT_GT(h.allocs - 80 * (h.budget / 100), 3 * 16 * MiB) << "the old ones alone are not enough";
    // The pass runs on submit epochs that are multiples of 8.
    vk_texture_lock();
    while ((tex_submit_epoch() + 1) % 8)
        tex_epoch_advance();
    vk_texture_unlock();
    std::string err = capture_stderr([&] { vk_texture_new_submit(); });
    EXPECT_NE(err.find("VRAM pressure eviction on (QELT_TEX_PRESSURE: idle 3000 submits"), std::string::npos) << err;
    EXPECT_NE(err.find("vk: VRAM pressure: blocks"), std::string::npos) << err;
    int gone = 0;
    for (int i = 0; i < n; i++) {
        int missing = at(base + i * step) == nullptr;
        if (i >= n_old)
            EXPECT_FALSE(missing) << "texture " << i << " was used recently";
        gone += missing;
    }
    EXPECT_EQ(gone, n_old) << err;
}

}  // namespace
