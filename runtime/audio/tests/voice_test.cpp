// Voices through audio_mixer_render with both queue steps: the advance per
// period, PCM widths against sox's own decoding, the queue's loops, flushes
// and empty buffers, guest reads that stay inside their buffer, the linear
// resampler and the voice biquads against a direct-form filter of the test's.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "audio/tests/mixfix.h"
#include "run.h"

namespace {

using mixfix::Mix;
using audio_test::Counts;
using audio_test::LowBuf;

TEST(AudioVoice, APeriodAdvancesByPitchTimesRateAndKeepsTheFraction)
{
    struct {
        const char* name;
        uint32_t rate;
        float pitch;
        uint64_t offset;
        double fraction;
        uint64_t offset2;         // after the second period
    } cases[] = {
        {"48 kHz at pitch 1", 48000, 1.0f, 240, 0, 480},
        {"32 kHz at pitch 1", 32000, 1.0f, 160, 0, 320},
        {"pitch 0 plays at 1", 48000, 0.0f, 240, 0, 480},
        {"negative pitch plays at 1", 48000, -3.0f, 240, 0, 480},
        {"NaN pitch plays at 1", 48000, NAN, 240, 0, 480},
        {"pitch 100 plays at 64", 48000, 100.0f, 64 * 240, 0, 2 * 64 * 240},
        {"24 kHz at 1.37: 164.4 a period", 24000, 1.37f, 164, 0.4, 328},
        {"24 kHz at 1.38: 165.6 a period", 24000, 1.38f, 165, 0.6, 331},
    };
    LowBuf data(2 * 40000);
    for (const auto& c : cases) {
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, c.rate, 1, c.pitch);
        Mix::queue(v, 0, data, 0, 40000);
        mx.period();
        EXPECT_EQ(v.offset, c.offset) << c.name;
        EXPECT_EQ(v.played, c.offset) << c.name;
        EXPECT_NEAR(v.fraction, c.fraction, 1e-4) << c.name;
        mx.period();
        EXPECT_EQ(v.offset, c.offset2) << c.name;
    }
}

// A ramp (sample i = 8 i) read at any step interpolates to 8 x position.
TEST(AudioVoice, TheResamplerInterpolatesLinearlyBetweenNeighbours)
{
    LowBuf data(2 * 4000);
    int16_t* s = (int16_t*)data.p;
    for (int i = 0; i < 4000; i++)
        s[i] = (int16_t)(8 * i);
    for (float pitch : {1.0f, 0.5f, 1.37f, 2.0f}) {
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1, pitch);
        Mix::queue(v, 0, data, 0, 4000);
        mx.period();
        mx.period();
        const double step = (double)pitch;
        for (int x = 0; x < mx.frame(); x++) {
            const double pos = 240 * step + x * step;   // the second period starts where the first ended
            ASSERT_NEAR(mx.buf(0)[x], 8 * pos / 32768.0, 2e-6) << "pitch " << pitch << " x " << x;
        }
    }
}

// A period whose samples all lie well inside its buffer takes the mixer's
// block path; one whose buffer ends just beyond what the period reads takes
// the sample-by-sample walk. Both read the same samples and must give the
// same bits, for stereo PCM16 and float at steps below 1, with a fraction,
// and of more than one whole sample.
TEST(AudioVoice, APeriodInsideItsBufferEqualsTheWalkToTheBit)
{
    LowBuf data(2 * 4 * 4000);
    uint32_t seed = 7;
    for (size_t i = 0; i < data.n / 4; i++) {
        seed = seed * 1664525u + 1013904223u;
        const int16_t q = (int16_t)(seed >> 16);
        ((float*)data.p)[i] = (float)q / 40000.0f;
    }
    for (uint8_t fmt : {(uint8_t)2, (uint8_t)5})
        for (float pitch : {0.77f, 1.37f, 2.5f}) {
            const int32_t near_end = (int32_t)ceil(240.0 * pitch) + 2;
            Mix a(Counts{}), b(Counts{});
            Mix::queue(a.voice(0, fmt, 48000, 2, pitch), 0, data, 0, 4000);
            Mix::queue(b.voice(0, fmt, 48000, 2, pitch), 0, data, 0, near_end);
            a.period();
            b.period();
            for (int c = 0; c < 2; c++)
                for (int x = 0; x < a.frame(); x++)
                    ASSERT_EQ(a.buf(c)[x], b.buf(c)[x])
                        << "format " << (int)fmt << " pitch " << pitch << " channel " << c << " x " << x;
        }
}

// Files made by sox in each width, and sox's conversion of them to float as
// the expected values (value / 2^(bits-1)); the float file is read as stored.
TEST(AudioVoice, EveryPcmWidthReadsAsSoxDecodesIt)
{
    if (!mixfix::have("sox"))
        GTEST_SKIP() << "sox is not installed";
    mixfix::TempDir dir;
    struct {
        uint8_t format;
        const char* sox;
        int width;
    } cases[] = {
        {1, "-e signed -b 8", 1},  {2, "-e signed -b 16", 2}, {3, "-e signed -b 24", 3},
        {4, "-e signed -b 32", 4}, {5, "-e floating-point -b 32", 4},
    };
    for (const auto& c : cases) {
        const std::string raw = dir.at("in.raw"), ref = dir.at("ref.raw");
        std::string make = std::string("sox -D -n -r 48000 -c 2 ") + c.sox + " -t raw " + raw +
                           " synth 0.02 sine 441 sine 1003 vol 0.9 2>/dev/null";
        ASSERT_EQ(system(make.c_str()), 0) << make;
        std::string dec = std::string("sox -D -t raw -r 48000 -c 2 ") + c.sox + " " + raw +
                          " -t raw -e floating-point -b 32 " + ref + " 2>/dev/null";
        ASSERT_EQ(system(dec.c_str()), 0) << dec;
        std::vector<uint8_t> bytes = mixfix::read_all(raw);
        std::vector<float> want = mixfix::floats(c.format == 5 ? bytes : mixfix::read_all(ref));
        ASSERT_EQ(want.size(), bytes.size() / (size_t)c.width);
        LowBuf data(bytes.size());
        memcpy(data.p, bytes.data(), bytes.size());
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, c.format, 48000, 2);
        Mix::queue(v, 0, data, 0, (int32_t)(want.size() / 2));
        for (int p = 0; p < 3; p++) {
            mx.period();
            for (int x = 0; x < mx.frame(); x++)
                for (int ch = 0; ch < 2; ch++)
                    // PCM32 is rounded once from double; sox's float writer
                    // rounds less closely (a few float steps, under 2^-23).
                    ASSERT_NEAR(mx.buf(ch)[x], want[2 * (size_t)(p * 240 + x) + (size_t)ch],
                                c.format == 4 ? 1e-7 : 0)
                        << "format " << (int)c.format << " period " << p << " x " << x << " ch " << ch;
        }
    }
}

