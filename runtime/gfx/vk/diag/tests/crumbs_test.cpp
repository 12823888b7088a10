// GPU breadcrumbs without a device: marks fill the ring (nothing recorded),
// their descriptions, the marker report over marker words set by hand, the
// knob modes, the id sequence and the checkpoint report over a fabricated
// read-back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gfx/vk/diag/vk_diag.h"

namespace {

// Makes marks through the public calls and compares the text given for an id, or the text a report
// prints. The fixture sets the id sequence to 0 and selects a mode before each test, so the first
// mark gets id 1 and later ids can be worked out by counting. Tests that need another start or
// mode set it again themselves. The two command buffers are made-up handles that must not be
// passed to Vulkan; they only need to be non-null and different.
const VkCommandBuffer CB = (VkCommandBuffer)(uintptr_t)0x10;
const VkCommandBuffer CB2 = (VkCommandBuffer)(uintptr_t)0x20;

// vk_crumbs_describe writes into the caller's array, which is copied into the returned string
// before it goes out of scope.
std::string describe(uint32_t id)
{
    char t[256];
    vk_crumbs_describe(id, t);
    return t;
}

// Runs f with stderr captured. Captures do not nest in gtest, so f must not start one itself.
template <class F>
std::string logged(F f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Byte i is 0xa0 + i, so 32 bytes run from a0 to bf, the hex text the dispatch is expected to
// show.
uint8_t key_of(int i) { return (uint8_t)(0xa0 + i); }

class Crumbs : public testing::Test {
  protected:
    void SetUp() override
    {
        vk_crumbs_test_seq(0);
        // The second argument turns draw marks on; the third selects checkpoints, read back
        // through the fourth. Here draws are marked and checkpoints are not used.
        vk_crumbs_test_mode(1, 1, 0, nullptr);
    }
    void TearDown() override { vk_crumbs_release(); }
};

TEST_F(Crumbs, MarksAreDescribedByKind)
{
    uint8_t cs[32], vs[32], fs[32];
    for (int i = 0; i < 32; i++) {
        cs[i] = key_of(i);
        vs[i] = (uint8_t)i;
        // The keys differ from the first byte on, so swapped stages would show. Draws print only
        // eight bytes of a key: 00 to 07 for vs, f0 to f7 for fs.
        fs[i] = (uint8_t)(0xf0 | (i & 15));
    }
    const VkFormat colours[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT};
    // The second argument is the kind: 0 a render pass, 1 a dispatch, 2 an upload batch. The
    // numbers after it are read by kind: a size and layers, group counts, or the batch number.
    const uint32_t pass = vk_crumb_begin(CB, 0, 1920, 1080, 1, 2, colours, VK_FORMAT_D32_SFLOAT);
    const uint32_t bare = vk_crumb_begin(CB, 0, 64, 48, 2, 0, nullptr, VK_FORMAT_UNDEFINED);
    const uint32_t disp = vk_crumb_begin(CB, 1, 40, 23, 1, 0, nullptr, VK_FORMAT_UNDEFINED);
    // The shader key is added afterwards to the mark with this id; the next dispatch gets none and
    // is described with "cs ?".
    vk_crumb_cs(disp, cs);
    // Group counts of 0x0x0 are described as an indirect dispatch.
    const uint32_t ind = vk_crumb_begin(CB, 1, 0, 0, 0, 0, nullptr, VK_FORMAT_UNDEFINED);
    const uint32_t up = vk_crumb_begin(CB, 2, 17, 0, 0, 0, nullptr, VK_FORMAT_UNDEFINED);
    const uint32_t op = vk_crumb_op(CB, "colour clear", 320, 180);
    vk_crumb_draw(CB, vs, fs, 6);
    // vk_crumb_draw's id is not taken from the call but counted on from op: 6 + 1 = 7.
    const uint32_t draw = op + 1;
    // This count is described as an indirect draw, and as no arguments are noted after it the text
    // says "no note".
    vk_crumb_draw(CB, vs, nullptr, 0x7fffffff);
    const uint32_t draw_nofs = op + 2;
    vk_crumb_draw(CB, vs, fs, 0);
    // Makes no mark of its own but adds the argument address, count address and limit to the draw
    // just marked, so it must directly follow that draw.
    vk_crumb_draw_ind(0x1230000, 0x4560000, 8);
    const uint32_t draw_ind = op + 3;
    EXPECT_EQ(pass, 1u);

    const std::string hx(
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    struct Case {
        uint32_t id;
        std::string want;
    };
    // Formats are printed as their VkFormat numbers: R8G8B8A8_UNORM is 37, R16G16B16A16_SFLOAT 97
    // and D32_SFLOAT 126.
    const Case cases[] = {
        {0, "nothing yet"},
        {pass, "1, render pass in frame 0: 1920x1080, 1 layers, colour formats 37,97, depth format 126"},
        {bare, "2, render pass in frame 0: 64x48, 2 layers, colour formats none, depth format 0"},
        {disp, "3, dispatch in frame 0: 40x23x1 groups, cs " + hx},
        {ind, "4, dispatch in frame 0: 0x0x0 groups (indirect), cs ?"},
        {up, "5, upload batch 17 in frame 0"},
        {op, "6, colour clear in frame 0: 320x180"},
        {draw, "7, draw in frame 0: vs 0001020304050607 fs f0f1f2f3f4f5f6f7, 6 vertices"},
        {draw_nofs, "8, draw in frame 0: vs 0001020304050607 fs none, 2147483647 vertices (indirect, no note)"},
        {draw_ind, "9, draw in frame 0: vs 0001020304050607 fs f0f1f2f3f4f5f6f7, indirect, arguments at 0x1230000, "
                   "count at 0x4560000, at most 8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(c.id), c.want) << c.id;
}

TEST_F(Crumbs, AMarkWhoseSlotWasTakenSaysSo)
{
    const uint32_t first = vk_crumb_op(CB, "barrier", 0, 0);
    // These marks take ids 2 to 4097. By then the slot of id 1 has been used again, and the old id
    // must be reported as lost, not described with the newer mark's text.
    for (int i = 0; i < 4096; i++)
        vk_crumb_op(CB, "barrier", 0, 0);
    EXPECT_EQ(describe(first), "1 (no record: a later mark took its slot)");
    EXPECT_EQ(describe(first + 4096), "4097, barrier in frame 0: 0x0");
}

TEST_F(Crumbs, IdsSkipZeroAndModesGateMarks)
{
    // The next id is 0xffffffff. The one after would wrap to 0, which means "no mark", so the
    // sequence goes on at 1.
    vk_crumbs_test_seq(0xfffffffeu);
    EXPECT_EQ(vk_crumb_op(CB, "barrier", 0, 0), 0xffffffffu);
    EXPECT_EQ(vk_crumb_op(CB, "barrier", 0, 0), 1u);
    EXPECT_EQ(vk_crumb_op(nullptr, "barrier", 0, 0), 0u) << "no command buffer, no mark";
    // Off; "ab" (B blocks only: without QELT_AB never B); "ba" (A blocks).
    unsetenv("QELT_AB");
    struct Case {
        int mode;
        bool marks;
    };
    for (const Case& c : {Case{0, false}, Case{2, false}, Case{3, true}}) {
        vk_crumbs_test_mode(c.mode, 0, 0, nullptr);
        // Only whether an id came back matters: a mark the mode holds back returns 0, as one
        // without a command buffer does.
        EXPECT_EQ(vk_crumb_begin(CB, 0, 1, 1, 1, 0, nullptr, VK_FORMAT_UNDEFINED) != 0, c.marks) << c.mode;
    }
}

// The draw chain is per thread and per command buffer: a draw in another
// command buffer does not take the open mark's indirect arguments away.
TEST_F(Crumbs, DrawMarksAreOnlyMadeWhenAsked)
{
    uint8_t vs[32] = {};
    vk_crumbs_test_mode(1, 0, 0, nullptr);
    vk_crumb_draw(CB, vs, nullptr, 3);
    EXPECT_EQ(vk_crumb_op(CB, "barrier", 0, 0), 1u) << "no draw mark took an id";
    vk_crumbs_test_mode(1, 1, 0, nullptr);
    // Gets id 2, after the barrier's 1. The next call names no command buffer, so its arguments go
    // to this latest draw although the barrier was made in CB.
    vk_crumb_draw(CB2, vs, nullptr, 3);
    vk_crumb_draw_ind(0x99, 0, 2);
    EXPECT_NE(describe(2).find("indirect, arguments at 0x99"), std::string::npos) << describe(2);
}

// Sets the marker words and reports a hang from them. a and b belong to the upload batches; c is
// the last started and d the last finished pass or dispatch.
std::string report(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    vk_crumbs_test_words(a, b, c, d);
    return logged([] { vk_crumbs_report_hang(); });
}

TEST_F(Crumbs, TheMarkerReportNamesTheMarksBetweenFinishedAndStarted)
{
    // The 20 marks below take ids 101 to 120, and mark 120 is the one with 20x1x1 groups.
    vk_crumbs_test_seq(100);
    for (int i = 0; i < 20; i++)
        vk_crumb_begin(CB, 1, (uint32_t)i + 1, 1, 1, 0, nullptr, VK_FORMAT_UNDEFINED);
    {
        // Started 120 and finished 117 leave 118 and 119 strictly between; the two ends have lines
        // of their own.
        const std::string log = report(0, 0, 120, 117);
        EXPECT_NE(log.find("vk: GPU breadcrumbs (120 marks made): the hang lies after the last finished mark and up "
                           "to the last started\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("vk:   upload batches: last started nothing yet\n"), std::string::npos) << log;
        EXPECT_NE(log.find("vk:   replay passes and dispatches: last started 120, dispatch in frame 0: 20x1x1 groups, "
                           "cs ?\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("vk:   replay passes and dispatches: last finished 117, dispatch"), std::string::npos);
        EXPECT_NE(log.find("vk:     between: 118, dispatch"), std::string::npos) << log;
        EXPECT_NE(log.find("vk:     between: 119, dispatch"), std::string::npos) << log;
        EXPECT_EQ(log.find("between: 117"), std::string::npos) << log;
        EXPECT_EQ(log.find("between: 120"), std::string::npos) << log;
        EXPECT_EQ(log.find("queue work without marks"), std::string::npos) << log;
    }
    {
        // With no finished mark there is no lower end to list from, so the marks between are left
        // out.
        const std::string log = report(0, 0, 120, 0);
        EXPECT_EQ(log.find("between:"), std::string::npos) << "finished 0: " << log;
    }
    {
        // Each pair is equal, so all started work has finished. Mark 120 was made but never
        // started, and that does not change the verdict.
        const std::string log = report(105, 105, 119, 119);
        EXPECT_NE(log.find("vk:   every marked upload batch, pass and dispatch had finished: the hang is in queue "
                           "work without marks (sparse binds, prologues, presents)\n"),
                  std::string::npos)
            << log;
    }
    // Here the words are equal too, but 0 means nothing has started, so the report must not claim
    // that marked work finished.
    EXPECT_EQ(report(0, 0, 0, 0).find("queue work"), std::string::npos);
}

// Gives checkpoint i and sets the count to 2. The marker pointer carries twice the mark's id, plus
// 1 for its end: 4 is the start of mark 2, and 3 = 2 x 1 + 1 is the end of mark 1.
VkCheckpointDataNV fab(uint32_t i, uint32_t* n)
{
    *n = 2;
    static const VkPipelineStageFlagBits st[2] = {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
    // Mark 2 started at the top, mark 1 finished at the bottom.
    return VkCheckpointDataNV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, st[i & 1],
                              (void*)(uintptr_t)(i == 0 ? 4 : 3)};
}

TEST_F(Crumbs, CheckpointsAreReportedOnceAfterALossAndNotAtAHang)
{
    vk_crumbs_test_mode(1, 0, 1, fab);
    // The order matters: the barrier gets id 1 and the pass id 2, the ids that fab's markers name.
    vk_crumb_op(CB, "barrier", 0, 0);
    vk_crumb_begin(CB, 0, 8, 8, 1, 0, nullptr, VK_FORMAT_UNDEFINED);
    EXPECT_EQ(logged([] { vk_crumbs_report_hang(); }),
              "[host] vk: GPU breadcrumbs are NVIDIA checkpoints here: readable only after a device loss\n");
    // The hang report before it must not use up the single full report. The stages are printed as
    // their flag values, 0x1 for the top of the pipe and 0x2000 for the bottom.
    const std::string log = logged([] { vk_crumbs_report(); });
    EXPECT_EQ(log,
              "[host] vk: GPU breadcrumbs (2 marks made, NVIDIA checkpoints): 2 stages reported\n"
              "[host] vk:   stage 0x1 last ran the start of mark 2, render pass in frame 0: 8x8, 1 layers, colour "
              "formats none, depth format 0\n"
              "[host] vk:   stage 0x2000 last ran the end of mark 1, barrier in frame 0: 0x0\n");
    EXPECT_EQ(logged([] { vk_crumbs_report(); }), "") << "once per process";
}

}  // namespace
