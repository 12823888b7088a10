// Library keys and the library table's decisions, with made-up shaders and
// no device: which state reaches which of the four keys, and what a lookup
// answers for absent, building, queued, built and failed records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "pipe_tests/pipe_fixture.h"
#include "platform/platform.h"

namespace {

constexpr int NVN_RGBA8 = 37, NVN_R32F = 10;

struct Four {
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
};

struct LibKeys : PipeFixture {
    void SetUp() override
    {
        PipeFixture::SetUp();
        g_pipe.indep = g_pipe.gpl = 1;
        g_pipe.f_fill_non_solid = 1;
        vs_outs_reset();
    }
    void TearDown() override
    {
        vs_outs_reset();
        PipeFixture::TearDown();
    }
    static Four keys_of(const VkPipeState& s)
    {
        GKey k;
        gkey_fill(&s, &k);
        Four f;
        // Garbage first: every byte of a key must be written.
        memset(&f, 0xA5, sizeof f);
        lib_keys(&s, &k, &f.vi, &f.pr, &f.fs, &f.fo);
        return f;
    }
    // 'V', 'P', 'F', 'O' for the keys of a and b that differ, '.' for equal ones.
    static std::string differ(const Four& a, const Four& b)
    {
        std::string r;
        r += memcmp(&a.vi, &b.vi, sizeof a.vi) ? 'V' : '.';
        r += memcmp(&a.pr, &b.pr, sizeof a.pr) ? 'P' : '.';
        r += memcmp(&a.fs, &b.fs, sizeof a.fs) ? 'F' : '.';
        r += memcmp(&a.fo, &b.fo, sizeof a.fo) ? 'O' : '.';
        return r;
    }
};

TEST_F(LibKeys, EachStateFieldReachesOnlyTheLibrariesOfItsPart)
{
    FakeShader vs, vs2, fs, fs2;
    vs.in_mask = 1u << 0;
    vs.out_mask = 1u << 0;
    fs.in_mask = fs2.in_mask = 1u << 0;
    fs.out_mask = fs2.out_mask = 1u << 0;   // colour output 0
    VkPipeState base = state_with(&vs, &fs);
    base.color_fmt[0] = NVN_RGBA8;
    base.vstream[0].stride = 16;
    struct Case {
        const char* what;
        void (*change)(VkPipeState& s, const FakeShader* vs2, const FakeShader* fs2);
        const char* want;
    } cases[] = {
        {"blending on target 0", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.color |= 1; }, "...O"},
        {"write mask", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.chmask.mask &= ~0xEu; }, "...O"},
        {"colour format", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.color_fmt[0] = NVN_R32F; },
         "...O"},
        {"alpha test", [](VkPipeState& s, const FakeShader*, const FakeShader*) {
             s.color = (s.color & ~(color_st)0xF000) | (color_st)(5 << 12);
         }, "..F."},
        {"fragment shader", [](VkPipeState& s, const FakeShader*, const FakeShader* f2) { s.fs = f2->as(); }, "..F."},
        {"4 samples", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.samples = 4; }, "..FO"},
        {"vertex attribute", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.vattr[0] = vattr(1, 4, 0); },
         "V..."},
        {"points", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.prim = 0; }, "V..."},
        {"depth -1..1", [](VkPipeState& s, const FakeShader*, const FakeShader*) { s.depth_minus_w = 1; }, ".P.."},
        {"line polygons", [](VkPipeState& s, const FakeShader*, const FakeShader*) {
             s.poly = (s.poly & ~(poly_st)0x18) | (poly_st)(1 << 3);
         }, ".P.."},
        {"vertex shader", [](VkPipeState& s, const FakeShader* v2, const FakeShader*) { s.vs = v2->as(); }, ".P.."},
    };
    vs2.in_mask = vs.in_mask;
    vs2.out_mask = vs.out_mask;
    Four a = keys_of(base);
    EXPECT_EQ(a.vi.kind, 0u);
    EXPECT_EQ(a.pr.kind, 1u);
    EXPECT_EQ(a.fs.kind, 2u);
    EXPECT_EQ(a.fo.kind, 3u);
    EXPECT_EQ(differ(a, keys_of(base)), "....") << "keys are not filled deterministically";
    for (const Case& c : cases) {
        VkPipeState s = base;
        c.change(s, &vs2, &fs2);
        EXPECT_EQ(differ(a, keys_of(s)), c.want) << c.what;
    }
}

