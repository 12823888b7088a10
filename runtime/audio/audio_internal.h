// Private to the audio folder: the records the game sends in its renderer
// parameter and update requests, the host renderer and its mixer, and the
// calls between the service objects, the update parser, the render thread and
// the mixer.
//
// Locking: everything in AudioRenderer and Mixer but the fields marked atomic
// is read and written under AudioRenderer::lock, by the game's threads (update
// requests, start, stop) and by the renderer's "audren" thread (one period at
// a time). SDL's audio thread runs sdl_pull without a lock and shares only the
// ring positions, the play flag, the stop epoch and the counters with the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cpu/cpu.h"
#include "platform/platform.h"

struct SDL_AudioStream;

// ---- the game's records (little-endian, as they lie in guest memory) ------------

// The renderer parameter the game passes to OpenAudioRenderer and
// GetWorkBufferSize.
struct AudrenParameter {
    int32_t sample_rate;          // 32000 or 48000
    int32_t sample_count;         // samples per period and channel
    int32_t mix_buffer_count;
    int32_t submix_count;         // the mix table has submix_count + 1 entries, 0 the final mix
    int32_t voice_count;
    int32_t sink_count;
    int32_t effect_count;
    int32_t performance_frame_count;
    uint8_t voice_drop_enabled;
    uint8_t unknown;
    uint8_t rendering_device;
    uint8_t execution_mode;
    int32_t splitter_count;
    int32_t splitter_destination_count;
    uint32_t external_context_size;
    uint32_t revision;            // "REV" in the low three bytes, '0' + revision in the top byte
};
static_assert(sizeof(AudrenParameter) == 52);
static_assert(offsetof(AudrenParameter, splitter_count) == 36 && offsetof(AudrenParameter, revision) == 48);

// The header of an update request's input and of its output.
struct AudrenHeader {
    uint32_t revision;
    uint32_t behavior;
    uint32_t memory_pools;
    uint32_t voices;
    uint32_t voice_resources;
    uint32_t effects;
    uint32_t mixes;
    uint32_t sinks;
    uint32_t performance;
    uint32_t splitters;
    uint32_t render_info;
    uint32_t reserved[4];
    uint32_t total;
};
static_assert(sizeof(AudrenHeader) == 64 && offsetof(AudrenHeader, total) == 60);

struct AudrenPoolIn {
    uint64_t address;
    uint64_t size;
    uint32_t state;
    uint32_t pad[3];
};
static_assert(sizeof(AudrenPoolIn) == 32);

struct AudrenPoolOut {
    uint32_t state;
    uint32_t pad[3];
};
static_assert(sizeof(AudrenPoolOut) == 16);

// One voice channel: the gains from it to its destination mix's buffers.
struct AudrenChannelIn {
    uint32_t id;
    float mix[24];
    uint8_t in_use;
    uint8_t pad[11];
};
static_assert(sizeof(AudrenChannelIn) == 112);

struct AudrenWaveBuffer {
    uint64_t address;
    uint64_t size;
    int32_t start;
    int32_t end;
    uint8_t loop;
    uint8_t end_of_stream;
    uint8_t sent;                 // 0: a new buffer for the host to take
    uint8_t pad;
    int32_t loop_count;           // negative: forever
    uint64_t context_address;
    uint64_t context_size;
    int32_t loop_start;
    int32_t loop_end;
};
static_assert(sizeof(AudrenWaveBuffer) == 56 && offsetof(AudrenWaveBuffer, context_address) == 32);

// Q14 coefficients.
struct AudrenBiquad {
    uint8_t enable;
    uint8_t pad;
    int16_t numerator[3];
    int16_t denominator[2];
};
static_assert(sizeof(AudrenBiquad) == 12);

struct AudrenBiquadFloat {
    uint8_t enable;
    uint8_t pad[3];
    float numerator[3];
    float denominator[2];
};
static_assert(sizeof(AudrenBiquadFloat) == 24);

