// The draw cache on lavapipe (validation on): sets found by layout and
// descriptors, destroy notes of handles the cache names and of others, the
// emptying at three quarters full, pools of an emptied cache kept until the
// fence of the lookup that emptied it, and the draw-cache bind that turns
// uniform-buffer offsets into dynamic offsets. Expected sets and counts
// follow from the lookups made; the bound offsets are read from the
// replay's own record of them and from the descriptors it hands the cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "run.h"

namespace {

int g_writes;
// A write callback that only counts (the sets of these lookups are never bound).
void count_write(void*, VkDescriptorSet) { g_writes++; }

struct DcacheDev : ::testing::Test {
    uint64_t heap = 0;
    long errors0 = 0;
    VkDevice dev = VK_NULL_HANDLE;
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;     // 0: a dynamic uniform buffer, 1: a sampled image
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation ialloc = nullptr;
    VkSampler samp = VK_NULL_HANDLE;
    DrawB* own_b = nullptr;

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        dev = vk_ctx()->device;
        VkDescriptorSetLayoutBinding b[2]{};
        b[0].binding = 0;
        b[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        b[0].descriptorCount = 1;
        b[0].stageFlags = VK_SHADER_STAGE_ALL;
        b[1].binding = 1;
        b[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[1].descriptorCount = 1;
        b[1].stageFlags = VK_SHADER_STAGE_ALL;
        VkDescriptorSetLayoutCreateInfo lci{};
        lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        lci.bindingCount = 2;
        lci.pBindings = b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &lci, nullptr, &sl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pci.setLayoutCount = 1;
        pci.pSetLayouts = &sl;
        ASSERT_EQ(vkCreatePipelineLayout(dev, &pci, nullptr, &pl), VK_SUCCESS);
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = 65536;
        bci.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bci, &ai, &buf, &balloc, nullptr), VK_SUCCESS);
        ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT, &img, &ialloc),
                  VK_SUCCESS);
        VkSamplerCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        ASSERT_EQ(vkCreateSampler(dev, &sci, nullptr, &samp), VK_SUCCESS);
        exec_dev::draw_thread_up(&own_b);
        // Each test starts with an empty cache.
        vk_dcache_drop();
        g_writes = 0;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        exec_dev::retire(vk_sync_reserve());
        vk_dcache_drop();
        exec_dev::retire(vk_sync_reserve());
        vk_destroy_note((uint64_t)samp);
        vkDestroySampler(dev, samp, nullptr);
        vmaDestroyImage(vk_ctx()->vma, img, ialloc);
        vmaDestroyBuffer(vk_ctx()->vma, buf, balloc);
        vkDestroyPipelineLayout(dev, pl, nullptr);
        vkDestroyDescriptorSetLayout(dev, sl, nullptr);
        exec_dev::draw_thread_free(own_b);
        vk_exec_draw_shutdown();
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
    VkImageView view_new()
    {
        VkImageViewCreateInfo vci{};
        vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vci.image = img;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = VK_FORMAT_R8G8B8A8_UNORM;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView v = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImageView(dev, &vci, nullptr, &v), VK_SUCCESS);
        return v;
    }
    void descs(VkDescSlot d[2], VkDeviceSize range, VkImageView v)
    {
        memset(d, 0, 2 * sizeof(VkDescSlot));
        d[0].buffer = VkDescriptorBufferInfo{buf, 0, range};
        d[1].image = VkDescriptorImageInfo{samp, v, VK_IMAGE_LAYOUT_GENERAL};
    }
    static uint32_t used()
    {
        uint32_t u, p, r;
        vk_dcache_counts(&u, &p, &r);
        return u;
    }
};

