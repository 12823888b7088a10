// Deswizzle of a block-linear level against memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"

namespace {

nvn_texdesc desc(uint32_t w, uint32_t h)
{
    nvn_texdesc d{};
    d.target = 1, d.format = 37, d.samples = 1, d.width = w, d.height = h, d.depth = 1, d.levels = 1;
    return d;
}

void BM_deswizzle_rgba8(benchmark::State& s)
{
    nvn_texdesc d = desc((uint32_t)s.range(0), (uint32_t)s.range(0));
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> src(L.size, 7), dst((size_t)d.width * 4 * d.height);
    for (auto _ : s) {
        nvn_deswizzle(&d, 0, 0, src.data(), dst.data(), (uint64_t)d.width * 4);
        benchmark::DoNotOptimize(dst.data());
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)dst.size());
}

void BM_memcpy_same_bytes(benchmark::State& s)
{
    size_t n = (size_t)s.range(0) * 4 * (size_t)s.range(0);
    std::vector<uint8_t> src(n, 7), dst(n);
    for (auto _ : s) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)n);
}

}  // namespace

BENCHMARK(BM_deswizzle_rgba8)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK(BM_memcpy_same_bytes)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK_MAIN();
