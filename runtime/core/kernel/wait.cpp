// Waits and wake-ups: the one wait mechanism under every blocking SVC, the
// synchronization wait, guest mutex hand-off, condition variables and address
// arbitration (on their own bucket locks, off the kernel lock).
#include <immintrin.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/kernel/kern_diag.h"
#include "core/kernel/kern_internal.h"

// A thread that must wait puts its record at the head of a list and sleeps on its own condition
// variable until a waker unlinks it and sets woke, or its deadline passes. block does this on
// g_wait under the kernel lock and gives up the guest core meanwhile; address waits normally use a
// bucket's list and lock instead. Wakers choose with pick_in and finish with wake_in, which
// normally just notes the signal in tl_wakes, so a flush has to follow. A condition waiter can
// turn into a mutex waiter without waking in between.
RtThread* g_wait;
// The KW_LOCK records on g_wait. Every place that changes a record to or from that kind there has
// to keep the count in step.
int g_lock_waiters;
u64 g_seq;

int kern_test_cv_old_order;
void (*kern_test_cv_hook)(void);

namespace {

struct Bucket {
    PlatMutex m;
    RtThread* head;
};
Bucket g_buckets[256];
u64 g_addr_seq;

int g_knobs_read;
int g_addr_queues_knob;
int g_wait_ns_knob;

void read_knobs()
{
    if (__atomic_load_n(&g_knobs_read, __ATOMIC_ACQUIRE))
        return;
    g_addr_queues_knob = rt_knob("ADDR_QUEUES", "1");
    g_wait_ns_knob = rt_knob("WAIT_NS", "0");
    // Stored last with release, so a thread that reads 1 with acquire also sees both knob values.
    __atomic_store_n(&g_knobs_read, 1, __ATOMIC_RELEASE);
}

int addr_queues_on()
{
    read_knobs();
    return g_addr_queues_knob == 1;
}

int wait_exact()
{
    read_knobs();
    int k = g_wait_ns_knob;
    // 1 is exact for every wait, 2 and 3 split on rt_ab() in opposite ways, and other values leave
    // waits rounded to whole milliseconds.
    return k == 1 || (k == 2 && rt_ab()) || (k == 3 && !rt_ab());
}

int st_of(int kind)
{
    return kind == KW_LOCK ? ST_LOCK : kind == KW_CV ? ST_CV : kind == KW_ADDR ? ST_ADDR : ST_SYNC;
}

void unlink_from(RtThread** list, RtThread* t)
{
    for (RtThread** p = list; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            break;
        }
    t->next = nullptr;
}

// Sleeps on t->cv with lock until woken or the deadline; t is already in list.
u32 wait_loop(RtThread* t, s64 ns, PlatMutex* lock, RtThread** list)
{
    u64 deadline = 0;
    if (ns >= 0) {
        u64 now = kern_now_ns();
        deadline = now + (u64)ns;
        if (deadline < now)
            ns = -1;  // an overflowing deadline is none
    }
    // woke decides, not the return of the condition wait: a spurious wake-up, or a late signal
    // meant for an earlier user of a reused record, just goes round again.
    while (!t->woke) {
        // A condition waiter moved to the mutex waits for it without a deadline.
        if (ns < 0 || t->wkind == KW_LOCK) {
            kcond_wait(&t->cv, lock);
            continue;
        }
        u64 now = kern_now_ns();
        if (now >= deadline) {
            if (t->wkind == KW_LOCK)
                g_lock_waiters--;
            unlink_from(list, t);
            t->wkind = KW_NONE;
            return KERN_TIMEOUT;
        }
        u64 left = deadline - now;
        // Rounded up, never down, so the sleep cannot end before the deadline: 1200000 ns left
        // becomes 2000000.
        if (!wait_exact())
            left = (left + 999999) / 1000000 * 1000000;
        kcond_wait_ns(&t->cv, lock, left);
    }
    if ((rt_trace & RT_TRACE_SCHED) && t->wake_at) {
        u64 d = kern_now_ns() - t->wake_at;
        t->lw_ns += d;
        t->lw_n++;
        if (d > t->lw_max)
            t->lw_max = d;
        t->wake_at = 0;
    }
    return t->wres;
}

// The top 8 bits of the product give an index from 0 to 255. Different addresses can share a
// bucket, so its users must still compare waddr.
Bucket* bucket_of(u64 a) { return &g_buckets[((a / 4) * 0x9E3779B97F4A7C15ull) >> 56]; }

// The waiters of an address live in its bucket, or on the wait list when the
// queues are off; lock is the one that guards that list.
struct AddrQ {
    PlatMutex* lock;
    RtThread** list;
};
AddrQ addr_queue(u64 a)
{
    if (!addr_queues_on())
        return {&g_klock, &g_wait};
    Bucket* b = bucket_of(a);
    return {&b->m, &b->head};
}

// Called with q's lock held; returns with it released.
u32 addr_block(RtThread* t, AddrQ q, s64 ns)
{
    if (q.lock == &g_klock) {
        u32 r = block(t, KW_ADDR, ns);
        kern_unlock();
        return r;
    }
    if (ns == 0) {
        kmutex_unlock(q.lock);
        return KERN_TIMEOUT;
    }
    t->waker = 0;
    // Atomic because waiters in different buckets hold different locks.
    t->wseq = __atomic_add_fetch(&g_addr_seq, 1, __ATOMIC_RELAXED);
    t->wkind = KW_ADDR;
    t->woke = 0;
    // Queued before the bucket lock is released, so a signal that gets the lock next already finds
    // this waiter.
    t->next = *q.list;
    *q.list = t;
    // Lock order: the bucket lock is released before the kernel lock is taken.
    kmutex_unlock(q.lock);
    kern_lock();
    core_put(t);
    acct(t, ST_ADDR);
    t->nblk++;
    kern_unlock();
    kmutex_lock(q.lock);
    // A wake may have come while the bucket lock was free; woke is then already 1 and this returns
    // without sleeping.
    u32 r = wait_loop(t, ns, q.lock, q.list);
    kmutex_unlock(q.lock);
    kern_lock();
    core_take(t);
    kern_unlock();
    return r;
}

}  // namespace

