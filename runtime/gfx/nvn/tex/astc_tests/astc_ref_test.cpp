// The ASTC decoder against the reference decoder (libastcenc): blocks that
// the astcenc encoder made for all 14 footprints at odd image sizes, the
// stand-in game's ASTC texture, and generated blocks of every partition and
// plane kind with void extents and illegal blocks among them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "astc_files.h"
#include "astc_ref.h"
#include "gfx/nvn/tex/tex.h"
#include "qelt_test_paths.h"

namespace {

using astc_test::read_astc;
using astc_test::Ref;
using astc_test::run;
using astc_test::Seen;
using astc_test::write_tga;

struct Footprint {
    int bw, bh;
};
const Footprint kFootprints[14] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                   {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// A picture whose 12 x 12 tiles take turns among content that draws on
// different block kinds: smooth colour, noise, two- and three-colour edges,
// grey with and without alpha, colour with unrelated alpha, flat colour.
std::vector<uint8_t> picture(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t tile = (x / 12) + (y / 12) * 5;
            uint32_t r = mix(x * 7919 + y * 104729 + 1), t = mix(tile + 99);
            uint8_t* o = &p[((size_t)y * w + x) * 4];
            uint8_t c0 = (uint8_t)t, c1 = (uint8_t)(t >> 8), c2 = (uint8_t)(t >> 16);
            switch (tile % 9) {
            case 0: o[0] = (uint8_t)(x * 5), o[1] = (uint8_t)(y * 3), o[2] = (uint8_t)(x + y), o[3] = 255; break;
            case 1: o[0] = (uint8_t)r, o[1] = (uint8_t)(r >> 8), o[2] = (uint8_t)(r >> 16), o[3] = (uint8_t)(r >> 24); break;
            case 2:
                if ((x % 12) + (y % 12) / 2 < 7)
                    o[0] = c0, o[1] = c1, o[2] = c2;
                else
                    o[0] = c2, o[1] = (uint8_t)~c0, o[2] = c1;
                o[3] = 255;
                break;
            case 3: {
                int k = ((x % 12) < 4) + ((y % 12) < 6) * 2;
                uint32_t q = mix(t + (uint32_t)k);
                o[0] = (uint8_t)q, o[1] = (uint8_t)(q >> 8), o[2] = (uint8_t)(q >> 16), o[3] = (uint8_t)(q >> 24 | 0x80);
                break;
            }
            case 4: o[0] = o[1] = o[2] = (uint8_t)(x * 9 + y * 2), o[3] = 255; break;
            case 5: o[0] = o[1] = o[2] = (uint8_t)(r & 0x3F) + c0 / 2, o[3] = (uint8_t)(y * 19); break;
            case 6:
                o[0] = (uint8_t)(c0 + x), o[1] = (uint8_t)(c1 + x), o[2] = (uint8_t)(c2 + x);
                o[3] = (uint8_t)(r >> 3);
                break;
            case 7: o[0] = c0, o[1] = c1, o[2] = c2, o[3] = (uint8_t)(t >> 24); break;
            default:
                o[0] = (uint8_t)(250 + (r & 3)), o[1] = (uint8_t)(r & 7), o[2] = (uint8_t)(240 + x % 16);
                o[3] = (uint8_t)(r & 1 ? 255 : 250);
                break;
            }
        }
    return p;
}

// Decodes with astc_decode_ldr (over a poisoned buffer) and compares.
std::string check_image(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, int bw, int bh, int srgb,
                        Seen* seen)
{
    std::vector<uint8_t> got((size_t)w * h * 4 + 64, 0xA5);
    astc_decode_ldr(blocks.data(), w, h, bw, bh, srgb, got.data());
    for (size_t i = (size_t)w * h * 4; i < got.size(); i++)
        if (got[i] != 0xA5)
            return "wrote past the image";
    Ref ref(bw, bh, srgb);
    if (!ref.ctx)
        return "no reference context";
    std::string diff = astc_test::compare(ref, blocks.data(), w, h, got.data(), seen);
    if (!diff.empty())
        return diff;
    // The alpha test against the texels just found equal to the reference's:
    // an opaque answer holds for every texel, and blocks whose endpoint modes
    // carry no alpha are opaque.
    uint32_t bx = (w + bw - 1) / bw, by = (h + bh - 1) / bh;
    for (uint32_t j = 0; j < by; j++)
        for (uint32_t i = 0; i < bx; i++) {
            const uint8_t* blk = &blocks[((size_t)j * bx + i) * 16];
            bool opaque = astc_block_alpha_one(blk, bw, bh);
            bool texels_opaque = true;
            for (uint32_t y = j * bh; y < h && y < (j + 1) * (uint32_t)bh; y++)
                for (uint32_t x = i * bw; x < w && x < (i + 1) * (uint32_t)bw; x++)
                    texels_opaque &= got[((size_t)y * w + x) * 4 + 3] == 255;
            if (opaque && !texels_opaque)
                return "block (" + std::to_string(i) + "," + std::to_string(j) + ") called opaque";
            astcenc_block_info bi = ref.info(blk);
            bool no_alpha = !bi.is_error_block && !bi.is_constant_block && bi.partition_count > 0;
            for (unsigned p = 0; p < bi.partition_count; p++) {
                unsigned m = bi.color_endpoint_modes[p];
                no_alpha &= m == 0 || m == 1 || m == 6 || m == 8 || m == 9;
            }
            if (no_alpha && !opaque)
                return "block (" + std::to_string(i) + "," + std::to_string(j) + ") without alpha not called opaque";
        }
    return "";
}

class AstcEncoded : public ::testing::Test {
protected:
    static std::string dir;
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/qelt_astc_XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
    }
    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};
