// The direct-store check's rules that need no device: which verdict answers
// for a shape, the test image's void-extent blocks (decoded by libastcenc),
// the read-back layout, and what a differing unit is said to hold.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "gfx/vk/tex/vk_astc_check_int.h"
#include "gfx/vk/tex/vk_tex.h"

extern "C" {
#include <astcenc.h>
}

using namespace vkac;

TEST(AstcStoreRules, ShapeReadsItsSlotAndOnlyAOneVerdictPasses)
{
    static const struct {
        uint32_t levels, layers;
        int bc;
        int slot;
    } rows[] = {
        {2, 2, 1, kSlotBcArrayMips}, {7, 3, 1, kSlotBcArrayMips}, {1, 3, 1, kSlotBcOther},
        {7, 1, 1, kSlotBcOther},     {1, 1, 1, kSlotBcOther},     {0, 0, 1, kSlotBcOther},
        {7, 3, 0, kSlotRgba8},       {1, 1, 0, kSlotRgba8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.levels << " levels, " << r.layers << " layers, bc " << r.bc);
        EXPECT_EQ(store_slot(r.levels, r.layers, r.bc), r.slot);
        // Each slot alone at 1, the others 0: only the shape's own slot passes it.
        for (int s = 0; s < kSlots; s++) {
            int v[kSlots] = {0, 0, 0};
            v[s] = 1;
            EXPECT_EQ(store_shape_passed(v, r.levels, r.layers, r.bc), s == r.slot);
        }
        // Not yet checked (-1) is not passed.
        int unknown[kSlots] = {-1, -1, -1};
        EXPECT_FALSE(store_shape_passed(unknown, r.levels, r.layers, r.bc));
    }
    // A driver right for single-layer BC but not for arrays with mipmaps: a
    // 3-layer mipmapped BC texture is copied, a 1-layer one stored.
    int v[kSlots] = {0, 1, 1};
    EXPECT_FALSE(store_shape_passed(v, 7, 3, 1));
    EXPECT_TRUE(store_shape_passed(v, 7, 1, 1));
    EXPECT_TRUE(store_shape_passed(v, 1, 3, 1));
}

TEST(AstcStoreRules, FullChain)
{
    EXPECT_EQ(store_full_chain(64, 64), 7u);
    EXPECT_EQ(store_full_chain(256, 128), 9u);
    EXPECT_EQ(store_full_chain(100, 3), 7u);
    EXPECT_EQ(store_full_chain(1, 1), 1u);
    EXPECT_EQ(store_full_chain(0, 0), 0u);
}

// Every level and layer up to 16 x 16 decodes (by libastcenc) to its own
// solid colour: red 8 + 16 x layer, green 8 + 16 x level, blue 64, alpha 255.
TEST(AstcStoreRules, VoidBlocksAreUniquePerLevelAndLayer)
{
    astcenc_config cfg;
    ASSERT_EQ(astcenc_config_init(ASTCENC_PRF_LDR, 8, 8, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg),
              ASTCENC_SUCCESS);
    astcenc_context* ctx = nullptr;
    ASSERT_EQ(astcenc_context_alloc(&cfg, 1, &ctx), ASTCENC_SUCCESS);
    std::set<std::string> seen;
    for (uint32_t level = 0; level < 16; level++)
        for (uint32_t layer = 0; layer < 16; layer++) {
            uint8_t b[16];
            store_void_block(level, layer, b);
            seen.insert(std::string((const char*)b, 16));
            std::vector<uint8_t> px(8 * 8 * 4);
            void* slice[1] = {px.data()};
            astcenc_image img{8, 8, 1, ASTCENC_TYPE_U8, slice};
            astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
            astcenc_decompress_reset(ctx);
            ASSERT_EQ(astcenc_decompress_image(ctx, b, 16, &img, &sw, 0), ASTCENC_SUCCESS);
            astcenc_block_info bi;
            ASSERT_EQ(astcenc_get_block_info(ctx, b, &bi), ASTCENC_SUCCESS);
            EXPECT_TRUE(bi.is_constant_block && !bi.is_error_block && !bi.is_hdr_block);
            const uint8_t want[4] = {(uint8_t)(8 + 16 * layer), (uint8_t)(8 + 16 * level), 64, 255};
            for (int t = 0; t < 64; t++)
                ASSERT_EQ(memcmp(&px[t * 4], want, 4), 0) << "level " << level << " layer " << layer;
        }
    EXPECT_EQ(seen.size(), 256u);
    astcenc_context_free(ctx);
}

