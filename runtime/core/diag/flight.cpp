// The flight recorder: one small record per presented frame in a preallocated
// ring, and dumps of the last frames (frames.tsv and thumbnails) written by a
// detached low-priority thread from a copy taken at the dump's frame.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

// Keeps a history of recent frames in memory and writes it to disk when something asks for it.
// flight_init reads the settings and allocates the ring; flight_frame then fills one record per
// call and checks the triggers. A trigger only schedules the dump some frames ahead, so the
// history also shows what followed. start_dump copies the ring into a DumpJob and hands it to a
// thread, which from then on needs nothing from the ring. The ring has no lock, so flight_frame
// must not run on two threads at once.
int flight_on;
FlightHooks flight_hooks;

namespace {

constexpr int TW = 320, TH = 180;
// Four bytes per pixel: 320 * 180 * 4 = 230400, the figure flight_init multiplies by when it logs
// the thumbnail memory.
constexpr size_t THUMB_BYTES = (size_t)TW * TH * 4;
constexpr int WORK = 7;  // the replay's counters stored per frame

struct Rec {
    uint64_t frame;
    uint64_t t_ns;
    uint32_t interval_us;
    uint32_t blocked_us[PERF_KINDS];
    // Slots 0 to 6 are the replay's work counters, 7 the shaders loaded, and 8 onwards the
    // PERF_COUNTS values, each as the change since the previous record. The columns in kCols
    // follow this order.
    uint32_t n[19];
};
static_assert(sizeof(Rec) == 120);

// One allocation holds the header and n records. The dump thread owns it and frees it; if the
// thread cannot start, start_dump does. why is not copied, so it must outlive the job; the
// triggers pass string literals.
struct DumpJob {
    int n;
    uint64_t trig_frame;
    uint32_t trig_interval_us;
    const char* why;
    char dir[1024];
    double cost_us_avg, cost_us_max;
    int thumbs;
    Rec recs[];
};

Rec* ring;
int ring_n;
// Counts records since the start and is not wrapped; the slot is recorded % ring_n.
uint64_t recorded;
int thumbs_on;
uint64_t spike_ms;
uint64_t at[16];
int nat;
char base_dir[1024];

bool have_origin;
uint64_t origin_ns;
uint64_t prev_work[WORK];
uint64_t prev_shaders;
int64_t prev_counts[PERF_COUNTS];

// A nonzero dump_at means a dump is pending, and no other trigger is accepted until it has been
// started.
uint64_t dump_at, trig_frame;
uint32_t trig_iv_us;
const char* trig_why;
bool spiked;
uint64_t last_spike_ns;
std::atomic<int> ctl_request;
int f8_prev;
uint64_t cost_ns, cost_max_ns;

// Running dump threads, for the tests' wait.
std::mutex run_m;
std::condition_variable run_cv;
// Guarded by run_m.
int running;

int int_setting(const char* name, int def) {
    const char* v = cfg_get(name);
    if (!v || !v[0])
        return def;
    return (int)strtol(v, nullptr, 10);
}

// Uses the configured folder, else "flight" one level above the executable's folder, else plain
// "flight".
void read_dir(void) {
    const char* v = cfg_get("QELT_FLIGHT_DIR");
    char tmp[1024];
    if (v && v[0]) {
        snprintf(tmp, sizeof tmp, "%s", v);
    } else {
        char exe[1024];
        if (plat_exe_path(exe, sizeof exe) && strrchr(exe, '/')) {
            *strrchr(exe, '/') = 0;
            if (snprintf(tmp, sizeof tmp, "%s/../flight", exe) >= (int)sizeof tmp)
                snprintf(tmp, sizeof tmp, "flight");
        } else {
            snprintf(tmp, sizeof tmp, "flight");
        }
    }
    char cwd[512];
    // A relative folder is fixed to the current directory now, so a later change of directory does
    // not move the dumps. If that fails or does not fit, the name stays as it is.
    if (tmp[0] != '/' && getcwd(cwd, sizeof cwd) &&
        snprintf(base_dir, sizeof base_dir, "%s/%s", cwd, tmp) < (int)sizeof base_dir)
        return;
    snprintf(base_dir, sizeof base_dir, "%s", tmp);
}

// Marks each written frame in have, so a second pass over the same frames retries just the ones
// that were missing and count is not raised twice.
void write_thumbs(DumpJob* j, char* have, uint8_t* rgba, int from, int* count) {
    for (int i = from; i < j->n; i++) {
        if (have[i] || !flight_hooks.thumbs_read || !flight_hooks.thumbs_read(j->recs[i].frame, rgba))
            continue;
        uint8_t* png = nullptr;
        size_t len = flight_png(rgba, TW, TH, &png);
        char path[1100];
        snprintf(path, sizeof path, "%s/f%06llu.png", j->dir, (unsigned long long)j->recs[i].frame);
        if (len && plat_file_write_atomic(path, png, len)) {
            have[i] = 1;
            (*count)++;
        }
        free(png);
    }
}

void dump_body(DumpJob* j) {
    uint64_t t0 = plat_now_ns();
    plat_thread_priority(-1);
    plat_file_mkdir_p(j->dir);
    if (!plat_dir_exists(j->dir)) {
        rt_log("flight: cannot create %s", j->dir);
        return;
    }
    char* have = (char*)calloc(j->n, 1);
    uint8_t* rgba = j->thumbs ? (uint8_t*)malloc(THUMB_BYTES) : nullptr;
    // A null rgba is an error only when thumbnails were wanted.
    if (!have || (j->thumbs && !rgba)) {
        free(have);
        free(rgba);
        rt_log("flight: no memory for the dump %s", j->dir);
        return;
    }
    int thumbs = 0;
    if (j->thumbs) {
        write_thumbs(j, have, rgba, 0, &thumbs);
        plat_sleep_ms(200);  // the last frames' thumbnails may still be on their way back from the GPU
        // The retry covers the last eight records: with n = 600 it starts at index 592, with n = 8
        // or fewer at 0.
        write_thumbs(j, have, rgba, j->n > 8 ? j->n - 8 : 0, &thumbs);
    }
    free(rgba);

    static const char* const kCols[] = {
        "frame",    "t_ms",          "interval_ms",     "pace_ms",        "fence_ms",     "drain_ms",
        "pipe_ms",  "tex_ms",        "astc_ms",         "submits",        "passes",       "draws",
        "draws_seen", "clears",      "copies",          "dispatches",     "shaders_loaded", "pipe_bg_used",
        "draws_skip_pipe", "tex_up", "tex_reup",        "pipe_waited",    "oneshot_waited", "pipe_built",
        "tex_new",  "tex_alias",     "wb_done",         "wb_skip",        "thumb"};
    static_assert(sizeof kCols / sizeof kCols[0] == 29);
    std::string t;
    t.reserve(64 + (size_t)j->n * 160);
    char line[512];
    snprintf(line, sizeof line, "# Qelt flight dump: %s at frame %llu, interval %.1f ms\n", j->why,
             (unsigned long long)j->trig_frame, j->trig_interval_us / 1000.0);
    t += line;
    for (int c = 0; c < 29; c++) {
        if (c)
            t += '\t';
        t += kCols[c];
    }
    t += '\n';
    for (int i = 0; i < j->n; i++) {
        const Rec& r = j->recs[i];
        int k = snprintf(line, sizeof line, "%llu\t%.1f\t%.2f", (unsigned long long)r.frame, r.t_ns / 1e6,
                         r.interval_us / 1000.0);
        // k is the length so far, so every snprintf continues where the last one ended. Three
        // leading values, the blocked times, 19 counters and the thumb flag must add up to the 29
        // headings.
        for (int b = 0; b < PERF_KINDS; b++)
            k += snprintf(line + k, sizeof line - k, "\t%.2f", r.blocked_us[b] / 1000.0);
        for (int c = 0; c < 19; c++)
            k += snprintf(line + k, sizeof line - k, "\t%u", r.n[c]);
        snprintf(line + k, sizeof line - k, "\t%d\n", have[i] ? 1 : 0);
        t += line;
    }
    free(have);
    char path[1100];
    snprintf(path, sizeof path, "%s/frames.tsv", j->dir);
    if (!plat_file_write_atomic(path, t.data(), t.size())) {
        rt_log("flight: cannot write %s", path);
        return;
    }
    rt_log("flight: dump %s: %s at frame %llu (%.1f ms), frames %llu-%llu, %d thumbnails, written in %llu ms; "
           "recorder %.1f us per frame (max %.0f us)",
           j->dir, j->why, (unsigned long long)j->trig_frame, j->trig_interval_us / 1000.0,
           (unsigned long long)j->recs[0].frame, (unsigned long long)j->recs[j->n - 1].frame, thumbs,
           (unsigned long long)((plat_now_ns() - t0) / 1000000), j->cost_us_avg, j->cost_us_max);
}

void dump_thread(void* arg) {
    DumpJob* j = (DumpJob*)arg;
    dump_body(j);
    // The job is freed before running drops, so a waiter that sees zero knows its memory is gone
    // too.
    free(j);
    std::lock_guard<std::mutex> g(run_m);
    running--;
    run_cv.notify_all();
}

void start_dump(void) {
    // Before the ring has filled, only the slots already written are dumped.
    int n = recorded < (uint64_t)ring_n ? (int)recorded : ring_n;
    if (n == 0)
        return;
    DumpJob* j = (DumpJob*)malloc(sizeof(DumpJob) + (size_t)n * sizeof(Rec));
    if (!j) {
        rt_log("flight: no memory for a dump of %d frames", n);
        return;
    }
    j->n = n;
    j->trig_frame = trig_frame;
    j->trig_interval_us = trig_iv_us;
    j->why = trig_why;
    j->thumbs = thumbs_on;
    j->cost_us_avg = recorded ? cost_ns / 1e3 / recorded : 0;
    j->cost_us_max = cost_max_ns / 1e3;
    struct tm tm;
    plat_local_time(&tm);
    if (snprintf(j->dir, sizeof j->dir, "%s/%04d%02d%02d-%02d%02d%02d-f%llu", base_dir, tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (unsigned long long)trig_frame) >= (int)sizeof j->dir) {
        rt_log("flight: the dump folder's name is too long for %s", base_dir);
        free(j);
        return;
    }
    // Copies oldest first. With ring_n = 64 and recorded = 100, first is 36, so the copy takes
    // slots 36 to 63 and then 0 to 35.
    uint64_t first = recorded - (uint64_t)n;
    for (int i = 0; i < n; i++)
        j->recs[i] = ring[(first + i) % ring_n];
    {
        // Counted before the spawn; otherwise a waiter could see zero while the thread is
        // starting, or the thread could decrement first.
        std::lock_guard<std::mutex> g(run_m);
        running++;
    }
    if (!plat_thread_spawn(dump_thread, j, "flight dump", 512 << 10)) {
        rt_log("flight: cannot start the dump thread");
        // No thread took the job, so it is freed here and the count is taken back, waking any
        // waiter.
        free(j);
        std::lock_guard<std::mutex> g(run_m);
        running--;
        run_cv.notify_all();
    }
}

void trigger(uint64_t frame, uint32_t iv_us, const char* why) {
    trig_frame = frame;
    trig_iv_us = iv_us;
    trig_why = why;
    // Waits a quarter of a small ring, or 30 frames: 64 records give 16, 600 give 30. The wait
    // stays well below the ring's size, so the trigger frame is still in it, with frames from
    // before it.
    dump_at = frame + (ring_n < 124 ? (uint64_t)ring_n / 4 : 30);
}

// Saturates instead of wrapping, so a stall of over about 71 minutes reads as the maximum and not
// as a short time.
uint32_t us32(uint64_t ns) {
    uint64_t us = ns / 1000;
    return us > 0xffffffffu ? 0xffffffffu : (uint32_t)us;
}

}  // namespace

