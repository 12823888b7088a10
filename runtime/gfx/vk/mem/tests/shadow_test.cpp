// The shadow copy-in against the pending GPU writes, over a host-memory
// shadow and the CPU's bytes handed in (no guest memory): an earlier part's
// write that merges gets the CPU's bytes merged in around the GPU's and its
// base follows; one that does not merge, or has no base, keeps its bytes in
// the shadow; a write of the part being synced is copied over plainly.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t L = 0x100000000ull;   // guest address of the shadow's byte 0

struct Case {
    const char* what;
    int merge;          // the entry merges by bytes
    int earlier;        // noted in an earlier part (else the part being synced)
    int with_base;
    uint8_t gpu_byte;   // the shadow's byte at page 1 + 10 afterwards
    uint8_t cpu_byte;   // the shadow's byte at page 1 + 20 afterwards
    uint8_t base_cpu;   // the base's byte 20 afterwards
};

TEST(ShadowCopy, PendingGpuWritesAreMergedOverOrLeftAlone)
{
    const Case cases[] = {
        {"earlier part, merging, with a base", 1, 1, 1, 0xAA, 0xCC, 0xCC},
        {"earlier part, not merging", 0, 1, 1, 0xAA, 0x11, 0x11},
        {"earlier part, merging, no base", 1, 1, 0, 0xAA, 0x11, 0},
        {"the part being synced", 1, 0, 1, 0x11, 0xCC, 0x11},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> shadow(3 * kPage, 0x11), base(kPage, 0x11), cpu(3 * kPage, 0x11);
        shadow[kPage + 10] = 0xAA;   // the GPU's pending write
        cpu[5] = 0xDD;               // the CPU's writes: page 0 and page 1
        cpu[kPage + 20] = 0xCC;
        PoolRec r{};
        r.import_lo = L;
        r.import_hi = L + shadow.size();
        r.smap = shadow.data();
        SRange e{};
        e.lo = L + kPage;
        e.hi = L + 2 * kPage;
        e.pool = &r;
        e.merge = (uint8_t)c.merge;
        e.mbase = c.with_base ? base.data() : nullptr;
        s_part = 5;
        e.part = c.earlier ? 4 : 5;
        spend = &e;
        nspend = 1;
        shadow_copy(&r, L, L + 3 * kPage, 0, cpu.data());
        spend = nullptr;
        nspend = 0;
        EXPECT_EQ(shadow[5], 0xDD) << c.what << ": outside the pending range the CPU's bytes come in";
        EXPECT_EQ(shadow[kPage + 10], c.gpu_byte) << c.what;
        EXPECT_EQ(shadow[kPage + 20], c.cpu_byte) << c.what;
        if (c.with_base) {
            EXPECT_EQ(base[20], c.base_cpu) << c.what << ": the base follows a merged CPU byte";
            EXPECT_EQ(base[10], 0x11) << c.what;
        }
        for (uint64_t i = 2 * kPage; i < 3 * kPage; i++)
            ASSERT_EQ(shadow[i], 0x11) << c.what << " byte " << i;
    }
}

// Two pending writes of earlier parts over the same page: merged in against
// both bases; a third that covers only half the page makes the merge skip.
TEST(ShadowCopy, AMergeInNeedsEveryOverlappingBaseToCoverTheOverlap)
{
    for (int partial = 0; partial < 2; partial++) {
        std::vector<uint8_t> shadow(kPage, 0x11), b1(kPage, 0x11), b2(kPage, 0x11), b3(kPage / 2, 0x11),
            cpu(kPage, 0x11);
        shadow[10] = 0xAA;   // written by the first GPU write
        shadow[30] = 0xBB;   // by the second
        b2[10] = 0xAA;       // the second's base already had the first's byte
        cpu[20] = 0xCC;
        PoolRec r{};
        r.import_lo = L;
        r.import_hi = L + kPage;
        r.smap = shadow.data();
        SRange e[3]{};
        uint8_t* bases[3] = {b1.data(), b2.data(), b3.data()};
        for (int k = 0; k < 3; k++) {
            e[k].lo = L;
            e[k].hi = L + kPage;
            e[k].pool = &r;
            e[k].merge = 1;
            e[k].part = 3;
            e[k].mbase = bases[k];
        }
        e[2].hi = L + kPage / 2;
        s_part = 4;
        spend = e;
        nspend = partial ? 3 : 2;
        shadow_copy(&r, L, L + kPage, 0, cpu.data());
        spend = nullptr;
        nspend = 0;
        EXPECT_EQ(shadow[10], 0xAA) << partial;
        EXPECT_EQ(shadow[30], 0xBB) << partial;
        EXPECT_EQ(shadow[20], partial ? 0x11 : 0xCC) << partial;
        EXPECT_EQ(b1[20], partial ? 0x11 : 0xCC) << partial;
        EXPECT_EQ(b2[20], partial ? 0x11 : 0xCC) << partial;
    }
}

}  // namespace
