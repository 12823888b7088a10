// The temporal upscaler's rules without a device: the jitter sequence and its
// period, the split-screen test, the quality table, the preset letters, the
// published sizes and the engine chosen when no engine library is present.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/exec/vk_tmp_knobs.h"
#include "platform/platform.h"

namespace {

// Every variable a test here sets must be in this list, or its value would leak into the next
// test. Clearing them first also keeps the caller's own environment out of the results.
const char* const kKeys[] = {"QELT_TEMPORAL",       "QELT_TEMPORAL_QUALITY", "QELT_TEMPORAL_SHARPNESS",
                             "QELT_CAS",            "QELT_CAS_SHARPNESS",    "QELT_TEMPORAL_KART",
                             "QELT_TEMPORAL_DEBUG", "QELT_TEMPORAL_JSIGN",   "QELT_DLSS_PRESET",
                             "QELT_TEMPORAL_RETARGET", "QELT_FRAMEGEN",      "QELT_FG_ENGINE"};

// Runs each test with all the listed settings unset and the upscaler's shared state reset. The
// variables are cleared before the reset, so nothing set by an earlier test is there to be read
// afterwards.
class Temporal : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* k : kKeys)
            plat_setenv(k, nullptr);
        vk_tmp_test_reset();
    }
    void TearDown() override
    {
        for (const char* k : kKeys)
            plat_setenv(k, nullptr);
        vk_tmp_test_reset();
    }
};

// Halton by hand: base 2 gives 1/2, 1/4, 3/4, 1/8, 5/8, 3/8, 7/8, 1/16;
// base 3 gives 1/3, 2/3, 1/9, 4/9, 7/9, 2/9, 5/9, 8/9.
TEST_F(Temporal, JitterFollowsHaltonTwoThreeCentredOnThePixel)
{
    const double b2[] = {1 / 2., 1 / 4., 3 / 4., 1 / 8., 5 / 8., 3 / 8., 7 / 8., 1 / 16.};
    const double b3[] = {1 / 3., 2 / 3., 1 / 9., 4 / 9., 7 / 9., 2 / 9., 5 / 9., 8 / 9.};
    // The index starts at 1, since Halton's element 0 is 0 in both bases and would put the sample
    // in the pixel's corner.
    for (uint32_t i = 1; i <= 8; i++) {
        float jx, jy;
        vk_tmp_jitter_of(i, &jx, &jy);
        EXPECT_NEAR(jx, b2[i - 1] - 0.5, 1e-6) << "index " << i;
        EXPECT_NEAR(jy, b3[i - 1] - 0.5, 1e-6) << "index " << i;
    }
    float jx, jy;
    // Index 1 worked out: 1/2 - 1/2 = 0 across and 1/3 - 1/2 = -1/6 down.
    vk_tmp_jitter_of(1, &jx, &jy);
    EXPECT_FLOAT_EQ(jx, 0.0f);
    EXPECT_NEAR(jy, -1.0 / 6.0, 1e-6);
}

TEST_F(Temporal, JitterPeriodGrowsWithTheSquareOfTheUpscaleWithinEightAndSixtyFour)
{
    // The count is 8 times the squared ratio of output to render width, rounded up and held
    // between 8 and 64. For 1280 to 1920 that is 8 x 1.5 x 1.5 = 18; for 1920 to 1280 it is about
    // 3.6, raised to 8.
    const struct {
        uint32_t r, o, phases;
    } cases[] = {
        {0, 0, 8},        // nothing upscaled yet: ratio 1
        {0, 1920, 8},     // no render width: ratio 1
        {1280, 1280, 8},  // native
        {1280, 1920, 18}, // 8 x 2.25
        {320, 640, 32},   // 8 x 4
        {1000, 1001, 9},  // ceil(8.016)
        {320, 1280, 64},  // 8 x 16, capped
        {1920, 1280, 8},  // downscale: at least 8
    };
    for (const auto& c : cases)
        EXPECT_EQ(vk_tmp_jitter_phases(c.r, c.o), c.phases) << c.r << " -> " << c.o;
}

