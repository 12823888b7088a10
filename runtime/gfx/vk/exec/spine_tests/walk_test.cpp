// The walk of a submission's op streams, the op dispatch's fatal ends, the
// fixed-state ops, the SET_RT comparison, queue states, the scissor rule and
// the once-logged warnings: everything here records no Vulkan command, so it
// runs without a device (a submission is replayed into a null command buffer).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/exec/spine_tests/spine_fixture.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

using Inline = spine::Test;
using OpDumpDeath = spine::Test;
using QueueSwap = spine::Test;
using Scissor = spine::Test;
using SetRt = spine::Test;
using StateOps = spine::Test;
using Walk = spine::Test;
using WalkDeath = spine::Test;
using WarnOnce = spine::Test;

// Op records hold 64-bit fields (a jump target, a stride) and their sizes are multiples of 8, so a
// stream's storage has to be 8-aligned for its records to be so.
struct alignas(8) Buf {
    uint8_t b[4096];
};

// A marker op: COPY_STRIDE with a value; the context keeps the last one.
void mark(VkOpStream& s, int64_t v) { s.put<p_copy_stride>(OP_COPY_STRIDE)->stride = v; }

// JUMP and CALL share one payload but aim differently. A CALL is given the start of a stream's
// buffer, as a handle is; a JUMP is given the address of a record, which in a stream begun with
// begin() first lies 8 bytes in.
void jump(VkOpStream& s, uint32_t op, const void* target)
{
    s.put<p_jump>(op)->target = (uint64_t)(uintptr_t)target;
}

// Replays the handles as one submission; returns the ops dispatched.
uint64_t replay(const std::vector<uint64_t>& h)
{
    vk_exec_record(VK_NULL_HANDLE, h.data(), (int)h.size(), 1);
    // The count starts again with each submission, so this is the number for these handles alone.
    // END, JUMP and CALL are followed by the walk itself and are not in it.
    return vk_exec_op_pos();
}

TEST_F(Walk, ControlOps)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint64_t>(Buf*)> build;   // up to 3 buffers
        uint64_t ops;                                        // ops dispatched
        int64_t last;                                        // last marker replayed
    };
    const Case cases[] = {
        {"END ends the handle",
         [](Buf* b) {
             // Marker 2 lies behind the first END and must stay unread: one op is counted and the
             // last marker is 1.
             VkOpStream s(b[0].b, sizeof b[0].b);
             s.begin();
             mark(s, 1);
             s.end();
             mark(s, 2);
             s.end();
             return std::vector<uint64_t>{s.handle()};
         },
         1, 1},
        {"JUMP goes on at its target and is no op of its own",
         [](Buf* b) {
             VkOpStream s(b[0].b, sizeof b[0].b), t(b[1].b, sizeof b[1].b);
             t.begin();
             mark(t, 3);
             t.end();
             s.begin();
             mark(s, 1);
             // The target is marker 3's own record, past the 8 bytes at the front of the buffer.
             // Markers 1 and 3 are replayed, giving 2 ops; the END after marker 3 ends the handle,
             // so marker 2 is never reached.
             jump(s, OP_JUMP, b[1].b + 8);
             mark(s, 2);
             s.end();
             return std::vector<uint64_t>{s.handle()};
         },
         2, 3},
        {"CALL walks the callee and comes back",
         [](Buf* b) {
             VkOpStream s(b[0].b, sizeof b[0].b), c(b[1].b, sizeof b[1].b);
             c.begin();
             mark(c, 2);
             mark(c, 3);
             c.end();
             // The callee's END returns to the caller, so 99 must not be seen. The markers run 1,
             // 2, 3, 4, which makes 4 ops without the CALL.
             mark(c, 99);
             s.begin();
             mark(s, 1);
             jump(s, OP_CALL, b[1].b);
             mark(s, 4);
             s.end();
             return std::vector<uint64_t>{s.handle()};
         },
         4, 4},
        {"handles replay in order",
         [](Buf* b) {
             // The END of the first handle leads on to the second, and the op count runs on across
             // both: 1 + 1 = 2.
             VkOpStream s(b[0].b, sizeof b[0].b), t(b[1].b, sizeof b[1].b);
             s.begin();
             mark(s, 1);
             s.end();
             t.begin();
             mark(t, 2);
             t.end();
             return std::vector<uint64_t>{s.handle(), t.handle()};
         },
         2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handles and jump targets are raw addresses into these buffers, so the vector must
        // neither move nor go away until the replay has returned.
        std::vector<Buf> bufs(3);
        std::vector<uint64_t> h = c.build(bufs.data());
        // The context outlives a case. No marker here uses -1, so a walk that replayed nothing
        // cannot pass on the value an earlier case left.
        exec_serial.copy_stride = -1;
        EXPECT_EQ(replay(h), c.ops);
        EXPECT_EQ(exec_serial.copy_stride, c.last);
    }
}

