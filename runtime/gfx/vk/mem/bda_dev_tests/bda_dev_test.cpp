// With bindless replay on (QELT_BINDLESS=1), every way GPU memory backs a
// pool gives a buffer whose device address can be taken: the buffer has the
// device-address usage and its memory the device-address allocation flag,
// including memory allocated outside the allocator (imported host pages, a
// dma-buf arena, the dedicated memory of a placed map). The validation layer
// judges: taking the address of a buffer without the usage, or binding such a
// buffer to memory without the flag, is an error and fails the test. One
// process per way (the settings are read once).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "dev_fixture/zcspill.h"

namespace {

using zcspill::MiB;

struct Way {
    const char* name;
    const char* shadow;    // QELT_SHADOW (null: unset)
    const char* udmabuf;   // QELT_UDMABUF (null: unset)
    int placed;            // placed maps tried (and refused by the test's map function)
    uint32_t flags;        // pool flags
};

const Way kWays[] = {
    {"Shadow", nullptr, nullptr, 0, zcspill::CPU_CACHED},
    {"Import", "0", nullptr, 0, zcspill::CPU_CACHED},
    {"ZeroCopy", nullptr, "1", 0, zcspill::CPU_CACHED},
    {"PlacedRefused", "0", nullptr, 1, zcspill::CPU_CACHED},
    {"PhysicalChunk", nullptr, nullptr, 0, 0x100 | 0x20},
};

// A placed map that the driver "refuses": the dedicated memory was allocated
// and bound all the same, then the pool goes to the next way.
VkResult refuse_map2(VkDevice dev, const VkMemoryMapInfo* mi, void** out)
{
    if (mi->flags & VK_MEMORY_MAP_PLACED_BIT_EXT)
        return VK_ERROR_MEMORY_MAP_FAILED;
    return vkMapMemory(dev, mi->memory, 0, VK_WHOLE_SIZE, 0, out);
}
VkResult plain_unmap2(VkDevice dev, const VkMemoryUnmapInfo* ui)
{
    vkUnmapMemory(dev, ui->memory);
    return VK_SUCCESS;
}

struct BdaWays : zcspill::Device, ::testing::WithParamInterface<Way> {
    void SetUp() override
    {
        const Way& w = GetParam();
        setenv("QELT_BINDLESS", "1", 1);
        unsetenv("QELT_DRAW_CACHE");
        setenv("QELT_MEM_SPILL", "0", 1);
        if (w.shadow)
            setenv("QELT_SHADOW", w.shadow, 1);
        else
            unsetenv("QELT_SHADOW");
        if (w.udmabuf) {
            setenv("QELT_UDMABUF", w.udmabuf, 1);
            plat_shared_set_udmabuf(&zcspill::kMemfdOps);
        } else {
            unsetenv("QELT_UDMABUF");
        }
        Device::SetUp();
        if (!IsSkipped() && w.placed)
            vk_mem_back_test_placed(refuse_map2, plain_unmap2);
    }
    void TearDown() override
    {
        if (getenv("DISPLAY") && GetParam().placed)
            vk_mem_back_test_placed(nullptr, nullptr);
        Device::TearDown();
        plat_shared_set_udmabuf(nullptr);
    }
};

TEST_P(BdaWays, ThePoolBufferHasADeviceAddress)
{
    const Way& w = GetParam();
    ASSERT_EQ(vk_bindless_on(), 1);
    ASSERT_NE(vk_bda_usage(), 0u);
    pool_t* p = init(4 * MiB, 8 * MiB, w.flags);
    VkMemSpan s{};
    std::string log;
    PoolRec* r = nullptr;
    {
        testing::internal::CaptureStderr();
        r = back(p, &s);
        log = testing::internal::GetCapturedStderr();
    }
    ASSERT_NE(r, nullptr) << log;
    ASSERT_NE(s.buffer, VK_NULL_HANDLE);
    // The way this row asks for is the one taken.
    std::string name = w.name;
    if (name == "Shadow")
        EXPECT_NE(r->smap, nullptr);
    else if (name == "Import")
        EXPECT_TRUE(r->mem != VK_NULL_HANDLE && !r->smap && !r->zc);
    else if (name == "ZeroCopy")
        EXPECT_NE(r->zc, 0);
    else if (name == "PlacedRefused")
        EXPECT_NE(log.find("placed map failed"), std::string::npos) << log;
    else
        EXPECT_NE(s.alloc, VK_NULL_HANDLE) << "a physical chunk";
    VkBufferDeviceAddressInfo di{};
    di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    di.buffer = s.buffer;
    EXPECT_NE(vkGetBufferDeviceAddress(vk_ctx()->device, &di), 0u);
}

INSTANTIATE_TEST_SUITE_P(, BdaWays, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace
