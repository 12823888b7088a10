// RequestUpdate: requests written from the format's tables, the output read
// back by offset. Every breach of the format ends the run with its message
// (in a child process); good requests land in the renderer's tables.
#include <gtest/gtest.h>
#include <inttypes.h>
#include <math.h>

#include <functional>

#include "audio_test_util.h"
#include "run.h"

namespace {

using namespace audio_test;

// Builds update requests, sends them to a renderer and checks either the message that ends the run
// or the tables and output bytes that result. A fatal case starts from a well-formed request, and
// `mutate` spoils it just before sending; `k` and `rev` shape both the request and the renderer,
// so the two agree except for the spoiled part. Cases that end the run go through run_child, which
// hands the exit code and log back to the test. The other tests call send in their own process and
// read the renderer's fields directly, often over several sends, since state carries over from one
// update to the next.
struct FatalCase {
    const char* name;
    int rev;
    std::function<void(Request&)> mutate;
    const char* fatal;   // the text after "FATAL: "
    Counts k = {};
    size_t out_short = 0;   // output this many bytes short of what the request needs
};

// Builds the request, renderer and output inside the child, so whatever the case does ends with
// that process. A request that is accepted reaches `return 0`, which the caller sees as a code
// other than 70. The output buffer has its full size even when `out_short` is set: only the size
// passed to send shrinks.
std::string run_case(const FatalCase& c, int* code)
{
    std::string err;
    *code = run_child(
        [&] {
            Request q(c.k, c.rev);
            c.mutate(q);
            Renderer rr(param_of(c.k, c.rev));
            LowBuf out(q.out_size());
            send(rr.r, q.bytes(), out, q.out_size() - c.out_short);
            return 0;
        },
        &err);
    return err;
}

TEST(AudrenUpdate, EveryBreachOfTheFormatEndsTheRunWithItsMessage)
{
    // Held as locals so that the lambdas can capture them by value.
    const float nan = NAN, inf = INFINITY;
    // Two splitters and four destinations make splitter ids 0 and 1 and destination ids 0 to 3
    // valid; the cases below use the first value past each limit: splitter 2, destination 4, five
    // destinations in one splitter.
    Counts splitting;
    splitting.splitters = 2;
    splitting.dests = 4;
    Counts negative;   // a parameter with negative splitter counts names no splitter
    negative.splitters = -1;
    negative.dests = -1;
    // Each case breaks one rule and keeps the rest of the request well formed, so that the check
    // under test is the one that speaks. Members left out at the end take their defaults: ordinary
    // counts and an output of full size.
    const FatalCase cases[] = {
        {"behavior size", 15, [](Request& q) { q.behavior.resize(8); }, "audren: behavior section size"},
        {"pools short", 15, [](Request& q) { q.pools.resize(q.pools.size() - 32); }, "audren: memory pool section size"},
        {"channels not whole", 15, [](Request& q) { q.channels.resize(100); }, "audren: voice channel section size"},
        {"too many channels", 15, [](Request& q) { q.channels.resize(112 * 13); }, "audren: voice channel section size"},
        {"channel id", 15,
         [](Request& q) {
             // One whole 112-byte record passes the size check, so the update gets as far as the
             // id. Id 12 is one past a table of 12 channels, the limit that the 13-record case
             // above oversteps.
             q.channels.resize(112);
             put32(q.channels, 0, 12);
         },
         "audren: channel resource id"},
        {"REV15 with 368-byte voices", 15, [](Request& q) { q.voices.resize(368 * 2); }, "audren: voice section size"},
        {"REV12 with 392-byte voices", 12, [](Request& q) { q.voices.resize(392 * 2); }, "audren: voice section size"},
        {"effects", 15, [](Request& q) { q.effects.resize(96); }, "audren: effect section size"},
        {"sinks", 15, [](Request& q) { q.sinks.resize(640); }, "audren: sink section size"},
        {"total beyond the input", 15, [](Request& q) { q.total_delta = 10; }, "audren: update total size"},
        {"total beyond the sections", 15, [](Request& q) { q.tail.assign(10, 0); },
         "audren: unconsumed update input"},
        {"section overruns total", 15, [](Request& q) { q.total_delta = -16; },
         "audren: update input section size"},
        {"voice id", 15,
         [](Request& q) {
             // Voice 1 names id 2, the first id past the two voices of the default counts.
             q.voices[q.vfield(1, 9)] = 1;   // in use
             put32(q.voices, q.vfield(1, 0), 2);
         },
         "audren: voice id out of range"},
        {"wave buffer index", 15,
         [](Request& q) {
             q.voices[q.vfield(0, 9)] = 1;
             q.voices[q.vfield(0, 64)] = 4;
         },
         "audren: wave buffer index"},
        {"voice biquad numerator", 15,
         [nan](Request& q) {
             // The filter must be enabled along with the bad number. Its enable byte is at 36 and
             // its three numerator floats start at 40.
             q.voices[q.voice(0, 36)] = 1;
             putf(q.voices, q.voice(0, 40), nan);
         },
         "audren: voice biquad numerator"},
        {"voice biquad denominator", 15,
         [inf](Request& q) {
             // A float biquad takes 24 bytes, so the second starts at 36 + 24 = 60. Its
             // denominators follow the enable word and three numerators, at 60 + 16 and 60 + 20;
             // the last coefficient of the last filter shows that the check covers them to the
             // end.
             q.voices[q.voice(1, 60)] = 1;            // biquad 1
             putf(q.voices, q.voice(1, 60 + 20), inf); // its second denominator coefficient
         },
         "audren: voice biquad denominator"},
        {"splitter header", 15, [](Request& q) { q.splitters.assign(16, 0); }, "audren: audio splitter section header"},
        {"splitter magic", 15, [](Request& q) { q.splitters.assign(32, 0); },
         "audren: audio splitter header magic (SNDH)"},
        {"splitter info head", 15,
         [](Request& q) {
             SplitterSection s;
             s.infos = {{0, {}}};
             // The section is built whole and then cut: 40 bytes leave 8 after the 32-byte header,
             // too few for the head of a splitter record.
             q.splitters = s.bytes(q.rev);
             q.splitters.resize(40);
         },
         "audren: audio splitter info overruns section", splitting},
        {"splitter info id", 15,
         [](Request& q) {
             SplitterSection s;
             s.infos = {{2, {0}}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter info (SNDI)", splitting},
        {"splitter info with negative counts", 15,
         [](Request& q) {
             // With a count of -1, a limit compared as unsigned would become 0xFFFFFFFF and let id
             // 5 through. The case holds the comparison to signed meaning.
             SplitterSection s;
             s.infos = {{5, {}}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter info (SNDI)", negative},
        {"splitter destination with negative counts", 15,
         [](Request& q) {
             SplitterSection s;
             s.dests = {{7, 0, 1.0f, 1}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter destination (SNDD)", negative},
        {"splitter info count", 15,
         [](Request& q) {
             // Every id in the list is valid and 0 appears twice, so only the length is wrong:
             // five entries where the renderer has four destinations.
             SplitterSection s;
             s.infos = {{0, {0, 1, 2, 3, 0}}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter info (SNDI)", splitting},
        {"splitter info padding", 15,
         [](Request& q) {
             SplitterSection s;
             s.infos = {{0, {1}}};
             q.splitters = s.bytes(q.rev);
             // 20 bytes after the header hold the record's head and its one 4-byte destination id,
             // but not the padding that follows them.
             q.splitters.resize(32 + 20);
         },
         "audren: audio splitter info padding overruns section", splitting},
        {"splitter destination id", 15,
         [](Request& q) {
             SplitterSection s;
             // The list's length and its first id are good, so the check has to look past the
             // first entry to find 4.
             s.infos = {{1, {0, 4}}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter destination id", splitting},
        {"splitter destination overrun", 12,
         [](Request& q) {
             SplitterSection s;
             s.dests = {{0, 0, 1.0f, 1}};
             q.splitters = s.bytes(q.rev);
             // 120 bytes are too few for a REV12 destination, which is longer than the earlier
             // form because it carries filters.
             q.splitters.resize(32 + 120);
         },
         "audren: audio splitter destination overruns section", splitting},
        {"splitter destination magic", 11,
         [](Request& q) {
             SplitterSection s;
             // The message names the record's magic, but here the record is refused for its id: 4,
             // where the destinations are 0 to 3.
             s.dests = {{4, 0, 1.0f, 1}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter destination (SNDD)", splitting},
        {"splitter nonfinite numerator", 15,
         [nan](Request& q) {
             SplitterSection s;
             // The fifth value is the first filter's numerator, which only reaches the update in
             // revisions whose destinations carry filters.
             s.dests = {{0, 0, 1.0f, 1, nan}};
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter nonfinite numerator", splitting},
        {"splitter 16 bytes left over", 15,
         [](Request& q) {
             SplitterSection s;
             s.dests = {{0, 0, 1.0f, 1}};
             // One byte more than the 15 that may follow the last record;
             // SplitterDestinationsByRevision sends the accepted 15.
             s.pad = 16;
             q.splitters = s.bytes(q.rev);
         },
         "audren: audio splitter section size", splitting},
        {"mix section size", 15, [](Request& q) { q.mixes.resize(100); }, "audren: audio mix section size"},
        {"dirty mix magic", 15,
         [](Request& q) {
             // Size and count agree, a 32-byte header and one 2352-byte record, so the magic, one
             // above 0xCAFEBABE, is the only fault.
             q.mixes.assign(32 + 2352, 0);
             put32(q.mixes, 0, 0xCAFEBABF);
             put32(q.mixes, 4, 1);
         },
         "audren: audio dirty mix header"},
        // A count whose product with the record size wraps 32 bits to the
        // section's size: checked in 64 bits, it does not match.
        {"dirty mix count wraps", 15,
         [](Request& q) {
             q.mixes.assign(32 + 2352, 0);
             put32(q.mixes, 0, 0xCAFEBABE);
             // 2352 is 147 * 16, so 2352 * 2^28 is 147 * 2^32, which is 0 in 32 bits. The wrapped
             // product for this count is therefore 2352, exactly the one record present.
             put32(q.mixes, 4, 1u + (1u << 28));
         },
         "audren: audio dirty mix header"},
        {"dirty mix id", 15,
         [](Request& q) {
             q.mixes.assign(32 + 2352, 0);
             put32(q.mixes, 0, 0xCAFEBABE);
             put32(q.mixes, 4, 1);
             // The id sits 16 bytes into the record. Mix 2 does not exist with the default counts;
             // DirtyMixesReplaceOnlyTheMixesTheyName opens two submixes, and there the same id is
             // accepted.
             put32(q.mixes, 32 + 16, 2);
         },
         "audren: audio mix id"},
        {"output one byte short", 15, [](Request&) {}, "audren: update output size", {}, 1},
        {"output short below REV9", 8, [](Request&) {}, "audren: update output size", {}, 1},
    };
    for (const FatalCase& c : cases) {
        int code = 0;
        std::string err = run_case(c, &code);
        // Both checks are needed: the code shows that the run ended as a fatal error, the text
        // that it ended at the intended check and not at an earlier one. EXPECT rather than ASSERT
        // lets the remaining cases run after a failure.
        EXPECT_EQ(code, 70) << c.name << "\n" << err;
        EXPECT_NE(err.find(std::string("FATAL: ") + c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

TEST(AudrenUpdate, BuffersOutsideTheGuestRangeEndTheRunWithTheirRange)
{
    // Sizes of 0 are refused before any address matters. The others test the range's arithmetic:
    // 0x7FFFFFFFC0 + 0x80 runs 0x40 past 0x8000000000, and 0xFFFFFFFFFFFFFFF0 + 0x20 wraps to
    // 0x10, which a check of the end address alone would take for a low, valid one.
    struct {
        const char* name;
        uint64_t in_addr, in_size, out_addr, out_size;
        const char* fatal;
    } cases[] = {
        {"no input", 0x10000, 0, 0x20000, 64, "FATAL: audren: RequestUpdate buffers"},
        {"no output", 0x10000, 64, 0x20000, 0, "FATAL: audren: RequestUpdate buffers"},
        {"input at 0", 0, 64, 0x20000, 64, "FATAL: audio: client buffer 0+0x40"},
        {"input past the guest range", 0x7FFFFFFFC0, 0x80, 0x20000, 64,
         "FATAL: audio: client buffer 0x7fffffffc0+0x80"},
        {"output wraps", 0x10000, 64, 0xFFFFFFFFFFFFFFF0ull, 0x20, "FATAL: audio: client buffer 0xfffffffffffffff0+0x20"},
    };
    for (const auto& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                // 0x10000 and 0x20000 stand for guest buffers of the test's.
                LowBuf in(0x1000), out(0x1000);
                // The real buffers exist only in the child, so the table can't hold their
                // addresses. The two placeholders are swapped here; any other address goes through
                // unchanged, which is why the messages can be compared with fixed text.
                auto real = [&](uint64_t a) { return a == 0x10000 ? in.addr() : a == 0x20000 ? out.addr() : a; };
                Renderer rr(param_of({}));
                // The output comes first and the input last; the middle buffer is left empty.
                audren_update(rr.r, {real(c.out_addr), c.out_size}, {0, 0}, {real(c.in_addr), c.in_size});
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name;
        EXPECT_NE(err.find(c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

TEST(AudrenUpdate, AGoodRequestIsAnsweredByTheOutputFormat)
{
    // The revisions straddle the format's changes: effect answers grow from 16 to 144 bytes at
    // REV9, and splitter destinations gain filters at REV12.
    for (int rev : {8, 11, 12, 15}) {
        SCOPED_TRACE(rev);
        Counts k;
        k.voices = 8;
        k.effects = 2;
        k.sinks = 2;
        Request q(k, rev);
        // Pools in states 2, 4 and 1 are answered 3, 5 and 1.
        put32(q.pools, 0 * 32 + 16, 2);
        put32(q.pools, 1 * 32 + 16, 4);
        put32(q.pools, 2 * 32 + 16, 1);
        // Effect records are 192 bytes apart with the enable byte at 2. The answer gives state 3
        // for the enabled effect and 4 for the other.
        q.effects[0 * 192 + 2] = 1;   // effect 0 enabled, effect 1 not
        q.sinks[1 * 320] = 2;         // sink 1 circular
        q.sinks[1 * 320 + 1] = 1;
        Renderer rr(param_of(k, rev));
        // Wider than 32 bits, so an answer that kept only the low word would fail the comparison
        // below.
        rr.r->elapsed_frames = 0x123456789ull;
        LowBuf out(q.out_size() + 100);
        // Filled with a nonzero byte first; otherwise the check of the last byte for zero could
        // pass without the update having cleared anything.
        memset(out.p, 0xEE, out.n);
        send(rr.r, q.bytes(), out);
        const uint8_t* o = out.p;
        const size_t eff = rev >= 9 ? 144 : 16;
        EXPECT_EQ(get32(o + 0), rev_word(rev));
        EXPECT_EQ(get32(o + 4), 176u);
        EXPECT_EQ(get32(o + 8), 16u * 34);
        EXPECT_EQ(get32(o + 12), 16u * 8);
        EXPECT_EQ(get32(o + 20), eff * 2);
        EXPECT_EQ(get32(o + 28), 32u * 2);
        EXPECT_EQ(get32(o + 32), 16u);
        EXPECT_EQ(get32(o + 40), 16u);
        // The 272 is the 64-byte header plus the sections of 176, 16 and 16 bytes. For REV15 the
        // total is 544 + 128 + 288 + 64 + 272 = 1296, for REV8 1040.
        EXPECT_EQ(get32(o + 60), 16u * 34 + 16 * 8 + eff * 2 + 64 + 272);
        EXPECT_EQ(get32(o + 64 + 0), 3u);
        EXPECT_EQ(get32(o + 64 + 16), 5u);
        EXPECT_EQ(get32(o + 64 + 32), 1u);
        // The new state must also be stored in the renderer, not only written to the answer.
        EXPECT_EQ(rr.r->pools[0].state, 3u);
        EXPECT_EQ(rr.r->pools[1].state, 5u);
        const uint8_t* effects = o + 64 + 16 * 34 + 16 * 8;
        EXPECT_EQ(effects[0], 3);
        EXPECT_EQ(effects[eff], 4);
        // Found by walking past the sections before it. At REV15 the effects start at 64 + 544 +
        // 128 = 736 and this one at 736 + 288 + 64 + 176 + 16 = 1280; its 16 bytes end at 1296,
        // the whole output.
        const uint8_t* render = effects + 2 * eff + 64 + 176 + 16;
        EXPECT_EQ(get64(render), 0x123456789ull);
        EXPECT_EQ(render + 16, o + q.out_size());
        // Zero over the whole size given, not only the part written.
        EXPECT_EQ(o[q.out_size() + 99], 0);
        EXPECT_EQ(rr.r->behavior_flags, 0u);
    }
}

// The answer must carry the revision the renderer settled on, so the game's own word must not
// simply be echoed.
TEST(AudrenUpdate, RevisionsBelowOneAreAnsweredAsRevisionOne)
{
    Request q({}, 0);
    q.rev = 0x30564552;   // "REV0"
    Renderer rr(param_of({}, 0));
    LowBuf out(q.out_size());
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(get32(out.p), rev_word(1));
}

TEST(AudrenUpdate, VoicesAreTakenByPositionAndTheirBuffersOnce)
{
    Counts k;
    k.voices = 8;
    Request q(k, 15);
    q.voices[q.vfield(3, 9)] = 1;          // in use
    q.voices[q.vfield(3, 8)] = 1;          // new
    put32(q.voices, q.vfield(3, 0), 7);    // id 7 at position 3
    // Wave buffers are 56 bytes apart from offset 96, so slot 1 starts at 152.
    put64(q.voices, q.vfield(3, 96 + 56), 0x5000);   // wave buffer 1: address, sent 0
    q.voices[q.vfield(3, 345)] = 2;        // flush 2
    q.voices[q.vfield(3, 64)] = 1;         // from slot 1
    q.voices[q.voice(3, 36)] = 1;          // float biquad 0 enabled
    putf(q.voices, q.voice(3, 40), 0.5f);
    Renderer rr(param_of(k, 15));
    LowBuf out(q.out_size());
    send(rr.r, q.bytes(), out);
    // The reference is used across all four sends, so the test relies on the voice table staying
    // where it is.
    ServerVoice& v3 = rr.r->voices[3];
    EXPECT_EQ(v3.in.id, 7u);
    // Id 7 at position 3 must not touch voice 7: the position picks the table entry and the id is
    // only stored.
    EXPECT_EQ(rr.r->voices[7].in.in_use, 0);
    EXPECT_EQ(v3.state, 1);                // play state 0 plays
    EXPECT_EQ(v3.buffers[1].address, 0x5000u);
    EXPECT_EQ(v3.pending[1], 1);
    EXPECT_EQ(v3.flush, 2u);
    EXPECT_EQ(v3.flush_from, 1u);
    EXPECT_EQ(v3.use_float_biquads, 1);
    EXPECT_EQ(v3.float_biquads[0].numerator[0], 0.5f);
    EXPECT_EQ(v3.in.biquads[0].enable, 1);
    // The float coefficients go to `float_biquads`; the voice's own biquad gets the enable flag
    // but no coefficients.
    EXPECT_EQ(v3.in.biquads[0].numerator[0], 0);
    // The same buffer again, marked sent, with another address: not taken.
    q.voices[q.vfield(3, 8)] = 0;
    put64(q.voices, q.vfield(3, 96 + 56), 0x6000);
    q.voices[q.vfield(3, 96 + 56 + 26)] = 1;   // sent
    q.voices[q.vfield(3, 10)] = 2;             // pause
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(v3.buffers[1].address, 0x5000u);
    // The request still asks for a flush of 2 and no period has run to use up the first, so the
    // requests add: 2 + 2 = 4.
    EXPECT_EQ(v3.flush, 4u);
    EXPECT_EQ(v3.state, 2);
    // A stop of a voice that is not idle stops it; a voice no longer in use is reset.
    q.voices[q.vfield(3, 10)] = 1;
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(v3.state, 3);
    q.voices[q.vfield(3, 9)] = 0;
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(v3.state, 0);
    EXPECT_EQ(v3.pending[1], 0);
    // Reset wins over the request, which still carries its flush of 2.
    EXPECT_EQ(v3.flush, 0u);
}

TEST(AudrenUpdate, ChannelsArePlacedByTheirId)
{
    Request q({}, 15);
    // Two records, at 0 and 112, name channels 9 and 2. Channel 0 staying silent shows that the
    // first record was not placed by its position.
    q.channels.assign(2 * 112, 0);
    put32(q.channels, 0, 9);
    putf(q.channels, 4, 0.25f);
    put32(q.channels, 112, 2);
    putf(q.channels, 112 + 4, 0.75f);
    Renderer rr(param_of({}, 15));
    LowBuf out(q.out_size());
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(rr.r->channels[9].mix[0], 0.25f);
    EXPECT_EQ(rr.r->channels[2].mix[0], 0.75f);
    EXPECT_EQ(rr.r->channels[0].mix[0], 0.0f);
}

TEST(AudrenUpdate, SplitterDestinationsByRevision)
{
    Counts k;
    k.splitters = 2;
    k.dests = 4;
    for (int rev : {11, 12, 15}) {
        SCOPED_TRACE(rev);
        Request q(k, rev);
        SplitterSection s;
        // Splitter 1 sends to destinations 3 and 0, in that order. The destination values are id,
        // target mix, first volume, used flag and first numerator.
        s.infos = {{1, {3, 0}}};
        s.dests = {{3, 1, 0.5f, 1, 0.25f}, {0, 0, 1.0f, 0}};
        s.pad = 15;   // at most 15 bytes may follow the last record
        q.splitters = s.bytes(q.rev);
        Renderer rr(param_of(k, rev));
        LowBuf out(q.out_size());
        send(rr.r, q.bytes(), out);
        Mixer* m = rr.r->mixer;
        // ASSERT, because the ids read next mean nothing if the list was not taken.
        ASSERT_EQ(m->split[1].ndest, 2);
        EXPECT_EQ(m->split[1].ids[0], 3);
        EXPECT_EQ(m->split[1].ids[1], 0);
        EXPECT_EQ(m->dest[3].vol[0], 0.5f);
        EXPECT_EQ(m->dest[3].dest, 1);
        EXPECT_EQ(m->dest[3].used, 1);
        // A splitter may name a destination that is not in use: it stays in the list and only its
        // used flag is 0.
        EXPECT_EQ(m->dest[0].used, 0);
        // Below REV12 the destinations carry no filters; Q14 0.25 is exact.
        EXPECT_EQ(m->dest[3].biquads[0].enable, rev >= 12 ? 1 : 0);
        EXPECT_EQ(m->dest[3].biquads[0].numerator[0], rev >= 12 ? 0.25f : 0.0f);
        // A filter state survives only while its filter stays on in a used destination.
        m->dest[3].state[0][0] = 1;
        send(rr.r, q.bytes(), out);
        // The same request sent again keeps the filter's memory at REV12 and above, so a steady
        // filter does not restart with each update. At REV11 there is no filter to keep on, and
        // the state is cleared.
        EXPECT_EQ(m->dest[3].state[0][0], rev >= 12 ? 1.0f : 0.0f);
        s.dests[0].used = 0;
        // `q.splitters` holds bytes already written out, so a change to `s` has no effect until it
        // is serialized again.
        q.splitters = s.bytes(q.rev);
        send(rr.r, q.bytes(), out);
        EXPECT_EQ(m->dest[3].state[0][0], 0.0f);
    }
}

TEST(AudrenUpdate, DirtyMixesReplaceOnlyTheMixesTheyName)
{
    Counts k;
    k.submixes = 2;
    Request q(k, 15);
    // The first request holds the whole table, one 2352-byte record per mix in order, volume at
    // offset 0. The later ones start with a 32-byte header and find their mix by the id in the
    // record.
    putf(q.mixes, 0, 0.5f);
    putf(q.mixes, 2352 * 2, 0.25f);
    Renderer rr(param_of(k, 15));
    LowBuf out(q.out_size());
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(rr.r->mixes[0].volume, 0.5f);
    EXPECT_EQ(rr.r->mixes[2].volume, 0.25f);
    // Count 0: changes nothing.
    q.mixes.assign(32, 0);
    put32(q.mixes, 0, 0xCAFEBABE);
    send(rr.r, q.bytes(), out);
    EXPECT_EQ(rr.r->mixes[0].volume, 0.5f);
    // One record naming mix 2.
    q.mixes.assign(32 + 2352, 0);
    put32(q.mixes, 0, 0xCAFEBABE);
    put32(q.mixes, 4, 1);
    putf(q.mixes, 32, 0.125f);
    put32(q.mixes, 32 + 16, 2);
    send(rr.r, q.bytes(), out);
    // Mix 0 is absent from the last request and must keep its volume from the first.
    EXPECT_EQ(rr.r->mixes[0].volume, 0.5f);
    EXPECT_EQ(rr.r->mixes[2].volume, 0.125f);
    EXPECT_EQ(rr.r->mixes[2].mix_id, 2);
}

// The accepting side of the limit whose other side is the fatal case one byte short.
TEST(AudrenUpdate, AnOutputOfExactlyTheNeededSizeIsAccepted)
{
    Request q({}, 15);
    Renderer rr(param_of({}, 15));
    LowBuf out(q.out_size());
    send(rr.r, q.bytes(), out, q.out_size());
    EXPECT_EQ(get32(out.p + 60), (uint32_t)q.out_size());
}

}  // namespace

namespace {

// A range the game names inside the guest range but in no mapped guest memory
// (here the heap region, which has no heap) ends the run with the
// client-buffer message at the update that names it, not with a fault of the
// render thread at the next period. Each case: the update, then a period.
TEST(AudrenUpdate, RangesInUnmappedGuestMemoryEndTheRunAtTheUpdate)
{
    // `size` is the length the message must report; 0 skips that check, as for the update's own
    // buffers, whose lengths depend on the request.
    struct Case {
        const char* name;
        std::function<void(Request&, uint64_t)> name_it;   // puts the unmapped address in the request
        uint64_t size;
        bool as_input = false, as_output = false;
    };
    const Case cases[] = {
        {"a PCM16 wave buffer",
         [](Request& q, uint64_t a) {
             q.voices[q.vfield(0, 9)] = 1;                 // in use
             q.voices[q.vfield(0, 11)] = 2;                // PCM16
             put32(q.voices, q.vfield(0, 12), 48000);
             put32(q.voices, q.vfield(0, 24), 1);          // one channel
             put64(q.voices, q.vfield(0, 96), a);          // wave buffer 0: address,
             // The message must give the whole 0x1000 bytes, although the 100 mono samples played
             // would need only 200.
             put64(q.voices, q.vfield(0, 96 + 8), 0x1000); // size,
             put32(q.voices, q.vfield(0, 96 + 20), 100);   // end
         },
         0x1000},
        {"an ADPCM buffer's loop context",
         [](Request& q, uint64_t a) {
             // Static, because the request keeps only their addresses: they must outlive this
             // lambda until the update and the period have run. Data and table are mapped, which
             // leaves the context as the only bad range.
             static LowBuf data(0x1000), table(32);
             q.voices[q.vfield(0, 9)] = 1;
             q.voices[q.vfield(0, 11)] = 6;                // ADPCM
             put32(q.voices, q.vfield(0, 12), 48000);
             put32(q.voices, q.vfield(0, 24), 1);
             put64(q.voices, q.vfield(0, 72), table.addr());
             put64(q.voices, q.vfield(0, 80), 32);
             put64(q.voices, q.vfield(0, 96), data.addr());
             put64(q.voices, q.vfield(0, 96 + 8), 0x1000);
             put32(q.voices, q.vfield(0, 96 + 20), 100);
             put64(q.voices, q.vfield(0, 96 + 32), a);     // its context
             put64(q.voices, q.vfield(0, 96 + 40), 6);
         },
         6},
        {"an ADPCM coefficient table",
         [](Request& q, uint64_t a) {
             // No wave buffer is queued, so the table has to be checked for its own sake and not
             // only when a buffer is decoded.
             q.voices[q.vfield(0, 9)] = 1;
             q.voices[q.vfield(0, 11)] = 6;
             put64(q.voices, q.vfield(0, 72), a);
             put64(q.voices, q.vfield(0, 80), 32);
         },
         32},
        {"a circular sink's ring",
         [](Request& q, uint64_t a) {
             q.sinks[0] = 2;                               // circular
             q.sinks[1] = 1;                               // in use
             put64(q.sinks, 32, a);
             put32(q.sinks, 40, 0x1000);
             put32(q.sinks, 44, 1);
             q.sinks[56] = 2;                              // PCM16
         },
         0x1000},
        {"an auxiliary effect's return block",
         [](Request& q, uint64_t a) {
             // The send block is mapped, so the message can only come from the return block: 128
             // bytes and 256 samples of 4 bytes, 1152 in all.
             static LowBuf send(128 + 4 * 256);
             q.effects[0] = 2;
             put32(q.effects, 80, 1);                      // channels
             put32(q.effects, 88, 256);                    // capacity
             put64(q.effects, 96, send.addr());
             put64(q.effects, 112, a);
         },
         128 + 4 * 256},
        {"a capture effect's block",
         [](Request& q, uint64_t a) {
             q.effects[0] = 8;
             // Two channels, yet the expected size counts the 1024 samples once: the block does
             // not grow with the channel count.
             put32(q.effects, 80, 2);
             put32(q.effects, 88, 1024);
             put64(q.effects, 96, a);
         },
         128 + 4 * 1024},
        {"the update's input", [](Request&, uint64_t) {}, 0, true},
        {"the update's output", [](Request&, uint64_t) {}, 0, false, true},
    };
    for (const auto& c : cases) {
        std::string err;
        uint64_t at = 0, size = 0;
        const int code = run_child(
            [&] {
                Counts k;
                Renderer rr(param_of(k, 15));
                Request q(k, 15);
                LowBuf out(q.out_size());
                // Known only in the child, so the parent can't compare a fixed text; it reads
                // address and size back out of the message instead.
                const uint64_t bad = mem_layout()->heap.base + 0x10000;
                c.name_it(q, bad);
                const std::vector<uint8_t> bytes = q.bytes();
                LowBuf in(bytes.size());
                memcpy(in.p, bytes.data(), bytes.size());
                // Built by hand instead of through send, so that either address can be replaced
                // while the bytes and sizes stay good.
                AudrenBuffer i{in.addr(), bytes.size()}, o{out.addr(), out.n};
                if (c.as_input)
                    i.address = bad;
                if (c.as_output)
                    o.address = bad;
                audren_update(rr.r, o, {0, 0}, i);
                AudioRenderer* r = rr.r;
                const double secs = (double)r->param.sample_count / r->param.sample_rate;
                // One period on this thread, in the order before, render, after, with the renderer
                // lock held throughout. It is reached only if the update accepted the range, and
                // the case then fails: by the code if the period completes, or by the missing
                // message if it faults.
                plat_mutex_lock(&r->lock);
                audio_voices_before(r);
                audio_mixer_render(r, secs);
                audio_voices_after(r, secs);
                plat_mutex_unlock(&r->lock);
                return 0;
            },
            &err);
        // The prefix ends in 0x so that it matches only a printed address; the hexadecimal scan
        // accepts that 0x as part of the number.
        const size_t f = err.find("FATAL: audio: client buffer 0x");
        if (f != std::string::npos)
            sscanf(err.c_str() + f, "FATAL: audio: client buffer %" SCNx64 "+%" SCNx64, &at, &size);
        EXPECT_EQ(code, 70) << c.name << "\n" << err;
        EXPECT_NE(f, std::string::npos) << c.name << "\n" << err;
        if (c.size) {
            EXPECT_EQ(size, c.size) << c.name << "\n" << err;
        }
        // `at` stays 0 unless a message was found and parsed, so this also catches a message whose
        // numbers could not be read.
        EXPECT_NE(at, 0u) << c.name;
    }
}

}  // namespace
