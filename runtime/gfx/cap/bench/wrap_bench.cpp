// The capture wrapper's own cost per draw against the replay's recording time
// per draw, on the replay benchmark's stream (runtime/gfx/vk/exec/bench/
// exec_bench.cpp): one submission of 20,000 draws of a quad into a 2 x 2
// RGBA8 target, each after a BIND_UBO (another 256-byte range of a pool) and
// a BIND_TEX (another of 16 registered 2 x 2 textures).
// BM_ReplayRecordPerDraw: the Vulkan back end's submit of the stream to its
// fence; counter rec_ns_draw: the time the replay spent recording
// (vk_exec_record) per draw.
// BM_WrapperSubmitPerDraw: the same submission through the capture table
// while a capture runs, around a table whose submit returns at once (the
// Vulkan back end's own work is the first benchmark's); counter wrap_ns_draw:
// the wrapped submit's time less the memory delta it makes, per draw (the
// walk for texture fields and the "submit" record into the zstd stream);
// ratio: that over rec_ns_draw (target: at most 0.25).
// Needs a Vulkan device and a display (run under the environment of test.sh).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "gfx/vk/exec/bench/chunk_scene.h"

namespace {

constexpr int DRAWS = 20000;
constexpr int TEXTURES = chunk_scene::TEXTURES, RANGES = chunk_scene::RANGES;
constexpr uint32_t RANGE = chunk_scene::RANGE;
constexpr uint64_t VB_AT = chunk_scene::VB_AT, UBO_AT = chunk_scene::UBO_AT, TEX_AT = chunk_scene::TEX_AT,
                   RT_AT = chunk_scene::RT_AT;

struct Scene {
    bool up = false;
    std::string skip;
    GfxBackend* b = nullptr;
    uint64_t heap = 0, P = 0;
    pool_t pool{};
    tex_t rt{};
    tex_t tex[TEXTURES]{};
    chunk_scene::Stage vs, fs;
    prog_t prog{};
    std::vector<uint64_t> ops;
    uint64_t handle = 0;
    std::string dir;
    double rec_ns_draw = 0;  // of BM_ReplayRecordPerDraw (0 until it ran)
} S;

void write_file(const std::string& path, const void* data, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, n, f) != n)
        rt_fatal("bench: cannot write %s", path.c_str());
    fclose(f);
}

// exec_bench.cpp's stream.
void build_stream() { S.handle = chunk_scene::draws_stream(S.ops, &S.rt, &S.prog, S.P, DRAWS); }

bool setup()
{
    if (S.up)
        return S.skip.empty();
    S.up = true;
    if (!getenv("DISPLAY")) {
        S.skip = "needs a display and a Vulkan device (the environment of test.sh)";
        return false;
    }
    char dir[] = "/tmp/qelt_cap_wrap_bench_XXXXXX";
    if (!mkdtemp(dir))
        rt_fatal("bench: mkdtemp");
    S.dir = dir;
    S.vs.make(0, 5, 0x51);
    S.fs.make(1, 6, 0x51);
    write_file(S.dir + "/" + S.vs.key_hex() + ".spv", quad_vert, sizeof quad_vert);
    write_file(S.dir + "/" + S.vs.key_hex() + ".res.json", chunk_scene::kVsRes, strlen(chunk_scene::kVsRes));
    write_file(S.dir + "/" + S.fs.key_hex() + ".spv", quad_frag, sizeof quad_frag);
    write_file(S.dir + "/" + S.fs.key_hex() + ".res.json", chunk_scene::kFsRes, strlen(chunk_scene::kFsRes));
    setenv("QELT_SPIRV", dir, 1);
    setenv("QELT_VK_RT_RESERVE", "0", 0);
    setenv("QELT_GPL", "0", 0);
    chunk_scene::quad_program(S.prog, S.vs, S.fs);
    S.b = chunk_scene::quad_pool(&S.heap, &S.P, &S.pool, "bench");
    for (int i = 0; i < RANGES; i++) {
        float* c = (float*)(uintptr_t)(S.P + UBO_AT + (uint64_t)i * RANGE);
        c[0] = (float)(i & 3) / 3.0f, c[1] = (float)((i >> 2) & 3) / 3.0f, c[2] = 0.5f, c[3] = 1.0f;
    }
    S.b->guest_written(S.P + UBO_AT, RANGES * RANGE);
    for (int i = 0; i < TEXTURES; i++) {
        S.tex[i] = chunk_scene::pool_texture(&S.pool, S.P, TEX_AT + (uint64_t)i * 0x10000, 2, 2);
        uint8_t texels[16];
        for (int j = 0; j < 16; j++)
            texels[j] = (uint8_t)(i * 16 + j * 13);
        NVNcopyRegion all{0, 0, 0, 2, 2, 1};
        S.b->write_texels(&S.tex[i], nullptr, &all, texels, 0, 0);
        S.b->texture_register(1 + i, &S.tex[i], nullptr);
    }
    samp_par sp;
    memset(&sp, 0, sizeof sp);
    sp.aniso = 1.0f;
    sp.lod_max = 1000.0f;
    S.b->sampler_register(1, &sp);
    S.rt = chunk_scene::pool_texture(&S.pool, S.P, RT_AT, 2, 2);
    build_stream();
    draw_seams.graphics_async = chunk_scene::wait_async;
    draw_seams.graphics_async_low = chunk_scene::wait_async_low;
    vk_exec_record_seam = chunk_scene::timed_record;
    return true;
}

