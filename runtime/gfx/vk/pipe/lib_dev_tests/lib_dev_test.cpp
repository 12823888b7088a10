// Graphics pipeline libraries on the machine's driver (lavapipe on the display
// of test.sh, which has VK_EXT_graphics_pipeline_library with fast linking;
// validation on, 0 errors): fast links drawn and read back beside the
// optimised pipeline, what is shared between pipelines, what is never
// linked, failures; the graphics side of the pairs prewarm and the --prewarm
// command on the stand-in game.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "platform/platform.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

constexpr uint32_t W = 8;
constexpr int NVN_RGBA8 = 37, NVN_R32F = 10;

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string hex(const uint8_t* k)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

// The prepared-shader folder is read once per process: one for every test.
const std::string& spirv_dir()
{
    static TempDir t;
    static std::string d = [] {
        std::string p = t.path + "/spirv";
        mkdir(p.c_str(), 0755);
        setenv("QELT_SPIRV", p.c_str(), 1);
        return p;
    }();
    return d;
}

struct Libs : ::testing::Test {
    TempDir tmp;
    VkCtx* c = nullptr;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        spirv_dir();
        setenv("QELT_PIPELINE_CACHE", (tmp.path + "/pipelines.bin").c_str(), 1);
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_VK_RECORDER");
        vk_pipe_knobs_read();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        ASSERT_EQ(ensure_init(), 1);
        ASSERT_EQ(g_pipe.gpl, 1) << "the driver has no graphics pipeline libraries";
        ASSERT_EQ(g_pipe.indep, 1);
        libs_reset_logs();
        vs_outs_reset();
        g_pipe.g = PipeLinkStats{};
    }
    void TearDown() override
    {
        if (!c)
            return;
        vk_pipeline_shutdown();
        vs_outs_reset();
        EXPECT_EQ(vk_validation_errors_total(), 0);
        vk_shutdown();
    }

    // A prepared shader from a fixture under a key of its own.
    const GfxShader* shader(const char* name, const char* stage, uint8_t* id_out = nullptr, const char* more = "")
    {
        static int n = 0;
        uint8_t key[32];
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(0x5C + i * 3 + n * 17);
        key[0] = (uint8_t)n++;
        key[1] = 0xD1;
        std::vector<uint8_t> spv = slurp(std::string(LIB_FIXTURES) + "/" + name + ".spv");
        EXPECT_FALSE(spv.empty()) << name;
        std::string h = hex(key);
        write_text(spirv_dir() + "/" + h + ".spv", std::string(spv.begin(), spv.end()));
        write_text(spirv_dir() + "/" + h + ".res.json", std::string("{\"stage\":\"") + stage + "\"" + more + "}");
        if (id_out)
            memcpy(id_out, key, 32);
        const GfxShader* s = gfx_shader_load_input(key);
        EXPECT_NE(s, nullptr) << name;
        return s;
    }

    static VkPipeState state(const GfxShader* vs, const GfxShader* fs, int fmt = NVN_RGBA8)
    {
        VkPipeState s;
        vk_pipe_state_defaults(&s);
        s.vs = vs;
        s.fs = fs;
        s.color_fmt[0] = fmt;
        return s;
    }
    // The stage-independent layout pair of a state (lock held).
    static Layout* pair_of(const VkPipeState& s)
    {
        static Bindings B, F;
        B = Bindings{};
        F = Bindings{};
        if (!add_stage(&B, s.vs, 0) || (s.fs && !add_stage(&F, s.fs, 0)))
            return nullptr;
        return layout_pair(&B, &F);
    }
    struct Linked {
        VkPipeline p = VK_NULL_HANDLE;
        int final = -1;
        const Layout* l = nullptr;
    };
    static Linked link(const VkPipeState& s, int build)
    {
        Linked r;
        GKey k;
        gkey_fill(&s, &k);
        plat_mutex_lock(&g_pipe.lock);
        r.l = pair_of(s);
        EXPECT_NE(r.l, nullptr);
        if (r.l)
            r.p = gpl_link(&s, &k, r.l, build, &r.final);
        plat_mutex_unlock(&g_pipe.lock);
        return r;
    }
    static std::vector<uint64_t> built()
    {
        return {g_pipe.g.lib_n[0], g_pipe.g.lib_n[1], g_pipe.g.lib_n[2], g_pipe.g.lib_n[3]};
    }

    // Draws one triangle with p over a W x 1 RGBA8 target cleared to zero;
    // the texels read back.
    std::vector<uint8_t> draw(VkPipeline p, const VkPipeState& s)
    {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {W, 1, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        VkImage img;
        VmaAllocation ia;
        EXPECT_EQ(vmaCreateImage(c->vma, &ii, &ai, &img, &ia, nullptr), VK_SUCCESS);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view;
        EXPECT_EQ(vkCreateImageView(c->device, &vi, nullptr, &view), VK_SUCCESS);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4 * W;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VkBuffer buf;
        VmaAllocation ba;
        EXPECT_EQ(vmaCreateBuffer(c->vma, &bi, &bai, &buf, &ba, nullptr), VK_SUCCESS);

        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        VkCommandPool pool;
        EXPECT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo cai{};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBuffer cb;
        EXPECT_EQ(vkAllocateCommandBuffers(c->device, &cai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &cbi);
        barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkRenderingAttachmentInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {W, 1}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(cb, &ri);
        vk_pipeline_set_dynamic(cb, &s, nullptr);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        VkViewport vp{0, 0, (float)W, 1, 0, 1};
        VkRect2D sc{{0, 0}, {W, 1}};
        vkCmdSetViewportWithCount(cb, 1, &vp);
        vkCmdSetScissorWithCount(cb, 1, &sc);
        vkCmdSetDepthBias(cb, 0, 0, 0);
        float bc[4] = {0, 0, 0, 0};
        vkCmdSetBlendConstants(cb, bc);
        vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        vkCmdDraw(cb, 3, 1, 0, 0);
        vkCmdEndRendering(cb);
        barrier(cb, img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {W, 1, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &r);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        std::vector<uint8_t> out(4 * W);
        void* map = nullptr;
        vmaMapMemory(c->vma, ba, &map);
        vmaInvalidateAllocation(c->vma, ba, 0, VK_WHOLE_SIZE);
        memcpy(out.data(), map, out.size());
        vmaUnmapMemory(c->vma, ba);
        vkDestroyCommandPool(c->device, pool, nullptr);
        vmaDestroyBuffer(c->vma, buf, ba);
        vkDestroyImageView(c->device, view, nullptr);
        vmaDestroyImage(c->vma, img, ia);
        return out;
    }
    static void barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to)
    {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
    }
    static std::vector<uint8_t> solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < W; i++)
            v.insert(v.end(), {r, g, b, a});
        return v;
    }
};

