// The CPU side of a mirror sync against a memcpy of the whole pool: a 64 MiB
// pool of which 1 % of the pages were written since the last submission. One
// sync is the submission's begin, the first use of the pool (the write watch
// asked over its regions, the changed pages found and queued) and the
// prologue's take of the queued copies. The write watch is the benchmark's
// own (it reports the written pages each time); there is no device, so the
// record's buffers are stand-in handles that nothing records into.
//
// On the path the game takes (the two *Device benchmarks, on lavapipe under
// the display of test.sh; skipped without one): a 64 MiB pool of the guest
// heap mirrored on the device (QELT_MEMORY=mirror), the platform's write
// watch, and 1 % of its pages written by the CPU before each submission
// (outside the timing). BM_MirrorSyncDevice times one submission whose
// replay uses the pool (the sync: the watch asked, the changed pages copied
// by the prologue) until its fence; BM_CopyWholePoolDevice, the plain way of
// the same work, copies the whole pool into a mapped staging buffer and from
// it into a device-local buffer in one submission, until its fence. The
// second prints ratio (sync over whole copy) beside old_ratio (the stand-in
// pair above: BM_MirrorSync over BM_MemcpyWholePool).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <random>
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
#include "gfx/vk/mem/vk_mem_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "platform/platform_mem.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, kPage = 4096, kPool = 64 * MiB;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// The pages written since the last resetting query (1 % of the pool).
std::vector<uint64_t> g_pages;
std::vector<uint8_t> g_pending;   // per entry of g_pages: not yet reported

uint64_t answer(uint64_t a, uint64_t n, uint64_t* out, uint64_t max, int reset)
{
    uint64_t k = 0;
    for (size_t i = 0; i < g_pages.size() && k < max; i++) {
        if (!g_pending[i] || g_pages[i] < a || g_pages[i] >= a + n)
            continue;
        out[k++] = g_pages[i];
        if (reset)
            g_pending[i] = 0;
    }
    return k;
}
uint64_t written(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return answer(a, n, p, max, 1); }
uint64_t peek(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return answer(a, n, p, max, 0); }
int frozen(uint64_t) { return 0; }
int freeze(uint64_t) { return 0; }
const GenWatch kWatch = {written, peek, frozen, freeze};

