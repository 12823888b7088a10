// Submission, timeline values and completion: values handed out in advance,
// whole submissions and their parts sent to the graphics queue, the deferred
// parts ring with its submit thread, and the waits for values; the completion
// thread that runs the callbacks of each value before it counts as done is in
// vk_sync_comp.cpp. The state of both is one record (vk_sync_state.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/device/vk_sync_state.h"
#include "platform/platform.h"

VkResult (*vk_sync_submit_result_seam)(VkResult r);
VkResult (*vk_sync_submit2_seam)(VkQueue q, const VkSubmitInfo2* si);
VkResult (*vk_sync_wait_result_seam)(VkResult r);
const char* (*vk_sync_lockup_seam)(void);
uint64_t (*vk_sync_reach_seam)(uint64_t done);
uint64_t (*vk_sync_wb_need_seam)(uint64_t fence);

namespace {
// Indexed by the SS_ constants, so the order must match theirs: stats_after_submit prints
// kStage[i] beside ss_ns[i]. The figures overlap and do not add up to a total, since the "of it"
// entries time a piece of other entries.
const char* const kStage[SS_N] = {"waiting for another thread's submission",
                                  "recording",
                                  "of it on the CPU",
                                  "of it in vk_exec_record",
                                  "uploads",
                                  "shadow sync and prologue",
                                  "queue submit",
                                  "splits: recorder drain and end",
                                  "splits: uploads, shadow sync, prologue",
                                  "splits: queue submit and next buffer",
                                  "of it vkQueueSubmit2",
                                  "of it claiming the next buffer",
                                  "of it beginning it"};

// Locks nest in this order here: start_lock, then the GPU memory lock and sub_lock, then the queue
// lock, then st_lock or pend_mx. Taking them the other way round on some new path can deadlock
// against a submission in progress.
VkSyncState g_sync;

thread_local VkCompletionList* defer_to;
thread_local int in_flush;
thread_local int is_submitter;
// The wait a recording asked for (vk_sync_wait_also): the recording thread's
// own, sent with the part or the submission that carries what it recorded.
thread_local int recording;
thread_local VkSemaphoreSubmitInfo also;

// Appends the recording's wait, if any, to w[*n] and forgets it.
void take_also(VkSemaphoreSubmitInfo* w, int* n)
{
    if (!also.semaphore)
        return;
    w[(*n)++] = also;
    also = VkSemaphoreSubmitInfo{};
}

inline uint64_t ld(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_acquire); }

void sub_enter(void)
{
    // The GPU memory lock comes first and is released last in sub_leave. Code that needs both must
    // keep this order.
    mem_gpu_lock_enter();
    plat_mutex_lock(&g_sync.sub_lock);
}

void sub_leave(void)
{
    plat_mutex_unlock(&g_sync.sub_lock);
    mem_gpu_lock_leave();
}

int perf_on(void) { return (rt_trace & RT_TRACE_PERF) != 0; }

VkResult submit2(VkQueue q, const VkSubmitInfo2* si)
{
    VkResult r = vk_sync_submit2_seam ? vk_sync_submit2_seam(q, si) : vkQueueSubmit2(q, 1, si, VK_NULL_HANDLE);
    if (vk_sync_submit_result_seam)
        r = vk_sync_submit_result_seam(r);
    return r;
}

uint64_t timeline_counter(void)
{
    VkCtx* c = vk_ctx();
    // Stays 0 without a context or a timeline. claim_slot then finds only slots with fence 0 free
    // by this value, so the failure costs new buffers and never reuses one in flight.
    uint64_t v = 0;
    if (c && c->timeline)
        vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    return v;
}

// Waits until done >= value or the time runs out (st_lock held): 1 when done.
int wait_done_locked(uint64_t value, uint64_t timeout_ns)
{
    // An end of 0 stands for no limit. Otherwise it is an absolute deadline, so wakeups for other
    // values do not stretch the wait: with 5 ms allowed and a wakeup after 2 ms that leaves done
    // too low, the next sleep gets 3 ms.
    uint64_t end = timeout_ns >= UNLIMITED_NS ? 0 : plat_now_ns() + timeout_ns;
    while (ld(g_sync.done) < value) {
        if (!end) {
            plat_cond_wait(&g_sync.cv_done, &g_sync.st_lock);
            continue;
        }
        uint64_t now = plat_now_ns();
        if (now >= end)
            return 0;
        plat_cond_wait_ns(&g_sync.cv_done, &g_sync.st_lock, end - now);
    }
    return 1;
}

// A callback added for a value already done (a pool retired at the last
// issued value) runs after done passed it: waits for those up to is too, as
// long as the first queued one is issued and so will run. Never on the
// completion thread, which runs them.
void wait_queued(uint64_t is)
{
    if (vk_sync_on_completion)
        return;
    plat_mutex_lock(&g_sync.st_lock);
    // Both queue tests are needed because values can be queued out of order. With issued and is at
    // 9 and the queue holding 12 then 8, the minimum 8 asks for a wait, but the head 12 has not
    // been issued and blocks the way, so the loop ends instead of hanging.
    while (!g_sync.stop && (g_sync.cb_running || (g_sync.qn > 0 && vk_sync_queue_min() <= is &&
                                                   g_sync.queue[g_sync.qhead].fence <= ld(g_sync.issued))))
        plat_cond_wait(&g_sync.cv_done, &g_sync.st_lock);
    plat_mutex_unlock(&g_sync.st_lock);
}

int wait_done(uint64_t value, uint64_t timeout_ns)
{
    // Success without the lock is final. A failed test is repeated under st_lock by
    // wait_done_locked, so a value that completes between the two is still noticed.
    if (ld(g_sync.done) >= value)
        return 1;
    plat_mutex_lock(&g_sync.st_lock);
    int ok = wait_done_locked(value, timeout_ns);
    plat_mutex_unlock(&g_sync.st_lock);
    return ok;
}

// ---- Command-buffer slots (sub_lock held) -------------------------------------------

int claim_slot(uint64_t value)
{
    // Read once per claim; a slot is free when its fence is at or below this. A stale reading only
    // makes a finished buffer look busy for one more claim.
    uint64_t reached = timeline_counter();
    uint64_t part_reached = 0;
    int part_read = 0;
    for (int i = 0; i < g_sync.nslots; i++) {
        CmdSlot& s = g_sync.slots[i];
        // During a split cur_slot still names the buffer just sent when the next one is claimed,
        // so it is passed over even if its part has already finished.
        if (i == g_sync.cur_slot)
            continue;
        int free_ = s.fence <= reached;
        if (!free_ && s.part) {
            // A part of a submission still running: its buffer is free
            // once the part is done (read once per claim).
            if (!part_read) {
                part_reached = vk_sync_part_done();
                part_read = 1;
            }
            // Example: slot with fence 7 and part 31, timeline at 6, part semaphore at 31.
            // Submission 7 is still running, but this buffer's part is over, so a long submission
            // with many splits can reuse its own buffers.
            free_ = s.part <= part_reached;
        }
        if (free_) {
            // Tying the slot to value at once keeps later claims of the same submission off it,
            // because the timeline cannot reach value before the final submission is sent. Part 0
            // means no part value is known, so only the fence can free it.
            s.fence = value;
            s.part = 0;
            return i;
        }
    }
    // The array grows by one and may move, so a pointer or reference to a CmdSlot does not survive
    // a claim. Callers keep the returned index and look the slot up again.
    CmdSlot* ns = (CmdSlot*)realloc(g_sync.slots, sizeof(CmdSlot) * (size_t)(g_sync.nslots + 1));
    if (!ns)
        rt_fatal("vk: out of memory (command buffers)");
    g_sync.slots = ns;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_sync.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(vk_ctx()->device, &ai, &cb) != VK_SUCCESS)
        rt_fatal("vk: command buffer allocation");
    g_sync.slots[g_sync.nslots].cb = cb;
    g_sync.slots[g_sync.nslots].fence = value;
    g_sync.slots[g_sync.nslots].part = 0;
    return g_sync.nslots++;
}

