// Module fix-ups without a device (clip and cull budget 8): interlock and cull
// distances, shared memory and its placeholder, maximal reconvergence.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "clip7_cull1.h"
#include "clip8_cull1.h"
#include "clip8_cull1_used.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "interlock.h"
#include "shared_cut.h"
#include "shared_placeholder.h"
#include "spv_tools.h"
#include "subgroup.h"

namespace {

// Fixed holds the length that a fix-up reports next to the n that Words goes by. The call writes
// r.len while set's argument is being evaluated, so len is final when set copies it to n. Pass the
// len of the same object: with another variable, n would stay 0 beside a good pointer.
struct Fixed : Words {
    size_t len = 0;
    void set(uint32_t* r)
    {
        p = r;
        n = len;
    }
};

// ---- Interlock ----------------------------------------------------------------------

const char* kInterlock = R"(
OpCapability Shader
OpCapability FragmentShaderPixelInterlockEXT
OpExtension "SPV_EXT_fragment_shader_interlock"
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main"
OpExecutionMode %1 OriginUpperLeft
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%1 = OpFunction %2 None %3
%4 = OpLabel
OpReturn
OpFunctionEnd
)";

TEST(Fixup, InterlockDeclaredButUnusedIsDropped)
{
    Spv in = spv_asm(kInterlock);
    Fixed r;
    r.set(spirv_fixup(in.data(), in.size(), &r.len));
    ASSERT_NE(r.p, nullptr);
    Spv want = spv_asm(edit(edit(kInterlock, "OpCapability FragmentShaderPixelInterlockEXT\n", ""),
                            "OpExtension \"SPV_EXT_fragment_shader_interlock\"\n", ""));
    // The assembler gives both the same bound.
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec());
    EXPECT_VALID(r);

    // One use of either kind keeps both declarations. The second module has no begin or end
    // instruction in its function, only the ordered mode on the entry point, so looking through
    // function bodies alone would not be enough.
    struct Case {
        const char* name;
        Spv w;
    } used[] = {
        {"begin and end", SPV(interlock)},
        {"execution mode only",
         spv_asm(edit(kInterlock, "OpExecutionMode %1 OriginUpperLeft",
                      "OpExecutionMode %1 OriginUpperLeft\nOpExecutionMode %1 PixelInterlockOrderedEXT"))},
    };
    for (const Case& c : used) {
        SCOPED_TRACE(c.name);
        size_t n = 99;
        // Null stands for no change. The 99 shows that the call writes the length 0 itself instead
        // of leaving the variable alone.
        EXPECT_EQ(spirv_fixup(c.w.data(), c.w.size(), &n), nullptr);
        EXPECT_EQ(n, 0u);
    }
}

// ---- Cull distances -----------------------------------------------------------------

const char* kClipCull = R"(
OpCapability Shader
OpCapability ClipDistance
OpCapability CullDistance
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10
OpMemberName %8 0 "gl_Position"
OpMemberName %8 1 "gl_ClipDistance"
OpMemberName %8 2 "gl_CullDistance"
OpMemberDecorate %8 0 BuiltIn Position
OpMemberDecorate %8 1 BuiltIn ClipDistance
OpMemberDecorate %8 2 BuiltIn CullDistance
OpDecorate %8 Block
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%11 = OpTypeInt 32 0
%12 = OpConstant %11 8
%13 = OpConstant %11 1
%6 = OpTypeArray %4 %12
%7 = OpTypeArray %4 %13
%8 = OpTypeStruct %5 %6 %7
%9 = OpTypePointer Output %8
%10 = OpVariable %9 Output
%14 = OpTypeInt 32 1
%15 = OpConstant %14 1
%18 = OpConstant %14 2
%16 = OpTypePointer Output %4
%17 = OpConstant %4 1
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpAccessChain %16 %10 %15 %15
OpStore %21 %17
OpReturn
OpFunctionEnd
)";