// The queue: one period per 240-sample pass; what is given back when.
TEST(AudioVoice, TheQueueLoopsFlushesAndGivesBackAsTheGameCountsIt)
{
    LowBuf data(2 * 480);
    for (int i = 0; i < 480; i++)
        ((int16_t*)data.p)[i] = 1000;
    struct Case {
        const char* name;
        int loop, loop_count, loop_start;
        int periods;
        uint32_t consumed;
        int valid0;
    } cases[] = {
        {"no loop: given back after one pass", 0, 0, 0, 1, 1, 0},
        {"loop_count 2: three passes, still held after two", 1, 2, 0, 2, 0, 1},
        {"loop_count 2: given back after the third", 1, 2, 0, 3, 1, 0},
        {"loop_count -1: never given back", 1, -1, 0, 20, 0, 1},
        {"loop_start at start restarts at start", 1, 1, 0, 2, 1, 0},
        {"loop_start outside start..end restarts at start", 1, 1, 900, 2, 1, 0},
    };
    for (const Case& c : cases) {
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        Mix::queue(v, 0, data, 0, 240);
        v.buffers[0].loop = (uint8_t)c.loop;
        v.buffers[0].loop_count = c.loop_count;
        v.buffers[0].loop_start = c.loop_start;
        for (int p = 0; p < c.periods; p++)
            mx.period();
        EXPECT_EQ(v.consumed, c.consumed) << c.name;
        EXPECT_EQ(v.valid[0], c.valid0) << c.name;
    }
    {
        // A loop from sample 100: the second pass is 140 samples long.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        Mix::queue(v, 0, data, 0, 240);
        v.buffers[0].loop = 1;
        v.buffers[0].loop_count = 1;
        v.buffers[0].loop_start = 100;
        mx.period();
        EXPECT_EQ(v.offset, 100u);
        EXPECT_EQ(v.loops_done, 1);
    }
    {
        // A short buffer looping forever passes 2^31 loops in hours at high
        // pitch: its loop count must not overflow, and it keeps playing.
        std::string err;
        const int code = run_child(
            [&] {
                Mix mx(Counts{});
                ServerVoice& v = mx.voice(0, 2, 48000, 1);
                Mix::queue(v, 0, data, 0, 10);
                v.buffers[0].loop = 1;
                v.buffers[0].loop_count = -1;
                mx.period();
                v.loops_done = 2147483647 - 5;
                for (int p = 0; p < 2; p++) {
                    mx.period();
                    for (int x = 0; x < 240; x++)
                        if (mx.buf(0)[x] != 1000 / 32768.0f)
                            return 1;
                }
                return v.valid[0] && v.consumed == 0 && v.played == 720 ? 0 : 2;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
    }
    {
        // An empty buffer between two full ones: given back unheard.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        Mix::queue(v, 0, data, 0, 240);
        Mix::queue(v, 1, data, 10, 10);
        Mix::queue(v, 2, data, 0, 240);
        mx.period();
        EXPECT_EQ(v.consumed, 2u);
        EXPECT_EQ(v.index, 2u);
        mx.period();
        for (int x = 0; x < 240; x++)
            ASSERT_FLOAT_EQ(mx.buf(0)[x], 1000 / 32768.0f) << x;
        EXPECT_EQ(v.consumed, 3u);
        EXPECT_EQ(mx.r->empty_played, 1u);
    }
    {
        // Flush from slot 2, count 2: slot 2 was playable and is given back,
        // slot 3 was only pending and is discarded.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        Mix::queue(v, 0, data, 0, 480);
        Mix::queue(v, 1, data, 0, 480);
        Mix::queue(v, 2, data, 0, 480);
        mx.period();
        Mix::queue(v, 3, data, 0, 480);
        v.flush = 2;
        v.flush_from = 2;
        mx.period();
        EXPECT_EQ(v.valid[2], 0);
        EXPECT_EQ(v.valid[3], 0);
        EXPECT_EQ(v.pending[3], 0);
        EXPECT_EQ(v.valid[0], 1);
        EXPECT_EQ(v.consumed, 1u);
        EXPECT_EQ(mx.r->flushed, 1u);
        EXPECT_EQ(v.drops, 0u);
    }
    {
        // Stopping gives back every playable buffer and clears the position.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        Mix::queue(v, 0, data, 0, 480);
        Mix::queue(v, 1, data, 0, 480);
        mx.period();
        v.state = 3;
        mx.period();
        EXPECT_EQ(v.consumed, 2u);
        EXPECT_EQ(v.state, 0);
        EXPECT_EQ(v.played, 0u);
        EXPECT_EQ(v.offset, 0u);
    }
    {
        // A paused voice keeps its pending buffers pending and its place.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        v.state = 2;
        Mix::queue(v, 0, data, 0, 480);
        mx.period();
        EXPECT_EQ(v.pending[0], 1);
        EXPECT_EQ(v.valid[0], 0);
        EXPECT_EQ(mx.buf(0)[0], 0.0f);
    }
}

// Reads stay inside the buffer: a negative start reads silence before the
// buffer's first byte (the page before it is made inaccessible), a size that
// ends inside a frame silences the channels past it.
TEST(AudioVoice, ReadsStayInsideTheBufferAndItsSize)
{
    LowBuf pages(3 * 4096);
    uint8_t* base = pages.p + 4096;
    ASSERT_EQ(mprotect(pages.p, 4096, PROT_NONE), 0);
    for (int i = 0; i < 1024; i++)
        ((int16_t*)base)[i] = 4096;
    {
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 1);
        AudrenWaveBuffer w{};
        w.address = (uint64_t)(uintptr_t)base;
        w.size = 2048;
        w.start = -100;
        w.end = 300;
        v.buffers[0] = w;
        v.pending[0] = 1;
        mx.period();
        for (int x = 0; x < 240; x++)
            ASSERT_EQ(mx.buf(0)[x], x < 100 ? 0.0f : 4096 / 32768.0f) << x;
    }
    {
        // Stereo PCM16, 10 frames, size 38: the last frame's right sample is cut.
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 2, 48000, 2);
        AudrenWaveBuffer w{};
        w.address = (uint64_t)(uintptr_t)base;
        w.size = 38;
        w.start = 0;
        w.end = 10;
        v.buffers[0] = w;
        v.pending[0] = 1;
        mx.period();
        EXPECT_EQ(mx.buf(0)[9], 4096 / 32768.0f);
        EXPECT_EQ(mx.buf(1)[8], 4096 / 32768.0f);
        EXPECT_EQ(mx.buf(1)[9], 0.0f);
    }
    mprotect(pages.p, 4096, PROT_READ | PROT_WRITE);
}

