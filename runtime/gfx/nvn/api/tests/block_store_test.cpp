// The block store's cache of large blocks: which kept block serves a request,
// what a new large block holds, and which blocks are kept when one is given back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

struct Kept {
    unsigned long long n = 0, hits = 0, made = 0;
    double mib = 0;
};
// The cache's figures as the census line tells them.
Kept kept()
{
    char line[1024];
    EXPECT_GT(nvn_cmd_census(line, sizeof line), 0);
    Kept k;
    const char* at = strstr(line, "large blocks kept for reuse ");
    EXPECT_NE(at, nullptr) << line;
    if (at) {
        EXPECT_EQ(sscanf(at, "large blocks kept for reuse %llu %lf MiB (%llu reused, %llu made;", &k.n, &k.mib, &k.hits,
                         &k.made),
                  4)
            << line;
    }
    return k;
}

// The cache is process-wide: each test starts by emptying it. Giving back 24
// fresh blocks pushes out whatever other tests left; taking them again empties it.
struct Blocks : ::testing::Test {
    std::vector<copy_prefix*> held;
    void SetUp() override
    {
        std::vector<copy_prefix*> v;
        for (int i = 0; i < 24; i++)
            v.push_back(block_get(256 * KiB));
        for (copy_prefix* p : v)
            block_put(p);
        for (int i = 0; i < 24 && kept().n; i++)
            hold(block_get(256 * KiB));
        ASSERT_EQ(kept().n, 0u) << "the block cache did not empty";
        for (copy_prefix* p : held)
            free(p);  // not through block_put: they would be kept again
        held.clear();
    }
    void TearDown() override
    {
        for (copy_prefix* p : held)
            free(p);
    }
    void hold(copy_prefix* p) { held.push_back(p); }
    // A new large block of exactly `cap` bytes (cap = n + n/8 rounded up to 64 KiB).
    static copy_prefix* make(uint64_t cap)
    {
        const uint64_t before = kept().made;
        copy_prefix* p = block_get(cap * 8 / 9 / 64 * 64);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(p->cap, cap) << "block_get made a block of another size";
        EXPECT_EQ(kept().made, before + 1);
        return p;
    }
};

TEST_F(Blocks, ALargeRequestGetsAnEighthMoreRoundedTo64KiB)
{
    struct Case {
        uint64_t n, cap;
    };
    for (Case k : {Case{256 * KiB, 320 * KiB}, Case{300 * KiB, 384 * KiB}, Case{448 * KiB, 512 * KiB},
                   Case{1 * MiB, 1152 * KiB}, Case{256 * KiB + 8, 320 * KiB}}) {
        const Kept before = kept();
        copy_prefix* p = block_get(k.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cap, k.cap) << k.n;
        EXPECT_EQ(p->def_offs, nullptr);
        EXPECT_EQ(p->def_n, 0u);
        EXPECT_EQ(kept().made, before.made + 1);
        memset(p + 1, 0xA5, p->cap);  // the whole capacity is usable
        free(p);
    }
    // Below 256 KiB the block has no capacity of its own and is never kept.
    copy_prefix* small = block_get(256 * KiB - 8);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->cap, 0u);
    block_put(small);
    EXPECT_EQ(kept().n, 0u);
}

TEST_F(Blocks, AKeptBlockServesRequestsUpToTwoThirdsOfItsSize)
{
    copy_prefix* b320 = make(320 * KiB);
    copy_prefix* b448 = make(448 * KiB);
    copy_prefix* b384 = make(384 * KiB);
    copy_prefix* b640 = make(640 * KiB);
    for (copy_prefix* p : {b640, b448, b320, b384})
        block_put(p);
    ASSERT_EQ(kept().n, 4u);
    auto ours = [&](copy_prefix* p) { return p == b320 || p == b384 || p == b448 || p == b640; };
    struct Case {
        uint64_t n;
        copy_prefix* want;  // null: a new block
    };
    // 250 KiB would fit 320 KiB but is no large request. 300 KiB fits every
    // block up to 450 KiB, the smallest first; 280 KiB not the 448 KiB one (above 420 KiB).
    for (Case k : {Case{250 * KiB, nullptr}, Case{300 * KiB, b320}, Case{300 * KiB, b384}, Case{280 * KiB, nullptr},
                   Case{300 * KiB, b448}, Case{640 * KiB, b640}, Case{256 * KiB, nullptr}}) {
        const Kept before = kept();
        copy_prefix* p = block_get(k.n);
        ASSERT_NE(p, nullptr);
        if (k.want) {
            EXPECT_EQ(p, k.want) << "request of " << k.n / KiB << " KiB";
            EXPECT_EQ(kept().hits, before.hits + 1);
            EXPECT_EQ(kept().n, before.n - 1);
        } else {
            EXPECT_FALSE(ours(p)) << "request of " << k.n / KiB << " KiB";
            EXPECT_EQ(kept().hits, before.hits);
            EXPECT_EQ(kept().n, before.n);
            if (k.n >= 256 * KiB) {
                EXPECT_GE(p->cap, k.n);
            }
        }
        if (!ours(p))
            free(p);
    }
    free(b320), free(b384), free(b448), free(b640);
}

