// The performance overlay's numbers: frame times from the present path, slow
// frames of the last minute, half-second averages of where the time goes, and
// machine figures from a sampling thread (the platform's sampler and, on
// NVIDIA hardware, NVML loaded at run time).
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

namespace {

// Gathers the overlay's figures from three sides under one lock. perfmon_frame fills a ring of
// intervals, a ring of slow-frame times and a window of sums; a sampling thread, alive while mode
// 2 is wanted, writes machine figures into g_stats about twice a second; perfmon_snapshot works
// out the frame figures and hands out the whole of g_stats. perfmon_mode starts and stops the
// thread. The thread copies the GPU's identity once as it starts, so perfmon_set_gpu must come
// earlier to count for that run.
constexpr int RING = 120, SLOW = 4096;
constexpr uint64_t SLOW_NS = 33400000ull;

// Guards the globals below except nv, which only the sampling thread touches.
std::mutex g_lock;
float g_ring[RING];
uint64_t g_ring_at[RING];
int g_ring_pos, g_ring_n;
uint64_t g_slow_at[SLOW];
int g_slow_pos;
uint64_t g_frames_total;

// Sums since the last roll in perfmon_snapshot. busy0 and up0 are running totals at the window's
// start, so its own share is a difference; start is 0 until a snapshot has opened a window.
struct Window {
    uint64_t start, frames, busy0;
    double replay_ms, pipe_ms, tex_ms;
    int64_t up0, up_now;
} g_win;

char g_gpu_name[96];
uint8_t g_gpu_luid[8];
bool g_gpu_luid_ok;
float g_vram_total_mb = -1;

// wanted is the request, running the thread's life; they differ while the thread is on its way
// out. cv wakes the thread for the first and perfmon_test_reset for the second.
struct Sampler {
    bool wanted, running;
    std::condition_variable cv;
} g_smp;

PerfStats g_stats;

// NVML, by its published entry points.
struct NvUtil {
    unsigned gpu, memory;
};
struct NvMem {
    unsigned long long total, free, used;
};
// tried outlives the sampling thread, so a restart does not open the library again.
struct Nvml {
    bool tried, usable;
    void* dev;
    int (*init)(void);
    int (*count)(unsigned*);
    int (*handle)(unsigned, void**);
    int (*name)(void*, char*, unsigned);
    int (*util)(void*, NvUtil*);
    int (*temp)(void*, int, unsigned*);
    int (*mem)(void*, NvMem*);
    int (*power)(void*, unsigned*);
    int (*clock)(void*, int, unsigned*);
} nv;

uint64_t now_ns() {
    return perf_hooks.now ? perf_hooks.now() : plat_now_ns();
}

// Sets the figures to -1, which stands for no reading; the sampler tests for a negative value
// before it lets NVML fill a gap.
void machine_unknown(PerfStats* s) {
    float* figs[] = {&s->cpu_total_pct, &s->cpu_game_pct,  &s->cpu_temp_c,  &s->ram_used_mb,  &s->ram_total_mb,
                     &s->ram_game_mb,   &s->gpu_pct,       &s->gpu_temp_c,  &s->gpu_power_w,  &s->gpu_clock_mhz,
                     &s->vram_used_mb,  &s->vram_total_mb, &s->main_cpu_ms, &s->render_cpu_ms};
    for (float* f : figs)
        *f = -1;
}

void nvml_try(const char* gpu) {
    nv.tried = true;
    void* lib = plat_lib_open("libnvidia-ml.so.1");
    if (!lib)
        return;
    auto sym = [&](const char* n) { return plat_lib_sym(lib, n); };
    nv.init = (int (*)(void))sym("nvmlInit_v2");
    nv.count = (int (*)(unsigned*))sym("nvmlDeviceGetCount_v2");
    nv.handle = (int (*)(unsigned, void**))sym("nvmlDeviceGetHandleByIndex_v2");
    nv.name = (int (*)(void*, char*, unsigned))sym("nvmlDeviceGetName");
    nv.util = (int (*)(void*, NvUtil*))sym("nvmlDeviceGetUtilizationRates");
    nv.temp = (int (*)(void*, int, unsigned*))sym("nvmlDeviceGetTemperature");
    nv.mem = (int (*)(void*, NvMem*))sym("nvmlDeviceGetMemoryInfo");
    nv.power = (int (*)(void*, unsigned*))sym("nvmlDeviceGetPowerUsage");
    nv.clock = (int (*)(void*, int, unsigned*))sym("nvmlDeviceGetClockInfo");
    unsigned n = 0;
    // An NVML call returns 0 on success. These three entry points are required; the others are
    // tested where they are used.
    if (!nv.init || !nv.count || !nv.handle || nv.init() != 0 || nv.count(&n) != 0 || n == 0)
        return;
    for (unsigned i = 0; i < n && !nv.dev; i++) {
        void* d = nullptr;
        char name[96] = {};
        if (nv.handle(i, &d) != 0 || !nv.name || nv.name(d, name, sizeof name) != 0)
            continue;
        name[95] = 0;
        // Either name may be the longer one, so both directions are tried. Empty names are ruled
        // out first, as strstr finds an empty string in any text.
        if (name[0] && gpu[0] && (strstr(name, gpu) || strstr(gpu, name)))
            nv.dev = d;
    }
    nv.usable = nv.dev != nullptr;
    rt_log("perfmon: NVML %s", nv.usable ? "found the rendering GPU" : "has no device matching the rendering GPU");
}

void sampler_main(void*) {
    char gpu[96], cpu[64];
    uint8_t luid[8];
    bool luid_ok;
    float vram_total;
    {
        std::lock_guard<std::mutex> g(g_lock);
        memcpy(gpu, g_gpu_name, sizeof gpu);
        memcpy(luid, g_gpu_luid, sizeof luid);
        luid_ok = g_gpu_luid_ok;
        vram_total = g_vram_total_mb;
    }
    sysinfo_cpu_name(cpu, sizeof cpu);
    if (!nv.tried)
        nvml_try(gpu);
    PlatLoad* load = plat_load_open(luid_ok ? luid : nullptr);
    int64_t main0 = plat_threads_cpu_ns_named("guest main");
    int64_t rec0 = plat_threads_cpu_ns_named("vk recorder");
    uint64_t frames0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        frames0 = g_frames_total;
    }
    for (;;) {
        // The inner loop samples until the figures are no longer wanted; the outer one then
        // decides under the lock between leaving and carrying on.
        for (;;) {
            PerfStats s;
            machine_unknown(&s);
            int64_t main1 = plat_threads_cpu_ns_named("guest main");
            int64_t rec1 = plat_threads_cpu_ns_named("vk recorder");
            uint64_t frames1;
            {
                std::lock_guard<std::mutex> g(g_lock);
                frames1 = g_frames_total;
            }
            // CPU time per frame: 300 ms more on the thread over 30 new frames gives 10 ms.
            // Without a new frame the figures stay at -1 and nothing is divided by zero.
            if (frames1 > frames0) {
                double n = (double)(frames1 - frames0);
                if (main0 >= 0 && main1 >= 0)
                    s.main_cpu_ms = (float)((main1 - main0) / 1e6 / n);
                if (rec0 >= 0 && rec1 >= 0)
                    s.render_cpu_ms = (float)((rec1 - rec0) / 1e6 / n);
            }
            main0 = main1;
            rec0 = rec1;
            frames0 = frames1;
            if (load) {
                plat_cpu_load(load, &s.cpu_total_pct, &s.cpu_game_pct, &s.cpu_temp_c);
                plat_gpu_load(load, &s.gpu_pct, &s.vram_used_mb);
            }
            plat_mem_info(&s.ram_used_mb, &s.ram_total_mb, &s.ram_game_mb);
            s.vram_total_mb = vram_total;
            // The platform's GPU load and VRAM use win where it has them and NVML fills the gaps,
            // but NVML's VRAM total replaces the one from perfmon_set_gpu.
            if (nv.usable) {
                NvUtil u;
                NvMem m;
                unsigned v;
                if (s.gpu_pct < 0 && nv.util && nv.util(nv.dev, &u) == 0)
                    s.gpu_pct = (float)u.gpu;
                if (nv.mem && nv.mem(nv.dev, &m) == 0) {
                    if (s.vram_used_mb < 0)
                        s.vram_used_mb = (float)(m.used >> 20);
                    s.vram_total_mb = (float)(m.total >> 20);
                }
                if (nv.temp && nv.temp(nv.dev, 0, &v) == 0)
                    s.gpu_temp_c = (float)v;
                if (nv.power && nv.power(nv.dev, &v) == 0)
                    s.gpu_power_w = v / 1000.0f;
                if (nv.clock && nv.clock(nv.dev, 0, &v) == 0)
                    s.gpu_clock_mhz = (float)v;
            }
            // The queries above run without the lock, which perfmon_frame needs on each present;
            // it is taken here to publish the results and to check wanted.
            std::unique_lock<std::mutex> g(g_lock);
            memcpy(g_stats.cpu_name, cpu, sizeof g_stats.cpu_name);
            memcpy(g_stats.gpu_name, gpu, sizeof g_stats.gpu_name);
            // to and from must list the same figures in the same order, as the copy goes by index.
            // The frame figures in g_stats belong to perfmon_snapshot and are left out.
            float* to[] = {&g_stats.cpu_total_pct, &g_stats.cpu_game_pct, &g_stats.cpu_temp_c,
                           &g_stats.ram_used_mb,   &g_stats.ram_total_mb, &g_stats.ram_game_mb,
                           &g_stats.gpu_pct,       &g_stats.gpu_temp_c,   &g_stats.gpu_power_w,
                           &g_stats.gpu_clock_mhz, &g_stats.vram_used_mb, &g_stats.vram_total_mb,
                           &g_stats.main_cpu_ms,   &g_stats.render_cpu_ms};
            const float from[] = {s.cpu_total_pct, s.cpu_game_pct,  s.cpu_temp_c,  s.ram_used_mb,  s.ram_total_mb,
                                  s.ram_game_mb,   s.gpu_pct,       s.gpu_temp_c,  s.gpu_power_w,  s.gpu_clock_mhz,
                                  s.vram_used_mb,  s.vram_total_mb, s.main_cpu_ms, s.render_cpu_ms};
            for (size_t i = 0; i < sizeof to / sizeof to[0]; i++)
                *to[i] = from[i];
            if (!g_smp.wanted)
                break;
            g_smp.cv.wait_for(g, std::chrono::milliseconds(500), [] { return !g_smp.wanted; });
            if (!g_smp.wanted)
                break;
        }
        // Mode 2 asked for again while this thread was leaving: carry on.
        std::lock_guard<std::mutex> g(g_lock);
        if (g_smp.wanted)
            continue;
        // Cleared under the same lock that showed wanted as false, so perfmon_mode finds either a
        // thread that will still notice its request or none at all.
        g_smp.running = false;
        g_smp.cv.notify_all();
        break;
    }
    if (load)
        plat_load_close(load);
}

}  // namespace

