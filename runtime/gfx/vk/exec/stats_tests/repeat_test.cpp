// The repeat statistics of QELT_BIND_STATS: a sequence of draws changing one
// input at a time, and which of the two counts each draw adds to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

// Runs one zeroed VkExec through a table of edits, calling repeat_stats after each and checking
// how far bind_stats.same_prog and bind_stats.same_all moved. The edits pile up and a draw is
// compared with its predecessor, so the order of the table is part of the test. The environment
// sets QELT_BIND_STATS and reads the knobs before the first test body runs.
struct Env : ::testing::Environment {
    void SetUp() override
    {
        setenv("QELT_BIND_STATS", "1", 1);
        vk_exec_knobs_read();
    }
};
// Registered while statics are initialised, so it is in place before the tests start; googletest
// owns the object and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(RepeatStats, WhatADrawSharesWithTheOneBefore)
{
    auto ex = std::make_unique<VkExec>();
    memset(ex.get(), 0, sizeof(VkExec));
    prog_t pa{}, pb{};
    VkPipeInfo ia{}, ib{};
    ex->prog = &pa;
    struct Step {
        const char* what;
        void (*change)(VkExec* ex, prog_t* pb, const VkPipeInfo** info, const VkPipeInfo* ib);
        int same_prog, same_all;
    };
    // As the expected pairs show, same_prog needs the program, pipeline state, and compared
    // textures and images unchanged; same_all also needs buffers, viewport 0, point size and
    // pipeline info. A step moved elsewhere in the table keeps its numbers only if its edit still
    // changes a value.
    const Step steps[] = {
        {"the first draw", [](VkExec*, prog_t*, const VkPipeInfo**, const VkPipeInfo*) {}, 0, 0},
        {"the same draw again", [](VkExec*, prog_t*, const VkPipeInfo**, const VkPipeInfo*) {}, 1, 1},
        {"a vertex uniform block moved",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->ubo[0][3].addr = 0x1000; }, 1, 0},
        {"a fragment storage buffer",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->ssbo[4][1].size = 64; }, 1, 0},
        {"nothing new", [](VkExec*, prog_t*, const VkPipeInfo**, const VkPipeInfo*) {}, 1, 1},
        {"viewport 0", [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->vp[0][2] = 640; }, 1, 0},
        {"viewport 1 is not compared",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->vp[1][2] = 320; }, 1, 1},
        {"the point size", [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->point_size = 2; },
         1, 0},
        {"another pipeline info",
         [](VkExec*, prog_t*, const VkPipeInfo** info, const VkPipeInfo* ib) { *info = ib; }, 1, 0},
        {"a fragment texture",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->tex[4][7] = 0x42; }, 0, 0},
        {"a vertex image", [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->img[0][2] = 9; }, 0,
         0},
        {"the pipeline state",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ((uint8_t*)&ex->pipe)[5] ^= 1; }, 0, 0},
        {"another program", [](VkExec* ex, prog_t* pb, const VkPipeInfo**, const VkPipeInfo*) { ex->prog = pb; },
         0, 0},
        {"a geometry-stage texture is not compared",
         [](VkExec* ex, prog_t*, const VkPipeInfo**, const VkPipeInfo*) { ex->tex[3][0] = 5; }, 1, 1},
    };
    // Kept outside the VkExec because repeat_stats takes it as an argument; after the step that
    // points it at ib it stays there.
    const VkPipeInfo* info = &ia;
    for (const Step& s : steps) {
        s.change(ex.get(), &pb, &info, &ib);
        // The counters run on across steps, so only the growth over this one call is compared.
        uint64_t p0 = bind_stats.same_prog, a0 = bind_stats.same_all;
        repeat_stats(ex.get(), info);
        EXPECT_EQ(bind_stats.same_prog - p0, (uint64_t)s.same_prog) << s.what;
        EXPECT_EQ(bind_stats.same_all - a0, (uint64_t)s.same_all) << s.what;
    }
}

}  // namespace
