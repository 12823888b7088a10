// The DSU client's work per datagram (check and store of one 100-byte pad-data
// message) and the battery watch's per-player work on a fake sysfs tree with
// two Xbox entries: a server at 250 messages a second and a 2 s watch tick
// should cost nothing measurable. Run with --benchmark_filter=Dsu|Power.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

void BM_DsuCheckAndStore(benchmark::State& state)
{
    const float acc[3] = {0, -1, 0}, gyro[3] = {0, 90, 0};
    uint8_t pkt[100];
    uint32_t n = 0;
    uint64_t t = 1000000000ull;
    for (auto _ : state) {
        dsu_pad_packet(pkt, 0, n++, n * 4000ull, acc, gyro);
        DsuSample s;
        if (dsu_check(pkt, sizeof pkt, &s) == DSU_OK)
            dsu_slot_store(&s, t += 4000000ull);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_DsuCheckAndStore);

void BM_PowerSysfsLookup(benchmark::State& state)
{
    char tmpl[] = "/tmp/qelt-power-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    for (const char* e : {"gip0.0", "gip0.1"}) {
        std::string dir = root + "/" + e;
        mkdir(dir.c_str(), 0755);
        for (auto kv : {std::pair{"scope", "Device\n"}, std::pair{"status", "Discharging\n"},
                        std::pair{"capacity_level", "Normal\n"}}) {
            FILE* f = fopen((dir + "/" + kv.first).c_str(), "w");
            fputs(kv.second, f);
            fclose(f);
        }
    }
    for (auto _ : state) {
        InputPower p{};
        benchmark::DoNotOptimize(linux_power_lookup_at(root.c_str(), 1, "Xbox Wireless Controller", &p));
    }
    (void)!system(("rm -rf '" + root + "'").c_str());
}
BENCHMARK(BM_PowerSysfsLookup);

}  // namespace
