// Physical chunk dump and load on the real device (lavapipe on the display of
// test.sh) with the validation layer and its synchronization validation: the
// bytes a chunk holds are written and read by the tests' own transfers on the
// chunk buffers, and compared with what the dump hands out or the load took.
// Each test's device reads its settings fresh; the environment comes back
// after each test (clean_env.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
// Physical pools in the GPU-only window, as the game places them.
constexpr uint64_t PA = 0x8100000000ull, PB = 0x8140000000ull, PV = 0x8200000000ull;

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(uint64_t n, uint64_t seed)
{
    Bytes b(n);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (uint64_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = (uint8_t)(x >> 32);
    }
    return b;
}

// What the dump handed out: guest address -> bytes, and the order of calls.
struct Dumped {
    std::map<uint64_t, Bytes> at;
    int calls = 0;
};

void collect(uint64_t addr, const void* data, uint64_t n, void* ctx)
{
    Dumped* d = (Dumped*)ctx;
    d->calls++;
    d->at[addr].assign((const uint8_t*)data, (const uint8_t*)data + n);
}

struct Chunks : ::testing::Test {
    uint64_t heap = 0;
    long errors0 = 0;
    std::vector<pool_t*> live;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        for (pool_t* p : live)
            vk_pool_fini(p);
        vk_upload_flush(1);
        // Callbacks run in order: once this one ran, every retirement has.
        std::atomic<int> ran{0};
        vk_completion_add(vk_sync_issued(), [](void* a) { ((std::atomic<int>*)a)->store(1); }, &ran);
        for (int i = 0; i < 10000 && !ran.load(); i++)
            plat_sleep_ms(1);
        vk_sync_shutdown();
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    pool_t* init(uint64_t mem, uint64_t size, uint32_t flags)
    {
        pool_t* p = new pool_t{};
        p->magic = NVN_MAGIC_POOL;
        p->flags = flags;
        p->mem = (uint8_t*)(uintptr_t)mem;
        p->size = size;
        EXPECT_EQ(vk_pool_init(p), 1);
        live.push_back(p);
        return p;
    }
    pool_t* phys(uint64_t mem, uint64_t size) { return init(mem, size, NVN_POOL_PHYSICAL | 0x20); }
    void fini(pool_t* p)
    {
        vk_pool_fini(p);
        for (size_t i = 0; i < live.size(); i++)
            if (live[i] == p) {
                live.erase(live.begin() + (long)i);
                delete p;
                return;
            }
    }
    // The record of the pool starting at addr.
    PoolRec* rec(uint64_t addr)
    {
        plat_mutex_lock_shared(&pool_lock);
        const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)addr, 1);
        PoolRec* r = e ? (PoolRec*)e->buf : nullptr;
        plat_mutex_unlock_shared(&pool_lock);
        return r;
    }
    int backed(uint64_t lo, uint32_t k)
    {
        PoolRec* r = rec(lo);
        return r && k < r->nchunks && r->chunks[k].alloc != VK_NULL_HANDLE;
    }
    // Backs the chunk holding addr, as the replay's first use does.
    VkBuffer touch(uint64_t addr)
    {
        VkMemSpan s;
        EXPECT_EQ(vk_mem_resolve(addr, 16, &s), 1) << std::hex << addr;
        EXPECT_EQ(s.offset, 0u) << "touch chunk starts only";
        return s.buffer;
    }
    VkBuffer chunk_buf(uint64_t lo, uint32_t k)
    {
        PoolRec* r = rec(lo);
        return r && k < r->nchunks ? r->chunks[k].buf : VK_NULL_HANDLE;
    }
    // A GPU write of the chunk buffer that leaves no barrier behind it, as
    // the replay's shader writes leave none; with flush 0 it stays in the
    // open upload batch, which the next copy joins.
    void gpu_fill(VkBuffer b, uint64_t n, uint32_t word, int flush = 1)
    {
        VkCommandBuffer cb = vk_upload_begin();
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                              VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cb, b, 0, n, word);
        vk_upload_end();
        if (flush)
            vk_upload_flush(1);
    }
    // The first n bytes of a chunk buffer, read by the test's own copy.
    Bytes gpu_read(VkBuffer b, uint64_t n)
    {
        VkBuffer sb;
        VmaAllocation sa;
        void* map = vk_staging(n, &sb, &sa);
        VkCommandBuffer cb = vk_upload_begin();
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferCopy r{0, 0, n};
        vkCmdCopyBuffer(cb, b, sb, 1, &r);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, sa, 0, VK_WHOLE_SIZE);
        Bytes out((const uint8_t*)map, (const uint8_t*)map + n);
        vmaDestroyBuffer(vk_ctx()->vma, sb, sa);
        return out;
    }
};

Bytes words(uint64_t n, uint32_t w)
{
    Bytes b(n);
    for (uint64_t i = 0; i < n; i += 4)
        memcpy(&b[i], &w, 4);
    return b;
}

// ---- dump ---------------------------------------------------------------------------

