// Format features on the machine's driver: the kept answers equal the
// device's own, asked again here, for every format below 256 and for one
// above, on the first and on later calls; vertex formats follow them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

namespace {

TEST(FormatFeaturesOnTheDevice, KeptAnswersAreTheDevicesOwn)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    ASSERT_EQ(format_features_seam, nullptr);
    setenv("QELT_VK_VALIDATION", "1", 1);
    ASSERT_EQ(vk_init(), 1);
    VkPhysicalDevice phys = vk_ctx()->phys;
    for (int round = 0; round < 2; round++)
        for (int f = 0; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK + 1; f++) {
            VkFormat vf = f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK ? (VkFormat)f : VK_FORMAT_A4B4G4R4_UNORM_PACK16;
            VkFormatProperties p{};
            vkGetPhysicalDeviceFormatProperties(phys, vf, &p);
            ASSERT_EQ(format_features(vf, 0), p.bufferFeatures) << vf << " round " << round;
            ASSERT_EQ(format_features(vf, 1), p.optimalTilingFeatures) << vf << " round " << round;
        }
    for (int n = 1; n <= 154; n++) {
        int type;
        VkFormat f = vk_vertex_format(n, &type);
        if (f == VK_FORMAT_UNDEFINED)
            continue;
        EXPECT_TRUE(format_features(f, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) << "NVN " << n << " as " << f;
    }
    EXPECT_EQ(vk_vertex_format(37, nullptr), VK_FORMAT_R8G8B8A8_UNORM);
    vk_shutdown();
    EXPECT_EQ(vk_validation_errors_total(), 0);
}

}  // namespace
