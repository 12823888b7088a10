// Draw preparation inside real submissions of the Vulkan back end (lavapipe
// on the display of test.sh, validation on): the stand-in game's programs
// from its prepared folder, the skip policy as a table of draws with the
// pipeline lookup stood in for, the full-screen wait budget, and the binds
// a run of real draws leaves in the command recorder's ring. Each test's
// draws run on the replay thread in the record step of one submission.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

const std::string kWork = std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx";
constexpr int NVN_RGBA8 = 37, NVN_VTX_RG32F = 22;

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The prepared key of a stand-in stage as its generator wrote it in the manifest.
std::string manifest_key(const std::string& stage)
{
    std::string m = read_text(kWork + "/manifest.json");
    size_t at = m.find("\"" + stage + "\"");
    if (at == std::string::npos)
        return "";
    at = m.find("\"key\"", at);
    at = m.find('"', m.find(':', at));
    return m.substr(at + 1, 64);
}

std::string hex(const uint8_t* k)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

// One program stage as the game hands it over: its control block and its
// code, 256-byte aligned.
struct Stage {
    std::vector<uint8_t> ctl;
    std::vector<uint8_t> mem;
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

struct Prog {
    prog_t p{};
    void add(const Stage& s)
    {
        p.sd[p.nstage].control = s.ctl.data();
        p.sd[p.nstage].data = (uint64_t)(uintptr_t)s.code;
        p.nstage++;
        p.serial = nvn_new_serial();
    }
};

// ---- What the draws of a test call outside the replay --------------------------------------
struct Lookup {
    uint32_t wait_ms;
    int low;
};
std::vector<Lookup> g_lookups;
// Answer of the stood-in pipeline lookup: 0 pending, 1 ready (the real
// lookup), 2 cannot be built; sleep_ms of each waiting lookup (capped at
// its wait).
int g_pipe_answer;
uint32_t g_sleep_ms;
int g_recent = 1;
std::vector<int> g_recent_any;
int g_gets;
VkRect2D g_scissor;

VkPipeline fake_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms)
{
    g_lookups.push_back({wait_ms, 0});
    if (wait_ms && g_sleep_ms)
        plat_sleep_ms(g_sleep_ms < wait_ms ? g_sleep_ms : wait_ms);
    if (g_pipe_answer == 1)
        return vk_pipeline_graphics_async(s, info, pending, wait_ms);
    *info = nullptr;
    *pending = g_pipe_answer == 0;
    return VK_NULL_HANDLE;
}
VkPipeline fake_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending)
{
    g_lookups.push_back({0, 1});
    return fake_async(s, info, pending, 0);
}
int fake_recent(VkExec*, int any)
{
    g_recent_any.push_back(any);
    return g_recent;
}
VkRect2D fake_scissor(const VkExec*) { return g_scissor; }
const GfxShader* counting_get(const void* ctl, const void* code, const GfxShaderAnswers* a)
{
    g_gets++;
    return gfx_shader_get(ctl, code, a);
}

// The replay thread's draw state (made when missing).
__attribute__((noinline)) DrawTls* tls()
{
    vk_exec_draw_thread();
    return dtl;
}

// The replay thread's frame counters.
__attribute__((noinline)) VkExecFrame* frame_swap(VkExecFrame* f)
{
    VkExecFrame* was = vk_exec_frame_cur;
    vk_exec_frame_cur = f;
    return was;
}

// The draws of the current test, run on the replay thread.
std::function<void(VkExec*)> g_draws;
bool g_keep_memos;   // the test's draws see the memos the draws before left
int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    std::unique_ptr<VkExec> ex(new VkExec{});
    ex->cb = cb;
    ex->fence = fence;
    x_cur = ex.get();
    vk_exec_draw_new_cb();
    // Each test starts with memos of its own.
    if (!g_keep_memos) {
        tls()->pm.valid = 0;
        tls()->sm.valid = 0;
    }
    if (g_draws)
        g_draws(ex.get());
    x_cur = nullptr;
    return 0;
}

