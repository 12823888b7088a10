// A frame of real draws on lavapipe (validation and synchronization
// validation on) over a guest heap, with the stand-in game's textured
// program: a draw samples a colour target while it is bound (a feedback
// loop), and a pass whose barrier the tracker leaves out samples the target
// of the pass before it. The same frame with the feedback-loop layout and
// with pass restarts, and with the tracker on, off and counting, gives the
// same pixels, and those a hand-made picture; a last draw into the shadow
// map (three 16-bit depth layers, no colour) is left out or not as
// QELT_SHADOW_DRAWS says, and the pictures stay the same. A draw sampling the
// depth target of its pass while that is depth-optimal restarts the pass
// once, with the depth image in GENERAL from then on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_child.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"

namespace {

using exec_dev::MiB;

const std::string kWork = std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx";
constexpr int NVN_RGBA8 = 37, NVN_DEPTH16 = 50, NVN_DEPTH32F = 52, NVN_VTX_RG32F = 22, NVN_TRIANGLES = 4;
constexpr uint32_t SIDE = 32;
constexpr uint32_t C0 = 0xff402010, C1 = 0xff10c0f0;   // as RGBA8 words: the initial content, the source texture

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// One program stage as the game hands it over: control block and code, 256-byte aligned.
struct Stage {
    std::vector<uint8_t> ctl, mem;
    const uint8_t* code = nullptr;
    Stage(const char* ctl_blob, const char* code_blob, size_t at)
    {
        ctl = slurp(kWork + "/" + ctl_blob);
        std::vector<uint8_t> c = slurp(kWork + "/" + code_blob);
        mem.resize(c.size() + 512);
        uint8_t* p = mem.data() + (256 - ((uintptr_t)mem.data() & 255));
        memcpy(p, c.data(), c.size());
        code = p + at;
    }
};

// One op record for vk_exec_op.
struct Op {
    alignas(8) uint8_t b[512] = {};
    template <class P>
    P* set(uint32_t op, size_t extra = 0)
    {
        op_hdr h{op, nvn_op_size((uint32_t)(sizeof(P) + extra))};
        memcpy(b, &h, sizeof h);
        memset(b + sizeof h, 0, sizeof b - sizeof h);
        return (P*)(b + 8);
    }
    const op_hdr* hdr() const { return (const op_hdr*)b; }
};

struct Frame {
    uint64_t heap = 0;
    pool_t pool{};
    tex_t src, t, u, v;   // texture ids 1 .. 4
    tex_t sm;             // the shadow map
    tex_t w, dp;          // ids 5 and 6: a colour target and its depth target
    Stage vs{"gfx_ctl_textured_vert.blob", "gfx_code_textured_vert.blob", 0};
    Stage fs{"gfx_ctl_textured_frag.blob", "gfx_code_textured_vert.blob", 448};
    prog_t prog{};
    uint64_t quads = 0;   // guest address of the vertex data
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint32_t* words = nullptr;

