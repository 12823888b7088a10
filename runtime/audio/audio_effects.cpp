// Effects: the host state of each effect, kept in line with the game's effect
// records after every update, and the effects of one mix run on its buffers
// each period in the game's order: buffer mix, auxiliary send/return, delay,
// standard reverb, 3D reverb, biquad, limiter, capture and compressor.
//
// Everything here runs with the renderer lock held: the update from the
// game's thread, mix_effects from the render thread. States are (re)built at
// update; a period allocates only when a 3D reverb is (re)built.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"

namespace {

[[noreturn]] void fx_fatal(const char* what) { rt_fatal("audio: %s", what); }

template <typename T> T record_of(const uint8_t* bytes)
{
    T v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

// The revision number of a revision word; 0 below "0".
int rev_number(uint32_t word)
{
    const int n = audren_rev_number(word);
    return n < 0 ? 0 : n;
}

// Slot in the record's index lists for each DSP channel when the six-channel order differs: DSP
// channel 2 takes slot 4 and channel 4 takes slot 2.
const int kSixMap[6] = {0, 1, 4, 5, 2, 3};

// The shape fields the rebuild rules compare; the three DSP records share the
// layout of their first 16 bytes.
struct DspShape {
    uint16_t channels;
    uint8_t status;
    // Used only for equality between two records of one type, since the delay's rate is scaled
    // differently from the reverb's; delay_max is 0 for types without one.
    uint32_t sample_rate, delay_max;
};

DspShape shape_of(uint32_t type, const uint8_t* rec)
{
    DspShape s{};
    if (type == 3) {
        const auto p = record_of<AudrenDelayParam>(rec);
        s = {p.channels, p.status, p.sample_rate, p.delay_max};
    } else if (type == 4) {
        const auto p = record_of<AudrenReverbParam>(rec);
        s = {p.channels, p.status, (uint32_t)p.sample_rate, 0};
    } else {
        const auto p = record_of<AudrenCompressorParam>(rec);
        s = {p.channels, p.status, (uint32_t)p.sample_rate, 0};
    }
    return s;
}

// Must catch every change that the DSP's update functions treat as fatal, above all the channel
// count, so that the state is freed and created anew instead. Status 0 forces a rebuild even when
// nothing else differs.
bool dsp_needs_rebuild(uint32_t type, const uint8_t* rec, const uint8_t* old)
{
    const DspShape n = shape_of(type, rec), o = shape_of(type, old);
    if (n.status == 0 || n.channels != o.channels)
        return true;
    if (type == 4)
        return n.sample_rate != o.sample_rate;
    if (type == 3)
        return n.delay_max != o.delay_max || n.sample_rate != o.sample_rate;
    return false;
}

// Keeps the running state only while the shape is unchanged, the status is not 0 and a line
// exists; otherwise it starts over. A disabled limiter gets no line, so enabling it later comes
// through here again and allocates one.
void update_limiter(EffectState& e, const AudrenEffectIn& in)
{
    const auto p = record_of<AudrenLimiterParam>(in.specific);
    const bool keep = !in.is_new && e.delay && p.status != 0 && (int)p.channels == e.channels &&
                      p.delay_max == e.delay_max;
    if (!keep) {
        free(e.delay);
        e.delay = nullptr;
        e.channels = p.channels;
        e.delay_max = p.delay_max;
        for (int c = 0; c < 6; c++) {
            e.detector[c] = e.peak[c] = 0;
            e.position[c] = 0;
            // A gain of 1 means no reduction, so a fresh limiter starts open.
            e.compression[c] = e.minimum[c] = 1.0f;
        }
        if (in.enabled) {
            // Checked before the values size the allocation; the fields may be signed and come
            // straight from the record.
            if (p.channels < 1 || p.channels > 6 || p.delay_max < 1 || p.delay_max > 192000)
                fx_fatal("limiter delay dimensions");
            // One row of delay_max samples per channel; run_limiter finds a channel's row with the
            // same stride.
            e.delay = (float*)calloc((size_t)p.channels * (size_t)p.delay_max, sizeof(float));
            if (!e.delay)
                fx_fatal("limiter delay allocation");
        }
    }
    // Separate from the rebuild, so the game can clear the statistics without disturbing the
    // delayed sound.
    if (p.statistics_reset)
        for (int c = 0; c < 6; c++) {
            e.peak[c] = 0;
            e.minimum[c] = 1.0f;
        }
}

// ---- running -----------------------------------------------------------------------

struct MixView {
    Mixer* m;
    int first;                    // the mix's first buffer
    int count;                    // its buffer_count
    float* at(int k, const char* fatal) const
    {
        // Both limits matter: the index must lie in this mix's own range, and the resulting buffer
        // inside the mixer's allocation.
        if (k < 0 || k >= count || first + k < 0 || first + k >= m->nbuf)
            fx_fatal(fatal);
        return m->buf + (size_t)(first + k) * (size_t)m->frame;
    }
};

// The buffers of an effect channel c of n channels, with the six-channel map
// when asked for.
void channel_buffers(const MixView& v, const uint8_t* input, const uint8_t* output, int n, bool map,
                     const char* fatal, float** in, float** out)
{
    for (int c = 0; c < n; c++) {
        const int k = map && n == 6 ? kSixMap[c] : c;
        in[c] = v.at(input[k], fatal);
        out[c] = v.at(output[k], fatal);
    }
}

void copy_through(const MixView& v, float* const* in, float* const* out, int n)
{
    // What a disabled effect does: its input still reaches its output. Equal pointers are skipped
    // because memcpy must not be given overlapping memory.
    for (int c = 0; c < n; c++)
        if (in[c] != out[c])
            memcpy(out[c], in[c], sizeof(float) * (size_t)v.m->frame);
}

// x 32768 truncated toward zero and saturated; NaN gives 0, and so does an
// infinity when infinite_zero is set.
int32_t to_fixed(float x, bool infinite_zero)
{
    const double d = (double)x * 32768.0;
    if (isnan(d) || (infinite_zero && isinf(d)))
        return 0;
    // Out-of-range values are caught before the cast, as converting them to int32_t would be
    // undefined.
    if (d >= 2147483647.0)
        return 2147483647;
    if (d <= -2147483648.0)
        return (int32_t)-2147483648LL;
    return (int32_t)d;
}

uint32_t* info_block(uint64_t address, uint32_t capacity)
{
    // A block is a 128-byte header, 32 words, followed by capacity samples of 4 bytes: 4800
    // samples make 19328 bytes. That is why the callers find the samples at word 32.
    return (uint32_t*)audren_guest(address, 128 + 4 * (uint64_t)capacity);
}

// Adds n to word w in unsigned arithmetic relative to base: a sum that would
// pass base becomes base - 1.
void add_saturating(uint32_t* words, int w, int base, uint32_t n)
{
    // The distance wraps correctly even when the word is numerically below the base. With base
    // 100, word 50 and n 240 the sum would pass the base, so the word becomes 99, the largest
    // distance possible.
    const uint32_t rel = words[w] - words[base];
    if ((uint64_t)rel + n > 0xFFFFFFFFull)
        words[w] = words[base] - 1;
    else
        words[w] += n;
}

// Adds to the outputs rather than replacing them. Entries run in order, so one may read a buffer
// that an earlier entry has already changed.
void run_buffer_mix(const MixView& v, const AudrenEffectIn& e)
{
    if (!e.enabled)
        return;
    const auto p = record_of<AudrenBufferMixParam>(e.specific);
    if (p.count > 24)
        fx_fatal("buffer-mix effect count");
    const int frame = v.m->frame;
    for (uint32_t k = 0; k < p.count; k++) {
        const float* in = v.at(p.input[k], "buffer-mix effect index");
        float* out = v.at(p.output[k], "buffer-mix effect index");
        const float vol = p.volume[k];
        // Each contribution is rounded up to a whole step of 1/32768 before it is added: 1.5 steps
        // become 2, and -1.5 become -1.
        for (int j = 0; j < frame; j++)
            out[j] += ceilf(vol * (32768.0f * in[j])) / 32768.0f;
    }
}

// Sends the input buffers to a ring in guest memory and fills the outputs from a second ring. The
// send position is word 17 of the send block and the return position word 16 of the return block;
// both count samples, and the channels lie one after another, a frame each.
void run_aux(const MixView& v, const AudrenEffectIn& e)
{
    const auto p = record_of<AudrenAuxParam>(e.specific);
    // Leaves the mix untouched when a block is not set. It also keeps a capacity of 0 away from
    // the modulo below.
    if (!p.send_info || !p.return_info || !p.capacity || !p.channels)
        return;
    if (p.channels > 24 || p.capacity > 16777216)
        fx_fatal("auxiliary effect dimensions");
    uint32_t* send = info_block(p.send_info, p.capacity);
    uint32_t* ret = info_block(p.return_info, p.capacity);
    int32_t* send_s = (int32_t*)(send + 32);
    const int32_t* ret_s = (const int32_t*)(ret + 32);
    const uint64_t frame = (uint64_t)v.m->frame, cap = p.capacity;
    const char* fatal = "auxiliary effect mix buffer";
    if (!e.enabled) {
        for (uint32_t c = 0; c < p.channels; c++) {
            float* in = v.at(p.input[c], fatal);
            float* out = v.at(p.output[c], fatal);
            if (in != out)
                memcpy(out, in, sizeof(float) * frame);
        }
        // A disabled effect also rewinds its rings, so enabling it again starts from position 0.
        for (uint32_t* b : {send, ret})
            b[16] = b[17] = b[19] = 0;
        return;
    }
    // Read once before the loop, so all channels of this period are placed from the same start.
    const uint64_t wpos = send[17], rpos = ret[16];
    bool wrote = false, read = false;
    for (uint32_t c = 0; c < p.channels; c++) {
        float* in = v.at(p.input[c], fatal);
        float* out = v.at(p.output[c], fatal);
        wrote = c * frame + wpos <= cap;
        read = c * frame + rpos <= cap;
        for (uint64_t j = 0; j < frame; j++) {
            // The input buffer itself takes the rounded value, so later readers of it hear what
            // was sent. This loop ends before the output is filled, because both may be the same
            // buffer.
            const int32_t s = to_fixed(in[j], false);
            in[j] = (float)s / 32768.0f;
            if (wrote)
                send_s[(c * frame + wpos + j) % cap] = s;
        }
        // When the channel's block cannot be read the output is silence, not the input.
        for (uint64_t j = 0; j < frame; j++)
            out[j] = read ? (float)ret_s[(c * frame + rpos + j) % cap] / 32768.0f : 0.0f;
    }
    const uint64_t n = frame * p.channels;
    // After the loop the flags are those of the last channel, whose offset is the largest, so the
    // position moves only if every channel passed the test.
    if (wrote)
        send[17] = (uint32_t)((wpos + n) % cap);
    if (read)
        ret[16] = (uint32_t)((rpos + n) % cap);
}

// Like the send half of run_aux, but with no return and with running sample counts in the header.
// The mix keeps its sound apart from the rounding to 1/32768 steps.
void run_capture(const MixView& v, const AudrenEffectIn& e)
{
    const auto p = record_of<AudrenAuxParam>(e.specific);
    if (!p.send_info || !p.capacity || !p.channels)
        return;
    if (p.channels > 24 || p.capacity > 16777216)
        fx_fatal("capture effect dimensions");
    uint32_t* w = info_block(p.send_info, p.capacity);
    if (!e.enabled) {
        w[16] = w[17] = w[19] = 0;
        return;
    }
    int32_t* samples = (int32_t*)(w + 32);
    const uint64_t frame = (uint64_t)v.m->frame, cap = p.capacity, pos = w[17];
    const uint32_t n = (uint32_t)(frame * p.channels);
    for (uint32_t c = 0; c < p.channels; c++) {
        float* in = v.at(p.input[c], "capture effect input buffer");
        const bool store = c * frame + pos <= cap;
        for (uint64_t j = 0; j < frame; j++) {
            // An infinity is stored as silence here, where the auxiliary send saturates it.
            const int32_t s = to_fixed(in[j], true);
            in[j] = (float)s / 32768.0f;
            if (store)
                samples[(c * frame + pos + j) % cap] = s;
        }
    }
    // The test of the last channel, which has the highest offset, so positions and counts move
    // only when all channels were stored.
    if ((p.channels - 1) * frame + pos <= cap) {
        // Must look at word 19 before it grows below: word 18 rises only when word 19 was already
        // at least a full capacity ahead of word 3.
        if (w[19] - w[3] >= p.capacity)
            add_saturating(w, 18, 2, n);
        w[17] = (uint32_t)((pos + n) % cap);
        add_saturating(w, 19, 3, n);
    }
}

// A second-order filter with two state values per channel, carried from one period to the next in
// biquad_z. The denominator terms are added, so the coefficients must already have the sign that
// suits this.
void run_biquad(EffectState& s, float* const* in, float* const* out, int n, int frame)
{
    const float b0 = s.numerator[0], b1 = s.numerator[1], b2 = s.numerator[2];
    const float a1 = s.denominator[0], a2 = s.denominator[1];
    for (int c = 0; c < n; c++) {
        float z0 = s.biquad_z[c][0], z1 = s.biquad_z[c][1];
        for (int j = 0; j < frame; j++) {
            const float x = in[c][j];
            const float y = b0 * x + z0;
            z0 = b1 * x + a1 * y + z1;
            z1 = b2 * x + a2 * y;
            out[c][j] = y;
        }
        s.biquad_z[c][0] = z0;
        s.biquad_z[c][1] = z1;
    }
}

// Tracks the level of each channel, derives a gain that brings it under the threshold, and applies
// that gain to the sample from delay_min samples earlier. The gain therefore begins to fall before
// the loud sample leaves the line.
void run_limiter(EffectState& s, const AudrenLimiterParam& p, float* const* in, float* const* out, int n, int frame)
{
    // The range tests are negated so that NaN also fails. The ring uses delay_min slots of a row
    // that is delay_max long, so the first must not exceed the second, nor the second differ from
    // the allocated size.
    if (!s.delay || p.delay_min <= 0 || !(p.attack >= 0 && p.attack <= 1) || !(p.release >= 0 && p.release <= 1) ||
        p.delay_min > p.delay_max || p.delay_max != s.delay_max || n > s.channels)
        fx_fatal("limiter parameters");
    for (int c = 0; c < n; c++) {
        float* line = s.delay + (size_t)c * (size_t)s.delay_max;
        for (int j = 0; j < frame; j++) {
            const float x = p.input_gain * (1.0000305f * in[c][j]);
            const float level = fabsf(x);
            s.detector[c] += (level > s.detector[c] ? p.attack : p.release) * (level - s.detector[c]);
            // With threshold 0.5 and a tracked level of 0.8 the target gain is 0.625; at or below
            // the threshold it is 1.
            const float g = s.detector[c] > p.threshold ? p.threshold / s.detector[c] : 1.0f;
            // A second smoothing, now of the gain: attack applies while it falls and release while
            // it recovers, the reverse direction of the level above.
            s.compression[c] += (g < s.compression[c] ? p.attack : p.release) * (g - s.compression[c]);
            float& slot = line[s.position[c]];
            // Uses the old content of the slot before the new sample replaces it on the next line.
            out[c][j] = 0.9999695f * (p.output_gain * (s.compression[c] * slot));
            slot = x;
            s.position[c] = (s.position[c] + 1) % p.delay_min;
            if (p.statistics_enabled) {
                if (!(s.peak[c] >= level))
                    s.peak[c] = level;
                if (!(s.minimum[c] <= s.compression[c]))
                    s.minimum[c] = s.compression[c];
            }
        }
    }
}

// Runs one effect on the buffers of its mix. An enabled effect with an unusable channel count is
// fatal, a disabled one is ignored, and a valid disabled one passes its input through. The count
// must be checked before channel_buffers, because the pointer arrays hold six entries.
void run_effect(AudioRenderer* r, const MixView& v, int i)
{
    Mixer* m = r->mixer;
    const AudrenEffectIn& e = r->effects[i];
    EffectState& s = m->effect[i];
    const uint32_t type = e.type;
    const int rev = rev_number(r->revision);
    const int frame = m->frame;
    float* in[6];
    float* out[6];
    switch (type) {
    case 1:
        run_buffer_mix(v, e);
        return;
    case 2:
        run_aux(v, e);
        return;
    case 8:
        run_capture(v, e);
        return;
    case 3:
    case 4:
    case 9: {
        const DspShape sh = shape_of(type, e.specific);
        const int n = sh.channels;
        const bool valid = n >= 1 && n <= 6;
        if (!valid) {
            if (e.enabled)
                fx_fatal("audio DSP effect channels");
            return;
        }
        // Whether the record's six channels need reordering depends on type and revision: the
        // delay below 11, the standard reverb from 11 on, the compressor not at all.
        const bool map = (type == 3 && rev < 11) || (type == 4 && rev >= 11);
        const auto p = record_of<AudrenDelayParam>(e.specific);  // input and output lie alike in all three
        channel_buffers(v, p.input, p.output, n, map, "audio DSP effect buffer index", in, out);
        if (!e.enabled) {
            copy_through(v, in, out, n);
            return;
        }
        // States are built by audio_mixer_update_effects and not here, so an enabled effect
        // without one means the update was skipped or the record changed since.
        if (!s.dsp)
            fx_fatal("audio DSP effect state missing");
        if ((int)s.dsp->channels != n)
            fx_fatal("audio DSP effect channels");
        audio_effect_process(s.dsp, in, out, frame);
        return;
    }
    case 5: {
        Reverb3dParam p;
        // Taken from the copy made at the update, which is the one the pending flag refers to.
        memcpy(&p, s.param, sizeof p);
        const int n = p.channels;
        if (n != 1 && n != 2 && n != 4 && n != 6) {
            if (e.enabled)
                fx_fatal("audio reverb channel count");
            return;
        }
        channel_buffers(v, p.input, p.output, n, rev >= 11, "audio reverb buffer index", in, out);
        if (!e.enabled) {
            copy_through(v, in, out, n);
            return;
        }
        // Built at first use on the render thread. Creation already takes the current parameters,
        // so the pending flag is cleared on both paths.
        if (!s.reverb)
            s.reverb = audio_reverb_create(&p);
        else if (s.pending)
            audio_reverb_update(s.reverb, &p);
        s.pending = 0;
        audio_reverb_process(s.reverb, in, out, frame);
        return;
    }
    case 6: {
        const int n = s.biquad_channels;
        if (n < 1 || n > 6) {
            if (e.enabled)
                fx_fatal("audio DSP effect channels");
            return;
        }
        const auto p = record_of<AudrenBiquadEffectV1>(e.specific);  // input and output lie alike in both
        channel_buffers(v, p.input, p.output, n, false, "audio DSP effect buffer index", in, out);
        if (!e.enabled)
            copy_through(v, in, out, n);
        else
            run_biquad(s, in, out, n, frame);
        return;
    }
    case 7: {
        const auto p = record_of<AudrenLimiterParam>(e.specific);
        const int n = p.channels;
        if (n < 1 || n > 6) {
            if (e.enabled)
                fx_fatal("limiter channel count");
            return;
        }
        channel_buffers(v, p.input, p.output, n, false, "limiter mix buffer", in, out);
        if (!e.enabled)
            copy_through(v, in, out, n);
        else
            run_limiter(s, p, in, out, n, frame);
        return;
    }
    default:
        // One bit per type limits the log to a single line for each; types above 31 have no bit,
        // and shifting that far would be undefined.
        if (type <= 31 && e.enabled && !(m->effect_reported & (1u << type))) {
            m->effect_reported |= 1u << type;
            rt_log("audio: effect type %u not implemented", type);
        }
        return;
    }
}

}  // namespace

namespace {

// The info blocks an auxiliary (type 2) or capture (type 8) effect writes each
// period, on the conditions run_aux and run_capture use them, checked against
// the guest memory map when the update names them.
void check_info_blocks(const AudrenEffectIn& in)
{
    if (in.type != 2 && in.type != 8)
        return;
    const auto p = record_of<AudrenAuxParam>(in.specific);
    if (!p.send_info || !p.capacity || !p.channels || p.channels > 24 || p.capacity > 16777216)
        return;
    if (in.type == 2 && !p.return_info)
        return;
    const uint64_t bytes = 128 + 4 * (uint64_t)p.capacity;
    audren_client_range(p.send_info, bytes, 1);
    if (in.type == 2)
        audren_client_range(p.return_info, bytes, 1);
}

}  // namespace

// Brings each host state in line with the game's record. For each effect the order matters: drop
// state of another type, compare with the stored previous record, update or build, and only then
// overwrite the stored copy.
void audio_mixer_update_effects(AudioRenderer* r)
{
    // Done ahead of the mixer test, so the guest ranges are checked even when there is no mixer.
    for (int i = 0; i < r->param.effect_count; i++)
        check_info_blocks(r->effects[i]);
    Mixer* m = r->mixer;
    if (!m)
        return;
    const int rev = rev_number(r->revision);
    const int n = r->param.effect_count < m->neffect ? r->param.effect_count : m->neffect;
    for (int i = 0; i < n; i++) {
        const AudrenEffectIn& in = r->effects[i];
        EffectState& e = m->effect[i];
        const uint32_t type = in.type;
        // Comes first because the stored record would otherwise be read as the wrong type by
        // dsp_needs_rebuild, and an old filter history would leak into a new effect.
        if (in.is_new || type != e.type) {
            audio_effect_free(e.dsp);
            e.dsp = nullptr;
            memset(e.biquad_z, 0, sizeof e.biquad_z);
        }
        if (type == 3 || type == 4 || type == 9) {
            if (e.dsp && dsp_needs_rebuild(type, in.specific, e.wire)) {
                audio_effect_free(e.dsp);
                e.dsp = nullptr;
            }
            // A disabled effect whose shape did not change keeps its state without being updated,
            // so its tail is still there when it is enabled again.
            if (in.enabled && shape_of(type, in.specific).channels != 0) {
                if (e.dsp)
                    audio_effect_update(e.dsp, in.specific);
                else
                    e.dsp = audio_effect_create(type, in.specific, rev);
            }
        } else if (e.dsp) {
            audio_effect_free(e.dsp);
            e.dsp = nullptr;
        }
        if (type == 6) {
            uint8_t channels, status;
            // From revision 15 the record holds float coefficients; before that they have 14
            // fraction bits, so 8192 stands for 0.5.
            if (rev >= 15) {
                const auto p = record_of<AudrenBiquadEffectV2>(in.specific);
                memcpy(e.numerator, p.numerator, sizeof e.numerator);
                memcpy(e.denominator, p.denominator, sizeof e.denominator);
                channels = p.channels;
                status = p.status;
            } else {
                const auto p = record_of<AudrenBiquadEffectV1>(in.specific);
                for (int k = 0; k < 3; k++)
                    e.numerator[k] = (float)p.numerator[k] / 16384.0f;
                for (int k = 0; k < 2; k++)
                    e.denominator[k] = (float)p.denominator[k] / 16384.0f;
                channels = p.channels;
                status = p.status;
            }
            e.biquad_channels = channels;
            // Clearing the history restarts the filter from silence. Status 1 does so only below
            // revision 6; later revisions keep the history, so a coefficient change runs on
            // smoothly.
            if (status == 0 || (status == 1 && rev < 6))
                memset(e.biquad_z, 0, sizeof e.biquad_z);
            if (in.enabled && (channels < 1 || channels > 6))
                fx_fatal("biquad effect channel count");
        }
        e.type = type;
        memcpy(e.wire, in.specific, sizeof e.wire);
        // Only an existing 3D reverb that is not new keeps its state. Otherwise run_effect builds
        // one at the next period it runs.
        if (type != 5 || in.is_new) {
            audio_reverb_free(e.reverb);
            e.reverb = nullptr;
            e.pending = 1;
        }
        if (type == 7) {
            update_limiter(e, in);
        } else if (e.delay) {
            // The effect is no longer a limiter, so its line is released here; update_limiter is
            // not called for other types.
            free(e.delay);
            e.delay = nullptr;
        }
        if (type == 5) {
            const auto p = record_of<Reverb3dParam>(in.specific);
            Reverb3dParam old;
            memcpy(&old, e.param, sizeof old);
            // A different rate needs a new state, which run_effect creates from the parameters
            // stored below.
            if (e.reverb && p.sample_rate != old.sample_rate) {
                audio_reverb_free(e.reverb);
                e.reverb = nullptr;
            }
            // Compared before the copy is replaced. Any change in the first 72 bytes, or status 0
            // or 1, makes the render thread apply the parameters before its next run.
            if (memcmp(in.specific, e.param, 72) != 0 || p.status == 0 || p.status == 1)
                e.pending = 1;
            memcpy(e.param, in.specific, sizeof e.param);
        }
    }
}

void audio_mixer_effect_result(AudioRenderer* r, int effect, uint8_t* out, uint32_t size)
{
    Mixer* m = r->mixer;
    if (!m || effect < 0 || effect >= m->neffect || effect >= r->param.effect_count)
        return;
    const EffectState& e = m->effect[effect];
    // The limiter's result is 48 bytes: six peak levels, then from byte 24 the six lowest gains.
    // Too small an output, or a type without statistics, leaves the output untouched.
    if (e.type == 7 && size >= 48) {
        memcpy(out, e.peak, sizeof e.peak);
        memcpy(out + 24, e.minimum, sizeof e.minimum);
    } else if (e.type == 9) {
        audio_effect_statistics(e.dsp, out, size);
    }
}

// Collects the effects of one mix, sorted by their order value, and runs them one after another on
// the mix's buffers. Mix numbers run from 0 to submix_count inclusive.
void mix_effects(AudioRenderer* r, int mix)
{
    Mixer* m = r->mixer;
    if (!m || mix < 0 || mix > r->param.submix_count)
        return;
    const int n = r->param.effect_count < m->neffect ? r->param.effect_count : m->neffect;
    int count = 0;
    for (int i = 0; i < n; i++) {
        const AudrenEffectIn& e = r->effects[i];
        if (e.type == 0 || e.mix_id != mix)
            continue;
        int at = count++;
        // Insertion sort into the mixer's own array, so nothing is allocated. Orders 2, 0, 1 for
        // effects 0, 1, 2 give the sequence 1, 2, 0; the strict comparison leaves equal orders in
        // index order.
        while (at > 0 && r->effects[m->effect_order[at - 1]].order > e.order) {
            m->effect_order[at] = m->effect_order[at - 1];
            at--;
        }
        m->effect_order[at] = i;
    }
    if (count == 0)
        return;
    // The feedback lines of the reverbs and the delay decay into the
    // denormal range, where every operation is many times slower: the
    // effects run with denormals flushed to zero (inputs and results).
    const unsigned int csr = _mm_getcsr();
    // Bit 0x8000 flushes denormal results and bit 0x0040 treats denormal inputs as zero; the other
    // bits, such as the rounding mode that rintf relies on, stay as they were.
    _mm_setcsr(csr | 0x8040u);
    const MixView v{m, m->offset[mix], r->mixes[mix].buffer_count};
    for (int k = 0; k < count; k++)
        run_effect(r, v, m->effect_order[k]);
    // The control word belongs to the thread, so it is put back for whatever runs on it next.
    _mm_setcsr(csr);
}

// Releases what the effects own but not the effect array itself. The pointers are cleared so that
// a later update or a second call does not meet freed memory.
void audio_mixer_free_effects(Mixer* m)
{
    for (int i = 0; i < m->neffect; i++) {
        EffectState& e = m->effect[i];
        audio_effect_free(e.dsp);
        audio_reverb_free(e.reverb);
        free(e.delay);
        e.dsp = nullptr;
        e.reverb = nullptr;
        e.delay = nullptr;
    }
}
