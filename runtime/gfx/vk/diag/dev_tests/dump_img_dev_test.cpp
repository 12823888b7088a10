// The frame dump's read-backs on lavapipe: images cleared by the GPU to NaN,
// infinities, the largest half and a half subnormal are copied behind the
// clears, decoded on the completion thread and written as PNGs (read again by
// Pillow) and "images.txt" lines; a depth target kept in its attachment
// layout is moved for the copy and back; refusals record nothing. Volumes
// and chosen textures read back after the passes that sample them.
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
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"

namespace {

// The body of the next submission. submit() stores it and record() runs it. TearDown() empties it
// once the seam is gone, because the lambdas capture locals of a test by reference.
std::function<void(VkCommandBuffer, uint64_t)> g_record;
// Stands in for the executor's own recording through vk_exec_record_seam. The result is a fixed 1,
// not a count of what g_record put into the command buffer.
int record(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    g_record(cb, fence);
    return 1;
}

// Reads a whole file. One that cannot be opened gives an empty string, so the comparison in the
// test fails with readable text instead of stopping here.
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
    // The script prints the mode and the size before the channels: "RGBA 8 4 0 255 0 255" is an
    // 8x4 picture whose pixel is 0 255 0 255. The path goes to the shell unquoted, so it must hold
    // no spaces; the directory made from the mkdtemp template and the names used here have none.
    std::string cmd = std::string(DUMP_PIL_PYTHON) + " -c \"from PIL import Image; import sys; "
                      "i=Image.open(sys.argv[1]); print(i.mode, i.size[0], i.size[1], *i.getpixel((" +
                      std::to_string(x) + "," + std::to_string(y) + ")))\" " + png;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char buf[256] = {0};
    // Python prints nothing to stdout when the picture is missing or cannot be read. The result is
    // then an empty string, which matches no expectation.
    if (!fgets(buf, sizeof buf, p))
        buf[0] = 0;
    pclose(p);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Brings the device up with record() installed and gives each test a directory of its own. Tests
// put their images into img and mem, and TearDown() destroys the slots that are not null, so a
// test that stops at a failed ASSERT leaves none behind.
struct DumpImgDev : ::testing::Test {
    long errors0 = 0;
    std::string dir;
    VkImage img[3] = {};
    VmaAllocation mem[3] = {};

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        // Taken before vk_init(), so validation errors raised while the device is made come on top
        // of this baseline.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
        vk_exec_record_seam = record;
        char tmpl[] = "/tmp/qelt_dump_img_XXXXXX";
        // mkdtemp writes the final name over the X's in place. That is why tmpl is a writable
        // array and dir is copied from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // gtest runs TearDown() even if SetUp() skipped the test, and without a display there is
        // nothing to take down.
        if (!getenv("DISPLAY"))
            return;
        // Finishing comes first, because recordings go through the seam and submitted commands use
        // the images. The images go before device_down(), as destroying them needs the allocator
        // of vk_ctx().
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
    // Runs fn as the recording of one submission and waits for its fence, so results that fn
    // writes through captured references can be read once this returns. A failed ASSERT leaves
    // only this helper; the test itself goes on.
    void submit(std::function<void(VkCommandBuffer, uint64_t)> fn)
    {
        g_record = fn;
        uint64_t f = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(f, 10000000000ull), 1);
    }
};

