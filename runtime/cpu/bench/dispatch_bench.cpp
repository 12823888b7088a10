// rt_dispatch_lookup and rt_dispatch on a table the size of the game's
// (about 200k functions over 96 MiB of guest code). Target: <= 20 ns a lookup.
#include <benchmark/benchmark.h>

#include <vector>

#include "cpu/cpu.h"

namespace {

void leaf(Cpu* c) { c->x[0]++; }

std::vector<u64> g_addrs;
std::vector<GuestFn> g_fns;

void build()
{
    static bool done;
    if (done)
        return;
    done = true;
    const u64 base = 0x80000000ull, n = 200000;
    for (u64 i = 0; i < n; i++) {
        g_addrs.push_back(base + i * 480);
        // Distinct entries spread like lifted code; only slot 0 is ever called.
        g_fns.push_back(i == 0 ? leaf : (GuestFn)((uintptr_t)&leaf + 16 * (i % 65536)));
    }
    RtModule m{"main", base, n * 480, g_addrs.data(), g_fns.data(), n};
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

}  // namespace

BENCHMARK_MAIN();
