// The CPU ASTC decoder against libastcenc's decompressor on the same 2048 x
// 2048 images of blocks (4 x 4, 6 x 6, 8 x 8, 12 x 12), one thread each, and
// the row-parallel decode on the texture worker pool.
//
// Two kinds of blocks (the second argument): 0, 4096 random blocks that the
// decoder takes (void extents left out), repeated over the image, so every
// partition and plane kind is in the mix; 1, the blocks the astcenc tool
// (-medium) makes of a generated picture that looks like a game's texture
// (a noise-shaded ground, a brick wall, a sky gradient and leaves cut out in
// alpha), as a shipped texture's are. libastcenc decodes to 8-bit (its RGBA8
// output, the like-for-like case) and to 32-bit floats. The baseline is
// libastcenc as Debian ships it: its x86-64 baseline build (SSE2, no AVX2),
// while the runtime is built for x86-64-v3; each libastcenc row says so in
// its label. BM_astc_against_libastcenc_u8 times both in one run and prints
// their ratio.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../astc_tests/astc_files.h"
#include "bench_ratio.h"
#include "gfx/nvn/tex/tex.h"

extern "C" {
#include <astcenc.h>
}

namespace {

constexpr uint32_t kSize = 2048;
const int kFootprints[4][2] = {{4, 4}, {6, 6}, {8, 8}, {12, 12}};

const char* const kBaselineBuild = "libastcenc 4.2 Debian build: x86-64 baseline (SSE2)";

std::vector<uint8_t> random_blocks(int bw, int bh)
{
    uint64_t x = 0x2545f4914f6cdd1dull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<uint8_t> pool;
    uint8_t scratch[144 * 4];
    while (pool.size() < 4096 * 16) {
        uint64_t w[2] = {next(), next()};
        if ((w[0] & 0x1FF) == 0x1FC)
            continue;
        uint8_t b[16];
        memcpy(b, w, 16);
        if (astc_decode_block(b, bw, bh, 0, scratch))
            pool.insert(pool.end(), b, b + 16);
    }
    size_t n = (size_t)((kSize + bw - 1) / bw) * ((kSize + bh - 1) / bh);
    std::vector<uint8_t> out(n * 16);
    for (size_t i = 0; i < n; i++)
        memcpy(&out[i * 16], &pool[(i % 4096) * 16], 16);
    return out;
}

uint32_t hash2(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

// Smooth value noise at (x, y) / scale, in [0, 1).
float value_noise(float x, float y, float scale, uint32_t seed)
{
    x /= scale, y /= scale;
    const float fx = floorf(x), fy = floorf(y);
    const uint32_t ix = (uint32_t)(int)fx, iy = (uint32_t)(int)fy;
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx), ty = ty * ty * (3 - 2 * ty);
    auto v = [&](uint32_t a, uint32_t b) { return (float)(hash2(a, b, seed) >> 8) / 16777216.0f; };
    const float a = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * tx;
    const float b = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * tx;
    return a + (b - a) * ty;
}

float fbm(float x, float y, float scale, uint32_t seed)
{
    float sum = 0, amp = 0.5f;
    for (int o = 0; o < 5; o++, scale /= 2, amp /= 2)
        sum += amp * value_noise(x, y, scale, seed + (uint32_t)o);
    return sum;
}

uint8_t to8(float v) { return (uint8_t)(v <= 0 ? 0 : v >= 1 ? 255 : (int)(v * 255.0f + 0.5f)); }

// A picture like a game's texture atlas: the top quarter a sky gradient with
// soft clouds, then a ground of grass and dirt shaded by noise, a brick wall
// with mortar lines and worn bricks, and leaves whose alpha cuts them out.
std::vector<uint8_t> game_picture(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const float fx = (float)x, fy = (float)y;
            float r, g, b, a = 1;
            if (y < h / 4) {
                const float t = fy / (float)(h / 4), cloud = fbm(fx, fy, 256, 1);
                const float c = cloud > 0.55f ? (cloud - 0.55f) * 3 : 0;
                r = 0.35f + 0.3f * t + c, g = 0.55f + 0.25f * t + c, b = 0.95f + c;
            } else if (x < w / 2) {
                const float n = fbm(fx, fy, 128, 2), d = fbm(fx, fy, 32, 3);
                const float grass = n > 0.5f ? 1.0f : n > 0.45f ? (n - 0.45f) * 20 : 0;
                r = (0.45f + 0.3f * d) * (1 - grass) + (0.2f + 0.1f * d) * grass;
                g = (0.33f + 0.2f * d) * (1 - grass) + (0.45f + 0.25f * d) * grass;
                b = (0.2f + 0.1f * d) * (1 - grass) + (0.1f + 0.05f * d) * grass;
            } else if (y < h * 5 / 8) {
                const uint32_t row = y / 48, col = (x + (row & 1) * 64) / 128;
                const bool mortar = y % 48 < 5 || (x + (row & 1) * 64) % 128 < 5;
                const float tint = (float)(hash2(col, row, 4) >> 24) / 255.0f, wear = fbm(fx, fy, 16, 5);
                if (mortar) {
                    r = g = b = 0.6f + 0.15f * wear;
                } else {
                    r = 0.55f + 0.2f * tint - 0.2f * wear, g = 0.25f + 0.08f * tint - 0.1f * wear;
                    b = 0.18f + 0.05f * tint - 0.08f * wear;
                }
            } else {
                const float leaf = fbm(fx, fy, 24, 6), vein = fabsf(sinf((fx + fy) * 0.15f));
                r = 0.15f + 0.2f * leaf, g = 0.4f + 0.4f * leaf - 0.1f * vein, b = 0.1f + 0.1f * leaf;
                a = leaf > 0.48f ? 1.0f : leaf > 0.44f ? (leaf - 0.44f) * 25 : 0;
            }
            uint8_t* o = &p[((size_t)y * w + x) * 4];
            o[0] = to8(r), o[1] = to8(g), o[2] = to8(b), o[3] = to8(a);
        }
    return p;
}

