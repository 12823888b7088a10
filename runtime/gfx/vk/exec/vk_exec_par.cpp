// Chunked replay, the replay thread's side: whether a submission is replayed
// in chunks, the walk that mirrors the replay state without recording and
// cuts the submission where a chunk can start from a known state, the serial
// head that replays the first draws while the walk runs ahead, the look-ahead
// of texture slots, the cost model that steers the cuts and the statistics.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// The event trace (diagnostics), present once it is linked in.

namespace par {
// Planner state that outlives a submission. The grown arrays, cost profiles and counters carry
// over, while the walk fields are set afresh by vk_exec_par and plan_begin. Worker threads look at
// avail too, so it is written under the lock.
State par_state;
// Optional replacements for outside calls. With depth set, depth_image asks it and plan_set_rt
// skips the colour lookups. With record set, vk_exec_par goes on without a device or command
// buffer.
Seams seams;
}  // namespace par

using namespace par;

namespace {

// The early-part walk thread.
struct EarlyWalk {
    // Guards handles, n, go and busy. The walk itself runs with the mutex released, so the handle
    // array must stay valid until busy falls back to 0.
    PlatMutex m;
    PlatCond cv;
    const uint64_t* handles;
    int n;
    // go is the request, cleared by the thread as it picks the work up. busy stays set until the
    // list has been ended, so early_walk_wait tests busy and not go.
    int go, busy;
    PlatThread* t;
};
EarlyWalk early_walker;
PlatOnce par_once;

// The walk's count of shadow-map draws: begun from the frame's count with each
// walk (and again where a head ends: the head's draws were counted by the
// replay itself), committed when the chunks are published. The replay thread.
VkExecShadow shc;

int knob_on(int mode) { return rt_knob_now(mode); }

void* grow(void* p, int* cap, int want, int first, size_t elem)
{
    // Capacity starts at first and doubles until want fits: an empty array with first 4096 and
    // want 5000 gets 8192 elements. The block may move, so callers must store the returned
    // pointer. Added elements are not cleared.
    if (want <= *cap)
        return p;
    int c = *cap ? *cap : first;
    while (c < want)
        c *= 2;
    void* q = realloc(p, (size_t)c * elem);
    if (!q)
        rt_fatal("vk: out of memory (replay chunks)");
    *cap = c;
    return q;
}

void trace(const char* ev, uint64_t a, uint64_t b, uint64_t c)
{
    simtrace(ev, a, b, c);
}

// ---- Settings ------------------------------------------------------------------------------
// The record's chunk settings, copied into the planner's state (tests change
// them there).
void settings_read(void)
{
    // Mode, thread counts and the rest are copies, so a change in the knob record has no effect on
    // the planner until this runs again.
    const VkExecKnobs& k = vk_exec_knobs();
    par_state.mode = k.par_mode;
    par_state.walk_diag = k.par_walk_diag;
    par_state.chunk_draws = k.par_chunk_draws;
    par_state.warm = k.par_warm;
    par_state.first_draws = k.par_first_draws;
    par_state.head_draws = k.par_head_draws;
    par_state.head_ab = k.par_head_ab;
    par_state.threads_a = k.par_threads_a;
    par_state.threads = k.par_threads;
    par_state.depth_off = k.par_depth_off;
    par_state.reverse = k.par_reverse;
    par_state.norder = k.par_norder;
    memcpy(par_state.order, k.par_order, sizeof par_state.order);
    par_state.cut = k.par_cut;
    par_state.cut_op = k.par_cut_op;
    par_state.oplog[0] = k.par_oplog[0];
    par_state.oplog[1] = k.par_oplog[1];
    par_state.inpass = k.par_inpass;
    par_state.inpass_one = k.par_inpass_one;
    par_state.precheck = k.par_precheck;
    par_state.pipe = k.par_pipe;
    par_state.cost = k.par_cost;
    par_state.ew = k.early_walk;
}

// A forced chunk order, reversed or listed, makes vk_exec_par turn off handing out chunks during
// the walk, and with it the serial head.
int has_order(void) { return par_state.reverse || par_state.norder > 0; }

// ---- Slot look-ahead -------------------------------------------------------------------------
void tid_add(int id)
{
    // Ids are appended without looking for duplicates. A repeated id costs little, because
    // precheck passes over those already checked in the current epoch.
    par_state.tids = (int*)grow(par_state.tids, &par_state.ctid, par_state.ntid + 1, 4096, sizeof(int));
    par_state.tids[par_state.ntid++] = id;
}

void list_bound(const VkExec* ex)
{
    for (int st = 0; st < 8; st++)
        for (int i = 0; i < 160; i++)
            if (ex->tex[st][i])
                tid_add((int)(ex->tex[st][i] & 0xfffff));
}

void list_bind_tex(const void* payload)
{
    const p_bind_handles* b = (const p_bind_handles*)payload;
    // The count comes from the op stream and is clamped to the range 0 to 32 before it indexes h:
    // -1 becomes 0 and 40 becomes 32.
    int n = b->n < 0 ? 0 : b->n > 32 ? 32 : b->n;
    for (int i = 0; i < n; i++)
        if (b->h[i])
            tid_add((int)(b->h[i] & 0xfffff));
}

void precheck(void)
{
    // Works through the ids appended since the last call, from pre_from to ntid, so calling it
    // again with nothing new costs one comparison.
    if (!par_state.precheck || par_state.pre_from >= par_state.ntid)
        return;
    uint64_t t0 = plat_now_ns();
    uint32_t epoch = vk_texture_epoch();
    int locked = 0;
    for (int i = par_state.pre_from; i < par_state.ntid; i++) {
        int id = par_state.tids[i];
        if (vk_texture_checked(id, epoch))
            continue;
        // The texture lock is taken at the first id that needs a lookup and then held to the end
        // of the loop. When everything has been checked, it is not taken at all.
        if (!locked) {
            vk_texture_lock();
            locked = 1;
        }
        // Asked again under the lock, since another thread may have checked this id between the
        // first test and the locking.
        if (vk_texture_checked(id, epoch))
            continue;
        view_t v;
        int hv = 0;
        vk_texture_by_id_locked(id, &v, &hv);
        par_state.n_pre++;
    }
    if (locked)
        vk_texture_unlock();
    par_state.pre_from = par_state.ntid;
    par_state.pre_ns += plat_now_ns() - t0;
}

// ---- Cost model ------------------------------------------------------------------------------
int cost_find(int draws, int learn)
{
    // Profiles are matched by draw count alone. The nearest one within a quarter of draws wins:
    // for 1000 draws a profile of 1200 qualifies (4 * 200 = 800), one of 1300 does not (4 * 300 =
    // 1200).
    int best = -1;
    int64_t bd = 0;
    for (int i = 0; i < 4; i++) {
        const CostProf& c = par_state.cost_prof[i];
        if (!c.draws)
            continue;
        int64_t diff = llabs((int64_t)draws - c.draws);
        if (4 * diff <= draws && (best < 0 || diff < bd)) {
            best = i;
            bd = diff;
        }
    }
    if (best >= 0 || !learn)
        return best;
    // With learn set and no match, the least recently used profile is cleared and returned, so a
    // learning caller gets a valid index. Without learn the answer is -1.
    int lru = 0;
    for (int i = 1; i < 4; i++)
        if (par_state.cost_prof[i].used < par_state.cost_prof[lru].used)
            lru = i;
    memset(&par_state.cost_prof[lru], 0, sizeof par_state.cost_prof[lru]);
    return lru;
}

// A bucket holds the cost per draw of 32 consecutive draws, 512 buckets in all. Buckets past 511
// and those without a measurement fall back to the profile's mean.
float cost_of(const CostProf& c, int b) { return b <= 511 && c.ns[b] > 0 ? c.ns[b] : par_state.cost_mean; }

void cost_begin(int draws, int from)
{
    // Decides whether this submission is cut by cost too. from is the first draw after the serial
    // head, or 0 without one. cost_now stays 0 when no profile matches or the matching one holds
    // no measurement.
    par_state.cost_now = 0;
    par_state.cost_run = 0;
    if (!knob_on(par_state.cost))
        return;
    par_state.cost_slot = cost_find(draws, 0);
    if (par_state.cost_slot < 0)
        return;
    const CostProf& c = par_state.cost_prof[par_state.cost_slot];
    double sum = 0;
    int known = 0;
    for (float v : c.ns)
        if (v > 0) {
            sum += v;
            known++;
        }
    if (!known)
        return;
    par_state.cost_mean = (float)(sum / known);
    // The most draws a chunk may reach before the count limit cuts it inside a pass. It must agree
    // with plan_draw, which waits for twice the limit unless inpass_one is on.
    int C = knob_on(par_state.inpass_one) ? par_state.chunk_draws : par_state.chunk_draws * 2;
    // C draws that do not start on a bucket boundary can touch W + 1 buckets, so the window below
    // spans that many. With C = 100, W is 4, and draws 31 to 130 lie in buckets 0 to 4.
    int W = (C + 31) / 32;
    double total = 0, win = 0, top = 0;
    auto bucket = [&](int b) {
        // The first and last buckets are clipped to the draws being planned: with from = 40 bucket
        // 1 counts 24 draws, and with draws = 70 bucket 2 counts 6.
        int lo = 32 * b > from ? 32 * b : from;
        int hi = 32 * b + 32 < draws ? 32 * b + 32 : draws;
        return (double)(hi - lo) * cost_of(c, b);
    };
    for (int b = from / 32; 32 * b < draws; b++) {
        double v = bucket(b);
        total += v;
        win += v;
        // Drops the bucket that has left the window. Before W + 1 buckets have been added there is
        // nothing to drop.
        if (b > from / 32 + W)
            win -= bucket(b - W - 1);
        if (win > top)
            top = win;
    }
    // An even share for each worker plus the replay thread: a predicted 12 ms with 3 threads gives
    // a cap of 3 ms. If even the costliest window stays below the cap, the count limit would cut
    // first, so cutting by cost is left off.
    par_state.cost_cap = total / (par_state.threads + 1);
    if (par_state.cost_cap > top) {
        par_state.n_costidle++;
    } else {
        par_state.cost_now = par_state.cost_cap > 0;
        if (par_state.cost_now)
            par_state.n_costsub++;
    }
}

void cost_learn(void)
{
    // Called with learn set, so the index is valid here. The recorded time of each chunk is spread
    // evenly over its draws and merged into the buckets they fall in.
    int s = cost_find(par_state.plan_draws, 1);
    CostProf& c = par_state.cost_prof[s];
    for (int k = 0; k < par_state.nch; k++) {
        const Chunk& ch = par_state.ch[k];
        // After a serial head, chunk 0 still has d0 = 0 from when it was opened, though its
        // recording starts at head_at. Without this the head's draws would dilute the cost per
        // draw.
        int d0 = k == 0 && par_state.head_at >= 0 ? par_state.head_at : ch.d0;
        if (d0 < 0)
            d0 = 0;
        int d1 = k + 1 < par_state.nch ? par_state.ch[k + 1].d0 : par_state.plan_draws;
        double g = (double)ch.ns;
        if (d0 >= d1 || g <= 0)
            continue;
        if (par_state.cost_now) {
            // pred0 is the running prediction at a chunk's start, so the difference to the next
            // chunk's pred0, or to the final cost_run, is what this chunk was expected to cost.
            double pred = (k + 1 < par_state.nch ? par_state.ch[k + 1].pred0 : par_state.cost_run) - ch.pred0;
            par_state.cost_err_ns += fabs(pred - g);
            par_state.cost_meas_ns += g;
        }
        // 512 buckets of 32 draws end at draw 16384, so a chunk starting there or later has no
        // bucket to teach.
        if (d0 >= 16384)
            continue;
        float per = (float)(g / (d1 - d0));
        int b1 = (d1 - 1) / 32 < 511 ? (d1 - 1) / 32 : 511;
        for (int b = d0 / 32; b <= b1; b++)
            c.ns[b] = c.ns[b] > 0 ? c.ns[b] + (per - c.ns[b]) * 0.25f : per;
    }
    c.draws = par_state.plan_draws;
    // The submission number serves as the age by which cost_find picks the profile to replace.
    c.used = par_state.subs;
}

// ---- Chunks ------------------------------------------------------------------------------
int dimg0_now(int k) { return par_state.dimg_over || (k > 0 && par_state.depth_off) ? -1 : par_state.ndimg; }

void publish(int k)
{
    // Hands out chunks 0 to k - 1. A chunk's end is the start of the next one, so the chunk still
    // being filled must not be included. The first call also starts the job, before avail rises.
    precheck();
    if (par_state.avail == 0) {
        job_start();
        par_state.ch0_pub_ns += par_state.t_job - par_state.t_walk;
        trace("c0", par_state.subs, (uint64_t)par_state.wdraws, 0);
    }
    lock();
    par_state.avail = k;
    plat_cond_broadcast(&par_state.work);
    unlock();
    send_ready(0);
}

// Opens the next chunk at p, its first op being number op0 of the walk.
void chunk_add(const Pos* p, uint64_t op0)
{
    // Copies the mirrored state as the new chunk's start, so the caller must have brought end,
    // wdraws and the list counts to exactly the point p. Opening a chunk also closes the one
    // before it.
    int k = par_state.nch;
    if (k >= MAX_CHUNKS)
        rt_fatal("vk: replay chunks: more than %d chunks in a submission", MAX_CHUNKS);
    // The two state buffers of an index are allocated the first time that index is reached and
    // reused by later submissions.
    if (!par_state.exbuf[k]) {
        par_state.exbuf[k] = (VkExec*)malloc(sizeof(VkExec));
        par_state.exbuf0[k] = (VkExec*)malloc(sizeof(VkExec));
        if (!par_state.exbuf[k] || !par_state.exbuf0[k])
            rt_fatal("vk: out of memory (replay chunks)");
    }
    Chunk& c = par_state.ch[k];
    c.pos = *p;
    c.ex = par_state.exbuf[k];
    c.ex0 = par_state.exbuf0[k];
    c.op0 = op0;
    c.d0 = par_state.wdraws;
    c.upd0 = par_state.nupd;
    c.cond0 = par_state.ncond;
    c.dimg0 = dimg0_now(k);
    c.cb = VK_NULL_HANDLE;
    c.ns = 0;
    c.pred0 = par_state.cost_run;
    c.drops = 0;
    c.done.n = 0;
    c.keep = 0;
    c.ulog.nhit = c.ulog.nhpos = 0;
    memset(&c.counters, 0, sizeof c.counters);
    *c.ex = par_state.end;
    // Opening chunk 1 fixes the length of chunk 0. Draws replayed by a serial head are taken off,
    // since no chunk records them.
    if (k == 1)
        par_state.ch0_draws += (uint64_t)(par_state.wdraws - (par_state.head_at > 0 ? par_state.head_at : 0));
    // With chunk k open, the chunks below it have their ends, so during a piped walk they can go
    // to the workers at once.
    par_state.nch = k + 1;
    if (par_state.pipe_now && par_state.avail < k)
        publish(k);
}

// Looks ahead from `from` to the end: draws, UPDATE_UB, RENDER_COND and QUEUE
// ops, the slots BIND_TEX binds; 0 (its reason counted) when an op forces the
// serial replay.
int prescan(const Pos* from, int* nupd, int* ncond, int* nqueue)
{
    // Works on a copy of the position and leaves the mirrored state alone. A piped walk needs it
    // beforehand, because a submission cannot go back to the serial replay once chunks are handed
    // out.
    Pos p = *from;
    *nupd = *ncond = *nqueue = 0;
    par_state.pre_draws = 0;
    while (settle(&p, par_state.handles, par_state.n)) {
        const op_hdr* h = p.h;
        p.h = op_next(h);
        const void* pl = h + 1;
        switch (h->op) {
        case OP_REPORT_COUNTER:
            if (((const p_report_counter*)pl)->type == 1) {
                par_state.n_serial[R_REPORT]++;
                return 0;
            }
            break;
        case OP_RESET_COUNTER:
            if (((const p_reset_counter*)pl)->type == 1) {
                par_state.n_serial[R_RESET]++;
                return 0;
            }
            break;
        case OP_UPDATE_UB:
            (*nupd)++;
            break;
        case OP_RENDER_COND:
            (*ncond)++;
            break;
        case OP_QUEUE:
            (*nqueue)++;
            break;
        case OP_BIND_TEX:
            // In a piped walk the slots are listed here for the whole stretch ahead, and the
            // walk's own BIND_TEX case then leaves the list alone.
            if (par_state.precheck)
                list_bind_tex(pl);
            break;
        default:
            if (nvn_op_draw_or_dispatch(h->op))
                par_state.pre_draws++;
            break;
        }
    }
    // A queue op can open a chunk of its own, so with the first chunk 62 of them make 63. From 63
    // on, the submission is replayed serially.
    if (*nqueue >= 63) {
        par_state.n_serial[R_QUEUE]++;
        return 0;
    }
    return 1;
}

void reserve_lists(int nupd, int ncond)
{
    // Chunks hold positions in these lists (upd0, cond0), and growing a list may move it.
    // Reserving the counted ops before the first hand-out leaves the walk's later grow calls with
    // room enough.
    par_state.upd = (const void**)grow(par_state.upd, &par_state.cupd, par_state.nupd + nupd + 1024, 1024, sizeof(void*));
    par_state.cond = (VkCondPlanned*)grow(par_state.cond, &par_state.ccond, par_state.ncond + ncond + 64, 64, sizeof(VkCondPlanned));
}

int head_end(const Pos* at, int t)
{
    // Ends the serial head before the op at `at` and moves chunk 0 there. The position is stored
    // before prescan runs, so that on a 0 return serial_rest can carry on from the same op. No
    // chunk has been handed out yet, so rewriting chunk 0 disturbs no worker.
    Chunk& c = par_state.ch[0];
    c.pos = *at;
    c.op0 = par_state.plan_ops;
    c.upd0 = par_state.nupd;
    c.cond0 = par_state.ncond;
    // Unlike dimg0_now(0), depth_off gives -1 here even though this is chunk 0: the head's ops
    // already come before it.
    c.dimg0 = par_state.depth_off || par_state.dimg_over ? -1 : par_state.ndimg;
    *c.ex = par_state.end;
    par_state.head_now = 0;
    par_state.head_at = t;
    par_state.n_head++;
    par_state.head_ndraws += (uint64_t)t;
    par_state.head_ns += plat_now_ns() - par_state.t_walk;
    vk_exec_shadow_walk(&shc, nullptr, 0);
    trace("he", par_state.subs, (uint64_t)t, 0);
    // The slot list starts over from what is bound where the head ended; prescan then adds the
    // binds that follow.
    par_state.ntid = par_state.pre_from = 0;
    if (par_state.precheck)
        list_bound(&par_state.end);
    int nupd, ncond, nq;
    if (!prescan(at, &nupd, &ncond, &nq))
        return 0;
    trace("pk", par_state.subs, (uint64_t)par_state.pre_draws, 0);
    // The profile is looked up by the whole submission's draw count, head included, while the cap
    // is worked out from the draws after t.
    cost_begin(t + par_state.pre_draws, t);
    c.pred0 = par_state.cost_run;
    precheck();
    reserve_lists(nupd, ncond);
    par_state.qleft = nq;
    // Restarted so that the first chunk's hand-out time is measured from the end of the head,
    // whose own time has gone into head_ns.
    par_state.t_walk = plat_now_ns();
    return 1;
}

void serial_op(const op_hdr* h)
{
    if (vk_exec_op(par_state.ex, h))
        vk_exec_drew(par_state.ex);
}

void serial_rest(void)
{
    // Replays from where the head stopped. The ops before that point are already in the command
    // buffer, so starting over from the handles would record them twice.
    Pos p = par_state.ch[0].pos;
    while (settle(&p, par_state.handles, par_state.n)) {
        const op_hdr* h = p.h;
        p.h = op_next(h);
        serial_op(h);
    }
}

// The chunk limit L of the chunk being filled.
int limit_now(int C)
{
    // With first_draws set, limits start small and double with each chunk up to C, so early chunks
    // are ready soon: 32 with C = 256 gives 32, 64, 128, then 256. The shift stops at 16 and is
    // done in 64 bits, so it cannot overflow.
    if (par_state.first_draws <= 0)
        return C;
    int sh = par_state.nch - 1 < 16 ? par_state.nch - 1 : 16;
    int64_t L = (int64_t)par_state.first_draws << sh;
    return L > C ? C : (int)L;
}

VkImage depth_image(const tex_t* t, uint32_t* layers)
{
    *layers = 0;
    // Gives a null handle both for no depth target and for a texture without an image. layers is 0
    // in those two cases.
    if (!t)
        return VK_NULL_HANDLE;
    if (seams.depth)
        return seams.depth(t, layers);
    const VkTexImage* img = vk_texture_get(t);
    if (!img)
        return VK_NULL_HANDLE;
    *layers = img->layers;
    return img->image;
}

[[noreturn]] void serial_after_publish(int reason)
{
    // Handed-out chunks cannot be withdrawn. prescan looks for the same ops before any hand-out,
    // so getting here means that it and the walk disagreed, and going on would replay work twice.
    rt_fatal("vk: replay chunks: the walk left a submission serial (%d) after handing out chunks", reason);
}

// ---- The early-part walk thread ------------------------------------------------------------
void early_walk(void*)
{
    for (;;) {
        plat_mutex_lock(&early_walker.m);
        // The loop guards against wakeups without a request. early_walk_wait uses the same
        // condition variable, hence the broadcasts.
        while (!early_walker.go)
            plat_cond_wait(&early_walker.cv, &early_walker.m);
        early_walker.go = 0;
        const uint64_t* handles = early_walker.handles;
        int n = early_walker.n;
        plat_mutex_unlock(&early_walker.m);
        Pos p;
        pos_start(&p, handles);
        uint64_t at = 0;
        while (settle(&p, handles, n)) {
            const op_hdr* h = p.h;
            p.h = op_next(h);
            // Ops are numbered from 1, matching the plan_ops + 1 that the replay's own walk passes
            // when it does this work.
            vk_exec_early_op(h, ++at);
        }
        vk_exec_early_end();
        plat_mutex_lock(&early_walker.m);
        // Cleared after vk_exec_early_end, so a waiter that sees 0 finds the list complete.
        early_walker.busy = 0;
        plat_cond_broadcast(&early_walker.cv);
        plat_mutex_unlock(&early_walker.m);
    }
}

void early_walk_start(uint64_t fence, const uint64_t* handles, int n)
{
    // The thread is created at first use and then serves later submissions. Mutex and condition
    // variable are set up first, since it waits on them straight away.
    if (!early_walker.t) {
        plat_mutex_init(&early_walker.m);
        plat_cond_init(&early_walker.cv);
        early_walker.t = plat_thread_new(early_walk, nullptr, "qelt-early-walk");
        if (!early_walker.t)
            rt_fatal("vk: cannot start the early part's walk thread (QELT_EARLY_WALK=0 runs it in the replay's walk)");
    }
    // The list is begun on the calling thread before go is raised, so the walk thread cannot add
    // an op to a list that has not been started.
    vk_exec_early_begin(fence);
    plat_mutex_lock(&early_walker.m);
    early_walker.handles = handles;
    early_walker.n = n;
    early_walker.go = early_walker.busy = 1;
    plat_cond_broadcast(&early_walker.cv);
    plat_mutex_unlock(&early_walker.m);
}

void early_walk_wait(void)
{
    plat_mutex_lock(&early_walker.m);
    while (early_walker.busy)
        plat_cond_wait(&early_walker.cv, &early_walker.m);
    plat_mutex_unlock(&early_walker.m);
}

void state_init(void*)
{
    plat_mutex_init(&par_state.lock);
    plat_cond_init(&par_state.work);
    plat_cond_init(&par_state.finished);
    race_notes();
}

int par_return(int r)
{
    // Once the early walk has started, vk_exec_par returns through here, since the walk thread
    // still reads the caller's handles.
    if (par_state.ew_now)
        early_walk_wait();
    return r;
}

}  // namespace

