// Passes, barriers, layouts, splits and inline recording on the device
// (lavapipe under the validation layer). Each test records through the replay
// context in the command buffer that submission hands the replay, and checks
// what the command recorder received, what the GPU wrote and what the layer
// said.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_child.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"

namespace {

// ---- Resources --------------------------------------------------------------------------------

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    void make(VkFormat f, VkImageUsageFlags usage)
    {
        ASSERT_EQ(exec_dev::test_image(f, 16, 16, 1, 1, usage, &image, &alloc), VK_SUCCESS);
    }
    void destroy()
    {
        if (image)
            vmaDestroyImage(vk_ctx()->vma, image, alloc);
        image = VK_NULL_HANDLE;
    }
};

struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint32_t* words = nullptr;
    void make(VkDeviceSize size)
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &alloc, &info), VK_SUCCESS);
        words = (uint32_t*)info.pMappedData;
        memset(words, 0, size);
        vmaFlushAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    }
    void read() { vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE); }
    void destroy()
    {
        if (buf)
            vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
        buf = VK_NULL_HANDLE;
    }
};

// The commands the recorder took between two producer positions (pads left out).
int packets_between(uint64_t p0, uint64_t p1)
{
    int n = 0;
    for (uint64_t p = p0; p < p1;) {
        uint64_t w = *rec_ring_word(p);
        uint64_t len = w >> 32;
        if (!len)
            return -1;
        if ((w & 0xffff) != 0)
            n++;
        p += len;
    }
    return n;
}

// ---- A scenario recorded into one submission ---------------------------------------------------

struct Scenario {
    VkExec* ex = nullptr;
    std::function<void(VkCommandBuffer)> pre;   // not counted
    std::function<void(VkExec*)> body;
    int packets = -1, owned = 0;
};
Scenario* g_scn;

int scenario_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    Scenario* s = g_scn;
    VkExec* ex = s->ex;
    ex->cb = cb;
    ex->fence = fence;
    x_cur = x_here_ex = ex;
    vk_exec_queues_reset(&exec_queues);
    part_start = ex->recorded;
    part_first = 1;
    split_draws = 0;
    part_t0 = plat_now_ns();
    s->owned = rec_owned(cb);
    if (s->pre)
        s->pre(cb);
    uint64_t p0 = rec_put_pos();
    s->body(ex);
    // The end of a submission.
    vk_exec_pass_end(ex);
    x_cur = x_here_ex = nullptr;
    if (ex->recorded > 0)
        vk_exec_barrier(ex);
    s->packets = packets_between(p0, rec_put_pos());
    views_release(ex);
    return ex->recorded - part_start;
}

// Submits the scenario and waits for it.
void run(Scenario& s)
{
    g_scn = &s;
    vk_exec_record_seam = scenario_seam;
    uint64_t one = 1;
    uint64_t v = vk_sync_submit(&one, 1);
    vk_exec_record_seam = nullptr;
    ASSERT_EQ(vk_sync_fence_wait(v, 1ull << 62), 1);
}

// A context with one colour and one depth target already resolved (16 x 16).
struct Targets {
    VkExec* ex = new VkExec{};
    Image color, depth;
    VkTexImage cimg{}, dimg{};
    void make(int feedback_usage)
    {
        VkImageUsageFlags fb = feedback_usage ? VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : 0;
        color.make(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                 VK_IMAGE_USAGE_SAMPLED_BIT | fb);
        depth.make(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | fb);
        cimg.image = color.image;
        cimg.format = VK_FORMAT_R8G8B8A8_UNORM;
        cimg.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        dimg.image = depth.image;
        dimg.format = VK_FORMAT_D32_SFLOAT;
        dimg.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
        ex->dirty = VK_EXEC_DIRTY_ALL;
        ex->rt_resolved = 1;
        ex->pass_w = ex->pass_h = 16;
        ex->pass_layers = 1;
        ex->pass_samples = 1;
        ex->pass_ncolor = 1;
        ex->pass_color[0] = VK_FORMAT_R8G8B8A8_UNORM;
        ex->pass_depth = VK_FORMAT_D32_SFLOAT;
        target(&ex->color[0], &cimg);
        target(&ex->depth, &dimg);
    }
    static void target(VkExecTarget* t, const VkTexImage* img)
    {
        *t = VkExecTarget{};
        t->image = img->image;
        t->format = img->format;
        t->view_type = VK_IMAGE_VIEW_TYPE_2D;
        t->aspect = img->aspect;
        t->layers = 1;
        t->width = t->height = 16;
        t->samples = 1;
        t->img = img;
    }
    void pre(VkCommandBuffer cb)
    {
        exec_dev::to_general(cb, color.image, VK_IMAGE_ASPECT_COLOR_BIT);
        exec_dev::to_general(cb, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    ~Targets()
    {
        if (vk_ctx()) {
            vk_sync_finish();
            // The replay keeps the attachment views of an image until it is told the image goes.
            vk_exec_image_gone(color.image);
            vk_exec_image_gone(depth.image);
            color.destroy();
            depth.destroy();
        }
        delete ex;
    }
};

// One op record for vk_exec_op.
struct Op {
    alignas(8) uint8_t b[8 + sizeof(p_set_rt)] = {};
    template <class P>
    P* set(uint32_t op)
    {
        op_hdr h{op, nvn_op_size(sizeof(P))};
        memcpy(b, &h, sizeof h);
        return (P*)(b + 8);
    }
    const op_hdr* hdr() const { return (const op_hdr*)b; }
};

struct Device : ::testing::Test {
    long errors0 = 0;
    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        setenv("QELT_VK_VALIDATION", "1", 1);
        unsetenv("QELT_GPU_INDEX");
        errors0 = vk_validation_errors_total();
        vk_sync_start();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_record_seam = nullptr;
        // The back end's own order (see in_child below).
        vk_sync_finish();
        vk_exec_draw_shutdown();
        vk_exec_xfer_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0);
    }
};

