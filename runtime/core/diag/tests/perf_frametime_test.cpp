// Frame-time accounting: the summary's counts, histogram, 1% low and worst
// frames, blocked-time charging by thread, and the window reports.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"
#include "run.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace {

uint64_t fake_now;

class Perf : public testing::Test {
protected:
    void SetUp() override {
        perf_test_reset();
        perf_hooks = PerfHooks{};
        perf_hooks.now = [] { return fake_now; };
        fake_now = 1000000000ull;
        saved_trace = rt_trace;
        rt_trace = 0;
    }
    void TearDown() override {
        rt_trace = saved_trace;
        perf_hooks = PerfHooks{};
        perf_test_reset();
    }
    // One present after an interval of ns.
    static void present(uint64_t frame, uint64_t ns) {
        fake_now += ns;
        perf_present(frame);
    }
    static std::string report(const char* tag) {
        testing::internal::CaptureStderr();
        ft_report(fake_now, tag);
        return testing::internal::GetCapturedStderr();
    }
    uint32_t saved_trace;
};

constexpr uint64_t MS = 1000000ull;

TEST_F(Perf, OverThresholdsAndHistogramEdges) {
    present(0, 0);  // the first present starts the summary
    present(1, 25 * MS);       // exactly 25 ms: not over
    present(2, 25 * MS + 1);   // just over
    present(3, 300 * MS);      // bin 1023, over all three
    std::string log = report("t");
    EXPECT_NE(log.find("frametime: t: 3 frames in 0.4 s, "), std::string::npos) << log;
    EXPECT_NE(log.find("over 25 ms 2, 50 ms 1, 100 ms 1"), std::string::npos) << log;
    // Worst frames heaviest first; the 25 ms frame is not a candidate.
    size_t w3 = log.find("worst frame 3: 300.0 ms"), w2 = log.find("worst frame 2: 25.0 ms");
    EXPECT_NE(w3, std::string::npos) << log;
    EXPECT_NE(w2, std::string::npos) << log;
    EXPECT_LT(w3, w2);
    EXPECT_EQ(log.find("worst frame 1:"), std::string::npos) << log;
    // With 3 frames one must be found from the top: bin 1023 gives 1e9 / (1024 * 250000).
    EXPECT_NE(log.find("1% low 3.9 fps"), std::string::npos) << log;
}

TEST_F(Perf, OnePercentLowOf99FramesComesFromTheSlowestBin) {
    present(0, 0);
    for (int i = 1; i <= 98; i++)
        present(i, 10 * MS);
    present(99, 400 * MS);
    std::string log = report("t");
    EXPECT_NE(log.find("99 frames"), std::string::npos) << log;
    EXPECT_NE(log.find("1% low 3.9 fps"), std::string::npos) << log;
    // With 200 frames two are needed: the second comes from the 10 ms bin (bin 40).
    perf_test_reset();
    present(0, 0);
    for (int i = 1; i <= 199; i++)
        present(i, 10 * MS);
    present(200, 400 * MS);
    log = report("t");
    EXPECT_NE(log.find("1% low 97.6 fps"), std::string::npos) << log;
}

TEST_F(Perf, WorstListKeepsFiveHeaviestEqualsBehind) {
    present(0, 0);
    const uint64_t ivs[] = {30, 40, 30, 60, 35, 70, 31, 80};
    for (int i = 0; i < 8; i++)
        present(i + 1, ivs[i] * MS);
    std::string log = report("t");
    const char* order[] = {"frame 8: 80.0", "frame 6: 70.0", "frame 4: 60.0", "frame 2: 40.0", "frame 5: 35.0"};
    size_t at = 0;
    for (const char* o : order) {
        size_t p = log.find(o);
        ASSERT_NE(p, std::string::npos) << o << "\n" << log;
        EXPECT_GE(p, at) << o;
        at = p;
    }
    EXPECT_EQ(log.find("frame 1: 30.0"), std::string::npos) << log;
    // The summary starts over after a report, and an empty period logs nothing.
    EXPECT_EQ(report("again"), "");
}

TEST_F(Perf, BlockedTimeChargedOnlyOnTheRenderAndReplayThreads) {
    present(0, 0);
    uint64_t t0 = perf_begin();
    fake_now += 5 * MS;
    perf_end(PERF_FENCE, t0);
    perf_end(PERF_PIPELINE, 0);  // not measured
    std::thread other([&] { perf_end(PERF_FENCE, t0); });
    other.join();
    EXPECT_EQ(perf_fence_total(), 5 * MS);
    std::thread replay([&] {
        perf_replay_thread();
        perf_end(PERF_FENCE, t0);
    });
    replay.join();
    EXPECT_EQ(perf_fence_total(), 10 * MS);
    present(1, 35 * MS);
    std::string log = report("t");
    EXPECT_NE(log.find("worst frame 1: 40.0 ms; pipeline build 0.0, texture upload 0.0 (astc 0.0), replay 0.0, "
                       "fence/present wait 10.0, pacing 0.0"),
              std::string::npos)
        << log;
}

TEST_F(Perf, CountersMoveOnlyWhilePerfIsOn) {
    perf_count(PERF_TEX_UPLOAD);
    int64_t seen = -1;
    static int64_t* out;
    out = &seen;
    perf_hooks.perfmon_frame = [](uint64_t, uint64_t, const uint64_t*, uint64_t, int64_t up) { *out = up; };
    perf_set_overlay(1);
    present(0, 0);
    EXPECT_EQ(seen, 0);
    perf_set_overlay(2);
    EXPECT_EQ(perf_gpu_timing(), 1);
    perf_count(PERF_TEX_UPLOAD);
    perf_count(PERF_TEX_UPLOAD);
    present(1, 16 * MS);
    EXPECT_EQ(seen, 2);
    perf_set_overlay(0);
    EXPECT_EQ(perf_gpu_timing(), 0);
}

