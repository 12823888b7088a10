// Argument normalisation of the recording entry points: counts clamped or
// refused, slots offset, push constants clipped, and the charge each op makes;
// plus counter reports written at the submit in each report mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

// The fields point into the recording rather than holding a copy of it, so an Op is meant to be
// read before the command buffer records again. The size is the one in the op's header and counts
// the 8 header bytes too, while pl starts after them.
struct Op {
    uint32_t op, size;
    const uint8_t* pl;  // the payload
};

// Drives the recording entry points through nvn_call on objects that live in plain byte arrays.
// Tests record through record() and then inspect the raw ops, or read the recorder's state through
// rec().
struct Args : ::testing::Test {
    // Static, so the tests of this process share it and what one writes there stays for the next.
    // The whole 8 KiB is given to the pool; the Reports tests put their report slots in the second
    // page.
    alignas(4096) static inline uint8_t mem[8192];
    alignas(16) uint8_t cmd[160] = {}, pool[256] = {}, pb[64] = {};
    Cpu c{};
    // Looks at the guest's command buffer bytes as the recorder's own state, which is how the
    // tests reach the charge, the deferred count and the write position.
    cmd_t* rec() { return (cmd_t*)cmd; }

    void SetUp() override
    {
        // The back end choice is set before the pool and command buffer are created, so nothing in
        // SetUp runs against a back end left by configuration or by an earlier test.
        rt_config()->gpu = "null";
        gfx_backend_test_set(nullptr);
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: the command buffer goes before the pool.
        // The override is cleared last, because an installed back end may be a member of the
        // fixture, as in Reports, and the pointer must not outlive it.
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        gfx_backend_test_set(nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }

    // Records what `body` appends into a recording of its own: the ops between
    // BEGIN and END, the charge it made and the deferred ops it listed.
    std::vector<Op> record(const std::function<void()>& body, uint64_t* charge = nullptr, uint32_t* deferred = nullptr)
    {
        // Each call starts a fresh recording, so the ops returned belong to this body alone and
        // one table row cannot affect the op count of the next.
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        // Both starting figures are taken after BeginRecording and compared before EndRecording.
        // Whatever those two calls add themselves therefore stays out of the charge and the
        // deferred count.
        const uint64_t hw = rec()->hw_used;
        const uint32_t nd = rec()->def_n;
        body();
        if (charge)
            *charge = rec()->hw_used - hw;
        if (deferred)
            *deferred = rec()->def_n - nd;
        // The handle EndRecording returns is used directly as the address of the first op header.
        const uint64_t h = call(nvnp_nvnCommandBufferEndRecording, cmd);
        std::vector<Op> ops;
        const uint8_t* p = (const uint8_t*)h;
        EXPECT_EQ(((const op_hdr*)p)->op, (uint32_t)OP_BEGIN);
        // Steps from header to header by the recorded size, starting past BEGIN and stopping at
        // END, neither of which is returned. The walk trusts the sizes: an op whose size were
        // wrong would send it to something that is no header, so a size error can show up here as
        // a hang or crash.
        for (p += ((const op_hdr*)p)->size; ((const op_hdr*)p)->op != OP_END; p += ((const op_hdr*)p)->size)
            ops.push_back({((const op_hdr*)p)->op, ((const op_hdr*)p)->size, p + 8});
        return ops;
    }
};

// A texture object that pins: only its serial matters to the recorder.
struct FakeTex {
    // Storage as large as a real texture object and zero except for the serial, so a test can tell
    // by the serial which texture landed in which slot.
    alignas(16) uint8_t b[sizeof(tex_t)] = {};
    explicit FakeTex(uint64_t serial) { ((tex_t*)b)->serial = serial; }
};

TEST_F(Args, RenderTargetsAreClampedToEightAndNegativeKeepsTheDepth)
{
    // The addresses of the elements are taken only after all ten are in. Adding another one later
    // could make the vector move its elements and leave the pointers in colors and depth dangling.
    std::vector<FakeTex> tex;
    // Textures 0 to 8 serve as colour targets and number 9 as the depth target, which is why the
    // depth serial is expected to end in 0109.
    for (int i = 0; i < 10; i++)
        tex.emplace_back(0xA5A5000000000100ull + (uint64_t)i);
    const void* colors[9];
    view_t views[9] = {};
    const void* vptr[9];
    for (int i = 0; i < 9; i++) {
        colors[i] = tex[i].b;
        // Each view gets a format of its own (20, 21, 22 and so on), so a view recorded in the
        // wrong slot fails the format check below.
        views[i].set_format = 1, views[i].format = 20 + i;
        vptr[i] = &views[i];
    }
    const void* depth = tex[9].b;
    struct Case {
        int n;
        int recorded;
        const char* log;  // expected log text, or null for none
    };
    // The log text carries the count as passed, not as recorded. The last row is the smallest int,
    // which a clamp that negates the count would get wrong, as it has no positive counterpart.
    const Case cases[] = {
        {9, 8, "nvn: SetRenderTargets with 9 colour targets"},
        {100, 8, "nvn: SetRenderTargets with 100 colour targets"},
        {8, 8, nullptr},
        {3, 3, nullptr},
        {0, 0, nullptr},
        {-1, 0, "nvn: SetRenderTargets with -1 colour targets"},
        {(int)0x80000000, 0, "nvn: SetRenderTargets with -2147483648 colour targets"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("n " + std::to_string(k.n));
        // GoogleTest allows one stderr capture at a time, so each row starts its own and collects
        // it before any assertion can leave the loop body.
        testing::internal::CaptureStderr();
        // n = 9 or more reads nine entries at most: the recorder must stop at 8.
        auto ops = record([&] { call(nvnp_nvnCommandBufferSetRenderTargets, cmd, k.n, colors, vptr, depth, &views[0]); });
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.log) {
            EXPECT_NE(err.find(k.log), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("SetRenderTargets with"), std::string::npos) << err;
        }
        ASSERT_EQ(ops.size(), 1u);
        ASSERT_EQ(ops[0].op, (uint32_t)OP_SET_RT);
        const p_set_rt* p = (const p_set_rt*)ops[0].pl;
        EXPECT_EQ(p->n, k.recorded);
        // The serial is compared rather than the address: the op refers to the texture through a
        // pointer of its own, and the serial tells which texture that is.
        for (int i = 0; i < k.recorded; i++) {
            ASSERT_NE(p->color[i], nullptr);
            EXPECT_EQ(p->color[i]->serial, 0xA5A5000000000100ull + (uint64_t)i);
            EXPECT_EQ(p->has_cview[i], 1);
            EXPECT_EQ(p->cview[i].format, 20 + i);
        }
        // The op has room for eight targets whatever the count. Slots past n must be empty, so
        // that no target is left in them: with n = 3, slots 3 to 7 are checked.
        for (int i = k.recorded; i < 8; i++) {
            EXPECT_EQ(p->color[i], nullptr);
            EXPECT_EQ(p->has_cview[i], 0);
        }
        ASSERT_NE(p->depth, nullptr);  // the depth target survives any colour count
        EXPECT_EQ(p->depth->serial, 0xA5A5000000000109ull);
        EXPECT_EQ(p->has_dview, 1);
    }
    // Null colour and view arrays record null targets without views.
    auto ops = record([&] { call(nvnp_nvnCommandBufferSetRenderTargets, cmd, 2, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_EQ(ops.size(), 1u);
    const p_set_rt* p = (const p_set_rt*)ops[0].pl;
    // The count stays 2 although there is nothing to read, so null arrays are no reason to lower
    // it.
    EXPECT_EQ(p->n, 2);
    EXPECT_EQ(p->color[0], nullptr);
    EXPECT_EQ(p->has_cview[1], 0);
    EXPECT_EQ(p->depth, nullptr);
}

// One row per call: what is recorded (or that nothing is), the words it
// carries, the charge and whether it is listed as deferred.
TEST_F(Args, CountsAreClampedOrRefusedAsEachCallAllows)
{
    // The tables are static so that the lambdas below can use them without capturing. They are
    // longer than the largest refused counts (33 attributes, 17 streams, 33 handles), so a count
    // that slipped through would still read inside them.
    static va_st attrs[40];
    static vs_st streams[20];
    static uint64_t handles[40];
    static uint8_t consts[512];
    static NVNbufferRange ranges[4] = {{0x1000, 16}, {0x2000, 32}, {0x3000, 48}, {0x4000, 64}};
    // Values differ per index, so a shifted copy is noticed. The handles start at 0x7000, the same
    // value the single-handle rows pass, which lets those rows share handles_at with the array
    // rows.
    for (int i = 0; i < 40; i++)
        attrs[i] = 0x100u * (uint32_t)i + 0x11, handles[i] = 0x7000 + (uint64_t)i;
    // Stream i gets stride 4i + 4 and divisor i, so the last one recorded, number 15, must show 64
    // and 15.
    for (int i = 0; i < 20; i++)
        streams[i] = {(uint32_t)(4 * i + 4), (uint32_t)i};
    // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a copy that starts
    // at the wrong source byte does not compare equal by chance.
    for (int i = 0; i < 512; i++)
        consts[i] = (uint8_t)(i * 7);

    // The call takes the fixture as a parameter, so the rows need not capture it. When nops is
    // above 1, each op recorded must have the same op code, and charge and deferred are totals for
    // the whole call.
    struct Case {
        const char* what;
        std::function<void(Args&)> call;
        int nops;       // ops recorded
        uint32_t op;    // their op (when nops > 0)
        int64_t charge; // -1: not checked
        uint32_t deferred;
        std::function<void(const std::vector<Op>&)> check;  // may be null
    };
    // Checks the recorded count, which differs from the charged one. Counts 5 and 16 are both
    // charged 68, and 20 and 32 both 132, yet 20 and 32 record only the first 16 words. Charge and
    // op size must therefore not be derived from each other.
    auto vattr_n = [](int n) {
        return [n](const std::vector<Op>& o) {
            const p_bind_vattr* p = (const p_bind_vattr*)o[0].pl;
            EXPECT_EQ(p->first, 0);
            EXPECT_EQ(p->n, n);
            EXPECT_EQ(o[0].size, nvn_op_size(sizeof(p_bind_vattr) + 4ull * n));
            EXPECT_EQ(memcmp(p->a, attrs, 4ull * n), 0);
        };
    };
    // The source address is zero for the immediate calls and the guest array's address for the
    // deferred ones. The handles are compared in both cases, so a deferred bind also holds the
    // values seen at recording time. A deferred bind of no handles keeps the address but is not
    // listed as deferred.
    auto handles_at = [](int first, int n, uint64_t src) {
        return [=](const std::vector<Op>& o) {
            const p_bind_handles* p = (const p_bind_handles*)o[0].pl;
            EXPECT_EQ(p->stage, 1);
            EXPECT_EQ(p->first, first);
            EXPECT_EQ(p->n, n);
            EXPECT_EQ(p->src, src);
            // The op size grows by 8 per handle whatever the charge does: two plain textures are
            // charged 4 * 2 + 16 = 24, two separate ones 8 * 2 + 16 = 32, and both ops are 48
            // bytes.
            EXPECT_EQ(o[0].size, 32u + 8u * (uint32_t)n);
            for (int i = 0; i < n; i++)
                EXPECT_EQ(p->h[i], 0x7000u + (uint64_t)i);
        };
    };
    // The expected size is what is left of the 256 bytes: offset 200 with 100 bytes gives 56,
    // offset 255 with 8 gives 1. The data is compared from the start of the source, so clipping
    // must cut the tail and not the head. Stage 9 is expected as 1, while compute pushes are
    // recorded as stage 5.
    auto push = [](int stage, int offset, int size) {
        return [=](const std::vector<Op>& o) {
            const p_push_const* p = (const p_push_const*)o[0].pl;
            EXPECT_EQ(p->stage, stage);
            EXPECT_EQ(p->offset, offset);
            EXPECT_EQ(p->size, size);
            EXPECT_EQ(o[0].size, nvn_op_size(sizeof(p_push_const) + (uint64_t)size));
            EXPECT_EQ(memcmp(p->data, consts, (size_t)size), 0);
        };
    };
    // The address the deferred rows expect to find as the source of their handles.
    const uint64_t H = (uint64_t)(uintptr_t)handles;
    const Case cases[] = {
        // Vertex attributes: 16 replayed, 17..32 charged as the full block, above 32 refused.
        {"vattr 5", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 5, attrs); }, 1,
         OP_BIND_VATTR, 68, 0, vattr_n(5)},
        {"vattr 16", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 16, attrs); }, 1,
         OP_BIND_VATTR, 68, 0, vattr_n(16)},
        {"vattr 20", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 20, attrs); }, 1,
         OP_BIND_VATTR, 132, 0, vattr_n(16)},
        {"vattr 32", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 32, attrs); }, 1,
         OP_BIND_VATTR, 132, 0, vattr_n(16)},
        {"vattr 33", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 33, attrs); }, 0, 0, 0, 0,
         nullptr},
        {"vattr -1", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, -1, attrs); }, 0, 0, 0, 0,
         nullptr},
        // Vertex streams: up to 16, charged 4n + 64.
        {"vstream 16",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexStreamState, t.cmd, 16, streams); }, 1, OP_BIND_VSTREAM,
         4 * 16 + 64, 0,
         [](const std::vector<Op>& o) {
             // The highest slot is checked because it shows that all 16 entries were copied, in
             // order and with stride and divisor not swapped.
             const p_bind_vstream* p = (const p_bind_vstream*)o[0].pl;
             EXPECT_EQ(p->n, 16);
             EXPECT_EQ(p->s[15].stride, 64u);
             EXPECT_EQ(p->s[15].divisor, 15u);
         }},
        {"vstream 3", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexStreamState, t.cmd, 3, streams); }, 1,
         OP_BIND_VSTREAM, 4 * 3 + 64, 0, nullptr},
        {"vstream 17", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexStreamState, t.cmd, 17, streams); }, 0, 0,
         0, 0, nullptr},
        {"vstream -1", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexStreamState, t.cmd, -1, streams); }, 0, 0,
         0, 0, nullptr},
        // One vertex buffer: index 15 is the last slot.
        {"vbuf 15", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffer, t.cmd, 15, 0x5000, 64); }, 1,
         OP_BIND_VBUF, 24, 0,
         [](const std::vector<Op>& o) {
             // The single call records the same op as the array call, with a count of 1, and is
             // charged 24, half of what two buffers cost in the row for slots 14 and 15.
             const p_bind_vbuf* p = (const p_bind_vbuf*)o[0].pl;
             EXPECT_EQ(p->first, 15);
             EXPECT_EQ(p->n, 1);
             EXPECT_EQ(p->b[0].address, 0x5000u);
             EXPECT_EQ(p->b[0].size, 64u);
         }},
        {"vbuf 16", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffer, t.cmd, 16, 0x5000, 64); }, 0, 0, 0, 0,
         nullptr},
        {"vbuf -1", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffer, t.cmd, -1, 0x5000, 64); }, 0, 0, 0, 0,
         nullptr},
        {"vbufs 14+2", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffers, t.cmd, 14, 2, ranges); }, 1,
         OP_BIND_VBUF, 48, 0, nullptr},
        {"vbufs 15+2", [](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffers, t.cmd, 15, 2, ranges); }, 0, 0, 0,
         0, nullptr},
        // Handle arrays: up to 32 handles, the separate forms 32 slots up, charges narrow or wide.
        {"textures 0", [](Args& t) { t.call(nvnp_nvnCommandBufferBindTextures, t.cmd, 1, 4, 0, handles); }, 1,
         OP_BIND_TEX, 16, 0, handles_at(4, 0, 0)},
        {"textures 32", [](Args& t) { t.call(nvnp_nvnCommandBufferBindTextures, t.cmd, 1, 0, 32, handles); }, 1,
         OP_BIND_TEX, 4 * 32 + 16, 0, handles_at(0, 32, 0)},
        {"textures 33", [](Args& t) { t.call(nvnp_nvnCommandBufferBindTextures, t.cmd, 1, 0, 33, handles); }, 0, 0, 0,
         0, nullptr},
        {"images 3", [](Args& t) { t.call(nvnp_nvnCommandBufferBindImages, t.cmd, 1, 2, 3, handles); }, 1, OP_BIND_IMG,
         8 * 3 + 16, 0, handles_at(2, 3, 0)},
        {"separate textures 2",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateTextures, t.cmd, 1, 5, 2, handles); }, 1, OP_BIND_TEX,
         8 * 2 + 16, 0, handles_at(37, 2, 0)},
        {"separate samplers 2",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateSamplers, t.cmd, 1, 5, 2, handles); }, 1, OP_BIND_SAMP,
         8 * 2 + 16, 0, handles_at(5, 2, 0)},
        {"textures deferred 2",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindTexturesDeferred, t.cmd, 1, 1, 2, handles); }, 1, OP_BIND_TEX,
         4 * 2 + 16, 1, handles_at(1, 2, H)},
        {"textures deferred 0",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindTexturesDeferred, t.cmd, 1, 1, 0, handles); }, 1, OP_BIND_TEX,
         16, 0, handles_at(1, 0, H)},
        {"separate textures deferred 1",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateTexturesDeferred, t.cmd, 1, 0, 1, handles); }, 1,
         OP_BIND_TEX, 8 + 16, 1, handles_at(32, 1, H)},
        {"samplers deferred 33",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateSamplersDeferred, t.cmd, 1, 0, 33, handles); }, 0, 0, 0,
         0, nullptr},
        // Single handles.
        {"separate texture 3",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateTexture, t.cmd, 1, 3, 0x7000); }, 1, OP_BIND_TEX, 24, 0,
         handles_at(35, 1, 0)},
        {"texture 3", [](Args& t) { t.call(nvnp_nvnCommandBufferBindTexture, t.cmd, 1, 3, 0x7000); }, 1, OP_BIND_TEX,
         20, 0, handles_at(3, 1, 0)},
        {"sampler 3", [](Args& t) { t.call(nvnp_nvnCommandBufferBindSeparateSampler, t.cmd, 1, 3, 0x7000); }, 1,
         OP_BIND_SAMP, 24, 0, handles_at(3, 1, 0)},
        // Buffer ranges: one op per range, none below 1.
        {"ubos 3", [](Args& t) { t.call(nvnp_nvnCommandBufferBindUniformBuffers, t.cmd, 2, 6, 3, ranges); }, 3,
         OP_BIND_UBO, 60, 0,
         [](const std::vector<Op>& o) {
             // The index rises with the range, so the three ops name slots 6, 7 and 8. The charge
             // of 60 is 20 for each, in line with the 40 of the two deferred storage buffers.
             for (int i = 0; i < 3; i++) {
                 const p_bind_buf* p = (const p_bind_buf*)o[i].pl;
                 EXPECT_EQ(p->stage, 2);
                 EXPECT_EQ(p->index, 6 + i);
                 EXPECT_EQ(p->addr, ranges[i].address);
                 EXPECT_EQ(p->size, ranges[i].size);
             }
         }},
        {"ssbos 0", [](Args& t) { t.call(nvnp_nvnCommandBufferBindStorageBuffers, t.cmd, 2, 0, 0, ranges); }, 0, 0, 0,
         0, nullptr},
        {"ssbos deferred 2",
         [](Args& t) { t.call(nvnp_nvnCommandBufferBindStorageBuffersDeferred, t.cmd, 2, 0, 2, ranges); }, 2,
         OP_BIND_SSBO, 40, 0, nullptr},
        // Push constants: clipped at 256 bytes of space, nothing from offset 256.
        {"push 200+100",
         [](Args& t) { t.call(nvnp_nvnCommandBufferPushGraphicsConstants, t.cmd, 9, 200, 100, consts); }, 1,
         OP_PUSH_CONST, -1, 0, push(1, 200, 56)},
        {"push 0+256", [](Args& t) { t.call(nvnp_nvnCommandBufferPushGraphicsConstants, t.cmd, 4, 0, 256, consts); }, 1,
         OP_PUSH_CONST, -1, 0, push(4, 0, 256)},
        {"push 255+8",
         [](Args& t) { t.call(nvnp_nvnCommandBufferPushGraphicsConstantsDeferred, t.cmd, 2, 255, 8, consts); }, 1,
         OP_PUSH_CONST, -1, 0, push(2, 255, 1)},
        {"push 256", [](Args& t) { t.call(nvnp_nvnCommandBufferPushGraphicsConstants, t.cmd, 0, 256, 4, consts); }, 0, 0,
         0, 0, nullptr},
        {"compute push 100+300",
         [](Args& t) { t.call(nvnp_nvnCommandBufferPushComputeConstants, t.cmd, 0, 100, 300, consts); }, 1,
         OP_PUSH_CONST, -1, 0, push(5, 100, 156)},
        {"compute push deferred 256",
         [](Args& t) { t.call(nvnp_nvnCommandBufferPushComputeConstantsDeferred, t.cmd, 0, 256, 4, consts); }, 0, 0, 0,
         0, nullptr},
        // Draws: instanced arrays need an instance, instanced elements record any count.
        {"arrays instanced 0",
         [](Args& t) { t.call(nvnp_nvnCommandBufferDrawArraysInstanced, t.cmd, 4, 0, 3, 0, 0); }, 0, 0, 0, 0, nullptr},
        {"elements instanced 0",
         [](Args& t) { t.call(nvnp_nvnCommandBufferDrawElementsInstanced, t.cmd, 4, 1, 6, 0x9000, 2, 3, 0); }, 1,
         OP_DRAW_IDX, 44, 0,
         [](const std::vector<Op>& o) {
             // Base vertex and base instance are neighbouring integers, so the row passes 2 and 3
             // to catch a swap. The instance count of 0 must reach the op unchanged.
             const p_draw_idx* p = (const p_draw_idx*)o[0].pl;
             EXPECT_EQ(p->count, 6);
             EXPECT_EQ(p->base_vertex, 2);
             EXPECT_EQ(p->base_instance, 3);
             EXPECT_EQ(p->instances, 0);
             EXPECT_EQ(p->ibuf, 0x9000u);
         }},
        {"elements", [](Args& t) { t.call(nvnp_nvnCommandBufferDrawElements, t.cmd, 4, 1, 6, 0x9000); }, 1, OP_DRAW_IDX,
         48, 0, nullptr},
        {"mesh 0", [](Args& t) { t.call(nvnp_nvnCommandBufferDrawMeshTasks, t.cmd, 0, 0); }, 0, 0, 0, 0, nullptr},
        {"mesh -3", [](Args& t) { t.call(nvnp_nvnCommandBufferDrawMeshTasks, t.cmd, 0, -3); }, 0, 0, 0, 0, nullptr},
        // Indirect draws are deferred only for an aligned, non-zero address and no count buffer.
        {"indirect at 2",
         [](Args& t) { t.call(nvnp_nvnCommandBufferDrawElementsIndirect, t.cmd, 4, 1, 0x9000, 2); }, 1,
         OP_DRAW_IDX_IND, -1, 0, nullptr},
        {"indirect at 0", [](Args& t) { t.call(nvnp_nvnCommandBufferDrawArraysIndirect, t.cmd, 4, 0); }, 1,
         OP_DRAW_IDX_IND, -1, 0, nullptr},
        {"indirect at 0x100", [](Args& t) { t.call(nvnp_nvnCommandBufferDrawArraysIndirect, t.cmd, 4, 0x100); }, 1,
         OP_DRAW_IDX_IND, -1, 1,
         [](const std::vector<Op>& o) {
             // Array draws share the op of indexed draws. An index type of -1 with no index buffer
             // is what tells them apart, so both fields have to be kept when this op changes.
             const p_draw_idx_ind* p = (const p_draw_idx_ind*)o[0].pl;
             EXPECT_EQ(p->itype, -1);
             EXPECT_EQ(p->ibuf, 0u);
             EXPECT_EQ(p->ind, 0x100u);
         }},
        {"multi indirect with count",
         [](Args& t) { t.call(nvnp_nvnCommandBufferMultiDrawArraysIndirectCount, t.cmd, 4, 0x100, 0x200, 8, 16); }, 1,
         OP_DRAW_IDX_IND, -1, 0, nullptr},
        {"multi indirect without count",
         [](Args& t) { t.call(nvnp_nvnCommandBufferMultiDrawElementsIndirectCount, t.cmd, 4, 1, 0x9000, 0x100, 0, 8, 16); },
         1, OP_DRAW_IDX_IND, -1, 1, nullptr},
        // Viewports: first + n within 16, else nothing.
        {"viewports 15+2",
         [](Args& t) {
             // Two viewports of four floats each. Slot 15 alone would be valid, but the call is
             // refused as a whole and not cut down to it.
             static const float v[8] = {};
             t.call(nvnp_nvnCommandBufferSetViewports, t.cmd, 15, 2, v);
         },
         0, 0, 0, 0, nullptr},
        {"viewports -1", [](Args& t) {
             static const float v[8] = {};
             t.call(nvnp_nvnCommandBufferSetViewports, t.cmd, -1, 1, v);
         },
         0, 0, 0, 0, nullptr},
        // Scissors and depth ranges record only slot 0.
        {"scissors 1+1",
         [](Args& t) {
             // The range starts at slot 1 and so leaves slot 0 alone, which means no op at all,
             // not even an empty one.
             static const p_scissor s[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
             t.call(nvnp_nvnCommandBufferSetScissors, t.cmd, 1, 1, s);
         },
         0, 0, 0, 0, nullptr},
        {"scissors 0+2",
         [](Args& t) {
             // The same two rectangles from slot 0: the first is recorded and the second is
             // dropped, so the check expects 1 and 4 rather than 5 and 8.
             static const p_scissor s[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
             t.call(nvnp_nvnCommandBufferSetScissors, t.cmd, 0, 2, s);
         },
         1, OP_SCISSOR, -1, 0,
         [](const std::vector<Op>& o) {
             const p_scissor* p = (const p_scissor*)o[0].pl;
             EXPECT_EQ(p->x, 1);
             EXPECT_EQ(p->h, 4);
         }},
        {"depth ranges 2+1",
         [](Args& t) {
             // The values are valid for a depth range; only the first slot, 2, keeps the call from
             // recording anything.
             static const p_depth_range r[1] = {{0.25f, 0.5f}};
             t.call(nvnp_nvnCommandBufferSetDepthRanges, t.cmd, 2, 1, r);
         },
         0, 0, 0, 0, nullptr},
        // Booleans: only the low byte counts.
        {"depth clamp 0x100", [](Args& t) { t.call(nvnp_nvnCommandBufferSetDepthClamp, t.cmd, 0x100); }, 1,
         OP_DEPTH_CLAMP, -1, 0,
         [](const std::vector<Op>& o) { EXPECT_EQ(((const p_flag*)o[0].pl)->value, 0); }},
        {"render enable 0x42", [](Args& t) { t.call(nvnp_nvnCommandBufferSetRenderEnable, t.cmd, 0x42); }, 1,
         OP_RENDER_ENABLE, -1, 0,
         [](const std::vector<Op>& o) { EXPECT_EQ(((const p_flag*)o[0].pl)->value, 1); }},
        // ReportValue is a 4-byte fill of the value.
        {"report value", [](Args& t) { t.call(nvnp_nvnCommandBufferReportValue, t.cmd, 0xCAFE, 0x6000); }, 1,
         OP_CLEAR_BUF, -1, 0,
         [](const std::vector<Op>& o) {
             // The value is passed before the address, and the check would notice if the two were
             // exchanged.
             const p_clear_buf* p = (const p_clear_buf*)o[0].pl;
             EXPECT_EQ(p->addr, 0x6000u);
             EXPECT_EQ(p->size, 4u);
             EXPECT_EQ(p->value, 0xCAFEu);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t charge = 0;
        uint32_t deferred = 0;
        auto ops = record([&] { k.call(*this); }, &charge, &deferred);
        // Fatal for the test, unlike the checks after it, since the row's check function reads
        // o[0] and the entries after it without testing the length.
        ASSERT_EQ(ops.size(), (size_t)k.nops);
        for (const Op& o : ops)
            EXPECT_EQ(o.op, k.op);
        // A charge of -1 must be skipped before the cast, which would turn it into a huge unsigned
        // number.
        if (k.charge >= 0) {
            EXPECT_EQ(charge, (uint64_t)k.charge);
        }
        EXPECT_EQ(deferred, k.deferred);
        // Rows that record nothing have no op to look at, and some rows that do record leave the
        // check null.
        if (k.nops && k.check)
            k.check(ops);
    }
}

TEST_F(Args, RefusedCountsAreLogged)
{
    // These arrays stay zero because only the refusal is tested. They are longer than the counts
    // passed, so reading them would stay in bounds even if a call were accepted.
    static va_st attrs[40];
    static vs_st streams[20];
    static uint64_t handles[40];
    struct Case {
        std::function<void(Args&)> call;
        const char* log;
    };
    // The message names the shared path and not the entry point: the single vertex buffer call at
    // index 16 reports BindVertexBuffers with n 1, and image binding reports a bind of 33 handles.
    const Case cases[] = {
        {[](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexAttribState, t.cmd, 33, attrs); },
         "nvn: BindVertexAttribState n 33"},
        {[](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexStreamState, t.cmd, 17, streams); },
         "nvn: BindVertexStreamState n 17"},
        {[](Args& t) { t.call(nvnp_nvnCommandBufferBindVertexBuffer, t.cmd, 16, 0, 0); },
         "nvn: BindVertexBuffers first 16 n 1"},
        {[](Args& t) { t.call(nvnp_nvnCommandBufferBindImages, t.cmd, 0, 0, 33, handles); }, "nvn: bind of 33 handles"},
        {[](Args& t) {
             static const float v[4] = {};
             t.call(nvnp_nvnCommandBufferSetViewports, t.cmd, 16, 1, v);
         },
         "nvn: SetViewports first 16 n 1"},
    };
    // One recording serves all rows and is left open, as nothing here reads the ops; TearDown
    // finalizes the command buffer.
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    for (const Case& k : cases) {
        // Captured anew for each row, so a message from an earlier call cannot satisfy a later
        // one.
        testing::internal::CaptureStderr();
        k.call(*this);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(k.log), std::string::npos) << "expected \"" << k.log << "\", got: " << err;
    }
}

