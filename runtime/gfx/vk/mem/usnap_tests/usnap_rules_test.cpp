// The uniform snapshot's pure steps over fabricated ranges: the sort, the
// merge into regions and its cuts into slices, the pruning of GPU writes, the
// take lookup, and lookups and drops by op position (also from several
// threads at once). No device and no guest memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "vk_mem_usnap.h"

namespace {

constexpr uint64_t A = 0x2000000000ull;   // a multiple of 256

thread_local uint64_t t_pos;
uint64_t test_pos(void) { return t_pos; }

// ---- sort ----------------------------------------------------------------------------

// The radix sort orders by (lo - smallest) >> 8 and keeps collection order
// inside one 256-byte step; a spread past 41 bits is fully ordered by lo.
TEST(UsnapSort, OrdersBySteps_KeepsCollectionOrderInsideAStep)
{
    struct Shape {
        const char* what;
        uint64_t spread;   // lo in [A, A + spread)
        bool full;         // the comparison path: fully ordered by lo
    } shapes[] = {
        {"one 64 MiB pool", 64ull << 20, false},
        {"up to the 41st bit (third pass)", (1ull << 41) - 1, false},
        {"past 41 bits", 1ull << 45, true},
        {"all in one step", 256, false},
    };
    std::mt19937_64 rng(7);
    for (const Shape& s : shapes) {
        for (int n : {2, 1000, 10000}) {
            std::vector<Rng> v(n);
            for (int i = 0; i < n; i++) {
                uint64_t lo = A + rng() % s.spread;
                v[i] = {lo, lo + 1 + (uint64_t)i};   // hi - lo - 1 = collection index
            }
            v[0].lo = A;   // the smallest lo and the widest spread are present
            v[0].hi = A + 1;
            v[n - 1].lo = A + s.spread - 1;
            v[n - 1].hi = v[n - 1].lo + n;
            std::vector<Rng> got = v;
            usnap_sort(got.data(), n);
            std::vector<int> seen(n, 0);
            for (int i = 0; i < n; i++) {
                int idx = (int)(got[i].hi - got[i].lo - 1);
                ASSERT_TRUE(idx >= 0 && idx < n && !seen[idx]++) << s.what << ": not a permutation";
                ASSERT_EQ(got[i].lo, v[idx].lo) << s.what;
            }
            for (int i = 1; i < n; i++) {
                uint64_t ka = s.full ? got[i - 1].lo : (got[i - 1].lo - A) >> 8;
                uint64_t kb = s.full ? got[i].lo : (got[i].lo - A) >> 8;
                ASSERT_LE(ka, kb) << s.what << " n " << n << " at " << i;
                if (ka == kb) {
                    ASSERT_LT(got[i - 1].hi - got[i - 1].lo, got[i].hi - got[i].lo)
                        << s.what << ": equal keys left their collection order at " << i;
                }
            }
        }
    }
}

// ---- merge ------------------------------------------------------------------------------
uint64_t refuse_lo;   // usnap_accept refuses a candidate starting here
int accept_but(uint64_t lo, uint64_t) { return lo != refuse_lo; }

struct MergeCase {
    const char* what;
    std::vector<Rng> ranges;   // in sorted order
    std::vector<Wrote> writes;
    std::vector<Reg> want;     // lo, hi, off (drop_at all ones)
    uint64_t bytes, refused, inflight;
};

TEST(UsnapMerge, RunsBecomeRegionsAt256ByteSteps)
{
    refuse_lo = A + 0x10000;
    const uint64_t N = UINT64_MAX;
    MergeCase cases[] = {
        {"touching ranges are one region", {{A, A + 256}, {A + 256, A + 512}}, {}, {{A, A + 512, 0, N}}, 512, 0, 0},
        {"a gap keeps two", {{A, A + 256}, {A + 512, A + 768}}, {}, {{A, A + 256, 0, N}, {A + 512, A + 768, 256, N}},
         512, 0, 0},
        {"odd sizes take whole steps", {{A, A + 100}, {A + 1000, A + 1100}}, {},
         {{A, A + 100, 0, N}, {A + 1000, A + 1100, 256, N}}, 512, 0, 0},
        {"a range inside another", {{A, A + 300}, {A + 100, A + 200}, {A + 4096, A + 4097}}, {},
         {{A, A + 300, 0, N}, {A + 4096, A + 4097, 512, N}}, 768, 0, 0},
        {"one step out of collection order starts at its lowest", {{A + 128, A + 192}, {A, A + 64}}, {},
         {{A, A + 192, 0, N}}, 256, 0, 0},
        {"a refused candidate leaves no hole in the arena",
         {{A, A + 256}, {A + 0x10000, A + 0x10100}, {A + 0x20000, A + 0x20010}}, {},
         {{A, A + 256, 0, N}, {A + 0x20000, A + 0x20010, 256, N}}, 512, 1, 0},
        {"a write in flight overlapping a candidate leaves it out",
         {{A, A + 256}, {A + 512, A + 1024}, {A + 2048, A + 2304}},
         {{A + 300, A + 310, 9}, {A + 700, A + 710, 9}},
         {{A, A + 256, 0, N}, {A + 2048, A + 2304, 256, N}}, 512, 0, 1},
        {"a write touching a candidate's end does not", {{A + 256, A + 512}}, {{A + 512, A + 600, 9}},
         {{A + 256, A + 512, 0, N}}, 256, 0, 0},
    };
    usnap_accept = accept_but;
    for (const MergeCase& c : cases) {
        for (int count : {1, 0}) {
            Slice s{};
            s.from = 0;
            s.to = (int)c.ranges.size();
            merge_slice(&s, c.ranges.data(), c.writes.data(), (int)c.writes.size(), count);
            ASSERT_EQ(s.n, (int)c.want.size()) << c.what;
            for (int i = 0; i < s.n; i++) {
                EXPECT_EQ(s.reg[i].lo, c.want[i].lo) << c.what << " region " << i;
                EXPECT_EQ(s.reg[i].hi, c.want[i].hi) << c.what << " region " << i;
                EXPECT_EQ(s.reg[i].off, c.want[i].off) << c.what << " region " << i;
                EXPECT_EQ(s.reg[i].drop_at, UINT64_MAX) << c.what;
            }
            EXPECT_EQ(s.bytes, c.bytes) << c.what;
            EXPECT_EQ(s.refused, count ? c.refused : 0) << c.what;
            EXPECT_EQ(s.inflight, c.inflight) << c.what;
            free(s.reg);
        }
    }
    refuse_lo = 0;
}

TEST(UsnapMerge, WritesDoneArePrunedAndTheRestJoined)
{
    std::vector<Wrote> w = {
        {A + 1000, A + 1100, 12}, {A, A + 16, 3},            {A + 16, A + 32, 11}, {A + 1050, A + 1200, 14},
        {A + 32, A + 48, 10},     {A + 5000, A + 5001, 13},  {A + 4000, A + 4010, 5},
    };
    int n = wr_prune(w.data(), (int)w.size(), 9);   // fences 3 and 5 are done
    ASSERT_EQ(n, 3);
    // [A+16,A+32) and [A+32,A+48) touch: one entry with the larger fence.
    EXPECT_EQ(w[0].lo, A + 16);
    EXPECT_EQ(w[0].hi, A + 48);
    EXPECT_EQ(w[0].fence, 11u);
    EXPECT_EQ(w[1].lo, A + 1000);
    EXPECT_EQ(w[1].hi, A + 1200);
    EXPECT_EQ(w[1].fence, 14u);
    EXPECT_EQ(w[2].lo, A + 5000);
    EXPECT_EQ(wr_prune(w.data(), n, 100), 0);
}

// Slices cut only where no run crosses, so merging them one by one (offsets
// moved on by the slices before) gives exactly the regions of one merge.
TEST(UsnapMerge, SlicesMergeToTheSameRegionsAsOneMerge)
{
    usnap_accept = [](uint64_t, uint64_t) { return 1; };
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; round++) {
        int n = 2048 + (int)(rng() % 20000);
        std::vector<Rng> v(n);
        uint64_t at = A;
        for (int i = 0; i < n; i++) {
            // Mostly runs of overlapping bindings, now and then a long one
            // that swallows many after it.
            at += (rng() % 4 == 0) ? 256 * (1 + rng() % 8) : 64 * (rng() % 3);
            uint64_t len = (rng() % 500 == 0) ? 65536 : 64 + rng() % 512;
            v[i] = {at, at + len};
        }
        Slice whole{};
        whole.to = n;
        merge_slice(&whole, v.data(), nullptr, 0, 1);
        for (int want : {2, 5, 16}) {
            int from[17];
            int ns = usnap_cut(v.data(), n, want, from);
            ASSERT_GE(ns, 1);
            ASSERT_LE(ns, want);
            ASSERT_EQ(from[0], 0);
            ASSERT_EQ(from[ns], n);
            std::vector<Reg> cat;
            uint64_t base = 0;
            for (int k = 0; k < ns; k++) {
                ASSERT_GE(from[k + 1] - from[k], n / want) << "slice " << k;
                Slice s{};
                s.from = from[k];
                s.to = from[k + 1];
                merge_slice(&s, v.data(), nullptr, 0, 1);
                for (int i = 0; i < s.n; i++)
                    cat.push_back({s.reg[i].lo, s.reg[i].hi, s.reg[i].off + base, s.reg[i].drop_at});
                base += s.bytes;
                free(s.reg);
            }
            ASSERT_EQ((int)cat.size(), whole.n) << "want " << want;
            for (int i = 0; i < whole.n; i++) {
                ASSERT_EQ(cat[i].lo, whole.reg[i].lo) << i;
                ASSERT_EQ(cat[i].hi, whole.reg[i].hi) << i;
                ASSERT_EQ(cat[i].off, whole.reg[i].off) << i;
            }
        }
        free(whole.reg);
    }
    // One run over everything: no cut.
    std::vector<Rng> one = {{A, A + 65536}};
    for (int i = 1; i < 4096; i++)
        one.push_back({A + 16ull * i, A + 16ull * i + 16});
    int from[17];
    EXPECT_EQ(usnap_cut(one.data(), (int)one.size(), 8, from), 1);
}

