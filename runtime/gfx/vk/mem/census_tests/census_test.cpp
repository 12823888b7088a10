// The memory censuses without a device or guest memory: which reports the
// per-frame entry point makes at which frame (with and without the perf trace
// class), the traffic table and its per-thread counting, the pool census over
// records listed by hand, the dirty census over a model of the write watch,
// and the pool-label census's switch and counts. Lines are read from the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20;

// ---- Records listed by hand ----

struct Pools {
    std::vector<PoolRec*> recs;
    PoolRec* add(int kind, uint32_t flags, uint64_t lo, uint64_t size)
    {
        PoolRec* r = (PoolRec*)calloc(1, sizeof(PoolRec));
        r->kind = kind;
        r->flags = flags;
        r->lo = lo;
        r->size = size;
        r->synced_gen = ~0ull;
        r->key = (const pool_t*)r;
        pidx_ent e{};
        e.lo = lo;
        e.hi = lo + size;
        e.base = lo;
        e.buf = r;
        e.gpu = lo;
        e.key = r;
        EXPECT_EQ(pidx_insert(&pool_index, &e), 1);
        recs.push_back(r);
        return r;
    }
    ~Pools()
    {
        for (PoolRec* r : recs) {
            pidx_remove(&pool_index, r, nullptr);
            free(r);
        }
    }
};

// Every census line of a frame: the numbers after "frame " of the lines that
// start with prefix.
std::vector<uint64_t> frames_of(const std::string& log, const std::string& prefix)
{
    std::vector<uint64_t> v;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        v.push_back(strtoull(log.c_str() + at + prefix.size(), nullptr, 10));
    return v;
}

struct Census : ::testing::Test {
    uint32_t trace0 = rt_trace;
    void SetUp() override
    {
        unsetenv("QELT_VRAM_LOG");
        unsetenv("QELT_COUNT_LOCAL");
        vk_mem_knobs_read();
        vk_mem_census_test_reset();
    }
    void TearDown() override
    {
        rt_trace = trace0;
        s_live_n = 0;
        vk_mem_census_test_reset();
    }
};

// ---- The schedule -----------------------------------------------------------------------

// Frames 1..3600 with a live shadow (so the shadow line shows when the
// mirror, shadow and zero-copy lines are due): without the perf trace class
// the lines come at 600 and 1800, the censuses too, and the traffic window
// of 1800 starts at 1200 (traffic of frames 600..1200 is dropped); with it
// the shadow line comes every 60 frames and the censuses at 600, 1800 and
// 3600 over windows that follow each other.
TEST_F(Census, ReportsComeAtTheirFrames)
{
    struct Row {
        int perf;
        std::vector<uint64_t> census;
        std::vector<uint64_t> windows;   // the frames each traffic census covers
        size_t shadow_lines;
        const char* device_cell;         // class "device", use vertex, at the last census
    };
    const Row rows[] = {
        // Without perf: 30 MiB counted in frame 900 are dropped at 1200; 60 MiB
        // counted in frame 1500 are 0.10 MiB per frame over 600 frames.
        {0, {600, 1800}, {600, 600}, 2, "mem:   device: 0.10 "},
        // With perf: at 3600 the window is 1800..3600 and holds nothing.
        {1, {600, 1800, 3600}, {600, 1200, 1800}, 60, "mem:   device: 0.00 "},
    };
    for (const Row& row : rows) {
        vk_mem_census_test_reset();
        rt_trace = row.perf ? (trace0 | RT_TRACE_PERF) : (trace0 & ~RT_TRACE_PERF);
        s_live_n = 1;
        std::string log = capture_stderr([&] {
            for (uint64_t f = 1; f <= 3600; f++) {
                if (f == 900)
                    vk_mem_count(MEM_CLS_DEVICE, 0, 30 * MiB);
                if (f == 1500)
                    vk_mem_count(MEM_CLS_DEVICE, 0, 60 * MiB);
                vk_mem_count_flush();   // as a recording ends
                vk_mem_census(f);
            }
        });
        s_live_n = 0;
        EXPECT_EQ(frames_of(log, "mem: census at frame "), row.census) << "perf " << row.perf;
        EXPECT_EQ(frames_of(log, "mem: traffic per frame over "), row.windows) << "perf " << row.perf;
        EXPECT_EQ(frames_of(log, "mem: shadow at frame ").size(), row.shadow_lines) << "perf " << row.perf;
        if (!row.perf) {
            EXPECT_EQ(frames_of(log, "mem: shadow at frame "), (std::vector<uint64_t>{600, 1800}));
        }
        size_t last = log.rfind("mem: traffic per frame over ");
        ASSERT_NE(last, std::string::npos);
        EXPECT_NE(log.find(row.device_cell, last), std::string::npos) << log.substr(last);
    }
}

