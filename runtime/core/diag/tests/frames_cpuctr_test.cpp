// The per-frame table and the CPU counters: the on/off decision, the counter
// group through a stand-in, CPU time against the kernel's own figure, the
// descriptors' lifetime, and the table's columns, rows and renaming.
#include "core/base/cfg.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

// Drives the per-thread CPU counters and the per-present frame table, with a counter group faked
// through cpuctr_seam and a real output file under /tmp. Both modules keep process-wide state, so
// the tests set the environment first and then call the reset functions. Ticks and adds go in, and
// cpuctr_take hands the totals back as 5 classes of 8 slots; frames_row feeds the table, which is
// read back from disk after frames_close. Ticks run on short-lived threads, because the counters
// belong to the thread that opened them.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(sep, a);
        out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return out;
        a = b + 1;
    }
}

// The count includes ".", ".." and the descriptor of the listing itself. That surplus is the same
// on each call, so only the difference between two counts means something.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

uint64_t rusage_thread_ns() {
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return (uint64_t)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000000ull +
           (uint64_t)(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1000ull;
}

// Spins on the thread's own CPU clock, so time spent preempted does not count. The clock is read
// once per 100000 steps, so the burn can run slightly over.
void burn_cpu_ms(int ms) {
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    // volatile keeps the compiler from dropping a loop whose result nobody uses.
    volatile uint64_t x = 0;
    for (;;) {
        for (int i = 0; i < 100000; i++)
            x = x * 31 + i;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s gives
        // 1000 - 800 = 200 ms.
        if ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 >= ms)
            return;
    }
}

// The counter stand-in: which events open, and a group that grows by known steps.
int opens_ok;  // how many of cycles, instructions, cache misses open
// Calls to fake_open so far, failed ones included. It also indexes the expected event order, so it
// must go back to 0 before another thread opens its group.
int opened;
uint64_t reads;
long read_len = -1;  // -1: the full group

