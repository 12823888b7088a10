// Appending one DRAW op per draw to an op buffer (target: 50 ns or less).
#include <benchmark/benchmark.h>

#include "gfx/nvn/api/nvn_api.h"

namespace {

void BM_op_append_draw(benchmark::State& s)
{
    NvnOpBuf b{};
    nvn_opbuf_reserve(&b, 1 << 20);
    int i = 0;
    for (auto _ : s) {
        if (b.used > (1u << 20) - 64)
            b.used = 0;
        p_draw* d = (p_draw*)nvn_op_append(&b, OP_DRAW, sizeof(p_draw));
        d->prim = 4, d->first = i, d->count = 3, d->instances = 1;
        benchmark::DoNotOptimize(d);
        i++;
    }
    nvn_opbuf_free(&b);
}

}  // namespace

BENCHMARK(BM_op_append_draw);
BENCHMARK_MAIN();
