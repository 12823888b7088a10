// Presents on the display of test.sh (Xvfb, lavapipe, validation layer): an
// image the test fills reaches the swapchain with black bars where the fit
// leaves them; an out-of-date acquire remakes the swapchain within the same
// present; "screen" commands through the control FIFO write the PNG of the
// next present; thumbnails come back once their slot's fence was waited; the
// synchronisation layer's one report on presents (see its section below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

namespace {

// Four bytes in the memory order of R8G8B8A8, so a pixel can be copied into an upload buffer or
// compared with decoded PNG data by memcpy and memcmp.
struct Rgba {
    uint8_t r, g, b, a;
};
// Red and blue differ in both A and B, so swapped channels fail a comparison.
constexpr Rgba A{200, 100, 50, 255};
constexpr Rgba B{10, 220, 90, 255};
constexpr Rgba BLACK{0, 0, 0, 255};

// A w x h R8G8B8A8_UNORM image in GENERAL layout: colour left of split, right
// of it colour right.
struct TestImage {
    // A null handle means there is nothing to destroy.
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    int w = 0, h = 0;

    // Fills the image through a staging buffer and waits for the queue, so it can be presented as
    // soon as this returns. It needs the device that SetUp starts, and it overwrites the handles,
    // so an earlier image has to be destroyed first.
    void make(int w_, int h_, int split, Rgba left, Rgba right)
    {
        w = w_, h = h_;
        VkCtx* c = vk_ctx();
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {(uint32_t)w, (uint32_t)h, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // TRANSFER_DST is for the upload below, TRANSFER_SRC for reading the image when it is
        // presented.
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ASSERT_EQ(vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr), VK_SUCCESS);

        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // The cast comes first so that the product is computed in 64 bits.
        bi.size = (VkDeviceSize)w * h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        // MAPPED makes VMA fill in pMappedData; sequential write means the memory is to be written
        // in order and not read back.
        bai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        VkBuffer buf;
        VmaAllocation balloc;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &bai, &buf, &balloc, &info), VK_SUCCESS);
        uint8_t* p = (uint8_t*)info.pMappedData;
        // Pixels with x < split take left. A split equal to w gives a solid image: make(128, 72,
        // 128, A, A) has no pixel of the right colour.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                memcpy(p + 4 * ((size_t)y * w + x), x < split ? &left : &right, 4);
        // Memory that is not host-coherent needs the flush before the GPU reads it; on coherent
        // memory VMA does nothing here.
        vmaFlushAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);

        VkCommandPoolCreateInfo pc{};
        pc.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pc.queueFamilyIndex = c->gfx_family;
        VkCommandPool pool;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pc, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo cai{};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBuffer cb;
        ASSERT_EQ(vkAllocateCommandBuffers(c->device, &cai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &cbi);
        // UNDEFINED lets the old contents be dropped, which is fine because the copy writes every
        // pixel.
        layout(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Row length and image height stay 0, which means tightly packed rows, as the loop above
        // wrote them.
        VkBufferImageCopy r{};
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.imageSubresource.layerCount = 1;
        r.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
        vkCmdCopyBufferToImage(cb, buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        // GENERAL is the layout that present() and the blit tests name, so the image has to be
        // left in it.
        layout(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan wants access to a queue serialized by the caller, for the submit and for the idle
        // wait, so the lock spans both.
        vk_queue_lock();
        ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        // The idle wait must come first: the pool frees its command buffer, and the staging buffer
        // was the source of the copy.
        vkDestroyCommandPool(c->device, pool, nullptr);
        vmaDestroyBuffer(c->vma, buf, balloc);
    }
    // Moves the one mip level and layer between layouts. The masks serve both uses in make(): the
    // first barrier comes before the copy's write, the second makes that write visible to later
    // transfer reads.
    void layout(VkCommandBuffer cb, VkImageLayout from, VkImageLayout to)
    {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
    }
    void present() { vk_present_image(img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, w, h, nullptr); }
    // Clearing the handle makes a second call harmless, which TearDown relies on: it calls this
    // whether or not the test made an image or already destroyed it.
    void destroy()
    {
        if (img)
            vmaDestroyImage(vk_ctx()->vma, img, alloc);
        img = VK_NULL_HANDLE;
    }
};

// The captured pixel at (x, y) as RGBA (the swapchain is B8G8R8A8_UNORM).
Rgba captured_at(const uint8_t* px, int w, int x, int y)
{
    const uint8_t* p = px + 4 * ((size_t)y * w + x);
    // Bytes lie as B, G, R, A, so A is stored as 50, 100, 200, 255 and comes back as {200, 100,
    // 50, 255}.
    return {p[2], p[1], p[0], p[3]};
}

bool same(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Gives each test a freshly started device and a 1280x720 window, and fails the test if the
// validation layer counted an error between SetUp and the end of the shutdown.
struct PresentDev : ::testing::Test {
    // Validation errors counted before this test; the counter is a running total, so only the
    // difference matters.
    long errors0 = 0;
    TestImage img;
    void SetUp() override
    {
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        // The environment is settled before gfx_window_start, and the variables that are unset
        // keep settings of the calling shell from changing the results.
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_WINDOW_SIZE", "1280x720", 1);
        unsetenv("QELT_GPU_INDEX");
        unsetenv("QELT_VK_PRESENT");
        unsetenv("QELT_PICTURE_FIT");
        // Taken before the window starts, so errors raised while the device is created count too.
        errors0 = vk_validation_errors_total();
        gfx_window_start();
        ASSERT_NE(vk_ctx(), nullptr);
    }
    void TearDown() override
    {
        // googletest runs TearDown after a skip in SetUp as well; nothing was started then, so
        // there is nothing to take down.
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            return;
        // The seam and the capture switch outlive the fixture object and would otherwise reach the
        // next test.
        gfx_acquire_seam = nullptr;
        vk_present_capture(0);
        // The GPU may still be reading the image from the last present, so it has to go idle
        // before the image is destroyed.
        if (vk_ctx())
            vkDeviceWaitIdle(vk_ctx()->device);
        // Comes before vk_shutdown because destroy() frees through the allocator of the live
        // context.
        img.destroy();
        vk_shutdown();
        // Checked after the shutdown so that errors raised while the device is taken down are
        // included.
        EXPECT_EQ(vk_validation_errors_total(), errors0);
    }
};

TEST_F(PresentDev, PictureReadBackWithBlackBars)
{
    // 64x48 (4:3) in 1280x720: 720 high, (720 x 64 + 24) / 48 = 960 wide at
    // x = 160; its left half A, right half B.
    img.make(64, 48, 32, A, B);
    // Capturing has to be on before the present whose pixels are read.
    vk_present_capture(1);
    GfxPresentStats s0 = gfx_present_stats();
    img.present();
    GfxPresentStats s1 = gfx_present_stats();
    EXPECT_EQ(s1.submits, s0.submits + 1);
    EXPECT_EQ(s1.flips, s0.flips + 1);
    EXPECT_EQ(s1.cleared, s0.cleared + 1);
    EXPECT_EQ(s1.scaler, 1);
    const uint8_t* px;
    int w, h;
    VkFormat f;
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    EXPECT_EQ(f, VK_FORMAT_B8G8R8A8_UNORM);
    // Both loops stop at ten wrong pixels, so a broken picture does not flood the log.
    int bad = 0;
    for (int y = 0; y < h && bad < 10; y++)
        for (int x = 0; x < w && bad < 10; x++) {
            // The picture is scaled by 960 / 64 = 15. Source columns 31 and 32, the last of A and
            // the first of B, have their centres at 160 + 31.5 x 15 = 632.5 and 160 + 32.5 x 15 =
            // 647.5. A linear filter mixes them between those points, so 8 pixels on each side of
            // 640 are left unchecked.
            Rgba want;
            if (x < 160 || x >= 1120)
                want = BLACK;
            else if (x < 640 - 8)
                want = A;
            else if (x >= 640 + 8)
                want = B;
            else
                continue;   // the two halves blend where the blit filters
            Rgba got = captured_at(px, w, x, y);
            if (!same(got, want)) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << (int)got.r << " " << (int)got.g << " "
                              << (int)got.b << " " << (int)got.a;
                bad++;
            }
        }
    // The input's picture rectangle: the 16:9 band of the 4:3 picture,
    // 540 high at y = 90 inside x 160..1120.
    float pic[4];
    gfx_picture_rect(pic);
    EXPECT_NEAR(pic[0], 160.0 / 1280, 1e-4);
    EXPECT_NEAR(pic[1], 90.0 / 720, 1e-4);
    EXPECT_NEAR(pic[2], 960.0 / 1280, 1e-4);
    EXPECT_NEAR(pic[3], 540.0 / 720, 1e-4);

    // A 16:9 picture covers the image: nothing is cleared.
    img.destroy();
    // 128x72 times 10 is exactly 1280x720, and the split at the full width makes the image solid,
    // so opposite corners are enough to show that no bar is left.
    img.make(128, 72, 128, B, B);
    img.present();
    EXPECT_EQ(gfx_present_stats().cleared, s1.cleared);
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    EXPECT_TRUE(same(captured_at(px, w, 0, 0), B));
    EXPECT_TRUE(same(captured_at(px, w, 1279, 719), B));
    // Captures off: nothing to read.
    vk_present_capture(0);
    EXPECT_EQ(vk_present_captured(&px, &w, &h, &f), 0);
}

// Nonzero arms one failing acquire, whatever the value.
std::atomic<int> out_of_date_left{0};
// Has the signature of vkAcquireNextImageKHR, so it can stand in for it as the seam. When it fails
// it skips the real call, so no image is taken and the semaphore is not signalled, as with a real
// out-of-date result.
VkResult acquire_once_out_of_date(VkDevice d, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore s, VkFence f,
                                  uint32_t* index)
{
    // The exchange reads and disarms in one step, so the retry within the same present reaches the
    // real acquire.
    if (out_of_date_left.exchange(0))
        return VK_ERROR_OUT_OF_DATE_KHR;
    return vkAcquireNextImageKHR(d, sc, timeout, s, f, index);
}

TEST_F(PresentDev, OutOfDateAcquireRemakesTheSwapchainInTheSamePresent)
{
    img.make(128, 72, 128, A, A);
    vk_present_capture(1);
    // Presenting once before the counters are read keeps the first swapchain out of the
    // difference.
    img.present();
    GfxPresentStats s0 = gfx_present_stats();
    out_of_date_left = 1;
    gfx_acquire_seam = acquire_once_out_of_date;
    img.present();
    GfxPresentStats s1 = gfx_present_stats();
    EXPECT_EQ(s1.out_of_date, s0.out_of_date + 1);
    EXPECT_EQ(s1.swapchains, s0.swapchains + 1);
    // The failed acquire and the successful retry both count.
    EXPECT_EQ(s1.acquires, s0.acquires + 2);
    EXPECT_EQ(s1.submits, s0.submits + 1);   // this present still went out
    EXPECT_EQ(s1.flips, s0.flips + 1);
    const uint8_t* px;
    int w, h;
    VkFormat f;
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    EXPECT_TRUE(same(captured_at(px, w, w / 2, h / 2), A));
    // The next present needs no new swapchain.
    img.present();
    EXPECT_EQ(gfx_present_stats().swapchains, s1.swapchains);
}

// Counts the screen commands handled, so the test can tell when both have arrived.
std::atomic<int> screens{0};
// Replaces the control hook but still passes the request on. The count rises after the request is
// made, so a test that sees 2 knows both requests are in place.
void count_screen(const char* path)
{
    vk_present_screen_shot(path);
    screens++;
}

// Decodes an 8-bit RGBA PNG with Python's zlib (every filter type) into raw
// bytes; "" on failure.
std::string decode_png(const std::string& png, const std::string& raw)
{
    // The output is width and height as little-endian 32-bit values, then the RGBA rows. Each
    // chunk advances by 12 + n bytes: length, type and checksum around n data bytes. The IDAT
    // parts are joined before inflating, and each row of w x 4 bytes has its filter byte in front.
    // A failed assert makes Python exit nonzero, which ends in the "" below.
    std::string py = "import struct,sys,zlib\n"
                     "d=open(sys.argv[1],'rb').read()\n"
                     "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
                     "o=8;z=b'';w=h=0\n"
                     "while o<len(d):\n"
                     " n,t=struct.unpack('>I4s',d[o:o+8]);c=d[o+8:o+8+n];o+=12+n\n"
                     " if t==b'IHDR':\n"
                     "  w,h,bd,ct=struct.unpack('>IIBB',c[:10]);assert bd==8 and ct==6\n"
                     " elif t==b'IDAT': z+=c\n"
                     "r=zlib.decompress(z);s=w*4;out=bytearray();prev=bytearray(s)\n"
                     "for y in range(h):\n"
                     " f=r[y*(s+1)];l=bytearray(r[y*(s+1)+1:(y+1)*(s+1)])\n"
                     " for i in range(s):\n"
                     "  a=l[i-4] if i>=4 else 0;b=prev[i];cc=prev[i-4] if i>=4 else 0\n"
                     "  if f==1: l[i]=(l[i]+a)&255\n"
                     "  elif f==2: l[i]=(l[i]+b)&255\n"
                     "  elif f==3: l[i]=(l[i]+(a+b)//2)&255\n"
                     "  elif f==4:\n"
                     "   p=a+b-cc;pa=abs(p-a);pb=abs(p-b);pc=abs(p-cc)\n"
                     "   l[i]=(l[i]+(a if pa<=pb and pa<=pc else b if pb<=pc else cc))&255\n"
                     " out+=l;prev=l\n"
                     "open(sys.argv[2],'wb').write(struct.pack('<II',w,h)+out)\n";
    std::string script = raw + ".py";
    FILE* f = fopen(script.c_str(), "w");
    if (!f)
        return "";
    fputs(py.c_str(), f);
    // Closing flushes the script to disk before Python opens it.
    fclose(f);
    std::string cmd = "python3 " + script + " " + png + " " + raw;
    if (system(cmd.c_str()) != 0)
        return "";
    FILE* r = fopen(raw.c_str(), "rb");
    if (!r)
        return "";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, r)) > 0)
        out.append(buf, n);
    fclose(r);
    return out;
}

