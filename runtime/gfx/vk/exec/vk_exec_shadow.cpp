// Shadow-map draws: draws into the game's shadow map (a three-layer 16-bit
// depth target without colour targets) may be left out of the replay
// (QELT_SHADOW_DRAWS), and the shadow-map runs of each frame tell the NVN
// layer's queue ordering how many player views the game draws.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"

// Counts the runs of consecutive shadow-map draws in a frame and decides whether such a draw is
// skipped. book updates the counters for one draw; shadow_note gives it the live state, while
// vk_exec_shadow_walk works on a copy that is taken, filled and put back. The first call in a new
// frame makes shadow_frame judge the finished one, so the automatic choice rests on earlier
// frames. A rise in runs takes effect at once, while falling back needs 60 frames with fewer.
VkExecShadow shadow_state;

namespace {

constexpr int NVN_DEPTH16 = 50;

std::atomic<int> shadow_said{0};   // the QELT_SHADOW_DRAWS line is logged
std::atomic<int> sh_many;          // auto: the frames have many shadow-map runs
int sh_few, qo_few;
int views_now, views_for, views_logged = 1;
uint64_t sh_hist[10], sh_frames;
int sh_prev_maps;

// A new run, map and `was` bookkeeping of one draw on c; 1 when a new run
// began after an earlier one (the caller reports the count).
int book(VkExecShadow* c, const VkExec* ex)
{
    // A draw to another target ends the run. For shadow, shadow, colour, shadow the results are 0,
    // 0, 0, 1 and runs ends at 2.
    if (!shadow_target(ex)) {
        c->was = 0;
        return 0;
    }
    int again = 0;
    if (!c->was) {
        again = c->runs > 0;
        c->runs++;
    }
    const void* map = ex->rt.depth;
    int have = 0;
    for (int i = 0; i < c->nmaps && !have; i++)
        have = c->maps[i] == map;
    if (!have && c->nmaps < 8)
        c->maps[c->nmaps++] = map;
    c->was = 1;
    return again;
}

}  // namespace

int shadow_target(const VkExec* ex)
{
    const tex_t* d = ex->rt.depth;
    if (!d || d->d.format != NVN_DEPTH16 || d->d.depth != 3)
        return 0;
    int n = ex->rt.n < 0 ? 0 : ex->rt.n > 8 ? 8 : ex->rt.n;
    for (int i = 0; i < n; i++)
        if (ex->rt.color[i])
            return 0;
    return 1;
}

void shadow_init(void)
{
    const int m = vk_exec_knobs().shadow_draws;   // 0 skip always, 1 never, 2 skip in the A blocks, 3 auto
    // The plain load spares later draws the atomic exchange, which lets a single thread write the
    // line.
    if (m != 1 && !shadow_said.load(std::memory_order_relaxed) && !shadow_said.exchange(1, std::memory_order_relaxed))
        rt_log("vk_exec: draws into the shadow map %s (QELT_SHADOW_DRAWS)",
               m == 0 ? "skipped" : m == 2 ? "skipped in the A blocks" : "skipped with 3 or more views (auto)");
}

