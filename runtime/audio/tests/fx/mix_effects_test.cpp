// mix_effects and the effect update on a mixer the test lays out: the order
// of a mix's effects, buffer mix, auxiliary and capture rings, biquad (against
// an independent direct-form filter and, where installed, scipy), limiter,
// the six-channel map and the not-implemented types.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/audio_test_util.h"
#include "fx_rig.h"
#include "run.h"

namespace {

using fx_test::Rig;

// With b0 as the one coefficient set, the filter reduces to y = b0 x and carries no history, so a
// result depends on the current period alone. This is the float record, which fits the rig's
// default revision of 15.
AudrenBiquadEffectV2 gain_biquad(uint8_t in, uint8_t out, float b0)
{
    AudrenBiquadEffectV2 b{};
    b.input[0] = in;
    b.output[0] = out;
    b.numerator[0] = b0;
    b.channels = 1;
    return b;
}

// One input-output pair; the effect adds in times volume onto out, so whatever the output buffer
// already holds stays part of the sum.
AudrenBufferMixParam buffer_mix(uint8_t in, uint8_t out, float volume)
{
    AudrenBufferMixParam b{};
    b.input[0] = in;
    b.output[0] = out;
    b.volume[0] = volume;
    b.count = 1;
    return b;
}

TEST(AudioMixEffects, EffectsRunByOrderWithTiesInIndexOrder)
{
    // A: buffer 0 x 2 in place; B: buffer 1 += buffer 0. A first gives
    // buffer 1 = 2 x, B first gives x.
    struct {
        // The order fields given to A and B; with equal values the index in the effect list
        // decides.
        int order_a, order_b;
        // True puts A at index 0 and B at index 1, false the other way round.
        bool a_first_index;
        // Buffer 1's final value as a multiple of the 0.25 put into buffer 0.
        float expect;
    } cases[] = {
        {2, 5, true, 2.0f}, {5, 2, true, 1.0f}, {2, 5, false, 2.0f}, {5, 2, false, 1.0f},
        {3, 3, true, 2.0f}, {3, 3, false, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.order_a << " " << c.order_b << " " << c.a_first_index);
        Rig rig(2, 2, 4);
        // B takes whichever slot A leaves free, so the same pair is tested in both index
        // positions. In the case {3, 3, false} B sits at index 0, wins the tie and reads buffer 0
        // before A doubles it.
        const int ia = c.a_first_index ? 0 : 1, ib = 1 - ia;
        rig.set(ia, 6, gain_biquad(0, 0, 2.0f), c.order_a);
        rig.set(ib, 1, buffer_mix(0, 1, 1.0f), c.order_b);
        rig.update();
        rig.buf(0)[0] = 0.25f;
        rig.run();
        // 0.25 and 0.5 are exact in float, so the comparison can be exact.
        EXPECT_EQ(rig.buf(1)[0], 0.25f * c.expect);
    }
}

TEST(AudioMixEffects, BufferMixAddsTheCeilingOfTheScaledSample)
{
    // The product is rounded up to a whole 1/32768 before it is added: 0.5 x 1 = 0.5 gives 1, 0.5
    // x -1 = -0.5 gives 0, and -0.5 x 3 = -1.5 gives -1.
    struct {
        float volume, in, add;   // in and add in units of 1/32768
    } cases[] = {{0.5f, 1, 1}, {0.5f, -1, 0}, {0.25f, 3, 1}, {1.0f, 5, 5}, {-0.5f, 3, -1}, {0.0f, 7, 0}};
    for (const auto& c : cases) {
        Rig rig(2, 1, 4);
        rig.set(0, 1, buffer_mix(0, 1, c.volume));
        rig.update();
        rig.buf(0)[2] = c.in / 32768.0f;
        // A nonzero start value shows that the effect adds to its output rather than replacing it.
        // The sum with a few 1/32768 is still exact in float, which the equality check needs.
        rig.buf(1)[2] = 0.5f;
        rig.run();
        EXPECT_EQ(rig.buf(1)[2], 0.5f + c.add / 32768.0f) << c.volume << " " << c.in;
    }
    // Disabled: nothing.
    Rig rig(2, 1, 4);
    rig.set(0, 1, buffer_mix(0, 1, 1.0f), 0, false);
    rig.update();
    rig.buf(0)[0] = 0.5f;
    rig.run();
    // The rig's buffers start zeroed, so a 0 here means the disabled effect left its output alone.
    // It does not copy its input, unlike the disabled delay tested further down.
    EXPECT_EQ(rig.buf(1)[0], 0.0f);
}

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2] in double:
// the direct form with the a-terms added, as the effect defines them.
std::vector<double> direct_form(const double b[3], const double a[2], const std::vector<float>& x)
{
    // The whole signal is filtered in one pass while the effect gets it in periods, so history
    // lost at a period boundary shows up as a difference.
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); n++) {
        double v = b[0] * x[n];
        // Samples before the start count as zero, which matches an effect that begins with cleared
        // state.
        if (n >= 1)
            v += b[1] * x[n - 1] + a[0] * y[n - 1];
        if (n >= 2)
            v += b[2] * x[n - 2] + a[1] * y[n - 2];
        y[n] = v;
    }
    return y;
}

