// QELT_TRACE's item list.
#include <gtest/gtest.h>

#include "core/base/host.h"
#include "core/boot/modes.h"

namespace {

// Feeds item lists to rt_trace_parse and checks both results of a call: the bit mask it returns
// and the lines it writes to stderr about items it does not know.
struct TraceCase {
    const char* list;
    uint32_t bits;
    int unknown_lines;
};

TEST(Trace, ItemsAreMatchedExactly)
{
    // An empty item adds neither a bit nor a line: svc,,bogus,host gives 0x1 | 0x2 = 0x3 and one
    // line, for bogus.
    const TraceCase cases[] = {
        {"", 0, 0},
        {"svc", 0x1, 0},
        {"svc,,bogus,host", 0x3, 1},
        {"fs,gfx,perf,sched,audio,present,draw", 0x3f8, 0},
        {"SVC", 0, 1},          // case matters
        {"all", 0xFFFFFFFFu, 0},
        {",,", 0, 0},
        {"svcx,host", 0x2, 1},  // no prefix matching
    };
    for (const TraceCase& c : cases) {
        testing::internal::CaptureStderr();
        uint32_t bits = rt_trace_parse(c.list);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bits, c.bits) << c.list;
        int lines = 0;
        // at++ steps past the match just counted; without it the search would find the same line
        // forever.
        for (size_t at = 0; (at = err.find("QELT_TRACE: unknown item '", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(lines, c.unknown_lines) << c.list << ": " << err;
    }
    testing::internal::CaptureStderr();
    rt_trace_parse("svc,,bogus,host");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] QELT_TRACE: unknown item 'bogus' (svc, host, fs, gfx, perf, sched, audio, present, draw, all)\n");
}

} // namespace
