// The hardware Opus decoder overrides against libopus itself: packets made by
// libopus's encoder, framed as the console frames them, decode to exactly what
// a libopus decoder of the same configuration produces; the size and error
// answers; unknown decoder objects end the run.
#include <opus/opus.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <thread>
#include <vector>

#include "guest_call.h"

namespace {

// The mangled names carry each function's parameter types, and those types fix the order of the
// values the tests pass. The tail iiPvmi of the next name, for example, means rate, channel count,
// work buffer, its size and one more int.
const char* const kSize = "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii";
const char* const kInit = "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi";
const char* const kFini = "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
const char* const kRate = "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE";
const char* const kChannels = "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE";
const char* const kReset = "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
// After the decoder object, EPmPiPsmPKvm reads as: consumed pointer, samples pointer, output
// samples, output size, input, input size. The outputs come before the input, unlike the parameter
// order of Opus::decode below.
const char* const kDecode = "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm";

// Refused initialisations and refused decodes share this one result, so the value alone does not
// tell which check refused. The error tests therefore depart from a working call in one respect
// per case.
constexpr uint32_t kBad = 0x1FCD1;

// A framed packet: big-endian payload length, big-endian final range, payload.
std::vector<uint8_t> frame(const uint8_t* p, size_t n, uint32_t range)
{
    // Eight header bytes come first, then the payload. The shift runs 24, 16, 8, 0, so the most
    // significant byte is stored first: a length of 0x0123 gives the bytes 00 01 01 23 only if
    // 0x10000 is added; by itself it gives 00 00 01 23.
    std::vector<uint8_t> f(8 + n);
    for (int i = 0; i < 4; i++) {
        f[i] = (uint8_t)(n >> (24 - 8 * i));
        f[4 + i] = (uint8_t)(range >> (24 - 8 * i));
    }
    memcpy(f.data() + 8, p, n);
    return f;
}

// The two lists run in parallel: framed[k] is raw[k] behind its 8-byte header. The tests feed
// framed[k] to the override and raw[k] to libopus.
struct Encoded {
    std::vector<std::vector<uint8_t>> framed;   // console framing
    std::vector<std::vector<uint8_t>> raw;      // bare Opus packets
};

// count 20 ms packets of a chirp with some noise, from libopus's encoder.
Encoded encode(int rate, int ch, int count)
{
    int err = 0;
    OpusEncoder* e = opus_encoder_create(rate, ch, OPUS_APPLICATION_AUDIO, &err);
    // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in
    // a function that returns Encoded.
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(64000));
    // 20 ms is a fiftieth of a second, so fs counts samples per channel: 960 at 48000 Hz, 160 at
    // 8000 Hz.
    int fs = rate / 50;
    Encoded out;
    std::vector<opus_int16> pcm((size_t)fs * ch);
    // The fixed seed makes every call with the same arguments produce the same signal. The
    // generator relies on unsigned arithmetic wrapping on overflow.
    unsigned seed = 7;
    for (int k = 0; k < count; k++) {
        for (int i = 0; i < fs; i++) {
            // Time runs on across packets through k * fs, so the chirp has no jump at packet
            // borders.
            double t = (double)(k * fs + i) / rate;
            for (int c = 0; c < ch; c++) {
                seed = seed * 1103515245u + 12345u;
                // The top 12 bits of seed, taken modulo 600 and less 300, give noise from -300 to
                // 299. Added to a sine of amplitude 9000, the sum stays within 9300 either way and
                // fits 16 bits. The cast to int comes before the subtraction, so the noise can go
                // negative. The 150 * c term gives each channel its own pitch, so swapped channels
                // would not compare equal.
                double s = 9000 * std::sin(2 * M_PI * (220 + 400 * t + 150 * c) * t) + (int)(seed >> 20) % 600 - 300;
                pcm[(size_t)i * ch + c] = (opus_int16)s;
            }
        }
        // At 64000 bits per second a 20 ms packet averages 1280 bits, or 160 bytes, so 1500 leaves
        // ample room.
        uint8_t buf[1500];
        int n = opus_encode(e, pcm.data(), fs, buf, sizeof buf);
        EXPECT_GT(n, 0);
        opus_uint32 range = 0;
        // The final range belongs to the packet encoded last, so it must be read before the next
        // opus_encode call. A correct decoder ends the same packet with the same value, which is
        // what makes it usable as a check.
        opus_encoder_ctl(e, OPUS_GET_FINAL_RANGE(&range));
        out.raw.emplace_back(buf, buf + n);
        out.framed.push_back(frame(buf, (size_t)n, range));
    }
    opus_encoder_destroy(e);
    return out;
}