TEST_F(PresentDev, ScreenCommandsThroughTheControlFifoWriteTheLaterShot)
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/qelt_present_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir, fifo = d + "/ctl", a = d + "/a.png", b = d + "/shots/b.png";
    img.make(64, 48, 32, A, B);
    img.present();   // the swapchain exists before the requests
    // An older file at the shot's path, linked from elsewhere: the shot
    // replaces the path, the old file itself stays as it was.
    ASSERT_EQ(mkdir((d + "/shots").c_str(), 0700), 0);
    ASSERT_EQ(plat_file_write(b.c_str(), "old", 3), 1);
    std::string keep = d + "/keep";
    // A hard link shares the file with b.png. Writing the shot into the existing file would change
    // keep as well; putting a new file in its place leaves keep with "old".
    ASSERT_EQ(link(b.c_str(), keep.c_str()), 0);
    // The hook and QELT_CTL are both set before ctl_init, so the first command already finds them.
    ctl_hooks.screen = count_screen;
    setenv("QELT_CTL", fifo.c_str(), 1);
    ctl_init();
    // Opening a FIFO for writing blocks until a reader has it open, so this line also waits for
    // the control reader.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string cmds = "screen " + a + "\nscreen " + b + "\n";
    ASSERT_EQ(write(fd, cmds.data(), cmds.size()), (ssize_t)cmds.size());
    close(fd);
    // Commands are handled while this thread sleeps; the five-second limit turns a lost command
    // into a failed assertion and not a hang.
    uint64_t until = plat_now_ns() + 5000000000ull;
    while (screens.load() < 2 && plat_now_ns() < until)
        plat_sleep_ms(2);
    // Both requests have to be in before the present below, otherwise the first could get a shot
    // of its own.
    ASSERT_EQ(screens.load(), 2);

    img.present();
    struct stat st;
    EXPECT_NE(stat(a.c_str(), &st), 0) << "the earlier request was replaced";
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(system(("pngcheck -q " + b + " >/dev/null").c_str()), 0);
    // The last grep succeeds when a listed name other than b.png remains, so a nonzero status is
    // the pass.
    EXPECT_EQ(system(("ls " + d + "/shots | grep -v '^b.png$' | grep -q .").c_str()) != 0, true)
        << "a temporary was left beside the shot";
    uint64_t kn = 0;
    uint8_t* kept = plat_file_read(keep.c_str(), &kn);
    ASSERT_NE(kept, nullptr);
    // The length is passed along, so the check does not depend on a terminating zero.
    EXPECT_EQ(std::string((const char*)kept, kn), "old") << "the shot was written into the old file";
    free(kept);
    const uint8_t* px;
    int w, h;
    VkFormat f;
    // This test does not turn captures on: a present that serves a screen request leaves its
    // pixels readable too, and the PNG is compared with them.
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    std::string raw = decode_png(b, d + "/b.raw");
    // Eight bytes of size, then four per pixel; a failed decode returns "" and stops here, before
    // the header is read.
    ASSERT_EQ(raw.size(), 8 + (size_t)w * h * 4);
    uint32_t pw, ph;
    memcpy(&pw, raw.data(), 4);
    memcpy(&ph, raw.data() + 4, 4);
    EXPECT_EQ((int)pw, w);
    EXPECT_EQ((int)ph, h);
    size_t diff = 0;
    for (int i = 0; i < w * h; i++) {
        Rgba want = captured_at(px, w, i % w, i / w);
        // The PNG is expected to be opaque whatever alpha the swapchain image holds.
        want.a = 255;
        if (memcmp(raw.data() + 8 + 4 * (size_t)i, &want, 4) != 0)
            diff++;
    }
    EXPECT_EQ(diff, 0u);
    // A bar pixel and a picture pixel, as the test filled them.
    EXPECT_EQ(memcmp(raw.data() + 8, &BLACK, 4), 0);
    // Pixel (300, 360) lies in the left half of the picture, x 160 to 640, so it is A; the first
    // pixel of the file lies in the left bar.
    EXPECT_EQ(memcmp(raw.data() + 8 + 4 * ((size_t)360 * w + 300), &A, 4), 0);
    system(("rm -rf " + d).c_str());
}

