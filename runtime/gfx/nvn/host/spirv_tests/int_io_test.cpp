// The vertex-input and colour-output rewrite: exact words on hand-written
// modules, validity on compiled shaders, and the variables it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "gfx/nvn/host/gfx_shader_internal.h"
#include "io_inputs_vert.h"
#include "io_narrow_vert.h"
#include "io_outputs_frag.h"
#include "spv_tools.h"

namespace {

// Runs spirv_int_io on modules and compares what comes back. The function takes SPIR-V words, a
// mask of locations to make unsigned, a mask to make signed, and a storage class (the two
// constants are SPIR-V's numbers for Input and Output). It returns a new module in which the
// masked float variables have integer types and bitcasts keep the arithmetic in float. Small
// assembled modules pin the exact words, compiled shaders are validated and searched for one
// telling line, and a table of unsuitable modules must give a null result with length 0.
constexpr uint32_t kInput = 1, kOutput = 3;

// Location 0 read whole, location 2 through a component.
const char* kInputs = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11 %12
OpDecorate %10 Location 0
OpDecorate %11 Location 2
OpDecorate %12 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Input %5
%7 = OpTypePointer Input %4
%8 = OpTypeInt 32 0
%9 = OpConstant %8 1
%13 = OpTypePointer Output %5
%10 = OpVariable %6 Input
%11 = OpVariable %6 Input
%12 = OpVariable %13 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
%21 = OpLoad %5 %10
%22 = OpAccessChain %7 %11 %9
%23 = OpLoad %4 %22
%24 = OpVectorTimesScalar %5 %21 %23
OpStore %12 %24
OpReturn
OpFunctionEnd
)";

// Bound 25: the signed type %25, the 4-vectors %26 and %27, the pointers
// %28..%31, then one fresh id per load.
const char* kInputsOut = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11 %12
OpDecorate %10 Location 0
OpDecorate %11 Location 2
OpDecorate %12 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Input %5
%7 = OpTypePointer Input %4
%8 = OpTypeInt 32 0
%9 = OpConstant %8 1
%13 = OpTypePointer Output %5
%12 = OpVariable %13 Output
%25 = OpTypeInt 32 1
%26 = OpTypeVector %8 4
%27 = OpTypeVector %25 4
%28 = OpTypePointer Input %26
%29 = OpTypePointer Input %8
%30 = OpTypePointer Input %27
%31 = OpTypePointer Input %25
%10 = OpVariable %28 Input
%11 = OpVariable %30 Input
%1 = OpFunction %2 None %3
%20 = OpLabel
%32 = OpLoad %26 %10
%21 = OpBitcast %5 %32
%22 = OpAccessChain %31 %11 %9
%33 = OpLoad %25 %22
%23 = OpBitcast %4 %33
%24 = OpVectorTimesScalar %5 %21 %23
OpStore %12 %24
OpReturn
OpFunctionEnd
)";

// Colour output 0 stored whole and through a component (memory operands kept).
const char* kOutputs = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10
OpExecutionMode %1 OriginUpperLeft
OpDecorate %10 Location 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Output %4
%8 = OpTypeInt 32 1
%9 = OpConstant %8 3
%11 = OpConstant %4 0.5
%12 = OpConstantComposite %5 %11 %11 %11 %11
%10 = OpVariable %6 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
OpStore %10 %12
%21 = OpAccessChain %7 %10 %9
OpStore %21 %11 Volatile
OpReturn
OpFunctionEnd
)";

// The input's highest id is %21, so new ids start at %22. The module already has a signed 32-bit
// type, %8, so only the unsigned %22 is added; declaring the same integer type twice would be
// invalid. The variable moves below the new types because its pointer type %27 must be declared
// first. For a store the bitcast comes before the OpStore, the reverse of a load, and the access
// chain keeps its id %21 but now yields a pointer to int.
const char* kOutputsOut = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %10
OpExecutionMode %1 OriginUpperLeft
OpDecorate %10 Location 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%7 = OpTypePointer Output %4
%8 = OpTypeInt 32 1
%9 = OpConstant %8 3
%11 = OpConstant %4 0.5
%12 = OpConstantComposite %5 %11 %11 %11 %11
%22 = OpTypeInt 32 0
%23 = OpTypeVector %22 4
%24 = OpTypeVector %8 4
%25 = OpTypePointer Output %23
%26 = OpTypePointer Output %22
%27 = OpTypePointer Output %24
%28 = OpTypePointer Output %8
%10 = OpVariable %27 Output
%1 = OpFunction %2 None %3
%20 = OpLabel
%29 = OpBitcast %24 %12
OpStore %10 %29
%21 = OpAccessChain %28 %10 %9
%30 = OpBitcast %8 %11
OpStore %21 %30 Volatile
OpReturn
OpFunctionEnd
)";

TEST(IntIo, HandWrittenModulesGiveTheWordsWorkedOutByHand)
{
    // Bit n of a mask selects Location n: for kInputs, um = 1 << 0 makes %10 unsigned and sm = 1
    // << 2 makes %11 signed. For kOutputs only sm is set, yet the expected words still declare the
    // unsigned types, so the set of added types does not follow the masks.
    struct Case {
        const char* in;
        const char* out;
        uint32_t um, sm, sc;
    } cases[] = {
        {kInputs, kInputsOut, 1u << 0, 1u << 2, kInput},
        {kOutputs, kOutputsOut, 0, 1u << 0, kOutput},
    };
    for (const Case& c : cases) {
        // The copy in before lets the test show that the rewrite leaves its input words alone and
        // builds the result elsewhere.
        Spv in = spv_asm(c.in), before = in, want = spv_asm(c.out);
        Words r;
        r.p = spirv_int_io(in.data(), in.size(), c.um, c.sm, c.sc, &r.n);
        // Fatal, because the checks below read the result's words.
        ASSERT_NE(r.p, nullptr) << c.in;
        EXPECT_EQ(in, before);
        // The comparison covers the whole module, header included, so a different id order or
        // bound fails even when the module means the same. The disassembly of both sides is
        // printed to show where they part.
        EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
        EXPECT_VALID(r);
    }
}

