// Frame stepping: how many logic steps the game runs per presented frame, the
// game-step counter and world clock, and the low-latency acquire delay.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/hacks/hacks.h"
#include "platform/platform.h"

// Paces fixed logic steps against real time and keeps the clocks that follow from them.
// frame_step_draw decides at the start of a batch how many steps are due and flags the last one;
// frame_step_present collects the steps counted since the previous present and advances the tick
// counter. A separate path under g_lk learns how long frames take: frame_jit_present stores an
// acquire time, frame_jit_slack turns it into a work time, and frame_jit_start places the next
// acquire from 32 of those. Clock readings go through now_ns, so setting frame_clock_hook replaces
// the clock for both paths.
uint64_t (*frame_clock_hook)(void);

namespace {

constexpr int64_t kStep = 1000000000;  // one 1/60 s in the pacer's units
constexpr uint64_t kRestartNs = 150000000;
constexpr int64_t kLeadMarginNs = 4000000;
constexpr uint64_t kJitLogNs = 5000000000ull;

uint64_t now_ns() { return frame_clock_hook ? frame_clock_hook() : plat_now_ns(); }

// ---- logic steps ----
std::atomic<unsigned> g_updates;
std::atomic<uint64_t> g_ticks;
std::atomic<uint64_t> g_first_ns;
std::atomic<int> g_last_interval{1};

// The step pacer; the game's logic thread only.
struct Pacer {
    uint64_t last;
    int64_t credit;
    uint32_t remaining;
    uint32_t previous;
} g_p;

// ---- low latency, under g_lk ----
struct Pending {
    uint64_t slot;
    uint64_t acquired;
};
PlatMutex g_lk;
Pending g_pend[8];
unsigned g_pend_n;
int64_t g_work[32];
uint64_t g_work_n;
unsigned g_frames, g_lates;
uint64_t g_jit_logged;

} // namespace

uint32_t frame_step_draw(uint32_t mode, uint32_t flags)
{
    if ((mode != 0 && mode != 4) || turbo_speed() != 1) {
        g_p.last = 0;
        return flags;
    }
    uint32_t steps = mode == 0 ? 1 : 2;
    int64_t budget = mode == 0 ? kStep : 2 * kStep;
    uint32_t n;
    if (steps != g_p.previous) {
        g_p.last = 0;
        g_p.remaining = 0;
    }
    // Later steps of a batch reuse the count taken at its start and leave last alone, so time is
    // measured from batch start to batch start.
    if (g_p.last && g_p.remaining) {
        n = g_p.remaining;
    } else {
        uint64_t now = now_ns();
        if (!g_p.last || now - g_p.last > kRestartNs) {
            // Half a step of credit lets a batch start up to half a step late without adding a
            // step.
            g_p.credit = kStep / 2;
            n = steps;
        } else {
            // In mode 0 with half a step of credit, 33,333,333 ns gives 1,499,999,980: extra is 0,
            // two steps run and 499,999,980 is carried over. 50 ms gives 2,500,000,000: extra is 1
            // and three steps run.
            int64_t b = (int64_t)(now - g_p.last) * 60 + g_p.credit - budget;
            if (b < -2 * kStep) {
                g_p.credit = -2 * kStep;
                n = steps;
            } else {
                g_p.credit = std::min(b, 4 * kStep);
                if (b >= kStep) {
                    int64_t over = std::max<int64_t>(0, g_p.credit - (2 * kStep - 1));
                    // The cap on extra limits a batch to four steps in both modes: 1 + 2 + 1 or 2
                    // + 1 + 1.
                    int64_t extra = std::min<int64_t>((over + kStep - 1) / kStep, mode == 0 ? 2 : 1);
                    g_p.credit -= (extra + 1) * kStep;
                    n = steps + (uint32_t)extra + 1;
                } else {
                    n = steps;
                }
            }
        }
        g_p.last = now;
        g_p.previous = steps;
    }
    g_updates.fetch_add(1, std::memory_order_relaxed);
    g_p.remaining = n - 1;
    return n == 1 ? flags | 2u : flags & ~2u;
}

