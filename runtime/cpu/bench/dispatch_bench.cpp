// rt_dispatch_lookup and rt_dispatch on a table the size of the game's
// (about 200k functions over 96 MiB of guest code), and rt_dispatch on the
// stand-in game's own sequence of computed-branch targets. Target: <= 20 ns a
// lookup on the game's pattern.
//
// The game's pattern: the addresses the stand-in's code passes to
// rt_dispatch during a 3 s run (build/qelt --seconds 3 with the null GPU,
// recorded by the audit library qelt_dispatch_trace), or the trace file
// QELT_DISPATCH_TRACE names. Its module functions join the table at their
// own addresses, its host-function slots are registered as the loader
// registers them (hostfn_register), and BM_DispatchGameTrace runs rt_dispatch
// on the recorded addresses in their order, as the game's calls take it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "run.h"

namespace {

constexpr u64 kBase = 0x7000000000ull, kFunctions = 200000, kSpacing = 480;

void leaf(Cpu* c) { c->x[0]++; }

std::vector<u64> g_addrs;
std::vector<GuestFn> g_fns;
std::vector<u64> g_trace;
std::string g_trace_error;
u64 g_trace_host_calls, g_trace_distinct;

// The recorded addresses of the file at path; empty (and g_trace_error set)
// when it holds none.
std::vector<u64> read_trace(const std::string& path)
{
    std::vector<u64> out;
    FILE* f = fopen(path.c_str(), "rb");
    struct {
        char magic[8];
        u64 count, cap;
    } h;
    if (!f || fread(&h, sizeof h, 1, f) != 1 || memcmp(h.magic, "QDTRACE1", 8) != 0 || h.count > h.cap) {
        g_trace_error = "no dispatch trace in " + path;
    } else {
        out.resize(h.count);
        if (fread(out.data(), 8, out.size(), f) != out.size()) {
            g_trace_error = "the dispatch trace " + path + " is cut short";
            out.clear();
        } else if (out.empty()) {
            g_trace_error = "the dispatch trace " + path + " is empty";
        }
    }
    if (f)
        fclose(f);
    return out;
}

std::vector<u64> stand_in_trace()
{
    if (const char* given = getenv("QELT_DISPATCH_TRACE"); given && *given)
        return read_trace(given);
    TempDir dir;
    if (dir.path.empty() || !link_game(QELT_STANDIN_DIR, dir.path)) {
        g_trace_error = "no game folder for the stand-in's run";
        return {};
    }
    const std::string trace = dir.file("dispatch.trace");
    RunResult r = run_program({QELT_EXE, "--seconds", "3"},
                              {"QELT_GAME_DIR=" + dir.path, "QELT_GPU=null", "LD_AUDIT=" QELT_DISPATCH_TRACE_LIB,
                               "QELT_DISPATCH_TRACE=" + trace, "DISPLAY"});
    if (r.code != 0) {
        g_trace_error = "the stand-in's run ended with " + std::to_string(r.code);
        return {};
    }
    return read_trace(trace);
}

void build()
{
    static bool done;
    if (done)
        return;
    done = true;
    g_trace = stand_in_trace();
    // Host-function slots up to the last one the trace calls, registered in
    // slot order so that the recorded window addresses name slots.
    u64 host_slots = 0;
    std::vector<u64> in_modules;
    for (u64 pc : g_trace) {
        if (pc >= RT_HOST_WINDOW && pc < RT_HOST_WINDOW + 16ull * RT_HOST_MAX) {
            host_slots = std::max(host_slots, (pc - RT_HOST_WINDOW) / 16 + 1);
            g_trace_host_calls++;
        } else if (pc >= kBase && pc < kBase + kFunctions * kSpacing && !(pc & 3)) {
            in_modules.push_back(pc);
        } else {
            g_trace_error = "the trace calls " + std::to_string(pc) + ", outside the module span and the host window";
            g_trace.clear();
            break;
        }
    }
    std::vector<u64> distinct = g_trace;
    std::sort(distinct.begin(), distinct.end());
    g_trace_distinct = (u64)(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    // The registry keeps the names.
    static std::vector<std::string> names;
    names.reserve(host_slots);
    for (u64 i = 0; i < host_slots; i++)
        hostfn_register(names.emplace_back("bench_host_" + std::to_string(i)).c_str(), leaf);
    std::sort(in_modules.begin(), in_modules.end());
    in_modules.erase(std::unique(in_modules.begin(), in_modules.end()), in_modules.end());
    // The grid of game-sized functions with the trace's own functions among
    // them. Only the trace's functions and slot 0 are ever called; the other
    // entries are distinct and spread like lifted code.
    size_t t = 0;
    for (u64 i = 0; i < kFunctions; i++) {
        const u64 a = kBase + i * kSpacing;
        for (; t < in_modules.size() && in_modules[t] < a; t++) {
            g_addrs.push_back(in_modules[t]);
            g_fns.push_back(leaf);
        }
        if (t < in_modules.size() && in_modules[t] == a)
            t++;
        g_addrs.push_back(a);
        g_fns.push_back(i == 0 || (t > 0 && in_modules[t - 1] == a) ? leaf
                                                                     : (GuestFn)((uintptr_t)&leaf + 16 * (i % 65536)));
    }
    RtModule m{"main", kBase, kFunctions * kSpacing, g_addrs.data(), g_fns.data(), g_addrs.size()};
    rt_dispatch_init(&m, 1);
}

void BM_LookupAddressOrder(benchmark::State& s)
{
    build();
    size_t i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(rt_dispatch_lookup(g_addrs[i]));
        if (++i == g_addrs.size())
            i = 0;
    }
}
BENCHMARK(BM_LookupAddressOrder);

void BM_LookupScattered(benchmark::State& s)
{
    build();
    // A fixed shuffle of the starts, so the loop itself costs no division.
    static std::vector<u64> order;
    if (order.empty()) {
        order = g_addrs;
        u64 x = 88172645463325252ull;
        for (size_t i = order.size() - 1; i > 0; i--) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::swap(order[i], order[x % (i + 1)]);
        }
    }
    size_t i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(rt_dispatch_lookup(order[i]));
        if (++i == order.size())
            i = 0;
    }
}
BENCHMARK(BM_LookupScattered);