// scipy.signal.lfilter over the same input, or empty when scipy is missing.
std::vector<double> scipy_lfilter(const double b[3], const double a[2], const std::vector<float>& x)
{
    // The import is tried first, and a nonzero exit status means Python or scipy cannot be used.
    // The empty result tells the caller to leave this comparison out instead of failing.
    if (system("/usr/bin/python3 -c 'import scipy.signal' 2>/dev/null") != 0)
        return {};
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/qelt_fx_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string in = std::string(dir) + "/x.txt", out = std::string(dir) + "/y.txt";
    FILE* f = fopen(in.c_str(), "w");
    // Nine significant digits are enough to bring a float back unchanged from text; the doubles
    // below use seventeen for the same reason.
    for (float v : x)
        fprintf(f, "%.9g\n", (double)v);
    fclose(f);
    // The command passes through two formatters: snprintf fills in paths and coefficients, and the
    // doubled percent sign leaves a single one for savetxt's own format.
    char cmd[1024];
    // The effect adds its a-terms; lfilter subtracts them: negated here.
    snprintf(cmd, sizeof cmd,
             "/usr/bin/python3 -c \"import numpy as n, scipy.signal as s; x=n.loadtxt('%s');"
             "n.savetxt('%s', s.lfilter([%.17g,%.17g,%.17g],[1,%.17g,%.17g],x), fmt='%%.17g')\"",
             in.c_str(), out.c_str(), b[0], b[1], b[2], -a[0], -a[1]);
    // Stays empty if the command fails or its output file cannot be opened, which the caller
    // treats the same as a missing scipy.
    std::vector<double> y;
    if (system(cmd) == 0) {
        FILE* g = fopen(out.c_str(), "r");
        double v;
        while (g && fscanf(g, "%lf", &v) == 1)
            y.push_back(v);
        if (g)
            fclose(g);
    }
    // rmdir removes just an empty directory, so both files have to go first.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    return y;
}

TEST(AudioMixEffects, BiquadMatchesTheDirectFormOverThreePeriodsInQ14AndFloat)
{
    // A resonant low-pass, given once as Q14 (below REV15) and once as floats.
    const int16_t qb[3] = {1310, 2621, 1310}, qa[2] = {26214, -13107};
    const int frame = 240, periods = 3;
    // 720 samples, three periods of 240.
    std::vector<float> x((size_t)(frame * periods));
    // A slow sine plus a repeating 13-step pattern and an offset: the input has low and high
    // frequencies and a constant part, yet is the same on each run. It stays within about -0.6 to
    // 0.63.
    for (size_t n = 0; n < x.size(); n++)
        x[n] = 0.5f * sinf(0.07f * (float)n) + 0.25f * (float)((n * 7919) % 13) / 13.0f - 0.1f;
    for (int rev : {14, 15}) {
        SCOPED_TRACE(rev);
        // The reference coefficients are taken from the very numbers put into the record, so their
        // rounding is the same on both sides and does not count as a filter error.
        double b[3], a[2];
        Rig rig(3, 1, frame, rev);
        if (rev >= 15) {
            AudrenBiquadEffectV2 p{};
            p.input[0] = 0;
            p.output[0] = 2;
            p.channels = 1;
            const float fb[3] = {0.08f, 0.16f, 0.08f}, fa[2] = {1.6f, -0.8f};
            memcpy(p.numerator, fb, sizeof fb);
            memcpy(p.denominator, fa, sizeof fa);
            // The float values are widened, not retyped as double constants: 0.08f and 0.08 differ
            // slightly, and the feedback terms would magnify the difference.
            for (int k = 0; k < 3; k++)
                b[k] = fb[k];
            for (int k = 0; k < 2; k++)
                a[k] = fa[k];
            rig.set(0, 6, p);
        } else {
            // Below revision 15 the record holds 16-bit Q14 coefficients, where 16384 stands for
            // 1.0; 26214 / 16384 is about 1.6, close to the float case.
            AudrenBiquadEffectV1 p{};
            p.input[0] = 0;
            p.output[0] = 2;
            p.channels = 1;
            memcpy(p.numerator, qb, sizeof qb);
            memcpy(p.denominator, qa, sizeof qa);
            for (int k = 0; k < 3; k++)
                b[k] = qb[k] / 16384.0;
            for (int k = 0; k < 2; k++)
                a[k] = qa[k] / 16384.0;
            rig.set(0, 6, p);
        }
        // Collects the output of the three periods so that it can be compared with the reference
        // as one signal.
        std::vector<float> y;
        for (int period = 0; period < periods; period++) {
            rig.update();   // the record's status 0 at every update: the state is kept only when carried
            // The first update has already run with status 0 and started from cleared state. The
            // byte is changed afterwards, so it first takes effect at the update before period 1.
            if (period == 0) {
                // from here on status 2: the state carries over
                AudrenEffectIn& e = rig.effects[0];
                // The status byte lies at a different offset in the two record layouts; writing it
                // directly leaves the coefficients as they were.
                e.specific[rev >= 15 ? 37 : 23] = 2;
            }
            memcpy(rig.buf(0), x.data() + period * frame, sizeof(float) * frame);
            rig.run();
            y.insert(y.end(), rig.buf(2), rig.buf(2) + frame);
        }
        const std::vector<double> ref = direct_form(b, a, x);
        const std::vector<double> sp = scipy_lfilter(b, a, x);
        if (!sp.empty()) {
            // The loop below indexes sp by n, so a short result has to stop the test here.
            ASSERT_EQ(sp.size(), x.size());
        }
        for (size_t n = 0; n < x.size(); n++) {
            // The tolerance is relative for large values, with an absolute part that keeps samples
            // near zero from demanding more than float precision can give.
            ASSERT_NEAR(y[n], ref[n], 1e-6 * fabs(ref[n]) + 1e-6) << n;
            if (!sp.empty()) {
                ASSERT_NEAR(y[n], sp[n], 1e-6 * fabs(sp[n]) + 1e-6) << n;
            }
        }
        // The test passes either way, so the log has to tell which comparisons were made.
        if (sp.empty())
            printf("note: scipy not installed; compared against the direct form only\n");
    }
}

