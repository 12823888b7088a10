// The rules of device creation over made-up devices: heap limits, required
// features, the extension list and feature chain, validation messages, the
// capability rules and the default sizes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_int.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "run.h"

namespace {

// Unsigned 64-bit constants keep products such as 6 * GiB from being computed in int, where they
// would overflow.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// Sets (or, with null, removes) environment variables for the life of the
// scope, the device's settings read again after each change.
struct Env {
    std::vector<std::string> names;
    // Every name is remembered, including those that are removed here, so that the destructor
    // clears them all. The record is read once after the loop, when all variables of the list are
    // in place.
    Env(std::initializer_list<std::pair<const char*, const char*>> kv)
    {
        for (auto& p : kv) {
            names.push_back(p.first);
            if (p.second)
                setenv(p.first, p.second, 1);
            else
                unsetenv(p.first);
        }
        vk_device_knobs_read();
    }
    // Variables are removed, not put back to an earlier value, so scopes that name the same
    // variable must not be nested.
    ~Env()
    {
        for (auto& n : names)
            unsetenv(n.c_str());
        vk_device_knobs_read();
    }
};

// 6 GiB of device-local memory and 2 GiB that is not, 8 GiB together, so a cap spread by size
// splits 3 to 1. The budget, RAM and carve-out fields stay zero until a test fills them.
VkHeapIn two_heaps(int discrete, int integrated)
{
    VkHeapIn h{};
    h.n = 2;
    h.size[0] = 6 * GiB;
    h.flags[0] = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    h.size[1] = 2 * GiB;
    h.flags[1] = 0;
    h.discrete = discrete;
    h.integrated = integrated;
    return h;
}

// On an integrated GPU both heaps count, whatever their flags, and each gets its share by size:
// 4096 x 6/8 = 3072 MiB and 4096 x 2/8 = 1024 MiB.
TEST(VkHeapLimits, ExplicitCapSpreadsOverAllHeapsOfAnIntegratedGpu)
{
    Env e{{"QELT_GPU_MEM_LIMIT", "4096"}};
    VkHeapIn in = two_heaps(0, 1);
    VkHeapOut out;
    std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
    EXPECT_EQ(out.limit[0], 3072 * MiB);
    EXPECT_EQ(out.limit[1], 1024 * MiB);
    EXPECT_EQ(out.cap_mib, 4096u);
    EXPECT_TRUE(out.lowered);
    EXPECT_NE(log.find("vk: heap 0 limited to 3072 MiB (QELT_GPU_MEM_LIMIT)"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: heap 1 limited to 1024 MiB (QELT_GPU_MEM_LIMIT)"), std::string::npos) << log;
}

TEST(VkHeapLimits, UnusableValuesAreIgnoredWithTheirLine)
{
    // Ignored, so the integrated default applies: 512 MiB carved out + 2/5 of
    // 16000 MiB rounded down to 256 (6400) = 6912 MiB over the 8 GiB.
    for (const char* v : {"4096x", "", "-1", " 4096"}) {
        // The parser is stricter than strtoull, which would skip the leading blank and accept the
        // sign. An empty value is also reported as unusable, not taken as unset.
        Env e{{"QELT_GPU_MEM_LIMIT", v}};
        VkHeapIn in = two_heaps(0, 1);
        in.ram_mib = 16000;
        in.carve_mib = 512;
        VkHeapOut out;
        std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
        EXPECT_NE(log.find(std::string("vk: QELT_GPU_MEM_LIMIT=") + v + " is not a whole number of MiB: ignored"),
                  std::string::npos)
            << "[" << v << "]\n" << log;
        EXPECT_NE(log.find("vk: integrated GPU, 512 MiB carved out of RAM by the firmware: memory cap 6912 MiB"),
                  std::string::npos)
            << log;
        EXPECT_EQ(out.cap_mib, 6912u);
        // The cap is spread over the 8192 MiB of both heaps, giving 5184 and 1728 MiB. The product
        // comes before the division, so nothing is lost to rounding, and it still fits in 64 bits.
        EXPECT_EQ(out.limit[0], 6 * GiB * 6912 / 8192);
        EXPECT_EQ(out.limit[1], 2 * GiB * 6912 / 8192);
    }
}

// Zero means "no cap", not a cap of nothing: it also switches off the limit that the budget would
// set. VK_WHOLE_SIZE in the result stands for a heap without a limit, and no "limited" line may
// appear.
TEST(VkHeapLimits, ZeroOnADiscreteGpuLiftsEverything)
{
    Env e{{"QELT_GPU_MEM_LIMIT", "0"}};
    VkHeapIn in = two_heaps(1, 0);
    in.has_budget = 1;
    in.budget[0] = 4 * GiB;   // would be limited by the budget margin
    VkHeapOut out;
    std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
    EXPECT_FALSE(out.lowered);
    EXPECT_EQ(out.cap_mib, 0u);
    EXPECT_EQ(out.limit[0], VK_WHOLE_SIZE);
    EXPECT_EQ(log.find("limited"), std::string::npos) << log;
}

TEST(VkHeapLimits, DiscreteCapCountsOnlyLargeDeviceLocalHeaps)
{
    Env e{{"QELT_GPU_MEM_LIMIT", "3072"}, {"QELT_GPU_MEM_LIMIT_HEAP1", "500"}};
    VkHeapIn in = two_heaps(1, 0);
    VkHeapOut out;
    std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
    // If the 2 GiB heap counted too, this would be 3072 x 6/8 = 2304 MiB.
    EXPECT_EQ(out.limit[0], 3072 * MiB);   // the only counted heap takes the whole cap
    EXPECT_EQ(out.limit[1], 500 * MiB);    // an uncounted heap given its own limit
    EXPECT_TRUE(out.lowered);
}

// Spread over the heaps, 64 GiB would give each one more than it has, so the limits are cut to the
// heap sizes. The lowered flag stays false because nothing became smaller.
TEST(VkHeapLimits, CapAboveTheHeapsLowersNothing)
{
    Env e{{"QELT_GPU_MEM_LIMIT", "65536"}};
    VkHeapIn in = two_heaps(0, 1);
    VkHeapOut out;
    capture_stderr([&] { vk_heap_limits(&in, &out); });
    EXPECT_EQ(out.limit[0], 6 * GiB);
    EXPECT_EQ(out.limit[1], 2 * GiB);
    EXPECT_FALSE(out.lowered) << "limits equal to the sizes are not handed to the allocator";
}

TEST(VkHeapLimits, DiscreteBudgetLessTheMargin)
{
    struct {
        const char* margin;
        uint64_t want_mib;
        bool bad_line;
    } cases[] = {{nullptr, 5120 - 300, false}, {"1000", 5120 - 1000, false}, {"3o0", 5120 - 300, true}};
    // With no cap set, a discrete GPU's device-local heap is limited to its current budget less
    // the margin: 5120 - 300 = 4820 MiB by default and 5120 - 1000 = 4120 MiB with the setting.
    // "3o0" contains a letter, so it is reported and the default of 300 applies.
    for (const auto& c : cases) {
        Env e{{"QELT_GPU_MEM_LIMIT", nullptr}, {"QELT_VRAM_MARGIN", c.margin}};
        VkHeapIn in = two_heaps(1, 0);
        in.has_budget = 1;
        in.budget[0] = 5 * GiB;
        in.budget[1] = 1 * GiB;   // not device-local: never limited
        VkHeapOut out;
        std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
        EXPECT_EQ(out.limit[0], c.want_mib * MiB) << (c.margin ? c.margin : "default");
        EXPECT_EQ(out.limit[1], VK_WHOLE_SIZE);
        EXPECT_TRUE(out.lowered);
        char line[160];
        snprintf(line, sizeof line,
                 "vk: heap 0 limited to %llu MiB: budget 5120 MiB less QELT_VRAM_MARGIN (QELT_GPU_MEM_LIMIT=0 lifts it)",
                 (unsigned long long)c.want_mib);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Compared as an equality so that it checks both ways: the bad margin must be reported,
        // and the good or missing ones must not be.
        EXPECT_EQ(log.find("is not a whole number") != std::string::npos, c.bad_line) << log;
    }
}

TEST(VkHeapLimits, HeapSettingsThatDoNotFitInBytesAreIgnored)
{
    // 2^44 MiB is 2^64 bytes: wrapped it would be a limit of 0; a sign wraps
    // to a huge count. Neither is a positive number of MiB: the spread stays.
    for (const char* v : {"17592186044416", "-5", "18446744073709551615"}) {
        // The general cap stays in force beside the bad heap setting, so an ignored value shows up
        // as the ordinary 3072 MiB share and not as a missing limit.
        Env e{{"QELT_GPU_MEM_LIMIT", "4096"}, {"QELT_GPU_MEM_LIMIT_HEAP0", v}};
        VkHeapIn in = two_heaps(0, 1);
        VkHeapOut out;
        capture_stderr([&] { vk_heap_limits(&in, &out); });
        EXPECT_EQ(out.limit[0], 3072 * MiB) << v;
        EXPECT_EQ(out.limit[1], 1024 * MiB) << v;
    }
}

TEST(VkHeapLimits, MarginAboveAnyBudgetLimitsNothing)
{
    // 2^44 MiB wraps to 0 bytes when multiplied out: the heap would get its
    // whole budget as a limit instead of being left alone.
    Env e{{"QELT_GPU_MEM_LIMIT", nullptr}, {"QELT_VRAM_MARGIN", "17592186044416"}};
    VkHeapIn in = two_heaps(1, 0);
    in.has_budget = 1;
    in.budget[0] = 5 * GiB;
    VkHeapOut out;
    std::string log = capture_stderr([&] { vk_heap_limits(&in, &out); });
    // A margin larger than the budget leaves nothing to hand out, and the rule then sets no limit
    // at all instead of a limit of zero.
    EXPECT_EQ(out.limit[0], VK_WHOLE_SIZE);
    EXPECT_FALSE(out.lowered);
    EXPECT_EQ(log.find("limited"), std::string::npos) << log;
}

// The three records together hold 11 required features: six core ones, two from Vulkan 1.2 and
// three from 1.3. The first part sets them all, then clears two to check their names and order.
TEST(VkRequiredFeatures, MissingOnesInTheirOrder)
{
    VkPhysicalDeviceFeatures f{};
    VkPhysicalDeviceVulkan12Features f12{};
    VkPhysicalDeviceVulkan13Features f13{};
    f12.timelineSemaphore = f12.drawIndirectCount = VK_TRUE;
    f13.dynamicRendering = f13.synchronization2 = f13.shaderDemoteToHelperInvocation = VK_TRUE;
    f.shaderStorageImageWriteWithoutFormat = f.shaderInt64 = f.samplerAnisotropy = f.independentBlend = VK_TRUE;
    char out[512];
    f.geometryShader = f.textureCompressionBC = VK_TRUE;
    EXPECT_EQ(vk_required_missing(&f, &f12, &f13, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    f.geometryShader = f.textureCompressionBC = VK_FALSE;
    EXPECT_EQ(vk_required_missing(&f, &f12, &f13, out, sizeof out), 2);
    EXPECT_STREQ(out, "geometryShader, textureCompressionBC");
    VkPhysicalDeviceFeatures none{};
    VkPhysicalDeviceVulkan12Features n12{};
    VkPhysicalDeviceVulkan13Features n13{};
    char small[20];
    // The count covers every missing feature even though the text has room for 19 characters and
    // the terminator, so a caller must take the number from the return value and not from the
    // text.
    EXPECT_EQ(vk_required_missing(&none, &n12, &n13, small, sizeof small), 11);
    EXPECT_EQ(strlen(small), sizeof small - 1) << "cut, still terminated";
}

// Removing an entry closes the gap and keeps the order of the rest: six names less two leaves
// four, with present_id moved from place 4 to place 2. Removing a name that is no longer there
// returns false and changes nothing.
TEST(VkExtList, RefusedPipelineLibraryLeavesTheRestInPlace)
{
    VkExtList l{};
    for (const char* n : {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_KHR_pipeline_library",
                          "VK_EXT_graphics_pipeline_library", "VK_KHR_present_id", "VK_KHR_present_wait"})
        ASSERT_TRUE(vk_ext_push(&l, n));
    EXPECT_TRUE(vk_ext_remove(&l, "VK_KHR_pipeline_library"));
    EXPECT_TRUE(vk_ext_remove(&l, "VK_EXT_graphics_pipeline_library"));
    EXPECT_FALSE(vk_ext_remove(&l, "VK_EXT_graphics_pipeline_library"));
    ASSERT_EQ(l.n, 4);
    EXPECT_STREQ(l.name[2], "VK_KHR_present_id");
    EXPECT_STREQ(l.name[3], "VK_KHR_present_wait");

    // The feature record leaves the chain; the ones after it stay linked.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    VkPhysicalDevicePresentIdFeaturesKHR pid{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
    VkPhysicalDevicePresentWaitFeaturesKHR pw{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
    f2.pNext = &gpl;
    gpl.pNext = &pid;
    pid.pNext = &pw;
    // The record is recognised by its address and the one before it is linked to its successor, so
    // f2 now points at pid. A second try finds no such record and returns false.
    EXPECT_TRUE(vk_chain_unlink(&f2, &gpl));
    EXPECT_EQ(f2.pNext, &pid);
    EXPECT_EQ(pid.pNext, &pw);
    EXPECT_FALSE(vk_chain_unlink(&f2, &gpl));
}

TEST(VkExtList, FullListRefusesMore)
{
    VkExtList l{};
    // The same name fills the list, which shows that pushing does not look for duplicates. The
    // refused push must leave the count at VK_EXT_LIST_MAX instead of writing past the array.
    for (int i = 0; i < VK_EXT_LIST_MAX; i++)
        ASSERT_TRUE(vk_ext_push(&l, "x"));
    EXPECT_FALSE(vk_ext_push(&l, "y"));
    EXPECT_EQ(l.n, VK_EXT_LIST_MAX);
}

// The result points at the caller's strings and at *obj, so these must outlive its use. A null
// name gives an object count of 0, for which the log line has no bracketed part.
VkDebugUtilsMessengerCallbackDataEXT message(const char* id, const char* obj_name,
                                             VkDebugUtilsObjectNameInfoEXT* obj)
{
    VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    d.pMessageIdName = id;
    d.pMessage = "the text";
    *obj = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    obj->pObjectName = obj_name;
    d.objectCount = obj_name ? 1 : 0;
    d.pObjects = obj;
    return d;
}

TEST(VkValidationMessages, RepeatsAreLoggedThreeTimesAndCountedEachTime)
{
    // The table of seen messages is shared by the whole process, so each test empties it before
    // counting.
    vk_msg_test_reset();
    VkCtx ctx{};
    VkDebugUtilsObjectNameInfoEXT o1, o2;
    auto err = message("VUID-A", "pool 3", &o1);
    auto warn = message("VUID-W", nullptr, &o2);
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 5; i++) {
            // VK_FALSE tells the validation layer to let the Vulkan call go on; VK_TRUE would make
            // it abort the call.
            EXPECT_EQ(debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &err, &ctx), VK_FALSE);
            debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 0, &warn, &ctx);
        }
    });
    // Only errors are counted, all five of them, although the log stops after three. The five
    // warnings leave this counter alone.
    EXPECT_EQ(ctx.validation_errors, 5);
    EXPECT_EQ(count_in(log, "vk validation error: [pool 3] the text"), 3) << log;
    EXPECT_EQ(count_in(log, "vk validation warning: the text"), 3) << log;
}

// The key includes the object's name as well as the message ID. Eight buffers with one ID
// therefore give eight lines, where a key made of the ID alone would stop after three.
TEST(VkValidationMessages, SameIdOnOtherObjectsIsAnotherKey)
{
    vk_msg_test_reset();
    VkCtx ctx{};
    VkDebugUtilsObjectNameInfoEXT o;
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 8; i++) {
            char name[16];
            snprintf(name, sizeof name, "buf %d", i);
            auto d = message("VUID-A", name, &o);
            debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &d, &ctx);
        }
    });
    EXPECT_EQ(count_in(log, "vk validation error:"), 8) << log;
}

