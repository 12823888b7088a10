// Threads: names, stacks, joins, background sets, priorities, the real-time
// thread with its overrun demotion, and the CPU topology from prepared sysfs trees.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/plat_internal.h"
#include "platform/platform.h"
#include "plat_test_util.h"

using plat_test::put;
using plat_test::TempDir;

namespace {

// Starts threads with chosen names, stacks, CPU sets and priorities and checks what they observe
// about themselves, then checks the CPU masks computed from small directory trees. Thread bodies
// get a struct or array by pointer and fill it in; the test reads it after the join, so plain
// fields need no lock. Tests that narrow the process's CPU set put the full one back, and those
// that touch resource limits or real-time scheduling run in a separate process. In the masks, bit
// i stands for cpu i.
struct Seen {
    char name[32];
    size_t stack;
    size_t alt;
    int alt_on;
};

// Has to run on the thread being examined, because sigaltstack reports only on its caller. With a
// null first argument it reads the setting and changes nothing.
void look(void* p) {
    Seen* s = (Seen*)p;
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &s->stack);
    pthread_attr_destroy(&a);
    stack_t ss;
    sigaltstack(nullptr, &ss);
    s->alt = ss.ss_size;
    s->alt_on = !(ss.ss_flags & SS_DISABLE);
}

// Linux keeps 15 characters of a thread name plus the terminator, so the 20-character name is cut
// and the 15-character one survives whole. A stack size of 0 asks for the default, expected to be
// at least 16 MiB.
TEST(Thread, NamesStacksAndAlternateSignalStacks) {
    struct Case {
        const char* name;
        size_t stack;
        const char* want;
        size_t min_stack;
    } cases[] = {
        {"a-twenty-char-name!!", 0, "a-twenty-char-n", 16u << 20},
        {"exactly15chars_", 1u << 20, "exactly15chars_", 1u << 20},
        {"vk replay", 256u << 20, "vk replay", 256u << 20},
    };
    for (const Case& c : cases) {
        Seen s{};
        PlatThread* t = plat_thread_new_ex(look, &s, c.name, c.stack);
        ASSERT_TRUE(t);
        EXPECT_STREQ(t->name, c.want);
        plat_thread_join(t);
        EXPECT_STREQ(s.name, c.want);
        EXPECT_GE(s.stack, c.min_stack) << "plus the static-TLS reserve, never less";
        EXPECT_EQ(s.alt, 64u << 10);
        EXPECT_EQ(s.alt_on, 1);
    }
}

// A new Linux thread starts with its creator's name. The empty name must leave that alone, so the
// inner thread reports "creator".
TEST(Thread, EmptyNameKeepsTheCreatorsName) {
    Seen s{};
    PlatThread* outer = plat_thread_new(
        [](void* p) {
            PlatThread* inner = plat_thread_new(look, p, "");
            plat_thread_join(inner);
        },
        &s, "creator");
    plat_thread_join(outer);
    EXPECT_STREQ(s.name, "creator");
}

TEST(Thread, TimedJoinSpawnAndDetach) {
    PlatEvent go;
    plat_event_init(&go, 1, 0);
    PlatThread* t = plat_thread_new([](void* p) { plat_event_wait((PlatEvent*)p); }, &go, "runs on");
    // The thread still waits for go, so 2 ms run out and the result is 0. The thread has not been
    // joined then, and the plain join below is still due.
    EXPECT_EQ(plat_thread_join_ns(t, 2000000), 0);
    plat_event_set(&go);
    plat_thread_join(t);
    PlatEvent done;
    plat_event_init(&done, 1, 0);
    // Spawning hands back no thread to join, so the body reports through an event. The 5 second
    // limit turns a body that never runs into a failure instead of a hang.
    ASSERT_EQ(plat_thread_spawn([](void* p) { plat_event_set((PlatEvent*)p); }, &done, "spawned", 64 << 10), 1);
    EXPECT_EQ(plat_event_wait_ns(&done, 5000000000ull), 1);
    // Detached after its body ended: the record is freed by the detach.
    PlatThread* q = plat_thread_new([](void*) {}, nullptr, "quick");
    // Gives the empty body time to end, so that the detach meets a finished thread.
    plat_sleep_ms(5);
    EXPECT_EQ(plat_thread_detach(q), 0);
}

