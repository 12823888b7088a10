// Render targets, image views and placeholders over real texture images on
// the machine's driver (lavapipe on the display of test.sh, with the
// validation layer; a test fails when it leaves a validation error): SET_RT
// payloads resolved into attachments, the views of targets and textures and
// their cache, the placeholders of every kind, and the numeric class of
// bound textures. Expected sizes, formats and layers are worked out by hand
// from the textures made here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "run.h"

namespace {

// Makes real textures on a Vulkan device, passes them through target resolution and descriptor
// building, and checks the images, views, formats and sizes that come out. Payload tests fill
// ex->rt, call resolve_rt and read the targets and pass fields, then ask view_of for attachment
// views. Texture tests register textures and samplers under ids, pack those into a handle and let
// tex_info_full choose view, sampler and layout. The fixture brings the device up and down around
// each test and hands the starting validation error count to the teardown.
struct Targets : ::testing::Test {
    long errors0 = 0;
    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        // Comes before vk_init because Vulkan layers are chosen when the instance is created.
        exec_dev::validation_on();
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
    }
    void TearDown() override
    {
        // googletest runs TearDown even when SetUp skipped the test, and without a display there
        // is no device to take down.
        if (!getenv("DISPLAY"))
            return;
        // The order matters: the replay's views and placeholders go before the textures whose
        // images they may refer to, with a flush after each stage, and the device goes last.
        vk_exec_draw_shutdown();
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_upload_flush(1);
        exec_dev::device_down(errors0);
    }
};

// VkExec comes from calloc, so it is returned with free and no destructor runs. The views array is
// freed too, but the Vulkan views in it are not destroyed here; a test that fills the list calls
// views_release first.
struct ExFree {
    void operator()(VkExec* e) const
    {
        free(e->views);
        free(e);
    }
};
// Zero bytes stand for a fresh replay thread: no targets, rt_resolved clear, and an empty view
// list that view_of can grow.
std::unique_ptr<VkExec, ExFree> new_exec()
{
    return std::unique_ptr<VkExec, ExFree>((VkExec*)calloc(1, sizeof(VkExec)));
}

// A GPU-only texture (no CPU-visible pool) at addr.
tex_t texture(uint64_t addr, int format, uint32_t w, uint32_t h, uint32_t levels = 1, int target = 1,
              uint32_t depth = 1)
{
    return exec_dev::texture_rec(nullptr, addr, format, w, h, levels, target, depth);
}

// Sets only the level fields and their flag; the other properties carry no flag, so they still
// come from the texture.
view_t view_levels(uint8_t base, uint8_t n)
{
    view_t v{};
    v.set_levels = 1, v.base_level = base, v.nlevels = n;
    return v;
}
// A count of 0 means all layers from first on, which one of the payload cases relies on.
view_t view_layers(uint16_t first, uint16_t n)
{
    view_t v{};
    v.set_layers = 1, v.min_layer = first, v.nlayers = n;
    return v;
}
// Takes the same format codes as the textures, not a VkFormat.
view_t view_format(uint16_t f)
{
    view_t v{};
    v.set_format = 1, v.format = f;
    return v;
}

constexpr uint64_t A = 0x10000000;   // addresses of the textures, 16 MiB apart

// ---- render targets of a pass --------------------------------------------------------

// What one slot resolves to (image 0: the slot stays empty).
struct Want {
    // Used as a flag. When it is 0 the remaining fields are not compared, so an empty Want stands
    // for a slot left out.
    int image;
    VkFormat format;
    VkImageViewType type;
    uint32_t level, layer0, layers, w, h;
    // nvn is the format code expected in the pipeline state, beside the VkFormat above; after a
    // view with another format it is the code of the view if that was accepted, otherwise the
    // texture's.
    int is3d, blocks, nvn;
};

// One payload with at most one colour target and one depth target, the two attachments expected
// from it, and the size and layer count of the whole pass.
struct RtCase {
    const char* what;
    const tex_t* colour;
    // Passed on to the payload beside the view itself; cases with 0 leave the view zeroed.
    int has_cview;
    view_t cview;
    const tex_t* depth;
    Want c, d;
    uint32_t pass_w, pass_h, pass_layers;
};