TEST(VkValidationMessages, AFullTableStillCountsButLogsNoNewKey)
{
    vk_msg_test_reset();
    VkCtx ctx{};
    VkDebugUtilsObjectNameInfoEXT o;
    capture_stderr([&] {
        // Fills every place of the table with one message each, so a new ID finds no room while a
        // known one still has two of its three lines left.
        for (int i = 0; i < VK_MSG_KEYS; i++) {
            char id[32];
            snprintf(id, sizeof id, "VUID-%d", i);
            auto d = message(id, nullptr, &o);
            debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 0, &d, &ctx);
        }
    });
    auto fresh = message("VUID-new", nullptr, &o);
    auto known = message("VUID-7", nullptr, &o);
    std::string log = capture_stderr([&] {
        debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &fresh, &ctx);
        debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &known, &ctx);
    });
    EXPECT_EQ(ctx.validation_errors, 2);
    EXPECT_EQ(count_in(log, "vk validation"), 1) << "only the known key (its second time) is logged\n" << log;
    // Empties the full table again, since a later test in this process could otherwise log no new
    // message.
    vk_msg_test_reset();
}

TEST(VkValidationMessages, LongObjectNamesAreCut)
{
    vk_msg_test_reset();
    VkCtx ctx{};
    std::string longname(300, 'n');
    VkDebugUtilsObjectNameInfoEXT o;
    auto d = message("VUID-L", longname.c_str(), &o);
    std::string log = capture_stderr([&] { debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &d, &ctx); });
    EXPECT_NE(log.find("vk validation error: [nnn"), std::string::npos) << log;
    // The name has 300 characters, so a run of 200 in the log would show that it was not cut.
    EXPECT_EQ(log.find(std::string(200, 'n')), std::string::npos) << "object names keep at most 159 characters";
}

