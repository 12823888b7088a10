// The binding ops over a replay context: what each op writes (and nothing
// else: the whole context is compared), the ranges it ignores and which ops
// move the binding generation. Then the index lists built on the CPU and the
// primitive-restart rule.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// Owns one context whose bytes all start as 0x5a. Two fresh ones are therefore identical, padding
// included, which is what allows a plain memcmp() of the whole struct.
struct Ctx {
    std::unique_ptr<VkExec> ex{new VkExec{}};
    Ctx()
    {
        // Non-zero bytes everywhere, so that a clear or a stray write shows.
        memset(ex.get(), 0x5a, sizeof(VkExec));
    }
};

// Shared by all cases and overwritten from the start by each. It must hold the largest op, the one
// with 33 handles and so 264 bytes of them.
alignas(8) uint8_t stream_buf[4096];

// The thread's binding generation.
uint64_t gen() { return bind_gen; }

// One row of the table: the op goes through the code under test, expect changes a second context
// by hand, and the two are then compared byte for byte. An empty expect says that the op must be
// ignored.
struct BindCase {
    const char* what;
    std::function<void(VkOpStream&)> op;      // writes one op
    std::function<void(VkExec&)> expect;      // the same effect, by hand
    int gen;                                  // bind_gen steps
    // Kept apart from gen because the new serial cannot be predicted; the test checks that it
    // changed and then takes it over into the expected context.
    int vin = 0;                              // gives the context a new vertex-input serial
};

template <class P>
P* put_var(VkOpStream& s, uint32_t op, size_t tail)
{
    // The size covers the fixed part and the tail of array entries, which the caller gives in
    // bytes.
    return (P*)s.put(op, nvn_op_size(sizeof(P) + tail));
}

// A step of the texture serial as the texture-state ops leave it: the
// serial in the high word of its entry, what changed in the low one.
void tex_step(VkExec& e, uint32_t what)
{
    e.tex_serial++;
    e.tex_steps[e.tex_serial % 8] = (uint64_t)e.tex_serial << 32 | what;
}

p_bind_handles* put_handles(VkOpStream& s, uint32_t op, int stage, int first, int n)
{
    // A count of zero or less gets no tail; without the test a negative n would turn into a huge
    // size_t.
    auto* p = put_var<p_bind_handles>(s, op, 8 * (size_t)(n > 0 ? n : 0));
    p->stage = stage;
    p->first = first;
    p->n = n;
    // The handles differ from one another, so a copy that is shifted by a slot shows in the
    // comparison.
    for (int i = 0; i < n; i++)
        p->h[i] = 0x1000 + (uint64_t)i;
    return p;
}

