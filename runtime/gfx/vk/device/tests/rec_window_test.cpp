// Reuse windows over the recorder ring without a device: with
// QELT_VK_RECORDER=0 no recorder thread starts, and rec_resume(1) after
// rec_begin makes the wrapper calls for the noted command buffer packets that
// nothing replays, so captures and re-emissions are read back from the ring.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

namespace {

VkCommandBuffer fake_cb() { return reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000)); }
VkCommandBuffer other_cb() { return reinterpret_cast<VkCommandBuffer>(uintptr_t(0x2000)); }
VkPipeline pipe(uint64_t v) { return reinterpret_cast<VkPipeline>(v); }

// Op numbers as they stand in the low 16 bits of a packet's header word. The refusal codes build
// on them: 64 plus the op, so a captured barrier reports 64 + 26 = 90.
constexpr uint32_t OP_PIPE = 5, OP_DRAW = 17, OP_BARRIER = 26, OP_CULL = 31,
                   OP_SCISSORS = 41, OP_VIEWPORTS = 47, OP_MARKER = 59;

// A view into the ring, not a copy: p is good only as long as the ring still holds that packet.
// len counts the header word too, so the payload is len - 1 words.
struct Pk {
    uint32_t op, len;
    const uint64_t* p;
};

// The packets published from pos on, pads left out.
std::vector<Pk> packets_from(uint64_t pos)
{
    std::vector<Pk> out;
    // The header holds the op in its low 16 bits and the length in its high 32. As the length
    // includes the header, adding it to the position lands on the next header. Op 0 marks a pad,
    // which is stepped over by its length but not returned.
    for (uint64_t at = pos; at < rec_put_pos();) {
        const uint64_t h = *rec_ring_word(at);
        const uint32_t op = uint32_t(h & 0xffff), len = uint32_t(h >> 32);
        if (op) out.push_back({op, len, rec_ring_word(at + 1)});
        at += len;
    }
    return out;
}

std::vector<uint32_t> ops_from(uint64_t pos)
{
    std::vector<uint32_t> ops;
    for (const Pk& k : packets_from(pos)) ops.push_back(k.op);
    return ops;
}

// The slots a window depends on, as the replay takes them: held a hash when
// the capture began and not written by the window.
void deps(const RecWin& w, std::vector<uint8_t>* sl, std::vector<uint64_t>* h)
{
    // A stored hash has its lowest bit set, so a zero in before means the slot was empty. written
    // is a bitmap of two 64-bit words: slot 110 is bit 46 of word 1. A slot the window writes
    // itself is left out, as its earlier value is not taken as a dependency.
    for (int s = 0; s < 128; s++)
        if (w.before[s] && !(w.written[s >> 6] >> (s & 63) & 1)) {
            sl->push_back(uint8_t(s));
            h->push_back(w.before[s]);
        }
}

VkViewport viewport(float x) { return VkViewport{x, 0, 640, 480, 0, 1}; }

void viewports(int n, float x)
{
    std::vector<VkViewport> v(size_t(n), viewport(x));
    rc_vkCmdSetViewportWithCount(fake_cb(), uint32_t(n), v.data());
}

// Binding j of the call gets the handle 0xb00 + first + j, and all four arrays are passed, strides
// included. One call therefore puts four inner pointers in its packet, which the relocation counts
// below rely on.
void vertex_buffers(uint32_t first, uint32_t n)
{
    std::vector<VkBuffer> b(n);
    std::vector<VkDeviceSize> o(n, 0), sz(n, 256), st(n, 16);
    for (uint32_t j = 0; j < n; j++) b[j] = reinterpret_cast<VkBuffer>(uintptr_t(0xb00 + first + j));
    rc_vkCmdBindVertexBuffers2(fake_cb(), first, n, b.data(), o.data(), sz.data(), st.data());
}

// Publishes a packet without a wrapper call, for ops and pads that the tests need at an exact
// place. The payload is not filled in, so only the header may be relied on.
void raw(uint32_t op, size_t bytes)
{
    rec_put(op, bytes);
    rec_pub();
}

class RecWindow : public testing::Test {
protected:
    void SetUp() override
    {
        // The environment must be set before the knobs are read, and the recorder must own the
        // command buffer before a capture can begin on it.
        setenv("QELT_VK_RECORDER", "0", 1);
        vk_device_knobs_read();
        rec_begin(fake_cb());
        rec_resume(1);
        rec_slots_on = 1;
        rec_slots_reset();
    }
    void TearDown() override
    {
        // The switch is global, so it is put back for whichever test runs next in this process.
        rec_slots_on = 0;
        rec_end();
    }
    RecWin w{};
};

