// The render thread's period at its budget: audio_mixer_render with both
// voice steps for 192 and 1024 voices (three in four PCM16 stereo at pitch
// 1.37 into the final mix, one in four mono DSP-ADPCM into a submix with a
// biquad), and a six-channel final mix running the 3D reverb, the standard
// reverb, the compressor and the limiter. Before the voices start, the
// effects ring out 40 s of silence, so their lines start the run holding a
// tail in the denormal range (the voices reach the front pair only; the
// reverbs spread them over all six). Reported: time per period and the heap
// allocations per period (the counter of the malloc hook in audren_bench).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include "../tests/audio_test_util.h"
#include "audio/audio_internal.h"
#include "audio/bench/heavy_fx.h"
#include "platform/platform.h"

uint64_t bench_heap_allocs();

namespace {

using namespace audio_test;

template <typename T> void put(AudrenEffectIn& e, uint8_t type, int mix, int order, const T& rec)
{
    e.type = type;
    e.is_new = 1;
    e.enabled = 1;
    e.mix_id = mix;
    e.order = order;
    memset(e.specific, 0, sizeof e.specific);
    memcpy(e.specific, &rec, sizeof rec);
}

struct Budget {
    Renderer rr;
    AudioRenderer* r;
    LowBuf pcm, adpcm, table;
    static Counts counts(int n)
    {
        Counts k;
        k.voices = n;
        k.submixes = 1;
        k.effects = 5;
        k.mix_buffers = 8;
        return k;
    }
    explicit Budget(int n)
        : rr(param_of(counts(n), 15)), r(rr.r), pcm(2 * 2 * 48000 * 2), adpcm(8 * 4000), table(32)
    {
        int16_t* s = (int16_t*)pcm.p;
        for (size_t i = 0; i < pcm.n / 2; i++)
            s[i] = (int16_t)(8000 * sin((double)i * 0.01));
        // Frames of every scale up to 11 and every coefficient pair, with
        // nibbles from a fixed generator; the pairs are stable predictors.
        uint32_t seed = 12345;
        for (size_t f = 0; f < adpcm.n / 8; f++) {
            adpcm.p[8 * f] = (uint8_t)(((f % 8) << 4) | (f % 12));
            for (int b = 1; b < 8; b++) {
                seed = seed * 1664525u + 1013904223u;
                adpcm.p[8 * f + b] = (uint8_t)(seed >> 24);
            }
        }
        const int16_t coef[16] = {2048, 0, 4096, -2048, 3072, -1024, 1024, 512,
                                  3584, -1792, 2560, -768, 1536, 256, 512, 1024};
        memcpy(table.p, coef, sizeof coef);

        AudrenMixIn& fin = r->mixes[0];
        fin.in_use = 1;
        fin.buffer_count = 6;
        fin.volume = 1;
        fin.mix_id = 0;
        fin.dest_splitter_id = 0xFFFFFFFFu;
        AudrenMixIn& sub = r->mixes[1];
        sub.in_use = 1;
        sub.buffer_count = 2;
        sub.volume = 1;
        sub.mix_id = 1;
        sub.dest_mix_id = 0;
        sub.dest_splitter_id = 0xFFFFFFFFu;
        sub.mix[0][0] = 1;
        sub.mix[1][1] = 1;
        AudrenSinkIn& sk = r->sinks[0];
        sk.type = 1;
        sk.in_use = 1;
        sk.input_count = 6;
        for (int k = 0; k < 6; k++)
            sk.inputs[k] = (uint8_t)k;

        AudrenBiquadEffectV2 bq{};
        bq.input[1] = bq.output[1] = 1;
        bq.numerator[0] = 0.2f;
        bq.numerator[1] = 0.4f;
        bq.numerator[2] = 0.2f;
        bq.denominator[0] = 0.5f;
        bq.denominator[1] = -0.2f;
        bq.channels = 2;
        bq.status = 1;
        put(r->effects[0], 6, 1, 0, bq);
        put(r->effects[1], 5, 0, 0, heavy_fx::reverb3d());
        put(r->effects[2], 4, 0, 1, heavy_fx::reverb());
        put(r->effects[3], 9, 0, 2, heavy_fx::compressor());
        put(r->effects[4], 7, 0, 3, heavy_fx::limiter());

        plat_mutex_lock(&r->lock);
        audio_mixer_update_effects(r);
        for (int i = 0; i < 5; i++)
            r->effects[i].is_new = 0;
        // The effects alone: a live signal on all six channels, then 40 s of
        // silence.
        Mixer* m = r->mixer;
        for (int p = 0; p < 8050; p++) {
            for (int k = 0; k < 6; k++)
                for (int j = 0; j < 240; j++)
                    m->buf[k * 240 + j] =
                        p < 50 ? 0.3f * sinf(0.01f * (float)(p * 240 + j) * (float)(k + 1)) : 0.0f;
            mix_effects(r, 0);
        }
        plat_mutex_unlock(&r->lock);

        for (int i = 0; i < n; i++) {
            ServerVoice& v = r->voices[i];
            const bool dsp = i % 4 == 3;
            v.in.in_use = 1;
            v.in.sample_format = dsp ? 6 : 2;
            v.in.sample_rate = dsp ? 32000 : 48000;
            v.in.channel_count = dsp ? 1 : 2;
            v.in.pitch = dsp ? 1.0f : 1.37f;
            v.in.volume = 0.01f;
            v.in.mix_id = dsp ? 1 : 0;
            v.in.splitter_id = 0xFFFFFFFFu;
            v.state = 1;
            for (int c = 0; c < 2; c++) {
                v.in.channel_ids[c] = 6 * i + c;
                AudrenChannelIn& ch = r->channels[6 * i + c];
                memset(ch.mix, 0, sizeof ch.mix);
                if (dsp) {
                    ch.mix[0] = ch.mix[1] = c == 0 ? 0.7f : 0.0f;
                } else {
                    ch.mix[c] = 1;
                }
            }
            AudrenWaveBuffer w{};
            if (dsp) {
                v.in.extra_address = table.addr();
                v.in.extra_size = table.n;
                w.address = adpcm.addr();
                w.size = adpcm.n;
                w.start = (int32_t)(i * 37 % 14000);
                w.end = (int32_t)(adpcm.n / 8 * 14);
            } else {
                w.address = pcm.addr();
                w.size = pcm.n;
                w.start = (int32_t)(i * 37);
                w.end = (int32_t)(pcm.n / 4);
            }
            w.loop = 1;
            w.loop_count = -1;
            v.buffers[0] = w;
            v.pending[0] = 1;
        }
    }
    void period()
    {
        const double secs = 240.0 / 48000.0;
        plat_mutex_lock(&r->lock);
        audio_voices_before(r);
        audio_mixer_render(r, secs);
        audio_voices_after(r, secs);
        plat_mutex_unlock(&r->lock);
    }
};

void BM_RenderBudget(benchmark::State& state)
{
    Budget b((int)state.range(0));
    for (int p = 0; p < 20; p++)
        b.period();
    uint64_t allocs = 0, periods = 0;
    for (auto _ : state) {
        const uint64_t a0 = bench_heap_allocs();
        b.period();
        allocs += bench_heap_allocs() - a0;
        periods++;
        benchmark::DoNotOptimize(b.r->mixer->buf[0]);
    }
    state.counters["allocs_per_period"] = periods ? (double)allocs / (double)periods : 0.0;
}
BENCHMARK(BM_RenderBudget)->Arg(192)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