void shadow_frame(void)
{
    if (shadow_state.frame == vk_exec_presented)
        return;
    // Frame 0 is the reset state, which has no finished frame to judge.
    if (shadow_state.frame) {
        int runs = shadow_state.runs;
        sh_prev_maps = shadow_state.nmaps;
        if (runs > 1) {
            qo_few = 0;
            gfx_frontend()->qorder_views(runs);
        } else if (runs == 1) {
            // Held at 60 so it can't overflow; from there each single-run frame reports one view.
            // Frames without a run neither count nor reset.
            if (++qo_few >= 60) {
                qo_few = 60;
                gfx_frontend()->qorder_views(1);
            }
        }
        // Chunk workers read sh_many while the replay thread books frames.
        const int auto_runs = vk_exec_knobs().shadow_auto_runs > 0 ? vk_exec_knobs().shadow_auto_runs : 3;
        // With the default of 3, one frame of three runs turns skipping on, and 60 frames of one
        // or two runs turn it off; another three-run frame restarts that count.
        if (runs >= auto_runs) {
            sh_many.store(1, std::memory_order_relaxed);
            sh_few = 0;
        } else if (runs >= 1 && sh_many.load(std::memory_order_relaxed)) {
            if (++sh_few >= 60)
                sh_many.store(0, std::memory_order_relaxed);
        }
        if (runs >= 1) {
            if (runs == views_now) {
                views_for++;
            } else {
                views_now = runs;
                views_for = 1;
            }
            // Testing for exactly 60 reports a streak once. views_logged starts at 1, so a game
            // that begins with one view logs nothing.
            if (views_for == 60 && runs <= 4 && runs != views_logged) {
                views_logged = runs;
                if (runs == 1)
                    rt_log("race: one player view (shadow-map runs, 60 frames in a row)");
                else
                    rt_log("race: split screen with %d player views (shadow-map runs, 60 frames in a row)", runs);
            }
        }
        sh_hist[runs < 9 ? runs : 9]++;
        sh_frames++;
        if (sh_frames % 600 == 0 && (rt_trace & RT_TRACE_PERF)) {
            rt_log("vk_exec: shadow map runs per frame over 600 frames: 0:%llu 1:%llu 2:%llu 3:%llu 4:%llu 5:%llu "
                   "6:%llu 7:%llu 8:%llu 9+:%llu; last frame %d distinct maps (QELT_SHADOW_DRAWS)",
                   (unsigned long long)sh_hist[0], (unsigned long long)sh_hist[1], (unsigned long long)sh_hist[2],
                   (unsigned long long)sh_hist[3], (unsigned long long)sh_hist[4], (unsigned long long)sh_hist[5],
                   (unsigned long long)sh_hist[6], (unsigned long long)sh_hist[7], (unsigned long long)sh_hist[8],
                   (unsigned long long)sh_hist[9], sh_prev_maps);
            memset(sh_hist, 0, sizeof sh_hist);
        }
    }
    shadow_state = VkExecShadow{};
    shadow_state.frame = vk_exec_presented;
}

int shadow_note(VkExec* ex)
{
    shadow_init();
    // The shared counters are plain fields without a lock, so draws under another frame object are
    // not booked here. A second run reports the higher view count before the frame ends.
    if (vk_exec_frame_cur == &vk_exec_frame_all) {
        shadow_frame();
        if (book(&shadow_state, ex)) {
            qo_few = 0;
            gfx_frontend()->qorder_views(shadow_state.runs);
        }
    }
    if (!shadow_target(ex))
        return 0;
    // A result of 1 leaves the draw out; the default case covers mode 0.
    switch (vk_exec_knobs().shadow_draws) {
    case 1: return 0;
    case 2: return rt_ab() ? 0 : 1;
    case 3: return sh_many.load(std::memory_order_relaxed);
    default: return 1;
    }
}


void vk_exec_shadow_walk(VkExecShadow* c, VkExec* w, int what)
{
    // Called with 0 to copy the live state, with 1 to book a draw on the copy, and with another
    // value to put it back. A copy from a different frame is dropped, so it can't overwrite the
    // current counts.
    if (what == 0) {
        shadow_init();
        shadow_frame();
        *c = shadow_state;
    } else if (what == 1) {
        book(c, w);
    } else if (c->frame == shadow_state.frame) {
        if (c->runs > 1 && c->runs != shadow_state.runs) {
            qo_few = 0;
            gfx_frontend()->qorder_views(c->runs);
        }
        shadow_state = *c;
    }
}

void shadow_test_reset(void)
{
    shadow_state = VkExecShadow{};
    shadow_said.store(0, std::memory_order_relaxed);
    sh_many.store(0, std::memory_order_relaxed);
    sh_few = qo_few = 0;
    views_now = views_for = 0;
    views_logged = 1;
    memset(sh_hist, 0, sizeof sh_hist);
    sh_frames = 0;
    sh_prev_maps = 0;
}

VkExecShadow* shadow_shared(void) { return &shadow_state; }
