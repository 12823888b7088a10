// Uniform snapshots and takes on the real device (lavapipe on the display of
// test.sh, validation on), over NVN pools in a guest heap and op streams
// recorded through the NVN entry points. Each submission reserves its
// timeline value, is snapshotted as the replay does it (begin, lookups and
// drops, end) and is then signalled by an empty submission. Every test runs
// in its own process, so each reads its settings fresh.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "dev_fixture/usnap_fixture.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "run.h"
#include "vk_mem_usnap.h"

namespace {

using namespace usnap_fix;

constexpr uint64_t KiB = 1024, MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

uint8_t pat(uint64_t a, int salt) { return (uint8_t)((a * 131 + (a >> 9) * 7 + (uint64_t)salt * 29) ^ (a >> 17)); }

thread_local uint64_t t_pos;
uint64_t test_pos(void) { return t_pos; }

int usnap_threads_now(void)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        char path[320], name[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = fopen(path, "r")) {
            if (fgets(name, sizeof name, f) && !strncmp(name, "vk usnap", 8))
                n++;
            fclose(f);
        }
    }
    if (d)
        closedir(d);
    return n;
}

// The threads named "vk usnap", after giving a new one up to a second to name
// itself (threads it starts carry its name until they name themselves).
int usnap_threads(void)
{
    for (int i = 0; i < 100 && !usnap_threads_now(); i++)
        plat_sleep_ms(10);
    return usnap_threads_now();
}

// A device, a 64 MiB guest heap with a CPU_UNCACHED pool at P and a
// CPU_CACHED one at Q (1 MiB each, filled with pat(a, 0)), a command buffer.
struct Env {
    uint64_t heap = 0, P = 0, Q = 0;
    long errors0 = 0;
    Pool unc, cac;
    Rec r;

    void up()
    {
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        rt_config()->gpu = "vulkan";
        gfx_backend_test_set(&gfx_vulkan_backend);
        errors0 = vk_validation_errors_total();
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        vk_sync_start();
        P = heap;
        Q = heap + 4 * MiB;
        fill(P, MiB, 0);
        fill(Q, MiB, 0);
        ASSERT_EQ(unc.make(r.c, (void*)(uintptr_t)P, MiB, CPU_UNCACHED_GPU_CACHED), 1u);
        ASSERT_EQ(cac.make(r.c, (void*)(uintptr_t)Q, MiB, CPU_CACHED_GPU_CACHED), 1u);
        r.init();
    }
    void down()
    {
        usnap_pos = vk_exec_op_pos;
        r.fini();
        unc.fini(r.c);
        cac.fini(r.c);
        // The finalized pools retire at the last issued value: their
        // callbacks run before the back end ends (its teardown destroys the
        // arenas).
        vk_sync_finish();
        vk_backend_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    static void fill(uint64_t a, uint64_t n, int salt)
    {
        uint8_t* p = (uint8_t*)(uintptr_t)a;
        for (uint64_t i = 0; i < n; i++)
            p[i] = pat(a + i, salt);
    }
    // Begins the snapshot of handles h for a newly reserved value.
    static uint64_t begin(const std::vector<uint64_t>& h)
    {
        uint64_t f = vk_sync_reserve();
        vk_usnap_begin(h.data(), (int)h.size(), f);
        return f;
    }
    // Ends it; an empty submission signals the value, which is waited for.
    static void finish(uint64_t f)
    {
        vk_usnap_end(f);
        ASSERT_EQ(vk_sync_submit(nullptr, 0), f);
        ASSERT_EQ(vk_sync_fence_wait(f, 30000000000ull), 1);
    }
};

// What the snapshot answers for [a, a+n): its bytes (empty: not answered).
std::vector<uint8_t> snap(uint64_t a, uint64_t n, uint64_t align = 256)
{
    VkDescriptorBufferInfo o{};
    if (!vk_usnap_find(a, n, align, &o))
        return {};
    EXPECT_EQ(o.range, n);
    const uint8_t* m = vk_usnap_map(o.buffer);
    if (!m) {
        ADD_FAILURE() << "the answer's buffer has no mapping";
        return {};
    }
    return std::vector<uint8_t>(m + o.offset, m + o.offset + n);
}

std::vector<uint8_t> want(uint64_t a, uint64_t n, int salt)
{
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; i++)
        v[i] = pat(a + i, salt);
    return v;
}

struct UsnapDev : ::testing::Test, Env {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        up();
    }
    void TearDown() override
    {
        if (getenv("DISPLAY"))
            down();
    }
};

