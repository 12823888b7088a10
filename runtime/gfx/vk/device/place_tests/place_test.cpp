// Frame-chain thread placement on fabricated topologies (8 cores with 16
// threads, a hybrid of 4 two-thread fast cores and 8 slower ones, 6 cores
// without SMT, two L3 groups), the per-frame step across A/B blocks and
// thread counts, and the affinity a forced replay core really gives, read back
// from /proc.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "core/base/cfg.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_place_int.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// cpus logical CPUs; core[i] = the physical core of CPU i; l3[i] its L3
// group; fast CPUs marked in fast_mask.
PlaceTopo topo(int cpus, const int* core, const int* l3, uint64_t fast_mask, uint64_t slow_mask = 0)
{
    // All masks are built by OR, so they must start at zero. One bit stands for one CPU in a
    // 64-bit word, so cpus must not exceed 64.
    PlaceTopo t{};
    std::set<int> seen;
    for (int i = 0; i < cpus; i++) {
        t.all |= 1ull << i;
        // insert reports true only the first time a core number turns up, so first gets the
        // lowest-numbered CPU of each core: 0x00FF for eight_by_two, where CPUs 8-15 repeat cores
        // 0-7.
        if (seen.insert(core[i]).second)
            t.first |= 1ull << i;
        // Each CPU is compared with every CPU, itself included, so core_of[i] and l3_of[i] always
        // contain bit i. For CPU 7 of eight_by_two, core_of is 0x8080.
        for (int j = 0; j < cpus; j++) {
            if (core[j] == core[i])
                t.core_of[i] |= 1ull << j;
            if (l3[j] == l3[i])
                t.l3_of[i] |= 1ull << j;
        }
    }
    t.cores = (int)seen.size();
    // A fast_mask of 0 means equal cores: every CPU then counts as fast.
    t.fast = fast_mask ? fast_mask : t.all;
    t.slow = slow_mask;
    return t;
}

// 8 cores, 16 threads: CPU 15 is the sibling of CPU 7.
PlaceTopo eight_by_two()
{
    int core[16], l3[16] = {};
    for (int i = 0; i < 16; i++)
        core[i] = i % 8;
    return topo(16, core, l3, 0);
}

// 4 fast cores of 2 threads (CPUs 0-7), 8 slower cores (8-15).
PlaceTopo hybrid()
{
    int core[16], l3[16] = {};
    // CPUs 0-7 pair up on cores 0-3, and CPUs 8-15 get cores 4-11, one each, which makes 12 cores.
    // The slow mask stays 0; only the fast one is given.
    for (int i = 0; i < 16; i++)
        core[i] = i < 8 ? i / 2 : i - 4;
    return topo(16, core, l3, 0xFF);
}

PlaceTopo six_no_smt()
{
    int core[6] = {0, 1, 2, 3, 4, 5}, l3[6] = {};
    return topo(6, core, l3, 0);
}

// 16 cores, 32 threads in two L3 groups: cores 0-7 and 8-15, CPU 16 + i the
// sibling of CPU i.
PlaceTopo two_l3()
{
    int core[32], l3[32];
    for (int i = 0; i < 32; i++) {
        core[i] = i % 16;
        // Evaluated left to right: CPU 24 gives 24 % 16 = 8, then 8 / 8 = 1. Group 1 is therefore
        // CPUs 8-15 and 24-31, the mask 0xFF00FF00.
        l3[i] = i % 16 / 8;
    }
    return topo(32, core, l3, 0);
}

// Every variable a Place test sets has to be listed here, since only these are cleared around each
// test; one left out would carry its value into the next test.
const char* const kKnobs[] = {"QELT_REPLAY_CORE", "QELT_REPLAY_L3", "QELT_REPLAY_L3_SIBLING",
                              "QELT_SUBMIT_APART", "QELT_FAST_CORES", "QELT_CHAIN_FAST"};

struct Place : testing::Test {
    void SetUp() override
    {
        for (const char* k : kKnobs)
            unsetenv(k);
    }
    void TearDown() override { SetUp(); }
    // Reads the knobs again on every call, so a setenv made between two calls in one test takes
    // effect in the second. The log is overwritten, not appended to, so a test can search it for
    // the latest decision alone.
    PlaceDecision decide(const PlaceTopo& t, std::string* log = nullptr)
    {
        PlaceDecision d;
        vk_device_knobs_read();
        std::string l = capture_stderr([&] { vk_place_decide(&t, &d); });
        if (log)
            *log = l;
        return d;
    }
};

