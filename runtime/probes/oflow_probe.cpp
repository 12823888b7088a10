// "--probe-oflow": the hardware optical flow on two synthetic 256x128 grey
// pictures, the second moved (+4, -2): the flow from it back to the first
// must be (-4, +2) within 1 px for 95 % of the vectors inside a 16 px border,
// without a validation error. A device without an optical-flow queue fails
// at its first check.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

constexpr uint32_t W = 256, H = 128;
// Two pictures of 256 * 128 * 4 = 131072 bytes fill the buffer up to kFlowAt. The 131072 bytes
// after it hold the vectors, enough for one 4-byte vector per pixel.
constexpr VkDeviceSize kFlowAt = 262144, kStaging = 393216;

// Returns 1 from the enclosing function, so it fits only where 1 means failure. The do/while makes
// it a single statement, which lets it stand under an if without braces.
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            printf("probe-oflow: FAILED line %d: %s\n", __LINE__, #cond);    \
            return 1;                                                        \
        }                                                                    \
    } while (0)

// The amplitudes add up to 116, so v stays between 12 and 244 and the mask never wraps. The
// formula is defined for any coordinate, negative ones too, so the moved picture needs no special
// case at its edges. Waves in several directions give the matcher detail along both axes.
uint8_t grey(double x, double y)
{
    double v = 128 + 35 * sin(0.13 * x + 0.031 * y) + 33 * cos(0.19 * y + 0.017 * x) +
               28 * sin(0.071 * x - 0.11 * y) + 20 * cos(0.23 * x + 0.29 * y);
    return (uint8_t)((int)v & 255);
}

// Ends the command buffer, submits it to the graphics queue and blocks until the fence signals,
// for at most 5 seconds. Returns 0 on any failure. With a null semaphore the wait count is 0 and
// value is ignored.
int submit_wait(VkCtx* c, VkCommandBuffer cb, VkFence fence, VkSemaphore wait, uint64_t value)
{
    if (vkEndCommandBuffer(cb) != VK_SUCCESS)
        return 0;
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSemaphoreSubmitInfo w{};
    w.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    w.semaphore = wait;
    w.value = value;
    w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 s{};
    s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    s.waitSemaphoreInfoCount = wait ? 1 : 0;
    s.pWaitSemaphoreInfos = &w;
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &cbi;
    // Vulkan requires access to a queue to be serialised by the caller. The lock covers only the
    // submit, so the fence wait below does not hold up other users of the queue.
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &s, fence);
    vk_queue_unlock();
    // A failed submit skips the wait, since its fence would never signal.
    return r == VK_SUCCESS && vkWaitForFences(c->device, 1, &fence, VK_TRUE, 5000000000ull) == VK_SUCCESS;
}

}  // namespace

// Judges row-major vectors, one for every grid x grid pixels, against (-4, +2). It touches no
// Vulkan state, so it can run on any array of wblocks * hblocks words.
ProbeOflowVerdict probe_oflow_verdict(const uint32_t* vectors, uint32_t wblocks, uint32_t hblocks, uint32_t grid)
{
    ProbeOflowVerdict v{};
    double sum = 0;
    for (uint32_t j = 0; j < hblocks; j++)
        for (uint32_t i = 0; i < wblocks; i++) {
            uint64_t x = (uint64_t)i * grid, y = (uint64_t)j * grid;
            // The test uses the block's top left pixel. With grid 4, columns 4 to 59 and rows 4 to
            // 27 count: 56 * 24 = 1344 vectors, of which 1277 must be good.
            if (x < 16 || x >= W - 16 || y < 16 || y >= H - 16)
                continue;
            // x is in the low half and y in the high half, both signed with 5 fraction bits. The
            // ideal vector is x = -128 and y = 64, packed as 0x0040ff80.
            uint32_t p = vectors[(size_t)j * wblocks + i];
            double vx = (int16_t)(p & 0xffff) / 32.0, vy = (int16_t)(p >> 16) / 32.0;
            double ex = fabs(vx + 4), ey = fabs(vy - 2);
            // The error is the larger of the two axis errors, not the length of the difference:
            // (-4.5, 2.75) gives 0.75.
            double e = isnan(ex) || ey > ex ? ey : ex;
            v.counted++;
            sum += e;
            v.max = e > v.max ? e : v.max;
            v.good += e <= 1.0;
        }
    // With nothing counted the mean is 0 instead of a division by zero, and the verdict below is a
    // failure.
    v.mean = v.counted ? sum / v.counted : 0;
    // Exactly 95 % passes: compare in whole numbers.
    v.passed = v.counted > 0 && (int64_t)v.good * 100 >= (int64_t)v.counted * 95;
    return v;
}

namespace {

int run_oflow(void)
{
    vk_set_offscreen();
    CHECK(vk_init());
    VkCtx* c = vk_ctx();
    printf("probe-oflow: Vulkan validation active %d\n", c->validation);
    // When validation was asked for it must really be active, or the zero error count required at
    // the end would prove nothing.
    if (cfg_bool("QELT_VK_VALIDATION"))
        CHECK(c->validation);
    CHECK(c->has_oflow && c->of_queue);
    CHECK(vk_of_init(c->of_queue, c->of_family));
    // The returned state goes back to rec_resume() once the probe's own objects are destroyed.
    int saved = rec_suspend();

    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = kStaging;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // The buffer stays mapped for its whole life, so px is valid for both the upload and the
    // readback. Random access is requested because the host also reads the vectors from it.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo map{};
    CHECK(vmaCreateBuffer(c->vma, &bi, &ai, &staging, &allocation, &map) == VK_SUCCESS);
    uint8_t* px = (uint8_t*)map.pMappedData;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            // The second picture at (x, y) shows what the first has at (x - 4, y + 2). A detail at
            // (100, 50) therefore appears at (104, 48), a move of (+4, -2).
            uint8_t a = grey(x, y), b = grey((double)x - 4, (double)y + 2);
            uint8_t* pa = px + ((size_t)y * W + x) * 4;
            uint8_t* pb = pa + W * H * 4;
            pa[0] = pa[1] = pa[2] = a;
            pb[0] = pb[1] = pb[2] = b;
            pa[3] = pb[3] = 255;
        }
    // Covers both pictures, 262144 bytes. Host writes to memory that is not coherent reach the
    // device only after a flush.
    CHECK(vmaFlushAllocation(c->vma, allocation, 0, W * H * 8) == VK_SUCCESS);