// ---- snapshots ------------------------------------------------------------------------------

TEST_F(UsnapDev, BindingsReadTheBytesOfTheBeginEvenAfterTheGameRewritesThem)
{
    r.begin();
    r.ubo(P, 256);
    r.ubo(P + 256, 256);            // touches the first: one region
    r.ubo(P + 0x1000, 256);
    r.ubo(P + 0x1200, 256);         // a gap: a region of its own
    r.ubo(Q + 0x10000, 100 * KiB);  // a cached pool; the first 64 KiB
    r.ubo(heap + 32 * MiB, 256);    // guest memory outside every pool: refused
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    uint64_t f = begin(h);
    ASSERT_EQ(vk_usnap_regions(), 4);
    fill(P, 0x2000, 1);   // the game rewrites its constants for the next frame
    fill(Q + 0x10000, 0x20000, 1);
    EXPECT_EQ(snap(P, 256), want(P, 256, 0));
    EXPECT_EQ(snap(P + 256, 256), want(P + 256, 256, 0));
    EXPECT_EQ(snap(P + 128, 256, 16), want(P + 128, 256, 0)) << "inside the joined region";
    EXPECT_EQ(snap(P + 0x1200, 256), want(P + 0x1200, 256, 0));
    EXPECT_TRUE(snap(P + 0x1000, 0x300).empty()) << "across the gap";
    EXPECT_EQ(snap(Q + 0x10000, 64 * KiB), want(Q + 0x10000, 64 * KiB, 0));
    EXPECT_TRUE(snap(Q + 0x10000, 100 * KiB).empty()) << "only 64 KiB of the binding is in the snapshot";
    EXPECT_TRUE(snap(heap + 32 * MiB, 256).empty());
    EXPECT_EQ(vk_usnap_peek(P, 256, 256), nullptr) << "no host copy was asked for";
    finish(f);
    EXPECT_TRUE(snap(P, 256).empty()) << "no snapshot after the end";
    EXPECT_EQ(vk_usnap_regions(), 0);

    std::string log = capture_stderr([] { vk_usnap_summary(); });
    // 512 + 256 + 256 + 65536 bytes = 65.0 KiB in 4 regions; 5 lookups answered.
    std::regex line("vk_usnap: 1 submissions with a snapshot, 0 without; per submission 4 ranges, 65\\.0 KiB copied in "
                    "[0-9.]+ ms \\([0-9.]+ of it collecting and merging the ranges\\), 5 uniform bindings from the "
                    "copy, 0\\.0 dropped by GPU writes, 0\\.0 left out \\(GPU writes in flight\\), 1\\.0 refused \\(not "
                    "an imported pool\\), 0\\.0 regions from the submit's copy \\(QELT_USNAP_AT_SUBMIT\\)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_EQ(capture_stderr([] { vk_usnap_summary(); }).find("vk_usnap:"), std::string::npos)
        << "the counters start again from 0";
}

TEST_F(UsnapDev, AGpuWriteDropsFromItsOpAndIsLeftOutWhileInFlight)
{
    usnap_pos = test_pos;
    r.begin();
    r.ubo(P, 256);
    r.ubo(P + 0x1000, 256);
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    uint64_t f1 = begin(h);
    t_pos = 500;
    vk_usnap_drop(P + 16, 4);
    EXPECT_EQ(vk_usnap_drop_at(0), 500u);
    EXPECT_EQ(vk_usnap_drop_at(1), UINT64_MAX);
    t_pos = 499;
    EXPECT_EQ(snap(P, 256), want(P, 256, 0)) << "an earlier op (a chunk replaying before the write)";
    t_pos = 500;
    EXPECT_TRUE(snap(P, 256).empty());
    t_pos = 501;
    EXPECT_TRUE(snap(P + 64, 16, 16).empty());
    EXPECT_EQ(snap(P + 0x1000, 256), want(P + 0x1000, 256, 0)) << "the other region";
    vk_usnap_end(f1);

    // The next submission is recorded before f1's GPU work is done: the
    // written range is left out, the other kept.
    t_pos = 0;
    uint64_t f2 = begin(h);
    EXPECT_EQ(vk_usnap_regions(), 1);
    EXPECT_TRUE(snap(P, 256).empty());
    EXPECT_EQ(snap(P + 0x1000, 256), want(P + 0x1000, 256, 0));
    vk_usnap_end(f2);
    ASSERT_EQ(vk_sync_submit(nullptr, 0), f1);
    ASSERT_EQ(vk_sync_submit(nullptr, 0), f2);
    ASSERT_EQ(vk_sync_fence_wait(f2, 30000000000ull), 1);

    // Once it is done the range is snapshotted again.
    uint64_t f3 = begin(h);
    EXPECT_EQ(vk_usnap_regions(), 2);
    EXPECT_EQ(snap(P, 256), want(P, 256, 0));
    finish(f3);
    std::string log = capture_stderr([] { vk_usnap_summary(); });
    EXPECT_NE(log.find("3 submissions with a snapshot, 0 without"), std::string::npos) << log;
    EXPECT_NE(log.find(", 0.3 dropped by GPU writes, 0.3 left out (GPU writes in flight),"), std::string::npos) << log;
}

// ---- splits ---------------------------------------------------------------------------------
// draws draws, each after its own 256-byte uniform binding at P + 512 k.
uint64_t record_draws(Rec& r, uint64_t P, int draws)
{
    r.begin();
    for (int k = 0; k < draws; k++) {
        r.ubo(P + 512ull * k, 256);
        r.draws(1);
    }
    return r.end();
}

TEST_F(UsnapDev, ASubmissionSplitsFromThe320thDraw)
{
    usnap_pos = test_pos;
    std::vector<uint64_t> h = {record_draws(r, P, 319)};
    uint64_t f = begin(h);
    EXPECT_EQ(usnap_threads(), 0) << "319 draws are copied at once";
    EXPECT_EQ(vk_usnap_regions(), 319);
    finish(f);

    Rec r2;
    r2.init();
    std::vector<uint64_t> h2 = {record_draws(r2, P, 400)};
    f = begin(h2);
    EXPECT_GT(usnap_threads(), 0) << "320 draws split: the rest is copied by \"vk usnap\"";
    // The first part answers now; a GPU write meanwhile waits for the join.
    t_pos = 3;
    EXPECT_EQ(snap(P + 512 * 5, 256), want(P + 512 * 5, 256, 0));
    t_pos = 10;
    vk_usnap_drop(P + 512 * 7, 4);
    t_pos = 11;
    EXPECT_TRUE(snap(P + 512 * 7, 256).empty());
    EXPECT_EQ(vk_usnap_regions(), 400);
    EXPECT_EQ(vk_usnap_drop_at(7), 10u) << "the drop made during the split applies after the join";
    EXPECT_EQ(vk_usnap_drop_at(8), UINT64_MAX);
    EXPECT_EQ(snap(P + 512 * 50, 256), want(P + 512 * 50, 256, 0));
    EXPECT_EQ(snap(P + 512 * 399, 256), want(P + 512 * 399, 256, 0)) << "a binding after the 320th draw";
    finish(f);
    r2.fini();
}

// The same submission with and without a split gives the same regions and
// answers the same bytes (each in its own child process).
TEST(UsnapSplit, EqualsTheUnsplitSnapshot)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    auto run = [](const char* split, std::string* out) {
        return run_child(
            [split] {
                // No window: the parent's connection to the display, which an
                // earlier case may have opened, is not the child's to use.
                vk_set_offscreen();
                setenv("QELT_USNAP_SPLIT", split, 1);
                Env e;
                e.up();
                std::vector<uint64_t> h = {record_draws(e.r, e.P, 700)};
                uint64_t f = Env::begin(h);
                int bad = 0;
                if ((usnap_threads() > 0) != (split[0] == '1')) {
                    fprintf(stderr, "split: %s, threads %d\n", split, usnap_threads_now());
                    bad = 1;
                }
                // Lookups in the order the replay makes them, then the regions.
                for (int k = 0; k < 700; k++) {
                    if (snap(e.P + 512ull * k, 256) != want(e.P + 512ull * k, 256, 0)) {
                        fprintf(stderr, "binding %d: other bytes\n", k);
                        bad = 1;
                    }
                }
                int n = vk_usnap_regions();
                fprintf(stderr, "regions %d\n", n);
                VkDescriptorBufferInfo o{};
                for (int k = 0; k < 700; k += 37)
                    if (vk_usnap_find(e.P + 512ull * k, 256, 256, &o))
                        fprintf(stderr, "at %d off %llu\n", k, (unsigned long long)o.offset);
                Env::finish(f);
                e.down();
                return bad || ::testing::Test::HasFailure() ? 1 : 0;
            },
            out);
    };
    std::string split, whole;
    ASSERT_EQ(run("1", &split), 0) << split;
    ASSERT_EQ(run("0", &whole), 0) << whole;
    auto lines = [](const std::string& s) {
        std::string o;
        size_t at = 0;
        while ((at = s.find('\n', at)) != std::string::npos) {
            size_t b = s.rfind('\n', at - 1);
            std::string l = s.substr(b == std::string::npos ? 0 : b + 1, at - (b == std::string::npos ? 0 : b + 1));
            if (!l.rfind("regions ", 0) || !l.rfind("at ", 0))
                o += l + "\n";
            at++;
        }
        return o;
    };
    EXPECT_NE(lines(split).find("regions 700\n"), std::string::npos) << split;
    EXPECT_EQ(lines(split), lines(whole));
}

