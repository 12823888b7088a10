// The replay entry, the walk of the op stream and the op dispatch: one
// submission's command handles become commands in the command buffer that
// submission began (and in the further ones that splits make).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <x86intrin.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "platform/platform.h"

// Diagnostics hooks, present once those tools are linked in.

VkExec exec_serial;
// Set while vk_exec_record runs its ops and ends the last pass, null otherwise;
// vk_exec_recording_fence reads it.
constinit thread_local VkExec* x_cur;
constinit thread_local VkExec* x_here_ex;
// Position of the op being replayed within its submission. Reset to 0 per submission and raised at
// the start of vk_exec_op, so the first dispatched op is 1; END, JUMP, CALL and BEGIN do not count
// in walk.
constinit thread_local uint64_t x_pos;
// Timing slot a draw handler picked in place of its op number, 0 for none. walk takes it and
// clears it when op timing is on.
constinit thread_local int op_hit;

// When set, it replaces vk_exec_record entirely, before any recording state is touched.
int (*vk_exec_record_seam)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);
// Ticks and counts by slot: op numbers index the low part, the SLOT_ values the rest.
uint64_t op_tsc[OP_TIMING_SLOTS], op_cnt[OP_TIMING_SLOTS];

namespace {

constexpr int CALL_DEPTH_MAX = 8;
// The op numbers run from 0 to 51, so these extra slots start right behind them. A new op would
// land on SLOT_START unless the slots move up too.
constexpr int SLOT_START = 52, SLOT_SPLIT = 53, SLOT_END = 54, SLOT_REUSED = 55, SLOT_CAPTURED = 56;

int x_made;                       // exec_serial has its first-submission defaults
uint64_t op_sub;                  // submission number of the op dump
int op_timing = -1;               // -1 until the first walk
FILE* op_dump;
int pt_on;                        // pass timing, read once per submission

thread_local uint32_t skip_k;     // the draw-skip measurement's counter

int pt_active(void) { return pt_on; }

[[gnu::always_inline]] inline int exec_op(VkExec* ex, uint32_t op, const void* pl);

int dump_armed(void) { return vk_dump_armed.load(std::memory_order_relaxed); }

// Draw-skip measurement (knob DRAW_SKIP_CEIL): percentage of DRAW and
// DRAW_IDX left out, 0 when off; logged at the first ask when on.
[[gnu::noinline]] int skip_pct_on(const VkExecKnobs& k)
{
    static std::atomic<int> said{0};
    int pct = k.draw_skip_pct < 0 ? 0 : k.draw_skip_pct;
    if (!said.load(std::memory_order_relaxed) && !said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: %d%% of draws skipped (QELT_DRAW_SKIP_CEIL, a measurement)", pct);
    return pct;
}

inline int skip_pct(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    return k.draw_skip_ceil ? skip_pct_on(k) : 0;
}

// Task/mesh drawing: the device draws them or the compute emulation does, and
// QELT_MESH (when set) agrees. Decided once.
int mesh_on(void)
{
    static int on = -1;
    if (on < 0) {
        VkCtx* c = vk_ctx();
        // The knob can only take mesh drawing away: it is looked at when the device or the
        // emulation can already draw, and a negative value means unset.
        int can = (c && c->has_mesh) || vk_mesh_cs_on();
        if (const int want = vk_exec_knobs().mesh; can && want >= 0)
            can = want;
        on = can;
    }
    return on;
}

// The op dump of the op timing: QELT_OP_DUMP from the process environment
// only, so that no settings file can name a file to be overwritten.
void op_timing_init(void)
{
    op_timing = (rt_trace & RT_TRACE_DRAW) ? 1 : 0;
    if (!op_timing)
        return;
    const char* path = vk_exec_knobs().op_dump;
    if (!path[0])
        return;
    // If the file cannot be opened, timing goes on without a dump, since walk tests op_dump before
    // it writes.
    op_dump = fopen(path, "w");
    if (!op_dump)
        rt_log("vk_exec: QELT_OP_DUMP: cannot write %s", path);
}

// The calling thread's system CPU time, ns (0 when it cannot be read).
uint64_t thread_sys_ns(void)
{
    // Only kernel time counts here, not user time: 2 s and 5 us give 2000005000 ns.
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0)
        return 0;
    return (uint64_t)ru.ru_stime.tv_sec * 1000000000ull + (uint64_t)ru.ru_stime.tv_usec * 1000ull;
}

// The specialisation ceiling's knob mode (SPEC_CEIL); it needs the GPU
// simulation, since a submission left unwalked submits empty command buffers.
int spec_ceil_mode(void)
{
    const int mode = vk_exec_knobs().spec_ceil;
    if (mode && !vk_sim_on())
        rt_fatal("vk: QELT_SPEC_CEIL needs QELT_GPU_SIM (it would submit empty command buffers)");
    return mode;
}

void book(int slot, uint64_t ticks)
{
    op_tsc[slot] += ticks;
    op_cnt[slot]++;
}

[[gnu::always_inline]] inline int op_draw(VkExec* ex, uint32_t op, const void* pl);
[[gnu::always_inline]] inline int op_bind(VkExec* ex, uint32_t op, const void* pl);

void walk(uint64_t h, int depth);

// The draws and the binding ops, most of a stream, straight to their
// handlers, the op count moved first: the handler's answer (1 for a draw),
// -1 and nothing done for any other op. None of them is a transfer op or
// needs marks around it (checked below).
[[gnu::always_inline]] inline int direct_op(VkExec* ex, uint32_t op, const void* pl)
{
    switch (op) {
    case OP_DRAW:
    case OP_DRAW_IDX:
        x_pos++;
        return op_draw(ex, op, pl);
    // The two binds of nearly every draw, each with its op known here.
    case OP_BIND_UBO:
        x_pos++;
        return op_bind(ex, OP_BIND_UBO, pl);
    case OP_BIND_TEX:
        x_pos++;
        return op_bind(ex, OP_BIND_TEX, pl);
    case OP_BIND_PROGRAM:
    case OP_BIND_STATE:
    case OP_BIND_VATTR:
    case OP_BIND_VSTREAM:
    case OP_BIND_VBUF:
    case OP_BIND_SSBO:
    case OP_BIND_SAMP:
    case OP_BIND_IMG:
    case OP_PUSH_CONST:
        x_pos++;
        return op_bind(ex, op, pl);
    default:
        return -1;
    }
}

// The ops of nearly every draw without op timing or pass timing: direct_op
// from the walk, one switch in all, the draws followed by the split check.
// 0 for any other op (nothing done).
[[gnu::always_inline]] inline int plain_op(uint32_t op, const void* pl)
{
    const int drew = direct_op(&exec_serial, op, pl);
    if (drew < 0)
        return 0;
    if (drew && ++split_draws >= split_threshold())
        maybe_split(&exec_serial);
    return 1;
}

// Walks the ops of one command handle into exec_serial (depth: CALLs above
// it). PLAIN: neither op timing nor pass timing is on (both stay as they are
// for the whole submission).
template <bool PLAIN>
void walk_ops(const uint8_t* p, int depth)
{
    const int timing = PLAIN ? 0 : op_timing;
    for (;;) {
        op_hdr r;
        memcpy(&r, p, sizeof r);
        if (r.size < 8 || (r.size & 7) || r.op >= OP_COUNT)
            break;
        if constexpr (PLAIN) {
            if (plain_op(r.op, p + sizeof r)) {
                p += r.size;
                continue;
            }
        }
        uint64_t t0 = 0;
        int drew = 0;
        switch (r.op) {
        case OP_END:
            return;
        case OP_JUMP: {
            if (r.size < 8 + sizeof(p_jump))
                goto corrupt;
            p_jump j;
            memcpy(&j, p + sizeof r, sizeof j);
            p = (const uint8_t*)(uintptr_t)j.target;
            continue;
        }
        case OP_CALL: {
            if (r.size < 8 + sizeof(p_jump))
                goto corrupt;
            if (depth >= CALL_DEPTH_MAX)
                rt_fatal("vk: command buffer calls nested deeper than %d", CALL_DEPTH_MAX);
            p_jump j;
            memcpy(&j, p + sizeof r, sizeof j);
            walk(j.target, depth + 1);
            p += r.size;
            continue;
        }
        case OP_BEGIN:
            if (timing)
                t0 = __rdtsc();
            break;
        default:
            if (timing)
                t0 = __rdtsc();
            // Without pass timing no op needs the marks around it.
            drew = pt_on ? vk_exec_op(&exec_serial, (const op_hdr*)p) : exec_op(&exec_serial, r.op, p + sizeof r);
            break;
        }
        if (timing) {
            uint64_t dt = __rdtsc() - t0;
            int slot = op_hit ? op_hit : (int)r.op;
            op_hit = 0;
            book(slot, dt);
            if (op_dump && drew)
                fprintf(op_dump, "%llu %llu %d %llu\n", (unsigned long long)op_sub, (unsigned long long)x_pos, slot,
                        (unsigned long long)dt);
        }
        if (drew && ++split_draws >= split_threshold()) {
            uint64_t s0 = timing ? __rdtsc() : 0;
            maybe_split(&exec_serial);
            if (timing)
                book(SLOT_SPLIT, __rdtsc() - s0);
        }
        p += r.size;
    }
corrupt:
    op_hdr r;
    memcpy(&r, p, sizeof r);
    gfx_frontend()->copy_explain((uint64_t)(uintptr_t)p);
    rt_fatal("vk: corrupt command record at %p: op %u size %u", (const void*)p, r.op, r.size);
}

void walk(uint64_t h, int depth)
{
    if (op_timing < 0)
        op_timing_init();
    const uint8_t* p = (const uint8_t*)(uintptr_t)h;
    if (!op_timing && !pt_on)
        walk_ops<true>(p, depth);
    else
        walk_ops<false>(p, depth);
}

// The first submission's defaults of exec_serial.
void x_make(void)
{
    // Runs once per process. Later submissions reset only the fields listed in vk_exec_record, so
    // state such as viewports, scissor, stencil and pools carries over from one submission to the
    // next.
    memset(&exec_serial, 0, sizeof exec_serial);
    exec_serial.st_vmask[0] = exec_serial.st_vmask[1] = 0xff;
    exec_serial.st_wmask[0] = exec_serial.st_wmask[1] = 0xff;
    exec_serial.depth_range[0] = 0.0f;
    exec_serial.depth_range[1] = 1.0f;
    vk_pipe_state_defaults(&exec_serial.pipe);
    exec_serial.barrier_at = exec_serial.last_dispatch = exec_serial.clear_run_at = -1;
    vk_dump_init();
    vk_rtstats_init();
    x_made = 1;
}

// The ops that end a deferred depth clear: transfers and queries.
constexpr int is_xfer_op(uint32_t op)
{
    const NvnOpClass c = nvn_op_class(op);
    return c == NvnOpClass::transfer || c == NvnOpClass::query;
}

}  // namespace

