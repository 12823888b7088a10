// RequestUpdate: the game's whole audio graph in one input buffer, checked
// strictly, copied into the renderer's host tables, and the per-object status
// written back. Everything happens under the renderer lock, so the render
// thread sees one update at a time, between periods. A request that breaks the
// format ends the run: a correct game never sends one.
//
// Sizes and counts are computed in 64 bits, so no product wraps past a check.
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"
#include "core/memory/mem.h"

namespace {

[[noreturn]] void refuse(const char* what) { rt_fatal("audren: %s", what); }

template <class T>
T load(const uint8_t* p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

struct Reader {
    const uint8_t* base;
    uint64_t pos;     // the next section's offset
    uint64_t total;

    // The section's start; fatal when it runs past total.
    const uint8_t* take(const char* name, uint32_t size)
    {
        uint64_t left = total > pos ? total - pos : 0;
        if (left < size) {
            rt_log("audren: input section %s (%u bytes) overruns the request", name, size);
            refuse("update input section size");
        }
        const uint8_t* p = base + pos;
        pos += size;
        return p;
    }
};

// A copy of N bytes in 32-byte moves: the voice records' pieces are a few
// hundred bytes, where a string move's start-up costs more than the copy.
template <size_t N>
inline void copy_fixed(void* dst, const void* src)
{
    const uint8_t* a = (const uint8_t*)src;
    uint8_t* b = (uint8_t*)dst;
    size_t i = 0;
    for (; i + 32 <= N; i += 32)
        _mm256_storeu_si256((__m256i*)(b + i), _mm256_loadu_si256((const __m256i*)(a + i)));
    if constexpr (N % 32 != 0)
        memcpy(b + i, a + i, N % 32);
}

bool finite_all(const float* v, int n)
{
    for (int i = 0; i < n; i++)
        if (!isfinite(v[i]))
            return false;
    return true;
}

uint32_t answered_pool_state(uint32_t s) { return s == 2 ? 3 : s == 4 ? 5 : s; }

}  // namespace

void audren_update(AudioRenderer* r, AudrenBuffer out, AudrenBuffer perf, AudrenBuffer in)
{
    if (!__atomic_load_n(&r->logged, __ATOMIC_RELAXED))
        rt_log("audren: RequestUpdate in=%#llx+%#llx out=%#llx+%#llx perf=%#llx+%#llx",
               (unsigned long long)in.address, (unsigned long long)in.size, (unsigned long long)out.address,
               (unsigned long long)out.size, (unsigned long long)perf.address, (unsigned long long)perf.size);
    // Step 1.
    if (in.size == 0 || out.size == 0)
        refuse("RequestUpdate buffers");
    const uint8_t* src = (const uint8_t*)audren_client_range(in.address, in.size, 0);
    uint8_t* dst = (uint8_t*)audren_client_range(out.address, out.size, 1);
    if (in.size < sizeof(AudrenHeader))
        refuse("update input too small");
    AudrenHeader h = load<AudrenHeader>(src);
    if (in.size < h.total)
        refuse("update total size");

    // Step 2.
    plat_mutex_lock(&r->lock);
    const AudrenParameter& p = r->param;
    r->revision = h.revision;
    const uint32_t rev = h.revision;
    if (!r->logged) {
        rt_log("audren: update REV%d sizes behavior=%u pools=%u voices=%u channels=%u effects=%u mixes=%u sinks=%u "
               "perf=%u splitters=%u render=%u total=%u out=%llu perf_out=%llu",
               audren_rev_number(rev), h.behavior, h.memory_pools, h.voices, h.voice_resources, h.effects, h.mixes,
               h.sinks, h.performance, h.splitters, h.render_info, h.total, (unsigned long long)out.size,
               (unsigned long long)perf.size);
        __atomic_store_n(&r->logged, 1, __ATOMIC_RELAXED);
    }

    // Step 3: the sections, each by its size rule, then against total.
    const uint64_t nvoice = (uint64_t)p.voice_count, neffect = (uint64_t)p.effect_count;
    const uint64_t nsink = (uint64_t)p.sink_count, npool = neffect + 4 * nvoice;
    const uint64_t voice_size = rev >= audren_rev(15) ? sizeof(AudrenVoiceInV2) : sizeof(AudrenVoiceIn);
    Reader rd{src, sizeof(AudrenHeader), h.total};
    if (h.behavior != 16)
        refuse("behavior section size");
    const uint8_t* behavior = rd.take("behavior", h.behavior);
    if (h.memory_pools != npool * sizeof(AudrenPoolIn))
        refuse("memory pool section size");
    const uint8_t* pools = rd.take("memory pools", h.memory_pools);
    if (h.voice_resources % sizeof(AudrenChannelIn) != 0 || h.voice_resources / sizeof(AudrenChannelIn) > 6 * nvoice)
        refuse("voice channel section size");
    const uint8_t* channels = rd.take("voice channels", h.voice_resources);
    if (h.voices != nvoice * voice_size)
        refuse("voice section size");
    const uint8_t* voices = rd.take("voices", h.voices);
    if (h.effects != neffect * sizeof(AudrenEffectIn))
        refuse("effect section size");
    const uint8_t* effects = rd.take("effects", h.effects);
    const uint8_t* splitters = rd.take("splitters", h.splitters);
    const uint8_t* mixes = rd.take("mixes", h.mixes);
    if (h.sinks != nsink * sizeof(AudrenSinkIn))
        refuse("sink section size");
    const uint8_t* sinks = rd.take("sinks", h.sinks);
    rd.take("performance", h.performance);
    rd.take("render info", h.render_info);
    if (rd.pos != h.total)
        refuse("unconsumed update input");
    r->behavior_flags = load<uint64_t>(behavior + 8);

    // Step 4: voice channels, placed by their id.
    for (uint64_t i = 0; i < h.voice_resources / sizeof(AudrenChannelIn); i++) {
        const uint8_t* rec = channels + i * sizeof(AudrenChannelIn);
        uint32_t id = load<uint32_t>(rec);
        if (id >= 6 * nvoice)
            refuse("channel resource id");
        memcpy(&r->channels[id], rec, sizeof(AudrenChannelIn));
    }

    // Step 5: voices, by position. Each record is copied once, straight into
    // its server voice, after its checks.
    const bool v2 = rev >= audren_rev(15);
    for (uint64_t j = 0; j < nvoice; j++) {
        const uint8_t* rec = voices + j * voice_size;
        if (v2) {
            AudrenBiquadFloat fb[2];
            memcpy(fb, rec + offsetof(AudrenVoiceInV2, biquads), sizeof fb);
            for (const AudrenBiquadFloat& b : fb) {
                if (!b.enable)
                    continue;
                if (!finite_all(b.numerator, 3))
                    refuse("voice biquad numerator");
                if (!finite_all(b.denominator, 2))
                    refuse("voice biquad denominator");
            }
        }
        const uint8_t in_use = rec[offsetof(AudrenVoiceIn, in_use)];
        const uint8_t is_new = rec[offsetof(AudrenVoiceIn, is_new)];
        if (in_use && load<uint32_t>(rec + offsetof(AudrenVoiceIn, id)) >= nvoice)
            refuse("voice id out of range");
        ServerVoice& v = r->voices[j];
        // A slot whose record was out of use already is reset: only voices in
        // use change their run state.
        if (is_new || (!in_use && v.in.in_use))
            audio_voice_reset(&v);
        if (v2) {
            uint8_t* raw = (uint8_t*)&v.in;
            copy_fixed<offsetof(AudrenVoiceInV2, biquads)>(raw, rec);
            copy_fixed<sizeof(AudrenVoiceInV2::tail)>(raw + offsetof(AudrenVoiceIn, wave_buffer_count),
                                                      rec + offsetof(AudrenVoiceInV2, tail));
            copy_fixed<sizeof v.float_biquads>(v.float_biquads, rec + offsetof(AudrenVoiceInV2, biquads));
            memset(v.in.biquads, 0, sizeof v.in.biquads);
            for (int k = 0; k < 2; k++)
                v.in.biquads[k].enable = v.float_biquads[k].enable;
        } else {
            copy_fixed<sizeof v.in>(&v.in, rec);
        }
        v.use_float_biquads = v2 ? 1 : 0;
        if (!in_use)
            continue;
        const AudrenVoiceIn& vin = v.in;
        if (vin.wave_buffer_index > 3)
            refuse("wave buffer index");
        if (vin.play_state == 0)
            v.state = 1;
        else if (vin.play_state == 2)
            v.state = 2;
        else if (v.state != 0)
            v.state = 3;
        for (int k = 0; k < 4; k++) {
            if (vin.wave_buffers[k].sent != 0)
                continue;
            const AudrenWaveBuffer& b = vin.wave_buffers[k];
            if (!audio_buffer_empty(b))
                audren_client_range(b.address, b.size, 0);
            if (b.context_address != 0 && b.context_size >= 6)
                audren_client_range(b.context_address, 6, 0);
            v.buffers[k] = b;
            v.pending[k] = 1;
        }
        if (vin.sample_format == 6 && vin.extra_address != 0 && vin.extra_size >= 32)
            audren_client_range(vin.extra_address, 32, 0);
        v.flush += vin.flush_wave_buffer_count;
        v.flush_from = vin.wave_buffer_index;
        if (vin.clear_voice_drop)
            v.drops = 0;
    }

    // Step 6: effects, by position.
    memcpy(r->effects, effects, h.effects);
    audio_mixer_update_effects(r);

    // Step 7: splitters and mixes.
    audio_mixer_update_routing(r, splitters, h.splitters, mixes, h.mixes, p.submix_count + 1);

    // Step 8: sinks, by position.
    memcpy(r->sinks, sinks, h.sinks);
    audio_mixer_check_sinks(r);

    // Step 9: the output. The pools are taken before the output is cleared, in
    // case the game's two buffers overlap.
    memcpy(r->pools, pools, h.memory_pools);
    const uint64_t effect_out = rev >= audren_rev(9) ? 144 : 16;
    AudrenHeader o{};
    o.revision = rev < audren_rev(1) ? audren_rev(1) : (0x00564552u | (rev & 0xFF000000u));
    o.behavior = 176;
    o.memory_pools = (uint32_t)(16 * npool);
    o.voices = (uint32_t)(16 * nvoice);
    o.effects = (uint32_t)(effect_out * neffect);
    o.sinks = (uint32_t)(32 * nsink);
    o.performance = 16;
    o.render_info = 16;
    o.total = o.memory_pools + o.voices + o.effects + o.sinks + 272;
    if (out.size < o.total) {
        rt_log("audren: output needs %u bytes, the client gave %llu (effect out %u)", o.total,
               (unsigned long long)out.size, (unsigned)effect_out);
        refuse("update output size");
    }
    memset(dst, 0, out.size);
    memcpy(dst, &o, sizeof o);
    uint8_t* w = dst + sizeof o;
    for (uint64_t j = 0; j < npool; j++, w += sizeof(AudrenPoolOut)) {
        AudrenPoolIn& pool = r->pools[j];
        pool.state = answered_pool_state(pool.state);
        memcpy(w, &pool.state, 4);
    }
    for (uint64_t j = 0; j < nvoice; j++, w += sizeof(AudrenVoiceOut)) {
        const ServerVoice& v = r->voices[j];
        AudrenVoiceOut vo{v.played, v.consumed, v.drops};
        memcpy(w, &vo, sizeof vo);
    }
    for (uint64_t i = 0; i < neffect; i++, w += effect_out) {
        w[0] = r->effects[i].enabled ? 3 : 4;
        if (effect_out == 144)
            audio_mixer_effect_result(r, (int)i, w + 16, 128);
    }
    for (uint64_t i = 0; i < nsink; i++, w += sizeof(AudrenSinkOut)) {
        uint32_t written = r->sinks[i].type == 2 ? audio_mixer_sink_written(r, (int)i) : 0;
        memcpy(w, &written, 4);
    }
    w += 176 + 16;
    memcpy(w, &r->elapsed_frames, 8);
    mem_mark(out.address, out.size);

    // Step 10.
    plat_mutex_unlock(&r->lock);
}
