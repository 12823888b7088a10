// Submissions with real commands on the real device: the replay is swapped
// for one that records fills, copies and compute steps, splits into parts
// with extra buffers, and the results are read back from the buffer the GPU
// wrote. Also the fatal paths, the write-back order, the hang lines and the
// GPU busy time of the timestamps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"
#include "run.h"
#include "sync_write_comp.h"
#include "vk_sync_fixture.h"

namespace {

constexpr uint64_t FOREVER = UINT64_MAX;

// A host-visible word the GPU steps through v = v * mul + add, a large
// buffer to keep the GPU busy, and the compute pipeline.
struct Gpu {
    VkDevice dev = VK_NULL_HANDLE;
    VkBuffer word = VK_NULL_HANDLE, big = VK_NULL_HANDLE;
    VmaAllocation word_a = nullptr, big_a = nullptr;
    uint32_t* mapped = nullptr;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool dp = VK_NULL_HANDLE;
    VkDescriptorSet ds = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;

    void make()
    {
        VkCtx* c = vk_ctx();
        dev = c->device;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 256;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &word, &word_a, &info), VK_SUCCESS);
        mapped = (uint32_t*)info.pMappedData;
        bi.size = 64ull << 20;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &bai, &big, &big_a, nullptr), VK_SUCCESS);

        VkDescriptorSetLayoutBinding b{};
        b.binding = 0;
        b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &li, nullptr, &dsl), VK_SUCCESS);
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &dsl;
        pli.pushConstantRangeCount = 1;
        pli.pPushConstantRanges = &pr;
        ASSERT_EQ(vkCreatePipelineLayout(dev, &pli, nullptr, &pl), VK_SUCCESS);
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mi.codeSize = sizeof sync_write_comp;
        mi.pCode = sync_write_comp;
        VkShaderModule mod = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateShaderModule(dev, &mi, nullptr, &mod), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = mod;
        ci.stage.pName = "main";
        ci.layout = pl;
        ASSERT_EQ(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
        vkDestroyShaderModule(dev, mod, nullptr);
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &ps;
        ASSERT_EQ(vkCreateDescriptorPool(dev, &dpi, nullptr, &dp), VK_SUCCESS);
        VkDescriptorSetAllocateInfo dai{};
        dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        dai.descriptorPool = dp;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &dsl;
        ASSERT_EQ(vkAllocateDescriptorSets(dev, &dai, &ds), VK_SUCCESS);
        VkDescriptorBufferInfo dbi{word, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = ds;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &dbi;
        vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(dev, &pi, nullptr, &pool), VK_SUCCESS);
    }
    void destroy()
    {
        if (!dev)
            return;
        VmaAllocator vma = vk_ctx()->vma;
        vkDestroyCommandPool(dev, pool, nullptr);
        vkDestroyDescriptorPool(dev, dp, nullptr);
        vkDestroyPipeline(dev, pipe, nullptr);
        vkDestroyPipelineLayout(dev, pl, nullptr);
        vkDestroyDescriptorSetLayout(dev, dsl, nullptr);
        vmaDestroyBuffer(vma, word, word_a);
        vmaDestroyBuffer(vma, big, big_a);
        dev = VK_NULL_HANDLE;
    }

    // Everything before in the queue is finished and visible to what follows.
    static void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VkAccessFlags2 dst_access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT)
    {
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = dst;
        mb.dstAccessMask = dst_access;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdPipelineBarrier2(cb, &di);
    }
    void set(VkCommandBuffer cb, uint32_t v)
    {
        barrier(cb);
        vkCmdFillBuffer(cb, word, 0, 4, v);
    }
    void step(VkCommandBuffer cb, uint32_t mul, uint32_t add)
    {
        barrier(cb);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 1, &ds, 0, nullptr);
        uint32_t pc[2] = {mul, add};
        vkCmdPushConstants(cb, pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, pc);
        vkCmdDispatch(cb, 1, 1, 1);
    }
    void to_host(VkCommandBuffer cb) { barrier(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT); }
    void burn(VkCommandBuffer cb)
    {
        barrier(cb);
        for (int i = 0; i < 4; i++)
            vkCmdFillBuffer(cb, big, 0, VK_WHOLE_SIZE, (uint32_t)i);
    }
    VkCommandBuffer extra(uint32_t mul, uint32_t add)
    {
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        step(cb, mul, add);
        vkEndCommandBuffer(cb);
        return cb;
    }
};