const std::vector<BindCase>& bind_cases()
{
    static const std::vector<BindCase> cases = {
        {"BIND_PROGRAM",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_program>(OP_BIND_PROGRAM);
             p->prog = (const void*)0x1234;
             p->stages = 0x11;
         },
         [](VkExec& e) {
             e.prog = (const prog_t*)0x1234;
             e.prog_stages = 0x11;
         },
         1},
        {"BIND_STATE blend lands in its target's slot",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_state>(OP_BIND_STATE);
             p->kind = 0;
             uint64_t b = 0x481040410ull | 3;
             memcpy(p->bytes, &b, 8);
             memset(p->bytes + 8, 0xee, 16);
         },
         [](VkExec& e) { e.pipe.blend[3] = 0x481040410ull | 3; }, 0},
        {"BIND_STATE multisample writes its 10 bytes only",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_state>(OP_BIND_STATE);
             p->kind = 3;
             for (int i = 0; i < 24; i++)
                 p->bytes[i] = (uint8_t)(i + 1);
         },
         [](VkExec& e) {
             uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
             memcpy(&e.pipe.ms, b, 10);
         },
         0},
        {"BIND_STATE depth-stencil",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_state>(OP_BIND_STATE);
             p->kind = 5;
             uint64_t v = 0x88888c40aull;
             memcpy(p->bytes, &v, 8);
             memset(p->bytes + 8, 0xee, 16);
         },
         [](VkExec& e) { e.pipe.ds = 0x88888c40aull; }, 0},
        {"BIND_STATE point size",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_state>(OP_BIND_STATE);
             p->kind = 6;
             float f = 3.5f;
             memcpy(p->bytes, &f, 4);
             memset(p->bytes + 4, 0xee, 20);
         },
         [](VkExec& e) { e.point_size = 3.5f; }, 0},
        {"BIND_STATE of an unknown kind changes nothing",
         [](VkOpStream& s) {
             auto* p = s.put<p_bind_state>(OP_BIND_STATE);
             p->kind = 9;
             memset(p->bytes, 0xee, 24);
         },
         [](VkExec&) {}, 0},
        {"BIND_VATTR replaces the whole attribute set",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vattr>(s, OP_BIND_VATTR, 12);
             p->first = 2;
             p->n = 3;
             p->a[0] = 0xa0;
             p->a[1] = 0xa1;
             p->a[2] = 0xa2;
         },
         [](VkExec& e) {
             memset(e.pipe.vattr, 0, sizeof e.pipe.vattr);
             e.pipe.vattr[2] = 0xa0;
             e.pipe.vattr[3] = 0xa1;
             e.pipe.vattr[4] = 0xa2;
         },
         0, 1},
        {"BIND_VATTR past entry 15 is ignored",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vattr>(s, OP_BIND_VATTR, 12);
             p->first = 14;
             p->n = 3;
         },
         [](VkExec&) {}, 0, 1},
        {"BIND_VSTREAM replaces the whole stream set",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vstream>(s, OP_BIND_VSTREAM, 8);
             p->first = 15;
             p->n = 1;
             p->s[0] = vs_st{32, 1};
         },
         [](VkExec& e) {
             memset(e.pipe.vstream, 0, sizeof e.pipe.vstream);
             e.pipe.vstream[15] = vs_st{32, 1};
         },
         0, 1},
        {"BIND_VBUF keeps the other buffers",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vbuf>(s, OP_BIND_VBUF, 32);
             p->first = 1;
             p->n = 2;
             p->b[0] = {0x100, 16};
             p->b[1] = {0x200, 32};
         },
         [](VkExec& e) {
             e.vbuf[1] = {0x100, 16};
             e.vbuf[2] = {0x200, 32};
         },
         0, 1},
        {"BIND_VBUF with a negative first is ignored",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vbuf>(s, OP_BIND_VBUF, 16);
             p->first = -1;
             p->n = 1;
         },
         [](VkExec&) {}, 0, 1},
        {"BIND_UBO at the last slot of the last stage",
         [](VkOpStream& s) { *s.put<p_bind_buf>(OP_BIND_UBO) = p_bind_buf{7, 17, 0x4000, 256}; },
         [](VkExec& e) { e.ubo[7][17] = p_bind_buf{7, 17, 0x4000, 256}; }, 1},
        {"BIND_UBO past the slots is ignored but still a binding",
         [](VkOpStream& s) { *s.put<p_bind_buf>(OP_BIND_UBO) = p_bind_buf{0, 18, 0x4000, 256}; },
         [](VkExec&) {}, 1},
        {"BIND_UBO of a negative stage is ignored but still a binding",
         [](VkOpStream& s) { *s.put<p_bind_buf>(OP_BIND_UBO) = p_bind_buf{-1, 0, 0x4000, 256}; },
         [](VkExec&) {}, 1},
        {"BIND_SSBO of stage 8 is ignored",
         [](VkOpStream& s) { *s.put<p_bind_buf>(OP_BIND_SSBO) = p_bind_buf{8, 0, 0x4000, 256}; },
         [](VkExec&) {}, 1},
        {"BIND_SSBO at slot 15",
         [](VkOpStream& s) { *s.put<p_bind_buf>(OP_BIND_SSBO) = p_bind_buf{5, 15, 0x8000, 64}; },
         [](VkExec& e) { e.ssbo[5][15] = p_bind_buf{5, 15, 0x8000, 64}; }, 1},
        {"BIND_TEX up to the last slot",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 4, 144, 16); },
         [](VkExec& e) {
             for (int i = 0; i < 16; i++)
                 e.tex[4][144 + i] = 0x1000 + (uint64_t)i;
             tex_step(e, 0x49010);   // stage 4, slots 144 (0x90) on, 16 of them
         },
         1},
        {"BIND_TEX of one handle at the last slot of the last stage",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 7, 159, 1); },
         [](VkExec& e) {
             e.tex[7][159] = 0x1000;
             tex_step(e, 0x79f01);   // stage 7, slot 159 (0x9f), one
         },
         1},
        {"BIND_TEX of one handle past the last slot is ignored, the serial still moves",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 7, 160, 1); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_TEX of one handle of stage 8 is ignored, the serial still moves",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 8, 0, 1); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_TEX of one handle at a negative slot is ignored, the serial still moves",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 0, -1, 1); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_TEX past the last slot is ignored, the serial still moves",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 0, 150, 16); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_TEX of more than 32 handles is ignored",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 0, 0, 33); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_SAMP leaves the texture serial",
         [](VkOpStream& s) { put_handles(s, OP_BIND_SAMP, 1, 120, 8); },
         [](VkExec& e) {
             for (int i = 0; i < 8; i++)
                 e.samp[1][120 + i] = 0x1000 + (uint64_t)i;
         },
         0},
        {"BIND_SAMP past 128 is ignored",
         [](VkOpStream& s) { put_handles(s, OP_BIND_SAMP, 1, 121, 8); },
         [](VkExec&) {}, 0},
        {"BIND_IMG",
         [](VkOpStream& s) { put_handles(s, OP_BIND_IMG, 5, 30, 2); },
         [](VkExec& e) {
             e.img[5][30] = 0x1000;
             e.img[5][31] = 0x1001;
             tex_step(e, 0);   // no texture handle
         },
         1},
        {"BIND_IMG past 32 is ignored, the serial still moves",
         [](VkOpStream& s) { put_handles(s, OP_BIND_IMG, 5, 31, 2); },
         [](VkExec& e) { tex_step(e, 0); }, 1},
        {"PUSH_CONST of a graphics stage lands in every bank but compute's",
         [](VkOpStream& s) {
             auto* p = put_var<p_push_const>(s, OP_PUSH_CONST, 8);
             *p = p_push_const{0, 248, 8, 0};
             memcpy(p->data, "ABCDEFGH", 8);
         },
         [](VkExec& e) {
             for (int st = 0; st < 8; st++)
                 if (st != 5)
                     memcpy(&e.c24[st][248], "ABCDEFGH", 8);
         },
         1},
        {"PUSH_CONST of compute lands in compute's bank only",
         [](VkOpStream& s) {
             auto* p = put_var<p_push_const>(s, OP_PUSH_CONST, 4);
             *p = p_push_const{5, 0, 4, 0};
             memcpy(p->data, "WXYZ", 4);
         },
         [](VkExec& e) { memcpy(&e.c24[5][0], "WXYZ", 4); }, 1},
        {"PUSH_CONST whose end overflows is ignored",
         [](VkOpStream& s) {
             auto* p = put_var<p_push_const>(s, OP_PUSH_CONST, 8);
             *p = p_push_const{0, 0x7ffffff8, 16, 0};
         },
         [](VkExec&) {}, 1},
        {"BIND_TEX whose end overflows is ignored",
         [](VkOpStream& s) { put_handles(s, OP_BIND_TEX, 0, 0x7fffffff, 1); },
         [](VkExec& e) { tex_step(e, VK_EXEC_TEX_ANY); }, 1},
        {"BIND_VBUF whose end overflows is ignored",
         [](VkOpStream& s) {
             auto* p = put_var<p_bind_vbuf>(s, OP_BIND_VBUF, 16);
             p->first = 0x7fffffff;
             p->n = 1;
         },
         [](VkExec&) {}, 0, 1},
        {"PUSH_CONST past byte 256 is ignored",
         [](VkOpStream& s) {
             auto* p = put_var<p_push_const>(s, OP_PUSH_CONST, 8);
             *p = p_push_const{0, 250, 8, 0};
         },
         [](VkExec&) {}, 1},
    };
    return cases;
}