// The fast link draws what the optimised pipeline draws; a pipeline that
// differs only in its colour target reuses three of the four libraries, and
// with those built a link on the drawing thread builds only what has no
// shader.
TEST_F(Libs, AFastLinkDrawsLikeTheOptimisedPipelineAndSharesLibraries)
{
    VkPipeState s = state(shader("tri.vert", "vs"), shader("red.frag", "ps"));
    Linked a = link(s, 1);
    ASSERT_NE(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(a.final, 1);
    EXPECT_EQ(g_pipe.g.links, 1u);
    EXPECT_EQ(built(), (std::vector<uint64_t>{1, 1, 1, 1}));
    EXPECT_EQ(draw(a.p, s), solid(255, 0, 0, 255));
    GKey k;
    gkey_fill(&s, &k);
    VkPipeline opt = create_graphics(&s, &k, a.l, 0);
    ASSERT_NE(opt, VK_NULL_HANDLE);
    EXPECT_EQ(draw(opt, s), solid(255, 0, 0, 255));

    VkPipeState r32 = s;
    r32.color_fmt[0] = NVN_R32F;
    Linked b = link(r32, 0);
    ASSERT_NE(b.p, VK_NULL_HANDLE);
    EXPECT_EQ(b.final, 1);
    EXPECT_EQ(built(), (std::vector<uint64_t>{1, 1, 1, 2}));
    EXPECT_EQ(g_pipe.g.links, 2u);
    EXPECT_EQ(g_pipe.g.lib_fail + g_pipe.g.link_fail + g_pipe.g.defer, 0u);
    for (VkPipeline p : {a.p, opt, b.p})
        vkDestroyPipeline(c->device, p, nullptr);
}

// The vertex library adds the output the fragment shader reads and the
// vertex shader lacks: (0, 0, 0, 1).
TEST_F(Libs, AnAddedVertexOutputReadsZeroZeroZeroOne)
{
    VkPipeState s = state(shader("tri.vert", "vs"), shader("reads.frag", "ps"));
    Linked a = link(s, 1);
    ASSERT_NE(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(draw(a.p, s), solid(0, 0, 0, 255));
    vkDestroyPipeline(c->device, a.p, nullptr);
}

// On the drawing thread (build 0) a shader library that is absent, or still
// building elsewhere, defers the link: nothing, *final 0, nothing built.
TEST_F(Libs, ALinkWithoutItsShaderLibrariesIsDeferred)
{
    VkPipeState s = state(shader("tri.vert", "vs"), shader("red.frag", "ps"));
    Linked a = link(s, 0);
    EXPECT_EQ(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(a.final, 0);
    EXPECT_EQ(g_pipe.g.defer, 1u);
    EXPECT_EQ(built(), (std::vector<uint64_t>{0, 0, 0, 0}));
    GKey k;
    gkey_fill(&s, &k);
    ViKey vk;
    PrKey pk;
    FsKey fk;
    FoKey ok;
    plat_mutex_lock(&g_pipe.lock);
    lib_keys(&s, &k, &vk, &pk, &fk, &ok);
    Lib* b = lib_new(key_hash(&pk, sizeof pk), &pk, sizeof pk);   // a worker builds it
    ASSERT_NE(b, nullptr);
    plat_mutex_unlock(&g_pipe.lock);
    a = link(s, 0);
    EXPECT_EQ(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(a.final, 0);
    EXPECT_EQ(g_pipe.g.defer, 2u);
    plat_mutex_lock(&g_pipe.lock);
    lib_drop(b);
    plat_mutex_unlock(&g_pipe.lock);
    // Once it may build, the link is made.
    a = link(s, 1);
    EXPECT_NE(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(a.final, 1);
    vkDestroyPipeline(c->device, a.p, nullptr);
}

TEST_F(Libs, AColourFeedbackLoopIsNeverLinked)
{
    VkPipeState s = state(shader("tri.vert", "vs"), shader("red.frag", "ps"));
    s.feedback = 1;
    Linked a = link(s, 1);
    EXPECT_EQ(a.p, VK_NULL_HANDLE);
    EXPECT_EQ(a.final, 1);
    EXPECT_EQ(built(), (std::vector<uint64_t>{0, 0, 0, 0}));
}

// A fragment shader the alpha test cannot go into gets its library without
// the test and without a word; the complete pipeline says so once.
TEST_F(Libs, AnAlphaTestThatCannotApplyStillGivesAFragmentLibrary)
{
    VkPipeState s = state(shader("tri.vert", "vs"), shader("nocolor.frag", "ps"));
    s.color = (s.color & ~(color_st)0xF000) | (color_st)(5 << 12);
    GKey k;
    gkey_fill(&s, &k);
    ASSERT_EQ(k.alpha_func, 5);
    std::string err = capture_stderr([&] {
        Linked a = link(s, 1);
        EXPECT_NE(a.p, VK_NULL_HANDLE);
        if (a.p)
            vkDestroyPipeline(c->device, a.p, nullptr);
    });
    EXPECT_EQ(g_pipe.g.lib_fail, 0u);
    EXPECT_EQ(err.find("alpha"), std::string::npos) << err;
}

// A library that fails stays failed and is not built again; every link that
// needs it fails, said once; the ninth failed build of a run is counted but
// not logged.
TEST_F(Libs, AFailedLibraryStaysFailed)
{
    c->has_depth_clip_control = 0;   // the depth of nopos.vert cannot be rewritten then
    const GfxShader* fs = shader("red.frag", "ps");
    VkPipeState s = state(shader("nopos.vert", "vs"), fs);
    s.depth_minus_w = 1;
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 2; i++) {
            Linked a = link(s, 1);
            EXPECT_EQ(a.p, VK_NULL_HANDLE);
            EXPECT_EQ(a.final, 1);
        }
    });
    EXPECT_EQ(g_pipe.g.lib_fail, 1u);
    EXPECT_EQ(g_pipe.g.link_fail, 2u);
    EXPECT_EQ(count_in(err, "vk_pipeline: gpl: fast link failed; such draws wait or skip as without GPL"), 1) << err;
    err += capture_stderr([&] {
        for (int i = 0; i < 9; i++) {
            VkPipeState t = state(shader("nopos.vert", "vs"), fs);
            t.depth_minus_w = 1;
            link(t, 1);
        }
    });
    c->has_depth_clip_control = 1;
    EXPECT_EQ(g_pipe.g.lib_fail, 10u);
    EXPECT_EQ(count_in(err, "vk_pipeline: gpl: stage library 1 not built"), 8) << err;
}

// A draw whose pipeline is held in the driver (QELT_PIPE_STALL on its
// vertex shader) gets a fast link from its libraries; the optimised pipeline
// replaces it once built (one swap), and both draw the same.
TEST_F(Libs, AStalledPipelineIsFastLinkedThenSwapped)
{
    uint8_t vid[32];
    VkPipeState s = state(shader("tri.vert", "vs", vid), shader("red.frag", "ps"));
    std::string prefix = hex(vid).substr(0, 16);
    setenv("QELT_PIPE_STALL", (prefix + ":250").c_str(), 1);
    vk_pipe_knobs_read();
    pipe_settings_reset();
    vk_pipeline_async_enable();
    int pending = -1;
    VkPipeline fast = VK_NULL_HANDLE;
    std::string err = capture_stderr([&] { fast = vk_pipeline_graphics_async(&s, nullptr, &pending, 60000); });
    ASSERT_NE(fast, VK_NULL_HANDLE) << err;
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(g_pipe.g.dlinks, 1u);
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&g_pipe.lock);
    Pipe* e = pipe_find(&k, sizeof k, key_hash(&k, sizeof k));
    plat_mutex_unlock(&g_pipe.lock);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fast, fast);
    unsigned inflight = 1;
    int busy = 0;
    for (int i = 0; i < 6000 && inflight; i++) {
        plat_sleep_ms(10);
        vk_pipeline_async_busy(&inflight, &busy);
    }
    EXPECT_EQ(inflight, 0u);
    unsetenv("QELT_PIPE_STALL");
    vk_pipe_knobs_read();
    pipe_settings_reset();
    VkPipeline opt = vk_pipeline_graphics_async(&s, nullptr, &pending, 0);
    ASSERT_NE(opt, VK_NULL_HANDLE);
    EXPECT_NE(opt, fast);
    EXPECT_EQ(e->fast, fast);   // kept for destruction at shutdown
    EXPECT_EQ(g_pipe.g.swaps, 1u);
    VkPipeStats st;
    vk_pipeline_stats(&st);
    EXPECT_EQ(st.async_built, 1u);
    EXPECT_NE(err.find("vk_pipeline: QELT_PIPE_STALL: a build with shader " + prefix + " sleeps 250 ms"),
              std::string::npos)
        << err;
    EXPECT_EQ(draw(fast, s), solid(255, 0, 0, 255));
    EXPECT_EQ(draw(opt, s), solid(255, 0, 0, 255));
    g_async.on = 0;
}

