// "--probe-kernel": the kernel emulation and the platform primitives beneath
// it. Platform checks run on the host; the rest runs on the emulated guest
// main thread and drives the kernel only through SVCs, as translated code does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "probes/probes.h"

namespace {

// Exercises the emulated kernel by running C++ functions as guest threads. probe_kernel registers
// them to get guest addresses, loads the game's modules, checks the platform layer on the host and
// then runs probe_main on the guest main thread. Each test there creates threads through SVCs,
// hands them a job record, waits until they reach a known kernel state, acts on them and joins
// them. The tests share the guest words, the wake-order log and the counters, so they run one
// after another. Failures add up in this counter, which decides the exit code.
int failures;
// One comma expression, so it can be the body of an if without braces; the first argument must be
// a string literal because the prefix is joined to it. The counter is a plain int: thread bodies
// only write to their job or to shared counters, and the thread that joins them calls this.
#define FAIL(...) (failures++, printf("  FAIL: " __VA_ARGS__), printf("\n"))

int g_order[8];
// Counts every arrival, even past the eight stored, so that too many wakeups fail the length
// comparison in order_is.
u32 g_order_n;
// The words the SVCs work on lie in guest memory, as the game's own do (the
// kernel refuses pointers outside it): one block of the kernel region, made
// at the start of the guest-side sequence.
struct GuestWords {
    // The padding word puts w64 at offset 16. With the block aligned to 8, w64 is then aligned for
    // the 64-bit arbiter wait, and w64 + 4 is the misaligned address that one check needs.
    u32 lockw, keyw, arb, pad;
    u64 w64;
};
u32* g_lockw;
u32* g_keyw;
// Stays -1 while the signaller hook has not found the lock free; otherwise it holds the key value,
// 0 or 1, that the hook read.
int g_seen_key = -1;
u32* g_arb;
u64* g_w64;
PlatMutex g_pm;
PlatCond g_pc;
// Handshake of the platform thread check, guarded by g_pm: 1 means the thread started, 2 lets it
// go on, 3 means it finished.
int g_pv;

// Guest addresses of the registered host functions. They are filled in by probe_kernel before the
// guest side starts, and serve as thread entries, fiber functions and rt_call targets.
u64 a_lock_waiter, a_cv_waiter, a_cv_order_waiter, a_arb_waiter, a_event_waiter, a_core_worker, a_exit_entry,
    a_exit_nested, a_fiber_fn, a_fiber_exit_thread, a_fiber_exit_fn, a_tick_worker, a_mover_fn, a_mover_thread,
    a_ender_fn, a_fib_init, a_fib_fin, a_fib_switch, a_fib_cur;
u64 tick_stub;

// Lives on the stack of the test, which therefore joins the thread before it returns. The thread
// fills in tag, r and held.
struct LockJob {
    u32* lock;
    u32* key;
    u32 tag, r;
    int idx, held;
};
// r is preset to 0xFFFFFFFF by the tests, so a thread that never stored its result does not look
// like success, which is 0.
struct ArbJob {
    int type, value, idx;
    s64 timeout;
    u32 r;
};
// With delay set, the thread does not enter its wait until go is set, so the test can act on it
// before the wait begins.
struct EvJob {
    u32 h, r, idx;
    s64 timeout;
    volatile int delay, go;
};

// Issues an SVC as guest code would: arguments in x0 to x5, the unused x6 and x7 cleared. It
// returns the low half of x0; further results stay in c->x[1] and c->x[2] only until the next
// call, which overwrites them with its own arguments.
u32 svc(Cpu* c, u32 n, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
    c->x[0] = a0, c->x[1] = a1, c->x[2] = a2, c->x[3] = a3, c->x[4] = a4, c->x[5] = a5;
    for (int i = 6; i < 8; i++)
        c->x[i] = 0;
    rt_svc(c, n, 0);
    return (u32)c->x[0];
}

// The load, the store and the increment are separate steps, so the caller must hold the guest
// lock. Both callers add themselves between getting the lock and giving it up.
void order_add(int idx)
{
    u32 at = __atomic_load_n(&g_order_n, __ATOMIC_SEQ_CST);
    if (at < 8)
        g_order[at] = idx;
    __atomic_add_fetch(&g_order_n, 1, __ATOMIC_SEQ_CST);
}

// Writes the recorded order to text even when it differs, so that the report can show it; text
// must hold 64 bytes. Entries 1, 2, 0 become "1 2 0".
bool order_is(const int* want, u32 n, char* text)
{
    int len = 0;
    text[0] = 0;
    for (u32 i = 0; i < g_order_n && i < 8; i++)
        len += snprintf(text + len, 64 - len, i ? " %d" : "%d", g_order[i]);
    if (g_order_n != n)
        return false;
    for (u32 i = 0; i < n; i++)
        if (g_order[i] != want[i])
            return false;
    return true;
}

[[noreturn]] void exit_thread(Cpu* c)
{
    svc(c, 0x0A);
    // Reaching this line means the kernel let an ended thread go on, and the body that called has
    // nothing sensible left to run.
    rt_fatal("probe-kernel: ExitThread returned");
}

// Creates and starts a guest thread with job in its x0 and returns its handle, which the caller
// must pass to join. A failed creation is fatal because no test can go on without its thread.
u32 spawn(Cpu* c, u64 entry, void* job, int prio, int core = -2)
{
    u8* stack = (u8*)kern_region_alloc(0x10000, 16);
    // Stacks grow down, so the top of the block is passed. Casting through u32 hands a negative
    // core over as a 32-bit value: -2 arrives as 0xFFFFFFFE.
    u32 r = svc(c, 0x08, 0, entry, (u64)job, (u64)(stack + 0x10000), (u64)(u32)prio, (u64)(u32)core);
    if (r)
        rt_fatal("probe-kernel: CreateThread failed %#llx", (unsigned long long)r);
    // The handle has to be taken before the StartThread call, which overwrites x1.
    u32 h = (u32)c->x[1];
    if (u32 s = svc(c, 0x09, h))
        FAIL("StartThread %#x", s);
    return h;
}

// Polls until the thread is in the wanted state: 1 waiting for a lock, 2 on a condition variable,
// 3 on the address arbiter, 4 on handles, 100 ended. 5000 sleeps of 1 ms allow at least five
// seconds; after that it records a failure and returns, so a stuck thread does not hang the probe
// here.
void wait_state(Cpu* c, u32 h, int want)
{
    for (int i = 0; i < 5000; i++) {
        if (kern_thread_state(h) == want)
            return;
        svc(c, 0x0B, 1000000);
    }
    FAIL("thread %#x never reached state %d (now %d)", h, want, kern_thread_state(h));
}

// WaitSynchronization on n handles, copied into guest memory for the call
// (the kernel reads the array from there, as from the game's); the index in x1.
u32 wait_handles(Cpu* c, const u32* hs, int n, s64 timeout)
{
    // The block has room for 64 handles, so n must not exceed that. Freeing it does not go through
    // c, which leaves the index in x1 intact for the caller.
    u32* g = (u32*)kern_region_alloc(64 * sizeof(u32), 4);
    memcpy(g, hs, (size_t)n * sizeof(u32));
    u32 r = svc(c, 0x18, 0, (u64)g, (u64)n, (u64)timeout);
    kern_region_free(g, 64 * sizeof(u32));
    return r;
}

// Waits up to ten seconds for the thread to end, then closes its handle, so h is not valid
// afterwards. A timeout is fatal rather than a counted failure: the job records lie on the
// caller's stack and a live thread could still write to them.
void join(Cpu* c, u32 h)
{
    u32 r = wait_handles(c, &h, 1, 10000000000ll);
    if (r)
        rt_fatal("probe-kernel: thread %#x did not end (wait result %#x)", h, r);
    if (svc(c, 0x16, h))
        FAIL("CloseHandle(thread %#x)", h);
}

// The guest half of a mutex. The word holds the owner's handle, plus bit 0x40000000 when others
// wait. A free word is taken by one exchange; otherwise the waiter bit is set and the kernel is
// asked to queue this thread behind the owner.
void user_lock(Cpu* c, u32* w, u32 tag)
{
    for (;;) {
        u32 cur = 0;
        if (__atomic_compare_exchange_n(w, &cur, tag, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
        // If the word changed before the waiter bit could be set, the owner read above is out of
        // date and the loop starts again; asking the kernel with the old owner would be pointless.
        if (!(cur & 0x40000000u) &&
            !__atomic_compare_exchange_n(w, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        svc(c, 0x1A, cur & ~0x40000000u, (u64)w, tag);
        // The kernel hands the lock over by writing the new owner's handle into the word. If this
        // thread's handle is not there, the wait ended without the lock and it tries again.
        if ((__atomic_load_n(w, __ATOMIC_SEQ_CST) & ~0x40000000u) == tag)
            return;
    }
}

void user_unlock(Cpu* c, u32* w, u32 tag)
{
    u32 cur = tag;
    // The exchange fails when the waiter bit is set, since the word is then tag | 0x40000000. Only
    // in that case does the kernel have to choose the next owner.
    if (!__atomic_compare_exchange_n(w, &cur, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        svc(c, 0x1B, (u64)w);
}

u32 self_handle(Cpu* c) { return c->thread ? c->thread->handle : 0; }

// ---- guest thread bodies ------------------------------------------------------
void lock_waiter(Cpu* c)
{
    LockJob* j = (LockJob*)c->x[0];
    user_lock(c, j->lock, j->tag = self_handle(c));
    order_add(j->idx);
    user_unlock(c, j->lock, j->tag);
    exit_thread(c);
}

void cv_waiter(Cpu* c)
{
    LockJob* j = (LockJob*)c->x[0];
    u32 tag = j->tag = self_handle(c);
    user_lock(c, j->lock, tag);
    // Releases the lock, waits on the key without a time limit and should come back owning the
    // lock again; the next line checks the word for that before anything else touches it.
    j->r = svc(c, 0x1C, (u64)j->lock, (u64)j->key, tag, (u64)-1);
    j->held = (__atomic_load_n(j->lock, __ATOMIC_SEQ_CST) & ~0x40000000u) == tag;
    order_add(j->idx);
    user_unlock(c, j->lock, tag);
    exit_thread(c);
}

void cv_order_waiter(Cpu* c)
{
    LockJob* j = (LockJob*)c->x[0];
    u32 tag = j->tag = self_handle(c);
    user_lock(c, j->lock, tag);
    // Waits 200 ms at most, so a lost wakeup shows up as KERN_TIMEOUT instead of hanging the
    // probe.
    j->r = svc(c, 0x1C, (u64)j->lock, (u64)j->key, tag, 200000000);
    // A timed-out wait returns without the lock, so only a successful one has something to unlock.
    if (j->r == 0)
        user_unlock(c, j->lock, tag);
    exit_thread(c);
}

// Plays a second thread that signals at the worst moment, called by the kernel through its test
// hook. It reads the key only if it can take the lock, which proves that the waiter has already
// released it. Then it frees the lock and removes itself, so that it runs once per installation.
void cv_signaller()
{
    u32 z = 0;
    if (__atomic_compare_exchange_n(g_lockw, &z, 0x7777u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        g_seen_key = (int)__atomic_load_n(g_keyw, __ATOMIC_SEQ_CST);
        __atomic_store_n(g_lockw, 0u, __ATOMIC_SEQ_CST);
    }
    kern_test_cv_hook = nullptr;
}

void arb_waiter(Cpu* c)
{
    ArbJob* j = (ArbJob*)c->x[0];
    j->r = svc(c, 0x34, (u64)g_arb, (u64)j->type, (u64)(u32)j->value, (u64)j->timeout);
    exit_thread(c);
}

void event_waiter(Cpu* c)
{
    EvJob* j = (EvJob*)c->x[0];
    // Sleeping in the kernel is not a wait on handles, so a cancel sent during this loop has to be
    // kept for the wait that follows.
    while (j->delay && !j->go)
        svc(c, 0x0B, 1000000);
    j->r = wait_handles(c, &j->h, 1, j->timeout);
    j->idx = (u32)c->x[1];
    exit_thread(c);
}

// ---- first half -----------------------------------------------------------------
void test_main_setup(Cpu* c)
{
    Cpu* mc = nullptr;
    u32 h = kern_main_thread(&mc);
    u64 base = 0, size = 0;
    kern_main_stack(&base, &size);
    u64 tlr = c->tpidrro, word = *(u64*)(tlr + 0x1F8);
    printf("main thread %#x: prio 44 core 0, guest stack %#llx+%#llx, sp %#llx, TLR %#llx (+0x1F8 -> %#llx)\n", h,
           (unsigned long long)base, (unsigned long long)size, (unsigned long long)c->sp, (unsigned long long)tlr,
           (unsigned long long)word);
    // The main thread must run on the Cpu it was given with its stack still empty (sp at the very
    // top), and the word at TLR + 0x1F8 must point to TLR + 0x200.
    if (mc != c || base + size != c->sp || word != tlr + 0x200)
        FAIL("main thread set-up");
    u32 r = svc(c, 0x25, 0, KERN_CUR_THREAD);
    if (r || c->x[1] != 0x51)
        FAIL("GetThreadId(current) %#llx", (unsigned long long)c->x[1]);
}

void test_lock(Cpu* c)
{
    // A smaller number is a higher priority, and equal ones keep their arrival order: the 30s are
    // threads 1 and 3, the 35 is thread 4 and the 40s are threads 0 and 2.
    static const int prio[5] = {40, 30, 40, 30, 35}, want[5] = {1, 3, 4, 0, 2};
    int f0 = failures;
    u32 me = self_handle(c);
    *g_lockw = me;
    g_order_n = 0;
    LockJob jobs[5] = {};
    u32 hs[5];
    for (int i = 0; i < 5; i++) {
        jobs[i] = {g_lockw, nullptr, 0, 0, i, 0};
        hs[i] = spawn(c, a_lock_waiter, &jobs[i], prio[i]);
        // The next thread is created only once this one is queued in the kernel; otherwise the
        // arrival order among equal priorities would be left to chance.
        wait_state(c, hs[i], 1);
    }
    if (*g_lockw != (me | 0x40000000u))
        FAIL("lock word %#x with 5 waiters", *g_lockw);
    // This one unlock starts the whole chain: each woken thread logs its index and unlocks in
    // turn, which wakes the next.
    user_unlock(c, g_lockw, me);
    for (u32 h : hs)
        join(c, h);
    char text[64];
    bool ok = order_is(want, 5, text);
    printf("lock handoff: priorities 40 30 40 30 35 registered in order, woken %s (expected 1 3 4 0 2): %s\n", text,
           ok && failures == f0 ? "ok" : "FAIL");
    if (!ok)
        FAIL("lock handoff order");
    if (*g_lockw)
        FAIL("lock word %#x after the last unlock", *g_lockw);
}

void test_cv_wake_order(Cpu* c)
{
    // Priority 35 wakes first, then 40, then 45, which gives threads 1, 2, 0.
    static const int prio[3] = {45, 35, 40}, want[3] = {1, 2, 0};
    *g_lockw = *g_keyw = g_order_n = 0;
    LockJob jobs[3] = {};
    u32 hs[3];
    for (int i = 0; i < 3; i++) {
        jobs[i] = {g_lockw, g_keyw, 0, 0xFFFFFFFFu, i, 0};
        hs[i] = spawn(c, a_cv_waiter, &jobs[i], prio[i]);
        wait_state(c, hs[i], 2);
    }
    // The key is a flag, not a count: three waiters still leave 1. The kernel clears it when the
    // last waiter is gone, as checked at the end.
    if (*g_keyw != 1)
        FAIL("condvar key %u with 3 waiters", *g_keyw);
    for (int i = 0; i < 3; i++)
        if (svc(c, 0x1D, (u64)g_keyw, 1))
            FAIL("SignalProcessWideKey");
    for (u32 h : hs)
        join(c, h);
    char text[64];
    bool ok = order_is(want, 3, text);
    for (auto& j : jobs)
        ok = ok && j.r == 0 && j.held == 1;
    printf("condvar wake order: priorities 45 35 40, signalled one at a time, woken %s holding the lock (expected 1 2 "
           "0): %s\n",
           text, ok ? "ok" : "FAIL");
    if (!ok)
        FAIL("condvar wake order");
    if (*g_keyw || *g_lockw)
        FAIL("key %u lock %#x after the last waiter", *g_keyw, *g_lockw);
}

// Runs one condition-variable wait with the signaller hook installed and returns the waiter's
// result. old_order makes the kernel release the lock before it sets the key. In the right order
// the hook sees key 1, the signal is sent and the result is 0; in the old one it sees 0, nothing
// is sent and the wait times out.
u32 cv_order_case(Cpu* c, int old_order)
{
    *g_lockw = *g_keyw = 0;
    g_seen_key = -1;
    kern_test_cv_old_order = old_order;
    kern_test_cv_hook = cv_signaller;
    LockJob j{g_lockw, g_keyw, 0, 0xFFFFFFFFu, 0, 0};
    u32 h = spawn(c, a_cv_order_waiter, &j, 44);
    for (;;) {
        int s = kern_thread_state(h);
        // Ended counts as well as waiting, because the wait may already have timed out by the time
        // it is polled.
        if (s == 2 || s == 100)
            break;
        svc(c, 0x0B, 1000000);
    }
    // A guest signaller skips the SVC when the key says that nobody waits, so a key seen as 0
    // sends no signal here either.
    if (g_seen_key != 0)
        svc(c, 0x1D, (u64)g_keyw, 1);
    join(c, h);
    // The hook removes itself only after it has run; clearing it here covers the case where it was
    // never called.
    kern_test_cv_hook = nullptr;
    kern_test_cv_old_order = 0;
    return j.r;
}

void test_cv_key_order(Cpu* c)
{
    u32 r = cv_order_case(c, 0);
    bool ok = g_seen_key == 1 && r == 0;
    printf("condvar key order: key set before the lock release; a signaller between release and wait saw key %d, "
           "waiter result %#x: %s\n",
           g_seen_key, r, ok ? "ok" : "FAIL");
    if (!ok)
        FAIL("condvar key order");
    // Shows that the check above can fail at all: with the old order the wakeup has to be lost. If
    // the waiter were woken here too, the first result would prove nothing.
    r = cv_order_case(c, 1);
    ok = g_seen_key == 0 && r == KERN_TIMEOUT;
    printf("condvar key order, negative control (Varn's old order, release then set the key): signaller saw key %d, "
           "waiter result %#x: %s\n",
           g_seen_key, r, ok ? "lost wakeup, fails as expected" : "FAIL (the control did not fail)");
    if (!ok)
        FAIL("the old-order negative control did not lose the wakeup");
}

// Returns only once the thread is inside the arbiter wait, so the signal that follows cannot
// arrive before its waiter.
u32 arb_spawn(Cpu* c, ArbJob* j)
{
    u32 h = spawn(c, a_arb_waiter, j, 44);
    wait_state(c, h, 3);
    return h;
}

u32 wait_a(Cpu* c, u64 addr, u32 type, u64 v, s64 t) { return svc(c, 0x34, addr, type, v, (u64)t); }
u32 signal_a(Cpu* c, u32 type, s32 v, s32 n) { return svc(c, 0x35, (u64)g_arb, type, (u32)v, (u32)n); }

void test_arbiter(Cpu* c)
{
    int f0 = failures;
    u64 a = (u64)g_arb;
    *g_arb = 0;
    // Type 0 waits only while the word is less than the value: 0 < 0 is false and is refused at
    // once, while 0 < 1 on the next line would wait and, with timeout 0, times out.
    if (wait_a(c, a, 0, 0, -1) != KERN_BAD_STATE)
        FAIL("wait type 0 with value not less");
    if (wait_a(c, a, 0, 1, 0) != KERN_TIMEOUT)
        FAIL("wait type 0 with timeout 0");
    ArbJob A{0, 1, 0, -1, 0xFFFFFFFFu};
    u32 ha = arb_spawn(c, &A);
    if (signal_a(c, 0, 0, 1))
        FAIL("signal type 0");
    join(c, ha);
    if (A.r)
        FAIL("wait type 0 woken by signal type 0: %#x", A.r);
    *g_arb = 0;
    ArbJob B{1, 1, 1, -1, 0xFFFFFFFFu};
    u32 hb = arb_spawn(c, &B);
    // Type 1 decrements the word as it starts to wait, so 0 becomes -1. The signal of type 1 below
    // must name that -1 to be accepted, and it puts the word back to 0.
    if ((s32)*g_arb != -1)
        FAIL("wait type 1 did not decrement (%d)", (s32)*g_arb);
    if (signal_a(c, 1, 0, 1) != KERN_BAD_STATE || (s32)*g_arb != -1 || kern_thread_state(hb) != 3)
        FAIL("signal type 1 with a different value");
    if (signal_a(c, 1, -1, 1) || *g_arb != 0)
        FAIL("signal type 1 did not increment (%d)", (s32)*g_arb);
    join(c, hb);
    if (B.r)
        FAIL("wait type 1 woken by signal type 1: %#x", B.r);
    *g_arb = 5;
    if (wait_a(c, a, 2, 6, -1) != KERN_BAD_STATE)
        FAIL("wait type 2 with a different value");
    ArbJob C{2, 5, 2, -1, 0xFFFFFFFFu}, D{2, 5, 3, -1, 0xFFFFFFFFu}, E{2, 6, 4, -1, 0xFFFFFFFFu};
    u32 hc = arb_spawn(c, &C), hd = arb_spawn(c, &D);
    // Signal type 2 changes the word according to the waiters: more waiters than the count leave
    // it alone, a signal that wakes them all takes one off, and no waiter adds one. Two waiters
    // with count 1 therefore keep 5.
    if (signal_a(c, 2, 5, 1) || *g_arb != 5)
        FAIL("signal type 2, 2 waiters, count 1: value %d (want 5)", (s32)*g_arb);
    // The first waiter must have ended before the second is looked at, or a thread still on its
    // way out could be taken for the wrong one.
    wait_state(c, hc, 100);
    if (kern_thread_state(hd) != 3)
        FAIL("signal type 2 woke more than one, or not the first");
    // Now a single waiter is left for count 1, so nobody remains waiting and 5 becomes 4. The two
    // signals without a waiter after the joins bring it to 5 and then 6.
    if (signal_a(c, 2, 5, 1) || *g_arb != 4)
        FAIL("signal type 2, 1 waiter, count 1: value %d (want 4)", (s32)*g_arb);
    join(c, hc);
    join(c, hd);
    if (signal_a(c, 2, 4, 1) || *g_arb != 5)
        FAIL("signal type 2, no waiter: value %d (want 5)", (s32)*g_arb);
    if (signal_a(c, 2, 5, 0) || *g_arb != 6)
        FAIL("signal type 2, no waiter, count 0: value %d (want 6)", (s32)*g_arb);
    u32 he = arb_spawn(c, &E);
    // A count of -1 wakes all waiters, so the word drops from 6 to 5.
    if (signal_a(c, 2, 6, -1) || *g_arb != 5)
        FAIL("signal type 2, 1 waiter, count -1: value %d (want 5)", (s32)*g_arb);
    join(c, he);
    if (C.r || D.r || E.r)
        FAIL("wait type 2 results %#x %#x %#x", C.r, D.r, E.r);
    if (signal_a(c, 2, 7, 1) != KERN_BAD_STATE)
        FAIL("signal type 2 with a different value");
    u64 t0 = kern_now_ns();
    u32 r = wait_a(c, a, 2, 5, 5000000);
    double ms = (kern_now_ns() - t0) / 1e6;
    // Only an early return is a failure; a late one depends on how busy the host is and is merely
    // printed.
    if (r != KERN_TIMEOUT || ms < 5.0)
        FAIL("wait type 2 with a 5 ms timeout: %#x after %.2f ms", r, ms);
    *g_w64 = 0x100000005ull;
    // The low half of the word is 5 but the whole is 0x100000005, so a kernel that compared 32
    // bits would start to wait and report a timeout instead.
    if (wait_a(c, (u64)g_w64, 3, 5, 0) != KERN_BAD_STATE)
        FAIL("wait type 3 compared only the low half");
    if (wait_a(c, (u64)g_w64, 3, 0x100000005ull, 0) != KERN_TIMEOUT)
        FAIL("wait type 3 equal, timeout 0");
    if (wait_a(c, (u64)g_w64 + 4, 3, 0, 0) != KERN_BAD_ADDR)
        FAIL("wait type 3 on a 4-aligned address");
    // Both types are one past the last valid one: waits go up to 3, signals up to 2.
    if (wait_a(c, a, 4, 0, 0) != KERN_OUT_OF_RANGE || signal_a(c, 3, 0, 0) != KERN_OUT_OF_RANGE)
        FAIL("type 4 / signal 3");
    printf("address arbiter: wait types 0-3 (less, decrement-less, equal, equal 64-bit), signal types 0-2 (wake, "
           "increment, modify by waiters), 5 ms timeout after %.2f ms: %s\n",
           ms, failures == f0 ? "ok" : "FAIL");
}

u32 wait1(Cpu* c, u32 h, s64 t) { return wait_handles(c, &h, 1, t); }

void test_events(Cpu* c)
{
    int f0 = failures;
    if (svc(c, 0x45))
        FAIL("CreateEvent");
    // CreateEvent returns the writable end in x1 and the readable end in x2. Signalling needs the
    // first and waiting needs the second, and the checks below try each with the wrong one.
    u32 W1 = (u32)c->x[1], R1 = (u32)c->x[2];
    u64 t0 = kern_now_ns();
    u32 r = wait1(c, R1, 10000000);
    double ms = (kern_now_ns() - t0) / 1e6;
    if (r != KERN_TIMEOUT || ms < 10.0)
        FAIL("wait with a 10 ms timeout: %#x after %.2f ms", r, ms);
    if (svc(c, 0x17, R1) != KERN_BAD_STATE)
        FAIL("ResetSignal of an unsignalled event");
    // The index is preset to 99 so that the expected 0 must come from the wait itself.
    EvJob j1{R1, 0xFFFFFFFFu, 99, -1, 0, 0};
    u32 h = spawn(c, a_event_waiter, &j1, 44);
    wait_state(c, h, 4);
    if (svc(c, 0x11, W1))
        FAIL("SignalEvent");
    join(c, h);
    if (j1.r || j1.idx)
        FAIL("waiter woken by SignalEvent: %#x index %u", j1.r, j1.idx);
    if (svc(c, 0x45))
        FAIL("CreateEvent");
    u32 W2 = (u32)c->x[1], R2 = (u32)c->x[2];
    // R1 is still signalled, since waking a waiter does not clear an event. The wait must skip the
    // unsignalled R2 and report index 1.
    u32 two[2] = {R2, R1};
    if (wait_handles(c, two, 2, 0) || c->x[1] != 1)
        FAIL("wait on two handles, the second signalled");
    if (wait1(c, W1, 0) != KERN_BAD_HANDLE)
        FAIL("wait on a writable event handle");
    if (svc(c, 0x12, R1) || wait1(c, R1, 0) != KERN_TIMEOUT)
        FAIL("ClearEvent");
    if (svc(c, 0x11, R1) != KERN_BAD_HANDLE)
        FAIL("SignalEvent on the readable end");
    // The first reset consumes the signal, so the second finds none and must be refused.
    if (svc(c, 0x11, W1) || svc(c, 0x17, R1) || svc(c, 0x17, R1) != KERN_BAD_STATE)
        FAIL("ResetSignal");
    EvJob j2{R1, 0xFFFFFFFFu, 0, -1, 0, 0};
    h = spawn(c, a_event_waiter, &j2, 44);
    wait_state(c, h, 4);
    if (svc(c, 0x19, h))
        FAIL("CancelSynchronization");
    join(c, h);
    if (j2.r != KERN_CANCELLED)
        FAIL("cancelled wait: %#x", j2.r);
    // The thread is held back before its wait while the cancel is sent. The kernel has to remember
    // the cancel and end the next wait with it, although that wait has no time limit.
    EvJob j3{R1, 0xFFFFFFFFu, 0, -1, 1, 0};
    h = spawn(c, a_event_waiter, &j3, 44);
    if (svc(c, 0x19, h))
        FAIL("CancelSynchronization before the wait");
    j3.go = 1;
    join(c, h);
    if (j3.r != KERN_CANCELLED)
        FAIL("wait after a cancel: %#x", j3.r);
    u32 S = kern_event_new(), SR = kern_event_readable(S);
    if (wait1(c, SR, 0) != KERN_TIMEOUT)
        FAIL("service event before the signal");
    kern_event_signal(S);
    if (wait1(c, SR, 0))
        FAIL("service event after kern_event_signal");
    for (u32 x : {SR, S, R2, W2, R1, W1})
        if (svc(c, 0x16, x))
            FAIL("CloseHandle %#x", x);
    if (svc(c, 0x16, R1) != KERN_BAD_HANDLE)
        FAIL("CloseHandle twice");
    printf("events: signal, clear, reset, two handles, cancel while waiting and before, service events, 10 ms timeout "
           "after %.2f ms: %s\n",
           ms, failures == f0 ? "ok" : "FAIL");
}

// ---- second half ------------------------------------------------------------------
int g_core_use[6];
// Shared by the core workers through atomic operations: overlaps on one core, threads running
// guest code now, and the highest such number seen in the round.
int g_core_clash, g_running, g_run_max;

void core_worker(Cpu* c)
{
    for (int i = 0; i < 300; i++) {
        svc(c, 0x10);
        u64 core = c->x[0];
        // A number above 5 is a clash by itself, and testing it first keeps it from indexing the
        // array. For a valid one, an old count other than 0 means that another thread was running
        // on the same core.
        if (core > 5 || __atomic_fetch_add(&g_core_use[core], 1, __ATOMIC_SEQ_CST) != 0)
            __atomic_add_fetch(&g_core_clash, 1, __ATOMIC_SEQ_CST);
        int now = __atomic_add_fetch(&g_running, 1, __ATOMIC_SEQ_CST);
        int m = __atomic_load_n(&g_run_max, __ATOMIC_SEQ_CST);
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once
        // another thread has stored a value at least as high.
        while (now > m && !__atomic_compare_exchange_n(&g_run_max, &m, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
        // Spins for 20 microseconds while the core is held, so that runs on different cores
        // overlap; a sleep would give the core up.
        u64 end = kern_now_ns() + 20000;
        while (kern_now_ns() < end) {
        }
        __atomic_sub_fetch(&g_running, 1, __ATOMIC_SEQ_CST);
        if (core <= 5)
            __atomic_sub_fetch(&g_core_use[core], 1, __ATOMIC_SEQ_CST);
        // By now the core's slot is given back, as the thread may return from this sleep on
        // another core. Seven of eight turns pass 0 and only offer the core to others; the eighth
        // sleeps for 50 microseconds.
        svc(c, 0x0B, (i & 7) == 7 ? 50000 : 0);
    }
    exit_thread(c);
}

// Set when the virtual-core check could not be made on this machine.
bool g_cores_busy;

void test_cores(Cpu* c)
{
    unsigned cpus = plat_cpu_count();
    // All six cores at once needs six host CPUs free at one moment; on a busy
    // machine a round can miss that, so up to five rounds are run until one
    // reaches six. Every round counts for the limits and clashes.
    ProbeCoreRound rounds[5];
    int n = 0;
    while (n < 5) {
        g_core_clash = g_run_max = g_running = 0;
        kern_core_stats_reset();
        u32 hs[8];
        // Eight threads compete for six cores, so more than six running at once would be possible
        // if the kernel did not limit them.
        for (u32& h : hs)
            h = spawn(c, a_core_worker, nullptr, 44);
        for (u32 h : hs)
            join(c, h);
        int now = 0, kmax = 0;
        kern_core_stats(&now, &kmax);
        rounds[n++] = ProbeCoreRound{g_run_max, kmax, g_core_clash};
        // With six host CPUs or fewer, the verdict does not require six threads at once, so more
        // rounds would add nothing.
        if (g_run_max >= 6 || cpus <= 6)
            break;
    }
    int run_max = 0, kmax = 0, clashes = 0;
    for (int i = 0; i < n; i++) {
        run_max = std::max(run_max, rounds[i].run_max);
        kmax = std::max(kmax, rounds[i].holders);
        clashes += rounds[i].clashes;
    }
    char v[160];
    switch (probe_core_verdict(rounds, n, cpus, cfg_bool("QELT_FREE_CORES"))) {
    case ProbeCoreVerdict::ok: snprintf(v, sizeof v, "ok"); break;
    case ProbeCoreVerdict::fault: snprintf(v, sizeof v, "FAIL"); break;
    case ProbeCoreVerdict::not_checked: snprintf(v, sizeof v, "not checked (QELT_FREE_CORES is set)"); break;
    case ProbeCoreVerdict::busy: {
        double load[3] = {0, 0, 0};
        // getloadavg may deliver fewer samples than asked for; -1 then marks the figures as
        // unknown.
        if (getloadavg(load, 3) < 3)
            load[0] = load[1] = load[2] = -1;
        snprintf(v, sizeof v, "not checked: six host CPUs were not free at once in %d rounds (load average %.2f %.2f %.2f)",
                 n, load[0], load[1], load[2]);
        // Not counted as a failure here, but probe_kernel still refuses to report a pass when this
        // is set.
        g_cores_busy = true;
        break;
    }
    }
    printf("virtual cores: %d threads x %d runs on %u host CPUs: at most %d running guest code at once, at most %d "
           "core holders (kernel count), %d core-number clashes: %s\n",
           8, 300, cpus, run_max, kmax, clashes, v);
    if (!strcmp(v, "FAIL"))
        FAIL("virtual cores");
}

// Creates a thread without starting it, so its core settings can be changed and read while it
// never runs. The handle is meaningful only when the result is 0.
u32 create_only(Cpu* c, int core, u32* h)
{
    u8* stack = (u8*)kern_region_alloc(0x10000, 16);
    u32 r = svc(c, 0x08, 0, a_core_worker, 0, (u64)(stack + 0x10000), 44, (u64)(u32)core);
    *h = (u32)c->x[1];
    return r;
}
u32 setm(Cpu* c, u32 h, int core, u64 mask) { return svc(c, 0x0F, h, (u64)(u32)core, mask); }
u32 getm(Cpu* c, u32 h) { return svc(c, 0x0E, 0, 0, h); }

void test_core_args(Cpu* c)
{
    int f0 = failures;
    u32 T = 0, U = 0, X = 0;
    if (create_only(c, 5, &T))
        FAIL("CreateThread on core %d", 5);
    if (!create_only(c, 6, &X))
        FAIL("CreateThread on core %d accepted", 6);
    // Mask 0x18 allows cores 3 and 4, so ideal core 4 is valid. Below, mask 0x10 allows only core
    // 4 and so refuses core 3, and 0x41 names core 6, which the process does not have.
    if (setm(c, T, 4, 0x18))
        FAIL("SetThreadCoreMask(core 4, mask 0x18)");
    if (getm(c, T) || c->x[1] != 4 || c->x[2] != 0x18)
        FAIL("GetThreadCoreMask after it: core %llu mask %#llx", (unsigned long long)c->x[1], (unsigned long long)c->x[2]);
    if (!setm(c, T, 3, 0x10))
        FAIL("SetThreadCoreMask with the core outside the mask accepted");
    if (!setm(c, T, 0, 0x41))
        FAIL("SetThreadCoreMask with a core outside the process accepted");
    if (!setm(c, T, 6, 0x40))
        FAIL("SetThreadCoreMask on core 6 accepted");
    if (!setm(c, T, -1, 0))
        FAIL("SetThreadCoreMask with an empty mask accepted");
    // Core -3 keeps the current ideal core, which is 4 here, and mask 0x2 allows only core 1, so
    // the two do not go together.
    if (!setm(c, T, -3, 0x2))
        FAIL("SetThreadCoreMask(-3) with the ideal core outside the new mask accepted");
    if (getm(c, T) || c->x[1] != 4 || c->x[2] != 0x18)
        FAIL("a refused SetThreadCoreMask changed the thread");
    if (create_only(c, 0, &U))
        FAIL("CreateThread on core 0");
    // Core -1 means no ideal core; it must be stored and read back as such rather than replaced by
    // a core from the mask.
    if (setm(c, U, -1, 0x4))
        FAIL("SetThreadCoreMask(-1, mask 0x4)");
    if (getm(c, U) || (u32)c->x[1] != 0xFFFFFFFFu || c->x[2] != 0x4)
        FAIL("GetThreadCoreMask after SetThreadCoreMask(-1, 0x4): core %d mask %#llx (want -1, 0x4)", (s32)c->x[1],
             (unsigned long long)c->x[2]);
    // Copied out because the next SVC overwrites the registers. The read-back 0xFFFFFFFF becomes
    // -1 again through the casts, so a guest can save and restore its setting.
    u64 k = c->x[1], m = c->x[2];
    if (setm(c, U, (s32)(u32)k, m))
        FAIL("the (core, mask) read back refused by SetThreadCoreMask");
    // Mask 0x30 allows cores 4 and 5, so the kept core 4 remains valid, unlike in the refused -3
    // case above.
    if (setm(c, U, 4, 0x10) || setm(c, U, -3, 0x30) || getm(c, U) || c->x[1] != 4 || c->x[2] != 0x30)
        FAIL("SetThreadCoreMask(-3) after core 4: core %llu mask %#llx (want 4, 0x30)", (unsigned long long)c->x[1],
             (unsigned long long)c->x[2]);
    if (setm(c, T, -1, 0x3F) || getm(c, T) || c->x[2] != 0x3F)
        FAIL("SetThreadCoreMask(-1, 0x3f): mask %#llx (want 0x3f)", (unsigned long long)c->x[2]);
    // Core -2 takes both core and mask from the process, so the mask argument 0 is not an error
    // here as it is with -1.
    if (setm(c, T, -2, 0) || getm(c, T) || c->x[2] != 0x1)
        FAIL("SetThreadCoreMask(-2): mask %#llx (want 0x1, the process's ideal core)", (unsigned long long)c->x[2]);
    for (u32 h : {T, U})
        if (svc(c, 0x16, h))
            FAIL("CloseHandle(thread %#x)", h);
    printf("core arguments: cores 0-%d accepted, %d and masks outside refused: %s\n", 5, 6,
           failures == f0 ? "ok" : "FAIL");
}

// Fibers.
struct FiberJob {
    u64 self, other;
    int id;
};
// Plain variables are enough: both fibers run on the same guest thread, so only one of them runs
// at a time.
int g_switches, g_runs[3], g_last_fiber;
long g_fiber_turns, g_fiber_bad;

// Fills x19 to x28 and v8 to v15, the registers a callee has to preserve on AArch64. The values
// depend on k and on the register, so a lost, swapped or foreign register shows up in regs_are.
// Both halves of the vector registers are set.
void set_regs(Cpu* c, u64 k)
{
    for (int i = 0; i < 10; i++)
        c->x[19 + i] = k * 0x9E3779B97F4A7C15ull + 19 + i;
    for (int i = 0; i < 8; i++)
        c->v[8 + i] = ((u128)(k ^ 0xABCD) << 64) | (u64)(31 * k + 8 + i);
}
bool regs_are(Cpu* c, u64 k)
{
    for (int i = 0; i < 10; i++)
        if (c->x[19 + i] != k * 0x9E3779B97F4A7C15ull + 19 + i)
            return false;
    for (int i = 0; i < 8; i++)
        if (c->v[8 + i] != (((u128)(k ^ 0xABCD) << 64) | (u64)(31 * k + 8 + i)))
            return false;
    return true;
}

// Two fibers run this and hand over to each other at each step, with the turn counter shared.
// Fiber 1 takes the even turns and fiber 2 the odd ones; after turn 9999 fiber 1 gets control
// back, sees the limit and returns, which brings the thread back to test_fibers.
void fiber_fn(Cpu* c)
{
    FiberJob* j = (FiberJob*)c->x[0];
    while (g_switches < 10000) {
        int n = g_switches++;
        g_runs[j->id]++;
        // Differs from turn to turn: turn 0 of fiber 1 uses 1, turn 1 of fiber 2 uses 4, turn 2
        // uses 5. Values left by the other fiber therefore cannot pass as this one's.
        u64 k = 2 * (u64)n + j->id;
        set_regs(c, k);
        u64 sp = c->sp, tp = c->tpidr, tro = c->tpidrro;
        g_last_fiber = j->id;
        rt_call(c, a_fib_switch, 1, j->other);
        // The ids are 1 and 2, so 3 - id is the other fiber, which must have been the last one to
        // run.
        if (g_last_fiber != 3 - j->id)
            g_fiber_turns++;
        if (!regs_are(c, k) || c->sp != sp || c->tpidr != tp || c->tpidrro != tro)
            g_fiber_bad++;
        if (rt_call(c, a_fib_cur, 0) != j->self)
            g_fiber_bad++;
    }
    c->x[0] = 0;
}

u64 new_fiber(Cpu* c, u64 fn, void* arg)
{
    u64 obj = (u64)kern_region_alloc(256, 16);
    u64 stack = (u64)kern_region_alloc(0x10000, 16);
    // InitializeFiber takes the lowest stack address and the size, unlike CreateThread, which
    // takes the top.
    rt_call(c, a_fib_init, 6, obj, fn, (u64)arg, stack, 0x10000, 0);
    return obj;
}

void test_fibers(Cpu* c)
{
    // Both objects are allocated before either is initialized, because each job needs the address
    // of the other fiber.
    u64 A = (u64)kern_region_alloc(256, 16), B = (u64)kern_region_alloc(256, 16);
    FiberJob ja{A, B, 1}, jb{B, A, 2};
    for (auto [o, j] : {std::pair{A, &ja}, std::pair{B, &jb}}) {
        u64 stack = (u64)kern_region_alloc(0x10000, 16);
        rt_call(c, a_fib_init, 6, o, a_fiber_fn, (u64)j, stack, 0x10000, 0);
    }
    g_runs[1] = g_runs[2] = g_switches = 0;
    g_fiber_turns = g_fiber_bad = 0;
    // Gives the thread its own register pattern, so the checks after the switch can tell that the
    // fibers left the thread's context alone.
    for (int i = 0; i < 10; i++)
        c->x[19 + i] = 0xF3D601DAFEEE2C0Cull + i;
    for (int i = 0; i < 8; i++)
        c->v[8 + i] = ((u128)65176 << 64) | (677203 + i);
    u64 sp = c->sp, tp = c->tpidr;
    u64 t0 = kern_now_ns();
    // Leaves the thread for fiber A and comes back only when a fiber function returns; fiber 2
    // stays suspended in its last switch at that point.
    rt_call(c, a_fib_switch, 1, A);
    double ms = (kern_now_ns() - t0) / 1e6;
    bool kept = sp == c->sp && tp == c->tpidr && rt_call(c, a_fib_cur, 0) == 0;
    for (int i = 0; i < 10; i++)
        kept = kept && c->x[19 + i] == 0xF3D601DAFEEE2C0Cull + i;
    for (int i = 0; i < 8; i++)
        kept = kept && c->v[8 + i] == (((u128)65176 << 64) | (677203 + i));
    rt_call(c, a_fib_fin, 1, A);
    rt_call(c, a_fib_fin, 1, B);
    bool ok = g_switches == 10000 && g_runs[1] == 5000 && g_runs[2] == 5000 && !g_fiber_turns && !g_fiber_bad && kept;
    printf("fibers: %d switches (fiber 1 %d, fiber 2 %d, %ld out of turn) in %.1f ms (%.3f us each), %ld register "
           "mismatches, thread context %s: %s\n",
           g_switches, g_runs[1], g_runs[2], g_fiber_turns, ms, ms * 1000 / (g_switches ? g_switches : 1), g_fiber_bad,
           kept ? "preserved" : "CHANGED", ok ? "ok" : "FAIL");
    if (!ok)
        FAIL("fiber ping-pong");
}

struct MoverJob {
    u64 fiber, ender;
    int steps, bad;
};
// Runs on two threads in turn. The first one starts it and leaves through the ending fiber, whose
// return goes back to that thread. The second resumes it after that switch, and it leaves by
// switching to 0, which returns to the second thread; the lines after that must never run.
void mover_fn(Cpu* c)
{
    MoverJob* j = (MoverJob*)c->x[0];
    j->steps++;
    rt_call(c, a_fib_switch, 1, j->ender);
    j->steps++;
    if (rt_call(c, a_fib_cur, 0) != j->fiber)
        j->bad++;
    rt_call(c, a_fib_switch, 1, 0);
    j->bad++;
    c->x[0] = 0;
}
void ender_fn(Cpu* c) { c->x[0] = 0; }
void mover_thread(Cpu* c)
{
    MoverJob* j = (MoverJob*)c->x[0];
    rt_call(c, a_fib_switch, 1, j->fiber);
    // Back on the thread itself no fiber may be current, neither after the ending fiber returned
    // nor after the switch to 0.
    if (rt_call(c, a_fib_cur, 0) != 0)
        j->bad++;
    exit_thread(c);
}

void test_fiber_move(Cpu* c)
{
    MoverJob j{0, 0, 0, 0};
    j.fiber = new_fiber(c, a_mover_fn, &j);
    j.ender = new_fiber(c, a_ender_fn, nullptr);
    join(c, spawn(c, a_mover_thread, &j, 44));
    // Started only after the first thread has ended, so the suspended fiber cannot depend on the
    // thread it began on.
    join(c, spawn(c, a_mover_thread, &j, 44));
    rt_call(c, a_fib_fin, 1, j.fiber);
    rt_call(c, a_fib_fin, 1, j.ender);
    bool ok = j.steps == 2 && j.bad == 0;
    printf("fiber moved between threads: started on one that ended, resumed on another and left by SwitchToFiber(0) "
           "(%d steps, %d mismatches): %s\n",
           j.steps, j.bad, ok ? "ok" : "FAIL");
    if (!ok)
        FAIL("fiber moved between threads");
}

struct ExitJob {
    // stage records how far the thread got; bad stays 0 unless code after an ExitThread ran, and
    // its number then tells which place that was.
    int stage, depth, bad;
    u64 fiber, stack;
};
// Calls itself through guest calls until three levels are open: depth goes 1, 2, 3, and the third
// level ends the thread. ExitThread then has to unwind all the host frames beneath it, without
// running the assignments to bad.
void exit_nested(Cpu* c)
{
    ExitJob* j = (ExitJob*)c->x[0];
    int d = j->depth;
    j->depth = d + 1;
    if (d > 1) {
        j->stage = 2;
        svc(c, 0x0A);
        j->bad = 2;
    } else {
        rt_call(c, a_exit_nested, 1, (u64)j);
        j->bad = 1;
    }
}
void exit_entry(Cpu* c)
{
    ExitJob* j = (ExitJob*)c->x[0];
    j->stage = 1;
    rt_call(c, a_exit_nested, 1, (u64)j);
    j->bad = 3;
    exit_thread(c);
}
void fiber_exit_fn(Cpu* c)
{
    ExitJob* j = (ExitJob*)c->x[0];
    j->stage = 3;
    svc(c, 0x0A);
    j->bad = 4;
    c->x[0] = 0;
}
void fiber_exit_thread(Cpu* c)
{
    ExitJob* j = (ExitJob*)c->x[0];
    // The thread sets up and enters the fiber itself. The ExitThread inside the fiber must end
    // this thread, not just the fiber, so the lines after the switch are not reached.
    rt_call(c, a_fib_init, 6, j->fiber, a_fiber_exit_fn, (u64)j, j->stack, 0x10000, 0);
    rt_call(c, a_fib_switch, 1, j->fiber);
    j->bad = 5;
    exit_thread(c);
}

void test_exit(Cpu* c)
{
    ExitJob a{0, 0, 0, 0, 0};
    u32 h = spawn(c, a_exit_entry, &a, 44);
    join(c, h);
    if (wait1(c, h, 0) != KERN_BAD_HANDLE)
        FAIL("wait on a closed thread handle");
    ExitJob b{0, 0, 0, (u64)kern_region_alloc(256, 16), (u64)kern_region_alloc(0x10000, 16)};
    join(c, spawn(c, a_fiber_exit_thread, &b, 44));
    // Finalized by the main thread, since the thread that was running the fiber is gone.
    rt_call(c, a_fib_fin, 1, b.fiber);
    bool ok = a.stage == 2 && a.depth == 3 && !a.bad && b.stage == 3 && !b.bad;
    printf("ExitThread: unwound from %d nested host calls (stage %d) and from a fiber (stage %d), nothing ran after "
           "it: %s\n",
           a.depth, a.stage, b.stage, ok ? "ok" : "FAIL");
    if (!ok)
        FAIL("ExitThread unwinding (bad %d %d)", a.bad, b.bad);
}

struct TickJob {
    u64 first, last;
    long bad;
};
void tick_worker(Cpu* c)
{
    TickJob* j = (TickJob*)c->x[0];
    u64 prev = 0;
    for (int i = 0; i < 1000; i++) {
        u64 v = rt_call(c, tick_stub, 0);
        // Equal ticks are allowed, as two calls may fall into the same tick; zero or a step back
        // is not.
        if (!v || (i && v < prev))
            j->bad++;
        if (!i)
            j->first = v;
        prev = v;
    }
    j->last = prev;
    exit_thread(c);
}

void test_ticks(Cpu* c)
{
    // Both are read before any worker exists, so that the window and the call count cover the
    // workers completely.
    u64 calls0 = hostfn_calls(), t0 = rt_ticks();
    TickJob jobs[4] = {};
    u8* stacks[4];
    u32 hs[4];
    for (int i = 0; i < 4; i++) {
        stacks[i] = (u8*)kern_region_alloc(0x10000, 16);
        if (u32 r = svc(c, 0x08, 0, a_tick_worker, (u64)&jobs[i], (u64)(stacks[i] + 0x10000), 44, (u64)(u32)-2))
            rt_fatal("probe-kernel: CreateThread failed %#llx", (unsigned long long)r);
        hs[i] = (u32)c->x[1];
    }
    // Started only when all four exist, so that their calls overlap in time.
    for (u32 h : hs)
        if (u32 s = svc(c, 0x09, h))
            FAIL("StartThread %#x", s);
    for (u32 h : hs)
        join(c, h);
    u64 t1 = rt_ticks(), calls = hostfn_calls() - calls0;
    char d1[128], d2[128];
    printf("lifted GetSystemTick: %d guest threads x %d calls of %s -> %s:\n", 4, 1000,
           ldr_describe(tick_stub, d1, sizeof d1), ldr_describe(ldr_symbol("_ZN2nn2os13GetSystemTickEv"), d2, sizeof d2));
    bool all = true;
    for (int i = 0; i < 4; i++) {
        // Guest ticks must lie between two host readings, which holds only if both use the same
        // clock and scale. A thousand calls must also move the tick forward.
        bool in = jobs[i].first >= t0 && jobs[i].last <= t1 && jobs[i].last > jobs[i].first;
        all = all && in && !jobs[i].bad;
        printf("  thread %d: ticks %llu .. %llu, %ld out of order, inside the host's rt_ticks window: %s\n", i,
               (unsigned long long)jobs[i].first, (unsigned long long)jobs[i].last, jobs[i].bad, in ? "yes" : "NO");
    }
    // Only the four thread entries are host functions here. If the ticks were served by one as
    // well, the count would be about 4004.
    printf("  monotonic per thread: %s; host-function calls meanwhile %llu (the %d thread entries): %s\n",
           all ? "ok" : "FAIL", (unsigned long long)calls, 4, calls == 4 ? "all ticks came from lifted code" : "FAIL");
    if (!all || calls != 4)
        FAIL("lifted GetSystemTick");
}

int exit_calls;
// Preset to 99 so that the expected code 0 must come from the hook.
unsigned exit_code = 99;
void exit_hook(u32 code)
{
    exit_code = code;
    exit_calls++;
}

void test_process_exit(Cpu* c)
{
    // With the hook set, ExitProcess calls it and returns, so the probe can still print its
    // result. The hook is removed straight afterwards.
    svc_test_exit_hook = exit_hook;
    svc(c, 0x07);
    svc_test_exit_hook = nullptr;
    if (exit_calls != 1 || exit_code != 0)
        FAIL("ExitProcess reached the exit %d times with code %u", exit_calls, exit_code);
    printf("ExitProcess: exit path reached once with code %u\n", exit_code);
}

void probe_main(Cpu* c)
{
    // One allocation holds all the shared words; it has to come first, as the tests dereference
    // these pointers without a check.
    GuestWords* w = (GuestWords*)kern_region_alloc(sizeof(GuestWords), 8);
    g_lockw = &w->lockw;
    g_keyw = &w->keyw;
    g_arb = &w->arb;
    g_w64 = &w->w64;
    test_main_setup(c);
    test_lock(c);
    test_cv_wake_order(c);
    test_cv_key_order(c);
    test_arbiter(c);
    test_events(c);
    test_cores(c);
    test_core_args(c);
    test_fibers(c);
    test_fiber_move(c);
    test_exit(c);
    test_ticks(c);
    test_process_exit(c);
}

void plat_worker(void* arg)
{
    plat_mutex_lock(&g_pm);
    g_pv = (int)(intptr_t)arg;
    plat_cond_broadcast(&g_pc);
    // The loop guards against wakeups that come without the value having changed.
    while (g_pv != 2)
        plat_cond_wait(&g_pc, &g_pm);
    g_pv = 3;
    plat_mutex_unlock(&g_pm);
}

void platform_checks()
{
    PlatThread* th = plat_thread_new(plat_worker, (void*)(intptr_t)1, "probe-kernel plat");
    if (!th) {
        FAIL("plat_thread_new");
    } else {
        plat_mutex_lock(&g_pm);
        // plat_cond_wait_ns returns 0 on a timeout, which ends the loop after five seconds without
        // a signal; the check below then tells the two ways out apart.
        while (g_pv != 1 && plat_cond_wait_ns(&g_pc, &g_pm, 5000000000ull)) {
        }
        if (g_pv != 1)
            FAIL("plat thread did not start (%d)", g_pv);
        g_pv = 2;
        plat_cond_broadcast(&g_pc);
        // The worker needs this mutex to return from its wait, so joining before the unlock would
        // deadlock.
        plat_mutex_unlock(&g_pm);
        plat_thread_join(th);
        if (g_pv != 3)
            FAIL("plat thread did not finish (%d)", g_pv);
    }
    PlatMutex m{};
    PlatCond cv{};
    plat_mutex_lock(&m);
    u64 t0 = plat_now_ns();
    int r = plat_cond_wait_ns(&cv, &m, 2000000);
    // Nobody signals cv, so only a timeout is right. The lower limit is half of the 2 ms asked
    // for.
    if (r != 0 || plat_now_ns() - t0 < 1000000)
        FAIL("plat_cond_wait_ns timeout");
    plat_mutex_unlock(&m);
    if (!plat_mutex_trylock(&m))
        FAIL("plat_mutex_trylock");
    else
        plat_mutex_unlock(&m);
    u64 over[21];
    for (u64& o : over) {
        u64 s = plat_now_ns();
        plat_sleep_ns(1000000);
        u64 e = plat_now_ns() - s;
        if (e < 1000000)
            FAIL("plat_sleep_ns(1 ms) returned after %llu ns", (unsigned long long)e);
        // Clamped because the times are unsigned: an early return would otherwise become a huge
        // overshoot.
        o = e > 1000000 ? e - 1000000 : 0;
    }
    std::sort(over, over + 21);
    printf("  plat_sleep_ns(1 ms) overshoot: median %.3f ms, max %.3f ms\n", over[10] / 1e6, over[20] / 1e6);
    // Judges the middle of the 21 sorted samples, so a few slow wakeups on a busy host do not fail
    // the check, while a timer that is regularly late does.
    if (over[10] >= 500000)
        FAIL("plat_sleep_ns(1 ms) median overshoot %.3f ms (want < 0.5)", over[10] / 1e6);
}

}  // namespace

int probe_kernel(void)
{
    // Without buffering, the lines printed so far are not lost when a fatal error ends the process
    // in the middle of a test.
    setvbuf(stdout, nullptr, _IONBF, 0);
    a_lock_waiter = hostfn_register("probe-kernel lock waiter", lock_waiter);
    a_cv_waiter = hostfn_register("probe-kernel condvar waiter", cv_waiter);
    a_cv_order_waiter = hostfn_register("probe-kernel condvar order waiter", cv_order_waiter);
    a_arb_waiter = hostfn_register("probe-kernel arbiter waiter", arb_waiter);
    a_event_waiter = hostfn_register("probe-kernel event waiter", event_waiter);
    a_core_worker = hostfn_register("probe-kernel core worker", core_worker);
    a_exit_entry = hostfn_register("probe-kernel exit entry", exit_entry);
    a_exit_nested = hostfn_register("probe-kernel exit nested", exit_nested);
    a_fiber_fn = hostfn_register("probe-kernel fiber", fiber_fn);
    a_fiber_exit_thread = hostfn_register("probe-kernel fiber exit thread", fiber_exit_thread);
    a_fiber_exit_fn = hostfn_register("probe-kernel fiber exit", fiber_exit_fn);
    a_tick_worker = hostfn_register("probe-kernel tick worker", tick_worker);
    a_mover_fn = hostfn_register("probe-kernel moving fiber", mover_fn);
    a_mover_thread = hostfn_register("probe-kernel moving fiber thread", mover_thread);
    a_ender_fn = hostfn_register("probe-kernel ending fiber", ender_fn);
    // The fiber functions are registered under their nn::os symbol names; the tests call them by
    // guest address through rt_call, the way guest code would enter them.
    a_fib_init = hostfn_register("_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", kern_fiber_initialize);
    a_fib_fin = hostfn_register("_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", kern_fiber_finalize);
    a_fib_switch = hostfn_register("_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", kern_fiber_switch);
    a_fib_cur = hostfn_register("_ZN2nn2os15GetCurrentFiberEv", kern_fiber_current);
    ldr_load(rt_config()->exefs);
    const char* sym = "_ZN2nn2os13GetSystemTickEv";
    // The stub is how code in main reaches GetSystemTick in another module. Both the stub and its
    // target must exist, or the tick test would have nothing to call.
    tick_stub = ldr_plt_stub("main", sym);
    if (!tick_stub || !ldr_symbol(sym)) {
        printf("probe-kernel: FAILED (no PLT stub for %s in main)\n", sym);
        return 1;
    }
    platform_checks();
    kern_run_on_guest_main(probe_main);
    RtStats s = rt_stats();
    printf("stats: %llu SVCs, %llu threads, %llu host calls\n", (unsigned long long)s.svcs,
           (unsigned long long)s.threads, (unsigned long long)s.host_calls);
    // Checked before the busy case, so a real failure is reported as one even when the core check
    // could not be made.
    if (failures) {
        printf("probe-kernel: FAILED (%d failures)\n", failures);
        return 1;
    }
    if (g_cores_busy) {
        printf("probe-kernel: not passed: the virtual cores could not be checked, six host CPUs were never free at "
               "once (run it on a quieter machine)\n");
        return 1;
    }
    printf("probe-kernel: passed (0 failures)\n");
    return 0;
}

// Judges the rounds from its arguments alone. One round over a limit or with a clash is a fault
// whatever the others show; otherwise one round with six threads running is enough to pass.
ProbeCoreVerdict probe_core_verdict(const ProbeCoreRound* rounds, int n, unsigned host_cpus, int free_cores)
{
    if (free_cores)
        return ProbeCoreVerdict::not_checked;
    bool six_ran = false, six_held = false;
    for (int i = 0; i < n; i++) {
        const ProbeCoreRound& r = rounds[i];
        if (r.run_max > 6 || r.holders > 6 || r.clashes)
            return ProbeCoreVerdict::fault;
        six_ran |= r.run_max == 6;
        six_held |= r.holders == 6;
    }
    // On a host with 4 CPUs any round without a fault passes. With 8 CPUs and at most 5 threads
    // running, the result is busy if the kernel once counted six holders, and a fault if it did
    // not. No rounds at all is a fault.
    if (host_cpus <= 6 || six_ran)
        return n > 0 ? ProbeCoreVerdict::ok : ProbeCoreVerdict::fault;
    // Eight workers keep all six cores held whatever the host does: a kernel
    // that never held six is at fault, one that did was short of host CPUs.
    return six_held ? ProbeCoreVerdict::busy : ProbeCoreVerdict::fault;
}