void begin_cb(VkCommandBuffer cb)
{
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = vkBeginCommandBuffer(cb, &bi);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkBeginCommandBuffer failed (%d)", (int)r);
}

void end_cb(VkCommandBuffer cb)
{
    VkResult r = vkEndCommandBuffer(cb);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkEndCommandBuffer failed (%d)", (int)r);
}

// Claims, begins and hands to the recorder the buffer a part records into.
// The recorder begins it when it owns it: the begin resets the buffer's
// earlier recording, whose commands the driver then frees one by one.
int open_part_buffer(uint64_t value)
{
    uint64_t t0 = plat_now_ns();
    int s = claim_slot(value);
    uint64_t t1 = plat_now_ns();
    if (vk_guard_on())
        vk_guard_cb_begin(g_sync.slots[s].cb);
    // The slot was claimed only after the GPU finished its earlier use, which is what allows this
    // begin to throw the old recording away.
    rec_begin_cb(vkBeginCommandBuffer, g_sync.slots[s].cb, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    g_sync.ss_ns[SS_CLAIM] += t1 - t0;
    g_sync.ss_ns[SS_BEGIN] += plat_now_ns() - t1;
    vk_ts_begin(g_sync.slots[s].cb);
    return s;
}

// Before each part and each final submission (queue lock held): -1, or the
// slot of a one-time buffer with the mirrors' pending copies.
int prologue(uint64_t fence)
{
    if (mem_fence_early) {
        int guard = vk_device_knobs().fence_early_guard;
        uint64_t rel = std::atomic_ref<uint64_t>(mem_early_rel).load(std::memory_order_acquire);
        // With guard 1, a fence that was released before the GPU got there is waited for here,
        // because the shadow sync below copies data that the GPU may still be writing. The wait is
        // limited to two seconds and its result is not looked at: after that the copy goes ahead.
        if (guard == 1 && rel && ld(g_sync.done) < rel) {
            uint64_t t0 = plat_now_ns();
            wait_done(rel, 2000000000ull);
            g_sync.fe_waits++;
            g_sync.fe_ns += plat_now_ns() - t0;
        }
    }
    vk_hook(vk_device_hooks.mem_shadow_sync, fence);
    if (!vk_hook(vk_device_hooks.mem_mirror_pending))
        return -1;
    // The slot keeps part 0, so it stays taken until the whole submission is reached, even though
    // it is sent along with a single part. The early-read and end-stamp slots behave the same way.
    int s = claim_slot(fence);
    begin_cb(g_sync.slots[s].cb);
    int pair = vk_ts_open(g_sync.slots[s].cb);
    vk_hook(vk_device_hooks.mem_mirror_prologue, g_sync.slots[s].cb);
    vk_ts_close(g_sync.slots[s].cb, pair, fence);
    end_cb(g_sync.slots[s].cb);
    return s;
}

// Waits until the GPU has reached w and every callback that can run at w
// has run: the queue is empty or its oldest callback is for a later value.
// That is the earlier submission's write-back, registered while it was
// recorded. done may stay below w a while longer: a callback another thread
// added for w or less after one of the waiting submission's own (a pool
// retired at the issued value) runs only once that submission is reached.
void wait_wb(uint64_t w)
{
    plat_mutex_lock(&g_sync.st_lock);
    // Three things can hold the caller: the GPU has not reached w, a callback is running, or the
    // head is due at w or earlier. With w 5 and the queue holding 5 and 6, the wait ends once 5
    // has run and 6 is the head, even if done still reads 4.
    while (!g_sync.stop && ld(g_sync.done) < w &&
           (g_sync.seen < w || g_sync.cb_running || (g_sync.qn > 0 && g_sync.queue[g_sync.qhead].fence <= w)))
        plat_cond_wait(&g_sync.cv_done, &g_sync.st_lock);
    plat_mutex_unlock(&g_sync.st_lock);
}

// The write-back order: the part of fence waits until the write-back of the
// earlier value it must follow has run. That value is ahead of it on the same
// queue and its callbacks take no lock a submitter holds, so the wait ends;
// sending the part without it would merge over data not yet written.
void wb_order(uint64_t fence)
{
    uint64_t w = vk_sync_wb_need_seam ? vk_sync_wb_need_seam(fence) : vk_hook(vk_device_hooks.mem_wb_need_take, fence);
    // A value at or above the part's own can only be reached after this part has been sent, so
    // waiting for it here would never end.
    if (!w || w >= fence)
        return;
    if (ld(g_sync.done) >= w) {
        g_sync.wb_skips++;
        return;
    }
    uint64_t t0 = plat_now_ns();
    int away = kern_core_away();
    wait_wb(w);
    kern_core_back(&away);
    uint64_t dt = plat_now_ns() - t0;
    g_sync.wb_waits++;
    g_sync.wb_ns += dt;
    // The wait itself has no time limit; this line only reports a slow one after it has ended.
    if (dt > 500000000ull)
        rt_log("vk: QELT_WB_ORDER: the write-back of %llu did not come in 500 ms; part of %llu waited %.1f ms "
               "for it",
               (unsigned long long)w, (unsigned long long)fence, dt / 1e6);
}

// ---- Deferred parts ------------------------------------------------------------------

// Submits part p to the graphics queue and marks its value queued (queue lock
// held); t0 is when the call began. Fatal when the submission fails. Returns
// when vkQueueSubmit2 returned.
uint64_t submit_part(const PendPart* p, uint64_t t0)
{
    // Non-zero exactly while the driver call runs. The stall report in vk_sync_fence_wait reads it
    // from another thread to tell how long a submission has been stuck.
    g_sync.qsub_since.store(t0);
    VkResult r = submit2(vk_ctx()->gfx_queue, &p->si);
    uint64_t t1 = plat_now_ns();
    g_sync.qsub_since.store(0);
    if (r != VK_SUCCESS) {
        vk_sync_lost_check(r);
        rt_fatal("vk: vkQueueSubmit2 of a part of value %llu failed (%d)", (unsigned long long)p->fence, (int)r);
    }
    vk_hook(vk_device_hooks.tl_queue_submit, p->fence);
    // Set after the queue accepted the part, so vk_sync_fence_queued can name a submission whose
    // final part has not been sent yet; issued moves only at the end of vk_sync_submit.
    g_sync.queued.store(p->fence, std::memory_order_release);
    return t1;
}

void send_part(PendPart* p, int by_thread)
{
    uint64_t t0 = plat_now_ns();
    uint64_t t1 = submit_part(p, t0);
    g_sync.pend_ns += t1 - t0;
    // The time from fill_part's stamp to the start of this send, that is, how long the part lay in
    // the ring.
    g_sync.pend_wait_ns += t0 - p->at;
    (by_thread ? g_sync.pend_by_thread : g_sync.pend_by_other)++;
}

// Queue lock held.
void flush_parts(void)
{
    in_flush = 1;
    // Strictly oldest first: each part signals the part semaphore with the next higher value, and
    // a timeline semaphore must only be signalled upwards.
    while (g_sync.pend_n.load() > 0) {
        send_part(&g_sync.parts[g_sync.pend_head], is_submitter);
        // The head moves and the count drops only after the send, so the entry, which its own
        // submit info points into, cannot be handed out again while the driver reads it.
        g_sync.pend_head = (g_sync.pend_head + 1) % PEND_RING;
        g_sync.pend_n--;
    }
    in_flush = 0;
}

void submit_main(void*)
{
    is_submitter = 1;
    for (;;) {
        plat_mutex_lock(&g_sync.pend_mx);
        while (g_sync.pend_n.load() == 0 && !g_sync.pend_stop)
            plat_cond_wait(&g_sync.pend_cv, &g_sync.pend_mx);
        // A stop request counts only when the ring is empty; parts that are still deferred are
        // sent first.
        int stop = g_sync.pend_n.load() == 0 && g_sync.pend_stop;
        // pend_mx must be released before the queue lock is taken. vk_sync_split_with takes
        // pend_mx while holding the queue lock, so holding both here in the opposite order could
        // deadlock.
        plat_mutex_unlock(&g_sync.pend_mx);
        if (stop)
            return;
        vk_queue_lock();   // sends them
        vk_queue_unlock();
    }
}

// Sends what parts are left, then stops and joins the submit thread (if one
// was started); the next device's first deferred part starts a new one.
void submit_thread_stop(void)
{
    PlatThread* t = g_sync.submit_thread.load();
    if (!t)
        return;
    vk_queue_lock();   // sends the parts still deferred
    vk_queue_unlock();
    plat_mutex_lock(&g_sync.pend_mx);
    g_sync.pend_stop = 1;
    plat_cond_broadcast(&g_sync.pend_cv);
    plat_mutex_unlock(&g_sync.pend_mx);
    plat_thread_join(t);
    // Cleared only after the join. Left set, it would make the next submit thread quit as soon as
    // it found the ring empty.
    plat_mutex_lock(&g_sync.pend_mx);
    g_sync.pend_stop = 0;
    plat_mutex_unlock(&g_sync.pend_mx);
    g_sync.submit_thread.store(nullptr);
}

int submit_thread_on(void) { return vk_device_knobs().submit_thread != 0; }

// ---- The early-read waits --------------------------------------------------------------

int sem_wait_ns(VkSemaphore s, uint64_t value, uint64_t timeout_ns)
{
    VkCtx* c = vk_ctx();
    if (!c || !s)
        return 0;
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &s;
    wi.pValues = &value;
    // A timeout, an error and a lost device all come back as 0, as does a missing context or
    // semaphore, so 0 means only that the value was not confirmed.
    return vkWaitSemaphores(c->device, &wi, timeout_ns) == VK_SUCCESS;
}

int part_wait_ns(uint64_t value, uint64_t timeout_ns) { return sem_wait_ns(g_sync.part_sem, value, timeout_ns); }
int gpu_wait_ns(uint64_t fence, uint64_t timeout_ns)
{
    VkCtx* c = vk_ctx();
    return c ? sem_wait_ns(c->timeline, fence, timeout_ns) : 0;
}

int early_part_now(void) { return rt_knob_now(mem_early_part_on()); }

uint64_t trace_wpage(void) { return vk_device_knobs().trace_wpage; }

// ---- Statistics (sub_lock held) --------------------------------------------------------

void stats_after_submit(void)
{
    // Two separate periods: this block reports and clears its counters every 4096 submissions
    // whatever the trace setting, while the one below needs the perf trace and runs every 1200.
    if (++g_sync.sub_count % 4096 == 0) {
        rec_stats_log();
        if (g_sync.wb_waits || g_sync.wb_skips)
            rt_log("vk: %llu parts waited %.1f ms in all for an earlier write-back, %llu found it done "
                   "(QELT_WB_ORDER)",
                   (unsigned long long)g_sync.wb_waits, g_sync.wb_ns / 1e6, (unsigned long long)g_sync.wb_skips);
        if (mem_fence_early)
            rt_log("vk: %llu parts waited %.1f ms in all for the GPU of a fence released early before their "
                   "shadow copy (QELT_FENCE_EARLY)",
                   (unsigned long long)g_sync.fe_waits, g_sync.fe_ns / 1e6);
        g_sync.wb_waits = g_sync.wb_skips = g_sync.wb_ns = g_sync.fe_waits = g_sync.fe_ns = 0;
    }
    if (!perf_on())
        return;
    // The first traced submission starts the clock; later periods start at the time of the
    // previous report.
    if (!g_sync.ss_t0)
        g_sync.ss_t0 = plat_now_ns();
    if (++g_sync.ss_subs < 1200)
        return;
    uint64_t now = plat_now_ns();
    double secs = (now - g_sync.ss_t0) / 1e9;
    if (secs <= 0)
        secs = 1e-9;
    char line[2048];
    int len = 0;
    // Nanoseconds become milliseconds per second of wall clock: 30,000,000 ns gathered over 2 s
    // prints as 15.00.
    for (int i = 0; i < SS_N; i++)
        len += snprintf(line + len, sizeof line - (size_t)len, "%s%s %.2f", i ? ", " : "", kStage[i],
                        g_sync.ss_ns[i] / 1e6 / secs);
    rt_log("perf: submit time in ms per s of wall clock over %llu submissions and %llu parts: %s",
           (unsigned long long)g_sync.ss_subs, (unsigned long long)g_sync.ss_splits, line);
    // send_part updates these counters under the queue lock, so exchanging all four while holding
    // it gives figures that belong to the same set of parts.
    vk_queue_lock();
    uint64_t bt = g_sync.pend_by_thread.exchange(0), bo = g_sync.pend_by_other.exchange(0);
    uint64_t pn = g_sync.pend_ns.exchange(0), pw = g_sync.pend_wait_ns.exchange(0);
    if (bt + bo)
        rt_log("perf: parts sent by the submit thread %llu, by others taking the queue lock %llu, vkQueueSubmit2 "
               "%.1f ms per s, %.1f us a part from its deferral to it (QELT_SUBMIT_THREAD)",
               (unsigned long long)bt, (unsigned long long)bo, pn / 1e6 / secs, pw / 1e3 / (double)(bt + bo));
    char rep[4096];
    if (plat_lock_report(0, rep, sizeof rep) > 0)
        rt_log("perf: lock waits since the last line (QELT_LOCK_PROF):%s", rep);
    if (plat_lock_report(1, rep, sizeof rep) > 0)
        rt_log("perf: lock holds a thread slept on since the last line (QELT_LOCK_PROF):%s", rep);
    vk_queue_unlock();
    memset(g_sync.ss_ns, 0, sizeof g_sync.ss_ns);
    g_sync.ss_subs = g_sync.ss_splits = 0;
    g_sync.ss_t0 = now;
}

// The sparse order's semaphores for a submit info (queue lock held).
void sparse_sems(uint64_t fence, VkSemaphoreSubmitInfo* wait, int* nwait, VkSemaphoreSubmitInfo* sig2, int* nsig)
{
    VkSparseOrder so = vk_hook(vk_device_hooks.sparse_order, fence, 1);
    // A wait for value 0 is left out only when the wait and the signal name the same semaphore.
    // With two different semaphores the wait is sent whatever its value.
    if (so.wsem && (so.wait || so.wsem != so.ssem)) {
        wait->sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait->semaphore = so.wsem;
        wait->value = so.wait;
        wait->stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        *nwait = 1;
    }
    // The caller must pass the element of its signal array at index *nsig, since only the count is
    // raised here: a part starts with one signal and passes sig[1], the final submission starts
    // with two and passes sig[2].
    if (so.ssem) {
        sig2->sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig2->semaphore = so.ssem;
        sig2->value = so.signal;
        sig2->stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        (*nsig)++;
    }
}

void add_cb(VkCommandBufferSubmitInfo* cbi, uint32_t* n, VkCommandBuffer cb)
{
    cbi[*n] = VkCommandBufferSubmitInfo{};
    cbi[*n].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi[*n].commandBuffer = cb;
    (*n)++;
}

// Ends the part's buffer cb, with the submission's end stamp when one is
// pending: in cb, or after the nextra extras in a slot of its own, whose index
// is returned (-1: none).
int end_part_buffer(VkCommandBuffer cb, uint64_t fence, int nextra)
{
    int tss = -1;
    if (vk_ts_pending()) {
        // The extras run after cb, so a stamp written into cb would leave their time out of the
        // measurement.
        if (nextra > 0) {
            // The end stamp goes after the extras, in a buffer of its own.
            tss = claim_slot(fence);
            begin_cb(g_sync.slots[tss].cb);
            vk_ts_end(g_sync.slots[tss].cb, fence);
            end_cb(g_sync.slots[tss].cb);
        } else {
            vk_ts_end(cb, fence);
        }
    }
    end_cb(cb);
    return tss;
}

// The perf trace's count of early part publications (npub more), logged
// every 600.
void early_pub_note(int npub)
{
    int b = rt_ab();
    g_sync.early_pub_n[b] += (uint64_t)npub;
    // Weighted by pages, so that the logged quotient is an average per page: 3 pages at 100 ops
    // and 1 page at 300 ops give 600 / 4 = 150.
    g_sync.early_pub_ops[b] += g_sync.cover_ops * (uint64_t)npub;
    if (g_sync.early_pub_n[0] + g_sync.early_pub_n[1] >= 600) {
        rt_log("perf: early part publications over 600: A %llu at %.0f ops, B %llu at %.0f ops "
               "(QELT_EARLY_PART)",
               (unsigned long long)g_sync.early_pub_n[0],
               g_sync.early_pub_n[0] ? (double)g_sync.early_pub_ops[0] / (double)g_sync.early_pub_n[0] : 0.0,
               (unsigned long long)g_sync.early_pub_n[1],
               g_sync.early_pub_n[1] ? (double)g_sync.early_pub_ops[1] / (double)g_sync.early_pub_n[1] : 0.0);
        g_sync.early_pub_n[0] = g_sync.early_pub_n[1] = 0;
        g_sync.early_pub_ops[0] = g_sync.early_pub_ops[1] = 0;
    }
}

// The early-read part of a split: the written pages of submission fence whose
// writes are final by the ops covered so far get a buffer of their own (its
// slot in *eb) that publishes them to guest memory right after this part;
// returns how many pages[] were published (0: no buffer).
int early_part(uint64_t fence, uint64_t* pages, int* eb)
{
    int npub = 0;
    if (!g_sync.early_installed) {
        // Hands over the two wait functions once per start. Shutdown clears the flag, so they are
        // installed again after a restart.
        mem_early_set_part(part_wait_ns, gpu_wait_ns);
        g_sync.early_installed = 1;
    }
    // The limit of 32 is the size of the caller's pages array and must change together with it.
    int n = mem_early_part_pages(pages, 32, fence), kept = 0;
    // Filters the array in place: kept never runs ahead of i, so no candidate is overwritten
    // before it has been tested. Each candidate stands for the 4096 bytes from its address on.
    for (int i = 0; i < n; i++)
        if (vk_hook(vk_device_hooks.exec_early_final, fence, pages[i], pages[i] + 4096, g_sync.cover_ops))
            pages[kept++] = pages[i];
    if (kept) {
        *eb = claim_slot(fence);
        begin_cb(g_sync.slots[*eb].cb);
        // This may publish fewer pages than were kept, and the caller treats the first npub
        // entries as the published ones. The buffer is sent in either case, because *eb already
        // names its slot.
        npub = vk_hook(vk_device_hooks.mem_mirror_early, g_sync.slots[*eb].cb, pages, kept, fence, g_sync.cover_ops);
        end_cb(g_sync.slots[*eb].cb);
        uint64_t wp = trace_wpage();
        for (int i = 0; wp && i < npub && g_sync.early_trace_left > 0; i++)
            if (pages[i] == wp) {
                g_sync.early_trace_left--;
                rt_log("vk: early part of fence %llu covers %llu ops, part %llu: page %#llx final (%d "
                       "candidates final by the walk)",
                       (unsigned long long)fence, (unsigned long long)g_sync.cover_ops,
                       (unsigned long long)(ld(g_sync.part_val) + 1), (unsigned long long)wp, kept);
            }
        if (perf_on() && npub > 0)
            early_pub_note(npub);
    }
    return npub;
}

// The buffers of one part, in submission order: the prologue's slot (-1:
// none), the part's own buffer, the extras, the early-read slot and the end
// stamp's slot (-1: none).
struct PartBuffers {
    int pro;
    VkCommandBuffer cb;
    const VkCommandBuffer* extra;
    int nextra;
    int eb, tss;
};

// Writes part p of submission fence (queue lock held): its buffers (none on
// the simulated GPU), the part semaphore's next value and the sparse order's
// semaphores; p->at is now.
void fill_part(PendPart* p, uint64_t fence, const PartBuffers& b)
{
    uint32_t ncb = 0;
    if (!vk_sim_on()) {
        if (b.pro >= 0)
            add_cb(p->cbi, &ncb, g_sync.slots[b.pro].cb);
        add_cb(p->cbi, &ncb, b.cb);
        for (int i = 0; i < b.nextra; i++)
            add_cb(p->cbi, &ncb, b.extra[i]);
        if (b.eb >= 0)
            add_cb(p->cbi, &ncb, g_sync.slots[b.eb].cb);
        if (b.tss >= 0)
            add_cb(p->cbi, &ncb, g_sync.slots[b.tss].cb);
    }
    int nwait = 0, nsig = 1;
    p->sig[0] = VkSemaphoreSubmitInfo{};
    p->sig[0].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    p->sig[0].semaphore = g_sync.part_sem;
    p->sig[0].value = ld(g_sync.part_val) + 1;
    p->sig[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    p->wait[0] = p->wait[1] = VkSemaphoreSubmitInfo{};
    p->sig[1] = VkSemaphoreSubmitInfo{};
    sparse_sems(fence, &p->wait[0], &nwait, &p->sig[1], &nsig);
    take_also(p->wait, &nwait);
    p->si = VkSubmitInfo2{};
    p->si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    p->si.waitSemaphoreInfoCount = (uint32_t)nwait;
    p->si.pWaitSemaphoreInfos = p->wait;
    p->si.commandBufferInfoCount = ncb;
    p->si.pCommandBufferInfos = p->cbi;
    p->si.signalSemaphoreInfoCount = (uint32_t)nsig;
    p->si.pSignalSemaphoreInfos = p->sig;
    p->fence = fence;
    p->at = plat_now_ns();
}

} // namespace

VkSyncState& vk_sync_state(void) { return g_sync; }

thread_local int vk_sync_on_completion;

// Called before the fatal exit of a failed submission, so the recent work gets logged only when
// the device was lost and not for other errors.
void vk_sync_lost_check(VkResult r)
{
    if (r == VK_ERROR_DEVICE_LOST)
        vk_hook(vk_device_hooks.exec_recent_log);
}

// ---- Pure rules -------------------------------------------------------------------------

VkHangRule vk_hang_rule(const char* setting, uint32_t vendor, const char* lockup)
{
    VkHangRule r{};
    if (setting && *setting) {
        char* end = nullptr;
        unsigned long long v = strtoull(setting, &end, 10);
        // The first character must be a digit because strtoull would also take leading blanks or a
        // minus sign. "250" gives 250 and "0" gives 0, while "250ms" stops at the m and falls
        // through to the default.
        if (setting[0] >= '0' && setting[0] <= '9' && *end == 0) {
            r.ms = v;
            return r;
        }
        r.log = 3;   // not a number: the default below, and a line about it
    }
    // The result for every other vendor; the lockup text is not looked at for them.
    r.ms = 5000;
    if (vendor != 0x1002)
        return r;
    long L = 0;
    if (lockup) {
        // A list of per-engine timeouts: the first is the graphics one.
        char* end = nullptr;
        L = strtol(lockup, &end, 10);
        if (end == lockup)
            L = 0;
    }
    // Reached for a null text, for one that does not start with a number, and for a literal 0. An
    // unreadable setting keeps log 3, so the line about it is not lost.
    if (L == 0) {
        r.ms = 1000;
        r.log = r.log == 3 ? 3 : 2;
        return r;
    }
    // Above 12499 two fifths would come to 5000 or more, so the default already set stays.
    if (L < 0 || L > 12499)   // negative: no lockup timeout at all
        return r;
    // Two fifths of the lockup time, but at least 1000: 10000 gives 4000, 2500 gives exactly 1000,
    // 2000 is raised to 1000, and 12499 gives 4999.
    r.ms = L >= 2500 ? (uint64_t)(2 * L / 5) : 1000;
    r.log = r.log == 3 ? 3 : 1;
    r.lockup_ms = L;
    return r;
}

// ---- Start and stop ----------------------------------------------------------------------

void vk_sync_start(void)
{
    if (g_sync.started.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&g_sync.start_lock);
    if (g_sync.started.load()) {
        plat_mutex_unlock(&g_sync.start_lock);
        return;
    }
    if (!vk_init()) {
        const char* w = gfx_window_failed();
        if (w && *w)
            rt_fatal("vk: %s", w);
        rt_fatal("vk: no usable Vulkan device (see the vk: lines above; QELT_GPU=null runs without a GPU)");
    }
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, vk_halloc_callbacks(), &g_sync.pool) != VK_SUCCESS)
        rt_fatal("vk: submission command pool");
    vk_ts_start(c);
    uint64_t counter = 0;
    vkGetSemaphoreCounterValue(c->device, c->timeline, &counter);
    uint64_t is = ld(g_sync.issued);
    if (counter < is) {
        VkSemaphoreSignalInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = c->timeline;
        si.value = is;
        if (vkSignalSemaphore(c->device, &si) != VK_SUCCESS)
            rt_fatal("vk: timeline restart at %llu", (unsigned long long)is);
        counter = is;
    }
    plat_mutex_lock(&g_sync.st_lock);
    g_sync.done.store(counter);
    g_sync.issued.store(counter);
    g_sync.queued.store(counter);
    g_sync.seen = counter;
    if (ld(g_sync.reserved) < counter)
        g_sync.reserved.store(counter);
    g_sync.stop = 0;
    plat_mutex_unlock(&g_sync.st_lock);
    if (!g_sync.part_sem) {
        VkSemaphoreTypeCreateInfo ti{};
        ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        ti.initialValue = ld(g_sync.part_val);
        VkSemaphoreCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        sci.pNext = &ti;
        if (vkCreateSemaphore(c->device, &sci, nullptr, &g_sync.part_sem) != VK_SUCCESS)
            rt_fatal("vk: part semaphore");
    }
    vk_hook(vk_device_hooks.mem_note_submit, ld(g_sync.part_val));
    g_sync.comp_thread = plat_thread_new(vk_sync_completion_main, nullptr, "vk completion");
    if (!g_sync.comp_thread)
        rt_fatal("vk: cannot start the completion thread");
    vk_hook(vk_device_hooks.astc_mode);
    g_sync.started.store(1, std::memory_order_release);
    plat_mutex_unlock(&g_sync.start_lock);
}