// Reads the calling thread's own set, not one for the whole process, and covers cpus 0 to 63 only.
uint64_t my_mask() {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, &s)) m |= 1ull << i;
    return m;
}

struct Bg {
    PlatEvent go;
    PlatEvent ready;
    // Both counters are atomic because 257 threads raise them at the same time.
    std::atomic<int> n{0};
    std::atomic<int> narrowed{0};
    int want;
};

struct Kid {
    uint64_t mask;
    PlatEvent go;
};

// The parent goes into the background and creates a child, which waits while the process is
// narrowed to one CPU. With cpus 0 to 3 available, the process goes from 0xF to 0x1, yet the child
// must still report 0xF.
TEST(Thread, ChildOfABackgroundThreadKeepsTheStartupSet) {
    uint64_t full = my_mask();
    if (__builtin_popcountll(full) < 2) GTEST_SKIP() << "needs two CPUs";
    Kid kid{};
    plat_event_init(&kid.go, 1, 0);
    PlatThread* parent = plat_thread_new(
        [](void* p) {
            plat_thread_background();
            PlatThread* c = plat_thread_new(
                [](void* p) {
                    Kid* k = (Kid*)p;
                    plat_event_wait(&k->go);
                    k->mask = my_mask();
                },
                p, "bg child");
            plat_thread_join(c);
        },
        &kid, "bg parent");
    // Lets both threads get going before the process's set is narrowed.
    plat_sleep_ms(20);
    int lowest = __builtin_ctzll(full);
    EXPECT_EQ(plat_process_affinity(1ull << lowest), 1);
    EXPECT_EQ(my_mask(), 1ull << lowest);
    plat_event_set(&kid.go);
    plat_thread_join(parent);
    EXPECT_EQ(plat_process_affinity(full), 1);
    EXPECT_EQ(kid.mask, full);
    // The call returns the set that was in force before it. The first one therefore shows that
    // full was restored, and the second puts it back again.
    EXPECT_EQ(plat_thread_affinity(nullptr, 1ull << lowest), full);
    EXPECT_EQ(plat_thread_affinity(nullptr, full), 1ull << lowest);
}

TEST(Thread, TheRegistryHolds256BackgroundThreads) {
    uint64_t full = my_mask();
    if (__builtin_popcountll(full) < 2) GTEST_SKIP() << "needs two CPUs";
    Bg b;
    plat_event_init(&b.go, 1, 0);
    plat_event_init(&b.ready, 1, 0);
    // One more than the registry holds, so exactly one thread is left out.
    b.want = 257;
    std::vector<PlatThread*> ts;
    for (int i = 0; i < 257; i++)
        ts.push_back(plat_thread_new_ex(
            [](void* p) {
                Bg* b = (Bg*)p;
                plat_thread_background();
                // The increment returns a different value to each thread, so only the last to
                // arrive sees 257 and sets the event.
                if (++b->n == b->want) plat_event_set(&b->ready);
                plat_event_wait(&b->go);
                // Looked at after go, when the process is already down to one CPU: a single bit
                // means this thread was narrowed along with it.
                if (__builtin_popcountll(my_mask()) == 1) b->narrowed++;
            },
            &b, "bg", 64 << 10));
    ASSERT_EQ(plat_event_wait_ns(&b.ready, 10000000000ull), 1);
    EXPECT_EQ(plat_process_affinity(1ull << __builtin_ctzll(full)), 1);
    plat_event_set(&b.go);
    for (PlatThread* t : ts) plat_thread_join(t);
    EXPECT_EQ(plat_process_affinity(full), 1);
    EXPECT_EQ(b.narrowed.load(), 1) << "only the 257th follows the process's set";
}

