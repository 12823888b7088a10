// Frame-time accounting: blocked time and event counts per presented frame, the
// frame-time summary (every 60 s and at exit) and the per-window trace reports
// of the trace item perf. The one header other subsystems include for it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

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
// On every orderly exit (registered for PLAT_EXIT_DIAG by prof_start):
// perf_summary_flush, then the censuses; only the first call does anything.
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
    float replay_ms, gpu_ms, pipe_wait_ms, tex_ms, tex_uploads;
    int slow_frames_min;
    float main_cpu_ms, render_cpu_ms;
};
// Render thread, once per present while the overlay is on (perf_present):
// the frame's interval, blocked times (six PerfKind), replay time and the
// running count of texture uploads.
void perfmon_frame(uint64_t now, uint64_t interval_ns, const uint64_t* wait_ns, uint64_t replay_ns,
                   int64_t tex_uploads);
// The overlay's thread: the rendering GPU (name cut to 95 characters, luid 8
// bytes or null, VRAM MiB, -1 when not positive; pci_bus is not used here).
void perfmon_set_gpu(const char* name, const uint8_t* luid, int pci_bus, int vram_total_mb);
// The overlay's thread: 0 off, 1 frame rate, 2 full (starts the sampling
// thread "perfmon", which stops within 500 ms of leaving mode 2).
void perfmon_mode(int mode);
// Any thread: the latest figures (takes the monitor's lock briefly).
void perfmon_snapshot(PerfStats* out);
// Tests only: stops the sampler (waits for it) and forgets the figures;
// NVML stays as it was tried.
void perfmon_test_reset(void);

// ---- Flight recorder -------------------------------------------------------------------
// A ring of one record per presented frame, dumped on demand (F8, QELT_FLIGHT_AT,
// the control FIFO's "flight", a slow frame) to a folder of frames.tsv and
// 320x180 thumbnails, by a detached low-priority thread. Off unless
// QELT_FLIGHT is exactly "1".

// 1 once flight_init turned the recorder on; read by the present thread and
// the control FIFO, written once before either runs.
extern int flight_on;

// What the recorder takes from the graphics and input subsystems; start-up
// fills these before prof_start. Null entries are skipped.
struct FlightHooks {
    void (*thumbs_enable)(int n);                          // vk_thumbs_enable (any thread)
    int (*thumbs_read)(uint64_t frame, uint8_t* rgba);     // vk_thumbs_read (any thread; 320x180 RGBA)
    int (*f8_held)(void);                                  // input_flight_key
    // The replay's work counts of the run (vk_exec_work_counts): submits,
    // passes, draws, draws seen, clears, copies, dispatches (render thread).
    void (*work)(uint64_t out[7]);
};
extern FlightHooks flight_hooks;

// Diagnostics start-up, once: reads the settings and turns the recorder on.
void flight_init(void);
// Any thread (the control FIFO): the next flight_frame starts a dump.
void flight_request(void);
// Render thread, once per present while flight_on: blocked are this frame's
// times (six PerfKind), counts the eleven running PerfCount totals. Never blocks.
void flight_frame(uint64_t frame, uint64_t now_ns, uint64_t interval_ns, const uint64_t* blocked,
                  const int64_t* counts);
// The thumbnail encoder: w x h RGBA (alpha dropped) as an RGB PNG with one
// IDAT of fixed-code deflate. Returns the byte count and a malloc'd buffer in
// *out (free() it), 0 without memory. Any thread.
size_t flight_png(const uint8_t* rgba, int w, int h, uint8_t** out);
// Tests only: back to the state before flight_init (waits for running dumps
// first), and a wait of up to ns for every running dump to end (1 when idle).
void flight_test_reset(void);
int flight_test_idle(uint64_t ns);

// ---- Output streams ------------------------------------------------------------------
// A table written row by row goes to a temporary beside its path
// ("<path>.<pid>.<tid>.tmp", which plat_file_atomic_cleanup knows) and is
// renamed over the path when closed, so a reader never sees half a table.
struct DiagFile {
    FILE* f;
    char path[1024];
    char tmp[1100];
};
// Opens the temporary with a buf-byte buffer. 0 with the reason in why (n
// bytes) when path names something that is not a regular file, is too long, or
// the temporary cannot be made. Any thread; the record is the caller's.
int diag_file_open(DiagFile* d, const char* path, size_t buf, char* why, size_t n);
// Flushes, syncs, closes and renames; 1 when the file is in place. A closed
// or never opened record gives 0 and does nothing.
int diag_file_close(DiagFile* d);