// A voice record below REV15.
struct AudrenVoiceIn {
    uint32_t id;
    uint32_t node_id;
    uint8_t is_new;
    uint8_t in_use;
    uint8_t play_state;           // 0 play, 2 pause, other values stop
    uint8_t sample_format;
    uint32_t sample_rate;
    int32_t priority;
    int32_t sort_order;
    uint32_t channel_count;
    float pitch;
    float volume;
    AudrenBiquad biquads[2];
    uint32_t wave_buffer_count;
    uint16_t wave_buffer_index;
    uint16_t pad0;
    uint32_t pad1;
    uint64_t extra_address;
    uint64_t extra_size;
    int32_t mix_id;
    uint32_t splitter_id;         // 0xFFFFFFFF: none
    AudrenWaveBuffer wave_buffers[4];
    int32_t channel_ids[6];
    uint8_t clear_voice_drop;
    uint8_t flush_wave_buffer_count;
    uint8_t pad2[2];
    uint8_t flags;
    uint8_t pad3;
    uint8_t src_quality;
    uint8_t pad4[17];
};
static_assert(sizeof(AudrenVoiceIn) == 368);
static_assert(offsetof(AudrenVoiceIn, biquads) == 36 && offsetof(AudrenVoiceIn, wave_buffer_count) == 60);
static_assert(offsetof(AudrenVoiceIn, extra_address) == 72 && offsetof(AudrenVoiceIn, mix_id) == 88);
static_assert(offsetof(AudrenVoiceIn, wave_buffers) == 96 && offsetof(AudrenVoiceIn, channel_ids) == 320);
static_assert(offsetof(AudrenVoiceIn, clear_voice_drop) == 344 && offsetof(AudrenVoiceIn, src_quality) == 350);

// A voice record of REV15 and up: float biquads in place of the Q14 ones.
struct AudrenVoiceInV2 {
    uint8_t prefix[36];           // bytes 0..35 of AudrenVoiceIn
    AudrenBiquadFloat biquads[2];
    uint8_t tail[308];            // bytes 60..367 of AudrenVoiceIn
};
static_assert(sizeof(AudrenVoiceInV2) == 392 && offsetof(AudrenVoiceInV2, tail) == 84);

struct AudrenVoiceOut {
    uint64_t played_samples;
    uint32_t wave_buffers_consumed;
    uint32_t voice_drops;
};
static_assert(sizeof(AudrenVoiceOut) == 16);

struct AudrenEffectIn {
    uint8_t type;
    uint8_t is_new;
    uint8_t enabled;
    uint8_t pad0;
    int32_t mix_id;
    uint64_t buffer_address;
    uint64_t buffer_size;
    int32_t order;
    uint32_t pad1;
    uint8_t specific[160];
};
static_assert(sizeof(AudrenEffectIn) == 192 && offsetof(AudrenEffectIn, specific) == 32);

struct AudrenMixIn {
    float volume;
    uint32_t sample_rate;
    int32_t buffer_count;
    uint8_t in_use;
    uint8_t dirty;
    uint8_t pad0[2];
    int32_t mix_id;
    uint32_t effect_count;
    uint32_t node_id;
    uint32_t pad1[2];
    float mix[24][24];            // [source buffer][destination buffer]
    int32_t dest_mix_id;
    uint32_t dest_splitter_id;    // 0xFFFFFFFF: none
    uint32_t pad2;
};
static_assert(sizeof(AudrenMixIn) == 2352);
static_assert(offsetof(AudrenMixIn, mix_id) == 16 && offsetof(AudrenMixIn, mix) == 36);
static_assert(offsetof(AudrenMixIn, dest_mix_id) == 2340);

struct AudrenSinkIn {
    uint8_t type;                 // 1 device, 2 circular buffer
    uint8_t in_use;
    uint8_t pad0[2];
    uint32_t node_id;
    uint64_t pad1[3];
    char name[256];
    uint32_t input_count;
    int8_t inputs[6];
    uint8_t pad2;
    uint8_t downmix_enabled;
    float downmix[4];
    uint8_t pad3[4];
};
static_assert(sizeof(AudrenSinkIn) == 320 && offsetof(AudrenSinkIn, name) == 32);
static_assert(offsetof(AudrenSinkIn, input_count) == 288 && offsetof(AudrenSinkIn, inputs) == 292);
static_assert(offsetof(AudrenSinkIn, downmix_enabled) == 299 && offsetof(AudrenSinkIn, downmix) == 300);

