// Supervisor calls: the entry of every SVC of the translated code, the
// kernel's own calls and the fatal report for everything not provided here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "core/kernel/kern_internal.h"
#include "core/memory/mem.h"
#include "input/input.h"
#include "sdk/fs/fs.h"

// Carries each SVC from the translated code to its handler. kern_svc_entry first settles a pending
// preemption and counts the host call, then svc_body offers the number to kern_svc, to memory_svc
// and last to its own switch, where an unserved number ends the run through svc_fatal. Arguments
// arrive and answers leave in the Cpu's x registers, the result code in x0, so a handler must read
// an input before it overwrites that register. Handles are looked up under the kernel lock.
extern u64 g_hostless_svcs;
void (*svc_test_exit_hook)(u32 code);

namespace {

constexpr u64 kProgramId = 0x0100B5E1C0DE0000ull;  // this runtime's one game
// One page shared by the whole process, made on the first GetInfo 20 and then kept.
u64 g_info20;

struct SvcName {
    u32 n;
    const char* name;
};
const SvcName kNames[] = {
    {0x13, "MapSharedMemory"}, {0x14, "UnmapSharedMemory"}, {0x23, "SendAsyncRequestWithUserBuffer"},
    {0x28, "ReturnFromException"}, {0x2A, "FlushEntireDataCache"}, {0x2F, "GetLastThreadInfo"},
    {0x32, "SetThreadActivity"}, {0x33, "GetThreadContext3"}, {0x36, "SynchronizePreemptionState"},
    {0x40, "CreateSession"}, {0x41, "AcceptSession"}, {0x43, "ReplyAndReceive"},
    {0x44, "ReplyAndReceiveWithUserBuffer"}, {0x48, "MapPhysicalMemoryUnsafe"},
    {0x49, "UnmapPhysicalMemoryUnsafe"}, {0x4B, "CreateCodeMemory"}, {0x50, "CreateSharedMemory"},
    {0x51, "MapTransferMemory"}, {0x52, "UnmapTransferMemory"}, {0x70, "CreatePort"}, {0x72, "ConnectToPort"},
};

const char* svc_name(u32 n)
{
    for (const SvcName& s : kNames)
        if (s.n == n)
            return s.name;
    return "unknown";
}

thread_local u64 tl_pc;  // the pc of the SVC being served, for reports

[[noreturn]] void svc_fatal(Cpu* c, u32 imm, u64 pc, const char* why)
{
    fflush(stdout);
    char d[192];
    rt_logf("FATAL: svc #%#x %s at %s: %s\n  x0 %#llx x1 %#llx x2 %#llx x3 %#llx\n", imm, svc_name(imm),
            ldr_describe(pc, d, sizeof d), why, (unsigned long long)c->x[0], (unsigned long long)c->x[1],
            (unsigned long long)c->x[2], (unsigned long long)c->x[3]);
    kern_backtrace(c);
    rt_fatal("svc #%#x %s is not implemented", imm, svc_name(imm));
}

// The memory SVCs answer through guest memory; a run reaches them only after
// mem_init (the first call of main), probes and tests without it end here.
void need_memory(u32 imm)
{
    if (!__atomic_load_n(&mem_layout()->pool, __ATOMIC_ACQUIRE))
        rt_fatal("kernel: svc %#x before guest memory is set up", imm);
}

}  // namespace

bool kern_guest_range(u64 a, u64 n, bool write)
{
    if (!__atomic_load_n(&mem_layout()->pool, __ATOMIC_ACQUIRE))
        return true;
    return mem_guest_access(a, n, write);
}

