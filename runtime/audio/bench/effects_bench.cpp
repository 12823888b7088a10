// One period of the heavy effects on a six-channel final mix: 3D reverb,
// standard reverb, compressor and limiter, once on a live signal and once on
// a tail that has decayed for 40 s (its lines deep in the denormal range).
#include <benchmark/benchmark.h>
#include <math.h>

#include <memory>

#include "audio/tests/fx/fx_rig.h"
#include "audio/bench/heavy_fx.h"

namespace {

std::unique_ptr<fx_test::Rig> chain()
{
    auto rig = std::make_unique<fx_test::Rig>(6, 4, 240);
    rig->set(0, 5, heavy_fx::reverb3d(), 0);
    rig->effects[0].is_new = 1;
    rig->set(1, 4, heavy_fx::reverb(), 1);
    rig->set(2, 9, heavy_fx::compressor(), 2);
    rig->set(3, 7, heavy_fx::limiter(), 3);
    rig->update();
    return rig;
}

void fill(fx_test::Rig& rig, bool live, int period)
{
    for (int k = 0; k < 6; k++)
        for (int j = 0; j < 240; j++)
            rig.buf(k)[j] = live ? 0.3f * sinf(0.01f * (float)(period * 240 + j) * (float)(k + 1)) : 0.0f;
}

void BM_EffectChain6(benchmark::State& state)
{
    const bool tail = state.range(0) != 0;
    auto rig = chain();
    int period = 0;
    for (; period < 50; period++) {
        fill(*rig, true, period);
        rig->run();
    }
    if (tail)
        for (int p = 0; p < 8000; p++) {   // 40 s of silence
            fill(*rig, false, 0);
            rig->run();
        }
    for (auto _ : state) {
        fill(*rig, !tail, period++);
        rig->run();
        benchmark::DoNotOptimize(rig->buf(0)[0]);
    }
    state.SetLabel(tail ? "decayed tail" : "live signal");
}
BENCHMARK(BM_EffectChain6)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
