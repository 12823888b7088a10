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
#include "platform/platform.h"

int part_start, part_first, split_draws;
uint64_t part_t0;

namespace {

// Split settings, read on first use.
int split_n = -1, split_n_first = -1;
uint64_t split_ns, split_ns_b, split_ns_first;
int split_on_mode, split_in_pass_mode;
uint64_t n_subs, n_parts, n_in_pass;

void split_settings(void)
{
    if (split_n >= 0)
        return;
    int n = cfg_int_in("QELT_SPLIT_DRAWS", -1000000, 1000);
    split_n = n < 0 ? 0 : n;
    int first = cfg_int_in("QELT_SPLIT_DRAWS_FIRST", -1000000, 1000);
    split_n_first = (first > 0 && first < split_n) ? first : split_n;
    int us = cfg_int_in("QELT_SPLIT_US", -1000000, 20000);
    int us_b = us;
    if (const char* v = cfg_get("QELT_SPLIT_US_B"); v && *v)
        us_b = atoi(v) > 20000 ? 20000 : atoi(v);
    int us_first = cfg_int_in("QELT_SPLIT_US_FIRST", -1000000, 20000);
    split_ns = us > 0 ? (uint64_t)us * 1000 : 0;
    split_ns_b = us_b > 0 ? (uint64_t)us_b * 1000 : 0;
    split_ns_first = us_first > 0 ? (uint64_t)us_first * 1000 : 0;
    split_on_mode = rt_knob("SPLIT", "1");
    split_in_pass_mode = rt_knob("SPLIT_IN_PASS", gfx_replay_async(&gfx_vulkan_backend) ? "1" : "0");
    const char* where = split_in_pass_mode == 0   ? "between passes"
                        : split_in_pass_mode == 1 ? "(inside passes too)"
                                                  : "(inside passes too in the B blocks)";
    rt_log("vk: replay command buffer split every %d draws %s, parts of at least %d us (a submission's first: %d "
           "draws, %d us)%s",
           split_n, where, us > 0 ? us : 0, split_n_first, us_first > 0 ? us_first : 0,
           (split_n == 0 || !split_on_mode) ? " (off)" : "");
}

}  // namespace

int split_threshold(void)
{
    split_settings();
    if (split_n == 0 || !split_on_mode)
        return 0x7fffffff;
    return part_first ? split_n_first : split_n;
}

void maybe_split(VkExec* ex)
{
    split_settings();
    if (split_n == 0 || !rt_knob_now(split_on_mode))
        return;
    if (ex->in_pass && !rt_knob_now(split_in_pass_mode))
        return;
    if (split_draws < split_threshold())
        return;
    uint64_t limit = part_first ? split_ns_first : (rt_ab() ? split_ns_b : split_ns);
    uint64_t now = plat_now_ns();
    if (limit && now - part_t0 < limit)
        return;
    split_draws = 0;
    if (ex->recorded == part_start)
        return;
    int was_in_pass = ex->in_pass;
    if (was_in_pass) {
        split_ending = 1;
        vk_exec_pass_end(ex);
        split_ending = 0;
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