// With no DLSS feature the sequence repeats every 8 presents, from index 1.
TEST_F(Temporal, PresentsAdvanceTheJitterOnlyWhileAnUpscaleRunsAndRepeatEveryEight)
{
    VkTmpState& s = vk_tmp_state();
    vk_tmp_present(0);
    EXPECT_EQ(s.jidx, 0u) << "no engine and no upscale: the jitter stays";
    std::vector<uint32_t> seen;
    for (int f = 1; f <= 10; f++) {
        // Marks an upscale as run in this frame. It has to be set again before every present,
        // because the present clears it.
        s.done.store(1);
        s.jw = 1280;
        vk_tmp_present((uint64_t)f);
        seen.push_back(s.jidx);
    }
    // After index 8 the sequence goes back to 1, not 0, so the tenth present ends on index 2.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2}));
    // Index 2 centred on the pixel: 1/4 - 1/2 = -1/4 and 2/3 - 1/2 = 1/6.
    EXPECT_FLOAT_EQ(s.jx, -0.25f);
    EXPECT_NEAR(s.jy, 1.0 / 6.0, 1e-6);
    EXPECT_EQ(s.frame.load(), 11u) << "the frame is the present number + 1";
    EXPECT_EQ(s.done.load(), 0) << "done is per frame";
}

TEST_F(Temporal, AFrameWithoutAnUpscaleStopsTheJitterAndResetsTheHistory)
{
    VkTmpState& s = vk_tmp_state();
    s.done.store(1);
    s.reset = 0;
    // A made-up handle that is only compared. It shows whether the present keeps the jittered
    // depth image or clears it.
    s.jdepth = (VkImage)(uintptr_t)0x1234;
    vk_tmp_present(1);
    EXPECT_EQ(s.jdepth.load(), (VkImage)(uintptr_t)0x1234) << "upscaled: the next frame is jittered";
    EXPECT_EQ(s.reset.load(), 0);
    s.engine.store(VK_TMP_DLSS);   // as if DLSS ran and then missed a frame
    // Marks the current settings as already seen, so the present has no settings change to act on
    // and the engine stored by hand stands.
    s.cfg_seen = vk_tmp_knobs().version;
    // The present before this one cleared done and nothing set it again, so this counts as a frame
    // without an upscale.
    vk_tmp_present(2);
    EXPECT_EQ(s.jdepth.load(), VK_NULL_HANDLE) << "no upscale: the next frame is not jittered";
    EXPECT_EQ(s.reset.load(), 1) << "a frame without an upscale resets the history";
}

// p = 667 of a 1280 x 720 output: the view is round(667 x 640 / 1000) = 427 by
// round(667 x 360 / 1000) = 240, within 8 pixels.
TEST_F(Temporal, SplitScreenHoldsForAViewOfTheQuadrantsRenderSize)
{
    // The rows at 667 step over the edge of the tolerance: 419 and 435 are 8 away from 427 and
    // hold, while 418 is 9 away and 249 is 9 away from 240, so both fail. 854 x 480 is the render
    // size of the whole output, not of a quadrant. At 0 and at 1000 per mille the test fails, even
    // for an exact 640 x 360.
    const struct {
        int p;
        uint32_t iw, ih, ow, oh;
        int holds;
    } cases[] = {
        {667, 427, 240, 1280, 720, 1}, {667, 419, 232, 1280, 720, 1}, {667, 435, 248, 1280, 720, 1},
        {667, 418, 240, 1280, 720, 0}, {667, 427, 249, 1280, 720, 0}, {667, 854, 480, 1280, 720, 0},
        {500, 320, 180, 1280, 720, 1}, {1000, 640, 360, 1280, 720, 0}, {0, 427, 240, 1280, 720, 0},
        {1000, 639, 359, 1280, 720, 0},
    };
    for (const auto& c : cases) {
        // The output size goes in whole and comes back halved when the test holds, 1280 x 720
        // becoming 640 x 360. Copies are passed so that the table row keeps the original to
        // compare with.
        uint32_t ow = c.ow, oh = c.oh;
        int got = vk_tmp_split_target(c.p, c.iw, c.ih, &ow, &oh);
        EXPECT_EQ(got, c.holds) << c.p << ": " << c.iw << "x" << c.ih;
        if (got) {
            EXPECT_EQ(ow, c.ow / 2);
            EXPECT_EQ(oh, c.oh / 2);
        } else {
            EXPECT_EQ(ow, c.ow) << "the output stays when the test fails";
        }
    }
}

