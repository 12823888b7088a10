// Part of the platform layer's header: include "platform/platform.h", not this file.
//
// Fixed-address memory with one state byte per 4 KiB page below 2^39, the write
// watch, the process-wide fault handler and shared (dma-buf) memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ===========================================================================
// Fixed-address memory and page states
// ===========================================================================

// Addresses from here up are never recorded in the page-state table.
#define PLAT_MEM_TOP (1ull << 39)

// Host page size in bytes: the kernel's (at least 4 KiB), or the test override
// QELT_HOST_PAGE_KIB (4..64, a power of two, not below the kernel's). Cached.
uint64_t plat_page_size(void);

// Reserves [addr, addr+n) at exactly addr with no access (never replacing a mapping);
// watch != 0 also registers it with the write watch. 1 / 0 (taken, straddles 2^39).
int plat_mem_reserve(uint64_t addr, uint64_t n, int watch);
// Read-write, recorded as state 4.
int plat_mem_commit(uint64_t addr, size_t n);
// Unshares, discards the contents, no access, recorded as reserved (1).
int plat_mem_decommit(uint64_t addr, uint64_t n);
// prot 0 none, 1 read, 2 read-write; recorded as prot + 2.
int plat_mem_protect(uint64_t addr, uint64_t n, int prot);
// Unshares and discards the whole host pages inside the range (they read back as
// zero); protections and records stay. 1 also when no whole host page lies inside.
int plat_mem_drop(uint64_t addr, uint64_t n);
// Recorded state of the page at addr: -2 untracked, -1 reserved, 0 no access,
// 1 read-only, 2 read-write; *end = end of the run of equal pages, capped at
// min(limit, 2^39) (for addr at or above 2^39: -2 and *end = limit).
int plat_mem_state(uint64_t addr, uint64_t limit, uint64_t* end);
// Host pages overlapping the range whose 4 KiB pages ask for different protections
// (so the host page is more accessible than some asked); 0 with 4 KiB host pages.
uint64_t plat_mem_loose_pages(uint64_t addr, uint64_t n);
// Names an anonymous mapping in the process memory map; 0 for null p or n = 0.
int plat_mem_name(const void* p, size_t n, const char* name);
// Bytes of the range resident in memory (whole kernel pages); -1 when mincore fails.
int64_t plat_mem_resident(const void* p, size_t n);
// Up to max merged [start, end) runs of present or swapped pages (not the shared
// zero page) inside [addr, addr+n); the run count, -1 when the kernel cannot tell.
int64_t plat_mem_populated(uint64_t addr, uint64_t n, uint64_t runs[][2], uint64_t max);
// Fresh zeroed read-write memory anywhere, no swap reservation; NULL on failure.
void* plat_mem_alloc(size_t n);
void* plat_mem_alloc_lazy(size_t n);
// Reads / writes guest bytes regardless of protection (shared pages through their
// host view). 1 only when all n bytes moved.
int plat_mem_peek(void* dst, uint64_t addr, size_t n);
int plat_mem_poke(uint64_t addr, const void* src, size_t n);
// A fault-free copy of this process's memory; 1 only when all n bytes were read.
int plat_mem_read(uint64_t addr, void* out, size_t n);
// 1 when one byte of every 4 KiB page touching the range can be read (n = 0 tests
// one byte); 0 when addr + n overflows. Never faults.
int plat_mem_readable(uint64_t addr, uint64_t n);
// Heap memory aligned to max(align, 8); NULL on failure.
void* plat_aligned_alloc(size_t size, size_t align);
void plat_aligned_free(void* p);
// Replaces a host-page-aligned range by fresh zeroed read-write memory at the same
// address (sharing forgotten, write tracking registered again). 0 when unaligned
// or the mapping fails (the range is then lost).
int plat_mem_replace_anon(uint64_t addr, uint64_t n);

// ===========================================================================
// Write watch
// ===========================================================================

// Up to max 4 KiB page addresses of [addr, addr+n) written since their last reset,
// ascending; reset = 1 re-arms the reported pages. 0 when max or n is 0;
// UINT64_MAX when the watch is unavailable or a scan fails.
uint64_t plat_mem_written(uint64_t addr, uint64_t n, uint64_t* pages, uint64_t max, int reset);
// The write-fault callback tried first on every write fault; non-zero = handled,
// the access is retried. A later call replaces it.
void plat_mem_watch_hook(int (*fn)(uint64_t fault_address, uint64_t rip));
// Lazy-commit fault callback: accepted and never called on Linux.
void plat_mem_lazy_hook(int (*fn)(uint64_t fault_address));

// ===========================================================================
// Fault handler, crash hook and re-execution
// ===========================================================================

// The fatal-fault record handed to the crash hook and to guards.
struct PlatCrash {
    const char* what;     // "access violation", "bus error", "illegal instruction", "arithmetic exception"
    uint32_t code;        // the signal number
    uintptr_t rip;        // faulting instruction
    uintptr_t offset;     // rip minus its module's base; 0 outside every module
    int access;           // -1 not a memory fault; 0 read, 1 write, 8 instruction fetch
    uint64_t addr;        // faulting data address (SIGSEGV, SIGBUS), else 0
    const char* module;   // "no module", "Qelt", "qeltgame" ("plugin" in a guard record)
    uintptr_t ret;        // outside every module: the word at the stack pointer, else 0
    char thread[48];      // empty from the Linux handler
    char host_stack[400]; // empty from the Linux handler
};
static_assert(sizeof(PlatCrash) == 512, "PlatCrash is a 512-byte record");