struct AudrenSinkOut {
    uint32_t last_written_offset;
    uint32_t pad0;
    uint64_t pad1[3];
};
static_assert(sizeof(AudrenSinkOut) == 32);

// {address, size} of a buffer the game passes.
struct AudrenBuffer {
    uint64_t address;
    uint64_t size;
};

// The revision words: "REV" and '0' + n in the top byte; comparisons take the
// whole word, which orders by the revision character.
constexpr uint32_t audren_rev(int n) { return 0x00564552u | ((uint32_t)(48 + n) << 24); }
inline int audren_rev_number(uint32_t word) { return (int)(word >> 24) - 48; }

// ---- the host's records ---------------------------------------------------------

// One voice slot's host state; slot j takes the voice record at position j.
struct ServerVoice {
    AudrenVoiceIn in;             // the latest record in the 368-byte layout
    AudrenBiquadFloat float_biquads[2];
    uint8_t use_float_biquads;
    AudrenWaveBuffer buffers[4];
    uint8_t valid[4];
    uint8_t pending[4];           // filled by an update, playable from the next period
    uint8_t state;                // 0 idle, 1 playing, 2 paused, 3 stopping
    uint32_t flush;
    uint32_t flush_from;
    uint32_t index;
    uint64_t offset;
    double fraction;
    int32_t loops_done;
    uint64_t played;
    uint32_t consumed;
    uint32_t drops;
    uint8_t last_state;
    uint8_t dry;
    uint8_t over_reported;        // the source bound was logged for this voice
    uint64_t tag_addr;
    struct {
        int16_t history[2];
        int32_t buffer;
        uint64_t at;
        uint64_t address;
    } adpcm;
    float biquad_state[2][6][2];
};
static_assert(sizeof(ServerVoice) == 848);

// One splitter: its destination ids, owned by the mixer.
struct SplitInfo {
    int32_t ndest;
    int32_t* ids;
};
static_assert(sizeof(SplitInfo) == 16);

// One splitter destination.
struct SplitDest {
    float vol[24];
    int32_t dest;
    uint8_t used;
    AudrenBiquadFloat biquads[2];
    float state[2][2];
};
static_assert(sizeof(SplitDest) == 168);

// ---- effects: parameter records and DSP states (audio_effects.cpp, audio_dsp.cpp, audio_reverb3d.cpp) ----
//
// The records lie in an effect's 160 `specific` bytes; `input` and `output`
// are mix-buffer indices counted from the owning mix's first buffer, one per
// effect channel.

struct AudrenBufferMixParam {
    uint8_t input[24];
    uint8_t output[24];
    float volume[24];
    uint32_t count;
};
static_assert(sizeof(AudrenBufferMixParam) == 148 && offsetof(AudrenBufferMixParam, count) == 144);

// Auxiliary send/return and capture. Each info address is a 128-byte block of
// uint32 words followed by `capacity` int32 samples; the storage fields are
// not used.
struct AudrenAuxParam {
    uint8_t input[24];
    uint8_t output[24];
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t capacity;
    uint32_t channel_max;
    uint64_t send_info;
    uint64_t send_storage;
    uint64_t return_info;
    uint64_t return_storage;
    uint32_t sample_size;
    uint32_t total_samples;
    uint32_t frame_samples;
    uint32_t pad;
};
static_assert(sizeof(AudrenAuxParam) == 112 && offsetof(AudrenAuxParam, send_info) == 64);
static_assert(offsetof(AudrenAuxParam, return_info) == 80 && offsetof(AudrenAuxParam, frame_samples) == 104);

