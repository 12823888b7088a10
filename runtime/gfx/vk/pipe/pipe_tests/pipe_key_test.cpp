// The pipeline key built from a state under the device decisions, the target
// write masks and second-source blending it depends on, and the two hashes
// (checked against a script of their steps and the published FNV-1a vectors).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pipe_tests/pipe_fixture.h"
#include "run.h"

namespace {

// Pins down which parts of a draw state gkey_fill puts into a pipeline key, and how. A test builds
// a state with state_with, describes the device through g_pipe and fake_features, and gets the key
// from key_of; same then compares whole keys byte by byte. g_pipe starts out zeroed for each test,
// so features and dynamic states are off until the test turns them on, while a format not named in
// fake_features has every feature. The hash tests at the end use no fixture: key_hash is held
// against a Python script run as a child process, pipe_fnv against known values.
struct PipeKey : PipeFixture {
    FakeShader vs, fs;
    void SetUp() override
    {
        PipeFixture::SetUp();
        // With all eight outputs written, the masks of the state reach the key whole; the test of
        // write masks narrows this itself.
        fs.out_mask = 0xFF;
    }
    GKey key_of(const VkPipeState& s)
    {
        GKey k;
        memset(&k, 0xFF, sizeof k);   // the key is zero-filled whatever it held
        gkey_fill(&s, &k);
        return k;
    }
};

// Padding bytes take part in the comparison, so it is meaningful only for keys that were
// zero-filled before their fields were set.
bool same(const GKey& a, const GKey& b) { return memcmp(&a, &b, sizeof a) == 0; }

// A blend word for target t: factors and equations as NVN numbers.
blend_st blend_word(unsigned t, unsigned src, unsigned dst, unsigned src_a, unsigned dst_a, unsigned eq,
                    unsigned eq_a)
{
    // Each value is widened to blend_st before its shift, because eq_a starts at bit 34, beyond a
    // 32-bit unsigned. The fields start at bits 0, 3, 10, 17, 24, 31 and 34.
    return (blend_st)t | (blend_st)src << 3 | (blend_st)dst << 10 | (blend_st)src_a << 17 |
           (blend_st)dst_a << 24 | (blend_st)eq << 31 | (blend_st)eq_a << 34;
}

TEST_F(PipeKey, FreshStateGivesAnEmptyTriangleKey)
{
    VkPipeState s = state_with(&vs);
    GKey k = key_of(s);
    GKey want;
    // Everything not set below is expected to be zero, padding included.
    memset(&want, 0, sizeof want);
    want.vs = vs.as();
    want.samples = 1;
    want.topo_class = 2;
    EXPECT_TRUE(same(k, want));
    // Comparing or hashing the key's bytes reads this gap as well, so a stray value in it would
    // make equal states look different.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&k);
    EXPECT_EQ(b[428] | b[429] | b[430] | b[431], 0) << "the gap before mesh is zero";

    s.samples = 0;
    EXPECT_EQ(key_of(s).samples, 1) << "0 samples is one";
    s.samples = 4;
    EXPECT_EQ(key_of(s).samples, 4);
}

TEST_F(PipeKey, ColourTargetsUpToTheHighestFormat)
{
    VkPipeState s = state_with(&vs, &fs);
    s.color_fmt[0] = 37;    // R8G8B8A8_UNORM
    s.color_fmt[5] = 153;   // B8G8R8A8_UNORM
    GKey k = key_of(s);
    // The count is the highest target with a format plus one, here 5 + 1. Targets 1 to 4 lie below
    // it without a format and stay 0.
    EXPECT_EQ(k.n_color, 6);
    EXPECT_EQ(k.color[0], (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    for (int i = 1; i < 5; i++)
        EXPECT_EQ(k.color[i], 0u) << i;
    EXPECT_EQ(k.color[5], (uint32_t)VK_FORMAT_B8G8R8A8_UNORM);
    // Six targets with four mask bits each give 24 set bits.
    EXPECT_EQ(k.wmask, 0xFFFFFFu) << "every target below n_color keeps its mask";

    // A format that cannot be converted still raises the count, to 7, but leaves its own entry at
    // 0.
    s.color_fmt[6] = 81;   // no Vulkan form
    k = key_of(s);
    EXPECT_EQ(k.n_color, 7);
    EXPECT_EQ(k.color[6], 0u);
}

// One NVN format feeds two key fields, each filled only if the format has that aspect. Format 53
// has both and lands in both, 51 fills only depth and 49 only stencil.
TEST_F(PipeKey, DepthAndStencilFormatsByAspect)
{
    struct Case {
        int nvn;
        VkFormat depth, stencil;
    } cases[] = {
        {0, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},
        {51, VK_FORMAT_D32_SFLOAT, VK_FORMAT_UNDEFINED},
        {50, VK_FORMAT_D16_UNORM, VK_FORMAT_UNDEFINED},
        {53, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {49, VK_FORMAT_UNDEFINED, VK_FORMAT_S8_UINT},
        {37, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},   // a colour format has neither aspect
        {90, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},   // no row
    };
    for (const Case& c : cases) {
        VkPipeState s = state_with(&vs);
        s.depth_fmt = c.nvn;
        GKey k = key_of(s);
        EXPECT_EQ(k.depth, (uint32_t)c.depth) << c.nvn;
        EXPECT_EQ(k.stencil, (uint32_t)c.stencil) << c.nvn;
    }
}

TEST_F(PipeKey, StateLeftToDynamicCommandsDoesNotChangeTheKey)
{
    // g_pipe is all zero here, so the changes below stay out of the key even on a device without
    // the optional dynamic states.
    VkPipeState base = state_with(&vs, &fs);
    base.color_fmt[0] = 37;
    base.depth_fmt = 53;
    GKey k0 = key_of(base);
    // The two primitive changes pass because 7 and 5 fall into the same topology class as the
    // default triangles; a change of class does alter the key.
    std::vector<std::pair<const char*, std::function<void(VkPipeState&)>>> changes = {
        {"cull", [](VkPipeState& s) { s.poly |= 2; }},
        {"front face", [](VkPipeState& s) { s.poly &= ~4u; }},
        {"depth-bias enables", [](VkPipeState& s) { s.poly |= 7u << 5; }},
        {"depth test", [](VkPipeState& s) { s.ds |= 1; }},
        {"depth write off", [](VkPipeState& s) { s.ds &= ~2ull; }},
        {"depth compare", [](VkPipeState& s) { s.ds = (s.ds & ~(0xFull << 2)) | 7ull << 2; }},
        {"stencil test and ops", [](VkPipeState& s) { s.ds |= 1ull << 6 | 0x7FFFFull << 15 | 3ull << 7; }},
        {"quads for triangles", [](VkPipeState& s) { s.prim = 7; }},
        {"triangle strip", [](VkPipeState& s) { s.prim = 5; }},
        {"y flip", [](VkPipeState& s) { s.y_flip = 1; }},
        {"rasterizer discard", [](VkPipeState& s) { s.raster_discard = 1; }},
        {"primitive restart", [](VkPipeState& s) { s.prim_restart = 1; }},
        {"reserved float", [](VkPipeState& s) { s.pad_ref = 2.5f; }},
        {"multisample fields but a2c", [](VkPipeState& s) { s.ms.sl_en = 1, s.ms.cov_mod = 3, s.ms.enable = 0; }},
        {"stream strides", [](VkPipeState& s) { s.vstream[0].stride = 48; }},
        {"colour-state bits 16-31", [](VkPipeState& s) { s.color |= 0xABCD0000u; }},
    };
    for (auto& [what, change] : changes) {
        VkPipeState s = base;
        change(s);
        EXPECT_TRUE(same(key_of(s), k0)) << what;
    }
}

TEST_F(PipeKey, StateBakedIntoThePipelineChangesTheKey)
{
    // Narrows the format to the blend bit alone. Without that bit the blending case below would be
    // baked as not blending and leave the key as it was.
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    VkPipeState base = state_with(&vs, &fs);
    base.color_fmt[0] = 37;
    GKey k0 = key_of(base);
    // Each change has to reach the one target in use or a field that is not dynamic here. Mask
    // 0xFFFFFFF7 takes one bit from target 0, prim 1 moves the topology class from 2 to 1, and the
    // alpha function in bits 12 to 15 of color counts because a fragment shader is set.
    std::vector<std::pair<const char*, std::function<void(VkPipeState&)>>> changes = {
        {"samples", [](VkPipeState& s) { s.samples = 4; }},
        {"lines", [](VkPipeState& s) { s.prim = 1; }},
        {"-1..1 depth", [](VkPipeState& s) { s.depth_minus_w = 3; }},
        {"alpha to coverage", [](VkPipeState& s) { s.ms.a2c = 1; }},
        {"blending", [](VkPipeState& s) { s.color |= 1; }},
        {"write mask", [](VkPipeState& s) { s.chmask.mask = 0xFFFFFFF7u; }},
        {"target format", [](VkPipeState& s) { s.color_fmt[0] = 38; }},
        {"feedback", [](VkPipeState& s) { s.feedback = 1; }},
        {"alpha test", [](VkPipeState& s) { s.color = (s.color & ~0xF000u) | 5u << 12; }},
        {"fragment shader", [](VkPipeState& s) { s.fs = nullptr; }},
    };
    for (auto& [what, change] : changes) {
        VkPipeState s = base;
        change(s);
        EXPECT_FALSE(same(key_of(s), k0)) << what;
    }
}

TEST_F(PipeKey, TopologyClassAndAlphaTest)
{
    // Indexed by primitive number. Class 0 comes from 0 alone and class 3 from 14 alone; 15 gives
    // 2, the class of a fresh state.
    const int cls[16] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 3, 2};
    for (int p = 0; p < 16; p++) {
        VkPipeState s = state_with(&vs);
        s.prim = (uint8_t)p;
        EXPECT_EQ(key_of(s).topo_class, cls[p]) << p;
    }
    struct Case {
        unsigned func;
        bool with_fs;
        int want;
    } cases[] = {{0, true, 0}, {8, true, 0}, {5, true, 5}, {1, true, 1}, {7, true, 7}, {15, true, 15}, {5, false, 0}};
    // Functions 0 and 8 both give 0, so states that differ only in these two share a key. Function
    // 5 stays 5 with a fragment shader and becomes 0 without one.
    for (const Case& c : cases) {
        VkPipeState s = state_with(&vs, c.with_fs ? &fs : nullptr);
        s.color = (s.color & ~0xF000u) | c.func << 12;
        EXPECT_EQ(key_of(s).alpha_func, c.want) << c.func << (c.with_fs ? "" : " without fs");
    }
}

TEST_F(PipeKey, DeviceFeaturesAndDynamicStateDecideWhatIsBaked)
{
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    VkPipeState s = state_with(&vs, &fs);
    s.color_fmt[0] = 37;
    s.color_fmt[1] = 37;
    s.color |= 0x3;              // blending on targets 0 and 1
    s.color = (s.color & ~0xF00u) | 5u << 8;   // logic op 5
    s.blend[1] = blend_word(1, 5, 6, 2, 1, 2, 5);   // SRC_ALPHA, 1-SRC_ALPHA, ONE, ZERO; SUBTRACT, MAX
    s.chmask.mask = 0x3F;
    s.depth_clamp = 1;
    s.poly = (s.poly & ~0x18u) | 1u << 3;   // lines
    s.ms.a2c = 1;

    // Nothing on the device, nothing dynamic.
    GKey k = key_of(s);
    EXPECT_EQ(k.clamp, 0) << "no depthClamp feature";
    EXPECT_EQ(k.poly_mode, 0) << "no fillModeNonSolid";
    EXPECT_EQ(k.logic_op, 0) << "no logicOp feature";
    EXPECT_EQ(k.a2c, 1);
    EXPECT_EQ(k.blend_en, 0x3);
    // Six bytes per target: source factor, destination factor and operation for colour, then the
    // same for alpha. Target 0 still has its default word, so it gives ONE, ZERO, ADD twice.
    const uint8_t b0[6] = {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                           VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD};
    // Equation numbers 2 and 5 of the word built above become SUBTRACT and MAX, factors 5 and 6
    // the two SRC_ALPHA forms.
    const uint8_t b1[6] = {VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_SUBTRACT,
                           VK_BLEND_FACTOR_ONE,       VK_BLEND_FACTOR_ZERO,                 VK_BLEND_OP_MAX};
    EXPECT_EQ(memcmp(k.blend[0], b0, 6), 0);
    EXPECT_EQ(memcmp(k.blend[1], b1, 6), 0);
    EXPECT_EQ(k.wmask, 0x3Fu);

    // Logic ops are stored one higher than their Vulkan value, which leaves 0 to mean none: op 5
    // is kept as 6.
    g_pipe.f_depth_clamp = g_pipe.f_fill_non_solid = g_pipe.f_logic_op = 1;
    k = key_of(s);
    EXPECT_EQ(k.clamp, 1);
    EXPECT_EQ(k.poly_mode, VK_POLYGON_MODE_LINE);
    EXPECT_EQ(k.logic_op, 6) << "VkLogicOp + 1";
    s.color = (s.color & ~0xF00u) | 3u << 8;
    EXPECT_EQ(key_of(s).logic_op, 0) << "COPY is no logic op";

    // A state recorded per draw must be zero in the key. If it kept its value, draws that differ
    // only there would each need a pipeline of their own.
    g_pipe.dyn_clamp = g_pipe.dyn_poly = g_pipe.dyn_a2c = g_pipe.dyn_blend_en = g_pipe.dyn_blend_eq = g_pipe.dyn_wmask = 1;
    k = key_of(s);
    EXPECT_EQ(k.clamp + k.poly_mode + k.a2c + k.blend_en, 0);
    EXPECT_EQ(k.wmask, 0u);
    uint8_t zero[8][6] = {};
    EXPECT_EQ(memcmp(k.blend, zero, sizeof zero), 0);

    // A format that cannot blend is baked as not blending, whatever the state says.
    g_pipe = PipeGlobals{};
    // Every feature except the blend bit is present, so the result has to depend on that very bit
    // and not on the format having features at all.
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = ~(VkFormatFeatureFlags)VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    k = key_of(s);
    EXPECT_EQ(k.blend_en, 0);
    EXPECT_EQ(memcmp(k.blend, zero, sizeof zero), 0);
    // The write mask does not depend on blending, so both targets keep their four bits.
    EXPECT_EQ(k.wmask, 0x3Fu);
}

TEST_F(PipeKey, SecondSourceBlendingTakesOutputOneFromTargetOne)
{
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    VkPipeState s = state_with(&vs, &fs);
    s.color_fmt[0] = 37;
    s.color_fmt[1] = 37;
    s.color |= 1;
    s.blend[0] = blend_word(0, 5, 17, 2, 1, 1, 1);   // dst = 1 - SRC1_COLOR
    // src1 tells whether target 0 really blends with a second-source factor; dsb also requires the
    // device feature and a fragment shader. Only with dsb set does target 1 lose its mask, because
    // the shader's output 1 is then the second source of target 0.
    struct Case {
        const char* what;
        int dual_src, blend_on, fs_on, blendable;
        int src1, dsb;
        uint32_t wmask1;
    } cases[] = {
        {"dual source", 1, 1, 1, 1, 1, 1, 0},
        {"device without dualSrcBlend", 0, 1, 1, 1, 1, 0, 0xF},
        {"target 0 not blending", 1, 0, 1, 1, 0, 0, 0xF},
        {"no fragment shader", 1, 1, 0, 1, 1, 0, 0xF},
        {"format cannot blend", 1, 1, 1, 0, 0, 0, 0xF},
    };
    for (const Case& c : cases) {
        g_pipe.f_dual_src = c.dual_src;
        fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = c.blendable ? VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT : 0;
        // Each case changes a copy, so that switching blending or the shader off does not carry
        // over to the next one.
        VkPipeState t = s;
        if (!c.blend_on)
            t.color &= ~1u;
        if (!c.fs_on)
            t.fs = nullptr;
        EXPECT_EQ(uses_src1(&t), c.src1) << c.what;
        GKey k = key_of(t);
        EXPECT_EQ(k.dsb, c.dsb) << c.what;
        EXPECT_EQ(vk_pipeline_target_wmask(&t, 1), c.wmask1) << c.what;
        // Target 1 owns bits 4 to 7 of the packed mask, which has to agree with the per-target
        // function.
        EXPECT_EQ(k.wmask >> 4 & 0xF, c.wmask1) << c.what;
    }
    // Each of the four factors counts; 16-19 only.
    g_pipe.f_dual_src = 1;
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    // 15 and 20 lie just outside the second-source range and 16 and 19 are its ends, so a bound
    // that is off by one fails here.
    for (unsigned f : {15u, 16u, 19u, 20u})
        for (int field = 0; field < 4; field++) {
            VkPipeState t = s;
            // The other three fields keep ONE (2) or ZERO (1), so only the field under test can
            // name the second source.
            unsigned v[4] = {2, 1, 2, 1};
            v[field] = f;
            t.blend[0] = blend_word(0, v[0], v[1], v[2], v[3], 1, 1);
            EXPECT_EQ(uses_src1(&t), f >= 16 && f <= 19) << "factor " << f << " in field " << field;
        }
}

TEST_F(PipeKey, WriteMasksFollowTheFragmentShadersOutputs)
{
    VkPipeState s = state_with(&vs, &fs);
    // The digits differ, so target i has mask i + 1 and a mask taken from the wrong target shows
    // up.
    s.chmask.mask = 0x87654321u;
    for (int i = 0; i < 8; i++)
        s.color_fmt[i] = 37;
    fs.out_mask = 0x5;   // outputs 0 and 2
    // Outputs 0 and 2 keep their targets' masks 1 and 3; the rest become 0. Packed four bits
    // apiece, that is the 0x301 expected below.
    uint32_t want[8] = {1, 0, 3, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(vk_pipeline_target_wmask(&s, i), want[i]) << i;
    // Target numbers outside 0 to 7 are answered with 0 and not used as a shift.
    EXPECT_EQ(vk_pipeline_target_wmask(&s, 8), 0u);
    EXPECT_EQ(vk_pipeline_target_wmask(&s, -1), 0u);
    EXPECT_EQ(key_of(s).wmask, 0x301u);
    // Without a fragment shader there are no outputs to filter by, and the state's masks pass
    // through unchanged.
    s.fs = nullptr;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(vk_pipeline_target_wmask(&s, i), (0x87654321u >> (4 * i)) & 0xF) << "no fragment shader: " << i;
}

TEST_F(PipeKey, VertexInputIsBakedUnlessDynamic)
{
    // Attribute 17 is read by the shader although its vattr word is not set here. It is expected
    // as a single float from binding 16, apart from the two streams set below.
    vs.in_mask = 1u << 0 | 1u << 3 | 1u << 17;
    VkPipeState s = state_with(&vs);
    s.vattr[0] = vattr(46, 0, 2);
    s.vattr[3] = vattr(37, 28, 7);
    s.vstream[2] = {32, 0};
    s.vstream[7] = {4, 1};
    GKey k = key_of(s);
    EXPECT_EQ(k.attr_fmt[0], (uint32_t)VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(k.attr_bind[0], 2);
    EXPECT_EQ(k.attr_fmt[3], (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(k.attr_off[3], 28u);
    EXPECT_EQ(k.attr_bind[3], 7);
    EXPECT_EQ(k.attr_fmt[17], (uint32_t)VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(k.attr_bind[17], 16);
    // A rate of 0 marks a binding that is not used; otherwise it is the stream's second number
    // plus one, so 0 gives 1 and 1 gives 2. Binding 16 gets 1.
    uint8_t rate[17] = {};
    rate[2] = 1;
    rate[7] = 2;
    rate[16] = 1;
    EXPECT_EQ(memcmp(k.rate, rate, 17), 0);

    VkPipeState t = s;
    t.vstream[2].stride = 64;
    EXPECT_TRUE(same(key_of(t), k)) << "strides are dynamic";

    g_pipe.dyn_vi = 1;
    k = key_of(s);
    // The bare state has the same shader, which reads attributes 0, 3 and 17, so the equality also
    // shows that the shader's inputs alone bake nothing.
    GKey bare = key_of(state_with(&vs));
    EXPECT_TRUE(same(k, bare)) << "dynamic vertex input: no vertex fields";
}

TEST_F(PipeKey, MeshPipelinesAndStageIndependentLayouts)
{
    // The shader in the vertex slot decides the kind of pipeline. Here a task shader (kind 1) sits
    // there, with the mesh shader in its own field.
    FakeShader task, mesh;
    task.mesh_kind = 1;
    mesh.mesh_kind = 2;
    // Attribute 0 is both read and set, so its zero format and rate below come from the mesh
    // pipeline and not from an unused attribute.
    task.in_mask = 1;
    g_pipe.indep = 1;
    VkPipeState s = state_with(&vs);
    EXPECT_EQ(key_of(s).indep, 1);
    EXPECT_EQ(key_of(s).meshp, 0);

    s = state_with(&task, &fs);
    s.mesh = mesh.as();
    s.prim = 0;   // points: ignored by mesh pipelines
    s.vattr[0] = vattr(46, 0, 0);
    GKey k = key_of(s);
    EXPECT_EQ(k.meshp, 1);
    EXPECT_EQ(k.mesh, mesh.as());
    EXPECT_EQ(k.indep, 0);
    EXPECT_EQ(k.topo_class, 2);
    EXPECT_EQ(k.attr_fmt[0], 0u);
    EXPECT_EQ(k.rate[0], 0);

    // vs has mesh kind 0, so the state is a classic one. If the leftover pointer got into the key,
    // two equal classic draws could end up with different keys.
    s = state_with(&vs);
    s.mesh = mesh.as();   // a stray mesh pointer is not part of a classic key
    EXPECT_EQ(key_of(s).mesh, nullptr);
}

// ---- hashes ---------------------------------------------------------------------------

// key_hash's four steps, written out in Python.
const char* kKeyHashPy = R"(
import sys
M = (1 << 64) - 1
def kh(b, n):
    n &= 0xffffffff
    h = 0x9E3779B97F4A7C15 ^ n
    i = 0
    while i + 8 <= n:
        h ^= int.from_bytes(b[i:i + 8], 'little')
        h = (h * 0xFF51AFD7ED558CCD) & M
        h ^= h >> 32
        i += 8
    if i < n:
        h ^= int.from_bytes(b[i:n], 'little')
        h = (h * 0xFF51AFD7ED558CCD) & M
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & M
    h ^= h >> 33
    return h
for a in sys.argv[1:]:
    b = bytes.fromhex(a)
    print('%016x' % kh(b, len(b)))
)";

TEST(KeyHash, MatchesAScriptOfItsSteps)
{
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20261219);
    std::vector<std::vector<uint8_t>> keys;
    // The lengths lie on and around multiples of 8, where the hash changes from whole words to its
    // tail: 9 bytes are one word and a one-byte tail, 16 are two words and no tail, and 0 skips
    // both steps.
    for (size_t n : {0, 1, 5, 7, 8, 9, 15, 16, 17, 23, 24, 120, 316, 440, 441}) {
        std::vector<uint8_t> k(n);
        for (auto& b : k)
            b = (uint8_t)rng();
        keys.push_back(k);
    }
    keys.push_back(std::vector<uint8_t>(440, 0));
    // One child process hashes all keys, each passed as a hex argument. The key of length 0
    // becomes an empty argument, which still yields a line of its own.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kKeyHashPy};
    for (auto& k : keys) {
        std::string hex;
        char h[3];
        for (uint8_t b : k) {
            snprintf(h, sizeof h, "%02x", b);
            hex += h;
        }
        argv.push_back(hex);
    }
    RunResult r = run_program(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string ours;
    for (auto& k : keys) {
        char line[32];
        // The format has to match the script's print, 16 hex digits and a newline, because the two
        // outputs are compared as whole texts in key order.
        snprintf(line, sizeof line, "%016llx\n", (unsigned long long)key_hash(k.data(), k.size()));
        ours += line;
    }
    EXPECT_EQ(ours, r.out);
}

TEST(KeyHash, OnlyTheLowThirtyTwoBitsOfTheLengthCount)
{
    uint8_t k[16];
    for (int i = 0; i < 16; i++)
        k[i] = (uint8_t)(i * 37 + 1);
    // The length is cut to 32 bits before any byte is read, so this call stays within the 16 bytes
    // of k, and the next one, cut to 0, reads none.
    EXPECT_EQ(key_hash(k, (1ull << 32) + 16), key_hash(k, 16));
    EXPECT_EQ(key_hash(k, 1ull << 32), key_hash(k, 0));
    EXPECT_NE(key_hash(k, 16), key_hash(k, 15));
}

TEST(PipeFnv, PublishedVectorsAndContinuation)
{
    const uint64_t basis = 0xcbf29ce484222325ull;
    EXPECT_EQ(pipe_fnv(basis, "", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(pipe_fnv(basis, "a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(pipe_fnv(basis, "foobar", 6), 0x85944171f73967e8ull);
    // The result of one call serves as the start value of the next, so hashing in pieces gives the
    // same value as hashing the joined bytes.
    EXPECT_EQ(pipe_fnv(pipe_fnv(basis, "foo", 3), "bar", 3), 0x85944171f73967e8ull);
    EXPECT_EQ(pipe_fnv(0x1234, nullptr, 0), 0x1234u) << "zero bytes leave the hash as it was";
}

}  // namespace
