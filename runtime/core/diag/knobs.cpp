// Measurement knobs and the A/B block clock. A knob set to "ab" or "ba" is on
// only in alternating blocks of world time (A B B A ...), so that both halves of
// a comparison see the same scenes of the game.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"

int64_t (*rt_world_us_hook)(void) = nullptr;

namespace {

// Block length in microseconds: -1 not read yet, 0 off.
std::atomic<int64_t> g_period{-1};
std::atomic<int> g_invert{0};

int64_t read_period(void)
{
    const char* t = cfg_get("QELT_AB");
    double secs = t && *t ? strtod(t, nullptr) : 0.0;
    // Negative or unreadable lengths switch the blocks off rather than leave the
    // period "not read", which would re-read the setting on every call.
    if (!(secs > 0.0) || !isfinite(secs))
        return 0;
    double us = secs * 1e6;
    return us >= 9.0e18 ? INT64_MAX : (int64_t)us;
}

} // namespace

int rt_ab(void)
{
    int64_t period = g_period.load(std::memory_order_acquire);
    if (period < 0) {
        // Concurrent first calls compute the same values from the same settings.
        period = read_period();
        const char* inv = cfg_get("QELT_AB_INVERT");
        int invert = inv && *inv && strcmp(inv, "0") != 0;
        if (period > 0 && invert)
            rt_log("perf: A/B blocks in the order B A A B (QELT_AB_INVERT)");
        g_invert.store(invert, std::memory_order_relaxed);
        g_period.store(period, std::memory_order_release);
    }
    if (period == 0)
        return 0;
    int64_t world = rt_world_us_hook ? rt_world_us_hook() : -1;
    if (world < 0)
        return 0;
    int64_t k = world / period;
    int b = (k % 4 == 1 || k % 4 == 2) ? 1 : 0;
    return g_invert.load(std::memory_order_relaxed) ? !b : b;
}

int rt_knob(const char* name, const char* def)
{
    char key[64];
    snprintf(key, sizeof key, "QELT_%s", name ? name : "");
    return rt_knob_of(cfg_get(key), def);
}

int rt_knob_of(const char* v, const char* def)
{
    if (!v || !*v)
        v = def;
    // A caller without a default means off when nothing is set.
    if (!v || strcmp(v, "0") == 0)
        return 0;
    if (strcmp(v, "ab") == 0)
        return 2;
    if (strcmp(v, "ba") == 0)
        return 3;
    return 1;
}

void rt_ab_test_reset(void)
{
    g_period.store(-1, std::memory_order_release);
    g_invert.store(0, std::memory_order_relaxed);
}

int rt_knob_now(int mode)
{
    switch (mode) {
    case 1: return 1;
    case 2: return rt_ab() == 1;
    case 3: return rt_ab() == 0;
    default: return 0;
    }
}
