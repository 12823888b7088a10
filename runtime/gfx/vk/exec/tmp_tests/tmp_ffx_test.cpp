// The FidelityFX engines' rules without a device: which upscaler version a
// library's list gives each engine, which versions need linear compute
// derivatives, the surface formats handed over, the cache's victim, the
// messages' text, and what the engines answer when no library is found.
#include <gtest/gtest.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

TEST(FfxRules, TheNewestVersionOfTheEnginesLineIsPicked)
{
    const struct {
        std::vector<const char*> names;
        unsigned major;
        int minor;
        int want;
    } rows[] = {
        {{"4.0.1", "4.0.2", "3.1.4"}, 4, -1, 1},
        {{"4.0.1", "4.0.2", "3.1.4"}, 3, 1, 2},
        {{"3.1.2", "3.1.10", "3.2.0", "3.0.9"}, 3, 1, 1},   // patch compared as a number, 3.2 not 3.1
        {{"4.1.0", "4.0.9"}, 4, -1, 0},                     // minor before patch
        {{"4.0.2", "4.0.2 vulkan"}, 4, -1, 0},              // the first on ties
        {{"FSR 4.0.3 (vulkan fp8)", nullptr, "4.0.1"}, 4, -1, 0},
        {{"3.1.4"}, 4, -1, -1},
        {{"4.0", "4..1", "x", ""}, 4, -1, -1},              // not major.minor.patch
        {{"4.1234567890.0", "4.0.0"}, 4, -1, 1},            // a number of ten digits is no number
        {{}, 4, -1, -1},
    };
    for (const auto& r : rows) {
        std::string what;
        for (const char* n : r.names)
            what += std::string(n ? n : "(null)") + "; ";
        EXPECT_EQ(vk_tmp_ffx_choose(r.names.data(), (int)r.names.size(), r.major, r.minor), r.want)
            << what << "major " << r.major << " minor " << r.minor;
    }
    unsigned v[3];
    ASSERT_EQ(vk_tmp_ffx_version_of("v123456789.0.7 b", v), 1);
    EXPECT_EQ(v[0], 123456789u);
    EXPECT_EQ(v[2], 7u);
}

TEST(FfxRules, OnlyAVulkanVersionWithoutFp8NeedsLinearDerivatives)
{
    const struct {
        const char* name;
        int needs;
    } rows[] = {
        {"4.0.2", 0},          {"4.0.2 VULKAN", 1}, {"4.0.2-Vulkan-FP8", 0}, {"4.0.2 vulkan fp8", 0},
        {"4.0.2 vulkanfP8", 0}, {"4.0.2 vulka", 0},  {nullptr, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vk_tmp_ffx_needs_derivatives(r.name), r.needs) << (r.name ? r.name : "(null)");
}

TEST(FfxRules, SurfaceFormatsHandedToTheLibrary)
{
    const struct {
        VkFormat f;
        uint32_t want;
    } rows[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 10},          {VK_FORMAT_R8G8B8A8_SRGB, 12},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 17}, {VK_FORMAT_R16G16_SFLOAT, 18},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 4},      {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 16},
        {VK_FORMAT_R32_SFLOAT, 28},              {VK_FORMAT_D32_SFLOAT, 28},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 28},      {VK_FORMAT_B8G8R8A8_UNORM, 0},
        {VK_FORMAT_D24_UNORM_S8_UINT, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vk_tmp_ffx_surface(r.f), r.want) << "format " << (int)r.f;
}

TEST(FfxRules, AMissTakesTheFirstEmptySlotElseTheLeastRecentlyUsed)
{
    const struct {
        std::vector<uint64_t> used;
        int want;
    } rows[] = {
        {{5, 0, 3, 0}, 1}, {{5, 7, 3, 9}, 2}, {{4, 2, 2, 9, 8, 7}, 1}, {{1, 2, 3}, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vk_tmp_ffx_victim(r.used.data(), (int)r.used.size()), r.want);
}

TEST(FfxRules, MessagesBecomeAsciiWithinTheirRoom)
{
    char out[8];
    vk_tmp_ffx_ascii(L"ab\u00e9\tcdefgh", out, sizeof out);
    EXPECT_STREQ(out, "ab??cde");
    vk_tmp_ffx_ascii(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// No library anywhere: the engines say so once and stay off; FSR 4 waits for
// a device before it decides; frame generation never makes a picture.
TEST(FfxEngines, WithoutALibraryBothEnginesStayOffAndSaySo)
{
    plat_setenv("QELT_FSR4_LIBRARY", nullptr);
    vk_tmp_ffx_test_reset();
    vk_tmp_ffx_engines_test_reset();
    const char* why = "unset";
    EXPECT_EQ(vk_tmp_fsr4_load(&why), 0);
    EXPECT_STREQ(why, "no device yet");
    EXPECT_EQ(vk_tmp_fsr4_wants_device_exts(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_tmp_ffx_load(), 0);
    EXPECT_EQ(vk_tmp_ffx_load(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // FSR 3.1's verdict waits for the device (its line, said once, is the
    // device test's).
    EXPECT_EQ(err.find("fsr3:"), std::string::npos) << "nothing decided before the device: " << err;
    VkTmpRes r{VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, 4, 4};
    EXPECT_EQ(vk_tmp_ffx_upscale(VK_NULL_HANDLE, &r, &r, &r, &r, 0, 0, 1, 16, 0.1f, 100, 1, 0, 0), 0);
    EXPECT_EQ(vk_tmp_fsr4_upscale(VK_NULL_HANDLE, &r, &r, &r, &r, 0, 0, 1, 16, 0.1f, 100, 1, 0, 0), 0);
    VkTmpFgInputs in{};
    VkTmpPic pic{};
    EXPECT_EQ(vk_tmp_ffx_fg(VK_NULL_HANDLE, &in, &pic, nullptr, &pic), 0);
    vk_tmp_ffx_engines_test_reset();
    vk_tmp_ffx_test_reset();
}

}  // namespace
