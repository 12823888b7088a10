// The CPU BC7 encoder against Mesa's BC7 decoder (lavapipe on the display of
// test.sh): solid blocks decode exactly, two colour groups of any partition
// come back exactly from a two-subset block of that partition, and images
// of gradients and noise keep their PSNR, never below mode 6 alone.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "gfx/vk/tex/bc7_dev_tests/mesa_bc7.h"
#include "gfx/vk/tex/bc7enc.h"

namespace {

struct Bc7OnMesa : ::testing::Test {
    long errors0 = 0;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        bc7enc_compress_block_init();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
};

// The parameters the texture store's encoder runs with.
bc7enc_compress_block_params store_params()
{
    bc7enc_compress_block_params p;
    bc7enc_compress_block_params_init(&p);
    p.m_uber_level = 4;
    return p;
}

// Blocks of a w x h image (w, h multiples of 4) in rows of blocks.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                            const bc7enc_compress_block_params& p)
{
    std::vector<uint8_t> out;
    for (uint32_t by = 0; by < h / 4; by++)
        for (uint32_t bx = 0; bx < w / 4; bx++) {
            uint8_t px[64], blk[16];
            for (int y = 0; y < 4; y++)
                memcpy(px + y * 16, &rgba[((by * 4 + y) * w + bx * 4) * 4], 16);
            bc7enc_compress_block(blk, px, &p);
            out.insert(out.end(), blk, blk + 16);
        }
    return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++)
        se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99.0 : 10.0 * log10(a.size() * 65025.0 / se);
}

TEST_F(Bc7OnMesa, SolidBlocksDecodeExactly)
{
    // Odd and even channels side by side, the ends, the middle and
    // translucent colours: one block each, in one strip.
    const uint8_t colours[][4] = {{0, 0, 0, 255},       {255, 255, 255, 255}, {1, 2, 3, 255},   {127, 128, 129, 255},
                                  {126, 127, 130, 255}, {254, 1, 77, 255},    {10, 200, 33, 0}, {99, 98, 97, 96},
                                  {128, 128, 128, 128}, {255, 0, 255, 1}};
    const int n = sizeof colours / sizeof colours[0];
    std::vector<uint8_t> img((size_t)n * 4 * 4 * 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < n * 4; x++)
            memcpy(&img[((size_t)y * n * 4 + x) * 4], colours[x / 4], 4);
    auto blocks = encode(img, n * 4, 4, store_params());
    auto got = mesa_bc7::decode(blocks, n * 4, 4);
    for (int x = 0; x < n * 4; x++)
        for (int c = 0; c < 4; c++)
            ASSERT_EQ(got[x * 4 + c], colours[x / 4][c]) << "block " << x / 4 << " channel " << c;
}

