// The CPU side of a mirror sync against a memcpy of the whole pool: a 64 MiB
// pool of which 1 % of the pages were written since the last submission. One
// sync is the submission's begin, the first use of the pool (the write watch
// asked over its regions, the changed pages found and queued) and the
// prologue's take of the queued copies. The write watch is the benchmark's
// own (it reports the written pages each time); there is no device, so the
// record's buffers are stand-in handles that nothing records into.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem_internal.h"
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

void BM_MirrorSync(benchmark::State& st)
{
    Setup& s = setup();
    uint64_t queued = 0;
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
    st.counters["ranges"] = benchmark::Counter((double)queued / (double)st.iterations());
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
}
BENCHMARK(BM_MirrorSync);

void BM_MemcpyWholePool(benchmark::State& st)
{
    Setup& s = setup();
    for (auto _ : st) {
        memcpy(s.dst, (const void*)s.heap, kPool);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kPool);
}
BENCHMARK(BM_MemcpyWholePool);

}  // namespace

BENCHMARK_MAIN();
