// Bindless rows on lavapipe (validation on) over a guest heap. One compute
// program in two forms: the classic form (banks, texture and storage buffer
// through set 0) run in a child process with QELT_BINDLESS=0, the bindless
// form (banks and storage buffer by device address from row 0, the texture
// by index from set 2) with QELT_BINDLESS=1 here; both write the same 4 x 4
// image, compared byte for byte and with the words worked out by hand. One
// bank and the storage buffer are read in place from the pool's own buffer
// (a shadow copy, or with QELT_SHADOW=0 the imported guest pages), so GPU
// memory must have given it the device-address usage and memory; validation
// errors fail the test. Also the rows' entries against addresses asked of
// Vulkan by the test, the index of a destroyed view, and the placeholders'
// views leaving set 2 when they are destroyed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bl_classic_comp.h"
#include "bl_rows_comp.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

extern char** environ;

namespace {

using exec_dev::MiB;

// The child's output file: set, the classic form runs and writes its image there.
const char* ref_path() { return getenv("QELT_BL_TEST_REF"); }

// Tests whose name ends in "Imported" back the pool by importing the guest
// pages (QELT_SHADOW=0); the child inherits the setting.
bool imported_test()
{
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return n.size() > 8 && n.compare(n.size() - 8, 8, "Imported") == 0;
}

struct BlDev : ::testing::Test {
    uint64_t heap = 0;
    uint64_t P = 0;      // the pool: heap + 1 MiB, 8 MiB long
    pool_t pool{};
    long errors0 = 0;
    VkExec* ex = nullptr;
    DrawB* own_b = nullptr;

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        // Before anything asks; the replay's settings are read again.
        setenv("QELT_BINDLESS", ref_path() ? "0" : "1", 1);
        unsetenv("QELT_DRAW_CACHE");
        vk_exec_knobs_read();
        if (imported_test())
            setenv("QELT_SHADOW", "0", 1);
        else if (!ref_path())
            unsetenv("QELT_SHADOW");
        exec_dev::validation_on();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        P = heap + MiB;
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, P, 8 * MiB));
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        ex->fence = vk_sync_reserve();
        exec_dev::draw_thread_up(&own_b);
        limits_init();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        exec_dev::retire(ex->fence);
        vk_exec_draw_shutdown();
        exec_dev::draw_thread_free(own_b);
        free(ex);
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
};

// ---- The program in its two forms ------------------------------------------------------------
// Bindings 1 and 2 the banks (NVN compute banks 5 and 6), 3 the texture
// (slot 0), 4 the storage image (slot 0), 5 the storage buffer (its address
// in the first entry of the compute stage's table, c0 + 0x310). The bindless
// form leaves 1, 2, 3 and 5 out of set 0 (they are row entries) and has set 2
// and 24 bytes of push constants.
struct Prog {
    VkDescriptorSetLayout sl = VK_NULL_HANDLE, empty = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorUpdateTemplate tpl = VK_NULL_HANDLE;
    GfxShaderRes res[5]{};
    VkPipeBinding b[5]{};
    VkPipeInfo info{};

