// The replay thread's time per submission of the 20,000-draw stream of
// chunk_scene.h, chunked against serial.
//
// BM_ChunkedReplay/0: the serial replay; /1: chunked replay with its
// defaults (chunks of 384 draws, the serial head, the workers of this
// machine). Counter rec_ms: the time vk_exec_record took on the replay
// thread per submission (the walk, the head, the wait for the last chunk and
// the hand-over included), the mean over the run; rec_med_ms its median;
// vs_serial (chunked only): rec_ms against that of the serial run before it.
// The run is an error when a replay was not chunked where it should be.
// Target: chunked at most 0.5 times serial. Each run replays for a second
// before it times (the workers' first jobs, the driver's first command
// buffers), then for at least 3 s: one replay is over half a second on
// lavapipe, and a single timed one says more about the machine's load than
// about the replay. Needs a Vulkan device and a display (run under the
// environment of test.sh); no validation layer. The chunked run ends with the
// chunk statistics lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "gfx/vk/exec/bench/chunk_scene.h"
#include "gfx/vk/exec/vk_exec_internal.h"

using namespace chunk_scene;
using par::par_state;

namespace {

double serial_ms;   // rec_ms of the last serial run

void BM_ChunkedReplay(benchmark::State& st)
{
    if (!setup(0)) {
        st.SkipWithError("needs a display and a Vulkan device (the environment of test.sh)");
        return;
    }
    if (!S.handle) {
        build_stream(20000);
        replay();   // shaders, pipeline, textures and targets made; settings read
    }
    const int chunked = (int)st.range(0);
    par_state.mode = chunked;
    vk_exec_record_seam = timed_record;
    uint64_t total = 0, par0 = par_state.n_par, n = 0;
    std::vector<uint64_t> each;
    for (auto _ : st) {
        replay();
        total += record_ns;
        each.push_back(record_ns);
        n++;
    }
    vk_exec_record_seam = nullptr;
    const uint64_t par = par_state.n_par - par0;
    if (chunked) {
        // The chunk statistics of the run (per chunk index too).
        uint32_t trace = rt_trace;
        rt_trace |= RT_TRACE_PERF;
        vk_exec_par_log();
        rt_trace = trace;
    }
    if (chunked && par != n) {
        st.SkipWithError("a submission was not replayed in chunks");
        return;
    }
    const double ms = (double)total / 1e6 / (double)n;
    std::sort(each.begin(), each.end());
    st.counters["rec_ms"] = benchmark::Counter(ms);
    st.counters["rec_med_ms"] = benchmark::Counter((double)each[each.size() / 2] / 1e6);
    st.counters["threads"] = chunked ? par_state.threads : 0;
    if (!chunked)
        serial_ms = ms;
    else if (serial_ms > 0)
        st.counters["vs_serial"] = benchmark::Counter(ms / serial_ms);
}
BENCHMARK(BM_ChunkedReplay)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1.0)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