// usable is the result expected from rec_cap_end, why the code expected from rec_cap_why
// afterwards; a usable window has code 0.
struct CapCase {
    const char* what;
    std::function<void()> record;
    int usable;
    int why;
};

TEST_F(RecWindow, CaptureEndsWithADrawOrSaysWhyNot)
{
    const auto cull = [] { rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_BACK_BIT); };
    const auto draw = [] { rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0); };
    const auto sets = [] {
        const VkDescriptorSet s = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x5e7));
        const uint32_t dyn = 256;
        rc_vkCmdBindDescriptorSets(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 1, &s, 1, &dyn);
    };
    // Codes expected below: 1 slots reset, 2 a call around the ring, 3 a vertex binding without a
    // slot, 4 an attachment without one, 5 too many slot writes, 62 no draw at the end, 63 too
    // large, 64 + op for an op that may not be captured. The size cases sit on both sides of each
    // limit: 48 packets, 384 words, 64 inner pointers. A viewport is 3 words, so 126 of them make
    // 378, plus 3 for header, count and pointer, plus 3 for the draw: 384.
    const CapCase cases[] = {
        {"state, sets, then a draw", [&] { rc_vkCmdBindPipeline(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe(0xab)); sets(); cull(); draw(); }, 1, 0},
        {"an indexed draw closes it too", [&] { cull(); rc_vkCmdDrawIndexed(fake_cb(), 6, 1, 0, 0, 0); }, 1, 0},
        {"sets bound after the draw", [&] { cull(); draw(); sets(); }, 0, 62},
        {"no packet", [] {}, 0, 62},
        {"state without a draw", [&] { cull(); }, 0, 62},
        {"a barrier may not be captured", [&] {
             VkDependencyInfo dep{};
             dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
             rc_vkCmdPipelineBarrier2(fake_cb(), &dep);
             draw();
         }, 0, 64 + OP_BARRIER},
        {"an op above 58", [&] { raw(OP_MARKER, 40); draw(); }, 0, 64 + OP_MARKER},
        {"a call around the ring", [&] { cull(); rec_fallback(); draw(); }, 0, 2},
        {"the slots reset", [&] { cull(); rec_slots_reset(); draw(); }, 0, 1},
        {"vertex bindings 15 to 17", [&] { vertex_buffers(15, 3); draw(); }, 0, 3},
        {"vertex bindings 0 to 16", [&] { vertex_buffers(0, 17); draw(); }, 1, 0},
        {"blend enable of attachments 6 to 8", [&] {
             // Blend enable has slots for attachments 0 to 7 only, so attachment 8 of this call
             // has nowhere to be tracked and the window is refused.
             const VkBool32 on[3] = {1, 1, 1};
             rec_blend_enable(nullptr, fake_cb(), 6, 3, on);
             draw();
         }, 0, 4},
        {"129 slot writes", [&] { for (int i = 0; i < 129; i++) cull(); draw(); }, 0, 5},
        {"47 state packets and the draw", [&] { for (int i = 0; i < 47; i++) cull(); draw(); }, 1, 0},
        {"48 state packets and the draw", [&] { for (int i = 0; i < 48; i++) cull(); draw(); }, 0, 63},
        {"381 words of viewports and a draw of 3: 384", [&] { viewports(126, 1); draw(); }, 1, 0},
        {"387 words", [&] { viewports(127, 1); draw(); }, 0, 63},
        {"64 inner pointers", [&] { for (int i = 0; i < 16; i++) vertex_buffers(0, 1); draw(); }, 1, 0},
        {"68 inner pointers", [&] { for (int i = 0; i < 17; i++) vertex_buffers(0, 1); draw(); }, 0, 63},
    };
    for (const auto& c : cases) {
        // Done before the capture begins, so that it does not count as a reset inside it, which
        // would give code 1.
        rec_slots_reset();
        ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1) << c.what;
        c.record();
        EXPECT_EQ(rec_cap_end(), c.usable) << c.what;
        EXPECT_EQ(rec_cap_why(), c.why) << c.what;
    }
    EXPECT_EQ(rec_cap_begin(other_cb(), &w), 0) << "a command buffer the recorder does not own";
    rec_end();
    EXPECT_EQ(rec_cap_begin(fake_cb(), &w), 0) << "after rec_end";
}

