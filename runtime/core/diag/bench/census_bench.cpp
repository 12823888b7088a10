// The function-entry hook with both call censuses on, against the plain way
// of counting an entry (one relaxed atomic add), on 1 and 8 threads. Goal:
// fnprof_hit at most 3x the add.
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

constexpr uint64_t MAIN = 0x8000000, SDK = 0x9000000;
std::atomic<uint64_t> frame{1};
std::atomic<uint64_t> plain_count;

void set_up(const benchmark::State& st) {
    if (st.thread_index() != 0)
        return;
    static bool done;
    if (done)
        return;
    done = true;
    char dir[] = "/tmp/qelt_census_bench_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    std::string list = std::string(dir) + "/fns.txt", out = std::string(dir) + "/imp.tsv";
    std::string text;
    for (int i = 0; i < 64; i++)
        text += "main+" + std::to_string(0x1000 + i * 0x40) + "\n";
    plat_file_write(list.c_str(), text.data(), text.size());
    plat_setenv("QELT_FN_CENSUS", list.c_str());
    plat_setenv("QELT_IMPORT_CENSUS", out.c_str());
    census_seam = CensusSeam{"main", MAIN, 0x100000, nullptr, [](int) {}};
    census_frames = &frame;
    impcensus_init();
    fncensus_init();
}

// A listed function of main and an SDK callee, entered in turn.
void BM_FnprofHit(benchmark::State& st) {
    set_up(st);
    uint64_t i = 0;
    for (auto _ : st) {
        fnprof_hit(MAIN + 0x1000 + (i & 63) * 0x40, MAIN + 0x10, 0);
        fnprof_hit(SDK + (i & 63) * 0x10, MAIN + 0x20, 0);
        i++;
    }
    st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_FnprofHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_RelaxedAdd(benchmark::State& st) {
    for (auto _ : st) {
        plain_count.fetch_add(1, std::memory_order_relaxed);
        plain_count.fetch_add(1, std::memory_order_relaxed);
    }
    st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_RelaxedAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
