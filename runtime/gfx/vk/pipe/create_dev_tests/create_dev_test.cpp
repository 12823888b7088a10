// Graphics pipelines made on the machine's driver (lavapipe on the display of
// test.sh, validation on) from prepared shaders compiled from GLSL in the
// build: each case draws one triangle over an 8 x 1 target and reads the
// pixels back; the expected pixels are worked out by hand.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "run.h"

namespace {

constexpr uint32_t W = 8;
constexpr int NVN_RGBA8 = 37, NVN_R32F = 10, NVN_RGBA32UI = 47;

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Target {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation ia = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation ba = nullptr;
};

// The shader table reads QELT_SPIRV once a process and keeps what it loaded:
// the cases of a process share the folder (the binary's) and the key count,
// so that each shader has a key of its own. The pipeline cache files go to
// the case's own folder.
struct PipeOnDevice : ::testing::Test {
    TempDir tmp;
    std::string dir;
    VkCtx* c = nullptr;
    static inline int n_keys = 0;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        static TempDir shaders;
        dir = shaders.path + "/spirv";
        mkdir(dir.c_str(), 0755);
        setenv("QELT_SPIRV", dir.c_str(), 1);
        setenv("QELT_PIPELINE_CACHE", (tmp.path + "/pipelines.bin").c_str(), 1);
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_VK_RECORDER");
        vk_pipe_knobs_read();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
    }
    void TearDown() override
    {
        if (!c)
            return;
        vk_pipeline_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), 0);
        vk_shutdown();
    }

    // A prepared shader from a fixture, under a key of its own; res: more
    // members of its reflection.
    const GfxShader* shader(const char* name, const char* stage, const char* res = "")
    {
        uint8_t key[32];
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(0xA0 + i * 7 + n_keys * 13 + (int)strlen(name));
        key[0] = (uint8_t)n_keys++;
        static const char d[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : key) {
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        std::vector<uint8_t> spv = slurp(std::string(CREATE_FIXTURES) + "/" + name + ".spv");
        EXPECT_FALSE(spv.empty()) << name;
        FILE* f = fopen((dir + "/" + hex + ".spv").c_str(), "wb");
        fwrite(spv.data(), 1, spv.size(), f);
        fclose(f);
        f = fopen((dir + "/" + hex + ".res.json").c_str(), "wb");
        fprintf(f, "{\"stage\":\"%s\"%s}", stage, res);
        fclose(f);
        const GfxShader* s = gfx_shader_load_input(key);
        EXPECT_NE(s, nullptr) << name;
        return s;
    }

    VkPipeState state(const GfxShader* vs, const GfxShader* fs, int nvn_fmt)
    {
        VkPipeState s;
        vk_pipe_state_defaults(&s);
        s.vs = vs;
        s.fs = fs;
        s.color_fmt[0] = nvn_fmt;
        return s;
    }

    Target target(VkFormat fmt, uint32_t texel)
    {
        Target t;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = fmt;
        ii.extent = {W, 1, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(c->vma, &ii, &ai, &t.image, &t.ia, nullptr), VK_SUCCESS);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = t.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(vkCreateImageView(c->device, &vi, nullptr, &t.view), VK_SUCCESS);
        t.buf = host_buffer(W * texel, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &t.ba);
        return t;
    }
    VkBuffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VmaAllocation* a)
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &b, a, nullptr), VK_SUCCESS);
        return b;
    }

    // Draws the state into a fresh W x 1 target cleared to clear, with the
    // uniform buffer at binding 0 holding ref; the texels read back (texel
    // bytes each), or empty when there is no pipeline.
    std::vector<uint8_t> draw(const VkPipeState& s, VkFormat fmt, uint32_t texel, VkClearColorValue clear,
                              float ref = 0.0f, bool mesh = false)
    {
        const VkPipeInfo* info = nullptr;
        int pending = 1;
        VkPipeline p = vk_pipeline_graphics_async(&s, &info, &pending, 0);
        EXPECT_EQ(pending, 0);
        if (!p)
            return {};
        Target t = target(fmt, texel);
        VmaAllocation ua = nullptr;
        VkBuffer ubo = host_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &ua);
        void* map = nullptr;
        vmaMapMemory(c->vma, ua, &map);
        memset(map, 0, 256);
        memcpy(map, &ref, 4);
        vmaUnmapMemory(c->vma, ua);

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
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 2;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &ps;
        VkDescriptorPool dpool;
        EXPECT_EQ(vkCreateDescriptorPool(c->device, &dpi, nullptr, &dpool), VK_SUCCESS);

        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkRenderingAttachmentInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = t.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ca.clearValue.color = clear;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {W, 1}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(cb, &ri);
        // The draw's dynamic state first: a mesh pipeline has topology,
        // restart and vertex input static, and binding it after they were
        // set is what keeps that valid.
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
        // Every uniform buffer of the layout reads the same buffer.
        VkDescriptorBufferInfo dbi{ubo, 0, 256};
        for (uint32_t set = 0; set < info->n_sets; set++) {
            VkWriteDescriptorSet ws[16];
            uint32_t nw = 0;
            for (uint32_t i = 0; i < info->n_bindings && nw < 16; i++) {
                const VkPipeBinding& b = info->bindings[i];
                if (b.set != set || b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
                    continue;
                VkWriteDescriptorSet& w = ws[nw++];
                w = VkWriteDescriptorSet{};
                w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                w.dstBinding = b.binding;
                w.descriptorCount = 1;
                w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                w.pBufferInfo = &dbi;
            }
            int push = set ? info->push1 : info->push;
            if (push) {
                vk_pipeline_push_fn()(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, set, nw, ws);
                continue;
            }
            VkDescriptorSetAllocateInfo dai{};
            dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            dai.descriptorPool = dpool;
            dai.descriptorSetCount = 1;
            VkDescriptorSetLayout sl = set ? info->set_layout1 : info->set_layout;
            dai.pSetLayouts = &sl;
            VkDescriptorSet ds;
            EXPECT_EQ(vkAllocateDescriptorSets(c->device, &dai, &ds), VK_SUCCESS);
            for (uint32_t i = 0; i < nw; i++)
                ws[i].dstSet = ds;
            vkUpdateDescriptorSets(c->device, nw, ws, 0, nullptr);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, set, 1, &ds, 0, nullptr);
        }
        if (mesh)
            ((PFN_vkCmdDrawMeshTasksEXT)vkGetDeviceProcAddr(c->device, "vkCmdDrawMeshTasksEXT"))(cb, 1, 1, 1);
        else
            vkCmdDraw(cb, 3, 1, 0, 0);
        vkCmdEndRendering(cb);
        barrier(cb, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {W, 1, 1};
        vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.buf, 1, &r);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        std::vector<uint8_t> out(W * texel);
        vmaMapMemory(c->vma, t.ba, &map);
        vmaInvalidateAllocation(c->vma, t.ba, 0, VK_WHOLE_SIZE);
        memcpy(out.data(), map, out.size());
        vmaUnmapMemory(c->vma, t.ba);

        vkDestroyDescriptorPool(c->device, dpool, nullptr);
        vkDestroyCommandPool(c->device, pool, nullptr);
        vmaDestroyBuffer(c->vma, ubo, ua);
        vmaDestroyBuffer(c->vma, t.buf, t.ba);
        vkDestroyImageView(c->device, t.view, nullptr);
        vmaDestroyImage(c->vma, t.image, t.ia);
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
    static float f32_at(const std::vector<uint8_t>& px, int i)
    {
        float f;
        memcpy(&f, px.data() + 4 * i, 4);
        return f;
    }
};