void vk_sync_shutdown(void)
{
    // The ASTC direct-store check submits its uploads on the timeline and the
    // part semaphore destroyed below.
    vk_hook(vk_device_hooks.astc_store_check_wait);
    plat_mutex_lock(&g_sync.start_lock);
    if (!g_sync.started.load()) {
        plat_mutex_unlock(&g_sync.start_lock);
        return;
    }
    uint64_t is = ld(g_sync.issued);
    wait_done(is, UNLIMITED_NS);
    wait_queued(is);
    submit_thread_stop();
    vk_hook(vk_device_hooks.upload_flush, 1);
    plat_mutex_lock(&g_sync.st_lock);
    g_sync.stop = 1;
    plat_cond_broadcast(&g_sync.cv_work);
    plat_mutex_unlock(&g_sync.st_lock);
    plat_thread_join(g_sync.comp_thread);
    g_sync.comp_thread = nullptr;
    plat_mutex_lock(&g_sync.st_lock);
    g_sync.qhead = g_sync.qn = 0;
    g_sync.q_mono = 1;
    plat_mutex_unlock(&g_sync.st_lock);
    sub_enter();
    // Without a context the device went first, and its objects with it.
    VkCtx* c = vk_ctx();
    // Reaching a batch's timeline value says nothing of its other signals:
    // the queue may still be signalling the part semaphore (lavapipe does
    // it after the timeline) when the wait above returns. The semaphore and
    // the command buffers go only once every batch has completed.
    if (c) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
    }
    if (g_sync.pool && c)
        vkDestroyCommandPool(c->device, g_sync.pool, vk_halloc_callbacks());
    g_sync.pool = VK_NULL_HANDLE;
    vk_ts_shutdown(c);
    if (g_sync.part_sem && c)
        vkDestroySemaphore(c->device, g_sync.part_sem, nullptr);
    g_sync.part_sem = VK_NULL_HANDLE;
    free(g_sync.slots);
    g_sync.slots = nullptr;
    g_sync.nslots = 0;
    g_sync.cur_slot = -1;
    g_sync.early_installed = 0;
    g_sync.started.store(0, std::memory_order_release);
    sub_leave();
    // Every part sent has completed and the part semaphore is gone: what the
    // memory library deferred on a part would otherwise wait for the next
    // start (or its own teardown). Told under the start lock, so that a start
    // racing this one notes its parts after; what is due is carried out
    // outside it (a deferred call may start submission again).
    if (c)
        vk_hook(vk_device_hooks.mem_parts_done);
    plat_mutex_unlock(&g_sync.start_lock);
    if (c)
        vk_hook(vk_device_hooks.mem_collect);
}

