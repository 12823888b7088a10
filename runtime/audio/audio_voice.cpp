// Voices: the host record of each voice slot, the buffer queues the render
// thread keeps around each period, the sample reader (PCM of every width,
// float and mono DSP-ADPCM with its decoder cache), the linear resampler, the
// voice biquads and the voice's sends into its mix or splitter.
//
// Guest ranges: a wave buffer is checked against the client-buffer rule once,
// when it becomes playable; the ADPCM coefficient table once per voice and
// period and a loop context when it is read. The per-sample reads only check
// against the buffer's own size.
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "audio/audio_internal.h"
#include "core/base/host.h"

namespace {

bool loops_forever(const AudrenWaveBuffer& b) { return b.loop && b.loop_count < 0; }

// The cursor of one period's read through a voice's queue.
struct Walk {
    const ServerVoice* v;
    uint32_t index;
    uint64_t offset;
    int32_t loops;
    uint8_t valid[4];
    int ended;
    int16_t h1, h2;
    int32_t abuf;
    uint64_t aat;
    uint64_t aaddr;
    uint64_t max_skip;
    const int16_t* coef;          // the ADPCM pairs (16 values), null when the voice has none
    AdpcmRestart* restart;        // the voice's last long restart of the decoder
    uint64_t* decoded;            // the mixer's count of decoded samples
};

// Drops the walk's current slot, then the empty ones after it.
void walk_drop(Walk& w)
{
    const ServerVoice& v = *w.v;
    bool eos = v.buffers[w.index].end_of_stream != 0;
    w.valid[w.index] = 0;
    w.offset = 0;
    w.loops = 0;
    w.index = (w.index + 1) & 3;
    if (eos) {
        w.ended = 1;
        return;
    }
    while (w.valid[w.index] && audio_buffer_empty(v.buffers[w.index]) && !loops_forever(v.buffers[w.index])) {
        eos = v.buffers[w.index].end_of_stream != 0;
        w.valid[w.index] = 0;
        w.index = (w.index + 1) & 3;
        if (eos) {
            w.ended = 1;
            return;
        }
    }
}

void walk_step(Walk& w)
{
    if (w.ended)
        return;
    if (!w.valid[w.index]) {
        w.ended = 1;
        return;
    }
    const AudrenWaveBuffer& b = w.v->buffers[w.index];
    w.offset++;
    const int64_t len = (int64_t)b.end - (int64_t)b.start;
    if ((int64_t)w.offset < len)
        return;
    if (b.loop && (b.loop_count < 0 || w.loops < b.loop_count)) {
        // Saturating: a short buffer looping forever passes 2^31 loops.
        if (w.loops < INT32_MAX)
            w.loops++;
        w.offset = b.start < b.loop_start && b.loop_start < b.end ? (uint64_t)((int64_t)b.loop_start - b.start) : 0;
        return;
    }
    walk_drop(w);
}

// Decodes ADPCM sample i of buffer b into the walk's history.
void adpcm_next(Walk& w, const AudrenWaveBuffer& b, uint64_t i)
{
    const uint64_t f = i / 14;
    if (f * 8 + 8 > b.size)
        return;
    const uint8_t* p = (const uint8_t*)(uintptr_t)b.address + f * 8;
    const int scale = p[0] & 15, pair = (p[0] >> 4) & 7;
    const int k = (int)(i % 14);
    const int code = k % 2 == 0 ? p[1 + k / 2] >> 4 : p[1 + k / 2] & 15;
    const int64_t n = code >= 8 ? code - 16 : code;
    const int64_t c0 = w.coef[2 * pair], c1 = w.coef[2 * pair + 1];
    int64_t s = ((n * ((int64_t)1 << scale)) * 2048 + c0 * w.h1 + c1 * w.h2 + 1024) >> 11;
    s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
    w.h2 = w.h1;
    w.h1 = (int16_t)s;
    ++*w.decoded;
}

// A restart this long or longer is remembered (a loop's wrap to a loop start
// deep in its buffer); shorter ones cost less than the comparison.
constexpr uint64_t kRestartRemembered = 64;

// Decodes from the restart point (w.aat, w.h1, w.h2) through sample pos of b.
// A long restart that repeats one before it (the same buffer, coefficients,
// first sample and history: every wrap of a loop, whose decoder state at the
// loop's start is the same each time) continues from the state the earlier
// one reached; the result is the same as decoding sample by sample.
void adpcm_restart(Walk& w, const AudrenWaveBuffer& b, int64_t pos)
{
    if ((uint64_t)pos + 1 < w.aat + kRestartRemembered) {
        for (; w.aat <= (uint64_t)pos; w.aat++)
            adpcm_next(w, b, w.aat);
        return;
    }
    AdpcmRestart& r = *w.restart;
    if (r.valid && r.address == b.address && r.size == b.size && r.from == w.aat && r.in_h1 == w.h1 &&
        r.in_h2 == w.h2 && r.to <= (uint64_t)pos + 1 && memcmp(r.coef, w.coef, sizeof r.coef) == 0) {
        w.aat = r.to;
        w.h1 = r.out_h1;
        w.h2 = r.out_h2;
    } else {
        r.address = b.address;
        r.size = b.size;
        r.from = w.aat;
        r.in_h1 = w.h1;
        r.in_h2 = w.h2;
        memcpy(r.coef, w.coef, sizeof r.coef);
        for (; w.aat <= (uint64_t)pos; w.aat++)
            adpcm_next(w, b, w.aat);
        r.to = w.aat;
        r.out_h1 = w.h1;
        r.out_h2 = w.h2;
        r.valid = 1;
    }
    for (; w.aat <= (uint64_t)pos; w.aat++)
        adpcm_next(w, b, w.aat);
}

float adpcm_at(Walk& w, const AudrenWaveBuffer& b, int64_t pos)
{
    const bool reuse = w.abuf == (int32_t)w.index && w.aaddr == b.address && w.aat <= (uint64_t)pos + 2;
    if (!reuse) {
        const uint64_t start = b.start > 0 ? (uint64_t)b.start : 0;
        if (b.context_address != 0 && b.context_size >= 6) {
            const uint8_t* ctx = (const uint8_t*)audren_guest(b.context_address, 6);
            memcpy(&w.h1, ctx + 2, 2);
            memcpy(&w.h2, ctx + 4, 2);
            w.aat = start;
        } else {
            if (w.abuf >= 0 && w.abuf < 4 && w.abuf != (int32_t)w.index) {
                // An empty buffer has no rest to decode (its address may be 0).
                const AudrenWaveBuffer& pb = w.v->buffers[w.abuf];
                if (pb.address == w.aaddr && !audio_buffer_empty(pb) && pb.end > 0 && w.aat < (uint64_t)pb.end &&
                    (uint64_t)pb.end - w.aat <= w.max_skip)
                    for (; w.aat < (uint64_t)pb.end; w.aat++)
                        adpcm_next(w, pb, w.aat);
            }
            w.aat = start / 14 * 14;
        }
        w.abuf = (int32_t)w.index;
        w.aaddr = b.address;
        adpcm_restart(w, b, pos);
    }
    for (; w.aat <= (uint64_t)pos; w.aat++)
        adpcm_next(w, b, w.aat);
    return (float)(w.aat == (uint64_t)pos + 1 ? w.h1 : w.h2) / 32768.0f;
}

float sample_at(Walk& w, uint32_t c)
{
    if (w.ended || !w.valid[w.index])
        return 0;
    const ServerVoice& v = *w.v;
    const AudrenWaveBuffer& b = v.buffers[w.index];
    // An empty buffer that loops forever stays playable without its range
    // ever being checked: it has no samples, so nothing is read there.
    if (audio_buffer_empty(b))
        return 0;
    const int64_t pos = (int64_t)w.offset + b.start;
    if (pos < 0)
        return 0;
    const uint32_t nch = v.in.channel_count;
    static constexpr uint8_t kWidth[7] = {0, 1, 2, 3, 4, 4, 0};
    const uint8_t fmt = v.in.sample_format;
    if (fmt >= 1 && fmt <= 5) {
        if (c >= nch)
            return 0;
        const uint64_t wd = kWidth[fmt];
        const uint64_t at = wd * ((uint64_t)pos * nch + c);
        if (at + wd > b.size)
            return 0;
        const uint8_t* p = (const uint8_t*)(uintptr_t)b.address + at;
        switch (fmt) {
        case 1:
            return (float)(int8_t)p[0] / 128.0f;
        case 2: {
            int16_t s;
            memcpy(&s, p, 2);
            return (float)s / 32768.0f;
        }
        case 3: {
            const int32_t s = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
            return (float)s / 8388608.0f;
        }
        case 4: {
            int32_t s;
            memcpy(&s, p, 4);
            return (float)((double)s / 2147483648.0);
        }
        default: {
            float s;
            memcpy(&s, p, 4);
            return s;
        }
        }
    }
    if (fmt == 6 && nch == 1 && c == 0 && w.coef)
        return adpcm_at(w, b, pos);
    return 0;
}

template <class T, int kShift>
float pcm_value(const uint8_t* p)
{
    T s;
    memcpy(&s, p, sizeof s);
    return (float)s / (float)(1 << kShift);
}

// The read positions of a span, frame after frame: whole samples past the
// first and the fraction between them, as the walk's double sums give them
// (f += step, then the whole part taken off: exact, so only the sum rounds).
// Where the fraction and the step are both multiples of one power of two
// that a 64-bit integer holds, the sums run in that fixed point instead:
// exactly the same values, with the double sum's rounding to 53 significant
// bits (to even) done on the integer where it can happen at all. The double
// sum takes the rest.
// Frames a span steps at a time (at most 256: see Stepper::run_exact).
constexpr int kSpanBlock = 256;

struct Stepper {
    double f, step;
    uint64_t at = 0;
    bool fixed = false, rounds = false;
    int q = 0;
    uint64_t fx = 0, sx = 0, mask = 0;
    double unit = 0;

