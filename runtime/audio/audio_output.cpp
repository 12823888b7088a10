// The render thread and the SDL3 output: each renderer's "audren" thread
// renders one period every sample_count / sample_rate seconds on its own
// clock, signals the period event the game waits on, and puts the period into
// the mixer's ring; SDL's audio thread pulls the ring through sdl_pull. The
// stream's frequency ratio follows the rate the device really consumes.
//
// The ring is single-producer (the render thread advances wr) and
// single-consumer (the callback advances rd; without a device the render
// thread does). Frames are written before wr is published with release order
// and read only after wr is loaded with acquire order; rd is published the
// same way, so the producer never overwrites frames the callback still reads.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "sdk/ov/ov.h"

// The ring's publications, told to a race checker (helgrind), which cannot see
// the ordering of atomics: in the test tree only (QELT_RACE_ANNOTATIONS).
#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// PUBLISH stands just before a release store of a ring counter and SEEN just after the acquire
// load that pairs with it; the macros order nothing themselves.
#define AUDIO_HG_PUBLISH(p) ANNOTATE_HAPPENS_BEFORE(p)
#define AUDIO_HG_SEEN(p) ANNOTATE_HAPPENS_AFTER(p)
#define AUDIO_HG_ATOMIC(p) ANNOTATE_BENIGN_RACE_SIZED(p, sizeof *(p), "atomic")
#else
#define AUDIO_HG_ATOMIC(p) ((void)0)
#define AUDIO_HG_PUBLISH(p) ((void)0)
#define AUDIO_HG_SEEN(p) ((void)0)
#endif

namespace {

std::atomic<float> device_volume{1.0f};
std::atomic<int> g_channels{0};

// One raw file for the whole process, opened once by the first mixer; null when none is wanted or
// it could not be opened.
FILE* g_raw;
PlatOnce g_raw_once;

// SDL counts subsystem inits, so the pair here leaves audio running if something else already uses
// it. Returns 0 when the default device's format cannot be had.
int device_channels_of_default(void)
{
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO))
        return 0;
    SDL_AudioSpec spec{};
    int frames = 0;
    int n = SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &frames) ? spec.channels : 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return n;
}

bool audio_none(void)
{
    const char* a = cfg_get("QELT_AUDIO");
    return (a && strcmp(a, "none") == 0) || cfg_get("QELT_AUDIO_OFF") != nullptr;
}

// QELT_AUDIO_PREFILL_MS in 5 ms steps (4 when unset or unusable).
int prefill_steps(void)
{
    const char* v = cfg_get("QELT_AUDIO_PREFILL_MS");
    if (!v || !*v)
        return 4;
    char* end = nullptr;
    double ms = strtod(v, &end);
    // Testing *end refuses trailing text such as 20ms, and the negated range test also refuses
    // NaN. Below, 12 ms rounds up to 3 steps, and sdl_pull counts a step as one period.
    if (end == v || *end || !(ms >= 0 && ms <= 500)) {
        rt_log("audio: QELT_AUDIO_PREFILL_MS=%s is not 0..500 ms: using 20", v);
        return 4;
    }
    return (int)ceil(ms / 5.0);
}

// Anything unusable, or outside 0.5 to 2, quietly means 1.0, a device at its stated speed.
double skew_setting(void)
{
    const char* v = cfg_get("QELT_AUDIO_SKEW");
    if (!v || !*v)
        return 1.0;
    char* end = nullptr;
    double s = strtod(v, &end);
    if (end == v || *end || !(s >= 0.5 && s <= 2))
        return 1.0;
    return s;
}

void raw_open(void*)
{
    const char* path = cfg_get("QELT_AUDIO_RAW");
    if (!path || !*path)
        return;
    g_raw = fopen(path, "wb");
    if (g_raw)
        rt_log("audio: raw output to %s (float32, the output's channels)", path);
}

// Never returns null: failure is fatal. calloc may return null for zero elements, so n = 0 (a
// renderer without sinks, say) asks for one, and null keeps meaning failure.
void* table(size_t n, size_t size, const char* what)
{
    void* p = calloc(n ? n : 1, size);
    if (!p)
        rt_fatal("audren: %s", what);
    return p;
}

