// Queue ordering: the back end replays every queue's work on one GPU queue in
// submission order, so a wait whose signal is submitted later would never be
// met. A model of the event words follows each submission's event ops; a
// queue whose wait is not met is held back (a run) until later work produces
// the value, and the work of such an episode is merged into one op stream in
// an order that meets the waits, handed to the first held submission's slot.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Each submission passes through submit_locked, which either lets it go on unchanged or takes its
// ops into an open episode. Ops that may run now are noted as spans in out, and the rest wait as
// pieces in their queue's run until schedule finds the blocking wait met by the event model. When
// no run is left, close_episode copies the spans into one stream and decides every slot. A slot is
// filled once it is both decided and attached, in whichever order these happen. The event table,
// runs, slots and spans are touched only under qo.
NVN_LINKED(nvn_qorder);

namespace {

// One modelled event word: its address and the value it will hold after the ops followed so far,
// which may be ahead of what memory holds.
struct EvEnt {
    volatile uint32_t* val;
    uint32_t v;
};

// A held range of a recording's ops. It points into the recording and copies nothing but the list
// of event ops, so the recording must outlive the piece.
struct Piece {
    Piece* next;
    const uint8_t* p;
    size_t n;
    const uint8_t** ev;
    int nev;  // -1: unknown, scan the ops
    const uint8_t* ev_inline[8];
};

// The held work of one queue, in submission order. Between calls the head piece is never null, and
// pos is the byte offset in it of the wait that blocks the queue.
struct Run {
    void* queue;
    Piece *head, *tail;
    size_t pos;
};

// The place in the back end's order of one held submission. It is filled when both attached and
// decided are set, then recycled at once.
struct FeSlot {
    FeSlot* next;
    void* slot;
    int attached, decided;
    // The merged stream for the episode's first slot, 0 for the others, which are filled with no
    // work.
    uint64_t h;
    uint64_t submit_no;           // the held submission's submit number
    FeSlot *u_prev, *u_next;      // the list of slots not filled yet
};

// A range to copy into the merged stream. A null p stands for a 16-byte queue marker naming q.
struct OSpan {
    const uint8_t* p;
    size_t n;
    void* q;
};

PlatMutex qo;
EvEnt ev[512];
// Kept in the order the queues became blocked, so runs[0] is the longest blocked one.
Run runs[4];
int nruns;
FeSlot* slots[64];
int nslots;
// True exactly while some run is blocked, whenever qo is free.
bool episode;
// The merged stream being built: k spans that come to n bytes, markers included. queue is the one
// the last marker named.
struct {
    OSpan* s;
    int k, cap;
    size_t n;
    void* queue;
} out;
Piece* free_pieces;
int n_free_pieces;
FeSlot* free_slots;
int n_free_slots;
// Held slots not filled yet, oldest submission first, and the submit number of
// the oldest (0 when none): the replayed count the NVN layer uses never
// reaches it, whatever the back end reports, since the held submissions'
// pieces still point into their recordings.
FeSlot *unfilled_head, *unfilled_tail;
// Atomic so that nvn_qorder_held_floor can read it without taking qo.
std::atomic<uint64_t> held_floor{0};
int player_views;
uint64_t views_frame;
uint64_t st_waits, st_unmet, st_episodes, st_held, st_forced, st_cpu, st_bytes, st_ordered, st_calls;
// Times in ns on the game's threads (perf trace): ordering under the lock,
// closing episodes and copying their streams (part of it), waiting for the lock.
uint64_t st_ns_order, st_ns_close, st_ns_copy, st_ns_lock;
bool timing;  // the current holder of qo measures (perf trace, a game thread)
int mode = -1;
bool auto_on;

uint64_t now_ns(void) { return nvn_stat_clock ? nvn_stat_clock() : plat_now_ns(); }

// ---- event model --------------------------------------------------------------------------
int ev_find(volatile uint32_t* a)
{
    // Linear probing from a hash of the word's index. As 433 is odd, 512 adjacent words start at
    // 512 different places: 0x1000 gives 0, 0x1004 gives 433 and 0x1008 gives 354. Entries are
    // never removed, so the first empty place proves that the word is not in the table.
    if (!a)  // an op on a null event: nothing to model (a wait counts as met)
        return -1;
    uint32_t s = (uint32_t)((((uint64_t)(uintptr_t)a >> 2) * 433) % 512);
    for (int k = 0; k < 512; k++, s = (s + 1) % 512) {
        if (ev[s].val == a)
            return (int)s;
        if (!ev[s].val) {
            ev[s].val = a;
            // A new word starts from what memory holds now; from here on the model changes it only
            // by followed signals and by CPU signals.
            ev[s].v = nvn_guest_range_ok((uint64_t)(uintptr_t)a, 4) ? __atomic_load_n(a, __ATOMIC_ACQUIRE) : 0;
            return (int)s;
        }
    }
    // The table is full. Callers then treat a wait as met and drop a signal, so an unmodelled word
    // can't block a queue.
    return -1;
}

bool wait_met(const p_wait_event* w)
{
    int s = ev_find(w->val);
    if (s < 0)
        return true;
    // The signed difference keeps the comparison right across wraparound: a value of 2 meets a
    // wait for 0xFFFFFFFE, since the difference is 4, while 5 does not meet a wait for 7. Mode 0
    // needs an exact match.
    if (w->mode != 0)
        return (int32_t)(ev[s].v - w->value) >= 0;
    return ev[s].v == w->value;
}

void signal(const p_signal_event* p)
{
    int s = ev_find(p->val);
    if (s < 0)
        return;
    // Mode 1 adds to the word, modulo 2^32; the other modes replace it.
    ev[s].v = p->mode == 1 ? ev[s].v + p->value : p->value;
}

// Follows the event ops of [p, end); stop 1 returns the first unmet wait.
const uint8_t* follow_ev(const uint8_t* p, const uint8_t* end, int stop, const uint8_t* const* evl, int nev)
{
    // Returns true only for an unmet wait with stop set. Signals change the model as they are
    // passed, so a range must not be followed twice.
    auto one = [&](const uint8_t* op) -> bool {
        const op_hdr* h = (const op_hdr*)op;
        if (h->op == OP_SIGNAL_EVENT)
            signal((const p_signal_event*)(h + 1));
        else if (h->op == OP_WAIT_EVENT) {
            st_waits++;
            if (!wait_met((const p_wait_event*)(h + 1))) {
                if (stop)
                    return true;
                // Reached only with stop 0, the census, which counts the wait and passes over it.
                st_unmet++;
            }
        }
        return false;
    };
    // The list may cover a whole piece while p lies in its middle, so ops outside [p, end) are
    // skipped. This keeps a resumed run from applying its earlier signals again.
    if (nev >= 0) {
        for (int i = 0; i < nev; i++)
            if (evl[i] >= p && evl[i] < end && one(evl[i]))
                return evl[i];
        return end;
    }
    while (p < end) {
        const op_hdr* h = nvn_op_check(p, "nvn: queue order");
        if (h->op == OP_END)
            break;
        if (one(p))
            return p;
        p += h->size;
    }
    return end;
}

// The ops of one recording: after BEGIN up to its END.
void range_of(uint64_t handle, const uint8_t** b, const uint8_t** e)
{
    const uint8_t* p = (const uint8_t*)handle;
    uint64_t n = nvn_copy_size(handle);
    *b = p + 8;
    // The usual case ends in an 8-byte END, which spares the walk: with n = 40 the ops are bytes 8
    // to 31. Otherwise the ops are walked until an END turns up.
    const op_hdr* last = (const op_hdr*)(p + n - 8);
    if (n >= 16 && last->op == OP_END && last->size == 8) {
        *e = p + n - 8;
        return;
    }
    const uint8_t* q = *b;
    for (;;) {
        const op_hdr* h = nvn_op_check(q, "nvn: queue order");
        if (h->op == OP_END)
            break;
        q += h->size;
    }
    *e = q;
}

// The prepared submission's event ops inside [p, end), or -1 when unknown.
// A handle submitted twice in one submission lists its ops twice: each range
// keeps them once, in op order (the ops of one recording rise in address).
int evops_in(const uint8_t* p, const uint8_t* end, const uint8_t* const** list)
{
    // Overwritten by the next call on the same thread, so a list that is kept must be copied, as
    // piece_new does.
    static thread_local const uint8_t* cand[NVN_SUB_EVOPS];
    if (nvn_sub_nevop < 0)
        return -1;
    int n = 0;
    for (int i = 0; i < nvn_sub_nevop; i++) {
        const uint8_t* op = (const uint8_t*)nvn_sub_evop[i];
        // Only rising addresses are taken: ops listed as 100, 140, 100, 140 come out as 100, 140.
        if (op >= p && op < end && (n == 0 || op > cand[n - 1]))
            cand[n++] = op;
    }
    *list = cand;
    return n;
}

// ---- output ---------------------------------------------------------------------------
void span_add(const uint8_t* p, size_t n, void* q)
{
    if (out.k == out.cap) {
        int nc = out.cap ? out.cap * 2 : 256;
        OSpan* s = (OSpan*)realloc(out.s, (size_t)nc * sizeof *s);
        if (!s)
            rt_fatal("nvn: out of memory (queue order stream)");
        out.s = s, out.cap = nc;
    }
    out.s[out.k++] = {p, n, q};
}

// Appends ops to the merged stream, with a marker first whenever the queue changes, so that the
// replay knows whose ops follow.
void out_ops(void* queue, const uint8_t* p, const uint8_t* end)
{
    if (p >= end)
        return;
    size_t n = (size_t)(end - p);
    if (out.k == 0 || out.queue != queue) {
        span_add(nullptr, 16, queue);
        out.n += 16;
        out.queue = queue;
    }
    OSpan* last = out.k ? &out.s[out.k - 1] : nullptr;
    // A range that continues the last span just lengthens it. After a marker the last p is null,
    // so a new span is started.
    if (last && last->p && last->p + last->n == p)
        last->n += n;
    else
        span_add(p, n, queue);
    out.n += n;
}

// ---- pieces and runs ---------------------------------------------------------------------
Piece* piece_new(const uint8_t* p, const uint8_t* end)
{
    Piece* pc = free_pieces;
    if (pc)
        free_pieces = pc->next, n_free_pieces--;
    else if (!(pc = (Piece*)malloc(sizeof(Piece))))
        rt_fatal("nvn: out of memory (held submission)");
    pc->next = nullptr;
    pc->p = p;
    pc->n = (size_t)(end - p);
    pc->ev = pc->ev_inline;
    const uint8_t* const* list = nullptr;
    // The event list describes the submission being prepared now and is gone by the time the piece
    // is resumed, so it is copied here. With -1 nothing is copied and follow_ev scans the ops.
    pc->nev = evops_in(p, end, &list);
    if (pc->nev > 8 && !(pc->ev = (const uint8_t**)malloc(sizeof(void*) * (size_t)pc->nev)))
        rt_fatal("nvn: out of memory (held submission)");
    for (int i = 0; i < pc->nev; i++)
        pc->ev[i] = list[i];
    return pc;
}

void piece_free(Piece* pc)
{
    // Lists of more than eight ops have their own allocation, which must go before the piece is
    // reused.
    if (pc->ev != pc->ev_inline)
        free(pc->ev);
    if (n_free_pieces >= 256) {
        free(pc);
        return;
    }
    pc->next = free_pieces, free_pieces = pc, n_free_pieces++;
}

// An empty range adds no piece, so each piece holds at least one op and a run's head can be read
// as an op.
void run_append(Run* r, const uint8_t* p, const uint8_t* end)
{
    if (p >= end)
        return;
    Piece* pc = piece_new(p, end);
    st_bytes += pc->n;
    if (r->tail)
        r->tail->next = pc;
    else
        r->head = pc;
    r->tail = pc;
}

Run* run_of(void* queue)
{
    for (int i = 0; i < nruns; i++)
        if (runs[i].queue == queue)
            return &runs[i];
    return nullptr;
}

void run_remove(int i)
{
    memmove(&runs[i], &runs[i + 1], sizeof(Run) * (size_t)(nruns - i - 1));
    nruns--;
}

bool run_met(const Run* r)
{
    const op_hdr* h = (const op_hdr*)(r->head->p + r->pos);
    return h->op != OP_WAIT_EVENT || wait_met((const p_wait_event*)(h + 1));
}

// Passes over the blocking wait and goes on; 1 while still blocked, 0 when done.
int run_resume(Run* r)
{
    // The blocking wait itself is left out of the merged stream: the order now meets it, or
    // force_all has let it go.
    const uint8_t* from = r->head->p + r->pos;
    from += ((const op_hdr*)from)->size;
    for (;;) {
        Piece* pc = r->head;
        const uint8_t* end = pc->p + pc->n;
        const uint8_t* s = follow_ev(from, end, 1, pc->ev, pc->nev);
        out_ops(r->queue, from, s);
        if (s != end) {
            // Stopped at another unmet wait: the ops before it are already in out, and the piece
            // stays at the head.
            r->pos = (size_t)(s - pc->p);
            return 1;
        }
        r->head = pc->next;
        piece_free(pc);
        if (!r->head) {
            r->tail = nullptr;
            return 0;
        }
        from = r->head->p;
        r->pos = 0;
    }
}

// Starts again from the first run after each resume, since the signals just passed may have met
// the wait of any queue. It ends because each resume takes at least one wait out of the held work.
void schedule(void)
{
    for (;;) {
        int i = 0;
        while (i < nruns && !run_met(&runs[i]))
            i++;
        if (i == nruns)
            return;
        if (!run_resume(&runs[i]))
            run_remove(i);
    }
}

void slot_recycle(FeSlot* f)
{
    if (n_free_slots >= 128) {
        free(f);
        return;
    }
    f->next = free_slots, free_slots = f, n_free_slots++;
}

// Submissions are added under qo as they come, so the head is the oldest and its number is the
// floor.
void unfilled_add(FeSlot* f)
{
    f->u_next = nullptr;
    f->u_prev = unfilled_tail;
    (unfilled_tail ? unfilled_tail->u_next : unfilled_head) = f;
    unfilled_tail = f;
    held_floor.store(unfilled_head->submit_no);
}

// Needs f attached and decided, with qo held. The floor moves on only after the back end has been
// given the work, and f must not be used afterwards.
void fill(FeSlot* f)
{
    gfx_backend()->held_fill(f->slot, f->h ? &f->h : nullptr, f->h ? 1 : 0);
    (f->u_prev ? f->u_prev->u_next : unfilled_head) = f->u_next;
    (f->u_next ? f->u_next->u_prev : unfilled_tail) = f->u_prev;
    held_floor.store(unfilled_head ? unfilled_head->submit_no : 0);
    slot_recycle(f);
}

void close_episode(void)
{
    uint64_t t0 = timing ? now_ns() : 0;
    uint64_t h = 0;
    if (out.n) {
        uint64_t c0 = timing ? now_ns() : 0;
        // Allocates exactly out.n bytes. The loop below fills them only if out_ops counted 16 for
        // each marker: an 8-byte header and the 8-byte queue.
        uint8_t* ops = nvn_stream_alloc(out.n);
        size_t at = 0;
        for (int i = 0; i < out.k; i++) {
            const OSpan& s = out.s[i];
            if (!s.p) {
                const op_hdr qh{OP_QUEUE, 16};
                const p_queue pq{(uint64_t)(uintptr_t)s.q};
                memcpy(ops + at, &qh, 8);
                memcpy(ops + at + 8, &pq, 8);
                at += 16;
            } else {
                memcpy(ops + at, s.p, s.n);
                at += s.n;
            }
        }
        h = nvn_stream_commit(ops, out.n);
        if (timing)
            st_ns_copy += now_ns() - c0;
        st_ordered += out.n;
    }
    for (int i = 0; i < nslots; i++) {
        FeSlot* f = slots[i];
        f->decided = 1;
        // The first slot carries the work of all the held submissions; the later ones are filled
        // empty so that the back end can pass them.
        f->h = i == 0 ? h : 0;
        // A slot not attached yet is filled by nvn_qorder_attach, which finds it decided.
        if (f->attached)
            fill(f);
    }
    nslots = 0;
    out.k = 0, out.n = 0, out.queue = nullptr;
    episode = false;
    if (timing)
        st_ns_close += now_ns() - t0;
}

// Ends the episode whatever the events say: when no wait can be met, the longest blocked queue is
// let past its own, and the others get another chance before the next is let go. Returns the
// number of waits let go.
int force_all(void)
{
    int forced = 0;
    while (nruns) {
        schedule();
        if (!nruns)
            break;
        forced++;
        st_forced++;
        if (!run_resume(&runs[0]))
            run_remove(0);
    }
    if (episode)
        close_episode();
    return forced;
}

// 0 off, 1 on, 2 on in the B blocks, 3 auto (on while two or more views are drawn).
int qo_mode(void)
{
    // The setting is read and logged once, at the first submission.
    if (mode >= 0)
        return mode;
    const char* s = cfg_get("QELT_QUEUE_WAITS");
    mode = s && strcmp(s, "auto") == 0 ? 3 : rt_knob("QUEUE_WAITS", "1");
    rt_log("nvn: the queues' work ordered by their event waits%s (QELT_QUEUE_WAITS)",
           mode == 0   ? ": off, a census only"
           : mode == 2 ? " in the B blocks"
           : mode == 3 ? " with multiple views (auto)"
                       : "");
    return mode;
}

bool qo_on(void)
{
    int m = qo_mode();
    if (m == 3) {
        // The automatic choice changes only between episodes, so one that is open ends under the
        // choice it began with.
        if (!episode) {
            bool want = __atomic_load_n(&player_views, __ATOMIC_RELAXED) >= 2;
            if (want != auto_on) {
                auto_on = want;
                int v = __atomic_load_n(&player_views, __ATOMIC_RELAXED);
                uint64_t frames = gfx_counters.frames.load();
                rt_log("nvn: queue order %s at the game's frame %llu: %d view%s drawn since the replay's frame %llu, "
                       "%lld frames sent with the old choice (QELT_QUEUE_WAITS=auto)",
                       want ? "on" : "off", (unsigned long long)(frames + 1), v, v >= 2 ? "s" : "",
                       (unsigned long long)views_frame, views_frame ? (long long)(frames - views_frame) : -1ll);
            }
        }
        return auto_on;
    }
    return m == 1 || (m == 2 && rt_ab());
}

void census_line(void)
{
    // Counts every submission, held or not, and starts all the sums afresh after each 1500.
    if (++st_calls < 1500)
        return;
    rt_log("nvn: queue order in the last 1500 submits: %llu event waits, %llu not met in submit order (the census, "
           "QELT_QUEUE_WAITS=0); %llu episodes, %llu submissions held, %llu waits let go, %llu queues let on by the "
           "CPU, %.1f MiB of ops ordered; %.1f ms on the game's threads ordering them (%.1f closing episodes, %.1f of "
           "them copying the stream; %.1f MiB of held ranges, not copied), %.1f waiting for the order's lock",
           (unsigned long long)st_waits, (unsigned long long)st_unmet, (unsigned long long)st_episodes,
           (unsigned long long)st_held, (unsigned long long)st_forced, (unsigned long long)st_cpu,
           st_ordered / 1048576.0, st_ns_order / 1e6, st_ns_close / 1e6, st_ns_copy / 1e6, st_bytes / 1048576.0,
           st_ns_lock / 1e6);
    st_calls = st_waits = st_unmet = st_episodes = st_held = st_forced = st_cpu = st_bytes = st_ordered = 0;
    st_ns_order = st_ns_close = st_ns_copy = st_ns_lock = 0;
}

}  // namespace

