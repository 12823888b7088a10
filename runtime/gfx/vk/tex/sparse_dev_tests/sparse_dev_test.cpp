// Sparse textures on lavapipe's sparse residency: slots shared by physical
// page, unbinding on unmap, merged binds, the unordered mode, capture dump
// and load, and the two lock-order faults (each in a child process with a
// time limit, so that a deadlock fails the test instead of hanging it).
// lavapipe does not promise zeros from unbound tiles, so residency is read
// from the image's block table, and texels only from bound tiles.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "dev_fixture/tex_dev_fixture.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_sparse_int.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_knobs.h"

namespace {

using tex_dev::MiB;
constexpr uint64_t KiB = 1024;
constexpr uint64_t kPhysAddr = 0x8500000000ull, kVirtAddr = 0x8600000000ull;
constexpr uint32_t kPhysPages = 16, kVirtPages = 32;

struct Sparse : ::testing::Test {
    uint64_t heap = 0;
    pool_t phys{}, virt{};
    long errors0 = 0;
    std::vector<tex_t*> texs;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        mem_test_modules(tex_dev::kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        // Submission values go on from an earlier test's device: the start
        // brings this device's timeline up to them, as the back end's start
        // does before any bind waits on it.
        vk_sync_start();
        vksp::settings_reset();
        phys = pool(0x189, kPhysAddr, kPhysPages * 64 * KiB, heap + 8 * MiB);
        virt = pool(0x2A1, kVirtAddr, kVirtPages * 64 * KiB, 0);
        ASSERT_EQ(vk_pool_init(&phys), 1);
        ASSERT_EQ(vk_pool_init(&virt), 1);
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        for (tex_t* t : texs) {
            vk_texture_release(t);
            delete t;
        }
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_pool_fini(&virt);
        vk_pool_fini(&phys);
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }

