// The rules of clears and fixed state that need no device: when a clear is an
// image clear, the flipped viewport, the vertex streams a pipeline reads, the
// attachments a draw writes, the layered depth clear's per-thread sequences,
// and the clears that record nothing at all.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// A replay state of a test's own: all bytes zero, then the few fields that must not be zero. The
// pass is 256 x 144 with one layer, and the expected values of the tables below rest on that size.
std::unique_ptr<VkExec> fresh()
{
    std::unique_ptr<VkExec> ex(new VkExec);
    // new VkExec alone may leave plain members indeterminate, so the bytes are zeroed first. This
    // has to come before the assignments below, which it would otherwise wipe out.
    memset((void*)ex.get(), 0, sizeof(VkExec));
    ex->barrier_at = ex->clear_run_at = ex->last_dispatch = -1;
    ex->rt_resolved = 1;
    ex->pass_w = 256;
    ex->pass_h = 144;
    ex->pass_layers = 1;
    ex->depth_range[1] = 1.0f;
    return ex;
}

// A made-up handle. The rules only compare it with others or with VK_NULL_HANDLE, so no Vulkan
// object has to stand behind it.
VkImage handle(uintptr_t v) { return (VkImage)v; }

TEST(ClearRules, ImageClearOnlyForAWholePlainTargetOutsideAPass)
{
    VkTexImage srgb_img{};
    srgb_img.format = VK_FORMAT_R8G8B8A8_UNORM;
    struct Case {
        const char* what;
        int in_pass, is3d, blocks;
        VkFormat view;
        uint32_t w, h;
        int has_scissor;
        // Counts only with has_scissor 1. The first row leaves it all zero and still wants 1, so
        // an unset scissor must not be taken for an empty one.
        p_scissor sc;
        int want;
    } cases[] = {
        {"whole target", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 0, {}, 1},
        {"a pass is open", 1, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 0, {}, 0},
        {"3D target", 0, 1, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 0, {}, 0},
        {"block view", 0, 0, 1, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 0, {}, 0},
        {"sRGB twin view", 0, 0, 0, VK_FORMAT_R8G8B8A8_SRGB, 256, 144, 0, {}, 0},
        {"narrower than the pass", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 128, 144, 0, {}, 0},
        {"shorter than the pass", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 72, 0, {}, 0},
        {"scissor covering it", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 1, {0, 0, 256, 144}, 1},
        {"scissor beyond it", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 1, {-4, -4, 4000, 4000}, 1},
        {"scissor from x 10", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 1, {10, 0, 256, 144}, 0},
        {"scissor one row short", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 1, {0, 0, 256, 143}, 0},
        {"scissor far corner overflowing", 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 256, 144, 1,
         {0, 0, 0x7fffffff, 0x7fffffff}, 1},
    };
    for (const Case& c : cases) {
        auto ex = fresh();
        ex->in_pass = c.in_pass;
        ex->has_scissor = c.has_scissor;
        ex->scissor = c.sc;
        VkExecTarget t{};
        t.image = handle(1);
        t.img = &srgb_img;
        // The view's format is set apart from the image's own, which stays UNORM. An image clear
        // converts the colour by the image's format, so through an sRGB view it would store other
        // values than a clear in a pass.
        t.format = c.view;
        t.is3d = (uint8_t)c.is3d;
        t.blocks = (uint8_t)c.blocks;
        t.width = c.w;
        t.height = c.h;
        t.layers = 1;
        EXPECT_EQ(clear_is_image(ex.get(), &t), c.want) << c.what;
    }
}

// The flip puts y at the lower edge and negates the height: {5, 6, 100, 50} becomes y 6 + 50 = 56
// and height -50. Sizes are raised to 1 before that, so height 0 at y 20 gives y 21 and height -1.
TEST(ClearRules, ViewportIsViewportZeroFlippedAndAtLeastOnePixel)
{
    struct Case {
        const char* what;
        int has_vp;
        float vp[4];
        VkViewport want;
    } cases[] = {
        {"no viewport: the pass", 0, {}, {0, 144, 256, -144, 0.25f, 0.75f}},
        {"viewport 0", 1, {5, 6, 100, 50}, {5, 56, 100, -50, 0.25f, 0.75f}},
        {"zero size", 1, {10, 20, 0, 0}, {10, 21, 1, -1, 0.25f, 0.75f}},
        {"half a pixel", 1, {0, 0, 0.5f, 300}, {0, 300, 1, -300, 0.25f, 0.75f}},
    };
    for (const Case& c : cases) {
        auto ex = fresh();
        ex->has_vp = c.has_vp;
        memcpy(ex->vp[0], c.vp, sizeof c.vp);
        ex->vp[1][2] = 999;   // only viewport 0 counts
        // Differs from the 0 to 1 of fresh(), so a viewport with a fixed depth range would fail.
        // The table's numbers are exact in binary, which lets the floats be compared with
        // EXPECT_EQ.
        ex->depth_range[0] = 0.25f;
        ex->depth_range[1] = 0.75f;
        VkViewport v = vk_exec_viewport(ex.get());
        EXPECT_EQ(v.x, c.want.x) << c.what;
        EXPECT_EQ(v.y, c.want.y) << c.what;
        EXPECT_EQ(v.width, c.want.width) << c.what;
        EXPECT_EQ(v.height, c.want.height) << c.what;
        EXPECT_EQ(v.minDepth, c.want.minDepth) << c.what;
        EXPECT_EQ(v.maxDepth, c.want.maxDepth) << c.what;
    }
}

