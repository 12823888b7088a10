// The cache files on the machine's driver (lavapipe on the display of
// test.sh, validation on): a compute pipeline created with the cache the
// files chose, the saved file's header against the device's own properties,
// the header check of the next run, and the autosave thread started once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cache_fill.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "run.h"

namespace {

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// Gives each test a fresh device and a cache path in its own temporary directory. SetUp() stops
// short of loading the cache, so each test calls cache_load() itself and can look at the state
// before it.
struct CacheOnDevice : ::testing::Test {
    TempDir dir;
    std::string base, idx;
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but gtest still calls TearDown(), which
        // therefore makes the same check before touching a device that was never set up.
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        base = dir.file("pipeline-cache.bin");
        idx = dir.file("pipeline-cache.idx");
        setenv("QELT_PIPELINE_CACHE", base.c_str(), 1);
        setenv("QELT_VK_VALIDATION", "1", 1);
        // Must follow the setenv() calls, or the knobs would be read without this test's cache
        // path.
        vk_pipe_knobs_read();
        ASSERT_EQ(vk_init(), 1);
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        // The cache goes before the device it was made on. Validation errors are counted in
        // between, so those raised by destroying the cache count too.
        cache_destroy();
        EXPECT_EQ(vk_validation_errors_total(), 0);
        vk_shutdown();
        unsetenv("QELT_PIPELINE_CACHE");
        // Read again after the unset, so this test's path does not stay in the knobs for the next
        // one.
        vk_pipe_knobs_read();
    }
    // A compute pipeline made the way the pipeline code makes one: the cache
    // of its id, creation feedback, and the note afterwards.
    void build_compute(uint32_t first)
    {
        VkCtx* c = vk_ctx();
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mi.codeSize = sizeof cache_fill;
        mi.pCode = cache_fill;
        VkShaderModule m;
        ASSERT_EQ(vkCreateShaderModule(c->device, &mi, nullptr, &m), VK_SUCCESS);
        // The zeroed fields make this binding 0: one storage buffer, visible to the compute stage.
        VkDescriptorSetLayoutBinding b{};
        b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        VkDescriptorSetLayoutCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        si.bindingCount = 1;
        si.pBindings = &b;
        VkDescriptorSetLayout sl;
        ASSERT_EQ(vkCreateDescriptorSetLayout(c->device, &si, nullptr, &sl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.setLayoutCount = 1;
        li.pSetLayouts = &sl;
        VkPipelineLayout pl;
        ASSERT_EQ(vkCreatePipelineLayout(c->device, &li, nullptr, &pl), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = m;
        ci.stage.pName = "main";
        ci.layout = pl;
        // Both structures must stay alive until vkCreateComputePipelines() returns, since the
        // driver writes the feedback through the pNext chain. fb is then read here and passed to
        // cache_built().
        VkPipelineCreationFeedbackCreateInfo fi;
        VkPipelineCreationFeedback fb;
        ci.pNext = cache_feedback(&fi, &fb, nullptr);
        // The shader and layout are the same whatever first is; only the id changes. Calls with 0
        // and 1 thus give one pipeline under two ids, which the index check below relies on.
        uint64_t id = cache_id_cs(nullptr, first);
        VkPipelineCache pc = cache_for(id);
        ASSERT_NE(pc, VK_NULL_HANDLE);
        VkPipeline p;
        ASSERT_EQ(vkCreateComputePipelines(c->device, pc, 1, &ci, nullptr, &p), VK_SUCCESS);
        // Vulkan gives the other feedback fields a meaning only when this bit is set.
        EXPECT_TRUE(fb.flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT);
        cache_built(id, pc, &fb);
        // The pipeline is never bound. The test needs only what its creation left in the cache,
        // and that outlives the pipeline.
        vkDestroyPipeline(c->device, p, nullptr);
        vkDestroyPipelineLayout(c->device, pl, nullptr);
        vkDestroyDescriptorSetLayout(c->device, sl, nullptr);
        vkDestroyShaderModule(c->device, m, nullptr);
    }
    // Counts this process's threads by name: Linux lists each one as a directory under
    // /proc/self/task, whose comm file holds the name and a newline. The kernel keeps at most 15
    // characters of a name; "pipe autosave" has 13.
    static int threads_named(const char* name)
    {
        int n = 0;
        DIR* d = opendir("/proc/self/task");
        // If opendir() failed, the loop ends at once and the count is 0.
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.')
                continue;
            std::string comm = read_text(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (comm == std::string(name) + "\n")
                n++;
        }
        if (d)
            closedir(d);
        return n;
    }
};

TEST_F(CacheOnDevice, WholeModeWritesTheDriversDataAndAnIndexOfThisDevice)
{
    VkCtx* c = vk_ctx();
    // The directory holds no cache or index yet, so this is the first-run case.
    std::string log = capture_stderr([&] { cache_load(c); });
    EXPECT_TRUE(has(log, "no index of it for this driver: saved whole this run, with its index")) << log;
    EXPECT_STREQ(cache_file_path(), base.c_str());
    build_compute(0);
    build_compute(1);
    log = capture_stderr([] { cache_save(); });
    EXPECT_TRUE(has(log, "vk_pipeline: cache saved")) << log;
    EXPECT_TRUE(has(log, "cache hits of this run's creations: ")) << log;

    // The file begins with the Vulkan header of this device, as the device
    // itself reports its identity.
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(c->phys, &props);
    std::string d = read_text(base);
    // Four 32-bit words and a 16-byte UUID make up the 32-byte header: its length, its version
    // (1), the vendor, the device, then the UUID at offset 16.
    ASSERT_GE(d.size(), 32u);
    uint32_t w[4];
    memcpy(w, d.data(), 16);
    EXPECT_GE(w[0], 32u);
    EXPECT_EQ(w[1], 1u);
    EXPECT_EQ(w[2], props.vendorID);
    EXPECT_EQ(w[3], props.deviceID);
    EXPECT_EQ(memcmp(d.data() + 16, props.pipelineCacheUUID, 16), 0);
    std::string x = read_text(idx);
    // 8 bytes of tag, three 32-bit words (12) and the UUID (16) make 36; the two 8-byte ids from
    // the builds above add 16, so 52 in all.
    ASSERT_EQ(x.size(), 36u + 16);
    EXPECT_EQ(x.substr(0, 8), "QEL_PIDX");
    uint32_t v[3];
    memcpy(v, x.data() + 8, 12);
    EXPECT_EQ(v[0], 2u);
    EXPECT_EQ(v[1], props.vendorID);
    EXPECT_EQ(v[2], props.deviceID);
    EXPECT_EQ(memcmp(x.data() + 20, props.pipelineCacheUUID, 16), 0);
    uint64_t e[2];
    memcpy(e, x.data() + 36, 16);
    EXPECT_EQ(e[0], cache_id_cs(nullptr, 0));
    EXPECT_EQ(e[1], cache_id_cs(nullptr, 1));

    // A second save with nothing new writes nothing.
    log = capture_stderr([] { cache_save(); });
    // No pipeline was built since the last save.
    EXPECT_TRUE(has(log, "vk_pipeline: cache unchanged")) << log;
    // Drops the state in memory, so the next cache_load() has to go back to the files, as a new
    // process would.
    cache_destroy();

    // The next run: the driver's own file is taken as this device's; a
    // changed UUID makes it another device's.
    log = capture_stderr([&] { cache_load(c); });
    EXPECT_FALSE(has(log, "another device")) << log;
    cache_destroy();
    // Byte 16 is the first of the UUID, and an XOR with a non-zero value is certain to change it.
    // Only the cache file is altered; the index keeps the device's real UUID.
    d[16] ^= 0x5A;
    ASSERT_TRUE(write_text(base, d));
    log = capture_stderr([&] { cache_load(c); });
    EXPECT_TRUE(has(log, "vk_pipeline: " + base + " was written by another device or driver; starting empty")) << log;
    // One new build gives the save something to write, so the altered file should be replaced by
    // one with this device's UUID.
    build_compute(0);
    capture_stderr([] { cache_save(); });
    std::string again = read_text(base);
    ASSERT_GE(again.size(), 32u);
    EXPECT_EQ(memcmp(again.data() + 16, props.pipelineCacheUUID, 16), 0) << "the foreign file was not replaced";
}

TEST_F(CacheOnDevice, AutosaveThreadStartsOnceWhenTheStateIsReady)
{
    vk_pipeline_autosave();   // nothing loaded yet: not started
    EXPECT_EQ(threads_named("pipe autosave"), 0);
    capture_stderr([] { cache_load(vk_ctx()); });
    vk_pipeline_autosave();
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && threads_named("pipe autosave") == 0; i++)
        usleep(10000);
    ASSERT_EQ(threads_named("pipe autosave"), 1);
    vk_pipeline_autosave();
    // Leaves a second thread, had one been started, time to take its name before the count.
    usleep(100000);
    EXPECT_EQ(threads_named("pipe autosave"), 1);
}

}  // namespace
