// Queues, syncs and events: submissions go through the preparation and,
// where the back end holds submissions, the queue ordering, to the back end,
// which returns the fence a sync waits for. Events are words in CPU-visible
// pool memory.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Turns the game's submissions into fence numbers and answers its questions about how far the GPU
// has got. nvnQueueSubmitCommands obtains a fence from the back end and raises last_fence;
// nvnQueueFenceSync copies that number into a sync, and nvnSyncWait compares it with the back
// end's progress. ev_fence links event words to the submission that signals them, so that reading
// an event can wait for it. Submissions run one at a time under submit_lock, because their
// preparation leaves its results in shared arrays. Knobs read once from the configuration change
// which fence a wait aims at.
NVN_LINKED(nvn_api_queue);

// Optional clock for the wait statistics, in nanoseconds; null selects the platform clock.
uint64_t (*nvn_stat_clock)(void);

namespace {

PlatMutex submit_lock, ev_lock;
// The highest fence returned so far by any queue; raise_max keeps it from going back.
std::atomic<uint64_t> last_fence{0};
// A ring with the value of last_fence at each of the last four presents. present_at counts the
// presents, so the next one goes to slot present_at % 4.
uint64_t present_fence[4];
std::atomic<uint32_t> present_at{0};

// val is the address of the event word, with 0 for an empty slot; fence belongs to the submission
// last noted for it.
struct EvFence {
    uint64_t val, fence;
};
// Hash table with linear probing. Entries are overwritten but not removed, which is why a lookup
// may stop at the first empty slot.
EvFence ev_fence[1024];

// Plain integers, because only census touches them and it runs under submit_lock.
uint64_t c_submits, c_sp, c_sp_reports, c_reports, c_events;
std::atomic<uint64_t> ev_reads{0}, ev_pending{0}, ev_waited{0};
std::atomic<uint64_t> poll_n, poll_late, poll_waited;
std::atomic<uint64_t> late_n, late_moved;

// Blocking waits (perf trace): by the frame of the fence (not presented yet,
// last presented, the one before, older) for the 600-wait line, and by where
// the fence was (not yet recorded by the replay, sent to the GPU) for the
// per-frame line of nvn_sync_wait_window.
PlatMutex wait_stat_lock;
// The cls counters restart after 600 waits and the where counters at each line of
// nvn_sync_wait_window, so the two cover different periods.
uint64_t cls_n[4], cls_ns[4], cls_total;
uint64_t where_n[2], where_ns[2];
std::atomic<uint64_t> window_calls;

uint64_t stat_now(void) { return nvn_stat_clock ? nvn_stat_clock() : plat_now_ns(); }

// Measurement knobs read once: the value of rt_knob, -1 until read.
enum Knob { K_SUBMIT_CATCHUP, K_POLL_WAIT, K_EVENT_WAIT, K_FENCE_EARLY, K_FENCE_AHEAD, K_FENCE_LATE, K_COUNT };
// Each knob needs its own -1 here: an entry left out would start at 0 and count as read and off.
// The first entry holds the result of catchup_mode.
std::atomic<int> knob_v[K_COUNT] = {-1, -1, -1, -1, -1, -1};

void knob_log(Knob k, int v)
{
    const char* b = v == 2 ? " in the B blocks" : "";
    switch (k) {
    case K_POLL_WAIT:
        rt_log("nvn: polls of a fence not done wait for it%s (QELT_SYNC_POLL_WAIT, a measurement)", b);
        break;
    case K_EVENT_WAIT:
        rt_log("nvn: EventGetValue waits for the submit that signals it (QELT_EVENT_WAIT, a measurement)");
        break;
    case K_FENCE_EARLY:
        rt_log("nvn: fence waits end once the submit is recorded%s (QELT_FENCE_EARLY)", b);
        break;
    case K_FENCE_AHEAD:
        rt_log("nvn: a frame's fence wait ends once the frame before is recorded%s (QELT_FENCE_AHEAD)", b);
        break;
    case K_FENCE_LATE:
        rt_log("nvn: a wait for the frame presented last waits for the frame before it%s (QELT_FENCE_LATE, a "
               "measurement: shadows a frame old)",
               b);
        break;
    default:
        break;
    }
}

int knob(Knob k)
{
    // In the order of the Knob enum, which indexes it.
    static const char* const names[K_COUNT] = {"SUBMIT_CATCHUP", "SYNC_POLL_WAIT", "EVENT_WAIT",
                                               "FENCE_EARLY",    "FENCE_AHEAD",    "FENCE_LATE"};
    int v = knob_v[k].load(std::memory_order_acquire);
    if (v >= 0)
        return v;
    v = rt_knob(names[k], "0");
    // Several threads may read the knob at once. Only the one whose exchange succeeds logs, and
    // all return the value that was stored.
    int expected = -1;
    if (knob_v[k].compare_exchange_strong(expected, v) && v)
        knob_log(k, v);
    return knob_v[k].load(std::memory_order_acquire);
}

// 1 is on, 2 on in the B blocks only, 3 on in the A blocks only; anything else is off, including
// catch-up mode 4, which its caller tests itself.
bool knob_applies(int k) { return k == 1 || (k == 2 && rt_ab()) || (k == 3 && !rt_ab()); }

void raise_max(std::atomic<uint64_t>* a, uint64_t v)
{
    // A failed exchange reloads cur, so the loop ends as soon as some thread has stored v or more.
    // With 7 stored, a call with 5 changes nothing.
    uint64_t cur = a->load(std::memory_order_relaxed);
    while (cur < v && !a->compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
}

// The shift drops the two zero bits of an aligned word. The odd factor spreads neighbours out:
// 0x1000 maps to slot 0, 0x1004 to 433 and 0x1008 to 866.
uint32_t ev_slot(uint64_t a) { return (uint32_t)(((a >> 2) * 433) % 1024); }

void ev_fence_note(volatile uint32_t* const* words, uint32_t n, uint64_t fence)
{
    plat_mutex_lock(&ev_lock);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t a = (uint64_t)(uintptr_t)words[i];
        uint32_t home = ev_slot(a), s = home;
        bool placed = false;
        // Takes the slot already holding this address, or else the first empty one, starting at
        // its home slot and wrapping at the end.
        for (int k = 0; k < 1024; k++, s = (s + 1) % 1024)
            if (ev_fence[s].val == a || ev_fence[s].val == 0) {
                ev_fence[s] = {a, fence};
                placed = true;
                break;
            }
        // With the table full, the entry in the home slot is replaced. The event that loses its
        // place then reads as having no fence, so nobody waits for it.
        if (!placed)
            ev_fence[home] = {a, fence};
    }
    plat_mutex_unlock(&ev_lock);
}

// 0 when no submission is known to signal this word; callers take that as nothing to wait for.
uint64_t ev_fence_of(uint64_t a)
{
    plat_mutex_lock(&ev_lock);
    uint64_t f = 0;
    for (uint32_t k = 0, s = ev_slot(a); k < 1024; k++, s = (s + 1) % 1024) {
        if (ev_fence[s].val == a) {
            f = ev_fence[s].fence;
            break;
        }
        if (ev_fence[s].val == 0)
            break;
    }
    plat_mutex_unlock(&ev_lock);
    return f;
}

// Plain functions, because the memory layer takes function pointers; each asks for the current
// back end when called.
uint64_t early_done(void) { return gfx_backend()->fence_done(); }
int early_wait(uint64_t f, uint64_t t) { return gfx_backend()->fence_wait(f, t); }
uint64_t early_queued(void) { return gfx_backend()->fence_queued(); }

// Call with submit_lock held: it reads the destination list left by the preparation of this
// submission.
void early_watch_submit(uint64_t fence)
{
    nvn_subw_commit(fence);
    if (nvn_sub_ndst > 0) {
        // The callbacks are in place before the first watch is added, since a watch needs them to
        // ask about its fence.
        mem_early_set_done(early_done, early_wait, early_queued);
        for (int i = 0; i < nvn_sub_ndst; i++)
            mem_early_watch(nvn_sub_dst[i].addr, nvn_sub_dst[i].size, fence, nvn_sub_dst[i].kind);
        // Emptied so that the next submission does not watch these ranges again under its own
        // fence.
        nvn_sub_ndst = 0;
    }
}

// Catch-up mode: 0 off, 1 on, 2 B blocks, 3 A blocks, 4 submissions with samples-passed reports.
int catchup_mode(void)
{
    std::atomic<int>& mode = knob_v[K_SUBMIT_CATCHUP];
    int m = mode.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    // The word "report" is tested separately because it selects mode 4, which is not one of the
    // on, off and block values.
    const char* s = cfg_get("QELT_SUBMIT_CATCHUP");
    // Without a setting, catch-up is off when the memory layer has early waits and on otherwise.
    m = s && strcmp(s, "report") == 0 ? 4 : rt_knob("SUBMIT_CATCHUP", mem_early_waits() ? "0" : "1");
    int expected = -1;
    if (mode.compare_exchange_strong(expected, m))
        rt_log("nvn: submits wait for their replay and GPU work%s (QELT_SUBMIT_CATCHUP)",
               m == 0 ? ": off" : m == 2 ? " in the B blocks" : m == 4 ? " when they report samples passed" : "");
    return mode.load(std::memory_order_acquire);
}

// Runs under submit_lock, on the counts the preparation has just left. After 1500 submissions it
// prints one line and starts again from zero.
void census(void)
{
    c_submits++;
    c_sp += nvn_sub_sp_reports != 0;
    c_sp_reports += nvn_sub_sp_reports;
    c_reports += nvn_sub_reports;
    c_events += nvn_sub_events;
    if (c_submits == 1500) {
        rt_log("nvn: submits since the last line: 1500, %llu with samples-passed reports (%llu reports), %llu other "
               "reports, %llu event signals",
               (unsigned long long)c_sp, (unsigned long long)c_sp_reports, (unsigned long long)c_reports,
               (unsigned long long)c_events);
        c_submits = c_sp = c_sp_reports = c_reports = c_events = 0;
    }
}

// A back end without a notion of recorded submissions records them at submit.
int wait_issued(GfxBackend* b, uint64_t fence, uint64_t timeout)
{
    // 1 reports success without waiting.
    return b->fence_wait_issued ? b->fence_wait_issued(fence, timeout) : 1;
}

// The fence k presents back, with k = 1 for the latest. at must be at least k, or the slot has not
// been written. With at = 6 and k = 1 the index is 5 % 4 = 1.
uint64_t present_fence_back(uint32_t at, uint32_t k) { return __atomic_load_n(&present_fence[(at - k) % 4], __ATOMIC_RELAXED); }

// 0 not presented yet, 1 presented last, 2 the present before, 3 older.
int frame_class(uint64_t fence)
{
    // With presents at fences 10, 20 and 30, fence 35 gives 0, 30 gives 1, 15 gives 2 and 10 gives
    // 3. When there are fewer presents than needed, the search stops at the first missing one.
    uint32_t at = present_at.load(std::memory_order_acquire);
    for (uint32_t k = 1; k <= 3; k++)
        if (at < k || fence > present_fence_back(at, k))
            return (int)k - 1;
    return 3;
}

// cls comes from frame_class; where is 0 for a fence not yet recorded and 1 for one already sent.
// Both are taken before the wait starts.
void wait_note(int cls, int where, uint64_t ns)
{
    plat_mutex_lock(&wait_stat_lock);
    cls_n[cls]++, cls_ns[cls] += ns;
    where_n[where]++, where_ns[where] += ns;
    if (++cls_total == 600) {
        rt_log("nvn: blocking SyncWaits by the frame of the fence: not presented yet %llu (%.1f ms), last presented "
               "%llu (%.1f ms), the one before %llu (%.1f ms), older %llu (%.1f ms)",
               (unsigned long long)cls_n[0], cls_ns[0] / 1e6, (unsigned long long)cls_n[1], cls_ns[1] / 1e6,
               (unsigned long long)cls_n[2], cls_ns[2] / 1e6, (unsigned long long)cls_n[3], cls_ns[3] / 1e6);
        memset(cls_n, 0, sizeof cls_n), memset(cls_ns, 0, sizeof cls_ns), cls_total = 0;
    }
    plat_mutex_unlock(&wait_stat_lock);
}

// The target of a blocking wait on a fence not done: with QELT_FENCE_LATE, a
// fence of the frame presented last is moved to the frame before it.
uint64_t late_target(uint64_t fence)
{
    if (!knob_applies(knob(K_FENCE_LATE)))
        return fence;
    uint32_t at = present_at.load(std::memory_order_acquire);
    // Two presents are needed to know both ends of the last frame.
    if (at < 2)
        return fence;
    uint64_t last = present_fence_back(at, 1), before = present_fence_back(at, 2);
    // With presents at 20 and 30, a wait for 25 becomes a wait for 20, while 31 (not presented
    // yet) and 19 (older) stay as they are.
    uint64_t target = before <= fence && fence <= last ? before : fence;
    if (target != fence)
        late_moved.fetch_add(1, std::memory_order_relaxed);
    // Only the caller that makes the 3000th count logs. Subtracting 3000 instead of storing 0
    // keeps the counts other threads add meanwhile.
    if (late_n.fetch_add(1, std::memory_order_relaxed) + 1 == 3000) {
        late_n.fetch_sub(3000, std::memory_order_relaxed);
        rt_log("nvn: QELT_FENCE_LATE: %llu of the last 3000 waits moved to the frame before",
               (unsigned long long)late_moved.exchange(0));
    }
    return target;
}

// late says the fence was not done when polled, waited that the knob turned the poll into a wait.
// Both are added before poll_n, so the thread that reports includes its own poll.
void poll_note(int late, int waited)
{
    if (late)
        poll_late.fetch_add(1, std::memory_order_relaxed);
    if (waited)
        poll_waited.fetch_add(1, std::memory_order_relaxed);
    if (poll_n.fetch_add(1, std::memory_order_relaxed) + 1 == 3000) {
        poll_n.fetch_sub(3000, std::memory_order_relaxed);
        unsigned long long l = poll_late.exchange(0), w = poll_waited.exchange(0);
        rt_log("nvn: SyncWait polls: 3000, %llu found the fence not done, %llu waited for it (QELT_SYNC_POLL_WAIT)", l,
               w);
    }
}

// A wait with a timeout below 1 ms.
int sync_poll(GfxBackend* b, uint64_t fence, uint64_t timeout)
{
    // The result goes straight to the game: 0 already done, 1 done after a wait, 2 still not done.
    if (b->fence_done() >= fence) {
        poll_note(0, 0);
        b->cpu_synced(fence);
        return 0;
    }
    int waited = knob_applies(knob(K_POLL_WAIT));
    poll_note(1, waited);
    int ok = 0;
    {
        NvnCoreAway away;
        // The measurement replaces the game's short timeout with up to 200 ms.
        if (waited)
            ok = b->fence_wait(fence, 200000000ull);
        // With a timeout of 0 and the knob off, no wait is made and the poll returns at once.
        if (!ok && timeout)
            ok = b->fence_wait(fence, timeout);
    }
    if (!ok)
        return 2;
    b->cpu_synced(fence);
    return 1;
}

}  // namespace

