// The pure rules of pipeline creation and layouts: device decisions as
// functions of what the device reports, the dynamic-state list, the binding
// numbering and identity of layouts, the vertex-output unions and the table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "pipe_tests/pipe_fixture.h"
#include "run.h"

namespace {

// Feeds hand-made inputs to the rules behind pipeline creation and compares the results with
// tables written out in the cases. The layout cases go through disk: a module and a small
// reflection JSON are written under a fresh key and loaded, then add_stage runs once for each
// stage and bindings_sort comes last to order, count and hash what was gathered. The union cases
// depend on state that vs_outs keeps from call to call, so their fixture resets it before and
// after each one.
TEST(DynamicVertexInputRule, IntelsOlderDriverIsOffUnlessTheSettingForcesIt)
{
    const uint32_t intel = 0x8086, amd = 0x1002;
    // The two versions differ only in the patch number and sit on either side of the limit: with
    // no setting, Intel at 215 is off and at 216 is on, while the other vendor is on at 215 too.
    const uint32_t old_api = VK_MAKE_API_VERSION(0, 1, 3, 215), new_api = VK_MAKE_API_VERSION(0, 1, 3, 216);
    struct Case {
        const char* setting;
        uint32_t vendor, api;
        // Without the extension the result is off even when the setting is "1", and no reason is
        // given.
        int ext, on;
        const char* why;   // NULL: none given
    } cases[] = {
        {nullptr, intel, old_api, 1, 0, "Intel's older Windows driver draws nothing with it"},
        {"", intel, old_api, 1, 0, "Intel's older Windows driver draws nothing with it"},
        {"1", intel, old_api, 1, 1, nullptr},
        {nullptr, intel, new_api, 1, 1, nullptr},
        {nullptr, amd, old_api, 1, 1, nullptr},
        {"0", amd, new_api, 1, 0, "QELT_VK_DYN_VERTEX=0"},
        {"1", amd, new_api, 0, 0, nullptr},
        {nullptr, amd, new_api, 0, 0, nullptr},
    };
    for (const Case& k : cases) {
        // A marker that is neither NULL nor an expected reason: the rule has to write the pointer
        // on every call, also to clear it, or the NULL check below fails.
        const char* why = "unset";
        EXPECT_EQ(pipe_dyn_vi_rule(k.setting, k.vendor, k.api, k.ext, &why), k.on)
            << (k.setting ? k.setting : "(unset)") << " " << k.vendor << " " << k.api;
        if (k.why)
            EXPECT_STREQ(why, k.why);
        else
            EXPECT_EQ(why, nullptr);
    }
}

TEST(IsaFiles, TheDriversExecutableNameKeepsOnlyFileNameCharacters)
{
    // Letters, digits, '_' and '-' survive; spaces, dots, slashes and the other punctuation are
    // dropped. "../../etc/passwd" therefore adds no folder to the path, and an empty name still
    // gives a valid file name ending in "_.txt".
    struct Case {
        const char* exe;
        const char* path;
    } cases[] = {
        {"Fragment Shader", "build/isa/0011_2233_FragmentShader.txt"},
        {"../../etc/passwd", "build/isa/0011_2233_etcpasswd.txt"},
        {"SIMD8 fs_main-2", "build/isa/0011_2233_SIMD8fs_main-2.txt"},
        {"a/b\\c:d*e?\"f\n", "build/isa/0011_2233_abcdef.txt"},
        {"", "build/isa/0011_2233_.txt"},
    };
    for (const Case& k : cases) {
        char out[320];
        isa_path("0011", "2233", k.exe, out, sizeof out);
        EXPECT_STREQ(out, k.path) << k.exe;
    }
}

TEST(DynamicStateList, NineteenFixedThenTheOptionalOnesInOrder)
{
    PipeGlobals g{};
    VkDynamicState d[32];
    ASSERT_EQ(pipe_dyn_list(&g, d), 19u);
    EXPECT_EQ(d[0], VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT);
    EXPECT_EQ(d[9], VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY);
    EXPECT_EQ(d[17], VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE);
    EXPECT_EQ(d[18], VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
    g.dyn_vi = g.dyn_clamp = g.dyn_poly = g.dyn_blend_en = g.dyn_blend_eq = g.dyn_wmask = g.dyn_a2c = 1;
    // 25 and not 26: the full vertex-input state takes the place of the binding stride at index 18
    // instead of following it, so 18 fixed states and 7 optional ones remain.
    ASSERT_EQ(pipe_dyn_list(&g, d), 25u);
    const VkDynamicState tail[7] = {
        VK_DYNAMIC_STATE_VERTEX_INPUT_EXT,        VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT,
        VK_DYNAMIC_STATE_POLYGON_MODE_EXT,        VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT,
        VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT, VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT,
        VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(d[18 + i], tail[i]) << i;
    // With the write mask alone the stride stays at index 18, and the one optional state follows
    // at 19 with no gap for those that are off.
    g = PipeGlobals{};
    g.dyn_wmask = 1;
    ASSERT_EQ(pipe_dyn_list(&g, d), 20u);
    EXPECT_EQ(d[19], VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT);
}

// Prepared shaders whose reflection names the resources a case needs. The
// shader table reads QELT_SPIRV once a process: every case writes into the
// same folder (the binary's), each shader under a key of its own.
struct Layouts : ::testing::Test {
    std::string dir;
    int n = 0;
    void SetUp() override
    {
        // Static, so the folder outlives each single test. On later calls mkdir finds it already
        // there, and its result is ignored for that reason.
        static TempDir tmp;
        dir = tmp.path + "/spirv";
        mkdir(dir.c_str(), 0755);
        setenv("QELT_SPIRV", dir.c_str(), 1);
    }
    // res is a piece of JSON that starts with its own comma, or is empty, and is pasted in after
    // the stage. The module is the same vertex fixture even for "ps"; what differs between shaders
    // here is the reflection text.
    const GfxShader* shader(const char* stage, const char* res)
    {
        static int serial = 0;
        uint8_t key[32];
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(0x31 + i * 5 + serial * 3);
        // The first two bytes carry the serial, low byte first, so keys stay distinct for 65536
        // shaders. The counter moves on only in the second line, after both bytes have used the
        // same value.
        key[0] = (uint8_t)serial;
        key[1] = (uint8_t)(serial++ >> 8);
        static const char d[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : key) {
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        std::ifstream in(std::string(CREATE_FIXTURES) + "/full.vert.spv", std::ios::binary);
        std::vector<char> spv((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(spv.empty());
        // Both streams are temporaries that close at the end of their statement, so the files are
        // complete on disk before the load below reads them.
        std::ofstream(dir + "/" + hex + ".spv", std::ios::binary).write(spv.data(), (std::streamsize)spv.size());
        std::ofstream(dir + "/" + hex + ".res.json") << "{\"stage\":\"" << stage << "\"" << res << "}";
        const GfxShader* s = gfx_shader_load_input(key);
        EXPECT_NE(s, nullptr);
        return s;
    }
};

TEST_F(Layouts, ASingleLayoutPlacesTheFragmentStageAboveTheVertexSpan)
{
    const GfxShader* vs = shader("vs", R"(,"cbufs":[{"binding":1}],"sbufs":[{"binding":2}],"textures":[{"binding":3}])");
    const GfxShader* fs = shader("ps", R"(,"cbufs":[{"binding":1}],"textures":[{"binding":2}])");
    // The span is the highest binding plus one: 3 + 1 = 4.
    ASSERT_EQ(binding_span(vs), 4u);
    static Bindings B;
    B = Bindings{};
    // One less than the span, because binding 0 is common to both stages and is not moved. With an
    // offset of 3 the fragment shader's bindings 1 and 2 become 4 and 5, directly above the vertex
    // shader's 3.
    uint32_t off = binding_span(vs) - 1;
    ASSERT_EQ(add_stage(&B, vs, 0), 1);
    ASSERT_EQ(add_stage(&B, fs, off), 1);
    uint64_t h = 0xCBF29CE484222325ull;
    // Four vertex bindings (0 to 3) and two fragment ones; binding 0 is counted once, with the
    // flags of both stages merged.
    ASSERT_EQ(bindings_sort(&B, &h), 6);
    ASSERT_EQ(B.n, 6u);
    const struct {
        uint32_t binding;
        VkDescriptorType type;
        VkShaderStageFlags stages;
    } want[6] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},
        {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_VERTEX_BIT},
        {4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
    };
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(B.b[i].binding, want[i].binding) << i;
        EXPECT_EQ(B.b[i].descriptorType, want[i].type) << i;
        EXPECT_EQ(B.b[i].stageFlags, want[i].stages) << i;
        EXPECT_EQ(B.pb[i].binding, want[i].binding) << i;
        EXPECT_EQ(B.pb[i].stage, i == 0 ? 0 : i < 4 ? 0 : 4) << i;
    }
    // Binding 0 comes from the layout rules and not from a shader's reflection, so it has no
    // resource to point at.
    EXPECT_EQ(B.pb[0].kind, 4);
    EXPECT_EQ(B.pb[0].res, nullptr);
    EXPECT_EQ(B.pb[4].res->binding, 1);   // the fragment shader's own binding 1
}

TEST_F(Layouts, SpansCountArraysAndIdentityIgnoresReflectionOrder)
{
    // An array takes up as many numbers as it has elements: 2 + 4 = 6. A shader without resources
    // still spans 1, for binding 0.
    EXPECT_EQ(binding_span(shader("vs", R"(,"textures":[{"binding":2,"array":4}])")), 6u);
    EXPECT_EQ(binding_span(shader("vs", "")), 1u);
    const GfxShader* a = shader("ps", R"(,"cbufs":[{"binding":1}],"textures":[{"binding":3},{"binding":2}])");
    const GfxShader* b = shader("ps", R"(,"cbufs":[{"binding":1}],"textures":[{"binding":2},{"binding":3}])");
    static Bindings g_async, Bb;
    g_async = Bindings{};
    Bb = Bindings{};
    ASSERT_EQ(add_stage(&g_async, a, 0), 1);
    ASSERT_EQ(add_stage(&Bb, b, 0), 1);
    // bindings_sort folds into the value it is handed, so two hashes can be compared only when
    // both start from the same seed.
    uint64_t ha = 0xCBF29CE484222325ull, hb = ha;
    ASSERT_EQ(bindings_sort(&g_async, &ha), 4);
    ASSERT_EQ(bindings_sort(&Bb, &hb), 4);
    EXPECT_EQ(ha, hb);
    EXPECT_EQ(memcmp(g_async.b, Bb.b, g_async.n * sizeof g_async.b[0]), 0);
    // The identity is the FNV-1a of 20-byte records (binding, type, count,
    // stages, row): one binding worked out by hand.
    static Bindings one;
    one = Bindings{};
    ASSERT_EQ(add_stage(&one, shader("vs", ""), 0), 1);
    uint64_t h1 = 0xCBF29CE484222325ull;
    ASSERT_EQ(bindings_sort(&one, &h1), 1);
    uint32_t rec[5] = {0, (uint32_t)VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, 0};
    uint64_t want = 0xCBF29CE484222325ull;
    const uint8_t* p = (const uint8_t*)rec;
    for (int i = 0; i < 20; i++)
        want = (want ^ p[i]) * 0x100000001B3ull;
    EXPECT_EQ(h1, want);
}

TEST_F(Layouts, BindingZeroInTheReflectionAndRepeatsFail)
{
    static Bindings B;
    B = Bindings{};
    // Number 0 is already taken by the common binding, so add_stage refuses a reflection that
    // claims it.
    EXPECT_EQ(add_stage(&B, shader("vs", R"(,"cbufs":[{"binding":0}])"), 0), 0);
    B = Bindings{};
    // A number used twice passes add_stage and is found only when the bindings are sorted, so a
    // caller has to check both results.
    ASSERT_EQ(add_stage(&B, shader("vs", R"(,"cbufs":[{"binding":1}],"sbufs":[{"binding":1}])"), 0), 1);
    uint64_t h = 0xCBF29CE484222325ull;
    EXPECT_EQ(bindings_sort(&B, &h), -1);
}

struct Unions : PipeFixture {
    void SetUp() override
    {
        PipeFixture::SetUp();
        vs_outs_reset();
    }
    void TearDown() override
    {
        vs_outs_reset();
        PipeFixture::TearDown();
    }
};

TEST_F(Unions, TwoFragmentShadersOfOneVertexShaderMeetInTheUnion)
{
    FakeShader vs, f2, f4, fi;
    vs.out_mask = 1u << 0;   // writes location 0 only
    f2.in_mask = f4.in_mask = 1u << 3;
    // The entries give type, component count and the packed flag, in that order.
    f2.in[3] = {0, 2, 0};
    f4.in[3] = {0, 4, 0};
    fi.in_mask = (1u << 3) | (1u << 5);
    fi.in[3] = {1, 4, 0};   // another type: the first one stays
    fi.in[5] = {2, 1, 1};   // packed: not part of the union
    GfxShaderIo io[32];
    EXPECT_EQ(vs_outs(vs.as(), f2.as(), io), 1u << 3);
    EXPECT_EQ(io[3].comps, 2);
    // The union only widens: location 3 goes from 2 components to 4.
    EXPECT_EQ(vs_outs(vs.as(), f4.as(), io), 1u << 3);
    EXPECT_EQ(io[3].comps, 4);
    EXPECT_EQ(vs_outs(vs.as(), fi.as(), io), 1u << 3);
    EXPECT_EQ(io[3].type, 0);
    EXPECT_EQ(io[3].comps, 4);
    // What the vertex shader must add for a pair: the union less what it writes.
    VkPipeState s = state_with(&vs, &f2);
    GfxShaderIo fin[32];
    // f2 reads just 2 components, yet 4 are reported: what is missing is worked out from the union
    // of all fragment shaders seen with this vertex shader, not from the pair alone.
    EXPECT_EQ(vs_union_missing(&s, fin), 1u << 3);
    EXPECT_EQ(fin[3].comps, 4);
    g_pipe.vs_outs_all = 1;
    // With this switch on, every location counts as wanted, so all 32 bits are set except bit 0,
    // which the vertex shader writes itself.
    EXPECT_EQ(vs_union_missing(&s, fin), ~1u);
    EXPECT_EQ(fin[31].comps, 4);
}

TEST(PipeTable, LookupsCompareHashSizeAndBytes)
{
    // k3 equals the first 8 bytes of k1, so under one hash only the size tells them apart, while
    // k1 and k2 differ only in their bytes.
    uint8_t k1[16] = {1}, k2[16] = {2}, k3[8] = {1};
    uint64_t h = 0x1234;   // one bucket for all
    Pipe* a = pipe_add(k1, sizeof k1, h, VK_NULL_HANDLE, nullptr, nullptr, VK_PIPELINE_BIND_POINT_GRAPHICS, 3);
    Pipe* b = pipe_add(k2, sizeof k2, h, VK_NULL_HANDLE, nullptr, nullptr, VK_PIPELINE_BIND_POINT_GRAPHICS, 0);
    Pipe* c = pipe_add(k3, sizeof k3, h, VK_NULL_HANDLE, nullptr, nullptr, VK_PIPELINE_BIND_POINT_COMPUTE, 0);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pipe_find(k1, sizeof k1, h), a);
    EXPECT_EQ(pipe_find(k2, sizeof k2, h), b);
    EXPECT_EQ(pipe_find(k3, sizeof k3, h), c);
    // The right bytes and size under another hash find nothing.
    EXPECT_EQ(pipe_find(k1, sizeof k1, h + 4096), nullptr);
    EXPECT_EQ(a->info.n_sets, 1u);
    EXPECT_EQ(a->info.vs_inputs, 3u);
    EXPECT_EQ(c->info.bind_point, VK_PIPELINE_BIND_POINT_COMPUTE);
}

}  // namespace