using ArgsDeathTest = Args;
// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// is used under a second name.
TEST_F(ArgsDeathTest, OversizedUniformUpdateAndUnknownConditionalModeEndTheRun)
{
    // In this style the child process runs the test again from its start up to the death
    // statement, so the recording and the 16 MiB update below are made again in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    // Exactly 16 MiB is recorded (the data only has to be readable).
    std::vector<uint8_t> data(16u << 20, 0x5A);
    // Position inside the current segment before the update. Its growth shows that the data itself
    // went into the recording and not just a pointer to it.
    const uint64_t before = (uint64_t)(rec()->cur - rec()->seg);
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, cmd, 0x10000, 0x2000000, 0x100, data.size(), data.data());
    EXPECT_GE((uint64_t)(rec()->cur - rec()->seg) - before, 16ull << 20);
    // After the call the write position stands right behind the op just appended, so going back by
    // the op's full size finds its header, and 8 more bytes its payload. This holds only while the
    // update is the last thing recorded.
    const p_update_ub* p = (const p_update_ub*)(rec()->cur - nvn_op_size(sizeof(p_update_ub) + data.size()) + 8);
    // The destination is the buffer address plus the offset: 0x10000 + 0x100.
    EXPECT_EQ(p->dst, 0x10100u);
    EXPECT_EQ(p->size, 16ull << 20);
    // The last byte shows that the copy ran to the end.
    EXPECT_EQ(p->data[(16u << 20) - 1], 0x5A);
    // One byte over the limit, hence 0x1000001 in the message. The vector holds only 16 MiB, so
    // the size has to be refused before the copy starts. The call dies in a child process, which
    // leaves this recording usable for the next check.
    EXPECT_DEATH(call(nvnp_nvnCommandBufferUpdateUniformBuffer, cmd, 0x10000, 0x2000000, 0, (16u << 20) + 1,
                      data.data()),
                 "UpdateUniformBuffer of 0x1000001 bytes");
    EXPECT_DEATH(call(nvnp_nvnCommandBufferSetRenderEnableConditional, cmd, 2, 0x1000),
                 "SetRenderEnableConditional: unknown mode 2");
}

