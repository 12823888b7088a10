// The texture rules that need no device: record keys and kinds, address
// generation buckets, top-level cuts, the ASTC image choice, sampler
// descriptions, the GFX9 rules, and the fatal slot ids.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

// Builds the 64x32, one-level texture that the key, mirroring and slot tests start from. The
// memset gives every field not set here a zero, so two textures differ only where a test makes
// them differ. The pool stays null, and the address is just a number with no memory allocated
// behind it.
tex_t texture(uint64_t addr, int format)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = format;
    t.d.width = 64;
    t.d.height = 32;
    t.d.depth = 1;
    t.d.levels = 1;
    return t;
}

// Keys are compared with memcmp over the whole record, so padding and unused bytes count as much
// as the named fields. Both the folding of formats and flags and the clearing of leftovers are
// therefore checked byte by byte.
TEST(TextureKeys, SrgbSharesTheLinearKeyAndFlagsThatDoNotMatterAreCleared)
{
    struct Case {
        int srgb, linear;
    } cases[] = {{55, 109}, {56, 37}, {155, 153}, {156, 154}};
    for (const Case& c : cases) {
        tex_t a = texture(0x100000, c.srgb), b = texture(0x100000, c.linear);
        TexKey ka, kb;
        make_key(&a, &ka);
        make_key(&b, &kb);
        EXPECT_EQ(memcmp(&ka, &kb, sizeof ka), 0) << c.srgb;
        // Equal keys alone would also pass if both had been turned into the sRGB format; this pins
        // the linear one as the shared form.
        EXPECT_EQ(ka.d.format, c.linear);
    }
    // 0x4, 0x8, 0x80 and 0x400 do not change the record; 0x10 (pitch) does.
    tex_t a = texture(0x100000, 25), b = a, c = a;
    // 0x48c is 0x400 + 0x80 + 0x8 + 0x4, all four ignored flags at once.
    b.d.flags = 0x48c;
    c.d.flags = 0x10;
    TexKey ka, kb, kc;
    make_key(&a, &ka);
    make_key(&b, &kb);
    make_key(&c, &kc);
    EXPECT_EQ(memcmp(&ka, &kb, sizeof ka), 0);
    EXPECT_NE(memcmp(&ka, &kc, sizeof ka), 0);
    // Bytes the record leaves over are zero whatever it held before.
    TexKey dirty;
    // With 0xab in every byte beforehand, a byte that make_key left unwritten would differ from ka
    // and fail the memcmp below.
    memset(&dirty, 0xab, sizeof dirty);
    make_key(&a, &dirty);
    EXPECT_EQ(memcmp(&ka, &dirty, sizeof ka), 0);
}

// Each row is compared with one baseline key. Changes to the four swizzle selectors still count as
// the same, while a change to the swizzle pad, the block height, the format, the address or a
// single layout byte does not.
TEST(TextureKeys, SameButSwizzleLooksOnlyPastTheSwizzleFields)
{
    tex_t a = texture(0x200000, 25);
    TexKey ka;
    make_key(&a, &ka);
    struct Case {
        const char* what;
        void (*change)(tex_t*);
        int same;
    } cases[] = {
        {"equal", [](tex_t*) {}, 1},
        {"red from B", [](tex_t* t) { t->d.swizzle_r = 4; }, 1},
        {"all four", [](tex_t* t) { t->d.swizzle_r = 5, t->d.swizzle_g = 4, t->d.swizzle_b = 3, t->d.swizzle_a = 2; }, 1},
        {"packaged block height", [](tex_t* t) { t->d.pkg_block_h = 3; }, 0},
        {"swizzle pad", [](tex_t* t) { t->d.swizzle_pad = 1; }, 0},
        {"format", [](tex_t* t) { t->d.format = 26; }, 0},
        {"address", [](tex_t* t) { t->mem += 0x100; }, 0},
        {"layout byte", [](tex_t* t) { t->layout[7] = 1; }, 0},
    };
    for (const Case& c : cases) {
        tex_t b = a;
        c.change(&b);
        TexKey kb;
        make_key(&b, &kb);
        EXPECT_EQ(same_but_swizzle(&ka, &kb), c.same) << c.what;
    }
}

