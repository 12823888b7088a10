// The ASTC self-test's block generator: void extents of each kind are legal or
// illegal as named, and the generated lists hold what the mode counts (kinds
// read back by libastcenc, validity by the CPU decoder).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/tex/tex.h"
#include "probes/probes.h"

extern "C" {
#include <astcenc.h>
}

namespace {

// Owns one libastcenc context for a footprint, used as the independent reference for what a block
// holds. ctx stays null when the setup fails, so each test asserts it before calling of(). The
// destructor frees the context, so an Info must not be copied.
struct Info {
    astcenc_context* ctx = nullptr;
    Info(unsigned bw, unsigned bh)
    {
        astcenc_config cfg;
        if (astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) ==
            ASTCENC_SUCCESS)
            astcenc_context_alloc(&cfg, 1, &ctx);
    }
    ~Info() { astcenc_context_free(ctx); }
    astcenc_block_info of(const uint8_t* b) const
    {
        astcenc_block_info bi;
        memset(&bi, 0, sizeof bi);
        astcenc_get_block_info(ctx, b, &bi);
        return bi;
    }
};

// The i-th 64-bit half of a block. memcpy avoids an unaligned read; the bit positions used in the
// tests assume a little-endian host.
uint64_t word(const uint8_t* p, int i)
{
    uint64_t v;
    memcpy(&v, p + 8 * i, 8);
    return v;
}

}  // namespace

// Fifty rounds per kind, because void_block draws its contents from the running generator and each
// call gives a different block.
TEST(AstcProbeBlocks, VoidExtentKinds)
{
    static const struct {
        int kind;
        bool legal;
    } rows[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}};
    Info ref(6, 6);
    ASSERT_TRUE(ref.ctx);
    for (int round = 0; round < 50; round++)
        for (const auto& r : rows) {
            SCOPED_TRACE(testing::Message() << "kind " << r.kind << " round " << round);
            uint8_t b[16], px[6 * 6 * 4];
            astc_probe::void_block(r.kind, b);
            // The low nine bits 0x1FC mark a void extent in ASTC, and the illegal kinds must keep
            // them too, so that they are refused for the intended reason.
            EXPECT_EQ(word(b, 0) & 0x1FF, 0x1FCu);
            EXPECT_EQ(astc_decode_block(b, 6, 6, 0, px), r.legal);
            if (r.legal) {
                astcenc_block_info bi = ref.of(b);
                EXPECT_TRUE(bi.is_constant_block && !bi.is_error_block);
                // The upper half holds the constant colour as four 16-bit channels, and the
                // decoded byte is the high byte of each: 0xABCD gives 0xAB.
                uint64_t c = word(b, 1);
                for (int ch = 0; ch < 4; ch++)
                    EXPECT_EQ(px[ch], (uint8_t)(c >> (16 * ch + 8)));
            } else {
                // A refused block still writes pixels, the opaque magenta error colour; the first
                // pixel is compared.
                const uint8_t magenta[4] = {0xFF, 0x00, 0xFF, 0xFF};
                EXPECT_EQ(memcmp(px, magenta, 4), 0);
            }
        }
    // Kind 1 has no extent: all four coordinates all ones.
    uint8_t b[16];
    astc_probe::void_block(1, b);
    // Bits 12 to 63 are the four 13-bit coordinates, 52 bits together.
    EXPECT_EQ(word(b, 0) >> 12, (1ull << 52) - 1);
}