    static void fill(const tex_t& x, uint32_t word, uint64_t bytes)
    {
        uint32_t* p = (uint32_t*)x.mem;
        for (uint64_t i = 0; i < bytes / 4; i++)
            p[i] = word;
    }
    void make()
    {
        ASSERT_EQ(vs.ctl.size(), 216u) << "the stand-in game is part of the build";
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        vk_sync_start();
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, heap + MiB, 8 * MiB));
        uint64_t base = (uint64_t)(uintptr_t)pool.mem;
        src = exec_dev::texture_rec(&pool, base, NVN_RGBA8, 16, 16);
        t = exec_dev::texture_rec(&pool, base + 0x10000, NVN_RGBA8, SIDE, SIDE);
        u = exec_dev::texture_rec(&pool, base + 0x20000, NVN_RGBA8, SIDE, SIDE);
        v = exec_dev::texture_rec(&pool, base + 0x30000, NVN_RGBA8, SIDE, SIDE);
        fill(src, C1, 0x10000);
        fill(t, C0, 0x10000);
        fill(u, C0, 0x10000);
        fill(v, C0, 0x10000);
        sm = exec_dev::texture_rec(&pool, base + 0x50000, NVN_DEPTH16, SIDE, SIDE, 1, 4, 3);
        w = exec_dev::texture_rec(&pool, base + 0x60000, NVN_RGBA8, SIDE, SIDE);
        fill(w, C0, 0x10000);
        dp = exec_dev::texture_rec(&pool, base + 0x70000, NVN_DEPTH32F, SIDE, SIDE);
        vk_texture_register(5, &w, nullptr);
        vk_texture_register(6, &dp, nullptr);
        vk_texture_register(1, &src, nullptr);
        vk_texture_register(2, &t, nullptr);
        vk_texture_register(3, &u, nullptr);
        vk_texture_register(4, &v, nullptr);
        samp_par sp{};
        sp.minf = 4, sp.magf = 1, sp.ws = sp.wt = sp.wr = 1;
        sp.lod_min = -1000.0f, sp.lod_max = 1000.0f, sp.aniso = 1.0f;
        vk_sampler_register(1, &sp);
        prog.sd[0].control = vs.ctl.data();
        prog.sd[0].data = (uint64_t)(uintptr_t)vs.code;
        prog.sd[1].control = fs.ctl.data();
        prog.sd[1].data = (uint64_t)(uintptr_t)fs.code;
        prog.nstage = 2;
        prog.serial = nvn_new_serial();
        // Three quads of two triangles (x, y, u, v): the left half of the
        // target, its right half sampling the left half, the whole target.
        quads = base + 0x40000;
        float* q = (float*)(uintptr_t)quads;
        auto quad = [&q](float x0, float x1, float u0, float u1) {
            const float c[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}};
            for (auto& k : c) {
                *q++ = k[0] ? x1 : x0;
                *q++ = k[1] ? 1.0f : -1.0f;
                *q++ = k[0] ? u1 : u0;
                *q++ = k[1] ? 1.0f : 0.0f;
            }
        };
        quad(-1.0f, 0.0f, 0.0f, 1.0f);
        quad(0.0f, 1.0f, 0.0f, 0.5f);
        quad(-1.0f, 1.0f, 0.0f, 1.0f);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4 * SIDE * SIDE * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &alloc, &info), VK_SUCCESS);
        words = (uint32_t*)info.pMappedData;
    }
};
Frame* g_frame;

void op_rt(VkExec* ex, const tex_t* target)
{
    Op o;
    p_set_rt* rt = o.set<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = target;
    vk_exec_op(ex, o.hdr());
}

void op_rt_depth(VkExec* ex, const tex_t* color, const tex_t* depth)
{
    Op o;
    p_set_rt* rt = o.set<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = color;
    rt->depth = depth;
    vk_exec_op(ex, o.hdr());
}

void op_depth_only(VkExec* ex, const tex_t* depth)
{
    Op o;
    p_set_rt* rt = o.set<p_set_rt>(OP_SET_RT);
    rt->n = 0;
    rt->depth = depth;
    vk_exec_op(ex, o.hdr());
}

void op_tex(VkExec* ex, int id)
{
    Op o;
    p_bind_handles* b = o.set<p_bind_handles>(OP_BIND_TEX, 8);
    b->stage = 1;
    b->first = 0;
    b->n = 1;
    b->h[0] = (uint64_t)id | (1ull << 20);
    vk_exec_op(ex, o.hdr());
}

void op_draw(VkExec* ex, int quad)
{
    Op o;
    p_draw* d = o.set<p_draw>(OP_DRAW);
    d->prim = NVN_TRIANGLES;
    d->first = 6 * quad;
    d->count = 6;
    d->instances = 1;
    vk_exec_op(ex, o.hdr());
}

