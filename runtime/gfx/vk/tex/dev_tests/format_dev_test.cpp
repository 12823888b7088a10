// The NVN format table on the machine's driver (lavapipe on the display of
// test.sh): its feature decisions follow the device's own format answers,
// asked here directly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

VkFormatFeatureFlags optimal(VkFormat f)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return p.optimalTilingFeatures;
}

struct FormatsOnTheDevice : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        ASSERT_EQ(vk_init(), 1);
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_mem_shutdown();
        vk_shutdown();
    }
};

TEST_F(FormatsOnTheDevice, SupportAndStandInsFollowTheDeviceAnswers)
{
    int supported = 0, mapped = 0;
    for (int n = 1; n <= 156; n++) {
        TexVkFormat f;
        if (!tex_vk_format(n, &f))
            continue;
        mapped++;
        VkFormatFeatureFlags have = optimal(f.vk);
        int want = (have & f.need) == f.need;
        EXPECT_EQ(tex_vk_format_supported(&f), want) << "NVN " << n << " as " << f.vk;
        supported += want;
    }
    EXPECT_EQ(mapped, 156 - 26);
    EXPECT_GT(supported, 100) << "lavapipe samples and copies nearly every format";

    // The two packed formats with a stand-by: the exact format when the
    // device samples and copies it, else the mandatory reordered one.
    struct Case {
        int n;
        VkFormat exact, alt;
    } cases[] = {{57, VK_FORMAT_A4B4G4R4_UNORM_PACK16, VK_FORMAT_B4G4R4A4_UNORM_PACK16},
                 {60, VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16}};
    for (const Case& c : cases) {
        TexVkFormat f;
        ASSERT_EQ(tex_vk_format(c.n, &f), 1);
        bool has = (optimal(c.exact) & 0xC001) == 0xC001;
        EXPECT_EQ(f.vk, has ? c.exact : c.alt) << "NVN " << c.n;
        EXPECT_EQ(f.ideal, c.exact);
        EXPECT_EQ(tex_vk_format_supported(&f), 1) << "the chosen format is usable";
    }

    // Without native ASTC, an ASTC format is decoded to RGBA8, or encoded
    // again as BC7 when the GPU decoder re-encodes.
    TexVkFormat a;
    ASSERT_EQ(tex_vk_format(128, &a), 1);
    EXPECT_EQ(a.vk, vk_astc_native(VK_FORMAT_ASTC_8x8_UNORM_BLOCK) ? VK_FORMAT_ASTC_8x8_UNORM_BLOCK
                    : vk_astc_bc7()                                 ? VK_FORMAT_BC7_UNORM_BLOCK
                                                                    : VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(a.astc_bc7, vk_astc_bc7() && !vk_astc_native(VK_FORMAT_ASTC_8x8_UNORM_BLOCK) ? 1 : 0);
    EXPECT_EQ(a.ideal, VK_FORMAT_ASTC_8x8_UNORM_BLOCK);
    EXPECT_EQ(vk_validation_errors_total(), 0);
}

TEST(FormatsWithoutADevice, NothingIsSupported)
{
    ASSERT_EQ(vk_ctx(), nullptr);
    TexVkFormat f;
    ASSERT_EQ(tex_vk_format(37, &f), 1);
    EXPECT_EQ(tex_vk_format_supported(&f), 0);
    ASSERT_EQ(tex_vk_format(57, &f), 1);
    EXPECT_EQ(f.vk, VK_FORMAT_A4B4G4R4_UNORM_PACK16) << "no device: the exact format";
}

}  // namespace