// Every command the spine records raises `recorded` by one, and nothing else
// does: the barrier left out "when nothing was recorded since the last one"
// relies on it. Passes, SET_RT, barriers, inline work and queue switches.
TEST_F(Device, RecordedCountsEveryRecordedCommand)
{
    VkCtx* c = vk_ctx();
    int saved_layout = c->depth_layout;
    c->depth_layout = 0;   // no layout changes: the counts below are the plain ones
    Targets t;
    t.make(0);
    HostBuffer hb;
    hb.make(256);
    struct {
        int after_two_barriers, after_begin, equal_rt_in_pass, after_rt_change, after_second_begin, after_inline,
            after_queue, after_same_queue, in_pass_after_inline;
    } at{};
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        vk_exec_barrier(ex);
        vk_exec_barrier(ex);
        at.after_two_barriers = ex->recorded;
        vk_exec_pass_begin(ex);
        at.after_begin = ex->recorded;
        Op rt;
        *rt.set<p_set_rt>(OP_SET_RT) = ex->rt;
        vk_exec_op(ex, rt.hdr());
        at.equal_rt_in_pass = ex->in_pass;
        ((p_set_rt*)(rt.b + 8))->cview[7].swz[0] = 3;   // a view no target uses
        vk_exec_op(ex, rt.hdr());
        at.after_rt_change = ex->recorded;
        EXPECT_EQ(ex->in_pass, 0);
        EXPECT_EQ(ex->rt_resolved, 0);
        ex->rt_resolved = 1;   // the targets of this test stay as they are
        vk_exec_pass_begin(ex);
        at.after_second_begin = ex->recorded;
        int reopen = 0;
        VkCommandBuffer icb = vk_exec_inline_begin(&reopen);
        EXPECT_EQ(icb, ex->cb);
        EXPECT_EQ(reopen, 1);
        EXPECT_EQ(ex->in_pass, 0);
        rc_vkCmdFillBuffer(icb, hb.buf, 0, 16, 0x5a5a5a5a);
        vk_exec_inline_end(reopen);
        at.in_pass_after_inline = ex->in_pass;
        at.after_inline = ex->recorded;
        Op q;
        q.set<p_queue>(OP_QUEUE)->id = 0x10;
        vk_exec_op(ex, q.hdr());
        at.after_queue = ex->recorded;
        vk_exec_op(ex, q.hdr());
        at.after_same_queue = ex->recorded;
    };
    run(s);
    c->depth_layout = saved_layout;
    ASSERT_EQ(s.owned, 1) << "the recorder must own the command buffer (QELT_VK_RECORDER)";
    EXPECT_EQ(at.after_two_barriers, 1) << "two barriers in a row record one";
    EXPECT_EQ(at.after_begin, 2) << "a pass right after a barrier records no second one";
    EXPECT_EQ(at.equal_rt_in_pass, 1) << "the same targets keep the pass open";
    EXPECT_EQ(at.after_rt_change, 3) << "other targets end the pass, without a barrier";
    EXPECT_EQ(at.after_second_begin, 5) << "barrier and begin";
    EXPECT_EQ(at.in_pass_after_inline, 1);
    EXPECT_EQ(at.after_inline, 10) << "end, barrier, the inline work, barrier, begin";
    EXPECT_EQ(at.after_queue, 12) << "a queue switch ends the pass with a barrier";
    EXPECT_EQ(at.after_same_queue, 12) << "the same queue again changes nothing";
    EXPECT_EQ(t.ex->recorded, 12) << "the submission's closing barrier follows a barrier";
    EXPECT_EQ(s.packets, t.ex->recorded) << "the recorder's packets";
    hb.read();
    EXPECT_EQ(hb.words[0], 0x5a5a5a5au);
    EXPECT_EQ(hb.words[4], 0u);
    hb.destroy();
}

