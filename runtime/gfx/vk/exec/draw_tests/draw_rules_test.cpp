// The rules of draw preparation and shader lookup without a device: the
// pipeline skip policy and QELT_SKIP_PROGRAMS as they are read, the shader
// table (hits, remembered misses, four ways with the least recently used one
// dropped, answers told apart in every word), the shader memo in its three
// modes, and the buffer slots a stage writes, from reflection files written
// here. Prepared shaders come from a folder of the test's own; the lookup of
// prepared files is replaced by a counting stand-in where calls are counted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The prepared folder of this binary (QELT_SPIRV is read once per process).
TempDir* g_dir;
int g_keys;

struct Env : ::testing::Environment {
    void SetUp() override
    {
        g_dir = new TempDir;
        setenv("QELT_SPIRV", g_dir->path.c_str(), 1);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A prepared fragment shader (the stand-in's SPIR-V) with the reflection
// resources `res` (JSON members after the stage), under a key of its own.
const GfxShader* crafted(const std::string& res = "")
{
    std::vector<uint8_t> spv = slurp(std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx/flat.frag.spv");
    EXPECT_FALSE(spv.empty()) << "the stand-in game's shaders are part of the build";
    uint8_t key[32];
    int n = ++g_keys;
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x5b + i * 13 + n * 7);
    key[0] = (uint8_t)n;
    key[1] = 0xd7;
    static const char d[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : key) {
        hex += d[b >> 4];
        hex += d[b & 15];
    }
    FILE* f = fopen(g_dir->file(hex + ".spv").c_str(), "wb");
    fwrite(spv.data(), 1, spv.size(), f);
    fclose(f);
    write_text(g_dir->file(hex + ".res.json"), "{\"stage\":\"ps\"" + res + "}");
    const GfxShader* s = gfx_shader_load_input(key);
    EXPECT_NE(s, nullptr);
    return s;
}

// ---- Settings -------------------------------------------------------------------------------
TEST(DrawSettings, PipeSkipPolicyValues)
{
    struct {
        const char* v;
        int want;
    } cases[] = {
        {nullptr, 2}, {"", 2}, {"fullscreen", 2}, {"2", 2}, {"strict", 0}, {"0", 0},
        {"any", 1}, {"1", 1}, {"Strict", 1}, {"yes", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(pipe_skip_parse(c.v), c.want) << (c.v ? c.v : "(unset)");
}

TEST(DrawSettings, ShaderMemoModes)
{
    struct {
        const char* v;
        int want;
    } cases[] = {{nullptr, 1}, {"", 1}, {"1", 1}, {"0", 0}, {"check", 2}, {"off", 1}};
    for (auto& c : cases)
        EXPECT_EQ(shader_memo_parse(c.v), c.want) << (c.v ? c.v : "(unset)");
}

// A 32-byte shader key from its leading bytes (the rest 0x77).
std::vector<uint8_t> key_of(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> k(32, 0x77);
    size_t i = 0;
    for (uint8_t b : head)
        k[i++] = b;
    return k;
}

TEST(DrawSettings, SkipProgramsPrefixesAndMatches)
{
    DrawSkipList sp;
    skip_list_parse("ABC, 12", &sp);
    ASSERT_EQ(sp.n, 2);
    EXPECT_EQ(sp.len[0], 3);
    EXPECT_EQ(sp.len[1], 2);
    struct {
        std::vector<uint8_t> vs, fs;
        int want, second;
    } cases[] = {
        {key_of({0xab, 0xc4}), {}, 0, 0},           // first three digits, any fourth
        {key_of({0xab, 0xd0}), {}, -1, 0},          // third digit differs
        {key_of({0x12, 0x00}), {}, 1, 0},
        {key_of({0x99}), key_of({0x12, 0x34}), 1, 1},   // the fragment shader matches
        {key_of({0xab, 0xc0}), key_of({0x12}), 0, 0},   // the vertex shader first
        {key_of({0x01, 0x20}), {}, -1, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        int second = -1;
        EXPECT_EQ(skip_list_match(&sp, cases[i].vs.data(), cases[i].fs.empty() ? nullptr : cases[i].fs.data(),
                                  &second),
                  cases[i].want)
            << "case " << i;
        EXPECT_EQ(second, cases[i].second) << "case " << i;
    }

    DrawSkipList lower;
    skip_list_parse("abc", &lower);
    ASSERT_EQ(lower.n, 1);
    EXPECT_EQ(memcmp(lower.key[0], sp.key[0], 32), 0) << "digits are read in either case";

    // A run of 65 digits goes on as a second entry; at most 16 entries.
    DrawSkipList longer;
    skip_list_parse(std::string(64, 'f').append("e").c_str(), &longer);
    ASSERT_EQ(longer.n, 2);
    EXPECT_EQ(longer.len[0], 64);
    EXPECT_EQ(longer.len[1], 1);
    EXPECT_EQ(longer.key[1][0], 0xe0);
    std::vector<uint8_t> all_f(32, 0xff);
    int second;
    EXPECT_EQ(skip_list_match(&longer, all_f.data(), nullptr, &second), 0);

    DrawSkipList many;
    std::string v;
    for (int i = 0; i < 20; i++)
        v += "a" + std::to_string(i % 10) + " ";
    skip_list_parse(v.c_str(), &many);
    EXPECT_EQ(many.n, 16);

    DrawSkipList none;
    skip_list_parse(nullptr, &none);
    EXPECT_EQ(none.n, 0);
    skip_list_parse("xyz, -", &none);
    EXPECT_EQ(none.n, 0);
}

// ---- Buffer slots a stage writes ----------------------------------------------------------
TEST(DrawShaders, WrittenBufferSlotsFromTheReflection)
{
    struct {
        int st;
        const char* res;
        uint64_t want;
    } cases[] = {
        {0, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":68,"flags":1}])", 1ull << 0},      // 0x110
        {0, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":80,"flags":1}])", 1ull << 3},      // 0x140
        {1, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":384,"flags":1}])", 1ull << 15},    // 0x600
        {1, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":324,"flags":0}])", 0},             // read only
        {0, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":69,"flags":1}])", 0},              // not on 16 bytes
        {0, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":132,"flags":1}])", 0},             // 0x210: past the table
        {5, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":132,"flags":1}])", 1ull << 16},    // uniform table
        {5, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":192,"flags":1}])", 1ull << 31},    // 0x300
        {5, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":196,"flags":1}])", 1ull << 0},     // 0x310
        {6, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":412,"flags":1}])", 1ull << 0},     // 0x670
        {7, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":508,"flags":1}])", 1ull << 8},     // 0x7f0
        {7, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":512,"flags":1}])", 0},             // 0x800: past the bank
        {0, R"([{"binding":1,"slot":0,"cb_slot":3,"cb_offset":0,"flags":1}])", 1ull << 32},
        {1, R"([{"binding":1,"slot":0,"cb_slot":20,"cb_offset":0,"flags":1}])", 1ull << 32},
        {1, R"([{"binding":1,"slot":0,"cb_slot":21,"cb_offset":0,"flags":1}])", 0},
        {1, R"([{"binding":1,"slot":0,"cb_slot":2,"cb_offset":0,"flags":1}])", 0},
        {0, R"([{"binding":1,"slot":0,"cb_slot":0,"cb_offset":68,"flags":1},
                {"binding":2,"slot":1,"cb_slot":0,"cb_offset":72,"flags":1},
                {"binding":3,"slot":2,"cb_slot":4,"cb_offset":0,"flags":1}])",
         (1ull << 0) | (1ull << 1) | (1ull << 32)},
    };
    for (auto& c : cases) {
        const GfxShader* s = crafted(std::string(",\"sbufs\":") + c.res);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(vk_exec_ssbo_wbits(s, c.st), c.want) << "stage " << c.st << ": " << c.res;
    }
    EXPECT_EQ(vk_exec_ssbo_wbits(nullptr, 0), 0u);
}

// ---- The draw's scissor --------------------------------------------------------------------------
// A draw computes its scissor rectangle again only when the scissor, whether
// one is set or the pass size changed since the last draw, and always in a new
// command buffer; the rectangle is the one the context gives.
TEST(DrawScissor, OnlyAChangedInputComputesTheRectangleAgain)
{
    vk_exec_draw_thread();
    DrawB* b = dtl_b;
    memset(b, 0, sizeof *b);
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    ex->pass_w = 64;
    ex->pass_h = 32;
    struct Step {
        const char* what;
        void (*change)(VkExec* ex, DrawB* b);
        int derive;
        VkRect2D want;
    } steps[] = {
        {"the first draw: no scissor, the pass", [](VkExec*, DrawB*) {}, 1, {{0, 0}, {64, 32}}},
        {"the same draw", [](VkExec*, DrawB*) {}, 0, {{0, 0}, {64, 32}}},
        {"a scissor set", [](VkExec* e, DrawB*) { e->scissor = {8, 4, 16, 8}, e->has_scissor = 1; }, 1,
         {{8, 4}, {16, 8}}},
        {"the draw after it", [](VkExec*, DrawB*) {}, 0, {{8, 4}, {16, 8}}},
        {"another height", [](VkExec* e, DrawB*) { e->scissor.h = 40; }, 1, {{8, 4}, {16, 28}}},
        {"a narrower pass", [](VkExec* e, DrawB*) { e->pass_w = 12; }, 1, {{8, 4}, {4, 28}}},
        {"a lower pass", [](VkExec* e, DrawB*) { e->pass_h = 10; }, 1, {{8, 4}, {4, 6}}},
        {"the scissor dropped", [](VkExec* e, DrawB*) { e->has_scissor = 0; }, 1, {{0, 0}, {12, 10}}},
        {"a scissor value while none is set", [](VkExec* e, DrawB*) { e->scissor.x = 2; }, 0, {{0, 0}, {12, 10}}},
        {"a scissor outside the pass", [](VkExec* e, DrawB*) { e->scissor = {20, 0, 4, 4}, e->has_scissor = 1; },
         1, {{0, 0}, {0, 0}}},
        {"a new command buffer", [](VkExec*, DrawB* d) { memset(d, 0, sizeof *d); }, 1, {{0, 0}, {0, 0}}},
        {"the draw after it", [](VkExec*, DrawB*) {}, 0, {{0, 0}, {0, 0}}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(ex, b);
        uint64_t derive0 = bind_stats.sc_derive, kept0 = bind_stats.sc_kept;
        VkRect2D r = vk_exec_draw_scissor(ex);
        EXPECT_EQ(bind_stats.sc_derive - derive0, (uint64_t)st.derive);
        EXPECT_EQ(bind_stats.sc_kept - kept0, (uint64_t)!st.derive);
        EXPECT_EQ(r.offset.x, st.want.offset.x);
        EXPECT_EQ(r.offset.y, st.want.offset.y);
        EXPECT_EQ(r.extent.width, st.want.extent.width);
        EXPECT_EQ(r.extent.height, st.want.extent.height);
    }
    free(ex);
}

// ---- The draw's pipeline key ----------------------------------------------------------------------
// Ops and draw inputs in sequence: a draw makes its key again exactly when
// an op since the last draw wrote the pipeline state or the program, or one
// of the draw's own inputs (shaders, feedback bits, primitive, restart)
// differs, or the draw state was forgotten (the upscaler's redo swaps the
// colour target); a kept key is the one made afresh from the same inputs.
struct KeyDraw {
    const GfxShader* vs;
    const GfxShader* fs;
    uint32_t fbl;
    int prim, restart;
};

void put_state(VkExec* ex, int kind, const void* bytes, size_t n)
{
    p_bind_state p{};
    p.kind = kind;
    memcpy(p.bytes, bytes, n);
    ASSERT_EQ(vk_exec_bind_state(ex, OP_BIND_STATE, &p), 1);
}

TEST(DrawKey, OnlyAChangedInputMakesTheKeyAgain)
{
    vk_exec_draw_thread();
    vk_exec_draw_forget();
    static const uint8_t shader_bytes[3] = {};
    const GfxShader* vs = (const GfxShader*)&shader_bytes[0];
    const GfxShader* fs = (const GfxShader*)&shader_bytes[1];
    const GfxShader* fs2 = (const GfxShader*)&shader_bytes[2];
    std::unique_ptr<VkExec> owned(new VkExec{});
    VkExec* ex = owned.get();
    vk_pipe_state_defaults(&ex->pipe);
    std::unique_ptr<VkExec> copy(new VkExec{});
    prog_t prog{};
    prog.serial = 7;
    KeyDraw d{vs, fs, 0, 4, 0};
    struct Step {
        const char* what;
        std::function<void(VkExec*&, KeyDraw&)> change;
        int made;
    } steps[] = {
        {"the first draw after a program", [&](VkExec*& e, KeyDraw&) {
             p_bind_program p{&prog, 0x11};
             vk_exec_bind_state(e, OP_BIND_PROGRAM, &p);
         }, 1},
        {"the same draw", [](VkExec*&, KeyDraw&) {}, 0},
        {"a uniform bank and a texture bound", [](VkExec*& e, KeyDraw&) {
             p_bind_buf u{0, 2, 0x4000, 256};
             vk_exec_bind_state(e, OP_BIND_UBO, &u);
             alignas(8) uint8_t buf[sizeof(p_bind_handles) + 8] = {};
             auto* h = (p_bind_handles*)buf;
             h->stage = 4, h->first = 3, h->n = 1, h->h[0] = 0x1234;
             vk_exec_bind_state(e, OP_BIND_TEX, h);
         }, 0},
        {"a blend word", [](VkExec*& e, KeyDraw&) {
             blend_st b = 0x10;   // target 0
             put_state(e, 0, &b, 8);
         }, 1},
        {"the draw after it", [](VkExec*&, KeyDraw&) {}, 0},
        {"the point size (not in the key)", [](VkExec*& e, KeyDraw&) {
             float f = 4.0f;
             put_state(e, 6, &f, 4);
         }, 0},
        {"depth and stencil", [](VkExec*& e, KeyDraw&) {
             uint8_t ds[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             put_state(e, 5, ds, 8);
         }, 1},
        {"depth clamp", [](VkExec*& e, KeyDraw&) {
             p_flag f{1};
             vk_exec_state_op(e, OP_DEPTH_CLAMP, &f);
         }, 1},
        {"rasterizer discard", [](VkExec*& e, KeyDraw&) {
             p_flag f{1};
             vk_exec_state_op(e, OP_RASTER_DISCARD, &f);
         }, 1},
        {"vertex attributes", [](VkExec*& e, KeyDraw&) {
             alignas(8) uint8_t buf[sizeof(p_bind_vattr) + 8] = {};
             auto* a = (p_bind_vattr*)buf;
             a->first = 0, a->n = 2, a->a[0] = 0x21, a->a[1] = (1u << 27) | 0x300;
             vk_exec_bind_state(e, OP_BIND_VATTR, a);
         }, 1},
        {"vertex streams", [](VkExec*& e, KeyDraw&) {
             alignas(8) uint8_t buf[sizeof(p_bind_vstream) + 8] = {};
             auto* v = (p_bind_vstream*)buf;
             v->first = 1, v->n = 1, v->s[0] = vs_st{24, 0};
             vk_exec_bind_state(e, OP_BIND_VSTREAM, v);
         }, 1},
        {"the same program bound again", [&](VkExec*& e, KeyDraw&) {
             p_bind_program p{&prog, 0x11};
             vk_exec_bind_state(e, OP_BIND_PROGRAM, &p);
         }, 1},
        {"another fragment shader", [&](VkExec*&, KeyDraw& k) { k.fs = fs2; }, 1},
        {"a colour feedback loop", [](VkExec*&, KeyDraw& k) { k.fbl = 1; }, 1},
        {"another colour attachment in the loop (the same key)", [](VkExec*&, KeyDraw& k) { k.fbl = 4; }, 0},
        {"the depth attachment in the loop too", [](VkExec*&, KeyDraw& k) { k.fbl = 0x104; }, 1},
        {"another primitive", [](VkExec*&, KeyDraw& k) { k.prim = 5; }, 1},
        {"primitive restart", [](VkExec*&, KeyDraw& k) { k.restart = 1; }, 1},
        {"the context copied to another recorder", [&](VkExec*& e, KeyDraw&) {
             *copy = *e;
             e = copy.get();
         }, 0},
        {"the draw state forgotten (a target swapped)", [](VkExec*&, KeyDraw&) { vk_exec_draw_forget(); }, 1},
        {"the draw after it", [](VkExec*&, KeyDraw&) {}, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(ex, d);
        const uint64_t made0 = key_stat[0], kept0 = key_stat[1];
        VkPipeState scratch, fresh;
        int spec = 0;
        uint64_t id = 0;
        const VkPipeState* k =
            vk_exec_draw_key(ex, d.vs, d.fs, nullptr, d.fbl, d.prim, d.restart, 0, &scratch, &spec, &id);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(key_stat[0] - made0, (uint64_t)st.made);
        EXPECT_EQ(key_stat[1] - kept0, (uint64_t)!st.made);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(spec, 0);
        // The same inputs without the memo (a context without a serial is
        // never kept): the key must be the one made afresh.
        const VkPipeState want = *k;
        std::unique_ptr<VkExec> bare(new VkExec(*ex));
        bare->state_serial = 0;
        int spec2 = 0;
        uint64_t id2 = 1;
        const VkPipeState* f =
            vk_exec_draw_key(bare.get(), d.vs, d.fs, nullptr, d.fbl, d.prim, d.restart, 0, &fresh, &spec2, &id2);
        ASSERT_EQ(f, &fresh);
        EXPECT_EQ(id2, 0u) << "a key in the caller's scratch has no id";
        EXPECT_EQ(memcmp(&want, f, sizeof want), 0) << "the key kept differs from the key made";
    }
}

// ---- Shader table and shader memo --------------------------------------------------------------
// The thread's draw state (made when missing).
__attribute__((noinline)) DrawTls* tls()
{
    vk_exec_draw_thread();
    return dtl;
}
// Forgets every shader the thread's tables hold.
void forget_shaders()
{
    DrawTls* t = tls();
    memset(t->shader_tab, 0, sizeof t->shader_tab);
    memset(t->stagem, 0, sizeof t->stagem);
    t->sm.valid = 0;
}

// Counts the lookups of prepared files; answers `ans` (NULL: no prepared
// SPIR-V), or per NVN stage (byte 86 of the control block) from `by_stage`.
int g_gets;
const GfxShader* g_ans;
const GfxShader* g_by_stage[8];
bool g_use_stage;
const GfxShader* counting_get(const void* ctl, const void*, const GfxShaderAnswers*)
{
    g_gets++;
    if (g_use_stage) {
        uint16_t st;
        memcpy(&st, (const uint8_t*)ctl + 86, 2);
        return st < 8 ? g_by_stage[st] : nullptr;
    }
    return g_ans;
}

struct ShaderTable : ::testing::Test {
    std::unique_ptr<VkExec> ex{new VkExec{}};
    prog_t prog{};
    alignas(256) uint8_t ctl[2][216] = {};
    alignas(256) uint8_t code[2][256] = {};

    void SetUp() override
    {
        forget_shaders();
        g_gets = 0;
        g_ans = nullptr;
        g_use_stage = false;
        draw_seams.shader_get = counting_get;
        vk_pipe_state_defaults(&ex->pipe);
        // A program with a vertex and a fragment stage (NVN stages 0 and 1).
        for (int i = 0; i < 2; i++) {
            uint16_t st = (uint16_t)i;
            memcpy(ctl[i] + 86, &st, 2);
            uint32_t size = 64;
            memcpy(ctl[i] + 68, &size, 4);
            code[i][0] = (uint8_t)(0x40 + i);
            prog.sd[i].control = ctl[i];
            prog.sd[i].data = (uint64_t)(uintptr_t)code[i];
        }
        prog.nstage = 2;
        prog.serial = 0x5eed0001;
        ex->prog = &prog;
    }
    void TearDown() override { draw_seams = DrawSeams{}; }
    const GfxShader* get(uint64_t serial, int st, const GfxShaderAnswers& a)
    {
        prog.serial = serial;
        return cached_shader(ex.get(), st, ctl[0], code[0], &a);
    }
};

TEST_F(ShaderTable, MissIsRememberedAndWarnedOnce)
{
    GfxShaderAnswers a{};
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(get(77, 1, a), nullptr);
    });
    EXPECT_EQ(g_gets, 1) << "a missing shader is asked for once per key";
    EXPECT_EQ(count_in(log, "vk: a stage 1 shader of program 77 has no prepared SPIR-V: draws with it are skipped "
                            "(logged once)"),
              1)
        << log;
    // Another serial is another key, but the warning stays once per run.
    log = capture_stderr([&] { EXPECT_EQ(get(78, 1, a), nullptr); });
    EXPECT_EQ(g_gets, 2);
    EXPECT_EQ(count_in(log, "no prepared SPIR-V"), 0) << log;
}

TEST_F(ShaderTable, AnswersDifferingInAnyWordAreOtherKeys)
{
    g_ans = crafted();
    GfxShaderAnswers base{};
    base.attr_type[3] = 1;
    // Each word of the answers changed to a value whose key falls into the
    // same set as the base key's, so that only the compare tells them apart.
    struct {
        const char* what;
        void (*change)(GfxShaderAnswers&, uint64_t);
    } cases[] = {
        {"attributes 0-7", [](GfxShaderAnswers& a, uint64_t k) { memcpy(a.attr_type, &k, 8); }},
        {"attributes 8-15", [](GfxShaderAnswers& a, uint64_t k) { memcpy(a.attr_type + 8, &k, 8); }},
        {"targets", [](GfxShaderAnswers& a, uint64_t k) { memcpy(a.out_type, &k, 8); }},
        {"unsigned images", [](GfxShaderAnswers& a, uint64_t k) { a.img_uint = k; }},
        {"signed images", [](GfxShaderAnswers& a, uint64_t k) { a.img_sint = k; }},
    };
    const uint64_t serial = 500;
    uint32_t set = shader_tab_set(serial, 0, &base);
    for (auto& c : cases) {
        forget_shaders();
        EXPECT_EQ(get(serial, 0, base), g_ans);
        int gets = g_gets;
        GfxShaderAnswers a = base;
        uint64_t k = 1;
        for (; k < 1000000; k++) {
            a = base;
            c.change(a, k * 0x9e3779b97f4a7c15ull);
            if (memcmp(&a, &base, sizeof a) != 0 && shader_tab_set(serial, 0, &a) == set)
                break;
        }
        ASSERT_LT(k, 1000000u) << c.what;
        EXPECT_EQ(get(serial, 0, a), g_ans) << c.what;
        EXPECT_EQ(g_gets, ++gets) << c.what << ": a new key is looked up";
        EXPECT_EQ(get(serial, 0, a), g_ans) << c.what;
        EXPECT_EQ(get(serial, 0, base), g_ans) << c.what;
        EXPECT_EQ(g_gets, gets) << c.what << ": then both are found in the table";
    }
    // The stage is part of the key too.
    int gets = g_gets;
    get(serial, 1, base);
    EXPECT_EQ(g_gets, gets + 1);
}

TEST_F(ShaderTable, FifthKeyOfASetDropsTheLeastRecentlyUsed)
{
    g_ans = crafted();
    GfxShaderAnswers a{};
    // Five serials whose keys fall into one set.
    std::vector<uint64_t> k;
    uint32_t set = shader_tab_set(1000, 1, &a);
    for (uint64_t s = 1000; k.size() < 5 && s < 10000000; s++)
        if (shader_tab_set(s, 1, &a) == set)
            k.push_back(s);
    ASSERT_EQ(k.size(), 5u);
    for (int i = 0; i < 4; i++)
        get(k[(size_t)i], 1, a);
    ASSERT_EQ(g_gets, 4);
    get(k[0], 1, a);   // a hit: k0 is the most recent now, k1 the least
    ASSERT_EQ(g_gets, 4);
    get(k[4], 1, a);   // drops k1
    EXPECT_EQ(g_gets, 5);
    for (int i : {0, 2, 3, 4})
        get(k[(size_t)i], 1, a);
    EXPECT_EQ(g_gets, 5) << "the four kept keys are found";
    get(k[1], 1, a);
    EXPECT_EQ(g_gets, 6) << "the dropped key is looked up again";
}

TEST_F(ShaderTable, ProgramWithoutSerialIsLookedUpEveryTime)
{
    g_ans = crafted();
    GfxShaderAnswers a{};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(get(0, 0, a), g_ans);
    EXPECT_EQ(g_gets, 3);
}

struct ShaderMemo : ShaderTable {
    const GfxShader *vs = nullptr, *fs = nullptr;
    int has_vs = 0, has_fs = 0;
    void SetUp() override
    {
        ShaderTable::SetUp();
        g_use_stage = true;
        g_by_stage[0] = crafted();
        g_by_stage[1] = crafted();
    }
    void TearDown() override
    {
        tls()->sm.on = -1;
        ShaderTable::TearDown();
    }
    // The lookups one draw makes with an empty shader table.
    int draw()
    {
        memset(tls()->shader_tab, 0, sizeof tls()->shader_tab);
        int before = g_gets;
        draw_shaders(ex.get(), &vs, &fs, &has_vs, &has_fs);
        EXPECT_EQ(vs, g_by_stage[0]);
        EXPECT_EQ(fs, g_by_stage[1]);
        EXPECT_EQ(has_vs, 1);
        EXPECT_EQ(has_fs, 1);
        return g_gets - before;
    }
};

TEST_F(ShaderMemo, OnARepeatedProgramAndStateLooksNothingUp)
{
    tls()->sm.on = 1;
    EXPECT_EQ(draw(), 2);
    EXPECT_EQ(draw(), 0);
    ex->tex[1][3] = 0x1234;   // texture bindings are not part of the state
    ex->ubo[0][0].addr = 0x8000;
    EXPECT_EQ(draw(), 0);
    ex->pipe.blend[2] ^= 1;   // any byte of the pipeline state
    EXPECT_EQ(draw(), 2);
    EXPECT_EQ(draw(), 0);
    prog.serial++;            // the same record with other shaders
    EXPECT_EQ(draw(), 2);
    prog_t other = prog;      // another record with the same serial
    ex->prog = &other;
    EXPECT_EQ(draw(), 2);
}

TEST_F(ShaderMemo, OffLooksUpEveryDraw)
{
    tls()->sm.on = 0;
    EXPECT_EQ(draw(), 2);
    EXPECT_EQ(draw(), 2);
}

TEST_F(ShaderMemo, MissingFragmentShaderIsNotMemoised)
{
    tls()->sm.on = 1;
    g_by_stage[1] = nullptr;
    for (int i = 0; i < 2; i++) {
        memset(tls()->shader_tab, 0, sizeof tls()->shader_tab);
        int before = g_gets;
        draw_shaders(ex.get(), &vs, &fs, &has_vs, &has_fs);
        EXPECT_EQ(fs, nullptr);
        EXPECT_EQ(has_fs, 1);
        EXPECT_EQ(g_gets - before, 2);
    }
}

TEST_F(ShaderMemo, CheckModeLooksUpAndEndsTheRunOnADifference)
{
    tls()->sm.on = 2;
    EXPECT_EQ(draw(), 2);
    EXPECT_EQ(draw(), 2) << "check mode runs the full lookup as well";
    // A memo that no longer agrees with the lookup (the fragment shader of
    // the record changed behind the same serial) ends the run.
    const GfxShader* stale = crafted();
    tls()->sm.fs = stale;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tls()->sm.on = 2;
            draw_seams.shader_get = counting_get;
            draw_shaders(ex.get(), &vs, &fs, &has_vs, &has_fs);
        },
        ::testing::ExitedWithCode(70), "vk_exec: shader memo of program 1592590337 differs from the lookup");
}

}  // namespace

namespace {

// ---- Constant words for specialisation --------------------------------------------------------
struct SpecRead : ShaderTable {
    const GfxShader* s = nullptr;
    void SetUp() override
    {
        ShaderTable::SetUp();
        // The fragment stage's constant section: 16 bytes at byte 32 of its
        // 64 bytes of code.
        uint32_t size = 16, at = 32, csize = 64;
        memcpy(ctl[1] + 60, &size, 4);
        memcpy(ctl[1] + 64, &at, 4);
        memcpy(ctl[1] + 68, &csize, 4);
        for (int i = 0; i < 16; i++)
            code[1][32 + i] = (uint8_t)(0xa0 + i);
        ex->ubo[1][0] = p_bind_buf{1, 0, 0x40000000ull, 256};   // bank 3: not in any snapshot
        s = crafted(R"(,"spec":[[0,0],[1,0],[1,12],[1,13],[2,0],[3,0],[21,4],[1,8]])");
        prog.serial = 0x5eed0002;
    }
    static uint32_t le(int first)
    {
        return (uint32_t)(0xa0 + first) | (uint32_t)(0xa1 + first) << 8 | (uint32_t)(0xa2 + first) << 16 |
               (uint32_t)(0xa3 + first) << 24;
    }
};

TEST_F(SpecRead, OnlyTheConstantSectionAndSnapshotsAreKnown)
{
    SpecCtx ctx{ex.get(), s, 1};
    ASSERT_NE(s, nullptr);
    uint32_t val[8];
    uint8_t known[8];
    memset(known, 7, sizeof known);
    spec_read(&ctx, nullptr, 8, val, known);
    const uint8_t want_known[8] = {0, 1, 1, 0, 0, 0, 0, 1};
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(known[j], want_known[j]) << "word " << j;
    EXPECT_EQ(val[1], le(0));
    EXPECT_EQ(val[2], le(12)) << "the last whole word of the section";
    EXPECT_EQ(val[7], le(8));

    // A subset in the caller's order.
    const int idx[2] = {7, 1};
    spec_read(&ctx, idx, 2, val, known);
    EXPECT_EQ(known[0], 1);
    EXPECT_EQ(known[1], 1);
    EXPECT_EQ(val[0], le(8));
    EXPECT_EQ(val[1], le(0));

    // A section that does not lie inside the code is not read.
    uint32_t at = 64;
    memcpy(ctl[1] + 64, &at, 4);
    spec_read(&ctx, nullptr, 8, val, known);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(known[j], 0) << "word " << j;
}

// The uniform snapshot as a stand-in: 64 KiB of bytes i & 0xff at every
// address, and the range each read asked for.
uint8_t g_snap[65536];
std::vector<uint64_t> g_peeks;
const uint8_t* snap_peek(uint64_t, uint64_t n, uint64_t)
{
    g_peeks.push_back(n);
    return n <= sizeof g_snap ? g_snap : nullptr;
}

// A bank is read only as far as a binding of it reaches: without a device
// that is the 16384 bytes every Vulkan device offers, however large the
// bound range.
TEST_F(SpecRead, AUniformBankIsReadNoFurtherThanTheDevicesUniformRange)
{
    for (size_t i = 0; i < sizeof g_snap; i++)
        g_snap[i] = (uint8_t)i;
    g_peeks.clear();
    draw_seams.usnap_peek = snap_peek;
    ex->ubo[1][0] = p_bind_buf{1, 0, 0x40000000ull, 65536};
    const GfxShader* big = crafted(R"(,"spec":[[3,0],[3,16380],[3,16384],[3,65532]])");
    ASSERT_NE(big, nullptr);
    SpecCtx ctx{ex.get(), big, 1};
    uint32_t val[4];
    uint8_t known[4];
    spec_read(&ctx, nullptr, 4, val, known);
    const uint8_t want_known[4] = {1, 1, 0, 0};
    for (int j = 0; j < 4; j++)
        EXPECT_EQ(known[j], want_known[j]) << "word " << j;
    EXPECT_EQ(val[0], 0x03020100u);
    EXPECT_EQ(val[1], 0xfffefdfcu) << "the last whole word within 16384 bytes";
    ASSERT_EQ(g_peeks.size(), 1u) << "the bank is resolved once per call";
    EXPECT_EQ(g_peeks[0], 16384u);
}

}  // namespace

namespace {

// ---- Integer variants of compute shaders ------------------------------------------------------
// The bound handles' formats as the stand-in reports them: 0x11 unsigned
// integer, 0x22 signed integer, others not integer.
std::vector<uint64_t> g_asked;
int numeric_of(uint64_t handle, const GfxShaderRes*, int)
{
    g_asked.push_back(handle);
    return handle == 0x11 ? 2 : handle == 0x22 ? 1 : 0;
}
GfxShaderAnswers g_last;
const GfxShader* g_base;
const GfxShader* g_variant;
const GfxShader* variant_get(const void*, const void*, const GfxShaderAnswers* a)
{
    g_gets++;
    g_last = *a;
    return (a->img_uint || a->img_sint) ? g_variant : g_base;
}

struct ComputeVariants : ShaderTable {
    void SetUp() override
    {
        ShaderTable::SetUp();
        uint16_t st = 5;
        memcpy(ctl[0] + 86, &st, 2);
        prog.nstage = 1;
        draw_seams.shader_get = variant_get;
        draw_seams.res_numeric = numeric_of;
        g_variant = crafted();
        g_asked.clear();
    }
};

TEST_F(ComputeVariants, IntegerImagesAndTexturesAskForTheirVariant)
{
    // image at binding 3 from slot 2 (handle word 76), texture at binding 4
    // from slot 5 (handle word 18)
    const char* img3 = R"({"binding":3,"cbuf_slot":2,"handle":76})";
    const char* tex4 = R"({"binding":4,"cbuf_slot":2,"handle":18})";
    struct {
        const char* what;
        std::string res;
        uint64_t img2, tex5;
        uint64_t want_uint, want_sint;
        size_t asked;
    } cases[] = {
        {"unsigned image", std::string(",\"images\":[") + img3 + "]", 0x11, 0, 1ull << 3, 0, 1},
        {"signed texture", std::string(",\"textures\":[") + tex4 + "]", 0, 0x22, 0, 1ull << 4, 1},
        {"both", std::string(",\"images\":[") + img3 + "],\"textures\":[" + tex4 + "]", 0x22, 0x11, 1ull << 4,
         1ull << 3, 2},
        {"float formats", std::string(",\"images\":[") + img3 + "]", 0x33, 0, 0, 0, 1},
        {"an array of two", R"(,"images":[{"binding":3,"cbuf_slot":2,"handle":76,"array":2}])", 0x11, 0, 0, 0, 0},
        {"binding 64", R"(,"images":[{"binding":64,"cbuf_slot":2,"handle":76}])", 0x11, 0, 0, 0, 0},
        {"a texel buffer", R"(,"textures":[{"binding":4,"cbuf_slot":2,"handle":18,"type":2}])", 0, 0x11, 0, 0, 0},
        {"no slot", R"(,"textures":[{"binding":4,"cbuf_slot":5,"handle":18}])", 0, 0x11, 0, 0, 0},
    };
    uint64_t serial = 900;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_base = crafted(c.res);
        prog.serial = ++serial;
        memset(ex->img, 0, sizeof ex->img);
        memset(ex->tex, 0, sizeof ex->tex);
        ex->img[5][2] = c.img2;
        ex->tex[5][5] = c.tex5;
        g_asked.clear();
        g_gets = 0;
        int present = 0;
        const GfxShader* s = shader_for(ex.get(), 5, &present);
        EXPECT_EQ(present, 1);
        EXPECT_EQ(g_asked.size(), c.asked);
        if (c.want_uint || c.want_sint) {
            EXPECT_EQ(s, g_variant);
            EXPECT_EQ(g_gets, 2) << "the zero-answer shader, then its variant";
            EXPECT_EQ(g_last.img_uint, c.want_uint);
            EXPECT_EQ(g_last.img_sint, c.want_sint);
        } else {
            EXPECT_EQ(s, g_base);
            EXPECT_EQ(g_gets, 1);
        }
    }
}

}  // namespace
