// Shadow storage on the real device (lavapipe on the display of test.sh) over
// a 64 MiB guest heap with the real write watch: CPU writes reach the GPU by
// the submission that follows them, in each storage mode; only the pages the
// CPU wrote are copied in; read-trapped pages are never copied over; a pool
// is listed once between syncs and leaves the lists when it is finalized; the
// census line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20;
constexpr uint32_t CPU_CACHED_GPU_CACHED = 0x4 | 0x20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// What the test's stand-in of the replay records: a copy of n bytes from the
// span into the read-back buffer.
VkMemSpan g_src;
VkBuffer g_dst;
uint64_t g_n;

int record_copy(VkCommandBuffer cb, const uint64_t*, int, uint64_t)
{
    int s = rec_suspend();
    VkBufferCopy r{};
    r.srcOffset = g_src.offset;
    r.size = g_n;
    vkCmdCopyBuffer(cb, g_src.buffer, g_dst, 1, &r);
    rec_resume(s);
    return 1;
}

struct Shadow : ::testing::Test {
    uint64_t heap = 0;
    std::vector<pool_t*> live;
    VkBuffer rb = VK_NULL_HANDLE;
    VmaAllocation rba = VK_NULL_HANDLE;
    uint8_t* rbmap = nullptr;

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
    // After the settings of the test: the device, a read-back buffer, and
    // guest memory filled with 0x11 and seen by the write watch.
    void start(uint64_t rb_size)
    {
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = rb_size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &rb, &rba, &info), VK_SUCCESS);
        rbmap = (uint8_t*)info.pMappedData;
        memset((void*)heap, 0x11, 4 * MiB);
        uint64_t p[1024];
        while (mem_written_pages(heap, 64 * MiB, p, 1024) == 1024) {
        }
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_record_seam = nullptr;
        wb_fence_seam = nullptr;
        if (rb)
            vmaDestroyBuffer(vk_ctx()->vma, rb, rba);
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
    // One submission whose GPU copies n bytes from addr's span into the
    // read-back buffer; returns once the GPU finished it.
    void submit_copy(uint64_t addr, uint64_t n)
    {
        ASSERT_EQ(vk_mem_resolve(addr, n, &g_src), 1);
        g_dst = rb;
        g_n = n;
        vk_exec_record_seam = record_copy;
        submit_and_read();
    }
    // One submission through the record seam set; returns once the GPU
    // finished it, with the read-back buffer's bytes visible to the host.
    void submit_and_read()
    {
        uint64_t h = 1;
        uint64_t v = vk_sync_submit(&h, 1);
        ASSERT_EQ(vk_sync_fence_wait(v, 1ull << 62), 1);
        vmaInvalidateAllocation(vk_ctx()->vma, rba, 0, VK_WHOLE_SIZE);
    }
};

PoolRec* rec_of(uint64_t addr)
{
    VkMemSpan s;
    EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
    return (PoolRec*)s.pool;
}

// ---- CPU writes reach the GPU -------------------------------------------------------------

struct Mode {
    const char* name;
    const char* shadow;   // QELT_SHADOW, null unset
    const char* cached;   // QELT_SHADOW_CACHED, null unset
    int shadowed;         // the pool gets a shadow
    const char* line;     // a line the mode writes, or null
};

struct ShadowModes : Shadow, ::testing::WithParamInterface<Mode> {};