std::string AstcEncoded::dir;

// astcenc -cl / -cs encodings of the picture for every footprint at sizes that
// are not multiples of it: partial blocks at the right and bottom, and one
// block column (4 x 4096, decoded straight into the output).
TEST_F(AstcEncoded, EveryFootprintAtOddSizesMatchesTheReference)
{
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{13, 13}, {61, 47}, {4, 4096}};
    Seen all;
    for (const Size& s : sizes) {
        std::string src = dir + "/src_" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".tga";
        ASSERT_TRUE(write_tga(src, picture(s.w, s.h), s.w, s.h));
        for (const Footprint& fp : kFootprints)
            for (int srgb = 0; srgb < 2; srgb++) {
                std::string fps = std::to_string(fp.bw) + "x" + std::to_string(fp.bh);
                std::string out = dir + "/" + fps + "_" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                  (srgb ? "_s" : "_l") + ".astc";
                ASSERT_EQ(run({QELT_ASTCENC_TOOL, srgb ? "-cs" : "-cl", src, out, fps, "-medium", "-j", "2",
                               "-silent"}),
                          0)
                    << out;
                std::vector<uint8_t> blocks;
                ASSERT_TRUE(read_astc(out, fp.bw, fp.bh, s.w, s.h, &blocks)) << out;
                Seen seen;
                EXPECT_EQ(check_image(blocks, s.w, s.h, fp.bw, fp.bh, srgb, &seen), "") << out;
                all.add(seen);
            }
    }
    // The encodings reach more than the one-partition colour modes.
    EXPECT_GT(all.kind[1], 0u);
    EXPECT_GT(all.kind[4], 0u);
    EXPECT_GT(all.constant, 0u);
    printf("encoded: %llu blocks (%llu void extents), kinds 1p %llu 2p %llu 3p %llu 4p %llu dual %llu %llu %llu,"
           " modes %#x\n",
           (unsigned long long)all.blocks, (unsigned long long)all.constant, (unsigned long long)all.kind[0],
           (unsigned long long)all.kind[1], (unsigned long long)all.kind[2], (unsigned long long)all.kind[3],
           (unsigned long long)all.kind[4], (unsigned long long)all.kind[5], (unsigned long long)all.kind[6],
           all.cems);
}

// The stand-in game's ASTC texture (4 x 4 blocks from astcenc -cl), decoded
// as its linear and its sRGB format.
TEST(AstcStandin, TheGameTextureMatchesTheReference)
{
    std::string path = std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx/astc.astc";
    std::vector<uint8_t> blocks;
    ASSERT_TRUE(read_astc(path, 4, 4, 32, 16, &blocks)) << path;
    for (int srgb = 0; srgb < 2; srgb++) {
        Seen seen;
        EXPECT_EQ(check_image(blocks, 32, 16, 4, 4, srgb, &seen), "") << srgb;
        EXPECT_EQ(seen.blocks, 32u);
    }
}

// ---- generated blocks ----------------------------------------------------------

