// The integer-variant rewrites against a plain copy-and-walk of the same
// module (a new array, each instruction copied by its word count, freed): each
// should cost at most three times that. Part of the SPIR-V benchmark binary
// (gfx/vk/pipe/bench).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "bench_img_comp.h"
#include "bench_io_vert.h"
#include "gfx/nvn/host/gfx_shader_internal.h"

namespace {

// Needs n to be at least 5, since the header is copied before any check.
void copy_and_walk(benchmark::State& st, const uint32_t* w, size_t n)
{
    for (auto _ : st) {
        uint32_t* out = (uint32_t*)malloc(n * 4);
        memcpy(out, w, 5 * 4);
        for (size_t i = 5; i < n;) {
            // The high half is the instruction's length in words: 0x00040008 gives 4, so i goes
            // from 5 to 9.
            uint32_t wc = w[i] >> 16;
            // A zero length would loop forever, and one past n would overrun both arrays.
            if (!wc || i + wc > n)
                break;
            memcpy(&out[i], &w[i], wc * 4);
            i += wc;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
}

void BM_copy_and_walk_img(benchmark::State& st) { copy_and_walk(st, bench_img_comp, sizeof bench_img_comp / 4); }
void BM_copy_and_walk_io(benchmark::State& st) { copy_and_walk(st, bench_io_vert, sizeof bench_io_vert / 4); }

void BM_spirv_int_images(benchmark::State& st)
{
    uint64_t n;
    const char* why;
    // An untimed trial with the loop's own arguments, so that a refusal is reported through why
    // instead of being timed as a fast rewrite.
    uint32_t* once = spirv_int_images(bench_img_comp, sizeof bench_img_comp / 4, 0x3, 0xc, &n, &why);
    if (!once) {
        st.SkipWithError(why);
        return;
    }
    free(once);
    for (auto _ : st) {
        uint32_t* r = spirv_int_images(bench_img_comp, sizeof bench_img_comp / 4, 0x3, 0xc, &n, &why);
        benchmark::DoNotOptimize(r);
        // Freed inside the timed loop, as copy_and_walk does, so both sides pay for the release.
        free(r);
    }
}

void BM_spirv_int_io(benchmark::State& st)
{
    uint64_t n;
    // This rewrite gives no reason on null, hence the fixed message below.
    uint32_t* once = spirv_int_io(bench_io_vert, sizeof bench_io_vert / 4, 0x5, 0xa, 1, &n);
    if (!once) {
        st.SkipWithError("the rewrite does not apply to this module");
        return;
    }
    free(once);
    for (auto _ : st) {
        uint32_t* r = spirv_int_io(bench_io_vert, sizeof bench_io_vert / 4, 0x5, 0xa, 1, &n);
        benchmark::DoNotOptimize(r);
        free(r);
    }
}

}  // namespace

// Registered so that each rewrite follows the floor of its own module.
BENCHMARK(BM_copy_and_walk_img);
BENCHMARK(BM_spirv_int_images);
BENCHMARK(BM_copy_and_walk_io);
BENCHMARK(BM_spirv_int_io);