// Biquads (Q14 below REV15, float from REV15) over three periods with their
// state carried, against a direct form I of the test's in double precision.
TEST(AudioVoice, VoiceBiquadsMatchADirectFormFilterAcrossPeriods)
{
    const int n = 720;
    LowBuf data(2 * n);
    std::vector<double> x(n);
    for (int i = 0; i < n; i++) {
        const int16_t s = (int16_t)(12000 * sin(i * 0.37) + 5000 * sin(i * 2.1) + (i % 7) * 300);
        ((int16_t*)data.p)[i] = s;
        x[i] = s / 32768.0;
    }
    // Low-pass, near the unit circle, and a high shelf.
    const double coef[3][5] = {
        {0.2, 0.4, 0.2, 0.6, -0.25},
        {0.05, 0.1, 0.05, 1.7, -0.82},
        {1.2, -1.5, 0.6, 0.9, -0.2},
    };
    for (int rev : {11, 15})
        for (const auto& k : coef) {
            AudrenBiquadFloat q{};
            q.enable = 1;
            AudrenBiquad qi{};
            qi.enable = 1;
            for (int i = 0; i < 3; i++) {
                qi.numerator[i] = (int16_t)lrint(k[i] * 16384);
                q.numerator[i] = rev >= 15 ? (float)k[i] : (float)qi.numerator[i] / 16384.0f;
            }
            for (int i = 0; i < 2; i++) {
                qi.denominator[i] = (int16_t)lrint(k[3 + i] * 16384);
                q.denominator[i] = rev >= 15 ? (float)k[3 + i] : (float)qi.denominator[i] / 16384.0f;
            }
            // y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2]
            std::vector<double> want(n);
            for (int i = 0; i < n; i++) {
                double y = q.numerator[0] * x[i];
                if (i >= 1)
                    y += q.numerator[1] * x[i - 1] + q.denominator[0] * want[i - 1];
                if (i >= 2)
                    y += q.numerator[2] * x[i - 2] + q.denominator[1] * want[i - 2];
                want[i] = y;
            }
            double peak = 0;
            for (double w : want)
                peak = fmax(peak, fabs(w));
            Mix mx(Counts{}, rev);
            ServerVoice& v = mx.voice(0, 2, 48000, 1);
            if (rev >= 15) {
                v.use_float_biquads = 1;
                v.float_biquads[1] = q;
                v.in.biquads[1].enable = 1;
            } else {
                v.in.biquads[1] = qi;
            }
            Mix::queue(v, 0, data, 0, n);
            for (int p = 0; p < 3; p++) {
                mx.period();
                for (int i = 0; i < 240; i++)
                    ASSERT_NEAR(mx.buf(0)[i], want[p * 240 + i], 1e-6 * peak)
                        << "REV" << rev << " b0 " << k[0] << " sample " << p * 240 + i;
            }
        }
}

}  // namespace

namespace {

// One 8-byte ADPCM frame: header (pair << 4 | scale), 14 signed 4-bit codes.
void put_frame(uint8_t* at, int pair, int scale, const int (&codes)[14])
{
    at[0] = (uint8_t)(pair << 4 | scale);
    for (int i = 0; i < 7; i++)
        at[1 + i] = (uint8_t)((codes[2 * i] & 15) << 4 | (codes[2 * i + 1] & 15));
}

// Coefficient pairs whose decode is plain arithmetic: pair 0 (2048, 0) adds
// the code to the last sample, pair 1 (0, 0) is the code alone, pair 2
// (1024, 1024) adds the code to the rounded-up mean of the last two.
struct AdpcmTable {
    LowBuf t{32};
    AdpcmTable()
    {
        const int16_t c[16] = {2048, 0, 0, 0, 1024, 1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t.p, c, sizeof c);
    }
};

ServerVoice& adpcm_voice(Mix& mx, const AdpcmTable& table)
{
    ServerVoice& v = mx.voice(0, 6, 48000, 1);
    v.in.extra_address = table.t.addr();
    v.in.extra_size = 32;
    return v;
}

int16_t pcm_at(const Mix& mx, int x) { return (int16_t)lrintf(mx.buf(0)[x] * 32768.0f); }

}  // namespace

