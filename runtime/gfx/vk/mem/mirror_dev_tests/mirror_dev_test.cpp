// Device-local mirrors on the real device (lavapipe on the display of
// test.sh) in verify mode over imported pools of a 64 MiB guest heap. A
// stand-in of the replay records each submission as the replay does (begin,
// uses, GPU writes with their write-back notes, end) and the real submission
// path records the prologue. The write watch is the test's own: it reports
// exactly the pages the test says the CPU wrote, so a page changed behind its
// back shows whether a sync copied it. Mirror bytes are read back by GPU
// copies out of the span the mirror gave; guest bytes are read directly.
// Every test runs in its own process, so each reads its settings fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "vk_mem_internal.h"
#include "dev_fixture/gpu_run.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20, FOREVER = 1ull << 62;
constexpr uint64_t kPoolSize = 1 * MiB;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// ---- the test's write watch ----
std::mutex g_ww_lock;
std::set<uint64_t> g_dirty;   // page addresses the CPU wrote since the last resetting query

uint64_t ww_answer(uint64_t a, uint64_t n, uint64_t* pages, uint64_t max, int reset)
{
    std::lock_guard<std::mutex> g(g_ww_lock);
    uint64_t k = 0;
    auto it = g_dirty.lower_bound(a & ~(kPage - 1));
    while (it != g_dirty.end() && *it < a + n && k < max) {
        pages[k++] = *it;
        it = reset ? g_dirty.erase(it) : std::next(it);
    }
    return k;
}
uint64_t ww_written(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return ww_answer(a, n, p, max, 1); }
uint64_t ww_peek(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return ww_answer(a, n, p, max, 0); }
int ww_frozen(uint64_t) { return 0; }
int ww_freeze(uint64_t) { return 0; }
const GenWatch kWatch = {ww_written, ww_peek, ww_frozen, ww_freeze};

// A CPU write the watch sees, and one it does not.
void cpu_write(uint64_t a, uint8_t v, uint64_t n)
{
    memset((void*)a, v, n);
    std::lock_guard<std::mutex> g(g_ww_lock);
    for (uint64_t p = a & ~(kPage - 1); p < a + n; p += kPage)
        g_dirty.insert(p);
}
void hidden_write(uint64_t a, uint8_t v, uint64_t n) { memset((void*)a, v, n); }

// ---- the replay's stand-in ----
std::function<void(VkCommandBuffer, uint64_t)> g_body;
thread_local uint64_t t_fence;
uint64_t fence_seam(void) { return t_fence; }

int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    int s = rec_suspend();
    t_fence = fence;
    vk_texture_new_submit();
    vk_mem_mirror_begin();
    if (g_body)
        g_body(cb, fence);
    int n = vk_mem_mirror_end(cb, fence);
    t_fence = 0;
    rec_resume(s);
    return 1 + n;
}

struct Range {
    uint64_t a, n;
};
void written_cb(void* p)
{
    Range* r = (Range*)p;
    vk_gpu_written(r->a, r->n);
    delete r;
}

void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access)
{
    mem_dev::write_barrier(cb, dst, dst_access);
}

// The guest byte the test put at heap offset i before any submission.
uint8_t pattern(uint64_t i) { return (uint8_t)(i * 13 + (i >> 12) * 7 + 1); }

struct Mirror : ::testing::Test {
    uint64_t heap = 0;
    long errors0 = 0;
    std::vector<pool_t*> live;
    VkBuffer rb = VK_NULL_HANDLE;
    VmaAllocation rba = VK_NULL_HANDLE;
    uint8_t* rbmap = nullptr;
    bool capturing = false;

