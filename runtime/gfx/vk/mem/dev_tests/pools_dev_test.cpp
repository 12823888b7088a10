// Pool records, address resolution and pool backing on the real device
// (lavapipe on the display of test.sh), with the pools over a 64 MiB guest
// heap. Each test's device reads its settings fresh; the environment comes
// back after each test (clean_env.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "run.h"
#include "vk_mem_internal.h"
#include "dev_fixture/gpu_run.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t CPU_CACHED_GPU_CACHED = 0x4 | 0x20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct Pools : ::testing::Test {
    uint64_t heap = 0;
    std::vector<pool_t*> live;
    long errors0 = 0;   // validation errors before this test's device

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        // The completion thread destroys the records of finalized pools the
        // GPU may still use; without it they would outlive the device.
        vk_sync_start();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_finish();
        vk_sync_shutdown();
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
        // Counted after the device is gone: objects left over are reported
        // when it is destroyed.
        EXPECT_EQ(vk_validation_errors_total() - errors0, 0) << "validation errors";
        mem_set_heap_size(0, nullptr);
    }
    pool_t* pool(uint64_t off, uint64_t size, uint32_t flags = CPU_CACHED_GPU_CACHED)
    {
        pool_t* p = new pool_t{};
        p->magic = 1;
        p->flags = flags;
        p->mem = (uint8_t*)(uintptr_t)(heap + off);
        p->size = size;
        live.push_back(p);
        return p;
    }
    pool_t* init(uint64_t off, uint64_t size, uint32_t flags = CPU_CACHED_GPU_CACHED)
    {
        pool_t* p = pool(off, size, flags);
        EXPECT_EQ(vk_pool_init(p), 1);
        return p;
    }
};

VkMemSpan resolve(uint64_t addr, uint64_t size, int* ok)
{
    VkMemSpan s;
    memset(&s, 0x5a, sizeof s);
    *ok = vk_mem_resolve(addr, size, &s);
    return s;
}

bool zero_span(const VkMemSpan& s)
{
    VkMemSpan z{};
    return memcmp(&s, &z, sizeof s) == 0;
}

// ---- ordinary pools ----------------------------------------------------------------

TEST_F(Pools, OrdinaryRangesResolveToTheImportWithTheAlignmentSlack)
{
    // Start and end off the 4 KiB grid: the import covers the surrounding pages.
    uint64_t lo = heap + 0x10100, size = 0x5000;   // end heap+0x15100, import [heap+0x10000, heap+0x16000)
    init(0x10100, size);
    struct Row {
        const char* what;
        uint64_t addr, size;
        int ok;
        uint64_t offset, avail;
    } rows[] = {
        {"last 16 bytes", lo + size - 16, 16, 1, 0x50f0, 16 + 0xf00},
        {"first byte", lo, 1, 1, 0x100, 0x5f00},
        {"the whole pool, any size inside", lo, size, 1, 0x100, 0x5f00},
        {"zero size at the pool's end", lo + size, 0, 1, 0x5100, 0xf00},
        {"one byte past the end", lo + size - 16, 17, 0, 0, 0},
        {"below the pool", lo - 1, 1, 0, 0, 0},
        {"wrapping the 64-bit space", lo, ~0ull, 0, 0, 0},
    };
    for (int pass = 0; pass < 2; pass++) {   // the second pass answers from the cache
        for (const Row& r : rows) {
            int ok;
            VkMemSpan s = resolve(r.addr, r.size, &ok);
            EXPECT_EQ(ok, r.ok) << r.what << " pass " << pass;
            if (!r.ok) {
                EXPECT_TRUE(zero_span(s)) << r.what;
                continue;
            }
            EXPECT_NE(s.buffer, VK_NULL_HANDLE) << r.what;
            EXPECT_EQ(s.offset, r.offset) << r.what;
            EXPECT_EQ(s.avail, r.avail) << r.what;
            EXPECT_EQ(s.cls, 3) << r.what;   // host CPU_CACHED
            EXPECT_EQ(s.alloc, VK_NULL_HANDLE) << r.what;
        }
    }
}

