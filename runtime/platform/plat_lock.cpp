// Futex mutex (exclusive and shared), condition, recursive mutex, once and
// events, with the QELT_LOCK_PROF contention profile.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <errno.h>
#include <immintrin.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

// Race checkers (valgrind's helgrind and DRD) cannot see a lock made of a
// futex word: the test tree (QELT_RACE_ANNOTATIONS) tells them every
// acquisition and release as a reader-writer lock's, and the orderings a
// condition and a once give. DRD takes helgrind.h's requests as its own;
// outside valgrind a request is a few no-op instructions, and the product has
// none.
#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define RACE_ACQUIRED(m, w) ANNOTATE_RWLOCK_ACQUIRED(m, w)
#define RACE_RELEASED(m, w) ANNOTATE_RWLOCK_RELEASED(m, w)
#define RACE_BEFORE(p) ANNOTATE_HAPPENS_BEFORE(p)
#define RACE_AFTER(p) ANNOTATE_HAPPENS_AFTER(p)
#else
#define RACE_ACQUIRED(m, w) ((void)0)
#define RACE_RELEASED(m, w) ((void)0)
#define RACE_BEFORE(p) ((void)0)
#define RACE_AFTER(p) ((void)0)
#endif

namespace {

// The lock word has three parts: the top bit marks an exclusive owner, the next bit marks that
// some thread sleeps on the word, and the low 30 bits count shared holders. For example 0x40000003
// means three readers and at least one sleeper. A value below SLEEPER therefore has neither owner
// nor sleeper, which is the single compare the shared paths use.
constexpr uint32_t EXCL = 0x80000000u;
constexpr uint32_t SLEEPER = 0x40000000u;
constexpr uint32_t READERS = 0x3FFFFFFFu;
constexpr int LP_SLOTS = 512;
constexpr int LH_MAX = 16;

// One row per pair of lock and call site. A row is claimed by a swap on a, and becomes usable once
// ra is non-zero, which is why ra is stored last with release order. Claimed rows stay claimed:
// the report zeroes ns and n but leaves the key.
struct LpEnt {
    uint64_t a;    // key: lock ^ (call site * golden ratio); 0 = free
    uint64_t ra;   // call site
    uint64_t lk;   // lock address
    int64_t ns;
    int64_t n;
};

struct LhEnt {
    const void* lk;
    void* ra;
    uint64_t t;
};

// lp collects the time spent waiting in the slow paths, lp_hold the time a lock was held while
// another thread slept on it.
LpEnt lp[LP_SLOTS];
LpEnt lp_hold[LP_SLOTS];
// -1 means undecided. The value settles in the first slow-path lock or through
// plat_lock_prof_force, and until it is 1 no holds are pushed.
int lp_on = -1;

thread_local LhEnt lh[LH_MAX];
thread_local int nlh;

// One lock and one condition serve every PlatOnce, so a waiter can be woken by the end of an
// unrelated once and must look at its own state again.
PlatMutex once_lock;
PlatCond once_done;

inline uint32_t ld(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// On failure *expect receives the current word, so the retry loops below can test it again without
// another load. The relaxed first load is harmless because this swap confirms the value.
inline bool cas(uint32_t* p, uint32_t* expect, uint32_t want) {
    return __atomic_compare_exchange_n(p, expect, want, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// The kernel sleeps the thread only if *w still equals val, so a change made between the caller's
// load and this call ends the wait at once instead of being missed.
long futex_wait(uint32_t* w, uint32_t val, const struct timespec* rel) {
    return syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, val, rel, nullptr, 0);
}
void futex_wake(uint32_t* w, int n) { syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

// Threads may race to decide; the swap from -1 lets one result stand, and the final load makes the
// losers return that result, or a forced one, rather than their own.
int prof_decide() {
    int v = __atomic_load_n(&lp_on, __ATOMIC_ACQUIRE);
    if (v >= 0) return v;
    const char* e = plat_env("QELT_LOCK_PROF");
    int on = e && e[0] && e[0] != '0';
    int expect = -1;
    __atomic_compare_exchange_n(&lp_on, &expect, on, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&lp_on, __ATOMIC_ACQUIRE);
}

// Open addressing with linear probing: key 0x1008 gives 513 * 433 = 222129, which is slot 433
// modulo 512, and a taken slot moves on to the next. When all 512 slots belong to other pairs the
// sample is dropped. ra must not be null, since a zero call site reads as a row still being
// filled.
void lp_add(LpEnt* tab, const void* lk, void* ra, int64_t ns) {
    uint64_t key = (uint64_t)(uintptr_t)lk ^ ((uint64_t)(uintptr_t)ra * 0x9E3779B97F4A7C15ull);
    if (key == 0) key = 1;
    uint32_t i = (uint32_t)(((key >> 3) * 433u) % LP_SLOTS);
    for (int probe = 0; probe < LP_SLOTS; probe++, i = (i + 1) % LP_SLOTS) {
        LpEnt* e = &tab[i];
        uint64_t a = __atomic_load_n(&e->a, __ATOMIC_ACQUIRE);
        if (a == 0) {
            uint64_t zero = 0;
            if (__atomic_compare_exchange_n(&e->a, &zero, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                __atomic_store_n(&e->lk, (uint64_t)(uintptr_t)lk, __ATOMIC_RELAXED);
                __atomic_store_n(&e->ra, (uint64_t)(uintptr_t)ra, __ATOMIC_RELEASE);
                a = key;
            } else {
                // The failed swap left the winner's key in zero. It may be this very pair, so the
                // same slot is compared before moving on.
                a = zero;
            }
        }
        if (a != key) continue;
        // A slot just claimed by another thread gets its call site a moment later.
        uint64_t sra;
        while ((sra = __atomic_load_n(&e->ra, __ATOMIC_ACQUIRE)) == 0) _mm_pause();
        // Two pairs can share a key, so the call site is compared as well. The lock needs no
        // compare: it is XORed with a value that depends on the site alone.
        if (sra != (uint64_t)(uintptr_t)ra) continue;
        __atomic_fetch_add(&e->ns, ns, __ATOMIC_RELAXED);
        __atomic_fetch_add(&e->n, 1, __ATOMIC_RELAXED);
        return;
    }
}

void hold_push(const void* lk, void* ra) {
    // A full list drops its oldest hold. The later unlock of that lock finds no entry and records
    // no hold time.
    if (nlh == LH_MAX) {
        for (int i = 1; i < LH_MAX; i++) lh[i - 1] = lh[i];
        nlh--;
    }
    lh[nlh++] = LhEnt{lk, ra, plat_now_ns()};
}

// Tries for 63 passes with a pause, then marks the word and sleeps. pass is not reset, so a woken
// thread that loses the race goes back to sleep without spinning again. The recorded wait runs
// from entry until the lock is taken.
__attribute__((noinline)) void lock_slow(PlatMutex* m, void* ra) {
    int prof = prof_decide();
    uint64_t t0 = prof ? plat_now_ns() : 0;
    _mm_pause();
    for (uint32_t pass = 1;; pass++) {
        uint32_t w = ld(&m->w);
        if (!(w & (EXCL | READERS))) {
            if (cas(&m->w, &w, w + EXCL)) break;
            continue;
        }
        if (pass < 64) {
            _mm_pause();
            continue;
        }
        // The sleeper bit has to be in the word before sleeping, or the holder's unlock would wake
        // nobody. From 0x80000000 the word becomes 0xC0000000, and the wait is made on that value;
        // an unlock in between sets it to 0 and the wait returns at once.
        if (!(w & SLEEPER)) {
            if (!cas(&m->w, &w, w | SLEEPER)) continue;
            w |= SLEEPER;
        }
        futex_wait(&m->w, w, nullptr);
    }
    if (prof) lp_add(lp, m, ra, (int64_t)(plat_now_ns() - t0));
}

__attribute__((noinline)) void lock_shared_slow(PlatMutex* m, void* ra) {
    int prof = prof_decide();
    uint64_t t0 = prof ? plat_now_ns() : 0;
    _mm_pause();
    for (uint32_t pass = 1;; pass++) {
        uint32_t w = ld(&m->w);
        // A sleeper bit turns new readers away even while other readers hold the lock, so a steady
        // flow of readers cannot keep a sleeping writer out.
        if (w < SLEEPER) {
            if (cas(&m->w, &w, w + 1)) break;
            continue;
        }
        if (pass < 64) {
            _mm_pause();
            continue;
        }
        if (!(w & SLEEPER)) {
            if (!cas(&m->w, &w, w | SLEEPER)) continue;
            w |= SLEEPER;
        }
        futex_wait(&m->w, w, nullptr);
    }
    if (prof) lp_add(lp, m, ra, (int64_t)(plat_now_ns() - t0));
}

}  // namespace

// Replaces a decision already made. The lock and unlock paths compare with exactly 1, so on should
// be 0 or 1.
void plat_lock_prof_force(int on) { __atomic_store_n(&lp_on, on, __ATOMIC_RELEASE); }

void plat_mutex_init(PlatMutex* m) { __atomic_store_n(&m->w, 0u, __ATOMIC_RELEASE); }

// ra is the call site the profile charges, passed in so that wrappers can name their own caller.
// The lock is not recursive: a thread that locks it twice waits for itself.
void plat_mutex_lock_from(PlatMutex* m, void* ra) {
    uint32_t w = ld(&m->w);
    if (!(w & (EXCL | READERS)) && cas(&m->w, &w, w + EXCL)) {
        // uncontended: no wait to record
    } else {
        lock_slow(m, ra);
    }
    RACE_ACQUIRED(m, 1);
    if (__atomic_load_n(&lp_on, __ATOMIC_RELAXED) == 1) hold_push(m, ra);
}

// Kept out of line so that return address 0 lies in the calling code and not in a function this
// one was inlined into.
__attribute__((noinline)) void plat_mutex_lock(PlatMutex* m) {
    plat_mutex_lock_from(m, __builtin_return_address(0));
}

int plat_mutex_trylock(PlatMutex* m) {
    uint32_t w = ld(&m->w);
    while (!(w & (EXCL | READERS))) {
        if (cas(&m->w, &w, w + EXCL)) {
            RACE_ACQUIRED(m, 1);
            if (__atomic_load_n(&lp_on, __ATOMIC_RELAXED) == 1) hold_push(m, __builtin_return_address(0));
            return 1;
        }
    }
    return 0;
}

void plat_mutex_unlock(PlatMutex* m) {
    // The owner bit and the sleeper bit go in one step: once the word says
    // free, another thread may take the lock, let it go and end the storage it
    // lives in (an event on a waiter's stack), so this thread writes the word
    // no more; the wake-up below names the address only.
    RACE_RELEASED(m, 1);
    uint32_t old = ld(&m->w);
    // A waiter may add the sleeper bit between the load and the swap; the retry picks it up in
    // old, which then decides the wake-up.
    while (!__atomic_compare_exchange_n(&m->w, &old, old & ~(EXCL | SLEEPER), false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
    }
    if (__atomic_load_n(&lp_on, __ATOMIC_RELAXED) == 1) {
        for (int i = nlh - 1; i >= 0; i--) {
            // The search runs from the newest hold and compares m as an address, because the
            // lock's storage may already be gone here.
            if (lh[i].lk != m) continue;
            if (old & SLEEPER) lp_add(lp_hold, m, lh[i].ra, (int64_t)(plat_now_ns() - lh[i].t));
            lh[i] = lh[nlh - 1];
            nlh--;
            break;
        }
    }
    // The sleeper bit was cleared for everyone, so all sleepers are woken; those that lose the
    // race set it again. Waking one would leave the rest asleep with no mark in the word.
    if (old & SLEEPER)
        futex_wake(&m->w, INT_MAX);
}

int plat_mutex_trylock_shared(PlatMutex* m) {
    uint32_t w = ld(&m->w);
    while (w < SLEEPER) {
        if (cas(&m->w, &w, w + 1)) {
            RACE_ACQUIRED(m, 0);
            return 1;
        }
    }
    return 0;
}

// A thread that already holds the lock shared must not take it again: once a writer sleeps, the
// second request waits for the writer, which waits for the first hold.
__attribute__((noinline)) void plat_mutex_lock_shared(PlatMutex* m) {
    if (plat_mutex_trylock_shared(m)) return;
    lock_shared_slow(m, __builtin_return_address(0));
    RACE_ACQUIRED(m, 0);
}

void plat_mutex_unlock_shared(PlatMutex* m) {
    // The last reader clears the sleeper bit with its own release, in one step
    // (see plat_mutex_unlock).
    RACE_RELEASED(m, 0);
    uint32_t old = ld(&m->w);
    for (;;) {
        // With two readers and a sleeper the word goes 0x40000002, 0x40000001, 0. The caller must
        // hold the lock shared, as an empty count would borrow from the flag bits.
        uint32_t next = old == (SLEEPER | 1u) ? 0u : old - 1u;
        if (__atomic_compare_exchange_n(&m->w, &old, next, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            break;
    }
    if (old == (SLEEPER | 1u))
        futex_wake(&m->w, INT_MAX);
}

// Writes up to ten rows with the largest total time, largest first, then resets the table's
// totals, so each report covers the time since the previous one. Addresses are given relative to
// the executable's base. Returns the text length without the terminator.
int plat_lock_report(int holds, char* buf, int size) {
    LpEnt* t = holds ? lp_hold : lp;
    uintptr_t base = plat_exe_base();
    int len = 0;
    if (buf && size > 0) buf[0] = 0;
    for (int pick = 0; pick < 10; pick++) {
        int best = -1;
        int64_t bns = 0;
        for (int i = 0; i < LP_SLOTS; i++) {
            if (__atomic_load_n(&t[i].a, __ATOMIC_ACQUIRE) == 0) continue;
            int64_t ns = __atomic_load_n(&t[i].ns, __ATOMIC_RELAXED);
            if (ns > bns) {
                best = i;
                bns = ns;
            }
        }
        if (best < 0) break;
        if (buf && len < size) {
            int k = snprintf(buf + len, (size_t)(size - len), "%s exe+%#lx from exe+%#lx %.1f ms (%lld)",
                             pick ? ";" : "", (unsigned long)(t[best].lk - base),
                             (unsigned long)(t[best].ra - base), (double)bns / 1e6,
                             (long long)__atomic_load_n(&t[best].n, __ATOMIC_RELAXED));
            if (k > 0) len += k;
            // snprintf returns the length it wanted, not what fitted: with size 100, len 80 and k
            // 50 the sum 130 is cut back to 99.
            if (len > size - 1) len = size - 1;
        }
        // A negative total takes the row out of the following picks, which look for values above
        // zero.
        __atomic_store_n(&t[best].ns, -bns, __ATOMIC_RELAXED);
    }
    for (int i = 0; i < LP_SLOTS; i++) {
        __atomic_store_n(&t[i].ns, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&t[i].n, 0, __ATOMIC_RELAXED);
    }
    return len;
}

// ---- Condition ---------------------------------------------------------------

void plat_cond_init(PlatCond* c) { __atomic_store_n(&c->seq, 0u, __ATOMIC_RELEASE); }

__attribute__((noinline)) void plat_cond_wait(PlatCond* c, PlatMutex* m) {
    // The sequence is read while m is still held. A signal sent after the unlock changes it, so
    // the wait below does not sleep through that signal. Returns can be spurious, and callers must
    // test their condition again in a loop.
    uint32_t s = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
    plat_mutex_unlock(m);
    while (__atomic_load_n(&c->seq, __ATOMIC_ACQUIRE) == s) {
        if (futex_wait(&c->seq, s, nullptr) == 0 || errno != EINTR) break;
    }
    RACE_AFTER(c);
    plat_mutex_lock_from(m, __builtin_return_address(0));
}

__attribute__((noinline)) int plat_cond_wait_ns(PlatCond* c, PlatMutex* m, uint64_t ns) {
    uint32_t s = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
    plat_mutex_unlock(m);
    struct timespec rel;
    rel.tv_sec = (time_t)(ns / 1000000000ull);
    rel.tv_nsec = (long)(ns % 1000000000ull);
    int r = 1;
    // 0 is returned for a timeout alone. A signal handler that interrupts the wait also gives 1,
    // so a caller with a deadline has to recompute the time left, as plat_event_wait_ns does.
    if (futex_wait(&c->seq, s, &rel) != 0 && errno == ETIMEDOUT) r = 0;
    RACE_AFTER(c);
    plat_mutex_lock_from(m, __builtin_return_address(0));
    return r;
}

void plat_cond_signal(PlatCond* c) {
    RACE_BEFORE(c);
    // The count moves before the wake-up: a waiter that has read the old value but is not yet
    // asleep then finds a mismatch and does not sleep.
    __atomic_fetch_add(&c->seq, 1u, __ATOMIC_RELEASE);
    futex_wake(&c->seq, 1);
}

void plat_cond_broadcast(PlatCond* c) {
    RACE_BEFORE(c);
    __atomic_fetch_add(&c->seq, 1u, __ATOMIC_RELEASE);
    futex_wake(&c->seq, INT_MAX);
}

// ---- Recursive mutex, once, events ----------------------------------------------

__attribute__((noinline)) void plat_rmutex_lock(PlatRMutex* m) {
    uint32_t me = plat_thread_id();
    // The unlocked read is enough, because a thread's own id is stored here by that thread alone
    // and cleared before it releases the lock. depth is touched only by the owner.
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == me) {
        m->depth++;
        return;
    }
    plat_mutex_lock_from(&m->m, __builtin_return_address(0));
    __atomic_store_n(&m->owner, me, __ATOMIC_RELAXED);
    m->depth = 1;
}

int plat_rmutex_trylock(PlatRMutex* m) {
    uint32_t me = plat_thread_id();
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == me) {
        m->depth++;
        return 1;
    }
    if (!plat_mutex_trylock(&m->m)) return 0;
    __atomic_store_n(&m->owner, me, __ATOMIC_RELAXED);
    m->depth = 1;
    return 1;
}

void plat_rmutex_unlock(PlatRMutex* m) {
    if (--m->depth != 0) return;
    // The owner is cleared while the lock is still held; after the unlock this store could wipe
    // out the id of the next owner.
    __atomic_store_n(&m->owner, 0u, __ATOMIC_RELAXED);
    plat_mutex_unlock(&m->m);
}

// state goes from 0 to 1 while fn runs and to 2 when it is done. fn runs without once_lock, so it
// may use other once objects, but calling plat_once on the same one from inside fn would wait
// forever.
void plat_once(PlatOnce* o, void (*fn)(void*), void* arg) {
    if (__atomic_load_n(&o->state, __ATOMIC_ACQUIRE) == 2) {
        RACE_AFTER(o);
        return;
    }
    uint32_t zero = 0;
    if (__atomic_compare_exchange_n(&o->state, &zero, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        fn(arg);
        RACE_BEFORE(o);
        // Storing 2 under once_lock keeps it from falling between a waiter's test of state and its
        // wait.
        plat_mutex_lock(&once_lock);
        __atomic_store_n(&o->state, 2u, __ATOMIC_RELEASE);
        plat_cond_broadcast(&once_done);
        plat_mutex_unlock(&once_lock);
        return;
    }
    plat_mutex_lock(&once_lock);
    while (__atomic_load_n(&o->state, __ATOMIC_ACQUIRE) != 2) plat_cond_wait(&once_done, &once_lock);
    plat_mutex_unlock(&once_lock);
}

void plat_event_init(PlatEvent* e, int manual, int initially_set) {
    plat_mutex_init(&e->m);
    plat_cond_init(&e->c);
    e->set = initially_set ? 1 : 0;
    e->manual = manual ? 1 : 0;
}

// Setting a set event changes nothing, so two sets before a wait on an automatic event release one
// waiter. The wake-up is sent inside the lock, so a waiter cannot leave and end the event's
// storage before the unlock.
void plat_event_set(PlatEvent* e) {
    plat_mutex_lock(&e->m);
    e->set = 1;
    if (e->manual)
        plat_cond_broadcast(&e->c);
    else
        plat_cond_signal(&e->c);
    plat_mutex_unlock(&e->m);
}

void plat_event_wait(PlatEvent* e) {
    plat_mutex_lock(&e->m);
    while (!e->set) plat_cond_wait(&e->c, &e->m);
    if (!e->manual) e->set = 0;
    plat_mutex_unlock(&e->m);
}

int plat_event_wait_ns(PlatEvent* e, uint64_t ns) {
    uint64_t deadline = plat_now_ns() + ns;
    plat_mutex_lock(&e->m);
    while (!e->set) {
        uint64_t now = plat_now_ns();
        if (now >= deadline) break;
        plat_cond_wait_ns(&e->c, &e->m, deadline - now);
    }
    // The flag decides, not the clock: a set that arrives just as the time runs out still counts,
    // and an automatic event is then consumed.
    int r = e->set;
    if (r && !e->manual) e->set = 0;
    plat_mutex_unlock(&e->m);
    return r;
}