    Stepper(double f0, double s) : f(f0), step(s)
    {
        int ex = 0;
        frexp(1.0 + step, &ex);     // every sum f + step < 2^ex
        q = 62 - ex;
        if (q < 1 || !(f0 >= 0 && f0 < 1) || !(step > 0))
            return;
        const double sd = ldexp(step, q), fd = ldexp(f0, q);
        if (sd != floor(sd) || fd != floor(fd) || sd >= 0x1p63)
            return;
        sx = (uint64_t)sd;
        fx = (uint64_t)fd;
        // Every sum stays a multiple of 2^tz; below 2^(53 + tz) it is exact.
        // Then the fixed point needs only q - tz fraction bits (at most 52),
        // and a block's positions f + x step stand in 64 bits unwrapped.
        const int tz = __builtin_ctzll(fx ? sx | fx : sx);
        rounds = q + ex > 53 + tz;
        if (!rounds) {
            const int drop = tz < q ? tz : q;
            sx >>= drop;
            fx >>= drop;
            q -= drop;
        }
        mask = ((uint64_t)1 << q) - 1;
        unit = ldexp(1.0, -q);
        fixed = true;
    }
    // Frames [x, n) of a block without rounding: position v + x s, whole part
    // above bit q, fraction below (under 2^52: its double is exact). With
    // n <= 256, v < 2^q and s < 2^53 the positions stay below 2^62.
    static void run_exact(int x, int n, uint64_t v, uint64_t s, uint64_t m, int q, double u, uint64_t a, double* fs,
                          uint32_t* ats)
    {
#ifdef __AVX2__
        const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll), vm = _mm256_set1_epi64x((long long)m),
                      va = _mm256_set1_epi64x((long long)a), step4 = _mm256_set1_epi64x((long long)(4 * s)),
                      low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        const __m128i shift = _mm_cvtsi32_si128(q);
        const __m256d two52 = _mm256_set1_pd(0x1p52), vu = _mm256_set1_pd(u);
        __m256i pos = _mm256_setr_epi64x((long long)(v + (uint64_t)x * s), (long long)(v + (uint64_t)(x + 1) * s),
                                         (long long)(v + (uint64_t)(x + 2) * s), (long long)(v + (uint64_t)(x + 3) * s));
        for (; x + 4 <= n; x += 4) {
            const __m256d f = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(pos, vm), magic)), two52);
            _mm256_storeu_pd(fs + x, _mm256_mul_pd(f, vu));
            const __m256i whole = _mm256_add_epi64(va, _mm256_srl_epi64(pos, shift));
            _mm_storeu_si128((__m128i*)(ats + x), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(whole, low)));
            pos = _mm256_add_epi64(pos, step4);
        }
