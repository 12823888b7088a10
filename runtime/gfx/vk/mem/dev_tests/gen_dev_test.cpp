// Page generations over the real write watch of a 64 MiB guest heap: CPU
// writes found page by page, host writes stamped, full answers asked again,
// writes made while another thread holds the generation lock, and an idle
// region frozen until the CPU writes it. Every test runs in its own process.
#include <gtest/gtest.h>
#include <stdint.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20, kRegion = 2 * MiB;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

void touch(uint64_t a) { *(volatile uint8_t*)a = (uint8_t)(*(volatile uint8_t*)a + 1); }

struct GenWatchTest : ::testing::Test {
    uint64_t heap = 0, base = 0;   // base: 2 MiB-aligned, 32 MiB inside the heap

    void SetUp() override
    {
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_watch_init(), 1);
        base = (heap + kRegion - 1) & ~(kRegion - 1);
        for (uint64_t a = base; a < base + 32 * MiB; a += kPage)
            touch(a);
        uint64_t p[1024];
        while (mem_written_pages(heap, 64 * MiB, p, 1024) == 1024) {
        }
        freeze_idle = 0;
    }
    void TearDown() override { gen_reset(); }
};

} // namespace

TEST_F(GenWatchTest, CpuWritesArePageExactAndHostWritesAreSeen)
{
    uint64_t g0 = 0, g1 = 0, g2 = 0, g3 = 0;
    EXPECT_EQ(vk_mem_changed(base, 256 * 1024, 0, &g0), 0);
    touch(base + 0x8000);
    EXPECT_EQ(vk_mem_changed(base + 0x7000, kPage, g0, &g1), 0) << "the page before";
    EXPECT_EQ(vk_mem_changed(base + 0x9000, kPage, g0, &g1), 0) << "the page after";
    EXPECT_EQ(vk_mem_changed(base + 0x8000, kPage, g0, &g1), 1);
    EXPECT_EQ(vk_mem_changed(base, 256 * 1024, g1, &g2), 0) << "nothing written since";
    EXPECT_EQ(vk_mem_changed(base, 256 * 1024, g0, &g3), 1) << "the stamp stays for an older since";
    vk_guest_written(base + 0x9000, 4);
    EXPECT_EQ(vk_mem_changed(base + 0x9000, kPage, g3, &g3), 1);
    EXPECT_EQ(vk_mem_changed(MEM_KERNEL_BASE, kPage, 0, &g3), -1) << "the kernel region is not watched";
}

TEST_F(GenWatchTest, FullAnswersAreAskedAgain)
{
    uint64_t since = 0, now = 0, p[16];
    vk_mem_changed(base, 8 * MiB, 0, &since);
    for (uint64_t i = 0; i < 1500; i++)
        touch(base + i * kPage);
    EXPECT_EQ(vk_mem_changed(base, 8 * MiB, since, &now), 1);
    EXPECT_EQ(mem_written_pages(base, 8 * MiB, p, 16), 0u) << "the check left written pages in the watch";
    uint64_t later = 0;
    EXPECT_EQ(vk_mem_changed(base + 1499 * kPage, kPage, since, &later), 1) << "page 1,500 was stamped";
    EXPECT_EQ(vk_mem_changed(base + 1400 * kPage, 100 * kPage, now, &later), 0);
}

struct Holder {
    PlatEvent held, release;
};

void hold(void* arg)
{
    Holder* h = (Holder*)arg;
    gen_lock_x();
    plat_event_set(&h->held);
    plat_event_wait(&h->release);
    plat_mutex_unlock(&gen_lock);
}

TEST_F(GenWatchTest, AWriteUnderAnotherThreadsLockIsSeenAtTheNextCheck)
{
    uint64_t since = 0, now = 0, p[16];
    vk_mem_changed(base, 4 * MiB, 0, &since);
    Holder h{};
    plat_event_init(&h.held, 1, 0);
    plat_event_init(&h.release, 1, 0);
    PlatThread* t = plat_thread_new(hold, &h, "gen holder");
    plat_event_wait(&h.held);
    // The host writes guest bytes and says so while the lock is held; the
    // watch's own record of the page is taken by someone else meanwhile.
    touch(base + kRegion + 0x3000);
    vk_guest_written(base + kRegion + 0x3000, 1);
    EXPECT_EQ(mem_written_pages(base, 4 * MiB, p, 16), 1u);
    plat_event_set(&h.release);
    plat_thread_join(t);
    EXPECT_EQ(vk_mem_changed(base + kRegion, kRegion, since, &now), 1);
    EXPECT_EQ(vk_mem_changed(base + kRegion, kRegion, now, &now), 0);
}

TEST_F(GenWatchTest, AnIdleRegionIsFrozenUntilTheCpuWritesIt)
{
    freeze_idle = 2;
    const uint64_t r = base >> GEN_REGION_SHIFT;
    uint64_t since = 0, now = 0;
    vk_mem_changed(base, 2 * kRegion, 0, &since);
    for (int k = 0; k < 3; k++) {
        gen_lock_x();
        uint32_t e = ++ww_ep;
        ww_who = 3;
        snap_regions(r, r + 1, e);
        if (k == 2)
            freeze_pass();
        plat_mutex_unlock(&gen_lock);
        if (k == 0)
            touch(base + kRegion + 0x5000);   // region r + 1 is not idle
    }
    EXPECT_EQ(mem_frozen(base), 1);
    EXPECT_EQ(mem_frozen(base + kRegion), 0);
    EXPECT_EQ(vk_mem_changed(base, kRegion, since, &now), 0);
    touch(base + 0x6000);   // faults once and thaws the block
    EXPECT_EQ(mem_frozen(base), 0);
    EXPECT_EQ(vk_mem_changed(base + 0x6000, kPage, now, &now), 1);
    EXPECT_EQ(vk_mem_changed(base + kRegion + 0x5000, kPage, since, &now), 1);
}
