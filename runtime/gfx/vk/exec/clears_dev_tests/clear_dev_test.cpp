// Clears on lavapipe, read back from the images: image clears outside a pass
// (colour layers, depth clamping, stencil masks), clear runs and where they
// need a barrier, the layered depth clear (cleared ahead, skipped, given up
// by a pass or an op, the middle of a sequence) and a scissored attachment
// clear inside a pass. Expected texels are the clear values by hand.
#include <gtest/gtest.h>

#include <string>

#include "exec_dev.h"

namespace clears_dev {
namespace {

using ClearDev = ExecDev;

TEST_F(ClearDev, ImageClearsOutsideAPass)
{
    struct Case {
        const char* what;
        VkFormat format;
        uint32_t layers, layer0;   // image layers, target's layer
        // In the rows' order: depth, whether depth is cleared, stencil value, stencil mask. With
        // mask 0xff the value 0x1a5 ends up as 0xa5; with mask 0x0f the stencil keeps its
        // prefilled 7.
        p_clear_ds ds;             // colour when the format is a colour format
        float want_depth;
        uint32_t want_stencil;     // with a stencil aspect
    } cases[] = {
        {"colour, second layer", VK_FORMAT_R8G8B8A8_UNORM, 2, 1, {}, 0, 0},
        {"depth below 0 clamps to 0", VK_FORMAT_D32_SFLOAT, 1, 0, {-1.0f, 1, 0, 0}, 0.0f, 0},
        {"depth above 1 clamps to 1", VK_FORMAT_D32_SFLOAT, 1, 0, {1.5f, 1, 0, 0}, 1.0f, 0},
        {"depth and the stencil's low byte", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 0, {0.25f, 1, 0x1a5, 0xff}, 0.25f,
         0xa5},
        {"stencil mask 0x0f clears depth only", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 0, {0.25f, 1, 0x33, 0x0f}, 0.25f,
         7},
        {"stencil alone", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 0, {0.25f, 0, 0x33, 0xff}, 0.5f, 0x33},
    };
    for (const Case& c : cases) {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, c.format, &fp);
        // Either attachment bit is enough, since the rows mix colour and depth formats. A format
        // without both fails the test instead of being passed over, and the remaining rows still
        // run.
        if (!(fp.optimalTilingFeatures & (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                          VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
            ADD_FAILURE() << c.what << ": the device has no " << c.format;
            continue;
        }
        const uint32_t w = 40, h = 24;
        TestImg* im = image(c.format, w, h, c.layers);
        int colour = im->rec.aspect == VK_IMAGE_ASPECT_COLOR_BIT;
        int stencil = (im->rec.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
        Readback rd{}, rs{};
        // Copied out of the replay context inside the body, because the context is destroyed when
        // the body returns.
        int recorded = 0;
        run([&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, w, h);
            if (colour) {
                // The fill goes straight to the command buffer and doesn't touch ex->recorded, so
                // the count of 1 checked below belongs to the replay's clear alone.
                fill_color(cb, im, 0, 0, 1, 1);
                ex->pass_ncolor = 1;
                ex->color[0] = target(im, c.layer0, 1);
                p_clear_color cc{0, 0xf, {1.0f, 0.0f, 0.2f, 1.0f}};
                clear_color(ex.get(), &cc);
                rd = copy_out(cb, im, VK_IMAGE_ASPECT_COLOR_BIT, 4);
            } else {
                fill_ds(cb, im, 0.5f, 7);
                ex->depth = target(im);
                clear_ds(ex.get(), &c.ds);
                rd = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
                if (stencil)
                    rs = copy_out(cb, im, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
            }
            recorded = ex->recorded;
            return 1;
        });
        EXPECT_EQ(recorded, 1) << c.what << ": one image clear";
        std::vector<uint8_t> b = rd.bytes();
        for (uint32_t i = 0; i < w * h * c.layers; i++) {
            if (colour) {
                // The copy packs the layers one after another, 40 x 24 = 960 texels each, so texel
                // 960 is the first of layer 1.
                uint32_t layer = i / (w * h);
                uint8_t want[4] = {0, 0, 255, 255};
                if (layer == c.layer0) {
                    want[0] = 255;
                    want[1] = 0;
                    want[2] = 51;   // 0.2 x 255
                }
                ASSERT_EQ(memcmp(&b[4 * i], want, 4), 0) << c.what << " texel " << i;
            } else {
                // An exact comparison works because 0, 0.25, 0.5 and 1 all have exact float
                // representations and the aspect is read back as 32-bit floats.
                ASSERT_EQ(f32_at(b, i), c.want_depth) << c.what << " texel " << i;
            }
        }
        if (stencil) {
            std::vector<uint8_t> s = rs.bytes();
            for (uint32_t i = 0; i < w * h; i++)
                ASSERT_EQ(s[i], c.want_stencil) << c.what << " stencil texel " << i;
        }
    }
}

// Clears of disjoint images or layers back to back share one barrier; a clear
// that overlaps an entry of the run, one after other work, and the ninth of a
// run begin a new run behind a barrier. The run's entry count shows which.
TEST_F(ClearDev, ClearRunsShareABarrierUntilAnImageIsClearedAgain)
{
    const uint32_t w = 16, h = 8;
    // Nine layers plus image b give enough distinct targets to fill a run of eight entries without
    // clearing any of them twice.
    TestImg* a = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 9);
    TestImg* b = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 1);
    struct Step {
        const char* what;
        int img;          // 0 a, 1 b
        uint32_t layer;
        int other_work;   // something else was recorded before it
        // Entries in the run after this clear: 1 means the clear began a new run, a higher number
        // that it joined the one before.
        int want_nclr;
    } steps[] = {
        {"first clear", 0, 0, 0, 1},
        {"another layer of the same image", 0, 1, 0, 2},
        {"another image", 1, 0, 0, 3},
        {"a layer of the run again", 0, 1, 0, 1},
        {"after other work", 0, 2, 1, 1},
        {"layer 3", 0, 3, 0, 2},
        {"layer 4", 0, 4, 0, 3},
        {"layer 5", 0, 5, 0, 4},
        {"layer 6", 0, 6, 0, 5},
        {"layer 7", 0, 7, 0, 6},
        {"layer 8", 0, 8, 0, 7},
        {"image b", 1, 0, 0, 8},
        {"the ninth of the run", 0, 0, 0, 1},
    };
    std::vector<int> got;
    Readback ra{}, rb{};
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, w, h);
        ex->pass_ncolor = 1;
        int n = 0;
        for (const Step& s : steps) {
            // Moving the count on without recording anything makes clear_run_at differ from
            // recorded, which is how a run looks once other work has followed it.
            if (s.other_work)
                ex->recorded++;
            ex->color[0] = target(s.img ? b : a, s.layer, 1);
            // Step n is written as n/255, which an 8-bit UNORM channel stores as the byte n, so
            // the red value read back names the step that wrote the layer last.
            float v = (float)++n / 255.0f;
            p_clear_color cc{0, 0xf, {v, 0, 0, 1}};
            clear_color(ex.get(), &cc);
            got.push_back(ex->nclr);
            // EXPECT and not ASSERT: the fatal macros return without a value, which does not
            // compile in a lambda that returns int.
            EXPECT_EQ(ex->clear_run_at, ex->recorded) << s.what << ": the clear is the last thing of the run";
        }
        ra = copy_out(cb, a, VK_IMAGE_ASPECT_COLOR_BIT, 4);
        rb = copy_out(cb, b, VK_IMAGE_ASPECT_COLOR_BIT, 4);
        return 1;
    });
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], steps[i].want_nclr) << steps[i].what;
    // The last clear of each layer wins: step numbers as red.
    uint8_t want_a[9] = {13, 4, 5, 6, 7, 8, 9, 10, 11};
    // Layer 0 is cleared by steps 1 and 13 and layer 1 by steps 2 and 4. An earlier number here
    // would mean two overlapping clears took effect in the wrong order.
    std::vector<uint8_t> pa = ra.bytes(), pb = rb.bytes();
    for (uint32_t l = 0; l < 9; l++)
        EXPECT_EQ(pa[4 * (l * w * h + 3)], want_a[l]) << "layer " << l;
    // Image b is cleared by steps 3 and 12, so the later one must remain.
    EXPECT_EQ(pb[0], 12);
}

