// The commands the draw ops and dispatches record. Draw preparation, shader
// lookup, compute pipelines, resource binding, transient memory and the GPU
// memory lookup are the seams' fakes; the command buffer is a made-up handle
// the recorder does not own, so every command reaches the Vulkan entry points
// defined below, which write it down instead of calling a driver.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// One recorded step: an entry point or fake by name, with its arguments widened to 64 bits so that
// whole lists can be compared with literal tables. Names in square brackets are notes from the
// fakes, not Vulkan commands, and expect_marked tells the two apart by that first character.
struct Cmd {
    std::string name;
    std::vector<uint64_t> a;
    bool operator==(const Cmd& o) const { return name == o.name && a == o.a; }
};
// Shared log of the Vulkan entry points and the fakes. Since both append here, a comparison checks
// the order of barriers, binds and draws as well as their arguments. Rig empties it on
// construction.
std::vector<Cmd> cmds;

void note(const char* name, std::vector<uint64_t> a) { cmds.push_back(Cmd{name, std::move(a)}); }

// Prints arguments in hex, the form in which the tables write handles and addresses, and sets the
// stream back to decimal after each one.
std::ostream& operator<<(std::ostream& os, const Cmd& c)
{
    os << c.name << "(";
    for (size_t i = 0; i < c.a.size(); i++)
        os << (i ? ", " : "") << std::hex << "0x" << c.a[i] << std::dec;
    return os << ")";
}

// Turns a handle into a comparable number. It takes a pointer, so it relies on buffers and
// pipelines being pointer types, as Vulkan defines them on 64-bit targets.
uint64_t h(const void* p) { return (uint64_t)(uintptr_t)p; }
template <class T>
uint64_t hv(T v) { return (uint64_t)v; }

}  // namespace

// ---- The Vulkan entry points the replay reaches (in place of the loader's) -----------------
extern "C" {
// These definitions must keep the exact Vulkan signatures and C linkage, or the replay's calls
// would not link to them. The command buffer argument is dropped, so no expectation in the command
// lists depends on it.
VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer, uint32_t n, uint32_t i, uint32_t f, uint32_t fi)
{
    note("Draw", {n, i, f, fi});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer, uint32_t n, uint32_t i, uint32_t f, int32_t v,
                                            uint32_t fi)
{
    // The vertex offset is signed and is sign-extended before widening: -3 is noted as
    // 0xfffffffffffffffd, which the index table writes as ~2ull.
    note("DrawIndexed", {n, i, f, (uint64_t)(int64_t)v, fi});
}
VKAPI_ATTR void VKAPI_CALL vkCmdBindIndexBuffer(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkIndexType t)
{
    note("BindIndexBuffer", {h(b), o, hv(t)});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s)
{
    note("DrawIndirect", {h(b), o, n, s});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o, uint32_t n,
                                                    uint32_t s)
{
    note("DrawIndexedIndirect", {h(b), o, n, s});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirectCount(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer c,
                                                  VkDeviceSize co, uint32_t n, uint32_t s)
{
    note("DrawIndirectCount", {h(b), o, h(c), co, n, s});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirectCount(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer c,
                                                         VkDeviceSize co, uint32_t n, uint32_t s)
{
    note("DrawIndexedIndirectCount", {h(b), o, h(c), co, n, s});
}
VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer, VkBuffer s, VkBuffer d, uint32_t n,
                                           const VkBufferCopy* r)
{
    // Only the first region's contents are noted. The region count n is noted beside them, so a
    // copy with more than one region would still fail a comparison that expects 1.
    note("CopyBuffer", {h(s), h(d), n, r[0].srcOffset, r[0].dstOffset, r[0].size});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDispatch(VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z)
{
    note("Dispatch", {x, y, z});
}
VKAPI_ATTR void VKAPI_CALL vkCmdDispatchIndirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o)
{
    note("DispatchIndirect", {h(b), o});
}
VKAPI_ATTR void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer, VkPipelineBindPoint bp, VkPipeline p)
{
    note("BindPipeline", {hv(bp), h(p)});
}
}

