// The memory class, VRAM query and headroom thread on the real device (lavapipe
// in the test environment). Each test makes its own small device and allocator,
// as device creation does, so that two devices in a row can be checked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

struct TestDevice {
    VkInstance inst = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VmaAllocator vma = VK_NULL_HANDLE;
    int budget = 0;
    VkMemDev md{};

    // 0 when there is no Vulkan device at all.
    bool make()
    {
        VkApplicationInfo ai{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        ai.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ii.pApplicationInfo = &ai;
        if (vkCreateInstance(&ii, nullptr, &inst) != VK_SUCCESS)
            return false;
        uint32_t n = 1;
        if (vkEnumeratePhysicalDevices(inst, &n, &phys) < 0 || n == 0)
            return false;
        uint32_t ne = 0;
        vkEnumerateDeviceExtensionProperties(phys, nullptr, &ne, nullptr);
        std::vector<VkExtensionProperties> ext(ne);
        vkEnumerateDeviceExtensionProperties(phys, nullptr, &ne, ext.data());
        for (auto& e : ext)
            budget |= strcmp(e.extensionName, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) == 0;
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qi.queueFamilyIndex = 0;
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        const char* names[] = {VK_EXT_MEMORY_BUDGET_EXTENSION_NAME};
        VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        di.enabledExtensionCount = budget ? 1 : 0;
        di.ppEnabledExtensionNames = names;
        if (vkCreateDevice(phys, &di, nullptr, &device) != VK_SUCCESS)
            return false;
        VmaAllocatorCreateInfo ci{};
        ci.flags = budget ? VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT : 0;
        ci.vulkanApiVersion = VK_API_VERSION_1_3;
        ci.physicalDevice = phys;
        ci.device = device;
        ci.instance = inst;
        ci.pDeviceMemoryCallbacks = vk_headroom_callbacks();
        if (vmaCreateAllocator(&ci, &vma) != VK_SUCCESS)
            return false;
        md.phys = phys;
        md.device = device;
        md.vma = vma;
        vkGetPhysicalDeviceProperties(phys, &md.props);
        vkGetPhysicalDeviceMemoryProperties(phys, &md.mem_props);
        md.has_memory_budget = budget;
        return true;
    }
    ~TestDevice()
    {
        if (vma)
            vmaDestroyAllocator(vma);
        if (device)
            vkDestroyDevice(device, nullptr);
        if (inst)
            vkDestroyInstance(inst, nullptr);
    }
    uint32_t blocks()
    {
        VmaTotalStatistics s{};
        vmaCalculateStatistics(vma, &s);
        return s.total.statistics.blockCount;
    }
};

#define NEED_DEVICE(d)                                      \
    TestDevice d;                                           \
    if (!d.make())                                          \
        GTEST_SKIP() << "no Vulkan device (VK_ICD_FILENAMES)";

TEST(MemDev, ClassLinesAndVram)
{
    NEED_DEVICE(d);
    unsetenv("QELT_MEMORY");
    std::string err = capture_stderr([&] { vk_mem_class_log(&d.md.props, &d.md.mem_props, 0); });
    if (d.md.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        std::string cls = std::string("mem: class uma (not a discrete gpu; device type 4 cpu, ") + d.md.props.deviceName;
        EXPECT_NE(err.find(cls), std::string::npos) << err;
        EXPECT_NE(err.find("mem: mode import (auto, uma): every CPU-visible pool is imported host memory"),
                  std::string::npos)
            << err;
        EXPECT_EQ(g_discrete, 0);
        EXPECT_EQ(vk_mirror_on, 0);
    }
    vk_mem_attach(&d.md);
    uint64_t used = 0, budget = 0;
    int exact = -1;
    EXPECT_EQ(vk_mem_vram(&used, &budget, &exact), 1);
    EXPECT_GT(budget, 0u);
    EXPECT_EQ(exact, d.budget);
    EXPECT_EQ(vk_vram_full(), 0);   // not a discrete GPU, or not full
    vk_mem_detach();
    EXPECT_EQ(vk_mem_vram(&used, &budget, &exact), 0);
}

// One device's life: allocate on this thread, see the headroom thread make a
// block ahead, stop. Returns the log of it.
std::string one_device(bool* ahead, uint64_t wait_ms)
{
    *ahead = false;
    TestDevice d;
    if (!d.make())
        return "no device";
    vk_mem_attach(&d.md);
    std::string err = capture_stderr([&] {
        vk_headroom_start();
        VkMemoryRequirements req{1 << 20, 256, 1u};
        VmaAllocationCreateInfo ci{};
        VmaAllocation a = nullptr;
        // Counted before the allocation: the thread may make its block before
        // this thread looks again. Ours is one block, the one ahead another.
        uint32_t before = d.blocks();
        ASSERT_EQ(vmaAllocateMemory(d.vma, &req, &ci, &a, nullptr), VK_SUCCESS);
        uint64_t until = plat_now_ns() + wait_ms * 1000000ull;
        while (plat_now_ns() < until && d.blocks() < before + 2)
            plat_sleep_ms(5);
        *ahead = d.blocks() >= before + 2;
        vmaFreeMemory(d.vma, a);
        vk_headroom_stop();
    });
    vk_mem_detach();
    return err;
}

TEST(MemDev, HeadroomThreadOnEachDevice)
{
    {
        TestDevice probe;
        if (!probe.make())
            GTEST_SKIP() << "no Vulkan device (VK_ICD_FILENAMES)";
    }
    unsetenv("QELT_VRAM_HEADROOM");
    // Two devices one after the other (as a probe and then the game): each
    // gets its own thread, and each allocator is destroyed with no anchor left
    // (VMA asserts on leaked allocations).
    for (int i = 0; i < 2; i++) {
        bool ahead = false;
        std::string err = one_device(&ahead, 5000);
        EXPECT_NE(err.find("vk: headroom: the next VMA block of each memory type in use is allocated on a "
                           "background thread (QELT_VRAM_HEADROOM=0 turns it off)"),
                  std::string::npos)
            << "device " << i << ": " << err;
        EXPECT_TRUE(ahead) << "device " << i << ": no block made ahead\n" << err;
    }
}

TEST(MemDev, HeadroomOff)
{
    setenv("QELT_VRAM_HEADROOM", "0", 1);
    vk_mem_knobs_read();   // the test's device is not made by vk_init
    bool ahead = true;
    std::string err = one_device(&ahead, 500);   // nothing should come: a short look
    unsetenv("QELT_VRAM_HEADROOM");
    vk_mem_knobs_read();
    if (err == "no device")
        GTEST_SKIP() << "no Vulkan device";
    EXPECT_FALSE(ahead);
    EXPECT_EQ(err.find("vk: headroom:"), std::string::npos) << err;
}

} // namespace
