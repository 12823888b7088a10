// State slots of the reuse windows over hand-made packet payloads: which slot
// each op sets and to what hash, the hash worked out here from its definition.
// The recorder owns a command buffer that is never called (no recorder
// thread with QELT_VK_RECORDER=0), since slots only match while it owns one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

namespace {

// The slot hash: h = scramble(h ^ w) per word, the lowest bit set at the end.
uint64_t mix(uint64_t h, uint64_t w)
{
    h ^= w;
    return (h >> 29) ^ (h * 0xbf58476d1ce4e5b9ull);
}
uint64_t chain(uint64_t h, const std::vector<uint64_t>& words)
{
    for (uint64_t w : words) h = mix(h, w);
    return h | 1;
}

bool holds(int s, uint64_t h)
{
    const uint8_t sl = static_cast<uint8_t>(s);
    return rec_slots_match(&sl, &h, 1) == 1;
}

uint64_t lo_hi(uint32_t lo, uint32_t hi) { return lo | uint64_t(hi) << 32; }

void note(uint32_t op, std::vector<uint64_t>& p) { rec_slot_note(op, p.data(), static_cast<uint32_t>(p.size())); }

VkCommandBuffer fake_cb() { return reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000)); }

class RecSlots : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QELT_VK_RECORDER", "0", 1);
        vk_device_knobs_read();
        rec_begin(fake_cb());
        rec_resume(1);
        rec_slots_reset();
    }
    void TearDown() override { rec_end(); }
};

struct SlotCase {
    const char* what;
    uint32_t op;
    std::vector<uint64_t> payload;
    int slot;
};

TEST_F(RecSlots, WholePayloadOpsHashEveryWordFromOpPlusOne)
{
    const SlotCase cases[] = {
        {"graphics pipeline", 5, {0, 0xab00}, 0},
        {"compute pipeline", 5, {1, 0xcd00}, 1},
        {"a ray-tracing bind point counts as graphics", 5, {1000165000, 0xef00}, 0},
        {"index buffer", 4, {0xb0, 0x40, 1}, 19},
        {"blend constants", 30, {0x3f8000003f000000, 0x3e800000}, 50},
        {"cull mode", 31, {2}, 51},
        {"depth bias", 32, {0x3f80000040000000, 0x40400000}, 52},
        {"viewports", 47, {1, 0}, 67},
        {"vertex input", 52, {0xf00, lo_hi(1, 2), 0, 0}, 72},
        {"polygon mode", 54, {0xf01, 1}, 74},
        {"rendering", 2, {0x3c, 0, 1, 0}, 110},
    };
    rec_slots_reset();
    for (const auto& c : cases) {
        auto p = c.payload;
        note(c.op, p);
        EXPECT_TRUE(holds(c.slot, chain(c.op + 1, c.payload))) << c.what;
        EXPECT_FALSE(holds(c.slot, 0)) << c.what;
    }
    // The later write of slot 0 replaced the earlier.
    EXPECT_TRUE(holds(0, chain(6, {1000165000, 0xef00})));
}

TEST_F(RecSlots, PointerIntoThePayloadHashesAsItsDistance)
{
    // PushConstants {l, st | o << 32, n, v} then its 8 bytes; v points at word 4.
    rec_slots_reset();
    const uint64_t want = chain(28, {0x1a, lo_hi(0x10, 0), 8, 32, 0x1122334455667788});
    for (int shift = 0; shift < 3; shift++) {
        std::vector<uint64_t> buf(8 + shift, 0);
        uint64_t* p = buf.data() + shift;
        const uint64_t rec[5] = {0x1a, lo_hi(0x10, 0), 8, reinterpret_cast<uintptr_t>(p + 4), 0x1122334455667788};
        memcpy(p, rec, sizeof rec);
        rec_slot_note(27, p, 5);
        EXPECT_TRUE(holds(111, want)) << "payload at word " << shift;
    }
    // A pointer outside the payload is hashed as it is.
    uint64_t other = 0;
    std::vector<uint64_t> p = {0x1a, lo_hi(0x10, 0), 8, reinterpret_cast<uintptr_t>(&other), 0};
    note(27, p);
    EXPECT_TRUE(holds(111, chain(28, p)));
}

TEST_F(RecSlots, VertexBindingsBeyond16SetNoSlot)
{
    rec_slots_reset();
    std::vector<uint64_t> index = {0xb0, 0, 0};
    note(4, index);
    const uint64_t index_h = chain(5, index);

    // {first, n, b, o, sz, st} then buffers, offsets, sizes; no strides.
    std::vector<uint64_t> p(5 + 9, 0);
    p[0] = lo_hi(15, 3);
    p[1] = reinterpret_cast<uintptr_t>(&p[5]);
    p[2] = reinterpret_cast<uintptr_t>(&p[8]);
    p[3] = reinterpret_cast<uintptr_t>(&p[11]);
    const uint64_t buf[3] = {0xb15, 0xb16, 0xb17}, off[3] = {0, 64, 128}, size[3] = {256, 512, 1024};
    for (int j = 0; j < 3; j++) {
        p[5 + j] = buf[j];
        p[8 + j] = off[j];
        p[11 + j] = size[j];
    }
    note(6, p);
    for (int j = 0; j < 2; j++) {
        const uint64_t h = mix(mix(mix(mix(6, buf[j]), off[j]), size[j]), ~0ull) | 1;
        EXPECT_TRUE(holds(17 + j, h)) << "binding " << 15 + j;
    }
    EXPECT_TRUE(holds(19, index_h)) << "binding 17 would land on the index buffer's slot";

    // Without sizes and strides both count as all ones; a first binding of 17
    // sets nothing.
    p[0] = lo_hi(0, 1);
    p[3] = 0;
    note(6, p);
    EXPECT_TRUE(holds(2, mix(mix(mix(mix(6, buf[0]), off[0]), ~0ull), ~0ull) | 1));
    p[0] = lo_hi(17, 1);
    note(6, p);
    EXPECT_TRUE(holds(19, index_h));
}