// Per-thread facts of the latest fault that got past the write watch.
extern thread_local int plat_fault_write;     // 1 for a write fault
extern thread_local uint64_t plat_fault_pc;   // faulting rip
extern thread_local uint64_t plat_fault_ret;  // word at the stack pointer, 0 if unreadable

// Stores the guest memory's fault hook (non-zero = resolved, retry) and installs
// the handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE.
void plat_mem_fault_hook(int (*fn)(uint64_t fault_address));
// Stores the crash hook (reportable faults in the executable, the game-code
// library or no module) and installs the handlers.
void plat_crash_hook(void (*fn)(const PlatCrash* c));
// Runs fn(arg); a fault inside it returns here: 1 when fn returned, 0 after a
// fault with *why filled (when non-null). Guards nest.
int plat_guard_run(void (*fn)(void*), void* arg, PlatCrash* why);
// Re-executes the program with its current arguments (at most 255); -1 on failure.
int plat_start_again(void);
// plat_start_again, and on failure "FATAL: re-running the process failed" and exit 70.
[[noreturn]] void plat_reexec(void);
[[noreturn]] void plat_run_again(void);
// -1: hardware shadow stacks are not reported on Linux.
int plat_shadow_stack(unsigned* flags);
// Nothing on Linux: the restarted process replaced its parent.
void plat_wait_process(uint32_t pid, uint32_t timeout_ms);

// ===========================================================================
// Shared memory (memfd exported as a dma-buf)
// ===========================================================================

// The caller owns the record; plat_shared_close empties it.
struct PlatShared {
    int memfd;       // -1 when closed
    int dmabuf;      // -1 when closed (or handed on)
    uint8_t* map;    // the whole object mapped shared read-write; null when closed
    uint64_t size;   // 0 when closed
};
static_assert(sizeof(PlatShared) == 24, "PlatShared is a 24-byte record");

// 1 with s filled, or 0 with *why set and s closed.
int plat_shared_open(uint64_t size, PlatShared* s, const char** why);
void plat_shared_close(PlatShared* s);
// Maps bytes [off, off+n) of s over guest [addr, addr+n): 1; 0 for a bad request
// (nothing changed); -1 when the fixed mapping or the final protection failed
// (the guest range is then lost).
int plat_mem_share(uint64_t addr, uint64_t n, const PlatShared* s, uint64_t off);
// Replaces every shared run inside the range by fresh inaccessible memory; 1 (also
// when nothing was shared), 0 when a replacement mapping failed.
int plat_mem_unshare(uint64_t addr, uint64_t n);
// Host-view address of the shared 4 KiB page holding addr, or null.
void* plat_mem_shared_at(uint64_t addr);
// 1 when a 4 KiB page touching [addr, addr+n) is shared.
int plat_mem_any_shared(uint64_t addr, uint64_t n);

// ===========================================================================
// Shared among the memory files of the platform layer (and their tests)
// ===========================================================================

// Registers [addr, addr+n) with the write watch when it is open and re-arms it, so
// that the first question afterwards answers only what was written since. 1 when
// registered, 0 when the watch is closed or the kernel refused (errno set).
int ww_register(uint64_t addr, uint64_t n);
// Opens the watch descriptors unless open (called under the memory-map lock).
void ww_open(void);
// 1 when both watch descriptors are open.
int ww_ready(void);
// The fault handler's first step: 0 without a write-fault callback, else 1 with
// *handled = the callback's answer for this fault.
int ww_call_watch(uint64_t fault_address, uint64_t rip, int* handled);
// Clears the shared-page entries of the range without touching mappings.
void share_forget(uint64_t addr, uint64_t n);
// Writes one state byte (1 reserved .. 4 read-write) for the 4 KiB pages touching
// the range below 2^39; nothing without a table.
void pstate_set(uint64_t addr, uint64_t n, uint8_t state);
// The /proc/self/pagemap descriptor of the watch, or -1.
int ww_pagemap_fd(void);

// One PAGEMAP_SCAN request (the kernel's struct pm_scan_arg) and its region record.
struct PlatPmRegion {
    uint64_t start, end, categories;
};
struct PlatPmScan {
    uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
    uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
static_assert(sizeof(PlatPmScan) == 96, "the kernel's pm_scan_arg is 96 bytes");
enum : uint64_t {
    PLAT_PM_WRITTEN = 0x2,
    PLAT_PM_PRESENT = 0x8,
    PLAT_PM_SWAPPED = 0x10,
    PLAT_PM_PFNZERO = 0x20,
    PLAT_PM_WP_MATCHING = 0x1,
    PLAT_PM_CHECK_WPASYNC = 0x2,
};
// The ioctl on fd; the region count or -1 with errno.
int64_t plat_pm_scan(int fd, PlatPmScan* a);

// Test seams. The userfaultfd creator (flags as for the system call; -1 with errno
// on failure); null restores the real one. Lets a test pretend the kernel has no
// asynchronous write protection.
void plat_ww_set_uffd_open(int (*fn)(int flags));
// The udmabuf device: open_dev returns a descriptor or -1; create returns a dma-buf
// descriptor for (memfd, size) or -1 with errno (EINVAL: the size was refused).
// Setting it (null = the real /dev/udmabuf) forgets the cached device descriptor.
struct PlatUdmabufOps {
    int (*open_dev)(void);
    int (*create)(int dev, int memfd, uint64_t size);
};
void plat_shared_set_udmabuf(const PlatUdmabufOps* ops);
