// The simulated GPU (QELT_GPU_SIM, ms per 1000 draws): submissions reach the
// queue without their command buffers, and a value counts as reached only
// when a schedule at the given speed says the GPU would have finished it.
#include <stdlib.h>

#include <atomic>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "platform/platform.h"

// Turns counted draws into a pretend finish time for each submission value, so that waits behave
// as if a GPU of the given speed did the work. Draws and the time of the first part gather until
// vk_sim_issue makes a due time of them, stores it in a ring by value and clears them for the next
// submission. vk_sim_reached reads that ring and sleeps when nothing further is due. Clock and
// sleep go through the two seams when set, else through the platform.
uint64_t (*vk_sim_clock_seam)(void);
void (*vk_sim_sleep_seam)(uint64_t until_ns);

namespace {

constexpr int DUE = 4096;

std::atomic<int> on{-1};
double ns_per_draw;
// Submitting thread (under the submission lock).
uint32_t pend_draws;
uint64_t first_part_ns;
uint64_t last_due;
// Indexed by value % DUE, so a due time lasts only until the value 4096 later overwrites it.
std::atomic<uint64_t> due[DUE];
uint64_t st_since, st_busy_ns, st_draws, st_n, st_behind_ns;

uint64_t now_ns(void) { return vk_sim_clock_seam ? vk_sim_clock_seam() : plat_now_ns(); }

void sleep_until(uint64_t t)
{
    if (vk_sim_sleep_seam)
        vk_sim_sleep_seam(t);
    else
        plat_sleep_until_ns(t);
}

} // namespace

int vk_sim_on(void)
{
    int v = on.load(std::memory_order_acquire);
    if (v >= 0)
        return v;
    double ms = vk_device_knobs().gpu_sim_ms;
    v = ms > 0;
    if (v) {
        // 2 ms per 1000 draws gives 2000 ns per draw. Set before the release store below, so a
        // thread that loads 1 also sees the speed.
        ns_per_draw = ms * 1000.0;
        rt_log("vk: simulated GPU: %.2f ms per 1000 draws, recorded command buffers are not executed, the picture "
               "is not valid (QELT_GPU_SIM)",
               ms);
    }
    on.store(v, std::memory_order_release);
    return v;
}

void vk_sim_draws(uint32_t draws)
{
    if (vk_sim_on())
        pend_draws += draws;
}

void vk_sim_part(void)
{
    if (vk_sim_on() && !first_part_ns)
        first_part_ns = now_ns();
}

void vk_sim_issue(uint64_t value)
{
    if (!vk_sim_on())
        return;
    uint64_t now = now_ns();
    uint64_t start = first_part_ns ? first_part_ns : now;
    uint64_t cost = (uint64_t)((double)pend_draws * ns_per_draw);
    // Submissions run one after another: with the first part at 10 ms, last_due 14 and a cost of
    // 3, this one starts at 14, ends at 17 and counts 4 ms behind.
    if (start < last_due) {
        if (pend_draws)
            st_behind_ns += last_due - start;
        start = last_due;
    }
    // Never before now or last_due, so due times do not fall in issue order and vk_sim_reached may
    // stop at the first one still ahead.
    uint64_t fin = start + cost > now ? start + cost : now;
    last_due = fin;
    due[value % DUE].store(fin, std::memory_order_release);
    if (simtrace_on()) {
        simtrace("gpu", value, start, fin);
        simtrace("gpd", value, pend_draws, cost);
    }
    if (pend_draws) {
        if (!st_since)
            st_since = now;
        st_busy_ns += cost;
        st_draws += pend_draws;
        st_n++;
        if (st_n >= 600) {
            double secs = (now - st_since) / 1e9;
            if (secs <= 0)
                secs = 1e-9;
            rt_log("perf: simulated GPU: busy %.0f ms per s, %.2f ms and %.0f draws a submission with draws, %.2f ms "
                   "each behind the one before (QELT_GPU_SIM)",
                   st_busy_ns / 1e6 / secs, st_busy_ns / 1e6 / (double)st_n, (double)st_draws / (double)st_n,
                   st_behind_ns / 1e6 / (double)st_n);
            st_since = now;
            st_busy_ns = st_draws = st_n = st_behind_ns = 0;
        }
    }
    first_part_ns = 0;
    pend_draws = 0;
}

uint64_t vk_sim_reached(uint64_t done, uint64_t reached)
{
    if (done >= reached)
        return reached;
    uint64_t now = now_ns(), last = done;
    for (uint64_t v = done + 1; v <= reached; v++) {
        if (due[v % DUE].load(std::memory_order_acquire) > now)
            break;
        last = v;
    }
    if (last > done)
        return last;
    // Nothing new is due, so block until the next value is; the caller then gains exactly one.
    sleep_until(due[(done + 1) % DUE].load(std::memory_order_acquire));
    return done + 1;
}

void vk_sim_test_reset(void)
{
    on.store(-1);
    ns_per_draw = 0;
    pend_draws = 0;
    first_part_ns = last_due = 0;
    for (auto& d : due)
        d.store(0);
    st_since = st_busy_ns = st_draws = st_n = st_behind_ns = 0;
}
