// The render schedule and the rate matching as the pure steps they are, and
// the stream callback on an SDL audio stream bound to no device: prefill,
// underruns, the flush at a stop, chunking, and the ring shared with a
// producer thread.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/tests/audio_test_util.h"
#include "run.h"

namespace {

TEST(AudioSchedule, LatePeriodsAreCaughtUpUpTo100MsAndRestartedBeyond)
{
    const uint64_t P = 5000000;   // 240 samples at 48000 Hz
    struct {
        const char* name;
        uint64_t next, now;
        uint64_t want_next, want_sleep;
    } steps[] = {
        {"early: sleeps the rest", 0, 1000000, P, P - 1000000},
        {"on the deadline: no sleep", 0, P, P, 0},
        {"50 ms late: caught up", 0, 50000000, P, 0},
        {"100 ms behind the next deadline: still caught up", 0, P + 100000000, P, 0},
        {"one ns more: restarted from now", 0, P + 100000001, P + 100000001, 0},
        {"150 ms late: restarted", 0, 150000000, 150000000, 0},
    };
    for (const auto& s : steps) {
        uint64_t next = s.next, sleep = 99;
        audren_schedule_step(&next, s.now, P, &sleep);
        EXPECT_EQ(next, s.want_next) << s.name;
        EXPECT_EQ(sleep, s.want_sleep) << s.name;
    }
    // 50 ms late: the missed periods run back to back, then the schedule sleeps again.
    uint64_t next = 0, sleep = 0;
    int back_to_back = 0;
    for (;;) {
        audren_schedule_step(&next, 50000000, P, &sleep);
        if (sleep)
            break;
        back_to_back++;
    }
    EXPECT_EQ(back_to_back, 10);
    EXPECT_EQ(sleep, P);
}

// Periods of 5 ms against a device that consumes `device` nominal frames a
// second through the stream's ratio; the queue sits at `queued` frames.
struct RateRun {
    AudioRateMatch rm{};
    uint64_t now = 1000000000, pulled = 0;
    double carry = 0;
    int logs = 0, changes = 0;
    RateRun() { rm.ratio = 1.0; }
    void run(double seconds, double device, uint64_t queued, int prefill = 4, int device_frames = 1024)
    {
        for (int i = 0; i < (int)(seconds * 200); i++) {
            now += 5000000;
            carry += device * rm.ratio * 0.005;
            pulled += (uint64_t)carry;
            carry -= (double)(uint64_t)carry;
            int r = audio_rate_match(&rm, queued, pulled, now, 240, 48000, prefill, device_frames);
            changes += r & 1;
            logs += (r & 2) ? 1 : 0;
        }
    }
};

TEST(AudioRateMatch, TheRatioFollowsWhatTheDeviceReallyTakes)
{
    // The target fill: max(240 x 4, 240 + 1024) + 1024 = 2288 frames.
    const uint64_t target = 2288;
    struct {
        const char* name;
        double device;
        uint64_t queued;
        double want;
        int logs;
    } cases[] = {
        {"as fast as it says", 48000, target, 1.0, 0},
        {"2 % fast", 48960, target, 48000.0 / 48960.0, 1},
        {"2 % slow", 47040, target, 48000.0 / 47040.0, 1},
        {"0.4 % fast: matched, not logged", 48192, target, 48000.0 / 48192.0, 0},
        {"far too slow: clamped", 36000, target, 1.15, 1},
        {"queue 1 s above the target: +1 % at most", 48000, target + 48000, 1.01, 0},
    };
    for (const auto& c : cases) {
        RateRun r;
        r.run(30, c.device, c.queued);
        EXPECT_NEAR(r.rm.ratio, c.want, 0.0015) << c.name;
        EXPECT_EQ(r.logs, c.logs) << c.name;
        if (c.want == 1.0)
            EXPECT_EQ(r.changes, 0) << c.name;
    }
}

TEST(AudioRateMatch, NothingChangesBeforeThreeSecondsAndAGapStartsOver)
{
    RateRun r;
    r.run(2.5, 48960, 2288);
    EXPECT_EQ(r.changes, 0);
    EXPECT_EQ(r.rm.ratio, 1.0);
    // A 3 s stall: the sample is refused and the sums start over.
    r.now += 3000000000ull;
    r.run(1.5, 48960, 2288);
    EXPECT_EQ(r.changes, 0);
    EXPECT_LT(r.rm.secs, 3.0);
    r.run(4, 48960, 2288);
    EXPECT_EQ(r.changes, 1);
    EXPECT_NEAR(r.rm.ratio, 48000.0 / 48960.0, 0.0015);
}

// A mixer fed by hand and an SDL stream bound to no device.
struct Pull {
    Mixer* m = nullptr;
    AudioRenderer r{};
    SDL_AudioStream* s = nullptr;
    uint64_t next_value = 0;

