// Breadcrumbs and the driver memory report on lavapipe, under validation:
// without markers the device says breadcrumbs are unavailable and the memory
// report that the driver does not offer it; through the project's test layer
// (VK_AMD_buffer_marker, VK_EXT_device_memory_report) the marks reach the
// marker buffer, a dispatch spinning on a host-visible flag is named as the
// last started mark of the hang report, and the memory report sums what the
// driver said.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

namespace {

// Runs the breadcrumb and memory report code on a real device and checks the text it writes to
// stderr. The fixture sets the environment, optionally adds the test layer, starts the device with
// its log captured, and afterwards shuts it down and puts the layer variables back. Spin then
// supplies a compute dispatch that stays on the GPU until the host writes a flag, so that a hang
// report can be taken while work is truly in flight. The order is with_layer, start, make, submit,
// release of the flag, destroy.
std::vector<uint32_t> read_spv(const char* path)
{
    std::vector<uint32_t> w;
    FILE* f = fopen(path, "rb");
    if (!f)
        return w;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    w.resize((size_t)n / 4);
    if (fread(w.data(), 4, w.size(), f) != w.size())
        w.clear();
    fclose(f);
    return w;
}

// Holds what must be put back after a test: the layer variables, and the validation error count
// from which the test's own errors are measured.
struct CrumbsDev : testing::Test {
    long errors0 = 0;
    std::string layer_path0, layers0;
    // Tell an unset variable from an empty one, so TearDown unsets what was not there before.
    bool had_path = false, had_layers = false;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        // These must be in the environment before vk_init runs in start().
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        setenv("QELT_MEM_REPORT", "1", 1);
        if (const char* p = getenv("VK_LAYER_PATH"))
            had_path = true, layer_path0 = p;
        if (const char* l = getenv("VK_INSTANCE_LAYERS"))
            had_layers = true, layers0 = l;
        errors0 = vk_validation_errors_total();
    }
    // The layer below the validation layer (the first named is the closest
    // to the application).
    void with_layer()
    {
        // The test layer's directory goes in front and an existing path is kept behind a colon, so
        // the validation layer can still be found there.
        std::string p = MARKER_LAYER_DIR;
        if (had_path)
            p += ":" + layer_path0;
        setenv("VK_LAYER_PATH", p.c_str(), 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation:VK_LAYER_QELT_test_markers", 1);
    }
    // Starts the device and returns what it printed, for the tests to search. The capture ends
    // before the check, so a failed start shows its log in the failure message.
    std::string start()
    {
        testing::internal::CaptureStderr();
        int ok = vk_init();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, 1) << log;
        return log;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a skip in SetUp; nothing was started or saved then.
        if (!getenv("DISPLAY"))
            return;
        vk_mem_shutdown();
        vk_shutdown();
        if (had_path)
            setenv("VK_LAYER_PATH", layer_path0.c_str(), 1);
        else
            unsetenv("VK_LAYER_PATH");
        if (had_layers)
            setenv("VK_INSTANCE_LAYERS", layers0.c_str(), 1);
        else
            unsetenv("VK_INSTANCE_LAYERS");
        // Compared after the shutdown, so errors raised while destroying objects fail the test as
        // well.
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
};

// Leaves out with_layer(), so the device is started with the extensions it has by itself. Both
// lines must appear in the start log, and the breadcrumbs must report themselves inactive.
TEST_F(CrumbsDev, WithoutMarkersBreadcrumbsAndTheReportAreUnavailable)
{
    const std::string log = start();
    EXPECT_NE(log.find("vk: GPU breadcrumbs unavailable (no VK_AMD_buffer_marker or "
                       "VK_NV_device_diagnostic_checkpoints)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vk: QELT_MEM_REPORT: the driver does not offer VK_EXT_device_memory_report\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(vk_crumbs_active(), 0);
}

// The spinning dispatch: a host-visible flag buffer, a pipeline, one
// dispatch between its marks, submitted on its own.
struct Spin {
    // The handles start out null because Vulkan's destroy calls ignore null handles: destroy()
    // also works on a Spin whose make() stopped halfway.
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    // Word 0 is the host's release, word 1 is written by the dispatch and read back as proof that
    // it spun. Volatile makes the compiler perform each access, since the GPU shares this memory.
    volatile uint32_t* flag = nullptr;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool dp = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkCommandPool cp = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    // Builds the objects in order of dependency. The ASSERT macros return from this function only,
    // so the caller must wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void make()
    {
        VkCtx* c = vk_ctx();
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 256;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        // Coherent memory is required because the flag is written while the dispatch runs: the
        // store needs no flush to reach the GPU.
        ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &alloc, &info), VK_SUCCESS);
        flag = (volatile uint32_t*)info.pMappedData;
        // New memory has no defined contents; a stray nonzero word 0 could release the dispatch at
        // once, and word 1 must start at zero to prove anything.
        flag[0] = 0;
        flag[1] = 0;
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo dli{};
        dli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        dli.bindingCount = 1;
        dli.pBindings = &b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(c->device, &dli, nullptr, &dsl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &dsl;
        ASSERT_EQ(vkCreatePipelineLayout(c->device, &pli, nullptr, &pl), VK_SUCCESS);
        std::vector<uint32_t> spv = read_spv(SPIN_SPV);
        ASSERT_FALSE(spv.empty()) << SPIN_SPV;
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // The size is in bytes while the vector holds 32-bit words.
        mi.codeSize = spv.size() * 4;
        mi.pCode = spv.data();
        VkShaderModule mod = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateShaderModule(c->device, &mi, nullptr, &mod), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = mod;
        ci.stage.pName = "main";
        ci.layout = pl;
        ASSERT_EQ(vkCreateComputePipelines(c->device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
        // A module is needed only while the pipeline is being created.
        vkDestroyShaderModule(c->device, mod, nullptr);
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &ps;
        ASSERT_EQ(vkCreateDescriptorPool(c->device, &dpi, nullptr, &dp), VK_SUCCESS);
        VkDescriptorSetAllocateInfo sai{};
        sai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        sai.descriptorPool = dp;
        sai.descriptorSetCount = 1;
        sai.pSetLayouts = &dsl;
        ASSERT_EQ(vkAllocateDescriptorSets(c->device, &sai, &set), VK_SUCCESS);
        VkDescriptorBufferInfo dbi{buf, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &dbi;
        vkUpdateDescriptorSets(c->device, 1, &w, 0, nullptr);
        VkCommandPoolCreateInfo cpi{};
        cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        cpi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &cpi, nullptr, &cp), VK_SUCCESS);
        VkCommandBufferAllocateInfo cai{};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = cp;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(c->device, &cai, &cb), VK_SUCCESS);
        // Created unsignalled, so VK_NOT_READY later means that the submission has not finished.
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        ASSERT_EQ(vkCreateFence(c->device, &fi, nullptr, &fence), VK_SUCCESS);
    }
    // Records the dispatch between its marks (a pass mark before it that
    // finishes) and submits it.
    uint32_t submit(const uint8_t* key, uint32_t* pass_id)
    {
        VkCtx* c = vk_ctx();
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        const VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
        *pass_id = vk_crumb_begin(cb, 0, 320, 180, 1, 1, &fmt, VK_FORMAT_D32_SFLOAT);
        // Closed at once with no drawing inside: this pass exists only as a finished mark for the
        // report to name beside the running dispatch.
        vk_crumb_end(cb, 0, *pass_id);
        // Work recorded before this point completes, with its writes visible, before the dispatch
        // begins.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        // Kind 1 is a dispatch, with the group counts where kind 0 has the pass's size; it has no
        // colour formats, hence the null pointer.
        const uint32_t id = vk_crumb_begin(cb, 1, 1, 1, 1, 0, nullptr, VK_FORMAT_UNDEFINED);
        // Ties the 32-byte key to the mark, which lets the report print it in hex after "cs".
        vk_crumb_cs(id, key);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cb, 1, 1, 1);
        vk_crumb_end(cb, 1, id);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan requires the host to serialise access to a queue, and other code may submit to
        // this one.
        vk_queue_lock();
        // EXPECT, not ASSERT: a fatal assertion cannot return from a function with a value, and
        // leaving here would keep the queue locked.
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, fence), VK_SUCCESS);
        vk_queue_unlock();
        return id;
    }
    // Must run while the device still exists. The flag has to be released first, as the idle wait
    // lasts until the dispatch ends. Destroying the pools also frees the command buffer and the
    // descriptor set.
    void destroy()
    {
        VkCtx* c = vk_ctx();
        if (!c)
            return;
        vkDeviceWaitIdle(c->device);
        vkDestroyFence(c->device, fence, nullptr);
        vkDestroyCommandPool(c->device, cp, nullptr);
        vkDestroyDescriptorPool(c->device, dp, nullptr);
        vkDestroyPipeline(c->device, pipe, nullptr);
        vkDestroyPipelineLayout(c->device, pl, nullptr);
        vkDestroyDescriptorSetLayout(c->device, dsl, nullptr);
        if (buf)
            vmaDestroyBuffer(c->vma, buf, alloc);
    }
};