// Records one submission: resets the per-command-buffer state, opens the per-submission services,
// replays the handles in parallel or through walk, then closes the pass and the services. It works
// on the shared exec_serial without a lock, so two calls must not overlap.
int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence)
{
    if (vk_exec_record_seam)
        return vk_exec_record_seam(cb, handles, n, fence);

    uint64_t t_start = plat_now_ns();
    const int sd = vk_exec_sd_read();
    const uint64_t sys0 = sd ? thread_sys_ns() : 0;
    uint64_t sd_begin = 0, sd_end = 0;
    // draws_seen runs on across submissions, so the difference at the end gives this submission's
    // draws.
    uint64_t seen0 = vk_exec_frame_cur->draws_seen;
    if (!x_made)
        x_make();
    vk_exec_draw_thread();
    ph_new_cb();

    exec_serial.cb = cb;
    exec_serial.fence = fence;
    exec_serial.recorded = 0;
    exec_serial.in_pass = 0;
    // A new Vulkan command buffer inherits no dynamic state, so all of it has to be recorded again
    // even if no value changed.
    exec_serial.dirty = VK_EXEC_DIRTY_ALL;
    // Needed here because op_set_rt clears this only when the targets differ, and a new submission
    // may set the same ones again.
    exec_serial.rt_resolved = 0;
    exec_serial.nviews = 0;
    exec_serial.cap_views = 0;
    exec_serial.barrier_at = exec_serial.last_dispatch = exec_serial.clear_run_at = -1;
    exec_serial.nfbl = 0;
    exec_serial.dopt_img = 0;
    // A deferred clear left pending by the submission before is not carried into this one.
    if (x_clears.img && x_clears.pending)
        dc_drop("a new submission");

    vk_exec_frame_cur->submits++;
    op_sub++;
    part_start = 0;
    split_draws = 0;
    part_first = 1;
    part_t0 = t_start;

    x_here_ex = x_cur = &exec_serial;
    x_pos = 0;
    vk_exec_queues_reset(&exec_queues);

    uint64_t t0 = op_timing > 0 ? __rdtsc() : 0;
    // The begin calls here and the end calls after the walk hang on the same n > 0 test, so they
    // stay paired and an empty submission runs neither.
    if (n > 0) {
        if (rec_diff_on > 0)
            rec_diff_begin();
        ru_submission(&exec_serial);
        uint64_t d0 = sd ? plat_now_ns() : 0;
        vk_mem_mirror_begin();
        vk_usnap_begin(handles, n, fence);
        if (sd)
            sd_begin = plat_now_ns() - d0;
    }
    // Read once so that the begin and end marks of this submission agree even if the setting
    // changes in between.
    pt_on = vk_pt_on();
    if (pt_on && n > 0)
        vk_pt_submit_begin(cb);
    // The test is > 0 because op_timing is still -1 until the first walk; a plain truth test would
    // book a start time that was never taken.
    if (op_timing > 0)
        book(SLOT_START, __rdtsc() - t0);

    // Checks all handles before any is replayed, since walk would read from address 0.
    for (int i = 0; i < n; i++)
        if (!handles[i])
            rt_fatal("vk: command handle %d of a submission is null", i);

    const int spec_ceil = spec_ceil_mode();
    int walked = 1;
    if (spec_ceil && rt_knob_now(spec_ceil)) {
        uint64_t remembered = 0;
        // When the walk is left out, the remembered draw count is added, so that the draw figures
        // reported below still include this submission.
        if (vk_exec_spec_skip(n, &remembered)) {
            walked = 0;
            vk_exec_frame_cur->draws_seen += remembered;
        }
    }

    if (n > 0 && walked) {
        int diag = pt_on || (op_timing > 0 && !vk_exec_knobs().par_draw_times);
        int r = vk_exec_par(&exec_serial, handles, n, diag);
        // On 1 the ops are already recorded, and part_start moves up so that the returned count
        // leaves them out. On 0 nothing was taken and the handles are walked here in order. Other
        // answers do neither.
        if (r == 1) {
            part_start = exec_serial.recorded;
        } else if (r == 0) {
            for (int i = 0; i < n; i++)
                walk(handles[i], 0);
        }
    }

    uint64_t t_walked = op_timing > 0 ? __rdtsc() : 0;
    // The pass has to end before the barrier and the closing commands, which belong outside it.
    // x_cur is cleared only afterwards, so ending the pass can still ask for the recording fence.
    vk_exec_pass_end(&exec_serial);
    x_here_ex = x_cur = nullptr;
    if (exec_serial.recorded > 0)
        vk_exec_barrier(&exec_serial);
    if (n > 0 && pt_on) {
        // Uses exec_serial.cb and not the cb argument, as a split may have moved recording to
        // another command buffer.
        vk_pt_submit_end(exec_serial.cb, fence);
        exec_serial.recorded++;
    }
    if (n > 0) {
        uint64_t d0 = sd ? plat_now_ns() : 0;
        // Returns how many commands it added; they count towards the result.
        exec_serial.recorded += vk_mem_mirror_end(exec_serial.cb, fence);
        vk_usnap_end(fence);
        if (sd)
            sd_end = plat_now_ns() - d0;
        if (rec_diff_on > 0)
            rec_diff_end();
    }
    vk_mem_count_flush();
    views_release(&exec_serial);
    exec_serial.cb = VK_NULL_HANDLE;
    if (op_timing > 0)
        book(SLOT_END, __rdtsc() - t_walked);

    const uint64_t seen = vk_exec_frame_cur->draws_seen - seen0, t_end = plat_now_ns();
    vk_exec_sublog_add(t_start, t_end, (uint32_t)seen);
    if (vk_sim_on())
        vk_sim_draws((uint32_t)seen);
    if (spec_ceil)
        vk_exec_spec_note(n, walked, seen);
    if (sd)
        vk_exec_sd_add(t_end - t_start, sd_begin, sd_end, thread_sys_ns() - sys0, seen);
    if (n > 0) {
        // The layered depth clears lead the lines logged every 240 submissions.
        static uint64_t n_sub;
        if (++n_sub % 240 == 0 && (rt_trace & RT_TRACE_PERF))
            vk_exec_dc_log();
        vk_exec_split_log();
    }
    // Commands in the last part only, counted from part_start, not those of the whole submission.
    return exec_serial.recorded - part_start;
}

