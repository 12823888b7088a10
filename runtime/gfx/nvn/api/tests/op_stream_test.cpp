// Framing and sizes of the op stream writer.
#include <gtest/gtest.h>

#include "gfx/nvn/api/nvn_api.h"

namespace {

TEST(NvnOps, FramingSizesAndPadding)
{
    NvnOpBuf b{};
    nvn_op_append(&b, OP_BEGIN, 0);
    nvn_op_append(&b, OP_END, 0);
    ASSERT_EQ(b.used, 16u);
    EXPECT_EQ(((op_hdr*)b.base)->op, 2u);
    EXPECT_EQ(((op_hdr*)(b.base + 8))->op, 0u);
    b.used = 0;
    memset(b.base, 0xFF, b.cap);
    p_flag* f = (p_flag*)nvn_op_append(&b, OP_DEPTH_CLAMP, sizeof(p_flag));
    f->value = 1;
    EXPECT_EQ(((op_hdr*)b.base)->size, 16u);
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(b.base[i], 0) << i;
    struct Size {
        uint64_t payload;
        uint32_t size;
    };
    for (Size s : {Size{16 + 0, 24}, Size{16 + 256, 280}, Size{16 + 1, 32}, Size{8 + 24 * 16, 400}}) {
        uint64_t at = b.used;
        nvn_op_append(&b, OP_PUSH_CONST, s.payload);
        EXPECT_EQ(((op_hdr*)(b.base + at))->size, s.size);
    }
    EXPECT_STREQ(nvn_op_name(0), "END");
    EXPECT_STREQ(nvn_op_name(51), "PUSH_CONST");
    EXPECT_STREQ(nvn_op_name(52), "?");
    EXPECT_STREQ(nvn_op_name(4294967295u), "?");
    nvn_opbuf_free(&b);
}

}  // namespace
