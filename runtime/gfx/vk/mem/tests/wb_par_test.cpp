// The write-back workers: how many "vk wb par" threads QELT_WB_PAR starts
// (each decision in a child process of its own, the threads counted by their
// names in /proc), and parallel calls: every item runs exactly once, on the
// caller and the workers; a call with one item, a call from inside an item
// and a call while another runs stay on the caller, in item order; the
// periodic line.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cfg.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

int named_threads(const char* name)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[64], comm[32] = {0};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f)) {
            comm[strcspn(comm, "\n")] = 0;
            n += strcmp(comm, name) == 0;
        }
        fclose(f);
    }
    closedir(d);
    return n;
}

struct Decision {
    const char* value;   // QELT_WB_PAR, null unset
    int started;         // -1: 4 when the machine has more than 5 cores, else 0
    int usable;          // usable now (an A block without QELT_AB)
    const char* line;    // after "vk: fence write-backs on "
};

TEST(WbParDecision, TheSettingDecidesHowManyWorkersStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t all = 0, first = 0;
    int machine = plat_cpu_cores(&all, &first) > 5 ? 4 : 0;
    const Decision rows[] = {
        {"32", 16, 16, "16 threads besides the completion thread \\(QELT_WB_PAR\\)"},
        {"3", 3, 3, "3 threads besides the completion thread \\(QELT_WB_PAR\\)"},
        {"abc", 0, 0, "0 threads besides the completion thread \\(QELT_WB_PAR\\)"},
        {"0", 0, 0, "0 threads besides the completion thread \\(QELT_WB_PAR\\)"},
        {"-2", 0, 0, "0 threads besides the completion thread \\(QELT_WB_PAR\\)"},
        {"ab", 4, 0, "4 threads besides the completion thread in the B blocks \\(QELT_WB_PAR\\)"},
        {nullptr, -1, -1, "[04] threads besides the completion thread \\(QELT_WB_PAR\\)"},
    };
    for (const Decision& d : rows) {
        SCOPED_TRACE(d.value ? d.value : "unset");
        int started = d.started < 0 ? machine : d.started, usable = d.usable < 0 ? machine : d.usable;
        EXPECT_EXIT(
            {
                if (d.value)
                    setenv("QELT_WB_PAR", d.value, 1);
                else
                    unsetenv("QELT_WB_PAR");
                unsetenv("QELT_AB");
                vk_mem_knobs_read();
                int u = vk_wb_par_threads();
                int named = 0;
                for (int i = 0; i < 200 && (named = named_threads("vk wb par")) < started; i++)
                    plat_sleep_ms(5);
                fprintf(stderr, "usable %d named %d\n", u, named);
                _exit(u == usable && named == started && vk_wb_par_threads() == usable ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), std::string("vk: fence write-backs on ") + d.line);
    }
}

// ---- Parallel calls (four workers) ------------------------------------------------------

struct WbPar : ::testing::Test {
    void SetUp() override
    {
        setenv("QELT_WB_PAR", "4", 1);
        vk_mem_knobs_read();
    }
};

struct Items {
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> by;
    std::vector<int> inside;
    explicit Items(int n) : runs(n), by(n), inside(n) {}
};

void count_item(void* ctx, int i)
{
    Items* it = (Items*)ctx;
    it->runs[i]++;
    it->by[i] = std::this_thread::get_id();
    it->inside[i] = vk_wb_par_inside();
    plat_sleep_ms(1);
}

TEST_F(WbPar, EveryItemRunsOnceOnTheCallerAndTheWorkers)
{
    ASSERT_EQ(vk_wb_par_threads(), 4);
    Items it(64);
    vk_wb_par(64, count_item, &it);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(it.runs[i].load(), 1) << "item " << i;
        EXPECT_EQ(it.inside[i], 1) << "item " << i;
        threads.insert(it.by[i]);
    }
    EXPECT_GE(threads.size(), 2u) << "the workers took items";
    EXPECT_LE(threads.size(), 5u);
    EXPECT_EQ(vk_wb_par_inside(), 0);
}

// Item order on the caller: each run appends its index.
struct Order {
    std::vector<int> seen;
    std::thread::id caller;
    int off_caller = 0;
};
void order_item(void* ctx, int i)
{
    Order* o = (Order*)ctx;
    o->seen.push_back(i);
    o->off_caller += std::this_thread::get_id() != o->caller;
}

struct Nest {
    Order inner[8];
};
void nest_item(void* ctx, int i)
{
    Nest* n = (Nest*)ctx;
    n->inner[i].caller = std::this_thread::get_id();
    vk_wb_par(5, order_item, &n->inner[i]);
}

TEST_F(WbPar, OneItemAndCallsFromInsideAnItemStayOnTheirCallerInOrder)
{
    ASSERT_EQ(vk_wb_par_threads(), 4);
    Order one;
    one.caller = std::this_thread::get_id();
    vk_wb_par(1, order_item, &one);
    EXPECT_EQ(one.seen, std::vector<int>({0}));
    EXPECT_EQ(one.off_caller, 0);
    Order none;
    vk_wb_par(0, order_item, &none);
    vk_wb_par(-3, order_item, &none);
    EXPECT_TRUE(none.seen.empty());

    Nest n;
    vk_wb_par(8, nest_item, &n);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(n.inner[i].seen, std::vector<int>({0, 1, 2, 3, 4})) << "the call inside item " << i;
        EXPECT_EQ(n.inner[i].off_caller, 0) << "the call inside item " << i;
    }
}

// Two threads call back to back: whichever finds another call running does
// its own items; no item is lost or run twice.
void add_item(void* ctx, int i) { ((std::atomic<int64_t>*)ctx)->fetch_add(i + 1); }

TEST_F(WbPar, CallsFromTwoThreadsAtOnceLoseNoItem)
{
    ASSERT_EQ(vk_wb_par_threads(), 4);
    std::atomic<int64_t> sum[2] = {0, 0};
    auto caller = [&](int k) {
        for (int c = 0; c < 3000; c++)
            vk_wb_par(8, add_item, &sum[k]);
    };
    std::thread a(caller, 0), b(caller, 1);
    a.join();
    b.join();
    EXPECT_EQ(sum[0].load(), 3000 * 36);
    EXPECT_EQ(sum[1].load(), 3000 * 36);
}

TEST_F(WbPar, EveryTwentyThousandParallelCallsWriteTheLine)
{
    ASSERT_EQ(vk_wb_par_threads(), 4);
    std::atomic<int64_t> sum{0};
    std::string log = capture_stderr([&] {
        for (int c = 0; c < 20000; c++)
            vk_wb_par(2, add_item, &sum);
        vk_wb_par(1, add_item, &sum);   // serial: not counted
    });
    EXPECT_EQ(sum.load(), 20000 * 3 + 1);
    EXPECT_EQ(count_in(log, "vk: write-backs in parallel: 20000 jobs, 2.0 items each, "), 1) << log;
}

// QELT_WB_PAR=ab: outside the B blocks the workers are not used.
TEST(WbParAb, OutsideTheBBlocksEveryItemRunsOnTheCaller)
{
    setenv("QELT_WB_PAR", "ab", 1);
    unsetenv("QELT_AB");
    vk_mem_knobs_read();
    EXPECT_EQ(vk_wb_par_threads(), 0);
    Order o;
    o.caller = std::this_thread::get_id();
    vk_wb_par(16, order_item, &o);
    EXPECT_EQ(o.off_caller, 0);
    EXPECT_EQ(o.seen.size(), 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(o.seen[i], i);
}

}  // namespace
