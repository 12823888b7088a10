// "--probe-vkmem": the state its sections share. The mode runs once on the
// thread that entered it; only the band items of the row check and the
// worker-pool ASTC decode run on the texture workers, and they touch no state
// declared here. Private to the self-test folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// The sections: each prints one line for its first failure and answers 1, or
// answers 0. Decoder and sparse-granularity checks (CPU part), format census
// and the memory-priority rules (after the device exists), the GPU part.
int test_astc(void);
int test_granularity(void);
int test_formats(void);
int test_mem_prio_rules(void);
int test_gpu(void);