TEST_F(PipeOnDevice, InitialisationLogsTheDecisionsOfTheDevice)
{
    EXPECT_TRUE(c->validation);   // the zero error count at the end means something
    testing::internal::CaptureStderr();
    ASSERT_EQ(ensure_init(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vk_pipeline: max push descriptors 32; dynamic vertex input 1, depth clamp 1, "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; cache " + tmp.path + "/pipelines.bin"), std::string::npos) << err;
    // The list every pipeline is made with: the fixed 19 and the optional ones on.
    EXPECT_EQ(g_pipe.n_dyn,
              19u + (uint32_t)(g_pipe.dyn_clamp + g_pipe.dyn_poly + g_pipe.dyn_blend_en + g_pipe.dyn_blend_eq + g_pipe.dyn_wmask +
                                        g_pipe.dyn_a2c));
    EXPECT_EQ(g_pipe.dyn[18], VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
    EXPECT_EQ(vk_pipeline_push_fn(), g_pipe.push);
    EXPECT_NE(vk_pipeline_push_fn(), nullptr);
}

// Alpha ramps 0, 1/8 .. 7/8 across the columns, reference 0.5 (column 4):
// exactly the columns that pass keep red, the others stay cleared.
TEST_F(PipeOnDevice, AlphaTestDiscardsExactlyTheFailingFragments)
{
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* fs = shader("ramp.frag", "ps");
    struct Case {
        int func;            // 0 never .. 6 greater or equal
        const char* pass;    // per column
    } cases[] = {
        {0, "........"}, {1, "XXXX...."}, {2, "....X..."}, {3, "XXXXX..."},
        {4, ".....XXX"}, {5, "XXXX.XXX"}, {6, "....XXXX"},
    };
    for (const Case& k : cases) {
        VkPipeState s = state(vs, fs, NVN_RGBA8);
        s.color = (s.color & ~(color_st)0xF000) | (color_st)((k.func + 1) << 12);
        std::vector<uint8_t> px = draw(s, VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}, 0.5f);
        ASSERT_EQ(px.size(), 4 * W) << "func " << k.func;
        std::string got;
        for (uint32_t x = 0; x < W; x++)
            got += px[4 * x] == 255 ? 'X' : px[4 * x] == 0 ? '.' : '?';
        EXPECT_EQ(got, k.pass) << "func " << k.func;
    }
    // NVN's "always" (8) is no test at all.
    VkPipeState s = state(vs, fs, NVN_RGBA8);
    s.color = (s.color & ~(color_st)0xF000) | (color_st)(8 << 12);
    std::vector<uint8_t> px = draw(s, VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}, 0.5f);
    ASSERT_EQ(px.size(), 4 * W);
    for (uint32_t x = 0; x < W; x++)
        EXPECT_EQ(px[4 * x], 255) << x;
}