// Opens the default playback device as a stream fed by sdl_pull; 0 (logged)
// when there is none.
int open_device(Mixer* m)
{
    // Each failure after this point gives back the subsystem taken here and leaves m->stream null,
    // which tells audio_mixer_close that there is nothing to undo.
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        rt_log("audio: SDL audio init failed (%s): mixing without sound", SDL_GetError());
        return 0;
    }
    SDL_AudioSpec spec{};
    spec.format = SDL_AUDIO_F32LE;
    spec.channels = m->ch;
    spec.freq = m->rate;
    m->stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, sdl_pull, m);
    if (!m->stream) {
        rt_log("audio: no output device (%s): mixing without sound", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 0;
    }
    // The callback reads device_frames from the device's start: the stream
    // opens paused, so it is known before the first callback can run.
    SDL_AudioSpec ds{};
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(m->stream), &ds, &frames) || frames < 0)
        frames = 0;
    m->device_frames = frames > 8192 ? 8192 : frames;
    m->device_rate = ds.freq;
    m->device_ch = ds.channels;
    if (!SDL_ResumeAudioStreamDevice(m->stream)) {
        rt_log("audio: starting the output failed (%s): mixing without sound", SDL_GetError());
        SDL_DestroyAudioStream(m->stream);
        m->stream = nullptr;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 0;
    }
    return 1;
}

// Adds up one period and, once five seconds' worth of frames are in (240000 at 48 kHz), logs and
// starts over. The time is counted in frames, not on a clock. The ring's counters in the log are
// running totals; the levels, dry runs and pauses are cleared after each report.
void level_stats(AudioRenderer* r, Mixer* m, int frames)
{
    const float* o = m->output_scratch;
    const int n = frames * m->ch;
    bool nonzero = false;
    for (int i = 0; i < n; i++) {
        double v = o[i];
        m->level_sum += v * v;
        if (fabs(v) > m->level_peak)
            m->level_peak = fabs(v);
        m->level_ch[i % m->ch] += v * v;
        nonzero |= v != 0;
    }
    m->level_count += (uint64_t)n;
    m->level_frames += (uint64_t)frames;
    if (nonzero && !m->first_sound_logged) {
        m->first_sound_logged = 1;
        rt_log("audio: first nonzero output after %llu frames", (unsigned long long)r->elapsed_frames);
    }
    if (m->level_frames < 5ull * (uint64_t)m->rate)
        return;
    const uint64_t wr = m->wr.load(std::memory_order_relaxed), rd = m->rd.load(std::memory_order_relaxed);
    rt_log("audio: level rms %.4f peak %.4f over %.1f s; written %llu frames, underruns %llu, overruns %llu, missing "
           "frames %llu, callback frames %llu (nonzero %llu), queued %llu, rate matched %.4fx",
           m->level_count ? sqrt(m->level_sum / (double)m->level_count) : 0.0, m->level_peak,
           (double)m->level_frames / m->rate, (unsigned long long)wr, (unsigned long long)m->underruns.load(),
           (unsigned long long)m->overruns.load(), (unsigned long long)m->missing_frames.load(),
           (unsigned long long)m->callback_frames.load(), (unsigned long long)m->callback_nonzero.load(),
           (unsigned long long)(wr - rd), m->rm.ratio);
    if (m->ch == 6) {
        double f = m->level_frames ? (double)m->level_frames : 1.0;
        rt_log("audio: 5.1 rms per speaker FL %.4f FR %.4f FC %.4f LFE %.4f BL %.4f BR %.4f", sqrt(m->level_ch[0] / f),
               sqrt(m->level_ch[1] / f), sqrt(m->level_ch[2] / f), sqrt(m->level_ch[3] / f), sqrt(m->level_ch[4] / f),
               sqrt(m->level_ch[5] / f));
    }
    if (m->dry_runs) {
        int most = 0;
        for (int i = 1; i < 256; i++)
            if (m->dry_count[i] > m->dry_count[most])
                most = i;
        const ServerVoice* v = most < r->param.voice_count ? &r->voices[most] : nullptr;
        rt_log("audio: voices run dry %llu times (%llu blocks of silence), most voice %d (%d times, %u Hz, %u ch)",
               (unsigned long long)m->dry_runs, (unsigned long long)m->dry_blocks, most, (int)m->dry_count[most],
               v ? v->in.sample_rate : 0, v ? v->in.channel_count : 0);
        m->dry_runs = m->dry_blocks = 0;
        memset(m->dry_count, 0, sizeof m->dry_count);
    }
    if (m->pauses) {
        const ServerVoice* v =
            m->pause_voice >= 0 && m->pause_voice < r->param.voice_count ? &r->voices[m->pause_voice] : nullptr;
        rt_log("audio: %llu pauses of playing voices, last voice %d (%u Hz, %u ch, %u buffers consumed)",
               (unsigned long long)m->pauses, m->pause_voice, v ? v->in.sample_rate : 0, v ? v->in.channel_count : 0,
               v ? v->consumed : 0);
        m->pauses = 0;
    }
    m->level_sum = m->level_peak = 0;
    memset(m->level_ch, 0, sizeof m->level_ch);
    m->level_count = m->level_frames = 0;
}

}  // namespace

