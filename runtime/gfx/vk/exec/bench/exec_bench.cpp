// The replay of a stream of small draws against a hand-written Vulkan loop.
//
// BM_ReplayDraws: one submission through the Vulkan back end's table of
// 20,000 draws of a quad covering a 2 x 2 RGBA8 target, each draw after a
// BIND_UBO (another 256-byte range of a pool) and a BIND_TEX (another of 16
// registered 2 x 2 textures), from submit to its fence. Counter rec_ms: the
// time the replay spent recording (vk_exec_record, which also submits the
// parts a split ends), per iteration; the run is an error when a submission
// records fewer draws than it holds.
// BM_HandLoopDraws: the same draws recorded by hand, with the pipeline the
// replay used, vkCmdPushDescriptorSetKHR of the changed uniform range and the
// draw's image (another of 16, as the replay binds them), the same vertex
// layout, one dynamic-rendering pass, cut into parts by the replay's own
// split settings (draws per part, the first part's draws, the time limits):
// at each cut the pass ends, the buffer is ended and submitted, and the next
// one (from a small ring, reused once its part is done) is begun with the
// pass, the pipeline and the state bound again, as the replay does. The last
// part is submitted and waited on a fence. As the replay, the loop records
// one untimed submission first, so that the timed ones begin buffers the
// driver must empty, as the replay's are. Counter rec_ms: from after the
// first buffer's begin to before the last one's vkEndCommandBuffer, the
// parts' submissions included (the replay's submission path, not its
// recording, makes the first begin and the last end); parts: the parts of
// one submission.
// Counter cpu_us_draw (both): the recording's CPU time per draw, that of the
// recording thread (for the replay also the command recorder's thread, which
// makes its Vulkan calls), which machine load does not stretch as it does
// rec_ms; for the replay from after the recorder has made the part's begin
// to after it has made every command of the submission (rec_drain both
// times). The replay prints its two parts beside it: replay_us_draw (the
// replay thread's) and recorder_us_draw (the recorder thread's, 0 without
// it), each the scheduler's figure of the thread, to the nanosecond (the
// /proc tick counts are 10 ms, as much as the recorder's work in one
// submission). Counters cpu_ratio and rec_ratio (printed by the loop, the
// second benchmark): the replay's over the loop's, each a ratio of two
// medians of eight: each of the loop's eight timed submissions follows one of
// the replay's (outside the loop's time, through the same timing seam as
// BM_ReplayDraws), so both sides meet the same state of the machine and of
// the driver; the loop's row prints beside them the medians of the replay's
// two parts (replay_us_draw, recorder_us_draw). Each side in a block of its
// own, as before, spread the ratio about twice as wide over runs: the loop's
// CPU a draw on lavapipe climbs over its first few submissions while the
// replay's does not, and the two blocks meet different stretches of a shared
// machine. Target: cpu_ratio at most 1.5.
// Host memory: the replay's command pools give the driver the runtime's own
// allocator (vk_halloc_callbacks), the loop's pool the driver's default, as
// a plain application's does. On lavapipe, whose every command takes two to
// four heap blocks, that is about half the loop's CPU: the loop given the
// same allocator runs about twice as fast.
// Placement: before the timed submissions the replay thread places the
// frame chain's threads once, as it does at each present it handles
// (vk_replay_place, called through the timing seam); a game's draws after its
// first present are recorded so. With the defaults on a machine of one thread
// a core and no fast tier, nothing moves. Where it pins the replay thread
// (QELT_REPLAY_CORE=1, say), the loop's thread records pinned to the same
// processors; otherwise it stays where the system put it, as a plain
// application's would.
// QELT_BENCH_DUMP=1 arms and finishes one frame dump of the stream before the
// timed loop (compare with a run without: at most 1.05); QELT_TRACE_TL=1 runs
// it with the timeline trace (compare with a run without: at most 1.05).
// QELT_BENCH_TEMPORAL=dlss switches the temporal upscaler on before the timed
// loop, as a change of QELT_TEMPORAL at a present does (DLSS needs an NGX
// core, e.g. the test tree's fake on LD_LIBRARY_PATH); none of these draws is
// one it recognises (compare with a run without: at most 1.05).
// QELT_VK_RECORDER is read once per process: run the binary once with
// QELT_VK_RECORDER=0 and once with 1. The graphics pipeline library is off
// unless QELT_GPL says otherwise (see setup). Needs a Vulkan device and a
// display (run under the environment of test.sh).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/bench/chunk_scene.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "platform/platform.h"
#include "quad_frag.h"
#include "quad_vert.h"