TEST(AudioVoiceAdpcm, FramesDecodeByScaleAndCoefficientPair)
{
    const int ramp[14] = {1, 2, 3, -1, -2, -3, 7, -8, 0, 0, 1, 1, -1, -1};
    struct {
        const char* name;
        int pair, scale;
        int16_t want[14];
    } cases[] = {
        {"pair 0, scale 0: a running sum", 0, 0, {1, 3, 6, 5, 3, 0, 7, -1, -1, -1, 0, 1, 0, -1}},
        {"pair 1, scale 4: the code x 16", 1, 4, {16, 32, 48, -16, -32, -48, 112, -128, 0, 0, 16, 16, -16, -16}},
        {"pair 2, scale 0: code + (h1 + h2 + 1) / 2",
         2, 0, {1, 3, 5, 3, 2, 0, 8, -4, 2, -1, 2, 2, 1, 1}},
        {"pair 1, scale 15: clamped", 1, 15, {32767, 32767, 32767, -32768, -32768, -32768, 32767, -32768, 0, 0, 32767,
                                              32767, -32768, -32768}},
    };
    AdpcmTable table;
    for (const auto& c : cases) {
        LowBuf data(8);
        put_frame(data.p, c.pair, c.scale, ramp);
        Mix mx(Counts{});
        ServerVoice& v = adpcm_voice(mx, table);
        Mix::queue(v, 0, data, 0, 14);
        mx.period();
        for (int i = 0; i < 14; i++)
            EXPECT_EQ(pcm_at(mx, i), c.want[i]) << c.name << " sample " << i;
        EXPECT_EQ(mx.buf(0)[14], 0.0f) << c.name;
    }
}