TEST(Priority, LevelsMapToNiceValuesAndUnlistedOnesClampToTheNearest) {
    struct Case {
        int level, nice;
    } cases[] = {{-100, 19}, {-15, 19}, {-9, 19}, {-8, 4}, {-5, 4}, {-3, 4}, {-2, 4}, {-1, 2}, {0, 0},
                 {1, -2},    {2, -5},   {3, -5},  {8, -5}, {9, -10}, {15, -10}, {1000, -10}};
    // The levels with a nice value of their own are -15, -2, -1, 0, 1, 2 and 15. Level -8 is 6
    // away from -2 and 7 from -15, so it gives 4, while -9 is nearer to -15 and gives 19. In the
    // same way 8 goes to 2 and 9 to 15.
    for (const Case& c : cases) EXPECT_EQ(plat_prio_nice(c.level), c.nice) << c.level;
    struct Back {
        int nice, level;
    } back[] = {{19, -15}, {18, -2}, {4, -2}, {3, -1}, {2, -1}, {1, 0}, {0, 0}, {-1, 1}, {-2, 1}, {-3, 2}, {-5, 2}, {-6, 15}, {-20, 15}};
    // The way back takes the largest listed nice value that is not above the given one: 3 falls to
    // 2, which is level -1, and -3 falls to -5, which is level 2. Anything below -10 stays at
    // level 15.
    for (const Back& b : back) EXPECT_EQ(plat_nice_prio(b.nice), b.level) << b.nice;
}

TEST(Priority, AppliedToTheThreadAndReadBack) {
    int got[3] = {};
    PlatThread* t = plat_thread_new(
        [](void* p) {
            int* g = (int*)p;
            plat_thread_priority(-1);
            g[0] = plat_thread_priority_get();
            // Going from nice 2 to -10 raises the priority, which Linux allows only with the
            // privilege or a suitable RLIMIT_NICE.
            plat_thread_priority(15);
            g[1] = plat_thread_priority_get();
            plat_thread_priority(3);  // clamped to 2: nice -5
            g[2] = getpriority(PRIO_PROCESS, 0);
        },
        got, "prio");
    plat_thread_join(t);
    EXPECT_EQ(got[0], -1);
    EXPECT_EQ(got[1], 15);
    EXPECT_EQ(got[2], -5);
}

TEST(Priority, NothingChangesWhereNiceValuesOfZeroOrBelowAreForbidden) {
    // A privileged process is not bound by RLIMIT_NICE, so the limit of 0 only takes effect under
    // an ordinary user.
    int r = plat_test::as_nobody([] {
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_NICE, &rl);
        plat_thread_priority(-15);  // would only lower it, yet is not applied either
        return getpriority(PRIO_PROCESS, 0);
    });
    EXPECT_EQ(r, 0);
}

// Each failed step returns its own number, so the value of r tells which one it was.
TEST(Realtime, OneThreadAtATime) {
    int r = plat_test::in_child([] {
        struct Ctx {
            int second;
            int policy;
        } c{-1, -1};
        if (plat_thread_realtime() != 1) return 2;
        PlatThread* t = plat_thread_new(
            [](void* p) {
                Ctx* c = (Ctx*)p;
                c->second = plat_thread_realtime();
                c->policy = sched_getscheduler(0);
            },
            &c, "second");
        plat_thread_join(t);
        if (c.second != 0 || c.policy != SCHED_OTHER) return 3;
        struct rlimit rl;
        getrlimit(RLIMIT_RTTIME, &rl);
        // RLIMIT_RTTIME counts microseconds, so 100000 is 100 ms. The kernel sends SIGXCPU at the
        // soft limit and kills at the hard one, so the hard limit must be higher to leave time for
        // the demotion.
        if (rl.rlim_cur != 100000 || rl.rlim_max <= rl.rlim_cur) return 4;
        plat_thread_realtime_end();
        t = plat_thread_new([](void* p) { ((Ctx*)p)->second = plat_thread_realtime(); }, &c, "third");
        plat_thread_join(t);
        // The second thread left 0 here, so a 1 can only come from the third, once the first has
        // given up its place.
        return c.second == 1 ? 0 : 5;
    });
    EXPECT_EQ(r, 0);
}