thread_local KWakes tl_wakes;

void kwake_note(RtThread* t)
{
    KWakes& w = tl_wakes;
    if (w.n == (int)(sizeof w.t / sizeof w.t[0])) {
        plat_cond_signal(&t->cv);  // a full list: this one goes out at once
        return;
    }
    w.t[w.n++] = t;
}

// A noted thread may have ended by now. Its record is still valid to signal, because ended records
// go to a spare list and keep their cv.
void kwake_flush_all(void)
{
    KWakes& w = tl_wakes;
    for (int i = 0; i < w.n; i++)
        plat_cond_signal(&w.t[i]->cv);
    w.n = 0;
}

// The lowest prio number wins, then the oldest wseq, as new waiters go in at the head and list
// order is newest first. Of (prio 44, seq 7), (44, 5) and (50, 1) it picks (44, 5). Condition
// waiters match by wkey, since their waddr holds the mutex.
RtThread* pick_in(RtThread** list, int kind, u64 key)
{
    RtThread* best = nullptr;
    for (RtThread* w = *list; w; w = w->next) {
        if (w->wkind != kind)
            continue;
        u64 k = kind == KW_CV ? w->wkey : w->waddr;
        if (k != key)
            continue;
        if (!best || w->prio < best->prio || (w->prio == best->prio && w->wseq < best->wseq))
            best = w;
    }
    return best;
}

u32 wait_woken(RtThread* t, s64 ns, PlatMutex* lock, RtThread** list)
{
    t->wseq = ++g_seq;
    t->wkind = t->wkind ? t->wkind : KW_SYNC;
    if (t->wkind == KW_LOCK)
        g_lock_waiters++;
    t->woke = 0;
    t->next = *list;
    *list = t;
    return wait_loop(t, ns, lock, list);
}

