// The pipelines' settings, read once into one record: when the pipelines
// start on a device (their first use after vk_init), at the first
// vk_pipe_knobs call if that comes earlier (the boot's choice of asynchronous
// builds, the specialisation mode asked by the memory layer), or again by
// vk_pipe_knobs_read. A change to the environment takes effect at the next
// read.
//
// Any thread may call vk_pipe_knobs; the first call reads the settings under a
// lock, later calls never block. The reference stays valid for the run. A read
// replaces the values in place: it runs while no pipeline is being built
// (the pipelines' start, tests that change the environment between cases).
#pragma once

#include <stdint.h>

struct VkPipeKnobs {
    // --- Building: workers, waits, the pipeline cache and prewarming.

    // QELT_PIPE_WORKERS (raw; pipe_worker_count parses it with the machine's
    // CPUs and memory).
    const char* pipe_workers;
    // QELT_PIPE_SYNC (on when set and not "0"): pipelines are built at the
    // draw, on the submitting thread.
    int pipe_sync;
    // QELT_PIPE_WAIT (on only when "draw"): a waiting draw builds its
    // libraries itself.
    int pipe_wait_draw;
    // QELT_GPL_DRAW_BUILD (on unless "0"): a draw that waits for its pipeline
    // has its libraries built.
    int gpl_draw_build;
    // QELT_PIPE_PREBUILD (on unless "0"): recorded pipelines are built ahead
    // at start.
    int pipe_prebuild;
    // QELT_PIPELINE_CACHE (raw; cache_paths makes the files' paths of it).
    const char* pipeline_cache;
    // QELT_PIPE_AUTOSAVE_S (raw; autosave_interval_ms parses and logs it).
    const char* pipe_autosave_s;
    // QELT_PAIRS_THREADS (a whole number above 0, at most 64; 0 when unset or
    // not one: one thread per CPU).
    int pairs_threads;
    // QELT_PAIRS_STALL_MS (a whole number above 0; 0 when unset or not one:
    // the default).
    uint64_t pairs_stall_ms;

    // --- Pipeline state, layouts and dynamic state.

    // QELT_DRAW_CACHE (strtol of any base, on when not 0): sets kept across
    // frames.
    int draw_cache;
    // QELT_VK_SHARED_LIMIT (raw; strtoul of any base, below the device's limit).
    const char* shared_limit;
    // QELT_PUSH_STAGE (on only when "fs"): the fragment set is pushed.
    int push_stage_fs;
    // QELT_VS_OUTS (on only when "all"): vertex shaders write all 32 outputs.
    int vs_outs_all;
    // QELT_DESC_TEMPLATE (off only when "0"): descriptor update templates.
    int desc_template_off;
    // QELT_VK_DYN_VERTEX (raw; pipe_dyn_vi_rule decides with the device).
    const char* dyn_vertex;
    // QELT_VK_DYN_A2C (off only when "0"): dynamic alpha-to-coverage.
    int dyn_a2c_off;
    // QELT_INT_OUTPUTS (on unless "0"): integer fragment outputs as answered.
    int int_outputs;

    // --- Diagnostics and specialisation.

    // QELT_FS_SOLID (raw: "all" or the hash of one fragment shader).
    const char* fs_solid;
    // QELT_PIPE_STALL (raw: "prefix[:ms]", a test's build that sleeps).
    const char* pipe_stall;
    // QELT_SPEC_ISA (raw: a list of shader names whose ISA is logged; set and
    // not empty also captures the internal representations).
    const char* spec_isa;
    // QELT_PIPE_TRACE, QELT_PIPE_MISS (on when set and not starting with '0').
    int pipe_trace;
    int pipe_miss;
    // QELT_SPEC (a knob mode, rt_knob: 0 off, 1 on, 2 on in B blocks, 3 on in
    // A blocks; default 0).
    int spec;
    // QELT_SPEC_MAX (a whole number up to 2^32-1, default 512).
    uint32_t spec_max;
    // QELT_CB_CENSUS (raw: on when set and not "0", then the file's path).
    const char* cb_census;
};

// The record, read on the first call. Any thread; never blocks after the
// first call.
const VkPipeKnobs& vk_pipe_knobs(void);
// Reads every setting above into the record and logs them (vk_pipe_knobs_log)
// when they differ from the last read's.
// The pipelines' start calls it; tests that change the environment call it
// again while no pipeline is being built.
void vk_pipe_knobs_read(void);
// The record's values as one block of log lines ("vk knobs: pipe ...").
void vk_pipe_knobs_log(void);
