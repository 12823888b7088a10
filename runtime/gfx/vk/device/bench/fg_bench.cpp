// The own frame generation on the GPU: one generation with one made picture
// of a 1920x1080 game picture (the input copy, both luminance pyramids'
// current level, the six flow passes, the synthesis) against a compute copy
// of the same picture (bound: 80 times its GPU time), and the synthesis pass
// of one picture alone, recorded again after it over the same pair and flow
// (bound: 35 times the copy), all timed by timestamps in one command buffer
// per iteration, so that a busy machine moves them alike. Needs the device
// of test.sh (lavapipe).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include "core/base/host.h"
#include "fg_copy_comp.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "vk_offscreen.h"

namespace {

struct Copy {
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkImageView views[2] = {};

    void make(VkCtx* c, VkImage src, VkImage dst)
    {
        VkDescriptorSetLayoutBinding b[2]{};
        for (uint32_t i = 0; i < 2; i++)
            b[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        di.bindingCount = 2;
        di.pBindings = b;
        VkPipelineLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.setLayoutCount = 1;
        li.pSetLayouts = &dsl;
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &ps;
        if (vkCreateDescriptorSetLayout(c->device, &di, nullptr, &dsl) != VK_SUCCESS ||
            vkCreatePipelineLayout(c->device, &li, nullptr, &layout) != VK_SUCCESS ||
            vkCreateDescriptorPool(c->device, &pi, nullptr, &pool) != VK_SUCCESS)
            rt_fatal("bench: copy layouts");
        pipe = vk_compute_pipeline(c->device, layout, fg_copy_comp, sizeof fg_copy_comp);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &dsl;
        if (!pipe || vkAllocateDescriptorSets(c->device, &ai, &set) != VK_SUCCESS)
            rt_fatal("bench: copy pipeline");
        VkImage imgs[2] = {src, dst};
        VkDescriptorImageInfo ii[2]{};
        VkWriteDescriptorSet wr[2]{};
        for (int i = 0; i < 2; i++) {
            VkImageViewCreateInfo vi{};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = imgs[i];
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = VK_FORMAT_R8G8B8A8_UNORM;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            if (vkCreateImageView(c->device, &vi, nullptr, &views[i]) != VK_SUCCESS)
                rt_fatal("bench: views");
            ii[i] = {VK_NULL_HANDLE, views[i], VK_IMAGE_LAYOUT_GENERAL};
            wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            wr[i].dstSet = set;
            wr[i].dstBinding = (uint32_t)i;
            wr[i].descriptorCount = 1;
            wr[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            wr[i].pImageInfo = &ii[i];
        }
        vkUpdateDescriptorSets(c->device, 2, wr, 0, nullptr);
    }
    void record(VkCommandBuffer cb, uint32_t w, uint32_t h)
    {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
    void drop(VkCtx* c)
    {
        for (VkImageView v : views)
            vkDestroyImageView(c->device, v, nullptr);
        vkDestroyPipeline(c->device, pipe, nullptr);
        vkDestroyDescriptorPool(c->device, pool, nullptr);
        vkDestroyPipelineLayout(c->device, layout, nullptr);
        vkDestroyDescriptorSetLayout(c->device, dsl, nullptr);
    }
};

void BM_GenerationAgainstComputeCopy(benchmark::State& st)
{
    vk_set_offscreen();
    if (vk_init() != 1)
        rt_fatal("bench: no device");
    VkCtx* c = vk_ctx();
    const uint32_t w = 1920, h = 1080;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img[2] = {};
    VmaAllocation mem[2] = {};
    for (int i = 0; i < 2; i++)
        if (vmaCreateImage(c->vma, &ii, &ai, &img[i], &mem[i], nullptr) != VK_SUCCESS)
            rt_fatal("bench: images");
    VkOffscreen host;
    if (!host.make(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 4))
        rt_fatal("bench: command pool");
    Copy copy;
    copy.make(c, img[0], img[1]);
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 4;
    VkQueryPool qp = VK_NULL_HANDLE;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &qp) != VK_SUCCESS)
        rt_fatal("bench: query pool");
    double tick = c->props.limits.timestampPeriod;
    double gen_ns = 0, copy_ns = 0, synth_ns = 0;
    VkImage out[4];
    int ow, oh;
    // The pictures' first layouts and contents, and the pair's first picture.
    {
        VkCommandBuffer cb = host.begin();
        VkClearColorValue grey{};
        grey.float32[0] = grey.float32[1] = grey.float32[2] = 0.5f;
        VkImageSubresourceRange rr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (VkImage i : img) {
            vk_test_barrier(cb, i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_WRITE_BIT);
            vkCmdClearColorImage(cb, i, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &rr);
        }
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        if (vk_fg_record(cb, img[0], (int)w, (int)h, nullptr, 1, out, &ow, &oh) != 1)
            rt_fatal("bench: the first picture");
        if (!host.finish_read(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0))
            rt_fatal("bench: submission failed");
    }
    for (auto _ : st) {
        VkCommandBuffer cb = host.begin();
        vkCmdResetQueryPool(cb, qp, 0, 4);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 0);
        copy.record(cb, w, h);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 1);
        if (vk_fg_record(cb, img[0], (int)w, (int)h, nullptr, 1, out, &ow, &oh) != 2)
            rt_fatal("bench: no made picture");
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 2);
        fg_synth_record(cb, 1);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 3);
        if (!host.finish_read(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0))
            rt_fatal("bench: submission failed");
        uint64_t ts[4] = {};
        if (vkGetQueryPoolResults(c->device, qp, 0, 4, sizeof ts, ts, 8, VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            rt_fatal("bench: timestamps");
        copy_ns += (double)(ts[1] - ts[0]) * tick;
        gen_ns += (double)(ts[2] - ts[1]) * tick;
        synth_ns += (double)(ts[3] - ts[2]) * tick;
    }
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    st.counters["generation_gpu_ms"] = gen_ns / n / 1e6;
    st.counters["copy_gpu_ms"] = copy_ns / n / 1e6;
    st.counters["ratio"] = copy_ns > 0 ? gen_ns / copy_ns : 0.0;
    st.counters["synthesis_gpu_ms"] = synth_ns / n / 1e6;
    st.counters["synthesis_ratio"] = copy_ns > 0 ? synth_ns / copy_ns : 0.0;
    vk_fg_release();
    vkDestroyQueryPool(c->device, qp, nullptr);
    copy.drop(c);
    host.drop();
    for (int i = 0; i < 2; i++)
        vmaDestroyImage(c->vma, img[i], mem[i]);
}
BENCHMARK(BM_GenerationAgainstComputeCopy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