// Two submissions, each after a CPU write to page 3 of a 16-page pool: the
// GPU's copy of the pool shows each write. With a shadow, page 9 of the
// shadow was changed behind the sync's back: the CPU never wrote it, so it
// is not copied in again.
TEST_P(ShadowModes, ACpuWriteReachesTheGpuInTheNextSubmission)
{
    const Mode& m = GetParam();
    if (m.shadow)
        setenv("QELT_SHADOW", m.shadow, 1);
    if (m.cached)
        setenv("QELT_SHADOW_CACHED", m.cached, 1);
    std::string log = capture_stderr([&] { start(64 * 1024); });
    uint64_t lo = heap + 0x100000;
    PoolRec* r = nullptr;
    log += capture_stderr([&] {
        init(0x100000, 64 * 1024);
        r = rec_of(lo);
    });
    if (m.line)
        EXPECT_EQ(count_in(log, m.line), 1) << log;
    ASSERT_EQ(r->smap != nullptr, m.shadowed != 0);
    if (m.shadowed) {
        EXPECT_EQ(r->mem, (VkDeviceMemory)VK_NULL_HANDLE);
        EXPECT_EQ(r->snc, m.cached && strcmp(m.cached, "1") == 0) << "flushed and invalidated";
        r->smap[9 * kPage + 7] = 0xEE;
    }
    uint8_t* g = (uint8_t*)lo;
    const uint8_t values[] = {0x5a, 0x6b};
    for (uint8_t v : values) {
        memset(g + 3 * kPage + 100, v, 200);
        submit_copy(lo, 64 * 1024);
        for (uint64_t i = 0; i < 64 * 1024; i++) {
            uint8_t want = i >= 3 * kPage + 100 && i < 3 * kPage + 300 ? v : 0x11;
            if (m.shadowed && i == 9 * kPage + 7)
                want = 0xEE;
            ASSERT_EQ(rbmap[i], want) << m.name << " byte " << i << " after the write of " << (int)v;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, ShadowModes,
    ::testing::Values(Mode{"shadows", nullptr, nullptr, 1, "mem: shadow storage in coherent, cached if it has it memory"},
                      Mode{"imports", "0", nullptr, 0, nullptr},
                      Mode{"cached", nullptr, "1", 1,
                           "mem: shadow storage in cached (not necessarily coherent: explicit flush and invalidate) "
                           "memory (QELT_SHADOW_CACHED)"}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// ---- read traps ------------------------------------------------------------------------

// Page 1 of the pool is a read trap: the GPU's bytes (0x77) are in the shadow
// and not yet in guest memory. The CPU wrote pages 0 and 2, and the runtime
// stamped page 1 as written: the sync copies pages 0 and 2 and neither copies
// over page 1 nor resolves its trap.
TEST_F(Shadow, ReadTrappedPagesAreNeverCopiedOver)
{
    start(kPage);
    uint64_t lo = heap + 0x200000;
    init(0x200000, 3 * kPage);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    std::vector<uint8_t> gpu(kPage, 0x77);
    memcpy(r->smap + kPage, gpu.data(), kPage);
    ASSERT_EQ(mem_trap(lo + kPage, kPage, (uint64_t)gpu.data()), 1);
    ((uint8_t*)lo)[5] = 0x22;
    ((uint8_t*)lo)[2 * kPage + 5] = 0x33;
    vk_guest_written(lo, 3 * kPage);
    // The statistics restart at each read: the second read counts the sync's.
    uint64_t n, t, fill, other;
    mem_trap_stats(&n, &t, &fill, &other);
    vk_mem_shadow_sync(vk_sync_reserve());
    mem_trap_stats(&n, &t, &fill, &other);
    EXPECT_EQ(mem_trapped(lo + kPage), 1);
    EXPECT_EQ(fill + other, 0u) << "the trap was resolved by the sync";
    EXPECT_EQ(r->smap[5], 0x22);
    EXPECT_EQ(r->smap[2 * kPage + 5], 0x33);
    for (uint64_t i = kPage; i < 2 * kPage; i++)
        ASSERT_EQ(r->smap[i], 0x77) << i;
    mem_untrap(lo, 3 * kPage);
}

// A page newer only by a GPU write-back already holds the GPU's bytes in the
// shadow: with CPU generations on it is not copied in (the shadow keeps a
// byte the guest page lacks); with them off it is. A CPU write beside it is
// copied either way.
TEST_F(Shadow, APageWrittenOnlyByAGpuWriteBackIsCopiedInOnlyWithoutCpuGenerations)
{
    start(kPage);
    uint64_t lo = heap + 0x380000;
    init(0x380000, 4 * kPage);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    struct Row {
        int cpu_gen;
        uint8_t kept;
    } rows[] = {{1, 0xEE}, {0, 0x11}};
    for (const Row& row : rows) {
        shadow_cpu_gen = row.cpu_gen;
        r->smap[kPage + 3] = 0xEE;
        ((uint8_t*)lo)[2 * kPage] = (uint8_t)(0x30 + row.cpu_gen);
        vk_gpu_written_stamp(lo + kPage, kPage);
        VkMemSpan s;
        ASSERT_EQ(vk_mem_resolve(lo, 16, &s), 1);
        vk_mem_shadow_sync(vk_sync_reserve());
        EXPECT_EQ(r->smap[kPage + 3], row.kept) << "CPU generations " << row.cpu_gen;
        EXPECT_EQ(r->smap[2 * kPage], 0x30 + row.cpu_gen) << "CPU generations " << row.cpu_gen;
    }
    shadow_cpu_gen = 1;
}

// ---- lists and the census line -----------------------------------------------------------

// Pool A resolved three times and pool B once before a sync: two pool syncs.
// B finalized after its listing: the next sync has A alone. A sync with no
// resolve since syncs nothing. The line counts each step.
TEST_F(Shadow, APoolIsListedOnceBetweenSyncsAndLeavesTheListsWhenFinalized)
{
    start(kPage);
    uint64_t a = heap + 0x300000, b = heap + 0x400000;
    init(0x300000, 64 * 1024);
    pool_t* pb = init(0x400000, 32 * 1024);
    VkMemSpan s;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vk_mem_resolve(a + 16 * i, 16, &s), 1);
    ASSERT_EQ(vk_mem_resolve(b, 16, &s), 1);
    ((uint8_t*)a)[kPage] = 0x42;
    vk_mem_shadow_sync(vk_sync_reserve());
    EXPECT_EQ(rec_of(a)->smap[kPage], 0x42);
    std::string l1 = capture_stderr([&] { shadow_log(7); });
    EXPECT_EQ(count_in(l1, "mem: shadow at frame 7: 2 pools 0.1 MiB; since the last: 2 pool syncs, 2 queries, 0.0 MiB "
                        "copied in (0 untracked)"),
              1)
        << l1;
    EXPECT_EQ(count_in(l1, "mem: shadow sync by step since the last line, ms: captures applied "), 1) << l1;

    ASSERT_EQ(vk_mem_resolve(a, 16, &s), 1);
    ASSERT_EQ(vk_mem_resolve(b, 16, &s), 1);
    vk_pool_fini(pb);
    vk_mem_shadow_sync(vk_sync_reserve());
    vk_mem_shadow_sync(vk_sync_reserve());
    std::string l2 = capture_stderr([&] { shadow_log(8); });
    EXPECT_EQ(count_in(l2, "mem: shadow at frame 8: 1 pools 0.1 MiB; since the last: 1 pool syncs, 1 queries"), 1)
        << l2;
}

// ---- CPU writes between the parts of a submission ------------------------------------------

// A submission in three parts: the first part's GPU copies a page at g_first
// into the read-back buffer's first page; after the cut, once that part is
// done on the GPU, g_between writes guest memory; the second part copies a
// page at g_second into the second page and is cut too, and is done on the
// GPU before the last part, which is empty, is recorded (its sync is a
// part's, not the whole submission's). The resolves count as
// this submission's recording (the recording fence seam), as the replay's do.
uint64_t g_first, g_second, g_fence_now;
void (*g_between)(void);
uint64_t fence_now(void) { return g_fence_now; }

void copy_page(VkCommandBuffer cb, uint64_t addr, uint64_t to)
{
    VkMemSpan s;
    ASSERT_EQ(vk_mem_resolve(addr, kPage, &s), 1);
    VkBufferCopy r{};
    r.srcOffset = s.offset;
    r.dstOffset = to;
    r.size = kPage;
    vkCmdCopyBuffer(cb, s.buffer, g_dst, 1, &r);
}

int record_two_parts(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    g_fence_now = fence;
    int saved = rec_suspend();
    copy_page(cb, g_first, 0);
    cb = vk_sync_split();
    rec_suspend();   // the new part's begin may still be in the recorder's ring
    vk_sync_part_wait(vk_sync_part_next() - 1);
    g_between();
    copy_page(cb, g_second, kPage);
    vk_sync_split();
    rec_suspend();
    // Done before the submission's own sync: only the part's could bring the write.
    vk_sync_part_wait(vk_sync_part_next() - 1);
    rec_resume(saved);
    g_fence_now = 0;
    return 0;
}

struct BetweenParts {
    const char* name;
    uint64_t first, second;   // offsets of the pages the parts copy
    uint64_t at, n;           // the write after the cut: n bytes at offset at
    uint8_t value;
    int second_sees;          // the second part must see the write (else either)
};

struct ShadowParts : Shadow, ::testing::WithParamInterface<BetweenParts> {};

// A pool the replay first resolves after the cut in this submission is synced
// before the second part goes to the queue: the write made after the first part reaches the
// GPU copy, also when it is the run's only write. A pool synced for the
// first part already keeps its bytes for the rest of the submission; the
// write is not lost: the next submission that uses the pool has it.
TEST_P(ShadowParts, ACpuWriteAfterACutReachesTheGpu)
{
    const BetweenParts& c = GetParam();
    // The part's own sync, not the early thread's, is what must bring it.
    setenv("QELT_SHADOW_EARLY", "0", 1);
    start(2 * kPage);
    init(0x100000, 64 * 1024);
    init(0x200000, 64 * 1024);
    static const BetweenParts* cur;
    cur = &c;
    g_first = heap + c.first;
    g_second = heap + c.second;
    // Both shadows made and synced by earlier submissions: the write can
    // come in only by a sync, not with a shadow's first fill.
    submit_copy(g_first, kPage);
    submit_copy(g_second, kPage);
    g_dst = rb;
    g_between = [] { memset((void*)(uintptr_t)(g_second + cur->at), cur->value, cur->n); };
    wb_fence_seam = fence_now;
    vk_exec_record_seam = record_two_parts;
    ASSERT_NO_FATAL_FAILURE(submit_and_read());
    auto want = [&](uint64_t i) { return i >= c.at && i < c.at + c.n ? c.value : (uint8_t)0x11; };
    for (uint64_t i = 0; i < kPage; i++) {
        if (c.first != c.second)
            ASSERT_EQ(rbmap[i], 0x11) << "first part, byte " << i;
        if (c.second_sees)
            ASSERT_EQ(rbmap[kPage + i], want(i)) << "second part, byte " << i;
    }
    wb_fence_seam = nullptr;
    submit_copy(g_second, kPage);
    for (uint64_t i = 0; i < kPage; i++)
        ASSERT_EQ(rbmap[i], want(i)) << "next submission, byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ShadowParts,
    ::testing::Values(BetweenParts{"PoolFirstUsedAfterTheCut", 0x200000, 0x100000, 100, 200, 0x5a, 1},
                      BetweenParts{"TheRunsOnlyWriteOneByte", 0x200000, 0x100000 + 3 * kPage, 7, 1, 0x3c, 1},
                      BetweenParts{"PoolSyncedForTheFirstPart", 0x100000, 0x100000, 100, 200, 0x6b, 0}),
    [](const ::testing::TestParamInfo<BetweenParts>& i) { return std::string(i.param.name); });

}  // namespace
