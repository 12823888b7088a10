// The pure rules of sparse textures: the slot budget setting, whether an NVN
// tile is whole Vulkan blocks, the creation-failure lines and the merging of
// dirty blocks into binds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/vk/tex/vk_sparse_int.h"

namespace {

TEST(SparseBudget, WholeMibOnlyUpToTwoToTheForty)
{
    struct Row {
        const char* v;
        int want;
        uint64_t mib;
    } rows[] = {
        {nullptr, -1, 0},
        {"", -1, 0},
        {"0", 1, 0},                        // no limit
        {"768", 1, 768},
        {"0012", 1, 12},
        {"12x", 0, 0},
        {" 12", 0, 0},
        {"-1", 0, 0},
        {"1.5", 0, 0},
        {"1099511627776", 1, 1ull << 40},    // the last digit came while below 2^40
        {"10995116277760", 0, 0},           // a digit met at 2^40
        {"99999999999999999999999", 0, 0},  // would wrap a 64-bit value
    };
    for (const Row& r : rows) {
        uint64_t mib = 777;
        EXPECT_EQ(vk_sparse_mib_parse(r.v, &mib), r.want) << (r.v ? r.v : "(null)");
        if (r.want == 1)
            EXPECT_EQ(mib, r.mib) << r.v;
    }
}

TEST(SparseTile, WholeBlocksOrTheMessage)
{
    struct Row {
        uint32_t ntw, nth, gw, gh, levels;
        int fits;
    } rows[] = {
        {128, 128, 128, 128, 3, 1},   // RGBA8: one block a tile
        {256, 128, 128, 64, 16, 1},   // two by two blocks, 16 levels
        {128, 128, 128, 128, 17, 0},  // more than 16 tile levels
        {128, 64, 128, 128, 1, 0},    // a tile shorter than a block
        {192, 128, 128, 128, 1, 0},   // a tile and a half
        {128, 128, 0, 128, 1, 0},     // no block extent
        {0, 128, 128, 128, 1, 0},
    };
    for (const Row& r : rows) {
        char msg[256] = "";
        EXPECT_EQ(vk_sparse_tile_fits(r.ntw, r.nth, r.gw, r.gh, r.levels, 37, msg, sizeof msg), r.fits)
            << r.ntw << "x" << r.nth << " in " << r.gw << "x" << r.gh;
        if (r.fits)
            EXPECT_STREQ(msg, "");
    }
    char msg[256];
    ASSERT_EQ(vk_sparse_tile_fits(128, 64, 128, 128, 1, 37, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "vk: sparse: NVN tile 128x64 is not whole Vulkan blocks of 128x128 (VkFormat 37)");
}

TEST(SparseCreation, FailureAndBaseLevelLines)
{
    VkSparseFailInfo f{};
    f.result = -2;
    f.vkfmt = 37;
    f.w = 8192, f.h = 4096, f.layers = 2, f.levels = 14;
    f.storage = 300ull << 20;
    f.live_bytes = (1500ull << 20) + 12345;   // MiB are rounded down
    f.live_images = 7;
    f.device_space = 2048ull << 20;
    f.single_bytes = 256ull << 20;
    struct Row {
        int radv, single, hint;
        const char* line;
    } rows[] = {
        {0, 0, 0,
         "vk: sparse: vkCreateImage failed (-2; VkFormat 37 8192x4096 layers 2 levels 14, NVN storage 300 MiB; 1500 MiB "
         "in 7 sparse images live, device sparse address space 2048 MiB)"},
        {1, 0, 1,
         "vk: sparse: vkCreateImage failed (-2; VkFormat 37 8192x4096 layers 2 levels 14, NVN storage 300 MiB; 1500 MiB "
         "in 7 sparse images live, device sparse address space 2048 MiB)"},
        {1, 1, 1,
         "vk: sparse: 8192x4096 layers 2: base level only, 256 MiB, after the full 14-level image did not fit (1500 MiB "
         "in 7 sparse images live)"},
        {0, 1, 0,
         "vk: sparse: 8192x4096 layers 2: base level only, 256 MiB, after the full 14-level image did not fit (1500 MiB "
         "in 7 sparse images live)"},
    };
    for (const Row& r : rows) {
        char msg[512];
        int hint = -1;
        vk_sparse_fail_text(&f, r.radv, r.single, &hint, msg, sizeof msg);
        EXPECT_EQ(hint, r.hint);
        EXPECT_STREQ(msg, r.line);
    }
    EXPECT_NE(std::string(vk_sparse_va_hint).find("`options amdgpu vm_size=1024` in /etc/modprobe.d/"),
              std::string::npos);
}

// A row of dirty blocks: index, level, column and row width, slot block and index.
struct RunCase {
    const char* what;
    int merge;
    std::vector<VkSparseRunIn> in;
    std::vector<uint32_t> runs;
};

TEST(SparseRuns, ConsecutiveBlocksWithConsecutiveSlotsBindOnce)
{
    int A = 0, B = 0;   // two slot blocks, told apart by address
    auto row = [](uint32_t i0, uint32_t n, const void* blk, uint32_t s0, uint32_t bx = 8) {
        std::vector<VkSparseRunIn> v;
        for (uint32_t k = 0; k < n; k++)
            v.push_back({i0 + k, 0, (i0 + k) % bx, bx, blk, blk ? s0 + k : 0});
        return v;
    };
    auto cat = [](std::vector<VkSparseRunIn> a, const std::vector<VkSparseRunIn>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<VkSparseRunIn> gap = row(0, 8, &A, 0);
    gap[5].slot = 40;   // slot 40 breaks the run and starts a new one
    gap[6].slot = 41, gap[7].slot = 42;
    std::vector<VkSparseRunIn> mixed = row(0, 4, &A, 0);
    mixed[2].blk = nullptr;   // an unbind among binds
    std::vector<VkSparseRunIn> other = row(0, 4, &A, 0);
    other[2].blk = &B;
    other[2].slot = 2;
    std::vector<VkSparseRunIn> levels = row(0, 4, &A, 0);
    levels[2].level = 1;
    RunCase cases[] = {
        {"a row of 8 tiles", 1, row(0, 8, &A, 0), {8}},
        {"merging off", 0, row(0, 8, &A, 0), {1, 1, 1, 1, 1, 1, 1, 1}},
        {"the row ends at column 7", 1, row(4, 8, &A, 4), {4, 4}},
        {"slots not consecutive", 1, gap, {5, 3}},
        {"unbinds merge among themselves", 1, row(0, 6, nullptr, 0), {6}},
        {"an unbind between binds", 1, mixed, {2, 1, 1}},
        {"another slot block", 1, other, {2, 1, 1}},
        {"another level", 1, levels, {2, 1, 1}},
        {"indices not consecutive", 1, cat(row(0, 2, &A, 0), row(3, 2, &A, 2)), {2, 2}},
        {"empty", 1, {}, {}},
    };
    for (const RunCase& c : cases) {
        std::vector<uint32_t> runs(c.in.size() + 1, 0);
        uint32_t n = vk_sparse_runs(c.in.data(), (uint32_t)c.in.size(), c.merge, runs.data());
        runs.resize(n);
        EXPECT_EQ(runs, c.runs) << c.what;
    }
}

}  // namespace

namespace {

TEST(SparseCaptureDeathTest, SlotKeysOfAnotherLengthEndTheRun)
{
    uint8_t key[16] = {1}, data[64] = {2};
    for (uint32_t klen : {0u, 8u, 15u, 17u, 32u})
        EXPECT_EXIT(vk_sparse_load(key, klen, data, sizeof data), ::testing::ExitedWithCode(70),
                    "vk: sparse slot key of " + std::to_string(klen) + " bytes in a capture")
            << klen;
}

}  // namespace
