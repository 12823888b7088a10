// Clocks and the three sleeps: lower bounds always, upper bounds loosely.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include "platform/platform.h"

namespace {

// Checks that the clock counts nanoseconds and does not run backwards, that each sleep lasts at
// least as long as asked even when signals arrive, and that timer slack passes to child threads.
// Durations are measured with plat_now_ns, the clock under test, so its ordering underlies the
// other checks. The signal and slack tests use helper threads that are joined before their results
// or the restored handler matter.
TEST(Clock, MonotonicNanoseconds) {
    EXPECT_EQ(plat_counter_hz(), 1000000000u);
    uint64_t a = plat_now_ns(), b = plat_now_ns(), c = plat_counter();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
}

TEST(Sleep, EachKindSleepsAtLeastItsTime) {
    struct Case {
        const char* what;
        uint64_t ns;
        int kind;
    } cases[] = {{"precise 50 us (yields only)", 50000, 0}, {"precise 1 ms", 1000000, 0},
                 {"until +150 us", 150000, 1},             {"until +2 ms", 2000000, 1},
                 {"wait 1 ms", 1000000, 2},                 {"sleep_ms 2", 2000000, 3}};
    for (const Case& c : cases) {
        uint64_t t0 = plat_now_ns();
        switch (c.kind) {
        case 0: plat_sleep_ns(c.ns); break;
        case 1: plat_sleep_until_ns(t0 + c.ns); break;
        case 2: plat_wait_ns(c.ns); break;
        default: plat_sleep_ms((uint32_t)(c.ns / 1000000)); break;
        }
        uint64_t took = plat_now_ns() - t0;
        EXPECT_GE(took, c.ns) << c.what;
        // The 200 ms of room is for a busy machine; only the lower bound is strict.
        EXPECT_LT(took, c.ns + 200000000u) << c.what;
    }
    uint64_t t0 = plat_now_ns();
    plat_sleep_until_ns(t0 - 1000);
    EXPECT_LT(plat_now_ns() - t0, 50000000u) << "a past deadline returns at once";
}

void on_usr1(int) {}

TEST(Sleep, SignalsDoNotCutAWaitShort) {
    struct sigaction sa{}, old{};
    sa.sa_handler = on_usr1;  // no SA_RESTART: nanosleep is interrupted
    sigaction(SIGUSR1, &sa, &old);
    pthread_t me = pthread_self();
    PlatThread* t = plat_thread_new(
        [](void* p) {
            // Five signals about 3 ms apart arrive within roughly 15 ms, inside the 30 ms wait, so
            // it has to resume with the remaining time more than once.
            for (int i = 0; i < 5; i++) {
                plat_sleep_ms(3);
                pthread_kill(*(pthread_t*)p, SIGUSR1);
            }
        },
        &me, "poker");
    uint64_t t0 = plat_now_ns();
    plat_wait_ns(30000000);
    EXPECT_GE(plat_now_ns() - t0, 30000000u);
    plat_thread_join(t);
    t0 = plat_now_ns();
    t = plat_thread_new(
        [](void* p) {
            plat_sleep_ms(2);
            pthread_kill(*(pthread_t*)p, SIGUSR1);
        },
        &me, "poker");
    plat_sleep_ns(10000000);
    EXPECT_GE(plat_now_ns() - t0, 10000000u);
    plat_thread_join(t);
    // Restored only after the join, since a late SIGUSR1 under the default action would end the
    // process.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Clock, TimerSlackIsSetForTheThreadAndInherited) {
    unsigned long got[2] = {};
    PlatThread* t = plat_thread_new(
        [](void* p) {
            unsigned long* g = (unsigned long*)p;
            plat_timer_1ms();
            // Slack belongs to each thread, so it is read on the thread that set it.
            g[0] = (unsigned long)prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
            PlatThread* c = plat_thread_new(
                [](void* p) { ((unsigned long*)p)[1] = (unsigned long)prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }, p,
                "child");
            plat_thread_join(c);
        },
        got, "slack");
    plat_thread_join(t);
    EXPECT_EQ(got[0], 1000u);
    // The child never calls plat_timer_1ms: Linux gives a new thread its creator's slack, here
    // 1000 ns.
    EXPECT_EQ(got[1], 1000u);
}

}  // namespace