namespace {

// The op handlers vk_exec_op dispatches to: each answers whether the op drew
// (what counts towards a split of the submission).
using OpHandler = int (*)(VkExec* ex, uint32_t op, const void* pl);

int op_xfer(VkExec* ex, uint32_t op, const void* pl)
{
    vk_exec_op_xfer(ex, op, pl);
    return 0;
}

int op_clear_tex(VkExec* ex, uint32_t op, const void* pl)
{
    // The dump sees the op before its commands are recorded.
    if (dump_armed())
        vk_dump_copy(ex, op, pl);
    vk_exec_op_xfer(ex, op, pl);
    return 0;
}

int op_copy(VkExec* ex, uint32_t op, const void* pl)
{
    vk_exec_frame_cur->copies++;
    return op_clear_tex(ex, op, pl);
}

[[gnu::always_inline]] inline int op_bind(VkExec* ex, uint32_t op, const void* pl)
{
    // A binding op only writes the context (and the binding generation):
    // straight there, without the draw handler's way in. UPDATE_UB records.
    if (!vk_exec_seg_bind(ex, op, pl))
        vk_exec_op_draw(ex, op, pl);
    return 0;
}

[[gnu::always_inline]] inline int op_draw(VkExec* ex, uint32_t op, const void* pl)
{
    vk_exec_frame_cur->draws_seen++;
    if (int pct = skip_pct()) {
        uint32_t k = skip_k++;
        if ((uint32_t)(37u * k) % 100u < (uint32_t)pct)
            return 1;
    }
    // No reuse capture begins while the mode is off.
    if (!ru_mode()) {
        vk_exec_op_draw(ex, op, pl);
    } else if (ru_draw(ex, op, pl)) {
        op_hit = SLOT_REUSED;
    } else if (ru_capturing()) {
        op_hit = SLOT_CAPTURED;
        vk_exec_op_draw(ex, op, pl);
        ru_draw_end(ex);
    } else {
        vk_exec_op_draw(ex, op, pl);
    }
    return 1;
}

int op_draw_ind(VkExec* ex, uint32_t op, const void* pl)
{
    vk_exec_frame_cur->draws_seen++;
    vk_exec_op_draw(ex, op, pl);
    return 1;
}

int op_dispatch(VkExec* ex, uint32_t op, const void* pl)
{
    vk_exec_frame_cur->dispatches++;
    vk_exec_op_draw(ex, op, pl);
    return 1;
}

// Counted as seen even when mesh drawing is off, in which case it is also counted as skipped. It
// answers 0, so mesh draws do not bring a split closer.
int op_mesh(VkExec* ex, uint32_t op, const void* pl)
{
    VkExecFrame* f = vk_exec_frame_cur;
    f->draws_seen++;
    if (mesh_on())
        vk_exec_op_draw(ex, op, pl);
    else
        f->skip[SKIP_MESH]++;
    return 0;
}

int op_set_rt(VkExec* ex, uint32_t, const void* pl)
{
    // Setting identical targets keeps the open pass. On a change the pass is ended while ex->rt
    // still holds the old targets, and only then are they replaced.
    if (memcmp(&ex->rt, pl, sizeof(p_set_rt)) != 0) {
        vk_exec_pass_end(ex);
        memcpy(&ex->rt, pl, sizeof(p_set_rt));
        ex->rt_resolved = 0;
    }
    return 0;
}

int op_clear_color(VkExec* ex, uint32_t, const void* pl)
{
    clear_color(ex, (const p_clear_color*)pl);
    return 0;
}

int op_clear_ds(VkExec* ex, uint32_t, const void* pl)
{
    clear_ds(ex, (const p_clear_ds*)pl);
    return 0;
}

int op_barrier(VkExec* ex, uint32_t, const void*)
{
    uint32_t id = vk_crumb_op(ex->cb, "barrier", 0, 0);
    vk_exec_barrier(ex);
    vk_crumb_end(ex->cb, 3, id);
    return 0;
}

int op_queue(VkExec* ex, uint32_t, const void* pl)
{
    p_queue q;
    memcpy(&q, pl, sizeof q);
    vk_exec_queue_op(ex, q.id);
    return 0;
}

int op_state(VkExec* ex, uint32_t op, const void* pl)
{
    // Stops if a table row sends an op here that vk_exec_state_op has no case for.
    if (!vk_exec_state_op(ex, op, pl))
        rt_fatal("vk: op %s has no replay handler", nvn_op_name(op));
    return 0;
}

// END, JUMP, BEGIN and CALL belong to the walks that step through a recording.
int op_walk_only(VkExec*, uint32_t op, const void*)
{
    rt_fatal("vk: op %s has no replay handler", nvn_op_name(op));
}

struct OpRow {
    // Used only by handlers_complete to prove the order; dispatch goes by row index.
    NvnOp op;
    OpHandler fn;
};

constexpr OpRow k_op_handlers[] = {
    {OP_END, op_walk_only},         {OP_JUMP, op_walk_only},          {OP_BEGIN, op_walk_only},
    {OP_CALL, op_walk_only},        {OP_SIGNAL_EVENT, op_xfer},       {OP_REPORT_COUNTER, op_xfer},
    {OP_COPY_B2B, op_copy},         {OP_UPDATE_UB, op_bind},          {OP_SET_RT, op_set_rt},
    {OP_CLEAR_COLOR, op_clear_color}, {OP_CLEAR_DS, op_clear_ds},     {OP_VIEWPORTS, op_state},
    {OP_SCISSOR, op_state},         {OP_DEPTH_RANGE, op_state},       {OP_BIND_PROGRAM, op_bind},
    {OP_BIND_STATE, op_bind},       {OP_BIND_VATTR, op_bind},         {OP_BIND_VSTREAM, op_bind},
    {OP_BIND_VBUF, op_bind},        {OP_BIND_UBO, op_bind},           {OP_BIND_SSBO, op_bind},
    {OP_BIND_TEX, op_bind},         {OP_BIND_SAMP, op_bind},          {OP_STENCIL, op_state},
    {OP_POLY_OFFSET, op_state},     {OP_DRAW, op_draw},               {OP_DRAW_IDX, op_draw},
    {OP_DISPATCH, op_dispatch},     {OP_BARRIER, op_barrier},         {OP_SET_TEX_POOL, op_state},
    {OP_SET_SAMP_POOL, op_state},   {OP_COPY_B2T, op_copy},           {OP_COPY_STRIDE, op_state},
    {OP_BLEND_COLOR, op_state},     {OP_COPY_T2B, op_copy},           {OP_BIND_IMG, op_bind},
    {OP_COPY_T2T, op_copy},         {OP_RESET_COUNTER, op_xfer},      {OP_CLEAR_TEX, op_clear_tex},
    {OP_DEPTH_CLAMP, op_state},     {OP_RENDER_ENABLE, op_xfer},      {OP_RASTER_DISCARD, op_state},
    {OP_RENDER_COND, op_xfer},      {OP_PRIM_RESTART, op_state},      {OP_DRAW_IDX_IND, op_draw_ind},
    {OP_DISPATCH_IND, op_dispatch}, {OP_CLEAR_BUF, op_xfer},          {OP_DRAW_MESH, op_mesh},
    {OP_ALPHA_REF, op_state},       {OP_WAIT_EVENT, op_state},        {OP_QUEUE, op_queue},
    {OP_PUSH_CONST, op_bind},
};

// Every op has a handler, in op order.
constexpr bool handlers_complete()
{
    // Checked first, so the loop below cannot index past the table.
    if (sizeof k_op_handlers / sizeof k_op_handlers[0] != OP_COUNT)
        return false;
    for (uint32_t i = 0; i < OP_COUNT; i++)
        if (k_op_handlers[i].op != i || !k_op_handlers[i].fn)
            return false;
    return true;
}
static_assert(handlers_complete(), "an op has no replay handler, or the handler table is out of order");

}  // namespace