TEST_F(Blocks, EqualSizesAreServedOldestFirstAndARemovalKeepsTheOrder)
{
    copy_prefix* a = make(320 * KiB);
    copy_prefix* b = make(512 * KiB);
    copy_prefix* c = make(320 * KiB);
    copy_prefix* d = make(320 * KiB);
    std::vector<copy_prefix*> fill;
    for (int i = 0; i < 21; i++)
        fill.push_back(make(320 * KiB));
    for (copy_prefix* p : {a, b, c, d})
        block_put(p);
    // 256 KiB fits the three 320 KiB blocks: the oldest kept serves first.
    EXPECT_EQ(block_get(256 * KiB), a);
    for (copy_prefix* p : fill)
        block_put(p);
    ASSERT_EQ(kept().n, 24u);
    // The 25th give-back drops the oldest kept block (b) and keeps the new one.
    block_put(a);
    EXPECT_EQ(kept().n, 24u);
    // b (512 KiB) is gone: a request only it could serve makes a new block
    // (the allocator may well hand out b's old address for it), takes no kept
    // block and leaves the kept bytes those of the 24 blocks of 320 KiB.
    const Kept before = kept();
    EXPECT_NEAR(before.mib, 24 * 320 * KiB / double(MiB), 0.06);
    copy_prefix* big = block_get(400 * KiB);
    const Kept after = kept();
    EXPECT_EQ(after.made, before.made + 1);
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.n, 24u);
    EXPECT_GE(big->cap, 400 * KiB);
    free(big);
    // c, d, the fill blocks and a, oldest first: taking a out kept the order.
    std::vector<copy_prefix*> order;
    for (int i = 0; i < 24; i++)
        order.push_back(block_get(256 * KiB));
    EXPECT_EQ(order[0], c);
    EXPECT_EQ(order[1], d);
    EXPECT_TRUE(std::equal(fill.begin(), fill.end(), order.begin() + 2));
    EXPECT_EQ(order[23], a);
    EXPECT_EQ(kept().n, 0u);
    for (copy_prefix* p : order)
        free(p);
}

TEST_F(Blocks, AtMost24BlocksAnd64MiBAreKeptDroppingOneBlockPerGiveBack)
{
    struct Case {
        const char* what;
        std::vector<uint64_t> kept_mib;  // kept before, oldest first
        uint64_t put_mib;
        std::vector<int> after;  // indices of the blocks kept after (the new one is -1)
    };
    const Case cases[] = {
        {"within 64 MiB: nothing dropped", {30}, 20, {0, -1}},
        {"40 onto 30 (20 + 10): the oldest goes, the new fits", {20, 10}, 40, {1, -1}},
        {"40 onto 30 (5 + 25): the oldest goes, the new still does not fit", {5, 25}, 40, {1}},
        {"10 onto 61: one dropped at most", {1, 30, 30}, 10, {1, 2}},
        {"exactly 64 MiB is kept", {32}, 32, {0, -1}},
        {"a block above 64 MiB is never kept", {}, 72, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<copy_prefix*> blocks;
        for (uint64_t m : k.kept_mib)
            blocks.push_back(make(m * MiB));
        copy_prefix* fresh = make(k.put_mib * MiB);
        for (copy_prefix* p : blocks)
            block_put(p);
        block_put(fresh);
        double want_mib = 0;
        for (int i : k.after)
            want_mib += (double)(i < 0 ? k.put_mib : k.kept_mib[(size_t)i]);
        const Kept now = kept();
        EXPECT_EQ(now.n, k.after.size());
        EXPECT_NEAR(now.mib, want_mib, 0.05);
        // Take the kept blocks back, oldest first (each request fits only its own size).
        for (int i : k.after) {
            copy_prefix* want = i < 0 ? fresh : blocks[(size_t)i];
            copy_prefix* got = block_get(want->cap);
            EXPECT_EQ(got, want) << "kept block " << i;
            free(got);  // the block store dropped the others already
        }
        ASSERT_EQ(kept().n, 0u);
    }
}

}  // namespace
