// End to end on SDL's disk driver: a 997 Hz PCM16 tone made by sox plays
// through a voice with a band-pass biquad, a submix, the final mix and the
// device sink on the render thread; sox measures what the device wrote.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "audio/tests/mixfix.h"
#include "run.h"

namespace {

using audio_test::Counts;
using audio_test::LowBuf;

struct ToneRun {
    std::string volume;
    std::string out_file, log;
    int code = -1;
};

void play(ToneRun* t, const std::string& tone)
{
    t->code = run_child(
        [&] {
            setenv("SDL_AUDIO_DRIVER", "disk", 1);
            setenv("SDL_AUDIO_DISK_OUTPUT_FILE", t->out_file.c_str(), 1);
            unsetenv("QELT_AUDIO");
            setenv("QELT_AUDIO_CHANNELS", "2", 1);
            if (!t->volume.empty())
                setenv("QELT_VOLUME", t->volume.c_str(), 1);
            std::vector<uint8_t> pcm = mixfix::read_all(tone);
            LowBuf data(pcm.size());
            memcpy(data.p, pcm.data(), pcm.size());
            Counts k;
            k.submixes = 1;
            AudrenParameter p = audio_test::param_of(k, 15);
            AudioRenderer* r = audren_open(&p, 0, 0x10000);
            plat_mutex_lock(&r->lock);
            r->mixes[0].in_use = 1;
            r->mixes[0].buffer_count = 2;
            r->mixes[0].volume = 1;
            r->mixes[0].dest_splitter_id = 0xFFFFFFFFu;
            AudrenMixIn& sub = r->mixes[1];
            sub.in_use = 1;
            sub.buffer_count = 2;
            sub.volume = 1;
            sub.dest_mix_id = 0;
            sub.dest_splitter_id = 0xFFFFFFFFu;
            sub.mix[0][0] = sub.mix[1][1] = 1;
            r->sinks[0].type = 1;
            r->sinks[0].in_use = 1;
            r->sinks[0].input_count = 2;
            r->sinks[0].inputs[0] = 0;
            r->sinks[0].inputs[1] = 1;
            ServerVoice& v = r->voices[0];
            v.in.in_use = 1;
            v.in.sample_format = 2;
            v.in.sample_rate = 48000;
            v.in.channel_count = 1;
            v.in.pitch = 1;
            v.in.volume = 1;
            v.in.mix_id = 1;
            v.in.splitter_id = 0xFFFFFFFFu;
            v.in.channel_ids[0] = 0;
            r->channels[0].mix[0] = r->channels[0].mix[1] = 1;
            // A band-pass of 0 dB at 997 Hz (Q 0.7), its a terms negated as
            // the filter adds them.
            const double w0 = 2 * M_PI * 997 / 48000, alpha = sin(w0) / (2 * 0.7), a0 = 1 + alpha;
            v.use_float_biquads = 1;
            v.in.biquads[0].enable = 1;
            v.float_biquads[0].enable = 1;
            v.float_biquads[0].numerator[0] = (float)(alpha / a0);
            v.float_biquads[0].numerator[2] = (float)(-alpha / a0);
            v.float_biquads[0].denominator[0] = (float)(2 * cos(w0) / a0);
            v.float_biquads[0].denominator[1] = (float)(-(1 - alpha) / a0);
            AudrenWaveBuffer w{};
            w.address = data.addr();
            w.size = data.n;
            w.end = (int32_t)(data.n / 2);
            w.loop = 1;
            w.loop_count = -1;
            v.buffers[0] = w;
            v.pending[0] = 1;
            v.state = 1;
            plat_mutex_unlock(&r->lock);
            audren_set_running(r, 1);
            usleep(1500000);
            audren_set_running(r, 0);
            audren_close(r);
            return 0;
        },
        &t->log);
}

double sox_rms(const std::string& raw)
{
    std::string cmd = "sox -t raw -r 48000 -c 2 -e floating-point -b 32 " + raw + " -n trim 0.4 0.8 stat 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    double rms = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "RMS     amplitude:", 18) == 0)
            rms = atof(line + 18);
    pclose(f);
    return rms;
}

// Frames of exact silence after the first sound, before the last 0.2 s.
size_t gap_frames(const std::string& raw)
{
    std::vector<float> s = mixfix::floats(mixfix::read_all(raw));
    size_t first = 0;
    while (first < s.size() && s[first] == 0)
        first++;
    size_t zero = 0;
    for (size_t i = first & ~(size_t)1; i + 2 * 9600 < s.size(); i += 2)
        zero += s[i] == 0 && s[i + 1] == 0;
    return zero;
}

// Run alone by its own ctest row (audio.tone): the disk driver paces itself
// by sleeping, which a loaded machine stretches into gaps.
TEST(AudioTone, DISABLED_A997HzToneReachesTheDeviceAtItsLevelAndHalfAtVolume50)
{
    if (!mixfix::have("sox"))
        GTEST_SKIP() << "sox is not installed";
    mixfix::TempDir dir;
    const std::string tone = dir.at("tone.raw");
    // Whole periods of 997 Hz do not fit a short loop: 10 s of tone.
    ASSERT_EQ(system(("sox -D -n -r 48000 -c 1 -e signed -b 16 -t raw " + tone +
                      " synth 10 sine 997 vol 0.5 2>/dev/null")
                         .c_str()),
              0);
    ToneRun full, half;
    full.out_file = dir.at("full.raw");
    half.out_file = dir.at("half.raw");
    half.volume = "50";
    std::thread a(play, &full, tone), b(play, &half, tone);
    a.join();
    b.join();
    ASSERT_EQ(full.code, 0) << full.log;
    ASSERT_EQ(half.code, 0) << half.log;
    EXPECT_NEAR(sox_rms(full.out_file), 0.3536, 0.3536 * 0.01) << full.log;
    EXPECT_NEAR(sox_rms(half.out_file), 0.1768, 0.1768 * 0.01) << half.log;
    EXPECT_EQ(gap_frames(full.out_file), 0u) << full.log;
}

}  // namespace