// Needs the kernel lock, which the sleep releases and takes again. A zero timeout returns before
// the core is given up.
u32 block(RtThread* t, int kind, s64 ns)
{
    if (ns == 0)
        return KERN_TIMEOUT;
    core_put(t);
    acct(t, st_of(kind));
    t->nblk++;
    t->wkind = kind;
    simtrace("gwb", t->handle, 0, 0);
    u32 r = wait_woken(t, ns, &g_klock, &g_wait);
    // Woken: who woke it; else its wait timed out.
    if (t->woke)
        simtrace("gwe", t->handle, t->waker, 0);
    else
        simtrace("gwe", t->handle, 0, 1);
    core_take(t);
    return r;
}

void wake_in(RtThread** list, RtThread* t, u32 result)
{
    unlink_from(list, t);
    // Bucket lists are not under the kernel lock and hold no mutex waiters, so only g_wait affects
    // the count.
    if (t->wkind == KW_LOCK && list == &g_wait)
        g_lock_waiters--;
    t->wkind = KW_NONE;
    t->woke = 1;
    t->wres = result;
    RtThread* me = tcur;
    t->waker = me ? me->handle : 0;
    if (rt_trace & RT_TRACE_SCHED)
        t->wake_at = kern_now_ns();
    crit_add(CRIT_WAKE, t->handle, t->waker, 0, 0, kdiag_now());
    simtrace("gwk", t->handle, t->waker, 0);
    kwake_note(t);
}

void wake(RtThread* t, u32 result) { wake_in(&g_wait, t, result); }

void wake_sync_waiters(void)
{
    RtThread* w = g_wait;
    while (w) {
        // Saved first, because wake unlinks w and clears its next.
        RtThread* n = w->next;
        if (w->wkind == KW_SYNC)
            wake(w, 0xFFFFFFFFu);
        w = n;
    }
}

// Passes the mutex straight to the best waiter. The word goes from one owner's tag to the next
// without being 0 in between, so no other thread can grab it. Bit 0x40000000 says that more
// waiters remain: tag 0x12 with another one queued is stored as 0x40000012.
void lock_handoff(u64 addr)
{
    RtThread* w = pick_in(&g_wait, KW_LOCK, addr);
    if (!w) {
        __atomic_exchange_n((u32*)addr, 0u, __ATOMIC_SEQ_CST);
        return;
    }
    int more = 0;
    for (RtThread* o = g_wait; o; o = o->next)
        if (o != w && o->wkind == KW_LOCK && o->waddr == addr) {
            more = 1;
            break;
        }
    __atomic_exchange_n((u32*)addr, w->wtag | (more ? 0x40000000u : 0u), __ATOMIC_SEQ_CST);
    wake(w, 0);
}

// A woken condition waiter takes the mutex, or queues for it.
static void lock_acquire_for(RtThread* t, u64 addr, u32 tag)
{
    for (;;) {
        u32 cur = ld32(addr);
        if (cur == 0) {
            if (cas32(addr, &cur, tag)) {
                wake(t, 0);
                return;
            }
            continue;
        }
        if (cas32(addr, &cur, cur | 0x40000000u)) {
            t->wobj = cur & ~0x40000000u;
            // The thread stays asleep on g_wait and only its kind changes; wait_loop then ignores
            // its deadline. The new wseq puts it behind the mutex's earlier waiters of equal
            // priority.
            t->wkind = KW_LOCK;
            g_lock_waiters++;
            t->waddr = addr;
            t->wtag = tag;
            t->wseq = ++g_seq;
            acct(t, ST_LOCK);
            return;
        }
    }
}

