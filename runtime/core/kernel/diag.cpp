// Scheduler diagnostics: per-thread state accounting and the report of the
// trace class "sched", the recording of scheduling events into crit.bin
// (QELT_CRIT), the thread dump of the control command "dump", host thread ids
// and the guest priority knob.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "core/kernel/kern_diag.h"

namespace {

u64 (*g_test_now)(void);

// Indexed by the ST_ values, so the order here must follow that enum.
const char* const kStName[ST_COUNT] = {"off", "run", "core", "host", "sleep", "sync", "cv", "lock", "addr"};

// Wait tables of the render thread (0) and the guest main thread (1).
struct WaitRec {
    int st;     // 0: empty
    u32 waker;
    u64 obj;
    u64 ns;
};
constexpr int kWaitRecs = 32;
WaitRec g_wt[2][kWaitRecs];
// Unknown until the first report runs, so the render table stays empty before that.
RtThread* g_render;     // the presenting guest thread at the last report
bool g_render_known;

// Report counters and the time of the previous report (kernel lock).
u64 g_pre_req, g_pre_rel, g_pre_sum, g_pre_max, g_ws_calls, g_ws_blocks, g_stale;
u64 g_last_report;

// Recording.
CritEv* g_crit;
// The next free index, which is also the number of events to write out.
std::atomic<u32> g_crit_n;
std::atomic<int> g_crit_rec;

// Entries fill the table from the front, so the first empty one ends the search. Once 32 different
// waits are present, time for a new one is dropped while known ones keep growing.
void wt_charge(WaitRec* tab, int st, u32 waker, u64 obj, u64 ns)
{
    // For states before ST_SYNC the waker is ignored, so that waits on the same object share one
    // entry.
    if (st < ST_SYNC)
        waker = 0;
    for (int i = 0; i < kWaitRecs; i++) {
        WaitRec& r = tab[i];
        if (r.st == st && r.obj == obj && r.waker == waker) {
            r.ns += ns;
            return;
        }
        if (r.st == 0) {
            r = {st, waker, obj, ns};
            return;
        }
    }
}

// Adds the time since st_since to the current state (and its wait table).
void charge(RtThread* t, u64 now)
{
    // Nothing is charged before the first state change has set a start time, or when the clock
    // reads earlier than that start.
    if (!t->st_since || t->st < 0 || t->st >= ST_COUNT || now < t->st_since)
        return;
    u64 d = now - t->st_since;
    t->st_ns[t->st] += d;
    if (t->st >= ST_HOST) {
        if (g_render_known && t == g_render)
            wt_charge(g_wt[0], t->st, t->waker, t->wobj, d);
        if (t->is_main)
            wt_charge(g_wt[1], t->st, t->waker, t->wobj, d);
    }
    // Moving the start forward lets the report charge a state that is still going on without
    // counting the same time twice.
    t->st_since = now;
}

}  // namespace

u64 kdiag_now(void) { return g_test_now ? g_test_now() : kern_now_ns(); }

void kern_diag_test_clock(u64 (*now)(void)) { g_test_now = now; }

// The old state is charged before the new one is stored, and one reading of the clock ends the
// first and starts the second, so no time falls between them. Waker and wait object must still
// describe the old state when charge runs.
void acct(RtThread* t, int st)
{
    if (!(rt_trace & RT_TRACE_SCHED) || !t)
        return;
    u64 now = kdiag_now();
    charge(t, now);
    if (g_crit_rec.load(std::memory_order_relaxed))
        crit_add(CRIT_STATE, t->handle, t->waker, st, t->wobj, now);
    t->st = st;
    t->st_since = now;
}

void kern_acct(RtThread* t, int st) { acct(t, st); }

void kdiag_preempt_req(void) { g_pre_req++; }

void kdiag_preempt_released(u64 delay_ns)
{
    g_pre_rel++;
    g_pre_sum += delay_ns;
    if (delay_ns > g_pre_max)
        g_pre_max = delay_ns;
}

void kdiag_wait_sync(int blocked)
{
    g_ws_calls++;
    if (blocked)
        g_ws_blocks++;
}

void kdiag_stale(void) { g_stale++; }

