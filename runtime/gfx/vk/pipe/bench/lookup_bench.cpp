// A draw-time pipeline lookup that hits, against a std::unordered_map keyed
// by the same 440-byte keys: both fill the key from the draw's state, hash it
// and look it up under a lock; the goal is at most the map's time. A table of
// 2000 pipelines (no device needed: the entries hold no pipeline).
#include <benchmark/benchmark.h>
#include <string.h>

#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gfx/nvn/host/gfx.h"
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

constexpr int N = 2000;
BenchShader g_vs[N], g_fs{0, 0xFF};

VkPipeState state_of(int i)
{
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = reinterpret_cast<const GfxShader*>(&g_vs[i]);
    s.fs = reinterpret_cast<const GfxShader*>(&g_fs);
    s.color_fmt[0] = 37;
    s.depth_fmt = 51;
    return s;
}

using KeyBytes = std::array<uint8_t, sizeof(GKey)>;
struct KeyHash {
    size_t operator()(const KeyBytes& k) const
    {
        return std::hash<std::string_view>()(std::string_view((const char*)k.data(), k.size()));
    }
};
std::unordered_map<KeyBytes, void*, KeyHash> g_map;
std::mutex g_map_lock;

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    pipe_shader_query = {inputs, outputs, no_mesh, no_mesh};
    g_pipe.ready = 1;   // the decisions stay those of no optional feature
    for (int i = 0; i < N; i++) {
        g_vs[i] = {0x3, 0};
        VkPipeState s = state_of(i);
        GKey k;
        gkey_fill(&s, &k);
        pipe_add(&k, sizeof k, key_hash(&k, sizeof k), VK_NULL_HANDLE, nullptr, nullptr,
                 VK_PIPELINE_BIND_POINT_GRAPHICS, 0);
        KeyBytes b;
        memcpy(b.data(), &k, sizeof k);
        g_map.emplace(b, &g_vs[i]);
    }
}

void BM_PipeLookupHit(benchmark::State& st)
{
    setup();
    std::vector<VkPipeState> ss;
    for (int i = 0; i < 64; i++)
        ss.push_back(state_of(i * 31 % N));
    size_t i = 0;
    for (auto _ : st) {
        const VkPipeInfo* info;
        int pending;
        benchmark::DoNotOptimize(pipe_graphics(&ss[i++ & 63], &info, 0, &pending, 0, 0));
    }
    if (g_pipe.stats.hits == 0)
        st.SkipWithError("no hits");
}
BENCHMARK(BM_PipeLookupHit);

void BM_UnorderedMapSameKeys(benchmark::State& st)
{
    setup();
    std::vector<VkPipeState> ss;
    for (int i = 0; i < 64; i++)
        ss.push_back(state_of(i * 31 % N));
    size_t i = 0;
    for (auto _ : st) {
        GKey k;
        gkey_fill(&ss[i++ & 63], &k);
        KeyBytes b;
        memcpy(b.data(), &k, sizeof k);
        std::lock_guard<std::mutex> g(g_map_lock);
        auto it = g_map.find(b);
        benchmark::DoNotOptimize(it == g_map.end() ? nullptr : it->second);
    }
}
BENCHMARK(BM_UnorderedMapSameKeys);

}  // namespace

BENCHMARK_MAIN();
