// The textures' settings, read once into one record: when the device starts
// (vk_tex_pool_start, from device creation), at the first vk_tex_knobs call if
// that comes earlier (the --texpre command, pure rules without a device), or
// again by vk_tex_knobs_read. A change to the environment takes effect at the
// next read.
//
// Any thread may call vk_tex_knobs; the first call reads the settings under a
// lock, later calls never block. The reference stays valid for the run. A read
// replaces the values in place: it runs while no texture work is under way
// (device creation, tests that change the environment between cases).
//
// A few settings stay live, read each time their function is called: the ones
// the settings menu changes while the game runs, and the ones whose first use
// comes later than the device's start and whose readers set them just before.
#pragma once

#include <stdint.h>

struct VkTexKnobs {
    // --- ASTC decoding, re-encoding and direct store.

    // QELT_ASTC (the settings row's value, cfg_value): how ASTC textures are
    // made, decided against the device's ASTC support (astc_mode_choice).
    const char* astc;
    // QELT_ASTC_TIME (on when set and not starting with '0'): per-footprint
    // GPU timing of the decoder.
    int astc_time;
    // QELT_ASTC_BC7, QELT_ASTC_STORE (strtol of any base; off only when a
    // number that reads as 0): the BC7 re-encoding and the direct store.
    int astc_bc7_off;
    int astc_store_off;
    // QELT_ASTC_STORE_HOLD (from the process environment alone; on when set
    // and not "0"): the direct-store check holds its result for the tests.
    int astc_store_hold;
    // QELT_ASTC_BC1 (atoi, default 1): the BC1 class of large ASTC textures.
    int astc_bc1;
    // QELT_ASTC_STORE_MAXW (atoi, default 0x40000000): widest direct store.
    int astc_store_maxw;
    // QELT_ASTC_PROBE_LEVEL (atoi, default -1): the level whose small uploads
    // are read back and logged.
    int astc_probe_level;

    // --- Images, formats and samplers.

    // QELT_TEX_MAX (atoll when set and not empty, else the device's default):
    // tex_max_set says whether it was set.
    int tex_max_set;
    int64_t tex_max;
    // QELT_TEX_DROP (raw: empty or "auto" is the device's default, else atoi
    // clamped to 0..2 at the use).
    const char* tex_drop;
    // QELT_TEX_QUALITY (the settings row's value, cfg_value; tex_quality_menu
    // parses it).
    const char* tex_quality;
    // QELT_POOL_SPILL (atoi, default 0): depth images larger than NVN's
    // storage still bind to the pool.
    int pool_spill;
    // QELT_VK_FORMAT_LIST_STORAGE (atoi, default 1): storage render targets
    // list their view formats too.
    int format_list_storage;
    // QELT_FIX_ZERO (the settings row's boolean): new images without content
    // are cleared to zero.
    int fix_zero;
    // QELT_ANISO (atof when set and not empty, default 0): the anisotropy
    // floor of samplers.
    float aniso;

    // --- Records, aliases, memory pools and eviction.

    // QELT_TEX_ALIAS (the settings row's boolean): a new image takes the
    // content of the live image at its address.
    int tex_alias;
    // QELT_TEX_NEW_LOG (atoi when set and not empty, default 0): how many new
    // textures are logged.
    int tex_new_log;
    // QELT_VK_RT_RESERVE (strtoull when set and not empty; rt_reserve_set
    // says whether it was set): the render-target reserve in MiB.
    int rt_reserve_set;
    uint64_t rt_reserve_mib;
    // QELT_VK_TEX_POOL_MIN (raw; tex_pool_blocks_wanted parses it).
    const char* tex_pool_min;
    // QELT_TEX_PRESSURE (raw: its knob mode is taken with the device's default
    // at the use, the threshold by tex_pressure_threshold).
    const char* tex_pressure;
    // QELT_TEX_RELEASED_MIB (raw; tex_released_cap_for parses it).
    const char* tex_released_mib;
    // Knob modes (rt_knob: 0 off, 1 on, 2 on in B blocks, 3 on in A blocks):
    // QELT_TEX_OVERWRITTEN (default 1), QELT_TEX_TIMING (default 0),
    // QELT_SPARSE_MERGE (default 1).
    int tex_overwritten;
    int tex_timing;
    int sparse_merge;

    // --- Uploads, statistics and tracing.

    // QELT_TRACE_ADDR ("all": every texture, all ones; else strtoull base
    // 16; unset or empty 0: off).
    uint64_t trace_addr;
    // QELT_TEX_UP_LOG (atoi, default 0) and QELT_TEX_UP_LOG_AT (atoi, default
    // 2300): how many uploads are logged, from which frame.
    int tex_up_log;
    int tex_up_log_at;
    // QELT_TEX_WB_BYTES (on unless it starts with '0').
    int tex_wb_bytes;
    // QELT_TEX_HASH_UNTRACKED (-1 unset: the write watch decides; else on
    // when not empty and not starting with '0').
    int tex_hash_untracked;
    // QELT_TEX_DUP (on when set and not starting with '0'): the duplicate census.
    int tex_dup;

    // --- Sparse textures.

    // QELT_SPARSE_IMAGES, QELT_SPARSE_ORDER (on unless a number that atoi
    // reads as 0).
    int sparse_images;
    int sparse_order;
    // QELT_SPARSE_NO_BUFFER (atoi != 0 when set, default 0), QELT_SPARSE_FREE
    // (the same, default 1).
    int sparse_no_buffer;
    int sparse_free;
    // QELT_SPARSE_SYSMEM (on only when "1").
    int sparse_sysmem;
    // QELT_SPARSE_MIB (raw; vk_sparse_mib_parse parses it at the use).
    const char* sparse_mib;

    // --- The texture cache and the --texpre command.

    // QELT_TEXPRE (raw: on when set and not "0", then the store's folder).
    const char* texpre;
    // QELT_TEXPRE_WRITEBACK, QELT_TEXPRE_ASYNC (on unless "0").
    int texpre_writeback;
    int texpre_async;
    // QELT_TEXPRE_RECORD (-1 unset or empty: the opposite of write-back; else
    // on unless "0").
    int texpre_record;
    // QELT_TEXPRE_MAX_MIB (raw; the store parses it and logs a bad value).
    const char* texpre_max_mib;
    // QELT_TEXPRE_JOBS (strtol, whole text, 1..4096; 0 otherwise: one thread
    // per CPU).
    int texpre_jobs;
};

// The record, read on the first call. Any thread; never blocks after the
// first call.
const VkTexKnobs& vk_tex_knobs(void);
// Reads every setting above into the record and logs them (vk_tex_knobs_log)
// when they differ from the last read's.
// Device creation calls it; tests that change the environment call it again
// while no texture work runs.
void vk_tex_knobs_read(void);
// The record's values as one block of log lines ("vk knobs: tex ...").
void vk_tex_knobs_log(void);

// Live settings, read at each call. Any thread; never blocks.
// QELT_RESOLUTION and QELT_ASPECT (raw; the menu changes the resolution while
// the game runs): the lines and shape the render-target reserve is sized for.
const char* vk_tex_knobs_resolution(void);
const char* vk_tex_knobs_aspect(void);
// QELT_VK_FORMAT_LIST (raw: empty or unset is the device's default, else atoi
// != 0), read when the first render target is made.
const char* vk_tex_knobs_format_list(void);
// QELT_TEX_PREFETCH (0 off; 2 "create" or a number atoi reads as 2; 1 any
// other number that is not 0), read when the prefetch thread would start.
int vk_tex_knobs_prefetch(void);
