// Guest memory: the guest address space mapped one-to-one at fixed host
// addresses, the memory operations of the emulated kernel, and the coherency
// machinery between guest memory and the GPU side (freezes, read traps, base
// traps, early-read watches, page marks, spilling and shared pages).
//
// Guest addresses are host addresses. Every address below is a guest address
// unless it says otherwise. Result codes are the console kernel's (module 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PlatShared;

// ---- Layout ---------------------------------------------------------------------

struct RtRange {
    uint64_t base;
    uint64_t size;
};

// The fixed regions, published once by mem_init and read without locks.
struct RtGuestLayout {
    RtRange aslr;
    RtRange stack;
    RtRange heap;
    RtRange alias;
    RtRange kernel;
    RtRange hostfn;
    uint64_t pool; // 0 until mem_init has finished
};

// The answer of a memory query (40 bytes, as the guest reads it).
struct RtMemoryInfo {
    uint64_t base;
    uint64_t size;
    uint32_t state;
    uint32_t attr;
    uint32_t perm;
    uint32_t ipc;
    uint32_t device;
    uint32_t pad;
};
static_assert(sizeof(RtMemoryInfo) == 40, "RtMemoryInfo is the guest's 40-byte record");

constexpr uint32_t MEM_OK = 0;
constexpr uint32_t MEM_BAD_SIZE = 0xCA01;
constexpr uint32_t MEM_BAD_ADDR = 0xCC01;
constexpr uint32_t MEM_BAD_STATE = 0xD401;
constexpr uint32_t MEM_BAD_PERM = 0xD801;
constexpr uint32_t MEM_OUT_OF_REGION = 0xDC01;
constexpr uint32_t MEM_LIMIT = 0x10801;

constexpr uint64_t MEM_KERNEL_BASE = 0x7010000000ull;
constexpr uint64_t MEM_KERNEL_SIZE = 256ull << 20;
constexpr uint64_t MEM_HOSTFN_BASE = 0x7020000000ull;
constexpr uint64_t MEM_HOSTFN_SIZE = 1ull << 20;
constexpr uint64_t MEM_LOW_SIZE = 0x380000000ull;    // 14 GiB
constexpr uint64_t MEM_ALIAS_SIZE = 0x1000000000ull; // 64 GiB
constexpr uint64_t MEM_TOP = 1ull << 39;

// Reserves and publishes the guest address space. The first call of main;
// later calls return at once. Unrecoverable placement failures re-execute the
// process (at most 20 attempts) or end the run.
void mem_init(void);
const RtGuestLayout* mem_layout(void);

// ---- Memory services of the supervisor calls --------------------------------------

// SetHeapSize: size a multiple of 2 MiB, at most 12 GiB, within the pool. *addr
// (when non-null) = the heap base.
uint32_t mem_set_heap_size(uint64_t size, uint64_t* addr);
// Permission (0, 1, 3) of pages of one loaded module's data part.
uint32_t mem_set_permission(uint64_t addr, uint64_t n, uint32_t perm);
// Attribute: mask and attr 0x10 lock the permission of module data pages.
uint32_t mem_set_attribute(uint64_t addr, uint64_t n, uint32_t mask, uint32_t attr);
// MapMemory / UnmapMemory: moved stacks (copies, the source becomes no-access).
uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t n);
uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t n);
// The guest main thread's stack, [addr, addr + n) of the stack region: committed
// (contents kept where it already was) and kept in the books, so that queries
// report it as one block of state 11, permission 3, and mem_guest_readable
// accepts it; moved stacks may not map onto it. One main stack per process: the
// same range again is accepted, any other refused. 0xCC01 empty or not 4 KiB
// aligned, 0xDC01 outside the stack region, 0xD401 over a moved stack or a main
// stack elsewhere.
uint32_t mem_commit_main_stack(uint64_t addr, uint64_t n);
// MapPhysicalMemory / UnmapPhysicalMemory in the alias block.
uint32_t mem_map_physical(uint64_t addr, uint64_t n);
uint32_t mem_unmap_physical(uint64_t addr, uint64_t n);
// QueryMemory: always 0; fills *out when non-null.
uint32_t mem_query(uint64_t addr, RtMemoryInfo* out);
// GetInfo ids of the address space: 1 with *out set, 0 for ids it does not know.
int mem_info(uint32_t id, uint64_t* out);

