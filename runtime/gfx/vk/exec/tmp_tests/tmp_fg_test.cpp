// The frame-generation inputs the upscaler publishes: three slots by frame,
// each under a sequence counter the present thread reads without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

// A publication whose every field says which frame it belongs to, so a read
// that mixed two publications shows.
VkTmpFgInputs inputs_of(uint64_t frame)
{
    // depth_fmt is not set here; torn() expects VK_FORMAT_R32_SFLOAT in what a read returns.
    VkTmpFgInputs in{};
    // Frames up to 20000 plus offsets below 128 are whole numbers a float holds exactly, so torn()
    // can compare with != and no tolerance.
    float f = (float)frame;
    in.frame = frame;
    // Made-up handles, only compared as numbers: frame 4 gives 0x1004, 0x2004, 0x3004 and 0x4004.
    in.mv = (VkImage)(uintptr_t)(0x1000 + frame);
    in.depth = (VkImage)(uintptr_t)(0x2000 + frame);
    in.mv_view = (VkImageView)(uintptr_t)(0x3000 + frame);
    in.depth_view = (VkImageView)(uintptr_t)(0x4000 + frame);
    in.w = (uint32_t)frame, in.h = (uint32_t)frame + 1;
    in.jx = f, in.jy = -f;
    in.near_ = f, in.far_ = f + 1, in.fov_y = f + 2, in.aspect = f + 3, in.frame_ms = f + 4;
    in.reset = (int)(frame & 1);
    for (int i = 0; i < 128; i++)
        in.cam[i] = f + (float)i;
    // Sixteen values apart per frame, so no two frames share a number: frame 4 fills 64 to 79,
    // frame 5 fills 80 to 95.
    for (int i = 0; i < 16; i++)
        in.m[i] = (double)frame * 16 + i;
    return in;
}

// The fields that differ from frame's publication (0 = a whole one).
int torn(const VkTmpFgInputs& o, uint64_t frame)
{
    VkTmpFgInputs e = inputs_of(frame);
    // Each mismatch adds 1. The frame number is not among the fields compared, so a caller that
    // doubts it must check it separately.
    int bad = (o.mv != e.mv) + (o.depth != e.depth) + (o.mv_view != e.mv_view) + (o.depth_view != e.depth_view) +
              (o.w != e.w) + (o.h != e.h) + (o.jx != e.jx) + (o.jy != e.jy) + (o.near_ != e.near_) +
              (o.far_ != e.far_) + (o.fov_y != e.fov_y) + (o.aspect != e.aspect) + (o.frame_ms != e.frame_ms) +
              (o.reset != e.reset) + (o.depth_fmt != VK_FORMAT_R32_SFLOAT);
    for (int i = 0; i < 128; i++)
        bad += o.cam[i] != e.cam[i];
    for (int i = 0; i < 16; i++)
        bad += o.m[i] != e.m[i];
    return bad;
}

// The slots outlive a test, so they are emptied on both sides of each one, and the seam is cleared
// so that no later publication calls into a finished test.
struct FgSlots : ::testing::Test {
    void SetUp() override { vk_tmp_fg_empty(); }
    void TearDown() override
    {
        vk_tmp_fg_write_seam = nullptr;
        vk_tmp_fg_empty();
    }
};

TEST_F(FgSlots, AReaderGetsTheFramesOwnInputsOrNothing)
{
    // The slot is the frame modulo 3: frame 4 goes to slot 1 and frame 6, below, to slot 0.
    vk_tmp_fg_publish(inputs_of(4));
    // Complete except for the motion image, so the missing image alone explains why frame 6 is
    // refused.
    VkTmpFgInputs none = inputs_of(4);
    none.frame = 6;
    none.mv = VK_NULL_HANDLE;
    vk_tmp_fg_publish(none);
    const struct {
        const char* what;
        uint64_t frame;
        int got;
    } cases[] = {
        {"the published frame", 4, 1},
        {"a frame whose slot (1) holds frame 4", 7, 0},
        {"a frame never published (slot 2 empty)", 5, 0},
        {"a slot without a motion image", 6, 0},
        {"an older frame of slot 1", 1, 0},
    };
    // Frames 1, 4 and 7 share slot 1, so a read must compare the stored frame and not just find
    // the slot filled.
    for (const auto& c : cases) {
        VkTmpFgInputs o{};
        EXPECT_EQ(vk_tmp_fg_inputs(c.frame, &o), c.got) << c.what;
        if (c.got)
            EXPECT_EQ(torn(o, c.frame), 0) << c.what;
    }
    vk_tmp_fg_empty();
    EXPECT_EQ(vk_tmp_fg_inputs(4, nullptr), 0) << "emptied when the upscaler goes off";
    VkTmpPic p{};
    EXPECT_EQ(vk_tmp_fg_hudless(4, &p), 0) << "no picture without the HUD was published";
}

