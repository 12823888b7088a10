// The shadow diagnostics over fabricated shadows: host buffers stand for the
// guest bytes and for the shadow, records are listed by hand, no device (the
// timeline's done value stays 0). Modes and their lines, race notes and
// checks (log, guard, frame census), the watch's ranges and events, and the
// lost-write counts of skips, write-backs and draw watches.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096;

uint64_t g_fence;
uint64_t fence_seam(void) { return g_fence; }

const char* const kVars[] = {"QELT_SHADOW_RACE", "QELT_FENCE_EARLY", "QELT_FENCE_EARLY_GUARD", "QELT_SHADOW_WATCH",
                             "QELT_SHADOW_LOST"};

void clear_env(void)
{
    for (const char* v : kVars)
        unsetenv(v);
    vk_mem_knobs_read();
}

// A shadowed pool over a host buffer: guest bytes g (its address is the
// guest address), shadow bytes s, both 4 pages of 0x11; listed in the index.
struct Fake {
    std::vector<uint8_t> g, s;
    PoolRec r{};
    uint64_t lo = 0;
    explicit Fake(uint64_t bytes = 4 * kPage) : g(bytes, 0x11), s(bytes, 0x11)
    {
        lo = (uint64_t)(uintptr_t)g.data();
        r.kind = POOL_KIND_ORDINARY;
        r.flags = POOL_CPU_CACHED | POOL_GPU_CACHED;
        r.lo = r.import_lo = lo;
        r.size = bytes;
        r.import_hi = lo + bytes;
        r.smap = s.data();
        r.key = (const pool_t*)&r;
        pidx_ent e{};
        e.lo = lo;
        e.hi = lo + bytes;
        e.base = lo;
        e.buf = &r;
        e.gpu = lo;
        e.key = &r;
        pidx_insert(&pool_index, &e);
    }
    ~Fake() { pidx_remove(&pool_index, &r, nullptr); }
};

struct Diag : ::testing::Test {
    void SetUp() override
    {
        clear_env();
        diag_test_reset();
        wb_fence_seam = fence_seam;
        g_fence = 0;
        gfx_counters.frames.store(0);
    }
    void TearDown() override
    {
        clear_env();
        diag_test_reset();
        wb_fence_seam = nullptr;
        gfx_counters.frames.store(0);
    }
};

// ---- Modes ----------------------------------------------------------------------------------

TEST_F(Diag, TheRaceMode)
{
    struct Row {
        const char *race, *early, *guard;
        int mode;
        const char* line;
    } rows[] = {
        {nullptr, nullptr, nullptr, 0, nullptr},
        {"frame", nullptr, nullptr, 3,
         "mem: shadow copies over ranges the frames before read are counted (QELT_SHADOW_RACE=frame)"},
        {"1", "1", nullptr, 1,
         "mem: shadow copies over ranges a running submission reads are logged (QELT_SHADOW_RACE)"},
        {"0", "1", nullptr, 2,
         "mem: shadow copies over ranges a running submission reads wait for it while fences end early "
         "(QELT_FENCE_EARLY)"},
        {nullptr, "1", "2", 2, "wait for it while fences end early"},
        // The submission path's own guard takes over.
        {nullptr, "1", "1", 0, nullptr},
        {nullptr, "0", nullptr, 0, nullptr},
    };
    for (const Row& r : rows) {
        clear_env();
        diag_test_reset();
        if (r.race)
            setenv("QELT_SHADOW_RACE", r.race, 1);
        if (r.early)
            setenv("QELT_FENCE_EARLY", r.early, 1);
        if (r.guard)
            setenv("QELT_FENCE_EARLY_GUARD", r.guard, 1);
        int mode = -1;
        vk_mem_knobs_read();
        std::string log = capture_stderr([&] {
            mode = race_level();
            race_level();
        });
        EXPECT_EQ(mode, r.mode) << (r.race ? r.race : "-") << " " << (r.early ? r.early : "-") << " "
                                << (r.guard ? r.guard : "-");
        EXPECT_EQ(count_in(log, "mem: shadow copies"), r.line ? 1 : 0) << log;
        if (r.line) {
            EXPECT_EQ(count_in(log, r.line), 1) << log;
        }
    }
}

