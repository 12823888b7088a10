// The emulated console kernel: handles, events, guest threads on six virtual
// cores, waits and address arbitration, preemption, supervisor calls, guest
// fibers and the scheduler's diagnostics. Guest threads run on host threads;
// the kernel lock guards handles, thread lists, wait lists and core queues.
#pragma once

#include <setjmp.h>

#include "cpu/cpu.h"
#include "platform/platform.h"

struct KernFiber;

// Kernel result codes (module 1).
enum : u32 {
    KERN_OK = 0,
    KERN_BAD_SIZE = 0xCA01,
    KERN_BAD_ADDR = 0xCC01,
    KERN_BAD_STATE_MEM = 0xD401,
    KERN_BAD_CORE = 0xE201,
    KERN_BAD_HANDLE = 0xE401,
    KERN_NO_IDEAL = 0xE801,
    KERN_TIMEOUT = 0xEA01,
    KERN_CANCELLED = 0xEC01,
    KERN_OUT_OF_RANGE = 0xF001,
    KERN_BAD_STATE = 0xFA01,
    KERN_LIMIT = 0x10801,
};

// Handle kinds.
enum : int { KH_THREAD = 1, KH_EVENT_R = 2, KH_EVENT_W = 3, KH_TMEM = 5 };
constexpr u32 KERN_CUR_THREAD = 0xFFFF8000u;

// Wait kinds (RtThread.wkind) and accounting states (RtThread.st).
enum : int { KW_NONE = 0, KW_LOCK = 1, KW_CV = 2, KW_ADDR = 3, KW_SYNC = 4 };
enum : int { ST_OFF, ST_RUN, ST_CORE, ST_HOST, ST_SLEEP, ST_SYNC, ST_CV, ST_LOCK, ST_ADDR, ST_COUNT };

struct DgRel {
    u64 kick, host_end, pc, lr;
    int host, pre, prio;
    u32 h;
};

// One guest thread. preempt and host_depth come first: dispatch and the host
// entry reach them through Cpu.thread (RtThreadHead).
struct RtThread {
    volatile s32 preempt;
    volatile s32 host_depth;
    u32 handle;
    u64 id;
    u64 svcs;
    Cpu* cpu;
    Cpu* cur;
    u64 entry, arg, stack_top;
    int prio;
    int core;
    int ideal;
    u64 mask;
    int started, exited, closed, cancel, is_main;
    PlatCond cv;
    int wkind;
    int woke;
    u64 waddr, wkey;
    u32 wtag, wres;
    u64 wseq;
    RtThread* next;
    RtThread* all;
    volatile int cur_core;
    u64 cseq;
    RtThread* cnext;
    u8* tlr;
    u8* tls;
    jmp_buf exit_jmp;
    PlatFiber* base_fiber;
    KernFiber* fiber;
    KernFiber* leaving;
    int exit_pending;
    u32 tid;
    int st;
    u64 st_since;
    u64 st_ns[ST_COUNT];
    u64 nblk, npre, pre_since, cpu_last, wobj;
    u32 waker;
    u64 wake_at, grant_at;
    u64 lw_ns, lw_n, lw_max, lg_ns, lg_n, lg_max;
    u64 sl_n, sl_req, sl_act;
    u64 sp_n, sp_ho, sp_site;
    RtThread* target;
    PlatIntr* hthr;
    u64 ap_rip, ap_last;
    volatile int ap_pending;
    u32 dg_svc;
    int pins;          // dumps reading the record; it is freed only at 0
    int free_wanted;   // freed when the last pin goes
    // The bucket lock a thread sleeps with in an address wait (null otherwise).
    PlatMutex* wlock;
};
static_assert(__builtin_offsetof(RtThread, preempt) == 0);
static_assert(__builtin_offsetof(RtThread, host_depth) == 4);

struct Event {
    int signaled;
    int refs;
};

struct KernTransferMemory {
    u64 addr, size;
    u32 perm;
};

struct RtStats {
    u64 svcs, threads, host_calls;
};

