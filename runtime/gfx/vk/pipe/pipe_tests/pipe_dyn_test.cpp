// The arrays the colour-target dynamic commands take, and the dynamic state
// without a Vulkan device.
#include <gtest/gtest.h>
#include <string.h>

#include "pipe_tests/pipe_fixture.h"

namespace {

struct BlendArrays : PipeFixture {};

TEST_F(BlendArrays, EnablesEquationsAndMasksPerTarget)
{
    FakeShader vs, fs;
    fs.out_mask = 0x7;   // outputs 0-2
    VkPipeState s = state_with(&vs, &fs);
    s.color_fmt[0] = 37;   // blends
    s.color_fmt[1] = 62;   // A2B10G10R10_UINT: this device cannot blend it
    s.color_fmt[2] = 0;
    s.color_fmt[3] = 37;   // the shader writes no output 3
    s.color |= 0xF;        // blending asked for on every target
    fake_features()[{VK_FORMAT_A2B10G10R10_UINT_PACK32, 1}] = 0;
    // target 0: SRC_ALPHA, 1-SRC_ALPHA, ADD; ONE, ONE_MINUS_DST_ALPHA, MAX
    s.blend[0] = 0 | 5ull << 3 | 6ull << 10 | 2ull << 17 | 8ull << 24 | 1ull << 31 | 5ull << 34;
    s.chmask.mask = 0x9F3Fu;   // F, 3, F, 9
    VkBool32 en[4];
    VkColorBlendEquationEXT eq[4];
    VkColorComponentFlags wm[4];
    blend_arrays(&s, 4, en, eq, wm);
    EXPECT_EQ(en[0], VK_TRUE);
    EXPECT_EQ(en[1], VK_FALSE) << "no blending feature";
    EXPECT_EQ(en[2], VK_FALSE) << "no format";
    EXPECT_EQ(en[3], VK_TRUE);
    EXPECT_EQ(eq[0].srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(eq[0].dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(eq[0].colorBlendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(eq[0].srcAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(eq[0].dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA);
    EXPECT_EQ(eq[0].alphaBlendOp, VK_BLEND_OP_MAX);
    // The defaults of a target that does not blend are still converted.
    EXPECT_EQ(eq[1].srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(eq[1].dstColorBlendFactor, VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(eq[1].colorBlendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(wm[0], 0xFu);
    EXPECT_EQ(wm[1], 0x3u);
    EXPECT_EQ(wm[2], 0xFu);
    EXPECT_EQ(wm[3], 0u) << "not written by the shader";
}

TEST(DynamicStateWithoutADevice, RecordsNothing)
{
    ASSERT_EQ(vk_ctx(), nullptr);
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    uint64_t p = rec_put_pos();
    vk_pipeline_set_dynamic(VK_NULL_HANDLE, &s, nullptr);
    EXPECT_EQ(rec_put_pos(), p);
}

}  // namespace