// ---- take lookup ----------------------------------------------------------------------------
TEST(UsnapTakeBytes, OnlyARangeHeldWholeByOneRun)
{
    Rng rng[] = {{A, A + 512}, {A + 1024, A + 1280}, {A + 4096, A + 4160}};
    uint64_t off[] = {0, 512, 768};
    uint8_t bytes[832];
    UsnapTake t{};
    t.rng = rng;
    t.off = off;
    t.nrng = 3;
    t.bytes = bytes;
    struct Row {
        uint64_t lo, hi;
        long at;   // -1: not held
    } rows[] = {
        {A, A + 512, 0},           {A + 256, A + 300, 256},    {A + 1024, A + 1280, 512},
        {A + 1100, A + 1101, 588}, {A + 4159, A + 4160, 831},  {A + 511, A + 513, -1},
        {A - 1, A + 4, -1},        {A + 1280, A + 1281, -1},   {A + 900, A + 1100, -1},
        {A + 5000, A + 5001, -1},
    };
    for (const Row& r : rows) {
        const uint8_t* p = usnap_take_bytes(&t, r.lo, r.hi);
        if (r.at < 0)
            EXPECT_EQ(p, nullptr) << std::hex << r.lo;
        else
            EXPECT_EQ(p, bytes + r.at) << std::hex << r.lo;
    }
    UsnapTake empty{};
    EXPECT_EQ(usnap_take_bytes(&empty, A, A + 1), nullptr);
    EXPECT_EQ(usnap_take_bytes(nullptr, A, A + 1), nullptr);
}