// ---- clock, handles, events ------------------------------------------------
u64 kern_now_ns(void);
void kern_lock(void);
void kern_unlock(void);
u32 kern_handle_new(int kind, void* obj);
void* kern_handle_get(u32 h, int kind);
void kern_handle_close(u32 h);
int kern_thread_state(u32 h);
u32 kern_event_new(void);
u32 kern_event_readable(u32 hw);
void kern_event_signal(u32 hw);
// A binding lasts until the object's writable handle is closed (the game's
// DestroySystemEvent does it); a signal after that binds the object again,
// which only a guest thread may do.
void kern_bind_system_event(Cpu* cpu, u64 ev, int autoclear);
void kern_signal_system_event(u64 ev);
// Any thread, host threads included; takes the kernel lock, never blocks
// otherwise. Signals the object's event when it is bound and answers 1; an
// object not bound (never, or destroyed since) is left alone and answers 0.
int kern_signal_bound_system_event(u64 ev);

// ---- threads ------------------------------------------------------------------
u32 kern_main_thread(Cpu** cpu);
void kern_main_stack(u64* base, u64* size);
PlatThread* kern_guest_main_thread(void);
void kern_run_on_guest_main(void (*fn)(Cpu*));
u64 kern_threads_created(void);
extern "C" Cpu* kern_cpu(void);
RtThread* kern_self(void);
// Zeroed memory for thread records, thread-local regions, stacks and test
// blocks, from the kernel region of guest memory once mem_init has run (from
// host memory before, for probes and tests without guest memory). Free with
// the size it was allocated with.
void* kern_region_alloc(u64 size, u64 align);
void kern_region_free(void* p, u64 size);

// ---- virtual cores --------------------------------------------------------------
extern "C" int kern_core_away(void);
extern "C" void kern_core_back(int* away);
void kern_core_stats(int* held_now, int* held_max);
void kern_core_stats_reset(void);

// ---- preemption ------------------------------------------------------------------
extern "C" void kern_checkpoint(Cpu* c);
extern "C" void kern_ap_stub(void);
extern "C" u64 kern_ap_rip(void);
extern "C" void kern_ap_yield(void);
extern "C" void kern_host_left(RtThread* t);
// Counters of asynchronous preemption: interrupts sent, cores given up in the stub.
void kern_ap_counts(u64* sent, u64* given);
// Per present: every 600th frame, with interrupts on, logs the counters of
// asynchronous preemption. (Core-wait diagnostics, QELT_CORE_DIAG, are not
// in this build.)
void kern_core_diag_frame(u64 frame, u64 interval_ns);
// Tests: the translated-code range to use instead of the game-code library's;
// set before the first guest thread starts.
void kern_test_lifted_range(u64 lo, u64 hi);

// ---- supervisor calls ------------------------------------------------------------
void kern_svc_entry(Cpu* c, u32 imm, u64 pc);
int kern_svc(Cpu* c, u32 imm);
void kern_backtrace(Cpu* c);
RtStats rt_stats(void);

// ---- fibers (overrides of the SDK's fiber functions) ------------------------------
void kern_fiber_initialize(Cpu* c);
void kern_fiber_finalize(Cpu* c);
void kern_fiber_switch(Cpu* c);
void kern_fiber_current(Cpu* c);

// ---- diagnostics ------------------------------------------------------------------
void kern_acct(RtThread* t, int st);
void kern_dump_threads(void);
u32 kern_thread_tid(u32 handle);
void kern_spin_gate(Cpu* c, u64 head);
// Per present: the host priority of the guest threads' host threads under
// QELT_GUEST_PRIO (level 1 when on, 0 when off), re-applied when the mode
// changes and every 60th frame when the number of guest threads changed.
void kern_prio_frame(u64 frame);

// ---- test hooks (self-tests only) -------------------------------------------------
extern int kern_test_cv_old_order;
extern void (*kern_test_cv_hook)(void);
extern void (*svc_test_exit_hook)(u32 code);
