// Internal declarations of the GPU memory folder (gfx/vk/mem), shared by its files only.
#pragma once

#include <stdint.h>

struct PoolRec;

// ---- Write-back workers (vk_mem_wb.cpp)
// Runs fn(ctx, i) for every i in [0, n) and returns when all are done; items
// may run on worker threads and in any order. Any thread; blocks.
void vk_wb_par(int n, void (*fn)(void* ctx, int i), void* ctx);
// The number of worker threads usable now. Any thread.
int vk_wb_par_threads(void);
// 1 on a worker thread, and on a caller while it runs items of its own parallel call.
int vk_wb_par_inside(void);

// ---- Lazy merge bases (vk_mem_lazy.cpp)
struct LazyBase {
    uint64_t lo, hi;     // the guest range of the base
    uint64_t plo, phi;   // its whole 4 KiB pages
    uint8_t* buf;        // hi - lo bytes: byte i is the base of guest byte lo + i where present
    uint8_t* check;      // a full copy of the shadow range, or NULL
    uint64_t* inbuf;     // bit k: page plo + k * 4096 is present in buf
};
// For the n bytes at guest address x (inside one page), s being the GPU's
// result bytes: 1 use buf at x - lo; 0 the page was never copied and guest
// memory already equals s; 2 it was never copied and differs: the current
// guest bytes, copied into tmp (n bytes), are its base. Takes no lock that a
// write into guest memory could need: callers may write after it returns.
int lazy_page_base(LazyBase* b, uint64_t x, const uint8_t* s, uint64_t n, uint8_t* tmp);

// ---- Byte merge (vk_mem_merge.cpp)
// The result of one merge: offsets of the first and one past the last byte the
// GPU changed (all ones and 0 when none), the bytes it changed and the bytes
// written into guest memory.
struct MergeStat {
    uint64_t lo, hi, gpu, copied;
};
// The two scanners, equal in effect: the GPU's bytes s of guest [addr, addr +
// size) go into guest memory where they differ from base (base[i] is the base
// of guest byte addr + i); with cw 1 only where guest memory still holds the
// base byte. With a lazy base (over exactly this range, base being its buffer)
// each page asks lazy_page_base. Guest pages are thawed before bytes land in
// them. Any thread; writes only [addr, addr + size).
MergeStat merge_back_bytes(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw);
MergeStat merge_back_runs(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw);
// The slices of a split merge: off[0] = 0, each next start at the next 128 KiB
// boundary of the guest address, off[n] = size; returns n (at most 65; a
// range over 8 MiB has its 65th slice run to the end). off holds 66 entries.
int merge_slices(uint64_t addr, uint64_t size, uint64_t* off);
// The SIMD scanner over those slices through vk_wb_par, results combined.
MergeStat merge_back_split(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy, int cw);
// The fence write-back's merge (rule: cpu_wins; scanner and split by
// QELT_MERGE_SIMD, size and the workers; counted by the census when on).
// Returns the bytes written into guest memory. Any thread.
uint64_t merge_back(uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base, LazyBase* lazy);
// A heap copy (the caller frees it) of r's shadow bytes of guest [lo, hi), or
// NULL: no r, no shadow, outside [import_lo, import_hi), empty, over 4 MiB, or
// out of memory. The caller holds what keeps the shadow alive (shadow_lock).
uint8_t* merge_base(const PoolRec* r, uint64_t lo, uint64_t hi);
// The CPU's bytes of guest [a, b) into r's shadow against n pending bases
// (base k holds the base of guest byte blo[k] + i at i and covers all of [a,
// b); n at most 8). src, when given, holds the CPU's bytes of [a, b);
// otherwise guest memory is read, skipping read-trapped pages. A CPU byte
// that wins is also written into every base. Returns the bytes written into
// the shadow. Called with shadow_lock held.
uint64_t merge_in(PoolRec* r, uint64_t a, uint64_t b, uint8_t* const* bases, const uint64_t* blo, int n,
                  const uint8_t* src);
// The rule for bytes both sides changed in the current A/B block: 1 the CPU's
// byte stays. Reads QELT_SHADOW_CPU_WINS on first use. Any thread.
int cpu_wins(void);
// The census lines (with QELT_WB_CENSUS on), then the census is cleared.
void merge_census_log(void);
// Merge-in bytes where the CPU's byte replaced a GPU change (atomic adds).
extern uint64_t merge_over;
// Tests: forget the knobs read and the census.
void merge_test_reset(void);
