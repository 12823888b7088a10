// GPU memory decisions made with the Vulkan device: the memory class and mode
// (vk_memclass.cpp), the memory-block headroom thread and the VRAM-full test
// (vk_headroom.cpp), and device-memory priorities (vk_prio.cpp).
//
// Internal header of the device folder. Device creation (vk_init) calls, in
// this order:
//   1. vk_mem_class_log            after the GPU is chosen, before the device
//   2. vk_headroom_callbacks       while filling VmaAllocatorCreateInfo
//   3. vk_mem_attach               once the allocator exists (before 4 and 5)
//   4. vk_headroom_start           after the context is ready
//   5. vk_mem_prio_start           after the texture pool started
// and destruction, before the allocator goes:
//   6. vk_mem_prio_stop, vk_headroom_stop, then vk_mem_detach, then
//      vmaDestroyAllocator.
// Creation and destruction are serialised by the caller (its creation lock is
// held around every call of 1-6); none of them is called with any other lock
// of this subsystem held. A second device may be created after a destruction:
// every function here starts again from its first state (vk_mem_class_log
// decides again from the new device), except the priority mode
// (vk_mem_prio_mode) and the source of "VRAM in use" (vk_mem_vram), which are
// decided once per run.
//
// Functions marked "public" are the ones other folders call; the folder's
// public header (vk.h) repeats their declarations (and VkMemBlock, under the
// guard below) so callers outside the folder never include this file.
//
// The functions marked "Pure" read nothing but their arguments and may be
// called from any thread at any time, with any lock held; they never block.
// vk_mem_decide logs only through the sink it is given; vk_mem_prio_parse
// writes its two warnings with rt_log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "vk_mem_alloc.h"

// ===========================================================================
// The device as this file's threads and queries see it
// ===========================================================================

// Copied by vk_mem_attach; the handles must stay valid until vk_mem_detach.
struct VkMemDev {
    VkPhysicalDevice phys;
    VkDevice device;
    VmaAllocator vma;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    int has_memory_budget;     // VK_EXT_memory_budget enabled
    int has_memory_priority;   // VK_EXT_memory_priority enabled (memoryPriority on)
    int has_pageable;          // pageable device-local memory usable
    PFN_vkSetDeviceMemoryPriorityEXT set_memory_priority;   // null unless has_pageable
};

// Creation thread, creation lock held; never blocks. d is copied (the pointer
// need not outlive the call). From here on vk_mem_vram, vk_vram_full,
// vk_mem_prio_mode and the two threads see a device.
void vk_mem_attach(const VkMemDev* d);
// Destruction thread, creation lock held, after vk_mem_prio_stop and
// vk_headroom_stop and before the allocator is destroyed; never blocks.
// Afterwards every query answers as before the device existed.
void vk_mem_detach(void);
// 1 while a device is attached. Any thread, no lock, never blocks.
int vk_mem_attached(void);
// The attached device, or null. Any thread, never blocks; the record stays
// readable until vk_mem_detach (callers after that see null).
const VkMemDev* vk_mem_dev(void);
// The driver's memory properties of phys with its budgets chained (mp->pNext
// is mb). Any thread; a driver query, never blocks otherwise.
void vk_mem_budget_query(VkPhysicalDevice phys, VkPhysicalDeviceMemoryProperties2* mp,
                         VkPhysicalDeviceMemoryBudgetPropertiesEXT* mb);

// ===========================================================================
// Memory class and mode (vk_memclass.cpp)
// ===========================================================================

enum { VK_MEM_IMPORT = 0, VK_MEM_MIRROR = 1, VK_MEM_VERIFY = 2 };

// Decided once (vk_mem_class_log), read without locks afterwards by the memory
// parts. shadow_live may also be set later (a failed host import falling back
// to a shadow): read and write it with __atomic builtins.
extern int g_discrete;
extern int vk_mirror_on;
extern int mirror_verify;
extern int mirror_gap;
extern int presnap_period_mode;
extern int mirror_cpu_gen;
extern int shadow_on;
extern int shadow_live;
extern int shadow_cpu_gen;
extern int freeze_idle;
extern int ww_vol_mode;
extern int ww_vol_run;
extern int ww_vol_reset;
extern int vk_dirty_census;
extern int read_traps;
extern int wb_defer;