// ---- settings ---------------------------------------------------------------------------------

TEST_F(UsnapDev, SnapshotsOffAnswerNothingAndCountEverySubmissionAsWithout)
{
    setenv("QELT_UBO_SNAPSHOT", "0", 1);
    vk_mem_knobs_read();
    r.begin();
    r.ubo(P, 256);
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    for (int i = 0; i < 2; i++) {
        uint64_t f = begin(h);
        EXPECT_EQ(vk_usnap_regions(), 0);
        EXPECT_TRUE(snap(P, 256).empty());
        vk_usnap_drop(P, 64);
        finish(f);
    }
    EXPECT_EQ(usnap_wrote_count(), 0) << "writes are not remembered while nothing is snapshotted";
    std::string log = capture_stderr([] { vk_usnap_summary(); });
    EXPECT_NE(log.find("vk_usnap: 0 submissions with a snapshot, 2 without; per submission 0 ranges"),
              std::string::npos)
        << log;
}

TEST_F(UsnapDev, StorageBindingsUpTo256KiBWithASettingOf300)
{
    setenv("QELT_USNAP_SSBO", "300", 1);
    vk_mem_knobs_read();
    r.begin();
    r.ssbo(P, 256 * KiB);
    r.ssbo(P + 512 * KiB, 300 * KiB);
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    std::string log = capture_stderr([&] {
        uint64_t f = begin(h);
        EXPECT_EQ(vk_usnap_ssbo_max(), 256 * KiB);
        EXPECT_EQ(vk_usnap_regions(), 1);
        EXPECT_EQ(snap(P, 256 * KiB, 16), want(P, 256 * KiB, 0));
        EXPECT_TRUE(snap(P + 512 * KiB, 300 * KiB, 16).empty());
        finish(f);
    });
    EXPECT_NE(log.find("vk_usnap: storage buffers of up to 256 KiB in the snapshot (QELT_USNAP_SSBO)"),
              std::string::npos)
        << log;
}

