// The least host input layer for what the input folder does not define yet:
// motion fusion that holds only the samples fed to it, and no touches. Every
// definition is weak so that the input layer's own take their place when it
// is linked. The player, rumble, shake and block state of HidHostStandin
// reaches the services' tests through the input layer's test seam
// (hid_test_util.h).
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_hid_internal.h"

struct MotionFusion {
    MotionState ring[64];
    uint64_t at[64];
    int head;      // next slot to write
    int count;
    int restarts;
};

namespace {

constexpr int kRing = 64;
constexpr uint64_t kMotionFresh = 200000000ull;   // a sample older than 200 ms is no live motion
constexpr int kTouchBytes = 656;

HidHostStandin g_host;
MotionFusion g_motion[8];
PlatMutex g_host_lock;
std::atomic<int> g_motion_started{0};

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
    memset(g_motion, 0, sizeof g_motion);
    plat_mutex_unlock(&g_host_lock);
    g_motion_started.store(0);
}

void motion_push(MotionFusion* m, const MotionState* s, uint64_t at_ns)
{
    plat_mutex_lock(&g_host_lock);
    m->ring[m->head] = *s;
    m->at[m->head] = at_ns;
    m->head = (m->head + 1) % kRing;
    if (m->count < kRing)
        m->count++;
    plat_mutex_unlock(&g_host_lock);
}

int motion_restarts(const MotionFusion* m) { return m->restarts; }

__attribute__((weak)) int input_motion_enabled(void) { return cfg_bool("QELT_MOTION"); }

__attribute__((weak)) void input_motion_start(void)
{
    if (g_motion_started.exchange(1))
        return;
    plat_mutex_lock(&g_host_lock);
    g_host.motion_starts++;
    plat_mutex_unlock(&g_host_lock);
    if (!input_motion_enabled())
        rt_log("input: motion off (QELT_MOTION=0); it can be turned on while the game runs");
}

__attribute__((weak)) MotionFusion* motion_player(int player)
{
    if (player < 0 || player > 7)
        rt_fatal("motion: player %d out of range", player);
    return &g_motion[player];
}

__attribute__((weak)) void motion_restart(MotionFusion* m)
{
    plat_mutex_lock(&g_host_lock);
    m->restarts++;
    plat_mutex_unlock(&g_host_lock);
}

__attribute__((weak)) int motion_read(MotionFusion* m, MotionState* out, int max, uint64_t now)
{
    if (max <= 0)
        return 0;
    int n = max < kRing ? max : kRing;
    plat_mutex_lock(&g_host_lock);
    int k = 0;
    if (m->count > 0) {
        int last = (m->head + kRing - 1) % kRing;
        if (now - m->at[last] < kMotionFresh || m->at[last] > now) {
            for (; k < n && k < m->count; k++)
                out[k] = m->ring[(last - k + kRing) % kRing];
        }
    }
    plat_mutex_unlock(&g_host_lock);
    return k;
}

__attribute__((weak)) void motion_shake(MotionState* s, int n, int64_t held_ns, uint64_t now_ns)
{
    const double two_pi_f = 2.0 * 3.14159265358979323846 * 6.0;
    for (int i = 0; i < n; i++) {
        MotionState* m = &s[i];
        if (m->sampling == 0 && m->delta_ns == 0) {
            m->delta_ns = 5000000;
            m->sampling = (int64_t)(now_ns / 5000000) - i;
            m->attributes |= 1;
        }
        // Entry i is i steps of 5 ms older than the newest.
        double t = (double)(held_ns - (int64_t)i * 5000000) / 1e9;
        m->acc[1] += (float)(2.5 * sin(two_pi_f * t));
        m->gyro[0] += (float)(1.5 * cos(two_pi_f * t));
    }
}

__attribute__((weak)) void input_touch_lift_all(void)
{
    plat_mutex_lock(&g_host_lock);
    g_host.touch_lifts++;
    plat_mutex_unlock(&g_host_lock);
}

// The touch-screen state: sampling number (s64), touch count (s32), reserved,
// then 16 touches of 40 bytes. No touches exist here.
__attribute__((weak)) void input_touch_fill(uint8_t* out, uint64_t now_ns)
{
    (void)now_ns;
    uint8_t st[kTouchBytes] = {};
    plat_mutex_lock(&g_host_lock);
    int64_t sampling = ++g_host.touch_sampling;
    plat_mutex_unlock(&g_host_lock);
    memcpy(st, &sampling, sizeof sampling);
    memcpy(out, st, sizeof st);
}
