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

// The settings of the indirect-argument read-back, parsed (vk_ind_cfg_parse,
// the QELT_IND_* values).
struct IndCfg {
    int on;
    uint32_t want[16], wmask[16];
    int nwant;
    uint64_t check_addr;
    int check_sets;
    int hash_on, hash_range, hash_cap;
    uint64_t hash_from, hash_to;
    char dump[1024];
};

struct VkExecKnobs {
    // --- The replay's ops, draws, bindings, views, transfers and queries.
    // Knob modes (rt_knob: 0 off, 1 on, 2 on in B blocks, 3 on in A blocks)
    // are kept as the mode; the block is looked at where they are used.

    // The walk. DRAW_SKIP_CEIL (mode, default 0) leaves QELT_DRAW_SKIP_PCT
    // (atoi, default 72 when unset or empty) per cent of the draws out.
    int draw_skip_ceil;
    int draw_skip_pct;
    // QELT_MESH: -1 unset or empty, else atoi(value) != 0.
    int mesh;
    // QELT_OP_DUMP from the process environment only, never a settings file
    // (it names a file the run overwrites); empty when unset.
    char op_dump[1024];
    // SPEC_CEIL (mode, default 0).
    int spec_ceil;
    // QELT_REPLAY_PAR_DRAW_TIMES (atoi > 0).
    int par_draw_times;
    // Banks and the bind skip. QELT_FIX_C0: on unless "0" (unset or empty on).
    int fix_c0;
    // PUSH_CONST (mode, default 1).
    int push_const;
    // QELT_TRACE_SCRATCH (strtol in any base, not 0).
    int trace_scratch;
    // QELT_BIND_SKIP: 1 unset or empty, 2 "check", 0 "0" or "off", else 1.
    int bind_skip;
    // UBO_SKIP (mode, default 1).
    int ubo_skip;
    // QELT_BIND_STATS (set, not empty, not "0").
    int bind_stats;
    // QELT_TEX_MEMO: 2 "check", 0 "0", else 1.
    int tex_memo;
    // QELT_SHADER_MEMO (shader_memo_parse: 1 unset or empty, 2 "check", 0 "0", else 1).
    int shader_memo;
    // QELT_INT_IMAGES: 0 for "0", else 1.
    int int_images;
    // Bindless rows: QELT_BINDLESS (set, not empty, strtol in any base > 0) and
    // QELT_DRAW_CACHE (set, not empty, strtol in any base not 0).
    int bindless;
    int draw_cache;
    // QELT_DRAW_CACHE_PROBE (set and strtol in any base not 0).
    int draw_cache_probe;
    // QELT_SCRATCH_MEM: 0 host (unset or any other value), 1 "wc", 2 "dev".
    int scratch_mem;
    // Clears: QELT_CLEAR_CENSUS (set, not empty, atoi not 0), CLEAR_RUN and
    // DEPTH_CLEAR_ALL (modes, default 1).
    int clear_census;
    int clear_run;
    int depth_clear_all;
    // Dispatches: DISPATCH_NOBARRIER (mode, default 0), FIRST_STORE (mode,
    // default 1); task/mesh: MESH_SKIP (mode, default 0), QELT_MESH_COMPUTE
    // (-1 unset or empty, else atoi not 0).
    int dispatch_nobarrier;
    int first_store;
    int mesh_skip;
    int mesh_compute;
    // QELT_TRACE_WPAGE: a hex address, 0 unset or empty.
    uint64_t trace_wpage;
    // Pass barriers: QELT_PASS_HAZARDS "census" 3, else the PASS_HAZARDS mode
    // (default 1); PASS_NOBARRIER (mode, default 0).
    int pass_hazards;
    int pass_nobarrier;
    // The indirect read-back (QELT_IND_READ, QELT_IND_CHECK,
    // QELT_IND_CHECK_SETS, QELT_IND_HASH, QELT_IND_DUMP), and the text of
    // QELT_IND_READ for its log line (null when unset).
    IndCfg ind;
    const char* ind_read;
    // IND_BARRIER, IND_SNAP, IND_SNAP_COUNT (modes, default 0).
    int ind_barrier;
    int ind_snap;
    int ind_snap_count;
    // QELT_IND_TRACE: how many indirect draws are traced (atol, 0 when not above 0).
    long ind_trace;
    // QELT_SHADOW_LOST (atoi > 0).
    int shadow_lost;
    // The shadow-map draws: QELT_SHADOW_DRAWS "auto" 3, else the SHADOW_DRAWS
    // mode (default 1; any other value than 0, 2, 3 is 1); QELT_SHADOW_AUTO_RUNS
    // (atoi, 0 unset; only a value above 0 replaces the built-in 3).
    int shadow_draws;
    int shadow_auto_runs;
    // Queries: REPORT_GPU_END (mode, default 1); QELT_COND_TRACE (atoi, 0
    // when not above 0).
    int report_gpu_end;
    int cond_trace;
    // Draw reuse: QELT_REUSE (0 unset, empty or atoi 0; 1 a number not 0,
    // 2 "check", 3 "ab", 4 "store"), QELT_REUSE_WHY (atoi > 0); it checks
    // the REPLAY_PAR mode, par_mode below.
    int reuse;
    int reuse_why;
    // Secondaries: QELT_SEC_DRAWS (atoi, 0 unset, empty or below 1);
    // QELT_SEC_AB (set, not empty, not "0").
    int sec_draws;
    int sec_ab;
    // QELT_SUBMIT_DATA (atoi > 0).
    int submit_data;
    // Views: QELT_STANDIN_MAGENTA (set and strtol in any base not 0);
    // QELT_TEX_QUALITY: 1 "half", 2 "quarter", else 0.
    int standin_magenta;
    int tex_quality;
    // QELT_SPARSE_TRACE (set, even empty).
    int sparse_trace;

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
    // Resource binding (the texture memo and the statistics are the first
    // section's tex_memo and bind_stats): checked textures, the push skip, the
    // bindings trace (0/1), the set-write template (mode).
    int tex_checked, push_skip, rec_set_write, trace_binds;
    // Draw preparation: the pipeline skip policy (0 strict, 1 any, 2
    // fullscreen), the programs whose draws are skipped (as set), the
    // per-thread pipeline memo (0/1), the dynamic-state diff (mode).
    int pipe_skip;
    std::string skip_programs;
    int pipe_memo, dyn_diff;
};

// The record as this thread last had it from vk_exec_knobs_first (null
// before): the inline fast path of vk_exec_knobs, which the draw path calls
// several times a draw. Per thread, so that each thread's first call goes
// through the record's own check (an acquire, or its lock for the first
// read) before it reads values; never reset (a later read replaces the
// values in place).
extern constinit thread_local const VkExecKnobs* vk_exec_knobs_seen;
// The first call's path of vk_exec_knobs on a thread (reads the settings
// under the record's lock when no thread has yet).
const VkExecKnobs& vk_exec_knobs_first(void);
inline const VkExecKnobs& vk_exec_knobs(void)
{
    const VkExecKnobs* k = vk_exec_knobs_seen;
    return k ? *k : vk_exec_knobs_first();
}
// Reads every setting above into the record and logs them (vk_exec_knobs_log).
void vk_exec_knobs_read(void);
// The record's values as one block of log lines.
void vk_exec_knobs_log(void);
