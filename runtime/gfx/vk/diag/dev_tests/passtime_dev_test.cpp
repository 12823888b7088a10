// Pass timing on lavapipe through the replay: submissions of a pass with a
// colour and a depth target, their timestamps read once the fence is reached
// and the pass charged by its size, with host query reset and without it
// (the queries then reset in the command buffer), under validation.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"

namespace {

// Replays one recorded stream with a single 64x48 render pass three times through the back end's
// table and checks what the timing code prints to stderr. three_submissions runs the back end from
// its environment settings to its shutdown for one mode and hands back two captured logs. The test
// calls it for each row of a table and searches the logs for phrases. Each run rebuilds the stream
// in this shared buffer.
alignas(8) uint8_t ops[1024];

// decide is what was printed while the passes were submitted, the announcement of the mode
// included; log is only what vk_pt_flush printed.
struct Timed {
    std::string decide, log;
};

// Three submissions of one 64x48 pass, then the sums over 3 frames.
Timed three_submissions(const char* mode)
{
    Timed out;
    // Set before the first call into the back end's table, since each run is expected to announce
    // its own mode.
    setenv("QELT_PASS_TIMING", mode, 1);
    setenv("QELT_HDR", "off", 1);
    uint64_t heap = 0;
    EXPECT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
    GfxBackend* b = &gfx_vulkan_backend;
    uint8_t* A = (uint8_t*)(uintptr_t)(heap + 4 * exec_dev::MiB);
    pool_t pool{};
    pool.magic = NVN_MAGIC_POOL;
    pool.flags = 0x22;
    pool.mem = pool.game_mem = A;
    pool.size = exec_dev::MiB;
    EXPECT_TRUE(b->pool_init(&pool));
    tex_t colour = exec_dev::texture_rec(&pool, (uint64_t)(uintptr_t)A, 37, 64, 48);
    tex_t depth = exec_dev::texture_rec(&pool, (uint64_t)(uintptr_t)A + 0x40000, 52, 64, 48);
    colour.magic = depth.magic = NVN_MAGIC_TEX;
    colour.off = 0, depth.off = 0x40000;
    colour.serial = 701, depth.serial = 702;

    VkOpStream s(ops, sizeof ops);
    s.begin();
    p_set_rt* rt = s.put<p_set_rt>(OP_SET_RT);
    rt->n = 1;
    rt->color[0] = &colour;
    // The stream keeps pointers to both textures, so they must stay alive until the last
    // submission is done.
    rt->depth = &depth;
    *s.put<p_clear_ds>(OP_CLEAR_DS) = p_clear_ds{0.5f, 1, 0, 0xFF};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{8, 8, 16, 16};
    *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {1.0f, 0.0f, 0.0f, 1.0f}};
    *s.put<p_scissor>(OP_SCISSOR) = p_scissor{0, 0, 0x100000, 0x100000};
    s.end();
    // One handle serves all three submissions, so ops must not be rewritten before the last fence
    // is reached.
    uint64_t h = s.handle();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        uint64_t f = b->submit(&h, 1);
        EXPECT_EQ(b->fence_wait(f, 5000000000ull), 1);
    }
    // Finishing inside the first capture keeps late output of the submissions out of the flush's
    // log.
    b->finish();
    out.decide = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Three passes over three frames average to one per frame, the "(1.0 passes)" the test looks
    // for.
    vk_pt_flush(3, 3);
    out.log = testing::internal::GetCapturedStderr();

    // The textures lie in the pool, so they are released before it, and the queued work is
    // finished before the shutdown calls.
    b->texture_release(&colour);
    b->texture_release(&depth);
    b->pool_fini(&pool);
    b->finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
    vk_pt_test_no_host_reset(0);
    return out;
}

TEST(PassTimeDev, PassesAreTimedByTheirSizeWithAndWithoutHostReset)
{
    EXEC_DEV_NEEDS_DISPLAY();
    exec_dev::validation_on();
    struct Case {
        const char* mode;
        int no_host_reset;
        const char* decide;
    };
    const Case cases[] = {
        {"1", 0, "vk: QELT_PASS_TIMING: GPU time by render pass size every 600 presents\n"},
        {"draw", 0, "vk: QELT_PASS_TIMING: GPU time by render pass size and program pair every 600 presents\n"},
        {"draw", 1, "vk: QELT_PASS_TIMING=draw needs hostQueryReset: timing by pass size only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.no_host_reset ? " without host reset" : ""));
        long errors0 = vk_validation_errors_total();
        // Set before each run, because three_submissions brings the back end up itself and clears
        // this switch at its end.
        vk_pt_test_no_host_reset(c.no_host_reset);
        Timed r = three_submissions(c.mode);
        EXPECT_NE(r.decide.find(c.decide), std::string::npos) << r.decide;
        // One pass of 64x48 per submission, at least the pass and the time
        // outside it counted.
        EXPECT_NE(r.log.find("vk: GPU ms per frame by pass size and compute program at frame 3 (all "),
                  std::string::npos)
            << r.log;
        EXPECT_NE(r.log.find("; 64x48 "), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(" (1.0 passes)"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("; outside "), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("marks skipped"), std::string::npos) << r.log;
        // Program pairs need both draw mode and host reset, so the three rows give false, true,
        // false. Comparing presence with this flag also fails a pair line that appears where none
        // belongs.
        const bool pairs = strcmp(c.mode, "draw") == 0 && !c.no_host_reset;
        EXPECT_EQ(r.log.find("by program pair at frame 3: ") != std::string::npos, pairs) << r.log;
        // Compared after the shutdown, so errors raised during teardown count too.
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
}

}  // namespace
