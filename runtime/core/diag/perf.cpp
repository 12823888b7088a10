// Frame-time accounting: where the render thread's time goes, per presented
// frame. Threads that block charge their time to a kind; perf_present turns the
// numbers into the frame-time summary and the trace item perf's window reports.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/diag/thread_report.h"
#include "platform/platform.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

// Collects blocked, replay and GPU time from several threads and settles it once per presented
// frame. Waiting code takes a start time from perf_begin and hands it to perf_end, perf_gpu_wait
// or perf_replay, which add to atomic totals. perf_present, on the render thread, takes the
// frame's share, feeds the hooks and the frame-time summary and, with the perf trace on, a window
// that window_report logs. prof_start registers prof_write, which flushes the last summary and the
// censuses at exit.
void (*perf_gpu_stats)(PerfGpu* out);
PerfHooks perf_hooks;

namespace {

using A64 = std::atomic<uint64_t>;

constexpr uint64_t MS = 1000000ull;
// Bins are 0.25 ms wide, so 1024 of them reach 256 ms; the last one also takes everything longer.
constexpr int HIST_BINS = 1024;
constexpr uint64_t BIN_NS = 250000ull;
constexpr int WORST = 5;

struct FtWorst {
    uint64_t frame, ns;
    uint64_t wait[PERF_KINDS];
    uint64_t replay;
};

struct Ft {
    uint64_t t0, frames, sum, over25, over50, over100;
    uint32_t hist[HIST_BINS];
    FtWorst worst[WORST];
    int nworst;
};

// Accumulators shared with other threads.
A64 frame_ns[PERF_KINDS];
// frame_ns is emptied at each present, wait_ns only at the end of a report window; perf_end adds
// to both.
A64 wait_ns[PERF_KINDS];
A64 fence_total_ns, render_wait_ns, other_wait_ns, frame_replay_ns, replay_ns, gpu_busy_total;
// Running totals: readers work out differences, so nothing but the test reset may clear them.
std::atomic<int64_t> counts[PERF_COUNTS];
std::atomic<uint32_t> render_tid, replay_tid, main_tid;
// perf_on is perf_base or overlay mode 2 and must be worked out again when either changes. It
// gates perf_count, perf_gpu_wait and the window's replay total.
std::atomic<int> overlay, perf_base, perf_on;

// The render thread's own state.
uint64_t worst_ns[PERF_KINDS];
// last is 0 until a present has set it, win_start until a traced one has; sum, n, max_iv and ab_b
// cover the current window.
uint64_t last, win_start, sum, n, max_iv, ab_b;
int64_t win_prev[6];
uint64_t slow_ns;
int64_t priv_log = -1;
uint64_t priv_last;
int one_per_core = -1;  // knob value, -1 until read; 0 once switched off
int applied = -1;       // -1 neither mask yet, 0 full, 1 one per core
uint64_t mask_all, mask_first;
Ft ft;
std::atomic<uint64_t> summary_t0;
std::atomic<int> prof_written;

uint64_t now_ns() {
    return perf_hooks.now ? perf_hooks.now() : plat_now_ns();
}

double ms(uint64_t ns) {
    return ns / 1e6;
}

bool trace_perf() {
    return (rt_trace & RT_TRACE_PERF) != 0;
}

// Books a frame in the summary. Only frames above 25 ms compete for the worst list, which is kept
// longest first.
void ft_add(uint64_t frame, uint64_t iv, const uint64_t* wait, uint64_t replay) {
    ft.frames++;
    ft.sum += iv;
    ft.hist[iv < HIST_BINS * BIN_NS ? iv / BIN_NS : HIST_BINS - 1]++;
    if (iv <= 25 * MS)
        return;
    ft.over25++;
    if (iv > 50 * MS)
        ft.over50++;
    if (iv > 100 * MS)
        ft.over100++;
    // On a full list a frame must beat the shortest entry, which also keeps the insert position
    // below WORST.
    if (ft.nworst == WORST && iv <= ft.worst[WORST - 1].ns)
        return;
    int at = 0;
    while (at < ft.nworst && ft.worst[at].ns >= iv)
        at++;
    // A full list drops its last entry: with five entries and position 1, keep is 4 and entries 1
    // to 3 move to 2 to 4.
    int keep = ft.nworst < WORST ? ft.nworst : WORST - 1;
    memmove(&ft.worst[at + 1], &ft.worst[at], (keep - at) * sizeof ft.worst[0]);
    FtWorst& w = ft.worst[at];
    w.frame = frame;
    w.ns = iv;
    memcpy(w.wait, wait, sizeof w.wait);
    w.replay = replay;
    if (ft.nworst < WORST)
        ft.nworst++;
}

// Applies the one-per-core setting to the whole process. The knob and the masks are read on the
// first call; where both masks are equal there is nothing to restrict, and the knob counts as off.
void place_threads(void) {
    if (one_per_core < 0) {
        int knob = rt_knob("ONE_PER_CORE", "0");
        int cores = plat_cpu_cores(&mask_all, &mask_first);
        if (knob != 0 && mask_first != mask_all) {
            rt_log("cpu: %d cores, %d logical processors: one per core%s", cores,
                   __builtin_popcountll(mask_all), knob == 2 ? " in the B blocks" : "");
            one_per_core = knob;
        } else {
            one_per_core = 0;
        }
    }
    int on = one_per_core == 1 || (one_per_core == 2 && rt_ab() == 1) || (one_per_core == 3 && rt_ab() == 0);
    // applied starts at -1, so the first call sets a mask even when the answer is off; after that
    // only a change does.
    if (on != applied && mask_all) {
        plat_process_affinity(on ? mask_first : mask_all);
        applied = on;
    }
}

int64_t counter_delta(int i) {
    int64_t v = counts[i].load(std::memory_order_relaxed);
    int64_t d = v - win_prev[i];
    win_prev[i] = v;
    return d;
}

void window_report(uint64_t frame, uint64_t now) {
    int64_t d[6];
    // The differences are taken before the early return, so that a window without frames does not
    // carry its counts into the next report.
    for (int i = 0; i < 6; i++)
        d[i] = counter_delta(i);
    uint64_t len = now - win_start;
    if (n == 0 || len == 0)
        return;
    uint64_t w[PERF_KINDS];
    for (int k = 0; k < PERF_KINDS; k++)
        w[k] = wait_ns[k].load(std::memory_order_relaxed);
    double avg = (double)sum / n;
    double pct = 100.0 / len;
    // The pacing total can hold time of both the render and the replay thread, so it is compared
    // first: an unsigned difference below zero would wrap.
    uint64_t busy = len > w[PERF_PACING] ? len - w[PERF_PACING] : 0;
    uint64_t rep = replay_ns.exchange(0);
    int64_t world = rt_world_us_hook ? rt_world_us_hook() : -1;
    // The counters are passed in the order 0, 1, 4, 5, 2, 3 to fit the text. The slowest frame's
    // figures come from worst_ns, the split saved together with max_iv.
    rt_log("perf: frame %llu: interval avg %.2f ms max %.2f ms (%.1f fps); render thread blocked: pacing %.0f%% "
           "fence %.0f%% drain %.0f%% pipeline build %.0f%% texture %.0f%% (astc %.0f%%); pipelines built in "
           "background %lld, draws skipped pending %lld, waited %lld, one-shot waited %lld; textures uploaded %lld "
           "re-uploaded %lld; slowest frame: texture %.1f ms (astc %.1f) pipeline %.1f ms fence %.1f ms; shaders: "
           "%llu loaded; render busy avg %.2f ms; replay avg %.2f ms; ab %llu/%llu; world %.1f s",
           (unsigned long long)frame, avg / 1e6, ms(max_iv), n * 1e9 / sum, w[0] * pct, w[1] * pct, w[2] * pct,
           w[3] * pct, w[4] * pct, w[5] * pct, (long long)d[0], (long long)d[1], (long long)d[4], (long long)d[5],
           (long long)d[2], (long long)d[3], ms(worst_ns[4]), ms(worst_ns[5]), ms(worst_ns[3]), ms(worst_ns[1]),
           (unsigned long long)(perf_hooks.shaders_loaded ? perf_hooks.shaders_loaded() : 0),
           (double)busy / n / 1e6, (double)rep / n / 1e6, (unsigned long long)ab_b, (unsigned long long)n,
           world < 0 ? 0.0 : world / 1e6);

    PerfGpu g{};
    if (perf_gpu_stats)
        perf_gpu_stats(&g);
    uint64_t rw = render_wait_ns.exchange(0), ow = other_wait_ns.exchange(0);
    char gpu[128], vram[128];
    if (g.have_gpu)
        snprintf(gpu, sizeof gpu, "gpu avg %.2f ms (%llu parts timed, %llu not)", (double)g.gpu_ns / n / 1e6,
                 (unsigned long long)g.gpu_parts, (unsigned long long)g.gpu_missed);
    else
        snprintf(gpu, sizeof gpu, "gpu avg n/a");
    if (g.have_vram)
        snprintf(vram, sizeof vram, "vram %.0f of %.0f MiB%s", g.vram_used / 1048576.0, g.vram_budget / 1048576.0,
                 g.vram_exact ? "" : " (own allocations of the heap size)");
    else
        snprintf(vram, sizeof vram, "vram n/a");
    const char* bound;
    // Pacing of 15% or more of the window decides first. Otherwise, at an average frame of 16 ms,
    // GPU time below 12.8 ms means cpu and anything from there up gpu. Without GPU timing the
    // fence waits stand in for it, with a limit of half the frame, here 8 ms.
    if (w[PERF_PACING] * 100 >= len * 15)
        bound = "pace";
    else if (g.have_gpu)
        bound = (double)g.gpu_ns / n < 0.8 * avg ? "cpu" : "gpu";
    else
        bound = (double)(rw + ow) / n < 0.5 * avg ? "cpu" : "gpu";
    uint64_t resident = 0, priv = 0;
    plat_process_memory(&resident, &priv);
    rt_log("perf: frame %llu: %s; fence wait per frame: render thread %.2f ms, other threads %.2f ms; %s; ram "
           "working set %.0f MiB, private %.0f MiB; bound: %s",
           (unsigned long long)frame, gpu, (double)rw / n / 1e6, (double)ow / n / 1e6, vram, resident / 1048576.0,
           priv / 1048576.0, bound);

    if (priv_log < 0) {
        const char* v = cfg_get("QELT_PRIV_LOG");
        priv_log = v ? strtoll(v, nullptr, 10) : 0;
    }
    // Checked only when a window is reported, so with a report every 60 frames a setting of 100
    // logs at frames 120, 240 and so on.
    if (priv_log > 0 && frame - priv_last >= (uint64_t)priv_log) {
        priv_last = frame;
        char text[1024];
        if (plat_private_census(text, sizeof text))
            rt_log("mem: private census frame %llu: %s", (unsigned long long)frame, text);
        if (perf_hooks.cmd_census && perf_hooks.cmd_census(text, sizeof text))
            rt_log("mem: private census frame %llu: %s", (unsigned long long)frame, text);
    }
    char locks[1024];
    if (plat_lock_report(0, locks, sizeof locks) > 0)
        rt_log("perf: frame %llu: lock waits (QELT_LOCK_PROF):%s", (unsigned long long)frame, locks);
}

}  // namespace

