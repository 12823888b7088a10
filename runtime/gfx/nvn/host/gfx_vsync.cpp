// The console's vsync clock and the display's vblank clock.
//
// Thread "vsync" signals the guest's vsync events (and host counters) every
// emulated vsync period: 1/60 s, or with the vsync lock a whole number of the
// display's refreshes when the display runs at a multiple of 60 Hz. Thread
// "present wait" waits for flipped present ids to reach the display, keeps a
// vblank clock and the delay from flip to display, and on request nudges the
// game's present phase by half a refresh when flips straddle a vblank.
#include <vulkan/vulkan.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/hacks/hacks.h"
#include "core/kernel/kernel.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present_int.h"
#include "gfx/nvn/host/gfx_vsync_int.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform.h"

// Frame generation's wish (absent until it is built: not wanted).

void (*vsync_signal_seam)(uint64_t ev) = nullptr;

namespace {

constexpr uint64_t TICK_60 = 16666666;
constexpr uint64_t BEHIND_MAX = 100000000;   // 100 ms
constexpr int MAX_EV = 16, MAX_CTR = 4, PW_RING = 64, PW_WINDOW = 120;

std::atomic<int32_t> g_rate_mhz{0};
std::atomic<int64_t> g_nudge{0};

PlatMutex g_vs_lock;
uint64_t g_vs_ev[MAX_EV];
int g_vs_nev;
volatile int32_t* g_vs_ctr[MAX_CTR];
int g_vs_nctr;
// Guards the one start of the vsync thread. Its own lock (not the window
// start's), so that the window start may call vsync_start while it holds its.
PlatMutex g_vs_start_lock;
int g_vs_started;

// The tick's lock switch and what was last logged about it.
PlatMutex g_tick_lock;
int g_tick_read, g_tick_lock_on;
uint32_t g_tick_ver;
uint64_t g_tick_logged;

struct PwRec {
    PlatMutex m;
    PlatCond cv;
    uint64_t id[PW_RING];
    uint64_t t[PW_RING];
    VkSwapchainKHR sc[PW_RING];
    int head, n;
    int busy, hold, started;
    PwClock clk;
};
PwRec PW;

int fg_wanted(void) { return vk_fg_wanted(); }

// 0 when the game has destroyed the event (its binding went with its handles).
int signal_event(uint64_t ev)
{
    if (vsync_signal_seam) {
        vsync_signal_seam(ev);
        return 1;
    }
    return kern_signal_bound_system_event(ev);
}

// A destroyed event leaves the list. Asked again under the list's lock: a
// GetDisplayVsyncEvent that made an object in the same memory binds it in the
// kernel before it adds it here, and would find it known and lose its ticks
// if it were taken out after that.
void forget_event(uint64_t ev)
{
    plat_mutex_lock(&g_vs_lock);
    if (!signal_event(ev))
        for (int i = 0; i < g_vs_nev; i++)
            if (g_vs_ev[i] == ev) {
                g_vs_ev[i] = g_vs_ev[--g_vs_nev];
                break;
            }
    plat_mutex_unlock(&g_vs_lock);
}

void vsync_main(void*)
{
    plat_thread_priority(2);
    uint64_t due = plat_now_ns();
    for (;;) {
        int turbo = turbo_speed();
        uint64_t wake;
        due = vsync_step(due, plat_now_ns(), gfx_vsync_tick_ns(), turbo, &wake);
        uint64_t now = plat_now_ns();
        if (wake > now)
            plat_wait_ns(wake - now);

        uint64_t ev[MAX_EV];
        volatile int32_t* ctr[MAX_CTR];
        plat_mutex_lock_shared(&g_vs_lock);
        int nev = g_vs_nev, nctr = g_vs_nctr;
        memcpy(ev, g_vs_ev, sizeof ev);
        memcpy(ctr, g_vs_ctr, sizeof ctr);
        plat_mutex_unlock_shared(&g_vs_lock);
        for (int i = 0; i < nctr; i++)
            __atomic_add_fetch(ctr[i], 1, __ATOMIC_SEQ_CST);
        for (int i = 0; i < nev; i++)
            if (!signal_event(ev[i]))
                forget_event(ev[i]);
    }
}

// QELT_PHASE_LOCK is exactly "nudge": decided at the first full window.
int g_nudge_mode = -1;

void log_window(const PwWindow& w, double vb_err, const char* suffix)
{
    rt_log("present: to the display p10 %.2f p50 %.2f p90 %.2f ms (a refresh %.2f), vblank clock error %.2f ms%s",
           w.p10, w.p50, w.p90, w.refresh, vb_err / 1e6, suffix);
}

void pw_main(void*)
{
    VkCtx* c = vk_ctx();
    PFN_vkWaitForPresentKHR wait =
        c ? (PFN_vkWaitForPresentKHR)vkGetDeviceProcAddr(c->device, "vkWaitForPresentKHR") : nullptr;
    if (!wait)
        return;
    for (;;) {
        plat_mutex_lock(&PW.m);
        while (PW.n == 0 || PW.hold)
            plat_cond_wait(&PW.cv, &PW.m);
        int e = PW.head;
        uint64_t id = PW.id[e], flip_start = PW.t[e];
        VkSwapchainKHR sc = PW.sc[e];
        PW.head = (PW.head + 1) % PW_RING;
        PW.n--;
        PW.busy = 1;
        plat_mutex_unlock(&PW.m);

        VkResult r = wait(c->device, sc, id, 50000000);
        uint64_t now = plat_now_ns();
        int locked = gfx_vsync_tick_ns() != TICK_60;
        double hz = vk_present_refresh_hz();

        plat_mutex_lock(&PW.m);
        PW.busy = 0;
        plat_cond_broadcast(&PW.cv);
        PwWindow w{};
        int full = 0;
        if (r == VK_SUCCESS) {
            if (PW.clk.nl == PW_WINDOW - 1 && g_nudge_mode < 0) {
                const char* v = cfg_get("QELT_PHASE_LOCK");
                g_nudge_mode = v && !strcmp(v, "nudge");
            }
            full = pw_clock_sample(&PW.clk, hz, now, flip_start, g_nudge_mode > 0, locked, &w);
        }
        double vb_err = PW.clk.vb_err;
        plat_mutex_unlock(&PW.m);

        if (!full)
            continue;
        if (w.nudge) {
            g_nudge.store(w.nudge);
            log_window(w, vb_err, ": the flips straddle a vblank, phase moved by half a refresh");
        } else if (rt_trace & RT_TRACE_PRESENT) {
            log_window(w, vb_err, "");
        }
    }
}

// QELT_IMMEDIATE_AT_TIME is in force and the present mode is "immediate".
int g_at_time_knob = -1;

int flips_at_their_time(void)
{
    if (__atomic_load_n(&g_at_time_knob, __ATOMIC_ACQUIRE) < 0)
        __atomic_store_n(&g_at_time_knob, rt_knob("IMMEDIATE_AT_TIME", "1"), __ATOMIC_RELEASE);
    if (!rt_knob_now(g_at_time_knob))
        return 0;
    const char* mode = gfx_window_present_mode();
    return mode && !strcmp(mode, "immediate");
}

} // namespace

