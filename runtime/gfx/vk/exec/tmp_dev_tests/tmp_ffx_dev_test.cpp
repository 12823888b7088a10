// FSR 4 and FSR 3.1 over the fake FidelityFX library on lavapipe under
// validation: the library's load and version pick, the FSR 4 verdicts, the
// records handed over (chain, formats, states, exposure), the picture (the
// fake's upscale is a linear scale turned upside down; the expected picture is
// a CPU bilinear sample written here), the context caches, a failed FSR 4
// switching to FSR 3.1, and FSR 3.1's view-keyed contexts and failure stop.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/tmp_dev_tests/tmp_dev_shared.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

namespace {

using tmp_dev::expected;
using tmp_dev::H;
using tmp_dev::source;
using tmp_dev::W;

// The search resumes one character after the start of each hit, so overlapping matches count as
// well.
size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

// The fake's log lines that begin with what.
size_t lines(const std::string& s, const std::string& what)
{
    // The newline put before both strings ties a match to the start of a line, and lets the very
    // first line of the log match too.
    return count("\n" + s, "\n" + what);
}

// Owns the device, one command pool, one staging buffer and the images for a single test. The test
// reads two records of what happened: the captured standard error through take() and the fake
// library's own log through calls().
struct Ffx : ::testing::Test {
    std::string log;
    long errors0 = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    struct Img {
        VkImage img;
        VmaAllocation alloc;
        VkTmpRes r;
    };
    // Every image made by the helpers is freed from this list in TearDown; tests hold plain copies
    // of the handles and must not destroy them.
    std::vector<Img> imgs;
    // Tells whether a capture of standard error is open. TearDown also runs after a skipped or
    // failed SetUp, and may end a capture just when one was started.
    bool capturing = false;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        char tmpl[] = "/tmp/qelt-ffx-run-XXXXXX";
        // mkstemp creates the file and fills in the name, which keeps runs side by side apart. The
        // descriptor is closed at once, since the name is all the fake library needs.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        log = tmpl;
        setenv("FAKE_FFX_LOG", log.c_str(), 1);
        // Both settings have to stand before vk_init below, because the choice of FSR 4 and the
        // loading of the library happen while the device is made.
        plat_setenv("QELT_TEMPORAL", "fsr4");
        plat_setenv("QELT_FSR4_LIBRARY", QELT_FAKE_FFX);
        // The device's start tries NGX once per run: as if it never had.
        vk_tmp_ngx_test_reset();
        // Engine choice, contexts and verdicts live for the whole process. Without these resets a
        // test would start from the answers the one before it left behind.
        vk_tmp_test_reset();
        vk_tmp_ffx_test_reset();
        vk_tmp_ffx_engines_test_reset();
        // The error count runs on through the process, so TearDown compares against this starting
        // value and not against zero.
        errors0 = vk_validation_errors_total();
        // The standard error of the whole test, device start included (the
        // device's start decides FSR 4 and loads the library).
        testing::internal::CaptureStderr();
        capturing = true;
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // 64 KiB serves both uploads and reads back. The largest picture here is 16x8 RGBA8, 512
        // bytes, and every submission is waited for, so one buffer can be reused.
        bi.size = 1 << 16;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        // The CPU writes the buffer for uploads and reads it back afterwards, so it asks for
        // random access; the sequential-write flag would allow memory that is very slow to read.
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &balloc, nullptr), VK_SUCCESS);
    }
    void TearDown() override
    {
        // A capture still open is ended and printed, so that the messages of a failed test reach
        // the real standard error instead of vanishing.
        if (capturing)
            fputs(take(false).c_str(), stderr);
        VkCtx* c = vk_ctx();
        // There is no context when SetUp was skipped or the device could not be made; then just
        // the settings and the log are cleaned up.
        if (c) {
            // The order counts: the GPU comes to rest first, then the upscaling contexts go, then
            // images, buffer and pool, and the device last, since all of them belong to it.
            vkDeviceWaitIdle(c->device);
            vk_tmp_ffx_shutdown();
            for (Img& i : imgs) {
                vk_exec_image_gone(i.img);   // the replay's views of it (the game-upscale path makes them)
                vmaDestroyImage(c->vma, i.img, i.alloc);
            }
            if (buf)
                vmaDestroyBuffer(c->vma, buf, balloc);
            if (pool)
                vkDestroyCommandPool(c->device, pool, nullptr);
            vk_shutdown();
        }
        vk_tmp_ffx_engines_test_reset();
        vk_tmp_ffx_test_reset();
        vk_tmp_ngx_test_reset();
        vk_tmp_test_reset();
        // A null value removes the setting, so a failure mode or version list chosen by one test
        // does not reach the next.
        for (const char* k : {"QELT_TEMPORAL", "QELT_FSR4_LIBRARY", "QELT_FSR3_DEBUG", "FAKE_FFX_FAIL",
                              "FAKE_FFX_LOG", "FAKE_FFX_VERSIONS"})
            plat_setenv(k, nullptr);
        if (!log.empty())
            unlink(log.c_str());
        // Checked after the device is gone, so that objects leaked or destroyed in the wrong order
        // count as errors too.
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    // What was written to standard error since the last take; goes on
    // capturing until the test ends.
    std::string take(bool again = true)
    {
        // Fetching the text also ends the capture, which is why a new one has to be started for
        // the rest of the test.
        std::string e = testing::internal::GetCapturedStderr();
        capturing = false;
        if (again) {
            testing::internal::CaptureStderr();
            capturing = true;
        }
        return e;
    }
    // Reads the log from its beginning each time, so the counts in it add up over the test until
    // the file is unlinked. A missing file gives an empty string.
    std::string calls()
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A w x h image of f in GENERAL (an RGBA8 one filled from px, others cleared).
    VkTmpRes image(VkFormat f, uint32_t w, uint32_t h, const std::vector<uint8_t>* px = nullptr)
    {
        Img i{};
        // The handle is not known yet; it is filled in after the image has been created, before
        // the record goes into the list.
        i.r = {VK_NULL_HANDLE, f, w, h};
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = f;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &i.img, &i.alloc, nullptr), VK_SUCCESS);
        i.r.image = i.img;
        imgs.push_back(i);
        if (px) {
            void* p = nullptr;
            vmaMapMemory(vk_ctx()->vma, balloc, &p);
            memcpy(p, px->data(), px->size());
            // The memory may not be host-coherent, so the write is flushed while the buffer is
            // still mapped; without it the copy below could read old bytes.
            vmaFlushAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
            vmaUnmapMemory(vk_ctx()->vma, balloc);
        }
        VkCommandBuffer cb = begin();
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // Starting from UNDEFINED drops whatever the memory held, which is fine because the whole
        // image is filled right after.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = i.img;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
        if (px) {
            // Row length and image height stay 0, which means tightly packed rows, just as the
            // pixel vector stores them.
            VkBufferImageCopy bc{};
            bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            bc.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cb, buf, i.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
        } else {
            VkClearColorValue cv{};
            // Green stays 0, so the clear colour is magenta: 255, 0, 255, 255 when read back. The
            // test of the game's copy relies on it to tell an untouched output from a written one.
            cv.float32[0] = cv.float32[2] = cv.float32[3] = 1.0f;
            VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, i.img, VK_IMAGE_LAYOUT_GENERAL, &cv, 1, &cr);
        }
        // Returns once the GPU is done, so the image is ready for the caller and the staging
        // buffer is free for the next upload.
        submit(cb);
        return i.r;
    }
    // A w x h D32 float depth target in GENERAL, cleared to z.
    VkTmpRes depth_image(uint32_t w, uint32_t h, float z)
    {
        Img i{};
        i.r = {VK_NULL_HANDLE, VK_FORMAT_D32_SFLOAT, w, h};
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_D32_SFLOAT;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Without the transfer-source usage the depth cannot be copied out, so code that needs it
        // in another format has to sample it; a copy would raise a validation error and fail the
        // test in TearDown.
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &i.img, &i.alloc, nullptr), VK_SUCCESS);
        i.r.image = i.img;
        imgs.push_back(i);
        VkCommandBuffer cb = begin();
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = i.img;
        // Covers the depth aspect alone, as D32 has no stencil; the clear below uses the same
        // range, and the stencil value of 0 plays no part.
        b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
        VkClearDepthStencilValue dv{z, 0};
        vkCmdClearDepthStencilImage(cb, i.img, VK_IMAGE_LAYOUT_GENERAL, &dv, 1, &b.subresourceRange);
        submit(cb);
        return i.r;
    }
    VkCommandBuffer begin()
    {
        return tmp_dev::begin_once(vk_ctx()->device, pool);
    }
    void submit(VkCommandBuffer cb)
    {
        // Makes all writes of this submission available to the next one, so the tests can chain
        // uploads, upscales and reads without barriers of their own.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        vkEndCommandBuffer(cb);
        VkCtx* c = vk_ctx();
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan wants access to a queue from one thread at a time, and the program's other users
        // of this queue take the same lock.
        vk_queue_lock();
        ASSERT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        // Waiting for the queue is what allows the command buffer to be freed right below and the
        // results to be read by the caller.
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
    }
    // Works for formats of four bytes a texel, since the result is cut to w * h * 4 bytes, rows
    // tightly packed. The image has to be in GENERAL, as the image helper leaves it.
    std::vector<uint8_t> read(const VkTmpRes& i)
    {
        VkCommandBuffer cb = begin();
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {i.w, i.h, 1};
        vkCmdCopyImageToBuffer(cb, i.image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &bc);
        submit(cb);
        void* p = nullptr;
        vmaMapMemory(vk_ctx()->vma, balloc, &p);
        // The counterpart of the flush on upload: on memory that is not host-coherent the CPU
        // could otherwise see stale cached bytes.
        vmaInvalidateAllocation(vk_ctx()->vma, balloc, 0, VK_WHOLE_SIZE);
        std::vector<uint8_t> out((const uint8_t*)p, (const uint8_t*)p + (size_t)i.w * i.h * 4);
        vmaUnmapMemory(vk_ctx()->vma, balloc);
        return out;
    }
    // One upscale of engine 4 or 3, recorded and submitted.
    int up(int engine, const VkTmpRes& c, const VkTmpRes& z, const VkTmpRes& mv, const VkTmpRes& o, int reset = 0,
           int hdr = 0)
    {
        VkCommandBuffer cb = begin();
        // Any engine other than 4 means FSR 3.1. The fixed values, jitter 0.25 and -0.125, 16.5
        // ms, near 0.1, far 1000 and a field of view of 1.0472 rad (60 degrees), come back in the
        // dispatch lines the tests look for.
        int r = engine == 4 ? vk_tmp_fsr4_upscale(cb, &c, &z, &mv, &o, 0.25f, -0.125f, reset, 16.5f, 0.1f, 1000.0f,
                                                  1.0472f, hdr, 0.0f)
                            : vk_tmp_ffx_upscale(cb, &c, &z, &mv, &o, 0.25f, -0.125f, reset, 16.5f, 0.1f, 1000.0f,
                                                 1.0472f, hdr, 0.0f);
        // Submitted even if the upscale reported 0, because submit is also what ends and frees the
        // command buffer.
        submit(cb);
        return r;
    }
};


