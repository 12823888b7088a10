// Host fibers: switching keeps the callee-saved registers and the two control
// words, a new fiber starts clean and aligned, and its guard page faults.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include <sys/mman.h>
#include <sys/prctl.h>
#ifndef PR_SET_VMA
// Fallbacks for system headers that lack these names. The values are the kernel's own, so the
// naming probe in the last test builds either way.
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

#include "platform/platform.h"

// Has external linkage and is read by a wrapper that takes no arguments, so the assembly below
// needs only a plain call. It must be set before switch_keeps_regs runs.
PlatFiber* fiber_other;
extern "C" void switch_to_other(void) { plat_fiber_switch(fiber_other); }

namespace {

// The test thread's own fiber. Each test that uses it sets it before the first switch, because
// first_run and clobber get back only by switching to it.
PlatFiber* home;

// Filled in on the new fiber and read by the test after the switch back. Both fibers run on one
// thread, so no locking is needed.
struct Start {
    uint32_t mxcsr;
    uint16_t fcw;
    uint64_t caller_rsp;
    void* arg;
    int steps;
};

extern "C" uint64_t rsp_at_call(void);
// Returns the stack pointer of its caller at the call (before the return address
// was pushed): 16-byte aligned when the caller's frame follows the ABI.
asm(".text\n.globl rsp_at_call\nrsp_at_call:\n leaq 8(%rsp), %rax\n ret\n");

// Reads both control words before doing anything else, so they show the state the fiber was
// started with.
void first_run(void* arg) {
    Start* s = (Start*)arg;
    uint32_t m;
    uint16_t c;
    asm volatile("stmxcsr %0" : "=m"(m));
    asm volatile("fnstcw %0" : "=m"(c));
    s->mxcsr = m;
    s->fcw = c;
    s->caller_rsp = rsp_at_call();
    s->arg = arg;
    // Later switches resume after plat_fiber_switch, inside the loop: the code above runs once,
    // and steps counts how often the fiber was entered.
    for (;;) {
        s->steps++;
        plat_fiber_switch(home);
    }
}

TEST(Fiber, NewFiberStartsCleanAndTheCallerKeepsItsControlWords) {
    home = plat_fiber_self();
    Start s{};
    PlatFiber* f = plat_fiber_new(256 << 10, first_run, &s);
    ASSERT_TRUE(f);
    // 0x9FC0 is the default 0x1F80 plus 0x8000 and 0x40. Like 0x027F below it differs from the
    // start value but keeps exceptions masked, so nothing traps while it is loaded.
    uint32_t mx = 0x9FC0, mx_back;  // flush-to-zero and denormals-are-zero on
    uint16_t cw = 0x027F, cw_back;  // double precision
    uint32_t mx_saved;
    uint16_t cw_saved;
    asm volatile("stmxcsr %0" : "=m"(mx_saved));
    asm volatile("fnstcw %0" : "=m"(cw_saved));
    asm volatile("ldmxcsr %0" ::"m"(mx));
    asm volatile("fldcw %0" ::"m"(cw));
    plat_fiber_switch(f);
    // Read straight after the switch, then the saved words go back in before the checks run under
    // the test's odd rounding and precision state.
    asm volatile("stmxcsr %0" : "=m"(mx_back));
    asm volatile("fnstcw %0" : "=m"(cw_back));
    asm volatile("ldmxcsr %0" ::"m"(mx_saved));
    asm volatile("fldcw %0" ::"m"(cw_saved));
    EXPECT_EQ(s.mxcsr, 0x1F80u);
    EXPECT_EQ(s.fcw, 0x037Fu);
    EXPECT_EQ(s.caller_rsp % 16, 0u);
    EXPECT_EQ(s.arg, &s);
    EXPECT_EQ(mx_back, mx);
    EXPECT_EQ(cw_back, cw);
    // One switch above and five here make the six steps.
    for (int i = 0; i < 5; i++) plat_fiber_switch(f);
    EXPECT_EQ(s.steps, 6);
    plat_fiber_free(f);
    plat_fiber_unself();
}

// Sets rbx, rbp and r12-r15 to known values, switches to `other` and back, and
// returns a bit per register that came back changed.
extern "C" uint64_t switch_keeps_regs(void);
// The return address, six pushes and the extra 8 bytes make 64, so the stack is 16-byte aligned at
// the call. Each register has its own pattern, so swapped registers show too. rax is cleared only
// after the call, which may change it. If r12 and r14 came back wrong, the result would be 4 + 16
// = 20.
asm(R"(
.text
.globl switch_keeps_regs
switch_keeps_regs:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    call switch_to_other@PLT
    xorl %eax, %eax
    movabsq $0x1111111111111111, %rcx
    cmpq %rcx, %rbx
    je 1f
    orq $1, %rax
1:  movabsq $0x2222222222222222, %rcx
    cmpq %rcx, %rbp
    je 1f
    orq $2, %rax
1:  movabsq $0x3333333333333333, %rcx
    cmpq %rcx, %r12
    je 1f
    orq $4, %rax
1:  movabsq $0x4444444444444444, %rcx
    cmpq %rcx, %r13
    je 1f
    orq $8, %rax
1:  movabsq $0x5555555555555555, %rcx
    cmpq %rcx, %r14
    je 1f
    orq $16, %rax
1:  movabsq $0x6666666666666666, %rcx
    cmpq %rcx, %r15
    je 1f
    orq $32, %rax
1:  addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
)");

void clobber(void*) {
    for (;;) {
        asm volatile("movq $-1, %%rbx\n movq $-1, %%r12\n movq $-1, %%r13\n movq $-1, %%r14\n movq $-1, %%r15"
                     ::: "rbx", "r12", "r13", "r14", "r15");
        plat_fiber_switch(home);
    }
}

TEST(Fiber, SwitchKeepsTheCalleeSavedRegisters) {
    home = plat_fiber_self();
    fiber_other = plat_fiber_new(128 << 10, clobber, nullptr);
    ASSERT_TRUE(fiber_other);
    EXPECT_EQ(switch_keeps_regs(), 0u);
    // The first call entered a fresh fiber; this one resumes a suspended one, which takes the
    // other path through the switch.
    EXPECT_EQ(switch_keeps_regs(), 0u);
    plat_fiber_free(fiber_other);
    plat_fiber_unself();
}

struct Hop {
    PlatFiber* back;  // where the fiber returns to: changes with the thread that runs it
    int where[2];
    int n;
};
Hop hop;

void hopper(void*) {
    for (;;) {
        // The mask keeps the index at 0 or 1 however often the fiber is entered. hop.back is read
        // anew on each pass, since the second thread has another fiber to return to.
        hop.where[hop.n++ & 1] = (int)plat_thread_id();
        plat_fiber_switch(hop.back);
    }
}

TEST(Fiber, SuspendedFiberContinuesOnAnotherThread) {
    PlatFiber* f = plat_fiber_new(128 << 10, hopper, nullptr);
    ASSERT_TRUE(f);
    int tids[2];
    for (int i = 0; i < 2; i++) {
        struct Ctx {
            PlatFiber* f;
            int tid;
        } c{f, 0};
        PlatThread* t = plat_thread_new(
            [](void* p) {
                Ctx* c = (Ctx*)p;
                hop.back = plat_fiber_self();
                c->tid = (int)plat_thread_id();
                plat_fiber_switch(c->f);
                plat_fiber_unself();
            },
            &c, "hop");
        // The join keeps c alive while the thread uses it, and the two threads never overlap, so
        // hop needs no lock.
        plat_thread_join(t);
        tids[i] = c.tid;
    }
    EXPECT_EQ(hop.n, 2);
    EXPECT_EQ(hop.where[0], tids[0]);
    EXPECT_EQ(hop.where[1], tids[1]);
    plat_fiber_free(f);
}

TEST(Fiber, StackIsNamedAndItsLowestPageFaults) {
    PlatFiber* f = plat_fiber_new(64 << 10, [](void*) {}, nullptr);
    ASSERT_TRUE(f);
    // The write happens in a child process, so the fault does not end the test run.
    EXPECT_EXIT(*(volatile char*)f->stack = 1, ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(plat_fiber_new(100, [](void*) {}, nullptr), nullptr);
    FILE* m = fopen("/proc/self/maps", "r");
    char line[512];
    bool named = false;
    while (fgets(line, sizeof line, m)) named |= strstr(line, "[anon:Qelt fiber stack]") != nullptr;
    fclose(m);
    // Kernels built without anonymous-mapping names refuse the name (EINVAL).
    void* probe = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool can_name = prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, (unsigned long)probe, 4096, (unsigned long)"probe") == 0;
    munmap(probe, 4096);
    // Freed before the skip, because GTEST_SKIP returns from the test.
    plat_fiber_free(f);
    if (!can_name) GTEST_SKIP() << "this kernel has no anonymous-mapping names (CONFIG_ANON_VMA_NAME)";
    EXPECT_TRUE(named);
}

}  // namespace
