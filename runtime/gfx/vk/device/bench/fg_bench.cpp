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
#include <time.h>

#include "core/base/host.h"
#include "fg_copy_comp.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "vk_offscreen.h"

namespace {

// The yardstick of the GPU ratios: one compute dispatch that has a source and a destination
// picture bound as storage images. make builds it once, record puts one copy into a command
// buffer, and drop destroys everything made. The handles start null and stay owned by this struct.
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
        // Only the address is stored here; dsl gets its handle in the chain of creations below.
        // That chain runs left to right, so the set layout exists by the time the pipeline layout
        // reads it.
        li.pSetLayouts = &dsl;
        // Sized for exactly one set with its two storage images, so a second allocation from this
        // pool has no room reserved for it.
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
        // Checks the pipeline made just above together with the set, so a null pipe ends the run
        // before anything can be recorded with it.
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
            // The descriptors promise GENERAL, so both pictures must be in that layout whenever
            // record's dispatch runs. A storage image needs no sampler, hence the null handle.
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
        // Rounds up to whole groups of 8 by 8 pixels, so that a remainder at the edge is still
        // covered: 1920x1080 gives 240 by 135 groups.
        vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);
        // Makes the copy's writes finish and become visible before later commands run. It also
        // keeps the work recorded next from overlapping the copy, which would blur the two timed
        // intervals.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
    // The GPU must have finished with the last recorded copy before this is called. The descriptor
    // set is not freed by itself; it goes with its pool.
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