TEST(OpsBind, EachBindingOpWritesWhatItShouldAndNothingElse)
{
    for (const BindCase& c : bind_cases()) {
        SCOPED_TRACE(c.what);
        Ctx got, want;
        VkOpStream s(stream_buf, sizeof stream_buf);
        c.op(s);
        c.expect(*want.ex);
        const op_hdr* h = (const op_hdr*)stream_buf;
        uint64_t gen0 = gen();
        const uint64_t serial0 = want.ex->vin_serial;
        const uint64_t state0 = want.ex->state_serial;
        // An op that writes the pipeline state or the program gives a state
        // serial not seen before (the draw's key is made again); an ignored
        // vertex-input op may too; any other keeps it (or every draw after a
        // binding would make its key again).
        Ctx before;
        const bool writes = memcmp(&want.ex->pipe, &before.ex->pipe, sizeof(VkPipeState)) != 0 ||
                            want.ex->prog != before.ex->prog || want.ex->prog_stages != before.ex->prog_stages;
        vk_exec_op_draw(got.ex.get(), h->op, h + 1);
        EXPECT_EQ(gen() - gen0, (uint64_t)c.gen);
        // A vertex-input op gives a serial not seen before; any other keeps it.
        auto serial = [&](const Ctx& x) {
            if (writes) {
                EXPECT_NE(x.ex->state_serial, state0) << "the pipeline state changed under the same serial";
                EXPECT_NE(x.ex->state_serial, 0u);
            } else if (!c.vin) {
                EXPECT_EQ(x.ex->state_serial, state0);
            }
            want.ex->state_serial = x.ex->state_serial;
            if (!c.vin) {
                EXPECT_EQ(x.ex->vin_serial, serial0);
                return;
            }
            EXPECT_NE(x.ex->vin_serial, serial0);
            EXPECT_NE(x.ex->vin_serial, 0u);
            want.ex->vin_serial = x.ex->vin_serial;
        };
        serial(got);
        EXPECT_EQ(memcmp(got.ex.get(), want.ex.get(), sizeof(VkExec)), 0);
        // The plain form applies the same and never moves the generation.
        Ctx plain;
        gen0 = gen();
        EXPECT_EQ(vk_exec_bind_state(plain.ex.get(), h->op, h + 1), 1);
        EXPECT_EQ(gen(), gen0);
        serial(plain);
        if (c.vin)
            EXPECT_NE(plain.ex->vin_serial, got.ex->vin_serial) << "a serial handed out twice";
        if (writes)
            EXPECT_NE(plain.ex->state_serial, got.ex->state_serial) << "a state serial handed out twice";
        EXPECT_EQ(memcmp(plain.ex.get(), want.ex.get(), sizeof(VkExec)), 0);
    }
}

