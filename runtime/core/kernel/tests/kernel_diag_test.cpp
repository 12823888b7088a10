// Scheduler diagnostics driven by hand: a clock the test moves, state changes
// made through the accounting entry, and presents given by frame number. Each
// case runs in its own child (the diagnostics read their settings once).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/diag/diag.h"
#include "core/kernel/kern_diag.h"
#include "kern_fixture.h"
#include "run.h"

namespace {

// Read by every thread that changes state, moved by the test's main thread.
std::atomic<u64> g_clock;
u64 test_now() { return g_clock.load(); }

// Starts the scheduler trace on the hand-moved clock, from the kernel clock's now.
void start_sched()
{
    rt_trace |= RT_TRACE_SCHED;
    g_clock = kern_now_ns();
    kern_diag_test_clock(test_now);
}

constexpr u64 MS = 1000000ull;

// What fn wrote to standard error (the log) while it ran.
template <class F>
std::string logged(F fn)
{
    return capture_stderr(fn);
}

// Whether the log holds a line that starts with head and ends with tail.
bool has_line(const std::string& log, const std::string& head, const std::string& tail = "")
{
    size_t at = 0;
    for (;;) {
        at = log.find("[host] " + head, at);
        if (at == std::string::npos)
            return false;
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
        at = end;
    }
}

#define CHECK_LOG(log, ...)                                                       \
    do {                                                                          \
        if (!has_line(log, __VA_ARGS__)) {                                        \
            fprintf(stderr, "line missing at %s:%d: %s\nlog:\n%s\n", __FILE__, __LINE__, \
                    #__VA_ARGS__, (log).c_str());                                  \
            _exit(1);                                                             \
        }                                                                         \
    } while (0)

std::string fmt(const char* f, u64 a)
{
    char b[256];
    snprintf(b, sizeof b, f, (unsigned long long)a);
    return b;
}

constexpr u64 KEEP = ~0ull;

// Puts t into state st as the waits do: a wait's object is set before it is
// entered and stays when it ends; waker is the thread that ended the wait.
void to_state(RtThread* t, int st, u64 obj = KEEP, u32 waker = 0)
{
    kern_lock();
    if (obj != KEEP)
        t->wobj = obj;
    t->waker = waker;
    kern_acct(t, st);
    kern_unlock();
}

// ---- the "sched" report --------------------------------------------------------------

TEST(KernelDiag, SchedReportCoversTheFramesSinceTheLastOne)
{
    in_guest([](Cpu* c) {
        RtThread* me = c->thread;
        start_sched();
        to_state(me, ST_RUN);
        std::string first = logged([] { kern_sched_report(0); });
        CHECK(first.find("sched:") == std::string::npos);  // the first report only sets the time

        std::string log = logged([&] {
            g_clock += 500 * MS;
            to_state(me, ST_SYNC, 0x1234);
            g_clock += 1000 * MS;
            to_state(me, ST_RUN, KEEP, 0x55);  // the sync wait ends, woken by 0x55
            g_clock += 200 * MS;
            to_state(me, ST_HOST, 0x99);
            g_clock += 100 * MS;
            to_state(me, ST_RUN);
            g_clock += 200 * MS;
            kern_sched_report(119);  // not a multiple of 120: no report
            kern_sched_report(120);
        });
        CHECK(log.find("frame 119") == std::string::npos);
        CHECK_LOG(log, "sched: frame 120: 2.00 s, cores busy 0.45 of 6, core wait 0.00 thread-s, preempt req 0 "
                       "released 0 avg 0.00 ms max 0.00 ms, WaitSynchronization 0 calls 0 blocks, stale preempt 0");
        std::string h = fmt("%#llx", me->handle);
        CHECK_LOG(log, "sched: render " + h + " p44 m3f run 45% core 0% host 5% sleep 0% sync 50% cv 0% lock 0% addr 0% cpu ",
                  " blocks 0 preempted 0 (main)");
        CHECK_LOG(log, "sched:   " + h + " wake to run avg 0.0 us max 0 us (0), core grant to run avg 0.0 us max 0 us "
                       "(0), sleep 0 asked avg 0.0 us took avg 0.0 us");
        CHECK_LOG(log, "sched: render wait 1: sync on 0x1234, woken by 0x55: 50.0%");
        CHECK_LOG(log, "sched: render wait 2: host on exe+0x99: 5.0%");
        CHECK_LOG(log, "sched: main wait 1: sync on 0x1234, woken by 0x55: 50.0%");
        CHECK_LOG(log, "sched: main wait 2: host on exe+0x99: 5.0%");
        CHECK(log.find("wait 3:") == std::string::npos);

        // The counters start again at the report: a second interval of pure run
        // shows no trace of the first one's waits.
        log = logged([] {
            g_clock += 1000 * MS;
            kern_sched_report(240);
        });
        CHECK_LOG(log, "sched: frame 240: 1.00 s, cores busy 1.00 of 6");
        CHECK_LOG(log, "sched: render " + h + " p44 m3f run 100% core 0% host 0% sleep 0% sync 0%");
        CHECK(log.find("wait 1:") == std::string::npos);
    });
}

TEST(KernelDiag, SchedWaitTableKeepsTheFirst32WaitsAndShowsTheLongestFour)
{
    in_guest([](Cpu* c) {
        RtThread* me = c->thread;
        start_sched();
        to_state(me, ST_RUN);
        kern_sched_report(0);
        // 32 distinct waits of 1 to 32 ms, then a 33rd, the longest, that finds
        // the table full and is not charged; a repeat of wait 5 adds to its entry.
        for (u64 i = 1; i <= 33; i++) {
            to_state(me, ST_LOCK, 0x1000 + i);
            g_clock += (i == 33 ? 500 : i) * MS;
            to_state(me, ST_RUN);
        }
        to_state(me, ST_LOCK, 0x1005);
        g_clock += 40 * MS;
        to_state(me, ST_RUN);
        g_clock = g_clock + 1000 * MS;
        std::string log = logged([] { kern_sched_report(120); });
        const char* want[] = {"sched: main wait 1: lock on 0x1005: ", "sched: main wait 2: lock on 0x1020: ",
                              "sched: main wait 3: lock on 0x101f: ", "sched: main wait 4: lock on 0x101e: "};
        for (const char* w : want)
            CHECK_LOG(log, w);
        CHECK(log.find("0x1021") == std::string::npos);
        CHECK(log.find("main wait 5") == std::string::npos);
    });
}

void* report_on_host_thread(void*)
{
    kern_sched_report(240);
    return nullptr;
}

TEST(KernelDiag, SchedReportFromAHostThreadSaysSo)
{
    in_guest([](Cpu* c) {
        RtThread* me = c->thread;
        start_sched();
        to_state(me, ST_RUN);
        kern_sched_report(0);
        g_clock += 1000 * MS;
        std::string log = logged([] {
            pthread_t th;
            pthread_create(&th, nullptr, report_on_host_thread, nullptr);
            pthread_join(th, nullptr);
        });
        CHECK_LOG(log, "sched: frame 240: 1.00 s", " (render thread is not a guest thread)");
        // The guest main thread is then one of the others, not the render thread.
        CHECK_LOG(log, fmt("sched: %#llx p44 m3f run 100%", me->handle));
        CHECK(log.find("sched: render") == std::string::npos);
    });
}

TEST(KernelDiag, PresentHandsItsFrameNumberToTheSchedReport)
{
    in_guest([](Cpu* c) {
        start_sched();
        to_state(c->thread, ST_RUN);
        CHECK(cores_enabled());  // installs the kernel's present hooks
        perf_hooks.now = test_now;
        std::string log = logged([] {
            perf_present(360);
            g_clock += 1000 * MS;
            perf_present(480);
        });
        CHECK_LOG(log, "sched: frame 480: 1.00 s");
    });
}

// ---- crit.bin -------------------------------------------------------------------------

struct CritFile {
    u32 nthreads = 0, nevents = 0;
    struct Thread {
        u32 handle;
        s32 prio;
        u32 flags, tid;
    };
    std::vector<Thread> threads;
    std::vector<CritEv> events;
};

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
u64 le64(const u8* p) { return le32(p) | (u64)le32(p + 4) << 32; }

// Reads crit.bin by its byte layout; false when it does not hold exactly that.
bool read_crit(const std::string& path, CritFile* f)
{
    u64 size = 0;
    u8* b = plat_file_read(path.c_str(), &size);
    if (!b || size < 12 || memcmp(b, "CRIT", 4) != 0) {
        free(b);
        return false;
    }
    f->nthreads = le32(b + 4);
    f->nevents = le32(b + 8);
    bool ok = size == 12 + 16ull * f->nthreads + 32ull * f->nevents;
    const u8* p = b + 12;
    for (u32 i = 0; ok && i < f->nthreads; i++, p += 16)
        f->threads.push_back({le32(p), (s32)le32(p + 4), le32(p + 8), le32(p + 12)});
    for (u32 i = 0; ok && i < f->nevents; i++, p += 32) {
        CritEv e{le64(p), le64(p + 8), le32(p + 16), le32(p + 20), (u16)(p[24] | p[25] << 8),
                 (u16)(p[26] | p[27] << 8), le32(p + 28)};
        f->events.push_back(e);
    }
    free(b);
    return ok;
}

int files_in(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::string g_dir, g_out;
u64 g_frame_ts[1000];

// A second guest thread, asleep while the recording runs.
void park(Cpu* c) { svc(c, 0x0B, 300 * MS); }

TEST(KernelDiag, CritRecordsTheFrameRangeIntoItsFile)
{
    TempDir dir;
    g_dir = dir.path;
    g_out = dir.file("crit.bin");
    setenv("QELT_CRIT", "100-200", 1);
    setenv("QELT_CRIT_OUT", g_out.c_str(), 1);
    in_guest([](Cpu* c) {
        RtThread* me = c->thread;
        u32 other = spawn(c, park, 40);
        for (int i = 0; i < 1000 && !kern_thread_tid(other); i++)
            svc(c, 0x0B, 1000000);
        start_sched();
        to_state(me, ST_RUN);
        std::string log = logged([&] {
            for (u64 f = 0; f <= 250; f++) {
                g_clock += 16 * MS;
                if (f == 150) {
                    to_state(me, ST_CV, 0xABC);
                    g_clock += 1 * MS;
                    to_state(me, ST_RUN, KEEP, 0x77);
                }
                g_frame_ts[f] = g_clock;
                kern_sched_report(f);
                if (f == 200)
                    CHECK(read_text(g_out).size() > 0);  // written when the range ends
            }
        });
        CHECK_LOG(log, "crit: recording frames 100-200");
        CritFile f;
        CHECK(read_crit(g_out, &f));
        CHECK_LOG(log, fmt("crit: %llu events, ", f.nevents) + fmt("%llu threads, frames 100-200", f.nthreads));
        // Newest thread first: the parked thread, then the main (and render) thread.
        CHECK(f.nthreads == 2);
        CHECK(f.threads[0].handle == other && f.threads[0].prio == 40 && f.threads[0].flags == 0 &&
              f.threads[0].tid == kern_thread_tid(other));
        CHECK(f.threads[1].handle == me->handle && f.threads[1].prio == 44 && f.threads[1].flags == 3 &&
              f.threads[1].tid == plat_thread_id());
        u64 frame = 100;
        int states = 0;
        for (const CritEv& e : f.events) {
            CHECK(e.pad == 0);
            if (e.a == other)
                continue;  // the parked thread's own sleeps
            if (e.kind == CRIT_FRAME) {
                CHECK(e.obj == frame && e.ts == g_frame_ts[frame] && e.a == me->handle && e.b == 0 && e.st == 0);
                frame++;
            } else {
                CHECK(e.kind == CRIT_STATE && e.a == me->handle);
                CHECK(states == 0 ? (e.st == ST_CV && e.obj == 0xABC && e.b == 0 && e.ts == g_frame_ts[150] - MS)
                                  : (e.st == ST_RUN && e.obj == 0xABC && e.b == 0x77 && e.ts == g_frame_ts[150]));
                states++;
            }
        }
        CHECK(frame == 201 && states == 2);
        CHECK(files_in(g_dir) == 1);  // no temporary left beside it
        join(c, other);
    });
    unsetenv("QELT_CRIT");
    unsetenv("QELT_CRIT_OUT");
}

TEST(KernelDiag, CritStopsAtAFullBufferAndSaysSo)
{
    TempDir dir;
    g_out = dir.file("full.bin");
    setenv("QELT_CRIT", "0-2", 1);
    setenv("QELT_CRIT_OUT", g_out.c_str(), 1);
    in_guest([](Cpu* c) {
        start_sched();
        std::string log = logged([] {
            kern_sched_report(0);
            for (u32 i = 0; i < CRIT_CAP + 100; i++)
                crit_add(CRIT_WAKE, 7, 8, 0, 0, i);
            kern_sched_report(1);
            kern_sched_report(2);
        });
        CHECK_LOG(log, "crit: 4194304 events, ", ", frames 0-2 (buffer full: the last frames are incomplete)");
        CritFile f;
        CHECK(read_crit(g_out, &f) && f.nevents == CRIT_CAP);
        CHECK(f.events[0].kind == CRIT_FRAME && f.events[0].obj == 0);
        CHECK(f.events[1].kind == CRIT_WAKE && f.events[1].a == 7 && f.events[1].b == 8 && f.events[1].ts == 0);
        CHECK(f.events[CRIT_CAP - 1].kind == CRIT_WAKE && f.events[CRIT_CAP - 1].ts == CRIT_CAP - 2);
    });
    unsetenv("QELT_CRIT");
    unsetenv("QELT_CRIT_OUT");
}

// What QELT_CRIT asks for: the log line of a recording, or none, and whether
// presents at frames 0 to 9 with the world clock at frame / 2 seconds record.
s64 g_world_us = -1;
s64 world_us() { return g_world_us; }

TEST(KernelDiag, CritRangeSettings)
{
    struct Row {
        const char* value;
        const char* line;       // null: no recording
        const char* frames;     // the range of the written file's frames
    } rows[] = {
        {"2-5", "crit: recording frames 2-5", "frames 2-5"},
        {"w1.5-3", "crit: recording world seconds 1.5-3", "frames 3-7"},  // world 1.5 s at frame 3, past 3 s at 7
        {"w0-0.5", "crit: recording world seconds 0-0.5", "frames 0-2"},
        {"5-2", nullptr, nullptr},
        {"5-5", nullptr, nullptr},
        {"w3-1", nullptr, nullptr},
        {"w-1-2", nullptr, nullptr},
        {"frames", nullptr, nullptr},
    };
    for (const Row& r : rows) {
        static const Row* row;
        row = &r;
        TempDir dir;
        g_dir = dir.path;
        g_out = dir.file("crit.bin");
        setenv("QELT_CRIT", r.value, 1);
        setenv("QELT_CRIT_OUT", g_out.c_str(), 1);
        in_guest([](Cpu*) {
            start_sched();
            rt_world_us_hook = world_us;
            std::string log = logged([] {
                for (u64 f = 0; f < 10; f++) {
                    g_world_us = (s64)f * 500000;
                    kern_sched_report(f);
                }
            });
            if (!row->line) {
                if (log.find("crit:") != std::string::npos || files_in(g_dir) != 0) {
                    fprintf(stderr, "%s recorded:\n%s", row->value, log.c_str());
                    _exit(1);
                }
                return;
            }
            CHECK_LOG(log, row->line);
            CHECK_LOG(log, "crit: ", std::string(", ") + row->frames);
            CritFile f;
            CHECK(read_crit(g_out, &f));
        });
    }
    unsetenv("QELT_CRIT");
    unsetenv("QELT_CRIT_OUT");
}

// ---- core-wait diagnostics ------------------------------------------------------------

TEST(KernelDiag, CoreDiagSetting)
{
    struct Row {
        const char* value;  // null: unset
        bool on;
    } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"01", true}, {"1", true}, {"yes", true}};
    for (const Row& r : rows) {
        static bool on;
        on = r.on;
        if (r.value)
            setenv("QELT_CORE_DIAG", r.value, 1);
        else
            unsetenv("QELT_CORE_DIAG");
        in_guest([](Cpu*) {
            std::string log = logged([] {
                CHECK(cores_enabled());
                kern_core_diag_present(60, 30 * MS);  // a long frame that ends a window
            });
            // The setting is read when the first guest thread takes a core,
            // before this capture; only the presents' lines are seen here.
            CHECK(has_line(log, "core-diag: frame 60: 30.0 ms; core wait game 0.00 host 0.00 eq 0.00 nocore 0.00 ms") == on);
            CHECK(has_line(log, "core-diag: frames ") == on);
            CHECK((log.find("core-diag") != std::string::npos) == on);
        });
    }
    unsetenv("QELT_CORE_DIAG");
}

// A wait driven through the hooks by hand: W (0x10, p30) queues at 0, its
// owner O (0x20, p44) is asked at 1 ms and gives its core to W at 7 ms.
TEST(KernelDiag, CoreDiagSplitsAWaitByWhatTheOwnerDid)
{
    setenv("QELT_CORE_DIAG", "1", 1);
    in_guest([](Cpu*) {
        struct Row {
            int owner_in_host;   // at the kick
            u64 host_left_ms;    // 0: not left
            int asked;           // 0: the owner gave the core up on its own
            const char* wait;    // the wait line, or null
            const char* window;  // the window's classes
            const char* owners;
        } rows[] = {
            {1, 4, 1, "core-diag: wait 7.00 ms (game 3.00 host 4.00): 0x10 p30 mask 3f; released by 0x20 p44 (preempted) at - lr -",
             "game 3.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]; host 4.000 ms/frame 1 waits [0 0 0 0 0 1 0 0]; "
             "eq 0.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]; nocore 0.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]",
             " 0x20 p44 host 4.000; 0x20 p44 game 3.000;"},
            {0, 0, 1, "core-diag: wait 7.00 ms (game 7.00 host 0.00): 0x10 p30 mask 3f; released by 0x20 p44 (preempted) at - lr -",
             "game 7.000 ms/frame 1 waits [0 0 0 0 0 1 0 0]; host 0.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]",
             " 0x20 p44 game 7.000;"},
            {1, 0, 0, nullptr,
             "game 0.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]; host 0.000 ms/frame 0 waits [0 0 0 0 0 0 0 0]; "
             "eq 7.000 ms/frame 1 waits [0 0 0 0 0 1 0 0]",
             " 0x20 p44 eq 7.000;"},
        };
        start_sched();
        u64 frame = 60, id = 5000;
        for (const Row& r : rows) {
            static RtThread w, o;
            w = RtThread{};
            o = RtThread{};
            w.id = ++id, w.handle = 0x10, w.prio = 30, w.mask = 0x3F;
            o.id = ++id, o.handle = 0x20, o.prio = 44, o.mask = 0x3F;
            o.host_depth = r.owner_in_host;
            u64 t0 = g_clock;
            std::string log = logged([&] {
                kern_lock();
                dg_queued(&w);
                if (r.asked) {
                    w.target = &o;
                    dg_class0(&w, 1);
                    g_clock = t0 + 1 * MS;
                    dg_kicked(&o);
                    o.preempt = 1;
                } else {
                    dg_class0(&w, 0);
                }
                kern_unlock();
                if (r.host_left_ms) {
                    g_clock = t0 + r.host_left_ms * MS;
                    dg_host_left(&o);
                }
                g_clock = t0 + 7 * MS;
                kern_lock();
                dg_released(&o);
                dg_granted(&o, &w);
                dg_done(&w);
                kern_unlock();
                kern_core_diag_present(frame, 16 * MS);
            });
            if (r.wait)
                CHECK_LOG(log, r.wait);
            else
                CHECK(log.find("core-diag: wait") == std::string::npos);
                        // A window runs from the frame after the previous one (the first from the first present).
            CHECK_LOG(log, fmt("core-diag: frames %llu-", frame == 60 ? 60 : frame - 59) + fmt("%llu: ", frame) + r.window);
            CHECK_LOG(log, std::string("core-diag: owners (ms/frame):") + r.owners);
            CHECK(log.find("core-diag: frame ") == std::string::npos);  // 16 ms is not a long frame
            frame += 60;
        }
    });
    unsetenv("QELT_CORE_DIAG");
}

int g_spin_stop, g_hold, g_holding;
u64 g_asked_at;
void checkpoints_unless_held(Cpu* c)
{
    // An owner that reaches a checkpoint (an SVC) only while not held. Held,
    // it counts itself and notes when it was first asked for its core.
    while (!__atomic_load_n(&g_spin_stop, __ATOMIC_ACQUIRE)) {
        svc(c, 0x10);
        if (!__atomic_load_n(&g_hold, __ATOMIC_ACQUIRE))
            continue;
        __atomic_add_fetch(&g_holding, 1, __ATOMIC_ACQ_REL);
        while (__atomic_load_n(&g_hold, __ATOMIC_ACQUIRE))
            if (__atomic_load_n(&c->thread->preempt, __ATOMIC_RELAXED) && !__atomic_load_n(&g_asked_at, __ATOMIC_ACQUIRE))
                __atomic_store_n(&g_asked_at, kern_now_ns(), __ATOMIC_RELEASE);
        __atomic_sub_fetch(&g_holding, 1, __ATOMIC_ACQ_REL);
    }
}
void better_thread(Cpu*) {}
// Lets the held owners go 5 ms after one of them was asked for its core
// (however late a busy machine starts the thread that asks), at most 10 s on.
void* release_later(void*)
{
    u64 t0 = kern_now_ns();
    while (!__atomic_load_n(&g_asked_at, __ATOMIC_ACQUIRE) && kern_now_ns() - t0 < 10000 * MS)
        plat_sleep_ms(1);
    u64 at = __atomic_load_n(&g_asked_at, __ATOMIC_ACQUIRE);
    while (kern_now_ns() < at + 5 * MS)
        plat_sleep_ms(1);
    __atomic_store_n(&g_hold, 0, __ATOMIC_RELEASE);
    return nullptr;
}

// Owners asked for their cores at checkpoints, with busy-waiting threads: a
// preemption case (left out of the race checker's runs with the others).
// Timing-sensitive (a busy machine shifts how the wait splits): run alone by
// its own ctest entry (kernel.core_diag_long_wait), not with the others.
TEST(KernelPreempt, DISABLED_CoreDiagAndSchedReportSeeALongWaitForABusyOwner)
{
    setenv("QELT_CORE_DIAG", "1", 1);
    setenv("QELT_ASYNC_PREEMPT", "0", 1);
    in_guest([](Cpu* c) {
        g_spin_stop = g_hold = 0;
        // The main thread, better than the six, is never the owner asked to
        // make room; it sleeps while they take every core.
        CHECK(svc(c, 0x0D, KERN_CUR_THREAD, 35) == 0);
        u32 hs[6];
        for (u32& h : hs)
            h = spawn(c, checkpoints_unless_held, 44);
        svc(c, 0x0B, 20 * MS);
        rt_trace |= RT_TRACE_SCHED;
        kern_sched_report(0);
        std::string log = logged([&] {
            // The owner asked for its core reaches no checkpoint for 5 ms:
            // the five owners beside the main thread are all held first (an
            // owner a busy machine kept off its processor would otherwise
            // reach its next checkpoint right after the request).
            __atomic_store_n(&g_hold, 1, __ATOMIC_RELEASE);
            u64 t0 = kern_now_ns();
            while (__atomic_load_n(&g_holding, __ATOMIC_ACQUIRE) < 5 && kern_now_ns() - t0 < 5000 * MS)
                svc(c, 0x10);
            CHECK(__atomic_load_n(&g_holding, __ATOMIC_ACQUIRE) == 5);
            pthread_t th;
            pthread_create(&th, nullptr, release_later, nullptr);
            u32 b = spawn(c, better_thread, 30);
            // The main thread keeps its core (blocking would hand it to the
            // better thread) and polls until that thread has run.
            u32 hb[1] = {b};
            while (svc(c, 0x18, 0, (u64)hb, 1, 0) != 0)
                svc(c, 0x10);
            CHECK(svc(c, 0x16, b) == 0);
            pthread_join(th, nullptr);
            kern_core_diag_present(60, 30 * MS);
            kern_sched_report(120);
        });
        __atomic_store_n(&g_spin_stop, 1, __ATOMIC_RELEASE);
        for (u32 h : hs)
            join(c, h);
        std::regex wait(R"(\[host\] core-diag: wait [0-9.]+ ms \(game 0.00 host [0-9.]+\): 0x[0-9a-f]+ p30 mask 3f; )"
                        R"(released by 0x[0-9a-f]+ p44 \(preempted\) at .+ lr .+)");
        if (!std::regex_search(log, wait)) {
            fprintf(stderr, "no wait line:\n%s", log.c_str());
            _exit(1);
        }
        CHECK_LOG(log, "core-diag: frame 60: 30.0 ms; core wait game ");
        CHECK_LOG(log, "core-diag: frames 60-60: game ", "; long frames 1 (game wait > 1 ms in 0); SVC 0x36 0 (flag set 0)");
        if (!std::regex_search(log, std::regex(R"(core-diag: owners \(ms/frame\):.* 0x[0-9a-f]+ p44 host [0-9.]+;)"))) {
            fprintf(stderr, "no owner charged:\n%s", log.c_str());
            _exit(1);
        }
        // The request for that core and its release, milliseconds after it (the owner is held for 5 ms).
        std::smatch m;
        CHECK(std::regex_search(log, m, std::regex(R"(preempt req ([0-9]+) released ([0-9]+) avg [0-9.]+ ms max ([0-9.]+) ms)")));
        if (!(std::stoi(m[1]) >= 1 && std::stoi(m[2]) >= 1 && std::stod(m[3]) >= 2.0)) {
            fprintf(stderr, "requests:\n%s", log.c_str());
            _exit(1);
        }
    });
    unsetenv("QELT_CORE_DIAG");
    unsetenv("QELT_ASYNC_PREEMPT");
}

// A lifted-code owner that holds its core without a checkpoint until the
// test lets it go (at most 10 s).
int g_spinning, g_release;
void spin_until_released(Cpu* c)
{
    __atomic_store_n(&g_spinning, 1, __ATOMIC_RELEASE);
    u64 end = kern_now_ns() + 10000 * MS;
    while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE) && kern_now_ns() < end) {
    }
    svc(c, 0x0A);
}
void waiter_body(Cpu*) {}
// A lifted code range that holds neither the spinner nor host code: threads
// get interruption handles, and the spinner is never redirected.
alignas(64) u8 g_nowhere[64];