// ---- takes ----------------------------------------------------------------------------------------

TEST_F(UsnapDev, WithoutTheKnobNoTakeIsMade)
{
    r.begin();
    r.ubo(P, 256);
    std::vector<uint64_t> h = {r.end()};
    EXPECT_EQ(vk_usnap_take(h.data(), 1), nullptr);
}

TEST_F(UsnapDev, ATakeFillsTheSnapshotWithTheBytesOfTheSubmit)
{
    setenv("QELT_USNAP_AT_SUBMIT", "1", 1);
    vk_mem_knobs_read();
    r.begin();
    r.ubo(P, 256);
    r.ubo(P + 256, 1024);
    r.ubo(Q + 0x8000, 4096);
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    void* t = vk_usnap_take(h.data(), 1);
    ASSERT_NE(t, nullptr);
    fill(P, 0x1000, 1);   // rewritten between the submit and the recording
    fill(Q + 0x8000, 0x1000, 1);
    vk_usnap_take_use(t);
    uint64_t f = begin(h);
    EXPECT_EQ(vk_usnap_regions(), 2);
    EXPECT_EQ(snap(P, 1280), want(P, 1280, 0)) << "the submit's bytes";
    EXPECT_EQ(snap(Q + 0x8000, 4096), want(Q + 0x8000, 4096, 0));
    finish(f);
    vk_usnap_take_use(nullptr);

    // A take made for another submission is left out (logged three times at
    // most): the snapshot reads guest memory.
    r.begin();
    r.ubo(P + 0x2000, 256);
    std::vector<uint64_t> other = {r.end()};
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 5; i++) {
            fill(P, 0x1000, 2 + i);
            vk_usnap_take_use(vk_usnap_take(other.data(), 1));
            uint64_t g = begin(h);
            EXPECT_EQ(snap(P, 1280), want(P, 1280, 2 + i)) << "round " << i;
            finish(g);
        }
        // A handle count that differs is a mismatch too.
        std::vector<uint64_t> two = {h[0], other[0]};
        vk_usnap_take_use(vk_usnap_take(two.data(), 2));
        uint64_t g = begin(h);
        finish(g);
        vk_usnap_take_use(nullptr);
    });
    EXPECT_EQ(count_in(log, "vk_usnap: a submit's copy did not match its submission: left out"), 3) << log;
    log = capture_stderr([] { vk_usnap_summary(); });
    // 2 regions from the take in the first of 7 submissions.
    EXPECT_NE(log.find("vk_usnap: 7 submissions with a snapshot, 0 without"), std::string::npos) << log;
    EXPECT_NE(log.find(", 0.3 regions from the submit's copy (QELT_USNAP_AT_SUBMIT)"), std::string::npos) << log;
}

