// The descriptor build skip: 10,000 graphics draws whose bindings do not
// change, bound by bind_resources with QELT_BIND_SKIP's mode 1 against 0.
//
// BM_BindUnchanged/skip:S/op:O: per iteration 10,000 calls of bind_resources
// for one pipeline of a vertex and a fragment user bank, the vertex stage's
// driver-constant bank, a storage buffer from its storage table, four
// fragment textures with their sampler and the support buffer (a set written
// with writes, as without update templates); with O = 1 every draw follows a
// binding op that binds the same range again (the bound bytes are compared).
// Counter s_per_draw: binding time per draw (real time). Target: skip 1 at most 0.5x of
// skip 0. Needs a Vulkan device and a display (the environment of test.sh);
// validation stays off.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

constexpr int DRAWS = 10000;
constexpr uint64_t MiB = 1ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
constexpr int NB = 9;

struct State {
    bool up = false;
    std::string skip;
    uint64_t heap = 0, P = 0;
    pool_t pool{};
    tex_t tex[4]{};
    VkExec* ex = nullptr;
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    GfxShaderRes res[NB]{};
    VkPipeBinding pb[NB]{};
    VkPipeInfo info{};
} S;

bool setup()
{
    if (S.up)
        return S.skip.empty();
    S.up = true;
    if (!getenv("DISPLAY")) {
        S.skip = "needs a display and a Vulkan device (the environment of test.sh)";
        return false;
    }
    unsetenv("QELT_VK_VALIDATION");
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    mem_test_modules(kMods, 1);
    mem_init();
    if (mem_set_heap_size(64 * MiB, &S.heap) != 0)
        rt_fatal("bench: no guest heap");
    if (vk_init() != 1)
        rt_fatal("bench: no Vulkan device");
    S.P = S.heap + MiB;
    S.pool.magic = 1;
    S.pool.flags = 0x4 | 0x20;
    S.pool.mem = (uint8_t*)(uintptr_t)S.P;
    S.pool.size = 8 * MiB;
    if (vk_pool_init(&S.pool) != 1)
        rt_fatal("bench: pool_init");
    vk_exec_draw_thread();
    vk_exec_bind_thread();
    limits_init();
    dummies_init();
    for (int i = 0; i < 4; i++) {
        memset(&S.tex[i], 0, sizeof S.tex[i]);
        tex_t& t = S.tex[i];
        t.magic = 1;
        t.pool = &S.pool;
        t.mem = (uint8_t*)(uintptr_t)(S.P + 0x100000 + 0x10000 * (uint64_t)i);
        t.d.target = 1;
        t.d.format = 37;   // RGBA8
        t.d.width = t.d.height = 4;
        t.d.depth = t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        vk_texture_register(10 + i, &t, nullptr);
        vk_upload_begin();
        vk_texture_by_id(10 + i, nullptr, nullptr);
        vk_upload_end();
    }
    samp_par sp;
    memset(&sp, 0, sizeof sp);
    sp.aniso = 1.0f;
    sp.lod_max = 1000.0f;
    vk_sampler_register(3, &sp);

    // kind, stage code, slot, descriptor type of each binding.
    struct B {
        uint8_t kind, stage;
        int slot;
        VkDescriptorType type;
    } bs[NB] = {
        {0, 0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},  {0, 4, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},  {1, 0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
        {2, 4, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER}, {2, 4, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
        {2, 4, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER}, {2, 4, 3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
        {4, 0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
    };
    VkDescriptorSetLayoutBinding lb[NB]{};
    for (int i = 0; i < NB; i++) {
        lb[i].binding = (uint32_t)i;
        lb[i].descriptorType = bs[i].type;
        lb[i].descriptorCount = 1;
        lb[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        S.res[i].slot = (int16_t)bs[i].slot;
        S.res[i].type = 3;
        S.res[i].cbuf_slot = -1;
        S.res[i].samp_slot = -1;
        S.pb[i].binding = (uint16_t)i;
        S.pb[i].stage = bs[i].stage;
        S.pb[i].kind = bs[i].kind;
        S.pb[i].type = bs[i].type;
        S.pb[i].count = 1;
        S.pb[i].stages = lb[i].stageFlags;
        S.pb[i].res = bs[i].kind == 4 ? nullptr : &S.res[i];
    }
    S.res[3].cbuf_slot = 0;
    S.res[3].handle = 0x110 / 4;
    VkDescriptorSetLayoutCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    sci.bindingCount = NB;
    sci.pBindings = lb;
    if (vkCreateDescriptorSetLayout(vk_ctx()->device, &sci, nullptr, &S.sl) != VK_SUCCESS)
        rt_fatal("bench: set layout");
    VkPipelineLayoutCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pci.setLayoutCount = 1;
    pci.pSetLayouts = &S.sl;
    if (vkCreatePipelineLayout(vk_ctx()->device, &pci, nullptr, &S.pl) != VK_SUCCESS)
        rt_fatal("bench: pipeline layout");
    S.info.layout = S.pl;
    S.info.set_layout = S.sl;
    S.info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    S.info.n_bindings = NB;
    S.info.bindings = S.pb;
    S.info.n_sets = 1;

    S.ex = (VkExec*)calloc(1, sizeof(VkExec));
    S.ex->fence = vk_sync_reserve();
    S.ex->ubo[0][0] = p_bind_buf{0, 0, S.P + 0x1000, 256};
    S.ex->ubo[1][0] = p_bind_buf{1, 0, S.P + 0x2000, 256};
    S.ex->ssbo[0][0] = p_bind_buf{0, 0, S.P + 0x3000, 64};
    for (int i = 0; i < 4; i++)
        S.ex->tex[1][i] = (uint64_t)(10 + i) | (3ull << 20);
    S.ex->in_pass = 1;
    S.ex->pass_w = S.ex->pass_h = 64;
    return true;
}

void BM_BindUnchanged(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError(S.skip.c_str());
        return;
    }
    btl->rs.on = (int)state.range(0);
    int op = (int)state.range(1);
    S.ex->cb = vk_upload_begin();
    memset(dtl_b, 0, sizeof *dtl_b);
    bind_resources(S.ex, &S.info);   // the build every later draw repeats
    uint64_t skips0 = bind_stats.bind_skip;
    for (auto _ : state) {
        for (int i = 0; i < DRAWS; i++) {
            if (op)
                bind_gen++;
            bind_resources(S.ex, &S.info);
        }
    }
    vk_upload_end();
    vk_upload_flush(1);
    state.counters["s_per_draw"] =
        benchmark::Counter((double)state.iterations() * DRAWS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["skipped"] = (double)(bind_stats.bind_skip - skips0) / ((double)state.iterations() * DRAWS);
}
BENCHMARK(BM_BindUnchanged)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"skip", "op"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
