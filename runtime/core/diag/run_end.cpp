// The ordered exit of the control FIFO's "exit": at the next present that no
// graphics capture holds up, the process ends with status 0 through the exit
// work, so saves are committed and the diagnostics written.
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdio.h>

#include <atomic>

// The graphics capture, when linked in: 1 while a capture is pending.
int cap_busy(void) __attribute__((weak));

int (*run_end_busy)(void);

namespace {
std::atomic<int> asked;
}

void run_end_ask(void) {
    asked.store(1);
}

void run_end_present(uint64_t frame) {
    if (!asked.load(std::memory_order_relaxed))
        return;
    int (*busy)(void) = run_end_busy ? run_end_busy : cap_busy;
    if (busy && busy())
        return;
    rt_log("ctl exit, frame %llu: exit", (unsigned long long)frame);
    prof_write();
    fflush(stderr);
    plat_exit(0);
}

void run_end_test_reset(void) {
    asked.store(0);
    run_end_busy = nullptr;
}
