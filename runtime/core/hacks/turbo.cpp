// Turbo: the guest counter runs faster while it is on, through a scaled clock
// that continues from its current value at every change of speed.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/hacks/hacks.h"
#include "core/hacks/keys.h"

// The input layer's hack keys; absent until input is built.
int input_hack_key(int which) __attribute__((weak));

int (*hacks_key_hook)(int which);
uint64_t (*turbo_real_hook)(void);

namespace {

constexpr uint64_t kShowGapNs = 15666666;

std::atomic<int> g_speed{1};

// Written only by the presenting thread under the sequence count; seq is even
// when stable and 0 before the first change.
struct Clock {
    std::atomic<uint64_t> seq, r0, v0, mul;
} g_clk;

int g_key_was, g_toggled;
uint64_t g_last_shown;
int g_shown_any;

int speed_setting()
{
    const char* v = cfg_get("QELT_TURBO_SPEED");
    int s = v && *v ? atoi(v) : 4;
    if (s > 8)
        s = 8;
    return s < 2 ? 1 : s;
}

uint64_t real_now() { return turbo_real_hook ? turbo_real_hook() : rt_ticks_real(); }

} // namespace

int hack_key(int which)
{
    if (hacks_key_hook)
        return hacks_key_hook(which);
    return input_hack_key ? input_hack_key(which) != 0 : 0;
}

uint64_t turbo_clock(uint64_t real)
{
    if (g_clk.seq.load(std::memory_order_acquire) == 0)
        return real;
    for (;;) {
        uint64_t s = g_clk.seq.load(std::memory_order_acquire);
        if (s & 1)
            continue;
        uint64_t r0 = g_clk.r0.load(std::memory_order_relaxed);
        uint64_t v0 = g_clk.v0.load(std::memory_order_relaxed);
        uint64_t mul = g_clk.mul.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_clk.seq.load(std::memory_order_relaxed) != s)
            continue;
        return real < r0 ? v0 : v0 + mul * (real - r0);
    }
}

int turbo_speed(void) { return g_speed.load(std::memory_order_relaxed); }

void turbo_poll(void)
{
    const char* mode = cfg_get("QELT_TURBO");
    if (!mode || !*mode)
        mode = "off";
    int active = 0;
    if (strcmp(mode, "hold") == 0 || strcmp(mode, "toggle") == 0) {
        int k = hack_key(0);
        if (k && !g_key_was)
            g_toggled = !g_toggled;
        g_key_was = k;
        active = mode[0] == 'h' ? k : g_toggled;
    } else if (strcmp(mode, "on") == 0) {
        active = 1;
    } else if (strcmp(mode, "until") == 0) {
        active = frame_step_world_us() < 0;
    }
    int want = active ? speed_setting() : 1;
    if (want == g_speed.load(std::memory_order_relaxed))
        return;
    uint64_t real = real_now();
    uint64_t now = turbo_clock(real);
    uint64_t s = g_clk.seq.load(std::memory_order_relaxed);
    g_clk.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_clk.r0.store(real, std::memory_order_relaxed);
    g_clk.v0.store(now, std::memory_order_relaxed);
    g_clk.mul.store((uint64_t)want, std::memory_order_relaxed);
    g_clk.seq.store(s + 2, std::memory_order_release);
    g_speed.store(want, std::memory_order_relaxed);
    rt_log("turbo: x%d (QELT_TURBO=%s)", want, mode);
}

int turbo_drop_present(uint64_t now)
{
    // The first present is always shown: there is no earlier one to be close to.
    if (g_speed.load(std::memory_order_relaxed) >= 2 && g_shown_any && now - g_last_shown < kShowGapNs)
        return 1;
    g_last_shown = now;
    g_shown_any = 1;
    return 0;
}

void freeze_test_reset(void);

void hacks_test_reset(void)
{
    g_speed.store(1);
    g_clk.seq.store(0);
    g_clk.r0.store(0);
    g_clk.v0.store(0);
    g_clk.mul.store(1);
    g_key_was = g_toggled = 0;
    g_last_shown = 0;
    g_shown_any = 0;
    freeze_test_reset();
}