// ---- lookups and drops ------------------------------------------------------------------------
struct Lookups : ::testing::Test {
    const VkBuffer buf = (VkBuffer)(uintptr_t)0x5000;
    void SetUp() override { usnap_pos = test_pos; }
    void TearDown() override
    {
        usnap_test_regions(nullptr, 0, VK_NULL_HANDLE, 0);
        usnap_pos = vk_exec_op_pos;
    }
};

TEST_F(Lookups, AnswerByRangeAlignmentAndOpPosition)
{
    const uint64_t N = UINT64_MAX;
    // The second region is a 100 KiB binding as the snapshot keeps it: 64 KiB.
    Reg reg[] = {{A, A + 512, 0, N}, {A + 1024, A + 1024 + 65536, 512, N}, {A + 0x20000, A + 0x20100, 66048, N}};
    usnap_test_regions(reg, 3, buf, 40);
    struct Row {
        const char* what;
        uint64_t pos, addr, n, align;
        long off;   // -1: not answered
    } before[] = {
        {"first region", 0, A, 256, 256, 0},
        {"second half of it", 7, A + 256, 256, 256, 256},
        {"misaligned for 256", 0, A + 16, 16, 256, -1},
        {"aligned for 16", 0, A + 16, 16, 16, 16},
        {"past the region's end", 0, A + 256, 512, 256, -1},
        {"between regions", 0, A + 600, 16, 16, -1},
        {"a 100 KiB binding", 0, A + 1024, 100 * 1024, 256, -1},
        {"its first 64 KiB", 0, A + 1024, 65536, 256, 512},
        {"below every region", 0, A - 256, 16, 16, -1},
        {"size 0", 0, A, 0, 16, -1},
    };
    auto check = [&](const Row& r) {
        t_pos = r.pos;
        VkDescriptorBufferInfo out{};
        int got = vk_usnap_find(r.addr, r.n, r.align, &out);
        EXPECT_EQ(got, r.off >= 0) << r.what;
        if (got && r.off >= 0) {
            EXPECT_EQ(out.buffer, buf) << r.what;
            EXPECT_EQ(out.offset, (VkDeviceSize)r.off) << r.what;
            EXPECT_EQ(out.range, r.n) << r.what;
        }
    };
    for (const Row& r : before)
        check(r);

    // The GPU writes 4 bytes of the first region at op 500.
    uint64_t g0 = vk_usnap_gen(), d0 = vk_usnap_thread_drops();
    t_pos = 500;
    vk_usnap_drop(A + 300, 4);
    EXPECT_EQ(vk_usnap_drop_at(0), 500u);
    EXPECT_EQ(vk_usnap_drop_at(1), N);
    EXPECT_EQ(vk_usnap_thread_drops(), d0 + 1);
    EXPECT_GT(vk_usnap_gen(), g0);
    Row after[] = {
        {"earlier op still served", 499, A, 256, 256, 0},
        {"the drop's op", 500, A, 256, 256, -1},
        {"a later op", 9000, A + 256, 16, 16, -1},
        {"the other region", 9000, A + 1024, 256, 256, 512},
    };
    for (const Row& r : after)
        check(r);
    // A later write does not move the drop point back up; an earlier one moves it down.
    uint64_t g1 = vk_usnap_gen();
    t_pos = 700;
    vk_usnap_drop(A, 1);
    EXPECT_EQ(vk_usnap_drop_at(0), 500u);
    EXPECT_EQ(vk_usnap_gen(), g1);
    t_pos = 300;
    vk_usnap_drop(A + 500, 1000);   // reaches into the second region
    EXPECT_EQ(vk_usnap_drop_at(0), 300u);
    EXPECT_EQ(vk_usnap_drop_at(1), 300u);
    EXPECT_EQ(vk_usnap_drop_at(2), N);
    EXPECT_EQ(vk_usnap_thread_drops(), d0 + 3);
}