struct AudrenLimiterParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;
    int32_t lookahead_max;
    int32_t attack_time;
    int32_t release_time;
    int32_t lookahead;
    float attack, release;        // smoothing factors
    float threshold;
    float input_gain, output_gain;  // linear
    int32_t delay_min;            // the delay in samples
    int32_t delay_max;            // samples allocated per channel
    uint8_t status;
    uint8_t statistics_enabled;
    uint8_t statistics_reset;
    uint8_t reserved;
};
static_assert(sizeof(AudrenLimiterParam) == 68 && offsetof(AudrenLimiterParam, attack) == 36);
static_assert(offsetof(AudrenLimiterParam, delay_min) == 56 && offsetof(AudrenLimiterParam, status) == 64);

// The biquad effect below REV15 (Q14) and from REV15 (float).
struct AudrenBiquadEffectV1 {
    uint8_t input[6];
    uint8_t output[6];
    int16_t numerator[3];
    int16_t denominator[2];
    uint8_t channels;
    uint8_t status;
};
static_assert(sizeof(AudrenBiquadEffectV1) == 24 && offsetof(AudrenBiquadEffectV1, denominator) == 18);

struct AudrenBiquadEffectV2 {
    uint8_t input[6];
    uint8_t output[6];
    uint32_t padding;
    float numerator[3];
    float denominator[2];
    uint8_t channels;
    uint8_t status;
    uint16_t reserved;
};
static_assert(sizeof(AudrenBiquadEffectV2) == 40 && offsetof(AudrenBiquadEffectV2, channels) == 36);

struct AudrenDelayParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    uint32_t delay_max;           // ms
    uint32_t delay;               // ms
    uint32_t sample_rate;         // Hz x 16384
    uint32_t in_gain, feedback, out_gain, dry_gain, spread, lowpass;  // Q14
    uint8_t status;
    uint8_t pad[3];
};
static_assert(sizeof(AudrenDelayParam) == 56 && offsetof(AudrenDelayParam, in_gain) == 28);
static_assert(offsetof(AudrenDelayParam, status) == 52);

struct AudrenReverbParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;          // kHz x 16384
    int32_t early_mode;           // 0..4
    int32_t early_gain;
    int32_t pre_delay;
    int32_t late_mode;            // 0..3
    int32_t late_gain;
    int32_t decay;
    int32_t hf_decay;
    int32_t coloration;
    int32_t reverb_gain;
    int32_t out_gain;
    int32_t dry_gain;             // Q14, as all the gains and times above
    uint8_t status;
    uint8_t pad[3];
};
static_assert(sizeof(AudrenReverbParam) == 68 && offsetof(AudrenReverbParam, dry_gain) == 60);
static_assert(offsetof(AudrenReverbParam, status) == 64);

struct AudrenCompressorParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;
    float threshold;              // dB
    float ratio;
    int32_t attack_time;
    int32_t release_time;
    float input_gain;             // the level detector's smoothing factor
    float attack, release;        // smoothing factors
    float output_gain;            // dB
    uint8_t status;
    uint8_t makeup;
    uint8_t statistics;
    uint8_t reset_statistics;
};
static_assert(sizeof(AudrenCompressorParam) == 56 && offsetof(AudrenCompressorParam, input_gain) == 36);
static_assert(offsetof(AudrenCompressorParam, status) == 52);

struct Reverb3dParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;            // 1, 2, 4 or 6
    uint32_t reserved;
    uint32_t sample_rate;         // Hz
    float room_hf;                // mB
    float hf_reference;           // Hz
    float decay_time;             // s
    float hf_decay_ratio;
    float room_gain;              // mB
    float reflections_gain;       // mB
    float reverb_gain;            // mB
    float diffusion;
    float reflection_delay;       // s
    float reverb_delay;           // s
    float density;                // 0..100
    float dry_gain;               // linear
    uint8_t status;               // 0 or 1: new coefficients
    uint8_t pad[3];
};
static_assert(sizeof(Reverb3dParam) == 76 && offsetof(Reverb3dParam, room_hf) == 24);
static_assert(offsetof(Reverb3dParam, dry_gain) == 68 && offsetof(Reverb3dParam, status) == 72);

