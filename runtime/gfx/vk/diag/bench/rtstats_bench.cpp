// A render-target check's examination of one copy against a memcpy of it.
//
// BM_RtstatsExamine: what an "rtstats" worker does with the copy of a 1024 x
// 1024 rgba16f target once the GPU has finished (the constant test, the NaN
// and infinity scan, the report keys), on finite texels that all differ
// (every texel scanned, no report). BM_MemcpyCopy: a memcpy of the same 8 MiB
// into a second buffer. Counter ratio (printed by the second): examine over
// memcpy (run both, in this order). Target: at most 2. CPU only; no device.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/vk/diag/vk_diag.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t W = 1024, H = 1024;

std::vector<uint16_t>& texels()
{
    static std::vector<uint16_t> t;
    if (t.empty()) {
        t.resize((size_t)W * H * 4);
        // Finite halves: exponents 1..30, mantissas counting (no NaN, no infinity).
        for (size_t i = 0; i < t.size(); i++)
            t[i] = (uint16_t)(((i % 30 + 1) << 10) | (i * 7 & 0x3ff));
    }
    return t;
}

double examine_ns, memcpy_ns;

void BM_RtstatsExamine(benchmark::State& st)
{
    const std::vector<uint16_t>& t = texels();
    const uint64_t t0 = plat_now_ns();
    for (auto _ : st) {
        int ok = vk_rtstats_examine(VK_FORMAT_R16G16B16A16_SFLOAT, W, H, t.data(), 1, 0, "t0");
        benchmark::DoNotOptimize(ok);
    }
    examine_ns = (double)(plat_now_ns() - t0) / (double)st.iterations();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(t.size() * 2));
}
BENCHMARK(BM_RtstatsExamine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyCopy(benchmark::State& st)
{
    const std::vector<uint16_t>& t = texels();
    std::vector<uint16_t> out(t.size());
    const uint64_t t0 = plat_now_ns();
    for (auto _ : st) {
        memcpy(out.data(), t.data(), t.size() * 2);
        benchmark::ClobberMemory();
    }
    memcpy_ns = (double)(plat_now_ns() - t0) / (double)st.iterations();
    if (examine_ns > 0)
        st.counters["ratio"] = examine_ns / memcpy_ns;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(t.size() * 2));
}
BENCHMARK(BM_MemcpyCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