// A settings lookup (cfg_get's contract: raw value or null) and a log sink
// (one complete line without newline). Used by the pure functions so tests can
// feed settings and read the lines.
typedef const char* (*VkMemGetFn)(const char* name);
typedef void (*VkMemLogFn)(void* ctx, const char* line);

struct VkMemInputs {
    const VkPhysicalDeviceProperties* props;
    const VkPhysicalDeviceMemoryProperties* mem;
    uint32_t driver_id;   // VkDriverId of the chosen GPU (4 = NVIDIA proprietary)
    int trace_perf;       // the perf trace class (QELT_TRACE 0x20) is on
    VkMemGetFn get;       // settings; null means cfg_get
};

struct VkMemDecision {
    int discrete;
    const char* class_reason;   // static text
    int mode;                   // VK_MEM_IMPORT / MIRROR / VERIFY
    const char* mode_reason;    // static text ("auto, uma", "QELT_MEMORY=mirror", ...)
    int mirror_gap, presnap_period_mode, mirror_cpu_gen;
    int shadow_on, shadow_live, shadow_cpu_gen;
    int freeze_idle, ww_vol_mode, ww_vol_run, ww_vol_reset;
    int dirty_census, read_traps, wb_defer;
};

// Pure: the class alone. Returns 1 for discrete; *reason (may be null) gets
// the static reason text.
int vk_mem_class_of(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                    const char** reason);
// Pure: every decision of the memory class and mode with its log lines, in
// the order they are logged. log may be null (nothing is written).
void vk_mem_decide(const VkMemInputs* in, VkMemDecision* out, VkMemLogFn log, void* log_ctx);

// Creation thread, creation lock held; never blocks. Decides the class, the
// mode and the other settings from this device and the settings (each call:
// a second device gets its own lines), logs the "mem: class", "mem: types"
// and "mem: mode" lines and stores the globals above. shadow_live, once set
// by a fallback, stays set.
void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                      uint32_t driver_id);
// Public. shadow_on (self-tests). Any thread, never blocks.
int vk_mem_shadow_on(void);

// Pure: source of "VRAM in use" from QELT_VRAM_USED: 0 the driver, 1 VMA,
// 2 "ab" (VMA in the B blocks, the driver in the A blocks).
int vk_mem_vram_source_of(const char* v, int discrete);
// Pure: the sums over the DEVICE_LOCAL heaps (at most 16). drv: the driver's
// budget record, or null without VK_EXT_memory_budget; vma: VMA's heap
// budgets (m->memoryHeapCount entries). use_vma picks VMA's block bytes as
// "used" (always so without drv). Returns *exact (1 with drv).
int vk_mem_vram_of(const VkPhysicalDeviceMemoryProperties* m,
                   const VkPhysicalDeviceMemoryBudgetPropertiesEXT* drv, const VmaBudget* vma, int use_vma,
                   uint64_t* used, uint64_t* budget);
// Public. Bytes in use and the budget over the device-local heaps; *exact 1
// when they come from the driver's budget; returns 1 when a budget is known.
// All 0 without a device. Any thread; no lock of ours held on return; queries
// the driver and VMA (never blocks beyond VMA's own short locks); logs the
// source once per run.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact);

// ===========================================================================
// Memory-block headroom and the VRAM-full test (vk_headroom.cpp)
// ===========================================================================

// Pure: VMA's preferred block size for a heap (256 MiB above 1 GiB, else 1/8).
uint64_t vk_headroom_block_of(uint64_t heap_size);
// Pure: 1 when a heap may take two more blocks under 85 % of its budget.
int vk_headroom_room_of(uint64_t budget, uint64_t usage, uint64_t block);
// Pure: the anchor size of memory type `type` for a block: block / 2, or
// block / 16 for a host-visible type of a discrete GPU while no shadow is
// live, unless the largest device-local heap is within 512 MiB of 85 % of its
// budget. budgets: VMA's heap budgets (m->memoryHeapCount entries).
uint64_t vk_headroom_anchor_of(uint64_t block, uint32_t type, int discrete, int shadow_live,
                               const VkPhysicalDeviceMemoryProperties* m, const VmaBudget* budgets);