TEST_F(Temporal, QualityNamesAndPresetLettersParseAsTheTablesSay)
{
    // Names match by exact case: "Native" is unknown and gets 667, the same as an empty or null
    // name.
    const struct {
        const char* name;
        int permille;
    } q[] = {{"native", 1000}, {"quality", 667}, {"balanced", 580}, {"performance", 500},
             {"ultra", 333},   {"Native", 667},  {"", 667},         {nullptr, 667}};
    for (const auto& c : q)
        EXPECT_EQ(vk_tmp_quality_permille(c.name), c.permille) << (c.name ? c.name : "(null)");
    // A single letter in either case gives its place in the alphabet, k being 11 and z 26.
    // Anything longer, empty, null or not a letter gives 0, which stands for no preset chosen.
    const struct {
        const char* v;
        int preset;
    } p[] = {{"k", 11}, {"K", 11}, {"j", 10}, {"m", 13}, {"a", 1},       {"Z", 26},
             {"kk", 0}, {"", 0},   {"1", 0},  {"-", 0},  {"default", 0}, {nullptr, 0}};
    for (const auto& c : p)
        EXPECT_EQ(vk_tmp_preset_of(c.v), c.preset) << (c.v ? c.v : "(null)");
}

// Each row changes one variable and reads the knobs straight after, with no present or reset
// between, so vk_tmp_knobs itself has to notice the change.
TEST_F(Temporal, SettingsReadAgainWhenTheyChange)
{
    const struct {
        const char* key;
        const char* value;
        // A lambda without captures converts to this plain function pointer, and returning float
        // lets whole-number and fractional knobs share one table. The JSIGN rows pack two signs
        // into one number: -9 is x flipped and y kept (-10 + 1), 9 is x kept and y flipped (10 -
        // 1), and -11 is both flipped.
        float (*field)(const VkTmpKnobs&);
        float want;
    } cases[] = {
        {"QELT_TEMPORAL_JSIGN", nullptr, [](const VkTmpKnobs& k) { return k.jsign[0] * 10 + k.jsign[1]; }, 11},
        {"QELT_TEMPORAL_JSIGN", "-", [](const VkTmpKnobs& k) { return k.jsign[0] * 10 + k.jsign[1]; }, -9},
        {"QELT_TEMPORAL_JSIGN", "x-y", [](const VkTmpKnobs& k) { return k.jsign[0] * 10 + k.jsign[1]; }, 9},
        {"QELT_TEMPORAL_JSIGN", "-x-y", [](const VkTmpKnobs& k) { return k.jsign[0] * 10 + k.jsign[1]; }, -11},
        {"QELT_CAS", nullptr, [](const VkTmpKnobs& k) { return k.cas; }, -1},
        {"QELT_CAS", "on", [](const VkTmpKnobs& k) { return k.cas; }, 0.5f},
        {"QELT_CAS", "On", [](const VkTmpKnobs& k) { return k.cas; }, -1},
        {"QELT_TEMPORAL_SHARPNESS", nullptr, [](const VkTmpKnobs& k) { return k.sharp; }, 0.2f},
        {"QELT_TEMPORAL_SHARPNESS", "75", [](const VkTmpKnobs& k) { return k.sharp; }, 0.75f},
        {"QELT_TEMPORAL_DEBUG", "mv", [](const VkTmpKnobs& k) { return (float)k.debug; }, 1},
        {"QELT_TEMPORAL_DEBUG", "depth", [](const VkTmpKnobs& k) { return (float)k.debug; }, 2},
        {"QELT_TEMPORAL_DEBUG", "nojitter", [](const VkTmpKnobs& k) { return (float)k.debug; }, 3},
        {"QELT_TEMPORAL_DEBUG", "MV", [](const VkTmpKnobs& k) { return (float)k.debug; }, 0},
        {"QELT_TEMPORAL_KART", nullptr, [](const VkTmpKnobs& k) { return (float)k.kart; }, 1},
        {"QELT_TEMPORAL_KART", "0", [](const VkTmpKnobs& k) { return (float)k.kart; }, 0},
        {"QELT_TEMPORAL_RETARGET", "0", [](const VkTmpKnobs& k) { return (float)k.retarget_off; }, 1},
        {"QELT_TEMPORAL_RETARGET", "00", [](const VkTmpKnobs& k) { return (float)k.retarget_off; }, 0},
        {"QELT_FRAMEGEN", nullptr, [](const VkTmpKnobs& k) { return (float)k.framegen; }, 0},
        {"QELT_FRAMEGEN", "2", [](const VkTmpKnobs& k) { return (float)k.framegen; }, 1},
        {"QELT_TEMPORAL", nullptr, [](const VkTmpKnobs& k) { return (float)k.asked; }, VK_TMP_FSR3},
        {"QELT_TEMPORAL", "dlss", [](const VkTmpKnobs& k) { return (float)k.asked; }, VK_TMP_DLSS},
        {"QELT_TEMPORAL", "fsr5", [](const VkTmpKnobs& k) { return (float)k.asked; }, VK_TMP_OFF},
    };
    for (const auto& c : cases) {
        plat_setenv(c.key, c.value);
        // The strength comes from a second variable, so 50 becomes 0.5 when QELT_CAS is exactly
        // "on". It is set for the other QELT_CAS rows too, to show that a strength alone does not
        // turn the sharpening on: they still read -1.
        if (strcmp(c.key, "QELT_CAS") == 0)
            plat_setenv("QELT_CAS_SHARPNESS", "50");
        EXPECT_FLOAT_EQ(c.field(vk_tmp_knobs()), c.want) << c.key << "=" << (c.value ? c.value : "(unset)");
        // Unset again so that the next row starts from the default.
        plat_setenv(c.key, nullptr);
    }
}