TEST_F(RecWindow, WindowLeavesOutTheSetsAndKeepsEachPacketsSlots)
{
    ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1);
    // Taken after rec_cap_begin, so the first packet read back from here is also the first of the
    // window.
    const uint64_t pos = rec_put_pos();
    rc_vkCmdBindPipeline(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe(0xab));
    const VkDescriptorSet s = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x5e7));
    rc_vkCmdBindDescriptorSets(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 1, &s, 0, nullptr);
    vertex_buffers(0, 2);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    ASSERT_EQ(rec_cap_end(), 1);
    const auto ring = packets_from(pos);
    ASSERT_EQ(ring.size(), 4u);

    EXPECT_EQ(w.npk, 3u);
    // Packet lengths include their headers, and ring[1], the set bind, adds nothing.
    EXPECT_EQ(w.nwords, ring[0].len + ring[2].len + ring[3].len);
    // Pipeline: slot 0; vertex buffers: slots 2 and 3; the draw: none.
    EXPECT_EQ(w.npair, 3u);
    // Running offsets with one entry more than there are packets: packet k owns the pairs from
    // pk_pair[k] up to, not including, pk_pair[k + 1]. The vertex buffers own pairs 1 and 2; the
    // draw's range 3 to 3 is empty.
    const uint16_t pairs[4] = {0, 1, 3, 3};
    for (int k = 0; k < 4; k++) EXPECT_EQ(w.pk_pair[k], pairs[k]) << k;
    EXPECT_EQ(w.psl[0], 0);
    EXPECT_EQ(w.psl[1], 2);
    EXPECT_EQ(w.psl[2], 3);
    EXPECT_EQ(w.written[0], 0b1101u);
    EXPECT_EQ(w.written[1], 0u);
    // The four array pointers of the vertex buffers, stored as distances.
    ASSERT_EQ(w.nreloc, 4u);
    // Index of the vertex buffer header inside w.words. It follows the pipeline directly because
    // the set bind between them was dropped. Past that header and the first payload word, the
    // pointers start at vb + 2.
    const uint32_t vb = ring[0].len;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(w.reloc[i], vb + 2 + i);
        EXPECT_EQ(w.words[w.reloc[i]], ring[2].p[1 + i] - reinterpret_cast<uintptr_t>(ring[2].p)) << i;
    }
    EXPECT_EQ(w.words[0], *rec_ring_word(pos));
    EXPECT_EQ(memcmp(&w.words[1], ring[0].p, (ring[0].len - 1) * 8), 0);
}

TEST_F(RecWindow, SkippedPacketsInAWindowLeaveThePairsOnTheirPackets)
{
    ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1);
    // Op 0 packets before and between the real ones. If one were counted as a packet of the
    // window, the cull mode's slot would be looked up under the wrong index.
    raw(0, 16);
    rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_BACK_BIT);
    raw(0, 8);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    ASSERT_EQ(rec_cap_end(), 1) << rec_cap_why();
    ASSERT_EQ(w.npk, 2u);
    // Cull mode is a header and one word, the draw a header and two; the pads add none.
    EXPECT_EQ(w.nwords, 2u + 3u);
    ASSERT_EQ(w.pk_pair[1] - w.pk_pair[0], 1);
    EXPECT_EQ(w.psl[w.pk_pair[0]], 51);
    EXPECT_EQ(w.pk_pair[2], w.pk_pair[1]) << "the draw sets no slot";
}

TEST_F(RecWindow, EndRenderingBreaksAWindowThatDependsOnRendering)
{
    VkRenderingAttachmentInfo colour{};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = reinterpret_cast<VkImageView>(uintptr_t(0x77));
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea.extent = {640, 480};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    rc_vkCmdBeginRendering(fake_cb(), &ri);

    // The capture starts after the rendering has begun, so slot 110 is already held and becomes a
    // dependency. Cull mode's slot 51 does not, as the window writes it.
    ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1);
    rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_BACK_BIT);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    ASSERT_EQ(rec_cap_end(), 1);
    std::vector<uint8_t> sl;
    std::vector<uint64_t> h;
    deps(w, &sl, &h);
    ASSERT_EQ(sl, std::vector<uint8_t>{110});
    EXPECT_EQ(rec_slots_match(sl.data(), h.data(), int(sl.size())), 1);

    rc_vkCmdEndRendering(fake_cb());
    EXPECT_EQ(rec_slots_match(sl.data(), h.data(), int(sl.size())), 0);
    // The same rendering begun again, elsewhere in the ring, matches again.
    rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_NONE);
    // The attachment pointer leads into the packet's own payload and is hashed as a distance, so
    // the new ring position does not change the hash. The cull mode set just before does not
    // matter either, since slot 51 is not among the dependencies.
    rc_vkCmdBeginRendering(fake_cb(), &ri);
    EXPECT_EQ(rec_slots_match(sl.data(), h.data(), int(sl.size())), 1);
}