int frame_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    Frame& f = *g_frame;
    VkExec* ex = new VkExec{};
    ex->cb = cb;
    ex->fence = fence;
    ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    x_cur = x_here_ex = ex;
    vk_exec_queues_reset(&exec_queues);
    part_start = 0;
    part_first = 1;
    split_draws = 0;
    part_t0 = plat_now_ns();
    vk_exec_draw_new_cb();
    vk_pipe_state_defaults(&ex->pipe);
    ex->pipe.color_fmt[0] = NVN_RGBA8;
    ex->pipe.vattr[0] = NVN_VTX_RG32F;
    ex->pipe.vattr[1] = NVN_VTX_RG32F | 8u << 8;
    ex->pipe.vstream[0].stride = 16;
    ex->prog = &f.prog;
    ex->vbuf[0] = NVNbufferRange{f.quads, 3 * 6 * 16};

    // A feedback loop: the right half of t samples its left half, drawn just before.
    op_rt(ex, &f.t);
    op_tex(ex, 1);
    op_draw(ex, 0);
    op_tex(ex, 2);
    op_draw(ex, 1);
    op_draw(ex, 1);   // again: t is in the pass's feedback set now, or the pass restarts again
    // A pass on v, independent of u's pass by its targets, samples u, bound
    // between two draws of the same program in that pass.
    op_rt(ex, &f.u);
    op_tex(ex, 1);
    op_draw(ex, 2);
    op_rt(ex, &f.v);
    op_tex(ex, 1);
    op_draw(ex, 2);
    op_tex(ex, 3);
    op_draw(ex, 2);
    // The right half of w samples w's depth target (cleared to 0.25 first).
    ex->pipe.depth_fmt = NVN_DEPTH32F;
    memset(&ex->pipe.ds, 0, sizeof ex->pipe.ds);
    op_rt_depth(ex, &f.w, &f.dp);
    {
        Op o;
        p_clear_ds* c = o.set<p_clear_ds>(OP_CLEAR_DS);
        c->depth = 0.25f;
        c->depth_mask = 1;
        vk_exec_op(ex, o.hdr());
    }
    op_tex(ex, 1);
    op_draw(ex, 0);
    op_tex(ex, 6);
    op_draw(ex, 1);
    op_draw(ex, 1);
    // Into the shadow map.
    ex->pipe.color_fmt[0] = 0;
    ex->pipe.depth_fmt = NVN_DEPTH16;
    op_depth_only(ex, &f.sm);
    op_tex(ex, 1);
    op_draw(ex, 2);

    vk_exec_pass_end(ex);
    x_cur = x_here_ex = nullptr;
    vk_exec_barrier(ex);
    const tex_t* out[4] = {&f.t, &f.u, &f.v, &f.w};
    for (int i = 0; i < 4; i++) {
        const VkTexImage* img = vk_texture_get(out[i]);
        VkBufferImageCopy r{};
        r.bufferOffset = (VkDeviceSize)i * SIDE * SIDE * 4;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {SIDE, SIDE, 1};
        if (img)
            rc_vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, f.buf, 1, &r);
    }
    views_release(ex);
    int n = ex->recorded;
    delete ex;
    return n;
}

// The frame in this process; its pictures' hashes, a few pixels and the counters.
std::string frame()
{
    Frame f;
    f.make();
    if (::testing::Test::HasFatalFailure())
        return "set-up failed";
    g_frame = &f;
    VkExecFrame before = vk_exec_frame_all;
    vk_exec_record_seam = frame_seam;
    uint64_t one = 1;
    uint64_t v = vk_sync_submit(&one, 1);
    vk_exec_record_seam = nullptr;
    if (vk_sync_fence_wait(v, 1ull << 62) != 1)
        return "fence";
    vmaInvalidateAllocation(vk_ctx()->vma, f.alloc, 0, VK_WHOLE_SIZE);
    std::string out = "pixels";
    char buf[96];
    for (int i = 0; i < 4; i++) {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t k = 0; k < SIDE * SIDE; k++)
            h = (h ^ f.words[i * SIDE * SIDE + k]) * 1099511628211ull;
        snprintf(buf, sizeof buf, " %016llx", (unsigned long long)h);
        out += buf;
    }
    const uint32_t* t = f.words;
    const uint32_t* vv = f.words + 2 * SIDE * SIDE;
    snprintf(buf, sizeof buf, " t %08x %08x v %08x %08x", t[16 * SIDE + 4], t[16 * SIDE + 28], vv[0],
             vv[SIDE * SIDE - 1]);
    out += buf;
    uint64_t n[PH_NCOUNT];
    ph_test_counts(n);
    snprintf(buf, sizeof buf, " w %08x", f.words[3 * SIDE * SIDE + 16 * SIDE + 4]);
    out += buf;
    snprintf(buf, sizeof buf, " restarts %llu depth %llu draws %llu left out %llu hazard-restarts %llu",
             (unsigned long long)(vk_exec_frame_all.fb_restarts - before.fb_restarts),
             (unsigned long long)(vk_exec_frame_all.dopt_restarts - before.dopt_restarts),
             (unsigned long long)(vk_exec_frame_all.draws - before.draws),
             (unsigned long long)(vk_exec_frame_all.skip[SKIP_OFF] - before.skip[SKIP_OFF]),
             (unsigned long long)(n[PH_RESTART_FIRST] + n[PH_RESTART_LATER]));
    out += buf;
    // The back end's own order: the pipelines while the device exists, then
    // the replay's state, the textures, submission, memory and the device.
    vk_sync_finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_upload_flush(1);
    vmaDestroyBuffer(vk_ctx()->vma, f.buf, f.alloc);
    vk_texture_shutdown();
    return out;
}

