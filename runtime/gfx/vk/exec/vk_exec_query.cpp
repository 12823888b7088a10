// Counters, occlusion queries and conditional rendering.
//
// Counter reports are 16-byte records {value, timestamp} written into guest
// memory when the submission completes. Samples passed is measured with one
// occlusion query per counted stretch of a pass, from a ring of 4096; the
// completion thread reads the queries back, adds them up and hands the slots
// back. Conditional rendering is decided on the CPU from what is known at
// replay time, erring towards drawing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// The platform's locks are futex words a race checker cannot see: each hold
// of the pending lock is announced to it, and so is the hand-over of a
// query slot from the completion thread back to the replay.
#define Q_HG_ACQUIRED(m) ((void)(m))   // the platform's lock tells the checker itself
#define Q_HG_RELEASED(m) ((void)(m))
#define Q_HG_ATOMIC(p, n) ANNOTATE_BENIGN_RACE_SIZED(p, n, "atomic")
#define Q_HG_PUBLISH(p) ANNOTATE_HAPPENS_BEFORE(p)
#define Q_HG_SEEN(p) ANNOTATE_HAPPENS_AFTER(p)
#else
#define Q_HG_ACQUIRED(m) ((void)(m))
#define Q_HG_RELEASED(m) ((void)(m))
#define Q_HG_ATOMIC(p, n) ((void)(p))
#define Q_HG_PUBLISH(p) ((void)(p))
#define Q_HG_SEEN(p) ((void)(p))
#endif


int vk_cond_trace;         // evaluations still to be logged: QELT_COND_TRACE, read at the first one
int vk_exec_oq_counting;   // the game counts samples (the replaying thread)