// ---- Values -------------------------------------------------------------------------------

uint64_t vk_sync_reserve(void)
{
    vk_sync_start();
    plat_mutex_lock(&g_sync.st_lock);
    uint64_t r = ld(g_sync.reserved), is = ld(g_sync.issued);
    // Submitting does not raise reserved, so either counter can be ahead: reserved 12 and issued
    // 10 give 13, reserved 10 and issued 11 give 12.
    uint64_t v = (r > is ? r : is) + 1;
    g_sync.reserved.store(v, std::memory_order_release);
    plat_mutex_unlock(&g_sync.st_lock);
    return v;
}

uint64_t vk_sync_fence_done(void) { return ld(g_sync.done); }
uint64_t vk_sync_fence_queued(void) { return ld(g_sync.queued); }
uint64_t vk_sync_issued(void) { return ld(g_sync.issued); }

uint64_t vk_sync_issued_pair(uint64_t* part)
{
    // vk_sync_submit stores both under this lock. Two plain loads could pair one submission's
    // value with the part count of another.
    plat_mutex_lock(&g_sync.st_lock);
    uint64_t v = ld(g_sync.issued);
    *part = ld(g_sync.issued_part);
    plat_mutex_unlock(&g_sync.st_lock);
    return v;
}

int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns)
{
    if (ld(g_sync.done) >= value)
        return 1;
    vk_sync_start();
    uint64_t t0 = perf_begin();
    uint64_t w0 = plat_now_ns();
    simtrace("wb", value, 0, 0);
    plat_mutex_lock(&g_sync.st_lock);
    // A value beyond both counters was never handed out, so nothing is bound to complete it, and
    // the call fails at once even with an unlimited timeout. A value reserved but not yet
    // submitted is waited for.
    if (value > ld(g_sync.issued) && value > ld(g_sync.reserved)) {
        plat_mutex_unlock(&g_sync.st_lock);
        return 0;
    }
    int ok = wait_done_locked(value, timeout_ns);
    plat_mutex_unlock(&g_sync.st_lock);
    uint64_t w1 = plat_now_ns();
    perf_end(1, t0);
    perf_gpu_wait(t0);
    vk_hook(vk_device_hooks.tl_wait, value, w0, w1);
    simtrace("we", value, 0, 0);
    if (!ok && w1 - w0 > 100000000ull) {
        uint32_t k = g_sync.stalls.fetch_add(1) + 1;
        // Reports the first 20 long waits that gave up, then only every 50th, so a lasting stall
        // does not flood the log.
        if (k <= 20 || k % 50 == 0) {
            char sub[64], comp[128];
            uint64_t now = plat_now_ns();
            // Each is the start time of an activity, or 0 when it is not going on. They are read
            // without a lock, so the report is a close picture and not an exact one.
            uint64_t qs = g_sync.qsub_since.load(), cs = g_sync.comp_cb_since.load(), gs = g_sync.comp_gpu_since.load();
            if (qs)
                snprintf(sub, sizeof sub, "in vkQueueSubmit2 for %.1f ms", (now - qs) / 1e6);
            else
                snprintf(sub, sizeof sub, "idle");
            if (cs)
                snprintf(comp, sizeof comp, "in the callback build/Qelt+%#llx for %.1f ms",
                         (unsigned long long)((uintptr_t)g_sync.comp_cb_fn.load() - plat_exe_base()), (now - cs) / 1e6);
            else if (gs)
                snprintf(comp, sizeof comp, "waiting for the GPU for %.1f ms", (now - gs) / 1e6);
            else
                snprintf(comp, sizeof comp, "idle");
            unsigned inflight = 0;
            int busy = 0;
            vk_hook(vk_device_hooks.pipeline_async_busy, &inflight, &busy);
            rt_log("vk: fence wait %u for %llu gave up after %.1f ms: reserved %llu issued %llu queued %llu gpu "
                   "%llu done %llu, parts waiting %d; submit %s; completion thread %s; pipelines %u queued or "
                   "building, %d workers busy",
                   k, (unsigned long long)value, (w1 - w0) / 1e6, (unsigned long long)ld(g_sync.reserved),
                   (unsigned long long)ld(g_sync.issued), (unsigned long long)ld(g_sync.queued),
                   (unsigned long long)timeline_counter(), (unsigned long long)ld(g_sync.done), g_sync.pend_n.load(),
                   sub,
                   comp, inflight, busy);
        }
    }
    return ok;
}

