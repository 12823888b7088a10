// The texture statistics that need no device: the census's sorting of
// records, the memory-block table, the "tex" command's choice of records,
// the duplicate census and the per-frame timing lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

TexCensusItem item(uint64_t bytes, int nvn_format, VkFormat vk, uint32_t side, uint32_t unseen)
{
    TexCensusItem it{};
    it.bytes = bytes;
    it.nvn_format = nvn_format;
    it.vk = vk;
    it.larger_side = side;
    it.unseen = unseen;
    return it;
}

TEST(TextureCensus, RecordsAreSortedIntoTheirClasses)
{
    std::vector<TexCensusItem> v;
    // A live ASTC 8x8 texture decoded to RGBA8, 4 MiB, side 1024, seen now.
    v.push_back(item(4 * MiB, 130, VK_FORMAT_R8G8B8A8_UNORM, 1024, 0));
    // A live ASTC texture re-encoded as BC7, 1 MiB, side 300, unseen 100.
    v.push_back(item(1 * MiB, 121, VK_FORMAT_BC7_UNORM_BLOCK, 300, 100));
    v.back().bc_reencoded = 1;
    // A live render target of the GPU-only window, 8 MiB: no format, size or idle class.
    v.push_back(item(8 * MiB, 37, VK_FORMAT_R8G8B8A8_UNORM, 1280, 9000));
    v.back().attachment = 1;
    v.back().gpu_window = 1;
    // A live BC1 texture in host memory, 2 MiB, side 700, unseen 600.
    v.push_back(item(2 * MiB, 66, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 700, 600));
    v.back().host = 1;
    // A live BC3 texture of 100 MiB, side 8192, unseen 5000.
    v.push_back(item(100 * MiB, 68, VK_FORMAT_BC3_UNORM_BLOCK, 8192, 5000));
    // A live texture bound to pool memory: no bytes of its own.
    v.push_back(item(0, 37, VK_FORMAT_R8G8B8A8_UNORM, 64, 10000));
    // A released texture of 3 MiB in host memory: counted as released and host only.
    v.push_back(item(3 * MiB, 37, VK_FORMAT_R8G8B8A8_UNORM, 64, 10000));
    v.back().released = 1;
    v.back().host = 1;
    // A released one without memory of its own.
    v.push_back(item(0, 37, VK_FORMAT_R8G8B8A8_UNORM, 64, 0));
    v.back().released = 1;

    VkTexCensus c{};
    for (const TexCensusItem& it : v)
        tex_census_add(&c, &it);

    EXPECT_EQ(c.live, 6u);
    EXPECT_EQ(c.released, 2u);
    EXPECT_EQ(c.own_live, 5u);
    EXPECT_EQ(c.own_released, 1u);
    EXPECT_EQ(c.bytes_live, 115 * MiB);
    EXPECT_EQ(c.bytes_released, 3 * MiB);
    EXPECT_EQ(c.astc_bytes, 5 * MiB);
    EXPECT_EQ(c.astc_n, 2u);
    EXPECT_EQ(c.astc_rgba_bytes, 4 * MiB);
    EXPECT_EQ(c.target_bytes, 8 * MiB);
    EXPECT_EQ(c.target_n, 1u);
    EXPECT_EQ(c.gpu_target_bytes, 8 * MiB);
    EXPECT_EQ(c.gpu_target_n, 1u);
    EXPECT_EQ(c.big_bytes, 100 * MiB);
    EXPECT_EQ(c.host_n, 2u);
    EXPECT_EQ(c.host_bytes, 5 * MiB);
    // Format classes: BC1, BC7, BC2..BC6H, everything else (the RGBA8 ASTC).
    EXPECT_EQ(c.cls_bytes[0], 2 * MiB);
    EXPECT_EQ(c.cls_bytes[1], 1 * MiB);
    EXPECT_EQ(c.cls_bytes[2], 100 * MiB);
    EXPECT_EQ(c.cls_bytes[3], 4 * MiB);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.cls_n[i], 1u) << i;
    // Sizes by the larger side: 300 below 512; 700 below 1024; 1024 and 8192 larger.
    EXPECT_EQ(c.size_n[0], 1u);
    EXPECT_EQ(c.size_n[1], 1u);
    EXPECT_EQ(c.size_n[2], 2u);
    EXPECT_EQ(c.size_bytes[2], 104 * MiB);
    // Idle classes are cumulative: unseen 100, 600, 5000 (and 0).
    EXPECT_EQ(c.idle_n[0], 3u);
    EXPECT_EQ(c.idle_bytes[0], 103 * MiB);
    EXPECT_EQ(c.idle_n[1], 2u);
    EXPECT_EQ(c.idle_bytes[1], 102 * MiB);
    EXPECT_EQ(c.idle_n[2], 1u);
    EXPECT_EQ(c.idle_bytes[2], 100 * MiB);
}

VkDeviceMemory mem(uint64_t v) { return (VkDeviceMemory)(uintptr_t)v; }

