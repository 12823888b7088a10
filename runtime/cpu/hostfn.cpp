// Host functions: the window of guest addresses that reach native functions,
// the three link-time tables (service functions, overrides, observers), the
// entry path every host call takes, and calls from the host into guest code.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

// The link-time tables: entries placed in named sections by the services.
extern const RtHostEntry __start_qelt_fns[] __attribute__((weak));
// The linker creates __start_ and __stop_ symbols for a section whose name is a valid C
// identifier. They are weak, so when no object puts an entry in a section both ends are null, and
// the loops over these tables test e before they compare it with the end.
extern const RtHostEntry __stop_qelt_fns[] __attribute__((weak));
extern const RtHostEntry __start_qelt_ovr[] __attribute__((weak));
extern const RtHostEntry __stop_qelt_ovr[] __attribute__((weak));
extern const RtHostEntry __start_qelt_obs[] __attribute__((weak));
extern const RtHostEntry __stop_qelt_obs[] __attribute__((weak));

// Nonzero makes call_tracked keep each guest thread's host_depth; at zero a host call costs
// nothing beyond this test.
int rt_host_tracking;

namespace {

// The part of a slot that the entry path reads on a call. blocking brackets the call with
// kern_core_away and kern_core_back; slow keeps the slot off the short path in hostfn_entry. A
// blocking slot must also be slow, because only call_slot looks at blocking.
struct HotSlot {
    GuestFn fn;
    int blocking;
    int slow;
};
static_assert(sizeof(HotSlot) == 16);

// The part needed only by reports, lookups and rt_original. name is the caller's pointer, not a
// copy, so the string must live as long as the process uses the slot. original is a guest address,
// 0 when there is none.
struct Slot {
    const char* name;
    u64 original;
    u64 ns_render, ns_other, n_render;
};

// g_hot, g_slot and g_calls run in parallel: slot i answers at RT_HOST_WINDOW + 16 * i. Slots are
// appended and not removed, so an address handed out stays valid.
HotSlot g_hot[RT_HOST_MAX];
Slot g_slot[RT_HOST_MAX];
u64 g_calls[RT_HOST_MAX];
int g_nslots;
int g_sealed;
int g_loaded;

RtHostEntry* g_added;
int g_nadded, g_cap_added;

// Starts at 1 so that the first host call takes entry_slow_path, which reads the settings and then
// computes the real value.
int g_entry_slow = 1;
int g_settings_read;
int g_timing;
int g_knob = 1;

// Time-report window: the totals at the last report.
struct WinMark {
    u64 calls, ns_render, ns_other;
};
WinMark* g_mark;
u64 g_mark_ns;

struct Table {
    const RtHostEntry* b;
    const RtHostEntry* e;
};
Table fns_table() { return {__start_qelt_fns, __stop_qelt_fns}; }
Table ovr_table() { return {__start_qelt_ovr, __stop_qelt_ovr}; }
Table obs_table() { return {__start_qelt_obs, __stop_qelt_obs}; }

// Returns the first entry with this name. Entries without a name are skipped and not counted: in
// {A, null, B}, B has index 1, which is also how hostfn_table_name counts. On a miss *index is
// left as it was, so callers preset it to -1.
GuestFn table_find(Table t, const char* name, int* index)
{
    int k = 0;
    for (const RtHostEntry* e = t.b; e && e < t.e; e++) {
        if (!e->name)
            continue;
        if (strcmp(e->name, name) == 0) {
            if (index)
                *index = k;
            return e->fn;
        }
        k++;
    }
    return nullptr;
}

// x30 holds the return address; the 4-byte call instruction sits just before it, hence the - 4.
int desc_caller(Cpu* c, char* buf, size_t n)
{
    ldr_describe(c->x[30] - 4, buf, n);
    return 0;
}

// host_depth counts nested host calls on a guest thread. Only when the outermost one returns
// (depth back to 0) with preempt set does the kernel get kern_host_left; at a deeper level the
// request waits for the outer return.
inline void call_tracked(Cpu* c, GuestFn fn)
{
    if (rt_host_tracking && c->thread) {
        RtThreadHead* t = rt_thread_head(c->thread);
        t->host_depth = t->host_depth + 1;
        fn(c);
        // A fiber switch inside fn may resume this context on another guest
        // thread (the one it started on may have ended and been freed): the
        // Cpu names the thread it runs on now.
        t = rt_thread_head(c->thread);
        int d = t->host_depth - 1;
        t->host_depth = d;
        if (d == 0 && t->preempt)
            kern_host_left(c->thread);
    } else {
        fn(c);
    }
}

void call_slot(Cpu* c, u64 i)
{
    if (g_hot[i].blocking) {
        int away = kern_core_away();
        call_tracked(c, g_hot[i].fn);
        kern_core_back(&away);
    } else {
        call_tracked(c, g_hot[i].fn);
    }
}

// Timing is on for a value that is not empty and does not begin with '0': "1" turns it on, "0" and
// "01" leave it off.
void read_settings()
{
    const char* t = cfg_get("QELT_HOST_TIME");
    g_timing = t && t[0] && t[0] != '0';
    g_knob = rt_knob("HOSTFN_FAST", "1");
    g_settings_read = 1;
}

std::once_flag g_settings_once;

// Taken while g_entry_slow is set or for a slot marked slow. It decides again on each call whether
// this one can use the short path, then runs it plain, timed or counted with an optional trace
// line.
void entry_slow_path(Cpu* c, u64 i)
{
    // Guest threads reach here together: the settings are read once, and
    // every thread sees them complete (call_once orders them).
    std::call_once(g_settings_once, read_settings);
    int trace = (rt_trace & RT_TRACE_HOST) != 0;
    // With timing and tracing off and the knob at 1 this clears the flag, and later calls to
    // ordinary slots stay in hostfn_entry.
    g_entry_slow = g_timing || trace || g_knob != 1;
    int block_b = g_knob >= 2 ? rt_ab() : 0;
    // Knob 0 is slow for all calls, 1 adds nothing. 2 and 3 follow rt_ab for comparisons: 2 is
    // slow while it returns 0, 3 while it returns nonzero.
    int slow = g_timing || trace || g_hot[i].slow || g_knob == 0 || (g_knob == 3 && block_b) ||
               (g_knob == 2 && !block_b);
    if (!slow) {
        // Guest threads enter one host function at once: a plain increment loses counts.
        __atomic_add_fetch(&g_calls[i], 1, __ATOMIC_RELAXED);
        call_tracked(c, g_hot[i].fn);
        return;
    }
    if (g_timing) {
        __atomic_add_fetch(&g_calls[i], 1, __ATOMIC_RELAXED);
        u64 t0 = plat_now_ns();
        call_slot(c, i);
        u64 dt = plat_now_ns() - t0;
        // The time is wall-clock time of the whole call, waits and nested calls included. It is
        // credited to the render thread as known after the call.
        if (prof_render_tid() == plat_thread_id()) {
            __atomic_add_fetch(&g_slot[i].ns_render, dt, __ATOMIC_RELAXED);
            __atomic_add_fetch(&g_slot[i].n_render, 1, __ATOMIC_RELAXED);
        } else {
            __atomic_add_fetch(&g_slot[i].ns_other, dt, __ATOMIC_RELAXED);
        }
        return;
    }
    u64 n = __atomic_add_fetch(&g_calls[i], 1, __ATOMIC_RELAXED);
    // The atomic add gives the value 1 to a single caller, so a function is logged at most once
    // even when threads race into it.
    if (n == 1 && trace) {
        char from[192];
        desc_caller(c, from, sizeof from);
        rt_log("host call %s from %s", g_slot[i].name, from);
    }
    call_slot(c, i);
}

// One entry serves all slots; the slot comes from the guest pc alone. For pc = RT_HOST_WINDOW +
// 32, i is 2. A pc below the window would wrap the subtraction, and one inside a 16-byte slot
// would round down to it, so both are refused.
void hostfn_entry(Cpu* c)
{
    u64 pc = c->pc;
    u64 i = (pc - RT_HOST_WINDOW) / 16;
    if ((pc & 15) || pc < RT_HOST_WINDOW || i >= (u64)g_nslots) {
        char from[192];
        rt_fatal("host function call at %#llx: no host function registered there (lr %s)", (unsigned long long)pc,
                 ldr_describe(c->x[30] - 4, from, sizeof from));
    }
    if (!(g_hot[i].slow | g_entry_slow)) {
        // Guest threads enter one host function at once: a plain increment loses counts.
        __atomic_add_fetch(&g_calls[i], 1, __ATOMIC_RELAXED);
        call_tracked(c, g_hot[i].fn);
        return;
    }
    entry_slow_path(c, i);
}

void return_sentinel(Cpu* c)
{
    rt_fatal("guest code jumped to the host return address %#llx (x0 %#llx)", (unsigned long long)c->pc,
             (unsigned long long)c->x[0]);
}

// Maps the guest's FPCR to the host's SSE control register. 0x6000 is the rounding field, cleared
// to round to nearest; 0x8040 is flush-to-zero plus denormals-are-zero, both set when FZ (bit 24)
// is set. With FZ, 0x1F80 becomes 0x9FC0. The write is skipped when nothing changes, as it is
// costlier than the compare.
inline void set_mxcsr_for(u64 fpcr)
{
    u32 old = _mm_getcsr();
    u32 v = old & ~(0x6000u | 0x8040u);
    if (fpcr & (1ull << 24))
        v |= 0x8040u;
    if (v != old)
        _mm_setcsr(v);
}

}  // namespace

