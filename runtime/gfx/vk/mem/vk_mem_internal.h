// Internal header of the GPU memory folder (gfx/vk/mem): the pool records and
// their companions, the module state of the pool index and the functions the
// files of this folder call in each other. Nothing outside the folder includes
// it; the public door is gfx/vk/device/vk.h ("GPU memory").
//
// Locks, in the order they are taken: phys_lock (vk_mem_back.cpp) before
// pool_lock; pool_lock before the shadow, page-generation and capture locks.
// pool_lock is taken shared by every lookup and exclusive by every change of
// the index, of a virtual page table or of a physical chunk. The guest-memory
// layout lock (mem_hold_layout) is taken with pool_lock held, never the other
// way round.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vulkan/vulkan.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_pool_index.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

// vk_count_local without a call for the two fixed modes: only the A/B modes
// ask rt_knob_now. count_local_in reads the mode from a record the caller
// already has.
inline int count_local_in(const VkMemKnobs& k)
{
    const int m = k.count_local;
    return m == 1 || (m != 0 && rt_knob_now(m));
}
inline int count_local_now(void) { return count_local_in(vk_mem_knobs()); }

// Grows the array *p of *cap entries to hold at least need (doubling from
// 16); out of memory ends the run with "vk: out of memory (<what>)".
template <typename T>
void mem_grow(T** p, int* cap, int need, const char* what)
{
    if (need <= *cap)
        return;
    int c = *cap ? *cap : 16;
    while (c < need)
        c *= 2;
    T* n = (T*)realloc(*p, (size_t)c * sizeof(T));
    if (!n)
        rt_fatal("vk: out of memory (%s)", what);
    *p = n;
    *cap = c;
}

// ---- NVN pool flags ---------------------------------------------------------------------
enum : uint32_t {
    POOL_CPU_NO_ACCESS = 0x1,
    POOL_CPU_UNCACHED = 0x2,
    POOL_CPU_CACHED = 0x4,
    POOL_GPU_NO_ACCESS = 0x8,
    POOL_GPU_UNCACHED = 0x10,
    POOL_GPU_CACHED = 0x20,
    POOL_SHADER_CODE = 0x40,
    POOL_COMPRESSIBLE = 0x80,
    POOL_PHYSICAL = 0x100,
    POOL_VIRTUAL = 0x200,
};

// Record kinds.
enum : int32_t { POOL_KIND_ORDINARY = 1, POOL_KIND_PHYSICAL = 2, POOL_KIND_VIRTUAL = 3 };

// Memory classes (a span's cls, the rows of the traffic counters).
enum : int32_t {
    MEM_CLS_NONE = 0,
    MEM_CLS_HOST_NO_ACCESS = 1,
    MEM_CLS_HOST_UNCACHED = 2,
    MEM_CLS_HOST_CACHED = 3,
    MEM_CLS_DEVICE = 4,
    MEM_CLS_SCRATCH = 5,
};

// Virtual pools map 64 KiB pages.
constexpr uint64_t VPAGE_BYTES = 65536;

// One chunk of a physical pool; alloc 0 = not backed yet.
struct PhysChunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint64_t use;     // GPU guard part
    uint64_t local;   // bytes taken from the device-local limit (vk_mem_local_take)
};

// One 64 KiB page of a virtual pool; phys null = unmapped.
struct VPage {
    struct PoolRec* phys;
    uint64_t off;   // byte offset of the page inside phys
};

