// SPIR-V patches for pipeline state: exact words on hand-written modules (new
// ids worked out by hand from the bound), validity and shape on compiled
// shaders, and the modules each patch must leave alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "alpha_13.h"
#include "alpha_14.h"
#include "alpha_16.h"
#include "alpha_none.h"
#include "dual.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "pos_block.h"
#include "pos_mesh.h"
#include "pos_mesh_z.h"
#include "spv_tools.h"

namespace {

// Counts matches that do not overlap, since the search resumes behind each one. It matches plain
// substrings, so callers end an opcode with a space where a longer opcode starts the same way. The
// text searched for must not be empty, or p would never move on.
size_t count(const std::string& text, const std::string& what)
{
    size_t c = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
        c++;
    return c;
}

// The patch writes len, and each test then copies it to n in a statement of its own, after the
// call. Until that copy, n does not describe p.
struct Patched : Words {
    size_t len = 0;
};

// ---- Alpha test -------------------------------------------------------------------

// Two returns in the entry function; Location 0 is also on an input.
const char* kAlphaIn = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10 %11
OpExecutionMode %1 OriginUpperLeft
OpDecorate %11 Location 0
OpDecorate %10 Location 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Input %5
%8 = OpTypeBool
%9 = OpConstant %4 0.5
%11 = OpVariable %7 Input
%10 = OpVariable %6 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpLoad %5 %11
OpStore %10 %21
%22 = OpCompositeExtract %4 %21 0
%23 = OpFOrdGreaterThan %8 %22 %9
OpSelectionMerge %25 None
OpBranchConditional %23 %24 %25
%24 = OpLabel
OpReturn
%25 = OpLabel
OpReturn
OpFunctionEnd
)";

// func 3 (less or equal) on SPIR-V 1.3, bound 26: the integer type %26, its
// zero %27, the block %28, its pointer %29, the float pointer %30, the
// variable %31; then seven ids per return.
const char* kAlphaLe13 = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10 %11
OpExecutionMode %1 OriginUpperLeft
OpDecorate %11 Location 0
OpDecorate %10 Location 0
OpDecorate %31 DescriptorSet 0
OpDecorate %31 Binding 0
OpDecorate %28 Block
OpMemberDecorate %28 0 Offset 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Input %5
%8 = OpTypeBool
%9 = OpConstant %4 0.5
%11 = OpVariable %7 Input
%10 = OpVariable %6 Output
%26 = OpTypeInt 32 0
%27 = OpConstant %26 0
%28 = OpTypeStruct %4
%29 = OpTypePointer Uniform %28
%30 = OpTypePointer Uniform %4
%31 = OpVariable %29 Uniform
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpLoad %5 %11
OpStore %10 %21
%22 = OpCompositeExtract %4 %21 0
%23 = OpFOrdGreaterThan %8 %22 %9
OpSelectionMerge %25 None
OpBranchConditional %23 %24 %25
%24 = OpLabel
%32 = OpAccessChain %30 %31 %27
%33 = OpLoad %4 %32
%34 = OpLoad %5 %10
%35 = OpCompositeExtract %4 %34 3
%36 = OpFOrdLessThanEqual %8 %35 %33
OpSelectionMerge %37 None
OpBranchConditional %36 %37 %38
%38 = OpLabel
OpKill
%37 = OpLabel
OpReturn
%25 = OpLabel
%39 = OpAccessChain %30 %31 %27
%40 = OpLoad %4 %39
%41 = OpLoad %5 %10
%42 = OpCompositeExtract %4 %41 3
%43 = OpFOrdLessThanEqual %8 %42 %40
OpSelectionMerge %44 None
OpBranchConditional %43 %44 %45
%45 = OpLabel
OpKill
%44 = OpLabel
OpReturn
OpFunctionEnd
)";