// 8 clip and 1 cull distance make 9, over the budget of 8. The one chain indexes with %15, which
// is 1, the clip member, so member 2 can leave the block without shifting an index in use.
TEST(Fixup, CullMemberBeyondTheBudgetIsDroppedWhenNothingIndexesIt)
{
    Spv in = spv_asm(kClipCull), before = in;
    Fixed r;
    r.set(spirv_fixup(in.data(), in.size(), &r.len));
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(in, before);
    // The member's name, its decoration and its place in the struct must go together: a decoration
    // for member 2 of a two-member struct would be out of range. The array type %7 and the
    // CullDistance capability stay.
    Spv want = spv_asm(edit(edit(edit(kClipCull, "OpMemberName %8 2 \"gl_CullDistance\"\n", ""),
                                 "OpMemberDecorate %8 2 BuiltIn CullDistance\n", ""),
                            "%8 = OpTypeStruct %5 %6 %7", "%8 = OpTypeStruct %5 %6"));
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec());
    EXPECT_VALID(r);

    Fixed c;
    Spv compiled = SPV(clip8_cull1);
    c.set(spirv_fixup(compiled.data(), compiled.size(), &c.len));
    ASSERT_NE(c.p, nullptr);
    EXPECT_VALID(c);
    EXPECT_EQ(spv_dis(c.p, c.n).find("CullDistance"), std::string::npos);

    // With 8 combined distances: clip + cull must exceed 8 and clip fit in it;
    // the cull member must be the block's last and never named by a chain.
    struct Case {
        const char* name;
        Spv w;
    } kept[] = {
        {"7 clip + 1 cull fit", SPV(clip7_cull1)},
        {"cull distance written", SPV(clip8_cull1_used)},
        {"9 clip distances", spv_asm(edit(kClipCull, "%12 = OpConstant %11 8", "%12 = OpConstant %11 9"))},
        {"chain names the cull member", spv_asm(edit(kClipCull, "%21 = OpAccessChain %16 %10 %15 %15",
                                                     "%21 = OpAccessChain %16 %10 %18 %15"))},
        {"chain into an array of blocks names the cull member",
         spv_asm(edit(edit(kClipCull, "%9 = OpTypePointer Output %8", "%30 = OpTypeArray %8 %13\n%9 = OpTypePointer Output %30"),
                      "%21 = OpAccessChain %16 %10 %15 %15", "%21 = OpAccessChain %16 %10 %15 %18 %15"))},
        {"cull member not last",
         spv_asm(edit(edit(edit(kClipCull, "OpMemberDecorate %8 2 BuiltIn CullDistance", "OpMemberDecorate %8 2 BuiltIn CullDistance\nOpMemberDecorate %8 3 BuiltIn PointSize"),
                           "%8 = OpTypeStruct %5 %6 %7", "%8 = OpTypeStruct %5 %6 %7 %4"),
                      "OpMemberName %8 2", "OpMemberName %8 3 \"gl_PointSize\"\nOpMemberName %8 2"))},
    };
    // Why these stay: 7 + 1 is 8, not above the budget; 9 clip distances would not fit even
    // without the cull member; %18 is 2 and so names that member; through an array of blocks the
    // second index is the one that picks the member; and with PointSize behind it, removal would
    // turn member 3 into member 2.
    for (const Case& k : kept) {
        SCOPED_TRACE(k.name);
        size_t n = 99;
        uint32_t* p = spirv_fixup(k.w.data(), k.w.size(), &n);
        // The message is built only when the check fails, so the disassembler gets no null.
        // EXPECT, unlike ASSERT, lets the run reach free, which releases an unexpected result and
        // ignores null.
        EXPECT_EQ(p, nullptr) << spv_dis(p, n);
        free(p);
    }
}

// ---- Shared memory ------------------------------------------------------------------

// 78,000 bytes: the 36,000-byte integer array %9, 4,000 bytes of floats and
// a 38,000-byte integer array %11 that a Private pointer also reaches (so it
// is not the one to cut), and the placeholder %19.
const char* kShared = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeInt 32 0
%5 = OpTypeFloat 32
%6 = OpConstant %4 9000
%7 = OpConstant %4 1000
%8 = OpConstant %4 9500
%9 = OpTypeArray %4 %6
%10 = OpTypeArray %5 %7
%11 = OpTypeArray %4 %8
%12 = OpTypePointer Workgroup %9
%13 = OpTypePointer Workgroup %10
%14 = OpTypePointer Workgroup %11
%15 = OpTypePointer Private %11
%16 = OpVariable %12 Workgroup
%17 = OpVariable %13 Workgroup
%18 = OpVariable %14 Workgroup
%19 = OpConstant %4 2147375675
%1 = OpFunction %2 None %3
%20 = OpLabel
OpReturn
OpFunctionEnd
)";

