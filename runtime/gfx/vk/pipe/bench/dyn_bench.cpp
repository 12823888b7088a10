// The dynamic state of a draw whose state did not change, against a plain
// comparison of two states: the goal is at most twice the comparison. Runs on
// the machine's Vulkan device (a display for the GPU choice), with every
// optional dynamic state on, two colour targets and dynamic vertex input.
#include <benchmark/benchmark.h>
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

namespace {

struct BenchShader {
    uint32_t in_mask, out_mask;
};
uint32_t inputs(const GfxShader* s, GfxShaderIo* io)
{
    if (io)
        memset(io, 0, 32 * sizeof *io);
    return reinterpret_cast<const BenchShader*>(s)->in_mask;
}
uint32_t outputs(const GfxShader* s, GfxShaderIo* io)
{
    if (io)
        memset(io, 0, 32 * sizeof *io);
    return reinterpret_cast<const BenchShader*>(s)->out_mask;
}
int no_mesh(const GfxShader*) { return 0; }

BenchShader g_vs{0x3, 0}, g_fs{0, 0xFF};

// Two equal states of a typical draw.
void states(VkPipeState* a, VkPipeState* b)
{
    vk_pipe_state_defaults(a);
    a->vs = reinterpret_cast<const GfxShader*>(&g_vs);
    a->fs = reinterpret_cast<const GfxShader*>(&g_fs);
    a->color_fmt[0] = a->color_fmt[1] = 37;
    a->depth_fmt = 51;
    a->color |= 1;
    a->ds |= 1;
    a->vattr[0] = 46;
    a->vattr[1] = 37 | 16u << 8 | 1u << 27;
    a->vstream[0] = {32, 0};
    a->vstream[1] = {4, 1};
    *b = *a;
}

int ready()
{
    static int ok = -1;
    if (ok < 0) {
        ok = vk_init();
        pipe_shader_query = {inputs, outputs, no_mesh, no_mesh};
        g_pipe.dyn_vi = g_pipe.dyn_clamp = g_pipe.dyn_poly = g_pipe.dyn_blend_en = g_pipe.dyn_blend_eq = g_pipe.dyn_wmask = g_pipe.dyn_a2c = 1;
        g_pipe.f_depth_clamp = g_pipe.f_fill_non_solid = g_pipe.f_dual_src = 1;
    }
    return ok;
}

void BM_SetDynamicUnchangedDraw(benchmark::State& st)
{
    if (!ready()) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    VkPipeState s, last;
    states(&s, &last);
    for (auto _ : st) {
        vk_pipeline_set_dynamic(VK_NULL_HANDLE, &s, &last);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetDynamicUnchangedDraw);

// For comparison: states that differ only where no dynamic state looks (the
// draw preparation's y_flip), which takes the field-by-field path.
void BM_SetDynamicFieldByField(benchmark::State& st)
{
    if (!ready()) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    VkPipeState s, last;
    states(&s, &last);
    last.y_flip = 1;
    for (auto _ : st) {
        vk_pipeline_set_dynamic(VK_NULL_HANDLE, &s, &last);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetDynamicFieldByField);

void BM_MemcmpTwoStates(benchmark::State& st)
{
    VkPipeState a, b;
    states(&a, &b);
    for (auto _ : st) {
        benchmark::DoNotOptimize(memcmp(&a, &b, sizeof a));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcmpTwoStates);

}  // namespace

BENCHMARK_MAIN();