    // A test's own settings, before the device reads them.
    virtual void settings() {}
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        setenv("QELT_MEMORY", "verify", 1);
        setenv("QELT_SHADOW", "0", 1);
        setenv("QELT_FREEZE_IDLE", "0", 1);
        settings();
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
        for (uint64_t i = 0; i < 16 * MiB; i++)
            ((uint8_t*)heap)[i] = pattern(i);
        gen_test_watch(&kWatch);
        wb_fence_seam = fence_seam;
        vk_exec_record_seam = record_seam;
        testing::internal::CaptureStderr();
        capturing = true;
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 2 * kPoolSize;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &rb, &rba, &info), VK_SUCCESS);
        rbmap = (uint8_t*)info.pMappedData;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        g_body = nullptr;
        vk_sync_shutdown();
        if (rb)
            vmaDestroyBuffer(vk_ctx()->vma, rb, rba);
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
        vk_exec_record_seam = nullptr;
        wb_fence_seam = nullptr;
        gen_test_watch(nullptr);
        if (capturing)
            testing::internal::GetCapturedStderr();
    }
    // The log so far (capture restarts).
    std::string log()
    {
        std::string s = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return s;
    }
    pool_t* pool(uint64_t addr, uint64_t size)
    {
        pool_t* p = new pool_t{};
        p->magic = 1;
        p->flags = 0x4 | 0x20;   // CPU cached, GPU cached
        p->mem = (uint8_t*)(uintptr_t)addr;
        p->size = size;
        live.push_back(p);
        EXPECT_EQ(vk_pool_init(p), 1);
        return p;
    }
    static VkMemSpan span(uint64_t a, uint64_t n)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(a, n, &s), 1);
        return s;
    }
    static PoolRec* rec(uint64_t a) { return (PoolRec*)span(a, 1).pool; }
    // One submission with body; waits for it and its completions.
    void submit(std::function<void(VkCommandBuffer, uint64_t)> body)
    {
        g_body = std::move(body);
        uint64_t f = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(f, FOREVER), 1);
        g_body = nullptr;
        vmaInvalidateAllocation(vk_ctx()->vma, rba, 0, VK_WHOLE_SIZE);
    }
    // Inside a body: binds [a, a+n) as a buffer and copies what the GPU sees
    // there into the read-back buffer at dst. Returns the span it used.
    VkMemSpan bind_and_read(VkCommandBuffer cb, uint64_t a, uint64_t n, uint64_t dst = 0)
    {
        VkMemSpan s = span(a, n);
        vk_mem_use(&s);
        barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferCopy r{s.offset, dst, n};
        vkCmdCopyBuffer(cb, s.buffer, rb, 1, &r);
        barrier(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        return s;
    }
    // Inside a body: the GPU fills [a, a+n) of span s's buffer with v, noted
    // as the replay notes it (write-back at the fence).
    void gpu_fill(VkCommandBuffer cb, uint64_t fence, const VkMemSpan& s, uint64_t a, uint64_t n, uint32_t v)
    {
        barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cb, s.buffer, s.offset, n, v);
        vk_mem_gpu_wrote(&s, n);
        vk_mem_gpu_pending(a, n);
        vk_completion_add(fence, written_cb, new Range{a, n});
    }
    // Offsets of [0, n) where the read-back differs from want(i).
    std::vector<uint64_t> diffs(uint64_t n, const std::function<uint8_t(uint64_t)>& want)
    {
        std::vector<uint64_t> d;
        for (uint64_t i = 0; i < n && d.size() < 8; i++)
            if (rbmap[i] != want(i))
                d.push_back(i);
        return d;
    }
};

// The figures of the last mirror line in text.
struct Line {
    long long compared = -1, skipped = -1, mismatches = -1;
    double upload = -1, first_pools = -1, kept = -1;
};
Line last_line(const std::string& log)
{
    Line l;
    std::regex re(
        R"(mem: mirror frame \d+: .*upload ([0-9.]+) MiB .*first use ([0-9.]+) pools )"
        R"(.*; verify: pages compared (\d+), )"
        R"(skipped (\d+) \(written since\), mismatches (\d+).*GPU-written kept ([0-9.]+) MiB)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        l.upload = std::stod(m[1]);
        l.first_pools = std::stod(m[2]);
        l.compared = std::stoll(m[3]);
        l.skipped = std::stoll(m[4]);
        l.mismatches = std::stoll(m[5]);
        l.kept = std::stod(m[6]);
    }
    return l;
}

// ---- making and syncing -----------------------------------------------------------------------