// Leaves the image in the GENERAL layout, which the clear needs and the later reads name as the
// current layout. The value is passed as floats, so it suits float and normalised formats, not
// integer ones.
void clear_colour(VkCommandBuffer cb, VkImage im, float r, float g, float b, float a)
{
    exec_dev::to_general(cb, im, VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearColorValue v{};
    v.float32[0] = r, v.float32[1] = g, v.float32[2] = b, v.float32[3] = a;
    VkImageSubresourceRange rg{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, im, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &rg);
}

// Takes known bit patterns through the clear, the GPU copy, the decoder, the text line and the
// picture. What the recording sees goes into locals, which are checked after the submission.
TEST_F(DumpImgDev, ClearedSpecialValuesDecodeThroughTheCopy)
{
    // The second argument is the cap on bytes in flight and the third the PNG cap, as the next
    // test uses them. With 0 for both, no copy here is refused by a cap.
    ASSERT_EQ(vk_dump_test_open(dir.c_str(), 0, 0), 1);
    const VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4, 1, 1, u, &img[0], &mem[0]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4, 1, 1, u, &img[1], &mem[1]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_D32_SFLOAT, 8, 4, 1, 1,
                                   u | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &img[2], &mem[2]),
              VK_SUCCESS);
    // Half subnormals step by 2^-24, so three steps are exactly representable and nothing is lost
    // to rounding. The text line shows the value as 1.78814e-07.
    const float sub = ldexpf(3.0f, -24);   // the half subnormal 0x0003
    int recorded = 0;
    // nullptr means that a copy was recorded, so the slots start as "-": one that is never written
    // cannot pass for a success.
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
        // Makes the clear's write available and moves the image to the attachment layout. The copy
        // of c then starts from a layout it cannot copy from directly and has to move the image
        // itself.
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
        // After the two zeros come the offset, the extent and the extent again, then the name that
        // the text line and the picture files carry, and the layout the image is in at this point.
        VkDumpRead a{img[0], VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "a", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[0] = vk_dump_copy_region(at, a, &recorded);
        // A 4x2 region at (2, 1).
        VkDumpRead b{img[1], VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 2, 1, 0, 4, 2, 1,
                     4, 2, 1, "b", VK_IMAGE_LAYOUT_GENERAL, 0};
        why[1] = vk_dump_copy_region(at, b, &recorded);
        // The layout given must be the one the barrier above left. This is also the one recorded
        // read with an aspect in its last field; the colour reads, already in GENERAL, pass 0
        // there.
        VkDumpRead c{img[2], VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 0, 0, 0, 8, 4, 1,
                     8, 4, 1, "c", VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT};
        why[2] = vk_dump_copy_region(at, c, &recorded);
        // Refusals record nothing.
        VkDumpRead s = c;
        // Differs from c in the aspect alone, so the refusal can only come from that.
        s.aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
        why[3] = vk_dump_copy_region(at, s, &recorded);
        VkDumpRead bc = a;
        // Only the description claims BC7; the image is still rgba16f. No command is recorded for
        // a refused read, so the mismatch never reaches Vulkan.
        bc.vf = VK_FORMAT_BC7_UNORM_BLOCK;
        why[4] = vk_dump_copy_region(at, bc, &recorded);
        // Read while still recording: the commands are not submitted yet, so no completion can
        // have given bytes back.
        inflight_mid = vk_dump_inflight();
    });
    // The checks come after the close, because the text file, the pictures and the zero bytes in
    // flight are expected only once the completions have run.
    vk_dump_test_close();
    EXPECT_EQ(why[0], nullptr);
    EXPECT_EQ(why[1], nullptr);
    EXPECT_EQ(why[2], nullptr);
    EXPECT_STREQ(why[3], "stencil only");
    EXPECT_STREQ(why[4], "format not decoded");
    // Three commands for each colour copy and four for the depth one make 10. The two refusals add
    // nothing.
    EXPECT_EQ(recorded, 3 + 3 + 4);   // the depth target's two layout moves
    // Texels times bytes per texel: 8x4 at 8 bytes is 256, 4x2 at 8 is 64 and 8x4 at 4 is 128,
    // together 448. The refused reads are not charged.
    EXPECT_EQ(inflight_mid, 8u * 4 * 8 + 4u * 2 * 8 + 8u * 4 * 4);
    EXPECT_EQ(vk_dump_inflight(), 0u);
    // Estimates: h (w d 4 + 1) + 128, doubled for the float ones.
    EXPECT_EQ(vk_dump_png_bytes(), 2u * (4 * 33 + 128) + 2u * (2 * 17 + 128) + (4 * 33 + 128));

    const std::string lines = slurp(dir + "/images.txt");
    // NaN takes no part in the range, so red keeps the start values, min inf and max -inf. All 32
    // pixels have a NaN, and the box 0,0-7,3 spans the whole image.
    EXPECT_NE(lines.find("a 8x4x1 min inf inf -inf 65504 max -inf inf -inf 65504 distinct 1 top-quarter 1 nan 32"
                         " in 0,0-7,3\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("b 4x2x1 min 1.78814e-07 -65504 0.5 1 max 1.78814e-07 -65504 0.5 1 distinct 1 "
                         "top-quarter 1 nan 0\n"),
              std::string::npos)
        << lines;
    // Depth has a single channel; the line fills the others with 0 0 1.
    EXPECT_NE(lines.find("c 8x4x1 min 0.25 0 0 1 max 0.25 0 0 1 distinct 1 top-quarter 1 nan 0\n"),
              std::string::npos)
        << lines;
    // The skip comes after the text checks, so those still count on a machine without Pillow.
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

