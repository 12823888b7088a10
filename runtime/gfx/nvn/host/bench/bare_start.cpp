// The plain start of an SDL3 and Vulkan program, the first-present benchmark's
// baseline: a window of the size asked for (argv[1], argv[2]), an instance with
// SDL's surface extensions, the first device with a queue that draws and
// presents, a FIFO swapchain, one image cleared and presented. Prints the
// monotonic time at which the first vkQueuePresentKHR began, as the runtime's
// trace line "flip: start_ns" gives its own:
//   bare: window WxH, first present start_ns N
// and exits 0; any failure prints "bare: <step> failed" and exits 1.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include "bare_vk.h"

#include <vector>

namespace {

// Nanoseconds of CLOCK_MONOTONIC, which first_present_bench.cpp also reads, so it can subtract its
// spawn time from the value printed here. 12 s and 345 ns give 12000000345.
uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// Prints the failed step and ends the process at once. _exit neither flushes stdio nor runs
// destructors, so without the fflush the line would be lost when stdout is a pipe. The text in
// brackets is SDL's last error, so after a failed Vulkan call it may be empty or unrelated.
[[noreturn]] void fail(const char* step)
{
    printf("bare: %s failed (%s)\n", step, SDL_GetError());
    fflush(stdout);
    _exit(1);
}

// VK_SUBOPTIMAL_KHR passes because acquire and present may return it with the image still usable.
// Other non-error codes, such as VK_TIMEOUT, end the run like errors.
void check(VkResult r, const char* step)
{
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR)
        fail(step);
}

}  // namespace

int main(int argc, char** argv)
{
    // The size is taken only when both numbers are given; a lone width is ignored and the window
    // is 1280x720.
    int w = argc > 2 ? atoi(argv[1]) : 1280, h = argc > 2 ? atoi(argv[2]) : 720;
    if (!SDL_Init(SDL_INIT_VIDEO))
        fail("SDL_Init");
    // SDL_WINDOW_VULKAN is what lets SDL_Vulkan_CreateSurface work on this window later.
    SDL_Window* win = SDL_CreateWindow("bare start", w, h, SDL_WINDOW_VULKAN);
    if (!win)
        fail("SDL_CreateWindow");

    Uint32 next = 0;
    // The array belongs to SDL and is not freed here.
    const char* const* exts = SDL_Vulkan_GetInstanceExtensions(&next);
    if (!exts)
        fail("SDL_Vulkan_GetInstanceExtensions");
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "bare start";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = next;
    ici.ppEnabledExtensionNames = exts;
    VkInstance inst;
    check(vkCreateInstance(&ici, nullptr, &inst), "vkCreateInstance");
    VkSurfaceKHR surf;
    if (!SDL_Vulkan_CreateSurface(win, inst, nullptr, &surf))
        fail("SDL_Vulkan_CreateSurface");

    // One family both draws and presents, so a single queue serves the whole program and the image
    // never changes owner between families.
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    uint32_t family = 0;
    if (!bare_pick_device(inst, surf, &pd, &family))
        fail("a device that draws and presents");
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    // The surface extensions were enabled on the instance; the swapchain is a device extension and
    // has to be enabled here.
    const char* dext[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = dext;
    VkDevice dev;
    check(vkCreateDevice(pd, &dci, nullptr, &dev), "vkCreateDevice");
    VkQueue q;
    vkGetDeviceQueue(dev, family, 0, &q);

    VkSurfaceCapabilitiesKHR caps;
    check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, surf, &caps), "surface capabilities");
    VkSurfaceFormatKHR fmt;
    if (!bare_surface_format(pd, surf, &fmt))
        fail("surface formats");
    VkExtent2D ext = caps.currentExtent;
    // A width of UINT32_MAX means the surface takes its size from the swapchain, so the window's
    // size is used. Otherwise the swapchain has to follow currentExtent, even where it differs
    // from w and h.
    if (ext.width == UINT32_MAX)
        ext = {(uint32_t)w, (uint32_t)h};
    // One image above the minimum, held to the maximum; a maxImageCount of 0 means no limit.
    // Minimum 2 with maximum 0 gives 3, minimum 2 with maximum 2 gives 2.
    const uint32_t count = caps.maxImageCount && caps.minImageCount + 1 > caps.maxImageCount ? caps.maxImageCount
                                                                                            : caps.minImageCount + 1;
    VkSwapchainKHR sc;
    std::vector<VkImage> imgs;
    check(bare_swapchain(dev, surf, caps, fmt, ext, count, &sc, &imgs), "vkCreateSwapchainKHR");

    VkSemaphoreCreateInfo semi{};

    semi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // The acquire signals acquired and the submission waits on it; the submission signals drawn
    // and the present waits on it.
    VkSemaphore acquired, drawn;
    check(vkCreateSemaphore(dev, &semi, nullptr, &acquired), "vkCreateSemaphore");
    check(vkCreateSemaphore(dev, &semi, nullptr, &drawn), "vkCreateSemaphore");
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool;
    check(vkCreateCommandPool(dev, &pci, nullptr, &pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    check(vkAllocateCommandBuffers(dev, &cai, &cb), "vkAllocateCommandBuffers");

    uint32_t idx = 0;
    // Waits without a time limit. The call may return before the image is free to write, which is
    // why it signals a semaphore. idx picks the image in imgs and is handed back to the present.
    check(vkAcquireNextImageKHR(dev, sc, UINT64_MAX, acquired, VK_NULL_HANDLE, &idx), "vkAcquireNextImageKHR");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = imgs[idx];
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // UNDEFINED drops the image's old contents, which is fine because the clear overwrites all of
    // it.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkClearColorValue color{{0.1f, 0.2f, 0.3f, 1.0f}};
    // Clearing this way needs swapchain images created with transfer destination usage, so
    // bare_swapchain has to ask for it.
    vkCmdClearColorImage(cb, imgs[idx], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &b.subresourceRange);
    // The same barrier is reused with its image and range unchanged. It makes the clear's write
    // available and moves the image to the layout a present requires; dstAccessMask is 0 because
    // the semaphore covers the presentation engine's read.
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = 0;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    vkEndCommandBuffer(cb);
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &acquired;
    si.pWaitDstStageMask = &stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &drawn;
    check(vkQueueSubmit(q, 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &drawn;
    pi.swapchainCount = 1;
    pi.pSwapchains = &sc;
    pi.pImageIndices = &idx;
    // Read right before the call, so time spent blocked inside the present is not counted.
    uint64_t start = now_ns();
    check(vkQueuePresentKHR(q, &pi), "vkQueuePresentKHR");
    // The benchmark searches for "first present start_ns " and parses the number after it, so the
    // wording must stay in step with it. The size is the one asked for, not the swapchain's
    // extent.
    printf("bare: window %dx%d, first present start_ns %llu\n", w, h, (unsigned long long)start);
    fflush(stdout);

    // The submission had no fence, so this wait is what ensures the command buffer is no longer in
    // use when its pool is destroyed. The teardown falls after the measured time, but the
    // benchmark still needs exit code 0.
    vkDeviceWaitIdle(dev);
    vkDestroyCommandPool(dev, pool, nullptr);
    vkDestroySemaphore(dev, drawn, nullptr);
    vkDestroySemaphore(dev, acquired, nullptr);
    // The swapchain goes before its device and surface, and both of those before the instance. The
    // images in imgs belong to the swapchain and are not destroyed separately.
    vkDestroySwapchainKHR(dev, sc, nullptr);
    vkDestroyDevice(dev, nullptr);
    vkDestroySurfaceKHR(inst, surf, nullptr);
    vkDestroyInstance(inst, nullptr);
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