// Without depth clip control a vertex shader whose depth cannot be rewritten
// gets no pipeline (said once, with its key), and the draw is dropped, not
// left pending; the key is not tried again.
TEST_F(PipeOnDevice, AnUnconvertibleDepthGivesNoPipeline)
{
    const GfxShader* vs = shader("nopos.vert", "vs");
    const GfxShader* fs = shader("depth.frag", "ps");
    VkPipeState s = state(vs, fs, NVN_R32F);
    s.depth_minus_w = 1;
    c->has_depth_clip_control = 0;
    testing::internal::CaptureStderr();
    const VkPipeInfo* info = nullptr;
    int pending = 1;
    EXPECT_EQ(vk_pipeline_graphics_async(&s, &info, &pending, 0), VK_NULL_HANDLE);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(vk_pipeline_graphics_async(&s, &info, &pending, 0), VK_NULL_HANDLE);
    std::string err = testing::internal::GetCapturedStderr();
    c->has_depth_clip_control = 1;
    char key[17];
    for (int i = 0; i < 8; i++)
        snprintf(key + 2 * i, 3, "%02x", gfx_shader_key(vs)[i]);
    std::string want = std::string("vk_pipeline: shader ") + key +
                       ": its -1..1 depth cannot be converted (no VK_EXT_depth_clip_control): no pipeline";
    size_t at = err.find(want);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(want, at + 1), std::string::npos) << "built twice";
    VkPipeStats st;
    vk_pipeline_stats(&st);
    EXPECT_EQ(st.failures, 1u);
    EXPECT_EQ(st.hits, 1u);
    // The same state with depth clip control is drawn.
    vk_pipeline_shutdown();
    EXPECT_NE(vk_pipeline_graphics_async(&s, &info, &pending, 0), VK_NULL_HANDLE);
}

