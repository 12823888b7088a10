// Buffers for the fuzz targets whose last byte touches an unmapped page, so
// that a read or write one byte past the end faults at once (also where the
// code under test copies with wide vector loads the sanitizer may miss), and
// a reader of the fuzzer's bytes.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// n bytes ending at a page without access; free with guard_free.
struct Guarded {
    uint8_t* p = nullptr;   // n bytes, p + n is the guard page
    uint64_t n = 0;
    uint8_t* map = nullptr;
    uint64_t map_n = 0;
};

inline Guarded guard_alloc(uint64_t n)
{
    Guarded g;
    const uint64_t pg = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t body = (n + pg - 1) / pg * pg;
    g.map_n = body + pg;
    void* m = mmap(nullptr, g.map_n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        perror("fuzz: mmap");
        abort();
    }
    g.map = (uint8_t*)m;
    mprotect(g.map + body, pg, PROT_NONE);
    g.p = g.map + body - n;
    g.n = n;
    return g;
}

inline void guard_free(Guarded* g)
{
    if (g->map)
        munmap(g->map, g->map_n);
    *g = Guarded{};
}

// The fuzzer's bytes read front to back; past the end every read is 0.
struct FuzzIn {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    FuzzIn(const uint8_t* data, size_t size) : p(data), n(size) {}
    uint64_t bytes(int k)
    {
        uint64_t v = 0;
        for (int i = 0; i < k; i++)
            v |= (uint64_t)(at < n ? p[at++] : 0) << (8 * i);
        return v;
    }
    uint8_t u8() { return (uint8_t)bytes(1); }
    uint16_t u16() { return (uint16_t)bytes(2); }
    uint32_t u32() { return (uint32_t)bytes(4); }
    uint64_t u64() { return bytes(8); }
    size_t left() const { return at < n ? n - at : 0; }
    const uint8_t* rest() const { return p + (at < n ? at : n); }
};

// A fault of the code under test that the sanitizers would not see: a wrong
// result. Ends the run as a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                 \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "fuzz check failed: %s: ", #cond);                \
            fprintf(stderr, __VA_ARGS__);                                     \
            fprintf(stderr, "\n");                                            \
            abort();                                                          \
        }                                                                     \
    } while (0)
