// One period of the heavy effects on a six-channel final mix: 3D reverb,
// standard reverb, compressor and limiter, once on a live signal and once on
// a tail that has decayed for 40 s (its lines deep in the denormal range).
#include <benchmark/benchmark.h>
#include <math.h>

#include <memory>

#include "audio/tests/fx/fx_rig.h"

namespace {

template <typename T> void six(T& p)
{
    for (int k = 0; k < 6; k++) {
        p.input[k] = (uint8_t)k;
        p.output[k] = (uint8_t)k;
    }
}

std::unique_ptr<fx_test::Rig> chain()
{
    auto rig = std::make_unique<fx_test::Rig>(6, 4, 240);
    Reverb3dParam r3{};
    six(r3);
    r3.channels = r3.channel_max = 6;
    r3.sample_rate = 48000;
    r3.hf_reference = 5000;
    r3.decay_time = 1.5f;
    r3.hf_decay_ratio = 0.8f;
    r3.diffusion = 70;
    r3.density = 60;
    r3.reflection_delay = 0.02f;
    r3.reverb_delay = 0.04f;
    r3.dry_gain = 1;
    rig->set(0, 5, r3, 0);
    rig->effects[0].is_new = 1;
    AudrenReverbParam rv{};
    six(rv);
    rv.channels = rv.channel_max = 6;
    rv.sample_rate = 48 << 14;
    rv.early_mode = 1;
    rv.late_mode = 1;
    rv.early_gain = rv.late_gain = rv.reverb_gain = rv.out_gain = 8192;
    rv.dry_gain = 16384;
    rv.decay = 1 << 15;
    rv.hf_decay = 12000;
    rig->set(1, 4, rv, 1);
    AudrenCompressorParam cp{};
    six(cp);
    cp.channels = cp.channel_max = 6;
    cp.threshold = -12;
    cp.ratio = 3;
    cp.input_gain = 0.1f;
    cp.attack = 0.2f;
    cp.release = 0.05f;
    rig->set(2, 9, cp, 2);
    AudrenLimiterParam lim{};
    six(lim);
    lim.channels = lim.channel_max = 6;
    lim.attack = 0.1f;
    lim.release = 0.01f;
    lim.threshold = 0.5f;
    lim.input_gain = lim.output_gain = 1;
    lim.delay_min = 48;
    lim.delay_max = 96;
    rig->set(3, 7, lim, 3);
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
