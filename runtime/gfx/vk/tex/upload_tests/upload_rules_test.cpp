// The pure rules of a texture upload: the staging regions of each level and
// layer, the cut into batches of at most 8 MiB, whether storage lies in its
// pool, and the expansion of three-component texels. Expected values are
// worked out by hand from the texture shapes.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Takes raw format and target numbers. The memset leaves fields that are not named here at zero.
// In the array cases d holds the layer count, which up_regions also gets as an argument of its
// own.
nvn_texdesc desc(int format, int target, uint32_t w, uint32_t h, uint32_t d, uint32_t levels)
{
    nvn_texdesc x;
    memset(&x, 0, sizeof x);
    x.format = format;
    x.target = target;
    x.width = w;
    x.height = h;
    x.depth = d;
    x.levels = levels;
    return x;
}

// One expected region, filled by position, so the field order matters to the tables below. pitch
// and rows count source block rows while bytes counts what lands in staging: the 61x47 ASTC case
// has a pitch of 11 blocks * 16 and 8 rows, but 61 * 47 * 4 bytes.
struct Want {
    uint64_t off, bytes, pitch, rows;
    uint32_t w, h, d, level, layer, ilevel;
};

// levels is the number uploaded after drop levels are skipped, so a want entry's level starts at
// drop and its ilevel at 0.
struct RegionCase {
    const char* what;
    nvn_texdesc d;
    uint32_t levels, layers, drop;
    int way, one_d;
    std::vector<Want> want;
    uint64_t total;
};

TEST(UploadRegions, LevelMajorRegionsWithTheirExtentsPitchesAndAlignedOffsets)
{
    // Offsets round up to 16 and the total does not: the 5x3 one-byte layers take 15 bytes each
    // and sit at 0 and 16, and the last one ends at 48 + 2 = 50. With 12-byte texels the offset
    // must divide by both 16 and 12, hence 48.
    const RegionCase cases[] = {
        {"RGBA8 64x32, 3 levels", desc(37, 1, 64, 32, 1, 3), 3, 1, 0, UP_PLAIN, 0,
         {{0, 8192, 256, 32, 64, 32, 1, 0, 0, 0},
          {8192, 2048, 128, 16, 32, 16, 1, 1, 0, 1},
          {10240, 512, 64, 8, 16, 8, 1, 2, 0, 2}},
         10752},
        {"two dropped levels: NVN levels 2 and 3 into image levels 0 and 1", desc(37, 1, 256, 256, 1, 4), 2, 1, 2,
         UP_PLAIN, 0,
         {{0, 16384, 256, 64, 64, 64, 1, 2, 0, 0}, {16384, 4096, 128, 32, 32, 32, 1, 3, 0, 1}},
         20480},
        {"BC1 13x13: partial blocks, 8 bytes each", desc(65, 1, 13, 13, 1, 2), 2, 1, 0, UP_PLAIN, 0,
         {{0, 128, 32, 4, 13, 13, 1, 0, 0, 0}, {128, 32, 16, 2, 6, 6, 1, 1, 0, 1}},
         160},
        {"array of 2 layers, level-major, each region 16-byte aligned", desc(1, 4, 5, 3, 2, 2), 2, 2, 0, UP_PLAIN,
         0,
         {{0, 15, 5, 3, 5, 3, 1, 0, 0, 0},
          {16, 15, 5, 3, 5, 3, 1, 0, 1, 0},
          {32, 2, 2, 1, 2, 1, 1, 1, 0, 1},
          {48, 2, 2, 1, 2, 1, 1, 1, 1, 1}},
         50},
        {"3D: the depth halves with the level", desc(37, 2, 8, 8, 4, 2), 2, 1, 0, UP_PLAIN, 0,
         {{0, 1024, 32, 8, 8, 8, 4, 0, 0, 0}, {1024, 128, 16, 4, 4, 4, 2, 1, 0, 1}},
         1152},
        {"1D: height 1 whatever the descriptor says", desc(37, 0, 16, 7, 1, 1), 1, 1, 0, UP_PLAIN, 1,
         {{0, 64, 64, 1, 16, 1, 1, 0, 0, 0}},
         64},
        {"RGB16F expanded: 6 bytes become 8", desc(29, 1, 3, 2, 1, 1), 1, 1, 0, UP_EXPAND, 0,
         {{0, 48, 18, 2, 3, 2, 1, 0, 0, 0}},
         48},
        {"ASTC 6x6 decoded on the CPU: 4 bytes per texel", desc(125, 1, 61, 47, 1, 1), 1, 1, 0, UP_CPU_ASTC, 0,
         {{0, 61 * 47 * 4, 11 * 16, 8, 61, 47, 1, 0, 0, 0}},
         61 * 47 * 4},
        {"a 12-byte texel copied as it is: offsets on multiples of 48", desc(34, 4, 1, 1, 2, 1), 1, 2, 0, UP_PLAIN,
         0,
         {{0, 12, 12, 1, 1, 1, 1, 0, 0, 0}, {48, 12, 12, 1, 1, 1, 1, 0, 1, 0}},
         60},
    };
    for (const RegionCase& c : cases) {
        // One slot per level and layer, which is the room up_regions needs for its output.
        std::vector<UpRegion> r(c.levels * c.layers);
        uint64_t total = 0;
        // Asserted rather than expected, since the regions compared below mean nothing after a
        // refusal.
        ASSERT_EQ(up_regions(&c.d, c.levels, c.layers, c.drop, c.way, c.one_d, r.data(), &total), 1) << c.what;
        ASSERT_EQ(r.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < r.size(); i++) {
            const Want& w = c.want[i];
            EXPECT_EQ(r[i].off, w.off) << c.what << " region " << i;
            EXPECT_EQ(r[i].bytes, w.bytes) << c.what << " region " << i;
            EXPECT_EQ(r[i].pitch, w.pitch) << c.what << " region " << i;
            EXPECT_EQ(r[i].rows, w.rows) << c.what << " region " << i;
            EXPECT_EQ(r[i].w, w.w) << c.what << " region " << i;
            EXPECT_EQ(r[i].h, w.h) << c.what << " region " << i;
            EXPECT_EQ(r[i].d, w.d) << c.what << " region " << i;
            EXPECT_EQ(r[i].level, w.level) << c.what << " region " << i;
            EXPECT_EQ(r[i].layer, w.layer) << c.what << " region " << i;
            EXPECT_EQ(r[i].ilevel, w.ilevel) << c.what << " region " << i;
        }
        EXPECT_EQ(total, c.total) << c.what;
    }
}

