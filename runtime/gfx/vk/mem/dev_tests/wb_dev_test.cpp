// Write-back of GPU writes on the real device (lavapipe on the display of
// test.sh) over a 64 MiB guest heap with the real write watch. A stand-in of
// the replay records real GPU writes (fills, copies, a compute write) into a
// pool's span, notes them and registers their write-backs at the
// submission's fence, as the replay does. The GPU's bytes are in guest memory
// when the fence wait returns, in every storage mode; a CPU write into a
// pending range reaches the GPU and survives the write-back; a submission
// writing pages of an earlier one waits for its write-back; two notes of one
// range are written back against their own bases; a write-back into
// base-trapped pages keeps every byte while the CPU writes them; the early
// thread syncs a pool touched while its submission is recorded. Every test
// runs in its own process, so each reads its settings fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "run.h"
#include "vk_mem_internal.h"
#include "dev_fixture/gpu_run.h"
#include "wb_words_comp.h"

namespace {

constexpr uint64_t kPage = 4096, MiB = 1ull << 20, FOREVER = 1ull << 62;
constexpr uint32_t CPU_CACHED_GPU_CACHED = 0x4 | 0x20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

// The replay's stand-in: records what the test wants while it tells GPU
// memory which submission the thread records.
std::function<void(VkCommandBuffer, uint64_t)> g_record;
thread_local uint64_t t_fence;
std::atomic<uint64_t> g_fence{0};   // the fence of notes made outside a recording
uint64_t fence_seam(void) { return t_fence ? t_fence : g_fence.load(); }

int record_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    int s = rec_suspend();
    t_fence = fence;
    g_record(cb, fence);
    t_fence = 0;
    rec_resume(s);
    return 1;
}

struct Range {
    uint64_t a, n;
};
void written_cb(void* p)
{
    Range* r = (Range*)p;
    vk_gpu_written(r->a, r->n);
    delete r;
}
// What the replay does for each GPU write of the submission of fence.
void note(uint64_t fence, uint64_t a, uint64_t n)
{
    vk_mem_gpu_pending(a, n);
    vk_completion_add(fence, written_cb, new Range{a, n});
}

// Holds the completion thread at a fence until released (the GPU finished,
// the write-backs have not run yet).
std::atomic<int> g_hold{0};
void hold_cb(void*)
{
    while (g_hold.load())
        plat_sleep_ms(1);
}

void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access)
{
    mem_dev::write_barrier(cb, dst, dst_access);
}
void to_host(VkCommandBuffer cb) { barrier(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT); }

