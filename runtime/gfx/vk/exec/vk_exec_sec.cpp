// Secondary command buffers for the passes of chunks: with QELT_SEC_DRAWS,
// a pass a chunk recorder opens is begun with secondary contents and its
// draws go into secondaries of a fixed number of draws each, executed in
// order from the chunk's primary. The serial replay never uses them.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

// The recording thread's state.
struct SecTls {
    int chunk;                    // recording a chunk with the feature on
    int on;                       // the open pass records into secondaries
    int draws;                    // draws in the current secondary
    int rec0;                     // ex->recorded when the current secondary began
    VkCommandBuffer prim, sec;
    ThreadCbs cbs;                // the secondaries and their pool
    uint32_t pool_era;            // the era the pool was made in
    VkCommandBufferInheritanceRenderingInfo ri;
    VkCommandBufferInheritanceInfo ii;
    VkFormat color[8];
};
constinit thread_local SecTls sec_tls;

std::atomic<uint64_t> n_pass, n_sec;
std::atomic<int> sec_n{-1};

// Every thread's pool, for the device teardown (which raises the era: pools
// of an older era are gone and made again).
PlatMutex pools_lock;
VkCommandPool* pools;
int npools, cpools;
std::atomic<uint32_t> era;

int draws_per_sec(void)
{
    int n = sec_n.load(std::memory_order_acquire);
    if (n >= 0)
        return n;
    const VkExecKnobs& k = vk_exec_knobs();
    n = k.sec_draws;
    // Draw segments put every chunk pass in one secondary of its own, which
    // only the segment cache switches.
    if (vk_exec_seg_mode())
        n = 2147483647;
    int expect = -1;
    if (sec_n.compare_exchange_strong(expect, n) && n > 0 && n < 2147483647)
        rt_log("vk: QELT_SEC_DRAWS: chunk passes in secondaries of %d draws%s", n, k.sec_ab ? " in the B blocks" : "");
    return sec_n.load(std::memory_order_acquire);
}

void forget(VkExec* ex)
{
    ex->dirty = VK_EXEC_DIRTY_ALL;
    vk_exec_draw_forget();
}

void sec_begin(VkExec* ex)
{
    uint32_t e = era.load(std::memory_order_acquire);
    if (!sec_tls.cbs.pool || sec_tls.pool_era != e) {
        free(sec_tls.cbs.slot);
        sec_tls.cbs = ThreadCbs{};
        vk_exec_cb_pool(&sec_tls.cbs, "QELT_SEC_DRAWS");   // knob-check: text
        sec_tls.pool_era = e;
        plat_mutex_lock(&pools_lock);
        if (npools == cpools) {
            int cap = cpools ? cpools * 2 : 16;
            VkCommandPool* q = (VkCommandPool*)realloc(pools, (size_t)cap * sizeof *q);
            if (!q)
                rt_fatal("vk: out of memory (QELT_SEC_DRAWS)");
            pools = q;
            cpools = cap;
        }
        pools[npools++] = sec_tls.cbs.pool;
        plat_mutex_unlock(&pools_lock);
    }
    CbSlot* s = vk_exec_cb_slot(&sec_tls.cbs, VK_COMMAND_BUFFER_LEVEL_SECONDARY, 64,
                                "QELT_SEC_DRAWS", "QELT_SEC_DRAWS");   // knob-check: text
    s->fence = ex->fence;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT | VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    bi.pInheritanceInfo = &sec_tls.ii;
    if (vkBeginCommandBuffer(s->cb, &bi) != VK_SUCCESS)
        rt_fatal("vk: QELT_SEC_DRAWS command buffer");
    n_sec++;
    sec_tls.sec = s->cb;
    sec_tls.rec0 = ex->recorded;
    ex->cb = s->cb;
}

