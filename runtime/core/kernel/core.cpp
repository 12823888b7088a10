// Virtual cores: six cores owned by priority, the queue of threads waiting for
// one, asking owners to give theirs up, blocking host work that releases its
// core, and the spin gate of guest spin loops.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kern_diag.h"

namespace {

constexpr int kCores = 6;
RtThread* g_owner[kCores];
RtThread* g_queue;   // newest first, through cnext
int g_held, g_held_max;

int g_cores_read;
int g_free_cores;
int g_gate;

// Spin gate settings and the calling thread's current episode.
int g_spin_read, g_spin_on;
u64 g_spin_handoff_ns = 50000;
thread_local u64 tl_spin_site, tl_spin_start, tl_spin_last;

// Expects core c to be free and t to hold none. The count goes up here and down in core_put, so
// the two must stay paired or the held figures drift.
void grant(RtThread* t, int c)
{
    t->cur_core = c;
    g_owner[c] = t;
    if (++g_held > g_held_max)
        g_held_max = g_held;
}

bool allowed(RtThread* t, int c) { return (t->mask >> c) & 1; }

// Walks the address of each link, so removing the head needs no special case. The thread's own
// link is cleared so that it can be queued again.
void queue_remove(RtThread* t)
{
    for (RtThread** p = &g_queue; *p; p = &(*p)->cnext)
        if (*p == t) {
            *p = t->cnext;
            break;
        }
    t->cnext = nullptr;
}

// Whether some core t may use has an owner of worse priority than t.
int worse_owner(RtThread* t)
{
    // A smaller number is a better priority: an owner at 59 is worse than a waiter at 44.
    int p = prio_of(t);
    for (int c = 0; c < kCores; c++)
        if (allowed(t, c) && g_owner[c] && prio_of(g_owner[c]) > p)
            return 1;
    return 0;
}

void read_spin()
{
    const char* v = cfg_get("QELT_SPIN");
    g_spin_on = !v || !*v ? 1 : cfg_bool("QELT_SPIN");
    const char* h = cfg_get("QELT_SPIN_HANDOFF_US");
    // The setting is in microseconds: "50" gives 50000 ns. Text that is not a number reads as 0,
    // which makes the gate hand off on its first pass with a waiter queued.
    if (h && *h)
        g_spin_handoff_ns = strtoull(h, nullptr, 10) * 1000;
    // Stored last, with release, so that a thread that sees the flag also sees both settings.
    __atomic_store_n(&g_spin_read, 1, __ATOMIC_RELEASE);
}

}  // namespace

int cores_off(void)
{
    // Called for its side effect: the first call reads the settings, and g_free_cores means
    // nothing before that.
    cores_enabled();
    return g_free_cores;
}

int cores_enabled(void)
{
    if (!__atomic_load_n(&g_cores_read, __ATOMIC_ACQUIRE)) {
        static PlatMutex once;
        kmutex_lock(&once);
        // Checked again under the mutex, since another thread may have finished the setup between
        // the first look and the lock.
        if (!g_cores_read) {
            const char* f = cfg_get("QELT_FREE_CORES");
            g_free_cores = f && f[0] == '1';
            g_gate = g_free_cores ? 0 : rt_knob("CORE_NUM_GATE", "0");
            if (g_gate)
                rt_log("kernel: virtual cores only for threads that read their core number%s (QELT_CORE_NUM_GATE)",
                       g_gate == 2 ? " in the B blocks" : "");
            ap_init();
            diag_init();
            diag_ctl_hook();
            // Set after the settings and hooks are in place, because later callers take the path
            // without the mutex on the strength of this flag.
            __atomic_store_n(&g_cores_read, 1, __ATOMIC_RELEASE);
        }
        kmutex_unlock(&once);
    }
    if (g_free_cores)
        return 0;
    // With a nonzero gate, core_take may leave a thread without a core, and core_take_num still
    // queues it for one. Value 2 does this while rt_ab() is nonzero, and values other than 0 to 2
    // do it while rt_ab() is zero.
    switch (g_gate) {
    case 0: return 1;
    case 1: return 0;
    case 2: return rt_ab() ? 0 : 1;
    default: return rt_ab() ? 1 : 0;
    }
}

int core_queue_empty(void) { return g_queue == nullptr; }

void core_take(RtThread* t)
{
    if (t->cur_core >= 0)
        return;
    if (cores_enabled())
        core_take_gated(t);
    else
        acct(t, ST_RUN);
}

void core_take_num(RtThread* t)
{
    // Asks cores_off, not cores_enabled: a gate that makes core_take skip the core must not stop
    // this call from taking one.
    if (t->cur_core < 0 && !cores_off())
        core_take_gated(t);
}