// Lets other code keep submissions out while it uses the state this lock guards.
void nvn_submit_lock(void) { plat_mutex_lock(&submit_lock); }
void nvn_submit_unlock(void) { plat_mutex_unlock(&submit_lock); }
uint64_t nvn_fence_last(void) { return last_fence.load(std::memory_order_acquire); }

void nvn_present_fence_note(void)
{
    // The counter is read and stored in separate steps, so only one thread may present at a time.
    uint32_t at = present_at.load(std::memory_order_relaxed);
    __atomic_store_n(&present_fence[at % 4], nvn_fence_last(), __ATOMIC_RELAXED);
    // Stored after the slot, with release: a reader that sees the new count also sees the fence it
    // covers.
    present_at.store(at + 1, std::memory_order_release);
}

void nvn_sync_wait_window(void)
{
    // fetch_add returns the old count, so this lets through the 60th call, the 120th and so on.
    if (window_calls.fetch_add(1, std::memory_order_relaxed) % 60 != 59)
        return;
    plat_mutex_lock(&wait_stat_lock);
    if (where_n[0] || where_n[1]) {
        double ms[2], each[2];
        for (int i = 0; i < 2; i++) {
            ms[i] = where_ns[i] / 1e6;
            // Avoids dividing by zero when all waits were of the other kind.
            each[i] = where_n[i] ? ms[i] / (double)where_n[i] : 0.0;
        }
        rt_log("perf: frame %llu: blocking SyncWaits: value not yet recorded by the replay %llu (%.1f ms, %.2f each), "
               "sent and waiting for the GPU %llu (%.1f ms, %.2f each)",
               (unsigned long long)gfx_counters.frames.load(), (unsigned long long)where_n[0], ms[0], each[0],
               (unsigned long long)where_n[1], ms[1], each[1]);
        where_n[0] = where_n[1] = where_ns[0] = where_ns[1] = 0;
    }
    plat_mutex_unlock(&wait_stat_lock);
}