// The stream number sits in the attribute word from bit 27 up, and the answer has bit n set for
// stream n. Only attributes whose bit is set in vs_inputs contribute.
TEST(ClearRules, StreamsAreThoseOfTheAttributesTheVertexShaderReads)
{
    auto ex = fresh();
    EXPECT_EQ(vk_exec_streams(ex.get(), nullptr), 0xffffu) << "no pipeline info: every stream";
    VkPipeInfo info{};
    EXPECT_EQ(vk_exec_streams(ex.get(), &info), 0u) << "no vertex inputs";
    // The lower bits are filled as well, to show that they do not leak into the stream number.
    ex->pipe.vattr[0] = 3u << 27 | 12u << 8 | 5;   // stream 3
    ex->pipe.vattr[1] = 3u << 27;                  // stream 3 again
    ex->pipe.vattr[4] = 15u << 27;                 // stream 15
    ex->pipe.vattr[7] = 9u << 27;                  // not read
    info.vs_inputs = 1u << 0 | 1u << 1 | 1u << 4;
    // Attributes 0 and 1 share stream 3 and give one bit, attribute 4 gives bit 15: 0x8008. Stream
    // 9 stays out because bit 7 of vs_inputs is clear.
    EXPECT_EQ(vk_exec_streams(ex.get(), &info), 1u << 3 | 1u << 15);
}

// In the answer bit n stands for colour target n and bit 8 for the depth attachment, which stencil
// use sets too.
TEST(ClearRules, WriteMaskHasDepthForDepthWritesOrStencilAndColourTargetsWithChannels)
{
    auto ex = fresh();
    ex->depth.image = handle(9);
    ex->pass_ncolor = 3;
    ex->color[0].image = handle(1);
    ex->color[2].image = handle(3);   // target 1 has no image
    VkPipeState s{};
    vk_pipe_state_defaults(&s);
    // Four bits per target. Target 2 has a single channel and still counts; target 1 has all four
    // but no image, so it does not.
    s.chmask.mask = 0xf | 0xf << 4 | 0x1 << 8 | 0xf << 12;   // target 3 lies beyond pass_ncolor
    struct Case {
        const char* what;
        // Bit 0 is the depth test, bit 1 the depth write, 0x40 the stencil test. A depth write
        // without the test changes nothing in the attachment, hence no bit 8 for 0x2.
        uint64_t ds;
        uint32_t want;
    } cases[] = {
        {"depth test and write", 0x3, 1u << 8 | 1u << 0 | 1u << 2},
        {"depth test alone", 0x1, 1u << 0 | 1u << 2},
        {"depth write without test", 0x2, 1u << 0 | 1u << 2},
        {"stencil test", 0x40, 1u << 8 | 1u << 0 | 1u << 2},
    };
    for (const Case& c : cases) {
        s.ds = c.ds;
        EXPECT_EQ(feedback_wmask(ex.get(), &s), c.want) << c.what;
    }
    ex->depth.image = VK_NULL_HANDLE;
    s.ds = 0x3;
    EXPECT_EQ(feedback_wmask(ex.get(), &s), 1u << 0 | 1u << 2) << "no depth attachment";
}