// The whole replay of a submission's op stream: the seam only counts the
// recorder's packets around the real vk_exec_record.
int g_stream_packets, g_stream_ret;
int counting_seam(VkCommandBuffer cb, const uint64_t* h, int n, uint64_t fence)
{
    vk_exec_record_seam = nullptr;
    uint64_t p0 = rec_put_pos();
    g_stream_ret = vk_exec_record(cb, h, n, fence);
    g_stream_packets = packets_between(p0, rec_put_pos());
    vk_exec_record_seam = counting_seam;
    return g_stream_ret;
}

TEST_F(Device, StreamOfBarriersAndQueueSwitches)
{
    alignas(8) uint8_t buf[1024];
    VkOpStream s(buf, sizeof buf);
    s.begin();
    s.put<p_barrier>(OP_BARRIER);
    s.put<p_barrier>(OP_BARRIER);          // nothing since the last one: left out
    s.put<p_queue>(OP_QUEUE)->id = 1;      // the first switch: no state saved
    s.put<p_copy_stride>(OP_COPY_STRIDE)->stride = 11;
    s.put<p_queue>(OP_QUEUE)->id = 2;      // 1's state saved, 2 goes on with it
    s.put<p_copy_stride>(OP_COPY_STRIDE)->stride = 22;
    s.put<p_queue>(OP_QUEUE)->id = 2;      // the same queue: nothing
    s.put<p_queue>(OP_QUEUE)->id = 1;      // 1's state back
    s.end();
    uint64_t h = s.handle();
    vk_exec_record_seam = counting_seam;
    uint64_t v = vk_sync_submit(&h, 1);
    vk_exec_record_seam = nullptr;
    ASSERT_EQ(vk_sync_fence_wait(v, 1ull << 62), 1);
    EXPECT_EQ(g_stream_ret, 1) << "one barrier; the closing one follows it and is left out";
    EXPECT_EQ(g_stream_packets, 1);
    EXPECT_EQ(exec_serial.copy_stride, 11);
    EXPECT_EQ(exec_serial.cb, VK_NULL_HANDLE);
    EXPECT_EQ(vk_exec_recording_fence(), 0u);
    EXPECT_EQ(vk_exec_op_pos(), 8u) << "every op but BEGIN and END";
}

// ---- Transfers, clears and queries against the recorder's packets ------------------------------

// The device fixture over a guest heap: two adjacent CPU-cached pools (16 MiB
// at heap + 1 MiB, 4 MiB after it) for the transfer ops' buffers, textures
// and report records.
struct DeviceHeap : Device {
    uint64_t heap = 0;
    pool_t pool{}, pool2{};
    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
        Device::SetUp();
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, at(0), 16 * exec_dev::MiB));
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool2, at(16 * exec_dev::MiB), 4 * exec_dev::MiB));
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_sync_finish();
        vk_upload_flush(1);
        vk_texture_shutdown();
        Device::TearDown();
    }
    uint64_t at(uint64_t off) const { return heap + exec_dev::MiB + off; }
};