// Clip depth -0.5 in a -1..1 range is 0.25 in 0..1, by depth clip control
// and by the rewritten vertex shader alike (without either it is clipped
// and the target keeps its clear value 7).
TEST_F(PipeOnDevice, DepthConversionInTheShaderMatchesDepthClipControl)
{
    ASSERT_TRUE(c->has_depth_clip_control);
    const GfxShader* vs = shader("minus_w.vert", "vs");
    const GfxShader* fs = shader("depth.frag", "ps");
    VkPipeState s = state(vs, fs, NVN_R32F);
    s.depth_minus_w = 1;
    VkClearColorValue seven{};
    seven.float32[0] = 7.0f;
    for (int dcc = 1; dcc >= 0; dcc--) {
        c->has_depth_clip_control = dcc;
        std::vector<uint8_t> px = draw(s, VK_FORMAT_R32_SFLOAT, 4, seven);
        ASSERT_EQ(px.size(), 4 * W) << "dcc " << dcc;
        for (uint32_t x = 0; x < W; x++)
            EXPECT_NEAR(f32_at(px, (int)x), 0.25f, 1e-6f) << "dcc " << dcc << " x " << x;
        vk_pipeline_shutdown();   // the next round builds its pipeline afresh
    }
    c->has_depth_clip_control = 1;
}

// Colour = output 0 × output 1 (SRC1_COLOR, ZERO, ADD): (0.25, 0.5, 1, 1) ×
// (1, 0.5, 0, 1) = (0.25, 0.25, 0, 1).
TEST_F(PipeOnDevice, DualSourceBlendingMultipliesByOutputOne)
{
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* fs = shader("dual.frag", "ps");
    VkPipeState s = state(vs, fs, NVN_RGBA8);
    // src 16 (SRC1_COLOR), dst 1 (ZERO), ADD, for colour and alpha.
    s.blend[0] = (blend_st)0 | (blend_st)16 << 3 | (blend_st)1 << 10 | (blend_st)16 << 17 | (blend_st)1 << 24 |
                 (blend_st)1 << 31 | (blend_st)1 << 34;
    s.color = (s.color & ~(color_st)0xFF) | 1;
    std::vector<uint8_t> px = draw(s, VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}});
    ASSERT_EQ(px.size(), 4 * W);
    for (uint32_t x = 0; x < W; x++) {
        EXPECT_NEAR(px[4 * x + 0], 64, 1) << x;
        EXPECT_NEAR(px[4 * x + 1], 64, 1) << x;
        EXPECT_EQ(px[4 * x + 2], 0) << x;
        EXPECT_EQ(px[4 * x + 3], 255) << x;
    }
}

// A fragment input the vertex shader does not write reads (0, 0, 0, 1), in
// stage-independent and single layouts.
TEST_F(PipeOnDevice, AddedVertexOutputsReadZeroZeroZeroOne)
{
    ASSERT_EQ(ensure_init(), 1);
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* fs = shader("reads.frag", "ps");
    int modes[2] = {g_pipe.indep, !g_pipe.indep};
    for (int indep : modes) {
        g_pipe.indep = indep;
        VkPipeState s = state(vs, fs, NVN_RGBA8);
        std::vector<uint8_t> px = draw(s, VK_FORMAT_R8G8B8A8_UNORM, 4, {{0.5f, 0.5f, 0.5f, 0.5f}});
        ASSERT_EQ(px.size(), 4 * W) << "indep " << indep;
        for (uint32_t x = 0; x < W; x++) {
            EXPECT_EQ(px[4 * x + 0], 0) << "indep " << indep;
            EXPECT_EQ(px[4 * x + 1], 0) << "indep " << indep;
            EXPECT_EQ(px[4 * x + 2], 0) << "indep " << indep;
            EXPECT_EQ(px[4 * x + 3], 255) << "indep " << indep;
        }
    }
}