// Claims a slot by raising the index, then fills it. Writers can hold different slots at once,
// which is why crit_write must know they have finished before it copies.
void crit_add(int kind, u32 a, u32 b, int st, u64 obj, u64 ts)
{
    if (!g_crit_rec.load(std::memory_order_relaxed))
        return;
    u32 i = g_crit_n.load(std::memory_order_relaxed);
    do {
        // Compare-and-swap, not a plain increment, keeps the count from passing CRIT_CAP, and
        // crit_write uses that count as a length. A failed swap reloads i, so the limit is tested
        // again.
        if (i >= CRIT_CAP)
            return;  // full: the counter sticks here
    } while (!g_crit_n.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
    g_crit[i] = {ts, obj, a, b, (u16)kind, (u16)(kind == CRIT_STATE ? st : 0), 0};
}

namespace {

// ---- recording (QELT_CRIT) ---------------------------------------------------------

int g_crit_mode = -1;       // -1 unread, 0 none, 1 frames lo-hi, 2 world seconds lo-hi
u64 g_crit_lo, g_crit_hi;
double g_crit_wlo, g_crit_whi;
bool g_crit_started, g_crit_done;
u64 g_crit_first, g_crit_last;

// Accepts "100-200" for frames and "w10-20.5" for world seconds. A malformed range, or one whose
// start is not below its end, leaves recording off.
void crit_read()
{
    // Set before any parsing, so that a bad or missing setting is not read again on each frame.
    g_crit_mode = 0;
    const char* v = cfg_get("QELT_CRIT");
    if (!v || !*v)
        return;
    double wlo, whi;
    unsigned long long lo, hi;
    int mode = 0;
    if (v[0] == 'w' && sscanf(v + 1, "%lf-%lf", &wlo, &whi) == 2 && wlo >= 0 && wlo < whi)
        mode = 2;
    else if (v[0] != 'w' && sscanf(v, "%llu-%llu", &lo, &hi) == 2 && lo < hi)
        mode = 1;
    if (!mode)
        return;
    // The whole buffer is allocated here so that adding an event never allocates. If this fails,
    // the mode stays 0.
    g_crit = (CritEv*)calloc(CRIT_CAP, sizeof(CritEv));
    if (!g_crit)
        return;
    g_crit_mode = mode;
    if (mode == 2) {
        g_crit_wlo = wlo;
        g_crit_whi = whi;
        rt_log("crit: recording world seconds %g-%g", wlo, whi);
    } else {
        g_crit_lo = lo;
        g_crit_hi = hi;
        rt_log("crit: recording frames %llu-%llu", lo, hi);
    }
}

struct CritThread {
    u32 handle;
    s32 prio;
    u32 flags;  // bit 0 the guest main thread, bit 1 the render thread
    u32 tid;
};
// Records are copied to the file as raw bytes, so a change of size changes the file format.
static_assert(sizeof(CritThread) == 16);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "crit.bin is written as the host lays it out");

void crit_write(RtThread* render)
{
    // State changes append under the kernel lock: once it is taken here with
    // the recording off, no writer is left inside the buffer.
    g_crit_rec.store(0);
    kern_lock();
    u32 nt = 0;
    for (RtThread* t = g_threads; t; t = t->all)
        nt++;
    u32 ne = g_crit_n.load();
    // A 12-byte header (the tag and two counts), then the threads, then the events. Ten threads
    // take 160 bytes, so the events begin at offset 172.
    size_t size = 12 + (size_t)nt * sizeof(CritThread) + (size_t)ne * sizeof(CritEv);
    u8* out = (u8*)malloc(size);
    if (out) {
        memcpy(out, "CRIT", 4);
        memcpy(out + 4, &nt, 4);
        memcpy(out + 8, &ne, 4);
        u8* p = out + 12;
        // The lock has been held since the threads were counted, so this walk meets the same
        // number and stays within the buffer.
        for (RtThread* t = g_threads; t; t = t->all, p += sizeof(CritThread)) {
            // A thread that is both the guest main thread and the render thread gets flags 3.
            CritThread r{t->handle, t->prio, (t->is_main ? 1u : 0u) | (t == render ? 2u : 0u), t->tid};
            memcpy(p, &r, sizeof r);
        }
        memcpy(p, g_crit, (size_t)ne * sizeof(CritEv));
    }
    // The copy is complete, so the slow file write runs without holding up the scheduler.
    kern_unlock();
    const char* path = cfg_get("QELT_CRIT_OUT");
    if (!path || !*path)
        path = "crit.bin";
    if (out && plat_file_write_atomic(path, out, size))
        rt_log("crit: %u events, %u threads, frames %llu-%llu%s", ne, nt, (unsigned long long)g_crit_first,
               (unsigned long long)g_crit_last, ne >= CRIT_CAP ? " (buffer full: the last frames are incomplete)" : "");
    else
        rt_log("crit: cannot write %s", path);
    free(out);
    free(g_crit);
    g_crit = nullptr;
}

void crit_frame(u64 frame, RtThread* self)
{
    bool in, end;
    if (g_crit_mode == 1) {
        in = frame >= g_crit_lo && frame <= g_crit_hi;
        // The last frame is both marked and final: with "100-102", frames 100, 101 and 102 get a
        // mark, and the call for 102 writes the file.
        end = frame >= g_crit_hi;
    } else {
        // Without the hook, or while it returns a negative time, the frame neither starts nor ends
        // a recording.
        s64 w = rt_world_us_hook ? rt_world_us_hook() : -1;
        in = w >= 0 && (g_crit_started || w >= g_crit_wlo * 1e6);
        // World time is in microseconds and the setting in seconds, hence the factor. A started
        // recording goes on until the end is passed, even if world time drops below the start.
        end = w >= 0 && w > g_crit_whi * 1e6;
    }
    if (in) {
        if (!g_crit_started)
            g_crit_first = frame;
        g_crit_started = true;
        g_crit_last = frame;
        // Recording is switched on before the frame mark is added, because crit_add drops events
        // while it is off.
        g_crit_rec.store(1);
        crit_add(CRIT_FRAME, self ? self->handle : 0, 0, 0, frame, kdiag_now());
    }
    if (end) {
        // Stops further calls for good; the buffer is gone after this, whether or not anything was
        // recorded.
        g_crit_done = true;
        if (g_crit_started)
            crit_write(self);
        else {
            free(g_crit);
            g_crit = nullptr;
        }
    }
}

// ---- the "sched" report -----------------------------------------------------------

struct Taken {
    RtThread* t;
    u32 handle;
    int prio;
    u64 mask, entry;
    u64 st_ns[ST_COUNT];
    u64 cpu, nblk, npre;
    u64 lw_ns, lw_n, lw_max, lg_ns, lg_n, lg_max;
    u64 sl_n, sl_req, sl_act;
    u64 sp_n, sp_ho, sp_site;
    bool render;
};

// Waiting for a core and blocking host work count as busy too, so a thread starved of cores still
// ranks high in the report.
u64 busy_of(const RtThread* t) { return t->st_ns[ST_RUN] + t->st_ns[ST_CORE] + t->st_ns[ST_HOST]; }

// Copies the figures under the kernel lock so that the text can be made after it is released, when
// the thread may already have changed or gone.
void take(Taken& k, RtThread* t, bool render)
{
    k.t = t;
    k.handle = t->handle;
    k.prio = t->prio;
    k.mask = t->mask;
    k.entry = t->entry;
    memcpy(k.st_ns, t->st_ns, sizeof k.st_ns);
    u64 cpu = t->tid ? plat_thread_cpu_ns(t->tid) : 0;
    // The host reports CPU time since the thread began, so the previous reading is subtracted. A
    // reading that has not grown gives 0, not a huge unsigned difference.
    k.cpu = cpu > t->cpu_last ? cpu - t->cpu_last : 0;
    t->cpu_last = cpu;
    k.nblk = t->nblk;
    k.npre = t->npre;
    k.lw_ns = t->lw_ns, k.lw_n = t->lw_n, k.lw_max = t->lw_max;
    k.lg_ns = t->lg_ns, k.lg_n = t->lg_n, k.lg_max = t->lg_max;
    k.sl_n = t->sl_n, k.sl_req = t->sl_req, k.sl_act = t->sl_act;
    k.sp_n = t->sp_n, k.sp_ho = t->sp_ho, k.sp_site = t->sp_site;
    k.render = render;
}

void reset_thread(RtThread* t)
{
    // State times restart but cpu_last stays, as it is the baseline for the next CPU difference.
    memset(t->st_ns, 0, sizeof t->st_ns);
    t->nblk = t->npre = 0;
    t->lw_ns = t->lw_n = t->lw_max = t->lg_ns = t->lg_n = t->lg_max = 0;
    t->sl_n = t->sl_req = t->sl_act = 0;
    t->sp_n = t->sp_ho = 0;
}

// The 4 longest entries of a wait table, longest first.
int top4(const WaitRec* tab, WaitRec* out)
{
    int n = 0;
    for (int i = 0; i < kWaitRecs && tab[i].st; i++) {
        int at = n < 4 ? n : 4;
        while (at > 0 && out[at - 1].ns < tab[i].ns)
            at--;
        if (at >= 4)
            continue;
        // When four are kept, the last falls off. With 40, 30, 20, 10 and a new 25, at is 2, one
        // entry moves down, and the result is 40, 30, 25, 20.
        int keep = n < 4 ? n : 3;
        memmove(&out[at + 1], &out[at], (keep - at) * sizeof out[0]);
        out[at] = tab[i];
        if (n < 4)
            n++;
    }
    return n;
}

// An empty interval gives 0, not a division by zero.
double pct(u64 part, u64 whole) { return whole ? part * 100.0 / whole : 0.0; }
double avg(u64 sum, u64 n, double unit) { return n ? (double)sum / n / unit : 0.0; }

void sched_report(u64 frame, RtThread* self)
{
    constexpr int kOthers = 8;
    Taken taken[1 + kOthers];
    int nt = 0;
    WaitRec top[2][4];
    int ntop[2] = {0, 0};
    u64 run = 0, core = 0, iv = 0;
    u64 pre_req, pre_rel, pre_sum, pre_max, ws_calls, ws_blocks, stale;

    kern_lock();
    // The table belongs to the thread that presented before. If another one presents now, its
    // waits must not be shown as the new thread's.
    if (!g_render_known || g_render != self)
        memset(g_wt[0], 0, sizeof g_wt[0]);
    g_render = self;
    g_render_known = true;
    u64 now = kdiag_now();
    // The first call only sets baselines: it resets the counters and prints nothing, since there
    // is no interval to divide by.
    bool first = g_last_report == 0;
    iv = first ? 0 : now - g_last_report;
    g_last_report = now;
    RtThread* best[kOthers];
    int nb = 0;
    for (RtThread* t = g_threads; t; t = t->all) {
        // Brings the current state up to now, so a thread that has been in one state for the whole
        // interval still shows its time.
        charge(t, now);
        run += t->st_ns[ST_RUN];
        core += t->st_ns[ST_CORE];
        // The presenting thread is taken separately and comes first, so it does not use up one of
        // the other places.
        if (t == self || t->exited)
            continue;
        // Keeps the kOthers busiest, busiest first.
        int at = nb < kOthers ? nb : kOthers;
        while (at > 0 && busy_of(best[at - 1]) < busy_of(t))
            at--;
        if (at >= kOthers)
            continue;
        int keep = nb < kOthers ? nb : kOthers - 1;
        memmove(&best[at + 1], &best[at], (keep - at) * sizeof best[0]);
        best[at] = t;
        if (nb < kOthers)
            nb++;
    }
    if (self)
        take(taken[nt++], self, true);
    for (int i = 0; i < nb; i++)
        take(taken[nt++], best[i], false);
    if (first) {
        // Every thread's CPU time is a baseline from here, not only the taken ones'.
        for (RtThread* t = g_threads; t; t = t->all)
            if (t->tid && !t->exited)
                t->cpu_last = plat_thread_cpu_ns(t->tid);
    }
    ntop[0] = top4(g_wt[0], top[0]);
    ntop[1] = top4(g_wt[1], top[1]);
    // Threads left out of the report are reset as well, so that the next interval starts from zero
    // for them too.
    for (RtThread* t = g_threads; t; t = t->all)
        reset_thread(t);
    memset(g_wt, 0, sizeof g_wt);
    pre_req = g_pre_req, pre_rel = g_pre_rel, pre_sum = g_pre_sum, pre_max = g_pre_max;
    ws_calls = g_ws_calls, ws_blocks = g_ws_blocks, stale = g_stale;
    g_pre_req = g_pre_rel = g_pre_sum = g_pre_max = g_ws_calls = g_ws_blocks = g_stale = 0;
    // Everything below works on copies; naming addresses and logging are kept out of the lock.
    kern_unlock();

    if (first || iv == 0)
        return;
    // Run time is summed over threads and divided by the interval: 9 s of running in a 2 s
    // interval shows as 4.5 cores of 6.
    rt_log("sched: frame %llu: %.2f s, cores busy %.2f of %d, core wait %.2f thread-s, preempt req %llu released %llu "
           "avg %.2f ms max %.2f ms, WaitSynchronization %llu calls %llu blocks, stale preempt %llu%s",
           (unsigned long long)frame, iv / 1e9, (double)run / iv, 6, core / 1e9, (unsigned long long)pre_req,
           (unsigned long long)pre_rel, avg(pre_sum, pre_rel, 1e6), pre_rel ? pre_max / 1e6 : 0.0,
           (unsigned long long)ws_calls, (unsigned long long)ws_blocks, (unsigned long long)stale,
           self ? "" : " (render thread is not a guest thread)");
    for (int i = 0; i < nt; i++) {
        const Taken& k = taken[i];
        char states[256];
        int len = 0;
        states[0] = 0;
        // Starts at ST_RUN, so time in the off state is not printed and the percentages may add up
        // to less than 100.
        for (int s = ST_RUN; s < ST_COUNT; s++)
            len += snprintf(states + len, sizeof states - len, " %s %.0f%%", kStName[s], pct(k.st_ns[s], iv));
        char entry[256];
        if (k.entry)
            ldr_describe(k.entry, entry, sizeof entry);
        else
            snprintf(entry, sizeof entry, "main");
        rt_log("sched: %s%#x p%d m%llx%s cpu %.0f%% blocks %llu preempted %llu (%s)", k.render ? "render " : "",
               k.handle, k.prio, (unsigned long long)k.mask, states, pct(k.cpu, iv), (unsigned long long)k.nblk,
               (unsigned long long)k.npre, entry);
        rt_log("sched:   %#x wake to run avg %.1f us max %.0f us (%llu), core grant to run avg %.1f us max %.0f us "
               "(%llu), sleep %llu asked avg %.1f us took avg %.1f us",
               k.handle, avg(k.lw_ns, k.lw_n, 1e3), k.lw_max / 1e3, (unsigned long long)k.lw_n,
               avg(k.lg_ns, k.lg_n, 1e3), k.lg_max / 1e3, (unsigned long long)k.lg_n, (unsigned long long)k.sl_n,
               avg(k.sl_req, k.sl_n, 1e3), avg(k.sl_act, k.sl_n, 1e3));
        if (k.sp_n) {
            char site[256];
            ldr_describe(k.sp_site, site, sizeof site);
            rt_log("sched:   %#x spin wait passes %llu, core handoffs %llu, last at %s", k.handle,
                   (unsigned long long)k.sp_n, (unsigned long long)k.sp_ho, site);
        }
    }
    static const char* const kTable[2] = {"render", "main"};
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < ntop[w]; i++) {
            const WaitRec& r = top[w][i];
            char woken[32] = "";
            if (r.waker)
                snprintf(woken, sizeof woken, ", woken by %#x", r.waker);
            // Host waits hold an offset into the executable, set by kern_core_away, hence the
            // prefix. The share is of the interval, not of the thread's waiting time.
            rt_log("sched: %s wait %d: %s on %s%#llx%s: %.1f%%", kTable[w], i + 1, kStName[r.st],
                   r.st == ST_HOST ? "exe+" : "", (unsigned long long)r.obj, woken, pct(r.ns, iv));
        }
}

}  // namespace

