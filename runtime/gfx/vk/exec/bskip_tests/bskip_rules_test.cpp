// The descriptor build skip without a device: which bytes of the replay
// context a pipeline's build reads (its bound-slot list, checked against
// offsets worked out from the record), when those lists stop being usable,
// and a run of draws whose inputs change one at a time, each either skipped
// or built with the class of the first input that differed. The draws call
// the skip's two steps around a build that records nothing, as
// bind_resources does around its own.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"

namespace {

// A graphics pipeline of the bindings the test lists.
struct Pipe {
    std::vector<GfxShaderRes> res;
    std::vector<VkPipeBinding> b;
    VkPipeInfo info{};
    explicit Pipe(size_t cap = 256) { res.reserve(cap), b.reserve(cap); }
    // kind 0 bank / 1 storage / 2 texture / 3 image / 4 support; stage code 0 vertex, 4 fragment.
    GfxShaderRes& add(uint8_t kind, uint8_t stage, int slot, uint16_t count = 1)
    {
        GfxShaderRes r{};
        r.slot = (int16_t)slot;
        r.cbuf_slot = -1;
        r.samp_slot = -1;
        res.push_back(r);
        VkPipeBinding pb{};
        pb.binding = (uint16_t)b.size();
        pb.stage = stage;
        pb.kind = kind;
        pb.type = kind == 0 || kind == 4 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                  : kind == 1            ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                  : kind == 2            ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                         : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        pb.count = count;
        b.push_back(pb);
        return res.back();
    }
    const VkPipeInfo* get()
    {
        for (size_t i = 0; i < b.size(); i++)
            b[i].res = kinds_have_res(b[i].kind) ? &res[i] : nullptr;
        info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
        info.n_bindings = (uint32_t)b.size();
        info.bindings = b.data();
        info.n_sets = 1;
        return &info;
    }
    static bool kinds_have_res(uint8_t kind) { return kind != 4; }
};

constexpr size_t kUbo = offsetof(VkExec, ubo), kSsbo = offsetof(VkExec, ssbo), kTex = offsetof(VkExec, tex),
                 kSamp = offsetof(VkExec, samp), kImg = offsetof(VkExec, img), kC24 = offsetof(VkExec, c24);
constexpr size_t kRec = sizeof(p_bind_buf);

struct Rng {
    size_t off, len;
    int uniform;
    int bind = -1;       // the binding that reads it (-1: not checked)
};

void expect_ranges(const RsList* l, std::vector<Rng> want, const char* what)
{
    ASSERT_NE(l, nullptr) << what;
    ASSERT_EQ(l->n, want.size()) << what;
    size_t total = 0;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(l->r[i].off, want[i].off) << what << " range " << i;
        EXPECT_EQ(l->r[i].len, want[i].len) << what << " range " << i;
        EXPECT_EQ(l->r[i].uniform, (uint32_t)want[i].uniform) << what << " range " << i;
        if (want[i].bind >= 0)
            EXPECT_EQ(l->r[i].bind, (uint32_t)want[i].bind) << what << " range " << i;
        total += want[i].len;
    }
    EXPECT_EQ(l->bytes, total) << what;
}

struct BindSkip : ::testing::Test {
    VkExec* ex = nullptr;
    DrawB* B = nullptr;
    DrawRS* RS = nullptr;
    prog_t prog{};
    VkDescSlot d[8]{};
    int saved_on = 0;

    void SetUp() override
    {
        vk_exec_draw_thread();
        vk_exec_bind_thread();
        B = dtl_b;
        RS = &btl->rs;
        ASSERT_NE(B, nullptr);
        saved_on = RS->on;
        RS->on = 1;
        bind_stats.on = 0;
        memset(B, 0, sizeof *B);
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        prog.serial = 41;
        ex->prog = &prog;
    }
    void TearDown() override
    {
        RS->on = saved_on;
        RS->info = nullptr;
        RS->hn = 0;
        free(ex);
        rs_shutdown();
    }
    // One draw: 1 when its build was left out (or only rebound), else the
    // build runs (recording nothing) and the skip's bookkeeping follows.
    int draw(const VkPipeInfo* info, uint32_t nd = 4)
    {
        int r0 = ex->recorded;
        RsArm arm;
        if (rs_test(ex, info, &arm)) {
            EXPECT_EQ(ex->recorded, r0 + 1) << "a skipped build counts as recorded";
            return 1;
        }
        rs_keep(ex, info, d, nd, arm);
        return 0;
    }
};

