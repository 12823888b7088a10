// Mutex, condition, recursive mutex, once, events and the lock profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/plat_internal.h"
#include "platform/platform.h"
#include "plat_test_util.h"

namespace {

// Checks the platform locks both through their calls and by reading the raw lock word, in which
// EXCL marks a writer's hold and SLEEPER marks a thread that went to sleep waiting. The threaded
// tests hand a context on the main thread's stack to the workers as a void pointer, so they join
// those workers before reading plain results or returning. Ordering between threads comes from
// watching the word, or from short sleeps that widen a window. The profile tests work on totals
// shared by the process, which a report zeroes, so they drain old figures first or run in a child.
constexpr uint32_t EXCL = 0x80000000u, SLEEPER = 0x40000000u;

uint32_t word(PlatMutex& m) { return __atomic_load_n(&m.w, __ATOMIC_ACQUIRE); }

// Waits (bounded) until pred holds.
template <class F>
bool eventually(F pred, uint64_t ms = 5000) {
    // The deadline is in nanoseconds: 5000 ms becomes 5,000,000,000. The predicate is tried before
    // the clock, so a condition that already holds returns without sleeping.
    uint64_t end = plat_now_ns() + ms * 1000000ull;
    while (!pred()) {
        if (plat_now_ns() > end) return false;
        plat_sleep_ms(1);
    }
    return true;
}

TEST(Mutex, SleeperBitWithoutHolderAdmitsWritersButNotReaders) {
    // The word is set by hand to a state that is otherwise brief: flagged, but held by nobody. The
    // writer adds its bit and keeps the flag, giving 0xC0000000.
    PlatMutex m{SLEEPER, 0};
    EXPECT_EQ(plat_mutex_trylock_shared(&m), 0);
    EXPECT_EQ(plat_mutex_trylock(&m), 1);
    EXPECT_EQ(word(m), EXCL | SLEEPER);
    plat_mutex_unlock(&m);
    EXPECT_EQ(word(m), 0u);  // the unlock cleared the bit and woke whoever slept
    m.w = SLEEPER;
    plat_mutex_lock(&m);     // taken at once
    // Masked, because the test leaves open whether the sleeper bit survives this path.
    EXPECT_EQ(word(m) & EXCL, EXCL);
    plat_mutex_unlock(&m);
}

struct RW {
    PlatMutex m{};
    std::atomic<int> writer_in{0}, reader_in{0};
};

TEST(Mutex, WaitingWriterStopsNewReadersAndLastReaderWakesBoth) {
    RW s;
    ASSERT_TRUE(plat_mutex_trylock_shared(&s.m));
    // Two shared holds, so that the first unlock below leaves a reader in place and the second is
    // the last one.
    ASSERT_TRUE(plat_mutex_trylock_shared(&s.m));
    PlatThread* w = plat_thread_new(
        [](void* p) {
            RW* s = (RW*)p;
            plat_mutex_lock(&s->m);
            s->writer_in = 1;
            plat_mutex_unlock(&s->m);
        },
        &s, "writer");
    ASSERT_TRUE(w);
    // Waiting for the bit instead of a fixed time makes sure the writer is queued before new
    // readers are tried.
    ASSERT_TRUE(eventually([&] { return (word(s.m) & SLEEPER) != 0; })) << "the writer never went to sleep";
    EXPECT_EQ(plat_mutex_trylock_shared(&s.m), 0) << "a flagged sleeper must stop new readers";
    PlatThread* r = plat_thread_new(
        [](void* p) {
            RW* s = (RW*)p;
            plat_mutex_lock_shared(&s->m);
            s->reader_in = 1;
            plat_mutex_unlock_shared(&s->m);
        },
        &s, "reader");
    ASSERT_TRUE(r);
    // Gives the reader time to arrive and block. A slow start cannot fail the checks below, since
    // both counters would still be 0.
    plat_sleep_ms(20);
    EXPECT_EQ(s.writer_in.load(), 0);
    EXPECT_EQ(s.reader_in.load(), 0);
    plat_mutex_unlock_shared(&s.m);
    plat_sleep_ms(5);
    EXPECT_EQ(s.writer_in.load(), 0) << "one reader still holds";
    plat_mutex_unlock_shared(&s.m);
    // A thread left asleep by the last unlock, with nobody to wake it, would show up as a join
    // that does not return.
    plat_thread_join(w);
    plat_thread_join(r);
    EXPECT_EQ(s.writer_in.load(), 1);
    EXPECT_EQ(s.reader_in.load(), 1);
    EXPECT_EQ(word(s.m), 0u);
}

struct Stress {
    PlatMutex m{};
    // Plain fields guarded by m. A writer raises both in one exclusive hold, so a reader that sees
    // them differ has overlapped a writer.
    uint64_t a = 0, b = 0;
    std::atomic<int> torn{0};
};

TEST(Mutex, ExclusiveAndSharedHoldersExcludeEachOtherUnderLoad) {
    Stress s;
    std::vector<PlatThread*> ts;
    for (int i = 0; i < 8; i++) {
        ts.push_back(plat_thread_new(
            [](void* p) {
                Stress* s = (Stress*)p;
                for (int k = 0; k < 20000; k++) {
                    plat_mutex_lock(&s->m);
                    s->a++;
                    s->b++;
                    plat_mutex_unlock(&s->m);
                }
            },
            &s, "w"));
        ts.push_back(plat_thread_new(
            [](void* p) {
                Stress* s = (Stress*)p;
                for (int k = 0; k < 20000; k++) {
                    plat_mutex_lock_shared(&s->m);
                    if (s->a != s->b) s->torn++;
                    plat_mutex_unlock_shared(&s->m);
                }
            },
            &s, "r"));
    }
    for (PlatThread* t : ts) plat_thread_join(t);
    // Eight writers with 20000 rounds make 160000. The increments are not atomic, so two writers
    // inside at once could lose some and lower the sum.
    EXPECT_EQ(s.a, 8u * 20000u);
    EXPECT_EQ(s.torn.load(), 0);
    EXPECT_EQ(word(s.m), 0u);
}

TEST(RMutex, NestedHoldsTakeAndReleaseTheInnerMutexOnce) {
    PlatRMutex m{};
    for (int i = 0; i < 3; i++) plat_rmutex_lock(&m);
    // Three nested locks by one thread raise the depth to 3, while the inner word shows a single
    // exclusive hold.
    EXPECT_EQ(m.depth, 3u);
    EXPECT_EQ(m.owner, plat_thread_id());
    EXPECT_EQ(word(m.m), EXCL);
    struct Ctx {
        PlatRMutex* m;
        // Starts at -1 so that a thread that never ran is not mistaken for a refused trylock,
        // which gives 0.
        int got;
    } c{&m, -1};
    PlatThread* t = plat_thread_new([](void* p) { ((Ctx*)p)->got = plat_rmutex_trylock(((Ctx*)p)->m); }, &c, "x");
    plat_thread_join(t);
    EXPECT_EQ(c.got, 0);
    plat_rmutex_unlock(&m);
    plat_rmutex_unlock(&m);
    // After two of three unlocks the depth is 1, so the inner mutex must still be held.
    EXPECT_EQ(word(m.m), EXCL);
    plat_rmutex_unlock(&m);
    EXPECT_EQ(word(m.m), 0u);
    EXPECT_EQ(m.owner, 0u);
}

TEST(Cond, TimedWaitTimesOutAfterAtLeastItsTimeAndSignalWakes) {
    PlatMutex m{};
    PlatCond c{};
    plat_mutex_lock(&m);
    // Read before the wait begins, so the measured span covers the whole 5 ms timeout.
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(plat_cond_wait_ns(&c, &m, 5000000), 0);
    EXPECT_GE(plat_now_ns() - t0, 5000000u);
    EXPECT_EQ(word(m) & EXCL, EXCL) << "the mutex is held again after the wait";
    struct Ctx {
        PlatMutex* m;
        PlatCond* c;
        int flag;
    } x{&m, &c, 0};
    PlatThread* t = plat_thread_new(
        [](void* p) {
            Ctx* x = (Ctx*)p;
            plat_sleep_ms(10);
            // The main thread holds m from its flag test until the wait releases it, so this lock
            // cannot succeed in between and the signal cannot be lost. The waiter tests the flag
            // in a loop because a wake alone does not prove that it was set.
            plat_mutex_lock(x->m);
            x->flag = 1;
            plat_cond_signal(x->c);
            plat_mutex_unlock(x->m);
        },
        &x, "sig");
    while (!x.flag) ASSERT_EQ(plat_cond_wait_ns(&c, &m, 5000000000ull), 1);
    plat_mutex_unlock(&m);
    plat_thread_join(t);
}

TEST(Event, WaitsFollowTheResetMode) {
    struct Case {
        int manual, initially;
        uint64_t ns;
        int want, set_after;
    } cases[] = {
        {0, 0, 0, 0, 0},        // unset: times out at once
        {0, 1, 0, 1, 0},        // auto: the wait that sees it clears it
        {1, 1, 0, 1, 1},        // manual: stays set
        {0, 0, 2000000, 0, 0},  // a real timeout
    };
    for (const Case& k : cases) {
        PlatEvent e;
        plat_event_init(&e, k.manual, k.initially);
        uint64_t t0 = plat_now_ns();
        EXPECT_EQ(plat_event_wait_ns(&e, k.ns), k.want) << k.manual << k.initially << k.ns;
        uint64_t took = plat_now_ns() - t0;
        // A wait that times out must last its full time, with one nanosecond of slack: the
        // 2,000,000 ns case needs at least 1,999,999. A successful wait has no lower bound.
        EXPECT_GE(took + 1, k.want ? 0 : k.ns);
        if (k.ns == 0) EXPECT_LT(took, 50000000u) << "a zero wait must not sleep";
        EXPECT_EQ(e.set, k.set_after);
    }
}

TEST(Event, ManualSetReleasesEveryWaiter) {
    PlatEvent e;
    plat_event_init(&e, 1, 0);
    std::vector<PlatThread*> ts;
    for (int i = 0; i < 4; i++) ts.push_back(plat_thread_new([](void* p) { plat_event_wait((PlatEvent*)p); }, &e, "ev"));
    // Lets the waiters block first. One that comes late still gets through, because a manual event
    // stays set.
    plat_sleep_ms(10);
    plat_event_set(&e);
    // The bounded join turns a waiter that was not released into a failure after 5 s instead of a
    // hang.
    for (PlatThread* t : ts) EXPECT_EQ(plat_thread_join_ns(t, 5000000000ull), 1);
}

struct OnceCtx {
    PlatOnce o{};
    std::atomic<int> runs{0};
    std::atomic<int> early{0};
};

TEST(Once, RunsOnceAndNoCallerReturnsBeforeItFinished) {
    OnceCtx c;
    std::vector<PlatThread*> ts;
    for (int i = 0; i < 8; i++)
        ts.push_back(plat_thread_new(
            [](void* p) {
                OnceCtx* c = (OnceCtx*)p;
                plat_once(
                    &c->o,
                    [](void* p) {
                        // Keeps the first call running for 20 ms, so that the other threads can
                        // arrive while it is unfinished.
                        plat_sleep_ms(20);
                        ((OnceCtx*)p)->runs++;
                    },
                    c);
                // Looked at right after plat_once returns: 0 means this caller got out too early,
                // 2 or more means the function ran again.
                if (c->runs.load() != 1) c->early++;
            },
            &c, "once"));
    for (PlatThread* t : ts) plat_thread_join(t);
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_EQ(c.early.load(), 0);
    EXPECT_EQ(c.o.state, 2u);
}

// ---- Lock profile ---------------------------------------------------------------

struct Contend {
    PlatMutex* m;
};

// The main thread holds m for ms while another thread waits for it.
void contend(PlatMutex* m, int ms) {
    // Taken before the thread exists, so the waiter is bound to block. The hold time is counted
    // from the moment its sleeper bit shows, which makes its wait last at least ms.
    plat_mutex_lock(m);
    PlatThread* t = plat_thread_new(
        [](void* p) {
            plat_mutex_lock((PlatMutex*)p);
            plat_mutex_unlock((PlatMutex*)p);
        },
        m, "waiter");
    while (!(word(*m) & SLEEPER)) plat_sleep_ms(1);
    plat_sleep_ms((uint32_t)ms);
    plat_mutex_unlock(m);
    plat_thread_join(t);
}

std::vector<double> report_ms(int holds, std::string* text) {
    char buf[4096];
    int n = plat_lock_report(holds, buf, sizeof buf);
    *text = std::string(buf, (size_t)n);
    std::vector<double> v;
    // Finds the unit after each figure, then steps back to the space before the number. In a text
    // like " 22.0 ms (" the scan stops at the first 2, and atof ends at the next space.
    for (const char* p = buf; (p = strstr(p, " ms (")) != nullptr; p++) {
        const char* q = p;
        while (q > buf && q[-1] != ' ') q--;
        v.push_back(atof(q));
    }
    return v;
}

TEST(LockProfile, ReportsTheTenWorstSitesHeaviestFirstAndStartsOver) {
    plat_lock_prof_force(1);
    // One lock more than the report has room for. They all pass through the same lock calls in
    // contend, so ten entries also show that locks are told apart.
    static PlatMutex locks[11];
    std::string text;
    report_ms(0, &text);  // drop what earlier tests left
    report_ms(1, &text);
    // The holds last 2, 4 and so on up to 22 ms, so the sites have clearly different weights and
    // one of them must fall off the list.
    for (int i = 0; i < 11; i++) contend(&locks[i], 2 + 2 * i);
    std::vector<double> waits = report_ms(0, &text);
    ASSERT_EQ(waits.size(), 10u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 9) << text;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(text.rfind(" exe+", 0), 0u) << "the first entry has no separator: " << text;
    EXPECT_NE(text.find(" from exe+"), std::string::npos);
    for (size_t i = 1; i < waits.size(); i++) EXPECT_GE(waits[i - 1], waits[i]) << text;
    EXPECT_GE(waits[0], 20.0);
    std::vector<double> holds = report_ms(1, &text);
    EXPECT_EQ(holds.size(), 10u) << "every hold had a sleeper: " << text;
    EXPECT_EQ(report_ms(0, &text).size(), 0u) << "totals are zeroed by a report";
    EXPECT_EQ(plat_lock_report(0, nullptr, 0), 0);
}

TEST(LockProfile, SwitchIsReadFromTheEnvironment) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"0", false}, {"", false}, {nullptr, false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        // A child for each value keeps the environment change and the switch out of the other
        // tests. Its exit code is 1 if the report had text, and a crash gives neither 0 nor 1.
        int r = plat_test::in_child([&] {
            // Undoes a forced setting inherited from the parent, so that the variable decides.
            // This has to come before the first lock is contended.
            plat_lock_prof_force(-1);
            if (c.value)
                setenv("QELT_LOCK_PROF", c.value, 1);
            else
                unsetenv("QELT_LOCK_PROF");
            static PlatMutex m;
            contend(&m, 3);
            char buf[512];
            return plat_lock_report(0, buf, sizeof buf) > 0 ? 1 : 0;
        });
        EXPECT_EQ(r, c.on ? 1 : 0) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
