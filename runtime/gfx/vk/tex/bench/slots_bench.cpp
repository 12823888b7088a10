// The quick slot lookup: vk_texture_by_id_shared hits under the shared
// texture locks, against the floor it is held to (at most twice): the same
// lookups as reads of an array under one reader-writer lock, one lock round
// trip per lookup on both sides. Prints both times per kIds lookups and
// their ratio. Needs a display for the device (run under Xvfb with lavapipe, as
// test.sh sets up).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <shared_mutex>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex.h"

#include "bench_ratio.h"

namespace {

const int kIds = 256;

void start(void)
{
    static int up = 0;
    if (up)
        return;
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    if (vk_init() != 1)
        rt_fatal("bench: no Vulkan device");
    for (int id = 0; id < kIds; id++) {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.mem = (uint8_t*)(uintptr_t)(0x10000000ull + (uint64_t)id * 0x10000);
        t.d.target = 1;
        t.d.format = 25;
        t.d.width = t.d.height = 16;
        t.d.depth = t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        vk_texture_register(id, &t, nullptr);
        if (!vk_texture_by_id(id, nullptr, nullptr))
            rt_fatal("bench: slot %d has no image", id);
    }
    up = 1;
}

// The floor's table: one reader-writer lock over an array of entries.
std::shared_mutex g_m;
const void* g_table[kIds];

// The product and its floor in one run, each doing kIds lookups with one
// shared-lock round trip per lookup, as the binding-view path takes them.
void BM_SlotLookups(benchmark::State& s)
{
    start();
    auto product = [] {
        for (int id = 0; id < kIds; id++) {
            const VkTexImage* img = nullptr;
            vk_texture_lock_shared();
            int hit = vk_texture_by_id_shared(id, nullptr, nullptr, &img);
            vk_texture_unlock_shared();
            if (!hit)
                rt_fatal("bench: slot %d missed", id);
            benchmark::DoNotOptimize(img);
        }
    };
    auto baseline = [] {
        for (int id = 0; id < kIds; id++) {
            g_m.lock_shared();
            const void* v = g_table[id];
            g_m.unlock_shared();
            benchmark::DoNotOptimize(v);
        }
    };
    bench_against(s, product, baseline);
    s.counters["lookups"] = kIds;
}
BENCHMARK(BM_SlotLookups);

}  // namespace

BENCHMARK_MAIN();
