// The test environment that later graphics tests stand on: an SDL window on the
// X server test.sh started, and a Vulkan instance on the software driver with
// the validation layer loaded and reporting through a messenger.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Raised by on_message for error-severity messages. The Vulkan test reads it only after
// vkDestroyInstance, so errors reported during teardown count as well.
int g_validation_errors = 0;

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* d, void*)
{
    // Warnings reach this callback too, since the messenger asks for them, but only the error bit
    // fails the test.
    if (sev & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_validation_errors++;
        ADD_FAILURE() << "validation: " << (d && d->pMessage ? d->pMessage : "?");
    }
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would make it fail with
    // a validation error code.
    return VK_FALSE;
}

bool have_layer(const char* name)
{
    uint32_t n = 0;
    // Asked twice: a null array yields the count, then the sized array is filled. With no layers
    // installed n is 0 and the loop finds nothing.
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> props(n);
    vkEnumerateInstanceLayerProperties(&n, props.data());
    for (const VkLayerProperties& p : props)
        if (strcmp(p.layerName, name) == 0)
            return true;
    return false;
}

TEST(Env, SdlWindowOpensOnTheTestDisplay)
{
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    // SDL_WINDOW_VULKAN makes SDL load the Vulkan library here, so a missing loader already fails
    // at window creation.
    SDL_Window* w = SDL_CreateWindow("qelt env test", 320, 200, SDL_WINDOW_VULKAN);
    ASSERT_NE(w, nullptr) << SDL_GetError();
    SDL_DestroyWindow(w);
    SDL_Quit();
}

TEST(Env, VulkanInstanceWithValidationOnTheSoftwareDriver)
{
    // Asked before the instance is made, so that a missing layer is named here and does not show
    // up as a bare error code from vkCreateInstance.
    ASSERT_TRUE(have_layer("VK_LAYER_KHRONOS_validation")) << "the validation layer does not load";
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "qelt env test";
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mi.pfnUserCallback = on_message;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // Chaining the messenger's create info to the instance's covers vkCreateInstance and
    // vkDestroyInstance themselves, which a messenger object cannot do, because it needs a live
    // instance.
    ci.pNext = &mi;
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = layers;
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = exts;
    VkInstance inst = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&ci, nullptr, &inst), VK_SUCCESS);

    uint32_t n = 0;
    vkEnumeratePhysicalDevices(inst, &n, nullptr);
    ASSERT_GE(n, 1u);
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(inst, &n, devs.data());
    bool software = false;
    for (VkPhysicalDevice d : devs) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        VkPhysicalDeviceFeatures f;
        vkGetPhysicalDeviceFeatures(d, &f);
        // Only CPU devices are held to the version and sparse binding needs; a hardware GPU listed
        // beside them is passed over.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            software = true;
            EXPECT_GE(VK_API_VERSION_MINOR(p.apiVersion), 3u) << p.deviceName;
            EXPECT_TRUE(f.sparseBinding) << p.deviceName << " lacks sparse binding";
        }
    }
    EXPECT_TRUE(software) << "no software Vulkan driver (lavapipe) found";
    vkDestroyInstance(inst, nullptr);
    EXPECT_EQ(g_validation_errors, 0);
}

} // namespace