// One NVN pool the GPU can reach. Heap-allocated zeroed; owned by the index
// while listed, then by the retiring list or the completion callback that
// destroys it. Page generations are 64-bit (compared as unsigned numbers).
struct PoolRec {
    // Identity
    const pool_t* key;
    int32_t kind;
    uint32_t flags;
    uint64_t lo;
    uint64_t size;
    // Ordinary backing: offset 0 of buf is guest address import_lo
    uint64_t import_lo, import_hi;
    VkBuffer buf;
    VkDeviceMemory mem;
    // Physical pools
    PhysChunk* chunks;
    uint32_t nchunks;
    uint8_t* pseen;   // one byte per 64 KiB page, set once MapVirtual names it
    // Virtual pools
    VPage* pt;
    uint64_t npages;
    // Use
    int32_t used;   // atomic accesses
    // Held by a reader that works on the chunk buffers outside pool_lock
    // (the chunk dump); a finalized record whose holds are not all given back
    // is destroyed by the last one to let go (rec_release, rec_unhold).
    // Atomic accesses, sequentially consistent.
    int32_t holds;
    uint8_t released;   // finalized: destroy once no hold is left
    uint8_t destroyed;  // destruction claimed
    uint64_t use;
    // Dirty census
    uint32_t bound_sub;
    uint64_t synced_gen;   // all ones = never
    uint8_t bufbound;
    uint8_t untracked;
    // Mirror
    uint8_t mstate;   // 0 none yet, 1 live, 2 refused
    uint8_t mwait;
    uint32_t dsub;
    VkDeviceMemory mheld;
    VkBuffer mbuf;
    VmaAllocation malloc_;
    uint32_t acc_sub, acc_prev;
    uint32_t wb_sub;
    uint64_t mgen;
    uint64_t fl_lo, fl_hi;
    uint32_t mm_sub;
    int32_t mm_head, mm_hit, mm_idx;
    // Shadow (buf is the shadow's buffer)
    VmaAllocation salloc;
    uint8_t* smap;   // byte i = guest byte import_lo + i; non-null exactly with a shadow
    uint8_t snc;
    uint64_t sgen;
    uint8_t stouched;   // on a touch list; set and cleared under touch_lock, read without it (atomic accesses)
    uint64_t ssub;
    uint64_t sfence;
    uint8_t shist;
    uint8_t shot;
    uint64_t touch_sub;
    // Submit captures
    uint64_t cap_from;   // all ones until the first capture
    uint64_t cgen;
    uint8_t cap_on;
    // Backing kind
    uint8_t placed;
    int32_t zc;   // 1 + zero-copy arena index, 0 none
    uint32_t zc_at;
    uint8_t lazy;
    uint32_t born_ms;
};

// One entry of a thread's resolve cache.
struct ResolveHit {
    uint64_t gen;
    uint64_t lo, hi;     // the index entry's range
    uint64_t base, end;  // import_lo, import_hi
    VkBuffer buf;
    VmaAllocation alloc;
    int32_t cls;
    void* pool;
};

// A finalized pool's range.
struct GoneRange {
    uint64_t lo, hi;
};

// ---- Pool records and resolution (vk_memory.cpp) ----------------------------------------
extern PlatMutex pool_lock;
extern pidx pool_index;
// vk_mem_pool_gen_v (vk_mem.h) starts at 1 and is raised by an atomic
// increment under pool_lock exclusive.
extern PoolRec** phys_list;
extern int nphys, cap_phys;
extern std::atomic<int32_t> n_import_failures;
extern std::atomic<int32_t> n_imports;

// The memory class of a record.
int rec_class(const PoolRec* r);
// The lookup of vk_mem_resolve without the cache.
int resolve_locked(uint64_t addr, uint64_t size, VkMemSpan* out);

// ---- Pool backing (vk_mem_back.cpp) -----------------------------------------------------
extern PlatMutex phys_lock;
extern int64_t phys_host_n, phys_failed_n, phys_backed_n, phys_backed_bytes;
extern std::atomic<int64_t> placed_bytes;
extern std::atomic<int64_t> placed_n;

// Backs an ordinary record over [addr, addr+size); 1 backed, 0 not. Runs on the
// initializing thread, or under pool_lock exclusive for a lazy pool.
int import_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size);
// QELT_LAZY_POOLS (on unless exactly "0"), read once.
int lazy_on(void);
// Backs a lazy record; pool_lock held exclusive.
void lazy_back(PoolRec* r);
// The physical chunk size (all ones = the whole pool); QELT_PHYS_LAZY.
uint64_t phys_chunk(void);
int phys_lazy(void);
uint64_t chunk_len(const PoolRec* r, uint32_t i);
// Backs the unbacked chunks first..last (stopping at nchunks). Takes phys_lock,
// then pool_lock exclusive to publish each chunk: call with neither held.
void phys_back(PoolRec* r, uint32_t first, uint32_t last);
// 1 ok, 0 failed (logged), -1 out of device memory while quiet.
int alloc_chunk(VkCtx* c, uint64_t size, PhysChunk* out, int quiet, int anywhere);
// QELT_FIX_ZERO, read once.
int vk_fix_zero(void);
// Releases and frees a record (undoing a placed map without losing bytes).
void destroy_rec(VkCtx* c, PoolRec* r);
// The end of a finalized record: destroyed now, or by the last holder to let
// go. rec_hold takes a hold under pool_lock (shared is enough) on a listed
// record; rec_unhold gives it back without the lock. Any thread.
void rec_release(VkCtx* c, PoolRec* r);
void rec_hold(PoolRec* r);
void rec_unhold(PoolRec* r);
uint32_t pool_usage(VkCtx* c);
// Tests: the placed-map functions to use instead of the device's (a fake
// placement); has_placed is then taken as present. Null map2 restores.
void vk_mem_back_test_placed(PFN_vkMapMemory2KHR map2, PFN_vkUnmapMemory2KHR unmap2);