TEST_F(Place, EightCoresSixteenThreadsPutTheReplayAloneOnTheLastCore)
{
    std::string log;
    PlaceDecision d = decide(eight_by_two(), &log);
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.c, 7);
    EXPECT_EQ(d.core, 0x8080u);
    EXPECT_EQ(d.fmode, 0) << "equal cores: no fast tier";
    EXPECT_EQ(d.cmode, 0);
    EXPECT_EQ(d.lmode, 0) << "one L3 for all";
    EXPECT_NE(log.find("vk: the replay thread alone on processor 7 (the last of 8 physical cores), the others off its "
                       "core (QELT_REPLAY_CORE)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("QELT_FAST_CORES"), std::string::npos) << log;

    // The step keeps what it last applied in this state, and the same object has to be passed from
    // call to call. With these starting values the first call reports a change; the repeat below
    // with equal inputs returns 0.
    PlaceState s = {-1, -1, -1, -1, 0};
    PlaceCounts k = {2, 0, 0};
    PlaceActions a;
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    EXPECT_EQ(a.apply, 1);
    EXPECT_EQ(a.pin, 0x80u);
    // All 16 CPUs without the replay's whole core: 0xFFFF less 0x8080 is 0x7F7F. The pin is
    // narrower than the core, just CPU 7, so the sibling CPU 15 stays idle.
    EXPECT_EQ(a.process, 0x7F7Fu) << "every other thread off CPUs 7 and 15";
    EXPECT_EQ(a.submit_present, 0x7F7Fu) << "submit and present with the frame's threads";
    EXPECT_EQ(vk_place_step(&d, &s, 0, &k, &a), 0) << "nothing changed";

    // Submit and present kept on the replay's processor.
    setenv("QELT_SUBMIT_APART", "0", 1);
    d = decide(eight_by_two(), &log);
    // Starts over, so that the step under the new decision counts as a first one.
    s = {-1, -1, -1, -1, 0};
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    EXPECT_EQ(a.submit_present, 0x80u);
    EXPECT_NE(log.find("vk: vk submit and vk present on the replay's processor (QELT_SUBMIT_APART)"),
              std::string::npos)
        << log;
}

TEST_F(Place, SixCoresWithoutSmtPlaceNothing)
{
    std::string log;
    PlaceDecision d = decide(six_no_smt(), &log);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.c, -1);
    EXPECT_EQ(log, "");
    PlaceState s = {-1, -1, -1, -1, 0};
    // Non-zero counts on purpose: neither they nor the block (0 or 1) may cause an action when
    // nothing was decided.
    PlaceCounts k = {2, 4, 5};
    PlaceActions a;
    EXPECT_EQ(vk_place_step(&d, &s, 0, &k, &a), 0);
    EXPECT_EQ(vk_place_step(&d, &s, 1, &k, &a), 0);

    // Forced, it applies on six cores as well: the last one.
    setenv("QELT_REPLAY_CORE", "1", 1);
    d = decide(six_no_smt());
    EXPECT_EQ(d.c, 5);
    EXPECT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    // CPUs 0-5 are 0x3F; without CPU 5, 0x1F remains.
    EXPECT_EQ(a.process, 0x1Fu);
}