// The write callback of real sets: the descriptors through writes.
struct RealWrite {
    const VkDescSlot* d;
    int calls;
};
void real_write(void* arg, VkDescriptorSet set)
{
    RealWrite* w = (RealWrite*)arg;
    w->calls++;
    VkWriteDescriptorSet ws[2]{};
    for (int i = 0; i < 2; i++) {
        ws[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        ws[i].dstSet = set;
        ws[i].dstBinding = (uint32_t)i;
        ws[i].descriptorCount = 1;
    }
    ws[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    ws[0].pBufferInfo = &w->d[0].buffer;
    ws[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    ws[1].pImageInfo = &w->d[1].image;
    vkUpdateDescriptorSets(vk_ctx()->device, 2, ws, 0, nullptr);
}

TEST_F(DcacheDev, SetsAreFoundByTheirDescriptorsUntilAHandleTheyNameGoes)
{
    VkImageView a = view_new(), other = view_new();
    VkDescSlot d1[2], d2[2];
    descs(d1, 256, a);
    descs(d2, 512, a);
    RealWrite w1{d1, 0}, w2{d2, 0};
    uint64_t f = vk_sync_reserve();
    uint64_t e0 = vk_dcache_epoch();
    VkDescriptorSet s1 = vk_dcache_get(sl, d1, 2, f, real_write, &w1);
    ASSERT_NE(s1, VK_NULL_HANDLE);
    EXPECT_EQ(vk_dcache_get(sl, d1, 2, f, real_write, &w1), s1) << "the same descriptors: the same set";
    EXPECT_EQ(w1.calls, 1) << "a found set is not written again";
    VkDescriptorSet s2 = vk_dcache_get(sl, d2, 2, f, real_write, &w2);
    EXPECT_NE(s2, s1) << "another range: another set";
    EXPECT_EQ(w2.calls, 1);
    EXPECT_EQ(used(), 2u);

    // A view no cached set names goes: the cache stays.
    vk_destroy_note((uint64_t)other);
    vkDestroyImageView(dev, other, nullptr);
    EXPECT_EQ(vk_dcache_get(sl, d1, 2, f, real_write, &w1), s1);
    EXPECT_EQ(vk_dcache_epoch(), e0);
    EXPECT_EQ(w1.calls, 1);

    // The view both sets name goes: the next lookup empties the cache. A
    // view made afterwards may well get the old one's handle, so even the
    // very bytes of the old descriptors must make a new set.
    vk_destroy_note((uint64_t)a);
    vkDestroyImageView(dev, a, nullptr);
    int written = 0;
    vk_dcache_get(sl, d1, 2, f, [](void* arg, VkDescriptorSet) { ++*(int*)arg; }, &written);
    EXPECT_EQ(written, 1) << "a set naming the destroyed view was handed out";
    EXPECT_EQ(vk_dcache_epoch(), e0 + 1);
    EXPECT_EQ(used(), 1u) << "the sets of the old view are gone";
    VkImageView b = view_new();
    VkDescSlot d3[2];
    descs(d3, 256, b);
    RealWrite w3{d3, 0};
    VkDescriptorSet s3 = vk_dcache_get(sl, d3, 2, f, real_write, &w3);
    EXPECT_NE(s3, VK_NULL_HANDLE);
    EXPECT_EQ(vk_dcache_get(sl, d3, 2, f, real_write, &w3), s3);
    EXPECT_EQ(w3.calls, 1);
    vk_destroy_note((uint64_t)b);
    vkDestroyImageView(dev, b, nullptr);
    // The pools of the emptied cache went to fence f; the next lookup, after
    // b's note, retires the current one too.
    vk_dcache_get(sl, d2, 2, f, count_write, nullptr);
    exec_dev::retire(f);
}

TEST_F(DcacheDev, AFullCacheEmptiesBeforeItsNextLookupAndItsPoolsWaitForTheFence)
{
    VkDescSlot d{};
    d.buffer = VkDescriptorBufferInfo{buf, 0, 16};
    uint64_t f1 = vk_sync_reserve();
    uint64_t e0 = vk_dcache_epoch();
    for (uint32_t i = 0; i < 49152; i++) {
        d.buffer.range = 16 + i;
        vk_dcache_get(sl, &d, 1, f1, count_write, nullptr);
    }
    EXPECT_EQ(g_writes, 49152);
    EXPECT_EQ(used(), 49152u);
    EXPECT_EQ(vk_dcache_epoch(), e0) << "not emptied while filling";
    uint32_t u, pools, retired;
    vk_dcache_counts(&u, &pools, &retired);
    EXPECT_EQ(pools, 12u) << "4096 sets a pool (also where the driver would hand out more)";
    EXPECT_EQ(retired, 0u);

    // The first set again: the cache empties before it probes, so it is made again.
    uint64_t f2 = vk_sync_reserve();
    d.buffer.range = 16;
    vk_dcache_get(sl, &d, 1, f2, count_write, nullptr);
    EXPECT_EQ(g_writes, 49153);
    EXPECT_EQ(vk_dcache_epoch(), e0 + 1);
    vk_dcache_counts(&u, &pools, &retired);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(pools, 1u);
    EXPECT_EQ(retired, 12u) << "the old pools wait for the fence of the lookup that emptied the cache, "
                               "which is not even submitted yet";
    exec_dev::retire(f2);
    vk_dcache_counts(&u, &pools, &retired);
    EXPECT_EQ(retired, 0u);
}

TEST_F(DcacheDev, UniformOffsetsAreBoundAsDynamicOffsetsOfOneSet)
{
    GfxShaderRes res{};
    res.slot = 3;
    res.cbuf_slot = -1;
    res.samp_slot = -1;
    VkPipeBinding pb{};
    pb.binding = 0;
    pb.stage = 0;
    pb.kind = 0;
    pb.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    pb.count = 1;
    pb.res = &res;
    VkPipeBinding pbs[2] = {pb, pb};
    pbs[1].binding = 1;
    pbs[1].kind = 2;
    pbs[1].type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    VkPipeInfo info{};
    info.layout = pl;
    info.set_layout = sl;
    info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    info.n_bindings = 2;
    info.bindings = pbs;
    info.n_sets = 1;
    VkImageView v = view_new();
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    ex->fence = vk_sync_reserve();
    ex->cb = vk_upload_begin();
    DrawB* b = dtl_b;
    memset(b, 0, sizeof *b);
    memset(&DCB, 0, sizeof DCB);
    VkDescSlot ds[2];
    VkWriteDescriptorSet w[2]{};
    for (int i = 0; i < 2; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = (uint32_t)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = pbs[i].type;
    }
    w[0].pBufferInfo = &ds[0].buffer;
    w[1].pImageInfo = &ds[1].image;
    struct Step {
        VkDeviceSize offset;
        int binds;                        // bind commands it records
    } steps[] = {{256, 1}, {512, 1}, {512, 0}, {0, 1}, {256, 1}};
    VkDescriptorSet first = VK_NULL_HANDLE;
    for (const Step& st : steps) {
        descs(ds, 128, v);
        ds[0].buffer.offset = st.offset;
        int cmds0 = btl->rs.cmds;
        uint64_t skip0 = bind_stats.push_skip;
        VkDescriptorSet s = dc_bind(ex, &info, 0, ds, 2, w, 0, 2);
        if (!first)
            first = s;
        EXPECT_EQ(s, first) << "offset " << st.offset << ": sets differing only in uniform offsets are one set";
        EXPECT_EQ(ds[0].buffer.offset, 0u) << "the set holds the buffer from its start";
        EXPECT_EQ(btl->rs.cmds - cmds0, st.binds) << "offset " << st.offset;
        EXPECT_EQ(bind_stats.push_skip - skip0, (uint64_t)(1 - st.binds)) << "offset " << st.offset;
        EXPECT_EQ(DCB.n[0], 1u);
        EXPECT_EQ(DCB.dyn[0][0], (uint32_t)st.offset);
        EXPECT_EQ(DCB.buf[0][0], buf);
        EXPECT_EQ(DCB.range[0][0], 128u);
        EXPECT_EQ(DCB.info, &info);
        EXPECT_EQ(b->ds_bound[0], s);
    }
    EXPECT_EQ(used(), 1u);
    vk_upload_end();
    vk_upload_flush(1);
    exec_dev::retire(ex->fence);
    free(ex);
    vk_destroy_note((uint64_t)v);
    vkDestroyImageView(dev, v, nullptr);
}

TEST_F(DcacheDev, DynamicOffsetsBeyondThirtyTwoBitsEndTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkPipeBinding pb{};
    pb.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    pb.count = 1;
    VkPipeInfo info{};
    info.layout = pl;
    info.set_layout = sl;
    info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    info.n_bindings = 1;
    info.bindings = &pb;
    VkExec ex{};
    VkDescSlot ds{};
    ds.buffer = VkDescriptorBufferInfo{buf, 0x100000000ull, 16};
    EXPECT_DEATH(dc_bind(&ex, &info, 0, &ds, 1, nullptr, 0, 1),
                 "vk: draw cache: a uniform buffer offset of 0x100000000 does not fit a dynamic offset");
}

}  // namespace

namespace {

// Recording threads share the cache while another thread notes destroys of
// a handle the cached sets name: within one epoch a thread finds the set it
// found before for the same descriptors; across an emptying it gets a new
// one written; every write belongs to exactly one miss.
TEST_F(DcacheDev, ThreadsShareTheCacheWhileDestroysAreNoted)
{
    constexpr int kThreads = 4, kLookups = 3000, kKeys = 64;
    static std::atomic<int> writes{0};
    writes = 0;
    struct Arg {
        DcacheDev* f;
        uint64_t fence;
        int bad;
    };
    uint64_t fence = vk_sync_reserve();
    auto worker = [](Arg* a) {
        VkDescriptorSet seen[kKeys] = {};
        uint64_t seen_epoch[kKeys] = {};
        uint32_t x = 12345u + (uint32_t)(uintptr_t)a;
        for (int i = 0; i < kLookups; i++) {
            x = x * 1103515245u + 12345u;
            int k = (int)((x >> 8) % kKeys);
            VkDescSlot d{};
            d.buffer = VkDescriptorBufferInfo{a->f->buf, 0, 16 + (VkDeviceSize)k};
            uint64_t e0 = vk_dcache_epoch();
            VkDescriptorSet s = vk_dcache_get(a->f->sl, &d, 1, a->fence,
                                              [](void*, VkDescriptorSet) { writes.fetch_add(1); }, nullptr);
            uint64_t e1 = vk_dcache_epoch();
            if (!s)
                a->bad++;
            if (e0 == e1 && seen[k] && seen_epoch[k] == e1 && seen[k] != s)
                a->bad++;
            if (e0 == e1) {
                seen[k] = s;
                seen_epoch[k] = e1;
            }
        }
    };
    Arg args[kThreads];
    std::thread th[kThreads];
    for (int i = 0; i < kThreads; i++) {
        args[i] = Arg{this, fence, 0};
        th[i] = std::thread(worker, &args[i]);
    }
    // The destroys while the threads look up: notes of the buffer every set
    // names, and of handles none names (how they interleave is up to the
    // scheduler; the threads' answers must hold either way).
    for (int i = 0; i < 400; i++) {
        vk_destroy_note(i % 2 ? (uint64_t)buf : 0x5eed0000ull + (uint64_t)i);
        std::this_thread::yield();
    }
    for (int i = 0; i < kThreads; i++)
        th[i].join();
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(args[i].bad, 0) << "thread " << i;
    uint32_t kept, pools, retired;
    vk_dcache_counts(&kept, &pools, &retired);
    EXPECT_LE(kept, (uint32_t)kKeys);
    EXPECT_GE(writes.load(), kKeys);
    // Afterwards a note of the buffer empties the cache at the next lookup.
    uint64_t e = vk_dcache_epoch();
    vk_destroy_note((uint64_t)buf);
    VkDescSlot d{};
    d.buffer = VkDescriptorBufferInfo{buf, 0, 16};
    vk_dcache_get(sl, &d, 1, fence, count_write, nullptr);
    EXPECT_EQ(vk_dcache_epoch(), e + 1);
    EXPECT_EQ(used(), 1u);
    exec_dev::retire(fence);
}

}  // namespace