uint32_t prof_render_tid(void) {
    return render_tid.load(std::memory_order_relaxed);
}

uint64_t perf_begin(void) {
    return now_ns();
}

// Charges the time since t0 to a kind, for the render and the replay thread alone. A t0 of 0 or a
// kind out of range is ignored. render_tid is set by perf_present, so waits of the render thread
// before its first present are dropped.
void perf_end(int kind, uint64_t t0) {
    if (!t0 || kind < 0 || kind >= PERF_KINDS)
        return;
    uint32_t me = plat_thread_id();
    if (me != render_tid.load(std::memory_order_relaxed) && me != replay_tid.load(std::memory_order_relaxed))
        return;
    uint64_t d = now_ns() - t0;
    frame_ns[kind].fetch_add(d, std::memory_order_relaxed);
    wait_ns[kind].fetch_add(d, std::memory_order_relaxed);
    if (kind == PERF_FENCE)
        fence_total_ns.fetch_add(d, std::memory_order_relaxed);
}

// Accepts any thread and keeps the render thread apart from the rest; window_report adds both up
// to judge the load when GPU timing is not available.
void perf_gpu_wait(uint64_t t0) {
    if (!t0 || !perf_on.load(std::memory_order_relaxed))
        return;
    uint64_t d = now_ns() - t0;
    if (plat_thread_id() == render_tid.load(std::memory_order_relaxed))
        render_wait_ns.fetch_add(d, std::memory_order_relaxed);
    else
        other_wait_ns.fetch_add(d, std::memory_order_relaxed);
}