// The astcenc tool's blocks of game_picture for the footprint, made once per
// footprint; empty (and why in *error) without the tool.
const std::vector<uint8_t>& encoder_blocks(int bw, int bh, std::string* error)
{
    struct Made {
        std::vector<uint8_t> blocks;
        std::string why;
    };
    static std::map<int, Made> made;
    auto [it, fresh] = made.try_emplace(bw * 16 + bh);
    Made& m = it->second;
    const std::string tool = QELT_ASTCENC_TOOL;
    if (fresh && access(tool.c_str(), X_OK) != 0) {
        m.why = "the astcenc tool is not installed (Debian package astcenc)";
    } else if (fresh) {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("qelt_astc_bench." + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string src = dir / "picture.tga", file = dir / "picture.astc";
        const std::string fp = std::to_string(bw) + "x" + std::to_string(bh);
        if (!astc_test::write_tga(src, game_picture(kSize, kSize), kSize, kSize) ||
            astc_test::run({tool, "-cl", src, file, fp, "-medium", "-j", "4", "-silent"}) != 0 ||
            !astc_test::read_astc(file, bw, bh, kSize, kSize, &m.blocks))
            m.why = "astcenc did not encode the picture at " + fp;
        std::filesystem::remove_all(dir);
    }
    *error = m.why;
    return m.blocks;
}

// The blocks of the benchmark's second argument; empty with why in *error.
std::vector<uint8_t> image_blocks(int bw, int bh, int64_t kind, std::string* error)
{
    if (kind == 0)
        return random_blocks(bw, bh);
    return encoder_blocks(bw, bh, error);
}

std::string label(int bw, int bh, int64_t kind)
{
    return std::to_string(bw) + "x" + std::to_string(bh) + (kind ? " astcenc" : " random");
}

void BM_astc_decode_ldr(benchmark::State& st)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::string error;
    std::vector<uint8_t> blocks = image_blocks(bw, bh, st.range(1), &error), out((size_t)kSize * kSize * 4);
    if (blocks.empty()) {
        st.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : st) {
        astc_decode_ldr(blocks.data(), kSize, kSize, bw, bh, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(label(bw, bh, st.range(1)));
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

void BM_astc_decode_ldr_mt(benchmark::State& st)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::string error;
    std::vector<uint8_t> blocks = image_blocks(bw, bh, st.range(1), &error), out((size_t)kSize * kSize * 4);
    if (blocks.empty()) {
        st.SkipWithError(error.c_str());
        return;
    }
    int threads = tex_par_threads();
    // The CPU time of every thread of the process, per decode: next to the
    // one-thread decode's CPU time it tells the cost of the split from what
    // a busy machine leaves of the workers' processors.
    timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (auto _ : st) {
        astc_decode_ldr_mt(blocks.data(), kSize, kSize, bw, bh, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    double all_ms = (double)(c1.tv_sec - c0.tv_sec) * 1e3 + (double)(c1.tv_nsec - c0.tv_nsec) / 1e6;
    st.SetLabel(label(bw, bh, st.range(1)) + " " + std::to_string(threads) + " threads");
    st.counters["threads"] = threads;
    st.counters["all_threads_cpu_ms"] = st.iterations() ? all_ms / (double)st.iterations() : 0.0;
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

// libastcenc's one-thread decompressor of w x h images of one footprint.
struct Libastcenc {
    astcenc_context* ctx = nullptr;
    std::vector<uint8_t> out;
    void* slice[1] = {nullptr};
    astcenc_image img{};
    astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    Libastcenc(int bw, int bh, astcenc_type type)
    {
        astcenc_config cfg;
        if (astcenc_config_init(ASTCENC_PRF_LDR, (unsigned)bw, (unsigned)bh, 1, ASTCENC_PRE_FASTEST,
                                ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) != ASTCENC_SUCCESS ||
            astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS)
            ctx = nullptr;
        out.resize((size_t)kSize * kSize * (type == ASTCENC_TYPE_U8 ? 4 : 16));
        slice[0] = out.data();
        img = {kSize, kSize, 1, type, slice};
    }
    ~Libastcenc()
    {
        if (ctx)
            astcenc_context_free(ctx);
    }
    void decode(const std::vector<uint8_t>& blocks)
    {
        astcenc_decompress_reset(ctx);
        astcenc_decompress_image(ctx, blocks.data(), blocks.size(), &img, &sw, 0);
        benchmark::DoNotOptimize(out.data());
    }
};

void libastcenc(benchmark::State& st, astcenc_type type)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::string error;
    std::vector<uint8_t> blocks = image_blocks(bw, bh, st.range(1), &error);
    Libastcenc ref(bw, bh, type);
    if (blocks.empty() || !ref.ctx) {
        st.SkipWithError(blocks.empty() ? error.c_str() : "libastcenc context");
        return;
    }
    for (auto _ : st)
        ref.decode(blocks);
    st.SetLabel(label(bw, bh, st.range(1)) + ", " + kBaselineBuild);
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

// astc_decode_ldr against libastcenc's RGBA8 decode in the same run.
void BM_astc_against_libastcenc_u8(benchmark::State& st)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::string error;
    std::vector<uint8_t> blocks = image_blocks(bw, bh, st.range(1), &error), out((size_t)kSize * kSize * 4);
    Libastcenc ref(bw, bh, ASTCENC_TYPE_U8);
    if (blocks.empty() || !ref.ctx) {
        st.SkipWithError(blocks.empty() ? error.c_str() : "libastcenc context");
        return;
    }
    bench_against(
        st,
        [&] {
            astc_decode_ldr(blocks.data(), kSize, kSize, bw, bh, 0, out.data());
            benchmark::DoNotOptimize(out.data());
        },
        [&] { ref.decode(blocks); });
    st.SetLabel(label(bw, bh, st.range(1)) + ", baseline " + kBaselineBuild);
}

void BM_libastcenc_decompress_u8(benchmark::State& st) { libastcenc(st, ASTCENC_TYPE_U8); }
void BM_libastcenc_decompress_f32(benchmark::State& st) { libastcenc(st, ASTCENC_TYPE_F32); }

BENCHMARK(BM_astc_decode_ldr)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libastcenc_decompress_u8)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libastcenc_decompress_f32)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_astc_against_libastcenc_u8)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_astc_decode_ldr_mt)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
