// The SPIR-V patches and fix-ups against a plain copy-and-walk of the same
// module (a new array, each instruction copied by its word count, freed):
// each rewrite should cost at most three times that.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench_comp.h"
#include "bench_frag.h"
#include "bench_vert.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

namespace {

// Borrows a SPIR-V array with static storage, so nothing here frees w. n counts 32-bit words, not
// bytes.
struct Module {
    const char* name;
    const uint32_t* w;
    size_t n;
};
const Module kFrag{"frag", bench_frag, sizeof bench_frag / 4};
const Module kVert{"vert", bench_vert, sizeof bench_vert / 4};
const Module kComp{"comp", bench_comp, sizeof bench_comp / 4};

void copy_and_walk(benchmark::State& st, const Module& m)
{
    for (auto _ : st) {
        uint32_t* out = (uint32_t*)malloc(m.n * 4);
        // The five header words carry no word count, so they are copied apart and the walk starts
        // at index 5.
        memcpy(out, m.w, 5 * 4);
        for (size_t i = 5; i < m.n;) {
            uint32_t wc = m.w[i] >> 16;
            // A zero count would keep i in place for ever, and a count past the end would read
            // beyond the module, so either ends the walk.
            if (!wc || i + wc > m.n)
                break;
            memcpy(&out[i], &m.w[i], wc * 4);
            i += wc;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    st.SetLabel(m.name);
}

template <typename F>
void rewrite(benchmark::State& st, const Module& m, F&& f)
{
    // The result must be a rewrite, not a refusal, or the figure means nothing.
    size_t n = 0;
    // One untimed call first: f hands back a malloc'ed array that the caller frees, or null when
    // it refuses the module.
    uint32_t* once = f(m, &n);
    if (!once) {
        st.SkipWithError("the rewrite does not apply to this module");
        return;
    }
    free(once);
    // Allocation and free stay inside the timed loop, as in copy_and_walk(), so the two figures
    // compare like with like.
    for (auto _ : st) {
        uint32_t* r = f(m, &n);
        benchmark::DoNotOptimize(r);
        free(r);
    }
    st.SetLabel(m.name);
}

// Global because the benchmarks read it after register_all() has returned. Entries 1 and 2 are
// filled to go with the mask 0x6, whose set bits are 1 and 2.
GfxShaderIo g_io[32];

void register_all()
{
    for (const Module* m : {&kFrag, &kVert, &kComp})
        benchmark::RegisterBenchmark((std::string("copy_and_walk/") + m->name).c_str(),
                                     [m](benchmark::State& st) { copy_and_walk(st, *m); });
    // The benchmark runs after this call has ended: m may be held by reference because the modules
    // are globals, but f must be copied.
    auto reg = [](const char* name, const Module& m, auto f) {
        benchmark::RegisterBenchmark((std::string(name) + "/" + m.name).c_str(),
                                     [&m, f](benchmark::State& st) { rewrite(st, m, f); });
    };
    reg("spirv_alpha_test", kFrag, [](const Module& m, size_t* n) { return spirv_alpha_test(m.w, m.n, 4, n); });
    reg("spirv_dual_source", kFrag, [](const Module& m, size_t* n) { return spirv_dual_source(m.w, m.n, n); });
    reg("spirv_rebind", kFrag, [](const Module& m, size_t* n) {
        *n = m.n;
        // No length comes back from this call, so the wrapper reports the input's own length.
        return spirv_rebind(m.w, m.n, 8);
    });
    reg("spirv_set", kFrag, [](const Module& m, size_t* n) {
        *n = m.n;
        return spirv_set(m.w, m.n, 1);
    });
    reg("spirv_depth_minus_w", kVert, [](const Module& m, size_t* n) { return spirv_depth_minus_w(m.w, m.n, n); });
    g_io[1] = GfxShaderIo{2, 2, 0};
    g_io[2] = GfxShaderIo{0, 4, 0};
    reg("spirv_add_outputs", kVert,
        [](const Module& m, size_t* n) { return spirv_add_outputs(m.w, m.n, 0x6, g_io, n); });
    reg("spirv_clamp_shared", kComp, [](const Module& m, size_t* n) {
        uint32_t from, to;
        return spirv_clamp_shared(m.w, m.n, 32768, n, &from, &to);
    });
    reg("spirv_reconverge", kComp, [](const Module& m, size_t* n) { return spirv_reconverge(m.w, m.n, n); });
    // Nothing to fix in a plain module: the walk and the id tables alone.
    benchmark::RegisterBenchmark("spirv_fixup/frag (no fix applies)", [](benchmark::State& st) {
        // Registered without rewrite(), which would skip the benchmark on a null result; free()
        // accepts null.
        size_t n;
        for (auto _ : st) {
            uint32_t* r = spirv_fixup(kFrag.w, kFrag.n, &n);
            benchmark::DoNotOptimize(r);
            free(r);
        }
    });
}

// The comma expression registers everything during static initialisation, before main() runs the
// benchmarks. It stands below the modules and g_io because initialisers run from top to bottom.
const int g_registered = (register_all(), 0);

}  // namespace
BENCHMARK_MAIN();