// func 0 on SPIR-V 1.6: the demotion capability, the false constant %26,
// demotion and a branch to the merge label; no block, no interface change.
const char* kAlphaNever16 = R"(
OpCapability Shader
OpCapability DemoteToHelperInvocation
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10 %11
OpExecutionMode %1 OriginUpperLeft
OpDecorate %11 Location 0
OpDecorate %10 Location 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Input %5
%8 = OpTypeBool
%9 = OpConstant %4 0.5
%11 = OpVariable %7 Input
%10 = OpVariable %6 Output
%26 = OpConstantFalse %8
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpLoad %5 %11
OpStore %10 %21
%22 = OpCompositeExtract %4 %21 0
%23 = OpFOrdGreaterThan %8 %22 %9
OpSelectionMerge %25 None
OpBranchConditional %23 %24 %25
%24 = OpLabel
%27 = OpLoad %5 %10
%28 = OpCompositeExtract %4 %27 3
OpSelectionMerge %29 None
OpBranchConditional %26 %29 %30
%30 = OpLabel
OpDemoteToHelperInvocation
OpBranch %29
%29 = OpLabel
OpReturn
%25 = OpLabel
%31 = OpLoad %5 %10
%32 = OpCompositeExtract %4 %31 3
OpSelectionMerge %33 None
OpBranchConditional %26 %33 %34
%34 = OpLabel
OpDemoteToHelperInvocation
OpBranch %33
%33 = OpLabel
OpReturn
OpFunctionEnd
)";

// Pins the order in which ids are handed out, starting at 26. func 3 spends 26 to 31 once for the
// module, then 32 to 38 and 39 to 45 on the two returns. func 0 needs only 26 for the module and
// four ids per return: 27 to 30 and 31 to 34.
TEST(AlphaTest, HandWrittenModulesGiveTheWordsWorkedOutByHand)
{
    struct Case {
        const char* name;
        spv_target_env env;
        int func;
        const char* want;
    } cases[] = {
        {"less or equal, 1.3", SPV_ENV_UNIVERSAL_1_3, 3, kAlphaLe13},
        {"never, 1.6", SPV_ENV_UNIVERSAL_1_6, 0, kAlphaNever16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both texts are assembled for the same version: it is part of the header, which the word
        // comparison covers, and it decides between OpKill and demotion.
        Spv in = spv_asm(kAlphaIn, c.env), before = in, want = spv_asm(c.want, c.env);
        Patched r;
        r.p = spirv_alpha_test(in.data(), in.size(), c.func, &r.len);
        r.n = r.len;
        ASSERT_NE(r.p, nullptr);
        EXPECT_EQ(in, before);
        EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
        EXPECT_VALID(r);
    }
}

// Every function on the compiled shader (a test before each of its two
// returns), for the discard and interface rules of 1.3, 1.4 and 1.6.
TEST(AlphaTest, EveryFunctionOnEachVersionIsValid)
{
    // The trailing space keeps "OpFOrdLessThan " from also counting OpFOrdLessThanEqual. Entry 0
    // is null because func 0 branches on a false constant and compares nothing, so it must be
    // skipped before count is called.
    const char* cmp[7] = {nullptr,
                          "OpFOrdLessThan ",
                          "OpFOrdEqual ",
                          "OpFOrdLessThanEqual ",
                          "OpFOrdGreaterThan ",
                          "OpFOrdNotEqual ",
                          "OpFOrdGreaterThanEqual "};
    struct Version {
        const char* name;
        Spv w;
        // demote: the shader must discard with OpDemoteToHelperInvocation in place of OpKill.
        // interface: from SPIR-V 1.4 on, an entry point lists the uniform variables it uses too,
        // not just inputs and outputs, so the added block has to join the list.
        bool demote, interface;
    } versions[] = {
        {"1.3", SPV(alpha_13), false, false},
        {"1.4", SPV(alpha_14), false, true},
        {"1.6", SPV(alpha_16), true, true},
    };
    for (const Version& v : versions) {
        std::string before = spv_dis(v.w);
        // Taken from the input, as the shader branches on its own; the patch should add one
        // selection for each of the two returns.
        size_t merges = count(before, "OpSelectionMerge");
        std::string ep = before.substr(before.find("OpEntryPoint"));
        ep = ep.substr(0, ep.find('\n'));
        for (int func = 0; func <= 6; func++) {
            SCOPED_TRACE(testing::Message() << v.name << " func " << func);
            Patched r;
            r.p = spirv_alpha_test(v.w.data(), v.w.size(), func, &r.len);
            r.n = r.len;
            ASSERT_NE(r.p, nullptr);
            EXPECT_VALID(r);
            std::string d = spv_dis(r.p, r.n);
            EXPECT_EQ(count(d, "OpSelectionMerge"), merges + 2) << d;
            // An absolute count, unlike the merges: it relies on the input shaders having no
            // discard of their own.
            EXPECT_EQ(count(d, "OpKill"), v.demote ? 0u : 2u) << d;
            EXPECT_EQ(count(d, "OpDemoteToHelperInvocation"), v.demote ? 2u : 0u) << d;
            if (func)
                EXPECT_EQ(count(d, cmp[func]) - count(before, cmp[func]), 2u) << d;
            std::string ep2 = d.substr(d.find("OpEntryPoint"));
            ep2 = ep2.substr(0, ep2.find('\n'));
            // func 0 reads no reference value and so adds no block, which leaves the entry point
            // alone even on 1.4 and 1.6.
            if (v.interface && func)
                EXPECT_EQ(ep2.size() > ep.size(), true) << ep2 << " was " << ep;
            else
                EXPECT_EQ(ep2, ep);
        }
    }
}

TEST(AlphaTest, ModulesOrFunctionsItCannotTestGiveNull)
{
    Spv good = SPV(alpha_13);
    Spv no_output = SPV(alpha_none);
    // One word short of the five-word SPIR-V header. It is paired with func 0, a valid function,
    // so the length is the only ground for refusal.
    Spv header(good.begin(), good.begin() + 4);
    struct Case {
        const char* name;
        // A reference, so the vectors above must outlive the table.
        const Spv& w;
        int func;
    } cases[] = {
        {"func 7", good, 7},
        {"func -1", good, -1},
        {"no float 4-vector at location 0", no_output, 4},
        {"four words", header, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t n = 99;
        uint32_t* r = spirv_alpha_test(c.w.data(), c.w.size(), c.func, &n);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(n, 0u);
        // Does nothing for the expected null; it releases the result if the check above has
        // failed.
        free(r);
    }
}

// ---- Depth convention -------------------------------------------------------------

const char* kPosBlock = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10
OpMemberDecorate %8 0 BuiltIn Position
OpMemberDecorate %8 1 BuiltIn PointSize
OpDecorate %8 Block
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%8 = OpTypeStruct %5 %4
%9 = OpTypePointer Output %8
%10 = OpVariable %9 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
OpReturn
OpFunctionEnd
)";

// Bound 21: the half is %21; a signed integer %22 for the member index %23;
// the 4-vector pointer %24; then the chain and the z' computation.
const char* kPosBlockOut = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10
OpMemberDecorate %8 0 BuiltIn Position
OpMemberDecorate %8 1 BuiltIn PointSize
OpDecorate %8 Block
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%8 = OpTypeStruct %5 %4
%9 = OpTypePointer Output %8
%10 = OpVariable %9 Output
%22 = OpTypeInt 32 1
%23 = OpConstant %22 0
%24 = OpTypePointer Output %5
%21 = OpConstant %4 0.5
%1 = OpFunction %2 None %3
%20 = OpLabel
%25 = OpAccessChain %24 %10 %23
%26 = OpLoad %5 %25
%27 = OpCompositeExtract %4 %26 2
%28 = OpCompositeExtract %4 %26 3
%29 = OpFAdd %4 %27 %28
%30 = OpFMul %4 %29 %21
%31 = OpCompositeInsert %5 %30 %26 2
OpStore %25 %31
OpReturn
OpFunctionEnd
)";

