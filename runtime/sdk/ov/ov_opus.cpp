// The hardware Opus decoder (nn::codec "HardwareOpusDecoder"): one libopus
// decoder per decoder object of the game, fed the console's framed packets (an
// 8-byte header before each Opus packet) and decoding to interleaved 16-bit
// samples.
#include <opus/opus.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// Decodes the game's framed Opus packets with libopus, keeping one list entry per game object,
// found by the object's address. opus_initialize adds or refills an entry, take looks one up for
// the other calls and returns it locked, and opus_finalize unlinks and frees it. The list lock is
// always taken before an entry's use mutex, and decoding runs under the use mutex alone, so
// different decoders can work at the same time. Using an object before its initialization or after
// its finalization ends the run.
constexpr u32 kBad = ov_result(209, 254);   // 0x1FCD1
// Both the size reported to the game and the least that opus_initialize accepts. The buffer itself
// is not used, as libopus allocates its own state.
constexpr u64 kWorkSize = 0x9000;

struct Decoder {
    // Serves only as a key to compare; the object's memory is not read or written.
    u64 guest;        // the game's decoder object
    OpusDecoder* dec;
    int rate, channels;
    PlatMutex use;    // held while dec is used or replaced
    Decoder* next;
};

PlatMutex g_lock;   // the list: shared for lookups, exclusive for changes
Decoder* g_decoders;
std::atomic<int> g_range_logged{0};

