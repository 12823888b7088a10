// The threads report (QELT_THREAD_REPORT=1): from the 60th present to the
// exit summary, the CPU per presented frame of the runtime's own threads (the
// game's presenting thread and the back end's present, flip, recorder, replay
// and completion threads; the driver's threads are not among them) and of the
// whole process, and how late the acquisition's pacing sleeps woke after their
// deadlines. For benchmark runs; off, every entry costs one load.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/diag/thread_report.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kFirstFrame = 60;
constexpr int kThreads = 512;
constexpr uint32_t kWakes = 1u << 17;

// The back end's threads by their names, in the report's order.
constexpr const char* kBackEnd[][2] = {{"present", "vk present"},
                                      {"flip", "vk flip"},
                                      {"recorder", "vk recorder"},
                                      {"replay", "vk replay"},
                                      {"completion", "vk completion"}};

std::atomic<int> state{-1};  // -1 unread, 0 off, 1 on, 2 started (snapshot taken), 3 logged
PlatThreadCpu first[kThreads];
int first_n;
uint64_t first_frame, last_frame, first_ns, first_process_ns;
// The pacing wakes' lateness in ns (the acquiring thread writes, the exit reads).
uint32_t* wakes;
std::atomic<uint32_t> wakes_n;

int on(void)
{
    int s = state.load(std::memory_order_acquire);
    if (s < 0) {
        const char* v = cfg_get("QELT_THREAD_REPORT");
        int want = v && v[0] && strcmp(v, "0") != 0;
        int expect = -1;
        state.compare_exchange_strong(expect, want);
        s = state.load(std::memory_order_acquire);
    }
    return s;
}

uint64_t cpu_since(const PlatThreadCpu& now)
{
    for (int i = 0; i < first_n; i++)
        if (first[i].tid == now.tid)
            return now.cpu_ns > first[i].cpu_ns ? now.cpu_ns - first[i].cpu_ns : 0;
    return now.cpu_ns;  // started after the snapshot
}

uint64_t pick(uint32_t* v, uint32_t n, double q)
{
    uint32_t k = (uint32_t)(q * (n - 1) + 0.5);
    std::nth_element(v, v + k, v + n);
    return v[k];
}

}  // namespace

void perf_pace_woke(uint64_t deadline, uint64_t woke)
{
    if (on() != 2 || !wakes)
        return;
    uint32_t n = wakes_n.load(std::memory_order_relaxed);
    if (n >= kWakes)
        return;
    uint64_t late = woke > deadline ? woke - deadline : 0;
    wakes[n] = late > UINT32_MAX ? UINT32_MAX : (uint32_t)late;
    wakes_n.store(n + 1, std::memory_order_release);
}

void thread_report_present(uint64_t frame)
{
    int s = on();
    if (s == 2)
        last_frame = frame;
    if (s != 1 || frame < kFirstFrame)
        return;
    wakes = (uint32_t*)malloc(kWakes * sizeof *wakes);
    // The process is read before its threads here and after them at the end,
    // so that its figure holds theirs.
    first_process_ns = plat_process_cpu_ns();
    first_n = plat_threads_cpu(first, kThreads);
    first_ns = plat_now_ns();
    first_frame = last_frame = frame;
    state.store(2, std::memory_order_release);
}

void thread_report_log(void)
{
    int s = on();
    if (s == 1)
        rt_log("perf: threads report: the run ended before frame %llu", (unsigned long long)kFirstFrame);
    if (s != 1 && s != 2)
        return;
    state.store(3, std::memory_order_release);
    if (s == 1)
        return;
    static PlatThreadCpu now[kThreads];
    int n = plat_threads_cpu(now, kThreads);
    uint64_t process = plat_process_cpu_ns() - first_process_ns;
    uint64_t secs_ns = plat_now_ns() - first_ns;
    uint64_t frames = last_frame > first_frame ? last_frame - first_frame : 1;
    uint32_t game_tid = prof_render_tid();
    uint64_t game = 0, mine = 0, each[5] = {};
    int seen[5] = {};
    for (int i = 0; i < n; i++) {
        uint64_t d = cpu_since(now[i]);
        if (now[i].tid == game_tid)
            game += d;
        for (int k = 0; k < 5; k++)
            if (!strcmp(now[i].name, kBackEnd[k][1]))
                each[k] += d, seen[k] = 1;
    }
    // A thread this run never started reads "-" (the flip thread runs only
    // for some present modes).
    char text[512];
    int len = snprintf(text, sizeof text, "game %.3f ms", game / 1e6 / frames);
    mine = game;
    for (int k = 0; k < 5; k++) {
        mine += each[k];
        if (seen[k])
            len += snprintf(text + len, sizeof text - len, ", %s %.3f ms", kBackEnd[k][0], each[k] / 1e6 / frames);
        else
            len += snprintf(text + len, sizeof text - len, ", %s -", kBackEnd[k][0]);
    }
    rt_log("perf: threads report, frames %llu to %llu (%llu frames in %.2f s): CPU per frame: %s; these six %.3f ms; "
           "the whole process %.3f ms",
           (unsigned long long)first_frame, (unsigned long long)last_frame, (unsigned long long)frames, secs_ns / 1e9,
           text, mine / 1e6 / frames, process / 1e6 / frames);
    uint32_t w = wakes_n.load(std::memory_order_acquire);
    if (!w) {
        rt_log("perf: threads report: acquire pacing: no sleep");
        return;
    }
    uint64_t mx = *std::max_element(wakes, wakes + w);
    uint64_t p99 = pick(wakes, w, 0.99), p50 = pick(wakes, w, 0.50);
    rt_log("perf: threads report: acquire pacing: %u sleeps woke after their deadline by p50 %.1f us, p99 %.1f us, "
           "max %.1f us",
           w, p50 / 1e3, p99 / 1e3, mx / 1e3);
}

void thread_report_test_reset(void)
{
    state.store(-1);
    free(wakes);
    wakes = nullptr;
    wakes_n.store(0);
    first_n = 0;
    first_frame = last_frame = first_ns = first_process_ns = 0;
}