TEST_F(Temporal, ScenePermilleIsZeroWithoutAnEngineSetting)
{
    // An unknown quality name gives 667, but with both variables unset the scene is at 1000, so an
    // unset quality does not go the way of an unknown one. "off" and "none" both give 0 whatever
    // the quality says.
    const struct {
        const char* temporal;
        const char* quality;
        int permille;
    } cases[] = {{"off", "quality", 0},         {"dlss", "performance", 500}, {"fsr4", "ultra", 333},
                 {nullptr, nullptr, 1000},      {"fsr3", "odd", 667},          {"none", "native", 0}};
    for (const auto& c : cases) {
        plat_setenv("QELT_TEMPORAL", c.temporal);
        plat_setenv("QELT_TEMPORAL_QUALITY", c.quality);
        EXPECT_EQ(vk_tmp_scene_permille(), c.permille) << (c.temporal ? c.temporal : "(unset)");
    }
}

// No engine library exists in this test: every engine asked for leaves the
// game's own upscaling. The menu says not available, except for DLSS, whose
// NGX core is only loaded when DLSS is asked for at start: after a restart.
TEST_F(Temporal, WithoutEngineLibrariesNoEngineRunsAndTheMenuSaysUnavailable)
{
    // The menu values are 0 for nothing to report, 1 for after a restart and 2 for not available.
    // The unset row gives 2 because an unset QELT_TEMPORAL asks for FSR3.
    const struct {
        const char* temporal;
        int menu;
    } cases[] = {{"dlss", 1}, {"fsr3", 2}, {"fsr4", 2}, {"off", 0}, {nullptr, 2}};
    for (const auto& c : cases) {
        plat_setenv("QELT_TEMPORAL", c.temporal);
        // The present is what takes up the changed setting and chooses the engine, so it must come
        // before the state is read.
        vk_tmp_present(1);
        EXPECT_EQ(vk_tmp_state().engine.load(), VK_TMP_OFF) << (c.temporal ? c.temporal : "(unset)");
        EXPECT_EQ(vk_tmp_menu_state("QELT_TEMPORAL"), c.menu) << (c.temporal ? c.temporal : "(unset)");
        EXPECT_EQ(vk_tmp_in_order(), 0);
    }
}

