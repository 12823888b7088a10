// The CPU ASTC decoder against libastcenc's decompressor on the same 2048 x
// 2048 images of blocks (4 x 4, 6 x 6, 8 x 8, 12 x 12), one thread each, and
// the row-parallel decode on the texture worker pool.
//
// The blocks: 4096 random blocks that the decoder takes (void extents left
// out), repeated over the image, so every partition and plane kind is in the
// mix. libastcenc decodes to 8-bit (its RGBA8 output, the like-for-like
// case) and to 32-bit floats.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "gfx/nvn/tex/tex.h"

extern "C" {
#include <astcenc.h>
}

namespace {

constexpr uint32_t kSize = 2048;
const int kFootprints[4][2] = {{4, 4}, {6, 6}, {8, 8}, {12, 12}};

std::vector<uint8_t> image_blocks(int bw, int bh)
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

void BM_astc_decode_ldr(benchmark::State& st)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::vector<uint8_t> blocks = image_blocks(bw, bh), out((size_t)kSize * kSize * 4);
    for (auto _ : st) {
        astc_decode_ldr(blocks.data(), kSize, kSize, bw, bh, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(std::to_string(bw) + "x" + std::to_string(bh));
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

void BM_astc_decode_ldr_mt(benchmark::State& st)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::vector<uint8_t> blocks = image_blocks(bw, bh), out((size_t)kSize * kSize * 4);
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
    st.SetLabel(std::to_string(bw) + "x" + std::to_string(bh) + " " + std::to_string(threads) + " threads");
    st.counters["threads"] = threads;
    st.counters["all_threads_cpu_ms"] = st.iterations() ? all_ms / (double)st.iterations() : 0.0;
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

void libastcenc(benchmark::State& st, astcenc_type type)
{
    int bw = kFootprints[st.range(0)][0], bh = kFootprints[st.range(0)][1];
    std::vector<uint8_t> blocks = image_blocks(bw, bh);
    astcenc_config cfg;
    astcenc_context* ctx = nullptr;
    if (astcenc_config_init(ASTCENC_PRF_LDR, (unsigned)bw, (unsigned)bh, 1, ASTCENC_PRE_FASTEST,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) != ASTCENC_SUCCESS ||
        astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS) {
        st.SkipWithError("libastcenc context");
        return;
    }
    std::vector<uint8_t> out((size_t)kSize * kSize * (type == ASTCENC_TYPE_U8 ? 4 : 16));
    void* slice[1] = {out.data()};
    astcenc_image img{kSize, kSize, 1, type, slice};
    astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    for (auto _ : st) {
        astcenc_decompress_reset(ctx);
        astcenc_decompress_image(ctx, blocks.data(), blocks.size(), &img, &sw, 0);
        benchmark::DoNotOptimize(out.data());
    }
    astcenc_context_free(ctx);
    st.SetLabel(std::to_string(bw) + "x" + std::to_string(bh));
    st.SetItemsProcessed((int64_t)st.iterations() * kSize * kSize);
}

void BM_libastcenc_decompress_u8(benchmark::State& st) { libastcenc(st, ASTCENC_TYPE_U8); }
void BM_libastcenc_decompress_f32(benchmark::State& st) { libastcenc(st, ASTCENC_TYPE_F32); }

BENCHMARK(BM_astc_decode_ldr)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libastcenc_decompress_u8)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libastcenc_decompress_f32)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_astc_decode_ldr_mt)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