Gpu g;

// The replay's stand-in: what the test wants recorded, on the replay side's
// terms (the recorder steps aside while it records directly).
std::function<int(VkCommandBuffer, uint64_t)> g_record;
int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    int s = rec_suspend();
    int n = g_record(cb, fence);
    rec_resume(s);
    return n;
}
// Splits from inside the recording. The recorder owns the new part's buffer
// (its begin may still be in the ring): step aside again before recording
// into it directly. record_seam's resume restores the outer state.
VkCommandBuffer split(const std::vector<VkCommandBuffer>& extra)
{
    VkCommandBuffer cb = vk_sync_split_with(extra.empty() ? nullptr : extra.data(), (int)extra.size());
    rec_suspend();
    return cb;
}

struct VkSyncParts : VkSyncFixture {
    void SetUp() override
    {
        VkSyncFixture::SetUp();
        if (IsSkipped())
            return;
        g.make();
        vk_exec_record_seam = record_seam;
    }
    void TearDown() override
    {
        if (getenv("DISPLAY")) {
            vk_sync_reach_seam = nullptr;   // first: the GPU must be seen to finish
            vk_sync_finish();
            g.destroy();
        }
        VkSyncFixture::TearDown();
    }
};

TEST_F(VkSyncParts, PartsAndTheirExtrasReachTheGpuInOrder)
{
    // v = 1, then the extras (v*10+2, v*3+1), then v*2 after the split, in
    // one submission: 74 only in that order.
    std::vector<VkCommandBuffer> ex = {g.extra(10, 2), g.extra(3, 1)};
    uint64_t part0 = vk_sync_part_next();
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 1);
        cb = split(ex);
        g.step(cb, 2, 0);
        g.to_host(cb);
        return 1;
    };
    uint64_t v = vk_sync_submit(nullptr, 0);
    EXPECT_EQ(v, base + 1);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    EXPECT_EQ(g.mapped[0], 74u);
    EXPECT_EQ(vk_sync_part_next(), part0 + 2) << "one part and the final submission";
    EXPECT_EQ(part_done_once(part0 + 1), part0 + 1);
    EXPECT_NE(vk_sync_submit_thread(), nullptr) << "the part went out through the submit thread";
}

// Stopping submission ends the submit thread with it; the next start's first
// deferred part starts a new one, and parts reach the GPU as before.
TEST_F(VkSyncParts, StoppingSubmissionEndsTheSubmitThread)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        g_record = [&](VkCommandBuffer cb, uint64_t) {
            g.set(cb, 3);
            cb = split({});
            g.step(cb, 2, 1);
            g.to_host(cb);
            return 1;
        };
        uint64_t v = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
        EXPECT_EQ(g.mapped[0], 7u);
        EXPECT_NE(vk_sync_submit_thread(), nullptr) << "the part went out through the submit thread";
        // Joined: the shutdown returns only once the thread has ended. (Its
        // name says nothing: a driver thread it starts inherits the name.)
        vk_sync_shutdown();
        EXPECT_EQ(vk_sync_submit_thread(), nullptr) << "the thread outlived submission";
        vk_sync_start();
    }
}

TEST_F(VkSyncParts, MorePartsThanTheRingHoldsKeepTheirOrder)
{
    // 41 parts, each v = v * m + a with varying steps: more than the ring of
    // 32 holds, whether the submit thread or the splitting thread sends them.
    uint32_t want = 5;
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    for (uint32_t i = 0; i < 41; i++) {
        steps.push_back({i % 3 + 1, i});
        want = want * (i % 3 + 1) + i;
    }
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 5);
        for (size_t i = 0; i < steps.size(); i++) {
            if (i)
                cb = split({});
            g.step(cb, steps[i].first, steps[i].second);
        }
        g.to_host(cb);
        return 1;
    };
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    EXPECT_EQ(g.mapped[0], want);
    EXPECT_EQ(vk_sync_parts_waiting(), 0);
    EXPECT_LE(vk_sync_cb_count(), 48) << "buffers are reused once the GPU passed their value";
    // A second submission reuses the buffers of the first. A part's buffer
    // is free again once the part is done, so how many either submission
    // takes depends on how far the GPU got at each cut: the second takes a
    // new one only beyond the first's, and never more than one per part and
    // its prologue and timestamp buffers.
    int n = vk_sync_cb_count();
    v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    EXPECT_EQ(g.mapped[0], want);
    EXPECT_LE(vk_sync_cb_count(), std::max(n, 48));
}