// %11 is the largest array, but a shorter type would also shrink what its Private pointer reaches,
// so %9 is cut. The limits and edits below step through a cut, a filled placeholder alone, no
// change, and a module with no integer array in use.
TEST(ClampShared, CutsTheLargestSharedOnlyIntegerArray)
{
    // Limit 50,000: %9 keeps (36,000 + 50,000 - 78,000) / 4 = 2,000 words,
    // named by the new constant %21 just before it; the placeholder too.
    Spv in = spv_asm(kShared);
    Fixed r;
    uint32_t from = 1, to = 1;
    r.set(spirv_clamp_shared(in.data(), in.size(), 50000, &r.len, &from, &to));
    ASSERT_NE(r.p, nullptr);
    // The highest id is %20, so the new constant takes 21. It has to stand before the array type
    // that uses it. %6 keeps its 9000; %9 merely stops using it.
    Spv want = spv_asm(edit(edit(kShared, "%9 = OpTypeArray %4 %6", "%21 = OpConstant %4 2000\n%9 = OpTypeArray %4 %21"),
                            "%19 = OpConstant %4 2147375675", "%19 = OpConstant %4 2000"));
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
    EXPECT_VALID(r);
    EXPECT_EQ(from, 78000u);
    EXPECT_EQ(to, 50000u);

    // Limit 32,768: without %9 there are still 42,000 bytes: only the
    // placeholder is filled, with 16,384 (the power of two above 9,000).
    Fixed p;
    p.set(spirv_clamp_shared(in.data(), in.size(), 32768, &p.len, &from, &to));
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(p.vec(), spv_asm(edit(kShared, "%19 = OpConstant %4 2147375675", "%19 = OpConstant %4 16384")));
    EXPECT_EQ(from, 78000u);
    // Equal totals with a result that is not null: the words changed, but shared memory is still
    // over the limit. A result alone does not mean that the module fits.
    EXPECT_EQ(to, 78000u);

    // No placeholder and no fit: nothing to do.
    Spv bare = spv_asm(edit(kShared, "%19 = OpConstant %4 2147375675\n", ""));
    size_t n = 99;
    EXPECT_EQ(spirv_clamp_shared(bare.data(), bare.size(), 32768, &n, &from, &to), nullptr);
    EXPECT_EQ(n, 0u);

    // Only floats and the placeholder: it gets 0x80000000.
    Spv floats = spv_asm(edit(edit(kShared, "%16 = OpVariable %12 Workgroup\n", ""), "%18 = OpVariable %14 Workgroup\n", ""));
    Fixed f;
    f.set(spirv_clamp_shared(floats.data(), floats.size(), 32768, &f.len, &from, &to));
    ASSERT_NE(f.p, nullptr);
    EXPECT_EQ(f.vec(), spv_asm(edit(edit(edit(kShared, "%16 = OpVariable %12 Workgroup\n", ""),
                                         "%18 = OpVariable %14 Workgroup\n", ""),
                                    "%19 = OpConstant %4 2147375675", "%19 = OpConstant %4 2147483648")));
    // The array types and their Workgroup pointers are still declared here. Only the 1,000 floats
    // count, so the total is taken over variables, not types.
    EXPECT_EQ(from, 4000u);
}

TEST(ClampShared, CompiledComputeShaders)
{
    struct Case {
        const char* name;
        Spv w;
        uint32_t limit;
        bool changed;
        // Read only when changed is true.
        uint32_t from, to;
        const char* want;   // a line of the result
    } cases[] = {
        {"40,000 bytes into 32,768", SPV(shared_cut), 32768, true, 40000, 32768, "OpConstant %uint 7192"},
        {"fits", SPV(shared_cut), 40000, false, 0, 0, nullptr},
        {"cannot fit without the array", SPV(shared_cut), 3000, false, 0, 0, nullptr},
        {"zero limit", SPV(shared_cut), 0, false, 0, 0, nullptr},
        // 36,000 + 4,002 - 40,000 bytes leave no whole word: an array of
        // length 0 cannot be declared.
        {"cut to no word", SPV(shared_cut), 4002, false, 0, 0, nullptr},
        {"placeholder of a 1,000-word array", SPV(shared_placeholder), 32768, true, 4000, 4000,
         "OpConstant %uint 1024"},
        {"placeholder and a cut", SPV(shared_placeholder), 2000, true, 4000, 2000, "OpConstant %uint 500"},
    };
    // The numbers: 36,000 + 32,768 - 40,000 is 28,768 bytes, or 7,192 words. A total equal to the
    // limit fits. At 3,000 the 4,000 bytes outside the array are already too many. The placeholder
    // shader's 1,000 words round up to 1,024, and a limit of 2,000 bytes leaves it 500 words.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixed r;
        uint32_t from = 1, to = 1;
        r.set(spirv_clamp_shared(c.w.data(), c.w.size(), c.limit, &r.len, &from, &to));
        if (!c.changed) {
            EXPECT_EQ(r.p, nullptr);
            continue;
        }
        ASSERT_NE(r.p, nullptr);
        EXPECT_VALID(r);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
        std::string d = spv_dis(r.p, r.n);
        EXPECT_NE(d.find(c.want), std::string::npos) << d;
        EXPECT_EQ(d.find("2147375675"), std::string::npos) << d;
    }
}

