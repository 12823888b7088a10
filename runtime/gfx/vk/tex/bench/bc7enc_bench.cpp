// The CPU BC7 encoder's speed per block on smooth opaque blocks and on
// noisy translucent ones: mode 6 alone, and every mode at uber levels 0 and
// 4 (the texture store's encoder runs at 4).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "gfx/vk/tex/bc7enc.h"

namespace {

std::vector<uint8_t> blocks(bool noisy)
{
    std::mt19937 rng(noisy ? 2 : 1);
    std::vector<uint8_t> v(4096 * 64);
    for (size_t k = 0; k < 4096; k++) {
        int base[4];
        for (int c = 0; c < 4; c++)
            base[c] = (int)(rng() % 200);
        for (int i = 0; i < 16; i++)
            for (int c = 0; c < 4; c++) {
                int x = base[c] + (i % 4) * (int)((k + c) % 7) + (i / 4) * 3 + (int)(rng() % (noisy ? 50 : 4));
                v[k * 64 + i * 4 + c] = (uint8_t)(c == 3 && !noisy ? 255 : x > 255 ? 255 : x);
            }
    }
    return v;
}

void BM_Bc7Block(benchmark::State& st)
{
    bc7enc_compress_block_init();
    bc7enc_compress_block_params p;
    bc7enc_compress_block_params_init(&p);
    p.m_mode_mask = st.range(0) ? 0xFFFFFFFFu : 1u << 6;
    p.m_uber_level = (uint32_t)st.range(1);
    auto in = blocks(st.range(2) != 0);
    uint8_t out[16];
    size_t k = 0;
    for (auto _ : st) {
        bc7enc_compress_block(out, &in[(k++ % 4096) * 64], &p);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 16);
}
BENCHMARK(BM_Bc7Block)
    ->ArgNames({"all_modes", "uber", "noisy"})
    ->Args({0, 4, 0})
    ->Args({1, 0, 0})
    ->Args({1, 4, 0})
    ->Args({1, 4, 1});

}  // namespace

BENCHMARK_MAIN();
