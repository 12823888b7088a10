// The present hand-over on the device (lavapipe on the display of test.sh,
// with validation): a frame for which frame generation makes three images
// goes to the flip thread as one job, its images counted up by three and down
// by one per flip, and the present's reserved value is the one its empty
// submission signals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/backend/vk_backend_int.h"
#include "gfx/vk/device/backend/vk_backend_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "vk_cleared_image.h"

namespace {
std::atomic<int> fg_images{0};
// The ring's counts, noted under its lock by vk_flip_images_seam.
std::vector<int> ring_counts;
void note_ring_count(int images) { ring_counts.push_back(images); }
VkImage fg_out[3];
// The step between the flips of one job's images.
uint64_t fg_step = 250000000;

// Frame generation as the test wants it: fg_images made images of the
// test's own (0: show the game's image).
int test_fg_frame(VkImage, int, int, const int*, uint64_t, VkImage* out, int* ow, int* oh, uint64_t* step)
{
    int n = fg_images.load();
    for (int i = 0; i < n; i++)
        out[i] = fg_out[i];
    *ow = 64, *oh = 36;
    *step = fg_step;
    return n;
}

struct PresentThread : ::testing::Test {
    long errors0 = 0;
    VkClearedImage made[3];
    void SetUp() override
    {
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        setenv("QELT_FG_VBLANK", "0", 1);
        setenv("QELT_WINDOW_SIZE", "1280x720", 1);
        unsetenv("QELT_GPU_INDEX");
        vk_backend_knobs_read();
        vk_fg_frame_seam = test_fg_frame;
        errors0 = vk_validation_errors_total();
        vk_sync_start();
        gfx_window_start();
        for (int i = 0; i < 3; i++) {
            made[i] = vk_cleared_image(64, 36, 0.5f, 0.5f, 0.5f, 1.0f);
            fg_out[i] = made[i].img;
        }
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            return;
        fg_images = 0;
        vk_flip_images_seam = nullptr;
        vk_present_drain();
        vk_fg_frame_seam = nullptr;
        uint64_t until = plat_now_ns() + 5000000000ull;
        while (flip_ring_images() && plat_now_ns() < until)
            plat_sleep_ms(1);
        vkDeviceWaitIdle(vk_ctx()->device);
        for (VkClearedImage& m : made)
            vmaDestroyImage(vk_ctx()->vma, m.img, m.alloc);
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0);
    }
};

// A GPU-only 64x36 RGBA8 window texture at addr.
tex_t window_texture(uint64_t addr)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = 0x25;
    t.d.width = 64;
    t.d.height = 36;
    t.d.depth = 1;
    t.d.levels = 1;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

TEST_F(PresentThread, ThreeMadeImagesGoToTheFlipThreadAsOneJob)
{
    tex_t t = window_texture(0x10000000);
    ASSERT_NE(vk_texture_get(&t), nullptr);
    fg_images = 3;
    GfxPresentStats s0 = gfx_present_stats();
    uint64_t value = vk_sync_reserve();
    // Every count the ring's images take, in order (a loaded machine's
    // sampling missed counts when the blit took longer than the first
    // flip's lead).
    ring_counts.clear();
    vk_flip_images_seam = note_ring_count;
    vk_present_hand_over(&t, nullptr, plat_now_ns() + 300000000ull, plat_now_ns(), 1, value);
    ASSERT_NE(vk_present_thread(), nullptr);
    uint64_t until = plat_now_ns() + 20000000000ull;
    while ((gfx_present_stats().flips < s0.flips + 3 || flip_ring_images()) && plat_now_ns() < until)
        plat_sleep_ms(1);
    vk_flip_images_seam = nullptr;
    EXPECT_EQ(ring_counts, (std::vector<int>{3, 2, 1, 0}))
        << "the job's three images queued together, one less at each flip";
    EXPECT_EQ(flip_ring_images(), 0);
    GfxPresentStats s1 = gfx_present_stats();
    EXPECT_EQ(s1.submits, s0.submits + 3);
    EXPECT_EQ(s1.flips, s0.flips + 3);
    // The reserved value came from the present's own empty submission.
    EXPECT_EQ(vk_sync_fence_wait(value, 5000000000ull), 1);
    EXPECT_EQ(vk_sync_submit(nullptr, 0), value + 1);

    // Without made images the present thread flips the game's image itself.
    fg_images = 0;
    uint64_t v2 = vk_sync_reserve();
    vk_present_hand_over(&t, nullptr, 0, plat_now_ns(), 2, v2);
    vk_present_drain();
    EXPECT_EQ(vk_sync_fence_wait(v2, 5000000000ull), 1);
    until = plat_now_ns() + 5000000000ull;
    while (gfx_present_stats().flips < s1.flips + 1 && plat_now_ns() < until)
        plat_sleep_ms(1);
    EXPECT_EQ(gfx_present_stats().flips, s1.flips + 1);
    EXPECT_EQ(flip_ring_images(), 0);
}

}  // namespace