// Makes the knobs read their settings again and clears the wait statistics and presents.
// last_fence and the event table keep their contents. No other thread may be using the queue calls
// meanwhile.
void nvn_queue_test_reset(void)
{
    for (std::atomic<int>& k : knob_v)
        k.store(-1);
    poll_n = poll_late = poll_waited = late_n = late_moved = 0;
    window_calls = 0;
    plat_mutex_lock(&wait_stat_lock);
    memset(cls_n, 0, sizeof cls_n), memset(cls_ns, 0, sizeof cls_ns), cls_total = 0;
    memset(where_n, 0, sizeof where_n), memset(where_ns, 0, sizeof where_ns);
    plat_mutex_unlock(&wait_stat_lock);
    memset(present_fence, 0, sizeof present_fence);
    present_at.store(0);
    nvn_qorder_test_reset();
}

// ---- queue builder and queue --------------------------------------------------------------
NVN_PROC(nvnQueueBuilderSetDefaults)
{
    queue_builder_t* b = nvn_ptr<queue_builder_t>(c, 0);
    // The device is set by a call of its own, so it has to survive the clearing.
    void* dev = b->dev;
    memset(b, 0, sizeof *b);
    b->dev = dev;
    b->cmd_size = 0x10000, b->compute_size = 0x40000, b->ctl_size = 0x4000, b->flush_threshold = 4096;
}
NVN_PROC(nvnQueueBuilderSetDevice) { nvn_ptr<queue_builder_t>(c, 0)->dev = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnQueueBuilderSetFlags) { nvn_ptr<queue_builder_t>(c, 0)->flags = nvn_u32(c, 1); }
NVN_PROC(nvnQueueBuilderSetCommandMemorySize) { nvn_ptr<queue_builder_t>(c, 0)->cmd_size = c->x[1]; }
NVN_PROC(nvnQueueBuilderSetComputeMemorySize) { nvn_ptr<queue_builder_t>(c, 0)->compute_size = c->x[1]; }
NVN_PROC(nvnQueueBuilderSetControlMemorySize) { nvn_ptr<queue_builder_t>(c, 0)->ctl_size = c->x[1]; }
NVN_PROC(nvnQueueBuilderSetCommandFlushThreshold) { nvn_ptr<queue_builder_t>(c, 0)->flush_threshold = c->x[1]; }
NVN_PROC(nvnQueueBuilderSetQueueMemory)
{
    queue_builder_t* b = nvn_ptr<queue_builder_t>(c, 0);
    b->mem = nvn_ptr<void>(c, 1);
    b->mem_size = c->x[2];
}
NVN_PROC(nvnQueueBuilderGetQueueMemorySize)
{
    const queue_builder_t* b = nvn_ptr<const queue_builder_t>(c, 0);
    // Rounds the sum up to whole 4 KiB pages. The defaults add up to 0x54000, which is already a
    // multiple; one byte more would give 0x55000.
    c->x[0] = (b->cmd_size + b->compute_size + b->ctl_size + 4095) & ~4095ull;
}

