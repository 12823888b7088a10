// The Vulkan device on the machine's driver (lavapipe on the Xvfb display of
// test.sh), checked against vulkaninfo's view of the same GPU.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_gpu_check.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body; a helper function would return only from itself and the test would run on.
#define NEED_DISPLAY()                                                       \
    do {                                                                     \
        if (!getenv("DISPLAY"))                                              \
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)"; \
    } while (0)

// vulkaninfo's value of "name = value" for the first GPU.
std::string vulkaninfo_value(const std::string& name)
{
    FILE* f = popen("vulkaninfo 2>/dev/null", "r");
    if (!f)
        return "";
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    pclose(f);
    // The separator before the name and the space after it keep a longer name that merely contains
    // this one from matching. The first hit wins, which is what makes it the first GPU.
    size_t p = all.find("\t" + name + " ");
    if (p == std::string::npos)
        p = all.find(" " + name + " ");
    if (p == std::string::npos)
        return "";
    // The value runs from behind "= " to the end of the line, so "vendorID = 0x10005" gives
    // "0x10005", still as text with its prefix.
    size_t eq = all.find("= ", p);
    size_t end = all.find('\n', eq);
    return all.substr(eq + 2, end - eq - 2);
}

// Runs the built program in one mode with validation on. Besides NAME=value entries, the tests
// pass a bare name such as "DISPLAY" for a variable the child has to run without.
RunResult run_qelt(const std::string& mode, std::vector<std::string> env)
{
    // Static, so the runs of this test process share one profile directory that outlives each
    // child.
    static TempDir prof;
    env.push_back("QELT_GAME_DIR=" QELT_BINARY_DIR "/game");
    env.push_back("QELT_GPU=vulkan");
    env.push_back("QELT_VK_VALIDATION=1");
    env.push_back("QELT_PROFILE_DIR=" + prof.path);
    return run_program({QELT_BINARY_DIR "/qelt", mode}, env);
}