// Bundles what one decoder needs: the call context, the decoder object and its work buffer. There
// is no destructor that finalises, so a test calls kFini itself while the object still exists.
struct Opus {
    GuestCall g;
    alignas(16) uint8_t obj[64] = {};
    // 0x9000 is the size the work-buffer query answers for accepted configurations. The vector is
    // built with parentheses after the equals sign, since a default member initialiser cannot use
    // them directly.
    std::vector<uint8_t> work = std::vector<uint8_t>(0x9000);

    // work_size is only the size declared to the override; the buffer itself stays 0x9000 bytes. A
    // test can thus claim a smaller buffer than it hands over. Zero means success.
    uint32_t init(int rate, int ch, uint64_t work_size = 0x9000)
    {
        return g.result(kInit, {U(obj), (uint64_t)rate, (uint64_t)ch, U(work.data()), work_size, 0});
    }
    // Decodes one input; out_size bytes of output. Returns the result.
    uint32_t decode(const void* in, size_t n, opus_int16* out, size_t out_size, uint64_t* consumed, int* samples)
    {
        // The arguments are reordered here to match the mangled signature. out_size is in bytes: a
        // 20 ms stereo packet at 48000 Hz takes 960 * 2 * 2 = 3840.
        return g.result(kDecode, {U(obj), U(consumed), U(samples), U(out), out_size, U(in), n});
    }
};

TEST(OpusDecode, WorkBufferSizeOnlyForAcceptedRatesAndChannels)
{
    struct Row {
        int rate, ch;
        uint64_t want;
    } rows[] = {{48000, 2, 0x9000}, {44100, 2, 0}, {48000, 3, 0}, {48000, 0, 0}, {8000, 1, 0x9000},
                {12000, 2, 0x9000}, {16000, 1, 0x9000}, {24000, 2, 0x9000}, {96000, 1, 0}, {-48000, 2, 0}};
    GuestCall g;
    // Going through int64_t sign-extends the values, so -48000 is passed as 0xFFFFFFFFFFFF4480 and
    // tests a negative rate. Refusal shows as size 0, not as an error result.
    for (const Row& r : rows)
        EXPECT_EQ(g(kSize, {(uint64_t)(int64_t)r.rate, (uint64_t)(int64_t)r.ch, 0}), r.want) << r.rate << " Hz " << r.ch;
    EXPECT_EQ(g.faults, "");
}

// Each configuration: every packet through the override equals libopus's own
// decoder fed the bare packets in the same order.
TEST(OpusDecode, MatchesLibopusDecoderSampleForSample)
{
    struct Cfg {
        int rate, ch;
    } cfgs[] = {{48000, 2}, {48000, 1}, {24000, 2}, {16000, 1}, {8000, 2}};
    for (const Cfg& cfg : cfgs) {
        SCOPED_TRACE(testing::Message() << cfg.rate << " Hz, " << cfg.ch << " channels");
        Encoded enc = encode(cfg.rate, cfg.ch, 12);
        Opus o;
        ASSERT_EQ(o.init(cfg.rate, cfg.ch), 0u);
        EXPECT_EQ(o.g(kRate, {U(o.obj)}), (uint64_t)cfg.rate);
        EXPECT_EQ(o.g(kChannels, {U(o.obj)}), (uint64_t)cfg.ch);
        int err = 0;
        OpusDecoder* ref = opus_decoder_create(cfg.rate, cfg.ch, &err);
        ASSERT_EQ(err, OPUS_OK);
        int fs = cfg.rate / 50;
        for (size_t k = 0; k < enc.framed.size(); k++) {
            // got starts at 0x5555 and want at zero, so a sample the override failed to write
            // shows up as a difference even where the right output is silence.
            std::vector<opus_int16> got((size_t)fs * cfg.ch, 0x5555), want((size_t)fs * cfg.ch);
            uint64_t consumed = 0;
            int samples = 0;
            ASSERT_EQ(o.decode(enc.framed[k].data(), enc.framed[k].size(), got.data(), got.size() * 2, &consumed,
                               &samples),
                      0u);
            // Opus decoding depends on earlier packets, so ref must see every packet once and in
            // the same order as the override. The final 0 turns off forward error correction.
            int n = opus_decode(ref, enc.raw[k].data(), (opus_int32)enc.raw[k].size(), want.data(), fs, 0);
            ASSERT_EQ(n, fs);
            EXPECT_EQ(samples, fs);
            // consumed counts the 8 header bytes as well as the payload.
            EXPECT_EQ(consumed, enc.raw[k].size() + 8);
            ASSERT_EQ(got, want) << "packet " << k;
        }
        opus_decoder_destroy(ref);
        o.g(kFini, {U(o.obj)});
        EXPECT_EQ(o.g.faults, "");
    }
}