// ---- The pure rules -----------------------------------------------------------------

uint64_t vsync_tick_for(int32_t rate_mhz, int lock)
{
    double hz = rate_mhz / 1000.0;
    if (lock && hz > 40) {
        double n = floor(hz / 60 + 0.5);
        if (n >= 1 && fabs(hz / n - 60) < 0.3)
            return (uint64_t)llround(n * 1e9 / hz);
    }
    return TICK_60;
}

uint64_t vsync_step(uint64_t due, uint64_t now, uint64_t tick, int turbo, uint64_t* wake)
{
    uint64_t next = due + tick / (uint64_t)(turbo > 1 ? turbo : 1);
    if (next + BEHIND_MAX >= now) {
        *wake = next;
        return next;
    }
    *wake = now;
    return now;
}

int pw_clock_sample(PwClock* c, double hz, uint64_t now, uint64_t flip_start, int nudge_on, int tick_locked,
                    PwWindow* w)
{
    if (hz > 0) {
        double period = 1e9 / hz;
        uint64_t anchor = c->vb ? c->vb : now;
        // Signed: the display time may lie before the clock's last vblank.
        double diff = (double)(int64_t)(now - anchor);
        double d = diff - period * floor(diff / period + 0.5);
        c->vb = anchor + (uint64_t)(int64_t)(0.1 * d);
        c->vb_err = 0.9 * c->vb_err + 0.1 * fabs(d);
        c->vb_n++;
    }
    c->lat[c->nl++] = (double)(int64_t)(now - flip_start) / 1e6;
    if (c->nl < PW_WINDOW)
        return 0;
    c->nl = 0;
    double s[PW_WINDOW];
    memcpy(s, c->lat, sizeof s);
    std::sort(s, s + PW_WINDOW);
    w->p10 = s[12];
    w->p50 = s[60];
    w->p90 = s[108];
    w->refresh = hz > 0 ? 1000.0 / hz : 16.667;
    w->spread = w->p90 - w->p10;
    w->nudge = 0;
    if (nudge_on) {
        if (c->cool > 0) {
            c->cool--;
        } else if (w->spread > 0.45 * w->refresh && tick_locked) {
            w->nudge = (int64_t)(w->refresh * 500000.0);
            c->cool = 2;
            c->moves++;
        }
    }
    return 1;
}

