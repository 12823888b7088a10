// Depth twins on lavapipe (validation on): an R32_SFLOAT texture whose
// content comes from its storage gets a D32_SFLOAT twin of its shape, cube
// compatible for a cube map; other formats and GPU-written textures get none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <math.h>

#include <string>
#include <vector>

#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

// Makes small 32x32 textures with and without CPU-visible storage and checks which of them get a
// depth twin, how that twin is shaped and what an upload writes into it. The fixture starts and
// stops the Vulkan layer around each test and compares the validation error total with its
// starting value. Twin calls run between vk_texture_lock and vk_texture_unlock. The refusals are
// told apart by the text on stderr, as both return null.
struct TwinsOnTheDevice : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        // Everything but the flags stays zero. The pool is a fixture member because the textures
        // keep a pointer to it, and it outlives the shutdown in TearDown.
        memset(&pool, 0, sizeof pool);
        pool.flags = 2;   // CPU-visible storage: the texture mirrors it
    }
    void TearDown() override
    {
        // A skipped SetUp still leads here, with no device started.
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    tex_t texture(uint64_t addr, int format, int target, pool_t* p)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.mem = (uint8_t*)(uintptr_t)addr;
        t.pool = p;
        t.d.target = target;
        t.d.format = format;
        t.d.width = 32;
        t.d.height = 32;
        // Target 8 is the cube map, whose six faces are given as depth. That is where the 6 layers
        // expected of the twin come from.
        t.d.depth = target == 8 ? 6 : 1;
        t.d.levels = 2;
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
    pool_t pool;
    long errors0 = 0;
};

TEST_F(TwinsOnTheDevice, OnlyStorageBackedR32FloatTexturesGetATwin)
{
    // Each of the two fails one condition: rgba has storage but the wrong format, while gpu has
    // R32_SFLOAT (format 10) but a null pool and so no storage to mirror.
    tex_t rgba = texture(0x20000000, 37, 1, &pool), gpu = texture(0x20100000, 10, 1, nullptr);
    tex_t cube = texture(0x20200000, 10, 8, &pool);
    vk_texture_lock();
    const VkTexImage* a = vk_texture_get(&rgba);
    const VkTexImage* g = vk_texture_get(&gpu);
    const VkTexImage* c = vk_texture_get(&cube);
    ASSERT_TRUE(a && g && c);
    std::string err = capture_stderr([&] {
        EXPECT_EQ(vk_texture_depth_twin_locked(a), nullptr);
        EXPECT_EQ(vk_texture_depth_twin_locked(g), nullptr);
    });
    EXPECT_NE(err.find("sampled with a depth compare: no depth twin for that format"), std::string::npos) << err;
    EXPECT_NE(err.find("sampled with a depth compare is written by the GPU: bound as colour"), std::string::npos)
        << err;

    const VkTexImage* d = nullptr;
    err = capture_stderr([&] { d = vk_texture_depth_twin_locked(c); });
    // GTEST_SKIP returns from the test, so the lock has to be given back first or the shutdown in
    // TearDown would run with it still held.
    if (!twin_supported()) {
        vk_texture_unlock();
        GTEST_SKIP() << "the device cannot sample D32_SFLOAT with a compare";
    }
    ASSERT_NE(d, nullptr) << err;
    EXPECT_NE(err.find("a D32_SFLOAT twin is bound in its place"), std::string::npos) << err;
    EXPECT_EQ(d->format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(d->aspect, (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_EQ(d->width, 32u);
    EXPECT_EQ(d->levels, c->levels);
    EXPECT_EQ(d->layers, 6u);
    EXPECT_EQ(d->mirrored, 1);
    // The second request must return the same record, so a texture bound again and again does not
    // gather twins.
    EXPECT_EQ(vk_texture_depth_twin_locked(c), d) << "made once";

    // A cube view of the twin is valid only on a cube-compatible image
    // (validation counts it otherwise).
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = d->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
    vi.format = VK_FORMAT_D32_SFLOAT;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    // The base level and layer stay 0 from the value initialisation: the view covers level 0 of
    // all six faces, the layer count a cube view requires.
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = 6;
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(vk_ctx()->device, &vi, nullptr, &view), VK_SUCCESS);
    vkDestroyImageView(vk_ctx()->device, view, nullptr);
    // vk_texture_gpu_written is called without the lock, so it is released here and taken again
    // for the next twin request.
    vk_texture_unlock();

    // Once the GPU renders into it, compare bindings take the colour texture.
    vk_texture_gpu_written(&cube);
    vk_texture_lock();
    err = capture_stderr([&] { EXPECT_EQ(vk_texture_depth_twin_locked(c), nullptr); });
    vk_texture_unlock();
    EXPECT_NE(err.find("is written by the GPU"), std::string::npos) << err;
}

TEST_F(TwinsOnTheDevice, AnUploadFillsTheTwinWithClampedTexels)
{
    // Checked before the lock is taken, so this skip has nothing to undo.
    if (!twin_supported())
        GTEST_SKIP() << "the device cannot sample D32_SFLOAT with a compare";
    tex_t t = texture(0x20300000, 10, 1, &pool);
    vk_texture_lock();
    const VkTexImage* c = vk_texture_get(&t);
    ASSERT_NE(c, nullptr);
    // The twin must exist before the copy, which fills it beside the colour image. Its creation
    // message is captured and dropped, so the later search sees the copy's output alone.
    capture_stderr([&] { ASSERT_NE(vk_texture_depth_twin_locked(c), nullptr); });
    // The staged level 0 as an upload would copy it: three texels out of range.
    std::vector<float> texels(32 * 32, 0.5f);
    // One value above 1, one below 0 and one NaN; the other 1021 texels are 0.5 and already in
    // range, hence the 3 in the expected message.
    texels[0] = 1.5f;
    texels[1] = -0.25f;
    texels[2] = NAN;
    VkBufferImageCopy r{};
    r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.imageSubresource.layerCount = 1;
    r.imageExtent = {32, 32, 1};
    std::string err = capture_stderr([&] {
        VkCommandBuffer cb = vk_upload_begin();
        // The size is in bytes: 1024 texels of 4 bytes are 4096. The single region describes level
        // 0 with the colour aspect, as it would for the colour image.
        tex_twin_copy((Tex*)c, cb, (const uint8_t*)texels.data(), texels.size() * 4, &r, 1);
        vk_upload_end();
    });
    vk_texture_unlock();
    // Flushed before the test ends, so that validation errors from the copy count in this test's
    // total.
    vk_upload_flush(1);
    EXPECT_NE(err.find("3 texels outside [0, 1] clamped in its depth twin"), std::string::npos) << err;
    // The colour image is uploaded from the same staged bytes, so the clamp must work on a copy.
    EXPECT_EQ(texels[0], 1.5f) << "the staged texels themselves stay as they were";
}

}  // namespace