// ---- The walk ----------------------------------------------------------------------------------
namespace {

// The walk's counters.
struct PlanWalk {
    int t;                        // draws walked
    int in_chunk;                 // draws in the current chunk
    int C;                        // the chunk size asked for
    int pass_one;                 // cut inside a pass after one chunk's draws (else two)
};

// The planner's state made fresh for a walk of handles.
void plan_begin(const VkExec* ex0, const uint64_t* handles, int n)
{
    par_state.handles = handles;
    par_state.n = n;
    par_state.wdraws = 0;
    // The walk changes this copy and leaves the caller's state alone, so the serial replay can
    // still start from the original when the plan is given up.
    par_state.end = *ex0;
    par_state.cplan.n = 0;
    par_state.ncond = par_state.nupd = par_state.nch = 0;
    par_state.plan_ops = 0;
    par_state.dc_img = VK_NULL_HANDLE;
    par_state.dc_left = 0;
    vk_exec_queues_reset(&par_state.wq);
    par_state.ndimg = par_state.dimg_over = 0;
    par_state.wdimg = VK_NULL_HANDLE;
    par_state.wdlayers = 0;
    // When the walk thread runs, early_walk_start has already begun the list.
    if (!par_state.ew_now)
        vk_exec_early_begin(ex0->fence);
    // In a piped walk the list is filled by prescan, and clearing it here would lose those ids.
    if (!par_state.pipe_now) {
        par_state.ntid = par_state.pre_from = 0;
        if (par_state.precheck)
            list_bound(ex0);
    }
    reserve_lists(0, 0);
}

// A new render target at `at`: a chunk may begin there (or the head end).
// 0 when the submission is left to the serial replay.
int plan_set_rt(PlanWalk& w, const Pos& at, const void* pl)
{
    // Setting the same target again opens no new pass, so it is no place to cut.
    if (!memcmp(&par_state.end.rt, pl, sizeof(p_set_rt)))
        return 1;
    const p_set_rt* rt = (const p_set_rt*)pl;
    uint32_t layers = 0;
    VkImage dimg = depth_image(rt->depth, &layers);
    // A cut needs a free chunk beyond those the remaining queue ops may open: 60 chunks with 4
    // queue ops to come is refused. Unless depth_off is set, the depth image must also change or
    // be absent, and no layered depth clear may be unfinished.
    int allowed = par_state.nch + par_state.qleft <= 63 &&
                  (par_state.depth_off || (dimg && dimg != par_state.wdimg && !par_state.dc_img) || (!dimg && !par_state.dc_img));
    if (par_state.head_now) {
        // The head may run past head_draws, because it ends at a render target change that allows
        // a cut, or earlier at an op that vk_exec_par_plan treats as its end.
        if (allowed && w.t >= par_state.head_draws) {
            if (!head_end(&at, w.t))
                return 0;
            w.in_chunk = 0;
        }
    } else if (allowed && !par_state.cut && !par_state.cut_op) {
        if (w.in_chunk >= limit_now(w.C)) {
            // The chunk starts at the SET_RT op itself. It is therefore opened before the new
            // target enters the mirrored state and before its depth image is listed, and recording
            // the op brings both about.
            chunk_add(&at, par_state.plan_ops);
            w.in_chunk = 0;
        } else if (par_state.cost_now && par_state.cost_run - par_state.ch[par_state.nch - 1].pred0 >= par_state.cost_cap) {
            chunk_add(&at, par_state.plan_ops);
            w.in_chunk = 0;
            par_state.n_costcut++;
        }
    }
    par_state.wdimg = dimg;
    par_state.wdlayers = dimg ? layers : 0;
    if (dimg) {
        int seen = 0;
        for (int i = 0; i < par_state.ndimg && !seen; i++)
            seen = par_state.dimg[i] == dimg;
        if (!seen) {
            // The list keeps 128 distinct images. One more sets dimg_over, after which new chunks
            // get -1 in place of a count.
            if (par_state.ndimg < 128)
                par_state.dimg[par_state.ndimg++] = dimg;
            else
                par_state.dimg_over = 1;
        }
    }
    memcpy(&par_state.end.rt, pl, sizeof(p_set_rt));
    par_state.end.rt_resolved = 0;
    // The results are dropped; the lookups are made for their own sake, on the replay thread,
    // while the walk passes the target.
    if (!seams.depth)
        for (int i = 0; i < 8; i++)
            if (rt->color[i])
                vk_texture_get(rt->color[i]);
    return 1;
}

// A depth clear of a layered target: the layers still to be cleared hold
// the cuts back.
void plan_clear_ds(void)
{
    // Counts clears without looking at which layer each one hits. For a target of 6 layers the
    // first clear leaves 5 outstanding, and the sixth brings the count to 0 and permits cuts
    // again. A clear of another layered image moves the tracking to that one.
    if (par_state.wdimg && par_state.wdlayers > 1 && !par_state.depth_off) {
        if (par_state.wdimg == par_state.dc_img) {
            if (par_state.dc_left)
                par_state.dc_left--;
        } else {
            par_state.dc_img = par_state.wdimg;
            par_state.dc_left = par_state.wdlayers - 1;
        }
        if (!par_state.dc_left)
            par_state.dc_img = VK_NULL_HANDLE;
    }
}

void plan_render_cond(uint32_t op, const void* pl)
{
    // A result of 0 or more is the decision: 0 disables the draws that follow, anything else lets
    // them run. It is stored beside the op in stream order, where a chunk's cond0 marks its first
    // entry.
    int d = vk_exec_cond_plan(&par_state.cplan, OP_RENDER_COND, pl);
    par_state.cond = (VkCondPlanned*)grow(par_state.cond, &par_state.ccond, par_state.ncond + 1, 64, sizeof(VkCondPlanned));
    par_state.cond[par_state.ncond++] = {(const p_render_cond*)pl, d};
    if (d >= 0) {
        par_state.end.render_cond = *(const p_render_cond*)pl;
        par_state.end.has_render_cond = 1;
        par_state.end.render_disabled = !d;
    } else {
        // Undecided by the walk: the recorder evaluates it as the serial replay does.
        vk_exec_xfer_state(&par_state.end, op, pl);
    }
    par_state.n_cond++;
}

// A queue op; pos is the op after it. 0 when the submission is left to the
// serial replay.
int plan_queue(PlanWalk& w, const Pos& pos, const void* pl)
{
    // One queue op fewer lies ahead, which frees a chunk index for the other kinds of cut.
    if (par_state.qleft > 0)
        par_state.qleft--;
    // Any change of queue (a new one or a saved one) ends the pass and
    // records a barrier in the serial replay: the chunk ends there.
    int sw = vk_exec_queue_swap(&par_state.wq, &par_state.end, ((const p_queue*)pl)->id);
    if (sw && !par_state.head_now) {
        Chunk& cur = par_state.ch[par_state.nch - 1];
        // Happens when a cut inside a pass ends just before this op: a draw at op 119 opens a
        // chunk with op0 = 120, and if op 120 switches the queue, the chunk starts at 121 instead
        // and the one before it takes op 120 as well.
        if (par_state.plan_ops == cur.op0) {
            // The chunk a cut just opened starts after this op instead. Its
            // start is written here, by the walk, under the lock: the worker
            // recording the chunk before it (published, maybe recording now)
            // reads this op0 as its end under the same lock (chunk_record).
            lock();
            cur.pos = pos;
            cur.op0 = par_state.plan_ops + 1;
            *cur.ex = par_state.end;
            unlock();
        } else if (par_state.nch > 63) {
            if (par_state.avail > 0)
                serial_after_publish(R_QUEUE);
            par_state.n_serial[R_QUEUE]++;
            return 0;
        } else {
            // The queue op stays in the chunk that ends here, so the new one begins at the op
            // after it, with the queue already swapped in the mirrored state.
            chunk_add(&pos, par_state.plan_ops + 1);
            par_state.n_qcut++;
            w.in_chunk = 0;
        }
    }
    return 1;
}

// A draw or dispatch; pos is the op after it: the cuts inside a pass.
void plan_draw(PlanWalk& w, const Pos& pos, uint32_t op)
{
    const int t = w.t;
    // Set before any cut below, so that a chunk opened after this draw gets t + 1 as its first
    // draw.
    par_state.wdraws = t + 1;
    if (!par_state.head_now && !par_state.end.render_disabled && nvn_op_class(op) == NvnOpClass::draw)
        vk_exec_shadow_walk(&shc, &par_state.end, 1);
    // Every 32 draws the walk stops to send chunks that are handed out but not yet sent; otherwise
    // a long stretch without a cut would hold them back.
    if (par_state.pipe_now && (t + 1) % 32 == 0 && par_state.sent < par_state.avail)
        send_ready(0);
    if (par_state.cost_now) {
        const CostProf& c = par_state.cost_prof[par_state.cost_slot];
        par_state.cost_run += t <= 16383 && c.ns[t / 32] > 0 ? c.ns[t / 32] : par_state.cost_mean;
    }
    if (!par_state.head_now && !par_state.cut_op) {
        int due = 0, by_cost = 0;
        if (!par_state.cut) {
            w.in_chunk++;
            int L = limit_now(w.C);
            // Cutting inside a pass waits for twice the limit unless pass_one is set, which leaves
            // a render target change the chance to end the chunk first.
            due = w.in_chunk >= (w.pass_one ? L : L << 1);
            // Reached before the count limit when the chunk's predicted cost, measured from its
            // own pred0, has come up to the cap.
            if (!due && par_state.cost_now && par_state.cost_run - par_state.ch[par_state.nch - 1].pred0 >= par_state.cost_cap)
                due = by_cost = 1;
        }
        int cut_now = 0;
        // With cut set, the usual limits are off and one cut is made, right after draw number cut.
        if (par_state.cut)
            cut_now = t + 1 == par_state.cut && par_state.nch < MAX_CHUNKS;
        else if (due && par_state.inpass && par_state.qleft + par_state.nch < 64 && !par_state.dc_img)
            cut_now = 1;
        else if (due && par_state.inpass && par_state.dc_img)
            par_state.n_dchold++;
        if (cut_now) {
            par_state.wdraws = t + 1;
            chunk_add(&pos, par_state.plan_ops + 1);
            if (!par_state.cut)
                par_state.n_inpass++;
            if (by_cost)
                par_state.n_costcut++;
            w.in_chunk = 0;
        }
    }
    w.t++;
}

}  // namespace