TEST(UploadRegions, SizesThatWrap64BitsOrUnknownFormatsAreRefused)
{
    UpRegion r[4];
    uint64_t total = 0;
    // With 2^32 - 1 on all three axes the texel count alone passes 64 bits.
    nvn_texdesc huge = desc(46, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1);   // 16-byte texels
    EXPECT_EQ(up_regions(&huge, 1, 1, 0, UP_PLAIN, 0, r, &total), 0) << "2^96 texels";
    // Here the texel count, (2^32 - 1)^2, still fits in 64 bits and it is the multiplication by
    // the texel size that wraps, so both products need a check. The ASTC way wraps as well, at 4
    // bytes per texel.
    nvn_texdesc wide = desc(46, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1);
    EXPECT_EQ(up_regions(&wide, 1, 1, 0, UP_PLAIN, 0, r, &total), 0) << "2^64 x 16 bytes";
    EXPECT_EQ(up_regions(&wide, 1, 1, 0, UP_CPU_ASTC, 0, r, &total), 0);
    // The shape is an ordinary 4x4, so the format alone can cause the refusal.
    nvn_texdesc bad = desc(0, 1, 4, 4, 1, 1);   // no format
    EXPECT_EQ(up_regions(&bad, 1, 1, 0, UP_PLAIN, 0, r, &total), 0);
}

// Regions of the given sizes laid out back to back on 16-byte offsets.
std::vector<UpRegion> laid_out(const std::vector<uint64_t>& sizes)
{
    std::vector<UpRegion> r;
    uint64_t off = 0;
    for (uint64_t s : sizes) {
        UpRegion x{};
        // Rounds up to a multiple of 16: after a region of 4 MiB + 1 bytes the next starts at 4
        // MiB + 16.
        x.off = (off + 15) & ~15ull;
        x.bytes = s;
        off = x.off + s;
        r.push_back(x);
    }
    return r;
}