// A float colour output into an R32G32B32A32_UINT target: the fragment
// stage's answers ask for the integer variant, which stores the bits; it
// draws what a hand-written unsigned-output twin draws: 1.5, -2.0, 1000.25
// and 0.0 as IEEE bits.
TEST_F(PipeOnDevice, IntegerOutputVariantDrawsWhatItsGlslTwinDraws)
{
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* fs = shader("float_out.frag", "ps");
    const GfxShader* twin = shader("uint_twin.frag", "ps");
    VkPipeState s = state(vs, fs, NVN_RGBA32UI);
    GfxShaderAnswers a{};
    vk_pipeline_answers(&s, 4, &a);
    ASSERT_EQ(a.out_type[0], 2);
    const GfxShader* variant = gfx_shader_int_variant(fs, &a);
    ASSERT_NE(variant, fs);
    VkClearColorValue nine{};
    nine.uint32[0] = nine.uint32[1] = nine.uint32[2] = nine.uint32[3] = 9;
    s.fs = variant;
    std::vector<uint8_t> got = draw(s, VK_FORMAT_R32G32B32A32_UINT, 16, nine);
    s.fs = twin;
    std::vector<uint8_t> want = draw(s, VK_FORMAT_R32G32B32A32_UINT, 16, nine);
    ASSERT_EQ(got.size(), 16 * W);
    EXPECT_EQ(got, want);
    const uint32_t bits[4] = {0x3FC00000u, 0xC0000000u, 0x447A1000u, 0u};
    for (uint32_t x = 0; x < W; x++)
        EXPECT_EQ(memcmp(got.data() + 16 * x, bits, 16), 0) << x;
}

// QELT_FS_SOLID: "all" draws every fragment shader as the built-in magenta
// one; a list of SPIR-V hashes replaces only the shaders it names.
TEST_F(PipeOnDevice, SolidFragmentShadersReplaceAllOrTheNamedOnes)
{
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* ramp = shader("ramp.frag", "ps");
    const GfxShader* dual = shader("dual.frag", "ps");
    auto first = [&](const GfxShader* fs) {
        std::vector<uint8_t> px = draw(state(vs, fs, NVN_RGBA8), VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}});
        EXPECT_EQ(px.size(), 4 * W);
        return px.size() < 4 ? std::vector<uint8_t>{} : std::vector<uint8_t>(px.begin() + 4, px.begin() + 8);
    };
    const std::vector<uint8_t> magenta = {255, 0, 255, 255};
    setenv("QELT_FS_SOLID", "all", 1);
    vk_pipe_knobs_read();
    EXPECT_EQ(first(ramp), magenta);
    vk_pipeline_shutdown();
    char named[64];
    snprintf(named, sizeof named, "x,%016llx", (unsigned long long)gfx_shader_spirv_fnv(dual));
    setenv("QELT_FS_SOLID", named, 1);
    vk_pipe_knobs_read();
    EXPECT_EQ(first(dual), magenta);
    EXPECT_EQ(first(ramp), (std::vector<uint8_t>{255, 0, 0, 32}));   // its own: alpha 1/8
    unsetenv("QELT_FS_SOLID");
    vk_pipe_knobs_read();
}

