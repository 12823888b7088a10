// Guest threads: the record, creation and start, the host thread that runs
// one, its end, the guest main thread, sleeping and the run's statistics.
#include <immintrin.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kern_diag.h"
#include "core/kernel/kern_internal.h"
#include "core/memory/mem.h"

RtThread* g_threads;
thread_local RtThread* tcur;

namespace {

u64 g_next_id = 81;
u64 g_created;
u64 g_gone_svcs;
RtThread* g_main;
u64 g_main_base;
PlatThread* g_main_host;
int g_exit_logs;
constexpr u64 kMainStack = 0x100000;
constexpr size_t kGuestHostStack = 0x10000000;

void apply_mxcsr(u64 fpcr)
{
    u32 m = _mm_getcsr();
    u32 want = (m & ~(0x6000u | 0x8040u)) | (((fpcr >> 24) & 1) ? 0x8040u : 0);
    if (want != m)
        _mm_setcsr(want);
}

// Asynchronous preemption and the core diagnostics' samples both stop threads.
void register_intr(RtThread* t)
{
    if (!cores_enabled() || !(ap_intr_on() || dg_on))
        return;
    PlatIntr* h = plat_intr_self();
    if (!h)
        rt_log("kernel: no interruption handle for this thread: it is not preempted asynchronously");
    kern_lock();
    t->hthr = h;
    kern_unlock();
}

void thread_finish(RtThread* t)
{
    fiber_thread_end(t);
    tcur = nullptr;
    kern_lock();
    core_put(t);
    acct(t, ST_OFF);
    PlatIntr* h = t->hthr;
    t->hthr = nullptr;
    t->exited = 1;
    if (t == g_main)
        g_main = nullptr;
    wake_sync_waiters();
    if (t->closed)
        thr_free(t);
    kern_unlock();
    plat_intr_free(h);
}

void thread_main(void* arg)
{
    RtThread* t = (RtThread*)arg;
    tcur = t;
    u32 tid = plat_thread_id();
    register_intr(t);
    kern_lock();
    t->tid = tid;  // read by others under the kernel lock
    while (!t->started)
        kcond_wait(&t->cv, &g_klock);
    core_take(t);
    kern_unlock();
    Cpu* c = t->cpu;
    c->sp = t->stack_top & ~15ull;
    thr_set_fp(c);
    if (setjmp(t->exit_jmp)) {
        thread_finish(kern_self());
        return;
    }
    rt_call(c, t->entry, 1, t->arg);
    char d[160];
    rt_fatal("guest thread %#x: entry %s returned (Horizon threads end with ExitThread)", t->handle,
             ldr_describe(t->entry, d, sizeof d));
}

struct MainRun {
    void (*fn)(Cpu*);
};

void guest_main(void* arg)
{
    MainRun* r = (MainRun*)arg;
    Cpu* c = nullptr;
    kern_main_thread(&c);
    RtThread* t = tcur;
    if (setjmp(t->exit_jmp) == 0)
        r->fn(c);
    thread_finish(kern_self());
}

}  // namespace

RtThread* kern_self(void) { return tcur; }

extern "C" Cpu* kern_cpu(void)
{
    RtThread* t = tcur;
    return t ? t->cur : nullptr;
}

namespace {

int guest_memory_ready(void) { return __atomic_load_n(&mem_layout()->pool, __ATOMIC_ACQUIRE) != 0; }

// Probes and unit tests that run the kernel without guest memory (no mem_init)
// take their blocks from host memory instead of the kernel region.
void* host_fallback_alloc(u64 size, u64 align)
{
    void* p = plat_aligned_alloc(size, align < 16 ? 16 : align);
    if (p)
        memset(p, 0, size);
    return p;
}

// The main stack: the top 1 MiB of the guest stack region, committed and
// kept in its books by guest memory, or host memory without guest memory.
u64 main_stack_commit(void)
{
    if (!guest_memory_ready())
        return (u64)host_fallback_alloc(kMainStack, 4096);
    const RtRange& s = mem_layout()->stack;
    u64 base = s.base + s.size - kMainStack;
    if (mem_commit_main_stack(base, kMainStack) != 0)
        rt_fatal("kernel: commit the main thread stack at %#llx failed", (unsigned long long)base);
    return base;
}

}  // namespace

void* kern_region_alloc(u64 size, u64 align)
{
    if (guest_memory_ready())
        return mem_kernel_alloc(size, align);
    return host_fallback_alloc(size, align);
}

void kern_region_free(void* p, u64 size)
{
    u64 a = (u64)p;
    if (!p)
        return;
    if (a >= MEM_KERNEL_BASE && a < MEM_KERNEL_BASE + MEM_KERNEL_SIZE)
        mem_kernel_free(p, size);
    else
        plat_aligned_free(p);
}

void thr_set_fp(Cpu* c)
{
    if ((c->fpcr >> 22) & 3)
        rt_fpcr_directed(c);
    apply_mxcsr(c->fpcr);
}

namespace {

// Ended threads' records, kept for the next threads (see kwake_note): linked
// through `all`. A reused record is cleared except for its cv, whose sequence
// a late signal may still be advancing.
PlatMutex g_spare_lock;
RtThread* g_spare;

RtThread* record_new(void)
{
    kmutex_lock(&g_spare_lock);
    RtThread* t = g_spare;
    if (t)
        g_spare = t->all;
    kmutex_unlock(&g_spare_lock);
    if (!t)
        return (RtThread*)calloc(1, sizeof(RtThread));
    constexpr size_t cv_at = offsetof(RtThread, cv), cv_end = cv_at + sizeof(PlatCond);
    memset((void*)t, 0, cv_at);
    memset((char*)t + cv_end, 0, sizeof(RtThread) - cv_end);
    return t;
}

void record_free(RtThread* t)
{
    kmutex_lock(&g_spare_lock);
    t->all = g_spare;
    g_spare = t;
    kmutex_unlock(&g_spare_lock);
}

}  // namespace