// Fills [offset, offset+n) of buf with the word v on the graphics queue and waits.
void gpu_fill(VkBuffer buf, VkDeviceSize offset, VkDeviceSize n, uint32_t v)
{
    mem_dev::gpu_run([&](VkCommandBuffer cb) { vkCmdFillBuffer(cb, buf, offset, n, v); });
}

// The span's buffer and offset reach exactly the guest bytes asked for.
TEST_F(Pools, AGpuFillThroughTheSpanLandsOnTheGuestBytes)
{
    setenv("QELT_SHADOW", "0", 1);
    vk_mem_shutdown();   // GPU memory's device objects go before the device
    vk_shutdown();
    ASSERT_EQ(vk_init(), 1);
    uint64_t lo = heap + 0x10100, size = 0x5000;
    uint8_t* g = (uint8_t*)(uintptr_t)heap;
    memset(g + 0x10000, 0x11, 0x6000);
    init(0x10100, size);
    int ok;
    VkMemSpan s = resolve(lo + size - 16, 16, &ok);
    ASSERT_EQ(ok, 1);
    gpu_fill(s.buffer, s.offset, 16, 0xA5A5A5A5u);
    for (uint64_t a = 0x10000; a < 0x16000; a++) {
        uint8_t want = a >= 0x10100 + size - 16 && a < 0x10100 + size ? 0xA5 : 0x11;
        ASSERT_EQ(g[a], want) << std::hex << "at heap+" << a;
    }
}

TEST_F(Pools, TheNewerOfTwoPoolsWithTheSameStartAnswersUntilItIsFinalized)
{
    pool_t* a = init(0x100000, 1 * MiB);
    int ok;
    VkMemSpan sa = resolve(heap + 0x100000 + 64, 64, &ok);
    ASSERT_EQ(ok, 1);
    pool_t* b = init(0x100000, 256 * 1024, 0x1 | 0x20);   // CPU_NO_ACCESS
    VkMemSpan sb = resolve(heap + 0x100000 + 64, 64, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_NE(sb.pool, sa.pool) << "the cached answer of the older pool was kept";
    EXPECT_EQ(sb.cls, 1);
    EXPECT_EQ(sb.avail, 256 * 1024 - 64u);
    // Beyond the newer pool the older one still answers.
    VkMemSpan sc = resolve(heap + 0x100000 + 512 * 1024, 64, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(sc.pool, sa.pool);
    vk_pool_fini(b);
    VkMemSpan sd = resolve(heap + 0x100000 + 64, 64, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(sd.pool, sa.pool);
    EXPECT_EQ(sd.cls, 3);
    // Finalizing twice only raises the generation.
    uint64_t g = vk_mem_pool_gen();
    vk_pool_fini(b);
    EXPECT_EQ(vk_mem_pool_gen(), g + 1);
    vk_pool_fini(a);
}

TEST_F(Pools, AFinalizedPoolResolvesToNothingLoggedAtMostEightTimes)
{
    pool_t* p = init(0x200000, 64 * 1024);
    int ok;
    resolve(heap + 0x200000, 16, &ok);
    ASSERT_EQ(ok, 1);
    vk_pool_fini(p);
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 12; i++) {
            VkMemSpan s = resolve(heap + 0x200000 + 16 * i, 16, &ok);
            EXPECT_EQ(ok, 0);
            EXPECT_TRUE(zero_span(s));
        }
        resolve(heap + 0x300000, 16, &ok);   // never a pool: no line
    });
    EXPECT_EQ(count_in(log, "resolved in a pool finalized with the replay still queued: nothing bound"), 8) << log;
}

TEST_F(Pools, AGpuNoAccessPoolIsAcceptedWithoutARecord)
{
    init(0x400000, 64 * 1024, 0x8);
    int ok;
    resolve(heap + 0x400000, 16, &ok);
    EXPECT_EQ(ok, 0);
    VkMemStats st;
    vk_mem_stats(&st);
    EXPECT_EQ(st.imported_pools, 0u);
}