struct DrawDev : ::testing::Test {
    long errors0 = 0;
    Stage flat_vs{"gfx_ctl_flat_vert.blob", "gfx_code_flat_vert.blob", 0};
    Stage flat_fs{"gfx_ctl_flat_frag.blob", "gfx_code_flat_frag.blob", 0};
    Stage tex_vs{"gfx_ctl_textured_vert.blob", "gfx_code_textured_vert.blob", 0};
    Stage tex_fs{"gfx_ctl_textured_frag.blob", "gfx_code_textured_vert.blob", 448};
    Prog flat, textured;

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        ASSERT_EQ(flat_vs.ctl.size(), 216u) << "the stand-in game is part of the build";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RECORDER", "1", 1);
        setenv("QELT_SPIRV", (std::string(QELT_BINARY_DIR) + "/game/spirv").c_str(), 1);
        rt_config()->gpu = "vulkan";
        gfx_backend_test_set(&gfx_vulkan_backend);
        vk_exec_record_seam = record_seam;
        errors0 = vk_validation_errors_total();
        flat.add(flat_vs);
        flat.add(flat_fs);
        textured.add(tex_vs);
        textured.add(tex_fs);
        g_lookups.clear();
        g_recent_any.clear();
        g_pipe_answer = 1;
        g_sleep_ms = 0;
        g_recent = 1;
        g_gets = 0;
        g_keep_memos = false;
        g_scissor = VkRect2D{{0, 0}, {64, 64}};
        draw_seams = DrawSeams{};
        draw_seams.scissor = fake_scissor;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        gfx_vulkan_backend.finish();
        // The device stays up past the test: the direct-store check its
        // ASTC set-up started must not outlive the process's static state.
        vk_astc_store_check_wait();
        vk_exec_record_seam = nullptr;
        draw_seams = DrawSeams{};
        g_draws = nullptr;
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    // Pipeline lookups through the async seam that find the pipeline still
    // building (g_pipe_answer 0), under skip policy policy.
    static void pipes_building(int policy)
    {
        draw_seams.graphics_async = fake_async;
        draw_seams.targets_recent = fake_recent;
        draw_seams.pipe_skip_set = 1;
        draw_seams.pipe_skip = policy;
        g_pipe_answer = 0;
    }
    // Runs draws in the record step of one submission and waits for it.
    void replay(std::function<void(VkExec*)> draws)
    {
        g_draws = std::move(draws);
        alignas(8) static uint8_t ops[64];
        VkOpStream os(ops, sizeof ops);
        os.begin();
        os.end();
        uint64_t h = os.handle();
        uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        ASSERT_EQ(gfx_vulkan_backend.fence_wait(f, 30000000000ull), 1);
        g_draws = nullptr;
    }
    // The replay state of a pass of 64 x 64 pixels with one RGBA8 target and
    // two RG32F attributes in one stream, with program p bound.
    static void state(VkExec* ex, const prog_t* p)
    {
        vk_pipe_state_defaults(&ex->pipe);
        ex->pipe.color_fmt[0] = NVN_RGBA8;
        ex->pipe.vattr[0] = NVN_VTX_RG32F;
        ex->pipe.vattr[1] = NVN_VTX_RG32F | 8u << 8;
        ex->pipe.vstream[0].stride = 16;
        ex->in_pass = 1;
        ex->rt_resolved = 1;   // an open pass has its targets resolved
        ex->pass_w = ex->pass_h = 64;
        ex->pass_ncolor = 1;
        ex->prog = p;
    }
};