// ---- settings-facing answers ----------------------------------------------------------

int audio_output_channels(void)
{
    int n = g_channels.load(std::memory_order_acquire);
    if (n)
        return n;
    const char* setting = cfg_value("QELT_AUDIO_CHANNELS");
    int device = 0;
    int want = 2;
    if (strcmp(setting, "6") == 0) {
        want = 6;
    } else if (strcmp(setting, "auto") == 0) {
        const char* a = cfg_get("QELT_AUDIO");
        if (!(a && strcmp(a, "none") == 0)) {
            device = device_channels_of_default();
            if (device >= 6)
                want = 6;
        }
    }
    int expected = 0;
    // Two threads may get here together. The first exchange wins, and the loser returns the
    // winner's value, which the failed exchange leaves in expected, so both get the same answer.
    if (g_channels.compare_exchange_strong(expected, want)) {
        rt_log("audio: %s output (QELT_AUDIO_CHANNELS=%s, default device %d channels)", want == 6 ? "5.1" : "stereo",
               setting, device);
        return want;
    }
    return expected;
}

// The next call decides anew; open mixers keep the channel count copied into m->ch.
void audio_output_channels_forget(void) { g_channels.store(0, std::memory_order_release); }

float audio_device_volume(void) { return device_volume.load(std::memory_order_relaxed); }

void audio_device_set_volume(float v) { device_volume.store(isfinite(v) ? v : 0.0f, std::memory_order_relaxed); }

// ---- the mixer's life -------------------------------------------------------------------

void audio_mixer_hg_shared(Mixer* m)
{
    AUDIO_HG_ATOMIC(&m->wr);
    AUDIO_HG_ATOMIC(&m->rd);
    AUDIO_HG_ATOMIC(&m->underruns);
    AUDIO_HG_ATOMIC(&m->overruns);
    AUDIO_HG_ATOMIC(&m->missing_frames);
    AUDIO_HG_ATOMIC(&m->callback_frames);
    AUDIO_HG_ATOMIC(&m->callback_nonzero);
    AUDIO_HG_ATOMIC(&m->playing);
    AUDIO_HG_ATOMIC(&m->flush_until);
    AUDIO_HG_ATOMIC(&m->stop_epoch);
    (void)m;
}