TEST_F(VkSyncParts, APartsBufferIsReusedWithinItsSubmissionOnceThePartIsDone)
{
    // 64 parts in one submission, each waited for before the next cut: the
    // buffer of a finished part serves a later part of the same submission,
    // so the submission takes a few buffers, not one per part.
    int n0 = vk_sync_cb_count();
    uint32_t want = 3;
    for (uint32_t i = 0; i < 64; i++)
        want = want * 2 + i;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 3);
        for (uint32_t i = 0; i < 64; i++) {
            if (i) {
                cb = split({});
                uint64_t cut = vk_sync_part_next() - 1;
                EXPECT_EQ(part_done_once(cut), cut) << "part " << i;
            }
            g.step(cb, 2, i);
        }
        g.to_host(cb);
        return 1;
    };
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    EXPECT_EQ(g.mapped[0], want) << "a reused buffer lost or repeated a part's commands";
    EXPECT_LE(vk_sync_cb_count(), n0 + 4) << "a buffer per part: parts' buffers wait for the whole submission";
}

// The first part waits on the GPU for a semaphore only the host signals, so
// it cannot complete while the submission goes on cutting. Its buffer, which
// holds the part's commands until the GPU has run them, is never handed out
// for a later part meanwhile, even though the earlier submissions leave
// finished buffers to take; once released, the GPU runs the first part's
// commands as recorded.
TEST_F(VkSyncParts, APartsBufferIsNotReusedBeforeThePartCompletes)
{
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    sci.pNext = &ti;
    VkSemaphore hold = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSemaphore(g.dev, &sci, nullptr, &hold), VK_SUCCESS);
    // Finished buffers of earlier submissions, for the cuts to take.
    for (int i = 0; i < 2; i++) {
        g_record = [&](VkCommandBuffer cb, uint64_t) {
            g.set(cb, 1);
            for (int k = 0; k < 4; k++)
                cb = split({});
            g.to_host(cb);
            return 1;
        };
        ASSERT_EQ(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), FOREVER), 1);
    }
    uint32_t want = 3;
    for (uint32_t i = 0; i < 12; i++)
        want = want * 2 + i;
    std::vector<VkCommandBuffer> later;
    uint64_t held_part = 0;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        const VkCommandBuffer held = cb;
        g.set(cb, 3);
        g.step(cb, 2, 0);
        vk_sync_wait_also(hold, 1);
        held_part = vk_sync_part_next();
        for (uint32_t i = 1; i < 12; i++) {
            cb = split({});
            later.push_back(cb);
            EXPECT_NE(cb, held) << "cut " << i << ": the held part's buffer was handed out again";
            g.step(cb, 2, i);
        }
        EXPECT_LT(vk_sync_part_done(), held_part) << "the held part completed early: the test shows nothing";
        g.to_host(cb);
        return 1;
    };
    uint64_t v = vk_sync_submit(nullptr, 0);
    EXPECT_EQ(vk_sync_fence_wait(v, 50000000ull), 0) << "the submission finished while its first part was held";
    VkSemaphoreSignalInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    si.semaphore = hold;
    si.value = 1;
    ASSERT_EQ(vkSignalSemaphore(g.dev, &si), VK_SUCCESS);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    EXPECT_EQ(g.mapped[0], want) << "a part's commands were lost or changed before the GPU ran them";
    EXPECT_EQ(later.size(), 11u);
    vkDestroySemaphore(g.dev, hold, nullptr);
}

TEST_F(VkSyncParts, ARealPartsGpuBusyTimeIsWithinItsWallTime)
{
    rt_trace |= RT_TRACE_PERF;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.burn(cb);
        cb = split({});
        g.burn(cb);
        return 1;
    };
    PerfGpu before{};
    ASSERT_NE(perf_gpu_stats, nullptr);
    perf_gpu_stats(&before);
    uint64_t t0 = plat_now_ns();
    uint64_t v = vk_sync_submit(nullptr, 0);
    ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
    uint64_t wall = plat_now_ns() - t0;
    PerfGpu pg{};
    perf_gpu_stats(&pg);
    rt_trace &= ~(uint32_t)RT_TRACE_PERF;
    EXPECT_EQ(pg.have_gpu, 1);
    EXPECT_EQ(pg.gpu_parts, 2u);
    EXPECT_EQ(pg.gpu_missed, 0u);
    EXPECT_GT(pg.gpu_ns, 0u);
    EXPECT_LE(pg.gpu_ns, wall);
}

