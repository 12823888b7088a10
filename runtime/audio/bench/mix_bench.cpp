// One 240-frame period of N PCM16 stereo voices (audio_mixer_render with both
// queue steps) against a plain float loop over the same samples: the same
// interpolation and gain multiply-adds into the same buffers, without any
// bookkeeping; BM_MixAgainstScalarLoop runs both in one run and prints their
// ratio. Arguments: voices, pitch x 100.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "../tests/audio_test_util.h"
#include "bench_ratio.h"
#include "platform/platform.h"

// Voices [0, n) of r play the looping PCM16 stereo samples of data at pitch
// into mix 0, each from its own start, channel c into buffer c (the
// benchmarks' playing voices; the renderer has six channels a voice).
void bench_play_voices(AudioRenderer* r, int n, float pitch, const audio_test::LowBuf& data)
{
    for (int i = 0; i < n; i++) {
        ServerVoice& v = r->voices[i];
        v.in.in_use = 1;
        v.in.sample_format = 2;
        v.in.sample_rate = 48000;
        v.in.channel_count = 2;
        v.in.pitch = pitch;
        v.in.volume = 0.01f;
        v.in.mix_id = 0;
        v.in.splitter_id = 0xFFFFFFFFu;
        v.state = 1;
        for (int c = 0; c < 2; c++) {
            v.in.channel_ids[c] = 6 * i + c;
            r->channels[6 * i + c].mix[c] = 1;
        }
        AudrenWaveBuffer w{};
        w.address = data.addr();
        w.size = data.n;
        w.start = (int32_t)(i * 37);
        w.end = (int32_t)(data.n / 4);
        w.loop = 1;
        w.loop_count = -1;
        v.buffers[0] = w;
        v.pending[0] = 1;
    }
}

// Samples for bench_play_voices: 4 s of a PCM16 stereo tone.
void bench_fill_tone(const audio_test::LowBuf& data)
{
    int16_t* s = (int16_t*)data.p;
    for (size_t i = 0; i < data.n / 2; i++)
        s[i] = (int16_t)(8000 * sin((double)i * 0.01));
}

namespace {

using namespace audio_test;

struct MixFixture {
    Renderer rr;
    LowBuf data;
    int n;
    float pitch;
    static Counts counts(int n)
    {
        Counts k;
        k.voices = n;
        k.submixes = 1;
        k.mix_buffers = 4;
        return k;
    }
    MixFixture(int voices, float p) : rr(param_of(counts(voices), 15)), data(2 * 2 * 48000 * 4), n(voices), pitch(p)
    {
        bench_fill_tone(data);
        AudioRenderer* r = rr.r;
        r->mixes[0].in_use = 1;
        r->mixes[0].buffer_count = 2;
        r->mixes[0].volume = 1;
        r->mixes[0].dest_splitter_id = 0xFFFFFFFFu;
        r->sinks[0].type = 1;
        r->sinks[0].in_use = 1;
        r->sinks[0].input_count = 2;
        r->sinks[0].inputs[1] = 1;
        bench_play_voices(r, n, pitch, data);
    }
    void period()
    {
        AudioRenderer* r = rr.r;
        const double secs = 240.0 / 48000.0;
        plat_mutex_lock(&r->lock);
        audio_voices_before(r);
        audio_mixer_render(r, secs);
        audio_voices_after(r, secs);
        plat_mutex_unlock(&r->lock);
    }
    // The plain loop: per voice and channel, linear interpolation in float at
    // x times the step past the voice's position, and one fused multiply-add
    // per sample into its buffer.
    void scalar(std::vector<float>& out, std::vector<uint32_t>& pos)
    {
        const int16_t* s = (const int16_t*)data.p;
        const float step = pitch;
        std::fill(out.begin(), out.end(), 0.0f);
        for (int i = 0; i < n; i++) {
            const uint32_t at0 = pos[(size_t)i];
            for (int c = 0; c < 2; c++) {
                const int16_t* v = s + 2 * (size_t)at0 + c;
                float* o = out.data() + 240 * c;
                for (int x = 0; x < 240; x++) {
                    const float p = (float)x * step;
                    const uint32_t at = (uint32_t)p;
                    const float f = p - (float)at;
                    const float a = v[2 * at] / 32768.0f, b = v[2 * at + 2] / 32768.0f;
                    o[x] = fmaf(0.01f, a + (b - a) * f, o[x]);
                }
            }
            pos[(size_t)i] = (at0 + (uint32_t)(240 * step)) % 40000;
        }
    }
    // Where each voice's plain loop starts (its wave buffer's start).
    std::vector<uint32_t> starts() const
    {
        std::vector<uint32_t> pos((size_t)n);
        for (int i = 0; i < n; i++)
            pos[(size_t)i] = (uint32_t)(i * 37);
        return pos;
    }
};

void BM_MixPeriod(benchmark::State& state)
{
    MixFixture f((int)state.range(0), (float)state.range(1) / 100.0f);
    for (auto _ : state)
        f.period();
}
BENCHMARK(BM_MixPeriod)->ArgsProduct({{24, 192, 1024}, {100, 137}});

void BM_MixScalarLoop(benchmark::State& state)
{
    MixFixture f((int)state.range(0), (float)state.range(1) / 100.0f);
    std::vector<float> out(480);
    std::vector<uint32_t> pos = f.starts();
    for (auto _ : state) {
        f.scalar(out, pos);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MixScalarLoop)->ArgsProduct({{24, 192, 1024}, {100, 137}});

void BM_MixAgainstScalarLoop(benchmark::State& state)
{
    MixFixture f((int)state.range(0), (float)state.range(1) / 100.0f);
    std::vector<float> out(480);
    std::vector<uint32_t> pos = f.starts();
    bench_against(
        state, [&] { f.period(); },
        [&] {
            f.scalar(out, pos);
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_MixAgainstScalarLoop)->ArgsProduct({{24, 192, 1024}, {100, 137}});

}  // namespace