TEST_F(Diag, TheLostLevel)
{
    const struct {
        const char* v;
        int level;
    } rows[] = {{nullptr, 0}, {"0", 0}, {"2", 2}, {"x", 0}};
    for (const auto& r : rows) {
        diag_test_reset();
        if (r.v)
            setenv("QELT_SHADOW_LOST", r.v, 1);
        else
            unsetenv("QELT_SHADOW_LOST");
        vk_mem_knobs_read();
        std::string log = capture_stderr([&] { EXPECT_EQ(lost_level(), r.level) << (r.v ? r.v : "unset"); });
        EXPECT_EQ(count_in(log, "(QELT_SHADOW_LOST)"), r.level ? 1 : 0) << log;
    }
}

// ---- Races -------------------------------------------------------------------------------------

// Submission 5 reads [lo+100, lo+200) (noted twice: kept once); submission 9
// reads [lo+3000, lo+3100); the CPU changed 10 bytes at lo+150. The copy of
// sync 7: log mode logs and counts the read by 5 (9 is not before 7) and asks
// for no wait; guard mode answers 5. A merge-in compares the bytes handed in
// as the shadow's before with the shadow.
TEST_F(Diag, ACopyOverARangeARunningSubmissionReads)
{
    for (const char* mode : {"1", "guard"}) {
        diag_test_reset();
        if (strcmp(mode, "guard") == 0) {
            unsetenv("QELT_SHADOW_RACE");
            setenv("QELT_FENCE_EARLY", "1", 1);
        } else {
            setenv("QELT_SHADOW_RACE", mode, 1);
        }
        vk_mem_knobs_read();
        Fake f;
        capture_stderr([] { race_level(); });
        g_fence = 5;
        race_note(&f.r, f.lo + 100, f.lo + 200);
        race_note(&f.r, f.lo + 120, f.lo + 180);   // covered by the last note
        race_note(&f.r, f.lo + 100, f.lo + 100);   // empty
        g_fence = 9;
        race_note(&f.r, f.lo + 3000, f.lo + 3100);
        g_fence = 0;
        race_note(&f.r, f.lo, f.lo + 4096);        // no submission recorded
        memset(f.g.data() + 150, 0x22, 10);
        memset(f.g.data() + 3050, 0x22, 10);
        uint64_t w = 0;
        std::string log = capture_stderr([&] {
            w = race_check(&f.r, f.lo, f.lo + 4 * kPage, 7, nullptr);
            race_log(60);
        });
        if (strcmp(mode, "guard") == 0) {
            EXPECT_EQ(w, 5u);
            EXPECT_EQ(count_in(log, "srace:"), 0) << log;
            EXPECT_EQ(count_in(log, "mem: shadow race at frame 60: 1 copies over ranges a running submission reads, "
                                    "0 bytes changed; 2 ranges noted; 0 copies waited for it"),
                      1)
                << log;
            continue;
        }
        EXPECT_EQ(w, 0u) << "logging asks for no wait";
        char want[200];
        snprintf(want, sizeof want,
                 "srace: f0 copy sync 7 (done 0) over [%#llx, %#llx) read by 5: 10 bytes differ in [%#llx, %#llx]",
                 (unsigned long long)(f.lo + 100), (unsigned long long)(f.lo + 200), (unsigned long long)(f.lo + 150),
                 (unsigned long long)(f.lo + 159));
        EXPECT_EQ(count_in(log, want), 1) << log;
        EXPECT_EQ(count_in(log, "srace:"), 1) << log;
        EXPECT_EQ(count_in(log, "mem: shadow race at frame 60: 1 copies over ranges a running submission reads, 10 "
                                "bytes changed; 2 ranges noted"),
                  1)
            << log;

        // A merge-in: the shadow before had 0x33 at lo+110..113.
        std::vector<uint8_t> before(f.s.begin(), f.s.begin() + kPage);
        memset(before.data() + 110, 0x33, 4);
        log = capture_stderr([&] { race_check(&f.r, f.lo, f.lo + kPage, 7, before.data()); });
        EXPECT_EQ(count_in(log, "srace: f0 merge sync 7 (done 0) over"), 1) << log;
        EXPECT_EQ(count_in(log, ": 4 bytes differ in"), 1) << log;
    }
}

