// The per-call prologue of an entry point (call counting), measured through a
// cheap implemented entry point called the way translated code calls it.
#include <benchmark/benchmark.h>

#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

void BM_entry_device_get_flags(benchmark::State& s)
{
    dev_t_ dev{};
    dev.flags = 5;
    Cpu c{};
    for (auto _ : s) {
        c.x[0] = (uint64_t)(uintptr_t)&dev;
        nvnp_nvnDeviceGetFlags(&c);
        benchmark::DoNotOptimize(c.x[0]);
    }
}

}  // namespace

BENCHMARK(BM_entry_device_get_flags);
BENCHMARK_MAIN();