struct Setup {
    uint64_t heap = 0;
    uint8_t* dst = nullptr;
    PoolRec r{};
    Setup()
    {
        mem_test_modules(kMods, 1);
        mem_init();
        if (mem_set_heap_size(2 * kPool, &heap) != 0)
            abort();
        memset((void*)heap, 0x5A, kPool);
        dst = (uint8_t*)plat_aligned_alloc(kPool, 4096);
        memset(dst, 0, kPool);
        gen_test_watch(&kWatch);
        vk_mirror_on = 1;
        freeze_idle = 0;
        std::mt19937_64 rng(7);
        std::vector<uint8_t> taken(kPool / kPage);
        while (g_pages.size() < kPool / kPage / 100) {
            uint64_t p = rng() % (kPool / kPage);
            if (!taken[p]) {
                taken[p] = 1;
                g_pages.push_back(heap + p * kPage);
            }
        }
        g_pending.assign(g_pages.size(), 0);
        r.kind = POOL_KIND_ORDINARY;
        r.lo = r.import_lo = heap;
        r.size = kPool;
        r.import_hi = heap + kPool;
        r.buf = (VkBuffer)(uintptr_t)0x1000;
        r.mbuf = (VkBuffer)(uintptr_t)0x2000;
        r.mstate = 1;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Mean ns per iteration of each benchmark that ran, for the ratios.
double g_sync_ns, g_memcpy_ns, g_dev_sync_ns;

void BM_MirrorSync(benchmark::State& st)
{
    Setup& s = setup();
    uint64_t queued = 0;
    uint64_t t0 = plat_now_ns();
    for (auto _ : st) {
        std::fill(g_pending.begin(), g_pending.end(), 1);
        vk_texture_new_submit();
        vk_mem_mirror_begin();
        VkMemSpan sp{};
        sp.buffer = s.r.buf;
        sp.pool = &s.r;
        vk_mem_use(&sp);
        queued += (uint64_t)vk_mem_mirror_pending();
        // The prologue takes the queued copies; with the record not live
        // for it, nothing is recorded.
        s.r.mstate = 2;
        vk_mem_mirror_prologue(VK_NULL_HANDLE);
        s.r.mstate = 1;
        benchmark::DoNotOptimize(sp.buffer);
    }
    g_sync_ns = (double)(plat_now_ns() - t0) / (double)st.iterations();
    st.counters["ranges"] = benchmark::Counter((double)queued / (double)st.iterations());
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
}
BENCHMARK(BM_MirrorSync);

void BM_MemcpyWholePool(benchmark::State& st)
{
    Setup& s = setup();
    uint64_t t0 = plat_now_ns();
    for (auto _ : st) {
        memcpy(s.dst, (const void*)s.heap, kPool);
        benchmark::ClobberMemory();
    }
    g_memcpy_ns = (double)(plat_now_ns() - t0) / (double)st.iterations();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
}
BENCHMARK(BM_MemcpyWholePool);

// ---- On the device, with the platform's write watch ---------------------------------------------
struct Dev {
    bool up = false;
    std::string skip;
    uint64_t pool_at = 0;
    pool_t pool{};
    std::vector<uint64_t> pages;   // the pages the CPU writes before each submission
};
Dev D;
thread_local uint64_t t_fence;
uint64_t g_dev_ranges;   // the copies the syncs queued
uint64_t fence_seam(void) { return t_fence; }

// The replay's part of a submission: begin, the pool used, end.
int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    int s = rec_suspend();
    t_fence = fence;
    vk_texture_new_submit();
    vk_mem_mirror_begin();
    VkMemSpan sp{};
    if (vk_mem_resolve(D.pool_at, kPool, &sp) == 1)
        vk_mem_use(&sp);
    g_dev_ranges += (uint64_t)vk_mem_mirror_pending();
    int n = vk_mem_mirror_end(cb, fence);
    t_fence = 0;
    rec_resume(s);
    return 1 + n;
}

bool dev_setup()
{
    if (D.up)
        return D.skip.empty();
    D.up = true;
    if (!getenv("DISPLAY")) {
        D.skip = "needs a display and a Vulkan device (the environment of test.sh)";
        return false;
    }
    Setup& s = setup();   // guest memory; the stand-in's pool is the heap's first half
    gen_test_watch(nullptr);
    setenv("QELT_MEMORY", "mirror", 1);
    setenv("QELT_SHADOW", "0", 1);
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    if (mem_trap_init() != 1 || mem_watch_init() != 1) {
        D.skip = "the platform's write watch is not available";
        return false;
    }
    wb_fence_seam = fence_seam;
    vk_exec_record_seam = record_seam;
    if (vk_init() != 1) {
        D.skip = "no Vulkan device";
        return false;
    }
    D.pool_at = s.heap + kPool;
    memset((void*)D.pool_at, 0x3C, kPool);
    D.pool.magic = 1;
    D.pool.flags = 0x4 | 0x20;   // CPU cached, GPU cached
    D.pool.mem = (uint8_t*)(uintptr_t)D.pool_at;
    D.pool.size = kPool;
    if (vk_pool_init(&D.pool) != 1) {
        D.skip = "the pool could not be made";
        return false;
    }
    for (uint64_t p : g_pages)
        D.pages.push_back(p - s.heap + D.pool_at);
    return true;
}

void cpu_writes(uint8_t v)
{
    for (uint64_t p : D.pages)
        *(volatile uint8_t*)(uintptr_t)(p + 64) = v;
}

void BM_MirrorSyncDevice(benchmark::State& st)
{
    if (!dev_setup()) {
        st.SkipWithError(D.skip.c_str());
        return;
    }
    uint64_t f = vk_sync_submit(nullptr, 0);   // the first use copies the whole pool
    vk_sync_fence_wait(f, 60000000000ull);
    uint64_t ns = 0;
    uint8_t v = 1;
    g_dev_ranges = 0;
    for (auto _ : st) {
        st.PauseTiming();
        cpu_writes(v++);
        st.ResumeTiming();
        uint64_t t0 = plat_now_ns();
        f = vk_sync_submit(nullptr, 0);
        if (vk_sync_fence_wait(f, 60000000000ull) != 1) {
            st.SkipWithError("the submission's fence did not signal");
            return;
        }
        ns += plat_now_ns() - t0;
    }
    g_dev_sync_ns = (double)ns / (double)st.iterations();
    st.counters["ranges"] = (double)g_dev_ranges / (double)st.iterations();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
}
BENCHMARK(BM_MirrorSyncDevice)->UseRealTime();

void BM_CopyWholePoolDevice(benchmark::State& st)
{
    if (!dev_setup()) {
        st.SkipWithError(D.skip.c_str());
        return;
    }
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = kPool;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VkBuffer staging = VK_NULL_HANDLE, local = VK_NULL_HANDLE;
    VmaAllocation sa = nullptr, la = nullptr;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &staging, &sa, &info) != VK_SUCCESS) {
        st.SkipWithError("staging buffer");
        return;
    }
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo li{};
    li.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateBuffer(c->vma, &bi, &li, &local, &la, nullptr) != VK_SUCCESS) {
        vmaDestroyBuffer(c->vma, staging, sa);
        st.SkipWithError("device-local buffer");
        return;
    }
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = c->gfx_family;
    VkCommandPool cpool = VK_NULL_HANDLE;
    vkCreateCommandPool(c->device, &pci, nullptr, &cpool);
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = cpool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(c->device, &cai, &cb);
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    vkCreateFence(c->device, &fci, nullptr, &fence);
    uint8_t v = 1;
    uint64_t ns = 0;
    for (auto _ : st) {
        st.PauseTiming();
        cpu_writes(v++);
        st.ResumeTiming();
        uint64_t t0 = plat_now_ns();
        memcpy(info.pMappedData, (const void*)(uintptr_t)D.pool_at, kPool);
        vmaFlushAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
        VkCommandBufferBeginInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &cbi);
        VkBufferCopy r{0, 0, kPool};
        vkCmdCopyBuffer(cb, staging, local, 1, &r);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        VkResult res = vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        if (res != VK_SUCCESS || vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
            st.SkipWithError("the copy's submission failed");
            break;
        }
        vkResetFences(c->device, 1, &fence);
        ns += plat_now_ns() - t0;
    }
    double whole_ns = (double)ns / (double)st.iterations();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
    if (g_dev_sync_ns > 0 && whole_ns > 0)
        st.counters["ratio"] = g_dev_sync_ns / whole_ns;
    if (g_sync_ns > 0 && g_memcpy_ns > 0)
        st.counters["old_ratio"] = g_sync_ns / g_memcpy_ns;
    vkDeviceWaitIdle(c->device);
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyCommandPool(c->device, cpool, nullptr);
    vmaDestroyBuffer(c->vma, staging, sa);
    vmaDestroyBuffer(c->vma, local, la);
}
BENCHMARK(BM_CopyWholePoolDevice)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (D.up && D.skip.empty()) {
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    }
    return 0;
}