#endif
        for (; x < n; x++) {
            const uint64_t pos = v + (uint64_t)x * s;
            fs[x] = (double)(int64_t)(pos & m) * u;
            ats[x] = (uint32_t)(a + (pos >> q));
        }
    }
    // The members go to locals: the stores to fs and ats would otherwise
    // make the compiler reload them every frame.
    void run(int n, double* fs, uint32_t* ats)
    {
        if (fixed) {
            const uint64_t s = sx, m = mask;
            const double u = unit;
            const int sh = q;
            uint64_t a = at, v = fx;
            if (!rounds) {
                run_exact(0, n, v, s, m, sh, u, a, fs, ats);
                const uint64_t end = v + (uint64_t)n * s;
                a += end >> sh;
                v = end & m;
            } else {
                for (int x = 0; x < n; x++) {
                    fs[x] = (double)(int64_t)v * u;
                    ats[x] = (uint32_t)a;
                    v += s;
                    const int len = 64 - __builtin_clzll(v);
                    if (len > 53) {
                        const int drop = len - 53;
                        const uint64_t rest = v & (((uint64_t)1 << drop) - 1), half = (uint64_t)1 << (drop - 1);
                        uint64_t top = v >> drop;
                        top += rest > half || (rest == half && (top & 1));
                        v = top << drop;
                    }
                    a += v >> sh;
                    v &= m;
                }
            }
            at = a;
            fx = v;
        } else {
            const double st = step;
            double g = f;
            uint64_t a = at;
            for (int x = 0; x < n; x++) {
                fs[x] = g;
                ats[x] = (uint32_t)a;
                g += st;
                const double whole = floor(g);
                g -= whole;
                a += (uint64_t)(int64_t)whole;
            }
            at = a;
            f = g;
        }
    }
};

