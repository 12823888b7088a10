// Mixes, splitters and sinks: the splitter and mix sections of an update, the
// period's mix: the mix buffers' layout, the submixes in depth order with
// their sends, the splitters, the circular sinks and the device output.
#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"

// The window's focus state is read weakly: the fuzzer and the tests link the
// audio folder without the window, and there the game counts as focused and
// not held.
int gfx_window_focus_held(void) __attribute__((weak));
int gfx_window_focused(void) __attribute__((weak));

namespace {

constexpr uint32_t kSndh = 0x48444E53;   // "SNDH"
constexpr uint32_t kSndi = 0x49444E53;   // "SNDI"
constexpr uint32_t kSndd = 0x44444E53;   // "SNDD"
// First word of a mix section that carries only some of the mixes, each placed by its own mix_id;
// see update_mixes.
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

// Turns 16384ths into floats: 16384 becomes 1.0 and 8192 becomes 0.5.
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

// Walks the section once with a 64-bit cursor: a 32-byte header, the splitter infos, then the
// destination records. Entries the section does not name keep what earlier updates gave them;
// malformed input is fatal, not skipped.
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
        // The slot owns its id list. The old list is freed and the fields emptied before the new
        // count is looked at, so a count of 0 leaves a splitter without destinations, and a second
        // info for the same id replaces the first without a leak.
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
        // A record is 16 bytes of header, the ids and 12 bytes of padding: with three ids, 28 + 12
        // = 40 bytes.
        pos += 28 + 4ull * count;
    }
    const uint32_t rev = r->revision;
    // The renderer's revision, not the data, decides the record's size. The layouts agree up to
    // offset 108; from there come two float filters (used at 156), two fixed-point filters (used
    // at 132), or used directly at 108.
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
        // A filter keeps its history only if it was enabled before, still is, and the destination
        // is in use; otherwise it starts from silence. The test needs the old enable flag, so it
        // has to come before the new filter is stored.
        for (int k = 0; k < 2; k++) {
            if (!(d.biquads[k].enable && bq[k].enable && used))
                d.state[k][0] = d.state[k][1] = 0;
            d.biquads[k] = bq[k];
        }
        pos += rsize;
    }
    // Up to 15 bytes may follow the last record: a section that parses to 144 bytes passes with a
    // size of 144 to 159 and fails at 160.
    if (pos > size || size - pos >= 16) {
        rt_log("audio: splitter section %u bytes, parsed %u (infos %u, destinations %u)", size, (unsigned)pos, infos,
               dests);
        rt_fatal("audren: %s", "audio splitter section size");
    }
}

// Takes either of two forms. A section of exactly nmix records replaces the whole table slot by
// slot, without looking at mix_id. Otherwise a 32-byte header precedes count records, each copied
// to the slot its mix_id names, and the other mixes keep their values.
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
    // A size of 0 leaves the splitter tables as they were. The mix section has no such form: with
    // nmix above 0, a size of 0 is fatal.
    if (split_size != 0)
        update_splitters(r, split, split_size);
    update_mixes(r, mix, mix_size, nmix);
}

namespace {

// The submixes in use, deepest first (depth: steps along dest_mix_id to the
// final mix, a mix out of range or not in use, or 64 steps).
int submix_order(AudioRenderer* r, int* order, int* depth)
{
    // In a chain 3 to 2 to 1 to 0, mix 3 gets depth 3, mix 2 gets 2 and mix 1 gets 1, so each has
    // sent before the next is processed. The step limit ends the walk when mixes feed each other
    // in a circle. Both arrays need room for submix_count entries.
    const int nsub = r->param.submix_count;
    int n = 0;
    for (int i = 1; i <= nsub; i++) {
        if (!r->mixes[i].in_use)
            continue;
        int d = 0, at = i;
        while (d < 64) {
            const int next = r->mixes[at].dest_mix_id;
            d++;
            if (next < 0 || next > nsub || !r->mixes[next].in_use || next == 0)
                break;
            at = next;
        }
        order[n] = i;
        depth[n] = d;
        n++;
    }
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++)
            if (depth[b] > depth[a]) {
                const int o = order[a], d = depth[a];
                order[a] = order[b];
                depth[a] = depth[b];
                order[b] = o;
                depth[b] = d;
            }
    return n;
}

void sink_clear(Mixer* m, int i)
{
    m->sink_address[i] = 0;
    m->sink_size[i] = 0;
    m->sink_offset[i] = 0;
    m->sink_old[i] = 0;
    m->sink_written[i] = 0;
}

