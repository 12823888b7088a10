// The ordered exit of the control FIFO's "exit": at the next present that no
// graphics capture holds up, the process ends with status 0 through the exit
// work, so saves are committed and the diagnostics written. The end is asked
// of the present path (rt_end_request), which ends once this present's shots
// are taken.
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <stdio.h>

#include <atomic>

// The graphics capture, when linked in: 1 while a capture is pending.
int cap_busy(void) __attribute__((weak));

int (*run_end_busy)(void);
void (*run_end_end)(int code);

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
    if (!asked.exchange(0))
        return;
    rt_log("ctl exit, frame %llu: exit", (unsigned long long)frame);
    fflush(stderr);
    // The exit work writes the diagnostics (prof_write) after the save commits.
    (run_end_end ? run_end_end : rt_end_request)(0);
}

void run_end_test_reset(void) {
    asked.store(0);
    run_end_busy = nullptr;
    run_end_end = nullptr;
}