// The wanted words compute z' = (z + w) * 0.5 and leave x, y and w alone. This maps -w to 0 and
// keeps w: with w = 4, z = -4 gives 0, z = 0 gives 2 and z = 4 gives 4. The module has no integer
// type, so the patch must also add one for the member index.
TEST(DepthMinusW, PositionMemberGetsTheMappedDepth)
{
    Spv in = spv_asm(kPosBlock), want = spv_asm(kPosBlockOut);
    Patched r;
    r.p = spirv_depth_minus_w(in.data(), in.size(), &r.len);
    r.n = r.len;
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
    EXPECT_VALID(r);

    // A position variable of its own (decorated, not a member).
    std::string direct = edit(edit(edit(kPosBlock, "OpMemberDecorate %8 0 BuiltIn Position\nOpMemberDecorate %8 1 BuiltIn PointSize\nOpDecorate %8 Block", "OpDecorate %10 BuiltIn Position"),
                                   "%9 = OpTypePointer Output %8", "%9 = OpTypePointer Output %5"),
                              "%8 = OpTypeStruct %5 %4\n", "");
    Spv d = spv_asm(direct);
    Patched r2;
    r2.p = spirv_depth_minus_w(d.data(), d.size(), &r2.len);
    r2.n = r2.len;
    ASSERT_NE(r2.p, nullptr);
    EXPECT_VALID(r2);
    std::string t = spv_dis(r2.p, r2.n);
    // The variable is the vector itself, so the load and store use it directly, with no chain and
    // no member index.
    EXPECT_EQ(count(t, "OpAccessChain"), 0u) << t;
    EXPECT_NE(t.find("OpStore %gl_Position "), std::string::npos) << t;
}

