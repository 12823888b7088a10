// The settings of the Vulkan diagnostics, read once into one record.
//
// vk_diag_knobs_read fills the record from the settings (the environment over
// the settings file) when the diagnostics start (vk_rtstats_init, the first
// replayed submission), and vk_diag_knobs_log writes its values as one log
// line right after; a test that changes the environment reads again. The
// record is written only by the read, on the thread that starts the
// diagnostics, before any reader of it runs.
#pragma once

#include <stdint.h>

struct VkDiagKnobs {
    // QELT_RTSTATS: the render-target checks, one frame in rtstats_every; 0:
    // off (unset, empty or "0"); a value below 1 that is set checks one frame
    // in 60.
    uint32_t rtstats_every;
    // The frame dump. QELT_DUMP: the frame dumped at start (0: none);
    // QELT_DUMP_DIR: its folder ("dump" when unset or empty); QELT_DUMP_LOG:
    // the first frame logged before it (0: none); QELT_DUMP_SKIP_RUNS and
    // QELT_DUMP_UBO: flags (non-empty, not starting with "0");
    // QELT_DUMP_INFLIGHT_MIB and QELT_DUMP_PNG_MIB: the caps in MiB (0: the
    // defaults of 1024 and 2048).
    uint64_t dump_frame, dump_log;
    char dump_dir[401];
    int dump_skip_runs, dump_ubo;
    uint64_t dump_inflight_mib, dump_png_mib;
    // The texts of QELT_DUMP_TEX (textures also dumped as 2D images),
    // QELT_TRACE_UBO ("<fs hash>[:<rows>]"), QELT_TRACE_UBO_OUT (its file,
    // "ubo_trace.txt" when unset or empty), QELT_DUMP_BUF (the snapshot
    // range), QELT_DUMP_DRAWS and QELT_DUMP_DRAWS_RECT (draw snapshots);
    // empty when unset. QELT_DUMP_DRAWS_SKIP: decimal, 0 when unset.
    char dump_tex[256], trace_ubo[64], trace_ubo_out[401], dump_buf[256], dump_draws[64], dump_draws_rect[64];
    uint64_t dump_draws_skip;
};

const VkDiagKnobs& vk_diag_knobs(void);
void vk_diag_knobs_read(void);
void vk_diag_knobs_log(void);
// The dump's values, one line (vk_dump_init, once a dump is armed at start).
void vk_diag_knobs_log_dump(void);
// QELT_MEM_REPORT is exactly on ("1"; the A/B values do not count), read now:
// the device is made before the diagnostics read their record.
int vk_diag_mem_report(void);
// Compute-input hashing and the uniform watch, read now (each probe decides
// at its first dispatch, which may come before the record is read): the texts
// of QELT_CS_HASH, QELT_CS_HASH_MAX (KiB) and QELT_UBO_WATCH (null when
// unset); QELT_CS_HASH_DUMP, read at every completion (null when unset or
// empty).
const char* vk_diag_cs_hash(void);
const char* vk_diag_cs_hash_max(void);
const char* vk_diag_ubo_watch(void);
const char* vk_diag_cs_hash_dump(void);
// QELT_PASS_TIMING, read now (the first submission decides): 0 off (unset,
// empty or exactly "0"), 2 for exactly "draw", 1 for any other value.
int vk_diag_pass_timing(void);
// QELT_GPU_CRUMBS (knob mode, default "1") and QELT_GPU_CRUMBS_DRAW (default
// "0"), read now (breadcrumbs are set up with the device).
int vk_diag_gpu_crumbs(void);
int vk_diag_gpu_crumbs_draw(void);
// QELT_DUMP_UBO_ROWS, read now (every uniform-buffer line): null when unset.
const char* vk_diag_dump_ubo_rows(void);
// QELT_TRACE_3D's decimal value, read now (the first dispatch decides).
int64_t vk_diag_trace_3d(void);
// QELT_TRACE_TL's decimal value, read now (0 when unset or not a number).
int64_t vk_diag_trace_tl(void);