struct Wb : ::testing::Test {
    uint64_t heap = 0;
    std::vector<pool_t*> live;
    VkBuffer rb = VK_NULL_HANDLE, src = VK_NULL_HANDLE;
    VmaAllocation rba = VK_NULL_HANDLE, srca = VK_NULL_HANDLE;
    uint8_t *rbmap = nullptr, *srcmap = nullptr;
    // The compute write.
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool dp = VK_NULL_HANDLE;
    VkDescriptorSet ds = VK_NULL_HANDLE;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(64 * MiB, &heap), 0u);
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
        wb_fence_seam = fence_seam;
    }
    VkBuffer host_buffer(uint64_t size, VkBufferUsageFlags usage, VmaAllocation* a, uint8_t** map)
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo info{};
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b, a, &info), VK_SUCCESS);
        *map = (uint8_t*)info.pMappedData;
        return b;
    }
    // After the settings of the test: the device, a read-back and a source
    // buffer, the compute pipeline, and guest memory filled with 0x11 and
    // seen by the write watch.
    void start()
    {
        ASSERT_EQ(vk_init(), 1);
        VkCtx* c = vk_ctx();
        rb = host_buffer(64 * 1024, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &rba, &rbmap);
        src = host_buffer(64 * 1024, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &srca, &srcmap);
        for (int i = 0; i < 64 * 1024; i++)
            srcmap[i] = (uint8_t)(i * 7 + 3);
        VkDescriptorSetLayoutBinding b{};
        b.binding = 0;
        b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(c->device, &li, nullptr, &dsl), VK_SUCCESS);
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &dsl;
        pli.pushConstantRangeCount = 1;
        pli.pPushConstantRanges = &pr;
        ASSERT_EQ(vkCreatePipelineLayout(c->device, &pli, nullptr, &pl), VK_SUCCESS);
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mi.codeSize = sizeof wb_words_comp;
        mi.pCode = wb_words_comp;
        VkShaderModule mod = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateShaderModule(c->device, &mi, nullptr, &mod), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = mod;
        ci.stage.pName = "main";
        ci.layout = pl;
        ASSERT_EQ(vkCreateComputePipelines(c->device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
        vkDestroyShaderModule(c->device, mod, nullptr);
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &ps;
        ASSERT_EQ(vkCreateDescriptorPool(c->device, &dpi, nullptr, &dp), VK_SUCCESS);
        VkDescriptorSetAllocateInfo dai{};
        dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        dai.descriptorPool = dp;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &dsl;
        ASSERT_EQ(vkAllocateDescriptorSets(c->device, &dai, &ds), VK_SUCCESS);
        memset((void*)heap, 0x11, 24 * MiB);
        uint64_t p[1024];
        while (mem_written_pages(heap, 64 * MiB, p, 1024) == 1024) {
        }
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        g_hold = 0;
        vk_exec_record_seam = nullptr;
        vk_sync_shutdown();
        VkCtx* c = vk_ctx();
        if (c) {
            if (pipe)
                vkDestroyPipeline(c->device, pipe, nullptr);
            if (pl)
                vkDestroyPipelineLayout(c->device, pl, nullptr);
            if (dp)
                vkDestroyDescriptorPool(c->device, dp, nullptr);
            if (dsl)
                vkDestroyDescriptorSetLayout(c->device, dsl, nullptr);
            if (rb)
                vmaDestroyBuffer(c->vma, rb, rba);
            if (src)
                vmaDestroyBuffer(c->vma, src, srca);
        }
        vk_mem_shutdown();
        for (pool_t* p : live)
            delete p;
        vk_shutdown();
        wb_fence_seam = nullptr;
    }
    pool_t* init(uint64_t off, uint64_t size)
    {
        pool_t* p = new pool_t{};
        p->magic = 1;
        p->flags = CPU_CACHED_GPU_CACHED;
        p->mem = (uint8_t*)(uintptr_t)(heap + off);
        p->size = size;
        live.push_back(p);
        EXPECT_EQ(vk_pool_init(p), 1);
        return p;
    }
    static VkMemSpan span(uint64_t a, uint64_t n)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(a, n, &s), 1);
        return s;
    }
    // The GPU writes and their notes, by kind: 0 a fill with v, 1 a copy of
    // the source buffer from offset v, 2 the compute write of words v + i.
    void gpu_write(VkCommandBuffer cb, uint64_t fence, int kind, uint64_t a, uint64_t n, uint32_t v)
    {
        VkMemSpan s = span(a, n);
        barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        if (kind == 0) {
            vkCmdFillBuffer(cb, s.buffer, s.offset, n, v);
        } else if (kind == 1) {
            VkBufferCopy r{v, s.offset, n};
            vkCmdCopyBuffer(cb, src, s.buffer, 1, &r);
        } else {
            VkDescriptorBufferInfo dbi{s.buffer, s.offset, n};
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = ds;
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w.pBufferInfo = &dbi;
            vkUpdateDescriptorSets(vk_ctx()->device, 1, &w, 0, nullptr);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 1, &ds, 0, nullptr);
            uint32_t pc[2] = {v, (uint32_t)(n / 4)};
            vkCmdPushConstants(cb, pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, pc);
            vkCmdDispatch(cb, (uint32_t)((n / 4 + 63) / 64), 1, 1);
        }
        to_host(cb);
        note(fence, a, n);
    }
    // The byte at i of a write of that kind.
    uint8_t expect(int kind, uint64_t i, uint32_t v) const
    {
        if (kind == 0)
            return (uint8_t)(v >> (8 * (i % 4)));
        if (kind == 1)
            return srcmap[v + i];
        return (uint8_t)((v + (uint32_t)(i / 4)) >> (8 * (i % 4)));
    }
    // A submission whose GPU copies n bytes at a into the read-back buffer;
    // waits for the GPU only (the completion may be held).
    void copy_out(uint64_t a, uint64_t n)
    {
        VkMemSpan s = span(a, n);
        g_record = [&, s, n](VkCommandBuffer cb, uint64_t) {
            barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            VkBufferCopy r{s.offset, 0, n};
            vkCmdCopyBuffer(cb, s.buffer, rb, 1, &r);
            to_host(cb);
        };
        vk_sync_submit(nullptr, 0);
        gpu_idle();
        vmaInvalidateAllocation(vk_ctx()->vma, rba, 0, VK_WHOLE_SIZE);
    }
    static void gpu_idle()
    {
        vk_queue_lock();
        vkQueueWaitIdle(vk_ctx()->gfx_queue);
        vk_queue_unlock();
    }
};