// Compiled modules are checked by validity and shape, not word for word. A chain that reaches a
// single component of the position makes the patch refuse the whole module, and a shader without a
// position has nothing to map.
TEST(DepthMinusW, CompiledVertexAndMeshShaders)
{
    struct Case {
        const char* name;
        Spv w;
        bool patched;
        size_t muls;   // OpFMul by the half in the result
    } cases[] = {
        {"vertex block", SPV(pos_block), true, 1},
        // One store of the position per vertex (inside the loop), a chain
        // to the point size left alone.
        {"mesh", SPV(pos_mesh), true, 1},
        {"mesh chain to one component", SPV(pos_mesh_z), false, 0},
        {"fragment shader", SPV(dual), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Patched r;
        r.p = spirv_depth_minus_w(c.w.data(), c.w.size(), &r.len);
        r.n = r.len;
        if (!c.patched) {
            EXPECT_EQ(r.p, nullptr);
            continue;
        }
        ASSERT_NE(r.p, nullptr);
        EXPECT_VALID(r);
        std::string d = spv_dis(r.p, r.n);
        // Only the growth counts, since a shader may multiply floats itself. The space after
        // %float limits the match to results of the scalar type, which is what the depth
        // computation produces.
        size_t muls = count(d, "OpFMul %float ") - count(spv_dis(c.w), "OpFMul %float ");
        EXPECT_EQ(muls, c.muls) << d;
        EXPECT_NE(d.find("OpConstant %float 0.5"), std::string::npos) << d;
    }
}

// ---- Dual source ------------------------------------------------------------------

// An input at Location 1 is decorated before the output at Location 1.
const char* kDual = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10 %11 %12
OpExecutionMode %1 OriginUpperLeft
OpDecorate %12 Location 1
OpDecorate %10 Location 0
OpDecorate %11 Location 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Input %5
%10 = OpVariable %6 Output
%11 = OpVariable %6 Output
%12 = OpVariable %7 Input
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpLoad %5 %12
OpStore %10 %21
OpStore %11 %21
OpReturn
OpFunctionEnd
)";

// Location 1 is found on both the input %12 and the output %11, with the input's decoration first.
// Stopping at the first match would change the wrong variable, so the decorated id has to be
// checked as an output.
TEST(DualSource, OnlyTheOutputsLocationOneBecomesIndexOne)
{
    Spv in = spv_asm(kDual);
    Spv want = spv_asm(edit(kDual, "OpDecorate %11 Location 1", "OpDecorate %11 Location 0\nOpDecorate %11 Index 1"));
    Patched r;
    r.p = spirv_dual_source(in.data(), in.size(), &r.len);
    r.n = r.len;
    ASSERT_NE(r.p, nullptr);
    // One more OpDecorate with a single literal: opcode, target, decoration and value make 4
    // words. The location is changed in place.
    EXPECT_EQ(r.len, in.size() + 4);
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec());
    EXPECT_VALID(r);

    Spv compiled = SPV(dual);
    Patched c;
    c.p = spirv_dual_source(compiled.data(), compiled.size(), &c.len);
    c.n = c.len;
    ASSERT_NE(c.p, nullptr);
    EXPECT_VALID(c);

    // The input still has Location 1, so this also shows that an input there is not enough to
    // trigger the patch.
    Spv none = spv_asm(edit(kDual, "OpDecorate %11 Location 1", "OpDecorate %11 Location 2"));
    size_t n = 99;
    EXPECT_EQ(spirv_dual_source(none.data(), none.size(), &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// ---- Missing vertex outputs -------------------------------------------------------

const char* kVertex = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10
OpDecorate %10 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%10 = OpVariable %6 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
OpReturn
OpFunctionEnd
)";

// Location 1 an unsigned 2-vector (null value), 3 a float 4-vector (comps 0:
// four; reuses %5 and %6), 4 a signed 4-vector (0, 0, 0 and the bits of 1.0).
const char* kVertexOut = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %25 %29 %36
OpDecorate %10 BuiltIn Position
OpDecorate %25 Location 1
OpDecorate %29 Location 3
OpDecorate %36 Location 4
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%10 = OpVariable %6 Output
%21 = OpTypeInt 32 0
%22 = OpTypeVector %21 2
%23 = OpTypePointer Output %22
%24 = OpConstantNull %22
%25 = OpVariable %23 Output %24
%26 = OpConstant %4 0
%27 = OpConstant %4 1
%28 = OpConstantComposite %5 %26 %26 %26 %27
%29 = OpVariable %6 Output %28
%30 = OpTypeInt 32 1
%31 = OpTypeVector %30 4
%32 = OpTypePointer Output %31
%33 = OpConstant %30 0
%34 = OpConstant %30 1065353216
%35 = OpConstantComposite %31 %33 %33 %33 %34
%36 = OpVariable %32 Output %35
%1 = OpFunction %2 None %3
%20 = OpLabel
OpReturn
OpFunctionEnd
)";