void flight_init(void) {
    const char* on = cfg_get("QELT_FLIGHT");
    if (!on || strcmp(on, "1") != 0)
        return;
    int frames = int_setting("QELT_FLIGHT_FRAMES", 600);
    ring_n = frames < 64 ? 64 : frames > 7200 ? 7200 : frames;
    int spike = int_setting("QELT_FLIGHT_SPIKE_MS", 100);
    spike_ms = spike < 0 ? 0 : spike > 60000 ? 60000 : (uint64_t)spike;
    nat = 0;
    if (const char* v = cfg_get("QELT_FLIGHT_AT")) {
        const char* p = v;
        // Reads up to 16 frame numbers separated by bare commas and stops at the first other
        // character: "100,250" gives two entries, "100, 250" just the first because of the space.
        while (nat < 16 && *p >= '0' && *p <= '9') {
            char* e;
            at[nat++] = strtoull(p, &e, 10);
            if (*e != ',')
                break;
            p = e + 1;
        }
    }
    const char* th = cfg_get("QELT_FLIGHT_THUMBS");
    // Unset or empty means on; "0" and text without a leading number both parse as 0 and mean off.
    thumbs_on = !th || !th[0] || strtol(th, nullptr, 10) != 0;
    read_dir();
    ring = (Rec*)calloc(ring_n, sizeof(Rec));
    if (!ring) {
        rt_log("flight: no memory for %d records, off", ring_n);
        return;
    }
    // The hook must be installed before flight_init for thumbnails to be enabled. It gets the same
    // length as the record ring.
    if (thumbs_on && flight_hooks.thumbs_enable)
        flight_hooks.thumbs_enable(ring_n);
    rt_log("flight: on: last %d frames, %s; dump on F8, on a frame over %llu ms (one per 10 s)%s, to %s", ring_n,
           thumbs_on ? "thumbnails 320x180" : "no thumbnails", (unsigned long long)spike_ms,
           spike_ms ? "" : " (spike trigger off)", base_dir);
    if (thumbs_on)
        rt_log("flight: memory: records %llu KB, thumbnail ring %llu MB (host-visible)",
               (unsigned long long)(ring_n * sizeof(Rec)) >> 10, (unsigned long long)(ring_n * 230400ull) >> 20);
    // Set last, once the ring exists, because flight_frame uses the ring with no check beyond this
    // flag.
    flight_on = 1;
}

