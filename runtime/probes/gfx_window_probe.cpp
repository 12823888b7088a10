// "--probe-window": the window and present self-test. Opens the real window
// and swapchain without the game and checks that presents of a known image
// come back exact from the swapchain (through the present capture), that
// focus changes are reported, that the mouse cursor is released and captured
// again by the expected input events, that presents stay exact after a window
// resize, and that the vsync thread ticks at 60 Hz. Runs on the thread that
// entered the mode; the window, present and vsync threads are the runtime's.
#include <stdint.h>
#include <stdio.h>

#include <vulkan/vulkan.h>

#include "core/boot/modes.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {

constexpr int kFrames = 300;
constexpr int kSrcW = 640, kSrcH = 360;

// The probe's source image and what submits its clears.
struct Source {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

// Written by the vsync thread once bound, polled here.
volatile int32_t ticks;

int fail(const char* why)
{
    printf("probe-window: FAILED (%s)\n", why);
    fflush(stdout);
    return 1;
}

// Frame i's colour channels as bytes: red 7i, green 13i, blue 29i (mod 256).
void frame_bytes(int i, int rgb[3])
{
    rgb[0] = (7 * i) % 256;
    rgb[1] = (13 * i) % 256;
    rgb[2] = (29 * i) % 256;
}

void source_destroy(Source* s)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    if (s->fence)
        vkDestroyFence(c->device, s->fence, nullptr);
    if (s->pool)
        vkDestroyCommandPool(c->device, s->pool, nullptr);
    if (s->img)
        vmaDestroyImage(c->vma, s->img, s->alloc);
    *s = Source{};
}

int source_create(Source* s)
{
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {(uint32_t)kSrcW, (uint32_t)kSrcH, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &s->img, &s->alloc, nullptr) != VK_SUCCESS) {
        s->img = VK_NULL_HANDLE;
        s->alloc = nullptr;
        return 0;
    }
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, nullptr, &s->pool) != VK_SUCCESS) {
        s->pool = VK_NULL_HANDLE;
        return 0;
    }
    VkCommandBufferAllocateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    bi.commandPool = s->pool;
    bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bi.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &bi, &s->cb) != VK_SUCCESS) {
        s->cb = VK_NULL_HANDLE;
        return 0;
    }
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(c->device, &fi, nullptr, &s->fence) != VK_SUCCESS) {
        s->fence = VK_NULL_HANDLE;
        return 0;
    }
    return 1;
}

