// The uniform snapshot's two hot steps against their plain counterparts: the
// radix sort of 10^4 collected ranges against std::sort of the same ranges,
// and the fill of regions from guest memory (a 64 MiB heap, no device), on
// one thread and in slices on the texture workers as the snapshot runs it,
// against memcpy of the same bytes, region by region and as one block; and
// lookups in the order draws bind blocks from a ring (each the next 256 bytes,
// through the regions of the fill's layout) against a binary search for each.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_usnap.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// A frame's bindings: uniform blocks of 64 B to 4 KiB, 256-byte aligned,
// scattered over 64 MiB of pools, in binding (not address) order.
std::vector<Rng> frame_ranges(int n)
{
    std::mt19937_64 rng(5);
    std::vector<Rng> v(n);
    for (Rng& r : v) {
        uint64_t lo = 0x2000000000ull + (rng() % (64 * MiB)) / 256 * 256;
        r = {lo, lo + 64 + rng() % 4032};
    }
    return v;
}

void BM_UsnapRadixSort(benchmark::State& st)
{
    std::vector<Rng> in = frame_ranges((int)st.range(0)), v(in.size());
    for (auto _ : st) {
        memcpy(v.data(), in.data(), in.size() * sizeof(Rng));
        usnap_sort(v.data(), (int)v.size());
        benchmark::DoNotOptimize(v.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_UsnapRadixSort)->Arg(10000);

void BM_StdSortSameRanges(benchmark::State& st)
{
    std::vector<Rng> in = frame_ranges((int)st.range(0)), v(in.size());
    for (auto _ : st) {
        memcpy(v.data(), in.data(), in.size() * sizeof(Rng));
        std::sort(v.begin(), v.end(), [](const Rng& a, const Rng& b) { return a.lo < b.lo; });
        benchmark::DoNotOptimize(v.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_StdSortSameRanges)->Arg(10000);

// Regions as the merge lays them out: guest ranges over the heap, packed at
// 256-byte steps in the arena.
struct Fill {
    uint64_t heap = 0;
    std::vector<Reg> reg;
    uint8_t* arena = nullptr;
    uint64_t bytes = 0, span = 0;
    Fill()
    {
        mem_test_modules(kMods, 1);
        mem_init();
        if (mem_set_heap_size(64 * MiB, &heap) != 0)
            abort();
        mem_trap_init();
        std::mt19937_64 rng(9);
        uint64_t at = heap, off = 0;
        while (off < 8 * MiB) {
            uint64_t n = 256 + rng() % 3840;
            reg.push_back({at, at + n, off, UINT64_MAX});
            bytes += n;
            off += (n + 255) / 256 * 256;
            at += (n + 255) / 256 * 256 + 256 * (rng() % 4);
        }
        span = at - heap;
        arena = (uint8_t*)aligned_alloc(4096, (off + 4095) / 4096 * 4096);
        memset((void*)(uintptr_t)heap, 0x5a, span);
        memset(arena, 0, off);
    }
};

Fill& fill()
{
    static Fill f;
    return f;
}

void BM_UsnapFill(benchmark::State& st)
{
    Fill& f = fill();
    for (auto _ : st) {
        usnap_fill(f.reg.data(), (int)f.reg.size(), f.arena, nullptr);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)f.bytes);
}
BENCHMARK(BM_UsnapFill);

// The fill as the snapshot runs it for a frame of thousands of ranges: the
// regions in slices on the texture workers.
struct FillPar {
    const Reg* reg;
    int n, slices;
    uint8_t* dst;
};
void fill_slice(void* ctx, uint32_t k)
{
    FillPar* f = (FillPar*)ctx;
    int a = (int)((int64_t)f->n * k / f->slices), b = (int)((int64_t)f->n * (k + 1) / f->slices);
    usnap_fill(f->reg + a, b - a, f->dst, nullptr);
}

void BM_UsnapFillInSlices(benchmark::State& st)
{
    Fill& f = fill();
    FillPar fp{f.reg.data(), (int)f.reg.size(), std::min(2 * tex_par_threads(), 16), f.arena};
    for (auto _ : st) {
        tex_par_for(fp.slices, fill_slice, &fp);
        benchmark::ClobberMemory();
    }
    st.counters["slices"] = fp.slices;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)f.bytes);
}
BENCHMARK(BM_UsnapFillInSlices)->UseRealTime();

void BM_MemcpySameRegions(benchmark::State& st)
{
    Fill& f = fill();
    for (auto _ : st) {
        for (const Reg& r : f.reg)
            memcpy(f.arena + r.off, (const void*)(uintptr_t)r.lo, r.hi - r.lo);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)f.bytes);
}
BENCHMARK(BM_MemcpySameRegions);