// The pre-rasterization key names the outputs the vertex shader must add
// and describes exactly those; the other descriptions stay zero.
TEST_F(LibKeys, PreRasterizationKeyDescribesOnlyTheMissingOutputs)
{
    FakeShader vs, fs;
    vs.out_mask = 1u << 0;
    fs.in_mask = (1u << 0) | (1u << 3);
    fs.in[0] = {0, 4, 0};
    fs.in[3] = {1, 2, 0};
    VkPipeState s = state_with(&vs, &fs);
    s.color_fmt[0] = NVN_RGBA8;
    Four f = keys_of(s);
    EXPECT_EQ(f.pr.missing, 1u << 3);
    EXPECT_EQ(f.pr.vs, vs.as());
    EXPECT_EQ(f.pr.fin[3].type, 1);
    EXPECT_EQ(f.pr.fin[3].comps, 2);
    GfxShaderIo zero[32] = {};
    f.pr.fin[3] = GfxShaderIo{};
    EXPECT_EQ(memcmp(f.pr.fin, zero, sizeof zero), 0);
    EXPECT_EQ(f.pr.pad, 0);
}

struct LibTable : LibKeys {
    void SetUp() override
    {
        LibKeys::SetUp();
        g_libq = LibQueue{};
        libs_reset_logs();
    }
    void TearDown() override
    {
        plat_mutex_lock(&g_pipe.lock);
        libs_destroy();
        plat_mutex_unlock(&g_pipe.lock);
        g_libq = LibQueue{};
        LibKeys::TearDown();
    }
};

// Without a device every build fails, which is enough to see who builds.
TEST_F(LibTable, LookupsAnswerByTheRecordsState)
{
    FakeShader vs, fs;
    VkPipeState s = state_with(&vs, &fs);
    GKey k;
    gkey_fill(&s, &k);
    Four f = keys_of(s);
    const VkPipeline fake = (VkPipeline)(uintptr_t)0x1234;
    plat_mutex_lock(&g_pipe.lock);
    int miss = 0;
    // Absent, not to be built: a miss, and no record is made.
    EXPECT_EQ(lib_get(0, &s, &k, nullptr, &f.vi, sizeof f.vi, 0, &miss), VK_NULL_HANDLE);
    EXPECT_EQ(miss, 1);
    uint64_t h = key_hash(&f.vi, sizeof f.vi);
    EXPECT_EQ(lib_find(h, &f.vi, sizeof f.vi), nullptr);
    // Building on another thread, not to be waited for: a miss.
    Lib* b = lib_new(h, &f.vi, sizeof f.vi);
    ASSERT_NE(b, nullptr);
    miss = 0;
    EXPECT_EQ(lib_get(0, &s, &k, nullptr, &f.vi, sizeof f.vi, 0, &miss), VK_NULL_HANDLE);
    EXPECT_EQ(miss, 1);
    // Built: its pipeline, with or without building allowed.
    b->pipe = fake;
    b->building = 0;
    for (int build : {0, 1}) {
        miss = 0;
        EXPECT_EQ(lib_get(0, &s, &k, nullptr, &f.vi, sizeof f.vi, build, &miss), fake);
        EXPECT_EQ(miss, 0);
    }
    b->pipe = VK_NULL_HANDLE;   // no driver to destroy it
    // Failed: stays failed, never built again.
    EXPECT_EQ(lib_get(0, &s, &k, nullptr, &f.vi, sizeof f.vi, 1, &miss), VK_NULL_HANDLE);
    EXPECT_EQ(miss, 0);
    EXPECT_EQ(g_pipe.g.lib_n[0], 0u);
    // A shader library needs the half layout of a stage-independent pair.
    Layout single{};
    miss = 0;
    EXPECT_EQ(lib_get(1, &s, &k, &single, &f.pr, sizeof f.pr, 1, &miss), VK_NULL_HANDLE);
    EXPECT_EQ(miss, 1);
    EXPECT_EQ(lib_find(key_hash(&f.pr, sizeof f.pr), &f.pr, sizeof f.pr), nullptr);
    // A feedback loop is never linked, and nothing is looked up for it.
    Layout pair{};
    pair.set1 = (VkDescriptorSetLayout)(uintptr_t)0x99;
    GKey kl = k;
    kl.fbl = 1;
    int final = 0;
    EXPECT_EQ(gpl_link(&s, &kl, &pair, 1, &final), VK_NULL_HANDLE);
    EXPECT_EQ(final, 1);
    EXPECT_EQ(lib_find(key_hash(&f.fo, sizeof f.fo), &f.fo, sizeof f.fo), nullptr);
    EXPECT_EQ(g_pipe.g.defer + g_pipe.g.link_fail, 0u);
    plat_mutex_unlock(&g_pipe.lock);
}