namespace {

constexpr int DRAWS = 20000;
constexpr int TEXTURES = 16;
constexpr int RANGES = 1024;
constexpr uint32_t RANGE = 256;
constexpr int NVN_TRIANGLES = 4;

// The pool's layout (offsets from its first byte).
constexpr uint64_t VB_AT = 0, UBO_AT = 0x10000, TEX_AT = UBO_AT + RANGES * RANGE, RT_AT = TEX_AT + 0x100000;

// Six vertices of a quad over the whole target (position, texture
// coordinate) and the program stages as the game hands them over.
using chunk_scene::kQuad;
using chunk_scene::Stage;

// ---- The scene ---------------------------------------------------------------------------------
struct Scene {
    bool up = false;
    std::string skip;   // why the benchmarks cannot run
    GfxBackend* b = nullptr;
    uint64_t heap = 0, P = 0;
    pool_t pool{};
    tex_t rt{};
    tex_t tex[TEXTURES]{};
    Stage vs, fs;
    prog_t prog{};
    std::vector<uint64_t> ops;   // the op stream, 8-byte aligned
    uint64_t handle = 0;
    // The replay's pipeline request for the draws (taken from draw preparation).
    VkPipeState pipe{};
    int have_pipe = 0;
    // Recording time and draws recorded of the last replayed submission.
    uint64_t rec_ns = 0, drawn = 0;
    // Its CPU time: the replay thread's (self_ns) and the command
    // recorder's (recorder_ns), and their sum.
    uint64_t rec_cpu_ns = 0, self_ns = 0, recorder_ns = 0;
    // The threads placed as at a present (place_threads), and the replay
    // thread's processors then.
    bool placed = false;
    uint64_t replay_mask = 0;
    // The folder of the prepared shaders and its files, removed at the end.
    std::string dir;
    std::vector<std::string> files;
};
Scene S;

// One side's figures per submission, for medians.
struct Runs {
    std::vector<double> rec_ms, cpu_us, self_us, recorder_us;   // the last three a draw
    void add(uint64_t rec_ns, uint64_t self_ns, uint64_t recorder_ns)
    {
        rec_ms.push_back((double)rec_ns / 1e6);
        cpu_us.push_back((double)(self_ns + recorder_ns) / 1e3 / DRAWS);
        self_us.push_back((double)self_ns / 1e3 / DRAWS);
        recorder_us.push_back((double)recorder_ns / 1e3 / DRAWS);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void write_file(const std::string& path, const void* data, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, n, f) != n)
        rt_fatal("bench: cannot write %s", path.c_str());
    fclose(f);
    S.files.push_back(path);
}

tex_t texture(uint64_t off, uint32_t w, uint32_t h)
{
    return chunk_scene::pool_texture(&S.pool, S.P, off, w, h);
}

VkPipeline capture_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms)
{
    // The benchmark waits for its one pipeline rather than skipping draws.
    VkPipeline p = vk_pipeline_graphics_async(s, info, pending, wait_ms > 5000 ? wait_ms : 5000);
    if (p && !S.have_pipe) {
        S.pipe = *s;
        S.have_pipe = 1;
    }
    return p;
}
VkPipeline capture_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending)
{
    return capture_async(s, info, pending, 5000);
}

// The command recorder thread's CPU time in ns, to the nanosecond as the
// replay thread's own (its scheduler figure; the thread's /proc tick counts
// are 10 ms, as much as one submission's recorder work); -1 when no
// recorder thread runs or it cannot be read.
int64_t recorder_cpu_ns()
{
    PlatThread* t = vk_rec_thread();
    const uint64_t ns = t ? plat_thread_cpu_ns(t->tid) : 0;
    return ns ? (int64_t)ns : -1;
}