// Allocates zeroed state, publishes it as r->mixer and opens the device last, because sdl_pull may
// start running inside open_device. Without a device the mixer still works: device_ok stays 0 and
// audio_output_period empties the ring itself.
void audio_mixer_open(AudioRenderer* r)
{
    const AudrenParameter& p = r->param;
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    if (!m)
        rt_fatal("audren: %s", "audio mixer allocation");
    m->frame = p.sample_count;
    m->nbuf = p.mix_buffer_count;
    m->rate = p.sample_rate;
    if (m->frame < 1 || m->frame > AUDIO_MAX_FRAME || m->nbuf < 1 || m->nbuf > 512)
        rt_fatal("audren: %s", "audio mixer frame / buffer count");
    m->buf = (float*)table((size_t)m->nbuf * (size_t)m->frame, sizeof(float), "audio mixer tables");
    m->offset = (int*)table((size_t)p.submix_count + 1, sizeof(int), "audio mixer tables");
    m->nsplit = p.splitter_count > 1 ? p.splitter_count : 1;
    m->ndest = p.splitter_destination_count > 1 ? p.splitter_destination_count : 1;
    m->split = (SplitInfo*)table((size_t)m->nsplit, sizeof(SplitInfo), "audio mixer tables");
    m->dest = (SplitDest*)table((size_t)m->ndest, sizeof(SplitDest), "audio mixer tables");
    m->neffect = p.effect_count > 1 ? p.effect_count : 1;
    m->effect = (EffectState*)table((size_t)m->neffect, sizeof(EffectState), "audio effect tables");
    m->effect_order = (int*)table((size_t)m->neffect, sizeof(int), "audio effect tables");
    m->nsink = p.sink_count;
    m->sink_address = (uint64_t*)table((size_t)m->nsink, sizeof(uint64_t), "audio sink state allocation");
    m->sink_size = (uint32_t*)table((size_t)m->nsink, sizeof(uint32_t), "audio sink state allocation");
    m->sink_offset = (uint32_t*)table((size_t)m->nsink, sizeof(uint32_t), "audio sink state allocation");
    m->sink_old = (uint32_t*)table((size_t)m->nsink, sizeof(uint32_t), "audio sink state allocation");
    m->sink_written = (uint32_t*)table((size_t)m->nsink, sizeof(uint32_t), "audio sink state allocation");
    m->adpcm_restart = (AdpcmRestart*)table((size_t)(p.voice_count > 1 ? p.voice_count : 1), sizeof(AdpcmRestart),
                                            "audio mixer tables");
    m->prefill = prefill_steps();
    m->skew = 1.0;
    // audio_rate_match divides by the ratio, so the zero from calloc would not do.
    m->rm.ratio = 1.0;
    // Voice 0 is a real voice, so none is -1.
    m->pause_voice = -1;
    audio_mixer_hg_shared(m);
    r->mixer = m;
    m->playing.store(r->state.load() == 0 ? 1 : 0);
    m->ch = audio_output_channels();
    plat_once(&g_raw_once, raw_open, nullptr);
    if (audio_none()) {
        rt_log("audio: QELT_AUDIO=none: mixing without a device");
        return;
    }
    if (!open_device(m))
        return;
    m->device_ok = 1;
    m->skew = skew_setting();
    if (m->skew != 1.0) {
        SDL_SetAudioStreamFrequencyRatio(m->stream, (float)m->skew);
        rt_log("audio: the device made %.5fx as fast as it says (QELT_AUDIO_SKEW, a test of rate matching)", m->skew);
    }
    SDL_AudioDeviceID dev = SDL_GetAudioStreamDevice(m->stream);
    const char* name = SDL_GetAudioDeviceName(dev);
    const char* driver = SDL_GetCurrentAudioDriver();
    int prefill_ms = m->prefill * 5;
    // The log shows the larger of the setting and one period plus one device period, the floor
    // sdl_pull also uses: 240 + 1024 frames at 48 kHz are 26 ms, more than the default 20.
    int need_ms = (m->frame + m->device_frames) * 1000 / m->rate;
    rt_log("audio: SDL device '%s' opened, %d Hz %s float, period %d frames (device %d Hz %d ch), prefill %d ms, "
           "driver %s",
           name ? name : "?", m->rate, m->ch == 6 ? "5.1" : "stereo", m->device_frames, m->device_rate, m->device_ch,
           prefill_ms > need_ms ? prefill_ms : need_ms, driver ? driver : "?");
}

