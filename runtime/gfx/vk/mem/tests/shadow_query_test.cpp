// The shadow sync's write-watch queries over a model of the write watch
// (written pages in one watched window, frozen blocks): hot pools are peeked
// for 32 syncs after being found written in 4 of their last 8, a pool in
// frozen blocks costs no query, a pool outside the window is untracked.
#include <gtest/gtest.h>
#include <stdint.h>

#include <set>

#include "gfx/vk/mem/vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096, kRegion = 2ull << 20;
constexpr uint64_t W = 64ull << 30, kWatched = 256ull << 20;

struct Model {
    std::set<uint64_t> written;
    std::set<uint64_t> frozen;
    int queries = 0, peeks = 0;
} M;

uint64_t answer(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, bool reset)
{
    M.queries++;
    M.peeks += !reset;
    if (addr < W || addr + size > W + kWatched)
        return ~0ull;
    uint64_t n = 0;
    auto it = M.written.lower_bound(addr);
    while (it != M.written.end() && *it < addr + size && n < max) {
        pages[n++] = *it;
        it = reset ? M.written.erase(it) : std::next(it);
    }
    return n;
}
uint64_t m_written(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return answer(a, s, p, max, true); }
uint64_t m_peek(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return answer(a, s, p, max, false); }
int m_frozen(uint64_t a) { return M.frozen.count(a & ~(kRegion - 1)) != 0; }
int m_freeze(uint64_t) { return 0; }
const GenWatch kModel = {m_written, m_peek, m_frozen, m_freeze};

struct ShadowQuery : ::testing::Test {
    void SetUp() override
    {
        M = Model{};
        gen_test_watch(&kModel);
    }
    void TearDown() override
    {
        gen_test_watch(nullptr);
        gen_reset();
    }
};

PoolRec pool(uint64_t lo, uint64_t size)
{
    PoolRec r{};
    r.import_lo = lo;
    r.import_hi = lo + size;
    return r;
}

// One sync's query of r with hot pools on; returns tracked.
int query(PoolRec* r, int hot_on = 1)
{
    uint8_t tracked = 9;
    gen_lock_x();
    shadow_query_pools(&r, &tracked, 1, hot_on);
    plat_mutex_unlock(&gen_lock);
    return tracked;
}

} // namespace

TEST_F(ShadowQuery, APoolWrittenInFourOfEightSyncsIsPeekedForThirtyTwo)
{
    PoolRec r = pool(W, 64 * 1024);
    // Written in syncs 1, 3, 5 and 7 (not in a row): hot after the 7th.
    for (int s = 1; s <= 7; s++) {
        if (s % 2)
            M.written.insert(W + kPage);
        ASSERT_EQ(query(&r), 1);
        EXPECT_EQ(r.shot, s == 7 ? 32 : 0) << "sync " << s;
    }
    EXPECT_EQ(M.peeks, 0);
    // Hot: each of the next 32 syncs peeks, and a written page stays reported.
    for (int s = 0; s < 32; s++) {
        M.written.insert(W + 2 * kPage);
        ASSERT_EQ(query(&r), 1);
        EXPECT_EQ(M.written.count(W + 2 * kPage), 1u) << "a hot sync reset the page's watch";
    }
    EXPECT_EQ(M.peeks, 32);
    EXPECT_EQ(r.shot, 0);
    // Asked normally again.
    ASSERT_EQ(query(&r), 1);
    EXPECT_EQ(M.peeks, 32);
    EXPECT_EQ(M.written.count(W + 2 * kPage), 0u);
    // With hot pools off four finds in a row make nothing hot.
    PoolRec q = pool(W + 8 * kRegion, 64 * 1024);
    for (int s = 0; s < 6; s++) {
        M.written.insert(q.import_lo);
        query(&q, 0);
    }
    EXPECT_EQ(q.shot, 0);
}

TEST_F(ShadowQuery, FrozenBlocksCostNoQueryAndUnwatchedRangesAreUntracked)
{
    struct Row {
        const char* what;
        uint64_t lo, size;
        int frozen_blocks;   // leading 2 MiB blocks frozen
        int queries, tracked;
    } rows[] = {
        {"one block", W + 4 * kRegion, 64 * 1024, 0, 1, 1},
        {"all blocks frozen", W + 8 * kRegion, 2 * kRegion, 2, 0, 1},
        {"the first of three blocks frozen: one run", W + 16 * kRegion, 3 * kRegion, 1, 1, 1},
        {"outside the watched window", W + kWatched, 64 * 1024, 0, 1, 0},
    };
    for (const Row& r : rows) {
        M.frozen.clear();
        for (int b = 0; b < r.frozen_blocks; b++)
            M.frozen.insert(r.lo + (uint64_t)b * kRegion);
        PoolRec p = pool(r.lo, r.size);
        int q0 = M.queries;
        EXPECT_EQ(query(&p), r.tracked) << r.what;
        EXPECT_EQ(M.queries - q0, r.queries) << r.what;
    }
}