// Leaves only a flag; the next flight_frame picks it up, so the dump is started from there.
void flight_request(void) {
    ctl_request.store(1);
}

void flight_frame(uint64_t frame, uint64_t now_ns, uint64_t interval_ns, const uint64_t* blocked,
                  const int64_t* counts) {
    if (!flight_on)
        return;
    uint64_t c0 = plat_now_ns();
    // Times in the table count from the first recorded frame, whose t_ms is 0.
    if (!have_origin) {
        have_origin = true;
        origin_ns = now_ns;
    }
    Rec& r = ring[recorded % ring_n];
    r.frame = frame;
    r.t_ns = now_ns - origin_ns;
    r.interval_us = us32(interval_ns);
    for (int k = 0; k < PERF_KINDS; k++)
        r.blocked_us[k] = us32(blocked[k]);
    uint64_t w[WORK] = {};
    if (flight_hooks.work)
        flight_hooks.work(w);
    // Run totals: the replay itself starts its counters afresh at every frame
    // log, with or without the trace item gfx.
    for (int i = 0; i < WORK; i++) {
        // The previous values start at zero, so the first record carries everything counted before
        // it.
        r.n[i] = (uint32_t)(w[i] - prev_work[i]);
        prev_work[i] = w[i];
    }
    uint64_t sh = perf_hooks.shaders_loaded ? perf_hooks.shaders_loaded() : 0;
    r.n[7] = (uint32_t)(sh - prev_shaders);
    prev_shaders = sh;
    for (int i = 0; i < PERF_COUNTS; i++) {
        r.n[8 + i] = (uint32_t)(counts[i] - prev_counts[i]);
        prev_counts[i] = counts[i];
    }
    recorded++;

    int f8 = flight_hooks.f8_held ? flight_hooks.f8_held() : 0;
    // Cleared on every frame, even with a dump pending, so a request that arrives then is dropped,
    // not queued.
    int req = ctl_request.exchange(0);
    // Acts on the change from released to held, so holding the key gives one dump. f8_prev is
    // updated even while a dump is pending, so a key held through it does not fire afterwards.
    if (!dump_at && f8 && !f8_prev)
        trigger(frame, r.interval_us, "F8");
    f8_prev = f8;
    if (!dump_at)
        for (int i = 0; i < nat; i++)
            if (at[i] == frame) {
                trigger(frame, r.interval_us, "QELT_FLIGHT_AT");
                break;
            }
    if (!dump_at && req)
        trigger(frame, r.interval_us, "QELT_CTL");
    // Lowest in priority, as each earlier trigger sets dump_at. The first 30 records are exempt,
    // and spikes must be at least 10 s apart. With spike_ms = 100, an interval of exactly
    // 100000000 ns does not count.
    if (!dump_at && spike_ms && interval_ns > spike_ms * 1000000ull && recorded > 30 &&
        (!spiked || now_ns - last_spike_ns > 9999999999ull)) {
        trigger(frame, r.interval_us, "spike");
        spiked = true;
        last_spike_ns = now_ns;
    }
    // The comparison is >=, so a skipped frame number cannot leave the dump pending. This frame's
    // record is already in the ring and is the last one copied.
    if (dump_at && frame >= dump_at) {
        start_dump();
        dump_at = 0;
    }
    // Includes the copying in start_dump, but a dump's own cost figures were taken before this
    // frame was added.
    uint64_t d = plat_now_ns() - c0;
    cost_ns += d;
    if (d > cost_max_ns)
        cost_max_ns = d;
}

// Returns 1 once no dump thread is running, at once if there is none, or 0 when ns has passed.
int flight_test_idle(uint64_t ns) {
    std::unique_lock<std::mutex> g(run_m);
    return run_cv.wait_for(g, std::chrono::nanoseconds(ns), [] { return running == 0; }) ? 1 : 0;
}

void flight_test_reset(void) {
    // Gives running dumps up to 30 s to finish before the state is cleared. flight_hooks is left
    // as it was.
    flight_test_idle(30000000000ull);
    free(ring);
    ring = nullptr;
    ring_n = 0;
    recorded = 0;
    thumbs_on = 0;
    spike_ms = 0;
    nat = 0;
    base_dir[0] = 0;
    have_origin = false;
    origin_ns = 0;
    memset(prev_work, 0, sizeof prev_work);
    prev_shaders = 0;
    memset(prev_counts, 0, sizeof prev_counts);
    dump_at = trig_frame = 0;
    trig_iv_us = 0;
    trig_why = nullptr;
    spiked = false;
    last_spike_ns = 0;
    ctl_request = 0;
    f8_prev = 0;
    cost_ns = cost_max_ns = 0;
    flight_on = 0;
}