namespace {

// One op to its handler: direct_op's ops straight, every other through the
// table; the op count moves first.
[[gnu::always_inline]] inline int exec_op(VkExec* ex, uint32_t op, const void* pl)
{
    if (const int drew = direct_op(ex, op, pl); drew >= 0)
        return drew;
    x_pos++;
    if (x_clears.pending && x_clears.img && is_xfer_op(op))
        dc_drop(nvn_op_name(op));
    return k_op_handlers[op].fn(ex, op, pl);
}

// Each op direct_op names has that handler in the table, and none is a
// transfer or query op (direct_op leaves out exec_op's clear-drop check).
constexpr bool direct_ops_agree()
{
    for (uint32_t op : {OP_DRAW, OP_DRAW_IDX})
        if (k_op_handlers[op].fn != op_draw || is_xfer_op(op))
            return false;
    for (uint32_t op : {OP_BIND_PROGRAM, OP_BIND_STATE, OP_BIND_VATTR, OP_BIND_VSTREAM, OP_BIND_VBUF, OP_BIND_UBO,
                        OP_BIND_SSBO, OP_BIND_TEX, OP_BIND_SAMP, OP_BIND_IMG, OP_PUSH_CONST})
        if (k_op_handlers[op].fn != op_bind || is_xfer_op(op))
            return false;
    return true;
}
static_assert(direct_ops_agree(), "direct_op and the handler table disagree, or direct_op takes a transfer op");

}  // namespace

