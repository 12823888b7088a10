// HDR output: the figures from the window's white level and headroom, the
// format pick from fabricated format lists and window facts, what the game is
// told (overrides, the fake knob), the headroom and the HDR10 to sRGB
// conversion of shots.
#include <vulkan/vulkan.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_hdr_int.h"
#include "run.h"

namespace {

// The expected figures follow from units of 80 nits: 2.5 gives 2.5 * 80 = 200 nits of paper white,
// and a headroom of 4 above that gives 200 * 4 = 800 nits of peak. Without a white level, paper
// white falls back to 203 and the headroom is ignored too. In the last row the fallback peak of
// 1000 lies under a paper white of 20 * 80 = 1600, so it is raised to 1600.
TEST(HdrFigures, PaperWhiteAndPeakFromTheWindowsWhiteLevelAndHeadroom)
{
    struct Case {
        float sdr_white, headroom;
        uint32_t peak, white;
    } cases[] = {
        {2.5f, 4.0f, 800, 200},
        {2.5f, 1.0f, 1000, 200},     // no headroom above 1: 1000 nits
        {2.5f, 0.5f, 1000, 200},
        {0.0f, 4.0f, 1000, 203},     // no white level
        {50.0f, 4.0f, 10000, 4000},  // 16000 nits capped
        {20.0f, 0.0f, 1600, 1600},   // the peak never below paper white
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sdr_white << " / " << c.headroom);
        // Zero is no row's expected value, so a figure left unwritten fails the comparison.
        uint32_t peak = 0, white = 0;
        hdr_figures(c.sdr_white, c.headroom, &peak, &white);
        EXPECT_EQ(peak, c.peak);
        EXPECT_EQ(white, c.white);
    }
}

VkSurfaceFormatKHR F(VkFormat f, VkColorSpaceKHR cs)
{
    VkSurfaceFormatKHR s{};
    s.format = f;
    s.colorSpace = cs;
    return s;
}