// A delay line of the three DSP effects: data holds max + 1 floats; the
// position wraps at max(count, 1).
struct DelayLine {
    float* data;
    uint32_t max;
    uint32_t count;
    uint32_t at;
};

// The state of a delay (3), standard reverb (4) or compressor (9).
struct AudioEffectDsp {
    uint32_t type;
    uint32_t revision;            // the revision number at creation
    uint32_t channels;
    uint8_t p[160];               // the last parameter record
    DelayLine line[10];
    float history[6];
    float direct[4];
    float previous[4];
    float decay_rate;
    uint32_t early_time[10];
    uint32_t pre_time;
    float early_gain[10];
    float input_mean, gain_mean, last_target, last_alpha, output_gain, makeup;
    float stats_min, stats_mean, stats_last[6];
};

// A ring of cap + 1 floats of the 3D reverb; indices run 0..cap.
struct Delay {
    float* data;
    uint32_t cap;
    uint32_t delay;
    uint32_t read;
    uint32_t write;
};

struct Reverb3d {
    Reverb3dParam p;
    Delay fdn[4], allpass1[4], allpass2[4];
    Delay pre;                    // the pre-delay line
    Delay center;
    uint32_t early_time[20];      // tap delays in samples
    uint32_t reflection_time;     // the late tap
    float pre_previous, pre_gain, pre_target;
    float early_gain, late_gain, diffusion;
    float direct[4], current[4], output[4];
    float history[4];
};

// The DSP of delay, standard reverb and compressor. Called with the renderer
// lock held (create, update and free from the update parser, process from the
// render thread); none of them blocks. create allocates every line, process
// allocates nothing. Records are read by copy; in and out hold the state's
// channel count of pointers to frames floats each, and an output may be an
// input of the same or another channel.
AudioEffectDsp* audio_effect_create(uint32_t type, const uint8_t* record, int revision);
void audio_effect_update(AudioEffectDsp* d, const uint8_t* record);
void audio_effect_process(AudioEffectDsp* d, const float* const* in, float* const* out, int frames);
void audio_effect_free(AudioEffectDsp* d);
// A compressor's statistics: float stats_mean, stats_min, stats_last[6] when
// bytes >= 32; nothing for other types.
void audio_effect_statistics(const AudioEffectDsp* d, uint8_t* out, uint32_t bytes);

// The 3D reverb; same threads, lock and buffer rules as above. create
// allocates its fourteen lines; update and process allocate nothing.
Reverb3d* audio_reverb_create(const Reverb3dParam* p);
void audio_reverb_update(Reverb3d* rv, const Reverb3dParam* p);
void audio_reverb_process(Reverb3d* rv, const float* const* in, float* const* out, int frames);
void audio_reverb_free(Reverb3d* rv);

// Frees every effect's DSP state, 3D reverb and limiter buffer (the mixer's
// close).
struct Mixer;
void audio_mixer_free_effects(Mixer* m);

// The first bytes of a circular sink's name field.
struct CircularSinkParam {
    uint64_t address;
    uint32_t size;                // bytes of the guest ring
    uint32_t channels;
    uint32_t samples;             // not used
    uint32_t last_read;           // not used
    uint8_t format;               // 2: 16-bit PCM
    uint8_t reserved[3];
    uint8_t input[6];             // mix buffer per channel
    uint8_t padding[2];
};
static_assert(sizeof(CircularSinkParam) == 40 && offsetof(CircularSinkParam, input) == 28);

struct Reverb3d;
struct AudioEffectDsp;

// The host state of one effect.
struct EffectState {
    Reverb3d* reverb;
    uint8_t param[76];            // the last 3D reverb parameter record
    int pending;
    float* delay;
    float detector[6], compression[6], peak[6], minimum[6];
    int position[6];
    int delay_max, channels;
    AudioEffectDsp* dsp;
    uint32_t type;                // the type at the last update
    uint8_t wire[160];            // the last parameter record
    float biquad_z[6][2];
    float numerator[3], denominator[2];
    uint8_t biquad_channels;
};

