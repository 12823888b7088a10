// Recording edge cases: the segment's first size and its doubling, inlined
// recordings (CallCommands, CopyCommands) carrying their deferred ops, and the
// deferred ops completed at submit in both replay modes.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

// Drives the command-buffer entry points through a simulated Cpu, then reads the recorded bytes
// directly. The Cmd fixture prepares a memory pool, two command buffers and a queue; tests record
// into cmd, use cmd2 for recordings to be inlined, and treat a returned handle as the address of a
// run of ops. The two tests of deferred ops also submit, and check what the submit wrote into
// those ops; the last one swaps in a fake back end that only notes the handles it receives.
struct Cmd : ::testing::Test {
    alignas(4096) static inline uint8_t mem[8192];
    alignas(16) uint8_t cmd[160] = {}, cmd2[160] = {}, queue[64] = {}, qb[64] = {};
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, ctl[4096] = {};
    GfxBackend fake{};  // lives as long as the fixture: TearDown still calls the back end
    Cpu c{};
    cmd_t* rec() { return (cmd_t*)cmd; }

    void SetUp() override
    {
        rt_config()->gpu = "null";
        gfx_backend_test_set(nullptr);
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        call(nvnp_nvnCommandBufferInitialize, cmd2);
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        call(nvnp_nvnQueueInitialize, queue, qb);
    }
    void TearDown() override
    {
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnCommandBufferFinalize, cmd2);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        gfx_backend_test_set(nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }
    // Read straight from the segment pointers, so that together with used() a test can watch the
    // size and the growth while the recording is still open.
    uint64_t cap() const { return (uint64_t)(((const cmd_t*)cmd)->end - ((const cmd_t*)cmd)->seg); }
    uint64_t used() const { return (uint64_t)(((const cmd_t*)cmd)->cur - ((const cmd_t*)cmd)->seg); }
    void submit(uint64_t h) { call(nvnp_nvnQueueSubmitCommands, queue, 1, &h); }
    // The first op of a kind in a recording.
    static uint8_t* find(uint64_t h, uint32_t opn)
    {
        // A handle is the address of its first op. An op's size covers header and payload, so
        // adding it lands on the next header. The walk has no other bound than OP_END, so h must
        // be a finished recording. The match is tested first, so a search for OP_END finds it
        // instead of returning null.
        for (uint8_t* p = (uint8_t*)h;; p += ((op_hdr*)p)->size) {
            if (((op_hdr*)p)->op == opn)
                return p;
            if (((op_hdr*)p)->op == OP_END)
                return nullptr;
        }
    }
};

TEST_F(Cmd, SegmentStartsAt64KiBAndDoublesOnlyPastItsLastFreeBytes)
{
    // Initialize leaves the buffer without a segment; BeginRecording provides the first one.
    EXPECT_EQ(rec()->seg, nullptr);
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    EXPECT_EQ(cap(), 65536u);
    // BEGIN 8 + 4092 barriers of 16 + one report of 24 + END 8 = 65,512 bytes:
    // 24 bytes stay free after the END, so it all fits.
    for (int i = 0; i < 4092; i++)
        call(nvnp_nvnCommandBufferBarrier, cmd, 0);
    call(nvnp_nvnCommandBufferReportCounter, cmd, 2, 0);
    const uint8_t* seg = rec()->seg;
    uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
    EXPECT_EQ(nvn_handle_bytes(h), 65512u);
    EXPECT_EQ(cap(), 65536u);
    // The address is compared as well as the capacity, because a reallocation of the same size
    // would also leave cap() at 65,536.
    EXPECT_EQ(rec()->seg, seg);
    // One op more doubles it and keeps what was recorded.
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    // Each barrier carries its index, so that the checks after the growth can tell which op lies
    // at which offset.
    for (int i = 0; i < 4092; i++)
        call(nvnp_nvnCommandBufferBarrier, cmd, i);
    call(nvnp_nvnCommandBufferReportCounter, cmd, 2, 0);
    EXPECT_EQ(cap(), 65536u);
    // 65,504 bytes are in use here (8 + 65,472 + 24). A 16-byte barrier ends at 65,520, still
    // inside the 65,536, so the expected doubling comes before the segment is completely full.
    call(nvnp_nvnCommandBufferBarrier, cmd, 77);
    EXPECT_EQ(cap(), 131072u);
    EXPECT_EQ(used(), 65520u);
    uint64_t h2 = call(nvnp_nvnCommandBufferEndRecording, cmd);
    ASSERT_EQ(nvn_handle_bytes(h2), 65528u);
    // Counted back from the end: 8 bytes of END and the 16 of the barrier before it.
    const op_hdr* last = (const op_hdr*)(h2 + 65528 - 24);
    EXPECT_EQ(last->op, (uint32_t)OP_BARRIER);
    EXPECT_EQ(((const p_barrier*)(last + 1))->bits, 77);
    // The offset skips BEGIN (8), 4,091 earlier barriers and this barrier's own header (8). The op
    // was recorded before the growth, so finding 4,091 here shows that the old bytes came along.
    EXPECT_EQ(((const p_barrier*)(h2 + 8 + 8 + 4091 * 16))->bits, 4091);
}