int fake_open(uint32_t type, uint64_t config, int group_fd) {
    EXPECT_EQ(type, (uint32_t)PERF_TYPE_HARDWARE);
    const uint64_t order[3] = {PERF_COUNT_HW_CPU_CYCLES, PERF_COUNT_HW_INSTRUCTIONS, PERF_COUNT_HW_CACHE_MISSES};
    EXPECT_EQ(config, order[opened]);
    // The first event must open without a group and become the leader; the later ones must name an
    // existing group.
    EXPECT_EQ(group_fd < 0, opened == 0);
    // The count goes up even on failure: with opens_ok 2 the third call returns -1 and leaves
    // opened at 3.
    if (opened++ >= opens_ok)
        return -1;
    // A real descriptor, so that the code under test has something to close and open_fds can see a
    // leak.
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

long fake_read(int, void* buf, size_t n) {
    // Laid out as a perf group read: the number of events first, then one value for each.
    uint64_t v[4] = {(uint64_t)opens_ok, 0, 0, 0};
    reads++;
    for (int i = 0; i < opens_ok; i++)
        v[1 + i] = reads * (i == 0 ? 5000000 : i == 1 ? 7000 : 3);
    // The full length is 8 bytes for the count plus 8 per event, 32 for three events. A read_len
    // of 0 or more replaces it to fake a short read.
    size_t len = read_len >= 0 ? (size_t)read_len : 8 + 8 * (size_t)opens_ok;
    memcpy(buf, v, len < n ? len : n);
    return (long)len;
}

class Cpuctr : public testing::Test {
protected:
    // opens_ok is not reset here, so a test that installs fake_open has to set it itself.
    void SetUp() override {
        plat_setenv("QELT_CPU_COUNTERS", "1");
        cpuctr_seam = CpuctrSeam{};
        cpuctr_test_reset();
        opened = 0;
        reads = 0;
        read_len = -1;
    }
    void TearDown() override {
        cpuctr_seam = CpuctrSeam{};
        cpuctr_test_reset();
        plat_setenv("QELT_CPU_COUNTERS", nullptr);
    }
};

TEST_F(Cpuctr, DecisionFromTheSetting) {
    // "0yes" is off, so a leading 0 decides and not the whole text; unset and empty are off too.
    struct {
        const char* v;
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0yes", 0}, {"1", 1}, {"yes", 1}};
    for (auto& c : cases) {
        plat_setenv("QELT_CPU_COUNTERS", c.v);
        cpuctr_test_reset();
        EXPECT_EQ(cpuctr_on(), c.on) << (c.v ? c.v : "(unset)");
        cpuctr_add(CPUCTR_REP, CPUCTR_WALL_NS, 1000);
        uint64_t a[40];
        cpuctr_take(a);
        // There is no class offset in this index: CPUCTR_REP is class 0, so its slots start the
        // array. While the counters are off the add is dropped.
        EXPECT_EQ(a[CPUCTR_WALL_NS], c.on ? 1000u : 0u);
    }
}

TEST_F(Cpuctr, CounterGroupThroughTheStandIn) {
    // The expected totals are the third read minus the first: cycles 15000000 - 5000000,
    // instructions 21000 - 7000, misses 9 - 3. An event that did not open stays at 0.
    struct Case {
        int opens;
        const char* line;
        uint64_t cyc, ins, miss;
    } cases[] = {
        {0, "cpuctr: perf_event_open failed: no counters", 0, 0, 0},
        {1, "cpuctr: per-thread cycles, run queue waits to the QELT_FRAMES columns", 10000000, 0, 0},
        {2, "cpuctr: per-thread cycles, instructions, run queue waits to", 10000000, 14000, 0},
        {3, "cpuctr: per-thread cycles, instructions, cache misses, run queue waits to", 10000000, 14000, 6},
    };
    for (const Case& c : cases) {
        cpuctr_test_reset();
        cpuctr_seam.open = fake_open;
        cpuctr_seam.read = fake_read;
        opens_ok = c.opens;
        opened = 0;
        reads = 0;
        testing::internal::CaptureStderr();
        // Each case on its own thread: the first tick on a thread opens its counters.
        std::thread([] {
            for (int i = 0; i < 3; i++)
                cpuctr_tick(CPUCTR_CHK);
        }).join();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.opens << ": " << log;
        EXPECT_EQ(opened, c.opens < 3 ? c.opens + 1 : 3) << c.opens;  // each open only after the one before it
        uint64_t a[40];
        cpuctr_take(a);
        const uint64_t* k = a + CPUCTR_CHK * 8;
        EXPECT_EQ(k[CPUCTR_CYCLES], c.cyc) << c.opens;  // two ticks after the starting one
        EXPECT_EQ(k[CPUCTR_INSNS], c.ins) << c.opens;
        EXPECT_EQ(k[CPUCTR_MISSES], c.miss) << c.opens;
        // The ticks may charge only the class they were given.
        for (int cls = 0; cls < 5; cls++)
            if (cls != CPUCTR_CHK)
                for (int s = 0; s < 8; s++)
                    EXPECT_EQ(a[cls * 8 + s], 0u);
    }
}

TEST_F(Cpuctr, ShortGroupReadIsIgnoredAndOnlyTheFirstThreadLogs) {
    cpuctr_seam.open = fake_open;
    cpuctr_seam.read = fake_read;
    opens_ok = 3;
    testing::internal::CaptureStderr();
    std::thread([] {
        cpuctr_tick(CPUCTR_REP);
        // 24 bytes where three events need 32. fake_read still advances reads, so the next full
        // read gives 15000000 cycles, and 15000000 - 5000000 is the total expected below.
        read_len = 8 + 8 * 2;  // one event short
        cpuctr_tick(CPUCTR_REP);
        read_len = -1;
        cpuctr_tick(CPUCTR_REP);
    }).join();
    opened = 0;
    // This thread ticks once, which only sets its starting values, so it adds nothing to the
    // totals.
    std::thread([] { cpuctr_tick(CPUCTR_REP); }).join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(split(log, '\n').size(), 2u) << log;  // one line and the empty piece after it
    uint64_t a[40];
    cpuctr_take(a);
    // The short read left the previous values: the third read counts from the first.
    EXPECT_EQ(a[CPUCTR_CYCLES], 10000000u);
}

// The first tick sets the starting point and the second adds the difference. The kernel's figure
// is taken just inside the first tick and just after the second, and the 10% tolerance absorbs
// that offset.
TEST_F(Cpuctr, CpuTimeMatchesTheKernelsFigure) {
    uint64_t got = 0, kernel = 0;
    std::thread([&] {
        cpuctr_tick(CPUCTR_GAME);
        uint64_t r0 = rusage_thread_ns();
        burn_cpu_ms(200);
        cpuctr_tick(CPUCTR_GAME);
        kernel = rusage_thread_ns() - r0;
    }).join();
    uint64_t a[40];
    cpuctr_take(a);
    got = a[CPUCTR_GAME * 8 + CPUCTR_CPU_NS];
    // Proves that the burn really ran, so the comparison below is not between two figures near
    // zero.
    EXPECT_GT(kernel, 150000000u);
    EXPECT_NEAR((double)got, (double)kernel, kernel * 0.1);
    cpuctr_take(a);
    EXPECT_EQ(a[CPUCTR_GAME * 8 + CPUCTR_CPU_NS], 0u) << "a take empties the accumulators";
}

TEST_F(Cpuctr, DescriptorsCloseWithTheirThread) {
    int before = open_fds();
    cpuctr_seam.open = fake_open;
    cpuctr_seam.read = fake_read;
    opens_ok = 3;
    // Twenty threads open three descriptors each, so a missing close would show as up to 60 extra.
    // The count is taken after the joins, when the threads' exit cleanup is done.
    for (int i = 0; i < 20; i++) {
        opened = 0;
        std::thread([] {
            cpuctr_tick(CPUCTR_COUT);
            cpuctr_tick(CPUCTR_COUT);
        }).join();
    }
    EXPECT_EQ(open_fds(), before);
}

class Frames : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp fills in the X characters in place.
        char tmpl[] = "/tmp/qelt_frames_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/r.tsv";
        plat_setenv("QELT_FRAMES", path.c_str());
        frames_test_reset();
        cpuctr_seam = CpuctrSeam{};
        cpuctr_test_reset();
        saved_world = rt_world_us_hook;
    }
    void TearDown() override {
        frames_test_reset();
        cpuctr_test_reset();
        rt_world_us_hook = saved_world;
        plat_setenv("QELT_FRAMES", nullptr);
        plat_setenv("QELT_CPU_COUNTERS", nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir, path;
    // The hook is process-wide, so TearDown puts back what was there before the test.
    int64_t (*saved_world)(void);
};

int64_t world_us;

TEST_F(Frames, RowsColumnsAndTheFinishedFile) {
    for (int counters = 0; counters < 2; counters++) {
        plat_setenv("QELT_CPU_COUNTERS", counters ? "1" : "0");
        cpuctr_test_reset();
        frames_test_reset();
        // The second pass uses the same path, and the first pass's table would break the check
        // that nothing is there yet.
        unlink(path.c_str());
        rt_world_us_hook = [] { return world_us; };
        const uint64_t wait[6] = {6000, 1000, 2000, 3000, 4000, 5000};  // pace fence drain pipe tex astc
        testing::internal::CaptureStderr();
        // A negative world time is written as -1.0 whatever its value, while 2500 us becomes 2.5
        // ms.
        world_us = -5;
        frames_row(1, 0, wait, 0);  // no row for an interval of 0
        frames_row(2, 16000000, wait, 700000);
        world_us = 2500;
        // Added between the two rows, so it belongs to row 3: 9000 ns shows as 9 us.
        cpuctr_add(CPUCTR_ROUT, CPUCTR_HELD_NS, 9000);
        frames_row(3, 17000000, wait, 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("frames: one row per present to " + path), std::string::npos) << log;
        EXPECT_EQ(read_text(path), "") << "nothing at the path before the table is complete";
        frames_close();
        std::vector<std::string> lines = split(read_text(path), '\n');
        // The header, two rows and the empty piece after the last newline; the interval of 0 left
        // no row.
        ASSERT_EQ(lines.size(), 4u) << counters;
        std::vector<std::string> h = split(lines[0], '\t');
        // Ten fixed columns, plus 5 classes of 8 slots when the counters are on. The last one is
        // 10 + 4 * 8 + 7 = 49.
        ASSERT_EQ(h.size(), counters ? 50u : 10u);
        EXPECT_EQ(h[9], "pace_us");
        if (counters) {
            EXPECT_EQ(h[10], "rep_cpu_us");
            EXPECT_EQ(h[49], "game_held_us");
        }
        std::vector<std::string> r2 = split(lines[1], '\t'), r3 = split(lines[2], '\t');
        ASSERT_EQ(r2.size(), h.size());
        ASSERT_EQ(r3.size(), h.size());
        EXPECT_EQ(r2[0], "2");
        EXPECT_EQ(r2[1], "-1.0");
        EXPECT_EQ(r3[1], "2.5");
        // interval, replay, pipeline, texture + astc, fence + drain, pacing
        const char* want[] = {"16000", "700", "3", "9", "3", "6"};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(r2[4 + i], want[i]) << i;
        if (counters)
            EXPECT_EQ(r3[10 + CPUCTR_ROUT * 8 + CPUCTR_HELD_NS], "9");
        EXPECT_EQ(lines[3], "");
    }
}

TEST_F(Frames, APathOfAnotherKindIsRefused) {
    // A directory takes the table's place at the path, so both rows are refused but only the first
    // one logs.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const uint64_t wait[6] = {};
    testing::internal::CaptureStderr();
    frames_row(5, 1000, wait, 0);
    frames_row(6, 1000, wait, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("frames: cannot write " + path + ": no per-frame rows (" + path +
                       " exists and is not a regular file)"),
              std::string::npos)
        << log;
    EXPECT_EQ(split(log, '\n').size(), 2u) << "said once: " << log;
}

}  // namespace