// The file's SHA-256 by the system's own tool.
std::string sha256sum(const char* path)
{
    std::string cmd = std::string("sha256sum '") + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    // Room for the 64 hex digits and the terminator; the scan width of 64 keeps longer output from
    // running over. If the tool is absent or prints nothing, the result is empty and the caller's
    // length check fails.
    char out[65] = {};
    if (p) {
        if (fscanf(p, "%64s", out) != 1)
            out[0] = 0;
        pclose(p);
    }
    return out;
}

TEST_F(Ffx, Fsr4LoadsPicksUpscalesAndKeepsItsContexts)
{
        // Preset to a text so that the null expected below shows the call cleared the reason on
        // success.
        const char* why = "unset";
    ASSERT_EQ(vk_tmp_fsr4_load(&why), 1);
    EXPECT_EQ(why, nullptr);
    std::vector<uint8_t> px = source();
    VkTmpRes c = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, &px);
    VkTmpRes z = image(VK_FORMAT_R32_SFLOAT, W, H);
    VkTmpRes mv = image(VK_FORMAT_R16G16_SFLOAT, W, H);
    // Twice the source on each side, so every destination texel falls between source texels and
    // the filter itself is tested, not just a copy.
    VkTmpRes o = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H);
    ASSERT_EQ(up(4, c, z, mv, o), 1);
    std::vector<uint8_t> got = read(o);
    int bad = 0;
    for (uint32_t y = 0; y < o.h; y++)
        for (uint32_t x = 0; x < o.w; x++)
            for (int ch = 0; ch < 4; ch++) {
                double e = expected(px, o.w, o.h, x, y, ch);
                int g = got[(y * o.w + x) * 4 + ch];
                // One step of tolerance covers rounding to 8 bits. At most eight texels are
                // reported, so a picture that is wrong as a whole does not flood the output.
                if (fabs(g - e) > 1.0 && bad++ < 8)
                    ADD_FAILURE() << "texel " << x << "," << y << " channel " << ch << ": " << g << ", expected " << e;
            }
    // Again, then a smaller render size (the same context), then a larger
    // one (a new context).
    ASSERT_EQ(up(4, c, z, mv, o), 1);
    // The same image with a width of 6 declared. It fits within the 8x4 the context was made for,
    // so no new context is due.
    VkTmpRes small{c.image, c.format, W - 2, H};
    ASSERT_EQ(up(4, small, z, mv, o), 1);
    // 10 texels exceed the context's maximum render width of 8, which forces a second context
    // although the output size is unchanged.
    VkTmpRes big = image(VK_FORMAT_R8G8B8A8_UNORM, W + 2, H, nullptr);
    ASSERT_EQ(up(4, big, z, mv, o), 1);
    std::string err = take();
    std::string sum = sha256sum(QELT_FAKE_FFX);
    // A checksum that could not be taken would be an empty string; stopping here names that cause
    // instead of a confusing mismatch in the next check.
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_NE(err.find(std::string("ffx[fsr4]: ") + QELT_FAKE_FFX + " loaded (SHA-256 " + sum + ")"),
              std::string::npos)
        << err;
    // The ids count from 100 in the order of the list, so 4.0.2 in second place is 101. It is
    // picked as the highest 4.x, not as the first one or the last entry.
    EXPECT_NE(err.find("ffx[fsr4]: the library offers 4.0.1, 4.0.2, 3.1.4: 4.x is 4.0.2 (id 101)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("ffx: FSR upscaling context 8x4 -> 16x8, 3 MiB of VRAM"), std::string::npos) << err;
    EXPECT_NE(err.find("ffx[sr]: selected provider fake upscaler (id 101)"), std::string::npos) << err;
    EXPECT_NE(err.find("ffx: warning: fake context made ?"), std::string::npos) << err;
    std::string l = calls();
    EXPECT_NE(l.find("query versions create type 0x10000 device given"), std::string::npos) << l;
    // Four upscales but two contexts: the first, the repeated and the narrower frame share one,
    // and the 10x4 frame gets the other.
    EXPECT_EQ(lines(l, "create "), 2u) << l;
    EXPECT_NE(l.find("create 8x4 -> 16x8 flags 64 version 101"), std::string::npos) << l;
    EXPECT_NE(l.find("create 10x4 -> 16x8 flags 64 version 101"), std::string::npos) << l;
    // The whole record in one piece. It says reset 1 although the caller passed 0: a context that
    // has just been made has no history, so its first frame is forced to restart.
    const char* first = "dispatch 1 color 8x4 fmt 10 state 4 depth 8x4 fmt 28 mv 8x4 fmt 18 exposure 1x1 fmt 28 "
                        "output 16x8 fmt 10 usage 2 state 2 render 8x4 upscale 16x8 jitter 0.2500 -0.1250 mvscale "
                        "1.00 1.00 reset 1 sharpen 0 0.00 ms 16.50 near 0.10 far 1000.0 fov 1.0472 flags 2";
    EXPECT_NE(l.find(first), std::string::npos) << l;
    EXPECT_NE(l.find("dispatch 2 color 8x4"), std::string::npos) << l;
    EXPECT_NE(l.find("dispatch 3 color 6x4 fmt 10 state 4"), std::string::npos) << l;
    // The same line with reset 1 must be missing for the second frame, or the temporal history
    // would be thrown away each time and nothing would accumulate.
    EXPECT_EQ(l.find("dispatch 2 color 8x4 fmt 10 state 4 depth 8x4 fmt 28 mv 8x4 fmt 18 exposure 1x1 fmt 28 output "
                     "16x8 fmt 10 usage 2 state 2 render 8x4 upscale 16x8 jitter 0.2500 -0.1250 mvscale 1.00 1.00 "
                     "reset 1"),
              std::string::npos)
        << "the second frame on the same context keeps its history: " << l;
    EXPECT_NE(l.find("render 10x4 upscale 16x8 jitter 0.2500 -0.1250 mvscale 1.00 1.00 reset 1"), std::string::npos)
        << "a new context starts its history: " << l;
    vk_tmp_ffx_shutdown();
    l = calls();
    // One line for each of the two contexts, and the count of live ones ends at 0: shutting down
    // leaves none behind.
    EXPECT_EQ(lines(l, "destroy "), 2u) << l;
    EXPECT_NE(l.find("live 0"), std::string::npos) << l;
}

// What decides whether FSR 4 can run: the versions the library lists, the
// device the program made, its derivatives.
TEST_F(Ffx, Fsr4VerdictsFollowTheVersionsAndTheDevice)
{
    // noted says whether the device reported its abilities at all, linear whether it has linear
    // compute derivatives. A null why marks a row in which FSR 4 must load. The need for
    // derivatives depends on the version's name: 4.0.2 VULKAN is refused without them, while 4.0.2
    // and 4.0.2 vulkan Fp8 are accepted.
    const struct {
        const char* versions;
        int noted, linear;
        const char* why;
        const char* line;
    } rows[] = {
        {"4.0.1,4.0.2,3.1.4", 1, 0, nullptr, "4.x is 4.0.2 (id 101)"},
        {"3.1.4", 1, 1, "no FSR 4 for this GPU", "offers no FSR 4 for this GPU"},
        {"none", 1, 1, "no FSR 4 for this GPU", "ffx[fsr4]: the library lists no upscaler version"},
        {"4.0.2 VULKAN", 1, 0, "no compute derivatives",
         "ffx[fsr4]: 4.0.2 VULKAN needs linear compute derivatives, which this device was made without"},
        {"4.0.2 VULKAN", 1, 1, nullptr, "4.x is 4.0.2 VULKAN (id 100)"},
        {"4.0.2 vulkan Fp8", 1, 0, nullptr, "4.x is 4.0.2 vulkan Fp8 (id 100)"},
        {"4.0.2", 0, 0, "next start",
         "ffx[fsr4]: QELT_TEMPORAL was not fsr4 when the device was made: FSR 4 from the next start"},
    };
    for (const auto& r : rows) {
        // Forgets the verdict and what the device reported. In the row that notes nothing, this is
        // why the device looks as if it had been made without fsr4, although SetUp did ask for it.
        vk_tmp_ffx_engines_test_reset();
        plat_setenv("FAKE_FFX_VERSIONS", r.versions);
        if (r.noted)
            vk_tmp_fsr4_device_caps(1, r.linear);
        // Throws away what was printed so far, so that the line looked for below belongs to this
        // row.
        take();
                const char* why = "unset";
        int ok = vk_tmp_fsr4_load(&why);
        // The second question has to be answered from the remembered verdict, with the reason
        // handed out again and not just the number.
        const char* again = "unset";
        int ok2 = vk_tmp_fsr4_load(&again);
        std::string err = take();
        EXPECT_EQ(ok, r.why == nullptr) << r.versions;
        EXPECT_EQ(ok2, ok) << "the verdict holds: " << r.versions;
        if (r.why) {
            EXPECT_STREQ(why, r.why) << r.versions;
            EXPECT_STREQ(again, r.why) << r.versions;
        }
        EXPECT_NE(err.find(r.line), std::string::npos) << r.versions << ": " << err;
    }
}

// The menu thread and the recording thread may ask at once: the library is
// opened, listed and decided on once, and every caller gets the same answer.
TEST_F(Ffx, CallersAtOnceShareOneDecision)
{
    // The device's start has already decided once, so that decision is dropped and the device's
    // abilities are noted afresh; the threads below then race for a first decision that is still
    // open.
    vk_tmp_ffx_engines_test_reset();
    vk_tmp_fsr4_device_caps(1, 1);
    // Removes the queries made during the device's start, so the count of four at the end covers
    // the threads alone.
    unlink(log.c_str());
    take();
    // Each thread writes just its own elements, and they are read after the joins, so no lock is
    // needed.
    int got4[4] = {}, got3[4] = {};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            // Odd threads ask for FSR 3.1 first and even ones for FSR 4, so the two decisions also
            // meet in opposite orders; locks taken in conflicting order would show up here.
            if (i & 1) {
                got3[i] = vk_tmp_ffx_load();
                got4[i] = vk_tmp_fsr4_load(nullptr);
            } else {
                got4[i] = vk_tmp_fsr4_load(nullptr);
                got3[i] = vk_tmp_ffx_load();
            }
        });
    for (std::thread& t : ts)
        t.join();
    std::string err = take();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(got4[i], 1) << i;
        EXPECT_EQ(got3[i], 1) << i;
    }
    // Eight questions from four threads, yet the library is loaded once and each engine announces
    // its version once.
    EXPECT_EQ(count(err, " loaded (SHA-256 "), 1u) << err;
    EXPECT_EQ(count(err, ": 4.x is 4.0.2 (id 101)"), 1u) << err;
    EXPECT_EQ(count(err, ": 3.1.x is 3.1.4 (id 102)"), 1u) << err;
    EXPECT_EQ(lines(calls(), "query versions "), 4u) << "count and names, once for each engine";
}