TEST_F(Targets, SetRtPayloadsResolveIntoAttachments)
{
    const VkImageViewType T2 = VK_IMAGE_VIEW_TYPE_2D, TA = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    const VkFormat UN = VK_FORMAT_R8G8B8A8_UNORM, SR = VK_FORMAT_R8G8B8A8_SRGB, D32 = VK_FORMAT_D32_SFLOAT;
    // Three levels, 0 to 2, so the case asking for level 3 lies just past the end.
    tex_t rgba = texture(A, 37, 256, 128, 3);
    tex_t srgb = texture(A, 55, 256, 128, 3);   // the same storage read as sRGB: one record
    tex_t depth = texture(2 * A, 51, 128, 256);
    tex_t arr = texture(3 * A, 37, 64, 64, 1, 4, 6);
    // A 3D texture 8 slices deep with two levels; level 1 is 16x16 with 4 slices, and the slices
    // are offered as array layers.
    tex_t vol = texture(4 * A, 37, 32, 32, 2, 2, 8);
    tex_t small = texture(5 * A, 37, 100, 300);
    const VkTexImage* ri = vk_texture_get(&rgba);
    ASSERT_NE(ri, nullptr);
    // An image made with a list of view formats keeps to it (see
    // ListedImagesKeepTheirFormatForTargets).
    const bool rgba_listed = ri->listed;
    const VkFormat UI = VK_FORMAT_R8G8B8A8_UINT;
    ASSERT_NE(vk_texture_get(&depth), nullptr);
    ASSERT_NE(vk_texture_get(&arr), nullptr);
    const VkTexImage* vi = vk_texture_get(&vol);
    ASSERT_NE(vi, nullptr);
    // Without this usage the 3D cases below would be left out, so the test stops here with a clear
    // message.
    ASSERT_TRUE(vi->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) << "a 3D target needs attachment usage here";
    const Want none{};

    // The pass takes the smallest width and height among the usable attachments, each on its own:
    // 100x300 with 128x256 gives 100x256. A layer range is cut at the end of the array, so first
    // layer 5 with count 9 of 6 layers leaves one, and a single layer gets a plain 2D view instead
    // of an array view. With nothing usable the pass is 1x1 with one layer.
    const RtCase cases[] = {
        {"colour and depth of different sizes: the smaller of each", &rgba, 0, {}, &depth,
         {1, UN, T2, 0, 0, 1, 256, 128, 0, 0, 37}, {1, D32, T2, 0, 0, 1, 128, 256, 0, 0, 51}, 128, 128, 1},
        {"a view's level", &rgba, 1, view_levels(1, 1), nullptr, {1, UN, T2, 1, 0, 1, 128, 64, 0, 0, 37}, none, 128,
         64, 1},
        {"a level beyond the texture", &rgba, 1, view_levels(3, 1), nullptr, none, none, 1, 1, 1},
        {"the sRGB texture of a linear image", &srgb, 0, {}, nullptr, {1, SR, T2, 0, 0, 1, 256, 128, 0, 0, 55}, none,
         256, 128, 1},
        {"an sRGB view", &rgba, 1, view_format(55), nullptr, {1, SR, T2, 0, 0, 1, 256, 128, 0, 0, 55}, none, 256, 128,
         1},
        {"an integer view format", &rgba, 1, view_format(39), nullptr,
         rgba_listed ? Want{1, UN, T2, 0, 0, 1, 256, 128, 0, 0, 37} : Want{1, UI, T2, 0, 0, 1, 256, 128, 0, 0, 39},
         none, 256, 128, 1},
        {"a depth view format", &rgba, 1, view_format(51), nullptr, {1, UN, T2, 0, 0, 1, 256, 128, 0, 0, 37}, none,
         256, 128, 1},
        {"all layers of an array", &arr, 0, {}, nullptr, {1, UN, TA, 0, 0, 6, 64, 64, 0, 0, 37}, none, 64, 64, 6},
        {"a view's layers", &arr, 1, view_layers(2, 3), nullptr, {1, UN, TA, 0, 2, 3, 64, 64, 0, 0, 37}, none, 64, 64,
         3},
        {"a layer count of 0 runs to the end", &arr, 1, view_layers(4, 0), nullptr,
         {1, UN, TA, 0, 4, 2, 64, 64, 0, 0, 37}, none, 64, 64, 2},
        {"a count past the end is clipped", &arr, 1, view_layers(5, 9), nullptr, {1, UN, T2, 0, 5, 1, 64, 64, 0, 0, 37},
         none, 64, 64, 1},
        {"first layer 6 of 6", &arr, 1, view_layers(6, 1), nullptr, none, none, 1, 1, 1},
        {"a 3D target offers its slices", &vol, 0, {}, nullptr, {1, UN, TA, 0, 0, 8, 32, 32, 1, 0, 37}, none, 32, 32,
         8},
        {"a 3D target at level 1 offers half", &vol, 1, view_levels(1, 1), nullptr,
         {1, UN, TA, 1, 0, 4, 16, 16, 1, 0, 37}, none, 16, 16, 4},
        {"depth alone", nullptr, 0, {}, &depth, none, {1, D32, T2, 0, 0, 1, 128, 256, 0, 0, 51}, 128, 256, 1},
        {"mixed sizes", &small, 0, {}, &depth, {1, UN, T2, 0, 0, 1, 100, 300, 0, 0, 37},
         {1, D32, T2, 0, 0, 1, 128, 256, 0, 0, 51}, 100, 256, 1},
    };
    // One VkExec serves all cases, so anything a resolve fails to overwrite shows up in the next
    // case.
    auto ex = new_exec();
    for (const RtCase& c : cases) {
        memset(&ex->rt, 0, sizeof ex->rt);
        ex->rt.n = c.colour ? 1 : 0;
        ex->rt.color[0] = c.colour;
        ex->rt.cview[0] = c.cview;
        ex->rt.has_cview[0] = (uint8_t)c.has_cview;
        ex->rt.depth = c.depth;
        // Cleared so that resolve_rt works the new payload out instead of keeping the result of
        // the previous case.
        ex->rt_resolved = 0;
        resolve_rt(ex.get());
        const VkExecTarget* got[2] = {&ex->color[0], &ex->depth};
        const Want* want[2] = {&c.c, &c.d};
        for (int s = 0; s < 2; s++) {
            const VkExecTarget& t = *got[s];
            const Want& w = *want[s];
            const char* slot = s ? " (depth)" : " (colour)";
            // Presence is checked first; the other fields have a meaning only when both the result
            // and the expectation hold an image.
            EXPECT_EQ(t.image != VK_NULL_HANDLE, w.image != 0) << c.what << slot;
            if (!t.image || !w.image)
                continue;
            EXPECT_EQ(t.format, w.format) << c.what << slot;
            EXPECT_EQ(t.view_type, w.type) << c.what << slot;
            EXPECT_EQ(t.level, w.level) << c.what << slot;
            EXPECT_EQ(t.base_layer, w.layer0) << c.what << slot;
            EXPECT_EQ(t.layers, w.layers) << c.what << slot;
            EXPECT_EQ(t.width, w.w) << c.what << slot;
            EXPECT_EQ(t.height, w.h) << c.what << slot;
            EXPECT_EQ(t.is3d, w.is3d) << c.what << slot;
            EXPECT_EQ(t.blocks, w.blocks) << c.what << slot;
            EXPECT_EQ(t.nvn_format, w.nvn) << c.what << slot;
            EXPECT_EQ(t.samples, 1u) << c.what << slot;
            EXPECT_EQ(t.aspect, s ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT) << c.what << slot;
            // Every resolved target has an attachment view, made once.
            VkImageView v = view_of(ex.get(), &t);
            EXPECT_NE(v, VK_NULL_HANDLE) << c.what << slot;
            // Asking again must return the same handle, which shows that the view was cached and
            // not created a second time.
            EXPECT_EQ(view_of(ex.get(), &t), v) << c.what << slot;
        }
        EXPECT_EQ(ex->color[0].tex, c.colour) << c.what << ": the texture stays pinned, usable or not";
        // Set only when neither slot has a usable image; one attachment of either sort is enough
        // to clear it.
        EXPECT_EQ(ex->pass_noatt, !c.c.image && !c.d.image) << c.what;
        EXPECT_EQ(ex->pass_w, c.pass_w) << c.what;
        EXPECT_EQ(ex->pass_h, c.pass_h) << c.what;
        EXPECT_EQ(ex->pass_layers, c.pass_layers) << c.what;
        // The pass fields hold Vulkan formats and the pipe fields the matching NVN codes. Both
        // must describe the same attachment, and both go back to their empty value when the slot
        // is left out.
        EXPECT_EQ(ex->pass_color[0], c.c.image ? c.c.format : VK_FORMAT_UNDEFINED) << c.what;
        EXPECT_EQ(ex->pipe.color_fmt[0], c.c.image ? c.c.nvn : 0) << c.what;
        EXPECT_EQ(ex->pass_depth, c.d.image ? c.d.format : VK_FORMAT_UNDEFINED) << c.what;
        EXPECT_EQ(ex->pass_stencil, VK_FORMAT_UNDEFINED) << c.what << ": D32 has no stencil";
        EXPECT_EQ(ex->pipe.depth_fmt, c.d.image ? c.d.nvn : 0) << c.what;
        // Counts the slots of the payload, not the usable ones: a target at a level beyond the
        // texture still counts as 1 here.
        EXPECT_EQ(ex->pass_ncolor, c.colour ? 1u : 0u) << c.what;
        // The per-thread list stays empty because it serves images without a texture record, as in
        // the upscaler test.
        EXPECT_EQ(ex->nviews, 0) << c.what << ": texture targets use the shared view cache";
    }
}