uint64_t pw_flip_time(uint64_t vb, int vb_n, double hz, uint64_t t, int at_time)
{
    if (at_time || vb_n < 8 || vb == 0 || !(hz > 0))
        return 0;
    double period = 1e9 / hz;
    // t may come before vb: the count of periods is signed (it may be 0 or
    // negative), never a wrapped unsigned difference.
    double k = ceil(((double)(int64_t)(t - vb) + period / 2) / period);
    double off = period * k - period / 2;
    return vb + (uint64_t)(int64_t)floor(off);
}

// ---- Refresh rate and the vsync tick -----------------------------------------------

void gfx_window_set_refresh(double hz)
{
    int32_t mhz = hz > 0 ? (int32_t)(hz * 1000 + 0.5) : 0;
    if (g_rate_mhz.exchange(mhz) != mhz)
        rt_log("gfx: monitor refresh rate %.3f Hz", hz);
}

double vk_present_refresh_hz(void) { return g_rate_mhz.load() / 1000.0; }

uint64_t gfx_vsync_tick_ns(void)
{
    plat_mutex_lock(&g_tick_lock);
    uint32_t ver = cfg_version();
    if (!g_tick_read || ver != g_tick_ver) {
        g_tick_read = 1;
        g_tick_ver = ver;
        const char* v = cfg_get("QELT_VSYNC_LOCK");
        g_tick_lock_on = v && *v ? strcmp(v, "0") != 0 : fg_wanted();
    }
    int32_t mhz = g_rate_mhz.load();
    uint64_t tick = vsync_tick_for(mhz, g_tick_lock_on);
    if (tick != TICK_60 && tick != g_tick_logged) {
        g_tick_logged = tick;
        rt_log("gfx: vsync tick %.4f ms, locked to the display's %.3f Hz", tick / 1e6, mhz / 1000.0);
    } else if (tick == TICK_60 && g_tick_logged) {
        g_tick_logged = 0;
        rt_log("gfx: vsync tick back to %d Hz", 60);
    }
    plat_mutex_unlock(&g_tick_lock);
    return tick;
}

// ---- Bindings and the vsync thread --------------------------------------------------

