// The GPU merge of mirror write-backs on the real device (lavapipe on the
// display of test.sh, validation and synchronization validation on). Pool
// records are made by the test over real buffers (the pool's own buffer and
// its mirror, both host-visible so the test can set and read them); a
// stand-in of the replay notes jobs, records the bases, the GPU's writes into
// the mirrors and the merges in one submission. The result in each pool's
// buffer must equal the CPU byte merge of the same bytes
// (vk_merge_back_probe), bytes outside the jobs and bytes the GPU left alone
// keep the CPU's values, pools the shaders cannot reach are copied whole, the
// census counts CPU bytes kept, early merges release only final pages. Every
// test runs in its own process, so each reads its settings fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

std::function<void(VkCommandBuffer, uint64_t)> g_record;

int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    int s = rec_suspend();
    g_record(cb, fence);
    rec_resume(s);
    return 1;
}

struct Buf {
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = VK_NULL_HANDLE;
    uint8_t* map = nullptr;
};

Buf host_buf(uint64_t size, VkBufferUsageFlags usage)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    Buf b;
    EXPECT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b.b, &b.a, &info), VK_SUCCESS);
    b.map = (uint8_t*)info.pMappedData;
    return b;
}

// A pool record of the test: its own buffer (the CPU's bytes) and its mirror.
struct TPool {
    PoolRec r{};
    Buf own, mir;
    uint64_t size = 0;
};

// One GPU write into a mirror: the bytes it leaves there.
struct Write {
    TPool* p;
    uint64_t off;
    std::vector<uint8_t> bytes;
};

// The shared phrase of the log part: "<v> <what>" read as a number.
double figure(const std::string& s, const std::string& what)
{
    size_t at = s.find(what);
    if (at == std::string::npos)
        return -1;
    size_t b = s.rfind(' ', at - 2);
    return atof(s.c_str() + (b == std::string::npos ? 0 : b + 1));
}

