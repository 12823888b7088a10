// The media sections of "--probe-services": the hardware Opus decoder's
// answers and kept state (probe_opus), and the VP9 decoder decoding three
// pictures made by libvpx's encoder the way the game does, through image
// pools, output slots, sync-point events and NV12 reads (probe_codec).
#include <stdio.h>
#include <string.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <initializer_list>
#include <vector>

#include "core/kernel/kernel.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"

namespace {

// The submit result that means "try again later"; submit() compares it with the low 32 bits of the
// answer.
constexpr u64 kBusy = 0x1c266f;


// Covers calls that ovp_call cannot express: up to eight register arguments, the x8 register,
// which carries the address for a result returned through memory, and 64-bit stack slots. args
// must not exceed eight entries, the size of the register array; those not given stay 0.
u64 call_full(const char* key, std::initializer_list<u64> args, u64 x8, std::initializer_list<u64> stack)
{
    u64 a[8] = {};
    int i = 0;
    for (u64 v : args)
        a[i++] = v;
    std::vector<u64> s(stack);
    return ovp_call_full(key, a, x8, s.data(), (int)s.size());
}

u64 G(const void* p) { return (u64)(uintptr_t)p; }

// A wait of the probe's guest thread, with its virtual core given up.
void nap_ms(unsigned ms)
{
    // The value from giving up the core is needed to take it back, so the two calls have to stay
    // paired around the sleep.
    int away = kern_core_away();
    plat_sleep_ms(ms);
    kern_core_back(&away);
}

struct Packet {
    std::vector<u8> data;
};

// Three flat 64 x 64 pictures (luma 40, 100, 160; chroma 128) as VP9 packets.
bool encode(std::vector<Packet>* out)
{
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK)
        return false;
    cfg.g_w = 64;
    cfg.g_h = 64;
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 30;
    // Without look-ahead each picture gives its packet in the same round of the loop, so the
    // encoder needs no flush at the end.
    cfg.g_lag_in_frames = 0;
    cfg.rc_target_bitrate = 2000;
    vpx_codec_ctx_t enc;
    if (vpx_codec_enc_init(&enc, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK)
        return false;
    vpx_image_t img;
    vpx_img_alloc(&img, VPX_IMG_FMT_I420, 64, 64, 1);
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        // Rows are filled through the stride, which may be wider than the 64 visible pixels.
        for (int y = 0; y < 64; y++)
            memset(img.planes[0] + (size_t)img.stride[0] * y, 40 + 60 * i, 64);
        // The two chroma planes of I420 have half the size in each direction, 32 x 32.
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < 32; y++)
                memset(img.planes[p] + (size_t)img.stride[p] * y, 128, 32);
        if (vpx_codec_encode(&enc, &img, i, 1, 0, 1000000) != VPX_CODEC_OK) {
            ok = false;
            break;
        }
        vpx_codec_iter_t it = nullptr;
        const vpx_codec_cx_pkt_t* pkt;
        while ((pkt = vpx_codec_get_cx_data(&enc, &it)))
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && out->size() < 3) {
                // The packet's memory belongs to the encoder and is only valid until the next
                // encode call, so the bytes are copied out.
                const u8* b = (const u8*)pkt->data.frame.buf;
                out->push_back({std::vector<u8>(b, b + pkt->data.frame.sz)});
            }
    }
    // A failed picture leaves the loop with break instead of returning, so image and encoder are
    // released on that path too.
    vpx_img_free(&img);
    vpx_codec_destroy(&enc);
    return ok && out->size() == 3;
}

// Submits with the game's retry while the decoder is busy (at most 200 x 5 ms).
u64 submit(u64 dec, const void* data, u64 size, s64 pts, int eos)
{
    u64* consumed = (u64*)ovp_alloc(16);
    // Starts as busy and stays so if each attempt is refused; the caller's comparison with 0 then
    // fails. Any other result, success or error, ends the retries at once.
    u64 r = kBusy;
    for (int i = 0; i < 200; i++) {
        r = ovp_call("codec::SubmitVp9DecoderInputBuffer", {G(consumed), dec, G(data), size, (u64)pts, (u64)eos});
        if ((u32)r != kBusy)
            break;
        // Sleeping through nap_ms gives up the virtual core between two attempts, so this thread
        // does not hold it while it waits for the decoder.
        nap_ms(5);
    }
    return (u32)r;
}

}  // namespace