// The frame total is added to regardless of perf_on, as each perf_present empties it. The window
// total is emptied only by window_report, so it is left alone while perf_on is off.
void perf_replay(uint64_t t0) {
    if (!t0)
        return;
    uint64_t d = now_ns() - t0;
    frame_replay_ns.fetch_add(d, std::memory_order_relaxed);
    if (perf_on.load(std::memory_order_relaxed))
        replay_ns.fetch_add(d, std::memory_order_relaxed);
}

void perf_count(int kind) {
    if (kind >= 0 && kind < PERF_COUNTS && perf_on.load(std::memory_order_relaxed))
        counts[kind].fetch_add(1, std::memory_order_relaxed);
}

uint64_t perf_fence_total(void) {
    return fence_total_ns.load();
}

void perf_replay_thread(void) {
    replay_tid = plat_thread_id();
}

void perf_main_thread(void) {
    main_tid = plat_thread_id();
}

// Leaving mode 2 must not stop the counting that prof_start turned on, hence perf_base stays part
// of the result.
void perf_set_overlay(int mode) {
    overlay = mode;
    perf_on = perf_base.load() || mode == 2;
}

int perf_gpu_timing(void) {
    return trace_perf() || overlay.load() == 2;
}

void perf_gpu_busy(uint64_t ns) {
    gpu_busy_total.fetch_add(ns, std::memory_order_relaxed);
}