// QELT_VRAM_LOG=N logs its line once; without a device the VRAM lines are
// nothing, and a request for a line does not survive the frame it was seen in.
TEST_F(Census, TheVramPeriodIsLoggedOnceAndNothingComesWithoutADevice)
{
    setenv("QELT_VRAM_LOG", "7", 1);
    vk_mem_knobs_read();
    std::string log = capture_stderr([&] {
        vram_log_later();
        for (uint64_t f = 1; f <= 30; f++)
            vk_mem_census(f);
        vram_log_now();
    });
    unsetenv("QELT_VRAM_LOG");
    vk_mem_knobs_read();
    EXPECT_EQ(count_in(log, "mem: the vram line every 7 frames (QELT_VRAM_LOG)"), 1) << log;
    EXPECT_EQ(count_in(log, "mem: vram"), 0) << log;
}

// ---- Traffic ------------------------------------------------------------------------------

// Out-of-range rows change nothing; with per-thread counting a thread's
// counts reach the table only when it flushes; each cell is emptied when read.
// 1800 MiB: 3 MiB per frame over frames 0..600, or 1.5 over 600..1800.
TEST_F(Census, TrafficCountsInRangeCellsAndPerThreadCountsWaitForTheFlush)
{
    struct Row {
        const char* local;
        const char* at600;
        const char* at1800;
    } rows[] = {
        {"1", "mem:   host CPU_CACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
         "mem:   host CPU_CACHED: 0.00 0.00 0.00 1.50 0.000 0.00 0.00 0.000"},
        {"0", "mem:   host CPU_CACHED: 0.00 0.00 0.00 3.00 0.000 0.00 0.00 0.000",
         "mem:   host CPU_CACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000"},
    };
    for (const Row& row : rows) {
        vk_mem_census_test_reset();
        setenv("QELT_COUNT_LOCAL", row.local, 1);
        vk_mem_knobs_read();
        EXPECT_EQ(vk_count_local(), row.local[0] == '1');
        std::string l600;
        std::thread t([&] {
            vk_mem_count(MEM_CLS_HOST_CACHED, 3, 1800 * MiB);
            vk_mem_count(6, 0, 1);
            vk_mem_count(MEM_CLS_HOST_CACHED, 8, 1);
            vk_mem_count(-1, 2, 1);
            l600 = capture_stderr([] { vk_mem_census(600); });
            vk_mem_count_flush();
        });
        t.join();
        std::string l1800 = capture_stderr([] { vk_mem_census(1800); });
        EXPECT_EQ(count_in(l600, row.at600), 1) << row.local << "\n" << l600;
        EXPECT_EQ(count_in(l1800, "mem: traffic per frame over 1200 frames"), 1) << l1800;
        EXPECT_EQ(count_in(l1800, row.at1800), 1) << row.local << "\n" << l1800;
        for (const char* line : {"mem:   host CPU_NO_ACCESS: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
                                 "mem:   host CPU_UNCACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
                                 "mem:   scratch: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000"})
            EXPECT_EQ(count_in(l600 + l1800, line), 2) << line;
    }
    unsetenv("QELT_COUNT_LOCAL");
    vk_mem_knobs_read();
}