// The address rows bracket the GPU-only window: 0x7ffffff000 >> 36 is 7, 0x8000001000 >> 36 is 8
// and 0x9000000000 >> 36 is 9, and only the 8 is refused. A packaged layout makes up for a missing
// pool, but the window and null rows set has_layout as well to show that it does not override a
// bad address.
TEST(TextureKeys, MirroredNeedsCpuVisibleStorageOfAPlainColourTexture)
{
    pool_t cached{}, uncached{}, gpu{};
    cached.flags = 0x4;
    uncached.flags = 0x2;
    gpu.flags = 0x8;
    struct Case {
        const char* what;
        uint64_t addr;
        pool_t* pool;
        void (*change)(tex_t*);
        int mirrored;
    } cases[] = {
        {"cached pool", 0x100000, &cached, [](tex_t*) {}, 1},
        {"uncached pool", 0x100000, &uncached, [](tex_t*) {}, 1},
        {"GPU-only pool", 0x100000, &gpu, [](tex_t*) {}, 0},
        {"no pool", 0x100000, nullptr, [](tex_t*) {}, 0},
        {"packaged layout without pool", 0x100000, nullptr, [](tex_t* t) { t->has_layout = 1; }, 1},
        {"GPU-only window", 0x8000001000ull, &cached, [](tex_t* t) { t->has_layout = 1; }, 0},
        {"just below the window", 0x7ffffff000ull, &cached, [](tex_t*) {}, 1},
        {"just above the window", 0x9000000000ull, &cached, [](tex_t*) {}, 1},
        {"null storage", 0, &cached, [](tex_t* t) { t->has_layout = 1; }, 0},
        {"compression flag 0x100", 0x100000, &cached, [](tex_t* t) { t->d.flags = 0x100; }, 0},
        {"display flag 0x1", 0x100000, &cached, [](tex_t* t) { t->d.flags = 0x1; }, 0},
        {"pitch flag 0x10 stays", 0x100000, &cached, [](tex_t* t) { t->d.flags = 0x10; }, 1},
        {"4 samples", 0x100000, &cached, [](tex_t* t) { t->d.samples = 4; }, 0},
        {"buffer", 0x100000, &cached, [](tex_t* t) { t->d.target = 10; }, 0},
        {"depth 51", 0x100000, &cached, [](tex_t* t) { t->d.format = 51; }, 0},
        {"stencil 49", 0x100000, &cached, [](tex_t* t) { t->d.format = 49; }, 0},
        {"sRGB 55 after the depth formats", 0x100000, &cached, [](tex_t* t) { t->d.format = 55; }, 1},
    };
    for (const Case& c : cases) {
        tex_t t = texture(c.addr, 25);
        // The pool goes in before the change, so a row's edit has the last word on the texture.
        t.pool = c.pool;
        c.change(&t);
        EXPECT_EQ(tex_mirrored(&t), c.mirrored) << c.what;
    }
}

// The product wraps at 64 bits and its top 12 bits are kept, which gives indexes from 0 to 4095.
TEST(TextureKeys, AddressBucketIsTheTopTwelveBitsOfTheGoldenProduct)
{
    // 0x9e3779b97f4a7c15 times 1, 2 and 1 << 12, worked out by hand.
    EXPECT_EQ(agen_idx(1), 0x9e3u);
    // Doubling carries a bit out of the 64, so the index is 0x3c6 and not twice 0x9e3.
    EXPECT_EQ(agen_idx(2), 0x3c6u);            // 0x3c6ef372fe94f82a
    EXPECT_EQ(agen_idx(1ull << 12), 0x779u);   // 0x779b97f4a7c15000
    EXPECT_EQ(agen_idx(0), 0u);
}