// The rate matcher's state: the device's consumption measured over seconds
// against the rate written, turned into the stream's frequency ratio.
struct AudioRateMatch {
    double frames, secs;          // decaying sums of accepted samples
    uint64_t fill;                // sum of the queue after each period of this round
    uint64_t ns;                  // time of the last measurement, 0 before the first
    uint64_t pulled;              // callback frames at the last measurement
    uint64_t blocks;              // periods of this round
    int logged;
    double ratio;                 // the ratio in force (starts 1.0)
    double device_rate;           // the last device rate measured (frames a second)
};

constexpr int AUDIO_RING_FRAMES = 16384;
constexpr int AUDIO_MAX_FRAME = 1024;

// The last long restart of one voice's ADPCM decoder (a loop's wrap back to
// its start): from sample `from` with history (in_h1, in_h2) through the
// buffer at address, size and the coefficients coef, the decoder stood at
// sample `to` with history (out_h1, out_h2). The same restart again (each wrap
// of a loop) takes that state instead of decoding up to the loop's start
// sample by sample. Render thread only; forgotten when a buffer of the voice
// becomes playable.
struct AdpcmRestart {
    uint64_t address, size;
    uint64_t from, to;
    int16_t coef[16];
    int16_t in_h1, in_h2, out_h1, out_h2;
    uint8_t valid;
};

// One renderer's mixer and output.
struct Mixer {
    float* buf;                   // nbuf x frame floats
    int nbuf;
    int frame;
    int* offset;                  // first mix buffer of each mix
    SplitInfo* split;
    int nsplit;
    SplitDest* dest;
    int ndest;
    SDL_AudioStream* stream;
    int device_ok;
    int rate;
    int ch;                       // 2 or 6
    float ring[AUDIO_RING_FRAMES * 6];
    std::atomic<uint64_t> wr, rd; // frames written by the render thread / taken by the callback
    std::atomic<uint64_t> underruns, overruns, missing_frames;
    std::atomic<uint64_t> callback_frames, callback_nonzero;
    std::atomic<int> playing;
    int ready;                    // callback only
    int recovering;               // callback only: silent since an underrun, until ready again
    std::atomic<uint64_t> flush_until;
    std::atomic<uint32_t> stop_epoch;
    uint32_t callback_epoch;      // callback only
    EffectState* effect;
    int* effect_order;
    int neffect;
    uint32_t effect_reported;
    uint64_t* sink_address;
    uint32_t *sink_size, *sink_offset, *sink_old, *sink_written;
    int nsink;
    uint32_t reported;
    float voice_scratch[6][AUDIO_MAX_FRAME];
    float filter_scratch[AUDIO_MAX_FRAME];
    float output_scratch[AUDIO_MAX_FRAME * 6];
    double level_sum, level_peak, level_ch[6];
    uint64_t level_count, level_frames;
    int first_sound_logged;
    int prefill;                  // in 5 ms steps
    int device_frames;            // the device's buffer in frames, 0..8192
    int device_rate, device_ch;   // the device's own format, as SDL reports it (log only)
    uint64_t underruns_logged, blocks_since_log;
    uint64_t dry_runs, dry_blocks;
    int dry_voice, dry_voice_n;
    uint32_t dry_count[256];
    uint64_t pauses;
    int pause_voice;
    double skew;                  // QELT_AUDIO_SKEW's test factor, 1.0 without
    AudioRateMatch rm;

    // ---- voices, mixes and sinks (audio_voice.cpp, audio_mix.cpp)
    int depth[256];               // scratch of the submix order, one per submix in use (255 at most):
    int order[256];               // its depth (64 at most) and its index
    float host_volume;            // QELT_MUTE / QELT_VOLUME, re-read when cfg_version moved
    int background_mute;          // QELT_BACKGROUND_MUTE, likewise
    uint32_t gain_version;        // cfg_version at the last read
    int gain_read;                // 1 once the settings above were read
    AdpcmRestart* adpcm_restart;  // one per voice slot
    uint64_t adpcm_decoded;       // ADPCM samples decoded (the tests count the work)
};