u64 hostfn_register(const char* name, GuestFn fn)
{
    if (g_sealed)
        rt_fatal("hostfn_register(%s) after hostfn_seal", name ? name : "(null)");
    if (!name || !fn)
        rt_fatal("hostfn_register: empty entry");
    // The same name and function give the old address back, so repeated registration is harmless.
    // The same function under another name gets a slot and a call count of its own.
    for (int i = 0; i < g_nslots; i++)
        if (g_hot[i].fn == fn && strcmp(g_slot[i].name, name) == 0)
            return RT_HOST_WINDOW + 16ull * (u64)i;
    if (g_nslots >= RT_HOST_MAX)
        rt_fatal("hostfn_register: more than %d host functions", RT_HOST_MAX);
    int i = g_nslots++;
    // This prefix is the mangled form of names in namespace nn::fs. They are marked blocking and
    // slow together, which sends them through call_slot.
    int fs = strncmp(name, "_ZN2nn2fs", 9) == 0;
    g_hot[i] = {fn, fs, fs};
    g_slot[i] = {name, 0, 0, 0, 0};
    g_calls[i] = 0;
    u64 addr = RT_HOST_WINDOW + 16ull * (u64)i;
    rt_register_host(addr, hostfn_entry);
    return addr;
}

// original is what rt_original will dispatch to. Registering the same observer again returns the
// same slot and replaces its original.
u64 hostfn_register_observer(const char* name, GuestFn fn, u64 original)
{
    u64 a = hostfn_register(name, fn);
    g_slot[(a - RT_HOST_WINDOW) / 16].original = original;
    return a;
}

