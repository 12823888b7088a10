// Submit captures on the real device (lavapipe on the display of test.sh)
// over a 64 MiB guest heap with the real write watch: the shadow sync of a
// replayed submission sees the CPU's bytes as they were at the game's submit
// of that submission, with captures on; without them it sees the latest;
// neighbouring pools are asked by spans or one by one; a read-trapped page is
// not captured; a listed pool leaves the capture list when it was not synced
// for 64 submits, and a finalized pool's pending runs are skipped. Every test
// runs in its own process, so each reads its settings fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/mem/vk_mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20;
constexpr uint32_t CPU_CACHED_GPU_CACHED = 0x4 | 0x20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct Capture : ::testing::Test {
    uint64_t heap = 0;
    std::vector<pool_t*> live;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
    }
    // After the settings of the test: the device, and guest memory filled
    // with 0x11 over its first 4 MiB and zero over the next 4 (an earlier test
    // of the process may have left bytes there), seen by the write watch.
    void start()
    {
        ASSERT_EQ(vk_init(), 1);
        memset((void*)heap, 0x11, 4 * MiB);
        memset((void*)(heap + 4 * MiB), 0, 4 * MiB);
        uint64_t p[1024];
        while (mem_written_pages(heap, 64 * MiB, p, 1024) == 1024) {
        }
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_shutdown();
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
    }
    pool_t* init(uint64_t off, uint64_t size)
    {
        pool_t* p = new pool_t{};
        p->magic = 1;
        p->flags = CPU_CACHED_GPU_CACHED;
        p->mem = (uint8_t*)(uintptr_t)(heap + off);
        p->size = size;
        live.push_back(p);
        EXPECT_EQ(vk_pool_init(p), 1);
        return p;
    }
    // The shadow sync of the submission replayed as the game's submit sub,
    // after a resolve of each address (as the replay's binds make).
    void sync_as(uint64_t sub, std::initializer_list<uint64_t> used)
    {
        VkMemSpan s;
        for (uint64_t a : used)
            ASSERT_EQ(vk_mem_resolve(a, 16, &s), 1);
        vk_replay_submit = sub;
        vk_mem_shadow_sync(vk_sync_reserve());
    }
};

PoolRec* rec_of(uint64_t addr)
{
    VkMemSpan s;
    EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
    return (PoolRec*)s.pool;
}

// ---- submits captured apart -----------------------------------------------------------

struct Row {
    const char* knob;       // QELT_SHADOW_SUBMIT
    const char* line;       // its log line
    uint8_t at10, at11;     // the shadow's byte after the syncs of submissions 10 and 11
    uint8_t listed;         // the pool is in the capture list
};

void PrintTo(const Row& r, std::ostream* os) { *os << "QELT_SHADOW_SUBMIT=" << r.knob; }

struct CaptureModes : Capture, ::testing::WithParamInterface<Row> {};

// The CPU writes page 3 of a pool before the game's submit 10 (0x5a), again
// before submit 11 (0x6b) and once more after it (0x7c). The syncs of the
// submissions replay later, after every write. With captures each sync sees
// the bytes of its own submit, and the write after submit 11 reaches neither;
// without them every sync copies the latest bytes in. The pool's shadow
// state follows.
TEST_P(CaptureModes, EachSubmissionSeesTheBytesOfItsOwnSubmit)
{
    const Row& m = GetParam();
    setenv("QELT_SHADOW_SUBMIT", m.knob, 1);
    start();
    uint64_t lo = heap + 0x100000;
    init(0x100000, 64 * 1024);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    uint8_t* g = (uint8_t*)lo;
    std::string log = capture_stderr([&] { vk_mem_shadow_capture(9); });
    EXPECT_EQ(count_in(log, m.line), 1) << log;
    EXPECT_EQ(vk_mem_shadow_state(lo + 5), 2);
    EXPECT_EQ(vk_mem_shadow_state(heap + 0x100000 + 64 * 1024), 0) << "past the pool";
    sync_as(9, {lo});   // the sync asks the pool once: it joins the list
    EXPECT_EQ(r->cap_on, m.listed);
    EXPECT_EQ(vk_mem_shadow_state(lo + 5), m.listed ? 3 : 2) << "listed, not captured yet";

    memset(g + 3 * kPage + 100, 0x5a, 200);
    vk_mem_shadow_capture(10);
    memset(g + 3 * kPage + 100, 0x6b, 200);
    vk_mem_shadow_capture(11);
    memset(g + 3 * kPage + 100, 0x7c, 200);

    EXPECT_EQ(vk_mem_shadow_state(lo + 5), m.listed ? 3 : 2) << "replaying 9, captured from 10";
    sync_as(10, {lo});
    EXPECT_EQ(vk_mem_shadow_state(lo + 5), m.listed ? 4 : 2) << "replaying 10, captured from 10";
    EXPECT_EQ(r->smap[3 * kPage + 100], m.at10);
    EXPECT_EQ(r->smap[3 * kPage + 299], m.at10);
    EXPECT_EQ(r->smap[3 * kPage + 300], 0x11) << "a byte the CPU never wrote";
    sync_as(11, {lo});
    EXPECT_EQ(r->smap[3 * kPage + 100], m.at11);
    EXPECT_EQ(r->smap[3 * kPage + 299], m.at11);
    if (m.listed)
        EXPECT_EQ(r->cap_from, 10u) << "the first capture with the pool listed";
}