// ---- Per-frame rows and CPU counters --------------------------------------------------
// Thread classes of the CPU counters and their accumulator slots.
enum CpuctrClass : int { CPUCTR_REP = 0, CPUCTR_ROUT = 1, CPUCTR_CHK = 2, CPUCTR_COUT = 3, CPUCTR_GAME = 4 };
enum CpuctrSlot : int {
    CPUCTR_CPU_NS = 0, CPUCTR_CYCLES = 1, CPUCTR_INSNS = 2, CPUCTR_MISSES = 3, CPUCTR_RQ_NS = 4,
    CPUCTR_WALL_NS = 5, CPUCTR_WAIT_NS = 6, CPUCTR_HELD_NS = 7,
};
// 1 when QELT_CPU_COUNTERS is set, non-empty and not starting with '0';
// decided at the first call. Any thread.
int cpuctr_on(void);
// Any thread: adds the growth of the calling thread's CPU time, counters
// (cycles, instructions, cache misses) and run-queue wait since its previous
// tick to class cls. The first tick on a thread opens its counters (closed
// at thread exit). One load and a return while off.
void cpuctr_tick(int cls);
// Any thread: adds ns to slot what (wall, wait or held) of class cls.
void cpuctr_add(int cls, int what, uint64_t ns);
// Moves the 5 x 8 accumulators into out and zeroes them (atomic exchanges).
void cpuctr_take(uint64_t out[40]);
// Tests only: stand-ins for perf_event_open (type, config, group leader or
// -1; a descriptor or -1) and for reading the group; null is the real call.
// cpuctr_test_reset forgets the decision, the accumulators and the log state
// (not other threads' descriptors).
struct CpuctrSeam {
    int (*open)(uint32_t type, uint64_t config, int group_fd);
    long (*read)(int fd, void* buf, size_t n);
};
extern CpuctrSeam cpuctr_seam;
void cpuctr_test_reset(void);

// Render thread, once per present: one row of the QELT_FRAMES table (wait are
// the frame's six blocked times, replay its replay time); nothing for an
// interval of 0 or when the table is off.
void frames_row(uint64_t frame, uint64_t interval_ns, const uint64_t* wait, uint64_t replay_ns);
// Flushes the table (any thread that holds no stdio lock of it).
void frames_flush(void);
// At exit (PLAT_EXIT_DIAG, registered at the first row): the table is closed
// and renamed into place. Tests call it to finish a table.
void frames_close(void);
void frames_test_reset(void);

// ---- Function and import call censuses --------------------------------------------------
// Both ride on the game code's function-entry hook fnprof_hit (exported to the
// game-code library, called on every guest thread at each function entry while
// profiling is on). QELT_FN_CENSUS names a list of "main+OFFSET" lines and
// counts each listed function's calls and frames (written to the list path
// plus ".out" every 600 frames and at exit); QELT_IMPORT_CENSUS counts the
// calls from main into the SDK modules. Frames are the presents counted by
// the atomic census_frames points at (null: frame 0), set at start-up.
extern const std::atomic<uint64_t>* census_frames;
// Start-up, once, after the game's modules are loaded (fatal on a bad list,
// a missing list file, too many functions, or a module 0 that is not main).
void fncensus_init(void);
void impcensus_init(void);
// Exit: the output files, each written beside its path and renamed into place.
void fncensus_write(void);
void impcensus_write(void);
// Any guest thread: one entry of the function at addr (fnprof_hit calls it).
void fncensus_hit(uint64_t addr);
extern "C" void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0);
// Tests only: main's name and range, the describer of addresses and the
// profiling switch instead of the loader's (null: the loader and the game
// library); census_test_reset forgets both censuses.
struct CensusSeam {
    const char* main_name;
    uint64_t main_base, main_size;
    char* (*describe)(uint64_t addr, char* buf, size_t n);
    void (*profiling)(int on);
};
extern CensusSeam census_seam;
void census_test_reset(void);

// ---- RenderDoc captures, ordered exit, simulation trace --------------------------------
// RenderDoc's in-application API, loaded from QELT_RDOC_DLL (read from the
// environment only) when QELT_RDOC lists frames to capture. rdoc_init: once,
// by the Vulkan set-up before the instance exists. rdoc_active: any thread.
// rdoc_after_present: the presenting thread, after a present was handed on
// and drained, only while rdoc_active.
void rdoc_init(void);
int rdoc_active(void);
void rdoc_after_present(uint64_t frame);
// Tests only: forgets the API table and the targets (the library stays loaded).
void rdoc_test_reset(void);

// The control FIFO's "exit" (any thread): the next present at which no
// graphics capture is busy ends the process with status 0 through the exit
// work (saves, diagnostics) once that present's shots are taken.
// run_end_present: the render thread, every present, inside the back end's
// present (perf_present).
void run_end_ask(void);
void run_end_present(uint64_t frame);

// The event log of QELT_SIMTRACE ("ns\tevent\ttid\ta\tb\tc" rows), decided at
// the first event; any thread, serialised by its own mutex (never held while
// calling out). The file is written beside its path and renamed into place at
// exit (PLAT_EXIT_DIAG) or by simtrace_close.
int simtrace_on(void);
void simtrace(const char* ev, uint64_t a, uint64_t b, uint64_t c);
void simtrace_flush(void);
void simtrace_close(void);
// The per-present row "pr": frame, interval and replay time (ns).
void simtrace_present(uint64_t frame, uint64_t interval_ns, const uint64_t* wait, uint64_t replay_ns);
void simtrace_test_reset(void);
// Tests only: what run_end_present asks whether a capture is busy instead of
// the capture's own cap_busy (null: cap_busy when linked, else never busy),
// and how it ends the run (null: rt_end_request, which the present path acts on).
extern int (*run_end_busy)(void);
extern void (*run_end_end)(int code);
void run_end_test_reset(void);
