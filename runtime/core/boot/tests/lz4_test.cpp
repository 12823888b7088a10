// The LZ4 block decoder against liblz4's encoder, and refusals of corrupt input.
#include <lz4.h>
#include <lz4hc.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"

namespace {

// Checks ldr_lz4_decode against blocks made by liblz4 and against blocks written by hand. The
// generated inputs go through the fast and the high-compression encoder, then must come back byte
// for byte. Malformed rows must return -1 without touching guard bytes, and shortened blocks must
// not report the full length. An encoder failure gives an empty vector, which then fails the
// length check.
std::vector<u8> compress(const std::vector<u8>& in, bool hc)
{
    std::vector<u8> out(LZ4_compressBound((int)in.size()) + 1);
    int n = hc ? LZ4_compress_HC((const char*)in.data(), (char*)out.data(), (int)in.size(), (int)out.size(), 12)
               : LZ4_compress_default((const char*)in.data(), (char*)out.data(), (int)in.size(), (int)out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

std::vector<std::vector<u8>> inputs()
{
    // The fixed seed makes every call return the same bytes; TruncationsNeverDecodeWhole picks the
    // word text by its index 3, so keep the order.
    std::mt19937 rng(7);
    std::vector<std::vector<u8>> v;
    v.push_back({42});
    v.push_back(std::vector<u8>(100000, 0));  // long matches (length bytes of 255)
    std::vector<u8> rnd(70000);
    for (u8& b : rnd)
        b = (u8)rng();
    v.push_back(rnd);  // long literal runs
    std::vector<u8> text;
    const std::string words[] = {"loader ", "dispatch ", "module ", "guest ", "x", "\n"};
    while (text.size() < 50000)
        for (char c : words[rng() % 6])
            text.push_back((u8)c);
    v.push_back(text);
    std::vector<u8> rep;
    for (int i = 0; i < 30000; i++)
        rep.push_back((u8)(i % 3));  // overlapping copies (offset < length)
    v.push_back(rep);
    return v;
}

TEST(Lz4, DecodesWhatLiblz4Encodes)
{
    for (bool hc : {false, true})
        for (const std::vector<u8>& in : inputs()) {
            std::vector<u8> c = compress(in, hc);
            std::vector<u8> out(in.size());
            ASSERT_EQ(ldr_lz4_decode(c.data(), c.size(), out.data(), out.size()), (int64_t)in.size());
            EXPECT_EQ(out, in);
            // One byte too little room is refused, never overrun.
            std::vector<u8> small(in.size() - 1 + 1);
            EXPECT_EQ(ldr_lz4_decode(c.data(), c.size(), small.data(), in.size() - 1), -1);
        }
}

TEST(Lz4, RefusesCorruptInput)
{
    // A token's high nibble counts literals and its low nibble is the match length less 4, with 15
    // meaning that more length bytes follow. So 0x50 wants five literals but finds two, and {0x1F,
    // 'a', 1, 0, 10} asks for 1 + (15 + 4 + 10) = 30 bytes in 8.
    struct Row {
        const char* name;
        std::vector<u8> in;
        size_t cap;
    } rows[] = {
        {"empty input", {}, 4},
        {"literals past input", {0x50, 'a', 'b'}, 16},
        {"cut in literal length", {0xF0}, 64},
        {"cut in literal length bytes", {0xF0, 255, 255}, 2000},
        {"offset zero", {0x10, 'a', 0, 0}, 16},
        {"offset before start", {0x10, 'a', 2, 0}, 16},
        {"cut in offset", {0x10, 'a', 1}, 16},
        {"cut in match length", {0x1F, 'a', 1, 0}, 64},
        {"match past output", {0x1F, 'a', 1, 0, 10}, 8},
        {"token without data", {0x00, 0x00}, 16},
    };
    for (const Row& r : rows) {
        // Sixteen guard bytes past cap reveal an overrun even when the decoder returns -1.
        std::vector<u8> out(r.cap + 16, 0xEE);
        EXPECT_EQ(ldr_lz4_decode(r.in.data(), r.in.size(), out.data(), r.cap), -1) << r.name;
        for (size_t i = r.cap; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << r.name;
    }
}

TEST(Lz4, TruncationsNeverDecodeWhole)
{
    std::vector<u8> in = inputs()[3];
    std::vector<u8> c = compress(in, false);
    std::vector<u8> out(in.size());
    // The step grows with the cut: 1 below 64, 2 from 64 to 127. A shorter count is accepted as
    // well as -1.
    for (size_t cut = 0; cut < c.size(); cut += 1 + cut / 64)
        EXPECT_NE(ldr_lz4_decode(c.data(), cut, out.data(), out.size()), (int64_t)in.size()) << cut;
}

}  // namespace