// Channel c reads buffer c and writes buffer c + channels, so the rig needs twice as many buffers
// as channels. delay_max is fixed at 16, which makes it the upper limit for delay_min, and
// statistics are switched on so that the tests can read them back.
AudrenLimiterParam limiter(int channels, int delay_min, float threshold, float attack, float release)
{
    AudrenLimiterParam p{};
    p.channels = p.channel_max = (uint16_t)channels;
    for (int c = 0; c < channels; c++) {
        p.input[c] = (uint8_t)c;
        p.output[c] = (uint8_t)(c + channels);
    }
    p.sample_rate = 48000;
    p.attack = attack;
    p.release = release;
    p.threshold = threshold;
    p.input_gain = 1;
    p.output_gain = 1;
    p.delay_min = delay_min;
    p.delay_max = 16;
    p.statistics_enabled = 1;
    return p;
}

TEST(AudioMixEffects, LimiterDelaysByDelayMinAndCompressesAboveTheThreshold)
{
    {
        // The input peaks at 0.16, far below the threshold of 10, so the gain stays at 1 and the
        // delay is all that shows.
        Rig rig(2, 1, 16);
        rig.set(0, 7, limiter(1, 4, 10.0f, 0.5f, 0.5f));
        rig.update();
        for (int j = 0; j < 16; j++)
            rig.buf(0)[j] = 0.01f * (float)(j + 1);
        rig.run();
        // With a delay of 4, output 4 is input 0, or 0.01, and output 15 is input 11, or 0.12.
        for (int j = 0; j < 16; j++)
            EXPECT_NEAR(rig.buf(1)[j], j < 4 ? 0.0f : 0.01f * (float)(j - 3), 1e-6) << j;
        uint8_t out[48] = {};
        // The result holds the peaks as floats from byte 0 and the minimum gains from byte 24, one
        // per channel.
        audio_mixer_effect_result(&rig.r, 0, out, sizeof out);
        float peak, minimum;
        memcpy(&peak, out, 4);
        memcpy(&minimum, out + 24, 4);
        // 0.16 is the last input sample, which the delayed output has not reached yet, so the peak
        // is measured before the delay.
        EXPECT_NEAR(peak, 0.16 * (1 + 1.0 / 32768), 1e-7);   // the input as scaled by 1 + 2^-15
        EXPECT_EQ(minimum, 1.0f);
    }
    {
        // Instant detector and gain: a steady 1.0 above a 0.5 threshold comes
        // out at 0.5 once the delay has passed; the statistics see it.
        Rig rig(4, 1, 16);
        // Two channels on four buffers: the outputs are buffers 2 and 3, with a delay of 2
        // samples.
        rig.set(0, 7, limiter(2, 2, 0.5f, 1.0f, 1.0f));
        rig.update();
        for (int j = 0; j < 16; j++)
            rig.buf(0)[j] = rig.buf(1)[j] = 1.0f;
        rig.run();
        // Sample 1 still comes from the empty delay line.
        EXPECT_EQ(rig.buf(2)[1], 0.0f);
        EXPECT_NEAR(rig.buf(2)[5], 0.5f, 1e-4);
        EXPECT_NEAR(rig.buf(3)[15], 0.5f, 1e-4);
        uint8_t out[48] = {};
        audio_mixer_effect_result(&rig.r, 0, out, sizeof out);
        float minimum;
        // Skips one float past the start of the minimum gains to read channel 1's, which shows
        // that the second channel is recorded too.
        memcpy(&minimum, out + 24 + 4, 4);
        EXPECT_NEAR(minimum, 0.5f, 1e-4);
    }
}