// New ids start at 21 and run on from location to location: 21 to 25 for location 1, 26 to 29 for
// location 3, 30 to 36 for location 4. Location 3 needs fewer because its vector and pointer types
// already exist. The new variables also join the entry point's interface in this order.
TEST(AddOutputs, EachMissingLocationGetsItsTypedOutput)
{
    GfxShaderIo io[32] = {};
    io[1] = GfxShaderIo{2, 2, 0};
    io[3] = GfxShaderIo{0, 0, 0};
    io[4] = GfxShaderIo{1, 4, 0};
    io[5] = GfxShaderIo{2, 3, 0};   // not missing
    Spv in = spv_asm(kVertex), want = spv_asm(kVertexOut);
    Patched r;
    // Bits 1, 3 and 4 select the locations. io[5] is filled in but its bit is clear, so it must
    // not add anything.
    r.p = spirv_add_outputs(in.data(), in.size(), 1u << 1 | 1u << 3 | 1u << 4, io, &r.len);
    r.n = r.len;
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
    EXPECT_VALID(r);

    // Without annotations between the entry point and the first function.
    Spv bare = spv_asm(edit(kVertex, "OpDecorate %10 BuiltIn Position\n", ""));
    size_t n = 99;
    // Mask 2 is bit 1, which worked above with the same io[1]. Only the removed decoration makes
    // the difference.
    EXPECT_EQ(spirv_add_outputs(bare.data(), bare.size(), 2, io, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// ---- Set and binding numbers -------------------------------------------------------

const char* kBindings = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 0
OpDecorate %11 DescriptorSet 0
OpDecorate %11 Binding 3
OpDecorate %12 DescriptorSet 2
OpDecorate %12 Binding 5
OpDecorate %13 DescriptorSet 1
OpDecorate %13 Binding 4
OpDecorate %9 Block
OpMemberDecorate %9 0 Offset 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%9 = OpTypeStruct %4
%8 = OpTypePointer Uniform %9
%10 = OpVariable %8 Uniform
%11 = OpVariable %8 Uniform
%12 = OpVariable %8 Uniform
%13 = OpVariable %8 Uniform
%1 = OpFunction %2 None %3
%20 = OpLabel
OpReturn
OpFunctionEnd
)";

// spirv_rebind adds 10 to bindings other than 0 in sets 0 and 1, so 3 becomes 13 and 4 becomes 14,
// while binding 0 and the 5 in set 2 stay. spirv_set moves set 0 to set 1 and leaves sets 1 and 2
// as they are. Both start from the same input, so their effects are not combined.
TEST(SetAndBinding, BindingZeroAndSetTwoStay)
{
    Spv in = spv_asm(kBindings);
    Words rb;
    rb.p = spirv_rebind(in.data(), in.size(), 10);
    // Neither call reports a length: they replace literals and insert nothing, so the result is as
    // long as the input.
    rb.n = in.size();
    ASSERT_NE(rb.p, nullptr);
    EXPECT_EQ(rb.vec(), spv_asm(edit(edit(kBindings, "%11 Binding 3", "%11 Binding 13"), "%13 Binding 4", "%13 Binding 14")));

    Words st;
    st.p = spirv_set(in.data(), in.size(), 1);
    st.n = in.size();
    ASSERT_NE(st.p, nullptr);
    EXPECT_EQ(st.vec(),
              spv_asm(edit(edit(kBindings, "%10 DescriptorSet 0", "%10 DescriptorSet 1"), "%11 DescriptorSet 0",
                           "%11 DescriptorSet 1")));
    EXPECT_VALID(st);
}

// ---- Entry points the patches cannot grow or find their place after --------------

// A name that makes an OpEntryPoint of "main"'s operands plus words words.
std::string long_name(size_t words) { return std::string(words * 4 - 1, 'a'); }

// The entry point already holds the largest word count an instruction can
// carry: a patch that appends to its interface must refuse, not wrap the
// count to 0; one that leaves the interface alone still applies.
TEST(EntryPointGrowth, FullEntryPointIsNotGrownPastItsWordCount)
{
    // OpEntryPoint Fragment %1 <name> %10 %11: 5 words besides the name.
    std::string frag = edit(kAlphaIn, "\"main\"", "\"" + long_name(65535 - 5) + "\"");
    // OpEntryPoint Vertex %1 <name> %10: 4 words besides the name.
    std::string vert = edit(kVertex, "\"main\"", "\"" + long_name(65535 - 4) + "\"");
    // All zeros describe a float 4-vector, so the missing output at location 2 is an ordinary one
    // and only the full entry point can stop it.
    GfxShaderIo io[32] = {};
    struct Case {
        const char* name;
        bool patched;
        // A std::function, because the last case captures io and could not be a plain function
        // pointer.
        std::function<uint32_t*(const Spv&, size_t*)> run;
        spv_target_env env;
        const std::string& text;
    } cases[] = {
        {"alpha test on 1.4 adds its block to the interface", false,
         [](const Spv& m, size_t* n) { return spirv_alpha_test(m.data(), m.size(), 4, n); }, SPV_ENV_UNIVERSAL_1_4,
         frag},
        {"alpha test on 1.3 leaves the interface alone", true,
         [](const Spv& m, size_t* n) { return spirv_alpha_test(m.data(), m.size(), 4, n); }, SPV_ENV_UNIVERSAL_1_3,
         frag},
        {"a missing output joins the interface", false,
         [&](const Spv& m, size_t* n) { return spirv_add_outputs(m.data(), m.size(), 1u << 2, io, n); },
         SPV_ENV_UNIVERSAL_1_3, vert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spv in = spv_asm(c.text, c.env);
        ASSERT_EQ(in[5 + 2 + 3] >> 16, 65535u);   // two capability / memory model instructions of 2 and 3 words
        Patched r;
        r.p = c.run(in, &r.len);
        r.n = r.len;
        // One more interface id would make 65,536 words, which does not fit the 16-bit count.
        if (!c.patched) {
            EXPECT_EQ(r.p, nullptr) << "entry point now " << (r.p ? r.p[10] >> 16 : 0) << " words";
            EXPECT_EQ(r.len, 0u);
            continue;
        }
        ASSERT_NE(r.p, nullptr);
        // Index 10 still finds the entry point because the 1.3 patch puts nothing ahead of it; on
        // 1.6 the demotion capability would move it.
        EXPECT_EQ(r.p[10] >> 16, 65535u);
        // The version is fixed because the only patched case is the 1.3 one. Another patched case
        // would have to pass its own env here.
        EXPECT_EQ(spv_invalid(r.p, r.n, SPV_ENV_UNIVERSAL_1_3), "");
    }
}

// Types ahead of the entry point (out of order, as only a damaged module has
// them): the alpha test puts its decorations before the first type and its
// interface after the entry point, so it cannot place both and refuses.
TEST(EntryPointGrowth, TypeBeforeTheEntryPointIsRefused)
{
    // One type that the added test has no use for and one that it builds on: the position alone
    // must lead to refusal.
    const char* moved[] = {"%2 = OpTypeVoid\n", "%4 = OpTypeFloat 32\n"};
    for (const char* m : moved) {
        SCOPED_TRACE(m);
        // The line is taken out first and then put back ahead of the entry point, so the module
        // still defines each id once.
        std::string text = edit(edit(kAlphaIn, m, ""), "OpEntryPoint", std::string(m) + "OpEntryPoint");
        for (spv_target_env env : {SPV_ENV_UNIVERSAL_1_3, SPV_ENV_UNIVERSAL_1_6}) {
            Spv in = spv_asm(text, env);
            // func 0 adds neither decorations nor interface entries, and it is refused all the
            // same: the check does not depend on what the chosen function would insert.
            for (int func : {0, 4}) {
                size_t n = 99;
                uint32_t* r = spirv_alpha_test(in.data(), in.size(), func, &n);
                EXPECT_EQ(r, nullptr);
                EXPECT_EQ(n, 0u);
                free(r);
            }
        }
    }
}

}  // namespace
