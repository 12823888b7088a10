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
    double seconds = 1.5;
    // Offsets into the run (s) at which the test holds the renderer lock for
    // stall_ms, keeping the render thread from writing: forced underruns.
    std::vector<double> stalls;
    int stall_ms = 150;   // beyond 100 ms the render thread restarts its schedule: no catch-up refills the ring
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
            double at = 0;
            for (double s : t->stalls) {
                usleep((useconds_t)((s - at) * 1e6));
                plat_mutex_lock(&r->lock);
                usleep((useconds_t)t->stall_ms * 1000);
                plat_mutex_unlock(&r->lock);
                at = s + t->stall_ms / 1000.0;
            }
            usleep((useconds_t)((t->seconds - at) * 1e6));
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

// Runs of exact silence in a stereo float file after its first sound, up to
// its last 0.2 s (the stop at the end): the gaps a listener hears.
struct Gaps {
    size_t frames = 0, runs = 0;
};

Gaps gaps_of(const std::string& raw)
{
    std::vector<float> s = mixfix::floats(mixfix::read_all(raw));
    size_t first = 0;
    while (first < s.size() && s[first] == 0)
        first++;
    Gaps g;
    bool in_run = false;
    for (size_t i = first & ~(size_t)1; i + 2 * 9600 < s.size(); i += 2) {
        const bool zero = s[i] == 0 && s[i + 1] == 0;
        g.frames += zero;
        g.runs += zero && !in_run;
        in_run = zero;
    }
    return g;
}

size_t gap_frames(const std::string& raw) { return gaps_of(raw).frames; }

// 10 s of a 997 Hz PCM16 tone at half scale by sox (whole periods of 997 Hz
// do not fit a short loop).
bool make_tone(const std::string& path)
{
    return system(("sox -D -n -r 48000 -c 1 -e signed -b 16 -t raw " + path + " synth 10 sine 997 vol 0.5 2>/dev/null")
                      .c_str()) == 0;
}

// The last underrun report of a log: underruns total and frames of silence.
bool underrun_report(const std::string& log, unsigned long long* total, unsigned long long* silence)
{
    size_t at = log.rfind("underruns in the last 5 s (");
    if (at == std::string::npos)
        return false;
    return sscanf(log.c_str() + at, "underruns in the last 5 s (%llu total, %llu frames of silence)", total,
                  silence) == 2;
}

// Run alone by its own ctest row (audio.tone): the disk driver paces itself
// by sleeping, which a loaded machine stretches into gaps.
TEST(AudioTone, DISABLED_A997HzToneReachesTheDeviceAtItsLevelAndHalfAtVolume50)
{
    if (!mixfix::have("sox"))
        GTEST_SKIP() << "sox is not installed";
    mixfix::TempDir dir;
    const std::string tone = dir.at("tone.raw");
    ASSERT_TRUE(make_tone(tone));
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

// Run alone by its own ctest row (audio.underrun). The test stalls the render
// thread twice by holding the renderer lock; each stall empties the ring, the
// callback plays the shortfall and then the prefill as silence. The report
// after 1000 periods must count every frame of silence the device wrote, as a
// scan of the written file finds them (within one period).
TEST(AudioTone, DISABLED_TheUnderrunReportCountsTheSilenceTheDeviceWrote)
{
    if (!mixfix::have("sox"))
        GTEST_SKIP() << "sox is not installed";
    mixfix::TempDir dir;
    const std::string tone = dir.at("tone.raw");
    ASSERT_TRUE(make_tone(tone));
    ToneRun t;
    t.out_file = dir.at("stalled.raw");
    t.seconds = 5.6;
    t.stalls = {1.5, 3.0};
    play(&t, tone);
    ASSERT_EQ(t.code, 0) << t.log;
    unsigned long long total = 0, silence = 0;
    ASSERT_TRUE(underrun_report(t.log, &total, &silence)) << t.log;
    const Gaps g = gaps_of(t.out_file);
    EXPECT_GE(g.runs, 2u) << t.log;
    EXPECT_GE(total, 2u) << t.log;
    // The stalls reach the file as silence (more than two periods each), and
    // the count says so.
    EXPECT_GE(g.frames, 2u * 480) << t.log;
    EXPECT_NEAR((double)silence, (double)g.frames, 240.0) << t.log;
}

}  // namespace
