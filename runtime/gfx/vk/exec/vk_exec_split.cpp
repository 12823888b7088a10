// Command-buffer splits: a submission's replay recorded into several command
// buffers, cut after so many draws or so much time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

int part_start, part_first, split_draws;
uint64_t part_t0;
std::atomic<int> split_logged;

namespace {

uint64_t n_subs, n_parts, n_in_pass;

// The line of the split settings, at their first use (once per process).
__attribute__((noinline, cold)) const VkExecKnobs& split_settings_first(const VkExecKnobs& k)
{
    if (split_logged.exchange(1, std::memory_order_relaxed))
        return k;
    const char* where = k.split_in_pass_mode == 0   ? "between passes"
                        : k.split_in_pass_mode == 1 ? "(inside passes too)"
                                                    : "(inside passes too in the B blocks)";
    rt_log("vk: replay command buffer split every %d draws %s, parts of at least %d us (a submission's first: %d "
           "draws, %d us)%s",
           k.split_draws, where, k.split_us > 0 ? k.split_us : 0, k.split_draws_first,
           k.split_us_first > 0 ? k.split_us_first : 0, (k.split_draws == 0 || !k.split_mode) ? " (off)" : "");
    return k;
}

// The split settings, their line logged at the first use. Inline: the walk
// asks for the draw threshold at every draw.
inline const VkExecKnobs& split_settings(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    if (__builtin_expect(split_logged.load(std::memory_order_relaxed), 1))
        return k;
    return split_settings_first(k);
}

// Between the part's draw count and its time limit the clock is read at
// every draw. The TSC, far cheaper to read, tells "certainly not yet" in
// between: once a read finds the limit ahead, the TSC value before which it
// cannot have passed is kept, with ticks per nanosecond taken low (15/16 of
// a rate measured over at least 10 ms on this thread, and 2 us short of the
// limit). The limit kept is the
// smaller of the A and B blocks' (the block may change within a part). A
// part that began at another time (part_t0), or a TSC that went back, makes
// the clock decide again.
struct SplitTsc {
    uint64_t cal_ns, cal_tsc;     // the calibration's first sample; cal_ns 0: none
    uint64_t rate;                // ticks per ns, 16.16, low; 0: not yet known
    uint64_t armed_t0;            // part_t0 when until was set
    uint64_t until;               // 0: none
};
constinit thread_local SplitTsc stsc;
constinit thread_local uint64_t clock_reads;

// The smallest time limit the part can have; 0 when it may have none.
uint64_t limit_low(const VkExecKnobs& k)
{
    if (part_first)
        return k.split_ns_first;
    return k.split_ns < k.split_ns_b ? k.split_ns : k.split_ns_b;
}

// The clock found the limit ahead (tsc read before now_ns): keep how long
// the TSC may run before the clock must be read again.
// tsc_after: the TSC read again after now_ns. A calibration sample is taken
// only when the two TSC reads lie close together: a thread preempted between
// the TSC and the clock would see a clock late against its TSC, and a first
// sample so taken makes the rate too high for the thread's life (a bound
// after the limit).
void tsc_arm(const VkExecKnobs& k, uint64_t tsc, uint64_t now_ns, uint64_t tsc_after)
{
    stsc.until = 0;
    const bool since_cal = stsc.cal_ns && tsc >= stsc.cal_tsc && now_ns >= stsc.cal_ns;
    if (split_tsc_sample_ok(tsc, tsc_after)) {
        if (!since_cal) {
            stsc.cal_ns = now_ns ? now_ns : 1;
            stsc.cal_tsc = tsc;
            stsc.rate = 0;
            return;
        }
        if (!stsc.rate)
            stsc.rate = split_tsc_rate(stsc.cal_ns, stsc.cal_tsc, now_ns, tsc);
    } else if (!since_cal) {
        return;
    }
    // A sample whose clock was read late against tsc still bounds: its bound
    // is earlier than it need be, never later.
    stsc.until = split_tsc_until(now_ns, tsc, part_t0, limit_low(k), stsc.rate);
    stsc.armed_t0 = part_t0;
}

}  // namespace