// Ends the current secondary and executes it from the primary when anything
// was recorded into it.
void sec_end(VkExec* ex)
{
    if (!sec_tls.sec)
        return;
    if (vkEndCommandBuffer(sec_tls.sec) != VK_SUCCESS)
        rt_fatal("vk: QELT_SEC_DRAWS command buffer");
    if (ex->recorded != sec_tls.rec0)
        vkCmdExecuteCommands(sec_tls.prim, 1, &sec_tls.sec);
    ex->cb = sec_tls.prim;
    sec_tls.sec = VK_NULL_HANDLE;
}

}  // namespace

void vk_exec_sec_chunk(int on) { sec_tls.chunk = on && draws_per_sec() > 0; }

int vk_exec_sec_wanted(void) { return sec_tls.chunk && draws_per_sec() > 0 && (!vk_exec_knobs().sec_ab || rt_ab()); }

void vk_exec_sec_open(VkExec* ex)
{
    memset(&sec_tls.ri, 0, sizeof sec_tls.ri);
    sec_tls.ri.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    sec_tls.ri.colorAttachmentCount = ex->pass_ncolor;
    memcpy(sec_tls.color, ex->pass_color, sizeof sec_tls.color);
    sec_tls.ri.pColorAttachmentFormats = sec_tls.color;
    sec_tls.ri.depthAttachmentFormat = ex->pass_depth;
    sec_tls.ri.stencilAttachmentFormat = ex->pass_stencil;
    sec_tls.ri.rasterizationSamples = (VkSampleCountFlagBits)(ex->pass_samples ? ex->pass_samples : 1);
    memset(&sec_tls.ii, 0, sizeof sec_tls.ii);
    sec_tls.ii.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    sec_tls.ii.pNext = &sec_tls.ri;
    sec_tls.on = 1;
    sec_tls.draws = 0;
    sec_tls.prim = ex->cb;
    sec_begin(ex);
    forget(ex);
    n_pass++;
}

void vk_exec_sec_draw(VkExec* ex)
{
    if (!sec_tls.on || !ex->in_pass)
        return;
    int old = sec_tls.draws++;
    if (old < draws_per_sec() || (vk_exec_oq_state() & 2))
        return;
    sec_end(ex);
    sec_begin(ex);
    sec_tls.draws = 1;
    forget(ex);
}

void vk_exec_sec_close(VkExec* ex)
{
    if (!sec_tls.on)
        return;
    sec_end(ex);
    sec_tls.on = 0;
    forget(ex);
}

void vk_exec_sec_switch(VkExec* ex, VkCommandBuffer next)
{
    sec_end(ex);
    if (next) {
        sec_tls.sec = next;
        ex->cb = next;
        sec_tls.rec0 = ex->recorded;
        sec_tls.draws = 0;
    }
    forget(ex);
}

void vk_exec_sec_resume(VkExec* ex)
{
    if (!sec_tls.on)
        return;
    sec_end(ex);
    sec_begin(ex);
    sec_tls.draws = 0;
    forget(ex);
}

int vk_exec_sec_active(void) { return sec_tls.on; }
const VkCommandBufferInheritanceInfo* vk_exec_sec_inherit(void) { return &sec_tls.ii; }
int vk_exec_sec_in(VkCommandBuffer cb) { return sec_tls.on && sec_tls.sec && cb == sec_tls.sec; }

void vk_exec_sec_log(void)
{
    if (draws_per_sec() > 0)
        rt_log("vk: QELT_SEC_DRAWS: %llu passes in %llu secondaries", (unsigned long long)n_pass.load(),
               (unsigned long long)n_sec.load());
}

void vk_exec_sec_draws_set(int n) { sec_n.store(n < 1 ? 0 : n, std::memory_order_release); }

void vk_exec_sec_shutdown(void)
{
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&pools_lock);
    for (int i = 0; i < npools; i++)
        if (c && c->device)
            vkDestroyCommandPool(c->device, pools[i], vk_halloc_callbacks());
    npools = 0;
    era++;
    plat_mutex_unlock(&pools_lock);
}