void hostfn_seal_with(const RtModule* mods, int count)
{
    if (g_sealed)
        return;
    Table t = fns_table();
    // The order matters: the table's functions, the sentinel and the patch page's hosts must all
    // be entered before rt_dispatch_init, after which rt_register_host is fatal. g_sealed is set
    // only after they are in, since hostfn_register refuses to run once it is set.
    for (const RtHostEntry* e = t.b; e && e < t.e; e++)
        if (e->name)
            hostfn_register(e->name, e->fn);
    rt_register_host(RT_RETURN_SENTINEL, return_sentinel);
    rt_patch_hosts();
    g_sealed = 1;
    rt_dispatch_init(mods, count);
}

void hostfn_seal(void)
{
    if (g_sealed)
        return;
    RtModule mods[16];
    int n = rt_linked_modules(mods, 16);
    hostfn_seal_with(mods, n);
}

int hostfn_sealed(void) { return g_sealed; }

GuestFn hostfn_override_find(const char* name, int* index)
{
    if (index)
        *index = -1;
    // Added overrides win over the link-time table, and the newest wins among equal names. index
    // numbers the link-time table only, so it stays -1 for an added one.
    for (int i = g_nadded - 1; i >= 0; i--)
        if (strcmp(g_added[i].name, name) == 0)
            return g_added[i].fn;
    return table_find(ovr_table(), name, index);
}

GuestFn hostfn_observer_find(const char* name, int* index)
{
    if (index)
        *index = -1;
    return table_find(obs_table(), name, index);
}

GuestFn hostfn_override(const char* name) { return hostfn_override_find(name, nullptr); }
GuestFn hostfn_observer(const char* name) { return hostfn_observer_find(name, nullptr); }