u32 lock_wait(RtThread* t, u32 owner, u64 addr, u32 tag)
{
    // The mutex changed hands before the kernel lock was taken. From here to the sleep that lock
    // stays held, so no hand-off can slip between check and queueing.
    if (ld32(addr) != (owner | 0x40000000u))
        return 0;
    t->waddr = addr;
    t->wtag = tag;
    t->wobj = owner;
    return block(t, KW_LOCK, -1);
}

u32 cv_wait(RtThread* t, u64 lock, u64 key, u32 tag, s64 ns)
{
    // Set before the mutex is released: otherwise the next owner could still read 0 in the key
    // while this thread is about to wait.
    if (!kern_test_cv_old_order)
        __atomic_exchange_n((u32*)key, 1u, __ATOMIC_SEQ_CST);
    t->wkey = key;
    t->waddr = lock;
    t->wtag = tag;
    t->wobj = key;
    lock_handoff(lock);
    if (void (*h)(void) = kern_test_cv_hook)
        h();
    if (kern_test_cv_old_order)
        __atomic_exchange_n((u32*)key, 1u, __ATOMIC_SEQ_CST);
    // Result 0 means the mutex was given to this thread with its tag. On a timeout it does not
    // hold the mutex.
    return block(t, KW_CV, ns);
}

void cv_signal(u64 key, int count)
{
    for (int n = 0; count <= 0 || n < count; n++) {
        RtThread* w = pick_in(&g_wait, KW_CV, key);
        if (!w)
            break;
        // Woken or moved to the mutex, w no longer counts as KW_CV, so the next pick finds
        // another. With three waiters, a free mutex and count 0, the first gets the mutex and the
        // other two queue for it.
        lock_acquire_for(w, w->waddr, w->wtag);
    }
    if (!pick_in(&g_wait, KW_CV, key))
        __atomic_exchange_n((u32*)key, 0u, __ATOMIC_SEQ_CST);
}

namespace {

u32 wait_sync_once(RtThread* t, const u32* hs, int n, s64 ns, u32* index, int* blocked)
{
    u64 start = kern_now_ns();
    *index = 0;
    for (;;) {
        // Tested on each round, so a thread woken by cancel_sync ends here. Other wakes lead to a
        // new scan of the handles.
        if (t->cancel) {
            t->cancel = 0;
            return KERN_CANCELLED;
        }
        // A bad handle before the first signalled one fails the call.
        int bad = 0, hit = -1;
        for (int i = 0; i < n && hit < 0; i++) {
            u32 h = hs[i];
            if (h == KERN_CUR_THREAD)
                continue;
            if (Event* e = (Event*)h_peek(h, KH_EVENT_R)) {
                if (e->signaled)
                    hit = i;
            } else if (RtThread* o = (RtThread*)h_peek(h, KH_THREAD)) {
                if (o->exited)
                    hit = i;
            } else {
                bad = 1;
            }
        }
        if (bad)
            return KERN_BAD_HANDLE;
        if (hit >= 0) {
            *index = (u32)hit;
            return 0;
        }
        // What is left counts from the first call, not from the last wake: 5 ms with 2 ms used
        // leaves 3 ms. Zero makes one scan and then times out; a negative time has no limit.
        s64 left = ns;
        if (ns > 0) {
            u64 used = kern_now_ns() - start;
            if (used >= (u64)ns)
                return KERN_TIMEOUT;
            left = ns - (s64)used;
        }
        t->wobj = n ? hs[0] | ((u64)n << 32) : 0;
        *blocked = 1;
        u32 r = block(t, KW_SYNC, left);
        if (r == KERN_TIMEOUT)
            return KERN_TIMEOUT;
    }
}

}  // namespace

u32 wait_sync(RtThread* t, const u32* hs, int n, s64 ns, u32* index)
{
    int blocked = 0;
    u32 r = wait_sync_once(t, hs, n, ns, index, &blocked);
    kdiag_wait_sync(blocked);
    return r;
}

