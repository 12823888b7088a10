// The recorder diff over hand-made packets: what is kept, how submissions are
// compared and what the line says. The diff keeps process-wide state, so each
// scenario runs in a child process of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/exec/vk_exec.h"
#include "run.h"

namespace {

constexpr uint32_t OP_BIND_SETS = 3, OP_DRAW = 17, OP_CULL = 31;

// A stand-in for the recorder ring: packets are laid out in it by hand.
constexpr size_t RING = 1 << 16;
uint64_t ring[RING];

bool draw_op(uint32_t op) { return (op >= 15 && op <= 22) || op == 55; }

// Writes a payload at ring[at] and hands it to the diff as rec_pub would.
void packet(size_t at, uint32_t op, std::initializer_list<uint64_t> words, std::vector<uint32_t> loose = {})
{
    size_t i = at;
    for (uint64_t w : words) ring[i++] = w;
    rec_diff_packet(op, ring + at, static_cast<uint32_t>(words.size()), draw_op(op), ring, ring + RING,
                    loose.data(), static_cast<int>(loose.size()));
}

// One submission of `segments` segments of (cull mode `base + k`, draw k).
void segmented(uint64_t base, int segments, size_t at = 0)
{
    rec_diff_begin();
    for (int k = 0; k < segments; k++) {
        packet(at + 16 * k, OP_CULL, {base + k});
        packet(at + 16 * k + 8, OP_DRAW, {3, 1, 0, 0});
    }
    rec_diff_end();
}

std::string in_child(const std::function<void()>& fn)
{
    std::string err;
    const int rc = run_child([&] {
        fn();
        return 0;
    }, &err);
    EXPECT_EQ(rc, 0) << err;
    return err;
}

std::vector<std::string> diff_lines(const std::string& log)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = log.find("vk_rec_diff:", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string head(int npk, int nseg, int onpk, int onseg, const char* rest)
{
    char b[256];
    snprintf(b, sizeof b, "vk_rec_diff: submission of %d packets, %d segments vs one of %d/%d: %s", npk, nseg, onpk,
             onseg, rest);
    return b;
}

TEST(RecDiff, OnlySubmissionsOf64PacketsAreKeptAndTheFirstLogsNothing)
{
    const auto lines = diff_lines(in_child([] {
        segmented(100, 31);    // 62 packets: neither compared nor kept
        segmented(100, 32);    // 64: nothing kept before it, so silent; kept
        segmented(100, 32);    // equal to the kept one
    }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], head(64, 32, 64, 32,
                             "segments equal 100.0% (loose 100.0%), packets 100.0% (loose 100.0%); "
                             "unmatched by command:"));
}

TEST(RecDiff, SubmissionWithoutDrawsHasNoSegmentsAndDividesByOne)
{
    const auto lines = diff_lines(in_child([] {
        for (uint64_t base : {0, 48}) {
            rec_diff_begin();
            for (uint64_t v = base; v < base + 64; v++) packet(8 * v, OP_CULL, {v});
            rec_diff_end();
        }
    }));
    ASSERT_EQ(lines.size(), 1u);
    // Values 48..63 are common to both: 16 of 64 packets.
    EXPECT_EQ(lines[0], head(64, 0, 64, 0,
                             "segments equal 0.0% (loose 0.0%), packets 25.0% (loose 25.0%); unmatched by command: ") +
                            rec_op_name(OP_CULL) + " 48/64");
}

TEST(RecDiff, PointerIntoOwnPayloadHashesTheSameAnywhereInTheRing)
{
    // Each packet's first word points at its own third word; the second
    // submission lies elsewhere in the ring, the third points at the second word.
    auto sub = [](size_t at, size_t target) {
        rec_diff_begin();
        for (uint64_t i = 0; i < 64; i++) {
            const size_t p = at + 8 * i;
            packet(p, OP_CULL, {reinterpret_cast<uintptr_t>(ring + p + target), i, 5});
        }
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        sub(0, 2);
        sub(20000 + 3, 2);
        sub(40000, 1);
    }));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("packets 100.0% (loose 100.0%)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("packets 0.0% (loose 0.0%)"), std::string::npos) << lines[1];
}

TEST(RecDiff, LooseWordsAreComparedAsZero)
{
    // Eight segments of seven set binds and a draw; the dynamic offset (word 2)
    // changes every submission and is loose, the set handle (word 1) is not.
    auto sub = [](uint64_t offset) {
        rec_diff_begin();
        for (uint64_t k = 0; k < 64; k++) {
            if (k % 8 == 7)
                packet(8 * k, OP_DRAW, {3, 1, 0, 0});
            else
                packet(8 * k, OP_BIND_SETS, {k, 0x5e7, offset + k}, {2});
        }
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        sub(1000);
        sub(5000);
    }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], head(64, 8, 64, 8,
                             "segments equal 0.0% (loose 100.0%), packets 12.5% (loose 100.0%); unmatched by command: ") +
                            rec_op_name(OP_BIND_SETS) + " 56/56");
}