TEST_F(Cmd, InlinedRecordingsCarryTheirDeferredOps)
{
    static const uint64_t tex_handles[2] = {0x11, 0x22};
    // Both entry points must meet the same expectations, so one body runs for each of them.
    for (GuestFn inl : {nvnp_nvnCommandBufferCallCommands, nvnp_nvnCommandBufferCopyCommands}) {
        call(nvnp_nvnCommandBufferBeginRecording, cmd2);
        // Holds just BEGIN and END. The handle stays usable although cmd2 begins another recording
        // right after.
        uint64_t empty = call(nvnp_nvnCommandBufferEndRecording, cmd2);
        call(nvnp_nvnCommandBufferBeginRecording, cmd2);
        call(nvnp_nvnCommandBufferBarrier, cmd2, 5);
        call(nvnp_nvnCommandBufferBindTexturesDeferred, cmd2, 0, 3, 2, tex_handles);
        uint64_t callee = call(nvnp_nvnCommandBufferEndRecording, cmd2);

        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        call(nvnp_nvnCommandBufferBarrier, cmd, 1);
        // Taken after a first barrier, so that the inlined bytes are measured against a recording
        // that already has content.
        const uint64_t before = used(), hw = rec()->hw_used;
        const uint32_t defs = rec()->def_n;
        call(inl, cmd, 1, &empty);  // an empty recording adds nothing
        EXPECT_EQ(used(), before);
        EXPECT_EQ(rec()->def_n, defs);
        call(inl, cmd, 0, &callee);  // n below 1: nothing
        EXPECT_EQ(used(), before);
        call(inl, cmd, 1, &callee);
        // The callee's own BEGIN and END, 8 bytes each, are left behind; only the ops between them
        // are inlined.
        const uint64_t body = nvn_handle_bytes(callee) - 16;
        EXPECT_EQ(used(), before + body);
        EXPECT_EQ(rec()->hw_used, hw + body);
        EXPECT_EQ(rec()->last_rec, 0u);
        ASSERT_EQ(rec()->def_n, defs + 1);
        // def_offs counts from the caller's segment, so the inlined op needs a new offset there;
        // the callee's offset would point at some other op.
        const op_hdr* d = (const op_hdr*)(rec()->seg + rec()->def_offs[defs]);
        EXPECT_EQ(d->op, (uint32_t)OP_BIND_TEX);
        EXPECT_EQ(((const p_bind_handles*)(d + 1))->first, 3);
        uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
        // The caller's copy lists the inlined op too: changed handles reach it at submit.
        uint32_t nd = 0;
        // The list found through a finished handle holds offsets from that handle, where def_offs
        // counts from the segment.
        const uint32_t* dl = cmd_copy_def_list(h, &nd);
        ASSERT_TRUE(dl && nd == 1);
        EXPECT_EQ(((const op_hdr*)(h + dl[0]))->op, (uint32_t)OP_BIND_TEX);
    }
}

