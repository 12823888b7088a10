// Page stamps and written-page queries over a 64 MiB range of guest memory.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"

namespace {

// Measures the page-stamp call and the written-page query on one 64 MiB range of the alias block,
// which the benchmarks share through range(). One stamps, one queries the range after draining it,
// and one dirties 64 pages before each query.
constexpr uint64_t kRange = 64ull << 20;

uint64_t range(void)
{
    // No game folder here: one module where the game's first one lies.
    static const RtLoaded mods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
    // Has to come before mem_init, which uses these modules.
    mem_test_modules(mods, 1);
    mem_init();
    static uint64_t a = 0;
    if (!a && mem_map_physical(mem_layout()->alias.base, kRange) == 0)
        a = mem_layout()->alias.base;
    return a;
}

void BM_MemMark(benchmark::State& st)
{
    uint64_t a = range(), i = 0;
    for (auto _ : st) {
        mem_mark(a + ((i * 40961) & (kRange - 1)), 64);
        i++;
    }
}
BENCHMARK(BM_MemMark);

void BM_WrittenQueryClean(benchmark::State& st)
{
    uint64_t a = range();
    std::vector<uint64_t> p(16384);
    // A full buffer may leave written pages unreported, so this repeats until fewer than 16384
    // come back.
    while (mem_written_pages(a, kRange, p.data(), p.size()) == p.size()) {
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(mem_written_pages(a, kRange, p.data(), p.size()));
}
BENCHMARK(BM_WrittenQueryClean)->Unit(benchmark::kMicrosecond);

void BM_WrittenQuery64Pages(benchmark::State& st)
{
    uint64_t a = range();
    std::vector<uint64_t> p(16384);
    for (auto _ : st) {
        // 1009 is odd, so the steps hit 64 different pages of the 16384: k = 17 gives 17153, which
        // wraps to page 769.
        for (int k = 0; k < 64; k++)
            *(volatile uint8_t*)(a + (uint64_t)k * 1009 * 4096 % kRange) = 1;
        benchmark::DoNotOptimize(mem_written_pages(a, kRange, p.data(), p.size()));
    }
}
BENCHMARK(BM_WrittenQuery64Pages)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