// Chunk threads look up and drop at once: every drop point ends at the
// smallest position that wrote the region, no lowering is lost, and a lookup
// refused at position p was refused for a drop at or before p.
TEST_F(Lookups, ThreadsLookUpAndDropAtOnce)
{
    constexpr int R = 64, T = 4, ITER = 40000;
    std::vector<Reg> reg(R);
    for (int i = 0; i < R; i++)
        reg[i] = {A + 512ull * i, A + 512ull * i + 256, 256ull * i, UINT64_MAX};
    usnap_test_regions(reg.data(), R, buf, 40);
    uint64_t g0 = vk_usnap_gen();
    std::vector<std::vector<uint64_t>> min_drop(T, std::vector<uint64_t>(R, UINT64_MAX));
    std::vector<std::vector<uint64_t>> refused_at(T, std::vector<uint64_t>(R, UINT64_MAX));
    std::vector<uint64_t> drops(T);
    std::vector<std::thread> th;
    for (int t = 0; t < T; t++)
        th.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            for (int k = 0; k < ITER; k++) {
                int i = (int)(rng() % R);
                t_pos = 1000 + rng() % 100000;
                if (k % 16 == 0) {
                    vk_usnap_drop(reg[i].lo + 8, 8);
                    min_drop[t][i] = std::min(min_drop[t][i], t_pos);
                } else {
                    VkDescriptorBufferInfo out{};
                    if (!vk_usnap_find(reg[i].lo, 64, 64, &out))
                        refused_at[t][i] = std::min(refused_at[t][i], t_pos);
                    else if (out.offset != reg[i].off)
                        ADD_FAILURE() << "region " << i << " answered at " << out.offset;
                }
            }
            drops[t] = vk_usnap_thread_drops();
        });
    for (std::thread& x : th)
        x.join();
    uint64_t lowered = 0;
    for (int t = 0; t < T; t++)
        lowered += drops[t];
    EXPECT_EQ(vk_usnap_gen() - g0, lowered) << "a lowering lost its generation step";
    for (int i = 0; i < R; i++) {
        uint64_t m = UINT64_MAX, refused = UINT64_MAX;
        for (int t = 0; t < T; t++) {
            m = std::min(m, min_drop[t][i]);
            refused = std::min(refused, refused_at[t][i]);
        }
        EXPECT_EQ(vk_usnap_drop_at(i), m) << "region " << i;
        if (refused != UINT64_MAX) {
            EXPECT_LE(m, refused) << "region " << i << " refused before any drop reached it";
        }
    }
}