// The menu thread asking for the menu's answer while the replay thread reads
// the settings at presents and chooses the engine: one decision, the same
// answer to both (a row of the race-checking tree runs this).
TEST_F(Ffx, TheMenuAndTheReplayReadTheDecisionAtOnce)
{
    vk_tmp_ffx_engines_test_reset();
    vk_tmp_test_reset();
    vk_tmp_fsr4_device_caps(1, 1);
    take();
    // Holds the menu thread back until the presents are about to begin, so that the two loops
    // really overlap.
    std::atomic<int> go{0};
    // A plain int is enough: the menu thread alone writes it, and it is read after the join.
    int menu_bad = 0;
    std::thread menu([&] {
        while (!go.load())
            std::this_thread::yield();
        // 0 is the answer for "available", so every other answer adds to the count.
        for (int i = 0; i < 200; i++)
            menu_bad += vk_tmp_menu_state("QELT_TEMPORAL") != 0;
    });
    go.store(1);
    for (uint64_t f = 1; f <= 200; f++) {
        // Each present reads the setting again and chooses the engine; the first of them may run
        // into the decision that the menu thread is just making.
        vk_tmp_present(f);
        ASSERT_EQ(vk_tmp_state().engine.load(), VK_TMP_FSR4) << "present " << f;
    }
    menu.join();
    EXPECT_EQ(menu_bad, 0) << "the menu says FSR 4 is available every time";
    std::string err = take();
    EXPECT_EQ(count(err, " loaded (SHA-256 "), 1u) << err;
    EXPECT_EQ(count(err, ": 4.x is 4.0.2 (id 101)"), 1u) << err;
}

