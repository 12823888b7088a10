// Draws recorded through the NVN entry points as the game calls them: each
// function is looked up with nvnDeviceGetProcAddress and called with the
// arguments in the guest registers, on a command buffer recording into
// command and control memory of a memory pool (target: 50 ns or less a draw).
// And the same draw with the diagnostics' hook tests in it, off, against the
// draw with them taken out (target: at most 1.05 times).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// The entry point behind a name, found the way the game finds it: the
// address nvnDeviceGetProcAddress answers, then the host function the
// dispatch runs for that address (the table row of the same name before the
// dispatch is built).
const char* g_found_by = "";
GuestFn proc(const char* name)
{
    static dev_t_ dev{};
    Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)&dev, c.x[1] = (uint64_t)(uintptr_t)name;
    nvnp_nvnDeviceGetProcAddress(&c);
    const uint64_t addr = c.x[0];
    if (!addr)
        rt_fatal("bench: %s has no address", name);
    if (GuestFn f = rt_dispatch_lookup(addr)) {
        g_found_by = "found through the dispatch";
        return f;
    }
    g_found_by = "found in the entry-point table";
    char host[128];
    snprintf(host, sizeof host, "nvn:%s", name);
    for (const NvnProcDef& d : nvn_proc_defs)
        if (d.hostname && strcmp(d.hostname, host) == 0)
            return d.fn;
    rt_fatal("bench: no entry point for %s", name);
}

GuestFn f_draw_arrays, f_draw_elements, f_bind_vbuf, f_bind_program, f_begin, f_end;

inline uint64_t call(Cpu& c, GuestFn f, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                     uint64_t a4 = 0)
{
    c.x[0] = a0, c.x[1] = a1, c.x[2] = a2, c.x[3] = a3, c.x[4] = a4;
    f(&c);
    return c.x[0];
}

// One command buffer over 4 MiB of command memory and 64 KiB of control memory
// in a CPU-cached pool; the recording restarts every 4096 draws (not timed).
struct Recorder {
    static constexpr uint64_t k_cmd = 4 << 20, k_ctl = 64 << 10, k_per_recording = 4096;
    uint8_t* mem;
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, cmd[160] = {};
    Cpu c{};
    uint64_t n = 0;

    Recorder()
    {
        rt_config()->gpu = "null";
        nvn_procs_register();
        f_draw_arrays = proc("nvnCommandBufferDrawArrays");
        f_draw_elements = proc("nvnCommandBufferDrawElements");
        f_bind_vbuf = proc("nvnCommandBufferBindVertexBuffer");
        f_bind_program = proc("nvnCommandBufferBindProgram");
        f_begin = proc("nvnCommandBufferBeginRecording");
        f_end = proc("nvnCommandBufferEndRecording");
        mem = (uint8_t*)aligned_alloc(4096, k_cmd + k_ctl);
        call(c, proc("nvnMemoryPoolBuilderSetDefaults"), (uint64_t)pb);
        call(c, proc("nvnMemoryPoolBuilderSetStorage"), (uint64_t)pb, (uint64_t)mem, k_cmd + k_ctl);
        call(c, proc("nvnMemoryPoolBuilderSetFlags"), (uint64_t)pb, NVN_POOL_CPU_CACHED);
        if (call(c, proc("nvnMemoryPoolInitialize"), (uint64_t)pool, (uint64_t)pb) != 1)
            rt_fatal("bench: memory pool");
        call(c, proc("nvnCommandBufferInitialize"), (uint64_t)cmd, 0);
        restart(false);
    }
    ~Recorder()
    {
        call(c, f_end, (uint64_t)cmd);
        call(c, proc("nvnCommandBufferFinalize"), (uint64_t)cmd);
        call(c, proc("nvnMemoryPoolFinalize"), (uint64_t)pool);
        free(mem);
    }
    void restart(bool recording)
    {
        if (recording)
            call(c, f_end, (uint64_t)cmd);
        call(c, proc("nvnCommandBufferAddCommandMemory"), (uint64_t)cmd, (uint64_t)pool, 0, k_cmd);
        call(c, proc("nvnCommandBufferAddControlMemory"), (uint64_t)cmd, (uint64_t)(mem + k_cmd), k_ctl);
        call(c, f_begin, (uint64_t)cmd);
    }
    // Counts a draw; every 4096 the recording starts again, outside the timing.
    void next(benchmark::State& s)
    {
        if (++n % k_per_recording)
            return;
        s.PauseTiming();
        restart(true);
        s.ResumeTiming();
    }
};