namespace {

// Returns 0 when the submission is to go on as it is, and 1 when its ops were taken into an
// episode. Then *fe is its slot, or stays null if this submission closed the episode. Needs qo
// held.
int submit_locked(void* queue, uint64_t* handles, int n, void** fe)
{
    bool has_wait = nvn_sub_waits > 0, has_sig = nvn_sub_events > 0;
    if (!qo_on()) {
        // Ordering may have been switched off in mid-episode; the held work has to go out before
        // this submission.
        if (episode || nruns)
            force_all();
        if (has_wait || has_sig)
            for (int i = 0; i < n; i++) {
                const uint8_t *b, *e;
                range_of(handles[i], &b, &e);
                const uint8_t* const* list = nullptr;
                int nev = evops_in(b, e, &list);
                // The model is followed even when off, so that it is right when ordering comes on
                // again.
                follow_ev(b, e, 0, list, nev);
            }
        return 0;
    }
    // With nothing held and no wait, nothing can block; only the signals matter, for later waits.
    if (!episode && !has_wait) {
        if (has_sig)
            for (int i = 0; i < n; i++) {
                const uint8_t *b, *e;
                range_of(handles[i], &b, &e);
                const uint8_t* const* list = nullptr;
                int nev = evops_in(b, e, &list);
                follow_ev(b, e, 1, list, nev);
            }
        return 0;
    }
    // Makes room first: below, this submission may need one more slot and, if its queue has no
    // run, one more run.
    if (nslots == 64 || (!run_of(queue) && nruns == 4))
        force_all();
    bool was_open = episode;
    // The queue is already blocked, so all its new work goes behind the wait. Its signals are not
    // followed yet, so no other run can be freed by it.
    if (Run* r = run_of(queue)) {
        for (int i = 0; i < n; i++) {
            const uint8_t *b, *e;
            range_of(handles[i], &b, &e);
            run_append(r, b, e);
        }
    } else {
        for (int i = 0; i < n; i++) {
            const uint8_t *b, *e;
            range_of(handles[i], &b, &e);
            const uint8_t* const* list = nullptr;
            int nev = evops_in(b, e, &list);
            const uint8_t* s = follow_ev(b, e, 1, list, nev);
            out_ops(queue, b, s);
            // Blocked in recording i: the run begins exactly at the unmet wait, and the later
            // recordings follow it whole, to keep the queue's own order.
            if (s != e) {
                Run* nr = &runs[nruns++];
                *nr = {queue, nullptr, nullptr, 0};
                run_append(nr, s, e);
                for (int j = i + 1; j < n; j++) {
                    range_of(handles[j], &b, &e);
                    run_append(nr, b, e);
                }
                break;
            }
        }
        schedule();
        // Every wait was met and nothing was held before, so the submission needs no merging. The
        // model has already followed it, and only the noted spans are dropped.
        if (!nruns && !was_open) {
            out.k = 0, out.n = 0, out.queue = nullptr;
                return 0;
        }
    }
    if (!episode) {
        episode = true;
        st_episodes++;
    }
    st_held++;
    if (nruns) {
        FeSlot* f = free_slots;
        if (f)
            free_slots = f->next, n_free_slots--;
        else if (!(f = (FeSlot*)malloc(sizeof(FeSlot))))
            rt_fatal("nvn: out of memory (held submission)");
        *f = {};
        f->submit_no = nvn_submit_count();
        unfilled_add(f);
        slots[nslots++] = f;
        *fe = f;
    } else {
        // This submission freed the last run. Its ops are in the merged stream that goes to the
        // first slot, so it needs no slot of its own.
        close_episode();
    }
    return 1;
}

}  // namespace

