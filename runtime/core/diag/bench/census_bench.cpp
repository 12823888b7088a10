// The diagnostics' hot hooks against the plain way of the same work:
// - fnprof_hit with both call censuses on, against one relaxed atomic add per
//   entry, on 1 and 8 threads (goal: at most 3x);
// - cpuctr_tick against its three reads by hand: the thread CPU clock, the
//   counter group (no counters on a machine without perf events) and the
//   schedstat line (goal: at most 1.5x).
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <time.h>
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

void BM_CpuctrTick(benchmark::State& st) {
    plat_setenv("QELT_CPU_COUNTERS", "1");
    cpuctr_tick(CPUCTR_REP);  // the first tick opens this thread's files
    for (auto _ : st)
        cpuctr_tick(CPUCTR_REP);
    uint64_t a[40];
    cpuctr_take(a);
    benchmark::DoNotOptimize(a);
}
BENCHMARK(BM_CpuctrTick);

void BM_CpuctrReadsByHand(benchmark::State& st) {
    int sched = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    uint64_t sum = 0;
    for (auto _ : st) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        char buf[128];
        ssize_t n = pread(sched, buf, sizeof buf - 1, 0);
        if (n > 0) {
            buf[n] = 0;
            char* e;
            strtoull(buf, &e, 10);
            sum += strtoull(e, nullptr, 10);
        }
        sum += (uint64_t)ts.tv_nsec;
    }
    benchmark::DoNotOptimize(sum);
    close(sched);
}
BENCHMARK(BM_CpuctrReadsByHand);

}  // namespace

BENCHMARK_MAIN();
