// The integer-image rewrite: exact words on hand-written modules, validity and
// the retyped types on compiled shaders, and the reasons it gives up.
#include <gtest/gtest.h>

#include <string>

#include "gfx/nvn/host/gfx_shader_internal.h"
#include "img_atomic_comp.h"
#include "img_dref_comp.h"
#include "img_mixed_comp.h"
#include "img_proj_comp.h"
#include "img_sparse_comp.h"
#include "spv_tools.h"

namespace {

struct Rewritten : Words {
    const char* why = nullptr;
};

void rewrite(Rewritten& r, const uint32_t* w, size_t n, uint64_t um, uint64_t sm)
{
    r.p = spirv_int_images(w, n, um, sm, &r.n, &r.why);
}

// A combined sampler (binding 3, unsigned) fetched through OpImage and a
// storage image (binding 5, signed) read and written. The module has the
// signed integer type but neither the unsigned one nor any integer 4-vector.
const char* kTwoImages = R"(
OpCapability Shader
OpCapability StorageImageReadWithoutFormat
OpCapability StorageImageWriteWithoutFormat
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 3
OpDecorate %11 DescriptorSet 0
OpDecorate %11 Binding 5
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 1
%7 = OpTypeVector %6 2
%8 = OpTypeImage %4 2D 0 0 0 1 Unknown
%9 = OpTypeSampledImage %8
%20 = OpTypePointer UniformConstant %9
%21 = OpTypeImage %4 2D 0 0 0 2 Unknown
%22 = OpTypePointer UniformConstant %21
%10 = OpVariable %20 UniformConstant
%11 = OpVariable %22 UniformConstant
%23 = OpConstant %6 0
%24 = OpConstantComposite %7 %23 %23
%1 = OpFunction %2 None %3
%30 = OpLabel
%31 = OpLoad %9 %10
%32 = OpImage %8 %31
%33 = OpImageFetch %5 %32 %24 Lod %23
%34 = OpLoad %21 %11
%35 = OpImageRead %5 %34 %24
%36 = OpFAdd %5 %33 %35
OpImageWrite %34 %24 %36
OpReturn
OpFunctionEnd
)";

// Worked by hand: new ids from the bound 37 (the unsigned type, both
// 4-vectors, then per variable its image, sampled image and pointer types),
// the variables moved to the end of the declarations, one bit-cast per texel.
const char* kTwoImagesOut = R"(
OpCapability Shader
OpCapability StorageImageReadWithoutFormat
OpCapability StorageImageWriteWithoutFormat
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 3
OpDecorate %11 DescriptorSet 0
OpDecorate %11 Binding 5
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 1
%7 = OpTypeVector %6 2
%8 = OpTypeImage %4 2D 0 0 0 1 Unknown
%9 = OpTypeSampledImage %8
%20 = OpTypePointer UniformConstant %9
%21 = OpTypeImage %4 2D 0 0 0 2 Unknown
%22 = OpTypePointer UniformConstant %21
%23 = OpConstant %6 0
%24 = OpConstantComposite %7 %23 %23
%37 = OpTypeInt 32 0
%38 = OpTypeVector %37 4
%39 = OpTypeVector %6 4
%40 = OpTypeImage %37 2D 0 0 0 1 Unknown
%41 = OpTypeSampledImage %40
%42 = OpTypePointer UniformConstant %41
%10 = OpVariable %42 UniformConstant
%43 = OpTypeImage %6 2D 0 0 0 2 Unknown
%44 = OpTypePointer UniformConstant %43
%11 = OpVariable %44 UniformConstant
%1 = OpFunction %2 None %3
%30 = OpLabel
%31 = OpLoad %41 %10
%32 = OpImage %40 %31
%45 = OpImageFetch %38 %32 %24 Lod %23
%33 = OpBitcast %5 %45
%34 = OpLoad %43 %11
%46 = OpImageRead %39 %34 %24
%35 = OpBitcast %5 %46
%36 = OpFAdd %5 %33 %35
%47 = OpBitcast %39 %36
OpImageWrite %34 %24 %47
OpReturn
OpFunctionEnd
)";

