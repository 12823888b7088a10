// The DSP of three mix effects: delay (type 3), standard reverb (type 4) and
// compressor (type 9). States are made and updated by the effect update with
// the renderer lock held and run one period at a time on the render thread;
// every line is allocated at creation, so a period allocates nothing.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"

namespace {

// Does not return, so the checks below need no error path, and code after a failed check never
// sees bad parameters.
[[noreturn]] void dsp_fatal(const char* what) { rt_fatal("audio: %s", what); }

// The record is a plain byte array with no promise of alignment, so it is copied out instead of
// being read through a cast pointer. The array must hold at least sizeof(T) bytes.
template <typename T> T record_of(const uint8_t* bytes)
{
    T v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

// The four layouts the DSP code has tables and branches for; the per-sample arrays hold six
// entries, so a larger count must not get past this check.
bool valid_channels(uint32_t c) { return c == 1 || c == 2 || c == 4 || c == 6; }

// Round to nearest, ties to even (the default rounding mode).
uint32_t round_u(float x) { return x <= 0 ? 0u : (uint32_t)rintf(x); }

// 1 at or above 0, 0 at or below -5.3, else 10^x.
float clamped_pow10(float x)
{
    if (x >= 0)
        return 1.0f;
    // 10^-5.3 is about 0.000005. Below that the gain becomes exactly zero, and the cap at 1 keeps
    // a decay gain from ever amplifying.
    if (x <= -5.3f)
        return 0.0f;
    return powf(10.0f, x);
}

// Makes a zeroed line, so a new effect starts silent. One float more than max is allocated, so
// index max is still inside and a line of length 0 has a slot to read and write. Callers may lower
// count afterwards but must keep it at or below max.
void line_alloc(DelayLine& l, uint32_t max)
{
    l.data = (float*)calloc((size_t)max + 1, sizeof(float));
    if (!l.data)
        dsp_fatal("audio effect delay allocation");
    l.max = max;
    l.count = max;
    l.at = 0;
}

// A length of 0 behaves as 1, which keeps the position at 0 and the modulus in tap_index nonzero.
inline uint32_t line_wrap(const DelayLine& l) { return l.count ? l.count : 1; }

// Code that reads the slot at the position, overwrites it and then advances gets a delay of
// exactly count samples.
inline void line_advance(DelayLine& l)
{
    if (++l.at >= line_wrap(l))
        l.at = 0;
}

// ---- delay --------------------------------------------------------------------------

void delay_check(const AudrenDelayParam& p)
{
    // The rate is in Hz with 14 fraction bits, so 16384000 is 1 kHz and the accepted range is 1 to
    // 192 whole kHz. With delay_max at most 20000 ms, the largest line is 192 * 20000 = 3840000
    // samples, so the products in delay_create cannot overflow.
    if (!valid_channels(p.channels) || p.channels > p.channel_max || p.sample_rate < 16384000u ||
        p.sample_rate >= 193u * 16384000u || p.delay_max > 20000 || p.delay > p.delay_max)
        dsp_fatal("audio delay parameters");
}

void delay_create(AudioEffectDsp* d, const AudrenDelayParam& p)
{
    // Whole kHz times milliseconds gives samples: 48 kHz with a delay of 100 makes count 4800,
    // while the allocation covers delay_max.
    const uint32_t khz = p.sample_rate / 16384000u;
    for (uint32_t c = 0; c < p.channels; c++) {
        DelayLine& l = d->line[c];
        line_alloc(l, khz * p.delay_max);
        const uint32_t count = khz * p.delay;
        l.count = count < l.max ? count : l.max;
    }
}

// The lines were sized from the channel count, rate and delay_max at creation, so a change in
// those is fatal here; the caller must free and create instead. d->p still holds the previous
// record at this point.
void delay_update(AudioEffectDsp* d, const AudrenDelayParam& p)
{
    AudrenDelayParam old;
    memcpy(&old, d->p, sizeof old);
    if (p.channels != d->channels ||
        (old.sample_rate != 0 && (p.sample_rate != old.sample_rate || p.delay_max != old.delay_max)))
        dsp_fatal("audio delay requires reset");
}

// For each sample, reads the oldest value of every line, mixes feedback from the channel's own
// line and its neighbours, low-passes the sum into the line, and outputs the old value plus the
// dry input. Gains are taken from the stored record, so an update takes effect at the next period.
void delay_process(AudioEffectDsp* d, const float* const* in, float* const* out, int frames)
{
    AudrenDelayParam p;
    memcpy(&p, d->p, sizeof p);
    const int ch = (int)d->channels;
    const float fb = (float)p.feedback / 16384.0f, sp = (float)p.spread / 16384.0f;
    // Gains have 14 fraction bits, so 16384 is 1.0. Spread moves feedback from the own line to the
    // neighbours while the total stays fb * 0.98: feedback 0.5 and spread 0.25 give self 0.3675
    // and cross 0.1225, the latter halved when two neighbours contribute.
    const float self = fb * (1.0f - sp) * 0.98f;
    const float cross = fb * sp * 0.98f / (ch <= 2 ? 1.0f : 2.0f);
    // The factor 0.95 holds the pole of the one-pole filter below 1 for a raw value up to 16384,
    // so the filter cannot freeze on its history.
    const float lp = (float)p.lowpass / 16384.0f * 0.95f;
    const float in_gain = (float)p.in_gain / 16384.0f, out_gain = (float)p.out_gain / 16384.0f;
    const float dry = (float)p.dry_gain / 16384.0f;
    // The two lines that feed each channel besides its own. With four channels, 0 hears 1 and 2
    // but not 3 directly. In the six-channel table row 3 is not read, because channel 3 takes only
    // its own feedback.
    static const int pair4[4][2] = {{1, 2}, {0, 3}, {0, 3}, {1, 2}};
    static const int pair6[6][2] = {{2, 4}, {2, 5}, {0, 1}, {3, 3}, {0, 5}, {1, 4}};
    for (int j = 0; j < frames; j++) {
        float x[6], tap[6];
        // Every input and tap is read before anything is written, since the cross feedback needs
        // the old values of all lines and an output buffer may be one of the inputs.
        for (int c = 0; c < ch; c++) {
            x[c] = in[c][j] * 64.0f;
            tap[c] = d->line[c].data[d->line[c].at];
        }
        for (int c = 0; c < ch; c++) {
            // A channel with no neighbours uses the plain feedback gain, without spread or the
            // 0.98 factor.
            const bool lone = ch == 1 || (ch == 6 && c == 3);
            float f = tap[c] * (lone ? fb : self);
            if (ch == 2)
                f += cross * tap[1 - c];
            else if (ch == 4)
                f += cross * (tap[pair4[c][0]] + tap[pair4[c][1]]);
            else if (ch == 6 && c != 3)
                f += cross * (tap[pair6[c][0]] + tap[pair6[c][1]]);
            const float y = in_gain * x[c] + f;
            const float w = (1.0f - lp) * y + lp * d->history[c];
            d->history[c] = w;
            DelayLine& l = d->line[c];
            // Overwrites the slot whose old value was just used as the tap, so this must come
            // after the read and before the advance.
            l.data[l.at] = w;
            line_advance(l);
            out[c][j] = (out_gain * tap[c] + dry * x[c]) / 64.0f;
        }
    }
}

// ---- standard reverb ----------------------------------------------------------------

const float kFdnTime[4][4] = {
    {53.9532470703125f, 79.19256591796875f, 116.23876953125f, 130.61529541015625f},
    {53.9532470703125f, 79.19256591796875f, 116.23876953125f, 170.61529541015625f},
    {5, 10, 5, 10},
    {47.03f, 71, 103, 170},
};
const float kDecayTime[4][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}};
// Delays in ms of the ten early taps, by early_mode. The last mode also has all gains zero below,
// so it produces no early part.
const float kEarlyTime[5][10] = {
    {0, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12.0f},
    {0, 11.8f, 5.5f, 11.2f, 10.4f, 38.1f, 22.2f, 29.6f, 21.2f, 24.8f},
    {0, 41.5f, 20.5f, 41.3f, 0, 29.5f, 33.8f, 45.2f, 46.8f, 0},
    {33.1f, 43.3f, 22.8f, 37.9f, 14.9f, 35.3f, 17.9f, 34.2f, 0, 43.3f},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const float kEarlyGain[5][10] = {
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
    {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0},
    {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.80f, 0.77f, 0.76f, 0.65f},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// Extra delay in ms before the late part, by early_mode; the record's pre_delay is added to it.
const float kPreTime[5] = {12.5f, 40, 50, 50, 0};
// The output each early tap goes to, indexed by channel count; the empty rows are counts that
// valid_channels refuses. With six channels no tap names output 5, which gets the sum of all taps
// instead.
const uint8_t kTapChannel[7][10] = {
    {},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
    {},
    {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
    {},
    {0, 0, 1, 1, 4, 4, 2, 2, 3, 3},
};

void reverb_check(const AudrenReverbParam& p)
{
    // Here the rate is in kHz with 14 fraction bits, unlike the delay's: 16384 is 1 kHz and
    // 3145728 is 192 kHz. The modes index tables, and decay and hf_decay are divisors, hence the
    // lower bounds.
    if (!valid_channels(p.channels) || p.channels > p.channel_max || p.sample_rate < 16384 ||
        p.sample_rate > 3145728 || p.early_mode < 0 || p.early_mode > 4 || p.late_mode < 0 || p.late_mode > 3 ||
        p.decay < 1 || p.hf_decay < 1 || p.pre_delay < 0)
        dsp_fatal("audio standard reverb parameters");
}

void reverb_coefficients(AudioEffectDsp* d, const AudrenReverbParam& p)
{
    const int khz = p.sample_rate >> 14;
    const float fk = (float)khz;
    const float pre = (float)p.pre_delay / 16384.0f, eg = (float)p.early_gain / 16384.0f;
    const uint32_t max8 = d->line[8].max;
    for (int k = 0; k < 10; k++) {
        uint32_t t = round_u((kEarlyTime[p.early_mode][k] + pre) * fk);
        // Taps are read before the current sample is stored, so a distance of 1 is the newest
        // stored one. 3.5 ms at 48 kHz with no pre-delay is 168 samples, kept as 169.
        d->early_time[k] = (t < max8 ? t : max8) + 1;
        float g = eg * kEarlyGain[p.early_mode][k];
        if (p.channels == 2 && (k == 4 || k == 5))
            g *= 0.5f;
        d->early_gain[k] = g;
    }
    const uint32_t pt = round_u((kPreTime[p.early_mode] + pre) * fk);
    d->pre_time = pt < max8 ? pt : max8;
    // The coefficient of the four all-pass stages: 0.6 with no coloration, 0 at full coloration.
    d->decay_rate = 0.6f * (1.0f - (float)p.coloration / 16384.0f);
    // The angle is in degrees and is turned into radians: 1280 / 48 is about 26.7 degrees at 48
    // kHz. It is the step per sample of a tone near 3.56 kHz, where the high-frequency damping
    // below is fitted.
    const float w = cosf((1280.0f / fk) * 0.017453292f);
    const float big_t = fk * (float)p.decay / 16384.0f;
    const float h = (16384.0f / (float)p.hf_decay - 1.0f) * 2.0f / 100.0f;
    for (int k = 0; k < 4; k++) {
        DelayLine& a = d->line[k];
        DelayLine& b = d->line[4 + k];
        const uint32_t ca = round_u(fk * kFdnTime[p.late_mode][k]);
        const uint32_t cb = round_u(fk * kDecayTime[p.late_mode][k]);
        a.count = ca < a.max ? ca : a.max;
        b.count = cb < b.max ? cb : b.max;
        // The new lengths may be shorter than the old positions, so both lines restart at 0.
        a.at = b.at = 0;
        // Scaled so that the loop loses 60 dB in the decay time. At 48 kHz with decay 16384 (1
        // second) and 4800 samples in the loop, e is -300 and g is 10^-0.3, about 0.5, or 6 dB for
        // a tenth of a second.
        const float e = -3.0f * (float)(a.count + b.count) / big_t;
        float lpa = 0;
        if ((float)p.hf_decay / 16384.0f < 0.995f) {
            const float pw = clamped_pow10((e / 10.0f) * h);
            // At pw equal to 1 the formula below would divide by zero; no damping is needed then,
            // so the pole stays 0.
            if (pw < 1.0f) {
                const float q = 2.0f - 2.0f * pw * w;
                // The pole for which a one-pole low-pass has power gain pw at the angle above. The
                // quadratic's two roots multiply to 1, so the smaller one is taken to keep the
                // filter stable.
                lpa = (q - sqrtf(q * q - 4.0f * (1.0f - pw) * (1.0f - pw))) / (2.0f * (1.0f - pw));
            }
        }
        const float g = clamped_pow10(e / 1000.0f);
        // The factor (1 - lpa) gives the filter unit gain at zero frequency, and 0.7071 offsets
        // the mixing step in reverb_process, where each result adds two values.
        d->direct[k] = (1.0f - lpa) * g * 0.7071f;
        // Despite its name this holds the filter's feedback coefficient; the previous sample is in
        // history.
        d->previous[k] = lpa;
        d->history[k] = 0;
    }
}

void reverb_create(AudioEffectDsp* d, const AudrenReverbParam& p, int revision)
{
    const uint32_t khz = (uint32_t)p.sample_rate >> 14;
    const float fk = (float)khz;
    line_alloc(d->line[0], round_u(fk * 53.953247f));
    line_alloc(d->line[1], round_u(fk * 79.192566f));
    line_alloc(d->line[2], round_u(fk * 116.23877f));
    line_alloc(d->line[3], round_u(fk * 170.6153f));
    line_alloc(d->line[4], khz * 7);
    line_alloc(d->line[5], khz * 9);
    line_alloc(d->line[6], khz * 13);
    line_alloc(d->line[7], khz * 17);
    line_alloc(d->line[8], khz * (revision < 3 ? 150 : 350));
    line_alloc(d->line[9], khz * 5);
    reverb_coefficients(d, p);
}

void reverb_update(AudioEffectDsp* d, const AudrenReverbParam& p)
{
    if (p.channels != d->channels)
        dsp_fatal("audio reverb requires reset");
    reverb_check(p);
    // With any other status the derived coefficients stay as they are, but the gains that
    // reverb_process reads from the stored record still change.
    if (p.status == 0 || p.status == 1)
        reverb_coefficients(d, p);
}

// Index (at - back) mod count of line 8, checked against its allocation.
inline uint32_t tap_index(const DelayLine& l, int64_t at, int64_t back)
{
    const int64_t n = l.count ? l.count : 1;
    // The remainder takes the sign of its left operand, so a negative one is lifted by n: at 2,
    // back 5 and n 10 give -3, then 7.
    int64_t i = (at - back) % n;
    if (i < 0)
        i += n;
    if (i > (int64_t)l.max)
        dsp_fatal("audio effect delay tap bounds");
    return (uint32_t)i;
}

void reverb_process(AudioEffectDsp* d, const float* const* in, float* const* out, int frames)
{
    AudrenReverbParam p;
    memcpy(&p, d->p, sizeof p);
    const int ch = (int)d->channels;
    const float dr = d->decay_rate;
    const float reverb_gain = (float)p.reverb_gain / 16384.0f, late_gain = (float)p.late_gain / 16384.0f;
    const float out_gain = (float)p.out_gain / 16384.0f, dry = (float)p.dry_gain / 16384.0f;
    const uint8_t* table = kTapChannel[ch];
    DelayLine& l8 = d->line[8];
    DelayLine& l9 = d->line[9];
    for (int j = 0; j < frames; j++) {
        float x[6];
        for (int c = 0; c < ch; c++)
            x[c] = in[c][j] * 64.0f;
        float o[6] = {};
        for (int k = 0; k < 10; k++) {
            const float v = l8.data[tap_index(l8, l8.at, d->early_time[k])] * d->early_gain[k];
            o[table[k]] += v;
            if (ch == 6)
                o[5] += v;
        }
        // Output 5 has collected all ten taps, so it is scaled down to a fifth.
        if (ch == 6)
            o[5] *= 0.2f;
        float s = 0;
        for (int c = 0; c < ch; c++)
            s += x[c] * reverb_gain;
        l8.data[l8.at] = s;
        line_advance(l8);
        const uint32_t n8 = line_wrap(l8);
        const uint32_t back = d->pre_time < n8 - 1 ? d->pre_time : n8 - 1;
        const float late = l8.data[tap_index(l8, (int64_t)l8.at + 1, back)] * late_gain;
        float y[4];
        for (int k = 0; k < 4; k++) {
            y[k] = d->previous[k] * d->history[k] + d->direct[k] * d->line[k].data[d->line[k].at];
            d->history[k] = y[k];
        }
        // A rotation of the four loop signals. Its rows are orthogonal with two entries of plus or
        // minus 1 each, so together with the 0.7071 in direct it adds no energy; changing a sign
        // can make the loop grow.
        const float m[4] = {y[1] + y[2], -y[0] - y[3], y[0] - y[3], y[1] - y[2]};
        float res[4];
        for (int k = 0; k < 4; k++) {
            DelayLine& a = d->line[4 + k];
            DelayLine& f = d->line[k];
            const float t = late + m[k];
            const float z = a.data[a.at];
            // An all-pass stage: it smears the signal in time but passes all frequencies with
            // equal gain, so the decay stays set by the loop gains.
            const float u = t - dr * z;
            a.data[a.at] = u;
            res[k] = z + dr * u;
            f.data[f.at] = res[k];
            line_advance(a);
            line_advance(f);
        }
        if (ch == 1) {
            o[0] += res[0] + res[1] + res[2] + res[3];
        } else if (ch == 2) {
            o[0] += res[2] + res[0];
            o[1] += res[3] + res[1];
        } else {
            for (int k = 0; k < 4; k++)
                o[k] += res[k];
            if (ch == 6) {
                o[5] += res[3];
                // Output 4 gets half the difference of two loop signals 5 ms late, 240 samples at
                // 48 kHz.
                const float z = l9.data[l9.at];
                l9.data[l9.at] = (res[2] - res[3]) * 0.5f;
                line_advance(l9);
                o[4] += z;
            }
        }
        for (int c = 0; c < ch; c++)
            out[c][j] = (o[c] * out_gain + x[c] * dry) / 64.0f;
    }
}

// ---- compressor ---------------------------------------------------------------------

void compressor_check(const AudrenCompressorParam& p)
{
    // Written so that NaN fails, as every comparison with NaN is false.
    auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    if (!valid_channels(p.channels) || p.channels > p.channel_max || !isfinite(p.threshold) ||
        !isfinite(p.ratio) || !(p.ratio > 0.0f) || !unit(p.input_gain) || !unit(p.attack) || !unit(p.release) ||
        !isfinite(p.output_gain))
        dsp_fatal("audio compressor parameters");
}

void compressor_coefficients(AudioEffectDsp* d, const AudrenCompressorParam& p)
{
    d->last_alpha = p.attack;
    // Automatic make-up gain in dB: ratio 4 and threshold -20 give -0.75 * -20 * 0.5 - 3 = 4.5 dB,
    // added to the requested output gain before it becomes a factor.
    d->makeup = p.makeup ? ((1.0f / p.ratio - 1.0f) * p.threshold * 0.5f - 3.0f) : 0.0f;
    d->output_gain = powf(10.0f, (p.output_gain + d->makeup) / 20.0f);
}

void compressor_update(AudioEffectDsp* d, const AudrenCompressorParam& p)
{
    if (p.channels != d->channels)
        dsp_fatal("audio compressor requires reset");
    compressor_check(p);
    if (p.status == 0 || p.status == 1)
        compressor_coefficients(d, p);
}

void compressor_process(AudioEffectDsp* d, const float* const* in, float* const* out, int frames)
{
    AudrenCompressorParam p;
    memcpy(&p, d->p, sizeof p);
    const int ch = (int)d->channels;
    // The flag is read from the stored record, so while it is set every period starts its
    // statistics afresh.
    if (p.reset_statistics) {
        d->stats_min = 1.0f;
        d->stats_mean = 0;
        for (float& s : d->stats_last)
            s = 0;
    }
    const float inv = 1.0f / p.ratio;
    const float t = p.threshold;
    for (int j = 0; j < frames; j++) {
        float x[6];
        float pw = 0;
        for (int c = 0; c < ch; c++) {
            x[c] = in[c][j];
            pw += x[c] * x[c];
        }
        pw /= (float)ch;
        // input_gain acts as a smoothing factor for the mean square, not as a gain on the signal.
        d->input_mean += (pw - d->input_mean) * p.input_gain;
        // The floor of 1e-10 keeps silence at -100 dB instead of taking the logarithm of zero.
        const float level = 10.0f * log10f(d->input_mean > 1e-10f ? d->input_mean : 1e-10f);
        float g;
        if (level < t - 1.5f) {
            g = 1.0f;
        } else if (level >= t + 1.5f) {
            // Above the knee, ratio 4 and a level 8 dB over the threshold give 8 * -0.75 = -6 dB,
            // a factor of about 0.5.
            g = powf(10.0f, (level - t) * (inv - 1.0f) / 20.0f);
        } else {
            const float e = level - t + 1.5f;
            // The 3 dB wide knee meets both neighbours: no reduction at its lower end, and at its
            // upper end 9 / 6 = 1.5 times (1 - inv) dB, the same as the straight line gives there.
            g = powf(10.0f, -(e * e) * (1.0f - inv) / 6.0f / 20.0f);
        }
        // A fall in gain of more than 0.08 selects attack and a rise of more than 0.08 selects
        // release. Smaller moves keep the last factor, so ripple does not switch between them; the
        // reference follows only once the smoothed gain is within 0.001 of the target.
        const float diff = d->last_target - g;
        float alpha;
        if (diff > 0.08f) {
            alpha = p.attack;
            d->last_target = g;
        } else if (diff < -0.08f) {
            alpha = p.release;
            d->last_target = g;
        } else {
            alpha = d->last_alpha;
            if (fabsf(d->gain_mean - g) < 0.001f)
                d->last_target = g;
        }
        d->gain_mean += (g - d->gain_mean) * alpha;
        d->last_alpha = alpha;
        const float gain = d->gain_mean * d->output_gain;
        for (int c = 0; c < ch; c++) {
            out[c][j] = x[c] * gain;
            d->stats_last[c] = fabsf(x[c]);
        }
        if (gain < d->stats_min)
            d->stats_min = gain;
        // Despite its name this keeps the largest per-sample mean square since the last reset, not
        // an average.
        if (pw > d->stats_mean)
            d->stats_mean = pw;
    }
}

}  // namespace

// Checks the record, then builds a state the caller owns and must release with audio_effect_free.
// The record must be at least as long as d->p, because that whole array is copied whatever the
// type.
AudioEffectDsp* audio_effect_create(uint32_t type, const uint8_t* record, int revision)
{
    if (type != 3 && type != 4 && type != 9)
        dsp_fatal("audio effect DSP type");
    if (type == 3)
        delay_check(record_of<AudrenDelayParam>(record));
    else if (type == 4)
        reverb_check(record_of<AudrenReverbParam>(record));
    else
        compressor_check(record_of<AudrenCompressorParam>(record));
    // Zeroed memory leaves the line pointers null, so audio_effect_free can walk all lines even
    // for a type that allocates few or none.
    AudioEffectDsp* d = (AudioEffectDsp*)calloc(1, sizeof(AudioEffectDsp));
    if (!d)
        dsp_fatal("audio effect allocation");
    d->type = type;
    d->revision = revision < 0 ? 0u : (uint32_t)revision;
    d->gain_mean = d->last_target = d->stats_min = 1.0f;
    memcpy(d->p, record, sizeof d->p);
    if (type == 3) {
        AudrenDelayParam p;
        memcpy(&p, record, sizeof p);
        delay_create(d, p);
        d->channels = p.channels;
    } else if (type == 4) {
        AudrenReverbParam p;
        memcpy(&p, record, sizeof p);
        d->channels = p.channels;
        reverb_create(d, p, revision);
    } else {
        AudrenCompressorParam p;
        memcpy(&p, record, sizeof p);
        d->channels = p.channels;
        // A new state takes its coefficients whatever the record's status.
        compressor_coefficients(d, p);
    }
    return d;
}

// The record is read as the type given at creation, so a change of type needs a new state.
void audio_effect_update(AudioEffectDsp* d, const uint8_t* record)
{
    if (d->type == 3) {
        AudrenDelayParam p;
        memcpy(&p, record, sizeof p);
        delay_update(d, p);
    } else if (d->type == 4) {
        AudrenReverbParam p;
        memcpy(&p, record, sizeof p);
        reverb_update(d, p);
    } else {
        AudrenCompressorParam p;
        memcpy(&p, record, sizeof p);
        compressor_update(d, p);
    }
    // Stored last, because delay_update compares the new record with the old one in d->p.
    memcpy(d->p, record, sizeof d->p);
}

void audio_effect_process(AudioEffectDsp* d, const float* const* in, float* const* out, int frames)
{
    if (d->type == 3)
        delay_process(d, in, out, frames);
    else if (d->type == 4)
        reverb_process(d, in, out, frames);
    else
        compressor_process(d, in, out, frames);
}

void audio_effect_free(AudioEffectDsp* d)
{
    if (!d)
        return;
    for (DelayLine& l : d->line)
        free(l.data);
    free(d);
}

void audio_effect_statistics(const AudioEffectDsp* d, uint8_t* out, uint32_t bytes)
{
    // The result takes 32 bytes: two floats, then six channel values from byte 8. In any other
    // case the output is left untouched.
    if (!d || d->type != 9 || bytes < 32)
        return;
    memcpy(out, &d->stats_mean, 4);
    memcpy(out + 4, &d->stats_min, 4);
    memcpy(out + 8, d->stats_last, sizeof d->stats_last);
}