PoolRec* rec_of(uint64_t addr)
{
    VkMemSpan s;
    EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
    return (PoolRec*)s.pool;
}

// ---- GPU writes are in guest memory at the fence ----------------------------------------

struct Mode {
    const char* name;
    const char* shadow;   // QELT_SHADOW, null unset
    const char* merge;    // QELT_SHADOW_MERGE
    const char* traps;    // QELT_READ_TRAPS
    int trapped;          // the written whole pages are read traps at the fence
};
const Mode kModes[] = {
    {"merged", nullptr, nullptr, nullptr, 0},
    {"trapped", nullptr, "0", nullptr, 1},
    {"copied", nullptr, "0", "0", 0},
    {"imports", "0", nullptr, nullptr, 0},
};
const char* const kKinds[] = {"fill", "copy", "compute"};

struct WbModes : Wb, ::testing::WithParamInterface<std::tuple<int, int>> {};

// A 16-page pool; the GPU writes [page 1 + 256, page 4 + 512) twice, in two
// submissions (the second with other bytes, after the guest's early-read
// watch was armed over the range as the game's submit arms it). When each
// fence wait returns, guest memory holds exactly the GPU's bytes there and
// 0x11 around them, without an early-read stall. A later CPU write to page 8
// then reaches the GPU while the written pages keep the GPU's bytes (a
// read-trapped page is not copied over the shadow).
TEST_P(WbModes, GpuBytesAreInGuestMemoryWhenTheFenceWaitReturns)
{
    const Mode& m = kModes[std::get<0>(GetParam())];
    int kind = std::get<1>(GetParam());
    if (m.shadow)
        setenv("QELT_SHADOW", m.shadow, 1);
    if (m.merge)
        setenv("QELT_SHADOW_MERGE", m.merge, 1);
    if (m.traps)
        setenv("QELT_READ_TRAPS", m.traps, 1);
    start();
    uint64_t lo = heap + 0x100000, a = lo + kPage + 256, n = 3 * kPage + 256;
    init(0x100000, 64 * 1024);
    ASSERT_EQ(rec_of(lo)->smap != nullptr, m.shadow == nullptr);
    vk_exec_record_seam = record_seam;
    const uint32_t values[2] = {kind == 0 ? 0xA1B2C3D4u : kind == 1 ? 40u : 0xC0DE0000u,
                                kind == 0 ? 0x5566E7F8u : kind == 1 ? 1000u : 0x77000100u};
    uint64_t timeouts0 = mem_early_timeouts();
    for (int round = 0; round < 2; round++) {
        uint32_t v = values[round];
        g_record = [&](VkCommandBuffer cb, uint64_t fence) { gpu_write(cb, fence, kind, a, n, v); };
        if (round) {
            int64_t armed = mem_early_pages;
            mem_early_watch(a, n, vk_sync_issued() + 1, 1);
            EXPECT_EQ(mem_early_pages - armed, 4) << "the early-read watch holds the written pages";
        }
        uint64_t f = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(f, FOREVER), 1);
        // An early-read stall is a timed-out early wait: counted, not timed here.
        EXPECT_EQ(mem_early_timeouts(), timeouts0) << m.name << " round " << round << ": a stall";
        if (m.trapped)
            EXPECT_EQ(mem_trapped(lo + 2 * kPage), 1) << "round " << round;
        if (round == 0) {
            for (uint64_t i = 0; i < n; i++)
                ASSERT_EQ(((volatile uint8_t*)a)[i], expect(kind, i, v)) << m.name << " " << kKinds[kind] << " byte " << i;
        }
    }
    EXPECT_EQ(mem_early_timeouts(), timeouts0);
    ((uint8_t*)lo)[8 * kPage + 5] = 0x77;
    copy_out(lo, 64 * 1024);
    const uint8_t* g = (const uint8_t*)lo;
    for (uint64_t i = 0; i < 64 * 1024; i++) {
        uint64_t at = lo + i;
        uint8_t want = at >= a && at < a + n ? expect(kind, at - a, values[1]) : i == 8 * kPage + 5 ? 0x77 : 0x11;
        ASSERT_EQ(rbmap[i], want) << m.name << " " << kKinds[kind] << ": the GPU's view, byte " << i;
        ASSERT_EQ(g[i], want) << m.name << " " << kKinds[kind] << ": guest byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, WbModes, ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                             return std::string(kModes[std::get<0>(i.param)].name) + "_" +
                                    kKinds[std::get<1>(i.param)];
                         });

