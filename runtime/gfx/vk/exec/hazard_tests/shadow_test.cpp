// Shadow-map draws: which draws go into the shadow map, the runs counted per
// frame, the automatic skipping that three or more player views turn on and
// that a minute of fewer turns off, the view-count lines, and the chunk
// planner's copy of the count.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

constexpr int NVN_DEPTH16 = 50, NVN_DEPTH24 = 51, NVN_RGBA8 = 37;

tex_t tex(int format, uint32_t depth)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.d.format = format;
    t.d.depth = depth;
    return t;
}

struct Env {
    explicit Env(const char* draws)
    {
        if (draws)
            setenv("QELT_SHADOW_DRAWS", draws, 1);
        else
            unsetenv("QELT_SHADOW_DRAWS");
        unsetenv("QELT_SHADOW_AUTO_RUNS");
        vk_exec_knobs_read();
        shadow_test_reset();
        vk_exec_presented = 1;
    }
    ~Env()
    {
        unsetenv("QELT_SHADOW_DRAWS");
        vk_exec_knobs_read();
        shadow_test_reset();
    }
};

// A frame's draws: 's' a shadow-map draw into map m[i], 'c' a colour draw;
// the draws left out.
int frame(const char* draws, const tex_t* const* maps = nullptr)
{
    static tex_t shadow = tex(NVN_DEPTH16, 3), color = tex(NVN_RGBA8, 1);
    int left_out = 0, si = 0;
    for (const char* p = draws; *p; p++) {
        VkExec ex{};
        if (*p == 's') {
            ex.rt.n = 1;
            ex.rt.depth = maps ? maps[si++] : &shadow;
        } else {
            ex.rt.n = 1;
            ex.rt.color[0] = &color;
        }
        left_out += shadow_note(&ex);
    }
    vk_exec_presented++;
    return left_out;
}

TEST(ShadowDraws, WhichTargetsAreTheShadowMap)
{
    tex_t d16x3 = tex(NVN_DEPTH16, 3), d16x2 = tex(NVN_DEPTH16, 2), d24x3 = tex(NVN_DEPTH24, 3),
          c = tex(NVN_RGBA8, 1);
    struct Case {
        const char* name;
        const tex_t* depth;
        int n;
        const tex_t* color0;
        int shadow;
    } cases[] = {
        {"16-bit depth, three layers", &d16x3, 0, nullptr, 1},
        {"two layers", &d16x2, 0, nullptr, 0},
        {"24-bit depth", &d24x3, 0, nullptr, 0},
        {"with a colour target", &d16x3, 1, &c, 0},
        {"a colour slot beyond rt.n", &d16x3, 0, &c, 1},
        {"no depth target", nullptr, 1, &c, 0},
    };
    for (const Case& k : cases) {
        VkExec ex{};
        ex.rt.depth = k.depth;
        ex.rt.n = k.n;
        ex.rt.color[0] = k.color0;
        EXPECT_EQ(shadow_target(&ex), k.shadow) << k.name;
    }
}

TEST(ShadowDraws, RunsAndMapsOfAFrame)
{
    Env e(nullptr);
    tex_t m[10];
    const tex_t* maps[11];
    for (int i = 0; i < 10; i++) {
        m[i] = tex(NVN_DEPTH16, 3);
        maps[i] = &m[i];
    }
    maps[10] = &m[0];
    // Two shadow draws in a row are one run; a colour draw between starts another.
    EXPECT_EQ(frame("sscsc", maps), 0) << "the default leaves nothing out";
    // Ten distinct maps (one again at the end) in runs of one draw each.
    frame("scscscscscscscscscscs", maps);
    VkExecShadow* sh = shadow_shared();
    EXPECT_EQ(sh->runs, 11);
    EXPECT_EQ(sh->nmaps, 8) << "eight maps at most are held";
}

TEST(ShadowDraws, AutomaticSkippingFollowsThePlayerViews)
{
    Env e("auto");
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame("scscsc"), 0) << "three runs turn skipping on from the next frame";
    EXPECT_EQ(frame("scsc"), 2);
    int on = 0;
    for (int i = 0; i < 60; i++)
        on += frame("sc") > 0;
    // The two-run frame and 59 one-run frames make 60 with fewer runs: the
    // booking of the 60th turns skipping off for the frame that follows.
    EXPECT_EQ(on, 59);
    EXPECT_EQ(frame("sc"), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vk_exec: draws into the shadow map skipped with 3 or more views (auto) (QELT_SHADOW_DRAWS)"),
              std::string::npos)
        << log;
}

TEST(ShadowDraws, ModesAsKnobs)
{
    struct Case {
        const char* value;
        int left_out;
    } cases[] = {{"0", 3}, {"1", 0}, {"ab", 3}, {nullptr, 0}};   // without QELT_AB every block is an A block
    for (const Case& k : cases) {
        Env e(k.value);
        EXPECT_EQ(frame("sscs"), k.left_out) << (k.value ? k.value : "unset");
    }
}

TEST(ShadowDraws, ViewCountLines)
{
    Env e(nullptr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 61; i++)
        frame("scsc");
    for (int i = 0; i < 61; i++)
        frame("sc");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("race: split screen with 2 player views (shadow-map runs, 60 frames in a row)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("race: one player view (shadow-map runs, 60 frames in a row)"), std::string::npos) << log;
}

TEST(ShadowDraws, ChunkPlannerCopyIsCommittedForItsFrameOnly)
{
    Env e(nullptr);
    tex_t d = tex(NVN_DEPTH16, 3), c = tex(NVN_RGBA8, 1);
    VkExec s{}, k{};
    s.rt.depth = &d;
    k.rt.n = 1;
    k.rt.color[0] = &c;
    VkExecShadow copy{};
    vk_exec_shadow_walk(&copy, nullptr, 0);
    vk_exec_shadow_walk(&copy, &s, 1);
    vk_exec_shadow_walk(&copy, &k, 1);
    vk_exec_shadow_walk(&copy, &s, 1);
    EXPECT_EQ(shadow_shared()->runs, 0) << "the walk books into its copy";
    vk_exec_shadow_walk(&copy, nullptr, 2);
    EXPECT_EQ(shadow_shared()->runs, 2);
    EXPECT_EQ(shadow_shared()->nmaps, 1);
    VkExecShadow stale = copy;
    stale.runs = 5;
    vk_exec_presented++;
    shadow_frame();
    vk_exec_shadow_walk(&stale, nullptr, 2);
    EXPECT_EQ(shadow_shared()->runs, 0) << "a copy of an earlier frame is not committed";
}

}  // namespace
