// The 3D reverb (mix effect type 5): a pre-delay line feeding 20 early
// reflections and a four-line feedback delay network, each line with a
// shelving filter and two allpass diffusers. Lines are allocated at creation;
// update and process allocate nothing.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"

namespace {

// Turns a parameter block into ring lengths, tap times and filter coefficients, then runs audio
// through them one frame at a time. Create sizes the rings from the sample rate and ends by
// calling update, which derives the values that process reads. Process pushes once per frame into
// each ring it uses, so the state carries over from block to block. No lock is taken, so update,
// process and free must not overlap on one Reverb3d.
const float kFdnMin[4] = {5, 6, 13, 14};
// Milliseconds, scaled by samples per millisecond: 45.704 at 48 kHz is 2193.8, so 2194 samples.
const float kFdnMax[4] = {45.704f, 82.782f, 149.94f, 271.58f};
const float kAp1Max[4] = {17, 13, 9, 7};
const float kAp2Max[4] = {19, 11, 10, 6};
const float kEarlyTimes[20] = {0.017136f, 0.059154f, 0.16173f, 0.39019f, 0.42526f, 0.45541f, 0.68974f,
                               0.74591f,  0.83384f,  0.8595f,  0,        0.075024f, 0.16879f, 0.2999f,
                               0.33744f,  0.3719f,   0.59901f, 0.71674f, 0.81786f,  0.85166f};
const float kEarlyGains[20] = {0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
                               0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                               0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
// Output channel for each early tap, so entries must stay below the channel count. kTap6 sends
// every second tap to channel 5 and none to channel 3.
const uint8_t kTap2[20] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1};
const uint8_t kTap4[20] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3};
const uint8_t kTap6[20] = {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5};
const uint8_t kTap1[20] = {};

constexpr float kPi = 3.1415927f;

// 1 at or above 0, 0 at or below -5.3, else 10^x.
float clamped_pow10(float x)
{
    if (x >= 0)
        return 1.0f;
    // 10^-5.3 is about 0.000005, treated as silence.
    if (x <= -5.3f)
        return 0.0f;
    return powf(10.0f, x);
}

uint32_t round_u(float x) { return x <= 0 ? 0u : (uint32_t)rintf(x); }

void ring_alloc(Delay& d, uint32_t cap)
{
    // One slot more than cap, so a delay of the full cap still keeps read and write apart. With
    // cap 3, the value written to slot 3 is read three pushes later.
    d.data = (float*)calloc((size_t)cap + 1, sizeof(float));
    if (!d.data)
        rt_fatal("audio: %s", "reverb delay allocation");
    d.cap = cap;
    d.delay = cap;
    d.read = 0;
    d.write = d.delay % (cap + 1);
}

inline float ring_read(const Delay& d) { return d.data[d.read]; }

// Writes at write, then moves both indices on.
inline void ring_push(Delay& d, float v)
{
    d.data[d.write] = v;
    // Both indices wrap after slot cap and move together, which keeps their distance equal to the
    // delay.
    d.write = d.write == d.cap ? 0 : d.write + 1;
    d.read = d.read == d.cap ? 0 : d.read + 1;
}

// The value t samples before the most recent input of a line whose next write
// is at w.
inline float ring_back(const Delay& d, uint32_t w, uint32_t t)
{
    // Signed, because the index can fall below zero: cap 4, w 1, t 3 gives -3, then slot 2 after
    // adding 5. t must not exceed cap.
    int64_t i = (int64_t)w - (int64_t)t - 1;
    if (i < 0)
        i += (int64_t)d.cap + 1;
    return d.data[i];
}

void check(const Reverb3dParam& p)
{
    // Channel counts fit the six-entry frame arrays, the two decay values are divisors, and the
    // 0.4 s limit matches the 400 ms pre-delay ring. NaN in a compared float fails too.
    const bool ok = (p.channels == 1 || p.channels == 2 || p.channels == 4 || p.channels == 6) &&
                    p.sample_rate >= 1000 && p.sample_rate <= 192000 && p.decay_time > 0 && p.hf_decay_ratio > 0 &&
                    p.density >= 0 && p.density <= 100 && p.reflection_delay >= 0 && p.reverb_delay >= 0 &&
                    p.reflection_delay + p.reverb_delay <= 0.4f;
    if (!ok)
        rt_fatal("audio: %s", "invalid reverb3d parameters");
}

}  // namespace