// Reuse of types: a separate texture (binding 0) whose unsigned twin %9 and
// its sampled image type %13 already exist, and two 3D textures (bindings 1
// and 2) of one float image type: the second takes the first one's new types.
const char* kReuse = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 0
OpDecorate %11 DescriptorSet 0
OpDecorate %11 Binding 1
OpDecorate %14 DescriptorSet 0
OpDecorate %14 Binding 2
OpDecorate %15 DescriptorSet 0
OpDecorate %15 Binding 7
OpDecorate %19 DescriptorSet 0
OpDecorate %19 Binding 8
OpDecorate %18 Block
OpMemberDecorate %18 0 Offset 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 0
%7 = OpTypeVector %6 4
%8 = OpTypeImage %4 2D 0 0 0 1 Unknown
%9 = OpTypeImage %6 2D 0 0 0 1 Unknown
%12 = OpTypeImage %4 3D 0 0 0 1 Unknown
%13 = OpTypeSampledImage %9
%16 = OpTypeSampler
%17 = OpTypeSampledImage %12
%32 = OpTypeSampledImage %8
%18 = OpTypeStruct %5
%20 = OpTypePointer UniformConstant %8
%21 = OpTypePointer UniformConstant %17
%22 = OpTypePointer UniformConstant %16
%26 = OpTypePointer StorageBuffer %18
%27 = OpTypePointer StorageBuffer %5
%28 = OpTypeInt 32 1
%29 = OpConstant %28 0
%10 = OpVariable %20 UniformConstant
%11 = OpVariable %21 UniformConstant
%14 = OpVariable %21 UniformConstant
%15 = OpVariable %22 UniformConstant
%19 = OpVariable %26 StorageBuffer
%23 = OpConstant %4 0.5
%24 = OpTypeVector %4 2
%25 = OpConstantComposite %24 %23 %23
%30 = OpTypeVector %4 3
%31 = OpConstantComposite %30 %23 %23 %23
%1 = OpFunction %2 None %3
%40 = OpLabel
%41 = OpLoad %8 %10
%42 = OpLoad %16 %15
%43 = OpSampledImage %32 %41 %42
%44 = OpImageSampleExplicitLod %5 %43 %25 Lod %23
%45 = OpLoad %17 %11
%46 = OpImageSampleExplicitLod %5 %45 %31 Lod %23
%47 = OpLoad %17 %14
%48 = OpImageSampleExplicitLod %5 %47 %31 Lod %23
%49 = OpFAdd %5 %44 %46
%50 = OpFAdd %5 %49 %48
%51 = OpAccessChain %27 %19 %29
OpStore %51 %50
OpReturn
OpFunctionEnd
)";

// Bound 52: the signed 4-vector %52 is made; %10 reuses the unsigned twin %9
// (its pointer %53), and its OpSampledImage takes %13; %11 gets image %54,
// sampled image %55 and pointer %56; %14 takes %54 and %55 with pointer %57.
const char* kReuseDecls = R"(
%52 = OpTypeVector %28 4
%53 = OpTypePointer UniformConstant %9
%10 = OpVariable %53 UniformConstant
%54 = OpTypeImage %6 3D 0 0 0 1 Unknown
%55 = OpTypeSampledImage %54
%56 = OpTypePointer UniformConstant %55
%11 = OpVariable %56 UniformConstant
%57 = OpTypePointer UniformConstant %55
%14 = OpVariable %57 UniformConstant
%1 = OpFunction %2 None %3
%40 = OpLabel
%41 = OpLoad %9 %10
%42 = OpLoad %16 %15
%43 = OpSampledImage %13 %41 %42
%58 = OpImageSampleExplicitLod %7 %43 %25 Lod %23
%44 = OpBitcast %5 %58
%45 = OpLoad %55 %11
%59 = OpImageSampleExplicitLod %7 %45 %31 Lod %23
%46 = OpBitcast %5 %59
%47 = OpLoad %55 %14
%60 = OpImageSampleExplicitLod %7 %47 %31 Lod %23
%48 = OpBitcast %5 %60
)";

