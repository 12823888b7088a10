// A plain SDL3 and Vulkan present loop, without the runtime, under the
// validation layer's synchronisation checks: the same sequence the present
// thread makes while frame generation keeps images queued for the flip thread
// and other work of the game runs on the queue.
//
//   qelt_held_present_bare HELD FRAMES WAIT
//
// A FIFO swapchain of minImageCount + 4 images (at most 8), eight frame slots
// (fence, command buffer, acquire semaphore each) and one present semaphore
// per swapchain image. Each frame waits for its slot's fence, acquires an
// image signalling the slot's semaphore, and submits a clear of it that waits
// for that semaphore at the transfer stage (UNDEFINED to TRANSFER_DST from the
// transfer stage, the clear, TRANSFER_DST to PRESENT_SRC) and signals the
// image's present semaphore; the image then joins a queue of acquired images,
// and the oldest is presented (waiting for its present semaphore) while more
// than HELD wait there. So HELD images stay acquired, submitted and not yet
// presented when the next one is acquired. WAIT "fence" or "timeline": after
// each frame's submission, an unrelated fill of a buffer is submitted on the
// same queue and the host waits for it (its fence, or a timeline semaphore
// value it signals); "none": no such work. Prints
//   held-bare: held H, F frames, I images: R present-after-present reports, E other validation errors
// and exits 0; a failed step prints "held-bare: <step> failed (...)" and
// exits 1, no validation layer exits 2.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include "bare_vk.h"

#include <deque>
#include <vector>

namespace {

// Runs one acquire, clear, submit and present loop on a single queue and counts what the
// validation layer says about it. The errors reach on_message through the debug messenger, which
// sorts them into these two counters; main prints both once the queue is idle. Every step that can
// fail goes through check or fail, so the first failure ends the process and the summary line
// appears only after a full run.
int g_present_reports, g_other_errors;

// Ends the process without running destructors or exit handlers, so nothing is torn down while the
// device may still be working. _exit doesn't flush stdio, hence the explicit fflush; without it
// the message could be lost when stdout is a pipe. r is 0 for steps that have no VkResult.
[[noreturn]] void fail(const char* step, int r)
{
    printf("held-bare: %s failed (%d, %s)\n", step, r, SDL_GetError());
    fflush(stdout);
    _exit(1);
}

// VK_SUBOPTIMAL_KHR passes because the acquire or present still took place. Other non-error codes
// do not: VK_TIMEOUT from a five-second wait or acquire counts as a failure, so a stuck queue ends
// the run instead of hanging it.
void check(VkResult r, const char* step)
{
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR)
        fail(step, (int)r);
}

// Both phrases must occur in the message for it to count as a present-after-present report. A
// WRITE_AFTER_PRESENT hazard against some other earlier access lands in the other counter and is
// printed in full.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT sev, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* d, void*)
{
    if (!(sev & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT))
        return VK_FALSE;
    const char* m = d->pMessage ? d->pMessage : "";
    if (strstr(m, "WRITE_AFTER_PRESENT") && strstr(m, "previously written by another vkQueuePresentKHR")) {
        g_present_reports++;
    } else {
        g_other_errors++;
        printf("held-bare: validation error: %s\n", m);
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would abort it and
    // change the sequence under test.
    return VK_FALSE;
}

}  // namespace

