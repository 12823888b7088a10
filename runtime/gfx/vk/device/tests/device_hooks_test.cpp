// The device's table of the folders above it: in a binary that links every
// folder, each entry was stored before main (an entry nobody stores would
// leave the device skipping that work without a word), and an absent folder's
// entry answers "nothing to do".
#include <gtest/gtest.h>
#include <string.h>

#include "gfx/vk/device/vk.h"

namespace {

using AnyFn = void (*)(void);
static_assert(sizeof(VkDeviceHooks) % sizeof(AnyFn) == 0, "the table holds function pointers only");

TEST(DeviceHooks, EveryFolderStoredEveryEntry)
{
    constexpr size_t n = sizeof(VkDeviceHooks) / sizeof(AnyFn);
    for (size_t i = 0; i < n; i++) {
        AnyFn f;
        memcpy(&f, reinterpret_cast<const char*>(&vk_device_hooks) + i * sizeof f, sizeof f);
        EXPECT_NE(f, nullptr) << "entry " << i << " of VkDeviceHooks is not stored by its folder";
    }
}

TEST(DeviceHooks, AbsentEntryAnswersNothing)
{
    VkDeviceHooks none{};
    EXPECT_EQ(vk_hook(none.upload_flush, 1), 0u);
    EXPECT_EQ(vk_hook(none.headroom_callbacks), nullptr);
    VkSparseOrder so = vk_hook(none.sparse_order, 5, 2);
    EXPECT_EQ(so.wsem, VK_NULL_HANDLE);
    EXPECT_EQ(so.ssem, VK_NULL_HANDLE);
    vk_hook(none.mem_collect);   // no call, no crash
    none.exec_par_threads = [] { return 7; };
    EXPECT_EQ(vk_hook(none.exec_par_threads), 7);
}

} // namespace
