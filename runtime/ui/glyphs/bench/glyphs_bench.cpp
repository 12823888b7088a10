// What the glyph hook costs the upload path: glyphs_apply on a 1024x512
// texture (turned away by its size, the target: at most 1 % of copying the
// sheet's 4 MiB once), and on a 1024x1024 RGBA8 texture that is not the sheet
// (hashed whole, then left alone; reported beside the copy, no target).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ui/glyphs/glyphs.h"

namespace {

constexpr size_t kSheet = 4u << 20;

std::vector<uint8_t> noise(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (uint8_t& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)x;
    }
    return v;
}

void BM_Memcpy4MiB(benchmark::State& st)
{
    std::vector<uint8_t> a = noise(kSheet), b(kSheet);
    for (auto _ : st) {
        memcpy(b.data(), a.data(), kSheet);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kSheet);
}

void BM_Apply1024x512(benchmark::State& st)
{
    std::vector<uint8_t> a = noise(kSheet / 2);
    for (auto _ : st)
        benchmark::DoNotOptimize(glyphs_apply(0x1000, 0x25, 1024, 512, a.data(), 4096));
}

void BM_ApplyNotTheSheet1024x1024(benchmark::State& st)
{
    std::vector<uint8_t> a = noise(kSheet);
    for (auto _ : st)
        benchmark::DoNotOptimize(glyphs_apply(0x2000, 0x25, 1024, 1024, a.data(), 4096));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kSheet);
}

}  // namespace

BENCHMARK(BM_Memcpy4MiB);
BENCHMARK(BM_Apply1024x512);
BENCHMARK(BM_ApplyNotTheSheet1024x1024);
BENCHMARK_MAIN();