// ---- counter reports at the submit -------------------------------------------------------
// The report mode is decided once per process, so each mode runs in a process
// of its own (the threadsafe death-test style re-runs only this test there).
uint64_t g_fence;
// The fence value rises with each submission, so no two submissions share one. As it writes no
// memory, any change in the report slots comes from the submit path itself.
uint64_t quiet_submit(const uint64_t*, int) { return ++g_fence; }  // a back end that writes nothing

// Adds report slots and a silent back end to the fixture. run() does the work of one mode inside a
// child process and hands its verdict back as text.
struct Reports : Args {
    GfxBackend fake{};
    // Slots lie 32 bytes apart in the second page of the pool's memory. Slot 0 is for the
    // samples-passed report and slots 1 to 3 for the others.
    NVNcounterData* slot(int i) { return (NVNcounterData*)(mem + 4096 + 32 * i); }
    // Records two reports more than asked for: one of samples passed, and one to an address in the
    // GPU window, which has no slot in mem to check. The counted reports come last, in slot order,
    // so their stamps can be compared in sequence.
    uint64_t report_recording(int nreports)
    {
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        call(nvnp_nvnCommandBufferReportCounter, cmd, 1, (uint64_t)(uintptr_t)slot(0));  // samples passed
        call(nvnp_nvnCommandBufferReportCounter, cmd, 2, NVN_GPU_WINDOW_LO + 0x40);
        for (int i = 0; i < nreports; i++)
            call(nvnp_nvnCommandBufferReportCounter, cmd, 2, (uint64_t)(uintptr_t)slot(1 + i));
        return call(nvnp_nvnCommandBufferEndRecording, cmd);
    }
    void submit(uint64_t h, uint8_t* queue) { call(nvnp_nvnQueueSubmitCommands, queue, 1, &h); }