Reverb3d* audio_reverb_create(const Reverb3dParam* p)
{
    check(*p);
    Reverb3d* rv = (Reverb3d*)calloc(1, sizeof(Reverb3d));
    if (!rv)
        rt_fatal("audio: %s", "reverb allocation");
    // Integer division: 44100 Hz counts as 44 samples per millisecond.
    const uint32_t khz = p->sample_rate / 1000;
    const float fk = (float)khz;
    for (int i = 0; i < 4; i++) {
        ring_alloc(rv->fdn[i], round_u(fk * kFdnMax[i]));
        ring_alloc(rv->allpass1[i], round_u(fk * kAp1Max[i]));
        ring_alloc(rv->allpass2[i], round_u(fk * kAp2Max[i]));
    }
    ring_alloc(rv->pre, khz * 400);
    ring_alloc(rv->center, khz * 5);
    audio_reverb_update(rv, p);
    return rv;
}

void audio_reverb_update(Reverb3d* rv, const Reverb3dParam* param)
{
    check(*param);
    const Reverb3dParam& p = *param;
    rv->p = p;
    // Filter memory is cleared but ring contents stay, so an old tail plays on under the new
    // settings.
    memset(rv->history, 0, sizeof rv->history);
    rv->pre_previous = 0;
    const uint32_t khz = p.sample_rate / 1000;
    const float fk = (float)khz;
    const float room = p.room_gain;
    // Gains are in hundredths of a decibel: -2000 gives 0.1, and sums of 0 or more give 1.
    rv->early_gain = clamped_pow10(fminf(room + p.reflections_gain, 5000.0f) / 2000.0f);
    rv->late_gain = clamped_pow10(fminf(room + p.reverb_gain, 5000.0f) / 2000.0f);
    const float hf = clamped_pow10(p.room_hf / 2000.0f);
    // Full high-frequency gain bypasses the low-pass; the formula below would divide by zero.
    if (hf >= 1.0f) {
        rv->pre_gain = 0;
        rv->pre_target = 1;
    } else {
        const float w = cosf(p.hf_reference * 256.0f / (float)p.sample_rate * kPi / 180.0f);
        const float q = 2.0f - 2.0f * hf * w;
        // Smaller root of the quadratic that makes the one-pole filter's power gain equal hf at
        // angle w, with unity gain at zero frequency. For hf 0.5 and w 0.5, a is about 0.382.
        const float a = (q - sqrtf(q * q - 4.0f * (1.0f - hf) * (1.0f - hf))) / (2.0f * (1.0f - hf));
        rv->pre_gain = a;
        rv->pre_target = 1.0f - a;
    }
    const uint32_t rt = round_u((p.reflection_delay + p.reverb_delay) * 1000.0f * fk);
    rv->reflection_time = rt < rv->pre.cap ? rt : rv->pre.cap;
    rv->diffusion = p.diffusion * 0.6f * 0.01f;
    for (int i = 0; i < 4; i++) {
        Delay& f = rv->fdn[i];
        const uint32_t delay = round_u(fk * (kFdnMin[i] + p.density / 100.0f * (kFdnMax[i] - kFdnMin[i])));
        // Reached when an update brings a higher sample rate than the one the rings were sized
        // for.
        if (delay > f.cap)
            rt_fatal("audio: %s", "reverb delay exceeds capacity");
        f.delay = delay;
        f.write = (f.read + delay) % (f.cap + 1);
        const float total = (float)(delay + rv->allpass1[i].delay + rv->allpass2[i].delay);
        // Decibels lost in one trip round the loop, for 60 dB over decay_time: 4800 samples at 48
        // kHz with a 1 s decay lose 6 dB, or 12 dB at high frequencies if the ratio is 0.5.
        const float a = -60.0f * total / ((float)p.sample_rate * p.decay_time);
        const float b = a / p.hf_decay_ratio;
        const float theta = 64.0f * p.hf_reference / (float)p.sample_rate * kPi / 180.0f;
        const float t = cosf(theta) / sinf(theta);
        const float r = clamped_pow10((b - a) / 40.0f);
        // 0.7071 cancels the gain of the mixing matrix in process, whose rows each combine two
        // lines. The resulting shelf passes a decibels at the bottom and, for ratios up to 1, b at
        // the top.
        const float g = 0.7071f * clamped_pow10((a + b) / 40.0f);
        rv->direct[i] = g * (1.0f + r * t) / (t + r);
        rv->current[i] = g * (1.0f - r * t) / (t + r);
        rv->output[i] = (t - r) / (t + r);
    }
    for (int k = 0; k < 20; k++) {
        const uint32_t t =
            round_u((1000.0f * p.reflection_delay + 1000.0f * kEarlyTimes[k] * (0.9998f * p.reverb_delay + 0.02f)) * fk);
        // ring_back needs a time within cap.
        rv->early_time[k] = t < rv->pre.cap ? t : rv->pre.cap;
    }
}

