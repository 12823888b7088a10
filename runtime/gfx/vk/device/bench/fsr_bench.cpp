// FSR 1 at present on the GPU: EASU + RCAS of a 640x360 picture into
// 1920x1080 against the bilinear blit the present makes without it (bound:
// 25 times its GPU time), both timed by timestamps in one command buffer per
// iteration, so that a busy machine moves both alike. Needs a display for
// the device (run under Xvfb with lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "vk_offscreen.h"

namespace {

// The blit and FSR write the same destination from the same source, one after the other, and three
// timestamps separate them. The sums over all iterations become the counters, which are the
// result; wall time also includes recording and waiting.
void BM_FsrAgainstBilinearBlit(benchmark::State& st)
{
    // Both settings are put into the environment before vk_init, so they are already there
    // whenever the device code reads them. The 1 overwrites values inherited from the shell.
    setenv("QELT_UPSCALER", "fsr", 1);
    setenv("QELT_SHARPNESS", "80", 1);
    vk_set_offscreen();
    if (vk_init() != 1)
        rt_fatal("bench: no device");
    VkCtx* c = vk_ctx();
    // Three times larger on each axis, so nine destination pixels are produced for each source
    // pixel.
    const uint32_t sw = 640, sh = 360, dw = 1920, dh = 1080;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {sw, sh, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage src = VK_NULL_HANDLE;
    VmaAllocation src_mem = nullptr;
    VkOffscreen dst;
    if (vmaCreateImage(c->vma, &ii, &ai, &src, &src_mem, nullptr) != VK_SUCCESS ||
        !dst.make(VK_FORMAT_R8G8B8A8_UNORM, dw, dh, 4))
        rt_fatal("bench: images");
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // The middle timestamp ends the blit and starts FSR, so three are enough for two intervals.
    qi.queryCount = 3;
    VkQueryPool qp = VK_NULL_HANDLE;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &qp) != VK_SUCCESS)
        rt_fatal("bench: query pool");
    double tick = c->props.limits.timestampPeriod;
    double fsr_ns = 0, blit_ns = 0;
    // Covers the whole source picture, so both paths scale the same area.
    int crop[4] = {0, 0, (int)sw, (int)sh};
    bool first = true;
    for (auto _ : st) {
        VkCommandBuffer cb = dst.begin();
        vkCmdResetQueryPool(cb, qp, 0, 3);
        // The source is cleared once and keeps its grey for the later iterations. The transition
        // from UNDEFINED must not be repeated, as it would discard that content.
        if (first) {
            VkClearColorValue grey{};
            grey.float32[0] = grey.float32[1] = grey.float32[2] = 0.5f;
            VkImageSubresourceRange rr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vk_test_barrier(cb, src, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT);
            vkCmdClearColorImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &rr);
            first = false;
        }
        // The layout stays the same; the barrier is here for memory alone, so that the first
        // iteration's clear is visible to the blit and to FSR.
        vk_test_barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_READ_BIT);
        // The old content may be discarded each time because the blit covers the whole
        // destination. It is recorded before the first timestamp, so the transition is not charged
        // to the blit.
        vk_test_barrier(cb, dst.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                        VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 0);
        VkImageBlit bl{};
        bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bl.srcOffsets[1] = {(int32_t)sw, (int32_t)sh, 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
        vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bl,
                       VK_FILTER_LINEAR);
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 1);
        // Failure ends the run, since an interval without the FSR passes would report a ratio that
        // looks far too good.
        if (!vk_fsr_record(cb, 0, src, VK_FORMAT_R8G8B8A8_UNORM, (int)sw, (int)sh, crop, dst.img, 0, 0, dw, dh))
            rt_fatal("bench: FSR did not record");
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 2);
        if (!dst.finish_read(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_WRITE_BIT))
            rt_fatal("bench: submission failed");
        uint64_t ts[3] = {};
        // Without a wait flag, unavailable results count as failure here and are never added to
        // the sums.
        if (vkGetQueryPoolResults(c->device, qp, 0, 3, sizeof ts, ts, 8, VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            rt_fatal("bench: timestamps");
        blit_ns += (double)(ts[1] - ts[0]) * tick;
        fsr_ns += (double)(ts[2] - ts[1]) * tick;
    }
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    st.counters["fsr_gpu_ms"] = fsr_ns / n / 1e6;
    st.counters["blit_gpu_ms"] = blit_ns / n / 1e6;
    // Iteration counts cancel out, so the sums are divided directly; a blit time of zero gives 0.
    st.counters["ratio"] = blit_ns > 0 ? fsr_ns / blit_ns : 0.0;
    // Waiting for the device needs every queue to be free of concurrent use, hence the lock. The
    // wait comes first so that nothing released below is still in use by the GPU.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    vk_fsr_release();
    vkDestroyQueryPool(c->device, qp, nullptr);
    dst.drop();
    vmaDestroyImage(c->vma, src, src_mem);
}
BENCHMARK(BM_FsrAgainstBilinearBlit)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