// ---- Shadows (vk_mem_shadow.cpp) --------------------------------------------------------
// Makes r's shadow over [addr, addr+size) rounded to 4 KiB; 1 made.
int shadow_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size);
// A resolve hit r: list it for the next sync unless listed.
void shadow_touch(PoolRec* r);
// r goes away.
void shadow_forget(PoolRec* r);
// Shutdown: empty the touch lists and the write-back state; the shadow's
// modes are decided again and its census counts start again at the next
// device.
void shadow_reset(void);
// The shadow storage choice (QELT_SHADOW_CACHED) is made again at the next
// shadow (shadow_reset).
void shadow_nc_reset(void);
// Held by the sync, the early thread, write-back retirements, forget, reset
// and the census line; before gen_lock and touch_lock.
extern PlatMutex shadow_lock;
// Guards the touch lists, the new write notes and s_part; touch_cv wakes the
// early thread. Taken last: no other lock of this folder is taken inside it.
extern PlatMutex touch_lock;
extern PlatCond touch_cv;
// 1 while the early thread runs and early syncs are on in the current block.
int shadow_early_live(void);
// Live shadows and their bytes (under shadow_lock).
extern int64_t s_live_n, s_live_bytes;
// QELT_SHADOW_CPU_GEN, decided once with the device's memory class (knob:
// 1 on, 2 in the B blocks, 3 in the A blocks): a page newer only by GPU
// write-backs is not copied in.
extern int shadow_cpu_gen;
// Brings guest [a, b) into r's shadow, from src (the CPU's bytes of [a, b))
// or, with src null, from guest memory (read-trapped pages are skipped);
// pending write-backs from entry i on are merged over or left alone.
// shadow_lock held.
void shadow_copy(PoolRec* r, uint64_t a, uint64_t b, int i, const uint8_t* src);
void shadow_apply_run(PoolRec* r, uint64_t a, uint64_t b, const uint8_t* src);
// Asks the write watch over each pool's unfrozen blocks and stamps what it
// finds; tracked[k] = 1 when every run of pool k was answered. gen_lock
// exclusive.
void shadow_query_pools(PoolRec** rs, uint8_t* tracked, int n, int hot_on);
// The copy-in of a batch of pools for the part of fence (game submit sub).
// shadow_lock held; takes gen_lock and touch_lock.
void sync_pools(PoolRec** rs, int n, uint64_t fence, uint64_t sub);
// Takes the merge base of pending entry i. shadow_lock held.
void take_base(int i);
// After a copy into r's [a, b): the overlapping early bases follow.
void base_follow(PoolRec* r, uint64_t a, uint64_t b);
// The census lines of the shadows (nothing without live shadows); counters
// reset. Takes shadow_lock.
void shadow_log(uint64_t frame);
// Memory type and coherence of shadows (vk_mem_shadow_nc.cpp): the flags of
// a shadow allocation (decided and logged once), r->snc from its memory, and
// the flush after the CPU side wrote [lo, hi) of r's shadow and the
// invalidate before it reads one (guest addresses; nothing unless r->snc).
void shadow_alloc_flags(VkCtx* c, VmaAllocationCreateInfo* ai);
void shadow_alloc_note(VkCtx* c, PoolRec* r);
void shadow_flush(PoolRec* r, uint64_t lo, uint64_t hi);
void shadow_inval(PoolRec* r, uint64_t lo, uint64_t hi);