// The replay, timed.
int timed_record(VkCommandBuffer cb, const uint64_t* h, int n, uint64_t fence)
{
    vk_exec_record_seam = nullptr;
    uint64_t d0 = vk_exec_frame_cur->draws;
    // The CPU windows hold the same work as the loop's: the part's begin
    // (queued before this call) is made first and left out, and what the
    // recorder still holds when the replay returns is counted.
    rec_drain();
    int64_t r0 = recorder_cpu_ns();
    uint64_t c0 = plat_self_cpu_ns();
    uint64_t t0 = plat_now_ns();
    int r = vk_exec_record(cb, h, n, fence);
    S.rec_ns = plat_now_ns() - t0;
    rec_drain();
    S.self_ns = plat_self_cpu_ns() - c0;
    int64_t r1 = recorder_cpu_ns();
    S.recorder_ns = r0 >= 0 && r1 > r0 ? (uint64_t)(r1 - r0) : 0;
    S.rec_cpu_ns = S.self_ns + S.recorder_ns;
    S.drawn = vk_exec_frame_cur->draws - d0;
    vk_exec_record_seam = timed_record;
    return r;
}

// The calling thread's processors (0 when unknown).
uint64_t own_mask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, &set))
            m |= 1ull << i;
    return m;
}

// The replay thread places the frame chain's threads as it does at each
// present it handles, then records untimed.
int placed_record(VkCommandBuffer cb, const uint64_t* h, int n, uint64_t fence)
{
    vk_exec_record_seam = nullptr;
    vk_replay_place(nullptr);   // no "vk present" thread: nothing is presented
    S.replay_mask = own_mask();
    return vk_exec_record(cb, h, n, fence);
}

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
    // The prepared shaders, in a folder of this run.
    char dir[] = "/tmp/qelt_exec_bench_XXXXXX";
    if (!mkdtemp(dir))
        rt_fatal("bench: mkdtemp");
    S.vs.make(0, 1, 0x41);
    S.fs.make(1, 2, 0x41);
    std::string d = dir;
    S.dir = d;
    write_file(d + "/" + S.vs.key_hex() + ".spv", quad_vert, sizeof quad_vert);
    write_file(d + "/" + S.vs.key_hex() + ".res.json", chunk_scene::kVsRes, strlen(chunk_scene::kVsRes));
    write_file(d + "/" + S.fs.key_hex() + ".spv", quad_frag, sizeof quad_frag);
    write_file(d + "/" + S.fs.key_hex() + ".res.json", chunk_scene::kFsRes, strlen(chunk_scene::kFsRes));
    setenv("QELT_SPIRV", dir, 1);
    setenv("QELT_VK_RT_RESERVE", "0", 0);
    // One pushed set per pipeline, as the hand-written loop pushes it. With
    // the graphics pipeline library on, fragment resources live in a second,
    // allocated set that the loop does not make (QELT_GPL=1 measures the
    // replay alone).
    setenv("QELT_GPL", "0", 0);
    chunk_scene::quad_program(S.prog, S.vs, S.fs);

    // Guest memory: a 16 MiB pool with the vertices, the uniform ranges, the
    // textures and the target.
    S.b = chunk_scene::quad_pool(&S.heap, &S.P, &S.pool, "bench");
    for (int i = 0; i < RANGES; i++) {
        float* c = (float*)(uintptr_t)(S.P + UBO_AT + (uint64_t)i * RANGE);
        c[0] = (float)(i & 3) / 3.0f, c[1] = (float)((i >> 2) & 3) / 3.0f, c[2] = 0.5f, c[3] = 1.0f;
    }
    S.b->guest_written(S.P + UBO_AT, RANGES * RANGE);
    for (int i = 0; i < TEXTURES; i++) {
        S.tex[i] = texture(TEX_AT + (uint64_t)i * 0x10000, 2, 2);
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
    S.rt = texture(RT_AT, 2, 2);
    build_stream();
    draw_seams.graphics_async = capture_async;
    draw_seams.graphics_async_low = capture_async_low;
    return true;
}

void replay_once()
{
    uint64_t f = S.b->submit(&S.handle, 1);
    if (S.b->fence_wait(f, 60000000000ull) != 1)
        rt_fatal("bench: the replay's fence did not signal");
}

// Once, after a first submission (the recorder thread runs): a game's draws
// after its first present are recorded with the threads placed.
void place_threads()
{
    if (S.placed)
        return;
    S.placed = true;
    vk_exec_record_seam = placed_record;
    replay_once();
    vk_exec_record_seam = nullptr;
}

// One frame dump of the stream, armed and finished (its folder removed
// after): the loop then measures the replay after a dump.
void dump_once()
{
    char dir[] = "/tmp/qelt_bench_dump_XXXXXX";
    if (!mkdtemp(dir) || vk_dump_rearm(dir, 0, 0, 0) != 1)
        rt_fatal("bench: the dump could not be armed");
    const uint64_t frame = gfx_counters.frames.fetch_add(1) + 2;   // the frame being recorded is the dump's
    replay_once();
    vk_dump_present(frame);
    if (vk_dump_armed.load())
        rt_fatal("bench: the dump did not finish");
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0)
        rt_log("bench: %s left behind", dir);
}