// Sets up window, instance, device and swapchain, runs the frames, drains the queue of held
// images, prints the counts and destroys everything in reverse dependency order. The counts don't
// affect the exit code, so a caller has to read the printed line.
int main(int argc, char** argv)
{
    int held = argc > 1 ? atoi(argv[1]) : 0, frames = argc > 2 ? atoi(argv[2]) : 40;
    const char* wait_how = argc > 3 ? argv[3] : "none";
    // 0 stands for "none" and for an unknown word alike; the check below tells them apart by
    // comparing the text again.
    int other = strcmp(wait_how, "fence") == 0 ? 1 : strcmp(wait_how, "timeline") == 0 ? 2 : 0;
    // atoi turns text that isn't a number into 0, so a bad FRAMES is refused here while a bad HELD
    // runs as 0.
    if (held < 0 || held > 3 || frames < 1 || (!other && strcmp(wait_how, "none") != 0)) {
        printf("held-bare: usage: HELD (0..3) FRAMES (1 or more) WAIT (none, fence or timeline)\n");
        return 1;
    }
    if (!SDL_Init(SDL_INIT_VIDEO))
        fail("SDL_Init", 0);
    SDL_Window* win = SDL_CreateWindow("held present", 320, 180, SDL_WINDOW_VULKAN);
    if (!win)
        fail("SDL_CreateWindow", 0);

    Uint32 nsdl = 0;
    const char* const* sdl_exts = SDL_Vulkan_GetInstanceExtensions(&nsdl);
    if (!sdl_exts)
        fail("SDL_Vulkan_GetInstanceExtensions", 0);
    std::vector<const char*> exts(sdl_exts, sdl_exts + nsdl);
    exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    const char* layer = "VK_LAYER_KHRONOS_validation";
    uint32_t nl = 0;
    vkEnumerateInstanceLayerProperties(&nl, nullptr);
    std::vector<VkLayerProperties> layers(nl);
    vkEnumerateInstanceLayerProperties(&nl, layers.data());
    bool have = false;
    for (const VkLayerProperties& l : layers)
        have |= strcmp(l.layerName, layer) == 0;
    if (!have) {
        printf("held-bare: no %s\n", layer);
        return 2;
    }
    // Synchronisation checks are off by default in the layer. They are switched on through the
    // pNext chain of the instance, so en and vf must stay alive until vkCreateInstance returns.
    VkValidationFeatureEnableEXT en = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT vf{};
    vf.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    vf.enabledValidationFeatureCount = 1;
    vf.pEnabledValidationFeatures = &en;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "held present";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pNext = &vf;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = &layer;
    ici.enabledExtensionCount = (uint32_t)exts.size();
    ici.ppEnabledExtensionNames = exts.data();
    VkInstance inst;
    check(vkCreateInstance(&ici, nullptr, &inst), "vkCreateInstance");
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mi.pfnUserCallback = on_message;
    // Extension entry points have to be looked up from the instance. Both are fetched now, so a
    // missing destroy function shows up before the run and not at teardown.
    auto mk = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(inst, "vkCreateDebugUtilsMessengerEXT");
    auto rm = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(inst, "vkDestroyDebugUtilsMessengerEXT");
    VkDebugUtilsMessengerEXT messenger;
    if (!mk || !rm)
        fail("vkCreateDebugUtilsMessengerEXT lookup", 0);
    check(mk(inst, &mi, nullptr, &messenger), "vkCreateDebugUtilsMessengerEXT");
    VkSurfaceKHR surf;
    if (!SDL_Vulkan_CreateSurface(win, inst, nullptr, &surf))
        fail("SDL_Vulkan_CreateSurface", 0);

    VkPhysicalDevice pd = VK_NULL_HANDLE;
    uint32_t family = 0;
    if (!bare_pick_device(inst, surf, &pd, &family))
        fail("a device that draws and presents", 0);
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    // synchronization2 is needed by vkQueueSubmit2 and the stage and access flags of the barriers,
    // timelineSemaphore by the semaphore created below. Both are enabled whatever WAIT says, since
    // the timeline semaphore is created in every mode.
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f13.synchronization2 = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f12.timelineSemaphore = VK_TRUE;
    f13.pNext = &f12;
    const char* dext[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pNext = &f13;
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
        fail("surface formats", 0);
    VkExtent2D ext = caps.currentExtent;
    // A width of UINT32_MAX means the surface takes its size from the swapchain, so the window's
    // own size is used.
    if (ext.width == UINT32_MAX)
        ext = {320, 180};
    uint32_t want = caps.minImageCount + 4;
    // A maxImageCount of 0 means no upper limit, so it must not be taken as a cap.
    if (caps.maxImageCount && want > caps.maxImageCount)
        want = caps.maxImageCount;
    want = want > 8 ? 8 : want;
    // When a frame acquires, HELD images are already out, and an acquire is only sure to succeed
    // while no more than image count minus minImageCount are. With minImageCount 3, want is 7 and
    // HELD 3 needs 6, which fits; with minImageCount 6, want is cut to 8 and HELD 3 needs 9, which
    // fails here.
    if (want < caps.minImageCount + (uint32_t)held)
        fail("a swapchain with room for the held images", (int)want);
    VkSwapchainKHR sc;
    std::vector<VkImage> imgs;
    check(bare_swapchain(dev, surf, caps, fmt, ext, want, &sc, &imgs), "vkCreateSwapchainKHR");
    // The driver may create more images than asked for, so the per-image semaphores are sized by
    // the real count.
    const uint32_t ni = (uint32_t)imgs.size();

    constexpr int SLOTS = 8;
    VkSemaphoreCreateInfo semi{};
    semi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled so that the first wait on each slot, in frames 0 to 7, returns at once
    // although nothing has been submitted with it.
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    // One per image and not per slot: a slot's fence says nothing about whether the present has
    // finished with its semaphore, whereas getting the same image back from an acquire does.
    std::vector<VkSemaphore> presentable(ni);
    for (VkSemaphore& s : presentable)
        check(vkCreateSemaphore(dev, &semi, nullptr, &s), "vkCreateSemaphore");
    VkSemaphore acquired[SLOTS];
    VkFence fence[SLOTS];
    for (int i = 0; i < SLOTS; i++) {
        check(vkCreateSemaphore(dev, &semi, nullptr, &acquired[i]), "vkCreateSemaphore");
        check(vkCreateFence(dev, &fci, nullptr, &fence[i]), "vkCreateFence");
    }
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family;
    VkCommandPool pool;
    check(vkCreateCommandPool(dev, &pci, nullptr, &pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = SLOTS;
    VkCommandBuffer cb[SLOTS];
    check(vkAllocateCommandBuffers(dev, &cai, cb), "vkAllocateCommandBuffers");

    VkBuffer obuf;
    VkDeviceMemory omem;
    {
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = 4096;
        bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        check(vkCreateBuffer(dev, &bci, nullptr, &obuf), "vkCreateBuffer");
        VkMemoryRequirements mr;
        vkGetBufferMemoryRequirements(dev, obuf, &mr);
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = mr.size;
        // Takes the lowest memory type the buffer allows, for example type 2 when the bits are
        // 1100 in binary. Any allowed type will do, as the host never maps this memory.
        mai.memoryTypeIndex = (uint32_t)__builtin_ctz(mr.memoryTypeBits);
        check(vkAllocateMemory(dev, &mai, nullptr, &omem), "vkAllocateMemory");
        vkBindBufferMemory(dev, obuf, omem, 0);
    }
    VkCommandBuffer ocb;
    cai.commandBufferCount = 1;
    check(vkAllocateCommandBuffers(dev, &cai, &ocb), "vkAllocateCommandBuffers");
    VkFence ofence;
    VkFenceCreateInfo ofci{};
    // Left unsignalled, unlike the slot fences, because other_work submits with it before the
    // first wait.
    ofci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(vkCreateFence(dev, &ofci, nullptr, &ofence), "vkCreateFence");
    VkSemaphoreTypeCreateInfo sti{};
    sti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo tsci{};
    tsci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    tsci.pNext = &sti;
    VkSemaphore timeline;
    check(vkCreateSemaphore(dev, &tsci, nullptr, &timeline), "vkCreateSemaphore");
    // The game's other work on the queue: a fill of a buffer nothing else
    // touches, waited for by the host as an upload or a readback is.
    uint64_t tval = 0;
    // Records, submits and waits in one go, so the single command buffer is never pending when the
    // next call resets it. With "fence" the timeline semaphore info is filled in but its count is
    // 0, so only the fence is signalled.
    auto other_work = [&]() {
        vkResetCommandBuffer(ocb, 0);
        VkCommandBufferBeginInfo obi{};
        obi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(ocb, &obi);
        vkCmdFillBuffer(ocb, obuf, 0, 4096, (uint32_t)tval);
        vkEndCommandBuffer(ocb);
        VkSemaphoreSubmitInfo ts{};
        ts.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        ts.semaphore = timeline;
        // A timeline value must grow with each signal, so it is raised before use: the first call
        // fills with 0 and signals 1. The wait below reads the same tval and so waits for exactly
        // this submission.
        ts.value = ++tval;
        ts.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkCommandBufferSubmitInfo ocbi{};
        ocbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        ocbi.commandBuffer = ocb;
        VkSubmitInfo2 osi{};
        osi.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        osi.commandBufferInfoCount = 1;
        osi.pCommandBufferInfos = &ocbi;
        osi.signalSemaphoreInfoCount = other == 2 ? 1 : 0;
        osi.pSignalSemaphoreInfos = &ts;
        check(vkQueueSubmit2(q, 1, &osi, other == 1 ? ofence : VK_NULL_HANDLE), "vkQueueSubmit2 other");
        if (other == 1) {
            check(vkWaitForFences(dev, 1, &ofence, VK_TRUE, 5000000000ull), "other fence");
            vkResetFences(dev, 1, &ofence);
        } else {
            VkSemaphoreWaitInfo wi{};
            wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            wi.semaphoreCount = 1;
            wi.pSemaphores = &timeline;
            wi.pValues = &tval;
            check(vkWaitSemaphores(dev, &wi, 5000000000ull), "other wait");
        }
    };
    std::deque<uint32_t> waiting;   // acquired and submitted, not yet presented
    // Expects a non-empty queue. An index enters it only after the submission that signals its
    // present semaphore, so the present has a signal to wait for.
    auto present_oldest = [&]() {
        uint32_t idx = waiting.front();
        waiting.pop_front();
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &presentable[idx];
        pi.swapchainCount = 1;
        pi.pSwapchains = &sc;
        pi.pImageIndices = &idx;
        check(vkQueuePresentKHR(q, &pi), "vkQueuePresentKHR");
    };
    for (int f = 0; f < frames; f++) {
        int slot = f % SLOTS;
        // Frame 8 comes back to slot 0 and waits for frame 0's submission. Once that is done, the
        // slot's command buffer can be reset and its acquire semaphore, already consumed by that
        // submission, can be signalled again.
        check(vkWaitForFences(dev, 1, &fence[slot], VK_TRUE, 5000000000ull), "vkWaitForFences");
        uint32_t idx = 0;
        check(vkAcquireNextImageKHR(dev, sc, 5000000000ull, acquired[slot], VK_NULL_HANDLE, &idx),
              "vkAcquireNextImageKHR");
        // The fence must be unsignalled when it is handed to vkQueueSubmit2 below.
        vkResetFences(dev, 1, &fence[slot]);
        vkResetCommandBuffer(cb[slot], 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb[slot], &bi);
        // The source stage is the one at which the submission waits for the acquire semaphore,
        // which chains the layout change behind that wait. Without the match the transition could
        // run before the image is released by the presentation engine. UNDEFINED drops the old
        // contents, which the clear overwrites anyway.
        vk_test_barrier(cb[slot], imgs[idx], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkClearColorValue color{{0.1f * (float)(f % 8), 0.2f, 0.3f, 1.0f}};
        VkImageSubresourceRange rr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb[slot], imgs[idx], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &rr);
        // No destination stage or access is named, because the present is ordered by the semaphore
        // and not by this barrier.
        vk_test_barrier(cb[slot], imgs[idx], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
        vkEndCommandBuffer(cb[slot]);
        VkSemaphoreSubmitInfo wait{};
        wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait.semaphore = acquired[slot];
        wait.stageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        VkSemaphoreSubmitInfo sig{};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig.semaphore = presentable[idx];
        // ALL_COMMANDS puts the transition to PRESENT_SRC before the signal as well, not just the
        // clear.
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkCommandBufferSubmitInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = cb[slot];
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.waitSemaphoreInfoCount = 1;
        si.pWaitSemaphoreInfos = &wait;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &sig;
        check(vkQueueSubmit2(q, 1, &si, fence[slot]), "vkQueueSubmit2");
        waiting.push_back(idx);
        // Runs after this frame's submission and before any present, so the host wait falls while
        // the held images and the new one are still unpresented.
        if (other)
            other_work();
        // With HELD 2, frames 0 and 1 present nothing; frame 2 makes three waiting and presents
        // frame 0's image. With HELD 0 each frame presents its own image at once.
        while ((int)waiting.size() > held)
            present_oldest();
    }
    // Presents what the loop left behind, up to HELD images, so that every signalled present
    // semaphore also gets its wait.
    while (!waiting.empty())
        present_oldest();
    // Nothing below may be destroyed while the queue still uses it.
    vkDeviceWaitIdle(dev);
    printf("held-bare: held %d, %d frames, %u images: %d present-after-present reports, %d other validation errors\n",
           held, frames, ni, g_present_reports, g_other_errors);
    fflush(stdout);

    // Destroying the pool also frees the slot command buffers and ocb.
    vkDestroyCommandPool(dev, pool, nullptr);
    vkDestroyFence(dev, ofence, nullptr);
    vkDestroySemaphore(dev, timeline, nullptr);
    vkDestroyBuffer(dev, obuf, nullptr);
    vkFreeMemory(dev, omem, nullptr);
    for (int i = 0; i < SLOTS; i++) {
        vkDestroySemaphore(dev, acquired[i], nullptr);
        vkDestroyFence(dev, fence[i], nullptr);
    }
    for (VkSemaphore s : presentable)
        vkDestroySemaphore(dev, s, nullptr);
    // The swapchain goes before its device and surface, and the surface and messenger before the
    // instance that made them.
    vkDestroySwapchainKHR(dev, sc, nullptr);
    vkDestroyDevice(dev, nullptr);
    vkDestroySurfaceKHR(inst, surf, nullptr);
    rm(inst, messenger, nullptr);
    vkDestroyInstance(inst, nullptr);
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
