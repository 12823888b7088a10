// Framing and sizes of ops as the command buffers' recorder writes them, and
// the op names.
#include <gtest/gtest.h>
#include <string.h>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

// Records ops into a real command buffer and reads the raw bytes back: an 8-byte header of op
// number and size, then the payload, padded with zeros to a multiple of 8. A second test checks
// the name lookup at both ends of its range.
TEST(NvnOps, RecorderFramingSizesAndPadding)
{
    Cpu c{};
    alignas(16) uint8_t cmdb[160] = {};
    nvn_call(c, nvnp_nvnCommandBufferInitialize, cmdb);
    nvn_call(c, nvnp_nvnCommandBufferBeginRecording, cmdb);
    cmd_t* b = (cmd_t*)cmdb;
    ASSERT_EQ(b->cur - b->seg, 8);
    EXPECT_EQ(((const op_hdr*)b->seg)->op, (uint32_t)OP_BEGIN);
    EXPECT_EQ(((const op_hdr*)b->seg)->size, 8u);
    // Stale bytes in the segment: the writer clears payload and padding.
    uint8_t* at = b->cur;
    memset(at, 0xFF, (size_t)(b->end - at));
    // 8 bytes of header and 4 of payload make 12, rounded up to 16; bytes 12 to 15 are padding.
    p_flag* f = (p_flag*)cmd_rec(b, OP_DEPTH_CLAMP, sizeof(p_flag));
    f->value = 1;
    EXPECT_EQ(((const op_hdr*)at)->op, (uint32_t)OP_DEPTH_CLAMP);
    EXPECT_EQ(((const op_hdr*)at)->size, 16u);
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(at[i], 0) << i;
    struct Size {
        uint64_t payload;
        uint32_t size;
    };
    // Sizes are payload + 8, rounded up: 17 + 8 = 25 becomes 32, while 272 + 8 = 280 needs no
    // padding.
    for (Size s : {Size{16 + 0, 24}, Size{16 + 256, 280}, Size{16 + 1, 32}, Size{8 + 24 * 16, 400}}) {
        const uint8_t* op = b->cur;
        const uint8_t* pl = (const uint8_t*)cmd_rec(b, OP_PUSH_CONST, s.payload);
        EXPECT_EQ(pl, op + 8);
        EXPECT_EQ(((const op_hdr*)op)->size, s.size) << s.payload;
        for (uint32_t i = 8; i < s.size; i++)
            ASSERT_EQ(op[i], 0) << s.payload << " byte " << i;
        EXPECT_EQ(b->cur, op + s.size);
    }
    nvn_call(c, nvnp_nvnCommandBufferEndRecording, cmdb);
    nvn_call(c, nvnp_nvnCommandBufferFinalize, cmdb);
}

TEST(NvnOps, Names)
{
    EXPECT_STREQ(nvn_op_name(0), "END");
    EXPECT_STREQ(nvn_op_name(51), "PUSH_CONST");
    // 52 is the first number past the last op.
    EXPECT_STREQ(nvn_op_name(52), "?");
    EXPECT_STREQ(nvn_op_name(4294967295u), "?");
}

}  // namespace
