// The temporal upscaler's motion-vector pass and CAS on a 1280 x 720 picture
// against a compute copy of the same picture (bound: each at most 12 times
// the copy's GPU time), all three timed by timestamps in one command buffer
// per iteration, so that a busy machine moves them alike. Needs a display for
// the device (run under Xvfb with lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "tmp_copy_comp.h"
#include "vk_mem_alloc.h"

namespace {

// Every image, the copy's dispatch and the arguments of both temporal passes take their size from
// here, so the three timed intervals cover the same number of pixels.
constexpr uint32_t W = 1280, H = 720;

// Plain handles with no destructor: copying an Image copies the handles, not the picture, so drop
// must be called exactly once per picture made.
struct Image {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};

// Makes a device image of W by H with one mip level and one layer, plus a view of the whole of it.
// The layout is still undefined on return, so to_general has to be recorded before the first use.
// Any failure ends the program through rt_fatal, so callers don't check the result.
Image make(VkFormat f, VkImageUsageFlags usage, VkImageAspectFlags aspect)
{
    VkCtx* c = vk_ctx();
    Image i;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {W, H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Sampling and transfer destination are added to whatever the caller asks for: the transfer
    // bit is what allows the colour and depth pictures to be filled by clear commands instead of
    // by drawing.
    ii.usage = usage | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    if (vmaCreateImage(c->vma, &ii, &ai, &i.img, &i.mem, nullptr) != VK_SUCCESS)
        rt_fatal("bench: image");
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = i.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(c->device, &vi, nullptr, &i.view) != VK_SUCCESS)
        rt_fatal("bench: view");
    return i;
}

// The GPU must be done with the image. The view goes first because it refers to the image.
void drop(Image& i)
{
    VkCtx* c = vk_ctx();
    vkDestroyImageView(c->device, i.view, nullptr);
    vmaDestroyImage(c->vma, i.img, i.mem);
}

// Starting from the undefined layout lets the driver discard the contents, so this may run only
// before the clears, never between iterations. The source access mask stays zero as there are no
// earlier writes to keep. In the general layout an image can be cleared, sampled and written as
// storage without further transitions.
void to_general(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

// A global memory barrier rather than one per image: all earlier writes become visible to all
// later reads and writes, whichever picture they touch. No layout changes here.
void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    m.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &m, 0,
                         nullptr, 0, nullptr);
}

// The copy: its own push-descriptor layout (a sampled source, a storage
// destination) and pipeline.
struct Copy {
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    // An extension entry point, fetched from the device; it is null where the extension isn't
    // enabled, which make treats as fatal.
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;