// A drawing thread that needs a queued library takes its job off the queue
// and builds it itself.
TEST_F(LibTable, AQueuedJobIsTakenOverByTheThreadThatNeedsIt)
{
    FakeShader vs;
    VkPipeState s = state_with(&vs);
    GKey k;
    gkey_fill(&s, &k);
    Four f = keys_of(s);
    plat_mutex_lock(&g_pipe.lock);
    uint64_t h = key_hash(&f.fo, sizeof f.fo);
    Lib* b = lib_new(h, &f.fo, sizeof f.fo);
    ASSERT_NE(b, nullptr);
    LibJob* before = (LibJob*)calloc(1, sizeof(LibJob));
    LibJob* j = (LibJob*)calloc(1, sizeof(LibJob));
    LibJob* after = (LibJob*)calloc(1, sizeof(LibJob));
    j->b = b;
    j->kind = 3;
    j->s = s;
    j->k = k;
    before->next = j;
    j->next = after;
    g_libq.head = before;
    g_libq.tail = after;
    b->job = j;
    int miss = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib_get(3, &s, &k, nullptr, &f.fo, sizeof f.fo, 1, &miss), VK_NULL_HANDLE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(miss, 0);
    EXPECT_EQ(g_libq.stolen, 1u);
    EXPECT_EQ(g_libq.head, before);
    EXPECT_EQ(before->next, after);
    EXPECT_EQ(g_libq.tail, after);
    EXPECT_EQ(b->job, nullptr);
    EXPECT_EQ(b->building, 0);
    EXPECT_EQ(g_pipe.g.lib_n[3], 1u);
    EXPECT_EQ(g_pipe.g.lib_fail, 1u);
    EXPECT_NE(err.find("vk_pipeline: gpl: stage library 3 not built"), std::string::npos) << err;
    g_libq.head = g_libq.tail = nullptr;
    free(before);
    free(after);
    plat_mutex_unlock(&g_pipe.lock);
}

// A thread waiting for a library that a worker builds wakes when the record
// is dropped, finds it gone and builds the library itself; it never touches
// the freed record (AddressSanitizer would say so).
TEST_F(LibTable, DroppingARecordWakesItsWaiters)
{
    FakeShader vs;
    VkPipeState s = state_with(&vs);
    GKey k;
    gkey_fill(&s, &k);
    Four f = keys_of(s);
    uint64_t h = key_hash(&f.vi, sizeof f.vi);
    plat_mutex_lock(&g_pipe.lock);
    Lib* b = lib_new(h, &f.vi, sizeof f.vi);
    ASSERT_NE(b, nullptr);
    plat_mutex_unlock(&g_pipe.lock);
    std::atomic<int> state{0};
    std::thread waiter([&] {
        plat_mutex_lock(&g_pipe.lock);
        state = 1;
        int miss = 0;
        lib_get(0, &s, &k, nullptr, &f.vi, sizeof f.vi, 1, &miss);
        state = 2;
        plat_mutex_unlock(&g_pipe.lock);
    });
    while (state.load() == 0)
        plat_sleep_ms(1);
    plat_sleep_ms(50);
    plat_mutex_lock(&g_pipe.lock);
    EXPECT_EQ(state.load(), 1) << "the waiter did not wait for the building record";
    testing::internal::CaptureStderr();
    lib_drop(b);
    plat_mutex_unlock(&g_pipe.lock);
    for (int i = 0; i < 500 && state.load() != 2; i++)
        plat_sleep_ms(10);
    testing::internal::GetCapturedStderr();
    if (state.load() != 2) {
        waiter.detach();
        FAIL() << "the waiter did not come back after the record was dropped";
    }
    waiter.join();
    plat_mutex_lock(&g_pipe.lock);
    Lib* again = lib_find(h, &f.vi, sizeof f.vi);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->building, 0);
    EXPECT_EQ(g_pipe.g.lib_n[0], 1u);
    plat_mutex_unlock(&g_pipe.lock);
}

}  // namespace