TEST_F(Walk, NoHandlesRecordNothing)
{
    // With a count of 0 the null array is never read. The op position must read 0 as well, not
    // what an earlier submission in this process reached.
    EXPECT_EQ(vk_exec_record(VK_NULL_HANDLE, nullptr, 0, 7), 0);
    EXPECT_EQ(vk_exec_op_pos(), 0u);
    EXPECT_EQ(exec_serial.recorded, 0);
    EXPECT_EQ(exec_serial.cb, VK_NULL_HANDLE);
}

TEST_F(Walk, FirstSubmissionDefaults)
{
    EXPECT_EQ(vk_exec_record(VK_NULL_HANDLE, nullptr, 0, 1), 0);
    // Index 0 is the front face and 1 the back. The masks start with all 8 stencil bits set, as a
    // mask of 0 would compare and write no bits until the first STENCIL op.
    EXPECT_EQ(exec_serial.st_vmask[0], 0xffu);
    EXPECT_EQ(exec_serial.st_vmask[1], 0xffu);
    EXPECT_EQ(exec_serial.st_wmask[0], 0xffu);
    EXPECT_EQ(exec_serial.st_wmask[1], 0xffu);
    EXPECT_EQ(exec_serial.st_ref[0], 0u);
    EXPECT_EQ(exec_serial.depth_range[0], 0.0f);
    EXPECT_EQ(exec_serial.depth_range[1], 1.0f);
    EXPECT_EQ(exec_serial.point_size, 0.0f);
    // These three start at -1 and not at 0, so a test for "none yet" has to compare with -1.
    EXPECT_EQ(exec_serial.barrier_at, -1);
    EXPECT_EQ(exec_serial.last_dispatch, -1);
    EXPECT_EQ(exec_serial.clear_run_at, -1);
    VkPipeState d;
    // The structs are compared byte for byte below, padding included, so this one is cleared
    // before its defaults are filled in.
    memset(&d, 0, sizeof d);
    vk_pipe_state_defaults(&d);
    EXPECT_EQ(memcmp(&exec_serial.pipe, &d, sizeof d), 0);
}

// A chain of n nested CALLs whose innermost stream sets the marker to n.
std::vector<uint64_t> call_chain(std::vector<Buf>& bufs, int n)
{
    // All n + 1 buffers are made before any address is taken, because a later resize could move
    // them and leave the CALL targets dangling. The caller keeps bufs alive and unchanged for the
    // replay. For n = 8, buffers 0 to 7 each call the next and buffer 8 holds the marker.
    bufs.resize((size_t)n + 1);
    for (int k = n; k >= 0; k--) {
        VkOpStream s(bufs[(size_t)k].b, sizeof bufs[(size_t)k].b);
        s.begin();
        if (k == n)
            mark(s, n);
        else
            jump(s, OP_CALL, bufs[(size_t)k + 1].b);
        s.end();
    }
    return {(uint64_t)(uintptr_t)bufs[0].b};
}

TEST_F(Walk, EightNestedCallsReplay)
{
    std::vector<Buf> bufs;
    std::vector<uint64_t> h = call_chain(bufs, 8);
    exec_serial.copy_stride = -1;
    // The eight CALLs add nothing to the count, so the one op is the innermost marker; its value 8
    // shows that the walk got all the way down.
    EXPECT_EQ(replay(h), 1u);
    EXPECT_EQ(exec_serial.copy_stride, 8);
}

TEST_F(WalkDeath, NinthNestedCallEndsTheRun)
{
    std::vector<Buf> bufs;
    std::vector<uint64_t> h = call_chain(bufs, 9);
    // Together with the test before, this pins the limit from both sides: 8 levels replay, the 9th
    // ends the process with code 70. The replay runs in the death test's child, so this process
    // goes on.
    EXPECT_EXIT(replay(h), testing::ExitedWithCode(70), "vk: command buffer calls nested deeper than 8");
}