// The first use copies the whole pool into a new mirror and the GPU reads the
// mirror; verify compares every page of it with guest memory and finds them
// equal. The mode line says what verify mode does.
TEST_F(Mirror, FirstUseCopiesTheWholePoolAndVerifyFindsItEqual)
{
    uint64_t a = heap + 4 * MiB;
    pool(a, kPoolSize);
    VkMemSpan used{};
    submit([&](VkCommandBuffer cb, uint64_t) { used = bind_and_read(cb, a, kPoolSize); });
    PoolRec* r = rec(a);
    ASSERT_EQ(r->mstate, 1);
    EXPECT_NE(used.buffer, r->buf);
    EXPECT_EQ(used.buffer, r->mbuf);
    EXPECT_EQ(diffs(kPoolSize, [&](uint64_t i) { return pattern(4 * MiB + i); }), std::vector<uint64_t>{});
    mirror_log(1);
    std::string s = log();
    EXPECT_NE(s.find("mem: mode verify (QELT_MEMORY=verify): pools used as buffers get a device-local mirror"),
              std::string::npos);
    Line l = last_line(s);
    EXPECT_EQ(l.first_pools, 1.0);
    EXPECT_EQ(l.compared, (long long)(kPoolSize / kPage));
    EXPECT_EQ(l.mismatches, 0);
}

// At the next use only what the CPU changed moves into the mirror: the pages
// the write watch reports, and the flush ranges widened to whole pages and
// clamped to the pool. A page changed behind the watch's back stays old in
// the mirror, which shows that nothing else was copied.
TEST_F(Mirror, NextUseCopiesWatchedPagesAndFlushedRangesOnly)
{
    uint64_t a = heap + 4 * MiB;
    pool_t* p = pool(a, kPoolSize);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    mirror_log(1);
    log();
    cpu_write(a + 5 * kPage + 100, 0xA1, 8);     // watched
    hidden_write(a + 7 * kPage, 0xB2, kPage);    // neither watched nor flushed
    hidden_write(a + 9 * kPage, 0xC3, 1);        // first byte of the flushed page
    hidden_write(a + 10 * kPage - 1, 0xC4, 1);   // last byte of the flushed page
    hidden_write(a + 10 * kPage, 0xD5, 1);       // the page after it
    nvn_pool_flushed(p, 9 * kPage + 0x800, 0x10);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    for (uint64_t o : {5 * kPage + 100, 9 * kPage, 10 * kPage - 1})
        EXPECT_EQ(rbmap[o], ((uint8_t*)a)[o]) << "offset " << o << " was not copied in";
    for (uint64_t o : {7 * kPage, 10 * kPage})
        EXPECT_EQ(rbmap[o], pattern(4 * MiB + o)) << "offset " << o << " was copied in";
    mirror_log(2);
    Line l = last_line(log());
    EXPECT_EQ(l.upload, 0.008);   // the watched page and the flushed one
    // Verify: the two pages left old differ from guest memory, which the
    // platform saw written: skipped, not mismatches.
    EXPECT_EQ(l.skipped, 2);
    EXPECT_EQ(l.mismatches, 0);

    // A flush running past the pool's end is cut at its last page.
    hidden_write(a + kPoolSize - 1, 0xE6, 1);
    hidden_write(a + kPoolSize - kPage - 1, 0xE7, 1);
    nvn_pool_flushed(p, kPoolSize - 0x10, 0x1000);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    EXPECT_EQ(rbmap[kPoolSize - 1], 0xE6);
    EXPECT_EQ(rbmap[kPoolSize - kPage - 1], pattern(4 * MiB + kPoolSize - kPage - 1));
    mirror_log(3);
    l = last_line(log());
    EXPECT_EQ(l.upload, 0.004);
    EXPECT_EQ(l.skipped, 3);
    EXPECT_EQ(l.mismatches, 0);
}