// ---- the remembered region --------------------------------------------------------------
// A lookup starts from the region the thread found last. These scripts change
// what lies under that memory between two lookups; each runs on a thread of
// its own, so it starts with nothing remembered.
struct Step {
    enum Kind { SNAP, FIND, DROP } kind;
    uint64_t pos, addr, n, align;
    long off;   // FIND: the arena offset answered, -1: not answered
    int snap;   // SNAP: which region set; FIND: the set whose buffer answers
};
struct Script {
    const char* what;
    std::vector<std::vector<Reg>> sets;
    std::vector<Step> steps;
};

VkBuffer set_buf(int k) { return (VkBuffer)(uintptr_t)(0x7000 + 0x100 * k); }

// Regions as the merge makes them from ranges collected in this order.
std::vector<Reg> merged(std::vector<Rng> r)
{
    usnap_sort(r.data(), (int)r.size());
    Slice s{};
    s.to = (int)r.size();
    int (*was)(uint64_t, uint64_t) = usnap_accept;
    usnap_accept = [](uint64_t, uint64_t) { return 1; };
    merge_slice(&s, r.data(), nullptr, 0, 0);
    usnap_accept = was;
    std::vector<Reg> out(s.reg, s.reg + s.n);
    free(s.reg);
    return out;
}

