// The replay thread's time per submission of a chunked replay of 20,000
// draws of the bindless quad (seg_scene.h), whose runs of draws repeat in
// every submission: with QELT_SEG=1 in the environment the runs are served
// by kept segments (captured in the warm-up replays), without it every draw
// is recorded. Run it both ways and compare rec_ms. Counters: rec_ms (the
// time vk_exec_record took on the replay thread per submission), hits and
// hit_draws (segment hits and the draws they served, per submission). Needs
// a Vulkan device and a display (run under the environment of test.sh); no
// validation layer.
#include <benchmark/benchmark.h>

#include "gfx/vk/exec/bench/seg_scene.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

using namespace chunk_scene;
using namespace seg_scene;

namespace {

void BM_SegmentReplay(benchmark::State& st)
{
    setenv("QELT_BINDLESS", "1", 1);
    setenv("QELT_PASS_HAZARDS", "0", 1);
    vk_exec_knobs_read();
    if (!setup(0)) {
        st.SkipWithError("needs a display and a Vulkan device (the environment of test.sh)");
        return;
    }
    bindless_program();
    chunked();
    if (!S.handle) {
        build_runs(20000, &bl_prog, 4096, 7000);
        // Shaders, pipeline, textures and targets made; runs seen, captured.
        for (int i = 0; i < 3; i++)
            replay();
    }
    vk_exec_record_seam = timed_record;
    SegCounts c0, c;
    seg_counts(&c0);
    uint64_t total = 0, par0 = par_state.n_par, n = 0;
    for (auto _ : st) {
        replay();
        total += record_ns;
        n++;
    }
    vk_exec_record_seam = nullptr;
    seg_counts(&c);
    if (par_state.n_par - par0 != n) {
        st.SkipWithError("a submission was not replayed in chunks");
        return;
    }
    st.counters["rec_ms"] = benchmark::Counter((double)total / 1e6 / (double)n);
    st.counters["hits"] = benchmark::Counter((double)(c.n_hit - c0.n_hit) / (double)n);
    st.counters["hit_draws"] = benchmark::Counter((double)(c.draws_hit - c0.draws_hit) / (double)n);
    st.counters["threads"] = par_state.threads;
}
BENCHMARK(BM_SegmentReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