struct MMerge : ::testing::Test {
    std::vector<std::unique_ptr<TPool>> pools;
    Buf src;
    uint64_t src_size = 32ull << 20;
    uint64_t src_at = 0;   // the source bytes used by this submission's writes

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        // Synchronization validation too: a missing barrier of the merge is an error.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
        errors0 = vk_validation_errors_total();
    }
    long errors0 = 0;
    void start()
    {
        ASSERT_EQ(vk_init(), 1);
        mmerge_init(vk_ctx());
        ASSERT_EQ(mmerge_ready(), 1);
        src = host_buf(src_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        vk_exec_record_seam = record_seam;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_record_seam = nullptr;
        mmerge_final_seam = nullptr;
        vk_sync_shutdown();
        VkCtx* c = vk_ctx();
        if (c) {
            mmerge_shutdown(c);
            for (auto& p : pools) {
                vmaDestroyBuffer(c->vma, p->own.b, p->own.a);
                vmaDestroyBuffer(c->vma, p->mir.b, p->mir.a);
            }
            if (src.b)
                vmaDestroyBuffer(c->vma, src.b, src.a);
        }
        pools.clear();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation errors";
    }
    // A pool of size bytes whose record claims import bytes (size when 0).
    TPool* pool(uint64_t size, uint64_t import = 0)
    {
        auto p = std::make_unique<TPool>();
        VkBufferUsageFlags u = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                               VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        p->own = host_buf(size, u);
        p->mir = host_buf(size, u);
        p->size = size;
        p->r.kind = POOL_KIND_ORDINARY;
        p->r.import_lo = 0x100000000ull + pools.size() * 0x10000000ull;
        p->r.import_hi = p->r.import_lo + (import ? import : size);
        p->r.buf = p->own.b;
        p->r.mbuf = p->mir.b;
        p->r.mstate = 1;
        pools.push_back(std::move(p));
        return pools.back().get();
    }
    // The GPU's writes into the mirrors (after the bases), as copies from the
    // source buffer (its bytes are used once per submission).
    void gpu_write(VkCommandBuffer cb, const std::vector<Write>& ws)
    {
        uint64_t& at = src_at;
        for (const Write& w : ws) {
            ASSERT_LE(at + w.bytes.size(), src_size);
            memcpy(src.map + at, w.bytes.data(), w.bytes.size());
            VkBufferCopy r{at, w.off, w.bytes.size()};
            vkCmdCopyBuffer(cb, src.b, w.p->mir.b, 1, &r);
            // Overlapping writes land in their order.
            VkMemoryBarrier2 mb{};
            mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
            mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            mb.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            VkDependencyInfo di{};
            di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            di.memoryBarrierCount = 1;
            di.pMemoryBarriers = &mb;
            vkCmdPipelineBarrier2(cb, &di);
            at += (w.bytes.size() + 15) & ~15ull;
        }
        vmaFlushAllocation(vk_ctx()->vma, src.a, 0, VK_WHOLE_SIZE);
    }
    // One submission: notes of every write, the bases, the writes, the
    // merges; returns once its fence (and its completions) are done.
    uint64_t run(const std::vector<Write>& ws)
    {
        uint64_t bytes = 0;
        g_record = [&](VkCommandBuffer cb, uint64_t fence) {
            for (const Write& w : ws)
                mmerge_note(&w.p->r, w.off, w.bytes.size());
            EXPECT_GT(mmerge_pending(), 0);
            mmerge_prologue(cb, 1);
            EXPECT_EQ(mmerge_pending(), 0);
            gpu_write(cb, ws);
            mmerge_end(cb, fence, &bytes);
        };
        finish();
        return bytes;
    }
    void finish()
    {
        for (auto& p : pools) {
            vmaFlushAllocation(vk_ctx()->vma, p->own.a, 0, VK_WHOLE_SIZE);
            vmaFlushAllocation(vk_ctx()->vma, p->mir.a, 0, VK_WHOLE_SIZE);
        }
        src_at = 0;
        uint64_t v = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(v, 60 * kSecond), 1);
        for (auto& p : pools)
            vmaInvalidateAllocation(vk_ctx()->vma, p->own.a, 0, VK_WHOLE_SIZE);
    }
    static std::string log_part()
    {
        char buf[1024];
        mmerge_log(buf, sizeof buf, 1);
        return buf;
    }
};

// The expected pool bytes: the CPU byte merge of every write over the
// mirror's bytes at the start (the base) into the CPU's bytes.
std::vector<std::vector<uint8_t>> expected(const std::vector<std::unique_ptr<TPool>>& pools,
                                           const std::vector<std::vector<uint8_t>>& own,
                                           const std::vector<std::vector<uint8_t>>& mir0, const std::vector<Write>& ws)
{
    std::vector<std::vector<uint8_t>> out = own;
    std::vector<std::vector<uint8_t>> mir = mir0;
    for (const Write& w : ws) {
        size_t k = 0;
        while (pools[k].get() != w.p)
            k++;
        memcpy(&mir[k][w.off], w.bytes.data(), w.bytes.size());
    }
    for (const Write& w : ws) {
        size_t k = 0;
        while (pools[k].get() != w.p)
            k++;
        vk_merge_back_probe(0, 0, (uint64_t)(uintptr_t)&out[k][w.off], w.bytes.size(), &mir[k][w.off],
                            &mir0[k][w.off], nullptr);
    }
    return out;
}

// ---- Random jobs equal the CPU byte merge ------------------------------------------------

struct Sorted : MMerge, ::testing::WithParamInterface<const char*> {};