TEST(TextureMemoryBlocks, RecordsOfOneBlockGiveOneEntryHotWhenEitherIs)
{
    TexBlockTab t{};
    tex_blocks_add(&t, mem(0x1000), 256 * MiB, 1, 0);
    tex_blocks_add(&t, mem(0x2000), 256 * MiB, 1, 0);
    tex_blocks_add(&t, mem(0x1000), 256 * MiB, 1, 1);   // the same block, used recently
    tex_blocks_add(&t, mem(0x1000), 256 * MiB, 1, 0);   // a cold one after it keeps it hot
    tex_blocks_add(&t, mem(0x3000), 64 * MiB, 2, 0);
    ASSERT_EQ(tex_blocks_list(&t), 3u);
    std::vector<VkMemBlock> got(t.out, t.out + 3);
    int seen = 0;
    for (const VkMemBlock& b : got) {
        if (b.mem == mem(0x1000)) {
            EXPECT_EQ(b.hot, 1);
            EXPECT_EQ(b.place, 1);
            seen |= 1;
        } else if (b.mem == mem(0x2000)) {
            EXPECT_EQ(b.hot, 0);
            seen |= 2;
        } else if (b.mem == mem(0x3000)) {
            EXPECT_EQ(b.place, 2);
            EXPECT_EQ(b.bytes, 64 * MiB);
            seen |= 4;
        }
    }
    EXPECT_EQ(seen, 7);

    // Cleared at each call: hot marks do not carry over.
    tex_blocks_clear(&t);
    EXPECT_EQ(tex_blocks_list(&t), 0u);
    tex_blocks_add(&t, mem(0x1000), 256 * MiB, 1, 0);
    ASSERT_EQ(tex_blocks_list(&t), 1u);
    EXPECT_EQ(t.out[0].hot, 0);
    tex_blocks_free(&t);
}

TEST(TextureMemoryBlocks, TheTableGrowsAndKeepsEveryBlock)
{
    TexBlockTab t{};
    const uint32_t n = 1000;   // far beyond the first 256 entries
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 1; i <= n; i++)
            tex_blocks_add(&t, mem(i * 0x10000ull), i, 1, round == 1 && i % 2);
    EXPECT_GE(t.n_tab, 2 * n);
    ASSERT_EQ(tex_blocks_list(&t), n);
    std::vector<int> found(n + 1, 0);
    for (uint32_t k = 0; k < n; k++) {
        uint64_t i = (uint64_t)(uintptr_t)t.out[k].mem / 0x10000;
        ASSERT_TRUE(i >= 1 && i <= n);
        found[i]++;
        EXPECT_EQ(t.out[k].bytes, i);
        EXPECT_EQ(t.out[k].hot, i % 2) << i;
    }
    for (uint32_t i = 1; i <= n; i++)
        EXPECT_EQ(found[i], 1) << i;
    tex_blocks_free(&t);
}

TEST(TextureReport, ListsRecordsCoveringTheAddressAndOversizedPoolImages)
{
    struct Case {
        uint64_t addr, rec, storage, req;
        int bound, listed, oversized;
    } cases[] = {
        {0x1000, 0x1000, 0x100, 0x100, 0, 1, 0},   // first byte
        {0x10ff, 0x1000, 0x100, 0x100, 0, 1, 0},   // last byte
        {0x1100, 0x1000, 0x100, 0x100, 0, 0, 0},   // one past
        {0x0fff, 0x1000, 0x100, 0x100, 0, 0, 0},   // one before
        {0x1100, 0x1000, 0x100, 0x200, 1, 1, 1},   // an oversized pool image covers its Vulkan size
        {0x1100, 0x1000, 0x100, 0x200, 0, 0, 0},   // own memory: only its storage counts
        {0, 0x1000, 0x100, 0x200, 1, 1, 1},        // address 0: oversized pool images only
        {0, 0x1000, 0x100, 0x100, 1, 0, 0},
        {0, 0x1000, 0x100, 0x200, 0, 0, 0},
        {~0ull, ~0ull - 0xf, 0x10, 0x10, 0, 1, 0},  // at the top of the address space, no wrap
    };
    for (const Case& c : cases) {
        int over = -1;
        EXPECT_EQ(tex_report_match(c.addr, c.rec, c.storage, c.req, c.bound, &over), c.listed) << std::hex << c.addr;
        EXPECT_EQ(over, c.oversized) << std::hex << c.addr;
    }
}

struct DupTable {
    TexDupCensus c{};
    DupTable() { c.slots = (DupSlot*)calloc(TEX_DUP_SLOTS, sizeof(DupSlot)); }
    ~DupTable() { free(c.slots); }
};