void cancel_sync(RtThread* t)
{
    // Stays set if the thread is not in a synchronization wait, so its next one is cancelled at
    // once.
    t->cancel = 1;
    if (t->wkind == KW_SYNC)
        wake(t, 0xFFFFFFFFu);
}

u32 addr_wait(RtThread* t, u64 addr, u32 type, u64 value, s64 ns)
{
    if (type > 3)
        return KERN_OUT_OF_RANGE;
    if (addr & (type == 3 ? 7 : 3))
        return KERN_BAD_ADDR;
    if (!kern_guest_range(addr, type == 3 ? 8 : 4, type == 1))
        return KERN_BAD_ADDR;
    AddrQ q = addr_queue(addr);
    // The value test and the queueing share the lock that addr_signal takes, so no signal can fall
    // between them.
    kmutex_lock(q.lock);
    bool wait = false;
    s32 v = (s32)(u32)value;
    if (type == 0) {
        wait = (s32)ld32(addr) < v;
    } else if (type == 1) {
        u32 cur = ld32(addr);
        // Decrements only while below the value: with 5 asked, a word of 3 becomes 2 and the
        // thread waits. The decrement stays even if the wait times out.
        while ((s32)cur < v) {
            if (cas32(addr, &cur, cur - 1)) {
                wait = true;
                break;
            }
        }
    } else if (type == 2) {
        wait = ld32(addr) == (u32)value;
    } else {
        wait = ld64(addr) == value;
    }
    if (!wait) {
        kmutex_unlock(q.lock);
        return KERN_BAD_STATE;
    }
    t->waddr = t->wobj = addr;
    return addr_block(t, q, ns);
}

u32 addr_signal(u64 addr, u32 type, u32 value, int count)
{
    if (type > 2)
        return KERN_OUT_OF_RANGE;
    if ((addr & 3) || !kern_guest_range(addr, 4, type != 0))
        return KERN_BAD_ADDR;
    AddrQ q = addr_queue(addr);
    kmutex_lock(q.lock);
    int n = 0;
    for (RtThread* w = *q.list; w; w = w->next)
        if (w->wkind == KW_ADDR && w->waddr == addr)
            n++;
    // Type 0 leaves the word alone. For type 2 with value 5 and count 2, no waiters store 6, one
    // or two store 4, and three keep 5. A word that is not value fails the call before anyone is
    // woken.
    if (type != 0) {
        u32 to;
        if (type == 1)
            to = value + 1;
        else if (count <= 0)
            to = n > 0 ? value - 1 : value + 1;
        else
            to = n == 0 ? value + 1 : count >= n ? value - 1 : value;
        u32 cur = value;
        if (!cas32(addr, &cur, to)) {
            kmutex_unlock(q.lock);
            return KERN_BAD_STATE;
        }
    }
    for (int k = 0; count <= 0 || k < count; k++) {
        RtThread* w = pick_in(q.list, KW_ADDR, addr);
        if (!w)
            break;
        wake_in(q.list, w, 0);
    }
    kmutex_unlock(q.lock);
    kwake_flush();
    return 0;
}

void sleep_or_yield(RtThread* t, s64 ns)
{
    kern_lock();
    if (ns <= 0) {
        // Putting and retaking the core lets the better waiter in; without one, only the host
        // thread yields.
        if (t->cur_core >= 0 && core_better_waiter(t, 0)) {
            core_put(t);
            core_take(t);
            kern_unlock();
        } else {
            kern_unlock();
            plat_yield();
        }
        return;
    }
    core_put(t);
    acct(t, ST_SLEEP);
    t->wobj = (u64)ns;
    t->nblk++;
    kern_unlock();
    u64 t0 = kern_now_ns();
    sleep_ns(t, (u64)ns);
    kern_lock();
    if (rt_trace & RT_TRACE_SCHED) {
        t->sl_n++;
        t->sl_req += (u64)ns;
        t->sl_act += kern_now_ns() - t0;
    }
    core_take(t);
    kern_unlock();
}