PairRec pair_rec(const uint8_t* vs, const uint8_t* fs, uint32_t flags)
{
    PairRec r{};
    if (vs)
        memcpy(r.vs, vs, 32);
    if (fs)
        memcpy(r.fs, fs, 32);
    r.flags = flags;
    return r;
}

// The pairs prewarm builds the shader libraries of every pair (and those of
// the alpha functions 5 and 7 for an alpha-tested pair); a draw of the pair
// afterwards only links.
TEST_F(Libs, PairsPrewarmBuildsTheShaderLibrariesADrawLinks)
{
    uint8_t vs[32], red[32], reads[32], gone[32];
    const GfxShader* v = shader("tri.vert", "vs", vs);
    const GfxShader* f = shader("red.frag", "ps", red);
    shader("reads.frag", "ps", reads);
    memset(gone, 0x4E, sizeof gone);
    std::vector<PairRec> recs = {pair_rec(vs, red, 1), pair_rec(vs, reads, 0), pair_rec(gone, red, 0)};
    PairsHeader h;
    memcpy(h.magic, "QEL_PAIR", 8);
    h.version = 3;
    h.count = (uint32_t)recs.size();
    std::string bytes((const char*)&h, sizeof h);
    bytes.append((const char*)recs.data(), recs.size() * sizeof(PairRec));
    std::string path = tmp.file("pipeline-pairs.bin");
    ASSERT_TRUE(write_text(path, bytes));
    setenv("QELT_PAIRS_THREADS", "2", 1);
    vk_pipe_knobs_read();
    std::string err = capture_stderr([&] { pairs_prewarm_at(path.c_str(), ""); });
    unsetenv("QELT_PAIRS_THREADS");
    vk_pipe_knobs_read();
    // One pre-rasterization library (both pairs give the vertex shader the
    // same outputs), fragment libraries: red as drawn, with alpha functions
    // 5 and 7, and reads.
    EXPECT_EQ(built(), (std::vector<uint64_t>{0, 1, 4, 0})) << err;
    EXPECT_EQ(g_pipe.g.lib_fail, 0u);
    EXPECT_NE(err.find("vk_pipeline: pairs prewarm: 3 records in " + path + " (2 used, 1 dropped), 3 shaders and 0 "
                       "integer variants; 5 shader libraries and compute pipelines (0 compute, 0 of them heavy and "
                       "last, 0 failed) on 2 threads;"),
              std::string::npos)
        << err;
    VkPipeState d;
    memset(&d, 0, sizeof d);
    d.vs = v;
    d.fs = f;
    d.samples = 1;
    d.prim = 4;
    d.depth_minus_w = 1;
    d.poly = 16;
    d.color_fmt[0] = NVN_RGBA8;
    Linked a = link(d, 0);
    ASSERT_NE(a.p, VK_NULL_HANDLE) << err;
    EXPECT_EQ(built(), (std::vector<uint64_t>{1, 1, 4, 1}));
    vkDestroyPipeline(c->device, a.p, nullptr);
}