void audio_reverb_process(Reverb3d* rv, const float* const* in, float* const* out, int frames)
{
    const int ch = rv->p.channels;
    const uint8_t* table = ch == 2 ? kTap2 : ch == 4 ? kTap4 : ch == 6 ? kTap6 : kTap1;
    const float dry = rv->p.dry_gain, early = rv->early_gain, late_gain = rv->late_gain;
    const float dif = rv->diffusion;
    for (int j = 0; j < frames; j++) {
        // Inputs are copied before any output is written, so shared buffers cannot spoil channels
        // still to be read.
        float x[6];
        for (int c = 0; c < ch; c++)
            x[c] = in[c][j];
        float o[6] = {};
        const uint32_t w = rv->pre.write;
        // Taps are read before this frame's push, so a time of 0 gives the previous frame's value.
        const float late = ring_back(rv->pre, w, rv->reflection_time);
        for (int k = 0; k < 20; k++) {
            const float v = ring_back(rv->pre, w, rv->early_time[k]) * kEarlyGains[k];
            o[table[k]] += ch == 6 ? v + v : v;
        }
        float s = 0;
        for (int c = 0; c < ch; c++)
            s += x[c];
        rv->pre_previous = rv->pre_previous * rv->pre_gain + rv->pre_target * s;
        ring_push(rv->pre, rv->pre_previous);
        float y[4];
        for (int i = 0; i < 4; i++) {
            const float v = ring_read(rv->fdn[i]);
            y[i] = rv->direct[i] * v + rv->history[i];
            rv->history[i] = rv->current[i] * v + rv->output[i] * y[i];
        }
        // Orthogonal mix of the four lines; with the 0.7071 in the coefficients it adds no energy
        // to the loop.
        const float m[4] = {y[1] + y[2], -y[0] - y[3], y[0] - y[3], y[1] - y[2]};
        float l[4];
        for (int i = 0; i < 4; i++) {
            const float t = m[i] + late_gain * late;
            const float z = ring_read(rv->allpass1[i]);
            // First allpass; the second has the opposite sign and 0.9 of the strength, so
            // diffusion 100 gives 0.6 and -0.54.
            const float u = t - dif * z;
            ring_push(rv->allpass1[i], u);
            const float a1 = z + dif * u;
            const float d2 = -0.9f * dif;
            const float z2 = ring_read(rv->allpass2[i]);
            const float u2 = a1 - d2 * z2;
            ring_push(rv->allpass2[i], u2);
            l[i] = z2 + d2 * u2;
            ring_push(rv->fdn[i], l[i]);
        }
        for (int c = 0; c < ch && c < 4; c++)
            out[c][j] = dry * x[c] + early * o[c] + l[c];
        // Mono has taken only l[0] so far, so a second line is added.
        if (ch == 1)
            out[0][j] += l[1];
        if (ch == 6) {
            out[5][j] = dry * x[5] + early * o[5] + l[3];
            const float centre = ring_read(rv->center);
            ring_push(rv->center, (l[2] - l[3]) * 0.5f);
            out[4][j] += early * o[4] + centre + dry * x[4];
        }
    }
}

void audio_reverb_free(Reverb3d* rv)
{
    if (!rv)
        return;
    // Ring buffers go first, since their pointers live inside rv.
    for (int i = 0; i < 4; i++) {
        free(rv->fdn[i].data);
        free(rv->allpass1[i].data);
        free(rv->allpass2[i].data);
    }
    free(rv->pre.data);
    free(rv->center.data);
    free(rv);
}