TEST_F(Place, HybridTakesTheLastSlowCoreWhenAFastOneWouldLeaveTooFewFastProcessors)
{
    std::string log;
    PlaceDecision d = decide(hybrid(), &log);
    EXPECT_EQ(d.mode, 1);
    // Taking a fast core would cost both its threads, 8 - 2 = 6 fast CPUs left where 8 are needed,
    // so the choice falls on CPU 15, which has its core to itself.
    EXPECT_EQ(d.c, 15);
    EXPECT_EQ(d.fmode, 0) << "the replay core is not fast";
    EXPECT_NE(log.find("vk: replay core: only 6 fast processors would be left besides a fast one, 8 needed: the last "
                       "physical core instead (QELT_REPLAY_CORE)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("processor 15 (the last of 12 physical cores)"), std::string::npos) << log;

    // Without the replay core the frame's threads may go on the 8 fast CPUs;
    // with the chain on the fast CPUs the rest of the process gets the others.
    setenv("QELT_REPLAY_CORE", "0", 1);
    d = decide(hybrid(), &log);
    EXPECT_EQ(d.fmode, 1);
    EXPECT_NE(log.find("vk: the frame's threads on 8 fast processors (0xff, the replay core's aside), background "
                       "work on all 16 (QELT_FAST_CORES)"),
              std::string::npos)
        << log;
    setenv("QELT_FAST_CORES", "0", 1);
    setenv("QELT_CHAIN_FAST", "1", 1);
    d = decide(hybrid(), &log);
    // The complement of the fast CPUs: 0xFFFF less 0xFF.
    EXPECT_EQ(d.crest, 0xFF00u);
    PlaceState s = {-1, -1, -1, -1, 0};
    PlaceCounts k = {2, 0, 5};
    PlaceActions a;
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    EXPECT_EQ(a.process, 0xFF00u);
    EXPECT_EQ(a.pin, 0xFFu);
    EXPECT_EQ(a.chain, 0xFFu);
    // A new chain thread, then the periodic re-application at the 300th call.
    EXPECT_EQ(vk_place_step(&d, &s, 0, &k, &a), 0);
    k.chain = 6;
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    EXPECT_EQ(a.apply, 0);
    EXPECT_EQ(a.chain, 0xFFu);
    int applied = 0;
    // i continues the count of calls made on s: three came before, so the loop makes calls 4 to
    // 300. Ending it earlier would miss the re-application.
    for (int i = 4; i <= 300; i++)
        if (vk_place_step(&d, &s, 0, &k, &a))
            applied += a.apply;
    EXPECT_EQ(applied, 1);
}

TEST_F(Place, RecordingWorkersGoOnTheReplaysL3OneCpuEachThenItsSibling)
{
    std::string log;
    PlaceDecision d = decide(two_l3(), &log);
    EXPECT_EQ(d.c, 15);
    EXPECT_EQ(d.l3, 0xFF00FF00u);
    EXPECT_NE(d.lmode, 0);
    EXPECT_NE(log.find("vk: the recording on the 8 cores of the replay thread's L3 (0xff00ff00), the rest of the "
                       "process on the other 8 (QELT_REPLAY_L3)"),
              std::string::npos)
        << log;
    PlaceState s = {-1, -1, -1, -1, 0};
    PlaceCounts k = {2, 20, 0};
    PlaceActions a;
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    ASSERT_EQ(a.place_workers, 1);
    EXPECT_EQ(a.n, 16) << "at most 16 workers";
    EXPECT_EQ(a.active, 8);
    // Workers go downwards from the CPU below the replay's: worker 0 on CPU 14, worker 6 on CPU 8.
    // With the sibling, CPU 31, for worker 7, that makes the 8 active ones.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(a.masks[i], 1ull << (14 - i)) << i;
    EXPECT_EQ(a.masks[7], 1ull << 31) << "the replay core's sibling";
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(a.masks[i], 0x00FF00FFu) << "the rest: outside the L3";
    EXPECT_EQ(a.process, 0x00FF00FFu);
    // Only a new worker count places them again; nothing else is applied.
    k.par = 21;
    // Both 20 and 21 exceed the limit of 16, so it is the changed count that triggers the placing,
    // not a different number of workers placed.
    ASSERT_EQ(vk_place_step(&d, &s, 0, &k, &a), 1);
    EXPECT_EQ(a.place_workers, 1);
    EXPECT_EQ(a.apply, 0);
}

TEST_F(Place, AReplayCoreOfAbIsPinnedOnlyInTheBBlocksAndAppliedAgainAtEachChange)
{
    setenv("QELT_REPLAY_CORE", "ab", 1);
    std::string log;
    PlaceDecision d = decide(eight_by_two(), &log);
    EXPECT_EQ(d.mode, 2);
    EXPECT_NE(log.find("the others off its core in the B blocks (QELT_REPLAY_CORE)"), std::string::npos) << log;
    PlaceState s = {-1, -1, -1, -1, 0};
    PlaceCounts k = {2, 0, 0};
    PlaceActions a;
    // The rows run in order on one state, so each expected result depends on the row before: a
    // repeated block gives 0, a switch gives 1. The masks of a row with changed 0 are not checked.
    // In an A block the replay may run on all 16 CPUs, 0xFFFF.
    struct Step {
        int ab, changed;
        uint64_t pin, submit_present;
    } steps[] = {
        {0, 1, 0xFFFF, 0xFFFF}, {0, 0, 0, 0}, {1, 1, 0x80, 0x7F7F}, {1, 0, 0, 0}, {0, 1, 0xFFFF, 0xFFFF},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.ab);
        ASSERT_EQ(vk_place_step(&d, &s, st.ab, &k, &a), st.changed);
        if (!st.changed)
            continue;
        EXPECT_EQ(a.apply, 1);
        EXPECT_EQ(a.pin, st.pin);
        EXPECT_EQ(a.submit_present, st.submit_present);
    }
}

std::string allowed_list(long tid)
{
    std::string s = read_text("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t p = s.find("Cpus_allowed_list:");
    if (p == std::string::npos)
        return "";
    size_t e = s.find('\n', p);
    // 18 is the length of "Cpus_allowed_list:". What follows is blank space and then the list,
    // such as "0-6,8-14".
    std::string v = s.substr(p + 18, e - p - 18);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
}

// Turns a kernel CPU list into a mask: "0-6,8-14" becomes 0x7F7F. An empty list gives 0, and CPUs
// from 64 up are dropped because the mask has no bit for them.
uint64_t mask_of_list(const std::string& l)
{
    uint64_t m = 0;
    const char* p = l.c_str();
    while (*p) {
        char* e;
        long a = strtol(p, &e, 10), b = a;
        if (*e == '-')
            b = strtol(e + 1, &e, 10);
        for (long c = a; c <= b && c < 64; c++)
            m |= 1ull << c;
        // Anything but a comma after a number or range ends the parse, so the loop cannot stall on
        // unexpected text.
        p = *e == ',' ? e + 1 : e + strlen(e);
    }
    return m;
}

// Shared by the test and its replay thread: the thread sets placed once its affinity is applied,
// the test sets done once it has read the masks.
struct Replay {
    PlatEvent placed, done;
    std::atomic<uint32_t> tid{0};   // set before placed is set
};

void replay_thread(void* arg)
{
    Replay* r = (Replay*)arg;
    r->tid.store(plat_thread_id(), std::memory_order_relaxed);
    vk_device_knobs_read();
    vk_replay_place(nullptr);
    plat_event_set(&r->placed);
    // The thread has to stay alive here, since its entry under /proc/self/task goes away when it
    // exits.
    plat_event_wait(&r->done);
}

TEST(PlaceAffinity, AForcedReplayCoreIsReadBackFromProc)
{
    uint64_t all = 0, first = 0;
    if (plat_cpu_cores(&all, &first) < 2)
        GTEST_SKIP() << "one physical core";
    std::string err;
    int code = run_child(
        [all] {
            setenv("QELT_REPLAY_CORE", "1", 1);
            // The fast tier and the L3 split would narrow the other threads' mask further, and the
            // check that both masks together cover all CPUs would then fail.
            setenv("QELT_FAST_CORES", "0", 1);
            setenv("QELT_REPLAY_L3", "0", 1);
            static Replay r;
            plat_event_init(&r.placed, 1, 0);
            plat_event_init(&r.done, 1, 0);
            PlatThread* t = plat_thread_new(replay_thread, &r, "vk replay");
            plat_event_wait(&r.placed);
            uint64_t rep = mask_of_list(allowed_list(r.tid.load(std::memory_order_relaxed)));
            uint64_t me = mask_of_list(allowed_list(plat_thread_id()));
            plat_event_set(&r.done);
            plat_thread_join(t);
            if (__builtin_popcountll(rep) != 1)
                return 1;
            // Exactly one bit is set at this point, which also matters because __builtin_ctzll is
            // undefined for 0.
            int c = __builtin_ctzll(rep);
            uint64_t core = plat_cpu_core_of(c) | rep;
            if (me & core)
                return 2;   // another thread on the replay's core
            // Nothing but the replay's core may be missing from this thread's mask: with 16 CPUs,
            // 0x7F7F and 0x8080 together give 0xFFFF.
            if ((me | core) != all)
                return 3;
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("vk: the replay thread alone on processor"), std::string::npos) << err;
}

}  // namespace
