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

// The counter `sleeps` gives the waits per iteration that slept until woken
// (2 when each side was asleep before the other's signal).
void BM_FutexPingPong(benchmark::State& st)
{
    static u32 word;
    static volatile int stop;
    static u64 partner_sleeps;
    word = 0;
    stop = 0;
    std::thread partner([] {
        u64 n = 0;
        for (;;) {
            while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0)
                n += futex(&word, FUTEX_WAIT_PRIVATE, 0) == 0;
            if (stop)
                break;
            __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
            futex(&word, FUTEX_WAKE_PRIVATE, 1);
        }
        partner_sleeps = n;
    });
    u64 n = 0;
    for (auto _ : st) {
        __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
        futex(&word, FUTEX_WAKE_PRIVATE, 1);
        while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 1)
            n += futex(&word, FUTEX_WAIT_PRIVATE, 1) == 0;
    }
    stop = 1;
    __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
    futex(&word, FUTEX_WAKE_PRIVATE, 1);
    partner.join();
    st.counters["sleeps"] = benchmark::Counter((double)(n + partner_sleeps), benchmark::Counter::kAvgIterations);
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
    // As in the game: a valid lifted-code range turns on asynchronous
    // preemption, priority inheritance and host-call tracking.
    kern_test_lifted_range(0x6100000000ull, 0x6100001000ull);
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
// A lock that fails its compare-and-swap sets the bit and waits in the kernel
// (ArbitrateLock); an unlock that finds the bit set asks the kernel to hand
// the mutex on (ArbitrateUnlock). mutex_lock returns 1 when the kernel handed
// the mutex over.
u32 g_mutex, g_key;
volatile int g_turn, g_stop;

int mutex_lock(Cpu* c, u32* m)
{
    u32 me = c->thread->handle;
    for (;;) {
        u32 cur = 0;
        if (__atomic_compare_exchange_n(m, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 0;
        if (!(cur & 0x40000000u) &&
            !__atomic_compare_exchange_n(m, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        svc(c, 0x1A, cur & ~0x40000000u, (u64)m, me);
        if ((__atomic_load_n(m, __ATOMIC_SEQ_CST) & ~0x40000000u) == me)
            return 1;
    }
}

void mutex_unlock(Cpu* c, u32* m)
{
    u32 me = c->thread->handle;
    if (!__atomic_compare_exchange_n(m, &me, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        svc(c, 0x1B, (u64)m);
}

benchmark::State* g_state;

// The hand-off: two guest threads pass the lead round three mutexes, as a
// game's threads meet on their locks. Each step locks the next mutex, which
// the other thread holds (its unlock is the signal waited for), then unlocks
// the current one, which the other thread is waiting for (the signal sent).
// Neither can run ahead, since the next mutex stays held until the other
// thread has taken the one released before it, so nothing but the two
// signals is waited for: an unlock hands the mutex to a waiter in the kernel,
// or, when the waiter is not there yet, leaves it free for its
// compare-and-swap, as the ping-pong's partner finds the word already turned.
// One iteration is one signal each way; the counter `handoffs` gives the
// kernel hand-offs per iteration (2 when every unlock found its waiter asleep).
u32 g_ring[3];
volatile int g_ready;
u64 g_partner_handoffs;

void ring_partner(Cpu* c)
{
    mutex_lock(c, &g_ring[1]);
    mutex_lock(c, &g_ring[2]);
    __atomic_store_n(&g_ready, 1, __ATOMIC_SEQ_CST);
    u64 n = 0;
    // At step k it holds mutexes k + 1 and k + 2 (mod 3).
    for (int k = 0;; k = (k + 1) % 3) {
        mutex_unlock(c, &g_ring[(k + 1) % 3]);
        n += mutex_lock(c, &g_ring[k]);
        if (g_stop) {
            mutex_unlock(c, &g_ring[k]);
            mutex_unlock(c, &g_ring[(k + 2) % 3]);
            g_partner_handoffs = n;
            return;
        }
    }
}

void BM_GuestMutexHandoff(benchmark::State& st)
{
    setup_once();
    g_state = &st;
    kern_run_on_guest_main([](Cpu* c) {
        g_ring[0] = g_ring[1] = g_ring[2] = 0;
        g_ready = 0;
        g_stop = 0;
        mutex_lock(c, &g_ring[0]);
        u32 h = spawn(c, ring_partner);
        while (!__atomic_load_n(&g_ready, __ATOMIC_SEQ_CST))
            sched_yield();
        u64 n = 0;
        int k = 0;  // it holds mutex k
        for (auto _ : *g_state) {
            n += mutex_lock(c, &g_ring[(k + 1) % 3]);
            mutex_unlock(c, &g_ring[k]);
            k = (k + 1) % 3;
        }
        g_stop = 1;
        mutex_unlock(c, &g_ring[k]);
        join(c, h);
        g_state->counters["handoffs"] =
            benchmark::Counter((double)(n + g_partner_handoffs), benchmark::Counter::kAvgIterations);
    });
}
BENCHMARK(BM_GuestMutexHandoff)->UseRealTime();

void cv_wait(Cpu* c) { svc(c, 0x1C, (u64)&g_mutex, (u64)&g_key, c->thread->handle, ~0ull); }
void cv_signal(Cpu* c) { svc(c, 0x1D, (u64)&g_key, 1); }

void cv_partner(Cpu* c)
{
    mutex_lock(c, &g_mutex);
    for (;;) {
        while (g_turn == 0 && !g_stop)
            cv_wait(c);
        if (g_stop)
            break;
        g_turn = 0;
        cv_signal(c);
    }
    mutex_unlock(c, &g_mutex);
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
        mutex_lock(c, &g_mutex);
        for (auto _ : *g_state) {
            g_turn = 1;
            cv_signal(c);
            while (g_turn == 1)
                cv_wait(c);
        }
        g_stop = 1;
        cv_signal(c);
        mutex_unlock(c, &g_mutex);
        join(c, h);
    });
}
BENCHMARK(BM_GuestCondvarWake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