TEST_F(Targets, ListedImagesKeepTheirFormatForTargets)
{
    // Under ctest each test runs in a process of its own, so the setting is
    // read here first.
    setenv("QELT_VK_FORMAT_LIST", "1", 1);
    tex_t rgba = texture(A, 37, 64, 64);
    const VkTexImage* img = vk_texture_get(&rgba);
    // The variable was needed only while the image was created; it is removed at once so that
    // later code in this process does not see it.
    unsetenv("QELT_VK_FORMAT_LIST");
    ASSERT_NE(img, nullptr);
    if (!img->listed)
        GTEST_SKIP() << "format lists were read as off earlier in this process";
    auto ex = new_exec();
    ex->rt.n = 1;
    ex->rt.color[0] = &rgba;
    ex->rt.cview[0] = view_format(39);   // R8G8B8A8_UINT: not in the image's list
    ex->rt.has_cview[0] = 1;
    resolve_rt(ex.get());
    // Vulkan allows views of an image made with a format list only in the listed formats, so the
    // unlisted 39 falls back to the image's own 37. The target, the pass format and the pipeline
    // code all have to follow the fallback, or view, pass and pipeline would disagree.
    EXPECT_EQ(ex->color[0].format, VK_FORMAT_R8G8B8A8_UNORM) << "the view and the pass agree on the image's format";
    EXPECT_EQ(ex->pass_color[0], VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(ex->pipe.color_fmt[0], 37);
    EXPECT_NE(view_of(ex.get(), &ex->color[0]), VK_NULL_HANDLE);
    // Its sRGB twin is listed.
    ex->rt.cview[0] = view_format(55);
    // The payload was changed in place, so the earlier result has to be marked stale before
    // resolving again.
    ex->rt_resolved = 0;
    resolve_rt(ex.get());
    EXPECT_EQ(ex->color[0].format, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(ex->pipe.color_fmt[0], 55);
}

TEST_F(Targets, EightColourSlotsAndADepthStencilTarget)
{
    // The payload stores pointers to these records, so the array has to outlive the calls on ex.
    tex_t c[8];
    auto ex = new_exec();
    ex->rt.n = 8;
    for (int i = 0; i < 8; i++) {
        // Widths fall from 176 to 64 while heights rise from 48 to 104, so no single slot has the
        // size of the pass, 64x48. The formats alternate so that mixed-up slots would be noticed.
        c[i] = texture(A + (uint64_t)i * 0x1000000, i & 1 ? 41 : 37, 64 + 16 * (7 - i), 48 + 8 * i);
        ex->rt.color[i] = &c[i];
    }
    // Larger than the colour slots in both directions, so it does not affect the size of the pass.
    tex_t ds = texture(9 * A, 54, 256, 256);   // D32 with stencil
    ex->rt.depth = &ds;
    resolve_rt(ex.get());
    for (int i = 0; i < 8; i++) {
        EXPECT_NE(ex->color[i].image, VK_NULL_HANDLE) << i;
        EXPECT_EQ(ex->pass_color[i], i & 1 ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM) << i;
        EXPECT_EQ(ex->pipe.color_fmt[i], i & 1 ? 41 : 37) << i;
    }
    EXPECT_EQ(ex->pass_w, 64u) << "slot 7 is the narrowest";
    EXPECT_EQ(ex->pass_h, 48u) << "slot 0 is the lowest";
    EXPECT_EQ(ex->depth.aspect, (VkImageAspectFlags)(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
    EXPECT_EQ(ex->pass_depth, VK_FORMAT_D32_SFLOAT_S8_UINT);
    // A combined format is named for both depth and stencil, unlike D32 alone, which leaves the
    // stencil format undefined.
    EXPECT_EQ(ex->pass_stencil, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_NE(view_of(ex.get(), &ex->depth), VK_NULL_HANDLE);
}

TEST_F(Targets, BlockViewsOfCompressedTextures)
{
    tex_t bc1 = texture(A, 65, 64, 40, 2);
    const VkTexImage* img = vk_texture_get(&bc1);
    ASSERT_NE(img, nullptr);
    // Rendering into blocks needs an image created for such views; where the device has none there
    // is nothing to check.
    if (!img->block_views)
        GTEST_SKIP() << "the device offers no block views of BC1";
    tex_t bc1arr = texture(2 * A, 65, 32, 32, 1, 4, 3);
    ASSERT_NE(vk_texture_get(&bc1arr), nullptr);
    // A BC1 block covers 4x4 texels in 8 bytes, the size of one R32G32_UINT texel, so 64x40 texels
    // become 16x10. Format 37 has 4 bytes per texel and cannot stand for a block. The array of
    // three layers is expected to offer one.
    struct {
        const char* what;
        const tex_t* t;
        int has_view;
        view_t v;
        int image;
        uint32_t w, h, level, layers;
    } cases[] = {
        {"R32G32_UINT over BC1 blocks: size in blocks", &bc1, 1, view_format(23), 1, 16, 10, 0, 1},
        {"no view format: left out", &bc1, 0, {}, 0, 0, 0, 0, 0},
        {"a view format of other block bytes: left out", &bc1, 1, view_format(37), 0, 0, 0, 0, 0},
        {"layers of an array: the first only", &bc1arr, 1, view_format(23), 1, 8, 8, 0, 1},
    };
    auto ex = new_exec();
    for (const auto& c : cases) {
        memset(&ex->rt, 0, sizeof ex->rt);
        ex->rt.n = 1;
        ex->rt.color[0] = c.t;
        ex->rt.cview[0] = c.v;
        ex->rt.has_cview[0] = (uint8_t)c.has_view;
        ex->rt_resolved = 0;
        resolve_rt(ex.get());
        const VkExecTarget& t = ex->color[0];
        EXPECT_EQ(t.image != VK_NULL_HANDLE, c.image != 0) << c.what;
        if (!t.image || !c.image)
            continue;
        // Marks that width and height count blocks, not texels of the texture.
        EXPECT_EQ(t.blocks, 1) << c.what;
        EXPECT_EQ(t.format, VK_FORMAT_R32G32_UINT) << c.what;
        EXPECT_EQ(t.nvn_format, 23) << c.what;
        EXPECT_EQ(t.view_type, VK_IMAGE_VIEW_TYPE_2D) << c.what;
        EXPECT_EQ(t.width, c.w) << c.what;
        EXPECT_EQ(t.height, c.h) << c.what;
        EXPECT_EQ(t.layers, c.layers) << c.what;
        EXPECT_NE(view_of(ex.get(), &t), VK_NULL_HANDLE) << c.what;
    }
}

TEST_F(Targets, RefusedTargetsAreLeftOutAndLoggedOncePerKind)
{
    tex_t unknown = texture(A, 81, 64, 64);       // no image for this format
    tex_t colour = texture(2 * A, 37, 96, 32);    // no depth attachment
    ASSERT_EQ(vk_texture_get(&unknown), nullptr);
    // Fetched ahead of the resolve because its usage bits differ between devices and appear in the
    // expected message.
    const VkTexImage* ci = vk_texture_get(&colour);
    ASSERT_NE(ci, nullptr);
    auto ex = new_exec();
    ex->rt.n = 1;
    ex->rt.color[0] = &unknown;
    ex->rt.depth = &colour;
    // The same payload is resolved three times, with rt_resolved cleared each time so that the
    // refusal really happens again; the message may still appear only once.
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 3; i++) {
            ex->rt_resolved = 0;
            resolve_rt(ex.get());
        }
    });
    EXPECT_EQ(ex->color[0].image, VK_NULL_HANDLE);
    // The slot keeps pointing at its texture although it has no image to render to.
    EXPECT_EQ(ex->color[0].tex, &unknown);
    EXPECT_EQ(ex->depth.image, VK_NULL_HANDLE);
    EXPECT_EQ(ex->pass_noatt, 1);
    EXPECT_EQ(count_in(err, "vk: render target format 0x51 target 1 (64x64, colour) left out: no image (usage 0, "
                            "type -1)"),
              1)
        << err;
    // The message prints the format code in hex, so 37 appears as 0x25, just as 81 appears as 0x51
    // above.
    char want[200];
    snprintf(want, sizeof want,
             "vk: render target format 0x25 target 1 (96x32, depth) left out: image without the attachment usage "
             "(usage %#x, type 1)",
             (unsigned)ci->usage);
    EXPECT_EQ(count_in(err, want), 1) << err;

    // Another size of the same format is another combination.
    tex_t other = texture(3 * A, 81, 32, 64);
    // The format code is the same as before and only the size differs, so a new message shows that
    // the size is part of what makes a combination.
    ex->rt.color[0] = &other;
    ex->rt_resolved = 0;
    err = capture_stderr([&] { resolve_rt(ex.get()); });
    EXPECT_EQ(count_in(err, "(32x64, colour) left out: no image"), 1) << err;
}

TEST_F(Targets, UpscalerImagesGetViewsOfTheThreadReleasedAtTheFence)
{
    // An image with no texture record, as the upscaler hands one.
    const VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
    VkImage big;
    VmaAllocation alloc;
    ASSERT_EQ(exec_dev::test_image(format, 320, 180, 1, 1,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &big, &alloc,
                                   VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE),
              VK_SUCCESS);

    // Filled by hand with no texture set, which sends view_of to the thread's own list instead of
    // the shared cache.
    VkExecTarget t{};
    t.image = big;
    t.format = format;
    t.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t.layers = 1;
    t.width = 320, t.height = 180, t.samples = 1;
    auto ex = new_exec();
    VkImageView v = view_of(ex.get(), &t);
    ASSERT_NE(v, VK_NULL_HANDLE);
    EXPECT_EQ(view_of(ex.get(), &t), v) << "found again in the thread's list";
    EXPECT_EQ(ex->nviews, 1);
    // More views than the list's first capacity.
    for (uint32_t i = 0; i < 20; i++) {
        VkExecTarget ti = t;
        ti.view_type = i & 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        (void)view_of(ex.get(), &ti);
    }
    // Twenty requests use just two view types: the even ones find the view made above, and the odd
    // ones share one new array view.
    EXPECT_EQ(ex->nviews, 2) << "one per distinct view";

    // Work left from earlier steps may still be pending, so the release is measured against this
    // count.
    int dead0 = dead_pending();
    views_release(ex.get());
    EXPECT_EQ(ex->nviews, 0);
    // Two views add a single entry, so the release hands its whole list over at once.
    EXPECT_EQ(dead_pending(), dead0 + 1) << "destroyed once the work that uses them is done";
    // The flush waits for submitted work and the collect then destroys what was queued; both are
    // needed before the count drops back.
    vk_upload_flush(1);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), dead0);
    EXPECT_NE(view_of(ex.get(), &t), VK_NULL_HANDLE) << "a fresh view after the release";
    // The fresh view has to be destroyed before the image it was made from, so release, flush and
    // collect come ahead of vmaDestroyImage.
    views_release(ex.get());
    vk_upload_flush(1);
    vk_mem_collect();
    vmaDestroyImage(vk_ctx()->vma, big, alloc);
}