// ---- Bound-slot lists ----------------------------------------------------------------------------
TEST_F(BindSkip, ListsNameTheRecordsEachBindingReads)
{
    Pipe p;
    p.add(0, 0, 3);                                  // vertex bank 3: ubo[0][0]
    p.add(0, 0, 4);                                  // bank 4: ubo[0][1], next to it but another binding's
    p.add(2, 4, 2, 3).samp_slot = 0x85;              // fragment textures 2..4 with separate sampler 5
    GfxShaderRes& s = p.add(1, 0, 0);                // a storage buffer from the vertex storage table, entry 2
    s.cbuf_slot = 0;
    s.handle = (0x110 + 2 * 16) / 4;
    p.add(3, 4, 31, 4);                              // images 31.. of the fragment stage: only slot 31 exists
    p.add(0, 0, 24);                                 // the push-constant bank
    p.add(4, 0, 0);                                  // the support buffer
    const RsList* l = rs_list(ex, p.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ok, 1);
    EXPECT_EQ(l->sup, 1);
    EXPECT_EQ(l->c0, 0);
    EXPECT_EQ(l->samp, 1);
    EXPECT_EQ(l->np, 0);
    expect_ranges(l,
                  {{kUbo, kRec, 1, 0},
                   {kUbo + kRec, kRec, 1, 1},
                   {kTex + 8 * (160 * 1 + 2), 24, 0, 2},
                   {kSamp + 8 * (128 * 1 + 5), 8, 0, 2},
                   {kSsbo + kRec * 2, kRec, 0, 3},
                   {kImg + 8 * (32 * 1 + 31), 8, 0, 4},
                   {kC24, 256, 0, 5}},
                  "mixed pipeline");
    // The same pipeline record gives the same list.
    EXPECT_EQ(rs_list(ex, &p.info), l);

    // Bank 0 reads the whole storage table and adds the base instance; an
    // address in a user bank adds the bank's record and a pointer.
    Pipe q;
    q.add(0, 4, 0);
    GfxShaderRes& u = q.add(1, 4, 0);
    u.cbuf_slot = 5;
    u.handle = 8;
    const RsList* m = rs_list(ex, q.get());
    EXPECT_EQ(m->ok, 1);
    EXPECT_EQ(m->c0, 1);
    EXPECT_EQ(m->np, 1);
    EXPECT_EQ(m->p[0].st, 1);
    EXPECT_EQ(m->p[0].res, &q.res[1]);
    expect_ranges(m, {{kSsbo + kRec * 16 * 1, 16 * kRec, 0}, {kUbo + kRec * (18 * 1 + 2), kRec, 1}}, "bank 0");
}

TEST_F(BindSkip, ListsBeyondTheLimitsAreNotUsable)
{
    struct Case {
        const char* what;
        void (*make)(Pipe& p);
        int ok;
    } cases[] = {
        {"four storage buffers addressed through uniform banks",
         [](Pipe& p) {
             for (int i = 0; i < 4; i++) {
                 GfxShaderRes& r = p.add(1, 0, 0);
                 r.cbuf_slot = (int8_t)(3 + i);
             }
         },
         1},
        {"a fifth one",
         [](Pipe& p) {
             for (int i = 0; i < 5; i++) {
                 GfxShaderRes& r = p.add(1, 0, 0);
                 r.cbuf_slot = (int8_t)(3 + i);
             }
         },
         0},
        {"1024 descriptors", [](Pipe& p) { p.add(2, 4, 0, 1024); }, 1},
        {"1025 descriptors", [](Pipe& p) { p.add(2, 4, 0, 1000), p.add(2, 4, 0, 25); }, 0},
        {"192 storage tables (73,728 bytes)",
         [](Pipe& p) {
             for (int i = 0; i < 192; i++)
                 p.add(0, (uint8_t)(i % 2 ? 0 : 4), 0);
         },
         1},
        {"193 storage tables",
         [](Pipe& p) {
             for (int i = 0; i < 193; i++)
                 p.add(0, (uint8_t)(i % 2 ? 0 : 4), 0);
         },
         0},
    };
    for (const Case& c : cases) {
        Pipe p;
        c.make(p);
        const RsList* l = rs_list(ex, p.get());
        ASSERT_NE(l, nullptr) << c.what;
        EXPECT_EQ(l->ok, c.ok) << c.what;
        rs_shutdown();   // the next case's record may sit at this one's address
    }
}

