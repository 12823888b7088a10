// Frame-time accounting: blocked time and event counts per presented frame, the
// frame-time summary (every 60 s and at exit) and the per-window trace reports
// of the trace item perf. The one header other subsystems include for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Kinds of blocked time (index into the six-element arrays).
enum PerfKind : int {
    PERF_PACING = 0,
    PERF_FENCE = 1,
    PERF_DRAIN = 2,
    PERF_PIPELINE = 3,
    PERF_TEXTURE = 4,
    PERF_ASTC = 5,
    PERF_KINDS = 6,
};

// Event counters (index into the eleven counts).
enum PerfCount : int {
    PERF_PIPE_BACKGROUND = 0,   // background pipeline used
    PERF_DRAW_SKIPPED = 1,      // draw skipped while its pipeline is pending
    PERF_TEX_UPLOAD = 2,
    PERF_TEX_REUPLOAD = 3,
    PERF_PIPE_WAITED = 4,
    PERF_PIPE_ONESHOT_WAITED = 5,
    PERF_PIPE_BUILT = 6,
    PERF_TEX_CREATED = 7,
    PERF_TEX_ALIAS = 8,
    PERF_TEX_WRITEBACK = 9,
    PERF_TEX_WRITEBACK_SKIPPED = 10,
    PERF_COUNTS = 11,
};

// GPU figures of one report window, filled by the Vulkan back end.
struct PerfGpu {
    int have_gpu;
    int have_vram;
    int vram_exact;       // 1: the driver's budget figure; 0: own allocations of the heap size
    uint64_t gpu_ns;
    uint64_t gpu_parts;
    uint64_t gpu_missed;
    uint64_t vram_used;
    uint64_t vram_budget;
};
// Set by the Vulkan timestamp code when GPU timing runs, else null.
extern void (*perf_gpu_stats)(PerfGpu* out);

// The monotonic time to pass to the functions below; 0 means "not measured".
uint64_t perf_begin(void);
// Charges now - t0 to kind for the current frame; only the render and the replay
// thread count, calls from other threads are ignored.
void perf_end(int kind, uint64_t t0);
// A GPU fence wait (render thread or others), counted while perf_on.
void perf_gpu_wait(uint64_t t0);
// Time spent replaying submissions.
void perf_replay(uint64_t t0);
// One event of kind, counted while perf_on.
void perf_count(int kind);
uint64_t perf_fence_total(void);
void perf_replay_thread(void);
void perf_main_thread(void);
// The kernel thread id of the render thread (the one that called perf_present
// last), 0 before the first present. Any thread, lock-free.
uint32_t prof_render_tid(void);
// The performance overlay's mode: 0 off, 1 frame rate, 2 full.
void perf_set_overlay(int mode);
// 1 when per-frame GPU timing is wanted (trace item perf or the full overlay).
int perf_gpu_timing(void);
void perf_gpu_busy(uint64_t ns);
uint64_t perf_gpu_busy_total(void);
// Once per present on the render thread.
void perf_present(uint64_t frame);
// Logs the frame-time summary of the period and starts a new one.
void ft_report(uint64_t now, const char* tag);
// Diagnostics start-up, once from main: flight recorder, control FIFO, exit summary.
void prof_start(void);
// At process exit: flushes the per-frame outputs and logs the exit summary once.
void perf_summary_flush(void);
// On every orderly exit: perf_summary_flush, then the censuses.
void prof_write(void);
// No sampling profiler on Linux: start logs why when QELT_PROFILE asks for one.
int prof_sampler_start(void);
void prof_sampler_write(void);
void prof_sampler_frame(uint64_t frame, uint64_t now, uint64_t interval);

// What the accounting calls in other subsystems at each present and at exit.
// Each subsystem stores its entry when it starts; null entries are skipped.
struct PerfHooks {
    uint64_t (*now)(void);                          // the kernel clock; null: plat_now_ns
    void (*sched_report)(uint64_t frame);           // kern_sched_report (trace item sched)
    void (*prio_frame)(uint64_t frame);             // kern_prio_frame
    void (*run_end_present)(uint64_t frame);        // run_end_present (may end the process)
    void (*hostfn_time_report)(uint64_t frame);     // hostfn_time_report
    void (*frames_row)(uint64_t frame, uint64_t interval, const uint64_t* wait, uint64_t replay);
    void (*trace_row)(uint64_t frame, uint64_t interval, const uint64_t* wait, uint64_t replay); // event row "pr"
    void (*perfmon_frame)(uint64_t now, uint64_t interval, const uint64_t* wait, uint64_t replay,
                          int64_t tex_uploads);
    void (*core_diag_frame)(uint64_t frame, uint64_t interval); // kern_core_diag_frame
    void (*flight_init)(void);
    const int* flight_on;
    void (*flight_frame)(uint64_t frame, uint64_t now, uint64_t interval, const uint64_t* wait,
                         const int64_t* counts);
    uint64_t (*shaders_loaded)(void);
    size_t (*cmd_census)(char* out, size_t cap);    // nvn_cmd_census
    void (*frames_flush)(void);
    void (*trace_flush)(void);
    void (*exit_log)(void);                         // gfx_exit_log
    void (*impcensus_write)(void);
    void (*fncensus_write)(void);
};
extern PerfHooks perf_hooks;

// The threads report (QELT_THREAD_REPORT=1), for benchmark runs: the exit
// summary adds, from the 60th present on, the CPU per presented frame of the
// game's presenting thread, of the back end's present, flip, recorder, replay
// and completion threads and of the whole process, and how late the
// acquisition's pacing sleeps woke after their deadlines (p50, p99, max).
// One pacing sleep that began before its deadline and returned at woke
// (monotonic ns); the acquiring thread only, never blocks.
void perf_pace_woke(uint64_t deadline, uint64_t woke);

// Tests only: forgets every accumulator, the window, the summary and the cached
// settings, as at the start of a process.
void perf_test_reset(void);

// ---- Performance sampler -------------------------------------------------------------
// The sampler's latest figures, as the performance overlay reads them. A
// negative figure is not available.
struct PerfStats {
    float fps, frame_ms_avg, frame_ms_max;
    float frame_ms[120];   // the last 120 frame times, in the sampler's order
    char cpu_name[64];
    float cpu_total_pct, cpu_game_pct, cpu_temp_c;
    float ram_used_mb, ram_total_mb, ram_game_mb;
    char gpu_name[96];
    float gpu_pct, gpu_temp_c, gpu_power_w, gpu_clock_mhz;
    float vram_used_mb, vram_total_mb;
    float replay_ms, gpu_ms, pipe_wait_ms, tex_uploads;
    int slow_frames_min;
    float main_cpu_ms, render_cpu_ms;
};