int vk_exec_par_plan(const VkExec* ex0, const uint64_t* handles, int n, int C)
{
    // Returns 0 when the submission is left to the serial replay, 1 when the chunks are planned,
    // and 2 when the head ran to the end and has already replayed everything. The caller sets
    // pipe_now, head_now and qleft beforehand.
    plan_begin(ex0, handles, n);

    Pos pos;
    pos_start(&pos, handles);
    chunk_add(&pos, 0);
    vk_exec_shadow_walk(&shc, nullptr, 0);
    PlanWalk w{0, 0, C, knob_on(par_state.inpass_one)};
    while (settle(&pos, handles, n)) {
        const op_hdr* h = pos.h;
        // Both positions are kept because cuts differ: one made at `at` puts the current op in the
        // new chunk, one made at pos leaves it in the old one.
        const Pos at = pos;
        pos.h = op_next(h);
        const uint32_t op = h->op;
        const void* pl = h + 1;
        if (!par_state.ew_now)
            vk_exec_early_op(h, par_state.plan_ops + 1);
        int step_c = 1;
        if (par_state.head_now) {
            // These ops end the head whatever its length. A type 1 counter op then makes prescan
            // choose the serial replay, while a render condition becomes the first op of chunk 0
            // and is planned like any other.
            int ends = (op == OP_REPORT_COUNTER && ((const p_report_counter*)pl)->type == 1) ||
                       (op == OP_RESET_COUNTER && ((const p_reset_counter*)pl)->type == 1) || op == OP_RENDER_COND;
            if (ends) {
                if (!head_end(&at, w.t))
                    return 0;
            } else {
                // While the head runs, the chunk at hand has no final start yet, so the forced cut
                // below is skipped.
                step_c = 0;
            }
        }
        // A forced cut just before op number cut_op. 0 means off, and op 0 opens the first chunk
        // anyway.
        if (step_c && par_state.cut_op && (uint64_t)par_state.cut_op == par_state.plan_ops && par_state.qleft + par_state.nch <= 63) {
            chunk_add(&at, par_state.plan_ops);
            w.in_chunk = 0;
        }
        if (par_state.oplog[0] >= 0 && w.t >= par_state.oplog[0] && w.t <= par_state.oplog[1])
            rt_log("vk: par oplog: submission %llu after draw %d: op %llu %s", (unsigned long long)par_state.subs, w.t,
                   (unsigned long long)par_state.plan_ops, nvn_op_name(op));

        switch (op) {
        case OP_REPORT_COUNTER:
            if (((const p_report_counter*)pl)->type == 1) {
                if (par_state.avail > 0)
                    serial_after_publish(R_REPORT);
                par_state.n_serial[R_REPORT]++;
                return 0;
            }
            // Counter reports feed the condition planner, so that a later RENDER_COND can be
            // decided during the walk.
            vk_exec_cond_plan(&par_state.cplan, OP_REPORT_COUNTER, pl);
            break;
        case OP_RESET_COUNTER:
            if (((const p_reset_counter*)pl)->type == 1) {
                if (par_state.avail > 0)
                    serial_after_publish(R_RESET);
                par_state.n_serial[R_RESET]++;
                return 0;
            }
            break;
        case OP_UPDATE_UB:
            par_state.upd = (const void**)grow(par_state.upd, &par_state.cupd, par_state.nupd + 1, 1024, sizeof(void*));
            par_state.upd[par_state.nupd++] = pl;
            break;
        case OP_SET_RT:
            if (!plan_set_rt(w, at, pl))
                return 0;
            break;
        case OP_CLEAR_DS:
            plan_clear_ds();
            break;
        case OP_BIND_TEX:
            if (par_state.precheck && !par_state.pipe_now)
                list_bind_tex(pl);
            vk_exec_bind_state(&par_state.end, op, pl);
            break;
        case OP_RENDER_COND:
            plan_render_cond(op, pl);
            break;
        case OP_QUEUE:
            if (!plan_queue(w, pos, pl))
                return 0;
            break;
        default:
            if (nvn_op_draw_or_dispatch(op)) {
                plan_draw(w, pos, op);
                break;
            }
            // The handlers are tried in turn until one takes the op, and what the first two refuse
            // goes to vk_exec_xfer_state.
            if (!vk_exec_state_op(&par_state.end, op, pl) && !vk_exec_bind_state(&par_state.end, op, pl))
                vk_exec_xfer_state(&par_state.end, op, pl);
            break;
        }
        // During the head the op is really replayed, on the caller's state, after the mirror has
        // followed it. An op that ended the head is not replayed here: it belongs to chunk 0.
        if (par_state.head_now)
            serial_op(h);
        // Raised last, so that in the handlers plan_ops is the number of the current op and
        // plan_ops + 1 that of the next.
        par_state.plan_ops++;
    }
    par_state.plan_draws = w.t;
    return par_state.head_now ? 2 : 1;
}