// Walks the PNG budget of 519 bytes. The float target needs 520 and is refused without being
// charged, the rgba8 one needs 260 and fits, and the same one again would bring the total to 520.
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
        // The same read as before, so only the budget already used can make the difference.
        why[2] = vk_dump_copy_region(at, n, &recorded);   // over the cap now
    });
    vk_dump_test_close();
    EXPECT_STREQ(why[0], "PNG cap reached");
    EXPECT_EQ(why[1], nullptr);
    EXPECT_STREQ(why[2], "PNG cap reached");
    // One copy of three commands; both refusals left the count alone.
    EXPECT_EQ(recorded, 3);
    EXPECT_EQ(vk_dump_png_bytes(), 4u * 33 + 128);
    // Compared as a whole file, not searched, so a line from a refused read would fail the test.
    EXPECT_EQ(slurp(dir + "/images.txt"), "n 8x4x1 min 1 0 0 1 max 1 0 0 1 distinct 1 top-quarter 1 nan 0\n");

    // The in-flight cap: 127 bytes refuse an 8x4 rgba8 copy (128 bytes).
    ASSERT_EQ(vk_dump_test_open(dir.c_str(), 127, 0), 1);
    // img[1] still has its contents and its GENERAL layout from the first submission, so it needs
    // no new clear.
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

namespace {

// Makes a 3D rgba8 image. Its slices are in extent.depth, while arrayLayers has to be 1 for a 3D
// image. The caller owns the result; here it goes into a slot that TearDown() frees.
VkResult volume_image(uint32_t w, uint32_t h, uint32_t d, VkImage* image, VmaAllocation* alloc)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_3D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {w, h, d};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    return vmaCreateImage(vk_ctx()->vma, &ci, &ai, image, alloc, nullptr);
}

// The textures that offer_all() hands over, passed through its void pointer; n of the three slots
// are in use.
struct Offers {
    VkDumpLut l[3];
    int n;
};

// Callback of vk_dump_draw_entry(). It writes the "d" that ends the pipe line in passes.txt and
// offers every texture each time, leaving the choice of what to read back to the dump.
void offer_all(VkDumpStr* b, void* arg)
{
    const Offers* o = (const Offers*)arg;
    vk_dump_sp(b, "d\n");
    for (int i = 0; i < o->n; i++)
        vk_dump_lut_offer(o->l[i]);
}

}  // namespace