// Only the first packet of a longer input is decoded: consumed tells the caller where the next begins.
TEST(OpusDecode, ConsumesOneFramedPacketOfAConcatenatedInput)
{
    Encoded enc = encode(48000, 2, 2);
    std::vector<uint8_t> in = enc.framed[0];
    in.insert(in.end(), enc.framed[1].begin(), enc.framed[1].end());
    Opus o;
    ASSERT_EQ(o.init(48000, 2), 0u);
    std::vector<opus_int16> out(960 * 2);
    uint64_t consumed = 0;
    int samples = 0;
    ASSERT_EQ(o.decode(in.data(), in.size(), out.data(), 3840, &consumed, &samples), 0u);
    EXPECT_EQ(samples, 960);
    EXPECT_EQ(consumed, enc.framed[0].size());
    // The offset and the remaining size are passed by value before the call overwrites consumed,
    // so the variable can be reused. The second answer is the second packet's size alone, not a
    // running total.
    ASSERT_EQ(o.decode(in.data() + consumed, in.size() - consumed, out.data(), 3840, &consumed, &samples), 0u);
    EXPECT_EQ(consumed, enc.framed[1].size());
    o.g(kFini, {U(o.obj)});
}

TEST(OpusDecode, InitializeRefusesBadArgumentsAndKeepsTheDecoder)
{
    Opus o;
    GuestCall& g = o.g;
    // One byte less than the required 0x9000.
    EXPECT_EQ(o.init(48000, 2, 0x8FFF), kBad);
    EXPECT_EQ(o.init(44100, 2), kBad);
    EXPECT_EQ(g.result(kInit, {0, 48000, 2, U(o.work.data()), 0x9000, 0}), kBad);
    ASSERT_EQ(o.init(48000, 2), 0u);
    // This refusal comes after a successful initialisation. The two queries that follow show that
    // the object still has its earlier rate and channel count.
    EXPECT_EQ(o.init(48000, 3), kBad);
    EXPECT_EQ(g(kRate, {U(o.obj)}), 48000u);
    EXPECT_EQ(g(kChannels, {U(o.obj)}), 2u);
    // Initialising the same object again replaces its configuration.
    ASSERT_EQ(o.init(16000, 1), 0u);
    EXPECT_EQ(g(kRate, {U(o.obj)}), 16000u);
    EXPECT_EQ(g(kChannels, {U(o.obj)}), 1u);
    // Decoding at the new rate shows that the decoder itself was replaced, not only the values the
    // queries report. 16000 / 50 gives 320 mono samples, or 640 bytes.
    Encoded enc = encode(16000, 1, 1);
    std::vector<opus_int16> out(320);
    uint64_t consumed = 0;
    int samples = 0;
    EXPECT_EQ(o.decode(enc.framed[0].data(), enc.framed[0].size(), out.data(), 640, &consumed, &samples), 0u);
    EXPECT_EQ(samples, 320);
    g(kFini, {U(o.obj)});
    EXPECT_EQ(g.faults, "");
}

