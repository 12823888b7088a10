// The simulation trace: one tab-separated row per event of the frame pipeline
// for an offline simulation of the pipeline's timing.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <unistd.h>

#include <mutex>

namespace {

// Decides once, at the first event or query, whether QELT_SIMTRACE names a file to write, and then
// appends a row per event until the close. The atomic state lets callers skip the lock when
// tracing is off, while m guards the decision and the file. A close sets state to -1, so later
// events are dropped instead of opening the file again; the test reset returns it to undecided.
std::mutex m;
std::atomic<int> state;  // 0 undecided, 1 on, -1 off
DiagFile out;
bool exit_hooked;

// Runs with m held, and looks at state again because another thread may have decided while this
// one waited for the lock.
void decide_locked(void) {
    if (state.load(std::memory_order_relaxed) != 0)
        return;
    const char* path = cfg_get("QELT_SIMTRACE");
    if (!path || !path[0]) {
        state.store(-1);
        return;
    }
    char why[256];
    if (!diag_file_open(&out, path, 1 << 20, why, sizeof why)) {
        rt_log("simtrace: cannot open %s: off (%s)", path, why);
        state.store(-1);
        return;
    }
    fputs("ns\tevent\ttid\ta\tb\tc\n", out.f);
    rt_log("simtrace: pipeline events to %s (QELT_SIMTRACE), for an offline simulation of the pipeline's timing",
           path);
    // exit_hooked outlives simtrace_test_reset, so a trace opened again after a reset does not
    // register simtrace_close twice.
    if (!exit_hooked) {
        exit_hooked = true;
        plat_exit_add(PLAT_EXIT_DIAG, simtrace_close);
    }
    state.store(1);
}

}  // namespace

int simtrace_on(void) {
    int s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        std::lock_guard<std::mutex> g(m);
        decide_locked();
        s = state.load(std::memory_order_relaxed);
    }
    return s == 1;
}

void simtrace(const char* ev, uint64_t a, uint64_t b, uint64_t c) {
    if (state.load(std::memory_order_relaxed) < 0 || !simtrace_on())
        return;
    // The time is taken before the lock, so waiting for another writer does not delay it; rows can
    // therefore stand slightly out of time order.
    uint64_t now = plat_now_ns();
    uint32_t tid = plat_thread_id();
    std::lock_guard<std::mutex> g(m);
    if (out.f)
        fprintf(out.f, "%llu\t%s\t%u\t%llu\t%llu\t%llu\n", (unsigned long long)now, ev, tid, (unsigned long long)a,
                (unsigned long long)b, (unsigned long long)c);
}

void simtrace_present(uint64_t frame, uint64_t interval_ns, const uint64_t* wait, uint64_t replay_ns) {
    (void)wait;
    simtrace("pr", frame, interval_ns, replay_ns);
}

void simtrace_flush(void) {
    if (state.load(std::memory_order_relaxed) != 1)
        return;
    std::lock_guard<std::mutex> g(m);
    if (out.f)
        fflush(out.f);
}

void simtrace_close(void) {
    if (state.load(std::memory_order_relaxed) != 1)
        return;
    std::lock_guard<std::mutex> g(m);
    if (out.f && !diag_file_close(&out))
        rt_log("simtrace: cannot finish %s", out.path);
    state.store(-1);
}

void simtrace_test_reset(void) {
    std::lock_guard<std::mutex> g(m);
    if (out.f) {
        fclose(out.f);
        unlink(out.tmp);
    }
    out = DiagFile{};
    state.store(0);
}
