// The maximally reconverging module on the real device (lavapipe on the Xvfb
// display of test.sh): SPIRV-Tools 2023.1 does not know the execution mode, so
// the driver that offers the feature, and the validation layer of test.sh, are
// the judges of the words.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "subgroup.h"

namespace {

// Hands a compute module rewritten by spirv_reconverge to a real driver and expects a pipeline
// with no new validation errors. The fixture asks for validation before the test body starts
// Vulkan; the body then stores the context's device in dev, build fills the other handles one by
// one, and TearDown destroys them before shutting Vulkan down. While dev is null there is nothing
// to destroy, which covers a skipped test or a failed start.
struct ReconvergeDevice : ::testing::Test {
    VkDevice dev = VK_NULL_HANDLE;
    VkShaderModule mod = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
    }
    void TearDown() override
    {
        if (dev) {
            // Destroying a null handle does nothing in Vulkan, so this also cleans up after a
            // build that stopped halfway.
            vkDestroyPipeline(dev, pipe, nullptr);
            vkDestroyPipelineLayout(dev, layout, nullptr);
            vkDestroyDescriptorSetLayout(dev, dsl, nullptr);
            vkDestroyShaderModule(dev, mod, nullptr);
        }
        vk_shutdown();
    }
    // A compute pipeline of the module: 0 when it was made.
    VkResult build(const uint32_t* w, size_t n)
    {
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // n counts 32-bit words, but Vulkan wants the size in bytes.
        mi.codeSize = n * 4;
        mi.pCode = w;
        VkResult r = vkCreateShaderModule(dev, &mi, nullptr, &mod);
        if (r != VK_SUCCESS)
            return r;
        VkDescriptorSetLayoutBinding b{};
        b.binding = 0;
        b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        VkDescriptorSetLayoutCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        di.bindingCount = 1;
        di.pBindings = &b;
        // Each handle goes straight into its member, so an early return leaves what was already
        // made to TearDown.
        if ((r = vkCreateDescriptorSetLayout(dev, &di, nullptr, &dsl)) != VK_SUCCESS)
            return r;
        VkPipelineLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.setLayoutCount = 1;
        li.pSetLayouts = &dsl;
        if ((r = vkCreatePipelineLayout(dev, &li, nullptr, &layout)) != VK_SUCCESS)
            return r;
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = mod;
        ci.stage.pName = "main";
        ci.layout = layout;
        return vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe);
    }
};

TEST_F(ReconvergeDevice, LavapipeBuildsTheComputePipeline)
{
    ASSERT_EQ(vk_init(), 1);
    VkCtx* c = vk_ctx();
    dev = c->device;
    ASSERT_EQ(c->has_maximal_reconvergence, 1) << "lavapipe offers VK_KHR_shader_maximal_reconvergence";
    // Taken before the build so that only errors raised from here on fail the test.
    long errors = vk_validation_errors_total();

    size_t n = 0;
    uint32_t* w = spirv_reconverge(subgroup, sizeof subgroup / 4, &n);
    ASSERT_NE(w, nullptr);
    // Both lengths are in words: the rewritten module is exactly 12 words longer than its input.
    EXPECT_EQ(n, sizeof subgroup / 4 + 12);
    EXPECT_EQ(build(w, n), VK_SUCCESS);
    // The caller owns the returned words; Vulkan does not need them once the module has been
    // created.
    free(w);
    EXPECT_EQ(vk_validation_errors_total(), errors);
}

}  // namespace