TEST(IntIo, CompiledShadersComeOutValid)
{
    // The mixed row has um = 2 and sm = 1, so location 0 is signed and location 1 unsigned; pos
    // must then load as v4int, which would catch swapped masks. Compiled modules number their ids
    // as they like, so a row looks for one disassembled line instead of exact words.
    struct Case {
        const char* name;
        const uint32_t* w;
        size_t n;
        uint32_t um, sm, sc;
        const char* want;   // a line of the result (friendly names)
    } cases[] = {
        {"inputs unsigned", io_inputs_vert, sizeof io_inputs_vert / 4, 3, 0, kInput, "OpLoad %v4uint %pos"},
        {"inputs signed", io_inputs_vert, sizeof io_inputs_vert / 4, 0, 3, kInput, "OpLoad %v4int %pos"},
        {"inputs mixed", io_inputs_vert, sizeof io_inputs_vert / 4, 2, 1, kInput, "OpLoad %v4int %pos"},
        {"outputs", io_outputs_frag, sizeof io_outputs_frag / 4, 1, 2, kOutput, "OpStore %c0 "},
        // A masked location without a variable (3, inside the array) beside
        // one that can be rewritten.
        {"narrow module, vec4 only", io_narrow_vert, sizeof io_narrow_vert / 4, 1u << 5 | 1u << 3, 0, kInput,
         "OpLoad %v4uint %four"},
    };
    // Validity alone would also pass for a module returned unchanged, so the search for the wanted
    // line is what proves that the types were replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words r;
        r.p = spirv_int_io(c.w, c.n, c.um, c.sm, c.sc, &r.n);
        ASSERT_NE(r.p, nullptr);
        EXPECT_VALID(r);
        std::string d = spv_dis(r.p, r.n);
        EXPECT_NE(d.find(c.want), std::string::npos) << d;
    }
}

// Variables that an integer 4-vector type cannot replace: without the
// refusal each came out as invalid SPIR-V.
TEST(IntIo, VariablesThatAreNotWholeFloat4VectorsRefuseTheRewrite)
{
    // Its locations 0, 1 and 2 hold a 2-vector, a 3-vector and an array of 4-vectors, while
    // location 5 holds a plain 4-vector, which the table uses as the good neighbour.
    Spv narrow(io_narrow_vert, io_narrow_vert + sizeof io_narrow_vert / 4);
    // Even Component 0, which moves nothing, must be refused.
    Spv packed = spv_asm(edit(kInputs, "OpDecorate %10 Location 0", "OpDecorate %10 Location 0\nOpDecorate %10 Component 0"));
    // The initialiser %12 is a float vector and would no longer match the variable's type once
    // that became an integer vector.
    Spv init = spv_asm(edit(kOutputs, "%10 = OpVariable %6 Output", "%10 = OpVariable %6 Output %12"));
    Spv good = spv_asm(kInputs);
    Spv past_end = good;
    // The high half of an instruction's first word is its length in words. The last instruction,
    // OpFunctionEnd, is one word long; claiming 2 makes it reach one word past the end of the
    // module.
    past_end.back() = 2u << 16 | (past_end.back() & 0xffff);
    // One unsuitable variable refuses the whole module, even beside a good one. A masked location
    // with no variable is refused only when nothing else can be rewritten: mask 1 << 1 on kInputs
    // matches nothing and fails, while the compiled test's mask with bits 5 and 3 succeeds. In the
    // storage class row the only Output variable is the Position built-in, which has no Location
    // to match.
    struct Case {
        const char* name;
        Spv w;
        uint32_t um, sm, sc;
    } cases[] = {
        {"2-vector", narrow, 1u << 0, 0, kInput},
        {"3-vector", narrow, 0, 1u << 1, kInput},
        {"array of 4-vectors", narrow, 1u << 2, 0, kInput},
        {"2-vector beside a good 4-vector", narrow, 1u << 5 | 1u << 0, 0, kInput},
        {"Component decoration", packed, 1u << 0, 0, kInput},
        {"initialised output", init, 1u << 0, 0, kOutput},
        {"no variable at the masked location", good, 1u << 1, 0, kInput},
        {"retyped pointer copied", spv_asm(edit(kInputs, "%21 = OpLoad %5 %10", "%40 = OpCopyObject %6 %10\n%21 = OpLoad %5 %40")),
         1u << 0, 0, kInput},
        {"wrong storage class", good, 1u << 0, 0, kOutput},
        {"malformed", past_end, 1u << 0, 0, kInput},
        {"header only", Spv(good.begin(), good.begin() + 5), 1, 0, kInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that is not 0, so the check below proves that a refusal writes the
        // length itself.
        uint64_t n = 99;
        uint32_t* r = spirv_int_io(c.w.data(), c.w.size(), c.um, c.sm, c.sc, &n);
        // The streamed text is evaluated only when the check fails, so the disassembler is not
        // handed the null pointer of a passing case.
        EXPECT_EQ(r, nullptr) << spv_dis(r, n) << spv_invalid(r, n);
        EXPECT_EQ(n, 0u);
        // Does nothing for the expected null; it releases the module if a case was wrongly
        // accepted.
        free(r);
    }
}

}  // namespace
