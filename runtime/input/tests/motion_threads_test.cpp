// One feeder and several readers on a fusion at once, as the motion thread
// and the game's six-axis reads meet: every read is a consistent run of the
// newest states. Also run under helgrind (input.helgrind).
#include <gtest/gtest.h>

#include <atomic>

#include "input/input.h"
#include "platform/platform.h"

namespace {

// A platform thread running f (std::thread's state is checked by UBSan in a
// way helgrind reports as a race of its own).
template <class F>
PlatThread* start(F* f, const char* name)
{
    return plat_thread_new([](void* a) { (*(F*)a)(); }, f, name);
}

TEST(MotionThreads, ReadersSeeWholeNewestFirstRuns)
{
    MotionFusion* m = motion_new();
    constexpr int kSamples = 3000;
    std::atomic<int> done{0}, bad{0}, reads{0}, started{0};
    auto feed = [&] {
        while (started.load() < 3)
            plat_sleep_ms(1);
        for (int i = 0; i < kSamples; i++) {
            const double acc[3] = {0, 0, -1}, gyro[3] = {0.1 * (i % 7), 0, 0.2};
            motion_feed(m, acc, gyro, 1000000000ull + (uint64_t)i * 4000000ull);
        }
        done.store(1);
    };
    auto read = [&] {
        MotionState s[64];
        started.fetch_add(1);
        while (!done.load()) {
            // A time before the last sample counts as fresh.
            int n = motion_read(m, s, 64, 0);
            reads.fetch_add(1);
            for (int i = 1; i < n; i++)
                if (s[i].sampling != s[i - 1].sampling - 1 || s[i].attributes != 1)
                    bad.fetch_add(1);
        }
    };
    PlatThread* readers[3];
    for (auto& r : readers)
        r = start(&read, "reader");
    PlatThread* feeder = start(&feed, "motion");
    plat_thread_join(feeder);
    for (auto* r : readers)
        plat_thread_join(r);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    MotionState last;
    ASSERT_EQ(motion_read(m, &last, 1, 0), 1);
    EXPECT_EQ(last.sampling, kSamples);
}

}  // namespace
