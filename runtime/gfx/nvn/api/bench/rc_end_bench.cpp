// The recording census at the end of a recording (QELT_REC_CENSUS on): its
// walk of a 20,000-op copy and its bookkeeping, against a plain walk of the
// same op headers (target: at most 1.5 times).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_ratio.h"
#include "core/base/cfg.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"

namespace {

// A copy as EndRecording leaves it: BEGIN, 20,000 ops (a draw in every four,
// the rest binds of a few sizes), END.
std::vector<uint64_t> make_copy(void)
{
    std::vector<uint64_t> words;
    auto put = [&](uint32_t op, uint32_t size) {
        size_t at = words.size();
        words.resize(at + size / 8, 0);
        op_hdr h{op, size};
        memcpy(&words[at], &h, sizeof h);
    };
    put(OP_BEGIN, 16);
    for (int i = 0; i < 20000; i++) {
        switch (i & 3) {
        case 0: put(OP_DRAW, 32); break;
        case 1: put(OP_BIND_SSBO, 32); break;
        case 2: put(OP_BIND_UBO, 32); break;
        default: put(OP_BIND_TEX, 48); break;
        }
    }
    put(OP_END, 8);
    return words;
}

// The baseline: every header read once, the draws counted, nothing kept.
uint64_t plain_walk(const uint8_t* p)
{
    uint64_t n = 0;
    for (const uint8_t* q = p;;) {
        const op_hdr* h = (const op_hdr*)q;
        if (h->size < 8 || (q != p && h->op == OP_END))
            break;
        n += h->op == OP_DRAW;
        q += h->size;
    }
    return n;
}

void BM_nvn_rc_end_20000_ops(benchmark::State& s)
{
    cfg_set("QELT_REC_CENSUS", "1");
    nvn_rc_test_reset();
    if (!nvn_rc_on()) {
        s.SkipWithError("the recording census did not turn on");
        return;
    }
    std::vector<uint64_t> copy = make_copy();
    const uint8_t* p = (const uint8_t*)copy.data();
    const uint64_t handle = (uint64_t)(uintptr_t)p;
    static uint8_t cmd[160];
    uint64_t sink = 0;
    bench_against(
        s, [&] { nvn_rc_end(cmd, handle); }, [&] { sink += plain_walk(p); });
    benchmark::DoNotOptimize(sink);
    nvn_rc_test_reset();
    cfg_set("QELT_REC_CENSUS", nullptr);
}

}  // namespace

BENCHMARK(BM_nvn_rc_end_20000_ops);
