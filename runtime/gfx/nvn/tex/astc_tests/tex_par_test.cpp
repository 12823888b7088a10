// The texture worker pool: every item exactly once, jobs started inside jobs
// or beside another job run on their caller, solo threads never use the
// workers, and the worker count follows the processor count.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gfx/nvn/tex/tex.h"
#include "gfx/nvn/tex/tex_internal.h"
#include "platform/platform.h"

namespace {

TEST(TexPar, WorkersByProcessorCount)
{
    struct Case {
        uint32_t cpus;
        int workers;
    } cases[] = {{1, 0}, {3, 0}, {4, 1}, {9, 6}, {10, 7}, {16, 7}, {128, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(tex_par_workers_for(c.cpus), c.workers) << c.cpus;
    if (!getenv("QELT_TEX_PAR"))
        EXPECT_EQ(tex_par_threads(), tex_par_workers_for(plat_cpu_count()) + 1);
}

struct Record {
    std::vector<std::atomic<int>> runs;
    std::vector<uint32_t> tid;
    std::vector<uint32_t> order;
    std::atomic<uint32_t> pos{0};
    explicit Record(size_t n) : runs(n), tid(n), order(n) {}
    static void item(void* ctx, uint32_t i)
    {
        Record* r = (Record*)ctx;
        r->runs[i]++;
        r->tid[i] = plat_thread_id();
        r->order[r->pos++] = i;
        if (i % 8 == 0)
            usleep(200);  // long enough for the workers to take part
    }
};

TEST(TexPar, EveryItemExactlyOnce)
{
    for (int32_t n : {0, 1, 2, 7, 1000}) {
        Record r((size_t)n);
        tex_par_for(n, Record::item, &r);
        for (int32_t i = 0; i < n; i++)
            ASSERT_EQ(r.runs[i].load(), 1) << n << " item " << i;
        if (n == 1)
            EXPECT_EQ(r.tid[0], plat_thread_id());
    }
}

// An item that starts a job of its own: the inner job runs on that item's
// thread, in item order, while the outer job holds the workers.
struct Nested {
    std::atomic<int> bad{0}, inner_items{0};
    static void inner(void* ctx, uint32_t) { ((Record*)ctx)->runs[0]++; }
    static void outer(void* ctx, uint32_t)
    {
        Nested* n = (Nested*)ctx;
        Record r(16);
        tex_par_for(16, Record::item, &r);
        uint32_t me = plat_thread_id();
        for (uint32_t i = 0; i < 16; i++)
            if (r.runs[i] != 1 || r.tid[i] != me || r.order[i] != i)
                n->bad++;
        n->inner_items += 16;
    }
};

TEST(TexPar, JobsInsideJobsRunOnTheirCaller)
{
    Nested n;
    tex_par_for(24, Nested::outer, &n);
    EXPECT_EQ(n.bad.load(), 0);
    EXPECT_EQ(n.inner_items.load(), 24 * 16);
}

TEST(TexPar, JobsStartedTogetherBothFinish)
{
    for (int round = 0; round < 20; round++) {
        Record a(300), b(300);
        std::atomic<int> go{0};
        std::thread t([&] {
            while (!go.load()) {
            }
            tex_par_for(300, Record::item, &b);
        });
        go = 1;
        tex_par_for(300, Record::item, &a);
        t.join();
        for (int i = 0; i < 300; i++) {
            ASSERT_EQ(a.runs[i].load(), 1);
            ASSERT_EQ(b.runs[i].load(), 1);
        }
    }
}

TEST(TexPar, SoloThreadRunsItsJobsAlone)
{
    std::atomic<int> bad{0};
    std::thread t([&] {
        tex_par_solo_here();
        Record r(200);
        tex_par_for(200, Record::item, &r);
        uint32_t me = plat_thread_id();
        for (uint32_t i = 0; i < 200; i++)
            if (r.runs[i] != 1 || r.tid[i] != me || r.order[i] != i)
                bad++;
    });
    t.join();
    EXPECT_EQ(bad.load(), 0);
}

// With QELT_TEX_PAR=0 no worker starts: one thread, every job on its caller
// in item order. Runs in a child process, since the pool starts once.
TEST(TexParDeathTest, OffRunsEverythingOnTheCaller)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QELT_TEX_PAR", "0", 1);
            int ok = tex_par_threads() == 1;
            Record r(500);
            tex_par_for(500, Record::item, &r);
            for (uint32_t i = 0; i < 500; i++)
                ok &= r.runs[i] == 1 && r.tid[i] == plat_thread_id() && r.order[i] == i;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