TEST_F(VkSyncParts, TheSimulatedGpuRunsNoCommandsAndFinishesOnItsSchedule)
{
    // 20 ms per 1000 draws: 250 draws are 5 ms of simulated GPU time.
    setenv("QELT_GPU_SIM", "20", 1);
    vk_device_knobs_read();
    vk_sim_test_reset();
    g.mapped[0] = 3;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 7);
        vk_sim_draws(250);
        return 1;
    };
    std::string log;
    uint64_t took[2] = {0, 0};
    log = capture_stderr([&] {
        for (uint64_t& t : took) {
            uint64_t t0 = plat_now_ns();
            uint64_t v = vk_sync_submit(nullptr, 0);
            ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
            t = plat_now_ns() - t0;
        }
    });
    unsetenv("QELT_GPU_SIM");
    vk_device_knobs_read();
    vk_sim_test_reset();
    EXPECT_NE(log.find("vk: simulated GPU: 20.00 ms per 1000 draws, recorded command buffers are not executed, the "
                       "picture is not valid (QELT_GPU_SIM)"),
              std::string::npos)
        << log;
    for (uint64_t t : took)
        EXPECT_GE(t, 5000000u);
    EXPECT_EQ(g.mapped[0], 3u) << "the fill was recorded but not executed";
}

TEST_F(VkSyncParts, TooManyExtrasAfterAPartEndTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        std::vector<VkCommandBuffer> ex(65, VK_NULL_HANDLE);
        split(ex);
        return 0;
    };
    EXPECT_EXIT(vk_sync_submit(nullptr, 0), testing::ExitedWithCode(70),
                "vk: 65 command buffers after a part \\(at most 64\\)");
}

VkResult lost(VkResult) { return VK_ERROR_DEVICE_LOST; }

TEST_F(VkSyncParts, DeviceLossEndsTheRunWithTheCallThatSawIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 1);
        return 1;
    };
    EXPECT_EXIT(
        {
            vk_sync_submit_result_seam = lost;
            vk_sync_submit(nullptr, 0);
        },
        testing::ExitedWithCode(70), "vk: vkQueueSubmit2 of value 1 failed \\(-4\\)");
    EXPECT_EXIT(
        {
            vk_sync_submit_result_seam = lost;
            g_record = [&](VkCommandBuffer cb, uint64_t) {
                split({});
                return 0;
            };
            vk_sync_submit(nullptr, 0);
        },
        testing::ExitedWithCode(70), "vk: vkQueueSubmit2 of a part of value 1 failed \\(-4\\)");
    EXPECT_EXIT(
        {
            vk_sync_wait_result_seam = lost;
            vk_sync_fence_wait(vk_sync_submit(nullptr, 0), FOREVER);
        },
        testing::ExitedWithCode(70), "vk: vkWaitSemaphores failed \\(-4; device lost\\?\\)");
}

std::atomic<uint64_t> g_cap{UINT64_MAX};
uint64_t capped(uint64_t)
{
    if (g_cap.load() != UINT64_MAX)
        plat_sleep_ms(1);
    return g_cap.load();
}
std::atomic<uint64_t> g_wb_for{0}, g_wb_of{0};
uint64_t wb_need(uint64_t fence) { return fence == g_wb_for.load() ? g_wb_of.load() : 0; }

TEST_F(VkSyncParts, APartWaitsForTheEarlierWriteBackItMustFollow)
{
    vk_sync_reach_seam = capped;
    vk_sync_wb_need_seam = wb_need;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 1);
        cb = split({});
        g.step(cb, 3, 0);
        return 1;
    };
    g_cap = base;   // the GPU "has not finished" anything yet
    uint64_t first = vk_sync_submit(nullptr, 0);
    g_wb_for = first + 1;
    g_wb_of = first;
    std::string log = capture_stderr([&] {
        std::atomic<uint64_t> second{0};
        std::thread t([&] { second = vk_sync_submit(nullptr, 0); });
        plat_sleep_ms(700);
        EXPECT_EQ(vk_sync_fence_queued(), first) << "no part of the next submission went out before the write-back";
        EXPECT_EQ(second.load(), 0u);
        g_cap = UINT64_MAX;
        t.join();
        EXPECT_EQ(second.load(), first + 1);
        EXPECT_EQ(vk_sync_fence_wait(first + 1, FOREVER), 1);
    });
    char want[160];
    snprintf(want, sizeof want,
             "vk: QELT_WB_ORDER: the write-back of %llu did not come in 500 ms; part of %llu waited ",
             (unsigned long long)first, (unsigned long long)first + 1);
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// The write-back a part waits for is the earlier value's callbacks, not done:
// a pool that another thread retires at the issued value while the next
// submission is recorded queues behind that submission's own callbacks and
// holds done below the earlier value until the next one is reached, which
// it never is while its part waits.
void no_op(void*) {}