TEST(AudioMixEffects, SixChannelDspEffectsUseTheChannelMapByRevision)
{
    // A six-channel delay with spread mixes neighbours unevenly, and both
    // reverbs treat channels 4 and 5 apart, so which buffer feeds which
    // channel shows. Expected: the DSP run directly with channel c on buffer
    // map[c] where the map applies, else on buffer c.
    const int map[6] = {0, 1, 4, 5, 2, 3};
    // The cases lie on both sides of revision 11: the delay uses the map below it, the two reverbs
    // from it on.
    struct {
        int type, rev;
        bool mapped;
    } cases[] = {{3, 10, true}, {3, 11, false}, {4, 11, true}, {4, 10, false}, {5, 11, true}, {5, 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " REV" << c.rev);
        // The same bytes go to the rig's effect and to the DSP run directly, so the buffer order
        // is what can differ between them.
        uint8_t rec[160] = {};
        if (c.type == 3) {
            AudrenDelayParam p{};
            p.channels = p.channel_max = 6;
            p.delay_max = p.delay = 1;
            // The rate is in Hz as Q14 here; 48000 x 16384 = 786432000 still fits in 32 bits. The
            // plain reverb below takes kHz as Q14, and the 3D reverb plain Hz.
            p.sample_rate = 48000u * 16384u;
            p.in_gain = p.out_gain = 16384;
            // In Q14 this is about 0.73, and the spread about 0.55; nonzero spread is what lets
            // neighbouring channels leak into one another.
            p.feedback = 12000;
            p.spread = 9000;
            for (int k = 0; k < 6; k++) {
                p.input[k] = (uint8_t)k;
                p.output[k] = (uint8_t)(6 + k);
            }
            memcpy(rec, &p, sizeof p);
        } else if (c.type == 5) {
            Reverb3dParam p{};
            p.channels = p.channel_max = 6;
            p.sample_rate = 48000;
            p.hf_reference = 5000;
            p.decay_time = 1;
            p.hf_decay_ratio = 1;
            p.diffusion = 50;
            p.reverb_delay = 0.001f;
            for (int k = 0; k < 6; k++) {
                p.input[k] = (uint8_t)k;
                p.output[k] = (uint8_t)(6 + k);
            }
            memcpy(rec, &p, sizeof p);
        } else {
            AudrenReverbParam p{};
            p.channels = p.channel_max = 6;
            p.sample_rate = 48 << 14;
            p.early_gain = p.late_gain = p.reverb_gain = p.out_gain = 16384;
            p.decay = p.hf_decay = 16384;
            for (int k = 0; k < 6; k++) {
                p.input[k] = (uint8_t)k;
                p.output[k] = (uint8_t)(6 + k);
            }
            memcpy(rec, &p, sizeof p);
        }
        const int frame = 240;
        // Buffers 0 to 5 are the inputs and 6 to 11 the outputs, so a run leaves its inputs
        // intact.
        Rig rig(12, 1, frame, c.rev);
        AudrenEffectIn& e = rig.effects[0];
        e.type = (uint8_t)c.type;
        e.enabled = 1;
        memcpy(e.specific, rec, sizeof rec);
        rig.update();
        // Spikes of a different spacing and height in each buffer: buffer 0 has 0.1 at every third
        // sample, buffer 5 has 0.6 at every eighth. A swapped pair of channels therefore changes
        // the result.
        std::vector<std::vector<float>> in(6, std::vector<float>(frame));
        for (int k = 0; k < 6; k++)
            for (int j = 0; j < frame; j++)
                in[(size_t)k][(size_t)j] = (j % (k + 3) == 0) ? 0.1f * (float)(k + 1) : 0.0f;
        for (int k = 0; k < 6; k++)
            memcpy(rig.buf(k), in[(size_t)k].data(), sizeof(float) * frame);
        rig.run();

        std::vector<std::vector<float>> out(6, std::vector<float>(frame));
        const float* ip[6];
        float* op[6];
        // Input and output go through the same map: with the map on, DSP channel 2 reads input
        // buffer 4 and its result is expected in output buffer 4, the rig's buffer 10.
        for (int ch = 0; ch < 6; ch++) {
            const int k = c.mapped ? map[ch] : ch;
            ip[ch] = in[(size_t)k].data();
            op[ch] = out[(size_t)k].data();
        }
        // The 3D reverb has its own create and process calls, while the other two types share one
        // DSP interface that takes the type, the raw record and the revision.
        if (c.type == 5) {
            Reverb3dParam p;
            memcpy(&p, rec, sizeof p);
            Reverb3d* rv = audio_reverb_create(&p);
            audio_reverb_process(rv, ip, op, frame);
            audio_reverb_free(rv);
        } else {
            AudioEffectDsp* d = audio_effect_create((uint32_t)c.type, rec, c.rev);
            audio_effect_process(d, ip, op, frame);
            audio_effect_free(d);
        }
        double differs = 0;
        for (int k = 0; k < 6; k++)
            for (int j = 0; j < frame; j++) {
                // Both sides run the same DSP from a fresh state, so the samples must be equal and
                // not merely close.
                ASSERT_EQ(rig.buf(6 + k)[j], out[(size_t)k][(size_t)j]) << "buffer " << k << " @" << j;
                // k ^ 1 pairs the outputs 0 with 1, 2 with 3 and 4 with 5. If the pairs were
                // identical or silent, the comparison above could pass without proving anything
                // about the map.
                differs += fabs(out[(size_t)k][(size_t)j] - (double)out[(size_t)(k ^ 1)][(size_t)j]);
            }
        EXPECT_GT(differs, 0.0);
    }
}

