// CPU figures per thread class for the per-frame rows: thread CPU time,
// hardware counters (a perf event group per thread), run-queue wait
// (schedstat), and the wall, wait and held times the callers measure.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

CpuctrSeam cpuctr_seam;

namespace {

constexpr int CLASSES = 5, SLOTS = 8;

std::atomic<uint64_t> acc[CLASSES][SLOTS];
std::atomic<int> state;   // 0 undecided, 1 on, -1 off
std::atomic<int> logged;  // the first thread that tried logged its line

int open_event(uint32_t type, uint64_t config, int group_fd) {
    if (cpuctr_seam.open)
        return cpuctr_seam.open(type, config, group_fd);
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.type = type;
    a.config = config;
    a.disabled = group_fd < 0;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    a.read_format = PERF_FORMAT_GROUP;
    return (int)syscall(SYS_perf_event_open, &a, 0, -1, group_fd, PERF_FLAG_FD_CLOEXEC);
}

long read_group(int fd, void* buf, size_t n) {
    if (cpuctr_seam.read)
        return cpuctr_seam.read(fd, buf, n);
    return (long)read(fd, buf, n);
}

uint64_t thread_cpu_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The per-thread state; its descriptors close when the thread ends.
struct Thread {
    bool tried = false;
    int leader = -1;
    int events = 0;  // 1 to 3 opened (0: no counters)
    int members[2] = {-1, -1};
    int sched = -1;
    uint64_t last[5] = {};  // CPU ns, cycles, instructions, misses, run-queue ns
    void drop() {
        for (int& fd : members)
            if (fd >= 0)
                close(fd);
        if (leader >= 0)
            close(leader);
        if (sched >= 0)
            close(sched);
        *this = Thread{};
    }
    ~Thread() { drop(); }
};
thread_local Thread me;

uint64_t rq_wait_ns(void) {
    if (me.sched < 0)
        return 0;
    char buf[128];
    ssize_t n = pread(me.sched, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    char* e;
    strtoull(buf, &e, 10);  // time on the CPU
    return strtoull(e, nullptr, 10);
}

// Reads the group into v[1..3]; false for a short read (no update).
bool read_counters(uint64_t* v) {
    if (me.leader < 0)
        return false;
    uint64_t buf[1 + 3];
    long n = read_group(me.leader, buf, sizeof buf);
    if (n < (long)(8 + 8 * me.events))
        return false;
    for (int i = 0; i < me.events && i < 3; i++)
        v[1 + i] = buf[1 + i];
    return true;
}

void first_tick(void) {
    me.tried = true;
    me.leader = open_event(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, -1);
    bool first = logged.exchange(1) == 0;
    if (me.leader < 0) {
        me.leader = -1;
        if (first)
            rt_log("cpuctr: perf_event_open failed: no counters");
    } else {
        me.events = 1;
        me.members[0] = open_event(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, me.leader);
        if (me.members[0] >= 0) {
            me.events = 2;
            me.members[1] = open_event(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES, me.leader);
            if (me.members[1] >= 0)
                me.events = 3;
            else
                me.members[1] = -1;
        } else {
            me.members[0] = -1;
        }
        if (!cpuctr_seam.open)
            ioctl(me.leader, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
    }
    // The thread's CPU time and run-queue wait are sampled with or without
    // counters: the rows' cpu_us and rq_us columns need no perf permission.
    me.sched = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (me.leader >= 0 && first)
        rt_log("cpuctr: per-thread cycles%s%s%s to the QELT_FRAMES columns", me.events >= 2 ? ", instructions" : "",
               me.events >= 3 ? ", cache misses" : "", me.sched >= 0 ? ", run queue waits" : "");
    me.last[0] = thread_cpu_ns();
    uint64_t v[4] = {};
    if (read_counters(v))
        for (int i = 1; i < 4; i++)
            me.last[i] = v[i];
    me.last[4] = rq_wait_ns();
}

bool decide(void) {
    int s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        const char* v = cfg_get("QELT_CPU_COUNTERS");
        s = v && v[0] && v[0] != '0' ? 1 : -1;
        state.store(s, std::memory_order_relaxed);
    }
    return s == 1;
}

}  // namespace

int cpuctr_on(void) {
    return decide() ? 1 : 0;
}

void cpuctr_tick(int cls) {
    if (state.load(std::memory_order_relaxed) < 0 || cls < 0 || cls >= CLASSES || !decide())
        return;
    if (!me.tried) {
        first_tick();
        return;
    }
    uint64_t v[5] = {thread_cpu_ns(), me.last[1], me.last[2], me.last[3], rq_wait_ns()};
    read_counters(v);
    if (me.sched < 0)
        v[4] = me.last[4];
    for (int i = 0; i < 5; i++) {
        if (v[i] > me.last[i])
            acc[cls][i].fetch_add(v[i] - me.last[i], std::memory_order_relaxed);
        me.last[i] = v[i];
    }
}

void cpuctr_add(int cls, int what, uint64_t ns) {
    if (state.load(std::memory_order_relaxed) < 0 || cls < 0 || cls >= CLASSES || what < CPUCTR_WALL_NS ||
        what >= SLOTS || !decide())
        return;
    acc[cls][what].fetch_add(ns, std::memory_order_relaxed);
}

void cpuctr_take(uint64_t out[40]) {
    for (int c = 0; c < CLASSES; c++)
        for (int s = 0; s < SLOTS; s++)
            out[c * SLOTS + s] = acc[c][s].exchange(0, std::memory_order_relaxed);
}

void cpuctr_test_reset(void) {
    for (auto& c : acc)
        for (auto& s : c)
            s.store(0);
    state = 0;
    logged = 0;
    me.drop();
}