void kern_sched_report(u64 frame)
{
    RtThread* self = tcur;
    // The setting is read on the first presented frame, not at startup.
    if (g_crit_mode < 0)
        crit_read();
    if (g_crit_mode > 0 && !g_crit_done)
        crit_frame(frame, self);
    // The recording looks at each frame, the report only at multiples of 120.
    if (frame % 120 == 0)
        sched_report(frame, self);
}

u32 kern_thread_tid(u32 handle)
{
    kern_lock();
    RtThread* t = (RtThread*)h_peek(handle, KH_THREAD);
    // A handle that is not a live thread gives 0. The field is read before the lock is released,
    // while the record cannot be taken away.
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
    // One entry more than needed keeps the size above zero. If the allocation fails, the loop
    // below pins nothing and no line is printed.
    DumpLine* lines = (DumpLine*)calloc((size_t)n + 1, sizeof(DumpLine));
    int k = 0;
    for (RtThread* t = g_threads; t && lines && k < n; t = t->all, k++) {
        Cpu* c = t->cur;
        // Pins taken here must each be matched by thr_unpin at the end, including for threads that
        // exit during the dump.
        t->pins++;
        // x30 is the link register and x29 the frame pointer, from which the call chain is
        // followed below.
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
            // Addresses in the main module's range print as offsets: 0x7000001234 becomes
            // main+0x1234.
            int w = a >= 0x7000000000ull && a < 0x7010000000ull
                        ? snprintf(addrs + len, sizeof addrs - len, " main+%#llx", (unsigned long long)(a - 0x7000000000ull))
                        : snprintf(addrs + len, sizeof addrs - len, " %#llx", (unsigned long long)a);
            // snprintf returns the length it wanted, which may exceed the room left. The cap keeps
            // the index inside the 232-byte buffer and makes later calls do nothing.
            len = len + w > 224 ? 224 : len + w;
            addrs[len] = 0;
        };
        addrs[0] = 0;
        add(d.lr);
        u64 fp = d.fp;
        // The thread may be running and its registers may hold anything, so a frame is read only
        // if it is aligned, below the stack top by less than 16 MB, and readable. Eight frames at
        // most are followed.
        for (int f = 0; f < 8 && fp && !(fp & 7) && fp < d.top && d.top - fp < 0x1000000 && plat_mem_readable(fp, 16);
             f++) {
            // An AArch64 frame record holds the caller's frame pointer, then the return address.
            u64 next = ((u64*)fp)[0];
            add(((u64*)fp)[1]);
            // Callers lie at higher addresses, so a link that does not go up is broken or the end.
            // Stopping here also rules out a loop.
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
    // Mode 2 is on while rt_ab() is nonzero and mode 3 while it is zero.
    int on = g_prio_mode == 1 || (g_prio_mode == 2 && rt_ab()) || (g_prio_mode == 3 && !rt_ab());
    u32 tids[512];
    int n = 0, all = 0;
    // Only ids are gathered under the lock; the priority calls to the host follow after it is
    // released.
    kern_lock();
    for (RtThread* t = g_threads; t; t = t->all) {
        if (t->exited)
            continue;
        all++;
        if (n < 512 && t->tid)
            tids[n++] = t->tid;
    }
    kern_unlock();
    // Applied again at once when the wanted state flips. Otherwise a changed thread count is
    // noticed at multiples of 60 frames, so a thread started at frame 61 gets the level at frame
    // 120.
    if (on == g_prio_applied && !(frame % 60 == 0 && all != g_prio_threads))
        return;
    for (int i = 0; i < n; i++)
        plat_thread_set_priority_tid(tids[i], on ? 1 : 0);
    g_prio_applied = on;
    g_prio_threads = all;
}

// ---- core-wait diagnostics (QELT_CORE_DIAG) ----------------------------------------

int dg_on;

namespace {

// Why a thread waits for a core: its chosen owner is in guest code (game) or in host code (host),
// no owner has a worse priority (eq), or worse owners exist but none was left for it to ask
// (nocore).
enum : int { DG_GAME, DG_HOST, DG_EQ, DG_NOCORE, DG_CLASSES };
const char* const dg_name[DG_CLASSES] = {"game", "host", "eq", "nocore"};
constexpr int kBuckets = 8;
const u64 kBucketEnd[kBuckets - 1] = {50000, 250000, 1000000, 2000000, 4000000, 8000000, 16000000};

// What core diagnostics keep per thread, found by the thread's id; the
// records cannot carry it themselves.
struct DgThr {
    u64 id;            // 0: free slot
    u64 wait_start;    // 0: not waiting
    int cls;
    DgRel rel;         // the release record of the core it was handed
    u64 kick, host_end;  // as an owner: when it was asked, when it left host code since
    int kick_host;
    int sampled;       // this wait's sample was taken (or given up)
    int tries;         // stops of this wait's owner that found it busy or gone
};
constexpr int kDgThreads = 1024;
DgThr g_dgt[kDgThreads];
// Carries the release record from dg_released to dg_granted within one core_put; both run under
// the same hold of the kernel lock.
DgRel g_cur_rel;

struct DgOwner {
    u32 h;
    int prio, cls;
    u64 ns;
};

// Totals over a stretch of frames, copied and cleared by kern_core_diag_present at multiples of
// 60.
struct DgWindow {
    u64 ns[DG_CLASSES], n[DG_CLASSES];
    u64 hist[DG_CLASSES][kBuckets];
    DgOwner own[32];
    u64 long_frames, long_game_frames;
};
DgWindow g_win;
u64 g_frame_all[DG_CLASSES], g_frame_render[DG_CLASSES];
RtThread* g_dg_render;
int g_dg_lines;
int g_dg_samples;
constexpr int kMaxSamples = 600;
constexpr u64 kSampleAfter = 2000000;
// A stop of the owner that finds it busy, between owners or not answering (on
// a loaded machine it may not be on any processor) is tried again, first
// after 250 us, then less and less often up to every 16 ms: about 1.5 s of
// tries in all, each a stop of at most 200 us with the kernel lock held.
constexpr u64 kSampleRetry = 250000;
constexpr u64 kSampleRetryMax = 16000000;
constexpr int kSampleTries = 100;
// All bits set means that no frame has been counted yet.
u64 g_win_first = ~0ull, g_win_frames;

// Open addressing: start at the hashed slot and step on until the id or a free slot turns up. Call
// it with the kernel lock held, and do not keep the pointer once the lock is dropped, since an
// idle slot may be given to another thread.
DgThr* dgt(RtThread* t, bool make)
{
    // Id 0 marks a free slot, so a thread without an id is known by its address instead.
    u64 id = t->id ? t->id : (u64)(uintptr_t)t;
    // The shift by 54 keeps the top ten bits of the product, which is 0 to 1023, the size of the
    // table.
    u32 at = (u32)(id * 0x9E3779B97F4A7C15ull >> 54) % kDgThreads;
    DgThr* idle = nullptr;  // a slot of a thread neither waiting nor asked: reusable
    for (int i = 0; i < kDgThreads; i++) {
        DgThr& d = g_dgt[(at + i) % kDgThreads];
        if (d.id == id)
            return &d;
        // Slots are reused but never emptied again, so the first free one proves that the id is
        // not further along.
        if (d.id == 0) {
            idle = &d;
            break;
        }
        if (!idle && !d.wait_start && !d.kick)
            idle = &d;
    }
    if (!make || !idle)
        return nullptr;  // more threads busy at once than slots: the rest go unobserved
    *idle = DgThr{};
    idle->id = id;
    return idle;
}

// An end belongs to the next bucket: 49999 ns is bucket 0, 50000 ns is bucket 1, and 16 ms or more
// is bucket 7.
int bucket(u64 ns)
{
    int b = 0;
    while (b < kBuckets - 1 && ns >= kBucketEnd[b])
        b++;
    return b;
}

const char* describe(u64 a, char* buf, size_t n)
{
    if (!a)
        return "-";
    return ldr_describe(a, buf, n);
}

}  // namespace

void diag_init(void)
{
    const char* v = cfg_get("QELT_CORE_DIAG");
    // Unset, empty and exactly "0" mean off; any other text turns the diagnostics on.
    if (!v || !*v || (v[0] == '0' && !v[1]))
        return;
    dg_on = 1;
    rt_host_tracking = 1;
    rt_log("core-diag: on (QELT_CORE_DIAG)");
}

void dg_queued(RtThread* t)
{
    if (DgThr* d = dgt(t, true)) {
        d->wait_start = kdiag_now();
        // A provisional class until dg_class0 has seen which owner was asked. The release record
        // is cleared so that one from an earlier wait is not used.
        d->cls = DG_EQ;
        d->rel = DgRel{};
        d->sampled = d->tries = 0;
    }
}

void dg_class0(RtThread* t, int worse_owner)
{
    // Runs after core_kick, because the class depends on whether that call gave t a target.
    DgThr* d = dgt(t, false);
    if (!d)
        return;
    if (t->target)
        d->cls = __atomic_load_n(&t->target->host_depth, __ATOMIC_RELAXED) > 0 ? DG_HOST : DG_GAME;
    else
        d->cls = worse_owner ? DG_NOCORE : DG_EQ;
}

void dg_kicked(RtThread* o)
{
    // core_kick calls this only when the owner had no request pending, so the time is that of the
    // first request.
    if (DgThr* d = dgt(o, true)) {
        d->kick = kdiag_now();
        d->kick_host = __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED) > 0;
        d->host_end = 0;
    }
}