// Runs fn in a fresh process of this test binary with the environment env
// (NAME=VALUE;...) and returns what fn wrote followed by " errors N".
std::string in_child(const std::string& env, std::function<std::string()> fn)
{
    char path[512];
    snprintf(path, sizeof path, "%s", exec_dev::child_path("hazard_frame").c_str());
    unlink(path);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exec_dev::set_env_list(env);
            exec_dev::validation_on();
            setenv("QELT_VK_RECORDER", "1", 1);
            setenv("QELT_PIPE_SYNC", "1", 1);
            setenv("QELT_SPIRV", (std::string(QELT_BINARY_DIR) + "/game/spirv").c_str(), 1);
            unsetenv("QELT_GPU_INDEX");
            std::string out = frame();
            exec_dev::child_end(path, out);
        },
        testing::ExitedWithCode(0), "");
    return exec_dev::child_out(path, 1024);
}

std::string field(const std::string& s, const char* from, const char* to)
{
    size_t a = s.find(from), b = to ? s.find(to) : std::string::npos;
    return a == std::string::npos ? "" : s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(HazardFrame, FeedbackLayoutRestartsAndTheTrackerGiveOnePicture)
{
    EXEC_DEV_NEEDS_DISPLAY();
    const std::string sv = exec_dev::kSyncValidation;
    struct Run {
        const char* name;
        std::string env;
        std::string out;
    } runs[] = {
        {"feedback layout, tracker on", sv + ";QELT_PASS_HAZARDS=1", ""},
        {"pass restarts, tracker on", sv + ";QELT_PASS_HAZARDS=1;QELT_FEEDBACK=restart", ""},
        {"feedback layout, tracker off", sv + ";QELT_PASS_HAZARDS=0", ""},
        {"feedback layout, counting only", sv + ";QELT_PASS_HAZARDS=census", ""},
        {"shadow-map draws left out", sv + ";QELT_SHADOW_DRAWS=0", ""},
    };
    for (Run& r : runs)
        r.out = in_child(r.env, frame);
    const std::string want = field(runs[2].out, "pixels", " restarts");
    // By hand: t's left half is the source texture's colour, its right half
    // that colour sampled from the left half; v is u is the source's colour.
    char px[96];
    snprintf(px, sizeof px, " t %08x %08x v %08x %08x w %08x", C1, C1, C1, C1, C1);
    EXPECT_NE(want.find(px), std::string::npos) << runs[2].out;
    for (const Run& r : runs) {
        EXPECT_EQ(field(r.out, "pixels", " restarts"), want) << r.name << ": " << r.out;
        const char* drawn = &r == &runs[4] ? " depth 1 draws 9 left out 1 " : " depth 1 draws 10 left out 0 ";
        EXPECT_NE(r.out.find(drawn), std::string::npos) << r.name << ": " << r.out;
        EXPECT_NE(r.out.find(" errors 0"), std::string::npos) << r.name << ": " << r.out;
    }
    EXPECT_NE(runs[0].out.find(" restarts 1 "), std::string::npos)
        << "one restart enters the feedback-loop layout; the second draw keeps the pass: " << runs[0].out;
    EXPECT_NE(runs[1].out.find(" restarts 2 "), std::string::npos)
        << "each feedback draw restarts the pass with a full barrier: " << runs[1].out;
    EXPECT_NE(runs[0].out.find(" hazard-restarts 1 "), std::string::npos)
        << "v's pass samples u, written before it: " << runs[0].out;
    EXPECT_NE(runs[2].out.find(" hazard-restarts 0 "), std::string::npos) << runs[2].out;
    EXPECT_NE(runs[3].out.find(" hazard-restarts 1 "), std::string::npos) << runs[3].out;
}

}  // namespace