    explicit Prog(int bindless)
    {
        VkDevice dev = vk_ctx()->device;
        const VkDescriptorType types[5] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                           VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                           VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
        const uint8_t kinds[5] = {0, 0, 2, 3, 1};
        VkDescriptorSetLayoutBinding lb[5]{};
        VkDescriptorUpdateTemplateEntry te[5]{};
        uint32_t n = 0;
        for (uint32_t i = 0; i < 5; i++) {
            int row = bindless && i != 3;
            res[i].binding = (uint16_t)(i + 1);
            res[i].slot = (int16_t)(i < 2 ? 5 + i : 0);
            res[i].type = 3;   // 2D
            res[i].cbuf_slot = -1;
            res[i].samp_slot = -1;
            b[i].binding = (uint16_t)(i + 1);
            b[i].stage = 5;
            b[i].kind = kinds[i];
            b[i].type = types[i];
            b[i].count = 1;
            b[i].stages = VK_SHADER_STAGE_COMPUTE_BIT;
            b[i].res = &res[i];
            b[i].row = (uint8_t)row;
            if (row)
                continue;
            lb[n].binding = i + 1;
            lb[n].descriptorType = types[i];
            lb[n].descriptorCount = 1;
            lb[n].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
            te[n].dstBinding = i + 1;
            te[n].descriptorCount = 1;
            te[n].descriptorType = types[i];
            te[n].offset = 24 * (size_t)i;
            te[n].stride = 24;
            n++;
        }
        res[3].format = 25;   // RGBA8
        res[4].cbuf_slot = 0;
        res[4].handle = 0x310 / 4;
        // Both banks are bound with 32 bytes; the bindless program reads 2
        // literal rows of A (in place) and 4 of B (a padded copy).
        res[0].handle = bindless ? 2 : 0;
        res[1].handle = bindless ? 4 : 0;
        res[2].flags = bindless ? 0x80 : 0;
        VkDescriptorSetLayoutCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        sci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        sci.bindingCount = n;
        sci.pBindings = lb;
        EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &sci, nullptr, &sl), VK_SUCCESS);
        VkDescriptorSetLayoutCreateInfo eci{};
        eci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &eci, nullptr, &empty), VK_SUCCESS);
        VkDescriptorSetLayout sets[3] = {sl, empty, bindless ? vk_bl_set_layout() : VK_NULL_HANDLE};
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 48};
        VkPipelineLayoutCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pci.setLayoutCount = bindless ? 3 : 1;
        pci.pSetLayouts = sets;
        pci.pushConstantRangeCount = bindless ? 1 : 0;
        pci.pPushConstantRanges = &pr;
        EXPECT_EQ(vkCreatePipelineLayout(dev, &pci, nullptr, &pl), VK_SUCCESS);
        pipe = bindless ? vk_compute_pipeline(dev, pl, bl_rows_comp, sizeof bl_rows_comp)
                       : vk_compute_pipeline(dev, pl, bl_classic_comp, sizeof bl_classic_comp);
        EXPECT_NE(pipe, VK_NULL_HANDLE);
        VkDescriptorUpdateTemplateCreateInfo tci{};
        tci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
        tci.descriptorUpdateEntryCount = n;
        tci.pDescriptorUpdateEntries = te;
        tci.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR;
        tci.descriptorSetLayout = sl;
        tci.pipelineBindPoint = VK_PIPELINE_BIND_POINT_COMPUTE;
        tci.pipelineLayout = pl;
        EXPECT_EQ(vkCreateDescriptorUpdateTemplate(dev, &tci, nullptr, &tpl), VK_SUCCESS);
        info.pipeline = pipe;
        info.layout = pl;
        info.set_layout = sl;
        info.push = 1;
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = 5;
        info.bindings = b;
        info.n_sets = 1;
        info.tpl[0] = tpl;
        info.pc_stages = bindless ? VK_SHADER_STAGE_COMPUTE_BIT : 0;
        info.bl = bindless ? 2 : 0;
    }
    ~Prog()
    {
        VkDevice dev = vk_ctx()->device;
        vkDestroyDescriptorUpdateTemplate(dev, tpl, nullptr);
        vkDestroyPipeline(dev, pipe, nullptr);
        vkDestroyPipelineLayout(dev, pl, nullptr);
        vkDestroyDescriptorSetLayout(dev, sl, nullptr);
        vkDestroyDescriptorSetLayout(dev, empty, nullptr);
    }
};

tex_t texture_at(uint64_t addr, pool_t* p, uint32_t w)
{
    tex_t t = exec_dev::texture_rec(p, addr, 37, w, 4);   // RGBA8
    t.magic = 1;
    return t;
}

// The scene both forms run in: the banks' and the storage buffer's guest
// bytes (each bank followed by bytes that must never be read), the texture's
// texels and the output image.
struct Scene {
    uint32_t* a = nullptr;
    uint32_t* b = nullptr;
    uint32_t* sb = nullptr;
    std::vector<uint8_t> texels = std::vector<uint8_t>(64);
    tex_t tt{}, ti{};

