// Thread interrupts: stop, report, hold and resume, also in system calls,
// with one stopper at a time and a bounded wait for a thread that can't answer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <setjmp.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "platform/platform.h"

namespace {

struct Target {
    PlatIntr* intr = nullptr;
    std::atomic<int> ready{0}, stop{0}, landed{0};
    std::atomic<uint64_t> spins{0};
    int pipe_rd = -1;
    char got = 0;
    int block_signal = 0;
    int busy = 0;
    uintptr_t stack_lo = 0, stack_hi = 0;
};

jmp_buf landing_jb;
extern "C" void landing_c() { longjmp(landing_jb, 1); }
// Where a resumed thread is sent: an aligned stack for the C side.
asm(".text\n.globl intr_landing\nintr_landing:\n andq $-16, %rsp\n call landing_c\n ud2\n");
extern "C" void intr_landing();

// A napping target (the default) sleeps between its counts: the stop's signal
// wakes it and the scheduler runs it at once, also on a busy machine. A busy
// one competes for its processor all the time, and on a loaded machine may be
// kept off it through every try of a stopper.
__attribute__((noinline)) void spin(Target* t) {
    while (!t->stop.load(std::memory_order_relaxed)) {
        t->spins.fetch_add(1, std::memory_order_relaxed);
        if (!t->busy) {
            struct timespec nap = {0, 50000};
            nanosleep(&nap, nullptr);
        }
    }
}

void body(void* p) {
    Target* t = (Target*)p;
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    void* lo;
    size_t sz;
    pthread_attr_getstack(&a, &lo, &sz);
    pthread_attr_destroy(&a);
    t->stack_lo = (uintptr_t)lo;
    t->stack_hi = (uintptr_t)lo + sz;
    if (t->block_signal) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGRTMIN + 4);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    t->intr = plat_intr_self();
    if (t->pipe_rd >= 0) {
        t->ready = 1;
        ssize_t n = read(t->pipe_rd, &t->got, 1);
        (void)n;
    } else if (setjmp(landing_jb) == 0) {
        // Ready only now: a stop that sends the thread to the landing needs
        // this jump buffer, not one an earlier target left.
        t->ready = 1;
        spin(t);
    } else {
        t->landed = 1;
    }
    if (t->block_signal) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGRTMIN + 4);
        pthread_sigmask(SIG_UNBLOCK, &s, nullptr);  // the pending stop finds state 0 and returns
        spin(t);
    }
    plat_intr_free(t->intr);
}

// The first delivery to a thread may miss the 200 µs bound (its handler pages
// are touched for the first time): callers retry, as the preemption code does.
int stop_retry(PlatIntr* t, uint64_t* rip, uint64_t* rsp) {
    for (int i = 0; i < 50; i++) {
        if (plat_intr_stop(t, rip, rsp)) return 1;
        plat_sleep_ms(1);
    }
    return 0;
}

PlatThread* start(Target* t) {
    PlatThread* th = plat_thread_new(body, t, "intr target");
    while (!t->ready) plat_yield();
    return th;
}

// Stops the target started as th; when it never answers, ends and joins it.
bool hold(Target* t, PlatThread* th, uint64_t* rip, uint64_t* rsp) {
    if (stop_retry(t->intr, rip, rsp)) return true;
    t->stop = 1;
    plat_thread_join(th);
    return false;
}

TEST(Interrupt, StopReportsWhereTheThreadIsAndResumeLetsItGoOn) {
    Target t;
    PlatThread* th = start(&t);
    uint64_t rip = 0, rsp = 0;
    ASSERT_TRUE(hold(&t, th, &rip, &rsp)) << "the thread never answered";
    EXPECT_NE(rip, 0u);
    EXPECT_GE(rsp, t.stack_lo);
    EXPECT_LT(rsp, t.stack_hi);
    uint64_t held = t.spins.load();
    plat_sleep_ms(5);
    EXPECT_EQ(t.spins.load(), held) << "a held thread does not run";
    EXPECT_EQ(plat_intr_resume(t.intr, 0), 1);
    while (t.spins.load() == held) plat_yield();
    t.stop = 1;
    plat_thread_join(th);
    EXPECT_EQ(t.landed.load(), 0);
}

TEST(Interrupt, ResumeElsewhereMovesTheInstructionPointer) {
    Target t;
    PlatThread* th = start(&t);
    uint64_t rip, rsp;
    ASSERT_TRUE(hold(&t, th, &rip, &rsp)) << "the thread never answered";
    plat_intr_resume(t.intr, (uint64_t)(uintptr_t)&intr_landing);
    ASSERT_EQ(plat_thread_join_ns(th, 5000000000ull), 1);
    EXPECT_EQ(t.landed.load(), 1);
}