int vk_exec_op(VkExec* ex, const op_hdr* h)
{
    const uint32_t op = h->op;
    int pt = pt_active() && !ex->in_pass;
    if (pt)
        vk_pt_mark(ex->cb, op | 0x40000000u);
    const int drew = exec_op(ex, op, h + 1);
    if (pt && !ex->in_pass)
        vk_pt_mark(ex->cb, 0);
    return drew;
}

int vk_exec_state_op(VkExec* ex, uint32_t op, const void* payload)
{
    switch (op) {
    case OP_VIEWPORTS: {
        const p_viewports* v = (const p_viewports*)payload;
        for (int i = 0; i < v->n; i++) {
            int64_t idx = (int64_t)v->first + i;
            if (idx >= 16)
                break;
            if (idx < 0)
                continue;
            memcpy(ex->vp[idx], v->v[i], sizeof ex->vp[idx]);
            ex->has_vp = 1;
        }
        ex->dirty |= VK_EXEC_DIRTY_VP;
        return 1;
    }
    case OP_SCISSOR:
        memcpy(&ex->scissor, payload, sizeof ex->scissor);
        ex->has_scissor = 1;
        ex->dirty |= VK_EXEC_DIRTY_SCISSOR;
        return 1;
    case OP_DEPTH_RANGE: {
        const p_depth_range* d = (const p_depth_range*)payload;
        ex->depth_range[0] = d->n;
        ex->depth_range[1] = d->f;
        ex->dirty |= VK_EXEC_DIRTY_VP;
        return 1;
    }
    case OP_STENCIL: {
        const p_stencil* s = (const p_stencil*)payload;
        for (int face = 0; face < 2; face++) {
            if (!(s->face & (1 << face)))
                continue;
            if (s->which == 0)
                ex->st_vmask[face] = (uint32_t)s->value_mask;
            else if (s->which == 1)
                ex->st_wmask[face] = (uint32_t)s->mask;
            else
                ex->st_ref[face] = (uint32_t)s->ref;
        }
        ex->dirty |= VK_EXEC_DIRTY_STENCIL;
        return 1;
    }
    case OP_POLY_OFFSET:
        memcpy(&ex->poly_offset, payload, sizeof ex->poly_offset);
        ex->dirty |= VK_EXEC_DIRTY_BIAS;
        return 1;
    case OP_SET_TEX_POOL:
        ex->tex_pool = (const dpool_t*)((const p_set_pool*)payload)->pool;
        vk_exec_tex_step(ex, VK_EXEC_TEX_ANY);
        return 1;
    case OP_SET_SAMP_POOL:
        ex->samp_pool = (const dpool_t*)((const p_set_pool*)payload)->pool;
        return 1;
    case OP_COPY_STRIDE:
        ex->copy_stride = ((const p_copy_stride*)payload)->stride;
        return 1;
    case OP_BLEND_COLOR:
        memcpy(ex->blend_color, ((const p_blend_color*)payload)->rgba, sizeof ex->blend_color);
        ex->dirty |= VK_EXEC_DIRTY_BLEND;
        return 1;
    case OP_DEPTH_CLAMP:
        ex->pipe.depth_clamp = ((const p_flag*)payload)->value != 0;
        vk_exec_state_changed(ex);
        return 1;
    case OP_RASTER_DISCARD:
        ex->pipe.raster_discard = ((const p_flag*)payload)->value != 0;
        vk_exec_state_changed(ex);
        return 1;
    case OP_PRIM_RESTART:
        memcpy(&ex->prim_restart, payload, sizeof ex->prim_restart);
        return 1;
    case OP_ALPHA_REF:
        ex->alpha_ref = ((const p_alpha_ref*)payload)->ref;
        return 1;
    case OP_WAIT_EVENT:
        return 1;
    default:
        return 0;
    }
}

uint64_t vk_exec_op_pos(void) { return x_pos; }
// Overwrites the calling thread's position; the next op dispatched there gets pos + 1.
void vk_exec_op_pos_set(uint64_t pos) { x_pos = pos; }
// 0 when the calling thread is not recording a submission.
uint64_t vk_exec_recording_fence(void) { return x_cur ? x_cur->fence : 0; }

void exec_warn_once(int key, const char* fmt, ...)
{
    static std::atomic<uint8_t> said[8];
    // The once-only rule is per key, not per text: a different message under a used key is
    // dropped, as is any key outside 0 to 7.
    if (key < 0 || key >= 8 || said[key].exchange(1, std::memory_order_relaxed))
        return;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 255 characters is cut off.
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rt_log("vk: %s (logged once)", msg);
}