TEST_F(WalkDeath, NullHandle)
{
    Buf b;
    VkOpStream s(b.b, sizeof b.b);
    s.begin();
    s.end();
    // Handles are numbered from 0 in the message. The first is a valid empty stream, so the report
    // must name the second, index 1.
    EXPECT_EXIT(replay({s.handle(), 0}), testing::ExitedWithCode(70), "vk: command handle 1 of a submission is null");
}

TEST_F(WalkDeath, CorruptRecords)
{
    // The uniform snapshot walks the handles first, with its own message.
    setenv("QELT_UBO_SNAPSHOT", "0", 1);
    struct Case {
        const char* name;
        uint32_t op, size;
        int at_jump_target;   // the bad record is reached through a JUMP
    };
    // Each row breaks one rule. Size 0 would keep the walk at the same record for ever; 12 and 4
    // would leave the next header misaligned; op 52 has a valid size, so only its number can be
    // refused; a JUMP or CALL of 8 bytes is all header, with no room for the 8-byte target.
    const Case cases[] = {
        {"size 0", OP_COPY_STRIDE, 0, 0},
        {"size not a multiple of 8", OP_COPY_STRIDE, 12, 0},
        {"op 52", 52, 8, 0},
        {"size 4 at a jump target", OP_COPY_STRIDE, 4, 1},
        {"a JUMP too short for its target", OP_JUMP, 8, 0},
        {"a CALL too short for its target", OP_CALL, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b, t;
        VkOpStream s(b.b, sizeof b.b);
        s.begin();
        mark(s, 1);
        // The bad header is written by hand where the next record would go. The valid marker
        // before it means the walk must step forward to find it. For the jump row that place takes
        // the JUMP, and the bad header moves to the start of t.
        uint8_t* bad = s.here();
        if (c.at_jump_target) {
            jump(s, OP_JUMP, t.b);
            bad = t.b;
        }
        op_hdr h{c.op, c.size};
        // Only the header is written; the bytes behind it are uninitialised. The walk therefore
        // has to refuse the record from its header, before it reads any payload.
        memcpy(bad, &h, sizeof h);
        char want[160];
        // The address is formatted here and matched against what the child prints, so the child
        // must be a fork of this process (gtest's fast style). A child that started the binary
        // anew could have b and t elsewhere.
        snprintf(want, sizeof want, "vk: corrupt command record at %p: op %u size %u", (void*)bad, c.op, c.size);
        EXPECT_EXIT(replay({s.handle()}), testing::ExitedWithCode(70), want);
    }
}

TEST_F(WalkDeath, OpWithoutHandler)
{
    VkExec* ex = new VkExec{};
    op_hdr h{OP_END, 8};
    // The walk deals with END itself, so the dispatch has no handler for it. Calling the dispatch
    // directly, without a walk, is what brings END there.
    EXPECT_EXIT(vk_exec_op(ex, &h), testing::ExitedWithCode(70), "vk: op END has no replay handler");
    delete ex;
}

// ---- Fixed-state ops ---------------------------------------------------------------------

struct StateCase {
    const char* name;
    uint32_t op;
    // Fills in the payload only, without a record header, in a zeroed and 8-aligned buffer of 512
    // bytes.
    std::function<void(uint8_t*)> payload;
    uint32_t dirty;                                        // bits the op sets
    std::function<void(VkExec&)> expect;                   // applied to the copy before the op
};

// Two contexts start alike: the op is applied to one, the row's expectation to the other, and then
// the whole structs are compared. A row must therefore state each field its op changes, and an op
// that touches anything else fails.
TEST_F(StateOps, Table)
{
    // In the STENCIL rows the first number picks the faces (1 front, 2 back, 3 both) and the last
    // picks which value is taken: 0 the compare mask, 1 the write mask, 7 the reference. The
    // values not picked are filled in too, to show that they are left out.
    const StateCase cases[] = {
        {"VIEWPORTS from 14 stops at 16", OP_VIEWPORTS,
         [](uint8_t* p) {
             // Four viewports of six floats from index 14 would reach 17, but the context's last
             // is 15. Floats 1 to 6 go to viewport 14 and 7 to 12 to viewport 15; 13 to 24 must be
             // dropped and not written past the array.
             p_viewports v{14, 4};
             memcpy(p, &v, sizeof v);
             float* f = (float*)(p + sizeof v);
             for (int i = 0; i < 24; i++)
                 f[i] = (float)(i + 1);
         },
         VK_EXEC_DIRTY_VP,
         [](VkExec& e) {
             for (int i = 0; i < 6; i++) {
                 e.vp[14][i] = (float)(i + 1);
                 e.vp[15][i] = (float)(i + 7);
             }
             e.has_vp = 1;
         }},
        {"VIEWPORTS skip negative indices", OP_VIEWPORTS,
         [](uint8_t* p) {
             // Index -1 is skipped but still uses up its six floats, so viewport 0 gets 7 to 12
             // and not 1 to 6.
             p_viewports v{-1, 2};
             memcpy(p, &v, sizeof v);
             float* f = (float*)(p + sizeof v);
             for (int i = 0; i < 12; i++)
                 f[i] = (float)(i + 1);
         },
         VK_EXEC_DIRTY_VP,
         [](VkExec& e) {
             for (int i = 0; i < 6; i++)
                 e.vp[0][i] = (float)(i + 7);
             e.has_vp = 1;
         }},
        {"SCISSOR", OP_SCISSOR, [](uint8_t* p) { *(p_scissor*)p = {1, 2, 3, 4}; }, VK_EXEC_DIRTY_SCISSOR,
         [](VkExec& e) {
             e.scissor = {1, 2, 3, 4};
             e.has_scissor = 1;
         }},
        {"DEPTH_RANGE", OP_DEPTH_RANGE, [](uint8_t* p) { *(p_depth_range*)p = {0.25f, 0.75f}; }, VK_EXEC_DIRTY_VP,
         [](VkExec& e) {
             // A Vulkan viewport carries its minimum and maximum depth, so a new depth range sets
             // the viewport's dirty bit.
             e.depth_range[0] = 0.25f;
             e.depth_range[1] = 0.75f;
         }},
        {"STENCIL compare mask of both faces", OP_STENCIL,
         [](uint8_t* p) { *(p_stencil*)p = {3, 0x12, 0x34, 0x56, 0}; }, VK_EXEC_DIRTY_STENCIL,
         [](VkExec& e) { e.st_vmask[0] = e.st_vmask[1] = 0x12; }},
        {"STENCIL write mask of the back face", OP_STENCIL,
         [](uint8_t* p) { *(p_stencil*)p = {2, 0x12, 0x34, 0x56, 1}; }, VK_EXEC_DIRTY_STENCIL,
         [](VkExec& e) { e.st_wmask[1] = 0x34; }},
        {"STENCIL reference of the front face", OP_STENCIL,
         [](uint8_t* p) { *(p_stencil*)p = {1, 0x12, 0x34, 0x56, 7}; }, VK_EXEC_DIRTY_STENCIL,
         [](VkExec& e) { e.st_ref[0] = 0x56; }},
        {"POLY_OFFSET", OP_POLY_OFFSET, [](uint8_t* p) { *(p_poly_offset*)p = {1.5f, 2.5f, 3.5f}; },
         VK_EXEC_DIRTY_BIAS, [](VkExec& e) { e.poly_offset = {1.5f, 2.5f, 3.5f}; }},
        {"SET_TEX_POOL", OP_SET_TEX_POOL, [](uint8_t* p) { ((p_set_pool*)p)->pool = (const void*)0x1230; }, 0,
         [](VkExec& e) {
             e.tex_pool = (const dpool_t*)0x1230;
             e.tex_serial++;
             // The steps form a ring of 8 slots picked by the new serial, which also fills the
             // upper 32 bits of the entry. Serial 9 goes to slot 1, over the entry of serial 1.
             e.tex_steps[e.tex_serial % 8] = (uint64_t)e.tex_serial << 32 | 0xffffffffu;   // any handle
         }},
        {"SET_SAMP_POOL", OP_SET_SAMP_POOL, [](uint8_t* p) { ((p_set_pool*)p)->pool = (const void*)0x4560; }, 0,
         [](VkExec& e) { e.samp_pool = (const dpool_t*)0x4560; }},
        {"COPY_STRIDE", OP_COPY_STRIDE, [](uint8_t* p) { ((p_copy_stride*)p)->stride = -5; }, 0,
         [](VkExec& e) { e.copy_stride = -5; }},
        {"BLEND_COLOR", OP_BLEND_COLOR, [](uint8_t* p) { *(p_blend_color*)p = {{0.1f, 0.2f, 0.3f, 0.4f}}; },
         VK_EXEC_DIRTY_BLEND,
         [](VkExec& e) {
             e.blend_color[0] = 0.1f;
             e.blend_color[1] = 0.2f;
             e.blend_color[2] = 0.3f;
             e.blend_color[3] = 0.4f;
         }},
        {"DEPTH_CLAMP any non-zero value", OP_DEPTH_CLAMP, [](uint8_t* p) { ((p_flag*)p)->value = 5; }, 0,
         [](VkExec& e) { e.pipe.depth_clamp = 1; }},
        {"RASTER_DISCARD", OP_RASTER_DISCARD, [](uint8_t* p) { ((p_flag*)p)->value = -1; }, 0,
         [](VkExec& e) { e.pipe.raster_discard = 1; }},
        {"PRIM_RESTART sets no dirty bit", OP_PRIM_RESTART, [](uint8_t* p) { *(p_prim_restart*)p = {1, 0xffff}; }, 0,
         [](VkExec& e) { e.prim_restart = {1, 0xffff}; }},
        {"ALPHA_REF", OP_ALPHA_REF, [](uint8_t* p) { ((p_alpha_ref*)p)->ref = 0.5f; }, 0,
         [](VkExec& e) { e.alpha_ref = 0.5f; }},
        {"WAIT_EVENT changes nothing", OP_WAIT_EVENT, [](uint8_t*) {}, 0, [](VkExec&) {}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        VkExec* ex = new VkExec{};
        VkExec* want = new VkExec{};
        alignas(8) uint8_t payload[512] = {};
        c.payload(payload);
        // Cleared so that the bits found afterwards are the op's own. The masks on the next line
        // get a value that no row writes, so a mask changed on the wrong face shows up. Both must
        // be set before the copy is taken.
        ex->dirty = 0;
        ex->st_vmask[0] = ex->st_vmask[1] = ex->st_wmask[0] = ex->st_wmask[1] = 0xff;
        *want = *ex;
        c.expect(*want);
        want->dirty = c.dirty;
        EXPECT_EQ(vk_exec_state_op(ex, c.op, payload), 1);
        EXPECT_EQ(ex->dirty, c.dirty);
        // A write of the pipeline state comes with a new state serial, so
        // that the next draw makes its key again.
        static const VkPipeState untouched{};
        if (memcmp(&want->pipe, &untouched, sizeof untouched) != 0) {
            EXPECT_NE(ex->state_serial, 0u) << "the pipeline state changed under the same serial";
            // The new serial's value is not fixed, only that it is not 0, so it is taken over
            // before the structs are compared. In rows that leave the pipeline state alone, that
            // comparison also requires the serial to be unchanged.
            want->state_serial = ex->state_serial;
        }
        EXPECT_EQ(memcmp(ex, want, sizeof *ex), 0) << "fields beyond the op's changed";
        delete ex;
        delete want;
    }
}

TEST_F(StateOps, OthersAreNotTaken)
{
    // The return value tells the caller whether the op was dealt with: 1 above for the fixed-state
    // ops, 0 here, which leaves the op to another handler. A wrong 1 would make a draw or a
    // barrier vanish without a message.
    VkExec* ex = new VkExec{};
    alignas(8) uint8_t payload[64] = {};
    for (uint32_t op : {OP_DRAW, OP_SET_RT, OP_BARRIER, OP_QUEUE, OP_END})
        EXPECT_EQ(vk_exec_state_op(ex, op, payload), 0) << nvn_op_name(op);
    delete ex;
}

// SET_RT outside a pass: the same bytes keep the resolved targets, any other
// byte (here in a view no target uses) makes them resolve again.
TEST_F(SetRt, ComparedAsRawBytes)
{
    VkExec* ex = new VkExec{};
    alignas(8) uint8_t rec[8 + sizeof(p_set_rt)] = {};
    op_hdr h{OP_SET_RT, nvn_op_size(sizeof(p_set_rt))};
    memcpy(rec, &h, sizeof h);
    p_set_rt* rt = (p_set_rt*)(rec + 8);
    rt->n = 1;
    // No texture lies at this address. The op may store and compare the pointer but must not
    // follow it.
    rt->color[0] = (const tex_t*)0x1000;
    ex->rt = *rt;
    ex->rt_resolved = 1;
    EXPECT_EQ(vk_exec_op(ex, (const op_hdr*)rec), 0);
    EXPECT_EQ(ex->rt_resolved, 1);
    // With n = 1 only target 0 is in use, yet a byte of view 7 counts. The op then stores the new
    // record and clears the flag; it does not resolve the targets itself.
    rt->cview[7].swz[3] = 1;
    vk_exec_op(ex, (const op_hdr*)rec);
    EXPECT_EQ(ex->rt_resolved, 0);
    EXPECT_EQ(memcmp(&ex->rt, rt, sizeof *rt), 0);
    delete ex;
}

// ---- Queue states -------------------------------------------------------------------------

struct Queues {
    VkExecQueues* t = new VkExecQueues{};
    VkExec* ex = new VkExec{};
    ~Queues()
    {
        // The table's extra entries come from the C heap, so they are released with free, and
        // before the table that holds the pointer. A null pointer is fine here.
        free(t->more);
        delete t;
        delete ex;
    }
};

// The swap returns 0 when the queue is already current, 1 when it switches to a queue not seen
// before and 2 when it brings back a saved state.
TEST_F(QueueSwap, KeepsEachQueuesStateAndTheCommandBuffer)
{
    Queues q;
    VkExec& ex = *q.ex;
    ex.cb = (VkCommandBuffer)0x100;
    ex.copy_stride = 1;    // what the previous submission left
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0), 0) << "the current id (none yet)";
    // The state so far belongs to no queue (id 0), so nothing is saved for it and queue 0xa simply
    // goes on with it.
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0xa), 1);
    EXPECT_EQ(q.t->n, 0) << "the first switch saves no state";
    EXPECT_EQ(ex.copy_stride, 1);
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0xa), 0);

    ex.copy_stride = 10;   // A's state
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0xb), 1);
    EXPECT_EQ(ex.copy_stride, 10) << "a new queue goes on with the current state";
    ex.copy_stride = 20;   // B's state
    // The fields set from here on fall into groups. What describes the command buffer (recorded,
    // the two image records) stays through a swap; the open pass and the resolved targets are
    // dropped; the serials go on rising.
    ex.recorded = 7;
    ex.nfbl = 1;
    ex.fbl_img[0] = (VkImage)0x77;
    ex.dopt_img = (VkImage)0x78;
    ex.in_pass = 1;
    ex.rt_resolved = 1;
    ex.dirty = 0;
    ex.tex_serial = 40;
    ex.pass_serial = 50;
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0xa), 2);
    EXPECT_EQ(ex.copy_stride, 10);
    EXPECT_EQ(ex.cb, (VkCommandBuffer)0x100);
    EXPECT_EQ(ex.recorded, 7);
    EXPECT_EQ(ex.nfbl, 1);
    EXPECT_EQ(ex.fbl_img[0], (VkImage)0x77);
    EXPECT_EQ(ex.dopt_img, (VkImage)0x78);
    EXPECT_EQ(ex.in_pass, 0);
    EXPECT_EQ(ex.rt_resolved, 0);
    // The command buffer still holds the other queue's dynamic state, so all of it has to be set
    // again for this queue.
    EXPECT_EQ(ex.dirty, (uint32_t)VK_EXEC_DIRTY_ALL);
    // The serial goes on from the current 40, not from the value saved with queue 0xa. Going back
    // to an older serial could make something remembered under it look current.
    EXPECT_EQ(ex.tex_serial, 41u);
    EXPECT_EQ(ex.pass_serial, 51u);
    EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, 0xb), 2);
    EXPECT_EQ(ex.copy_stride, 20);
}