TEST_F(UsnapDev, CountingModeComparesButRecordsTheRecordingTimeBytes)
{
    setenv("QELT_USNAP_CMP", "1", 1);
    vk_mem_knobs_read();
    r.begin();
    r.ubo(P, 512);
    r.ubo(P + 0x1000, 256);
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    std::string log = capture_stderr([&] {
        void* t = vk_usnap_take(h.data(), 1);
        ASSERT_NE(t, nullptr) << "counting mode makes takes";
        uint8_t* g = (uint8_t*)(uintptr_t)P;
        g[3] ^= 0xff;
        g[300] ^= 0xff;   // 2 bytes of the first range change; the second stays
        vk_usnap_take_use(t);
        uint64_t f = begin(h);
        std::vector<uint8_t> s = snap(P, 4, 4);
        ASSERT_EQ(s.size(), 4u);
        EXPECT_EQ(s[3], g[3]) << "the recording-time byte";
        finish(f);
        vk_usnap_take_use(nullptr);
        gfx_counters.frames++;   // the next frame's first comparison logs this one
        vk_usnap_take_use(vk_usnap_take(h.data(), 1));
        f = begin(h);
        finish(f);
        vk_usnap_take_use(nullptr);
    });
    char line[200];
    snprintf(line, sizeof line,
             "vk_usnap: f%llu 1 of 2 uniform ranges (2 bytes) changed between the submit and the recording: %#llx+0x200 (2)",
             (unsigned long long)gfx_counters.frames.load() - 1, (unsigned long long)P);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

}  // namespace

namespace {

// The storage and vertex ranges the snapshot leaves out are compared between
// the submit and the recording, and the frame's changes logged once the next
// frame begins.
TEST_F(UsnapDev, LeftOutStorageAndVertexRangesAreCompared)
{
    setenv("QELT_USNAP_AT_SUBMIT", "1", 1);
    setenv("QELT_USNAP_CMP_X", "2", 1);
    vk_mem_knobs_read();
    r.begin();
    r.ubo(P, 256);
    r.ssbo(Q + 0x1000, 512);   // no storage buffer is snapshotted (QELT_USNAP_SSBO unset)
    r.vbuf(0, Q + 0x4000, 256);
    r.vbuf(1, Q + 0x8000, 256);   // unchanged
    r.draws(1);
    std::vector<uint64_t> h = {r.end()};
    std::string log = capture_stderr([&] {
        void* t = vk_usnap_take(h.data(), 1);
        ASSERT_NE(t, nullptr);
        uint8_t* g = (uint8_t*)(uintptr_t)Q;
        g[0x1000 + 5] ^= 1;
        g[0x1000 + 511] ^= 1;
        g[0x4000 + 7] ^= 1;
        vk_usnap_take_use(t);
        uint64_t f = begin(h);
        finish(f);
        gfx_counters.frames++;
        vk_usnap_take_use(vk_usnap_take(h.data(), 1));
        f = begin(h);
        finish(f);
        vk_usnap_take_use(nullptr);
    });
    char line[300];
    snprintf(line, sizeof line,
             "vk_usnap: f%llu cmp x: storage 1 of 1 ranges changed, vertex 1 of 2 (3 bytes) since the submit: "
             "s%#llx+0x200(2) v%#llx+0x100(1)",
             (unsigned long long)gfx_counters.frames.load() - 1, (unsigned long long)(Q + 0x1000),
             (unsigned long long)(Q + 0x4000));
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