void dg_host_left(RtThread* t)
{
    if (!dg_on || !t)
        return;
    kern_lock();
    // Only an owner asked while in host code counts, and only its first exit since then. Later
    // exits leave the time alone.
    DgThr* d = dgt(t, false);
    if (d && d->kick && d->kick_host && !d->host_end)
        d->host_end = kdiag_now();
    kern_unlock();
}

// Must run before core_put clears the preempt flag, since the record says whether the release
// answered a request.
void dg_released(RtThread* o)
{
    DgThr* d = dgt(o, false);
    Cpu* c = o->cur;
    g_cur_rel = DgRel{d ? d->kick : 0, d ? d->host_end : 0, c ? c->pc : 0, c ? c->x[30] : 0,
                      d ? d->kick_host : 0, o->preempt && d && d->kick, o->prio, o->handle};
    // With no request pending, the slot may be reused for another thread unless its own thread is
    // waiting.
    if (d)
        d->kick = d->host_end = 0, d->kick_host = 0;
}

void dg_granted(RtThread* from, RtThread* to)
{
    (void)from;
    if (DgThr* d = dgt(to, false))
        d->rel = g_cur_rel;
}

void dg_done(RtThread* t)
{
    DgThr* d = dgt(t, false);
    // No slot, or no wait noted, means that this wait was not observed, so nothing is charged.
    if (!d || !d->wait_start)
        return;
    u64 now = kdiag_now();
    u64 start = d->wait_start, total = now > start ? now - start : 0;
    d->wait_start = 0;
    const DgRel& r = d->rel;
    u64 part[DG_CLASSES] = {0, 0, 0, 0};
    // Splits the wait at the request: time before it goes to the waiter's class, then host time
    // until the owner left host code, then game time. For a wait of 3 ms with the request at 1 ms
    // and the host exit at 1.5 ms, that is 1, 0.5 and 1.5 ms.
    if (r.pre && r.kick && r.kick >= start && r.kick <= now) {
        part[d->cls] += r.kick - start;
        u64 host = 0;
        if (r.host) {
            // An owner that never left host code before the core arrived is charged as host up to
            // now.
            u64 end = r.host_end && r.host_end < now ? r.host_end : now;
            host = end > r.kick ? end - r.kick : 0;
        }
        part[DG_HOST] += host;
        part[DG_GAME] += now - r.kick - host;
    } else {
        // The core came without a request, or the request was older than this wait, so the whole
        // time stays in one class.
        part[d->cls] += total;
    }
    int top = 0;
    for (int c = 0; c < DG_CLASSES; c++) {
        if (part[c] > part[top])
            top = c;
        if (!part[c])
            continue;
        g_win.ns[c] += part[c];
        g_frame_all[c] += part[c];
        if (t == g_dg_render)
            g_frame_render[c] += part[c];
        if (!r.h)
            continue;
        // Finds the entry for this owner and class, or takes the first unused one. With all 32 in
        // use by others, the share is left out of the owner list but stays in the totals.
        for (DgOwner& o : g_win.own) {
            if (o.ns && (o.h != r.h || o.cls != c))
                continue;
            if (!o.ns)
                o = {r.h, r.prio, c, 0};
            o.ns += part[c];
            break;
        }
    }
    // A wait is counted once, under its largest part, although its time may be spread over several
    // classes.
    g_win.n[top]++;
    g_win.hist[top][bucket(total)]++;
    // Only waits with more than 2 ms of game or host time get a line, and at most 400 lines are
    // logged in a run.
    if ((part[DG_GAME] > 2000000 || part[DG_HOST] > 2000000) && g_dg_lines < 400) {
        g_dg_lines++;
        char pc[256], lr[256];
        rt_log("core-diag: wait %.2f ms (game %.2f host %.2f): %#x p%d mask %llx; released by %#x p%d%s at %s lr %s",
               total / 1e6, part[DG_GAME] / 1e6, part[DG_HOST] / 1e6, t->handle, t->prio,
               (unsigned long long)t->mask, r.h, r.prio, r.pre ? " (preempted)" : "", describe(r.pc, pc, sizeof pc),
               describe(r.lr, lr, sizeof lr));
    }
}