// Covers two separate ways of dropping top levels: a fixed size limit, and a quality choice for
// re-encoded textures. Each dropped level halves the sides, and both leave at least one level.
TEST(TextureImages, TopLevelCutsOfLargeAndReencodedTextures)
{
    // QELT_TEX_MAX: the smallest cut that brings the larger side to the limit.
    struct Max {
        int is_2d;
        uint32_t samples, side, levels;
        int64_t limit;
        uint32_t drop;
    } max_cases[] = {
        {1, 1, 16384, 15, 1024, 4}, {1, 1, 8192, 14, 1024, 3}, {1, 1, 8191, 13, 1024, 0},
        {0, 1, 16384, 15, 1024, 0}, {1, 4, 16384, 1, 1024, 0}, {1, 1, 16384, 15, 0, 0},
        {1, 1, 16384, 2, 1024, 1},  {1, 1, 16384, 15, -1, 0}, {1, 1, 1u << 20, 21, 1, 15},
    };
    // 16384 >> 4 is 1024, hence 4, but with two levels only 1 can go. A side of 1 << 20 with limit
    // 1 would need 20 and stops at 15. Limits of 0 and -1 cut nothing, and neither do textures
    // that are not 2D or have several samples. A side of 8191 stays whole even though it exceeds
    // 1024.
    for (const Max& c : max_cases)
        EXPECT_EQ(tex_drop_for(c.is_2d, c.samples, c.side, c.levels, c.limit), c.drop)
            << c.side << " levels " << c.levels << " limit " << c.limit;

    // Only astc_bc7 tells the two formats apart; plain leaves it zero and so never gets a quality
    // drop.
    TexVkFormat bc{}, plain{};
    bc.astc_bc7 = 1;
    struct Quality {
        const TexVkFormat* f;
        uint32_t w, h, levels;
        int autod, menu;
        uint32_t drop;
    } q_cases[] = {
        {&bc, 512, 512, 3, 0, 2, 2},    // "quarter"
        {&bc, 512, 64, 3, 0, 2, 1},     // 64 >> 2 < 32
        {&bc, 512, 512, 2, 0, 2, 1},    // two levels keep one
        {&bc, 512, 512, 1, 0, 2, 0},
        {&bc, 2048, 2048, 12, 1, 0, 1},  // the automatic drop from 1024
        {&bc, 1000, 1000, 10, 2, 0, 0},  // below 1024 only the menu counts
        {&bc, 4096, 4096, 13, 2, 2, 0},  // above 4095 nothing
        {&plain, 512, 512, 10, 2, 2, 0},  // not re-encoded
    };
    // For 512x64 the menu asks for 2, but 64 >> 2 is 16, under the minimum of 32, while 64 >> 1 is
    // exactly 32, so 1 is dropped.
    for (const Quality& c : q_cases)
        EXPECT_EQ(tex_quality_drop(c.f, c.w, c.h, c.levels, c.autod, c.menu), c.drop)
            << c.w << "x" << c.h << " levels " << c.levels;
    // The words map to a number of levels: a quarter of the side is two halvings, a half is one.
    EXPECT_EQ(tex_quality_menu("quarter"), 2);
    EXPECT_EQ(tex_quality_menu("half"), 1);
    EXPECT_EQ(tex_quality_menu("full"), 0);
}

// One 16-byte ASTC block from its two little-endian halves.
void block(uint8_t* p, uint64_t lo, uint64_t hi)
{
    // The halves are copied in host byte order, so the low byte of lo lands in p[0] on a
    // little-endian host. memcpy also lets p have any alignment.
    memcpy(p, &lo, 8);
    memcpy(p + 8, &hi, 8);
}