// The walk's interpolation of one frame: the two samples as floats, their
// difference in float, the product with the fraction and the sum in double.
inline float lerp(float s0, float s1, double f) { return (float)((double)s0 + (double)(s1 - s0) * f); }

#ifdef __AVX2__
// lerp on eight frames: s0 and s1 as floats; the same operations lane by
// lane (no fused multiply-add: the product rounds before the sum).
inline void lerp8(__m256 s0, __m256 s1, const double* fs, float* out)
{
    const __m256 d = _mm256_sub_ps(s1, s0);
    const __m256d lo = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(s0)),
                                     _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), _mm256_loadu_pd(fs)));
    const __m256d hi =
        _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(s0, 1)),
                      _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), _mm256_loadu_pd(fs + 4)));
    _mm256_storeu_ps(out, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
}

inline __m256 i16_to_float(__m256i v) { return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 32768.0f)); }
#endif

// Mono 16-bit samples s: out[x] interpolates s[ats[x]] and s[ats[x] + 1].
void lerp_mono16(const int16_t* s, const uint32_t* ats, const double* fs, int n, float* out)
{
    int x = 0;
#ifdef __AVX2__
    for (; x + 8 <= n; x += 8) {
        // One 32-bit read holds both neighbours: s0 below, s1 above.
        const __m256i pair = _mm256_i32gather_epi32((const int*)s, _mm256_loadu_si256((const __m256i*)(ats + x)), 2);
        const __m256 s0 = i16_to_float(_mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16));
        const __m256 s1 = i16_to_float(_mm256_srai_epi32(pair, 16));
        lerp8(s0, s1, fs + x, out + x);
    }
#endif
    for (; x < n; x++)
        out[x] = lerp((float)s[ats[x]] / 32768.0f, (float)s[ats[x] + 1] / 32768.0f, fs[x]);
}

// Interleaved stereo 16-bit samples s: out0 and out1 interpolate frames
// ats[x] and ats[x] + 1 of their channel.
void lerp_stereo16(const int16_t* s, const uint32_t* ats, const double* fs, int n, float* out0, float* out1)
{
    int x = 0;
#ifdef __AVX2__
    for (; x + 8 <= n; x += 8) {
        // One 32-bit read holds a frame: the first channel below, the second above.
        const __m256i at = _mm256_slli_epi32(_mm256_loadu_si256((const __m256i*)(ats + x)), 1);
        const __m256i f0 = _mm256_i32gather_epi32((const int*)s, at, 2);
        const __m256i f1 = _mm256_i32gather_epi32((const int*)(s + 2), at, 2);
        lerp8(i16_to_float(_mm256_srai_epi32(_mm256_slli_epi32(f0, 16), 16)),
              i16_to_float(_mm256_srai_epi32(_mm256_slli_epi32(f1, 16), 16)), fs + x, out0 + x);
        lerp8(i16_to_float(_mm256_srai_epi32(f0, 16)), i16_to_float(_mm256_srai_epi32(f1, 16)), fs + x, out1 + x);
    }
#endif
    for (; x < n; x++) {
        const int16_t* p = s + 2 * (size_t)ats[x];
        out0[x] = lerp((float)p[0] / 32768.0f, (float)p[2] / 32768.0f, fs[x]);
        out1[x] = lerp((float)p[1] / 32768.0f, (float)p[3] / 32768.0f, fs[x]);
    }
}

// One channel of nch-channel interleaved samples of type T (16-bit or float)
// from s (already at the channel): frames ats[x] and ats[x] + 1.
template <typename T>
void lerp_channel(const uint8_t* s, uint32_t nch, const uint32_t* ats, const double* fs, int n, float* out)
{
    const uint64_t stride = nch * sizeof(T);
    int x = 0;
#ifdef __AVX2__
    if constexpr (sizeof(T) == 4) {
        const __m256i k = _mm256_set1_epi32((int)nch);
        for (; x + 8 <= n; x += 8) {
            const __m256i at = _mm256_mullo_epi32(_mm256_loadu_si256((const __m256i*)(ats + x)), k);
            const __m256 s0 = _mm256_i32gather_ps((const float*)s, at, 4);
            const __m256 s1 = _mm256_i32gather_ps((const float*)s, _mm256_add_epi32(at, k), 4);
            lerp8(s0, s1, fs + x, out + x);
        }
    }
#endif
    for (; x < n; x++) {
        const uint8_t* p = s + ats[x] * stride;
        float s0, s1;
        if constexpr (sizeof(T) == 4) {
            memcpy(&s0, p, 4);
            memcpy(&s1, p + stride, 4);
        } else {
            s0 = pcm_value<int16_t, 15>(p);
            s1 = pcm_value<int16_t, 15>(p + stride);
        }
        out[x] = lerp(s0, s1, fs[x]);
    }
}