// Every transfer, clear and query op raises `recorded` by exactly the
// commands the recorder received for it: a command left uncounted would let
// the next barrier be left out after it. Each stream starts after a full
// barrier, inside a pass when `in_pass` says so; its ops are replayed one at
// a time by vk_exec_op (a DRAW stands for a counted draw: the occlusion hook
// the draw code calls, without drawing). `packets` is counted by hand: what
// the op records itself, plus the pass end and barrier a transfer needs.
TEST_F(DeviceHeap, RecordedCountsTransfersClearsAndQueries)
{
    using exec_dev::MiB;
    VkCtx* c = vk_ctx();
    int saved_layout = c->depth_layout;
    c->depth_layout = 0;   // no layout changes: a pass begin after a barrier records the begin alone
    Targets t;
    t.make(0);
    tex_t a = exec_dev::texture_rec(&pool, at(0), 37, 16, 16);   // RGBA8
    tex_t b = exec_dev::texture_rec(&pool, at(MiB), 37, 16, 16);
    tex_t small = exec_dev::texture_rec(&pool, at(2 * MiB), 37, 8, 8);
    const uint64_t buf = at(8 * MiB), buf2 = at(9 * MiB), rep = at(10 * MiB), end1 = at(16 * MiB);
    auto b2t = [](VkOpStream& s, uint32_t op, uint64_t addr, const tex_t* tx, NVNcopyRegion r) {
        p_copy_b2t* p = s.put<p_copy_b2t>(op);
        p->src = addr;
        p->tex = tx;
        p->r = r;
    };
    auto t2t = [](VkOpStream& s, const tex_t* src, const tex_t* dst, NVNcopyRegion sr, NVNcopyRegion dr) {
        p_copy_t2t* p = s.put<p_copy_t2t>(OP_COPY_T2T);
        p->src = src, p->dst = dst, p->sr = sr, p->dr = dr;
    };
    auto clear_color = [](VkOpStream& s) {
        p_clear_color* p = s.put<p_clear_color>(OP_CLEAR_COLOR);
        p->index = 0, p->mask = 0xf, p->rgba[0] = 1.0f;
    };
    struct Row {
        const char* what;
        int in_pass;
        std::function<void(VkOpStream&)> fill;
        int packets;
    };
    const Row rows[] = {
        {"buffer copy after a barrier", 0, [&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {buf, buf2, 256}; },
         1},
        {"buffer copy in a pass: end, barrier, copy", 1,
         [&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {buf, buf2, 256}; }, 3},
        {"buffer copy in two pieces across two pools", 0,
         [&](VkOpStream& s) { *s.put<p_copy_b2b>(OP_COPY_B2B) = {buf, end1 - 128, 256}; }, 2},
        {"buffer to texture, then back with its barrier", 0,
         [&](VkOpStream& s) {
             b2t(s, OP_COPY_B2T, buf, &a, {0, 0, 0, 16, 16, 1});
             b2t(s, OP_COPY_T2B, buf2, &a, {0, 0, 0, 16, 16, 1});
         },
         3},
        {"texture copy of equal regions", 0,
         [&](VkOpStream& s) { t2t(s, &a, &b, {0, 0, 0, 16, 16, 1}, {0, 0, 0, 16, 16, 1}); }, 1},
        {"texture blit in a pass", 1,
         [&](VkOpStream& s) { t2t(s, &a, &small, {0, 0, 0, 16, 16, 1}, {0, 0, 0, 8, 8, 1}); }, 3},
        {"texture clear", 0,
         [&](VkOpStream& s) {
             p_clear_tex* p = s.put<p_clear_tex>(OP_CLEAR_TEX);
             p->tex = &b, p->r = {0, 0, 0, 0, 0, 1}, p->mask = 0xF, p->c.f[0] = 0.5f;
         },
         1},
        {"buffer fill in a pass", 1, [&](VkOpStream& s) { *s.put<p_clear_buf>(OP_CLEAR_BUF) = {buf, 256, 7, 0}; }, 3},
        {"event signal and counter report: nothing recorded", 1,
         [&](VkOpStream& s) {
             *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)(uintptr_t)buf2, 0, 1};
             *s.put<p_report_counter>(OP_REPORT_COUNTER) = {2, rep};
         },
         0},
        {"colour clear of the whole target outside a pass", 0, clear_color, 1},
        {"colour and depth clears in a pass", 1,
         [&](VkOpStream& s) {
             clear_color(s);
             p_clear_ds* d = s.put<p_clear_ds>(OP_CLEAR_DS);
             d->depth = 1.0f, d->depth_mask = 1;
         },
         2},
        {"colour clear of a scissor outside a pass: begin and clear", 0,
         [&](VkOpStream& s) {
             *s.put<p_scissor>(OP_SCISSOR) = {2, 2, 4, 4};
             clear_color(s);
             *s.put<p_scissor>(OP_SCISSOR) = {0, 0, 16, 16};
         },
         2},
        {"occlusion query over a pass's counted draws, ended with the pass", 1,
         [&](VkOpStream& s) {
             s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
             s.put<p_draw>(OP_DRAW);   // begin query
             s.put<p_draw>(OP_DRAW);   // the query is open: nothing
             s.put<p_barrier>(OP_BARRIER);   // end query, end pass, barrier
             *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, rep + 16};
         },
         4},
        {"occlusion query ended by the samples-passed report", 1,
         [&](VkOpStream& s) {
             s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
             s.put<p_draw>(OP_DRAW);
             *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, rep + 32};
         },
         2},
        {"conditional rendering and render enable", 0,
         [&](VkOpStream& s) {
             *s.put<p_render_cond>(OP_RENDER_COND) = {0, 0, rep};
             s.put<p_flag>(OP_RENDER_ENABLE)->value = 1;
         },
         0},
    };
    constexpr int kRows = sizeof rows / sizeof rows[0];
    struct Got {
        std::string ops;   // "op recorded/packets" of every op that differs
        int packets = 0;
    } got[kRows];
    alignas(8) static uint8_t streams[kRows][2048];
    for (int i = 0; i < kRows; i++) {
        VkOpStream s(streams[i], sizeof streams[i]);
        s.begin();
        rows[i].fill(s);
        s.end();
    }
    Scenario sc;
    sc.ex = t.ex;
    sc.pre = [&](VkCommandBuffer cb) {
        t.pre(cb);
        for (const tex_t* x : {&a, &b, &small})
            EXPECT_NE(vk_texture_get(x), nullptr);
    };
    sc.body = [&](VkExec* ex) {
        for (int i = 0; i < kRows; i++) {
            vk_exec_barrier(ex);
            if (rows[i].in_pass)
                vk_exec_pass_begin(ex);
            for (const uint8_t* p = streams[i];;) {
                const op_hdr* o = (const op_hdr*)p;
                if (o->op == OP_END)
                    break;
                if (o->op != OP_BEGIN) {
                    int r0 = ex->recorded;
                    uint64_t p0 = rec_put_pos();
                    if (o->op == OP_DRAW)
                        vk_exec_oq_draw(ex);
                    else
                        vk_exec_op(ex, o);
                    int n = packets_between(p0, rec_put_pos());
                    if (ex->recorded - r0 != n)
                        got[i].ops += std::string(" ") + nvn_op_name(o->op) + " " +
                                      std::to_string(ex->recorded - r0) + "/" + std::to_string(n);
                    got[i].packets += n;
                }
                p += o->size;
            }
        }
    };
    run(sc);
    c->depth_layout = saved_layout;
    ASSERT_EQ(sc.owned, 1) << "the recorder must own the command buffer (QELT_VK_RECORDER)";
    for (int i = 0; i < kRows; i++) {
        EXPECT_EQ(got[i].ops, "") << rows[i].what << ": ops whose recorded count (before the slash) is not their "
                                                      "packets";
        EXPECT_EQ(got[i].packets, rows[i].packets) << rows[i].what;
    }
    EXPECT_EQ(sc.packets, t.ex->recorded) << "the recorder's packets of the whole submission";
}

