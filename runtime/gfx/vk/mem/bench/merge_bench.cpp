// The write-back merge: the run scanner against the byte scanner on 44 KiB of
// short GPU runs with CPU writes (target: at least 1.5 times faster), and the
// run scanner's pass over 4 MiB that nothing changed against memcpy of the
// same bytes (target: at least half its bandwidth). Only the merge call is
// timed; guest bytes are restored before each merge that writes.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "platform/platform_mem.h"

namespace {

uint64_t g_x = 0x9E3779B97F4A7C15ull;
uint64_t rnd(void)
{
    g_x ^= g_x >> 12;
    g_x ^= g_x << 25;
    g_x ^= g_x >> 27;
    return g_x * 0x2545F4914F6CDD1Dull;
}

struct Input {
    std::vector<uint8_t> base, s, g0;
    uint8_t* g;
    uint64_t size;
    explicit Input(uint64_t n, bool runs) : base(n), s(n), g0(n), g((uint8_t*)plat_aligned_alloc(n, 4096)), size(n)
    {
        for (auto& b : base)
            b = (uint8_t)rnd();
        s = base;
        if (runs)
            for (uint64_t j = 0; j < n; j++) {
                uint64_t r = rnd();
                if (r % 300 == 0)
                    for (uint64_t k = j; k < j + r % 200 + 1 && k < n; k++)
                        s[k] = (uint8_t)~base[k];
            }
        g0 = base;
        for (uint64_t k = 0; k < n; k++)
            if (rnd() % 13 == 0)
                g0[k] += (uint8_t)(rnd() % 254 + 1);
    }
    ~Input() { plat_aligned_free(g); }
};

// reset: restore the guest bytes before each merge (a merge that writes
// nothing leaves them as they are).
void merge_timed(benchmark::State& st, Input& in, int runs, bool reset)
{
    memcpy(in.g, in.g0.data(), in.size);
    for (auto _ : st) {
        if (reset)
            memcpy(in.g, in.g0.data(), in.size);
        uint64_t t0 = plat_now_ns();
        uint64_t c = vk_merge_back_probe(runs, 1, (uint64_t)in.g, in.size, in.s.data(), in.base.data(), nullptr);
        uint64_t t1 = plat_now_ns();
        benchmark::DoNotOptimize(c);
        st.SetIterationTime((t1 - t0) / 1e9);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size);
}

void BM_Merge44KiBRuns(benchmark::State& st)
{
    static Input in(0xB000, true);
    merge_timed(st, in, (int)st.range(0), true);
}
BENCHMARK(BM_Merge44KiBRuns)->Arg(0)->Arg(1)->ArgName("runs")->UseManualTime();

void BM_Scan4MiBNoneChanged(benchmark::State& st)
{
    static Input in(4 << 20, false);
    merge_timed(st, in, 1, false);
}
BENCHMARK(BM_Scan4MiBNoneChanged)->UseManualTime();

void BM_Memcpy4MiB(benchmark::State& st)
{
    static Input in(4 << 20, false);
    for (auto _ : st) {
        memcpy(in.g, in.s.data(), in.size);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size);
}
BENCHMARK(BM_Memcpy4MiB);

} // namespace

BENCHMARK_MAIN();
