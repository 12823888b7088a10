// The integer-variant rewrites on cut and corrupted modules (under
// AddressSanitizer): whatever the words say, nothing is read or written
// outside the input and the result, and a result's length is what it holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "gfx/nvn/host/gfx_shader_internal.h"
#include "img_mixed_comp.h"
#include "io_inputs_vert.h"
#include "io_outputs_frag.h"
#include "spv_tools.h"

namespace {

void run_all(const Spv& m)
{
    auto take = [](uint32_t* r, uint64_t len) {
        if (r)
            Spv copy(r, r + len);
        free(r);
    };
    uint64_t len = 0;
    const char* why = nullptr;
    for (uint64_t um : {0x7ull, 0x0ull}) {
        uint32_t* r = spirv_int_images(m.data(), m.size(), um, 0x7 & ~um, &len, &why);
        take(r, len);
    }
    for (uint32_t sc : {1u, 3u}) {
        uint32_t* r = spirv_int_io(m.data(), m.size(), 0x1, 0x2, sc, &len);
        take(r, len);
    }
}

TEST(IntMalformedModules, CutAndCorruptedModulesStayInBounds)
{
    // One float image type of 5,000 words (operands past the access
    // qualifier) behind an unsigned and a signed binding: it is copied twice.
    {
        Spv m = spv_asm(R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %10 Binding 0
OpDecorate %11 Binding 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%8 = OpTypeImage %4 2D 0 0 0 2 Unknown ReadWrite
%9 = OpTypePointer UniformConstant %8
%10 = OpVariable %9 UniformConstant
%11 = OpVariable %9 UniformConstant
%1 = OpFunction %2 None %3
%12 = OpLabel
OpReturn
OpFunctionEnd
)");
        size_t at = 5;
        while ((m[at] & 0xffff) != 25)
            at += m[at] >> 16;
        m.insert(m.begin() + at + 10, 4990, 0u);
        m[at] = 5000u << 16 | 25;
        uint64_t len = 0;
        const char* why = nullptr;
        uint32_t* r = spirv_int_images(m.data(), m.size(), 1, 2, &len, &why);
        ASSERT_NE(r, nullptr) << why;
        EXPECT_GE(len, m.size() + 2 * 5000);
        Spv copy(r, r + len);
        free(r);
    }

    const Spv fixtures[] = {SPV(img_mixed_comp), SPV(io_inputs_vert), SPV(io_outputs_frag)};
    std::mt19937 rng(20261219);
    for (const Spv& f : fixtures) {
        for (size_t k = 0; k <= f.size(); k++)
            run_all(Spv(f.begin(), f.begin() + k));
        for (int t = 0; t < 400; t++) {
            Spv m = f;
            size_t at = 5 + rng() % (m.size() - 5);
            switch (t % 4) {
            case 0: m[at] = (rng() % 40) << 16 | (m[at] & 0xffff); break;
            case 1: m[at] = 1u << 16 | (m[at] & 0xffff); break;
            case 2: m[at] = m[3] + rng() % 4; break;
            default: m[at] = rng(); break;
            }
            if (t % 50 == 0)
                m[3] = rng() % 2 ? 1 : 5 + rng() % 100;
            run_all(m);
        }
    }
}

}  // namespace
