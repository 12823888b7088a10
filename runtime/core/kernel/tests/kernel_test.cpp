// Kernel behaviour driven from real guest threads in a forked child per test
// (the kernel's state is process-wide).
#include <errno.h>
#include <sys/resource.h>

#include "kern_fixture.h"

namespace {

// ---- handles and events ---------------------------------------------------------

TEST(KernelHandles, AllocationReusesTheLowestFreedSlot)
{
    in_guest([](Cpu* c) {
        u32 first = kern_event_new();
        CHECK(first == 0x1002);  // 0x1001 is the main thread
        u32 hs[8];
        // These eight calls give 0x1003 to 0x100A, so 0x1005 lies in the middle of the used range.
        // Once it is closed, the next allocation must return 0x1005 and not 0x100B.
        for (u32& h : hs)
            h = kern_event_new();
        CHECK(svc(c, 0x16, 0x1005) == 0);
        CHECK(kern_event_new() == 0x1005);
        CHECK(svc(c, 0x16, 0x1005) == 0);
        // A second close of the same value must fail, because nothing has been allocated since to
        // fill the slot again.
        CHECK(svc(c, 0x16, 0x1005) == KERN_BAD_HANDLE);
        CHECK(svc(c, 0x16, 0x0FFF) == KERN_BAD_HANDLE);
    });
}

TEST(KernelHandles, TableFullEndsTheRun)
{
    EXPECT_EXIT(
        {
            setup();
            kern_run_on_guest_main([](Cpu*) {
                // The main thread already holds one slot, so 4095 events fit and the last pass has
                // to hit the limit. If it doesn't, the child reaches _exit(0) and the exit code
                // check fails.
                for (int i = 0; i < 4096; i++)
                    kern_event_new();
            });
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "handle table full \\(4096 handles\\)");
}

TEST(KernelEvents, BothEndsKeepTheEventUntilTheLastClose)
{
    in_guest([](Cpu* c) {
        CHECK(svc(c, 0x45) == 0);
        // Both handles come back in registers, so they are copied out before another call reuses
        // x1 and x2.
        u32 w = (u32)c->x[1], r = (u32)c->x[2];
        CHECK(svc(c, 0x16, w) == 0);
        // KERN_BAD_STATE shows that the handle still resolves to an event that isn't signalled.
        // Had the event gone with its writable end, the result would be KERN_BAD_HANDLE.
        CHECK(svc(c, 0x17, r) == KERN_BAD_STATE);  // the readable end still works
        CHECK(svc(c, 0x16, r) == 0);
        CHECK(kern_thread_state(KERN_CUR_THREAD) == 0);
    });
}

// ResetSignal clears a signalled readable end and refuses the writable one;
// ClearEvent takes either end.
TEST(KernelEvents, ResetSignalTakesOnlyTheReadableEnd)
{
    in_guest([](Cpu* c) {
        CHECK(svc(c, 0x45) == 0);
        u32 w = (u32)c->x[1], r = (u32)c->x[2];
        struct Row {
            u32 signal, call, h, want;
        } rows[] = {
            {1, 0x17, w, KERN_BAD_HANDLE}, {1, 0x17, r, 0},           {0, 0x17, r, KERN_BAD_STATE},
            {0, 0x17, KERN_CUR_THREAD, KERN_BAD_STATE},                {1, 0x12, w, 0},
            {1, 0x12, r, 0},
        };
        for (const Row& row : rows) {
            // Each row starts from a cleared event whatever the row before left behind. The first
            // row, for instance, is refused and leaves the event signalled.
            CHECK(svc(c, 0x12, w) == 0);
            if (row.signal)
                CHECK(svc(c, 0x11, w) == 0);
            u32 got = svc(c, row.call, row.h);
            if (got != row.want) {
                fprintf(stderr, "svc %#x on %#x: %#x, want %#x\n", row.call, row.h, got, row.want);
                _exit(1);
            }
        }
        // A refused ResetSignal leaves the event signalled.
        CHECK(svc(c, 0x11, w) == 0);
        CHECK(svc(c, 0x17, w) == KERN_BAD_HANDLE);
        // A timeout of 0 only polls, so success here means the event was still signalled.
        CHECK(wait_handles(c, &r, 1, 0) == 0);
    });
}

// ---- waits ------------------------------------------------------------------------

u32 g_lock;
// Priorities in the order their threads got the lock. Both this array and g_n are written while
// g_lock is held, which is why plain ints are enough.
int g_order[4];
int g_n;

// The lock word holds the owner's handle, plus 0x40000000 while threads wait. A thread takes a
// free lock with one exchange from 0 and enters the kernel only when somebody else owns it.
void take_and_record(Cpu* c)
{
    u32 me = c->thread->handle;
    u32 cur = 0;
    while (!__atomic_compare_exchange_n(&g_lock, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        // Marks the lock as contended before sleeping, so that the owner's release goes through
        // the kernel. With owner 0x1001 the word becomes 0x40001001.
        __atomic_compare_exchange_n(&g_lock, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        svc(c, 0x1A, cur & ~0x40000000u, (u64)&g_lock, me);
        // A hand-over makes this thread the owner before it wakes. The waiters bit may still be
        // set for others in the queue, so it is masked off before comparing.
        if ((g_lock & ~0x40000000u) == me)
            break;
        // The failed exchange left the owner's value in cur. The next attempt must again expect a
        // free lock.
        cur = 0;
    }
    g_order[g_n++] = c->thread->prio;
    u32 t = me;
    // This exchange succeeds only if the word is the bare handle. With the waiters bit set it
    // fails, and the kernel has to choose the next owner.
    if (!__atomic_compare_exchange_n(&g_lock, &t, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        svc(c, 0x1B, (u64)&g_lock);
}

TEST(KernelWaits, MutexGoesToTheBestWaiterAndKeepsTheWaitersBit)
{
    in_guest([](Cpu* c) {
        u32 me = c->thread->handle;
        g_lock = me;
        u32 a = spawn(c, take_and_record, 44);
        // The thread must already be queued before the better one is spawned. Otherwise the test
        // wouldn't show that priority 30 overtakes an earlier waiter of priority 44.
        wait_state(c, a, 1);
        u32 b = spawn(c, take_and_record, 30);
        wait_state(c, b, 1);
        // The lock goes to the priority 30 thread while the other still waits, so the word must
        // keep its waiters bit. Without it, the new owner would release by storing 0 in user code,
        // the other thread would sleep on, and the join would not finish.
        svc(c, 0x1B, (u64)&g_lock);
        join(c, a);
        join(c, b);
        CHECK(g_n == 2 && g_order[0] == 30 && g_order[1] == 44);
        CHECK(g_lock == 0);
    });
}

TEST(KernelWaits, TimedWaitIsRoundedUpToWholeMilliseconds)
{
    in_guest([](Cpu* c) {
        u64 t0 = kern_now_ns();
        // With no handles the wait can end only by its timeout. 1,200,000 ns is 1.2 ms, which
        // rounds up to 2 ms, hence the 2,000,000 ns lower bound below.
        CHECK(svc(c, 0x18, 0, 0, 0, 1200000) == KERN_TIMEOUT);
        CHECK(kern_now_ns() - t0 >= 2000000);
        CHECK(svc(c, 0x18, 0, 0, 0, 0) == KERN_TIMEOUT);
        CHECK(svc(c, 0x18, 0, 0, 65, 0) == KERN_BAD_STATE);
    });
}

// A handle that names nothing (closed, never made, the wrong kind) makes the
// wait fail even when a handle after it is signalled; one before it that is
// signalled ends the scan there.
TEST(KernelWaits, BadHandleBeforeASignalledOneFailsTheWait)
{
    in_guest([](Cpu* c) {
        CHECK(svc(c, 0x45) == 0);
        u32 w = (u32)c->x[1], r = (u32)c->x[2];
        CHECK(svc(c, 0x11, w) == 0);
        // A handle that was once valid. No other handle may be made before the rows run, since the
        // freed slot would be reused and the value would name something again.
        u32 closed = kern_event_new();
        CHECK(svc(c, 0x16, closed) == 0);
        struct Row {
            u32 hs[2];
            u32 want, index;
        } rows[] = {
            {{closed, r}, KERN_BAD_HANDLE, 0}, {{0x0FFF, r}, KERN_BAD_HANDLE, 0}, {{w, r}, KERN_BAD_HANDLE, 0},
            {{r, closed}, 0, 0},               {{KERN_CUR_THREAD, r}, 0, 1},
        };
        // The rows share one signalled event, which these waits leave signalled. The writable end
        // w can't be waited on, so {w, r} fails, while the running thread is a valid but
        // unsignalled object, so the scan passes it and reports index 1.
        for (const Row& row : rows) {
            u32 got = wait_handles(c, row.hs, 2, 0);
            // The index counts only when the wait succeeds; for failing rows that column is
            // ignored.
            if (got != row.want || (got == 0 && c->x[1] != row.index)) {
                fprintf(stderr, "wait on {%#x, %#x}: %#x index %llu, want %#x\n", row.hs[0], row.hs[1], got,
                        (unsigned long long)c->x[1], row.want);
                _exit(1);
            }
        }
    });
}

u32 g_word;
// The word is 5, which is less than 6, so the kernel lowers it to 4 and puts the thread to sleep.
// The timeout of -1 means no limit.
void addr_waiter(Cpu* c) { CHECK(svc(c, 0x34, (u64)&g_word, 1, 6, (u64)-1) == 0); }

TEST(KernelWaits, AddressWaitDecrementsAndSignalWakes)
{
    for (const char* queues : {"1", "0"}) {
        // Set before in_guest so that the forked child inherits it. Each value gets a fresh child,
        // as the kernel's state is process-wide.
        setenv("QELT_ADDR_QUEUES", queues, 1);
        in_guest([](Cpu* c) {
            g_word = 5;
            // 5 is not less than 5, so the call must refuse at once and leave the word unchanged.
            CHECK(svc(c, 0x34, (u64)&g_word, 1, 5, 0) == KERN_BAD_STATE);
            CHECK(g_word == 5);
            u32 h = spawn(c, addr_waiter, 44);
            wait_state(c, h, 3);
            CHECK(g_word == 4);
            CHECK(svc(c, 0x35, (u64)&g_word, 0, 0, 1) == 0);
            join(c, h);
            CHECK(svc(c, 0x35, (u64)&g_word, 3, 0, 0) == KERN_OUT_OF_RANGE);
        });
    }
    unsetenv("QELT_ADDR_QUEUES");
}

// A waker signals the threads it woke once it has let the kernel lock go, and
// holds back only so many: a signal of one event to more waiters than that
// must still reach every one of them.
u32 g_event_r;
int g_sync_woken;
void sync_waiter(Cpu* c)
{
    u32 hs[1] = {g_event_r};
    CHECK(wait_handles(c, hs, 1, -1) == 0);
    __atomic_add_fetch(&g_sync_woken, 1, __ATOMIC_SEQ_CST);
}

TEST(KernelWaits, OneEventSignalWakesEveryOneOfManyWaiters)
{
    in_guest([](Cpu* c) {
        CHECK(svc(c, 0x45) == 0);
        u32 w = (u32)c->x[1];
        g_event_r = (u32)c->x[2];
        u32 hs[20];
        for (u32& h : hs) {
            h = spawn(c, sync_waiter, 44);
            // The event stays signalled, so a thread arriving late would pass without sleeping.
            // Waiting for state 4 makes sure that the signal finds 20 sleepers.
            wait_state(c, h, 4);  // a synchronization wait
        }
        CHECK(svc(c, 0x11, w) == 0);
        for (u32 h : hs)
            join(c, h);
        CHECK(g_sync_woken == 20);
    });
}

// A condition wait hands its mutex to the thread waiting for it and goes to
// sleep in the same call: the woken thread must be signalled before the
// sleeper's own wait begins, not when the sleeper next lets the lock go.
u32 g_cv_lock, g_cv_key;
int g_cv_got_lock;
// Queues on the mutex the main thread holds and receives it when that thread enters its condition
// wait. It then wakes the sleeper and releases the mutex to it.
void cv_lock_waiter(Cpu* c)
{
    u32 me = c->thread->handle;
    u32 cur = __atomic_load_n(&g_cv_lock, __ATOMIC_SEQ_CST);
    // The main thread stored its handle before spawning this one and keeps the mutex until this
    // thread sleeps on it, so the word can't be free here.
    CHECK(cur != 0);
    CHECK(__atomic_compare_exchange_n(&g_cv_lock, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST));
    svc(c, 0x1A, cur, (u64)&g_cv_lock, me);
    CHECK((__atomic_load_n(&g_cv_lock, __ATOMIC_SEQ_CST) & ~0x40000000u) == me);
    g_cv_got_lock = 1;
    CHECK(svc(c, 0x1D, (u64)&g_cv_key, 1) == 0);  // moves the sleeper to the mutex
    // Goes straight to the kernel without trying the exchange to 0, because the sleeper moved by
    // the call above is now waiting for this mutex.
    svc(c, 0x1B, (u64)&g_cv_lock);                // and hands it back
}

TEST(KernelWaits, ConditionWaitWakesTheThreadItHandsItsMutexTo)
{
    in_guest([](Cpu* c) {
        u32 me = c->thread->handle;
        g_cv_lock = me;
        u32 h = spawn(c, cv_lock_waiter, 44);
        wait_state(c, h, 1);  // a lock wait
        // A hand-off that is never signalled ends in this timeout (5 s).
        CHECK(svc(c, 0x1C, (u64)&g_cv_lock, (u64)&g_cv_key, me, 5000000000ull) == 0);
        CHECK(g_cv_got_lock == 1);
        // A condition wait that succeeds returns with the mutex owned by the caller again.
        CHECK((g_cv_lock & ~0x40000000u) == me);
        join(c, h);
    });
}

// ---- SVC table ----------------------------------------------------------------------

struct BadCreate {
    int prio, core;
    u64 entry, stack;
};

TEST(KernelSvc, CreateThreadRefusesBadArguments)
{
    in_guest([](Cpu* c) {
        // Each row spoils one argument and keeps the others acceptable: priorities 27 and 60,
        // cores 6 and -4, a null entry and a null stack.
        const BadCreate rows[] = {{27, 0, 1, 16}, {60, 0, 1, 16}, {44, 6, 1, 16}, {44, -4, 1, 16}, {44, 0, 0, 16},
                                  {44, 0, 1, 0}};
        u64 before = kern_threads_created();
        for (const BadCreate& r : rows)
            CHECK(svc(c, 0x08, 0, r.entry, 0, r.stack, (u64)r.prio, (u64)(u32)r.core) == KERN_BAD_STATE);
        // The count shows that a refused call fails before it creates a thread.
        CHECK(kern_threads_created() == before);
    });
}

TEST(KernelSvc, TransferMemoryChecksAddressAndSize)
{
    in_guest([](Cpu* c) {
        // 0x1001 is not page-aligned, and 0x7FFFFFF000 + 0x2000 ends at 0x8000001000, past the
        // 39-bit address range. Sizes must be non-zero multiples of 0x1000, so 0x1800 is refused.
        CHECK(svc(c, 0x15, 0, 0x1001, 0x1000) == KERN_BAD_ADDR);
        CHECK(svc(c, 0x15, 0, 0x7FFFFFF000ull, 0x2000) == KERN_BAD_ADDR);
        CHECK(svc(c, 0x15, 0, 0x1000, 0) == KERN_BAD_SIZE);
        CHECK(svc(c, 0x15, 0, 0x1000, 0x1800) == KERN_BAD_SIZE);
        CHECK(svc(c, 0x15, 0, 0x1000, 0x1000, 3) == 0);
        CHECK(svc(c, 0x16, (u32)c->x[1]) == 0);
        CHECK(svc(c, 0x29, 0, 20) == 0);
        u64 p = c->x[1];
        CHECK(svc(c, 0x29, 0, 20) == 0 && c->x[1] == p);
        // With the top bit set in the reason, Break returns to the caller instead of ending the
        // run.
        CHECK(svc(c, 0x26, 0x80000000u) == 0);
    });
}

TEST(KernelSvc, UnprovidedCallsEndTheRunWithTheirReason)
{
    struct Row {
        u32 n;
        const char* re;
    };
    const Row rows[] = {{0x21, "IPC to a console service"},
                        {0x13, "MapSharedMemory"},
                        {0x01, "svc 0x1 before guest memory is set up"},
                        {0x26, "Break \\(the SDK aborted\\)"}};
    for (const Row& r : rows) {
        // A lambda passed as a plain function pointer can't capture, so the number travels in a
        // static that the forked child inherits.
        static u32 n;
        n = r.n;
        EXPECT_EXIT(
            {
                setup();
                kern_run_on_guest_main([](Cpu* c) { svc(c, n); });
                _exit(0);
            },
            ::testing::ExitedWithCode(70), r.re);
    }
}

// ---- cores -----------------------------------------------------------------------------

void spin_forever_checking(Cpu* c)
{
    // A worse thread that only reaches checkpoints through SVCs.
    for (int i = 0; i < 200; i++)
        svc(c, 0x10);
}

TEST(KernelCores, NoMoreThanSixHolders)
{
    in_guest([](Cpu* c) {
        kern_core_stats_reset();
        // Ten threads compete for six cores, so the limit is actually put under pressure.
        u32 hs[10];
        for (u32& h : hs)
            h = spawn(c, spin_forever_checking, 44);
        for (u32 h : hs)
            join(c, h);
        int now = 0, max = 0;
        kern_core_stats(&now, &max);
        // After the joins only the main thread still holds a core, so the current count is 1 while
        // max keeps the peak.
        CHECK(max <= 6 && now == 1);
        kern_core_stats_reset();
        kern_core_stats(&now, &max);
        // A reset restarts the peak from the current number of holders, not from zero.
        CHECK(max == now);
    });
}

TEST(KernelCores, FreeCoresMakeAwayANoOp)
{
    setenv("QELT_FREE_CORES", "1", 1);
    in_guest([](Cpu*) {
        // With free cores there is nothing to give up, so the saved value is 0 and handing it back
        // must be harmless.
        int away = kern_core_away();
        CHECK(away == 0);
        kern_core_back(&away);
    });
    unsetenv("QELT_FREE_CORES");
}

// ---- diagnostics ------------------------------------------------------------------------

void quick_exit_body(Cpu*) {}

TEST(KernelDiag, DumpWhileThreadsExitAndClose)
{
    in_guest([](Cpu* c) {
        for (int round = 0; round < 40; round++) {
            u32 h = spawn(c, quick_exit_body, 44);
            kern_dump_threads();  // races the exit and the close below
            // The handle is closed without a join, so the thread may still be starting or running
            // when its last handle goes.
            svc(c, 0x16, h);
            kern_dump_threads();
        }
        // Gives the remaining threads 5 ms to exit before the final dump.
        svc(c, 0x0B, 5000000);
        kern_dump_threads();
    });
}

volatile int g_release;
void wait_for_release(Cpu* c)
{
    while (!g_release)
        svc(c, 0x0B, 1000000);
}

TEST(KernelDiag, GuestPrioSetsTheHostPriorityOfGuestThreads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising a thread's priority needs root";
    struct Row {
        const char* knob;
        int nice;  // of a guest thread's host thread after a present
    } rows[] = {{"1", -2}, {"0", 0}, {"ab", 0}, {"ba", -2}};  // no A/B alternation: always the A block
    for (const Row& r : rows) {
        // Static for the same reason as in the SVC test: the lambda can't capture it.
        static int want;
        want = r.nice;
        setenv("QELT_GUEST_PRIO", r.knob, 1);
        in_guest([](Cpu* c) {
            g_release = 0;
            u32 h = spawn(c, wait_for_release, 44);
            u32 tid = 0;
            // The host thread id reads 0 until the thread has one. Polling with 1 ms sleeps gives
            // it about a second.
            for (int i = 0; i < 1000 && !(tid = kern_thread_tid(h)); i++)
                svc(c, 0x0B, 1000000);
            CHECK(tid != 0);
            kern_prio_frame(1);
            // getpriority may return -1 as a real priority, so only errno, cleared beforehand,
            // tells a failure apart.
            errno = 0;
            int nice = getpriority(PRIO_PROCESS, tid);
            CHECK(errno == 0 && nice == want);
            CHECK(getpriority(PRIO_PROCESS, kern_thread_tid(c->thread->handle)) == want);
            // The thread loops until this is set, so it has to come before the join.
            g_release = 1;
            join(c, h);
        });
    }
    unsetenv("QELT_GUEST_PRIO");
}

}  // namespace