// Six queues in one submission: every one finds its own state again, also
// those beyond the fourth (logged once).
TEST_F(QueueSwap, MoreThanFourQueues)
{
    Queues q;
    VkExec& ex = *q.ex;
    testing::internal::CaptureStderr();
    // A queue's state is saved only when the next one takes over, so the stride set after each
    // swap belongs to the queue just entered. The sixth is saved by the first swap of the rounds
    // below.
    for (uint64_t id = 1; id <= 6; id++) {
        vk_exec_queue_swap(q.t, &ex, id);
        ex.copy_stride = (int64_t)id * 10;
    }
    // The second round shows that states are saved again after they have been brought back, also
    // for the queues beyond the fourth.
    for (int round = 0; round < 2; round++)
        for (uint64_t id = 1; id <= 6; id++) {
            SCOPED_TRACE(id);
            EXPECT_EQ(vk_exec_queue_swap(q.t, &ex, id), 2);
            EXPECT_EQ(ex.copy_stride, (int64_t)id * 10);
        }
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = err.find("more than 4 NVN queues");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(err.find("more than 4 NVN queues", at + 1), std::string::npos) << "logged once";
    vk_exec_queues_reset(q.t);
    EXPECT_EQ(q.t->n, 0);
    EXPECT_EQ(q.t->nmore, 0);
    // Back at id 0, the next switch counts as a first one again and saves no state.
    EXPECT_EQ(q.t->cur, 0u);
}

