// Dynamic pipeline state on the machine's driver (lavapipe on the display of
// test.sh, validation on): the commands a draw records go through the
// recorder's ring into a real command buffer, and are read back from the ring
// by name. The optional dynamic states are on where the device offers them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "pipe_tests/pipe_fixture.h"
#include "run.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"

namespace {

// Checks which dynamic-state packets vk_pipeline_set_dynamic puts into the ring for a draw, given
// its state and the state of the draw before it. SetUp starts Vulkan, copies the device's optional
// dynamic states into g_pipe and opens one command buffer for the recorder; TearDown unwinds this
// and requires zero validation errors. In between, a test builds a state with draw, varies a copy
// and hands both to ops, which returns the packet names in ring order. Expected extension names
// pass through optional first, so a device that lacks a state expects no packet for it.
struct DynOnDevice : PipeFixture {
    TempDir tmp;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // The states hold only the pointers that as() returns, so these shaders have to live as long
    // as the states built from them.
    FakeShader vs, fs, mesh;

    void SetUp() override
    {
        // TearDown runs even after a skip here, which is why it makes the same check before
        // touching Vulkan.
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        PipeFixture::SetUp();
        // This has to follow the base SetUp, which installs the table of made-up features.
        format_features_seam = nullptr;   // the device's own format answers
        setenv("QELT_PIPELINE_CACHE", tmp.file("pipelines.bin").c_str(), 1);
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_VK_RECORDER");
        // The knob record is filled from the environment at this moment, so a variable it should
        // see has to be changed before this call.
        vk_pipe_knobs_read();
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        // The base SetUp zeroed g_pipe, so a flag that decide does not set stays off.
        decide(c);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(c->device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
        rec_begin(cb);
        // Attributes 0 and 1 are the two that draw fills in; a change to an attribute outside this
        // mask must record nothing.
        vs.in_mask = 0x3;
        // All eight outputs are written, so no target's write mask drops to 0 for want of an
        // output.
        fs.out_mask = 0xFF;
        mesh.mesh_kind = 2;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        VkCtx* c = vk_ctx();
        // A fatal failure in SetUp still leads here, so both the context and the command buffer
        // can be null.
        if (c && cb) {
            // The recorder lets go of the buffer before it is ended, because recording into it
            // after vkEndCommandBuffer would be invalid.
            rec_end();
            EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
            // Destroying the pool frees cb with it.
            vkDestroyCommandPool(c->device, pool, nullptr);
        }
        vk_pipeline_shutdown();   // the pipeline caches are the device's children
        // Checked after the pool and the pipeline caches are gone, so errors raised while
        // destroying them count too.
        EXPECT_EQ(vk_validation_errors_total(), 0);
        vk_shutdown();
        PipeFixture::TearDown();
    }
    // The optional dynamic states the device offers, with their commands.
    void decide(VkCtx* c)
    {
        VkPhysicalDeviceExtendedDynamicState3FeaturesEXT e3{};
        e3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
        VkPhysicalDeviceFeatures2 f2{};
        f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        f2.pNext = &e3;
        vkGetPhysicalDeviceFeatures2(c->phys, &f2);
        g_pipe.f_fill_non_solid = f2.features.fillModeNonSolid;
        g_pipe.f_depth_clamp = f2.features.depthClamp;
        g_pipe.f_dual_src = f2.features.dualSrcBlend;
        // vkGetDeviceProcAddr returns null for an extension command the device does not have
        // enabled, and a null pointer keeps the matching dyn flag off below.
        auto fn = [&](const char* name) { return vkGetDeviceProcAddr(c->device, name); };
        if (c->has_vertex_input_dynamic_state) {
            g_pipe.set_vi = (PFN_vkCmdSetVertexInputEXT)fn("vkCmdSetVertexInputEXT");
            g_pipe.dyn_vi = g_pipe.set_vi != nullptr;
        }
        if (c->has_eds3) {
            g_pipe.set_clamp = (PFN_vkCmdSetDepthClampEnableEXT)fn("vkCmdSetDepthClampEnableEXT");
            g_pipe.set_poly = (PFN_vkCmdSetPolygonModeEXT)fn("vkCmdSetPolygonModeEXT");
            g_pipe.set_a2c = (PFN_vkCmdSetAlphaToCoverageEnableEXT)fn("vkCmdSetAlphaToCoverageEnableEXT");
            g_pipe.set_blend_en = (PFN_vkCmdSetColorBlendEnableEXT)fn("vkCmdSetColorBlendEnableEXT");
            g_pipe.set_blend_eq = (PFN_vkCmdSetColorBlendEquationEXT)fn("vkCmdSetColorBlendEquationEXT");
            g_pipe.set_wmask = (PFN_vkCmdSetColorWriteMaskEXT)fn("vkCmdSetColorWriteMaskEXT");
            // Clamping needs the core depthClamp feature besides the extension's own bit and the
            // command, since it may not be enabled without that feature. The other five need only
            // the bit and the command.
            g_pipe.dyn_clamp = e3.extendedDynamicState3DepthClampEnable && g_pipe.f_depth_clamp && g_pipe.set_clamp;
            g_pipe.dyn_poly = e3.extendedDynamicState3PolygonMode && g_pipe.set_poly;
            g_pipe.dyn_a2c = e3.extendedDynamicState3AlphaToCoverageEnable && g_pipe.set_a2c;
            g_pipe.dyn_blend_en = e3.extendedDynamicState3ColorBlendEnable && g_pipe.set_blend_en;
            g_pipe.dyn_blend_eq = e3.extendedDynamicState3ColorBlendEquation && g_pipe.set_blend_eq;
            g_pipe.dyn_wmask = e3.extendedDynamicState3ColorWriteMask && g_pipe.set_wmask;
        }
    }
    // The names of the packets one call put into the ring.
    std::vector<std::string> ops(const VkPipeState& s, const VkPipeState* last)
    {
        // The two positions bracket what this one call adds, so packets of earlier calls never
        // show up in the result.
        uint64_t p = rec_put_pos();
        vk_pipeline_set_dynamic(cb, &s, last);
        uint64_t end = rec_put_pos();
        std::vector<std::string> names;
        while (p < end) {
            // A packet's first word has its length in the upper 32 bits and its op in the lower
            // 16. A word of 0x0000000300000005 would be op 5 and move p on by 3, to the next
            // packet's first word.
            uint64_t h = *rec_ring_word(p);
            uint64_t len = h >> 32;
            // A length of 0 would leave p in place and the loop would not end.
            if (len == 0)
                break;
            // Op 0 is stepped over by its length but left out of the names.
            if ((h & 0xFFFF) != 0)
                names.push_back(rec_op_name((uint32_t)(h & 0xFFFF)));
            p += len;
        }
        return names;
    }
    // Two calls with different counts give states that agree on the targets they share, which the
    // comparison of two with three targets relies on.
    VkPipeState draw(int targets)
    {
        VkPipeState s = state_with(&vs, &fs);
        for (int i = 0; i < targets; i++)
            s.color_fmt[i] = 37;
        s.vattr[0] = vattr(46, 0, 0);
        s.vattr[1] = vattr(37, 16, 1);
        s.vstream[0] = {32, 0};
        s.vstream[1] = {4, 1};
        return s;
    }
    // Maps the tests' short names to packet names. Clamp and A2C both come back as Bool, so a list
    // containing both holds Bool twice when the device has both; a name that is none of the seven
    // is dropped.
    std::vector<std::string> optional(std::vector<std::string> names)
    {
        // The extension states this device has, in recording order.
        std::vector<std::string> o;
        for (auto& n : names)
            if ((n == "VertexInput" && g_pipe.dyn_vi) || (n == "Clamp" && g_pipe.dyn_clamp) || (n == "Poly" && g_pipe.dyn_poly) ||
                (n == "A2C" && g_pipe.dyn_a2c) || (n == "BlendEnable" && g_pipe.dyn_blend_en) ||
                (n == "BlendEquation" && g_pipe.dyn_blend_eq) || (n == "WriteMask" && g_pipe.dyn_wmask))
                o.push_back(n == "Clamp" || n == "A2C" ? "Bool" : n == "Poly" ? "PolygonMode" : n);
        return o;
    }
};

// Expected whatever optional states the device has. The lists are compared element by element, so
// the order matters too. SetStencilOp stands twice because each face gets a packet of its own.
const std::vector<std::string> kCore = {
    "SetCullMode",         "SetFrontFace",         "SetPrimitiveTopology",       "SetDepthTestEnable",
    "SetDepthWriteEnable", "SetDepthCompareOp",    "SetStencilTestEnable",       "SetStencilOp",
    "SetStencilOp",        "SetDepthBiasEnable",   "SetRasterizerDiscardEnable", "SetPrimitiveRestartEnable",
};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(DynOnDevice, AFirstDrawRecordsEverythingAnUnchangedOneNothing)
{
    // Each flag is 0 or 1, so the sum reaches 5 only with all five on. Clamp and alpha to coverage
    // are not demanded.
    EXPECT_EQ(g_pipe.dyn_vi + g_pipe.dyn_poly + g_pipe.dyn_blend_en + g_pipe.dyn_blend_eq + g_pipe.dyn_wmask, 5)
        << "lavapipe offers dynamic vertex input and extended dynamic state 3";
    VkPipeState s = draw(2);
    std::vector<std::string> all = cat(
        kCore, optional({"VertexInput", "Clamp", "Poly", "A2C", "BlendEnable", "BlendEquation", "WriteMask"}));
    EXPECT_EQ(ops(s, nullptr), all);
    VkPipeState again = s;
    EXPECT_EQ(ops(again, &s), std::vector<std::string>{}) << "an unchanged draw adds no packet";

    VkPipeState m = s;
    // A shader of mesh kind 2 in the vertex slot makes this a mesh draw. No other field differs
    // from s, yet the change of kind alone has the remaining states recorded again.
    m.vs = mesh.as();
    std::vector<std::string> mesh_all;
    for (const std::string& n : all)
        if (n != "SetPrimitiveTopology" && n != "SetPrimitiveRestartEnable" && n != "VertexInput")
            mesh_all.push_back(n);
    EXPECT_EQ(ops(m, &s), mesh_all)
        << "a mesh draw after a classic one records everything again but the states a mesh pipeline has none of";
    // m holds the same topology and vertex input as s, but a mesh draw records neither, so equal
    // fields do not prove that the command buffer has them.
    EXPECT_EQ(ops(s, &m), all) << "and back";
    VkPipeState m2 = m;
    m2.prim = 1;
    m2.prim_restart = 1;
    m2.vattr[0] = vattr(37, 0, 0);
    EXPECT_EQ(ops(m2, &m), std::vector<std::string>{}) << "nor when they change between mesh draws";
}

TEST_F(DynOnDevice, OnlyWhatDiffersIsRecorded)
{
    const VkPipeState base = draw(2);
    // Bits 5 to 7 of poly enable depth bias for points, lines and filling, and only the bit of the
    // current mode (bits 3 and 4) counts. While filling, 3u << 5 therefore records nothing and 4u
    // << 5 records SetDepthBiasEnable; 2u << 5 takes effect together with line mode.
    struct Case {
        const char* what;
        std::function<void(VkPipeState&)> change;
        std::vector<std::string> want;   // extension names are dropped where the device lacks them
    } cases[] = {
        {"quads after triangles: both triangle lists", [](VkPipeState& s) { s.prim = 7; }, {}},
        {"lines", [](VkPipeState& s) { s.prim = 1; }, {"SetPrimitiveTopology"}},
        {"cull", [](VkPipeState& s) { s.poly |= 2; }, {"SetCullMode"}},
        {"front face", [](VkPipeState& s) { s.poly &= ~4u; }, {"SetFrontFace"}},
        {"depth bias of point and line modes while filling", [](VkPipeState& s) { s.poly |= 3u << 5; }, {}},
        {"depth bias of the fill mode", [](VkPipeState& s) { s.poly |= 4u << 5; }, {"SetDepthBiasEnable"}},
        {"depth compare", [](VkPipeState& s) { s.ds = (s.ds & ~(0xFull << 2)) | 8ull << 2; },
         {"SetDepthCompareOp"}},
        {"depth test and write", [](VkPipeState& s) { s.ds ^= 3; }, {"SetDepthTestEnable", "SetDepthWriteEnable"}},
        {"back stencil pass op", [](VkPipeState& s) { s.ds ^= 1ull << 35; }, {"SetStencilOp"}},
        {"front stencil compare", [](VkPipeState& s) { s.ds ^= 1ull << 7; }, {"SetStencilOp"}},
        {"discard and restart", [](VkPipeState& s) { s.raster_discard = 2, s.prim_restart = 1; },
         {"SetRasterizerDiscardEnable", "SetPrimitiveRestartEnable"}},
        {"y flip and reserved fields", [](VkPipeState& s) { s.y_flip = 1, s.pad_ref = 1.0f; }, {}},
        {"a stream's stride", [](VkPipeState& s) { s.vstream[1].stride = 8; }, {"VertexInput"}},
        {"an attribute the shader does not read", [](VkPipeState& s) { s.vattr[5] = vattr(46, 0, 3); }, {}},
        {"an attribute's offset", [](VkPipeState& s) { s.vattr[1] = vattr(37, 20, 1); }, {"VertexInput"}},
        {"depth clamp", [](VkPipeState& s) { s.depth_clamp = 1; }, {"Clamp"}},
        {"line mode", [](VkPipeState& s) { s.poly = (s.poly & ~0x18u) | 1u << 3; }, {"Poly"}},
        {"line mode with line depth bias", [](VkPipeState& s) { s.poly = (s.poly & ~0x18u) | 1u << 3 | 2u << 5; },
         {"SetDepthBiasEnable", "Poly"}},
        {"alpha to coverage", [](VkPipeState& s) { s.ms.a2c = 1; }, {"A2C"}},
        {"blending on target 1", [](VkPipeState& s) { s.color |= 2; }, {"BlendEnable"}},
        {"an equation of a target that does not blend", [](VkPipeState& s) { s.blend[0] ^= 1ull << 32; },
         {"BlendEquation"}},
        {"a write mask", [](VkPipeState& s) { s.chmask.mask ^= 0x10; }, {"WriteMask"}},
        {"the mask of a target beyond the draw's", [](VkPipeState& s) { s.chmask.mask ^= 0x100; }, {}},
        {"a third target", [](VkPipeState& s) { s.color_fmt[2] = 37; },
         {"BlendEnable", "BlendEquation", "WriteMask"}},
    };
    // Write masks have four bits per target: 0x10 flips one of target 1, while 0x100 belongs to
    // target 2, which a two-target draw lacks. A third format makes the three per-target arrays
    // longer, so all of them are recorded again.
    for (const Case& c : cases) {
        VkPipeState s = base;
        c.change(s);
        std::vector<std::string> want;
        for (const std::string& n : c.want) {
            // Names with the Set prefix are core states and stay as they are; the rest are
            // filtered one at a time, which keeps the order of a mixed list such as
            // SetDepthBiasEnable, Poly.
            if (n.rfind("Set", 0) == 0)
                want.push_back(n);
            else
                for (const std::string& o : optional({n}))
                    want.push_back(o);
        }
        EXPECT_EQ(ops(s, &base), want) << c.what;
    }
    // The compare function sits in bits 2 to 5 of ds. The two states are compared with each other
    // and not with base, so 8 against 9 is their only difference.
    VkPipeState always8 = base, always9 = base;
    always8.ds = (base.ds & ~(0xFull << 2)) | 8ull << 2;
    always9.ds = (base.ds & ~(0xFull << 2)) | 9ull << 2;
    EXPECT_EQ(ops(always9, &always8), std::vector<std::string>{}) << "compare 9 converts to ALWAYS like 8";
    // The arrays recorded for three targets already cover the first two, so going down in count
    // needs no packet, unlike going up.
    VkPipeState fewer = draw(2), more = draw(3);
    EXPECT_EQ(ops(fewer, &more), std::vector<std::string>{}) << "two targets after three that agree on them";
}

}  // namespace