// Mirrors synced in every submission have their 2 MiB regions snapshotted
// once at the submission's begin, joined into one run while the regions
// between them are at most QELT_MIRROR_GAP (2); their syncs then ask the
// write watch nothing. The first syncs, before a period shows, ask it
// themselves.
TEST_F(Mirror, PreSnapshotBatchesTheRegionsOfMirrorsSyncedEverySubmission)
{
    struct Case {
        uint64_t first, second;   // heap offsets of the two pools
        uint64_t runs;            // pre-snapshot runs per submission
    };
    const Case kCases[] = {{4 * MiB, 8 * MiB, 1}, {24 * MiB, 40 * MiB, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.second);
        pool(heap + c.first, kPoolSize);
        pool(heap + c.second, kPoolSize);
        auto both = [&](VkCommandBuffer cb, uint64_t) {
            bind_and_read(cb, heap + c.first, kPage);
            bind_and_read(cb, heap + c.second, kPage, kPage);
        };
        submit(both);
        submit(both);
        uint64_t pre0, sync0, pre1, sync1;
        vk_mem_mirror_queries(&pre0, &sync0);
        EXPECT_GE(sync0, 4u);   // the two creations and the two first syncs
        submit(both);
        submit(both);
        vk_mem_mirror_queries(&pre1, &sync1);
        EXPECT_EQ(pre1 - pre0, 2 * c.runs);
        EXPECT_EQ(sync1, sync0);
    }
}

// A page the GPU wrote in submission N and the CPU only read afterwards is
// not copied into the mirror again at N+1 (its bytes are in the mirror
// already); with QELT_MIRROR_CPU_GEN=0 it is. The GPU's bytes reach guest
// memory by the write-back at the end of N either way: straight into the
// imported pool, or into its shadow and from there at the fence.
struct CpuGenCase {
    const char* name;
    const char* shadow;    // QELT_SHADOW
    const char* cpu_gen;   // QELT_MIRROR_CPU_GEN
    double kept, upload;   // MiB at N+1
};
void PrintTo(const CpuGenCase& c, std::ostream* os) { *os << c.name; }
struct MirrorCpuGen : Mirror, ::testing::WithParamInterface<CpuGenCase> {
    void settings() override
    {
        setenv("QELT_SHADOW", GetParam().shadow, 1);
        setenv("QELT_MIRROR_CPU_GEN", GetParam().cpu_gen, 1);
    }
};
TEST_P(MirrorCpuGen, GpuWrittenPagesAtTheNextSubmission)
{
    const CpuGenCase& c = GetParam();
    uint64_t a = heap + 4 * MiB, w = a + 3 * kPage;
    pool(a, kPoolSize);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    submit([&](VkCommandBuffer cb, uint64_t fence) {
        VkMemSpan s = span(w, kPage);
        vk_mem_use(&s);
        gpu_fill(cb, fence, s, w, kPage, 0xA5A5A5A5u);
    });
    for (uint64_t i = 0; i < kPage; i++)
        ASSERT_EQ(((uint8_t*)w)[i], 0xA5) << "guest byte " << i << " after the write-back";
    mirror_log(2);
    log();
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    for (uint64_t i = 0; i < kPage; i++)
        ASSERT_EQ(rbmap[3 * kPage + i], 0xA5) << "mirror byte " << i;
    mirror_log(3);
    Line l = last_line(log());
    EXPECT_EQ(l.kept, c.kept);
    EXPECT_EQ(l.upload, c.upload);
    EXPECT_EQ(l.mismatches, 0);
}
INSTANTIATE_TEST_SUITE_P(Knob, MirrorCpuGen,
                         ::testing::Values(CpuGenCase{"ImportsCpuGenOn", "0", "1", 0.004, 0.0},
                                           CpuGenCase{"ImportsCpuGenOff", "0", "0", 0.0, 0.004},
                                           CpuGenCase{"ShadowsCpuGenOn", "1", "1", 0.004, 0.0}),
                         [](const ::testing::TestParamInfo<CpuGenCase>& i) { return std::string(i.param.name); });

// ---- waiting, refusals, retirement -----------------------------------------------------------

