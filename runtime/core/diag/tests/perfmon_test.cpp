// The performance monitor on an injected clock: slow frames, the frame ring,
// the frame rate's one-second span, the half-second window, and the sampler
// with a stand-in NVML in a child run (the library is found by name on its
// LD_LIBRARY_PATH).
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Tests of the performance monitor that feed it frames on a clock moved by hand and compare the
// figures of its snapshots with values worked out beforehand. The fixture swaps the clock hook,
// and its frame helper advances the clock before reporting, so every expectation depends on the
// order of frame, clock step and snapshot. The sampler needs real time and a library picked at
// process start, so one test starts this same binary again as a child and reads the child's
// printed figures.
constexpr uint64_t MS = 1000000ull;
uint64_t fake_now;

class Perfmon : public testing::Test {
protected:
    void SetUp() override {
        saved = perf_hooks;
        // Hooks go back to their defaults first, so that only the clock differs from a normal run.
        perf_hooks = PerfHooks{};
        perf_hooks.now = [] { return fake_now; };
        // The clock starts at 100 s, further from zero than the 60 s that the slow-frame count
        // looks back.
        fake_now = 100000 * MS;
        perfmon_test_reset();
    }
    void TearDown() override {
        perfmon_test_reset();
        perf_hooks = saved;
    }
    // Moves the clock by iv and reports a frame ending at that moment. Of the six wait slots only
    // 3 (pipe) and 4 (tex) are filled, the two the window test reads back.
    void frame(uint64_t iv, uint64_t replay = 0, uint64_t pipe = 0, uint64_t tex = 0, int64_t ups = 0) {
        fake_now += iv;
        const uint64_t wait[6] = {0, 0, 0, pipe, tex, 0};
        perfmon_frame(fake_now, iv, wait, replay, ups);
    }
    PerfStats snap() {
        PerfStats s;
        perfmon_snapshot(&s);
        return s;
    }
    PerfHooks saved;
};

TEST_F(Perfmon, SlowFramesAndTheirMinute) {
    frame(33400000);  // exactly 33.4 ms: not slow
    EXPECT_EQ(snap().slow_frames_min, 0);
    frame(33400001);
    frame(50 * MS);
    EXPECT_EQ(snap().slow_frames_min, 2);
    // The 50 ms frame came after the first slow one, so 50 + 59950 ms makes that one exactly 60 s
    // old. It still counts there and drops out 1 ns later, leaving the 50 ms frame.
    fake_now += 60000 * MS - 50 * MS;  // the first slow one is now exactly 60 s old
    EXPECT_EQ(snap().slow_frames_min, 2);
    fake_now += 1;
    EXPECT_EQ(snap().slow_frames_min, 1);
}

TEST_F(Perfmon, FrameRingAndRate) {
    for (int i = 1; i <= 10; i++)
        frame(i * MS);
    PerfStats s = snap();
    for (int k = 0; k < 110; k++)
        ASSERT_EQ(s.frame_ms[k], 0.0f) << k;
    // New frames enter at the end of the 120 places: place 110 holds the 1 ms frame and place 119
    // the 10 ms one.
    for (int k = 110; k < 120; k++)
        EXPECT_FLOAT_EQ(s.frame_ms[k], (float)(k - 109)) << k;
    // 55 ms over 10 frames.
    EXPECT_FLOAT_EQ(s.fps, 10 * 1000.0f / 55);
    EXPECT_FLOAT_EQ(s.frame_ms_max, 10);
    EXPECT_FLOAT_EQ(s.frame_ms_avg, 5.5f);
    // 130 frames: the ring holds the last 120, oldest first.
    for (int i = 11; i <= 130; i++)
        frame(5 * MS);
    s = snap();
    EXPECT_FLOAT_EQ(s.frame_ms[0], 5);
    fake_now += 1001 * MS;  // a pause of more than a second
    s = snap();
    EXPECT_EQ(s.fps, 0);
    EXPECT_EQ(s.frame_ms_avg, 0);
    perfmon_mode(0);
    s = snap();
    EXPECT_EQ(s.frame_ms[119], 0) << "mode 0 empties the ring";
}