INSTANTIATE_TEST_SUITE_P(
    Knob, CaptureModes,
    ::testing::Values(Row{"1", "mem: the CPU's writes captured at each submit on (QELT_SHADOW_SUBMIT)", 0x5a, 0x6b, 1},
                      Row{"0", "mem: the CPU's writes captured at each submit off (QELT_SHADOW_SUBMIT)", 0x7c, 0x7c, 0}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.knob[0] == '1' ? "on" : "off"); });

// ---- asking the write watch ----------------------------------------------------------

struct Ask {
    const char* kib;       // QELT_CAP_SPAN_KIB
    const char* line;      // its log line
    const char* queries;   // the summary line's queries for the one submit
};

void PrintTo(const Ask& a, std::ostream* os) { *os << "QELT_CAP_SPAN_KIB=" << a.kib; }

struct CaptureAsk : Capture, ::testing::WithParamInterface<Ask> {};

// Pools A (8 pages) and B (4 pages) with a gap of 2 pages between them: by
// spans they are asked in one query, pool by pool in two. Either way each
// pool's shadow gets its own write of the submit and nothing else; the write
// into the gap belongs to neither.
TEST_P(CaptureAsk, NeighbouringPoolsAreAskedBySpansOrOneByOne)
{
    const Ask& m = GetParam();
    setenv("QELT_SHADOW_SUBMIT", "1", 1);
    setenv("QELT_CAP_SPAN_KIB", m.kib, 1);
    start();
    uint64_t a = heap + 0x500000, b = a + 10 * kPage;
    init(0x500000, 8 * kPage);
    init(0x500000 + 10 * kPage, 4 * kPage);
    PoolRec* ra = rec_of(a);
    PoolRec* rb = rec_of(b);
    vk_mem_shadow_capture(8);
    sync_as(9, {a, b});
    ASSERT_EQ(ra->cap_on, 1);
    ASSERT_EQ(rb->cap_on, 1);
    capture_stderr([&] { cap_log(); });
    ((uint8_t*)a)[7 * kPage + 1] = 0x31;
    ((uint8_t*)a)[8 * kPage + 1] = 0x32;   // the gap
    ((uint8_t*)b)[2] = 0x33;
    std::string log = capture_stderr([&] { vk_mem_shadow_capture(10); });
    EXPECT_EQ(count_in(log, m.line), 1) << log;
    std::string l = capture_stderr([&] { cap_log(); });
    EXPECT_EQ(count_in(l, m.queries), 1) << l;
    // Written after the submit: reaches neither shadow at the sync of 10.
    ((uint8_t*)a)[1] = 0x34;
    sync_as(10, {a, b});
    EXPECT_EQ(ra->smap[7 * kPage + 1], 0x31);
    EXPECT_EQ(rb->smap[2], 0x33);
    EXPECT_EQ(ra->smap[1], 0);   // the heap past 4 MiB is zero
    EXPECT_EQ(rb->smap[3], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Span, CaptureAsk,
    ::testing::Values(
        Ask{"16", "mem: submit captures ask for the written pages by spans of neighbouring pools (QELT_CAP_SPAN_KIB=16)",
            "in 1.0 queries over 0.1 MiB a submit"},
        Ask{"-1", "mem: submit captures ask for the written pages pool by pool (QELT_CAP_SPAN_KIB=-1)",
            "in 2.0 queries over 0.0 MiB a submit"}),
    [](const ::testing::TestParamInfo<Ask>& i) { return std::string(i.param.kib[0] == '-' ? "pools" : "spans"); });

// ---- read traps ------------------------------------------------------------------------

// Page 1 of a listed pool is a read trap at the capture: the GPU's bytes
// (0x77) are in the shadow and not yet in guest memory. The CPU wrote pages 0
// and 2 and the runtime stamped all three as written: the capture takes pages
// 0 and 2 only, and the sync neither copies over page 1 nor resolves its trap.
TEST_F(Capture, AReadTrappedPageIsNotCaptured)
{
    setenv("QELT_SHADOW_SUBMIT", "1", 1);
    start();
    uint64_t lo = heap + 0x200000;
    init(0x200000, 3 * kPage);
    PoolRec* r = rec_of(lo);
    vk_mem_shadow_capture(8);
    sync_as(9, {lo});
    ASSERT_EQ(r->cap_on, 1);
    std::vector<uint8_t> gpu(kPage, 0x77);
    memcpy(r->smap + kPage, gpu.data(), kPage);
    ASSERT_EQ(mem_trap(lo + kPage, kPage, (uint64_t)gpu.data()), 1);
    ((uint8_t*)lo)[5] = 0x22;
    ((uint8_t*)lo)[2 * kPage + 5] = 0x33;
    vk_guest_written(lo, 3 * kPage);
    uint64_t n0, t0, fill0, other0, n1, t1, fill1, other1;
    mem_trap_stats(&n0, &t0, &fill0, &other0);
    vk_mem_shadow_capture(10);
    sync_as(10, {lo});
    mem_trap_stats(&n1, &t1, &fill1, &other1);
    EXPECT_EQ(mem_trapped(lo + kPage), 1);
    EXPECT_EQ(fill1 + other1, fill0 + other0) << "the trap was resolved by the capture";
    EXPECT_EQ(r->smap[5], 0x22);
    EXPECT_EQ(r->smap[2 * kPage + 5], 0x33);
    for (uint64_t i = kPage; i < 2 * kPage; i++)
        ASSERT_EQ(r->smap[i], 0x77) << i;
    mem_untrap(lo, 3 * kPage);
}

// ---- leaving the list ----------------------------------------------------------------

// Pool A is synced at submit 9 and never again: the capture at 73 keeps it
// (9 + 64 is not below 73), the one at 74 drops it. Its later CPU writes are
// then found by the shadow sync's own query again.
TEST_F(Capture, APoolNotSyncedFor64SubmitsLeavesTheList)
{
    setenv("QELT_SHADOW_SUBMIT", "1", 1);
    start();
    uint64_t lo = heap + 0x200000;
    init(0x200000, 16 * kPage);
    PoolRec* r = rec_of(lo);
    vk_mem_shadow_capture(8);
    sync_as(9, {lo});
    ASSERT_EQ(r->cap_on, 1);
    vk_mem_shadow_capture(73);
    EXPECT_EQ(r->cap_on, 1);
    vk_mem_shadow_capture(74);
    EXPECT_EQ(r->cap_on, 0);
    ((uint8_t*)lo)[kPage] = 0x42;
    sync_as(75, {lo});
    EXPECT_EQ(r->smap[kPage], 0x42) << "synced by the shadow sync's own query";
}

// Pools A and B are captured at submit 10; B is finalized before the sync of
// submission 10: A's run is applied, B's is skipped (B's record is gone).
TEST_F(Capture, AFinalizedPoolsPendingRunsAreSkipped)
{
    setenv("QELT_SHADOW_SUBMIT", "1", 1);
    start();
    uint64_t a = heap + 0x300000, b = heap + 0x400000;
    init(0x300000, 16 * kPage);
    pool_t* pb = init(0x400000, 16 * kPage);
    PoolRec* ra = rec_of(a);
    vk_mem_shadow_capture(8);
    sync_as(9, {a, b});
    ASSERT_EQ(ra->cap_on, 1);
    ((uint8_t*)a)[5] = 0x21;
    ((uint8_t*)b)[5] = 0x22;
    vk_mem_shadow_capture(10);
    vk_pool_fini(pb);
    sync_as(10, {a});
    EXPECT_EQ(ra->smap[5], 0x21);
    std::string l = capture_stderr([&] { cap_log(); });
    EXPECT_EQ(count_in(l, "mem: submit captures since the last line: 2 submits, "), 1) << l;
    EXPECT_EQ(count_in(l, "1 pools listed, 0 dropped, 0 captures pending"), 1) << l;
}

}  // namespace