TEST_F(VkSyncParts, AWriteBackOrderWaitIsNotHeldByACallbackQueuedBehindTheSubmissionsOwn)
{
    vk_sync_reach_seam = capped;
    vk_sync_wb_need_seam = wb_need;
    g_cap = base;   // the GPU "has not finished" anything yet
    std::atomic<uint64_t> second_value{0};
    g_record = [&](VkCommandBuffer, uint64_t fence) {
        if (fence == second_value.load()) {
            vk_completion_add(fence, no_op, nullptr);              // the replay's own
            vk_completion_add(vk_sync_issued(), no_op, nullptr);   // a pool retired meanwhile
        }
        return 0;
    };
    uint64_t first = vk_sync_submit(nullptr, 0);
    second_value = first + 1;
    g_wb_for = first + 1;
    g_wb_of = first;
    static std::atomic<uint64_t> second{0};
    std::thread t([] { second = vk_sync_submit(nullptr, 0); });
    plat_sleep_ms(100);
    g_cap = UINT64_MAX;
    for (int i = 0; i < 5000 && !second.load(); i++)
        plat_sleep_ms(1);
    if (!second.load()) {
        // The submitter is stuck for good; the fixture's finish would be too.
        ADD_FAILURE() << "the part of " << first + 1 << " still waits for the write-back of " << first
                      << " (done " << vk_sync_fence_done() << ")";
        fflush(stdout);
        _exit(1);
    }
    t.join();
    EXPECT_EQ(second.load(), first + 1);
    EXPECT_EQ(vk_sync_fence_wait(first + 1, FOREVER), 1);
}

TEST_F(VkSyncParts, TheHangLinesFollowTheThresholdAndZeroSilencesThem)
{
    vk_sync_reach_seam = capped;
    g_record = [&](VkCommandBuffer cb, uint64_t) {
        g.set(cb, 1);
        return 1;
    };
    for (const char* ms : {"100", "0"}) {
        SCOPED_TRACE(ms);
        setenv("QELT_GPU_HANG_MS", ms, 1);
        vk_device_knobs_read();
        vk_sync_shutdown();   // the completion thread reads the setting as it starts
        vk_sync_start();
        uint64_t from = vk_sync_issued();
        std::string log = capture_stderr([&] {
            g_cap = from;
            uint64_t v = vk_sync_submit(nullptr, 0);
            plat_sleep_ms(400);
            g_cap = UINT64_MAX;
            ASSERT_EQ(vk_sync_fence_wait(v, FOREVER), 1);
            ASSERT_EQ(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), FOREVER), 1);
        });
        char l1[160], l2[160], l3[160];
        snprintf(l1, sizeof l1,
                 "vk: the GPU has not finished submission %llu in 0.1 s and the driver reports no device loss",
                 (unsigned long long)from + 1);
        snprintf(l2, sizeof l2, "vk: the GPU's wait for submission %llu ended after ", (unsigned long long)from + 1);
        snprintf(l3, sizeof l3, "vk: the GPU finished submission %llu after submission %llu: it was slow, not hung",
                 (unsigned long long)from + 2, (unsigned long long)from + 1);
        if (strcmp(ms, "0") == 0) {
            EXPECT_EQ(log.find("vk: the GPU"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(l1), std::string::npos) << log;
            EXPECT_EQ(log.find(l1), log.rfind(l1)) << "once per hang: " << log;
            EXPECT_NE(log.find(l2), std::string::npos) << log;
            EXPECT_NE(log.find(l3), std::string::npos) << log;
        }
    }
    unsetenv("QELT_GPU_HANG_MS");
    vk_device_knobs_read();
}

} // namespace