// A list longer than the valid blocks the caps allow: valid blocks of every
// kind but 7 up to 48 each, then the 40 void extents, then random blocks.
TEST(AstcProbeBlocks, MakeBlocksFillsTheKindsThenVoidsThenRandom)
{
    // The smallest and the largest 2D footprint, and a non-square one between them.
    static const int fp[][2] = {{4, 4}, {8, 6}, {12, 12}};
    for (const auto& f : fp) {
        SCOPED_TRACE(testing::Message() << f[0] << "x" << f[1]);
        Info ref((unsigned)f[0], (unsigned)f[1]);
        ASSERT_TRUE(ref.ctx);
        // Seven kinds of at most 48 blocks make 336, and 40 void extents make 376, so at least 475
        // random blocks are left at the end.
        const uint32_t n = 851;
        std::vector<uint8_t> blocks(n * 16);
        // The counters run on over the whole process, so each is saved before the call and only
        // the difference is compared.
        uint64_t bucket0[7], void0 = astc_probe::g_void, err0 = astc_probe::g_err;
        memcpy(bucket0, astc_probe::g_bucket, sizeof bucket0);
        astc_probe::make_blocks(blocks.data(), n, f[0], f[1]);
        // Eight entries although seven kinds are counted, so that a block of kind 7 has a place to
        // be counted and the check for none can see it.
        uint64_t valid = 0, per_kind[8] = {};
        for (int k = 0; k < 7; k++) {
            uint64_t d = astc_probe::g_bucket[k] - bucket0[k];
            EXPECT_LE(d, 48u) << "kind " << k;
            valid += d;
        }
        // The loops below index blocks by valid and valid + 40, so this has to hold before they
        // run.
        ASSERT_LT(valid + 40, n);
        std::vector<uint8_t> px(12 * 12 * 4);
        for (uint64_t i = 0; i < valid; i++) {
            const uint8_t* b = &blocks[i * 16];
            EXPECT_NE(word(b, 0) & 0x1FF, 0x1FCu);
            // A block counts as valid if the decoder takes it with either value of the fourth
            // argument.
            EXPECT_TRUE(astc_decode_block(b, f[0], f[1], 0, px.data()) ||
                        astc_decode_block(b, f[0], f[1], 1, px.data()));
            astcenc_block_info bi = ref.of(b);
            // Stops the test here, because an error block with a partition count of 0 would give
            // kind -1 and index outside per_kind.
            ASSERT_FALSE(bi.is_error_block) << "block " << i;
            // Two partitions with a dual plane give 2 - 1 + 4 = 5. block_kind has to agree with
            // this value taken from the library's own reading of the block.
            int kind = (int)bi.partition_count - 1 + 4 * (bi.is_dual_plane_block ? 1 : 0);
            EXPECT_EQ(astc_probe::block_kind(b), kind) << "block " << i;
            per_kind[kind]++;
        }
        EXPECT_EQ(per_kind[7], 0u);
        for (int k = 0; k < 7; k++)
            EXPECT_EQ(per_kind[k], astc_probe::g_bucket[k] - bucket0[k]) << "kind " << k;
        for (uint64_t i = valid; i < valid + 40; i++)
            EXPECT_EQ(word(&blocks[i * 16], 0) & 0x1FF, 0x1FCu) << "block " << i;
        EXPECT_EQ(astc_probe::g_void - void0, 40u);
        // Decodes the random tail again to count refusals independently of g_err. At least one is
        // required, or the comparison would hold trivially at 0.
        uint64_t rejected = 0;
        for (uint64_t i = valid + 40; i < n; i++)
            rejected += !astc_decode_block(&blocks[i * 16], f[0], f[1], 0, px.data());
        EXPECT_EQ(astc_probe::g_err - err0, rejected);
        EXPECT_GT(rejected, 0u);
    }
}

// A short list is valid blocks only: no void extents are counted.
TEST(AstcProbeBlocks, ShortListHasOnlyValidBlocks)
{
    uint8_t blocks[10 * 16];
    uint64_t void0 = astc_probe::g_void, err0 = astc_probe::g_err, sum0 = 0, sum1 = 0;
    for (uint64_t v : astc_probe::g_bucket)
        sum0 += v;
    astc_probe::make_blocks(blocks, 10, 5, 5);
    for (uint64_t v : astc_probe::g_bucket)
        sum1 += v;
    // Ten blocks are fewer than the cap of a single kind, so the list fills before the void
    // extents begin. The sum is compared because the split over the kinds is up to the generator.
    EXPECT_EQ(sum1 - sum0, 10u);
    EXPECT_EQ(astc_probe::g_void, void0);
    EXPECT_EQ(astc_probe::g_err, err0);
    uint8_t px[5 * 5 * 4];
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(astc_decode_block(blocks + 16 * i, 5, 5, 0, px) || astc_decode_block(blocks + 16 * i, 5, 5, 1, px));
}
