// Preemption: checkpoints at SVCs and computed branches, interrupts that send
// an owner spinning in translated code through kern_ap_stub, priority
// inheritance of mutex holders and the SDK's preemption-disable protocol.
#include <link.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kern_diag.h"
#include "core/kernel/kern_internal.h"

namespace {

// Moves a virtual core from its owner to a better queued thread. ap_init settles the mode and the
// translated-code range; after that the owner gives way by itself in kern_checkpoint, or a
// waiter's ap_try stops it and sends it to the stub, and kern_ap_yield gives up the core. An owner
// that has disabled preemption is only flagged, and gives way later in ap_sync. The owner's own
// paths take the kernel lock, judge the case afresh and give way through requeue.
int g_mode = 1;     // 0 all off, 1 all on, 2 no interrupts
int g_intr;         // interrupts are sent
u64 g_lo, g_hi;     // translated code: [g_lo, g_hi)
u64 g_test_lo, g_test_hi;

u64 n_sent, n_given, n_host, n_outside, n_disabled, n_failed, n_spin, n_deferred, n_stale, n_sync, n_sync_set;
int g_intr_logs;

// Query and answer for phdr_cb: lo and hi stay 0 when no executable segment holds addr, which
// ap_init takes as no range.
struct Find {
    u64 addr;
    u64 lo, hi;
};

// The executable segment of the loaded object that holds addr: the whole text
// of the game-code library, including the body of its last function.
int phdr_cb(struct dl_phdr_info* info, size_t, void* data)
{
    Find* f = (Find*)data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || !(p.p_flags & PF_X))
            continue;
        u64 lo = info->dlpi_addr + p.p_vaddr, hi = lo + p.p_memsz;
        if (f->addr >= lo && f->addr < hi) {
            f->lo = lo;
            f->hi = hi;
            return 1;
        }
    }
    return 0;
}

// The object that holds the lifted code ("exe" or the library's file name)
// and its load base, for the log lines; set by ap_init.
char g_obj[256] = "exe";
uintptr_t g_obj_base;

bool inside(u64 a) { return a >= g_lo && a < g_hi; }

}  // namespace

void kern_test_lifted_range(u64 lo, u64 hi)
{
    g_test_lo = lo;
    g_test_hi = hi;
}

void ap_init(void)
{
    const char* v = cfg_get("QELT_ASYNC_PREEMPT");
    g_mode = v && v[0] == '0' && !v[1] ? 0 : v && v[0] == '2' && !v[1] ? 2 : 1;
    u64 lo = 0, hi = 0;
    if (g_mode) {
        if (g_test_hi) {
            lo = g_test_lo;
            hi = g_test_hi;
        } else if (const RtGame* g = rt_game_if_loaded()) {
            for (int m = 0; m < g->nmodules && m < 16 && !hi; m++) {
                const RtGameModule& gm = g->modules[m];
                if (*gm.count == 0)
                    continue;
                Find f{(u64)(uintptr_t)gm.fns[0], 0, 0};
                dl_iterate_phdr(phdr_cb, &f);
                lo = f.lo;
                hi = f.hi;
            }
        }
        u64 hosts[] = {(u64)(uintptr_t)kern_ap_stub, (u64)(uintptr_t)kern_checkpoint, (u64)(uintptr_t)rt_svc,
                       (u64)(uintptr_t)rt_dispatch, (u64)(uintptr_t)&rt_call_array};
        // A rip inside the range must prove that the owner runs translated code. If one of these
        // host functions shares the segment it proves nothing, so the whole mode goes to 0; an
        // empty range ends there too.
        bool ok = lo < hi;
        for (u64 h : hosts)
            if (h >= lo && h < hi)
                ok = false;
        if (ok) {
            g_lo = lo;
            g_hi = hi;
            // Makes kern_svc_entry keep host_depth, which ap_try needs to leave an owner inside a
            // host call alone.
            rt_host_tracking = 1;
        } else {
            if (hi)
                rt_log("kernel: asynchronous preemption off: the lifted code range %#llx-%#llx holds host code",
                       (unsigned long long)lo, (unsigned long long)hi);
            g_mode = 0;
        }
    }
    g_intr = g_mode == 1;
    // Lifted-code addresses are told relative to the object that holds them:
    // the game-code library normally, the executable for built-in tables.
    g_obj_base = plat_exe_base();
    uintptr_t at = 0;
    if (g_hi && plat_module_of((uintptr_t)g_lo, g_obj, sizeof g_obj, &at) && at != g_obj_base)
        g_obj_base = at;
    else
        snprintf(g_obj, sizeof g_obj, "exe");
    u64 base = g_obj_base;
    rt_log("kernel: asynchronous preemption of virtual cores %s, priority inheritance and preemption disable %s; "
           "lifted code %s+%#llx-%s+%#llx",
           g_intr ? "on" : "off", g_mode ? "on (QELT_ASYNC_PREEMPT=0 turns all off)" : "off", g_obj,
           (unsigned long long)(g_hi ? g_lo - base : 0), g_obj, (unsigned long long)(g_hi ? g_hi - base : 0));
}

