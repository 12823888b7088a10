// The rules of render targets and image views that need no device: the size
// of passes without attachments, the render-target history, the texts of the
// bound targets, the levels, swizzles and aspects of views and the views
// that are refused before one is made. Expected values are worked out by hand
// from the rules.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"

namespace {

// Goes with the calloc in new_exec: memory from calloc has to go back through free, and the
// default deleter of unique_ptr would call delete.
struct ExFree {
    void operator()(VkExec* e) const { free(e); }
};
// Gives a zero-filled VkExec with no set-up run on it, so handles start as VK_NULL_HANDLE and
// flags as 0. A test then fills in just the fields its rule reads.
std::unique_ptr<VkExec, ExFree> new_exec()
{
    return std::unique_ptr<VkExec, ExFree>((VkExec*)calloc(1, sizeof(VkExec)));
}

// Turns a number into a handle that serves as an identity only. It may be compared or hashed, but
// no Vulkan call may receive it, because no image stands behind it.
VkImage fake_image(uint64_t v) { return (VkImage)(uintptr_t)v; }

// ---- passes without attachments ------------------------------------------------------

struct NoAtt {
    const char* what;
    int has_vp;
    float vp[4];
    int has_scissor;
    p_scissor sc;
    // Expected size. No row expects 0: where neither viewport nor scissor gives a usable size, the
    // pass is 1x1.
    uint32_t w, h;
};

TEST(TargetsRules, PassWithoutAttachmentsIsSizedFromViewportThenScissor)
{
    // The size is the far corner, not the extent: the offset viewport gives 16 + 100 = 116 by 8 +
    // 50 = 58. A negative width adds nothing to x, so x 40 with width -10 stays 40 while the
    // height is 30 + 5 = 35. The scissor counts the same way, 2 + 30 = 32 by 3 + 20 = 23, and -50
    // + 10 = -40 is raised to 1.
    const NoAtt cases[] = {
        {"viewport far corner rounded up", 1, {0, 0, 1280.5f, 720}, 0, {}, 1281, 720},
        {"offset viewport", 1, {16, 8, 100, 50}, 0, {}, 116, 58},
        {"a NaN corner is no size", 1, {NAN, 0, 64, 32}, 0, {}, 1, 1},
        {"negative width keeps x", 1, {40, 30, -10, 5}, 0, {}, 40, 35},
        {"viewport below 1x1 gives way to the scissor", 1, {0, 0, 0.f, 0.f}, 1, {2, 3, 30, 20}, 32, 23},
        {"scissor alone", 0, {}, 1, {0, 0, 640, 360}, 640, 360},
        {"nothing set", 0, {}, 0, {}, 1, 1},
        {"clamped to 16384", 1, {0, 0, 40000, 20000}, 0, {}, 16384, 16384},
        {"negative scissor clamps to 1", 0, {}, 1, {-50, -50, 10, 10}, 1, 1},
    };
    auto ex = new_exec();
    for (const NoAtt& c : cases) {
        // The rows share one VkExec, so it is zeroed again for each; otherwise a scissor or
        // viewport from an earlier row could decide the size of a later one.
        memset(ex.get(), 0, sizeof(VkExec));
        ex->has_vp = c.has_vp;
        memcpy(ex->vp[0], c.vp, sizeof c.vp);
        ex->has_scissor = c.has_scissor;
        ex->scissor = c.sc;
        // Starts at 0, which no row expects, so an output left unwritten fails the test.
        uint32_t w = 0, h = 0;
        vk_exec_noatt_dims(ex.get(), &w, &h);
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

TEST(TargetsRules, SetRtWithoutTexturesMakesAPassWithoutAttachments)
{
    auto ex = new_exec();
    ex->rt.n = 12;   // more than eight colour slots are clamped
    ex->has_vp = 1;
    // The far corner 1280.5 is rounded up to 1281, so the pass is wider than the viewport. That
    // difference is what brings out the log line checked below.
    float vp[6] = {0, 0, 1280.5f, 720, 0, 1};
    memcpy(ex->vp[0], vp, sizeof vp);
    // Stale values on purpose: 7 samples and format 99 in an empty slot must be gone after
    // resolving, which shows that both are reset and not merely left at zero.
    ex->pass_samples = 7;
    ex->pipe.color_fmt[3] = 99;
    const uint64_t serial0 = ex->state_serial;
    std::string err = capture_stderr([&] { resolve_rt(ex.get()); });
    // The target formats and samples are pipeline state: changed, they come
    // with a new state serial (the next draw makes its key again).
    EXPECT_NE(ex->state_serial, serial0);
    EXPECT_NE(ex->state_serial, 0u);
    EXPECT_EQ(ex->rt_resolved, 1);
    EXPECT_EQ(ex->pass_noatt, 1);
    // The slot count is held to 0..8: 12 becomes 8 here, and -3 becomes 0 further down.
    EXPECT_EQ(ex->pass_ncolor, 8u);
    EXPECT_EQ(ex->pass_w, 1281u);
    EXPECT_EQ(ex->pass_h, 720u);
    EXPECT_EQ(ex->pass_layers, 1u);
    EXPECT_EQ(ex->pass_samples, 1u);
    EXPECT_EQ(ex->pipe.samples, 1);
    EXPECT_EQ(ex->pipe.color_fmt[3], 0) << "formats of empty slots are cleared";
    EXPECT_EQ(ex->pass_depth, VK_FORMAT_UNDEFINED);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(ex->color[i].image, VK_NULL_HANDLE);
    EXPECT_EQ(count_in(err, "vk_exec: pass without attachments 1281x720 for viewport 0,0 1280.5x720"), 1) << err;

    // Resolved once per SET_RT: a second call changes nothing.
    ex->vp[0][2] = 10;
    // rt_resolved is still 1, so the call leaves the pass alone. Had it resolved again, the
    // viewport width of 10 would have made the pass 10 wide.
    resolve_rt(ex.get());
    EXPECT_EQ(ex->pass_w, 1281u);

    // A viewport that covers exactly the pass logs nothing; the mismatch
    // line comes at most 8 times per run.
    ex->rt_resolved = 0;
    ex->rt.n = -3;
    ex->vp[0][2] = 1281;
    const uint64_t serial1 = ex->state_serial;
    err = capture_stderr([&] { resolve_rt(ex.get()); });
    // The colour count drops from 8 to 0 here, yet the serial stays: the empty slots had format 0
    // and one sample before as well, so nothing in the pipeline key differs.
    EXPECT_EQ(ex->state_serial, serial1) << "resolved to the same formats and samples: the key stands";
    EXPECT_EQ(ex->pass_ncolor, 0u);
    EXPECT_EQ(count_in(err, "pass without attachments"), 0) << err;
    // 99.5 rounds up to 100, so viewport and pass differ again and each of the 20 calls would have
    // a reason to log.
    ex->vp[0][2] = 99.5f;
    err = capture_stderr([&] {
        for (int i = 0; i < 20; i++) {
            ex->rt_resolved = 0;
            resolve_rt(ex.get());
        }
    });
    // The first resolve of this test used one of the 8 lines, which leaves 7 for the loop. The
    // limit spans the process, so another test that brings out this line earlier would lower the
    // count.
    EXPECT_EQ(count_in(err, "vk_exec: pass without attachments 100x720 for viewport 0,0 99.5x720"), 7) << err;
}

// ---- the render-target history ---------------------------------------------------------

VkExecTarget target(VkImage img, uint32_t level = 0, uint32_t layer = 0)
{
    // The rest stays zero, including the format and the texture pointers. The 64x64 size shows up
    // again in the description text for targets that do not set their own.
    VkExecTarget t{};
    t.image = img;
    t.level = level;
    t.base_layer = layer;
    t.layers = 1;
    t.width = t.height = 64;
    t.samples = 1;
    return t;
}

struct History {
    const char* what;
    uint64_t noted[4];   // stamps passes wrote the target at, 0 ends
    // The stamp of the frame that asks. A target counts as recent if an earlier frame, at most 16
    // before this one, rendered it.
    uint64_t ask;
    int recent;
};

TEST(TargetsRules, TargetsAreRecentWhenRenderedInTheSixteenFramesBefore)
{
    // The history keeps the last stamp and the one before it. Asked at 27, a target noted at 11 is
    // 16 frames old and recent; at 28 it is 17 and not. If the last stamp is the asking frame
    // itself, the one before decides: {11, 12} asked at 12 goes by 11. Noting 11 twice must
    // therefore not push out the 10, or the question at 11 would find no earlier frame.
    const History cases[] = {
        {"frames 10 and 11, asked at 12", {10, 11}, 12, 1},
        {"frames 10 and 11, asked at 28 (17 frames on)", {10, 11}, 28, 0},
        {"16 frames before", {11}, 27, 1},
        {"rendered last frame", {99}, 100, 1},
        {"only in the current frame", {12}, 12, 0},
        {"last frame and the current one", {11, 12}, 12, 1},
        {"the current frame noted twice keeps the frame before", {10, 11, 11}, 11, 1},
        {"12 frames before", {88}, 100, 1},
        {"a layer 12 frames before, noted in this frame too", {88, 100}, 100, 1},
        {"a layer 12 frames before, not yet in this frame", {88, 100}, 112, 1},
        {"60 frames before", {40}, 100, 0},
        {"100 frames before", {100}, 200, 0},
        {"never rendered", {}, 100, 0},
        {"a stamp from the future", {130}, 100, 0},
    };
    uint64_t i = 0;
    for (const History& c : cases) {
        // The history outlives a row and a test, so every row takes an image of its own, one
        // 0x1000 step further on. Reusing a handle would let the stamps of an earlier row answer
        // for this one.
        VkExecTarget t = target(fake_image(0x7f0000100000ull + (++i << 12)));
        // Unused places of the array are 0, which stands for no stamp and is not noted.
        for (uint64_t s : c.noted)
            if (s)
                tfr_note(&t, s);
        EXPECT_EQ(tfr_recent(&t, c.ask), c.recent) << c.what;
    }

    // Level and layer are part of the target: another layer of the same
    // image rendered 12 frames before is not this one.
    VkExecTarget l3 = target(fake_image(0x7f0000900000ull), 0, 3);
    VkExecTarget l0 = target(fake_image(0x7f0000900000ull), 0, 0);
    VkExecTarget m1 = target(fake_image(0x7f0000900000ull), 1, 3);
    tfr_note(&l3, 88);
    EXPECT_EQ(tfr_recent(&l3, 100), 1);
    EXPECT_EQ(tfr_recent(&l0, 100), 0);
    EXPECT_EQ(tfr_recent(&m1, 100), 0);
}

// The history's slot of a target, worked out from its rule: the top ten bits
// of the Fibonacci product of (level << 56) ^ image ^ (layer << 40).
uint32_t slot_of(uint64_t image, uint32_t level, uint32_t layer)
{
    // Shifting a 64-bit product right by 54 leaves ten bits, a slot from 0 to 1023. This has to
    // stay in step with the hash of the history itself; if they differ, the search below finds two
    // images that do not really collide.
    return (uint32_t)(((((uint64_t)level << 56) ^ image ^ ((uint64_t)layer << 40)) * 0x9e3779b97f4a7c15ull) >> 54);
}

TEST(TargetsRules, ACollidingTargetTakesTheSlot)
{
    uint64_t a = 0x7f0000a00000ull, b = a + 0x1000;
    // Walks on until a second image falls into the slot of the first. The two keys still differ,
    // so the history can tell the targets apart although they share a place.
    while (slot_of(b, 0, 0) != slot_of(a, 0, 0))
        b += 0x1000;
    VkExecTarget ta = target(fake_image(a)), tb = target(fake_image(b));
    tfr_note(&ta, 50);
    tfr_note(&ta, 51);
    EXPECT_EQ(tfr_recent(&ta, 52), 1);
    tfr_note(&tb, 52);
    EXPECT_EQ(tfr_recent(&ta, 53), 0) << "replaced by the colliding target";
    EXPECT_EQ(tfr_recent(&tb, 53), 1);
    // At 52 the last stamp of tb is the asking frame, so the one before it decides. Had the 51 of
    // ta been left in the slot, tb would wrongly count as recent.
    EXPECT_EQ(tfr_recent(&tb, 52), 0) << "prev starts at 0 for the new target";
}

TEST(TargetsRules, BoundTargetsAreTestedAndDescribedTogether)
{
    auto ex = new_exec();
    ex->rt_resolved = 1;   // the targets below stand as resolved
    char buf[256];
    vk_exec_targets_describe(ex.get(), buf, sizeof buf);
    EXPECT_STREQ(buf, "no targets");
    // The last argument picks the question: 1 asks whether any bound target is recent, 0 whether
    // all of them are.
    EXPECT_EQ(vk_exec_targets_recent(ex.get(), 1), 0);
    EXPECT_EQ(vk_exec_targets_recent(ex.get(), 0), 0) << "no targets: not all recent";

    // The frame counter is global, so its value is kept here and put back at the end. The checks
    // in between are EXPECTs, which do not leave the test early and so cannot skip that.
    uint64_t frames0 = gfx_counters.frames.load();
    gfx_counters.frames.store(499);   // stamp 500
    ex->color[0] = target(fake_image(0x7f0000b00000ull));
    ex->color[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    ex->color[0].width = 640, ex->color[0].height = 360;
    // Slot 1 stays empty, to show that gaps are passed over and that the text keeps the slot's own
    // number, c2.
    ex->color[2] = target(fake_image(0x7f0000b10000ull), 0, 2);
    ex->color[2].format = VK_FORMAT_R16G16B16A16_SFLOAT;
    ex->depth = target(fake_image(0x7f0000b20000ull));
    ex->depth.format = VK_FORMAT_D32_SFLOAT;
    tfr_note(&ex->color[0], 498);
    tfr_note(&ex->color[0], 499);
    // 500 - 470 = 30 frames is too old, and the depth has no stamp yet. The later notes at 495 and
    // 490 are 5 and 10 frames old and bring both within the 16.
    tfr_note(&ex->color[2], 470);

    EXPECT_EQ(vk_exec_targets_recent(ex.get(), 1), 1) << "colour 0 was rendered last frame";
    EXPECT_EQ(vk_exec_targets_recent(ex.get(), 0), 0) << "colour 2 and the depth were not";
    tfr_note(&ex->color[2], 495);
    tfr_note(&ex->depth, 490);
    EXPECT_EQ(vk_exec_targets_recent(ex.get(), 0), 1);

    vk_exec_targets_describe(ex.get(), buf, sizeof buf);
    // Per target: slot, VkFormat number, size, first layer after the L, then last and previous
    // stamp. The depth was noted once, so its previous stamp reads 0.
    EXPECT_STREQ(buf, "c0 fmt 37 640x360 L0 seen 499/498; c2 fmt 97 64x64 L2 seen 495/470; d0 fmt 126 64x64 L0 seen "
                      "490/0");

    // A short buffer is cut, never overrun.
    char small[24];
    memset(small, 'x', sizeof small);
    // The array has 24 bytes but the call is told 20: 19 characters and the terminator fit, and
    // the x in the last byte must survive.
    vk_exec_targets_describe(ex.get(), small, 20);
    EXPECT_EQ(strlen(small), 19u);
    EXPECT_EQ(small[23], 'x');
    gfx_counters.frames.store(frames0);
}

// ---- levels, swizzles and aspects of views --------------------------------------------

VkTexImage image(uint32_t w, uint32_t h, uint32_t levels, uint8_t drop = 0, VkImageUsageFlags usage = 0)
{
    VkTexImage i{};
    i.image = fake_image(0x7f0000c00000ull);
    i.format = VK_FORMAT_R8G8B8A8_UNORM;
    i.type = VK_IMAGE_TYPE_2D;
    i.view_type = VK_IMAGE_VIEW_TYPE_2D;
    i.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | usage;
    i.width = w, i.height = h, i.depth = 1, i.levels = levels, i.layers = 1, i.samples = 1;
    // Number of top levels the image lacks. The level count covers only those present: 128x128
    // with 8 levels and drop 1 stands for a 256x256 texture with 9.
    i.drop = drop;
    // Swizzle codes: 0 is zero, 1 is one, and 2 to 5 are R, G, B and A, so this is the identity.
    i.swz[0] = 2, i.swz[1] = 3, i.swz[2] = 4, i.swz[3] = 5;
    return i;
}

view_t levels_view(uint8_t base, uint8_t n)
{
    view_t v{};
    // Without set_levels the view has no say in the levels. A count of 0 means up to the last
    // level.
    v.set_levels = 1, v.base_level = base, v.nlevels = n;
    return v;
}

struct Levels {
    const char* what;
    VkTexImage img;
    int has_view;
    view_t view;
    // quality is the number of top levels to skip: 0 none, 1 half size, 2 quarter size.
    int storage, quality;
    int ok;
    uint32_t first, count;
};

TEST(TargetsRules, ViewLevelsFollowTheViewTheDroppedLevelsAndTheQuality)
{
    const VkImageUsageFlags rt = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A view counts levels from the full texture, so with drop 1 its level 3 is level 2 of the
    // image, and levels 0 to 2 shrink to two. Quality skips only while the smaller side keeps 32
    // texels: 64x64 at quarter goes to 32 and stops, giving first 1 and count 6. Dropped levels
    // count towards the skip, so quarter with drop 1 skips one more.
    const Levels cases[] = {
        {"all levels", image(256, 256, 9), 0, {}, 0, 0, 1, 0, 9},
        {"the view's levels", image(256, 256, 9), 1, levels_view(2, 3), 0, 0, 1, 2, 3},
        {"count 0 runs to the end", image(256, 256, 9), 1, levels_view(2, 0), 0, 0, 1, 2, 7},
        {"a count past the end takes the rest", image(256, 256, 9), 1, levels_view(6, 5), 0, 0, 1, 6, 3},
        {"a first level past the end refuses", image(256, 256, 9), 1, levels_view(9, 1), 0, 0, 0, 0, 0},
        {"storage views take one level", image(256, 256, 9), 1, levels_view(3, 4), 1, 0, 1, 3, 1},
        {"dropped levels shift the first", image(128, 128, 8, 1), 1, levels_view(3, 2), 0, 0, 1, 2, 2},
        {"a count loses the dropped levels it covered", image(128, 128, 8, 1), 1, levels_view(0, 3), 0, 0, 1, 0, 2},
        {"at least one level remains", image(64, 64, 7, 2), 1, levels_view(0, 1), 0, 0, 1, 0, 1},
        {"a dropped first past the end refuses", image(128, 128, 8, 1), 1, levels_view(9, 1), 0, 0, 0, 0, 0},
        {"quarter on 1024x512 with 10 levels", image(1024, 512, 10), 0, {}, 0, 2, 1, 2, 8},
        {"quarter on 64x64 keeps 32 texels: one level", image(64, 64, 7), 0, {}, 0, 2, 1, 1, 6},
        {"half on 32x64 skips nothing", image(32, 64, 7), 0, {}, 0, 1, 1, 0, 7},
        {"quarter keeps a level", image(1024, 1024, 2), 0, {}, 0, 2, 1, 1, 1},
        {"quarter less the dropped level", image(512, 512, 9, 1), 0, {}, 0, 2, 1, 1, 8},
        {"half on an image missing its top level", image(512, 512, 9, 1), 0, {}, 0, 1, 1, 0, 9},
        {"no quality for render targets", image(1024, 512, 10, 0, rt), 0, {}, 0, 2, 1, 0, 10},
        {"no quality when the view sets levels", image(1024, 512, 10), 1, levels_view(0, 0), 0, 2, 1, 0, 10},
        {"no quality for storage", image(1024, 512, 10, 0, VK_IMAGE_USAGE_STORAGE_BIT), 0, {}, 1, 2, 1, 0, 1},
    };
    for (const Levels& c : cases) {
        // 77 is expected by no row, so an accepted view that leaves an output unwritten is
        // noticed. For refused views the outputs are not looked at.
        uint32_t first = 77, count = 77;
        int ok = vk_exec_view_levels(&c.img, &c.view, c.has_view, c.storage, c.quality, &first, &count);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok && c.ok) {
            EXPECT_EQ(first, c.first) << c.what;
            EXPECT_EQ(count, c.count) << c.what;
        }
    }
}

struct Swz {
    const char* what;
    uint8_t img_swz[4];
    uint8_t alpha_one;
    // Channel map, looked up with the swizzle code less 2. Four zeros mean that there is no map.
    uint8_t chan[4];
    int has_view;
    uint8_t view_swz[4];
    int storage;
    VkComponentSwizzle want[4];
};

TEST(TargetsRules, ViewSwizzleTakesAlphaOneThenTheChannelMap)
{
    const VkComponentSwizzle Z = VK_COMPONENT_SWIZZLE_ZERO, O = VK_COMPONENT_SWIZZLE_ONE, R = VK_COMPONENT_SWIZZLE_R,
                             G = VK_COMPONENT_SWIZZLE_G, B = VK_COMPONENT_SWIZZLE_B, A = VK_COMPONENT_SWIZZLE_A;
    // Alpha one comes first and turns code 5 into 1; the map then replaces only codes that name a
    // channel. With map {5, 3, 4, 2} the codes {2, 3, 4, 1} become A, G, B and one. In the other
    // order the one would land in the first component and the last would read R. A map starting
    // with 0 still counts, since its other entries are not zero.
    const Swz cases[] = {
        {"identity", {2, 3, 4, 5}, 0, {}, 0, {}, 0, {R, G, B, A}},
        {"the image's swizzle", {4, 3, 2, 5}, 0, {}, 0, {}, 0, {B, G, R, A}},
        {"zero and one", {0, 1, 2, 1}, 0, {}, 0, {}, 0, {Z, O, R, O}},
        {"the view's swizzle wins", {4, 3, 2, 5}, 0, {}, 1, {5, 5, 5, 2}, 0, {A, A, A, R}},
        {"no alpha: A becomes one", {2, 3, 4, 5}, 1, {}, 0, {}, 0, {R, G, B, O}},
        {"no alpha in a view's swizzle", {2, 3, 4, 5}, 1, {}, 1, {5, 2, 2, 2}, 0, {O, R, R, R}},
        {"a channel map", {2, 3, 4, 5}, 0, {3, 2, 0, 1}, 0, {}, 0, {G, R, Z, O}},
        {"a channel map whose first entry is zero", {2, 3, 4, 5}, 0, {0, 2, 3, 4}, 0, {}, 0, {Z, R, G, B}},
        {"alpha one before the channel map", {2, 3, 4, 5}, 1, {5, 3, 4, 2}, 0, {}, 0, {A, G, B, O}},
        {"codes above 5 read A", {6, 7, 2, 3}, 0, {}, 0, {}, 0, {A, A, R, G}},
        {"storage views are identity", {4, 3, 2, 5}, 1, {3, 2, 0, 1}, 1, {0, 0, 0, 0}, 1, {R, G, B, A}},
    };
    for (const Swz& c : cases) {
        VkTexImage img = image(16, 16, 1);
        memcpy(img.swz, c.img_swz, 4);
        img.alpha_one = c.alpha_one;
        memcpy(img.chan, c.chan, 4);
        view_t v{};
        // Set in every row, so has_view alone decides whether the view's swizzle is used; rows
        // without a view also show that the flag by itself does nothing.
        v.set_swizzle = 1;
        memcpy(v.swz, c.view_swz, 4);
        uint8_t code[4];
        VkComponentSwizzle comp[4];
        vk_exec_view_swizzle(&img, &v, c.has_view, c.storage, code, comp);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(comp[i], c.want[i]) << c.what << " component " << i;
    }
}

TEST(TargetsRules, ViewAspectFollowsTheStencilModeAndTheImage)
{
    const VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                             S = VK_IMAGE_ASPECT_STENCIL_BIT;
    // A sampled view may carry depth or stencil but not both, so a combined image has to settle on
    // one. Stencil needs a registered view, set_dsmode, dsmode 1 and an image that has stencil; if
    // one of these is lacking, depth is taken where the image has it.
    struct {
        const char* what;
        VkImageAspectFlags image;
        int has_view, set_dsmode, dsmode;
        VkImageAspectFlags want;
    } cases[] = {
        {"colour", C, 0, 0, 0, C},
        {"depth", D, 0, 0, 0, D},
        {"depth-stencil reads depth", D | S, 0, 0, 0, D},
        {"a stencil-mode view", D | S, 1, 1, 1, S},
        {"a depth-mode view", D | S, 1, 1, 0, D},
        {"stencil mode not set", D | S, 1, 0, 1, D},
        {"a stencil view of a depth-only image", D, 1, 1, 1, D},
        {"stencil only", S, 0, 0, 0, S},
        {"a view handed but not registered", D | S, 0, 1, 1, D},
    };
    for (const auto& c : cases) {
        VkTexImage img = image(8, 8, 1);
        img.aspect = c.image;
        view_t v{};
        v.set_dsmode = c.set_dsmode;
        v.dsmode = c.dsmode;
        EXPECT_EQ(vk_exec_view_aspect(&img, &v, c.has_view), c.want) << c.what;
    }
}

// Resource type codes: low byte the dimension, 0x100 array, 0x200 multisampled.
struct Refused {
    const char* what;
    VkImageType type;
    VkImageViewType view_type;
    uint32_t samples, layers, levels;
    VkImageUsageFlags usage;
    // In the low byte the rows use 1 for 1D, 2 for 2D, 4 for 3D and 5 for cube; 0x105, for
    // example, is a cube array.
    uint32_t res_type;
    int storage;
    int has_view;
    view_t view;
};

TEST(TargetsRules, ViewsTheImageCannotOfferAreRefused)
{
    view_t layer6{};
    // The image in that row has layers 0 to 5, so layer 6 is the first one outside. level4 does
    // the same for an image with levels 0 to 3.
    layer6.set_layers = 1, layer6.min_layer = 6, layer6.nlayers = 1;
    view_t level4 = levels_view(4, 1);
    const VkImageUsageFlags st = VK_IMAGE_USAGE_STORAGE_BIT;
    const Refused cases[] = {
        {"a multisampled resource on a single-sampled image", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1, 0,
         0x202, 0, 0, {}},
        {"a single-sampled resource on a multisampled image", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 4, 1, 1, 0, 2, 0,
         0, {}},
        {"storage without the storage usage", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1, 0, 2, 1, 0, {}},
        {"multisampled storage", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 4, 1, 1, st, 0x202, 1, 0, {}},
        {"a cube resource on a plain 2D image", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 6, 1, 0, 5, 0, 0,
         {}},
        {"a 3D resource on a 2D image", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1, 0, 4, 0, 0, {}},
        {"a 2D resource on a 3D image", VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, 1, 1, 0, 2, 0, 0, {}},
        {"a 1D resource on a 2D image", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1, 0, 1, 0, 0, {}},
        {"a first layer past the end", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 6, 1, 0, 0x102, 0, 1,
         layer6},
        {"a first level past the end", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 4, 0, 2, 0, 1, level4},
        {"a cube of five layers", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 1, 5, 1, 0, 5, 0, 0, {}},
        {"a cube array of fewer than six layers", VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 1, 5, 1, 0, 0x105,
         0, 0, {}},
    };
    for (const Refused& c : cases) {
        VkTexImage img = image(16, 16, c.levels, 0, c.usage);
        img.type = c.type;
        img.view_type = c.view_type;
        img.samples = c.samples;
        img.layers = c.layers;
        // There is no device, so the refusal has to come before a view is created. A row that the
        // rules accept cannot be tested here.
        EXPECT_EQ(get_view(&img, &c.view, c.has_view, c.res_type, c.storage, 0), VK_NULL_HANDLE) << c.what;
    }
}

TEST(TargetsRules, AnEmptySlotResolvesToNothing)
{
    VkExecTarget t;
    // Filled with a non-zero pattern, so a field that resolve_target leaves untouched cannot pass
    // for a cleared one.
    memset(&t, 0x5a, sizeof t);
    resolve_target(nullptr, nullptr, 0, 0, &t);
    EXPECT_EQ(t.image, VK_NULL_HANDLE);
    EXPECT_EQ(t.tex, nullptr);
    EXPECT_EQ(t.img, nullptr);
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.layers, 0u);
}

}  // namespace