TEST(RecDiff, SegmentsMatchAsMultisetsAndHashTheirPacketsInOrder)
{
    // Segments of (cull k, cull 100 + k, draw): the same segments in reverse
    // order match in full; the two culls of each segment swapped match as
    // packets but no segment does.
    auto sub = [](bool reverse, bool swap) {
        rec_diff_begin();
        size_t at = 0;
        for (int i = 0; i < 22; i++) {
            const uint64_t k = reverse ? 21 - i : i;
            packet(at, OP_CULL, {swap ? 100 + k : k});
            packet(at + 8, OP_CULL, {swap ? k : 100 + k});
            packet(at + 16, OP_DRAW, {3, 1, 0, 0});
            at += 24;
        }
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        sub(false, false);
        sub(true, false);
        sub(false, true);
    }));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("segments equal 100.0% (loose 100.0%), packets 100.0% (loose 100.0%)"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("segments equal 0.0% (loose 0.0%), packets 100.0% (loose 100.0%)"), std::string::npos)
        << lines[1];
}

TEST(RecDiff, ComparedWithTheKeptSubmissionSharingMostSegmentsEarlierOnATie)
{
    // Kept A (64 packets), B (66 packets); C shares 3 segments with A and 5
    // with B; D shares 4 with each and none with C: A, kept first, wins.
    auto sub = [](std::vector<uint64_t> cull) {
        rec_diff_begin();
        size_t at = 0;
        for (uint64_t v : cull) {
            packet(at, OP_CULL, {v});
            packet(at + 8, OP_DRAW, {3, 1, 0, 0});
            at += 16;
        }
        rec_diff_end();
    };
    auto range = [](uint64_t from, int n) {
        std::vector<uint64_t> v;
        for (int i = 0; i < n; i++) v.push_back(from + i);
        return v;
    };
    auto cat = [](std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto lines = diff_lines(in_child([&] {
        sub(range(1000, 32));                                                     // A
        sub(range(2000, 33));                                                     // B
        sub(cat(cat(range(1000, 3), range(2000, 5)), range(3000, 24)));          // C
        sub(cat(cat(range(1010, 4), range(2010, 4)), range(4000, 24)));          // D
    }));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("vs one of 64/32"), std::string::npos) << lines[0];    // B against A
    EXPECT_NE(lines[1].find("vs one of 66/33: segments equal 15.6%"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("vs one of 64/32: segments equal 12.5%"), std::string::npos) << lines[2];
}

TEST(RecDiff, KeepsTheLastTwelveSubmissions)
{
    // Submissions 0..12 have their own segments and 64 + 2k packets; 0 comes
    // again after 11 others (still kept) and after 12 others (replaced by 12,
    // which then holds the first entry and wins the all-zero tie).
    const auto lines = diff_lines(in_child([] {
        for (int k = 0; k < 12; k++) segmented(1000 * k, 32 + k);
        segmented(0, 32);
        for (int k = 1; k < 13; k++) segmented(1000 * k, 32 + k);
        segmented(0, 32);
    }));
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_NE(lines[11].find("vs one of 64/32: segments equal 100.0%"), std::string::npos) << lines[11];
    EXPECT_NE(lines[24].find("vs one of 88/44: segments equal 0.0%"), std::string::npos) << lines[24];
}

TEST(RecDiff, UnmatchedListStopsOnceBeyond1135Characters)
{
    // Every op 1..63 with 1000 packets, none equal to the kept submission.
    auto sub = [](uint64_t v) {
        rec_diff_begin();
        for (uint32_t op = 1; op < 64; op++)
            for (int i = 0; i < 1000; i++) packet(8 * (op % 8), op, {v, uint64_t(i)});
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        sub(1);
        sub(2);
    }));
    ASSERT_EQ(lines.size(), 1u);
    std::string list;
    uint32_t op = 1;
    for (; op < 64 && list.size() <= 1135; op++)
        list += std::string(" ") + rec_op_name(op) + " 1000/1000";
    ASSERT_LT(op, 64u) << "the whole list fits: nothing is cut";
    const std::string tail = "unmatched by command:" + list;
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// The hashes worked out here: a packet of one word w is
// h = (op ^ (b + op * 64 + op / 4)) * M with b = w + G, and a segment folds
// s = (s ^ (s / 4 + s * 64 + h + G)) * M over its packets from 0. Both steps
// can be undone (M is odd), so the test makes different packets collide on
// purpose: the diff counts them equal only if it hashes exactly so.
constexpr uint64_t G = 0x9e3779b97f4a7c15ull, M = 0xff51afd7ed558ccdull;