// ---- Scissor -------------------------------------------------------------------------------

TEST_F(Scissor, ClampedToThePass)
{
    struct Case {
        const char* name;
        int has;
        p_scissor s;
        VkRect2D want;
    };
    // The pass is 100 by 50. A corner of (-10, -5) with size 30 by 20 ends at (20, 15), so 20 by
    // 15 remains. A box from -30 with width 20 ends at -10: the result must be an empty rectangle
    // at the origin, as Vulkan's extents are unsigned and a negative width would wrap to a huge
    // one. Without a scissor the zeros in the box are ignored.
    const Case cases[] = {
        {"no scissor: the pass", 0, {0, 0, 0, 0}, {{0, 0}, {100, 50}}},
        {"inside", 1, {10, 5, 20, 10}, {{10, 5}, {20, 10}}},
        {"negative corner clamps to 0", 1, {-10, -5, 30, 20}, {{0, 0}, {20, 15}}},
        {"larger than the pass", 1, {10, 10, 1000, 1000}, {{10, 10}, {90, 40}}},
        {"left of the pass", 1, {-30, 0, 20, 10}, {{0, 0}, {0, 0}}},
        {"above the pass", 1, {0, -30, 10, 20}, {{0, 0}, {0, 0}}},
        {"right of the pass", 1, {100, 0, 10, 10}, {{0, 0}, {0, 0}}},
        {"empty", 1, {5, 5, 0, 10}, {{0, 0}, {0, 0}}},
    };
    VkExec* ex = new VkExec{};
    ex->pass_w = 100;
    ex->pass_h = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ex->has_scissor = c.has;
        ex->scissor = c.s;
        VkRect2D r = vk_exec_scissor(ex);
        EXPECT_EQ(r.offset.x, c.want.offset.x);
        EXPECT_EQ(r.offset.y, c.want.offset.y);
        EXPECT_EQ(r.extent.width, c.want.extent.width);
        EXPECT_EQ(r.extent.height, c.want.extent.height);
    }
    delete ex;
}