// ---- Submit captures (vk_mem_capture.cpp)
// Applies the captured CPU writes of the game's submits up to sub.
void cap_apply(uint64_t sub);
// Moves the pools whose writes come from captures behind the others; returns
// how many come first.
int cap_split(PoolRec** rs, int n);
// The pools just asked start being captured (when captures are on).
void cap_activate(PoolRec** rs, int n);
// r goes away: dropped from the captures.
void cap_forget(PoolRec* r);
// The capture census line.
void cap_log(void);
// Shutdown: the capture list and the pending packs are dropped. shadow_lock held.
void cap_reset(void);

// ---- Write-back of GPU writes (vk_mem_wb.cpp)
// The public half (notes, write-backs, the order, the workers) is in vk.h.
// Locks, in order: pool_lock (shared) before shadow_lock before sdone_lock
// before touch_lock; the write order's set-up lock is taken alone.
//
// A GPU write of a submission waiting for its write-back. New notes are
// appended under touch_lock; the pending table (spend) belongs to the holders
// of shadow_lock.
struct SRange {
    uint64_t lo, hi;     // guest range
    uint64_t fence;      // the submission that writes it
    uint64_t part;       // the shadow-sync part it was noted in
    PoolRec* pool;       // the shadowed record holding it; null when none or once the pool is gone
    uint8_t* mbase;      // the merge base (shadow bytes before the GPU's write), or null
    uint8_t* dbase;      // the lost-write diagnosis copy taken at the note (lost_base), or null
    struct LazyBase* lazy;
    uint8_t merge;       // 1: merged back by bytes, wants a base
    uint8_t eother;      // left by the early thread: 2 the same range pending, 1 another
    uint8_t btried;      // a base was tried
    uint64_t tnote;      // when noted (ns)
};
extern SRange* spend;
extern int nspend;
extern uint64_t s_part;   // the part the next sync closes (changed under touch_lock)
extern int n_want;        // entries wanting a base
extern int n_mbase;       // bases held
extern std::atomic<int> want_new;   // new notes announced to the early thread
extern uint64_t s_wb_bytes;     // bytes written back in all (shadow_lock)
// New write notes into the pending table: touch_lock held / taking it.
// shadow_lock held.
void spend_take_locked(void);
void spend_take(void);
// New notes in, then the write-backs queued while shadow_lock was busy are
// retired; shadow_lock held.
void sdone_drain(void);
// Shutdown: the new notes, the pending table and the queued retirements are
// dropped with the bases they hold, and the merge and order settings are read
// again at their next use. Takes sdone_lock, touch_lock, lazy_lock and
// wb_init_lock.
void wback_reset(void);
// 1 when write-backs merge by bytes in the current A/B block (0 until the
// first note read QELT_SHADOW_MERGE).
int wb_merge_on(void);
// The submission the calling thread records now: command replay's answer, or
// the test's while wb_fence_seam is set. Any thread.
uint64_t wb_recording_fence(void);
extern uint64_t (*wb_fence_seam)(void);
// Decided with the memory mode: whether base-less write-backs become read
// traps (QELT_READ_TRAPS) and the knob mode of queued retirements
// (QELT_SHADOW_WB_DEFER).
extern int read_traps;
extern int wb_defer;

// ---- Zero-copy arenas (vk_mem_zc.cpp)
// 1 when r now lives on an arena; called by import_pool with pool_lock held
// exclusive (takes the arena lock inside).
int zc_pool(VkCtx* c, PoolRec* r, uint64_t addr, uint64_t size);
// Gives r's arena pages back (destroy_rec). Takes the arena lock.
void zc_release(PoolRec* r);
// 1 when a page of [lo rounded down to 4 KiB, hi) lies on an arena page a
// live pool uses. Takes the arena lock.
int zc_in_use(uint64_t lo, uint64_t hi);
// The zero-copy census line (only with arenas).
void zc_log(uint64_t frame);
// Frees every arena's Vulkan memory; no arena is tried again on this device
// (vk_mem_shutdown).
void zc_shutdown(VkCtx* c);
// A new device: QELT_UDMABUF is decided again, the counts start at 0, and
// arenas of an earlier device whose pages the guest no longer maps are closed
// (the others stay known, never handed out again). No pool is live.
void zc_device_reset(void);
// The live device-local mirrors and their bytes (the mirror census's
// running totals). Any thread; lock-free.
void mirror_live(int64_t* n, int64_t* bytes);
// A new device: its functions are fetched again and the backing counts and
// once-only lines start again (vk_mem_class_log, before the device's first pool).
void back_device_reset(void);
// The settings record was read again (vk_mem_knobs_read): the write-back
// workers' B-block rule follows it and their line's count starts again. Not
// while a parallel call runs on this thread.
void wb_par_settings_read(void);
// The same for the lazy merge bases: with no base taken, whether they are on
// is decided again at the next use.
void lazy_settings_read(void);
// The uniform snapshot's copies of its settings (vk_mem_usnap*.cpp) are
// read again from the record at their next use; no submission may run.
void usnap_settings_read(void);
// The spill sweep's copies of its settings (its thread reads only those) are
// taken from the record again. Any thread.
void spill_settings_read(void);

