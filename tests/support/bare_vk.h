// The steps a plain SDL3 and Vulkan program makes before its first frame,
// for the test and benchmark programs that run without the runtime: the first
// device with a queue family that draws and presents to a surface, the
// surface's format (B8G8R8A8_UNORM when offered, else its first), and a FIFO
// swapchain for transfer and colour-attachment writes with its images, and
// one image barrier of a whole colour image. Plain Vulkan and the C++
// library only; one thread.
#pragma once

#include <stdint.h>
#include <vulkan/vulkan.h>

#include <vector>

// The first physical device of inst with a queue family that draws and can
// present to surf: false when there is none.
inline bool bare_pick_device(VkInstance inst, VkSurfaceKHR surf, VkPhysicalDevice* pd_out, uint32_t* family_out)
{
    uint32_t np = 0;
    vkEnumeratePhysicalDevices(inst, &np, nullptr);
    std::vector<VkPhysicalDevice> pds(np);
    vkEnumeratePhysicalDevices(inst, &np, pds.data());
    for (VkPhysicalDevice d : pds) {
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nf, nullptr);
        std::vector<VkQueueFamilyProperties> fs(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nf, fs.data());
        for (uint32_t i = 0; i < nf; i++) {
            VkBool32 can = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(d, i, surf, &can);
            if ((fs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && can) {
                *pd_out = d;
                *family_out = i;
                return true;
            }
        }
    }
    return false;
}

// The surface's format: B8G8R8A8_UNORM when offered, else the first; false
// when it offers none.
inline bool bare_surface_format(VkPhysicalDevice pd, VkSurfaceKHR surf, VkSurfaceFormatKHR* out)
{
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surf, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> fmts(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surf, &n, fmts.data());
    if (!n)
        return false;
    *out = fmts[0];
    for (const VkSurfaceFormatKHR& f : fmts)
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM)
            *out = f;
    return true;
}

// A FIFO swapchain of count images of fmt and size ext on surf, usable as
// transfer destination and colour attachment, and its images in *imgs.
inline VkResult bare_swapchain(VkDevice dev, VkSurfaceKHR surf, const VkSurfaceCapabilitiesKHR& caps,
                               VkSurfaceFormatKHR fmt, VkExtent2D ext, uint32_t count, VkSwapchainKHR* sc,
                               std::vector<VkImage>* imgs)
{
    VkSwapchainCreateInfoKHR sci{};
    sci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    sci.surface = surf;
    sci.minImageCount = count;
    sci.imageFormat = fmt.format;
    sci.imageColorSpace = fmt.colorSpace;
    sci.imageExtent = ext;
    sci.imageArrayLayers = 1;
    sci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    sci.preTransform = caps.currentTransform;
    sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    sci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    sci.clipped = VK_TRUE;
    VkResult r = vkCreateSwapchainKHR(dev, &sci, nullptr, sc);
    if (r != VK_SUCCESS)
        return r;
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(dev, *sc, &n, nullptr);
    imgs->resize(n);
    return vkGetSwapchainImagesKHR(dev, *sc, &n, imgs->data());
}

// One image barrier of the whole colour image.
inline void vk_test_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                            VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = ss;
    b.srcAccessMask = sa;
    b.dstStageMask = ds;
    b.dstAccessMask = da;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}