// Fixture for the layered depth clear: a four-layer depth image whose layers are cleared one call
// at a time. What links the calls is the shared state behind vk_exec_dc(), whose pending mask has
// one bit per layer; ExecDev::SetUp resets it before each test.
struct Layered : ExecDev {
    static constexpr uint32_t w = 8, h = 4;
    TestImg* im = nullptr;
    uint64_t r0, s0, a0, b0, mid0;
    void SetUp() override
    {
        ExecDev::SetUp();
        // A skip inside the base SetUp returns from that function only, so it has to be checked
        // here before an image is made.
        if (IsSkipped())
            return;
        im = image(VK_FORMAT_D32_SFLOAT, w, h, 4);
        vk_exec_dc_stats(&r0, &s0, &a0, &b0);
        // Baseline for the count of clears in the middle of a sequence; the test compares against
        // mid0 + 1, not an absolute number.
        mid0 = vk_exec_dc_mid();
    }
    void clear_layer(VkExec* ex, uint32_t layer, float depth)
    {
        // The target covers a single layer although the image has four. Any change in the other
        // layers therefore comes from the replay clearing ahead.
        ex->depth = target(im, layer, 1);
        p_clear_ds c{depth, 1, 0, 0};
        clear_ds(ex, &c);
    }
    // Depth of every layer (texel 5 of each; the layers are uniform).
    std::vector<float> layers_of(const Readback& r)
    {
        std::vector<uint8_t> b = r.bytes();
        std::vector<float> out;
        for (uint32_t l = 0; l < 4; l++) {
            // Each texel is compared with the first of its layer, so a clear that covered only
            // part of a layer is reported here and the one value returned can stand for the whole
            // layer.
            for (uint32_t i = 0; i < w * h; i++)
                EXPECT_EQ(f32_at(b, l * w * h + i), f32_at(b, l * w * h)) << "layer " << l << " is not uniform";
            out.push_back(f32_at(b, l * w * h + 5));
        }
        return out;
    }
    void stats(uint64_t* skipped, uint64_t* ahead, uint64_t* by_layer)
    {
        uint64_t r;
        vk_exec_dc_stats(&r, skipped, ahead, by_layer);
    }
};

