// What the kernel's files share among themselves; not for other subsystems.
#pragma once

#include "core/kernel/kernel.h"

// The platform's lock tells a race checker of its acquires and releases
// itself; a benign race is told by the kernel, in the test tree only
// (QELT_RACE_ANNOTATIONS): the product carries no client request.
#define KERN_HG_ACQUIRED(m, w) ((void)(m))
#define KERN_HG_RELEASED(m, w) ((void)(m))
#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define KERN_HG_BENIGN(p, why) ANNOTATE_BENIGN_RACE_SIZED(p, sizeof *(p), why)
#else
#define KERN_HG_BENIGN(p, why) ((void)(p))
#endif

// The kernel's locks and condition waits: the platform's, which announce each
// acquire and release to a race checker (helgrind) in the test tree.
inline void kmutex_lock(PlatMutex* m)
{
    plat_mutex_lock(m);
    KERN_HG_ACQUIRED(m, 1);
}
inline void kmutex_unlock(PlatMutex* m)
{
    KERN_HG_RELEASED(m, 1);
    plat_mutex_unlock(m);
}
inline void kmutex_lock_shared(PlatMutex* m)
{
    plat_mutex_lock_shared(m);
    KERN_HG_ACQUIRED(m, 0);
}
inline void kmutex_unlock_shared(PlatMutex* m)
{
    KERN_HG_RELEASED(m, 0);
    plat_mutex_unlock_shared(m);
}

struct RtThread;

// Deferred wake-ups. A waker changes the woken thread's state under the lock
// that guards it and notes the thread (kwake_note); the condition signal goes
// out once the waker has let that lock go (kwake_flush: kern_unlock does it,
// and so does the waker before it sleeps itself). Signalled under the lock, a
// woken thread would wake only to find the lock still held, sleep on it and
// need a second wake-up. Thread records are never handed back to the heap
// (thr_free keeps them for the next thread), so a signal that comes after its
// thread has ended reaches a live record: a spurious wake-up there, which
// every wait on a thread's cv tolerates (each loops on its own condition).
// Per host thread; any lock or none held for the flush.
struct KWakes {
    int n;
    RtThread* t[8];
};
extern thread_local KWakes tl_wakes;
void kwake_note(RtThread* t);
void kwake_flush_all(void);
inline void kwake_flush(void)
{
    if (tl_wakes.n)
        kwake_flush_all();
}

inline void kcond_wait(PlatCond* c, PlatMutex* m)
{
    kwake_flush();
    KERN_HG_RELEASED(m, 1);
    plat_cond_wait(c, m);
    KERN_HG_ACQUIRED(m, 1);
}
inline int kcond_wait_ns(PlatCond* c, PlatMutex* m, u64 ns)
{
    kwake_flush();
    KERN_HG_RELEASED(m, 1);
    int r = plat_cond_wait_ns(c, m, ns);
    KERN_HG_ACQUIRED(m, 1);
    return r;
}

// The kernel lock and the state it guards.
extern PlatMutex g_klock;
extern RtThread* g_wait;        // wait list, newest first
extern int g_lock_waiters;      // waits of kind lock in it
extern u64 g_seq;               // wait and core-request sequence
extern RtThread* g_threads;     // every live record, newest first
extern thread_local RtThread* tcur;

// Handles (kernel lock held).
u32 h_new(int kind, void* obj);
void* h_peek(u32 h, int kind);
void* h_get(u32 h, int kind);
u32 h_close(u32 h);

// Threads.
RtThread* thr_new(int prio, int core, u64 mask);
void thr_link(RtThread* t);
void thr_free(RtThread* t);
void thr_spawn(RtThread* t);
[[noreturn]] void exit_now(RtThread* t);
void sleep_ns(RtThread* t, u64 ns);
void thr_set_fp(Cpu* c);
void thr_unpin(RtThread* t);

// Waits (lock of the list held).
u32 block(RtThread* t, int kind, s64 ns);
u32 wait_woken(RtThread* t, s64 ns, PlatMutex* lock, RtThread** list);
void wake_in(RtThread** list, RtThread* t, u32 result);
void wake(RtThread* t, u32 result);
void wake_sync_waiters(void);
RtThread* pick_in(RtThread** list, int kind, u64 key);
void lock_handoff(u64 addr);
u32 wait_sync(RtThread* t, const u32* hs, int n, s64 ns, u32* index);
u32 lock_wait(RtThread* t, u32 owner, u64 addr, u32 tag);
u32 cv_wait(RtThread* t, u64 lock, u64 key, u32 tag, s64 ns);
void cv_signal(u64 key, int count);
// Address arbitration; after the type and alignment checks, a word the guest
// may not use (read; write for the types that change it) gives 0xCC01.
u32 addr_wait(RtThread* t, u64 addr, u32 type, u64 value, s64 ns);
u32 addr_signal(u64 addr, u32 type, u32 value, int count);
void cancel_sync(RtThread* t);
void sleep_or_yield(RtThread* t, s64 ns);

// An SVC's guest pointer: true when [a, a + n) is guest memory the guest may
// read (write: and write), so the kernel may touch it; an SVC answers 0xCC01
// otherwise. Without guest memory (the kernel's host-only tests, which pass
// host pointers) every range passes. Any thread, no lock needed.
bool kern_guest_range(u64 a, u64 n, bool write);

// Virtual cores (kernel lock held unless said otherwise).
int cores_enabled(void);
int cores_off(void);
void core_take(RtThread* t);
void core_take_num(RtThread* t);
void core_take_gated(RtThread* t);
void core_put(RtThread* t);
void core_kick(void);
// 1 when a queued thread that may use t's core has a better (strict) or an
// equal-or-better (!strict) effective priority.
int core_better_waiter(RtThread* t, int strict);
int core_queue_empty(void);

// Preemption.
void ap_init(void);
int ap_on(void);            // priority inheritance and preemption disable
int ap_intr_on(void);       // interrupts
int prio_of(RtThread* t);
int ap_disabled(RtThread* t);
void ap_flag(RtThread* t);
int ap_try(RtThread* w);
void ap_sync(RtThread* t);
void ap_count_spin_win(void);

// Diagnostics.
void acct(RtThread* t, int st);
void diag_ctl_hook(void);

// Fibers.
void fiber_exit_thread(RtThread* t);
void fiber_thread_end(RtThread* t);

// Preemption-disable fields of the thread-local region.
constexpr u64 TLR_DISABLE = 0x100;
constexpr u64 TLR_REQUESTED = 0x102;

inline u32 ld32(u64 a) { return __atomic_load_n((u32*)a, __ATOMIC_SEQ_CST); }
inline u64 ld64(u64 a) { return __atomic_load_n((u64*)a, __ATOMIC_SEQ_CST); }
inline bool cas32(u64 a, u32* expect, u32 v)
{
    return __atomic_compare_exchange_n((u32*)a, expect, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
