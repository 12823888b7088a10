// The quick slot lookup: a vk_texture_by_id_shared hit with the shared
// texture locks held, against the floor it is held to (at most twice): a
// shared-lock round trip on a reader-writer lock plus one read of an array
// entry. Needs a display for the device (run under Xvfb with lavapipe, as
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

void BM_TextureByIdSharedHit(benchmark::State& s)
{
    start();
    int id = 0;
    // The replay holds the shared locks over a run of draws.
    vk_texture_lock_shared();
    for (auto _ : s) {
        const VkTexImage* img = nullptr;
        int hit = vk_texture_by_id_shared(id, nullptr, nullptr, &img);
        if (!hit)
            rt_fatal("bench: slot %d missed", id);
        benchmark::DoNotOptimize(img);
        id = (id + 1) & (kIds - 1);
    }
    vk_texture_unlock_shared();
}
BENCHMARK(BM_TextureByIdSharedHit);

// The floor: one shared lock round trip and one array read.
void BM_SharedLockAndArrayRead(benchmark::State& s)
{
    static std::shared_mutex m;
    static const void* table[kIds];
    int id = 0;
    for (auto _ : s) {
        m.lock_shared();
        const void* v = table[id];
        m.unlock_shared();
        benchmark::DoNotOptimize(v);
        id = (id + 1) & (kIds - 1);
    }
}
BENCHMARK(BM_SharedLockAndArrayRead);

}  // namespace

BENCHMARK_MAIN();