int ap_on(void) { return g_mode != 0; }
int ap_intr_on(void) { return g_intr; }
void ap_count_spin_win(void) { n_spin++; }

void kern_ap_counts(u64* sent, u64* given)
{
    kern_lock();
    *sent = n_sent;
    *given = n_given;
    kern_unlock();
}

// A lower number is a better priority. The holder of a mutex takes the best priority among the
// threads waiting for it: at 44 with handle 0x1005, and a waiter at 30 on a word holding
// 0x40001005, it counts as 30. Only the waiters' own priority is used, so inheritance goes one
// level deep. Walks g_wait, so the kernel lock must be held.
int prio_of(RtThread* t)
{
    int p = t->prio;
    if (!g_mode || !g_lock_waiters)
        return p;
    for (RtThread* w = g_wait; w; w = w->next)
        if (w->wkind == KW_LOCK && w->prio < p && (ld32(w->waddr) & ~0x40000000u) == t->handle)
            p = w->prio;
    return p;
}

int ap_disabled(RtThread* t)
{
    return g_mode && t->tlr && __atomic_load_n((u16*)(t->tlr + TLR_DISABLE), __ATOMIC_RELAXED) != 0;
}

// Needs a region: the callers here come after ap_disabled has answered true, which rules out a
// null tlr.
void ap_flag(RtThread* t) { __atomic_store_n((u16*)(t->tlr + TLR_REQUESTED), (u16)1, __ATOMIC_RELAXED); }

// Gives the core up to a better waiter and queues for one again.
static void requeue(RtThread* t)
{
    core_put(t);
    if (cores_enabled())
        core_take_gated(t);
    else
        acct(t, ST_RUN);
}

extern "C" void kern_checkpoint(Cpu* c)
{
    RtThread* t = c ? c->thread : nullptr;
    if (!t || !t->preempt)
        return;
    // preempt was read without the lock and is only a hint, so the case is judged again under it.
    kern_lock();
    if (t->cur_core >= 0 && core_better_waiter(t, 1)) {
        if (ap_disabled(t)) {
            ap_flag(t);
            // The request now lives in the thread-local region. With preempt cleared, later
            // checkpoints do not take the lock for it, and ap_sync looks for a better waiter
            // without asking preempt.
            t->preempt = 0;
            n_deferred++;
        } else {
            requeue(t);
        }
    } else {
        t->preempt = 0;
        t->pre_since = 0;
        n_stale++;
        kdiag_stale();
    }
    kern_unlock();
}