    void make()
    {
        VkCtx* c = vk_ctx();
        push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
        VkDescriptorSetLayoutBinding b[2]{};
        b[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        b[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        li.bindingCount = 2;
        li.pBindings = b;
        // 16 bytes hold the four floats that record pushes; the two sizes must change together.
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pi.setLayoutCount = 1;
        pi.pSetLayouts = &dsl;
        pi.pushConstantRangeCount = 1;
        pi.pPushConstantRanges = &pr;
        // The filters are left at zero, which is nearest, so the source is read without blending
        // texels.
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // The order of this chain matters: pi points at dsl, which is filled by the first create
        // call and read by the second. The || operator evaluates left to right and stops at the
        // first failure.
        if (!push || vkCreateDescriptorSetLayout(c->device, &li, nullptr, &dsl) != VK_SUCCESS ||
            vkCreatePipelineLayout(c->device, &pi, nullptr, &pl) != VK_SUCCESS ||
            vkCreateSampler(c->device, &si, nullptr, &sampler) != VK_SUCCESS)
            rt_fatal("bench: the copy's layout");
        pipe = vk_compute_pipeline(c->device, pl, tmp_copy_comp, sizeof tmp_copy_comp);
        if (!pipe)
            rt_fatal("bench: the copy's pipeline");
    }
    // Records one copy from src to dst, both in the general layout. Descriptors are pushed
    // straight into the command buffer, so there is no set to allocate or keep alive. It records
    // no barrier; the caller puts one on either side.
    void record(VkCommandBuffer cb, VkImageView src, VkImageView dst)
    {
        VkDescriptorImageInfo ii[2] = {{sampler, src, VK_IMAGE_LAYOUT_GENERAL},
                                       {VK_NULL_HANDLE, dst, VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet w[2]{};
        for (uint32_t i = 0; i < 2; i++) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = i ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[i].pImageInfo = &ii[i];
        }
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        push(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 2, w);
        float size[4] = {(float)W, (float)H, 0, 0};
        vkCmdPushConstants(cb, pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof size, size);
        // One group per 8 by 8 block, rounded up so that a partial block at the edge is still
        // covered: 1280 by 720 gives 160 by 90 groups.
        vkCmdDispatch(cb, (W + 7) / 8, (H + 7) / 8, 1);
    }
    void drop()
    {
        VkDevice d = vk_ctx()->device;
        vkDestroyPipeline(d, pipe, nullptr);
        vkDestroySampler(d, sampler, nullptr);
        vkDestroyPipelineLayout(d, pl, nullptr);
        vkDestroyDescriptorSetLayout(d, dsl, nullptr);
    }
};

// Sets up the device, pictures and copy once, then records, submits and waits for one command
// buffer per iteration. GPU times are summed from four timestamps and turned into averages and
// ratios after the loop; the library's own time also includes recording and waiting.
void BM_TemporalPassesAgainstAComputeCopy(benchmark::State& st)
{
    // The environment is changed before vk_init so that it is in place when the device is brought
    // up.
    unsetenv("QELT_VK_VALIDATION");
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    if (vk_init() != 1)
        rt_fatal("bench: no device");
    if (!vk_tmp_res_ready())
        rt_fatal("bench: the temporal passes could not be set up");
    VkCtx* c = vk_ctx();
    Image color = make(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    Image depth = make(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    Image mv = make(VK_FORMAT_R16G16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    Image z = make(VK_FORMAT_R32_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    Image out = make(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    Copy copy;
    copy.make();
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Needed because the single command buffer is reset and recorded again in each iteration.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 4;
    VkQueryPool qp = VK_NULL_HANDLE;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateCommandPool(c->device, &pci, nullptr, &pool) != VK_SUCCESS ||
        vkCreateQueryPool(c->device, &qi, nullptr, &qp) != VK_SUCCESS ||
        vkCreateFence(c->device, &fi, nullptr, &fence) != VK_SUCCESS)
        rt_fatal("bench: pool");
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(c->device, &cai, &cb);
    // A camera that moved a little: every pixel reprojects somewhere.
    VkTmpMvArgs a{};
    // Indices 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix, giving the identity before one
    // element is offset.
    for (int i = 0; i < 4; i++)
        a.R[5 * i] = 1.0;
    a.R[3] = 0.01;
    a.w = W, a.h = H;
    a.k = 0.22f;
    a.kz = vk_tmp_kart_depth(0.1f, 1000.0f);
    a.near_z = 0.1f, a.far_z = 1000.0f;
    // Nanoseconds per timestamp tick: with a period of 10, a difference of 1000 ticks is 10,000
    // ns.
    double tick = c->props.limits.timestampPeriod;
    double copy_ns = 0, mv_ns = 0, cas_ns = 0;
    bool first = true;
    for (auto _ : st) {
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        // Queries must be reset before they are written again.
        vkCmdResetQueryPool(cb, qp, 0, 4);
        // Done once only, since another transition from the undefined layout could lose the
        // cleared pictures. Later iterations reuse the same grey colour and 0.7 depth.
        if (first) {
            for (Image* i : {&color, &mv, &z, &out})
                to_general(cb, i->img, VK_IMAGE_ASPECT_COLOR_BIT);
            to_general(cb, depth.img, VK_IMAGE_ASPECT_DEPTH_BIT);
            VkClearColorValue grey{};
            grey.float32[0] = grey.float32[1] = grey.float32[2] = 0.5f;
            VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, color.img, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &cr);
            VkClearDepthStencilValue dv{0.7f, 0};
            VkImageSubresourceRange dr{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
            vkCmdClearDepthStencilImage(cb, depth.img, VK_IMAGE_LAYOUT_GENERAL, &dv, 1, &dr);
            first = false;
        }
        // Placed before the first timestamp so that the first iteration's clears finish ahead of
        // the copy and aren't counted in its time.
        full_barrier(cb);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, qp, 0);
        copy.record(cb, color.view, out.view);
        // Inside the copy's interval, and also what orders the copy's writes to out before CAS
        // writes the same image.
        full_barrier(cb);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, qp, 1);
        vk_tmp_mv_record(cb, depth.view, color.view, color.view, depth.view, mv.view, z.view, a);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, qp, 2);
        if (!vk_tmp_cas_record(cb, color.view, out.view, W, H, 0.5f))
            rt_fatal("bench: CAS could not be set up");
        full_barrier(cb);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, qp, 3);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan requires access to a queue to be externally synchronised. The lock covers just
        // the submission, not the wait for the fence.
        vk_queue_lock();
        VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        if (r != VK_SUCCESS || vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
            rt_fatal("bench: submission failed");
        vkResetFences(c->device, 1, &fence);
        uint64_t ts[4] = {};
        // The fence has signalled, so all four results are available and no wait flag is needed.
        // The stride of 8 matches the 64-bit results.
        if (vkGetQueryPoolResults(c->device, qp, 0, 4, sizeof ts, ts, 8, VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            rt_fatal("bench: timestamps");
        copy_ns += (double)(ts[1] - ts[0]) * tick;
        mv_ns += (double)(ts[2] - ts[1]) * tick;
        cas_ns += (double)(ts[3] - ts[2]) * tick;
        vkResetCommandBuffer(cb, 0);
    }
    // Guards the divisions below against a run with no iterations.
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    // Summed nanoseconds to average milliseconds: 40,000,000 ns over 20 iterations is 2 ms.
    st.counters["copy_gpu_ms"] = copy_ns / n / 1e6;
    st.counters["mv_gpu_ms"] = mv_ns / n / 1e6;
    st.counters["cas_gpu_ms"] = cas_ns / n / 1e6;
    // The iteration count cancels out, so the sums are divided directly: 9 ms against a copy of 2
    // ms gives 4.5. A zero copy time reports 0 instead of dividing by it.
    st.counters["mv_ratio"] = copy_ns > 0 ? mv_ns / copy_ns : 0.0;
    st.counters["cas_ratio"] = copy_ns > 0 ? cas_ns / copy_ns : 0.0;
    // Waiting for the device to go idle counts as access to its queues, hence the lock. Everything
    // destroyed below relies on this wait.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyQueryPool(c->device, qp, nullptr);
    // Frees the command buffer along with the pool.
    vkDestroyCommandPool(c->device, pool, nullptr);
    copy.drop();
    for (Image* i : {&color, &depth, &mv, &z, &out})
        drop(*i);
    vk_tmp_res_shutdown();
}
// The fixed count replaces the library's own choice of iterations, so the averages are always
// taken over 20 submissions.
BENCHMARK(BM_TemporalPassesAgainstAComputeCopy)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
