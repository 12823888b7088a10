// What the recorder hands the recorder diff with each packet: the payload,
// whether it ends a segment, the ring's bounds and the payload words the loose
// comparison ignores. This binary is built with the recorder's files and this
// stand-in for the diff, which keeps the last call (and no vk_rec_diff.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"

int rec_diff_on = -1;
void rec_diff_begin(void) {}
void rec_diff_end(void) {}

namespace {
struct Call {
    uint32_t op, words;
    int is_draw;
    const uint64_t *p, *lo, *hi;
    std::vector<uint32_t> loose;
};
int calls;
Call last;
}  // namespace

void rec_diff_packet(uint32_t op, const uint64_t* p, uint32_t words, int is_draw, const uint64_t* lo,
                     const uint64_t* hi, const uint32_t* loose_zero, int nloose)
{
    calls++;
    last = Call{op, words, is_draw, p, lo, hi, std::vector<uint32_t>(loose_zero, loose_zero + nloose)};
}

namespace {

VkCommandBuffer fake_cb() { return (VkCommandBuffer)(uintptr_t)0x1000; }

// The recorder with the diff setting, its calls counted from 0 (the
// fixture's rec_shutdown after each test lets rec_begin read the settings).
void own(const char* diff)
{
    calls = 0;
    setenv("QELT_VK_RECORDER", "0", 1);
    setenv("QELT_REC_DIFF", diff, 1);
    vk_device_knobs_read();
    rec_begin(fake_cb());
    rec_resume(1);   // packets that nothing replays
}

void VKAPI_PTR tpl_fn(VkCommandBuffer, VkDescriptorUpdateTemplate, VkPipelineLayout, uint32_t, const void*) {}

TEST(RecLoose, DynamicOffsetsAndUniformBufferInfosAreLoose)
{
    own("1");
    ASSERT_EQ(rec_diff_on, 1);
    VkDescriptorSet s[2] = {(VkDescriptorSet)(uintptr_t)0x20, (VkDescriptorSet)(uintptr_t)0x30};
    uint32_t d[3] = {256, 512, 768};
    uint64_t pos = rec_put_pos();
    rc_vkCmdBindDescriptorSets(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 2, s, 3, d);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(last.op, 3u);
    EXPECT_EQ(last.p, rec_ring_word(pos + 1));
    EXPECT_EQ(last.words, 6u + 2 + 2);
    EXPECT_EQ(last.is_draw, 0);
    EXPECT_EQ(last.lo, rec_ring_word(0));
    EXPECT_EQ(last.hi, rec_ring_word(0) + REC_RING_WORDS);
    // Record 6 words, the sets 2: the 12 bytes of offsets are words 8 and 9.
    EXPECT_EQ(last.loose, (std::vector<uint32_t>{8, 9}));

    // Three buffer infos {buffer, offset, range}: ranges 16 and 65536 are
    // loose, 65537 is not. Record 5 words: the infos start at words 5, 8, 11.
    uint64_t data[9] = {0xb1, 0, 16, 0xb2, 64, 65537, 0xb3, 128, 65536};
    rec_push_tpl(tpl_fn, fake_cb(), VK_NULL_HANDLE, VK_NULL_HANDLE, 0, data, sizeof data);
    EXPECT_EQ(last.op, 50u);
    EXPECT_EQ(last.loose, (std::vector<uint32_t>{5, 6, 11, 12}));

    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    EXPECT_EQ(last.op, 17u);
    EXPECT_EQ(last.is_draw, 1);
    EXPECT_TRUE(last.loose.empty()) << "each packet starts without loose words";
    rc_vkCmdDispatch(fake_cb(), 1, 1, 1);
    EXPECT_EQ(last.is_draw, 1);
    rc_vkCmdDrawIndirectCount(fake_cb(), VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, 1, 16);
    EXPECT_EQ(last.is_draw, 1);
    rc_vkCmdEndRendering(fake_cb());
    EXPECT_EQ(last.is_draw, 0);

    // At most 256 indices.
    std::vector<uint32_t> many(1000, 4);
    rc_vkCmdBindDescriptorSets(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 2, s, 1000,
                               many.data());
    ASSERT_EQ(last.loose.size(), 256u);
    EXPECT_EQ(last.loose.front(), 8u);
    EXPECT_EQ(last.loose.back(), 8u + 255);
    rec_end();
}

TEST(RecLoose, NoDiffNoCall)
{
    own("0");
    EXPECT_EQ(rec_diff_on, 0);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    EXPECT_EQ(calls, 0);
    rec_end();
}

}  // namespace