// ---- A CPU write into a pending range ------------------------------------------------------

// Submission 1 notes page 1 of a pool and its GPU fills the first 256 bytes
// (0xAA); its write-back is held back. The CPU writes byte 1000 of the page
// (0x5C): submission 2's GPU sees it beside the GPU's bytes. The CPU then
// writes byte 2000 (0x6D). At the fence both CPU bytes are still in guest
// memory beside the GPU's.
TEST_F(Wb, ACpuWriteToAPendingRangeReachesTheGpuAndSurvivesTheWriteBack)
{
    start();
    uint64_t lo = heap + 0x200000, page = lo + kPage;
    init(0x200000, 64 * 1024);
    vk_exec_record_seam = record_seam;
    g_hold = 1;
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        vk_completion_add(fence, hold_cb, nullptr);
        VkMemSpan s = span(page, kPage);
        barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cb, s.buffer, s.offset, 256, 0xAAAAAAAAu);
        to_host(cb);
        note(fence, page, kPage);
    };
    uint64_t f1 = vk_sync_submit(nullptr, 0);
    gpu_idle();
    ((uint8_t*)page)[1000] = 0x5C;
    copy_out(lo, 64 * 1024);
    for (uint64_t i = 0; i < 256; i++)
        ASSERT_EQ(rbmap[kPage + i], 0xAA) << i;
    EXPECT_EQ(rbmap[kPage + 1000], 0x5C) << "the CPU's write reached the GPU";
    ((uint8_t*)page)[2000] = 0x6D;
    EXPECT_EQ(vk_sync_fence_done() < f1, true) << "the write-back was held";
    g_hold = 0;
    ASSERT_EQ(vk_sync_fence_wait(f1 + 1, FOREVER), 1);
    const uint8_t* g = (const uint8_t*)lo;
    for (uint64_t i = 0; i < 64 * 1024; i++) {
        uint8_t want = i >= kPage && i < kPage + 256 ? 0xAA : i == kPage + 1000 ? 0x5C : i == kPage + 2000 ? 0x6D : 0x11;
        ASSERT_EQ(g[i], want) << "byte " << i;
    }
}

// ---- Write order -------------------------------------------------------------------------

struct Order {
    const char* knob;   // QELT_WB_ORDER, null unset
    int waits;          // submission 2 waits for the write-back of 1
    const char* line;
};
struct WbOrder : Wb, ::testing::WithParamInterface<Order> {};

// Submission 1 fills page 2 (0xA1) and its write-back is held back;
// submission 2 fills the same page (0xB2) from another thread. With the
// order, no part of 2 reaches the queue before 1's write-back; without it, 2
// goes at once. Either way guest memory ends with the later bytes.
TEST_P(WbOrder, ASubmissionWritingPagesOfAnEarlierOneWaitsForItsWriteBack)
{
    const Order& o = GetParam();
    if (o.knob)
        setenv("QELT_WB_ORDER", o.knob, 1);
    start();
    uint64_t lo = heap + 0x300000, page = lo + 2 * kPage;
    init(0x300000, 64 * 1024);
    vk_exec_record_seam = record_seam;
    g_hold = 1;
    std::atomic<uint32_t> value{0xA1A1A1A1u};
    std::atomic<int> first{1};
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        if (first.exchange(0))
            vk_completion_add(fence, hold_cb, nullptr);
        VkMemSpan s = span(page, kPage);
        barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cb, s.buffer, s.offset, kPage, value.load());
        to_host(cb);
        note(fence, page, kPage);
    };
    std::string log = capture_stderr([&] {
        uint64_t f1 = vk_sync_submit(nullptr, 0);
        value = 0xB2B2B2B2u;
        std::atomic<uint64_t> f2{0};
        std::thread t([&] { f2 = vk_sync_submit(nullptr, 0); });
        uint64_t until = plat_now_ns() + 300000000ull;
        while (!f2.load() && plat_now_ns() < until)
            plat_sleep_ms(1);
        if (o.waits) {
            EXPECT_EQ(f2.load(), 0u);
            EXPECT_EQ(vk_sync_fence_queued(), f1) << "no part of submission 2 went out before 1's write-back";
        } else {
            EXPECT_EQ(f2.load(), f1 + 1) << "submission 2 went out at once";
        }
        g_hold = 0;
        t.join();
        ASSERT_EQ(vk_sync_fence_wait(f1 + 1, FOREVER), 1);
    });
    EXPECT_EQ(count_in(log, o.line), 1) << log;
    // Without the order the held write-back of submission 1 may land after
    // submission 2's: which bytes the page ends with is what the knob gives up.
    if (o.waits)
        for (uint64_t i = 0; i < kPage; i++)
            ASSERT_EQ(((const uint8_t*)page)[i], 0xB2) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Knob, WbOrder,
    ::testing::Values(Order{nullptr, 1, "mem: a submission writing bytes of an earlier one waits for its write-back on "
                                        "(QELT_WB_ORDER)"},
                      Order{"0", 0, "mem: a submission writing bytes of an earlier one waits for its write-back off "
                                    "(QELT_WB_ORDER)"}),
    [](const ::testing::TestParamInfo<Order>& i) { return std::string(i.param.knob ? "off" : "on"); });