// ---- Draws ---------------------------------------------------------------------------------------
TEST_F(BindSkip, DrawsWithTheInputsOfTheLastBuildRecordNothing)
{
    Pipe p, other;
    p.add(0, 0, 3);                          // ubo[0][0]
    p.add(2, 4, 2).samp_slot = 5;            // tex[1][2] with sampler samp[1][5]
    GfxShaderRes& s = p.add(1, 0, 0);        // ssbo[0][0]
    s.cbuf_slot = 0;
    s.handle = 0x110 / 4;
    const VkPipeInfo* info = p.get();
    other.add(0, 0, 3);
    const VkPipeInfo* info2 = other.get();
    ex->ubo[0][0] = p_bind_buf{0, 3, 0x7000001000ull, 256};
    ex->tex[1][2] = 0x100007;
    ex->samp[1][5] = 0x300000;
    ex->ssbo[0][0] = p_bind_buf{0, 0, 0x7000002000ull, 64};

    struct Step {
        const char* what;
        void (*change)(VkExec* ex, DrawB* b, DrawRS* rs);
        int skipped;
        int why;                             // the class that made it build (-1: none)
    } steps[] = {
        {"the first draw", [](VkExec*, DrawB*, DrawRS*) {}, 0, 5},
        {"the same draw again", [](VkExec*, DrawB*, DrawRS*) {}, 1, -1},
        {"a binding op that binds the same buffer", [](VkExec*, DrawB*, DrawRS*) { bind_gen++; }, 1, -1},
        {"another texture handle",
         [](VkExec* e, DrawB*, DrawRS*) {
             e->tex[1][2] = 0x100008;
             bind_gen++;
         },
         0, 6},
        {"unchanged after it", [](VkExec*, DrawB*, DrawRS*) {}, 1, -1},
        {"a texture slot the pipeline does not read",
         [](VkExec* e, DrawB*, DrawRS*) {
             e->tex[1][50] = 0x100009;
             bind_gen++;
         },
         1, -1},
        {"only a uniform block's record (no draw cache)",
         [](VkExec* e, DrawB*, DrawRS*) {
             e->ubo[0][0].addr += 256;
             bind_gen++;
         },
         0, 7},
        {"a storage-table record",
         [](VkExec* e, DrawB*, DrawRS*) {
             e->ssbo[0][0].size = 128;
             bind_gen++;
         },
         0, 6},
        // BIND_SAMP bumps no binding generation: the sampler is compared anyway.
        {"a separate sampler", [](VkExec* e, DrawB*, DrawRS*) { e->samp[1][5] = 0x400000; }, 0, 6},
        {"a new command buffer", [](VkExec*, DrawB* b, DrawRS*) { memset(b, 0, sizeof *b); }, 0, -1},
        {"the program's serial",
         [](VkExec* e, DrawB*, DrawRS*) {
             ((prog_t*)e->prog)->serial = 42;
             bind_gen++;
         },
         0, 1},
        {"a feedback-loop image in the pass",
         [](VkExec* e, DrawB*, DrawRS*) {
             e->nfbl = 1;
             e->fbl_img[0] = (VkImage)0x1234;
         },
         0, 3},
        {"a build that used a copy it cannot keep", [](VkExec*, DrawB*, DrawRS* rs) { rs->volatile_ = 1; }, 1, -1},
        {"the draw after it", [](VkExec*, DrawB*, DrawRS*) {}, 0, -1},
        {"the draw after that", [](VkExec*, DrawB*, DrawRS*) {}, 1, -1},
    };
    uint64_t skips0 = bind_stats.bind_skip;
    int n_skipped = 0;
    for (const Step& st : steps) {
        if (!strcmp(st.what, "a build that used a copy it cannot keep")) {
            // The copy comes during a build: this draw builds (the feedback
            // image is gone again) and marks itself unkeepable.
            ex->nfbl = 0;
            bind_gen++;
            RsArm arm;
            ASSERT_EQ(rs_test(ex, info, &arm), 0) << st.what;
            st.change(ex, B, RS);
            rs_keep(ex, info, d, 4, arm);
            EXPECT_EQ(B->res_valid, 0) << st.what;
            continue;
        }
        st.change(ex, B, RS);
        int got = draw(info);
        EXPECT_EQ(got, st.skipped) << st.what;
        if (!got)
            EXPECT_EQ(RS->why, st.why) << st.what;
        n_skipped += got;
    }
    EXPECT_EQ(bind_stats.bind_skip - skips0, (uint64_t)n_skipped);
    // Another pipeline, then this one again: both build (class 0).
    EXPECT_EQ(draw(info2), 0);
    EXPECT_EQ(RS->why, 0);
    EXPECT_EQ(draw(info), 0);
    EXPECT_EQ(RS->why, 0);
    EXPECT_EQ(draw(info), 1);
    // The skip off: every draw builds.
    RS->on = 0;
    EXPECT_EQ(draw(info), 0);
    EXPECT_EQ(draw(info), 0);
}