TEST_F(Temporal, PublishedSizesReadBackWithThePresetLetterWhileFresh)
{
    int w, h, ow, oh, dflt;
    char preset;
    EXPECT_EQ(vk_tmp_upscale_sizes(&w, &h, &ow, &oh, &preset, &dflt), 0) << "nothing published";
    const struct {
        // Preset 0 means none was chosen: the letter then follows the quality (0 gives M, 3 gives
        // L, 2 gives K) and dflt is 1. An explicit preset 10 gives J with dflt 0, and the FSR
        // engines have no letter at all.
        int engine, preset, quality;
        char letter;
        int dflt;
    } cases[] = {
        {VK_TMP_DLSS, 0, 0, 'M', 1},  {VK_TMP_DLSS, 0, 3, 'L', 1},  {VK_TMP_DLSS, 0, 2, 'K', 1},
        {VK_TMP_DLSS, 10, 2, 'J', 0}, {VK_TMP_FSR3, 0, 2, '\0', 0}, {VK_TMP_FSR4, 0, 2, '\0', 0},
    };
    for (const auto& c : cases) {
        // Four different sizes, with 65535 filling sixteen bits next to a 1, so a value cut short
        // or spilling into its neighbour would show.
        vk_tmp_publish(c.engine, 1281, 721, 65535, 1, vk_tmp_published_preset(c.preset, c.quality));
        EXPECT_EQ(vk_tmp_upscale_sizes(&w, &h, &ow, &oh, &preset, &dflt), c.engine);
        EXPECT_EQ(w, 1281);
        EXPECT_EQ(h, 721);
        EXPECT_EQ(ow, 65535);
        EXPECT_EQ(oh, 1);
        EXPECT_EQ(preset, c.letter) << c.engine << " q" << c.quality;
        EXPECT_EQ(dflt, c.dflt) << c.engine << " q" << c.quality;
    }
    // Every output may be null; the engine, here that of the table's last row, is still returned.
    EXPECT_EQ(vk_tmp_upscale_sizes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VK_TMP_FSR4);
    // Moves the time of publication 600 ms into the past instead of sleeping, which is over the
    // 500 ms for which the sizes count as fresh.
    vk_tmp_state().up_ns.store(plat_now_ns() - 600000000ull);
    EXPECT_EQ(vk_tmp_upscale_sizes(&w, &h, &ow, &oh, &preset, &dflt), 0) << "older than 500 ms";
}

// The DLSS feature's maximum render size (ceil of the game's output at the
// scene per-mille, capped by the output) and its quality from the ratio.
TEST_F(Temporal, DlssFeatureSizeAndQualityFollowTheRenderRatio)
{
    // At 580 the result is ceil(1113.6) x ceil(626.4) = 1114 x 627, larger than the 1100 x 620 in
    // use, because it is a maximum and not the current size. With a per-mille of 0 the current
    // size is taken as it is.
    const struct {
        int p;
        uint32_t w, h, sw, sh, ow, oh;
        uint32_t mw, mh;
        int quality;
    } cases[] = {
        {667, 1280, 720, 1920, 1080, 1920, 1080, 1281, 721, 2},   // ceil(1280.64), ceil(720.36)
        {0, 1824, 1026, 1920, 1080, 1920, 1080, 1824, 1026, 5},   // r = 0.95: DLAA
        {1000, 1280, 720, 1920, 1080, 1920, 1080, 1280, 720, 2},  // the per-mille would reach DLAA: kept
        {500, 960, 540, 1920, 1080, 1920, 1080, 960, 540, 0},
        {333, 640, 360, 1920, 1080, 1920, 1080, 640, 360, 3},     // ceil(639.36) = 640
        {580, 1100, 620, 1920, 1080, 1920, 1080, 1114, 627, 1},
        {667, 2000, 1200, 1920, 1080, 1920, 1080, 1920, 1080, 5}, // capped by the output
    };
    for (const auto& c : cases) {
        uint32_t mw, mh;
        vk_tmp_dlss_max_size(c.p, c.w, c.h, c.sw, c.sh, c.ow, c.oh, &mw, &mh);
        EXPECT_EQ(mw, c.mw) << c.p << " " << c.w;
        EXPECT_EQ(mh, c.mh) << c.p << " " << c.w;
        // The quality comes from the maximum width found above, not from the current one: 1114 /
        // 1920 is 0.58 and gives 1, 640 / 1920 is 0.333 and gives 3, and 1920 / 1920 gives 5.
        EXPECT_EQ(vk_tmp_dlss_quality(mw, c.ow), c.quality) << c.p << " " << c.w;
    }
}

}  // namespace