// Host imports refused every third time; with shadows off a refused pool
// falls back to a shadow copy, said once for the first and then per pool.
TEST_F(Pools, ImportFailRefusesEveryThirdImport)
{
    setenv("QELT_IMPORT_FAIL", "3", 1);
    setenv("QELT_SHADOW", "0", 1);
    setenv("QELT_LAZY_POOLS", "0", 1);
    vk_mem_shutdown();
    vk_shutdown();   // the shadow decision is taken with the device
    ASSERT_EQ(vk_init(), 1);
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 9; i++)
            init(0x1000000 + (uint64_t)i * 0x20000, 0x10000);
    });
    EXPECT_EQ(count_in(log, "every 3 host memory imports refused (QELT_IMPORT_FAIL, a test)"), 1) << log;
    EXPECT_EQ(count_in(log, "host memory import failed (-1000072003)"), 3) << log;
    EXPECT_EQ(count_in(log, "mem: shadow storage for the pools whose host memory import fails (first: "), 1) << log;
    EXPECT_EQ(count_in(log, ": a shadow copy instead of the import ("), 3) << log;
    for (int i = 0; i < 9; i++) {
        int ok;
        VkMemSpan s = resolve(heap + 0x1000000 + (uint64_t)i * 0x20000, 16, &ok);
        ASSERT_EQ(ok, 1) << "pool " << i + 1;
        const PoolRec* r = (const PoolRec*)s.pool;
        EXPECT_EQ(r->smap != nullptr, (i + 1) % 3 == 0) << "pool " << i + 1;
        EXPECT_EQ(r->mem != VK_NULL_HANDLE, (i + 1) % 3 != 0) << "pool " << i + 1;
    }
    VkMemStats st;
    vk_mem_stats(&st);
    EXPECT_EQ(st.import_failures, 0u);
    EXPECT_EQ(st.imported_pools, 9u);
}

// Lavapipe wants shadows by default: the pool gets a host-visible copy and
// owns no memory over guest pages. With QELT_SHADOW=0 the import is the first
// choice.
TEST_F(Pools, ShadowsWhenUnsetAndImportsWhenOff)
{
    struct Row {
        const char* shadow;
        int shadowed;
    } rows[] = {{nullptr, 1}, {"0", 0}};
    for (const Row& r : rows) {
        if (r.shadow)
            setenv("QELT_SHADOW", r.shadow, 1);
        else
            unsetenv("QELT_SHADOW");
        vk_mem_shutdown();
        vk_shutdown();
        ASSERT_EQ(vk_init(), 1);
        init(0x800000, 0x10000);
        int ok = 0;
        VkMemSpan s{};
        std::string log = capture_stderr([&] { s = resolve(heap + 0x800000 + 8, 8, &ok); });
        const char* what = r.shadow ? r.shadow : "unset";
        EXPECT_EQ(ok, 1) << what;
        EXPECT_EQ(count_in(log, "imported instead"), 0) << log;
        PoolRec* rec = (PoolRec*)s.pool;
        EXPECT_EQ(rec->smap != nullptr, r.shadowed != 0) << what;
        EXPECT_EQ(rec->mem != VK_NULL_HANDLE, r.shadowed == 0) << what;
        EXPECT_EQ(vk_pool_needs_drain(live.back()), r.shadowed == 0) << what;
    }
}

// ---- physical and virtual pools -------------------------------------------------------