// The period of a PCM16 or float voice whose samples all lie inside its
// current buffer (no end, loop or size within reach): the same reads,
// interpolation and stepping as the sample-by-sample walk, without it.
// Returns 0 when the period needs the walk.
bool pcm_span(Mixer* m, const Walk& w, double step, double frac)
{
    const ServerVoice& v = *w.v;
    const uint8_t fmt = v.in.sample_format;
    if ((fmt != 2 && fmt != 5) || w.ended || !w.valid[w.index])
        return false;
    const AudrenWaveBuffer& b = v.buffers[w.index];
    if (audio_buffer_empty(b))
        return false;
    const int64_t len = (int64_t)b.end - (int64_t)b.start;
    const int64_t first = (int64_t)w.offset + b.start;
    // The last sample read: the walk advances at most ceil(frame x step) + 1
    // and reads one beyond.
    const int64_t reach = (int64_t)ceil((double)m->frame * step + frac) + 2;
    const uint64_t nch = v.in.channel_count, width = fmt == 2 ? 2 : 4;
    if (first < 0 || (int64_t)w.offset + reach >= len ||
        (uint64_t)(first + reach + 1) * nch * width > b.size)
        return false;
    // Offsets from the first frame are 32-bit in the block loops.
    if ((uint64_t)reach * nch >= 0x40000000u)
        return false;
    const uint8_t* base = (const uint8_t*)(uintptr_t)b.address + (uint64_t)first * nch * width;
    const int frame = m->frame;
    // The positions do not depend on the channel: one pass finds them for a
    // block of frames, then each channel interpolates.
    double fs[kSpanBlock];
    uint32_t ats[kSpanBlock];
    Stepper st(frac, step);
    for (int x0 = 0; x0 < frame; x0 += kSpanBlock) {
        const int n = frame - x0 < kSpanBlock ? frame - x0 : kSpanBlock;
        st.run(n, fs, ats);
        if (fmt == 2 && nch == 1) {
            lerp_mono16((const int16_t*)base, ats, fs, n, m->voice_scratch[0] + x0);
        } else if (fmt == 2 && nch == 2) {
            lerp_stereo16((const int16_t*)base, ats, fs, n, m->voice_scratch[0] + x0, m->voice_scratch[1] + x0);
        } else {
            for (uint64_t c = 0; c < nch; c++) {
                if (fmt == 2)
                    lerp_channel<int16_t>(base + c * width, (uint32_t)nch, ats, fs, n, m->voice_scratch[c] + x0);
                else
                    lerp_channel<float>(base + c * width, (uint32_t)nch, ats, fs, n, m->voice_scratch[c] + x0);
            }
        }
    }
    return true;
}

// Decodes ADPCM samples [from, to] of the frames at data through the history
// h1, h2 (the same arithmetic as adpcm_next); sample i goes to out[i - from]
// when out is given. Every frame read lies inside the buffer's size.
void adpcm_run(const uint8_t* data, const int16_t* coef, uint64_t from, uint64_t to, int16_t& h1, int16_t& h2,
               int16_t* out)
{
    int64_t y1 = h1, y2 = h2;
    for (uint64_t i = from; i <= to;) {
        const uint8_t* p = data + i / 14 * 8;
        const int k0 = (int)(i % 14);
        const int k1 = to - i < (uint64_t)(14 - k0) ? k0 + (int)(to - i) + 1 : 14;
        const int scale = p[0] & 15, pair = (p[0] >> 4) & 7;
        const int64_t c0 = coef[2 * pair], c1 = coef[2 * pair + 1];
        for (int k = k0; k < k1; k++) {
            const int code = k % 2 == 0 ? p[1 + k / 2] >> 4 : p[1 + k / 2] & 15;
            const int64_t n = code >= 8 ? code - 16 : code;
            int64_t s = ((n * ((int64_t)1 << scale)) * 2048 + c0 * y1 + c1 * y2 + 1024) >> 11;
            s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
            y2 = y1;
            y1 = s;
            if (out)
                *out++ = (int16_t)s;
        }
        i += (uint64_t)(k1 - k0);
    }
    h1 = (int16_t)y1;
    h2 = (int16_t)y2;
}

constexpr int kAdpcmSpan = 4096;

