// The game-facing input poll with latency measurement on against off (bound:
// 1.2 times): 20,000 polls back to back (input_poll, which marks the input
// read for the latency layer), the best of 20 series, each setting in a
// child process of its own, since QELT_LATENCY is read once a process.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/host.h"
#include "input/input.h"
#include "platform/platform.h"

namespace {

constexpr int kPolls = 20000;

// The best time of 20 series of kPolls polls, in ns, measured in a child
// with QELT_LATENCY on or off; negative when the child failed.
double polls_ns(bool latency)
{
    int fd[2];
    if (pipe(fd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        if (latency)
            setenv("QELT_LATENCY", "1", 1);
        else
            unsetenv("QELT_LATENCY");
        uint64_t b;
        int32_t lx, ly, rx, ry;
        for (int i = 0; i < 1000; i++)
            input_poll(&b, &lx, &ly, &rx, &ry);
        double best = 1e300;
        for (int rep = 0; rep < 20; rep++) {
            uint64_t t0 = plat_now_ns();
            for (int i = 0; i < kPolls; i++) {
                input_poll(&b, &lx, &ly, &rx, &ry);
                benchmark::DoNotOptimize(b);
            }
            double t = (double)(plat_now_ns() - t0);
            best = t < best ? t : best;
        }
        ssize_t w = write(fd[1], &best, sizeof best);
        _exit(w == (ssize_t)sizeof best ? 0 : 1);
    }
    close(fd[1]);
    double v = -1;
    if (pid < 0 || read(fd[0], &v, sizeof v) != (ssize_t)sizeof v)
        v = -1;
    close(fd[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? v : -1;
}

void BM_InputPollsWithLatencyAgainstWithout(benchmark::State& st)
{
    double off = 0, on = 0;
    for (auto _ : st) {
        off = polls_ns(false);
        on = polls_ns(true);
        if (off <= 0 || on <= 0)
            rt_fatal("bench: a child failed");
    }
    st.counters["off_ms"] = off / 1e6;
    st.counters["on_ms"] = on / 1e6;
    st.counters["ratio"] = on / off;
}
BENCHMARK(BM_InputPollsWithLatencyAgainstWithout)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