TEST_F(FgSlots, AFrameWithoutItsHudlessPictureIsToldOnlyWhenOneIsMade)
{
    plat_setenv("QELT_TEMPORAL", "dlss");
    plat_setenv("QELT_FRAMEGEN", "2");
    vk_tmp_test_reset();
    vk_tmp_present(1);   // reads the settings
    EXPECT_EQ(vk_tmp_fg_ui_frame(5), 0) << "none was ever published";
    VkTmpPic p{(VkImage)(uintptr_t)0x77, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, 64, 32};
    vk_tmp_fg_publish_hudless(p, 4);
    VkTmpPic got{};
    ASSERT_EQ(vk_tmp_fg_hudless(4, &got), 1);
    EXPECT_EQ(got.img, p.img);
    EXPECT_EQ(got.w, 64u);
    EXPECT_EQ(vk_tmp_fg_ui_frame(4), 0) << "this frame has its picture";
    EXPECT_EQ(vk_tmp_fg_ui_frame(5), 1) << "a frame after it without one";
    const struct {
        const char* what;
        const char* temporal;
        const char* framegen;
    } off[] = {{"no engine asked for", "off", "2"}, {"no frame generation", "dlss", "off"}};
    // Frame 4's picture is still published here, so the 0 comes from the settings, which take
    // effect at the next present.
    for (const auto& c : off) {
        plat_setenv("QELT_TEMPORAL", c.temporal);
        plat_setenv("QELT_FRAMEGEN", c.framegen);
        vk_tmp_present(2);
        EXPECT_EQ(vk_tmp_fg_ui_frame(5), 0) << c.what;
    }
    plat_setenv("QELT_TEMPORAL", nullptr);
    plat_setenv("QELT_FRAMEGEN", nullptr);
    vk_tmp_test_reset();
}

// A read while the slot is half written sees an odd counter four times and
// gives up; the finished publication then reads whole.
uint64_t g_mid_frame = 0;
// Starts at -1, which no read returns, so the 0 expected later also proves that the seam ran.
int g_mid_read = -1;
// Called from inside vk_tmp_fg_publish on the publishing thread, so plain globals are enough to
// pass the frame and the result.
void read_mid_write(void)
{
    VkTmpFgInputs o{};
    g_mid_read = vk_tmp_fg_inputs(g_mid_frame, &o);
}

TEST_F(FgSlots, AReadDuringAPublicationGivesNothing)
{
    vk_tmp_fg_publish(inputs_of(9));
    g_mid_frame = 9;
    // Set after frame 9 is whole, so it fires only while frame 12 overwrites the same slot (9 and
    // 12 are both 0 modulo 3).
    vk_tmp_fg_write_seam = read_mid_write;
    vk_tmp_fg_publish(inputs_of(12));
    vk_tmp_fg_write_seam = nullptr;
    EXPECT_EQ(g_mid_read, 0) << "slot 0 was being written";
    VkTmpFgInputs o{};
    ASSERT_EQ(vk_tmp_fg_inputs(12, &o), 1);
    EXPECT_EQ(torn(o, 12), 0);
}

// The recording thread publishes frame after frame while the present thread
// reads the newest: every read it accepts is one whole publication.
TEST_F(FgSlots, ConcurrentReadsAcceptOnlyWholePublications)
{
    constexpr uint64_t kFrames = 20000;
    std::atomic<uint64_t> latest{0};
    std::atomic<int> done{0};
    std::thread writer([&] {
        for (uint64_t f = 1; f <= kFrames; f++) {
            vk_tmp_fg_publish(inputs_of(f));
            // Stored after the publication, with release, so a reader that loads f finds frame f
            // already published.
            latest.store(f, std::memory_order_release);
        }
        done.store(1);
    });
    uint64_t reads = 0, bad = 0;
    // Ends even if every read during the writing was refused: once done is set, latest is 20000
    // and nothing overwrites that slot, so the next read succeeds.
    while (!done.load() || reads == 0) {
        uint64_t f = latest.load(std::memory_order_acquire);
        if (!f)
            continue;
        VkTmpFgInputs o{};
        // A refused read is no error, because the writer may have moved on three frames; the loop
        // tries again with the newest one.
        if (vk_tmp_fg_inputs(f, &o)) {
            reads++;
            bad += o.frame != f || torn(o, f) != 0;
        }
    }
    writer.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(bad, 0u) << "reads mixing two publications";
}

}  // namespace