TEST_F(Layered, TheFirstLayerClearsEveryLayerAndTheOthersAreSkipped)
{
    Readback first{}, after{}, again{};
    int recorded_skips = -1;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, w, h);
        // 0.5 differs from the clear depth, so four layers of 1.0 in the first copy prove that the
        // clear of layer 0 reached them all.
        fill_ds(cb, im, 0.5f, 0);
        clear_layer(ex.get(), 0, 1.0f);
        first = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        // 0xe is bits 1 to 3: those layers are already cleared and wait for their own clear to be
        // skipped, while layer 0 has had its own.
        EXPECT_EQ(vk_exec_dc()->pending, 0xeu);
        // Written by the test only: a skipped clear leaves it.
        fill_ds(cb, im, 0.25f, 0, 1, 3);
        // The fill above bypasses the replay, so it neither counts as recorded nor ends the
        // sequence. The difference taken after the loop is due to the three clears alone.
        int rec = ex->recorded;
        for (uint32_t l = 1; l < 4; l++)
            clear_layer(ex.get(), l, 1.0f);
        recorded_skips = ex->recorded - rec;
        after = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        // Layer 0 again: a second sequence clears every layer again.
        clear_layer(ex.get(), 0, 1.0f);
        again = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        return 1;
    });
    EXPECT_EQ(layers_of(first), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(recorded_skips, 0);
    EXPECT_EQ(layers_of(after), (std::vector<float>{1, 0.25f, 0.25f, 0.25f})) << "layers 1-3 were skipped";
    EXPECT_EQ(layers_of(again), (std::vector<float>{1, 1, 1, 1}));
    uint64_t skipped, ahead, by_layer;
    stats(&skipped, &ahead, &by_layer);
    EXPECT_EQ(skipped, 3u);
    // One for each clear of layer 0; the 3 skips all belong to the first sequence, as the second
    // ends after its first clear.
    EXPECT_EQ(ahead, 2u);
    EXPECT_EQ(by_layer, 0u);
}