    Pull()
    {
        m = (Mixer*)calloc(1, sizeof(Mixer));
        m->ch = 2;
        m->frame = 240;
        m->rate = 48000;
        m->prefill = 4;
        m->device_ok = 1;
        m->rm.ratio = 1.0;
        m->skew = 1.0;
        m->playing.store(1);
        audio_mixer_hg_shared(m);
        r.mixer = m;
        r.param.sample_rate = 48000;
        r.param.sample_count = 240;
        SDL_AudioSpec spec{SDL_AUDIO_F32LE, 2, 48000};
        s = SDL_CreateAudioStream(&spec, &spec);
    }
    ~Pull()
    {
        SDL_DestroyAudioStream(s);
        free(m);
    }
    // One period through the end-of-period path: frame i of the run holds i
    // in channel 0 and i + 0.5 in channel 1.
    void period()
    {
        for (int i = 0; i < m->frame; i++) {
            m->output_scratch[2 * i] = (float)next_value;
            m->output_scratch[2 * i + 1] = (float)next_value + 0.5f;
            next_value++;
        }
        audio_output_period(&r);
    }
    // What one callback of n frames put into the stream.
    std::vector<float> pull(int n)
    {
        sdl_pull(m, s, n * 8, n * 8);
        std::vector<float> out((size_t)n * 2);
        int got = SDL_GetAudioStreamData(s, out.data(), n * 8);
        EXPECT_EQ(got, n * 8);
        return out;
    }
};

bool silent(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    for (size_t i = from; i < v.size() && i < to; i++)
        if (v[i] != 0)
            return false;
    return true;
}

TEST(AudioPull, PrefillUnderrunsAndTheFlushAtAStop)
{
    Pull p;
    // 4 periods (960 frames) of prefill, or the device's buffer and a
    // period: 720 frames queued is not enough.
    for (int i = 0; i < 3; i++)
        p.period();
    EXPECT_TRUE(silent(p.pull(256)));
    EXPECT_EQ(p.m->rd.load(), 0u);
    EXPECT_EQ(p.m->callback_frames.load(), 256u);
    p.period();
    std::vector<float> a = p.pull(256);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[1], 0.5f);
    EXPECT_EQ(a[2 * 255], 255.0f);
    EXPECT_EQ(p.m->rd.load(), 256u);
    // 704 frames left; a callback of 1000 takes them and plays 296 of silence.
    std::vector<float> b = p.pull(1000);
    EXPECT_EQ(b[0], 256.0f);
    EXPECT_EQ(b[2 * 703], 959.0f);
    EXPECT_TRUE(silent(b, 2 * 704));
    EXPECT_EQ(p.m->underruns.load(), 1u);
    EXPECT_EQ(p.m->missing_frames.load(), 296u);
    EXPECT_EQ(p.m->ready, 0);
    EXPECT_EQ(p.m->callback_nonzero.load(), 960u);   // every frame has a non-zero channel 1
    // After the underrun the prefill applies again.
    p.period();
    EXPECT_TRUE(silent(p.pull(100)));
    for (int i = 0; i < 4; i++)
        p.period();
    EXPECT_EQ(p.pull(100)[0], 960.0f);
    // A stop drops what was queued before it; the callback waits for the
    // prefill again after the start.
    audio_mixer_set_running(&p.r, 0);
    EXPECT_TRUE(silent(p.pull(100)));
    EXPECT_EQ(p.m->rd.load(), p.m->wr.load());
    audio_mixer_set_running(&p.r, 1);
    p.period();
    EXPECT_TRUE(silent(p.pull(100)));
    for (int i = 0; i < 4; i++)
        p.period();
    std::vector<float> c = p.pull(100);
    EXPECT_EQ(c[0], (float)(p.next_value - 5 * 240));
}

TEST(AudioPull, ALargeRequestIsServedInChunksOfAtMost1024Frames)
{
    Pull p;
    for (int i = 0; i < 13; i++)
        p.period();   // 3120 frames
    std::vector<float> v = p.pull(3000);
    for (int i = 0; i < 3000; i += 499)
        EXPECT_EQ(v[2 * (size_t)i], (float)i) << i;
    EXPECT_EQ(p.m->rd.load(), 3000u);
    EXPECT_EQ(p.m->underruns.load(), 0u);
}

TEST(AudioPull, AFullRingDropsThePeriod)
{
    Pull p;
    for (int i = 0; i < 68; i++)
        p.period();   // 16320 frames queued, 64 free
    EXPECT_EQ(p.m->overruns.load(), 0u);
    p.period();
    EXPECT_EQ(p.m->overruns.load(), 1u);
    EXPECT_EQ(p.m->wr.load(), 68u * 240);
}

