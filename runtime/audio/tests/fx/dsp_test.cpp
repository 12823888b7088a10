// The delay, standard reverb, compressor and 3D reverb DSP on small buffers.
// Expected values are worked out by hand from the algorithms' arithmetic;
// where no closed form exists (the reverb tails) the tests check invariants.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/audio_internal.h"
#include "run.h"

namespace {

// Copies a parameter record into a zeroed 160-byte buffer, so an effect that reads past the end of
// the record finds zeros there. The buffer is static and there is one for each record type T: the
// pointer stays valid after the call, but the next call with the same type overwrites what it
// points to. A record must not be larger than 160 bytes.
template <typename T> const uint8_t* bytes(const T& rec)
{
    static uint8_t b[160];
    memset(b, 0, sizeof b);
    memcpy(b, &rec, sizeof rec);
    return b;
}

// n channels of frames samples; in[c][0] = impulse[c].
struct Chans {
    // All samples start at zero, and the tests write their input into in after construction. ip
    // and op point into the inner vectors' storage, so those vectors must not be resized, and a
    // copied Chans would still point at the buffers of the one it was copied from.
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> ip;
    std::vector<float*> op;
    // out is copied from in, which works because in is declared first and so is constructed first.
    Chans(int n, int frames) : in((size_t)n, std::vector<float>((size_t)frames)), out(in)
    {
        for (int c = 0; c < n; c++) {
            ip.push_back(in[(size_t)c].data());
            op.push_back(out[(size_t)c].data());
        }
    }
};

// Builds a delay record in fixed point with 14 fraction bits: 16384 is a gain of 1 and 8192 a gain
// of 0.5. The sample rate is in Hz on the same scale, and 48000 x 16384 = 786432000 still fits in
// 32 bits. Feedback, spread and dry gain stay zero, so by default the output is one delayed copy
// of the input.
AudrenDelayParam delay_param(int channels, uint32_t delay_ms, uint32_t max_ms)
{
    AudrenDelayParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.delay_max = max_ms;
    p.delay = delay_ms;
    p.sample_rate = 48000u * 16384u;
    p.in_gain = 16384;
    p.out_gain = 16384;
    p.status = 0;
    return p;
}

// Runs frames samples through a fresh state of the record; out of the state.
std::vector<std::vector<float>> run_dsp(uint32_t type, const uint8_t* rec, Chans& ch, int frames, int rev = 15)
{
    AudioEffectDsp* d = audio_effect_create(type, rec, rev);
    // The whole length goes through in a single call; run_r3d below cuts its input into blocks
    // instead.
    audio_effect_process(d, ch.ip.data(), ch.op.data(), frames);
    audio_effect_free(d);
    return ch.out;
}

// Sends one unit impulse into channel 0 and checks only the samples listed for each case,
// including a few that must be zero, such as the sample just before the echo.
TEST(AudioDelay, EchoesArriveAfterTheDelayWithFeedbackAndCrossFeed)
{
    // 1 ms at 48 kHz is 48 samples. One channel feeds back the whole 0.5
    // (echoes 0.5 at 96, 0.25 at 144); with two channels and full spread the
    // feedback, 0.5 x 0.98, goes to the other channel alone.
    struct {
        const char* name;
        int channels;
        uint32_t feedback, spread, dry;
        // In the dry case 8192 / 16384 = 0.5 appears at sample 0 while the echo at 48 is still
        // 1.0: the dry gain scales the direct sound and not what enters the line.
        std::vector<std::tuple<int, int, float>> expect;  // channel, sample, value
    } cases[] = {
        {"plain", 1, 0, 0, 0, {{0, 0, 0.0f}, {0, 47, 0.0f}, {0, 48, 1.0f}, {0, 96, 0.0f}}},
        {"dry", 1, 0, 0, 8192, {{0, 0, 0.5f}, {0, 48, 1.0f}}},
        {"feedback", 1, 8192, 0, 0, {{0, 48, 1.0f}, {0, 96, 0.5f}, {0, 144, 0.25f}}},
        {"cross", 2, 8192, 16384, 0, {{0, 48, 1.0f}, {0, 96, 0.0f}, {1, 48, 0.0f}, {1, 96, 0.49f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudrenDelayParam p = delay_param(c.channels, 1, 10);
        p.feedback = c.feedback;
        p.spread = c.spread;
        p.dry_gain = c.dry;
        // 200 samples are enough for the latest expected echo, the one at 144.
        Chans ch(c.channels, 200);
        ch.in[0][0] = 1.0f;
        auto out = run_dsp(3, bytes(p), ch, 200);
        for (const auto& [chan, at, v] : c.expect)
            EXPECT_NEAR(out[(size_t)chan][(size_t)at], v, 1e-6) << chan << " @" << at;
    }
}

// Feeds the ramp 1 to 8 and expects 0, 1, ... 7, which is the input one sample late. The second
// case has room for 5 ms but still asks for 0 ms, so it shows that the one-sample minimum comes
// from the delay and not from the maximum.
TEST(AudioDelay, AZeroLengthLineRunsAsAOneSampleRing)
{
    // delay 0 ms and delay_max 0 ms: the line holds one sample; the position
    // must wrap at one, not divide by a count of zero.
    for (uint32_t max_ms : {0u, 5u}) {
        SCOPED_TRACE(max_ms);
        AudrenDelayParam p = delay_param(1, 0, max_ms);
        Chans ch(1, 8);
        for (int j = 0; j < 8; j++)
            ch.in[0][(size_t)j] = (float)(j + 1);
        auto out = run_dsp(3, bytes(p), ch, 8);
        EXPECT_EQ(out[0][0], 0.0f);
        for (int j = 1; j < 8; j++)
            EXPECT_FLOAT_EQ(out[0][(size_t)j], (float)j);
    }
}

// The first half changes the delay of a running effect, the second half tries updates that would
// alter its channel count, its maximum delay or its rate.
TEST(AudioDelay, AnUpdateKeepsTheLineLengthAndAShapeChangeIsRefused)
{
    AudrenDelayParam p = delay_param(1, 1, 10);
    AudioEffectDsp* d = audio_effect_create(3, bytes(p), 15);
    // The update asks for 2 ms, which would be 96 samples. The impulse must still come back at 48,
    // the length set at creation, and with no feedback nothing may appear at 96.
    p.delay = 2;
    p.status = 2;
    audio_effect_update(d, bytes(p));
    Chans ch(1, 120);
    ch.in[0][0] = 1.0f;
    audio_effect_process(d, ch.ip.data(), ch.op.data(), 120);
    audio_effect_free(d);
    EXPECT_NEAR(ch.out[0][48], 1.0f, 1e-6);
    EXPECT_EQ(ch.out[0][96], 0.0f);

    struct {
        const char* name;
        std::function<void(AudrenDelayParam&)> change;
        const char* fatal;
    } refused[] = {
        {"channels", [](AudrenDelayParam& q) { q.channels = 2; }, "FATAL: audio: audio delay requires reset"},
        {"delay_max", [](AudrenDelayParam& q) { q.delay_max = 20; }, "FATAL: audio: audio delay requires reset"},
        {"rate", [](AudrenDelayParam& q) { q.sample_rate = 32000u * 16384u; },
         "FATAL: audio: audio delay requires reset"},
    };
    for (const auto& c : refused) {
        std::string err;
        // A refused update ends the process, so each case runs in a child. The child returns 0 if
        // the update is accepted, which fails the check for exit code 70, and its error output
        // comes back in err for the message check.
        int code = run_child(
            [&] {
                AudrenDelayParam q = delay_param(1, 1, 10);
                AudioEffectDsp* s = audio_effect_create(3, bytes(q), 15);
                // The effect is created from the good record before the change is applied, so it
                // must be the update that fails and not the creation.
                c.change(q);
                audio_effect_update(s, bytes(q));
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name;
        EXPECT_NE(err.find(c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

// Each case spoils a record and creates an effect from it in a child process, since a rejected
// record ends the run with code 70. Reaching the return of 0 means that the record was accepted.
TEST(AudioDspParameters, BadRecordsEndTheRunWithTheirMessage)
{
    struct {
        const char* name;
        std::function<void()> make;
        const char* fatal;
    } cases[] = {
        {"delay 3 channels",
         [] {
             AudrenDelayParam p = delay_param(3, 1, 10);
             audio_effect_create(3, bytes(p), 15);
         },
         "audio delay parameters"},
        {"delay above delay_max",
         [] {
             AudrenDelayParam p = delay_param(1, 11, 10);
             audio_effect_create(3, bytes(p), 15);
         },
         "audio delay parameters"},
        {"reverb late mode 4",
         [] {
             AudrenReverbParam p{};
             p.channels = p.channel_max = 1;
             // The reverb takes its rate in kHz with 14 fraction bits, unlike the delay, which
             // takes Hz on the same scale.
             p.sample_rate = 48 << 14;
             p.late_mode = 4;
             p.decay = p.hf_decay = 16384;
             audio_effect_create(4, bytes(p), 15);
         },
         "audio standard reverb parameters"},
        {"compressor ratio 0",
         [] {
             AudrenCompressorParam p{};
             p.channels = p.channel_max = 2;
             p.ratio = 0;
             audio_effect_create(9, bytes(p), 15);
         },
         "audio compressor parameters"},
        {"compressor attack above 1",
         [] {
             AudrenCompressorParam p{};
             p.channels = p.channel_max = 2;
             p.ratio = 2;
             p.attack = 1.5f;
             audio_effect_create(9, bytes(p), 15);
         },
         "audio compressor parameters"},
        {"type 5 as a DSP",
         [] {
             uint8_t z[160] = {};
             audio_effect_create(5, z, 15);
         },
         "audio effect DSP type"},
    };
    for (const auto& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                c.make();
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name;
        // The text searched for names the effect, so a run ended by some other check does not
        // pass.
        EXPECT_NE(err.find(std::string("FATAL: audio: ") + c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

// ---- standard reverb -----------------------------------------------------------------

AudrenReverbParam reverb_param(int channels)
{
    // Gains are fixed point with 16384 as 1. The dry gain is zero and the pre-delay is left at
    // zero, so a test sees only the wet signal unless it sets more.
    AudrenReverbParam p{};
    p.channels = p.channel_max = (uint16_t)channels;
    p.sample_rate = 48 << 14;
    p.early_mode = 0;
    p.early_gain = 16384;
    p.late_mode = 0;
    p.late_gain = 16384;
    p.decay = 16384;             // 1 s
    p.hf_decay = 16384;
    p.reverb_gain = 16384;
    p.out_gain = 16384;
    p.dry_gain = 0;
    return p;
}

// Sum of squares over the samples from from up to but not including to, stopping early at the end
// of the vector. It adds up in double so that small tail samples are not lost beside large ones.
double energy(const std::vector<float>& v, size_t from, size_t to)
{
    double e = 0;
    for (size_t j = from; j < to && j < v.size(); j++)
        e += (double)v[j] * v[j];
    return e;
}

TEST(AudioStandardReverb, EarlyTapsLandWhereTheirTimesSay)
{
    // Early mode 0 at 48 kHz, no pre-delay, no late path: tap k of t ms
    // answers round(t x 48) + 1 samples after the impulse with its gain.
    AudrenReverbParam p = reverb_param(1);
    // With the late path off, nothing but the early taps can reach the output, so single samples
    // can be compared with single gains.
    p.late_gain = 0;
    Chans ch(1, 400);
    ch.in[0][0] = 1.0f;
    auto out = run_dsp(4, bytes(p), ch, 400);
    // For example, a tap of 3.5 ms gives 3.5 x 48 = 168, plus 1 is sample 169. The tap at time 0
    // lands on sample 1, which is why samples 0 and 2 on either side of it must be exactly zero.
    const struct {
        int at;
        float gain;
    } taps[] = {{1, 0.7f}, {131, 0.7f}, {135, 0.7f}, {169, 0.68f}, {188, 0.68f}};
    for (const auto& t : taps)
        EXPECT_NEAR(out[0][(size_t)t.at], t.gain, 1e-6) << t.at;
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(out[0][2], 0.0f);
}

TEST(AudioStandardReverb, ModeFourHasNoEarlyReflectionsAndTheDryPathIsExact)
{
    // Without the late path the wet output is the early one alone.
    for (int mode : {0, 4}) {
        AudrenReverbParam p = reverb_param(2);
        p.early_mode = mode;
        p.late_gain = 0;
        Chans ch(2, 960);
        // The two channels get impulses of different size, sign and position, so their reflections
        // are unlikely to cancel out in the mode that must have some.
        ch.in[0][0] = 1.0f;
        ch.in[1][3] = -0.5f;
        auto out = run_dsp(4, bytes(p), ch, 960);
        double e = energy(out[0], 0, 960) + energy(out[1], 0, 960);
        if (mode == 4)
            EXPECT_EQ(e, 0.0) << mode;
        else
            EXPECT_GT(e, 0.1) << mode;
    }
    // No reverb input: the output is the input times the dry gain, exactly.
    AudrenReverbParam p = reverb_param(4);
    p.reverb_gain = 0;
    p.dry_gain = 8192;
    Chans ch(4, 480);
    // Each channel carries a sine of its own frequency, so swapped or mixed channels would show
    // up.
    for (int c = 0; c < 4; c++)
        for (int j = 0; j < 480; j++)
            ch.in[(size_t)c][(size_t)j] = sinf(0.01f * (float)(j * (c + 1)));
    auto out = run_dsp(4, bytes(p), ch, 480);
    // Exact equality is fair here: 8192 / 16384 is exactly 0.5, and halving these floats loses no
    // bits.
    for (int c = 0; c < 4; c++)
        for (int j = 0; j < 480; j++)
            ASSERT_EQ(out[(size_t)c][(size_t)j], ch.in[(size_t)c][(size_t)j] * 0.5f) << c << " @" << j;
}

// Compares the energy left in the second half of a one-second run. The early reflections are
// switched off, so only the late path is measured, and the short decay must keep less than a tenth
// of what the long one keeps.
TEST(AudioStandardReverb, AShorterDecayDecaysFaster)
{
    double tail[2];
    const int decays[2] = {8192, 65536};   // 0.5 s and 4 s
    for (int i = 0; i < 2; i++) {
        AudrenReverbParam p = reverb_param(2);
        p.early_gain = 0;
        p.decay = decays[i];
        const int frames = 48000;
        Chans ch(2, frames);
        ch.in[0][0] = 1.0f;
        auto out = run_dsp(4, bytes(p), ch, frames);
        tail[i] = energy(out[0], 24000, 48000) + energy(out[1], 24000, 48000);
        // A tail that grew to infinity in the long run would satisfy the comparison below, so
        // finiteness needs its own check.
        EXPECT_TRUE(std::isfinite(tail[i]));
    }
    EXPECT_GT(tail[1], 0.0);
    EXPECT_LT(tail[0], tail[1] * 0.1);
}

// ---- compressor ------------------------------------------------------------------------

TEST(AudioCompressor, GainFollowsTheCurveBelowInAndAboveTheKnee)
{
    // A steady level with an instant detector and attack: every sample takes
    // the curve's gain. Threshold -20 dB, ratio 4.
    struct {
        // The levels are 20 x log10(dc): 0.05 is about -26 dB, 0.1 is -20 dB and 0.5 is about -6
        // dB. With a knee from -21.5 to -18.5 dB they fall below, in the middle of and above it.
        const char* name;
        float dc;
        bool makeup;
    } cases[] = {{"below", 0.05f, false}, {"knee", 0.1f, false}, {"above", 0.5f, false}, {"makeup", 0.5f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudrenCompressorParam p{};
        p.channels = p.channel_max = 2;
        p.threshold = -20;
        p.ratio = 4;
        p.input_gain = 1;
        p.attack = 1;
        p.release = 1;
        p.output_gain = 0;
        p.makeup = c.makeup;
        Chans ch(2, 16);
        for (int j = 0; j < 16; j++)
            ch.in[0][(size_t)j] = ch.in[1][(size_t)j] = c.dc;
        AudioEffectDsp* d = audio_effect_create(9, bytes(p), 15);
        audio_effect_process(d, ch.ip.data(), ch.op.data(), 16);
        // The statistics must be read before the effect is freed. The first three floats are the
        // mean square of the input, the smallest gain applied and the last input sample of channel
        // 0.
        uint8_t stats[32];
        audio_effect_statistics(d, stats, sizeof stats);
        audio_effect_free(d);

        const double level = 10 * log10((double)c.dc * c.dc);
        // Gain change in dB. At -6.02 dB it is 13.98 x -0.75 = -10.48 dB, a gain of about 0.299.
        // In the knee at -20 dB it is -(1.5 x 1.5) x 0.75 / 6 = -0.28 dB. The two formulas meet at
        // -18.5 dB, where both give -1.125 dB.
        double gdb;
        if (level < -21.5)
            gdb = 0;
        else if (level >= -18.5)
            gdb = (level + 20) * (0.25 - 1);
        else
            gdb = -pow(level + 20 + 1.5, 2) * 0.75 / 6;
        // Makeup adds -0.75 x -20 x 0.5 - 3 = 4.5 dB, which brings the 0.5 case from -10.48 to
        // about -5.98 dB. The reported minimum gain includes it.
        const double makeup = c.makeup ? (0.25 - 1) * -20 * 0.5 - 3 : 0;
        const double gain = pow(10, (gdb + makeup) / 20);
        for (int j = 0; j < 16; j++)
            EXPECT_NEAR(ch.out[1][(size_t)j], c.dc * gain, 1e-5 * c.dc) << j;
        float mean, minimum, last0;
        memcpy(&mean, stats, 4);
        memcpy(&minimum, stats + 4, 4);
        memcpy(&last0, stats + 8, 4);
        EXPECT_NEAR(mean, c.dc * c.dc, 1e-7);
        EXPECT_NEAR(minimum, gain, 1e-5);
        // Compared exactly, because the value is the input sample itself and not a computed one.
        EXPECT_EQ(last0, c.dc);
    }
}

// ---- 3D reverb -------------------------------------------------------------------------

Reverb3dParam r3d_param(int channels)
{
    // This record uses plain floats and a rate in Hz, not fixed point. The room and reflection
    // gains are logarithmic, so 0 leaves the signal at full level, while dry_gain is a linear
    // factor and 0 mutes the direct sound.
    Reverb3dParam p{};
    p.channels = p.channel_max = (uint16_t)channels;
    p.sample_rate = 48000;
    p.room_hf = 0;
    p.hf_reference = 5000;
    p.decay_time = 1.0f;
    p.hf_decay_ratio = 0.5f;
    p.room_gain = 0;
    p.reflections_gain = 0;
    p.reverb_gain = 0;
    p.diffusion = 0;
    p.reflection_delay = 0;
    p.reverb_delay = 0;
    p.density = 50;
    p.dry_gain = 0;
    return p;
}

// Processes the input in blocks with one reverb state, so delay lines and filters must carry over
// from block to block. 9600 frames make 40 calls of 240, and a length that is no multiple of block
// ends with a shorter call.
std::vector<std::vector<float>> run_r3d(const Reverb3dParam& p, Chans& ch, int frames, int block = 240)
{
    Reverb3d* rv = audio_reverb_create(&p);
    for (int at = 0; at < frames; at += block) {
        const int n = frames - at < block ? frames - at : block;
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (size_t c = 0; c < ch.in.size(); c++) {
            ip.push_back(ch.in[c].data() + at);
            op.push_back(ch.out[c].data() + at);
        }
        audio_reverb_process(rv, ip.data(), op.data(), n);
    }
    audio_reverb_free(rv);
    return ch.out;
}

TEST(Audio3dReverb, DensityChoosesTheLineLengths)
{
    // The two cases are the ends of the density range; 101 is refused in the last test.
    struct {
        float density;
        uint32_t delay[4];
    } cases[] = {
        {0, {240, 288, 624, 672}},            // 5, 6, 13, 14 ms at 48 kHz
        {100, {2194, 3974, 7197, 13036}},     // round(48 x 45.704, 82.782, 149.94, 271.58)
    };
    for (const auto& c : cases) {
        Reverb3dParam p = r3d_param(2);
        p.density = c.density;
        Reverb3d* rv = audio_reverb_create(&p);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(rv->fdn[i].delay, c.delay[i]) << c.density << " line " << i;
            // The distance from the read to the write position in a ring of cap + 1 slots. Adding
            // cap + 1 before subtracting keeps the value from going below zero when the write
            // position has wrapped: with 241 slots, write 5 and read 6, (5 + 241 - 6) % 241 = 240.
            EXPECT_EQ((rv->fdn[i].write + rv->fdn[i].cap + 1 - rv->fdn[i].read) % (rv->fdn[i].cap + 1), c.delay[i]);
        }
        audio_reverb_free(rv);
    }
}

TEST(Audio3dReverb, RoomHfFiltersTheInputAndSilencesItAtTheFloor)
{
    // Tap 10 (time 0) with no reflection delay answers one sample after the
    // impulse with gain 0.64196 through the input filter's first output
    // (1 - a) x input.
    struct {
        float room_hf;
        float first;   // the filter's first output for a unit impulse
    } cases[] = {{0, 1.0f}, {-10600, 0.0f}, {-20000, 0.0f}};
    for (const auto& c : cases) {
        Reverb3dParam p = r3d_param(1);
        p.room_hf = c.room_hf;
        Chans ch(1, 960);
        ch.in[0][0] = 1.0f;
        auto out = run_r3d(p, ch, 960);
        EXPECT_NEAR(out[0][1], 0.64196f * c.first, 1e-6) << c.room_hf;
        // At the floor and below it the input filter passes nothing, so the late lines must stay
        // silent too, not just the first tap.
        if (c.first == 0) {
            EXPECT_EQ(energy(out[0], 0, 960), 0.0) << c.room_hf;
        }
    }
    // -2000 mB: p = 0.1, and a from the shelving formula by hand.
    Reverb3dParam p = r3d_param(1);
    p.room_hf = -2000;
    // The angle is 5000 x 256 / 48000 = 26.67 degrees, so w is about 0.894. Then q is about 1.821
    // and a about 0.858, and the first tap comes out near 0.64196 x 0.142 = 0.091.
    const double w = cos(5000.0 * 256 / 48000 * 3.1415927 / 180), hf = 0.1;
    const double q = 2 - 2 * hf * w;
    const double a = (q - sqrt(q * q - 4 * (1 - hf) * (1 - hf))) / (2 * (1 - hf));
    Chans ch(1, 240);
    ch.in[0][0] = 1.0f;
    auto out = run_r3d(p, ch, 240);
    EXPECT_NEAR(out[0][1], 0.64196 * (1 - a), 1e-6);
}

TEST(Audio3dReverb, TheDryPathIsExactAndOneChannelIsTheSumOfTwo)
{
    Reverb3dParam p = r3d_param(2);
    p.room_hf = -10600;              // no wet signal at all
    p.dry_gain = 0.75f;
    Chans ch(2, 480);
    for (int j = 0; j < 480; j++) {
        ch.in[0][(size_t)j] = sinf(0.05f * (float)j);
        ch.in[1][(size_t)j] = cosf(0.03f * (float)j);
    }
    auto out = run_r3d(p, ch, 480);
    for (int c = 0; c < 2; c++)
        for (int j = 0; j < 480; j++)
            ASSERT_EQ(out[(size_t)c][(size_t)j], ch.in[(size_t)c][(size_t)j] * 0.75f) << c << " @" << j;

    // One channel is dry + early + l0 + l1: the sum of a two-channel run
    // whose second input is silent (its taps split over the two channels,
    // its lines fed the same sum).
    const int frames = 9600;
    // Delays, diffusion and filtering are all switched on here, so the comparison covers the early
    // taps, the late lines and the dry path together.
    Reverb3dParam q = r3d_param(1);
    q.diffusion = 80;
    q.reflection_delay = 0.01f;
    q.reverb_delay = 0.02f;
    q.dry_gain = 0.5f;
    q.room_hf = -500;
    Chans one(1, frames), two(2, frames);
    for (int j = 0; j < 64; j++)
        one.in[0][(size_t)j] = two.in[0][(size_t)j] = (j % 7) * 0.1f - 0.3f;
    auto o1 = run_r3d(q, one, frames);
    // Only the channel count changes between the two runs; everything else in q must stay the same
    // for the sum to hold.
    q.channels = q.channel_max = 2;
    auto o2 = run_r3d(q, two, frames);
    double wet = 0;
    for (int j = 0; j < frames; j++) {
        // A tolerance is needed because the two runs add their floats in a different order.
        ASSERT_NEAR(o1[0][(size_t)j], o2[0][(size_t)j] + o2[1][(size_t)j], 1e-5) << j;
        wet += fabs(o1[0][(size_t)j]);
    }
    // Guards against two silent runs agreeing with each other. The sum includes the dry part.
    EXPECT_GT(wet, 1.0);
}

// The same comparison as for the standard reverb, with 0.3 s against 3 s. The decay times are
// further apart, so the limit is tighter: one hundredth of the energy.
TEST(Audio3dReverb, AShorterDecayTimeDecaysFaster)
{
    double tail[2];
    const float times[2] = {0.3f, 3.0f};
    for (int i = 0; i < 2; i++) {
        Reverb3dParam p = r3d_param(2);
        p.decay_time = times[i];
        p.hf_decay_ratio = 1.0f;
        p.diffusion = 50;
        const int frames = 48000;
        Chans ch(2, frames);
        ch.in[0][0] = 1.0f;
        auto out = run_r3d(p, ch, frames);
        tail[i] = energy(out[0], 24000, 48000) + energy(out[1], 24000, 48000);
        EXPECT_TRUE(std::isfinite(tail[i]));
    }
    EXPECT_GT(tail[1], 0.0);
    EXPECT_LT(tail[0], tail[1] * 0.01);
}

// Each case breaks one rule of an otherwise valid two-channel record. In the first, neither delay
// alone exceeds 0.4 s, but 0.3 + 0.11 = 0.41 does: the limit applies to their sum.
TEST(Audio3dReverb, BadParametersEndTheRun)
{
    struct {
        const char* name;
        std::function<void(Reverb3dParam&)> change;
    } cases[] = {
        {"delays above 0.4 s", [](Reverb3dParam& p) { p.reflection_delay = 0.3f; p.reverb_delay = 0.11f; }},
        {"3 channels", [](Reverb3dParam& p) { p.channels = 3; }},
        {"rate 999", [](Reverb3dParam& p) { p.sample_rate = 999; }},
        {"decay 0", [](Reverb3dParam& p) { p.decay_time = 0; }},
        {"density 101", [](Reverb3dParam& p) { p.density = 101; }},
    };
    for (const auto& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                Reverb3dParam p = r3d_param(2);
                c.change(p);
                audio_reverb_create(&p);
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name;
        EXPECT_NE(err.find("FATAL: audio: invalid reverb3d parameters"), std::string::npos) << c.name << "\n" << err;
    }
    // 0.1 + 0.3 is allowed.
    Reverb3dParam p = r3d_param(2);
    p.reflection_delay = 0.1f;
    p.reverb_delay = 0.3f;
    // This runs in the test process and not in a child, so a refusal would end the whole test
    // program.
    audio_reverb_free(audio_reverb_create(&p));
}

}  // namespace
