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
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// The event trace (diagnostics), present once it is linked in.
void simtrace(const char* ev, uint64_t a, uint64_t b, uint64_t c) __attribute__((weak));

namespace par {
State P;
Seams seams;
}  // namespace par

using namespace par;

namespace {

// The early-part walk thread.
struct EarlyWalk {
    PlatMutex m;
    PlatCond cv;
    const uint64_t* handles;
    int n;
    int go, busy;
    PlatThread* t;
};
EarlyWalk EW;
PlatOnce par_once;

// The walk's count of shadow-map draws: begun from the frame's count with each
// walk (and again where a head ends: the head's draws were counted by the
// replay itself), committed when the chunks are published. The replay thread.
VkExecShadow shc;

int knob_on(int mode) { return rt_knob_now(mode); }

int env_int(const char* key, int def)
{
    const char* v = cfg_get(key);
    return v && *v ? atoi(v) : def;
}

void* grow(void* p, int* cap, int want, int first, size_t elem)
{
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
    if (simtrace)
        simtrace(ev, a, b, c);
}

// ---- Settings ------------------------------------------------------------------------------
void settings_read(void)
{
    uint64_t all = 0, first = 0;
    P.mode = rt_knob("REPLAY_PAR", plat_cpu_cores(&all, &first) > 3 ? "1" : "0");
    P.walk_diag = env_int("QELT_REPLAY_WALK", 0) > 0;
    P.chunk_draws = env_int("QELT_REPLAY_PAR_DRAWS", 384);
    if (P.chunk_draws < 1)
        P.chunk_draws = 384;
    P.warm = env_int("QELT_REPLAY_PAR_WARM", 120);
    P.first_draws = env_int("QELT_REPLAY_PAR_FIRST", 64);
    P.head_draws = 256;
    P.head_ab = 0;
    if (const char* v = cfg_get("QELT_REPLAY_PAR_HEAD"); v && *v) {
        if (!strncmp(v, "ab", 2)) {
            P.head_ab = 1;
            P.head_draws = v[2] == ':' ? atoi(v + 3) : 256;
        } else {
            P.head_draws = atoi(v);
        }
    }
    uint32_t cpus = plat_cpu_count();
    int threads = cpus > 11 ? 5 : cpus >= 8 ? 3 : cpus >= 4 ? 2 : 1;
    threads = env_int("QELT_REPLAY_PAR_THREADS", threads);
    if (threads < 0)
        threads = 0;
    P.threads_a = threads;
    if (int b = env_int("QELT_REPLAY_PAR_THREADS_B", -1); b > threads)
        threads = b;
    if (threads > MAX_THREADS)
        threads = MAX_THREADS;
    if (P.threads_a > threads)
        P.threads_a = threads;
    P.threads = threads;
    const char* d = cfg_get("QELT_REPLAY_PAR_DEPTH");
    P.depth_off = d && !strcmp(d, "0");
    P.reverse = 0;
    P.norder = 0;
    if (const char* o = cfg_get("QELT_REPLAY_PAR_ORDER"); o && *o) {
        if (!strcmp(o, "reverse")) {
            P.reverse = 1;
        } else {
            for (const char* s = o; *s && P.norder < MAX_CHUNKS;) {
                P.order[P.norder++] = atoi(s);
                s = strchr(s, ',');
                if (!s)
                    break;
                s++;
            }
        }
    }
    P.cut = env_int("QELT_REPLAY_PAR_CUT", 0);
    P.cut_op = env_int("QELT_REPLAY_PAR_CUT_OP", 0);
    P.oplog[0] = P.oplog[1] = -1;
    if (const char* v = cfg_get("QELT_REPLAY_PAR_OPLOG"); v && *v) {
        P.oplog[0] = P.oplog[1] = atoi(v);
        if (const char* c = strchr(v, ','))
            P.oplog[1] = atoi(c + 1);
    }
    P.inpass = rt_knob("REPLAY_PAR_INPASS", "1");
    P.inpass_one = rt_knob("REPLAY_PAR_INPASS_ONE", "1");
    P.precheck = rt_knob("REPLAY_PAR_PRECHECK", "1");
    P.pipe = rt_knob("REPLAY_PAR_PIPE", "1");
    P.cost = rt_knob("REPLAY_PAR_COST", "0");
    P.ew = rt_knob("EARLY_WALK", "1");
}

int has_order(void) { return P.reverse || P.norder > 0; }

// ---- Slot look-ahead -------------------------------------------------------------------------
void tid_add(int id)
{
    P.tids = (int*)grow(P.tids, &P.ctid, P.ntid + 1, 4096, sizeof(int));
    P.tids[P.ntid++] = id;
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
    int n = b->n < 0 ? 0 : b->n > 32 ? 32 : b->n;
    for (int i = 0; i < n; i++)
        if (b->h[i])
            tid_add((int)(b->h[i] & 0xfffff));
}

void precheck(void)
{
    if (!P.precheck || P.pre_from >= P.ntid)
        return;
    uint64_t t0 = plat_now_ns();
    uint32_t epoch = vk_texture_epoch();
    int locked = 0;
    for (int i = P.pre_from; i < P.ntid; i++) {
        int id = P.tids[i];
        if (vk_texture_checked(id, epoch))
            continue;
        if (!locked) {
            vk_texture_lock();
            locked = 1;
        }
        if (vk_texture_checked(id, epoch))
            continue;
        view_t v;
        int hv = 0;
        vk_texture_by_id_locked(id, &v, &hv);
        P.n_pre++;
    }
    if (locked)
        vk_texture_unlock();
    P.pre_from = P.ntid;
    P.pre_ns += plat_now_ns() - t0;
}

// ---- Cost model ------------------------------------------------------------------------------
int cost_find(int draws, int learn)
{
    int best = -1;
    int64_t bd = 0;
    for (int i = 0; i < 4; i++) {
        const CostProf& c = P.cost_prof[i];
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
    int lru = 0;
    for (int i = 1; i < 4; i++)
        if (P.cost_prof[i].used < P.cost_prof[lru].used)
            lru = i;
    memset(&P.cost_prof[lru], 0, sizeof P.cost_prof[lru]);
    return lru;
}

float cost_of(const CostProf& c, int b) { return b <= 511 && c.ns[b] > 0 ? c.ns[b] : P.cost_mean; }

void cost_begin(int draws, int from)
{
    P.cost_now = 0;
    P.cost_run = 0;
    if (!knob_on(P.cost))
        return;
    P.cost_slot = cost_find(draws, 0);
    if (P.cost_slot < 0)
        return;
    const CostProf& c = P.cost_prof[P.cost_slot];
    double sum = 0;
    int known = 0;
    for (float v : c.ns)
        if (v > 0) {
            sum += v;
            known++;
        }
    if (!known)
        return;
    P.cost_mean = (float)(sum / known);
    int C = knob_on(P.inpass_one) ? P.chunk_draws : P.chunk_draws * 2;
    int W = (C + 31) / 32;
    double total = 0, win = 0, top = 0;
    auto bucket = [&](int b) {
        int lo = 32 * b > from ? 32 * b : from;
        int hi = 32 * b + 32 < draws ? 32 * b + 32 : draws;
        return (double)(hi - lo) * cost_of(c, b);
    };
    for (int b = from / 32; 32 * b < draws; b++) {
        double v = bucket(b);
        total += v;
        win += v;
        if (b > from / 32 + W)
            win -= bucket(b - W - 1);
        if (win > top)
            top = win;
    }
    P.cost_cap = total / (P.threads + 1);
    if (P.cost_cap > top) {
        P.n_costidle++;
    } else {
        P.cost_now = P.cost_cap > 0;
        if (P.cost_now)
            P.n_costsub++;
    }
}

void cost_learn(void)
{
    int s = cost_find(P.plan_draws, 1);
    CostProf& c = P.cost_prof[s];
    for (int k = 0; k < P.nch; k++) {
        const Chunk& ch = P.ch[k];
        int d0 = k == 0 && P.head_at >= 0 ? P.head_at : ch.d0;
        if (d0 < 0)
            d0 = 0;
        int d1 = k + 1 < P.nch ? P.ch[k + 1].d0 : P.plan_draws;
        double g = (double)ch.ns;
        if (d0 >= d1 || g <= 0)
            continue;
        if (P.cost_now) {
            double pred = (k + 1 < P.nch ? P.ch[k + 1].pred0 : P.cost_run) - ch.pred0;
            P.cost_err_ns += fabs(pred - g);
            P.cost_meas_ns += g;
        }
        if (d0 >= 16384)
            continue;
        float per = (float)(g / (d1 - d0));
        int b1 = (d1 - 1) / 32 < 511 ? (d1 - 1) / 32 : 511;
        for (int b = d0 / 32; b <= b1; b++)
            c.ns[b] = c.ns[b] > 0 ? c.ns[b] + (per - c.ns[b]) * 0.25f : per;
    }
    c.draws = P.plan_draws;
    c.used = P.subs;
}

// ---- Chunks ------------------------------------------------------------------------------
int dimg0_now(int k) { return P.dimg_over || (k > 0 && P.depth_off) ? -1 : P.ndimg; }

void publish(int k)
{
    precheck();
    if (P.avail == 0) {
        job_start();
        P.ch0_pub_ns += P.t_job - P.t_walk;
        trace("c0", P.subs, (uint64_t)P.wdraws, 0);
    }
    lock();
    P.avail = k;
    plat_cond_broadcast(&P.work);
    unlock();
    send_ready(0);
}

// Opens the next chunk at p, its first op being number op0 of the walk.
void chunk_add(const Pos* p, uint64_t op0)
{
    int k = P.nch;
    if (k >= MAX_CHUNKS)
        rt_fatal("vk: replay chunks: more than %d chunks in a submission", MAX_CHUNKS);
    if (!P.exbuf[k]) {
        P.exbuf[k] = (VkExec*)malloc(sizeof(VkExec));
        P.exbuf0[k] = (VkExec*)malloc(sizeof(VkExec));
        if (!P.exbuf[k] || !P.exbuf0[k])
            rt_fatal("vk: out of memory (replay chunks)");
    }
    Chunk& c = P.ch[k];
    c.pos = *p;
    c.ex = P.exbuf[k];
    c.ex0 = P.exbuf0[k];
    c.op0 = op0;
    c.d0 = P.wdraws;
    c.upd0 = P.nupd;
    c.cond0 = P.ncond;
    c.dimg0 = dimg0_now(k);
    c.cb = VK_NULL_HANDLE;
    c.ns = 0;
    c.pred0 = P.cost_run;
    c.drops = 0;
    c.done.n = 0;
    c.keep = 0;
    c.ulog.nhit = c.ulog.nhpos = 0;
    memset(&c.counters, 0, sizeof c.counters);
    *c.ex = P.end;
    if (k == 1)
        P.ch0_draws += (uint64_t)(P.wdraws - (P.head_at > 0 ? P.head_at : 0));
    P.nch = k + 1;
    if (P.pipe_now && P.avail < k)
        publish(k);
}

// Looks ahead from `from` to the end: draws, UPDATE_UB, RENDER_COND and QUEUE
// ops, the slots BIND_TEX binds; 0 (its reason counted) when an op forces the
// serial replay.
int prescan(const Pos* from, int* nupd, int* ncond, int* nqueue)
{
    Pos p = *from;
    *nupd = *ncond = *nqueue = 0;
    P.pre_draws = 0;
    while (settle(&p, P.handles, P.n)) {
        const op_hdr* h = p.h;
        p.h = op_next(h);
        const void* pl = h + 1;
        switch (h->op) {
        case OP_REPORT_COUNTER:
            if (((const p_report_counter*)pl)->type == 1) {
                P.n_serial[R_REPORT]++;
                return 0;
            }
            break;
        case OP_RESET_COUNTER:
            if (((const p_reset_counter*)pl)->type == 1) {
                P.n_serial[R_RESET]++;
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
            if (P.precheck)
                list_bind_tex(pl);
            break;
        default:
            if (nvn_op_draw_or_dispatch(h->op))
                P.pre_draws++;
            break;
        }
    }
    if (*nqueue >= 63) {
        P.n_serial[R_QUEUE]++;
        return 0;
    }
    return 1;
}

void reserve_lists(int nupd, int ncond)
{
    P.upd = (const void**)grow(P.upd, &P.cupd, P.nupd + nupd + 1024, 1024, sizeof(void*));
    P.cond = (VkCondPlanned*)grow(P.cond, &P.ccond, P.ncond + ncond + 64, 64, sizeof(VkCondPlanned));
}

int head_end(const Pos* at, int t)
{
    Chunk& c = P.ch[0];
    c.pos = *at;
    c.op0 = P.plan_ops;
    c.upd0 = P.nupd;
    c.cond0 = P.ncond;
    c.dimg0 = P.depth_off || P.dimg_over ? -1 : P.ndimg;
    *c.ex = P.end;
    P.head_now = 0;
    P.head_at = t;
    P.n_head++;
    P.head_ndraws += (uint64_t)t;
    P.head_ns += plat_now_ns() - P.t_walk;
    vk_exec_shadow_walk(&shc, nullptr, 0);
    trace("he", P.subs, (uint64_t)t, 0);
    P.ntid = P.pre_from = 0;
    if (P.precheck)
        list_bound(&P.end);
    int nupd, ncond, nq;
    if (!prescan(at, &nupd, &ncond, &nq))
        return 0;
    trace("pk", P.subs, (uint64_t)P.pre_draws, 0);
    cost_begin(t + P.pre_draws, t);
    c.pred0 = P.cost_run;
    precheck();
    reserve_lists(nupd, ncond);
    P.qleft = nq;
    P.t_walk = plat_now_ns();
    return 1;
}

void serial_op(const op_hdr* h)
{
    if (vk_exec_op(P.ex, h))
        vk_exec_drew(P.ex);
}

void serial_rest(void)
{
    Pos p = P.ch[0].pos;
    while (settle(&p, P.handles, P.n)) {
        const op_hdr* h = p.h;
        p.h = op_next(h);
        serial_op(h);
    }
}

// The chunk limit L of the chunk being filled.
int limit_now(int C)
{
    if (P.first_draws <= 0)
        return C;
    int sh = P.nch - 1 < 16 ? P.nch - 1 : 16;
    int64_t L = (int64_t)P.first_draws << sh;
    return L > C ? C : (int)L;
}

VkImage depth_image(const tex_t* t, uint32_t* layers)
{
    *layers = 0;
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
    rt_fatal("vk: replay chunks: the walk left a submission serial (%d) after handing out chunks", reason);
}

// ---- The early-part walk thread ------------------------------------------------------------
void early_walk(void*)
{
    for (;;) {
        plat_mutex_lock(&EW.m);
        while (!EW.go)
            plat_cond_wait(&EW.cv, &EW.m);
        EW.go = 0;
        const uint64_t* handles = EW.handles;
        int n = EW.n;
        plat_mutex_unlock(&EW.m);
        Pos p;
        pos_start(&p, handles);
        uint64_t at = 0;
        while (settle(&p, handles, n)) {
            const op_hdr* h = p.h;
            p.h = op_next(h);
            vk_exec_early_op(h, ++at);
        }
        vk_exec_early_end();
        plat_mutex_lock(&EW.m);
        EW.busy = 0;
        plat_cond_broadcast(&EW.cv);
        plat_mutex_unlock(&EW.m);
    }
}

void early_walk_start(uint64_t fence, const uint64_t* handles, int n)
{
    if (!EW.t) {
        plat_mutex_init(&EW.m);
        plat_cond_init(&EW.cv);
        EW.t = plat_thread_new(early_walk, nullptr, "qelt-early-walk");
        if (!EW.t)
            rt_fatal("vk: cannot start the early part's walk thread (QELT_EARLY_WALK=0 runs it in the replay's walk)");
    }
    vk_exec_early_begin(fence);
    plat_mutex_lock(&EW.m);
    EW.handles = handles;
    EW.n = n;
    EW.go = EW.busy = 1;
    plat_cond_broadcast(&EW.cv);
    plat_mutex_unlock(&EW.m);
}

void early_walk_wait(void)
{
    plat_mutex_lock(&EW.m);
    while (EW.busy)
        plat_cond_wait(&EW.cv, &EW.m);
    plat_mutex_unlock(&EW.m);
}

void state_init(void*)
{
    plat_mutex_init(&P.lock);
    plat_cond_init(&P.work);
    plat_cond_init(&P.finished);
    race_notes();
}

int par_return(int r)
{
    if (P.ew_now)
        early_walk_wait();
    return r;
}

}  // namespace

// ---- The walk ----------------------------------------------------------------------------------
int vk_exec_par_plan(const VkExec* ex0, const uint64_t* handles, int n, int C)
{
    P.handles = handles;
    P.n = n;
    P.wdraws = 0;
    P.end = *ex0;
    P.cplan.n = 0;
    P.ncond = P.nupd = P.nch = 0;
    P.plan_ops = 0;
    P.dc_img = VK_NULL_HANDLE;
    P.dc_left = 0;
    vk_exec_queues_reset(&P.wq);
    P.ndimg = P.dimg_over = 0;
    P.wdimg = VK_NULL_HANDLE;
    P.wdlayers = 0;
    if (!P.ew_now)
        vk_exec_early_begin(ex0->fence);
    if (!P.pipe_now) {
        P.ntid = P.pre_from = 0;
        if (P.precheck)
            list_bound(ex0);
    }
    reserve_lists(0, 0);

    Pos pos;
    pos_start(&pos, handles);
    chunk_add(&pos, 0);
    vk_exec_shadow_walk(&shc, nullptr, 0);
    int t = 0, in_chunk = 0;
    const int pass_one = knob_on(P.inpass_one);
    while (settle(&pos, handles, n)) {
        const op_hdr* h = pos.h;
        const Pos at = pos;
        pos.h = op_next(h);
        const uint32_t op = h->op;
        const void* pl = h + 1;
        if (!P.ew_now)
            vk_exec_early_op(h, P.plan_ops + 1);
        int step_c = 1;
        if (P.head_now) {
            int ends = (op == OP_REPORT_COUNTER && ((const p_report_counter*)pl)->type == 1) ||
                       (op == OP_RESET_COUNTER && ((const p_reset_counter*)pl)->type == 1) || op == OP_RENDER_COND;
            if (ends) {
                if (!head_end(&at, t))
                    return 0;
            } else {
                step_c = 0;
            }
        }
        if (step_c && P.cut_op && (uint64_t)P.cut_op == P.plan_ops && P.qleft + P.nch <= 63) {
            chunk_add(&at, P.plan_ops);
            in_chunk = 0;
        }
        if (P.oplog[0] >= 0 && t >= P.oplog[0] && t <= P.oplog[1])
            rt_log("vk: par oplog: submission %llu after draw %d: op %llu %s", (unsigned long long)P.subs, t,
                   (unsigned long long)P.plan_ops, nvn_op_name(op));

        switch (op) {
        case OP_REPORT_COUNTER:
            if (((const p_report_counter*)pl)->type == 1) {
                if (P.avail > 0)
                    serial_after_publish(R_REPORT);
                P.n_serial[R_REPORT]++;
                return 0;
            }
            vk_exec_cond_plan(&P.cplan, OP_REPORT_COUNTER, pl);
            break;
        case OP_RESET_COUNTER:
            if (((const p_reset_counter*)pl)->type == 1) {
                if (P.avail > 0)
                    serial_after_publish(R_RESET);
                P.n_serial[R_RESET]++;
                return 0;
            }
            break;
        case OP_UPDATE_UB:
            P.upd = (const void**)grow(P.upd, &P.cupd, P.nupd + 1, 1024, sizeof(void*));
            P.upd[P.nupd++] = pl;
            break;
        case OP_SET_RT: {
            if (!memcmp(&P.end.rt, pl, sizeof(p_set_rt)))
                break;
            const p_set_rt* rt = (const p_set_rt*)pl;
            uint32_t layers = 0;
            VkImage dimg = depth_image(rt->depth, &layers);
            int allowed = P.nch + P.qleft <= 63 &&
                          (P.depth_off || (dimg && dimg != P.wdimg && !P.dc_img) || (!dimg && !P.dc_img));
            if (P.head_now) {
                if (allowed && t >= P.head_draws) {
                    if (!head_end(&at, t))
                        return 0;
                    in_chunk = 0;
                }
            } else if (allowed && !P.cut && !P.cut_op) {
                if (in_chunk >= limit_now(C)) {
                    chunk_add(&at, P.plan_ops);
                    in_chunk = 0;
                } else if (P.cost_now && P.cost_run - P.ch[P.nch - 1].pred0 >= P.cost_cap) {
                    chunk_add(&at, P.plan_ops);
                    in_chunk = 0;
                    P.n_costcut++;
                }
            }
            P.wdimg = dimg;
            P.wdlayers = dimg ? layers : 0;
            if (dimg) {
                int seen = 0;
                for (int i = 0; i < P.ndimg && !seen; i++)
                    seen = P.dimg[i] == dimg;
                if (!seen) {
                    if (P.ndimg < 128)
                        P.dimg[P.ndimg++] = dimg;
                    else
                        P.dimg_over = 1;
                }
            }
            memcpy(&P.end.rt, pl, sizeof(p_set_rt));
            P.end.rt_resolved = 0;
            if (!seams.depth)
                for (int i = 0; i < 8; i++)
                    if (rt->color[i])
                        vk_texture_get(rt->color[i]);
            break;
        }
        case OP_CLEAR_DS:
            if (P.wdimg && P.wdlayers > 1 && !P.depth_off) {
                if (P.wdimg == P.dc_img) {
                    if (P.dc_left)
                        P.dc_left--;
                } else {
                    P.dc_img = P.wdimg;
                    P.dc_left = P.wdlayers - 1;
                }
                if (!P.dc_left)
                    P.dc_img = VK_NULL_HANDLE;
            }
            break;
        case OP_BIND_TEX:
            if (P.precheck && !P.pipe_now)
                list_bind_tex(pl);
            vk_exec_bind_state(&P.end, op, pl);
            break;
        case OP_RENDER_COND: {
            int d = vk_exec_cond_plan(&P.cplan, OP_RENDER_COND, pl);
            P.cond = (VkCondPlanned*)grow(P.cond, &P.ccond, P.ncond + 1, 64, sizeof(VkCondPlanned));
            P.cond[P.ncond++] = {(const p_render_cond*)pl, d};
            if (d >= 0) {
                P.end.render_cond = *(const p_render_cond*)pl;
                P.end.has_render_cond = 1;
                P.end.render_disabled = !d;
            } else {
                // Undecided by the walk: the recorder evaluates it as the serial replay does.
                vk_exec_xfer_state(&P.end, op, pl);
            }
            P.n_cond++;
            break;
        }
        case OP_QUEUE: {
            if (P.qleft > 0)
                P.qleft--;
            // Any change of queue (a new one or a saved one) ends the pass and
            // records a barrier in the serial replay: the chunk ends there.
            int sw = vk_exec_queue_swap(&P.wq, &P.end, ((const p_queue*)pl)->id);
            if (sw && !P.head_now) {
                Chunk& cur = P.ch[P.nch - 1];
                if (P.plan_ops == cur.op0) {
                    cur.pos = pos;
                    cur.op0 = P.plan_ops + 1;
                    *cur.ex = P.end;
                } else if (P.nch > 63) {
                    if (P.avail > 0)
                        serial_after_publish(R_QUEUE);
                    P.n_serial[R_QUEUE]++;
                    return 0;
                } else {
                    chunk_add(&pos, P.plan_ops + 1);
                    P.n_qcut++;
                    in_chunk = 0;
                }
            }
            break;
        }
        default:
            if (nvn_op_draw_or_dispatch(op)) {
                P.wdraws = t + 1;
                if (!P.head_now && !P.end.render_disabled && nvn_op_class(op) == NvnOpClass::draw)
                    vk_exec_shadow_walk(&shc, &P.end, 1);
                if (P.pipe_now && (t + 1) % 32 == 0 && P.sent < P.avail)
                    send_ready(0);
                if (P.cost_now) {
                    const CostProf& c = P.cost_prof[P.cost_slot];
                    P.cost_run += t <= 16383 && c.ns[t / 32] > 0 ? c.ns[t / 32] : P.cost_mean;
                }
                if (!P.head_now && !P.cut_op) {
                    int due = 0, by_cost = 0;
                    if (!P.cut) {
                        in_chunk++;
                        int L = limit_now(C);
                        due = in_chunk >= (pass_one ? L : L << 1);
                        if (!due && P.cost_now && P.cost_run - P.ch[P.nch - 1].pred0 >= P.cost_cap)
                            due = by_cost = 1;
                    }
                    int cut_now = 0;
                    if (P.cut)
                        cut_now = t + 1 == P.cut && P.nch < MAX_CHUNKS;
                    else if (due && P.inpass && P.qleft + P.nch < 64 && !P.dc_img)
                        cut_now = 1;
                    else if (due && P.inpass && P.dc_img)
                        P.n_dchold++;
                    if (cut_now) {
                        P.wdraws = t + 1;
                        chunk_add(&pos, P.plan_ops + 1);
                        if (!P.cut)
                            P.n_inpass++;
                        if (by_cost)
                            P.n_costcut++;
                        in_chunk = 0;
                    }
                }
                t++;
                break;
            }
            if (!vk_exec_state_op(&P.end, op, pl) && !vk_exec_bind_state(&P.end, op, pl))
                vk_exec_xfer_state(&P.end, op, pl);
            break;
        }
        if (P.head_now)
            serial_op(h);
        P.plan_ops++;
    }
    P.plan_draws = t;
    return P.head_now ? 2 : 1;
}

void vk_exec_par_settings(void)
{
    plat_once(&par_once, state_init, nullptr);
    settings_read();
}

// ---- The entry ---------------------------------------------------------------------------------
int vk_exec_par(VkExec* ex, const uint64_t* handles, int n, int diag)
{
    if (P.subs++ == 0) {
        vk_exec_par_settings();
        if (P.walk_diag)
            rt_log("vk: light walk of each submission before its replay (QELT_REPLAY_WALK, a measurement)");
        if (P.mode) {
            workers_start(P.threads);
            rt_log("vk: replay in chunks of %d draws on %d threads besides the replay thread%s (QELT_REPLAY_PAR)",
                   P.chunk_draws, P.threads, P.mode == 2 ? ", in the B blocks" : "");
            if (P.threads > P.threads_a)
                rt_log("vk: replay chunks: %d threads in the A blocks, %d in the B blocks (QELT_REPLAY_PAR_THREADS_B)",
                       P.threads_a, P.threads);
        }
    }
    P.ew_now = 0;
    const int on = knob_on(P.mode);
    if (!on && P.walk_diag) {
        uint64_t t0 = plat_now_ns();
        P.ex = ex;
        P.pipe_now = P.head_now = 0;
        P.head_at = -1;
        lock();
        P.avail = 0;
        unlock();
        P.sent = P.qleft = 0;
        vk_exec_par_plan(ex, handles, n, 256);
        uint64_t w = plat_now_ns() - t0;
        P.n_draws += (uint64_t)P.plan_draws;
        P.walk_ns += w;
        P.w_subs++;
        if (w > P.max_rec_ns)
            P.max_rec_ns = w;
        return 0;
    }
    if (!on || diag || (P.threads > 0 && &vk_dump_armed && vk_dump_armed) || P.subs <= (uint64_t)P.warm)
        return 0;
    // Chunks are recorded into command buffers of their own: no device, no chunks.
    if (!seams.record && (!vk_ctx() || !vk_ctx()->device || !ex->cb))
        return 0;
    if (vk_exec_oq_busy()) {
        P.n_serial[R_BUSY]++;
        return 0;
    }
    // A temporal upscaler that needs the ops in order would count R_TEMPORAL
    // here; none does.

    uint64_t t0 = plat_now_ns();
    P.cost_now = 0;
    P.cost_run = 0;
    if (knob_on(P.ew) && vk_exec_early_wanted()) {
        P.ew_now = 1;
        early_walk_start(ex->fence, handles, n);
    }
    P.handles = handles;
    P.n = n;
    P.fence = ex->fence;
    P.ex = ex;
    // Takers of the last job may still look at avail (under the lock).
    lock();
    P.avail = 0;
    unlock();
    P.sent = P.qleft = 0;
    P.nch = 0;
    vk_exec_written_share(ex);
    P.pipe_now = knob_on(P.pipe) && !has_order();
    P.head_at = -1;
    P.head_now = P.pipe_now && P.threads > 0 && P.head_draws > 0 && (!P.head_ab || !rt_ab());
    if (P.pipe_now && !P.head_now) {
        P.ntid = P.pre_from = 0;
        if (P.precheck)
            list_bound(ex);
        Pos p0;
        pos_start(&p0, handles);
        int nupd, ncond, nq;
        if (!prescan(&p0, &nupd, &ncond, &nq))
            return par_return(0);
        cost_begin(P.pre_draws, 0);
        precheck();
        P.nupd = P.ncond = 0;
        reserve_lists(nupd, ncond);
        P.qleft = nq;
    }
    P.t_walk = plat_now_ns();
    P.wdraws = 0;
    int r = vk_exec_par_plan(ex, handles, n, P.chunk_draws);
    if (r == 2) {
        P.n_serial[R_FEW]++;
        return par_return(2);
    }
    if (r == 0 || P.nch < 2) {
        if (r != 0 && P.nch < 2) {
            P.n_serial[R_FEW]++;
            // The walk listed every op: the early list is complete.
            if (!P.ew_now)
                vk_exec_early_end();
        }
        if (P.head_at >= 0) {
            serial_rest();
            return par_return(2);
        }
        return par_return(0);
    }

    vk_exec_shadow_walk(&shc, nullptr, 2);
    if (P.avail == 0)
        P.ch0_pub_ns += plat_now_ns() - P.t_walk;
    precheck();
    if (P.avail > 0)
        P.n_pipe++;
    else
        job_start();
    lock();
    P.avail = P.nch;
    P.walking = 0;
    if (!P.ew_now)
        vk_exec_early_end();
    plat_cond_broadcast(&P.work);
    unlock();

    uint64_t t1 = plat_now_ns();
    // threads_now, not threads: with no worker in this block (QELT_REPLAY_PAR_THREADS=0
    // and a B-block count) nobody but the replay thread would take the chunks.
    if (!P.pipe_now || P.threads_now == 0)
        take_chunks(0, P.gen);
    send_ready(1);
    uint64_t t2 = plat_now_ns();

    for (int k = 0; k < P.nch && k < 24; k++) {
        uint64_t o1 = k + 1 < P.nch ? P.ch[k + 1].op0 : P.plan_ops;
        int d1 = k + 1 < P.nch ? P.ch[k + 1].d0 : P.plan_draws;
        P.ch_draws[k] += o1 - P.ch[k].op0;
        P.ch_dr[k] += (uint64_t)(d1 - P.ch[k].d0);
    }
    if (knob_on(P.cost))
        cost_learn();

    VkExec keep = *ex;
    *ex = P.end;
    ex->cb = keep.cb;
    ex->fence = keep.fence;
    ex->recorded = keep.recorded;
    ex->views = keep.views;
    ex->nviews = keep.nviews;
    ex->cap_views = keep.cap_views;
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

    P.n_par++;
    P.n_chunks += (uint64_t)P.nch;
    P.n_draws += (uint64_t)P.plan_draws;
    P.walk_ns += t1 - t0;
    P.rec_ns += t2 - t1;
    if (t2 - t1 > P.max_rec_ns)
        P.max_rec_ns = t2 - t1;
    return par_return(1);
}

int vk_exec_par_threads(void) { return P.subs ? P.threads : 0; }

// ---- Statistics ----------------------------------------------------------------------------------
void vk_exec_par_log(void)
{
    static uint64_t frames0;
    uint64_t frames = gfx_counters.frames.load(std::memory_order_relaxed);
    uint64_t nf = frames - frames0;
    frames0 = frames;
    if (!nf && P.n_chunks)
        nf = 1;
    vk_exec_sec_log();
    auto ms = [](double ns) { return ns / 1e6; };
    auto per = [](double v, double d) { return d > 0 ? v / d : 0.0; };
    if (!knob_on(P.mode) && P.walk_diag && P.w_subs && nf) {
        rt_log("perf: light walk %.3f ms per frame (%llu frames, %llu submissions, max %.3f ms each; %.0f draws per "
               "frame)",
               ms(per((double)P.walk_ns, (double)nf)), (unsigned long long)nf, (unsigned long long)P.w_subs,
               ms((double)P.max_rec_ns), per((double)P.n_draws, (double)nf));
    } else if (P.mode && nf) {
        const double np = (double)P.n_par;
        const double nhead = (double)P.n_head;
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
               (unsigned long long)P.n_par, per((double)P.n_chunks, np), per((double)P.n_draws, np),
               (unsigned long long)(P.n_serial[0] + P.n_serial[1] + P.n_serial[2] + P.n_serial[3]),
               (unsigned long long)P.n_serial[R_FEW], (unsigned long long)P.n_serial[R_BUSY],
               (unsigned long long)P.n_serial[R_TEMPORAL], (unsigned long long)P.n_serial[0],
               (unsigned long long)P.n_serial[1], (unsigned long long)P.n_serial[2], (unsigned long long)P.n_serial[3],
               ms(per((double)P.walk_ns, (double)nf)), ms(per((double)P.rec_ns, (double)nf)), ms((double)P.max_rec_ns),
               ms(per((double)P.first_ns, np)), (unsigned long long)P.drops_early, (unsigned long long)P.n_again,
               (unsigned long long)P.n_cond, per((double)P.n_inpass, np), per((double)P.n_qcut, np),
               per((double)P.n_pre, (double)nf), ms(per((double)P.pre_ns, (double)nf)), (unsigned long long)P.n_pipe,
               per((double)P.ch0_draws, np), ms(per((double)P.ch0_pub_ns, np)),
               ms(per((double)P.ch0_rdy_ns.load(), np)), (unsigned long long)P.n_head,
               per((double)P.head_ndraws, nhead), ms(per((double)P.head_ns, nhead)),
               ms(per((double)P.work_ns.load(), (double)nf)), ms((double)P.max_work_ns.load()));
        if (rt_trace & RT_TRACE_PERF) {
            char line[1400];
            size_t used = 0;
            line[0] = 0;
            for (int k = 0; k < 24 && used < 1335; k++) {
                uint64_t cn = P.ch_n[k].exchange(0);
                uint64_t cns = P.ch_ns[k].exchange(0), crd = P.ch_rdy[k].exchange(0);
                if (!cn) {
                    P.ch_draws[k] = P.ch_dr[k] = 0;
                    continue;
                }
                int w = snprintf(line + used, sizeof line - used, " %d:%.2f@%.2f/%llu/%llu", k, ms((double)cns / cn),
                                 ms((double)crd / cn), (unsigned long long)(P.ch_draws[k] / cn),
                                 (unsigned long long)(P.ch_dr[k] / cn));
                if (w > 0)
                    used += (size_t)w < sizeof line - used ? (size_t)w : sizeof line - used - 1;
                P.ch_draws[k] = P.ch_dr[k] = 0;
            }
            rt_log("perf: replay chunks by index (ms recording @ ms ready after the job began / ops / draws):%s; draws "
                   "past a due in-pass cut held by a layered depth clear %llu",
                   line, (unsigned long long)P.n_dchold);
        }
        if (knob_on(P.cost))
            rt_log("perf: replay chunks by cost (QELT_REPLAY_PAR_COST): %llu submissions walked with a profile, %.2f "
                   "cuts by cost in each, their chunks' predicted cost off the recorded one by %.0f%%; %llu where no "
                   "chunk could reach the cap",
                   (unsigned long long)P.n_costsub, per((double)P.n_costcut, (double)P.n_costsub),
                   per(100.0 * P.cost_err_ns, P.cost_meas_ns), (unsigned long long)P.n_costidle);
    }
    P.n_par = P.n_chunks = P.n_draws = P.walk_ns = P.rec_ns = P.max_rec_ns = P.w_subs = 0;
    memset(P.n_serial, 0, sizeof P.n_serial);
    P.n_cond = P.n_inpass = P.n_qcut = P.n_pre = P.pre_ns = P.n_pipe = P.n_dchold = 0;
    P.ch0_draws = P.ch0_pub_ns = P.n_head = P.head_ndraws = P.head_ns = 0;
    P.n_costsub = P.n_costcut = P.n_costidle = 0;
    P.cost_err_ns = P.cost_meas_ns = 0;
    P.first_ns = P.drops_early = P.n_again = 0;
    P.work_ns = 0;
    P.max_work_ns = 0;
    P.ch0_rdy_ns = 0;
}