// Takes three reports from one submission: a hang report while the dispatch spins, another after
// it finished, and the memory report while the flag buffer is still allocated.
TEST_F(CrumbsDev, ThroughTheLayerTheSpinningDispatchIsTheLastStartedMark)
{
    // Has to precede start(), as the layers are chosen when the instance is created.
    with_layer();
    const std::string log = start();
    EXPECT_NE(log.find("vk: GPU breadcrumbs on: upload batches, render passes, dispatches (QELT_GPU_CRUMBS=0 turns "
                       "them off)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vk: driver memory report on (QELT_MEM_REPORT)\n"), std::string::npos) << log;
    ASSERT_EQ(vk_crumbs_active(), 1);
    EXPECT_EQ(log.find("validation error"), std::string::npos) << log;
    Spin s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    uint8_t key[32];
    char hex[65];
    for (int i = 0; i < 32; i++) {
        // Gives 32 distinct bytes: 5a, 5b, 58 and so on up to 45. Each snprintf writes two digits
        // and a terminator that the next one overwrites, so 65 characters suffice.
        key[i] = (uint8_t)(0x5a ^ i);
        snprintf(hex + 2 * i, 3, "%02x", key[i]);
    }
    uint32_t pass = 0;
    const uint32_t id = s.submit(key, &pass);
    ASSERT_NE(id, 0u);
    // Still spinning after 300 ms: the hang report names the dispatch.
    plat_sleep_ms(300);
    // Confirms that the report below is taken with the dispatch in flight; otherwise it would be
    // named as finished.
    EXPECT_EQ(vkGetFenceStatus(vk_ctx()->device, s.fence), VK_NOT_READY);
    testing::internal::CaptureStderr();
    vk_crumbs_report_hang();
    const std::string hang = testing::internal::GetCapturedStderr();
    // Released straight after the capture and before the text is checked, so the dispatch does not
    // spin on through the checks.
    s.flag[0] = 1;
    // Waits at most 10 seconds (the timeout is in nanoseconds), so a dispatch that misses the flag
    // fails here instead of blocking the test in this call.
    EXPECT_EQ(vkWaitForFences(vk_ctx()->device, 1, &s.fence, VK_TRUE, 10000000000ull), VK_SUCCESS);
    char want[256];
    // The expected line carries the mark's id, the current frame count, the group counts and the
    // key, so a report naming another mark does not match.
    snprintf(want, sizeof want,
             "vk:   replay passes and dispatches: last started %u, dispatch in frame %llu: 1x1x1 groups, cs %s\n", id,
             (unsigned long long)gfx_counters.frames.load(), hex);
    EXPECT_NE(hang.find(want), std::string::npos) << hang;
    EXPECT_EQ(hang.find("validation error"), std::string::npos) << hang;
    // The finished side must still name the pass, since its end mark was written and the
    // dispatch's was not.
    snprintf(want, sizeof want, "vk:   replay passes and dispatches: last finished %u, render pass in frame", pass);
    EXPECT_NE(hang.find(want), std::string::npos) << hang;
    EXPECT_EQ(hang.find("between:"), std::string::npos) << "the dispatch follows the pass at once: " << hang;
    EXPECT_GT(s.flag[1], 0u) << "the dispatch spun";
    // Once it finished, both words name it.
    testing::internal::CaptureStderr();
    vk_crumbs_report_hang();
    const std::string after = testing::internal::GetCapturedStderr();
    // The same id now appears as last finished, which shows that the end mark reached the buffer
    // after the release.
    snprintf(want, sizeof want, "vk:   replay passes and dispatches: last finished %u, dispatch", id);
    EXPECT_NE(after.find(want), std::string::npos) << after;

    // The driver memory report sums what the layer reported: the flag
    // buffer's memory among it.
    testing::internal::CaptureStderr();
    vk_memreport_log();
    const std::string mem = testing::internal::GetCapturedStderr();
    EXPECT_NE(mem.find("mem: driver report heap0: "), std::string::npos) << mem;
    EXPECT_NE(mem.find(" memory "), std::string::npos) << mem;
    // Called here because TearDown shuts the device down, and the buffer had to stay allocated for
    // the memory report above.
    s.destroy();
}

}  // namespace