uint64_t perf_gpu_busy_total(void) {
    return gpu_busy_total.load();
}

// Marks the frame boundary and must run on the render thread, since the caller's id becomes
// render_tid. The order matters: take the interval and the frame's totals, hand them to the
// summary, the hooks and the window, and only then clear them.
void perf_present(uint64_t frame) {
    render_tid = plat_thread_id();
    thread_report_present(frame);
    if ((rt_trace & RT_TRACE_SCHED) && perf_hooks.sched_report)
        perf_hooks.sched_report(frame);
    if (perf_hooks.prio_frame)
        perf_hooks.prio_frame(frame);
    if (perf_hooks.run_end_present)
        perf_hooks.run_end_present(frame);
    if (perf_hooks.hostfn_time_report)
        perf_hooks.hostfn_time_report(frame);

    uint64_t now = now_ns();
    uint64_t iv = last ? now - last : 0;
    prof_sampler_frame(frame, now, iv);
    // The exchange reads and clears in one step, so replay time added meanwhile falls to this
    // frame or the next and is not lost.
    uint64_t replay = frame_replay_ns.exchange(0);
    uint64_t fns[PERF_KINDS];
    for (int k = 0; k < PERF_KINDS; k++)
        fns[k] = frame_ns[k].load(std::memory_order_relaxed);

    // The present that opens a summary only starts its clock; frames are booked from the next one
    // on.
    if (summary_t0.load() == 0) {
        summary_t0 = now;
        ft.t0 = now;
    } else {
        ft_add(frame, iv, fns, replay);
        if (now - summary_t0.load() >= 60000 * MS) {
            ft_report(now, "60 s");
            summary_t0 = now;
        }
    }

    if (perf_hooks.frames_row)
        perf_hooks.frames_row(frame, iv, fns, replay);
    if (perf_hooks.trace_row)
        perf_hooks.trace_row(frame, iv, fns, replay);
    ab_b += (uint64_t)rt_ab();
    place_threads();

    if (overlay.load() && perf_hooks.perfmon_frame)
        perf_hooks.perfmon_frame(now, iv, fns, replay, counts[PERF_TEX_UPLOAD].load(std::memory_order_relaxed));
    if (perf_hooks.core_diag_frame)
        perf_hooks.core_diag_frame(frame, iv);
    if (perf_hooks.flight_on && *perf_hooks.flight_on && perf_hooks.flight_frame) {
        int64_t c[PERF_COUNTS];
        for (int i = 0; i < PERF_COUNTS; i++)
            c[i] = counts[i].load(std::memory_order_relaxed);
        perf_hooks.flight_frame(frame, now, iv, fns, c);
    }

    // The frame's blocked times are taken: what arrives from now on is the next frame's.
    auto zero_frame = [] {
        for (auto& f : frame_ns)
            f.store(0, std::memory_order_relaxed);
    };
    // Without the trace no window is kept, but the frame totals and last must still move on for
    // the next frame.
    if (!trace_perf()) {
        zero_frame();
        last = now;
        return;
    }
    // 0 means not read yet. A setting that is missing, unreadable or below 1 becomes 50 ms.
    if (slow_ns == 0) {
        const char* v = cfg_get("QELT_PERF_SLOW_MS");
        long long msv = v ? strtoll(v, nullptr, 10) : 0;
        slow_ns = (msv < 1 ? 50 : (uint64_t)msv) * MS;
    }
    if (last) {
        sum += iv;
        n++;
        if (iv > max_iv) {
            max_iv = iv;
            memcpy(worst_ns, fns, sizeof worst_ns);
        }
        if (iv >= slow_ns)
            rt_log("perf: slow frame %llu: %.1f ms; blocked pipeline %.1f texture %.1f astc %.1f fence %.1f pacing %.1f",
                   (unsigned long long)frame, ms(iv), ms(fns[3]), ms(fns[4]), ms(fns[5]), ms(fns[1]), ms(fns[0]));
    }
    zero_frame();
    last = now;
    if (!win_start)
        win_start = now;
    if (frame % 60 != 0)
        return;
    window_report(frame, now);
    // worst_ns may keep its values: with max_iv back at 0, the next frame with an interval
    // overwrites it.
    ab_b = n = max_iv = sum = 0;
    for (auto& w : wait_ns)
        w.store(0, std::memory_order_relaxed);
    win_start = now;
}