// FSR 3.1 asked for before the device, while no library is named: nothing
// is remembered, and the verdict follows the library there once the device
// exists (its line said once).
TEST_F(Ffx, Fsr31AskedBeforeTheDeviceFollowsTheLibraryThereOnceItExists)
{
    const struct {
        const char* library;   // named once the device is made
        int ok;
        const char* line;
    } rows[] = {
        {QELT_FAKE_FFX, 1, "fsr3: FSR 3.1 upscaling through the FidelityFX library"},
        {nullptr, 0, "fsr3: FSR 3.1 is not in this build (no FidelityFX SDK) and no FidelityFX library was found"},
    };
    for (const auto& r : rows) {
        // SetUp has already made a device, but the first question has to come before there is one.
        // So the device is taken down here, in the second row the one that the first row made.
        if (VkCtx* c = vk_ctx()) {
            vkDeviceWaitIdle(c->device);
            if (buf)
                vmaDestroyBuffer(c->vma, buf, balloc);
            if (pool)
                vkDestroyCommandPool(c->device, pool, nullptr);
            // Cleared because they belonged to the device that goes away: TearDown and the next
            // row would otherwise destroy them again, on another device. The test makes no images,
            // so the list needs no such care.
            buf = VK_NULL_HANDLE, pool = VK_NULL_HANDLE;
            vk_tmp_ffx_shutdown();
            vk_shutdown();
        }
        vk_tmp_ffx_engines_test_reset();
        plat_setenv("QELT_TEMPORAL", "fsr3");
        plat_setenv("QELT_FSR4_LIBRARY", nullptr);
        ASSERT_EQ(vk_ctx(), nullptr);
        // This failure must not be remembered, or the first row below would keep answering 0 after
        // the device and the library are there.
        EXPECT_EQ(vk_tmp_ffx_load(), 0) << "no device";
        plat_setenv("QELT_FSR4_LIBRARY", r.library);
        take();
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_tmp_ffx_load(), r.ok) << (r.library ? r.library : "no library");
        EXPECT_EQ(vk_tmp_ffx_load(), r.ok) << "the verdict holds";
        std::string err = take();
        // Two questions were asked since the output was last taken, and the line may still appear
        // just once.
        EXPECT_EQ(count(err, r.line), 1u) << err;
    }
}