// QELT_PIPE_STALL: only builds with a shader whose key starts with the
// prefix are held up, and say so.
TEST_F(PipeOnDevice, BuildStallMatchesTheShaderKeyPrefix)
{
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* fs = shader("ramp.frag", "ps");
    const GfxShader* other = shader("dual.frag", "ps");
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%02x%02x:1", gfx_shader_key(fs)[0], gfx_shader_key(fs)[1]);
    ASSERT_NE(memcmp(gfx_shader_key(vs), gfx_shader_key(fs), 2), 0);
    ASSERT_NE(memcmp(gfx_shader_key(other), gfx_shader_key(fs), 2), 0);
    setenv("QELT_PIPE_STALL", prefix, 1);
    vk_pipe_knobs_read();
    pipe_settings_reset();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(draw(state(vs, other, NVN_RGBA8), VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}).empty());
    std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(draw(state(vs, fs, NVN_RGBA8), VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}).empty());
    std::string stalled = testing::internal::GetCapturedStderr();
    unsetenv("QELT_PIPE_STALL");
    vk_pipe_knobs_read();
    pipe_settings_reset();
    EXPECT_EQ(quiet.find("QELT_PIPE_STALL"), std::string::npos) << quiet;
    char hex[17];
    for (int i = 0; i < 8; i++)
        snprintf(hex + 2 * i, 3, "%02x", gfx_shader_key(fs)[i]);
    EXPECT_NE(stalled.find(std::string("vk_pipeline: QELT_PIPE_STALL: a build with shader ") + hex + " sleeps 1 ms"),
              std::string::npos)
        << stalled;
}