// ---- The skip policy ----------------------------------------------------------------------------
TEST_F(DrawDev, SkippedDrawsAreCountedByTheirReason)
{
    Stage bad_fs = flat_fs;
    bad_fs.ctl[100] ^= 0x5a;   // another program key: nothing is prepared for it
    Prog no_fs_spirv, no_vs;
    no_fs_spirv.add(flat_vs);
    no_fs_spirv.add(bad_fs);
    no_vs.add(flat_fs);
    draw_seams.graphics_async = fake_async;
    draw_seams.graphics_async_low = fake_async_low;
    draw_seams.targets_recent = fake_recent;
    draw_seams.pipe_skip_set = 1;

    struct Case {
        const char* what;
        std::function<void(VkExec*)> set;
        int policy;
        uint32_t count;
        int answer;             // of the pipeline lookup
        int recent;             // the pass's targets were rendered recently
        int skip;               // the counter that rises
        std::vector<uint32_t> waits;   // the lookups made, by their wait
    };
    const prog_t* fp = &flat.p;
    const prog_t* nf = &no_fs_spirv.p;
    const prog_t* nv = &no_vs.p;
    std::vector<Case> cases = {
        {"rendering disabled", [](VkExec* ex) { ex->render_disabled = 1; }, 2, 3, 1, 1, SKIP_OFF, {}},
        {"empty scissor (no width)", [](VkExec*) { g_scissor.extent.width = 0; }, 2, 3, 1, 1, SKIP_SCISSOR, {}},
        {"empty scissor (no height)", [](VkExec*) { g_scissor.extent.height = 0; }, 2, 3, 1, 1, SKIP_SCISSOR, {}},
        {"no program", [](VkExec* ex) { ex->prog = nullptr; }, 2, 3, 1, 1, SKIP_PROGRAM, {}},
        {"no program again", [](VkExec* ex) { ex->prog = nullptr; }, 2, 3, 1, 1, SKIP_PROGRAM, {}},
        {"no vertex stage", [nv](VkExec* ex) { ex->prog = nv; }, 2, 3, 1, 1, SKIP_NOVS, {}},
        {"fragment stage without prepared SPIR-V", [nf](VkExec* ex) { ex->prog = nf; }, 2, 3, 1, 1, SKIP_SHADER, {}},
        {"same again (the miss is remembered)", [nf](VkExec* ex) { ex->prog = nf; }, 2, 3, 1, 1, SKIP_SHADER, {}},
        {"pipeline building, a small draw", [](VkExec*) { g_scissor.extent = {8, 8}; }, 1, 3, 0, 1, SKIP_PIPE_WAIT,
         {0}},
        {"pipeline building, full-screen, fullscreen policy", nullptr, 2, 3, 0, 1, SKIP_PIPE_WAIT, {0}},
        {"pipeline building, full-screen, any policy", nullptr, 1, 3, 0, 1, SKIP_PIPE_WAIT, {50}},
        {"pipeline building, full-screen, strict policy", nullptr, 0, 6, 0, 1, SKIP_PIPE_WAIT, {50}},
        {"pipeline building, half the pass, 6 vertices", [](VkExec*) { g_scissor.extent = {64, 32}; }, 1, 6, 0, 1,
         SKIP_PIPE_WAIT, {50}},
        {"pipeline building, just under half the pass", [](VkExec*) { g_scissor.extent = {63, 32}; }, 1, 6, 0, 1,
         SKIP_PIPE_WAIT, {0}},
        {"pipeline building, 7 vertices", nullptr, 1, 7, 0, 1, SKIP_PIPE_WAIT, {0}},
        {"pipeline building, an indirect draw", nullptr, 1, 0x7fffffff, 0, 1, SKIP_PIPE_WAIT, {0}},
        {"pipeline building, targets not rendered recently", nullptr, 2, 0x7fffffff, 0, 0, SKIP_PIPE_WAIT,
         {0, 30000}},
        {"pipeline cannot be built", nullptr, 2, 3, 2, 1, SKIP_PIPE_FAILED, {0}},
        {"pipeline cannot be built, again", nullptr, 2, 3, 2, 1, SKIP_PIPE_FAILED, {0}},
    };
    std::string log = capture_stderr([&] {
        replay([&](VkExec* ex) {
            VkExecFrame frame{};
            VkExecFrame* was = frame_swap(&frame);
            tls()->pm.on = 0;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                // A new frame: the full-screen budget is whole again.
                gfx_counters.frames.fetch_add(1);
                VkExec saved = *ex;
                state(ex, fp);
                g_scissor = VkRect2D{{0, 0}, {64, 64}};
                if (c.set)
                    c.set(ex);
                draw_seams.pipe_skip = c.policy;
                g_pipe_answer = c.answer;
                g_recent = c.recent;
                g_lookups.clear();
                g_recent_any.clear();
                VkExecFrame before = frame;
                EXPECT_EQ(prepare_draw_ex(ex, 4, c.count, 0, 0), 0);
                for (int i = 0; i < 8; i++)
                    EXPECT_EQ(frame.skip[i] - before.skip[i], i == c.skip ? 1u : 0u) << "skip " << i;
                std::vector<uint32_t> waits;
                for (const Lookup& l : g_lookups)
                    waits.push_back(l.wait_ms);
                EXPECT_EQ(waits, c.waits);
                if (c.waits.size() == 2) {
                    ASSERT_EQ(g_recent_any.size(), 1u);
                    EXPECT_EQ(g_recent_any[0], c.policy > 0);
                }
                *ex = saved;
            }
            frame_swap(was);
        });
    });
    EXPECT_EQ(count_in(log, "vk: a draw without a bound program is skipped (logged once)"), 1) << log;
    EXPECT_EQ(count_in(log, "vk: a draw with a program that has no vertex stage is skipped (logged once)"), 1)
        << log;
    EXPECT_EQ(count_in(log, "vk: a stage 1 shader of program " + std::to_string(no_fs_spirv.p.serial) +
                                " has no prepared SPIR-V: draws with it are skipped (logged once)"),
              1)
        << log;
    EXPECT_EQ(count_in(log, "vk: a graphics pipeline could not be created: draws with it are skipped (logged once)"),
              1)
        << log;
}

TEST_F(DrawDev, OneShotWaitIsLogged)
{
    pipes_building(2);
    g_recent = 0;
    g_sleep_ms = 3;
    std::string log = capture_stderr([&] {
        replay([&](VkExec* ex) {
            tls()->pm.on = 0;
            state(ex, &flat.p);
            EXPECT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 0);
        });
    });
    EXPECT_NE(log.find("a draw waited "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms for its pipeline (one-shot, skipped after all): 3 vertices, pass 64x64, "),
              std::string::npos)
        << log;
}

