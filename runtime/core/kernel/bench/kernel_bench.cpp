// Wake-up latency between two guest threads (a guest mutex handed off, a
// condition variable signalled) against a raw futex ping-pong between two host
// threads, measured in the same run. One iteration is one round trip: two
// wake-ups, one each way.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"

namespace {

// ---- host threads: the futex baseline --------------------------------------------

long futex(u32* w, int op, u32 v) { return syscall(SYS_futex, w, op, v, nullptr, nullptr, 0); }

void BM_FutexPingPong(benchmark::State& st)
{
    static u32 word;
    static volatile int stop;
    word = 0;
    stop = 0;
    std::thread partner([] {
        for (;;) {
            while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0)
                futex(&word, FUTEX_WAIT_PRIVATE, 0);
            if (stop)
                return;
            __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
            futex(&word, FUTEX_WAKE_PRIVATE, 1);
        }
    });
    for (auto _ : st) {
        __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
        futex(&word, FUTEX_WAKE_PRIVATE, 1);
        while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 1)
            futex(&word, FUTEX_WAIT_PRIVATE, 1);
    }
    stop = 1;
    __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
    futex(&word, FUTEX_WAKE_PRIVATE, 1);
    partner.join();
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

// ---- guest threads ----------------------------------------------------------------

u32 svc(Cpu* c, u32 n, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
    c->x[0] = a0, c->x[1] = a1, c->x[2] = a2, c->x[3] = a3, c->x[4] = a4, c->x[5] = a5;
    rt_svc(c, n, 0);
    return (u32)c->x[0];
}

u64 g_entry;
void entry_fn(Cpu* c)
{
    ((void (*)(Cpu*))c->x[0])(c);
    svc(c, 0x0A);
}

void never_called(Cpu*) {}
const u64 kAddrs[1] = {0x6100000000ull};
const GuestFn kFns[1] = {never_called};

void setup_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    g_entry = hostfn_register("kernel bench entry", entry_fn);
    RtModule m{"main", 0x6100000000ull, 0x1000, kAddrs, kFns, 1};
    hostfn_seal_with(&m, 1);
}

u32 spawn(Cpu* c, void (*f)(Cpu*))
{
    u8* stack = (u8*)kern_region_alloc(0x10000, 16);
    svc(c, 0x08, 0, g_entry, (u64)f, (u64)(stack + 0x10000), 44, (u64)(u32)-2);
    u32 h = (u32)c->x[1];
    svc(c, 0x09, h);
    return h;
}

void join(Cpu* c, u32 h)
{
    u32 hs[1] = {h};
    svc(c, 0x18, 0, (u64)hs, 1, ~0ull >> 1);
    svc(c, 0x16, h);
}

// The SDK's mutex on a guest word: the owner's handle, bit 30 when waited for.
u32 g_mutex, g_key;
volatile int g_turn, g_stop;

void mutex_lock(Cpu* c)
{
    u32 me = c->thread->handle;
    for (;;) {
        u32 cur = 0;
        if (__atomic_compare_exchange_n(&g_mutex, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
        if (!(cur & 0x40000000u) &&
            !__atomic_compare_exchange_n(&g_mutex, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            continue;
        svc(c, 0x1A, cur & ~0x40000000u, (u64)&g_mutex, me);
        if ((__atomic_load_n(&g_mutex, __ATOMIC_SEQ_CST) & ~0x40000000u) == me)
            return;
    }
}

void mutex_unlock(Cpu* c)
{
    u32 me = c->thread->handle;
    if (!__atomic_compare_exchange_n(&g_mutex, &me, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        svc(c, 0x1B, (u64)&g_mutex);
}

benchmark::State* g_state;

// Until the other thread waits for the mutex (it has set the waiters bit on
// its way into the kernel): only then is an unlock a hand-off. It yields the
// host CPU rather than spin: a spinning sibling slows the thread it waits for.
void until_waited_for(void)
{
    while (!(__atomic_load_n(&g_mutex, __ATOMIC_SEQ_CST) & 0x40000000u))
        sched_yield();
}

// The two threads take the mutex strictly in turn: each unlock hands it to
// the waiting other thread, whose wake-up is the measured latency.
void handoff_partner(Cpu* c)
{
    for (;;) {
        mutex_lock(c);
        if (g_stop) {
            mutex_unlock(c);
            return;
        }
        until_waited_for();
        mutex_unlock(c);
    }
}

void BM_GuestMutexHandoff(benchmark::State& st)
{
    setup_once();
    g_state = &st;
    kern_run_on_guest_main([](Cpu* c) {
        g_mutex = 0;
        g_stop = 0;
        mutex_lock(c);
        u32 h = spawn(c, handoff_partner);
        for (auto _ : *g_state) {
            until_waited_for();
            mutex_unlock(c);
            mutex_lock(c);
        }
        g_stop = 1;
        until_waited_for();
        mutex_unlock(c);
        join(c, h);
    });
}
BENCHMARK(BM_GuestMutexHandoff)->UseRealTime();

void cv_wait(Cpu* c) { svc(c, 0x1C, (u64)&g_mutex, (u64)&g_key, c->thread->handle, ~0ull); }
void cv_signal(Cpu* c) { svc(c, 0x1D, (u64)&g_key, 1); }

void cv_partner(Cpu* c)
{
    mutex_lock(c);
    for (;;) {
        while (g_turn == 0 && !g_stop)
            cv_wait(c);
        if (g_stop)
            break;
        g_turn = 0;
        cv_signal(c);
    }
    mutex_unlock(c);
}

void BM_GuestCondvarWake(benchmark::State& st)
{
    setup_once();
    g_state = &st;
    kern_run_on_guest_main([](Cpu* c) {
        g_mutex = 0;
        g_key = 0;
        g_turn = 0;
        g_stop = 0;
        u32 h = spawn(c, cv_partner);
        mutex_lock(c);
        for (auto _ : *g_state) {
            g_turn = 1;
            cv_signal(c);
            while (g_turn == 1)
                cv_wait(c);
        }
        g_stop = 1;
        cv_signal(c);
        mutex_unlock(c);
        join(c, h);
    });
}
BENCHMARK(BM_GuestCondvarWake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
