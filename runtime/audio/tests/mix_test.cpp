// Mixes, splitters and sinks through audio_mixer_render: the buffer layout,
// the submix order, splitter positions, the circular sinks' ring and PCM,
// the device output's channel map and the 6-to-2 downmix against sox's remix,
// and the host gain settings.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "audio/tests/mixfix.h"
#include "run.h"

namespace {

using audio_test::Counts;
using audio_test::LowBuf;
using mixfix::Mix;

// A mono float voice of constant value `value` on voice 0.
ServerVoice& constant_voice(Mix& mx, LowBuf& data, float value, uint32_t nch = 1)
{
    // Frames, not samples: the byte size divided by 4 bytes per float and by the channel count.
    const int n = (int)(data.n / 4 / nch);
    for (int i = 0; i < n * (int)nch; i++)
        ((float*)data.p)[i] = value;
    ServerVoice& v = mx.voice(0, 5, 48000, nch);
    Mix::queue(v, 0, data, 0, n);
    // The buffer loops without end, so the voice keeps its value however many periods a test
    // renders.
    v.buffers[0].loop = 1;
    v.buffers[0].loop_count = -1;
    return v;
}

TEST(AudioMix, MixesTakeConsecutiveBuffersAndTooManyEndTheRun)
{
    Counts k;
    k.submixes = 2;
    k.mix_buffers = 8;
    {
        Mix mx(k);
        AudioRenderer* r = mx.r;
        r->mixes[1].buffer_count = 4;   // not in use: takes none
        r->mixes[2].in_use = 1;
        r->mixes[2].buffer_count = 2;
        mx.period();
        EXPECT_EQ(r->mixer->offset[0], 0);
        EXPECT_EQ(r->mixer->offset[1], 2);
        EXPECT_EQ(r->mixer->offset[2], 2);
    }

    // The children fork with no renderer open here: a renderer's thread
    // holding a lock at the fork would leave the child waiting on it forever.
    std::string err;
    int code = run_child(
        [&] {
            Mix m2(k);
            m2.r->mixes[1].in_use = 1;
            m2.r->mixes[1].buffer_count = 7;
            m2.period();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 70);
    EXPECT_NE(err.find("audio: mixes use 9 buffers, renderer has 8"), std::string::npos) << err;
    EXPECT_NE(err.find("FATAL: audren: audio mix buffer layout"), std::string::npos) << err;

    // Counts whose sum passes the int range: 2 + 2147483647 + 2147483647
    // buffers are still too many, not a sum wrapped to 0.
    err.clear();
    code = run_child(
        [&] {
            Mix m2(k);
            for (int i = 1; i <= 2; i++) {
                m2.r->mixes[i].in_use = 1;
                m2.r->mixes[i].buffer_count = 2147483647;
            }
            m2.period();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 70) << err;
    EXPECT_NE(err.find("FATAL: audren: audio mix buffer layout"), std::string::npos) << err;
}

// A chain 3 -> 2 -> 1 -> 0 reaches the final mix within one period only when
// processed deepest first; two submixes sending to each other end at depth 64.
TEST(AudioMix, SubmixesRunDeepestFirstAndACycleStopsAt64)
{
    Counts k;
    k.submixes = 3;
    k.mix_buffers = 8;
    Mix mx(k);
    AudioRenderer* r = mx.r;
    for (int i = 1; i <= 3; i++) {
        r->mixes[i].in_use = 1;
        r->mixes[i].buffer_count = 1;
        r->mixes[i].volume = 0.5f;
        // Mix 3 feeds 2, 2 feeds 1 and 1 feeds the final mix, from buffer 0 to buffer 0 at unit
        // gain.
        r->mixes[i].dest_mix_id = i - 1;
        r->mixes[i].mix[0][0] = 1;
    }
    LowBuf data(4 * 2048);
    ServerVoice& v = constant_voice(mx, data, 0.8f);
    v.in.mix_id = 3;
    mx.period();
    // The voice enters at mix 3, so mix 3 must be rendered before 2, and 2 before 1; otherwise its
    // signal would not arrive in buffer 0 within this period.
    EXPECT_EQ(r->mixer->order[0], 3);
    EXPECT_EQ(r->mixer->order[1], 2);
    EXPECT_EQ(r->mixer->order[2], 1);
    for (int x = 0; x < mx.frame(); x++)
        ASSERT_FLOAT_EQ(mx.buf(0)[x], 0.8f * 0.125f) << x;

    // Mixes 1 and 2 now feed each other and no path reaches the final mix, so counting the steps
    // would not end without a limit. Mix 3 is taken out to leave the cycle alone.
    r->mixes[1].dest_mix_id = 2;
    r->mixes[2].dest_mix_id = 1;
    r->mixes[3].in_use = 0;
    mx.period();
    EXPECT_EQ(r->mixer->depth[0], 64);
    EXPECT_EQ(r->mixer->depth[1], 64);
}

// The most submixes a renderer takes, all in use: each has its place in the
// order, and the mixer's settings after the order's scratch are untouched.
TEST(AudioMix, TheOrderHoldsEverySubmixARendererTakes)
{
    Counts k;
    k.submixes = 255;
    Mix mx(k);
    AudioRenderer* r = mx.r;
    for (int i = 1; i <= 255; i++) {
        r->mixes[i].in_use = 1;
        r->mixes[i].dest_mix_id = i - 1;   // mix i lies i steps from the final mix
    }
    mx.period();
    // Taken after one period and compared after a second one, so a write that ran past the order
    // would show as a change.
    const float volume = r->mixer->host_volume;
    mx.period();
    for (int n = 0; n < 255; n++) {
        const int i = r->mixer->order[n];
        ASSERT_GE(i, 1) << n;
        ASSERT_LE(i, 255) << n;
        // Mix 10 has depth 10, while mixes 64 to 255 share the depth 64, so the order among those
        // is not checked.
        EXPECT_EQ(r->mixer->depth[n], i < 64 ? i : 64) << n;
    }
    EXPECT_EQ(r->mixer->host_volume, volume);
}

// Channel c of n goes to list positions c, c + n, ...; each destination's
// gains are its own.
TEST(AudioMix, ASplitterSendsEachChannelToItsListPositions)
{
    Counts k;
    k.splitters = 1;
    k.dests = 4;
    Mix mx(k);
    AudioRenderer* r = mx.r;
    Mixer* m = r->mixer;
    // The list names the destinations by id; here id and list position are the same.
    int32_t ids[4] = {0, 1, 2, 3};
    m->split[0].ndest = 4;
    m->split[0].ids = (int32_t*)malloc(sizeof ids);
    memcpy(m->split[0].ids, ids, sizeof ids);
    // Powers of ten make the sum show which destinations took part. Channel 0 goes to positions 0
    // and 2 and reaches buffer 0 with 1 + 100 = 101; channel 1 goes to 1 and 3 and reaches buffer
    // 1 with 10 + 1000 = 1010.
    const float gain[4][2] = {{1, 0}, {0, 10}, {100, 0}, {0, 1000}};
    for (int d = 0; d < 4; d++) {
        m->dest[d].used = 1;
        m->dest[d].dest = 0;
        m->dest[d].vol[0] = gain[d][0];
        m->dest[d].vol[1] = gain[d][1];
    }
    LowBuf data(4 * 2 * 1024);
    for (int i = 0; i < 1024; i++) {
        ((float*)data.p)[2 * i] = 0.001f;
        ((float*)data.p)[2 * i + 1] = 0.0001f;
    }
    ServerVoice& v = mx.voice(0, 5, 48000, 2);
    Mix::queue(v, 0, data, 0, 1024);
    v.in.splitter_id = 0;
    v.in.volume = 0.5f;
    mx.period();
    // The voice's volume of 0.5 applies on top of the destination gains.
    EXPECT_FLOAT_EQ(mx.buf(0)[7], 0.5f * 0.001f * 101);
    EXPECT_FLOAT_EQ(mx.buf(1)[7], 0.5f * 0.0001f * 1010);

    // A destination's filter state is its own and carried: a one-sample delay
    // (b1 = 1) hands the last sample of a call to the next call.
    SplitDest d{};
    d.biquads[0].enable = 1;
    d.biquads[0].numerator[1] = 1;
    float in[4] = {1, 2, 3, 4}, scratch[4];
    const float* out = splitter_filter(&d, in, scratch, 4);
    // The filtered samples are in the caller's scratch; with input 1, 2, 3, 4 they are 0, 1, 2, 3,
    // and the 4 stays in the state.
    EXPECT_EQ(out, scratch);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[3], 3.0f);
    out = splitter_filter(&d, in, scratch, 4);
    EXPECT_EQ(out[0], 4.0f);
    SplitDest plain{};
    // With no filter enabled the input pointer itself comes back and scratch is not used, so a
    // caller has to read through the returned pointer.
    EXPECT_EQ(splitter_filter(&plain, in, scratch, 4), in);
}

TEST(AudioMix, ACircularSinkWritesPcm16AndAnswersThePositionTwoPeriodsOld)
{
    Counts k;
    k.sinks = 2;
    LowBuf ring(1000);
    CircularSinkParam c{};
    c.address = ring.addr();
    c.size = 1000;
    c.channels = 2;
    c.format = 2;
    c.input[0] = 0;
    c.input[1] = 1;
    {
        Mix mx(k);
        AudioRenderer* r = mx.r;
        r->sinks[1].type = 2;
        r->sinks[1].in_use = 1;
        memcpy(r->sinks[1].name, &c, sizeof c);
        // Values on buffer 0 and what a 16-bit sample of them is.
        const struct {
            float in;
            int16_t pcm;
        } values[] = {
            {1.0f, 32767}, {-1.0f, -32768}, {0.25f, 8192},  {-0.00002f, 0},
            {1.5f, 32767}, {-1.5f, -32768}, {0.7f, 22937}, {-0.7f, -22937},
        };
        LowBuf data(4 * 2 * 240 * 4);
        for (int i = 0; i < 240 * 4; i++) {
            ((float*)data.p)[2 * i] = values[i % 8].in;
            ((float*)data.p)[2 * i + 1] = 0.5f;
        }
        ServerVoice& v = mx.voice(0, 5, 48000, 2);
        Mix::queue(v, 0, data, 0, 240 * 4);
        mx.period();
        EXPECT_EQ(r->mixer->sink_offset[1], 960u);
        EXPECT_EQ(audio_mixer_sink_written(r, 1), 0u);
        const int16_t* pcm = (const int16_t*)ring.p;
        for (int x = 0; x < 240; x++)
            ASSERT_EQ(pcm[x], values[x % 8].pcm) << x;
        for (int x = 240; x < 480; x++)
            ASSERT_EQ(pcm[x], 16384) << x;
        mx.period();
        EXPECT_EQ(r->mixer->sink_offset[1], 920u);
        EXPECT_EQ(audio_mixer_sink_written(r, 1), 0u);
        mx.period();
        EXPECT_EQ(audio_mixer_sink_written(r, 1), 960u);
        // Out of use: the state is cleared.
        r->sinks[1].in_use = 0;
        mx.period();
        EXPECT_EQ(r->mixer->sink_offset[1], 0u);
        EXPECT_EQ(audio_mixer_sink_written(r, 1), 0u);
    }

    // The children fork with no renderer open here (see the first test).
    struct {
        const char* name;
        uint32_t size, channels;
        uint8_t format, input0;
        const char* fatal;
    } bad[] = {
        {"odd size", 999, 2, 2, 0, "FATAL: audren: circular audio sink parameters"},
        {"7 channels", 1000, 7, 2, 0, "FATAL: audren: circular audio sink parameters"},
        {"format 1", 1000, 2, 1, 0, "FATAL: audren: circular audio sink parameters"},
        {"input past the buffers", 1000, 2, 2, 9, "FATAL: audren: circular audio sink input index"},
    };
    for (const auto& b : bad) {
        std::string err;
        int code = run_child(
            [&] {
                Mix m2(k);
                CircularSinkParam p = c;
                p.size = b.size;
                p.channels = b.channels;
                p.format = b.format;
                p.input[0] = b.input0;
                m2.r->sinks[1].type = 2;
                m2.r->sinks[1].in_use = 1;
                memcpy(m2.r->sinks[1].name, &p, sizeof p);
                m2.period();
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << b.name;
        EXPECT_NE(err.find(b.fatal), std::string::npos) << b.name << "\n" << err;
    }
}

// The device sink's map on stereo and 5.1 output: constant inputs 0.1 x (i + 1)
// on buffers 0..5.
TEST(AudioMix, TheDeviceSinkMapsItsInputsOntoTheOutputChannels)
{
    struct {
        const char* name;
        int ch;
        uint32_t inputs;
        // Can be negative or past the last buffer, 5, to test an input without a source.
        int8_t first;          // input 0's buffer (others are i)
        // For stereo just the first two entries are compared.
        float out[6];
    } cases[] = {
        {"stereo, one input: both sides", 2, 1, 0, {0.1f, 0.1f}},
        {"stereo, three inputs: the first two", 2, 3, 0, {0.1f, 0.2f}},
        {"stereo, a negative input reads silence", 2, 2, -1, {0, 0.2f}},
        {"stereo, input past the buffers reads silence", 2, 2, 6, {0, 0.2f}},
        {"stereo, seven inputs: silent", 2, 7, 0, {0, 0}},
        {"5.1, one input: FR repeats FL", 6, 1, 0, {0.1f, 0.1f, 0, 0, 0, 0}},
        {"5.1, four inputs", 6, 4, 0, {0.1f, 0.2f, 0.3f, 0.4f, 0, 0}},
        {"5.1, six inputs", 6, 6, 0, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
    };
    for (const auto& c : cases) {
        Counts k;
        k.mix_buffers = 6;
        Mix mx(k);
        AudioRenderer* r = mx.r;
        // The output width is set directly, so 5.1 can be tested without a device that has six
        // channels.
        r->mixer->ch = c.ch;
        r->mixes[0].buffer_count = 6;
        LowBuf data(4 * 6 * 512);
        for (int i = 0; i < 512; i++)
            for (int j = 0; j < 6; j++)
                ((float*)data.p)[6 * i + j] = 0.1f * (float)(j + 1);
        ServerVoice& v = mx.voice(0, 5, 48000, 6);
        Mix::queue(v, 0, data, 0, 512);
        r->sinks[0].input_count = c.inputs;
        for (int i = 0; i < 6; i++)
            r->sinks[0].inputs[i] = (int8_t)i;
        r->sinks[0].inputs[0] = c.first;
        mx.period();
        // The first and the last frame of the period; output_scratch is interleaved by output
        // channel.
        for (int x : {0, 239})
            for (int i = 0; i < c.ch; i++)
                EXPECT_FLOAT_EQ(r->mixer->output_scratch[x * c.ch + i], c.out[i]) << c.name << " channel " << i;
    }
}

// Six inputs on stereo output against sox's remix of the same file.
TEST(AudioMix, SixInputsOnStereoEqualSoxRemix)
{
    if (!mixfix::have("sox"))
        GTEST_SKIP() << "sox is not installed";
    mixfix::TempDir dir;
    const std::string six = dir.at("six.f32"), two = dir.at("two.f32");
    // 0.015 s at 48 kHz is 720 frames, three periods. The option -D turns off sox's dither, which
    // would add noise to the comparison. At most 0.3 x (1 + 0.7071 + 0.7071), about 0.72, reaches
    // an output, so clipping plays no part.
    ASSERT_EQ(system(("sox -D -n -r 48000 -c 6 -t raw -e floating-point -b 32 " + six +
                      " synth 0.015 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300 vol 0.3 2>/dev/null")
                         .c_str()),
              0);
    const std::vector<float> in = mixfix::floats(mixfix::read_all(six));
    ASSERT_EQ(in.size(), 720u * 6);
    struct {
        const char* name;
        int enabled;
        // With downmix_enabled at 0 these must be ignored in favour of 1, 0.7071 and 0.7071. The
        // last entry, 0.9, appears in neither remix, so using it would fail the comparison.
        float d[4];
        // sox counts channels from 1: input 3 goes to both sides, 5 to the left, 6 to the right,
        // and input 4 is left out.
        const char* remix;
    } cases[] = {
        {"without downmix_enabled", 0, {0.1f, 0.1f, 0.1f, 0.9f}, "remix 1v1,3v0.7071,5v0.7071 2v1,3v0.7071,6v0.7071"},
        {"the game's d0..d2", 1, {0.5f, 0.3f, 0.2f, 0.9f}, "remix 1v0.5,3v0.3,5v0.2 2v0.5,3v0.3,6v0.2"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(system(("sox -D -t raw -r 48000 -c 6 -e floating-point -b 32 " + six +
                          " -t raw -e floating-point -b 32 " + two + " " + c.remix + " 2>/dev/null")
                             .c_str()),
                  0)
            << c.name;
        const std::vector<float> want = mixfix::floats(mixfix::read_all(two));
        ASSERT_EQ(want.size(), 720u * 2) << c.name;
        Counts k;
        k.mix_buffers = 6;
        Mix mx(k);
        AudioRenderer* r = mx.r;
        r->mixes[0].buffer_count = 6;
        LowBuf data(in.size() * 4);
        memcpy(data.p, in.data(), in.size() * 4);
        ServerVoice& v = mx.voice(0, 5, 48000, 6);
        Mix::queue(v, 0, data, 0, 720);
        r->sinks[0].input_count = 6;
        for (int i = 0; i < 6; i++)
            r->sinks[0].inputs[i] = (int8_t)i;
        r->sinks[0].downmix_enabled = (uint8_t)c.enabled;
        memcpy(r->sinks[0].downmix, c.d, sizeof c.d);
        // Rendered period by period and compared with the matching 480 samples, 240 stereo frames,
        // of sox's output.
        for (int p = 0; p < 3; p++) {
            mx.period();
            for (int i = 0; i < 480; i++)
                ASSERT_NEAR(r->mixer->output_scratch[i], want[(size_t)p * 480 + (size_t)i], 1e-6)
                    << c.name << " period " << p << " sample " << i;
        }
    }
}

// QELT_VOLUME and QELT_MUTE scale the device output only; circular sinks keep
// their own gain. The final mix's volume applies to both.
TEST(AudioMix, HostVolumeAndMuteScaleTheDeviceButNotCircularSinks)
{
    struct {
        const char* name;
        const char* volume;
        const char* mute;
        // The voice's 0.8 times the final mix's 0.5 gives 0.4 before the host gain; 12.5 percent
        // of that is 0.05.
        float device;
    } cases[] = {
        {"default", nullptr, nullptr, 0.4f},
        {"QELT_VOLUME=50 halves", "50", nullptr, 0.2f},
        {"QELT_VOLUME=12.5 counts the fraction", "12.5", nullptr, 0.05f},
        {"QELT_VOLUME=150 plays at full volume", "150", nullptr, 0.4f},
        {"QELT_MUTE=1 silences", "100", "1", 0.0f},
    };
    audio_test::SavedSettings saved{"QELT_VOLUME", "QELT_MUTE"};
    for (const auto& c : cases) {
        // Done before the renderer is built, so that it meets the case's settings. A null entry
        // removes the variable, or a value from the shell or from the previous case would remain
        // in force.
        c.volume ? setenv("QELT_VOLUME", c.volume, 1) : unsetenv("QELT_VOLUME");
        c.mute ? setenv("QELT_MUTE", c.mute, 1) : unsetenv("QELT_MUTE");
        Counts k;
        k.sinks = 2;
        Mix mx(k);
        AudioRenderer* r = mx.r;
        r->mixes[0].volume = 0.5f;
        // A single input on stereo output feeds both sides, so both samples of the first frame are
        // checked.
        r->sinks[0].input_count = 1;
        LowBuf ring(960);
        CircularSinkParam cs{};
        cs.address = ring.addr();
        cs.size = 960;
        cs.channels = 1;
        cs.format = 2;
        r->sinks[1].type = 2;
        r->sinks[1].in_use = 1;
        memcpy(r->sinks[1].name, &cs, sizeof cs);
        LowBuf data(4 * 1024);
        constant_voice(mx, data, 0.8f);
        mx.period();
        EXPECT_FLOAT_EQ(r->mixer->output_scratch[0], c.device) << c.name;
        EXPECT_FLOAT_EQ(r->mixer->output_scratch[1], c.device) << c.name;
        // 0.8 x 0.5 x 32768 is 13107.2. The same number is expected in each case, including the
        // muted one, because the host gain does not reach this sink.
        EXPECT_EQ(((int16_t*)ring.p)[5], 13107) << c.name;   // 0.8 x 0.5 x 32768, truncated
    }
}

}  // namespace

namespace {

// Without a device sink or a circular one in use the output is silent and
// one line says so; a circular sink alone is not reported.
TEST(AudioMix, NoSinkInUseIsLoggedOnceAndSilent)
{
    // Run once without and once with a circular sink; the device sink is out of use both times.
    for (int circular : {0, 1}) {
        std::string err;
        int code = run_child(
            [&] {
                Counts k;
                k.sinks = 2;
                Mix mx(k);
                LowBuf data(4 * 1024), ring(960);
                constant_voice(mx, data, 0.5f);
                mx.r->sinks[0].in_use = 0;
                if (circular) {
                    CircularSinkParam cs{};
                    cs.address = ring.addr();
                    cs.size = 960;
                    cs.channels = 1;
                    cs.format = 2;
                    mx.r->sinks[1].type = 2;
                    mx.r->sinks[1].in_use = 1;
                    memcpy(mx.r->sinks[1].name, &cs, sizeof cs);
                }
                // Three periods, so a message repeated per period would be counted more than once.
                for (int p = 0; p < 3; p++)
                    mx.period();
                // 5 marks an output that is not silent and keeps it apart from the 70 of a fatal
                // error.
                return mx.r->mixer->output_scratch[0] == 0.0f ? 0 : 5;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(count_in(err, "audio: no device sink in use (2)"), circular ? 0 : 1) << err;
    }
}

}  // namespace
