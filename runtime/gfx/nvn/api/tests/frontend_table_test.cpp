// The NVN layer's table for the back ends: every slot is set (a back end calls
// them without checking).
#include <gtest/gtest.h>
#include <string.h>

#include "gfx/nvn/host/gfx.h"

namespace {

TEST(NvnFrontend, EverySlotIsSet)
{
    static_assert(sizeof(GfxFrontend) % sizeof(void (*)(void)) == 0, "the table holds only function pointers");
    const GfxFrontend* f = gfx_frontend();
    ASSERT_EQ(f, &gfx_nvn_frontend);
    constexpr size_t n = sizeof(GfxFrontend) / sizeof(void (*)(void));
    for (size_t i = 0; i < n; i++) {
        void (*slot)(void);
        memcpy(&slot, (const char*)f + i * sizeof slot, sizeof slot);
        EXPECT_NE(slot, nullptr) << "slot " << i << " of " << n;
    }
}

}  // namespace
