// Guest fibers: the kernel's replacements of the SDK's four fiber functions.
// Each fiber has its own guest CPU state and a host fiber on whose stack its
// translated code runs; a fiber may be resumed on another thread than the one
// that left it.
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/kernel/kern_internal.h"

// Runs guest fibers on host fibers, kept in a fixed table keyed by guest address. The guest calls
// look a fiber up there, and a switch goes through switch_to, which claims the target, points the
// thread at its Cpu and changes host stacks. The context that comes up then calls resumed, which
// releases the fiber just left. A fiber must be initialized before it is switched to, and neither
// initialize nor finalize accepts one that is running.
struct KernFiber {
    u64 addr, func, arg, stack, size;
    Cpu* cpu;
    PlatFiber* host;
    int state;             // 0 initialized, 1 started, 2 finished
    // Stays 1 from the claim in switch_to until the next context has come up, so slightly longer
    // than the fiber itself executes.
    volatile int running;
};

namespace {

constexpr int kFibers = 1024;
constexpr size_t kFiberStack = 0x10000000;
KernFiber* g_fib[kFibers];
PlatMutex g_fib_lock;

KernFiber* find(u64 addr)
{
    kmutex_lock_shared(&g_fib_lock);
    KernFiber* f = nullptr;
    for (int i = 0; i < kFibers && !f; i++)
        if (g_fib[i] && g_fib[i]->addr == addr)
            f = g_fib[i];
    kmutex_unlock_shared(&g_fib_lock);
    return f;
}

void fiber_main(void* arg);

// What every resumed context does first. The thread is read from the Cpu, not
// from thread-local storage: the context may now run on another host thread.
void resumed(RtThread* t)
{
    thr_set_fp(t->cur);
    if (KernFiber* l = t->leaving) {
        // Only here is the old fiber's host stack out of use. The release pairs with the
        // compare-exchange in switch_to, so the next claimant sees all the fiber wrote before
        // leaving.
        __atomic_store_n(&l->running, 0, __ATOMIC_RELEASE);
        t->leaving = nullptr;
    }
    if (t->exit_pending && !t->fiber)
        exit_now(t);
}

void switch_to(RtThread* t, Cpu* from, KernFiber* to)
{
    if (!t->base_fiber) {
        t->base_fiber = plat_fiber_self();
        if (!t->base_fiber)
            rt_fatal("kernel: cannot make the thread a fiber");
    }
    Cpu* tc = to ? to->cpu : t->cpu;
    if (to) {
        if (to->state == 2)
            rt_fatal("SwitchToFiber(%#llx): the fiber has finished", (unsigned long long)to->addr);
        int zero = 0;
        // If two threads switch to one fiber, one wins the claim and the other stops here.
        if (!__atomic_compare_exchange_n(&to->running, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            rt_fatal("SwitchToFiber(%#llx): the fiber is running", (unsigned long long)to->addr);
        if (to->state == 0) {
            // The stack grows down, so the first start begins at its top, rounded down to 16:
            // 0x1000 + 0x2008 gives 0x3000.
            tc->sp = (to->stack + to->size) & ~15ull;
            to->state = 1;
        }
    }
    // These registers follow the thread, not the fiber, so the target takes over the current
    // values.
    tc->tpidr = from->tpidr;
    tc->tpidrro = from->tpidrro;
    tc->fpcr = from->fpcr;
    tc->fpsr = from->fpsr;
    tc->excl_addr = ~0ull;
    tc->thread = t;
    // Null when the base context is left, which has no running flag to clear.
    t->leaving = t->fiber;
    t->fiber = to;
    t->cur = tc;
    // Kept on this context's own stack, so a fiber left at depth 1 restores 1 on whichever thread
    // resumes it.
    int depth = t->host_depth;
    plat_fiber_switch(to ? to->host : t->base_fiber);
    // Resumed, perhaps on another thread: from->thread names it now.
    RtThread* now = from->thread;
    now->host_depth = depth;
    resumed(now);
}

void fiber_main(void* arg)
{
    KernFiber* f = (KernFiber*)arg;
    RtThread* t = f->cpu->thread;
    resumed(t);
    t->host_depth = 0;
    u64 next = rt_call(f->cpu, f->func, 1, f->arg);
    // Set before the switch, so a function that returns its own fiber's address ends in the "has
    // finished" error.
    f->state = 2;
    // Read again because the guest function may have switched away and been resumed by another
    // thread.
    t = f->cpu->thread;
    KernFiber* to = nullptr;
    if (next) {
        to = find(next);
        if (!to)
            rt_fatal("fiber %#llx returned %#llx, which is not an initialized fiber", (unsigned long long)f->addr,
                     (unsigned long long)next);
    }
    switch_to(t, f->cpu, to);
    rt_fatal("fiber %#llx resumed after it finished", (unsigned long long)f->addr);
}

}  // namespace

void kern_fiber_initialize(Cpu* c)
{
    u64 addr = c->x[0];
    KernFiber* f = find(addr);
    if (f) {
        if (f->running)
            rt_fatal("InitializeFiber(%#llx): the fiber is running", (unsigned long long)addr);
        // An address already in the table keeps its slot and Cpu, but needs a new host fiber to
        // enter fiber_main from the start.
        plat_fiber_free(f->host);
        f->host = nullptr;
    } else {
        f = (KernFiber*)calloc(1, sizeof *f);
        Cpu* fc = (Cpu*)kern_region_alloc(sizeof(Cpu), 64);
        if (!f || !fc)
            rt_fatal("kernel: fiber allocation");
        f->cpu = fc;
        kmutex_lock(&g_fib_lock);
        int i = 0;
        while (i < kFibers && g_fib[i])
            i++;
        if (i == kFibers) {
            kmutex_unlock(&g_fib_lock);
            rt_fatal("kernel: more than %d fibers", kFibers);
        }
        g_fib[i] = f;
        kmutex_unlock(&g_fib_lock);
    }
    memset(f->cpu, 0, sizeof(Cpu));
    f->cpu->excl_addr = ~0ull;
    f->addr = addr;
    f->func = c->x[1];
    f->arg = c->x[2];
    f->stack = c->x[3];
    f->size = c->x[4];
    f->state = 0;
    f->running = 0;
    f->host = plat_fiber_new(kFiberStack, fiber_main, f);
    if (!f->host)
        rt_fatal("kernel: cannot create a host fiber");
}

void kern_fiber_finalize(Cpu* c)
{
    u64 addr = c->x[0];
    kmutex_lock(&g_fib_lock);
    KernFiber* f = nullptr;
    for (int i = 0; i < kFibers; i++)
        if (g_fib[i] && g_fib[i]->addr == addr) {
            f = g_fib[i];
            g_fib[i] = nullptr;
            break;
        }
    kmutex_unlock(&g_fib_lock);
    if (!f)
        rt_fatal("FinalizeFiber(%#llx): not an initialized fiber", (unsigned long long)addr);
    if (f->running)
        rt_fatal("FinalizeFiber(%#llx): the fiber is running", (unsigned long long)addr);
    plat_fiber_free(f->host);
    kern_region_free(f->cpu, sizeof(Cpu));
    free(f);
}

void kern_fiber_switch(Cpu* c)
{
    RtThread* t = c->thread;
    if (!t)
        rt_fatal("SwitchToFiber on a host thread");
    u64 addr = c->x[0];
    KernFiber* to = nullptr;
    if (addr) {
        to = find(addr);
        if (!to)
            rt_fatal("SwitchToFiber(%#llx): not an initialized fiber", (unsigned long long)addr);
    }
    // Also covers a null target on the base context. For the current fiber, the claim would fail
    // on its own running flag.
    if (to == t->fiber)
        return;
    switch_to(t, c, to);
}

void kern_fiber_current(Cpu* c)
{
    RtThread* t = c->thread;
    c->x[0] = t && t->fiber ? t->fiber->addr : 0;
}

// Must be called on a fiber: the base context wakes in switch_to, and resumed sees exit_pending
// there and ends the thread.
void fiber_exit_thread(RtThread* t)
{
    t->exit_pending = 1;
    t->leaving = t->fiber;
    t->fiber = nullptr;
    t->cur = t->cpu;
    plat_fiber_switch(t->base_fiber);
    rt_fatal("kernel: ExitThread on a fiber came back");
}

void fiber_thread_end(RtThread* t)
{
    if (t->base_fiber) {
        plat_fiber_unself();
        t->base_fiber = nullptr;
    }
}

RT_OVERRIDE(ov_fiber_init, "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", kern_fiber_initialize);
RT_OVERRIDE(ov_fiber_fin, "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", kern_fiber_finalize);
RT_OVERRIDE(ov_fiber_switch, "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", kern_fiber_switch);
RT_OVERRIDE(ov_fiber_cur, "_ZN2nn2os15GetCurrentFiberEv", kern_fiber_current);