int split_tsc_sample_ok(uint64_t tsc_before, uint64_t tsc_after)
{
    return tsc_after >= tsc_before && tsc_after - tsc_before <= 20000;
}

uint64_t split_tsc_rate(uint64_t ns0, uint64_t tsc0, uint64_t ns1, uint64_t tsc1)
{
    if (ns1 <= ns0 || tsc1 <= tsc0 || ns1 - ns0 < 10000000)
        return 0;
    unsigned __int128 q = ((unsigned __int128)(tsc1 - tsc0) << 16) / (ns1 - ns0);
    if (q > ((unsigned __int128)1 << 40))
        return 0;
    uint64_t r = (uint64_t)q;
    return r - r / 16;
}

uint64_t split_tsc_until(uint64_t now_ns, uint64_t tsc, uint64_t t0, uint64_t limit, uint64_t rate)
{
    // 2 us short of the limit: the later TSC reads are not ordered with
    // what comes before them.
    const uint64_t margin = 2000;
    if (!rate || !limit || now_ns < t0 || now_ns - t0 + margin >= limit)
        return 0;
    unsigned __int128 ticks = ((unsigned __int128)(limit - margin - (now_ns - t0)) * rate) >> 16;
    if (ticks >= ~0ull - tsc)
        return 0;
    return tsc + (uint64_t)ticks;
}

uint64_t split_clock_reads(void) { return clock_reads; }

int split_threshold_first(void)
{
    split_settings();   // logs the settings' line; split_logged is set after it
    return split_threshold();
}

namespace {

// The rest of maybe_split, once the TSC could not rule the cut out: out of
// line, so that the check before it, made at every draw from the part's draw
// count to its time limit, saves no registers.
__attribute__((noinline)) void split_check(VkExec* ex)
{
    const VkExecKnobs& k = split_settings();
    if (k.split_draws == 0 || !rt_knob_now(k.split_mode))
        return;
    if (ex->in_pass && !rt_knob_now(k.split_in_pass_mode))
        return;
    if (split_draws < split_threshold())
        return;
    uint64_t limit = part_first ? k.split_ns_first : (rt_ab() ? k.split_ns_b : k.split_ns);
    if (limit) {
        uint64_t tsc = __rdtsc();
        uint64_t now = plat_now_ns();
        uint64_t tsc_after = __rdtsc();
        clock_reads++;
        if (now - part_t0 < limit) {
            tsc_arm(k, tsc, now, tsc_after);
            return;
        }
    }
    split_draws = 0;
    if (ex->recorded == part_start)
        return;
    int was_in_pass = ex->in_pass;
    if (was_in_pass) {
        vk_exec_pass_end_split(ex);
        n_in_pass++;
    }
    vk_sync_split_cover(x_pos);
    ex->cb = vk_sync_split();
    part_start = ex->recorded;
    part_first = 0;
    part_t0 = plat_now_ns();
    ex->dirty = VK_EXEC_DIRTY_ALL;
    vk_exec_draw_new_cb();
    n_parts++;
    if (was_in_pass)
        vk_exec_pass_begin(ex);
}

}  // namespace

void maybe_split(VkExec* ex)
{
    // Before the part's time limit, by the TSC: no cut, whatever else holds.
    if (stsc.until && stsc.armed_t0 == part_t0 && __rdtsc() < stsc.until)
        return;
    split_check(ex);
}

void vk_exec_drew(VkExec* ex)
{
    if (++split_draws >= split_threshold())
        maybe_split(ex);
}

void vk_exec_split_log(void)
{
    n_subs++;
    if (n_subs % 240 || !(rt_trace & RT_TRACE_PERF))
        return;
    rt_log("perf: replay command buffer parts per submission %.2f (%llu splits inside a pass)",
           (double)(n_subs + n_parts) / (double)n_subs, (unsigned long long)n_in_pass);
    n_subs = n_parts = n_in_pass = 0;
    vk_exec_op_timing_log();
    vk_exec_par_log();
    vk_exec_draw_cache_log();
    ru_log();
}