// Random overlapping writes into four pools, three submissions in a row (the
// second and third reuse the first one's chunks), with and without the
// sorted job index; several recording threads note at once in the last.
TEST_P(Sorted, RandomJobsEqualTheByteMerge)
{
    setenv("QELT_MMERGE_SORTED", GetParam(), 1);
    start();
    std::mt19937 rng(7);
    for (int i = 0; i < 4; i++)
        pool(256 * 1024);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<std::vector<uint8_t>> own(pools.size()), mir0(pools.size());
        for (size_t k = 0; k < pools.size(); k++) {
            TPool* p = pools[k].get();
            for (uint64_t i = 0; i < p->size; i++) {
                p->mir.map[i] = (uint8_t)rng();
                // The CPU changed about one byte in eight since the mirror's copy.
                p->own.map[i] = rng() % 8 ? p->mir.map[i] : (uint8_t)rng();
            }
            own[k].assign(p->own.map, p->own.map + p->size);
            mir0[k].assign(p->mir.map, p->mir.map + p->size);
        }
        std::vector<Write> ws;
        for (int i = 0; i < 600; i++) {
            TPool* p = pools[rng() % pools.size()].get();
            uint64_t n = 1 + rng() % (i % 50 ? 700 : 20000);
            uint64_t off = rng() % (p->size - n);
            Write w{p, off, std::vector<uint8_t>(n)};
            for (uint64_t j = 0; j < n; j++) {
                uint8_t m = p->mir.map[off + j];
                // The GPU changes some bytes and writes others with the value they had.
                w.bytes[j] = rng() % 3 ? m : (uint8_t)(m ^ (1 + rng() % 255));
            }
            ws.push_back(std::move(w));
        }
        // Later writes of overlapping ranges win in the mirror as in the model.
        auto want = expected(pools, own, mir0, ws);
        if (round < 2) {
            run(ws);
        } else {
            g_record = [&](VkCommandBuffer cb, uint64_t fence) {
                std::vector<std::thread> ts;
                for (int t = 0; t < 6; t++)
                    ts.emplace_back([&, t] {
                        for (size_t i = t; i < ws.size(); i += 6)
                            mmerge_note(&ws[i].p->r, ws[i].off, ws[i].bytes.size());
                        // Every thread notes the whole list once more, in reverse.
                        for (size_t i = ws.size(); i-- > 0;)
                            mmerge_note(&ws[i].p->r, ws[i].off, ws[i].bytes.size());
                    });
                for (auto& t : ts)
                    t.join();
                mmerge_prologue(cb, 1);
                gpu_write(cb, ws);
                uint64_t bytes = 0;
                mmerge_end(cb, fence, &bytes);
            };
            finish();
        }
        for (size_t k = 0; k < pools.size(); k++) {
            const uint8_t* got = pools[k]->own.map;
            for (uint64_t i = 0; i < pools[k]->size; i++)
                if (got[i] != want[k][i]) {
                    ADD_FAILURE() << "pool " << k << " byte " << i << ": " << (int)got[i] << ", want "
                                  << (int)want[k][i] << " (CPU " << (int)own[k][i] << ", base " << (int)mir0[k][i]
                                  << ")";
                    break;
                }
        }
    }
    std::string s = log_part();
    EXPECT_EQ(figure(s, "copied whole"), 0) << s;
    EXPECT_EQ(figure(s, "dispatches from"), 3) << s;
}
// One note over a hundred earlier jobs of its pool: its uncovered parts
// become jobs (unsorted: a range that would need more than 64 pieces keeps
// some pieces whole, overlapping jobs), and the result is still the byte
// merge.
TEST_P(Sorted, ANoteOverManyJobsEqualsTheByteMerge)
{
    setenv("QELT_MMERGE_SORTED", GetParam(), 1);
    start();
    std::mt19937 rng(5);
    TPool* p = pool(65536);
    for (int i = 0; i < 65536; i++) {
        p->mir.map[i] = (uint8_t)rng();
        p->own.map[i] = rng() % 4 ? p->mir.map[i] : (uint8_t)rng();
    }
    std::vector<std::vector<uint8_t>> own{{p->own.map, p->own.map + 65536}}, mir0{{p->mir.map, p->mir.map + 65536}};
    std::vector<Write> ws;
    for (int i = 0; i <= 100; i++) {
        uint64_t off = i < 100 ? (uint64_t)i * 512 + 7 : 1, n = i < 100 ? 101 : 65530;
        Write w{p, off, std::vector<uint8_t>(n)};
        for (uint64_t j = 0; j < n; j++)
            w.bytes[j] = rng() % 2 ? p->mir.map[off + j] : (uint8_t)rng();
        ws.push_back(std::move(w));
    }
    auto want = expected(pools, own, mir0, ws);
    EXPECT_GE(run(ws), 65530u);
    EXPECT_EQ(memcmp(p->own.map, want[0].data(), 65536), 0);
}
INSTANTIATE_TEST_SUITE_P(Index, Sorted, ::testing::Values("1", "0"));