// Integer variants are prewarmed too: a vertex shader whose attribute 0 is
// an integer in the game gets a pre-rasterization library of its own, a
// fragment shader with raw outputs a fragment library of its own.
TEST_F(Libs, PairsPrewarmBuildsTheLibrariesOfIntegerVariants)
{
    uint8_t vs[32], fs[32];
    shader("attr.vert", "vs", vs, ",\"int_inputs\":1");
    shader("red.frag", "ps", fs, ",\"raw_outputs\":1");
    std::vector<PairRec> recs = {pair_rec(vs, fs, 0)};
    PairsHeader h;
    memcpy(h.magic, "QEL_PAIR", 8);
    h.version = 3;
    h.count = 1;
    std::string bytes((const char*)&h, sizeof h);
    bytes.append((const char*)recs.data(), sizeof(PairRec));
    std::string path = tmp.file("pipeline-pairs.bin");
    ASSERT_TRUE(write_text(path, bytes));
    std::string err = capture_stderr([&] { pairs_prewarm_at(path.c_str(), ""); });
    EXPECT_EQ(built(), (std::vector<uint64_t>{0, 2, 2, 0})) << err;
    EXPECT_EQ(g_pipe.g.lib_fail, 0u);
    EXPECT_NE(err.find("(1 used, 0 dropped), 2 shaders and 2 integer variants; 4 shader libraries"), std::string::npos)
        << err;
}