TEST_F(Perf, WindowReportsOnlyOnMultiplesOfSixty) {
    rt_trace = RT_TRACE_PERF;
    testing::internal::CaptureStderr();
    present(0, 0);
    for (int f = 1; f <= 59; f++)
        present(f, 16 * MS);
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before.find("perf: frame"), std::string::npos) << before;
    testing::internal::CaptureStderr();
    present(60, 16 * MS);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("perf: frame 60: interval avg 16.00 ms max 16.00 ms (62.5 fps)"), std::string::npos) << log;
    EXPECT_NE(log.find("perf: frame 60: gpu avg n/a; fence wait per frame"), std::string::npos) << log;
    EXPECT_NE(log.find("; vram n/a; ram working set "), std::string::npos) << log;
    // A slow frame is named at once.
    testing::internal::CaptureStderr();
    present(61, 70 * MS);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("perf: slow frame 61: 70.0 ms; blocked pipeline 0.0"), std::string::npos) << log;
}

TEST_F(Perf, ExitSummaryIsLoggedOnce) {
    present(0, 0);
    present(1, 30 * MS);
    testing::internal::CaptureStderr();
    perf_summary_flush();
    perf_summary_flush();
    std::string log = testing::internal::GetCapturedStderr();
    size_t first = log.find("frametime: exit: 1 frames");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("frametime: exit", first + 1), std::string::npos) << log;
}

}  // namespace

namespace {

// A run that ends orderly (plat_exit, as the guest's exit call and the end of
// the boot test do) logs the frame-time summary of its presents.
TEST(PerfExit, AnOrderlyEndLogsTheSummary) {
    std::string err;
    int code = run_child([]() -> int {
        perf_test_reset();
        perf_hooks = PerfHooks{};
        perf_hooks.now = [] { return fake_now; };
        fake_now = 1000000000ull;
        prof_start();
        for (uint64_t f = 0; f < 3; f++) {
            fake_now += 20 * MS;
            perf_present(f);
        }
        plat_exit(0);
    }, &err);
    EXPECT_EQ(code, 0);
    EXPECT_NE(err.find("frametime: exit: 2 frames in 0.0 s, mean 50.0 fps"), std::string::npos) << err;
}

}  // namespace

// The threads report: nothing before the 60th present counts; the pacing
// wakes' quantiles by hand (1..100 us: p50 the 51st, p99 the 99th); the
// presenting thread's own CPU burned inside the window is charged to the game.
class ThreadReport : public Perf {
protected:
    void SetUp() override {
        Perf::SetUp();
        setenv("QELT_THREAD_REPORT", "1", 1);
        perf_test_reset();
    }
    void TearDown() override {
        unsetenv("QELT_THREAD_REPORT");
        Perf::TearDown();
    }
    static std::string flush() {
        testing::internal::CaptureStderr();
        perf_summary_flush();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(ThreadReport, CountsFromTheSixtiethPresentOn) {
    for (uint64_t f = 1; f < 60; f++) {
        present(f, 16 * MS);
        perf_pace_woke(1000, 1000 + 5 * MS);  // before the window: not counted
    }
    present(60, 16 * MS);
    for (uint64_t us = 1; us <= 100; us++)
        perf_pace_woke(1000, 1000 + us * 1000);
    uint64_t t0 = plat_self_cpu_ns();
    while (plat_self_cpu_ns() - t0 < 20 * MS) {
    }
    for (uint64_t f = 61; f <= 160; f++)
        present(f, 16 * MS);
    std::string log = flush();
    EXPECT_NE(log.find("perf: threads report, frames 60 to 160 (100 frames in "), std::string::npos) << log;
    EXPECT_NE(log.find("perf: threads report: acquire pacing: 100 sleeps woke after their deadline by p50 51.0 us, "
                       "p99 99.0 us, max 100.0 us"),
              std::string::npos)
        << log;
    double game = -1, six = -1, all = -1;
    size_t at = log.find("CPU per frame: game ");
    ASSERT_NE(at, std::string::npos) << log;
    sscanf(log.c_str() + at, "CPU per frame: game %lf ms", &game);
    at = log.find("these six ");
    ASSERT_NE(at, std::string::npos) << log;
    sscanf(log.c_str() + at, "these six %lf ms; the whole process %lf ms", &six, &all);
    EXPECT_GE(game, 0.2) << log;  // 20 ms over 100 frames at least
    EXPECT_GE(six, game);
    EXPECT_GE(all, six);
    // Logged once: the exit work's second flush adds nothing.
    EXPECT_EQ(flush().find("threads report"), std::string::npos);
}

TEST_F(ThreadReport, ARunShorterThanTheWindowSaysSoAndOffSaysNothing) {
    for (uint64_t f = 1; f < 30; f++)
        present(f, 16 * MS);
    EXPECT_NE(flush().find("perf: threads report: the run ended before frame 60"), std::string::npos);
    unsetenv("QELT_THREAD_REPORT");
    perf_test_reset();
    for (uint64_t f = 1; f <= 100; f++)
        present(f, 16 * MS);
    EXPECT_EQ(flush().find("threads report"), std::string::npos);
}