// The period of a mono DSP-ADPCM voice whose reads all lie inside its current
// buffer and whose decoder cache already stands on that buffer at or before
// the first read: the samples the walk would decode one by one, decoded in
// frames into a small buffer, then the same interpolation as PCM. The cache
// ends where the walk leaves it (just past the last sample read). Returns 0
// when the period needs the walk.
bool adpcm_span(Mixer* m, Walk& w, double step, double frac)
{
    const ServerVoice& v = *w.v;
    if (v.in.sample_format != 6 || v.in.channel_count != 1 || !w.coef || w.ended || !w.valid[w.index])
        return false;
    const AudrenWaveBuffer& b = v.buffers[w.index];
    if (audio_buffer_empty(b))
        return false;
    const int64_t len = (int64_t)b.end - (int64_t)b.start;
    const int64_t first = (int64_t)w.offset + b.start;
    const int64_t reach = (int64_t)ceil((double)m->frame * step + frac) + 2;
    if (first < 0 || (int64_t)w.offset + reach >= len || reach > kAdpcmSpan)
        return false;
    if (w.abuf != (int32_t)w.index || w.aaddr != b.address || w.aat > (uint64_t)first + 2)
        return false;
    if (((uint64_t)(first + reach) / 14 + 1) * 8 > b.size)
        return false;
    const uint8_t* data = (const uint8_t*)(uintptr_t)b.address;
    const uint64_t p0 = (uint64_t)first;
    int16_t d[kAdpcmSpan + 2];    // d[k]: sample p0 + k
    int16_t h1 = w.h1, h2 = w.h2;
    uint64_t done = w.aat;        // the next sample to decode
    if (done == p0 + 2) {
        d[0] = h2;
        d[1] = h1;
    } else if (done == p0 + 1) {
        d[0] = h1;
    } else {
        if (done < p0) {
            adpcm_run(data, w.coef, done, p0 - 1, h1, h2, nullptr);
            m->adpcm_decoded += p0 - done;
        }
        done = p0;
    }
    const int frame = m->frame;
    double fs[kSpanBlock];
    uint32_t ats[kSpanBlock];
    Stepper st(frac, step);
    for (int x0 = 0; x0 < frame; x0 += kSpanBlock) {
        const int n = frame - x0 < kSpanBlock ? frame - x0 : kSpanBlock;
        st.run(n, fs, ats);
        const uint64_t hi = p0 + ats[n - 1] + 1;
        if (hi >= done) {
            adpcm_run(data, w.coef, done, hi, h1, h2, d + (done - p0));
            m->adpcm_decoded += hi + 1 - done;
            done = hi + 1;
        }
        lerp_mono16(d, ats, fs, n, m->voice_scratch[0] + x0);
    }
    w.aat = done;
    w.h1 = d[done - 1 - p0];
    w.h2 = d[done - 2 - p0];
    return true;
}

// The transposed direct form II over one channel's period, state kept across
// periods.
void run_biquad(const AudrenBiquadFloat& q, float* x, int n, float* state)
{
    const double b0 = q.numerator[0], b1 = q.numerator[1], b2 = q.numerator[2];
    const double a1 = q.denominator[0], a2 = q.denominator[1];
    double s0 = state[0], s1 = state[1];
    for (int i = 0; i < n; i++) {
        const double in = x[i];
        const double y = b0 * in + s0;
        s0 = b1 * in + a1 * y + s1;
        s1 = b2 * in + a2 * y;
        x[i] = (float)y;
    }
    state[0] = (float)s0;
    state[1] = (float)s1;
}

void give_back(ServerVoice& v)
{
    v.valid[v.index] = 0;
    v.consumed++;
    v.offset = 0;
    v.loops_done = 0;
    v.index = (v.index + 1) & 3;
}

// Gives back the empty buffers at the head that do not loop forever; 1 when
// an end-of-stream one stopped the voice.
int drop_empty(AudioRenderer* r, ServerVoice& v)
{
    while (v.valid[v.index] && audio_buffer_empty(v.buffers[v.index]) && !loops_forever(v.buffers[v.index])) {
        const bool eos = v.buffers[v.index].end_of_stream != 0;
        give_back(v);
        r->empty_played++;
        if (eos) {
            v.played = 0;
            return 1;
        }
    }
    return 0;
}

// The source samples one voice may take per output sample: pitch 64 at four
// times the output rate (192 kHz on a 48 kHz renderer). A voice asking more
// would hold the renderer lock for seconds walking a short loop; its queue
// ends instead, as when its last buffer is played.
constexpr double kMaxSourceStep = 256.0;

bool over_bound(const ServerVoice& v, int out_rate)
{
    return (double)audio_voice_pitch(v.in.pitch) * (double)v.in.sample_rate > kMaxSourceStep * (double)out_rate;
}

}  // namespace

bool audio_buffer_empty(const AudrenWaveBuffer& b) { return b.address == 0 || b.size == 0 || b.start >= b.end; }

float audio_voice_pitch(float pitch)
{
    if (!(pitch > 0))
        return 1.0f;
    return pitch > 64.0f ? 64.0f : pitch;
}

