// The chunk set-up: a replay context made ready for one chunk of a submission
// and put away after it.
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

// ---- Chunk contexts ---------------------------------------------------------------------------

void vk_exec_chunk_begin(VkExec* ex, const VkImage* seen_depth, int nseen)
{
    ex->recorded = 0;
    ex->in_pass = 0;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->rt_resolved = 0;
    ex->views = nullptr;
    ex->nviews = ex->cap_views = 0;
    // With recorded back at 0, a run mark of 0 would match it. At -1, clear_barrier cannot take
    // the chunk's first clear for the continuation of an older run.
    ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
    ex->nfbl = 0;
    ex->fbl_mask = 0;
    ex->fb_dirty = 0;
    ex->fb_fs = nullptr;
    ex->dopt_img = 0;
    if (x_clears.img && x_clears.pending)
        dc_drop("a chunk");
    // The array is kept by pointer, not copied, so it must stay alive until vk_exec_chunk_end
    // resets it. A negative nseen makes layered_clear count every image as seen.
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
    // Layers still pending here were cleared ahead in this chunk. Dropping them keeps a clear
    // recorded later on this thread from being skipped on their account.
    if (x_clears.img && x_clears.pending)
        dc_drop("a chunk");
}
