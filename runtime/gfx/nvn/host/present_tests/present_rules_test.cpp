// The present's pure rules: where a picture goes in the swapchain image, the
// 16:9 canvas the input maps positions with, the crop, and the swapchain's
// format, image count and present mode from what a surface offers; whether
// the graphics queue family presents to the window's surface.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"

namespace {

// Checks the present's arithmetic and choice functions with plain numbers, so it creates no
// window, device or swapchain. Most tests walk a table of named cases, call one function per row
// and compare the result with literals worked out by hand; the row's name is attached to each
// failure. Rectangles travel as four ints in the order x, y, width, height. Two things live
// outside the tables: the QELT_PICTURE_FIT environment variable, which one test sets and then
// removes, and the picture rectangle kept for the input, which must still hold its starting value
// when it is read.
struct Rect {
    int x, y, w, h;
};

// Uses EXPECT, not ASSERT, so one wrong field still lets the other three and the remaining table
// rows report.
void expect_rect(const int* got, Rect want, const char* what)
{
    EXPECT_EQ(got[0], want.x) << what;
    EXPECT_EQ(got[1], want.y) << what;
    EXPECT_EQ(got[2], want.w) << what;
    EXPECT_EQ(got[3], want.h) << what;
}

// The side that limits the scale fills the target and the other is centred. For 1280x720 in
// 1920x1200 the width fills, the height is 1920 x 720 / 1280 = 1080, and y = (1200 - 1080) / 2 =
// 60. A picture size of zero or less has no usable ratio, so the whole target comes back.
TEST(PresentRules, Fit)
{
    struct Case {
        const char* what;
        int pw, ph, X, Y, stretch;
        Rect want;
    } cases[] = {
        {"16:9 in 16:10: bars above and below", 1280, 720, 1920, 1200, 0, {0, 60, 1920, 1080}},
        {"16:9 in 16:9: fills", 1280, 720, 2560, 1440, 0, {0, 0, 2560, 1440}},
        {"stretch covers everything", 1280, 720, 1920, 1200, 1, {0, 0, 1920, 1200}},
        {"square in 16:9: bars left and right", 720, 720, 1920, 1080, 0, {420, 0, 1080, 1080}},
        // 1001 x 4 / 5 = 800.8 rounds to 801, made even 802; 1001 is made even
        // 1002 and capped at 1001.
        {"odd sizes rounded up to even, capped", 5, 4, 1001, 1000, 0, {0, 99, 1001, 802}},
        {"no picture width: the whole target", 0, 720, 1920, 1080, 0, {0, 0, 1920, 1080}},
        {"negative height: the whole target", 1280, -1, 1920, 1080, 0, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        int out[4];
        gfx_fit_rule(c.pw, c.ph, c.X, c.Y, c.stretch, out);
        expect_rect(out, c.want, c.what);
    }
}

// The same call is made under both settings within one process, so the variable has to be read on
// each call; a value cached from the first would fail the second check.
TEST(PresentRules, FitRectReadsThePictureFitSetting)
{
    int out[4];
    setenv("QELT_PICTURE_FIT", "stretch", 1);
    gfx_fit_rect(1280, 720, 1920, 1200, out);
    expect_rect(out, {0, 0, 1920, 1200}, "stretch");
    setenv("QELT_PICTURE_FIT", "fit", 1);
    gfx_fit_rect(1280, 720, 1920, 1200, out);
    expect_rect(out, {0, 60, 1920, 1080}, "fit");
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv("QELT_PICTURE_FIT");
}

TEST(PresentRules, CanvasAndPictureRectangle)
{
    // The rectangle "to" is where the picture was placed, and "want" is the centred 16:9 part of
    // it. The picture's own size decides which side is cut, because "to" may be rounded.
    struct Case {
        const char* what;
        int pw, ph;
        Rect to, want;
    } cases[] = {
        {"16:9 picture is its own canvas", 1280, 720, {0, 60, 1920, 1080}, {0, 60, 1920, 1080}},
        // 640 x 9 x 1080 / (480 x 16) = 810, centred: (1080 - 810) / 2 = 135.
        {"4:3 picture: a 16:9 band of it", 640, 480, {240, 0, 1440, 1080}, {240, 135, 1440, 810}},
        // 1080 x 16 x 1920 / (2560 x 9) = 1440, centred: (1920 - 1440) / 2 = 240.
        {"21:9 picture: the 16:9 middle", 2560, 1080, {0, 0, 1920, 810}, {240, 0, 1440, 810}},
        {"no picture: the rectangle itself", 0, 0, {3, 4, 5, 6}, {3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        int to[4] = {c.to.x, c.to.y, c.to.w, c.to.h}, out[4];
        gfx_canvas_rect(c.pw, c.ph, to, out);
        expect_rect(out, c.want, c.what);
    }

    // 1280x720 in 1920x1200: y = 60 x 65535 / 1200 = 3276 (3276.75 cut),
    // h = 1080 x 65535 / 1200 = 58981 (58981.5 cut).
    int c1[4] = {0, 60, 1920, 1080};
    // The packed word holds x, y, width and height as 16-bit fractions of the image size, x in the
    // lowest bits. 65535 stands for the full size, and fractions are cut, not rounded.
    uint64_t r = gfx_pic_rect_pack(c1, 1920, 1200);
    EXPECT_EQ(r & 0xFFFF, 0u);
    EXPECT_EQ((r >> 16) & 0xFFFF, 3276u);
    EXPECT_EQ((r >> 32) & 0xFFFF, 65535u);
    EXPECT_EQ(r >> 48, 58981u);
    int c2[4] = {0, 0, 2560, 1440};
    // Origin 0,0 leaves the low 32 bits clear, and full width and height set all of the upper 32.
    EXPECT_EQ(gfx_pic_rect_pack(c2, 2560, 1440), 0xFFFFFFFF00000000ull);
    // Outside the image: clamped to the 16-bit fraction.
    int c3[4] = {-5, 0, 4000, 100};
    // The width would be 4000 x 65535 / 1000 = 262140, which needs more than 16 bits and would
    // spill into the height field without the clamp. The negative x becomes 0.
    r = gfx_pic_rect_pack(c3, 1000, 100);
    EXPECT_EQ(r & 0xFFFF, 0u);
    EXPECT_EQ((r >> 32) & 0xFFFF, 65535u);

    // Before any present the input maps over the whole window.
    float pic[4];
    // This reads state that a present updates, so it holds only while nothing in the process has
    // presented. It also shows that the packing calls above leave that state alone.
    gfx_picture_rect(pic);
    EXPECT_EQ(pic[0], 0.0f);
    EXPECT_EQ(pic[1], 0.0f);
    EXPECT_EQ(pic[2], 1.0f);
    EXPECT_EQ(pic[3], 1.0f);
}

// Width and height are cut to what remains after the origin: at x = 100, a width of 2000 becomes
// 1280 - 100 = 1180. A negative origin moves to 0 but the size is kept, so -10 with width 300
// still gives 300. A crop that leaves nothing selects the whole image, never an empty source.
TEST(PresentRules, CropIsCutAtTheImageBorder)
{
    struct Case {
        const char* what;
        bool has;
        int crop[4];
        Rect want;
    } cases[] = {
        {"no crop: the whole image", false, {0, 0, 0, 0}, {0, 0, 1280, 720}},
        {"inside", true, {10, 20, 640, 360}, {10, 20, 640, 360}},
        {"reaching past the right edge", true, {100, 50, 2000, 100}, {100, 50, 1180, 100}},
        {"reaching past the bottom edge", true, {0, 700, 100, 100}, {0, 700, 100, 20}},
        {"negative origin starts at 0", true, {-10, -5, 300, 200}, {0, 0, 300, 200}},
        {"zero width: the whole image", true, {0, 0, 0, 100}, {0, 0, 1280, 720}},
        {"negative height: the whole image", true, {0, 0, 100, -3}, {0, 0, 1280, 720}},
        {"wholly outside: the whole image", true, {2000, 0, 10, 10}, {0, 0, 1280, 720}},
    };
    for (const Case& c : cases) {
        int out[4];
        // A null pointer means no crop, so the zeros in that row are not passed at all.
        gfx_source_rect(1280, 720, c.has ? c.crop : nullptr, out);
        expect_rect(out, c.want, c.what);
    }
}

TEST(PresentRules, SwapchainChoice)
{
    // The wanted UNORM format comes second, so simply taking the first entry would fail.
    const VkSurfaceFormatKHR lvp[] = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    // The BGRA entry has the right format but the wrong colour space; both must match, which
    // leaves index 1.
    const VkSurfaceFormatKHR rgba[] = {{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT},
                                       {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkSurfaceFormatKHR odd[] = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                      {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    const VkPresentModeKHR fifo_relaxed[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    const VkPresentModeKHR fifo[] = {VK_PRESENT_MODE_FIFO_KHR};
    struct Modes {
        const VkPresentModeKHR* m;
        uint32_t n;
    };
    // The empty list covers a surface that reported no modes, where fifo must still come out.
    const Modes M_ALL{all, 4}, M_FR{fifo_relaxed, 2}, M_F{fifo, 1}, M_NONE{nullptr, 0};
    struct Case {
        const char* what;
        const VkSurfaceFormatKHR* f;
        uint32_t nf;
        // As in Vulkan, a maximum of 0 means the surface sets no upper limit.
        uint32_t minc, maxc;
        Modes modes;
        const char* want;
        int fg;
        const char* fg_mailbox;
        // The count is the minimum plus one, or plus four with frame generation, held to the
        // surface's maximum and to 8: 3 gives 4 or 7, and 7 becomes 4 when the maximum is 4.
        uint32_t index, count;
        // The number ahead is the images beyond the minimum, but at least one: 7 - 3 = 4, while 2
        // - 2 = 0 becomes 1. The frame slots follow frame generation alone and stay at 8 even when
        // the image count is capped.
        int ahead, frames;
        VkPresentModeKHR mode;
        // Relaxed fifo is also reported as "fifo", so this name alone does not tell the mode.
        const char* got;
        // Is 0 only where the surface lacks the wanted mode. Mailbox set aside for frame
        // generation and an unknown word such as "vsync" both count as met.
        int met;
    } cases[] = {
        {"lavapipe: UNORM, 4 images, fifo", lvp, 2, 3, 0, M_ALL, nullptr, 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"frame generation: 7 images, 4 ahead, 8 slots", lvp, 2, 3, 0, M_ALL, nullptr, 1, nullptr, 1, 7, 4, 8,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"frame generation capped by the maximum", lvp, 2, 3, 4, M_ALL, nullptr, 1, nullptr, 1, 4, 1, 8,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"no spare image: one ahead", lvp, 2, 2, 2, M_ALL, nullptr, 0, nullptr, 1, 2, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"never more than 8", lvp, 2, 8, 0, M_ALL, nullptr, 0, nullptr, 1, 8, 1, 2, VK_PRESENT_MODE_FIFO_KHR,
         "fifo", 1},
        {"R8G8B8A8_UNORM in sRGB when no BGRA in sRGB", rgba, 2, 2, 0, M_ALL, nullptr, 0, nullptr, 1, 3, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"neither: the first format", odd, 2, 2, 0, M_ALL, nullptr, 0, nullptr, 0, 3, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"mailbox offered", lvp, 2, 3, 0, M_ALL, "mailbox", 0, nullptr, 1, 4, 1, 2, VK_PRESENT_MODE_MAILBOX_KHR,
         "mailbox", 1},
        {"mailbox with frame generation: fifo", lvp, 2, 3, 0, M_ALL, "mailbox", 1, nullptr, 1, 7, 4, 8,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"mailbox with frame generation and QELT_FG_MAILBOX=1", lvp, 2, 3, 0, M_ALL, "mailbox", 1, "1", 1, 7, 4, 8,
         VK_PRESENT_MODE_MAILBOX_KHR, "mailbox", 1},
        {"QELT_FG_MAILBOX must be exactly 1", lvp, 2, 3, 0, M_ALL, "mailbox", 1, "1 ", 1, 7, 4, 8,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 1},
        {"mailbox not offered: fifo relaxed", lvp, 2, 3, 0, M_FR, "mailbox", 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_FIFO_RELAXED_KHR, "fifo", 0},
        {"mailbox not offered, no relaxed: fifo", lvp, 2, 3, 0, M_F, "mailbox", 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 0},
        {"immediate offered", lvp, 2, 3, 0, M_ALL, "immediate", 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_IMMEDIATE_KHR, "immediate", 1},
        {"immediate not offered: fifo, never relaxed", lvp, 2, 3, 0, M_FR, "immediate", 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 0},
        {"no modes reported: fifo", lvp, 2, 3, 0, M_NONE, "immediate", 0, nullptr, 1, 4, 1, 2,
         VK_PRESENT_MODE_FIFO_KHR, "fifo", 0},
        {"anything else: fifo", lvp, 2, 3, 0, M_ALL, "vsync", 0, nullptr, 1, 4, 1, 2, VK_PRESENT_MODE_FIFO_KHR,
         "fifo", 1},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.minImageCount = c.minc;
        caps.maxImageCount = c.maxc;
        GfxScChoice r = gfx_swapchain_choose(&caps, c.f, c.nf, c.modes.m, c.modes.n, c.want, c.fg, c.fg_mailbox);
        EXPECT_EQ(r.format_index, c.index) << c.what;
        EXPECT_EQ(r.format.format, c.f[c.index].format) << c.what;
        EXPECT_EQ(r.format.colorSpace, c.f[c.index].colorSpace) << c.what;
        // No row selects HDR, not even the list made up of 10-bit and float formats.
        EXPECT_EQ(r.hdr, 0) << c.what;
        EXPECT_EQ(r.count, c.count) << c.what;
        EXPECT_EQ(r.ahead, c.ahead) << c.what;
        EXPECT_EQ(r.frames, c.frames) << c.what;
        EXPECT_EQ(r.mode, c.mode) << c.what;
        EXPECT_STREQ(r.got, c.got) << c.what;
        EXPECT_EQ(r.wish_met, c.met) << c.what;
    }
}

}  // namespace

TEST(PresentRules, TheGraphicsFamilyMustPresentToTheWindowsSurface)
{
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    // Families: 0 and 2 draw and compute, 1 only computes, 3 only copies.
    VkQueueFamilyProperties q[4] = {};
    const VkQueueFlags flags[4] = {G | C | T, C | T, G | C | T, T};
    for (int i = 0; i < 4; i++)
        q[i].queueFlags = flags[i];
    struct Case {
        const char* what;
        uint32_t gfx;
        VkBool32 presents[4];
        // Says whether the query for that family succeeded; where it is 0, the matching entry in
        // presents must not be relied on.
        int known[4];
        int ok;
        const char* says;   // in the line when not ok
    } cases[] = {
        {"the graphics family presents", 0, {1, 0, 0, 0}, {1, 1, 1, 1}, 1, nullptr},
        {"its answer failed: left to the swapchain", 0, {0, 1, 1, 1}, {0, 1, 1, 1}, 1, nullptr},
        {"another drawing family presents", 0, {0, 1, 1, 1}, {1, 1, 1, 1}, 0, "(0); its family 2 could"},
        {"the first other one, before it", 2, {1, 0, 0, 0}, {1, 1, 1, 1}, 0, "(2); its family 0 could"},
        {"only families that do not draw present", 0, {0, 1, 0, 1}, {1, 1, 1, 1}, 0, "none of its graphics"},
        {"a family whose answer failed is not named", 0, {0, 0, 1, 0}, {1, 1, 0, 1}, 0, "none of its graphics"},
        {"none presents", 2, {0, 0, 0, 0}, {1, 1, 1, 1}, 0, "none of its graphics"},
    };
    for (const Case& k : cases) {
        // The marker text shows that a positive answer leaves the caller's buffer untouched.
        char why[256] = "unchanged";
        int ok = gfx_surface_family_ok("Test GPU", k.gfx, q, 4, k.presents, k.known, why, sizeof why);
        EXPECT_EQ(ok, k.ok) << k.what;
        if (k.ok) {
            EXPECT_STREQ(why, "unchanged") << k.what;
            // Rows that pass have a null "says", which strstr must not be given.
            continue;
        }
        EXPECT_NE(strstr(why, "The GPU Test GPU cannot show pictures in the game window"), nullptr) << k.what << ": " << why;
        EXPECT_NE(strstr(why, k.says), nullptr) << k.what << ": " << why;
    }
    // A family index past the list is not judged.
    char why[64] = "";
    const VkBool32 none[4] = {};
    const int all[4] = {1, 1, 1, 1};
    // Every answer is known and negative, so judging any family would give 0; index 7 in a list of
    // 4 must give 1 instead.
    EXPECT_EQ(gfx_surface_family_ok("Test GPU", 7, q, 4, none, all, why, sizeof why), 1);
}