TEST_F(DrawDev, FullScreenDrawsShareFiftyMillisecondsPerFrame)
{
    pipes_building(1);
    g_sleep_ms = 30;
    uint64_t first_ns = 0;
    replay([&](VkExec* ex) {
        tls()->pm.on = 0;
        state(ex, &flat.p);
        gfx_counters.frames.fetch_add(1);
        for (int i = 0; i < 3; i++) {
            uint64_t t0 = plat_now_ns();
            prepare_draw_ex(ex, 4, 3, 0, 0);
            if (i == 0)
                first_ns = plat_now_ns() - t0;
        }
        gfx_counters.frames.fetch_add(1);
        prepare_draw_ex(ex, 4, 3, 0, 0);
    });
    ASSERT_EQ(g_lookups.size(), 4u);
    EXPECT_EQ(g_lookups[0].wait_ms, 50u);
    // The first draw spent at least the 30 ms its lookup slept and at most
    // the time the whole draw took here (more on a loaded machine).
    const uint64_t left_ms = first_ns >= 50000000 ? 0 : (50000000 - first_ns) / 1000000;
    EXPECT_GE(g_lookups[1].wait_ms, left_ms);
    EXPECT_LE(g_lookups[1].wait_ms, 20u) << "30 ms of the frame's 50 are spent";
    EXPECT_EQ(g_lookups[2].wait_ms, 0u) << "the budget is spent";
    EXPECT_EQ(g_lookups[3].wait_ms, 50u) << "a new frame";
}

// ---- Real draws -------------------------------------------------------------------------------------
// The ring packets from pos on: BindPipeline packets, and the dynamic state
// of the pipeline key (not the replay's own viewport, scissor, stencil
// values, depth bias or blend constants).
struct Packets {
    int binds = 0, key_state = 0;
    std::vector<std::string> ops;   // every packet's name, in order
};
Packets packets_since(uint64_t pos)
{
    static const char* const key_ops[] = {
        "SetCullMode", "SetDepthBiasEnable", "SetDepthCompareOp", "SetDepthTestEnable", "SetDepthWriteEnable",
        "SetFrontFace", "SetPrimitiveRestartEnable", "SetPrimitiveTopology", "SetRasterizerDiscardEnable",
        "SetStencilOp", "SetStencilTestEnable", "VertexInput", "Bool", "PolygonMode", "BlendEnable",
        "BlendEquation", "WriteMask"};
    Packets n;
    for (uint64_t end = rec_put_pos(); pos < end;) {
        uint64_t w = *rec_ring_word(pos);
        const char* name = rec_op_name((uint32_t)(w & 0xffff));
        n.ops.push_back(name);
        if (!strcmp(name, "BindPipeline"))
            n.binds++;
        for (const char* k : key_ops)
            if (!strcmp(name, k))
                n.key_state++;
        uint64_t len = w >> 32;
        pos += len ? len : 1;
    }
    return n;
}

TEST_F(DrawDev, RealProgramsBindOncePerChangeAndRecordOnlyChangedState)
{
    draw_seams.shader_get = counting_get;
    draw_seams.graphics_async = fake_async;   // counts, then the real lookup
    bool owned = true;
    Packets first, same, tex_changed, other, back, forgotten, renewed;
    int gets_same = -1, lookups_same = -1, lookups_tex = -1, lookups_other = -1;
    const GfxShader *vs = nullptr, *fs = nullptr;
    VkPipeline bound_flat = VK_NULL_HANDLE;
    replay([&](VkExec* ex) {
        tls()->pm.on = 1;
        tls()->sm.on = 1;
        state(ex, &flat.p);
        uint64_t pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        if (rec_put_pos() == pos) {
            owned = false;   // the recorder does not own this command buffer
            return;
        }
        first = packets_since(pos);
        vs = tls()->b.st.vs;
        fs = tls()->b.st.fs;
        bound_flat = tls()->b.pipe[0];

        int g0 = g_gets;
        size_t l0 = g_lookups.size();
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        same = packets_since(pos);
        gets_same = g_gets - g0;
        lookups_same = (int)(g_lookups.size() - l0);

        // Another texture: neither the shaders nor the pipeline change.
        ex->tex[1][0] = 0x77;
        l0 = g_lookups.size();
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        tex_changed = packets_since(pos);
        lookups_tex = (int)(g_lookups.size() - l0);

        ex->prog = &textured.p;
        l0 = g_lookups.size();
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        other = packets_since(pos);
        lookups_other = (int)(g_lookups.size() - l0);

        ex->prog = &flat.p;
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        back = packets_since(pos);
        EXPECT_EQ(tls()->b.pipe[0], bound_flat);

        vk_exec_draw_forget();
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        forgotten = packets_since(pos);

        // A new command buffer (the next part of the submission): nothing
        // of the last one is bound in it.
        vk_exec_draw_new_cb();
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        renewed = packets_since(pos);
    });
    if (!owned)
        GTEST_SKIP() << "the command recorder is off";
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(hex(gfx_shader_key(vs)), manifest_key("flat.vert"));
    EXPECT_EQ(hex(gfx_shader_key(fs)), manifest_key("flat.frag"));
    EXPECT_NE(bound_flat, VK_NULL_HANDLE);

    EXPECT_EQ(first.binds, 1);
    EXPECT_GT(first.key_state, 0) << "the first draw of a command buffer records all dynamic state";
    EXPECT_EQ(same.binds, 0);
    EXPECT_EQ(same.key_state, 0);
    EXPECT_EQ(gets_same, 0);
    EXPECT_EQ(lookups_same, 0) << "the pipeline memo answers a repeated key";
    EXPECT_EQ(tex_changed.binds, 0);
    EXPECT_EQ(tex_changed.key_state, 0);
    EXPECT_EQ(lookups_tex, 0);
    EXPECT_EQ(other.binds, 1);
    EXPECT_EQ(lookups_other, 1);
    EXPECT_EQ(back.binds, 1);
    EXPECT_LT(back.key_state, first.key_state) << "only what differs between the two programs' keys";
    EXPECT_EQ(forgotten.binds, 1);
    EXPECT_EQ(forgotten.key_state, first.key_state) << "after forgetting, all of it again";
    EXPECT_EQ(renewed.ops, first.ops) << "a new command buffer records what the first draw of the last one did";
}