void vk_exec_par_settings(void)
{
    // Locks and condition variables are set up once, while the settings may be read again by later
    // calls.
    plat_once(&par_once, state_init, nullptr);
    settings_read();
}

// ---- The entry ---------------------------------------------------------------------------------
int vk_exec_par(VkExec* ex, const uint64_t* handles, int n, int diag)
{
    // Returns 0 when the caller must replay the whole submission itself, 1 when it was recorded in
    // chunks, and 2 when it was completed here by the serial head, with or without serial_rest.
    if (par_state.subs++ == 0) {
        vk_exec_par_settings();
        if (par_state.walk_diag)
            rt_log("vk: light walk of each submission before its replay (QELT_REPLAY_WALK, a measurement)");
        if (par_state.mode) {
            workers_start(par_state.threads);
            rt_log("vk: replay in chunks of %d draws on %d threads besides the replay thread%s (QELT_REPLAY_PAR)",
                   par_state.chunk_draws, par_state.threads, par_state.mode == 2 ? ", in the B blocks" : "");
            if (par_state.threads > par_state.threads_a)
                rt_log("vk: replay chunks: %d threads in the A blocks, %d in the B blocks (QELT_REPLAY_PAR_THREADS_B)",
                       par_state.threads_a, par_state.threads);
        }
    }
    if (par_state.mode)
        par_state.run_subs.fetch_add(1, std::memory_order_relaxed);
    par_state.ew_now = 0;
    const int on = knob_on(par_state.mode);
    // Measures the walk alone: cuts are planned but no chunk is handed out, and 0 lets the normal
    // replay follow. max_rec_ns holds the longest walk in this mode.
    if (!on && par_state.walk_diag) {
        uint64_t t0 = plat_now_ns();
        par_state.ex = ex;
        par_state.pipe_now = par_state.head_now = 0;
        par_state.head_at = -1;
        lock();
        par_state.avail = 0;
        unlock();
        par_state.sent = par_state.qleft = 0;
        vk_exec_par_plan(ex, handles, n, 256);
        uint64_t w = plat_now_ns() - t0;
        par_state.n_draws += (uint64_t)par_state.plan_draws;
        par_state.walk_ns += w;
        par_state.w_subs++;
        if (w > par_state.max_rec_ns)
            par_state.max_rec_ns = w;
        return 0;
    }
    if (!on || diag || (par_state.threads > 0 && vk_dump_armed.load(std::memory_order_relaxed)) || par_state.subs <= (uint64_t)par_state.warm)
        return 0;
    // Chunks are recorded into command buffers of their own: no device, no chunks.
    if (!seams.record && (!vk_ctx() || !vk_ctx()->device || !ex->cb))
        return 0;
    if (vk_exec_oq_busy()) {
        par_state.n_serial[R_BUSY]++;
        return 0;
    }
    // While a temporal upscaler is on its hooks follow the stream's order
    // (the camera, the anti-aliasing passes, the upscale), to recognise the
    // game's upscale and after: record serially.
    if (vk_tmp_in_order()) {
        par_state.n_serial[R_TEMPORAL]++;
        return 0;
    }

    uint64_t t0 = plat_now_ns();
    par_state.cost_now = 0;
    par_state.cost_run = 0;
    if (knob_on(par_state.ew) && vk_exec_early_wanted()) {
        par_state.ew_now = 1;
        early_walk_start(ex->fence, handles, n);
    }
    par_state.handles = handles;
    par_state.n = n;
    par_state.fence = ex->fence;
    par_state.ex = ex;
    // Takers of the last job may still look at avail (under the lock).
    lock();
    par_state.avail = 0;
    unlock();
    par_state.sent = par_state.qleft = 0;
    par_state.nch = 0;
    vk_exec_written_share(ex);
    par_state.pipe_now = knob_on(par_state.pipe) && !has_order();
    par_state.head_at = -1;
    // The head overlaps with nothing unless chunks can be handed out during the walk to at least
    // one worker. With head_ab set it runs in just one of the two blocks.
    par_state.head_now = par_state.pipe_now && par_state.threads > 0 && par_state.head_draws > 0 && (!par_state.head_ab || !rt_ab());
    if (par_state.pipe_now && !par_state.head_now) {
        par_state.ntid = par_state.pre_from = 0;
        if (par_state.precheck)
            list_bound(ex);
        Pos p0;
        pos_start(&p0, handles);
        int nupd, ncond, nq;
        // Done before the walk because chunks go out while it is running. With a serial head,
        // head_end does this from the point where the head stops.
        if (!prescan(&p0, &nupd, &ncond, &nq))
            return par_return(0);
        cost_begin(par_state.pre_draws, 0);
        precheck();
        // reserve_lists adds to the current counts, which still hold the last submission's values
        // at this point.
        par_state.nupd = par_state.ncond = 0;
        reserve_lists(nupd, ncond);
        par_state.qleft = nq;
    }
    par_state.t_walk = plat_now_ns();
    par_state.wdraws = 0;
    int r = vk_exec_par_plan(ex, handles, n, par_state.chunk_draws);
    if (r == 2) {
        par_state.n_serial[R_FEW]++;
        return par_return(2);
    }
    // Hand-out begins when chunk 1 opens, so with fewer than two chunks no worker has started and
    // the serial replay is still possible.
    if (r == 0 || par_state.nch < 2) {
        if (r != 0 && par_state.nch < 2) {
            par_state.n_serial[R_FEW]++;
            // The walk listed every op: the early list is complete.
            if (!par_state.ew_now)
                vk_exec_early_end();
        }
        if (par_state.head_at >= 0) {
            serial_rest();
            return par_return(2);
        }
        return par_return(0);
    }

    // Committed past the last return to the serial replay, which counts its own draws; committing
    // earlier would count them twice.
    vk_exec_shadow_walk(&shc, nullptr, 2);
    if (par_state.avail == 0)
        par_state.ch0_pub_ns += plat_now_ns() - par_state.t_walk;
    precheck();
    // A nonzero avail means that publish has already started the job during the walk.
    if (par_state.avail > 0)
        par_state.n_pipe++;
    else
        job_start();
    lock();
    // Includes the last chunk, which no later one closes and publish therefore left out. avail and
    // walking change under one lock, so a worker sees both together.
    par_state.avail = par_state.nch;
    par_state.walking = 0;
    if (!par_state.ew_now)
        vk_exec_early_end();
    plat_cond_broadcast(&par_state.work);
    unlock();

    uint64_t t1 = plat_now_ns();
    // threads_now, not threads: with no worker in this block (QELT_REPLAY_PAR_THREADS=0
    // and a B-block count) nobody but the replay thread would take the chunks.
    if (!par_state.pipe_now || par_state.threads_now == 0)
        take_chunks(0, par_state.gen);
    send_ready(1);
    uint64_t t2 = plat_now_ns();

    for (int k = 0; k < par_state.nch && k < 24; k++) {
        // A chunk's op and draw counts come from where the next one starts, or from the walk's
        // totals for the last. The arrays cover the first 24 chunks.
        uint64_t o1 = k + 1 < par_state.nch ? par_state.ch[k + 1].op0 : par_state.plan_ops;
        int d1 = k + 1 < par_state.nch ? par_state.ch[k + 1].d0 : par_state.plan_draws;
        par_state.ch_draws[k] += o1 - par_state.ch[k].op0;
        par_state.ch_dr[k] += (uint64_t)(d1 - par_state.ch[k].d0);
    }
    if (knob_on(par_state.cost))
        cost_learn();

    // The caller's state becomes what the mirror reached at the end of the submission, while the
    // fields of its own recording are put back from keep.
    VkExec keep = *ex;
    *ex = par_state.end;
    vk_exec_keep_recording(ex, keep);
    // The chunks were recorded into other command buffers, so what ex remembers of passes,
    // bindings and positions in its own no longer holds. Marking everything dirty makes the next
    // draw bind it all again.
    ex->in_pass = 0;
    ex->rt_resolved = 0;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->clear_run_at = ex->barrier_at = ex->last_dispatch = -1;
    ex->nfbl = 0;
    ex->fbl_mask = 0;
    ex->fb_dirty = 0;
    ex->fb_fs = nullptr;
    ex->dopt_img = VK_NULL_HANDLE;
    vk_exec_draw_new_cb();

    par_state.n_par++;
    par_state.run_par.fetch_add(1, std::memory_order_relaxed);
    par_state.n_chunks += (uint64_t)par_state.nch;
    par_state.n_draws += (uint64_t)par_state.plan_draws;
    par_state.walk_ns += t1 - t0;
    par_state.rec_ns += t2 - t1;
    if (t2 - t1 > par_state.max_rec_ns)
        par_state.max_rec_ns = t2 - t1;
    return par_return(1);
}

