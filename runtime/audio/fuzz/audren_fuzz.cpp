// libFuzzer target of the update parser and the render: the first 8 bytes
// choose the renderer's counts, the rest is one RequestUpdate input. Any input
// must be parsed or refused with a fatal message; an accepted one is rendered
// for a few periods. The input and the output each end against an
// inaccessible page at a fixed address (kInBase, kOutBase), and they are the
// only guest memory there is: every wave buffer, sink ring and effect block an
// accepted request names lies inside the input's own bytes, so a read or write
// past a range the parser let through faults on the guard.
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/fuzz/audren_fuzz_layout.h"
#include "core/base/cfg.h"
#include "core/base/host.h"

namespace {

jmp_buf g_refused;
using audren_fuzz::kCap;
using audren_fuzz::kInBase;
using audren_fuzz::kOutBase;
constexpr size_t kPage = 4096;
uint8_t* g_in;    // this input's first byte, its last against the guard
uint8_t* g_out;
size_t g_in_len, g_out_len;

// kCap bytes and a guard page after them, at base.
void map_at(uint64_t base)
{
    void* p = mmap((void*)base, kCap + kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void*)base || mprotect((uint8_t*)p + kCap, kPage, PROT_NONE) != 0)
        abort();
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
    free(m->effect_order);
    free(m->sink_address);
    free(m->sink_size);
    free(m->sink_offset);
    free(m->sink_old);
    free(m->sink_written);
    free(m->adpcm_restart);
    free(m->buf);
    free(m->offset);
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
    m->frame = p.sample_count;
    m->nbuf = p.mix_buffer_count;
    m->rate = p.sample_rate;
    m->ch = 2;
    m->prefill = 4;
    m->buf = (float*)calloc((size_t)m->nbuf * (size_t)m->frame, sizeof(float));
    m->offset = (int*)calloc((size_t)p.submix_count + 1, sizeof(int));
    m->nsplit = p.splitter_count > 1 ? p.splitter_count : 1;
    m->ndest = p.splitter_destination_count > 1 ? p.splitter_destination_count : 1;
    m->split = (SplitInfo*)calloc((size_t)m->nsplit, sizeof(SplitInfo));
    m->dest = (SplitDest*)calloc((size_t)m->ndest, sizeof(SplitDest));
    m->neffect = p.effect_count > 1 ? p.effect_count : 1;
    m->effect = (EffectState*)calloc((size_t)m->neffect, sizeof(EffectState));
    m->effect_order = (int*)calloc((size_t)m->neffect, sizeof(int));
    m->nsink = p.sink_count;
    m->sink_address = (uint64_t*)calloc((size_t)m->nsink, sizeof(uint64_t));
    m->sink_size = (uint32_t*)calloc((size_t)m->nsink, sizeof(uint32_t));
    m->sink_offset = (uint32_t*)calloc((size_t)m->nsink, sizeof(uint32_t));
    m->sink_old = (uint32_t*)calloc((size_t)m->nsink, sizeof(uint32_t));
    m->sink_written = (uint32_t*)calloc((size_t)m->nsink, sizeof(uint32_t));
    m->adpcm_restart = (AdpcmRestart*)calloc(nv, sizeof(AdpcmRestart));
    g_r->mixer = m;
}

}  // namespace

// A refusal returns to the fuzzer instead of ending the process.
void rt_fatal(const char*, ...) { longjmp(g_refused, 1); }
void rt_log(const char*, ...) {}
void plat_mutex_lock(PlatMutex*) {}
void plat_mutex_unlock(PlatMutex*) {}
void mem_mark(uint64_t, uint64_t) {}
// The ring and the device are the output's, which the target leaves out.
void audio_output_period(AudioRenderer*) {}
// The guest memory map of the target: this input's bytes and its output.
int mem_guest_access(uint64_t addr, uint64_t n, int)
{
    auto inside = [&](const uint8_t* base, size_t len) {
        const uint64_t b = (uint64_t)(uintptr_t)base;
        return base && addr >= b && n <= len && addr - b <= len - n;
    };
    return inside(g_in, g_in_len) || inside(g_out, g_out_len);
}
// The mix's settings and the device volume.
uint32_t cfg_version(void) { return 0; }
double cfg_double(const char*) { return 0; }
float audio_device_volume(void) { return 1.0f; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 8 || n - 8 > kCap)
        return 0;
    static const bool mapped = [] {
        map_at(kInBase);
        map_at(kOutBase);
        return true;
    }();
    (void)mapped;
    free_renderer();
    make_renderer(data);
    g_in_len = n - 8;
    g_in = (uint8_t*)(uintptr_t)audren_fuzz::input_address(g_in_len, 0);
    memcpy(g_in, data + 8, g_in_len);
    // The output the request needs, or one byte less when byte 7 is odd.
    const AudrenParameter& p = g_r->param;
    uint64_t need = 16ull * (p.effect_count + 4ull * p.voice_count) + 16ull * p.voice_count +
                    144ull * p.effect_count + 32ull * p.sink_count + 272;
    g_out_len = (data[7] & 1) ? need - 1 : need;
    g_out = (uint8_t*)(uintptr_t)(kOutBase + kCap - g_out_len);
    if (setjmp(g_refused))
        return 0;
    audren_update(g_r, {(uint64_t)(uintptr_t)g_out, g_out_len}, {0, 0}, {(uint64_t)(uintptr_t)g_in, g_in_len});
    const double secs = (double)p.sample_count / (double)p.sample_rate;
    for (int period = 0; period < 3; period++) {
        audio_voices_before(g_r);
        audio_mixer_render(g_r, secs);
        audio_voices_after(g_r, secs);
    }
    return 0;
}