namespace {

// Slot numbers come from a free-running uint32_t taken modulo this count. Because 4096 divides
// 2^32, the sequence stays continuous when the counter wraps; PENDING, at 256, relies on the same
// property.
constexpr uint32_t OQ_SLOTS = 4096;
constexpr uint32_t PENDING = 256;

// ---- Occlusion query state (the replaying thread, except the busy bytes) ---------------
int oq_state;                   // 0 not tried, 1 ready, -1 unavailable
VkQueryPool oq_pool;
VkQueryControlFlags oq_flags;
std::atomic<uint8_t> oq_busy[OQ_SLOTS];   // cleared by the completion thread
uint32_t oq_next;
int oq_open = -1;
// Slots closed since the last segment was handed over. oq_segment copies them out and sets the
// count to zero, but keeps the buffer for the next segment.
uint32_t* oq_seg;
uint32_t oq_nseg, oq_capseg;
int oq_reported, oq_keep, oq_lost;
// Correct only if segments complete in the order they were recorded, since a reset segment zeroes
// what the earlier ones added.
uint64_t oq_count;              // the completion thread's running total
std::atomic<int> oq_unavail_logged;

// One stretch between two reports or resets. oq_segment allocates it with its slot list in the
// same block, and oq_cb frees it.
struct OqSegment {
    uint64_t addr;              // 0: no report
    int reset, lost;
    uint32_t n;
    uint32_t q[];
};

// ---- Reports -------------------------------------------------------------------------------
struct ReportGroup {
    // Shared by the timestamp reports of one fence. last is the largest timestamp among them and
    // refs counts the callbacks still to run; the one that brings it to zero frees the group.
    uint64_t fence, last;
    uint32_t refs;
};
// ts is the timestamp found in the record at replay, kept so that the callback can tell whether
// the record was rewritten since. g stays null when the timestamp is not to be moved.
struct ReportCb {
    uint64_t addr, ts;
    ReportGroup* g;
};
struct Pending {
    uint64_t addr, fence;
    int32_t samples, reserved;
};
PlatMutex pending_lock;         // the ring and the report groups
Pending pending[PENDING];
uint32_t pending_head;
ReportGroup* group_cur;
std::atomic<int> gpu_end_said{0};   // the REPORT_GPU_END line is logged

// ---- Planned decisions of the chunk the thread records --------------------------------------
thread_local const VkCondPlanned* cond_use;
// cond_at only moves forward, so planned entries have to be listed in the order in which their ops
// are recorded.
thread_local int cond_nuse, cond_at;

void plock(void)
{
    plat_mutex_lock(&pending_lock);
    Q_HG_ACQUIRED(&pending_lock);
}
void punlock(void)
{
    Q_HG_RELEASED(&pending_lock);
    plat_mutex_unlock(&pending_lock);
}

// The busy bytes are atomics: told to the race checker before any thread runs.
struct HgBusy {
    HgBusy() { Q_HG_ATOMIC(oq_busy, sizeof oq_busy); }
} hg_busy;

void count(int cls, int use, uint64_t bytes)
{
    vk_mem_count(cls, use, bytes);
}

int gpu_end(void)
{
    const int m = vk_exec_knobs().report_gpu_end;
    // The plain load spares later calls the atomic write; the exchange lets just one thread log
    // when several get here first.
    if (!gpu_end_said.load(std::memory_order_relaxed) && !gpu_end_said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: timestamp reports moved to their GPU end at the fence %s (QELT_REPORT_GPU_END)",
               m == 2 ? "in the B blocks" : m ? "on" : "off");
    return m;
}

// ---- The query pool --------------------------------------------------------------------------
void oq_ready(void)
{
    if (oq_state)
        return;
    // Set before the checks so that each early return leaves the queries marked unavailable, and
    // later calls do not try again until shutdown puts the state back to 0.
    oq_state = -1;
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    // Slots are reset from the CPU in oq_cb, outside any command buffer, which is what this
    // feature permits.
    if (!f12.hostQueryReset) {
        rt_log("vk: no hostQueryReset: samples-passed counters report 0");
        return;
    }
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = OQ_SLOTS;
    VkResult r = vkCreateQueryPool(c->device, &ci, nullptr, &oq_pool);
    if (r != VK_SUCCESS) {
        oq_pool = VK_NULL_HANDLE;
        rt_log("vk: occlusion query pool creation failed (%d): samples-passed counters report 0", (int)r);
        return;
    }
    // A query has to be reset before its first use; after this, oq_cb resets each slot as it reads
    // it.
    vkResetQueryPool(c->device, oq_pool, 0, OQ_SLOTS);
    // Without the precise bit the result may be any non-zero number when samples pass, which still
    // separates visible from hidden.
    oq_flags = f2.features.occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    oq_state = 1;
}

void oq_close(VkExec* ex)
{
    // With no query open this does nothing, so the pass end and oq_segment can both call it
    // without checking. A query begun inside a render pass must also end inside it, so the close
    // has to come before the pass is ended.
    if (oq_open < 0)
        return;
    rc_vkCmdEndQuery(ex->cb, oq_pool, (uint32_t)oq_open);
    ex->recorded++;
    if (oq_nseg == oq_capseg) {
        uint32_t cap = oq_capseg ? oq_capseg * 2 : 64;
        uint32_t* s = (uint32_t*)realloc(oq_seg, cap * sizeof *s);
        if (!s)
            rt_fatal("vk: out of memory");
        oq_seg = s;
        oq_capseg = cap;
    }
    oq_seg[oq_nseg++] = (uint32_t)oq_open;
    oq_open = -1;
}

void oq_cb(void* arg)
{
    OqSegment* s = (OqSegment*)arg;
    VkCtx* c = vk_ctx();
    uint64_t sum = 0;
    // Neighbouring slots are fetched in one call of up to 64. A run stops at a gap in the numbers
    // or at the end of the pool: slots 4094, 4095, 0, 1 are read as two runs of two.
    for (uint32_t i = 0; i < s->n;) {
        uint32_t first = s->q[i], n = 1;
        while (i + n < s->n && n < 64 && s->q[i + n] == first + n && first + n < OQ_SLOTS)
            n++;
        uint64_t res[64][2];
        // Each row is {samples, availability}. Zeroing them makes a row that nothing fills in
        // count as unavailable below.
        memset(res, 0, sizeof res);
        if (c) {
            VkResult r = vkGetQueryPoolResults(c->device, oq_pool, first, n, sizeof res, res, 16,
                                               VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
            // VK_NOT_READY is not an error here, because the availability word tells for each slot
            // whether its value can be used.
            if (r != VK_SUCCESS && r != VK_NOT_READY)
                rt_fatal("vk: occlusion query results failed (%d)", (int)r);
            vkResetQueryPool(c->device, oq_pool, first, n);
        }
        for (uint32_t k = 0; k < n; k++) {
            if (res[k][1])
                sum += res[k][0];
            else {
                // One sample is enough to make the total non-zero, so a condition comparing it
                // with zero does not hide the object.
                sum += 1;
                if (!oq_unavail_logged.exchange(1))
                    rt_log("vk: occlusion query slot %u not available after its fence, counted as visible",
                           first + k);
            }
        }
        // Comes after the pool reset: once the busy byte is clear, the replaying thread may begin
        // a new query in the slot.
        vk_exec_oq_release(s->q + i, n);
        i += n;
    }
    // The sum of a reset segment is dropped, as its samples were drawn before the reset; its
    // queries are still read so that their slots return to the ring.
    if (s->reset)
        oq_count = 0;
    else {
        oq_count += sum;
        // Draws that got no slot could have been visible, so a total of zero is raised to 1. A
        // non-zero total is left alone.
        if (!oq_count && s->lost)
            oq_count = 1;
    }
    if (s->addr) {
        NVNcounterData d{oq_count, rt_ticks()};
        memcpy((void*)(uintptr_t)s->addr, &d, sizeof d);
        mem_mark(s->addr, sizeof d);
    }
    free(s);
}

// Hands the closed slots since the last report or reset to the completion thread.
void oq_segment(VkExec* ex, uint64_t addr, int reset)
{
    // The open query has to end first, so that the draws recorded so far belong to this segment
    // and later ones start a new slot.
    oq_close(ex);
    OqSegment* s = (OqSegment*)malloc(sizeof(OqSegment) + (size_t)oq_nseg * sizeof(uint32_t));
    if (!s)
        rt_fatal("vk: out of memory");
    s->addr = addr;
    s->reset = reset;
    s->lost = oq_lost;
    s->n = oq_nseg;
    if (oq_nseg)
        memcpy(s->q, oq_seg, (size_t)oq_nseg * sizeof(uint32_t));
    oq_nseg = 0;
    oq_lost = 0;
    vk_completion_add(ex->fence, oq_cb, s);
}

void report_rule(void)
{
    // The first report after a reset turns counting off, so the draws that follow cost no query
    // until reset_counter turns it on again. A second report without a reset sets oq_keep, which
    // holds until shutdown and stops reports from turning counting off.
    if (oq_reported && !oq_keep) {
        oq_keep = 1;
        rt_log("vk: samples passed reported twice without a reset: counting every draw from now on");
    }
    oq_reported = 1;
    if (!oq_keep)
        vk_exec_oq_counting = 0;
}

void counter_cb(void* arg)
{
    ReportCb* r = (ReportCb*)arg;
    // When records are not written at submit, the whole record is written here, with a value of 0.
    // Otherwise it is already in memory, and at most its timestamp is moved.
    if (!gfx_frontend()->report_at_submit()) {
        NVNcounterData d{0, rt_ticks()};
        memcpy((void*)(uintptr_t)r->addr, &d, sizeof d);
        mem_mark(r->addr, sizeof d);
    } else if (r->g) {
        ReportGroup* g = r->g;
        uint64_t now = rt_ticks();
        plock();
        int last_one = --g->refs == 0;
        // The replay must not join a group that is about to be freed, so the pointer is dropped
        // under the same lock that report_counter joins under.
        if (last_one && group_cur == g)
            group_cur = nullptr;
        uint64_t ts;
        memcpy(&ts, (const void*)(uintptr_t)(r->addr + 8), 8);
        // The group is shifted so that its latest report lands on now and the others keep their
        // distance: with reports at 100 and 140 and now at 200, they become 160 and 200. A record
        // whose timestamp differs from the one seen at replay has been written again and is left
        // as it is.
        if (now > g->last && ts == r->ts && rt_knob_now(gpu_end())) {
            ts = now + r->ts - g->last;
            memcpy((void*)(uintptr_t)(r->addr + 8), &ts, 8);
            mem_mark(r->addr + 8, 8);
        }
        punlock();
        if (last_one)
            free(g);
    }
    free(r);
}

void report_counter(VkExec* ex, const p_report_counter* p)
{
    if (xfer_again_on)
        return;
    if (p->type == 1)
        oq_ready();
    int samples = p->type == 1 && oq_state == 1;
    // No record is written for an address in the GPU window. A samples report still closes its
    // segment, with address 0, so that its samples enter the running total.
    if (nvn_in_gpu_window(p->addr)) {
        if (samples) {
            oq_segment(ex, 0, 0);
            report_rule();
        }
        return;
    }
    VkMemSpan sp;
    if (!vk_mem_resolve(p->addr, 16, &sp) || sp.avail < 16)
        rt_fatal("vk: counter report at %#llx is in no memory pool", (unsigned long long)p->addr);
    count(sp.cls, 6, 16);
    if (samples) {
        oq_segment(ex, p->addr, 0);
        report_rule();
        vk_exec_pending_add(p->addr, ex->fence, 1);
        return;
    }
    ReportCb* r = (ReportCb*)malloc(sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory");
    *r = {p->addr, 0, nullptr};
    plock();
    if (gfx_frontend()->report_at_submit() && gpu_end()) {
        uint64_t ts;
        memcpy(&ts, (const void*)(uintptr_t)(p->addr + 8), 8);
        // A record whose timestamp is still zero joins no group, so its callback leaves it
        // untouched.
        if (ts) {
            // Replacing the pointer does not leak the old group: it still has callbacks due, and
            // the last of them frees it.
            if (!group_cur || group_cur->fence != ex->fence) {
                group_cur = (ReportGroup*)calloc(1, sizeof(ReportGroup));
                if (!group_cur)
                    rt_fatal("vk: out of memory");
                group_cur->fence = ex->fence;
            }
            r->ts = ts;
            r->g = group_cur;
            group_cur->refs++;
            if (ts > group_cur->last)
                group_cur->last = ts;
        }
    }
    vk_completion_add(ex->fence, counter_cb, r);
    Pending& e = pending[pending_head++ % PENDING];
    // Marked as not a samples report: the value word of such a record is taken as 0, so conditions
    // can be decided before the fence completes.
    e = {p->addr, ex->fence, 0, 0};
    punlock();
}

void reset_counter(VkExec* ex, const p_reset_counter* p)
{
    if (p->type != 1)
        return;
    oq_ready();
    if (oq_state != 1)
        return;
    // The reset travels as a segment of its own, so the total is zeroed on the completion thread
    // after the earlier segments and not at once.
    oq_segment(ex, 0, 1);
    vk_exec_oq_counting = 1;
    oq_reported = 0;
}

// The state of one report record: 0 unreadable, 1 known (*v), 2 unknown
// (a samples-passed report of a submission still in flight).
int record_state(uint64_t addr, uint64_t* v)
{
    *v = 0;
    // A pending report that is not a samples one returns 1 here with *v still 0, without reading
    // guest memory.
    int st = vk_exec_pending_state(addr, vk_sync_fence_done());
    if (st)
        return st;
    VkMemSpan sp;
    if (nvn_in_gpu_window(addr) || !vk_mem_resolve(addr, 8, &sp) || sp.avail < 8)
        return 0;
    memcpy(v, (const void*)(uintptr_t)addr, 8);
    count(sp.cls, 7, 8);
    return 1;
}

int cond_decide(int mode, int s0, int s1, uint64_t v0, uint64_t v1)
{
    // Unless both values are known, the answer is to draw.
    if (s0 != 1 || s1 != 1)
        return 1;
    // Mode 0 draws when the values are equal, any other mode when they differ: with 5 and 0, mode
    // 0 skips and the others draw.
    return (v0 != v1) ^ (mode == 0);
}

int cond_eval(const p_render_cond* p)
{
    uint64_t v0, v1;
    // The two records compared lie next to each other, 16 bytes apart.
    int s0 = record_state(p->addr, &v0), s1 = record_state(p->addr + 16, &v1);
    int draw;
    if (!s0 || !s1) {
        xfer_warn_once(2, "conditional render counters at %#llx are not readable: rendering",
                       (unsigned long long)p->addr);
        draw = 1;
    } else
        draw = cond_decide(p->mode, s0, s1, v0, v1);
    static std::atomic<int> trace_read;
    std::atomic_ref<int> trace_left(vk_cond_trace);
    if (!trace_read.exchange(1))
        trace_left.store(vk_exec_knobs().cond_trace, std::memory_order_relaxed);
    // The second test settles ties: if two threads both see 1 left, the first subtraction returns
    // 1 and logs, the other returns 0 and does not.
    if (trace_left.load(std::memory_order_relaxed) > 0 && trace_left.fetch_sub(1, std::memory_order_relaxed) > 0)
        rt_log("cond: f%llu addr %#llx mode %d words %d %d x %llu y %llu -> %s",
               (unsigned long long)gfx_counters.frames.load(), (unsigned long long)p->addr, p->mode, s0, s1,
               (unsigned long long)v0, (unsigned long long)v1, draw ? "render" : "skip");
    return draw;
}

void render_cond(VkExec* ex, const p_render_cond* p, int planned)
{
    ex->render_cond = *p;
    ex->has_render_cond = 1;
    // Entries are matched by payload address, and those passed over are used up. A missing entry,
    // or one with a negative decision, falls through to an evaluation from the current state.
    while (planned && cond_at < cond_nuse) {
        const VkCondPlanned& e = cond_use[cond_at++];
        if (e.op != p)
            continue;
        if (e.on >= 0) {
            ex->render_disabled = !e.on;
            return;
        }
        break;
    }
    ex->render_disabled = !cond_eval(p);
}

}  // namespace

// ---- The pending-report ring -----------------------------------------------------------------
void vk_exec_pending_add(uint64_t addr, uint64_t fence, int samples)
{
    plock();
    pending[pending_head++ % PENDING] = {addr, fence, samples ? 1 : 0, 0};
    punlock();
}

int vk_exec_pending_state(uint64_t addr, uint64_t done)
{
    int st = 0;
    plock();
    for (uint32_t i = 0; i < PENDING; i++) {
        // Searched from the newest entry back, so that the latest report to an address decides.
        // With pending_head at 0 the unsigned subtraction wraps and the search starts at slot 255.
        const Pending& e = pending[(pending_head - 1 - i) % PENDING];
        if (e.addr == addr && e.fence > done) {
            st = e.samples ? 2 : 1;
            break;
        }
    }
    punlock();
    return st;
}

// ---- Query slots ---------------------------------------------------------------------------
int vk_exec_oq_take(void)
{
    uint32_t slot = oq_next % OQ_SLOTS;
    // Only the next slot in ring order is tried, and oq_next stays put on failure, so the same
    // slot is tried again next time. The acquire pairs with the release in vk_exec_oq_release,
    // making the pool reset visible before the slot is reused.
    if (oq_busy[slot].load(std::memory_order_acquire))
        return -1;
    Q_HG_SEEN(&oq_busy[slot]);
    oq_busy[slot].store(1, std::memory_order_relaxed);
    oq_next++;
    return (int)slot;
}

void vk_exec_oq_release(const uint32_t* slots, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        Q_HG_PUBLISH(&oq_busy[slots[i] % OQ_SLOTS]);
        oq_busy[slots[i] % OQ_SLOTS].store(0, std::memory_order_release);
    }
}

void vk_exec_oq_take_draw(VkExec* ex)
{
    // One query covers all draws until the pass ends or a report or reset closes it, so only the
    // first counted draw of a stretch takes a slot.
    if (!vk_exec_oq_counting || oq_open >= 0 || oq_state != 1)
        return;
    int slot = vk_exec_oq_take();
    if (slot < 0) {
        xfer_warn_once(6, "occlusion query ring full: draws left uncounted");
        // Carried by the next segment to oq_cb, which then will not report a total of zero.
        oq_lost = 1;
        return;
    }
    rc_vkCmdBeginQuery(ex->cb, oq_pool, (uint32_t)slot, oq_flags);
    ex->recorded++;
    oq_open = slot;
}

void vk_exec_oq_pass_end(VkExec* ex) { oq_close(ex); }

int vk_exec_oq_busy(void) { return oq_open >= 0 || oq_nseg > 0 || vk_exec_oq_counting; }

// Bit 0 says that samples are counted, bit 1 that a query is open: 3 means both.
int vk_exec_oq_state(void) { return vk_exec_oq_counting + (oq_open >= 0 ? 2 : 0); }

int vk_exec_xfer_state(VkExec* ex, uint32_t op, const void* payload)
{
    if (op == OP_RENDER_COND) {
        // Passes planned as 0, so the condition is evaluated now and the thread's planned list is
        // not advanced.
        render_cond(ex, (const p_render_cond*)payload, 0);
        return 1;
    }
    if (op == OP_RENDER_ENABLE) {
        ex->render_disabled = ((const p_flag*)payload)->value == 0;
        return 1;
    }
    return 0;
}

void vk_exec_query_op(VkExec* ex, uint32_t op, const void* payload)
{
    switch (op) {
    case OP_REPORT_COUNTER:
        report_counter(ex, (const p_report_counter*)payload);
        break;
    case OP_RESET_COUNTER:
        reset_counter(ex, (const p_reset_counter*)payload);
        break;
    case OP_RENDER_ENABLE:
        ex->render_disabled = ((const p_flag*)payload)->value == 0;
        break;
    case OP_RENDER_COND:
        render_cond(ex, (const p_render_cond*)payload, 1);
        break;
    default:
        rt_fatal("vk: op %s is not a transfer", nvn_op_name(op));
    }
}

// Returns 1 to draw, 0 to skip and -1 when the op has no decision. Reports are noted in the plan
// as they go by, so that a later condition in it sees them before they are replayed.
int vk_exec_cond_plan(VkCondPlan* plan, uint32_t op, const void* payload)
{
    if (op == OP_REPORT_COUNTER) {
        const p_report_counter* p = (const p_report_counter*)payload;
        VkMemSpan sp;
        if (nvn_in_gpu_window(p->addr) || !vk_mem_resolve(p->addr, 16, &sp))
            return -1;
        // A full plan forgets its oldest report: entries 1 to 255 move down by one and the new one
        // goes in at 255.
        if (plan->n >= 256) {
            memmove(plan->addr, plan->addr + 1, 255 * sizeof plan->addr[0]);
            memmove(plan->unknown, plan->unknown + 1, 255);
            plan->n = 255;
        }
        plan->addr[plan->n] = p->addr;
        plan->unknown[plan->n] = p->type == 1;
        plan->n++;
        return -1;
    }
    if (op != OP_RENDER_COND)
        return -1;
    const p_render_cond* p = (const p_render_cond*)payload;
    int st[2];
    uint64_t v[2];
    for (int k = 0; k < 2; k++) {
        uint64_t a = p->addr + 16ull * k;
        int i = plan->n;
        // Runs from the newest report back and leaves i at the match, or at -1 when there is none.
        while (i-- > 0 && plan->addr[i] != a) {
        }
        if (i >= 0) {
            // A planned samples report is unknown; any other kind is known to carry the value 0.
            st[k] = plan->unknown[i] ? 2 : 1;
            v[k] = 0;
        } else
            st[k] = record_state(a, &v[k]);
    }
    return cond_decide(p->mode, st[0], st[1], v[0], v[1]);
}

void vk_exec_cond_use(const VkCondPlanned* list, int n)
{
    // The list is borrowed, not copied, so it has to stay valid while this thread records the
    // chunk.
    cond_use = list;
    cond_nuse = list ? n : 0;
    cond_at = 0;
}

void vk_exec_xfer_shutdown(void)
{
    VkCtx* c = vk_ctx();
    // Vulkan requires all submitted work that uses the pool to have completed before it is
    // destroyed.
    if (oq_pool && c)
        vkDestroyQueryPool(c->device, oq_pool, nullptr);
    oq_pool = VK_NULL_HANDLE;
    // Back to untried, so the next samples report or reset creates a new pool.
    oq_state = 0;
    oq_flags = 0;
    for (auto& b : oq_busy)
        b.store(0, std::memory_order_relaxed);
    oq_next = 0;
    oq_open = -1;
    free(oq_seg);
    oq_seg = nullptr;
    oq_nseg = oq_capseg = 0;
    vk_exec_oq_counting = oq_reported = oq_keep = oq_lost = 0;
    oq_count = 0;
    plock();
    memset(pending, 0, sizeof pending);
    pending_head = 0;
    group_cur = nullptr;   // its reports free it when they complete
    punlock();
}
