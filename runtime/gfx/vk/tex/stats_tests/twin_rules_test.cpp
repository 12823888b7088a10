// The depth-twin rules that need no device: the clamp of texels into
// [0, 1] and the features the twin format must offer.
#include <gtest/gtest.h>
#include <math.h>

#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

TEST(DepthTwinRules, TexelsAreClampedToZeroOneAndNaNBecomesZero)
{
    float v[] = {1.5f, -0.25f, NAN, 0.0f, 1.0f, 0.5f, -0.0f, INFINITY, -INFINITY};
    const float want[] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, -0.0f, 1.0f, 0.0f};
    EXPECT_EQ(tex_twin_clamp(v, 9), 5u) << "1.5, -0.25, NaN and the two infinities changed";
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(v[i], want[i]) << i;
}

TEST(DepthTwinRules, TheTwinFormatNeedsSamplingCompareAndCopies)
{
    const VkFormatFeatureFlags2 s = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT, t = VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT,
                                c = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT;
    EXPECT_EQ(tex_twin_features_ok(s | t | c), 1);
    EXPECT_EQ(tex_twin_features_ok(s | t | c | VK_FORMAT_FEATURE_2_BLIT_SRC_BIT), 1);
    EXPECT_EQ(tex_twin_features_ok(s | t), 0);
    EXPECT_EQ(tex_twin_features_ok(s | c), 0);
    EXPECT_EQ(tex_twin_features_ok(t | c), 0);
}

}  // namespace
