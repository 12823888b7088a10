// Kept descriptors (QELT_BIND_XF) and the segment rules, without a device:
// what "use" may still hand out once a handle it names may be gone, what
// "check" counts, which ops a segment holds and what its key sees.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"

namespace {

// A texture record laid out by the NVN rules (registration only reads its
// description; no image is made without a device).
tex_t texture(uint64_t addr, int format)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = format;
    t.d.width = 16;
    t.d.height = 16;
    t.d.depth = 1;
    t.d.levels = 1;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

// A graphics pipeline that samples texture slot 0 of the fragment stage and
// reads uniform bank 3 of the vertex stage.
struct OnePipe {
    GfxShaderRes tex_res{}, ubo_res{};
    VkPipeBinding b[2]{};
    VkPipeInfo info{};
    OnePipe()
    {
        tex_res.slot = 0;
        tex_res.samp_slot = -1;
        tex_res.cbuf_slot = -1;
        ubo_res.slot = 3;
        ubo_res.samp_slot = -1;
        ubo_res.cbuf_slot = -1;
        b[0] = VkPipeBinding{0, 0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT,
                             &ubo_res, 0, 0};
        b[1] = VkPipeBinding{1, 4, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                             &tex_res, 0, 0};
        info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
        info.n_bindings = 2;
        info.bindings = b;
        info.n_sets = 1;
    }
};

VkDescSlot slot_of(uint64_t a, uint64_t b, uint64_t c)
{
    VkDescSlot s;
    s.w[0] = a;
    s.w[1] = b;
    s.w[2] = c;
    return s;
}

struct KeptDescriptors : ::testing::Test {
    VkExec ex{};
    OnePipe pipe;
    tex_t t5 = texture(0x40000000, 109), t5b = texture(0x40100000, 109);
    void SetUp() override
    {
        x_cur = &ex;
        ex.tex[1][0] = 5;   // the fragment stage's slot 0 holds texture 5
        vk_texture_register(5, &t5, nullptr);
    }
    void TearDown() override
    {
        x_cur = nullptr;
        unsetenv("QELT_BIND_XF");
        xb_test_reset();
    }
    static void mode(const char* v)
    {
        setenv("QELT_BIND_XF", v, 1);
        xb_test_reset();
    }
};

// "use" binds what it returns without resolving anything: an entry whose
// view, sampler or texture may have gone since it was kept must not come
// back, while an unchanged one must.
TEST_F(KeptDescriptors, UseReturnsOnlyDescriptorsWhoseObjectsStillLive)
{
    struct Case {
        const char* what;
        void (*change)(KeptDescriptors* f);
        bool found;
    };
    const Case cases[] = {
        {"nothing changed", nullptr, true},
        {"a handle the draw cache saw was destroyed",
         [](KeptDescriptors*) { vk_destroy_gen.fetch_add(1, std::memory_order_acq_rel); }, false},
        {"the texture slot was registered with another texture",
         [](KeptDescriptors* f) { vk_texture_register(5, &f->t5b, nullptr); }, false},
        {"the slot the set read was registered again with the same texture",
         [](KeptDescriptors* f) { vk_texture_register(5, &f->t5, nullptr); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = capture_stderr([&] {
            mode("use");
            xb_mode();
        });
        EXPECT_NE(log.find("vk_exec: graphics descriptors kept across frames, taken without resolving on a hit "
                           "(QELT_BIND_XF, a measurement)"),
                  std::string::npos)
            << log;
        vk_texture_register(5, &t5, nullptr);
        VkDescSlot d[2] = {slot_of(0x11, 0x100, 64), slot_of(0x22, 0x33, 5)};
        uint8_t keep[2] = {0, 1};
        xb_put(0x1235, &pipe.info, d, 2, keep, nullptr);
        if (c.change)
            c.change(this);
        const VkDescSlot* got = xb_get(0x1235, &pipe.info, 2);
        if (!c.found) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(memcmp(got, d, sizeof d), 0);
    }
}

TEST_F(KeptDescriptors, FoundOnlyForTheSameKeyPipelineAndCount)
{
    mode("use");
    OnePipe other;
    VkDescSlot d[2] = {slot_of(1, 2, 3), slot_of(4, 5, 6)};
    xb_put(0x40001, &pipe.info, d, 2, nullptr, nullptr);
    EXPECT_NE(xb_get(0x40001, &pipe.info, 2), nullptr);
    EXPECT_EQ(xb_get(0x40001, &other.info, 2), nullptr) << "another pipeline";
    EXPECT_EQ(xb_get(0x40001, &pipe.info, 1), nullptr) << "another count";
    EXPECT_EQ(xb_get(0x48001, &pipe.info, 2), nullptr) << "another key in the same entry";
    // A new build under the key takes the entry over, with its own count.
    VkDescSlot e[3] = {slot_of(7, 8, 9), slot_of(1, 1, 1), slot_of(2, 2, 2)};
    xb_put(0x48001, &pipe.info, e, 3, nullptr, nullptr);
    const VkDescSlot* got = xb_get(0x48001, &pipe.info, 3);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got, e, sizeof e), 0);
    EXPECT_EQ(xb_get(0x40001, &pipe.info, 2), nullptr);
}

// "check" builds every set and compares the kept one: only the descriptors
// the build marks as keepable count, and the kept set is handed out even
// after a destruction (it is compared, never bound).
TEST_F(KeptDescriptors, CheckComparesTheMarkedDescriptorsOfEachBuild)
{
    mode("check");
    VkDescSlot kept[2] = {slot_of(0x11, 0x100, 64), slot_of(0x22, 0x33, 5)};
    xb_put(0x77, &pipe.info, kept, 2, nullptr, nullptr);
    vk_destroy_gen.fetch_add(1, std::memory_order_acq_rel);
    const VkDescSlot* had = xb_get(0x77, &pipe.info, 2);
    ASSERT_NE(had, nullptr);
    std::vector<VkDescSlot> had_copy(had, had + 2);
    struct Case {
        const char* what;
        VkDescSlot d[2];
        uint8_t keep[2];
        int equal, diff;
    };
    const Case cases[] = {
        {"same descriptors", {kept[0], kept[1]}, {1, 1}, 1, 0},
        {"an unmarked descriptor differs", {slot_of(0x99, 0x100, 64), kept[1]}, {0, 1}, 1, 0},
        {"a marked descriptor differs", {kept[0], slot_of(0x22, 0x34, 5)}, {0, 1}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t h0, e0, d0, n0, h1, e1, d1, n1;
        xb_counts(&h0, &e0, &d0, &n0);
        xb_put(0x77, &pipe.info, c.d, 2, c.keep, had_copy.data());
        xb_counts(&h1, &e1, &d1, &n1);
        EXPECT_EQ(e1 - e0, (uint64_t)c.equal);
        EXPECT_EQ(d1 - d0, (uint64_t)c.diff);
        xb_put(0x77, &pipe.info, kept, 2, nullptr, nullptr);
    }
}

TEST(KeptDescriptorsMode, AnythingButCheckOrUseIsOff)
{
    for (const char* v : {"", "1", "on", "Use"}) {
        SCOPED_TRACE(v);
        setenv("QELT_BIND_XF", v, 1);
        xb_test_reset();
        EXPECT_EQ(xb_mode(), 0);
        OnePipe p;
        VkDescSlot d[1] = {slot_of(1, 2, 3)};
        xb_put(9, &p.info, d, 1, nullptr, nullptr);
        EXPECT_EQ(xb_get(9, &p.info, 1), nullptr);
    }
    unsetenv("QELT_BIND_XF");
    xb_test_reset();
}

// ---- Segments ---------------------------------------------------------------------------------
// An op record: header and payload bytes.
struct Op {
    std::vector<uint8_t> bytes;
    Op(uint32_t op, std::vector<uint8_t> payload)
    {
        op_hdr h{op, (uint32_t)(sizeof(op_hdr) + payload.size())};
        bytes.resize(sizeof h);
        memcpy(bytes.data(), &h, sizeof h);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    const op_hdr* hdr() const { return (const op_hdr*)bytes.data(); }
};

std::vector<uint8_t> payload_of(uint32_t slot, uint64_t value, size_t size = 24)
{
    std::vector<uint8_t> p(size, 0);
    memcpy(p.data(), &slot, 4);
    memcpy(p.data() + 4, &slot, 4);
    if (size >= 20)
        memcpy(p.data() + 12, &value, 8);
    return p;
}

TEST(SegmentRules, OnlyStateBindingAndDrawOpsJoinASegment)
{
    const uint32_t in[] = {OP_VIEWPORTS,  OP_SCISSOR,     OP_DEPTH_RANGE,   OP_BIND_PROGRAM,  OP_BIND_STATE,
                           OP_BIND_VATTR, OP_BIND_VSTREAM, OP_BIND_VBUF,    OP_BIND_UBO,      OP_BIND_SSBO,
                           OP_BIND_TEX,   OP_BIND_SAMP,   OP_STENCIL,       OP_POLY_OFFSET,   OP_DRAW,
                           OP_DRAW_IDX,   OP_SET_TEX_POOL, OP_SET_SAMP_POOL, OP_COPY_STRIDE, OP_BLEND_COLOR,
                           OP_DEPTH_CLAMP, OP_RASTER_DISCARD, OP_PRIM_RESTART, OP_ALPHA_REF, OP_PUSH_CONST};
    for (uint32_t op = 0; op < 64; op++) {
        bool want = false;
        for (uint32_t w : in)
            want |= w == op;
        EXPECT_EQ(vk_exec_seg_op(op), want ? 1 : 0) << "op " << op;
    }
}

// The key covers the shapes of the run (which slots are bound, the draws'
// parameters, the state at its start), not the addresses, handles and
// values that change every frame.
TEST(SegmentRules, KeyFollowsSlotsAndStateNotAddressesOrHandles)
{
    VkExec ex{};
    ex.pass_w = ex.pass_h = 64;
    std::vector<uint8_t> draw(20, 0);
    draw[8] = 3;   // three vertices
    auto key = [&](const VkExec& e, uint32_t ubo_slot, uint64_t ubo_addr, uint32_t tex_slot, uint64_t handle,
                   uint8_t vertices) {
        std::vector<uint8_t> d = draw;
        d[8] = vertices;
        Op a(OP_BIND_UBO, payload_of(ubo_slot, ubo_addr)), b(OP_BIND_TEX, payload_of(tex_slot, handle)),
            c(OP_DRAW, d);
        const op_hdr* ops[] = {a.hdr(), b.hdr(), c.hdr()};
        return vk_exec_seg_key(&e, ops, 3);
    };
    uint64_t k = key(ex, 3, 0x10000, 0, 0x5, 3);
    EXPECT_EQ(key(ex, 3, 0x90000, 0, 0x5, 3), k) << "another uniform address";
    EXPECT_EQ(key(ex, 3, 0x10000, 0, 0x77, 3), k) << "another texture handle";
    EXPECT_NE(key(ex, 4, 0x10000, 0, 0x5, 3), k) << "another uniform slot";
    EXPECT_NE(key(ex, 3, 0x10000, 1, 0x5, 3), k) << "another texture slot";
    EXPECT_NE(key(ex, 3, 0x10000, 0, 0x5, 6), k) << "another vertex count";
    VkExec moved = ex;
    moved.vp[0][2] = 32.0f;
    EXPECT_NE(key(moved, 3, 0x10000, 0, 0x5, 3), k) << "another viewport";
    VkExec other_pass = ex;
    other_pass.pass_w = 128;
    EXPECT_NE(key(other_pass, 3, 0x10000, 0, 0x5, 3), k) << "another pass size";
    VkExec off = ex;
    off.render_disabled = 1;
    EXPECT_NE(key(off, 3, 0x10000, 0, 0x5, 3), k) << "rendering disabled";
    // The binding records of the context are not part of it either.
    VkExec bound = ex;
    bound.ubo[0][0].addr = 0x1234;
    bound.tex[1][0] = 99;
    EXPECT_EQ(key(bound, 3, 0x10000, 0, 0x5, 3), k);
}

// The run a segment attempt takes from a candidate draw: written as a string,
// 'A' an anchor draw, 'd' a draw that is no anchor, 'b' a binding op, 'x' an
// op no segment holds (a clear).
struct SegRun {
    std::vector<Op> ops;
    explicit SegRun(const char* shape)
    {
        uint32_t anchor = 0, plain = 0;
        for (const char* c = shape; *c; c++) {
            if (*c == 'b') {
                ops.emplace_back(OP_BIND_UBO, payload_of(3, 0x1000));
            } else if (*c == 'x') {
                ops.emplace_back(OP_CLEAR_COLOR, payload_of(0, 0));
            } else {
                // Draws of distinct payloads, picked by whether they anchor.
                for (;;) {
                    uint32_t& n = *c == 'A' ? anchor : plain;
                    Op d(OP_DRAW, payload_of(n++, 0x5000, 20));
                    if (seg_anchor(d.hdr()) == (*c == 'A')) {
                        ops.push_back(d);
                        break;
                    }
                }
            }
        }
    }
    std::pair<int, int> collect(int limit = 1000) const
    {
        std::vector<const op_hdr*> h;
        for (const Op& o : ops)
            h.push_back(o.hdr());
        int nops = -1, nd = -1;
        vk_exec_seg_collect(h.data(), limit < (int)h.size() ? limit : (int)h.size(), &nops, &nd);
        return {nops, nd};
    }
};

TEST(SegmentRules, RunsEndAtTheNextAnchorTheSixteenthDrawOrAForeignOp)
{
    struct Case {
        const char* shape;
        int nops, ndraws;
    } cases[] = {
        {"AbdbdbdbdbA", 9, 5},                // ends before the next anchor, the binding op before it left out
        {"AbdbdbAbd", 5, 3},                  // 3 draws between anchors (the finder then makes no attempt)
        {"AAdd", 4, 4},                       // an anchor right after the first draw does not end it
        {"AdAdd", 2, 2},                      // with 2 draws collected it does
        {"Adddddddddddddddddddd", 16, 16},    // cut after the 16th draw
        {"Adbdbdxdd", 6, 4},                  // a foreign op ends the run
        {"Adddbbb", 4, 4},                    // binding ops after the last draw are not taken
    };
    for (const Case& c : cases) {
        auto [nops, nd] = SegRun(c.shape).collect();
        EXPECT_EQ(nops, c.nops) << c.shape;
        EXPECT_EQ(nd, c.ndraws) << c.shape;
    }
    // The chunk's end bounds the run.
    auto [nops, nd] = SegRun("Adddddd").collect(5);
    EXPECT_EQ(nops, 5);
    EXPECT_EQ(nd, 5);
}

TEST(SegmentRules, AnOpWithoutPayloadIsNoAnchor)
{
    Op bare(OP_DRAW, {});
    EXPECT_EQ(seg_anchor(bare.hdr()), 0);
    // About one payload in eight is an anchor: over many distinct draws
    // there are some of each.
    int anchors = 0;
    for (uint32_t i = 0; i < 256; i++) {
        Op d(OP_DRAW, payload_of(i, i, 20));
        anchors += seg_anchor(d.hdr());
    }
    EXPECT_GT(anchors, 0);
    EXPECT_LT(anchors, 256);
}

// Segments replay through the bindless rows: without them the mode stays
// off and says so (the capture hooks are then no-ops).
TEST(SegmentMode, NeedsBindless)
{
    std::string log;
    int r = run_child(
        [] {
            setenv("QELT_SEG", "1", 1);
            unsetenv("QELT_BINDLESS");
            vk_exec_knobs_read();   // the parent's record came with the fork
            return vk_exec_seg_mode();
        },
        &log);
    EXPECT_EQ(r, 0);
    EXPECT_NE(log.find("vk: QELT_SEG needs QELT_BINDLESS=1: off"), std::string::npos) << log;
    r = run_child(
        [] {
            setenv("QELT_SEG", "yes", 1);
            vk_exec_knobs_read();
            return vk_exec_seg_mode();
        },
        &log);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(log.find("vk: QELT_SEG"), std::string::npos) << log;   // the settings block names it
}

}  // namespace