// ---- Spill sweep of idle lazy pools (vk_mem_spill.cpp)
// Every pool initialization calls it; the first call starts "mem spill" when
// guest memory spills. Any thread; takes no lock of this folder.
void vk_mem_spill_start(void);
// One sweep now on the calling thread (the thread's loop body): lists the old
// lazy pools under pool_lock shared, then spills them in 2 MiB steps, each
// re-checked under its own shared hold and paced to the rate; logs the spill
// line when the counters moved. Returns the bytes spilled. The settings
// (QELT_MEM_SPILL_SWEEP_MS, _AGE_MS, _MIB_S, _ANY) are read once, by the
// thread's start or the first sweep. Call without any lock of this folder;
// blocks for the pacing and for another sweep.
uint64_t spill_sweep(void);
// The pause after a step: whole milliseconds (rounded up) until start_ns +
// total bytes at mib_s MiB per second, 0 when that is at most 1 ms after
// now_ns or there is no rate limit.
uint32_t spill_pace_ms(uint64_t start_ns, uint64_t now_ns, uint64_t total, uint32_t mib_s);
// Tests: called by a sweep after its candidate list is taken (no lock held).
extern void (*spill_test_listed)(void);

// ---- Device-local mirrors (vk_mem_mirror.cpp)
// The memory mode's settings (decided with the device, vk_memclass.cpp): mirror
// mode (QELT_MEMORY mirror or verify), verify mode, QELT_MIRROR_GAP and the
// knob values of QELT_PRESNAP_PERIOD and QELT_MIRROR_CPU_GEN.
extern int vk_mirror_on, mirror_verify, mirror_gap, presnap_period_mode, mirror_cpu_gen;
// Pool finalization: forget r at once (no more syncs or write-backs), list it
// as retiring; the completion callback mirror_retire destroys it.
// retiring_count is the list's length; mirror_reset (memory shutdown) empties
// the lists, shuts the GPU merge down and destroys what still retires.
void mirror_forget(PoolRec* r);
void mirror_retiring(PoolRec* r);
int retiring_count(void);
void mirror_retire(void* r);
void mirror_reset(VkCtx* c);
// The periodic mirror line (writes the write-watch line first); mirror mode only.
void mirror_log(uint64_t frame);

// ---- GPU merge of mirror write-backs (vk_mem_mmerge.cpp)
// Set up once from the first mirror begin; ready when set up and on for the
// block. note: the GPU writes [off, off+size) of r's mirror in the submission
// being recorded (any recording thread). prologue records the base copies
// (at the submission's start), end the merges (at its end, *bytes += merged
// bytes), early the merges of final jobs at a part split (returns the pages
// released, compacted to the front). The submitting thread, except note.
// Commands go through the recorder's wrappers into cb. The merge stores into
// the pool's buffer only the bytes where the mirror differs from its base (the
// mirror at the prologue); pools it cannot bind (the 513th of a submission,
// one over maxStorageBufferRange) and jobs without base space are copied
// whole. A submission ended with bases still unrecorded keeps them for the
// next prologue, which must come before the next end. r stays valid (and its
// mirror and buffer alive) until the fence of the submission that noted it.
// Each takes mm_lock inside and, within it, no lock of this folder but its
// own spare list's (the completion callbacks take only that one), so callers
// may hold theirs. Nothing blocks for the GPU.
void mmerge_init(VkCtx* c);
int mmerge_ready(void);
void mmerge_note(PoolRec* r, uint64_t off, uint64_t size);
int mmerge_pending(void);
int mmerge_prologue(VkCommandBuffer cb, int after_uploads);
int mmerge_end(VkCommandBuffer cb, uint64_t fence, uint64_t* bytes);
int mmerge_early(VkCommandBuffer cb, uint64_t* pages, int n, uint64_t fence, uint64_t ops);
// GPU timing of the write-backs (QELT_MIRROR_MERGE_TIME): slot or -1; kind 0
// whole copy, 1 merge, 2 bases.
int mmerge_time_begin(VkCommandBuffer cb);
void mmerge_time_end(VkCommandBuffer cb, int slot, uint64_t fence, int kind);
// The mirror line's merge part over frames; the counters restart.
void mmerge_log(char* out, size_t n, double frames);
void mmerge_shutdown(VkCtx* c);
// 1 when QELT_MIRROR_MERGE_ALL asks the GPU merge for pools with a shadow too
// (read at set-up; 0 before). Any thread.
int mmerge_all_pools(void);
// Tests: when set, early merges ask it instead of vk_exec_early_final.
extern int (*mmerge_final_seam)(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops);