// The frame census: submission 3 of frame 10 read [lo, lo+256) and the
// copy of sync 4 in frame 11 changes 16 bytes of it (the frame before);
// frame 131 writes the census of the 120 frames with the page's top line.
TEST_F(Diag, TheFrameCensusCountsChangesByTheFrameThatRead)
{
    setenv("QELT_SHADOW_RACE", "frame", 1);
    vk_mem_knobs_read();
    Fake f;
    capture_stderr([] { race_level(); });
    gfx_counters.frames.store(10);
    g_fence = 3;
    race_note(&f.r, f.lo, f.lo + 256);
    gfx_counters.frames.store(11);
    memset(f.g.data() + 32, 0x44, 16);
    std::string log = capture_stderr([&] { EXPECT_EQ(race_check(&f.r, f.lo, f.lo + kPage, 4, nullptr), 0u); });
    char want[200];
    snprintf(want, sizeof want, "srace-frame: f11 copy for submission 4 changes 16 bytes in [%#llx, %#llx] that frame f10 read",
             (unsigned long long)(f.lo + 32), (unsigned long long)(f.lo + 47));
    EXPECT_EQ(count_in(log, want), 1) << log;
    gfx_counters.frames.store(131);
    log = capture_stderr([&] { race_check(&f.r, f.lo + kPage, f.lo + 2 * kPage, 5, nullptr); });
    EXPECT_EQ(count_in(log, "mem: shadow race by frame at frame 131: 4.0 KiB copied in, 0.2 KiB noted as read; changed "
                            "under an earlier submission of the same frame 0 bytes (0 copies), under the frame before "
                            "16 bytes (1), under the one before that 0 bytes (0); 1 ranges noted"),
              1)
        << log;
    snprintf(want, sizeof want, "srace-top: f131 page %#llx of pool", (unsigned long long)((f.lo + 32) & ~(kPage - 1)));
    EXPECT_EQ(count_in(log, want), 1) << log;
    EXPECT_EQ(count_in(log, "srace-top: f131 1 pages in all, 0 bytes in pages past the first 256"), 1) << log;
}

// ---- The watch ------------------------------------------------------------------------------------

TEST_F(Diag, WatchRangesAreReadAndBadOnesSaidSo)
{
    setenv("QELT_SHADOW_WATCH", "1000-2000,zz-10,3000-2000,40,0x5000-0x6000,7000-8000,9000-a000,b000-c000", 1);
    vk_mem_knobs_read();
    std::string log = capture_stderr([] {
        watch_init();
        watch_init();
    });
    for (const char* ok : {"[0x1000, 0x2000)", "[0x5000, 0x6000)", "[0x7000, 0x8000)", "[0x9000, 0xa000)"})
        EXPECT_EQ(count_in(log, std::string("mem: shadow changes over ") + ok + " logged (QELT_SHADOW_WATCH)"), 1)
            << ok << "\n" << log;
    for (const char* bad : {"\"zz-10\"", "\"3000-2000\"", "\"40\""})
        EXPECT_EQ(count_in(log, std::string("mem: QELT_SHADOW_WATCH: ") + bad + " is not a range"), 1)
            << bad << "\n" << log;
    EXPECT_EQ(count_in(log, "mem: QELT_SHADOW_WATCH: at most 4 ranges; [0xb000, 0xc000) ignored"), 1) << log;
    EXPECT_EQ(watch_hi, 0xa000u);
    std::string ev = capture_stderr([] {
        watch_event("write-back copied", 0x1f00, 0x5100, 7, 0x3200);   // over two ranges: one line
        watch_event("write-back copied", 0x2000, 0x5000, 8, 0x3000);   // between them
    });
    EXPECT_EQ(count_in(ev, "swatch: f0 write-back copied [0x1f00, 0x5100) fence 7 (done 0): 12800 bytes"), 1) << ev;
    EXPECT_EQ(count_in(ev, "swatch:"), 1) << ev;
}