// A dispatch or draw op makes sure the command buffer's resources exist
// before it looks at what is bound (ops_res): within one fence that is the
// set draw preparation made, so the next draw still knows what the command
// buffer has bound.
TEST_F(DrawDev, OpsAndDrawsOfOneFenceShareTheCommandBuffersResources)
{
    bool owned = true;
    Packets first, after_ops;
    replay([&](VkExec* ex) {
        tls()->pm.on = 1;
        state(ex, &flat.p);
        uint64_t pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        if (rec_put_pos() == pos) {
            owned = false;
            return;
        }
        first = packets_since(pos);
        ops_res(ex);
        pos = rec_put_pos();
        ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
        after_ops = packets_since(pos);
    });
    if (!owned)
        GTEST_SKIP() << "the command recorder is off";
    EXPECT_EQ(first.binds, 1);
    EXPECT_EQ(after_ops.binds, 0) << "the op's resource step forgot the command buffer's binds";
    EXPECT_EQ(after_ops.key_state, 0);
}

// The pipeline memo names a pipeline record, which the pipeline code's
// shutdown frees: after the replay's and the pipeline code's shutdown (a
// later draw initialises them again) the same key on the same replay thread
// is looked up anew instead of being answered from the freed record.
TEST_F(DrawDev, ThePipelineMemoDoesNotOutliveThePipelines)
{
    draw_seams.graphics_async = fake_async;   // counts, then the real lookup
    auto draw_twice = [&] {
        VkPipeline bound = VK_NULL_HANDLE;
        replay([&](VkExec* ex) {
            tls()->pm.on = 1;
            state(ex, &flat.p);
            ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
            ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
            bound = tls()->b.pipe[0];
        });
        return bound;
    };
    // The first submission starts without the memos earlier tests left; the
    // later ones keep what it made.
    EXPECT_NE(draw_twice(), VK_NULL_HANDLE);
    EXPECT_EQ(g_lookups.size(), 1u) << "the second draw is answered by the memo";
    g_keep_memos = true;
    EXPECT_NE(draw_twice(), VK_NULL_HANDLE);
    EXPECT_EQ(g_lookups.size(), 1u) << "the memo survives submissions";

    gfx_vulkan_backend.finish();
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    EXPECT_NE(draw_twice(), VK_NULL_HANDLE);
    ASSERT_EQ(g_lookups.size(), 2u) << "the memo answered from a record of the pipelines shut down";
}

