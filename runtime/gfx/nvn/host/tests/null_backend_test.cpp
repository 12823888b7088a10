// The null back end: fences and its CPU replay of the ops that write guest
// memory, through pools made by the NVN entry points.
#include <gtest/gtest.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Gives each test a memory pool over mem and an op stream that is already open, then checks what
// the null back end does with them. SetUp selects the back end, drives the pool entry points
// through a Cpu register block and appends OP_BEGIN. A test appends its ops, calls end() to close
// the stream and get its handle, and submits that; guest writes must land inside mem, the only
// pooled memory. The read_texels tests call the back end directly, and the fatal cases build
// streams of their own.
struct NullPool : ::testing::Test {
    alignas(16) uint8_t mem[4096] = {};
    alignas(16) uint8_t pool[256] = {};
    alignas(16) uint8_t builder[64] = {};
    NvnOpBuf ops{};
    void SetUp() override
    {
        rt_config()->gpu = "null";
        Cpu c{};
        // The x registers carry the arguments in order, and x[0] also brings back the result, so
        // it is loaded again before each call.
        c.x[0] = (uint64_t)builder;
        nvnp_nvnMemoryPoolBuilderSetDefaults(&c);
        c.x[0] = (uint64_t)builder, c.x[1] = (uint64_t)mem, c.x[2] = sizeof mem;
        nvnp_nvnMemoryPoolBuilderSetStorage(&c);
        c.x[0] = (uint64_t)builder, c.x[1] = 0x4;
        nvnp_nvnMemoryPoolBuilderSetFlags(&c);
        c.x[0] = (uint64_t)pool, c.x[1] = (uint64_t)builder;
        nvnp_nvnMemoryPoolInitialize(&c);
        ASSERT_EQ(c.x[0], 1u);
        nvn_op_append(&ops, OP_BEGIN, 0);
    }
    void TearDown() override
    {
        // The pool is finalized while mem, a member of the same fixture, still exists.
        Cpu c{};
        c.x[0] = (uint64_t)pool;
        nvnp_nvnMemoryPoolFinalize(&c);
        nvn_opbuf_free(&ops);
    }
    uint64_t end()
    {
        // Called once, after a test's last op, because it closes the stream.
        nvn_op_append(&ops, OP_END, 0);
        return (uint64_t)ops.base;
    }
};

TEST_F(NullPool, ReplaysTheOpsThatWriteGuestMemory)
{
    GfxBackend* b = gfx_backend();
    ASSERT_STREQ(b->name, "null");
    EXPECT_EQ(gfx_backend(), b);
    // Event words live in pool memory: the back end writes no other CPU memory.
    volatile uint32_t& word = *(volatile uint32_t*)(mem + 3000);
    // Both words start at 5 and get the value 3: mode 1 adds, giving 8, and mode 0 stores, giving
    // 3.
    volatile uint32_t& word2 = *(volatile uint32_t*)(mem + 3004);
    word = 5, word2 = 5;
    *(p_signal_event*)nvn_op_append(&ops, OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&word, 1, 3};
    *(p_signal_event*)nvn_op_append(&ops, OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&word2, 0, 3};
    // The clear covers 6 bytes from offset 100, but only the whole word at 100 to 103 is written.
    // The 0xAB pattern shows that byte 104 stays as it was.
    memset(mem + 100, 0xAB, 8);
    *(p_clear_buf*)nvn_op_append(&ops, OP_CLEAR_BUF, sizeof(p_clear_buf)) = {(uint64_t)mem + 100, 6, 0x11223344, 0};
    // The payload is followed by its data, so the 3 bytes are added to the op's size. The copy
    // recorded next reads them from offset 200, so it finds xyz only if ops replay in stream
    // order.
    p_update_ub* u = (p_update_ub*)nvn_op_append(&ops, OP_UPDATE_UB, sizeof(p_update_ub) + 3);
    u->dst = (uint64_t)mem + 200, u->size = 3, memcpy(u->data, "xyz", 3);
    *(p_copy_b2b*)nvn_op_append(&ops, OP_COPY_B2B, sizeof(p_copy_b2b)) = {(uint64_t)mem + 200, (uint64_t)mem + 300, 3};
    *(p_report_counter*)nvn_op_append(&ops, OP_REPORT_COUNTER, sizeof(p_report_counter)) = {1, (uint64_t)mem + 400};
    *(p_copy_b2b*)nvn_op_append(&ops, OP_COPY_B2B, sizeof(p_copy_b2b)) = {NVN_GPU_WINDOW_LO, (uint64_t)mem + 500, 8};
    // Set after the copy was recorded but before the submit: appending an op does not run it, so
    // this pattern is what the replay finds.
    memset(mem + 500, 0x5A, 8);
    uint64_t h = end();
    // Fence numbers are compared with this starting value because earlier submits in the same
    // process may have raised the count.
    uint64_t f0 = b->fence_done();
    uint64_t f1 = b->submit(&h, 1);
    EXPECT_EQ(f1, f0 + 1);
    // A submit without streams still takes a fence number.
    EXPECT_EQ(b->submit(nullptr, 0), f0 + 2);
    EXPECT_EQ(b->fence_done(), f0 + 2);
    EXPECT_EQ(b->fence_queued(), f0 + 2);
    // Fence f0 + 3 was never handed out, so the wait must report failure.
    EXPECT_EQ(b->fence_wait(f0 + 3, 1000000000ull), 0);
    EXPECT_EQ(word, 8u);
    EXPECT_EQ(word2, 3u);
    uint32_t v;
    memcpy(&v, mem + 100, 4);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(mem[104], 0xAB);  // a 2-byte remainder is left alone
    EXPECT_EQ(memcmp(mem + 300, "xyz", 3), 0);
    NVNcounterData cd;
    memcpy(&cd, mem + 400, 16);
    EXPECT_EQ(cd.counter, 0u);
    EXPECT_GT(cd.timestamp, 0u);
    EXPECT_EQ(mem[500], 0x5A);  // a window source is no source
}

