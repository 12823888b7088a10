// Freeze and pause: the game held at its present, single frames let through,
// and the window's pause flipped by a hack key.
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/hacks/hacks.h"
#include "core/hacks/keys.h"
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"


namespace {

// Holds the presenting thread while the game is frozen and lets granted frames through one by one.
// The frozen flag and the grant count are atomic because another thread may set them while a
// present waits; the key states exist to act on presses, not on held keys.
std::atomic<int> g_frozen;
std::atomic<int64_t> g_steps;
int g_f3_was, g_f4_was, g_pause_was;

void keys()
{
    // Comes before the setting check, so the pause key works without the freeze keys.
    pause_poll();
    if (!cfg_bool("QELT_FREEZE_KEYS"))
        return;
    int k1 = hack_key(1), k2 = hack_key(2);
    if (k1 && !g_f3_was) {
        g_steps.store(0);
        int now = !g_frozen.load();
        g_frozen.store(now);
        rt_log("freeze: %s%s", now ? "frozen" : "running", "");
    }
    if (k2 && !g_f4_was && g_frozen.load())
        g_steps.fetch_add(1);
    g_f3_was = k1;
    g_f4_was = k2;
}

// Takes one granted frame; 0 when none is left.
int take_step()
{
    int64_t n = g_steps.load();
    // A failed exchange reloads n, so the count never drops below zero.
    while (n > 0)
        if (g_steps.compare_exchange_weak(n, n - 1))
            return 1;
    return 0;
}

} // namespace

void freeze_set(int on, int64_t n)
{
    // Grants are stored before the flag, so a present that sees the freeze sees them too.
    g_steps.store(on && n > 0 ? n : 0);
    g_frozen.store(on ? 1 : 0);
    rt_log("freeze: %s%s", on ? "frozen" : "running", on && n ? " after the next frames" : "");
}

void freeze_present(void)
{
    keys();
    if (!g_frozen.load())
        return;
    while (g_frozen.load() && g_steps.load() <= 0) {
        plat_sleep_ms(10);
        // The held thread must poll here, or no key could release it.
        keys();
    }
    take_step();
}

void pause_poll(void)
{
    int k = hack_key(3);
    int edge = k && !g_pause_was;
    g_pause_was = k;
    if (!edge)
        return;
    if (gfx_window_paused()) {
        gfx_window_pause(0);
        rt_log("pause: %s", "off");
    } else {
        int suspended = gfx_window_pause(1);
        rt_log("pause: %s", suspended ? "on, the game is suspended" : "on, the game runs on (online or starting)");
    }
}

void freeze_test_reset(void)
{
    g_frozen.store(0);
    g_steps.store(0);
    g_f3_was = g_f4_was = g_pause_was = 0;
}