// QELT_SKIP_PROGRAMS is read once per process: the test runs itself again
// with a value that lists the flat fragment shader by its first five digits.
TEST_F(DrawDev, ListedProgramsAreLeftOutUncounted)
{
    if (!getenv("QELT_SKIP_PROGRAMS")) {
        std::string key = manifest_key("flat.frag");
        ASSERT_EQ(key.size(), 64u);
        std::string prefix = key.substr(0, 5);
        for (char& c : prefix)
            c = (char)toupper(c);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        RunResult r = run_program({self, "--gtest_filter=DrawDev.ListedProgramsAreLeftOutUncounted"},
                                  {"QELT_SKIP_PROGRAMS=zz" + prefix + "-"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        EXPECT_EQ(count_in(r.err, "vk_exec: draws with 1 listed programs are skipped (QELT_SKIP_PROGRAMS, a diagnosis)"),
                  1)
            << r.err;
        EXPECT_EQ(count_in(r.err, "first draw skipped by QELT_SKIP_PROGRAMS entry 1 (fragment program)"), 1) << r.err;
        return;
    }
    draw_seams.graphics_async = fake_async;
    VkExecFrame frame{};
    int drawn[3] = {-1, -1, -1};
    replay([&](VkExec* ex) {
        VkExecFrame* was = frame_swap(&frame);
        state(ex, &flat.p);
        drawn[0] = prepare_draw_ex(ex, 4, 3, 0, 0);
        drawn[1] = prepare_draw_ex(ex, 4, 3, 0, 0);
        state(ex, &textured.p);
        drawn[2] = prepare_draw_ex(ex, 4, 3, 0, 0);
        frame_swap(was);
    });
    EXPECT_EQ(drawn[0], 0);
    EXPECT_EQ(drawn[1], 0);
    EXPECT_EQ(drawn[2], 1) << "another program is drawn";
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(frame.skip[i], 0u) << "a listed program's draws are not counted as skipped";
    EXPECT_EQ(g_lookups.size(), 1u) << "only the unlisted program's pipeline is looked up";
}

// ---- Task and mesh stages ---------------------------------------------------------------------------
// The shaders of NVN stages 0..7 by byte 86 of the control block (the
// stand-in's prepared shaders stand for task and mesh shaders: only which
// shader lands in which slot of the key is looked at).
const GfxShader* g_stage_shader[8];
const GfxShader* stage_get(const void* ctl, const void*, const GfxShaderAnswers*)
{
    uint16_t st;
    memcpy(&st, (const uint8_t*)ctl + 86, 2);
    return st < 8 ? g_stage_shader[st] : nullptr;
}
std::vector<VkPipeState> g_keys;
VkPipeline key_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t)
{
    g_keys.push_back(*s);
    *info = nullptr;
    *pending = 1;
    return VK_NULL_HANDLE;
}

TEST_F(DrawDev, TaskAndMeshStagesFillTheirSlotsOfTheKey)
{
    Stage task = flat_vs, msh = flat_vs;
    uint16_t st6 = 6, st7 = 7;
    memcpy(task.ctl.data() + 86, &st6, 2);
    memcpy(msh.ctl.data() + 86, &st7, 2);
    const GfxShader *t = nullptr, *m = nullptr, *f = nullptr;
    // The stand-in's shaders as stand-ins for the three stages.
    replay([&](VkExec* ex) {
        int present;
        state(ex, &flat.p);
        m = shader_for(ex, 0, &present);
        f = shader_for(ex, 1, &present);
        state(ex, &textured.p);
        t = shader_for(ex, 0, &present);
    });
    ASSERT_TRUE(t && m && f);
    draw_seams.shader_get = stage_get;
    draw_seams.graphics_async = key_async;
    draw_seams.targets_recent = fake_recent;
    draw_seams.pipe_skip_set = 1;
    draw_seams.pipe_skip = 2;
    struct Case {
        const char* what;
        std::vector<const Stage*> stages;
        int mesh;
        bool task_missing;
        int skip;                 // -1: none counted
        const GfxShader *vs, *mesh_slot;
    };
    std::vector<Case> cases = {
        {"mesh stage only", {&msh, &flat_fs}, 1, false, SKIP_PIPE_WAIT, m, nullptr},
        {"task and mesh stages", {&task, &msh, &flat_fs}, 1, false, SKIP_PIPE_WAIT, t, m},
        {"task shader without SPIR-V", {&task, &msh, &flat_fs}, 1, true, SKIP_SHADER, nullptr, nullptr},
        {"task stage without a mesh stage", {&task, &flat_fs}, 1, false, SKIP_NOVS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prog p;
        for (const Stage* st : c.stages)
            p.add(*st);
        g_stage_shader[1] = f;
        g_stage_shader[6] = c.task_missing ? nullptr : t;
        g_stage_shader[7] = m;
        g_keys.clear();
        VkExecFrame frame{};
        replay([&](VkExec* ex) {
            VkExecFrame* was = frame_swap(&frame);
            state(ex, &p.p);
            EXPECT_EQ(prepare_draw_ex(ex, 4, 3, 0, c.mesh), 0);
            frame_swap(was);
        });
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(frame.skip[i], i == c.skip ? 1u : 0u) << "skip " << i;
        if (c.skip != SKIP_PIPE_WAIT) {
            EXPECT_TRUE(g_keys.empty());
            continue;
        }
        ASSERT_EQ(g_keys.size(), 1u);
        EXPECT_EQ(g_keys[0].vs, c.vs);
        EXPECT_EQ(g_keys[0].mesh, c.mesh_slot);
        EXPECT_EQ(g_keys[0].fs, f);
    }

    // Run as compute: the fixed vertex shader of that path takes the vertex
    // slot and the stream stride holds the mesh output's vertex words.
    Prog p;
    p.add(msh);
    p.add(flat_fs);
    g_stage_shader[6] = t;
    g_keys.clear();
    VkExecFrame frame{};
    replay([&](VkExec* ex) {
        VkExecFrame* was = frame_swap(&frame);
        state(ex, &p.p);
        EXPECT_EQ(prepare_draw_ex(ex, 4, 3, 0, 2), 0);
        frame_swap(was);
    });
    const GfxShader* fixed = gfx_shader_mesh_cs_vs();
    if (!fixed) {
        EXPECT_TRUE(g_keys.empty()) << "without the fixed vertex shader the draw is left out";
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(frame.skip[i], 0u) << "and not counted";
    } else {
        ASSERT_EQ(g_keys.size(), 1u);
        EXPECT_EQ(g_keys[0].vs, fixed);
        EXPECT_EQ(g_keys[0].mesh, nullptr);
        EXPECT_EQ(g_keys[0].vstream[0].stride, 4 * gfx_shader_mesh_output(m).vertex_words);
    }
}

// The GPU object guard over a draw stream: a draw of the flat program, then
// `hits` draws of the textured one, whose pipeline replaced the flat one's
// and whose binds the cache skips after the first. With
// QELT_GPU_GUARD_TEST=bind the 200th skip binds the flat pipeline again
// behind the cache, and the check right after it must stop the run.
int guard_draw_stream(DrawDev* t, int hits)
{
    setenv("QELT_GPU_GUARD", "1", 1);
    setenv("QELT_GPU_GUARD_TEST", "bind", 1);
    vk_device_knobs_read();
    vk_guard_seam_reset();
    if (!vk_guard_on() || vk_guard_test() != 1)
        return 2;
    int drawn = 0;
    t->replay([&](VkExec* ex) {
        DrawDev::state(ex, &t->flat.p);
        drawn += prepare_draw_ex(ex, 4, 3, 0, 0);
        ex->prog = &t->textured.p;
        for (int i = 0; i <= hits; i++)
            drawn += prepare_draw_ex(ex, 4, 3, 0, 0);
    });
    return drawn == hits + 2 ? 0 : 3;
}

TEST_F(DrawDev, TheGuardStopsTheBindHazardInAStreamOfSkippedDrawBinds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(guard_draw_stream(this, 199)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(guard_draw_stream(this, 200)), ::testing::ExitedWithCode(70),
                "the replay skips binding graphics pipeline 0x[0-9a-f]+, but command buffer 0x[0-9a-f]+ holds "
                "0x[0-9a-f]+: bound behind the bind cache");
}

}  // namespace

// A draw whose inputs are those of the draw before it takes that draw's
// shaders, key and pipeline without deriving them again; every change of
// an input between the two must still be seen. Each row changes one input
// after two equal draws (the second taken the short way: no key asked for)
// and checks what the next draw did.
TEST_F(DrawDev, ADrawLikeTheLastSeesEveryInputThatChanged)
{
    draw_seams.scissor = nullptr;             // derived as in a run
    draw_seams.graphics_async = fake_async;   // counts, then the real lookup
    alignas(8) uint8_t vp_bytes[sizeof(p_viewports) + sizeof(float[6])] = {};
    auto* vp = (p_viewports*)vp_bytes;
    vp->first = 0;
    vp->n = 1;
    const float v[6] = {0, 0, 32, 32, 0, 0};
    memcpy(vp->v[0], v, sizeof v);
    const p_scissor small{0, 0, 16, 16}, empty{0, 0, 0, 16};
    const p_stencil ref{3, 0, 0, 5, 2};
    p_bind_state depth{5, {}};
    depth.bytes[0] = 3;   // depth test and write
    const p_bind_program other{&textured.p, 0x11};
    const p_bind_buf ubo{1, 2, 0x10000, 256};

    struct Row {
        const char* what;
        std::function<void(VkExec*)> change;
        int drew;              // what the draw after the change answers
        const char* packet;    // recorded by it (null: nothing asked)
        int lookups;           // pipeline lookups it made (-1: not asked)
        int asked = -1;        // whether it asked for its key (-1: not asked)
        int prim = 4;          // its primitive
        int vb_derived = -1;   // whether it derived its vertex buffers again (-1: not asked)
    };
    // A pool made and gone again: the memory generation moves on.
    alignas(4096) static uint8_t pool_mem[65536];
    auto pool_made_and_gone = [&](VkExec*) {
        pool_t pl{};
        pl.magic = 1;
        pl.flags = 0x4 | 0x20;
        pl.mem = pool_mem;
        pl.size = sizeof pool_mem;
        ASSERT_EQ(vk_pool_init(&pl), 1);
        vk_pool_fini(&pl);
    };
    const Row rows[] = {
        {"a uniform buffer bound", [&](VkExec* ex) { vk_exec_bind_state(ex, OP_BIND_UBO, &ubo); }, 1, nullptr, 0, 0, 4,
         0},
        // The short way's vertex buffers stand while no memory generation moved.
        {"a memory pool made and gone", pool_made_and_gone, 1, nullptr, 0, 0, 4, 1},
        {"a scissor", [&](VkExec* ex) { vk_exec_state_op(ex, OP_SCISSOR, &small); }, 1, "SetScissorWithCount", 0},
        {"a scissor of no pixels", [&](VkExec* ex) { vk_exec_state_op(ex, OP_SCISSOR, &empty); }, 0, nullptr, 0},
        {"a viewport", [&](VkExec* ex) { vk_exec_state_op(ex, OP_VIEWPORTS, vp); }, 1, "SetViewportWithCount", 0},
        {"a stencil reference", [&](VkExec* ex) { vk_exec_state_op(ex, OP_STENCIL, &ref); }, 1,
         "SetStencilReference", 0},
        {"depth test state", [&](VkExec* ex) { vk_exec_bind_state(ex, OP_BIND_STATE, &depth); }, 1,
         "SetDepthTestEnable", 1},
        {"another program", [&](VkExec* ex) { vk_exec_bind_state(ex, OP_BIND_PROGRAM, &other); }, 1, "BindPipeline",
         1},
        {"rendering turned off", [&](VkExec* ex) { ex->render_disabled = 1; }, 0, nullptr, 0},
        {"the pipeline records dropped", [&](VkExec*) { vk_exec_draw_memo_drop(); }, 1, nullptr, 1},
        {"a new pass of no pixels",
         [&](VkExec* ex) {
             ex->pass_serial++;
             ex->pass_w = ex->pass_h = 0;
         },
         0, nullptr, 0},
        // Inputs the short way holds that the rows above leave as they were:
        // each must send the draw the long way, which asks for its key.
        {"a new command buffer's draw state", [&](VkExec*) { vk_exec_draw_new_cb(); }, 1, nullptr, -1, 1},
        {"the vertex inputs set again", [&](VkExec* ex) { ex->vin_serial = vk_exec_vin_serial(); }, 1, nullptr, -1,
         1},
        {"another primitive", [&](VkExec*) {}, 1, "SetPrimitiveTopology", -1, 1, 5},
    };
    bool owned = true;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int drew = -1, asked_again = -1, asked_after = -1, vb_derived = -1;
        size_t lookups = 0;
        Packets again, after;
        replay([&](VkExec* ex) {
            tls()->pm.on = 1;
            tls()->sm.on = 1;
            state(ex, &flat.p);
            vk_exec_state_changed(ex);
            ex->vin_serial = vk_exec_vin_serial();
            uint64_t pos = rec_put_pos();
            ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
            if (rec_put_pos() == pos) {
                owned = false;   // the recorder does not own this command buffer
                return;
            }
            const uint64_t asked = key_stat[0] + key_stat[1];
            pos = rec_put_pos();
            ASSERT_EQ(prepare_draw_ex(ex, 4, 3, 0, 0), 1);
            again = packets_since(pos);
            asked_again = (int)(key_stat[0] + key_stat[1] - asked);
            r.change(ex);
            const size_t l0 = g_lookups.size();
            const uint64_t asked0 = key_stat[0] + key_stat[1];
            const uint64_t vb0 = bind_stats.vb_derive;
            pos = rec_put_pos();
            drew = prepare_draw_ex(ex, r.prim, 3, 0, 0);
            after = packets_since(pos);
            vb_derived = (int)(bind_stats.vb_derive - vb0);
            lookups = g_lookups.size() - l0;
            asked_after = (int)(key_stat[0] + key_stat[1] - asked0);
            ex->render_disabled = 0;
        });
        if (!owned)
            GTEST_SKIP() << "the command recorder is off";
        EXPECT_EQ(asked_again, 0) << "the equal draw asked for its key";
        EXPECT_EQ(again.binds, 0);
        EXPECT_EQ(again.key_state, 0);
        EXPECT_EQ(drew, r.drew);
        if (r.lookups >= 0) {
            EXPECT_EQ(lookups, (size_t)r.lookups);
        }
        if (r.asked >= 0) {
            EXPECT_EQ(asked_after, r.asked) << "whether the draw after the change asked for its key";
        }
        if (r.vb_derived >= 0) {
            EXPECT_EQ(vb_derived, r.vb_derived) << "whether the draw after the change derived its vertex buffers";
        }
        if (r.packet) {
            std::string all;
            for (const std::string& o : after.ops)
                all += o + " ";
            EXPECT_NE(all.find(r.packet), std::string::npos) << all;
        }
    }
}
