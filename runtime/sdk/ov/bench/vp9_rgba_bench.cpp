// RGBA conversion of a 1920 x 1080 NV12 movie picture, as the VP9 read-back
// does it per row, against a plain per-pixel loop of the same formulas,
// compiled with the product's options (the vectoriser left as they set it).
// BM_Nv12AgainstPlainLoop runs both in one run and prints their ratio.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "bench_ratio.h"
#include "sdk/ov/ov.h"

namespace {

constexpr unsigned kW = 1920, kH = 1080;

struct Picture {
    std::vector<uint8_t> luma = std::vector<uint8_t>(kW * kH), uv = std::vector<uint8_t>(kW * kH / 2),
                         rgba = std::vector<uint8_t>(kW * kH * 4);
    Picture()
    {
        uint32_t s = 1;
        for (auto& b : luma)
            b = (uint8_t)((s = s * 1664525u + 1013904223u) >> 24);
        for (auto& b : uv)
            b = (uint8_t)((s = s * 1664525u + 1013904223u) >> 24);
    }
};

inline uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void plain_picture(Picture& p)
{
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++) {
            int Y = p.luma[y * kW + x], U = p.uv[(y / 2) * kW + (x & ~1u)] - 128, V = p.uv[(y / 2) * kW + (x | 1u)] - 128;
            uint8_t* d = &p.rgba[(y * kW + x) * 4];
            int yy = 298 * Y - 4640;
            d[0] = clamp8((yy + 459 * V) >> 8);
            d[1] = clamp8((yy - 55 * U - 136 * V) >> 8);
            d[2] = clamp8((yy + 541 * U) >> 8);
            d[3] = 255;
        }
}

void product_picture(Picture& p)
{
    for (unsigned y = 0; y < kH; y++)
        ov_nv12_row_to_rgba(&p.luma[y * kW], &p.uv[(y / 2) * kW], 0, kW, &p.rgba[y * kW * 4]);
}

void BM_Nv12ToRgba1080p(benchmark::State& st)
{
    Picture p;
    for (auto _ : st) {
        product_picture(p);
        benchmark::DoNotOptimize(p.rgba.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Nv12ToRgba1080p)->Unit(benchmark::kMillisecond);

void BM_Nv12ToRgba1080pPlain(benchmark::State& st)
{
    Picture p;
    for (auto _ : st) {
        plain_picture(p);
        benchmark::DoNotOptimize(p.rgba.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Nv12ToRgba1080pPlain)->Unit(benchmark::kMillisecond);

void BM_Nv12AgainstPlainLoop(benchmark::State& st)
{
    Picture p;
    bench_against(
        st, [&] { product_picture(p); benchmark::DoNotOptimize(p.rgba.data()); },
        [&] { plain_picture(p); benchmark::DoNotOptimize(p.rgba.data()); });
}
BENCHMARK(BM_Nv12AgainstPlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