int vk_sync_issued_wait(uint64_t value, uint64_t timeout_ns)
{
    if (ld(g_sync.issued) >= value)
        return 1;
    simtrace("wb", value, 2, 0);
    uint64_t end = timeout_ns >= UNLIMITED_NS ? 0 : plat_now_ns() + timeout_ns;
    int ok = 0;
    plat_mutex_lock(&g_sync.st_lock);
    for (;;) {
        if (ld(g_sync.issued) >= value) {
            ok = 1;
            break;
        }
        // Tested after issued on every pass: a value that nobody has reserved may never be
        // submitted, so the wait ends with 0 instead of using up its time.
        if (value > ld(g_sync.reserved))
            break;
        if (!end) {
            plat_cond_wait(&g_sync.cv_issued, &g_sync.st_lock);
            continue;
        }
        uint64_t now = plat_now_ns();
        if (now >= end)
            break;
        plat_cond_wait_ns(&g_sync.cv_issued, &g_sync.st_lock, end - now);
    }
    plat_mutex_unlock(&g_sync.st_lock);
    simtrace("we", value, 2, 0);
    return ok;
}

// The value that the part now being recorded will signal. It holds until the next split or the end
// of the submission raises part_val.
uint64_t vk_sync_part_next(void) { return ld(g_sync.part_val) + 1; }