// ---- The pool census ------------------------------------------------------------------------

TEST_F(Census, ThePoolCensusCountsByKindAndGroupsByKindAndFlags)
{
    Pools p;
    p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED | POOL_GPU_CACHED, 0x10000000, 2 * MiB);
    p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED | POOL_GPU_CACHED, 0x10400000, 1 * MiB);
    p.add(POOL_KIND_ORDINARY, POOL_CPU_NO_ACCESS, 0x10800000, MiB / 2);
    p.add(POOL_KIND_PHYSICAL, POOL_CPU_NO_ACCESS | POOL_PHYSICAL, 0x20000000, 4 * MiB);
    p.add(POOL_KIND_VIRTUAL, POOL_VIRTUAL, 0x30000000, 64 * MiB);
    std::string log = capture_stderr([] { vk_mem_census(600); });
    EXPECT_EQ(count_in(log, "mem: census at frame 600: import 3 pools 3.5 MiB (0 backing failures so far), physical 1 "
                            "pools 4.0 MiB, virtual 1 pools 64.0 MiB of address space"),
              1)
        << log;
    EXPECT_EQ(count_in(log, "mem:   import 0x24 CPU_CACHED|GPU_CACHED: 2 pools, 3.0 MiB"), 1) << log;
    EXPECT_EQ(count_in(log, "mem:   import 0x1 CPU_NO_ACCESS: 1 pools, 0.5 MiB"), 1) << log;
    EXPECT_EQ(count_in(log, "mem:   physical 0x101 CPU_NO_ACCESS|PHYSICAL: 1 pools, 4.0 MiB"), 1) << log;
    EXPECT_EQ(count_in(log, "mem:   virtual 0x200 VIRTUAL: 1 pools, 64.0 MiB"), 1) << log;
}

TEST(FlagNames, NamesJoinedOrNone)
{
    struct Row {
        uint32_t f;
        size_t n;
        const char* want;
    } rows[] = {
        {0, 64, "none"},
        {0x400, 64, "none"},   // no NVN flag
        {0x5, 64, "CPU_NO_ACCESS|CPU_CACHED"},
        {0x3ff, 200, "CPU_NO_ACCESS|CPU_UNCACHED|CPU_CACHED|GPU_NO_ACCESS|GPU_UNCACHED|GPU_CACHED|SHADER_CODE|"
                     "COMPRESSIBLE|PHYSICAL|VIRTUAL"},
        {0x5, 8, "CPU_NO_"},   // cut to the buffer
    };
    for (const Row& r : rows) {
        char buf[256];
        memset(buf, 'x', sizeof buf);
        flag_names(r.f, buf, r.n);
        EXPECT_STREQ(buf, r.want) << r.f;
    }
}

// ---- The dirty census ----------------------------------------------------------------------

std::set<uint64_t> g_written;

uint64_t w_answer(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, bool reset)
{
    uint64_t n = 0;
    auto it = g_written.lower_bound(addr);
    while (it != g_written.end() && *it < addr + size && n < max) {
        pages[n++] = *it;
        it = reset ? g_written.erase(it) : std::next(it);
    }
    return n;
}
uint64_t w_written(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return w_answer(a, s, p, max, true); }
uint64_t w_peek(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return w_answer(a, s, p, max, false); }
int w_frozen(uint64_t) { return 0; }
int w_freeze(uint64_t) { return 0; }
const GenWatch kWatch = {w_written, w_peek, w_frozen, w_freeze};

void cpu_writes(uint64_t a, uint64_t pages)
{
    for (uint64_t i = 0; i < pages; i++)
        g_written.insert(a + i * kPage);
}