void audio_voice_reset(ServerVoice* v)
{
    v->played = 0;
    v->consumed = 0;
    memset(v->valid, 0, sizeof v->valid);
    memset(v->pending, 0, sizeof v->pending);
    v->state = 0;
    v->flush = 0;
    v->flush_from = 0;
    v->index = 0;
    v->offset = 0;
    v->fraction = 0;
    v->loops_done = 0;
    v->over_reported = 0;
    memset(&v->adpcm, 0, sizeof v->adpcm);
    memset(v->biquad_state, 0, sizeof v->biquad_state);
}

void audio_voices_before(AudioRenderer* r)
{
    for (int i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use)
            continue;
        if (v.flush > 0) {
            for (uint32_t k = 0; k < v.flush; k++) {
                const uint32_t s = (v.flush_from + k) & 3;
                v.pending[s] = 0;
                if (v.valid[s]) {
                    v.valid[s] = 0;
                    v.consumed++;
                    v.index = (v.index + 1) & 3;
                    v.offset = 0;
                    v.loops_done = 0;
                    r->flushed++;
                }
            }
            v.flush = 0;
        }
        if (v.state == 3) {
            for (int s = 0; s < 4; s++) {
                if (v.valid[s]) {
                    v.consumed++;
                    v.index = (v.index + 1) & 3;
                    r->stop_released++;
                }
                v.valid[s] = 0;
                v.pending[s] = 0;
            }
            v.state = 0;
            v.played = 0;
            v.offset = 0;
            v.fraction = 0;
            v.loops_done = 0;
        } else if (v.state == 1) {
            for (uint32_t s = 0; s < 4; s++) {
                if (!v.pending[s])
                    continue;
                v.pending[s] = 0;
                r->mixer->adpcm_restart[i].valid = 0;   // the buffer's samples may be new
                const AudrenWaveBuffer& b = v.buffers[s];
                // The one check of the buffer's guest range: every read later
                // stays inside address .. address + size.
                if (!audio_buffer_empty(b))
                    audren_guest(b.address, b.size);
                v.valid[s] = 1;
                if (s == v.index) {
                    v.offset = 0;
                    v.loops_done = 0;
                }
            }
            drop_empty(r, v);
        }
    }
}

void audio_voices_after(AudioRenderer* r, double period_seconds)
{
    for (int i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use || v.state != 1 || v.in.sample_rate == 0)
            continue;
        if (over_bound(v, r->param.sample_rate)) {
            while (v.valid[v.index])
                give_back(v);
            v.played = 0;
            continue;
        }
        const double p = audio_voice_pitch(v.in.pitch);
        const double total = fma(p * (double)v.in.sample_rate, period_seconds, v.fraction);
        const double fl = floor(total);
        v.fraction = total - fl;
        int64_t n = (int64_t)fl;
        while (n > 0 && v.valid[v.index]) {
            const AudrenWaveBuffer& b = v.buffers[v.index];
            const int64_t len = (int64_t)b.end - (int64_t)b.start;
            if (len <= 0 && loops_forever(b))
                break;
            int64_t take = len - (int64_t)v.offset;
            take = take < 0 ? 0 : take > n ? n : take;
            v.offset += (uint64_t)take;
            v.played += (uint64_t)take;
            n -= take;
            if ((int64_t)v.offset < len)
                break;
            if (b.loop && (b.loop_count < 0 || v.loops_done < b.loop_count)) {
                if (v.loops_done < INT32_MAX)   // as the walk counts
                    v.loops_done++;
                v.offset =
                    b.start < b.loop_start && b.loop_start < b.end ? (uint64_t)((int64_t)b.loop_start - b.start) : 0;
                continue;
            }
            const bool eos = b.end_of_stream != 0;
            give_back(v);
            if (eos) {
                v.played = 0;
                break;
            }
            if (drop_empty(r, v))
                break;
        }
    }
}

