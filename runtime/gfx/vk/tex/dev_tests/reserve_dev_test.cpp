// The render-target reserve on lavapipe (the display of test.sh, with
// validation): render targets of the GPU-only window that cannot alias a
// pool's memory get their own allocation from the reserve (placement 2, the
// blocks the memory-priority thread keeps at the top priority); other images
// never do, and a reserve of 0 MiB makes none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

struct Reserve : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        errors0 = vk_validation_errors_total();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    long errors0 = 0;
};

tex_t texture(uint64_t addr, int format)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.magic = NVN_MAGIC_TEX;
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = format;
    t.d.width = 256;
    t.d.height = 256;
    t.d.depth = 1;
    t.d.levels = 1;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

struct Blocks {
    std::vector<VkMemBlock> b;
};
void collect(VkMemBlock* b, uint32_t n, void* arg) { ((Blocks*)arg)->b.assign(b, b + n); }

// Placement 2 blocks listed by the texture walk.
int reserve_blocks(void)
{
    Blocks got;
    vk_texture_mem_blocks(collect, &got, 4096);
    int n = 0;
    for (const VkMemBlock& b : got.b)
        n += b.place == 2 && b.mem != VK_NULL_HANDLE;
    return n;
}

TEST_F(Reserve, RenderTargetsOfTheGpuWindowComeFromTheReserveAndNothingElseDoes)
{
    setenv("QELT_VK_RT_RESERVE", "32", 1);   // one 32 MiB block on a GPU that is not discrete
    ASSERT_EQ(vk_init(), 1);
    tex_t outside = texture(0x10000000, 37);
    ASSERT_NE(vk_texture_get(&outside), nullptr);
    EXPECT_EQ(reserve_blocks(), 0) << "a texture outside the GPU-only window is no reserve render target";
    tex_t rt = texture(NVN_GPU_WINDOW_LO + 0x30000, 37);
    const VkTexImage* img = vk_texture_get(&rt);
    ASSERT_NE(img, nullptr);
    ASSERT_NE(img->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0u);
    EXPECT_EQ(img->bound, 0) << "no pool lies there: own memory";
    EXPECT_EQ(reserve_blocks(), 1);
    tex_t rt2 = texture(NVN_GPU_WINDOW_LO + 0x100000, 37);
    ASSERT_NE(vk_texture_get(&rt2), nullptr);
    EXPECT_EQ(reserve_blocks(), 1) << "a second target shares the reserve's block";
}

TEST_F(Reserve, AReserveOfZeroMiBMakesNone)
{
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    ASSERT_EQ(vk_init(), 1);
    tex_t rt = texture(NVN_GPU_WINDOW_LO + 0x30000, 37);
    ASSERT_NE(vk_texture_get(&rt), nullptr);
    EXPECT_EQ(reserve_blocks(), 0);
}

} // namespace