TEST_F(Chunks, DumpEmitsNothingWithoutABackedPhysicalChunk)
{
    Dumped d;
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 0u) << "no pools at all";
    EXPECT_EQ(d.calls, 0);
    // An ordinary pool in use and a physical pool never used: still nothing.
    init(heap + 1 * MiB, 256 * KiB, 0x4 | 0x20);
    VkMemSpan s;
    ASSERT_EQ(vk_mem_resolve(heap + 1 * MiB, 16, &s), 1);
    phys(PA, 10 * MiB);
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 0u);
    EXPECT_EQ(d.calls, 0);
    EXPECT_FALSE(backed(PA, 0)) << "the dump backs nothing";
}

TEST_F(Chunks, DumpHandsOutEveryBackedChunkAfterUnfencedGpuWrites)
{
    // 10 MiB in chunks of 4, 4 and 2 MiB; the middle one is never used. A
    // second pool smaller than a chunk is one chunk of its own size.
    phys(PA, 10 * MiB);
    phys(PB, 192 * KiB);
    gpu_fill(touch(PA + 8 * MiB), 2 * MiB, 0x55667788u);
    gpu_fill(touch(PB), 192 * KiB, 0x99aabbccu);
    // The first chunk dumped: its fill stays in the batch the dump's first
    // copy joins.
    gpu_fill(touch(PA), 4 * MiB, 0x11223344u, 0);
    Dumped d;
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 4 * MiB + 2 * MiB + 192 * KiB);
    EXPECT_EQ(d.calls, 3);
    ASSERT_EQ(d.at.size(), 3u);
    EXPECT_TRUE(d.at[PA] == words(4 * MiB, 0x11223344u));
    EXPECT_TRUE(d.at[PA + 8 * MiB] == words(2 * MiB, 0x55667788u));
    EXPECT_TRUE(d.at[PB] == words(192 * KiB, 0x99aabbccu));
    EXPECT_FALSE(backed(PA, 1)) << "a never-used chunk stays unbacked";
    // TearDown: the validation layer saw the read-backs ordered after the
    // fills (a read-after-write hazard is a validation error).
}

// The game finalizes pools while a capture is written: the emit of the first
// chunk finalizes both pools, so every chunk listed after it belongs to a
// pool already gone. The chunks listed at the start still reach the emit,
// whole, and no freed buffer is read (the layer reports a destroyed buffer
// in the copy; TearDown counts it).
struct FiniInEmit {
    Dumped d;
    Chunks* t = nullptr;
    std::vector<pool_t*> pools;
};

void fini_in_emit(uint64_t addr, const void* data, uint64_t n, void* ctx)
{
    FiniInEmit* f = (FiniInEmit*)ctx;
    if (f->d.calls == 0)
        for (pool_t* p : f->pools)
            f->t->fini(p);
    collect(addr, data, n, &f->d);
}

TEST_F(Chunks, PoolsFinalizedWhileTheDumpRunsAreReadWholeBeforeTheyGo)
{
    pool_t* a = phys(PA, 10 * MiB);
    pool_t* b = phys(PB, 192 * KiB);
    std::map<uint64_t, Bytes> src = {
        {PA, random_bytes(4 * MiB, 8)}, {PA + 8 * MiB, random_bytes(2 * MiB, 9)}, {PB, random_bytes(192 * KiB, 10)}};
    for (auto& [addr, bytes] : src)
        ASSERT_EQ(vk_mem_phys_load(addr, bytes.data(), bytes.size()), 1) << std::hex << addr;
    FiniInEmit f;
    f.t = this;
    f.pools = {a, b};
    EXPECT_EQ(vk_mem_phys_dump(fini_in_emit, &f), 4 * MiB + 2 * MiB + 192 * KiB);
    EXPECT_EQ(f.d.calls, 3);
    EXPECT_TRUE(f.d.at == src) << "the chunks of the finalized pools keep their bytes to the end of the dump";
    EXPECT_EQ(rec(PA), nullptr);
    EXPECT_EQ(rec(PB), nullptr);
    Dumped after;
    EXPECT_EQ(vk_mem_phys_dump(collect, &after), 0u) << "the finalized pools are gone after the dump";
}

// ---- load ---------------------------------------------------------------------------