// Bits of Mixer::reported: the messages logged once per mixer.
enum : uint32_t {
    AUDIO_REPORTED_CHANNELS = 1u << 0,   // a voice's channel count outside 1..6
    AUDIO_REPORTED_NO_SINK = 1u << 1,    // neither a device sink nor a circular one in use
};

// One open renderer.
struct AudioRenderer {
    AudrenParameter param;
    PlatMutex lock;
    PlatThread* thread;
    std::atomic<int32_t> running;
    std::atomic<uint32_t> state;  // 0 started, 1 stopped; written under the lock
    uint32_t revision;
    uint32_t time_limit;
    uint32_t event;               // writable handle of the period event
    float voice_drop;
    int logged;
    int held;
    uint64_t behavior_flags;
    uint64_t elapsed_frames;
    uint64_t stop_released, empty_played, flushed, logged_released;
    ServerVoice* voices;
    AudrenPoolIn* pools;
    AudrenMixIn* mixes;
    AudrenSinkIn* sinks;
    AudrenEffectIn* effects;
    AudrenChannelIn* channels;
    Mixer* mixer;
};

// ---- the service objects (audio_service.cpp) -----------------------------------------

// A guest-visible service object.
struct SfObject {
    uint64_t vtable;              // guest address of the slot array
    void* host;                   // the AudioRenderer of a renderer, none for the singletons
    int32_t refs;
    int32_t pad;
};
static_assert(sizeof(SfObject) == 24);

// The client-buffer rule: the range as a host pointer when it is a valid guest
// range (no address 0 with a size, no wrap, ends at or below 2^39), else fatal
// "audio: client buffer %#llx+%#llx".
void* audren_guest(uint64_t address, uint64_t size);
// The same rule, and every byte of the range mapped guest memory the guest may
// read (write: and write) now, by the guest memory map. The update parser's
// check of the ranges it is given; takes the memory layout lock shared.
void* audren_client_range(uint64_t address, uint64_t size, int write);

// ---- the renderer instance (audren.cpp) --------------------------------------------------

// Checks the parameter, makes the renderer with its tables, period event, mixer
// and render thread. Fatal on a parameter the host does not serve.
AudioRenderer* audren_open(const AudrenParameter* p, uint64_t work_address, uint64_t work_size);
// 65536 for 32000 and 48000 Hz; fatal for any other rate.
uint64_t audren_work_buffer_size(const AudrenParameter* p);
// Start (on != 0) or stop; takes the renderer lock.
void audren_set_running(AudioRenderer* r, int on);
// Stops and joins the render thread (the calling guest thread's core given up
// meanwhile), closes the mixer and the event, frees everything.
void audren_close(AudioRenderer* r);

// ---- the update parser (audren_update.cpp) ------------------------------------------------

// One RequestUpdate: checks the input strictly, copies it into the renderer's
// tables and writes the output. Takes the renderer lock; fatal on any breach.
void audren_update(AudioRenderer* r, AudrenBuffer out, AudrenBuffer perf, AudrenBuffer in);

// ---- the render thread and output (audio_output.cpp) ----------------------------------------

void render_thread(void* renderer);
// The mixer's tables and its output device (none with QELT_AUDIO=none).
void audio_mixer_open(AudioRenderer* r);
void audio_mixer_close(AudioRenderer* r);
void audio_mixer_set_running(AudioRenderer* r, int running);
// Tests only: the next audio_output_channels decides again (the count is
// kept for the run otherwise), for a test that changed what it reads.
void audio_output_channels_forget(void);
// Tells a race checker (helgrind) that the mixer's atomic words are shared
// without a lock on purpose; audio_mixer_open does it for its mixers.
void audio_mixer_hg_shared(Mixer* m);
// The SDL stream callback.
void sdl_pull(void* mixer, SDL_AudioStream* stream, int additional, int total);
// The end of every period: trace statistics, the raw dump, the ring write and
// the rate matching of the period in output_scratch.
void audio_output_period(AudioRenderer* r);