TEST_F(Pools, PhysicalChunksOf4MiBAreBackedOneByOneAtFirstResolve)
{
    pool_t* p = init(0x2000000, 10 * MiB, 0x100 | 0x20);
    uint64_t lo = heap + 0x2000000;
    int ok;
    VkMemSpan s = resolve(lo + 9 * MiB, 16, &ok);   // in the third chunk
    ASSERT_EQ(ok, 1);
    PoolRec* r = (PoolRec*)s.pool;
    ASSERT_EQ(r->nchunks, 3u);
    EXPECT_EQ(r->chunks[0].alloc, VK_NULL_HANDLE);
    EXPECT_EQ(r->chunks[1].alloc, VK_NULL_HANDLE);
    EXPECT_NE(r->chunks[2].alloc, VK_NULL_HANDLE);
    struct Row {
        uint64_t at, offset, avail;
    } rows[] = {
        {0, 0, 4 * MiB}, {4 * MiB, 0, 4 * MiB}, {8 * MiB, 0, 2 * MiB}, {9 * MiB, 1 * MiB, 1 * MiB}, {4 * MiB - 1, 4 * MiB - 1, 1},
    };
    for (const Row& w : rows) {
        s = resolve(lo + w.at, 1, &ok);
        ASSERT_EQ(ok, 1) << w.at;
        EXPECT_EQ(s.offset, w.offset) << w.at;
        EXPECT_EQ(s.alloc_offset, w.offset) << w.at;
        EXPECT_EQ(s.avail, w.avail) << w.at;
        EXPECT_EQ(s.cls, 4);
        EXPECT_NE(s.alloc, VK_NULL_HANDLE);
    }
    resolve(lo + 4 * MiB - 16, 32, &ok);   // across a chunk boundary
    EXPECT_EQ(ok, 0);
    VkMemStats st;
    vk_mem_stats(&st);
    EXPECT_EQ(st.physical_pools, 1u);
    vk_pool_fini(p);
}

nvn_mapping_t map_req(pool_t* phys, uint64_t poff, uint64_t voff, uint64_t size)
{
    nvn_mapping_t m{};
    m.physical_pool = phys;
    m.physical_offset = (int64_t)poff;
    m.virtual_offset = (int64_t)voff;
    m.size = size;
    return m;
}