// A match needs both a 10-bit packed format and the ST 2084 colour space; either one alone finds
// nothing. Between two matches the format decides, not the place in the list.
TEST(HdrFormat, Hdr10InA2b10g10r10BeforeA2r10g10b10)
{
    const VkColorSpaceKHR pq = VK_COLOR_SPACE_HDR10_ST2084_EXT, srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    struct Case {
        const char* what;
        std::vector<VkSurfaceFormatKHR> fmts;
        int found;
        VkFormat want;
    } cases[] = {
        {"lavapipe's SDR list", {F(VK_FORMAT_B8G8R8A8_SRGB, srgb), F(VK_FORMAT_B8G8R8A8_UNORM, srgb)}, 0,
         VK_FORMAT_UNDEFINED},
        {"A2R only", {F(VK_FORMAT_B8G8R8A8_UNORM, srgb), F(VK_FORMAT_A2R10G10B10_UNORM_PACK32, pq)}, 1,
         VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {"A2B preferred though later",
         {F(VK_FORMAT_A2R10G10B10_UNORM_PACK32, pq), F(VK_FORMAT_A2B10G10R10_UNORM_PACK32, pq)}, 1,
         VK_FORMAT_A2B10G10R10_UNORM_PACK32},
        {"10-bit but not PQ", {F(VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb)}, 0, VK_FORMAT_UNDEFINED},
        {"PQ but 16-bit float", {F(VK_FORMAT_R16G16B16A16_SFLOAT, pq)}, 0, VK_FORMAT_UNDEFINED},
        {"nothing offered", {}, 0, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded with an undefined format and the sRGB colour space, so the checks below show that
        // a miss leaves no format behind and that a hit writes both members.
        VkSurfaceFormatKHR out = F(VK_FORMAT_UNDEFINED, srgb);
        // For the empty list data() may be null, so the count of 0 has to be enough to keep the
        // search from reading it.
        EXPECT_EQ(hdr_find_format(c.fmts.data(), (uint32_t)c.fmts.size(), &out), c.found);
        EXPECT_EQ(out.format, c.want);
        if (c.found)
            EXPECT_EQ(out.colorSpace, pq);
    }
}

// The SDR entry comes first, so a pick that simply took the head of the list would fail the format
// check.
const std::vector<VkSurfaceFormatKHR> kHdrList = {
    F(VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR),
    F(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT)};

TEST(HdrPick, HdrTenOrSdrFromTheSettingTheWindowAndTheExtension)
{
    // sys is 1 for a window in HDR, 0 for one that is not and -1 when that cannot be told; only 0
    // rules HDR out. The SDR rows still expect a paper white of 203, with peak and headroom at 0.
    struct Case {
        const char* what;
        const char* hdr;     // QELT_HDR, null unset
        int sys, has_cs;
        int on;
        const char* line;
        uint16_t peak, white;   // gfx_hdr_output
        float headroom;
    } cases[] = {
        {"HDR desktop", nullptr, 1, 1, 1, "gfx: HDR10 output, peak 800 nits, paper white 200 (QELT_HDR auto)", 800,
         200, 4.0f},
        {"cannot tell, HDR offered", "auto", -1, 1, 1,
         "gfx: HDR10 output, peak 800 nits, paper white 200 (QELT_HDR auto)", 800, 200, 4.0f},
        {"QELT_HDR off", "off", 1, 1, 0, "gfx: SDR output (QELT_HDR off)", 0, 203, 0.0f},
        {"no colour-space extension", nullptr, 1, 0, 0,
         "gfx: SDR output: the display offers no HDR10 format (no VK_EXT_swapchain_colorspace)", 0, 203, 0.0f},
        {"SDR desktop", nullptr, 0, 1, 0, "gfx: SDR output: the display is not in HDR", 0, 203, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // Settings are made inside the lambda, so they stay with that child run. Its return value
        // comes back as the code, a different number for each failed check, and its log lands in
        // err.
        int code = run_child(
            [&c] {
                // A null leaves the variable unset to exercise the default, which the log line
                // reports as auto.
                if (c.hdr)
                    setenv("QELT_HDR", c.hdr, 1);
                VkSurfaceFormatKHR out{};
                int on = gfx_hdr_pick_facts(kHdrList.data(), (uint32_t)kHdrList.size(), &out, c.sys, 2.5f, 4.0f,
                                            c.has_cs);
                // The format matters only when HDR was picked; for the SDR rows the contents of
                // out are left unchecked.
                if (on != c.on || (on && out.format != VK_FORMAT_A2B10G10R10_UNORM_PACK32))
                    return 1;
                // Starting from 1 shows that the SDR answer really writes its peak of 0.
                uint16_t peak = 1, white = 1;
                if (gfx_hdr_output(&peak, &white) != c.on || peak != c.peak || white != c.white)
                    return 2;
                // An exact float comparison is fine here, as 800 / 200 is exactly 4.
                if (gfx_hdr_headroom() != c.headroom)
                    return 3;
                // The same outcome again is not logged again; the setting did not change.
                gfx_hdr_pick_facts(kHdrList.data(), (uint32_t)kHdrList.size(), &out, c.sys, 2.5f, 4.0f, c.has_cs);
                if (gfx_hdr_cfg_changed())
                    return 4;
                // The new value must differ in effect from the old one. An unset variable already
                // means auto, so it turns to off, and only off turns to auto. The null test comes
                // first because strcmp may not be given a null.
                setenv("QELT_HDR", c.hdr && !strcmp(c.hdr, "off") ? "auto" : "off", 1);
                return gfx_hdr_cfg_changed() ? 0 : 5;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(count_in(err, c.line), 1) << err;
    }
}

// The requested peak of 400 lies below the requested white of 600, so it is raised to 600.
TEST(HdrOutput, PsychovOverridesKeepThePeakAtOrAboveThePaperWhiteAndRememberTheSystem)
{
    std::string err;
    int code = run_child(
        [] {
            setenv("QELT_HDR_TONEMAP", "psychov", 1);
            setenv("QELT_HDR_PEAK", "400", 1);
            setenv("QELT_HDR_WHITE", "600", 1);
            VkSurfaceFormatKHR out{};
            if (!gfx_hdr_pick_facts(kHdrList.data(), (uint32_t)kHdrList.size(), &out, 1, 2.5f, 4.0f, 1))
                return 1;
            uint16_t peak = 0, white = 0;
            if (!gfx_hdr_output(&peak, &white) || peak != 600 || white != 600)
                return 2;
            // The headroom follows the overridden pair, 600 / 600 = 1, not the measured 800 / 200
            // = 4.
            if (gfx_hdr_headroom() != 1.0f)
                return 3;
            // The measured pair is kept as peak/white text, so the display's own figures survive
            // the overrides.
            const char* sys = cfg_get("QELT_HDR_SYSTEM");
            return sys && !strcmp(sys, "800/200") ? 0 : 4;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(count_in(err, "gfx: HDR to the game: peak 600 nits, paper white 600 (system 800, 200)"), 1) << err;

    // "auto" and the vanilla tone-mapper leave the measured pair alone.
    code = run_child(
        [] {
            // Only the peak is set, with no tone-mapper chosen; a result of 400 would mean that
            // the override had leaked through.
            setenv("QELT_HDR_PEAK", "400", 1);
            VkSurfaceFormatKHR out{};
            gfx_hdr_pick_facts(kHdrList.data(), (uint32_t)kHdrList.size(), &out, 1, 2.5f, 4.0f, 1);
            uint16_t peak = 0, white = 0;
            gfx_hdr_output(&peak, &white);
            return peak == 800 && white == 200 && !cfg_get("QELT_HDR_SYSTEM") ? 0 : 1;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
}

// No pick runs here, so the answers come from the settings alone. A remembered pair changes just
// the headroom, 900 / 200 = 4.5, while the output stays SDR; a zero white or unreadable text gives
// 0 instead of a division.
TEST(HdrOutput, SdrAnswersFromTheFakeKnobAndTheRememberedSystem)
{
    struct Case {
        const char* what;
        const char* fake;
        const char* system;
        int on;
        uint16_t peak, white;
        float headroom;
    } cases[] = {
        {"plain SDR", nullptr, nullptr, 0, 0, 203, 0.0f},
        {"fake HDR", "1", nullptr, 1, 1000, 203, 0.0f},
        {"remembered pair", nullptr, "900/200", 0, 0, 203, 4.5f},
        {"remembered pair with a 0", nullptr, "900/0", 0, 0, 203, 0.0f},
        {"unreadable pair", nullptr, "bright", 0, 0, 203, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        int code = run_child(
            [&c] {
                if (c.fake)
                    setenv("QELT_HDR_FAKE", c.fake, 1);
                if (c.system)
                    setenv("QELT_HDR_SYSTEM", c.system, 1);
                uint16_t peak = 1, white = 1;
                if (gfx_hdr_output(&peak, &white) != c.on || peak != c.peak || white != c.white)
                    return 1;
                return gfx_hdr_headroom() == c.headroom ? 0 : 2;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
    }
}

// Packs three 10-bit codes from the low bits upwards, with the two alpha bits full. Nothing is
// masked, so a code above 1023 would spill into the next channel.
uint32_t word(uint32_t lo, uint32_t mid, uint32_t hi) { return lo | mid << 10 | hi << 20 | 3u << 30; }

TEST(HdrToSrgb, PqCodesAroundPaperWhiteAndTheChannelOrder)
{
    // SDR: paper white 203 nits, which the PQ code 594 just reaches and 593
    // does not.
    struct Case {
        const char* what;
        uint32_t v;
        // Nonzero when the low ten bits hold blue instead of red. Grey rows cannot tell the two
        // orders apart, hence the rows with a single lit channel.
        int a2r;
        uint8_t rgba[4];
    } cases[] = {
        {"594 grey", word(594, 594, 594), 0, {255, 255, 255, 255}},
        {"593 grey", word(593, 593, 593), 0, {254, 254, 254, 255}},
        {"black", word(0, 0, 0), 0, {0, 0, 0, 255}},
        {"low bits are red", word(594, 0, 0), 0, {255, 0, 0, 255}},
        {"low bits are blue with a2r", word(594, 0, 0), 1, {0, 0, 255, 255}},
        {"high bits are red with a2r", word(0, 0, 594), 1, {255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Converted in place, as the shot does, next to a second copy.
        uint32_t px[2] = {c.v, c.v};
        // Source and destination are the same buffer, so each word must be read before its four
        // bytes are overwritten. The 2 counts pixels, not bytes.
        gfx_hdr_to_srgb8((const uint8_t*)px, (uint8_t*)px, 2, c.a2r);
        for (int i = 0; i < 2; i++) {
            const uint8_t* o = (const uint8_t*)&px[i];
            // Widened to int so that a failure prints numbers instead of characters; the bytes are
            // compared in the order red, green, blue, alpha.
            EXPECT_EQ(std::vector<int>(o, o + 4), std::vector<int>(c.rgba, c.rgba + 4));
        }
    }
}

}  // namespace

namespace {

// The child's exit code is the answer itself, so a run that ends with some other code matches
// neither 0 nor 1.
TEST(HdrExpected, AskedForUnlessOffWhileTheWindowCannotTell)
{
    // No window: its HDR state cannot be told, which does not rule HDR out.
    struct Case {
        const char* hdr;
        int want;
    } cases[] = {{nullptr, 1}, {"auto", 1}, {"off", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hdr ? c.hdr : "unset");
        std::string err;
        int code = run_child(
            [&c] {
                if (c.hdr)
                    setenv("QELT_HDR", c.hdr, 1);
                return gfx_hdr_expected(nullptr);
            },
            &err);
        EXPECT_EQ(code, c.want) << err;
    }
}

}  // namespace