// A buffer for inline work lives until the submission's fence: filled and
// copied out inside the replay, destroyed by completion afterwards.
TEST_F(Device, InlineBufferServesTheSubmission)
{
    Targets t;
    t.make(0);
    HostBuffer hb;
    hb.make(64);
    VkBuffer ib = VK_NULL_HANDLE;
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        vk_exec_pass_begin(ex);
        int reopen = 0;
        VkCommandBuffer icb = vk_exec_inline_begin(&reopen);
        ib = vk_exec_inline_buffer(64);
        ASSERT_NE(ib, VK_NULL_HANDLE);
        rc_vkCmdFillBuffer(icb, ib, 0, 64, 0x01020304);
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        VkDependencyInfo dep{};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &mb;
        rc_vkCmdPipelineBarrier2(icb, &dep);
        VkBufferCopy r{0, 0, 64};
        rc_vkCmdCopyBuffer(icb, ib, hb.buf, 1, &r);
        vk_exec_inline_end(reopen);
        EXPECT_EQ(ex->in_pass, 1);
    };
    run(s);
    hb.read();
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(hb.words[i], 0x01020304u) << i;
    hb.destroy();
}

// Depth-optimal and feedback-loop layouts across passes; the layer checks
// every old layout against the one the image is in.
TEST_F(Device, DepthOptimalAndFeedbackLayouts)
{
    VkCtx* c = vk_ctx();
    int fb = c->feedback == 2;
    int saved_layout = c->depth_layout;
    c->depth_layout = 1;
    Targets t;
    t.make(fb);
    VkExecFrame f0 = vk_exec_frame_all;
    struct {
        uint64_t layouts[7];
        VkImage dopt[7];
        int nfbl[7];
        uint32_t fbl_mask[7];
    } at{};
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        auto note = [&](int i) {
            at.layouts[i] = vk_exec_frame_all.fb_layouts - f0.fb_layouts;
            at.dopt[i] = ex->dopt_img;
            at.nfbl[i] = ex->nfbl;
            at.fbl_mask[i] = ex->fbl_mask;
        };
        vk_exec_pass_begin(ex);   // GENERAL -> depth-optimal
        note(0);
        vk_exec_pass_end(ex);
        vk_exec_pass_begin(ex);   // stays depth-optimal: no image barrier
        note(1);
        if (fb) {
            t.dimg.fb_learned = 1;   // sampled while attached: depth-optimal -> feedback loop
            vk_exec_pass_end(ex);
            vk_exec_pass_begin(ex);
            note(2);
            t.dimg.fb_learned = 0;   // feedback loop -> depth-optimal in one transition
            vk_exec_pass_end(ex);
            vk_exec_pass_begin(ex);
            note(3);
            vk_exec_barrier(ex);   // depth-optimal -> GENERAL
            note(4);
            vk_exec_pass_begin(ex);   // GENERAL -> depth-optimal again
            note(5);
        }
        t.dimg.depth_sampled = 1;   // sampled elsewhere: back to GENERAL, stays there
        vk_exec_pass_end(ex);
        vk_exec_pass_begin(ex);
        note(6);
    };
    run(s);
    c->depth_layout = saved_layout;
    VkImage d = t.depth.image;
    EXPECT_EQ(at.layouts[0], 1u);
    EXPECT_EQ(at.dopt[0], d);
    EXPECT_EQ(at.layouts[1], 1u);
    EXPECT_EQ(at.dopt[1], d);
    uint64_t before6 = 1;
    if (fb) {
        EXPECT_EQ(at.layouts[2], 2u) << "one barrier straight into the feedback loop";
        EXPECT_EQ(at.dopt[2], VK_NULL_HANDLE);
        EXPECT_EQ(at.nfbl[2], 1);
        EXPECT_EQ(at.fbl_mask[2], 0x100u);
        EXPECT_EQ(at.layouts[3], 3u) << "one barrier straight back to depth-optimal";
        EXPECT_EQ(at.dopt[3], d);
        EXPECT_EQ(at.nfbl[3], 0);
        EXPECT_EQ(at.fbl_mask[3], 0u);
        EXPECT_EQ(at.layouts[4], 4u);
        EXPECT_EQ(at.dopt[4], VK_NULL_HANDLE);
        EXPECT_EQ(at.layouts[5], 5u);
        EXPECT_EQ(at.dopt[5], d);
        before6 = 5;
    }
    EXPECT_EQ(at.layouts[6], before6 + 1) << "depth-optimal back to GENERAL";
    EXPECT_EQ(at.dopt[6], VK_NULL_HANDLE);
    VkExecFrame f1 = vk_exec_frame_all;
    EXPECT_EQ(f1.dopt_passes - f0.dopt_passes, fb ? 4u : 2u);
    EXPECT_EQ(f1.dopt_sampled - f0.dopt_sampled, 1u);
    EXPECT_EQ(f1.dopt_fbl - f0.dopt_fbl, fb ? 1u : 0u);
    EXPECT_EQ(t.ex->dopt_img, VK_NULL_HANDLE) << "the closing barrier leaves every image in GENERAL";
    EXPECT_EQ(t.ex->nfbl, 0);
}

