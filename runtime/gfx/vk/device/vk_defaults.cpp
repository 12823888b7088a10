// Default memory sizes derived from the GPU's memory (MiB unless said).
#include <math.h>

#include "gfx/vk/device/vk.h"

namespace {
// down(1000, 256) is 768 and up(1000, 256) is 1024. m must not be 0.
uint64_t down(uint64_t v, uint64_t m) { return v / m * m; }
uint64_t up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }
} // namespace

// A discrete GPU with 8192 MiB gives 8192 * 5 / 14 = 2925, rounded down to 2816. The result never
// passes 3072.
uint64_t vk_default_sparse_mib(int discrete, int amd, uint64_t vram, uint64_t cap)
{
    uint64_t v;
    if (discrete) {
        v = down(vram >= 7000 ? vram * 5 / 14 : vram / 4, 256);
        uint64_t lo = vram >= 3072 ? 768 : 256;
        if (v < lo)
            v = lo;
    } else {
        if (amd)
            return 768;
        v = down(cap / 4, 256);
        if (v < 768)
            v = 768;
    }
    return v > 3072 ? 3072 : v;
}

// 16384 MiB of RAM gives 6553, rounded down to 6400; 8192 gives 3072, lifted to 4096. The
// carve-out is added on top.
uint64_t vk_default_mem_limit_mib(uint64_t ram, uint64_t carve_out)
{
    uint64_t share = down(2 * ram / 5, 256);
    return carve_out + (share > 4096 ? share : 4096);
}

uint32_t vk_default_tex_pool_blocks(int discrete, uint64_t vram)
{
    if (!discrete || !vram)
        return 0;
    // One block per started 512 MiB, at most 8: 2048 MiB gives 4.
    uint64_t b = (vram + 511) / 512;
    return (uint32_t)(b > 8 ? 8 : b);
}

uint32_t vk_tex_pool_fit_blocks(uint32_t want, uint64_t budget, uint64_t usage)
{
    // Tested first, because the unsigned subtraction below would wrap.
    if (usage >= budget)
        return 0;
    uint64_t b = (budget - usage) / 256;
    return (uint32_t)(b < want ? b : want);
}

uint64_t vk_default_rt_reserve_mib(uint64_t heap)
{
    if (heap < 512)
        return 0;
    uint64_t v = up((heap + 15) / 16, 32);
    return v > 512 ? 512 : v;
}

uint64_t vk_default_rt_block_mib(int discrete) { return discrete ? 64 : 32; }

// 1080 lines at 16:9 give a = 1 and about 397.02, so 398, rounded up to 448. A heap of 1024 MiB
// caps that at 256.
uint64_t vk_default_rt_early_mib(uint32_t lines, uint32_t aspect_w, uint32_t aspect_h, uint64_t heap)
{
    if (!lines)
        return 0;
    double a = aspect_w && aspect_h ? (double)aspect_w / aspect_h * 9.0 / 16.0 : 1.0;
    if (a < 1.0)
        a = 1.0 / a;
    double l = lines / 1000.0;
    uint64_t v = up((uint64_t)ceil(1.25 * (202.0 * l * l * a + 82.0)), 64);
    uint64_t cap = down(heap / 4, 64);
    return v > cap ? cap : v;
}

uint32_t vk_default_tex_drop(int discrete, uint64_t vram) { return discrete && vram >= 1 && vram <= 5119 ? 1 : 0; }