// The stopper and a running target on one processor: the target can answer
// only while the stopper lets the processor go, and held it must let it go
// for the stopper to resume it. A busy machine puts them together this way.
TEST(Interrupt, TargetOnTheStoppersOwnProcessorAnswers) {
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    ASSERT_LT(cpu, 64);
    uint64_t one = 1ull << cpu;
    uint64_t before = plat_thread_affinity(nullptr, one);
    ASSERT_NE(before, 0u);
    Target t;
    t.busy = 1;
    PlatThread* th = start(&t);  // inherits the one processor
    uint64_t rip, rsp;
    int held = stop_retry(t.intr, &rip, &rsp);
    if (held) plat_intr_resume(t.intr, 0);
    uint64_t spins = t.spins.load();
    while (held && t.spins.load() == spins) plat_yield();
    t.stop = 1;
    plat_thread_join(th);
    plat_thread_affinity(nullptr, before);
    EXPECT_EQ(held, 1) << "a target on the stopper's processor never answered";
}

TEST(Interrupt, ThreadBlockedInASystemCallAnswersAndTheCallResumes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Target t;
    t.pipe_rd = fds[0];
    PlatThread* th = start(&t);
    plat_sleep_ms(10);
    uint64_t rip, rsp;
    EXPECT_EQ(stop_retry(t.intr, &rip, &rsp), 1);
    plat_intr_resume(t.intr, 0);
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    plat_thread_join(th);
    EXPECT_EQ(t.got, 'z');
    close(fds[0]);
    close(fds[1]);
}

struct Race {
    PlatIntr* target;
    std::atomic<int> go{0}, returned{0}, wins{0}, losses{0};
};

// Two stoppers let go at once; a winner holds the target until the other has
// returned (at most a second), then resumes it.
void race(PlatIntr* target, int* wins, int* losses) {
    Race r;
    r.target = target;
    auto stopper = [](void* p) {
        Race* r = (Race*)p;
        while (!r->go) {
        }
        uint64_t rip, rsp;
        if (plat_intr_stop(r->target, &rip, &rsp)) {
            r->wins++;
            uint64_t t0 = plat_now_ns();
            while (r->returned.load() == 0 && plat_now_ns() - t0 < 1000000000ull) {
            }
            plat_intr_resume(r->target, 0);
        } else {
            r->losses++;
            r->returned++;
        }
    };
    PlatThread* a = plat_thread_new(stopper, &r, "stop a");
    PlatThread* b = plat_thread_new(stopper, &r, "stop b");
    r.go = 1;
    plat_thread_join(a);
    plat_thread_join(b);
    *wins = r.wins.load();
    *losses = r.losses.load();
}

TEST(Interrupt, OnlyOneStopAtATime) {
    Target t;
    PlatThread* th = start(&t);
    uint64_t rip, rsp;
    ASSERT_TRUE(hold(&t, th, &rip, &rsp)) << "the thread never answered";
    // Held by this thread: both others get 0, and the thread stays held.
    int wins = -1, losses = -1;
    race(t.intr, &wins, &losses);
    EXPECT_EQ(wins, 0);
    EXPECT_EQ(losses, 2);
    EXPECT_EQ(t.intr->state, 2u);
    plat_intr_resume(t.intr, 0);
    // Running: never two holders at once. Whether the stopper that sent the
    // signal hears back within the bound is the machine's affair.
    for (int round = 0; round < 20; round++) {
        race(t.intr, &wins, &losses);
        EXPECT_LE(wins, 1) << "round " << round;
        EXPECT_EQ(wins + losses, 2) << "round " << round;
        plat_sleep_ms(1);
    }
    t.stop = 1;
    plat_thread_join(th);
}

TEST(Interrupt, ThreadThatCannotAnswerGivesZeroWithinTheBound) {
    Target t;
    t.block_signal = 1;
    PlatThread* th = start(&t);
    uint64_t rip, rsp, t0 = plat_now_ns();
    EXPECT_EQ(plat_intr_stop(t.intr, &rip, &rsp), 0);
    EXPECT_LT(plat_now_ns() - t0, 100000000u);
    EXPECT_EQ(t.intr->state, 0u);
    t.stop = 1;
    plat_thread_join(th);  // the late signal found nothing to do
}

}  // namespace