void replay_once()
{
    uint64_t f = S.b->submit(&S.handle, 1);
    if (S.b->fence_wait(f, 60000000000ull) != 1)
        rt_fatal("bench: the replay's fence did not signal");
}

void BM_ReplayRecordPerDraw(benchmark::State& st)
{
    if (!setup())
        return st.SkipWithError(S.skip.c_str());
    replay_once();  // shaders, pipeline, textures and target made
    double rec = 0;
    for (auto _ : st) {
        replay_once();
        rec += (double)chunk_scene::record_ns;
    }
    S.rec_ns_draw = rec / (double)st.iterations() / DRAWS;
    st.counters["rec_ns_draw"] = S.rec_ns_draw;
}

// ---- The capture table around a table that does nothing -------------------------------

uint64_t g_fence;
uint64_t i_submit(const uint64_t*, int) { return ++g_fence; }
void i_present(const tex_t*, const int*, uint64_t) {}
void i_finish(void) {}
int i_pool_init(pool_t*) { return 1; }
void i_read(const tex_t*, const view_t*, const NVNcopyRegion*, uint8_t*, uint64_t, uint64_t) {}
uint64_t i_done(void) { return g_fence; }

GfxBackend idle_table()
{
    GfxBackend b{};
    b.name = "idle";
    b.submit = i_submit;
    b.present = i_present;
    b.finish = i_finish;
    b.pool_init = i_pool_init;
    b.read_texels = i_read;
    b.fence_done = i_done;
    return b;
}
GfxBackend g_idle = idle_table();

void BM_WrapperSubmitPerDraw(benchmark::State& st)
{
    if (!setup())
        return st.SkipWithError(S.skip.c_str());
    // A capture of one present from the first present on, into the folder of
    // this run; the run goes on after it.
    setenv("QELT_CAPTURE_AT", "1", 1);
    setenv("QELT_CAPTURE_DIR", S.dir.c_str(), 1);
    setenv("QELT_CAPTURE_FRAMES", "1", 1);
    setenv("QELT_CAPTURE_EXIT", "0", 1);
    GfxBackend* w = cap_wrap_table(&g_idle);
    w->present(nullptr, nullptr, 0);  // starts the capture
    if (!cap_busy())
        return st.SkipWithError("the capture did not start");
    w->submit(&S.handle, 1);
    double wrap = 0;
    for (auto _ : st) {
        uint64_t d0 = cap_record_delta_ns(), t0 = plat_now_ns();
        w->submit(&S.handle, 1);
        uint64_t t1 = plat_now_ns(), d1 = cap_record_delta_ns();
        wrap += (double)(t1 - t0) - (double)(d1 - d0);
    }
    w->present(nullptr, nullptr, 0);  // ends the capture
    std::error_code ec;
    std::filesystem::remove_all(S.dir, ec);  // the shaders and the capture
    double per = wrap / (double)st.iterations() / DRAWS;
    st.counters["wrap_ns_draw"] = per;
    if (S.rec_ns_draw > 0) {
        st.counters["ratio"] = per / S.rec_ns_draw;
        printf("wrapper per draw %.1f ns, replay recording per draw %.1f ns: %.3fx (target 0.25x or less: %s)\n", per,
               S.rec_ns_draw, per / S.rec_ns_draw, per / S.rec_ns_draw <= 0.25 ? "met" : "not met");
    }
}

}  // namespace

BENCHMARK(BM_ReplayRecordPerDraw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_WrapperSubmitPerDraw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK_MAIN();