// A pool first bound in a submission in which the GPU wrote its own buffer
// stays on that buffer and gets its mirror one submission later, with the
// GPU's bytes in it.
TEST_F(Mirror, GpuWriteOfTheOwnBufferDelaysTheMirrorBySubmission)
{
    uint64_t a = heap + 4 * MiB;
    pool(a, kPoolSize);
    VkMemSpan bound{};
    submit([&](VkCommandBuffer cb, uint64_t fence) {
        VkMemSpan s = span(a, kPage);
        vk_mem_pick(&s);   // a transfer into the undecided pool: its own buffer
        gpu_fill(cb, fence, s, a, kPage, 0x5A5A5A5Au);
        bound = bind_and_read(cb, a, kPage);
    });
    PoolRec* r = rec(a);
    EXPECT_EQ(bound.buffer, r->buf);
    EXPECT_EQ(r->mstate, 0);
    EXPECT_EQ(r->mwait, 1);
    EXPECT_NE(log().find("its mirror waits for the next submission, the GPU wrote the imported buffer in this one"),
              std::string::npos);
    submit([&](VkCommandBuffer cb, uint64_t) { bound = bind_and_read(cb, a, 2 * kPage); });
    EXPECT_EQ(r->mstate, 1);
    EXPECT_EQ(bound.buffer, r->mbuf);
    EXPECT_EQ(diffs(2 * kPage, [&](uint64_t i) { return i < kPage ? 0x5A : pattern(4 * MiB + i); }),
              std::vector<uint64_t>{});
}