TEST_F(RecSlots, ColourAttachmentOpsOneSlotPerAttachmentBelow8)
{
    rec_slots_reset();
    // Targets {fn, first | n << 32, v} then the elements.
    std::vector<uint64_t> mask = {0xf58, lo_hi(0, 1), 0, 0xf};
    mask[2] = reinterpret_cast<uintptr_t>(&mask[3]);
    note(58, mask);
    const uint64_t mask_h = mix(58, 0xf) | 1;
    ASSERT_TRUE(holds(102, mask_h));

    // Blend enable of attachments 3 and 4: VkBool32 1 and 0.
    std::vector<uint64_t> en = {0xf56, lo_hi(3, 2), 0, lo_hi(1, 0)};
    en[2] = reinterpret_cast<uintptr_t>(&en[3]);
    note(56, en);
    EXPECT_TRUE(holds(89, mix(56, 1) | 1));
    EXPECT_TRUE(holds(90, mix(56, 0) | 1));

    // Blend equations of attachments 6, 7 and 8 (24 bytes each): 8 is beyond
    // the slots and must not reach the write mask of attachment 0.
    uint32_t eq[3][6];
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 6; k++) eq[j][k] = uint32_t(10 * j + k + 1);
    std::vector<uint64_t> be(3 + 9, 0);
    be[0] = 0xf57;
    be[1] = lo_hi(6, 3);
    be[2] = reinterpret_cast<uintptr_t>(&be[3]);
    memcpy(&be[3], eq, sizeof eq);
    note(57, be);
    for (int j = 0; j < 2; j++) {
        uint64_t h = 57;
        for (int k = 0; k < 6; k += 2) h = mix(h, lo_hi(eq[j][k], eq[j][k + 1]));
        EXPECT_TRUE(holds(100 + j, h | 1)) << "attachment " << 6 + j;
    }
    EXPECT_TRUE(holds(102, mask_h));
}

TEST_F(RecSlots, BoolCommandsTakeASlotPerEntryPoint)
{
    rec_slots_reset();
    std::vector<uint64_t> clamp = {0xc1a, 1}, a2c = {0xa2c, 0}, clamp_off = {0xc1a, 0};
    note(53, clamp);
    note(53, a2c);
    EXPECT_TRUE(holds(84, chain(54, clamp)));
    EXPECT_TRUE(holds(85, chain(54, a2c)));
    note(53, clamp_off);
    EXPECT_TRUE(holds(84, chain(54, clamp_off)));
    EXPECT_TRUE(holds(85, chain(54, a2c)));
    std::vector<uint64_t> third = {0x3d, 1};
    EXPECT_EXIT(note(53, third), testing::ExitedWithCode(70), "vk_rec_reuse: a third command through rec_bool");
}

TEST_F(RecSlots, EndRenderingClearsTheRenderingSlotAndResetClearsAll)
{
    rec_slots_reset();
    std::vector<uint64_t> begin = {0x3c, 0, 1, 0}, end = {0}, pipe = {0, 0xab00};
    note(2, begin);
    note(5, pipe);
    const uint8_t sl[2] = {110, 0};
    const uint64_t h[2] = {chain(3, begin), chain(6, pipe)};
    EXPECT_EQ(rec_slots_match(sl, h, 2), 1);
    note(24, end);
    EXPECT_EQ(rec_slots_match(sl, h, 2), 0);
    EXPECT_TRUE(holds(110, 0));
    EXPECT_TRUE(holds(0, h[1]));
    // Ops outside the slot map touch nothing.
    std::vector<uint64_t> draw = {3, 1};
    note(17, draw);
    EXPECT_TRUE(holds(0, h[1]));
    rec_slots_reset();
    EXPECT_TRUE(holds(0, 0));
    EXPECT_EQ(rec_slots_match(sl, h, 0), 1);
}

TEST_F(RecSlots, NothingMatchesWhileTheRecorderOwnsNoCommandBuffer)
{
    // A part the recorder does not take keeps the slots of the last one it
    // took: a window matched against them would go into the ring for a
    // command buffer that is recorded directly.
    std::vector<uint64_t> pipe = {0, 0xab00};
    note(5, pipe);
    const uint8_t sl = 0;
    const uint64_t h = chain(6, pipe);
    ASSERT_EQ(rec_slots_match(&sl, &h, 1), 1);
    rec_end();
    EXPECT_EQ(rec_slots_match(&sl, &h, 1), 0);
    EXPECT_EQ(rec_slots_match(&sl, &h, 0), 0);
    rec_begin(fake_cb());
    rec_resume(1);
    EXPECT_EQ(rec_slots_match(&sl, &h, 1), 1);

    RecWin w{};
    ASSERT_EQ(rec_cap_begin(fake_cb(), &w), 1);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    ASSERT_EQ(rec_cap_end(), 1);
    const VkCommandBuffer other = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x2000));
    EXPECT_EXIT(rec_win_emit(other, &w, 0, 1), testing::ExitedWithCode(70),
                "vk_rec_reuse: a window emitted for a command buffer the recorder does not own");
}

}  // namespace
