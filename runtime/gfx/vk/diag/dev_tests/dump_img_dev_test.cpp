// The frame dump's read-backs on lavapipe: images cleared by the GPU to NaN,
// infinities, the largest half and a half subnormal are copied behind the
// clears, decoded on the completion thread and written as PNGs (read again by
// Pillow) and "images.txt" lines; a depth target kept in its attachment
// layout is moved for the copy and back; refusals record nothing.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/boot/boot.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"

namespace {

std::function<void(VkCommandBuffer, uint64_t)> g_record;
int record(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    g_record(cb, fence);
    return 1;
}

std::string slurp(const std::string& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The RGBA of pixel (x, y) of a PNG as Pillow reads it ("r g b a").
std::string pil_pixel(const std::string& png, int x, int y)
{
    std::string cmd = std::string(DUMP_PIL_PYTHON) + " -c \"from PIL import Image; import sys; "
                      "i=Image.open(sys.argv[1]); print(i.mode, i.size[0], i.size[1], *i.getpixel((" +
                      std::to_string(x) + "," + std::to_string(y) + ")))\" " + png;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char buf[256] = {0};
    if (!fgets(buf, sizeof buf, p))
        buf[0] = 0;
    pclose(p);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

struct DumpImgDev : ::testing::Test {
    long errors0 = 0;
    std::string dir;
    VkImage img[3] = {};
    VmaAllocation mem[3] = {};

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
        vk_exec_record_seam = record;
        char tmpl[] = "/tmp/qelt_dump_img_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_finish();
        vk_exec_record_seam = nullptr;
        g_record = nullptr;
        for (int i = 0; i < 3; i++)
            if (img[i])
                vmaDestroyImage(vk_ctx()->vma, img[i], mem[i]);
        vk_dump_shutdown();
        exec_dev::device_down(errors0);
        std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    void submit(std::function<void(VkCommandBuffer, uint64_t)> fn)
    {
        g_record = fn;
        uint64_t f = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(f, 10000000000ull), 1);
    }
};

void clear_colour(VkCommandBuffer cb, VkImage im, float r, float g, float b, float a)
{
    exec_dev::to_general(cb, im, VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearColorValue v{};
    v.float32[0] = r, v.float32[1] = g, v.float32[2] = b, v.float32[3] = a;
    VkImageSubresourceRange rg{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, im, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &rg);
}

TEST_F(DumpImgDev, ClearedSpecialValuesDecodeThroughTheCopy)
{
    ASSERT_EQ(vk_dump_test_open(dir.c_str(), 0, 0), 1);
    const VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4, 1, 1, u, &img[0], &mem[0]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4, 1, 1, u, &img[1], &mem[1]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_D32_SFLOAT, 8, 4, 1, 1,
                                   u | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &img[2], &mem[2]),
              VK_SUCCESS);
    const float sub = ldexpf(3.0f, -24);   // the half subnormal 0x0003
    int recorded = 0;
    const char* why[5] = {"-", "-", "-", "-", "-"};
    uint64_t inflight_mid = 0;
    submit([&](VkCommandBuffer cb, uint64_t fence) {
        clear_colour(cb, img[0], NAN, INFINITY, -INFINITY, 65504.0f);
        clear_colour(cb, img[1], sub, -65504.0f, 0.5f, 1.0f);
        // The depth target: cleared, then kept as a depth attachment.
        exec_dev::to_general(cb, img[2], VK_IMAGE_ASPECT_DEPTH_BIT);
        VkClearDepthStencilValue dv{0.25f, 0};
        VkImageSubresourceRange dr{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        rc_vkCmdClearDepthStencilImage(cb, img[2], VK_IMAGE_LAYOUT_GENERAL, &dv, 1, &dr);
        VkImageMemoryBarrier2 ib{};
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        ib.srcStageMask = ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = img[2];
        ib.subresourceRange = dr;
        VkDependencyInfo dep{};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &ib;
        rc_vkCmdPipelineBarrier2(cb, &dep);

        const VkRtstatsAt at{cb, fence, 0};
        VkDumpRead a{img[0], VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "a", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[0] = vk_dump_copy_region(at, a, &recorded);
        // A 4x2 region at (2, 1).
        VkDumpRead b{img[1], VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 2, 1, 0, 4, 2, 1,
                     4, 2, 1, "b", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[1] = vk_dump_copy_region(at, b, &recorded);
        VkDumpRead c{img[2], VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "c", VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT};
        why[2] = vk_dump_copy_region(at, c, &recorded);
        // Refusals record nothing.
        VkDumpRead s = c;
        s.aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
        why[3] = vk_dump_copy_region(at, s, &recorded);
        VkDumpRead bc = a;
        bc.vf = VK_FORMAT_BC7_UNORM_BLOCK;
        why[4] = vk_dump_copy_region(at, bc, &recorded);
        inflight_mid = vk_dump_inflight();
    });
    vk_dump_test_close();
    EXPECT_EQ(why[0], nullptr);
    EXPECT_EQ(why[1], nullptr);
    EXPECT_EQ(why[2], nullptr);
    EXPECT_STREQ(why[3], "stencil only");
    EXPECT_STREQ(why[4], "format not decoded");
    EXPECT_EQ(recorded, 3 + 3 + 4);   // the depth target's two layout moves
    EXPECT_EQ(inflight_mid, 8u * 4 * 8 + 4u * 2 * 8 + 8u * 4 * 4);
    EXPECT_EQ(vk_dump_inflight(), 0u);
    // Estimates: h (w d 4 + 1) + 128, doubled for the float ones.
    EXPECT_EQ(vk_dump_png_bytes(), 2u * (4 * 33 + 128) + 2u * (2 * 17 + 128) + (4 * 33 + 128));

    const std::string lines = slurp(dir + "/images.txt");
    EXPECT_NE(lines.find("a 8x4x1 min inf inf -inf 65504 max -inf inf -inf 65504 distinct 1 top-quarter 1 nan 32"
                         " in 0,0-7,3\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("b 4x2x1 min 1.78814e-07 -65504 0.5 1 max 1.78814e-07 -65504 0.5 1 distinct 1 "
                         "top-quarter 1 nan 0\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("c 8x4x1 min 0.25 0 0 1 max 0.25 0 0 1 distinct 1 top-quarter 1 nan 0\n"),
              std::string::npos)
        << lines;
    if (!*DUMP_PIL_PYTHON)
        GTEST_SKIP() << "the pictures need python3-pil";
    // NaN red -> 0, +inf green -> 255, -inf blue -> 0; tone-mapped the same.
    EXPECT_EQ(pil_pixel(dir + "/a.png", 7, 3), "RGBA 8 4 0 255 0 255");
    EXPECT_EQ(pil_pixel(dir + "/a_tm.png", 0, 0), "RGBA 8 4 0 255 0 255");
    // 1.8e-7 * 255 rounds to 0; 0.5 -> 128, tone-mapped 1/3 -> 85.
    EXPECT_EQ(pil_pixel(dir + "/b.png", 3, 1), "RGBA 4 2 0 0 128 255");
    EXPECT_EQ(pil_pixel(dir + "/b_tm.png", 3, 1), "RGBA 4 2 0 0 85 255");
    // A flat depth target is black.
    EXPECT_EQ(pil_pixel(dir + "/c.png", 2, 2), "RGBA 8 4 0 0 0 255");
    EXPECT_FALSE(std::ifstream(dir + "/c_tm.png").good());   // one picture for depth
}

TEST_F(DumpImgDev, CapsRefuseBeforeAnythingIsMade)
{
    // The PNG cap: an rgba16f 8x4 target estimates 2 x (4 x 33 + 128) = 520.
    ASSERT_EQ(vk_dump_test_open(dir.c_str(), 0, 519), 1);
    const VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4, 1, 1, u, &img[0], &mem[0]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R8G8B8A8_UNORM, 8, 4, 1, 1, u, &img[1], &mem[1]), VK_SUCCESS);
    int recorded = 0;
    const char* why[3] = {"-", "-", "-"};
    submit([&](VkCommandBuffer cb, uint64_t fence) {
        clear_colour(cb, img[0], 1, 2, 3, 4);
        clear_colour(cb, img[1], 1, 0, 0, 1);
        const VkRtstatsAt at{cb, fence, 0};
        VkDumpRead f{img[0], VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "f", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[0] = vk_dump_copy_region(at, f, &recorded);
        // Half of that fits for a normalised target.
        VkDumpRead n{img[1], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "n", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[1] = vk_dump_copy_region(at, n, &recorded);
        why[2] = vk_dump_copy_region(at, n, &recorded);   // over the cap now
    });
    vk_dump_test_close();
    EXPECT_STREQ(why[0], "PNG cap reached");
    EXPECT_EQ(why[1], nullptr);
    EXPECT_STREQ(why[2], "PNG cap reached");
    EXPECT_EQ(recorded, 3);
    EXPECT_EQ(vk_dump_png_bytes(), 4u * 33 + 128);
    EXPECT_EQ(slurp(dir + "/images.txt"), "n 8x4x1 min 1 0 0 1 max 1 0 0 1 distinct 1 top-quarter 1 nan 0\n");

    // The in-flight cap: 127 bytes refuse an 8x4 rgba8 copy (128 bytes).
    ASSERT_EQ(vk_dump_test_open(dir.c_str(), 127, 0), 1);
    submit([&](VkCommandBuffer cb, uint64_t fence) {
        const VkRtstatsAt at{cb, fence, 0};
        VkDumpRead n{img[1], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "n2", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[0] = vk_dump_copy_region(at, n, &recorded);
    });
    vk_dump_test_close();
    EXPECT_STREQ(why[0], "too many copies in flight");
}

}  // namespace