// Pools whose ranges overlap, and a pool ending above 2^39 (outside the
// write-watched addresses), stay on their own buffers for good.
TEST_F(Mirror, OverlappingAndUnwatchedPoolsStayImported)
{
    uint64_t a = heap + 4 * MiB;
    pool(a, kPoolSize);
    pool(a + kPoolSize / 2, kPoolSize);
    // Host memory above 2^39 (the process keeps it to its end).
    void* high = MAP_FAILED;
    for (uint64_t at = GEN_TOP + 64 * MiB; high == MAP_FAILED && at < GEN_TOP + 64 * 1024 * MiB; at += 1024 * MiB)
        high = mmap((void*)at, kPoolSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                    -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    uint64_t h = (uint64_t)(uintptr_t)high;
    ASSERT_GT(h + kPoolSize, GEN_TOP);
    pool(h, kPoolSize);
    std::vector<uint64_t> at = {a, a + kPoolSize / 2 + kPoolSize / 4, h};
    for (int round = 0; round < 2; round++) {
        std::vector<VkMemSpan> got(at.size());
        submit([&](VkCommandBuffer cb, uint64_t) {
            for (size_t i = 0; i < at.size(); i++)
                got[i] = bind_and_read(cb, at[i], kPage);
        });
        for (size_t i = 0; i < at.size(); i++) {
            PoolRec* r = (PoolRec*)got[i].pool;
            EXPECT_EQ(r->mstate, 2) << "pool " << i << " round " << round;
            EXPECT_EQ(got[i].buffer, r->buf) << "pool " << i << " round " << round;
            EXPECT_EQ(r->mbuf, VK_NULL_HANDLE);
        }
    }
    std::string s = log();
    EXPECT_NE(s.find("stays imported: it overlaps another pool"), std::string::npos);
    EXPECT_NE(s.find("stays imported: outside the write-watched address space"), std::string::npos);
}

// The self-test's probe makes a mirror outside any submission; its whole
// copy waits for the next submission's prologue. A refused pool answers 0.
TEST_F(Mirror, ProbeMakesAMirrorCopiedInAtTheNextSubmission)
{
    uint64_t a = heap + 4 * MiB, b = heap + 8 * MiB;
    pool(a, kPoolSize);
    pool(b, kPoolSize);
    pool(b + kPoolSize / 2, kPoolSize);
    EXPECT_EQ(vk_mem_mirror_probe(a + 100), 1);
    EXPECT_EQ(vk_mem_mirror_probe(b + 100), 0);
    EXPECT_GT(vk_mem_mirror_pending(), 0);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    EXPECT_EQ(diffs(kPoolSize, [&](uint64_t i) { return pattern(4 * MiB + i); }), std::vector<uint64_t>{});
    EXPECT_EQ(vk_mem_mirror_pending(), 0);
}

// A finalized pool's mirror is forgotten at once and its record retires at
// the next submission; one still retiring at shutdown goes with the memory
// (the device's validation would name a buffer left behind).
TEST_F(Mirror, FinalizedPoolsRetireAfterTheNextSubmission)
{
    uint64_t a = heap + 4 * MiB, b = heap + 8 * MiB;
    pool_t* p = pool(a, kPoolSize);
    pool_t* q = pool(b, kPoolSize);
    submit([&](VkCommandBuffer cb, uint64_t) {
        bind_and_read(cb, a, kPage);
        bind_and_read(cb, b, kPage, kPage);
    });
    ASSERT_EQ(rec(a)->mstate, 1);
    ASSERT_EQ(rec(b)->mstate, 1);
    vk_pool_fini(p);
    EXPECT_EQ(retiring_count(), 1);
    log();
    vk_pool_census_log();
    EXPECT_NE(log().find("; retiring 1;"), std::string::npos);
    submit([&](VkCommandBuffer, uint64_t) {});
    EXPECT_EQ(retiring_count(), 0);
    vk_pool_fini(q);
    EXPECT_EQ(retiring_count(), 1);
}

// The completion thread sees the GPU no further than g_cap.
std::atomic<uint64_t> g_cap{UINT64_MAX};
uint64_t capped(uint64_t) { return g_cap.load(); }

// A mirror's release waits for the next submission. A used pool finalized
// after it while the GPU is still on the last one is released with it too:
// queued for the last value behind the mirror's, its release could run only
// after the next submission, done would stay below the last value, and a
// wait for the last submission would never end while the game waits.
TEST_F(Mirror, APoolFinalizedAfterAMirroredOneLeavesTheLastSubmissionToBeDone)
{
    uint64_t a = heap + 4 * MiB, b = heap + 8 * MiB;
    pool_t* p = pool(a, kPoolSize);
    pool_t* q = new pool_t{};
    q->magic = NVN_MAGIC_POOL;
    q->flags = NVN_POOL_PHYSICAL | 0x20;
    q->mem = (uint8_t*)(uintptr_t)b;
    q->size = 4 * MiB;
    live.push_back(q);
    ASSERT_EQ(vk_pool_init(q), 1);
    submit([&](VkCommandBuffer cb, uint64_t) {
        bind_and_read(cb, a, kPage);
        VkMemSpan s = span(b, kPage);
        vk_mem_use(&s);
    });
    ASSERT_EQ(rec(a)->mstate, 1);
    vk_sync_reach_seam = capped;
    g_cap = vk_sync_fence_done();   // the GPU "has not finished" the next one
    uint64_t last = vk_sync_submit(nullptr, 0);
    vk_pool_fini(p);
    vk_pool_fini(q);
    EXPECT_EQ(retiring_count(), 1);   // the mirrored pool
    g_cap = UINT64_MAX;
    EXPECT_EQ(vk_sync_fence_wait(last, 3000000000ull), 1) << "done " << vk_sync_fence_done();
    vk_sync_reach_seam = nullptr;
    submit([&](VkCommandBuffer, uint64_t) {});
    EXPECT_EQ(retiring_count(), 0);
}

// ---- verify mode ------------------------------------------------------------------------------

// A mirror page that differs from guest memory although neither the watch nor
// the platform saw a write is a mismatch, counted and logged with its bytes.
TEST_F(Mirror, VerifyReportsAStaleMirrorPage)
{
    uint64_t a = heap + 4 * MiB;
    pool(a, kPoolSize);
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPoolSize); });
    mirror_log(1);
    log();
    hidden_write(a + 2 * kPage + 0x10, 0x99, 1);
    uint64_t pages[1024];
    while (mem_written_pages(heap, 64 * MiB, pages, 1024) == 1024) {
    }
    submit([&](VkCommandBuffer cb, uint64_t) { bind_and_read(cb, a, kPage); });
    mirror_log(2);
    std::string s = log();
    Line l = last_line(s);
    EXPECT_EQ(l.mismatches, 1);
    EXPECT_EQ(l.compared, (long long)(kPoolSize / kPage));
    char want[160];
    snprintf(want, sizeof want, "offset 0x2000: bytes 0x10..0x10 of the page differ, mirror %02x guest 99",
             pattern(4 * MiB + 2 * kPage + 0x10));
    EXPECT_NE(s.find(want), std::string::npos) << s;
}

}  // namespace