TEST(TextureDuplicates, SameStorageOfAnotherShapeIsDistinct)
{
    const uint64_t h = 0x0123456789abcdefull;
    uint64_t base = tex_dup_key(h, 37, 256, 128, 1, 0x20000, 9);
    EXPECT_EQ(tex_dup_key(h, 37, 256, 128, 1, 0x20000, 9), base);
    const uint64_t other[] = {
        tex_dup_key(h, 109, 256, 128, 1, 0x20000, 9),   // format
        tex_dup_key(h, 37, 128, 256, 1, 0x20000, 9),    // width and height swapped
        tex_dup_key(h, 37, 256, 128, 2, 0x20000, 9),    // depth
        tex_dup_key(h, 37, 256, 128, 1, 0x20000, 8),    // levels
        tex_dup_key(h ^ 1, 37, 256, 128, 1, 0x20000, 9),
    };
    for (uint64_t k : other)
        EXPECT_NE(k, base);

    DupTable t;
    tex_dup_add(&t.c, base, 0x20000);
    tex_dup_add(&t.c, other[0], 0x20000);
    tex_dup_add(&t.c, base, 0x20000);
    tex_dup_add(&t.c, base, 0x20000);
    EXPECT_EQ(t.c.n_tex, 4u);
    EXPECT_EQ(t.c.all_bytes, 4u * 0x20000);
    EXPECT_EQ(t.c.n_unique, 2u);
    EXPECT_EQ(t.c.n_dup, 2u);
    EXPECT_EQ(t.c.dup_bytes, 2u * 0x20000);
    EXPECT_EQ(t.c.n_full, 0u);
    EXPECT_EQ(tex_dup_most(&t.c), 3u);
}

TEST(TextureDuplicates, AKeyBeyondSixtyFourProbesIsNotCounted)
{
    DupTable t;
    // 65 keys that all start probing at the same slot, the last one wrapping
    // around the end of the table.
    const uint64_t start = TEX_DUP_SLOTS - 10;
    for (uint64_t i = 0; i < 65; i++)
        tex_dup_add(&t.c, start + i * TEX_DUP_SLOTS, 1);
    EXPECT_EQ(t.c.n_unique, 64u);
    EXPECT_EQ(t.c.n_full, 1u);
    EXPECT_EQ(t.c.n_tex, 65u);
    // The keys wrapped past the end into the table's first slots.
    EXPECT_NE(t.c.slots[0].key, 0u);
    EXPECT_EQ(t.c.slots[54].key, 0u);
    EXPECT_NE(t.c.slots[53].key, 0u);

    // Without a table every texture counts as not counted.
    TexDupCensus none{};
    tex_dup_add(&none, 5, 10);
    EXPECT_EQ(none.n_full, 1u);
    EXPECT_EQ(none.n_tex, 1u);
}

TEST(TextureTiming, LeadBucketsSplitAtTheirBounds)
{
    struct Case {
        uint64_t ns;
        int bucket;
    } cases[] = {{0, 0},           {4999999, 0},   {5000000, 1},   {16999999, 1},  {17000000, 2},
                 {49999999, 2},    {50000000, 3},  {199999999, 3}, {200000000, 4}, {999999999, 4},
                 {1000000000, 5}, {~0ull, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(tex_lead_bucket(c.ns), c.bucket) << c.ns;
}

TEST(TextureTiming, AFrameUnderFiveMillisecondsLogsNothingButClearsTheTable)
{
    std::string err = capture_stderr([] {
        tex_tt_add(0, 1000000);
        tex_tt_add(3, 3000000);   // 4 ms in all
        tex_timing_frame_on(7, 1);
    });
    EXPECT_EQ(err.find("tex timing"), std::string::npos) << err;

    // Were the 4 ms kept, 2 more would reach 6 ms and log.
    err = capture_stderr([] {
        tex_tt_add(3, 2000000);
        tex_timing_frame_on(8, 1);
    });
    EXPECT_EQ(err.find("tex timing"), std::string::npos) << err;

    // Off: nothing is taken, nothing logged.
    err = capture_stderr([] {
        tex_tt_add(0, 9000000);
        tex_timing_frame_on(9, 0);
    });
    EXPECT_EQ(err.find("tex timing"), std::string::npos) << err;
    capture_stderr([] { tex_timing_frame_on(9, 1); });   // clear what the off frame left
}

TEST(TextureTiming, ABusyFrameLogsItsTimesAndCounts)
{
    std::string err = capture_stderr([] {
        tex_tt_add(0, 2500000);    // create 2.5 ms
        tex_tt_add(1, 500000);     // alpha
        tex_tt_add(2, 1500000);    // image
        tex_tt_add(3, 4000000);    // upload 4 ms
        tex_tt_add(7, 1000000);    // flush
        tex_tt_add(10, 12);        // regions
        tex_tt_add(11, 3);         // calls
        tex_tt_add(16, 5);         // slices
        tex_tt_add(17, 2500000);   // texels
        tex_timing_frame_on(42, 1);
    });
    EXPECT_NE(err.find("vk: tex timing frame 42: first uploads by lead since registration: <5 ms 0 (0.0 MiB)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vk: tex timing frame 42: create 2.5 ms (alpha 0.5, image 1.5), upload 4.0 ms (flush 1.0, "
                       "staging 0.0, deswizzle 0.0, astc 0.0: cpu 0.0, recording 0.0 [in 0.0 dec 0.0 enc 0.0 img "
                       "0.0], 12 regions in 3 calls, 5 slices, 2.50 M texels)"),
              std::string::npos)
        << err;
    // Swapped to zero: the next frame logs nothing.
    err = capture_stderr([] { tex_timing_frame_on(43, 1); });
    EXPECT_EQ(err.find("tex timing"), std::string::npos) << err;
}

}  // namespace