namespace {

// [a, a + n) overlaps the guest main thread's stack.
bool on_main_stack(u64 a, u64 n)
{
    u64 base = 0, size = 0;
    kern_main_stack(&base, &size);
    if (!size || !n)
        return false;
    // Half-open overlap test; the last part catches a range that wraps past the top of the address
    // space. With the stack at [0x1000, 0x3000), a = 0x2000 overlaps and a = 0x3000 does not.
    return a < base + size && (a + n > base || a + n < a);
}

// QueryMemory: guest memory's answer (it keeps the main stack in its books).
void query_memory(Cpu* c)
{
    u64 out = c->x[0], addr = c->x[2];
    c->x[1] = 0;
    // The output pointer is judged before the query, so a bad one changes no guest memory; a null
    // one passes and gets the result code alone.
    if (out && !kern_guest_range(out, sizeof(RtMemoryInfo), true)) {
        c->x[0] = KERN_BAD_ADDR;
        return;
    }
    RtMemoryInfo i{};
    u32 r = mem_query(addr, &i);
    if (r == 0 && out) {
        mem_thaw(out, sizeof i);
        memcpy((void*)out, &i, sizeof i);
        mem_mark(out, sizeof i);
    }
    c->x[0] = r;
}

// The memory SVCs (guest memory's services), 1 when imm is one of them.
int memory_svc(Cpu* c, u32 imm)
{
    switch (imm) {
    case 0x01: {
        need_memory(imm);
        u64 base = 0;
        u32 r = mem_set_heap_size(c->x[1], &base);
        c->x[0] = r;
        if (!r)
            c->x[1] = base;
        return 1;
    }
    case 0x02: need_memory(imm); c->x[0] = mem_set_permission(c->x[0], c->x[1], (u32)c->x[2]); return 1;
    case 0x03:
        need_memory(imm);
        c->x[0] = mem_set_attribute(c->x[0], c->x[1], (u32)c->x[2], (u32)c->x[3]);
        return 1;
    case 0x04:
        need_memory(imm);
        // Only the range at x0 is compared with the main stack here; an overlap is refused before
        // mem_map sees it.
        c->x[0] = on_main_stack(c->x[0], c->x[2]) ? KERN_BAD_STATE_MEM : mem_map(c->x[0], c->x[1], c->x[2]);
        return 1;
    case 0x05: need_memory(imm); c->x[0] = mem_unmap(c->x[0], c->x[1], c->x[2]); return 1;
    case 0x06: need_memory(imm); query_memory(c); return 1;
    case 0x2C: need_memory(imm); c->x[0] = mem_map_physical(c->x[0], c->x[1]); return 1;
    case 0x2D: need_memory(imm); c->x[0] = mem_unmap_physical(c->x[0], c->x[1]); return 1;
    default: return 0;
    }
}

RtThread* need_thread(Cpu* c, u32 imm)
{
    if (!c->thread)
        rt_fatal("kernel: svc %#x on a host thread (no guest thread)", imm);
    return c->thread;
}

void set0(Cpu* c, u32 r) { c->x[0] = r; }

u32 create_thread(Cpu* c, u32* out)
{
    u64 entry = c->x[1], arg = c->x[2], stack = c->x[3];
    // The low 32 bits are read as signed: 0xFFFFFFFE in x5 is core -2.
    int prio = (s32)(u32)c->x[4], core = (s32)(u32)c->x[5];
    if (!entry || !stack || prio < 28 || prio > 59 || core < -3 || core > 5)
        return KERN_BAD_STATE;
    // A negative core allows all six cores (mask 0x3F) and passes core 0; core 3 gives the mask
    // 0x8, that core alone.
    RtThread* t = core < 0 ? thr_new(prio, 0, 0x3F) : thr_new(prio, core, 1ull << core);
    if (core == -1)
        t->ideal = -1;
    t->cpu->fpcr = c->fpcr;
    t->entry = entry;
    t->arg = arg;
    t->stack_top = stack & ~15ull;
    kern_lock();
    thr_link(t);
    *out = t->handle;
    thr_spawn(t);
    kern_unlock();
    if (rt_trace & RT_TRACE_SVC) {
        char d[160];
        rt_log("CreateThread %#x entry %s stack %#llx prio %d core %d, creator's fpcr %#llx", t->handle,
               ldr_describe(entry, d, sizeof d), (unsigned long long)stack, prio, core,
               (unsigned long long)c->fpcr);
    }
    return 0;
}

// Kernel lock held. Special cores: -2 sets core 0 with mask 1 and ignores the mask given, -3 keeps
// the thread's ideal core, and -1 leaves it with none.
u32 set_core_mask(RtThread* self, u32 h, int core, u64 mask)
{
    RtThread* t = (RtThread*)h_peek(h, KH_THREAD);
    if (!t)
        return KERN_BAD_HANDLE;
    if (core == -2) {
        core = 0;
        mask = 1;
    } else {
        if (core < -3 || core > 5 || mask > 0x3F)
            return KERN_BAD_CORE;
        int ideal = core == -3 ? t->ideal : core;
        // A thread's ideal core must be in its mask: with ideal 4, core -3 and mask 0x0F, bit 4 is
        // clear and nothing changes.
        if (!mask || (ideal >= 0 && !((mask >> ideal) & 1)))
            return KERN_NO_IDEAL;
    }
    if (core != -3)
        t->ideal = core;
    if (core >= 0)
        t->core = core;
    t->mask = mask;
    // The caller moves at once when its core is no longer allowed; the mask is stored first so
    // that core_take finds the new one. Another thread only has its fields changed here.
    if (t == self && t->cur_core >= 0 && !((mask >> t->cur_core) & 1)) {
        core_put(t);
        core_take(t);
    }
    return 0;
}

void exit_process(Cpu* c, u64 pc)
{
    char d[160];
    rt_log("guest ExitProcess at %s; exiting", ldr_describe(pc, d, sizeof d));
    fs_save_flush();
    rec_flush_all();
    prof_write();
    fflush(nullptr);
    if (void (*h)(u32) = svc_test_exit_hook) {
        h(0);
        c->x[0] = 0;
        return;
    }
    plat_exit(0);
}

void get_info(Cpu* c, u32 imm, u64 pc)
{
    u32 id = (u32)c->x[1];
    u64 v = 0;
    if (mem_info(id, &v)) {  // the address space's regions and sizes
        c->x[0] = 0;
        c->x[1] = v;
        return;
    }
    switch (id) {
    case 0: v = 0x3F; break;
    case 1: v = 0xFFFFFFFF0000000ull; break;
    case 8:
    case 10: v = 0; break;
    case 11:
        if (!plat_random(&v, sizeof v))
            rt_fatal("GetInfo 11: no random bytes from the system");
        break;
    case 18: v = kProgramId; break;
    case 20: {
        u64 p = __atomic_load_n(&g_info20, __ATOMIC_ACQUIRE);
        if (!p) {
            u64 mine = (u64)kern_region_alloc(4096, 4096);
            if (!mine)
                rt_fatal("kernel: thread allocation");
            u64 zero = 0;
            // Several threads may get here at once, and one page wins. A failed exchange leaves
            // the winner's address in zero, and the loser frees its own page, so every caller gets
            // the same one.
            if (__atomic_compare_exchange_n(&g_info20, &zero, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                p = mine;
            else
                p = zero, kern_region_free((void*)mine, 4096);
        }
        v = p;
        break;
    }
    case 23: v = 1; break;
    default: {
        char why[64];
        snprintf(why, sizeof why, "GetInfo id %u (handle %#x, sub id %#llx)", id, (u32)c->x[2],
                 (unsigned long long)c->x[3]);
        svc_fatal(c, imm, pc, why);
    }
    }
    c->x[0] = 0;
    c->x[1] = v;
}

void svc_break(Cpu* c, u32 imm, u64 pc)
{
    u64 reason = c->x[0];
    u32 word = 0;
    // The guest is breaking, so its buffer is probed before the read; word stays 0 when the buffer
    // is missing, short or unreadable.
    if (c->x[1] && c->x[2] >= 4 && plat_mem_readable(c->x[1], 4))
        word = *(u32*)c->x[1];
    char d[160];
    rt_log("guest Break reason %#llx result %#x at %s", (unsigned long long)reason, word,
           ldr_describe(pc, d, sizeof d));
    // A reason with bit 31 set lets the guest go on: 0x80000003 returns 0, while 3 ends the run.
    if (reason & 0x80000000ull) {
        c->x[0] = 0;
        return;
    }
    svc_fatal(c, imm, pc, "Break (the SDK aborted)");
}

void debug_output(Cpu* c, u32 imm, u64 pc)
{
    u64 n = c->x[1];
    // The length is checked first, the pointer only when there is something to print: 0 bytes
    // succeed with any pointer, and 0x10000 is the most allowed.
    if (n > 0x10000)
        svc_fatal(c, imm, pc, "debug string longer than 64 KiB");
    if (n && !kern_guest_range(c->x[0], n, false)) {
        c->x[0] = KERN_BAD_ADDR;
        return;
    }
    if (n) {
        fflush(stdout);
        rt_log_raw((const char*)c->x[0], n);
    }
    c->x[0] = 0;
}

// The thread's own SVC counters, written without a lock; the thread dump reads
// the last number as a best-effort picture (the helgrind run suppresses this
// function by name, so it stays out of line).
__attribute__((noinline)) void note_svc(RtThread* t, u32 imm)
{
    t->svcs++;
    t->dg_svc = imm;
}

void svc_body(Cpu* c, u32 imm, u64 pc)
{
    // A host thread has no record, so its SVCs share one counter, which several threads may raise
    // at once and which is therefore atomic.
    if (RtThread* t = c->thread)
        note_svc(t, imm);
    else
        __atomic_add_fetch(&g_hostless_svcs, 1, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_SVC) {
        char d[160];
        rt_log("svc %#x at %s x0=%#llx x1=%#llx x2=%#llx x3=%#llx", imm, ldr_describe(pc, d, sizeof d),
               (unsigned long long)c->x[0], (unsigned long long)c->x[1], (unsigned long long)c->x[2],
               (unsigned long long)c->x[3]);
    }
    tl_pc = pc;
    // The two serve different numbers, so their order does not matter; either answers 0 with the
    // registers untouched for a number it does not know.
    if (kern_svc(c, imm) || memory_svc(c, imm))
        return;
    switch (imm) {
    case 0x07: exit_process(c, pc); return;
    case 0x1F: case 0x21: case 0x22:
        svc_fatal(c, imm, pc, "IPC to a console service: replace its SDK call by name");
    case 0x26: svc_break(c, imm, pc); return;
    case 0x27: debug_output(c, imm, pc); return;
    case 0x29: get_info(c, imm, pc); return;
    default: svc_fatal(c, imm, pc, "not implemented");
    }
}

}  // namespace

int kern_svc(Cpu* c, u32 imm)
{
    switch (imm) {
    case 0x08: {
        u32 h = 0;
        u32 r = create_thread(c, &h);
        set0(c, r);
        if (!r)
            c->x[1] = h;
        return 1;
    }
    case 0x09: {
        kern_lock();
        RtThread* t = (RtThread*)h_peek((u32)c->x[0], KH_THREAD);
        if (t) {
            // Set under the kernel lock before the broadcast, so a thread waiting on this cv with
            // that lock sees it when it wakes.
            t->started = 1;
            plat_cond_broadcast(&t->cv);
        }
        kern_unlock();
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        return 1;
    }
    case 0x0A: {
        RtThread* t = need_thread(c, imm);
        if (t->fiber)
            fiber_exit_thread(t);
        // exit_now does not return, so control cannot run on into the next case.
        exit_now(t);
    }
    case 0x0B: sleep_or_yield(need_thread(c, imm), (s64)c->x[0]); return 1;
    case 0x0C: {
        kern_lock();
        RtThread* t = (RtThread*)h_peek((u32)c->x[1], KH_THREAD);
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        if (t)
            c->x[1] = (u64)(u32)t->prio;
        kern_unlock();
        return 1;
    }
    case 0x0D: {
        int p = (s32)(u32)c->x[1];
        if (p < 28 || p > 59) {
            set0(c, KERN_BAD_STATE);
            return 1;
        }
        kern_lock();
        RtThread* t = (RtThread*)h_peek((u32)c->x[0], KH_THREAD);
        if (t)
            t->prio = p;
        kern_unlock();
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        return 1;
    }
    case 0x0E: {
        kern_lock();
        // The handle arrives in x2, which later takes the mask, so it is read first; on a bad
        // handle x1 and x2 stay as they were.
        RtThread* t = (RtThread*)h_peek((u32)c->x[2], KH_THREAD);
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        if (t) {
            c->x[1] = (u64)(u32)t->ideal;
            c->x[2] = t->mask;
        }
        kern_unlock();
        return 1;
    }
    case 0x0F: {
        kern_lock();
        u32 r = set_core_mask(c->thread, (u32)c->x[0], (s32)(u32)c->x[1], c->x[2]);
        kern_unlock();
        set0(c, r);
        return 1;
    }
    case 0x10: {
        RtThread* t = need_thread(c, imm);
        kern_lock();
        // A thread without a core asks for one, so that the number told is one it holds; if it
        // still has none, t->core is told instead.
        if (t->cur_core < 0)
            core_take_num(t);
        c->x[0] = (u64)(t->cur_core >= 0 ? t->cur_core : t->core);
        kern_unlock();
        return 1;
    }
    case 0x11:
    case 0x12:
    case 0x17: {
        u32 h = (u32)c->x[0];
        kern_lock();
        // SignalEvent takes the writable end, ResetSignal the readable one,
        // ClearEvent either.
        Event* e = imm == 0x17 ? nullptr : (Event*)h_peek(h, KH_EVENT_W);
        if (!e && imm != 0x11)
            e = (Event*)h_peek(h, KH_EVENT_R);
        u32 r = 0;
        // A thread handle is valid but cannot be reset, which is told apart from a handle that
        // names nothing.
        if (imm == 0x17 && !e && h_peek(h, KH_THREAD)) {
            r = KERN_BAD_STATE;
        } else if (!e) {
            rt_log("kernel: event svc %#x: invalid handle %#x", imm, h);
            r = KERN_BAD_HANDLE;
        } else if (imm == 0x11) {
            e->signaled = 1;
            wake_sync_waiters();
        } else if (imm == 0x12) {
            e->signaled = 0;
        } else {
            // Test and clear in one hold of the lock: of two threads that reset a signaled event,
            // one gets KERN_OK and the other KERN_BAD_STATE.
            r = e->signaled ? KERN_OK : KERN_BAD_STATE;
            e->signaled = 0;
        }
        kern_unlock();
        set0(c, r);
        return 1;
    }
    case 0x15: {
        u64 a = c->x[1], n = c->x[2];
        // The address is judged before the size, so a range failing both gives KERN_BAD_ADDR. The
        // middle test catches overflow: 0x1000 plus 0xFFFFFFFFFFFFF000 wraps to 0.
        if ((a & 0xFFF) || a + n < a || a + n > 0x8000000000ull) {
            set0(c, KERN_BAD_ADDR);
            return 1;
        }
        if (!n || (n & 0xFFF)) {
            set0(c, KERN_BAD_SIZE);
            return 1;
        }
        // The handle owns this record and h_close releases it with free, so it must come from the
        // C heap.
        KernTransferMemory* m = (KernTransferMemory*)calloc(1, sizeof *m);
        if (!m)
            rt_fatal("svc: transfer memory allocation");
        m->addr = a;
        m->size = n;
        m->perm = (u32)c->x[3];
        c->x[1] = kern_handle_new(KH_TMEM, m);
        set0(c, 0);
        return 1;
    }
    case 0x16: {
        kern_lock();
        u32 r = h_close((u32)c->x[0]);
        kern_unlock();
        set0(c, r);
        return 1;
    }
    case 0x18: {
        RtThread* t = need_thread(c, imm);
        u64 arr = c->x[1];
        int n = (s32)(u32)c->x[2];
        // At most 64 handles, the size of hs below; zero handles are allowed, even with a null
        // array.
        if (n > 64 || n < 0 || (!arr && n > 0)) {
            set0(c, KERN_BAD_STATE);
            return 1;
        }
        if (n > 0 && !kern_guest_range(arr, (u64)n * 4, false)) {
            set0(c, KERN_BAD_ADDR);
            c->x[1] = 0;
            return 1;
        }
        // Copied before the wait: the guest may rewrite its array while the thread sleeps, and
        // wait_sync must work on a fixed list.
        u32 hs[64];
        for (int i = 0; i < n; i++)
            hs[i] = ((const u32*)arr)[i];
        u32 idx = 0;
        kern_lock();
        u32 r = wait_sync(t, hs, n, (s64)c->x[3], &idx);
        kern_unlock();
        set0(c, r);
        c->x[1] = idx;
        return 1;
    }
    case 0x19: {
        kern_lock();
        RtThread* t = (RtThread*)h_peek((u32)c->x[0], KH_THREAD);
        if (t)
            cancel_sync(t);
        kern_unlock();
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        return 1;
    }
    case 0x1A: {
        RtThread* t = need_thread(c, imm);
        if (!kern_guest_range(c->x[1], 4, false)) {
            set0(c, KERN_BAD_ADDR);
            return 1;
        }
        kern_lock();
        lock_wait(t, (u32)c->x[0], c->x[1], (u32)c->x[2]);
        kern_unlock();
        set0(c, 0);
        return 1;
    }
    case 0x1B:
        if (!kern_guest_range(c->x[0], 4, true)) {
            set0(c, KERN_BAD_ADDR);
            return 1;
        }
        kern_lock();
        lock_handoff(c->x[0]);
        kern_unlock();
        set0(c, 0);
        return 1;
    case 0x1C: {
        RtThread* t = need_thread(c, imm);
        // Both words are checked before the lock is taken, so a bad address fails before cv_wait
        // has changed anything.
        if (!kern_guest_range(c->x[0], 4, true) || !kern_guest_range(c->x[1], 4, true)) {
            set0(c, KERN_BAD_ADDR);
            return 1;
        }
        kern_lock();
        u32 r = cv_wait(t, c->x[0], c->x[1], (u32)c->x[2], (s64)c->x[3]);
        kern_unlock();
        set0(c, r);
        return 1;
    }
    case 0x1D:
        if (!kern_guest_range(c->x[0], 4, true)) {
            set0(c, KERN_BAD_ADDR);
            return 1;
        }
        kern_lock();
        cv_signal(c->x[0], (s32)(u32)c->x[1]);
        kern_unlock();
        set0(c, 0);
        return 1;
    case 0x25: {
        kern_lock();
        RtThread* t = (RtThread*)h_peek((u32)c->x[1], KH_THREAD);
        set0(c, t ? KERN_OK : KERN_BAD_HANDLE);
        if (t)
            c->x[1] = t->id;
        kern_unlock();
        return 1;
    }
    case 0x34: {
        RtThread* t = need_thread(c, imm);
        u32 type = (u32)c->x[1];
        // Type 3 takes all 64 bits of x2, the other types the low 32: 0x100000005 becomes 5.
        u64 v = type == 3 ? c->x[2] : (u32)c->x[2];
        // No kernel lock here: address waits sleep with a bucket lock (RtThread.wlock), and
        // addr_wait checks the address itself.
        set0(c, addr_wait(t, c->x[0], type, v, (s64)c->x[3]));
        return 1;
    }
    case 0x35:
        set0(c, addr_signal(c->x[0], (u32)c->x[1], (u32)c->x[2], (s32)(u32)c->x[3]));
        return 1;
    case 0x36:
        ap_sync(need_thread(c, imm));
        set0(c, 0);
        return 1;
    case 0x45: {
        Event* e = (Event*)calloc(1, sizeof(Event));
        if (!e)
            rt_fatal("kernel: event allocation");
        // One reference for each of the two handles made below; the event is freed when the last
        // one is closed.
        e->refs = 2;
        kern_lock();
        u32 w = h_new(KH_EVENT_W, e), r = h_new(KH_EVENT_R, e);
        kern_unlock();
        set0(c, 0);
        c->x[1] = w;
        c->x[2] = r;
        return 1;
    }
    default: return 0;
    }
}

void kern_svc_entry(Cpu* c, u32 imm, u64 pc)
{
    RtThread* t = c->thread;
    if (t && t->preempt)
        kern_checkpoint(c);
    if (rt_host_tracking && t) {
        // While the depth is above 0, ap_try does not redirect this thread, which may hold host
        // locks.
        t->host_depth = t->host_depth + 1;
        svc_body(c, imm, pc);
        // A fiber switch may have moved this context to another thread.
        t = c->thread;
        int d = t->host_depth - 1;
        t->host_depth = d;
        // Only the outermost call reports: an SVC made from within a host call goes from depth 2
        // to 1 and stays silent.
        if (d == 0 && t->preempt)
            kern_host_left(t);
    } else {
        svc_body(c, imm, pc);
    }
}

void kern_backtrace(Cpu* c)
{
    char d[192];
    // The link register comes first, as a leaf function may not have stored it in a frame.
    rt_logf("  lr %s\n", ldr_describe(c->x[30], d, sizeof d));
    u64 fp = c->x[29];
    for (int i = 0; i < 32 && fp && !(fp & 7) && plat_mem_readable(fp, 16); i++) {
        // An AArch64 frame record holds the caller's frame pointer, then the return address.
        u64 next = ((u64*)fp)[0], ret = ((u64*)fp)[1];
        rt_logf("  guest frame %2d: %s\n", i, ldr_describe(ret, d, sizeof d));
        // Callers lie higher on the stack, so the next record must be above this one, aligned and
        // less than 64 MiB away; a damaged chain ends here and cannot loop.
        if (next <= fp || next - fp >= 0x4000000 || (next & 7))
            break;
        fp = next;
    }
}
