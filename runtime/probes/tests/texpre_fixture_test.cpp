// The texture store self-test's fixture (tests/texpre_fixture.py, made by the
// build): its containers' level 0, read through the fields the self-test
// reads and copied out of the block-linear layout by tex_bl_copy, are the
// ASTC blocks astcenc wrote, so the fixture's own layout writer agrees with
// the runtime's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "gfx/nvn/tex/nvn_tex.h"
#include "qelt_test_paths.h"

namespace {

// A file that cannot be opened gives an empty vector: a missing container then stops at the
// ASSERT_FALSE below, and a missing .blocks file compares unequal to any non-empty level.
std::vector<uint8_t> slurp(const std::string& p)
{
    std::vector<uint8_t> v;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f)
        return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// A field past the end is reported as a test failure and read as zero, never from outside d. The
// memcpy allows any alignment of off.
template <class T>
T at(const std::vector<uint8_t>& d, uint64_t off)
{
    T v{};
    EXPECT_LE(off + sizeof v, d.size());
    if (off + sizeof v <= d.size())
        memcpy(&v, d.data() + off, sizeof v);
    return v;
}

TEST(TexpreFixture, BlockLinearLevelsHoldTheAstcencBlocks)
{
    const std::string dir = std::string(QELT_BINARY_DIR) + "/probe-fixtures/texpre/";
    struct Case {
        const char* file;
        int index;
        const char* name;
        int bw, bh;
    } cases[] = {{"a.bntx.zst", 0, "gradient", 4, 4},
                 {"a.bntx.zst", 1, "waves", 6, 6},
                 {"b.bntx.zst", 0, "shapes", 8, 8},
                 {"b.bntx.zst", 1, "waves_srgb", 5, 4},
                 {"c.bntx.zst", 0, "text", 8, 5}};
    for (const Case& c : cases) {
        auto z = slurp(dir + c.file);
        ASSERT_FALSE(z.empty()) << c.file << " (made by the build)";
        unsigned long long n = ZSTD_getFrameContentSize(z.data(), z.size());
        ASSERT_NE(n, ZSTD_CONTENTSIZE_UNKNOWN);
        ASSERT_NE(n, ZSTD_CONTENTSIZE_ERROR);
        std::vector<uint8_t> d(n);
        ASSERT_EQ(ZSTD_decompress(d.data(), d.size(), z.data(), z.size()), n);
        // Two hops: the word at 0x28 is the offset of a table of 8-byte texture offsets, so index
        // 1 reads the entry at table + 8.
        uint64_t t = at<uint64_t>(d, at<uint64_t>(d, 0x28) + 8ull * c.index);
        EXPECT_EQ(d[t + 0x11], 2);
        uint32_t w = at<uint32_t>(d, t + 0x24), h = at<uint32_t>(d, t + 0x28), th = at<uint32_t>(d, t + 0x34);
        uint64_t level0 = at<uint64_t>(d, at<uint64_t>(d, t + 0x70));
        // A partial block at the edge takes a whole 16-byte block: 100 texels of 6 wide blocks are
        // 17 blocks, 272 bytes.
        uint64_t row_bytes = (w + c.bw - 1) / c.bw * 16ull;
        uint32_t rows = (h + c.bh - 1) / c.bh;
        // A GOB is 64 bytes by 8 rows, and th is the log2 of the GOBs stacked in one block. With
        // 272 bytes, 17 rows and th 1 that is 5 GOBs across, 2 blocks down and 1024 bytes each,
        // 10240 in all.
        uint64_t bl_size = (row_bytes + 63) / 64 * ((rows + (8u << th) - 1) / (8u << th)) * (512ull << th);
        // tex_bl_copy gets bare pointers and no source size, so the whole level must be inside d
        // before the call.
        ASSERT_LE(level0 + bl_size, d.size()) << c.name;
        std::vector<uint8_t> lin(row_bytes * rows);
        tex_bl_copy(d.data() + level0, lin.data(), row_bytes, row_bytes, rows, 1, th, 0, 1);
        EXPECT_TRUE(lin == slurp(dir + c.name + ".blocks")) << c.name;
    }
}

}  // namespace