TEST(UploadBatches, NoBatchSpansMoreThan8MiBAndABiggerRegionGoesAlone)
{
    struct Case {
        const char* what;
        std::vector<uint64_t> sizes;
        std::vector<uint32_t> ends;
    };
    // ends lists the exclusive end index of each batch. In the gap case the sizes add up to 8 MiB
    // - 7, yet the second region ends at 4 MiB + 16 + 4 MiB - 8 = 8 MiB + 8, so the span is too
    // long and the batch is cut.
    const Case cases[] = {
        {"20 MiB in ten 2 MiB regions", std::vector<uint64_t>(10, 2 * MiB), {4, 8, 10}},
        {"a 12 MiB region between small ones", {MiB, 12 * MiB, MiB, MiB}, {1, 2, 4}},
        {"exactly 8 MiB fits", {4 * MiB, 4 * MiB, 16}, {2, 3}},
        {"the alignment gap counts", {4 * MiB + 1, 4 * MiB - 8}, {1, 2}},
        {"a 21 MiB texture of levels 16, 4 and 1 MiB", {16 * MiB, 4 * MiB, MiB}, {1, 3}},
    };
    for (const Case& c : cases) {
        std::vector<UpRegion> r = laid_out(c.sizes);
        std::vector<uint32_t> ends;
        // The batch end is the next start, so the assertion that j is past i also keeps this loop
        // from running forever.
        for (uint32_t i = 0; i < r.size();) {
            uint32_t j = up_batch_end(r.data(), (uint32_t)r.size(), i, 8 * MiB);
            ASSERT_GT(j, i) << c.what;
            // A batch of one region may exceed the limit, as the 12 MiB one does; the span is
            // tested for shared batches.
            if (j - i > 1)
                EXPECT_LE(r[j - 1].off + r[j - 1].bytes - r[i].off, 8 * MiB) << c.what;
            ends.push_back(j);
            i = j;
        }
        EXPECT_EQ(ends, c.ends) << c.what;
    }
}

TEST(UploadStorage, OnlyARangeWhollyInsideThePoolIsInside)
{
    struct Case {
        uint64_t mem, size, pool, pool_size;
        int in;
    };
    const uint64_t P = 0x2000000000ull;
    // The wrapping size matters because P + 16 + (2^64 - 9) comes out as P + 7, an end that a
    // plain comparison would take as inside the pool. The wrapping pool likewise ends at P - 1,
    // before its own start.
    const Case cases[] = {
        {P, 4096, P, 1 * MiB, 1},
        {P + MiB - 4096, 4096, P, MiB, 1},            // ends at the pool's end
        {P + MiB - 4096, 4097, P, MiB, 0},            // one byte past it
        {P - 16, 4096, P, MiB, 0},                    // starts before it
        {P + MiB, 1, P, MiB, 0},                      // just after it
        {P + 16, ~0ull - 8, P, MiB, 0},               // a size that wraps
        {P + 16, 4096, P, ~0ull, 0},                  // a pool that wraps
        {P, 4096, 0, 0, 0},                           // an empty pool
    };
    for (const Case& c : cases)
        EXPECT_EQ(up_in_pool(c.mem, c.size, c.pool, c.pool_size), c.in)
            << std::hex << c.mem << " + " << c.size << " in " << c.pool << " + " << c.pool_size;
}

TEST(UploadExpand, TheFourthComponentTakesTheFormatsFillValue)
{
    struct Case {
        int format;
        uint32_t comp;
        std::vector<uint8_t> fill;   // little-endian
    };
    // comp is the component size in bytes. The half-float fill reads as 0x3C00 and the float fill
    // as 0x3F800000, both 1.0.
    const Case cases[] = {
        {25, 1, {0xFF}},
        {26, 1, {0x7F}},
        {27, 1, {0x01}},
        {29, 2, {0x00, 0x3C}},                     // half-float one
        {30, 2, {0xFF, 0xFF}},
        {31, 2, {0xFF, 0x7F}},
        {33, 2, {0x01, 0x00}},
        {34, 4, {0x00, 0x00, 0x80, 0x3F}},         // float one
        {36, 4, {0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const uint32_t n = 3, in = 3 * c.comp, out = 4 * c.comp;
        // 0xEE marks bytes that were not written: it is in no fill value, and the source pattern
        // below does not produce it either.
        std::vector<uint8_t> src(n * in), dst(n * out, 0xEE), back(n * in, 0xEE);
        // Gives distinct bytes, 1, 8, 15 up to 246 for the longest source of 36 bytes, so a
        // component copied from the wrong place shows.
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(i * 7 + 1);
        expand_rgb(c.format, src.data(), dst.data(), n);
        for (uint32_t t = 0; t < n; t++) {
            EXPECT_EQ(memcmp(dst.data() + t * out, src.data() + t * in, in), 0) << c.format << " texel " << t;
            EXPECT_EQ(memcmp(dst.data() + t * out + in, c.fill.data(), c.comp), 0) << c.format << " texel " << t;
        }
        // Shrinking must drop the fill and give back the source exactly, so the two functions are
        // checked as inverses.
        shrink_rgb(c.format, dst.data(), back.data(), n);
        EXPECT_EQ(back, src) << c.format;
    }
}

}  // namespace