// A cached 1 MiB pool A bound for the first time counts its whole size as
// first-binding bytes and nothing else at that submission. Then: 64 pages
// written and A bound (eager 64, lazy 64); 128 pages written and A not bound
// (eager 128, lazy 0); nothing written and A bound again (lazy: the 128 pages
// written since A's last sync). An uncached pool that was never bound is not
// looked at. One frame of four submissions: eager 0.75 MiB = 768 KiB, lazy
// 0.75 MiB, first 1 MiB.
TEST(DirtyCensus, FirstBindingEagerAndLazyBytes)
{
    vk_mem_dirty_test_reset();
    gen_test_watch(&kWatch);
    vk_dirty_census = 1;
    vk_mirror_on = 0;
    Pools p;
    const uint64_t A = 0x40000000, B = 0x40200000;
    PoolRec* a = p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED | POOL_GPU_CACHED, A, MiB);
    p.add(POOL_KIND_ORDINARY, POOL_CPU_UNCACHED, B, MiB);
    cpu_writes(B, 16);

    vk_mem_bound_note(a);
    vk_mem_bound_note(a);   // once per period
    vk_mem_dirty_submit();
    cpu_writes(A, 64);
    vk_mem_bound_note(a);
    vk_mem_dirty_submit();
    cpu_writes(A + 128 * kPage, 128);
    vk_mem_dirty_submit();
    vk_mem_bound_note(a);
    vk_mem_dirty_submit();
    std::string log = capture_stderr([] { dirty_frame(60); });
    gen_test_watch(nullptr);
    vk_dirty_census = 0;
    g_written.clear();

    EXPECT_EQ(count_in(log, "mem: dirty frame 60: frames 1 submits_per_frame 4.00; per frame, cached/uncached/other: "
                            "eager_mib 0.750/0.000/0.000 lazy_mib 0.750/0.000/0.000 first_mib 1.000/0.000/0.000 "),
              1)
        << log;
    // Per submit: 0.75 MiB over 4 submissions; the largest one had 0.5 MiB.
    EXPECT_EQ(count_in(log, "per submit: avg_mib 0.188 max_mib 0.500; mirror: live_pools 1/0/0 live_mib 1.0/0.0/0.0 "
                            "ever_pools 1/0/0 ever_mib 1.0/0.0/0.0 untracked_mib 0.0;"),
              1)
        << log;
    EXPECT_EQ(count_in(log, "mem: dirty frames KiB cached/uncached/other: 768/0/0\n"), 1) << log;
    vk_mem_dirty_test_reset();
}

// Without the census, or in mirror mode, a submission does nothing.
TEST(DirtyCensus, OffOrInMirrorModeASubmissionCountsNothing)
{
    vk_mem_dirty_test_reset();
    gen_test_watch(&kWatch);
    Pools p;
    PoolRec* a = p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED, 0x40000000, MiB);
    vk_mem_bound_note(a);
    const int rows[][2] = {{0, 0}, {1, 1}};
    for (const auto& r : rows) {
        vk_dirty_census = r[0];
        vk_mirror_on = r[1];
        vk_mem_dirty_submit();
    }
    vk_dirty_census = 0;
    vk_mirror_on = 0;
    std::string log = capture_stderr([] { dirty_frame(60); });
    gen_test_watch(nullptr);
    EXPECT_EQ(count_in(log, "submits_per_frame 0.00"), 1) << log;
    EXPECT_EQ(a->synced_gen, ~0ull) << "the pool was never scanned";
    vk_mem_dirty_test_reset();
}

// ---- The pool-label census -----------------------------------------------------------------