// Answers 0 when w's target has no standing request to give way, 1 when it has one but is not
// interrupted now, 2 when it was sent to the stub.
int ap_try(RtThread* w)
{
    RtThread* o = w->target;
    if (!o || o->cur_core < 0 || !o->preempt)
        return 0;
    if (!o->hthr || o->ap_pending)
        return 1;
    if (o->host_depth > 0) {
        n_host++;
        return 1;
    }
    if (ap_disabled(o)) {
        ap_flag(o);
        n_disabled++;
        n_deferred++;
        return 1;
    }
    u64 now = kern_now_ns();
    // At most one stop per millisecond and owner; the time is noted before the stop, so failed
    // attempts count as well.
    if (o->ap_last && now - o->ap_last < 1000000)
        return 1;
    o->ap_last = now;
    u64 rip = 0, rsp = 0;
    if (!plat_intr_stop(o->hthr, &rip, &rsp)) {
        n_failed++;
        return 1;
    }
    if (!inside(rip)) {
        n_outside++;
        plat_intr_resume(o->hthr, 0);
        return 1;
    }
    // Asked again now that the owner stands still: it may have entered a host call or disabled
    // preemption after the first tests. Every way out after the stop must resume it.
    if (o->host_depth > 0) {
        n_host++;
        plat_intr_resume(o->hthr, 0);
        return 1;
    }
    if (ap_disabled(o)) {
        ap_flag(o);
        n_disabled++;
        n_deferred++;
        plat_intr_resume(o->hthr, 0);
        return 1;
    }
    // Written while the owner is still stopped, so that kern_ap_rip has the interrupted address
    // ready and ap_try refuses a second interrupt until kern_ap_yield clears the mark.
    o->ap_rip = rip;
    o->ap_pending = 1;
    plat_intr_resume(o->hthr, (u64)(uintptr_t)kern_ap_stub);
    n_sent++;
    if (g_intr_logs < 40) {
        g_intr_logs++;
        rt_log("kernel: interrupt %#x p%d at %s+%#llx rsp %#llx for %#x p%d", o->handle, o->prio, g_obj,
               (unsigned long long)(rip - g_obj_base), (unsigned long long)rsp, w->handle, w->prio);
    }
    return 2;
}

extern "C" u64 kern_ap_rip(void) { return tcur ? tcur->ap_rip : 0; }

extern "C" void kern_ap_yield(void)
{
    RtThread* t = tcur;
    if (!t)
        return;
    kern_lock();
    t->ap_pending = 0;
    // The waiter may be gone or preemption disabled since the interrupt, so each condition is
    // tested again.
    if (t->preempt && t->cur_core >= 0 && !ap_disabled(t) && core_better_waiter(t, 1)) {
        n_given++;
        requeue(t);
    }
    kern_unlock();
}

void ap_sync(RtThread* t)
{
    kern_lock();
    n_sync++;
    if (t->tlr && *(u16*)(t->tlr + TLR_REQUESTED))
        n_sync_set++;
    // Cleared before the core is given up: clearing it afterwards would wipe a request flagged in
    // the meantime.
    if (t->tlr)
        __atomic_store_n((u16*)(t->tlr + TLR_REQUESTED), (u16)0, __ATOMIC_RELAXED);
    if (g_mode && t->cur_core >= 0 && core_better_waiter(t, 1))
        requeue(t);
    kern_unlock();
}

extern "C" void kern_host_left(RtThread* t) { dg_host_left(t); }

// SVC 0x36 calls and how many found the flag set, for the "sched" report.
void kern_ap_sync_counts(u64* calls, u64* flag_set)
{
    *calls = n_sync;
    *flag_set = n_sync_set;
}

void kern_core_diag_frame(u64 frame, u64 interval_ns)
{
    (void)interval_ns;
    if (!frame || frame % 600 || !g_intr)
        return;
    kern_lock();
    u64 c[8] = {n_sent, n_given, n_host, n_outside, n_disabled, n_failed, n_spin, n_sync};
    kern_unlock();
    rt_log("kernel: frame %llu: asynchronous preemption: %llu interrupted, %llu cores given up there; refused: %llu in "
           "a host call, %llu outside game code, %llu preemption disabled, %llu failed; %llu waits ended in the first "
           "spin; SVC 0x36 %llu",
           (unsigned long long)frame, (unsigned long long)c[0], (unsigned long long)c[1], (unsigned long long)c[2],
           (unsigned long long)c[3], (unsigned long long)c[4], (unsigned long long)c[5], (unsigned long long)c[6],
           (unsigned long long)c[7]);
}
