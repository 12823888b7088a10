// The measurement traces: which draws each knob logs, in which frames, and
// that each kind of line stops at its limit for the run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

// Counts matches that do not overlap, moving on by the length of what each time. That text must
// not be empty, or the search would never advance.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// Gives each test a VkExec that is nothing but zeroed memory: no device and no constructor, so a
// test fills in the fields its trace reads and the rest print as zero or null. The reset on both
// sides keeps used-up line limits from passing between tests.
struct Trace : ::testing::Test {
    VkExec* ex = nullptr;
    void SetUp() override
    {
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        vk_tmp_test_reset();
    }
    void TearDown() override
    {
        free(ex);
        vk_tmp_test_reset();
    }
    void pass(VkFormat depth, uint32_t w, uint32_t h)
    {
        ex->pass_depth = depth;
        ex->pass_w = w, ex->pass_h = h;
    }
    // Runs f and returns what it wrote to stderr. Captures cannot nest, so f must not call logged
    // itself.
    template <class F>
    std::string logged(F f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Trace, SceneDrawsAreTracedInTheTwoFramesAskedForWithinTheirLimit)
{
    // A draw is logged in frame N or N + 1 when its pass has a 32-bit float depth format, with or
    // without stencil, and is at least 320 x 180. The rows with 319 and 179 sit one pixel under
    // those bounds.
    const struct {
        const char* what;
        int trace;
        uint64_t frame;
        VkFormat depth;
        uint32_t w, h;
        int lines;
    } cases[] = {
        {"frame N", 40, 40, VK_FORMAT_D32_SFLOAT, 320, 180, 1},
        {"frame N + 1", 40, 41, VK_FORMAT_D32_SFLOAT_S8_UINT, 320, 180, 1},
        {"frame N - 1", 40, 39, VK_FORMAT_D32_SFLOAT, 320, 180, 0},
        {"frame N + 2", 40, 42, VK_FORMAT_D32_SFLOAT, 320, 180, 0},
        {"319 wide", 40, 40, VK_FORMAT_D32_SFLOAT, 319, 180, 0},
        {"179 high", 40, 40, VK_FORMAT_D32_SFLOAT, 320, 179, 0},
        {"D24", 40, 40, VK_FORMAT_D24_UNORM_S8_UINT, 320, 180, 0},
        {"no depth", 40, 40, VK_FORMAT_UNDEFINED, 1280, 720, 0},
        {"tracing off", 0, 0, VK_FORMAT_D32_SFLOAT, 320, 180, 0},
    };
    for (const auto& c : cases) {
        // Each row starts with its limit unused, so a 0 comes from the row's own condition.
        vk_tmp_test_reset();
        VkTmpState& s = vk_tmp_state();
        s.trace = c.trace;
        s.frame = c.frame;
        pass(c.depth, c.w, c.h);
        std::string l = logged([&] { vk_tmp_trace_draw(ex, 0x1234, 0); });
        EXPECT_EQ(count(l, "temporal: draw f"), (size_t)c.lines) << c.what << "\n" << l;
    }

    vk_tmp_test_reset();
    VkTmpState& s = vk_tmp_state();
    // N is 7, so frame 8 is the second and last frame traced.
    s.trace = 7;
    s.frame = 8;
    s.jdepth = (VkImage)(uintptr_t)0xd0;
    pass(VK_FORMAT_D32_SFLOAT, 640, 360);
    ex->depth.image = (VkImage)(uintptr_t)0xd1;
    // The line prints these in hexadecimal, so 2432 appears as 980; an unused slot still takes its
    // place as 0.
    const uint64_t sizes[5] = {0x100, 2432, 0, 0x40, 0x9800};
    for (int b = 0; b < 5; b++)
        ex->ubo[0][b].size = sizes[b];
    ex->ubo[1][0].size = 0x777;   // another stage's: not in the line
    std::string l = logged([&] { vk_tmp_trace_draw(ex, 0xfedcba9876543210ull, 1); });
    EXPECT_NE(l.find("temporal: draw f8 pass 640x360 depth 0xd1 jdepth 0xd0 vs fedcba9876543210 ubo sizes 100 980 0 40 "
                     "9800 jit 1"),
              std::string::npos)
        << l;

    // Both frames share one limit of 300 lines.
    vk_tmp_test_reset();
    // s was taken before the reset and is used after it: the reset clears the one shared state in
    // place, so the reference stays good.
    s.trace = 7;
    s.frame = 7;
    // Frame 7 takes 200 of the 300 lines, which leaves 100 for the 200 draws of frame 8.
    l = logged([&] {
        for (int i = 0; i < 200; i++)
            vk_tmp_trace_draw(ex, 1, 0);
        s.frame = 8;
        for (int i = 0; i < 200; i++)
            vk_tmp_trace_draw(ex, 1, 0);
    });
    EXPECT_EQ(count(l, "temporal: draw f7 "), 200u);
    EXPECT_EQ(count(l, "temporal: draw f8 "), 100u);
}

TEST_F(Trace, AntiAliasingDrawsAreTracedFromTheFrameOnByTheirKeyWithinTheirLimit)
{
    VkTmpState& s = vk_tmp_state();
    // Nine bytes are given but eight are printed, so the 0xff must not show up in the line.
    const uint8_t key[32] = {0x41, 0xce, 0xe8, 0xc6, 0xac, 0x12, 0x80, 0xdf, 0xff};
    pass(VK_FORMAT_UNDEFINED, 1280, 720);
    s.trace = 10;
    s.frame = 9;
    EXPECT_EQ(logged([&] { vk_tmp_trace_aa(ex, key, 5); }), "") << "before frame N";
    // Far past N = 10: unlike the scene draws, this trace has no last frame.
    s.frame = 500;
    std::string l = logged([&] {
        vk_tmp_trace_aa(ex, key, 5);
        vk_tmp_trace_aa(ex, nullptr, 0x138f5b8eb8a6b9e0ull);
    });
    EXPECT_NE(l.find("temporal: trace frame 500 fs-smaa 41cee8c6ac1280df pass 1280x720"), std::string::npos)
        << "the key's first 8 bytes, big-endian: " << l;
    EXPECT_NE(l.find("temporal: trace frame 500 fs-smaa 138f5b8eb8a6b9e0 pass 1280x720"), std::string::npos)
        << "the SPIR-V hash without a key: " << l;
    // Two of the 1500 lines are gone already, so these 1600 calls can add 1498.
    l = logged([&] {
        for (int i = 0; i < 1600; i++)
            vk_tmp_trace_aa(ex, key, 5);
    });
    EXPECT_EQ(count(l, "temporal: trace frame"), 1498u) << "1500 for the run, two taken above";
    s.trace = 0;
    // Gives the lines back first. Otherwise the used-up limit would keep the trace silent and the
    // check on the knob would prove nothing.
    vk_tmp_trace_test_reset();
    EXPECT_EQ(logged([&] { vk_tmp_trace_aa(ex, key, 5); }), "") << "tracing off";
}

TEST_F(Trace, EachNewBlendAndUpscaleSizeIsLoggedOnceUpToSixteen)
{
    VkTmpState& s = vk_tmp_state();
    s.frame = 3;
    // Off: nothing.
    EXPECT_EQ(logged([&] {
                  vk_tmp_trace_blend(ex, 320, 180, 320, 180, 1);
                  vk_tmp_trace_upscale(320, 180, 640, 360);
              }),
              "");
    s.sizes = 1;
    s.up_w = 1280, s.up_h = 720;
    s.split_views = 2;
    std::string l = logged([&] {
        // Two sizes taking turns each count once; an input of another target
        // size is a new pair.
        for (int i = 0; i < 4; i++) {
            // Comparing with just the previous size would log these two again on every turn. Nine
            // calls in all give three lines, one for each distinct pair of input and target size.
            vk_tmp_trace_blend(ex, 320, 180, 320, 180, 1);
            vk_tmp_trace_blend(ex, 640, 360, 640, 360, 0);
        }
        vk_tmp_trace_blend(ex, 320, 180, 640, 360, 0);
    });
    EXPECT_EQ(count(l, "temporal: SMAA blend"), 3u) << l;
    EXPECT_NE(l.find("temporal: SMAA blend 320x180 into 320x180 at frame 3, viewport -1,-1 -1x-1, camera 1, done 0, "
                     "split views 2, game upscale 1280x720"),
              std::string::npos)
        << "no viewport set: " << l;
    // Until has_vp is set the viewport prints as -1, as in the line checked above; from here on
    // the four values of the first viewport are printed.
    ex->has_vp = 1;
    ex->vp[0][0] = 8, ex->vp[0][1] = 4, ex->vp[0][2] = 304, ex->vp[0][3] = 172;
    l = logged([&] {
        // Thirty new sizes, but three lines were used above, so 13 more reach the limit of 16.
        for (uint32_t w = 100; w < 130; w++)
            vk_tmp_trace_blend(ex, w, 90, w, 90, 0);
    });
    EXPECT_EQ(count(l, "temporal: SMAA blend"), 13u) << "16 in all";
    EXPECT_NE(l.find("SMAA blend 100x90 into 100x90 at frame 3, viewport 8,4 304x172"), std::string::npos) << l;

    // The upscale lines have a limit of their own, untouched by the blends: two sizes taking turns
    // give 2 lines and the 30 new ones fill the other 14.
    l = logged([&] {
        for (int i = 0; i < 3; i++) {
            vk_tmp_trace_upscale(320, 180, 640, 360);
            vk_tmp_trace_upscale(160, 90, 640, 360);
        }
        for (uint32_t w = 200; w < 230; w++)
            vk_tmp_trace_upscale(w, 90, 640, 360);
    });
    EXPECT_EQ(count(l, "temporal: the game's upscale "), 16u) << l;
    EXPECT_NE(l.find("temporal: the game's upscale 320x180 -> 640x360 at frame 3 (split views so far 2)"),
              std::string::npos)
        << l;
    EXPECT_EQ(count(l, "upscale 320x180 -> 640x360"), 1u);
}

TEST_F(Trace, HudLessLinesFollowTheirKnobAfterFrame1900)
{
    const struct {
        int hl_trace;   // -1 unset, 0 a word, 1 a number
        uint64_t frame;
        size_t kept, sampled, seen, redo;
    } cases[] = {
        {-1, 5000, 1, 0, 0, 0},    // unset: only the first snapshot line
        {1, 1900, 1, 0, 0, 0},     // not after frame 1900 yet
        {0, 1901, 11, 10, 20, 0},  // set to a word: no redo lines
        {1, 1901, 11, 10, 20, 40},
    };
    for (const auto& c : cases) {
        vk_tmp_test_reset();
        VkTmpState& s = vk_tmp_state();
        s.hl_trace = c.hl_trace;
        std::string l = logged([&] {
            // Sixty rounds go past the highest limit, 40, so each count below is the limit itself.
            // The 11 kept lines are the first snapshot's, which needs no knob, and ten more.
            for (int i = 0; i < 60; i++) {
                vk_tmp_trace_hl_kept(640, 360, c.frame, (VkImage)(uintptr_t)0xe0);
                vk_tmp_trace_hl_seen(c.frame, c.frame);
                // One frame behind on purpose: the seen count below looks for a snapshot of the
                // frame before.
                vk_tmp_trace_hl_seen(c.frame, c.frame - 1);
                vk_tmp_trace_hl_redo(ex, c.frame, (VkImage)(uintptr_t)0xe0, VK_NULL_HANDLE, 640, 360);
            }
        });
        std::string what = "hl_trace " + std::to_string(c.hl_trace) + " frame " + std::to_string(c.frame);
        EXPECT_EQ(count(l, "kept before the HUD (640x360) f" + std::to_string(c.frame) + " dst 0xe0"), c.kept) << what;
        EXPECT_EQ(count(l, "temporal: hl sampled in f" + std::to_string(c.frame)), c.sampled) << what;
        EXPECT_EQ(count(l, "temporal: hl seen in f" + std::to_string(c.frame) + ", snap of f" +
                               std::to_string(c.frame - 1)),
                  c.seen)
            << what;
        // The f straight after "hl " matches the redo lines alone, as the other two kinds go on
        // with "sampled" or "seen".
        EXPECT_EQ(count(l, "temporal: hl f"), c.redo) << what;
    }
    // The redo line describes the pass's first colour target.
    vk_tmp_test_reset();
    vk_tmp_state().hl_trace = 1;
    ex->pass_ncolor = 1;
    VkExecTarget& t = ex->color[0];
    t.image = (VkImage)(uintptr_t)0xa0;
    // VK_FORMAT_B8G8R8A8_UNORM has the value 44, which is the fmt in the expected line. The depth
    // image was never set, so it prints as (nil).
    t.width = 1280, t.height = 720, t.format = VK_FORMAT_B8G8R8A8_UNORM, t.layers = 1, t.samples = 1;
    std::string l = logged(
        [&] { vk_tmp_trace_hl_redo(ex, 2000, (VkImage)(uintptr_t)0xe0, (VkImage)(uintptr_t)0xe1, 640, 360); });
    EXPECT_NE(l.find("temporal: hl f2000 draw into 0xa0 1280x720 fmt 44 ncolor 1 depth (nil) layers 1 samples 1 is3d 0 "
                     "blocks 0 level 0 (dst 0xe0, src 0xe1, snap 640x360)"),
              std::string::npos)
        << l;
}

}  // namespace
