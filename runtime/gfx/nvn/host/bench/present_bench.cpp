// One present of a window-sized image as the game presents, vk_present_blit
// on the present thread and vk_present_flip on the flip thread, against the
// bare Vulkan calls it stands for on the same window on one thread: acquire,
// one blit, submit and present (target: at most 1.3 times their CPU time).
// CPU time is each thread's own (CLOCK_THREAD_CPUTIME_ID), the driver's
// threads left out; the bare row prints the ratio when the product row ran
// before it in the same run. Needs the display of test.sh (Xvfb with
// lavapipe).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <time.h>

#include <semaphore>
#include <thread>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "vk_cleared_image.h"

namespace {

// Size of the source image; the text given to QELT_WINDOW_SIZE in start() must be kept equal to
// it, or the blits would scale.
constexpr int W = 1280, H = 720;

// Filled once by start() and then only read, as the blit source of both rows.
VkClearedImage g_src;
double g_product_cpu_us;  // per frame, both threads; 0 before the product row

// Counts only the time the calling thread spends running, so blocking on a semaphore or fence adds
// almost nothing. Two readings may be subtracted only if the same thread took both.
uint64_t thread_cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// The benchmark library may call each row several times while it looks for an iteration count, and
// both rows call this, so the work is done on the first call only.
void start(void)
{
    static int up = 0;
    if (up)
        return;
    // Both variables are set before the window starts and replace inherited values.
    setenv("QELT_WINDOW_SIZE", "1280x720", 1);
    setenv("QELT_VK_PRESENT", "immediate", 1);
    gfx_window_start();
    g_src = vk_cleared_image(W, H, 0.8f, 0.4f, 0.0f, 1.0f);
    up = 1;
}

// The benchmark's thread is the present thread; a flip thread flips each
// queued image when the present thread hands it over, and the next frame's
// blit waits for that flip, one frame at a time as the game's pacing runs.
void BM_PresentBlitAndFlip(benchmark::State& s)
{
    start();
    // Both start at 0, so the flip thread sleeps until the first image is queued. Each release is
    // matched by an acquire before the next one, which keeps the count within the 1 that a binary
    // semaphore allows. They also order the plain stop flag: it is written before a release and
    // read after the matching acquire.
    std::binary_semaphore queued{0}, flipped{0};
    bool stop = false;
    // The flip counter runs on across calls, so its value is taken here and the difference checked
    // at the end: from 40, 100 iterations must lead to 140.
    uint64_t flip_cpu = 0, present_cpu = 0, flips0 = gfx_present_stats().flips;
    std::thread flip([&] {
        for (;;) {
            queued.acquire();
            if (stop)
                break;
            // Read after the acquire, so waiting for an image is not charged to the flip.
            uint64_t t0 = thread_cpu_ns();
            vk_present_flip();
            flip_cpu += thread_cpu_ns() - t0;
            flipped.release();
        }
    });
    for (auto _ : s) {
        uint64_t t0 = thread_cpu_ns();
        vk_present_blit(g_src.img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, W, H, nullptr);
        present_cpu += thread_cpu_ns() - t0;
        queued.release();
        flipped.acquire();
    }
    // The flag must be set before the release; the other way round, the thread could wake, miss it
    // and flip with nothing queued. flip_cpu is read only after the join.
    stop = true;
    queued.release();
    flip.join();
    vkDeviceWaitIdle(vk_ctx()->device);
    if (gfx_present_stats().flips - flips0 != (uint64_t)s.iterations())
        s.SkipWithError("a present was dropped or flipped elsewhere");
    // Nanoseconds over all frames become microseconds per frame: 3000000 for the blits and 1000000
    // for the flips over 100 frames give 40. The 1.0 avoids a division by zero when no iteration
    // ran.
    double n = s.iterations() ? (double)s.iterations() : 1.0;
    g_product_cpu_us = (double)(present_cpu + flip_cpu) / 1e3 / n;
    s.counters["present_cpu_us"] = (double)present_cpu / 1e3 / n;
    s.counters["flip_cpu_us"] = (double)flip_cpu / 1e3 / n;
    s.counters["cpu_us"] = g_product_cpu_us;
}
// Rows run in the order of registration by default, so this one comes before the bare row, which
// divides by its result and releases the window's Vulkan objects.
BENCHMARK(BM_PresentBlitAndFlip);

// Keeps two frames in flight, each slot with its own fence, command buffer and acquire semaphore.
// The timed part is the whole loop body, the fence wait and the recording included.
void BM_BareAcquireBlitSubmitPresent(benchmark::State& s)
{
    start();
    VkCtx* c = vk_ctx();
    // The window's own objects go so that this surface may have a swapchain.
    gfx_window_release_vk();
    VkSurfaceKHR surf = wsys_surface(c->instance);
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, surf, &caps);
    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = surf;
    ci.minImageCount = caps.minImageCount + 1;
    ci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = caps.currentExtent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Immediate presents do not wait for the vertical blank, as with the mode that start() asks of
    // the product.
    ci.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    ci.clipped = VK_TRUE;
    VkSwapchainKHR sc;
    if (vkCreateSwapchainKHR(c->device, &ci, nullptr, &sc) != VK_SUCCESS)
        rt_fatal("bench: swapchain");
    // n goes in as the room in the array and comes back as the number of images written; it then
    // bounds the done semaphores.
    VkImage imgs[16];
    uint32_t n = 16;
    vkGetSwapchainImagesKHR(c->device, sc, &n, imgs);
    VkCommandPoolCreateInfo pc{};
    pc.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag, vkResetCommandBuffer on a single buffer of the pool is not allowed.
    pc.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pc.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool;
    vkCreateCommandPool(c->device, &pc, nullptr, &pool);
    VkCommandBuffer cbs[2];
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.commandBufferCount = 2;
    vkAllocateCommandBuffers(c->device, &cai, cbs);
    VkFence fences[2];
    // The acquire semaphore is per frame slot, since the image index is not known until the
    // acquire returns. The done semaphore is per image: a present signals no fence here, and only
    // getting the same image back shows that its earlier wait is over.
    VkSemaphore acq[2], done[16];
    for (int i = 0; i < 2; i++) {
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signalled, so the first wait on each slot returns at once; nothing has been
        // submitted yet that could signal it.
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        vkCreateFence(c->device, &fi, nullptr, &fences[i]);
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        vkCreateSemaphore(c->device, &si, nullptr, &acq[i]);
    }
    for (uint32_t i = 0; i < n; i++) {
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        vkCreateSemaphore(c->device, &si, nullptr, &done[i]);
    }
    uint32_t frame = 0;
    uint64_t cpu = 0;
    for (auto _ : s) {
        uint64_t t0 = thread_cpu_ns();
        // Slots alternate, so frame 5 takes slot 1 and waits for the submission of frame 3 before
        // reusing its command buffer.
        uint32_t k = frame++ % 2;
        vkWaitForFences(c->device, 1, &fences[k], VK_TRUE, UINT64_MAX);
        uint32_t idx;
        // Vulkan's error codes are negative; VK_SUBOPTIMAL_KHR is positive and goes on.
        if (vkAcquireNextImageKHR(c->device, sc, UINT64_MAX, acq[k], VK_NULL_HANDLE, &idx) < 0)
            rt_fatal("bench: acquire");
        vkResetFences(c->device, 1, &fences[k]);
        VkCommandBuffer cb = cbs[k];
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        // oldLayout stays 0, which is VK_IMAGE_LAYOUT_UNDEFINED: the old contents may be lost, as
        // the blit covers the whole image.
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = imgs[idx];
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // The source stage equals the stage at which the submit waits for the acquire semaphore,
        // so the layout change cannot start before the image is available.
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        VkImageBlit bl{};
        bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Only the far corners are set; the near ones stay at 0,0,0, so the region is the whole
        // image. The blit scales if the surface is not 1280x720.
        bl.srcOffsets[1] = {W, H, 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[1] = {(int32_t)caps.currentExtent.width, (int32_t)caps.currentExtent.height, 1};
        vkCmdBlitImage(cb, g_src.img, VK_IMAGE_LAYOUT_GENERAL, imgs[idx], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &bl, VK_FILTER_LINEAR);
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = 0;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &b);
        vkEndCommandBuffer(cb);
        VkPipelineStageFlags ws = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &acq[k];
        si.pWaitDstStageMask = &ws;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &done[idx];
        // Vulkan forbids two threads on one queue at a time, so the lock spans both the submit and
        // the present.
        vk_queue_lock();
        vkQueueSubmit(c->gfx_queue, 1, &si, fences[k]);
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done[idx];
        pi.swapchainCount = 1;
        pi.pSwapchains = &sc;
        pi.pImageIndices = &idx;
        vkQueuePresentKHR(c->gfx_queue, &pi);
        vk_queue_unlock();
        cpu += thread_cpu_ns() - t0;
    }
    // The fences cover the submissions but not the presents, so the whole device is waited for
    // before anything is destroyed.
    vkDeviceWaitIdle(c->device);
    double bare_us = (double)cpu / 1e3 / (s.iterations() ? (double)s.iterations() : 1.0);
    s.counters["cpu_us"] = bare_us;
    // Left out when the product row did not run, for example when filtered away. 52 us against 40
    // us gives 1.3.
    if (g_product_cpu_us > 0 && bare_us > 0)
        s.counters["ratio"] = g_product_cpu_us / bare_us;
    for (int i = 0; i < 2; i++) {
        vkDestroyFence(c->device, fences[i], nullptr);
        vkDestroySemaphore(c->device, acq[i], nullptr);
    }
    for (uint32_t i = 0; i < n; i++)
        vkDestroySemaphore(c->device, done[i], nullptr);
    // Frees both command buffers too. The swapchain must go before the surface it was made on.
    vkDestroyCommandPool(c->device, pool, nullptr);
    vkDestroySwapchainKHR(c->device, sc, nullptr);
    vkDestroySurfaceKHR(c->instance, surf, nullptr);
}
BENCHMARK(BM_BareAcquireBlitSubmitPresent);

}  // namespace

BENCHMARK_MAIN();