// Pure: the VRAM-full rule: discrete, the largest device-local heap has a
// non-zero budget and its usage reached it.
int vk_vram_full_of(int discrete, const VkPhysicalDeviceMemoryProperties* m,
                    const VkPhysicalDeviceMemoryBudgetPropertiesEXT* b);
// Pure: QELT_VRAM_HEADROOM as a boolean ("0", "off", "false", "no" or a
// number 0: off; anything else, null or empty: on).
int vk_headroom_parse(const char* v);

// Creation thread, creation lock held; never blocks. Reads QELT_VRAM_HEADROOM;
// returns the allocator's device-memory callbacks (allocate hook only; static
// storage) or null when headroom is off.
const VmaDeviceMemoryCallbacks* vk_headroom_callbacks(void);
// Creation thread, creation lock held, after vk_mem_attach; never blocks.
// Starts the "vk headroom" thread when headroom is on and it is not running.
void vk_headroom_start(void);
// Destruction thread, creation lock held, before vk_mem_detach. Frees every
// anchor, tells the thread to end and waits until it has (it is blocked at
// most by one top-up pass: a few VMA allocations). Afterwards a new device's
// vk_headroom_start starts a new thread.
void vk_headroom_stop(void);
// Public. Any thread, no lock needed; never blocks: the thread frees every
// anchor at its next pass.
void vk_headroom_drop(void);
// Public. 1 when the GPU's video memory is used up (discrete GPUs only).
// Any thread; never blocks beyond a driver query at most once a second.
int vk_vram_full(void);

// ===========================================================================
// Device-memory priorities (vk_prio.cpp)
// ===========================================================================

#ifndef QELT_VK_MEM_BLOCK_DECLARED
#define QELT_VK_MEM_BLOCK_DECLARED
// One texture memory block as the texture subsystem lists it.
struct VkMemBlock {
    VkDeviceMemory mem;
    uint64_t bytes;
    uint8_t place;   // 1 texture pool, 2 render-target reserve, other values other placements
    uint8_t hot;     // a live texture in it was used within the last 4096 submissions
};
// The texture walk's callback: the list of blocks, valid for the call only.
typedef void (*VkMemBlockFn)(VkMemBlock* blocks, uint32_t n, void* arg);
#endif

// Per-pass counts (classes 0 render-target reserve, 1 in use, 2 cold).
struct VkPrioRound {
    int on;
    int dry;
    uint32_t n[3];
    uint32_t calls;
    uint64_t bytes[3];
};

// Pure: QELT_VK_MEM_PRIORITY's rule: 0 off, 1 on, 2 A/B (null or empty: 1).
// Logs its two warnings through rt_log.
int vk_mem_prio_parse(const char* v, int has_priority, int has_pageable);
// Public. Pure: the priority of a block (0.9 / 0.5 / 0.2 rule).
float vk_mem_prio_block(int place, int hot, int on);
// Public. Pure: the render-target reserve's block caps.
size_t vk_rt_reserve_max_blocks(int discrete, int set_by_user, int blocks);
size_t vk_rt_reserve_min_blocks(int discrete, int set_by_user, int blocks);

// Public. 0 without a device; else the mode, decided on the first call with a
// device and kept for the run. Any thread, never blocks.
int vk_mem_prio_mode(void);
// Public. Adds (add != 0) or drops a hold on a block; held blocks are never
// cold. Any thread; takes hold_lock briefly (the texture locks may be held:
// they come before it). Out of memory is fatal.
void vk_mem_prio_hold(VkDeviceMemory mem, int add);
// Creation thread, creation lock held, after vk_mem_attach; never blocks.
// vk_mem_prio_start_ms(5000).
void vk_mem_prio_start(void);
void vk_mem_prio_start_ms(uint32_t ms);
// Destruction thread (or memory shutdown), no lock of ours held; blocks until
// the thread ended (at most one pass: a texture walk).
void vk_mem_prio_stop(void);
// Public. Passes and priority changes so far. Any thread, never blocks.
void vk_mem_prio_counts(uint64_t* rounds, uint64_t* calls);
// One pass over n blocks (the texture walk's callback; arg is a VkPrioRound).
// Called with the texture locks held; takes hold_lock. Exposed for the tests,
// which call it with a fake set_memory_priority through the attached device.
void vk_mem_prio_apply(VkMemBlock* b, uint32_t n, void* arg);