// A failed FSR 4 dispatch or context hands the run to FSR 3.1 until the
// setting changes; without a 3.1 version the game's own upscale stays.
TEST_F(Ffx, AFailedFsr4SwitchesToFsr31OrOff)
{
    // then is the engine expected after the failure. The last row offers no 3.1 version, so there
    // is nothing to fall back to and the engine goes to off.
    const struct {
        const char* fail;
        const char* versions;
        int then;
        const char* line;
    } rows[] = {
        {"dispatch", "4.0.1,4.0.2,3.1.4", VK_TMP_FSR3, "ffx: upscale dispatch failed (8)"},
        {"create", "4.0.1,4.0.2,3.1.4", VK_TMP_FSR3, "ffx: upscaling context 8x4 -> 16x8 could not be created (7)"},
        {"dispatch", "4.0.2", VK_TMP_OFF, "ffx: upscale dispatch failed (8)"},
    };
    VkTmpRes c = image(VK_FORMAT_R8G8B8A8_UNORM, W, H);
    VkTmpRes z = image(VK_FORMAT_R32_SFLOAT, W, H);
    VkTmpRes mv = image(VK_FORMAT_R16G16_SFLOAT, W, H);
    VkTmpRes o = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H);
    for (const auto& r : rows) {
        // The failure of the row before has turned FSR 4 away for the rest of the run; without the
        // resets the next row could not start with it. They also drop the device's abilities,
        // which are therefore noted again.
        vk_tmp_ffx_engines_test_reset();
        vk_tmp_test_reset();
        vk_tmp_fsr4_device_caps(1, 1);
        plat_setenv("FAKE_FFX_FAIL", r.fail);
        plat_setenv("FAKE_FFX_VERSIONS", r.versions);
        // A present makes the engine follow the setting, and the check below confirms that FSR 4
        // is in charge before it is made to fail.
        vk_tmp_present(1);
        ASSERT_EQ(vk_tmp_state().engine.load(), VK_TMP_FSR4) << r.fail;
        take();
                VkCommandBuffer cb = begin();
        // Goes through the common entry, not the engine's own as up() does, since the change of
        // engine after a failure is what is tested.
        int ran = vk_tmp_ffx_run(cb, VK_TMP_FSR4, &c, &z, &mv, &o, 0, 0, 1, 16, 0.1f, 100, 1, 0, 0);
        submit(cb);
        std::string err = take();
        EXPECT_EQ(ran, 0) << r.fail;
        // The new engine is in force as soon as the call returns, though this frame gets no
        // upscale: the fallback serves the following frames.
        EXPECT_EQ(vk_tmp_state().engine.load(), r.then) << r.fail << " " << r.versions;
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("ffx[fsr4]: FSR 4 did not run: ") +
                           (r.then == VK_TMP_FSR3 ? "FSR 3.1 in its place" : "the game's own upscale") +
                           " until QELT_TEMPORAL changes"),
                  std::string::npos)
            << err;
    }
}