// Destroying the stream comes first, because the callback reads the mixer until then. No lock is
// taken, so the render thread must already be done with it. The null left in r->mixer makes
// audio_mixer_render, audio_mixer_set_running and audio_mixer_sink_written return at once.
void audio_mixer_close(AudioRenderer* r)
{
    Mixer* m = r->mixer;
    if (!m)
        return;
    if (m->stream) {
        SDL_DestroyAudioStream(m->stream);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    for (int i = 0; i < m->nsplit; i++)
        free(m->split[i].ids);
    audio_mixer_free_effects(m);
    free(m->sink_address);
    free(m->sink_size);
    free(m->sink_offset);
    free(m->sink_old);
    free(m->sink_written);
    free(m->adpcm_restart);
    free(m->effect);
    free(m->effect_order);
    free(m->buf);
    free(m->offset);
    free(m->split);
    free(m->dest);
    free(m);
    r->mixer = nullptr;
}

// Stopping marks the frames written so far as stale and raises stop_epoch. The epoch is needed
// because a stop and a restart can both happen between two callbacks; playing alone would look
// unchanged and the old frames would still be heard.
void audio_mixer_set_running(AudioRenderer* r, int running)
{
    Mixer* m = r->mixer;
    if (!m)
        return;
    if (!running) {
        // flush_until is written before the release increment, so a callback that sees the new
        // epoch also sees it.
        m->flush_until.store(m->wr.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m->stop_epoch.fetch_add(1, std::memory_order_release);
    }
    m->playing.store(running ? 1 : 0, std::memory_order_release);
}

// ---- the stream callback ------------------------------------------------------------------

void sdl_pull(void* userdata, SDL_AudioStream* stream, int additional, int total)
{
    (void)total;
    Mixer* m = (Mixer*)userdata;
    const int ch = m->ch;
    const int frame_bytes = 4 * ch;
    // Taken before the loop shortens additional, since the prefill has to cover the whole request.
    // A part of a frame left over is not served: 8004 bytes in stereo are 1000 frames and 4 bytes.
    const uint64_t requested = additional > 0 ? (uint64_t)additional / (uint64_t)frame_bytes : 0;
    float chunk_buf[AUDIO_MAX_FRAME * 6];
    while (additional > 0 && additional / frame_bytes >= 1) {
        const int chunk = additional / frame_bytes < AUDIO_MAX_FRAME ? additional / frame_bytes : AUDIO_MAX_FRAME;
        // Silent frames count as well: audio_rate_match reads this as the pace of the device,
        // which goes on whether there is sound or not.
        m->callback_frames.fetch_add((uint64_t)chunk, std::memory_order_relaxed);
        const uint32_t epoch = m->stop_epoch.load(std::memory_order_acquire);
        if (epoch != m->callback_epoch) {
            const uint64_t until = m->flush_until.load(std::memory_order_relaxed);
            const uint64_t wr = m->wr.load(std::memory_order_acquire);
            // rd only moves forward here, and no further than the point of the stop, so frames
            // written after a restart survive.
            if (m->rd.load(std::memory_order_relaxed) < until)
                m->rd.store(until < wr ? until : wr, std::memory_order_release);
            m->callback_epoch = epoch;
            m->ready = 0;
            m->recovering = 0;
        }
        int copied = 0;
        bool silent = false;
        // While stopped the ring is emptied on each pass, and playback has to prefill again.
        if (!m->playing.load(std::memory_order_acquire)) {
            silent = true;
            m->ready = 0;
            m->recovering = 0;
            m->rd.store(m->wr.load(std::memory_order_acquire), std::memory_order_release);
        } else if (!m->ready) {
            // Playback starts when the queue reaches the largest of the prefill, one period plus
            // one device period, this request and this chunk. With 240-frame periods, 4 steps, a
            // device period of 1024 and a request of 1024 that is 1264, not 960. The cap at the
            // ring's size keeps the threshold reachable.
            uint64_t threshold = (uint64_t)m->frame * (uint64_t)m->prefill;
            const uint64_t need = (uint64_t)m->frame + (uint64_t)m->device_frames;
            threshold = threshold > need ? threshold : need;
            threshold = threshold > requested ? threshold : requested;
            threshold = threshold > (uint64_t)chunk ? threshold : (uint64_t)chunk;
            threshold = threshold < AUDIO_RING_FRAMES ? threshold : AUDIO_RING_FRAMES;
            const uint64_t queued = m->wr.load(std::memory_order_acquire) - m->rd.load(std::memory_order_relaxed);
            if (queued >= threshold) {
                m->ready = 1;
                m->recovering = 0;
            } else {
                silent = true;
                // The prefill after an underrun is silence the device plays
                // for lack of data, as much as the shortfall itself.
                if (m->recovering)
                    m->missing_frames.fetch_add((uint64_t)chunk, std::memory_order_relaxed);
            }
        }
        if (!silent) {
            const uint64_t wr = m->wr.load(std::memory_order_acquire);
            AUDIO_HG_SEEN(&m->wr);
            const uint64_t rd = m->rd.load(std::memory_order_relaxed);
            const uint64_t queued = wr - rd;
            copied = queued < (uint64_t)chunk ? (int)queued : chunk;
            uint64_t nonzero = 0;
            for (int i = 0; i < copied; i++) {
                // wr and rd are running totals, not positions; the remainder gives the slot, and
                // their difference the fill.
                const float* f = &m->ring[((rd + (uint64_t)i) % AUDIO_RING_FRAMES) * (uint64_t)ch];
                bool any = false;
                for (int c = 0; c < ch; c++) {
                    chunk_buf[i * ch + c] = f[c];
                    any |= f[c] != 0;
                }
                nonzero += any;
            }
            if (nonzero)
                m->callback_nonzero.fetch_add(nonzero, std::memory_order_relaxed);
            // A short ring plays what there is, then silence. Clearing ready makes the next pass
            // prefill first, so one shortage gives one longer gap instead of a run of small ones.
            if (copied < chunk) {
                m->underruns.fetch_add(1, std::memory_order_relaxed);
                m->missing_frames.fetch_add((uint64_t)(chunk - copied), std::memory_order_relaxed);
                m->ready = 0;
                m->recovering = 1;
            }
            // Published after the copy: once rd moves, the producer may overwrite these frames.
            AUDIO_HG_PUBLISH(&m->rd);
            m->rd.store(rd + (uint64_t)copied, std::memory_order_release);
        }
        memset(chunk_buf + copied * ch, 0, sizeof(float) * (size_t)(chunk - copied) * (size_t)ch);
        if (!SDL_PutAudioStreamData(stream, chunk_buf, chunk * frame_bytes))
            break;
        additional -= chunk * frame_bytes;
    }
}

// ---- the end of each period -----------------------------------------------------------------

void audren_schedule_step(uint64_t* next, uint64_t now, uint64_t period_ns, uint64_t* sleep_ns)
{
    *next += period_ns;
    *sleep_ns = 0;
    // A late thread catches up by not sleeping: with 5 ms periods and now 12 ms past the old
    // deadline, two calls give no sleep and a third at the same moment gives 3 ms. Once it is more
    // than 100 ms behind the new deadline, the missed periods are dropped and the schedule
    // restarts at now.
    if (now < *next)
        *sleep_ns = *next - now;
    else if (now - *next >= 100000001ull)
        *next = now;
}

// Returns 1 when the stream's ratio should change, plus 2, once, when the device's speed is off by
// over 0.5 percent. It adds up the fill on each call but works only about once a second: with 240
// frames at 48 kHz, on every 200th call. The first such window just sets the reference point,
// because there is nothing to compare with.
int audio_rate_match(AudioRateMatch* rm, uint64_t queued, uint64_t pulled, uint64_t now_ns, int frame, int rate,
                     int prefill, int device_frames)
{
    rm->fill += queued;
    rm->blocks += 1;
    if (rm->blocks * (uint64_t)frame < (uint64_t)rate)
        return 0;
    const uint64_t fill = rm->fill, blocks = rm->blocks;
    rm->fill = 0;
    rm->blocks = 0;
    if (rm->ns) {
        // pulled counts frames on the ring's side, which the stream's ratio has scaled; dividing
        // by the ratio gives the device's own pace in frames of the nominal rate.
        const double taken = (double)(pulled - rm->pulled) / rm->ratio;
        const double secs = (double)(now_ns - rm->ns) / 1e9;
        // A window that lasted far from a second, or in which the device took less than half or
        // more than one and a half times its due, as after a stall, says nothing about its clock.
        // The history is dropped and measuring starts again from now.
        if (secs > 0.5 && secs < 2 && taken > 0.5 * rate * secs && taken < 1.5 * rate * secs) {
            // Both sums fade alike, so their quotient is an average rate in which recent windows
            // weigh more. With windows of one second, secs goes 1, 1.98, 2.94, 3.88, so the test
            // for 3 below first passes at the fourth measured window.
            rm->frames = 0.98 * rm->frames + taken;
            rm->secs = 0.98 * rm->secs + secs;
        } else {
            rm->frames = rm->secs = 0;
            rm->ns = now_ns;
            rm->pulled = pulled;
            return 0;
        }
    }
    rm->ns = now_ns;
    rm->pulled = pulled;
    if (rm->secs < 3)
        return 0;
    const double device_rate = rm->frames / rm->secs;
    rm->device_rate = device_rate;
    const double avg = (double)fill / (double)blocks;
    // base follows the prefill rule in sdl_pull; changing one without the other would steer the
    // queue towards a level that does not fit the prefill.
    const double base = (double)frame * prefill > (double)(frame + device_frames) ? (double)frame * prefill
                                                                                  : (double)(frame + device_frames);
    const double target = base + device_frames;
    // A queue fuller than wanted speeds consumption up a little: 960 frames too many at 48 kHz
    // give 0.005, and 1920 reach the limit of 0.01.
    double corr = (avg - target) / (4.0 * rate);
    corr = corr < -0.01 ? -0.01 : corr > 0.01 ? 0.01 : corr;
    // A device measured at 48240 frames a second against 48000 gives about 0.995 before the
    // correction, so the stream draws 48000 from the ring again.
    double ratio = ((double)rate / device_rate) * (1 + corr);
    ratio = ratio < 0.85 ? 0.85 : ratio > 1.15 ? 1.15 : ratio;
    int res = 0;
    // rm->ratio has to stay the ratio the stream is using, since the next window divides by it; a
    // change under 0.0002 is therefore not stored either.
    if (fabs(ratio - rm->ratio) >= 0.0002) {
        rm->ratio = ratio;
        res |= 1;
    }
    if (!rm->logged && fabs((double)rate / device_rate - 1) > 0.005) {
        rm->logged = 1;
        res |= 2;
    }
    return res;
}

void audio_output_period(AudioRenderer* r)
{
    Mixer* m = r->mixer;
    const int frames = m->frame, ch = m->ch;
    if (rt_trace & RT_TRACE_AUDIO)
        level_stats(r, m, frames);
    if (g_raw) {
        fwrite(m->output_scratch, sizeof(float) * (size_t)ch, (size_t)frames, g_raw);
        fflush(g_raw);
    }
    // Only the render thread moves wr once a device is open, so relaxed is enough; rd needs
    // acquire, to be sure the callback has finished reading the slots it gave up.
    const uint64_t wr = m->wr.load(std::memory_order_relaxed);
    const uint64_t rd = m->rd.load(std::memory_order_acquire);
    AUDIO_HG_SEEN(&m->rd);
    // When the ring is full the new period is dropped whole, since moving rd is the callback's
    // part. The render thread does not wait.
    if (m->device_ok && wr + (uint64_t)frames - rd > AUDIO_RING_FRAMES) {
        m->overruns.fetch_add(1, std::memory_order_relaxed);
    } else {
        for (int i = 0; i < frames; i++)
            memcpy(&m->ring[((wr + (uint64_t)i) % AUDIO_RING_FRAMES) * (uint64_t)ch], &m->output_scratch[i * ch],
                   sizeof(float) * (size_t)ch);
        AUDIO_HG_PUBLISH(&m->wr);
        m->wr.store(wr + (uint64_t)frames, std::memory_order_release);
        // Without a device nobody pulls, so rd follows wr here, and the rest, which needs a
        // stream, is skipped.
        if (!m->device_ok) {
            m->rd.store(wr + (uint64_t)frames, std::memory_order_release);
            return;
        }
    }
    if (++m->blocks_since_log >= 1000) {
        m->blocks_since_log = 0;
        const uint64_t u = m->underruns.load(std::memory_order_relaxed);
        if (u != m->underruns_logged) {
            rt_log("audio: %llu underruns in the last 5 s (%llu total, %llu frames of silence), device period %d "
                   "frames",
                   (unsigned long long)(u - m->underruns_logged), (unsigned long long)u,
                   (unsigned long long)m->missing_frames.load(), m->device_frames);
            m->underruns_logged = u;
        }
    }
    const uint64_t queued = m->wr.load(std::memory_order_relaxed) - m->rd.load(std::memory_order_acquire);
    int res = audio_rate_match(&m->rm, queued, m->callback_frames.load(std::memory_order_relaxed), kern_now_ns(),
                               m->frame, m->rate, m->prefill, m->device_frames);
    // skew is not part of rm.ratio, so the matching sees it as a device running fast or slow,
    // which is what the test setting is for.
    if (res & 1)
        SDL_SetAudioStreamFrequencyRatio(m->stream, (float)(m->rm.ratio * m->skew));
    if (res & 2)
        rt_log("audio: the device takes %.0f frames a second of the %d written: resampled by %.4fx to match",
               m->rm.device_rate, m->rate, m->rm.ratio);
}

// ---- the render thread ------------------------------------------------------------------------

void render_thread(void* arg)
{
    AudioRenderer* r = (AudioRenderer*)arg;
    plat_thread_priority(2);
    const char* rtkit = cfg_get("QELT_RTKIT");
    if (rtkit && strcmp(rtkit, "1") == 0) {
        if (plat_thread_realtime())
            rt_log("audren: the render thread runs in real time (QELT_RTKIT)");
    } else if (rtkit && *rtkit && strcmp(rtkit, "0") != 0) {
        rt_log("audren: QELT_RTKIT=%s is not 0 or 1: 0", rtkit);
    }
    const uint64_t ns = (uint64_t)r->param.sample_count * 1000000000ull / (uint64_t)r->param.sample_rate;
    const double secs = (double)r->param.sample_count / (double)r->param.sample_rate;
    uint64_t next = kern_now_ns();
    for (;;) {
        int32_t one = 1;
        // Exchanging 1 for 1 changes nothing and serves as a check: the loop ends as soon as
        // running is found not to be 1.
        if (!r->running.compare_exchange_strong(one, 1))
            break;
        // Held for the whole period, so code that takes this lock cannot change the renderer in
        // the middle of a mix, and may have to wait for one to finish.
        plat_mutex_lock(&r->lock);
        const int held = oe_suspended() ? 1 : 0;
        if (held != r->held) {
            r->held = held;
            // On resuming, a renderer whose state is not 0 stays stopped, as state decides.
            audio_mixer_set_running(r, held ? 0 : r->state.load(std::memory_order_relaxed) == 0);
            rt_log("audren: the renderer %s with the game", held ? "stops" : "goes on");
        }
        if (held) {
            plat_mutex_unlock(&r->lock);
            plat_wait_ns(ns);
            // The schedule starts afresh, otherwise the time spent held would count as lateness.
            // The period event is not signalled while held.
            next = kern_now_ns();
            continue;
        }
        // In any other state nothing is mixed, yet the event below is still signalled every
        // period.
        if (r->state.load(std::memory_order_relaxed) == 0) {
            audio_voices_before(r);
            audio_mixer_render(r, secs);
            audio_voices_after(r, secs);
            r->elapsed_frames++;
            if ((rt_trace & RT_TRACE_AUDIO) && r->elapsed_frames % 1000 == 0) {
                const uint64_t sum = r->stop_released + r->empty_played + r->flushed;
                if (sum != r->logged_released) {
                    rt_log("audren: wave buffers given back: %llu by stopped voices, %llu without samples, %llu "
                           "flushed",
                           (unsigned long long)r->stop_released, (unsigned long long)r->empty_played,
                           (unsigned long long)r->flushed);
                    r->logged_released = sum;
                }
            }
        }
        plat_mutex_unlock(&r->lock);
        // Signalled after the unlock, so a woken thread that wants r->lock does not run into this
        // one still holding it.
        kern_event_signal(r->event);
        uint64_t sleep = 0;
        audren_schedule_step(&next, kern_now_ns(), ns, &sleep);
        if (sleep)
            plat_wait_ns(sleep);
    }
    plat_thread_realtime_end();
}
