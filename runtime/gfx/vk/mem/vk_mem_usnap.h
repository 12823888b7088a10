// Private to the uniform snapshot files (vk_mem_usnap.cpp, vk_mem_usnap_take.cpp)
// and their tests and benchmark: the range, region and take records, the pure
// steps of the snapshot (collect, sort, merge, cut, prune, take lookup) and the
// test seams. The public half is in gfx/vk/device/vk.h ("Uniform snapshots").
//
// Threads: the pure steps touch only what they are given (and the calling
// thread's scratch); the rest is documented where it is declared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

// The largest uniform range a binding contributes, and the region step.
constexpr uint64_t USNAP_UBO_MAX = 65536;
constexpr uint64_t USNAP_STEP = 256;
// Draws whose uniform ranges the first part of a split copies.
constexpr int USNAP_SPLIT_DRAWS = 320;

// A guest GPU address range [lo, hi).
struct Rng {
    uint64_t lo, hi;
};
// A growable array of ranges (capacity doubling from 1024).
struct RngVec {
    Rng* r;
    int n, cap;
};
// A snapshot region: its guest range, its offset in the arena, and the op
// position from which it no longer holds (all ones: never dropped). drop_at
// is read and written through std::atomic_ref (lookups run beside drops).
struct Reg {
    uint64_t lo, hi, off, drop_at;
};
// A guest range the GPU writes in the submission of fence.
struct Wrote {
    uint64_t lo, hi, fence;
};
// One share of a parallel merge: ranges [from, to), its regions, their bytes
// and counts, and the index of its first region in the final list.
struct Slice {
    int from, to, n, cap;
    Reg* reg;
    uint64_t bytes, refused, inflight, base;
};
// A storage (kind 0) or vertex (kind 1) range the snapshot leaves out, kept by
// a take for the comparison at the recording.
struct XRng {
    uint64_t lo, hi, off;
    int kind;
};
// The copy of a submission's ranges made at the game's submit.
struct UsnapTake {
    UsnapTake* next;
    XRng* xr;
    int nxr;
    uint8_t* xbytes;
    uint64_t h0;   // the submission's first command handle
    int n;         // its number of handles
    Rng* rng;      // merged ranges, sorted by lo
    uint64_t* off; // each range's offset in bytes
    int nrng;
    uint8_t* bytes;
};

// ---- Collecting (vk_mem_usnap_take.cpp) ---------------------------------------------
// Appends to v (fatal "vk_usnap: out of memory" when it cannot grow).
void rng_push(RngVec* v, uint64_t lo, uint64_t hi);
// The ranges of one command handle's op stream: uniform bindings up to 64 KiB,
// the storage bindings usnap_ssbo_wanted accepts, the small vertex ranges of
// CPU_UNCACHED pools. JUMP followed, CALL up to depth 16; a corrupt record is
// fatal. Any thread (per-thread pool cache).
void usnap_collect(uint64_t handle, RngVec* out);
// The first part of a split: the uniform ranges (lo rounded down to 256) bound
// before the 320th draw of the handles in order; returns 1 when that many
// draws were met (the split is worth it), else 0.
int collect_upto(const uint64_t* handles, int n, RngVec* out);
// 1 when a storage binding of [addr, addr+size) is snapshotted.
int usnap_ssbo_wanted(uint64_t addr, uint64_t size);
// 1 when [addr, addr+size) lies in one pool with CPU_UNCACHED (per-thread
// cache of the last pool, dropped when the pool index changes).
int usnap_uncached(uint64_t addr, uint64_t size);
// Sorts by lo: a stable radix sort of lo >> 8 relative to the smallest lo in
// three 11-bit passes when the spread fits 41 bits, else a stable comparison
// sort. Ranges whose lo differ only in the low 8 bits keep their order. Uses
// the calling thread's scratch.
void usnap_sort(Rng* r, int n);

// ---- Merging (vk_mem_usnap.cpp) -------------------------------------------------------
// Drops the writes whose fence is at or below done, sorts the rest by lo and
// joins overlapping or touching ones (larger hi, larger fence); returns the
// new count.
int wr_prune(Wrote* w, int n, uint64_t done);
// Whether a region candidate [lo, hi) may be snapshotted (resolves to a
// CPU-visible pool's own buffer over all of it). Tests replace it.
extern int (*usnap_accept)(uint64_t lo, uint64_t hi);
// Merges the sorted ranges [s->from, s->to) of r into s's regions (offsets
// from 0, 256-byte steps), leaving out candidates usnap_accept refuses
// (counted when count_refused) and those overlapping a write of w[0..nw).
void merge_slice(Slice* s, const Rng* r, const Wrote* w, int nw, int count_refused);
// Cuts the n sorted ranges into at most want slices of at least n / want
// ranges each, only before a range starting at or above every hi before it;
// from[k] is slice k's first range, from[result] = n. want < 2: one slice.
int usnap_cut(const Rng* r, int n, int want, int* from);
// Copies each region's bytes to dst + its offset: from the take when it holds
// the region whole, else from guest memory; returns the regions taken from
// the take. Any thread; regions of one call may be filled beside another's.
uint64_t usnap_fill(const Reg* reg, int n, uint8_t* dst, const UsnapTake* take);
// The first region of reg[0..n) whose hi is above addr (n when none).
int reg_first(const Reg* reg, int n, uint64_t addr);

// ---- Takes (vk_mem_usnap_take.cpp) ----------------------------------------------------
UsnapTake* usnap_take_pop(const uint64_t* handles, int n);
const uint8_t* usnap_take_bytes(const UsnapTake* t, uint64_t lo, uint64_t hi);
int usnap_take_compare(void);
void usnap_take_free(UsnapTake* t);
// Its copies of the settings back to unread (usnap_settings_read).
void usnap_take_settings_forget(void);
void usnap_take_cmp_extra(const UsnapTake* t);
// Counting mode: one region [lo, hi) whose current guest bytes are cur, held
// by the take as was.
void usnap_take_cmp_region(uint64_t lo, uint64_t hi, const uint8_t* cur, const uint8_t* was);

// ---- Seams and figures for tests ---------------------------------------------------------
// The op position lookups and drops use (vk_exec_op_pos unless replaced).
extern uint64_t (*usnap_pos)(void);
// The Wrote entries kept now.
int usnap_wrote_count(void);
// Sets the current snapshot to the given regions over a fake arena buffer (no
// device; mode on) or, with reg null, forgets it. Not with a real snapshot.
void usnap_test_regions(const Reg* reg, int n, VkBuffer buf, uint64_t fence);

// The event trace (diagnostics; absent until built).