TEST(Realtime, SpinningThreadIsDemotedAfter100msAndTheProcessLives) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int r = plat_test::in_child(
        [&] {
            // Sends the child's standard error into the pipe, where the parent reads the demotion
            // message.
            dup2(fds[1], 2);
            struct Ctx {
                int got, demoted;
            } c{0, 0};
            PlatThread* t = plat_thread_new(
                [](void* p) {
                    Ctx* c = (Ctx*)p;
                    c->got = plat_thread_realtime();
                    // Ends the spin after 3 seconds if no demotion comes. Nothing in the loop
                    // sleeps, since a blocking call would start the kernel's count afresh.
                    uint64_t end = plat_now_ns() + 3000000000ull;
                    while (plat_now_ns() < end)
                        if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER) {
                            c->demoted = 1;
                            break;
                        }
                },
                &c, "rt spin");
            plat_thread_join(t);
            if (c.got != 1) return 2;
            if (!c.demoted) return 3;
            return plat_thread_realtime() == 0 ? 0 : 4;  // refused for the rest of the run
        },
        15);
    // With the parent's write end closed, the read returns 0 instead of blocking when the child
    // wrote nothing.
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(r, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "platform: a real-time thread ran 100 ms without sleeping: back to normal priority\n");
}

// ---- Topology ------------------------------------------------------------------------

struct Cpu {
    // A negative core leaves the core_id file out.
    int core, pkg;
    long freq;  // 0: no cpufreq folder
};

// A cpu's number is its position in the list. The tree lies inside d, so the returned path is of
// use only while d exists.
std::string sysfs(const TempDir& d, const std::vector<Cpu>& cpus) {
    std::string root = d / "cpu";
    for (size_t i = 0; i < cpus.size(); i++) {
        std::string c = root + "/cpu" + std::to_string(i);
        plat_file_mkdir_p((c + "/topology").c_str());
        if (cpus[i].core >= 0) put(c + "/topology/core_id", std::to_string(cpus[i].core) + "\n");
        put(c + "/topology/physical_package_id", std::to_string(cpus[i].pkg) + "\n");
        if (cpus[i].freq) {
            plat_file_mkdir_p((c + "/cpufreq").c_str());
            put(c + "/cpufreq/cpuinfo_max_freq", std::to_string(cpus[i].freq) + "\n");
        }
    }
    return root;
}

TEST(Topology, FrequencyTiers) {
    struct Case {
        const char* what;
        std::vector<Cpu> cpus;
        uint64_t fast, slow;
    } cases[] = {
        {"three tiers", {{0, 0, 5000000}, {1, 0, 5000000}, {2, 0, 4600000}, {3, 0, 4500000}, {4, 0, 4000000},
                         {5, 0, 4000000}, {6, 0, 2000000}, {7, 0, 2000000}}, 0x0F, 0xC0},
        {"two tiers", {{0, 0, 5000000}, {1, 0, 5000000}, {2, 0, 3000000}, {3, 0, 3000000}}, 0x3, 0},
        {"one frequency", {{0, 0, 3000000}, {1, 0, 3000000}, {2, 0, 3000000}}, 0x7, 0},
        {"no cpufreq", {{0, 0, 0}, {1, 0, 0}}, 0x3, 0},
        {"one unreadable", {{0, 0, 5000000}, {1, 0, 0}, {2, 0, 1000000}}, 0x7, 0},
    };
    for (const Case& c : cases) {
        TempDir d;
        std::string root = sysfs(d, c.cpus);
        // One bit per listed cpu: 8 cpus give 0xFF.
        uint64_t allowed = (1ull << c.cpus.size()) - 1;
        // In the first case 4.5 GHz, 90% of the top, still counts as fast, while 4.0 GHz is
        // neither fast nor slow, so bits 4 and 5 are in neither mask. One cpu without a frequency
        // makes all allowed cpus fast and none slow.
        EXPECT_EQ(topo_fast(root.c_str(), allowed), c.fast) << c.what;
        EXPECT_EQ(topo_slow(root.c_str(), allowed), c.slow) << c.what;
        EXPECT_EQ(topo_fast(root.c_str(), 0), 0u) << "unreadable allowed set";
    }
}