// A write-back copied over a watched range: one event per written range,
// and the fence write-back is counted for CPU_NO_ACCESS pool storage. The
// copy of a sync logs how many bytes change and how many become zero.
TEST_F(Diag, WriteBacksAndCopiesOverAWatchedRange)
{
    Fake f;
    f.r.flags = POOL_CPU_NO_ACCESS | POOL_GPU_CACHED;
    char w[80];
    snprintf(w, sizeof w, "%llx-%llx,%llx-%llx", (unsigned long long)f.lo, (unsigned long long)(f.lo + 64),
             (unsigned long long)(f.lo + 32), (unsigned long long)(f.lo + kPage));
    setenv("QELT_SHADOW_WATCH", w, 1);
    setenv("QELT_MEM_POOL_LABELS", "1", 1);
    vk_mem_knobs_read();
    vk_pool_diag_test_reset();
    capture_stderr([] { watch_init(); });
    memset(f.s.data(), 0x55, 128);
    int live = shadow_live;
    shadow_live = 1;
    std::string log = capture_stderr([&] {
        vk_gpu_written(f.lo, 128);
        vk_gpu_written(f.lo + 2 * kPage, 128);   // not watched
        vk_pool_diag_log(300);
    });
    shadow_live = live;
    EXPECT_EQ(f.g[0], 0x55);
    snprintf(w, sizeof w, "swatch: f0 write-back copied [%#llx, %#llx) fence 0 (done 0): 128 bytes",
             (unsigned long long)f.lo, (unsigned long long)(f.lo + 128));
    EXPECT_EQ(count_in(log, w), 1) << log;
    EXPECT_EQ(count_in(log, "swatch:"), 1) << log;
    EXPECT_EQ(count_in(log, "fence write-backs 2 (0.0 MiB)"), 1) << log;

    memset(f.g.data() + 40, 0, 8);
    memset(f.g.data() + 48, 0x66, 8);
    log = capture_stderr([&] { watch_copy(&f.r, f.lo, f.lo + 2 * kPage, 9); });
    snprintf(w, sizeof w, "copy [%#llx, %#llx): 16 bytes change from %#llx, 8 of them to zero",
             (unsigned long long)(f.lo + 32), (unsigned long long)(f.lo + kPage), (unsigned long long)(f.lo + 40));
    EXPECT_EQ(count_in(log, w), 1) << log;
    EXPECT_EQ(count_in(log, "swatch: f0 sync 9 (done 0) copy"), 2) << log;
    unsetenv("QELT_MEM_POOL_LABELS");
    vk_mem_knobs_read();
    vk_pool_diag_test_reset();
}

// ---- Lost writes ---------------------------------------------------------------------------------

// Level 2: a base is a copy of the shadow's bytes of a range inside a
// shadowed import of at most 64 KiB; over 64 KiB, outside a shadow or
// outside the import there is none, and its bytes count as "no base".
TEST_F(Diag, ADiagnosisBaseIsTakenOnlyUpTo64KiBInsideAShadow)
{
    setenv("QELT_SHADOW_LOST", "2", 1);
    vk_mem_knobs_read();
    Fake f(128 * 1024);
    f.s[5] = 0x77;
    capture_stderr([] { lost_level(); });
    uint8_t* b = lost_base(f.lo, 65536);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[5], 0x77);
    EXPECT_EQ(b[6], 0x11);
    free(b);
    EXPECT_EQ(lost_base(f.lo, 65537), nullptr);
    EXPECT_EQ(lost_base(f.lo + 128 * 1024 - 8, 16), nullptr);   // past the pool
    std::string log = capture_stderr([] { vk_mem_lost_log(3); });
    EXPECT_EQ(count_in(log, "no base 65553;"), 1) << log;
    log = capture_stderr([] { vk_mem_lost_log(4); });
    EXPECT_EQ(log, "") << "the counts restart";
}

