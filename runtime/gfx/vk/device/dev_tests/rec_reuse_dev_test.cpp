// Reuse windows on the real device (lavapipe, validation on): draws whose
// state and draw packets are re-emitted from a captured window give the same
// image as the same commands made directly, with no validation message. Each
// test runs in its own process (ctest).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "rec_scene.h"

namespace {

struct RecReuseDevice : ::testing::Test {
    RecScene s;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_VK_RECORDER");
        unsetenv("QELT_REC_DIFF");
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        ASSERT_EQ(s.init(c->phys, c->device, c->gfx_family, c->gfx_queue), 1);
    }
    void TearDown() override
    {
        rec_slots_on = 0;
        s.destroy();
        vk_shutdown();
    }
};

// Even draws: the window's state (full scissor, no culling, viewport) and the
// draw; odd draws: another scissor in between, made directly. With reuse the
// first even draw is captured and every later one emitted from the window.
// With wrap, the ring is first filled with skipped packets up to two words
// before its end, so the captured packets start with a pad. Returns how many
// windows were emitted.
int record(const RecScene& s, VkCommandBuffer cb, bool reuse, RecWin* w, bool wrap = false)
{
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue c0{};
    c0.float32[3] = 1.0f;
    rc_vkCmdClearColorImage(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c0, 1, &all);
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

    rec_scene_begin_rendering(s, cb);
    rec_scene_state(s, cb, 0);
    const float bc[4] = {0.75f, 0.5f, 0.5f, 1.0f};
    rc_vkCmdSetBlendConstants(cb, bc);

    const VkViewport vp{0, 0, (float)RecScene::W, (float)RecScene::H, 0, 1};
    const VkRect2D full{{0, 0}, {RecScene::W, RecScene::H}}, left{{0, 0}, {RecScene::W / 2, RecScene::H}};
    int emitted = 0;
    bool captured = false;
    for (uint32_t k = 0; k < 16; k++) {
        const float pc[8] = {-1.0f + (float)(k % 4) * 0.5f, -1.0f + (float)(k / 4) * 0.5f, 0.5f, 0.5f,
                             (float)(k % 3) / 2.0f, (float)(k % 5) / 4.0f, 1.0f, 1.0f};
        rc_vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc,
                              pc);
        if (k % 2) {
            rc_vkCmdSetScissorWithCount(cb, 1, &left);
            rc_vkCmdDraw(cb, 3, 1, 0, 0);
            continue;
        }
        if (reuse && captured) {
            rec_win_emit(cb, w, 0, (int)w->npk - 1);
            rec_win_emit(cb, w, (int)w->npk - 1, (int)w->npk);
            emitted++;
            continue;
        }
        if (reuse && wrap) {
            const uint64_t RING = REC_RING_WORDS;
            const uint64_t stop = rec_put_pos() - rec_put_pos() % RING + RING - 2;
            while (rec_put_pos() < stop) {
                const uint64_t words = std::min<uint64_t>(stop - rec_put_pos(), 1u << 18);
                rec_put(0, (words - 1) * 8);
                rec_pub();
            }
        }
        const bool cap = reuse && rec_cap_begin(cb, w);
        rc_vkCmdSetViewportWithCount(cb, 1, &vp);
        rc_vkCmdSetScissorWithCount(cb, 1, &full);
        rc_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
        rc_vkCmdDraw(cb, 3, 1, 0, 0);
        if (cap) {
            EXPECT_EQ(rec_cap_end(), 1) << "reason " << rec_cap_why();
            captured = true;
        }
    }
    rc_vkCmdEndRendering(cb);
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy out{};
    out.imageSubresource = layers;
    out.imageExtent = {RecScene::W, RecScene::H, 1};
    rc_vkCmdCopyImageToBuffer(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buf, 1, &out);
    rec_scene_buffer_barrier(cb);
    return emitted;
}

void same_image_reused(RecScene& s, bool wrap)
{
    const long errors = vk_validation_errors_total();
    static RecWin w;

    VkCommandBuffer cb = s.begin();
    rec_begin(cb);
    ASSERT_NE(vk_rec_thread(), nullptr);
    const int saved = rec_suspend();
    record(s, cb, false, &w);
    rec_resume(saved);
    rec_end();
    s.finish(cb);
    const std::vector<uint8_t> direct = s.readback();

    memset(s.map, 0, RecScene::IMG_BYTES);
    rec_slots_on = 1;
    cb = s.begin();
    rec_begin(cb);
    ASSERT_EQ(rec_owned(cb), 1);
    EXPECT_EQ(record(s, cb, true, &w, wrap), 7);
    rec_end();
    s.finish(cb);
    const std::vector<uint8_t> reused = s.readback();

    size_t diff = 0;
    while (diff < direct.size() && direct[diff] == reused[diff]) diff++;
    EXPECT_EQ(diff, direct.size()) << "first difference at byte " << diff;
    std::set<uint32_t> colours;
    for (size_t i = 0; i < direct.size(); i += 4) {
        uint32_t v;
        memcpy(&v, &direct[i], 4);
        colours.insert(v);
    }
    EXPECT_GE(colours.size(), 5u) << "the triangles were drawn";
    EXPECT_EQ(vk_validation_errors_total(), errors);
    // Viewports, scissors, cull mode and the draw; no pad.
    EXPECT_EQ(w.npk, 4u);
    EXPECT_EQ(w.words[0] & 0xffff, 47u);
    ASSERT_EQ(w.nreloc, 2u);
    EXPECT_EQ(w.words[w.reloc[0]], 16u);
}

TEST_F(RecReuseDevice, EmittedWindowsDrawWhatTheDirectCallsDraw) { same_image_reused(s, false); }

TEST_F(RecReuseDevice, ACaptureAcrossTheRingEndLeavesOutThePad) { same_image_reused(s, true); }

}  // namespace
