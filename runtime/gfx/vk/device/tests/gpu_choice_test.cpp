// The GPU choice over made-up machines, and the GPU key.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_gpu_check.h"
#include "run.h"

namespace {

// Checks which device is picked from hand-built candidate lists, and how a device's ids and
// pipeline cache UUID become a text key. The choice cases sit in one table: each row goes through
// vk_gpu_choose with stderr captured, and both the returned index and the log are compared, since
// the log carries the reason a GPU was turned down. A separate test calls the judging and scoring
// functions directly. The key tests build their properties with props and compare exact text,
// including at the limits of the output buffer.
constexpr uint32_t API13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
// The patch number sits in the low 12 bits, so even 203 keeps the packed value below 1.3.0. Being
// non-zero, it also shows that the log prints all three parts.
constexpr uint32_t API12 = VK_MAKE_API_VERSION(0, 1, 2, 203);
constexpr auto DISC = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto INTEG = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;

// A candidate with nothing to object to: the three ones stand for the swapchain extension, the
// push descriptor extension and a graphics+compute+present queue family, in that order.
VkGpuCand good(const char* name, VkPhysicalDeviceType t) { return {name, API13, t, 1, 1, 1}; }

struct ChoiceCase {
    const char* what;
    std::vector<VkGpuCand> gpus;
    // The wanted index, or -1 when none is asked for.
    int want;
    const char* filter;
    // The expected index into gpus, or -1 when no GPU may be chosen.
    int chosen;
    std::vector<std::string> lines;    // must appear, in this order
    std::vector<std::string> absent;   // must not appear
};

TEST(VkGpuChoice, Table)
{
    const ChoiceCase cases[] = {
        {"the discrete one wins over an integrated one listed first",
         {good("Intel UHD", INTEG), good("Radeon RX", DISC)}, -1, nullptr, 1,
         {"vk: gpu 0: Intel UHD (type 1, api 1.3.0)", "vk: gpu 1: Radeon RX (type 2, api 1.3.0)"},
         {"skipped"}},
        {"a wanted index picks the integrated one and skips the other silently",
         {good("Intel UHD", INTEG), good("Radeon RX", DISC)}, 0, nullptr, 0,
         {"vk: gpu 1: Radeon RX"}, {"skipped"}},
        {"of two equal discrete GPUs the first is chosen",
         {good("A", DISC), good("B", DISC)}, -1, nullptr, 0, {}, {}},
        {"a CPU device is taken when it is the only one", {good("llvmpipe", CPU)}, -1, nullptr, 0, {}, {}},
        {"lacking only the push descriptors",
         {{"X", API13, DISC, 1, 0, 1}}, -1, nullptr, -1,
         {"vk: gpu 0 skipped: missing extensions VK_KHR_push_descriptor",
          "vk: no device with Vulkan 1.3 and the required extensions (see above)"},
         {}},
        {"lacking both required extensions, in table order",
         {{"X", API13, DISC, 0, 0, 1}}, -1, nullptr, -1,
         {"vk: gpu 0 skipped: missing extensions VK_KHR_swapchain, VK_KHR_push_descriptor"}, {}},
        {"below Vulkan 1.3, even with everything else",
         {{"Old", API12, DISC, 1, 1, 1}, good("New", INTEG)}, -1, nullptr, 1,
         {"vk: gpu 0: Old (type 2, api 1.2.203)", "vk: gpu 0 skipped: Vulkan below 1.3"}, {}},
        {"no graphics+compute+present family",
         {{"NoQ", API13, DISC, 1, 1, 0}}, -1, nullptr, -1,
         {"vk: gpu 0 skipped: no graphics+compute+present queue family"}, {}},
        {"an index beyond the list names no usable GPU",
         {good("llvmpipe", CPU)}, 5, nullptr, -1,
         {"vk: gpu 0: llvmpipe", "vk: QELT_GPU_INDEX=5 is not usable (see above)"}, {"skipped"}},
        {"the name filter ignores case",
         {good("Intel UHD", INTEG), good("Radeon RX 7600", DISC)}, -1, "intel", 0, {}, {}},
        {"a name filter that matches nothing",
         {good("Intel UHD", INTEG)}, -1, "geforce", -1,
         {"vk: no usable gpu matches QELT_GPU_NAME=geforce (see above)"}, {}},
        {"a wanted GPU that is unusable is not replaced by another",
         {{"Old", API12, DISC, 1, 1, 1}, good("New", DISC)}, 0, nullptr, -1,
         {"vk: gpu 0 skipped: Vulkan below 1.3", "vk: QELT_GPU_INDEX=0 is not usable (see above)"}, {}},
    };
    for (const auto& c : cases) {
        // No row expects -2, so a result that was never assigned can't pass for "none chosen"
        // (-1).
        int got = -2;
        std::string log = capture_stderr([&] { got = vk_gpu_choose(c.gpus.data(), (int)c.gpus.size(), c.want, c.filter); });
        EXPECT_EQ(got, c.chosen) << c.what << "\n" << log;
        size_t at = 0;
        for (const auto& l : c.lines) {
            size_t p = log.find(l, at);
            EXPECT_NE(p, std::string::npos) << c.what << ": no \"" << l << "\" (in order) in\n" << log;
            // After a miss the search position stays put, so later lines are still looked for from
            // the last match. Adding the length to npos would wrap round to a small offset
            // instead.
            if (p != std::string::npos)
                at = p + l.size();
        }
        // Searched from the start of the log, so the text is caught wherever it stands.
        for (const auto& a : c.absent)
            EXPECT_EQ(log.find(a), std::string::npos) << c.what << ": \"" << a << "\" in\n" << log;
    }
}

TEST(VkGpuChoice, JudgementNamesTheMissingExtensionsForTheReport)
{
    VkGpuCand g{"X", API13, DISC, 0, 1, 1};
    char ext[160];
    std::string log = capture_stderr([&] { EXPECT_EQ(vk_gpu_judge(&g, 0, -1, nullptr, ext, sizeof ext, 0), VK_GPU_EXT); });
    EXPECT_STREQ(ext, "VK_KHR_swapchain");
    EXPECT_EQ(log, "") << "the report's judgement logs nothing";
    // Index 0 is judged while index 1 is wanted: the result is "skipped" although g still lacks
    // the swapchain extension, and ext is emptied rather than left with the name from the call
    // before.
    EXPECT_EQ(vk_gpu_judge(&g, 0, 1, nullptr, ext, sizeof ext, 0), VK_GPU_SKIPPED);
    EXPECT_STREQ(ext, "");
    // The score is 100 at the wanted index even though g lacks an extension, so a score alone
    // doesn't say that a GPU is usable.
    EXPECT_EQ(vk_gpu_score(&g, 3, 3), 100);
}

VkPhysicalDeviceProperties props(uint32_t vendor, uint32_t device)
{
    VkPhysicalDeviceProperties p{};
    p.vendorID = vendor;
    p.deviceID = device;
    // Sixteen different bytes, 00 to 0f, make a swapped byte or a dropped leading zero visible in
    // the key.
    for (int i = 0; i < 16; i++)
        p.pipelineCacheUUID[i] = (uint8_t)i;
    return p;
}

TEST(VkGpuKey, Text)
{
    char out[64];
    VkPhysicalDeviceProperties p = props(0x10de, 0x2684);
    vk_gpu_key_of(&p, out, sizeof out);
    EXPECT_STREQ(out, "10de:2684:000102030405060708090a0b0c0d0e0f");

    // A Khronos vendor id has five hex digits: the key is one longer, and still whole.
    p = props(0x10005, 0);
    vk_gpu_key_of(&p, out, sizeof out);
    EXPECT_STREQ(out, "10005:0000:000102030405060708090a0b0c0d0e0f");

    // Too small a buffer gives an empty key; a zero-sized one is not touched.
    char small[63];
    // The key for p needs only 44 bytes with its terminator, yet 63 counts as too small: the limit
    // is a fixed size, not the length of this text. The fill proves that the terminator was really
    // written.
    memset(small, 'x', sizeof small);
    vk_gpu_key_of(&p, small, sizeof small);
    EXPECT_STREQ(small, "");
    char none = 'x';
    vk_gpu_key_of(&p, &none, 0);
    EXPECT_EQ(none, 'x');
}

TEST(VkGpuKey, LargestIdsStayInsideTheBuffer)
{
    // Both ids at their widest (eight digits each): 8+1+8+1+32 = 50 characters.
    VkPhysicalDeviceProperties p = props(0xFFFFFFFFu, 0xFFFFFFFFu);
    // The array is larger than the 64 bytes passed on, so out[64] is the first byte beyond the
    // stated size and must keep its fill.
    char out[80];
    memset(out, 'x', sizeof out);
    vk_gpu_key_of(&p, out, 64);
    EXPECT_STREQ(out, "ffffffff:ffffffff:000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(out[64], 'x');
}

} // namespace