TEST(VkCapsRules, StorageBufferAlignmentSetting)
{
    struct {
        uint32_t dev;
        const char* setting;
        uint32_t want;
    } cases[] = {{64, "256", 256}, {64, "96", 64}, {64, "32", 64}, {64, "64", 64},
                 {64, nullptr, 64}, {64, "", 64},   {64, "abc", 64}, {4, "8", 8}};
    for (const auto& c : cases)
        EXPECT_EQ(vk_caps_ssbo_align(c.dev, c.setting), c.want) << c.dev << " " << (c.setting ? c.setting : "null");
}

// The packing depends on the vendor ID. For 0x8086 the low 14 bits are the second number, for
// 0x10de there are four fields of 10, 8, 8 and 6 bits, and the other IDs tested use Vulkan's own
// version layout, where a plain 1 reads as 0.0.1.
TEST(VkCapsRules, DriverVersionText)
{
    char t[48];
    vk_caps_driver_version(0x8086, (101u << 14) | 4146u, t, sizeof t);
    EXPECT_STREQ(t, "101.4146");
    // NVIDIA 535.113.1.0: 535 << 22 | 113 << 14 | 1 << 6 | 0.
    vk_caps_driver_version(0x10de, (535u << 22) | (113u << 14) | (1u << 6), t, sizeof t);
    EXPECT_STREQ(t, "535.113.1.0");
    vk_caps_driver_version(0x1002, VK_MAKE_API_VERSION(0, 2, 0, 302), t, sizeof t);
    EXPECT_STREQ(t, "2.0.302");
    vk_caps_driver_version(0x10005, 1, t, sizeof t);
    EXPECT_STREQ(t, "0.0.1");
}