TEST_F(Layered, APassOnALayerMakesItsClearARealOneInTheMiddleOfTheSequence)
{
    Readback out{};
    // The reason for the real clear is only visible in the log, so stderr is captured before the
    // run and fetched after its fence has been waited for.
    testing::internal::CaptureStderr();
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, w, h);
        fill_ds(cb, im, 0.5f, 0);
        clear_layer(ex.get(), 0, 1.0f);
        clear_layer(ex.get(), 1, 1.0f);
        // A pass renders into layer 2 (written here by the test).
        fill_ds(cb, im, 0.25f, 0, 2, 1);
        // Tells the layered clear that one layer from layer 2 on is rendered to. Without it layer
        // 2 would still be pending, its clear would be skipped and the 0.25 would remain.
        dc_pass_layers(im->image, 2, 1);
        clear_layer(ex.get(), 2, 1.0f);
        // Layer 3 was not part of the pass and is still pending, so this clear is skipped and the
        // layer keeps the 1.0 from the clear ahead.
        clear_layer(ex.get(), 3, 1.0f);
        out = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        return 1;
    });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(layers_of(out), (std::vector<float>{1, 1, 1, 1}));
    uint64_t skipped, ahead, by_layer;
    stats(&skipped, &ahead, &by_layer);
    EXPECT_EQ(ahead, 1u);
    EXPECT_EQ(skipped, 2u) << "layers 1 and 3";
    EXPECT_EQ(vk_exec_dc_mid(), mid0 + 1);
    // The mask 0x3 is layers 0 and 1, the ones whose clears came before layer 2's; layer 1 counts
    // although its clear was skipped.
    EXPECT_NE(log.find("layered depth clear of layer 2 in the middle of a sequence (layers 0x3 cleared"),
              std::string::npos)
        << log;
}

TEST_F(Layered, AnOpGivesUpThePendingLayersAndIsNamedAsTheReason)
{
    Readback out{};
    testing::internal::CaptureStderr();
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, w, h);
        fill_ds(cb, im, 0.5f, 0);
        clear_layer(ex.get(), 0, 1.0f);
        // Gives up the pending layers under the name that must reappear in the log. From here on,
        // clears of layers 1 and 2 have to be recorded.
        dc_drop("COPY_B2B");
        fill_ds(cb, im, 0.25f, 0, 1, 3);
        clear_layer(ex.get(), 1, 1.0f);
        clear_layer(ex.get(), 2, 1.0f);
        out = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        return 1;
    });
    std::string log = testing::internal::GetCapturedStderr();
    // Layer 3 gets no clear of its own after the drop, so it shows the test's 0.25. This also
    // proves that the clear of layer 1 did not start another clear ahead.
    EXPECT_EQ(layers_of(out), (std::vector<float>{1, 1, 1, 0.25f})) << "layers 1 and 2 cleared one by one";
    uint64_t skipped, ahead, by_layer;
    stats(&skipped, &ahead, &by_layer);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(ahead, 1u);
    EXPECT_NE(log.find("pending dropped by COPY_B2B"), std::string::npos) << log;
}

TEST_F(Layered, OtherDepthsAndChunksClearLayerByLayer)
{
    struct Case {
        const char* what;
        float depth;
        // The rows use -1 for a chunk that clears layer by layer, and otherwise the number of
        // images in seen.
        int nseen;
        int seen_self;
        // Counted per row, not as a running total: the state is reset at the top of each round.
        // Depth 0.5 is cleared as usual but expected not to count.
        uint64_t want_by_layer;
    } cases[] = {
        {"depth 0.5", 0.5f, 0, 0, 0},
        {"a chunk clearing layer by layer", 1.0f, -1, 0, 1},
        {"an image an earlier chunk used", 0.0f, 1, 1, 1},
    };
    for (const Case& c : cases) {
        (*vk_exec_dc()) = ExecDC{};
        // seen points at this local, so it must outlive run(). The reset after the loop drops the
        // pointer before later code could follow it.
        VkImage self = im->image;
        vk_exec_dc()->seen = c.seen_self ? &self : nullptr;
        vk_exec_dc()->nseen = c.nseen;
        Readback out{};
        run([&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, w, h);
            fill_ds(cb, im, 0.25f, 0);
            clear_layer(ex.get(), 1, c.depth);
            out = copy_out(cb, im, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
            return 1;
        });
        // Only layer 1 may change; a clear ahead would have replaced the 0.25 in the other three
        // as well.
        EXPECT_EQ(layers_of(out), (std::vector<float>{0.25f, c.depth, 0.25f, 0.25f})) << c.what;
        uint64_t skipped, ahead, by_layer;
        stats(&skipped, &ahead, &by_layer);
        EXPECT_EQ(ahead, 0u) << c.what;
        EXPECT_EQ(by_layer, c.want_by_layer) << c.what;
        EXPECT_EQ(vk_exec_dc()->pending, 0u) << c.what;
    }
    (*vk_exec_dc()) = ExecDC{};
}

