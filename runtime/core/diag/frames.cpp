// The per-frame table of QELT_FRAMES: one row per present with the clocks,
// the A/B block, the interval, where the frame's time went and, with the CPU
// counters on, the figures of each thread class.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

// Rows come from the presenting thread, the close from whichever thread ends
// the run (the exit work): one lock over the table's state and file.
std::mutex m;
DiagFile out;
int fstate;  // 0 undecided, 1 writing, -1 off
bool counters;
bool exit_hooked;

const char* const kClass[5] = {"rep", "rout", "chk", "cout", "game"};
const char* const kSlot[8] = {"cpu_us", "kcyc", "kins", "miss", "rq_us", "wall_us", "wait_us", "held_us"};

bool open_table(void) {
    const char* path = cfg_get("QELT_FRAMES");
    if (!path || !path[0])
        return false;
    char why[256];
    if (!diag_file_open(&out, path, 64 << 10, why, sizeof why)) {
        rt_log("frames: cannot write %s: no per-frame rows (%s)", path, why);
        return false;
    }
    counters = cpuctr_on() != 0;
    fputs("frame\tworld_ms\thost_ms\tab\tinterval_us\treplay_us\tpipe_us\ttex_us\tfence_us\tpace_us", out.f);
    if (counters)
        for (const char* c : kClass)
            for (const char* s : kSlot)
                fprintf(out.f, "\t%s_%s", c, s);
    fputc('\n', out.f);
    rt_log("frames: one row per present to %s", path);
    if (!exit_hooked) {
        exit_hooked = true;
        plat_exit_add(PLAT_EXIT_DIAG, frames_close);
    }
    return true;
}

}  // namespace

void frames_row(uint64_t frame, uint64_t interval_ns, const uint64_t* wait, uint64_t replay_ns) {
    std::lock_guard<std::mutex> g(m);
    if (fstate == 0)
        fstate = open_table() ? 1 : -1;
    if (fstate < 0 || interval_ns == 0)
        return;
    int64_t world = rt_world_us_hook ? rt_world_us_hook() : -1;
    auto us = [](uint64_t ns) { return (unsigned long long)(ns / 1000); };
    fprintf(out.f, "%llu\t%.1f\t%.3f\t%d\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", (unsigned long long)frame,
            world < 0 ? -1.0 : world / 1000.0, plat_now_ns() / 1e6, rt_ab(), us(interval_ns), us(replay_ns),
            us(wait[PERF_PIPELINE]), us(wait[PERF_TEXTURE] + wait[PERF_ASTC]), us(wait[PERF_FENCE] + wait[PERF_DRAIN]),
            us(wait[PERF_PACING]));
    if (counters) {
        uint64_t a[40];
        cpuctr_take(a);
        for (int c = 0; c < 5; c++) {
            const uint64_t* v = a + c * 8;
            fprintf(out.f, "\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", us(v[0]),
                    (unsigned long long)(v[1] / 1000), (unsigned long long)(v[2] / 1000), (unsigned long long)v[3],
                    us(v[4]), us(v[5]), us(v[6]), us(v[7]));
        }
    }
    fputc('\n', out.f);
    if (frame % 60 == 0)
        fflush(out.f);
}

void frames_flush(void) {
    std::lock_guard<std::mutex> g(m);
    if (fstate == 1 && out.f)
        fflush(out.f);
}

void frames_close(void) {
    std::lock_guard<std::mutex> g(m);
    if (fstate != 1)
        return;
    if (!diag_file_close(&out))
        rt_log("frames: cannot finish %s", out.path);
    fstate = -1;
}

void frames_test_reset(void) {
    std::lock_guard<std::mutex> g(m);
    if (out.f) {
        fclose(out.f);
        unlink(out.tmp);
    }
    out = DiagFile{};
    fstate = 0;
    counters = false;
}