void vsync_start(void)
{
    plat_mutex_lock(&g_vs_start_lock);
    if (!g_vs_started) {
        g_vs_started = 1;
        if (!plat_thread_spawn(vsync_main, nullptr, "vsync", 0))
            rt_fatal("gfx: cannot start the vsync thread");
    }
    plat_mutex_unlock(&g_vs_start_lock);
}

void gfx_vsync_bind(uint64_t system_event)
{
    plat_mutex_lock(&g_vs_lock);
    int known = 0;
    for (int i = 0; i < g_vs_nev && !known; i++)
        known = g_vs_ev[i] == system_event;
    if (!known) {
        if (g_vs_nev == MAX_EV)
            rt_fatal("gfx: more than 16 vsync events");
        g_vs_ev[g_vs_nev++] = system_event;
    }
    plat_mutex_unlock(&g_vs_lock);
    vsync_start();
}

void gfx_vsync_bind_counter(volatile int32_t* counter)
{
    plat_mutex_lock(&g_vs_lock);
    if (g_vs_nctr == MAX_CTR)
        rt_fatal("gfx: more than 4 vsync counters");
    g_vs_ctr[g_vs_nctr++] = counter;
    plat_mutex_unlock(&g_vs_lock);
    vsync_start();
}

int gfx_vsync_test_events(void)
{
    plat_mutex_lock_shared(&g_vs_lock);
    int n = g_vs_nev;
    plat_mutex_unlock_shared(&g_vs_lock);
    return n;
}

// ---- Phase lock, flip times and the present-wait queue -----------------------------

int phase_lock_on(void)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->has_present_wait)
        return 0;
    const char* v = cfg_get("QELT_PHASE_LOCK");
    int on = v && *v ? strcmp(v, "0") != 0 : fg_wanted();
    if (!on)
        return 0;
    if (flips_at_their_time()) {
        static std::atomic<int> logged{0};
        if (v && *v && !logged.exchange(1))
            rt_log("gfx: QELT_PHASE_LOCK=%s: no vblank phase with QELT_VK_PRESENT=immediate, the flips go at "
                   "their time (QELT_IMMEDIATE_AT_TIME=0 keeps it)",
                   v);
        return 0;
    }
    return 1;
}

uint64_t vk_present_game_id(uint64_t frame) { return phase_lock_on() ? frame : 0; }

uint64_t vk_present_flip_time(uint64_t t)
{
    int at_time = flips_at_their_time();
    plat_mutex_lock(&PW.m);
    uint64_t vb = PW.clk.vb;
    int n = PW.clk.vb_n;
    plat_mutex_unlock(&PW.m);
    return pw_flip_time(vb, n, vk_present_refresh_hz(), t, at_time);
}

int64_t gfx_pace_nudge_take(void) { return g_nudge.exchange(0); }

void pw_queue(uint64_t id, uint64_t flip_start, VkSwapchainKHR sc)
{
    plat_mutex_lock(&PW.m);
    if (PW.started == 0)
        PW.started = plat_thread_spawn(pw_main, nullptr, "present wait", 0) ? 1 : -1;
    if (PW.n < PW_RING && !PW.hold) {
        int e = (PW.head + PW.n) % PW_RING;
        PW.id[e] = id;
        PW.t[e] = flip_start;
        PW.sc[e] = sc;
        PW.n++;
        plat_cond_broadcast(&PW.cv);
    }
    plat_mutex_unlock(&PW.m);
}

void pw_hold(void)
{
    plat_mutex_lock(&PW.m);
    PW.hold = 1;
    PW.n = 0;
    while (PW.busy)
        plat_cond_wait(&PW.cv, &PW.m);
    plat_cond_broadcast(&PW.cv);
    plat_mutex_unlock(&PW.m);
}

void pw_unhold(void)
{
    plat_mutex_lock(&PW.m);
    PW.hold = 0;
    plat_cond_broadcast(&PW.cv);
    plat_mutex_unlock(&PW.m);
}

int pw_test_pending(void)
{
    plat_mutex_lock(&PW.m);
    int n = PW.n;
    plat_mutex_unlock(&PW.m);
    return n;
}
