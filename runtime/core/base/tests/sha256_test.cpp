// SHA-256 against the FIPS 180-4 examples and independent digests, through the
// one-shot call and any split over updates, on both block functions.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"

namespace {

// Each snprintf writes two digits and a terminator, which the next pair overwrites. The last pair
// starts at 62 and its terminator lands in s[64], so 65 bytes are just enough.
std::string hex(const uint8_t d[32]) {
    char s[65];
    for (int i = 0; i < 32; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

// The digest is lower-case hex, as hex() writes it, because the two are compared as text.
struct Vector {
    const char* name;
    std::vector<uint8_t> data;
    const char* digest;
};

// Takes the characters without the terminator, which would otherwise be hashed too.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Bytes (i * 7 + 3) mod 256: lengths around the padding boundary.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The values start 3, 10, 17; index 36 gives 255 and index 37 gives 262, which wraps to 6.
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

// Padding adds one marker byte and an 8-byte length. So 55 bytes still fit one 64-byte block (55 +
// 9 = 64) and 56 need a second; 119 and 120 do the same at 128. The table is built on the first
// call and then shared by the tests.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
              "nopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", std::vector<uint8_t>(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 bytes", pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {"56 bytes", pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {"63 bytes", pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {"64 bytes", pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {"65 bytes", pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {"119 bytes", pattern(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {"120 bytes", pattern(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {"1000 bytes", pattern(1000), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
    };
    return v;
}

// Runs the checks once on the SHA-instruction path (where present) and once on
// the portable one.
class Sha256Test : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Parameter 1 forces the portable path and 0 lifts the force. Where the processor lacks
        // the instructions, the run with 0 is skipped, as it would only repeat the portable one.
        sha256_force_portable(GetParam());
        if (!GetParam() && !sha256_uses_ni()) GTEST_SKIP() << "this processor has no SHA instructions";
    }
    // The setting outlives the test, so it is put back for whatever runs next.
    void TearDown() override { sha256_force_portable(0); }
};

TEST_P(Sha256Test, OneShotMatchesKnownDigests) {
    for (const Vector& v : vectors()) {
        uint8_t d[32];
        // For the empty vector data() may be null, so a null pointer with length 0 has to be
        // accepted.
        sha256(v.data.data(), v.data.size(), d);
        EXPECT_EQ(hex(d), v.digest) << v.name;
    }
}

TEST_P(Sha256Test, AnySplitOverUpdatesGivesTheSameDigest) {
    // Chunk sizes that land on, before and after the 64-byte block edge.
    const size_t chunks[] = {1, 3, 7, 55, 63, 64, 65, 127, 4099};
    for (const Vector& v : vectors()) {
        // This leaves out only the million-byte vector, which would need a million updates at
        // chunk size 1; the next test feeds it in pieces.
        if (v.data.size() > 5000) continue;
        for (size_t c : chunks) {
            Sha256 s;
            sha256_init(&s);
            // The empty vector never enters this loop, so its digest comes from init followed
            // directly by final.
            for (size_t at = 0; at < v.data.size(); at += c)
                sha256_update(&s, v.data.data() + at, std::min(c, v.data.size() - at));
            uint8_t d[32];
            sha256_final(&s, d);
            EXPECT_EQ(hex(d), v.digest) << v.name << " in chunks of " << c;
        }
        // Every split point of a two-part update.
        for (size_t cut = 0; cut <= v.data.size() && v.data.size() <= 200; cut++) {
            Sha256 s;
            sha256_init(&s);
            // At cut 0 this update is empty, and at the full length the second one is; neither may
            // disturb the digest.
            sha256_update(&s, v.data.data(), cut);
            sha256_update(&s, v.data.data() + cut, v.data.size() - cut);
            uint8_t d[32];
            sha256_final(&s, d);
            ASSERT_EQ(hex(d), v.digest) << v.name << " cut at " << cut;
        }
    }
}

TEST_P(Sha256Test, MillionInOddChunksAcrossBlockEdges) {
    std::vector<uint8_t> a(1000000, 'a');
    Sha256 s;
    sha256_init(&s);
    size_t at = 0, step = 1;
    while (at < a.size()) {
        size_t n = std::min(step, a.size() - at);
        sha256_update(&s, a.data() + at, n);
        at += n;
        // The steps run 1, 4, 13, 40, 121, 364, 96 and so on. They stay between 1 and 997, so the
        // loop always advances, and the block buffer is met at many fill levels.
        step = step * 3 % 997 + 1;
    }
    uint8_t d[32];
    sha256_final(&s, d);
    EXPECT_EQ(hex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Runs each parameterised test twice, with names ending in ShaNi for 0 and Portable for 1.
INSTANTIATE_TEST_SUITE_P(Paths, Sha256Test, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "Portable" : "ShaNi"; });

TEST(Sha256, BothPathsAgreeOnUnalignedRandomishInput) {
    if (!sha256_uses_ni()) GTEST_SKIP() << "this processor has no SHA instructions";
    // Large enough for the furthest read, offset 5 plus 65536 bytes.
    std::vector<uint8_t> buf(70000);
    uint32_t x = 12345;
    // The unsigned product wraps at 32 bits, and the fixed seed gives the same bytes on every run,
    // so a failure can be repeated.
    for (auto& b : buf) b = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
    for (size_t off : {0, 1, 5}) {
        for (size_t n : {0, 1, 64, 4095, 65536}) {
            uint8_t a[32], b[32];
            // The same bytes are hashed on the instruction path into a, then on the portable one
            // into b. The force is lifted before the check, so the next round and later tests
            // start from the normal choice.
            sha256_force_portable(0);
            sha256(buf.data() + off, n, a);
            sha256_force_portable(1);
            sha256(buf.data() + off, n, b);
            sha256_force_portable(0);
            EXPECT_EQ(hex(a), hex(b)) << "offset " << off << " length " << n;
        }
    }
}

}  // namespace
