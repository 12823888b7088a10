// What a draw's shaders tell the feedback scan and the pass-hazard check,
// with prepared shaders whose reflection is written here and texture ranges
// stood in for (no device): which attachments a fragment shader samples, the
// scan memo, and the draw-side check's samples and stores.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

TempDir* g_dir;
struct Env : ::testing::Environment {
    void SetUp() override
    {
        g_dir = new TempDir;
        setenv("QELT_SPIRV", g_dir->path.c_str(), 1);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A prepared fragment shader (the stand-in's SPIR-V) with the reflection
// members `res`, under a key of its own.
const GfxShader* crafted(const std::string& res)
{
    static int keys;
    std::ifstream in(std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx/textured.frag.spv", std::ios::binary);
    std::vector<uint8_t> spv((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(spv.empty()) << "the stand-in game's shaders are part of the build";
    uint8_t key[32];
    int n = ++keys;
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x3c + i * 11 + n * 5);
    key[0] = (uint8_t)n;
    key[1] = 0xa5;
    static const char d[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : key) {
        hex += d[b >> 4];
        hex += d[b & 15];
    }
    FILE* f = fopen(g_dir->file(hex + ".spv").c_str(), "wb");
    fwrite(spv.data(), 1, spv.size(), f);
    fclose(f);
    write_text(g_dir->file(hex + ".res.json"), "{\"stage\":\"ps\"," + res + "}");
    const GfxShader* s = gfx_shader_load_input(key);
    EXPECT_NE(s, nullptr);
    return s;
}

// Texture handles and the ranges they sample; lookups counted.
std::map<uint64_t, PhRange> g_ranges;
int g_lookups;
PhRange lookup(uint64_t h)
{
    g_lookups++;
    auto it = g_ranges.find(h);
    return it == g_ranges.end() ? PhRange{} : it->second;
}
struct Seam {
    Seam() { fbl_lookup_seam = lookup; }
    ~Seam()
    {
        fbl_lookup_seam = nullptr;
        g_ranges.clear();
    }
};

VkImage img(uintptr_t n) { return (VkImage)(n * 0x1000); }

VkExecTarget target(VkImage image, uint32_t level, uint32_t layer, uint32_t layers, int is3d = 0)
{
    VkExecTarget t{};
    t.image = image;
    t.level = level;
    t.base_layer = layer;
    t.layers = layers;
    t.is3d = (uint8_t)is3d;
    return t;
}

TEST(FeedbackScan, AttachmentsASampledRangeOverlaps)
{
    VkExec ex{};
    ex.pass_ncolor = 3;
    ex.color[0] = target(img(1), 0, 0, 1);
    ex.color[1] = target(img(2), 2, 4, 2);
    ex.color[2] = target(img(3), 1, 0, 1, 1);
    ex.depth = target(img(4), 0, 0, 6);
    struct Case {
        const char* name;
        PhRange r;
        uint32_t want;
    } cases[] = {
        {"no image", PhRange{}, 0},
        {"colour 0, all levels", {img(1), 0, 8, 0, 1, 0}, 1},
        {"colour 1 at its level and a layer it renders", {img(2), 2, 3, 5, 6, 0}, 2},
        {"colour 1, another level", {img(2), 0, 2, 0, 8, 0}, 0},
        {"colour 1, layers below its own", {img(2), 0, 8, 0, 4, 0}, 0},
        {"3D colour 2, any layer", {img(3), 1, 2, 7, 8, 0}, 4},
        {"depth, one of its layers", {img(4), 0, 1, 5, 6, 0}, 0x100},
        {"another image", {img(9), 0, 8, 0, 8, 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attached_as(&ex, &c.r), c.want) << c.name;
    ex.pass_ncolor = 1;
    PhRange r{img(2), 2, 3, 5, 6, 0};
    EXPECT_EQ(attached_as(&ex, &r), 0u) << "only the pass's colour targets count";
}

TEST(FeedbackScan, FragmentTexturesAndTheScanMemo)
{
    Seam seam;
    // Two textures: slot 0 and an array of three from slot 2 (handle words
    // 8 and 12 of the bank's texture table).
    const GfxShader* fs = crafted(
        "\"textures\":[{\"binding\":1,\"type\":0,\"handle\":8},{\"binding\":2,\"type\":0,\"handle\":12,\"array\":3}]");
    const GfxShaderRes* res = nullptr;
    ASSERT_EQ(gfx_shader_resources(fs, 2, &res), 2);
    ASSERT_EQ(res[0].slot, 0);
    ASSERT_EQ(res[1].slot, 2);
    ASSERT_EQ(res[1].count, 3);
    VkExec ex{};
    ex.pass_ncolor = 2;
    ex.color[0] = target(img(1), 0, 0, 1);
    ex.color[1] = target(img(2), 0, 0, 1);
    ex.depth = target(img(3), 0, 0, 1);
    g_ranges[0x11] = PhRange{img(5), 0, 1, 0, 1, 0};
    g_ranges[0x12] = PhRange{img(2), 0, 1, 0, 1, 0};
    g_ranges[0x13] = PhRange{img(3), 0, 1, 0, 1, 0};
    ex.tex[1][0] = 0x11;
    ex.tex[1][4] = 0x12;   // the last element of the array
    ex.tex[0][2] = 0x13;   // the vertex stage's: not the fragment shader's
    EXPECT_EQ(feedback_scan(&ex, fs), 2u);
    EXPECT_EQ(g_lookups, 2) << "zero handles are passed over";
    g_lookups = 0;
    EXPECT_EQ(feedback_scan(&ex, fs), 2u);
    EXPECT_EQ(g_lookups, 0) << "same shader, texture and pass serials: the memo";
    ex.tex[1][3] = 0x13;
    ex.tex_serial++;
    EXPECT_EQ(feedback_scan(&ex, fs), 0x102u);
    EXPECT_GT(g_lookups, 0);
    g_lookups = 0;
    ex.pass_serial++;
    ex.color[1] = target(img(6), 0, 0, 1);
    EXPECT_EQ(feedback_scan(&ex, fs), 0x100u) << "a new pass scans again";
    EXPECT_GT(g_lookups, 0);
}

// A context on a fresh command buffer, recorded from, with one colour target.
void start_cb(VkExec* ex)
{
    ex->cb = (VkCommandBuffer)1;
    ph_new_cb();
    ex->recorded = ex->barrier_at = 1;
    ex->pass_ncolor = 1;
}

// A texture whose handle the shader reads from a constant bank samples
// something the draw-side check cannot name: it counts as a store, so the
// next pass keeps its barrier.
TEST(PassHazardDraws, SamplesAndUnknownHandles)
{
    Seam seam;
    const GfxShader* slotted = crafted("\"textures\":[{\"binding\":1,\"type\":0,\"handle\":8}]");
    const GfxShader* banked =
        crafted("\"textures\":[{\"binding\":1,\"type\":0,\"flags\":128,\"cbuf_slot\":5,\"handle\":8}]");
    const GfxShaderRes* res = nullptr;
    ASSERT_EQ(gfx_shader_resources(banked, 2, &res), 1);
    ASSERT_LT(res[0].slot, 0);
    g_ranges[0x21] = PhRange{img(7), 0, 1, 0, 1, 0};
    struct Case {
        const char* name;
        const GfxShader* fs;
        uint64_t counted;
    } cases[] = {{"a texture by its slot", slotted, PH_LEFT_OUT}, {"a handle from a bank", banked, PH_STORE}};
    for (const Case& c : cases) {
        uint64_t n[PH_NCOUNT] = {};
        std::thread t([&] {
            ph_test_mode(1);
            ph_test_counts(n);
            VkExec ex{};
            start_cb(&ex);
            ex.color[0] = target(img(8), 0, 0, 1);
            ph_pass_begin(&ex, 1);
            ex.recorded++;
            ex.in_pass = 1;
            ex.tex[1][0] = 0x21;
            ex.tex_serial++;
            ex.pass_serial++;
            ph_draw(&ex, nullptr, c.fs, nullptr);
            ex.recorded++;
            ex.in_pass = 0;
            ph_pass_end(&ex);
            ex.color[0] = target(img(9), 0, 0, 1);
            ph_pass_begin(&ex, 0);
            ph_test_counts(n);
        });
        t.join();
        EXPECT_EQ(n[c.counted], 1u) << c.name;
    }
}

// A texture handle checked by a draw of the pass is not looked up again by
// later draws of that pass, however the bindings moved in between; a new
// pass or a new command buffer checks it again.
TEST(PassHazardDraws, AHandleCheckedInThePassIsNotLookedUpAgain)
{
    Seam seam;
    const GfxShader* fs = crafted("\"textures\":[{\"binding\":1,\"type\":0,\"handle\":8}]");
    g_ranges[0x31] = PhRange{img(11), 0, 1, 0, 1, 0};
    g_ranges[0x32] = PhRange{img(12), 0, 1, 0, 1, 0};
    struct Step {
        const char* what;
        int new_pass;                 // 1 a pass on another target, 2 a new command buffer first
        uint64_t handle;
        int lookups;
    } steps[] = {
        {"the first draw", 0, 0x31, 1},
        {"another texture", 0, 0x32, 1},
        {"the first texture again", 0, 0x31, 0},
        {"the second again", 0, 0x32, 0},
        {"a new pass", 1, 0x31, 1},
        {"the next draw", 0, 0x31, 0},
        {"a new command buffer", 2, 0x31, 1},
        {"the next draw", 0, 0x31, 0},
    };
    std::vector<int> got;
    std::thread t([&] {
        ph_test_mode(1);
        uint64_t n[PH_NCOUNT] = {};
        ph_test_counts(n);
        VkExec ex{};
        start_cb(&ex);
        auto pass = [&](VkImage target_img) {
            if (ex.in_pass) {
                ex.recorded++;
                ex.in_pass = 0;
                ph_pass_end(&ex);
            }
            ex.color[0] = target(target_img, 0, 0, 1);
            ph_pass_begin(&ex, 0);
            ex.recorded++;
            ex.in_pass = 1;
            ex.pass_serial++;
        };
        pass(img(13));
        int flip = 0;
        for (const Step& st : steps) {
            if (st.new_pass == 2) {
                ex.cb = (VkCommandBuffer)2;
                ph_new_cb();
                ex.in_pass = 0;
                ex.recorded = ex.barrier_at = 1;
            }
            if (st.new_pass)
                pass(img(14 + (flip ^= 1)));
            ex.tex[1][0] = st.handle;
            ex.tex_serial++;
            g_lookups = 0;
            ph_draw(&ex, nullptr, fs, nullptr);
            got.push_back(g_lookups);
        }
        ph_test_counts(n);
    });
    t.join();
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); i++)
        EXPECT_EQ(got[i], steps[i].lookups) << steps[i].what;
}

// Binds one texture handle through the op, as a replayed stream does.
void bind_tex(VkExec* ex, int stage, int slot, uint64_t h)
{
    alignas(8) uint8_t buf[sizeof(p_bind_handles) + 8] = {};
    auto* p = (p_bind_handles*)buf;
    p->stage = stage;
    p->first = slot;
    p->n = 1;
    p->h[0] = h;
    ASSERT_EQ(vk_exec_bind_state(ex, OP_BIND_TEX, p), 1);
}

// Between two draws of the same shaders in the same pass only some bindings
// move; what both checks find must be what a check of every binding finds.
// The fixture: pass 1 renders to W, pass 2 to X with its barrier left out
// (counted only, so a hazard shows as a restart counted, not a restart
// recorded). The fragment shader samples slots 0 and 2..4, the vertex
// shader slot 0 of its own stage. The first draw of pass 2 samples A
// (slot 0) and B (slot 3), neither a target. Then each row's steps (a bind;
// a pool change; a new pass, on Y unless the row says, and a bind; a bind
// and nine binds of another stage's slots), a draw after each: the feedback
// scan must name the attachments the fragment shader samples (X is colour
// 0), the hazard check must count a restart when a draw samples what a pass
// before wrote.
TEST(PassHazardDraws, WhatMovesBetweenTwoDrawsOfTheSamePassIsChecked)
{
    Seam seam;
    const GfxShader* fs = crafted(
        "\"textures\":[{\"binding\":1,\"type\":0,\"handle\":8},{\"binding\":2,\"type\":0,\"handle\":12,\"array\":3}]");
    const GfxShader* vs = crafted("\"textures\":[{\"binding\":1,\"type\":0,\"handle\":8}]");
    enum : uint64_t { A = 0x41, B = 0x42, C = 0x43, W = 0x57, X = 0x58, Y = 0x59 };
    const PhRange other{img(21), 0, 1, 0, 1, 0}, w_range{img(22), 0, 1, 0, 1, 0}, x_range{img(23), 0, 1, 0, 1, 0};
    // A pool change is a row of the scan only: the hazard check's record of
    // handles checked in the pass goes by the slots generation, which moves
    // whenever what a handle samples does (here the stand-in lookup moves
    // without it).
    enum Kind { BIND, POOL, PASS, BINDS };
    struct Step {
        Kind kind;
        int stage, slot;
        uint64_t h;
        const PhRange* a_now;         // POOL: what A samples from then on
        uint32_t fb;                  // the scan's answer after the draw
        int restarts;                 // restarts counted up to and with this draw
        int lookups;                  // -1: any
        uintptr_t to;                 // PASS: the new pass's target image (0: Y's)
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"another texture: only it is looked up", {{BIND, 1, 3, C, nullptr, 0, 0, 2}}},
        {"the pass's own target", {{BIND, 1, 3, X, nullptr, 1, 0, -1}}},
        {"the target, and back", {{BIND, 1, 3, X, nullptr, 1, 0, -1}, {BIND, 1, 3, B, nullptr, 0, 0, -1}}},
        {"the target in the array's last slot", {{BIND, 1, 4, X, nullptr, 1, 0, -1}}},
        {"the target, then another slot", {{BIND, 1, 3, X, nullptr, 1, 0, -1}, {BIND, 1, 0, C, nullptr, 1, 0, -1}}},
        {"what the pass before wrote", {{BIND, 1, 3, W, nullptr, 0, 1, -1}}},
        {"what the pass before wrote, in the vertex stage's slot", {{BIND, 0, 0, W, nullptr, 0, 1, -1}}},
        {"the target in the vertex stage's slot: not the fragment shader's", {{BIND, 0, 0, X, nullptr, 0, 0, -1}}},
        {"a slot neither shader samples", {{BIND, 1, 1, W, nullptr, 0, 0, 0}, {BIND, 1, 5, X, nullptr, 0, 0, 0}}},
        {"a pool change: A now samples the target", {{POOL, 0, 0, 0, &x_range, 1, 0, -1}}},
        {"the target, then more binds than are remembered", {{BINDS, 1, 2, X, nullptr, 1, 0, -1}}},
        {"a new pass on Y: what pass 2 rendered is written before it", {{PASS, 1, 3, X, nullptr, 0, 1, -1}}},
        {"C sampled, then a new pass on C's image: C is bound again",
         {{BIND, 1, 3, C, nullptr, 0, 0, -1}, {PASS, 1, 3, B, nullptr, 0, 0, -1, 25}, {BIND, 1, 3, C, nullptr, 1, 0, -1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_ranges.clear();
        g_ranges[A] = other;
        g_ranges[B] = PhRange{img(24), 0, 1, 0, 1, 0};
        g_ranges[C] = PhRange{img(25), 0, 1, 0, 1, 0};
        g_ranges[W] = w_range;
        g_ranges[X] = x_range;
        g_ranges[Y] = PhRange{img(26), 0, 1, 0, 1, 0};
        std::vector<uint32_t> fb;
        std::vector<int> restarts, lookups;
        std::thread t([&] {
            ph_test_mode(3);
            uint64_t n[PH_NCOUNT] = {};
            ph_test_counts(n);
            VkExec ex{};
            start_cb(&ex);
            auto pass = [&](VkImage to) {
                if (ex.in_pass) {
                    ex.recorded++;
                    ex.in_pass = 0;
                    ph_pass_end(&ex);
                }
                ex.color[0] = target(to, 0, 0, 1);
                ph_pass_begin(&ex, 0);
                ex.recorded++;
                ex.in_pass = 1;
                ex.pass_serial++;
            };
            int restarted = 0;
            auto draw = [&] {
                g_lookups = 0;
                ph_draw(&ex, vs, fs, nullptr);
                fb.push_back(feedback_scan(&ex, fs));
                lookups.push_back(g_lookups);
                ph_test_counts(n);
                restarted += (int)(n[PH_RESTART_FIRST] + n[PH_RESTART_LATER]);
                restarts.push_back(restarted);
            };
            pass(w_range.image);
            pass(x_range.image);
            bind_tex(&ex, 1, 0, A);
            bind_tex(&ex, 1, 3, B);
            draw();
            for (const Step& st : row.steps) {
                if (st.kind == POOL) {
                    g_ranges[A] = *st.a_now;
                    p_set_pool pool{(const void*)0x5000};
                    ASSERT_EQ(vk_exec_state_op(&ex, OP_SET_TEX_POOL, &pool), 1);
                } else {
                    if (st.kind == PASS)
                        pass(img(st.to ? st.to : 26));
                    bind_tex(&ex, st.stage, st.slot, st.h);
                    if (st.kind == BINDS)
                        for (int i = 0; i < 9; i++)
                            bind_tex(&ex, 2, i, W);
                }
                draw();
            }
        });
        t.join();
        ASSERT_EQ(fb.size(), row.steps.size() + 1);
        EXPECT_EQ(fb[0], 0u) << "the first draw samples no target";
        EXPECT_EQ(restarts[0], 0) << "nor what was written before";
        for (size_t i = 0; i < row.steps.size(); i++) {
            EXPECT_EQ(fb[i + 1], row.steps[i].fb) << "feedback after step " << i;
            EXPECT_EQ(restarts[i + 1], row.steps[i].restarts) << "restarts after step " << i;
            if (row.steps[i].lookups >= 0)
                EXPECT_EQ(lookups[i + 1], row.steps[i].lookups) << "lookups of step " << i;
        }
    }
}

}  // namespace