TEST_F(PresentDev, ThumbnailsComeBackAndAReusedEntryIsGone)
{
    img.make(128, 72, 128, A, A);
    // One thumbnail is 320x180 with four bytes per pixel, and the reader fills the whole buffer.
    std::vector<uint8_t> th(320 * 180 * 4);
    EXPECT_EQ(vk_thumbs_read(5, th.data()), 0);   // off
    // Four entries: frame n uses entry n mod 4, so frames 5 and 9 compete for entry 1.
    vk_thumbs_enable(4);
    vk_thumbs_frame(5);
    img.present();   // slot 0 records frame 5
    EXPECT_EQ(vk_thumbs_read(5, th.data()), 0) << "not back from its slot yet";
    img.present();   // slot 1
    img.present();   // slot 0 again: its fence waited, frame 5 published
    ASSERT_EQ(vk_thumbs_read(5, th.data()), 1);
    // A solid picture of the same 16:9 shape stays solid when scaled, so every thumbnail pixel has
    // to equal A.
    size_t off = 0;
    for (size_t i = 0; i < 320 * 180; i++)
        off += memcmp(th.data() + 4 * i, &A, 4) != 0;
    EXPECT_EQ(off, 0u);
    // Neither number was given to vk_thumbs_frame. 0 matters because an unused entry must not pass
    // for frame 0.
    EXPECT_EQ(vk_thumbs_read(0, th.data()), 0);
    EXPECT_EQ(vk_thumbs_read(6, th.data()), 0);

    vk_thumbs_frame(9);   // 9 mod 4 = 5 mod 4: the same entry
    img.present();        // slot 1 records frame 9
    // The old frame is gone as soon as its entry is recorded again, while the new one cannot be
    // read until its slot comes round.
    EXPECT_EQ(vk_thumbs_read(5, th.data()), 0) << "its entry was reused";
    EXPECT_EQ(vk_thumbs_read(9, th.data()), 0);
    img.present();
    img.present();        // slot 1 again: frame 9 published
    EXPECT_EQ(vk_thumbs_read(9, th.data()), 1);
    EXPECT_EQ(vk_thumbs_read(5, th.data()), 0);
}

}  // namespace