void audio_voices_mix(AudioRenderer* r)
{
    Mixer* m = r->mixer;
    const int frame = m->frame;
    for (int i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use)
            continue;
        if (v.consumed >= 4) {
            if (v.last_state == 1 && v.state == 2) {
                m->pauses++;
                m->pause_voice = i;
            }
            v.last_state = v.state;
        }
    }
    for (int i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use || v.state != 1 || v.in.sample_rate == 0)
            continue;
        if (!v.valid[v.index]) {
            if (v.consumed >= 4) {
                m->dry_blocks++;
                if (!v.dry) {
                    m->dry_runs++;
                    m->dry_count[i & 255]++;
                }
                v.dry = 1;
            }
            continue;
        }
        v.dry = 0;
        if (over_bound(v, m->rate)) {
            if (!v.over_reported) {
                v.over_reported = 1;
                rt_log("audio: voice %d asks %u Hz at pitch %.2f, more than %.0f source samples an output sample: "
                       "its buffers end",
                       i, v.in.sample_rate, (double)audio_voice_pitch(v.in.pitch), kMaxSourceStep);
            }
            continue;
        }
        const uint32_t nch = v.in.channel_count;
        if (nch < 1 || nch > 6) {
            if (!(m->reported & AUDIO_REPORTED_CHANNELS)) {
                m->reported |= AUDIO_REPORTED_CHANNELS;
                rt_log("audio: %s (%d)", "voice channel count unsupported", (int)nch);
            }
            continue;
        }
        const double step = (double)audio_voice_pitch(v.in.pitch) * (double)v.in.sample_rate / (double)m->rate;
        int16_t coef[16];
        Walk w{};
        w.v = &v;
        w.index = v.index;
        w.offset = v.offset;
        w.loops = v.loops_done;
        memcpy(w.valid, v.valid, 4);
        w.h1 = v.adpcm.history[0];
        w.h2 = v.adpcm.history[1];
        w.abuf = v.adpcm.buffer;
        w.aat = v.adpcm.at;
        w.aaddr = v.adpcm.address;
        w.max_skip = (uint64_t)floor(step) + 1;
        w.restart = &m->adpcm_restart[i];
        w.decoded = &m->adpcm_decoded;
        if (v.in.sample_format == 6 && v.in.extra_address != 0 && v.in.extra_size >= 32) {
            memcpy(coef, audren_guest(v.in.extra_address, 32), sizeof coef);
            w.coef = coef;
        }
        const AudrenWaveBuffer& head = v.buffers[w.index];
        if (audio_buffer_empty(head) && !loops_forever(head))
            walk_drop(w);
        double frac = v.fraction;
        const bool span = pcm_span(m, w, step, frac) || adpcm_span(m, w, step, frac);
        for (int x = 0; !span && x < frame; x++) {
            float s0[6];
            for (uint32_t c = 0; c < nch; c++)
                s0[c] = sample_at(w, c);
            Walk next = w;
            walk_step(next);
            for (uint32_t c = 0; c < nch; c++) {
                const float s1 = sample_at(next, c);
                m->voice_scratch[c][x] = (float)((double)s0[c] + (double)(s1 - s0[c]) * frac);
            }
            if (next.abuf == (int32_t)w.index && next.index == w.index && next.offset > w.offset &&
                next.aat > w.aat) {
                w.h1 = next.h1;
                w.h2 = next.h2;
                w.abuf = next.abuf;
                w.aat = next.aat;
                w.aaddr = next.aaddr;
            }
            frac += step;
            while (frac >= 1) {
                frac -= 1;
                walk_step(w);
            }
        }
        v.adpcm.history[0] = w.h1;
        v.adpcm.history[1] = w.h2;
        v.adpcm.buffer = w.abuf;
        v.adpcm.at = w.aat;
        v.adpcm.address = w.aaddr;

        for (int k = 0; k < 2; k++) {
            if (!v.in.biquads[k].enable)
                continue;
            const AudrenBiquadFloat q = v.use_float_biquads ? v.float_biquads[k] : audio_biquad_q14(v.in.biquads[k]);
            for (uint32_t c = 0; c < nch; c++)
                run_biquad(q, m->voice_scratch[c], frame, v.biquad_state[k][c]);
        }

        const uint32_t sid = v.in.splitter_id;
        if (sid != 0xFFFFFFFFu && (int64_t)sid < (int64_t)r->param.splitter_count) {
            const float* src[6];
            for (uint32_t c = 0; c < nch; c++)
                src[c] = m->voice_scratch[c];
            audio_mix_split(r, sid, src, (int)nch, v.in.volume);
            continue;
        }
        const int mix = v.in.mix_id;
        if (mix < 0 || mix > r->param.submix_count || !r->mixes[mix].in_use)
            continue;
        for (uint32_t c = 0; c < nch; c++) {
            const int32_t id = v.in.channel_ids[c];
            if (id < 0 || (int64_t)id >= 6 * (int64_t)r->param.voice_count)
                continue;
            audio_mix_send(r, mix, m->voice_scratch[c], r->channels[id].mix, v.in.volume);
        }
    }
}

void audio_biquad_run(const AudrenBiquadFloat& q, float* x, int n, float* state) { run_biquad(q, x, n, state); }

AudrenBiquadFloat audio_biquad_q14(const AudrenBiquad& b)
{
    AudrenBiquadFloat f{};
    f.enable = b.enable;
    for (int i = 0; i < 3; i++)
        f.numerator[i] = (float)b.numerator[i] / 16384.0f;
    for (int i = 0; i < 2; i++)
        f.denominator[i] = (float)b.denominator[i] / 16384.0f;
    return f;
}
