// Scheduler diagnostics: per-thread state accounting (trace class "sched"),
// the thread dump of the control command "dump", host thread ids and the
// guest priority knob.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/kernel/kern_internal.h"

void acct(RtThread* t, int st)
{
    if (!(rt_trace & RT_TRACE_SCHED) || !t)
        return;
    u64 now = kern_now_ns();
    if (t->st_since && t->st >= 0 && t->st < ST_COUNT)
        t->st_ns[t->st] += now - t->st_since;
    t->st = st;
    t->st_since = now;
}

void kern_acct(RtThread* t, int st) { acct(t, st); }

u32 kern_thread_tid(u32 handle)
{
    kern_lock();
    RtThread* t = (RtThread*)h_peek(handle, KH_THREAD);
    u32 tid = t ? t->tid : 0;
    kern_unlock();
    return tid;
}

namespace {

const char* wait_name(int k)
{
    static const char* const names[] = {"run", "lock", "condvar", "address", "sync"};
    return k >= 0 && k <= 4 ? names[k] : "?";
}

struct DumpLine {
    RtThread* t;
    u32 handle;
    int prio, core, wkind, depth, exited;
    u64 waddr, wkey, wobj, lr, fp, top;
    u32 svc;
};

}  // namespace

// Each record is pinned under the kernel lock while its line is made, so a
// thread that exits and closes meanwhile is freed only after the dump has let
// go of it.
void kern_dump_threads(void)
{
    kern_lock();
    int n = 0;
    for (RtThread* t = g_threads; t; t = t->all)
        n++;
    DumpLine* lines = (DumpLine*)calloc((size_t)n + 1, sizeof(DumpLine));
    int k = 0;
    for (RtThread* t = g_threads; t && lines && k < n; t = t->all, k++) {
        Cpu* c = t->cur;
        t->pins++;
        lines[k] = {t, t->handle, t->prio, t->cur_core, t->wkind, t->host_depth, t->exited, t->waddr, t->wkey,
                    t->wobj, c->x[30], c->x[29], t->stack_top, t->dg_svc};
    }
    kern_unlock();
    for (int i = 0; i < k; i++) {
        DumpLine& d = lines[i];
        char addrs[232];
        int len = 0;
        auto add = [&](u64 a) {
            if (len >= 224)
                return;
            int w = a >= 0x7000000000ull && a < 0x7010000000ull
                        ? snprintf(addrs + len, sizeof addrs - len, " main+%#llx", (unsigned long long)(a - 0x7000000000ull))
                        : snprintf(addrs + len, sizeof addrs - len, " %#llx", (unsigned long long)a);
            len = len + w > 224 ? 224 : len + w;
            addrs[len] = 0;
        };
        addrs[0] = 0;
        add(d.lr);
        u64 fp = d.fp;
        for (int f = 0; f < 8 && fp && !(fp & 7) && fp < d.top && d.top - fp < 0x1000000 && plat_mem_readable(fp, 16);
             f++) {
            u64 next = ((u64*)fp)[0];
            add(((u64*)fp)[1]);
            if (next <= fp)
                break;
            fp = next;
        }
        rt_log("threads: h %#x prio %d core %d %s host %d addr %#llx key %#llx obj %#llx svc %#x exited %d; lr/fp:%s",
               d.handle, d.prio, d.core, wait_name(d.wkind), d.depth, (unsigned long long)d.waddr,
               (unsigned long long)d.wkey, (unsigned long long)d.wobj, d.svc, d.exited, addrs);
    }
    kern_lock();
    for (int i = 0; i < k; i++)
        thr_unpin(lines[i].t);
    kern_unlock();
    free(lines);
}

namespace {

// The guest priority knob, read and applied on the presenting thread only.
int g_prio_mode = -1;       // GUEST_PRIO: 0 off, 1 on, 2 on in B blocks, 3 on in A blocks
int g_prio_applied;         // guest threads start at the normal level
int g_prio_threads = -1;    // guest threads when it was last applied

}  // namespace

void kern_prio_frame(u64 frame)
{
    if (g_prio_mode < 0) {
        g_prio_mode = rt_knob("GUEST_PRIO", "0");
        if (g_prio_mode)
            rt_log("kernel: guest threads above normal priority%s (QELT_GUEST_PRIO)",
                   g_prio_mode == 2 ? " in the B blocks" : "");
    }
    if (!g_prio_mode)
        return;
    int on = g_prio_mode == 1 || (g_prio_mode == 2 && rt_ab()) || (g_prio_mode == 3 && !rt_ab());
    u32 tids[512];
    int n = 0, all = 0;
    kern_lock();
    for (RtThread* t = g_threads; t; t = t->all) {
        if (t->exited)
            continue;
        all++;
        if (n < 512 && t->tid)
            tids[n++] = t->tid;
    }
    kern_unlock();
    if (on == g_prio_applied && !(frame % 60 == 0 && all != g_prio_threads))
        return;
    for (int i = 0; i < n; i++)
        plat_thread_set_priority_tid(tids[i], on ? 1 : 0);
    g_prio_applied = on;
    g_prio_threads = all;
}

void diag_ctl_hook(void)
{
    ctl_hooks.threads = kern_dump_threads;
    perf_hooks.prio_frame = kern_prio_frame;
    perf_hooks.core_diag_frame = kern_core_diag_frame;
}