// Returns how many nanoseconds the waiter should sleep before asking again, or 0 when this wait
// needs no further sample. Enter with the kernel lock held; it is released for the log line and
// taken again, so the caller must check its core afterwards.
u64 dg_sample(RtThread* t)
{
    DgThr* d = dgt(t, false);
    if (!d || !d->wait_start || d->sampled || (d->cls != DG_GAME && d->cls != DG_HOST) ||
        g_dg_samples >= kMaxSamples)
        return 0;
    u64 now = kdiag_now();
    u64 waited = now > d->wait_start ? now - d->wait_start : 0;
    // A waiter 0.5 ms into its wait is told to come back in 1.5 ms.
    if (waited < kSampleAfter)
        return kSampleAfter - waited;
    RtThread* o = t->target;
    if (o && o->cur_core >= 0 && !o->hthr) {
        d->sampled = 1;  // an owner without an interruption handle cannot be stopped
        return 0;
    }
    // An owner between two owners, or still leaving an interruption (the
    // scheduler's own), is tried again a little later.
    u64 rip = 0, rsp = 0;
    if (!o || o->cur_core < 0 || !plat_intr_stop(o->hthr, &rip, &rsp)) {
        if (++d->tries < kSampleTries) {
            // The delay doubles with each failed try: 250 us, 500 us, 1 ms and so on, reaching 16
            // ms at the seventh.
            u64 again = kSampleRetry << (d->tries < 7 ? d->tries - 1 : 6);
            return again < kSampleRetryMax ? again : kSampleRetryMax;
        }
        d->sampled = 1;
        return 0;
    }
    d->sampled = 1;
    // Read while the owner is stopped, so the depth belongs to the same moment as the instruction
    // address. It is resumed before any slower work.
    int depth = __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED);
    plat_intr_resume(o->hthr, 0);
    __atomic_store_n(&g_dg_samples, g_dg_samples + 1, __ATOMIC_RELEASE);  // kern_diag_samples reads it unlocked
    // Copied before the lock goes, because the owner and its record may change or disappear while
    // the line is made.
    u32 oh = o->handle, svc = o->dg_svc, wh = t->handle;
    int op = o->prio, wp = t->prio, cls = d->cls;
    u64 lr = o->cur ? o->cur->x[30] : 0;
    kern_unlock();
    char mod[256], lrs[256];
    uintptr_t base = 0;
    // For an address in no known module the base is 0, so the line shows the raw address after a
    // question mark.
    if (!plat_module_of((uintptr_t)rip, mod, sizeof mod, &base)) {
        snprintf(mod, sizeof mod, "?");
        base = 0;
    }
    rt_log("core-diag: sample owner %#x p%d depth %d rip %s+%#llx, last svc %#x, guest lr %s (waiter %#x p%d, %s, "
           "%.2f ms)",
           oh, op, depth, mod, (unsigned long long)(rip - base), svc, describe(lr, lrs, sizeof lrs), wh, wp,
           dg_name[cls], waited / 1e6);
    kern_lock();
    return 0;
}

