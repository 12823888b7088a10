// Command-buffer splits, queue switches, inline recording and the chunk set-up.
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

VkExecQueues exec_queues;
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

VkExecQueue* queue_find(VkExecQueues* t, uint64_t id)
{
    for (int i = 0; i < t->n; i++)
        if (t->q[i].id == id)
            return &t->q[i];
    for (int i = 0; i < t->nmore; i++)
        if (t->more[i].id == id)
            return &t->more[i];
    return nullptr;
}

// A new entry for id: one of the four, then the overflow table, which grows
// as needed (NULL only when out of memory).
VkExecQueue* queue_add(VkExecQueues* t, uint64_t id)
{
    VkExecQueue* e;
    if (t->n < 4) {
        e = &t->q[t->n++];
    } else {
        static std::atomic<int> said;
        if (!said.exchange(1, std::memory_order_relaxed)) {
            rt_log("vk_exec: a submission interleaves more than 4 NVN queues; the queues beyond the fourth keep "
                   "their states in a table of their own (logged once)");
        }
        if (t->nmore == t->cap_more) {
            int cap = t->cap_more ? t->cap_more * 2 : 4;
            void* m = realloc(t->more, (size_t)cap * sizeof(VkExecQueue));
            if (!m)
                return nullptr;
            t->more = (VkExecQueue*)m;
            t->cap_more = cap;
        }
        e = &t->more[t->nmore++];
    }
    e->id = id;
    return e;
}

// The queue-order log (QELT_QORDER_LOG lines, counting down).
int qorder_left = -1;
uint64_t q_seen0, q_disp0, q_pos0, q_sub_fence;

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

int vk_exec_queue_swap(VkExecQueues* t, VkExec* ex, uint64_t id)
{
    if (id == t->cur)
        return 0;
    VkExecQueue* from = queue_find(t, t->cur);
    if (!from && t->cur != 0)
        from = queue_add(t, t->cur);
    if (from)
        from->ex = *ex;
    t->cur = id;
    VkExecQueue* to = queue_find(t, id);   // after the add: the table may have moved
    if (!to)
        return 1;

    const VkExec keep = *ex;
    *ex = to->ex;
    ex->cb = keep.cb;
    ex->fence = keep.fence;
    ex->recorded = keep.recorded;
    ex->views = keep.views;
    ex->nviews = keep.nviews;
    ex->cap_views = keep.cap_views;
    ex->barrier_at = keep.barrier_at;
    ex->last_dispatch = keep.last_dispatch;
    ex->clear_run_at = keep.clear_run_at;
    ex->nclr = keep.nclr;
    memcpy(ex->clr, keep.clr, sizeof ex->clr);
    memcpy(ex->fbl_img, keep.fbl_img, sizeof ex->fbl_img);
    memcpy(ex->fbl_aspect, keep.fbl_aspect, sizeof ex->fbl_aspect);
    ex->nfbl = keep.nfbl;
    ex->fbl_mask = keep.fbl_mask;
    ex->dopt_img = keep.dopt_img;
    ex->dopt_aspect = keep.dopt_aspect;
    ex->fb_dirty = keep.fb_dirty;
    ex->in_pass = 0;
    ex->fb_fs = nullptr;
    ex->tex_serial = keep.tex_serial + 1;
    ex->pass_serial = keep.pass_serial + 1;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->rt_resolved = 0;
    return 2;
}

void vk_exec_queue_op(VkExec* ex, uint64_t id)
{
    if (id == exec_queues.cur)
        return;
    if (qorder_left < 0) {
        const char* v = cfg_get("QELT_QORDER_LOG");
        qorder_left = v && *v ? atoi(v) : 0;
        if (qorder_left < 0)
            qorder_left = 0;
    }
    if (q_sub_fence != ex->fence) {
        q_sub_fence = ex->fence;
        q_pos0 = 0;
    }
    if (qorder_left > 0) {
        qorder_left--;
        const VkExecFrame* f = vk_exec_frame_cur;
        rt_log("vk: queue %#llx after %#llx: %llu draws, %llu dispatches, %llu ops in its turn (fence %llu)",
               (unsigned long long)id, (unsigned long long)exec_queues.cur, (unsigned long long)(f->draws_seen - q_seen0),
               (unsigned long long)(f->dispatches - q_disp0), (unsigned long long)(x_pos - q_pos0),
               (unsigned long long)vk_exec_recording_fence());
        q_seen0 = f->draws_seen;
        q_disp0 = f->dispatches;
    }
    q_pos0 = x_pos;
    vk_exec_barrier(ex);
    if (vk_exec_queue_swap(&exec_queues, ex, id) == 2) {
        if (x_clears.img && x_clears.pending)
            dc_drop("a queue switch");
        vk_exec_draw_new_cb();
    }
}

void vk_exec_queues_reset(VkExecQueues* t)
{
    t->n = 0;
    t->cur = 0;
    t->nmore = 0;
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

// ---- Chunk contexts ---------------------------------------------------------------------------

void vk_exec_chunk_begin(VkExec* ex, const VkImage* seen_depth, int nseen)
{
    ex->recorded = 0;
    ex->in_pass = 0;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->rt_resolved = 0;
    ex->views = nullptr;
    ex->nviews = ex->cap_views = 0;
    ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
    ex->nfbl = 0;
    ex->fbl_mask = 0;
    ex->fb_dirty = 0;
    ex->fb_fs = nullptr;
    ex->dopt_img = 0;
    if (x_clears.img && x_clears.pending)
        dc_drop("a chunk");
    x_clears.seen = seen_depth;
    x_clears.nseen = nseen;
    x_cur = ex;
    vk_exec_draw_thread();
    vk_exec_draw_new_cb();
    vk_exec_sec_chunk(1);
}

void vk_exec_chunk_end(VkExec* ex)
{
    vk_exec_pass_end(ex);
    vk_exec_sec_chunk(0);
    if (ex->recorded > 0)
        vk_exec_barrier(ex);
    views_release(ex);
    free(ex->views);
    ex->views = nullptr;
    ex->nviews = ex->cap_views = 0;
    x_cur = x_here_ex;
    x_clears.seen = nullptr;
    x_clears.nseen = 0;
    if (x_clears.img && x_clears.pending)
        dc_drop("a chunk");
}
