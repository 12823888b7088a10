// The spill sweep over real guest memory and a real device: which lazy pools
// it spills and when, its pacing, and pools that change between its candidate
// list and their steps. Spilled pages come back on the next touch.
#include <stdio.h>

#include <string>

#include "dev_fixture/zcspill.h"
#include "run.h"

namespace {

using namespace zcspill;

// ---- pacing ----------------------------------------------------------------------

TEST(SpillPace, PauseAfterAStepIsTheRateDueTimeInWholeMilliseconds)
{
    const uint64_t ms = 1000000;
    struct Row {
        const char* what;
        uint64_t now_after_start, total;
        uint32_t mib_s, pause;
    } rows[] = {
        {"64 MiB at 32 MiB/s, no time spent", 0, 64 * MiB, 32, 2000},
        {"2 MiB at 32 MiB/s: 62.5 ms rounds up", 0, 2 * MiB, 32, 63},
        {"2 MiB after 60 ms", 60 * ms, 2 * MiB, 32, 3},
        {"due within 1 ms: no pause", 62 * ms, 2 * MiB, 32, 0},
        {"already late", 100 * ms, 2 * MiB, 32, 0},
        {"no rate limit", 0, 64 * MiB, 0, 0},
        {"nothing spilled yet", 0, 0, 32, 0},
        {"1 TiB at 1 MiB/s does not overflow", 0, 1ull << 40, 1, 1048576000},
    };
    const uint64_t start = 5000 * ms;
    for (const Row& r : rows)
        EXPECT_EQ(spill_pace_ms(start, start + r.now_after_start, r.total, r.mib_s), r.pause) << r.what;

    // A sweep of 32 steps of 2 MiB that take no time, sleeping as told: 2 s.
    uint64_t now = start, total = 0;
    for (int i = 0; i < 32; i++) {
        total += 2 * MiB;
        now += spill_pace_ms(start, now, total, 32) * ms;
    }
    EXPECT_GE(now - start, 2000 * ms);
    EXPECT_LE(now - start, 2001 * ms);
}

// ---- sweeps --------------------------------------------------------------------

struct Spill : Device {
    void SetUp() override
    {
        setenv("QELT_MEM_SPILL", "1", 1);
        Device::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            ASSERT_EQ(mem_spill_on(), 1) << "spilling needs the write watch and a scratch file in /tmp";
    }
    // Writes the pattern over [off, off+size); the page generation before.
    uint64_t fill(uint64_t off, uint64_t size)
    {
        uint64_t g0 = 0;
        vk_mem_changed(heap + off, size, 0, &g0);
        for (uint64_t i = 0; i < size; i++)
            g(off)[i] = pattern(off + i);
        return g0;
    }
    // A lazy pool over [off, off+size) holding the pattern.
    pool_t* pool(uint64_t off, uint64_t size, uint32_t flags)
    {
        fill(off, size);
        return init(off, size, flags);
    }
    bool intact(uint64_t off, uint64_t size)
    {
        for (uint64_t i = 0; i < size; i++)
            if (((volatile uint8_t*)g(off))[i] != pattern(off + i))
                return false;
        return true;
    }
};

// Waits up to 10 s for the spilled page count to reach want; the clock then.
uint64_t wait_spilled(int64_t want)
{
    uint64_t t0 = plat_now_ns();
    while (mem_spill_pages() < want && plat_now_ns() - t0 < 10000000000ull)
        plat_sleep_ms(2);
    return plat_now_ns();
}

// QELT_MEM_SPILL_ANY and the pages expected out: the CPU_NO_ACCESS pool's
// 512, plus the CPU-visible pool's 512 with a non-zero number.
struct SpillThread : Spill, ::testing::WithParamInterface<std::pair<const char*, int64_t>> {
    void SetUp() override
    {
        setenv("QELT_MEM_SPILL_SWEEP_MS", "50", 1);
        setenv("QELT_MEM_SPILL_AGE_MS", "600", 1);
        setenv("QELT_MEM_SPILL_ANY", GetParam().first, 1);
        Spill::SetUp();
    }
};

TEST_P(SpillThread, OldLazyPoolsAreSpilledAtTheFirstSweepAfterTheirAgeAndComeBack)
{
    const int64_t want = GetParam().second;
    // Filled first, so that the pools are born together.
    uint64_t since = fill(8 * MiB, 2 * MiB);
    fill(16 * MiB, 2 * MiB);
    fill(24 * MiB, 2 * MiB);
    uint64_t t0 = plat_now_ns();
    init(8 * MiB, 2 * MiB, CPU_NO_ACCESS);
    init(16 * MiB, 2 * MiB, CPU_CACHED);
    init(24 * MiB, 2 * MiB, CPU_NO_ACCESS);
    ASSERT_NE(back(live.back()), nullptr);   // backed: never a candidate
    uint64_t first = 0;
    std::string log = capture_stderr([&] {
        first = wait_spilled(1);
        wait_spilled(want);
        plat_sleep_ms(300);   // six more sweeps find nothing new
    });
    EXPECT_GE((first - t0) / 1e6, 599.0) << "spilled before the pool was 600 ms old";
    ASSERT_EQ(mem_spill_pages(), want) << log;
    // One line per sweep that spilled (the pools may fall into two), none for the others.
    EXPECT_LE(count_in(log, "mem: spill:"), 2) << log;
    char line[64];
    snprintf(line, sizeof line, "mem: spill: %.1f MiB out now (+", want * 4096 / 1048576.0);
    size_t last = log.rfind("mem: spill:");
    EXPECT_TRUE(last != std::string::npos && log.compare(last, strlen(line), line) == 0) << log;

    // The game's writes before the spill still count as writes, and every byte comes back.
    EXPECT_EQ(vk_mem_changed(heap + 8 * MiB, 2 * MiB, since, nullptr), 1);
    EXPECT_TRUE(intact(8 * MiB, 2 * MiB));
    EXPECT_TRUE(intact(16 * MiB, 2 * MiB));
}

INSTANTIATE_TEST_SUITE_P(Any, SpillThread,
                         ::testing::Values(std::make_pair("", 512), std::make_pair("0", 512),
                                           std::make_pair("1", 1024), std::make_pair("7", 1024)));

// Sweeps run by the test itself: the thread's period is an hour.
struct SpillNow : Spill {
    void SetUp() override
    {
        setenv("QELT_MEM_SPILL_SWEEP_MS", "3600000", 1);
        setenv("QELT_MEM_SPILL_AGE_MS", "0", 1);
        Spill::SetUp();
    }
};

TEST_F(SpillNow, TheSweepKeepsToTheRate)
{
    setenv("QELT_MEM_SPILL_MIB_S", "16", 1);
    vk_mem_knobs_read();
    pool(8 * MiB, 8 * MiB, CPU_NO_ACCESS);
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(spill_sweep(), 8 * MiB);
    double ms = (plat_now_ns() - t0) / 1e6;
    EXPECT_GE(ms, 499.0) << "8 MiB at 16 MiB/s takes half a second";
    EXPECT_EQ(mem_spill_pages(), 2048);
    EXPECT_TRUE(intact(8 * MiB, 8 * MiB));
}

pool_t* g_backed;
pool_t* g_gone;

// Between the candidate list and the steps: one pool is backed (its first
// GPU use), another finalized.
void change_pools(void)
{
    VkMemSpan s;
    EXPECT_EQ(vk_mem_resolve((uint64_t)(uintptr_t)g_backed->mem, 16, &s), 1);
    vk_pool_fini(g_gone);
}

TEST_F(SpillNow, APoolBackedOrFinalizedAfterTheListIsSkipped)
{
    g_backed = pool(8 * MiB, 4 * MiB, CPU_NO_ACCESS);
    pool(16 * MiB, 2 * MiB, CPU_NO_ACCESS);
    g_gone = pool(24 * MiB, 2 * MiB, CPU_NO_ACCESS);
    spill_test_listed = change_pools;
    uint64_t bytes = 0;
    std::string log = capture_stderr([&] { bytes = spill_sweep(); });
    spill_test_listed = nullptr;
    EXPECT_EQ(bytes, 2 * MiB);
    EXPECT_EQ(mem_spill_pages(), 512);
    EXPECT_NE(log.find("(+2.0 this sweep, 3 pools"), std::string::npos) << log;
    EXPECT_EQ(plat_mem_resident(g(8 * MiB), 4 * MiB), (int64_t)(4 * MiB)) << "the backed pool lost pages";
    EXPECT_TRUE(intact(8 * MiB, 4 * MiB));
    EXPECT_TRUE(intact(16 * MiB, 2 * MiB));
}

pool_t* g_shrunk;
pool_t* g_after;

// Between the list and the steps the pool is initialized again at a quarter
// of its size, and a CPU-visible pool is backed right after its new end.
void shrink_pool(void)
{
    g_shrunk->size = MiB;
    EXPECT_EQ(vk_pool_init(g_shrunk), 1);
    EXPECT_EQ(vk_pool_init(g_after), 1);
    VkMemSpan s;
    EXPECT_EQ(vk_mem_resolve((uint64_t)(uintptr_t)g_after->mem, 16, &s), 1);
}

TEST_F(SpillNow, APoolInitializedAgainSmallerIsSpilledOnlyUpToItsNewEnd)
{
    g_shrunk = pool(8 * MiB, 4 * MiB, CPU_NO_ACCESS);
    fill(9 * MiB, MiB);
    g_after = new pool_t{};
    g_after->magic = NVN_MAGIC_POOL;
    g_after->flags = CPU_CACHED;
    g_after->mem = g(9 * MiB);
    g_after->size = MiB;
    live.push_back(g_after);
    spill_test_listed = shrink_pool;
    uint64_t bytes = spill_sweep();
    spill_test_listed = nullptr;
    EXPECT_EQ(bytes, MiB);
    EXPECT_EQ(plat_mem_resident(g(9 * MiB), MiB), (int64_t)MiB) << "the backed neighbour lost pages";
    EXPECT_TRUE(intact(8 * MiB, 2 * MiB));
}

// A lazy pool over the pages of a live zero-copy pool: the GPU uses them, so
// they are never spilled.
struct SpillZc : SpillNow {
    void SetUp() override
    {
        setenv("QELT_UDMABUF", "1", 1);
        plat_shared_set_udmabuf(&kMemfdOps);
        SpillNow::SetUp();
    }
    void TearDown() override
    {
        SpillNow::TearDown();
        plat_shared_set_udmabuf(nullptr);
    }
};

TEST_F(SpillZc, PagesOfALiveArenaPoolAreLeftAlone)
{
    pool_t* a = pool(8 * MiB, 2 * MiB, CPU_CACHED);
    ASSERT_NE(back(a), nullptr);
    ASSERT_NE(back(a)->zc, 0);
    pool(8 * MiB, 2 * MiB, CPU_NO_ACCESS);    // lazy, over a's pages
    pool(16 * MiB, 2 * MiB, CPU_NO_ACCESS);   // lazy elsewhere
    EXPECT_EQ(spill_sweep(), 2 * MiB);
    EXPECT_EQ(plat_mem_resident(g(8 * MiB), 2 * MiB), (int64_t)(2 * MiB));
    EXPECT_TRUE(intact(8 * MiB, 2 * MiB));
}

// The same for a lazy pool over the pages of a live host-memory import (no
// shadows): the import's memory is the guest's pages.
struct SpillImport : SpillNow {
    void SetUp() override
    {
        setenv("QELT_SHADOW", "0", 1);
        SpillNow::SetUp();
    }
};

TEST_F(SpillImport, PagesOfALiveImportAreLeftAlone)
{
    if (!vk_ctx() || !vk_ctx()->has_emh)
        GTEST_SKIP() << "no VK_EXT_external_memory_host";
    pool_t* a = pool(8 * MiB, 2 * MiB, CPU_CACHED);
    ASSERT_NE(back(a), nullptr);
    ASSERT_NE(back(a)->mem, VK_NULL_HANDLE) << "not a host-memory import";
    pool(9 * MiB, 2 * MiB, CPU_NO_ACCESS);    // lazy, half over a's pages
    pool(16 * MiB, 2 * MiB, CPU_NO_ACCESS);   // lazy elsewhere
    EXPECT_EQ(spill_sweep(), 2 * MiB);
    EXPECT_EQ(plat_mem_resident(g(8 * MiB), 3 * MiB), (int64_t)(3 * MiB));
}

}  // namespace