TEST(IntImages, HandWrittenModulesGiveTheWordsWorkedOutByHand)
{
    Spv in = spv_asm(kTwoImages);
    Spv before = in;
    Rewritten r;
    rewrite(r, in.data(), in.size(), 1ull << 3, 1ull << 5);
    ASSERT_NE(r.p, nullptr) << r.why;
    EXPECT_EQ(in, before) << "the input is never changed";
    Spv want = spv_asm(kTwoImagesOut);
    EXPECT_EQ(r.vec(), want) << spv_dis(r.vec()) << "\nwanted:\n" << spv_dis(want);
    EXPECT_VALID(r);

    // The second module: the declarations before the moved variables and the
    // tail after the reads are the input's own.
    Spv in2 = spv_asm(kReuse);
    Rewritten r2;
    rewrite(r2, in2.data(), in2.size(), 0x7, 0);
    ASSERT_NE(r2.p, nullptr) << r2.why;
    std::string text(kReuse);
    size_t vars = text.find("%10 = OpVariable"), fn = text.find("%1 = OpFunction"), tail = text.find("%49 = ");
    std::string expect = text.substr(0, vars) + text.substr(text.find("%15 = OpVariable"), fn - text.find("%15 = OpVariable")) +
                         kReuseDecls + text.substr(tail);
    Spv want2 = spv_asm(expect);
    EXPECT_EQ(r2.vec(), want2) << spv_dis(r2.vec()) << "\nwanted:\n" << spv_dis(want2);
    EXPECT_VALID(r2);
}