// Sizes the work buffer, initializes the decoder in it and then asks it for its settings; the
// queries only make sense after the first Initialize.
void probe_opus(void)
{
    u8* dec = (u8*)ovp_alloc(64);
    u8* work = (u8*)ovp_alloc(36864);
    u64 size = ovp_call("codec.GetWorkBufferSize", {48000, 2});
    // 44100 Hz is not a supported rate and has to give a size of 0.
    ovp_check(size > 0 && ovp_call("codec.GetWorkBufferSize", {44100, 2}) == 0, "Opus work buffer size");
    ovp_check((u32)ovp_call("codec.Initialize", {G(dec), 48000, 2, G(work), size}) == 0, "InitializeHardwareOpusDecoder");
    // The refused call uses the same decoder object on purpose: the reads that follow must still
    // give 48000 and 2, so a failed Initialize may not disturb the kept state.
    ovp_check((u32)ovp_call("codec.Initialize", {G(dec), 48000, 3, G(work), size}) != 0, "3 channels accepted");
    u64 rate = ovp_call("codec.GetSampleRate", {G(dec)}), ch = ovp_call("codec.GetChannelCount", {G(dec)});
    ovp_check((u32)rate == 48000 && (u32)ch == 2, "decoder rate/channels");
    ovp_check((u32)ovp_call("codec.Reset", {G(dec)}) == 0, "ResetHardwareOpusDecoder");
    ovp_call("codec.Finalize", {G(dec)});
}