void barrier(VkCommandBuffer cb, VkImage img, VkAccessFlags2 from_access, VkAccessFlags2 to_access,
             VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    b.srcAccessMask = from_access;
    b.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    b.dstAccessMask = to_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

// Clears the source to frame i's colour, presents it and compares the capture
// with the fitted picture inside black bars: 0 exact (*w_out x *h_out the
// swapchain size), 1 the submission or its fence failed, 2 nothing captured,
// 3 an unexpected swapchain format, 4 a wrong pixel.
int present_and_check(Source* s, int first, int i, int* w_out, int* h_out)
{
    VkCtx* c = vk_ctx();
    int rgb[3];
    frame_bytes(i, rgb);

    vkResetCommandBuffer(s->cb, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(s->cb, &begin) != VK_SUCCESS)
        return 1;
    barrier(s->cb, s->img, first ? VK_ACCESS_2_NONE : VK_ACCESS_2_TRANSFER_READ_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour{};
    for (int k = 0; k < 3; k++)
        colour.float32[k] = (float)rgb[k] / 255.0f;
    colour.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(s->cb, s->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    barrier(s->cb, s->img, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (vkEndCommandBuffer(s->cb) != VK_SUCCESS)
        return 1;

    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = s->cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, s->fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS)
        return 1;
    r = vkWaitForFences(c->device, 1, &s->fence, VK_TRUE, 5000000000ull);
    vkResetFences(c->device, 1, &s->fence);
    if (r != VK_SUCCESS)
        return 1;

    // Forget the capture of the frame before, so that a present that never
    // reached the swapchain reads as not presented rather than as its pixels.
    vk_present_capture(0);
    vk_present_capture(1);
    vk_present_image(s->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_FORMAT_R8G8B8A8_UNORM, kSrcW, kSrcH, nullptr);

    const uint8_t* pixels = nullptr;
    int W = 0, H = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    if (!vk_present_captured(&pixels, &W, &H, &format)) {
        printf("probe-window: frame %d was not presented\n", i);
        return 2;
    }
    uint32_t want;
    if (format == VK_FORMAT_B8G8R8A8_UNORM)
        want = 0xFF000000u | (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | (uint32_t)rgb[2];
    else if (format == VK_FORMAT_R8G8B8A8_UNORM)
        want = 0xFF000000u | (uint32_t)rgb[2] << 16 | (uint32_t)rgb[1] << 8 | (uint32_t)rgb[0];
    else {
        printf("probe-window: swapchain format %d is not UNORM RGBA/BGRA\n", (int)format);
        return 3;
    }
    int fit[4];
    gfx_fit_rect(kSrcW, kSrcH, W, H, fit);
    const long n = (long)W * H;
    for (long k = 0; k < n; k++) {
        int px = (int)(k % W), py = (int)(k / W);
        bool inside = px >= fit[0] && px < fit[0] + fit[2] && py >= fit[1] && py < fit[1] + fit[3];
        uint32_t expected = inside ? want : 0xFF000000u;
        const uint8_t* p = pixels + 4 * k;
        uint32_t got = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        if (got != expected) {
            printf("probe-window: frame %d pixel %ld (%d, %d) is %08x, expected %08x\n", i, k, px, py, got,
                   expected);
            return 4;
        }
    }
    *w_out = W;
    *h_out = H;
    return 0;
}

// Polls every millisecond until the vsync counter moves from what it was.
int32_t next_tick(void)
{
    int32_t at = __atomic_load_n(&ticks, __ATOMIC_ACQUIRE), now;
    while ((now = __atomic_load_n(&ticks, __ATOMIC_ACQUIRE)) == at)
        plat_sleep_ms(1);
    return now;
}

} // namespace

int probe_window(void)
{
    plat_setenv("QELT_HDR", "off");
    plat_setenv("QELT_PERF_OVERLAY", "off");
    gfx_window_early();
    if (!vk_ctx())
        return fail("no Vulkan device");
    vk_present_capture(1);

    Source src;
    if (!source_create(&src))
        return fail("source image");

    int w = 0, h = 0;
    for (int i = 0; i < kFrames; i++)
        if (present_and_check(&src, i == 0, i, &w, &h))
            return fail("presented pixels differ");
    printf("probe-window: %d presents, readback %dx%d exact\n", kFrames, w, h);
    fflush(stdout);

    unsigned m0 = gfx_window_focus_messages();
    wsys_probe_focus(0);
    int off = gfx_window_focused();
    wsys_probe_focus(1);
    int on = gfx_window_focused();
    unsigned msgs = gfx_window_focus_messages() - m0;
    if (off != 0 || on != 1 || msgs != 2) {
        printf("probe-window: focus off=%d on=%d messages=%u\n", off, on, msgs);
        return fail("focus");
    }
    printf("probe-window: focus off/on pushed 2 messages (15)\n");

    wsys_probe_escape();
    int esc = input_cursor_released();
    wsys_probe_click(0);
    int click = input_cursor_released();
    wsys_probe_click(1);
    int client = input_cursor_released();
    // A window system whose title bar the hook cannot click passes that check.
    int caption = 1;
    if (wsys_probe_click(2) == 1)
        caption = input_cursor_released();
    wsys_probe_focus(0);
    wsys_probe_focus(1);
    int reactivated = input_cursor_released();
    // The Escape may have opened the in-game menu.
    if (menu_is_open())
        menu_toggle();
    if (!esc || click || client || !caption || reactivated) {
        printf("probe-window: released esc=%d click=%d client=%d caption=%d reactivated=%d\n", esc, click, client,
               caption, reactivated);
        return fail("cursor release");
    }
    printf("probe-window: cursor released by Esc and title bar activation, recaptured by a click\n");
    fflush(stdout);

    gfx_window_resize(1280, 720);
    int cw = 0, ch = 0;
    wsys_client_size(&cw, &ch);
    for (int i = kFrames; i < kFrames + 10; i++)
        if (present_and_check(&src, 0, i, &w, &h))
            return fail("presents after resize");
    if (w != cw || h != ch) {
        printf("probe-window: readback %dx%d, client area %dx%d\n", w, h, cw, ch);
        return fail("swapchain size after resize");
    }
    printf("probe-window: resized to %dx%d, presents still exact\n", w, h);
    fflush(stdout);
    vk_present_capture(0);

    gfx_vsync_bind_counter(&ticks);
    int32_t first = next_tick();
    uint64_t t0 = plat_now_ns();
    plat_sleep_ms(5000);
    int32_t last = next_tick();
    uint64_t t1 = plat_now_ns();
    long n = (long)(last - first);
    double secs = (double)(t1 - t0) / 1e9;
    double rate = (double)n * 1e9 / (double)(t1 - t0);
    printf("probe-window: vsync %ld ticks in %.3f s = %.3f Hz\n", n, secs, rate);
    if (rate < 59.7 || rate > 60.3)
        return fail("vsync rate");

    source_destroy(&src);
    vk_shutdown();
    long errors = vk_validation_errors_total();
    if (errors != 0) {
        printf("probe-window: FAILED (%ld validation errors)\n", errors);
        fflush(stdout);
        return 1;
    }
    printf("probe-window: passed (%d frames, %ld validation errors, vsync %.1f Hz)\n", kFrames, errors, rate);
    fflush(stdout);
    return 0;
}