uint64_t vk_sync_part_done(void)
{
    VkCtx* c = vk_ctx();
    uint64_t v = 0;
    if (c && g_sync.part_sem)
        vkGetSemaphoreCounterValue(c->device, g_sync.part_sem, &v);
    return v;
}

void vk_sync_part_wait(uint64_t value)
{
    VkCtx* c = vk_ctx();
    if (!c || !g_sync.part_sem)
        return;
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_sync.part_sem;
    wi.pValues = &value;
    // There is no time limit and no result to check: on return the part has been reached, unless
    // there was no device or part semaphore to wait on.
    if (vkWaitSemaphores(c->device, &wi, UINT64_MAX) != VK_SUCCESS)
        rt_fatal("vk: wait for part %llu failed", (unsigned long long)value);
}

void vk_sync_finish(void)
{
    vk_sync_start();
    // Taken once, so submissions made by other threads during the wait do not prolong it.
    uint64_t is = ld(g_sync.issued);
    wait_done(is, UNLIMITED_NS);
    wait_queued(is);
    vk_hook(vk_device_hooks.upload_flush, 1);
}

int vk_sync_cb_count(void) { return g_sync.nslots; }
PlatThread* vk_sync_submit_thread(void) { return g_sync.submit_thread.load(); }
PlatThread* vk_sync_completion_thread(void) { return g_sync.comp_thread; }
int vk_sync_parts_waiting(void) { return g_sync.pend_n.load(); }