using CmdDeathTest = Cmd;
// GoogleTest runs suites whose name ends in DeathTest before the others, which is what the alias
// is for.
TEST_F(CmdDeathTest, InliningANullOrReleasedHandleEndsTheRun)
{
    // In this style the child process starts the test again from the top, so SetUp and the lines
    // before each EXPECT_DEATH run there once more. The parent never executes the dying call, and
    // cmd is still recording for the second check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    const uint64_t null_handle = 0;
    EXPECT_DEATH(call(nvnp_nvnCommandBufferCallCommands, cmd, 1, &null_handle), "CallCommands with a null handle");
    call(nvnp_nvnCommandBufferAddControlMemory, cmd2, ctl, sizeof ctl);
    call(nvnp_nvnCommandBufferBeginRecording, cmd2);
    call(nvnp_nvnCommandBufferBarrier, cmd2, 1);
    uint64_t gone = call(nvnp_nvnCommandBufferEndRecording, cmd2);
    call(nvnp_nvnCommandBufferAddControlMemory, cmd2, ctl, sizeof ctl);  // gives the handle's byte back
    // Makes sure the handle really is released, since otherwise the death below would have another
    // cause.
    ASSERT_FALSE(nvn_handle_live(gone));
    EXPECT_DEATH(call(nvnp_nvnCommandBufferCopyCommands, cmd, 1, &gone),
                 "CopyCommands: command handle 0x[0-9a-f]+ is not a live recording");
}

// Range checks of the multi-element calls: first + n is taken without
// overflow, so a huge first slot is refused instead of wrapping past the check.
TEST_F(Cmd, MultiElementRangesAreCheckedWithoutOverflow)
{
    static const float vps[4 * 16] = {};
    static const NVNbufferRange vbufs[16] = {};
    // records says whether the call must add bytes. A refused range is dropped silently here,
    // unlike the fatal scissor and depth-range calls.
    struct Case {
        GuestFn fn;
        int first, n;
        const void* data;
        bool records;
    };
    // There are 16 slots: 15 + 1 = 16 still fits, while 16 + 1 = 17 does not. 0x7fffffff + 1 and 2
    // + 0x7ffffffe both make 2^31, which a signed 32-bit sum would turn negative and so below 16.
    const Case cases[] = {
        {nvnp_nvnCommandBufferSetViewports, 15, 1, vps, true},
        {nvnp_nvnCommandBufferSetViewports, 0, 16, vps, true},
        {nvnp_nvnCommandBufferSetViewports, 16, 1, vps, false},
        {nvnp_nvnCommandBufferSetViewports, 0x7fffffff, 1, vps, false},
        {nvnp_nvnCommandBufferSetViewports, 1, 0x7fffffff, vps, false},
        {nvnp_nvnCommandBufferBindVertexBuffers, 15, 1, vbufs, true},
        {nvnp_nvnCommandBufferBindVertexBuffers, 0x7fffffff, 1, vbufs, false},
        {nvnp_nvnCommandBufferBindVertexBuffers, 2, 0x7ffffffe, vbufs, false},
    };
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    for (const Case& k : cases) {
        // All cases share one open recording, so each is judged by its own change in size.
        const uint64_t before = used();
        call(k.fn, cmd, k.first, k.n, k.data);
        EXPECT_EQ(used() != before, k.records) << "first " << k.first << " n " << k.n;
    }
}

using CmdRangeDeathTest = Cmd;
TEST_F(CmdRangeDeathTest, ScissorAndDepthRangeBoundsAreFatalEvenWhenTheSumOverflows)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const p_scissor sc[2] = {};
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    // The message must show the values as they were passed: 0x7fffffff is 2147483647.
    EXPECT_DEATH(call(nvnp_nvnCommandBufferSetScissors, cmd, 0x7fffffff, 1, sc), "SetScissors first 2147483647 n 1");
    EXPECT_DEATH(call(nvnp_nvnCommandBufferSetDepthRanges, cmd, 1, 0x7fffffff, sc),
                 "SetDepthRanges first 1 n 2147483647");
}

