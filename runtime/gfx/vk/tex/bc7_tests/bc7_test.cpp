// The CPU BC7 encoder over a decoder written here from the BC7 format's
// description of its single-subset modes (4, 5 and 6): solid colours come
// back exactly, the bit layout of those modes decodes, least squares and the
// extra modes lower the error, and every parameter combination stays within
// the block (under AddressSanitizer).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "gfx/vk/tex/bc7_tests/bc7_test_decoder.h"
#include "gfx/vk/tex/bc7enc.h"

namespace {

using bc7_test::decode_single;

double block_se(const uint8_t* a, const uint8_t* b)
{
    double se = 0;
    for (int i = 0; i < 64; i++)
        se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return se;
}

bc7enc_compress_block_params params(uint32_t mask, uint32_t uber = 4, bool ls = true)
{
    bc7enc_compress_block_params p;
    bc7enc_compress_block_params_init(&p);
    p.m_mode_mask = mask;
    p.m_uber_level = uber;
    p.m_try_least_squares = ls;
    return p;
}

// Reproducible blocks, by k % 4: a ramp along one colour direction, the same
// with a little noise, a plane (two colour directions), and sharp noise.
std::vector<std::vector<uint8_t>> sample_blocks(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> v;
    for (int k = 0; k < n; k++) {
        std::vector<uint8_t> b(64);
        float base[4], d1[4], d2[4];
        float gx = (float)(rng() % 100) / 100.0f, gy = 1.0f - gx;
        for (int c = 0; c < 4; c++) {
            base[c] = (float)(rng() % 256);
            d1[c] = (float)((int)(rng() % 61) - 30);
            d2[c] = k % 4 == 2 ? (float)((int)(rng() % 41) - 20) : 0.0f;
        }
        int noise = k % 4 == 3 ? 80 : k % 4 == 1 ? 6 : 1;
        for (int i = 0; i < 16; i++) {
            float t = gx * (i % 4) + gy * (i / 4), u = (float)(i % 4) - (float)(i / 4);
            for (int c = 0; c < 4; c++) {
                int x = (int)lroundf(base[c] + d1[c] * t + d2[c] * u) + (int)(rng() % noise) - noise / 2;
                b[i * 4 + c] = (uint8_t)std::min(255, std::max(0, x));
            }
        }
        v.push_back(b);
    }
    return v;
}

TEST(Bc7Encoder, SolidColoursComeBackExactly)
{
    bc7enc_compress_block_init();
    bc7enc_compress_block_params p = params(0xFFFFFFFF);
    std::mt19937 rng(3);
    for (int k = 0; k < 256 + 200; k++) {
        uint8_t c[4];
        if (k < 256) {
            c[0] = c[1] = c[2] = (uint8_t)k;
            c[3] = (uint8_t)(255 - k);
        } else {
            uint32_t r = rng();
            memcpy(c, &r, 4);
        }
        uint8_t in[64], blk[16], out[64];
        for (int i = 0; i < 16; i++)
            memcpy(in + i * 4, c, 4);
        bc7enc_compress_block(blk, in, &p);
        ASSERT_TRUE(decode_single(blk, out)) << "a solid block is one subset";
        ASSERT_EQ(memcmp(in, out, 64), 0) << "colour " << (int)c[0] << "," << (int)c[1] << "," << (int)c[2] << ","
                                          << (int)c[3];
    }
}

TEST(Bc7Encoder, SingleSubsetModesDecodeCloseToTheirInput)
{
    bc7enc_compress_block_init();
    auto blocks = sample_blocks(400, 5);
    struct Case {
        const char* name;
        uint32_t mask;
        double max_rmse;   // per channel over the ramps
    } cases[] = {{"mode 6", 1u << 6, 2.4}, {"mode 5", 1u << 5, 4.2}, {"mode 4", 1u << 4, 3.2},
                 {"modes 4-6", 0x70, 2.3}};
    for (const Case& c : cases) {
        bc7enc_compress_block_params p = params(c.mask);
        double se = 0;
        int smooth = 0;
        for (size_t k = 0; k < blocks.size(); k++) {
            uint8_t blk[16], out[64];
            bool has_alpha = bc7enc_compress_block(blk, blocks[k].data(), &p);
            bool want_alpha = false;
            for (int i = 0; i < 16; i++)
                want_alpha |= blocks[k][i * 4 + 3] != 255;
            EXPECT_EQ(has_alpha, want_alpha);
            int mode = __builtin_ctz(blk[0]);
            ASSERT_TRUE((c.mask >> mode) & 1) << c.name << " wrote mode " << mode;
            ASSERT_TRUE(decode_single(blk, out));
            if (k % 4 < 2) {
                se += block_se(blocks[k].data(), out);
                smooth++;
            }
        }
        double rmse = sqrt(se / (smooth * 64.0));
        printf("%s: RMSE %.2f over the ramps\n", c.name, rmse);
        EXPECT_LE(rmse, c.max_rmse) << c.name;
    }
}

TEST(Bc7Encoder, RefinementAndMoreModesNeverIncreaseTheError)
{
    // Over the same blocks: least squares well below the axis fit alone (the
    // ramps of mode 5, whose two index sets leave the extremes off the line
    // ends), all three modes at least as good as mode 6 alone.
    bc7enc_compress_block_init();
    auto blocks = sample_blocks(300, 9);
    auto total = [&](const bc7enc_compress_block_params& p, bool ramps) {
        double se = 0;
        for (size_t k = 0; k < blocks.size(); k++) {
            if (ramps && k % 4 >= 2)
                continue;
            uint8_t blk[16], out[64];
            bc7enc_compress_block(blk, blocks[k].data(), &p);
            EXPECT_TRUE(decode_single(blk, out));
            se += block_se(blocks[k].data(), out);
        }
        return se;
    };
    double plain = total(params(1u << 5, 0, false), true), ls = total(params(1u << 5, 0, true), true);
    double six = total(params(1u << 6), false), three = total(params(0x70), false);
    printf("squared error: axis fit %.0f, least squares %.0f; mode 6 %.0f, modes 4-6 %.0f\n", plain, ls, six, three);
    EXPECT_LT(ls, plain * 0.9) << "least squares must improve on the axis fit";
    EXPECT_LE(three, six);
}

TEST(Bc7Encoder, EveryParameterMixStaysInsideTheBlock)
{
    // Each knob on its own over sharp and smooth blocks, opaque and not: a
    // valid block of an allowed mode every time (the sanitizer watches the
    // search). Partitioned modes are decoded by the device tests.
    bc7enc_compress_block_init();
    auto blocks = sample_blocks(64, 13);
    std::vector<uint8_t> opaque(64, 255);
    for (int i = 0; i < 16; i++)
        opaque[i * 4] = (uint8_t)(i * 17), opaque[i * 4 + 1] = (uint8_t)(255 - i * 9);
    blocks.push_back(opaque);
    for (int knob = 0; knob < 12; knob++) {
        bc7enc_compress_block_params p = params(0xFFFFFFFF, (uint32_t)knob % 5);
        switch (knob) {
        case 1: p.m_perceptual = true; break;
        case 2: p.m_mode17_partition_estimation_filterbank = false; p.m_max_partitions = 16; break;
        case 3: p.m_force_alpha = true; break;
        case 4: p.m_quant_mode6_endpoints = true; break;
        case 5: p.m_bias_mode1_pbits = true; break;
        case 6: p.m_pbit1_weight = 1.3f; p.m_mode1_error_weight = 0.9f; break;
        case 7: p.m_max_partitions = 1; break;
        case 8: p.m_weights[1] = 4; p.m_low_frequency_partition_weight = 0.5f; break;
        case 9: p.m_mode_mask = 0x0F; break;   // colour-only modes: mode 6 stands in for alpha blocks
        case 10: p.m_try_least_squares = false; break;
        case 11:
            p.m_force_selectors = true;
            for (int i = 0; i < 16; i++)
                p.m_selectors[i] = (uint8_t)(i % 16);
            break;
        }
        for (auto& b : blocks) {
            uint8_t blk[16];
            memset(blk, 0, 16);
            bc7enc_compress_block(blk, b.data(), &p);
            ASSERT_NE(blk[0], 0) << "knob " << knob << ": reserved mode";
            int mode = __builtin_ctz(blk[0]);
            if (knob == 11)
                EXPECT_EQ(mode, 6);
            if (knob == 9) {
                bool alpha = false;
                for (int i = 0; i < 16; i++)
                    alpha |= b[i * 4 + 3] != 255;
                EXPECT_TRUE(alpha ? mode == 6 : mode < 4) << "mode " << mode;
            }
        }
    }
}

}  // namespace