// ---- Censuses (vk_mem_log.cpp, vk_mem_dirty.cpp, vk_mem_pooldiag.cpp)
// vk_pool_diag_on and vk_pool_diag_note are public (vk.h).
// The NVN flag names of f joined by "|", or "none".
void flag_names(uint32_t f, char* buf, size_t n);
// The VRAM lines (nothing before the device exists). Any thread; takes
// pool_lock shared (trying), phys_lock and the texture locks.
void vram_log(uint64_t frame);
// The dirty census's frame step (census entry point, present path): takes
// dirty_lock only.
void dirty_frame(uint64_t frame);
// The pool-label census lines (when on). Takes pool_lock shared.
void vk_pool_diag_log(uint64_t frame);
// Decided with the device (gfx/vk/device): mirror mode, and the dirty census
// (QELT_DIRTY_CENSUS with the perf trace class).
extern int vk_mirror_on;
extern int vk_dirty_census;
// Tests: forget the traffic table, the window and the settings read; the
// dirty census's accumulators, lists and period; the pool-label settings
// and counts.
void vk_mem_census_test_reset(void);
void vk_mem_dirty_test_reset(void);
void vk_pool_diag_test_reset(void);

// ---- Shadow race, watch and lost-write diagnostics (vk_mem_diag.cpp)
// All off by default; the shadow sync, its write-backs and resolution call
// them. race_note: any resolving thread; race_check/race_wait: the shadow
// sync and the early thread (shadow_lock held, no other lock of this folder
// taken inside but race_lock); lost_*: under lost_lock inside; lost_base
// takes pool_lock shared (call without it), lost_check (end of a sync) only
// tries it and drops the draw watches when it is busy, comparing only those
// whose record is still listed with the same shadow.
int race_level(void);
void race_note(const PoolRec* r, uint64_t lo, uint64_t hi);
uint64_t race_check(const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync, const uint8_t* old);
void race_wait(uint64_t fence);
void race_log(uint64_t frame);
void watch_init(void);
void watch_copy(const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync);
void watch_event(const char* what, uint64_t lo, uint64_t hi, uint64_t fence, uint64_t bytes);
int lost_level(void);
uint8_t* lost_base(uint64_t addr, uint64_t size);
void lost_writeback(uint64_t addr, uint64_t size, const uint8_t* s, uint8_t* base);
void lost_skip(const PoolRec* r, uint64_t lo, uint64_t hi, int old);
void lost_check(void);
// The modes as decided (race_on, lost_on: -1 until decided; watch_hi: the
// highest watched end, 0 while the watch is off): call sites test them
// before calling in. Read through std::atomic_ref.
extern int race_on;
extern int lost_on;
extern uint64_t watch_hi;
// Tests: every mode undecided again, notes, watches and counters dropped.
void diag_test_reset(void);

// ---- Physical chunks for captures (vk_mem_cap.cpp)
// Copies n bytes between host and the start of a chunk buffer through a
// staging buffer in the upload batch; blocks for it.
void chunk_copy(VkBuffer buf, void* host, uint64_t n, int to_gpu);