// A compiled compute shader with every retyped form; binding 4 stays float.
TEST(IntImages, CompiledShaderComesOutValidWithIntegerImages)
{
    struct Case {
        uint64_t um, sm;
        const char* comb;   // sampled type of binding 0's image
        const char* store;  // of binding 1
    } cases[] = {
        {0x7, 0, "%uint", "%uint"},
        {0, 0x7, "%int", "%int"},
        {0x5, 0x2, "%uint", "%int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << c.um << " smask " << c.sm);
        Rewritten r;
        rewrite(r, img_mixed_comp, sizeof img_mixed_comp / 4, c.um, c.sm);
        ASSERT_NE(r.p, nullptr) << r.why;
        EXPECT_VALID(r);
        std::string d = spv_dis(r.p, r.n);
        // Friendly names: the integer image types and one bit-cast per read
        // (fetch, sample, gather, storage read, separate fetch) and the write.
        EXPECT_NE(d.find(std::string("OpTypeImage ") + c.comb + " 2D 0 0 0 1 Unknown"), std::string::npos) << d;
        EXPECT_NE(d.find(std::string("OpTypeImage ") + c.store + " 2D 0 0 0 2 Unknown"), std::string::npos) << d;
        size_t casts = 0;
        for (size_t p = 0; (p = d.find("OpBitcast %v4", p)) != std::string::npos; p++)
            casts++;
        EXPECT_EQ(casts, 6u) << d;
        EXPECT_NE(d.find("OpTypeImage %float 2D 0 0 0 1 Unknown"), std::string::npos) << "binding 4 stays float";
    }
}

TEST(IntImages, ImagesAlreadyIntegerGiveAnUnchangedCopy)
{
    // binding 3 of kTwoImagesOut is already unsigned, binding 5 signed.
    Spv in = spv_asm(kTwoImagesOut);
    Rewritten r;
    rewrite(r, in.data(), in.size(), 1ull << 3, 1ull << 5);
    ASSERT_NE(r.p, nullptr) << r.why;
    EXPECT_NE(r.p, in.data());
    EXPECT_EQ(r.vec(), in);
}

// Image forms that cannot be retyped: without the refusal each came out with
// float results or texel pointers on an integer image.
TEST(IntImages, OperationsThatCannotBeBitCastRefuseTheRewrite)
{
    struct Case {
        const char* name;
        const uint32_t* w;
        size_t n;
    } cases[] = {
        {"depth compare", img_dref_comp, sizeof img_dref_comp / 4},
        {"projective", img_proj_comp, sizeof img_proj_comp / 4},
        {"sparse fetch", img_sparse_comp, sizeof img_sparse_comp / 4},
        {"texel pointer (atomic)", img_atomic_comp, sizeof img_atomic_comp / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int sign = 0; sign < 2; sign++) {
            Rewritten r;
            rewrite(r, c.w, c.n, sign ? 0 : 1, sign ? 1 : 0);
            EXPECT_EQ(r.p, nullptr) << spv_dis(r.vec()) << spv_invalid(r.p, r.n);
            EXPECT_STREQ(r.why, "image operation not supported on an integer image");
        }
    }
}

TEST(IntImages, ModulesThatCannotBeRewrittenSayWhy)
{
    std::string two = kTwoImages;
    auto edit = [](std::string t, const std::string& from, const std::string& to) {
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    std::string vec2_read = edit(edit(two, "%1 = OpFunction", "%60 = OpTypeVector %4 2\n%1 = OpFunction"),
                                 "%35 = OpImageRead %5 %34 %24\n%36 = OpFAdd %5 %33 %35\nOpImageWrite %34 %24 %36",
                                 "%35 = OpImageRead %60 %34 %24");
    Spv good = spv_asm(two);
    Spv past_end = good;
    past_end.back() = 2u << 16 | (past_end.back() & 0xffff);   // OpFunctionEnd of 2 words
    Spv zero_count = good;
    zero_count[5] = 0;
    Spv bad_magic = good;
    bad_magic[0] = 0x03022307;
    Spv no_bound = good;
    no_bound[3] = 0;
    struct Case {
        const char* name;
        Spv w;
        uint64_t um, sm;
        const char* why;
    } cases[] = {
        {"four words", Spv(good.begin(), good.begin() + 4), 8, 0, "invalid SPIR-V header"},
        {"wrong magic", bad_magic, 8, 0, "invalid SPIR-V header"},
        {"zero bound", no_bound, 8, 0, "invalid SPIR-V header"},
        {"past the end", past_end, 8, 0, "malformed SPIR-V instruction"},
        {"zero word count", zero_count, 8, 0, "malformed SPIR-V instruction"},
        {"no masked binding", good, 1, 1ull << 63, "no matching float image binding"},
        {"masks zero", good, 0, 0, "no matching float image binding"},
        {"read into a 2-vector",
         spv_asm(vec2_read),
         0, 1ull << 5, "image read is not float32 vec4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewritten r;
        rewrite(r, c.w.data(), c.w.size(), c.um, c.sm);
        EXPECT_EQ(r.p, nullptr);
        EXPECT_EQ(r.n, 0u);
        EXPECT_STREQ(r.why, c.why);
    }

    // No float 4-vector: a storage image that is only asked for its size.
    Rewritten r;
    Spv q = spv_asm(R"(
OpCapability Shader
OpCapability ImageQuery
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%6 = OpTypeInt 32 1
%7 = OpTypeVector %6 2
%8 = OpTypeImage %4 2D 0 0 0 2 Rgba8
%9 = OpTypePointer UniformConstant %8
%10 = OpVariable %9 UniformConstant
%1 = OpFunction %2 None %3
%11 = OpLabel
%12 = OpLoad %8 %10
%13 = OpImageQuerySize %7 %12
OpReturn
OpFunctionEnd
)");
    rewrite(r, q.data(), q.size(), 1, 0);
    EXPECT_EQ(r.p, nullptr);
    EXPECT_STREQ(r.why, "no float32 vec4 type");
}

}  // namespace
