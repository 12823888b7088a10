// "--probe-merge": the two write-back merges (byte loop and run loop) against
// each other on generated cases, then both timed on three workloads. Needs no
// GPU, window or game; runs on the calling thread over plain host memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "platform/platform_mem.h"
#include "probes/probes.h"

namespace {

// xorshift state. It must not be zero, or every later value would be zero too. The fixed start
// makes each run draw the same sequence, and because the state carries over from case to case,
// adding or reordering a case changes the data of all later ones.
uint64_t rng = 0x9E3779B97F4A7C15ull;
int fails;
int cases;
const char* const pat_name[6] = {"none changed", "sparse bytes", "runs", "vertex-like", "all", "whole pages"};

uint64_t draw(void)
{
    uint64_t x = rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng = x;
    return x * 0x2545F4914F6CDD1Dull;
}

// Builds one merge input: base is random, s is base with the pattern's changes, g is base with
// scattered CPU changes if cpu is set. The CPU changes are drawn independently of the pattern, so
// some bytes can be changed on both sides.
void make(int pat, uint8_t* base, uint8_t* s, uint8_t* g, uint64_t size, int cpu)
{
    for (uint64_t i = 0; i < size; i++)
        base[i] = (uint8_t)draw();
    memcpy(s, base, size);
    for (uint64_t j = 0; j < size; j++) {
        uint64_t r = draw();
        switch (pat) {
        case 1:
            // The XOR value lies in 1..255, so a chosen byte really differs from base.
            if (r % 97 == 0)
                s[j] ^= (uint8_t)(r % 255 + 1);
            break;
        case 2:
            if (r % 300 == 0) {
                uint64_t end = j + r % 200 + 1;
                if (end > size)
                    end = size;
                // Inverts from base rather than from s, so where two runs overlap the bytes stay
                // changed instead of flipping back.
                for (uint64_t k = j; k < end; k++)
                    s[k] = (uint8_t)~base[k];
            }
            break;
        case 3:
            // A random byte can equal the base byte, about once in 256, which leaves short
            // unchanged gaps inside the changed data.
            s[j] = (uint8_t)(r >> 8);
            break;
        case 4:
            s[j] = (uint8_t)~base[j];
            break;
        case 5:
            // Picks the second 4 KiB of every 16 KiB, counted from the start of the buffer: bytes
            // 4096..8191, then 20480..24575. A size of 4097 changes just its last byte, and
            // smaller sizes change nothing.
            if ((j & 0x3000) == 0x1000)
                s[j] = (uint8_t)~base[j];
            break;
        default:
            break;
        }
    }
    memcpy(g, base, size);
    if (cpu)
        for (uint64_t k = 0; k < size; k++)
            if (draw() % 13 == 0)
                g[k] += (uint8_t)(draw() % 254 + 1);
}

// Whole pages plus two spare ones, so a range that starts up to 4095 bytes in still fits: size
// 4097 gives 8192 + 8192 = 16384.
uint64_t area_size(uint64_t size) { return ((size + 4095) & ~4095ull) + 8192; }

void check(int pat, uint64_t size, uint64_t off, int cw)
{
    uint8_t* base = (uint8_t*)malloc(size);
    uint8_t* s = (uint8_t*)malloc(size);
    uint8_t* g0 = (uint8_t*)malloc(size);
    uint8_t* a = (uint8_t*)plat_aligned_alloc(area_size(size), 4096);
    uint8_t* b = (uint8_t*)plat_aligned_alloc(area_size(size), 4096);
    if (!base || !s || !g0 || !a || !b) {
        printf("FAIL merge: out of memory\n");
        fails++;
    } else {
        make(pat, base, s, g0, size, cw);
        // Both copies start at the same offset from a page boundary, so the two merges see equal
        // alignment.
        uint8_t* ga = a + off;
        uint8_t* gb = b + off;
        memcpy(ga, g0, size);
        memcpy(gb, g0, size);
        uint64_t gpu_a = 0, gpu_b = 0;
        uint64_t ca = vk_merge_back_probe(0, cw, (uint64_t)ga, size, s, base, &gpu_a);
        uint64_t cb = vk_merge_back_probe(1, cw, (uint64_t)gb, size, s, base, &gpu_b);
        cases++;
        long long first = -1;
        for (uint64_t i = 0; i < size; i++)
            if (ga[i] != gb[i]) {
                first = (long long)i;
                break;
            }
        // The verdict rests on agreement alone: the returned count, the GPU count and the bytes
        // must all match. A first of -1 means no byte differed.
        if (ca != cb || gpu_a != gpu_b || first >= 0) {
            printf("FAIL merge: %s, %llu bytes at page offset %llu, cpu wins %d: copied %llu/%llu, GPU's %llu/%llu, "
                   "first different byte %lld\n",
                   pat_name[pat], (unsigned long long)size, (unsigned long long)off, cw, (unsigned long long)ca,
                   (unsigned long long)cb, (unsigned long long)gpu_a, (unsigned long long)gpu_b, first);
            fails++;
        }
    }
    free(base);
    free(s);
    free(g0);
    plat_aligned_free(a);
    plat_aligned_free(b);
}

void bench(const char* what, int pat, uint64_t size, int reps)
{
    uint8_t* base = (uint8_t*)malloc(size);
    uint8_t* s = (uint8_t*)malloc(size);
    uint8_t* g0 = (uint8_t*)malloc(size);
    uint8_t* g = (uint8_t*)plat_aligned_alloc(size, 4096);
    if (base && s && g0 && g) {
        make(pat, base, s, g0, size, 1);
        uint64_t sum[2] = {0, 0};
        for (int runs = 0; runs < 2; runs++)
            for (int i = 0; i < reps; i++) {
                // The merge writes into g, so each repetition needs the starting bytes back. The
                // copy stays outside the timed span.
                memcpy(g, g0, size);
                uint64_t t0 = plat_now_ns();
                vk_merge_back_probe(runs, 1, (uint64_t)g, size, s, base, nullptr);
                sum[runs] += plat_now_ns() - t0;
            }
        double bytes = sum[0] / 1e6 / reps, runs = sum[1] / 1e6 / reps;
        // runs * 1e6 turns milliseconds back into nanoseconds, and bytes per nanosecond equal
        // GB/s: 45056 bytes in 0.01 ms is about 4.5.
        printf("merge: %-40s bytes %.3f ms, runs %.3f ms a range (%.1fx, %.1f GB/s)\n", what, bytes, runs,
               bytes / runs, size / (runs * 1e6));
    }
    free(base);
    free(s);
    free(g0);
    plat_aligned_free(g);
}

} // namespace

