// The page hash against a transcription in Python of its definition (four
// lanes over 32-byte blocks, the all-zero page 0, the stand-in 1 for a zero
// hash), over pages that exercise each lane, the shifts and the final mix.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/cap/cap_internal.h"
#include "run.h"

namespace {

const char* const kPython = R"(
import struct, sys
M = (1 << 64) - 1
SEED = [0x9e3779b97f4a7c15, 0xc2b2ae3d27d4eb4f, 0x165667b19e3779f9, 0x27d4eb2f165667c5]
K = [0xff51afd7ed558ccd, 0xc4ceb9fe1a85ec53, 0xff51afd7ed558ccd, 0xc4ceb9fe1a85ec53]
S = [29, 31, 27, 33]
data = open(sys.argv[1], 'rb').read()
for at in range(0, len(data), 4096):
    page = data[at:at + 4096]
    if not any(page):
        print(0)
        continue
    lane = list(SEED)
    for b in range(128):
        for j in range(4):
            w = struct.unpack_from('<Q', page, b * 32 + j * 8)[0]
            lane[j] = (((lane[j] ^ w) * K[j]) & M) ^ (lane[j] >> S[j])
    x = ((lane[1] << 1) ^ (lane[2] << 2) ^ (lane[3] << 3) ^ lane[0]) & M
    print(1 if x == 0 else ((x ^ (x >> 33)) * 0xff51afd7ed558ccd) & M)
)";

TEST(PageHash, MatchesItsDefinition)
{
    std::vector<std::string> pages;
    pages.push_back(std::string(4096, '\0'));
    std::string one(4096, '\0');
    one[4095] = 1;  // the last word of lane 3
    pages.push_back(one);
    for (int lane = 0; lane < 4; lane++) {
        std::string p(4096, '\0');
        p[lane * 8 + 7] = (char)0x80;  // a top bit: the shift carries it
        pages.push_back(p);
    }
    pages.push_back(std::string(4096, '\xff'));
    uint64_t x = 88172645463325252ull;
    for (int k = 0; k < 4; k++) {
        std::string p(4096, '\0');
        for (auto& c : p) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = (char)(x >> 56);
        }
        pages.push_back(p);
    }
    TempDir d;
    std::string all;
    for (auto& p : pages)
        all += p;
    ASSERT_TRUE(write_text(d.file("pages"), all));
    ASSERT_TRUE(write_text(d.file("hash.py"), kPython));
    RunResult r = run_program({"/usr/bin/env", "python3", d.file("hash.py"), d.file("pages")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint64_t> want;
    for (size_t at = 0; at < r.out.size();) {
        size_t nl = r.out.find('\n', at);
        want.push_back(std::stoull(r.out.substr(at, nl - at)));
        at = nl + 1;
    }
    ASSERT_EQ(want.size(), pages.size());
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_EQ(cap_page_hash(pages[i].data()), want[i]) << "page " << i;
    EXPECT_EQ(want[0], 0u);
    EXPECT_NE(want[1], 0u);
}

}  // namespace
