// Clocks and sleeps.
#include "platform/platform.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

// Widening tv_sec to 64 bits before the multiplication keeps the whole product in unsigned
// arithmetic.
uint64_t plat_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t plat_counter(void) { return plat_now_ns(); }
uint64_t plat_counter_hz(void) { return 1000000000ull; }

void plat_timer_1ms(void) { prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

static struct timespec ts_of(uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000ull);
    ts.tv_nsec = (long)(ns % 1000000000ull);
    return ts;
}

void plat_wait_ns(uint64_t ns) {
    // On EINTR nanosleep leaves the unslept time in rem; going on with that instead of ns keeps
    // signals from restarting the full wait.
    struct timespec req = ts_of(ns), rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// The cast comes first because 5000 ms is already 5,000,000,000 ns, more than 32 bits hold.
void plat_sleep_ms(uint32_t ms) { plat_wait_ns((uint64_t)ms * 1000000ull); }

void plat_sleep_ns(uint64_t ns) {
    uint64_t deadline = plat_now_ns() + ns;
    if (ns > 100000) {
        // The last 100 µs are yielded away: the kernel's wake-up latency would
        // otherwise overshoot the deadline.
        struct timespec at = ts_of(deadline - 100000);
        // An absolute wake-up time needs no recalculation after a signal, and clock_nanosleep
        // returns EINTR instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (plat_now_ns() < deadline) sched_yield();
}

void plat_sleep_until_ns(uint64_t deadline) {
    uint64_t now = plat_now_ns();
    // Must precede the unsigned subtraction below, which would wrap to an enormous sleep for a
    // past deadline.
    if (now >= deadline) return;
    if (deadline - now > 180000) plat_wait_ns(deadline - now - 120000);
    while (plat_now_ns() < deadline) plat_yield();
}
