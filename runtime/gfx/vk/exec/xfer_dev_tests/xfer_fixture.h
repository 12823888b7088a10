// The fixture of the transfer-op tests on lavapipe (the display of test.sh),
// validation on: a 64 MiB guest heap with two adjacent CPU-cached pools, and a
// stand-in of the replay's walk that hands every op of a test's stream to
// vk_exec_op_xfer, with a full barrier of its own after each op, inside one
// submission through vk_sync_submit. Each test runs in its own process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace xfer {

using exec_dev::MiB;

inline VkExec* g_ex;

inline void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.memoryBarrierCount = 1;
    d.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

// The walk of the test streams: COPY_STRIDE sets the state, DRAW opens and
// closes an occlusion query as a pass with draws would (without drawing),
// every other op goes to the transfer code.
inline int walk(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence)
{
    VkExec* ex = g_ex;
    ex->cb = cb;
    ex->fence = fence;
    for (int i = 0; i < n; i++)
        for (const uint8_t* p = (const uint8_t*)(uintptr_t)handles[i];;) {
            const op_hdr* o = (const op_hdr*)p;
            if (o->op == OP_END)
                break;
            if (o->op == OP_COPY_STRIDE)
                ex->copy_stride = ((const p_copy_stride*)(o + 1))->stride;
            else if (o->op == OP_DRAW) {
                // A counted stretch without a draw: what the draw code and
                // the pass end call around a pass's draws.
                vk_exec_oq_draw(ex);
                vk_exec_oq_pass_end(ex);
            }
            else if (o->op != OP_BEGIN) {
                vk_exec_op_xfer(ex, o->op, o + 1);
                full_barrier(cb);
            }
            p += o->size;
        }
    return ex->recorded + 1;
}

struct XferDev : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};     // 16 MiB at heap + 1 MiB
    pool_t pool2{};    // 4 MiB right after it
    long errors0 = 0;
    alignas(8) uint8_t ops[1 << 16];

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        // The write watch: CPU writes of a test reach the pools' GPU copies
        // with the next submission.
        ASSERT_EQ(mem_trap_init(), 1);
        ASSERT_EQ(mem_watch_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, heap + MiB, 16 * MiB));
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool2, heap + 17 * MiB, 4 * MiB));
        g_ex = (VkExec*)calloc(1, sizeof(VkExec));
        vk_exec_record_seam = walk;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_record_seam = nullptr;
        vk_sync_finish();
        vk_exec_xfer_shutdown();
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        free(g_ex);
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    uint64_t at(uint64_t off) const { return heap + MiB + off; }   // a guest address in pool
    uint8_t* host(uint64_t addr) const { return (uint8_t*)(uintptr_t)addr; }

    // A texture whose storage lies at pool offset off.
    tex_t texture(uint64_t off, int format, uint32_t w, uint32_t h, uint32_t levels = 1, int target = 1,
                  uint32_t depth = 1)
    {
        return exec_dev::texture_rec(&pool, at(off), format, w, h, levels, target, depth);
    }

    // Runs the stream built by fill in one submission and waits for its fence
    // (and the completion callbacks registered up to it). Returns the commands
    // the transfer code recorded.
    template <class F>
    int run(F fill)
    {
        VkOpStream s(ops, sizeof ops);
        s.begin();
        fill(s);
        s.end();
        g_ex->recorded = 0;
        uint64_t h = s.handle();
        uint64_t v = vk_sync_submit(&h, 1);
        EXPECT_EQ(vk_sync_fence_wait(v, 5000000000ull), 1);
        return g_ex->recorded;
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

inline void copy_stride(VkOpStream& s, int64_t stride) { s.put<p_copy_stride>(OP_COPY_STRIDE)->stride = stride; }

inline void b2t(VkOpStream& s, uint32_t op, uint64_t buf, const tex_t* t, NVNcopyRegion r)
{
    p_copy_b2t* p = s.put<p_copy_b2t>(op);
    p->src = buf;
    p->tex = t;
    p->r = r;
}

// A texture-to-texture copy of region sr of src to region dr of dst (flags as
// the op's: 1 linear filtering).
inline void t2t(VkOpStream& s, const tex_t* src, const tex_t* dst, NVNcopyRegion sr, NVNcopyRegion dr,
                int32_t flags = 0)
{
    p_copy_t2t* p = s.put<p_copy_t2t>(OP_COPY_T2T);
    p->src = src;
    p->dst = dst;
    p->sr = sr;
    p->dr = dr;
    p->flags = flags;
}

}  // namespace xfer