// Logs the summary and starts a new one. The 1% low is read from the histogram, slowest bin first:
// for 250 frames need is 3, and if bin 200 holds one frame and bin 133 two, the count reaches 3 at
// bin 133, whose upper edge of 33.5 ms gives 29.9 fps.
void ft_report(uint64_t now, const char* tag) {
    if (ft.frames && ft.sum) {
        uint64_t need = (ft.frames + 99) / 100, run = 0;
        double low = 0;
        for (int b = HIST_BINS - 1; b >= 0; b--) {
            run += ft.hist[b];
            if (run >= need) {
                low = 1e9 / ((b + 1) * (double)BIN_NS);
                break;
            }
        }
        rt_log("frametime: %s: %llu frames in %.1f s, mean %.1f fps, 1%% low %.1f fps, over 25 ms %llu, 50 ms %llu, "
               "100 ms %llu",
               tag, (unsigned long long)ft.frames, (now - ft.t0) / 1e9, ft.frames * 1e9 / ft.sum, low,
               (unsigned long long)ft.over25, (unsigned long long)ft.over50, (unsigned long long)ft.over100);
        for (int i = 0; i < ft.nworst; i++) {
            const FtWorst& w = ft.worst[i];
            rt_log("frametime:   worst frame %llu: %.1f ms; pipeline build %.1f, texture upload %.1f (astc %.1f), "
                   "replay %.1f, fence/present wait %.1f, pacing %.1f",
                   (unsigned long long)w.frame, ms(w.ns), ms(w.wait[3]), ms(w.wait[4]), ms(w.wait[5]), ms(w.replay),
                   ms(w.wait[1] + w.wait[2]), ms(w.wait[0]));
        }
    }
    ft = Ft{};
    ft.t0 = now;
}