// Start 20: without a loop context decoding begins at the frame's first
// sample (14) with the history the cache holds; with one, at 20 with the
// context's history.
TEST(AudioVoiceAdpcm, AStartInsideAFrameDecodesFromTheFrameOrFromTheContext)
{
    AdpcmTable table;
    const int ones[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    LowBuf data(16), ctx(8);
    put_frame(data.p, 0, 0, ones);
    put_frame(data.p + 8, 0, 2, ones);   // samples 14..27 add 4 each
    const int16_t c[3] = {0, 1000, 500};
    memcpy(ctx.p, c, sizeof c);
    for (int with_context : {0, 1}) {
        Mix mx(Counts{});
        ServerVoice& v = adpcm_voice(mx, table);
        Mix::queue(v, 0, data, 20, 28);
        if (with_context) {
            v.buffers[0].context_address = ctx.addr();
            v.buffers[0].context_size = 6;
        }
        mx.period();
        for (int i = 0; i < 8; i++) {
            // From 14 with zero history: sample 20 + i = 4 x (7 + i); from the context: 1000 + 4 x (i + 1).
            const int want = with_context ? 1000 + 4 * (i + 1) : 4 * (7 + i);
            EXPECT_EQ(pcm_at(mx, i), want) << (with_context ? "context" : "no context") << " sample " << 20 + i;
        }
    }
}

// Two buffers back to back: the second's decode runs on from the first's
// history (as one continuous stream would), also when the first ends at a
// period boundary.
TEST(AudioVoiceAdpcm, HistoryCarriesAcrossBuffersAsOneStream)
{
    AdpcmTable table;
    const int up[14] = {3, 1, 4, 1, 5, -1, 2, 6, -5, 3, 5, -7, 2, 7};
    for (int len : {28, 240}) {
        const int frames = (len + 13) / 14;
        LowBuf a(8 * (size_t)frames), b(8 * (size_t)frames);
        for (int f = 0; f < frames; f++) {
            put_frame(a.p + 8 * f, 0, 1, up);
            put_frame(b.p + 8 * f, 0, 0, up);
        }
        std::vector<int> want;
        int acc = 0;
        for (int i = 0; i < len; i++)
            want.push_back(acc += up[i % 14] * 2);
        for (int i = 0; i < len; i++)
            want.push_back(acc += up[i % 14]);
        Mix mx(Counts{});
        ServerVoice& v = adpcm_voice(mx, table);
        Mix::queue(v, 0, a, 0, len);
        Mix::queue(v, 1, b, 0, len);
        std::vector<int> got;
        for (int p = 0; p * 240 < 2 * len; p++) {
            mx.period();
            for (int x = 0; x < 240 && (int)got.size() < 2 * len; x++)
                got.push_back(pcm_at(mx, x));
        }
        EXPECT_EQ(got, want) << "buffers of " << len;
    }
}

TEST(AudioVoiceAdpcm, WhatCannotBeDecodedIsSilent)
{
    AdpcmTable table;
    const int ones[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    struct {
        const char* name;
        uint32_t channels;
        uint64_t table_size;
        uint64_t size;
        int16_t want13, want14;
    } cases[] = {
        {"mono with its table", 1, 32, 16, 14, 15},
        {"stereo is silent", 2, 32, 16, 0, 0},
        {"a table under 32 bytes", 1, 30, 16, 0, 0},
        {"a frame past the size keeps the history", 1, 32, 12, 14, 14},
    };
    for (const auto& c : cases) {
        LowBuf data(16);
        put_frame(data.p, 0, 0, ones);
        put_frame(data.p + 8, 0, 0, ones);
        Mix mx(Counts{});
        ServerVoice& v = adpcm_voice(mx, table);
        v.in.channel_count = c.channels;
        v.in.extra_size = c.table_size;
        Mix::queue(v, 0, data, 0, 28, c.size);
        mx.period();
        EXPECT_EQ(pcm_at(mx, 13), c.want13) << c.name;
        EXPECT_EQ(pcm_at(mx, 14), c.want14) << c.name;
    }
}

// An empty buffer that loops forever stays in its slot; it has no samples, so
// the voice plays silence there and nothing is read at its address, which
// was never checked as a guest range: address 0, or a page the process may
// not touch named by a buffer whose start is its end. Short buffers take the
// sample-by-sample walk, long ones the span readers.
TEST(AudioVoice, AnEmptyBufferThatLoopsForeverReadsNothing)
{
    AdpcmTable table;
    LowBuf locked(4096);
    ASSERT_EQ(mprotect(locked.p, 4096, PROT_NONE), 0);
    struct {
        const char* name;
        uint8_t fmt;
        bool at_zero;
        int32_t start, end;
    } cases[] = {
        {"PCM16 at address 0, walk", 2, true, 0, 100},
        {"PCM16 at address 0, span", 2, true, 0, 1000},
        {"PCM16 with start at its end", 2, false, 10, 10},
        {"ADPCM at address 0, walk", 6, true, 0, 100},
        {"ADPCM at address 0, span", 6, true, 0, 1000},
        {"ADPCM with start at its end", 6, false, 10, 10},
    };
    for (const auto& c : cases) {
        std::string err;
        const int code = run_child(
            [&] {
                Mix mx(Counts{});
                ServerVoice& v = mx.voice(0, c.fmt, 48000, 1);
                v.in.extra_address = table.t.addr();
                v.in.extra_size = 32;
                AudrenWaveBuffer w{};
                w.address = c.at_zero ? 0 : locked.addr();
                w.size = 4096;
                w.start = c.start;
                w.end = c.end;
                w.loop = 1;
                w.loop_count = -1;
                v.buffers[0] = w;
                v.pending[0] = 1;
                for (int p = 0; p < 2; p++) {
                    mx.period();
                    for (int x = 0; x < mx.frame(); x++)
                        if (mx.buf(0)[x] != 0.0f)
                            return 1;
                }
                return v.valid[0] && v.consumed == 0 ? 0 : 2;
            },
            &err);
        EXPECT_EQ(code, 0) << c.name << "\n" << err;
    }
    mprotect(locked.p, 4096, PROT_READ | PROT_WRITE);

    // An empty buffer at address 0 given back before a fresh ADPCM buffer:
    // the decoder's empty cache (address 0) must not take it for the buffer
    // whose rest it carries on from.
    std::string err;
    const int code = run_child(
        [&] {
            const int ones[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
            LowBuf data(8);
            put_frame(data.p, 0, 0, ones);
            Mix mx(Counts{});
            ServerVoice& v = adpcm_voice(mx, table);
            AudrenWaveBuffer w{};
            w.size = 8;
            w.end = 1;
            v.buffers[0] = w;
            v.pending[0] = 1;
            Mix::queue(v, 1, data, 0, 14);
            mx.period();
            for (int i = 0; i < 14; i++)
                if (pcm_at(mx, i) != i + 1)
                    return 1;
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
}

// A wave buffer, ADPCM table or loop context outside guest memory ends the run
// when the buffer becomes playable or the range is read, never per sample.
TEST(AudioVoice, GuestRangesOutsideGuestMemoryEndTheRun)
{
    struct {
        const char* name;
        int what;   // 0 the buffer, 1 the table, 2 the context
        const char* fatal;
    } cases[] = {
        {"a wave buffer past the guest range", 0, "FATAL: audio: client buffer 0x7fffffffc0+0x80"},
        {"an ADPCM table past the guest range", 1, "FATAL: audio: client buffer 0x7ffffffff0+0x20"},
        {"a loop context past the guest range", 2, "FATAL: audio: client buffer 0x7ffffffffc+0x6"},
    };
    for (const auto& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                LowBuf data(64), table(32);
                Mix mx(Counts{});
                ServerVoice& v = mx.voice(0, 6, 48000, 1);
                v.in.extra_address = c.what == 1 ? 0x7FFFFFFFF0ull : table.addr();
                v.in.extra_size = 32;
                Mix::queue(v, 0, data, 0, 100);
                if (c.what == 0) {
                    v.buffers[0].address = 0x7FFFFFFFC0ull;
                    v.buffers[0].size = 0x80;
                }
                if (c.what == 2) {
                    v.buffers[0].context_address = 0x7FFFFFFFFCull;
                    v.buffers[0].context_size = 6;
                }
                mx.period();
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name;
        EXPECT_NE(err.find(c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

// Dry runs and pauses are counted only once a voice has given back 4 buffers;
// a dry run counts once per run and every silent period as a block.
TEST(AudioVoice, DryRunsAndPausesAreCountedFromTheFourthBufferOn)
{
    LowBuf data(2 * 240);
    for (uint32_t given : {3u, 4u}) {
        Mix mx(Counts{});
        Mixer* m = mx.r->mixer;
        ServerVoice& v = mx.voice(1, 2, 48000, 1);
        v.consumed = given;
        for (int p = 0; p < 3; p++)
            mx.period();
        Mix::queue(v, 0, data, 0, 240);
        mx.period();   // plays the buffer, gives it back
        mx.period();   // dry again
        // From 3, the first three silent periods go uncounted; the buffer
        // given back makes 4 and the last one counts.
        const bool counts = given >= 4;
        EXPECT_EQ(m->dry_blocks, counts ? 4u : 1u) << given;
        EXPECT_EQ(m->dry_runs, counts ? 2u : 1u) << given;
        EXPECT_EQ(m->dry_count[1], counts ? 2u : 1u) << given;
        v.state = 2;
        mx.period();
        EXPECT_EQ(m->pauses, 1u) << given;
        EXPECT_EQ(m->pause_voice, 1) << given;
    }
}

// A voice of 7 channels is skipped with one line in the log, however often.
TEST(AudioVoice, AnUnsupportedChannelCountIsSkippedAndLoggedOnce)
{
    std::string err;
    int code = run_child(
        [&] {
            LowBuf data(2 * 7 * 480);
            for (size_t i = 0; i < data.n / 2; i++)
                ((int16_t*)data.p)[i] = 1000;
            Mix mx(Counts{});
            ServerVoice& v = mx.voice(0, 2, 48000, 7);
            Mix::queue(v, 0, data, 0, 480);
            mx.period();
            mx.period();
            return mx.buf(0)[0] == 0.0f ? 0 : 5;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(count_in(err, "audio: voice channel count unsupported (7)"), 1) << err;
}

// ffmpeg's DSP-ADPCM decoder (adpcm_thp, through a GENH header) as the
// oracle over frames of every scale and coefficient pair. ffmpeg adds no
// rounding term before its shift, so the coefficients are multiples of 2048:
// their products carry no fraction and both decodes must agree exactly. The
// stream is split over two buffers: the second runs on from the first's history.
TEST(AudioVoiceAdpcm, FramesOfEveryScaleAndPairEqualFfmpegsDecode)
{
    if (!mixfix::have("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    mixfix::TempDir dir;
    const int16_t coef[16] = {2048, 0, 4096, -2048, 0, 2048, -2048, 0, 2048, 2048, -4096, 2048, 0, -2048, 4096, -4096};
    const int nframes = 40, nsamples = nframes * 14;
    std::vector<uint8_t> frames(8 * (size_t)nframes);
    uint32_t seed = 12345;
    for (int f = 0; f < nframes; f++) {
        frames[8 * (size_t)f] = (uint8_t)(((f % 8) << 4) | (f * 7 % 16));
        for (int i = 1; i < 8; i++) {
            seed = seed * 1103515245u + 12345u;
            frames[8 * (size_t)f + (size_t)i] = (uint8_t)(seed >> 16);
        }
    }
    // GENH: magic, channels, interleave, rate, loop start and end, codec 12
    // (DSP), data offset, header size, coefficient offsets (big-endian pairs).
    std::vector<uint8_t> genh(0x100, 0);
    const uint32_t words[] = {1, 8, 48000, 0, (uint32_t)nsamples, 12, 0x100, 0x100, 0x80, 0x80, 0, 0, 0, 0};
    memcpy(genh.data(), "GENH", 4);
    memcpy(genh.data() + 4, words, sizeof words);
    for (int i = 0; i < 16; i++) {
        genh[0x80 + 2 * (size_t)i] = (uint8_t)((uint16_t)coef[i] >> 8);
        genh[0x81 + 2 * (size_t)i] = (uint8_t)((uint16_t)coef[i] & 0xFF);
    }
    genh.insert(genh.end(), frames.begin(), frames.end());
    const std::string in = dir.at("t.genh"), out = dir.at("t.raw");
    mixfix::write_all(in, genh.data(), genh.size());
    ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -i " + in + " -f s16le -acodec pcm_s16le " + out)
                         .c_str()),
              0);
    std::vector<uint8_t> raw = mixfix::read_all(out);
    ASSERT_EQ(raw.size(), 2u * (size_t)nsamples);
    std::vector<int16_t> want(nsamples);
    memcpy(want.data(), raw.data(), raw.size());

    LowBuf table(32), a(8 * 20), b(8 * 20);
    memcpy(table.p, coef, sizeof coef);
    memcpy(a.p, frames.data(), 8 * 20);
    memcpy(b.p, frames.data() + 8 * 20, 8 * 20);
    Mix mx(Counts{});
    ServerVoice& v = mx.voice(0, 6, 48000, 1);
    v.in.extra_address = table.addr();
    v.in.extra_size = 32;
    Mix::queue(v, 0, a, 0, 280);
    Mix::queue(v, 1, b, 0, 280);
    std::vector<int16_t> got;
    for (int p = 0; p < 3; p++) {
        mx.period();
        for (int x = 0; x < 240 && (int)got.size() < nsamples; x++)
            got.push_back((int16_t)lrintf(mx.buf(0)[x] * 32768.0f));
    }
    ASSERT_EQ(got.size(), want.size());
    for (int i = 0; i < nsamples; i++)
        ASSERT_EQ(got[(size_t)i], want[(size_t)i]) << "sample " << i << " (frame " << i / 14 << ")";
}

namespace {

// The test's own DSP-ADPCM decode of whole frames from the history (h1, h2),
// zero by default: each sample is (code x 2^scale x 2048 + c0 h1 + c1 h2 +
// 1024) >> 11, clamped.
std::vector<int16_t> decode_adpcm(const uint8_t* frames, int nframes, const int16_t (&coef)[16], int h1 = 0,
                                  int h2 = 0)
{
    std::vector<int16_t> out;
    for (int f = 0; f < nframes; f++) {
        const uint8_t* p = frames + 8 * f;
        const int scale = p[0] & 15, pair = p[0] >> 4 & 7;
        for (int k = 0; k < 14; k++) {
            int code = k % 2 ? p[1 + k / 2] & 15 : p[1 + k / 2] >> 4;
            if (code >= 8)
                code -= 16;
            const long long v = ((long long)code * (1 << scale) * 2048 + (long long)coef[2 * pair] * h1 +
                                 (long long)coef[2 * pair + 1] * h2 + 1024) >> 11;
            const int s = v < -32768 ? -32768 : v > 32767 ? 32767 : (int)v;
            h2 = h1;
            h1 = s;
            out.push_back((int16_t)s);
        }
    }
    return out;
}

}  // namespace

// Period after period well inside a long buffer: every output sample is the
// linear interpolation of the two samples around the voice's position, the
// position stepped in doubles from where the voice stood when the period
// began (f += step; f -= 1 while f >= 1), to the bit. For PCM16 stereo,
// float and mono DSP-ADPCM (against the test's own decode), at rates whose
// step is a binary fraction and ones whose step is not, and from a start
// fraction finer than any fixed point holds.
TEST(AudioVoice, PeriodsInsideTheBufferInterpolateAtTheSteppedPositionsToTheBit)
{
    const int nframes = 300, nsamples = 14 * nframes;
    LowBuf pcm(2 * 4 * (size_t)nsamples), adpcm(8 * (size_t)nframes), table(32);
    std::vector<float> pcm16(2 * (size_t)nsamples), pcmf(2 * (size_t)nsamples);
    uint32_t seed = 99;
    for (size_t i = 0; i < 2 * (size_t)nsamples; i++) {
        seed = seed * 1664525u + 1013904223u;
        const int16_t q = (int16_t)(seed >> 16);
        pcm16[i] = (float)q / 32768.0f;
        pcmf[i] = (float)q / 40000.0f;
    }
    // Frames of every scale up to 11 and every pair, nibbles from the generator.
    for (int f = 0; f < nframes; f++) {
        adpcm.p[8 * f] = (uint8_t)(((f % 8) << 4) | (f % 12));
        for (int b = 1; b < 8; b++) {
            seed = seed * 1664525u + 1013904223u;
            adpcm.p[8 * f + b] = (uint8_t)(seed >> 24);
        }
    }
    const int16_t coef[16] = {2048, 0, 4096, -2048, 3072, -1024, 1024, 512, 3584, -1792, 2560, -768, 1536, 256, 512, 1024};
    memcpy(table.p, coef, sizeof coef);
    const std::vector<int16_t> dec = decode_adpcm(adpcm.p, nframes, coef);

    struct {
        const char* name;
        uint8_t fmt;
        uint32_t rate;
        float pitch;
        double fraction;          // where the first period starts between two samples
        int samples = 240;        // frames a period
    } cases[] = {
        {"PCM16 48 kHz at 1.37", 2, 48000, 1.37f, 0},
        {"PCM16 44.1 kHz at 1", 2, 44100, 1.0f, 0},
        {"PCM16 32 kHz at 0.77", 2, 32000, 0.77f, 0},
        {"PCM16 48 kHz at 2.5 from a fine fraction", 2, 48000, 2.5f, 0.25 + 0x1p-54},
        {"PCM16 48 kHz at 1.37, 163 frames a period", 2, 48000, 1.37f, 0, 163},
        {"PCM16 mono 32 kHz at 1, 250 frames a period", 2, 32000, 1.0f, 0, 250},
        {"PCM16 48 kHz at 1.37, 600 frames a period", 2, 48000, 1.37f, 0, 600},
        {"float 32 kHz at 1", 5, 32000, 1.0f, 0},
        {"float 44.1 kHz at 1.37 from a fine fraction", 5, 44100, 1.37f, 0x1.8p-62},
        {"float 48 kHz at 0.77, 163 frames a period", 5, 48000, 0.77f, 0, 163},
        {"ADPCM 32 kHz at 1", 6, 32000, 1.0f, 0},
        {"ADPCM 48 kHz at 1.37", 6, 48000, 1.37f, 0},
        {"ADPCM 44.1 kHz at 0.77", 6, 44100, 0.77f, 0},
        {"ADPCM 48 kHz at 2.5", 6, 48000, 2.5f, 0},
        {"ADPCM 32 kHz at 3.1 from a fine fraction", 6, 32000, 3.1f, 0.5 + 0x1p-52},
        {"ADPCM 48 kHz at 1, 163 frames a period", 6, 48000, 1.0f, 0, 163},
        {"ADPCM 32 kHz at 1, 600 frames a period", 6, 32000, 1.0f, 0, 600},
    };
    for (const auto& c : cases) {
        const bool mono = c.fmt == 6 || strstr(c.name, "mono");
        const uint32_t nch = mono ? 1 : 2;
        Counts k;
        k.samples = c.samples;
        Mix mx(k);
        ServerVoice& v = mx.voice(0, c.fmt, c.rate, nch, c.pitch);
        if (c.fmt == 6) {
            v.in.extra_address = table.addr();
            v.in.extra_size = 32;
            Mix::queue(v, 0, adpcm, 0, nsamples);
        } else {
            Mix::queue(v, 0, pcm, 0, nsamples);
            if (c.fmt == 2)
                for (size_t i = 0; i < pcm16.size(); i++)
                    ((int16_t*)pcm.p)[i] = (int16_t)lrintf(pcm16[i] * 32768.0f);
            else
                memcpy(pcm.p, pcmf.data(), 4 * pcmf.size());
        }
        v.fraction = c.fraction;
        auto sample = [&](uint64_t pos, uint32_t ch) -> float {
            if (c.fmt == 6)
                return (float)dec[pos] / 32768.0f;
            return (c.fmt == 2 ? pcm16 : pcmf)[nch * pos + ch];
        };
        const double step = (double)c.pitch * (double)c.rate / 48000.0;
        for (int p = 0; p < 5; p++) {
            // The voice's place before the period; the first comes from the queue.
            uint64_t at = p == 0 ? 0 : v.offset;
            double f = v.fraction;
            mx.period();
            for (int x = 0; x < mx.frame(); x++) {
                for (uint32_t ch = 0; ch < nch; ch++) {
                    const float s0 = sample(at, ch), s1 = sample(at + 1, ch);
                    const float want = (float)((double)s0 + (double)(s1 - s0) * f);
                    ASSERT_EQ(mx.buf((int)ch)[x], want) << c.name << " period " << p << " x " << x << " channel " << ch;
                }
                f += step;
                while (f >= 1) {
                    f -= 1;
                    at++;
                }
            }
        }
    }
}

namespace {

// The game's rate and pitch never stall the renderer: a voice asking more
// than 256 source samples an output sample (0xFFFFFFFF Hz at pitch 64 on a
// one-sample loop walked the loop for 42 s a period) has its buffers end, as
// a voice whose last buffer is played: given back, silent, said once in the
// log; the period goes on and the next voice plays. At the bound it plays.
TEST(AudioVoice, AVoiceAskingMoreSourceSamplesThanTheBoundEndsItsBuffers)
{
    struct {
        const char* name;
        uint32_t rate;
        float pitch;
        bool plays;
    } cases[] = {
        {"0xFFFFFFFF Hz at pitch 64", 0xFFFFFFFFu, 64.0f, false},
        {"a hertz over 192 kHz at pitch 64", 192001, 64.0f, false},
        {"192 kHz at pitch 64, the bound", 192000, 64.0f, true},
    };
    for (const auto& c : cases) {
        std::string err;
        const int code = run_child(
            [&] {
                alarm(10);   // the unbounded walk takes tens of seconds
                LowBuf data(2 * 480), other(2 * 480);
                for (int i = 0; i < 480; i++)
                    ((int16_t*)data.p)[i] = ((int16_t*)other.p)[i] = 8192;
                Mix mx(Counts{});
                ServerVoice& v = mx.voice(0, 2, c.rate, 1, c.pitch);
                Mix::queue(v, 0, data, 0, 1);
                v.buffers[0].loop = 1;
                v.buffers[0].loop_count = -1;
                Mix::queue(v, 1, data, 0, 480);
                ServerVoice& w = mx.voice(1, 2, 48000, 1);
                mx.r->channels[6].mix[0] = 0;
                mx.r->channels[6].mix[1] = 1;
                Mix::queue(w, 0, other, 0, 480);
                w.buffers[0].loop = 1;
                w.buffers[0].loop_count = -1;
                for (int p = 0; p < 3; p++)
                    mx.period();
                // Voice 1 sends 0.25 to buffer 1; voice 0 adds to buffer 0 only when it plays.
                if (mx.buf(1)[0] != 0.25f)
                    return 3;
                const bool played = mx.buf(0)[0] != 0.0f;
                if (played != c.plays)
                    return 4;
                if (!c.plays && (v.valid[0] || v.valid[1] || v.consumed != 2 || v.played != 0))
                    return 5;
                if (c.plays && (!v.valid[0] || v.consumed != 0))
                    return 6;
                return 0;
            },
            &err);
        EXPECT_EQ(code, 0) << c.name << "\n" << err;
        EXPECT_EQ(count_in(err, "audio: voice 0 asks"), c.plays ? 0 : 1) << c.name << "\n" << err;
    }
}

}  // namespace

// A loop near the end of a long ADPCM buffer, played at the source rate (each
// output sample is one decoded sample): each wrap restarts the decoder at the
// buffer's start, with the loop context's history or, without one, with the
// history the decoder held at the buffer's end, and decodes up to the loop's
// start. The output equals the test's own decode of those passes; the wraps
// after the first are not decoded again from the start.
TEST(AudioVoiceAdpcm, ALoopDeepInItsBufferPlaysEachWrapAsDecodedWithoutDecodingItAgain)
{
    const int nframes = 2000, len = 14 * nframes, loop_start = len - 150;
    LowBuf data(8 * (size_t)nframes), table(32), ctx(8);
    // Stable predictors: a restart's history fades within a few frames.
    const int16_t coef[16] = {1024, 0, 1536, -512, 512, 256, 1800, -400, 0, 0, 1024, 512, 1200, -300, 600, 600};
    memcpy(table.p, coef, sizeof coef);
    uint32_t seed = 4242;
    for (int f = 0; f < nframes; f++) {
        data.p[8 * f] = (uint8_t)(((f % 8) << 4) | (f % 9));
        for (int b = 1; b < 8; b++) {
            seed = seed * 1664525u + 1013904223u;
            data.p[8 * f + b] = (uint8_t)(seed >> 24);
        }
    }
    const int16_t context[3] = {0, 700, -300};
    memcpy(ctx.p, context, sizeof context);

    for (int with_context : {0, 1}) {
        SCOPED_TRACE(with_context ? "with a loop context" : "without a loop context");
        Mix mx(Counts{});
        ServerVoice& v = mx.voice(0, 6, 48000, 1);
        v.in.extra_address = table.addr();
        v.in.extra_size = 32;
        Mix::queue(v, 0, data, 0, len);
        AudrenWaveBuffer& b = v.buffers[0];
        b.loop = 1;
        b.loop_count = -1;
        b.loop_start = loop_start;
        if (with_context) {
            b.context_address = ctx.addr();
            b.context_size = 6;
        }
        mx.period();
        // Then on to 400 samples before the end (the decoder runs on to there).
        const uint64_t jump = (uint64_t)len - 400;
        v.offset = jump;

        // What the output must be: the first pass, then each wrap's pass from
        // the buffer's start.
        std::vector<int16_t> pass = with_context ? decode_adpcm(data.p, nframes, coef, context[1], context[2])
                                                 : decode_adpcm(data.p, nframes, coef);
        std::vector<int16_t> want(pass.begin() + (long)jump, pass.end());
        const int periods = 40, played = 240 * periods;
        while ((int)want.size() < played + 1) {
            if (!with_context)
                pass = decode_adpcm(data.p, nframes, coef, pass[(size_t)len - 1], pass[(size_t)len - 2]);
            want.insert(want.end(), pass.begin() + loop_start, pass.end());
        }

        const uint64_t before = mx.r->mixer->adpcm_decoded;
        for (int p = 0; p < periods; p++) {
            mx.period();
            for (int x = 0; x < 240; x++)
                ASSERT_EQ(pcm_at(mx, x), want[(size_t)(240 * p + x)]) << "period " << p << " sample " << x;
        }
        // 64 wraps: decoding each from the start would be 64 x 2 x 27850
        // samples. Allowed: the played samples twice, and the first restarts
        // (without a context, until the history at the buffer's end repeats).
        const uint64_t decoded = mx.r->mixer->adpcm_decoded - before;
        EXPECT_LE(decoded, 2u * (uint64_t)played + 3u * (uint64_t)len);
        EXPECT_GE(decoded, (uint64_t)played);
    }
}