namespace {

TEST_F(PresentDev, AResizeDropsTheCaptureUntilTheNextPresent)
{
    img.make(128, 72, 128, A, A);
    vk_present_capture(1);
    img.present();
    const uint8_t* px;
    int w, h;
    VkFormat f;
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    ASSERT_EQ(w, 1280);
    // No present happens between the resize and the next check, so the resize itself has to
    // invalidate the capture.
    gfx_window_resize(640, 360);
    EXPECT_EQ(vk_present_captured(&px, &w, &h, &f), 0) << "a capture of the old size is not valid";
    img.present();
    ASSERT_EQ(vk_present_captured(&px, &w, &h, &f), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // 128x72 times 5 is 640x360, so the last corner is picture and not bar.
    EXPECT_TRUE(same(captured_at(px, w, 639, 359), A));
    GfxPresentStats s = gfx_present_stats();
    EXPECT_EQ(s.sc_w, 640u);
    EXPECT_EQ(s.sc_h, 360u);
}

// Follows the flip queue through the counters: a blit submits its work at once, while its flip may
// wait for a later call.
TEST_F(PresentDev, BlitsAheadLeaveFlipsQueuedWhileFewerThanAheadWait)
{
    img.make(128, 72, 128, A, A);
    img.present();
    ASSERT_EQ(vk_present_ahead_max(), 1);   // lavapipe: 3 at least, 4 made
    GfxPresentStats s0 = gfx_present_stats();
    vk_present_blit_ahead(img.img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 128, 72, nullptr);
    EXPECT_EQ(gfx_present_stats().flips, s0.flips) << "nothing was queued: the new flip waits";
    // One queued is not fewer than one ahead: it is flipped before this blit.
    vk_present_blit_ahead(img.img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 128, 72, nullptr);
    EXPECT_EQ(gfx_present_stats().flips, s0.flips + 1);
    // Flips the second blit, the one still waiting; the first went out during the second call.
    vk_present_flip();
    EXPECT_EQ(gfx_present_stats().flips, s0.flips + 2);
    vk_present_flip();   // the queue is empty now
    EXPECT_EQ(gfx_present_stats().flips, s0.flips + 2);
    // A plain blit queues its flip; a present flips it with its own.
    vk_present_blit(img.img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 128, 72, nullptr);
    EXPECT_EQ(gfx_present_stats().flips, s0.flips + 2);
    img.present();
    // The waiting flip of the plain blit and the present's own bring the total from 2 to 4.
    EXPECT_EQ(gfx_present_stats().flips, s0.flips + 4);
    // Two blits ahead, one plain blit and one present make four submits; vk_present_flip adds
    // none.
    EXPECT_EQ(gfx_present_stats().submits, s0.submits + 4);
}

// ---- The synchronisation layer's present-after-present report ----------------
// The synchronisation checks of the validation layer test.sh loads (1.4.309)
// report "vkQueuePresentKHR(): WRITE_AFTER_PRESENT hazard detected ... which
// was previously written by another vkQueuePresentKHR command" for a present
// whose image was acquired again since its last present, when an image stays
// acquired and submitted but not yet presented while the host waits for other
// work on the queue. Each present waits for its image's own semaphore,
// signalled by the submission that waited for that image's acquire at the
// transfer stage the first barrier starts from, so the acquire orders it after
// the image's previous present: the report is the layer's. The present thread
// makes this sequence whenever frame generation blits made pictures ahead of
// the flip thread (its own empty submission of the present's timeline value,
// which the completion thread waits for, is the other work); the
// frame-generation row tolerates that one report (fg_standin_check.py) with
// these cases as its reference: when the bare loop comes out clean on a later
// layer, the tolerance goes.

constexpr const char* PRESENT_AFTER_PRESENT =
    "WRITE_AFTER_PRESENT hazard detected. vkQueuePresentKHR presents swapchain image [0-9]+ .*which was previously "
    "written by another vkQueuePresentKHR command";

struct BareCase {
    int held;
    const char* wait;   // the other work the host waits for: none, fence, timeline
    bool reported;
};

// The same loop with no runtime at all (held_present_bare.cpp: SDL3 and
// Vulkan alone, the layer's synchronisation checks asked for by the program).
TEST(HeldPresentBare, TheLayerReportsATextbookLoopOnlyWithAHeldImageAndOtherWork)
{
    if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    const BareCase cases[] = {
        {0, "fence", false}, {1, "none", false}, {3, "none", false},
        {1, "fence", true},  {1, "timeline", true}, {3, "fence", true},
    };
    for (const BareCase& k : cases) {
        SCOPED_TRACE(std::string("held ") + std::to_string(k.held) + ", wait " + k.wait);
        std::string cmd = std::string(QELT_HELD_PRESENT_BARE) + " " + std::to_string(k.held) + " 24 " + k.wait;
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char line[1024];
        while (fgets(line, sizeof line, f))
            out += line;
        int rc = pclose(f);
        ASSERT_EQ(rc, 0) << out;
        int h = -1, frames = 0, reports = -1, other = -1;
        unsigned images = 0;
        const char* at = strstr(out.c_str(), "held-bare: held ");
        ASSERT_NE(at, nullptr) << out;
        ASSERT_EQ(sscanf(at, "held-bare: held %d, %d frames, %u images: %d present-after-present reports, %d other",
                         &h, &frames, &images, &reports, &other),
                  5)
            << out;
        EXPECT_EQ(h, k.held);
        EXPECT_GE(images, 4u + (unsigned)k.held) << "room for the held images";
        EXPECT_EQ(other, 0) << out;
        EXPECT_EQ(reports > 0, k.reported) << out;
    }
}

// Our own presents under the synchronisation checks (asked for through
// VK_LAYER_ENABLES before the device is made, the variable put back once it
// is gone): blits ahead and flips as the present and flip threads make them
// (with frame generation wanted, so that four may wait), and the host's wait
// for an unrelated submission between. Without a held image, or without the
// other work, not one report; with both, the layer's report above and nothing
// else. The layer stops repeating a message after ten, so the reporting case
// comes last.
struct PresentSyncval : PresentDev {
    std::string enables;
    bool had = false;
    void SetUp() override
    {
        if (const char* e = getenv("VK_LAYER_ENABLES"))
            enables = e, had = true;
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        setenv("QELT_FRAMEGEN", "2", 1);
        PresentDev::SetUp();
    }
    void TearDown() override
    {
        PresentDev::TearDown();
        unsetenv("QELT_FRAMEGEN");
        if (had)
            setenv("VK_LAYER_ENABLES", enables.c_str(), 1);
        else
            unsetenv("VK_LAYER_ENABLES");
    }
    // A submission on the queue the host waits for, as an upload's.
    void other_work(void)
    {
        VkCtx* c = vk_ctx();
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence f;
        ASSERT_EQ(vkCreateFence(c->device, &fi, nullptr, &f), VK_SUCCESS);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, f), VK_SUCCESS);
        vk_queue_unlock();
        EXPECT_EQ(vkWaitForFences(c->device, 1, &f, VK_TRUE, 5000000000ull), VK_SUCCESS);
        vkDestroyFence(c->device, f, nullptr);
    }
};