// 1 when [addr, addr + max(n, 1)) is committed heap (or, for the first, fully
// committed alias pages or the main stack), no moved-stack source and untrapped.
int mem_guest_readable(uint64_t addr, uint64_t n);
int mem_guest_heap_readable(uint64_t addr, uint64_t n);
// 1 when every byte of [addr, addr + max(n, 1)) lies in guest memory that the
// guest may read now (write: read and write), block by block as mem_query
// reports them: module pages by their permission, committed heap and alias
// pages, the main stack and moved stacks, and the part of the kernel region
// handed out so far. 0 for free blocks, the gaps between the known blocks, the
// host-function window, moved-stack sources, a range that wraps or reaches
// 2^39, and before mem_init. Pages held by GPU coherency (traps, freezes)
// count as what they are; a host access resolves them through the fault hook.
// Any thread; takes the layout lock shared. The answer can go stale when
// another thread changes the layout right after it.
int mem_guest_access(uint64_t addr, uint64_t n, int write);

// Zeroed memory in the kernel region the guest can address; free with the same size.
void* mem_kernel_alloc(size_t size, size_t align);
void mem_kernel_free(void* p, size_t size);
// A committed block for the runtime's own use at the top of the heap region; 0
// when there is no room above the game's pool.
uint64_t mem_runtime_alloc(uint64_t size, const char* what);
// Re-executes so that the heap and alias block land where a capture had them;
// returns 0 when it does not re-execute (also for a placement QELT_MEM_AT
// would ignore).
int mem_relayout_reexec(uint64_t heap_base, uint64_t alias_base);
// The lazy-commit fault callback (never called on Linux): 0.
int lazy_fault(uint64_t addr);

// ---- Coherency with the GPU ---------------------------------------------------------

int mem_trap_init(void);
int mem_watch_init(void);
// Freezes the 2 MiB block at a read-only until the CPU writes it; 1 when frozen.
int mem_freeze(uint64_t a);
int mem_frozen(uint64_t a);
// Before host code writes guest memory: resolves traps, thaws blocks.
void mem_thaw(uint64_t a, uint64_t n);
void mem_freeze_stats(uint64_t* frozen, uint64_t* freezes, uint64_t* fault_thaws, uint64_t* other_thaws);
// The GPU wrote [a, a+n); its bytes are at host address src. 1 when handled (the
// copy happens on the first touch), 0 when the caller must copy itself.
int mem_trap(uint64_t a, uint64_t n, uint64_t src);
void mem_untrap(uint64_t a, uint64_t n);
int mem_trapped(uint64_t a);
void mem_trap_stats(uint64_t* now, uint64_t* trapped, uint64_t* access_fills, uint64_t* other_fills);
// Host I/O into guest memory; end takes exactly the a and n of its begin.
void mem_io_begin(uint64_t a, uint64_t n);
void mem_io_end(uint64_t a, uint64_t n);
// Before host code reads guest memory: resolves the traps of the range.
void mem_io_read(uint64_t a, uint64_t n);
// Replaces the committed pages [lo, hi) by bytes [off, off+hi-lo) of s, contents
// kept. 1 when shared, 0 when refused (nothing changed).
int mem_share(uint64_t lo, uint64_t hi, PlatShared* s, uint64_t off);
void mem_hold_layout(void);
void mem_release_layout(void);
void mem_commit_range(uint64_t a, uint64_t n);
// The memory fault hook: non-zero = resolved, the access is retried.
int thaw_fault(uint64_t a);

// ---- Base traps ------------------------------------------------------------------------

void mem_base_hook(void (*fn)(uint64_t page));
int64_t mem_base_pages(void);
// Base-traps the untrapped read-write pages of [lo, hi) and sets their bits
// (bit i of word w = page 64w + i from lo). 1, or 0 when nothing was trapped.
int mem_base_trap(uint64_t lo, uint64_t hi, uint64_t* bits);
void mem_base_release(uint64_t lo, uint64_t hi);
void mem_base_fill_locked(uint64_t addr);

// ---- Early-read watch -------------------------------------------------------------------

// Fence callbacks of the GPU side: the newest completed fence, a wait (1 when the
// fence was reached, 0 on timeout) and the newest queued fence.
typedef uint64_t (*MemFenceDoneFn)(void);
typedef int (*MemFenceWaitFn)(uint64_t fence, uint64_t timeout_ns);
typedef uint64_t (*MemFenceQueuedFn)(void);
// Written by the NVN sync wait.
extern int mem_fence_early;
extern uint64_t mem_early_rel;
extern int64_t mem_early_pages;