TEST_F(Chunks, LoadBacksAChunkAndAShortLoadWritesOnlyItsBytes)
{
    phys(PA, 10 * MiB);
    ASSERT_FALSE(backed(PA, 1));
    Bytes full = random_bytes(4 * MiB, 1);
    ASSERT_EQ(vk_mem_phys_load(PA + 4 * MiB, full.data(), full.size()), 1);
    ASSERT_TRUE(backed(PA, 1)) << "loading backs the chunk first";
    EXPECT_FALSE(backed(PA, 0));
    EXPECT_FALSE(backed(PA, 2));
    EXPECT_TRUE(gpu_read(chunk_buf(PA, 1), 4 * MiB) == full);

    // 1001 bytes, not a whole word, right after a GPU write of the whole
    // chunk still in the open batch: the rest keeps the GPU's bytes.
    gpu_fill(chunk_buf(PA, 1), 4 * MiB, 0xa5c3a5c3u, 0);
    Bytes part = random_bytes(1001, 2);
    ASSERT_EQ(vk_mem_phys_load(PA + 4 * MiB, part.data(), part.size()), 1);
    Bytes want = words(4 * MiB, 0xa5c3a5c3u);
    memcpy(want.data(), part.data(), part.size());
    Bytes got = gpu_read(chunk_buf(PA, 1), 4 * MiB);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got[1001], 0xa5);

    // The last chunk is shorter: its own length fits.
    Bytes tail = random_bytes(2 * MiB, 3);
    ASSERT_EQ(vk_mem_phys_load(PA + 8 * MiB, tail.data(), tail.size()), 1);
    EXPECT_TRUE(gpu_read(chunk_buf(PA, 2), 2 * MiB) == tail);
}

TEST_F(Chunks, LoadRefusesAnythingButAWholeChunkStart)
{
    phys(PA, 10 * MiB);
    init(heap + 1 * MiB, 256 * KiB, 0x4 | 0x20);   // ordinary
    init(PV, 512 * KiB, NVN_POOL_VIRTUAL | 0x20);   // virtual
    Bytes src = random_bytes(4 * MiB + 64 * KiB, 4);
    struct Row {
        const char* what;
        uint64_t addr, n;
    } rows[] = {
        {"inside the first chunk", PA + 4 * KiB, 16},
        {"inside the second chunk, 64 KiB in", PA + 4 * MiB + 64 * KiB, 64 * KiB},
        {"one byte more than the chunk", PA, 4 * MiB + 1},
        {"one byte more than the short last chunk", PA + 8 * MiB, 2 * MiB + 1},
        {"past the pool's end", PA + 8 * MiB, 4 * MiB},
        {"an ordinary pool's start", heap + 1 * MiB, 4 * KiB},
        {"a virtual pool's start", PV, 4 * KiB},
        {"no pool there", PA + 64 * MiB, 16},
        {"a wrapping range", PA, ~0ull},
    };
    for (const Row& r : rows)   // the wrapping row is refused before a byte is read
        EXPECT_EQ(vk_mem_phys_load(r.addr, src.data(), r.n), 0) << r.what;
    for (uint32_t k = 0; k < 3; k++)
        EXPECT_FALSE(backed(PA, k)) << "a refused load backs nothing (chunk " << k << ")";
    Dumped d;
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 0u);
}

TEST_F(Chunks, DumpThenLoadIntoNewPoolsGivesTheSameChunks)
{
    pool_t* a = phys(PA, 10 * MiB);
    pool_t* b = phys(PB, 192 * KiB);
    std::map<uint64_t, Bytes> src = {
        {PA, random_bytes(4 * MiB, 5)}, {PA + 8 * MiB, random_bytes(2 * MiB, 6)}, {PB, random_bytes(192 * KiB, 7)}};
    for (auto& [addr, bytes] : src)
        ASSERT_EQ(vk_mem_phys_load(addr, bytes.data(), bytes.size()), 1) << std::hex << addr;
    Dumped d;
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 4 * MiB + 2 * MiB + 192 * KiB);
    EXPECT_TRUE(d.at == src) << "the dump hands out what was loaded";

    // A replay: the pools come again at the same addresses, unbacked.
    fini(a);
    fini(b);
    phys(PA, 10 * MiB);
    phys(PB, 192 * KiB);
    for (auto& [addr, bytes] : d.at)
        ASSERT_EQ(vk_mem_phys_load(addr, bytes.data(), bytes.size()), 1) << std::hex << addr;
    EXPECT_TRUE(gpu_read(chunk_buf(PA, 0), 4 * MiB) == src[PA]);
    EXPECT_TRUE(gpu_read(chunk_buf(PA, 2), 2 * MiB) == src[PA + 8 * MiB]);
    EXPECT_TRUE(gpu_read(chunk_buf(PB, 0), 192 * KiB) == src[PB]);
    EXPECT_FALSE(backed(PA, 1));
}

TEST_F(Chunks, WholePoolChunksAreDumpedAndLoadedWhole)
{
    // Set before the first pool: the chunk size is read once.
    setenv("QELT_PHYS_CHUNK", "0", 1);
    vk_mem_knobs_read();
    phys(PA, 6 * MiB);
    Bytes src = random_bytes(6 * MiB, 8);
    EXPECT_EQ(vk_mem_phys_load(PA + 4 * MiB, src.data(), 4 * KiB), 0) << "only the pool's start is a chunk start";
    ASSERT_EQ(vk_mem_phys_load(PA, src.data(), src.size()), 1);
    Dumped d;
    EXPECT_EQ(vk_mem_phys_dump(collect, &d), 6 * MiB);
    ASSERT_EQ(d.at.count(PA), 1u);
    EXPECT_TRUE(d.at[PA] == src);
}

}  // namespace
