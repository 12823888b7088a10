// The null back end: fences and its CPU replay of the ops that write guest
// memory, through pools made by the NVN entry points.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Op streams built word by word, corrupt ones included (the NVN layer's own
// writer never makes those). Room is reserved up front: payload pointers and
// the stream's address stay put.
struct Ops {
    std::vector<uint64_t> w;
    Ops() { w.reserve(4096); }
    void* add(uint32_t op, uint64_t payload)
    {
        const uint32_t size = nvn_op_size(payload);
        const size_t at = w.size();
        w.resize(at + size / 8);
        const op_hdr h{op, size};
        memcpy(&w[at], &h, 8);
        return &w[at + 1];
    }
    // Overwrites the header of the op whose payload is at p.
    static void set_hdr(void* p, op_hdr h) { memcpy((uint8_t*)p - 8, &h, 8); }
    uint64_t handle() { return (uint64_t)w.data(); }
};

struct NullPool : ::testing::Test {
    alignas(16) uint8_t mem[4096] = {};
    alignas(16) uint8_t pool[256] = {};
    alignas(16) uint8_t builder[64] = {};
    Ops ops;
    void SetUp() override
    {
        rt_config()->gpu = "null";
        Cpu c{};
        c.x[0] = (uint64_t)builder;
        nvnp_nvnMemoryPoolBuilderSetDefaults(&c);
        c.x[0] = (uint64_t)builder, c.x[1] = (uint64_t)mem, c.x[2] = sizeof mem;
        nvnp_nvnMemoryPoolBuilderSetStorage(&c);
        c.x[0] = (uint64_t)builder, c.x[1] = 0x4;
        nvnp_nvnMemoryPoolBuilderSetFlags(&c);
        c.x[0] = (uint64_t)pool, c.x[1] = (uint64_t)builder;
        nvnp_nvnMemoryPoolInitialize(&c);
        ASSERT_EQ(c.x[0], 1u);
        ops.add(OP_BEGIN, 0);
    }
    void TearDown() override
    {
        Cpu c{};
        c.x[0] = (uint64_t)pool;
        nvnp_nvnMemoryPoolFinalize(&c);
    }
    uint64_t end()
    {
        ops.add(OP_END, 0);
        return ops.handle();
    }
};


TEST_F(NullPool, ReplaysTheOpsThatWriteGuestMemory)
{
    GfxBackend* b = gfx_backend();
    ASSERT_STREQ(b->name, "null");
    EXPECT_EQ(gfx_backend(), b);
    // Event words live in pool memory: the back end writes no other CPU memory.
    volatile uint32_t& word = *(volatile uint32_t*)(mem + 3000);
    volatile uint32_t& word2 = *(volatile uint32_t*)(mem + 3004);
    word = 5, word2 = 5;
    *(p_signal_event*)ops.add(OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&word, 1, 3};
    *(p_signal_event*)ops.add(OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&word2, 0, 3};
    memset(mem + 100, 0xAB, 8);
    *(p_clear_buf*)ops.add(OP_CLEAR_BUF, sizeof(p_clear_buf)) = {(uint64_t)mem + 100, 6, 0x11223344, 0};
    p_update_ub* u = (p_update_ub*)ops.add(OP_UPDATE_UB, sizeof(p_update_ub) + 3);
    u->dst = (uint64_t)mem + 200, u->size = 3, memcpy(u->data, "xyz", 3);
    *(p_copy_b2b*)ops.add(OP_COPY_B2B, sizeof(p_copy_b2b)) = {(uint64_t)mem + 200, (uint64_t)mem + 300, 3};
    *(p_report_counter*)ops.add(OP_REPORT_COUNTER, sizeof(p_report_counter)) = {1, (uint64_t)mem + 400};
    *(p_copy_b2b*)ops.add(OP_COPY_B2B, sizeof(p_copy_b2b)) = {NVN_GPU_WINDOW_LO, (uint64_t)mem + 500, 8};
    memset(mem + 500, 0x5A, 8);
    uint64_t h = end();
    uint64_t f0 = b->fence_done();
    uint64_t f1 = b->submit(&h, 1);
    EXPECT_EQ(f1, f0 + 1);
    EXPECT_EQ(b->submit(nullptr, 0), f0 + 2);
    EXPECT_EQ(b->fence_done(), f0 + 2);
    EXPECT_EQ(b->fence_queued(), f0 + 2);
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
    for (const Case& k : cases) {
        alignas(16) uint8_t tex[128] = {};
        tex_t* t = (tex_t*)tex;
        t->d.format = k.format, t->d.width = 16, t->d.height = 16, t->d.depth = 1;
        uint8_t dst[512];
        memset(dst, 1, sizeof dst);
        NVNcopyRegion r{0, 0, 0, 13, k.height, 1};
        gfx_null_backend.read_texels(t, nullptr, &r, dst, 64, 0);
        size_t zeros = 0;
        while (zeros < sizeof dst && dst[zeros] == 0)
            zeros++;
        EXPECT_EQ(zeros, k.filled) << k.what;
    }
}
// A held submission's fence is done only once its content was replayed: until
// then neither it nor a later fence counts done.
TEST_F(NullPool, HeldFenceIsNotDoneBeforeItsContentIsReplayed)
{
    GfxBackend* b = &gfx_null_backend;
    volatile uint32_t& word = *(volatile uint32_t*)(mem + 2000);
    word = 0;
    *(p_signal_event*)ops.add(OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&word, 0, 7};
    uint64_t h = end();
    const uint64_t f0 = b->fence_done();
    void* slot = nullptr;
    const uint64_t held = b->submit_held(&slot);
    EXPECT_EQ(held, f0 + 1);
    const uint64_t later = b->submit(nullptr, 0);
    EXPECT_EQ(later, f0 + 2);
    EXPECT_EQ(b->fence_done(), f0);
    EXPECT_EQ(b->fence_queued(), f0);
    EXPECT_EQ(b->fence_wait(held, 1000000000ull), 0);
    EXPECT_EQ(b->fence_wait(later, 1000000000ull), 0);
    EXPECT_EQ(word, 0u);
    b->held_fill(slot, &h, 1);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(b->fence_done(), later);
    EXPECT_EQ(b->fence_wait(held, 0), 1);
    EXPECT_EQ(b->fence_wait(later, 0), 1);
    // Two held at once, filled out of order: done stops below the older one.
    void *s1 = nullptr, *s2 = nullptr;
    const uint64_t h1 = b->submit_held(&s1), h2 = b->submit_held(&s2);
    b->held_fill(s2, nullptr, 0);
    EXPECT_EQ(b->fence_done(), h1 - 1);
    b->held_fill(s1, nullptr, 0);
    EXPECT_EQ(b->fence_done(), h2);
}