// ---- Lazy merge bases (vk_mem_lazy.cpp)
// A base whose whole pages are base-trapped: a page is copied into buf when the
// game first writes it (the fault hook, under lazy_lock exclusive); a page never
// copied has its base in guest memory. Owned by the pending write that holds
// it; buf and inbuf change only under lazy_lock (exclusive), so readers other
// than lazy_page_base see them only where the owner knows them stable.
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
// guest bytes, copied into tmp (n bytes), are its base. Holds lazy_lock shared
// only inside: callers may write guest memory after it returns, never while a
// caller of theirs holds lazy_lock. Any thread.
int lazy_page_base(LazyBase* b, uint64_t x, const uint8_t* s, uint64_t n, uint8_t* tmp);
// 1 when lazy bases are on in the current A/B block (QELT_LAZY_BASE, default
// on; QELT_LAZY_BASE_CHECK keeps a check copy). The first call reads the knobs,
// installs the fault hook and logs. Any thread.
int lazy_base_on(void);
// A lazy base of r's shadow bytes of [lo, hi), or null when declined (fewer
// than 256 KiB of whole pages, over 4 MiB, no shadow over the range, 64 bases
// registered, pages overlapping a registered base, out of memory, base traps
// refused: the last switches lazy bases off for good). The caller then copies
// a full base. Guest memory must equal the shadow over [lo, hi). Takes
// lazy_lock and guest memory's trap lock; call with neither held.
LazyBase* lazy_take(PoolRec* r, uint64_t lo, uint64_t hi);
// Makes every page of [lo, hi) present in b, copied from guest memory; takes
// lazy_lock exclusive.
void lazy_materialize(LazyBase* b, uint64_t lo, uint64_t hi);
uint8_t* lazy_buf(LazyBase* b);
uint8_t* lazy_check(LazyBase* b);
// Unregisters b, releases its base traps and frees it; null does nothing. A
// base never registered is only freed. Call without lazy_lock.
void lazy_free(LazyBase* b);
// The lazy-base census line (when on); its counters restart.
void lazy_log(void);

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

// ---- Page generations (vk_mem_gen.cpp) ------------------------------------------------------
// Every page the write watch reports and every write the runtime makes itself
// is stamped with a new generation: per 4 KiB page, with the newest per 2 MiB
// region. Generations are 64-bit and grow by one per stamping step, so they
// never wrap. Everything below lives under gen_lock: shared to compare
// (gen_lock_s), exclusive to ask the write watch or to stamp (gen_lock_x);
// release with plat_mutex_unlock(_shared)(&gen_lock). Lock order: pool_lock and
// shadow_lock before gen_lock, gen_lock before cap_lock. Stampers never wait
// for gen_lock: when it is taken they queue, and the next holder stamps.
constexpr uint64_t GEN_TOP = 1ull << 39;       // addresses at or above are ignored
constexpr int GEN_REGION_SHIFT = 21;           // 2 MiB regions
constexpr uint32_t GEN_REGIONS = 262144;
constexpr int GEN_CHUNK_SHIFT = 28;            // 256 MiB of pages per array
constexpr uint32_t GEN_CHUNKS = 2048;
constexpr uint32_t GEN_CHUNK_PAGES = 65536;
constexpr int GEN_QUERY_MAX = 1024;            // pages one write-watch answer holds

// One deferred stamp: the pages [lo, hi) (page-aligned); cpu 1 a host write,
// 0 a GPU write-back.
struct GStamp {
    uint64_t lo, hi;
    int cpu;
};

// Page generations per 256 MiB (null until the first stamp there), and the
// generation of each page's last CPU write (write-watch finds and host writes,
// not GPU write-backs; null until the first CPU stamp there).
extern uint64_t* gen_chunk[GEN_CHUNKS];
extern uint64_t* cpu_gen_chunk[GEN_CHUNKS];
extern uint64_t gen_now;                  // the last generation handed out
extern uint64_t reg_max[GEN_REGIONS];     // newest stamp of each region
extern uint32_t reg_last[GEN_REGIONS];    // write-watch epoch of that stamp
extern uint32_t ww_ep;                    // write-watch epoch (starts at 1)
extern uint32_t snap_at[GEN_REGIONS];     // epoch of each region's last snapshot
extern PlatMutex gen_lock;
// The mode of the next write-watch query: ww_peek asks without resetting;
// ww_vol_q marks a volatile peek; ww_who names the consumer (0 "changed",
// 1 "texture snap", 2 "mirror sync", 3 "mirror pre-snap", 4 "mirror create",
// 5 "stamp", 6 "freeze"; others count as 5). Callers set them with gen_lock
// exclusive and put ww_peek back to 0.
extern int ww_peek, ww_vol_q, ww_who;