// ---- Maximal reconvergence -----------------------------------------------------------

TEST(Reconverge, ExtensionAfterTheCapabilitiesAndModeAfterTheEntryPoint)
{
    Spv in = SPV(subgroup);
    EXPECT_EQ(uses_subgroup_ops(in.data(), in.size()), 1);
    Fixed r;
    r.set(spirv_reconverge(in.data(), in.size(), &r.len));
    ASSERT_NE(r.p, nullptr);
    // 9 words of extension and 3 of execution mode.
    ASSERT_EQ(r.len, in.size() + 12);

    // Worked by hand from the input's own instruction positions.
    size_t cap_end = 5, ep = 0;
    // An instruction's first word has its word count in the high half and its opcode in the low
    // half, so adding the count leads to the next instruction. The header takes 5 words. Opcode 17
    // is OpCapability, 15 OpEntryPoint.
    for (size_t i = 5; i < in.size(); i += in[i] >> 16) {
        if ((in[i] & 0xffff) == 17)
            cap_end = i + (in[i] >> 16);
        if ((in[i] & 0xffff) == 15)
            ep = i;
    }
    // Position 0 lies in the header, so it can mean "none found".
    ASSERT_NE(ep, 0u);
    Spv want(in.begin(), in.begin() + cap_end);
    // 29 characters in 32 bytes leave three zeros for the terminator and padding: 8 whole words, 9
    // with the instruction's first.
    const char name[32] = "SPV_KHR_maximal_reconvergence";
    want.push_back(9u << 16 | 10);
    for (int k = 0; k < 8; k++) {
        uint32_t v;
        memcpy(&v, name + 4 * k, 4);
        want.push_back(v);
    }
    size_t ep_end = ep + (in[ep] >> 16);
    want.insert(want.end(), in.begin() + cap_end, in.begin() + ep_end);
    // Word 2 of the entry point is the function id, which the mode must name.
    want.insert(want.end(), {3u << 16 | 16, in[ep + 2], 6023});
    want.insert(want.end(), in.begin() + ep_end, in.end());
    EXPECT_EQ(r.vec(), want);

    // A second call finds the extension.
    size_t n = 99;
    EXPECT_EQ(spirv_reconverge(r.p, r.n, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// The two functions answer different questions: the module with two entry points counts as using
// subgroup operations and is still not rewritten, so a 1 from uses_subgroup_ops does not promise a
// result from spirv_reconverge.
TEST(Reconverge, ModulesItLeavesAlone)
{
    const char* two_entries = R"(
OpCapability Shader
OpCapability GroupNonUniform
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "a"
OpEntryPoint GLCompute %5 "b"
OpExecutionMode %1 LocalSize 1 1 1
OpExecutionMode %5 LocalSize 1 1 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%1 = OpFunction %2 None %3
%4 = OpLabel
OpReturn
OpFunctionEnd
%5 = OpFunction %2 None %3
%6 = OpLabel
OpReturn
OpFunctionEnd
)";
    // A subgroup capability after the leading run does not count.
    const char* late_cap = R"(
OpCapability Shader
OpExtension "SPV_KHR_storage_buffer_storage_class"
OpCapability GroupNonUniform
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "a"
OpExecutionMode %1 LocalSize 1 1 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%1 = OpFunction %2 None %3
%4 = OpLabel
OpReturn
OpFunctionEnd
)";
    struct Case {
        const char* name;
        Spv w;
        int subgroup;
    } cases[] = {
        {"no subgroup capability", SPV(shared_cut), 0},
        {"two entry points", spv_asm(two_entries), 1},
        {"subgroup capability after the leading run", spv_asm(late_cap), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uses_subgroup_ops(c.w.data(), c.w.size()), c.subgroup);
        size_t n = 99;
        EXPECT_EQ(spirv_reconverge(c.w.data(), c.w.size(), &n), nullptr);
        EXPECT_EQ(n, 0u);
    }
}

}  // namespace