// Enter with the kernel lock held; it is held again on return, with t owning a core. The lock may
// be dropped on the way, so a caller must not rely on kernel state it read before the call.
void core_take_gated(RtThread* t)
{
    if (t->cur_core >= 0)
        return;
    if (!(t->mask & 0x3F)) {
        kern_unlock();
        rt_fatal("kernel: thread %#x core mask %#llx has no application core", t->handle,
                 (unsigned long long)t->mask);
    }
    int c = -1;
    // The thread's preferred core wins if free, then the lowest free number in its mask. The queue
    // is not consulted, because core_put hands a freed core straight to a waiter that may use it.
    if (t->core >= 0 && t->core < kCores && allowed(t, t->core) && !g_owner[t->core])
        c = t->core;
    for (int i = 0; c < 0 && i < kCores; i++)
        if (allowed(t, i) && !g_owner[i])
            c = i;
    if (c >= 0) {
        grant(t, c);
        acct(t, ST_RUN);
        return;
    }
    acct(t, ST_CORE);
    // The ticket settles ties between equal priorities: the lower one arrived first.
    t->cseq = ++g_seq;
    t->cnext = g_queue;
    g_queue = t;
    t->target = nullptr;
    if (dg_on)
        dg_queued(t);
    core_kick();
    if (dg_on)
        dg_class0(t, worse_owner(t));
    // Spins up to 250 us without the lock, so that the owner can take it and release the core,
    // which saves a sleep when that happens quickly. The state is read again once the lock is
    // back.
    if (ap_intr_on() && t->target && t->cur_core < 0) {
        kern_unlock();
        u64 end = kern_now_ns() + 250000;
        while (__atomic_load_n(&t->cur_core, __ATOMIC_ACQUIRE) < 0 && kern_now_ns() < end)
            _mm_pause();
        kern_lock();
        if (t->cur_core >= 0)
            ap_count_spin_win();
    }
    while (t->cur_core < 0) {
        // core_put clears the target of waiters aimed at the thread that let go. If the core went
        // to someone else, a new owner has to be asked.
        if (!t->target)
            core_kick();
        // Stopping the target may take a while with the lock held: the
        // threads woken so far are not kept waiting for it.
        kwake_flush();
        int r = ap_intr_on() ? ap_try(t) : 0;
        if (t->cur_core >= 0)
            break;
        // The sample lets the lock go for its line: the core may have come meanwhile.
        u64 due = dg_on ? dg_sample(t) : 0;
        if (t->cur_core >= 0)
            break;
        if (r)
            kcond_wait_ns(&t->cv, &g_klock, due && due < 1000000 ? due : 1000000);
        else if (due)
            kcond_wait_ns(&t->cv, &g_klock, due);
        else
            kcond_wait(&t->cv, &g_klock);
    }
    if ((rt_trace & RT_TRACE_SCHED) && t->grant_at) {
        u64 d = kdiag_now() - t->grant_at;
        t->lg_ns += d;
        t->lg_n++;
        if (d > t->lg_max)
            t->lg_max = d;
        t->grant_at = 0;
    }
    if (dg_on)
        dg_done(t);
    t->target = nullptr;
    acct(t, ST_RUN);
}

void core_put(RtThread* t)
{
    int c = t->cur_core;
    if (c < 0)
        return;
    // pre_since is set only while the sched trace is on, so the delay is counted just for requests
    // that were timed.
    if (t->preempt && t->pre_since) {
        kdiag_preempt_released(kdiag_now() - t->pre_since);
        t->npre++;
    }
    t->pre_since = 0;
    if (dg_on)
        dg_released(t);
    t->cur_core = -1;
    t->preempt = 0;
    g_held--;
    g_owner[c] = nullptr;
    if (!g_queue)
        return;
    RtThread* best = nullptr;
    int bp = 0;
    // The walk goes through the whole queue even after a good candidate, since waiters aimed at t
    // must lose their target. The lowest priority number wins, then the lowest ticket: with two at
    // 44 and tickets 7 and 5, ticket 5 gets the core.
    for (RtThread* w = g_queue; w; w = w->cnext) {
        if (w->target == t)
            w->target = nullptr;
        if (!allowed(w, c))
            continue;
        int p = prio_of(w);
        if (!best || p < bp || (p == bp && w->cseq < best->cseq)) {
            best = w;
            bp = p;
        }
    }
    if (!best)
        return;
    queue_remove(best);
    // Ownership passes before the waiter wakes, so no other thread can take the core in between.
    grant(best, c);
    if (dg_on)
        dg_granted(t, best);
    if (rt_trace & RT_TRACE_SCHED)
        best->grant_at = kdiag_now();
    kwake_note(best);
}