TEST_F(PresentSyncval, HeldImagesAndOtherWorkBringOnlyTheLayersPresentReport)
{
    struct Case {
        int held;
        bool other, reported;
    };
    const Case cases[] = {{0, true, false}, {1, false, false}, {3, false, false}, {1, true, true}};
    img.make(128, 72, 64, A, B);
    ASSERT_GE(vk_present_ahead_max(), 4) << "frame generation's spare images";
    const std::regex known(PRESENT_AFTER_PRESENT);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("held ") + std::to_string(k.held) + (k.other ? ", other work" : ""));
        long e0 = vk_validation_errors_total();
        GfxPresentStats s0 = gfx_present_stats();
        testing::internal::CaptureStderr();
        auto blit = [&] {
            vk_present_blit_ahead(img.img, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, img.w, img.h, nullptr);
        };
        for (int i = 0; i < k.held; i++)
            blit();
        for (int i = 0; i < 24; i++) {
            blit();
            if (k.other)
                other_work();
            vk_present_flip();
        }
        for (int i = 0; i < k.held; i++)
            vk_present_flip();
        vkDeviceWaitIdle(vk_ctx()->device);
        std::string err = testing::internal::GetCapturedStderr();
        long errors = vk_validation_errors_total() - e0;
        int known_lines = 0, other_lines = 0;
        size_t from = 0;
        for (size_t at; (at = err.find("vk validation error:", from)) != std::string::npos; from = at + 1) {
            std::string line = err.substr(at, err.find('\n', at) - at);
            if (std::regex_search(line, known)) {
                known_lines++;
            } else {
                other_lines++;
                ADD_FAILURE() << line;
            }
        }
        EXPECT_EQ(gfx_present_stats().flips, s0.flips + 24 + (uint64_t)k.held);
        EXPECT_EQ(other_lines, 0);
        EXPECT_EQ(errors > 0, k.reported);
        EXPECT_EQ(known_lines > 0, k.reported);
        errors0 += errors;   // the layer's reports, counted, are no fault of the fixture's
    }
}

}  // namespace