// Runs one decoder through its whole life: image pools and work memory, registration, start, three
// submits, four outputs, then the teardown in reverse. Everything passed to a call by address is
// allocated up front and stays in place until the end.
void probe_codec(void)
{
    std::vector<Packet> pk;
    if (!encode(&pk)) {
        ovp_check(0, "codec: libvpx could not encode the probe's frames");
        return;
    }
    u8* pref = (u8*)ovp_alloc(64);
    u8* pref2 = (u8*)ovp_alloc(64);
    // Receives size and alignment as two values. Two queries share it, so each size is copied out
    // before the next one overwrites it.
    u64* sa = (u64*)ovp_alloc(16);
    u8* pool[2] = {(u8*)ovp_alloc(64), (u8*)ovp_alloc(64)};
    u8* d = (u8*)ovp_alloc(256);
    u8* d2 = (u8*)ovp_alloc(256);
    u8* ev = (u8*)ovp_alloc(64);
    u8* holder = (u8*)ovp_alloc(256);
    u8* luma = (u8*)ovp_alloc(4096);
    u8* chroma = (u8*)ovp_alloc(2048);
    u8* props = (u8*)ovp_alloc(64);
    u32* slot_out = (u32*)ovp_alloc(16);
    u64* sync = (u64*)ovp_alloc(16);
    u64* sync_far = (u64*)ovp_alloc(16);
    u64* ready = (u64*)ovp_alloc(16);
    std::vector<u8*> data;
    // The packets move from the host vectors to probe memory, whose addresses submit() passes on.
    for (const Packet& p : pk) {
        u8* g = (u8*)ovp_alloc(p.data.size());
        memcpy(g, p.data.data(), p.data.size());
        data.push_back(g);
    }

    ovp_check((u32)ovp_call("codec::video::Initialize", {}) == 0, "video::Initialize");
    // The preference is returned through the address in x8, not as a value. Its first two 16-bit
    // fields are width and height, and the second call has to give the same 16 bytes.
    call_full("codec::MakeDecodeImagePreference", {64, 64, 1, 0}, G(pref), {});
    call_full("codec::sdk::MakeDecodeImagePreferenceForCompat", {64, 64, 1, 0}, G(pref2), {});
    u16 pw, ph;
    memcpy(&pw, pref, 2);
    memcpy(&ph, pref + 2, 2);
    ovp_check(pw == 64 && ph == 64 && memcmp(pref, pref2, 16) == 0, "decode image preference %ux%u", pw, ph);
    u32 r = (u32)ovp_call("codec::CalculateDecoderImagePoolBuffer", {G(sa), G(sa + 1), G(pref), 1});
    u64 pool_size = sa[0];
    // 0x1800 is 6144 bytes, one 64 x 64 picture in NV12: 4096 of luma and 2048 of chroma. The pool
    // may be larger but not smaller.
    ovp_check(r == 0 && sa[0] >= 0x1800 && sa[1] == 0x1000, "image pool size %#llx align %#llx",
              (unsigned long long)sa[0], (unsigned long long)sa[1]);
    for (int i = 0; i < 2; i++) {
        // A size of 0 has already failed the check above; the fallback only keeps the allocation
        // non-empty so that the run can go on.
        u8* mem = (u8*)ovp_alloc(pool_size ? pool_size : 0x1800);
        ovp_check((u32)ovp_call("codec::InitializeDecoderImagePool", {G(pool[i]), G(mem), pool_size, G(pref), 1, 0}) == 0,
                  "InitializeDecoderImagePool %d", i);
    }
    ovp_check(ovp_call("codec::GetDecoderImagePoolNativeImageHandle", {G(pool[0])}) == 0, "native image handle (GPU mode)");
    r = (u32)ovp_call("codec::CalculateVp9DecoderWorkBuffer", {G(sa), G(sa + 1), 0, 64, 64});
    u64 work_size = sa[0];
    ovp_check(r == 0 && work_size > 0, "VP9 work buffer");
    u8* work = (u8*)ovp_alloc(work_size ? work_size : 4096);
    // Eight arguments fill the registers, so the ninth, a 0, goes on the stack.
    ovp_check((u32)call_full("codec::InitializeVp9Decoder(work)", {G(d), G(work), work_size, 0, 64, 64, 2, 0}, 0,
                             {0}) == 0,
              "InitializeVp9Decoder with a work buffer");
    // A second decoder without a work buffer is set up and finalized while the first exists; the
    // first is then used to the end.
    ovp_check((u32)ovp_call("codec::InitializeVp9Decoder", {G(d2), 0, 0, 64, 64, 2}) == 0, "InitializeVp9Decoder");
    ovp_check((u32)ovp_call("codec::FinalizeVp9Decoder", {G(d2)}) == 0, "FinalizeVp9Decoder of the second decoder");
    // Pool i is registered as slot i, which is why the slot number from Acquire can index pool[]
    // below.
    for (int i = 0; i < 2; i++)
        ovp_check((u32)ovp_call("codec::RegisterVp9DecoderBuffer", {G(d), (u64)i, G(pool[i]), 0}) == 0,
                  "RegisterVp9DecoderBuffer %d", i);
    ovp_check((u32)ovp_call("codec::StartVp9Decoder", {G(d)}) == 0, "StartVp9Decoder");
    r = (u32)ovp_call("codec::GetVp9DecoderSubmissionReadyEvent", {G(ready), G(d)});
    ovp_check(r == 0 && *ready != 0, "submission ready event");

    ovp_call("syncpt::sdk::CreateSyncPointEvent", {G(ev)});
    ovp_call("syncpt::sdk::InitializeMultiWaitHolder", {G(holder), G(ev)});
    // All three packets go in before any output is taken, though only two slots exist, so the
    // retry in submit() may be needed.
    for (int i = 0; i < 3; i++)
        ovp_check(submit(G(d), data[i], pk[i].data.size(), 1000 * i, 0) == 0, "Submit %d", i);

    int good = 0;
    // Four outputs for three pictures: the last one carries the end of stream.
    for (int i = 0; i < 4; i++) {
        r = (u32)ovp_call("codec::AcquireVp9DecoderOutputBuffer", {G(slot_out), G(sync), G(d)});
        u32 slot = *slot_out;
        ovp_check(r == 0 && slot < 2, "Acquire %d: slot %u", i, slot);
        // Keeps pool[slot] inside its two entries after a failed check, so the remaining checks
        // can still run.
        if (slot >= 2)
            slot = 0;
        // The same event is armed again for each output, with the sync point (sync[0]) and the
        // value to reach (sync[1]) that came with it.
        ovp_call("syncpt::sdk::RequestSyncPointEvent", {G(ev), G(sync)});
        bool signalled = false;
        for (int k = 0; k < 400 && !signalled; k++) {
            // The answer is a truth value in the lowest bit, so the other bits are masked off. 400
            // tries with 5 ms between them make the 2 s named in the message.
            signalled = ovp_call("syncpt::sdk::TryWaitSyncPointEvent", {G(ev)}) & 1;
            if (!signalled)
                nap_ms(5);
        }
        ovp_check(signalled, "frame %d: the sync point event was not signalled in 2 s", i);
        // The same point with a target 1000 further on must not count as reached, which catches a
        // wait that simply says yes.
        sync_far[0] = sync[0];
        sync_far[1] = sync[1] + 1000;
        ovp_check((ovp_call("syncpt::sdk::TryWaitSyncPoint", {G(sync)}) & 1) &&
                      !(ovp_call("syncpt::sdk::TryWaitSyncPoint", {G(sync_far)}) & 1),
                  "frame %d: TryWaitSyncPoint", i);
        // Cleared each time, or values left from the previous output could pass for new ones.
        memset(props, 0, 64);
        // Seven output addresses and the decoder use up the registers, so the slot goes on the
        // stack. Only width, height, time stamp (offset 32) and end flag (offset 40) are checked.
        call_full("codec::GetVp9DecoderOutputBufferProperties",
                  {G(props), G(props + 2), G(props + 4), G(props + 6), G(props + 16), G(props + 32), G(props + 40), G(d)},
                  0, {slot});
        u16 w, h;
        s64 pts;
        memcpy(&w, props, 2);
        memcpy(&h, props + 2, 2);
        memcpy(&pts, props + 32, 8);
        u8 eos = props[40];
        ovp_check(w == 64 && h == 64 && pts == 1000 * i && eos == (i == 3), "frame %d properties: %ux%u pts %lld eos %u",
                  i, w, h, (long long)pts, eos);
        // Here the split falls inside the luma arguments: its address and stride are in registers,
        // its size on the stack, followed by chroma address, stride and size. NV12 interleaves the
        // chroma, so 32 rows of 64 bytes make 2048.
        ovp_check((u32)call_full("codec::ReadDecoderOutputImageNv12",
                                 {G(pool[slot]), 0, 0, 0, 64, 64, G(luma), 64}, 0, {4096, G(chroma), 64, 2048}) == 0,
                  "ReadDecoderOutputImageNv12 %d", i);
        u64 ls = 0, cs = 0;
        for (int k = 0; k < 4096; k++)
            ls += luma[k];
        for (int k = 0; k < 2048; k++)
            cs += chroma[k];
        // The expected grey is 40, 100, 160 and again 160, because the end-of-stream output
        // repeats the last picture. The margin of 4 allows for lossy coding.
        int ml = (int)(ls / 4096), mc = (int)(cs / 2048), want = 40 + 60 * (i < 2 ? i : 2);
        bool mean_ok = ml >= want - 4 && ml <= want + 4 && mc >= 124 && mc <= 132;
        ovp_check(mean_ok, "frame %d: mean luma %d (want %d), chroma %d", i, ml, want, mc);
        good += mean_ok;
        // The end of stream is an empty submit with time stamp 3000, which the output for i = 3
        // must show. It has to be queued before that output is waited for, and be accepted while a
        // slot is still held.
        if (i == 0)
            ovp_check(submit(G(d), nullptr, 0, 3000, 1) == 0, "Submit the end of stream");
        // Handing the slot back with its sync pair is what lets two slots serve four outputs.
        ovp_check((u32)ovp_call("codec::ReleaseVp9DecoderOutputBuffer", {G(d), slot, sync[0], sync[1]}) == 0, "Release %d",
                  i);
    }

    ovp_call("syncpt::sdk::CancelSyncPointEvent", {G(ev)});
    ovp_call("syncpt::sdk::DestroySyncPointEvent", {G(ev)});
    ovp_check((u32)ovp_call("codec::FlushVp9Decoder", {G(d)}) == 0, "FlushVp9Decoder");
    ovp_check((u32)ovp_call("codec::StopVp9Decoder", {G(d)}) == 0, "StopVp9Decoder");
    ovp_check((u32)ovp_call("codec::FinalizeVp9Decoder", {G(d)}) == 0, "FinalizeVp9Decoder");
    // The pools go after the decoder, since it has them registered as its output slots.
    ovp_check((u32)ovp_call("codec::FinalizeDecoderImagePool", {G(pool[0])}) == 0 &&
                  (u32)ovp_call("codec::FinalizeDecoderImagePool", {G(pool[1])}) == 0,
              "FinalizeDecoderImagePool");
    ovp_check((u32)ovp_call("codec::video::Finalize", {}) == 0, "video::Finalize");
    printf("codec: VP9 %dx%d, %d of %d pictures (and the end of stream) decoded with their grey level, through image "
           "pools, slots, sync point events and NV12 reads\n",
           64, 64, good, 4);
}