// An interval of 0, as on the first present, counts as a frame but enters neither ring.
// tex_uploads is a running total, so the latest value is kept and not summed.
void perfmon_frame(uint64_t now, uint64_t interval_ns, const uint64_t* wait_ns, uint64_t replay_ns,
                   int64_t tex_uploads) {
    std::lock_guard<std::mutex> g(g_lock);
    if (interval_ns) {
        g_ring[g_ring_pos] = (float)(interval_ns / 1e6);
        g_ring_at[g_ring_pos] = now;
        g_ring_pos = (g_ring_pos + 1) % RING;
        if (g_ring_n < RING)
            g_ring_n++;
        if (interval_ns > SLOW_NS) {
            g_slow_at[g_slow_pos] = now;
            g_slow_pos = (g_slow_pos + 1) % SLOW;
        }
    }
    g_frames_total++;
    g_win.frames++;
    g_win.replay_ms += replay_ns / 1e6;
    g_win.pipe_ms += wait_ns[PERF_PIPELINE] / 1e6;
    g_win.tex_ms += wait_ns[PERF_TEXTURE] / 1e6;
    g_win.up_now = tex_uploads;
}

// A null luid leaves an earlier one in place, and a VRAM size that is not positive becomes -1 for
// unknown.
void perfmon_set_gpu(const char* name, const uint8_t* luid, int pci_bus, int vram_total_mb) {
    (void)pci_bus;
    std::lock_guard<std::mutex> g(g_lock);
    snprintf(g_gpu_name, sizeof g_gpu_name, "%s", name ? name : "");
    if (luid) {
        memcpy(g_gpu_luid, luid, 8);
        g_gpu_luid_ok = true;
    }
    g_vram_total_mb = vram_total_mb > 0 ? (float)vram_total_mb : -1;
}

