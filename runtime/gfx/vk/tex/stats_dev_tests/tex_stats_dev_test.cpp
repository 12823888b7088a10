// The texture statistics over real records on the machine's driver (lavapipe
// on the display of test.sh, with validation): the census counts what the
// device gave each image, the "tex" command lists the records at an address,
// and the memory-block list names the texture pool's block once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

// Starts the Vulkan layer for each test, turns invented texture descriptions into records with
// vk_texture_get, and compares what the census, the report and the block list say with the images
// behind those records. The statistics calls take no context, so the tests share one global state,
// and the fixture shuts the whole layer down after each test to give the next one an empty start.
// The pool test also restarts the layer midway, because its pool setting must be in the
// environment before vk_init.
struct StatsOnTheDevice : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        // The error counter is a running total for the process, so each test keeps its starting
        // value and TearDown compares against that instead of zero.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped. Without a display vk_init was never
        // reached, so there is nothing to shut down.
        if (!getenv("DISPLAY"))
            return;
        // Pending uploads go first, then textures, sync objects, memory and at last the device, so
        // that users go before what they use. The pool test repeats this order for its restart.
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        // Only the pool test sets this variable. Removing it here keeps the setting from reaching
        // the next test in the same process.
        unsetenv("QELT_VK_TEX_POOL_MIN");
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    long errors0 = 0;
};

// A 2D texture outside every pool (not mirrored) at addr.
tex_t texture(uint64_t addr, int format, uint32_t w, uint32_t h, uint32_t levels)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    // The address is just a number to find the record by; no storage is allocated there.
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = format;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = 1;
    t.d.levels = levels;
    // The layout is computed from the description, so this must follow the last change to t.d.
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

uint64_t image_size(const VkTexImage* img)
{
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(vk_ctx()->device, img->image, &r);
    return r.size;
}

TEST_F(StatsOnTheDevice, CensusCountsLiveAndReleasedImagesByTheirMemory)
{
    tex_t a = texture(0x10000000, 37, 64, 32, 3), b = texture(0x10100000, 37, 600, 300, 1);
    const VkTexImage* ia = vk_texture_get(&a);
    const VkTexImage* ib = vk_texture_get(&b);
    ASSERT_TRUE(ia && ib);
    uint64_t sa = image_size(ia), sb = image_size(ib);
    // Releasing b keeps its record: the census moves it from live to released, and
    // vk_texture_stats below still counts two images.
    vk_texture_release(&b);

    VkTexCensus c;
    vk_texture_census(&c);
    EXPECT_EQ(c.live, 1u);
    EXPECT_EQ(c.released, 1u);
    EXPECT_EQ(c.own_live, 1u);
    EXPECT_EQ(c.own_released, 1u);
    // A lower bound, since an allocation may be larger than the size the image requires.
    EXPECT_GE(c.bytes_live, sa);
    EXPECT_GE(c.bytes_released, sb);
    EXPECT_EQ(c.epoch, vk_texture_epoch());

    uint64_t images = 0, up = 0, re = 0;
    vk_texture_stats(&images, &up, &re);
    EXPECT_EQ(images, 2u) << "live and released records";
}

TEST_F(StatsOnTheDevice, TheTexCommandListsTheRecordsAtAnAddress)
{
    tex_t a = texture(0x10000000, 37, 64, 32, 3), b = texture(0x10100000, 37, 16, 16, 1);
    ASSERT_TRUE(vk_texture_get(&a) && vk_texture_get(&b));
    char want[160];
    snprintf(want, sizeof want, "ctl: tex 0x10000000 fmt 0x25 64x32x1 levels 3: nvn %#llx bytes, vulkan ",
             (unsigned long long)a.L.size);
    // 17 bytes past the start gives 0x10000011, an address inside a, so the match is by range and
    // not by start. Texture b begins 1 MiB higher and must stay out of the list.
    std::string err = capture_stderr([] { vk_texture_report(0x10000000 + 17); });
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("(own memory) phys 0..0, not one span"), std::string::npos) << err;
    EXPECT_NE(err.find("ctl: tex 0x10000011: 1 textures listed; 0 pool-bound images larger than their storage"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("ctl: tex 0x10100000 fmt"), std::string::npos) << err;

    err = capture_stderr([] { vk_texture_report(0); });
    EXPECT_NE(err.find("ctl: tex 0: 0 textures listed; 0 pool-bound images larger than their storage"),
              std::string::npos)
        << err;
}

struct Blocks {
    std::vector<VkMemBlock> v;
    int calls = 0;
};
// Copies the array so the test can read it after the call returns. assign replaces the earlier
// content, so a second listing into the same Blocks does not add to the first.
void collect(VkMemBlock* b, uint32_t n, void* arg)
{
    Blocks* out = (Blocks*)arg;
    out->calls++;
    out->v.assign(b, b + n);
}

TEST_F(StatsOnTheDevice, TwoPoolTexturesGiveOneBlockHotWhileRecentlyUsed)
{
    vk_upload_flush(1);
    vk_texture_shutdown();
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
    setenv("QELT_VK_TEX_POOL_MIN", "1", 1);
    ASSERT_EQ(vk_init(), 1);
    uint32_t type = 0;
    // The pool may not be there right after vk_init, so this polls for up to 500 times 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && !vk_tex_pool_handle(&type); i++)
        usleep(10000);
    if (!vk_tex_pool_handle(&type))
        GTEST_SKIP() << "no texture pool on this device";

    tex_t a = texture(0x10000000, 37, 64, 64, 1), b = texture(0x10100000, 37, 32, 32, 1);
    ASSERT_TRUE(vk_texture_get(&a) && vk_texture_get(&b));
    Blocks got;
    vk_texture_mem_blocks(collect, &got, 4096);
    EXPECT_EQ(got.calls, 1);
    ASSERT_EQ(got.v.size(), 1u) << "both textures live in the pool's one block";
    EXPECT_EQ(got.v[0].place, 1);
    EXPECT_EQ(got.v[0].bytes, 256ull << 20);
    EXPECT_EQ(got.v[0].hot, 1);

    // Nothing counts as recent with a window of 0 submissions.
    vk_texture_mem_blocks(collect, &got, 0);
    ASSERT_EQ(got.v.size(), 1u);
    EXPECT_EQ(got.v[0].hot, 0);
}

}  // namespace