    static pool_t pool(uint32_t flags, uint64_t addr, uint64_t size, uint64_t game)
    {
        pool_t p{};
        p.magic = NVN_MAGIC_POOL;
        p.flags = flags;
        p.mem = (uint8_t*)(uintptr_t)addr;
        p.size = size;
        p.game_mem = (uint8_t*)(uintptr_t)game;
        p.span = size;
        return p;
    }
    // Virtual pages [vpage, vpage+n) onto physical pages from ppage (-1: unmap).
    void map(uint32_t vpage, uint32_t n, int ppage)
    {
        nvn_mapping_t m{};
        m.physical_pool = ppage < 0 ? nullptr : &phys;
        m.physical_offset = ppage < 0 ? 0 : (int64_t)ppage * 64 * KiB;
        m.virtual_offset = (int64_t)vpage * 64 * KiB;
        m.size = (uint64_t)n * 64 * KiB;
        ASSERT_EQ(vk_pool_map_virtual(&virt, 1, &m), 1);
    }
    // A sparse texture of one level at virtual page vpage, RGBA8 (NVN format
    // 37) unless fmt says otherwise.
    const VkTexImage* tex(uint32_t vpage, uint32_t w, uint32_t h, uint64_t serial, tex_t** out = nullptr,
                          int fmt = 37)
    {
        tex_t* t = new tex_t{};
        t->magic = NVN_MAGIC_TEX;
        t->d.target = 1;
        t->d.format = fmt;
        t->d.flags = 0x20;
        t->d.width = w;
        t->d.height = h;
        t->d.depth = 1;
        t->d.levels = 1;
        nvn_tex_layout(&t->d, &t->L);
        t->pool = &virt;
        t->off = (int64_t)vpage * 64 * KiB;
        t->mem = virt.mem + t->off;
        t->serial = serial;
        texs.push_back(t);
        if (out)
            *out = t;
        return vk_texture_get(t);
    }
    static int64_t slots()
    {
        int64_t s, f, h;
        vk_sparse_counts(&s, &f, &h);
        return s;
    }
    // Empty submissions and a finish: every fence so far done, every reap run.
    static void settle()
    {
        for (int i = 0; i < 3; i++)
            vk_sync_submit(nullptr, 0);
        vk_sync_finish();
    }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

TEST_F(Sparse, TexturesOverOnePhysicalPageShareTheSlotAndTexels)
{
    map(0, 1, 3);
    map(4, 1, 3);   // a second virtual page over the same physical page
    map(8, 1, 5);   // and one over another
    int64_t s0 = slots();
    tex_t *ta, *tb;
    const VkTexImage* a = tex(0, 128, 128, 1, &ta);
    const VkTexImage* b = tex(4, 128, 128, 2, &tb);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(vk_sparse_is(a->image) && vk_sparse_is(b->image));
    EXPECT_EQ(slots(), s0 + 1) << "one slot for one physical page";
    ASSERT_TRUE(tex(8, 128, 128, 3));
    EXPECT_EQ(slots(), s0 + 2);
    // R32_SFLOAT (NVN format 10) over the first page: same page, another format.
    const VkTexImage* f = tex(0, 128, 128, 4, nullptr, 10);
    ASSERT_TRUE(f && vk_sparse_is(f->image));
    EXPECT_EQ(slots(), s0 + 3) << "another format, another slot";

    std::vector<uint8_t> src = pattern(64 * KiB, 1);
    NVNcopyRegion whole{0, 0, 0, 128, 128, 1};
    vk_write_texels(ta, nullptr, &whole, src.data(), 512, 64 * KiB);
    vk_upload_flush(1);
    EXPECT_EQ(tex_dev::raw_level(b, 0, 0, 128, 128, 4), src) << "b sees what was written through a";
}

TEST_F(Sparse, UnmappedPageIsUnboundAfterTheNextOrderAndItsSlotReaped)
{
    map(0, 1, 2);
    int64_t s0 = slots();
    const VkTexImage* a = tex(0, 128, 128, 1);
    ASSERT_TRUE(a && vk_sparse_is(a->image));
    vk_upload_flush(1);
    ASSERT_EQ(vksp::block_state(a->image, 0), 1) << "bound and flushed";
    map(0, 1, -1);
    EXPECT_EQ(vksp::block_state(a->image, 0), 2) << "unbound, bind pending";
    vk_queue_lock();
    vk_sparse_order(0, 2);
    vk_queue_unlock();
    EXPECT_EQ(vksp::block_state(a->image, 0), 0) << "the unbind was made";
    int64_t blocks, binds;
    vksp::last_flush(&blocks, &binds);
    EXPECT_EQ(blocks, 1);
    settle();
    EXPECT_EQ(slots(), s0) << "the dead slot is freed once its fence passed";
}

TEST_F(Sparse, RemappingBeforeTheReapKeepsTheSlotAndItsTexels)
{
    map(0, 1, 2);
    tex_t* ta;
    const VkTexImage* a = tex(0, 128, 128, 1, &ta);
    ASSERT_TRUE(a);
    std::vector<uint8_t> src = pattern(64 * KiB, 2);
    NVNcopyRegion whole{0, 0, 0, 128, 128, 1};
    vk_write_texels(ta, nullptr, &whole, src.data(), 512, 64 * KiB);
    vk_upload_flush(1);
    int64_t s1 = slots();
    map(0, 1, -1);
    map(0, 1, 2);   // back before any fence passed
    EXPECT_EQ(slots(), s1);
    vk_upload_flush(1);
    settle();
    EXPECT_EQ(slots(), s1) << "still bound: not reaped";
    EXPECT_EQ(tex_dev::raw_level(a, 0, 0, 128, 128, 4), src);
}

TEST_F(Sparse, EightTilesOfARowAreOneBind)
{
    map(0, 8, 0);   // eight distinct physical pages
    const VkTexImage* a = tex(0, 1024, 128, 1);
    ASSERT_TRUE(a && vk_sparse_is(a->image));
    vk_queue_lock();
    vk_sparse_order(0, 2);
    vk_queue_unlock();
    int64_t blocks, binds;
    vksp::last_flush(&blocks, &binds);
    EXPECT_EQ(blocks, 8);
    EXPECT_EQ(binds, 1);
}

TEST_F(Sparse, UnorderedModeBindsOnlyForTheSubmissionWhichWaitsOnTheBinarySemaphore)
{
    setenv("QELT_SPARSE_ORDER", "0", 1);
    vk_tex_knobs_read();
    vksp::settings_reset();
    map(0, 1, 1);
    const VkTexImage* a = tex(0, 128, 128, 1);
    ASSERT_TRUE(a && vk_sparse_is(a->image));
    vk_queue_lock();
    VkSparseOrder o0 = vk_sparse_order(0, 0);
    VkSparseOrder o2 = vk_sparse_order(0, 2);
    vk_queue_unlock();
    EXPECT_FALSE(o0.wsem || o0.ssem || o0.wait || o0.signal);
    EXPECT_FALSE(o2.wsem || o2.ssem || o2.wait || o2.signal);
    EXPECT_EQ(vksp::block_state(a->image, 0), 3) << "nothing bound by binds 0 and 2";
    vk_upload_flush(1);
    EXPECT_EQ(vksp::block_state(a->image, 0), 3) << "nor by an upload flush";

    uint64_t fence = vk_sync_issued() + 1;
    vk_queue_lock();
    VkSparseOrder o1 = vk_sparse_order(fence, 1);
    EXPECT_EQ(vksp::block_state(a->image, 0), 1);
    EXPECT_TRUE(o1.wsem);
    EXPECT_FALSE(o1.ssem);
    EXPECT_EQ(o1.wait, 0u);
    // The wait the submission adds: it consumes the bind's signal.
    VkPipelineStageFlags st = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &o1.wsem;
    si.pWaitDstStageMask = &st;
    EXPECT_EQ(vkQueueSubmit(vk_ctx()->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    VkSparseOrder again = vk_sparse_order(fence, 1);
    // The queue is the device's, which the ASTC and upload threads submit
    // to at any time: waited for under its lock too.
    vkQueueWaitIdle(vk_ctx()->gfx_queue);
    vk_queue_unlock();
    EXPECT_FALSE(again.wsem) << "a bind's semaphore is waited for once";
    unsetenv("QELT_SPARSE_ORDER");
    vk_tex_knobs_read();
    vksp::settings_reset();
}

TEST_F(Sparse, DumpThenLoadRestoresAReapedSlot)
{
    map(0, 1, 4);
    tex_t* ta;
    const VkTexImage* a = tex(0, 128, 128, 1, &ta);
    ASSERT_TRUE(a);
    std::vector<uint8_t> src = pattern(64 * KiB, 3);
    NVNcopyRegion whole{0, 0, 0, 128, 128, 1};
    vk_write_texels(ta, nullptr, &whole, src.data(), 512, 64 * KiB);
    vk_upload_flush(1);
    vk_sparse_written(a->image, 0, 0, 1, 0, 0, 0, 0);
    std::map<std::string, std::vector<uint8_t>> cap;
    uint64_t bytes = vk_sparse_dump(
        [](const void* key, uint32_t klen, const void* data, uint64_t n, void* ctx) {
            auto* m = (std::map<std::string, std::vector<uint8_t>>*)ctx;
            (*m)[std::string((const char*)key, klen)] =
                std::vector<uint8_t>((const uint8_t*)data, (const uint8_t*)data + n);
        },
        &cap);
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(bytes, 64 * KiB);
    EXPECT_EQ(cap.begin()->second, src);

    // The slot dies and is reaped; its memory is handed out again zeroed.
    map(0, 1, -1);
    vk_upload_flush(1);
    settle();
    for (auto& [k, v] : cap)
        vk_sparse_load(k.data(), (uint32_t)k.size(), v.data(), v.size());
    map(0, 1, 4);
    vk_upload_flush(1);
    EXPECT_EQ(tex_dev::raw_level(a, 0, 0, 128, 128, 4), src) << "the captured content, not a zero fill";
}

using SparseDeathTest = Sparse;

// A thread holding the upload batch and the queue lock takes sp_lock (as a
// flush does, through the submission parts); another makes a new slot block
// meanwhile. The block's zero fill waits for the batch outside sp_lock.
TEST_F(SparseDeathTest, NewBlockZeroFillDoesNotDeadlockAFlush)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread watchdog([] {
                sleep(10);
                _exit(3);
            });
            watchdog.detach();
            const VkTexImage* a = tex(0, 128, 128, 1);
            if (!a)
                _exit(4);
            std::atomic<int> holding{0};
            std::thread flusher([&] {
                vk_upload_begin();
                vk_queue_lock();
                holding = 1;
                usleep(300 * 1000);   // the mapping thread makes its block meanwhile
                vk_sparse_order(0, 2);
                vk_queue_unlock();
                vk_upload_end();
            });
            while (!holding)
                usleep(1000);
            map(0, 1, 6);   // the first mapped page: a new block
            flusher.join();
            vk_upload_flush(1);
            _exit(slots() == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// A reap queued behind a slow completion callback at the newest fence: the
// dump waits for the GPU before it takes sp_lock, which the reap needs.
TEST_F(SparseDeathTest, DumpWaitsForTheGpuBeforeTakingTheLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread watchdog([] {
                sleep(10);
                _exit(3);
            });
            watchdog.detach();
            map(0, 1, 7);
            const VkTexImage* a = tex(0, 128, 128, 1);
            if (!a)
                _exit(4);
            vk_upload_flush(1);
            map(0, 1, -1);   // the slot dies; its reap goes at the next fence
            uint64_t next = vk_sync_issued() + 1;
            vk_completion_add(next, [](void*) { usleep(300 * 1000); }, nullptr);
            vk_sync_submit(nullptr, 0);
            vk_sparse_dump([](const void*, uint32_t, const void*, uint64_t, void*) {}, nullptr);
            _exit(slots() == 0 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