    VkImage images[2] = {};
    VmaAllocation mem[2] = {};
    VkImageView views[2] = {};
    for (int i = 0; i < 2; i++) {
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_R8G8B8A8_UNORM;
        image.extent = {W, H, 1};
        image.mipLevels = image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo device{};
        device.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        CHECK(vmaCreateImage(c->vma, &image, &device, &images[i], &mem[i], NULL) == VK_SUCCESS);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = images[i];
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        CHECK(vkCreateImageView(c->device, &view, NULL, &views[i]) == VK_SUCCESS);
    }
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    CHECK(probe_cmd_make(c->device, c->gfx_family, &pool, &cb, &fence));

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
    for (int i = 0; i < 2; i++) {
        // Starting from UNDEFINED may discard the old contents, which is fine because the copy
        // overwrites the whole image.
        probe_to_general(cb, images[i], VK_IMAGE_LAYOUT_UNDEFINED);
        VkBufferImageCopy bc{};
        bc.bufferOffset = (VkDeviceSize)i * W * H * 4;
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {W, H, 1};
        rc_vkCmdCopyBufferToImage(cb, staging, images[i], VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
        // The layout is already GENERAL, so this changes none; it stands between the upload and
        // the commands vk_of_prepare() records next.
        probe_to_general(cb, images[i], VK_IMAGE_LAYOUT_GENERAL);
    }
    VkOfResult result{};
    // Records into cb, so cb must be submitted before vk_of_submit() starts the flow.
    // submit_wait() has already waited for it to finish, which is why the flow is given no
    // semaphore to wait on.
    CHECK(vk_of_prepare(cb, views[0], views[1], W, H, 1, &result));
    CHECK(submit_wait(c, cb, fence, VK_NULL_HANDLE, 0));
    CHECK(vk_of_submit(VK_NULL_HANDLE, 0, &result));
    VkSemaphoreWaitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = 1;
    wait.pSemaphores = &result.ready;
    wait.pValues = &result.value;
    CHECK(vkWaitSemaphores(c->device, &wait, 5000000000ull) == VK_SUCCESS);

    // The fence and semaphore waits above show that the earlier work is done, so the command
    // buffer and fence may be reset and used again.
    CHECK(vkResetCommandBuffer(cb, 0) == VK_SUCCESS);
    CHECK(vkResetFences(c->device, 1, &fence) == VK_SUCCESS);
    CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
    VkBufferCopy copy{0, kFlowAt, (VkDeviceSize)result.wblocks * result.hblocks * 4};
    // Guards the space after kFlowAt before the copy is recorded. Grid 4 needs 64 * 32 * 4 = 8192
    // bytes; grid 1 would fill it exactly.
    CHECK(copy.size <= kStaging - kFlowAt);
    rc_vkCmdCopyBuffer(cb, result.vectors, staging, 1, &copy);
    // Makes the copied vectors available to host reads; waiting on a fence alone does not do that.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Waiting on a timeline value does not consume it, so the same value can serve the host wait
    // above and this queue wait.
    CHECK(submit_wait(c, cb, fence, result.ready, result.value));
    // Memory that is not coherent needs this before the CPU reads what the device wrote.
    CHECK(vmaInvalidateAllocation(c->vma, allocation, 0, VK_WHOLE_SIZE) == VK_SUCCESS);

    ProbeOflowVerdict v =
        probe_oflow_verdict((const uint32_t*)(px + kFlowAt), result.wblocks, result.hblocks, result.grid);
    // Read before the teardown below, so the verdict covers the errors counted up to this point.
    long errors = vk_validation_errors_total();
    printf("probe-oflow: expected (-4,+2), grid %u; %d/%d within 1 px, mean error %.4f max %.4f; validation errors "
           "%ld\n",
           result.grid, v.good, v.counted, v.mean, v.max, errors);
    bool passed = v.passed && errors == 0;

    // All submitted work has been waited for, so nothing destroyed from here on is still in use.
    // Destroying the pool also frees cb.
    vk_of_release();
    vkDestroyFence(c->device, fence, NULL);
    vkDestroyCommandPool(c->device, pool, NULL);
    for (int i = 0; i < 2; i++) {
        // Called while the view handle still exists, just before it is destroyed.
        vk_destroy_note((uint64_t)views[i]);
        vkDestroyImageView(c->device, views[i], NULL);
        vmaDestroyImage(c->vma, images[i], mem[i]);
    }
    vmaDestroyBuffer(c->vma, staging, allocation);
    rec_resume(saved);
    printf("probe-oflow: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace

int probe_oflow(void)
{
    // The result is kept so that probe_device_end() runs after a pass and after an early CHECK
    // failure alike.
    int rc = run_oflow();
    probe_device_end();
    return rc;
}