RtThread* thr_new(int prio, int core, u64 mask)
{
    RtThread* t = record_new();
    Cpu* c = (Cpu*)kern_region_alloc(sizeof(Cpu), 64);
    u8* tlr = (u8*)kern_region_alloc(1536, 512);
    u8* tls = (u8*)kern_region_alloc(8192, 16);
    if (!t || !c || !tlr || !tls)
        rt_fatal("kernel: thread allocation");
    // An address wait sets its wait kind under the address's bucket lock, while
    // kern_thread_state reads it under the kernel lock: a snapshot for
    // diagnostics and tests, which may see the kind of a moment before.
    KERN_HG_BENIGN(&t->wkind, "wait kind read by kern_thread_state");
    *(u64*)(tlr + 0x1F8) = (u64)(tlr + 0x200);
    c->tpidrro = (u64)tlr;
    c->tpidr = (u64)tls;
    c->excl_addr = ~0ull;
    c->thread = t;
    t->cpu = t->cur = c;
    t->tlr = tlr;
    t->tls = tls;
    t->prio = prio;
    t->core = t->ideal = core;
    t->mask = mask;
    t->cur_core = -1;
    return t;
}

void thr_link(RtThread* t)
{
    t->handle = h_new(KH_THREAD, t);
    t->id = g_next_id++;
    t->all = g_threads;
    g_threads = t;
    g_created++;
}

void thr_free(RtThread* t)
{
    if (t->pins) {
        // A dump is reading it: the last unpin frees it.
        t->free_wanted = 1;
        return;
    }
    g_gone_svcs += t->svcs;
    for (RtThread** p = &g_threads; *p; p = &(*p)->all)
        if (*p == t) {
            *p = t->all;
            break;
        }
    kern_region_free(t->cpu, sizeof(Cpu));
    kern_region_free(t->tlr, 1536);
    kern_region_free(t->tls, 8192);
    record_free(t);
}

void thr_unpin(RtThread* t)
{
    if (--t->pins == 0 && t->free_wanted)
        thr_free(t);
}

void thr_spawn(RtThread* t)
{
    if (!plat_thread_spawn(thread_main, t, "guest", kGuestHostStack)) {
        kern_unlock();
        rt_fatal("kernel: cannot start a guest thread");
    }
}

void exit_now(RtThread* t)
{
    if (__atomic_fetch_add(&g_exit_logs, 1, __ATOMIC_RELAXED) < 3)
        rt_log("kernel: a guest thread exits (longjmp to its start)");
    longjmp(t->exit_jmp, 1);
}

void sleep_ns(RtThread* t, u64 ns)
{
    (void)t;
    if (ns > 120000) {
        plat_sleep_ns(ns);
        return;
    }
    u64 end = plat_now_ns() + ns;
    while (plat_now_ns() < end)
        _mm_pause();
}

u32 kern_main_thread(Cpu** cpu)
{
    if (RtThread* t = tcur) {
        if (!t->is_main)
            rt_fatal("kern_main_thread on guest thread %#x, not the main thread", t->handle);
        *cpu = t->cpu;
        return t->handle;
    }
    kern_lock();
    int busy = g_main != nullptr;
    kern_unlock();
    if (busy)
        rt_fatal("kernel: kern_main_thread: the main thread already runs on another host thread");
    u8* stack = (u8*)main_stack_commit();
    if (!stack)
        rt_fatal("kernel: commit the main thread stack at %#llx failed", 0ull);
    RtThread* t = thr_new(44, 0, 0x3F);
    t->started = 1;
    t->is_main = 1;
    t->stack_top = (u64)stack + kMainStack;
    t->cpu->sp = t->stack_top;
    t->tid = plat_thread_id();
    tcur = t;
    register_intr(t);
    kern_lock();
    thr_link(t);
    g_main = t;
    g_main_base = (u64)stack;
    core_take(t);
    kern_unlock();
    *cpu = t->cpu;
    return t->handle;
}

void kern_main_stack(u64* base, u64* size)
{
    kern_lock();
    *base = g_main_base;
    *size = g_main_base ? kMainStack : 0;
    kern_unlock();
}

PlatThread* kern_guest_main_thread(void) { return __atomic_load_n(&g_main_host, __ATOMIC_ACQUIRE); }

void kern_run_on_guest_main(void (*fn)(Cpu*))
{
    MainRun r{fn};
    PlatThread* th = plat_thread_new_ex(guest_main, &r, "guest main", kGuestHostStack);
    if (!th)
        rt_fatal("kernel: cannot start the guest main thread");
    __atomic_store_n(&g_main_host, th, __ATOMIC_RELEASE);
    plat_thread_join(th);
    __atomic_store_n(&g_main_host, (PlatThread*)nullptr, __ATOMIC_RELEASE);
}

u64 kern_threads_created(void)
{
    kern_lock();
    u64 n = g_created;
    kern_unlock();
    return n;
}

// SVCs counted on a Cpu without a guest thread.
u64 g_hostless_svcs;

RtStats rt_stats(void)
{
    RtStats s{};
    kern_lock();
    s.svcs = g_gone_svcs + __atomic_load_n(&g_hostless_svcs, __ATOMIC_RELAXED);
    for (RtThread* t = g_threads; t; t = t->all)
        s.svcs += t->svcs;
    s.threads = g_created;
    kern_unlock();
    s.host_calls = hostfn_calls();
    return s;
}