TEST(Topology, CoresSiblingsAndLevel3Groups) {
    TempDir d;
    // Two packages of two cores with two threads each; cpu 7 tells no core id.
    std::string root = sysfs(d, {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}});
    uint64_t all = 0, first = 0;
    // The cores are {0,2}, {1,3}, {4,6}, {5} and {7}. The first mask holds the lowest cpu of each:
    // 0, 1, 4, 5 and 7.
    EXPECT_EQ(topo_cores(root.c_str(), 0xFF, &all, &first), 5);  // cpu 7 counts as core 7
    EXPECT_EQ(all, 0xFFu);
    EXPECT_EQ(first, 0x33u | 0x80u);
    // With cpus 0 and 1 not allowed, 2 and 3 become the first of their cores.
    EXPECT_EQ(topo_cores(root.c_str(), 0x0C, &all, &first), 2);
    EXPECT_EQ(first, 0x0Cu);
    EXPECT_EQ(topo_core_of(root.c_str(), 0), 0x05u);
    // Cpus 0 and 4 both have core id 0, and only the package keeps their cores apart.
    EXPECT_EQ(topo_core_of(root.c_str(), 4), 0x50u);
    EXPECT_EQ(topo_core_of(root.c_str(), 7), 0x80u);
    EXPECT_EQ(topo_core_of(root.c_str(), 64), 0u);
    struct L3 {
        const char* list;  // null: no file
        uint64_t allowed, want;
    } l3[] = {
        {"0-5,12-17\n", 0xFFFFFF, 0x3F03F},
        {"64-70\n", 0xFFFFFF, 0xFFFFFF},
        {nullptr, 0xFF, 0xFF},
        {"x\n", 0xFF, 0xFF},
        {"0-5\n", 0x0F, 0x0F},
        {"1,3,5-4,6\n", 0xFF, 0x4A},
    };
    // A list with no usable cpu gives the whole allowed set, and a usable one is cut down to it.
    // In "1,3,5-4,6" the reversed range adds nothing, leaving bits 1, 3 and 6, which is 0x4A.
    for (const L3& c : l3) {
        std::string dir = root + "/cpu3/cache/index3";
        plat_file_mkdir_p(dir.c_str());
        // Removes the list of the previous case, or the case without a file would read it.
        unlink((dir + "/shared_cpu_list").c_str());
        if (c.list) put(dir + "/shared_cpu_list", c.list);
        EXPECT_EQ(topo_l3_of(root.c_str(), c.allowed, 3), c.want) << (c.list ? c.list : "(none)");
    }
    EXPECT_EQ(topo_l3_of(root.c_str(), 0xFF, 64), 0u);
}

TEST(Topology, ThisMachine) {
    uint64_t all = 0, first = 0;
    int n = plat_cpu_cores(&all, &first);
    EXPECT_GE(n, 1);
    EXPECT_LE((uint32_t)n, plat_cpu_count());
    // The mask has 64 bits, so on a larger machine it holds fewer cpus than the count.
    EXPECT_EQ((uint32_t)__builtin_popcountll(all), std::min<uint32_t>(plat_cpu_count(), 64));
    EXPECT_EQ(first & ~all, 0u);
    EXPECT_EQ(plat_cpu_fast() & ~all, 0u);
}

TEST(Thread, CpuTimesAndExecPreparation) {
    uint64_t a = plat_self_cpu_ns();
    // Volatile keeps the compiler from dropping the loop, which is there to use up CPU time.
    volatile uint64_t x = 0;
    for (int i = 0; i < 3000000; i++) x = x + (uint64_t)i;
    EXPECT_GT(plat_self_cpu_ns(), a);
    EXPECT_GT(plat_thread_cpu_ns(plat_thread_id()), 0u);
    // Larger than any thread id Linux hands out, so it names no thread and the time is 0.
    EXPECT_EQ(plat_thread_cpu_ns(0x7FFFFFF0u), 0u);
    int fd = open("/dev/null", O_RDONLY);
    // Must not be a standard stream, because descriptor 2 is expected to stay open across the
    // exec.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    plat_exec_fresh();
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "opened after start: closed by the exec";
    EXPECT_EQ(fcntl(2, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

}  // namespace