// Before the first submission the settings have not been read, hence 0.
int vk_exec_par_threads(void) { return par_state.subs ? par_state.threads : 0; }

// ---- Statistics ----------------------------------------------------------------------------------
void vk_exec_par_log(void)
{
    static uint64_t frames0;
    uint64_t frames = gfx_counters.frames.load(std::memory_order_relaxed);
    // Frames since the last log, through the static frames0. When no frame has ended but chunks
    // were recorded, 1 is used so that the figures still get printed.
    uint64_t nf = frames - frames0;
    frames0 = frames;
    if (!nf && par_state.n_chunks)
        nf = 1;
    vk_exec_sec_log();
    auto ms = [](double ns) { return ns / 1e6; };
    // A zero divisor gives 0, which keeps averages printable for intervals without chunks, heads
    // or profiles.
    auto per = [](double v, double d) { return d > 0 ? v / d : 0.0; };
    if (!knob_on(par_state.mode) && par_state.walk_diag && par_state.w_subs && nf) {
        rt_log("perf: light walk %.3f ms per frame (%llu frames, %llu submissions, max %.3f ms each; %.0f draws per "
               "frame)",
               ms(per((double)par_state.walk_ns, (double)nf)), (unsigned long long)nf, (unsigned long long)par_state.w_subs,
               ms((double)par_state.max_rec_ns), per((double)par_state.n_draws, (double)nf));
    } else if (par_state.mode && nf) {
        const double np = (double)par_state.n_par;
        const double nhead = (double)par_state.n_head;
        rt_log("perf: replay in chunks: %llu submissions (%.1f chunks, %.0f draws each), serial %llu (in-order op) %llu "
               "(under 2 chunks) %llu (counting on) %llu (temporal upscaler); in-order ops: report %llu reset %llu cond "
               "%llu queues %llu; per frame walk %.3f ms, chunks %.3f ms (max %.3f a submission); first send %.2f ms "
               "after the chunks start (a submission); uniform snapshot drops before the last chunk %llu, chunks "
               "recorded again for them %llu; conditions decided by the walk %llu; cuts inside a pass %.1f, at a queue "
               "switch %.1f a submission (QELT_REPLAY_PAR_INPASS); slots checked ahead %.0f per frame in %.3f ms "
               "(QELT_REPLAY_PAR_PRECHECK); chunks handed out during the walk in %llu submissions "
               "(QELT_REPLAY_PAR_PIPE); first chunk %.0f draws, handed out %.2f ms after the walk began and recorded "
               "%.2f ms after that; serial heads %llu of %.0f draws in %.2f ms (QELT_REPLAY_PAR_HEAD); the chunks' "
               "recording %.3f ms per frame summed over the threads, the longest chunk %.2f ms",
               (unsigned long long)par_state.n_par, per((double)par_state.n_chunks, np), per((double)par_state.n_draws, np),
               (unsigned long long)(par_state.n_serial[0] + par_state.n_serial[1] + par_state.n_serial[2] + par_state.n_serial[3]),
               (unsigned long long)par_state.n_serial[R_FEW], (unsigned long long)par_state.n_serial[R_BUSY],
               (unsigned long long)par_state.n_serial[R_TEMPORAL], (unsigned long long)par_state.n_serial[0],
               (unsigned long long)par_state.n_serial[1], (unsigned long long)par_state.n_serial[2], (unsigned long long)par_state.n_serial[3],
               ms(per((double)par_state.walk_ns, (double)nf)), ms(per((double)par_state.rec_ns, (double)nf)), ms((double)par_state.max_rec_ns),
               ms(per((double)par_state.first_ns, np)), (unsigned long long)par_state.drops_early, (unsigned long long)par_state.n_again,
               (unsigned long long)par_state.n_cond, per((double)par_state.n_inpass, np), per((double)par_state.n_qcut, np),
               per((double)par_state.n_pre, (double)nf), ms(per((double)par_state.pre_ns, (double)nf)), (unsigned long long)par_state.n_pipe,
               per((double)par_state.ch0_draws, np), ms(per((double)par_state.ch0_pub_ns, np)),
               ms(per((double)par_state.ch0_rdy_ns.load(), np)), (unsigned long long)par_state.n_head,
               per((double)par_state.head_ndraws, nhead), ms(per((double)par_state.head_ns, nhead)),
               ms(per((double)par_state.work_ns.load(), (double)nf)), ms((double)par_state.max_work_ns.load()));
        if (rt_trace & RT_TRACE_PERF) {
            char line[1400];
            size_t used = 0;
            line[0] = 0;
            // Stopping at 1335 of the 1400 bytes leaves at least 66 for the next entry.
            for (int k = 0; k < 24 && used < 1335; k++) {
                // Reads and clears in one step, so an addition from another thread falls into
                // either this interval or the next.
                uint64_t cn = par_state.ch_n[k].exchange(0);
                uint64_t cns = par_state.ch_ns[k].exchange(0), crd = par_state.ch_rdy[k].exchange(0);
                if (!cn) {
                    par_state.ch_draws[k] = par_state.ch_dr[k] = 0;
                    continue;
                }
                int w = snprintf(line + used, sizeof line - used, " %d:%.2f@%.2f/%llu/%llu", k, ms((double)cns / cn),
                                 ms((double)crd / cn), (unsigned long long)(par_state.ch_draws[k] / cn),
                                 (unsigned long long)(par_state.ch_dr[k] / cn));
                if (w > 0)
                    used += (size_t)w < sizeof line - used ? (size_t)w : sizeof line - used - 1;
                par_state.ch_draws[k] = par_state.ch_dr[k] = 0;
            }
            rt_log("perf: replay chunks by index (ms recording @ ms ready after the job began / ops / draws):%s; draws "
                   "past a due in-pass cut held by a layered depth clear %llu",
                   line, (unsigned long long)par_state.n_dchold);
        }
        if (knob_on(par_state.cost))
            rt_log("perf: replay chunks by cost (QELT_REPLAY_PAR_COST): %llu submissions walked with a profile, %.2f "
                   "cuts by cost in each, their chunks' predicted cost off the recorded one by %.0f%%; %llu where no "
                   "chunk could reach the cap",
                   (unsigned long long)par_state.n_costsub, per((double)par_state.n_costcut, (double)par_state.n_costsub),
                   per(100.0 * par_state.cost_err_ns, par_state.cost_meas_ns), (unsigned long long)par_state.n_costidle);
    }
    // Cleared whether or not anything was printed, so each log covers the time since the previous
    // one. run_subs and run_par are left out and keep counting.
    par_state.n_par = par_state.n_chunks = par_state.n_draws = par_state.walk_ns = par_state.rec_ns = par_state.max_rec_ns = par_state.w_subs = 0;
    memset(par_state.n_serial, 0, sizeof par_state.n_serial);
    par_state.n_cond = par_state.n_inpass = par_state.n_qcut = par_state.n_pre = par_state.pre_ns = par_state.n_pipe = par_state.n_dchold = 0;
    par_state.ch0_draws = par_state.ch0_pub_ns = par_state.n_head = par_state.head_ndraws = par_state.head_ns = 0;
    par_state.n_costsub = par_state.n_costcut = par_state.n_costidle = 0;
    par_state.cost_err_ns = par_state.cost_meas_ns = 0;
    par_state.first_ns = par_state.drops_early = par_state.n_again = 0;
    par_state.work_ns = 0;
    par_state.max_work_ns = 0;
    par_state.ch0_rdy_ns = 0;
}