// The kept write mask answers for the same key only while the pass
// attachments it was found for are the same: each row changes one input
// between two calls, and the second answer must be a fresh derivation's.
TEST(ClearRules, AKeptWriteMaskFollowsTheAttachmentsAndTheKey)
{
    vk_exec_draw_thread();
    vk_exec_draw_new_cb();
    VkPipeState s{};
    vk_pipe_state_defaults(&s);
    s.chmask.mask = 0xf | 0xf << 4 | 0xf << 8;
    struct Case {
        const char* what;
        void (*change)(VkExec* ex, uint64_t* id);
        uint32_t want;
    } cases[] = {
        {"nothing changes", [](VkExec*, uint64_t*) {}, 1u << 8 | 3u},
        {"a colour target loses its image", [](VkExec* ex, uint64_t*) { ex->color[1].image = VK_NULL_HANDLE; },
         1u << 8 | 1u},
        {"the depth target goes", [](VkExec* ex, uint64_t*) { ex->depth.image = VK_NULL_HANDLE; }, 3u},
        {"the pass has fewer targets", [](VkExec* ex, uint64_t*) { ex->pass_ncolor = 1; }, 1u << 8 | 1u},
        {"the pass has more targets",
         [](VkExec* ex, uint64_t*) {
             ex->pass_ncolor = 3;
             ex->color[2].image = handle(3);
         },
         1u << 8 | 7u},
        // Another key (here without depth writes) is another state.
        {"another key", [](VkExec*, uint64_t* id) { *id = 8; }, 3u},
        {"a key without an id", [](VkExec*, uint64_t* id) { *id = 0; }, 3u},
    };
    for (const Case& c : cases) {
        auto ex = fresh();
        ex->depth.image = handle(9);
        ex->pass_ncolor = 2;
        ex->color[0].image = handle(1);
        ex->color[1].image = handle(2);
        s.ds = 0x3;
        uint64_t id = 7;
        // The row before may have left an answer for the same id 7 under other attachments. After
        // the row with three targets that is 0x107, and this call must still find 0x103.
        EXPECT_EQ(feedback_wmask_kept(ex.get(), &s, id), 1u << 8 | 3u) << c.what;
        c.change(ex.get(), &id);
        // An id stands for one key, so the state changes only together with the id. Changing s
        // under id 7 would break what the kept answer relies on.
        if (id != 7)
            s.ds = 0;
        EXPECT_EQ(feedback_wmask_kept(ex.get(), &s, id), c.want) << c.what;
        EXPECT_EQ(feedback_wmask(ex.get(), &s), c.want) << c.what << ": the derivation itself";
    }
}

// dc_seq returns the place of an image's layer mask and moves that image to the front, so even the
// reads in the expectations change which image leaves next.
TEST(ClearRules, SequencesAreKeptForTheFourMostRecentImages)
{
    (*vk_exec_dc()) = ExecDC{};
    for (uintptr_t i = 1; i <= 4; i++)
        *dc_seq(handle(i)) = (uint32_t)i;
    // From newest to oldest the order was 4, 3, 2, 1; this call makes it 1, 4, 3, 2.
    EXPECT_EQ(*dc_seq(handle(1)), 1u) << "the oldest comes back to the front with its mask";
    EXPECT_EQ(*dc_seq(handle(5)), 0u) << "a new image starts with no layers";
    // 2 was the least recently used when 5 came: it is gone.
    EXPECT_EQ(*dc_seq(handle(2)), 0u);
    // Asking for 2 took a place again and pushed out 3, which leaves 2, 5, 1, 4. Of the first
    // images only 4 and 1 can still be checked for their old masks.
    EXPECT_EQ(*dc_seq(handle(4)), 4u);
    EXPECT_EQ(*dc_seq(handle(1)), 1u);
}

// Bit n of pending is layer n. A pass on the same image clears the bits it covers: layers 4 to 6
// are 0x70, which leaves 0xffffff8f.
TEST(ClearRules, PendingLayersLeaveByPassesAndAllByADrop)
{
    struct Case {
        const char* what;
        VkImage img;
        // The range may end past layer 31. Counts of 32 and more need care in the mask, since
        // shifting a 32-bit value by 32 is undefined in C++.
        uint32_t layer0, layers;
        uint32_t want;
    } cases[] = {
        {"one layer", handle(7), 2, 1, 0xfffffffbu},
        {"three layers from 4", handle(7), 4, 3, 0xffffff8fu},
        {"all 32", handle(7), 0, 32, 0},
        {"more than 32", handle(7), 0, 40, 0},
        {"reaching past layer 31", handle(7), 30, 8, 0x3fffffffu},
        {"another image", handle(8), 0, 4, 0xffffffffu},
    };
    for (const Case& c : cases) {
        (*vk_exec_dc()) = ExecDC{};
        vk_exec_dc()->img = handle(7);
        vk_exec_dc()->pending = 0xffffffffu;
        dc_pass_layers(c.img, c.layer0, c.layers);
        EXPECT_EQ(vk_exec_dc()->pending, c.want) << c.what;
    }
    vk_exec_dc()->pending = 0x6;
    dc_drop("COPY_B2B");
    EXPECT_EQ(vk_exec_dc()->pending, 0u);
    EXPECT_STREQ(vk_exec_dc()->dropped_by, "COPY_B2B");
    dc_drop("a new submission");
    EXPECT_STREQ(vk_exec_dc()->dropped_by, "COPY_B2B") << "nothing was pending: the reason stays that of the drop";
}