void run_script(const Script& sc)
{
    for (size_t k = 0; k < sc.steps.size(); k++) {
        const Step& st = sc.steps[k];
        t_pos = st.pos;
        if (st.kind == Step::SNAP) {
            const std::vector<Reg>& set = sc.sets[st.snap];
            usnap_test_regions(set.data(), (int)set.size(), set_buf(st.snap), 40);
        } else if (st.kind == Step::DROP) {
            vk_usnap_drop(st.addr, st.n);
        } else {
            VkDescriptorBufferInfo out{};
            int got = vk_usnap_find(st.addr, st.n, st.align, &out);
            EXPECT_EQ(got, st.off >= 0) << sc.what << ", step " << k;
            if (got && st.off >= 0) {
                EXPECT_EQ(out.offset, (VkDeviceSize)st.off) << sc.what << ", step " << k;
                EXPECT_EQ(out.buffer, set_buf(st.snap)) << sc.what << ", step " << k;
                EXPECT_EQ(out.range, st.n) << sc.what << ", step " << k;
            }
        }
    }
}

TEST_F(Lookups, WhatChangedSinceTheLastLookupDecidesTheAnswer)
{
    using S = Step;
    const uint64_t N = UINT64_MAX;
    // Ranges in one 256-byte step, collected out of order: the second region
    // starts below the first and holds all of it.
    std::vector<Reg> nested = merged({{A + 0x130, A + 0x140}, {A + 0x180, A + 0x190}, {A + 0x120, A + 0x128}});
    ASSERT_EQ(nested.size(), 2u);
    ASSERT_EQ(nested[1].lo, A + 0x120);
    ASSERT_EQ(nested[1].hi, A + 0x190);
    // Three deep: R0 [+0x150,+0x160) inside R1 [+0x140,+0x170) inside R2
    // [+0x120,+0x180), and R3 [+0x400,+0x410) apart.
    std::vector<Reg> nested3 = merged({{A + 0x150, A + 0x160},
                                       {A + 0x165, A + 0x170},
                                       {A + 0x140, A + 0x141},
                                       {A + 0x175, A + 0x180},
                                       {A + 0x120, A + 0x121},
                                       {A + 0x400, A + 0x410}});
    ASSERT_EQ(nested3.size(), 4u);
    ASSERT_EQ(nested3[1].lo, A + 0x140);
    ASSERT_EQ(nested3[2].lo, A + 0x120);
    ASSERT_EQ(nested3[2].hi, A + 0x180);
    std::vector<Reg> row;   // 64 regions of 256 bytes with 256-byte gaps
    for (int i = 0; i < 64; i++)
        row.push_back({A + 512ull * i, A + 512ull * i + 256, 256ull * i, N});
    Script scripts[] = {
        {"a drop between two lookups",
         {{{A, A + 512, 0, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A, 256, 256, 0, 0},
          {S::DROP, 5, A + 100, 4, 0, 0, 0},
          {S::FIND, 6, A, 256, 256, -1, 0},
          {S::FIND, 4, A + 256, 256, 256, 256, 0}}},
        {"a new snapshot over the same addresses",
         {{{A, A + 512, 0, N}, {A + 1024, A + 1280, 512, N}}, {{A, A + 512, 1024, N}, {A + 1024, A + 1280, 0, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 1024, 256, 256, 512, 0},
          {S::SNAP, 0, 0, 0, 0, 0, 1},
          {S::FIND, 0, A + 1024, 256, 256, 0, 1},
          {S::FIND, 0, A + 16, 16, 16, 1040, 1}}},
        {"a new snapshot with a dropped region's addresses whole again",
         {{{A, A + 512, 0, N}}, {{A, A + 512, 0, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::DROP, 3, A, 4, 0, 0, 0},
          {S::FIND, 9, A, 256, 256, -1, 0},
          {S::SNAP, 0, 0, 0, 0, 0, 1},
          {S::FIND, 9, A, 256, 256, 0, 1}}},
        {"a new snapshot with fewer regions",
         {{{A, A + 256, 0, N}, {A + 512, A + 768, 256, N}, {A + 1024, A + 1280, 512, N}}, {{A + 1024, A + 1280, 0, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 1024, 256, 256, 512, 0},
          {S::SNAP, 0, 0, 0, 0, 0, 1},
          {S::FIND, 0, A + 512, 256, 256, -1, 1},
          {S::FIND, 0, A + 1024, 256, 256, 0, 1},
          {S::FIND, 0, A + 1100, 16, 4, 76, 1}}},
        {"the remembered index holding another range in the new snapshot",
         {{{A, A + 256, 0, N}, {A + 512, A + 768, 256, N}}, {{A + 512, A + 768, 0, N}, {A + 1024, A + 1280, 256, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 512, 256, 256, 256, 0},
          {S::SNAP, 0, 0, 0, 0, 0, 1},
          {S::FIND, 0, A + 512, 256, 256, 0, 1},
          {S::FIND, 0, A + 1024, 256, 256, 256, 1},
          {S::FIND, 0, A + 512, 16, 16, 0, 1}}},
        {"a block reaching past its region or across a gap",
         {{{A, A + 256, 0, N}, {A + 512, A + 768, 256, N}}},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 200, 56, 8, 200, 0},
          {S::FIND, 0, A + 128, 256, 128, -1, 0},
          {S::FIND, 0, A + 640, 256, 128, -1, 0},
          {S::FIND, 0, A + 300, 16, 4, -1, 0},
          {S::FIND, 0, A + 200, 400, 8, -1, 0},
          {S::FIND, 0, A + 512, 256, 256, 256, 0}}},
        {"the next region, the one after it, a gap and back",
         {row},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A, 256, 256, 0, 0},
          {S::FIND, 0, A + 512, 256, 256, 256, 0},
          {S::FIND, 0, A + 2048, 256, 256, 1024, 0},
          {S::FIND, 0, A + 2048 + 256, 16, 16, -1, 0},
          {S::FIND, 0, A + 2560, 16, 16, 1280, 0},
          {S::DROP, 7, A + 3072, 256, 0, 0, 0},
          {S::FIND, 8, A + 3072, 256, 256, -1, 0},
          {S::FIND, 8, A + 3584, 256, 256, 1792, 0},
          {S::FIND, 8, A + 512, 256, 256, 256, 0},
          {S::FIND, 8, A + 64 * 512, 16, 16, -1, 0},
          {S::FIND, 8, A - 16, 16, 16, -1, 0},
          {S::FIND, 8, A + 63 * 512 + 240, 16, 16, 63 * 256 + 240, 0}}},
        {"regions one inside another, a write below the inner one",
         {nested},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 0x180, 16, 16, 256 + 0x60, 0},
          {S::DROP, 10, A + 0x124, 4, 0, 0, 0},
          // The write is in the outer region's bytes, which its drop walk
          // leaves alone; a lookup below the inner one must not be answered
          // from the outer region the thread found last.
          {S::FIND, 20, A + 0x120, 8, 8, -1, 0},
          {S::FIND, 20, A + 0x130, 16, 16, 0, 0},
          {S::FIND, 20, A + 0x150, 16, 16, 256 + 0x30, 0}}},
        {"regions nested three deep, the outer ones remembered behind another",
         {nested3},
         {{S::SNAP, 0, 0, 0, 0, 0, 0},
          {S::FIND, 0, A + 0x168, 8, 8, 256 + 0x28, 0},
          {S::FIND, 0, A + 0x400, 16, 16, 768, 0},
          // Below R0, which the search finds first: neither R1 nor the
          // region after it may answer, though both hold the bytes.
          {S::FIND, 0, A + 0x144, 8, 4, -1, 0},
          {S::FIND, 0, A + 0x178, 8, 8, 512 + 0x58, 0},
          {S::FIND, 0, A + 0x150, 16, 16, 0, 0}}},
    };
    for (const Script& sc : scripts) {
        std::thread th([&] { run_script(sc); });
        th.join();
    }
}

