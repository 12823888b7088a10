// Private to the guest memory folder: the state its files share.
#pragma once

#include <stdint.h>

#include "core/memory/mem.h"
#include "platform/platform.h"

constexpr uint64_t MEM_PAGE = 4096;
constexpr uint64_t MEM_BLOCK = 2ull << 20;
constexpr uint64_t MEM_NPAGES = MEM_TOP >> 12;   // pages below 2^39
constexpr uint64_t MEM_NBLOCKS = MEM_TOP >> 21;  // 2 MiB blocks below 2^39

// Trap bytes.
enum : uint8_t { TRAP_NONE = 0, TRAP_READ = 1, TRAP_EARLY = 2, TRAP_BASE = 3, TRAP_SPILL = 4 };

// The placement mem_init found (valid once the layout is published).
struct MemPlace {
    uint64_t low;       // start of the 14 GiB low block, 0 before mem_init
    uint64_t alias;     // start of the 64 GiB alias block
    uint64_t win_lo, win_hi; // the module window
};
extern MemPlace mem_place;

// 1 when [a, a+n) lies wholly inside the low block or the alias block.
int mem_watched(uint64_t a, uint64_t n);
// 1 when a QELT_MEM_AT placement can hold the layout: both blocks 2 MiB
// aligned, the low block at or above min_addr (the lowest mappable address),
// the alias block above the low block and ending at or below window_lo (the
// module window's start, else the kernel region).
int mem_at_usable(uint64_t low, uint64_t alias, uint64_t window_lo, uint64_t min_addr);

// ---- coherency layer (mem_coherency.cpp) ----
extern PlatMutex frz_lock;
extern uint8_t* mem_trapped_tab;  // null while traps are off
extern int64_t mem_ntrapped;
extern int64_t mem_nbase;          // base-trapped pages now (mem_base.cpp)
extern int64_t mem_nspilled;       // spilled pages now (mem_spill.cpp)
inline uint8_t trap_byte(uint64_t a)
{
    return mem_trapped_tab && a < MEM_TOP ? __atomic_load_n(&mem_trapped_tab[a >> 12], __ATOMIC_RELAXED) : 0;
}
inline void trap_set(uint64_t a, uint8_t b) { __atomic_store_n(&mem_trapped_tab[a >> 12], b, __ATOMIC_RELAXED); }
// Commit, decommit and protect (prot as the platform's: 0 none, 1 read, 2 read-write)
// with every trap of the range resolved and its blocks thawed first; failures end the run.
void mem_commit_named(uint64_t a, uint64_t n, const char* name);
void mem_decommit_named(uint64_t a, uint64_t n, const char* name);
void mem_protect_named(uint64_t a, uint64_t n, int prot, const char* name);
// Under frz_lock. why: 1 fault, 2 host access, 3 commit/decommit/protect.
void mem_thaw_locked(uint64_t block, int why);
void mem_thaw_range_locked(uint64_t a, uint64_t n, int why);
void mem_untrap_range_locked(uint64_t a, uint64_t n);
int mem_frozen_block(uint64_t block);
// The millisecond clock of the freeze hold-off (never 0).
uint32_t mem_clock_ms(void);

// ---- early-read watch (mem_early.cpp) ----
// A read-trap fill of the page (why 1 on access, 2 otherwise).
void mem_early_filled_locked(uint64_t page, int why);

// ---- page marks (mem_marks.cpp) ----
extern int mem_marks_ready;

// ---- the kernel, reached weakly until its folder provides these ----
// The guest CPU state of the calling thread when it runs a guest thread, else null.
struct Cpu;
Cpu* mem_guest_cpu(void);
// 1 when the calling thread runs a guest thread.
int mem_on_guest_thread(void);
