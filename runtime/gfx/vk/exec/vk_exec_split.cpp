// Command-buffer splits: a submission's replay recorded into several command
// buffers, cut after so many draws or so much time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

namespace {

uint64_t n_subs, n_parts, n_in_pass;
std::atomic<int> split_logged;

// The split settings, their line logged at the first use.
const VkExecKnobs& split_settings(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    if (split_logged.load(std::memory_order_relaxed) || split_logged.exchange(1, std::memory_order_relaxed))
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

}  // namespace

int split_threshold(void)
{
    const VkExecKnobs& k = split_settings();
    if (k.split_draws == 0 || !k.split_mode)
        return 0x7fffffff;
    return part_first ? k.split_draws_first : k.split_draws;
}

void maybe_split(VkExec* ex)
{
    const VkExecKnobs& k = split_settings();
    if (k.split_draws == 0 || !rt_knob_now(k.split_mode))
        return;
    if (ex->in_pass && !rt_knob_now(k.split_in_pass_mode))
        return;
    if (split_draws < split_threshold())
        return;
    uint64_t limit = part_first ? k.split_ns_first : (rt_ab() ? k.split_ns_b : k.split_ns);
    uint64_t now = plat_now_ns();
    if (limit && now - part_t0 < limit)
        return;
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