int kern_diag_samples(void) { return __atomic_load_n(&g_dg_samples, __ATOMIC_ACQUIRE); }

void kern_core_diag_present(u64 frame, u64 interval_ns)
{
    // Called whether or not the diagnostics are on; only the rest of this function depends on
    // dg_on.
    kern_core_diag_frame(frame, interval_ns);
    if (!dg_on)
        return;
    u64 all[DG_CLASSES], ren[DG_CLASSES];
    DgWindow w{};
    bool window = false;
    u64 first = 0, frames = 0;
    kern_lock();
    // dg_done compares against this, so waits of the presenting thread are counted as render waits
    // from its first present on.
    g_dg_render = tcur;
    memcpy(all, g_frame_all, sizeof all);
    memcpy(ren, g_frame_render, sizeof ren);
    // Clearing after the copy makes the next frame's totals start at this present.
    memset(g_frame_all, 0, sizeof g_frame_all);
    memset(g_frame_render, 0, sizeof g_frame_render);
    // A frame longer than 25 ms gets its own line, with the waits that ended during it.
    bool long_frame = interval_ns > 25000000;
    if (long_frame) {
        g_win.long_frames++;
        if (all[DG_GAME] > 1000000)
            g_win.long_game_frames++;
    }
    if (g_win_first == ~0ull)
        g_win_first = frame;
    g_win_frames++;
    // The window closes on a multiple of 60, so the first one may be shorter. Its real frame count
    // is kept for the averages.
    if (frame % 60 == 0) {
        window = true;
        w = g_win;
        first = g_win_first;
        frames = g_win_frames;
        g_win = DgWindow{};
        g_win_first = frame + 1;
        g_win_frames = 0;
    }
    kern_unlock();
    if (long_frame)
        rt_log("core-diag: frame %llu: %.1f ms; core wait game %.2f host %.2f eq %.2f nocore %.2f ms; render thread "
               "game %.2f host %.2f eq %.2f nocore %.2f ms",
               (unsigned long long)frame, interval_ns / 1e6, all[0] / 1e6, all[1] / 1e6, all[2] / 1e6, all[3] / 1e6,
               ren[0] / 1e6, ren[1] / 1e6, ren[2] / 1e6, ren[3] / 1e6);
    if (!window)
        return;
    // Turns a sum in nanoseconds into milliseconds per frame: 30 ms over 60 frames is 3e7 / 6e7 =
    // 0.5.
    double per = frames ? 1e6 * frames : 1e6;
    char text[1024];
    int len = 0;
    text[0] = 0;
    for (int c = 0; c < DG_CLASSES; c++) {
        len += snprintf(text + len, sizeof text - len, "%s%s %.3f ms/frame %llu waits [", c ? "; " : "", dg_name[c],
                        w.ns[c] / per, (unsigned long long)w.n[c]);
        for (int b = 0; b < kBuckets; b++)
            len += snprintf(text + len, sizeof text - len, "%s%llu", b ? " " : "", (unsigned long long)w.hist[c][b]);
        len += snprintf(text + len, sizeof text - len, "]");
    }
    u64 calls = 0, set = 0;
    kern_ap_sync_counts(&calls, &set);
    rt_log("core-diag: frames %llu-%llu: %s; long frames %llu (game wait > 1 ms in %llu); SVC 0x36 %llu (flag set %llu)",
           (unsigned long long)first, (unsigned long long)frame, text, (unsigned long long)w.long_frames,
           (unsigned long long)w.long_game_frames, (unsigned long long)calls, (unsigned long long)set);
    // The six owners with the most charged time, most first.
    char owners[512];
    len = 0;
    owners[0] = 0;
    bool used[32] = {};
    // Picks the largest unused entry each time and stops early when fewer than six owners were
    // charged.
    for (int k = 0; k < 6; k++) {
        int pick = -1;
        for (int i = 0; i < 32; i++)
            if (w.own[i].ns && !used[i] && (pick < 0 || w.own[i].ns > w.own[pick].ns))
                pick = i;
        if (pick < 0)
            break;
        used[pick] = true;
        const DgOwner& o = w.own[pick];
        len += snprintf(owners + len, sizeof owners - len, " %#x p%d %s %.3f;", o.h, o.prio, dg_name[o.cls],
                        o.ns / per);
    }
    rt_log("core-diag: owners (ms/frame):%s", owners);
}

// Called once from the setup in cores_enabled, so the dump command and the per-frame reports work
// only after that has run.
void diag_ctl_hook(void)
{
    ctl_hooks.threads = kern_dump_threads;
    perf_hooks.sched_report = kern_sched_report;
    perf_hooks.prio_frame = kern_prio_frame;
    perf_hooks.core_diag_frame = kern_core_diag_present;
}