// ---- Inline recording, warnings --------------------------------------------------------------

TEST_F(Inline, OutsideAReplayGivesNoBuffer)
{
    // Starts at a non-zero value to show that the call writes 0 even when it has no buffer to
    // give.
    int reopen = 5;
    EXPECT_EQ(vk_exec_inline_begin(&reopen), VK_NULL_HANDLE);
    EXPECT_EQ(reopen, 0);
    EXPECT_EQ(vk_exec_recording_fence(), 0u);
}

TEST_F(WarnOnce, EachKeyOnce)
{
    testing::internal::CaptureStderr();
    exec_warn_once(3, "first %d", 1);
    // The key decides, not the text: a different message under key 3 is still dropped. Keys -1 and
    // 8 lie outside the range and log nothing at all.
    exec_warn_once(3, "second");
    exec_warn_once(4, "other key");
    exec_warn_once(-1, "out of range");
    exec_warn_once(8, "out of range");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vk: first 1 (logged once)"), std::string::npos);
    EXPECT_EQ(err.find("second"), std::string::npos);
    EXPECT_NE(err.find("vk: other key (logged once)"), std::string::npos);
    EXPECT_EQ(err.find("out of range"), std::string::npos);
}

}  // namespace

// ---- The op dump --------------------------------------------------------------------------