// The scissored attachment clear of a 256x144 RGBA8 + D32 pair inside a pass:
// exactly the scissor's texels change.
TEST_F(ClearDev, AttachmentClearsInsideAPassKeepToTheScissor)
{
    const uint32_t w = 256, h = 144;
    TestImg* col = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, 1);
    TestImg* dep = image(VK_FORMAT_D32_SFLOAT, w, h, 1);
    VkCtx* c = vk_ctx();
    // image() leaves the view null, but dynamic rendering needs one per attachment. Stored in the
    // TestImg, it is destroyed by TearDown ahead of its image.
    for (TestImg* im : {col, dep}) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = im->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = im->rec.format;
        vi.subresourceRange = {im->rec.aspect, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(c->device, &vi, nullptr, &im->view), VK_SUCCESS);
    }
    const p_scissor sc{16, 8, 100, 50};
    {
        // A context without a command buffer is enough here, since only the rectangle is computed
        // and nothing is recorded.
        auto probe = context(VK_NULL_HANDLE, 0, w, h);
        probe->has_scissor = 1;
        probe->scissor = sc;
        VkRect2D r = vk_exec_scissor(probe.get());
        ASSERT_EQ(r.offset.x, 16);
        ASSERT_EQ(r.offset.y, 8);
        ASSERT_EQ(r.extent.width, 100u);
        ASSERT_EQ(r.extent.height, 50u) << "inside the pass, the scissor is kept as it is";
    }
    Readback rc{}, rd{};
    uint32_t dirty = 0;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, w, h);
        // Both fills must come before rendering begins: image clears are not allowed inside a
        // pass.
        fill_color(cb, col, 0, 0, 1, 1);
        fill_ds(cb, dep, 0.5f, 0);
        VkRenderingAttachmentInfo ca{}, da{};
        ca.sType = da.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = col->view;
        da.imageView = dep->view;
        ca.imageLayout = da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // LOAD keeps the prefilled values, without which the texels outside the scissor would have
        // nothing known to be compared with.
        ca.loadOp = da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca.storeOp = da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        // The render area is the whole image, so the scissor alone limits what the clears change.
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        ri.pDepthAttachment = &da;
        rc_vkCmdBeginRendering(cb, &ri);
        // The pass was begun by hand, so the context has to be told about it: that it is open, its
        // formats and its targets, matching the attachments above.
        ex->in_pass = 1;
        ex->pass_ncolor = 1;
        ex->pass_color[0] = VK_FORMAT_R8G8B8A8_UNORM;
        ex->pass_depth = VK_FORMAT_D32_SFLOAT;
        ex->color[0] = target(col);
        ex->depth = target(dep);
        ex->has_scissor = 1;
        ex->scissor = sc;
        p_clear_color cc{0, 0xf, {1.0f, 0.0f, 0.2f, 1.0f}};
        clear_color(ex.get(), &cc);
        p_clear_ds cd{0.75f, 1, 0, 0};
        clear_ds(ex.get(), &cd);
        dirty = ex->fb_dirty;
        // The pass must end before copy_out, whose barrier and image copy are not allowed inside
        // it.
        rc_vkCmdEndRendering(cb);
        ex->in_pass = 0;
        rc = copy_out(cb, col, VK_IMAGE_ASPECT_COLOR_BIT, 4);
        rd = copy_out(cb, dep, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        return 1;
    });
    // Bit 0 stands for colour target 0 and bit 8 for depth, so the two clears together give 0x101.
    EXPECT_EQ(dirty, 1u << 0 | 1u << 8);
    std::vector<uint8_t> pc = rc.bytes(), pd = rd.bytes();
    int inside = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t i = y * w + x;
            // The scissor's far edges are exclusive: 16 + 100 = 116 and 8 + 50 = 58.
            int in = x >= 16 && x < 116 && y >= 8 && y < 58;
            inside += in;
            const uint8_t want_in[4] = {255, 0, 51, 255}, want_out[4] = {0, 0, 255, 255};
            ASSERT_EQ(memcmp(&pc[4 * i], in ? want_in : want_out, 4), 0) << x << "," << y;
            ASSERT_EQ(f32_at(pd, i), in ? 0.75f : 0.5f) << x << "," << y;
        }
    // Guards the test's own rectangle: the bounds written out above must cover exactly the
    // scissor's 5000 texels.
    EXPECT_EQ(inside, 100 * 50);
}

} // namespace
} // namespace clears_dev
