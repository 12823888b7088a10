// Address resolution over 1000 ordinary pools: an answer from the calling
// thread's cache against the lookup under the pool lock. The records are
// listed directly (buffers are stand-in handles: nothing reaches the device).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "gfx/vk/mem/vk_mem_internal.h"

namespace {

constexpr int kPools = 1000;
constexpr uint64_t kBase = 0x10000000ull, kStride = 0x40000ull, kSize = 0x30000ull;

void list_pools(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    for (int i = 0; i < kPools; i++) {
        PoolRec* r = (PoolRec*)calloc(1, sizeof(PoolRec));
        r->key = (const pool_t*)(uintptr_t)(0x1000 + i);
        r->kind = POOL_KIND_ORDINARY;
        r->flags = 0x4 | 0x20;
        r->lo = kBase + (uint64_t)i * kStride;
        r->size = kSize;
        r->import_lo = r->lo;
        r->import_hi = r->lo + kSize;
        r->buf = (VkBuffer)(uintptr_t)(i + 1);
        pidx_ent e{};
        e.lo = r->lo;
        e.hi = r->lo + r->size;
        e.base = r->lo;
        e.buf = r;
        e.gpu = r->lo;
        e.key = r->key;
        pidx_insert(&pool_index, &e);
    }
    vk_mem_pool_gen_v.fetch_add(1, std::memory_order_seq_cst);
}

// 256 addresses spread over the pools in a fixed shuffled order, each on its
// own cache slot, so that every cached lookup is a hit.
uint64_t g_addr[256];

uint64_t addr_of(uint32_t k)
{
    if (!g_addr[0]) {
        bool taken[512] = {};
        int n = 0;
        for (uint32_t j = 0; n < 256; j++) {
            uint64_t a = kBase + (uint64_t)((j * 7919u) % kPools) * kStride + (j % 16) * 0x1000 + 64;
            uint32_t slot = (uint32_t)(((a >> 12) ^ (a >> 21)) & 511);
            if (!taken[slot]) {
                taken[slot] = true;
                g_addr[n++] = a;
            }
        }
    }
    return g_addr[k];
}

void BM_ResolveCacheHit(benchmark::State& st)
{
    list_pools();
    VkMemSpan s;
    uint32_t k = 0;
    for (uint32_t i = 0; i < 256; i++)   // warm the slots the loop uses
        vk_mem_resolve(addr_of(i), 64, &s);
    for (auto _ : st) {
        vk_mem_resolve(g_addr[k++ & 255], 64, &s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ResolveCacheHit);

// The same hits, 256 per iteration: the loop's own cost spread out.
void BM_ResolveCacheHitBatch(benchmark::State& st)
{
    list_pools();
    VkMemSpan s[4];
    for (uint32_t i = 0; i < 256; i++)
        vk_mem_resolve(addr_of(i), 64, &s[0]);
    for (auto _ : st) {
        for (uint32_t i = 0; i < 256; i++)
            vk_mem_resolve(g_addr[i], 64, &s[i & 3]);
        benchmark::DoNotOptimize(s);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 256);
}
BENCHMARK(BM_ResolveCacheHitBatch);

void BM_ResolveLocked(benchmark::State& st)
{
    list_pools();
    VkMemSpan s;
    uint32_t k = 0;
    // Every pool in turn, a different page each round.
    for (auto _ : st) {
        uint64_t a = kBase + (uint64_t)((k * 7919u) % kPools) * kStride + (k % 48) * 0x1000 + 64;
        k++;
        resolve_locked(a, 64, &s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ResolveLocked);

}  // namespace

BENCHMARK_MAIN();
