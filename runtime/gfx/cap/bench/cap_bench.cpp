// The capture's two costly steps against their plain forms:
// - cap_out of 1 GiB of page-like data (a quarter of each page patterned,
//   the rest zero) against libzstd's one-shot compression of the same
//   buffer at the same level and worker count (target: at most 1.25 times);
// - cap_mem_delta over a 1 GiB guest heap with 1 % of its pages changed
//   against one thread's memcpy of the whole heap (target: at most 0.67
//   times).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zstd.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30, kPage = 4096;

// Writes only the first 1024 bytes of each page, so the zero remainder comes from the caller: the
// buffer must be zeroed already. n must be a multiple of kPage, since a shorter last page would
// still get its 1024 bytes.
void fill_pages(uint8_t* p, uint64_t n)
{
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t at = 0; at < n; at += kPage)
        for (uint64_t i = 0; i < kPage / 4; i += 8) {
            // An xorshift step. Each of the three shifts is reversible, so a nonzero seed never
            // reaches zero, where the sequence would stay stuck. The fixed seed gives the same
            // bytes in every run.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            // Clears every other byte, so half of each patterned word is zero and the data stays
            // partly compressible.
            uint64_t v = x & 0x00FF00FF00FF00FFull;
            memcpy(p + at + i, &v, 8);
        }
}

// Built once, on the first call, and kept for the life of the process, so both compression
// benchmarks read the same bytes and the filling stays out of their timed loops. Null when the
// allocation fails.
uint8_t* page_data()
{
    static uint8_t* d = nullptr;
    if (!d) {
        d = (uint8_t*)calloc(1, kGiB);
        if (d)
            fill_pages(d, kGiB);
    }
    return d;
}

std::string scratch(const char* name)
{
    char dir[1024];
    if (!plat_temp_dir(dir, sizeof dir))
        snprintf(dir, sizeof dir, "/tmp");
    return std::string(dir) + "/" + name;
}

void BM_cap_out_1GiB(benchmark::State& st)
{
    uint8_t* d = page_data();
    if (!d)
        return st.SkipWithError("no memory for 1 GiB");
    std::string path = scratch("qelt-cap-bench.zst");
    for (auto _ : st) {
        CapOut* o = cap_out_open(path.c_str());
        // A "mem" payload starts with address and length. The address is 0 because this buffer is
        // not guest memory and the file is never replayed.
        uint64_t head[2] = {0, kGiB};
        cap_out(o, CAP_MEM, head, sizeof head, d, kGiB);
        cap_out_close(o);
    }
    plat_file_delete(path.c_str());
    st.SetBytesProcessed((int64_t)(st.iterations() * kGiB));
}

void BM_zstd_level1_6_workers_1GiB(benchmark::State& st)
{
    uint8_t* d = page_data();
    // With room for the worst case, one ZSTD_compress2 call can finish the whole frame.
    size_t cap = ZSTD_compressBound(kGiB);
    uint8_t* out = (uint8_t*)malloc(cap);
    if (!d || !out)
        return st.SkipWithError("no memory for 1 GiB");
    ZSTD_CCtx* z = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(z, ZSTD_c_nbWorkers, 6);
    std::string path = scratch("qelt-zstd-bench.zst");
    for (auto _ : st) {
        size_t n = ZSTD_compress2(z, out, cap, d, kGiB);
        // Writing the file is timed as well, because cap_out also writes its output to disk.
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(out, 1, n, f);
            fclose(f);
        }
    }
    plat_file_delete(path.c_str());
    ZSTD_freeCCtx(z);
    free(out);
    st.SetBytesProcessed((int64_t)(st.iterations() * kGiB));
}

// Sets up guest memory on the first call only; the delta and memcpy benchmarks then share the
// heap. Returns 0 when the heap cannot be made, which the callers turn into a skipped benchmark.
uint64_t heap_1GiB()
{
    static uint64_t heap = 0;
    static const RtLoaded mods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
    if (!heap) {
        mem_test_modules(mods, 1);
        mem_init();
        if (mem_set_heap_size(kGiB, &heap) != 0)
            return 0;
        fill_pages((uint8_t*)(uintptr_t)heap, kGiB);
    }
    return heap;
}

void BM_cap_mem_delta_1GiB_1pct(benchmark::State& st)
{
    uint64_t heap = heap_1GiB();
    if (!heap)
        return st.SkipWithError("no 1 GiB guest heap");
    std::string path = scratch("qelt-delta-bench.zst");
    CapOut* o = cap_out_open(path.c_str());
    // The first delta writes every non-zero page, so it has to happen before the timed loop.
    cap_mem_delta(o);  // the snapshot
    uint64_t round = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // Every 100th page, starting one page later each round: of 262,144 pages, round 0 changes
        // 0, 100, 200 and so on (2,622 pages), round 1 changes 1, 101, 201. Adding one always
        // alters the byte, so each page picked differs from its state at the previous delta.
        for (uint64_t p = round++ % 100; p < kGiB / kPage; p += 100)
            ((uint8_t*)(uintptr_t)heap)[p * kPage + 8]++;
        st.ResumeTiming();
        cap_mem_delta(o);
    }
    cap_out_close(o);
    plat_file_delete(path.c_str());
    st.SetBytesProcessed((int64_t)(st.iterations() * kGiB));
}

void BM_memcpy_1GiB_one_thread(benchmark::State& st)
{
    uint64_t heap = heap_1GiB();
    uint8_t* to = (uint8_t*)malloc(kGiB);
    if (!heap || !to)
        return st.SkipWithError("no memory for 1 GiB");
    // Touches the whole destination first, so the page faults of a fresh allocation are not
    // charged to the first timed memcpy.
    memset(to, 1, kGiB);
    for (auto _ : st) {
        memcpy(to, (const void*)(uintptr_t)heap, kGiB);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    free(to);
    st.SetBytesProcessed((int64_t)(st.iterations() * kGiB));
}

}  // namespace

// Wall time is what counts here: the worker threads do the compression, and the main thread's CPU
// time would leave them out.
BENCHMARK(BM_cap_out_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_zstd_level1_6_workers_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cap_mem_delta_1GiB_1pct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_memcpy_1GiB_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_MAIN();