int nvn_qorder_submit(void* queue, uint64_t* handles, int n, void** fe)
{
    *fe = nullptr;
    const bool perf = rt_trace & RT_TRACE_PERF;
    uint64_t t0 = perf ? now_ns() : 0;
    plat_mutex_lock(&qo);
    uint64_t t1 = perf ? now_ns() : 0;
    timing = perf;
    int r = submit_locked(queue, handles, n, fe);
    timing = false;
    if (perf) {
        st_ns_lock += t1 - t0;
        st_ns_order += now_ns() - t1;
    }
    census_line();
    plat_mutex_unlock(&qo);
    return r;
}

// Called after the lock of the submission was released, so another thread may have closed the
// episode meanwhile; the later of the two fills the slot. fe must not be used after this.
void nvn_qorder_attach(void* fe, void* slot)
{
    if (!fe)
        return;
    FeSlot* f = (FeSlot*)fe;
    plat_mutex_lock(&qo);
    f->slot = slot;
    f->attached = 1;
    if (f->decided)
        fill(f);
    plat_mutex_unlock(&qo);
}

uint64_t nvn_qorder_held_floor(void) { return held_floor.load(); }

int gfx_held_force(void)
{
    plat_mutex_lock(&qo);
    int n = force_all();
    plat_mutex_unlock(&qo);
    return n;
}

