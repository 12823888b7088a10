// How soon a press on a gamepad reaches a poll: from SDL_SetJoystickVirtualButton
// to the first input_poll_player (and the game's GetNpadStates) that shows it,
// polled back to back, with the pads thread's snapshots and, in a child process
// started before SDL (INPUT_THREAD=0), with polls that read SDL themselves;
// beside a futex ping-pong of two host threads in the same run. The cost of one
// poll from a fresh snapshot is measured against one direct read.
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cpu/cpu.h"
#include "input/input.h"
#include "platform/platform.h"

namespace {

constexpr int kSamples = 400;
constexpr uint64_t kBit = 1ull << 0;   // south is A on these pads (Xbox-style labels)

struct Result {
    double p50_us, p99_us, npad_p50_us, npad_p99_us, poll_ns;
    double first_p50_ns, first_p99_ns;   // input_poll: the first after a frame's pause,
    double second_p50_ns;                // the one right after it,
    double poll0_ns;                     // and back to back
};

double pct(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(size_t)(q * (double)(v.size() - 1) + 0.5)];
}

uint64_t poll_mask(int p)
{
    uint64_t b;
    int32_t lx, ly, rx, ry;
    input_poll_player(p, &b, &lx, &ly, &rx, &ry);
    return b;
}

// The game's view through the controller override, player 2 (id 1).
struct Npad {
    GuestFn states = hostfn_stock("_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj");
    uint64_t stack[64];
    uint64_t buttons()
    {
        struct {
            int64_t sampling;
            uint64_t buttons;
            uint8_t rest[24];
        } s{};
        uint32_t id = 1;
        Cpu c{};
        c.x[0] = (uint64_t)(uintptr_t)&s;
        c.x[1] = 1;
        c.x[2] = (uint64_t)(uintptr_t)&id;
        c.sp = (uint64_t)(uintptr_t)(stack + 64);
        states(&c);
        return s.buttons;
    }
};

// Runs the measurement in this process (SDL and input not started yet).
Result measure(void)
{
    setenv("QELT_VIRTUAL_PADS", "2", 1);
    input_player_mask();
    SDL_JoystickID* ids = nullptr;
    int n = 0;
    ids = SDL_GetGamepads(&n);
    SDL_Joystick* j = nullptr;
    for (int i = 0; i < n && !j; i++)
        if (SDL_IsJoystickVirtual(ids[i]) && i == 1)
            j = SDL_OpenJoystick(ids[i]);   // player 2's
    SDL_free(ids);
    Result r{};
    if (!j)
        return r;
    Npad npad;
    GuestFn init = hostfn_stock("_ZN2nn3hid14InitializeNpadEv");
    Cpu c0{};
    if (init)
        init(&c0);
    std::vector<double> lat, lat_npad;
    for (int i = 0; i < 2 * kSamples; i++) {
        bool down = !(i & 1);
        bool via_npad = (i / 2) & 1;
        plat_wait_ns(2000000);   // let the snapshot age, as between frames
        SDL_SetJoystickVirtualButton(j, 0, down);
        SDL_UpdateJoysticks();
        uint64_t t0 = plat_now_ns();
        for (;;) {
            uint64_t b = via_npad && npad.states ? npad.buttons() : poll_mask(1);
            if (((b & kBit) != 0) == down)
                break;
        }
        double us = (double)(plat_now_ns() - t0) / 1e3;
        (via_npad ? lat_npad : lat).push_back(us);
    }
    r.p50_us = pct(lat, 0.5);
    r.p99_us = pct(lat, 0.99);
    r.npad_p50_us = pct(lat_npad, 0.5);
    r.npad_p99_us = pct(lat_npad, 0.99);
    // The first poll of a frame: after 16 ms without one, as a game polls.
    // The second poll of the same frame shows what the pause itself costs (a
    // cold cache, a slow clock): it finds the same snapshot.
    std::vector<double> first, second;
    for (int i = 0; i < 100; i++) {
        plat_wait_ns(16000000);
        uint64_t t = plat_now_ns();
        benchmark::DoNotOptimize(poll_mask(0));
        uint64_t t1 = plat_now_ns();
        benchmark::DoNotOptimize(poll_mask(0));
        first.push_back((double)(t1 - t));
        second.push_back((double)(plat_now_ns() - t1));
    }
    r.first_p50_ns = pct(first, 0.5);
    r.first_p99_ns = pct(first, 0.99);
    r.second_p50_ns = pct(second, 0.5);
    const int polls0 = 5000;
    uint64_t t00 = plat_now_ns();
    for (int i = 0; i < polls0; i++)
        benchmark::DoNotOptimize(poll_mask(0));
    r.poll0_ns = (double)(plat_now_ns() - t00) / polls0;
    // Back-to-back polls: from fresh snapshots, or each one a direct read.
    const int polls = 20000;
    uint64_t t0 = plat_now_ns();
    for (int i = 0; i < polls; i++)
        benchmark::DoNotOptimize(poll_mask(1));
    r.poll_ns = (double)(plat_now_ns() - t0) / polls;
    return r;
}

