// Queue switches: the replay state of each NVN queue a submission interleaves.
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

// Lets one live replay state serve several NVN queues whose work alternates within a submission.
// vk_exec_queue_op handles each change of queue: it issues a barrier, then vk_exec_queue_swap
// stores the live VkExec under the outgoing id and loads the one stored for the incoming id, if
// there is one. For the order A, B, A after a reset, the first two switches leave the live state
// as it is, so B starts from A's values, and the third brings A's state back. vk_exec_queues_reset
// forgets the stored states.
VkExecQueues exec_queues;

namespace {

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
    // Only the id is set here. The slot's ex is stale or uninitialised until the caller fills it.
    e->id = id;
    return e;
}

// The queue-order log (QELT_QORDER_LOG lines, counting down).
int qorder_left = -1;
uint64_t q_seen0, q_disp0, q_pos0, q_sub_fence;

}  // namespace

int vk_exec_queue_swap(VkExecQueues* t, VkExec* ex, uint64_t id)
{
    if (id == t->cur)
        return 0;
    VkExecQueue* from = queue_find(t, t->cur);
    // An id of 0 means that no queue has been named since the reset, so there is no owner to store
    // the live state for.
    if (!from && t->cur != 0)
        from = queue_add(t, t->cur);
    if (from)
        from->ex = *ex;
    t->cur = id;
    VkExecQueue* to = queue_find(t, id);   // after the add: the table may have moved
    if (!to)
        return 1;

    // These fields follow the command buffer being recorded, not the queue, so the live values are
    // carried over the loaded state.
    const VkExec keep = *ex;
    *ex = to->ex;
    vk_exec_keep_recording(ex, keep);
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
    // Both serials count on from the live values, because the stored ones may be older and would
    // repeat numbers already used.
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
    if (qorder_left < 0)
        qorder_left = vk_exec_knobs().qorder_log;
    // A new fence means a new submission, in which the op position counts from 0 again.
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
        // Only a restored state (result 2) needs this; with result 1 the live state simply goes
        // on.
        if (x_clears.img && x_clears.pending)
            dc_drop("a queue switch");
        vk_exec_draw_new_cb();
    }
}

void vk_exec_queues_reset(VkExecQueues* t)
{
    // The overflow allocation and its capacity stay for the next use.
    t->n = 0;
    t->cur = 0;
    t->nmore = 0;
}