TEST(VkProbe, WithoutADisplayNoFamilyCanPresent)
{
    RunResult r = run_qelt("--probe-vkdevice", {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("probe-vkdevice: FAILED (selftest 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("vk: gpu 0 skipped: no graphics+compute+present queue family"), std::string::npos) << r.err;
    // A failed probe has to stop before its report of the optional features.
    EXPECT_EQ(r.out.find("optional:"), std::string::npos) << r.out;
}

TEST(VkProbe, TheLayerIsTheHeadersOwnAndFindsNothingUnfiltered)
{
    NEED_DISPLAY();
    // The one validation layer the loader offers is the release of the Vulkan
    // headers (test.sh's VK_LAYER_PATH), not an older one of the machine that
    // predates the driver's records.
    uint32_t n = 0;
    // The first call only fetches the count that sizes the vector for the second.
    ASSERT_EQ(vkEnumerateInstanceLayerProperties(&n, nullptr), VK_SUCCESS);
    std::vector<VkLayerProperties> lp(n);
    ASSERT_EQ(vkEnumerateInstanceLayerProperties(&n, lp.data()), VK_SUCCESS);
    int found = 0;
    for (const VkLayerProperties& l : lp)
        if (std::string(l.layerName) == "VK_LAYER_KHRONOS_validation") {
            found++;
            EXPECT_EQ(l.specVersion, VK_HEADER_VERSION_COMPLETE)
                << "layer " << VK_API_VERSION_MAJOR(l.specVersion) << "." << VK_API_VERSION_MINOR(l.specVersion) << "."
                << VK_API_VERSION_PATCH(l.specVersion);
        }
    // Exactly one: with a second layer of the same name it would be unclear which one the runs
    // below load.
    EXPECT_EQ(found, 1);
    // Without any message filter the layer has nothing to say about the
    // device, its feature and property records or the self-test.
    RunResult r = run_qelt("--probe-vkdevice", {"VK_LAYER_MESSAGE_ID_FILTER"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("probe-vkdevice: passed (validation errors 0)"), std::string::npos) << r.out << r.err;
    // Looks for the log prefix itself, so a message the error count left out fails the test too.
    EXPECT_EQ(r.err.find("vk validation "), std::string::npos) << r.err;
}

TEST(VkProbe, PassesAndNamesTheDeviceAndItsOptions)
{
    NEED_DISPLAY();
    RunResult r = run_qelt("--probe-vkdevice", {});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string name = vulkaninfo_value("deviceName");
    ASSERT_FALSE(name.empty());
    // Apart from the name, the expected text is fixed to the driver of test.sh: another API
    // version, queue layout or import alignment there means editing this string.
    EXPECT_NE(r.out.find("probe-vkdevice: device 0 \"" + name +
                         "\" api 1.4.305, gfx queue family 0, transfer family 0 (shared queue), host import alignment "
                         "0x1000\n"),
              std::string::npos)
        << r.out;
    // Both lines are matched as one string, so the verdict has to follow the options directly.
    EXPECT_NE(r.out.find("probe-vkdevice: optional: custom_border=1 eds=1 eds2=1 eds3=1 vertex_input=1 cond_render=1 "
                         "xfb=1 provoking=1 robustness2=1 fault=0 budget=1 bda=1 interlock=0 validation=1\n"
                         "probe-vkdevice: passed (validation errors 0)\n"),
              std::string::npos)
        << r.out;
}

TEST(VkGpuKeyMode, MatchesVulkaninfo)
{
    NEED_DISPLAY();
    std::string vendor = vulkaninfo_value("vendorID"), device = vulkaninfo_value("deviceID");
    std::string uuid = vulkaninfo_value("pipelineCacheUUID");
    ASSERT_FALSE(vendor.empty() || device.empty() || uuid.empty());
    char want[80];
    // Base 16 accepts the 0x prefix, and %04lx is a minimum width, not a cut: vendor 0x10005 and
    // device 0 give "10005:0000:". The UUID follows without its dashes.
    snprintf(want, sizeof want, "%04lx:%04lx:", strtoul(vendor.c_str(), nullptr, 16),
             strtoul(device.c_str(), nullptr, 16));
    std::string key = want;
    for (char ch : uuid)
        if (ch != '-')
            key += ch;
    RunResult r = run_qelt("--gpu-key", {});
    EXPECT_EQ(r.code, 0) << r.err;
    // Compared whole rather than searched, so any extra output beside the key and its newline
    // fails.
    EXPECT_EQ(r.out, key + "\n");
    // The key needs no window.
    RunResult nodisp = run_qelt("--gpu-key", {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(nodisp.out, key + "\n");
}

TEST(VkGpuKeyMode, NoUsableGpuPrintsNothing)
{
    RunResult r = run_qelt("--gpu-key", {"QELT_GPU_INDEX=5"});
    EXPECT_EQ(r.code, 1);
    // A caller that captures the output gets an empty string on failure, not part of a key.
    EXPECT_EQ(r.out, "");
}

TEST(VkGpuReportOnTheDriver, ListsTheGpuWithItsDriverAndHonoursTheIndex)
{
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    VkInstance inst;
    ASSERT_EQ(vkCreateInstance(&ci, nullptr, &inst), VK_SUCCESS);
    // One report object takes both calls, so the second set of checks also shows that a call
    // overwrites the verdict and the best index of the one before.
    static VkGpuReport r;
    unsetenv("QELT_GPU_INDEX");
    vk_gpu_report(inst, &r);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.best, 0);
    EXPECT_EQ(r.gpu[0].why, VK_GPU_OK);
    EXPECT_EQ(std::string(r.gpu[0].name), vulkaninfo_value("deviceName"));
    // rfind with position 0 tests for a prefix: the driver text may go on after the name and info.
    EXPECT_EQ(std::string(r.gpu[0].driver).rfind(vulkaninfo_value("driverName") + " " + vulkaninfo_value("driverInfo"), 0),
              0u)
        << r.gpu[0].driver;
    EXPECT_EQ(r.gpu[0].vendor, 0x10005u);
    // With one GPU the only valid index is 0, so index 1 skips it and leaves no best one (-1).
    setenv("QELT_GPU_INDEX", "1", 1);
    vk_gpu_report(inst, &r);
    EXPECT_EQ(r.gpu[0].why, VK_GPU_SKIPPED);
    EXPECT_EQ(r.best, -1);
    unsetenv("QELT_GPU_INDEX");
    vkDestroyInstance(inst, nullptr);
}

// In this process: the device itself.
struct VkDevice_ : ::testing::Test {
    void SetUp() override
    {
        // Skipping here keeps the test body from running.
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        // The environment belongs to the whole process, so a value left by an earlier test or the
        // shell would change which GPU and memory cap the device gets.
        unsetenv("QELT_GPU_INDEX");
        unsetenv("QELT_GPU_MEM_LIMIT");
    }
    // Runs after a skipped or failed test too, and after a body that already shut down, so
    // vk_shutdown has to accept having no device.
    void TearDown() override { vk_shutdown(); }
};

TEST_F(VkDevice_, ComesUpWithItsLogLinesAndSysinfo)
{
    int ok = 0;
    // The result is carried out of the lambda so that the assertion can end the test itself and
    // print the captured log.
    std::string log = capture_stderr([&] { ok = vk_init(); });
    ASSERT_EQ(ok, 1) << log;
    VkCtx* c = vk_ctx();
    ASSERT_NE(c, nullptr);
    std::string name = vulkaninfo_value("deviceName");
    EXPECT_NE(log.find("vk: using gpu 0: " + name), std::string::npos) << log;
    EXPECT_EQ(count_in(log, "vk caps: "), 6) << log;
    EXPECT_NE(log.find("vk caps: " + name + ", vendor 0x10005"), std::string::npos) << log;
    EXPECT_EQ(c->gfx_family, 0u);
    EXPECT_TRUE(c->xfer_shared);
    // The driver's single queue serves all three roles, so the handles must be equal, not merely
    // of the same family.
    EXPECT_EQ(c->xfer_queue, c->gfx_queue);
    EXPECT_EQ(c->fg_queue, c->gfx_queue);
    EXPECT_EQ(c->of_queue, nullptr);
    EXPECT_EQ(c->min_imported_host_alignment,
              (uint32_t)strtoul(vulkaninfo_value("minImportedHostPointerAlignment").c_str(), nullptr, 16));
    EXPECT_EQ(c->mem_cap_mib, 0u) << "a CPU device gets no default cap";
    EXPECT_EQ(vk_caps.sg_pin_stages, 0u) << "32 is outside lavapipe's 8..8";
    EXPECT_EQ(vk_caps.float64, 1);

    char info[8192];
    sysinfo_text(info, sizeof info);
    std::string s = info;
    EXPECT_NE(s.find("GPU: " + name + " (vendor 0x10005, device 0x0000), "), std::string::npos) << s;
    EXPECT_NE(s.find("GB device-local memory\nDriver: " + vulkaninfo_value("driverName") + " "), std::string::npos)
        << s;
    EXPECT_NE(s.find(", Vulkan 1.4.305\n"), std::string::npos) << s;

    EXPECT_EQ(vk_selftest(), 0);
    vk_shutdown();
    EXPECT_EQ(vk_ctx(), nullptr);
    // The same call has to work without a device and say so instead of using the destroyed one.
    sysinfo_text(info, sizeof info);
    EXPECT_NE(std::string(info).find("GPU: no Vulkan device yet\n"), std::string::npos) << info;
}

TEST_F(VkDevice_, ASecondDeviceAfterShutdownAndErrorsThatSurviveIt)
{
    ASSERT_EQ(vk_init(), 1);
    VkDevice first = vk_ctx()->device;
    (void)first;
    EXPECT_EQ(vk_init(), 1) << "ready: returns at once";
    long before = vk_validation_errors_total();
    // One real error: a buffer of size 0.
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan requires a size above 0, so the layer reports this call whatever the driver returns.
    bi.size = 0;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    capture_stderr([&] {
        // If the driver creates the buffer anyway it has to be destroyed, or the layer would
        // report it as leaked when the device goes.
        if (vkCreateBuffer(vk_ctx()->device, &bi, nullptr, &b) == VK_SUCCESS)
            vkDestroyBuffer(vk_ctx()->device, b, nullptr);
    });
    long after = vk_validation_errors_total();
    // At least one more, since the layer may report a single bad call more than once.
    EXPECT_GE(after, before + 1);
    vk_shutdown();
    EXPECT_EQ(vk_validation_errors_total(), after) << "kept after destruction";
    ASSERT_EQ(vk_init(), 1);
    EXPECT_EQ(vk_selftest(), 0);
    // With 0 errors before and 1 after the bad call, the total stays 1 through the shutdown and
    // the second device's clean self-test.
    EXPECT_EQ(vk_validation_errors_total(), after) << "the new device starts at 0 and adds to the total";
}

TEST_F(VkDevice_, AnIndexBeyondTheGpusGivesNoDeviceAndALaterCallTriesAgain)
{
    setenv("QELT_GPU_INDEX", "5", 1);
    // Starts at the value the test must not see, so a 0 can only come from vk_init.
    int ok = 1;
    std::string log = capture_stderr([&] { ok = vk_init(); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(vk_ctx(), nullptr);
    EXPECT_NE(log.find("vk: QELT_GPU_INDEX=5 is not usable (see above)"), std::string::npos) << log;
    unsetenv("QELT_GPU_INDEX");
    EXPECT_EQ(vk_init(), 1);
    EXPECT_NE(vk_ctx(), nullptr);
}

TEST_F(VkDevice_, MemoryLimitReachesTheAllocator)
{
    setenv("QELT_GPU_MEM_LIMIT", "1024", 1);
    std::string log = capture_stderr([&] { ASSERT_EQ(vk_init(), 1); });
    VkCtx* c = vk_ctx();
    EXPECT_EQ(c->mem_cap_mib, 1024u);
    EXPECT_NE(log.find("vk: heap 0 limited to 1024 MiB (QELT_GPU_MEM_LIMIT)"), std::string::npos) << log;
    VmaBudget bud[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, bud);
    // An upper bound only, as the allocator may report a smaller budget than the cap of 1024 MiB
    // (1073741824 bytes).
    EXPECT_LE(bud[0].budget, 1024ull << 20);
    // More than the limit cannot be allocated.
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // 1100 MiB is 76 MiB over the cap, so the allocation must fail even if the machine has the
    // memory.
    bi.size = 1100ull << 20;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer b;
    VmaAllocation a;
    EXPECT_NE(vmaCreateBuffer(c->vma, &bi, &ac, &b, &a, nullptr), VK_SUCCESS);
    unsetenv("QELT_GPU_MEM_LIMIT");
}

} // namespace