// Argument and packet errors answer 0x1FCD1 and leave the outputs as they were.
TEST(OpusDecode, BadInputsAnswerTheErrorWithoutTouchingOutputs)
{
    Encoded enc = encode(48000, 2, 1);
    const std::vector<uint8_t>& p = enc.framed[0];
    std::vector<uint8_t> too_long = p;
    too_long[3] += 1;   // declares one byte more than follows
    std::vector<uint8_t> top_bit = p;
    // The declared length becomes at least 0x80000000, which a signed 32-bit comparison would take
    // for a negative number.
    top_bit[0] |= 0x80;
    Opus o;
    ASSERT_EQ(o.init(48000, 2), 0u);
    std::vector<opus_int16> out(960 * 2);
    // 77 is a marker that a decode of this packet would not leave: it would write 960 samples and
    // the packet's framed size.
    uint64_t consumed = 77;
    int samples = 77;
    // Each row changes one thing from a valid call. The edges are close: 7 bytes is one short of a
    // header, and 3836 is one stereo frame of 4 bytes short of 3840.
    struct Row {
        const char* what;
        const void* in;
        size_t n;
        size_t out_size;
        bool null_out, null_consumed, null_samples;
    } rows[] = {
        {"7-byte input", p.data(), 7, 3840, false, false, false},
        {"length past the input", too_long.data(), too_long.size(), 3840, false, false, false},
        {"length with the top bit", top_bit.data(), top_bit.size(), 3840, false, false, false},
        {"null input", nullptr, p.size(), 3840, false, false, false},
        {"null output", p.data(), p.size(), 3840, true, false, false},
        {"null consumed", p.data(), p.size(), 3840, false, true, false},
        {"null samples", p.data(), p.size(), 3840, false, false, true},
        {"output too small for 960 frames", p.data(), p.size(), 3836, false, false, false},
    };
    for (const Row& r : rows) {
        uint32_t res = o.g.result(kDecode, {U(o.obj), r.null_consumed ? 0 : U(&consumed), r.null_samples ? 0 : U(&samples),
                                            r.null_out ? 0 : U(out.data()), r.out_size, U(r.in), r.n});
        EXPECT_EQ(res, kBad) << r.what;
        EXPECT_EQ(consumed, 77u) << r.what;
        EXPECT_EQ(samples, 77) << r.what;
    }
    o.g(kFini, {U(o.obj)});
}

// After a reset the decoder's output equals a fresh decoder's on the same packet.
TEST(OpusDecode, ResetStartsFromAFreshState)
{
    Encoded enc = encode(48000, 2, 5);
    Opus o;
    ASSERT_EQ(o.init(48000, 2), 0u);
    std::vector<opus_int16> got(1920), want(1920);
    uint64_t consumed;
    int samples;
    // These four packets give the decoder a history. Without a working reset, that history would
    // carry into the decode of packet 4, while the fresh reference decoder sees packet 4 alone.
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(o.decode(enc.framed[k].data(), enc.framed[k].size(), got.data(), 3840, &consumed, &samples), 0u);
    ASSERT_EQ(o.g.result(kReset, {U(o.obj)}), 0u);
    ASSERT_EQ(o.decode(enc.framed[4].data(), enc.framed[4].size(), got.data(), 3840, &consumed, &samples), 0u);
    int err;
    OpusDecoder* fresh = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(opus_decode(fresh, enc.raw[4].data(), (opus_int32)enc.raw[4].size(), want.data(), 960, 0), 960);
    opus_decoder_destroy(fresh);
    EXPECT_EQ(got, want);
    o.g(kFini, {U(o.obj)});
}

// An empty payload is a lost packet: libopus conceals one packet's length.
TEST(OpusDecode, EmptyPayloadConcealsALostPacket)
{
    Encoded enc = encode(48000, 1, 2);
    Opus o;
    ASSERT_EQ(o.init(48000, 1), 0u);
    std::vector<opus_int16> out(960);
    uint64_t consumed;
    int samples;
    // A real packet must come first: it gives the decoder a signal to continue and a packet
    // length, 960 samples, to conceal.
    ASSERT_EQ(o.decode(enc.framed[0].data(), enc.framed[0].size(), out.data(), 1920, &consumed, &samples), 0u);
    // All eight bytes are header, declaring a payload length of 0. The call therefore consumes 8
    // bytes and still yields 960 samples.
    uint8_t empty[8] = {};
    ASSERT_EQ(o.decode(empty, 8, out.data(), 1920, &consumed, &samples), 0u);
    EXPECT_EQ(consumed, 8u);
    EXPECT_EQ(samples, 960);
    o.g(kFini, {U(o.obj)});
}