// ---- Runs in a process of their own (settings read once) ----------------------------------------

// Runs fn in a fresh process of this test binary with the environment env
// (NAME=VALUE;...) and returns what fn wrote.
std::string in_child(const char* env, std::function<std::string()> fn)
{
    // The child runs this test again from its start: it finds the same file
    // by the test's name and the call's number within the test.
    char path[512];
    snprintf(path, sizeof path, "%s", exec_dev::child_path("spine_child").c_str());
    unlink(path);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exec_dev::set_env_list(env);
            setenv("QELT_VK_VALIDATION", "1", 1);
            unsetenv("QELT_GPU_INDEX");
            vk_sync_start();
            std::string out = fn();
            // The back end's own order: every submission completed, the
            // replay's state gone, then submission, memory (its deferred
            // destructions) and the device; anything else leaves objects
            // at the device's end now and then.
            vk_sync_finish();
            vk_exec_draw_shutdown();
            vk_exec_xfer_shutdown();
            exec_dev::child_end(path, out);
        },
        testing::ExitedWithCode(0), "");
    return exec_dev::child_out(path, 512);
}

// Six rounds of a pass with inline work, each followed by a draw for the
// split policy: with a part of one draw and no time limit the submission goes
// to the GPU in parts, with the same result as in one.
std::string split_rounds()
{
    Targets t;
    t.make(0);
    HostBuffer hb;
    hb.make(64);
    int split_when_empty = 0, changes = 0;
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        VkCommandBuffer cb0 = ex->cb;
        vk_exec_drew(ex);   // nothing recorded yet: no split
        split_when_empty = ex->cb != cb0;
        for (uint32_t i = 0; i < 6; i++) {
            vk_exec_pass_begin(ex);
            int reopen = 0;
            VkCommandBuffer icb = vk_exec_inline_begin(&reopen);
            rc_vkCmdFillBuffer(icb, hb.buf, 4 * i, 4, i + 1);
            vk_exec_inline_end(reopen);
            VkCommandBuffer before = ex->cb;
            vk_exec_drew(ex);
            changes += ex->cb != before;
        }
    };
    run(s);
    hb.read();
    char out[256];
    snprintf(out, sizeof out, "splits %d empty-split %d words %u %u %u %u %u %u %u", changes, split_when_empty,
             hb.words[0], hb.words[1], hb.words[2], hb.words[3], hb.words[4], hb.words[5], hb.words[6]);
    hb.destroy();
    return out;
}

