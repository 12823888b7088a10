// The replay's settings, read once into one record: at the replay's first use
// of them (the first vk_exec_knobs call), or again by vk_exec_knobs_read. A
// change to the environment takes effect at the next read, never while a
// submission is being replayed.
//
// Any thread may call vk_exec_knobs; the first call reads the settings under a
// lock, later calls never block. The reference stays valid for the run; a
// read replaces the values in place and must only run while the replay is
// idle (tests that change the environment between cases).
#pragma once

#include <stdint.h>

#include <string>

// The most chunk numbers QELT_REPLAY_PAR_ORDER gives (the replay's chunk limit).
constexpr int VK_EXEC_KNOBS_ORDER_MAX = 64;

struct VkExecKnobs {
    // --- The replay's ops, draws, bindings, views, transfers and queries.

    // --- Command-buffer splits, segments, chunks and the first-frame compute path.
    // Modes are rt_knob's (0 off, 1 on, 2 on in B blocks, 3 on in A blocks).
    // Command-buffer splits: draws per part (0 off) and in a submission's
    // first part; the shortest part in us as set (clamped to 20000; <= 0 none)
    // and in ns (A blocks, B blocks, the first part); QELT_SPLIT and
    // QELT_SPLIT_IN_PASS as modes (the latter's default: on when the replay
    // runs on its own thread).
    int split_draws, split_draws_first;
    int split_us, split_us_first;
    uint64_t split_ns, split_ns_b, split_ns_first;
    int split_mode, split_in_pass_mode;
    int qorder_log;               // queue-order lines to log (>= 0)
    int ubo_ptr_snap;             // mode: storage addresses read from the uniform snapshot
    int par_wshare;               // mode: the written-range share of chunk workers
    int seg;                      // QELT_SEG as set: 0 off, 1 on, 2 check
    int gpu_crumbs_draw;          // QELT_GPU_CRUMBS_DRAW set and not "0"
    int bind_xf;                  // kept descriptors: 0 off, 1 check, 2 use
    // Chunked replay (copied into the planner's state at its start).
    int par_mode, par_walk_diag, par_chunk_draws, par_warm, par_first_draws;
    int par_head_draws, par_head_ab;
    int par_threads_a, par_threads;   // workers in A blocks and at most (B blocks)
    int par_depth_off, par_reverse, par_norder, par_order[VK_EXEC_KNOBS_ORDER_MAX];
    int par_cut, par_cut_op, par_oplog[2];
    int par_inpass, par_inpass_one, par_precheck, par_pipe, par_cost, early_walk;   // modes
    // Resource binding: the texture memo (0 off, 1 on, 2 check), checked
    // textures, the push skip, the bindings trace and statistics (0/1), the
    // set-write template (mode).
    int tex_memo, tex_checked, push_skip, rec_set_write, trace_binds, bind_stats;
    // Draw preparation: the pipeline skip policy (0 strict, 1 any, 2
    // fullscreen), the programs whose draws are skipped (as set), the
    // per-thread pipeline memo (0/1), the dynamic-state diff (mode).
    int pipe_skip;
    std::string skip_programs;
    int pipe_memo, dyn_diff;
};

const VkExecKnobs& vk_exec_knobs(void);
// Reads every setting above into the record and logs them (vk_exec_knobs_log).
void vk_exec_knobs_read(void);
// The record's values as one block of log lines.
void vk_exec_knobs_log(void);