// A job larger than a standard base chunk gets a chunk of its own, later jobs
// a further chunk; its words fill more blocks than there are workgroups, so
// each workgroup walks several blocks.
TEST_F(MMerge, LargeJobsSpanChunksAndBlocks)
{
    start();
    std::mt19937 rng(11);
    TPool* big = pool(12ull << 20);
    TPool* small = pool(65536);
    std::vector<std::vector<uint8_t>> own, mir0;
    for (auto& p : pools) {
        for (uint64_t i = 0; i < p->size; i++) {
            p->mir.map[i] = (uint8_t)rng();
            p->own.map[i] = rng() % 8 ? p->mir.map[i] : (uint8_t)rng();
        }
        own.emplace_back(p->own.map, p->own.map + p->size);
        mir0.emplace_back(p->mir.map, p->mir.map + p->size);
    }
    std::vector<Write> ws;
    auto write = [&](TPool* p, uint64_t off, uint64_t n) {
        Write w{p, off, std::vector<uint8_t>(n)};
        for (uint64_t j = 0; j < n; j++)
            w.bytes[j] = rng() % 3 ? p->mir.map[off + j] : (uint8_t)rng();
        ws.push_back(std::move(w));
    };
    write(big, 3, big->size - 9);
    for (int i = 0; i < 64; i++)
        write(small, rng() % 60000, 1 + rng() % 4000);
    auto want = expected(pools, own, mir0, ws);
    run(ws);
    for (size_t k = 0; k < pools.size(); k++)
        EXPECT_EQ(memcmp(pools[k]->own.map, want[k].data(), pools[k]->size), 0) << "pool " << k;
    std::string s = log_part();
    EXPECT_EQ(figure(s, "copied whole"), 0) << s;
}

// ---- Edges of words -------------------------------------------------------------------------

// Bytes of one 16-byte pool: the CPU's value of byte i is 0xC0 + i, the
// mirror's base 0xB0 + i; the GPU writes the job's range with the given
// bytes (0 = leaves the base's value). Expected: bytes the GPU changed are
// the GPU's, every other byte the CPU's.
struct WordCase {
    const char* what;
    uint64_t lo, hi;
    uint8_t gpu[16];   // the GPU's byte at i, 0 for the base's value
};
const WordCase kWords[] = {
    {"job [5,9) in words 1 and 2", 5, 9, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB}},
    {"a CPU byte beside a GPU byte in a word wholly in the job", 8, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0xA8}},
    {"every byte of the word changed", 0, 4, {0xA0, 0xA1, 0xA2, 0xA3}},
    {"one byte", 3, 4, {0, 0, 0, 0xA3}},
    {"three words, the middle one untouched", 2, 14, {0, 0, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAD}},
};

TEST_F(MMerge, OnlyTheBytesTheGpuChangedReachThePool)
{
    start();
    std::vector<Write> ws;
    for (const WordCase& c : kWords) {
        TPool* p = pool(16);
        for (int i = 0; i < 16; i++) {
            p->own.map[i] = (uint8_t)(0xC0 + i);
            p->mir.map[i] = (uint8_t)(0xB0 + i);
        }
        Write w{p, c.lo, {}};
        for (uint64_t i = c.lo; i < c.hi; i++)
            w.bytes.push_back(c.gpu[i] ? c.gpu[i] : (uint8_t)(0xB0 + i));
        // The GPU also changes bytes outside the job in the mirror: never noted, never merged.
        for (uint64_t i = 0; i < 16; i++)
            if (i < c.lo || i >= c.hi)
                p->mir.map[i] = (uint8_t)(0xE0 + i);
        ws.push_back(w);
    }
    EXPECT_EQ(run(ws), 4u + 4 + 4 + 1 + 12);
    for (size_t k = 0; k < pools.size(); k++) {
        const WordCase& c = kWords[k];
        for (int i = 0; i < 16; i++) {
            uint8_t want = (i >= (int)c.lo && i < (int)c.hi && c.gpu[i]) ? c.gpu[i] : (uint8_t)(0xC0 + i);
            EXPECT_EQ(pools[k]->own.map[i], want) << c.what << ", byte " << i;
        }
    }
}