// A mismatching final range in the header is reported once a run, not refused
// (in a child: the once is per process).
TEST(OpusDecode, FinalRangeMismatchIsLoggedOnceAndDecodes)
{
    Encoded enc = encode(48000, 2, 2);
    // The child reports through the returned string, where an empty one means success. The packets
    // are encoded beforehand in the parent.
    std::string fault = in_child([&]() -> std::string {
        Opus o;
        if (o.init(48000, 2))
            return "init";
        std::vector<opus_int16> out(1920);
        uint64_t consumed;
        int samples;
        testing::internal::CaptureStderr();
        uint32_t r[2];
        for (int k = 0; k < 2; k++) {
            std::vector<uint8_t> p = enc.framed[k];
            // Byte 7 is the low byte of the final range. XOR with a non-zero value always changes
            // it, and the length and payload stay valid.
            p[7] ^= 0x5A;
            r[k] = o.decode(p.data(), p.size(), out.data(), 3840, &consumed, &samples);
        }
        std::string err = testing::internal::GetCapturedStderr();
        o.g(kFini, {U(o.obj)});
        if (r[0] || r[1])
            return "a mismatching final range was refused";
        size_t first = err.find("nn::codec: Opus final range");
        if (first == std::string::npos)
            return "no final-range line: " + err;
        // Searching again from first + 1 finds a second copy of the line, which would mean both
        // packets were reported.
        if (err.find("nn::codec: Opus final range", first + 1) != std::string::npos)
            return "the final-range line came twice: " + err;
        return "";
    });
    EXPECT_EQ(fault, "");
}

// Decoders are independent: two threads decoding their own streams at once get
// libopus's answers for each.
TEST(OpusDecode, DecodersRunInParallel)
{
    // Both streams are encoded before the threads start, and the threads only read them.
    Encoded enc[2] = {encode(48000, 2, 40), encode(24000, 1, 40)};
    int rates[2] = {48000, 24000}, chans[2] = {2, 1};
    // Each thread writes only its own slot, and the main thread reads both after the joins, so no
    // lock is needed.
    std::string fault[2];
    auto run = [&](int i) {
        Opus o;
        if (o.init(rates[i], chans[i])) {
            fault[i] = "init";
            return;
        }
        int err;
        OpusDecoder* ref = opus_decoder_create(rates[i], chans[i], &err);
        int fs = rates[i] / 50;
        // The 40 packets are replayed five times without a reset. Each new round starts from the
        // state packet 39 left, but override and reference carry the same state, so their outputs
        // must still match.
        for (int round = 0; round < 5; round++)
            for (size_t k = 0; k < enc[i].framed.size(); k++) {
                std::vector<opus_int16> got((size_t)fs * chans[i]), want(got.size());
                uint64_t consumed;
                int samples;
                // The conditions are tested in order, so the reference decodes only if the
                // override succeeded. A later failure overwrites an earlier one, so fault names
                // the last bad packet.
                if (o.decode(enc[i].framed[k].data(), enc[i].framed[k].size(), got.data(), got.size() * 2, &consumed,
                             &samples) ||
                    opus_decode(ref, enc[i].raw[k].data(), (opus_int32)enc[i].raw[k].size(), want.data(), fs, 0) != fs ||
                    got != want)
                    fault[i] = "packet " + std::to_string(k);
            }
        opus_decoder_destroy(ref);
        o.g(kFini, {U(o.obj)});
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(fault[0], "");
    EXPECT_EQ(fault[1], "");
}

TEST(OpusDecodeDeathTest, UnknownDecoderObjectsEndTheRun)
{
    // obj is never initialised, so no decoder belongs to its address. The 16 input bytes are
    // enough for a header.
    alignas(16) uint8_t obj[64] = {}, in[16] = {};
    int16_t out[128];
    uint64_t consumed;
    int samples;
    // If the call returned, _exit(0) would end the child with the wrong code and fail the test.
    // Exit code 70 and the message must both match.
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kDecode, {U(obj), U(&consumed), U(&samples), U(out), sizeof out, U(in), 16});
            _exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: nn::codec::DecodeOpusInterleavedWithHardware: unknown hardware Opus decoder");
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kFini, {U(obj)});
            _exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: nn::codec::FinalizeHardwareOpusDecoder: unknown decoder");
    EXPECT_EXIT(
        {
            GuestCall g;
            g(kRate, {U(obj)});
            _exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: nn::codec::GetHardwareOpusDecoderSampleRate: unknown hardware Opus");
}

}  // namespace