// Three intervals come from each command buffer: copy, whole generation, synthesis alone. They are
// summed over the iterations and reported as counters; the wall time the library prints also
// contains recording, submission and waiting, so the counters are the result to read.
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
    // Storage is what Copy's views need and transfer destination is what the grey clear needs;
    // dropping either makes those uses invalid.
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
    // Used here only for its command buffers and their submission. The small target itself is
    // never drawn to, so its size does not affect the measurement.
    if (!host.make(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 4))
        rt_fatal("bench: command pool");
    Copy copy;
    copy.make(c, img[0], img[1]);
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Four timestamps bound three adjoining intervals; the end of one is the start of the next.
    qi.queryCount = 4;
    VkQueryPool qp = VK_NULL_HANDLE;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &qp) != VK_SUCCESS)
        rt_fatal("bench: query pool");
    // Nanoseconds per timestamp tick, which differs between devices, so raw differences mean
    // nothing until multiplied by it.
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
            // Leaving UNDEFINED discards the contents, so this is done once here and not in the
            // loop. From then on both pictures are kept in GENERAL, as Copy's descriptors and the
            // clear expect.
            vk_test_barrier(cb, i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_WRITE_BIT);
            vkCmdClearColorImage(cb, i, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &rr);
        }
        // The clear must be visible before frame generation reads img[0] in the same command
        // buffer.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        // With no earlier picture to pair with, the expected return is 1. This call supplies the
        // pair's first half, so that even the first timed iteration makes a picture; without it
        // that iteration would end the run at its check for 2.
        if (vk_fg_record(cb, img[0], (int)w, (int)h, nullptr, 1, out, &ow, &oh) != 1)
            rt_fatal("bench: the first picture");
        if (!host.finish_read(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0))
            rt_fatal("bench: submission failed");
    }
    for (auto _ : st) {
        VkCommandBuffer cb = host.begin();
        // Queries have to be reset before they are written again, and the same four are used in
        // each iteration.
        vkCmdResetQueryPool(cb, qp, 0, 4);
        // At this stage mask the timestamp is written only after all earlier commands have
        // completed, so each difference holds the full GPU work recorded between two timestamps
        // and not just its start.
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 0);
        copy.record(cb, w, h);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 1);
        // Anything but 2 means that no picture was made, and the interval would then time less
        // work than the ratio claims; the run ends instead of reporting it.
        if (vk_fg_record(cb, img[0], (int)w, (int)h, nullptr, 1, out, &ow, &oh) != 2)
            rt_fatal("bench: no made picture");
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 2);
        fg_synth_record(cb, 1);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 3);
        if (!host.finish_read(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0))
            rt_fatal("bench: submission failed");
        uint64_t ts[4] = {};
        // No wait flag is given, so results that are not yet available return a code other than
        // success and end the run. The stride of 8 matches one 64-bit value per query.
        if (vkGetQueryPoolResults(c->device, qp, 0, 4, sizeof ts, ts, 8, VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            rt_fatal("bench: timestamps");
        // Ticks to nanoseconds: with a period of 1.0, a difference of 2,000,000 ticks adds
        // 2,000,000 ns, which the counters below show as 2 ms for that iteration.
        copy_ns += (double)(ts[1] - ts[0]) * tick;
        gen_ns += (double)(ts[2] - ts[1]) * tick;
        synth_ns += (double)(ts[3] - ts[2]) * tick;
    }
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    st.counters["generation_gpu_ms"] = gen_ns / n / 1e6;
    st.counters["copy_gpu_ms"] = copy_ns / n / 1e6;
    // The ratio of the sums, not the mean of each iteration's ratio, so longer iterations weigh
    // more. A copy time of zero reports 0 instead of dividing by it.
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

// ---- the present thread's CPU for one generation ------------------------------------

uint64_t thread_cpu_ns()
{
    // Counts only the time this thread runs, so time blocked on a fence does not enter the CPU
    // comparison. The result is one number of nanoseconds: 3 s and 5 ns become 3,000,000,005.
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// Installed in vk_fg_mult_seam by the CPU benchmark to fix the answer at 2, so that each
// vk_fg_frame call after the first is expected to return 2 and the work per round stays constant.
int two_pictures(int* fallback)
{
    *fallback = 2;
    return 2;
}

// The same work recorded by hand with the Vulkan calls themselves, on the
// objects frame generation made: the wait for the slot's fence, the read of
// the GPU time its last generation measured (the plain way: that slot's two
// timestamps, in a pool of its own), the input blit between global barriers,
// the current picture's three luminance passes, the six flow passes, one
// synthesis, the two timestamps, the submit.
struct ByHand {
    VkCommandPool pool = VK_NULL_HANDLE;
    // One command buffer, one fence and two queries belong to each of four slots, so up to four
    // generations can be in flight before the producer has to wait.
    VkCommandBuffer cb[4] = {};
    VkFence fence[4] = {};
    VkQueryPool qp = VK_NULL_HANDLE;
    // Generations started so far. It picks the slot and also tells whether that slot has an
    // earlier result to read.
    unsigned n = 0;
    // Holds raw timestamp ticks while running; the benchmark multiplies the sum by fg_state.ts_ns
    // when it reports it.
    double gpu_ns = 0;
    uint64_t read_cpu_ns = 0;   // the CPU of the timestamp reads alone

    void make(VkCtx* c)
    {
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets generation reset one slot's command buffer alone while the other slots may still be
        // executing.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 4;
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signaled, so the first wait on each slot returns at once although nothing has
        // been submitted with its fence.
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (vkCreateCommandPool(c->device, &pi, nullptr, &pool) != VK_SUCCESS)
            rt_fatal("bench: pool");
        ai.commandPool = pool;
        if (vkAllocateCommandBuffers(c->device, &ai, cb) != VK_SUCCESS)
            rt_fatal("bench: command buffers");
        for (VkFence& f : fence)
            if (vkCreateFence(c->device, &fi, nullptr, &f) != VK_SUCCESS)
                rt_fatal("bench: fences");
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        // Two queries for each of the four slots: slot 0 uses 0 and 1, slot 3 uses 6 and 7.
        qi.queryCount = 8;
        if (vkCreateQueryPool(c->device, &qi, nullptr, &qp) != VK_SUCCESS)
            rt_fatal("bench: query pool");
    }
    // A global memory barrier without layout changes. That is enough because the passes and the
    // blit use their images in GENERAL throughout.
    void barrier(VkCommandBuffer b)
    {
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdPipelineBarrier2(b, &di);
    }
    // Binds up to three sampled inputs and one storage output, pushes 16 bytes of constants and
    // dispatches over w by h. y and z may be null; x and out may not. The closing barrier lets the
    // next pass sample what this one wrote, so passes can simply be listed in order.
    void pass(VkCommandBuffer b, VkPipeline p, const FgImg* x, const FgImg* y, const FgImg* z, const FgImg* out,
              const void* pc, unsigned w, unsigned h)
    {
        FgState& F = fg_state;
        vkCmdBindPipeline(b, VK_PIPELINE_BIND_POINT_COMPUTE, p);
        // A missing input is replaced by x, so that all three sampler bindings hold a valid view
        // even for passes that take one picture.
        VkDescriptorImageInfo ii[4] = {{F.sampler, x->view, VK_IMAGE_LAYOUT_GENERAL},
                                       {F.sampler, (y ? y : x)->view, VK_IMAGE_LAYOUT_GENERAL},
                                       {F.sampler, (z ? z : x)->view, VK_IMAGE_LAYOUT_GENERAL},
                                       {VK_NULL_HANDLE, out->view, VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet wr[4]{};
        for (int i = 0; i < 4; i++) {
            wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            wr[i].dstBinding = (uint32_t)i;
            wr[i].descriptorCount = 1;
            wr[i].descriptorType = i < 3 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            wr[i].pImageInfo = &ii[i];
        }
        // The writes go directly into the command buffer, which is why dstSet is left null and no
        // descriptor pool exists here.
        F.push(b, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 4, wr);
        // Always reads 16 bytes from pc, so each constant array passed in must have four 4-byte
        // elements, ints or floats.
        vkCmdPushConstants(b, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, pc);
        vkCmdDispatch(b, (w + 7) / 8, (h + 7) / 8, 1);
        barrier(b);
    }
    // Needs fg_state already set up by vk_fg_frame, since the pipelines, sampler and images are
    // borrowed from there. It returns after the submit without waiting for the GPU; the wait falls
    // to the call that reuses the slot four generations later.
    void generation(VkCtx* c, VkImage src, int w, int h)
    {
        FgState& F = fg_state;
        // Slots go round in turn: the fifth call sees n as 4, takes slot 0 again and leaves n at
        // 5.
        int slot = (int)(n++ % 4);
        vkWaitForFences(c->device, 1, &fence[slot], VK_TRUE, 5000000000ull);
        uint64_t t[2] = {}, r0 = thread_cpu_ns();
        // n is already incremented, so the first four calls skip the read because their slots hold
        // no result yet. Of 200 calls, 196 therefore add to gpu_ns.
        if (n > 4 && vkGetQueryPoolResults(c->device, qp, (uint32_t)slot * 2, 2, sizeof t, t, sizeof t[0],
                                           VK_QUERY_RESULT_64_BIT) == VK_SUCCESS)
            gpu_ns += (double)(t[1] - t[0]);
        read_cpu_ns += thread_cpu_ns() - r0;
        VkCommandBuffer b = cb[slot];
        vkResetCommandBuffer(b, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(b, &bi);
        vkCmdResetQueryPool(b, qp, (uint32_t)slot * 2, 2);
        vkCmdWriteTimestamp2(b, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, qp, (uint32_t)slot * 2);
        barrier(b);
        VkImageBlit bl{};
        bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bl.srcOffsets[1] = {w, h, 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[1] = {w, h, 1};
        // Source and destination have the same size, so this is a plain copy in blit form. It
        // writes made[2], which none of the passes below reads; they work on the pictures frame
        // generation left in pic.
        vkCmdBlitImage(b, src, VK_IMAGE_LAYOUT_GENERAL, F.made[2].img, VK_IMAGE_LAYOUT_GENERAL, 1, &bl,
                       VK_FILTER_NEAREST);
        barrier(b);
        // The flow grid has one cell per 16 pixels, rounded up: 320x180 gives 20 by 12, and the
        // coarse passes run on half of that, 10 by 6.
        unsigned uw = (unsigned)w, uh = (unsigned)h, gw = (uw + 15) / 16, gh = (uh + 15) / 16;
        const int first[4] = {1, 1, 0, 0}, next[4] = {0, 4, 0, 0};
        const float l = F.lambda, be = F.bias;
        const float co[4] = {16, l, be, 0}, fi[4] = {4, l, be, 0}, fu[4] = {1, l, be, 0}, sy[4] = {0.5f, 0, 0, 0};
        // Each luminance pass reads the level the one before it wrote, so their order is fixed.
        // Only index 0 is rebuilt; the flow passes take index 1 as it stands.
        pass(b, F.luma, &F.pic[0], nullptr, nullptr, &F.lf[0], first, uw, uh);
        pass(b, F.luma, &F.lf[0], nullptr, nullptr, &F.lq[0], next, (uw + 3) / 4, (uh + 3) / 4);
        pass(b, F.luma, &F.lq[0], nullptr, nullptr, &F.le[0], next, gw, gh);
        // From here each flow result passes through a median into the next image of fl, and the
        // next finer search starts from the filtered one: fl[1] feeds the fine pass, fl[3] the
        // full pass and fl[5] the synthesis. No pass writes an image it reads.
        pass(b, F.coarse, &F.le[1], &F.le[0], nullptr, &F.fl[0], co, (gw + 1) / 2, (gh + 1) / 2);
        pass(b, F.median, &F.fl[0], nullptr, nullptr, &F.fl[1], next, (gw + 1) / 2, (gh + 1) / 2);
        pass(b, F.fine, &F.lq[1], &F.lq[0], &F.fl[1], &F.fl[2], fi, gw, gh);
        pass(b, F.median, &F.fl[2], nullptr, nullptr, &F.fl[3], next, gw, gh);
        pass(b, F.full, &F.lf[1], &F.lf[0], &F.fl[3], &F.fl[4], fu, gw, gh);
        pass(b, F.median, &F.fl[4], nullptr, nullptr, &F.fl[5], next, gw, gh);
        pass(b, F.synth, &F.pic[1], &F.pic[0], &F.fl[5], &F.made[1], sy, uw, uh);
        vkCmdWriteTimestamp2(b, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, qp, (uint32_t)slot * 2 + 1);
        vkEndCommandBuffer(b);
        // A fence must be unsignaled when it is submitted, so it is reset only after the wait
        // above and just before the submit.
        vkResetFences(c->device, 1, &fence[slot]);
        VkCommandBufferSubmitInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = b;
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        // Vulkan requires access to a queue to be serialized by the caller, and this lock guards
        // the submit against other users of the same queue.
        vk_queue_lock();
        VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, fence[slot]);
        vk_queue_unlock();
        if (r != VK_SUCCESS)
            rt_fatal("bench: submit");
    }
    void drop(VkCtx* c)
    {
        // Objects in use by the GPU may not be destroyed, so all slots are waited for. Slots that
        // were never used do not block, as their fences are still signaled from make.
        vkWaitForFences(c->device, 4, fence, VK_TRUE, UINT64_MAX);
        for (VkFence f : fence)
            vkDestroyFence(c->device, f, nullptr);
        vkDestroyCommandPool(c->device, pool, nullptr);
        vkDestroyQueryPool(c->device, qp, nullptr);
    }
};

// vk_fg_frame's CPU on the present thread for one generation with one made
// picture (320x180, so that the GPU keeps up) against the same dispatches
// recorded and submitted by hand (bound: 1.5 times), by the thread's CPU
// time, alternating, 200 of each.
void BM_FrameCpuAgainstTheSameDispatchesByHand(benchmark::State& st)
{
    vk_set_offscreen();
    if (vk_init() != 1)
        rt_fatal("bench: no device");
    VkCtx* c = vk_ctx();
    const int w = 320, h = 180;
    VkOffscreen src;
    if (!src.make(VK_FORMAT_R8G8B8A8_UNORM, w, h, 4))
        rt_fatal("bench: source");
    {
        VkCommandBuffer cb = src.begin();
        vk_test_barrier(cb, src.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_READ_BIT);
        if (!src.finish_read(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0))
            rt_fatal("bench: source layout");
    }
    // Has to be in place before the first vk_fg_frame call and is cleared again at the end, so
    // that the override does not outlive this benchmark.
    vk_fg_mult_seam = two_pictures;
    VkImage out[8];
    int ow, oh;
    uint64_t step, at = 1000000000ull;
    // The set-up and the first picture of the pair.
    if (vk_fg_frame(src.img, w, h, nullptr, at, out, &ow, &oh, &step) != 1 || !fg_state.qp)
        rt_fatal("bench: frame generation did not start");
    ByHand hand;
    hand.make(c);
    double fg_ns = 0, hand_ns = 0;
    const int kRounds = 200;
    for (auto _ : st) {
        for (int i = 0; i < kRounds; i++) {
            // Advances the time passed in by one 60 Hz frame in nanoseconds, independent of how
            // fast the loop really runs.
            at += 16666667;
            uint64_t t0 = thread_cpu_ns();
            if (vk_fg_frame(src.img, w, h, nullptr, at, out, &ow, &oh, &step) != 2)
                rt_fatal("bench: no made picture");
            // One reading ends the first measurement and starts the second, so nothing between the
            // two goes uncounted.
            uint64_t t1 = thread_cpu_ns();
            hand.generation(c, src.img, w, h);
            uint64_t t2 = thread_cpu_ns();
            fg_ns += (double)(t1 - t0);
            hand_ns += (double)(t2 - t1);
        }
    }
    double n = (double)st.iterations() * kRounds;
    st.counters["fg_frame_cpu_us"] = fg_ns / n / 1e3;
    st.counters["by_hand_cpu_us"] = hand_ns / n / 1e3;
    st.counters["ratio"] = hand_ns > 0 ? fg_ns / hand_ns : 0.0;
    // The same without the hand's timestamp reads: frame generation reads its
    // in batches, so this is the ratio of the rest of the work.
    const double rest_ns = hand_ns - (double)hand.read_cpu_ns;
    st.counters["by_hand_read_cpu_us"] = (double)hand.read_cpu_ns / n / 1e3;
    st.counters["ratio_without_reads"] = rest_ns > 0 ? fg_ns / rest_ns : 0.0;
    // The first four generations read no timestamps, so the sum is divided by n - 4: 196 for one
    // iteration of 200 rounds.
    st.counters["by_hand_gpu_ms"] = hand.gpu_ns * fg_state.ts_ns / 1e6 / (n > 4 ? n - 4 : 1);
    // Comes before vk_fg_release because the last hand-made submissions may still be using frame
    // generation's pipelines and images; drop waits for them.
    hand.drop(c);
    vk_fg_release();
    vk_fg_mult_seam = nullptr;
    src.drop();
}
BENCHMARK(BM_FrameCpuAgainstTheSameDispatchesByHand)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