// Layouts as the replay gets them: a pair and a single layout of the same
// shaders are different layouts; pipelines of the same bindings share one;
// the draw cache makes uniform buffers dynamic while they fit the limit and
// counts the layouts where they do not.
TEST_F(PipeOnDevice, LayoutsAreSharedSplitAndMadeDynamicAsDecided)
{
    ASSERT_EQ(ensure_init(), 1);
    const GfxShader* vs = shader("full.vert", "vs");
    const GfxShader* vs2 = shader("full.vert", "vs");
    const GfxShader* fs = shader("ramp.frag", "ps");
    auto info_of = [&](const GfxShader* v) {
        VkPipeState s = state(v, fs, NVN_RGBA8);
        const VkPipeInfo* info = nullptr;
        EXPECT_NE(vk_pipeline_graphics_async(&s, &info, nullptr, 0), VK_NULL_HANDLE);
        return info;
    };
    g_pipe.indep = 1;
    const VkPipeInfo* pair = info_of(vs);
    g_pipe.indep = 0;
    const VkPipeInfo* single = info_of(vs);
    const VkPipeInfo* single2 = info_of(vs2);
    ASSERT_TRUE(pair && single && single2);
    EXPECT_EQ(pair->n_sets, 2u);
    EXPECT_NE(pair->set_layout1, VK_NULL_HANDLE);
    EXPECT_EQ(single->n_sets, 1u);
    EXPECT_NE(pair->layout, single->layout);
    EXPECT_EQ(single->layout, single2->layout);
    EXPECT_EQ(single->n_bindings, 1u);   // binding 0, seen by both stages
    EXPECT_EQ(single->bindings[0].stages, (VkShaderStageFlags)(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_TRUE(single->push);
    EXPECT_NE(single->tpl[0], VK_NULL_HANDLE);

    // Three uniform buffers (0 and the reflection's 1 and 2).
    const GfxShader* ubos = shader("full.vert", "vs", R"(,"cbufs":[{"binding":1},{"binding":2}])");
    g_pipe.draw_cache = 1;
    g_pipe.max_dyn_ubo = 2;
    VkPipeStats before;
    vk_pipeline_stats(&before);
    const VkPipeInfo* over = info_of(ubos);
    VkPipeStats after;
    vk_pipeline_stats(&after);
    ASSERT_TRUE(over);
    EXPECT_EQ(after.dyn_over, before.dyn_over + 1);
    EXPECT_FALSE(over->push);
    for (uint32_t i = 0; i < over->n_bindings; i++)
        EXPECT_EQ(over->bindings[i].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) << i;
    const GfxShader* ubos2 = shader("full.vert", "vs", R"(,"cbufs":[{"binding":1},{"binding":2}])");
    g_pipe.max_dyn_ubo = 3;
    const VkPipeInfo* fits = info_of(ubos2);
    ASSERT_TRUE(fits);
    ASSERT_EQ(fits->n_bindings, 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(fits->bindings[i].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) << i;
    g_pipe.draw_cache = 0;
}

// A mesh shader without a task shader: a mesh pipeline, logged once as
// the run's first.
TEST_F(PipeOnDevice, AMeshShaderDrawsThroughAMeshPipeline)
{
    if (!c->has_mesh)
        GTEST_SKIP() << "the device has no mesh shaders";
    unsetenv("QELT_MESH_COMPUTE");
    const GfxShader* ms = shader("full.mesh", "mesh");
    const GfxShader* fs = shader("ramp.frag", "ps");
    ASSERT_EQ(gfx_shader_mesh_kind(ms), 2);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> px = draw(state(ms, fs, NVN_RGBA8), VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}, 0, true);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(px.size(), 4 * W) << err;
    for (uint32_t x = 0; x < W; x++) {
        EXPECT_EQ(px[4 * x], 255) << x;
        EXPECT_NEAR(px[4 * x + 3], (int)(x * 255.0 / 8.0 + 0.5), 1) << x;
    }
    EXPECT_NE(err.find("vk_pipeline: first task/mesh pipeline built (mesh)"), std::string::npos) << err;
}

// The fragment shader's own binding 1 reaches its buffer in both layouts:
// moved to set 1 of a pair, or raised past the vertex stage's bindings 1-3
// (to 4) in a single layout, where binding 1 is the vertex stage's.
TEST_F(PipeOnDevice, FragmentBindingsAreMovedToTheirPlaceInTheLayout)
{
    ASSERT_EQ(ensure_init(), 1);
    const GfxShader* vs = shader("full.vert", "vs", R"(,"cbufs":[{"binding":1},{"binding":2},{"binding":3}])");
    const GfxShader* fs = shader("ubo.frag", "ps", R"(,"cbufs":[{"binding":1}])");
    int modes[2] = {1, 0};
    for (int indep : modes) {
        g_pipe.indep = indep;
        VkPipeState s = state(vs, fs, NVN_RGBA8);
        std::vector<uint8_t> px = draw(s, VK_FORMAT_R8G8B8A8_UNORM, 4, {{0, 0, 0, 0}}, 0.5f);
        ASSERT_EQ(px.size(), 4 * W) << "indep " << indep;
        for (uint32_t x = 0; x < W; x++)
            EXPECT_NEAR(px[4 * x], 128, 1) << "indep " << indep << " x " << x;
        const VkPipeInfo* info = nullptr;
        vk_pipeline_graphics_async(&s, &info, nullptr, 0);
        ASSERT_TRUE(info);
        const VkPipeBinding& last = info->bindings[info->n_bindings - 1];
        EXPECT_EQ(last.stages, (VkShaderStageFlags)VK_SHADER_STAGE_FRAGMENT_BIT);
        EXPECT_EQ(last.set, indep ? 1 : 0);
        EXPECT_EQ(last.binding, indep ? 1 : 4);
    }
    EXPECT_EQ(vk_validation_errors_total(), 0);
}

// Shutdown waits for the idle device under the queue lock, and not while
// it holds the pipeline lock: a thread holding the queue lock holds it up,
// and the pipeline lock stays free meanwhile.
TEST_F(PipeOnDevice, ShutdownWaitsUnderTheQueueLockNotThePipelineLock)
{
    ASSERT_EQ(ensure_init(), 1);
    std::atomic<int> held{0}, release{0};
    std::thread holder([&] {
        vk_queue_lock();
        held = 1;
        while (!release)
            std::this_thread::yield();
        vk_queue_unlock();
    });
    while (!held)
        std::this_thread::yield();
    std::atomic<int> done{0};
    std::thread closer([&] {
        vk_pipeline_shutdown();
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.load(), 0) << "the idle wait did not take the queue lock";
    int free_lock = plat_mutex_trylock(&g_pipe.lock);
    EXPECT_TRUE(free_lock) << "the pipeline lock is held during the idle wait";
    if (free_lock)
        plat_mutex_unlock(&g_pipe.lock);
    release = 1;
    holder.join();
    closer.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(g_pipe.ready, 0);
}

}  // namespace