// One step of the render schedule: the next period's deadline after the one at
// *next given the time now; *sleep_ns receives how long to sleep (0: none).
// More than 100 ms late restarts the schedule from now.
void audren_schedule_step(uint64_t* next, uint64_t now, uint64_t period_ns, uint64_t* sleep_ns);

// One period of rate matching: queued = frames queued after the period,
// pulled = callback frames so far. Returns 1 when the ratio changed (then
// rm->ratio holds the new one), else 0. frame, rate, prefill (5 ms steps) and
// device_frames describe the output.
int audio_rate_match(AudioRateMatch* rm, uint64_t queued, uint64_t pulled, uint64_t now_ns, int frame, int rate,
                     int prefill, int device_frames);

// ---- the mixer (audio_mix.cpp, audio_voice.cpp, audio_effects.cpp) ----------------------------

// One period into output_scratch, then audio_output_period.
void audio_mixer_render(AudioRenderer* r, double period_seconds);
// Parses the splitter and mix sections of an update into the mixer's splitter
// tables and the renderer's mix table; fatal on any breach.
void audio_mixer_update_routing(AudioRenderer* r, const uint8_t* split, uint32_t split_size, const uint8_t* mix,
                                uint32_t mix_size, int nmix);
// The circular sink's write position as answered to the game; 0 without a mixer.
uint32_t audio_mixer_sink_written(AudioRenderer* r, int sink);
// Brings the effect states in line with the effect records after an update.
void audio_mixer_update_effects(AudioRenderer* r);
// The guest ranges the circular sinks write each period, by the client-buffer
// rule against the guest memory map (update time, renderer lock held).
void audio_mixer_check_sinks(AudioRenderer* r);
// Fills an effect's result record (bytes 16.. of its output record).
void audio_mixer_effect_result(AudioRenderer* r, int effect, uint8_t* out, uint32_t size);
// Runs mix index mix's effects on its buffers for the period (render thread;
// the mix processing calls it before sending the mix on). Allocates only when
// a 3D reverb is (re)built.
void mix_effects(AudioRenderer* r, int mix);
// The voice queues before and after mixing a period.
void audio_voices_before(AudioRenderer* r);
void audio_voices_after(AudioRenderer* r, double period_seconds);

// ---- voices and sends (audio_voice.cpp, audio_mix.cpp) --------------------------------------
// All on the render thread under the renderer lock, with the mixer open.

// Reads every playing voice's period, filters it and adds it into its mix or
// splitter (audio_mixer_render calls it after clearing the mix buffers).
void audio_voices_mix(AudioRenderer* r);
// Empty: address or size 0, or start not below end.
bool audio_buffer_empty(const AudrenWaveBuffer& b);
// The pitch played: 1 for 0, negative values and NaN, at most 64.
float audio_voice_pitch(float pitch);
// The biquad of voices and splitter destinations over n samples in place,
// state (s0, s1) kept across calls: y = b0 x + s0; s0 = b1 x + a1 y + s1;
// s1 = b2 x + a2 y (the a terms added with their sign).
void audio_biquad_run(const AudrenBiquadFloat& q, float* x, int n, float* state);
// Q14 coefficients divided by 16384.
AudrenBiquadFloat audio_biquad_q14(const AudrenBiquad& b);
// Adds scale x gain[j] x src (frame samples) into buffer j of mix `mix`, for
// j < min(its buffer_count, 24); a mix out of range or not in use takes
// nothing; gains of exactly 0 are skipped.
void audio_mix_send(AudioRenderer* r, int mix, const float* src, const float* gain, float scale);
// Sends n source channels through splitter `splitter` (below the splitter
// count) with source gain `gain`: channel c goes to list positions c, c + n, ...
void audio_mix_split(AudioRenderer* r, uint32_t splitter, const float* const* src, int n, float gain);
// The samples a splitter destination passes on: `in` itself when neither of
// its biquads is enabled, else `in` copied into scratch and filtered there.
const float* splitter_filter(SplitDest* d, const float* in, float* scratch, int frames);
// The parser's reset of a voice slot's run state (not its drop counter, pause
// and dry-run marks).
void audio_voice_reset(ServerVoice* v);