using NullPoolDeathTest = NullPool;

TEST_F(NullPoolDeathTest, FatalCases)
{
    struct Case {
        const char* what;
        void (*fill)(Ops*, uint8_t* mem);
        const char* msg;
    };
    const Case cases[] = {
        {"op of size 0", [](Ops* b, uint8_t*) { Ops::set_hdr(b->add(OP_BARRIER, 8), {OP_BARRIER, 0}); },
         "corrupt op stream at .* op 28 size 0"},
        {"op number 52", [](Ops* b, uint8_t*) { Ops::set_hdr(b->add(OP_BARRIER, 8), {52, 16}); },
         "corrupt op stream .* op 52"},
        {"counter report in no pool",
         [](Ops* b, uint8_t*) { *(p_report_counter*)b->add(OP_REPORT_COUNTER, 16) = {1, 0x10}; },
         "counter report at 0x10 \\(16 bytes\\) is in no memory pool"},
        // An UPDATE_UB too short for its own {dst, size}: what would be its size
        // is the next op's header and must not be trusted.
        {"uniform update op of 16 bytes",
         [](Ops* b, uint8_t* mem) {
             const uint64_t dst = (uint64_t)mem + 64;
             memcpy(b->add(OP_UPDATE_UB, 8), &dst, 8);
         },
         "uniform update of [0-9]+ bytes in an op of 16"},
        {"uniform update larger than its op",
         [](Ops* b, uint8_t* mem) {
             p_update_ub* u = (p_update_ub*)b->add(OP_UPDATE_UB, sizeof(p_update_ub) + 8);
             u->dst = (uint64_t)mem, u->size = 9;
         },
         "uniform update of 9 bytes in an op of 32"},
        // A JUMP onto itself: bounded like CALL nesting.
        {"jump cycle",
         [](Ops* b, uint8_t*) {
             p_jump* j = (p_jump*)b->add(OP_JUMP, sizeof(p_jump));
             j->target = (uint64_t)((uint8_t*)j - 8);
         },
         "null back end: over [0-9]+ jumps in one stream"},
    };
    for (const Case& c : cases) {
        Ops b;
        b.add(OP_BEGIN, 0);
        c.fill(&b, mem);
        b.add(OP_END, 0);
        const uint64_t h = b.handle();
        // The alarm ends a child that never comes back (an unbounded walk).
        EXPECT_EXIT((alarm(20), gfx_null_replay(h)), ::testing::ExitedWithCode(70), c.msg) << c.what;
    }
}

}  // namespace