// Mode 2 asks for the sampling thread, other modes let it go, and mode 0 also empties the interval
// ring and the window. The slow-frame times are kept.
void perfmon_mode(int mode) {
    perf_set_overlay(mode);
    std::unique_lock<std::mutex> g(g_lock);
    if (mode == 2) {
        g_smp.wanted = true;
        if (g_smp.running)
            return;
        machine_unknown(&g_stats);
        // Set before the lock is released, so that another call in the meantime does not start a
        // second thread. The new thread needs the lock itself.
        g_smp.running = true;
        g.unlock();
        PlatThread* t = plat_thread_new(sampler_main, nullptr, "perfmon");
        if (t) {
            plat_thread_detach(t);
            return;
        }
        g.lock();
        // Undone on failure, or perfmon_test_reset would wait for a thread that never ran.
        g_smp.running = false;
        rt_log("perfmon: cannot start the sampling thread; the machine numbers stay empty");
        return;
    }
    g_smp.wanted = false;
    g_smp.cv.notify_all();
    if (mode == 0) {
        memset(g_ring, 0, sizeof g_ring);
        memset(g_ring_at, 0, sizeof g_ring_at);
        g_ring_pos = g_ring_n = 0;
        g_win = Window{};
    }
}

void perfmon_snapshot(PerfStats* out) {
    uint64_t now = now_ns();
    std::lock_guard<std::mutex> g(g_lock);
    int n = 0;
    double sum = 0, mx = 0;
    // Walks back from the newest entry, which is 119 when g_ring_pos is 0, and stops at the first
    // one older than a second. 60 intervals adding up to 1000 ms give 60 fps.
    for (int k = 0; k < g_ring_n; k++) {
        int i = (g_ring_pos - 1 - k + RING) % RING;
        if (now - g_ring_at[i] > 1000000000ull)
            break;
        n++;
        sum += g_ring[i];
        mx = g_ring[i] > mx ? g_ring[i] : mx;
    }
    g_stats.fps = n && sum > 0 ? (float)(n * 1000.0 / sum) : 0;
    g_stats.frame_ms_avg = n ? (float)(sum / n) : 0;
    g_stats.frame_ms_max = (float)mx;
    int slow = 0;
    // An entry of 0 is unused. Slow frames last over 33.4 ms each, so a minute holds fewer than
    // 1800 of them and the 4096 entries are enough.
    for (uint64_t t : g_slow_at)
        slow += t && now - t < 60000000001ull;
    g_stats.slow_frames_min = slow;
    // Right-aligned, oldest first: with 30 intervals, places 0 to 89 are 0 and place 90 holds the
    // oldest.
    for (int k = 0; k < RING; k++)
        g_stats.frame_ms[k] = k >= RING - g_ring_n ? g_ring[(g_ring_pos + k) % RING] : 0;
    // Rolls the window once half a second has passed. A start of 0 means there are no baselines
    // yet, so that pass only opens a window.
    if (now - g_win.start > 499999999ull) {
        uint64_t busy = perf_gpu_busy_total();
        if (g_win.start && g_win.frames) {
            double f = (double)g_win.frames;
            g_stats.replay_ms = (float)(g_win.replay_ms / f);
            g_stats.pipe_wait_ms = (float)(g_win.pipe_ms / f);
            g_stats.tex_ms = (float)(g_win.tex_ms / f);
            g_stats.tex_uploads = (float)((g_win.up_now - g_win.up0) / f);
            g_stats.gpu_ms = busy > g_win.busy0 ? (float)((busy - g_win.busy0) / 1e6 / f) : -1;
        }
        // Saved across the clearing as the next window's baseline; counted from 0, the whole
        // running total would look like new uploads.
        int64_t ups = g_win.up_now;
        g_win = Window{};
        g_win.start = now;
        g_win.busy0 = busy;
        g_win.up0 = g_win.up_now = ups;
    }
    *out = g_stats;
}

void perfmon_test_reset(void) {
    {
        std::unique_lock<std::mutex> g(g_lock);
        g_smp.wanted = false;
        g_smp.cv.notify_all();
        // The thread takes g_lock to leave, and the wait gives it up meanwhile. The block ends
        // before perfmon_mode, which locks it again.
        g_smp.cv.wait(g, [] { return !g_smp.running; });
    }
    perfmon_mode(0);
    std::lock_guard<std::mutex> g(g_lock);
    memset(g_slow_at, 0, sizeof g_slow_at);
    g_slow_pos = 0;
    g_frames_total = 0;
    g_win = Window{};
    g_gpu_name[0] = 0;
    g_gpu_luid_ok = false;
    g_vram_total_mb = -1;
    g_stats = PerfStats{};
}
