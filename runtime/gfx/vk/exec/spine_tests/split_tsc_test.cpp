// The split check's TSC bounds: the rate it takes from two samples and the
// TSC value before which a part's time limit cannot have passed. A bound
// that came late would cut a part after the first draw past its limit.
#include <gtest/gtest.h>
#include <stdint.h>

#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

constexpr uint64_t MS = 1000000;

TEST(SplitTsc, TheRateIsTakenLowFromSamplesFarEnoughApart)
{
    struct Row {
        uint64_t ns0, tsc0, ns1, tsc1, want;   // want: ticks per ns, 16.16
        const char* why;
    };
    const Row rows[] = {
        // 3 ticks a ns over 10 ms: 3 << 16, less a sixteenth.
        {1 * MS, 1000, 11 * MS, 1000 + 30 * MS, (3u << 16) - (3u << 16) / 16, "10 ms at 3 GHz"},
        {5 * MS, 0, 105 * MS, 250 * MS, (uint64_t)(2.5 * 65536) - (uint64_t)(2.5 * 65536) / 16, "100 ms at 2.5 GHz"},
        {1 * MS, 1000, 11 * MS - 1, 1000 + 30 * MS, 0, "just under 10 ms apart"},
        {11 * MS, 1000, 1 * MS, 1000 + 30 * MS, 0, "the clock went back"},
        {1 * MS, 5000, 20 * MS, 4000, 0, "the TSC went back"},
        {1 * MS, 5000, 20 * MS, 5000, 0, "the TSC stood still"},
        {0, 0, 10 * MS, ~0ull, 0, "absurdly fast"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(split_tsc_rate(r.ns0, r.tsc0, r.ns1, r.tsc1), r.want) << r.why;
}

// A calibration sample whose clock read was held up between its two TSC
// reads (the thread preempted) would make the rate too high: refused.
TEST(SplitTsc, ASampleCountsOnlyWhenItsTscReadsLieClose)
{
    struct Row {
        uint64_t before, after;
        int want;
        const char* why;
    };
    const Row rows[] = {
        {1000, 1100, 1, "100 ticks apart"},
        {1000, 21000, 1, "20000 ticks apart"},
        {1000, 21001, 0, "20001 ticks apart"},
        {1000, 1000 + 15 * MS, 0, "preempted for 5 ms at 3 GHz"},
        {5000, 4000, 0, "the TSC went back"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(split_tsc_sample_ok(r.before, r.after), r.want) << r.why;
}

TEST(SplitTsc, TheBoundNeverComesAfterTheLimit)
{
    const uint64_t rate = 3u << 16;   // 3 ticks a ns
    struct Row {
        uint64_t now, tsc, t0, limit, rate, want;
        const char* why;
    };
    const Row rows[] = {
        // The bound stops 2 us (6000 ticks) short of the limit.
        {105 * MS, 7000, 100 * MS, 20 * MS, rate, 7000 + 3 * 15 * MS - 6000, "15 ms left: 45 M ticks"},
        {100 * MS, 7000, 100 * MS, 20 * MS, rate, 7000 + 3 * 20 * MS - 6000, "the part just began"},
        {120 * MS - 2001, 7000, 100 * MS, 20 * MS, rate, 7003, "2 us and a nanosecond left"},
        {120 * MS - 2000, 7000, 100 * MS, 20 * MS, rate, 0, "2 us left: the clock decides"},
        {120 * MS, 7000, 100 * MS, 20 * MS, rate, 0, "the limit is reached: the clock decides"},
        {130 * MS, 7000, 100 * MS, 20 * MS, rate, 0, "the limit passed"},
        {105 * MS, 7000, 100 * MS, 0, rate, 0, "no limit"},
        {105 * MS, 7000, 100 * MS, 20 * MS, 0, 0, "no rate yet"},
        {99 * MS, 7000, 100 * MS, 20 * MS, rate, 0, "a part begun after the reading"},
        {105 * MS, ~0ull - 10, 100 * MS, 20 * MS, rate, 0, "the TSC would wrap"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(split_tsc_until(r.now, r.tsc, r.t0, r.limit, r.rate), r.want) << r.why;
}

}  // namespace