TEST(VkDefaults, Sizes)
{
    EXPECT_EQ(vk_default_sparse_mib(1, 0, 8192, 0), 2816u);
    EXPECT_EQ(vk_default_sparse_mib(1, 0, 2048, 0), 512u);
    EXPECT_EQ(vk_default_sparse_mib(1, 0, 16384, 0), 3072u);
    EXPECT_EQ(vk_default_sparse_mib(1, 0, 3072, 0), 768u);   // floor from 3 GiB of vram
    EXPECT_EQ(vk_default_sparse_mib(0, 1, 0, 0), 768u);
    EXPECT_EQ(vk_default_sparse_mib(0, 0, 0, 8192), 2048u);
    EXPECT_EQ(vk_default_sparse_mib(0, 0, 0, 1024), 768u);
    EXPECT_EQ(vk_default_mem_limit_mib(16000, 512), 6912u);
    // Two fifths of 8000 is 3200, which rounds down to 3072 and would give 3584 with the
    // carve-out. The expected value is 512 + 4096 instead, so a small RAM does not push the cap
    // that low.
    EXPECT_EQ(vk_default_mem_limit_mib(8000, 512), 4608u);
    // At 16:9 the aspect factor is 1: 1.25 x (202 x 1.08^2 + 82) is about 397, which rounds up to
    // the next multiple of 64, 448.
    EXPECT_EQ(vk_default_rt_early_mib(1080, 16, 9, 8192), 448u);
    EXPECT_EQ(vk_default_rt_early_mib(0, 16, 9, 8192), 0u);
    EXPECT_EQ(vk_default_rt_early_mib(1080, 16, 9, 1024), 256u);   // at most a quarter of the heap
    // 4:3: a = 4/3 x 9/16 = 0.75, inverted 4/3: 1.25 x (202 x 1.08^2 x 4/3 + 82) = 495.2 -> 496 -> 512.
    EXPECT_EQ(vk_default_rt_early_mib(1080, 4, 3, 8192), 512u);
    // No aspect: a = 1, as 16:9.
    EXPECT_EQ(vk_default_rt_early_mib(1080, 0, 9, 8192), 448u);
    // A sixteenth of the heap in both rows; a heap of 511 MiB is too small for any reserve and
    // gives 0.
    EXPECT_EQ(vk_default_rt_reserve_mib(4096), 256u);
    EXPECT_EQ(vk_default_rt_reserve_mib(8192), 512u);
    EXPECT_EQ(vk_default_rt_reserve_mib(511), 0u);
    EXPECT_EQ(vk_default_rt_block_mib(1), 64u);
    EXPECT_EQ(vk_default_rt_block_mib(0), 32u);
    EXPECT_EQ(vk_default_tex_pool_blocks(1, 3000), 6u);
    EXPECT_EQ(vk_default_tex_pool_blocks(1, 24576), 8u);
    EXPECT_EQ(vk_default_tex_pool_blocks(0, 8192), 0u);
    // The wanted number is an upper bound: a request for 2 stays at 2 however large the second
    // argument, a request for 8 shrinks to 4 here, and equal second and third arguments leave 0.
    EXPECT_EQ(vk_tex_pool_fit_blocks(8, 2048, 1000), 4u);
    EXPECT_EQ(vk_tex_pool_fit_blocks(2, 8192, 0), 2u);
    EXPECT_EQ(vk_tex_pool_fit_blocks(8, 1000, 1000), 0u);
    EXPECT_EQ(vk_default_tex_drop(1, 4096), 1u);
    EXPECT_EQ(vk_default_tex_drop(1, 5120), 0u);
    EXPECT_EQ(vk_default_tex_drop(0, 4096), 0u);
}

TEST(VkQueueLock, RecursiveAndHeldUntilTheLastRelease)
{
    vk_queue_lock();
    vk_queue_lock();   // the owner takes it again without blocking
    std::atomic<int> got{0};
    // The second thread starts while the lock is held twice, so it has to wait in vk_queue_lock
    // until both releases are done.
    std::thread other([&] {
        vk_queue_lock();
        got = 1;
        vk_queue_unlock();
    });
    vk_queue_unlock();
    // Gives the other thread time to get through if one release were enough. On a slow machine the
    // wait may prove less, but it cannot make a correct lock fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0) << "free after one of two releases";
    vk_queue_unlock();
    // Joining before the last check makes sure that the thread has taken the lock, so the final 1
    // also shows that the second release really freed it.
    other.join();
    EXPECT_EQ(got.load(), 1);
}

} // namespace