// Bases are the mirror's bytes when the prologue records them: what an upload
// put into the mirror after the note is no GPU change.
TEST_F(MMerge, BasesAreTakenAtThePrologue)
{
    start();
    TPool* p = pool(4096);
    memset(p->own.map, 0x11, 4096);
    memset(p->mir.map, 0x22, 4096);
    uint64_t bytes = 0;
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        mmerge_note(&p->r, 0, 4096);
        // Before the prologue: the mirror receives the CPU's bytes of [0, 100).
        memset(p->mir.map, 0x11, 100);
        vmaFlushAllocation(vk_ctx()->vma, p->mir.a, 0, VK_WHOLE_SIZE);
        mmerge_prologue(cb, 1);
        gpu_write(cb, {Write{p, 200, std::vector<uint8_t>(100, 0x33)}});
        mmerge_end(cb, fence, &bytes);
    };
    finish();
    EXPECT_EQ(bytes, 4096u);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p->own.map[i], i >= 200 && i < 300 ? 0x33 : 0x11) << "byte " << i;
}

// Bases still pending when a submission's recording ends are recorded by the
// prologue the submission path makes for that submission (it runs before the
// submission's commands), and the submission goes back at its fence; a later
// explicit prologue finds nothing left. Nothing leaks (the layer reports every
// object left at the device's end).
TEST_F(MMerge, BasesPendingAtTheEndGoToTheSubmissionsOwnPrologue)
{
    start();
    TPool* p = pool(4096);
    int pending[3] = {-1, -1, -1}, recorded = -1;
    auto step = [&](int what) {
        g_record = [&, what](VkCommandBuffer cb, uint64_t fence) {
            if (what == 1) {
                recorded = mmerge_prologue(cb, 0);
                return;
            }
            mmerge_note(&p->r, 0, 64);
            uint64_t bytes = 0;
            mmerge_end(cb, fence, &bytes);
        };
        finish();
    };
    step(0);
    pending[0] = mmerge_pending();
    step(1);
    step(0);
    pending[1] = mmerge_pending();
    step(0);
    pending[2] = mmerge_pending();
    EXPECT_EQ(pending[0], 0);
    EXPECT_EQ(recorded, 0) << "the submission's own prologue took the bases";
    EXPECT_EQ(pending[1], 0);
    EXPECT_EQ(pending[2], 0);
}

// ---- Whole copies ---------------------------------------------------------------------------

// A pool over maxStorageBufferRange (noted first, it takes no index) and the
// 513th pool of a submission are copied whole: the byte the CPU changed
// beside the GPU's takes the mirror's value there, and only there.
TEST_F(MMerge, PoolsTheShadersCannotReachAreCopiedWhole)
{
    start();
    uint64_t max = vk_ctx()->props.limits.maxStorageBufferRange;
    TPool* big = pool(4096, max + 4096);
    for (int i = 0; i < 513; i++)
        pool(4096);
    std::vector<Write> ws;
    for (auto& p : pools) {
        memset(p->mir.map, 0x22, 4096);
        memset(p->own.map, 0x22, 4096);
        p->own.map[1] = 0xC1;   // the CPU's byte
        ws.push_back(Write{p.get(), 0, {0xA0, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}});
    }
    EXPECT_EQ(run(ws), 8u * pools.size());
    for (size_t k = 0; k < pools.size(); k++) {
        bool whole = pools[k].get() == big || k == pools.size() - 1;
        EXPECT_EQ(pools[k]->own.map[0], 0xA0) << "pool " << k;
        EXPECT_EQ(pools[k]->own.map[1], whole ? 0x22 : 0xC1) << "pool " << k;
        EXPECT_EQ(pools[k]->own.map[8], 0x22) << "pool " << k;
    }
    std::string s = log_part();
    EXPECT_EQ(figure(s, "copied whole"), 2) << s;
}

