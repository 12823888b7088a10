// The op-timing and draw-preparation timing texts from counters set by hand:
// the slots sorted by ticks, only slots with ticks, at most ten, the names
// of the five slots after the ops; the per-draw phases, the texture-memo
// figures and the chunks' shared sums worked out by hand.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// Fills the timing counters with chosen values, has them turned into text and compares that text,
// then checks that the counters were cleared. The op timings go to stderr, where the tests capture
// them and pick out one line; the draw timings are written into a caller's buffer. Counters can
// also be added into shared sums first, from which one text covers several threads. This guard
// turns the draw trace class on for a scope and puts the old mask back.
struct DrawTraceOn {
    uint32_t saved = rt_trace;
    DrawTraceOn() { rt_trace |= RT_TRACE_DRAW; }
    ~DrawTraceOn() { rt_trace = saved; }
};

// Returns the text from the heading up to its newline, or an empty string when the heading is
// absent, so other output on stderr does not disturb the checks.
std::string op_line(const std::string& log)
{
    size_t at = log.find("perf: replay ops, share of the wall clock (");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

TEST(OpTiming, SlotsByTicksOnlyThoseWithTicks)
{
    DrawTraceOn on;
    memset(op_tsc, 0, sizeof op_tsc);
    memset(op_cnt, 0, sizeof op_cnt);
    op_tsc[OP_CLEAR_COLOR] = 2000, op_cnt[OP_CLEAR_COLOR] = 2;
    op_tsc[OP_DRAW] = 9000, op_cnt[OP_DRAW] = 3;
    op_tsc[53] = 500, op_cnt[53] = 1;
    op_tsc[56] = 7000, op_cnt[56] = 7;
    testing::internal::CaptureStderr();
    vk_exec_op_timing_log();
    std::string line = op_line(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(line.empty());
    // The largest item follows the colon of the heading and later ones a semicolon, so these
    // patterns check the place as well as the name. Ticks of 9000, 7000, 2000 and 500 give the
    // order.
    size_t d = line.find(std::string(": ") + nvn_op_name(OP_DRAW) + " "), cap = line.find("; (draws captured) ");
    size_t cl = line.find(std::string("; ") + nvn_op_name(OP_CLEAR_COLOR) + " "), sp = line.find("; (splits) ");
    ASSERT_NE(d, std::string::npos) << line;
    ASSERT_NE(cap, std::string::npos) << line;
    ASSERT_NE(cl, std::string::npos) << line;
    ASSERT_NE(sp, std::string::npos) << line;
    EXPECT_TRUE(d < cap && cap < cl && cl < sp) << line;
    EXPECT_NE(line.find(" x 3)"), std::string::npos) << line;
    EXPECT_NE(line.find(" x 7)"), std::string::npos) << line;
    // Four items, three separators; the slots are zero afterwards.
    size_t semis = 0;
    for (char c : line)
        semis += c == ';';
    EXPECT_EQ(semis, 3u) << line;
    for (int i = 0; i < OP_TIMING_SLOTS; i++)
        EXPECT_EQ(op_tsc[i] | op_cnt[i], 0u) << i;
    // With the slots cleared by the first call, a second one must print no such line.
    testing::internal::CaptureStderr();
    vk_exec_op_timing_log();
    EXPECT_EQ(op_line(testing::internal::GetCapturedStderr()), "");
}

TEST(OpTiming, TenLargestAndNothingWithoutTheTraceClass)
{
    {
        DrawTraceOn on;
        // Ticks rise with the slot number, so the ten highest slots should be printed and the low
        // ones dropped.
        for (int i = 0; i < OP_TIMING_SLOTS; i++)
            op_tsc[i] = 100 + (uint64_t)i, op_cnt[i] = 1;
        testing::internal::CaptureStderr();
        vk_exec_op_timing_log();
        std::string line = op_line(testing::internal::GetCapturedStderr());
        size_t semis = 0;
        for (char c : line)
            semis += c == ';';
        EXPECT_EQ(semis, 9u) << line;
        EXPECT_NE(line.find(": (draws captured) "), std::string::npos) << line;   // slot 56: the most ticks
        EXPECT_EQ(line.find(std::string(" ") + nvn_op_name(OP_END) + " "), std::string::npos) << line;
    }
    // The guard's scope has ended and the log above cleared the slots, so this is the one slot
    // with ticks.
    op_tsc[OP_DRAW] = 50;
    testing::internal::CaptureStderr();
    vk_exec_op_timing_log();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(op_tsc[OP_DRAW], 50u) << "left alone without trace class draw";
}

// Phase counters rise and resource counters fall with the index, so a swapped pair would show in
// the text.
void set_draw_counters(uint64_t n, uint64_t scale)
{
    pd_n = n;
    for (int i = 0; i < 7; i++) {
        pd_tsc[i] = scale * 8 * (uint64_t)(i + 1);
        br_tsc[i] = scale * 8 * (uint64_t)(7 - i);
    }
    const uint64_t td[7] = {8, 4, 2, 12, 6, 16, 20};
    for (int i = 0; i < 7; i++)
        td_stat[i] = scale * td[i];
}

TEST(DrawTiming, PerDrawPhasesAndTextureMemo)
{
    set_draw_counters(4, 1);
    char buf[1024];
    // The last argument turns ticks into microseconds. Phase 0 has 8 ticks: 8 x 0.5 / 4 draws =
    // 1.00. Memo hits are plain counts, 8 / 4 = 2.00, while the cost of a miss is divided by
    // misses: 6 x 0.5 / 2 = 1.50.
    int n = vk_exec_draw_timing(buf, sizeof buf, 0.5);
    EXPECT_EQ(n, (int)strlen(buf));
    EXPECT_STREQ(buf,
                 " pass and scissor 1.00, shaders 2.00, feedback 3.00, pipeline 4.00, pipeline bind and state 5.00, "
                 "resources 6.00, vertex buffers 7.00; resources: signature 7.00, c0 and support 6.00, uniform "
                 "blocks 5.00, storage buffers 4.00, textures 3.00, null check 2.00, sets and pushes 1.00; textures "
                 "per draw: memo hits 2.00 (first in the submission 1.00), misses 0.50 (1.50 us each), not "
                 "memoised 3.00; hit 2.000 us, lock 2.500 us per draw");
    EXPECT_EQ(pd_n, 0u);
    EXPECT_EQ(vk_exec_draw_timing(buf, sizeof buf, 0.5), 0) << "zeroed after the text";

    // A short buffer holds the start of the text and its terminator.
    set_draw_counters(4, 1);
    char small[24];
    memset(small, 'x', sizeof small);
    int k = vk_exec_draw_timing(small, sizeof small, 0.5);
    // The return value is the length stored, 24 less the terminator, not the length the full text
    // would have had.
    EXPECT_EQ(k, 23);
    EXPECT_STREQ(small, " pass and scissor 1.00,");
}

TEST(DrawTiming, ChunksAddIntoSharedSums)
{
    for (int t = 1; t <= 2; t++)
        std::thread([t] {
            set_draw_counters(2 * (uint64_t)t, (uint64_t)t);   // draws 2 and 4, counters x1 and x2
            vk_exec_draw_timing_chunk();
            EXPECT_EQ(pd_n, 0u);
        }).join();
    char buf[1024];
    // The threads ran one after the other, so this checks the adding and not concurrent access.
    // Memo hits come to 8 + 16 = 24 over 6 draws, 4.00 each.
    ASSERT_GT(vk_exec_draw_timing_chunks(buf, sizeof buf, 1.0), 0);
    // 6 draws; phase i: 24 (i + 1) ticks, so 4 (i + 1) per draw; all phases 4 x 28 = 112.
    std::string s = buf;
    EXPECT_EQ(s.rfind(" 6 draws, 112.00 in all: pass and scissor 4.00, shaders 8.00,", 0), 0u) << s;
    EXPECT_NE(s.find("memo hits 4.00 (first in the submission 2.00), misses 1.00 (3.00 us each)"),
              std::string::npos)
        << s;
    EXPECT_EQ(vk_exec_draw_timing_chunks(buf, sizeof buf, 1.0), 0);
}

}  // namespace
