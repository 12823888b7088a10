// The GPU memory's settings, read once into one record: at each device
// creation (vk_mem_class_log, before the device's first pool), at the first
// use without a device (the folder's host tests), or again by
// vk_mem_knobs_read. None of them takes effect while running: a change applies
// at the next device.
//
// Knob modes (0 off, 1 on, 2 on in B blocks, 3 on in A blocks) are stored as
// the mode; whether one is on now is decided at the use site (rt_knob_now).
// Settings whose meaning depends on the device are kept as their text and
// parsed where the device is known (the memory class, the priority mode, the
// VRAM source).
#pragma once

#include <stdint.h>

// A setting's text as it was read: null when unset. Values longer than the
// buffer are cut (no setting of this folder needs that many bytes).
template <int N>
struct VkMemText {
    int set;
    char s[N];
    const char* get(void) const { return set ? s : nullptr; }
};

// The settings the memory class and mode are decided from (vk_mem_decide),
// as text: their parsing logs lines in the decision's own order.
struct VkMemClassSettings {
    VkMemText<32> memory;                                   // QELT_MEMORY
    VkMemText<32> mirror_gap, presnap_period, mirror_cpu_gen;  // QELT_MIRROR_GAP, _PRESNAP_PERIOD, _MIRROR_CPU_GEN
    VkMemText<32> shadow_cpu_gen, freeze_idle;               // QELT_SHADOW_CPU_GEN, QELT_FREEZE_IDLE
    VkMemText<32> ww_volatile, ww_volatile_run, ww_volatile_reset;   // QELT_WW_VOLATILE, _RUN, _RESET
    VkMemText<32> shadow, dirty_census, read_traps, shadow_wb_defer; // QELT_SHADOW, QELT_DIRTY_CENSUS, ...
};

// A settings lookup (cfg_get's contract: raw value or null).
typedef const char* (*VkMemGetFn)(const char* name);

struct VkMemKnobs {
    VkMemClassSettings cls;
    VkMemText<32> vram_used;       // QELT_VRAM_USED: "driver", "vma", "ab", else by the class
    VkMemText<32> mem_priority;    // QELT_VK_MEM_PRIORITY (vk_mem_prio_parse)
    int mem_priority_dry;          // QELT_VK_MEM_PRIORITY_DRY set and not "0"
    int headroom;                  // QELT_VRAM_HEADROOM (vk_headroom_parse; unset 1)

    // Pool backing.
    int import_fail_every;         // QELT_IMPORT_FAIL (atoi; below 1: 0 off)
    int lazy_pools;                // QELT_LAZY_POOLS: on unless "0"
    int phys_lazy;                 // QELT_PHYS_LAZY: unset or atoi not 0
    uint64_t phys_chunk;           // QELT_PHYS_CHUNK in MiB (atoll; unset: 4 with phys_lazy, else 0), as
                                   // bytes; ~0 for a single chunk (below 1 MiB)
    int fix_zero;                  // QELT_FIX_ZERO: on unless "0"
    VkMemText<32> udmabuf;         // QELT_UDMABUF: "1" on; unset, empty or "0" off; else said so at the first pool, off
    int resolve_check;             // QELT_RESOLVE_CHECK set and not "0"
    int local_limit_heap;          // QELT_GPU_MEM_LIMIT_HEAP<n>, n 0 to 15: the first one set (-1 none)
    uint64_t local_limit;          // its value, a positive whole number of MiB, as bytes; 0 when not one
    int sparse_trace;              // QELT_SPARSE_TRACE set and not "0"

    // Shadows and their capture.
    int shadow_submit;             // knob QELT_SHADOW_SUBMIT (default 0)
    int cap_span_kib;              // QELT_CAP_SPAN_KIB (environment only; -1..1<<20, else 16)
    int shadow_hot;                // knob QELT_SHADOW_HOT (default 1)
    int shadow_early;              // knob QELT_SHADOW_EARLY (default 1)
    int early_base_any;            // knob QELT_EARLY_BASE_ANY (default 1)
    int shadow_cached;             // QELT_SHADOW_CACHED: -1 auto (unset, empty, "auto"), else atoi != 0
    int shadow_merge;              // knob QELT_SHADOW_MERGE (default 1)
    int shadow_cpu_wins;           // knob QELT_SHADOW_CPU_WINS; -1 unset (the default follows early waits)
    int wb_order;                  // knob QELT_WB_ORDER (default 1)
    int wb_par;                    // QELT_WB_PAR threads: -1 unset (by the cores), 4 for "ab", 1-16, else 0
    int wb_par_ab;                 // QELT_WB_PAR=ab
    int wb_census;                 // knob QELT_WB_CENSUS (default 0) not 0
    int merge_simd;                // knob QELT_MERGE_SIMD (default 1)
    int lazy_base;                 // knob QELT_LAZY_BASE (default 1)
    int lazy_base_check;           // knob QELT_LAZY_BASE_CHECK (default 0) is 1

