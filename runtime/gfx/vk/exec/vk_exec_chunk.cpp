// Chunked replay, the recorders' side: the walk over a submission's op
// stream, the "vk chunks" workers, the recording of one chunk into a command
// buffer of the recording thread, and the hand-over that passes recorded
// chunks to submission strictly in chunk order.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// The platform's futex locks and the atomics are invisible to a race checker.
#define C_HG_ACQUIRED(m) ((void)(m))   // the platform's lock tells the checker itself
#define C_HG_RELEASED(m) ((void)(m))
#define C_HG_ATOMIC(p, n) ANNOTATE_BENIGN_RACE_SIZED(p, n, "atomic")
#else
#define C_HG_ACQUIRED(m) ((void)(m))
#define C_HG_RELEASED(m) ((void)(m))
#define C_HG_ATOMIC(p, n) ((void)(p))
#endif

namespace par {
Place place;
}  // namespace par

using namespace par;

namespace {


int perm[MAX_CHUNKS];             // the job's order of taking (QELT_REPLAY_PAR_ORDER)
int nperm;
// Per chunk, the textures whose repeated GPU-write notes its recording left to
// the hand-over (vk_texture_gpu_notes): written by the chunk's recorder, read
// by the replay thread once the chunk is ready.
VkTexNotes notes[MAX_CHUNKS];

// The notes the chunks left, each texture once, on the replay thread after
// the last chunk is recorded and before the submission's last part is queued.
void notes_make(void)
{
    const tex_t* seen[MAX_CHUNKS * VkTexNotes::CAP];
    int n = 0;
    for (int k = 0; k < par_state.nch; k++) {
        for (int i = 0; i < notes[k].n; i++) {
            const tex_t* t = notes[k].t[i];
            int j = 0;
            while (j < n && seen[j] != t)
                j++;
            if (j == n) {
                seen[n++] = t;
                vk_texture_gpu_written(t);
            }
        }
        notes[k].n = 0;
    }
}

void atomic_max(std::atomic<uint64_t>* m, uint64_t v)
{
    uint64_t cur = m->load(std::memory_order_relaxed);
    while (v > cur && !m->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// The diagnostic orders as a permutation of the job's chunks: the listed
// numbers first (each once, those below nch), then the rest ascending, so that
// every chunk is recorded exactly once whatever the list says.
void order_make(void)
{
    nperm = 0;
    if (!par_state.reverse && !par_state.norder)
        return;
    int used[MAX_CHUNKS] = {};
    if (par_state.reverse) {
        for (int k = par_state.nch - 1; k >= 0; k--)
            perm[nperm++] = k;
        return;
    }
    for (int i = 0; i < par_state.norder; i++) {
        int k = par_state.order[i];
        if (k >= 0 && k < par_state.nch && !used[k]) {
            used[k] = 1;
            perm[nperm++] = k;
        }
    }
    for (int k = 0; k < par_state.nch; k++)
        if (!used[k])
            perm[nperm++] = k;
}

VkCommandBuffer chunk_cb(int t)
{
    CbSlot* s = vk_exec_cb_slot(&par_state.tcb[t], VK_COMMAND_BUFFER_LEVEL_PRIMARY, 16, "replay chunk", "replay chunks");
    s->fence = par_state.fence;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(s->cb, &bi) != VK_SUCCESS)
        rt_fatal("vk: replay chunk command buffer");
    if (vk_guard_on())
        vk_guard_cb_begin(s->cb);
    return s->cb;
}

// A recorder allocates from its thread's malloc arena on every draw (the
// driver's command records, the draw code's state). Growing an arena past its
// largest size so far changes the process's mappings, which waits for the
// address-space lock behind every other thread's faults and mapping calls;
// grown once to a working size before the first job, the arena's later growth
// stays inside what it already has (the pages it gives back are only
// unmapped from memory, not from the arena).
void arena_reserve(void)
{
    enum { PIECE = 64 << 10, BYTES = 16 << 20 };
    void* p[BYTES / PIECE];
    for (void*& q : p)
        q = malloc(PIECE);
    for (void* q : p)
        free(q);
}

void worker_main(void* arg)
{
    const int i = (int)(intptr_t)arg;
    uint32_t seen = 0, pgen = 0;
    arena_reserve();
    for (;;) {
        lock();
        while (par_state.gen == seen)
            wait(&par_state.work);
        const uint32_t g = par_state.gen;
        const int now = par_state.threads_now;
        unlock();
        uint32_t pg = place.gen.load(std::memory_order_acquire);
        if (pg != pgen) {
            pgen = pg;
            uint64_t m = place.mask[i].load(std::memory_order_relaxed);
            if (m)
                plat_thread_affinity(nullptr, m);
        }
        if (now >= i)
            take_chunks(i, g);
        seen = g;
    }
}

// 1 when a snapshot region chunk k read was dropped at or before the read.
int chunk_stale(const Chunk& c)
{
    for (int i = 0; i < c.ulog.nhit && i < c.ulog.nhpos; i++)
        if (c.ulog.hit[i] >= 0 && (uint64_t)c.ulog.hpos[i] >= vk_usnap_drop_at(c.ulog.hit[i]))
            return 1;
    return 0;
}

}  // namespace

namespace par {

void lock(void)
{
    plat_mutex_lock(&par_state.lock);
    C_HG_ACQUIRED(&par_state.lock);
}

void unlock(void)
{
    C_HG_RELEASED(&par_state.lock);
    plat_mutex_unlock(&par_state.lock);
}

void wait(PlatCond* c)
{
    C_HG_RELEASED(&par_state.lock);
    plat_cond_wait(c, &par_state.lock);
    C_HG_ACQUIRED(&par_state.lock);
}

void race_notes(void)
{
    C_HG_ATOMIC(&par_state.next, sizeof par_state.next);
    C_HG_ATOMIC(&par_state.work_ns, sizeof par_state.work_ns);
    C_HG_ATOMIC(&par_state.max_work_ns, sizeof par_state.max_work_ns);
    C_HG_ATOMIC(&par_state.ch0_rdy_ns, sizeof par_state.ch0_rdy_ns);
    C_HG_ATOMIC(par_state.ch_ns, sizeof par_state.ch_ns);
    C_HG_ATOMIC(par_state.ch_rdy, sizeof par_state.ch_rdy);
    C_HG_ATOMIC(par_state.ch_n, sizeof par_state.ch_n);
    C_HG_ATOMIC(&place, sizeof place);
}

int threads_for(int threads, int threads_a, int b_block) { return threads_a >= threads || b_block ? threads : threads_a; }

int settle(Pos* p, const uint64_t* handles, int n)
{
    for (;;) {
        const op_hdr* q = p->h;
        if (q->size < 8 || (q->size & 7) || q->op >= OP_COUNT ||
            ((q->op == OP_JUMP || q->op == OP_CALL) && q->size < 8 + sizeof(p_jump))) {
            gfx_frontend()->copy_explain((uint64_t)(uintptr_t)q);
            rt_fatal("vk: corrupt command record at %p: op %u size %u", (const void*)q, q->op, q->size);
        }
        switch (q->op) {
        case OP_END:
            if (p->depth > 0) {
                p->h = p->ret[--p->depth];
                continue;
            }
            if (++p->hi >= n)
                return 0;
            p->h = (const op_hdr*)(uintptr_t)handles[p->hi];
            continue;
        case OP_BEGIN:
            p->h = op_next(q);
            continue;
        case OP_CALL: {
            if (p->depth >= CALL_DEPTH)
                rt_fatal("vk: command buffer calls nested deeper than %d", CALL_DEPTH);
            p_jump j;
            memcpy(&j, q + 1, sizeof j);
            p->ret[p->depth++] = op_next(q);
            p->h = (const op_hdr*)(uintptr_t)j.target;
            continue;
        }
        case OP_JUMP: {
            p_jump j;
            memcpy(&j, q + 1, sizeof j);
            p->h = (const op_hdr*)(uintptr_t)j.target;
            continue;
        }
        default:
            return 1;
        }
    }
}

void pos_start(Pos* p, const uint64_t* handles)
{
    memset(p, 0, sizeof *p);
    p->h = (const op_hdr*)(uintptr_t)handles[0];
}

void job_start(void)
{
    if (!seams.record)
        vk_usnap_join();
    par_state.t_job = plat_now_ns();
    order_make();
    lock();
    memset(par_state.ready, 0, sizeof par_state.ready);
    par_state.gen++;
    par_state.threads_now = threads_for(par_state.threads, par_state.threads_a, rt_ab());
    par_state.next.store((uint64_t)par_state.gen << 32, std::memory_order_relaxed);
    par_state.walking = 1;
    plat_cond_broadcast(&par_state.work);
    unlock();
}

void workers_start(int n)
{
    for (int i = 1; i <= n; i++) {
        if (par_state.worker[i])
            continue;
        par_state.worker[i] = plat_thread_new(worker_main, (void*)(intptr_t)i, "vk chunks");
        if (!par_state.worker[i])
            rt_fatal("vk: cannot start a replay chunk thread");
    }
    par_state.started = n > par_state.started ? n : par_state.started;
}

void take_chunks(int t, uint32_t gen)
{
    if (t > 0) {
        int active = place.active.load(std::memory_order_relaxed);
        if (active && t > active)
            return;
    }
    for (;;) {
        // Only a number of this job is taken: a taker still looping after its
        // job ended must not use up a number of the next one.
        uint64_t old = par_state.next.load(std::memory_order_relaxed);
        do {
            if ((uint32_t)(old >> 32) != gen)
                return;
        } while (!par_state.next.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel));
        int k = (int)(uint32_t)old;
        lock();
        while (k >= par_state.avail && par_state.walking && par_state.gen == gen)
            wait(&par_state.work);
        int stop = k >= par_state.avail || par_state.gen != gen;
        unlock();
        if (stop)
            return;
        if (k < nperm)
            k = perm[k];
        chunk_record(k, t, 0);
        lock();
        if (k == 0)
            par_state.ch0_rdy_ns += plat_now_ns() - par_state.t_job;
        par_state.ready[k] = 1;
        plat_cond_broadcast(&par_state.finished);
        unlock();
        if (t == 0)
            send_ready(0);
    }
}

void chunk_record(int k, int t, int again)
{
    Chunk& c = par_state.ch[k];
    if (again) {
        // The first recording's command buffer is dropped: so are the
        // completions it asked for (each write-back once, by the recording
        // that is submitted), but for those of its thread's resources, which
        // other chunks of that thread use too.
        *c.ex = *c.ex0;
        memset(&c.counters, 0, sizeof c.counters);
        c.done.n = c.keep;
    } else {
        *c.ex0 = *c.ex;
    }
    if (seams.record) {
        seams.record(k, t, again);
        return;
    }
    const uint64_t t0 = plat_now_ns();
    if (t > 0)
        cpuctr_tick(CPUCTR_COUT);
    VkExec* x = c.ex;
    VkCommandBuffer cb = chunk_cb(t);
    c.cb = x->cb = cb;
    x->fence = par_state.fence;

    vk_mem_recording(par_state.fence);
    vk_completion_defer(&c.done);
    vk_exec_frame_cur = &c.counters;
    c.ulog.nhit = c.ulog.nhpos = 0;
    vk_usnap_log(&c.ulog);
    vk_exec_xfer_again(again);
    // The thread's resources for the submission: made by the first chunk the
    // thread records of it, their completion the first of that chunk's.
    cb_res_get(x);
    if (!again)
        c.keep = c.done.n;
    ph_new_cb();
    notes[k].n = 0;
    notes[k].fence = par_state.fence;
    vk_texture_gpu_notes(&notes[k]);

    vk_exec_chunk_begin(x, par_state.dimg, c.dimg0);
    vk_exec_op_pos_set(c.op0);
    vk_exec_draw_upd_seed(x, (const p_update_ub* const*)par_state.upd, c.upd0);
    // A published chunk has a next one while the walk goes on (the walk opens
    // a chunk before it publishes the one before) or when it is not the last.
    // The next chunk's first op is its end. The walk may still move that start
    // past a QUEUE op right after the cut (plan_queue, under the lock), so it
    // is read under the lock too: before the move this chunk ends at the
    // QUEUE op, after it just past it; the next chunk starts from the walk's
    // state after the switch either way.
    lock();
    const int has_next = k + 1 < par_state.avail || par_state.walking;
    const uint64_t next_op0 = has_next ? par_state.ch[k + 1].op0 : 0;
    unlock();
    const int cond1 = has_next ? par_state.ch[k + 1].cond0 : par_state.ncond;
    vk_exec_cond_use(par_state.cond + c.cond0, cond1 - c.cond0);
    const uint64_t drops0 = vk_usnap_thread_drops();
    uint64_t left = has_next ? next_op0 - c.op0 : UINT64_MAX;
    Pos p = c.pos;
    SegFind sf{};
    const int seg_on = vk_exec_seg_mode() != 0;
    while (left && settle(&p, par_state.handles, par_state.n)) {
        const op_hdr* h = p.h;
        p.h = op_next(h);
        left--;
        if (seg_on && vk_exec_seg_chunk_op(x, h, &p, &left, par_state.handles, par_state.n, &sf))
            continue;
        if (h->op == OP_QUEUE) {
            // The chunk's start state already is the state after the switch.
            vk_exec_op_pos_set(vk_exec_op_pos() + 1);
            continue;
        }
        if (nvn_op_draw_or_dispatch(h->op) && h->op != OP_DRAW_MESH) {
            const int was = x->in_pass;
            vk_exec_sec_draw(x);
            vk_exec_op(x, h);
            // A draw that began the pass is the first of its secondary.
            if (!was && x->in_pass)
                vk_exec_sec_draw(x);
            continue;
        }
        vk_exec_op(x, h);
    }
    vk_exec_chunk_end(x);
    if (vkEndCommandBuffer(cb) != VK_SUCCESS)
        rt_fatal("vk: replay chunk command buffer");
    if (t > 0)
        vk_exec_draw_timing_chunk();

    vk_texture_gpu_notes(nullptr);
    vk_mem_count_flush();
    vk_exec_cond_use(nullptr, 0);
    vk_completion_defer(nullptr);
    vk_exec_frame_cur = &vk_exec_frame_all;
    vk_usnap_log(nullptr);
    vk_exec_xfer_again(0);
    vk_mem_recording(t == 0 ? par_state.fence : 0);

    c.drops = vk_usnap_thread_drops() - drops0;
    const uint64_t w = plat_now_ns() - t0;
    par_state.work_ns += w;
    atomic_max(&par_state.max_work_ns, w);
    if (!again) {
        c.ns = w;
        if (k < 24) {
            par_state.ch_ns[k] += w;
            par_state.ch_rdy[k] += plat_now_ns() - par_state.t_job;
            par_state.ch_n[k] += 1;
        }
    }
    if (t > 0) {
        cpuctr_tick(CPUCTR_CHK);
        cpuctr_add(CPUCTR_CHK, CPUCTR_WALL_NS, w);
    }
}

void send_ready(int wait)
{
    for (;;) {
        const int c0 = par_state.sent;
        if (c0 >= par_state.avail)
            return;
        VkCommandBuffer cbs[MAX_CHUNKS];
        int ncb = 0;
        for (int k = par_state.sent; k < par_state.avail; k++) {
            lock();
            int ready = par_state.ready[k];
            if (!ready && wait && !ncb) {
                uint64_t w0 = plat_now_ns();
                while (!par_state.ready[k])
                    par::wait(&par_state.finished);
                ready = 1;
                cpuctr_add(CPUCTR_REP, CPUCTR_WAIT_NS, plat_now_ns() - w0);
            }
            unlock();
            if (!ready)
                break;
            Chunk& c = par_state.ch[k];
            if (!seams.record && vk_usnap_regions() && chunk_stale(c)) {
                chunk_record(k, 0, 1);
                par_state.n_again++;
            }
            vk_exec_frame_add(&c.counters);
            for (int i = 0; i < c.done.n; i++)
                vk_completion_add(c.done.e[i].fence, c.done.e[i].fn, c.done.e[i].arg);
            c.done.n = 0;
            if (c.drops && k != par_state.nch - 1)
                par_state.drops_early += c.drops;
            cbs[ncb++] = c.cb;
            par_state.sent = k + 1;
        }
        if (!ncb)
            return;
        VkExec* ex = par_state.ex;
        if (c0 == 0) {
            if (ex->nfbl || ex->dopt_img)
                vk_exec_barrier(ex);
            else
                vk_exec_pass_end(ex);
            par_state.first_ns += plat_now_ns() - par_state.t_job;
        }
        // Every chunk is recorded: its left-over texture notes are made
        // before the last part goes to the queue, as the serial replay has
        // made them all by then.
        if (par_state.sent == par_state.nch && !par_state.walking)
            notes_make();
        if (seams.split_with) {
            ex->cb = seams.split_with(cbs, ncb);
        } else {
            if (par_state.sent < par_state.avail) {
                uint64_t op0 = par_state.ch[par_state.sent].op0;
                vk_sync_split_cover(op0 ? op0 - 1 : 0);
            } else {
                vk_sync_split_cover(0);
            }
            ex->cb = vk_sync_split_with(cbs, ncb);
        }
        if (!wait)
            return;
    }
}

}  // namespace par