void BM_nvn_draw_arrays(benchmark::State& s)
{
    Recorder r;
    s.SetLabel(g_found_by);
    const uint64_t cmd = (uint64_t)r.cmd;
    for (auto _ : s) {
        call(r.c, f_draw_arrays, cmd, 4, r.n & 1023, 3);
        r.next(s);
    }
}

void BM_nvn_draw_elements(benchmark::State& s)
{
    Recorder r;
    s.SetLabel(g_found_by);
    const uint64_t cmd = (uint64_t)r.cmd, ibuf = (uint64_t)r.mem + 4096;
    for (auto _ : s) {
        call(r.c, f_draw_elements, cmd, 4, 2, 36, ibuf);
        r.next(s);
    }
}

// A vertex buffer bind and a draw, the pair of a typical mesh draw.
void BM_nvn_bind_vertex_buffer_and_draw(benchmark::State& s)
{
    Recorder r;
    s.SetLabel(g_found_by);
    const uint64_t cmd = (uint64_t)r.cmd, vbuf = (uint64_t)r.mem + 8192;
    for (auto _ : s) {
        call(r.c, f_bind_vbuf, cmd, 0, vbuf + (r.n & 255) * 64, 4096);
        call(r.c, f_draw_arrays, cmd, 4, 0, 3);
        r.next(s);
    }
}

// The draw entry point as the game calls it, its draw-stack test off, against
// the same entry with the test taken out (nvn_bench_draw_arrays_unhooked):
// 256 draws of each per iteration, so the clock reads stay out of the figure.
void BM_nvn_draw_arrays_hooks_off(benchmark::State& s)
{
    using clk = std::chrono::steady_clock;
    Recorder r;
    s.SetLabel(g_found_by);
    const uint64_t cmd = (uint64_t)r.cmd;
    GuestFn hooked = f_draw_arrays, bare = nvn_bench_draw_arrays_unhooked;
    auto run = [&](GuestFn f) {
        clk::time_point t0 = clk::now();
        for (int i = 0; i < 256; i++)
            call(r.c, f, cmd, 4, i, 3);
        benchmark::ClobberMemory();
        return clk::now() - t0;
    };
    clk::duration t_hooked{}, t_bare{};
    uint64_t made = 0;
    for (auto _ : s) {
        t_bare += run(bare);
        t_hooked += run(hooked);
        // A fresh recording before the command memory fills, outside both timings.
        if ((made += 512) >= Recorder::k_per_recording * 8) {
            r.restart(true);
            made = 0;
        }
    }
    double n = s.iterations() ? 256.0 * (double)s.iterations() : 1.0;
    double h = std::chrono::duration<double, std::nano>(t_hooked).count() / n;
    double b = std::chrono::duration<double, std::nano>(t_bare).count() / n;
    s.counters["hooks_off_ns"] = h;
    s.counters["no_hooks_ns"] = b;
    s.counters["ratio"] = b > 0 ? h / b : 0.0;
}

}  // namespace

BENCHMARK(BM_nvn_draw_arrays);
BENCHMARK(BM_nvn_draw_arrays_hooks_off);
BENCHMARK(BM_nvn_draw_elements);
BENCHMARK(BM_nvn_bind_vertex_buffer_and_draw);
BENCHMARK_MAIN();
