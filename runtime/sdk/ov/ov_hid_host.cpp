// The least host input layer, while this build has none: player 1 only, no
// gamepads (so nothing rumbles), and input blocking as a flag.
// Every definition is weak so that the input layer's own take their place
// when it is linked.
#include <math.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_hid_internal.h"

namespace {

HidHostStandin g_host;
PlatMutex g_host_lock;

void host_defaults(void)
{
    memset(&g_host, 0, sizeof g_host);
    g_host.mask = 1;
    for (auto& s : g_host.shake_ns)
        s = -1;
}

struct HostInit {
    HostInit() { host_defaults(); }
} g_host_init;

}  // namespace

HidHostStandin* hid_host_standin(void) { return &g_host; }

void hid_host_standin_reset(void)
{
    plat_mutex_lock(&g_host_lock);
    host_defaults();
    plat_mutex_unlock(&g_host_lock);
}

__attribute__((weak)) uint32_t input_player_mask(void) { return g_host.mask | 1u; }

__attribute__((weak)) void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx,
                                             int32_t* ry)
{
    int p = player >= 0 && player < 8 ? player : 0;
    plat_mutex_lock(&g_host_lock);
    *buttons = g_host.buttons[p];
    *lx = g_host.sticks[p][0];
    *ly = g_host.sticks[p][1];
    *rx = g_host.sticks[p][2];
    *ry = g_host.sticks[p][3];
    plat_mutex_unlock(&g_host_lock);
}

__attribute__((weak)) uint16_t rumble_motor(float a, float curve, float strength)
{
    if (!(a > 0.0f) || !(strength > 0.0f))
        return 0;
    double v = 65535.0 * pow(a < 1.0f ? (double)a : 1.0, (double)curve) * (double)strength + 0.5;
    return v >= 65535.0 ? (uint16_t)65535 : (uint16_t)v;
}

__attribute__((weak)) int input_rumble(int player, uint16_t low, uint16_t high, uint32_t ms)
{
    if (player < 0 || player >= 8)
        return 0;
    plat_mutex_lock(&g_host_lock);
    int ok = (g_host.rumbles >> player) & 1;
    if (ok) {
        g_host.rumble[player].low = low;
        g_host.rumble[player].high = high;
        g_host.rumble[player].ms = ms;
        g_host.rumble[player].count++;
    }
    plat_mutex_unlock(&g_host_lock);
    return ok;
}

__attribute__((weak)) int input_rumble_triggers_enabled(void) { return cfg_bool("QELT_RUMBLE_TRIGGERS"); }

__attribute__((weak)) int64_t input_shake_ns(int player)
{
    if (player < 0 || player >= 8)
        return -1;
    plat_mutex_lock(&g_host_lock);
    int64_t v = g_host.shake_held[player] ? g_host.shake_ns[player] : -1;
    plat_mutex_unlock(&g_host_lock);
    return v;
}

__attribute__((weak)) int input_touch_mode(void)
{
    const char* in = cfg_get("QELT_INPUT");
    if (in && !strcmp(in, "none"))
        return 0;
    if (g_host.blocked)
        return 0;
    return cfg_bool("QELT_TOUCH") ? 1 : 0;
}

__attribute__((weak)) void input_block(int on)
{
    plat_mutex_lock(&g_host_lock);
    g_host.blocked = on != 0;
    if (on)
        g_host.blocks++;
    plat_mutex_unlock(&g_host_lock);
}
