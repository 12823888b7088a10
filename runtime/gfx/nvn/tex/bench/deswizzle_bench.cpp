// Deswizzle of a block-linear level against memcpy of the same bytes.
//
// Block-linear uploads cut a level into bands of 0x20000 bytes of linear rows
// and deswizzle each band with nvn_deswizzle_rows (on the caller or on the
// texture workers); the band benchmark runs all bands of a level on one
// thread, the whole-level one a single nvn_deswizzle. Both move exactly the
// linear level's bytes, as does the memcpy they are compared with.
//
// The storage is aligned as the layout asks (a texture's storage starts on a
// 512-byte boundary in guest memory) and the linear rows start at a staging
// buffer's start; the "dst16" cases put the rows 16 bytes further, where an
// upload region after a small one may start.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "gfx/nvn/tex/nvn_tex.h"

namespace {

nvn_texdesc desc(uint32_t w, uint32_t h)
{
    nvn_texdesc d{};
    d.target = 1, d.format = 37, d.samples = 1, d.width = w, d.height = h, d.depth = 1, d.levels = 1;
    return d;
}

struct Buf {
    std::unique_ptr<uint8_t, decltype(&free)> mem{nullptr, &free};
    uint8_t* p = nullptr;
    size_t n = 0;
    // n bytes at `offset` from a 4 KiB boundary, filled with `fill`.
    Buf(size_t bytes, size_t offset, uint8_t fill)
        : mem((uint8_t*)aligned_alloc(4096, (bytes + offset + 4095) / 4096 * 4096), &free), n(bytes)
    {
        p = mem.get() + offset;
        memset(mem.get(), fill, bytes + offset);
    }
};

struct Level {
    nvn_texdesc d;
    uint64_t pitch;
    Buf src, dst;
    Level(uint32_t n, size_t dst_offset)
        : d(desc(n, n)), pitch((uint64_t)n * 4), src(storage_size(d), 0, 7), dst(pitch * n, dst_offset, 0)
    {
    }
    static size_t storage_size(const nvn_texdesc& d)
    {
        nvn_texlayout L;
        nvn_tex_layout(&d, &L);
        return L.size;
    }
};

void bands(benchmark::State& s, size_t dst_offset)
{
    Level v((uint32_t)s.range(0), dst_offset);
    uint64_t total = 0;
    nvn_deswizzle_rows(&v.d, 0, 0, nullptr, nullptr, v.pitch, 0, 0, &total);
    const uint64_t band = v.pitch > 0x20000 ? 1 : 0x20000 / v.pitch;
    for (auto _ : s) {
        for (uint64_t r = 0; r < total; r += band)
            if (nvn_deswizzle_rows(&v.d, 0, 0, v.src.p, v.dst.p, v.pitch, r, r + band, nullptr) != 0)
                s.SkipWithError("refused");
        benchmark::DoNotOptimize(v.dst.p);
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)v.dst.n);
}

void BM_deswizzle_rgba8(benchmark::State& s)
{
    Level v((uint32_t)s.range(0), 0);
    for (auto _ : s) {
        if (nvn_deswizzle(&v.d, 0, 0, v.src.p, v.dst.p, v.pitch) != 0)
            s.SkipWithError("refused");
        benchmark::DoNotOptimize(v.dst.p);
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)v.dst.n);
}

void BM_deswizzle_rgba8_bands(benchmark::State& s) { bands(s, 0); }
void BM_deswizzle_rgba8_bands_dst16(benchmark::State& s) { bands(s, 16); }

void BM_swizzle_rgba8(benchmark::State& s)
{
    Level v((uint32_t)s.range(0), 0);
    for (auto _ : s) {
        if (nvn_swizzle(&v.d, 0, 0, v.dst.p, v.pitch, v.src.p) != 0)
            s.SkipWithError("refused");
        benchmark::DoNotOptimize(v.src.p);
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)v.dst.n);
}

void BM_memcpy_same_bytes(benchmark::State& s)
{
    size_t n = (size_t)s.range(0) * 4 * (size_t)s.range(0);
    Buf src(n, 0, 7), dst(n, 0, 0);
    for (auto _ : s) {
        memcpy(dst.p, src.p, n);
        benchmark::DoNotOptimize(dst.p);
    }
    s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)n);
}

}  // namespace

BENCHMARK(BM_deswizzle_rgba8)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK(BM_deswizzle_rgba8_bands)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK(BM_deswizzle_rgba8_bands_dst16)->Arg(1024)->Arg(2048);
BENCHMARK(BM_swizzle_rgba8)->Arg(1024)->Arg(2048);
BENCHMARK(BM_memcpy_same_bytes)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK_MAIN();