// ---- Census and notes ---------------------------------------------------------------------

// The census counts the bytes the GPU changed and the CPU bytes kept; a
// second note of a range a job covers adds no job.
TEST_F(MMerge, CensusCountsCpuBytesKept)
{
    setenv("QELT_MIRROR_MERGE_CENSUS", "1", 1);
    start();
    TPool* p = pool(65536);
    memset(p->mir.map, 0x22, 65536);
    memset(p->own.map, 0x22, 65536);
    Write w{p, 0, std::vector<uint8_t>(65536, 0x22)};
    for (int i = 0; i < 65536; i += 8)
        w.bytes[i] = 0xA0;   // 8192 GPU bytes
    for (int i = 1; i < 65536; i += 32)
        p->own.map[i] = 0xC1;   // 2048 CPU bytes
    std::vector<Write> ws{w, Write{p, 100, std::vector<uint8_t>(w.bytes.begin() + 100, w.bytes.begin() + 200)}, w};
    run(ws);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(p->own.map[i], i % 8 == 0 ? 0xA0 : i % 32 == 1 ? 0xC1 : 0x22) << "byte " << i;
    std::string s = log_part();
    EXPECT_NE(s.find("census: GPU changed 0.008 MiB, CPU bytes kept 2.0 KiB"), std::string::npos) << s;
    EXPECT_NE(s.find("1.0 jobs in 1.0 dispatches from 3.0 notes, 0.062 MiB"), std::string::npos) << s;
}

// ---- Early merges at a part -------------------------------------------------------------------

// Guest ranges whose writes are not final yet; the op position last asked.
std::vector<std::pair<uint64_t, uint64_t>> g_busy;
uint64_t g_ops;
int final_seam(uint64_t, uint64_t lo, uint64_t hi, uint64_t ops)
{
    g_ops = ops;
    for (auto& r : g_busy)
        if (lo < r.second && r.first < hi)
            return 0;
    return 1;
}

// Pages: 0 a based final job, 1 a job still being written, 2 no job, 3 a job
// noted after the bases were recorded, 4 no job but still written. Only 0
// and 2 are released; the job of page 0 is merged at the part (a later GPU
// write into it is not merged again), the others at the end.
TEST_F(MMerge, EarlyMergeReleasesOnlyFinalPages)
{
    start();
    TPool* p = pool(5 * 4096);
    memset(p->mir.map, 0x22, 5 * 4096);
    memset(p->own.map, 0x22, 5 * 4096);
    uint64_t b = p->r.import_lo;
    g_busy = {{b + 0x1000, b + 0x1100}, {b + 0x4000, b + 0x5000}};
    mmerge_final_seam = final_seam;
    // Without a submission being noted every final page goes.
    uint64_t none[3] = {b + 0x1000, b, b + 0x2000};
    EXPECT_EQ(mmerge_early(VK_NULL_HANDLE, none, 3, 1, 5), 2);
    EXPECT_EQ(none[0], b);
    EXPECT_EQ(none[1], b + 0x2000);
    uint64_t pages[5] = {b, b + 0x1000, b + 0x2000, b + 0x3000, b + 0x4000};
    int released = -1;
    uint64_t bytes = 0;
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        mmerge_note(&p->r, 0x0, 0x100);
        mmerge_note(&p->r, 0x1000, 0x100);
        mmerge_prologue(cb, 1);
        gpu_write(cb, {Write{p, 0x0, std::vector<uint8_t>(0x100, 0xA0)},
                       Write{p, 0x1000, std::vector<uint8_t>(0x100, 0xA1)}});
        mmerge_note(&p->r, 0x3000, 0x100);
        released = mmerge_early(cb, pages, 5, fence, 77);
        // The next part's prologue records the late job's base.
        mmerge_prologue(cb, 1);
        gpu_write(cb, {Write{p, 0x3000, std::vector<uint8_t>(0x100, 0xA3)}});
        // A write into the job merged at the part: logged, not merged again.
        mmerge_note(&p->r, 0x10, 0x10);
        gpu_write(cb, {Write{p, 0x10, std::vector<uint8_t>(0x10, 0xEE)}});
        mmerge_end(cb, fence, &bytes);
    };
    finish();
    EXPECT_EQ(g_ops, 77u);
    ASSERT_EQ(released, 2);
    EXPECT_EQ(pages[0], b);
    EXPECT_EQ(pages[1], b + 0x2000);
    EXPECT_EQ(bytes, 0x200u);   // the two jobs merged at the end
    for (uint64_t i = 0; i < 5 * 4096; i++) {
        uint8_t want = i < 0x100                      ? 0xA0
                       : (i >= 0x1000 && i < 0x1100) ? 0xA1
                       : (i >= 0x3000 && i < 0x3100) ? 0xA3
                                                     : 0x22;
        ASSERT_EQ(p->own.map[i], want) << "byte " << i;
    }
    std::string s = log_part();
    EXPECT_NE(s.find(", at a part 1.00 jobs for 2.00 pages read early"), std::string::npos) << s;
}

