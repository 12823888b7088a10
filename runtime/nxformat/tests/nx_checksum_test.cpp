// CRC-32C on every path against the published check value and the RFC 3720
// (iSCSI) vectors; SHA-256 of the reader against FIPS 180-4 examples.
#include <gtest/gtest.h>

#include <string.h>

#include "nx_writer.h"
#include "nxformat/nx_reader.h"

namespace {

// The crc field holds the finished checksum, after the initial and final inversion, so a raw
// update has to be seeded and inverted before it can be compared with it.
struct CrcVector {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
};

std::vector<CrcVector> vectors() {
    std::vector<CrcVector> v;
    v.push_back({"check 123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u});
    v.push_back({"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AAu});
    v.push_back({"32 x 0xFF", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u});
    std::vector<uint8_t> up(32), down(32);
    for (int i = 0; i < 32; i++) up[i] = (uint8_t)i, down[i] = (uint8_t)(31 - i);
    v.push_back({"32 ascending", up, 0x46DD794Eu});
    v.push_back({"32 descending", down, 0x113FDB5Cu});
    v.push_back({"iSCSI read PDU",
                 {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
                  0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                 0xD9963A56u});
    // With no bytes the all-ones seed comes back unchanged and inverts to 0. The data pointer of
    // an empty vector may be null, so this entry also calls each path with a length of zero and
    // possibly no buffer.
    v.push_back({"empty", {}, 0});
    return v;
}

TEST(NxCrc32c, PublishedVectorsOnEveryPath) {
    for (const CrcVector& v : vectors()) {
        SCOPED_TRACE(v.name);
        const uint8_t* p = v.data.data();
        size_t n = v.data.size();
        // The detail functions are raw updates, so the test supplies both inversions itself;
        // Archive::crc32c below is compared without them.
        EXPECT_EQ(~nx::detail::crc32c_table(0xFFFFFFFFu, p, n), v.crc);
        // The hardware path needs the SSE4.2 instruction, so it runs only after the processor
        // check.
        if (nx::detail::cpu_has_sse42()) { EXPECT_EQ(~nx::detail::crc32c_hardware(0xFFFFFFFFu, p, n), v.crc); }
        EXPECT_EQ(nx::Archive::crc32c(p, n), v.crc);
        EXPECT_EQ(nxw::crc32c_ref(p, n), v.crc);  // the fixture writer's own
    }
}

// Lengths and alignments around the eight-byte and 64-byte steps, and a split
// update, give the same CRC on both paths.
TEST(NxCrc32c, PathsAgreeOnOddLengthsAndSplits) {
    // The size is the largest start plus the largest length, 7 + 69993 = 70000; raising either one
    // below needs a larger buffer.
    std::vector<uint8_t> data = nxw::pattern(70000, 9);
    for (size_t start : {0, 1, 3, 7}) {
        for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 1000, 16384, 69993}) {
            const uint8_t* p = data.data() + start;
            uint32_t ref = nxw::crc32c_ref(p, n);
            ASSERT_EQ(~nx::detail::crc32c_table(0xFFFFFFFFu, p, n), ref) << start << " " << n;
            if (nx::detail::cpu_has_sse42()) {
                ASSERT_EQ(~nx::detail::crc32c_hardware(0xFFFFFFFFu, p, n), ref) << start << " " << n;
                // The uninverted state of the hardware path is carried into the table path, which
                // works only if both keep it in the same form. For n = 65 the split is 21 and 44
                // bytes, neither a multiple of eight; for n below 3 the first part is empty.
                size_t h = n / 3;
                uint32_t c = nx::detail::crc32c_hardware(0xFFFFFFFFu, p, h);
                c = nx::detail::crc32c_table(c, p + h, n - h);
                ASSERT_EQ(~c, ref);
            }
        }
    }
}

TEST(NxCrc32c, EightInterleavedChainsGiveEachSliceCrc) {
    if (!nx::detail::cpu_has_sse42()) GTEST_SKIP() << "no SSE4.2";
    // Lane k covers the 16384 bytes starting at k * 16384, so the buffer must hold eight full
    // slices.
    std::vector<uint8_t> data = nxw::pattern(8 * 16384, 11);
    uint32_t out[8];
    nx::detail::crc32c_hardware_x8(data.data(), 16384, out);
    for (int k = 0; k < 8; k++) EXPECT_EQ(out[k], nxw::crc32c_ref(data.data() + k * 16384, 16384)) << k;
    // The check value in every lane.
    std::vector<uint8_t> nine;
    // Each lane gets eight digits because the lane length must be a multiple of 8, so the expected
    // value comes from the reference function instead of the nine-digit constant.
    for (int k = 0; k < 8; k++) nine.insert(nine.end(), {'1', '2', '3', '4', '5', '6', '7', '8'});
    nx::detail::crc32c_hardware_x8(nine.data(), 8, out);
    for (int k = 0; k < 8; k++) EXPECT_EQ(out[k], nxw::crc32c_ref((const uint8_t*)"12345678", 8));
    // A zero length must still write every lane: out holds the previous results until this call
    // replaces them with 0, the CRC of no bytes.
    nx::detail::crc32c_hardware_x8(data.data(), 0, out);
    for (int k = 0; k < 8; k++) EXPECT_EQ(out[k], 0u);
}

std::string hex(const nx::Digest& d) {
    char s[65];
    // Each step writes two digits and a terminator that the next step overwrites; the last one
    // lands in s[64], which is why s has 65 bytes.
    for (int i = 0; i < 32; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

TEST(NxSha256, FipsExamplesWholeAndSplit) {
    struct V {
        std::string in;
        const char* out;
    } vs[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const V& v : vs) {
        EXPECT_EQ(hex(nx::Sha256::digest(v.in.data(), v.in.size())), v.out);
        // A cut of 0 makes the first update empty. The 56-byte message leaves no room for padding
        // and the 8-byte length in its 64-byte block, so finish has to process a second one.
        for (size_t cut = 0; cut <= v.in.size(); cut += 5) {
            nx::Sha256 s;
            s.update(v.in.data(), cut);
            s.update(v.in.data() + cut, v.in.size() - cut);
            EXPECT_EQ(hex(s.finish()), v.out) << cut;
        }
    }
    std::string million(1000000, 'a');
    nx::Sha256 s;
    // 4099 is 64 * 64 + 3, so successive updates start at shifting positions within a block; the
    // last of the 244 updates is cut to the remaining 3943 bytes.
    for (size_t i = 0; i < million.size(); i += 4099) s.update(million.data() + i, std::min<size_t>(4099, million.size() - i));
    EXPECT_EQ(hex(s.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