void frame_step_present(uint64_t display_ns, int interval)
{
    (void)display_ns;
    uint64_t zero = 0, now = now_ns();
    // Zero stands for no present yet, so a clock reading of 0 is stored as 1.
    g_first_ns.compare_exchange_strong(zero, now ? now : 1);
    int iv = interval < 2 ? 1 : interval;
    g_last_interval.store(iv, std::memory_order_relaxed);
    unsigned u = g_updates.exchange(0, std::memory_order_relaxed);
    // When the pacer counted no step, as under turbo, the present interval stands in.
    g_ticks.fetch_add(u ? u : (uint64_t)iv, std::memory_order_relaxed);
}

uint64_t frame_step_ticks(void) { return g_ticks.load(std::memory_order_relaxed); }

int64_t frame_step_world_us(void)
{
    uint64_t f = g_first_ns.load(std::memory_order_relaxed);
    if (!f)
        return -1;
    uint64_t now = now_ns();
    return now > f ? (int64_t)((now - f) / 1000) : 0;
}

int frame_present_interval(void) { return g_last_interval.load(std::memory_order_relaxed); }

void frame_jit_present(uint64_t slot, uint64_t acquired)
{
    if (!acquired)
        return;
    plat_mutex_lock(&g_lk);
    g_pend[g_pend_n++ % 8] = {slot, acquired};
    plat_mutex_unlock(&g_lk);
}

void frame_jit_slack(uint64_t slot, int64_t slack)
{
    plat_mutex_lock(&g_lk);
    for (Pending& p : g_pend) {
        if (p.slot != slot || !p.acquired)
            continue;
        // A slot 12 ms after its acquire, met with 3 ms of slack, means 9 ms of work.
        int64_t work = (int64_t)(slot - p.acquired) - slack;
        if (work > 0)
            g_work[g_work_n++ % 32] = work;
        p.acquired = 0;
        break;
    }
    g_lates += slack < 0;
    g_frames++;
    plat_mutex_unlock(&g_lk);
}

uint64_t frame_jit_start(uint64_t next_slot)
{
    int knob = rt_knob("LOW_LATENCY", "1");
    int on = knob == 2 ? rt_ab() : knob == 3 ? !rt_ab() : knob;
    if (!on || !next_slot)
        return 0;
    uint64_t lead = 0;
    plat_mutex_lock(&g_lk);
    if (g_work_n >= 32) {
        int64_t s[32];
        memcpy(s, g_work, sizeof s);
        std::sort(s, s + 32);
        // The 29th smallest of 32 samples leaves the three slowest frames out of the estimate.
        lead = (uint64_t)(s[28] + kLeadMarginNs);
        uint64_t now = now_ns();
        if (!g_jit_logged || now - g_jit_logged >= kJitLogNs) {
            rt_log("jit: acquire waits until the slot minus %.1f ms (frame work p90 + margin), %u of %u frames not "
                   "ready at their slot (QELT_LOW_LATENCY)",
                   lead / 1e6, g_lates, g_frames);
            g_jit_logged = now | 1;
            g_lates = g_frames = 0;
        }
    }
    plat_mutex_unlock(&g_lk);
    return lead && lead < next_slot ? next_slot - lead : 0;
}

void frame_step_test_reset(void)
{
    g_updates.store(0);
    g_ticks.store(0);
    g_first_ns.store(0);
    g_last_interval.store(1);
    g_p = Pacer{};
    plat_mutex_lock(&g_lk);
    memset(g_pend, 0, sizeof g_pend);
    g_pend_n = 0;
    g_work_n = 0;
    g_frames = g_lates = 0;
    g_jit_logged = 0;
    plat_mutex_unlock(&g_lk);
}