void vk_exec_par_place(const uint64_t* masks, int n, int active)
{
    for (int i = 1; i <= MAX_THREADS; i++)
        place.mask[i].store(i <= n ? masks[i - 1] : 0, std::memory_order_relaxed);
    place.active.store(active, std::memory_order_relaxed);
    place.gen.fetch_add(1, std::memory_order_release);
}

void vk_exec_par_exit_log(void)
{
    // The run's count, for runs too short for the statistics of every 240
    // submissions.
    const uint64_t subs = par_state.run_subs.load(std::memory_order_relaxed);
    if (!subs || par_state.run_logged.exchange(1, std::memory_order_relaxed))
        return;
    rt_log("vk: replay in chunks: %llu of %llu submissions",
           (unsigned long long)par_state.run_par.load(std::memory_order_relaxed), (unsigned long long)subs);
}

void vk_exec_par_shutdown(void)
{
    vk_exec_par_exit_log();
    par_state.run_subs.store(0, std::memory_order_relaxed);
    par_state.run_par.store(0, std::memory_order_relaxed);
    par_state.run_logged.store(0, std::memory_order_relaxed);
    vk_exec_refused_log();
    vk_exec_sec_shutdown();
    vk_exec_seg_shutdown();
    VkCtx* c = vk_ctx();
    for (ThreadCbs& t : par_state.tcb) {
        if (t.pool && c && c->device)
            vkDestroyCommandPool(c->device, t.pool, vk_halloc_callbacks());
        free(t.slot);
        t = ThreadCbs{};
    }
}