GuestFn hostfn_stock(const char* name)
{
    if (GuestFn f = table_find(ovr_table(), name, nullptr))
        return f;
    return table_find(obs_table(), name, nullptr);
}

void hostfn_add_override(const char* name, GuestFn fn)
{
    if (g_loaded)
        rt_fatal("hostfn_add_override(%s) after ldr_load", name);
    if (g_nadded == g_cap_added) {
        int cap = g_cap_added ? g_cap_added * 2 : 64;
        void* p = realloc(g_added, sizeof(RtHostEntry) * (size_t)cap);
        if (!p)
            rt_fatal("hostfn_add_override: out of memory");
        g_added = (RtHostEntry*)p;
        g_cap_added = cap;
    }
    g_added[g_nadded++] = {name, fn};
}

void hostfn_loaded(void) { g_loaded = 1; }
int hostfn_modules_loaded(void) { return g_loaded; }

int hostfn_table_size(int observers)
{
    Table t = observers ? obs_table() : ovr_table();
    int n = 0;
    for (const RtHostEntry* e = t.b; e && e < t.e; e++)
        n += e->name != nullptr;
    return n;
}

const char* hostfn_table_name(int observers, int i)
{
    Table t = observers ? obs_table() : ovr_table();
    int k = 0;
    for (const RtHostEntry* e = t.b; e && e < t.e; e++) {
        if (!e->name)
            continue;
        if (k++ == i)
            return e->name;
    }
    return nullptr;
}

const char* hostfn_name(u64 addr)
{
    if (addr == RT_RETURN_SENTINEL)
        return "<return to host>";
    if (addr < RT_HOST_WINDOW || (addr & 15))
        return nullptr;
    u64 i = (addr - RT_HOST_WINDOW) / 16;
    return i < (u64)g_nslots ? g_slot[i].name : nullptr;
}

u64 hostfn_find_name(const char* name)
{
    for (int i = 0; i < g_nslots; i++)
        if (strcmp(g_slot[i].name, name) == 0)
            return RT_HOST_WINDOW + 16ull * (u64)i;
    return 0;
}

// A function registered under several names yields its lowest slot. Sealing comes first because
// the link-time functions have no slots until then.
u64 hostfn_address(GuestFn fn)
{
    if (!g_sealed)
        rt_fatal("hostfn_address before hostfn_seal");
    for (int i = 0; i < g_nslots; i++)
        if (g_hot[i].fn == fn)
            return RT_HOST_WINDOW + 16ull * (u64)i;
    rt_fatal("hostfn_address: %p is not a HOST_FUNCTION", (void*)fn);
}

u64 hostfn_calls(void)
{
    u64 n = 0;
    for (int i = 0; i < g_nslots; i++)
        n += __atomic_load_n(&g_calls[i], __ATOMIC_RELAXED);
    return n;
}

void hostfn_report(void)
{
    int order[RT_HOST_MAX];
    int n = 0;
    for (int i = 0; i < g_nslots; i++)
        if (g_calls[i])
            order[n++] = i;
    // Few called functions; insertion sort keeps it allocation-free.
    for (int i = 1; i < n; i++) {
        int v = order[i], j = i;
        while (j > 0 && g_calls[order[j - 1]] < g_calls[v]) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = v;
    }
    rt_log("host calls: %llu in %d of %d host functions", (unsigned long long)hostfn_calls(), n, g_nslots);
    for (int k = 0; k < n; k++)
        rt_log("  %10llu  %s", (unsigned long long)g_calls[order[k]], g_slot[order[k]].name);
}