// The range is tested before the cast, because converting an out-of-range float to int16_t is
// undefined. The cast drops the fraction (100.9 gives 100), and infinities give 0, not full scale.
int16_t pcm16_of(float v)
{
    if (!isfinite(v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    return (int16_t)(v < -32768.0f ? -32768.0f : v);
}

// The ring of a circular sink, when it has one to write.
bool sink_ring(const AudrenSinkIn& s, CircularSinkParam* c)
{
    memcpy(c, s.name, sizeof *c);
    return s.in_use && s.type == 2 && c->address != 0 && c->size != 0;
}

void circular_sink(AudioRenderer* r, int i, const AudrenSinkIn& s)
{
    Mixer* m = r->mixer;
    CircularSinkParam c;
    memcpy(&c, s.name, sizeof c);
    if (c.address == 0 || c.size == 0)
        return;
    // An even size keeps the 2-byte writes below inside the ring: off starts at 0 and moves by 2,
    // so with size 4 it takes just 0 and 2.
    if (c.channels < 1 || c.channels > 6 || c.format != 2 || c.size > 0x10000000u || c.size % 2 != 0)
        rt_fatal("audren: %s", "circular audio sink parameters");
    if (c.address != m->sink_address[i] || c.size != m->sink_size[i]) {
        m->sink_address[i] = c.address;
        m->sink_size[i] = c.size;
        m->sink_offset[i] = 0;
        m->sink_old[i] = 0;
        m->sink_written[i] = 0;
    }
    uint8_t* ring = (uint8_t*)audren_guest(c.address, c.size);
    // The ring gets the final mix's volume but not host_gain or the device volume, so muting the
    // host does not change the samples the game reads back.
    const float gain = r->mixes[0].in_use ? r->mixes[0].volume : 1.0f;
    const uint32_t start = m->sink_offset[i];
    uint32_t off = start;
    // The channels are not interleaved: a whole period of the first channel is written, then a
    // whole period of the second, and so on, wrapping at the ring's end.
    for (uint32_t k = 0; k < c.channels; k++) {
        if (c.input[k] >= m->nbuf)
            rt_fatal("audren: %s", "circular audio sink input index");
        const float* in = m->buf + (size_t)c.input[k] * (size_t)m->frame;
        for (int x = 0; x < m->frame; x++) {
            const int16_t v = pcm16_of(gain * in[x] * 32768.0f);
            memcpy(ring + off, &v, 2);
            off = (off + 2) % c.size;
        }
    }
    // The reported position trails: it becomes the start of the period before this one. With 480
    // bytes a period in a large ring, the third period runs from 960 to 1440 and sink_written
    // becomes 480.
    m->sink_written[i] = m->sink_old[i];
    m->sink_old[i] = start;
    m->sink_offset[i] = off;
}

// The host's gain: mute, volume and the focus rule.
float host_gain(Mixer* m)
{
    const uint32_t ver = cfg_version();
    if (!m->gain_read || ver != m->gain_version) {
        m->gain_read = 1;
        m->gain_version = ver;
        if (cfg_double("QELT_MUTE") != 0) {
            m->host_volume = 0;
        } else {
            double v = cfg_double("QELT_VOLUME");
            // Written as !(v > 0) so that NaN counts as 0; 150 is held to 100, and 50 gives a
            // factor of 0.5.
            v = !(v > 0) ? 0 : v > 100 ? 100 : v;
            m->host_volume = (float)(v / 100.0);
        }
        m->background_mute = cfg_double("QELT_BACKGROUND_MUTE") != 0;
    }
    float focus = 1;
    if (gfx_window_focus_held && gfx_window_focus_held())
        focus = 0;
    else if (m->background_mute)
        focus = gfx_window_focused && gfx_window_focused() ? 1.0f : 0.0f;
    return focus * m->host_volume;
}

void device_output(AudioRenderer* r, int device, int circular)
{
    Mixer* m = r->mixer;
    float* out = m->output_scratch;
    const int frame = m->frame, ch = m->ch;
    // Returning here leaves output_scratch as audio_mixer_render zeroed it, so the period goes out
    // silent. The reported bit keeps the message to one per mixer.
    if (device < 0) {
        if (!circular && !(m->reported & AUDIO_REPORTED_NO_SINK)) {
            m->reported |= AUDIO_REPORTED_NO_SINK;
            rt_log("audio: %s (%d)", "no device sink in use", r->param.sink_count);
        }
        return;
    }
    const AudrenSinkIn& s = r->sinks[device];
    const int n = (int)s.input_count;
    if (s.input_count < 1 || s.input_count > 6)
        return;
    float gain = host_gain(m) * audio_device_volume();
    if (r->mixes[0].in_use)
        gain *= r->mixes[0].volume;
    const float* in[6] = {};
    for (int i = 0; i < n; i++)
        if (s.inputs[i] >= 0 && s.inputs[i] < m->nbuf)
            in[i] = m->buf + (size_t)s.inputs[i] * (size_t)frame;
    auto at = [&](int i, int x) { return in[i] ? in[i][x] : 0.0f; };
    if (ch == 6) {
        for (int x = 0; x < frame; x++) {
            float* o = out + (size_t)x * 6;
            for (int i = 0; i < n; i++)
                o[i] = gain * at(i, x);
            if (n == 1)
                o[1] = o[0];
        }
    } else {
        float d0 = 1.0f, d1 = 0.7071f, d2 = 0.7071f;
        if (s.downmix_enabled) {
            d0 = s.downmix[0];
            d1 = s.downmix[1];
            d2 = s.downmix[2];
        }
        for (int x = 0; x < frame; x++) {
            float* o = out + (size_t)x * 2;
            float lv, rv;
            if (n == 1) {
                lv = rv = at(0, x);
            } else if (n < 6) {
                lv = at(0, x);
                rv = at(1, x);
            } else {
                lv = d0 * at(0, x) + d1 * at(2, x) + d2 * at(4, x);
                rv = d0 * at(1, x) + d1 * at(2, x) + d2 * at(5, x);
            }
            o[0] = lv * gain;
            o[1] = rv * gain;
        }
    }
    for (int i = 0; i < frame * ch; i++) {
        const float v = out[i];
        out[i] = v != v ? 0.0f : v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    }
}

}  // namespace

// Leaves the input untouched, because a source buffer may feed further destinations after this
// one. The result is either the input itself or scratch, which must hold frames samples and not
// overlap it. Each filtered call advances d->state, which joins one period to the next.
const float* splitter_filter(SplitDest* d, const float* in, float* scratch, int frames)
{
    if (!d->biquads[0].enable && !d->biquads[1].enable)
        return in;
    memcpy(scratch, in, sizeof(float) * (size_t)frames);
    for (int k = 0; k < 2; k++)
        if (d->biquads[k].enable)
            audio_biquad_run(d->biquads[k], scratch, frames, d->state[k]);
    return scratch;
}

namespace {

// t += g x src, one fused multiply-add a sample, for buffers that do not
// overlap.
void add_scaled(float* __restrict t, const float* __restrict src, float g, int n)
{
    int x = 0;
#ifdef __FMA__
    // Eight at a time: the same fused multiply-add, one rounding per sample.
    const __m256 vg = _mm256_set1_ps(g);
    for (; x + 8 <= n; x += 8)
        _mm256_storeu_ps(t + x, _mm256_fmadd_ps(vg, _mm256_loadu_ps(src + x), _mm256_loadu_ps(t + x)));
#endif
    for (; x < n; x++)
        t[x] = fmaf(g, src[x], t[x]);
}

}  // namespace

// Adds one source buffer to the buffers of a mix, buffer j by scale * gain[j], so gain needs an
// entry for each of the mix's buffers up to 24. Mix 0, the final mix, is a valid target; a mix out
// of range or not in use drops the send silently.
void audio_mix_send(AudioRenderer* r, int mix, const float* src, const float* gain, float scale)
{
    Mixer* m = r->mixer;
    if (mix < 0 || mix > r->param.submix_count || !r->mixes[mix].in_use)
        return;
    const int bc = r->mixes[mix].buffer_count, nb = bc < 24 ? bc : 24;
    const int frame = m->frame;
    for (int j = 0; j < nb; j++) {
        const int target = m->offset[mix] + j;
        if (target < 0 || target >= m->nbuf)
            continue;
        const float g = scale * gain[j];
        if (g == 0.0f)
            continue;
        float* t = m->buf + (size_t)target * (size_t)frame;
        // add_scaled promises the compiler that its buffers do not overlap. A mix that sends to
        // itself has src equal to t, so that case takes the plain loop.
        if (src + frame <= t || t + frame <= src)
            add_scaled(t, src, g, frame);
        else
            for (int x = 0; x < frame; x++)
                t[x] = fmaf(g, src[x], t[x]);
    }
}

// Spreads n source buffers over a splitter's destinations by position: the id at p belongs to
// source p % n. With n = 2 and six ids, source 0 feeds positions 0, 2 and 4, and source 1 feeds 1,
// 3 and 5.
void audio_mix_split(AudioRenderer* r, uint32_t splitter, const float* const* src, int n, float gain)
{
    Mixer* m = r->mixer;
    if (splitter >= (uint32_t)m->nsplit || n < 1)
        return;
    const SplitInfo& info = m->split[splitter];
    for (int c = 0; c < n; c++) {
        for (int64_t p = c; p < info.ndest; p += n) {
            const int32_t id = info.ids[p];
            if (id < 0 || id >= m->ndest)
                continue;
            SplitDest* d = &m->dest[id];
            if (!d->used || d->dest < 0 || d->dest > r->param.submix_count || !r->mixes[d->dest].in_use)
                continue;
            // filter_scratch is one buffer for all destinations, so a filtered copy has to be sent
            // before the next is made.
            const float* s = splitter_filter(d, src[c], m->filter_scratch, m->frame);
            audio_mix_send(r, d->dest, s, d->vol, gain);
        }
    }
}

void audio_mixer_render(AudioRenderer* r, double period_seconds)
{
    (void)period_seconds;
    Mixer* m = r->mixer;
    if (!m)
        return;
    const int nmix = r->param.submix_count + 1;
    // In 64 bits: the game's counts may each be near the int range, and
    // their sum must not wrap below the buffers there are.
    int64_t total = 0;
    // Buffers are handed out in mix order, and a mix not in use takes none. With counts 6, 4 (not
    // in use) and 2 the offsets are 0, 6 and 6 and the total is 8.
    for (int i = 0; i < nmix; i++) {
        m->offset[i] = total <= m->nbuf ? (int)total : m->nbuf;
        if (r->mixes[i].in_use)
            total += r->mixes[i].buffer_count > 0 ? r->mixes[i].buffer_count : 0;
    }
    if (total > m->nbuf) {
        rt_log("audio: mixes use %lld buffers, renderer has %d", (long long)total, m->nbuf);
        rt_fatal("audren: %s", "audio mix buffer layout");
    }
    const int frame = m->frame;
    // Sends only add, so the buffers have to start each period at zero.
    memset(m->buf, 0, sizeof(float) * (size_t)m->nbuf * (size_t)frame);

    audio_voices_mix(r);

    const int n = submix_order(r, m->order, m->depth);
    for (int k = 0; k < n; k++) {
        const int i = m->order[k];
        const AudrenMixIn& mx = r->mixes[i];
        // The effects belong between the sends of the deeper submixes into this one and its own
        // send below.
        mix_effects(r, i);
        const int bc = mx.buffer_count < 24 ? mx.buffer_count : 24;
        if (bc < 1)
            continue;
        const float* src[24];
        for (int b = 0; b < bc; b++) {
            const int at = m->offset[i] + b;
            src[b] = at >= 0 && at < m->nbuf ? m->buf + (size_t)at * (size_t)frame : nullptr;
        }
        bool ok = true;
        for (int b = 0; b < bc; b++)
            ok = ok && src[b];
        if (!ok)
            continue;
        // An id out of range, such as 0xFFFFFFFF, means no splitter and leaves the mix to
        // dest_mix_id. A valid splitter wins over dest_mix_id, and the gains then come from its
        // destinations instead of mx.mix.
        if (mx.dest_splitter_id < (uint32_t)(r->param.splitter_count > 0 ? r->param.splitter_count : 0)) {
            audio_mix_split(r, mx.dest_splitter_id, src, bc, mx.volume);
            continue;
        }
        for (int b = 0; b < bc; b++)
            audio_mix_send(r, mx.dest_mix_id, src[b], mx.mix[b], mx.volume);
    }
    if (r->mixes[0].in_use)
        mix_effects(r, 0);

    // device_output may return early or write only some channels, so silence is laid down first.
    memset(m->output_scratch, 0, sizeof(float) * (size_t)frame * (size_t)m->ch);
    int device = -1, circular = 0;
    for (int i = 0; i < r->param.sink_count && i < m->nsink; i++) {
        const AudrenSinkIn& s = r->sinks[i];
        if (!s.in_use) {
            sink_clear(m, i);
            continue;
        }
        if (s.type == 2) {
            circular = 1;
            circular_sink(r, i, s);
            continue;
        }
        sink_clear(m, i);
        if (s.type == 1 && device < 0)
            device = i;
    }
    device_output(r, device, circular);
    audio_output_period(r);
}

uint32_t audio_mixer_sink_written(AudioRenderer* r, int sink)
{
    Mixer* m = r->mixer;
    if (!m || sink < 0 || sink >= m->nsink)
        return 0;
    return m->sink_written[sink];
}

void audio_mixer_check_sinks(AudioRenderer* r)
{
    // sink_ring repeats the conditions under which circular_sink gets as far as writing, so the
    // two have to be changed together.
    for (int i = 0; i < r->param.sink_count; i++) {
        CircularSinkParam c;
        if (sink_ring(r->sinks[i], &c))
            audren_client_range(c.address, c.size, 1);
    }
}