// Submission 1's fill (0xA1) has not run when submission 2, which fills the
// same page (0xB2), is sent from another thread: a batch sent ahead of both
// waits for a timeline semaphore the host signals only then, and 1's
// barrier from all earlier commands holds its fill behind that batch. (A
// host-set event would be waited on by a pending command buffer, which the
// host may not set.) Submission 2's merge base must be taken only after 1's
// bytes are in the shadow: a base taken before them makes the write-back of 2
// read the page as changed by the CPU since its base and keep 1's bytes.
TEST_F(Wb, TheLaterSubmissionsBaseHoldsTheEarlierOnesGpuBytes)
{
    start();
    // The ASTC set-up's direct-store check holds the upload batch while it
    // makes image views, and lavapipe makes views under the lock its queue
    // holds while it waits for the semaphore below; a check still running
    // would keep submission 1's note waiting and the semaphore never
    // signalled. Let it end first.
    vk_astc_mode();
    vk_astc_store_check_wait();
    uint64_t lo = heap + 0x300000, page = lo + 2 * kPage;
    init(0x300000, 64 * 1024);
    VkCtx* c = vk_ctx();
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    sci.pNext = &ti;
    VkSemaphore gate = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSemaphore(c->device, &sci, nullptr, &gate), VK_SUCCESS);
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool cp = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &cp), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = cp;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer held = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(c->device, &ai, &held), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(held, &bi);
    vkCmdFillBuffer(held, rb, 0, 4, 0);   // a command the semaphore wait holds
    vkEndCommandBuffer(held);
    VkSemaphoreSubmitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = gate;
    wait.value = 1;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = held;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    vk_queue_lock();
    VkResult sr = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    ASSERT_EQ(sr, VK_SUCCESS);
    vk_exec_record_seam = record_seam;
    std::atomic<uint32_t> value{0xA1A1A1A1u};
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        VkMemSpan s = span(page, kPage);
        barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cb, s.buffer, s.offset, kPage, value.load());
        to_host(cb);
        note(fence, page, kPage);
    };
    uint64_t f1 = vk_sync_submit(nullptr, 0);
    value = 0xB2B2B2B2u;
    std::thread t([&] { vk_sync_submit(nullptr, 0); });
    plat_sleep_ms(100);   // submission 2 is recorded and waits for 1
    EXPECT_LT(vk_sync_fence_done(), f1) << "submission 1 ran before the gate opened";
    VkSemaphoreSignalInfo sig{};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    sig.semaphore = gate;
    sig.value = 1;
    ASSERT_EQ(vkSignalSemaphore(c->device, &sig), VK_SUCCESS);
    t.join();
    ASSERT_EQ(vk_sync_fence_wait(f1 + 1, FOREVER), 1);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    vkDestroyCommandPool(c->device, cp, nullptr);
    vkDestroySemaphore(c->device, gate, nullptr);
    for (uint64_t i = 0; i < kPage; i++)
        ASSERT_EQ(((const uint8_t*)page)[i], 0xB2) << i;
}