void hostfn_time_report(u64 frame)
{
    // With timing on, a window is 600 frames. The first report that gets here only stores the
    // totals; the next one prints the difference.
    if (!g_settings_read || !g_timing || frame % 600 != 0)
        return;
    // Runs on a guest thread after guest code set MXCSR: the report's
    // arithmetic uses the host's own settings.
    u32 saved = rt_host_fp_reset();
    u64 now = plat_now_ns();
    if (!g_mark) {
        g_mark = (WinMark*)calloc(RT_HOST_MAX, sizeof(WinMark));
        if (!g_mark)
            rt_fatal("hostfn: out of memory (time report)");
        for (int i = 0; i < g_nslots; i++)
            g_mark[i] = {g_calls[i], g_slot[i].ns_render, g_slot[i].ns_other};
        g_mark_ns = now;
        _mm_setcsr(saved);
        return;
    }
    struct Row {
        int slot;
        u64 calls, render, other;
    };
    // Static to keep the large array off the guest thread's stack, so two reports must not run at
    // once.
    static Row rows[RT_HOST_MAX];
    int n = 0;
    for (int i = 0; i < g_nslots; i++) {
        WinMark cur = {__atomic_load_n(&g_calls[i], __ATOMIC_RELAXED),
                       __atomic_load_n(&g_slot[i].ns_render, __ATOMIC_RELAXED),
                       __atomic_load_n(&g_slot[i].ns_other, __ATOMIC_RELAXED)};
        Row r = {i, cur.calls - g_mark[i].calls, cur.ns_render - g_mark[i].ns_render, cur.ns_other - g_mark[i].ns_other};
        g_mark[i] = cur;
        if (r.render + r.other == 0)
            continue;
        int j = n++;
        while (j > 0 && rows[j - 1].render + rows[j - 1].other < r.render + r.other) {
            rows[j] = rows[j - 1];
            j--;
        }
        rows[j] = r;
    }
    double win = (double)(now - g_mark_ns);
    g_mark_ns = now;
    if (win <= 0)
        win = 1;
    rt_log("host time: frame %llu, %.1f s; per second of wall clock (render thread / other guest threads):",
           (unsigned long long)frame, win / 1e9);
    // Nanoseconds per nanosecond times 1000 gives milliseconds per second: 3e8 ns in a window of
    // 1e10 ns prints 30.0.
    for (int k = 0; k < n && k < 25; k++)
        rt_log("  %7.1f ms/s render %7.1f ms/s other %8llu calls  %s", rows[k].render * 1000.0 / win,
               rows[k].other * 1000.0 / win, (unsigned long long)rows[k].calls, g_slot[rows[k].slot].name);
    _mm_setcsr(saved);
}

// 0x1F80 is the power-on default: exceptions masked, round to nearest, subnormals kept. The old
// value is returned so that the caller can restore it.
u32 rt_host_fp_reset(void)
{
    u32 old = _mm_getcsr();
    if (old != 0x1F80u)
        _mm_setcsr(0x1F80u);
    return old;
}

// Arguments go in x0 to x7, so 8 is the limit. Only x30 and pc are restored; other registers, and
// MXCSR, stay as the guest left them.
u64 rt_call_array(Cpu* c, u64 fn, int n, const u64* args, int count)
{
    if (n < 0 || n > 8 || n > count)
        rt_fatal("rt_call: %d arguments", n);
    if (!g_sealed)
        hostfn_seal();
    for (int i = 0; i < n; i++)
        c->x[i] = args[i];
    u64 lr = c->x[30], pc = c->pc;
    c->x[30] = RT_RETURN_SENTINEL;
    c->pc = fn;
    if ((c->fpcr >> 22) & 3)
        rt_fpcr_directed(c);
    set_mxcsr_for(c->fpcr);
    rt_dispatch(c);
    c->x[30] = lr;
    c->pc = pc;
    return c->x[0];
}

// Finds the observer's slot from c->pc, so pc must still be the observer's own address. The
// original sees the registers as they are now, including changes the observer made. Restoring pc
// lets the observer call this again.
u64 rt_original(Cpu* c)
{
    u64 pc = c->pc;
    u64 i = (pc - RT_HOST_WINDOW) / 16;
    if ((pc & 15) || pc < RT_HOST_WINDOW || i >= (u64)g_nslots || !g_slot[i].original)
        rt_fatal("rt_original at %#llx: not inside an observer with a guest definition", (unsigned long long)pc);
    u64 lr = c->x[30];
    c->x[30] = RT_RETURN_SENTINEL;
    c->pc = g_slot[i].original;
    rt_dispatch(c);
    c->x[30] = lr;
    c->pc = pc;
    return c->x[0];
}

extern "C" void rt_fpcr_directed(const Cpu* c)
{
    static int once;
    if (__atomic_exchange_n(&once, 1, __ATOMIC_RELAXED))
        return;
    char from[192];
    ldr_describe(c->x[30] - 4, from, sizeof from);
    rt_log("cpu: FPCR.RMode %llu set (fpcr %#llx, from %s): the FP fast paths round to nearest regardless",
           (unsigned long long)((c->fpcr >> 22) & 3), (unsigned long long)c->fpcr, from);
}