// QELT_PIPE_MISS names what a deferred link lacked; QELT_PIPE_TRACE names
// every shader library compiled.
TEST_F(Libs, MissAndTraceLinesNameTheShaders)
{
    uint8_t vid[32], fid[32];
    VkPipeState s = state(shader("tri.vert", "vs", vid), shader("red.frag", "ps", fid));
    setenv("QELT_PIPE_MISS", "1", 1);
    setenv("QELT_PIPE_TRACE", "1", 1);
    vk_pipe_knobs_read();
    libs_reset_logs();
    std::string err = capture_stderr([&] {
        link(s, 0);
        Linked a = link(s, 1);
        if (a.p)
            vkDestroyPipeline(c->device, a.p, nullptr);
    });
    unsetenv("QELT_PIPE_MISS");
    unsetenv("QELT_PIPE_TRACE");
    vk_pipe_knobs_read();
    libs_reset_logs();
    EXPECT_NE(err.find("vk_pipeline: miss pr vs " + hex(vid) + " fs " + hex(fid) +
                       " missing 0 clamp 0 poly 0 minus_w 0 dsb 0 a2c 0 alpha 0"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vk_pipeline: compiling vs " + hex(vid) + " thread "), std::string::npos) << err;
    EXPECT_NE(err.find("vk_pipeline: compiling fs " + hex(fid) + " thread "), std::string::npos) << err;
}

// --prewarm on the stand-in game folder: its pairs file's libraries and
// compute programs are built and the command ends "done" with exit code 0.
TEST(PrewarmCommand, BuildsTheStandInGamesPairsAndEndsDone)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    std::string standin = QELT_BINARY_DIR "/game";
    if (access((standin + "/pipeline-pairs.bin").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no stand-in game";
    TempDir game;
    ASSERT_TRUE(link_game(standin, game.path));
    ASSERT_EQ(symlink((standin + "/spirv").c_str(), game.file("spirv").c_str()), 0);
    ASSERT_EQ(symlink((standin + "/pipeline-pairs.bin").c_str(), game.file("pipeline-pairs.bin").c_str()), 0);
    RunResult r = run_program({QELT_BINARY_DIR "/qelt", "--prewarm"},
                              {"QELT_GAME_DIR=" + game.path, "QELT_GPU=vulkan", "QELT_VK_VALIDATION=1",
                               "QELT_PIPELINE_CACHE", "QELT_SPIRV", "QELT_LOG_NAME", "QELT_PAIRS_THREADS",
                               "QELT_PAIRS_STALL_MS", "QELT_PIPE_STALL"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("vk_pipeline: --prewarm done"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vk_pipeline: pairs prewarm: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" records in " + game.path + "/pipeline-pairs.bin ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 0 dropped)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not built"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A library build that does not come back within the stall limit: the
// command gives up, saves the caches and ends at once with code 0 while the
// build is still asleep in the driver.
TEST(PrewarmCommand, AStalledBuildEndsTheCommandAtOnceWithCodeZero)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    std::string standin = QELT_BINARY_DIR "/game";
    std::vector<uint8_t> pairs = slurp(standin + "/pipeline-pairs.bin");
    if (pairs.size() < 16 + sizeof(PairRec))
        GTEST_SKIP() << "no stand-in game";
    PairRec first;
    memcpy(&first, pairs.data() + 16, sizeof first);
    TempDir game;
    ASSERT_TRUE(link_game(standin, game.path));
    ASSERT_EQ(symlink((standin + "/spirv").c_str(), game.file("spirv").c_str()), 0);
    ASSERT_EQ(symlink((standin + "/pipeline-pairs.bin").c_str(), game.file("pipeline-pairs.bin").c_str()), 0);
    std::string prefix = hex(first.vs).substr(0, 16);
    uint64_t t0 = plat_now_ns();
    RunResult r = run_program({QELT_BINARY_DIR "/qelt", "--prewarm"},
                              {"QELT_GAME_DIR=" + game.path, "QELT_GPU=vulkan", "QELT_PIPE_STALL=" + prefix + ":60000",
                               "QELT_PAIRS_STALL_MS=1", "QELT_PIPELINE_CACHE", "QELT_SPIRV", "QELT_LOG_NAME",
                               "QELT_PAIRS_THREADS"});
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("vk_pipeline: QELT_PIPE_STALL: a build with shader " + prefix), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the setup goes on, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vk_pipeline: --prewarm done; the libraries the driver did not finish are built as the game "
                         "draws"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vk_pipeline: cache saved"), std::string::npos) << r.err;
    EXPECT_LT(ms, 30000.0) << "the command waited for the sleeping build";
}

}  // namespace
