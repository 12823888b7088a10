// The completion thread ("vk completion"): waits for the GPU to reach the
// issued values, runs the completion callbacks strictly in the order they were
// added, and moves done up to the highest value whose callbacks have all run;
// logs a GPU that seems hung and the callbacks' costs when traced.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/device/vk_sync_state.h"
#include "platform/platform.h"

// While q_mono holds, the head is already the minimum; otherwise all qn live entries from qhead
// are scanned, so queued fences 12, 8, 9 give 8.
uint64_t vk_sync_queue_min(void)
{
    VkSyncState& s = vk_sync_state();
    if (s.q_mono)
        return s.queue[s.qhead].fence;
    uint64_t m = UINT64_MAX;
    for (int i = s.qhead; i < s.qhead + s.qn; i++)
        if (s.queue[i].fence < m)
            m = s.queue[i].fence;
    return m;
}

namespace {

// Takes the slot that already holds fn, or else the first empty one, so used slots form a prefix
// and cb_cost_log can stop at the first empty one. Once 32 distinct functions are recorded, a
// further one is not counted. The caller holds st_lock.
void cb_cost_note(void (*fn)(void*), uint64_t ns)
{
    VkSyncState& s = vk_sync_state();
    for (int i = 0; i < 32; i++) {
        if (s.cb_cost[i].fn == fn || !s.cb_cost[i].fn) {
            s.cb_cost[i].fn = fn;
            s.cb_cost[i].ns += ns;
            s.cb_cost[i].n++;
            return;
        }
    }
}

// Costs are averaged per completed value, not per call: 6,000,000 ns over 3000 values prints as
// 2.0 us. Clearing the table and cb_values together starts a new averaging period.
void cb_cost_log(void)
{
    VkSyncState& s = vk_sync_state();
    uint64_t vals = s.cb_values ? s.cb_values : 1;
    char line[2048];
    int len = snprintf(line, sizeof line, "vk: completion callbacks over %llu values:", (unsigned long long)vals);
    // Subtracting the load base gives offsets that stay comparable between runs.
    uintptr_t base = plat_exe_base();
    // snprintf returns the untruncated length, so len may pass the buffer's end; the bound then
    // ends the loop before the remaining size could wrap.
    for (int i = 0; i < 32 && s.cb_cost[i].fn && len < (int)sizeof line - 80; i++)
        len += snprintf(line + len, sizeof line - (size_t)len, " Qelt+%#llx %.1f us %llu calls;",
                        (unsigned long long)((uintptr_t)s.cb_cost[i].fn - base), s.cb_cost[i].ns / 1e3 / (double)vals,
                        (unsigned long long)s.cb_cost[i].n);
    rt_log("%s", line);
    memset(s.cb_cost, 0, sizeof s.cb_cost);
    s.cb_values = 0;
}

} // namespace

