// The GPU object guard (vk_guard.h): object lifetimes against the submission
// parts, the replay's bind cache against what each command buffer really
// holds, pushed addresses; and the development tree's check before the device.
#include <execinfo.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "platform/platform.h"

// Compares what the runtime believes with what was really recorded or finished, and ends the run
// on a mismatch. Lifetime checks compare an object's highest naming part with the part counters,
// read through a replaceable table of functions. Bind checks work from a per-thread table: begin
// and bind hooks write down what a command buffer holds, and the hit hooks compare a skipped bind
// with it. The test hooks break these rules on purpose to show that the checks fire. The script
// check before device creation stands apart and shares none of this state.
int vk_guard = -1;

namespace {

// ---- Counters ----------------------------------------------------------------------
uint64_t exec_recording(void) { return vk_hook(vk_device_hooks.exec_recording_fence); }

// Without the replay folder exec_recording answers 0, which vk_guard_use takes as not recording,
// so no use is ever raised.
const VkGuardParts real_parts = {vk_sync_part_next, vk_sync_part_done, vk_sync_fence_done, vk_sync_issued,
                                 exec_recording};
const VkGuardParts* parts = &real_parts;

std::atomic<int> test_mode{-1};
std::atomic<uint64_t> n_unknown{0};
uint32_t gpu_ok_limit_ms = 60000;

// ---- Per-thread command-buffer table -------------------------------------------------
constexpr int GCB_N = 32;
constexpr int GCB_SETS = 4;

// A set slot holds 0 for nothing bound, 1 for push descriptors, else the descriptor set's handle.
// The second index of pipe and set follows slot_of: 0 graphics, 1 compute for the first dimension.
struct GuardCb {
    VkCommandBuffer cb;
    uint64_t used;
    VkPipeline pipe[2];
    uint64_t set[2][GCB_SETS];   // 1: push descriptors
    // What is known of the slots: an entry taken over for a command buffer
    // begun before (its own entry was evicted) knows only what is bound
    // through it since.
    uint8_t known_pipe[2];
    uint8_t known_set[2][GCB_SETS];
};

thread_local GuardCb gcb[GCB_N];
thread_local uint64_t gclock;
// The pipeline last replaced by a different one, per bind point and across all command buffers of
// the thread; vk_guard_test_bind binds it again.
thread_local VkPipeline pipe_prev[2];
thread_local uint32_t test_hits, test_lookups;

int slot_of(uint32_t bp) { return bp == (uint32_t)VK_PIPELINE_BIND_POINT_COMPUTE ? 1 : 0; }

// The clock is raised before it is stored, so a touched entry never carries stamp 0, the mark of
// an unused one.
void touch(GuardCb* e) { e->used = ++gclock; }

GuardCb* find(VkCommandBuffer cb)
{
    for (GuardCb& e : gcb)
        if (e.cb == cb)
            return &e;
    return nullptr;
}

// The entry of cb, or the least recently touched one taken over for it
// (entries never used have stamp 0 and go first; the lowest index on a tie).
GuardCb* take(VkCommandBuffer cb)
{
    GuardCb* e = find(cb);
    if (!e) {
        e = &gcb[0];
        for (GuardCb& c : gcb)
            if (c.used < e->used)
                e = &c;
        // Clearing also drops the known flags: until a begin or a bind sets them, hits on this
        // entry are counted as unknown instead of being compared with stale or empty slots.
        memset(e, 0, sizeof *e);
        e->cb = cb;
    }
    touch(e);
    return e;
}

void count_unknown(void)
{
    uint64_t n = n_unknown.fetch_add(1, std::memory_order_relaxed) + 1;
    // True only for powers of two, which keeps the log short: 4 & 3 is 0 and logs, 6 & 5 is 4 and
    // does not.
    if ((n & (n - 1)) == 0)
        rt_log("vk: QELT_GPU_GUARD: %llu skipped binds in a command buffer this thread has no entry for (not "
               "checked)",
               (unsigned long long)n);
}

// Straight to standard error, allocating nothing: works in any state.
void guard_stack(void)
{
    char line[96];
    int n = snprintf(line, sizeof line, "[host] QELT_GPU_GUARD: stack of thread %u:\n", plat_thread_id());
    // snprintf returns the length it wanted, which can exceed the buffer, so the write is cut to
    // what line really holds.
    if (n > 0)
        (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    void* at[24];
    int k = backtrace(at, 24);
    backtrace_symbols_fd(at, k, 2);
}

}  // namespace

// ---- Decisions ---------------------------------------------------------------------------
int vk_guard_on_slow(void)
{
    const VkKnobText& t = vk_device_knobs().gpu_guard;
    int on = t.given() && !t.is("0");
    // The exchange hands back the former state, so when several threads decide at once only the
    // one that turned it to 1 logs.
    int was = __atomic_exchange_n(&vk_guard, on, __ATOMIC_RELAXED);
    if (on && was != on)
        rt_log("vk: QELT_GPU_GUARD: object lifetimes, bind cache and pushed addresses checked before submitting");
    return on;
}

int vk_guard_test(void)
{
    int m = test_mode.load(std::memory_order_relaxed);
    if (m >= 0)
        return m;
    const VkKnobText& t = vk_device_knobs().gpu_guard_test;
    m = t.is("bind") ? 1 : t.is("free") ? 2 : 0;
    int was = -1;
    // Only the thread whose exchange replaces -1 logs; a loser has worked out the same mode from
    // the same setting and returns it.
    if (test_mode.compare_exchange_strong(was, m, std::memory_order_relaxed) && m)
        rt_log("vk: QELT_GPU_GUARD_TEST=%s: a hazard committed on purpose", t.text.c_str());
    return m;
}

// ---- Object lifetimes ------------------------------------------------------------------
uint64_t vk_guard_use(void) { return parts->recording() ? parts->part_next() : 0; }

void vk_guard_note(uint64_t* use)
{
    uint64_t u = vk_guard_use();
    if (!u)
        return;
    std::atomic_ref<uint64_t> a(*use);
    uint64_t cur = a.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once this thread stored u or another stored
    // at least as much. With cur 5 and u 7, a rival's 8 ends it and stays.
    while (cur < u && !a.compare_exchange_weak(cur, u, std::memory_order_relaxed)) {
    }
}

void vk_guard_dead(const char* what, uint64_t handle, uint64_t lo, uint64_t use)
{
    uint64_t done = parts->part_done();
    // An object no part named has use 0 and passes at once. With use 12, done 12 passes and done
    // 11 is fatal.
    if (done >= use)
        return;
    guard_stack();
    rt_fatal("vk: QELT_GPU_GUARD: %s %#llx (guest %#llx) destroyed while submission part %llu that names it is not "
             "done (GPU at part %llu, timeline %llu done, %llu issued)",
             what, (unsigned long long)handle, (unsigned long long)lo, (unsigned long long)use,
             (unsigned long long)done, (unsigned long long)parts->fence_done(), (unsigned long long)parts->issued());
}

void vk_guard_tie(const char* what, uint64_t handle, uint64_t lo, uint64_t use, uint64_t tie_part)
{
    // Destruction waits for tie_part only, so it must not lie before the last part naming the
    // object: tie 9 with use 10 is fatal, even if the GPU has already finished part 10.
    if (tie_part >= use)
        return;
    guard_stack();
    uint64_t next = parts->part_next();
    rt_fatal("vk: QELT_GPU_GUARD: %s %#llx (guest %#llx) queued for destruction after part %llu, but part %llu names "
             "it (%llu parts submitted, GPU at part %llu; timeline %llu done, %llu issued)",
             what, (unsigned long long)handle, (unsigned long long)lo, (unsigned long long)tie_part,
             (unsigned long long)use, (unsigned long long)(next ? next - 1 : 0),
             (unsigned long long)parts->part_done(), (unsigned long long)parts->fence_done(),
             (unsigned long long)parts->issued());
}

// ---- Bind cache ---------------------------------------------------------------------------
void vk_guard_cb_begin(VkCommandBuffer cb)
{
    // After a begin the empty slots are facts, not gaps, so all are marked known: skipping a bind
    // in a fresh command buffer is then a mismatch, not an unknown.
    GuardCb* e = take(cb);
    memset(e->pipe, 0, sizeof e->pipe);
    memset(e->set, 0, sizeof e->set);
    memset(e->known_pipe, 1, sizeof e->known_pipe);
    memset(e->known_set, 1, sizeof e->known_set);
}

void vk_guard_bound_pipe(VkCommandBuffer cb, uint32_t bp, VkPipeline p)
{
    GuardCb* e = take(cb);
    int k = slot_of(bp);
    // Binding the same pipeline again is no replacement and leaves pipe_prev alone.
    if (e->pipe[k] && e->pipe[k] != p)
        pipe_prev[k] = e->pipe[k];
    e->pipe[k] = p;
    e->known_pipe[k] = 1;
}

void vk_guard_bound_sets(VkCommandBuffer cb, uint32_t bp, uint32_t first, uint32_t n, const VkDescriptorSet* s)
{
    GuardCb* e = take(cb);
    if (first >= GCB_SETS || !n)
        return;
    int k = slot_of(bp);
    // Numbers past the table are dropped: first 2 with n 4 records sets 2 and 3 only.
    for (uint32_t i = 0; i < n && first + i < GCB_SETS; i++) {
        e->set[k][first + i] = (uint64_t)s[i];
        e->known_set[k][first + i] = 1;
    }
}

void vk_guard_pushed(VkCommandBuffer cb, uint32_t bp, uint32_t set)
{
    if (set >= GCB_SETS)
        return;
    GuardCb* e = take(cb);
    e->set[slot_of(bp)][set] = 1;
    e->known_set[slot_of(bp)][set] = 1;
}

void vk_guard_pipe_hit(VkCommandBuffer cb, int kind, VkPipeline p)
{
    // find and not take: an entry made here would know nothing, and could push out one that is
    // still of use.
    GuardCb* e = find(cb);
    if (!e) {
        count_unknown();
        return;
    }
    touch(e);
    int k = kind ? 1 : 0;
    // After a takeover the slot is 0 because its content was lost, so comparing it would stop the
    // run without cause.
    if (!e->known_pipe[k]) {
        count_unknown();
        return;
    }
    if (e->pipe[k] != p)
        rt_fatal("vk: QELT_GPU_GUARD: the replay skips binding %s pipeline %#llx, but command buffer %p holds %#llx: "
                 "bound behind the bind cache (B.pipe), or the cache outlived its command buffer",
                 k ? "compute" : "graphics", (unsigned long long)p, (void*)cb, (unsigned long long)e->pipe[k]);
}

void vk_guard_set_hit(VkCommandBuffer cb, uint32_t bp, uint32_t set, VkDescriptorSet s)
{
    GuardCb* e = find(cb);
    if (!e) {
        count_unknown();
        return;
    }
    touch(e);
    if (set >= GCB_SETS)
        return;
    if (!e->known_set[slot_of(bp)][set]) {
        count_unknown();
        return;
    }
    // A null set stands for push descriptors, stored as 1 by vk_guard_pushed. A known but empty
    // slot is 0 and matches neither kind.
    uint64_t want = s ? (uint64_t)s : 1;
    uint64_t held = e->set[slot_of(bp)][set];
    if (held != want)
        rt_fatal("vk: QELT_GPU_GUARD: the replay skips binding set %u (%s %#llx), but command buffer %p holds %#llx: "
                 "something bound behind the bind cache (B.ds_bound)",
                 set, s ? "set" : "push", (unsigned long long)s, (void*)cb, (unsigned long long)held);
}

void vk_guard_address(const char* what, uint64_t addr)
{
    if (!addr)
        rt_fatal("vk: QELT_GPU_GUARD: %s pushed as a buffer device address of 0", what);
}

// ---- Hazards on purpose ------------------------------------------------------------------------
void vk_guard_test_bind(VkCommandBuffer cb, int kind)
{
    // Below 200 the call only counts; 201 means the hazard is done and keeps this thread from
    // repeating it.
    if (test_hits > 200 || ++test_hits < 200)
        return;
    // From the 200th hit on, at the first whose replaced pipeline is not the
    // one bound now: a buffer begun after the last replacement may hold that
    // very pipeline again, and binding it once more would change nothing.
    int k = kind ? 1 : 0;
    GuardCb* e = find(cb);
    if (!pipe_prev[k] || (e && e->pipe[k] == pipe_prev[k])) {
        // Back to 199, so the next skipped bind counts as the 200th and tries again.
        test_hits = 199;
        return;
    }
    test_hits = 201;
    rc_vkCmdBindPipeline(cb, k ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_prev[k]);
}

void vk_guard_test_free(uint64_t use)
{
    // Only objects named by the part still being recorded count, since that part cannot be
    // finished when the buffer is queued.
    if (!use || !parts->recording() || use != parts->part_next())
        return;
    // Tested for equality, so there is one attempt per thread: if a later step gives up, the
    // following calls do not retry.
    if (++test_lookups != 500)
        return;
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    if (vmaCreateBuffer(c->vma, &bi, &ai, &b, &a, nullptr) != VK_SUCCESS)
        return;
    rt_log("vk: QELT_GPU_GUARD_TEST=free: buffer %#llx queued for destruction with part %llu still recording",
           (unsigned long long)b, (unsigned long long)use);
    const VkDeviceHooks& h = vk_device_hooks;
    // The hazard needs all three entries; without them the buffer is destroyed directly, which is
    // fine because no command names it.
    if (!h.mem_defer_idle || !h.mem_defer_use || !h.defer_buffer) {
        vmaDestroyBuffer(c->vma, b, a);
        return;
    }
    // The idle mode and the use must be set before the buffer is queued. Both are put back to 0
    // afterwards so that they do not carry over to later deferrals.
    h.mem_defer_idle(1);
    h.mem_defer_use(use);
    h.defer_buffer(b, a);
    h.mem_defer_use(0);
    h.mem_defer_idle(0);
}

// ---- Development tree check --------------------------------------------------------------------
void vk_guard_gpu_ok(void)
{
    if (!vk_device_knobs().gpu_ok)
        return;
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe))
        return;
    char* slash = strrchr(exe, '/');
    if (!slash)
        return;
    *slash = 0;
    char path[4200];
    // A result as long as the buffer means the path was cut, and a cut path could name another
    // file, so the check is skipped.
    if (snprintf(path, sizeof path, "%s/../tools/run/gpu_ok.sh", exe) >= (int)sizeof path)
        return;
    // A missing or non-executable script is no failure: the device is then created without the
    // check.
    if (access(path, X_OK) != 0)
        return;
    rt_log("vk: running %s before the device (QELT_GPU_OK)", path);
    int r = plat_run_wait(path, gpu_ok_limit_ms);
    // Only adds the reason to the log; ending the run is left to the test for a non-zero result
    // below.
    if (r == PLAT_RUN_TIMED_OUT)
        rt_log("vk: %s still ran after %u ms: stopped", path, gpu_ok_limit_ms);
    if (r != 0)
        rt_fatal("vk: tools/run/gpu_ok.sh refuses the GPU (QELT_GPU_TAINTED_OK=1 overrides)");
}

// ---- Test seams ---------------------------------------------------------------------------------
void vk_guard_seam_parts(const VkGuardParts* p) { parts = p ? p : &real_parts; }

void vk_guard_seam_reset(void)
{
    __atomic_store_n(&vk_guard, -1, __ATOMIC_RELAXED);
    test_mode.store(-1, std::memory_order_relaxed);
    n_unknown.store(0, std::memory_order_relaxed);
    // The table, clock and test counters are thread_local, so entries of other threads survive
    // this reset.
    memset(gcb, 0, sizeof gcb);
    gclock = 0;
    memset(pipe_prev, 0, sizeof pipe_prev);
    test_hits = test_lookups = 0;
}

void vk_guard_seam_gpu_ok_limit(uint32_t ms) { gpu_ok_limit_ms = ms ? ms : 60000; }