bool rate_ok(s64 rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

bool channels_ok(s64 ch) { return ch == 1 || ch == 2; }

// The caller must hold g_lock, shared or exclusive.
Decoder* find_locked(u64 guest)
{
    for (Decoder* d = g_decoders; d; d = d->next)
        if (d->guest == guest)
            return d;
    return nullptr;
}

// The decoder of the object with its use mutex held; an unknown object ends the run.
Decoder* take(u64 guest, const char* fn)
{
    plat_mutex_lock_shared(&g_lock);
    Decoder* d = find_locked(guest);
    // Locked before the list lock is let go: opus_finalize needs that lock exclusively, so it
    // cannot free the entry between the lookup and this lock.
    if (d)
        plat_mutex_lock(&d->use);
    plat_mutex_unlock_shared(&g_lock);
    if (!d)
        rt_fatal("nn::codec::%s: unknown hardware Opus decoder %#llx", fn, (unsigned long long)guest);
    return d;
}

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

template <class T>
void put(u64 addr, T v)
{
    mem_io_begin(addr, sizeof v);
    memcpy((void*)(uintptr_t)addr, &v, sizeof v);
    mem_io_end(addr, sizeof v);
}

void opus_work_buffer_size(Cpu* c)
{
    s32 rate = (s32)c->x[0], ch = (s32)c->x[1];
    c->x[0] = rate_ok(rate) && channels_ok(ch) ? kWorkSize : 0;
}

void opus_initialize(Cpu* c)
{
    u64 obj = c->x[0], size = c->x[4];
    s32 rate = (s32)c->x[1], ch = (s32)c->x[2];
    // Refused before anything is created, so an existing decoder of the object stays as it was.
    if (!obj || !rate_ok(rate) || !channels_ok(ch) || size < kWorkSize) {
        c->x[0] = kBad;
        return;
    }
    int err = 0;
    OpusDecoder* fresh = opus_decoder_create(rate, ch, &err);
    if (!fresh || err != OPUS_OK)
        rt_fatal("nn::codec: opus_decoder_create(%d, %d): %s", rate, ch, opus_strerror(err));
    OpusDecoder* old = nullptr;
    plat_mutex_lock(&g_lock);
    Decoder* d = find_locked(obj);
    if (d) {
        // Waits for a running decode, so that the old state is idle when it is swapped out and can
        // be destroyed after the locks are released.
        plat_mutex_lock(&d->use);
        old = d->dec;
        d->dec = fresh;
        d->rate = rate;
        d->channels = ch;
        plat_mutex_unlock(&d->use);
    } else {
        d = (Decoder*)calloc(1, sizeof *d);
        if (!d)
            rt_fatal("nn::codec: decoder allocation");
        *d = Decoder{obj, fresh, rate, ch, {}, g_decoders};
        g_decoders = d;
    }
    plat_mutex_unlock(&g_lock);
    if (old)
        opus_decoder_destroy(old);
    c->x[0] = 0;
}

void opus_finalize(Cpu* c)
{
    u64 obj = c->x[0];
    plat_mutex_lock(&g_lock);
    Decoder** pp = &g_decoders;
    while (*pp && (*pp)->guest != obj)
        pp = &(*pp)->next;
    Decoder* d = *pp;
    if (d) {
        *pp = d->next;
        // A decode that found it before the unlink still holds its use mutex.
        plat_mutex_lock(&d->use);
        plat_mutex_unlock(&d->use);
    }
    plat_mutex_unlock(&g_lock);
    if (!d)
        rt_fatal("nn::codec::FinalizeHardwareOpusDecoder: unknown decoder %#llx", (unsigned long long)obj);
    opus_decoder_destroy(d->dec);
    free(d);
}

void opus_sample_rate(Cpu* c)
{
    // The rate is read under the use mutex because a repeated initialization may change it.
    Decoder* d = take(c->x[0], "GetHardwareOpusDecoderSampleRate");
    int v = d->rate;
    plat_mutex_unlock(&d->use);
    c->x[0] = (u64)v;
}

void opus_channel_count(Cpu* c)
{
    Decoder* d = take(c->x[0], "GetHardwareOpusDecoderChannelCount");
    int v = d->channels;
    plat_mutex_unlock(&d->use);
    c->x[0] = (u64)v;
}

void opus_reset(Cpu* c)
{
    Decoder* d = take(c->x[0], "ResetHardwareOpusDecoder");
    int r = opus_decoder_ctl(d->dec, OPUS_RESET_STATE);
    plat_mutex_unlock(&d->use);
    c->x[0] = r == OPUS_OK ? 0 : kBad;
}

// (decoder, consumed*, samples*, out, out_size, in, in_size)
void opus_decode_interleaved(Cpu* c)
{
    u64 obj = c->x[0], consumed = c->x[1], samples = c->x[2], out = c->x[3], out_size = c->x[4];
    u64 in = c->x[5], in_size = c->x[6];
    // The minimum of 8 also keeps in_size - 8 below from wrapping around.
    if (in_size < 8 || !in || !out || !samples || !consumed) {
        c->x[0] = kBad;
        return;
    }
    mem_io_read(in, 8);
    const u8* hdr = (const u8*)(uintptr_t)in;
    u32 len = be32(hdr), range = be32(hdr + 4);
    // With 100 bytes of input the packet may have up to 92. A set top bit is refused because
    // libopus takes the length as a signed 32-bit number.
    if ((len & 0x80000000u) || len > in_size - 8) {
        c->x[0] = kBad;
        return;
    }
    Decoder* d = take(obj, "DecodeOpusInterleavedWithHardware");
    // Room in samples per channel, two bytes each: 3840 bytes of stereo hold 960. The limit below
    // keeps the cast to int exact.
    u64 cap = out_size / ((u64)d->channels * 2);
    if (cap > 0x7FFFFFFF) {
        plat_mutex_unlock(&d->use);
        c->x[0] = kBad;
        return;
    }
    // A length of 0 means no packet: opus_decode then gets a null pointer, which libopus treats as
    // a loss and conceals with made-up samples.
    if (len)
        mem_io_read(in + 8, len);
    mem_io_begin(out, out_size);
    int n = opus_decode(d->dec, len ? hdr + 8 : nullptr, (opus_int32)len, (opus_int16*)(uintptr_t)out, (int)cap, 0);
    mem_io_end(out, out_size);
    // Read while the use mutex is still held, since another decode would replace the value.
    opus_uint32 final_range = 0;
    if (n >= 0)
        opus_decoder_ctl(d->dec, OPUS_GET_FINAL_RANGE(&final_range));
    plat_mutex_unlock(&d->use);
    if (n < 0) {
        rt_log("nn::codec: opus_decode: %s", opus_strerror(n));
        c->x[0] = kBad;
        return;
    }
    // A zero range in the header skips the comparison. A mismatch is only logged, and the samples
    // are still delivered.
    if (len && range && range != final_range && !g_range_logged.exchange(1))
        rt_log("nn::codec: Opus final range %#x != stream %#x (logged once)", final_range, range);
    // The header counts as consumed: a 300-byte packet reports 308, which takes the game to the
    // next frame. The sample count is per channel.
    put<u64>(consumed, (u64)len + 8);
    put<s32>(samples, n);
    c->x[0] = 0;
}

}  // namespace

RT_OVERRIDE(ovr_opus_size, "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii", opus_work_buffer_size);
RT_OVERRIDE(ovr_opus_init, "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi",
            opus_initialize);
RT_OVERRIDE(ovr_opus_fini, "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", opus_finalize);
RT_OVERRIDE(ovr_opus_rate, "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE",
            opus_sample_rate);
RT_OVERRIDE(ovr_opus_channels, "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE",
            opus_channel_count);
RT_OVERRIDE(ovr_opus_reset, "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", opus_reset);
RT_OVERRIDE(ovr_opus_decode,
            "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm",
            opus_decode_interleaved);