TEST(OpsBind, WorkOpsAreNotBindingOpsAndOtherOpsAreFatal)
{
    Ctx c;
    p_draw d{};
    EXPECT_EQ(vk_exec_bind_state(c.ex.get(), OP_DRAW, &d), 0);
    EXPECT_EQ(vk_exec_seg_bind(c.ex.get(), OP_UPDATE_UB, &d), 0);
    p_clear_color cc{};
    // The death test runs the call in a child process and matches its error output, so the fatal
    // exit does not end the test program.
    EXPECT_DEATH(vk_exec_op_draw(c.ex.get(), OP_CLEAR_COLOR, &cc), "vk: op CLEAR_COLOR is not a draw op");
}

// ---- Index lists built on the CPU -----------------------------------------------------------
TEST(OpsIndices, QuadsBecomeTwoTrianglesEachAndARemainderIsDropped)
{
    // A quad starting at v becomes v, v+1, v+2 and v, v+2, v+3. Six vertices from 10 on make one
    // quad, and the two left over are dropped; three vertices make none.
    struct Case {
        uint32_t first, count;
        std::vector<uint32_t> want;
    } cases[] = {
        {0, 4, {0, 1, 2, 0, 2, 3}},
        {10, 6, {10, 11, 12, 10, 12, 13}},
        {1, 8, {1, 2, 3, 1, 3, 4, 5, 6, 7, 5, 7, 8}},
        {0, 3, {}},
    };
    for (const Case& c : cases) {
        // Four marked entries follow the expected list, so one index too many shows, and the case
        // with an empty list still has an entry to check.
        std::vector<uint32_t> out(c.want.size() + 4, 0xdead);
        EXPECT_EQ(quad_indices(c.first, c.count, out.data()), c.want.size());
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + (long)c.want.size()), c.want);
        EXPECT_EQ(out[c.want.size()], 0xdeadu) << "nothing past the list";
    }
}

