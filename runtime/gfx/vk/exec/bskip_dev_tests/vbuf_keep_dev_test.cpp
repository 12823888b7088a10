// Vertex buffers of graphics draws on lavapipe (validation on) over a guest
// heap: a draw derives them again only when an op since the last draw set a
// vertex input, the memory generation moved, other streams are asked for, or
// the command buffer or the context changed; otherwise it keeps what is
// bound. A changed input is seen in what is bound (the buffer offset of the
// new guest range, the new stride).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "platform/platform.h"

namespace {

using exec_dev::MiB;

struct VbufKeep : ::testing::Test {
    uint64_t heap = 0, P = 0;
    // pool2 stays unused until the step that makes it in order to move the memory generation.
    pool_t pool{}, pool2{};
    long errors0 = 0;
    VkExec* ex = nullptr;
    DrawB* own_b = nullptr;
    DrawB* B = nullptr;
    // Scratch space for one op payload at a time, reused by the three helpers below. The alignment
    // suits the 64-bit addresses in the payloads.
    alignas(8) uint8_t op[256];

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        vk_exec_knobs_read();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        P = heap + MiB;
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, P, 8 * MiB));
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        ex->fence = vk_sync_reserve();
        exec_dev::draw_thread_up(&own_b);
        B = dtl_b;
        dummies_init();
        // Clears vb_valid along with the rest, so the first draw has nothing to keep and must
        // derive.
        memset(B, 0, sizeof *B);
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
        exec_dev::device_down(errors0);
    }
    VkDeviceSize offset_of(uint64_t addr)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
        return s.offset;
    }
    // The replay's op handler, as the op stream gives it the payload.
    void vbuf(int first, uint64_t addr, uint64_t size)
    {
        // Only the header and the first entry are filled in; with n at 1, whatever an earlier op
        // left further on in the buffer does not count.
        auto* p = (p_bind_vbuf*)op;
        p->first = first;
        p->n = 1;
        p->b[0] = NVNbufferRange{addr, size};
        vk_exec_op_draw(ex, OP_BIND_VBUF, p);
    }
    void vstream(int first, uint32_t stride)
    {
        // Changes the stride through the op handler and not in ex directly, since the handler is
        // what marks a vertex input as set.
        auto* p = (p_bind_vstream*)op;
        p->first = first;
        p->n = 1;
        p->s[0] = vs_st{stride, 0};
        vk_exec_op_draw(ex, OP_BIND_VSTREAM, p);
    }
    void vattr(uint32_t a0)
    {
        auto* p = (p_bind_vattr*)op;
        p->first = 0;
        p->n = 1;
        p->a[0] = a0;
        vk_exec_op_draw(ex, OP_BIND_VATTR, p);
    }
};

TEST_F(VbufKeep, OnlyDrawsWithAChangedVertexInputDeriveTheirBuffers)
{
    ex->cb = vk_upload_begin();
    const uint64_t A = P + 0x10000, C = P + 0x20000;
    // Stream 0 is set up before the first step, so that step has a range and a stride to derive
    // from.
    vbuf(0, A, 96);
    vstream(0, 16);
    // Decides what a new stride costs: with dynamic vertex input the buffers need no new bind,
    // without it the stride is recorded along with them.
    const int dyn = vk_pipeline_vertex_input_dynamic();
    // Filled by the step that binds C and read two steps later, so those steps must keep their
    // order.
    VkExec saved{};
    // A mask with one bit per stream: 1 asks for stream 0, 3 for streams 0 and 1. Once raised to 3
    // it stays there for the remaining steps.
    uint32_t streams = 1;
    VkCommandBuffer cb0 = ex->cb;
    struct Step {
        const char* what;
        // std::function and not a plain function pointer, because several steps capture locals of
        // the test.
        std::function<void(VbufKeep*)> change;
        const char* expect;    // "derive" or "keep"
        int binds;             // vkCmdBindVertexBuffers2 recorded
        uint64_t at;           // stream 0's guest range after the draw (0: not checked)
    } steps[] = {
        {"the first draw", [](VbufKeep*) {}, "derive", 1, A},
        {"the same draw", [](VbufKeep*) {}, "keep", 0, A},
        {"BIND_UBO (not a vertex input)",
         [](VbufKeep* f) {
             p_bind_buf u{0, 3, f->P + 0x1000, 256};
             vk_exec_op_draw(f->ex, OP_BIND_UBO, &u);
         },
         "keep", 0, A},
        {"BIND_VBUF of the same range", [&](VbufKeep* f) { f->vbuf(0, A, 96); }, "derive", 0, A},
        {"the draw after it", [](VbufKeep*) {}, "keep", 0, A},
        {"BIND_VBUF of another range",
         [&](VbufKeep* f) {
             // Copied while stream 0 still points at A. Putting it back later changes the range
             // from C to A with no vertex op in between, so the draw has to notice the changed
             // context by other means.
             saved = *f->ex;
             f->vbuf(0, C, 96);
         },
         "derive", 1, C},
        {"the draw after it", [](VbufKeep*) {}, "keep", 0, C},
        {"the context of before (a queue's state restored)", [&](VbufKeep* f) { *f->ex = saved; f->ex->cb = cb0; },
         "derive", 1, A},
        {"BIND_VSTREAM of another stride", [](VbufKeep* f) { f->vstream(0, 32); }, "derive", dyn ? 0 : 1, A},
        {"BIND_VATTR", [](VbufKeep* f) { f->vattr(0); }, "derive", 0, A},
        {"BIND_VBUF of a stream the draw does not read", [&](VbufKeep* f) { f->vbuf(1, C, 64); }, "derive", 0, A},
        {"that stream asked for", [&](VbufKeep*) { streams = 3; }, "derive", 1, A},
        {"the draw after it", [](VbufKeep*) {}, "keep", 0, A},
        {"a pool made (the memory generation)",
         [](VbufKeep* f) { ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(f->pool2, f->P + 16 * MiB, MiB)); }, "derive",
         0, A},
        {"a new command buffer", [](VbufKeep* f) { memset(f->B, 0, sizeof *f->B); }, "derive", 1, A},
        {"the draw after it", [](VbufKeep*) {}, "keep", 0, A},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(this);
        uint64_t derive0 = bind_stats.vb_derive, kept0 = bind_stats.vb_kept;
        // Read after the change, because restoring the saved context also puts back its older
        // recorded count.
        int rec0 = ex->recorded;
        bind_vertex_buffers(ex, streams);
        std::string got = bind_stats.vb_derive > derive0 ? "derive" : bind_stats.vb_kept > kept0 ? "keep" : "none";
        EXPECT_EQ(got, st.expect);
        // Deriving and binding are checked apart: setting the same range again derives but records
        // 0 binds, as the result equals what is bound.
        EXPECT_EQ(ex->recorded - rec0, st.binds);
        // The offsets compared below mean something only while the record is valid, so the test
        // stops here if it is not.
        ASSERT_TRUE(B->vb_valid);
        // Checked after kept draws too, which shows that keeping left the right range bound.
        EXPECT_EQ(B->vo[0], offset_of(st.at));
        if (!dyn)
            EXPECT_EQ(B->vstr[0], (VkDeviceSize)ex->pipe.vstream[0].stride);
        // Stream 1 was given C one step before it was first asked for; its offset must be right
        // from then on, including after the pool and command buffer steps.
        if (streams & 2)
            EXPECT_EQ(B->vo[1], offset_of(C));
    }
    vk_upload_end();
}

}  // namespace
