// The game's thread against the render thread, for a race checker: updates
// sent while the "audren" thread renders, both under the renderer lock (the
// audio.threads_helgrind row). A case that writes a voice without the lock is
// kept disabled; its own row runs it to show that the checker's report names
// the renderer lock held by the render thread (audio.threads_helgrind_seen).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <SDL3/SDL.h>

#include "audio/tests/audio_test_util.h"

namespace {

using namespace audio_test;

// A request that plays a looping PCM16 buffer on voice 0 into the final mix
// and its device sink; `volume` changes with every update.
struct Game {
    Counts k;
    Request q{k, 15};
    LowBuf pcm{2 * 4800};
    LowBuf out{q.out_size()};
    Renderer rr{param_of(k, 15)};

    Game()
    {
        for (int i = 0; i < 4800; i++)
            ((int16_t*)pcm.p)[i] = (int16_t)(i * 7);
        q.voices[q.vfield(0, 9)] = 1;                  // in use
        q.voices[q.vfield(0, 8)] = 1;                  // new
        q.voices[q.vfield(0, 11)] = 2;                 // PCM16
        put32(q.voices, q.vfield(0, 12), 48000);
        put32(q.voices, q.vfield(0, 24), 1);           // one channel
        putf(q.voices, q.vfield(0, 28), 1.0f);         // pitch
        put32(q.voices, q.vfield(0, 88), 0);           // the final mix
        put32(q.voices, q.vfield(0, 92), 0xFFFFFFFFu); // no splitter
        put64(q.voices, q.vfield(0, 96), pcm.addr());
        put64(q.voices, q.vfield(0, 96 + 8), pcm.n);
        put32(q.voices, q.vfield(0, 96 + 20), 4800);
        q.voices[q.vfield(0, 96 + 24)] = 1;            // loops
        put32(q.voices, q.vfield(0, 96 + 28), 0xFFFFFFFFu);   // forever
        q.channels.assign(112, 0);                     // channel 0 sends to buffer 0
        putf(q.channels, 4, 1.0f);
        q.channels[100] = 1;
        putf(q.mixes, 0, 1.0f);                        // final mix volume 1
        put32(q.mixes, 8, 2);                          // two buffers
        q.mixes[12] = 1;                               // in use
        put32(q.mixes, 2344, 0xFFFFFFFFu);             // no splitter
        q.sinks[0] = 1;                                // the device
        q.sinks[1] = 1;
        put32(q.sinks, 288, 2);
        q.sinks[293] = 1;
        audren_set_running(rr.r, 1);
    }
    // One frame of the game: new volume, send, then the next buffer stays taken.
    void frame(int i)
    {
        putf(q.voices, q.vfield(0, 32), 0.5f + 0.01f * (float)(i % 50));
        send(rr.r, q.bytes(), out);
        q.voices[q.vfield(0, 8)] = 0;
        q.voices[q.vfield(0, 96 + 26)] = 1;            // sent: the host has it
    }
};

TEST(AudioThreads, UpdatesAndRenderingShareTheRendererUnderItsLock)
{
    Game g;
    for (int i = 0; i < 40; i++) {
        g.frame(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    plat_sleep_ms(20);
    plat_mutex_lock(&g.rr.r->lock);
    const uint64_t frames = g.rr.r->elapsed_frames;
    const uint64_t played = g.rr.r->voices[0].played;
    plat_mutex_unlock(&g.rr.r->lock);
    EXPECT_GT(frames, 0u);
    EXPECT_GT(played, 0u);
}

// The seam of the race checker's own test: the game's thread changes a voice
// the render thread reads under the renderer lock, without taking it.
TEST(AudioThreadsSeen, DISABLED_AVoiceWrittenWithoutTheLockIsReported)
{
    Game g;
    g.frame(0);
    for (int i = 0; i < 40; i++) {
        g.rr.r->voices[0].in.volume = 0.25f + 0.01f * (float)i;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    plat_sleep_ms(20);
}

}  // namespace

namespace {

// SDL's audio thread (the dummy driver's) pulls the ring while the render
// thread fills it: under helgrind every word the two share is ordered,
// the device's buffer size among them (stored before the device starts).
TEST(AudioThreads, TheDeviceThreadAndTheRenderThreadShareTheMixerSafely)
{
    SavedSettings saved{"QELT_AUDIO", "SDL_AUDIO_DRIVER", "QELT_AUDIO_CHANNELS"};
    unsetenv("QELT_AUDIO");
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("QELT_AUDIO_CHANNELS", "2", 1);
    SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "SDL_AUDIO_DRIVER", "dummy", true);
    AudrenParameter p = param_of(Counts{}, 15);
    AudioRenderer* r = audren_open(&p, 0, 0x10000);
    audren_set_running(r, 1);   // the callback plays the ring, prefilling by the buffer size
    for (int i = 0; i < 50 && r->mixer->callback_frames.load() < 4096; i++)
        plat_sleep_ms(10);
    const bool device = r->mixer->device_ok;
    const uint64_t pulled = r->mixer->callback_frames.load();
    audren_close(r);
    if (!device)
        GTEST_SKIP() << "SDL's dummy audio driver did not open";
    EXPECT_GT(pulled, 0u);
}

}  // namespace