TEST(AudioMixEffects, DisabledDspEffectsCopyTheirInputAndRebuildsFollowStatus)
{
    // A disabled delay copies input to output.
    AudrenDelayParam p{};
    // Feedback is left at 0 and the gains are 1.0 in Q14, so an impulse gives a single echo at
    // full height.
    p.channels = p.channel_max = 1;
    p.delay_max = 10;
    p.delay = 1;
    p.sample_rate = 48000u * 16384u;
    p.in_gain = p.out_gain = 16384;
    p.input[0] = 0;
    p.output[0] = 1;
    Rig rig(2, 1, 240);
    rig.set(0, 3, p, 0, false);
    rig.update();
    rig.buf(0)[3] = 0.5f;
    rig.run();
    // The sample arrives at the same index 3, not 48 samples later: the copy bypasses the delay
    // line.
    EXPECT_EQ(rig.buf(1)[3], 0.5f);

    // Enabled: the echo at 48; a new delay with status 2 keeps the line, with
    // status 0 the state is rebuilt and the echo moves to 96.
    struct {
        // In milliseconds: 1 is 48 samples at 48 kHz, 2 is 96.
        uint32_t delay;
        uint8_t status;
        int echo;
    } steps[] = {{1, 0, 48}, {2, 2, 48}, {2, 0, 96}};
    // One rig serves the three steps, since the later ones depend on the state the earlier ones
    // left behind.
    Rig run(2, 1, 240);
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.delay << " status " << (int)s.status);
        p.delay = s.delay;
        p.status = s.status;
        run.set(0, 3, p);
        run.update();
        memset(run.m->buf, 0, sizeof(float) * 2 * 240);
        // Two silent periods without an update in between empty the line, so the echo seen below
        // can come from the new impulse alone.
        run.run();   // flush the line of the previous step
        memset(run.m->buf, 0, sizeof(float) * 2 * 240);
        run.run();
        memset(run.m->buf, 0, sizeof(float) * 2 * 240);
        run.buf(0)[0] = 1.0f;
        run.run();
        // Checks the whole period, so an echo at the old place next to one at the new place fails
        // as well.
        for (int j = 0; j < 240; j++)
            EXPECT_NEAR(run.buf(1)[j], j == s.echo ? 1.0f : 0.0f, 1e-6) << j;
    }
}