    // Shadow diagnostics.
    int shadow_race;               // 3 QELT_SHADOW_RACE=frame, 1 set and not "0", 2 QELT_FENCE_EARLY on with
                                   // QELT_FENCE_EARLY_GUARD unset, empty or "2", else 0
    VkMemText<512> shadow_watch;   // QELT_SHADOW_WATCH: ranges lo-hi, comma separated
    int shadow_lost;               // QELT_SHADOW_LOST (strtol, 0..100)

    // Mirrors and their merge.
    VkMemText<32> mirror_free;     // QELT_MIRROR_FREE: "0" off; unset, empty or "1" on; else said so at the first use, on
    int mirror_reup;               // QELT_MIRROR_REUP set and not "0"
    int mirror_merge;              // knob QELT_MIRROR_MERGE (default 1)
    int mirror_merge_all;          // QELT_MIRROR_MERGE_ALL set and not "0"
    int mirror_merge_census;       // QELT_MIRROR_MERGE_CENSUS set and not "0"
    int mirror_merge_time;         // QELT_MIRROR_MERGE_TIME set and not "0"
    int mmerge_sorted;             // knob QELT_MMERGE_SORTED (default 1)

    // Uniform snapshots.
    int ubo_snapshot;              // knob QELT_UBO_SNAPSHOT (default 1)
    int ubo_ptr_snap;              // knob QELT_UBO_PTR_SNAP (default 1)
    int usnap_split;               // knob QELT_USNAP_SPLIT (default 1)
    int usnap_par;                 // knob QELT_USNAP_PAR (default 1)
    int usnap_take_par;            // knob QELT_USNAP_TAKE_PAR (default 1)
    int usnap_ext;                 // knob QELT_USNAP_EXT (default 1)
    int usnap_ssbo_kib;            // QELT_USNAP_SSBO (atoll; 0 off, at most 256)
    int usnap_vbuf_kib;            // QELT_USNAP_VBUF (the same rule)
    int usnap_ssbo_any;            // QELT_USNAP_SSBO_ANY (atoi above 0)
    int usnap_at_submit;           // knob QELT_USNAP_AT_SUBMIT (default 0)
    int usnap_cmp;                 // QELT_USNAP_CMP (atoi above 0)
    int usnap_cmp_x;               // QELT_USNAP_CMP_X: 2 above 1, 1 for 1, else 0

    // Lines, censuses and the spill sweep.
    long long vram_log;            // QELT_VRAM_LOG frames (strtoll, below 0: 0)
    int count_local;               // knob QELT_COUNT_LOCAL (default 1)
    int pool_labels;               // QELT_MEM_POOL_LABELS set and not starting with '0'
    int upload_time;               // QELT_UPLOAD_TIME set and not "0"
    uint32_t spill_sweep_ms;       // QELT_MEM_SPILL_SWEEP_MS (strtoll clamped to 32 bits; default 5000)
    uint32_t spill_age_ms;         // QELT_MEM_SPILL_AGE_MS (default 10000)
    uint32_t spill_mib_s;          // QELT_MEM_SPILL_MIB_S (default 32)
    int spill_any;                 // QELT_MEM_SPILL_ANY not 0
};

// The record, read on the first call. Any thread; never blocks after the
// first call. The reference stays valid for the run.
const VkMemKnobs& vk_mem_knobs(void);
// Reads every setting above into the record and logs them (vk_mem_knobs_log).
// Device creation calls it; tests that change the environment call it again
// while the memory threads are idle.
void vk_mem_knobs_read(void);
// The record's values as one block of "vk knobs: mem ..." lines.
void vk_mem_knobs_log(void);
// The class settings through a lookup (null: cfg_get), as device creation
// reads them; tests feed their own.
void vk_mem_class_settings_of(VkMemGetFn get, VkMemClassSettings* out);