TEST_F(Cmd, DeferredOpsAreCompletedAtTheSubmit)
{
    // Both arrays lie inside the pool's memory, at separate offsets, so the submit can read them
    // through their addresses.
    uint64_t* arr = (uint64_t*)(mem + 256);
    uint32_t* args = (uint32_t*)(mem + 512);
    arr[0] = 1, arr[1] = 2;
    for (int i = 0; i < 5; i++)
        args[i] = 10 + (uint32_t)i;
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    call(nvnp_nvnCommandBufferBindTexturesDeferred, cmd, 0, 0, 2, arr);
    call(nvnp_nvnCommandBufferDrawElementsIndirect, cmd, 4, 1, 0x1000, (uint64_t)(uintptr_t)args);
    // Two bytes off, so the address is no longer aligned for 32-bit words.
    call(nvnp_nvnCommandBufferDrawElementsIndirect, cmd, 4, 1, 0x1000, (uint64_t)(uintptr_t)args + 2);
    // An address in the GPU window, where there are no CPU bytes to snap.
    call(nvnp_nvnCommandBufferDrawElementsIndirect, cmd, 4, 1, 0x1000, NVN_GPU_WINDOW_LO + 0x100);
    uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
    arr[0] = 7, arr[1] = 8;  // changed between record and submit
    submit(h);
    // The 8 skips the op header and leads to the payload.
    const p_bind_handles* b = (const p_bind_handles*)(find(h, OP_BIND_TEX) + 8);
    EXPECT_EQ(b->h[0], 7u);
    EXPECT_EQ(b->h[1], 8u);
    // Indirect draws: the aligned CPU-visible one is snapped, the others are not.
    const uint8_t* p = find(h, OP_DRAW_IDX_IND);
    std::vector<const p_draw_idx_ind*> draws;
    // Starts at the first indirect draw and goes on to END, collecting the draws in recording
    // order, so draws[0] is the aligned one.
    for (; ((const op_hdr*)p)->op != OP_END; p += ((const op_hdr*)p)->size)
        if (((const op_hdr*)p)->op == OP_DRAW_IDX_IND)
            draws.push_back((const p_draw_idx_ind*)(p + 8));
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0]->snapped, 1);
    // 20 bytes are the five 32-bit arguments written above.
    EXPECT_EQ(memcmp(draws[0]->snap, args, 20), 0);
    EXPECT_EQ(draws[1]->snapped, 0);
    EXPECT_EQ(draws[2]->snapped, 0);
}

// The asynchronous replay may still read a submitted copy: a second submit of
// a recording whose deferred binds rewrite it gets a clone, so each submission
// keeps the handles of its own submit.
std::vector<uint64_t> g_submitted;
uint64_t g_fence;
int fake_async(void) { return 1; }
// Reports no submission as replayed, so the first copy still counts as being read when the second
// submit comes.
uint64_t fake_replayed(void) { return 0; }
// Keeps only the handle values and replays nothing. The fence rises with each call and is not
// reset between tests.
uint64_t fake_submit(const uint64_t* h, int n)
{
    g_submitted.insert(g_submitted.end(), h, h + n);
    return ++g_fence;
}

TEST_F(Cmd, EachAsynchronousSubmitSeesItsOwnDeferredHandles)
{
    // Starts from the null back end, so every slot not replaced below keeps a working function.
    fake = gfx_null_backend;
    fake.submit = fake_submit;
    fake.submit_held = nullptr;
    fake.replay_async = fake_async;
    fake.replayed_submits = fake_replayed;
    gfx_backend_test_set(&fake);
    g_submitted.clear();
    uint64_t* arr = (uint64_t*)(mem + 1024);
    arr[0] = 1;
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    call(nvnp_nvnCommandBufferBindTexturesDeferred, cmd, 0, 0, 1, arr);
    uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
    arr[0] = 5;
    submit(h);
    arr[0] = 6;
    submit(h);
    ASSERT_EQ(g_submitted.size(), 2u);
    // The first submit may complete the recording in place, as nothing is reading it yet.
    EXPECT_EQ(g_submitted[0], h);
    EXPECT_NE(g_submitted[1], h);  // the clone
    // Still 5 after the second submit: the 6 went into the clone only.
    EXPECT_EQ(((const p_bind_handles*)(find(g_submitted[0], OP_BIND_TEX) + 8))->h[0], 5u);
    EXPECT_EQ(((const p_bind_handles*)(find(g_submitted[1], OP_BIND_TEX) + 8))->h[0], 6u);
}

}  // namespace
