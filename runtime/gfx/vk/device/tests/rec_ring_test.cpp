// The recorder's ring without a device and without the recorder thread.
// With QELT_VK_RECORDER=0 no thread starts; rec_begin still notes the command
// buffer, and rec_resume(1) makes its wrapper calls packets that nothing
// replays, so the tests read them back from the ring. Each test runs in its
// own process (ctest), so the ring starts empty.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "run.h"

namespace {

// A view of one packet, not a copy: p points into the ring itself, so a Pk is only good until a
// later packet is written over those words.
struct Pk {
    uint32_t op;
    uint32_t len;           // words, header included
    const uint64_t* p;      // payload
};

// Decodes the header word: op in bits 0-15, length in bits 32-63. pos must be the value of
// rec_put_pos() from just before the packet was made; the four-argument draw below gives op 17 and
// length 3, so its header is 3 << 32 | 17.
Pk packet_at(uint64_t pos)
{
    uint64_t h = *rec_ring_word(pos);
    return Pk{(uint32_t)(h & 0xffff), (uint32_t)(h >> 32), rec_ring_word(pos + 1)};
}

// i counts 8-byte payload words with the header left out, so word(k, 1) is bytes 8 to 15 of the
// record. Two 32-bit fields that share a word read as low half first, high half second.
uint64_t word(const Pk& k, int i) { return k.p[i]; }
// Pointers in a record are plain addresses, so one that refers to the packet's own tail can be
// compared with k.p plus a number of words.
const void* ptr(const Pk& k, int i) { return (const void*)k.p[i]; }

// A command buffer handle the wrappers compare with; never called.
VkCommandBuffer fake_cb() { return (VkCommandBuffer)(uintptr_t)0x1000; }

// Wrapper calls for fake_cb() become packets; nothing replays them.
void own_fake_cb()
{
    // The order matters: the variable has to be set before the knobs are read, and the knobs read
    // before rec_begin acts on them. rec_resume(1) comes last because rec_begin is what notes the
    // command buffer.
    setenv("QELT_VK_RECORDER", "0", 1);
    vk_device_knobs_read();
    rec_begin(fake_cb());
    rec_resume(1);
}

TEST(RecRing, OpNamesFollowTheTable)
{
    // 62 is the last op with a name here. 63 is the first number past it and 0xffff the largest
    // the 16-bit op field can hold; both must give "?" and not read beyond the table.
    struct {
        uint32_t op;
        const char* name;
    } cases[] = {
        {0, "pad"},       {1, "BeginQuery"},     {6, "BindVertexBuffers2"}, {17, "Draw"},
        {26, "PipelineBarrier2"}, {49, "WriteTimestamp2"}, {50, "PushTpl"}, {53, "Bool"},
        {61, "UpdTpl"},   {62, "BeginCb"},       {63, "?"},                 {0xffff, "?"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(rec_op_name(c.op), c.name) << c.op;
}

TEST(RecRing, TailCopyAdvancesByWholeWords)
{
    // The copy starts at buf + 8 and the longest case ends its advance at buf + 32, so there is
    // room on both sides for a stray write to land inside the buffer.
    alignas(8) uint8_t buf[64];
    const uint8_t src[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    struct {
        size_t bytes;
        size_t advance;
    } cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
    for (auto& c : cases) {
        memset(buf, 0xee, sizeof buf);
        uint8_t* at = buf + 8;
        // The cursor is passed by address: the call returns where the copy starts and moves the
        // cursor on to the next word boundary. With 9 bytes the cursor moves 16, so the next array
        // starts aligned.
        void* r = rec_tail_copy(&at, src, c.bytes);
        EXPECT_EQ(r, buf + 8) << c.bytes;
        EXPECT_EQ((size_t)(at - (buf + 8)), c.advance) << c.bytes;
        EXPECT_EQ(memcmp(buf + 8, src, c.bytes), 0) << c.bytes;
        // The byte right after the data keeps its filler. For 1 byte that is buf[9], still inside
        // the advanced word, so the copy does not clear the padding it skips.
        EXPECT_EQ(buf[8 + c.bytes], 0xee) << "wrote past the array, " << c.bytes;
    }
    // A null source or a zero size gives a null pointer and leaves the cursor alone. That is how
    // an absent array takes no space and the next one moves up into its place.
    uint8_t* at = buf;
    EXPECT_EQ(rec_tail_copy(&at, nullptr, 16), nullptr);
    EXPECT_EQ(rec_tail_copy(&at, src, 0), nullptr);
    EXPECT_EQ(at, buf);
}

TEST(RecRing, PacketHeaderAndLength)
{
    // bytes -> words: header + (bytes + 7) / 8.
    struct {
        size_t bytes;
        uint32_t len;
    } cases[] = {{0, 1}, {1, 2}, {8, 2}, {9, 3}, {100, 14}};
    for (auto& c : cases) {
        // Taken before rec_put, since this is where the header will land; after rec_pub the
        // position is already past the packet.
        uint64_t pos = rec_put_pos();
        void* pl = rec_put(17, c.bytes);
        rec_pub();
        Pk k = packet_at(pos);
        EXPECT_EQ(k.op, 17u);
        EXPECT_EQ(k.len, c.len) << c.bytes;
        // packet_at drops these bits, so they are checked on the raw header word.
        EXPECT_EQ(*rec_ring_word(pos) >> 16 & 0xffff, 0u) << "bits 16-31";
        // rec_put hands back the address of the first payload word, just after the header, for the
        // caller to fill in place.
        EXPECT_EQ(pl, (void*)k.p);
        EXPECT_EQ(rec_put_pos(), pos + c.len);
    }
}

TEST(RecRing, LargestPayloadIsAQuarterOfTheRing)
{
    uint64_t pos = rec_put_pos();
    // 4194296 bytes are 524287 words; with the header that makes 524288, or 1 << 19, the longest
    // packet accepted.
    rec_put(17, 4194296);
    rec_pub();
    EXPECT_EQ(packet_at(pos).len, 1u << 19);
    EXPECT_EQ(rec_put_pos(), pos + (1u << 19));
}

TEST(RecRingDeathTest, PayloadOf4MiBIsFatal)
{
    // One byte more rounds up to 524288 payload words, and the header takes the packet over the
    // limit. The statement runs in a child process, so the exit with code 70 does not end the test
    // itself.
    EXPECT_EXIT(rec_put(17, 4194297), testing::ExitedWithCode(70), "vk_rec: a packet of 4194297 bytes");
}

TEST(RecRingDeathTest, TheRecorderThreadStopsAtAnUnknownOp)
{
    // The recorder thread is started inside the statement because a forked child does not inherit
    // its parent's other threads. If the thread let op 63 pass, the block would run to its end and
    // the death test would fail.
    EXPECT_EXIT(
        {
            setenv("QELT_VK_RECORDER", "1", 1);
            vk_device_knobs_read();
            rec_begin(fake_cb());   // only the bad packet follows: nothing calls Vulkan
            rec_put(63, 8);
            rec_pub();
            rec_drain();
        },
        testing::ExitedWithCode(70), "vk_rec: unknown packet 63");
}

TEST(RecRing, EndWhenNotLiveAndSuspendResumeRestore)
{
    // Nothing has called rec_begin yet, so rec_end must leave the ring as it is and rec_suspend
    // must report 0.
    uint64_t pos = rec_put_pos();
    rec_end();
    EXPECT_EQ(rec_put_pos(), pos);
    EXPECT_EQ(rec_suspend(), 0);
    rec_resume(0);
    EXPECT_EQ(rec_suspend(), 0) << "a saved 0 stays 0";
    own_fake_cb();
    // rec_suspend returns the old state and clears it, and rec_resume puts a saved state back.
    // Pairs can therefore nest: an inner suspend gets 0, and its resume with 0 does not switch
    // packets on too early.
    int saved = rec_suspend();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(rec_suspend(), 0) << "suspended";
    rec_resume(saved);
    rc_vkCmdDraw(fake_cb(), 3, 1, 0, 0);
    EXPECT_EQ(packet_at(pos).op, 17u) << "live again after rec_resume(1)";
    // Four 32-bit arguments fill two words, and the header makes three.
    EXPECT_EQ(rec_put_pos(), pos + 3);
    rec_end();
    EXPECT_EQ(rec_suspend(), 0) << "rec_end clears it";
}

TEST(RecWrappers, SimpleRecordsKeepTheirFieldsAndZeroPadding)
{
    own_fake_cb();
    uint64_t pos = rec_put_pos();
    rc_vkCmdDrawIndexed(fake_cb(), 36, 2, 6, -4, 1);
    Pk k = packet_at(pos);
    ASSERT_EQ(k.op, 18u);
    ASSERT_EQ(k.len, 4u);   // 20 bytes of record
    // Index count in the low half, instance count in the high half.
    EXPECT_EQ(word(k, 0), 36ull | 2ull << 32);
    // First index 6 in the low half and vertex offset -4 in the high half, as its 32-bit pattern:
    // 0xfffffffc00000006.
    EXPECT_EQ(word(k, 1), 6ull | (uint64_t)(uint32_t)-4 << 32);
    // The 20-byte record ends in the middle of its third word. The other half must be 0 and not
    // old ring content, because the recorder diff hashes whole words.
    EXPECT_EQ(word(k, 2), 1ull) << "padding after fi reads 0";

    pos = rec_put_pos();
    rc_vkCmdBindPipeline(fake_cb(), VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipeline)(uintptr_t)0xabc0);
    k = packet_at(pos);
    ASSERT_EQ(k.op, 5u);
    // The bind point takes 4 bytes and the 8-byte handle has to start on the next word, which
    // leaves a 4-byte hole between them.
    EXPECT_EQ(word(k, 0), (uint64_t)VK_PIPELINE_BIND_POINT_COMPUTE) << "padding after bp reads 0";
    EXPECT_EQ(word(k, 1), 0xabc0ull);
}

TEST(RecWrappers, NullOrEmptyArraysLeaveNullPointers)
{
    own_fake_cb();
    VkDescriptorSet sets[2] = {(VkDescriptorSet)(uintptr_t)0x11, (VkDescriptorSet)(uintptr_t)0x22};
    uint32_t dyn[3] = {256, 512, 768};
    // A stored pointer is null when either the count is 0 or the caller's pointer is null; the two
    // reasons are tried separately for the offsets.
    struct {
        uint32_t n;
        const VkDescriptorSet* s;
        uint32_t nd;
        const uint32_t* d;
        bool s_null, d_null;
    } cases[] = {
        {2, sets, 0, dyn, false, true},      // empty offsets
        {2, sets, 3, nullptr, false, true},  // null offsets
        {0, sets, 3, dyn, true, false},      // empty sets
        {2, nullptr, 0, nullptr, true, true},
    };
    for (auto& c : cases) {
        uint64_t pos = rec_put_pos();
        rc_vkCmdBindDescriptorSets(fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)0x77, 1,
                                   c.n, c.s, c.nd, c.d);
        Pk k = packet_at(pos);
        ASSERT_EQ(k.op, 3u);
        // {bp, l, first, n, nd, s, d}: bp 0, l 8, first 16, n 20, nd 24, s 32, d 40.
        const void* s = ptr(k, 4);
        const void* d = ptr(k, 5);
        EXPECT_EQ(s == nullptr, c.s_null) << c.n << " " << c.nd;
        EXPECT_EQ(d == nullptr, c.d_null) << c.n << " " << c.nd;
        if (s) {
            EXPECT_EQ(s, (const void*)(k.p + 6)) << "sets follow the 48-byte record";
            EXPECT_EQ(memcmp(s, sets, sizeof sets), 0);
        }
        if (d) {
            // The offsets follow whatever sets were copied. Two handles would take two words; in
            // the case without sets the offsets start right after the record, at k.p + 6.
            EXPECT_EQ(d, (const void*)(k.p + 6 + (s ? 2 : 0)));
            EXPECT_EQ(memcmp(d, dyn, sizeof dyn), 0);
        }
    }
}

TEST(RecWrappers, VertexBuffersWithoutSizesAndStrides)
{
    own_fake_cb();
    VkBuffer b[3] = {(VkBuffer)(uintptr_t)0x100, (VkBuffer)(uintptr_t)0x200, (VkBuffer)(uintptr_t)0x300};
    VkDeviceSize o[3] = {16, 32, 48}, st[3] = {12, 24, 36};
    uint64_t pos = rec_put_pos();
    rc_vkCmdBindVertexBuffers2(fake_cb(), 4, 3, b, o, nullptr, nullptr);
    Pk k = packet_at(pos);
    ASSERT_EQ(k.op, 6u);
    // Record of 40 bytes (5 words) plus room for four arrays of 3 words.
    EXPECT_EQ(k.len, 1u + 5 + 4 * 3);
    EXPECT_EQ(word(k, 0), 4ull | 3ull << 32);
    // Words 1 to 4 of the record point at buffers, offsets, sizes and strides in that order. Each
    // array of three 8-byte entries takes three words, so the buffers start at word 5 and the
    // offsets at word 8.
    EXPECT_EQ(ptr(k, 1), (const void*)(k.p + 5));
    EXPECT_EQ(ptr(k, 2), (const void*)(k.p + 8));
    EXPECT_EQ(ptr(k, 3), nullptr);
    EXPECT_EQ(ptr(k, 4), nullptr);
    EXPECT_EQ(memcmp(k.p + 5, b, sizeof b), 0);
    EXPECT_EQ(memcmp(k.p + 8, o, sizeof o), 0);

    pos = rec_put_pos();
    // Sizes are still null but strides are given. The skipped sizes take no space, so the strides
    // start at 5 + 3 + 3 = 11, where the sizes would have been.
    rc_vkCmdBindVertexBuffers2(fake_cb(), 0, 3, b, o, nullptr, st);
    k = packet_at(pos);
    EXPECT_EQ(ptr(k, 3), nullptr);
    EXPECT_EQ(ptr(k, 4), (const void*)(k.p + 11)) << "strides right after the offsets when sizes are absent";
    EXPECT_EQ(memcmp(k.p + 11, st, sizeof st), 0);
}

TEST(RecWrappers, ClearColourIsCopiedIntoThePacket)
{
    own_fake_cb();
    VkClearColorValue colour{};
    colour.float32[0] = 0.25f;
    colour.float32[3] = 1.0f;
    VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    uint64_t pos = rec_put_pos();
    rc_vkCmdClearColorImage(fake_cb(), (VkImage)(uintptr_t)0x900, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &r);
    // A packet is replayed after the wrapper has returned, so it has to hold the colour itself and
    // not the caller's pointer. The checks below must still find 0.25.
    colour.float32[0] = 9.0f;   // the caller's copy changes at once
    Pk k = packet_at(pos);
    ASSERT_EQ(k.op, 9u);
    // {i 0, l 8, v 12..27, n 28, r 32}.
    const uint8_t* rec = (const uint8_t*)k.p;
    float v0, v3;
    // v starts at byte 12, so float32[0] is at 12 and float32[3] at 12 + 3 * 4 = 24.
    memcpy(&v0, rec + 12, 4);
    memcpy(&v3, rec + 24, 4);
    EXPECT_EQ(v0, 0.25f);
    EXPECT_EQ(v3, 1.0f);
    // The record is 40 bytes, so the copied range starts at word 5, and the pointer to it is word
    // 4.
    EXPECT_EQ(ptr(k, 4), (const void*)(k.p + 5));
    EXPECT_EQ(memcmp(k.p + 5, &r, sizeof r), 0);

    pos = rec_put_pos();
    VkClearDepthStencilValue ds{0.5f, 7};
    rc_vkCmdClearDepthStencilImage(fake_cb(), (VkImage)(uintptr_t)0x900, VK_IMAGE_LAYOUT_GENERAL, &ds, 1, &r);
    k = packet_at(pos);
    ASSERT_EQ(k.op, 10u);
    rec = (const uint8_t*)k.p;
    // The depth-stencil value is 8 bytes in a 16-byte field: it fills bytes 12-19 and leaves 20-27
    // over. Those straddle two words, hence the checks on the high half of word 2 and the low half
    // of word 3.
    EXPECT_EQ(memcmp(rec + 12, &ds, 8), 0);
    // v holds bytes 12-27 of the record: its last 8 are zero, n follows.
    EXPECT_EQ(word(k, 2) >> 32, 0u);
    EXPECT_EQ((uint32_t)word(k, 3), 0u);
    EXPECT_EQ(word(k, 3) >> 32, 1u);
}

}  // namespace

namespace {

// rec_push's entry point for the direct path: the test sees the call.
const VkWriteDescriptorSet* direct_w;
// Both variables start as zero, so a null direct_w means that push_direct has not been called yet.
uint32_t direct_n;
void VKAPI_PTR push_direct(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t n,
                           const VkWriteDescriptorSet* w)
{
    direct_w = w;
    direct_n = n;
}

TEST(RecWrappers, PushWritesAreCopiedWithTheirInfosInOrder)
{
    own_fake_cb();
    VkDescriptorBufferInfo bi[2] = {{(VkBuffer)(uintptr_t)0x10, 0, 64}, {(VkBuffer)(uintptr_t)0x20, 256, 128}};
    VkDescriptorImageInfo ii[1] = {{(VkSampler)(uintptr_t)0x30, (VkImageView)(uintptr_t)0x40,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkBufferView tv[3] = {(VkBufferView)(uintptr_t)0x51, (VkBufferView)(uintptr_t)0x52, (VkBufferView)(uintptr_t)0x53};
    // Zeroed first, so each write has only the one info pointer that its descriptor type uses, and
    // pNext is null, which lets the push become a packet.
    VkWriteDescriptorSet w[3] = {};
    for (auto& x : w)
        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w[0].descriptorCount = 2;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[0].pBufferInfo = bi;
    w[1].dstBinding = 1;
    w[1].descriptorCount = 1;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[1].pImageInfo = ii;
    w[2].dstBinding = 2;
    w[2].descriptorCount = 3;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    w[2].pTexelBufferView = tv;
    uint64_t pos = rec_put_pos();
    rec_push(push_direct, fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)0x99, 2, 3, w);
    EXPECT_EQ(direct_w, nullptr) << "a packet, not a direct call";
    Pk k = packet_at(pos);
    ASSERT_EQ(k.op, 51u);
    // {fn 0, bp 8, l 16, set 24, n 28, w 32}: 5 words, then 3 writes of 64
    // bytes (24 words), then 2 buffer infos (6 words), 1 image info (3), 3 views (3).
    EXPECT_EQ(word(k, 3), 2ull | 3ull << 32);
    // The copied writes must point at the copied infos, not at the caller's arrays. Counting in
    // words, the writes take 5 to 28, the buffer infos 29 to 34, the image info 35 to 37 and the
    // views 38 to 40.
    const VkWriteDescriptorSet* cw = (const VkWriteDescriptorSet*)ptr(k, 4);
    ASSERT_EQ((const void*)cw, (const void*)(k.p + 5));
    EXPECT_EQ(k.len, 1u + 5 + 24 + 6 + 3 + 3);
    EXPECT_EQ((const void*)cw[0].pBufferInfo, (const void*)(k.p + 29));
    EXPECT_EQ((const void*)cw[1].pImageInfo, (const void*)(k.p + 35));
    EXPECT_EQ((const void*)cw[2].pTexelBufferView, (const void*)(k.p + 38));
    EXPECT_EQ(cw[0].pImageInfo, nullptr);
    EXPECT_EQ(cw[1].pBufferInfo, nullptr);
    EXPECT_EQ(memcmp(cw[0].pBufferInfo, bi, sizeof bi), 0);
    EXPECT_EQ(memcmp(cw[1].pImageInfo, ii, sizeof ii), 0);
    EXPECT_EQ(memcmp(cw[2].pTexelBufferView, tv, sizeof tv), 0);
    EXPECT_EQ(cw[2].dstBinding, 2u);

    // A chain on one write: the caller's writes go to the entry point at once.
    VkWriteDescriptorSetInlineUniformBlock chain{};
    chain.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK;
    // One chained write out of three is enough to send the whole push down the direct path.
    // direct_w equal to w shows that the caller's own array was passed on, and the unchanged
    // position that no packet was left behind.
    w[1].pNext = &chain;
    pos = rec_put_pos();
    rec_push(push_direct, fake_cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)0x99, 2, 3, w);
    EXPECT_EQ(direct_w, w);
    EXPECT_EQ(direct_n, 3u);
    EXPECT_EQ(rec_put_pos(), pos);
}

void VKAPI_PTR push_tpl_direct(VkCommandBuffer, VkDescriptorUpdateTemplate, VkPipelineLayout, uint32_t, const void*)
{
}

// The template push writes its record and copies its data over whatever the
// ring held (no zero-fill first): every word of the packet must still be its
// own, the bytes after the data up to the next word 0 (the recorder diff
// hashes whole words), and nothing written past the packet. The ring is
// filled with 0xa5 ahead of each packet, as an earlier lap leaves it.
TEST(RecWrappers, TemplatePushDataOverAnOldLapReadsBackExactly)
{
    own_fake_cb();
    // Aligned to 32 so that skew alone decides how unaligned the source is. The longest case with
    // its skew needs 1007 bytes.
    alignas(32) uint8_t src[1100];
    // The pattern takes 256 different values before it repeats, so data copied from the wrong
    // offset shows up in the comparison.
    for (size_t i = 0; i < sizeof src; i++)
        src[i] = (uint8_t)(i * 7 + 1);
    struct {
        size_t bytes;
        size_t skew;   // the data's start within src: unaligned sources
        bool null_data;
    } cases[] = {{0, 0, false},  {1, 0, false},  {7, 3, false},   {8, 0, false},   {9, 1, false},
                 {15, 0, false}, {16, 5, false}, {24, 0, false},  {31, 2, false},  {32, 0, false},
                 {33, 0, false}, {72, 4, false}, {100, 1, false}, {255, 0, false}, {256, 3, false},
                 {257, 0, false}, {1000, 7, false}, {16, 0, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, skew " << c.skew << (c.null_data ? ", no data" : ""));
        const uint64_t pos = rec_put_pos();
        // Header, five record words, then the data rounded up to words: 33 bytes take 5, so the
        // length is 11. The case without data still counts its 16 bytes and reserves two words.
        const uint32_t len = 1 + 5 + (uint32_t)((c.bytes + 7) / 8);
        uint64_t* ring = const_cast<uint64_t*>(rec_ring_word(0));
        // This has to come before the push. Four words beyond the expected end are filled as well,
        // to catch a copy that runs over. The index wraps because positions keep counting up past
        // the ring's size.
        for (uint64_t i = 0; i < len + 4; i++)
            ring[(pos + i) % REC_RING_WORDS] = 0xa5a5a5a5a5a5a5a5ull;
        const void* data = c.null_data ? nullptr : src + c.skew;
        rec_push_tpl(push_tpl_direct, fake_cb(), (VkDescriptorUpdateTemplate)(uintptr_t)0x1230,
                     (VkPipelineLayout)(uintptr_t)0x4560, 3, data, c.bytes);
        Pk k = packet_at(pos);
        ASSERT_EQ(k.op, 50u);
        ASSERT_EQ(k.len, len);
        EXPECT_EQ(rec_put_pos(), pos + len);
        // {fn 0, tpl 8, l 16, set 24 (and 4 bytes of padding), data 32}
        EXPECT_EQ(word(k, 0), (uint64_t)(uintptr_t)push_tpl_direct);
        EXPECT_EQ(word(k, 1), 0x1230u);
        EXPECT_EQ(word(k, 2), 0x4560u);
        EXPECT_EQ(word(k, 3), 3u) << "the padding after set reads 0";
        // Null data or no bytes stores a null pointer, even where room was reserved.
        const bool copied = !c.null_data && c.bytes;
        EXPECT_EQ(ptr(k, 4), copied ? (const void*)(k.p + 5) : nullptr);
        const uint8_t* got = (const uint8_t*)(k.p + 5);
        if (copied) {
            EXPECT_EQ(memcmp(got, src + c.skew, c.bytes), 0) << "the data";
        }
        // For 33 bytes this checks bytes 33 to 39. Without data it starts at 0, so the whole
        // reserved room must read as zero.
        for (size_t b = copied ? c.bytes : 0; b < (c.bytes + 7) / 8 * 8; b++)
            EXPECT_EQ(got[b], 0u) << "byte " << b << " after the data";
        for (uint64_t i = len; i < len + 4; i++)
            EXPECT_EQ(*rec_ring_word(pos + i), 0xa5a5a5a5a5a5a5a5ull) << "written past the packet, word " << i;
    }
}

TEST(RecWrappers, ChainedRenderingInfoIsNotAPacket)
{
    own_fake_cb();
    VkRenderingAttachmentInfo ca[2] = {};
    ca[0].sType = ca[1].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca[0].imageView = (VkImageView)(uintptr_t)0x61;
    ca[1].imageView = (VkImageView)(uintptr_t)0x62;
    // Copied from a colour attachment to get the same sType; only the view differs, which lets the
    // checks tell the attachments apart.
    VkRenderingAttachmentInfo depth = ca[0];
    depth.imageView = (VkImageView)(uintptr_t)0x63;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.layerCount = 1;
    ri.colorAttachmentCount = 2;
    ri.pColorAttachments = ca;
    ri.pDepthAttachment = &depth;
    uint64_t pos = rec_put_pos();
    // Neither the info nor its attachments have a pNext chain, so the call becomes a packet of op
    // 2.
    rc_vkCmdBeginRendering(fake_cb(), &ri);
    Pk k = packet_at(pos);
    ASSERT_EQ(k.op, 2u);
    const VkRenderingInfo* c = (const VkRenderingInfo*)k.p;
    // With 64-bit pointers both structures are 72 bytes, or 9 words, so the packet is 1 + 9 + 27 =
    // 37 words long. The two colour attachments start at word 9 and the depth attachment at word
    // 27.
    size_t rw = (sizeof(VkRenderingInfo) + 7) / 8, aw = sizeof(VkRenderingAttachmentInfo) / 8;
    EXPECT_EQ(k.len, 1 + rw + 3 * aw) << "no room for the absent stencil attachment";
    EXPECT_EQ((const void*)c->pColorAttachments, (const void*)(k.p + rw));
    EXPECT_EQ((const void*)c->pDepthAttachment, (const void*)(k.p + rw + 2 * aw));
    EXPECT_EQ(c->pStencilAttachment, nullptr);
    EXPECT_EQ(c->pDepthAttachment->imageView, depth.imageView);
    EXPECT_EQ(c->pColorAttachments[1].imageView, ca[1].imageView);
}

TEST(RecOwnership, AbTakesNoPartOutsideTheBBlocksAndSaysSo)
{
    setenv("QELT_VK_RECORDER", "ab", 1);
    vk_device_knobs_read();
    unsetenv("QELT_AB");
    // rec_begin runs inside the capture because it is the call that logs which blocks the recorder
    // takes.
    std::string log = capture_stderr([] { rec_begin(fake_cb()); });
    EXPECT_NE(log.find("vk_rec: the replay's Vulkan commands are made by a recorder thread in the B blocks (QELT_AB)"),
              std::string::npos)
        << log;
    // The thread exists even though this block is not its own; only the live state tells whether
    // calls become packets.
    EXPECT_NE(vk_rec_thread(), nullptr);
    EXPECT_EQ(rec_suspend(), 0) << "without QELT_AB every block is an A block";
}

TEST(RecOwnership, BaTakesThePartsOfTheABlocks)
{
    setenv("QELT_VK_RECORDER", "ba", 1);
    vk_device_knobs_read();
    unsetenv("QELT_AB");
    std::string log = capture_stderr([] { rec_begin(fake_cb()); });
    // The newline right after "thread" matters: it rules out the longer message that names the B
    // blocks.
    EXPECT_NE(log.find("vk_rec: the replay's Vulkan commands are made by a recorder thread\n"), std::string::npos)
        << log;
    // The same unset QELT_AB gives an A block, which "ba" assigns to the recorder, so the state is
    // 1 where "ab" gave 0. Reading it through rec_suspend also clears it.
    EXPECT_EQ(rec_suspend(), 1);
}

}  // namespace