// Random snapshots, writes, new snapshots and lookups in the game's order
// (mostly the next block of one of up to five streams, as a draw's uniform
// slots bound from different regions walk them), each lookup checked against
// a search from scratch over the regions and their drop points, and against
// the writes: no answer ever covers bytes a write at or before its op
// position reached.
TEST_F(Lookups, RememberedLookupsAgreeWithASearchFromScratch)
{
    std::thread th([&] {
        std::mt19937_64 rng(23);
        std::vector<Reg> reg;
        struct W {
            uint64_t pos, lo, hi;
        };
        std::vector<W> writes;
        int set = 0, streams = 1;
        uint64_t cur[5] = {A, A, A, A, A};
        auto snap = [&] {
            streams = 1 + (int)(rng() % 5);
            std::vector<Rng> r;
            uint64_t at = A;
            int n = 1 + (int)(rng() % 300);
            for (int i = 0; i < n; i++) {
                at += 256 * (rng() % 3);
                if (rng() % 8 == 0) {   // unaligned ranges inside one step, any order
                    for (int k = 0; k < 3; k++) {
                        uint64_t lo = at + 16 * (rng() % 15);
                        r.push_back({lo, lo + 16 + rng() % 64});
                    }
                } else {
                    r.push_back({at, at + 256 * (1 + rng() % 2)});
                }
                at += 256;
            }
            std::shuffle(r.begin(), r.end(), rng);
            reg = merged(r);
            set++;
            usnap_test_regions(reg.data(), (int)reg.size(), set_buf(set), 40);
            writes.clear();
        };
        snap();
        int answered = 0, refused = 0;
        for (int k = 0; k < 60000; k++) {
            uint64_t roll = rng() % 1000;
            t_pos = rng() % 4096;
            if (roll < 3) {
                snap();
                continue;
            }
            uint64_t top = reg.back().hi + 512;
            if (roll < 60) {
                uint64_t lo = A + rng() % (top - A), n = 1 + rng() % 300;
                vk_usnap_drop(lo, n);
                writes.push_back({t_pos, lo, lo + n});
                continue;
            }
            // A stream's next block, its block again, or anywhere.
            uint64_t& addr = cur[rng() % streams];
            if (roll < 700)
                addr += 256;
            else if (roll < 950)
                addr = A + (rng() % (top - A) & ~(uint64_t)15);
            if (addr >= top)
                addr = A;
            // Alignments are powers of two, now and then none (0) or another.
            uint64_t n = 16ull << (rng() % 5), align = 1ull << (rng() % 9);
            if (rng() % 16 == 0)
                align = rng() % 2 ? 0 : 48;
            int want = -1;
            int i = 0;
            while (i < (int)reg.size() && reg[i].hi <= addr)
                i++;
            if (i < (int)reg.size() && t_pos < vk_usnap_drop_at(i) && reg[i].lo <= addr &&
                addr + n <= reg[i].hi && (reg[i].off + addr - reg[i].lo) % (align ? align : 1) == 0)
                want = i;
            VkDescriptorBufferInfo out{};
            int got = vk_usnap_find(addr, n, align, &out);
            ASSERT_EQ(got, want >= 0) << "lookup " << k << " at +" << std::hex << addr - A << " n " << n;
            if (!got) {
                refused++;
                continue;
            }
            answered++;
            ASSERT_EQ(out.offset, reg[want].off + addr - reg[want].lo) << "lookup " << k;
            ASSERT_EQ(out.buffer, set_buf(set)) << "lookup " << k;
            for (const W& w : writes)
                ASSERT_FALSE(w.pos <= t_pos && w.lo < addr + n && addr < w.hi)
                    << "lookup " << k << " answered over a write at op " << w.pos;
        }
        EXPECT_GT(answered, 10000);
        EXPECT_GT(refused, 10000);
    });
    th.join();
}

}  // namespace