// A sync that skips a range with a GPU write pending (not merging): the CPU's
// bytes there that the shadow lacks count as skipped, for the current part
// or an older one; a base-less write-back's clobbers and conflicts; a draw
// watch whose bytes differ marks its vertex shader.
TEST_F(Diag, SkipsClobbersConflictsAndDrawWatches)
{
    setenv("QELT_SHADOW_LOST", "2", 1);
    setenv("QELT_SHADOW_WATCH", "0-ffffffffffffffff", 1);
    vk_mem_knobs_read();
    capture_stderr([] {
        lost_level();
        watch_init();
    });
    Fake f;
    memset(f.g.data() + kPage + 10, 0x22, 6);   // the CPU's bytes under the pending write
    memset(f.g.data() + 3 * kPage, 0x22, 3);    // and under an older part's
    SRange e[2]{};
    e[0].lo = f.lo + kPage;
    e[0].hi = f.lo + 2 * kPage;
    e[0].pool = &f.r;
    e[0].part = 5;
    e[0].fence = 12;
    e[1].lo = f.lo + 3 * kPage;
    e[1].hi = f.lo + 4 * kPage;
    e[1].pool = &f.r;
    e[1].part = 4;
    e[1].fence = 11;
    s_part = 5;
    spend = e;
    nspend = 2;
    std::string log = capture_stderr([&] { shadow_copy(&f.r, f.lo, f.lo + 4 * kPage, 0, nullptr); });
    spend = nullptr;
    nspend = 0;
    EXPECT_EQ(f.s[kPage + 10], 0x11) << "the skipped range keeps the GPU's bytes";
    char w[160];
    snprintf(w, sizeof w, "swatch: f0 skip (pending) [%#llx, %#llx) fence 12 (done 0): 4096 bytes",
             (unsigned long long)(f.lo + kPage), (unsigned long long)(f.lo + 2 * kPage));
    EXPECT_EQ(count_in(log, w), 1) << log;

    // Write-back of [lo, lo+4): base d, guest c, GPU s per byte.
    const uint8_t d[4] = {1, 1, 1, 1}, c[4] = {1, 2, 2, 2}, s[4] = {9, 1, 3, 2};
    memcpy(f.g.data(), c, 4);
    uint8_t* base = (uint8_t*)malloc(4);
    memcpy(base, d, 4);
    lost_writeback(f.lo, 4, s, base);   // byte 1 clobbered, byte 2 in conflict

    vk_mem_lost_watch(&f.r, f.lo + kPage, 64, 0xabcd0001);   // differs (the skipped bytes)
    vk_mem_lost_watch(&f.r, f.lo + 2 * kPage, 64, 0xabcd0001);
    vk_mem_lost_watch(&f.r, f.lo + 2 * kPage, 64, 0x00000002);
    vk_mem_lost_watch(&f.r, f.lo + 4 * kPage - 8, 64, 3);      // outside the import: not watched
    lost_check();
    log = capture_stderr([] { vk_mem_lost_log(42); });
    snprintf(w, sizeof w, " c%#llx+0x1000:6 o%#llx+0x1000:3 w%#llx+0x1:1", (unsigned long long)(f.lo + kPage),
             (unsigned long long)(f.lo + 3 * kPage), (unsigned long long)(f.lo + 1));
    EXPECT_EQ(count_in(log, "lost: f42 skip cur 6 old 3 B in 2 runs, clobber 1 conflict 1 B, trapped 0, no base 0; "
                            "args differ (vs:bad/draws) abcd0001:1/2; runs"),
              1)
        << log;
    EXPECT_EQ(count_in(log, w), 1) << log << "\nwant " << w;
}

}  // namespace