// FSR 3.1's six contexts are keyed by sizes and split-screen view: a seventh
// key evicts the least recently used, switching back resets the history, HDR
// is refused, QELT_FSR3_DEBUG turns on the library's checks.
TEST_F(Ffx, Fsr31KeepsSixContextsByView)
{
    VkTmpRes c = image(VK_FORMAT_R8G8B8A8_UNORM, W, H);
    VkTmpRes z = image(VK_FORMAT_R32_SFLOAT, W, H);
    VkTmpRes mv = image(VK_FORMAT_R16G16_SFLOAT, W, H);
    VkTmpRes o = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H);
        // Settles the version before the first upscale, so a library problem stops the test here
        // and not in the loop.
        ASSERT_EQ(vk_tmp_ffx_load(), 1);
    // Views 0 to 5 fill the six slots, and view 6 finds none free and takes the one of view 0, the
    // longest unused.
    for (unsigned v = 0; v < 7; v++) {
        // The view is no argument of the upscale but a global that the next call reads as part of
        // its key, so it has to be set beforehand.
        vk_tmp_ffx_view = v;
        ASSERT_EQ(up(3, c, z, mv, o), 1) << "view " << v;
    }
    std::string l = calls();
    EXPECT_EQ(lines(l, "create 8x4 -> 16x8 flags 0 version 102"), 7u) << l;
    EXPECT_EQ(lines(l, "destroy "), 1u) << "view 0's context went for the seventh: " << l;
    // View 1 is cached: no new context, its history restarts once.
    size_t d0 = count(l, "reset 1");
    vk_tmp_ffx_view = 1;
    ASSERT_EQ(up(3, c, z, mv, o), 1);
    ASSERT_EQ(up(3, c, z, mv, o), 1);
    l = calls();
    EXPECT_EQ(lines(l, "create "), 7u) << l;
    // Two upscales, one restart: the first comes back to view 1 after other views, the second
    // directly follows it and keeps its history.
    EXPECT_EQ(count(l, "reset 1"), d0 + 1) << l;
    // View 0 again: a new context in the least recently used slot (view 2's).
    vk_tmp_ffx_view = 0;
    ASSERT_EQ(up(3, c, z, mv, o), 1);
    l = calls();
    // View 1 was used again just now, which leaves view 2 as the oldest; its context is destroyed
    // and the eighth is made for view 0.
    EXPECT_EQ(lines(l, "create "), 8u) << l;
    EXPECT_EQ(lines(l, "destroy "), 2u) << l;
    EXPECT_EQ(up(3, c, z, mv, o, 0, 1), 0) << "HDR";
    // Refused a second time so that the count below can show the message about HDR is printed once
    // and not for every frame.
    EXPECT_EQ(up(3, c, z, mv, o, 0, 1), 0) << "HDR";
    std::string err = take();
    EXPECT_NE(err.find("ffx[fsr3]: the library offers 4.0.1, 4.0.2, 3.1.4: 3.1.x is 3.1.4 (id 102)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("fsr3: FSR upscaling context 8x4 -> 16x8"), std::string::npos) << err;
    EXPECT_EQ(count(err, "fsr3: the game draws HDR"), 1u) << err;
    vk_tmp_ffx_shutdown();
    // Eight contexts were made: two went by eviction and the remaining six at shutdown, so makes
    // and destroys balance.
    EXPECT_EQ(lines(calls(), "destroy "), 8u);

    // Of the values tried, 1 turns the checks on; 0 and an empty value both leave them off, so
    // being set is not enough.
    const struct {
        const char* debug;
        const char* flags;
    } rows[] = {{"1", "flags 256"}, {"0", "flags 0"}, {"", "flags 0"}};
    for (const auto& r : rows) {
        // Each round needs a context made under its own setting; one kept from the round before
        // would be reused, and no new create line would appear.
        vk_tmp_ffx_engines_test_reset();
        unlink(log.c_str());
        plat_setenv("QELT_FSR3_DEBUG", r.debug);
        ASSERT_EQ(up(3, c, z, mv, o), 1) << r.debug;
        EXPECT_NE(calls().find(std::string("create 8x4 -> 16x8 ") + r.flags), std::string::npos) << r.debug;
    }
}

// Four failed contexts stop FSR 3.1 from trying again for the run.
TEST_F(Ffx, Fsr31StopsAfterFourFailures)
{
    // No context ever comes into being here, so the contents do not matter and one image serves as
    // colour, depth and motion.
    VkTmpRes c = image(VK_FORMAT_R8G8B8A8_UNORM, W, H);
    VkTmpRes o = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H);
    plat_setenv("FAKE_FFX_FAIL", "create");
        for (int i = 0; i < 6; i++)
        EXPECT_EQ(up(3, c, c, c, o), 0);
    std::string err = take();
    // Six attempts reach the library four times: after the fourth failure the last two return 0
    // without asking it again.
    EXPECT_EQ(lines(calls(), "create "), 4u);
    EXPECT_EQ(count(err, "fsr3: upscaling context 8x4 -> 16x8 could not be created (7)"), 4u) << err;
}