// ---- views of textures -------------------------------------------------------------------

// One descriptor set of a combined image sampler (binding 0), a storage
// image (1) and a uniform texel buffer (2): writing a view into it lets the
// validation layer check the view, its layout and its image's usage.
struct Writer {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    Writer()
    {
        VkDevice dev = vk_ctx()->device;
        VkDescriptorSetLayoutBinding b[3]{};
        // The index in this array is also the binding number that image() and texel() write to.
        const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                           VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                           VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER};
        VkDescriptorPoolSize ps[3]{};
        for (uint32_t i = 0; i < 3; i++) {
            b[i].binding = i;
            b[i].descriptorType = types[i];
            b[i].descriptorCount = 1;
            // The set is never bound to a pipeline, so the stages are left as wide as possible.
            b[i].stageFlags = VK_SHADER_STAGE_ALL;
            ps[i].type = types[i];
            ps[i].descriptorCount = 1;
        }
        VkDescriptorSetLayoutCreateInfo lc{};
        lc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        lc.bindingCount = 3;
        lc.pBindings = b;
        EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &lc, nullptr, &layout), VK_SUCCESS);
        VkDescriptorPoolCreateInfo pc{};
        pc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pc.maxSets = 1;
        pc.poolSizeCount = 3;
        pc.pPoolSizes = ps;
        EXPECT_EQ(vkCreateDescriptorPool(dev, &pc, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        EXPECT_EQ(vkAllocateDescriptorSets(dev, &ai, &set), VK_SUCCESS);
    }
    ~Writer()
    {
        // Destroying the pool frees the set allocated from it, so the set needs no call of its
        // own.
        vkDestroyDescriptorPool(vk_ctx()->device, pool, nullptr);
        vkDestroyDescriptorSetLayout(vk_ctx()->device, layout, nullptr);
    }
    // Picks binding and descriptor type from storage. The write takes effect on the host at once,
    // and as no command buffer uses the set, the same binding can be overwritten again and again.
    void image(const VkDescriptorImageInfo& info, int storage)
    {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = storage ? 1 : 0;
        w.descriptorCount = 1;
        w.descriptorType = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &info;
        vkUpdateDescriptorSets(vk_ctx()->device, 1, &w, 0, nullptr);
    }
    // Writes the buffer view to binding 2; the pointer to the local v is good enough because
    // Vulkan reads it during the call.
    void texel(VkBufferView v)
    {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = 2;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        w.pTexelBufferView = &v;
        vkUpdateDescriptorSets(vk_ctx()->device, 1, &w, 0, nullptr);
    }
};

