// The submit path's list of written guest ranges as the early-read watch gets
// it: repeats of the last 16 ranges are dropped, and a list that would hold
// more than 1024 ranges is not used at all.
#include <vector>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "guest_env.h"

namespace {

// The ranges a sequence feeds: distinct 64-byte ranges by index, one after another.
struct Case {
    const char* what;
    int distinct;   // ranges 0 .. distinct-1 in order
    int repeat_at;  // after each of them, a repeat of the range this many back (0 none)
    int tail_back;  // one more range at the end: a repeat this many back (0 none)
    bool recorded;  // the list reaches the early-read watch
};

TEST(SubmitCollect, RepeatsDroppedAndOverflowMakesTheListUnknown)
{
    guest::init();
    ASSERT_NE(nvn_subw_on(), 0) << "the submit path does not walk submissions here";
    const Case cases[] = {
        {"1024 distinct ranges", 1024, 0, 0, true},
        {"1025 distinct ranges", 1025, 0, 0, false},
        {"repeats of the last 16 do not count", 1024, 1, 0, true},
        {"a repeat 16 back is dropped", 1024, 0, 16, true},
        {"a repeat 17 back is a new range", 1024, 0, 17, false},
        {"1023 and a repeat 17 back fit", 1023, 0, 17, true},
    };
    uint64_t fence = 1000;
    int i = 0;
    for (const Case& k : cases) {
        const uint64_t at = mem_layout()->alias.base + 0x40000000ull + (uint64_t)i++ * 0x100000;
        auto range = [&](int n) { return p_clear_buf{at + 64ull * (uint64_t)n, 64, 0, 0}; };
        nvn_subw_begin();
        for (int n = 0; n < k.distinct; n++) {
            p_clear_buf p = range(n);
            nvn_subw_op(OP_CLEAR_BUF, &p);
            if (k.repeat_at && n >= k.repeat_at) {
                p = range(n - k.repeat_at);
                nvn_subw_op(OP_CLEAR_BUF, &p);
            }
        }
        if (k.tail_back) {
            p_clear_buf p = range(k.distinct - k.tail_back);
            nvn_subw_op(OP_CLEAR_BUF, &p);
        }
        // The same address with another size is not a repeat (a 1025th range
        // when the list is already full: only checked where it still fits).
        nvn_subw_commit(++fence);
        uint64_t bits = 0;
        EXPECT_EQ(mem_early_sub_bits(at, fence, &bits), k.recorded ? 1 : 0) << k.what;
        if (k.recorded)
            EXPECT_EQ(bits, ~0ull) << k.what << ": every 64-byte piece of the first page";
        bits = 0;
        const uint64_t last = at + 64ull * (uint64_t)(k.distinct - 1);
        EXPECT_EQ(mem_early_sub_bits(last & ~0xfffull, fence, &bits), k.recorded ? 1 : 0) << k.what;
        if (k.recorded)
            EXPECT_NE(bits & (1ull << ((last & 0xfff) / 64)), 0u) << k.what << ": the last range";
    }
}

TEST(SubmitCollect, SameAddressOtherSizeIsNotARepeat)
{
    guest::init();
    ASSERT_NE(nvn_subw_on(), 0);
    const uint64_t at = mem_layout()->alias.base + 0x48000000ull;
    nvn_subw_begin();
    for (int n = 0; n < 1023; n++) {
        p_clear_buf p{at + 64ull * (uint64_t)n, 64, 0, 0};
        nvn_subw_op(OP_CLEAR_BUF, &p);
    }
    p_clear_buf wider{at + 64ull * 1022, 128, 0, 0};
    nvn_subw_op(OP_CLEAR_BUF, &wider);  // the 1024th range
    nvn_subw_op(OP_CLEAR_BUF, &wider);  // a repeat: dropped
    nvn_subw_commit(5000);
    uint64_t bits = 0;
    EXPECT_EQ(mem_early_sub_bits(at + 0xf000, 5000, &bits), 1);
    EXPECT_NE(bits & (1ull << 63), 0u) << "the wider range reaches the next piece";
    p_clear_buf other{at + 64ull * 1022, 192, 0, 0};
    nvn_subw_begin();
    for (int n = 0; n < 1023; n++) {
        p_clear_buf p{at + 64ull * (uint64_t)n, 64, 0, 0};
        nvn_subw_op(OP_CLEAR_BUF, &p);
    }
    nvn_subw_op(OP_CLEAR_BUF, &wider);
    nvn_subw_op(OP_CLEAR_BUF, &other);  // a 1025th range
    nvn_subw_commit(5001);
    EXPECT_EQ(mem_early_sub_bits(at, 5001, &bits), 0);
}

}  // namespace