// ---- Callbacks ------------------------------------------------------------------------------

void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg)
{
    if (VkCompletionList* l = defer_to) {
        // The list doubles from 64 entries. Nothing here passes its entries on, so whoever set the
        // list has to queue or run them.
        if (l->n == l->cap) {
            int cap = l->cap ? l->cap * 2 : 64;
            VkCompletionEnt* e = (VkCompletionEnt*)realloc(l->e, sizeof(VkCompletionEnt) * (size_t)cap);
            if (!e)
                rt_fatal("vk: out of memory (completion list)");
            l->e = e;
            l->cap = cap;
        }
        l->e[l->n++] = VkCompletionEnt{fence, fn, arg};
        return;
    }
    plat_mutex_lock(&g_sync.st_lock);
    // Live entries occupy qn places from qhead. At the end of the array they slide to the front if
    // there is room: capacity 256, head 100 and 156 entries leave 100 free places after the move.
    // Only with the head at 0 does the array grow.
    if (g_sync.qhead + g_sync.qn == g_sync.qcap) {
        if (g_sync.qhead > 0) {
            memmove(g_sync.queue, g_sync.queue + g_sync.qhead, sizeof(Pending) * (size_t)g_sync.qn);
            g_sync.qhead = 0;
        } else {
            int cap = g_sync.qcap ? g_sync.qcap * 2 : 256;
            Pending* q = (Pending*)realloc(g_sync.queue, sizeof(Pending) * (size_t)cap);
            if (!q)
                rt_fatal("vk: out of memory (completion queue)");
            g_sync.queue = q;
            g_sync.qcap = cap;
        }
    }
    // Remembers that some value came in below its predecessor, so the head is no longer sure to be
    // the smallest. With an empty queue the old q_last means nothing and is not compared.
    if (g_sync.qn > 0 && fence < g_sync.q_last)
        g_sync.q_mono = 0;
    g_sync.q_last = fence;
    g_sync.queue[g_sync.qhead + g_sync.qn++] = Pending{fence, fn, arg};
    // The GPU is already past this value, so reaching it will not wake the completion thread;
    // without the broadcast the callback could sit there until a later event.
    if (fence <= g_sync.seen)
        plat_cond_broadcast(&g_sync.cv_work);
    plat_mutex_unlock(&g_sync.st_lock);
}

// A null pointer ends the deferral for the calling thread. The list must stay valid until then.
void vk_completion_defer(VkCompletionList* l) { defer_to = l; }

// ---- Submission -------------------------------------------------------------------------------

void vk_sync_split_cover(uint64_t ops) { g_sync.cover_ops = ops; }

void vk_sync_wait_also(VkSemaphore s, uint64_t value)
{
    if (!s)
        return;
    if (!recording) {
        // Chunked replay records serially while the temporal upscaler, the
        // one caller, is on: a call from elsewhere would lose its order.
        static std::atomic<int> said{0};
        if (!said.exchange(1))
            rt_log("vk: a GPU wait asked for outside a recording thread was dropped");
        return;
    }
    if (also.semaphore && also.semaphore != s)
        rt_fatal("vk: a recording asked to wait for two semaphores");
    if (also.semaphore && also.value >= value)
        return;
    also = VkSemaphoreSubmitInfo{};
    also.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    also.semaphore = s;
    also.value = value;
    also.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}

VkCommandBuffer vk_sync_split(void) { return vk_sync_split_with(nullptr, 0); }

VkCommandBuffer vk_sync_split_with(const VkCommandBuffer* extra, int nextra)
{
    if (nextra > MAX_EXTRA)
        rt_fatal("vk: %d command buffers after a part (at most %d)", nextra, MAX_EXTRA);
    if (nextra < 0)
        nextra = 0;
    // Usable only while vk_sync_submit is recording: cur_fence and cur_slot are its state, and
    // outside a submission cur_slot is -1.
    uint64_t fence = g_sync.cur_fence;
    uint64_t t0 = plat_now_ns();
    simtrace("sp", fence, (uint64_t)nextra, 0);
    // The recorder has to be drained before the buffer is ended, or commands still on their way
    // would be missing from the part.
    rec_end();
    simtrace("s0", fence, 0, 0);
    VkCommandBuffer cb = g_sync.slots[g_sync.cur_slot].cb;
    int tss = end_part_buffer(cb, fence, nextra);
    // Before the prologue: its shadow sync takes the merge bases of this
    // submission's writes, which must hold the earlier submission's GPU bytes.
    wb_order(fence);
    uint64_t t1 = plat_now_ns();
    // The upload lock comes before the queue lock: uploads are sent first.
    vk_hook(vk_device_hooks.upload_flush, 0);
    vk_queue_lock();
    vk_hook(vk_device_hooks.sparse_order, fence, 2);
    simtrace("su", fence, 0, 0);
    int pro = prologue(fence);
    simtrace("sq", fence, 0, 0);
    vk_queue_unlock();

    int eb = -1;
    uint64_t pages[32];
    int npub = g_sync.cover_ops && early_part_now() ? early_part(fence, pages, &eb) : 0;

    simtrace("s1", fence, 0, 0);
    uint64_t t2 = plat_now_ns();
    vk_queue_lock();
    int defer = submit_thread_on();
    // Created with the first deferred part. The queue lock is held, so two threads cannot both
    // start one.
    if (defer && !g_sync.submit_thread.load()) {
        PlatThread* t = plat_thread_new(submit_main, nullptr, "vk submit");
        if (!t)
            rt_fatal("vk: cannot start the submit thread");
        g_sync.submit_thread.store(t);
    }
    // With a full ring the index computed below would land on the head, an entry not yet sent, so
    // this thread sends the parts itself first.
    if (defer && g_sync.pend_n.load() == PEND_RING)
        flush_parts();
    PendPart local;
    PendPart* p = defer ? &g_sync.parts[(g_sync.pend_head + g_sync.pend_n.load()) % PEND_RING] : &local;
    PartBuffers bufs{pro, cb, extra, nextra, eb, tss};
    fill_part(p, fence, bufs);
    // Now that the part's value is known, claim_slot can free this buffer when the part ends
    // instead of when the whole submission does.
    g_sync.slots[g_sync.cur_slot].part = ld(g_sync.part_val) + 1;
    uint64_t t3 = p->at;
    if (defer) {
        g_sync.pend_n++;
        // The submit thread tests pend_n under this mutex before it sleeps. Signalling under it
        // means the wakeup cannot fall between that test and the sleep.
        plat_mutex_lock(&g_sync.pend_mx);
        plat_cond_signal(&g_sync.pend_cv);
        plat_mutex_unlock(&g_sync.pend_mx);
    } else {
        submit_part(p, t3);
    }
    uint64_t t4 = plat_now_ns();
    vk_queue_unlock();
    simtrace("s2", fence, 0, 0);
    vk_sim_part();
    // Has to come before part_val is raised, as the value given is still that of the part just
    // handed over.
    for (int i = 0; i < npub; i++)
        mem_early_part_pub(pages[i], fence, ld(g_sync.part_val) + 1);
    g_sync.part_val.fetch_add(1);
    vk_hook(vk_device_hooks.mem_note_submit, ld(g_sync.part_val));
    g_sync.cover_ops = 0;
    g_sync.cur_slot = open_part_buffer(fence);
    uint64_t t5 = plat_now_ns();
    g_sync.ss_ns[SS_SPLIT_END] += t1 - t0;
    g_sync.ss_ns[SS_SPLIT_PRO] += t2 - t1;
    g_sync.ss_ns[SS_SPLIT_QSUB] += t5 - t2;
    g_sync.ss_ns[SS_VKQS] += t4 - t3;
    g_sync.ss_splits++;
    // The previous buffer has been ended and may be running already, so recording must go on in
    // this one.
    return g_sync.slots[g_sync.cur_slot].cb;
}

