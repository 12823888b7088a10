// The big-submit repetition census on made-up submissions, and the raw op dump:
// shares of identical and address-only different submissions, the size limit,
// and what the dump file holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// A submission of n ops: draws, with a uniform-buffer bind before every
// second one whose address may change from submission to submission.
std::vector<uint64_t> ops(uint32_t n, uint64_t addr_seed) {
    // The stream is built in 8-byte words: a header word, then the op's parameters. The size in
    // the header is in bytes and includes the header itself.
    std::vector<uint64_t> w;
    for (uint32_t i = 0; i < n; i++) {
        // Even places bind and odd places draw, so 20000 ops hold 10000 draws.
        if (i % 2 == 0) {
            op_hdr h{OP_BIND_UBO, (uint32_t)(8 + sizeof(p_bind_buf))};
            // For the same place in the stream, a different seed changes the address and nothing
            // else, which is the kind of difference patching is meant to hide.
            p_bind_buf b{0, (int32_t)(i % 14), addr_seed * 0x100000 + i * 256, 256};
            uint64_t x[1 + sizeof b / 8];
            memcpy(x, &h, 8);
            memcpy(x + 1, &b, sizeof b);
            w.insert(w.end(), x, x + 1 + sizeof b / 8);
        } else {
            op_hdr h{OP_DRAW, (uint32_t)(8 + (sizeof(p_draw) + 7) / 8 * 8)};
            p_draw d{4, (int32_t)i, 3, 0, 1};
            // The array is zeroed because the draw's size is rounded up to whole words: the
            // padding must hold the same bytes each time for equal draws to compare equal.
            uint64_t x[1 + (sizeof d + 7) / 8] = {};
            memcpy(x, &h, 8);
            memcpy(x + 1, &d, sizeof d);
            w.insert(w.end(), x, x + 1 + (sizeof d + 7) / 8);
        }
    }
    return w;
}

// Hands the ops over one at a time, stepping by the size in each header, so a size that is not a
// multiple of 8 would lose its place. nvn_rs_end then marks where the submission ends.
void submit(const std::vector<uint64_t>& w) {
    for (size_t at = 0; at < w.size();) {
        const op_hdr* h = (const op_hdr*)&w[at];
        nvn_rs_op(h);
        at += h->size / 8;
    }
    nvn_rs_end();
}

struct RecSeq : ::testing::Test {
    void SetUp() override { nvn_rs_test_reset(); }
    void TearDown() override
    {
        nvn_rs_test_reset();
        plat_setenv("QELT_REC_CENSUS", nullptr);
        plat_setenv("QELT_REC_DUMP", nullptr);
    }
};

// With moving addresses the binds, half of the ops, stop matching exactly while the draws still
// do: 50 % of ops but 100 % of draws. Once addresses are patched, both are back at 100 %.
TEST_F(RecSeq, SharesOfRepeatedSubmissions)
{
    struct Case {
        const char* what;
        bool moving;
        const char* want;
    } cases[] = {
        {"identical", false,
         "exact, the frame before 100.0 % of ops (100.0 % of draws), the best of the last 3 100.0 % (100.0 %); with "
         "buffer addresses and texture handles patched, the frame before 100.0 % (100.0 %), the best of the last 3 "
         "100.0 % (100.0 %); what still differs from the frame before by kind: none; anywhere in the frame before "
         "(order-free bound): exact 100.0 % (100.0 % of draws), patched 100.0 % (100.0 %)"},
        {"addresses differ", true,
         "exact, the frame before 50.0 % of ops (100.0 % of draws), the best of the last 3 50.0 % (100.0 %); with "
         "buffer addresses and texture handles patched, the frame before 100.0 % (100.0 %), the best of the last 3 "
         "100.0 % (100.0 %); what still differs from the frame before by kind: none"},
    };
    for (const Case& c : cases) {
        // Clears the history of the case before, so that its submissions are not compared with
        // this one's.
        nvn_rs_test_reset();
        plat_setenv("QELT_REC_CENSUS", "seq");
        // Capture starts before nvn_rs_on, since the line saying the census is on is looked for in
        // the same log.
        testing::internal::CaptureStderr();
        ASSERT_EQ(nvn_rs_on(), 1);
        std::vector<uint64_t> same = ops(20000, 1);
        // The first three big submissions fill the history that the best of the last 3 needs, and
        // the next 120 are compared, which is just enough for one report.
        for (int s = 0; s < 3 + 120; s++) {
            submit(c.moving ? ops(20000, (uint64_t)s + 2) : same);
            // At 19999 ops this is one short of the size that is compared. Sent between the big
            // ones, it would spoil the frame-before figures if it entered the history.
            submit(ops(19999, (uint64_t)s + 900));  // small: never compared, never in the history
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("nvn: big-submit repetition census on (QELT_REC_CENSUS=seq)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("nvn: big submits repeating earlier frames, over 120 (20000 ops, 10000 draws each): "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.want), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find("repeating earlier frames", log.find("repeating earlier frames") + 1), std::string::npos)
            << "one line per 120 compared";
    }
}

TEST_F(RecSeq, TheDumpHoldsEverySubmission)
{
    char tmpl[] = "/tmp/qelt_recdump_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/ops.bin";
    plat_setenv("QELT_REC_DUMP", path.c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(nvn_rs_on(), 1);
    std::vector<uint64_t> a = ops(3, 1), b = ops(5, 2);
    // Submissions of 3 and 5 ops are far below the census's size limit, yet the dump must hold
    // them too.
    submit(a);
    submit(b);
    // The file is closed before it is read back, so that nothing written is still waiting in a
    // buffer.
    nvn_rs_close();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(", raw ops to QELT_REC_DUMP"), std::string::npos) << log;
    std::string f = read_text(path);
    ASSERT_GE(f.size(), 12u);
    // The layout walked from here on is an 8-byte tag, a 4-byte count of op names, the names, each
    // behind a length byte, and then each submission as an 8-byte length in bytes followed by its
    // raw ops.
    EXPECT_EQ(f.substr(0, 8), "QELSEQ1\n");
    uint32_t names;
    memcpy(&names, f.data() + 8, 4);
    EXPECT_EQ(names, 52u);
    size_t at = 12;
    for (uint32_t op = 0; op < 52; op++) {
        // The cast keeps a length above 127 from turning negative where char is signed.
        uint8_t len = (uint8_t)f[at];
        EXPECT_EQ(f.substr(at + 1, len), nvn_op_name(op));
        at += 1 + len;
    }
    for (const std::vector<uint64_t>* s : {&a, &b}) {
        uint64_t n;
        ASSERT_LE(at + 8, f.size());
        memcpy(&n, f.data() + at, 8);
        // The length must match first, because the comparison below reads that many bytes from the
        // submission's own vector.
        ASSERT_EQ(n, s->size() * 8);
        EXPECT_EQ(memcmp(f.data() + at + 8, s->data(), n), 0);
        at += 8 + n;
    }
    // Nothing may follow the last submission.
    EXPECT_EQ(at, f.size());
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