struct Gen {
    uint64_t x = 0x2545f4914f6cdd1dull;
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

void put(std::vector<uint8_t>* v, uint64_t w0, uint64_t w1)
{
    uint8_t b[16];
    memcpy(b, &w0, 8);
    memcpy(b + 8, &w1, 8);
    v->insert(v->end(), b, b + 16);
}

// kind 0 a valid extent, 1 all ones, 2 S minimum above maximum, 3 HDR, 4 a
// reserved bit cleared.
void void_block(Gen& g, int kind, std::vector<uint8_t>* out)
{
    uint64_t r1 = g.next(), r2 = g.next(), r3 = g.next(), r4 = g.next(), r5 = g.next();
    uint64_t s0 = r1 & 0xFFF, s1 = s0 + (r2 & 0xFFF) + 1, t0 = r3 & 0xFFF, t1 = t0 + (r4 & 0xFFF) + 1;
    if (kind == 1)
        s0 = s1 = t0 = t1 = 0x1FFF;
    if (kind == 2)
        std::swap(s0, s1);
    uint64_t w0 = 0xDFC | (kind == 3 ? 1u << 9 : 0) | s0 << 12 | s1 << 25 | t0 << 38 | t1 << 51;
    if (kind == 4)
        w0 &= ~(1ull << 11);
    put(out, w0, r5);
}

// Random blocks that the decoder takes (at most 48 of each partition and
// plane kind), void extents of every kind, then random blocks of any kind.
std::vector<uint8_t> make_blocks(Gen& g, size_t n, int bw, int bh, uint64_t* kinds)
{
    std::vector<uint8_t> out;
    int per[8] = {};
    uint8_t scratch[144 * 4];
    for (int attempt = 0; attempt < 400000 && out.size() / 16 < n; attempt++) {
        uint64_t w0 = g.next(), w1 = g.next();
        if ((w0 & 0x1FF) == 0x1FC)
            continue;
        uint8_t b[16];
        memcpy(b, &w0, 8);
        memcpy(b + 8, &w1, 8);
        if (!astc_decode_block(b, bw, bh, attempt & 1, scratch))
            continue;
        int dual = (w0 >> 10) & 1 && (w0 & 0x183) != 0x100;
        int kind = (int)((w0 >> 11) & 3) + 4 * dual;
        if (kind == 7 || per[kind] >= 48)
            continue;
        per[kind]++;
        kinds[kind]++;
        put(&out, w0, w1);
    }
    for (int i = 0; i < 40 && out.size() / 16 < n; i++)
        void_block(g, i % 5, &out);
    while (out.size() / 16 < n) {
        uint64_t w0 = g.next(), w1 = g.next();
        put(&out, w0, w1);
    }
    return out;
}

TEST(AstcGenerated, EveryPartitionAndPlaneKindMatchesTheReference)
{
    Gen g;
    uint64_t kinds[8] = {};
    Seen all;
    for (const Footprint& fp : kFootprints)
        for (int srgb = 0; srgb < 2; srgb++) {
            uint32_t nx = 37, ny = 23;
            uint32_t w = nx * fp.bw - (fp.bw <= 5 ? 1 : 2), h = ny * fp.bh - 2;
            std::vector<uint8_t> blocks = make_blocks(g, (size_t)nx * ny, fp.bw, fp.bh, kinds);
            Seen seen;
            EXPECT_EQ(check_image(blocks, w, h, fp.bw, fp.bh, srgb, &seen), "") << fp.bw << "x" << fp.bh;
            all.add(seen);
        }
    for (int k = 0; k < 7; k++)
        EXPECT_GT(kinds[k], 0u) << "no generated block of kind " << k;
    EXPECT_GT(all.errors, 0u);
    EXPECT_GT(all.constant, 0u);
    // Every LDR endpoint mode was compared.
    EXPECT_EQ(all.cems & 0x3773, 0x3773u) << std::hex << all.cems;
}

// The row-parallel decode writes the same bytes as the one-thread decode,
// over images that are split (more than 1023 blocks) and one that is not.
TEST(AstcGenerated, RowParallelDecodeEqualsOneThread)
{
    Gen g;
    uint64_t kinds[8] = {};
    for (const Footprint& fp : kFootprints) {
        uint32_t w = 1021, h = 517;
        size_t n = (size_t)((w + fp.bw - 1) / fp.bw) * ((h + fp.bh - 1) / fp.bh);
        std::vector<uint8_t> blocks = make_blocks(g, n, fp.bw, fp.bh, kinds);
        for (int srgb = 0; srgb < 2; srgb++) {
            std::vector<uint8_t> a((size_t)w * h * 4, 0x11), b((size_t)w * h * 4, 0x22);
            astc_decode_ldr(blocks.data(), w, h, fp.bw, fp.bh, srgb, a.data());
            astc_decode_ldr_mt(blocks.data(), w, h, fp.bw, fp.bh, srgb, b.data());
            EXPECT_TRUE(a == b) << fp.bw << "x" << fp.bh << " srgb " << srgb;
        }
    }
}

}  // namespace
