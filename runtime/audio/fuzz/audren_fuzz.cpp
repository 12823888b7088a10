// libFuzzer target of the update parser: the first 8 bytes choose the
// renderer's counts, the rest is one RequestUpdate input, placed below 2 GiB
// (inside the guest range, clear of the sanitizer's shadow). Any input must
// be parsed or refused with a fatal message; nothing may read or write
// outside the input, the output or the renderer's tables.
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/base/cfg.h"
#include "core/base/host.h"

namespace {

jmp_buf g_refused;
constexpr size_t kCap = 4u << 20;
uint8_t* g_in;
uint8_t* g_out;

uint8_t* low_map(size_t n)
{
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        abort();
    return (uint8_t*)p;
}

AudioRenderer* g_r;

void free_renderer(void)
{
    if (!g_r)
        return;
    Mixer* m = g_r->mixer;
    audio_mixer_free_effects(m);
    for (int i = 0; i < m->nsplit; i++)
        free(m->split[i].ids);
    free(m->split);
    free(m->dest);
    free(m->effect);
    free(m->sink_written);
    free(m);
    free(g_r->voices);
    free(g_r->pools);
    free(g_r->mixes);
    free(g_r->sinks);
    free(g_r->effects);
    free(g_r->channels);
    free(g_r);
    g_r = nullptr;
}

// A renderer with the host's tables, as audren_open and the mixer make them.
void make_renderer(const uint8_t* k)
{
    AudrenParameter p{};
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 1 + k[0] % 24;
    p.voice_count = 1 + k[1] % 8;
    p.effect_count = k[2] % 4;
    p.sink_count = 1 + k[3] % 3;
    p.submix_count = k[4] % 4;
    p.splitter_count = k[5] % 4;
    p.splitter_destination_count = k[6] % 8;
    g_r = (AudioRenderer*)calloc(1, sizeof(AudioRenderer));
    g_r->param = p;
    size_t nv = (size_t)p.voice_count, ne = (size_t)p.effect_count;
    g_r->voices = (ServerVoice*)calloc(nv, sizeof(ServerVoice));
    g_r->pools = (AudrenPoolIn*)calloc(ne + 4 * nv, sizeof(AudrenPoolIn));
    g_r->mixes = (AudrenMixIn*)calloc((size_t)p.submix_count + 1, sizeof(AudrenMixIn));
    g_r->sinks = (AudrenSinkIn*)calloc((size_t)p.sink_count, sizeof(AudrenSinkIn));
    g_r->effects = (AudrenEffectIn*)calloc(ne ? ne : 1, sizeof(AudrenEffectIn));
    g_r->channels = (AudrenChannelIn*)calloc(6 * nv, sizeof(AudrenChannelIn));
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    m->nsplit = p.splitter_count > 1 ? p.splitter_count : 1;
    m->ndest = p.splitter_destination_count > 1 ? p.splitter_destination_count : 1;
    m->split = (SplitInfo*)calloc((size_t)m->nsplit, sizeof(SplitInfo));
    m->dest = (SplitDest*)calloc((size_t)m->ndest, sizeof(SplitDest));
    m->neffect = p.effect_count > 1 ? p.effect_count : 1;
    m->effect = (EffectState*)calloc((size_t)m->neffect, sizeof(EffectState));
    m->nsink = p.sink_count;
    m->sink_written = (uint32_t*)calloc((size_t)m->nsink, sizeof(uint32_t));
    g_r->mixer = m;
}

}  // namespace

// A refusal returns to the fuzzer instead of ending the process.
void rt_fatal(const char*, ...) { longjmp(g_refused, 1); }
void rt_log(const char*, ...) {}
void plat_mutex_lock(PlatMutex*) {}
void plat_mutex_unlock(PlatMutex*) {}
void mem_mark(uint64_t, uint64_t) {}
// The guest memory map of the target: its input and output mappings.
int mem_guest_access(uint64_t addr, uint64_t n, int)
{
    auto inside = [&](const uint8_t* base) {
        const uint64_t b = (uint64_t)(uintptr_t)base;
        return base && addr >= b && n <= kCap && addr - b <= kCap - n;
    };
    return inside(g_in) || inside(g_out);
}
void audio_output_period(AudioRenderer*) {}
// The mix's settings and device volume (requests never render here).
uint32_t cfg_version(void) { return 0; }
double cfg_double(const char*) { return 0; }
float audio_device_volume(void) { return 1.0f; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 8 || n - 8 > kCap)
        return 0;
    if (!g_in) {
        g_in = low_map(kCap);
        g_out = low_map(kCap);
    }
    free_renderer();
    make_renderer(data);
    const size_t len = n - 8;
    memcpy(g_in, data + 8, len);
    // The output the request needs, or one byte less when byte 7 is odd.
    const AudrenParameter& p = g_r->param;
    uint64_t need = 16ull * (p.effect_count + 4ull * p.voice_count) + 16ull * p.voice_count +
                    144ull * p.effect_count + 32ull * p.sink_count + 272;
    uint64_t out = (data[7] & 1) ? need - 1 : need;
    if (setjmp(g_refused))
        return 0;
    audren_update(g_r, {(uint64_t)(uintptr_t)g_out, out}, {0, 0}, {(uint64_t)(uintptr_t)g_in, len});
    return 0;
}