void BM_ReplayDraws(benchmark::State& st)
{
    // The timing seam is on only around the timed loop: the benchmark runs
    // this function again, and its warm-up must not go through the seam.
    struct SeamOff {
        SeamOff() { vk_exec_record_seam = nullptr; }
        ~SeamOff() { vk_exec_record_seam = nullptr; }
    } seam_off;
    if (!setup()) {
        st.SkipWithError(S.skip.c_str());
        return;
    }
    replay_once();   // shaders, pipeline, textures and target made
    // QELT_BENCH_DUMP=1 (a child run of its own): after a finished dump,
    // against a run that never armed one.
    const char* dump = getenv("QELT_BENCH_DUMP");
    if (dump && *dump == '1')
        dump_once();
    if (!S.have_pipe) {
        st.SkipWithError("the replay drew nothing: no pipeline was requested");
        return;
    }
    // The upscaler's setting changed and read at a present, between two
    // submissions (the replay is idle: its fence was waited for).
    const char* tmp = getenv("QELT_BENCH_TEMPORAL");
    if (tmp && *tmp) {
        plat_setenv("QELT_TEMPORAL", tmp);
        vk_tmp_present(gfx_counters.frames.load() + 1);
        if (vk_tmp_state().engine.load() == VK_TMP_OFF) {
            st.SkipWithError("QELT_BENCH_TEMPORAL: the upscaler stayed off (no engine library found)");
            return;
        }
        replay_once();
    }
    place_threads();
    uint64_t rec = 0, cpu = 0, self = 0, recorder = 0, short_runs = 0;
    const int cbs0 = vk_sync_cb_count();
    // Only the timed submissions go through the timing seam (an instruction
    // profile can collect inside timed_record alone).
    vk_exec_record_seam = timed_record;
    for (auto _ : st) {
        replay_once();
        rec += S.rec_ns;
        cpu += S.rec_cpu_ns;
        self += S.self_ns;
        recorder += S.recorder_ns;
        short_runs += S.drawn != DRAWS;
    }
    vk_exec_record_seam = nullptr;
    if (short_runs) {
        st.SkipWithError("a submission recorded fewer draws than it holds (skipped draws)");
        return;
    }
    st.counters["rec_ms"] = (double)rec / 1e6 / (double)st.iterations();
    st.counters["cpu_us_draw"] = (double)cpu / 1e3 / (double)st.iterations() / DRAWS;
    st.counters["replay_us_draw"] = (double)self / 1e3 / (double)st.iterations() / DRAWS;
    st.counters["recorder_us_draw"] = (double)recorder / 1e3 / (double)st.iterations() / DRAWS;
    // Command buffers the submission path took from the driver while timed
    // (its buffers are reused once their value is reached).
    st.counters["new_cbs"] = vk_sync_cb_count() - cbs0;
    st.counters["draws"] = DRAWS;
    const char* r = getenv("QELT_VK_RECORDER");
    const char* tl = getenv("QELT_TRACE_TL");
    st.SetLabel(std::string("QELT_VK_RECORDER=") + (r ? r : "default") + (dump && *dump == '1' ? " after a dump" : "") +
                (tl ? std::string(" QELT_TRACE_TL=") + tl : std::string()) +
                (tmp && *tmp ? std::string(" QELT_TEMPORAL=") + tmp : std::string()));
}
// A submission takes ~0.5 s on lavapipe: a few of them, so one slow one
// under load does not decide the ratio.
BENCHMARK(BM_ReplayDraws)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- The hand-written loop -----------------------------------------------------------------------
struct Buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    void* map = nullptr;
    void make(VkDeviceSize size, VkBufferUsageFlags usage)
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &alloc, &info) != VK_SUCCESS)
            rt_fatal("bench: buffer");
        map = info.pMappedData;
    }
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    void make(VkImageUsageFlags usage)
    {
        VkImageCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.extent = {2, 2, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = usage;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        if (vmaCreateImage(vk_ctx()->vma, &ci, &ai, &image, &alloc, nullptr) != VK_SUCCESS)
            rt_fatal("bench: image");
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ci.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(vk_ctx()->device, &vi, nullptr, &view) != VK_SUCCESS)
            rt_fatal("bench: image view");
    }
};

