// Mixes, splitters and sinks: the splitter and mix sections of an update, the
// period's mix (silent in this build: voices, submixes and sinks are not mixed
// yet) and the circular sinks' write positions.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"

namespace {

constexpr uint32_t kSndh = 0x48444E53;   // "SNDH"
constexpr uint32_t kSndi = 0x49444E53;   // "SNDI"
constexpr uint32_t kSndd = 0x44444E53;   // "SNDD"
constexpr uint32_t kDirtyMixes = 0xCAFEBABE;

template <class T>
T load(const uint8_t* p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

bool finite_all(const float* v, int n)
{
    for (int i = 0; i < n; i++)
        if (!isfinite(v[i]))
            return false;
    return true;
}

AudrenBiquadFloat from_q14(const AudrenBiquad& b)
{
    AudrenBiquadFloat f{};
    f.enable = b.enable;
    for (int i = 0; i < 3; i++)
        f.numerator[i] = (float)b.numerator[i] / 16384.0f;
    for (int i = 0; i < 2; i++)
        f.denominator[i] = (float)b.denominator[i] / 16384.0f;
    return f;
}

void update_splitters(AudioRenderer* r, const uint8_t* s, uint32_t size)
{
    Mixer* m = r->mixer;
    // A negative count in the parameter names no splitter at all.
    const uint64_t nsplit = r->param.splitter_count > 0 ? (uint64_t)r->param.splitter_count : 0;
    const uint64_t ndest = r->param.splitter_destination_count > 0 ? (uint64_t)r->param.splitter_destination_count : 0;
    if (size < 32)
        rt_fatal("audren: %s", "audio splitter section header");
    if (load<uint32_t>(s) != kSndh)
        rt_fatal("audren: %s", "audio splitter header magic (SNDH)");
    const uint32_t infos = load<uint32_t>(s + 4), dests = load<uint32_t>(s + 8);
    uint64_t pos = 32;
    for (uint32_t i = 0; i < infos; i++) {
        if (pos + 16 > size)
            rt_fatal("audren: %s", "audio splitter info overruns section");
        const uint32_t magic = load<uint32_t>(s + pos), id = load<uint32_t>(s + pos + 4);
        const uint32_t word2 = load<uint32_t>(s + pos + 8), count = load<uint32_t>(s + pos + 12);
        if (magic != kSndi || id >= nsplit || count > ndest || pos + 16 + 4ull * count > size) {
            rt_log("audio: splitter info %u at %#x: %08x %08x %08x %08x (section %u bytes, infos %u, destinations %u)",
                   i, (unsigned)pos, magic, id, word2, count, size, infos, dests);
            rt_fatal("audren: %s", "audio splitter info (SNDI)");
        }
        SplitInfo& info = m->split[id];
        free(info.ids);
        info.ids = nullptr;
        info.ndest = 0;
        if (count) {
            info.ids = (int32_t*)malloc(4ull * count);
            if (!info.ids)
                rt_fatal("audren: %s", "audio splitter destinations");
            memcpy(info.ids, s + pos + 16, 4ull * count);
            info.ndest = (int32_t)count;
        }
        if (pos + 16 + 4ull * count + 12 > size)
            rt_fatal("audren: %s", "audio splitter info padding overruns section");
        for (uint32_t k = 0; k < count; k++)
            if (info.ids[k] < 0 || (uint64_t)info.ids[k] >= ndest)
                rt_fatal("audren: %s", "audio splitter destination id");
        pos += 28 + 4ull * count;
    }
    const uint32_t rev = r->revision;
    const uint64_t rsize = rev >= audren_rev(15) ? 168 : rev >= audren_rev(12) ? 144 : 112;
    for (uint32_t i = 0; i < dests; i++) {
        if (pos + rsize > size)
            rt_fatal("audren: %s", "audio splitter destination overruns section");
        const uint8_t* rec = s + pos;
        const uint32_t id = load<uint32_t>(rec + 4);
        if (load<uint32_t>(rec) != kSndd || id >= ndest)
            rt_fatal("audren: %s", "audio splitter destination (SNDD)");
        SplitDest& d = m->dest[id];
        AudrenBiquadFloat bq[2] = {};
        uint8_t used;
        if (rsize == 168) {
            bq[0] = load<AudrenBiquadFloat>(rec + 108);
            bq[1] = load<AudrenBiquadFloat>(rec + 132);
            used = rec[156];
        } else if (rsize == 144) {
            bq[0] = from_q14(load<AudrenBiquad>(rec + 108));
            bq[1] = from_q14(load<AudrenBiquad>(rec + 120));
            used = rec[132];
        } else {
            used = rec[108];
        }
        for (const AudrenBiquadFloat& b : bq) {
            if (!b.enable)
                continue;
            if (!finite_all(b.numerator, 3))
                rt_fatal("audren: %s", "audio splitter nonfinite numerator");
            if (!finite_all(b.denominator, 2))
                rt_fatal("audren: %s", "audio splitter nonfinite denominator");
        }
        memcpy(d.vol, rec + 8, sizeof d.vol);
        d.dest = load<int32_t>(rec + 104);
        d.used = used;
        for (int k = 0; k < 2; k++) {
            if (!(d.biquads[k].enable && bq[k].enable && used))
                d.state[k][0] = d.state[k][1] = 0;
            d.biquads[k] = bq[k];
        }
        pos += rsize;
    }
    if (pos > size || size - pos >= 16) {
        rt_log("audio: splitter section %u bytes, parsed %u (infos %u, destinations %u)", size, (unsigned)pos, infos,
               dests);
        rt_fatal("audren: %s", "audio splitter section size");
    }
}

void update_mixes(AudioRenderer* r, const uint8_t* s, uint32_t size, int nmix)
{
    const uint64_t rec = sizeof(AudrenMixIn);
    if ((uint64_t)size == (uint64_t)nmix * rec) {
        memcpy(r->mixes, s, size);
        return;
    }
    if (size < 32 || (size - 32) % rec != 0) {
        rt_log("audio: mix section %u bytes for %d mixes", size, nmix);
        rt_fatal("audren: %s", "audio mix section size");
    }
    const uint32_t count = load<uint32_t>(s + 4);
    if (load<uint32_t>(s) != kDirtyMixes || (uint64_t)count * rec != (uint64_t)size - 32)
        rt_fatal("audren: %s", "audio dirty mix header");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* m = s + 32 + i * rec;
        const int32_t id = load<int32_t>(m + offsetof(AudrenMixIn, mix_id));
        if (id < 0 || id >= nmix)
            rt_fatal("audren: %s", "audio mix id");
        memcpy(&r->mixes[id], m, rec);
    }
}

}  // namespace

void audio_mixer_update_routing(AudioRenderer* r, const uint8_t* split, uint32_t split_size, const uint8_t* mix,
                                uint32_t mix_size, int nmix)
{
    if (split_size != 0)
        update_splitters(r, split, split_size);
    update_mixes(r, mix, mix_size, nmix);
}

void audio_mixer_render(AudioRenderer* r, double period_seconds)
{
    (void)period_seconds;
    Mixer* m = r->mixer;
    if (!m)
        return;
    memset(m->output_scratch, 0, sizeof(float) * (size_t)m->frame * (size_t)m->ch);
    audio_output_period(r);
}

uint32_t audio_mixer_sink_written(AudioRenderer* r, int sink)
{
    Mixer* m = r->mixer;
    if (!m || sink < 0 || sink >= m->nsink)
        return 0;
    return m->sink_written[sink];
}