    void make(uint64_t P, pool_t* pool)
    {
        a = (uint32_t*)(uintptr_t)(P + 0x1000);
        b = (uint32_t*)(uintptr_t)(P + 0x1100);
        sb = (uint32_t*)(uintptr_t)(P + 0x1200);
        for (int i = 0; i < 16; i++) {
            a[i] = i < 8 ? 0x01020304u * (uint32_t)(i + 1) : 0xdeadbe00u + (uint32_t)i;
            b[i] = i < 8 ? 0x10203040u + 0x1111u * (uint32_t)i : 0xbadc0de0u + (uint32_t)i;
            sb[i] = 0x0f1e2d3cu ^ (0x01010101u * (uint32_t)(i + 3));
        }
        vk_guest_written(P + 0x1000, 0x300);
        tt = texture_at(P + 0x10000, pool, 4);
        ti = texture_at(0x8000200000ull, nullptr, 4);
        for (int i = 0; i < 64; i++)
            texels[i] = (uint8_t)(i * 7 + 11);
        NVNcopyRegion all{0, 0, 0, 4, 4, 1};
        vk_write_texels(&tt, nullptr, &all, texels.data(), 0, 0);
        vk_texture_register(7, &tt, nullptr);
        vk_texture_register(8, &ti, nullptr);
        samp_par sp;
        memset(&sp, 0, sizeof sp);
        sp.aniso = 1.0f;
        sp.lod_max = 1000.0f;
        vk_sampler_register(3, &sp);
    }
    // The 16 words the program writes, worked out from the bytes above.
    std::vector<uint32_t> expected() const
    {
        std::vector<uint32_t> w(16);
        for (int i = 0; i < 4; i++) {
            w[i] = a[i];
            w[4 + i] = a[4 + i] ^ b[i];
            w[12 + i] = b[4 + i] ^ sb[4 + i];
        }
        for (int c = 0; c < 4; c++)   // texel (1, 0), channel c, in byte c of its word
            w[8 + c] = texels[4 + c];
        return w;
    }
};

// Binds prog's resources and dispatches it once; returns the output image's
// 64 bytes.
std::vector<uint8_t> run(VkExec* ex, const Prog& prog, Scene& s, uint64_t P)
{
    memset(ex->ubo, 0, sizeof ex->ubo);
    ex->ubo[5][2] = p_bind_buf{5, 2, P + 0x1000, 32};
    ex->ubo[5][3] = p_bind_buf{5, 3, P + 0x1100, 32};
    memset(ex->ssbo, 0, sizeof ex->ssbo);
    ex->ssbo[5][0] = p_bind_buf{5, 0, P + 0x1200, 64};
    ex->tex[5][0] = 7 | (3ull << 20);
    ex->img[5][0] = 8;
    memset(dtl_b, 0, sizeof(DrawB));
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    exec_dev::full_barrier(cb);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, prog.pipe);
    bind_resources(ex, &prog.info);
    vkCmdDispatch(cb, 1, 1, 1);
    exec_dev::full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    std::vector<uint8_t> px(64, 0);
    NVNcopyRegion all{0, 0, 0, 4, 4, 1};
    EXPECT_EQ(vk_texture_read_image(&s.ti, nullptr, &all, px.data(), 0, 0), 1);
    return px;
}

std::vector<uint32_t> words(const std::vector<uint8_t>& px)
{
    std::vector<uint32_t> w(16);
    memcpy(w.data(), px.data(), 64);
    return w;
}