void perf_summary_flush(void) {
    if (perf_hooks.frames_flush)
        perf_hooks.frames_flush();
    if (perf_hooks.trace_flush)
        perf_hooks.trace_flush();
    if (summary_t0.load()) {
        ft_report(now_ns(), "exit");
        if (perf_hooks.exit_log)
            perf_hooks.exit_log();
    }
    thread_report_log();
    // With the start time cleared, a second flush logs no summary, and a later present can open a
    // new one.
    summary_t0 = 0;
}

void prof_write(void) {
    // Called by the exit paths and again by the exit work: the second call finds it done.
    if (prof_written.exchange(1))
        return;
    perf_summary_flush();
    if (perf_hooks.impcensus_write)
        perf_hooks.impcensus_write();
    if (perf_hooks.fncensus_write)
        perf_hooks.fncensus_write();
    prof_sampler_write();
}

int prof_sampler_start(void) {
    const char* v = cfg_get("QELT_PROFILE");
    if (v && v[0])
        rt_log("prof: QELT_PROFILE: no sampling profiler on this OS");
    return 0;
}

void prof_sampler_write(void) {}

void prof_sampler_frame(uint64_t frame, uint64_t now, uint64_t interval) {}

void prof_start(void) {
    if (perf_hooks.flight_init)
        perf_hooks.flight_init();
    ctl_init();
    // Every orderly exit writes the summary and the censuses, once.
    plat_exit_add(PLAT_EXIT_DIAG, prof_write);
    // Read after flight_init has run. The overlay mode may have been set before this call, so
    // perf_on takes it in as well.
    perf_base = trace_perf() || (perf_hooks.flight_on && *perf_hooks.flight_on);
    perf_on = perf_base.load() || overlay.load() == 2;
    prof_sampler_start();
}

void perf_test_reset(void) {
    for (int k = 0; k < PERF_KINDS; k++) {
        frame_ns[k] = 0;
        wait_ns[k] = 0;
        worst_ns[k] = 0;
    }
    for (auto& c : counts)
        c = 0;
    fence_total_ns = render_wait_ns = other_wait_ns = frame_replay_ns = replay_ns = gpu_busy_total = 0;
    render_tid = replay_tid = main_tid = 0;
    overlay = perf_base = perf_on = 0;
    last = win_start = sum = n = max_iv = ab_b = 0;
    memset(win_prev, 0, sizeof win_prev);
    slow_ns = 0;
    priv_log = -1;
    priv_last = 0;
    // Back to not read, so the next place_threads asks for the knob and the masks again.
    one_per_core = -1;
    applied = -1;
    ft = Ft{};
    summary_t0 = 0;
    prof_written = 0;
    thread_report_test_reset();
}