// Page-generation settings, decided once with the device's memory class.
extern int freeze_idle, ww_vol_mode, ww_vol_run, ww_vol_reset;

// gen_lock exclusive, then the deferred stamps.
void gen_lock_x(void);
// gen_lock shared, after draining the deferred stamps if there are any.
void gen_lock_s(void);
// Stamps the deferred ranges, each with its own new generation in queue
// order. gen_lock exclusive.
void gen_drain(void);
// The page's generation cell: null at or above GEN_TOP, or when the page's
// array is absent and create is 0. gen_lock exclusive to create or write,
// shared to read. Fatal when out of memory.
uint64_t* gen_slot(uint64_t page_addr, int create);
// Stamps the page at addr with g (and its CPU generation with cpu); a cell
// never goes back to an older generation. gen_lock exclusive.
void stamp_page(uint64_t addr, uint64_t g, int cpu);
// A GPU write-back landed in guest [addr, addr+size). Any thread; never waits
// for gen_lock.
void vk_gpu_written_stamp(uint64_t addr, uint64_t size);
// Snapshots regions r0..r1 (inclusive) for epoch: each region not yet
// snapshotted for it is asked once; returns the write-watch runs asked.
// gen_lock exclusive, ww_who set by the caller.
uint64_t snap_regions(uint64_t r0, uint64_t r1, uint32_t epoch);
// Asks the write watch for [lo, hi) (peeking with ww_peek) and stamps every
// page found with g; 1 answered, 0 the watch could not tell. gen_lock exclusive.
int query_stamp(uint64_t lo, uint64_t hi, uint64_t g);
// 1 when the 2 MiB block holding a is frozen (the write watch's view, a
// test's model while one is set). Any thread.
int gen_frozen(uint64_t a);
// Freezes up to 32 idle candidate regions (QELT_FREEZE_IDLE), stamping what
// the write watch still held for them. gen_lock exclusive.
void freeze_pass(void);
// The write-watch lines (perf trace class), per frame since the last call;
// resets the counters in any case. Takes gen_lock; call without it.
void ww_log(uint64_t frame);
// Shutdown: frees every page array and forgets the snapshots, volatile state,
// candidates and queued stamps (gen_now keeps counting). Takes gen_lock.
void gen_reset(void);

// Tests: the write watch and freezes to use instead of guest memory's (null
// restores them). Set while no other thread uses page generations.
struct GenWatch {
    uint64_t (*written)(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
    uint64_t (*peek)(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
    int (*frozen)(uint64_t a);
    int (*freeze)(uint64_t a);
};
void gen_test_watch(const GenWatch* w);

// ---- Uploads (vk_mem_upload.cpp, vk_mem_uptime.cpp) -------------------------------------
// The public half (batch, staging, relief, deferral) is in vk.h. All of these
// run under the upload lock except vk_mem_grow (the caller's own lock).
// Memory shutdown: tells the texture store to stop, waits for every batch,
// destroys every deferred object regardless of its conditions, then the
// spare batches, the command pool and the staging pool. Blocks for the GPU.
void upload_shutdown(VkCtx* c);
// Grows *arr to twice *cap elements (16 from empty); fatal when out of memory.
void vk_mem_grow(void** arr, int* cap, size_t elem);
// The staging pool, null before the first staging buffer or when unavailable.
VmaPool vk_mem_staging_pool(void);
// GPU timing of a batch: a slot (-1: not timed) taken when it opens, each
// begin's code address counted, the end stamp written before it ends, the
// line written (and the slot freed) when it retires.
int vk_uptime_begin(VkCommandBuffer cb);
void vk_uptime_call(int slot, uintptr_t at);
void vk_uptime_end(VkCommandBuffer cb, int slot);
void vk_uptime_done(int slot, uint64_t seq, uint64_t stg, uint64_t texels, uint32_t calls);
void vk_uptime_shutdown(VkCtx* c);