// The child: the classic form with QELT_BINDLESS=0, its image into the file.
TEST_F(BlDev, DISABLED_ClassicFormReference)
{
    if (!ref_path())
        GTEST_SKIP() << "run by BindlessAndClassicFormsWriteTheSamePixels";
    ASSERT_EQ(vk_bindless_on(), 0);
    Scene s;
    s.make(P, &pool);
    Prog prog(0);
    std::vector<uint8_t> px = run(ex, prog, s, P);
    EXPECT_EQ(words(px), s.expected());
    FILE* f = fopen(ref_path(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(px.data(), 1, px.size(), f), px.size());
    fclose(f);
}

// Keys in set 2's table now (views and samplers).
int live_keys()
{
    BlKeys* k = vk_bl_keys();
    int n = 0;
    for (uint32_t i = 0; i < kBlSlots; i++)
        n += k->key[i] > 2;
    return n;
}

// Both forms over the fixture's pool, the classic one in a child process;
// then the texture view's leaving set 2 with its image.
void same_pixels(BlDev* t)
{
    VkExec* ex = t->ex;
    uint64_t P = t->P;
    // The classic form in a process of its own (QELT_BINDLESS is read once).
    char path[] = "/tmp/qelt_bl_refXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string filter = "--gtest_filter=BlDev.DISABLED_ClassicFormReference";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "QELT_BINDLESS=", 14) != 0)
            env.push_back(*e);
    env.push_back(std::string("QELT_BL_TEST_REF=") + path);
    env.push_back("QELT_BINDLESS=0");
    std::vector<char*> envp, argv = {exe, filter.data(), disabled.data(), nullptr};
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), envp.data()), 0);

    ASSERT_EQ(vk_bindless_on(), 1);
    Scene s;
    s.make(P, &t->pool);
    Prog prog(1);
    std::vector<uint8_t> px = run(ex, prog, s, P);
    EXPECT_EQ(words(px), s.expected()) << "the bindless form read other bytes";

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the classic form's run failed";
    std::vector<uint8_t> ref(64, 0);
    FILE* f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(ref.data(), 1, ref.size(), f), ref.size());
    fclose(f);
    unlink(path);
    EXPECT_EQ(px, ref) << "the two forms wrote other pixels";

    // The texture's view and its sampler are in set 2; destroying the image
    // drops the view, one key. (Keys are not told apart by their low bit:
    // with the validation layer's handles a view's handle may be odd.)
    EXPECT_EQ(live_keys(), 2) << "the texture's view and sampler are not in the key table once each";
    vk_upload_begin();
    const VkTexImage* img = vk_texture_by_id(7, nullptr, nullptr);
    vk_upload_end();
    ASSERT_NE(img, nullptr);
    vk_exec_image_gone(img->image);
    EXPECT_EQ(live_keys(), 1) << "a destroyed view is still in set 2";
}

// Bank A and the storage buffer in the pool's shadow copy (lavapipe's default).
TEST_F(BlDev, BindlessAndClassicFormsWriteTheSamePixels)
{
    if (ref_path())
        GTEST_SKIP() << "the child runs the classic form only";
    same_pixels(this);
}

// The same over imported guest pages: memory allocated outside the allocator.
TEST_F(BlDev, BindlessAndClassicFormsWriteTheSamePixelsImported)
{
    if (ref_path())
        GTEST_SKIP() << "the child runs the classic form only";
    same_pixels(this);
}

// ---- Entries and indices ------------------------------------------------------------------------
VkDeviceAddress address_of(VkBuffer b)
{
    VkBufferDeviceAddressInfo di{};
    di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    di.buffer = b;
    return vkGetBufferDeviceAddress(vk_ctx()->device, &di);
}