// The render thread's side and the callback's side at once: every frame the
// callback plays is one the producer wrote, whole and in order.
TEST(AudioRing, AProducerAndTheCallbackShareTheRingSafely)
{
    Pull p;
    p.m->prefill = 0;   // the callback reads a period as soon as it is published
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 100; i++) {
            p.period();
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        done = true;
    });
    double last = -1;
    int bad = 0;
    uint64_t played = 0;
    while (!done.load() || p.m->wr.load() > p.m->rd.load()) {
        std::vector<float> v = p.pull(128);
        for (size_t i = 0; i < v.size(); i += 2) {
            if (v[i] == 0 && v[i + 1] == 0)
                continue;
            bad += v[i + 1] != v[i] + 0.5f || v[i] <= last;
            last = v[i];
            played++;
        }
        if (done.load() && p.m->wr.load() - p.m->rd.load() < 960)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    producer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(played, 0u);
}

}  // namespace

namespace {

// A setting as the code under test reads it: in the C environment and in
// SDL's copy of it, which SDL takes at its first use in the process.
void set_setting(const char* name, const char* value)
{
    setenv(name, value, 1);
    SDL_SetEnvironmentVariable(SDL_GetEnvironment(), name, value, true);
}

// What the output's settings give, each in a child with its own environment
// (settings and the channel count are read once per process).
TEST(AudioOutputSettings, PrefillSkewRealTimeAndChannels)
{
    struct Case {
        const char* name;
        std::vector<const char*> env;   // NAME=VALUE
        int prefill;                    // steps, -1: not checked
        double skew;                    // 0: not checked
        int channels;                   // 0: not checked
        const char* log;                // a line the run logs, or null
        const char* no_log;             // a text the run must not log, or null
    };
    const Case cases[] = {
        {"unset prefill: 20 ms", {"QELT_AUDIO=none"}, 4, 0, 0, nullptr, "QELT_AUDIO_PREFILL_MS"},
        {"12 ms: 3 steps", {"QELT_AUDIO=none", "QELT_AUDIO_PREFILL_MS=12"}, 3, 0, 0, nullptr, "is not 0..500"},
        {"0 ms: none", {"QELT_AUDIO=none", "QELT_AUDIO_PREFILL_MS=0"}, 0, 0, 0, nullptr, nullptr},
        {"abc", {"QELT_AUDIO=none", "QELT_AUDIO_PREFILL_MS=abc"}, 4, 0, 0,
         "audio: QELT_AUDIO_PREFILL_MS=abc is not 0..500 ms: using 20", nullptr},
        {"600", {"QELT_AUDIO=none", "QELT_AUDIO_PREFILL_MS=600"}, 4, 0, 0,
         "audio: QELT_AUDIO_PREFILL_MS=600 is not 0..500 ms: using 20", nullptr},
        {"no device", {"QELT_AUDIO=none"}, -1, 0, 2, "audio: QELT_AUDIO=none: mixing without a device", nullptr},
        {"AUDIO_OFF", {"QELT_AUDIO_OFF=1"}, -1, 0, 0, "audio: QELT_AUDIO=none: mixing without a device", nullptr},
        {"6 channels asked", {"QELT_AUDIO=none", "QELT_AUDIO_CHANNELS=6"}, -1, 0, 6,
         "audio: 5.1 output (QELT_AUDIO_CHANNELS=6, default device 0 channels)", nullptr},
        {"skew 3: ignored", {"SDL_AUDIO_DRIVER=dummy", "QELT_AUDIO_SKEW=3"}, -1, 1.0, 0, "driver dummy",
         "QELT_AUDIO_SKEW"},
        {"skew 1.02: applied", {"SDL_AUDIO_DRIVER=dummy", "QELT_AUDIO_SKEW=1.02"}, -1, 1.02, 0,
         "audio: the device made 1.02000x as fast as it says (QELT_AUDIO_SKEW, a test of rate matching)", nullptr},
        {"RTKIT neither 0 nor 1", {"QELT_AUDIO=none", "QELT_RTKIT=yes"}, -1, 0, 0,
         "audren: QELT_RTKIT=yes is not 0 or 1: 0", nullptr},
    };
    for (const Case& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                for (const char* e : c.env) {
                    const std::string kv = e;
                    const size_t eq = kv.find('=');
                    set_setting(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1);
                }
                AudrenParameter p{};
                p.sample_rate = 48000;
                p.sample_count = 240;
                p.mix_buffer_count = 2;
                p.voice_count = 1;
                p.sink_count = 1;
                AudioRenderer* r = audren_open(&p, 0, 0);
                plat_sleep_ms(20);   // the render thread reads its settings
                int bad = 0;
                if (c.prefill >= 0 && r->mixer->prefill != c.prefill)
                    bad |= 1;
                if (c.skew != 0 && fabs(r->mixer->skew - c.skew) > 1e-9)
                    bad |= 2;
                if (c.channels && (r->mixer->ch != c.channels || audio_output_channels() != c.channels))
                    bad |= 4;
                audren_close(r);
                return bad;
            },
            &err);
        EXPECT_EQ(code, 0) << c.name << "\n" << err;
        if (c.log)
            EXPECT_NE(err.find(c.log), std::string::npos) << c.name << "\n" << err;
        if (c.no_log)
            EXPECT_EQ(err.find(c.no_log), std::string::npos) << c.name << "\n" << err;
    }
}

}  // namespace