// The replay's view of a test image as a texture.
VkTexImage as_texture(const VkTmpRes& r, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT)
{
    // A single-sampled texture with one level and one layer; the image stays owned by the fixture.
    // For a depth target the caller has to pass the depth aspect, as the default is colour.
    VkTexImage t{};
    t.image = r.image;
    t.format = r.format;
    t.aspect = aspect;
    t.width = r.w, t.height = r.h;
    t.depth = t.levels = t.layers = t.samples = 1;
    return t;
}

// The game's upscaler copy with FSR 4 or FSR 3.1: the library reads an R32
// float copy of the game's depth, the game's own motion texture with its
// scale and jitter, and the game's fixed depth range and field of view; the
// picture goes into the game's output. A failed FSR 4 leaves the output to
// the plain scale and hands the next frames to FSR 3.1.
TEST_F(Ffx, TheGamesUpscalerCopyRunsFsrOnACopyOfItsDepth)
{
    // ran is what the call has to return, then the engine in force afterwards. In the failing row
    // the two part from the request: nothing is drawn, and FSR 3.1 takes over.
    const struct {
        const char* temporal;
        int engine;
        const char* fail;
        int ran, then;
    } rows[] = {
        {"fsr4", VK_TMP_FSR4, nullptr, 1, VK_TMP_FSR4},
        {"fsr3", VK_TMP_FSR3, nullptr, 1, VK_TMP_FSR3},
        {"fsr4", VK_TMP_FSR4, "dispatch", 0, VK_TMP_FSR3},
    };
    std::vector<uint8_t> px = source();
    VkTmpRes c = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, &px);
    // A real D32 target, unlike the R32 float images the other tests pass as depth, so the copy to
    // a float format has to take place.
    VkTmpRes z = depth_image(W, H, 0.5f);
    VkTmpRes mv = image(VK_FORMAT_R16G16_SFLOAT, W, H);
    const VkTexImage color = as_texture(c), depth = as_texture(z, VK_IMAGE_ASPECT_DEPTH_BIT), motion = as_texture(mv);
    const float jitter[2] = {0.25f, -0.125f}, mscale[2] = {-8.0f, 4.0f};
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    for (const auto& r : rows) {
        vk_tmp_ffx_engines_test_reset();
        vk_tmp_test_reset();
        vk_tmp_fsr4_device_caps(1, 1);
        plat_setenv("QELT_TEMPORAL", r.temporal);
        // A null value removes the failure again, so each row runs with just its own.
        plat_setenv("FAKE_FFX_FAIL", r.fail);
        vk_tmp_present(1);
        ASSERT_EQ(vk_tmp_state().engine.load(), r.engine) << r.temporal;
        // The dispatch lines of the row before would satisfy the searches below, so every row
        // starts with an empty log.
        unlink(log.c_str());
        // A new output for every row, cleared to magenta, so the picture of an earlier row cannot
        // pass for this one's.
        VkTmpRes o = image(VK_FORMAT_R8G8B8A8_UNORM, 2 * W, 2 * H);
        const VkTexImage out = as_texture(o);
        // The call records into the command buffer of the exec record and not into one passed
        // along, so it has to be begun and stored there first.
        ex->cb = begin();
        int ran = vk_tmp_game_upscale(ex, &color, W, H, &out, 2 * W, 2 * H, &depth, &motion, jitter, mscale, 1);
        submit(ex->cb);
        // submit has freed the buffer, so the handle is dropped and the record holds no dangling
        // one between rows.
        ex->cb = VK_NULL_HANDLE;
        EXPECT_EQ(ran, r.ran) << r.temporal << " " << (r.fail ? r.fail : "");
        EXPECT_EQ(vk_tmp_state().engine.load(), r.then) << r.temporal;
        // The scale is a global shared with other upscales; left at -8 and 4 it would distort the
        // motion of the next one that expects 1.
        EXPECT_EQ(vk_tmp_mv_scale[0], 1.0f) << "the motion scale goes back after the call";
        EXPECT_EQ(vk_tmp_mv_scale[1], 1.0f);
        std::string l = calls();
        // Format 28 is the number the R32 float images had in the first test, so the library did
        // get a copy and not the D32 target. The failing row passes as well, because the fake logs
        // a dispatch before it reports the failure.
        EXPECT_NE(l.find("color 8x4 fmt 10 state 4 depth 8x4 fmt 28 mv 8x4 fmt 18"), std::string::npos)
            << "the game's colour, the R32 float depth copy, the game's motion: " << l;
        EXPECT_NE(l.find("upscale 16x8 jitter 0.2500 -0.1250 mvscale -8.00 4.00 reset 1"), std::string::npos) << l;
        // None of these three numbers is passed in by the test; the upscale of the game's copy
        // supplies them itself.
        EXPECT_NE(l.find("near 0.30 far 5005.0 fov 0.9600"), std::string::npos) << l;
        std::vector<uint8_t> got = read(o);
        int bad = 0;
        for (uint32_t y = 0; y < o.h; y++)
            for (uint32_t x = 0; x < o.w; x++)
                for (int ch = 0; ch < 4; ch++) {
                    // Not run: the output keeps its clear colour (magenta).
                    double e = r.ran ? expected(px, o.w, o.h, x, y, ch) : (ch == 1 ? 0 : 255);
                    int g = got[(y * o.w + x) * 4 + ch];
                    if (fabs(g - e) > 1.0 && bad++ < 8)
                        ADD_FAILURE() << r.temporal << ": texel " << x << "," << y << " channel " << ch << ": " << g
                                      << ", expected " << e;
                }
        int sw = 0, sh = 0, sow = 0, soh = 0, dflt = 0;
        char preset = 0;
        // Returns the engine whose upscale ran last together with its sizes, and 0 if none did, as
        // in the failing row.
        EXPECT_EQ(vk_tmp_upscale_sizes(&sw, &sh, &sow, &soh, &preset, &dflt), r.ran ? r.engine : 0) << r.temporal;
        if (r.ran) {
            // Packs both sides into one number so that one check covers them: 8 and 4 give 8004,
            // and the output's 16 and 8 give 16008.
            EXPECT_EQ(sw * 1000 + sh, (int)(W * 1000 + H));
            EXPECT_EQ(sow * 1000 + soh, (int)(2 * W * 1000 + 2 * H));
        }
    }
    free(ex);
}

}  // namespace