TEST_F(BlDev, EntriesGoToTheirStagesRowAtTheirBindingWithZerosBetween)
{
    if (ref_path())
        GTEST_SKIP();
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    ASSERT_NE(scratch(ex, 4096, &buf, &off), nullptr);
    VkDeviceAddress base = address_of(buf);
    ASSERT_NE(base, 0u);
    struct Binding {
        uint8_t stage, kind, row;
        uint16_t res_binding, count;
        VkDeviceSize offset, range;
    } in[] = {
        {0, 1, 1, 5, 1, 256, 100},                      // vertex storage buffer at entry 5
        {4, 0, 1, 63, 1, 512, VK_WHOLE_SIZE},           // fragment bank at the last entry, whole size
        {4, 0, 0, 2, 1, 0, 64},                         // a classic bank: in the set, not in a row
        {5, 0, 1, 1, 2, 1024, 0x100000010ull},          // compute bank array, entries 1 and 2, range clamped
    };
    GfxShaderRes res[4]{};
    VkPipeBinding b[4]{};
    VkDescSlot d[5]{};
    uint32_t nd = 0;
    for (int i = 0; i < 4; i++) {
        res[i].binding = in[i].res_binding;
        res[i].cbuf_slot = -1;
        res[i].samp_slot = -1;
        b[i].binding = (uint16_t)(10 + i);
        b[i].stage = in[i].stage;
        b[i].kind = in[i].kind;
        b[i].count = in[i].count;
        b[i].res = &res[i];
        b[i].row = in[i].row;
        for (uint32_t j = 0; j < in[i].count; j++)
            d[nd++].buffer = VkDescriptorBufferInfo{buf, off + in[i].offset + 16 * j, in[i].range};
    }
    VkPipeInfo info{};
    info.n_bindings = 4;
    info.bindings = b;
    info.bl = 1;
    BlEntry e[2][kBlRowEntries];
    memset(e, 0xcc, sizeof e);
    uint32_t span[2] = {99, 99};
    vk_exec_bl_entries(&info, d, e, span);
    ASSERT_EQ(span[0], 6u);
    ASSERT_EQ(span[1], 64u);
    auto entry = [](VkDeviceAddress a, uint32_t range) {
        return std::vector<uint32_t>{(uint32_t)a, (uint32_t)(a >> 32), range, 0};
    };
    auto got = [&](int r, int i) { return std::vector<uint32_t>(e[r][i].w, e[r][i].w + 4); };
    const std::vector<uint32_t> zero = {0, 0, 0, 0};
    EXPECT_EQ(got(0, 0), zero);
    EXPECT_EQ(got(0, 1), entry(base + off + 1024, 0xffffffffu)) << "compute bank element 0";
    EXPECT_EQ(got(0, 2), entry(base + off + 1040, 0xffffffffu)) << "compute bank element 1";
    EXPECT_EQ(got(0, 3), zero);
    EXPECT_EQ(got(0, 4), zero);
    EXPECT_EQ(got(0, 5), entry(base + off + 256, 100)) << "vertex storage buffer";
    for (int i = 0; i < 63; i++)
        EXPECT_EQ(got(1, i), zero) << "fragment row entry " << i;
    EXPECT_EQ(got(1, 63), entry(base + off + 512, 0)) << "a whole-size range reads as 0";
}