TEST(ClearRules, SamplingCountsOnlyForThePendingImage)
{
    uint64_t r, s, a, b;
    // Empties the counters, which earlier tests in the same process may have raised; the values
    // are thrown away.
    vk_exec_dc_stats(&r, &s, &a, &b);
    (*vk_exec_dc()) = ExecDC{};
    vk_exec_dc()->img = handle(7);
    vk_exec_dc()->pending = 0x2;
    vk_exec_dc_read(handle(7));
    vk_exec_dc_read(handle(8));
    vk_exec_dc_read(VK_NULL_HANDLE);
    // The image still matches, but with no layer pending the read must not count. Of the four
    // reads only the first does.
    vk_exec_dc()->pending = 0;
    vk_exec_dc_read(handle(7));
    vk_exec_dc_stats(&r, &s, &a, &b);
    EXPECT_EQ(r, 1u);
    vk_exec_dc_stats(&r, &s, &a, &b);
    EXPECT_EQ(r, 0u) << "read and zeroed";
}

// Clears that end before anything is recorded: the command buffer is never
// touched (it is null here), and colour clears still count (this thread counts
// into vk_exec_frame_all).
TEST(ClearRules, ClearsThatRecordNothing)
{
    auto ex = fresh();
    // The target fills the pass and no pass is open, so each row below is ended by its own reason
    // and not by the target's shape.
    ex->pass_ncolor = 1;
    ex->color[0].image = handle(1);
    ex->color[0].width = 256;
    ex->color[0].height = 144;
    ex->color[0].layers = 1;
    ex->depth.image = handle(2);
    ex->depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    struct Case {
        const char* what;
        // The rows after the mask rows use 0xf, so that the index or the disabled rendering is
        // what ends them. 0x10 has a bit set, but none of the four channel bits.
        int index, mask;
        int disabled;
    } colour[] = {
        {"mask 0", 0, 0, 0},
        {"mask 0x7", 0, 0x7, 0},
        {"mask 0x10", 0, 0x10, 0},
        {"negative target", -1, 0xf, 0},
        {"target beyond the pass", 1, 0xf, 0},
        {"rendering disabled", 0, 0xf, 1},
    };
    for (const Case& c : colour) {
        // The counter runs on through the process, so each row looks at the difference. ex is
        // shared by the rows: once one records something, the later ones fail too.
        uint64_t clears0 = vk_exec_frame_all.clears;
        ex->render_disabled = c.disabled;
        p_clear_color cc{c.index, c.mask, {1, 0, 0, 1}};
        clear_color(ex.get(), &cc);
        EXPECT_EQ(ex->recorded, 0) << c.what;
        EXPECT_EQ(vk_exec_frame_all.clears, clears0 + 1) << c.what;
    }
    // The last row left rendering disabled, which would end the clear before the missing image
    // mattered.
    ex->render_disabled = 0;
    ex->color[0].image = VK_NULL_HANDLE;
    p_clear_color unbound{0, 0xf, {1, 0, 0, 1}};
    clear_color(ex.get(), &unbound);
    EXPECT_EQ(ex->recorded, 0) << "target without an image";

    struct DsCase {
        const char* what;
        VkImageAspectFlags aspect;
        // The values are depth, whether to clear depth, stencil and the stencil mask. {1, 0, 5,
        // 0x0f} therefore asks for stencil 5 in the low four bits only.
        p_clear_ds c;
        int disabled;
    } ds[] = {
        {"neither depth nor stencil", VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, {1, 0, 5, 0}, 0},
        {"partial stencil mask alone", VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, {1, 0, 5, 0x0f}, 0},
        {"stencil on a depth-only target", VK_IMAGE_ASPECT_DEPTH_BIT, {1, 0, 5, 0xff}, 0},
        {"depth on a stencil-only target", VK_IMAGE_ASPECT_STENCIL_BIT, {1, 1, 5, 0}, 0},
        {"rendering disabled", VK_IMAGE_ASPECT_DEPTH_BIT, {1, 1, 0, 0xff}, 1},
    };
    for (const DsCase& c : ds) {
        // The aspect limits what can be cleared: a stencil mask of 0xff on a depth-only target,
        // with the depth flag 0, leaves nothing to do.
        ex->depth.aspect = c.aspect;
        ex->render_disabled = c.disabled;
        clear_ds(ex.get(), &c.c);
        EXPECT_EQ(ex->recorded, 0) << c.what;
    }
    // Enabled again, so that the missing depth image alone ends a clear that asks for both depth
    // and full stencil.
    ex->render_disabled = 0;
    ex->depth.image = VK_NULL_HANDLE;
    p_clear_ds none{1, 1, 0, 0xff};
    clear_ds(ex.get(), &none);
    EXPECT_EQ(ex->recorded, 0) << "no depth target";
}

} // namespace
