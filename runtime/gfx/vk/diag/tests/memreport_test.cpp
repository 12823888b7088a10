// The driver memory report's set-up, sums and log lines over events made by
// hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "gfx/vk/diag/vk_diag.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

VkDeviceMemoryReportCallbackDataEXT ev(VkDeviceMemoryReportEventTypeEXT t, uint64_t id, uint64_t size, int type,
                                       uint32_t heap)
{
    VkDeviceMemoryReportCallbackDataEXT d{};
    d.sType = VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT;
    d.type = t;
    d.memoryObjectId = id;
    d.size = size;
    d.objectType = (VkObjectType)type;
    d.heapIndex = heap;
    return d;
}
constexpr auto ALLOC = VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT;
constexpr auto FREE = VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT;
constexpr auto FAIL = VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT;

// Set-up with the knob at v: the answer and the names it appended.
struct SetupAnswer {
    void* rec;
    uint32_t n;
    void** tail;
    std::string log;
};
SetupAnswer setup(const char* v, int offered)
{
    if (v)
        setenv("QELT_MEM_REPORT", v, 1);
    else
        unsetenv("QELT_MEM_REPORT");
    const char* ext[4] = {"VK_KHR_swapchain"};
    SetupAnswer s{nullptr, 1, nullptr, ""};
    testing::internal::CaptureStderr();
    s.rec = vk_memreport_setup(offered, ext, &s.n, &s.tail);
    s.log = testing::internal::GetCapturedStderr();
    if (s.n == 2)
        EXPECT_STREQ(ext[1], "VK_EXT_device_memory_report");
    return s;
}

std::string log_now()
{
    testing::internal::CaptureStderr();
    vk_memreport_log();
    return testing::internal::GetCapturedStderr();
}

TEST(MemReport, SetUpByKnobAndOffer)
{
    SetupAnswer off = setup("ab", 1);
    EXPECT_EQ(off.rec, nullptr);
    EXPECT_EQ(off.n, 1u);
    SetupAnswer none = setup("1", 0);
    EXPECT_EQ(none.rec, nullptr);
    EXPECT_NE(none.log.find("vk: QELT_MEM_REPORT: the driver does not offer VK_EXT_device_memory_report"),
              std::string::npos);
    SetupAnswer on = setup("1", 1);
    ASSERT_NE(on.rec, nullptr);
    EXPECT_EQ(on.n, 2u);
    // The callback record, the feature record behind it, the tail at its pNext.
    const auto* cb = (const VkDeviceDeviceMemoryReportCreateInfoEXT*)on.rec;
    EXPECT_EQ(cb->sType, VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT);
    EXPECT_NE(cb->pfnUserCallback, nullptr);
    const auto* f = (const VkPhysicalDeviceDeviceMemoryReportFeaturesEXT*)cb->pNext;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT);
    EXPECT_EQ(f->deviceMemoryReport, VK_TRUE);
    EXPECT_EQ((const void*)on.tail, (const void*)&f->pNext);
    EXPECT_NE(on.log.find("vk: driver memory report on (QELT_MEM_REPORT)"), std::string::npos);
    EXPECT_EQ(vk_memreport_on(), 1);
}

TEST(MemReport, SumsAndLines)
{
    ASSERT_NE(setup("1", 1).rec, nullptr);   // the sums start at 0
    const VkDeviceMemoryReportCallbackDataEXT evs[] = {
        ev(ALLOC, 1, 3 * MiB, VK_OBJECT_TYPE_IMAGE, 0),
        ev(ALLOC, 2, 2 * MiB, VK_OBJECT_TYPE_BUFFER, 0),
        ev(ALLOC, 3, 2 * MiB, VK_OBJECT_TYPE_BUFFER, 0),
        // Allocated, freed, allocated again: one object.
        ev(ALLOC, 4, 5 * MiB, VK_OBJECT_TYPE_DEVICE_MEMORY, 0),
        ev(FREE, 4, 0, VK_OBJECT_TYPE_DEVICE_MEMORY, 0),
        ev(ALLOC, 4, 5 * MiB, VK_OBJECT_TYPE_DEVICE_MEMORY, 0),
        // A second allocation of a live id replaces it.
        ev(ALLOC, 1, 4 * MiB, VK_OBJECT_TYPE_IMAGE, 0),
        // A free of an id never allocated changes nothing.
        ev(FREE, 99, 0, VK_OBJECT_TYPE_IMAGE, 0),
        // A type past 63 counts as "other"; a heap past 3 as heap 3.
        ev(ALLOC, 5, 2 * MiB, 1000156000, 7),
        // Heap 1 holds less than 1 MiB: no line.
        ev(ALLOC, 6, 900 * 1024, VK_OBJECT_TYPE_IMAGE, 1),
        // Type 13 has no name; under 1 MiB types are not listed.
        ev(ALLOC, 7, MiB, (VkObjectType)13, 0),
        ev(ALLOC, 8, 512 * 1024, VK_OBJECT_TYPE_SAMPLER, 0),
    };
    for (const auto& e : evs)
        vk_memreport_event(&e);
    std::string log = log_now();
    EXPECT_NE(log.find("mem: driver report heap0: 14 MiB live; memory 5 (1) buffer 4 (2) image 4 (1) type13 1 (1)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("heap1"), std::string::npos) << log;
    EXPECT_NE(log.find("mem: driver report heap3: 2 MiB live; other 2 (1)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;

    const auto f = ev(FAIL, 9, MiB, VK_OBJECT_TYPE_IMAGE, 0);
    vk_memreport_event(&f);
    log = log_now();
    EXPECT_NE(log.find("type13 1 (1) (some objects dropped or failed)\n"), std::string::npos) << log;
}

// Two ids on one chain (found by the table's own slot rule, the fixture only):
// after the first is freed, a second allocation of the live second id must
// replace that entry, not take the freed slot ahead of it and count twice.
TEST(MemReport, ASecondAllocationPastAFreedSlotReplaces)
{
    auto slot = [](uint64_t id) { return (uint32_t)((id * 0x9e3779b97f4a7c15ull) >> 46) & ((1u << 18) - 1); };
    std::map<uint32_t, uint64_t> seen;
    uint64_t a = 0, b = 0;
    for (uint64_t id = 1000; !b; id++) {
        auto it = seen.find(slot(id));
        if (it != seen.end())
            a = it->second, b = id;
        else
            seen[slot(id)] = id;
    }
    ASSERT_NE(setup("1", 1).rec, nullptr);
    const VkDeviceMemoryReportCallbackDataEXT evs[] = {
        ev(ALLOC, a, 1 * MiB, VK_OBJECT_TYPE_IMAGE, 0),
        ev(ALLOC, b, 2 * MiB, VK_OBJECT_TYPE_IMAGE, 0),
        ev(FREE, a, 0, VK_OBJECT_TYPE_IMAGE, 0),
        ev(ALLOC, b, 3 * MiB, VK_OBJECT_TYPE_IMAGE, 0),
    };
    for (const auto& e : evs)
        vk_memreport_event(&e);
    std::string log = log_now();
    EXPECT_NE(log.find("mem: driver report heap0: 3 MiB live; image 3 (1)\n"), std::string::npos) << log;
    const auto f = ev(FREE, b, 0, VK_OBJECT_TYPE_IMAGE, 0);
    vk_memreport_event(&f);
    log = log_now();
    EXPECT_EQ(log.find("heap0"), std::string::npos) << "nothing is live after both are freed: " << log;
}

}  // namespace