TEST(OpsIndices, LineLoopsCloseOnTheirFirstVertex)
{
    // A loop of n vertices needs n + 1 indices, the last repeating the first. With two vertices
    // this still closes, as 0, 1, 0.
    uint32_t out[8];
    ASSERT_EQ(loop_indices(7, 3, out), 4u);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{7, 8, 9, 7}));
    ASSERT_EQ(loop_indices(0, 2, out), 3u);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{0, 1, 0}));
}

TEST(OpsIndices, ByteIndicesWidenAnd255RestartsOnlyWithRestart)
{
    // 254 and 128 must come through unchanged: 254 is next to the restart value, and 128 has its
    // top bit set and would turn into 0xff80 if it were sign-extended.
    const uint8_t in[5] = {0, 1, 254, 255, 128};
    uint16_t out[5];
    widen_indices(in, 5, 1, out);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{0, 1, 254, 0xffff, 128}));
    // Without restart 255 is an ordinary vertex number and must not become 0xffff, the value that
    // restarts a 16-bit list.
    widen_indices(in, 5, 0, out);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{0, 1, 254, 255, 128}));
}

TEST(OpsIndices, RestartOnlyForStripsAndFansWithTheAllOnesIndex)
{
    // NVN primitives: 3 line strip, 4 triangles, 5 triangle strip, 6 fan, 11 line strip with adjacency.
    struct Case {
        // The index counts only when it is all ones for the index type: 0xff for itype 0, 0xffff
        // for 1 and 0xffffffff for 2. So 0xffff does not restart a strip with itype 0 or a fan
        // with itype 2.
        int enable;
        uint32_t index;
        int prim, itype, want;
    } cases[] = {
        {1, 0xffff, 5, 1, 1},     {1, 0xffff, 4, 1, 0},     {1, 0xfffe, 5, 1, 0},
        {0, 0xffff, 5, 1, 0},     {1, 0xff, 3, 0, 1},       {1, 0xffff, 3, 0, 0},
        {1, 0xffffffff, 6, 2, 1}, {1, 0xffff, 6, 2, 0},     {1, 0xffffffff, 11, 2, 1},
        {1, 0xffffffff, 0, 2, 0},
    };
    Ctx c;
    for (const Case& k : cases) {
        // Only this field changes between cases; the rest of the context keeps its 0x5a bytes.
        c.ex->prim_restart = p_prim_restart{k.enable, k.index};
        EXPECT_EQ(restart_for(c.ex.get(), k.prim, k.itype), k.want)
            << "enable " << k.enable << " index " << std::hex << k.index << std::dec << " prim " << k.prim
            << " itype " << k.itype;
    }
}

TEST(OpsIndices, TheGpuOnlyWindowHasNoCpuBytes)
{
    // The cases sit on the edges of the window, 0x8000000000 up to but not including 0x9000000000.
    // 16 bytes at 0x7ffffffff0 end right at its start and pass, while the same length 8 bytes
    // later reaches into it. Address 0 is refused as well, and so is a range whose end wraps round
    // to 4.
    struct Case {
        uint64_t addr, n;
        int want;
    } cases[] = {
        {0x1000, 16, 1},
        {0x7ffffffff0, 16, 1},
        {0x7ffffffff8, 16, 0},   // runs into the window
        {0x8000000000, 1, 0},
        {0x8fffffffff, 1, 0},
        {0x9000000000, 16, 1},
        {0, 4, 0},
        {~0ull - 3, 8, 0},       // wraps
    };
    for (const Case& k : cases)
        EXPECT_EQ(ops_cpu_bytes(k.addr, k.n), k.want) << std::hex << k.addr << " +" << k.n;
}

}  // namespace