TEST(AstcStoreRules, LayoutOfLevelsAndLayers)
{
    StoreLayout L;
    // BC7 64 x 64 x 3, full chain: 16, 8, 4, 2, 1, 1, 1 blocks across.
    ASSERT_TRUE(store_layout(1, 64, 64, 7, 3, &L));
    EXPECT_EQ(L.unit, 16u);
    const uint32_t ux[7] = {16, 8, 4, 2, 1, 1, 1};
    for (int l = 0; l < 7; l++)
        EXPECT_EQ(L.ux[l], ux[l]);
    EXPECT_EQ(L.w[6], 1u);
    EXPECT_EQ(L.off[1], 3u * 16 * 16 * 16);
    EXPECT_EQ(L.total, 3u * 16 * (256 + 64 + 16 + 4 + 1 + 1 + 1));
    // RGBA8 128 x 64 x 5: level 1 is 64 x 32 texels after 5 layers of level 0.
    ASSERT_TRUE(store_layout(0, 128, 64, 8, 5, &L));
    EXPECT_EQ(L.unit, 4u);
    EXPECT_EQ(L.off[1], 5u * 128 * 64 * 4);
    EXPECT_EQ(L.layer_bytes[1], 64u * 32 * 4);
    EXPECT_EQ(L.h[7], 1u);
    EXPECT_EQ(L.w[7], 1u);
    // BC1 of a 6 x 5 level: 2 x 2 blocks of 8 bytes.
    ASSERT_TRUE(store_layout(2, 6, 5, 1, 1, &L));
    EXPECT_EQ(L.total, 32u);
    EXPECT_FALSE(store_layout(3, 64, 64, 1, 1, &L));
    EXPECT_FALSE(store_layout(1, 64, 64, 17, 1, &L));
    EXPECT_FALSE(store_layout(1, 64, 64, 1, 0, &L));
}

// A copy image of BC1 8 x 8, 2 levels, 2 layers whose units carry their level
// and layer; its level 0 layer 1 was left unwritten (0xEE).
TEST(AstcStoreRules, DifferingUnitIsNamedByWhatItHolds)
{
    StoreLayout L;
    ASSERT_TRUE(store_layout(2, 8, 8, 2, 2, &L));
    std::vector<uint8_t> copy(L.total, 0xEE);
    auto unit_of = [](uint32_t l, uint32_t z, uint8_t* u) {
        memset(u, 0, 8);
        u[0] = (uint8_t)(0x10 + l);
        u[1] = (uint8_t)(0x20 + z);
    };
    for (uint32_t l = 0; l < 2; l++)
        for (uint32_t z = 0; z < 2; z++) {
            if (l == 0 && z == 1)
                continue;
            for (uint32_t u = 0; u < L.ux[l] * L.uy[l]; u++)
                unit_of(l, z, &copy[L.off[l] + L.layer_bytes[l] * z + u * 8]);
        }
    char buf[64];
    uint8_t u[8];
    unit_of(1, 0, u);
    store_unit_holds(u, copy.data(), &L, buf, sizeof buf);
    EXPECT_STREQ(buf, "the copy's level 1 layer 0");
    unit_of(1, 1, u);
    store_unit_holds(u, copy.data(), &L, buf, sizeof buf);
    EXPECT_STREQ(buf, "the copy's level 1 layer 1");
    // An unwritten unit equals the copy's own unwritten layer, which is found
    // first; a copy without one names the fill.
    memset(u, 0xEE, 8);
    store_unit_holds(u, copy.data(), &L, buf, sizeof buf);
    EXPECT_STREQ(buf, "the copy's level 0 layer 1");
    for (uint32_t i = 0; i < L.ux[0] * L.uy[0]; i++)
        unit_of(0, 1, &copy[L.off[0] + L.layer_bytes[0] + i * 8]);
    store_unit_holds(u, copy.data(), &L, buf, sizeof buf);
    EXPECT_STREQ(buf, "the 0xEE fill: not written");
    // One byte of the fill changed: neither.
    u[7] = 0xEF;
    store_unit_holds(u, copy.data(), &L, buf, sizeof buf);
    EXPECT_STREQ(buf, "no block of the copy's");
}

// In a process where the check never started (direct store off), the wait
// returns at once and every shape reads as not passed.
TEST(AstcStoreRules, NoCheckNoWaitAndNothingPasses)
{
    vk_astc_store_check_wait();
    EXPECT_FALSE(vk_astc_store_shape_ok(7, 3, 1));
    EXPECT_FALSE(vk_astc_store_shape_ok(1, 1, 1));
    EXPECT_FALSE(vk_astc_store_shape_ok(7, 3, 0));
}