// Notes of fences 1 and 2 over overlapping pages, then of 3 over other pages
// and of 4 over pages 2 wrote and of 5 over pages 1 and 4 wrote: each
// submission's need is the latest earlier writer of its pages, taken once.
TEST_F(Wb, TheNeedIsTheLatestEarlierWriterOfTheSubmissionsPages)
{
    start();
    uint64_t lo = heap + 0x400000;
    init(0x400000, 64 * 1024);
    ASSERT_NE(rec_of(lo)->smap, nullptr) << "backed at its first resolve";
    struct Row {
        uint64_t fence, from, pages, need;
    } rows[] = {
        {1, 0, 3, 0},   // pages 0-2
        {2, 2, 2, 1},   // pages 2-3: page 2 was 1's
        {3, 8, 1, 0},   // page 8: nobody's
        {4, 3, 1, 2},   // page 3: 2's
        {5, 0, 4, 4},   // pages 0-3: 1's, 1's, 2's, 4's
    };
    for (const Row& r : rows) {
        g_fence = r.fence;
        vk_mem_gpu_pending(lo + r.from * kPage + 8, r.pages * kPage - 16);
        EXPECT_EQ(vk_mem_wb_need_take(r.fence), r.need) << "fence " << r.fence;
        EXPECT_EQ(vk_mem_wb_need_take(r.fence), 0u) << "taken once";
    }
    // A need that is not below the fence is dropped.
    g_fence = 6;
    vk_mem_gpu_pending(lo + 8 * kPage, 16);
    EXPECT_EQ(vk_mem_wb_need_take(3), 0u);
    EXPECT_EQ(vk_mem_wb_need_take(6), 0u);
    g_fence = 0;
}

// ---- Two notes of one range, bases, the census -------------------------------------------

// Fences 1 and 2 note the same range; the GPU (written here into the shadow)
// changes byte 10 in 1 and byte 20 in 2. The write-back of 1 takes 1's base
// (both bytes differ from it), that of 2 its own. Afterwards nothing is
// pending; the census line counts both bases and the bytes written back.
TEST_F(Wb, EachWriteBackOfARangeNotedTwiceTakesTheEarliestBase)
{
    std::string log = capture_stderr([&] { start(); });
    uint64_t lo = heap + 0x500000, a = lo + kPage;
    init(0x500000, 64 * 1024);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    uint8_t* sh = r->smap + (a - r->import_lo);
    log += capture_stderr([&] {
        g_fence = 1;
        vk_mem_gpu_pending(a, 64);
        vk_mem_shadow_sync(1);
        sh[10] = 0xA1;
        g_fence = 2;
        vk_mem_gpu_pending(a, 64);
        vk_mem_shadow_sync(2);
        sh[20] = 0xB2;
        g_fence = 0;
    });
    EXPECT_EQ(count_in(log, "mem: shadow merged by bytes on (QELT_SHADOW_MERGE)"), 1) << log;
    EXPECT_EQ(vk_mem_gpu_may_write(a + 20, 1), 1);
    EXPECT_EQ(vk_mem_gpu_may_write(a + 64, 100), 0);
    ((uint8_t*)a)[30] = 0x5C;   // the CPU's, after both syncs
    vk_gpu_written(a, 64);
    EXPECT_EQ(((uint8_t*)a)[10], 0xA1);
    EXPECT_EQ(((uint8_t*)a)[20], 0xB2) << "merged against the first base";
    EXPECT_EQ(((uint8_t*)a)[30], 0x5C);
    EXPECT_EQ(vk_mem_gpu_may_write(a, 64), 1) << "the second note is still pending";
    vk_gpu_written(a, 64);
    EXPECT_EQ(((uint8_t*)a)[30], 0x5C);
    EXPECT_EQ(vk_mem_gpu_may_write(a, 64), 0);
    std::string l = capture_stderr([&] { shadow_log(3); });
    EXPECT_EQ(count_in(l, "MiB written back, "), 1) << l;
    EXPECT_EQ(count_in(l, ", 0 GPU writes pending;"), 1) << l;
    EXPECT_EQ(count_in(l, "mem: shadow merge since the last line: 2 written ranges with a base (0.0 MiB), 0 over 0 "
                          "MiB without"),
              1)
        << l;
}