TEST(PoolLabels, TheSwitch)
{
    struct Row {
        const char* v;   // null: unset
        int on;
    } rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0}, {"0x", 0}, {"1", 1}, {"off", 1}, {"yes", 1}};
    for (const Row& r : rows) {
        if (r.v) {
            setenv("QELT_MEM_POOL_LABELS", r.v, 1);
        } else {
            unsetenv("QELT_MEM_POOL_LABELS");
        }
        vk_mem_knobs_read();
        vk_pool_diag_test_reset();
        EXPECT_EQ(vk_pool_diag_on(), r.on) << (r.v ? r.v : "unset");
        std::string log = capture_stderr([] { vk_pool_diag_log(300); });
        EXPECT_EQ(count_in(log, "mem: CPU_NO_ACCESS pool storage so far:"), r.on) << (r.v ? r.v : "unset");
    }
    unsetenv("QELT_MEM_POOL_LABELS");
    vk_mem_knobs_read();
    vk_pool_diag_test_reset();
}

// Only CPU_NO_ACCESS pools and the four kinds count; the 128th texture upload
// writes the running line. The census groups ordinary pools by flags with
// their shadows and lazy pools.
TEST(PoolLabels, NotesAndGroups)
{
    setenv("QELT_MEM_POOL_LABELS", "1", 1);
    vk_mem_knobs_read();
    vk_pool_diag_test_reset();
    std::string notes = capture_stderr([] {
        for (int i = 0; i < 127; i++)
            vk_pool_diag_note(POOL_CPU_NO_ACCESS | POOL_GPU_CACHED, 1, 8192);
        vk_pool_diag_note(POOL_CPU_CACHED, 1, 8192);   // not CPU_NO_ACCESS
        vk_pool_diag_note(POOL_CPU_NO_ACCESS, 4, 8192);  // no such kind
        vk_pool_diag_note(POOL_CPU_NO_ACCESS, 0, MiB);
        vk_pool_diag_note(POOL_CPU_NO_ACCESS, 2, 3 * MiB);
        vk_pool_diag_note(POOL_CPU_NO_ACCESS, 3, MiB / 2);
        vk_pool_diag_note(POOL_CPU_NO_ACCESS, 1, 8192);   // the 128th upload
    });
    EXPECT_EQ(count_in(notes, "mem: CPU_NO_ACCESS pool storage so far: shadow fills 1 (1.0 MiB), texture uploads 128 "
                              "(1.0 MiB), fence write-backs 1 (3.0 MiB); of the uploads, ASTC (the GPU holds a "
                              "decode, not these bytes) 1 (0.5 MiB)"),
              1)
        << notes;

    Pools p;
    std::vector<uint8_t> shadow(64 * 1024);
    PoolRec* s = p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED, 0x50000000, MiB);
    s->smap = shadow.data();
    s->import_lo = 0x50000000;
    s->import_hi = 0x50000000 + 64 * 1024;
    s->buf = (VkBuffer)(uintptr_t)1;
    PoolRec* l = p.add(POOL_KIND_ORDINARY, POOL_CPU_CACHED, 0x50200000, 2 * MiB);
    l->lazy = 1;
    p.add(POOL_KIND_ORDINARY, POOL_CPU_NO_ACCESS, 0x50600000, MiB);
    p.add(POOL_KIND_PHYSICAL, POOL_PHYSICAL, 0x60000000, MiB);
    std::string log = capture_stderr([] { vk_pool_diag_log(900); });
    s->smap = nullptr;
    unsetenv("QELT_MEM_POOL_LABELS");
    vk_mem_knobs_read();
    vk_pool_diag_test_reset();
    // Nothing of guest memory is mapped at these addresses: no page is in RAM.
    EXPECT_EQ(count_in(log, "mem: pools 0x4 at frame 900: 2 pools 3.0 MiB, 1 shadowed 0.1 MiB, game's pages in RAM 0.0 "
                            "MiB; 1 never resolved by the GPU (lazy), 0.0 MiB of them in RAM"),
              1)
        << log;
    EXPECT_EQ(count_in(log, "mem: pools 0x1 at frame 900: 1 pools 1.0 MiB, 0 shadowed 0.0 MiB"), 1) << log;
    EXPECT_EQ(count_in(log, "mem: pools 0x100"), 0) << "only ordinary pools are grouped\n" << log;
}

}  // namespace