TEST(DeviceChild, SplitsKeepTheResult)
{
    EXEC_DEV_NEEDS_DISPLAY();
    std::string on = in_child("QELT_SPLIT_DRAWS=1;QELT_SPLIT_DRAWS_FIRST=0;QELT_SPLIT_US=0;QELT_SPLIT_US_FIRST=0;"
                              "QELT_SPLIT_IN_PASS=1",
                              split_rounds);
    EXPECT_EQ(on, "splits 6 empty-split 0 words 1 2 3 4 5 6 0 errors 0") << "a part per draw once something was "
                                                                         "recorded, the same words";
    std::string off = in_child("QELT_SPLIT_DRAWS=0", split_rounds);
    EXPECT_EQ(off, "splits 0 empty-split 0 words 1 2 3 4 5 6 0 errors 0");
}

// A time limit on later parts: a part that reached its draw count early is
// cut at the first draw after the limit (the first part has none).
std::string split_after_time()
{
    Targets t;
    t.make(0);
    HostBuffer hb;
    hb.make(64);
    int cut[3] = {};
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        for (int i = 0; i < 3; i++) {
            if (i == 2)
                plat_sleep_ms(30);
            int reopen = 0;
            VkCommandBuffer icb = vk_exec_inline_begin(&reopen);
            rc_vkCmdFillBuffer(icb, hb.buf, 4 * (uint32_t)i, 4, (uint32_t)i + 1);
            vk_exec_inline_end(reopen);
            VkCommandBuffer before = ex->cb;
            vk_exec_drew(ex);
            cut[i] = ex->cb != before;
        }
    };
    run(s);
    hb.read();
    char out[128];
    snprintf(out, sizeof out, "cut %d %d %d words %u %u %u", cut[0], cut[1], cut[2], hb.words[0], hb.words[1],
             hb.words[2]);
    hb.destroy();
    return out;
}

TEST(DeviceChild, SplitsWaitForTheTimeLimit)
{
    EXEC_DEV_NEEDS_DISPLAY();
    std::string out = in_child("QELT_SPLIT_DRAWS=1;QELT_SPLIT_DRAWS_FIRST=0;QELT_SPLIT_US=20000;QELT_SPLIT_US_B=20000;"
                               "QELT_SPLIT_US_FIRST=0",
                               split_after_time);
    EXPECT_EQ(out, "cut 1 0 1 words 1 2 3 errors 0");
}