// ---- Settings and timing ------------------------------------------------------------------

// With the knob off the merge is never ready and notes make no jobs: the
// mirror writes back whole ranges.
TEST_F(MMerge, TheKnobSwitchesItOff)
{
    setenv("QELT_MIRROR_MERGE", "0", 1);
    ASSERT_EQ(vk_init(), 1);
    mmerge_init(vk_ctx());
    EXPECT_EQ(mmerge_ready(), 0);
    PoolRec r{};
    r.import_lo = 0x100000000ull;
    r.import_hi = r.import_lo + 4096;
    mmerge_note(&r, 0, 16);
    EXPECT_EQ(mmerge_pending(), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(mmerge_end(VK_NULL_HANDLE, 1, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(log_part(), "");
}

// QELT_MIRROR_MERGE_TIME: a timed merge is counted under its kind at its
// fence, and its slot is free again afterwards.
TEST_F(MMerge, TimingCountsEachKindAtItsFence)
{
    setenv("QELT_MIRROR_MERGE_TIME", "1", 1);
    start();
    TPool* p = pool(65536);
    memset(p->mir.map, 0x22, 65536);
    memset(p->own.map, 0x22, 65536);
    int slots[2] = {-1, -1};
    for (int round = 0; round < 2; round++) {
        g_record = [&](VkCommandBuffer cb, uint64_t fence) {
            mmerge_note(&p->r, 0, 65536);
            mmerge_prologue(cb, 1);
            gpu_write(cb, {Write{p, 0, std::vector<uint8_t>(65536, (uint8_t)(0xA0 + round))}});
            slots[round] = mmerge_time_begin(cb);
            uint64_t bytes = 0;
            mmerge_end(cb, fence, &bytes);
            mmerge_time_end(cb, slots[round], fence, 1);
        };
        finish();
    }
    EXPECT_GE(slots[0], 0);
    EXPECT_EQ(slots[1], slots[0]) << "the first slot was given back at its fence";
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(p->own.map[i], 0xA1) << "byte " << i;
    std::string s = log_part();
    std::smatch m;
    std::regex line(R"(; GPU time: whole copy [0-9.]+ ms a frame \((\d+)\), merge [0-9.]+ ms a frame \((\d+)\), )"
                    R"(bases [0-9.]+ ms a frame \((\d+)\))");
    ASSERT_TRUE(std::regex_search(s, m, line)) << s;
    EXPECT_EQ(m[1], "0") << s;
    EXPECT_EQ(m[2], "2") << s;
}

}   // namespace