void core_kick(void)
{
    int op[kCores];
    for (int c = 0; c < kCores; c++)
        op[c] = g_owner[c] ? prio_of(g_owner[c]) : -1;
    RtThread* q[64];
    int pq[64];
    int n = 0;
    for (RtThread* w = g_queue; w && n < 64; w = w->cnext) {
        q[n] = w;
        pq[n] = prio_of(w);
        n++;
    }
    // Insertion sort: a handful of entries at most.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && (pq[j] < pq[j - 1] || (pq[j] == pq[j - 1] && q[j]->cseq < q[j - 1]->cseq)); j--) {
            RtThread* tq = q[j]; q[j] = q[j - 1]; q[j - 1] = tq;
            int tp = pq[j]; pq[j] = pq[j - 1]; pq[j - 1] = tp;
        }
    int claimed = 0;
    // Best waiter first, each claims one owner of worse priority, the worst available. With owners
    // at 44 and 59 and waiters at 30 and 50, the first claims 59 and the second gets nobody, as 44
    // is better than 50. On a tie, an owner already asked is preferred, which disturbs fewer
    // threads.
    for (int i = 0; i < n && claimed != (1 << kCores) - 1; i++) {
        RtThread* w = q[i];
        int pick = -1;
        for (int c = 0; c < kCores; c++) {
            if ((claimed >> c) & 1 || !g_owner[c] || !allowed(w, c) || op[c] <= pq[i])
                continue;
            if (pick < 0 || op[c] > op[pick] || (op[c] == op[pick] && g_owner[c]->preempt && !g_owner[pick]->preempt))
                pick = c;
        }
        if (pick < 0)
            continue;
        claimed |= 1 << pick;
        RtThread* o = g_owner[pick];
        w->target = o;
        // An owner that was already asked keeps its first request time, so the measured delay runs
        // from there.
        if (!o->preempt) {
            if (rt_trace & RT_TRACE_SCHED) {
                o->pre_since = kdiag_now();
                kdiag_preempt_req();
            }
            if (dg_on)
                dg_kicked(o);
            __atomic_store_n(&o->preempt, 1, __ATOMIC_RELEASE);
        }
    }
}

int core_better_waiter(RtThread* t, int strict)
{
    int c = t->cur_core;
    if (c < 0)
        return 0;
    int me = prio_of(t);
    for (RtThread* w = g_queue; w; w = w->cnext) {
        if (!allowed(w, c))
            continue;
        int p = prio_of(w);
        // Equal priority counts only when not strict: for an owner and a waiter both at 44 the
        // answer is 0 with strict and 1 without.
        if (strict ? p < me : p <= me)
            return 1;
    }
    return 0;
}

extern "C" int kern_core_away(void)
{
    RtThread* t = tcur;
    if (!t)
        return 0;
    kern_lock();
    int away = t->cur_core >= 0;
    if (away) {
        core_put(t);
        // The call site as an offset into the executable becomes the wait object, so the report
        // can tell host waits apart.
        if (rt_trace & RT_TRACE_SCHED)
            t->wobj = (u64)__builtin_return_address(0) - plat_exe_base();
        acct(t, ST_HOST);
    }
    kern_unlock();
    return away;
}

extern "C" void kern_core_back(int* away)
{
    RtThread* t = tcur;
    // The flag from kern_core_away decides. It is cleared afterwards, so a second call with it
    // does nothing.
    if (!t || !away || !*away)
        return;
    kern_lock();
    core_take(t);
    kern_unlock();
    *away = 0;
}

void kern_core_stats(int* held_now, int* held_max)
{
    kern_lock();
    *held_now = g_held;
    *held_max = g_held_max;
    kern_unlock();
}

void kern_core_stats_reset(void)
{
    kern_lock();
    // The peak restarts from what is held now, not from zero, since those cores will not pass
    // through grant again.
    g_held_max = g_held > 0 ? g_held : 0;
    kern_unlock();
}

void kern_spin_gate(Cpu* c, u64 head)
{
    _mm_pause();
    RtThread* t = c ? c->thread : nullptr;
    if (!t)
        return;
    if (!__atomic_load_n(&g_spin_read, __ATOMIC_ACQUIRE))
        read_spin();
    t->sp_n++;
    t->sp_site = head;
    // A look without the lock keeps ordinary spinning cheap: with nobody queued there is no one to
    // hand the core to.
    if (!g_spin_on || t->cur_core < 0 || !__atomic_load_n(&g_queue, __ATOMIC_RELAXED))
        return;
    u64 now = kern_now_ns();
    // Another loop head or a gap above 20 us starts a new episode. Passes every 10 us from time 0
    // reach the default limit of 50 us at the sixth pass.
    if (head != tl_spin_site || now - tl_spin_last > 20000) {
        tl_spin_site = head;
        tl_spin_start = now;
    }
    tl_spin_last = now;
    if (now - tl_spin_start < g_spin_handoff_ns)
        return;
    t->sp_ho++;
    int away = kern_core_away();
    plat_yield();
    kern_core_back(&away);
    // Taken again after the handoff, so that the time spent away does not look like a gap that
    // ends the episode.
    tl_spin_last = kern_now_ns();
}