// Every word of a bound-slot range is compared, and the bytes that differed
// are kept for the next draw: a change in the middle or at the end of a long
// range builds again marking only the binding that reads it, the draw after
// it is skipped, and going back to the earlier bytes is a change again.
TEST_F(BindSkip, EveryWordOfARangeIsComparedAndKept)
{
    Pipe p;
    p.add(0, 0, 3);                                  // binding 0: ubo[0][0], 24 bytes
    p.add(2, 4, 0, 4);                               // binding 1: tex[1][0..3], 32 bytes
    p.add(0, 0, 24);                                 // binding 2: c24[0], 256 bytes
    const VkPipeInfo* info = p.get();
    ex->ubo[0][0] = p_bind_buf{0, 3, 0x7000001000ull, 256};
    for (int i = 0; i < 4; i++)
        ex->tex[1][i] = 0x100010 + (uint64_t)i;
    ASSERT_EQ(draw(info), 0);
    ASSERT_EQ(draw(info), 1);

    struct Case {
        const char* what;
        uint64_t* word;
        uint64_t value;
        int binding;
    } cases[] = {
        {"a uniform record's size (its last word)", &ex->ubo[0][0].size, 512, 0},
        {"the second of four texture handles", &ex->tex[1][1], 0x100020, 1},
        {"the last of four texture handles", &ex->tex[1][3], 0x100021, 1},
        {"the first word of the push-constant bank", (uint64_t*)(void*)&ex->c24[0][0], 0x55, 2},
        {"the last word of the push-constant bank", (uint64_t*)(void*)&ex->c24[0][248], 0x66, 2},
    };
    for (const Case& c : cases) {
        uint64_t was = *c.word;
        for (uint64_t v : {c.value, was}) {
            *c.word = v;
            bind_gen++;
            EXPECT_EQ(draw(info), 0) << c.what << (v == was ? " set back" : "");
            EXPECT_EQ(RS->why, c.binding == 0 ? 7 : 6) << c.what;
            EXPECT_EQ(RS->chg[0], 1ull << c.binding) << c.what;
            bind_gen++;
            EXPECT_EQ(draw(info), 1) << c.what << ": the bytes that differed were not kept";
        }
    }
}