int probe_merge(void)
{
    // Sizes sit on and around 64 and 4096. With offset 4095, any range longer than one byte
    // crosses a page boundary.
    static const uint64_t kSizes[12] = {1, 7, 63, 64, 65, 127, 4095, 4096, 4097, 8292, 46083, 65536};
    static const uint64_t kOffsets[5] = {0, 1, 63, 4032, 4095};
    for (int pat = 0; pat < 6; pat++)
        for (uint64_t size : kSizes)
            for (uint64_t off : kOffsets)
                for (int cw = 0; cw < 2; cw++)
                    check(pat, size, off, cw);
    // Adds 40 random cases to the 6 * 12 * 5 * 2 = 720 fixed ones.
    for (int i = 0; i < 40; i++) {
        int pat = (int)(draw() % 6);
        uint64_t size = draw() % 200000 + 1;
        uint64_t off = draw() & 0xFFF;
        int cw = (int)(draw() & 1);
        check(pat, size, off, cw);
    }
    int bad = fails != 0;
    printf("%s merge: %d cases, the two write-backs %s\n", bad ? "FAIL" : "ok  ", cases,
           bad ? "differ" : "write the same bytes");
    bench("44 KiB vertex-like (the GPU rewrote it)", 3, 0xB000, 2000);
    bench("44 KiB, runs here and there", 2, 0xB000, 2000);
    bench("4 MiB, none changed", 0, 0x400000, 50);
    printf("probe-merge: %s\n", fails ? "FAILED" : "passed");
    return fails ? 1 : 0;
}
