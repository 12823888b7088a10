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

namespace {

constexpr int NVN_DEPTH16 = 50;

VkExecShadow shadow_state;
int shadow_mode = -1;   // 0 skip always, 1 never, 2 skip in the A blocks, 3 auto
int auto_runs = 3;
int sh_many, sh_few, qo_few;
int views_now, views_for, views_logged = 1;
uint64_t sh_hist[10], sh_frames;
int sh_prev_maps;

// A new run, map and `was` bookkeeping of one draw on c; 1 when a new run
// began after an earlier one (the caller reports the count).
int book(VkExecShadow* c, const VkExec* ex)
{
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
    if (__atomic_load_n(&shadow_mode, __ATOMIC_ACQUIRE) >= 0)
        return;
    const char* ar = cfg_get("QELT_SHADOW_AUTO_RUNS");
    int runs = ar ? atoi(ar) : 0;
    if (runs > 0)
        __atomic_store_n(&auto_runs, runs, __ATOMIC_RELAXED);
    const char* v = cfg_get("QELT_SHADOW_DRAWS");
    int m;
    if (v && !strcmp(v, "auto"))
        m = 3;
    else {
        int k = rt_knob("SHADOW_DRAWS", "1");
        m = k == 0 ? 0 : k == 2 ? 2 : k == 3 ? 3 : 1;
    }
    int was = -1;
    if (__atomic_compare_exchange_n(&shadow_mode, &was, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) && m != 1)
        rt_log("vk_exec: draws into the shadow map %s (QELT_SHADOW_DRAWS)",
               m == 0 ? "skipped" : m == 2 ? "skipped in the A blocks" : "skipped with 3 or more views (auto)");
}

void shadow_frame(void)
{
    if (shadow_state.frame == vk_exec_presented)
        return;
    if (shadow_state.frame) {
        int runs = shadow_state.runs;
        sh_prev_maps = shadow_state.nmaps;
        if (runs > 1) {
            qo_few = 0;
            gfx_frontend()->qorder_views(runs);
        } else if (runs == 1) {
            if (++qo_few >= 60) {
                qo_few = 60;
                gfx_frontend()->qorder_views(1);
            }
        }
        // Chunk workers read sh_many while the replay thread books frames.
        if (runs >= auto_runs) {
            __atomic_store_n(&sh_many, 1, __ATOMIC_RELAXED);
            sh_few = 0;
        } else if (runs >= 1 && sh_many) {
            if (++sh_few >= 60)
                __atomic_store_n(&sh_many, 0, __ATOMIC_RELAXED);
        }
        if (runs >= 1) {
            if (runs == views_now) {
                views_for++;
            } else {
                views_now = runs;
                views_for = 1;
            }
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
    if (vk_exec_frame_cur == &vk_exec_frame_all) {
        shadow_frame();
        if (book(&shadow_state, ex)) {
            qo_few = 0;
            gfx_frontend()->qorder_views(shadow_state.runs);
        }
    }
    if (!shadow_target(ex))
        return 0;
    switch (__atomic_load_n(&shadow_mode, __ATOMIC_ACQUIRE)) {
    case 1: return 0;
    case 2: return rt_ab() ? 0 : 1;
    case 3: return __atomic_load_n(&sh_many, __ATOMIC_RELAXED);
    default: return 1;
    }
}

void vk_exec_shadow_walk(VkExecShadow* c, VkExec* w, int what)
{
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
    shadow_mode = -1;
    auto_runs = 3;
    sh_many = sh_few = qo_few = 0;
    views_now = views_for = 0;
    views_logged = 1;
    memset(sh_hist, 0, sizeof sh_hist);
    sh_frames = 0;
    sh_prev_maps = 0;
}

VkExecShadow* shadow_shared(void) { return &shadow_state; }