TEST_F(RecWindow, EmittingTwicePublishesOnlyTheDrawTheSecondTime)
{
    const VkRect2D scissor{{0, 0}, {320, 240}}, other_scissor{{8, 8}, {32, 32}};
    ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1);
    rc_vkCmdBindPipeline(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe(0xab));
    viewports(2, 8);
    rc_vkCmdSetScissorWithCount(fake_cb(), 1, &scissor);
    rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_BACK_BIT);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    ASSERT_EQ(rec_cap_end(), 1);
    ASSERT_EQ(w.npk, 5u);
    ASSERT_EQ(w.nreloc, 2u);
    const uint8_t pipe_slot = 0;
    // The hash the window will leave in slot 0, kept to tell below whether the slot holds the
    // window's pipeline or the other one.
    const uint64_t pipe_h = w.ph[w.pk_pair[0]];

    // Other state since, so the whole window goes out; the state first, then
    // the draw, as the replay emits them around its own set binds.
    rc_vkCmdBindPipeline(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe(0xcd));
    viewports(2, 99);
    rc_vkCmdSetScissorWithCount(fake_cb(), 1, &other_scissor);
    rc_vkCmdSetCullMode(fake_cb(), VK_CULL_MODE_NONE);
    EXPECT_EQ(rec_slots_match(&pipe_slot, &pipe_h, 1), 0);
    uint64_t pos = rec_put_pos();
    // The range is half open: with 5 packets this emits 0 to 3, the state, and the next call emits
    // only packet 4, the draw. Every state slot was overwritten above, so no packet is skipped as
    // already set.
    rec_win_emit(fake_cb(), &w, 0, int(w.npk) - 1);
    EXPECT_EQ(ops_from(pos), (std::vector<uint32_t>{OP_PIPE, OP_VIEWPORTS, OP_SCISSORS, OP_CULL}));
    const uint64_t mid = rec_put_pos();
    rec_win_emit(fake_cb(), &w, int(w.npk) - 1, int(w.npk));
    EXPECT_EQ(ops_from(mid), std::vector<uint32_t>{OP_DRAW});
    EXPECT_EQ(rec_slots_match(&pipe_slot, &pipe_h, 1), 1) << "the window sets its slots";

    // The re-emitted arrays are pointed to inside their own new payloads.
    const auto out = packets_from(pos);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(reinterpret_cast<const VkPipeline*>(out[0].p)[1], pipe(0xab));
    const VkViewport want[2] = {viewport(8), viewport(8)};
    // The payload is the count, the pointer, then the array, so the pointer must lead to word 2 of
    // the new packet and not into the captured one.
    EXPECT_EQ(out[1].p[1], reinterpret_cast<uintptr_t>(out[1].p + 2));
    EXPECT_EQ(memcmp(out[1].p + 2, want, sizeof want), 0);
    EXPECT_EQ(out[2].p[1], reinterpret_cast<uintptr_t>(out[2].p + 2));
    EXPECT_EQ(memcmp(out[2].p + 2, &scissor, sizeof scissor), 0);

    pos = rec_put_pos();
    // All state slots now hold the window's hashes, so those packets are skipped. The draw has no
    // slot to compare and goes out again.
    rec_win_emit(fake_cb(), &w, 0, int(w.npk));
    EXPECT_EQ(ops_from(pos), std::vector<uint32_t>{OP_DRAW});

    // Packets stepped over by `from` take their relocations with them.
    viewports(2, 99);
    // Without a different scissor in the slot, packet 2 would match and nothing would be
    // published.
    rc_vkCmdSetScissorWithCount(fake_cb(), 1, &other_scissor);
    pos = rec_put_pos();
    // Starts past the viewports, whose relocation comes first in w.reloc. If it were not skipped
    // along with its packet, the scissor's pointer would not be set from its own entry.
    rec_win_emit(fake_cb(), &w, 2, 3);
    const auto again = packets_from(pos);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].op, OP_SCISSORS);
    EXPECT_EQ(again[0].p[1], reinterpret_cast<uintptr_t>(again[0].p + 2));
    EXPECT_EQ(memcmp(again[0].p + 2, &scissor, sizeof scissor), 0);
}

}  // namespace