Result g_direct, g_thread;

void report(benchmark::State& st, const Result& r)
{
    st.counters["p50_us"] = r.p50_us;
    st.counters["p99_us"] = r.p99_us;
    st.counters["npad_p50_us"] = r.npad_p50_us;
    st.counters["npad_p99_us"] = r.npad_p99_us;
    st.counters["poll_ns"] = r.poll_ns;
    st.counters["first_poll_p50_ns"] = r.first_p50_ns;
    st.counters["first_poll_p99_ns"] = r.first_p99_ns;
    st.counters["second_poll_p50_ns"] = r.second_p50_ns;
    st.counters["poll0_ns"] = r.poll0_ns;
}

void BM_PressToPoll_Direct(benchmark::State& st)
{
    double shown = 0;
    for (auto _ : st)
        shown += g_direct.p50_us;
    report(st, g_direct);
}
BENCHMARK(BM_PressToPoll_Direct)->Iterations(1);

void BM_PressToPoll_PadsThread(benchmark::State& st)
{
    for (auto _ : st)
        g_thread = measure();
    report(st, g_thread);
    st.counters["poll_vs_direct"] = g_direct.poll_ns > 0 ? g_thread.poll_ns / g_direct.poll_ns : 0;
}
BENCHMARK(BM_PressToPoll_PadsThread)->Iterations(1);

long futex(uint32_t* w, int op, uint32_t v) { return syscall(SYS_futex, w, op, v, nullptr, nullptr, 0); }

// One iteration is one round trip between two host threads.
void BM_FutexPingPong(benchmark::State& st)
{
    static uint32_t word;
    static volatile int stop;
    word = 0;
    stop = 0;
    std::thread partner([] {
        for (;;) {
            while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0)
                futex(&word, FUTEX_WAIT_PRIVATE, 0);
            if (stop)
                break;
            __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
            futex(&word, FUTEX_WAKE_PRIVATE, 1);
        }
    });
    for (auto _ : st) {
        __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
        futex(&word, FUTEX_WAKE_PRIVATE, 1);
        while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 1)
            futex(&word, FUTEX_WAIT_PRIVATE, 1);
    }
    stop = 1;
    __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
    futex(&word, FUTEX_WAKE_PRIVATE, 1);
    partner.join();
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

// The direct-read figures come from a child started before SDL or input:
// INPUT_THREAD is read once, when input starts.
void run_direct_child(void)
{
    int fd[2];
    if (pipe(fd) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        setenv("QELT_INPUT_THREAD", "0", 1);
        Result r = measure();
        ssize_t w = write(fd[1], &r, sizeof r);
        _exit(w == (ssize_t)sizeof r ? 0 : 1);
    }
    close(fd[1]);
    ssize_t got = read(fd[0], &g_direct, sizeof g_direct);
    if (got != (ssize_t)sizeof g_direct)
        g_direct = {};
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    run_direct_child();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