// The clock between a part's draw count and its time limit: draws as fast
// as they come for 45 ms against a 20 ms limit. Every draw that starts with
// the limit passed (by this thread's clock, read before the draw) cuts, and
// no cut comes before the limit (read after the draw); once the split check
// knows the TSC's rate (10 ms in), it reads the clock only a few times
// until the limit, however many draws come in between. On a loaded machine
// the thread may get too little of the CPU to show it: fewer than 100 draws
// between 11 and 19 ms into the second part, or no second cut within 45 ms.
// Such a round proves nothing either way and is run again, up to three
// rounds in all (a later round starts with the rate known).
std::string split_clock_reads_run()
{
    Targets t;
    t.make(0);
    const uint64_t limit = 20000000;
    int late = 0, early = 0, cuts = 0;
    uint64_t window_draws = 0, window_reads = 0;
    Scenario s;
    s.ex = t.ex;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        for (int round = 0; round < 3; round++) {
            cuts = 0;   // a late or early cut of any round stays counted
            window_draws = window_reads = 0;
            const uint64_t start = plat_now_ns();
            while (plat_now_ns() - start < 45000000) {
                ex->recorded++;   // as a handler that recorded something
                const uint64_t t0 = part_t0;
                const int first = part_first;   // the first part has no limit
                const uint64_t reads0 = split_clock_reads();
                const uint64_t before = plat_now_ns();
                VkCommandBuffer cb = ex->cb;
                vk_exec_drew(ex);
                const uint64_t after = plat_now_ns();
                const int cut = ex->cb != cb;
                cuts += cut;
                if (!first && before - t0 >= limit && !cut)
                    late++;
                if (!first && cut && after - t0 < limit)
                    early++;
                if (cuts == 1 && before - t0 >= 11000000 && before - t0 < 19000000) {
                    window_draws++;
                    window_reads += split_clock_reads() - reads0;
                }
            }
            if (cuts >= 2 && window_draws >= 100)
                break;
        }
    };
    run(s);
    char out[160];
    snprintf(out, sizeof out, "cuts %s late %d early %d reads %s", cuts >= 2 ? "2+" : "<2", late, early,
             window_draws >= 100 && window_reads <= 12 ? "few" : "many");
    if (window_draws < 100 || window_reads > 12)
        fprintf(stderr, "split_clock_reads_run: %llu draws, %llu clock reads between 11 and 19 ms\n",
                (unsigned long long)window_draws, (unsigned long long)window_reads);
    return out;
}

TEST(DeviceChild, SplitsReadTheClockRarelyBeforeTheirLimitAndCutAtTheFirstDrawPastIt)
{
    EXEC_DEV_NEEDS_DISPLAY();
    std::string out = in_child("QELT_SPLIT_DRAWS=1;QELT_SPLIT_DRAWS_FIRST=0;QELT_SPLIT_US=20000;QELT_SPLIT_US_B=20000;"
                               "QELT_SPLIT_US_FIRST=0",
                               split_clock_reads_run);
    EXPECT_EQ(out, "cuts 2+ late 0 early 0 reads few errors 0");
}

// Synchronization validation and the barrier before a pass. A transfer
// writes the colour target and the pass then loads it: with the barrier
// (QELT_PASS_NOBARRIER=0) the layer must stay silent, without it the load is
// a read after write. The layer's synchronization validation is first shown
// to be on by a plain write after write of two clears.
std::string clear_then_pass(int waw)
{
    // No depth-optimal layout: its image barrier would order the pass anyway.
    vk_ctx()->depth_layout = 0;
    Targets t;
    t.make(0);
    Scenario s;
    s.ex = t.ex;
    int has_view = 0, barrier = -1;
    s.pre = [&](VkCommandBuffer cb) { t.pre(cb); };
    s.body = [&](VkExec* ex) {
        has_view = view_of(ex, &ex->color[0]) != VK_NULL_HANDLE;
        VkClearColorValue v{};
        v.float32[0] = 1.0f;
        VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (int i = 0; i <= waw; i++)
            rc_vkCmdClearColorImage(ex->cb, t.color.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
        ex->recorded++;   // as every transfer handler does
        int before = ex->recorded;
        vk_exec_pass_begin(ex);
        barrier = ex->recorded - before - 1;   // the begin itself is one
        vk_exec_pass_end(ex);
    };
    run(s);
    char out[64];
    snprintf(out, sizeof out, "views %d barrier %d", has_view, barrier);
    return out;
}

TEST(DeviceChild, SyncValidationAndTheBarrierBeforeAPass)
{
    EXEC_DEV_NEEDS_DISPLAY();
    const std::string sv = exec_dev::kSyncValidation;
    std::string waw = in_child((sv + ";QELT_PASS_NOBARRIER=0").c_str(), [] { return clear_then_pass(1); });
    EXPECT_GT(exec_dev::errors_of(waw), 0) << "synchronization validation is on: two clears without a barrier, " << waw;
    std::string kept = in_child((sv + ";QELT_PASS_NOBARRIER=0").c_str(), [] { return clear_then_pass(0); });
    EXPECT_EQ(kept, "views 1 barrier 1 errors 0");
    std::string left_out = in_child((sv + ";QELT_PASS_NOBARRIER=1").c_str(), [] { return clear_then_pass(0); });
    ASSERT_EQ(left_out.rfind("views 1 barrier 0 errors ", 0), 0u) << "the knob leaves the barrier out: " << left_out;
    EXPECT_GT(exec_dev::errors_of(left_out), 0) << "synchronization validation sees the pass load the cleared image";
}

}  // namespace
