// The crash report (a fault nothing resolved) and the guest traps BRK and UDF.
//
// The report runs inside the fault handler, possibly while this or another
// thread holds the stderr stream's lock or the allocator's: it formats into
// buffers on the signal stack and writes them with write(2) only, to standard
// error and to the log file this run has open; it never touches stdio streams.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"

namespace {

// Lets the first faulting thread write one report and end the process with code 71. That thread
// claims crash_owner; another fault on it cuts the report short, while other threads wait in
// report_other after the first of them leaves a record for the owner to print. Out hides the
// output path, so the register and frame printers also serve the guest traps, which log and then
// end through rt_fatal. State and buffers are static or on the stack, as the allocator may be
// locked.
u32 crash_owner;
int crash_others;
// Written only by the thread that wins crash_other_taken, and read only once crash_other_ready is
// set.
struct {
    const char* what;
    const char* module;
    u64 offset;
    int access;
    u64 addr;
    u32 tid;
} crash_other;
int crash_other_taken;
volatile int crash_other_ready;
volatile int crash_done;
int crash_nested;

RtModule lifted[16];
// -1 means the tables were not copied yet; 0 means they were looked for and there are none.
int nlifted = -1;

void write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // An error or a write of nothing drops the rest, so a closed descriptor cannot hold up the
        // report.
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

// One output path: the crash report (signal context: write(2) only) or the
// ordinary log (traps, which run on the guest thread outside any handler).
struct Out {
    bool raw;
    void put(const char* p, size_t n)
    {
        if (!raw) {
            rt_log_raw(p, n);
            return;
        }
        write_all(2, p, n);
        rt_log_file_raw(p, n);
    }
    void f(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        // vsnprintf returns the full length even when it cuts: a line of 1500 characters is put
        // out as its first 1023.
        if (n > 0)
            put(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
    }
};

const char* access_word(int a) { return a == 1 ? "writing" : a == 8 ? "executing" : "reading"; }

void take_lifted()
{
    if (nlifted >= 0)
        return;
    const RtGame* g = rt_game_if_loaded();
    nlifted = 0;
    if (!g)
        return;
    for (int i = 0; i < g->nmodules && i < 16; i++) {
        const RtGameModule& m = g->modules[i];
        lifted[nlifted++] = {m.name, m.base, m.size, m.addrs, m.fns, m.count ? *m.count : 0};
    }
}

// Guest address of the translated function holding host address h, or 0.
u64 lifted_fn_of(u64 h)
{
    take_lifted();
    u64 best_host = 0, best = 0;
    for (int i = 0; i < nlifted; i++)
        for (u64 k = 0; k < lifted[i].count; k++) {
            u64 e = (u64)lifted[i].fns[k];
            // Keeps the highest start not above h, so the tables need no order by host address.
            // With starts 0x100, 0x200 and 0x300, h = 0x250 picks 0x200 and returns its guest
            // address.
            if (e <= h && e >= best_host) {
                best_host = e;
                best = lifted[i].addrs[k];
            }
        }
    return best;
}

void frames(Out& o, Cpu* c, int limit)
{
    u64 fp = c->x[29];
    if (fp == 0 || (fp & 7))
        return;
    // A frame record is 16 bytes, the caller's frame pointer and then the return address. It is
    // probed before the read, because a damaged chain would otherwise fault here.
    for (int n = 0; n < limit && plat_mem_readable(fp, 16); n++) {
        u64 next, ret;
        memcpy(&next, (const void*)fp, 8);
        memcpy(&ret, (const void*)(fp + 8), 8);
        char d[160];
        o.f("  guest frame %2d: %s\n", n, ldr_describe(ret, d, sizeof d));
        // Callers lie higher on the stack, so the chain must rise, by at most 64 MiB, and stay
        // 8-aligned. This stops loops, and a zero link ends the walk too.
        if (next <= fp || next - fp > 0x4000000 || (next & 7))
            return;
        fp = next;
    }
}

void registers(Out& o, Cpu* c)
{
    // Rows break after x3, x7 and so on up to x27; x28 to x30 leave their row open and sp
    // completes it.
    for (int i = 0; i < 31; i++)
        o.f("  x%-2d %016llx%s", i, (unsigned long long)c->x[i], (i % 4 == 3 && i <= 27) ? "\n" : "");
    char d[160];
    o.f("  sp  %016llx\n  pc  %016llx  lr %s\n", (unsigned long long)c->sp, (unsigned long long)c->pc,
        ldr_describe(c->x[30], d, sizeof d));
}

// _exit runs no exit handlers and flushes no stdio streams, either of which could block on a lock
// held at the fault.
[[noreturn]] void end_report(int code) { _exit(code); }

void report_other(const PlatCrash* c, u32 me)
{
    __atomic_add_fetch(&crash_others, 1, __ATOMIC_SEQ_CST);
    // The count is raised before the record is claimed, so an owner that sees the count knows to
    // wait a little for the record.
    if (!__atomic_exchange_n(&crash_other_taken, 1, __ATOMIC_SEQ_CST)) {
        crash_other.what = c->what;
        crash_other.module = c->module;
        crash_other.offset = c->offset;
        crash_other.access = c->access;
        crash_other.addr = c->addr;
        crash_other.tid = me;
        __atomic_store_n(&crash_other_ready, 1, __ATOMIC_RELEASE);
    }
    // 600 waits of 50 ms give the owner 30 s. Once it is done, this thread only sleeps until the
    // process ends.
    for (int i = 0; i < 600; i++) {
        if (__atomic_load_n(&crash_done, __ATOMIC_ACQUIRE))
            for (;;)
                plat_sleep_ms(1000);
        plat_sleep_ms(50);
    }
    Out o{true};
    o.f("  (the crash report of thread %u did not finish in 30 s)\n", __atomic_load_n(&crash_owner, __ATOMIC_SEQ_CST));
    end_report(71);
}

}  // namespace

void crash_handler(const PlatCrash* c)
{
    u32 me = plat_thread_id();
    u32 expected = 0;
    // 0 means no owner. On failure expected receives the owner's id, which tells a fault inside
    // the report from one on another thread.
    if (!__atomic_compare_exchange_n(&crash_owner, &expected, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        if (expected == me) {
            // A fault inside our own report: one line, then out.
            if (!__atomic_exchange_n(&crash_nested, 1, __ATOMIC_SEQ_CST)) {
                Out o{true};
                o.f("  (the crash report faulted itself: %s at host %p; the report ends here)\n", c->what,
                    (void*)c->rip);
            }
            end_report(71);
        }
        report_other(c, me);
    }
    Out o{true};
    const char* mod = c->module ? c->module : "Qelt";
    o.f("FATAL: %s (%#x) at host %p (%s+%#llx)", c->what, c->code, (void*)c->rip, mod, (unsigned long long)c->offset);
    if (c->access >= 0)
        o.f(", %s address %#llx", access_word(c->access), (unsigned long long)c->addr);
    o.put("\n", 1);
    char d[160];
    if (c->ret) {
        u64 f = lifted_fn_of(c->ret);
        o.f("  word at rsp %p%s%s\n", (void*)c->ret, f ? ", in lifted function " : "",
            f ? ldr_describe(f, d, sizeof d) : "");
    }
    // The search by nearest start would give an answer for addresses in other libraries too, so it
    // is asked only where translated code may lie.
    if (!c->module || strcmp(c->module, "no module") == 0 || strcmp(c->module, "Qelt") == 0 || strcmp(c->module, "qeltgame") == 0) {
        if (u64 f = lifted_fn_of(c->rip))
            o.f("  in lifted function f_%llx = %s\n", (unsigned long long)f, ldr_describe(f, d, sizeof d));
    }
    if (c->thread[0])
        o.f("  thread \"%s\"\n", c->thread);
    if (c->host_stack[0])
        o.f("  host stack: %s\n", c->host_stack);
    Cpu* cpu = kern_cpu();
    if (cpu) {
        registers(o, cpu);
        frames(o, cpu, 32);
    } else {
        o.f("  not on a guest thread\n");
    }
    int others = __atomic_load_n(&crash_others, __ATOMIC_SEQ_CST);
    if (others > 0) {
        // The first other thread fills its record right after counting itself.
        for (int i = 0; i < 100 && !__atomic_load_n(&crash_other_ready, __ATOMIC_ACQUIRE); i++)
            plat_sleep_ms(1);
        // Read again because more threads may have faulted during the wait.
        others = __atomic_load_n(&crash_others, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&crash_other_ready, __ATOMIC_ACQUIRE)) {
            o.f("  meanwhile %d other thread%s faulted, the first: thread %u, %s at %s+%#llx", others,
                others == 1 ? "" : "s", crash_other.tid, crash_other.what,
                crash_other.module ? crash_other.module : "Qelt", (unsigned long long)crash_other.offset);
            if (crash_other.access >= 0)
                o.f(", %s address %#llx", access_word(crash_other.access), (unsigned long long)crash_other.addr);
            o.put("\n", 1);
        }
    }
    __atomic_store_n(&crash_done, 1, __ATOMIC_RELEASE);
    end_report(71);
}

void guest_frames(Cpu* c)
{
    Out o{false};
    frames(o, c, 24);
}

extern "C" void rt_brk(Cpu* c, u32 imm, u64 pc)
{
    guest_frames(c);
    char a[128], b[128];
    // Both descriptions are arguments of one call, so each needs its own buffer.
    rt_fatal("brk #%#x at %s (lr %s)", imm, ldr_describe(pc, a, sizeof a), ldr_describe(c->x[30], b, sizeof b));
}

extern "C" void rt_udf(Cpu* c, u64 pc)
{
    Out o{false};
    registers(o, c);
    frames(o, c, 24);
    char a[128], b[128];
    rt_fatal("undefined instruction at %s (lr %s)", ldr_describe(pc, a, sizeof a), ldr_describe(c->x[30], b, sizeof b));
}
