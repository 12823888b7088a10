// The direct-store check on lavapipe (the display of test.sh, validation on):
// the comparisons cover every layer and level of their test images, refuse
// shapes no image can have without touching the device, and the check
// thread's verdicts agree with comparisons of the same shapes. Every test
// runs in its own process (the check runs once per process).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

struct AstcStoreCheckDevice : ::testing::Test {
    long errors0 = 0;
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        ASSERT_NE(vk_astc_mode(), 0) << "the GPU decoder is needed";
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_astc_store_check_wait();
        vk_upload_flush(1);
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
};

void collect(void* ctx, const char* line) { ((std::vector<std::string>*)ctx)->push_back(line); }

TEST_F(AstcStoreCheckDevice, ComparisonsCoverEveryLayerAndLevel)
{
    if (!vk_astc_store_on() || !vk_astc_bc7())
        GTEST_SKIP() << "direct store or BC re-encoding is off on this device";
    static const struct {
        uint32_t bw, w, h, layers, levels;
        int kind;
        uint32_t want_levels;
    } rows[] = {
        {8, 64, 64, 3, 0, 1, 7},  {8, 64, 64, 3, 0, 2, 7}, {8, 64, 64, 1, 0, 1, 7},
        {8, 64, 64, 3, 1, 1, 1},  {8, 64, 64, 3, 0, 0, 7}, {4, 32, 32, 16, 0, 0, 6},
        {4, 100, 60, 2, 3, 1, 3}, {5, 37, 19, 2, 0, 0, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " " << r.w << "x" << r.h << "x" << r.layers);
        VkAstcStoreResult res;
        std::vector<std::string> lines;
        ASSERT_EQ(vk_astc_store_compare(r.bw, r.w, r.h, r.layers, r.levels, r.kind, &res, collect, &lines), 1)
            << res.why;
        EXPECT_EQ(res.levels, r.want_levels);
        EXPECT_EQ(res.subs, r.want_levels * r.layers);
        EXPECT_EQ(res.bad, lines.size());
        for (const auto& l : lines)
            ADD_FAILURE() << l;
    }
}

TEST_F(AstcStoreCheckDevice, ShapesNoImageCanHaveAreRefused)
{
    static const struct {
        uint32_t w, h, layers, levels;
        int kind;
        const char* why;
    } rows[] = {
        {32, 32, 17, 1, 0, "too many levels or layers"},
        {64, 64, 1, 8, 1, "too many levels or layers"},   // 64 x 64 has 7 levels
        {64, 64, 0, 1, 1, "too many levels or layers"},
        {64, 64, 1, 1, 3, "unknown kind 3"},
    };
    for (const auto& r : rows) {
        VkAstcStoreResult res;
        memset(&res, 0x55, sizeof res);
        EXPECT_EQ(vk_astc_store_compare(8, r.w, r.h, r.layers, r.levels, r.kind, &res, nullptr, nullptr), 0);
        EXPECT_STREQ(res.why, r.why);
        EXPECT_EQ(res.subs, 0u);
        EXPECT_EQ(res.bad, 0u);
    }
}

// The verdicts once the check has run: a shape passes exactly when the
// comparison of its check rows finds no difference.
TEST_F(AstcStoreCheckDevice, VerdictsAgreeWithTheComparisons)
{
    vk_astc_store_check_wait();
    if (!vk_astc_store_on()) {
        EXPECT_FALSE(vk_astc_store_shape_ok(7, 3, 1));
        EXPECT_FALSE(vk_astc_store_shape_ok(7, 3, 0));
        return;
    }
    auto same = [](uint32_t layers, uint32_t levels, int kind) {
        VkAstcStoreResult r;
        return vk_astc_store_compare(8, 64, 64, layers, levels, kind, &r, nullptr, nullptr) && r.bad == 0;
    };
    int bc = vk_astc_bc7();
    EXPECT_EQ(vk_astc_store_shape_ok(7, 3, 1), bc && same(3, 0, 1) && same(3, 0, 2));
    EXPECT_EQ(vk_astc_store_shape_ok(1, 3, 1), bc && same(1, 0, 1) && same(3, 1, 1));
    EXPECT_EQ(vk_astc_store_shape_ok(7, 3, 0), same(3, 0, 0));
    EXPECT_EQ(vk_astc_store_ok(), vk_astc_store_shape_ok(7, 3, 0));
    EXPECT_EQ(vk_astc_store_bc_ok(7, 3), vk_astc_store_shape_ok(7, 3, 1));
}

}  // namespace