void vk_exec_cb_pool(ThreadCbs* tc, const char* what)
{
    if (tc->pool)
        return;
    VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &ci, vk_halloc_callbacks(), &tc->pool) != VK_SUCCESS)
        rt_fatal("vk: %s command pool", what);
}

CbSlot* vk_exec_cb_slot(ThreadCbs* tc, VkCommandBufferLevel level, int first_cap, const char* what, const char* oom)
{
    vk_exec_cb_pool(tc, what);
    uint64_t done = vk_sync_fence_done();
    for (int i = 0; i < tc->nslot; i++)
        if (tc->slot[i].fence <= done)
            return &tc->slot[i];
    if (tc->nslot == tc->cslot) {
        int cap = tc->cslot ? tc->cslot * 2 : first_cap;
        CbSlot* q = (CbSlot*)realloc(tc->slot, (size_t)cap * sizeof *q);
        if (!q)
            rt_fatal("vk: out of memory (%s)", oom);
        tc->slot = q;
        tc->cslot = cap;
    }
    CbSlot* s = &tc->slot[tc->nslot];
    s->cb = vk_exec_cb_alloc(tc->pool, level, what);
    tc->nslot++;
    return s;
}

VkCommandBuffer vk_exec_cb_alloc(VkCommandPool pool, VkCommandBufferLevel level, const char* what)
{
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = level;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(vk_ctx()->device, &ai, &cb) != VK_SUCCESS)
        rt_fatal("vk: %s command buffer", what);
    return cb;
}