// Follows the choice in three steps: the scan of the blocks for alpha, the class that says whether
// and why BC1 is ruled out, and the rewriting of the format from that class.
TEST(TextureImages, AstcImageChoiceAndOpaqueScan)
{
    // Void extents: low 9 bits 0x1fc, alpha in the top 16 bits.
    const uint64_t ve = 0x1fc;
    // A normal single-partition block of endpoint mode 8 (RGB direct, no alpha)
    // and one of mode 12 (RGBA direct): mode bits 0..10, mode in bits 13..16.
    const uint64_t rgb = 0x042 | (8ull << 13), rgba = 0x042 | (12ull << 13);
    uint8_t s[64];
    struct Case {
        const char* what;
        uint64_t b[4][2];
        int opaque;
    } cases[] = {
        {"opaque normal blocks", {{rgb, 0}, {rgb, 1}, {0, 0}, {rgb, 2}}, 1},
        {"all zero", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
        {"opaque void extent only", {{ve, 0xffffull << 48}, {0, 0}, {0, 0}, {0, 0}}, 0},
        {"translucent void extent", {{rgb, 0}, {ve, 0xfffeull << 48}, {rgb, 0}, {rgb, 0}}, 0},
        {"alpha endpoint mode", {{rgb, 0}, {rgba, 0}, {rgb, 0}, {rgb, 0}}, 0},
        {"zero mode bits", {{rgb, 0}, {0x800, 0}, {rgb, 0}, {rgb, 0}}, 0},
    };
    // All-zero blocks are passed over, but the scan needs at least one normal block before it
    // answers opaque: zero blocks alone, or with an opaque void extent, give 0. One block that may
    // carry alpha spoils the rest. The 0x800 row has bits 0 to 10 clear, so its mode is zero
    // although the block is not.
    for (const Case& c : cases) {
        for (int i = 0; i < 4; i++)
            block(s + 16 * i, c.b[i][0], c.b[i][1]);
        EXPECT_EQ(astc_opaque(s, sizeof s), c.opaque) << c.what;
    }
    // 15 bytes do not make up one 16-byte block, so there is nothing to judge by.
    EXPECT_EQ(astc_opaque(s, 15), 0);

    // The calls below pass 16 bytes, so only this opaque block counts and not what the last row
    // left behind it. With the data fixed, each nonzero class comes from the one argument that was
    // changed: size, null address, GPU-only window, flag 0x20 or null data.
    block(s, rgb, 0);
    EXPECT_EQ(astc_bc1_class(4096, 4096, 0x100000, 0, s, 16), 1) << "BC7 for 4096+";
    EXPECT_EQ(astc_bc1_class(4095, 4095, 0x100000, 0, s, 16), 0) << "4095 is still examined";
    EXPECT_EQ(astc_bc1_class(512, 512, 0, 0, s, 16), 2);
    EXPECT_EQ(astc_bc1_class(512, 512, 0x8000000000ull, 0, s, 16), 3);
    EXPECT_EQ(astc_bc1_class(512, 512, 0x100000, 0x20, s, 16), 4);
    EXPECT_EQ(astc_bc1_class(512, 512, 0x100000, 0, nullptr, 16), 5);

    TexVkFormat f{};
    f.astc_bc7 = 1;
    f.vk = VK_FORMAT_BC7_SRGB_BLOCK;
    f.astc_srgb = 1;
    // tex_astc_choice rewrites the format in place, so every call gets its own copy.
    TexVkFormat small = f, opaque = f, alpha = f, off = f;
    // 255 is just under the 256 where block compression starts: the image becomes plain RGBA8,
    // keeps its sRGB form, and astc_bc7 is cleared.
    tex_astc_choice(&small, 255, 255, 1, 0);
    EXPECT_EQ(small.vk, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(small.astc_bc7, 0);
    tex_astc_choice(&opaque, 256, 256, 1, 0);
    EXPECT_EQ(opaque.vk, VK_FORMAT_BC1_RGB_SRGB_BLOCK);
    EXPECT_EQ(opaque.astc_bc7, 2);
    // A nonzero class keeps BC7, and so does a zero in the fourth argument below, even with class
    // 0.
    tex_astc_choice(&alpha, 4096, 4096, 1, 1);
    EXPECT_EQ(alpha.vk, VK_FORMAT_BC7_SRGB_BLOCK);
    tex_astc_choice(&off, 256, 256, 0, 0);
    EXPECT_EQ(off.vk, VK_FORMAT_BC7_SRGB_BLOCK);
}

// Sampler parameters with the same wrap on all three axes, an LOD range of 1 to 8 and no
// anisotropy. Border, compare and reduction are zero until a test sets them.
samp_par params(uint8_t minf, uint8_t magf, uint8_t wrap)
{
    samp_par p;
    memset(&p, 0, sizeof p);
    p.minf = minf;
    p.magf = magf;
    p.ws = p.wt = p.wr = wrap;
    p.lod_min = 1.0f;
    p.lod_max = 8.0f;
    p.aniso = 1.0f;
    return p;
}

TEST(Samplers, DescriptionFollowsTheParametersAndTheDevice)
{
    // Low limits on purpose, so that the bias of -9 and the anisotropy of 16 used further down
    // both have to be clamped.
    VkPhysicalDeviceLimits lim{};
    lim.maxSamplerLodBias = 4.0f;
    lim.maxSamplerAnisotropy = 8.0f;
    SamplerFeatures none{}, all{};
    all.mirror_clamp_edge = all.minmax = all.border_no_format = 1;
    // One description is reused for every call, so sampler_info must also clear what an earlier
    // call chained: the pNext checks for null below follow calls that had set it.
    SamplerDesc d;

    // Address modes of every wrap code, with and without mirror-clamp-to-edge.
    struct Wrap {
        uint8_t w;
        VkSamplerAddressMode without, with;
    } wraps[] = {
        {0, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
        {1, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
        {2, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE},
        {3, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE},
        {4, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER},
        {6, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT},
        {7, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
        {9, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
    };
    // The axes share one wrap code, so U and W are read for the plain device and V for the full
    // one.
    for (const Wrap& w : wraps) {
        samp_par p = params(1, 1, w.w);
        sampler_info(&p, &none, &lim, 0, &d);
        EXPECT_EQ(d.ci.addressModeU, w.without) << (int)w.w;
        EXPECT_EQ(d.ci.addressModeW, w.without) << (int)w.w;
        sampler_info(&p, &all, &lim, 0, &d);
        EXPECT_EQ(d.ci.addressModeV, w.with) << (int)w.w;
    }

    // Filters and the LOD range: without mip levels the range is a quarter.
    samp_par bil = params(1, 1, 0);
    sampler_info(&bil, &none, &lim, 0, &d);
    EXPECT_EQ(d.ci.minFilter, VK_FILTER_LINEAR);
    EXPECT_EQ(d.ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
    // 1.25 is lod_min 1.0 plus the quarter; the lod_max of 8.0 plays no part.
    EXPECT_FLOAT_EQ(d.ci.maxLod, 1.25f);
    samp_par tri = params(5, 1, 0);
    tri.lod_max = 2000.0f;
    tri.lod_bias = -9.0f;
    sampler_info(&tri, &none, &lim, 0, &d);
    EXPECT_EQ(d.ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
    // The LOD of 2000 is capped at 1000, and the bias of -9 at the device's limit of 4, keeping
    // its sign.
    EXPECT_FLOAT_EQ(d.ci.maxLod, 1000.0f);
    EXPECT_FLOAT_EQ(d.ci.mipLodBias, -4.0f);
    EXPECT_FALSE(d.ci.anisotropyEnable);

    // QELT_ANISO 16 raises trilinear filtering only, to the device's limit.
    sampler_info(&tri, &none, &lim, 16.0f, &d);
    EXPECT_TRUE(d.ci.anisotropyEnable);
    EXPECT_FLOAT_EQ(d.ci.maxAnisotropy, 8.0f);
    sampler_info(&bil, &none, &lim, 16.0f, &d);
    EXPECT_FALSE(d.ci.anisotropyEnable);

    // Border colours: the three built-in ones, else custom where offered.
    struct Border {
        float c[4];
        const SamplerFeatures* sf;
        VkBorderColor want;
        int chained;
    } borders[] = {
        {{0, 0, 0, 0}, &all, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0},
        {{0, 0, 0, 1}, &all, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, 0},
        {{1, 1, 1, 1}, &all, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, 0},
        {{0.5f, 0.5f, 0.5f, 1}, &none, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0},
        {{0.5f, 0.5f, 0.5f, 1}, &all, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, 1},
    };
    for (const Border& b : borders) {
        // Wrap code 4 is clamp to border, the mode in which the border colour matters.
        samp_par p = params(1, 1, 4);
        memcpy(p.border, b.c, sizeof p.border);
        sampler_info(&p, b.sf, &lim, 0, &d);
        EXPECT_EQ(d.ci.borderColor, b.want) << b.c[0];
        // The chained structure is a member of the same SamplerDesc, so pNext points into d
        // itself. A memberwise copy would go on pointing at the original.
        EXPECT_EQ(d.ci.pNext == &d.border, b.chained != 0) << b.c[0];
        if (b.chained)
            EXPECT_FLOAT_EQ(d.border.customBorderColor.float32[0], 0.5f);
    }

    // Compare and reduction: reduction only without compare, where offered.
    samp_par cmp = params(1, 1, 0);
    cmp.cmp_mode = 1;
    // Code 4 must come out as less-or-equal, whose Vulkan value is 3, so the codes cannot be
    // passed through unchanged.
    cmp.cmp_func = 4;
    cmp.reduction = 2;
    sampler_info(&cmp, &all, &lim, 0, &d);
    EXPECT_TRUE(d.ci.compareEnable);
    EXPECT_EQ(d.ci.compareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
    // Compare and reduction are both requested here and compare wins; clearing cmp_mode below lets
    // the same reduction through.
    EXPECT_EQ(d.ci.pNext, nullptr);
    cmp.cmp_mode = 0;
    sampler_info(&cmp, &all, &lim, 0, &d);
    ASSERT_EQ(d.ci.pNext, &d.reduction);
    EXPECT_EQ(d.reduction.reductionMode, VK_SAMPLER_REDUCTION_MODE_MAX);
    sampler_info(&cmp, &none, &lim, 0, &d);
    EXPECT_EQ(d.ci.pNext, nullptr);

    // Variants: the point form and the rectangle form.
    samp_par p = params(5, 1, 1);
    p.aniso = 4.0f;
    p.reduction = 1;
    samp_par pt = sampler_variant(&p, 1);
    EXPECT_EQ(pt.magf, 0);
    EXPECT_EQ(pt.minf, 2);
    EXPECT_FLOAT_EQ(pt.aniso, 1.0f);
    samp_par rc = sampler_variant(&p, 2);
    // The rectangle form is carried in the reduction field: 0x80 replaces the 1 that was there,
    // and sampler_info turns it into unnormalized coordinates.
    EXPECT_EQ(rc.reduction, 0x80);
    EXPECT_EQ(rc.magf, 1);
    sampler_info(&rc, &all, &lim, 16.0f, &d);
    // Vulkan allows unnormalized coordinates only with clamped addressing, a zero LOD range and no
    // anisotropy, so the repeat wrap, the lod_max of 8 and the requested 16 must all give way.
    EXPECT_TRUE(d.ci.unnormalizedCoordinates);
    EXPECT_EQ(d.ci.magFilter, VK_FILTER_LINEAR);
    EXPECT_EQ(d.ci.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
    EXPECT_FALSE(d.ci.anisotropyEnable);
    EXPECT_FLOAT_EQ(d.ci.maxLod, 0.0f);
    // 3 combines both variants, 1 + 2, and the point filter still applies.
    EXPECT_EQ(sampler_variant(&p, 3).magf, 0);
}

TEST(TextureImages, Gfx9Rules)
{
    EXPECT_EQ(vk_tex_radv_gfx9(1, 0x1002, 64, 1), 1);
    // This line and the next three each change one argument of the accepted call, so all four
    // conditions are needed.
    EXPECT_EQ(vk_tex_radv_gfx9(0, 0x1002, 64, 1), 0);
    EXPECT_EQ(vk_tex_radv_gfx9(1, 0x1002, 32, 1), 0);
    EXPECT_EQ(vk_tex_radv_gfx9(1, 0x10de, 64, 1), 0);
    EXPECT_EQ(vk_tex_radv_gfx9(1, 0x1002, 64, 0), 0);
    // 3D 16x16 with depth 4: 4 blocks a side, so depth 4 reaches them.
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 1, 2, 4, 16, 16, 4, 4), 1);
    // 16 / 4 is 4 blocks a side, and a depth of 3 falls short of that.
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 1, 2, 3, 16, 16, 4, 4), 0);
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 1, 2, 4, 17, 16, 4, 4), 0);   // ceil(17 / 4) = 5
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 1, 1, 4, 16, 16, 4, 4), 0);
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 0, 2, 4, 16, 16, 4, 4), 0);
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(0, 1, 2, 4, 16, 16, 4, 4), 0);
    // A block width of 0 must answer 0 rather than be divided by.
    EXPECT_EQ(vk_tex_gfx9_skip_block_ca(1, 1, 2, 4, 16, 16, 0, 4), 0);
}

// A bad id ends the process, so each call runs in a child. The first id is 0x100000 = 1048576 and
// the second 4096, the numbers the messages must repeat.
TEST(TextureSlots, IdsOutOfRangeEndTheRun)
{
    struct Case {
        std::function<void()> fn;
        const char* msg;
    } cases[] = {
        {[] { tex_t t = texture(0x100000, 25); vk_texture_register(0x100000, &t, nullptr); },
         "vk: texture slot 1048576 out of range"},
        {[] { samp_par p{}; vk_sampler_register(4096, &p); }, "vk: sampler slot 4096 out of range"},
    };
    for (const Case& c : cases) {
        std::string err;
        // The child returns 0 if the call comes back, so an id that was accepted fails the check
        // on rc. The message is checked too, since a crash for another reason would also give a
        // nonzero code.
        int rc = run_child([&] { c.fn(); return 0; }, &err);
        EXPECT_NE(rc, 0) << c.msg;
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    }
}

}  // namespace