    // Runs the checks of one mode; "" when they all hold.
    std::string run(const char* setting, int mode)
    {
        // The setting has to be in place before the first call of nvn_report_at_submit, which
        // fixes the mode for the process. Unsetting it matters as well, since the child inherits
        // the environment of whoever started the tests.
        if (setting)
            setenv("QELT_REPORT_AT_SUBMIT", setting, 1);
        else
            unsetenv("QELT_REPORT_AT_SUBMIT");
        if (nvn_report_at_submit() != mode)
            return "mode " + std::to_string(nvn_report_at_submit()) + " instead of " + std::to_string(mode);
        // Starts from the null back end so that the other entries stay usable, then replaces the
        // submit. It is installed before the queue is initialised and the first submission made.
        fake = gfx_null_backend;
        fake.submit = quiet_submit;
        fake.submit_held = nullptr;
        gfx_backend_test_set(&fake);
        alignas(16) uint8_t queue[64] = {}, qb[64] = {};
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        call(nvnp_nvnQueueInitialize, queue, qb);
        // A fill that is neither zero nor a likely stamp tells an untouched slot from one that was
        // written, which matters because a written report has a counter of 0.
        memset(mem + 4096, 0xEE, 512);
        const uint64_t h = report_recording(3);
        // The ticks around the submit bound the stamps. The recording was finished before t0, so a
        // stamp taken while recording would be too early and fail.
        const uint64_t t0 = rt_ticks();
        submit(h, queue);
        const uint64_t t1 = rt_ticks();
        std::string bad;
        // Collects the complaints instead of using GoogleTest's checks: this runs in a child,
        // whose result reaches the parent only through its exit code and stderr. Going on after a
        // failure lets one run show all of them.
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok)
                bad += what + "; ";
        };
        // The recording holds five reports; one of them counts as samples passed.
        expect(nvn_sub_reports == 4 && nvn_sub_sp_reports == 1,
               "counted " + std::to_string(nvn_sub_reports) + "/" + std::to_string(nvn_sub_sp_reports));
        // Holds in all three modes, so it is checked before they part.
        expect(slot(0)->counter == 0xEEEEEEEEEEEEEEEEull, "a samples-passed report was written at the submit");
        if (mode == 0) {
            for (int i = 1; i <= 3; i++)
                expect(slot(i)->counter == 0xEEEEEEEEEEEEEEEEull && slot(i)->timestamp == 0xEEEEEEEEEEEEEEEEull,
                       "report " + std::to_string(i) + " written in mode 0");
            return bad;
        }
        // Modes 1 and 2 both write the counter word; they differ only in how the stamps after the
        // first are made.
        for (int i = 1; i <= 3; i++)
            expect(slot(i)->counter == 0, "report " + std::to_string(i) + " counter word not 0");
        // Copied out because the later submissions overwrite the same slots.
        const uint64_t s1 = slot(1)->timestamp, s2 = slot(2)->timestamp, s3 = slot(3)->timestamp;
        expect(s1 >= t0 && s1 <= t1, "first stamp " + std::to_string(s1) + " is not the counter");
        if (mode == 1) {
            // Only the order is required, as two reports may be written within one tick.
            expect(s2 >= s1 && s3 >= s2 && s3 <= t1, "mode 1 stamps do not follow the counter");
            return bad;
        }
        // Paced: close reports rise by 31 ticks, across submissions too.
        expect(s2 == s1 + 31 && s3 == s2 + 31,
               "paced stamps " + std::to_string(s1) + " " + std::to_string(s2) + " " + std::to_string(s3));
        // If the first submit stamped 1000, 1031 and 1062, this one must begin at 1093, however
        // few ticks really passed. The samples-passed and window reports come before slot 1 in the
        // recording, so this also shows that they use up no step of 31.
        submit(h, queue);
        expect(slot(1)->timestamp == s3 + 31, "the next submit's stamp does not follow on by 31");
        // After 250,000 ticks (8 ms) without a report the counter is taken again.
        usleep(20000);
        // Read after the sleep, so a stamp that merely went on by 31 from the last one would lie
        // before t2 and fail.
        const uint64_t t2 = rt_ticks();
        submit(h, queue);
        const uint64_t t3 = rt_ticks();
        expect(slot(1)->timestamp >= t2 && slot(1)->timestamp <= t3, "after a pause the stamp is not the counter");
        expect(slot(2)->timestamp == slot(1)->timestamp + 31, "pacing does not restart from the new stamp");
        return bad;
    }
};

using ReportsDeathTest = Reports;
TEST_F(ReportsDeathTest, ReportsAreWrittenAtTheSubmitAsTheModeSays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* setting;
        int mode;
    };
    // Unset and "1" must give the same mode, which makes 1 the default.
    for (Case k : {Case{nullptr, 1}, Case{"1", 1}, Case{"0", 0}, Case{"2", 2}}) {
        // The child leaves through _exit, which skips destructors and TearDown and does not flush
        // stdio, so the verdict is flushed by hand first. A failed run prints its complaints in
        // place of "reports ok", and GoogleTest shows them in the parent's message.
        EXPECT_EXIT(
            {
                std::string r = run(k.setting, k.mode);
                fprintf(stderr, "%s\n", r.empty() ? "reports ok" : r.c_str());
                fflush(stderr);
                _exit(r.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "reports ok")
            << "QELT_REPORT_AT_SUBMIT=" << (k.setting ? k.setting : "(unset)");
    }
}

}  // namespace