// Several inputs of the signature changing at once: the first names the class.
TEST_F(BindSkip, TheFirstInputThatDiffersNamesTheClass)
{
    Pipe p, q;
    p.add(0, 0, 3);
    q.add(0, 0, 3);
    q.add(4, 0, 0);                                  // the support buffer: a longer signature
    const VkPipeInfo* info = p.get();
    const VkPipeInfo* longer = q.get();
    ASSERT_EQ(draw(info), 0);
    ASSERT_EQ(draw(info), 1);
    // Program serial and feedback-loop images together: the program.
    ((prog_t*)ex->prog)->serial++;
    ex->nfbl = 1;
    ex->fbl_img[0] = (VkImage)0x99;
    EXPECT_EQ(draw(info), 0);
    EXPECT_EQ(RS->why, 1);
    // Only the feedback image, which also lengthens the signature: class 3
    // (the count), not "a different number of inputs".
    ex->nfbl = 0;
    EXPECT_EQ(draw(info), 0);
    EXPECT_EQ(RS->why, 3);
    EXPECT_EQ(draw(info), 1);
    // Another pipeline with a longer signature: the pipeline.
    EXPECT_EQ(draw(longer), 0);
    EXPECT_EQ(RS->why, 0);
}

TEST_F(BindSkip, AnUnusableListIsNeverSkipped)
{
    Pipe p;
    p.add(2, 4, 0, 1025);
    const VkPipeInfo* info = p.get();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(draw(info), 0) << i;
    EXPECT_EQ(B->res_valid, 0);
}

// ---- Check mode ----------------------------------------------------------------------------------
TEST_F(BindSkip, CheckModeBuildsEveryDrawAndCountsTheSkipsItWouldMake)
{
    Pipe p;
    p.add(0, 0, 3);
    const VkPipeInfo* info = p.get();
    RS->on = 2;
    uint64_t skips0 = bind_stats.bind_skip;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(draw(info), 0) << i;
    EXPECT_EQ(bind_stats.bind_skip - skips0, 2u) << "the second and third draws agree with a skip";
    // A queue switch replaces the records without a binding op and starts
    // the draw state afresh: no kept build is at stake, nothing is fatal.
    ex->ubo[0][0].addr = 0x7000004000ull;
    memset(B, 0, sizeof *B);
    EXPECT_EQ(draw(info), 0);
}

TEST_F(BindSkip, CheckModeEndsTheRunOnEveryDisagreement)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        void (*between)(VkExec* ex);       // before the second draw's test
        void (*during)(DrawRS* rs, VkDescSlot* d);   // inside the second draw's build
        const char* message;
    } cases[] = {
        {"bound slots changed without a binding op", [](VkExec* e) { e->ubo[0][0].size = 512; }, nullptr,
         "vk_exec: descriptor build skip check: bound slots changed without a bind op"},
        {"a build that records descriptor commands", nullptr, [](DrawRS* rs, VkDescSlot*) { rs->cmds = 1; },
         "vk_exec: descriptor build skip check: a draw of program 41 with the inputs of the previous one gets "
         "descriptor commands"},
        {"other descriptors", nullptr, [](DrawRS*, VkDescSlot* d) { d[1].w[0] = 99; },
         "a draw of program 41 with the inputs of the previous one gets other writes"},
        {"another census", nullptr,
         [](DrawRS* rs, VkDescSlot*) {
             rs->cnt[0] = RsCount{1, 2, 256};
             rs->ncnt = 1;
         },
         "a draw of program 41 with the inputs of the previous one gets other census counts"},
    };
    for (const Case& c : cases) {
        Pipe p;
        p.add(0, 0, 3);
        const VkPipeInfo* info = p.get();
        EXPECT_DEATH(
            {
                RS->on = 2;
                draw(info);
                if (c.between)
                    c.between(ex);
                RsArm arm;
                rs_test(ex, info, &arm);
                if (c.during)
                    c.during(RS, d);
                rs_keep(ex, info, d, 4, arm);
                exit(0);
            },
            c.message)
            << c.what;
    }
}

}  // namespace