void BM_DispatchCall(benchmark::State& s)
{
    build();
    Cpu c{};
    c.pc = g_addrs[0];
    for (auto _ : s)
        rt_dispatch(&c);
    benchmark::DoNotOptimize(c.x[0]);
}
BENCHMARK(BM_DispatchCall);

// The table with the stand-in's trace; false (the row skipped, saying why)
// without a trace.
bool trace_built(benchmark::State& s)
{
    build();
    if (g_trace.empty())
        s.SkipWithError(g_trace_error.c_str());
    return !g_trace.empty();
}

// rt_dispatch on the stand-in's recorded targets, in their order, each call
// reaching its function (a host function through the host entry, or a
// translated one through the table).
void BM_DispatchGameTrace(benchmark::State& s)
{
    if (!trace_built(s))
        return;
    Cpu c{};
    size_t i = 0;
    for (auto _ : s) {
        c.pc = g_trace[i];
        rt_dispatch(&c);
        if (++i == g_trace.size())
            i = 0;
    }
    benchmark::DoNotOptimize(c.x[0]);
    s.counters["trace_calls"] = (double)g_trace.size();
    s.counters["distinct"] = (double)g_trace_distinct;
    s.counters["host_share"] = (double)g_trace_host_calls / (double)g_trace.size();
}
BENCHMARK(BM_DispatchGameTrace);

// The same targets through rt_dispatch_lookup (no call).
void BM_LookupGameTrace(benchmark::State& s)
{
    if (!trace_built(s))
        return;
    size_t i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(rt_dispatch_lookup(g_trace[i]));
        if (++i == g_trace.size())
            i = 0;
    }
}
BENCHMARK(BM_LookupGameTrace);

}  // namespace

BENCHMARK_MAIN();
