// A whole load of a three-frame BC7 .zst file from the texture store
// (vk_texpre_load_bc: the file read, the frame walk and the frames
// decompressed in parallel) against one thread's ZSTD_decompress of the same
// frames already in memory (and, for scale, the same after a one-thread
// file read). The goal: the store's load is not slower.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "core/base/host.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kChunk = 4ull << 20;
constexpr uint64_t kSize = 3 * kChunk;   // three frames of 4 MiB of content
constexpr uint64_t kHash = 0x0123456789abcdefull;

std::vector<uint8_t> g_file;
std::string g_dir;

void start(void)
{
    if (!g_dir.empty())
        return;
    char t[] = "/tmp/texpre_bench.XXXXXX";
    if (!mkdtemp(t))
        rt_fatal("bench: no scratch folder");
    g_dir = t;
    // BC7-like data: blocks of mixed entropy, so each frame compresses to about half.
    std::vector<uint8_t> bc(kSize);
    uint32_t x = 1;
    for (uint64_t i = 0; i < kSize; i++) {
        x = x * 1103515245u + 12345u;
        bc[i] = (uint8_t)((x >> 24) & ((i & 15) < 8 ? 0xff : 0x0f));
    }
    for (uint64_t off = 0; off < kSize; off += kChunk) {
        std::vector<uint8_t> z(ZSTD_compressBound(kChunk));
        size_t n = ZSTD_compress(z.data(), z.size(), bc.data() + off, kChunk, 3);
        if (ZSTD_isError(n))
            rt_fatal("bench: zstd failed");
        g_file.insert(g_file.end(), z.begin(), z.begin() + (long)n);
    }
    char path[256];
    snprintf(path, sizeof path, "%s/%016llx.bc7.zst", t, (unsigned long long)kHash);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(g_file.data(), 1, g_file.size(), f) != g_file.size())
        rt_fatal("bench: cannot write %s", path);
    fclose(f);
    setenv("QELT_TEXPRE", t, 1);
    setenv("QELT_TEXPRE_WRITEBACK", "0", 1);
    setenv("QELT_TEXPRE_RECORD", "0", 1);
    if (!vk_texpre_on() || !vk_texpre_has(kHash))
        rt_fatal("bench: the store does not see its file");
}

void BM_StoreLoad(benchmark::State& s)
{
    start();
    std::vector<uint8_t> dst(kSize);
    for (auto _ : s) {
        if (!vk_texpre_load_bc(kHash, 1, dst.data(), kSize))
            s.SkipWithError("load failed");
        benchmark::DoNotOptimize(dst.data());
    }
    s.SetBytesProcessed((int64_t)(s.iterations() * kSize));
}
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneThreadZstd(benchmark::State& s)
{
    start();
    std::vector<uint8_t> dst(kSize);
    for (auto _ : s) {
        size_t r = ZSTD_decompress(dst.data(), kSize, g_file.data(), g_file.size());
        if (ZSTD_isError(r) || r != kSize)
            s.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(dst.data());
    }
    s.SetBytesProcessed((int64_t)(s.iterations() * kSize));
}
BENCHMARK(BM_OneThreadZstd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the file read first, as a one-thread whole load would do it.
void BM_OneThreadReadAndZstd(benchmark::State& s)
{
    start();
    std::vector<uint8_t> dst(kSize);
    char path[256];
    snprintf(path, sizeof path, "%s/%016llx.bc7.zst", g_dir.c_str(), (unsigned long long)kHash);
    for (auto _ : s) {
        uint64_t n = 0;
        uint8_t* src = plat_file_read(path, &n);
        size_t r = src ? ZSTD_decompress(dst.data(), kSize, src, (size_t)n) : 0;
        free(src);
        if (ZSTD_isError(r) || r != kSize)
            s.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(dst.data());
    }
    s.SetBytesProcessed((int64_t)(s.iterations() * kSize));
}
BENCHMARK(BM_OneThreadReadAndZstd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