TEST_F(BlDev, AViewMadeAgainGetsANewIndexAndItsOldOneOnlyAfterTheWorkBeforeItsDestroy)
{
    if (ref_path())
        GTEST_SKIP();
    VkDevice dev = vk_ctx()->device;
    vk_bl_set_layout();
    VkImage image;
    VmaAllocation alloc;
    ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT, &image, &alloc),
              VK_SUCCESS);
    auto make_view = [&]() {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView v = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImageView(dev, &vi, nullptr, &v), VK_SUCCESS);
        return v;
    };
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler samp;
    ASSERT_EQ(vkCreateSampler(dev, &si, nullptr, &samp), VK_SUCCESS);
    static std::vector<std::pair<void (*)(void*), void*>> deferred;
    deferred.clear();
    vk_bl_defer_seam = [](void (*fn)(void*), void* arg) { deferred.push_back({fn, arg}); };
    auto index = [&](VkImageView v) {
        VkDescriptorImageInfo ii{samp, v, VK_IMAGE_LAYOUT_GENERAL};
        BlEntry e;
        vk_bl_tex_entry(3, &ii, &e);   // 2D
        EXPECT_EQ(e.w[1], 0u) << "the one sampler's index";
        return e.w[0];
    };
    VkImageView a = make_view(), b = make_view();
    uint32_t ia = index(a), ib = index(b);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(index(a), ia) << "the same view again";
    vk_bl_view_gone(a);
    ASSERT_EQ(deferred.size(), 1u);
    vk_bl_view_gone(a);
    EXPECT_EQ(deferred.size(), 1u) << "a view gone twice";
    uint32_t v;
    EXPECT_EQ(bl_find(vk_bl_keys(), (uint64_t)a, &v), 0);
    // The same handle entered again, before the work recorded before its
    // destroy is done: a new index, not the old one.
    uint32_t ia2 = index(a);
    EXPECT_NE(ia2, ia);
    EXPECT_NE(ia2, ib);
    vk_bl_view_gone(a);
    ASSERT_EQ(deferred.size(), 2u);
    VkImageView c = make_view();
    uint32_t ic = index(c);
    EXPECT_NE(ic, ia);
    EXPECT_NE(ic, ia2);
    // The work is done: the indices are given out again, the most recent first.
    for (auto& f : deferred)
        f.first(f.second);
    VkImageView d1 = make_view(), d2 = make_view();
    EXPECT_EQ(index(d1), ia2);
    EXPECT_EQ(index(d2), ia);
    vk_bl_defer_seam = nullptr;
    for (VkImageView x : {a, b, c, d1, d2}) {
        vk_bl_view_gone(x);
        vkDestroyImageView(dev, x, nullptr);
    }
    vkDestroySampler(dev, samp, nullptr);
    vmaDestroyImage(vk_ctx()->vma, image, alloc);
}

}  // namespace

namespace {

// A level-2 program whose shadow texture is unbound reads the depth
// placeholder through set 2; destroying the placeholders drops its index from
// set 2 (given back once the work recorded before is done) before its view goes.
TEST_F(BlDev, AnUnboundTexturesPlaceholderLeavesSet2WhenThePlaceholdersAreDestroyed)
{
    if (ref_path())
        GTEST_SKIP();
    Prog prog(1);
    prog.res[2].type = 3 | 0x400;   // 2D, depth compare: the depth placeholder
    memset(ex->ubo, 0, sizeof ex->ubo);
    ex->ubo[5][2] = p_bind_buf{5, 2, P + 0x1000, 32};
    ex->ubo[5][3] = p_bind_buf{5, 3, P + 0x1100, 32};
    memset(ex->ssbo, 0, sizeof ex->ssbo);
    ex->ssbo[5][0] = p_bind_buf{5, 0, P + 0x1200, 64};
    memset(ex->tex, 0, sizeof ex->tex);
    memset(ex->img, 0, sizeof ex->img);
    memset(dtl_b, 0, sizeof(DrawB));
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, prog.pipe);
    bind_resources(ex, &prog.info);
    vk_upload_end();
    vk_upload_flush(1);
    // The one key that is not a placeholder sampler's is the view's.
    BlKeys* k = vk_bl_keys();
    const uint64_t samp[2] = {bl_sampler_key(vk_exec_dummy_sampler(0)), bl_sampler_key(vk_exec_dummy_sampler(1))};
    uint64_t view = 0;
    int views = 0;
    for (uint32_t i = 0; i < kBlSlots; i++)
        if (k->key[i] > 2 && k->key[i] != samp[0] && k->key[i] != samp[1])
            view = k->key[i], views++;
    ASSERT_EQ(views, 1) << "the placeholder's view is not in set 2 once";
    uint32_t index = 0;
    ASSERT_EQ(bl_find(k, view, &index), 1);

    static std::vector<uint32_t> freed;
    freed.clear();
    vk_bl_defer_seam = [](void (*)(void*), void* arg) { freed.push_back((uint32_t)(uintptr_t)arg); };
    vk_exec_draw_shutdown();
    vk_bl_defer_seam = nullptr;
    EXPECT_EQ(freed, std::vector<uint32_t>{index}) << "the placeholder's index was not given back";
}

}  // namespace
