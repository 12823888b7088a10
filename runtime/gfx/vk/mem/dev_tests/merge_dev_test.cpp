// Merges with real guest memory: a write-back thaws frozen 2 MiB blocks only
// where it writes bytes, and before it writes them (no write faults into the
// freeze), with both scanners and both rules; a merge-in that reads guest
// memory leaves read-trapped pages alone.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kBlock = 2ull << 20;
constexpr uint64_t kMod = 0x7000000000ull;
const RtLoaded kMods[] = {{"main", kMod, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

using Scanner = MergeStat (*)(uint64_t, uint64_t, const uint8_t*, const uint8_t*, LazyBase*, int);

void init(void)
{
    mem_test_modules(kMods, 1);
    mem_test_spill_dir("/tmp");
    mem_init();
}

TEST(MergeGuest, ThawsOnlyTheBlocksItWritesBeforeWriting)
{
    init();
    const Scanner scanners[2] = {merge_back_bytes, merge_back_runs};
    // Two blocks per case, fresh each time (a block thawed moments ago refuses a new freeze).
    uint64_t at = mem_layout()->alias.base + 0x20000000;
    std::vector<uint8_t> base(2 * kBlock), s;
    for (uint64_t i = 0; i < base.size(); i++)
        base[i] = (uint8_t)(i * 11);
    s = base;
    // The GPU changed bytes of the first block only, across one page border.
    for (uint64_t i = 0x3ff0; i < 0x4010; i++)
        s[i] = (uint8_t)~base[i];
    for (int k = 0; k < 2; k++)
        for (int cw = 0; cw < 2; cw++, at += 2 * kBlock) {
            SCOPED_TRACE(k * 2 + cw);
            ASSERT_EQ(0u, mem_map_physical(at, 2 * kBlock));
            memcpy((void*)at, base.data(), base.size());
            ((uint8_t*)at)[0x3ff0] = 0x5a;   // a CPU write where the GPU wrote too
            ASSERT_EQ(1, mem_freeze(at));
            ASSERT_EQ(1, mem_freeze(at + kBlock));
            uint64_t f, fz, fault_thaws, other;
            mem_freeze_stats(&f, &fz, &fault_thaws, &other);
            MergeStat st = scanners[k](at, 2 * kBlock, s.data(), base.data(), nullptr, cw);
            mem_freeze_stats(&f, &fz, &fault_thaws, &other);
            EXPECT_EQ(0u, fault_thaws);
            EXPECT_EQ(0, mem_frozen(at));
            EXPECT_EQ(1, mem_frozen(at + kBlock));
            EXPECT_EQ(0x20u, st.gpu);
            EXPECT_EQ(cw ? 0x1fu : 0x20u, st.copied);
            EXPECT_EQ(cw ? 0x5a : s[0x3ff0], ((uint8_t*)at)[0x3ff0]);
            EXPECT_EQ(0, memcmp((uint8_t*)at + 0x3ff1, &s[0x3ff1], 0x1f));
            mem_thaw(at, 2 * kBlock);
            ASSERT_EQ(0u, mem_unmap_physical(at, 2 * kBlock));
        }
}

TEST(MergeGuest, MergeInSkipsReadTrappedPages)
{
    init();
    ASSERT_EQ(1, mem_trap_init());
    uint64_t at = mem_layout()->alias.base + 0x30000000;
    ASSERT_EQ(0u, mem_map_physical(at, kBlock));
    // Three pages. The shadow holds the GPU's bytes 0x77 on page 1, which
    // guest memory has as a read trap (filled from them on first touch); the
    // CPU wrote one byte on page 0 and one on page 2.
    std::vector<uint8_t> shadow(3 * 4096, 0x11), gpu(4096, 0x77);
    memset((void*)at, 0x11, 3 * 4096);
    memcpy(&shadow[4096], gpu.data(), 4096);
    ((uint8_t*)at)[5] = 0x22;
    ((uint8_t*)at)[2 * 4096 + 5] = 0x33;
    ASSERT_EQ(1, mem_trap(at + 4096, 4096, (uint64_t)gpu.data()));
    PoolRec r{};
    r.import_lo = at;
    r.import_hi = at + shadow.size();
    r.smap = shadow.data();
    uint64_t now, trapped, fills, other;
    mem_trap_stats(&now, &trapped, &fills, &other);
    EXPECT_EQ(2u, merge_in(&r, at, at + 3 * 4096, nullptr, nullptr, 0, nullptr));
    mem_trap_stats(&now, &trapped, &fills, &other);
    EXPECT_EQ(1, mem_trapped(at + 4096));
    EXPECT_EQ(0u, fills + other);
    EXPECT_EQ(0x22, shadow[5]);
    EXPECT_EQ(0x33, shadow[2 * 4096 + 5]);
    for (uint64_t i = 4096; i < 2 * 4096; i++)
        ASSERT_EQ(0x77, shadow[i]) << i;
    mem_untrap(at, 3 * 4096);
    EXPECT_EQ(0x77, ((uint8_t*)at)[4096]);   // the trap filled the page as it went
    mem_thaw(at, kBlock);
    ASSERT_EQ(0u, mem_unmap_physical(at, kBlock));
}

} // namespace