struct Part {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    uint64_t value = 0;   // the loop's timeline value its part signals
};

void to_general(VkCommandBuffer cb, VkImage img)
{
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    vkCmdPipelineBarrier2(cb, &dep);
}

void submit_wait(VkCommandBuffer cb, VkFence fence)
{
    VkCtx* c = vk_ctx();
    VkCommandBufferSubmitInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    ci.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &ci;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS)
        rt_fatal("bench: vkQueueSubmit2 (%d)", (int)r);
    if (vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
        rt_fatal("bench: vkWaitForFences");
    vkResetFences(c->device, 1, &fence);
}

// The hand-written loop's device objects and one submission of its draws.
// Made and used on the benchmark's thread; the replay is idle whenever the
// loop records (each replayed submission is waited for).
struct HandLoop {
    VkCtx* c = nullptr;
    VkDevice dev = VK_NULL_HANDLE;
    const VkPipeInfo* info = nullptr;
    VkPipeline pipe = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    Buffer vb, ubo, support;
    Image target, images[TEXTURES];
    VkSampler sampler = VK_NULL_HANDLE;
    VkCommandPool cpool = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo cai{};
    VkFence fence = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{};
    int ubo_binding = -1, tex_binding = -1, draw_set = -1;
    std::vector<VkWriteDescriptorSet> once[2];
    VkDescriptorBufferInfo support_info{};
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    VkDescriptorSet fixed[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    int dyn_vin = 0;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::vector<Part> parts;
    uint64_t value = 0;
    int splits = 0;
    VkDescriptorImageInfo ii[TEXTURES]{};
    bool made = false;

    HandLoop() = default;
    HandLoop(const HandLoop&) = delete;   // once[] points at support_info
    HandLoop& operator=(const HandLoop&) = delete;
    ~HandLoop() { destroy(); }

    // Makes everything; null, or why the loop cannot run.
    const char* make();
    VkCommandBuffer claim();
    void submit_part(VkCommandBuffer pcb);
    // Into a begun buffer: the pass, the pipeline and the state, as the
    // replay binds them at a part's start.
    void open_pass(VkCommandBuffer pcb);
    // One submission's draws, recorded, cut and submitted, then waited for;
    // *rec_ns and *cpu_ns get its recording time and CPU time, *np its parts.
    void submission(uint64_t* rec_ns, uint64_t* cpu_ns, uint64_t* np);
    void destroy();
};

const char* HandLoop::make()
{
    const VkPipeInfo* pinfo = nullptr;
    int pending = 0;
    pipe = S.have_pipe ? vk_pipeline_graphics_async(&S.pipe, &pinfo, &pending, 30000) : VK_NULL_HANDLE;
    info = pinfo;
    push = vk_pipeline_push_fn();
    if (!pipe || !info || !push || info->n_sets < 1 || info->n_sets > 2)
        return "the replay's pipeline is missing, or push descriptors are not available";
    c = vk_ctx();
    dev = c->device;
    made = true;
    vb.make(sizeof kQuad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    memcpy(vb.map, kQuad, sizeof kQuad);
    ubo.make(RANGES * RANGE, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    memcpy(ubo.map, (void*)(uintptr_t)(S.P + UBO_AT), RANGES * RANGE);
    support.make(65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    memset(support.map, 0, 65536);
    vmaFlushAllocation(c->vma, vb.alloc, 0, VK_WHOLE_SIZE);
    vmaFlushAllocation(c->vma, ubo.alloc, 0, VK_WHOLE_SIZE);
    vmaFlushAllocation(c->vma, support.alloc, 0, VK_WHOLE_SIZE);
    target.make(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    for (Image& im : images)
        im.make(VK_IMAGE_USAGE_SAMPLED_BIT);
    VkSamplerCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sci.maxLod = 1000.0f;
    vkCreateSampler(dev, &sci, nullptr, &sampler);
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = c->gfx_family;
    vkCreateCommandPool(dev, &pci, nullptr, &cpool);
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = cpool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(dev, &cai, &cb);
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    vkCreateFence(dev, &fci, nullptr, &fence);
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    to_general(cb, target.image);
    for (Image& im : images)
        to_general(cb, im.image);
    vkEndCommandBuffer(cb);
    submit_wait(cb, fence);

    // Which binding takes what: the tinted range (slot 3), the texture,
    // anything else (binding 0) the zeroed support buffer, written once per
    // command buffer: pushed, or in a set of the loop's own where the layout
    // does not push that set. The two changed bindings must share a pushed set.
    support_info = VkDescriptorBufferInfo{support.buf, 0, 65536};
    const int pushed[2] = {info->push, info->push1};
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        if (pb.row)
            continue;
        int set = pb.set < info->n_sets ? pb.set : -1;
        if (set < 0)
            return "a binding of the replay's pipeline is in no set of its layout";
        if ((pb.kind == 0 && pb.res && pb.res->slot == 3) || pb.kind == 2) {
            if (draw_set >= 0 && draw_set != set)
                return "the uniform range and the texture are in different sets";
            draw_set = set;
            (pb.kind == 2 ? tex_binding : ubo_binding) = pb.binding;
        } else if (pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || pb.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstBinding = pb.binding;
            w.descriptorCount = 1;
            w.descriptorType = pb.type;
            w.pBufferInfo = &support_info;
            once[set].push_back(w);
        } else {
            return "the replay's pipeline has a binding this loop does not fill";
        }
    }
    if (ubo_binding < 0 || tex_binding < 0)
        return "the replay's pipeline lacks the uniform range or the texture";
    if (!pushed[draw_set])
        return "the uniform range and the texture are in a set the layout does not push "
               "(QELT_GPL=1: add QELT_PUSH_STAGE=fs)";
    // The sets written once that the layout does not push.
    for (uint32_t set = 0; set < info->n_sets; set++) {
        if (pushed[set])
            continue;
        if (!dpool) {
            VkDescriptorPoolSize ps[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16}};
            VkDescriptorPoolCreateInfo dpi{};
            dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            dpi.maxSets = 2;
            dpi.poolSizeCount = 2;
            dpi.pPoolSizes = ps;
            if (vkCreateDescriptorPool(dev, &dpi, nullptr, &dpool) != VK_SUCCESS)
                rt_fatal("bench: descriptor pool");
        }
        VkDescriptorSetAllocateInfo dai{};
        dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        dai.descriptorPool = dpool;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = set ? &info->set_layout1 : &info->set_layout;
        if (vkAllocateDescriptorSets(dev, &dai, &fixed[set]) != VK_SUCCESS)
            rt_fatal("bench: descriptor set");
        for (VkWriteDescriptorSet& w : once[set])
            w.dstSet = fixed[set];
        if (!once[set].empty())
            vkUpdateDescriptorSets(dev, (uint32_t)once[set].size(), once[set].data(), 0, nullptr);
    }
    dyn_vin = vk_pipeline_vertex_input_dynamic();

    // The part buffers: a ring reused once a part's value is reached on the
    // loop's own timeline semaphore, grown when every buffer is in flight.
    VkSemaphoreTypeCreateInfo sti{};
    sti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo smi{};
    smi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    smi.pNext = &sti;
    if (vkCreateSemaphore(dev, &smi, nullptr, &timeline) != VK_SUCCESS)
        rt_fatal("bench: timeline semaphore");
    // The replay's cut rule: a part ends after so many draws (the first part
    // after its own count) once it has recorded for its time limit; inside a
    // pass only where the replay cuts inside passes.
    const VkExecKnobs& k = vk_exec_knobs();
    splits = k.split_draws > 0 && k.split_mode && k.split_in_pass_mode;
    for (int t = 0; t < TEXTURES; t++)
        ii[t] = VkDescriptorImageInfo{sampler, images[t].view, VK_IMAGE_LAYOUT_GENERAL};
    return nullptr;
}

VkCommandBuffer HandLoop::claim()
{
    uint64_t reached = 0;
    vkGetSemaphoreCounterValue(dev, timeline, &reached);
    for (Part& pt : parts)
        if (pt.value <= reached) {
            pt.value = value + 1;
            return pt.cb;
        }
    Part pt{};
    if (vkAllocateCommandBuffers(dev, &cai, &pt.cb) != VK_SUCCESS)
        rt_fatal("bench: part command buffer");
    pt.value = value + 1;
    parts.push_back(pt);
    return pt.cb;
}

void HandLoop::submit_part(VkCommandBuffer pcb)
{
    VkCommandBufferSubmitInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    ci.commandBuffer = pcb;
    VkSemaphoreSubmitInfo sig{};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = timeline;
    sig.value = ++value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &ci;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &sig;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (r != VK_SUCCESS)
        rt_fatal("bench: vkQueueSubmit2 of a part (%d)", (int)r);
}

// A part's opening: the pass, the pipeline, the fixed state, the vertex
// buffer and the sets written once, as a new part of the replay has them.
void HandLoop::open_pass(VkCommandBuffer pcb)
{
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = target.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {2, 2}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(pcb, &ri);
    vkCmdBindPipeline(pcb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vk_pipeline_set_dynamic(pcb, &S.pipe, nullptr);
    VkViewport v{0, 0, 2, 2, 0, 1};
    vkCmdSetViewportWithCount(pcb, 1, &v);
    VkRect2D sc{{0, 0}, {2, 2}};
    vkCmdSetScissorWithCount(pcb, 1, &sc);
    vkCmdSetStencilCompareMask(pcb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    vkCmdSetStencilWriteMask(pcb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    vkCmdSetStencilReference(pcb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetDepthBias(pcb, 0, 0, 0);
    const float blend[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(pcb, blend);
    VkDeviceSize off = 0, stride = 16, size = sizeof kQuad;
    vkCmdBindVertexBuffers2(pcb, 0, 1, &vb.buf, &off, &size, dyn_vin ? nullptr : &stride);
    for (uint32_t set = 0; set < info->n_sets; set++) {
        if (fixed[set])
            vkCmdBindDescriptorSets(pcb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, set, 1, &fixed[set], 0,
                                    nullptr);
        else if (!once[set].empty())
            push(pcb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, set, (uint32_t)once[set].size(),
                 once[set].data());
    }
}

void HandLoop::submission(uint64_t* rec_ns, uint64_t* cpu_ns, uint64_t* np)
{
    const VkExecKnobs& k = vk_exec_knobs();
    // As the replay's windows: the first buffer's claim and begin and the
    // last one's end are left out (the submission path makes them).
    VkCommandBuffer pcb = claim();
    vkBeginCommandBuffer(pcb, &bi);
    uint64_t c0 = plat_self_cpu_ns();
    uint64_t t0 = plat_now_ns();
    open_pass(pcb);
    int first = 1, since = 0;
    uint64_t part_t0 = t0;
    for (int i = 0; i < DRAWS; i++) {
        VkDescriptorBufferInfo ub{ubo.buf, (VkDeviceSize)(i % RANGES) * RANGE, RANGE};
        VkWriteDescriptorSet w[2]{};
        w[0].sType = w[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[0].dstBinding = (uint32_t)ubo_binding;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &ub;
        w[1].dstBinding = (uint32_t)tex_binding;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[1].pImageInfo = &ii[i % TEXTURES];
        push(pcb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, (uint32_t)draw_set, 2, w);
        vkCmdDraw(pcb, 6, 1, 0, 0);
        if (!splits || ++since < (first && k.split_draws_first ? k.split_draws_first : k.split_draws) ||
            i == DRAWS - 1)
            continue;
        uint64_t limit = first ? k.split_ns_first : k.split_ns;
        uint64_t now = plat_now_ns();
        if (limit && now - part_t0 < limit)
            continue;
        since = 0;
        first = 0;
        vkCmdEndRendering(pcb);
        vkEndCommandBuffer(pcb);
        submit_part(pcb);
        (*np)++;
        pcb = claim();
        vkBeginCommandBuffer(pcb, &bi);
        open_pass(pcb);
        part_t0 = plat_now_ns();
    }
    vkCmdEndRendering(pcb);
    *rec_ns += plat_now_ns() - t0;
    *cpu_ns += plat_self_cpu_ns() - c0;
    vkEndCommandBuffer(pcb);
    submit_part(pcb);
    (*np)++;
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &value;
    if (vkWaitSemaphores(dev, &wi, UINT64_MAX) != VK_SUCCESS)
        rt_fatal("bench: vkWaitSemaphores");
}

void HandLoop::destroy()
{
    if (!made)
        return;
    made = false;
    vkDeviceWaitIdle(dev);
    vkDestroyFence(dev, fence, nullptr);
    if (dpool)
        vkDestroyDescriptorPool(dev, dpool, nullptr);
    vkDestroyCommandPool(dev, cpool, nullptr);
    vkDestroySampler(dev, sampler, nullptr);
    vkDestroyImageView(dev, target.view, nullptr);
    vmaDestroyImage(c->vma, target.image, target.alloc);
    for (Image& im : images) {
        vkDestroyImageView(dev, im.view, nullptr);
        vmaDestroyImage(c->vma, im.image, im.alloc);
    }
    vkDestroySemaphore(dev, timeline, nullptr);
    for (Buffer* bu : {&vb, &ubo, &support})
        vmaDestroyBuffer(c->vma, bu->buf, bu->alloc);
}

void BM_HandLoopDraws(benchmark::State& st)
{
    struct SeamOff {
        ~SeamOff() { vk_exec_record_seam = nullptr; }
    } seam_off;
    if (!setup()) {
        st.SkipWithError(S.skip.c_str());
        return;
    }
    if (!S.have_pipe)
        replay_once();
    place_threads();
    S.b->finish();
    HandLoop L;
    if (const char* why = L.make()) {
        st.SkipWithError(why);
        return;
    }
    // A plain application's thread stays where the system puts it; where the
    // placement pinned the replay thread, the loop runs pinned the same way.
    struct Pin {
        uint64_t old = 0;
        ~Pin()
        {
            if (old)
                plat_thread_affinity(nullptr, old);
        }
    } pin;
    if (S.replay_mask && S.replay_mask != own_mask())
        pin.old = plat_thread_affinity(nullptr, S.replay_mask);
    char where[64];
    snprintf(where, sizeof where, pin.old ? "loop pinned as the replay thread (%#llx)" : "loop not pinned",
             (unsigned long long)S.replay_mask);
    st.SetLabel(where);
    // Untimed first, as the replay's first submissions are: the timed ones
    // then begin part buffers that hold an earlier recording, which the
    // driver frees at the begin, as the replay's do (a pass into new
    // buffers frees nothing and costs the loop several times less). Three:
    // on lavapipe the loop's first few submissions cost about 0.6x of the
    // later ones, and the recorder thread's driver calls climb likewise over
    // the replay's first few, which BM_ReplayDraws has made by then.
    for (int i = 0; i < 3; i++) {
        uint64_t r0 = 0, c0 = 0, n0 = 0;
        L.submission(&r0, &c0, &n0);
    }
    // Each timed submission of the loop after one of the replay (outside
    // the loop's time, through the same seam as BM_ReplayDraws's), so both
    // sides meet the same state of the machine.
    Runs replay, loop;
    uint64_t rec = 0, cpu = 0, nparts = 0, short_runs = 0;
    for (auto _ : st) {
        st.PauseTiming();
        vk_exec_record_seam = timed_record;
        replay_once();
        vk_exec_record_seam = nullptr;
        replay.add(S.rec_ns, S.self_ns, S.recorder_ns);
        short_runs += S.drawn != DRAWS;
        st.ResumeTiming();
        uint64_t r = 0, c = 0;
        L.submission(&r, &c, &nparts);
        loop.add(r, c, 0);
        rec += r;
        cpu += c;
    }
    if (short_runs) {
        st.SkipWithError("a submission recorded fewer draws than it holds (skipped draws)");
        return;
    }
    double rec_ms = (double)rec / 1e6 / (double)st.iterations();
    st.counters["rec_ms"] = rec_ms;
    st.counters["draws"] = DRAWS;
    st.counters["parts"] = (double)nparts / (double)st.iterations();
    double cpu_us = (double)cpu / 1e3 / (double)st.iterations() / DRAWS;
    st.counters["cpu_us_draw"] = cpu_us;
    const double loop_rec = median(loop.rec_ms), loop_cpu = median(loop.cpu_us);
    if (loop_rec > 0)
        st.counters["rec_ratio"] = median(replay.rec_ms) / loop_rec;
    if (loop_cpu > 0)
        st.counters["cpu_ratio"] = median(replay.cpu_us) / loop_cpu;
    st.counters["replay_us_draw"] = median(replay.self_us);
    st.counters["recorder_us_draw"] = median(replay.recorder_us);
}
// Eight pairs: each ratio is of two medians of eight.
BENCHMARK(BM_HandLoopDraws)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (S.up && S.skip.empty()) {
        S.b->finish();
        long errors = vk_validation_errors_total();
        if (errors)
            fprintf(stderr, "exec_bench: validation errors %ld\n", errors);
    }
    benchmark::Shutdown();
    for (const std::string& f : S.files)
        unlink(f.c_str());
    if (!S.dir.empty())
        rmdir(S.dir.c_str());
    return 0;
}
