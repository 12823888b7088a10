// The hash maps against std::unordered_map, the pool index against a scan.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_pool_index.h"

namespace {

// Runs the byte-key map, the 64-bit-key map and the interval index through long random sequences
// of operations, mirroring each step in a plain standard container and comparing answers and entry
// counts at once. Smaller tests pin the growth points, clearing and the fatal exit when a table
// cannot grow. The generators have fixed seeds, so a failing step comes back on the next run. The
// pointers made here are only numbers and are never dereferenced; none is null, since even 0 gives
// 8, so a null answer can only mean an absent key.
void* val(uint64_t i) { return (void*)(uintptr_t)(i * 16 + 8); }

TEST(NvnHmap, DifferentialAgainstUnorderedMap)
{
    std::mt19937_64 rng(11);
    for (uint32_t klen : {8u, 12u, 3u}) {
        nvn_hmap m;
        nvn_hm_init(&m, klen, "test");
        nvn_hmap64 m64{};
        std::unordered_map<std::string, void*> ref;
        std::unordered_map<uint64_t, void*> ref64;
        for (int step = 0; step < 40000; step++) {
            uint64_t k = rng() % 700;  // small key space: many replaces and deletes
            uint8_t key[16] = {};
            memcpy(key, &k, 8);
            // The explicit length matters because keys contain zero bytes: with klen 3, k = 5 is
            // the bytes 05 00 00. Keys below 700 fit in two bytes, so cutting to three merges none
            // of them.
            std::string ks((const char*)key, klen);
            int op = (int)(rng() % 3);
            if (op == 0) {
                void* v = val(rng() % 1000000 + 1);
                void* old = nvn_hm_put(&m, key, v);
                auto it = ref.find(ks);
                EXPECT_EQ(old, it == ref.end() ? nullptr : it->second);
                ref[ks] = v;
                void* old64 = nvn_hm64_put(&m64, k, v);
                auto it64 = ref64.find(k);
                EXPECT_EQ(old64, it64 == ref64.end() ? nullptr : it64->second);
                ref64[k] = v;
            } else if (op == 1) {
                auto it = ref.find(ks);
                EXPECT_EQ(nvn_hm_del(&m, key), it == ref.end() ? nullptr : it->second);
                if (it != ref.end())
                    ref.erase(it);
                auto it64 = ref64.find(k);
                EXPECT_EQ(nvn_hm64_del(&m64, k), it64 == ref64.end() ? nullptr : it64->second);
                if (it64 != ref64.end())
                    ref64.erase(it64);
            } else {
                auto it = ref.find(ks);
                ASSERT_EQ(nvn_hm_get(&m, key), it == ref.end() ? nullptr : it->second);
                auto it64 = ref64.find(k);
                ASSERT_EQ(nvn_hm64_get(&m64, k), it64 == ref64.end() ? nullptr : it64->second);
            }
            // Checking the count after each step catches a replace counted as an insert, or a
            // delete of an absent key that still decrements.
            ASSERT_EQ(m.n, ref.size());
            ASSERT_EQ(m64.n, ref64.size());
        }
        for (auto& [ks, v] : ref)
            ASSERT_EQ(nvn_hm_get(&m, ks.data()), v);
        free(m.keys), free(m.vals), free(m64.slots);
    }
}

TEST(NvnHmap, GrowthPointKeyZeroAndClear)
{
    nvn_hmap64 m{};
    // 48 entries are three quarters of 64 and still fit; the 49th doubles the table. Key 0 has
    // then been moved by the growth and must still be found.
    for (uint64_t i = 0; i < 48; i++)
        nvn_hm64_put(&m, i, val(i + 1));
    EXPECT_EQ(m.cap, 64u);
    nvn_hm64_put(&m, 48, val(49));
    EXPECT_EQ(m.cap, 128u);
    EXPECT_EQ(nvn_hm64_get(&m, 0), val(1));
    EXPECT_EQ(nvn_hm64_del(&m, 0), val(1));
    EXPECT_EQ(nvn_hm64_get(&m, 0), nullptr);
    free(m.slots);

    nvn_hmap b;
    nvn_hm_init(&b, 16);
    // Static, so that the captureless lambda below can reach it; reset by hand because it outlives
    // one run of the test.
    static int released;
    released = 0;
    uint8_t k[16] = {};
    for (int i = 0; i < 10; i++) {
        k[15] = (uint8_t)i;
        nvn_hm_put(&b, k, val(i + 1));
    }
    nvn_hm_clear(&b, [](void*) { released++; });
    EXPECT_EQ(released, 10);
    EXPECT_EQ(b.n, 0u);
    // If clearing had dropped the arrays, the next put would have to raise this capacity.
    uint32_t cap = b.cap;
    nvn_hm_put(&b, k, val(3));
    EXPECT_EQ(b.cap, cap);
    free(b.keys), free(b.vals);
}

TEST(NvnHmapDeathTest, GrowthBeyondMemoryNamesTheTable)
{
    // The forged counts exist only in the child process. n is seven eighths of cap, past the
    // three-quarter mark, so the second put has to grow.
    EXPECT_EXIT(
        {
            nvn_hmap64 m{};
            m.name = "pinned texture";
            nvn_hm64_put(&m, 1, val(1));
            m.cap = 0x80000000u;  // one more doubling cannot be allocated
            m.n = 0x70000000u;
            nvn_hm64_put(&m, 2, val(2));
        },
        ::testing::ExitedWithCode(70), "out of memory growing the pinned texture table");
}

// Picks the containing entry with the highest start; >= lets the later one win a tie. The result
// points into v and is valid until v changes.
const pidx_ent* brute(const std::vector<pidx_ent>& v, uintptr_t a, uint64_t len)
{
    uintptr_t end = a + len;
    if (end < a)
        return nullptr;
    const pidx_ent* best = nullptr;
    for (const pidx_ent& e : v)
        if (e.lo <= a && e.hi >= end && (!best || e.lo >= best->lo))
            best = &e;
    return best;
}

TEST(NvnPoolIndex, DifferentialAgainstBruteForce)
{
    std::mt19937_64 rng(5);
    pidx x{};
    std::vector<pidx_ent> ref;  // insertion order of equal starts kept
    static int keys[200];
    for (int step = 0; step < 20000; step++) {
        int op = (int)(rng() % 4);
        const void* key = &keys[rng() % 200];
        if (op == 0) {
            // Starts are multiples of 0x1000 and sizes reach 0x8000, so entries often overlap,
            // nest or share a start.
            uintptr_t lo = (rng() % 64) * 0x1000, size = (rng() % 16 + 1) * 0x800;
            pidx_ent e{lo, lo + size, lo, nullptr, lo, key, 0};
            ASSERT_TRUE(pidx_insert(&x, &e));
            // Inserting a key that is already present replaces its entry, so the reference drops
            // the old one first.
            for (size_t i = 0; i < ref.size(); i++)
                if (ref[i].key == key) {
                    ref.erase(ref.begin() + (long)i);
                    break;
                }
            size_t at = 0;
            while (at < ref.size() && ref[at].lo <= lo)
                at++;
            ref.insert(ref.begin() + (long)at, e);
        } else if (op == 1) {
            pidx_ent out{};
            int had = 0;
            for (size_t i = 0; i < ref.size() && !had; i++)
                if (ref[i].key == key) {
                    ref.erase(ref.begin() + (long)i);
                    had = 1;
                }
            ASSERT_EQ(pidx_remove(&x, key, &out) != 0, had != 0);
        } else {
            uintptr_t a = (rng() % 0x48000);
            uint64_t len = rng() % 0x3000;
            const pidx_ent* want = brute(ref, a, len);
            const pidx_ent* got = pidx_find(&x, a, len);
            ASSERT_EQ(got == nullptr, want == nullptr) << std::hex << a << " " << len;
            if (got) {
                // Among equal starts the later insertion wins, as in the reference.
                ASSERT_EQ(got->lo, want->lo);
                ASSERT_EQ(got->key, want->key);
            }
        }
        ASSERT_EQ(x.n, (int)ref.size());
    }
    // The end would be 0xB, below the start.
    EXPECT_EQ(pidx_find(&x, ~(uintptr_t)0 - 4, 16), nullptr);  // wraps
    free(x.e), free(x.maxhi);
}

TEST(NvnPoolIndex, OverlapAndGrowth)
{
    pidx x{};
    int a, b;
    pidx_ent e1{0x1000, 0x2000, 0x1000, nullptr, 0x1000, &a, 0}, e2{0x1800, 0x1900, 0x1800, nullptr, 0x1800, &b, 0};
    pidx_insert(&x, &e1);
    pidx_insert(&x, &e2);
    // 0x1850 + 0x10 lies in both ranges and the later start wins; + 0x100 ends at 0x1950, past the
    // inner range, so the outer one answers. 0x2000 is an exclusive end.
    EXPECT_EQ(pidx_find(&x, 0x1850, 0x10)->key, &b);
    EXPECT_EQ(pidx_find(&x, 0x1850, 0x100)->key, &a);
    EXPECT_EQ(pidx_find(&x, 0x2000, 1), nullptr);
    static int k[65];
    // With the two above this makes 65 entries, one more than 64.
    for (int i = 0; i < 63; i++) {
        pidx_ent e{(uintptr_t)i * 0x10000, (uintptr_t)i * 0x10000 + 1, 0, nullptr, 0, &k[i], 0};
        pidx_insert(&x, &e);
    }
    EXPECT_EQ(x.cap, 128);
    EXPECT_EQ(x.n, 65);
    free(x.e), free(x.maxhi);
}

}  // namespace
