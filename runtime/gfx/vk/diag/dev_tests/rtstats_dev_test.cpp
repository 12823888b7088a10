// The render-target checks on lavapipe through the replay: a pass with a
// colour and a depth target, submitted through the back end's table, its
// targets copied behind the pass and examined once the fence is reached.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"

namespace {

// Submits one render pass with a colour and a depth target and checks which of them is reported as
// constant. The checks are switched on and the hit counters noted first; then the stream is
// replayed, its fence waited for and the findings flushed to a captured stderr. The counters may
// start above zero, so only their change is compared. The stream is built in this buffer.
alignas(8) uint8_t ops[1024];

TEST(RtstatsDev, PassTargetsAreCopiedAndExamined)
{
    EXEC_DEV_NEEDS_DISPLAY();
    exec_dev::validation_on();
    setenv("QELT_HDR", "off", 1);
    long errors0 = vk_validation_errors_total();
    uint64_t heap = 0;
    ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
    GfxBackend* b = &gfx_vulkan_backend;
    uint8_t* A = (uint8_t*)(uintptr_t)(heap + 4 * exec_dev::MiB);
    pool_t pool{};
    pool.magic = NVN_MAGIC_POOL;
    pool.flags = 0x22;
    pool.mem = pool.game_mem = A;
    pool.size = exec_dev::MiB;
    ASSERT_TRUE(b->pool_init(&pool));
    tex_t colour = exec_dev::texture_rec(&pool, (uint64_t)(uintptr_t)A, 37, 64, 48);
    tex_t depth = exec_dev::texture_rec(&pool, (uint64_t)(uintptr_t)A + 0x40000, 52, 64, 48);
    colour.magic = depth.magic = NVN_MAGIC_TEX;
    colour.off = 0, depth.off = 0x40000;
    colour.serial = 601, depth.serial = 602;

    // Must come before the submit, as the targets are copied behind the pass while it is replayed.
    vk_rtstats_every(1);
    // Counter 2 rises by one for the constant depth target; 0 and 1 must not move, since the
    // clears write finite values only.
    const uint64_t nan0 = vk_rtstats_hits(0), inf0 = vk_rtstats_hits(1), const0 = vk_rtstats_hits(2);
    VkOpStream s(ops, sizeof ops);
    s.begin();
    p_set_rt* rt = s.put<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = &colour;
    rt->depth = &depth;
    *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {0.25f, 0.5f, 0.75f, 1.0f}};
    *s.put<p_clear_ds>(OP_CLEAR_DS) = p_clear_ds{0.5f, 1, 0, 0xFF};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{8, 8, 16, 16};
    *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {1.0f, 0.0f, 0.0f, 1.0f}};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{0, 0, 0x100000, 0x100000};
    // Colour is cleared to one value and then to red inside the scissor that starts at (8, 8), so
    // it holds two values, while depth is cleared once to 0.5.
    s.end();
    uint64_t h = s.handle();
    testing::internal::CaptureStderr();
    uint64_t f = b->submit(&h, 1);
    ASSERT_EQ(b->fence_wait(f, 5000000000ull), 1);
    // Called after the fence, when the copies are filled, and inside the capture, or log would
    // miss the findings.
    vk_rtstats_flush();
    std::string log = testing::internal::GetCapturedStderr();

    // The depth target is one value; the colour target has a red square.
    EXPECT_EQ(vk_rtstats_hits(2) - const0, 1u) << log;
    EXPECT_EQ(vk_rtstats_hits(0), nan0);
    EXPECT_EQ(vk_rtstats_hits(1), inf0);
    EXPECT_NE(log.find("rtstats: frame "), std::string::npos) << log;
    // The single depth value is printed as four components: 0.5 followed by 0 0 1.
    EXPECT_NE(log.find(" td d32f 64x48: constant 0.5 0 0 1"), std::string::npos) << log;
    // A target with two values is not constant, so no line may name the colour target.
    EXPECT_EQ(log.find(" t0 rgba8"), std::string::npos) << log;

    // Textures go before the pool they lie in, and finish comes before the shutdown calls.
    b->texture_release(&colour);
    b->texture_release(&depth);
    b->pool_fini(&pool);
    b->finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
    EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
}

}  // namespace