NVN_PROC(nvnQueueInitialize)
{
    // Only the device is taken over from the builder, and the submission count starts at 0.
    queue_t* q = nvn_ptr<queue_t>(c, 0);
    *q = {NVN_MAGIC_QUEUE, nvn_ptr<queue_builder_t>(c, 1)->dev, 0};
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: QueueInitialize %p", (void*)q);
    c->x[0] = 1;
}
NVN_PROC(nvnQueueFinalize) { nvn_ptr<queue_t>(c, 0)->magic = 0; }
// Always answers that there is no error; the info pointer may be null.
NVN_PROC(nvnQueueGetError)
{
    if (uint8_t* info = nvn_ptr<uint8_t>(c, 1))
        info[0] = 0;
    c->x[0] = 0;
}

NVN_PROC(nvnQueueFinish)
{
    GfxBackend* b = gfx_backend();
    {
        NvnCoreAway away;
        b->finish();
    }
    // The fence is read after finish has returned, so it covers the work just waited for.
    b->cpu_synced(b->fence_done());
}

// The fence is obtained, raised into last_fence and tied to the early-read watches under the lock.
// Event notes and the catch-up wait follow once it is released, so a wait here does not hold up
// other submitters.
NVN_PROC(nvnQueueSubmitCommands)
{
    queue_t* q = nvn_ptr<queue_t>(c, 0);
    int n = nvn_i32(c, 1);
    const uint64_t* handles = nvn_ptr<const uint64_t>(c, 2);
    if (n < 0 || (!handles && n))
        rt_fatal("nvn: QueueSubmitCommands with %d handles at %p", n, (const void*)handles);
    NvnCoreAway away;
    q->submits++;
    cpuctr_tick(CPUCTR_GAME);
    GfxBackend* b = gfx_backend();
    uint64_t fence;
    bool held = false;
    // The preparation leaves its results in process-wide arrays that the steps
    // below read: one submission at a time, in both replay modes.
    nvn_submit_lock();
    const bool async = gfx_replay_async(b);
    if (async) {
        // The asynchronous preparation writes the handles to submit into this array; up to 32 need
        // no allocation.
        uint64_t local[32];
        uint64_t* copy = local;
        if (n > 32 && !(copy = (uint64_t*)malloc(sizeof(uint64_t) * (size_t)n)))
            rt_fatal("nvn: out of memory (submit of %d handles)", n);
        nvn_submit_prepare_async(handles, copy, n);
        if (b->submit_held) {
            void* fe = nullptr;
            // True means the queue ordering has taken over the submission. If it also returns an
            // entry, the back end gives out a fence with a slot, and the slot is attached to the
            // entry for later use. Without an entry, an empty submission supplies the fence.
            if (nvn_qorder_submit(q, copy, n, &fe)) {
                held = true;
                if (fe) {
                    void* slot = nullptr;
                    fence = b->submit_held(&slot);
                    nvn_qorder_attach(fe, slot);
                } else {
                    fence = b->submit(nullptr, 0);
                }
            } else {
                fence = b->submit(copy, n);
            }
        } else {
            fence = b->submit(copy, n);
        }
        cmd_submit_handed();
        early_watch_submit(fence);
        // Freed as soon as the submission has been handed over, so the back end must not keep the
        // pointer.
        if (copy != local)
            free(copy);
    } else {
        nvn_submit_prepare(handles, n);
        // Read before the submit, so the count reported as replayed afterwards covers no later
        // submission.
        uint64_t now = nvn_submit_count();
        fence = b->submit(handles, n);
        nvn_sync_replayed_note(now);
        cmd_submit_handed();
        early_watch_submit(fence);
    }
    // Under the lock, so the fence a present or FenceSync takes after this
    // submit returned is never older than this submission's.
    raise_max(&last_fence, fence);
    simtrace("sub", fence, (uint64_t)n, q->submits);
    census();
    volatile uint32_t* words[NVN_SUB_EVENTS];
    // The count can exceed the array; signals beyond NVN_SUB_EVENTS get no fence noted.
    uint32_t nw = nvn_sub_events < NVN_SUB_EVENTS ? nvn_sub_events : NVN_SUB_EVENTS;
    // Copied while the lock is held, because the next submission overwrites the array.
    memcpy(words, nvn_sub_event_val, nw * sizeof words[0]);
    bool sp = nvn_sub_sp_reports != 0;
    nvn_submit_unlock();
    // Outside submit_lock, so ev_lock is not taken inside it.
    if (nw)
        ev_fence_note(words, nw, fence);
    int m = catchup_mode();
    bool on = m == 4 || knob_applies(m);
    // Only the modes that switch between blocks are logged, and only when the state changes; the
    // initial -1 makes the first submission log as well.
    if (m == 2 || m == 3) {
        static std::atomic<int> was{-1};
        if (was.exchange(on) != (int)on)
            rt_log("indb: f%llu catchup %s", (unsigned long long)gfx_counters.frames.load(), on ? "on" : "off");
    }
    // A held submission is left out, since it may not have reached the GPU and could use up the
    // whole 500 ms. Mode 4 waits only for submissions that report samples passed.
    if (on && async && !held && (m != 4 || sp))
        b->fence_wait(fence, 500000000ull);
}

