// "--probe-vkmem": the state its sections share. The mode runs once on the
// thread that entered it; only the band items of the row check and the
// worker-pool ASTC decode run on the texture workers, and they touch no state
// declared here. Private to the self-test folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gfx/nvn/api/nvn_obj.h"

// The mode's one test-data generator (xorshift, seed 0x9e3779b97f4a7c15): each
// draw yields bits 32..39 of the new state. Every section draws from it in the
// order the sections run.
extern uint64_t vkm_rng;
inline uint8_t rnd8(void)
{
    uint64_t x = vkm_rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    vkm_rng = x;
    return (uint8_t)(x >> 32);
}
inline void rnd_fill(uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = rnd8();
}

// The counters of the summary lines.
extern uint32_t g_cases, g_astc_blocks;
extern uint32_t n_mapped, n_supported, n_unsupported, n_unmapped, n_fallback;
extern uint32_t g_gpu_checks;
extern uint64_t g_gpu_seen, g_rf_seen[2];

// The probe's own model of the block-linear layout (independent of the
// texture code it checks): the size of a surface, and the surface written
// from linear rows of row_bytes bytes (rows per slice, slices); bytes of a GOB
// beyond the row, the last row or the last slice are left as they are.
uint64_t bl_size(uint64_t row_bytes, uint32_t rows, uint32_t slices, unsigned th, unsigned td);
void ref_swizzle(const uint8_t* lin, uint8_t* bl, uint64_t row_bytes, uint32_t rows, uint32_t slices, unsigned th,
                 unsigned td);

// A failure line: "probe-vkmem: FAIL " and the detail, then a newline.
void vkm_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A pool record as the game's would be (magic "POOL", no host record).
pool_t vkm_pool(uint32_t flags, uint64_t mem, uint64_t size, uint64_t game_mem, uint64_t span);

// The sections: each prints one line for its first failure and answers 1, or
// answers 0. Decoder and sparse-granularity checks (CPU part), format census
// and the memory-priority rules (after the device exists), the GPU part.
int test_astc(void);
int test_granularity(void);
int test_formats(void);
int test_mem_prio_rules(void);
int test_gpu(void);

// The memory checks of the GPU part (vkmem_probe_mem.cpp), in the order
// test_gpu runs them: memory priority; import, write watch and generations
// on the CPU-visible pool p1; file reads into p1; virtual pages over a
// physical pool; the shadow merge on p1 (with shadows); the frozen imported
// region of the heap's top 16 MiB; the submit captures on p1 (with shadows
// and QELT_SHADOW_SUBMIT=1). Same convention as the sections above.
int test_priority(void);
int test_import(pool_t* p1);
int test_readfile(pool_t* p1);
int test_virtual(pool_t* phys, pool_t* virt);
int test_merge(pool_t* p1);
int test_freeze_import(uint64_t heap);
int test_capture(pool_t* p1);