TEST_F(Bc7OnMesa, TwoColourGroupsTakeMode1InTheirPartitionAndSmoothBlocksMode6)
{
    // Two colours that mode 1's endpoints hold exactly (six bits and a p-bit
    // shared by each subset) but that mix their low bits, so mode 6's common
    // p-bit holds neither; one block per two-subset partition.
    auto m1 = [](int q, int p) { int v = (q << 1) | p; return (uint8_t)((v << 1) | (v >> 6)); };
    const uint8_t A[4] = {m1(10, 0), m1(40, 0), m1(63, 0), 255};
    const uint8_t B[4] = {m1(50, 1), m1(5, 1), m1(30, 1), 255};
    std::vector<uint8_t> img(64 * 16 * 4);
    bc7enc_compress_block_params p = store_params();
    p.m_mode_mask = (1u << 1) | (1u << 6);
    // The 64 two-subset shapes written as masks (the encoder keeps them as
    // rows of digits): texel i of block k is colour B where bit i is set.
    static const uint16_t kShapes[64] = {
        0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
        0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
        0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
        0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
        0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
    std::vector<uint8_t> blocks;
    for (int k = 0; k < 64; k++) {
        uint8_t px[64], blk[16];
        for (int i = 0; i < 16; i++)
            memcpy(px + i * 4, (kShapes[k] >> i) & 1 ? B : A, 4);
        bc7enc_compress_block(blk, px, &p);
        EXPECT_EQ(blk[0] & 3, 2) << "partition " << k << " is not mode 1";
        EXPECT_EQ(blk[0] >> 2, k) << "mode 1 block of shape " << k << " names another partition";
        blocks.insert(blocks.end(), blk, blk + 16);
        for (int i = 0; i < 16; i++)
            memcpy(&img[((i / 4) * 256 + k * 4 + i % 4) * 4], px + i * 4, 4);
    }
    auto got = mesa_bc7::decode(blocks, 256, 4);
    for (int k = 0; k < 64; k++)
        for (int i = 0; i < 16; i++) {
            size_t o = ((i / 4) * 256 + k * 4 + i % 4) * 4;
            ASSERT_EQ(memcmp(&got[o], &img[o], 4), 0) << "partition " << k << " texel " << i << " got " << (int)got[o] << "," << (int)got[o + 1] << "," << (int)got[o + 2] << "," << (int)got[o + 3] << " want " << (int)img[o] << "," << (int)img[o + 1] << "," << (int)img[o + 2];
        }

    // A smooth ramp is one line in colour space: mode 6's 16 steps beat
    // mode 1's eight, though mode 1 is tried first.
    uint8_t ramp[64], blk[16];
    for (int i = 0; i < 16; i++) {
        ramp[i * 4 + 0] = (uint8_t)(20 + i * 13);
        ramp[i * 4 + 1] = (uint8_t)(200 - i * 11);
        ramp[i * 4 + 2] = (uint8_t)(60 + i * 5);
        ramp[i * 4 + 3] = 255;
    }
    bc7enc_compress_block(blk, ramp, &p);
    EXPECT_EQ(blk[0] & 0x7F, 0x40) << "a ramp of 16 steps is a mode 6 block";
}

// Test images: a smooth two-axis gradient, RGBA noise, and an opaque
// picture of soft shapes with edges.
std::vector<uint8_t> picture(int kind, uint32_t w, uint32_t h, std::mt19937& rng)
{
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &v[((size_t)y * w + x) * 4];
            if (kind == 0) {
                p[0] = (uint8_t)(x * 255 / (w - 1));
                p[1] = (uint8_t)(y * 255 / (h - 1));
                p[2] = (uint8_t)((x + y) * 127 / (w + h - 2));
                p[3] = (uint8_t)(255 - y * 200 / (h - 1));
            } else if (kind == 1) {
                uint32_t r = rng();
                memcpy(p, &r, 4);
            } else {
                int in = ((x / 9 + y / 7) & 1) != 0;
                p[0] = (uint8_t)(in ? 200 - x : 30 + y);
                p[1] = (uint8_t)(in ? 40 + (x ^ y) % 32 : 180);
                p[2] = (uint8_t)((x * y) % 256);
                p[3] = 255;
            }
        }
    return v;
}

TEST_F(Bc7OnMesa, ImagesKeepTheirPsnrAndNeverLoseToMode6Alone)
{
    struct Case {
        const char* name;
        int kind;
        double min_db;
    } cases[] = {{"gradient", 0, 45.0}, {"noise", 1, 14.0}, {"shapes", 2, 30.0}};
    std::mt19937 rng(11);
    const uint32_t W = 64, H = 64;
    for (const Case& c : cases) {
        auto img = picture(c.kind, W, H, rng);
        bc7enc_compress_block_params all = store_params(), six = store_params();
        six.m_mode_mask = 1u << 6;
        double db_all = psnr(img, mesa_bc7::decode(encode(img, W, H, all), W, H));
        double db_six = psnr(img, mesa_bc7::decode(encode(img, W, H, six), W, H));
        EXPECT_GE(db_all, c.min_db) << c.name;
        EXPECT_GE(db_all, db_six) << c.name;
        printf("%s: %.2f dB (mode 6 alone %.2f dB)\n", c.name, db_all, db_six);
    }
}

}  // namespace