int mem_early_on(void);
int mem_early_waits(void);
void mem_early_set_done(MemFenceDoneFn done, MemFenceWaitFn wait, MemFenceQueuedFn queued);
void mem_early_watch(uint64_t a, uint64_t n, uint64_t fence, int kind);
void mem_early_gpu_wrote(uint64_t a, uint64_t n, uint64_t fence);
void mem_early_invalidate(uint64_t a, uint64_t n);
uint64_t mem_early_release_locked(uint64_t a, int access);
void mem_early_wait(uint64_t fence);
void mem_copy_out(uint8_t* dst, uint64_t a, uint64_t n);
void mem_early_log(uint64_t frame);
// Diagnostics of the dry modes (QELT_EARLY_READ_DRY). Events: 0 a wait skipped,
// 1 a read-trap fill, 2 a GPU write-back, each while the next queued submission
// writes the page; site is the host address that caused it (0 unknown).
void mem_early_ev_note(int kind, uint64_t addr, uint64_t writer, uint64_t done, uint64_t site);
// Before the GPU side writes [a, a+n) back into guest memory for its fence.
void mem_early_wb_check(uint64_t a, uint64_t n, uint64_t fence);
// Logs and forgets the events kept since the last call.
void mem_early_ev_log(void);
// The events counted per kind since the last call (reset).
void mem_early_ev_counts(int64_t out[3]);
// 1 when the page holding a is watched and its newest writer has not completed.
int mem_early_inflight(uint64_t a);
// Waits that ended by their 500 ms timeout, and waits refused because the
// faulting thread held a GPU submission or completion lock (cumulative).
uint64_t mem_early_timeouts(void);
uint64_t mem_early_refused(void);
// The GPU side brackets its submission and completion locks with these, so that
// a fault taken while holding one never waits for a fence (it would deadlock).
void mem_gpu_lock_enter(void);
void mem_gpu_lock_leave(void);

// ---- Per-submit written-page masks and part waits ------------------------------------------

struct MemSubRange {
    uint64_t addr, size;
};
typedef int (*MemPartWaitFn)(uint64_t value, uint64_t timeout_ns);
typedef int (*MemGpuWaitFn)(uint64_t fence, uint64_t timeout_ns);

int mem_early_sub_mode(void);
void mem_early_sub_wrote(const MemSubRange* ranges, int n, uint64_t fence);
int mem_early_sub_bits(uint64_t page, uint64_t fence, uint64_t* bits);
int mem_early_part_on(void);
void mem_early_set_part(MemPartWaitFn part_wait, MemGpuWaitFn gpu_wait);
int mem_early_part_pages(uint64_t* pages, int max, uint64_t fence);
void mem_early_part_pub(uint64_t page, uint64_t fence, uint64_t value);
int mem_early_part_wait(uint64_t page, uint64_t fence, MemFenceDoneFn done, MemFenceWaitFn fwait);
uint64_t mem_early_part_gpu(uint64_t page, uint64_t fence);

// ---- Page marks and written-page queries -----------------------------------------------------

// ThreadSanitizer keeps its own tables at this address: the race-checking
// build gives the table another (CMakeLists.txt).
#ifdef QELT_MEM_MARKS_BASE
constexpr uint64_t MEM_MARKS_BASE = QELT_MEM_MARKS_BASE;
#else
constexpr uint64_t MEM_MARKS_BASE = 0x500000000000ull;
#endif
// One store per page, for writers that stamp without a call.
inline void mem_mark_page(uint64_t a) { ((volatile uint8_t*)MEM_MARKS_BASE)[a >> 12] = 1; }

int mem_marks_init(void);
void mem_marks_config(void);
// Stamps every page touching [addr, addr+n) below 2^39.
void mem_mark(uint64_t addr, uint64_t n);
// Pages of [addr, addr+size) written since the last reset (reset by the first,
// kept by peek); UINT64_MAX outside the low and alias blocks or without a source.
uint64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
uint64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
uint64_t mem_marks_written(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, int reset);
void mem_marks_covered(uint64_t addr, uint64_t n);
void mem_marks_log(void);

// ---- Spill ---------------------------------------------------------------------------------

int mem_spill_on(void);
// Spills the whole pages inside [lo, hi); the bytes spilled.
uint64_t mem_spill(uint64_t lo, uint64_t hi);
void mem_spill_fill_locked(uint64_t addr, int why);
void mem_spill_reserve(uint64_t bytes);
int64_t mem_spill_pages(void);
void mem_spill_stats(int64_t out[5]);
int64_t mem_spill_hold_max_us(void);

// ---- Test seams (tests only) ---------------------------------------------------------------

// Modules used for the module window and the module data parts instead of the
// game-code library and the loader (null restores them). Set before mem_init.
struct RtLoaded;
void mem_test_modules(const RtLoaded* mods, int n);
// The millisecond clock of the freeze hold-off (null restores the real one).
void mem_test_clock(int64_t (*now_ns)(void));
// Called instead of re-executing the process (null restores it).
void mem_test_reexec(void (*fn)(void));
// The spill file's folder (null: the executable's) and its volume's free bytes.
void mem_test_spill_dir(const char* dir);
void mem_test_spill_free(int64_t (*free_bytes)(void));
// The guest CPU state of the calling thread (null: the kernel's).
struct Cpu;
void mem_test_cpu(Cpu* (*fn)(void));
// QELT_EARLY_SUBMASK and QELT_EARLY_PART are read again at their next use
// (no submission in flight, no early reader waiting).
void mem_test_early_reset(void);