void BM_MemcpyOneBlockOfTheSameBytes(benchmark::State& st)
{
    Fill& f = fill();
    for (auto _ : st) {
        memcpy(f.arena, (const void*)(uintptr_t)f.heap, f.bytes);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)f.bytes);
}
BENCHMARK(BM_MemcpyOneBlockOfTheSameBytes);

// ---- Lookups ----------------------------------------------------------------------------
uint64_t pos_zero(void) { return 0; }

// The blocks a frame's draws bind one after another, 256 bytes each, over the
// fill's regions (some in the gaps between them: refused).
struct Walk {
    std::vector<uint64_t> addr;
    Walk()
    {
        Fill& f = fill();
        for (uint64_t a = f.heap; a + 256 <= f.heap + f.span; a += 256)
            addr.push_back(a);
    }
};

// The product's lookup for each block of a walk, over the fill's regions.
template <class W>
void find_blocks(benchmark::State& st)
{
    Fill& f = fill();
    W w;
    usnap_pos = pos_zero;
    usnap_test_regions(f.reg.data(), (int)f.reg.size(), (VkBuffer)(uintptr_t)0x100, 1);
    uint64_t served = 0;
    for (auto _ : st) {
        for (uint64_t a : w.addr) {
            VkDescriptorBufferInfo out;
            served += (uint64_t)vk_usnap_find(a, 256, 256, &out);
            benchmark::DoNotOptimize(out);
        }
    }
    usnap_test_regions(nullptr, 0, VK_NULL_HANDLE, 0);
    st.counters["served"] = (double)served / (double)(st.iterations() * w.addr.size());
    st.SetItemsProcessed((int64_t)(st.iterations() * w.addr.size()));
}

void BM_UsnapFindNextBlocks(benchmark::State& st) { find_blocks<Walk>(st); }
BENCHMARK(BM_UsnapFindNextBlocks);

// Three uniform streams a draw binds from different parts of the fill (its
// slots), each walking its next blocks: the walk's blocks dealt out in turn
// from three starts a third of the way apart.
struct Streams {
    std::vector<uint64_t> addr;
    Streams()
    {
        Walk w;
        size_t third = w.addr.size() / 3;
        for (size_t k = 0; k < third; k++)
            for (size_t s = 0; s < 3; s++)
                addr.push_back(w.addr[s * third + k]);
    }
};

void BM_UsnapFindThreeStreams(benchmark::State& st) { find_blocks<Streams>(st); }
BENCHMARK(BM_UsnapFindThreeStreams);

// The plain way: a binary search of the regions for each block of a walk,
// then the same checks (range, alignment, drop point).
template <class W>
void search_blocks(benchmark::State& st)
{
    Fill& f = fill();
    W w;
    const std::vector<Reg>& reg = f.reg;
    uint64_t served = 0;
    for (auto _ : st) {
        for (uint64_t a : w.addr) {
            VkDescriptorBufferInfo out;
            auto it = std::upper_bound(reg.begin(), reg.end(), a, [](uint64_t x, const Reg& r) { return x < r.hi; });
            int ok = it != reg.end() && it->lo <= a && 256 <= it->hi - a && (it->off + a - it->lo) % 256 == 0 &&
                     pos_zero() < it->drop_at;
            if (ok) {
                out.buffer = (VkBuffer)(uintptr_t)0x100;
                out.offset = it->off + a - it->lo;
                out.range = 256;
            }
            served += (uint64_t)ok;
            benchmark::DoNotOptimize(out);
        }
    }
    st.counters["served"] = (double)served / (double)(st.iterations() * w.addr.size());
    st.SetItemsProcessed((int64_t)(st.iterations() * w.addr.size()));
}

void BM_SearchSameBlocks(benchmark::State& st) { search_blocks<Walk>(st); }
BENCHMARK(BM_SearchSameBlocks);

// The plain way for the three streams' blocks.
void BM_SearchThreeStreams(benchmark::State& st) { search_blocks<Streams>(st); }
BENCHMARK(BM_SearchThreeStreams);

}  // namespace

BENCHMARK_MAIN();