// With shadow storage off nothing is pending: every range may be written, and
// a write-back only stamps its pages.
TEST_F(Wb, WithoutShadowsARangeMayAlwaysBeWrittenAndWriteBacksOnlyStamp)
{
    setenv("QELT_SHADOW", "0", 1);
    start();
    uint64_t lo = heap + 0x600000;
    init(0x600000, 64 * 1024);
    ASSERT_EQ(rec_of(lo)->smap, nullptr);
    g_fence = 1;
    vk_mem_gpu_pending(lo, 64);
    g_fence = 0;
    EXPECT_EQ(vk_mem_gpu_may_write(lo + 4 * kPage, 4), 1);
    uint64_t since = 0;
    vk_mem_changed(lo, kPage, 0, &since);
    ASSERT_EQ(vk_mem_changed(lo, kPage, since, &since), 0);
    vk_gpu_written(lo, 64);
    EXPECT_EQ(vk_mem_changed(lo, kPage, since, nullptr), 1) << "stamped";
    EXPECT_EQ(((const uint8_t*)lo)[0], 0x11);
}

// ---- Retirement while the shadow lock is busy ------------------------------------------------

struct Defer {
    const char* knob;   // QELT_SHADOW_WB_DEFER, null unset
    int waits;          // the write-back waits for the shadow lock
};
struct WbDefer : Wb, ::testing::WithParamInterface<Defer> {};

// Another thread holds the shadow lock (as a long sync does) while a range
// without a base is written back. With deferral the write-back copies its
// bytes and returns at once; its entry is retired by the next holder of the
// lock. Without it, the write-back waits for the lock.
TEST_P(WbDefer, AWriteBackFindingTheShadowLockBusyQueuesItsRetirement)
{
    const Defer& d = GetParam();
    if (d.knob)
        setenv("QELT_SHADOW_WB_DEFER", d.knob, 1);
    setenv("QELT_SHADOW_MERGE", "0", 1);
    setenv("QELT_READ_TRAPS", "0", 1);
    start();
    uint64_t lo = heap + 0x800000, a = lo + kPage;
    init(0x800000, 64 * 1024);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    g_fence = 1;
    vk_mem_gpu_pending(a, 128);
    vk_mem_shadow_sync(1);
    g_fence = 0;
    memset(r->smap + (a - r->import_lo), 0xE5, 128);
    plat_mutex_lock(&shadow_lock);
    std::atomic<int> back{0};
    std::thread t([&] {
        vk_gpu_written(a, 128);
        back = 1;
    });
    uint64_t until = plat_now_ns() + 300000000ull;
    while (!back.load() && plat_now_ns() < until)
        plat_sleep_ms(1);
    EXPECT_EQ(back.load(), d.waits ? 0 : 1);
    if (!d.waits) {
        EXPECT_EQ(nspend, 1) << "retired only by the next holder";
        EXPECT_EQ(((const uint8_t*)a)[127], 0xE5) << "the bytes are back already";
    }
    plat_mutex_unlock(&shadow_lock);
    t.join();
    EXPECT_EQ(vk_mem_gpu_may_write(a, 128), 0);
    EXPECT_EQ(nspend, 0);
    for (uint64_t i = 0; i < 128; i++)
        ASSERT_EQ(((const uint8_t*)a)[i], 0xE5) << i;
    EXPECT_EQ(((const uint8_t*)a)[128], 0x11);
}

INSTANTIATE_TEST_SUITE_P(Knob, WbDefer, ::testing::Values(Defer{nullptr, 0}, Defer{"0", 1}),
                         [](const ::testing::TestParamInfo<Defer>& i) {
                             return std::string(i.param.knob ? "off" : "on");
                         });

// ---- Lazy bases ---------------------------------------------------------------------------