// The waiter's wait for the spinner's core lasts far beyond 2 ms: sampled once,
// with asynchronous preemption on or off (the sample needs its own interrupt).
TEST(KernelPreempt, CoreDiagSamplesTheOwnerOfALongWaitOnce)
{
    kern_test_lifted_range((u64)g_nowhere, (u64)g_nowhere + sizeof g_nowhere);
    struct Row {
        const char* diag;
        const char* preempt;  // null: the default
    } rows[] = {{"1", nullptr}, {"0", nullptr}, {"1", "0"}};
    for (const Row& r : rows) {
        static bool on;
        on = r.diag[0] == '1';
        setenv("QELT_CORE_DIAG", r.diag, 1);
        if (r.preempt)
            setenv("QELT_ASYNC_PREEMPT", r.preempt, 1);
        else
            unsetenv("QELT_ASYNC_PREEMPT");
        in_guest([](Cpu* c) {
            g_lifted = spin_until_released;
            u8* stack = (u8*)kern_region_alloc(0x10000, 16);
            CHECK(svc(c, 0x08, 0, kLiftedEntry, 0, (u64)(stack + 0x10000), 44, 0) == 0);
            u32 s = (u32)c->x[1];
            u32 w = 0;
            std::string log = logged([&] {
                CHECK(svc(c, 0x09, s) == 0);
                while (!__atomic_load_n(&g_spinning, __ATOMIC_ACQUIRE))
                    svc(c, 0x0B, MS / 2);  // until the spinner owns core 0
                // The spinner keeps core 0 until the sample was taken (however
                // late a busy machine lets the waiter start), then 10 ms more,
                // time for a second sample that must not come.
                w = spawn(c, waiter_body, 30, 0);
                u64 t0 = kern_now_ns();
                while (on && kern_diag_samples() == 0 && kern_now_ns() - t0 < 5000 * MS)
                    svc(c, 0x0B, MS);
                svc(c, 0x0B, (on ? 10 : 30) * MS);
                __atomic_store_n(&g_release, 1, __ATOMIC_RELEASE);
                join(c, w);
                join(c, s);
            });
            // Its handle and priority, the waiter's, the class and at least 2 ms waited.
            std::regex sample(fmt(R"(\[host\] core-diag: sample owner %#llx p44 depth 0 rip [^ ]+\+0x[0-9a-f]+, )", s) +
                              R"(last svc (0|0x[0-9a-f]+), guest lr .+ )" +
                              fmt(R"(\(waiter %#llx p30, game, ([0-9.]+) ms\))", w));
            std::smatch m;
            std::string rest = log;
            int n = 0;
            for (; std::regex_search(rest, m, sample); rest = m.suffix(), n++)
                CHECK(std::stod(m[2]) >= 2.0);
            size_t lines = 0;
            for (size_t at = 0; (at = log.find("core-diag: sample", at)) != std::string::npos; at++)
                lines++;
            if (n != (on ? 1 : 0) || lines != (size_t)n) {
                fprintf(stderr, "%d sample lines of %zu:\n%s", n, lines, log.c_str());
                _exit(1);
            }
        });
    }
    unsetenv("QELT_CORE_DIAG");
    unsetenv("QELT_ASYNC_PREEMPT");
    kern_test_lifted_range(0, 0);
}

}  // namespace