namespace {

// Resolution notes the ranges of a shadowed pool that recording submissions
// read, on the locked path and on a cache hit alike.
TEST_F(Diag, ResolutionNotesTheRangesSubmissionsRead)
{
    setenv("QELT_SHADOW_RACE", "1", 1);
    vk_mem_knobs_read();
    Fake f;
    f.r.buf = (VkBuffer)(uintptr_t)1;
    int live = shadow_live;
    shadow_live = 1;
    s_live_n++;
    VkMemSpan s;
    std::string log = capture_stderr([&] {
        g_fence = 5;
        ASSERT_EQ(vk_mem_resolve(f.lo + 100, 16, &s), 1);
        g_fence = 6;
        ASSERT_EQ(vk_mem_resolve(f.lo + 200, 16, &s), 1);   // the cache's answer
        race_log(1);
    });
    g_fence = 0;
    shadow_forget(&f.r);   // off the touch lists
    s_live_n = 0;
    shadow_live = live;
    EXPECT_EQ(count_in(log, "; 2 ranges noted;"), 1) << log;
}

// A draw watch of a pool finalized before the check is dropped: its shadow
// is gone, and nothing of it is read or counted.
TEST_F(Diag, ADrawWatchOfAPoolGoneBeforeTheCheckIsDropped)
{
    setenv("QELT_SHADOW_LOST", "1", 1);
    vk_mem_knobs_read();
    capture_stderr([] { lost_level(); });
    Fake* f = new Fake;
    f->g[3] = 0x99;
    vk_mem_lost_watch(&f->r, f->lo, 64, 7);
    delete f;
    lost_check();
    std::string log = capture_stderr([] { vk_mem_lost_log(9); });
    EXPECT_EQ(log, "") << log;
}

}  // namespace

namespace {

// The sync of submission 7 (its first sync sets the diagnostics up) copies
// page 0 plainly and merges page 1 in over an earlier part's pending write
// with a base; submission 5 read both pages. The copy and the merge-in each
// log their race, and the watch sees the copy's change and the merge-in.
TEST_F(Diag, TheSyncFeedsTheRaceAndWatchDiagnostics)
{
    setenv("QELT_SHADOW_RACE", "1", 1);
    setenv("QELT_SHADOW_WATCH", "0-ffffffffffffffff", 1);
    setenv("QELT_SHADOW_EARLY", "0", 1);
    vk_mem_knobs_read();
    Fake f;
    s_live_n++;
    std::string set_up = capture_stderr([] { vk_mem_shadow_sync(7); });
    EXPECT_EQ(count_in(set_up, "(QELT_SHADOW_RACE)"), 1) << set_up;
    EXPECT_EQ(count_in(set_up, "logged (QELT_SHADOW_WATCH)"), 1) << set_up;
    g_fence = 5;
    race_note(&f.r, f.lo, f.lo + 2 * kPage);
    g_fence = 0;
    f.g[10] = 0x22;
    f.g[kPage + 20] = 0x33;
    std::vector<uint8_t> base(kPage, 0x11);
    SRange e{};
    e.lo = f.lo + kPage;
    e.hi = f.lo + 2 * kPage;
    e.pool = &f.r;
    e.merge = 1;
    e.part = s_part;
    e.mbase = base.data();
    s_part++;
    spend = &e;
    nspend = 1;
    std::string log = capture_stderr([&] { shadow_copy(&f.r, f.lo, f.lo + 2 * kPage, 0, nullptr); });
    spend = nullptr;
    nspend = 0;
    s_live_n = 0;
    unsetenv("QELT_SHADOW_EARLY");
    vk_mem_knobs_read();
    EXPECT_EQ(f.s[10], 0x22);
    EXPECT_EQ(f.s[kPage + 20], 0x33);
    EXPECT_EQ(count_in(log, "srace: f0 copy sync 7 (done 0) over"), 1) << log;
    EXPECT_EQ(count_in(log, "srace: f0 merge sync 7 (done 0) over"), 1) << log;
    EXPECT_EQ(count_in(log, ": 1 bytes differ in"), 2) << log;
    char w[160];
    snprintf(w, sizeof w, "swatch: f0 sync 7 (done 0) copy [%#llx, %#llx): 1 bytes change from %#llx, 0 of them to zero",
             (unsigned long long)f.lo, (unsigned long long)(f.lo + kPage), (unsigned long long)(f.lo + 10));
    EXPECT_EQ(count_in(log, w), 1) << log;
    snprintf(w, sizeof w, "swatch: f0 merge-in [%#llx, %#llx) fence 7 (done 0): 1 bytes",
             (unsigned long long)(f.lo + kPage), (unsigned long long)(f.lo + 2 * kPage));
    EXPECT_EQ(count_in(log, w), 1) << log;
}

}  // namespace
