// The shadow copy-in of written pages (guest memory into a host shadow, page
// by page past the read-trap check) against memcpy of the same pages. Guest
// memory is a 64 MiB heap; the shadow is plain host memory (no device).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem_internal.h"
#include "platform/platform_mem.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct Guest {
    uint64_t heap = 0;
    uint8_t* shadow = nullptr;
    PoolRec r{};
    Guest()
    {
        mem_test_modules(kMods, 1);
        mem_init();
        if (mem_set_heap_size(64 * MiB, &heap) != 0)
            abort();
        mem_trap_init();
        shadow = (uint8_t*)plat_aligned_alloc(16 * MiB, 4096);
        memset(shadow, 0, 16 * MiB);
        for (uint64_t i = 0; i < 16 * MiB; i += 64)
            ((uint8_t*)heap)[i] = (uint8_t)(i >> 6);
        r.import_lo = heap;
        r.import_hi = heap + 16 * MiB;
        r.smap = shadow;
    }
};

Guest& guest()
{
    static Guest g;
    return g;
}

void BM_ShadowCopyIn(benchmark::State& st)
{
    Guest& g = guest();
    uint64_t n = (uint64_t)st.range(0) << 10;
    for (auto _ : st) {
        shadow_copy(&g.r, g.heap, g.heap + n, 0, nullptr);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}
BENCHMARK(BM_ShadowCopyIn)->Arg(64)->Arg(4096)->Arg(16384)->ArgName("KiB");

void BM_MemcpySamePages(benchmark::State& st)
{
    Guest& g = guest();
    uint64_t n = (uint64_t)st.range(0) << 10;
    for (auto _ : st) {
        memcpy(g.shadow, (const void*)g.heap, n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}
BENCHMARK(BM_MemcpySamePages)->Arg(64)->Arg(4096)->Arg(16384)->ArgName("KiB");

}  // namespace

BENCHMARK_MAIN();
