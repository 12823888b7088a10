// The update parser on the self-test's request (192 voices, 12 effects, 9
// mixes, 2 sinks, REV15) against a memcpy of the same bytes in the same run,
// and the render thread's period on that request with voices playing, whose
// heap allocations are counted.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "../tests/audio_test_util.h"
#include "platform/platform.h"

// Every heap allocation of the process, counted.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static std::atomic<uint64_t> g_allocs{0};
extern "C" void* malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// The count for the other benchmarks of this binary.
uint64_t bench_heap_allocs() { return g_allocs.load(std::memory_order_relaxed); }

// mix_bench.cpp
void bench_play_voices(AudioRenderer* r, int n, float pitch, const audio_test::LowBuf& data);
void bench_fill_tone(const audio_test::LowBuf& data);

namespace {

using namespace audio_test;

Counts probe_counts()
{
    Counts k;
    k.voices = 192;
    k.effects = 12;
    k.submixes = 8;
    k.sinks = 2;
    k.mix_buffers = 24;
    return k;
}

// The request the stand-in's SDK sends: everything unused but the final mix
// (all buffers, volume 1) and sink 0, a device sink on buffers 0 and 1.
Request probe_request()
{
    Request q(probe_counts(), 15);
    putf(q.mixes, 0, 1.0f);
    put32(q.mixes, 8, 24);
    q.mixes[12] = 1;
    q.sinks[0] = 1;
    q.sinks[1] = 1;
    put32(q.sinks, 288, 2);
    q.sinks[293] = 1;
    return q;
}

struct Fixture {
    Request q = probe_request();
    std::vector<uint8_t> bytes = q.bytes();
    LowBuf in{bytes.size()}, out{q.out_size()}, copy{bytes.size()};
    Renderer rr{param_of(probe_counts(), 15)};
    Fixture() { memcpy(in.p, bytes.data(), bytes.size()); }
    void update() { audren_update(rr.r, {out.addr(), out.n}, {0, 0}, {in.addr(), bytes.size()}); }
};

Fixture& fixture()
{
    static Fixture* f = new Fixture;
    return *f;
}

void BM_Update(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        f.update();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.bytes.size());
}
BENCHMARK(BM_Update);

void BM_MemcpyOfTheRequest(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        memcpy(f.copy.p, f.in.p, f.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.bytes.size());
}
BENCHMARK(BM_MemcpyOfTheRequest);

// Both in one run: the update must cost at most four copies of its bytes.
void BM_UpdateAgainstMemcpy(benchmark::State& state)
{
    Fixture& f = fixture();
    uint64_t t_update = 0, t_copy = 0;
    for (auto _ : state) {
        uint64_t t0 = plat_now_ns();
        for (int i = 0; i < 16; i++) {
            memcpy(f.copy.p, f.in.p, f.bytes.size());
            benchmark::ClobberMemory();
        }
        uint64_t t1 = plat_now_ns();
        for (int i = 0; i < 16; i++) {
            f.update();
            benchmark::ClobberMemory();
        }
        uint64_t t2 = plat_now_ns();
        t_copy += t1 - t0;
        t_update += t2 - t1;
    }
    double ratio = t_copy ? (double)t_update / (double)t_copy : 0;
    state.counters["update_per_memcpy"] = ratio;
    if (ratio > 4)
        state.SkipWithError("audren_update costs more than 4 memcpy of its request");
}
BENCHMARK(BM_UpdateAgainstMemcpy);

// One render period as the render thread runs it, under the renderer lock:
// the request's final mix and device sink with N PCM16 stereo voices playing
// into it (pitch 1.37). Argument: voices.
void BM_RenderPeriod(benchmark::State& state)
{
    Fixture& f = fixture();
    f.update();
    AudioRenderer* r = f.rr.r;
    static LowBuf tone(2 * 2 * 48000 * 4);
    static const bool filled = (bench_fill_tone(tone), true);
    (void)filled;
    plat_mutex_lock(&r->lock);
    bench_play_voices(r, (int)state.range(0), 1.37f, tone);
    plat_mutex_unlock(&r->lock);
    const double secs = 240.0 / 48000.0;
    uint64_t periods = 0, allocs = 0;
    for (auto _ : state) {
        uint64_t a0 = g_allocs.load();
        plat_mutex_lock(&r->lock);
        audio_voices_before(r);
        audio_mixer_render(r, secs);
        audio_voices_after(r, secs);
        r->elapsed_frames++;
        plat_mutex_unlock(&r->lock);
        allocs += g_allocs.load() - a0;
        periods++;
    }
    state.counters["allocs_per_period"] = periods ? (double)allocs / (double)periods : 0;
    if (allocs)
        state.SkipWithError("a render period allocated");
}
BENCHMARK(BM_RenderPeriod)->Arg(24)->Arg(192);

}  // namespace

BENCHMARK_MAIN();