TEST_F(Pools, VirtualPagesInOrderGiveOneSpanUpToTheChunkEnd)
{
    pool_t* ph = init(0x2000000, 10 * MiB, 0x100 | 0x20);
    pool_t* v = init(0x3000000, 2 * MiB, 0x200 | 0x20);
    uint64_t vlo = heap + 0x3000000;
    constexpr uint64_t P = VPAGE_BYTES;
    // Pages 0..7 in order onto physical 0; pages 8..11 onto the last 128 KiB of
    // chunk 0 and the first 128 KiB of chunk 1; page 12 out of order.
    nvn_mapping_t req[] = {
        map_req(ph, 0, 0, 8 * P),
        map_req(ph, 4 * MiB - 2 * P, 8 * P, 4 * P),
        map_req(ph, 6 * MiB, 12 * P, P),
        map_req(ph, 5 * MiB, 13 * P, P),
    };
    ASSERT_EQ(vk_pool_map_virtual(v, 4, req), 1);
    struct Row {
        const char* what;
        uint64_t at, size;
        int ok;
        uint64_t offset, avail;
    } rows[] = {
        {"in-order pages: one span", 0, 8 * P, 1, 0, 8 * P},
        {"inside the run", 3 * P + 5, 16, 1, 3 * P + 5, 5 * P - 5},
        {"up to the chunk end", 8 * P, 2 * P, 1, 4 * MiB - 2 * P, 2 * P},
        {"across the chunk boundary", 9 * P, 2 * P, 0, 0, 0},
        {"after the boundary", 10 * P, 2 * P, 1, 0, 2 * P},
        {"out of order", 12 * P, 2 * P, 0, 0, 0},
        {"out-of-order page alone", 13 * P, P, 1, 1 * MiB, P},
        {"unmapped page", 20 * P, 16, 0, 0, 0},
    };
    for (const Row& r : rows) {
        int ok;
        VkMemSpan s = resolve(vlo + r.at, r.size, &ok);
        EXPECT_EQ(ok, r.ok) << r.what;
        if (!ok)
            continue;
        EXPECT_EQ(s.offset, r.offset) << r.what;
        EXPECT_EQ(s.avail, r.avail) << r.what;
        EXPECT_EQ(s.cls, 4) << r.what;
    }
    uint64_t phys = 0;
    EXPECT_EQ(vk_mem_virt_phys(vlo + 9 * P + 7, &phys), 1);
    EXPECT_EQ(phys, heap + 0x2000000 + 4 * MiB - P + 7);
    // Unmapping a page, then finalizing the physical pool, leaves nothing.
    nvn_mapping_t un = map_req(nullptr, 0, 0, P);
    ASSERT_EQ(vk_pool_map_virtual(v, 1, &un), 1);
    int ok;
    resolve(vlo, 16, &ok);
    EXPECT_EQ(ok, 0);
    vk_pool_fini(ph);
    resolve(vlo + P, 16, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(vk_mem_virt_phys(vlo + P, &phys), 0);
    EXPECT_EQ(phys, 0u);
}

TEST_F(Pools, AMapVirtualRequestNamingNoPhysicalPoolFailsAndKeepsTheEarlierOnes)
{
    pool_t* ph = init(0x2000000, 4 * MiB, 0x100 | 0x20);
    pool_t* ord = init(0x2800000, 1 * MiB);
    pool_t* v = init(0x3000000, 1 * MiB, 0x200 | 0x20);
    nvn_mapping_t req[] = {map_req(ph, 0, 0, VPAGE_BYTES), map_req(ord, 0, VPAGE_BYTES, VPAGE_BYTES),
                           map_req(ph, 0, 2 * VPAGE_BYTES, VPAGE_BYTES)};
    int r = 1;
    std::string log = capture_stderr([&] { r = vk_pool_map_virtual(v, 3, req); });
    EXPECT_EQ(r, 0);
    char want[160];
    snprintf(want, sizeof want, "vk: MapVirtual request 1 names physical pool %p that has no Vulkan memory", (void*)ord);
    EXPECT_EQ(count_in(log, want), 1) << log;
    EXPECT_EQ(count_in(log, "vk: MapVirtual on pool"), 1) << log;
    int ok;
    uint64_t vlo = heap + 0x3000000;
    resolve(vlo, 16, &ok);
    EXPECT_EQ(ok, 1) << "the request before the bad one stays applied";
    resolve(vlo + 2 * VPAGE_BYTES, 16, &ok);
    EXPECT_EQ(ok, 0) << "the request after the bad one is not applied";
    // A page range past the pool's end fails too.
    nvn_mapping_t past = map_req(ph, 0, 15 * VPAGE_BYTES, 2 * VPAGE_BYTES);
    capture_stderr([&] { r = vk_pool_map_virtual(v, 1, &past); });
    EXPECT_EQ(r, 0);
    // And a pool that is not virtual.
    capture_stderr([&] { r = vk_pool_map_virtual(ord, 1, req); });
    EXPECT_EQ(r, 0);
}

TEST_F(Pools, WithPhysicalChunksNotLazyAChunkIsThePoolBackedAtMapVirtual)
{
    setenv("QELT_PHYS_LAZY", "0", 1);
    vk_mem_knobs_read();
    pool_t* ph = init(0x2000000, 6 * MiB, 0x100 | 0x20);
    pool_t* v = init(0x3000000, 1 * MiB, 0x200 | 0x20);
    PoolRec* r = nullptr;
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++)
        if (pool_index.e[i].key == ph)
            r = (PoolRec*)pool_index.e[i].buf;
    plat_mutex_unlock_shared(&pool_lock);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nchunks, 1u);
    EXPECT_EQ(r->chunks[0].alloc, VK_NULL_HANDLE);
    nvn_mapping_t req = map_req(ph, 5 * MiB, 0, 2 * VPAGE_BYTES);
    ASSERT_EQ(vk_pool_map_virtual(v, 1, &req), 1);
    EXPECT_NE(r->chunks[0].alloc, VK_NULL_HANDLE) << "MapVirtual backs the named chunk";
    int ok;
    VkMemSpan s = resolve(heap + 0x3000000, 16, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(s.offset, 5 * MiB);
    EXPECT_EQ(s.avail, 2 * VPAGE_BYTES);
    s = resolve(heap + 0x2000000 + 6 * MiB - 8, 8, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(s.avail, 8u);
}

TEST_F(Pools, TheCensusLineCountsEachPoolInOneGroup)
{
    init(0x100000, 2 * MiB);                       // resolved below: shadowed (lavapipe's default)
    init(0x180000, 1 * MiB);                       // starts inside the first: overlapping
    init(0x400000, 3 * MiB);                       // never resolved: lazy unbacked
    init(0x2000000, 4 * MiB, 0x100 | 0x20);        // physical
    init(0x3000000, 1 * MiB, 0x200 | 0x20);        // virtual
    int ok;
    resolve(heap + 0x100000, 16, &ok);
    ASSERT_EQ(ok, 1);
    std::string log = capture_stderr([] { vk_pool_census_log(); });
    EXPECT_NE(log.find("mem: vram pools: shadowed 1 2 MiB (set up < 1 min 2, < 10 min 0, older 0), imported 0 0 MiB, "
                       "lazy unbacked 2 4 MiB, physical 1 4 MiB, virtual 1 1 MiB; overlapping an earlier pool 1 "
                       "(shadows 0 MiB); retiring 0; initialized again while live"),
              std::string::npos)
        << log;
    // With the index locked the line says so instead of waiting.
    plat_mutex_lock(&pool_lock);
    log = capture_stderr([] { vk_pool_census_log(); });
    plat_mutex_unlock(&pool_lock);
    EXPECT_NE(log.find("mem: vram pools: skipped (the pool index is locked)"), std::string::npos) << log;
}

// ---- the placed map, against a fake placement ---------------------------------------------

// Stands in for VK_EXT_map_memory_placed: the placed map puts a memfd holding
// the memory's bytes at the address; the reserving unmap leaves no-access pages.
struct Fake {
    int fd;
    uint64_t at, len;
};
std::map<VkDeviceMemory, Fake> g_fake;
std::atomic<int> g_window{0};   // 1 while a swap is between its copy and its remap
int g_sleep_ms = 0;
uint64_t g_len;   // bytes of the pool being placed

VkResult fake_map2(VkDevice dev, const VkMemoryMapInfo* mi, void** out)
{
    if (!(mi->flags & VK_MEMORY_MAP_PLACED_BIT_EXT))
        return vkMapMemory(dev, mi->memory, 0, VK_WHOLE_SIZE, 0, out);
    const VkMemoryMapPlacedInfoEXT* pl = (const VkMemoryMapPlacedInfoEXT*)mi->pNext;
    uint64_t at = (uint64_t)pl->pPlacedAddress;
    uint64_t len = g_len;
    void* src = nullptr;
    if (vkMapMemory(dev, mi->memory, 0, VK_WHOLE_SIZE, 0, &src) != VK_SUCCESS)
        return VK_ERROR_MEMORY_MAP_FAILED;
    int fd = memfd_create("fake placed", 0);
    if (fd < 0 || ftruncate(fd, (off_t)len) != 0 || pwrite(fd, src, len, 0) != (ssize_t)len)
        return VK_ERROR_MEMORY_MAP_FAILED;
    vkUnmapMemory(dev, mi->memory);
    g_window = 1;
    usleep(g_sleep_ms * 1000);
    void* p = mmap((void*)at, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    g_window = 0;
    if (p == MAP_FAILED)
        return VK_ERROR_MEMORY_MAP_FAILED;
    g_fake[mi->memory] = Fake{fd, at, len};
    *out = p;
    return VK_SUCCESS;
}

VkResult fake_unmap2(VkDevice dev, const VkMemoryUnmapInfo* ui)
{
    auto it = g_fake.find(ui->memory);
    if (it == g_fake.end()) {
        vkUnmapMemory(dev, ui->memory);
        return VK_SUCCESS;
    }
    Fake f = it->second;
    g_fake.erase(it);
    g_window = 1;
    usleep(g_sleep_ms * 1000);
    void* p = mmap((void*)f.at, f.len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    g_window = 0;
    close(f.fd);
    return p == MAP_FAILED ? VK_ERROR_MEMORY_MAP_FAILED : VK_SUCCESS;
}

struct Placed : Pools {
    void SetUp() override
    {
        Pools::SetUp();
        if (IsSkipped())
            return;
        vk_mem_back_test_placed(fake_map2, fake_unmap2);
    }
    void TearDown() override
    {
        if (getenv("DISPLAY"))
            vk_mem_back_test_placed(nullptr, nullptr);
        Pools::TearDown();
    }
};

TEST_F(Placed, AReleasedPlacedPoolKeepsItsBytes)
{
    uint64_t off = 0x400000, size = 0x30000;
    uint8_t* g = (uint8_t*)(heap + off);
    for (uint64_t i = 0; i < size; i++)
        g[i] = (uint8_t)(i * 7 + 3);
    g_len = size;
    pool_t* p = init(off, size);
    int ok;
    VkMemSpan s = resolve(heap + off + 100, 4, &ok);   // backs the lazy pool
    ASSERT_EQ(ok, 1);
    PoolRec* r = (PoolRec*)s.pool;
    ASSERT_EQ(r->placed, 1);
    EXPECT_EQ(vk_pool_needs_drain(p), 1);
    ASSERT_EQ(g_fake.size(), 1u);
    for (uint64_t i = 0; i < size; i += 4093)
        ASSERT_EQ(g[i], (uint8_t)(i * 7 + 3)) << "the placed map kept the bytes at " << i;
    // Guest writes go to the device memory now.
    g[0x1234] = 0xab;
    uint8_t via = 0;
    ASSERT_EQ(pread(g_fake.begin()->second.fd, &via, 1, 0x1234), 1);
    EXPECT_EQ(via, 0xab);
    vk_pool_fini(p);
    EXPECT_TRUE(g_fake.empty());
    EXPECT_EQ(g[0x1234], 0xab);
    for (uint64_t i = 0; i < size; i += 4093) {
        if (i != 0x1234)
            ASSERT_EQ(g[i], (uint8_t)(i * 7 + 3)) << "the undo kept the bytes at " << i;
    }
    g[5] = 0x77;   // fresh read-write pages
    EXPECT_EQ(g[5], 0x77);
}

// A guest write made between the copy and the remap must reach the pages the
// pool ends up with, both when the map is made and when it is undone.
TEST_F(Placed, AWriteDuringTheSwapOrItsUndoIsNotLost)
{
    setenv("QELT_LAZY_POOLS", "0", 1);
    vk_mem_knobs_read();
    uint64_t off = 0x600000, size = 0x20000;
    volatile uint32_t* w = (volatile uint32_t*)(heap + off + 0x8000);
    *w = 1;
    g_sleep_ms = 100;
    g_len = size;
    auto writer = [&](uint32_t value) {
        return std::thread([=] {
            while (!g_window)
                usleep(100);
            *w = value;
        });
    };
    std::thread t = writer(0xC0FFEE);
    pool_t* p = init(off, size);
    t.join();
    EXPECT_EQ(*w, 0xC0FFEEu) << "a write while the pool was being placed was lost";
    ASSERT_EQ(g_fake.size(), 1u);
    uint32_t dev = 0;
    ASSERT_EQ(pread(g_fake.begin()->second.fd, &dev, 4, 0x8000), 4);
    EXPECT_EQ(dev, 0xC0FFEEu);
    t = writer(0xBEEF);
    vk_pool_fini(p);
    t.join();
    EXPECT_EQ(*w, 0xBEEFu) << "a write while the placed map was undone was lost";
}

}  // namespace