TEST(AudioMixEffects, AuxSendsAndReturnsThroughTheRingsAndSkipsAChannelPastCapacity)
{
    using audio_test::LowBuf;
    struct {
        const char* name;
        // The positions at which the effect starts writing the send ring and reading the return
        // ring, counted in samples.
        uint32_t wpos, rpos;
        bool writes1;          // channel 1's samples reach the send ring
        uint32_t wpos_after, rpos_after;
    } cases[] = {
        {"inside", 0, 8, true, 16, 6},
        {"channel 1 past capacity", 12, 0, false, 12, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t cap = 18, frame = 8;
        // A ring is a 128-byte header followed by cap samples of 4 bytes. Word 17 of the send
        // header holds the write position and word 16 of the return header the read position.
        LowBuf send(128 + 4 * cap), ret(128 + 4 * cap);
        uint32_t* sw = (uint32_t*)send.p;
        uint32_t* rw = (uint32_t*)ret.p;
        int32_t* rs = (int32_t*)(ret.p + 128);
        const int32_t* ss = (const int32_t*)(send.p + 128);
        sw[17] = c.wpos;
        rw[16] = c.rpos;
        // A sample's value tells its index, so the output shows exactly where it was read from.
        for (uint32_t i = 0; i < cap; i++)
            rs[i] = (int32_t)(i * 1000);
        AudrenAuxParam p{};
        p.input[0] = 0;
        p.input[1] = 1;
        p.output[0] = 2;
        p.output[1] = 3;
        p.channels = 2;
        p.capacity = cap;
        p.send_info = send.addr();
        p.return_info = ret.addr();
        Rig rig(4, 1, (int)frame);
        rig.set(0, 2, p);
        rig.update();
        for (uint32_t j = 0; j < frame; j++) {
            // The extra 0.4 of a unit has to be cut off, both in the ring and in the mix buffer
            // itself, which gets the truncated value back.
            rig.buf(0)[j] = (float)j / 32768.0f + 0.4f / 32768.0f;    // truncated to j
            rig.buf(1)[j] = -(float)(j + 100) / 32768.0f;
        }
        rig.run();
        for (uint32_t j = 0; j < frame; j++) {
            EXPECT_EQ(rig.buf(0)[j], (float)j / 32768.0f) << j;
            EXPECT_EQ(ss[(c.wpos + j) % cap], (int32_t)j) << j;
            // Channel 1's block starts one frame after channel 0's. In the second case that is 8 +
            // 12 = 20, past the capacity of 18, and the block is left out instead of wrapping to
            // 2.
            const int32_t ch1 = ss[(frame + c.wpos + j) % cap];
            if (c.writes1) {
                EXPECT_EQ(ch1, -(int32_t)(j + 100)) << j;
            } else {
                EXPECT_NE(ch1, -(int32_t)(j + 100)) << j;
            }
            for (uint32_t ch = 0; ch < 2; ch++) {
                // A block may start at up to cap and wraps from there: in the first case channel 1
                // starts at 8 + 8 = 16, reads 16 and 17 and continues at 0.
                const bool read = ch * frame + c.rpos <= cap;
                const float want = read ? (float)(((ch * frame + c.rpos + j) % cap) * 1000) / 32768.0f : 0.0f;
                EXPECT_EQ(rig.buf(2 + (int)ch)[j], want) << ch << " @" << j;
            }
        }
        // The send position advances by both blocks, 0 + 16 = 16, but stays at 12 when channel 1
        // was left out. The return position moves on its own: (8 + 16) % 18 = 6, and 0 + 16 = 16.
        EXPECT_EQ(sw[17], c.wpos_after);
        EXPECT_EQ(rw[16], c.rpos_after);
    }
}

TEST(AudioMixEffects, CaptureStoresTheSamplesAndMovesItsCounters)
{
    using audio_test::LowBuf;
    const uint32_t cap = 64, frame = 8;
    LowBuf info(128 + 4 * cap);
    uint32_t* w = (uint32_t*)info.p;
    const int32_t* s = (const int32_t*)(info.p + 128);
    w[17] = 50;      // channel 1 wraps past the end of the ring
    w[2] = 1000;     // base of word 18
    w[3] = 0;        // base of word 19
    w[18] = 999 - 5; // 5 below its saturation point
    w[19] = 100;     // 100 - 0 >= capacity: word 18 moves
    AudrenAuxParam p{};
    p.input[0] = 0;
    p.input[1] = 1;
    p.channels = 2;
    p.capacity = cap;
    p.send_info = info.addr();
    Rig rig(2, 1, (int)frame);
    rig.set(0, 8, p);
    rig.update();
    for (uint32_t j = 0; j < frame; j++) {
        rig.buf(0)[j] = (float)(j + 1) / 32768.0f;
        // 2.0e5 x 32768 is beyond the 32-bit range and must saturate, while infinity and NaN must
        // turn into 0.
        rig.buf(1)[j] = j == 3 ? INFINITY : j == 4 ? NAN : 2.0e5f;
    }
    rig.run();
    for (uint32_t j = 0; j < frame; j++) {
        EXPECT_EQ(s[(50 + j) % cap], (int32_t)(j + 1)) << j;
        const int32_t want = j == 3 || j == 4 ? 0 : 2147483647;
        EXPECT_EQ(s[(frame + 50 + j) % cap], want) << j;
        // The mix buffer receives the converted sample too, so infinity and NaN do not travel on
        // to later stages.
        EXPECT_EQ(rig.buf(1)[j], (float)want / 32768.0f) << j;
    }
    // Two channels of 8 samples move the position by 16: 66 % 64 = 2.
    EXPECT_EQ(w[17], (50u + 16u) % cap);
    // 994 + 16 would be 1010, so the limit of 1000 - 1 applies.
    EXPECT_EQ(w[18], 999u);          // saturated one below word 2
    EXPECT_EQ(w[19], 116u);
}

TEST(AudioMixEffects, AnUnknownTypeIsLoggedOnceAndBadIndicesEndTheRun)
{
    std::string err;
    // A fatal message ends the process, so these checks go through run_child, which hands back the
    // exit code and the error output.
    int code = run_child(
        [] {
            Rig rig(2, 3, 4);
            uint8_t none[4] = {};
            rig.set(0, 12, none);
            rig.set(1, 12, none);
            rig.set(2, 13, none, 0, false);
            rig.update();
            for (int k = 0; k < 5; k++)
                rig.run();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    // Two enabled effects of type 12 over five runs meet the missing type ten times, yet one line
    // is expected. The disabled type 13 is not reported.
    EXPECT_EQ(count_in(err, "audio: effect type 12 not implemented"), 1) << err;
    EXPECT_EQ(count_in(err, "effect type 13"), 0) << err;

    struct {
        const char* name;
        std::function<void(Rig&)> setup;
        const char* fatal;
    } cases[] = {
        {"buffer mix index", [](Rig& r) { r.set(0, 1, buffer_mix(0, 2, 1.0f)); }, "buffer-mix effect index"},
        {"buffer mix count",
         [](Rig& r) {
             AudrenBufferMixParam b = buffer_mix(0, 1, 1.0f);
             b.count = 25;
             r.set(0, 1, b);
         },
         "buffer-mix effect count"},
        {"biquad index", [](Rig& r) { r.set(0, 6, gain_biquad(2, 0, 1.0f)); }, "audio DSP effect buffer index"},
        {"biquad channels",
         [](Rig& r) {
             AudrenBiquadEffectV2 b = gain_biquad(0, 0, 1.0f);
             b.channels = 7;
             r.set(0, 6, b);
         },
         "biquad effect channel count"},
        {"limiter index",
         [](Rig& r) {
             // The rig below has two buffers, so index 5 lies outside the mix.
             AudrenLimiterParam l = limiter(1, 4, 1.0f, 0.5f, 0.5f);
             l.output[0] = 5;
             r.set(0, 7, l);
         },
         "limiter mix buffer"},
        {"limiter delay above its buffer",
         [](Rig& r) { r.set(0, 7, limiter(1, 17, 1.0f, 0.5f, 0.5f)); }, "limiter parameters"},
        {"limiter shape",
         [](Rig& r) {
             AudrenLimiterParam l = limiter(1, 4, 1.0f, 0.5f, 0.5f);
             l.delay_max = 0;
             r.set(0, 7, l);
         },
         "limiter delay dimensions"},
        {"compressor ratio 0",
         [](Rig& r) {
             // The ratio stays 0 from the zero-initialised record.
             AudrenCompressorParam c{};
             c.channels = c.channel_max = 1;
             r.set(0, 9, c);
         },
         "audio compressor parameters"},
    };
    for (const auto& c : cases) {
        std::string e;
        int rc = run_child(
            [&] {
                Rig rig(2, 1, 4);
                c.setup(rig);
                rig.update();
                rig.run();
                return 0;
            },
            &e);
        EXPECT_EQ(rc, 70) << c.name << "\n" << e;
        // The exit code is the same for each of these cases, so the message has to prove that the
        // intended check stopped the run.
        EXPECT_NE(e.find(std::string("FATAL: audio: ") + c.fatal), std::string::npos) << c.name << "\n" << e;
    }
}

TEST(AudioMixEffects, The3dReverbIsBuiltOnItsFirstEnabledPeriodAndRebuiltForANewRate)
{
    Reverb3dParam p{};
    p.channels = p.channel_max = 2;
    p.input[0] = 0;
    p.input[1] = 1;
    p.output[0] = 0;
    p.output[1] = 1;
    p.sample_rate = 48000;
    p.hf_reference = 5000;
    p.decay_time = 1;
    p.hf_decay_ratio = 1;
    p.room_hf = -10600;
    p.dry_gain = 0.5f;
    Rig rig(2, 1, 8);
    AudrenEffectIn& e = rig.effects[0];
    // set() does not touch is_new, so the flag can be raised before the record is written.
    e.is_new = 1;
    rig.set(0, 5, p);
    rig.update();
    // The update just marks the work as pending; the reverb itself is created by the run that
    // follows.
    EXPECT_EQ(rig.m->effect[0].reverb, nullptr);
    rig.buf(0)[0] = 1.0f;
    rig.run();
    ASSERT_NE(rig.m->effect[0].reverb, nullptr);
    EXPECT_EQ(rig.m->effect[0].pending, 0);
    // Input and output are the same buffer, and the first sample holds just the dry part, 1.0 x
    // 0.5.
    EXPECT_EQ(rig.buf(0)[0], 0.5f);
    const uint32_t cap48 = rig.m->effect[0].reverb->pre.cap;
    e.is_new = 0;
    p.sample_rate = 32000;
    rig.set(0, 5, p);
    rig.update();
    // After the rate change the update has dropped the old reverb, and the next run builds one
    // with a buffer sized for 32 kHz: 12800 samples instead of 19200.
    EXPECT_EQ(rig.m->effect[0].reverb, nullptr);
    rig.run();
    ASSERT_NE(rig.m->effect[0].reverb, nullptr);
    EXPECT_EQ(cap48, 48u * 400);
    EXPECT_EQ(rig.m->effect[0].reverb->pre.cap, 32u * 400);
}

}  // namespace

namespace {

// Works in place, channel k on buffer k. Status 2 asks for the state to be kept, so the rebuilds
// in the test below come from the one change a case makes.
AudrenCompressorParam compressor(int channels)
{
    AudrenCompressorParam c{};
    c.channels = c.channel_max = (uint16_t)channels;
    for (int k = 0; k < channels; k++)
        c.input[k] = c.output[k] = (uint8_t)k;
    c.sample_rate = 48000;
    c.threshold = -20;
    c.ratio = 2;
    c.input_gain = 0.5f;
    c.attack = 0.5f;
    c.release = 0.5f;
    c.status = 2;
    return c;
}

float stats_mean_of(Rig& rig)
{
    uint8_t out[128] = {};
    audio_mixer_effect_result(&rig.r, 0, out, sizeof out);
    float v;
    // The result is a plain byte array, so the float is copied out instead of being read through a
    // cast pointer.
    memcpy(&v, out, 4);
    return v;
}

TEST(AudioMixEffects, TheCompressorStateIsKeptOrRebuiltByTheUpdateRules)
{
    // A kept state remembers the peak level of the last period in its
    // statistics; a rebuilt one starts again at 0.
    struct {
        const char* name;
        // Gets the rig as well as the record, because is_new belongs to the effect entry and not
        // to the compressor's own parameters.
        std::function<void(Rig&, AudrenCompressorParam&)> change;
        bool kept;
    } cases[] = {
        {"same record", [](Rig&, AudrenCompressorParam&) {}, true},
        {"new gains", [](Rig&, AudrenCompressorParam& c) { c.threshold = -10; }, true},
        {"status 0", [](Rig&, AudrenCompressorParam& c) { c.status = 0; }, false},
        {"channels", [](Rig&, AudrenCompressorParam& c) { c.channels = c.channel_max = 1; }, false},
        {"is_new", [](Rig& r, AudrenCompressorParam&) { r.effects[0].is_new = 1; }, false},
        {"reset statistics", [](Rig&, AudrenCompressorParam& c) { c.reset_statistics = 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, 1, 8);
        AudrenCompressorParam p = compressor(2);
        rig.set(0, 9, p);
        rig.update();
        for (int j = 0; j < 8; j++)
            rig.buf(0)[j] = rig.buf(1)[j] = 0.5f;
        rig.run();
        // Without a clearly nonzero level here, a kept state could not be told from a rebuilt one.
        ASSERT_NEAR(stats_mean_of(rig), 0.25f, 1e-6);
        c.change(rig, p);
        rig.set(0, 9, p);
        rig.update();
        // The second period is silent, so a value above 0.2 afterwards can come from the earlier
        // period alone.
        memset(rig.m->buf, 0, sizeof(float) * 16);
        rig.run();
        EXPECT_EQ(stats_mean_of(rig) > 0.2f, c.kept) << stats_mean_of(rig);
    }
}

TEST(AudioMixEffects, LimiterStatisticsResetAndBiquadStateClearsByStatusAndRevision)
{
    Rig rig(2, 1, 8);
    AudrenLimiterParam l = limiter(1, 2, 10.0f, 0.5f, 0.5f);
    l.status = 2;
    rig.set(0, 7, l);
    rig.update();
    rig.buf(0)[0] = 0.75f;
    rig.run();
    uint8_t out[48] = {};
    audio_mixer_effect_result(&rig.r, 0, out, sizeof out);
    float peak;
    memcpy(&peak, out, 4);
    EXPECT_GT(peak, 0.74f);
    l.statistics_reset = 1;
    rig.set(0, 7, l);
    rig.update();
    // Read before another run, which shows that the update itself clears the peak.
    audio_mixer_effect_result(&rig.r, 0, out, sizeof out);
    memcpy(&peak, out, 4);
    EXPECT_EQ(peak, 0.0f);

    // A pure one-sample delay (b1 = 1) shows whether the state survived an
    // update: the last sample of the previous period comes out first.
    struct {
        int rev;
        uint8_t status;
        bool cleared;
    } cases[] = {{5, 1, true}, {6, 1, false}, {14, 0, true}, {14, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "REV" << c.rev << " status " << (int)c.status);
        // These revisions are below 15, so the Q14 record applies and 16384 below is a coefficient
        // of 1.0.
        Rig b(2, 1, 4, c.rev);
        AudrenBiquadEffectV1 q{};
        q.input[0] = 0;
        q.output[0] = 1;
        q.numerator[1] = 16384;
        q.channels = 1;
        q.status = 2;
        b.set(0, 6, q);
        b.update();
        // The last of the period's 4 samples, the one that the delay still holds when the period
        // ends.
        b.buf(0)[3] = 0.5f;
        b.run();
        q.status = c.status;
        b.set(0, 6, q);
        b.update();
        // With silent input, a nonzero first output can come from the filter's history alone.
        memset(b.m->buf, 0, sizeof(float) * 8);
        b.run();
        EXPECT_EQ(b.buf(1)[0], c.cleared ? 0.0f : 0.5f);
    }
}

}  // namespace