// A 1 MiB range gets a lazy base at its sync. The GPU (written here into the
// shadow) changed bytes 0..63 of every second page; the CPU writes bytes
// 1024..1087 of every third page, some before the write-back and the rest
// from another thread while it runs. The write-back finishes and every byte
// is right.
TEST_F(Wb, AWriteBackIntoBaseTrappedPagesNeitherDeadlocksNorLosesBytes)
{
    start();
    const uint64_t n = MiB, pages = n / kPage;
    uint64_t lo = heap + 0x1000000;
    init(0x1000000, 2 * MiB);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    g_fence = 1;
    vk_mem_gpu_pending(lo, n);
    vk_mem_shadow_sync(1);
    g_fence = 0;
    ASSERT_EQ(nspend, 1);
    ASSERT_NE(spend[0].lazy, nullptr) << "a lazy base";
    std::vector<uint8_t> want(n, 0x11);
    for (uint64_t p = 0; p < pages; p += 2)
        for (uint64_t i = 0; i < 64; i++)
            want[p * kPage + i] = r->smap[p * kPage + i] = (uint8_t)(p + i + 1);
    auto cpu_write = [&](uint64_t p) {
        for (uint64_t i = 1024; i < 1088; i++)
            ((uint8_t*)lo)[p * kPage + i] = (uint8_t)(p ^ i);
    };
    for (uint64_t p = 0; p < pages; p += 3)
        for (uint64_t i = 1024; i < 1088; i++)
            want[p * kPage + i] = (uint8_t)(p ^ i);
    for (uint64_t p = 0; p < pages / 2; p += 3)
        cpu_write(p);
    std::atomic<int> go{0};
    std::thread writer([&] {
        while (!go.load())
            std::this_thread::yield();
        for (uint64_t p = pages / 2 + (3 - pages / 2 % 3) % 3; p < pages; p += 3)
            cpu_write(p);
    });
    auto done = std::async(std::launch::async, [&] {
        go = 1;
        vk_gpu_written(lo, n);
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "the write-back into base-trapped pages did not finish: deadlock\n");
        _Exit(1);
    }
    writer.join();
    for (uint64_t i = 0; i < n; i++)
        ASSERT_EQ(((const uint8_t*)lo)[i], want[i]) << "byte " << i;
    EXPECT_EQ(nspend, 0);
}

// Shutdown with a write-back that never came: the pending entry's lazy base
// is freed with it. Left registered, it refused the next device's base over
// the same pages (bases may not overlap) for the rest of the process.
TEST_F(Wb, AShutdownBeforeTheWriteBackReleasesItsBase)
{
    for (int device = 0; device < 2; device++) {
        SCOPED_TRACE(device);
        if (device) {
            TearDown();
            live.clear();
            SetUp();
        }
        start();
        uint64_t lo = heap + 0x1000000;
        init(0x1000000, 2 * MiB);
        ASSERT_NE(rec_of(lo)->smap, nullptr);
        g_fence = 1;
        vk_mem_gpu_pending(lo, MiB);
        vk_mem_shadow_sync(1);
        g_fence = 0;
        ASSERT_EQ(nspend, 1);
        ASSERT_NE(spend[0].lazy, nullptr) << "a lazy base";
    }
}

// ---- The early thread -----------------------------------------------------------------------

// While submission F is recorded, the CPU has written page 2 of a pool and
// the replay resolves the pool and notes a GPU write over page 5: the early
// thread syncs the pool (the shadow has the CPU's byte before F's own sync)
// and takes the write's base, as the census line counts.
TEST_F(Wb, ThePoolsTouchedWhileASubmissionIsRecordedAreSyncedEarly)
{
    start();
    uint64_t lo = heap + 0x700000;
    init(0x700000, 64 * 1024);
    PoolRec* r = rec_of(lo);
    ASSERT_NE(r->smap, nullptr);
    vk_exec_record_seam = record_seam;
    g_record = [](VkCommandBuffer, uint64_t) {};
    ASSERT_EQ(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), FOREVER), 1);   // starts the early thread
    shadow_log(1);
    std::atomic<int> early_copy{0}, synced{0};
    g_record = [&](VkCommandBuffer cb, uint64_t fence) {
        ((uint8_t*)lo)[2 * kPage + 9] = 0x42;
        VkMemSpan s = span(lo, 64 * 1024);
        (void)s;
        note(fence, lo + 5 * kPage, 128);
        uint64_t until = plat_now_ns() + 2000000000ull;
        while (std::atomic_ref(r->ssub).load(std::memory_order_acquire) != fence && plat_now_ns() < until)
            plat_sleep_ms(1);
        synced = std::atomic_ref(r->ssub).load(std::memory_order_acquire) == fence;
        early_copy = r->smap[2 * kPage + 9] == 0x42;
        plat_sleep_ms(20);   // the base after the sync
        (void)cb;
    };
    ASSERT_EQ(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), FOREVER), 1);
    EXPECT_EQ(synced.load(), 1) << "the early thread synced the pool for the submission being recorded";
    EXPECT_EQ(early_copy.load(), 1) << "the CPU's byte was in the shadow before the submission's own sync";
    std::string l = capture_stderr([&] { shadow_log(2); });
    EXPECT_EQ(count_in(l, "(1 pools, in the steps above; 1 early bases)"), 1) << l;
}

}  // namespace