// A dump frame of three passes and a dispatch around one 8x4x3 volume, a
// small rgba16f texture chosen by QELT_DUMP_TEX and a storage image: the
// volume is read back at its first sampling as one picture of its slices side
// by side, not again at the next pass, and again after a dispatch wrote it;
// the texture by its slot id; the storage image never. Pillow reads the
// pictures; passes.txt is written out here in full.
TEST_F(DumpImgDev, VolumesAndChosenTexturesAfterTheirPasses)
{
    // Set before vk_dump_init() and removed right after it, so later tests do not inherit it. No
    // offered texture is 64x32; the 7 is what picks the rgba16f one by its id.
    setenv("QELT_DUMP_TEX", "7,64x32", 1);
    vk_dump_init();
    unsetenv("QELT_DUMP_TEX");
    ASSERT_EQ(vk_dump_rearm(dir.c_str(), 0, 0, 0), 1);
    // fetch_add returns the old count. From 4 the counter goes to 5 and frame is 6, the number
    // expected in passes.txt and handed to vk_dump_present().
    const uint64_t frame = gfx_counters.frames.fetch_add(1) + 2;
    ASSERT_EQ(vk_dump_frame_on(), 1);
    const VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(volume_image(8, 4, 3, &img[0], &mem[0]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R16G16B16A16_SFLOAT, 4, 4, 1, 1, u, &img[1], &mem[1]), VK_SUCCESS);
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 1, u | VK_IMAGE_USAGE_STORAGE_BIT, &img[2],
                                   &mem[2]),
              VK_SUCCESS);
    // The volume's slices: red, green and blue, from a host buffer.
    VkBuffer up;
    VmaAllocation up_mem;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 8 * 4 * 3 * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &up, &up_mem, &info), VK_SUCCESS);
    uint8_t* px = (uint8_t*)info.pMappedData;
    for (int z = 0; z < 3; z++)
        for (int i = 0; i < 32; i++) {
            uint8_t* p = px + (z * 32 + i) * 4;
            p[0] = z == 0 ? 255 : 0, p[1] = z == 1 ? 255 : 0, p[2] = z == 2 ? 255 : 0, p[3] = 255;
        }
    // Host writes to memory that is not coherent become visible to the GPU only after a flush; on
    // coherent memory this does nothing.
    vmaFlushAllocation(vk_ctx()->vma, up_mem, 0, VK_WHOLE_SIZE);

    // The value after the three sizes is the id that the file names carry, as in lut5 and tex7. Of
    // the last two flags, the first is set for the volume alone and the second for the storage
    // image alone.
    Offers o{{{img[0], VK_FORMAT_R8G8B8A8_UNORM, 8, 4, 3, 5, 1, 1, 0},
              {img[1], VK_FORMAT_R16G16B16A16_SFLOAT, 4, 4, 1, 7, 1, 0, 0},
              {img[2], VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 11, 1, 0, 1}},
             3};
    uint64_t fence = 0;
    submit([&](VkCommandBuffer cb, uint64_t f) {
        fence = f;
        exec_dev::to_general(cb, img[0], VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy c{};
        // For a 3D image the subresource has one layer and the slices are counted by
        // imageExtent.depth. The zero row length and image height mean tightly packed texels,
        // which is how px was filled.
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {8, 4, 3};
        rc_vkCmdCopyBufferToImage(cb, up, img[0], VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        clear_colour(cb, img[1], 0.5f, 0.25f, 1.0f, 1.0f);
        clear_colour(cb, img[2], 1, 1, 1, 1);
        const VkRtstatsAt at{cb, f, 0};
        VkDumpPass p{};
        p.at = at;
        p.w = 8;
        p.h = 4;
        p.layers = 1;
        for (int pass = 0; pass < 2; pass++) {
            // The pipeline handle is a made-up 1, which works because no draw is recorded here.
            // The entry has to come before vk_dump_pass(), which writes out the draws noted so
            // far.
            vk_dump_draw_entry(VkDumpDrawAt{(VkPipeline)(uintptr_t)1, 1, 0, 0, 0}, offer_all, &o);
            vk_dump_pass(p);
        }
        // No dispatch is recorded, only logged, so the volume keeps its colours. The logged write
        // is what makes the next pass read it again.
        VkDumpWrite w{0, img[0], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 8, 4, 3, 1,
                      VK_IMAGE_LAYOUT_GENERAL};
        vk_dump_dispatch_log(at, 1, 1, 1, 0, 0, 0, &w, 1, nullptr, nullptr);
        vk_dump_draw_entry(VkDumpDrawAt{(VkPipeline)(uintptr_t)1, 1, 0, 0, 0}, offer_all, &o);
        vk_dump_pass(p);
    });
    // Ends the dumped frame; its files are read only after this. The upload buffer can go as well,
    // since submit() has waited for the copy out of it.
    vk_dump_present(frame);
    vmaDestroyBuffer(vk_ctx()->vma, up, up_mem);

    const std::string head = "render pass, draws 0, area 8x4 layers 1, fence " + std::to_string(fence) +
                             ", frame " + std::to_string(frame) + "\n  pipe 0 (draws 1): d\n";
    // In the file names 37 and 97 are the VkFormat numbers of rgba8 and rgba16f. Pass 0001 has no
    // read-back because nothing was written since pass 0000; after the dispatch only the volume
    // comes again, not texture 7.
    EXPECT_EQ(slurp(dir + "/passes.txt"),
              "pass 0000: " + head +
                  "  3D tex 5 -> pass_0000_lut5_8x4x3_37_rgba8.png\n"
                  "  2D tex 7 -> pass_0000_tex7_4x4x1_97_rgba16f.png\n"
                  "pass 0001: " +
                  head + "pass 0002: dispatch 1x1x1 cs 0000000000000000 prog 0 caller 0, fence " +
                  std::to_string(fence) +
                  "\n"
                  "  writes img slot 0 level 0 layer 0 depth 3 -> pass_0002_img0_8x4x3d_37_rgba8.png\n"
                  "pass 0003: " +
                  head + "  3D tex 5 -> pass_0003_lut5_8x4x3_37_rgba8.png\n");
    if (!*DUMP_PIL_PYTHON)
        GTEST_SKIP() << "the pictures need python3-pil";
    // Three slices of 8 make a picture 24 wide. Column 1 is in the red slice, 9 is column 1 of the
    // green one and 23 is the last column of the blue one.
    for (const char* name : {"pass_0000_lut5_8x4x3_37_rgba8", "pass_0003_lut5_8x4x3_37_rgba8"}) {
        const std::string png = dir + "/" + name + ".png";
        EXPECT_EQ(pil_pixel(png, 1, 1), "RGBA 24 4 255 0 0 255") << name;
        EXPECT_EQ(pil_pixel(png, 9, 3), "RGBA 24 4 0 255 0 255") << name;
        EXPECT_EQ(pil_pixel(png, 23, 0), "RGBA 24 4 0 0 255 255") << name;
    }
    // 0.5 -> 128, 0.25 -> 64, 1 -> 255.
    EXPECT_EQ(pil_pixel(dir + "/pass_0000_tex7_4x4x1_97_rgba16f.png", 3, 3), "RGBA 4 4 128 64 255 255");
    EXPECT_FALSE(std::ifstream(dir + "/pass_0000_tex11_8x8x1_37_rgba8.png").good());
}