#include "core/base/cfg.h"

namespace {

// A file that cannot be opened reads as empty, so a missing file fails the comparisons below just
// as an emptied one does.
std::string read_all(const char* path)
{
    std::string s;
    if (FILE* f = fopen(path, "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

void write_file(const char* path, const char* text)
{
    FILE* f = fopen(path, "w");
    fputs(text, f);
    // Closing writes out the buffered text, so a child process that opens the file finds it
    // complete.
    fclose(f);
}

// One draw under the op timing (trace class draw), in a process of its own
// (the dump is opened once per run). The draw-skip measurement leaves every
// draw out, so nothing is recorded, yet the op counts as a draw.
void walk_one_draw(void)
{
    setenv("QELT_DRAW_SKIP_CEIL", "1", 1);
    setenv("QELT_DRAW_SKIP_PCT", "100", 1);
    // The two settings above take effect only through this read, so it must come before the
    // replay.
    vk_exec_knobs_read();
    rt_trace |= RT_TRACE_DRAW;
    Buf b;
    VkOpStream s(b.b, sizeof b.b);
    s.begin();
    s.put<p_draw>(OP_DRAW)->count = 3;
    s.end();
    replay({s.handle()});
}

// A folder of this run of the binary under /tmp, shared with the death
// tests' children (each runs the test again from its start) through
// SPINE_TEST_RUN_DIR: two runs of the binary at once (its whole run beside
// its one-case rows) never write, read or remove each other's files.
std::string run_dir()
{
    // Made once per process. The parent finds no variable, makes the folder and exports its path;
    // a child started later inherits the variable and gets the same folder. The name lacks the
    // QELT_ prefix, so the fixture's TearDown leaves it set.
    static const std::string dir = [] {
        const char* have = getenv("SPINE_TEST_RUN_DIR");
        if (have && *have)
            return std::string(have);
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qelt_spine_XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("spine test: mkdtemp");
            abort();
        }
        setenv("SPINE_TEST_RUN_DIR", tmpl, 1);
        return std::string(tmpl);
    }();
    return dir;
}

// QELT_OP_DUMP names a file the run overwrites: it is taken from the process
// environment only, never from a settings file of the game folder.
TEST_F(OpDumpDeath, OnlyFromTheEnvironment)
{
    // In this style each child starts the binary anew and runs this test up to its own
    // EXPECT_EXIT, so it has not opened a dump yet. It also repeats the file setup below before
    // its statement runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = run_dir();
    std::string victim = dir + "/victim.txt", ini = dir + "/qelt.ini", dump = dir + "/dump.txt";
    write_file(victim.c_str(), "the user's own file\n");
    write_file(ini.c_str(), ("QELT_OP_DUMP=" + victim + "\n").c_str());
    unlink(dump.c_str());
    // Exit code 2 means the settings file did not deliver QELT_OP_DUMP. Without that check the
    // test would also pass when the setting was never loaded, which would prove nothing.
    EXPECT_EXIT(
        {
            unsetenv("QELT_OP_DUMP");
            if (!cfg_load(ini.c_str()) || !cfg_get("QELT_OP_DUMP"))
                _exit(2);
            walk_one_draw();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    // This has to stand before the second death test, whose child writes victim.txt afresh on its
    // way and would hide any damage.
    EXPECT_EQ(read_all(victim.c_str()), "the user's own file\n");
    // _exit does not flush stdio, so the child calls fflush first; otherwise dump lines still
    // buffered would be lost.
    EXPECT_EXIT(
        {
            setenv("QELT_OP_DUMP", dump.c_str(), 1);
            walk_one_draw();
            fflush(nullptr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string d = read_all(dump.c_str());
    int sub = -1, slot = -1;
    unsigned long long pos = 0, ticks = 0;
    // A dump line starts with the submission, the op's position, its slot and the ticks. Positions
    // count from 1, so the single draw is at 1, and its slot is the op number. An empty dump makes
    // sscanf return EOF and fails here.
    EXPECT_EQ(sscanf(d.c_str(), "%d %llu %d %llu", &sub, &pos, &slot, &ticks), 4) << d;
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(slot, (int)OP_DRAW);
    // Only the parent gets this far, as both children leave through _exit. The files go first
    // because rmdir removes only an empty folder.
    for (const std::string& f : {victim, ini, dump})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

}  // namespace
