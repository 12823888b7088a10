// The command recorder on the real device (lavapipe, validation on): the same
// commands recorded directly and through the ring give the same image, a call
// that cannot become a packet keeps its place, the ring's wrap, and the
// recorder switched off. The device's teardown ends the recorder thread
// (rec_shutdown), so the first rec_begin of each test reads the settings and
// starts it as the first of a process does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "rec_scene.h"
#include "run.h"

namespace {

struct RecDevice : ::testing::Test {
    RecScene s;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_VK_RECORDER");
        unsetenv("QELT_REC_DIFF");
    }
    void start()
    {
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        ASSERT_EQ(s.init(c->phys, c->device, c->gfx_family, c->gfx_queue), 1);
    }
    void TearDown() override
    {
        s.destroy();
        vk_shutdown();
    }
};

uint32_t pixel(const std::vector<uint8_t>& img, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[(y * RecScene::W + x) * 4], 4);
    return v;
}

TEST_F(RecDevice, TheRingAndDirectCallsGiveTheSameImage)
{
    start();
    long errors = vk_validation_errors_total();

    // Off: the recorder takes the part, then is suspended for all of it.
    VkCommandBuffer cb = s.begin();
    std::string log = capture_stderr([&] { rec_begin(cb); });
    ASSERT_NE(vk_rec_thread(), nullptr);
    EXPECT_NE(log.find("vk_rec: the replay's Vulkan commands are made by a recorder thread\n"), std::string::npos)
        << log;
    int saved = rec_suspend();
    ASSERT_EQ(saved, 1);
    uint64_t p0 = rec_put_pos();
    int n = rec_scene_record(s, cb);
    EXPECT_EQ(rec_put_pos(), p0) << "suspended: nothing went through the ring";
    rec_resume(saved);
    rec_end();
    s.finish(cb);
    std::vector<uint8_t> direct = s.readback();
    EXPECT_GE(n, 1000);

    memset(s.map, 0, RecScene::IMG_BYTES);
    cb = s.begin();
    rec_begin(cb);
    p0 = rec_put_pos();
    rec_scene_record(s, cb);
    EXPECT_GE(rec_put_pos() - p0, (uint64_t)n * 2) << "every command a packet of at least two words";
    rec_end();
    s.finish(cb);
    std::vector<uint8_t> ring = s.readback();

    size_t diff = 0;
    while (diff < direct.size() && direct[diff] == ring[diff])
        diff++;
    EXPECT_EQ(diff, direct.size()) << "first difference at byte " << diff;
    // The scene really drew: many colours, and the last pass's cleared square
    // at (44, 33) holds (11/12, 0, 0, 1) in UNORM8: 233.75 -> 234.
    std::set<uint32_t> colours;
    for (uint32_t y = 0; y < RecScene::H; y++)
        for (uint32_t x = 0; x < RecScene::W; x++)
            colours.insert(pixel(direct, x, y));
    EXPECT_GE(colours.size(), 20u);
    uint32_t sq = pixel(direct, 46, 35);
    EXPECT_NEAR((int)(sq & 0xff), 234, 1);
    EXPECT_EQ(sq >> 8, 0xff0000u);
    EXPECT_EQ(vk_validation_errors_total(), errors);
}