namespace {

// The thread-locals of the draw ops.
uint32_t binst() { return c0_binst; }
uint32_t dim(int i) { return c0_dim[i]; }
const GfxShader* cs_now() { return c0_cs; }
DrawB* draw_b() { return dtl_b; }
void set_draw_b(DrawB* b) { dtl_b = b; }
DrawUPD* upd() { return dtl_upd; }
void set_upd(DrawUPD* u) { dtl_upd = u; }

// Made-up handles: the number is the identity, so a table can name a buffer as 0xb1 and find the
// same value in the log.
VkBuffer buf(uint64_t v) { return (VkBuffer)(uintptr_t)v; }
VkPipeline pipe(uint64_t v) { return (VkPipeline)(uintptr_t)v; }

// ---- Fakes of the neighbours ------------------------------------------------------------------
// Guest ranges the fake GPU memory knows: [base, base + size) lives in
// buffer at boff, with a pool allocation when alloc is set.
struct Region {
    uint64_t base, size;
    VkBuffer buffer;
    VkDeviceSize boff;
    int alloc;
};
// Tests add their ranges after constructing Rig, whose constructor empties the list. With no
// region added, every lookup fails.
std::vector<Region> regions;

// Succeeds when one region holds the whole range, and the first match wins. For example 16 bytes
// at 0x400f8 in a 0x100-byte region at 0x40000 end at offset 0x108, so the lookup returns 0 and
// leaves out untouched.
int fake_resolve(uint64_t addr, uint64_t size, VkMemSpan* out)
{
    for (const Region& r : regions)
        if (addr >= r.base && addr - r.base + size <= r.size) {
            out->buffer = r.buffer;
            out->offset = r.boff + (addr - r.base);
            // Counts the bytes from addr to the end of the region, not the size asked for, so a
            // caller can check a longer range against it.
            out->avail = r.size - (addr - r.base);
            // A non-null marker that tells pool memory from memory without an allocation. The
            // byte-index tests depend on this difference.
            out->alloc = r.alloc ? (VmaAllocation)(uintptr_t)0x77 : VK_NULL_HANDLE;
            out->cls = 3;
            return 1;
        }
    return 0;
}

struct Prep {
    int prim;
    uint32_t count;
    int restart;
};
// One entry per call to draw preparation. Its size shows whether an op was refused before
// preparation (0 entries) or got that far.
std::vector<Prep> preps;
int prep_answer = 1;
// Logs the call before answering, so a draw turned down through prep_answer = 0 still counts as
// one preparation.
int fake_prepare(VkExec*, int prim, uint32_t count, int restart, int)
{
    preps.push_back(Prep{prim, count, restart});
    return prep_answer;
}

// Transient memory: one 64 KiB chunk, pieces 256 bytes apart.
constexpr uint64_t kScratchBuf = 0x5c00;
// Contents are not cleared between tests; only scratch_used goes back to 0. A test should
// therefore read back just the bytes its own op wrote.
alignas(256) uint8_t scratch_mem[65536];
size_t scratch_used;
uint8_t* fake_scratch(VkExec*, VkDeviceSize size, VkBuffer* b, VkDeviceSize* off)
{
    // Rounds up to the next multiple of 256: a 20-byte piece takes 256 bytes, so the piece after
    // it starts at offset 256. A size of 0 takes nothing.
    size_t a = (size + 255) & ~(size_t)255;
    if (scratch_used + a > sizeof scratch_mem)
        return nullptr;
    *b = buf(kScratchBuf);
    *off = scratch_used;
    // Moves on after *off has taken the old position. The returned pointer and *off name the same
    // bytes, which lets scratch_at read what an op wrote from the offset in its command.
    scratch_used += a;
    return scratch_mem + *off;
}
const uint8_t* scratch_at(uint64_t off) { return scratch_mem + off; }

alignas(64) uint8_t fake_cs_body[4096];   // stands for a prepared compute shader
const GfxShader* fake_cs = (const GfxShader*)fake_cs_body;
int have_cs = 1;
const GfxShader* fake_shader(VkExec*, int st, int* present)
{
    *present = have_cs;
    // Hands out the shader for stage 5 alone, while *present follows have_cs whatever the stage.
    return st == 5 && have_cs ? fake_cs : nullptr;
}

VkPipeInfo fake_info{};
// Base of the three handles fake_compute gives out. The guard test changes it between dispatches
// to make the replay see a different pipeline.
uint64_t cs_pipe = 0xc0;
VkPipeline fake_compute(const GfxShader*, int first, const VkPipeInfo** info)
{
    *info = &fake_info;
    return pipe(cs_pipe + (uint64_t)first);   // 0xc0 whole, 0xc1 first invocation, 0xc2 the rest
}
// Resource binding; with bank_filled it builds the compute driver-constant bank.
int bank_filled;
void fake_bind(VkExec*, const VkPipeInfo*)
{
    note("[resources]", {});
    // Imitates a bank built while resources are bound: buffer 0xc0b at offset 0x200. The indirect
    // dispatch test then expects its copy of the group counts inside this bank, at 0x204.
    if (bank_filled) {
        DrawB* b = draw_b();
        b->c0_valid[2] = 1;
        b->c0_buf[2] = buf(0xc0b);
        b->c0_off[2] = 0x200;
    }
}
// Notes the barrier and stores the current position, as the replay's elision compares positions in
// recorded. It does not move recorded itself, which is why bracketed names are left out of the
// count in expect_marked.
void fake_barrier(VkExec* ex)
{
    note("[barrier]", {});
    ex->barrier_at = ex->recorded;
}
void fake_res(VkExec*) {}
void fake_dummies(void) {}
int first_store_form;
int fake_first_store(const GfxShader*, int) { return first_store_form; }
void fake_written(VkExec*, uint64_t addr, uint64_t size) { note("[written]", {addr, size}); }
DrawUPD own_upd;

// A fresh replay context with a made-up command buffer and the fakes in place.
struct Rig {
    std::unique_ptr<VkExec> ex{new VkExec{}};
    DrawB own_b{};
    DrawB* saved_b = nullptr;
    DrawUPD* saved_upd = nullptr;
    Rig()
    {
        // The value matters to the guard test, whose expected message names command buffer 0xcb.
        ex->cb = (VkCommandBuffer)(uintptr_t)0xcb;
        // Differs from the 0 that the cleared update list holds below, so the first update of a
        // test belongs to a new submission.
        ex->fence = 1;
        // These hold positions in recorded. -1 matches no real position, whereas 0 could look like
        // a barrier or dispatch recorded just now at the very start.
        ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
        // Just has to be non-null: with a null program, dispatches record nothing, which one of
        // the tests below checks.
        ex->prog = (const prog_t*)0x9000;
        // The fakes are matched to the seam's members by position, so this list must keep the
        // order in which VkExecOpsSeam declares them.
        ops_seam = VkExecOpsSeam{fake_prepare, fake_scratch, fake_resolve, fake_shader, fake_compute, fake_bind,
                                 fake_dummies, fake_barrier, fake_res, fake_first_store, fake_written};
        // The fakes' state is global and shared by all tests in the process. A new knob or log for
        // a fake needs its reset here, or one test's setting leaks into the next.
        cmds.clear();
        preps.clear();
        regions.clear();
        prep_answer = 1;
        scratch_used = 0;
        have_cs = 1;
        first_store_form = 0;
        bank_filled = 0;
        cs_pipe = 0xc0;
        // What the command buffer has bound: the thread's own once the draw
        // state exists, else one kept here.
        vk_exec_draw_thread();
        saved_b = draw_b();
        if (!saved_b)
            set_draw_b(&own_b);
        memset(draw_b(), 0, sizeof(DrawB));
        saved_upd = upd();
        if (!saved_upd)
            set_upd(&own_upd);
        memset(upd(), 0, sizeof(DrawUPD));
    }
    ~Rig()
    {
        if (draw_b() == &own_b)
            set_draw_b(saved_b);
        if (upd() == &own_upd)
            set_upd(saved_upd);
        ops_seam = VkExecOpsSeam{};
    }
    // Runs one op; returns how far `recorded` moved.
    template <class P>
    int run(uint32_t op, const P& p)
    {
        // Passes the address of the caller's struct, so its type must be the one op expects.
        // UPDATE_UB does not fit this helper: its data follows the header, and the update list
        // keeps a pointer to it, which must outlive the call.
        int r0 = ex->recorded;
        vk_exec_op_draw(ex.get(), op, &p);
        return ex->recorded - r0;
    }
};

// Every command recorded moves `recorded` (the barrier elision relies on it).
void expect_marked(int moved)
{
    int n = 0;
    for (const Cmd& c : cmds)
        n += c.name[0] != '[';
    // At least as many, not exactly: extra movement only costs an elision, whereas a command that
    // did not move recorded would let a needed barrier be dropped.
    EXPECT_GE(moved, n);
}

// ---- DRAW --------------------------------------------------------------------------------------
// A conversion's list must fit one transient chunk (kScratchChunk bytes, 24
// per quad, 4 per line-loop vertex and one more): the largest that fits is
// built, one vertex more is refused before any preparation or allocation.
TEST(OpsRecord, ConversionsPastATransientChunkAreSkippedAndCounted)
{
    // With a 65536-byte chunk, 65536 / 24 gives 2730 quads or 10920 vertices, and 65536 / 4 - 1
    // gives 16383 loop vertices. The cases add 3 to the quad count because leftover vertices make
    // no quad; adding 4 makes one quad too many.
    const int32_t quads_fit = (int32_t)(kScratchChunk / 24) * 4, loop_fit = (int32_t)(kScratchChunk / 4) - 1;
    struct Case {
        const char* what;
        p_draw d;
        int refused;
    } cases[] = {
        {"quads that fit", {7, 0, quads_fit + 3, 0, 0}, 0},
        {"one quad more", {7, 0, quads_fit + 4, 0, 0}, 1},
        {"line loop that fits", {2, 0, loop_fit, 0, 0}, 0},
        {"one vertex more", {2, 0, loop_fit + 1, 0, 0}, 1},
        {"the largest count", {7, 0, 0x7fffffff, 0, 0}, 1},
        {"the largest loop", {2, 0, 0x7fffffff, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // The refusal counters are running totals that Rig does not reset, so each case compares
        // the difference across its own op.
        uint64_t before[REFUSE_N], after[REFUSE_N];
        vk_exec_refused_run(before);
        r.run(OP_DRAW, c.d);
        vk_exec_refused_run(after);
        EXPECT_EQ(after[REFUSE_CONVERT] - before[REFUSE_CONVERT], (uint64_t)c.refused);
        EXPECT_EQ(preps.size(), c.refused ? 0u : 1u);
        if (c.refused) {
            EXPECT_TRUE(cmds.empty());
        }
    }
}

TEST(OpsRecord, DrawsPlainQuadsAndLineLoops)
{
    // The op's fields are primitive, first vertex, count, base instance and instances, where 0
    // instances draws one. Converted draws put the first vertex into the indices: a quad from
    // vertex 10 becomes 10, 11, 12 and 10, 12, 13, so firstIndex and vertexOffset stay 0.
    struct Case {
        const char* what;
        p_draw d;
        std::vector<Cmd> want;
        std::vector<uint32_t> indices;   // of the bound list, when one is built
    } cases[] = {
        {"triangles", {4, 5, 3, 2, 0}, {{"Draw", {3, 1, 5, 2}}}, {}},
        {"instanced", {4, 0, 6, 0, 7}, {{"Draw", {6, 7, 0, 0}}}, {}},
        {"quads: count 6 is one quad",
         {7, 10, 6, 1, 0},
         {{"BindIndexBuffer", {kScratchBuf, 0, VK_INDEX_TYPE_UINT32}}, {"DrawIndexed", {6, 1, 0, 0, 1}}},
         {10, 11, 12, 10, 12, 13}},
        {"quads: count 3 is a plain draw", {7, 0, 3, 0, 0}, {{"Draw", {3, 1, 0, 0}}}, {}},
        {"line loop closes on its first vertex",
         {2, 7, 3, 0, 2},
         {{"BindIndexBuffer", {kScratchBuf, 0, VK_INDEX_TYPE_UINT32}}, {"DrawIndexed", {4, 2, 0, 0, 0}}},
         {7, 8, 9, 7}},
        {"line loop of one vertex is a plain draw", {2, 4, 1, 0, 0}, {{"Draw", {1, 1, 4, 0}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        int moved = r.run(OP_DRAW, c.d);
        EXPECT_EQ(cmds, c.want);
        expect_marked(moved);
        ASSERT_EQ(preps.size(), 1u);
        EXPECT_EQ(preps[0].prim, c.d.prim);
        // Preparation gets the guest's vertex count, not the converted one: the loop of 3 vertices
        // passes 3 here although 4 indices are drawn.
        EXPECT_EQ(preps[0].count, (uint32_t)c.d.count);
        EXPECT_EQ(binst(), (uint32_t)c.d.base_instance);
        if (!c.indices.empty()) {
            // The list is at offset 0 because each case has a new Rig and this is its first
            // transient piece.
            std::vector<uint32_t> got(c.indices.size());
            memcpy(got.data(), scratch_at(0), got.size() * 4);
            EXPECT_EQ(got, c.indices);
        }
    }
}

TEST(OpsRecord, ADrawWithNothingToDrawOrNotPreparedRecordsNothing)
{
    Rig r;
    r.run(OP_DRAW, p_draw{4, 0, 0, 0, 1});
    EXPECT_TRUE(preps.empty()) << "count 0 never reaches draw preparation";
    prep_answer = 0;
    // Eight quad vertices would need an index list, so an untouched scratch_used shows that
    // preparation is asked before the list is built.
    r.run(OP_DRAW, p_draw{7, 0, 8, 0, 1});
    EXPECT_EQ(preps.size(), 1u);
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(scratch_used, 0u) << "no index list is built for a draw that is skipped";
}

// ---- DRAW_IDX ----------------------------------------------------------------------------------
TEST(OpsRecord, IndexedDrawsBindTheGuestIndexBuffer)
{
    // Bind offsets are the region's buffer offset plus the distance into it: 0x10010 gives 0x100 +
    // 0x10 = 0x110. In the case past the buffer, 0x400 indices of 4 bytes need 0x1000 bytes, but
    // only 0xfe0 remain after 0x10020.
    struct Case {
        const char* what;
        int prim, itype, count, base_vertex, base_instance, instances;
        uint64_t ibuf;
        std::vector<Cmd> want;
    } cases[] = {
        {"16-bit", 4, 1, 6, -3, 2, 1, 0x10010,
         {{"BindIndexBuffer", {0xb1, 0x110, VK_INDEX_TYPE_UINT16}}, {"DrawIndexed", {6, 1, 0, ~2ull, 2}}}},
        {"32-bit", 5, 2, 4, 0, 0, 3, 0x10020,
         {{"BindIndexBuffer", {0xb1, 0x120, VK_INDEX_TYPE_UINT32}}, {"DrawIndexed", {4, 3, 0, 0, 0}}}},
        {"16-bit at an odd offset is skipped", 4, 1, 6, 0, 0, 1, 0x10011, {}},
        {"32-bit at a 2-byte offset is skipped", 4, 2, 6, 0, 0, 1, 0x10012, {}},
        {"indices past the buffer are skipped", 4, 2, 0x400, 0, 0, 1, 0x10020, {}},
        {"not backed", 4, 1, 6, 0, 0, 1, 0x90000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // The allocation marker is set and the draws still go through, since 16-bit and 32-bit
        // indices are bound in place and need no CPU read.
        regions.push_back(Region{0x10000, 0x1000, buf(0xb1), 0x100, 1});
        p_draw_idx d{c.prim, c.itype, c.count, c.base_vertex, c.base_instance, c.instances, c.ibuf};
        int moved = r.run(OP_DRAW_IDX, d);
        EXPECT_EQ(cmds, c.want);
        expect_marked(moved);
    }
}

TEST(OpsRecord, UnknownIndexTypesNeverReachDrawPreparation)
{
    // The other tests use types 0, 1 and 2 for 8, 16 and 32 bits. These values lie on both sides
    // of that range, and the indices are backed, so the type alone causes the skip.
    for (int itype : {3, -1, 7}) {
        Rig r;
        regions.push_back(Region{0x10000, 0x1000, buf(0xb1), 0, 0});
        r.run(OP_DRAW_IDX, p_draw_idx{4, itype, 3, 0, 0, 1, 0x10000});
        EXPECT_TRUE(preps.empty()) << itype;
        EXPECT_TRUE(cmds.empty()) << itype;
    }
}

// Restart is passed on when it is enabled, the primitive is a strip and the restart index is the
// all-ones value of the index type, 0xffff for 16 bits. Vulkan has no other restart value, and
// each of the last two draws breaks one condition.
TEST(OpsRecord, PrimitiveRestartIsHandedToDrawPreparation)
{
    Rig r;
    regions.push_back(Region{0x10000, 0x1000, buf(0xb1), 0, 0});
    r.ex->prim_restart = p_prim_restart{1, 0xffff};
    r.run(OP_DRAW_IDX, p_draw_idx{5, 1, 3, 0, 0, 1, 0x10000});   // triangle strip
    r.run(OP_DRAW_IDX, p_draw_idx{4, 1, 3, 0, 0, 1, 0x10000});   // triangle list
    r.ex->prim_restart = p_prim_restart{1, 0xfffe};
    r.run(OP_DRAW_IDX, p_draw_idx{5, 1, 3, 0, 0, 1, 0x10000});
    ASSERT_EQ(preps.size(), 3u);
    EXPECT_EQ(preps[0].restart, 1);
    EXPECT_EQ(preps[1].restart, 0);
    EXPECT_EQ(preps[2].restart, 0) << "another restart index draws without restart";
}

TEST(OpsRecord, ByteIndicesAreWidenedOnTheCpu)
{
    static const uint8_t idx[6] = {0, 1, 2, 255, 3, 4};
    for (int restart : {1, 0}) {
        SCOPED_TRACE(restart ? "restart" : "no restart");
        Rig r;
        // The region's guest address is the array's own CPU address and it has no allocation, so
        // the op can read the bytes directly. The buffer 0xb2 must not show up in the commands,
        // which bind the widened copy.
        regions.push_back(Region{h(idx), sizeof idx, buf(0xb2), 0, 0});
        r.ex->prim_restart = p_prim_restart{restart, 0xff};
        int moved = r.run(OP_DRAW_IDX, p_draw_idx{5, 0, 6, 4, 1, 1, h(idx)});
        std::vector<Cmd> want = {{"BindIndexBuffer", {kScratchBuf, 0, VK_INDEX_TYPE_UINT16}},
                                 {"DrawIndexed", {6, 1, 0, 4, 1}}};
        EXPECT_EQ(cmds, want);
        expect_marked(moved);
        uint16_t got[6];
        memcpy(got, scratch_at(0), sizeof got);
        // Widening has to move the restart marker to the 16-bit one: 255 becomes 0xffff with
        // restart on. With restart off, 255 is an ordinary vertex and must keep its value.
        uint16_t r255 = restart ? 0xffff : 255;
        EXPECT_EQ(std::vector<uint16_t>(got, got + 6), (std::vector<uint16_t>{0, 1, 2, r255, 3, 4}));
    }
}

TEST(OpsRecord, ByteIndicesWithoutCpuBytesAreSkippedNotRead)
{
    // Device-local pool memory, and a range in the GPU-only window that
    // resolves (a pool there) but has no memory behind the address on the
    // CPU side: reading it would fault.
    Rig r;
    regions.push_back(Region{0x20000, 0x1000, buf(0xb3), 0, 1});
    regions.push_back(Region{0x8000100000, 0x1000, buf(0xb4), 0, 0});
    regions.push_back(Region{0x7ffffff000, 0x2000, buf(0xb5), 0, 0});
    r.run(OP_DRAW_IDX, p_draw_idx{4, 0, 3, 0, 0, 1, 0x20000});
    r.run(OP_DRAW_IDX, p_draw_idx{4, 0, 3, 0, 0, 1, 0x8000100000});
    // Starts below the window but ends at 0x8000000080, past its start at 0x8000000000. The region
    // covers the whole range, so the lookup succeeds, and a check of the first address alone would
    // miss this case.
    r.run(OP_DRAW_IDX, p_draw_idx{4, 0, 0x100, 0, 0, 1, 0x7fffffff80});   // runs into the window
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(scratch_used, 0u);
}

// ---- DRAW_IDX_IND ------------------------------------------------------------------------------
TEST(OpsRecord, IndirectDraws)
{
    // An index type of -1 means non-indexed. Without a count buffer one record is drawn and the
    // op's maximum and stride are ignored, so 5 and 99 become 1 and 16. With one, the stride must
    // be a multiple of 4 and hold a whole record: 16 bytes, or 20 when indexed. 0x200 records of
    // 16 bytes need 0x2000 bytes, twice the region.
    struct Case {
        const char* what;
        p_draw_idx_ind d;
        std::vector<Cmd> want;
    } cases[] = {
        {"one non-indexed record", {4, -1, 0, 0x30010, 0, 5, 99, {}, 0}, {{"DrawIndirect", {0xa1, 0x10, 1, 16}}}},
        {"one indexed record",
         {4, 1, 0x10002, 0x30020, 0, 0, 0, {}, 0},
         {{"BindIndexBuffer", {0xb1, 0x2, VK_INDEX_TYPE_UINT16}}, {"DrawIndexedIndirect", {0xa1, 0x20, 1, 20}}}},
        {"a count buffer and stride 16",
         {4, -1, 0, 0x30000, 0x30100, 8, 16, {}, 0},
         {{"DrawIndirectCount", {0xa1, 0, 0xa1, 0x100, 8, 16}}}},
        {"indexed with a count buffer",
         {4, 2, 0x10004, 0x30000, 0x30100, 2, 20, {}, 0},
         {{"BindIndexBuffer", {0xb1, 0x4, VK_INDEX_TYPE_UINT32}},
          {"DrawIndexedIndirectCount", {0xa1, 0, 0xa1, 0x100, 2, 20}}}},
        {"stride 12 is too short", {4, -1, 0, 0x30000, 0x30100, 8, 12, {}, 0}, {}},
        {"stride 22 is not a multiple of 4", {4, 1, 0x10000, 0x30000, 0x30100, 2, 22, {}, 0}, {}},
        {"indexed stride 16 is too short", {4, 1, 0x10000, 0x30000, 0x30100, 2, 16, {}, 0}, {}},
        {"a count buffer and max 0", {4, -1, 0, 0x30000, 0x30100, 0, 16, {}, 0}, {}},
        {"arguments past the buffer", {4, -1, 0, 0x30000, 0x30100, 0x200, 16, {}, 0}, {}},
        {"arguments at a 2-byte offset", {4, -1, 0, 0x30002, 0, 1, 0, {}, 0}, {}},
        {"a count at a 2-byte offset", {4, -1, 0, 0x30000, 0x30102, 1, 16, {}, 0}, {}},
        {"an index type of 8 bits", {4, 0, 0x10000, 0x30000, 0, 1, 0, {}, 0}, {}},
        {"32-bit indices at a 2-byte offset", {4, 2, 0x10002, 0x30000, 0, 1, 0, {}, 0}, {}},
        {"indices not backed", {4, 1, 0x90000, 0x30000, 0, 1, 0, {}, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        regions.push_back(Region{0x10000, 0x1000, buf(0xb1), 0, 0});
        regions.push_back(Region{0x30000, 0x1000, buf(0xa1), 0, 0});
        int moved = r.run(OP_DRAW_IDX_IND, c.d);
        EXPECT_EQ(cmds, c.want);
        expect_marked(moved);
        EXPECT_EQ(preps.size(), c.want.empty() ? 0u : 1u) << "draw preparation only for a draw that is recorded";
        // The base instance of an indirect draw sits in the argument record in GPU memory, so the
        // op has no value of its own to keep here.
        EXPECT_EQ(binst(), 0u);
    }
}

// ---- UPDATE_UB ---------------------------------------------------------------------------------
// An UPDATE_UB op of n bytes (value i + 1 at byte i) to dst.
const p_update_ub* put_update(VkOpStream& s, uint64_t dst, uint32_t n)
{
    // The op's size covers the header and the trailing bytes. The result of put is used unchecked,
    // so the caller's buffer must have room for all its updates.
    auto* p = (p_update_ub*)s.put(OP_UPDATE_UB, nvn_op_size(sizeof(p_update_ub) + n));
    p->dst = dst;
    p->size = n;
    for (uint32_t i = 0; i < n; i++)
        p->data[i] = (uint8_t)(i + 1);
    return p;
}

TEST(OpsRecord, AUniformUpdateIsCopiedThroughTransientMemoryAndListed)
{
    // Static because the update list keeps pointers into these bytes, and a list owned by the
    // thread outlives the test.
    alignas(8) static uint8_t ops[1024];
    Rig r;
    regions.push_back(Region{0x40000, 0x1000, buf(0xd1), 0x800, 0});
    VkOpStream s(ops, sizeof ops);
    const p_update_ub* a = put_update(s, 0x40010, 20);
    const p_update_ub* b = put_update(s, 0x40100, 4);
    // The ops are passed straight from the stream instead of through run, and recorded is measured
    // by hand around both.
    int moved = r.ex->recorded;
    vk_exec_op_draw(r.ex.get(), OP_UPDATE_UB, a);
    vk_exec_op_draw(r.ex.get(), OP_UPDATE_UB, b);
    moved = r.ex->recorded - moved;
    // Destinations are 0x800 + 0x10 = 0x810 and 0x800 + 0x100 = 0x900. The second source offset is
    // 256 because the first 20 bytes took a whole 256-byte piece. Each copy has its barrier before
    // it and its written range reported after it.
    std::vector<Cmd> want = {
        {"[barrier]", {}}, {"CopyBuffer", {kScratchBuf, 0xd1, 1, 0, 0x810, 20}}, {"[written]", {0x40010, 20}},
        {"[barrier]", {}}, {"CopyBuffer", {kScratchBuf, 0xd1, 1, 256, 0x900, 4}}, {"[written]", {0x40100, 4}},
    };
    EXPECT_EQ(cmds, want);
    expect_marked(moved);
    EXPECT_EQ(memcmp(scratch_at(0), a->data, 20), 0);
    EXPECT_EQ(memcmp(scratch_at(256), b->data, 4), 0);
    DrawUPD* L = upd();
    ASSERT_EQ(L->n, 2u);
    EXPECT_EQ(L->fence, r.ex->fence);
    EXPECT_EQ(L->u[0].addr, 0x40010u);
    // The end is exclusive: 0x40010 plus 20 bytes is 0x40024.
    EXPECT_EQ(L->u[0].end, 0x40024u);
    EXPECT_EQ(L->u[0].data, a->data) << "the list points into the op stream";
    EXPECT_EQ(L->u[1].addr, 0x40100u);
    // The next submission's first update starts the list again.
    r.ex->fence = 2;
    vk_exec_op_draw(r.ex.get(), OP_UPDATE_UB, b);
    EXPECT_EQ(L->n, 1u);
    EXPECT_EQ(L->fence, 2u);
    EXPECT_EQ(L->u[0].addr, 0x40100u);
}

TEST(OpsRecord, AUniformUpdateToNothingIsDropped)
{
    alignas(8) static uint8_t ops[256];
    Rig r;
    // The pool ends at 0x40100. The first update would reach 0x40108 and is dropped whole, not cut
    // to the 8 bytes that fit.
    regions.push_back(Region{0x40000, 0x100, buf(0xd1), 0, 0});
    VkOpStream s(ops, sizeof ops);
    const p_update_ub* past = put_update(s, 0x400f8, 16);   // runs past the pool
    const p_update_ub* none = put_update(s, 0x40000, 0);
    vk_exec_op_draw(r.ex.get(), OP_UPDATE_UB, past);
    vk_exec_op_draw(r.ex.get(), OP_UPDATE_UB, none);
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(upd()->n, 0u);
    EXPECT_EQ(scratch_used, 0u);
}

// ---- DISPATCH and DISPATCH_IND -------------------------------------------------------------------
TEST(OpsRecord, DispatchesBindTheirPipelineOnceAndGetABarrierEach)
{
    Rig r;
    int moved = r.run(OP_DISPATCH, p_dispatch{4, 2, 1, 0});
    moved += r.run(OP_DISPATCH, p_dispatch{1, 1, 3, 0});
    expect_marked(moved);
    // The second dispatch finds pipeline 0xc0 still bound and skips the bind, but its barrier and
    // resources come again.
    std::vector<Cmd> want = {
        {"[barrier]", {}},   {"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc0}},
        {"[resources]", {}}, {"Dispatch", {4, 2, 1}},
        {"[barrier]", {}},   {"[resources]", {}},
        {"Dispatch", {1, 1, 3}},
    };
    EXPECT_EQ(cmds, want);
    // The position is taken after the dispatch command has moved recorded, so equality means that
    // nothing has been recorded since the dispatch.
    EXPECT_EQ(r.ex->last_dispatch, r.ex->recorded);
    EXPECT_EQ(dim(0), 1u);
    EXPECT_EQ(dim(2), 3u);
    EXPECT_EQ(cs_now(), fake_cs);
}

TEST(OpsRecord, DispatchesWithNothingToDoRecordNothing)
{
    Rig r;
    for (p_dispatch d : {p_dispatch{1, 1, 0, 0}, p_dispatch{0, 1, 1, 0}, p_dispatch{1, -1, 1, 0}})
        r.run(OP_DISPATCH, d);
    // Clears the program while everything else would allow a dispatch; the indirect one below even
    // has backed, aligned arguments. That way the null program is the sole reason both are
    // skipped.
    r.ex->prog = nullptr;
    r.run(OP_DISPATCH, p_dispatch{1, 1, 1, 0});
    regions.push_back(Region{0x30000, 0x1000, buf(0xa1), 0, 0});
    r.run(OP_DISPATCH_IND, p_dispatch_ind{0x30000, 0});
    r.ex->prog = (const prog_t*)0x9000;
    have_cs = 0;
    r.run(OP_DISPATCH, p_dispatch{1, 1, 1, 0});
    have_cs = 1;
    r.run(OP_DISPATCH_IND, p_dispatch_ind{0x30002, 0});   // misaligned arguments
    r.run(OP_DISPATCH_IND, p_dispatch_ind{0x50000, 0});   // not backed
    EXPECT_TRUE(cmds.empty());
}

// Without a device the group counts are the 65535 every Vulkan device allows.
TEST(OpsRecord, DispatchesOverTheGroupCountsAreSkippedAndCounted)
{
    Rig r;
    uint64_t before[REFUSE_N], after[REFUSE_N];
    vk_exec_refused_run(before);
    // Each axis is checked by itself. A refused dispatch leaves recorded unmoved, and the empty
    // log shows that no barrier, bind or resource step ran ahead of the check.
    for (p_dispatch d : {p_dispatch{65536, 1, 1, 0}, p_dispatch{1, 65536, 1, 0}, p_dispatch{1, 1, 0x7fffffff, 0}})
        EXPECT_EQ(r.run(OP_DISPATCH, d), 0) << d.x << "x" << d.y << "x" << d.z;
    EXPECT_TRUE(cmds.empty());
    vk_exec_refused_run(after);
    EXPECT_EQ(after[REFUSE_DISPATCH] - before[REFUSE_DISPATCH], 3u);
    // The limit itself is accepted on all three axes at once, so the product of the counts is not
    // restricted.
    r.run(OP_DISPATCH, p_dispatch{65535, 65535, 65535, 0});
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), (Cmd{"Dispatch", {65535, 65535, 65535}}));
}

// With DISPATCH_NOBARRIER on: two dispatches in a row, an indirect one, a third.
int nobarrier_sequence()
{
    // Must come before the first dispatch of the process, which is why this sequence is not run
    // directly inside a test.
    setenv("QELT_DISPATCH_NOBARRIER", "1", 1);
    Rig r;
    regions.push_back(Region{0x30000, 0x1000, buf(0xa1), 0x40, 0});
    r.run(OP_DISPATCH, p_dispatch{1, 1, 1, 0});
    r.run(OP_DISPATCH, p_dispatch{2, 1, 1, 0});   // right after: no barrier with the knob
    r.run(OP_DISPATCH_IND, p_dispatch_ind{0x30010, 0});
    r.run(OP_DISPATCH, p_dispatch{3, 1, 1, 0});
    // Only the second dispatch, direct and right after a direct one, goes without a barrier. The
    // indirect one reads its arguments at 0x40 + 0x10 = 0x50.
    std::vector<Cmd> want = {
        {"[barrier]", {}},   {"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc0}},
        {"[resources]", {}}, {"Dispatch", {1, 1, 1}},
        {"[resources]", {}}, {"Dispatch", {2, 1, 1}},
        {"[barrier]", {}},   {"[resources]", {}},
        {"DispatchIndirect", {0xa1, 0x50}},
        {"[barrier]", {}},   {"[resources]", {}},
        {"Dispatch", {3, 1, 1}},
    };
    // The result becomes the child's exit code. On a mismatch the recorded commands go to stderr,
    // where the failed death test can show them.
    if (cmds == want)
        return 0;
    for (const Cmd& c : cmds)
        std::cerr << c << "\n";
    return 1;
}

TEST(OpsRecord, AnIndirectDispatchAlwaysHasItsBarrierAndSoHasTheNext)
{
    // The knob is read once per run: the case runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(nobarrier_sequence()), ::testing::ExitedWithCode(0), "");
}

TEST(OpsRecord, AnIndirectDispatchCopiesItsGroupCountsIntoTheBankItBuilt)
{
    Rig r;
    regions.push_back(Region{0x30000, 0x1000, buf(0xa1), 0x40, 0});
    bank_filled = 1;
    int moved = r.run(OP_DISPATCH_IND, p_dispatch_ind{0x30010, 0});
    // The order matters: the bank must exist before the three 32-bit counts (12 bytes) are copied
    // into it, and the second barrier puts that copy ahead of the shader's reads. The source 0x50
    // is the same place the dispatch takes its counts from.
    std::vector<Cmd> want = {
        {"[barrier]", {}},
        {"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc0}},
        {"[resources]", {}},
        {"CopyBuffer", {0xa1, 0xc0b, 1, 0x50, 0x204, 12}},
        {"[barrier]", {}},
        {"DispatchIndirect", {0xa1, 0x50}},
    };
    EXPECT_EQ(cmds, want);
    expect_marked(moved);
    EXPECT_EQ(draw_b()->c0_valid[2], 0) << "the next dispatch builds the bank anew";
    // The CPU does not know the counts of an indirect dispatch, so the kept dimensions are 0
    // rather than those of an earlier one.
    EXPECT_EQ(dim(0), 0u);
    EXPECT_EQ(cs_now(), fake_cs);
}

TEST(OpsRecord, AFirstStoreShaderResetsOnItsOwnFirst)
{
    // Form 1 is split when there is one row and one slice; form 2 also allows several rows, but
    // still one slice. Other shapes run as a single dispatch with the whole pipeline.
    struct Case {
        const char* what;
        int form;
        p_dispatch d;
        bool split;
    } cases[] = {
        {"form 1, one row", 1, {8, 1, 1, 0}, true},
        {"form 1, two rows: not split", 1, {8, 2, 1, 0}, false},
        {"form 2, two rows", 2, {8, 2, 1, 0}, true},
        {"two slices: not split", 2, {8, 2, 2, 0}, false},
        {"no first store", 0, {8, 1, 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        first_store_form = c.form;
        int moved = r.run(OP_DISPATCH, c.d);
        expect_marked(moved);
        std::vector<Cmd> want = {{"[barrier]", {}},
                                 {"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc0}},
                                 {"[resources]", {}}};
        // A split first runs one group with pipeline 0xc1, then a barrier so that the rest sees
        // its store, then pipeline 0xc2. Resources are bound once, before both.
        if (c.split) {
            want.push_back({"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc1}});
            want.push_back({"Dispatch", {1, 1, 1}});
            want.push_back({"[barrier]", {}});
            want.push_back({"BindPipeline", {VK_PIPELINE_BIND_POINT_COMPUTE, 0xc2}});
        }
        // The counts are the full ones in both forms; a split does not take the group already run
        // off the second dispatch.
        want.push_back({"Dispatch", {(uint64_t)c.d.x, (uint64_t)c.d.y, (uint64_t)c.d.z}});
        EXPECT_EQ(cmds, want);
    }
}

// ---- The GPU object guard over a dispatch stream ------------------------------------------------
// Compute pipeline 0xa, then 0xb (a real bind replacing 0xa), then dispatches
// of 0xb, whose binds the cache skips. Each skip is checked against what the
// command buffer holds; with QELT_GPU_GUARD_TEST=bind the 200th commits the
// hazard (0xa bound again behind the cache), and the check right after it
// must stop the run.
int guard_stream(const char* test_mode, int skips)
{
    // The mode has to be in the environment before the knobs are read, and the guard is switched
    // on after that read, so the read cannot overwrite it.
    if (test_mode)
        setenv("QELT_GPU_GUARD_TEST", test_mode, 1);
    else
        unsetenv("QELT_GPU_GUARD_TEST");
    vk_device_knobs_read();
    vk_guard_seam_reset();
    vk_guard = 1;
    Rig r;
    cs_pipe = 0xa0;
    r.run(OP_DISPATCH, p_dispatch{1, 1, 1, 0});
    cs_pipe = 0xb0;
    // The first pass is the real bind of 0xb0, and the passes after it are the skips: skips = 199
    // makes 200 dispatches, of which 199 skip their bind.
    for (int i = 0; i <= skips; i++)
        r.run(OP_DISPATCH, p_dispatch{1, 1, 1, 0});
    int binds = 0;
    for (const Cmd& c : cmds)
        binds += c.name == "BindPipeline";
    // Reached when the guard did not stop the run. The variable is removed before the knobs are
    // read again, so the test mode does not carry over to later tests.
    vk_guard_seam_reset();
    unsetenv("QELT_GPU_GUARD_TEST");
    vk_device_knobs_read();
    return binds;
}

TEST(OpsRecord, TheGuardStopsTheBindHazardInAStreamOfSkippedComputeBinds)
{
    // Without the hazard, and with it up to the 199th skip: the two real binds only, no stop.
    EXPECT_EQ(guard_stream(nullptr, 400), 2);
    EXPECT_EQ(guard_stream("bind", 199), 2);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a child process, which is expected to end with code 70 inside guard_stream, before
    // its cleanup. The environment and guard changes left behind there do not reach the parent.
    EXPECT_EXIT(guard_stream("bind", 200), ::testing::ExitedWithCode(70),
                "the replay skips binding compute pipeline 0xb0, but command buffer 0xcb holds 0xa0");
}

}  // namespace