uint64_t inverse(uint64_t m)
{
    uint64_t x = m;    // Newton's iteration, 3 -> 6 -> ... -> 64 correct bits
    for (int i = 0; i < 5; i++) x *= 2 - m * x;
    return x;
}
uint64_t pk_hash(uint64_t op, uint64_t w) { return (op ^ (w + G + op * 64 + op / 4)) * M; }
// The word w for which pk_hash(op, w) == h.
uint64_t word_for(uint64_t op, uint64_t h) { return (((h * inverse(M)) ^ op) - op * 64 - op / 4) - G; }
uint64_t seg_fold(uint64_t s, uint64_t h) { return (s ^ (s / 4 + s * 64 + h + G)) * M; }
// The packet hash v for which seg_fold(s, v) == want.
uint64_t hash_for(uint64_t s, uint64_t want) { return ((want * inverse(M)) ^ s) - s / 4 - s * 64 - G; }

TEST(RecDiff, HashesAreTheirArithmetic)
{
    ASSERT_EQ(M * inverse(M), 1u);
    constexpr uint32_t OP_DEPTH_TEST = 35;
    // A: 32 segments (cull k, draw 100 + k), one-word payloads.
    auto a = [] {
        rec_diff_begin();
        for (uint64_t k = 0; k < 32; k++) {
            packet(16 * k, OP_CULL, {k});
            packet(16 * k + 8, OP_DRAW, {100 + k});
        }
        rec_diff_end();
    };
    // B: other packets that hash as A's, one by one: equal in full, though
    // the list would otherwise name the depth-test packets.
    auto b = [] {
        rec_diff_begin();
        for (uint64_t k = 0; k < 32; k++) {
            packet(16 * k, OP_DEPTH_TEST, {word_for(OP_DEPTH_TEST, pk_hash(OP_CULL, k))});
            packet(16 * k + 8, OP_DRAW, {100 + k});
        }
        rec_diff_end();
    };
    // C: no packet of A, but each segment folds to A's.
    auto c = [] {
        rec_diff_begin();
        for (uint64_t k = 0; k < 32; k++) {
            const uint64_t want = seg_fold(seg_fold(0, pk_hash(OP_CULL, k)), pk_hash(OP_DRAW, 100 + k));
            const uint64_t first = pk_hash(OP_DEPTH_TEST, 5000 + k);
            packet(16 * k, OP_DEPTH_TEST, {5000 + k});
            packet(16 * k + 8, OP_DRAW, {word_for(OP_DRAW, hash_for(seg_fold(0, first), want))});
        }
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        a();
        b();
        a();
        c();
    }));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], head(64, 32, 64, 32,
                             "segments equal 100.0% (loose 100.0%), packets 100.0% (loose 100.0%); "
                             "unmatched by command:"));
    EXPECT_EQ(lines[2], head(64, 32, 64, 32,
                             "segments equal 100.0% (loose 100.0%), packets 0.0% (loose 0.0%); unmatched by command: ") +
                            rec_op_name(OP_DRAW) + " 32/32 " + rec_op_name(OP_DEPTH_TEST) + " 32/32");
}

TEST(RecDiff, DynamicOffsetsThroughTheWrappersAreLoose)
{
    // Through the recorder's own wrappers and ring: the set binds' dynamic
    // offsets change every submission and only the loose hash ignores them.
    const VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000));
    const VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x5e7));
    auto sub = [&](uint32_t offset) {
        rec_diff_begin();
        for (uint32_t k = 0; k < 32; k++) {
            const uint32_t dyn[2] = {offset + k, 2 * offset};
            rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, k, 1, &set, 2, dyn);
            rc_vkCmdDraw(cb, 3, 1, 0, 0);
        }
        rec_diff_end();
    };
    const auto lines = diff_lines(in_child([&] {
        setenv("QELT_VK_RECORDER", "0", 1);
        vk_device_knobs_read();
        rec_begin(cb);
        rec_resume(1);
        rec_diff_on = 1;
        sub(256);
        sub(4096);
    }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], head(64, 32, 64, 32,
                             "segments equal 0.0% (loose 100.0%), packets 50.0% (loose 100.0%); unmatched by command: ") +
                            rec_op_name(OP_BIND_SETS) + " 32/32");
}

}  // namespace