TEST_F(RecDevice, AChainedBarrierIsDrainedAndRecordedInItsPlace)
{
    start();
    long errors = vk_validation_errors_total();
    rt_trace |= RT_TRACE_PERF;
    VkCommandBuffer cb = s.begin();
    rec_begin(cb);

    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue red{};
    red.float32[0] = 1.0f;
    red.float32[3] = 1.0f;
    VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &all);
    uint64_t before = rec_put_pos();
    // A record the driver ignores, but the wrapper cannot copy.
    VkSampleLocationsInfoEXT chain{};
    chain.sType = VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT;
    chain.sampleLocationsPerPixel = VK_SAMPLE_COUNT_1_BIT;
    // Had it gone ahead of the clear, the clear would meet the image in the
    // source layout (a validation error) or the two threads would record at once.
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      &chain);
    EXPECT_EQ(rec_put_pos(), before) << "not a packet";
    VkBufferImageCopy out{};
    out.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    out.imageExtent = {RecScene::W, RecScene::H, 1};
    rc_vkCmdCopyImageToBuffer(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buf, 1, &out);
    rec_scene_buffer_barrier(cb);
    EXPECT_GT(rec_put_pos(), before) << "the packets after it go through the ring again";
    rec_end();
    s.finish(cb);

    std::vector<uint8_t> img = s.readback();
    for (uint32_t y = 0; y < RecScene::H; y += 7)
        for (uint32_t x = 0; x < RecScene::W; x += 5)
            ASSERT_EQ(pixel(img, x, y), 0xff0000ffu) << x << "," << y;
    std::string log = capture_stderr([] { rec_stats_log(); });
    EXPECT_NE(log.find("vk_rec: 1 of 1 parts recorded by the recorder: 4 packets"), std::string::npos) << log;
    EXPECT_NE(log.find("drains (1 for a call without a packet)"), std::string::npos) << log;
    EXPECT_EQ(vk_validation_errors_total(), errors);
}

TEST_F(RecDevice, APacketPastTheRingEndFollowsAPadAndStartsAtIndexZero)
{
    start();
    long errors = vk_validation_errors_total();
    VkCommandBuffer cb = s.begin();
    rec_begin(cb);
    // Skipped packets (op 0) with dirty payloads: round the ring once, then up
    // to two words before its end.
    const uint64_t RING = REC_RING_WORDS;
    uint64_t stop = rec_put_pos() - rec_put_pos() % RING + 2 * RING - 2;
    while (rec_put_pos() < stop) {
        uint64_t left = RING - rec_put_pos() % RING;
        if (rec_put_pos() + left > stop)
            left = stop - rec_put_pos();
        uint64_t words = left < (1u << 19) ? left : (1u << 19);
        size_t bytes = (words - 1) * 8;
        memset(rec_put(0, bytes), 0xff, bytes);
        rec_pub();
    }
    ASSERT_EQ(rec_put_pos() % RING, RING - 2);
    uint64_t pos = rec_put_pos();
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipe);   // 3 words: does not fit in 2
    EXPECT_EQ(*rec_ring_word(pos), 2ull << 32) << "pad: op 0, the two words up to the end";
    EXPECT_EQ(*rec_ring_word(pos + 2), 5ull | 3ull << 32) << "the packet at index 0";
    EXPECT_EQ(rec_ring_word(pos + 2), rec_ring_word(0));
    EXPECT_EQ(rec_ring_word(pos + 3)[0], (uint64_t)VK_PIPELINE_BIND_POINT_GRAPHICS)
        << "the padding after the bind point was zeroed over the old 0xff";
    EXPECT_EQ(rec_ring_word(pos + 3)[1], (uint64_t)s.pipe);
    EXPECT_EQ(rec_put_pos(), pos + 5);
    rec_end();
    s.finish(cb);
    EXPECT_EQ(vk_validation_errors_total(), errors);
}

TEST_F(RecDevice, SwitchedOffNoThreadAndDirectCalls)
{
    setenv("QELT_VK_RECORDER", "0", 1);
    start();
    VkCommandBuffer cb = s.begin();
    std::string log = capture_stderr([&] { rec_begin(cb); });
    EXPECT_EQ(vk_rec_thread(), nullptr);
    EXPECT_EQ(log.find("vk_rec:"), std::string::npos) << log;
    uint64_t pos = rec_put_pos();
    rc_vkCmdResetQueryPool(cb, s.qp, 0, 4);
    EXPECT_EQ(rec_put_pos(), pos) << "a direct call";
    // A packet nobody will replay: the drain must not wait for it.
    rec_put(0, 8);
    rec_pub();
    rec_drain();
    EXPECT_EQ(rec_suspend(), 0);
    rec_end();
    s.finish(cb);
}

}  // namespace