TEST_F(Perfmon, HalfSecondWindow) {
    frame(10 * MS, 0, 0, 0, 8);
    snap();  // starts the window at the current upload count 8
    uint64_t busy0 = perf_gpu_busy_total();
    for (int i = 1; i <= 3; i++)
        frame(100 * MS, 2 * MS, 1 * MS, 3 * MS, 8 + 2 * i);
    // Three frames of 100 ms plus 199 ms give 499 ms, and one more millisecond closes the window.
    fake_now += 199 * MS;  // 499 ms since the start: not yet
    PerfStats s = snap();
    EXPECT_EQ(s.replay_ms, 0);
    fake_now += 1 * MS;
    s = snap();
    EXPECT_FLOAT_EQ(s.replay_ms, 2);
    EXPECT_FLOAT_EQ(s.pipe_wait_ms, 1);
    EXPECT_FLOAT_EQ(s.tex_ms, 3);
    // Uploads went from 8 to 14 over three frames, so 2 per frame. The count is a running total,
    // which is why the window needs its starting value.
    EXPECT_FLOAT_EQ(s.tex_uploads, 2);
    if (perf_gpu_busy_total() == busy0)
        EXPECT_EQ(s.gpu_ms, -1) << "the busy total did not grow";
    perf_gpu_busy(6 * MS);
    for (int i = 0; i < 3; i++)
        frame(100 * MS, 0, 0, 0, 14);
    fake_now += 300 * MS;
    s = snap();
    // 6 ms of busy time over the three frames of the second window gives 2 ms each.
    EXPECT_FLOAT_EQ(s.gpu_ms, 2);
    EXPECT_FLOAT_EQ(s.replay_ms, 0);
    EXPECT_FLOAT_EQ(s.tex_uploads, 0);
}

// The child: mode 2 with the stand-in NVML as the process's libnvidia-ml.so.1.
TEST_F(Perfmon, NvmlChild) {
    const char* which = getenv("QELT_PERFMON_CHILD");
    if (!which)
        GTEST_SKIP() << "run by NvmlFindsTheRenderingGpu";
    perf_hooks.now = nullptr;
    perfmon_set_gpu(which[0] == 'm' ? "Stand-in RTX" : "Radeon Stand-in", nullptr, 0, 0);
    for (int round = 0; round < 2; round++) {
        perfmon_mode(2);
        PerfStats s{};
        // Waits up to 400 times 10 ms for the sampler's first figures. RAM is the sign because
        // both cases expect it, with or without a matching GPU.
        for (int i = 0; i < 400; i++) {
            perfmon_snapshot(&s);
            if (s.ram_total_mb > 0)
                break;
            plat_sleep_ms(10);
        }
        printf("figures: temp %.0f power %.1f clock %.0f vram %.0f ram %d\n", s.gpu_temp_c, s.gpu_power_w,
               s.gpu_clock_mhz, s.vram_total_mb, s.ram_total_mb > 0);
        fflush(stdout);
        perfmon_mode(1);
    }
}

TEST(PerfmonNvml, NvmlFindsTheRenderingGpu) {
    struct Case {
        const char* which;
        const char* line;
        const char* figures;
    } cases[] = {
        {"match", "perfmon: NVML found the rendering GPU", "figures: temp 61 power 123.5 clock 1875 vram 8192 ram 1"},
        {"other", "perfmon: NVML has no device matching the rendering GPU",
         "figures: temp -1 power -1.0 clock -1 vram -1 ram 1"},
    };
    char self[4096];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    for (const Case& c : cases) {
        // Standard error is merged into the pipe because the log lines and the printed figures are
        // searched in one text.
        std::string cmd = std::string("LD_LIBRARY_PATH=") + QELT_NVML_STANDIN_DIR + " QELT_PERFMON_CHILD=" + c.which +
                          " '" + self + "' --gtest_filter=Perfmon.NvmlChild 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buf[1024];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        EXPECT_EQ(pclose(p), 0) << out;
        size_t first = out.find(c.line);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(c.line, first + 1), std::string::npos) << "NVML is tried once per process\n" << out;
        size_t f1 = out.find(c.figures);
        EXPECT_NE(f1, std::string::npos) << out;
        EXPECT_NE(out.find(c.figures, f1 + 1), std::string::npos) << "the sampler restarts in mode 2\n" << out;
    }
}

}  // namespace
