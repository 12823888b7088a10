// The scheduler diagnostics' entries for the other kernel files and the
// kernel's tests: the diagnostics clock, the "sched" report, the recording of
// scheduling events (crit.bin) and the counters the report shows.
#pragma once

#include "core/kernel/kern_internal.h"

// One recorded event: the record layout of crit.bin (little-endian).
struct CritEv {
    u64 ts;     // monotonic ns
    u64 obj;    // kind 0: the wait object; kind 1: 0; kind 2: the frame number
    u32 a;      // the thread's handle (kind 2: the presenting thread's, 0 on a host thread)
    u32 b;      // kind 0 and 1: the waker's handle; kind 2: 0
    u16 kind;   // CRIT_STATE, CRIT_WAKE, CRIT_FRAME
    u16 st;     // kind 0: the new state; otherwise 0
    u32 pad;
};
static_assert(sizeof(CritEv) == 32);
enum : int { CRIT_STATE = 0, CRIT_WAKE = 1, CRIT_FRAME = 2 };
constexpr u32 CRIT_CAP = 0x400000;  // events the buffer holds

// Time stamps of the diagnostics (state times, request and grant times, events).
u64 kdiag_now(void);

// Appends one event while a recording runs; nothing otherwise. Any thread.
void crit_add(int kind, u32 a, u32 b, int st, u64 obj, u64 ts);

// Per present while the trace class "sched" is on: the recording of QELT_CRIT
// and, every 120th frame, the "sched" report.
void kern_sched_report(u64 frame);

// Counters of the report (kernel lock held): a preemption request, its release
// after delay_ns, a WaitSynchronization call (blocked: it waited), a stale
// request seen at a checkpoint.
void kdiag_preempt_req(void);
void kdiag_preempt_released(u64 delay_ns);
void kdiag_wait_sync(int blocked);
void kdiag_stale(void);
// SVC 0x36 calls so far, and how many of them found the flag set.
void kern_ap_sync_counts(u64* calls, u64* flag_set);

// Core-wait diagnostics (QELT_CORE_DIAG), all with the kernel lock held.
// dg_on is read by the scheduler before each hook.
extern int dg_on;
void diag_init(void);                        // reads QELT_CORE_DIAG, once, from cores_enabled
void dg_queued(RtThread* t);                 // t starts waiting for a core
void dg_class0(RtThread* t, int worse_owner);// after core_kick: classify t's wait
void dg_kicked(RtThread* owner);             // owner is asked to give its core up
void dg_released(RtThread* owner);           // owner gives its core up
void dg_granted(RtThread* from, RtThread* to);// the core owner released goes to waiter to
void dg_done(RtThread* t);                   // t got its core after waiting
// While t waits for a core: once a wait of class "game" or "host" has lasted
// 2 ms, stops the owner it waits for through its interruption handle, reads
// its host-call depth, lets it go on unchanged and logs the sample (with the
// kernel lock let go for the line); once per wait, at most 600 per run. An
// owner found busy or not answering is tried again, less and less often, for
// about 1.5 s. Returns how long t may wait before calling again, 0 when no
// sample is pending.
u64 dg_sample(RtThread* t);
// When a thread asked to give up its core leaves its outermost host call
// (kernel lock not held). The host-call hook kern_host_left should call it.
void dg_host_left(RtThread* t);
// Per present: the counters of asynchronous preemption (every 600th frame)
// and the core-wait figures; what the present hook calls.
void kern_core_diag_present(u64 frame, u64 interval_ns);

// Core-wait samples logged so far in this run; any thread, no lock.
int kern_diag_samples(void);

// Tests only: the clock of kdiag_now (null: the kernel clock).
void kern_diag_test_clock(u64 (*now)(void));