// Type codes are built from a base kind and flags: 2 is 2D, 0x100 adds an array, 0x200
// multisampling and 0x400 depth compare, so 0x502 is a 2D array with compare. The format matters
// for storage images only.
GfxShaderRes res(uint16_t type, uint8_t format = 0)
{
    GfxShaderRes r{};
    r.type = type;
    r.format = format;
    r.slot = 0;
    r.cbuf_slot = -1;
    r.count = 1;
    r.samp_slot = -1;
    return r;
}

samp_par linear_sampler()
{
    samp_par p{};
    p.minf = 4, p.magf = 1, p.ws = p.wt = p.wr = 1, p.cmp_func = 2;
    p.lod_min = -1000.0f, p.lod_max = 1000.0f, p.aniso = 1.0f;
    return p;
}

TEST_F(Targets, TextureViewsAreCachedAndDroppedWithTheirImage)
{
    tex_t t = texture(A, 37, 64, 64, 4);
    tex_t one = texture(2 * A, 37, 32, 32, 1);
    vk_texture_register(11, &t, nullptr);
    vk_texture_register(12, &one, nullptr);
    samp_par sp = linear_sampler();
    vk_sampler_register(5, &sp);
    auto ex = new_exec();
    GfxShaderRes r2 = res(2), r2a = res(0x102), cube = res(5), ms = res(0x202);
    // A handle holds the texture id in its low bits and the sampler id from bit 20 up: texture 11
    // with sampler 5 is 0x50000B.
    const uint64_t h = 11 | (5ull << 20);

    VkDescriptorImageInfo a, b, c;
    VkImage ia, ib, ic;
    tex_info_full(ex.get(), &r2, h, 0, 0, &a, &ia);
    tex_info_full(ex.get(), &r2, h, 0, 0, &b, &ib);
    ASSERT_NE(a.imageView, VK_NULL_HANDLE);
    EXPECT_EQ(b.imageView, a.imageView) << "same texture, same view: one VkImageView";
    EXPECT_EQ(ia, vk_texture_by_id(11, nullptr, nullptr)->image);
    EXPECT_EQ(a.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(a.sampler, vk_sampler_by_id(5));
    tex_info_full(ex.get(), &r2a, h, 0, 0, &c, &ic);
    EXPECT_NE(c.imageView, a.imageView) << "a 2D-array view of the same image is another view";
    EXPECT_EQ(ic, ia);

    // Resources the image cannot serve get the placeholder of their kind.
    VkDescriptorImageInfo pc, pm, e2;
    VkImage ipc, ipm, ie;
    tex_info_full(ex.get(), &cube, h, 0, 0, &pc, &ipc);
    // Handle 0 names no texture and so yields the placeholder of the kind, which serves as the
    // reference for the result just above.
    tex_info_full(ex.get(), &cube, 0, 0, 0, &e2, &ie);
    EXPECT_EQ(pc.imageView, e2.imageView) << "a cube resource on a plain 2D image";
    // A null image beside a valid view is how a caller can tell a placeholder from a real texture.
    EXPECT_EQ(ipc, VK_NULL_HANDLE);
    tex_info_full(ex.get(), &ms, h, 0, 0, &pm, &ipm);
    tex_info_full(ex.get(), &ms, 0, 0, 0, &e2, &ie);
    EXPECT_EQ(pm.imageView, e2.imageView) << "a multisampled resource on a single-sampled image";
    // The two refused resources differ in kind, so they must not share a placeholder.
    EXPECT_NE(pm.imageView, pc.imageView);

    // A 2D-array resource over a one-layer 2D image still gets the image.
    VkDescriptorImageInfo o;
    VkImage io;
    tex_info_full(ex.get(), &r2a, 12 | (5ull << 20), 0, 0, &o, &io);
    EXPECT_EQ(io, vk_texture_by_id(12, nullptr, nullptr)->image);
    EXPECT_NE(o.imageView, e2.imageView);

    // The image goes: its views leave the cache and die after the GPU.
    int dead0 = dead_pending();
    vk_exec_image_gone(ia);
    // The 2D view and the 2D-array view go; the view of texture 12 belongs to another image and is
    // not counted.
    EXPECT_EQ(dead_pending(), dead0 + 2) << "both views of the image";
    VkDescriptorImageInfo again;
    VkImage iag;
    tex_info_full(ex.get(), &r2, h, 0, 0, &again, &iag);
    // Comparing handles is meaningful here because the old view still exists, so the driver cannot
    // have given its handle to the new one.
    EXPECT_NE(again.imageView, a.imageView) << "a fresh view, the old one is still alive until collected";
    vk_upload_flush(1);
    vk_mem_collect();
    EXPECT_EQ(dead_pending(), 0);

    // The texture code tells the replay itself when it destroys an image.
    vk_texture_range_gone(A, 1 << 20, nullptr);
    vk_upload_flush(1);
    vk_mem_collect();
    // Slot 11 is registered again after its image went, so the lookup below has to produce a new
    // image and a view of it.
    vk_texture_register(11, &t, nullptr);
    VkDescriptorImageInfo fresh;
    VkImage ifr;
    tex_info_full(ex.get(), &r2, h, 0, 0, &fresh, &ifr);
    EXPECT_NE(fresh.imageView, VK_NULL_HANDLE);
    EXPECT_EQ(ifr, vk_texture_by_id(11, nullptr, nullptr)->image);
    // A view of the destroyed image would be a destroyed handle here.
    Writer w;
    w.image(fresh, 0);
}

TEST_F(Targets, TextureDescriptorsTakeSamplersLayoutsAndTheQuickPath)
{
    tex_t colour = texture(A, 37, 32, 32), depth = texture(2 * A, 51, 32, 32);
    vk_texture_register(21, &colour, nullptr);
    vk_texture_register(22, &depth, nullptr);
    samp_par sp = linear_sampler();
    vk_sampler_register(6, &sp);
    auto ex = new_exec();
    GfxShaderRes r2 = res(2), cmp = res(0x402), st = res(2, 25);
    const uint64_t hc = 21 | (6ull << 20), hd = 22 | (6ull << 20);

    // The quick path answers only once the exclusive one resolved the slot
    // in this submission.
    VkDescriptorImageInfo q;
    VkImage iq;
    // Starts a new submission, after which slots count as unresolved for the shared path until
    // tex_info_full has handled them.
    vk_texture_new_submit();
    EXPECT_EQ(tex_info_full_shared(ex.get(), &r2, hc, 0, 0, &q, &iq), 0);
    // q was not initialised, so the null view must have been written by the refusing call itself.
    EXPECT_EQ(q.imageView, VK_NULL_HANDLE);

    VkDescriptorImageInfo c, d, dc;
    VkImage ic, id, idc;
    tex_info_full(ex.get(), &r2, hc, 0, 0, &c, &ic);
    EXPECT_EQ(c.sampler, vk_sampler_by_id(6));
    // The exclusive call just above resolved this slot, so the shared one now answers 1 and must
    // give the same view, sampler and image.
    ASSERT_EQ(tex_info_full_shared(ex.get(), &r2, hc, 0, 0, &q, &iq), 1);
    EXPECT_EQ(q.imageView, c.imageView);
    EXPECT_EQ(q.sampler, c.sampler);
    EXPECT_EQ(iq, ic);

    // A depth image read without compare takes the point variant of the
    // slot's sampler; with compare, the slot's own.
    tex_info_full(ex.get(), &r2, hd, 0, 0, &d, &id);
    tex_info_full(ex.get(), &cmp, hd, 0, 0, &dc, &idc);
    // The lookup whose name ends in _locked expects the caller to hold the texture lock.
    vk_texture_lock();
    VkSampler point = vk_sampler_point_by_id_locked(6);
    vk_texture_unlock();
    EXPECT_EQ(d.sampler, point);
    EXPECT_EQ(dc.sampler, vk_sampler_by_id(6));
    EXPECT_EQ(id, idc);
    // Compare changes the sampler only, so both resources share the cached view.
    EXPECT_EQ(d.imageView, dc.imageView) << "one depth view for both";

    // Storage: no sampler, GENERAL.
    VkDescriptorImageInfo s;
    VkImage is;
    // The first flag after the handle asks for a storage descriptor and the second for a separate
    // texture without sampler.
    tex_info_full(ex.get(), &st, hc, 1, 0, &s, &is);
    EXPECT_EQ(s.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(s.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(is, ic);
    EXPECT_EQ(s.imageView, c.imageView) << "one level, identity, the image's format: the same view serves both";

    // An image the pass renders to while it samples it: the feedback layout.
    ex->fbl_img[0] = ic;
    ex->nfbl = 1;
    VkDescriptorImageInfo f;
    VkImage ifb;
    tex_info_full(ex.get(), &r2, hc, 0, 0, &f, &ifb);
    EXPECT_EQ(f.imageLayout, VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT);
    // The feedback case changes the layout alone; the view stays the cached one.
    EXPECT_EQ(f.imageView, c.imageView);
    tex_info_full(ex.get(), &r2, hd, 0, 0, &f, &ifb);
    EXPECT_EQ(f.imageLayout, VK_IMAGE_LAYOUT_GENERAL) << "another image";

    // Separate textures take no sampler; an unregistered sampler slot the placeholder's.
    tex_info_full(ex.get(), &r2, hc, 0, 1, &f, &ifb);
    EXPECT_EQ(f.sampler, VK_NULL_HANDLE);
    tex_info_full(ex.get(), &r2, 21 | (99ull << 20), 0, 0, &f, &ifb);
    EXPECT_EQ(f.sampler, vk_exec_dummy_sampler(0));
    tex_info_full(ex.get(), &cmp, 21 | (99ull << 20), 0, 0, &f, &ifb);
    EXPECT_EQ(f.sampler, vk_exec_dummy_sampler(1));

    Writer w;
    w.image(c, 0);
    w.image(d, 0);
    w.image(s, 1);
}

// An ASTC texture re-encoded as BC7 and stored into by the GPU decoder has
// storage usage that BC7 lacks (EXTENDED_USAGE): its sampled view must take
// sampled usage only, or the validation layer reports the view (and the
// fixture fails the test).
TEST_F(Targets, SampledViewOfAnAstcStoreImageLeavesItsStorageUsageOut)
{
    if (!vk_astc_bc7() || !vk_astc_store_on())
        GTEST_SKIP() << "no BC7 re-encoding or no direct store on this device";
    // The check has to be finished before the texture is created, because the image is made with
    // or without direct store according to its result.
    vk_astc_store_check_start();
    vk_astc_store_check_wait();
    tex_t t = texture(A, 121, 256, 256);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    if (!img->astc_store)
        GTEST_SKIP() << "the driver's check refused direct stores into BC images";
    ASSERT_EQ(img->format, VK_FORMAT_BC7_UNORM_BLOCK);
    // The precondition of the test: unless the image carries storage usage there is nothing for
    // the view to leave out.
    ASSERT_TRUE(img->usage & VK_IMAGE_USAGE_STORAGE_BIT);
    // Counting around this one call ties an error to the view, where the check at teardown could
    // only blame the test as a whole.
    long before = vk_validation_errors_total();
    GfxShaderRes r = res(2);
    EXPECT_NE(get_view(img, nullptr, 0, r.type, 0, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_validation_errors_total(), before) << "the view of the BC7 image kept its storage usage";
}

TEST_F(Targets, TextureQualitySkipsTopLevelsOfSampledTextures)
{
    // Read with the replay's settings: a change takes effect at the next read only.
    setenv("QELT_TEX_QUALITY", "quarter", 1);
    vk_exec_knobs_read();
    tex_t t = texture(A, 64, 1024, 512, 10);   // E5B9G9R9: sampled only, where the device renders no such format
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    // Skipping levels applies to textures that are only sampled, so a device that can render to
    // this format cannot show it.
    if (img->usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT))
        GTEST_SKIP() << "the device renders to this format";
    GfxShaderRes r = res(2);
    VkImageView q = get_view(img, nullptr, 0, r.type, 0, 0);
    unsetenv("QELT_TEX_QUALITY");
    // Quarter size is two levels down, 1024x512 to 256x128, leaving levels 2 to 9. Since views are
    // cached by what they show, asking for those eight levels explicitly must return the same
    // handle as the default view.
    view_t two = view_levels(2, 8), all = view_levels(0, 10);
    VkImageView from2 = get_view(img, &two, 1, r.type, 0, 0);
    VkImageView full = get_view(img, &all, 1, r.type, 0, 0);
    ASSERT_NE(q, VK_NULL_HANDLE);
    // Equal to the view of all ten levels means that no level was skipped, so the setting did not
    // take effect.
    if (q == full)
        GTEST_SKIP() << "the quality was read earlier in this process";
    EXPECT_EQ(q, from2) << "quarter: viewed from level 2 with 8 levels, the same view as levels 2..9";

    // A render-target texture skips none.
    tex_t rt = texture(2 * A, 37, 1024, 512, 10);
    const VkTexImage* ri = vk_texture_get(&rt);
    ASSERT_NE(ri, nullptr);
    view_t rall = view_levels(0, 10);
    // Without a view of its own the render-target texture shows all ten levels, even though the
    // quality setting is in force.
    EXPECT_EQ(get_view(ri, nullptr, 0, r.type, 0, 0), get_view(ri, &rall, 1, r.type, 0, 0));
}

TEST_F(Targets, RenderTargetViewsOfOneTargetAreShared)
{
    tex_t t = texture(A, 37, 128, 128, 2, 4, 4);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    // Level 1, first layer 2 and one layer, the same choice the payload below makes through its
    // view, so both ways must lead to one cache entry.
    VkImageView a = vk_exec_target_view(img->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                        VK_IMAGE_ASPECT_COLOR_BIT, 1, 2, 1, 0);
    EXPECT_EQ(vk_exec_target_view(img->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                  VK_IMAGE_ASPECT_COLOR_BIT, 1, 2, 1, 0),
              a);
    // Only the layer differs, which must be enough to make a separate view.
    EXPECT_NE(vk_exec_target_view(img->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                  VK_IMAGE_ASPECT_COLOR_BIT, 1, 3, 1, 0),
              a);
    auto ex = new_exec();
    ex->rt.n = 1;
    ex->rt.color[0] = &t;
    view_t v = view_levels(1, 1);
    v.set_layers = 1, v.min_layer = 2, v.nlayers = 1;
    ex->rt.cview[0] = v;
    ex->rt.has_cview[0] = 1;
    resolve_rt(ex.get());
    EXPECT_EQ(view_of(ex.get(), &ex->color[0]), a) << "the pass uses the same cached view";

    // A sampled view of the same level and layer is another view.
    GfxShaderRes r = res(2);
    view_t sv = v;
    VkImageView s = get_view(img, &sv, 1, r.type, 0, 0);
    EXPECT_NE(s, VK_NULL_HANDLE);
    // Attachment and sampled views are kept apart even for the same level and layer.
    EXPECT_NE(s, a);
}

TEST_F(Targets, ReplayingThreadsShareOneViewPerKey)
{
    tex_t t = texture(A, 37, 64, 64, 1, 4, 8);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    // The handle is fetched before the threads start, so they share only the view cache and not
    // the texture lookup.
    VkImage image = img->image;
    // Four threads ask for the views of eight layers, in different orders.
    std::vector<VkImageView> got(4 * 8);
    std::vector<std::thread> th;
    for (int k = 0; k < 4; k++)
        th.emplace_back([&, k] {
            for (int round = 0; round < 50; round++)
                for (uint32_t i = 0; i < 8; i++) {
                    // The step 2k + 1 is odd and thus has no common factor with 8, so a round
                    // visits each layer once. Thread 1 starts with 0, 3, 6, 1, 4, 7, 2, 5, and the
                    // round number shifts the starting layer.
                    uint32_t layer = (i * (2 * k + 1) + (uint32_t)round) % 8;
                    VkImageView v = vk_exec_target_view(image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                                        VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1, 0);
                    VkImageView& slot = got[(size_t)k * 8 + layer];
                    if (!slot)
                        slot = v;
                    else if (slot != v)
                        slot = (VkImageView)(uintptr_t)1;   // a second view of one key
                }
        });
    for (auto& x : th)
        x.join();
    std::set<VkImageView> distinct;
    for (uint32_t layer = 0; layer < 8; layer++) {
        // Thread 0 is the reference, so a key that got two views across threads fails here.
        for (int k = 1; k < 4; k++)
            EXPECT_EQ(got[(size_t)k * 8 + layer], got[layer]) << "layer " << layer << " thread " << k;
        distinct.insert(got[layer]);
    }
    // Eight layers must give eight views; fewer would mean that two layers share one.
    EXPECT_EQ(distinct.size(), 8u);
    // Needed besides the comparison above, which would pass if all four threads had stored the
    // marker for a layer.
    EXPECT_EQ(distinct.count((VkImageView)(uintptr_t)1), 0u);
}

TEST_F(Targets, PlaceholdersOfEveryKindAndFormat)
{
    dummies_init();
    dummies_init();   // once
    EXPECT_NE(vk_exec_zero_buffer(), VK_NULL_HANDLE);
    EXPECT_NE(vk_exec_zero_view(), VK_NULL_HANDLE);
    EXPECT_NE(vk_exec_dummy_sampler(0), VK_NULL_HANDLE);
    EXPECT_NE(vk_exec_dummy_sampler(1), VK_NULL_HANDLE);
    EXPECT_NE(vk_exec_dummy_sampler(0), vk_exec_dummy_sampler(1));

    // One colour placeholder per kind: 1D, 1D array, 2D, 2D array, 3D, cube,
    // cube array, 2D multisampled and its array.
    const uint16_t kinds[9] = {1, 0x101, 2, 0x102, 4, 5, 0x105, 0x202, 0x302};
    std::set<VkImageView> seen;
    auto ex = new_exec();
    for (int k = 0; k < 9; k++) {
        GfxShaderRes r = res(kinds[k]);
        VkDescriptorImageInfo d;
        VkImage im;
        tex_info_full(ex.get(), &r, 0, 0, 0, &d, &im);
        EXPECT_NE(d.imageView, VK_NULL_HANDLE) << k;
        EXPECT_EQ(im, VK_NULL_HANDLE) << k;
        EXPECT_EQ(d.imageLayout, VK_IMAGE_LAYOUT_GENERAL) << k;
        EXPECT_EQ(d.sampler, vk_exec_dummy_sampler(0)) << k;
        // Collected to count distinct views now and to tell the depth placeholders from them
        // later.
        seen.insert(d.imageView);
        // Separate images and storage images carry no sampler.
        tex_info_full(ex.get(), &r, 0, 0, 1, &d, &im);
        EXPECT_EQ(d.sampler, VK_NULL_HANDLE) << k;
    }
    EXPECT_EQ(seen.size(), 9u) << "nine distinct placeholders";

    // Depth-compare resources of 2D, 2D array, cube and cube array kinds get
    // depth placeholders, with the compare sampler.
    for (uint16_t t : {0x402, 0x502, 0x405, 0x505}) {
        GfxShaderRes r = res(t);
        VkDescriptorImageInfo d;
        VkImage im;
        tex_info_full(ex.get(), &r, 0, 0, 0, &d, &im);
        EXPECT_NE(d.imageView, VK_NULL_HANDLE) << t;
        // A compare sampler needs a depth format, so reusing the colour placeholder of the same
        // shape would be wrong.
        EXPECT_EQ(seen.count(d.imageView), 0u) << t << ": not a colour placeholder";
        EXPECT_EQ(d.sampler, vk_exec_dummy_sampler(1)) << t;
        VkDescriptorImageInfo d2;
        tex_info_full(ex.get(), &r, 0, 0, 0, &d2, &im);
        EXPECT_EQ(d2.imageView, d.imageView) << t << ": made once";
    }

    // Storage placeholders of every format code for the single-sampled
    // kinds; code 25 and codes outside 1..39 use the colour placeholder's
    // storage view, multisampled kinds too.
    for (int k = 0; k < 7; k++) {
        std::set<VkImageView> formats;
        // Code 25 is the reference because the codes without a placeholder of their own fall back
        // to its view; 0 and 40 lie just outside the valid range.
        VkImageView colour = storage_dummy(k, 25);
        EXPECT_NE(colour, VK_NULL_HANDLE);
        EXPECT_EQ(storage_dummy(k, 0), colour);
        EXPECT_EQ(storage_dummy(k, 40), colour);
        for (uint32_t code : {3u, 10u, 11u, 29u, 36u}) {
            VkImageView v = storage_dummy(k, code);
            EXPECT_NE(v, VK_NULL_HANDLE) << k << " " << code;
            EXPECT_EQ(storage_dummy(k, code), v) << "found again";
            formats.insert(v);
        }
        EXPECT_EQ(formats.count(colour), 0u) << k;
        // Five codes give five views, so formats do not share a placeholder within a kind.
        EXPECT_EQ(formats.size(), 5u) << k;
    }
    // Kind 7 is multisampled and has no placeholder per format, so code 3 gives the same view as
    // code 25.
    EXPECT_EQ(storage_dummy(7, 3), storage_dummy(7, 25));
    // The empty handle of a storage resource of code 3 is its R8_UINT placeholder.
    GfxShaderRes st = res(2, 3);
    VkDescriptorImageInfo d;
    VkImage im;
    tex_info_full(ex.get(), &st, 0, 1, 0, &d, &im);
    EXPECT_EQ(d.imageView, storage_dummy(2, 3));
    EXPECT_EQ(d.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(d.imageLayout, VK_IMAGE_LAYOUT_GENERAL);

    // Written into descriptors: the validation layer checks each view
    // against its descriptor type, layout and image usage.
    {
        Writer w;
        for (uint16_t t : kinds) {
            GfxShaderRes r = res(t);
            tex_info_full(ex.get(), &r, 0, 0, 0, &d, &im);
            w.image(d, 0);
        }
        for (int k = 0; k < 7; k++)
            for (uint32_t code = 1; code <= 39; code++) {
                VkDescriptorImageInfo si{};
                si.imageView = storage_dummy(k, code);
                si.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
                // Stops at a null view, so that none is written into the descriptor set below.
                ASSERT_NE(si.imageView, VK_NULL_HANDLE) << k << " " << code;
                w.image(si, 1);
            }
        w.texel(vk_exec_zero_view());
    }
    // The writer's scope has closed by now, so its descriptor set is gone before the placeholders
    // are destroyed.
    vk_exec_draw_shutdown();
    dummies_init();   // made again after a shutdown
    EXPECT_NE(vk_exec_zero_buffer(), VK_NULL_HANDLE);
}

TEST_F(Targets, NumericClassOfBoundTextures)
{
    tex_t u32 = texture(A, 11, 16, 16), s32 = texture(2 * A, 12, 16, 16), rgba = texture(3 * A, 37, 16, 16);
    tex_t f32 = texture(4 * A, 10, 16, 16), e5 = texture(5 * A, 64, 16, 16);
    vk_texture_register(1, &u32, nullptr);
    vk_texture_register(2, &s32, nullptr);
    vk_texture_register(3, &rgba, nullptr);
    vk_texture_register(4, &f32, nullptr);
    vk_texture_register(5, &e5, nullptr);
    // These two images are needed for their listed flag, which decides two of the expected values
    // below.
    const VkTexImage* fi = vk_texture_by_id(4, nullptr, nullptr);
    const VkTexImage* ei = vk_texture_by_id(5, nullptr, nullptr);
    ASSERT_NE(fi, nullptr);
    ASSERT_NE(ei, nullptr);
    GfxShaderRes sampled = res(2), st11 = res(2, 11), st10 = res(2, 10);
    // The result is 2 for unsigned, 1 for signed, and 0 for float, normalised or no texture.
    // Storage follows the shader's format code where the image can be viewed that way: a float
    // image read as R32_UINT is 2, but 0 when its format list rules that view out.
    struct {
        const char* what;
        uint64_t handle;
        const GfxShaderRes* r;
        int storage, want;
    } cases[] = {
        {"unsigned", 1, &sampled, 0, 2},
        {"signed", 2, &sampled, 0, 1},
        {"normalised", 3, &sampled, 0, 0},
        {"an empty handle", 0, &sampled, 0, 0},
        {"an unregistered slot", 77, &sampled, 0, 0},
        {"storage of a float image read as R32_UINT", 4, &st11, 1, fi->listed ? 0 : 2},
        {"storage of a float image read as float", 4, &st10, 1, 0},
        {"storage of a packed 32-bit image read as R32_UINT", 5, &st11, 1, ei->listed ? 0 : 2},
        {"the sampler bits of the handle do not matter", 1 | (9ull << 20), &sampled, 0, 2},
    };
    // Most handles here carry a texture id alone; the last case adds sampler 9 from bit 20 up and
    // must still find texture 1.
    for (const auto& c : cases)
        EXPECT_EQ(vk_exec_res_numeric(c.handle, c.r, c.storage), c.want) << c.what;
}

}  // namespace
