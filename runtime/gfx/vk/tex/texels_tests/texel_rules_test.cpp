// The pure rules of texel access and eviction: copy regions as byte
// geometry, host spans, the three-component texel widening, the released
// list's byte cap, the pressure pass's default, threshold and plan, the
// written-over search and the sparse block extent of compressed formats.
// Expected values are worked out by hand in each row.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

tex_t tex_of(int format, int target = 1)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.d.format = format;
    t.d.target = target;
    t.d.width = t.d.height = 64;
    t.d.depth = 1;
    t.d.levels = 1;
    return t;
}

TEST(TexelRegions, CopyRegionsBecomeByteGeometry)
{
    struct Row {
        const char* what;
        int format, target;
        NVNcopyRegion r;
        uint64_t row, img;
        int ok;
        uint64_t wb, hb, grow, gimg, x0, y0;
        int nz;
    } rows[] = {
        // RGBA8: 4-byte texels.
        {"RGBA8 at 3,5 of 2x2x3, pitches given", 37, 1, {3, 5, 1, 2, 2, 3}, 64, 256, 1, 8, 2, 64, 256, 12, 5, 3},
        {"pitches 0 are tightly packed", 37, 1, {0, 0, 0, 10, 7, 0}, 0, 0, 1, 40, 7, 40, 280, 0, 0, 1},
        // BC1: 4x4 blocks of 8 bytes; 10 texels wide are 3 blocks.
        {"BC1 10x6 at 8,4", 65, 1, {8, 4, 0, 10, 6, 1}, 0, 0, 1, 24, 2, 24, 48, 16, 1, 1},
        {"BC1 x offset off the block grid", 65, 1, {2, 0, 0, 4, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"BC1 y offset off the block grid", 65, 1, {0, 6, 0, 4, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // ASTC 8x5 (format 126): 16-byte blocks.
        {"ASTC 8x5 17x11", 126, 1, {8, 5, 0, 17, 11, 1}, 0, 0, 1, 48, 3, 48, 144, 16, 1, 1},
        {"width 0", 37, 1, {0, 0, 0, 0, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"height 0", 37, 1, {0, 0, 0, 4, 0, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"negative depth", 37, 1, {0, 0, 0, 4, 4, -1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"negative x offset", 37, 1, {-4, 0, 0, 4, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"negative z offset", 37, 1, {0, 0, -1, 4, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"unknown format", 0, 1, {0, 0, 0, 4, 4, 1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // 2^31 - 1 texels of 16 bytes a row: 2^35 bytes, held in 64 bits.
        {"a row wider than 32 bits", 46, 1, {0, 0, 0, 0x7fffffff, 1, 1}, 0, 0, 1, 0x7fffffffull * 16, 1,
         0x7fffffffull * 16, 0x7fffffffull * 16, 0, 0, 1},
        {"an image pitch whose span wraps", 37, 1, {0, 0, 0, 4, 4, 3}, 16, 1ull << 63, 0, 0, 0, 0, 0, 0, 0, 0},
        {"a row pitch whose span wraps", 37, 1, {0, 0, 0, 4, 4, 1}, ~0ull / 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& w : rows) {
        tex_t t = tex_of(w.format, w.target);
        Region g;
        ASSERT_EQ(region_of(&t, nullptr, &w.r, w.row, w.img, &g), w.ok) << w.what;
        EXPECT_EQ(vk_texture_texel_span(&t, nullptr, &w.r, w.row, w.img) != 0, w.ok != 0) << w.what;
        if (!w.ok)
            continue;
        EXPECT_EQ(g.wb, w.wb) << w.what;
        EXPECT_EQ(g.hb, w.hb) << w.what;
        EXPECT_EQ(g.row, w.grow) << w.what;
        EXPECT_EQ(g.img, w.gimg) << w.what;
        EXPECT_EQ(g.x0, w.x0) << w.what;
        EXPECT_EQ(g.y0, w.y0) << w.what;
        EXPECT_EQ(g.nz, w.nz) << w.what;
    }
}

TEST(TexelRegions, TheViewPicksLevelAndFirstLayerAnd3DCopiesSlices)
{
    tex_t t = tex_of(37, 4);
    view_t v;
    memset(&v, 0, sizeof v);
    v.set_levels = 1, v.base_level = 2;
    v.set_layers = 1, v.min_layer = 3;
    NVNcopyRegion r{0, 0, 1, 4, 4, 2};
    Region g;
    ASSERT_EQ(region_of(&t, &v, &r, 0, 0, &g), 1);
    EXPECT_EQ(g.level, 2u);
    EXPECT_EQ(g.layer0, 3u);
    EXPECT_EQ(g.is3d, 0);
    v.set_levels = v.set_layers = 0;   // values without their flags do not count
    ASSERT_EQ(region_of(&t, &v, &r, 0, 0, &g), 1);
    EXPECT_EQ(g.level, 0u);
    EXPECT_EQ(g.layer0, 0u);
    tex_t vol = tex_of(37, 2);
    ASSERT_EQ(region_of(&vol, nullptr, &r, 0, 0, &g), 1);
    EXPECT_EQ(g.is3d, 1);
}

TEST(TexelRegions, SpanOfTheHostRows)
{
    // 2x2x3 of a 4-byte format at row pitch 64, image pitch 256:
    // 2 * 256 + 1 * 64 + 8.
    tex_t t = tex_of(37);
    NVNcopyRegion r{0, 0, 0, 2, 2, 3};
    EXPECT_EQ(vk_texture_texel_span(&t, nullptr, &r, 64, 256), 584u);
    // Depth 0 copies one layer: one row of 8 bytes plus one pitch.
    NVNcopyRegion one{0, 0, 0, 2, 2, 0};
    EXPECT_EQ(vk_texture_texel_span(&t, nullptr, &one, 64, 256), 72u);
    // BC1 8x8: 2 block rows of 16 bytes, tightly packed.
    tex_t bc = tex_of(65);
    NVNcopyRegion b{0, 0, 0, 8, 8, 1};
    EXPECT_EQ(vk_texture_texel_span(&bc, nullptr, &b, 0, 0), 32u);
}

TEST(ReleasedCap, OneTwelfthOfTheBudgetWithinBoundsOrTheSetting)
{
    struct Row {
        const char* setting;
        uint64_t budget, cap;
    } rows[] = {
        {nullptr, 12 * GiB, 1 * GiB},
        {nullptr, 2 * GiB, 256 * MiB},     // 170 MiB, raised to the floor
        {nullptr, 48 * GiB, 2 * GiB},      // 4 GiB, lowered to the ceiling
        {nullptr, 0, 512 * MiB},           // no budget known
        {"", 12 * GiB, 1 * GiB},           // empty counts as unset
        {"0", 12 * GiB, 1},                // every released texture goes at once
        {"100", 48 * GiB, 100 * MiB},
        {"8192", 2 * GiB, 8 * GiB},        // the setting has no bounds
    };
    for (const Row& r : rows)
        EXPECT_EQ(tex_released_cap_for(r.setting, r.budget), r.cap)
            << (r.setting ? r.setting : "unset") << " budget " << r.budget;
}

TEST(PressurePass, DefaultsAndThreshold)
{
    struct D {
        int discrete;
        uint64_t heap;
        int on;
    } defaults[] = {{1, 4 * GiB, 0}, {1, 4 * GiB + 1, 1}, {1, 6 * GiB, 1}, {1, 8 * GiB, 1},
                    {1, 8 * GiB + 1, 0}, {0, 6 * GiB, 0}, {0, 16 * GiB, 0}};
    for (const D& d : defaults)
        EXPECT_EQ(tex_pressure_default(d.discrete, d.heap), d.on) << d.discrete << " " << d.heap;
    struct T {
        const char* s;
        uint32_t idle;
    } thresholds[] = {{"3000", 3000}, {"2", 2}, {"1", 1800}, {"0", 1800}, {"", 1800}, {nullptr, 1800},
                      {"on", 1800}, {"12x", 1800}};
    for (const T& t : thresholds)
        EXPECT_EQ(tex_pressure_threshold(t.s), t.idle) << (t.s ? t.s : "null");
}

TEST(PressurePass, EvictsDownToEightyPercentThenWaits)
{
    // Budget 1000 MiB: 1% is 10 MiB; over means blocks above 900 MiB and
    // allocations above 800 MiB + 64 MiB. With 950 MiB allocated, 150 MiB
    // must go from VRAM: 100 + 40 is short of it, + 50 reaches it.
    Heaps over{960 * MiB, 950 * MiB, 1000 * MiB, 900 * MiB};
    PressureItem items[] = {{100 * MiB, 1}, {30 * MiB, 0}, {40 * MiB, 1}, {50 * MiB, 1}, {20 * MiB, 1}};
    uint8_t out[5];
    uint64_t vram, host;
    uint32_t next;
    int was_over;
    int k = tex_pressure_plan(&over, items, 5, out, &vram, &host, &next, &was_over);
    EXPECT_EQ(was_over, 1);
    EXPECT_EQ(k, 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0) << "outside VRAM and the driver is within its budget";
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 0) << "the walk stopped once 150 MiB were out";
    EXPECT_EQ(vram, 190 * MiB);
    EXPECT_EQ(host, 0u);
    EXPECT_EQ(next, 64u);

    // Too little to free: the next pass waits 600 submits.
    PressureItem small[] = {{10 * MiB, 1}};
    k = tex_pressure_plan(&over, small, 1, out, &vram, &host, &next, &was_over);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(next, 600u);

    // Allocations at 850 MiB are not over (800 + 64); nothing happens.
    Heaps calm{960 * MiB, 850 * MiB, 1000 * MiB, 900 * MiB};
    EXPECT_EQ(tex_pressure_plan(&calm, items, 5, out, &vram, &host, &next, &was_over), 0);
    EXPECT_EQ(was_over, 0);

    // The driver over its budget: every candidate outside VRAM goes, VRAM
    // ones only while the pool is over.
    Heaps paging{700 * MiB, 600 * MiB, 1000 * MiB, 1100 * MiB};
    k = tex_pressure_plan(&paging, items, 5, out, &vram, &host, &next, &was_over);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(host, 30 * MiB);
    EXPECT_EQ(vram, 0u);
    EXPECT_EQ(next, 64u);
    PressureItem vram_only[] = {{100 * MiB, 1}};
    k = tex_pressure_plan(&paging, vram_only, 1, out, &vram, &host, &next, &was_over);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(next, 600u) << "paging with nothing outside VRAM to free";

    Heaps none{0, 0, 0, 0};
    EXPECT_EQ(tex_pressure_plan(&none, items, 5, out, &vram, &host, &next, &was_over), 0);
}

TEST(WrittenOver, ALaterOverlappingGpuWriteMakesAReleasedTextureStale)
{
    const uint64_t base = 4 * GiB;
    Span spans[] = {
        {base - 600 * MiB, base + 4 * MiB, 50},   // starts too far below to be looked at
        {base, base + 4 * MiB, 5},                // the texture itself
        {base + 2 * MiB, base + 3 * MiB, 9},      // a later write inside it
        {base + 8 * MiB, base + 9 * MiB, 20},     // later, elsewhere
    };
    EXPECT_EQ(tex_written_over(spans, 4, base, base + 4 * MiB, 5), 1);
    EXPECT_EQ(tex_written_over(spans, 4, base, base + 4 * MiB, 9), 0) << "not a later write";
    EXPECT_EQ(tex_written_over(spans, 4, base + 4 * MiB, base + 8 * MiB, 1), 0) << "touching is not overlapping";
    EXPECT_EQ(tex_written_over(spans, 4, base + 8 * MiB + 512, base + 8 * MiB + 1024, 19), 1);
    EXPECT_EQ(tex_written_over(spans, 0, base, base + 1, 0), 0);
    // Near address 0 the window starts at 0.
    Span low[] = {{0, 4096, 3}};
    EXPECT_EQ(tex_written_over(low, 1, 1024, 2048, 2), 1);
}

// Only a texture whose storage later writes cover from end to end has no
// content left of its own.
TEST(WrittenOver, WholeCoverNeedsLaterWritesWithoutAGap)
{
    const uint64_t base = 4 * GiB;
    Span spans[] = {
        {base - 8 * MiB, base + 1 * MiB, 9},    // later, reaching into its start
        {base, base + 4 * MiB, 5},              // the texture itself
        {base + 1 * MiB, base + 2 * MiB, 3},    // earlier: covers nothing
        {base + 1 * MiB, base + 2 * MiB, 7},    // later
        {base + 2 * MiB, base + 3 * MiB, 3},    // earlier
        {base + 3 * MiB, base + 5 * MiB, 8},    // later, past its end
    };
    struct {
        uint64_t lo, hi, fence;
        int whole;
        const char* what;
    } cases[] = {
        {base, base + 4 * MiB, 5, 0, "the third MiB was written only earlier"},
        {base, base + 4 * MiB, 2, 1, "every write is later"},
        {base, base + 2 * MiB, 5, 1, "two later writes meet"},
        {base + 3 * MiB, base + 4 * MiB, 5, 1, "one later write over all of it"},
        {base, base + 4 * MiB, 9, 0, "nothing later"},
        {base + 5 * MiB, base + 6 * MiB, 0, 0, "nothing over it"},
    };
    for (auto& c : cases)
        EXPECT_EQ(tex_written_over_whole(spans, 6, c.lo, c.hi, c.fence), c.whole) << c.what;
    EXPECT_EQ(tex_written_over_whole(spans, 0, base, base + 1, 0), 0);
}

TEST(SparseBlocks, CompressedExtentsGivenInBlocksAreTakenAsTexels)
{
    struct Row {
        VkFormat f;
        uint32_t gw, gh, want_w, want_h;
    } rows[] = {
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 128, 64, 512, 256},   // 8-byte blocks: 8192 of them
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 512, 256, 512, 256},  // already texels
        {VK_FORMAT_BC4_SNORM_BLOCK, 128, 64, 512, 256},
        {VK_FORMAT_BC7_SRGB_BLOCK, 64, 64, 256, 256},         // 16-byte blocks: 4096 of them
        {VK_FORMAT_BC7_UNORM_BLOCK, 256, 256, 256, 256},
        {VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 64, 64, 512, 512},
        {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, 64, 64, 320, 256},
        {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, 64, 64, 768, 768},
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 256, 256, 256, 256},
        {VK_FORMAT_R8G8B8A8_UNORM, 128, 128, 128, 128},       // not compressed
        {VK_FORMAT_BC7_UNORM_BLOCK, 32, 32, 32, 32},           // neither reading makes 64 KiB
    };
    std::string err = capture_stderr([&] {
        for (const Row& r : rows) {
            uint32_t w = r.gw, h = r.gh;
            vk_sparse_granularity_texels(r.f, &w, &h);
            EXPECT_EQ(w, r.want_w) << r.f;
            EXPECT_EQ(h, r.want_h) << r.f;
        }
    });
    EXPECT_EQ(count_in(err, "gives compressed formats' block size in"), 1) << err;
}

}  // namespace