// Each pass waits for GPU progress if values are outstanding, runs the callbacks that are due,
// then publishes done. st_lock is held between these steps but released around the GPU wait, each
// callback and the closing hooks.
void vk_sync_completion_main(void*)
{
    VkSyncState& s = vk_sync_state();
    VkCtx* c = vk_ctx();
    char buf[64] = {0};
    const char* lockup = nullptr;
    if (c->props.vendorID == 0x1002) {
        if (vk_sync_lockup_seam) {
            lockup = vk_sync_lockup_seam();
        } else if (FILE* f = fopen("/sys/module/amdgpu/parameters/lockup_timeout", "r")) {
            if (fgets(buf, sizeof buf, f))
                lockup = buf;
            fclose(f);
        }
    }
    const char* hs = vk_device_knobs().gpu_hang_ms.get();
    VkHangRule hr = vk_hang_rule(hs, c->props.vendorID, lockup);
    if (hr.log == 3)
        rt_log("vk: QELT_GPU_HANG_MS=%s is not a whole number of ms: ignored", hs);
    if (hr.log == 1)
        rt_log("vk: hang report after %llu ms (amdgpu lockup_timeout %ld ms)", (unsigned long long)hr.ms,
               hr.lockup_ms);
    else if (hr.log == 2)
        rt_log("vk: hang report after %llu ms (amdgpu lockup_timeout unavailable or default)",
               (unsigned long long)hr.ms);
    int tl = vk_hook(vk_device_hooks.tl_on);
    uint64_t stuck_since = 0;
    int hang_logged = 0;
    uint64_t slow_issued = 0;
    int slow_wait = 0;

    vk_sync_on_completion = 1;
    plat_mutex_lock(&s.st_lock);
    while (!s.stop) {
        uint64_t is = s.issued.load(std::memory_order_acquire);
        int gpu_work = s.seen < is;
        // A callback added for a value already seen needs no GPU wait, so it counts as work by
        // itself.
        int cb_work = s.qn > 0 && s.queue[s.qhead].fence <= s.seen;
        if (!gpu_work && !cb_work) {
            plat_cond_wait(&s.cv_work, &s.st_lock);
            continue;
        }
        if (gpu_work) {
            uint64_t from = s.seen;
            plat_mutex_unlock(&s.st_lock);
            s.comp_gpu_since.store(plat_now_ns());
            uint64_t cap = vk_sync_reach_seam ? vk_sync_reach_seam(s.done.load(std::memory_order_acquire)) : UINT64_MAX;
            VkSemaphoreWaitInfo wi{};
            wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            wi.semaphoreCount = 1;
            wi.pSemaphores = &c->timeline;
            // Waiting for the next value rather than for the newest issued one lets callbacks run
            // as soon as any progress is made; the counter read below then picks up several values
            // at once. The 100 ms limit lets the loop recheck stop and the hang threshold.
            uint64_t want = from + 1;
            wi.pValues = &want;
            VkResult r = vkWaitSemaphores(c->device, &wi, 100000000ull);
            if (vk_sync_wait_result_seam)
                r = vk_sync_wait_result_seam(r);
            if (r != VK_SUCCESS && r != VK_TIMEOUT) {
                vk_sync_lost_check(r);
                rt_fatal("vk: vkWaitSemaphores failed (%d; device lost?)", (int)r);
            }
            uint64_t reached = 0;
            r = vkGetSemaphoreCounterValue(c->device, c->timeline, &reached);
            if (r != VK_SUCCESS) {
                vk_sync_lost_check(r);
                rt_fatal("vk: vkWaitSemaphores failed (%d; device lost?)", (int)r);
            }
            // Progress is limited to the issued value read at the top of this pass; anything later
            // is handled by the next pass.
            if (reached > is)
                reached = is;
            if (vk_sim_on())
                reached = vk_sim_reached(from, reached);
            if (reached > cap)
                reached = cap;
            s.comp_gpu_since.store(0);
            if (reached <= from) {
                uint64_t now = plat_now_ns();
                // The clock starts after the first fruitless wait, so with a threshold of 10000 ms
                // the report comes 10 s after that point, and once per stall.
                if (!stuck_since)
                    stuck_since = now;
                if (hr.ms && !hang_logged && now - stuck_since >= hr.ms * 1000000ull) {
                    rt_log("vk: the GPU has not finished submission %llu in %.1f s and the driver reports no "
                           "device loss",
                           (unsigned long long)(from + 1), hr.ms / 1e3);
                    vk_hook(vk_device_hooks.crumbs_report_hang);
                    hang_logged = 1;
                }
            } else {
                if (hang_logged) {
                    rt_log("vk: the GPU's wait for submission %llu ended after %.1f s: slow, or the kernel reset "
                           "the GPU",
                           (unsigned long long)(from + 1), (plat_now_ns() - stuck_since) / 1e9);
                    // Progress alone does not tell a slow GPU from a reset one. If 9 was the
                    // newest issued value when the stall ended, only reaching 10 or more, work
                    // issued after it, settles that it was slow.
                    slow_issued = is;
                    slow_wait = 1;
                    hang_logged = 0;
                }
                stuck_since = 0;
                if (slow_wait && reached > slow_issued) {
                    rt_log("vk: the GPU finished submission %llu after submission %llu: it was slow, not hung",
                           (unsigned long long)reached, (unsigned long long)slow_issued);
                    slow_wait = 0;
                }
            }
            plat_mutex_lock(&s.st_lock);
            if (reached > s.seen) {
                vk_hook(vk_device_hooks.tl_reached, s.seen, reached, 0);
                // seen moves ahead of done here: it makes callbacks due, while done waits until
                // they have run.
                s.seen = reached;
                // A write-back order wait may now be over with done held back.
                plat_cond_broadcast(&s.cv_done);
            }
        }
        // Callbacks strictly in the order they were added.
        int ran_any = 0;
        // Only the head is tested, so an entry not yet due holds back later ones even when their
        // fences are reached.
        while (s.qn > 0 && s.queue[s.qhead].fence <= s.seen) {
            ran_any = 1;
            // The entry is copied and removed before the lock is dropped, since other threads may
            // add to the queue while the callback runs.
            Pending p = s.queue[s.qhead++];
            if (--s.qn == 0) {
                s.qhead = 0;
                // An empty queue is trivially in order, so the quick path of vk_sync_queue_min
                // becomes valid again.
                s.q_mono = 1;
            }
            // With the entry already popped, qn no longer accounts for this callback; cb_running
            // shows that it is still in progress.
            s.cb_running = 1;
            plat_mutex_unlock(&s.st_lock);
            uint64_t t0 = plat_now_ns();
            s.comp_cb_fn.store(p.fn);
            s.comp_cb_since.store(t0);
            mem_gpu_lock_enter();
            p.fn(p.arg);
            mem_gpu_lock_leave();
            s.comp_cb_since.store(0);
            if (tl) {
                uint64_t dt = plat_now_ns() - t0;
                plat_mutex_lock(&s.st_lock);
                cb_cost_note(p.fn, dt);
                plat_mutex_unlock(&s.st_lock);
            }
            plat_mutex_lock(&s.st_lock);
            s.cb_running = 0;
        }
        // A finish may wait for callbacks added after their value was done.
        if (ran_any)
            plat_cond_broadcast(&s.cv_done);
        // done never passes a callback not run yet: a wait that sees its
        // value done finds everything registered up to it already run.
        uint64_t to = s.seen;
        // Entries can remain with fences at or below seen when the head is not due. With seen at 9
        // and fences 12 and 8 left, done stops at 7. A fence of 0 gives 0 instead of wrapping.
        if (s.qn > 0) {
            uint64_t m = vk_sync_queue_min();
            if (m <= to)
                to = m ? m - 1 : 0;
        }
        uint64_t from = s.done.load(std::memory_order_acquire);
        // done only moves forward, even if a late callback carries a fence below it.
        if (to > from) {
            s.done.store(to, std::memory_order_release);
            plat_cond_broadcast(&s.cv_done);
            if (tl) {
                s.cb_values += to - from;
                if (s.cb_values >= 3000)
                    cb_cost_log();
            }
            // The hooks run without st_lock, after done is published; the loop then rechecks stop
            // and the queue under the lock.
            plat_mutex_unlock(&s.st_lock);
            vk_hook(vk_device_hooks.tl_reached, from, to, 1);
            vk_hook(vk_device_hooks.mem_collect);
            plat_mutex_lock(&s.st_lock);
        }
    }
    // stop is tested only between passes, so callbacks already due in the current pass still run,
    // while those left in the queue do not.
    plat_mutex_unlock(&s.st_lock);
}