TEST_F(NullPool, ReadTexelsZeroFillsOneSliceForDepthZero)
{
    uint8_t dst[256];
    memset(dst, 1, sizeof dst);
    // Depth 0 counts as one slice: 4 rows at a 16-byte pitch are 64 bytes, so byte 64 must keep
    // its 1.
    NVNcopyRegion r{0, 0, 0, 4, 4, 0};
    gfx_null_backend.read_texels(nullptr, nullptr, &r, dst, 16, 64);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(dst[i], 0);
    EXPECT_EQ(dst[64], 1);
}

TEST_F(NullPool, ReadTexelsFillsBlockRowsNotTexelRows)
{
    // 13 x 5 texels of a 4 x 4-block format are 2 block rows: 128 bytes at a 64-byte
    // pitch, the extent the NVN layer checked; a 5-row fill would run 192 bytes past.
    struct Case {
        const char* what;
        int format;
        int height;
        size_t filled;
    } cases[] = {
        {"BC 16-byte blocks, 5 rows", 67, 5, 128},
        {"BC 16-byte blocks, 4 rows", 67, 4, 64},
        {"RGBA8, 5 rows", 0x25, 5, 320},
    };
    // Five rows of 4-row blocks round up to 2 block rows, 2 * 64 = 128 bytes, while RGBA8 fills 5
    // * 64 = 320.
    for (const Case& k : cases) {
        alignas(16) uint8_t tex[128] = {};
        tex_t* t = (tex_t*)tex;
        t->d.format = k.format, t->d.width = 16, t->d.height = 16, t->d.depth = 1;
        uint8_t dst[512];
        memset(dst, 1, sizeof dst);
        NVNcopyRegion r{0, 0, 0, 13, k.height, 1};
        gfx_null_backend.read_texels(t, nullptr, &r, dst, 64, 0);
        size_t zeros = 0;
        // The buffer starts as all ones, so the run of zeros ends at the first byte the fill did
        // not reach; both a short and a long fill change the count.
        while (zeros < sizeof dst && dst[zeros] == 0)
            zeros++;
        EXPECT_EQ(zeros, k.filled) << k.what;
    }
}

using NullPoolDeathTest = NullPool;

TEST_F(NullPoolDeathTest, FatalCases)
{
    struct Case {
        const char* what;
        void (*fill)(NvnOpBuf*);
        const char* msg;
    };
    // nvn_op_append returns the payload, and the op's header lies in the 8 bytes before it, which
    // the first two cases overwrite. The 16 beside op 52 is the true size, 8 of header and 8 of
    // payload, so only the number is wrong there. The messages are regular expressions, hence the
    // escaped brackets.
    const Case cases[] = {
        {"op of size 0", [](NvnOpBuf* b) { *(op_hdr*)((uint8_t*)nvn_op_append(b, OP_BARRIER, 8) - 8) = {OP_BARRIER, 0}; },
         "corrupt op stream at .* op 28 size 0"},
        {"op number 52", [](NvnOpBuf* b) { *(op_hdr*)((uint8_t*)nvn_op_append(b, OP_BARRIER, 8) - 8) = {52, 16}; },
         "corrupt op stream .* op 52"},
        {"counter report in no pool",
         [](NvnOpBuf* b) { *(p_report_counter*)nvn_op_append(b, OP_REPORT_COUNTER, 16) = {1, 0x10}; },
         "counter report at 0x10 \\(16 bytes\\) is in no memory pool"},
    };
    for (const Case& c : cases) {
        NvnOpBuf b{};
        nvn_op_append(&b, OP_BEGIN, 0);
        c.fill(&b);
        nvn_op_append(&b, OP_END, 0);
        uint64_t h = (uint64_t)b.base;
        // The replay runs in a child process that must exit with code 70, so the test itself goes
        // on to free the buffer and try the next case.
        EXPECT_EXIT(gfx_null_replay(h), ::testing::ExitedWithCode(70), c.msg) << c.what;
        nvn_opbuf_free(&b);
    }
}

}  // namespace
