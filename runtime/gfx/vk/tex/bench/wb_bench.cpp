// The stale query of the guest-read notice, vk_texture_cpu_stale, over
// 10,000 GPU-written mirrored records in the owned list, against the floor it
// is held to (at most twice): std::upper_bound over their sorted storage
// addresses. The records are bare (no image, no device): the query reads
// nothing else of them. Their storage sizes cycle through 16 KiB, 64 KiB,
// 256 KiB and 1 MiB, every 500th is an 8 MiB render target, and each is
// followed by a gap of its own size; the queries are one page each at random
// addresses over the whole span, so about half of them hit.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

constexpr int kRecords = 10000;
constexpr uint64_t kBase = 0x100000000ull;
constexpr int kQueries = 4096;

struct Owned {
    std::vector<Tex*> recs;
    std::vector<uint64_t> addrs;   // sorted
    std::vector<uint64_t> queries;
    uint64_t end = 0;
};

const Owned& owned_records(void)
{
    static Owned o;
    if (!o.recs.empty())
        return o;
    static const uint64_t sizes[] = {16 << 10, 64 << 10, 256 << 10, 1 << 20};
    uint64_t a = kBase;
    tex_lock_excl();
    for (int i = 0; i < kRecords; i++) {
        uint64_t size = i % 500 == 499 ? 8ull << 20 : sizes[i % 4];
        Tex* e = new Tex{};
        e->key.addr = a;
        e->pub.addr = a;
        e->pub.mirrored = 1;
        e->pub.gpu_owned = 1;
        e->gpu_dirty = 1;
        e->t.mem = (uint8_t*)(uintptr_t)a;
        e->t.L.size = size;
        own_add(e);
        o.recs.push_back(e);
        o.addrs.push_back(a);
        a += 2 * size;
    }
    tex_unlock_excl();
    o.end = a;
    std::mt19937_64 rng(7);
    for (int i = 0; i < kQueries; i++)
        o.queries.push_back(kBase + (rng() % (a - kBase)) / 4096 * 4096);
    return o;
}

void BM_TextureCpuStale(benchmark::State& s)
{
    const Owned& o = owned_records();
    size_t q = 0;
    int64_t hits = 0;
    for (auto _ : s) {
        int r = vk_texture_cpu_stale(o.queries[q], 4096);
        benchmark::DoNotOptimize(r);
        hits += r;
        q = (q + 1) & (kQueries - 1);
    }
    s.counters["hit_rate"] = benchmark::Counter((double)hits / (double)s.iterations());
}
BENCHMARK(BM_TextureCpuStale);

// The floor: one binary search over the sorted addresses.
void BM_UpperBoundOverAddresses(benchmark::State& s)
{
    const Owned& o = owned_records();
    size_t q = 0;
    for (auto _ : s) {
        auto it = std::upper_bound(o.addrs.begin(), o.addrs.end(), o.queries[q]);
        benchmark::DoNotOptimize(it);
        q = (q + 1) & (kQueries - 1);
    }
}
BENCHMARK(BM_UpperBoundOverAddresses);

}  // namespace

BENCHMARK_MAIN();