void nvn_event_cpu_signal(volatile uint32_t* val)
{
    plat_mutex_lock(&qo);
    uint32_t s = (uint32_t)((((uint64_t)(uintptr_t)val >> 2) * 433) % 512);
    for (int k = 0; k < 512; k++, s = (s + 1) % 512) {
        // A word not in the table has no held wait on it, and ev_find will read its memory when it
        // first meets it.
        if (!ev[s].val)
            break;
        if (ev[s].val == val) {
            // Takes the word's real value over the modelled one, then lets on each queue whose
            // wait this meets.
            ev[s].v = __atomic_load_n(val, __ATOMIC_ACQUIRE);
            int before = nruns;
            schedule();
            st_cpu += (uint64_t)(before - nruns);
            if (!nruns && episode)
                close_episode();
            break;
        }
    }
    plat_mutex_unlock(&qo);
}

uint64_t nvn_qorder_views(int views)
{
    int old = __atomic_exchange_n(&player_views, views, __ATOMIC_RELAXED);
    // Records the coming frame only when the number of views changes. This runs without qo, hence
    // the atomics.
    if (old != views)
        __atomic_store_n(&views_frame, gfx_counters.frames.load() + 1, __ATOMIC_RELAXED);
    return __atomic_load_n(&views_frame, __ATOMIC_RELAXED);
}

// Lets all held work go and has the setting read again at the next submission. The event table
// keeps its words and values.
void nvn_qorder_test_reset(void)
{
    plat_mutex_lock(&qo);
    force_all();
    mode = -1;
    auto_on = false;
    st_calls = st_waits = st_unmet = st_episodes = st_held = st_forced = st_cpu = st_bytes = st_ordered = 0;
    st_ns_order = st_ns_close = st_ns_copy = st_ns_lock = 0;
    plat_mutex_unlock(&qo);
}