NVN_PROC(nvnQueueFenceSync)
{
    // The queue argument is not read: the sync gets the newest fence of all queues, which can only
    // make a wait longer than needed.
    sync_t* s = nvn_ptr<sync_t>(c, 1);
    // Another game thread may be waiting on this sync: the value first, then
    // the flag that publishes it.
    __atomic_store_n(&s->fence, nvn_fence_last(), __ATOMIC_RELAXED);
    __atomic_store_n(&s->fenced, 1u, __ATOMIC_RELEASE);
}

// ---- syncs ------------------------------------------------------------------------------
NVN_PROC(nvnSyncInitialize)
{
    *nvn_ptr<sync_t>(c, 0) = {NVN_MAGIC_SYNC, 0, 0};
    c->x[0] = 1;
}
// Only the magic goes; the fence and its flag keep their values.
NVN_PROC(nvnSyncFinalize) { nvn_ptr<sync_t>(c, 0)->magic = 0; }

// Returns 0 when the work was already done, 1 when the wait succeeded and 2 on a timeout or an
// unfenced sync. Depending on the knobs it takes the early path, a short poll, a wait moved one
// frame back, or a plain wait.
NVN_PROC(nvnSyncWait)
{
    const sync_t* s = nvn_ptr<const sync_t>(c, 0);
    uint64_t timeout = c->x[1];
    // Pairs with the release of the fencing thread: the fence read after the
    // flag is the one the flag published, or a newer one.
    if (!__atomic_load_n(&s->fenced, __ATOMIC_ACQUIRE)) {
        // Returns at once whatever the timeout, even if another thread is about to fence the sync.
        c->x[0] = 2;
        return;
    }
    GfxBackend* b = gfx_backend();
    uint64_t fence = __atomic_load_n(&s->fence, __ATOMIC_RELAXED);

    // Early mode: the wait ends once the replay has recorded the submission;
    // the memory layer's early-read watch holds back reads of what it writes.
    int early = 0;
    // Needs a back end that can wait for recording as well as the memory layer's early waits;
    // otherwise the knob is not even read.
    if (b->fence_wait_issued && mem_early_waits() == 1)
        early = knob_applies(knob(K_FENCE_EARLY));
    // Written only on a change, so that frequent waits do not keep storing to a variable other
    // threads read.
    if (__atomic_load_n(&mem_fence_early, __ATOMIC_RELAXED) != early)
        __atomic_store_n(&mem_fence_early, early, __ATOMIC_RELAXED);
    if (early && b->fence_done() < fence) {
        uint64_t target = fence;
        // Picks the newest present fence strictly below this one. With presents at 10, 20, 30 and
        // 40, fence 45 waits for 40 and fence 40 waits for 30. Unused slots hold 0 and are never
        // picked; if none fits, the fence itself stays the target.
        if (knob_applies(knob(K_FENCE_AHEAD))) {
            uint64_t best = 0;
            for (int i = 0; i < 4; i++) {
                uint64_t p = __atomic_load_n(&present_fence[i], __ATOMIC_RELAXED);
                if (p < fence && p > best)
                    best = p;
            }
            if (best)
                target = best;
        }
        int ok;
        {
            NvnCoreAway away;
            ok = b->fence_wait_issued(target, timeout);
        }
        if (!ok) {
            c->x[0] = 2;
            return;
        }
        // Raises the released fence to this sync's own, not to the earlier target, and never
        // lowers it. A failed exchange reloads rel, and the loop ends once another thread has
        // stored as much or more.
        uint64_t rel = __atomic_load_n(&mem_early_rel, __ATOMIC_RELAXED);
        while (rel < fence &&
               !__atomic_compare_exchange_n(&mem_early_rel, &rel, fence, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        }
        // Reports only what the GPU has finished, capped at this fence: for fence 45, done 42
        // reports 42 and done 50 reports 45. With 0 done there is nothing to report.
        if (uint64_t done = b->fence_done())
            b->cpu_synced(done < fence ? done : fence);
        c->x[0] = 1;
        return;
    }

    // Timeouts are in nanoseconds, so the limit is 1 ms. The value is unsigned, so all bits set
    // counts as blocking.
    const bool blocking = timeout >= 1000000;
    if (!blocking) {
        c->x[0] = sync_poll(b, fence, timeout);
        return;
    }
    uint64_t target = fence;
    if (b->fence_done() < fence)
        target = late_target(fence);
    if (target != fence) {
        // The frame before is waited for; the sync's own submission only has
        // to be recorded.
        int ok;
        if (b->fence_done() < target) {
            {
                NvnCoreAway away;
                // Recording comes first; if that times out, the second wait is skipped and the
                // call fails.
                ok = wait_issued(b, fence, timeout) && b->fence_wait(target, timeout);
            }
            // Only the earlier fence is reported, since the sync's own submission may still be
            // running.
            if (ok)
                b->cpu_synced(target);
        } else {
            NvnCoreAway away;
            ok = wait_issued(b, fence, timeout);
        }
        c->x[0] = ok ? 1 : 2;
        return;
    }
    // Asked again, because the GPU may have finished since the check above.
    if (b->fence_done() >= fence) {
        b->cpu_synced(fence);
        c->x[0] = 0;
        return;
    }
    const bool perf = rt_trace & RT_TRACE_PERF;
    int cls = 0, where = 0;
    uint64_t t0 = 0;
    if (perf) {
        // Classified before the wait, as presents and replay progress during it would change the
        // answer.
        cls = frame_class(fence);
        where = fence > b->fence_queued() ? 0 : 1;
        t0 = stat_now();
    }
    int ok;
    {
        NvnCoreAway away;
        ok = b->fence_wait(fence, timeout);
    }
    // Waits that ran into their timeout are counted too.
    if (perf)
        wait_note(cls, where, stat_now() - t0);
    if (!ok) {
        c->x[0] = 2;
        return;
    }
    b->cpu_synced(fence);
    c->x[0] = 1;
}

// ---- events -----------------------------------------------------------------------------
NVN_PROC(nvnEventBuilderSetDefaults) { *nvn_ptr<event_builder_t>(c, 0) = {nullptr, 0}; }
NVN_PROC(nvnEventBuilderSetStorage) { *nvn_ptr<event_builder_t>(c, 0) = {nvn_ptr<void>(c, 1), c->x[2]}; }

NVN_PROC(nvnEventInitialize)
{
    ev_t* e = nvn_ptr<ev_t>(c, 0);
    const event_builder_t* b = nvn_ptr<const event_builder_t>(c, 1);
    const pool_t* p = (const pool_t*)b->pool;
    // Computed before the checks but stored only if they pass. The word needs four bytes inside
    // the pool and an address divisible by 4: in a pool of 0x1000 bytes, offset 0xffc fits and
    // 0xffe does not.
    uint64_t at = p && p->mem ? (uint64_t)p->mem + b->offset : 0;
    // The word must be CPU memory inside the pool: the host reads and writes it.
    if (!p || !p->mem || nvn_in_gpu_window((uint64_t)p->mem) || b->offset > p->size || p->size - b->offset < 4 ||
        (at & 3)) {
        rt_log("nvn: EventInitialize without CPU-visible storage (pool %p)", (const void*)p);
        c->x[0] = 0;
        return;
    }
    *e = {NVN_MAGIC_EVENT, (volatile uint32_t*)(uintptr_t)at};
    c->x[0] = 1;
}
// The word itself is left alone. Afterwards nvnEventGetValue returns 0 and nvnEventSignal ends the
// program.
NVN_PROC(nvnEventFinalize) { nvn_ptr<ev_t>(c, 0)->magic = 0; }

NVN_PROC(nvnEventGetValue)
{
    const ev_t* e = nvn_ptr<const ev_t>(c, 0);
    if (e->magic != NVN_MAGIC_EVENT || !e->val) {
        c->x[0] = 0;
        return;
    }
    // Without the knob or graphics tracing, the read costs no table lookup and no lock.
    int k = knob(K_EVENT_WAIT);
    if (k || (rt_trace & RT_TRACE_GFX)) {
        GfxBackend* b = gfx_backend();
        uint64_t f = ev_fence_of((uint64_t)(uintptr_t)e->val);
        uint64_t n = ev_reads.fetch_add(1, std::memory_order_relaxed) + 1;
        // f is 0 for a word no known submission signals, for example one signalled by the CPU
        // only.
        if (f && b->fence_done() < f) {
            ev_pending.fetch_add(1, std::memory_order_relaxed);
            if (knob_applies(k)) {
                ev_waited.fetch_add(1, std::memory_order_relaxed);
                NvnCoreAway away;
                // The result is ignored: after at most 200 ms the word is read as it stands.
                b->fence_wait(f, 200000000ull);
            }
        }
        // The reader that makes the 3000th read reports and restarts the window.
        if (n == 3000) {
            rt_log("nvn: EventGetValue: 3000 reads, %llu of an event whose submit was not done, %llu waited "
                   "(QELT_EVENT_WAIT)",
                   (unsigned long long)ev_pending.exchange(0), (unsigned long long)ev_waited.exchange(0));
            ev_reads.fetch_sub(3000, std::memory_order_relaxed);
        }
    }
    // Acquire pairs with the store in nvnEventSignal, so a thread that sees the value also sees
    // what was written before the signal.
    c->x[0] = __atomic_load_n(e->val, __ATOMIC_ACQUIRE);
}

NVN_PROC(nvnEventSignal)
{
    const ev_t* e = nvn_ptr<const ev_t>(c, 0);
    if (e->magic != NVN_MAGIC_EVENT || !e->val)
        rt_fatal("nvn: EventSignal on event %p, which is not initialized", (const void*)e);
    uint32_t mode = nvn_u32(c, 1), value = nvn_u32(c, 2);
    // Mode 1 adds to the word, and every other mode overwrites it. The add is atomic, so signals
    // from several threads are not lost.
    if (mode == 1)
        __atomic_fetch_add(e->val, value, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(e->val, value, __ATOMIC_SEQ_CST);
    // Called after the word has changed, so whoever is notified reads the new value.
    nvn_event_cpu_signal(e->val);
}