uint64_t vk_sync_submit(const uint64_t* handles, int n)
{
    vk_sync_start();
    VkCtx* c = vk_ctx();
    uint64_t tw = plat_now_ns();
    sub_enter();
    uint64_t ta = plat_now_ns();
    vk_hook(vk_device_hooks.mem_dirty_submit);
    uint64_t value = ld(g_sync.issued) + 1;
    g_sync.cur_fence = value;
    vk_hook(vk_device_hooks.mem_recording, value);
    simtrace("rb", value, (uint64_t)n, 0);
    // The replay classes are the replay thread's: the present's own
    // submissions (no guest recordings) tick nothing.
    if (n)
        cpuctr_tick(CPUCTR_ROUT);
    uint64_t t0 = perf_begin();
    uint64_t cpu0 = perf_on() ? plat_self_cpu_ns() : 0;
    g_sync.cover_ops = 0;
    g_sync.cur_slot = open_part_buffer(value);
    uint64_t te0 = plat_now_ns();
    recording = 1;
    int ncmd = vk_hook(vk_device_hooks.exec_record, g_sync.slots[g_sync.cur_slot].cb, handles, n, value);
    uint64_t te1 = plat_now_ns();
    VkCommandBuffer cb = g_sync.slots[g_sync.cur_slot].cb;
    rec_end();
    if (ncmd > 0)
        vk_ts_end(cb, value);
    else
        vk_ts_drop();
    end_cb(cb);
    uint64_t tr = plat_now_ns();
    perf_replay(t0);
    if (n) {
        cpuctr_tick(CPUCTR_REP);
        if (cpuctr_on())
            cpuctr_add(CPUCTR_REP, CPUCTR_WALL_NS, tr - ta);
    }
    simtrace("re", value, (uint64_t)ncmd, 0);
    uint64_t cpu1 = perf_on() ? plat_self_cpu_ns() : 0;

    wb_order(value);   // before the prologue, as for a whole submission
    // The upload lock comes before the queue lock: uploads are sent first.
    vk_hook(vk_device_hooks.upload_flush, 0);
    vk_queue_lock();
    vk_hook(vk_device_hooks.sparse_order, value, 2);
    uint64_t tu = plat_now_ns();
    int pro = prologue(value);
    vk_queue_unlock();
    uint64_t tp = plat_now_ns();

    vk_queue_lock();
    VkCommandBufferSubmitInfo cbi[2];
    uint32_t ncb = 0;
    if (!vk_sim_on()) {
        if (pro >= 0)
            add_cb(cbi, &ncb, g_sync.slots[pro].cb);
        if (ncmd > 0)
            add_cb(cbi, &ncb, cb);
    }
    VkSemaphoreSubmitInfo wait[2] = {}, sig[3] = {};
    int nwait = 0, nsig = 2;
    sig[0].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig[0].semaphore = c->timeline;
    sig[0].value = value;
    sig[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    sig[1].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig[1].semaphore = g_sync.part_sem;
    sig[1].value = ld(g_sync.part_val) + 1;
    sig[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    sparse_sems(value, &wait[0], &nwait, &sig[2], &nsig);
    take_also(wait, &nwait);
    recording = 0;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = (uint32_t)nwait;
    si.pWaitSemaphoreInfos = wait;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = cbi;
    si.signalSemaphoreInfoCount = (uint32_t)nsig;
    si.pSignalSemaphoreInfos = sig;
    uint64_t tq0 = plat_now_ns();
    g_sync.qsub_since.store(tq0);
    VkResult r = submit2(c->gfx_queue, &si);
    uint64_t tq1 = plat_now_ns();
    g_sync.qsub_since.store(0);
    if (r != VK_SUCCESS) {
        vk_sync_lost_check(r);
        rt_fatal("vk: vkQueueSubmit2 of value %llu failed (%d)", (unsigned long long)value, (int)r);
    }
    g_sync.queued.store(value, std::memory_order_release);
    vk_hook(vk_device_hooks.tl_queue_submit, value);
    vk_queue_unlock();

    g_sync.slots[g_sync.cur_slot].fence = ncmd > 0 ? value : 0;
    g_sync.cur_slot = -1;
    g_sync.part_val.fetch_add(1);
    vk_hook(vk_device_hooks.mem_note_submit, ld(g_sync.part_val));
    vk_hook(vk_device_hooks.mem_recording, 0);
    vk_sim_issue(value);

    plat_mutex_lock(&g_sync.st_lock);
    g_sync.issued_part.store(ld(g_sync.part_val));
    g_sync.issued.store(value, std::memory_order_release);
    plat_cond_broadcast(&g_sync.cv_work);
    plat_cond_broadcast(&g_sync.cv_issued);
    plat_mutex_unlock(&g_sync.st_lock);

    if (perf_on()) {
        uint64_t te = plat_now_ns();
        g_sync.ss_ns[SS_WAIT] += ta - tw;
        g_sync.ss_ns[SS_REC] += tr - ta;
        g_sync.ss_ns[SS_REC_CPU] += cpu1 - cpu0;
        g_sync.ss_ns[SS_REC_EXEC] += te1 - te0;
        g_sync.ss_ns[SS_UPLOAD] += tu - tr;
        g_sync.ss_ns[SS_PROLOGUE] += tp - tu;
        g_sync.ss_ns[SS_QSUB] += te - tp;
        g_sync.ss_ns[SS_VKQS] += tq1 - tq0;
    }
    stats_after_submit();
    sub_leave();
    return value;
}

void vk_sync_parts_flush(void)
{
    // The queue lock must be held by the caller, as flush_parts moves the ring without a lock of
    // its own. Draining the ring before other work goes to the queue keeps deferred parts ahead of
    // it.
    if (in_flush || g_sync.pend_n.load(std::memory_order_acquire) == 0)
        return;
    flush_parts();
}
