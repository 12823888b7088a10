// The game's upscale dispatch: after the anti-aliasing blend draw the game
// scales the blended picture to its output with a compute dispatch. The hook
// recognises that dispatch by its input (the blend's target) and replaces it
// by the upscaler, or by a plain linear scale where the upscaler cannot run;
// split-screen views each get their quadrant.
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/tex/vk_tex.h"

const VkTexImage* (*vk_tmp_tex_seam)(int id) = nullptr;

int vk_tmp_tex_of(uint64_t handle, VkTmpTex* out)
{
    *out = VkTmpTex{};
    if (!handle)
        return 0;
    int id = (int)(handle & 0xfffff);
    if (vk_tmp_tex_seam) {
        const VkTexImage* t = vk_tmp_tex_seam(id);
        if (!t)
            return 0;
        *out = {t->image, t->format, (uint32_t)t->usage, t->width, t->height};
        return 1;
    }
    view_t vw{};
    int hv = 0;
    vk_texture_lock();
    const VkTexImage* t = vk_texture_by_id_locked(id, &vw, &hv);
    if (t)
        *out = {t->image, t->format, (uint32_t)t->usage, t->width, t->height};
    vk_texture_unlock();
    return t != nullptr;
}

void vk_tmp_plain_scale(VkExec* ex, const VkTmpTex& in, const VkTmpTex& out, uint32_t ow, uint32_t oh, uint32_t view)
{
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
    int32_t x0 = view == 2 || view == 4 ? (int32_t)ow : 0;
    int32_t y0 = view == 3 || view == 4 ? (int32_t)oh : 0;
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[1] = {(int32_t)in.w, (int32_t)in.h, 1};
    b.dstOffsets[0] = {x0, y0, 0};
    b.dstOffsets[1] = {x0 + (int32_t)ow, y0 + (int32_t)oh, 1};
    rc_vkCmdBlitImage(ex->cb, in.image, VK_IMAGE_LAYOUT_GENERAL, out.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                      VK_FILTER_LINEAR);
    ex->recorded++;
    vk_exec_barrier(ex);
    vk_tmp_state().plain.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Each new compute shader taken for the game's upscale is logged once (8 at most).
void log_shader(uint64_t hash, const VkTmpTex& in, uint32_t ow, uint32_t oh)
{
    static std::atomic<uint64_t> seen[8];
    for (auto& v : seen) {
        uint64_t cur = v.load(std::memory_order_relaxed);
        if (cur == hash)
            return;
        if (!cur) {
            if (v.compare_exchange_strong(cur, hash, std::memory_order_relaxed)) {
                rt_log("temporal: the game's upscale is cs %016llx (%ux%u -> %ux%u)", (unsigned long long)hash, in.w,
                       in.h, ow, oh);
                return;
            }
            if (cur == hash)
                return;
        }
    }
}

}  // namespace

int vk_tmp_dispatch(VkExec* ex, const GfxShader* cs)
{
    VkTmpState& s = vk_tmp_state();
    int engine = s.engine.load(std::memory_order_relaxed);
    if (!engine)
        return 0;
    if (vk_tmp_retarget_on())
        vk_tmp_use_fence(ex->fence);
    plat_mutex_lock(&s.tlock);
    VkImage smaa = s.smaa_out;
    plat_mutex_unlock(&s.tlock);
    if (!smaa)
        return 0;
    VkTmpTex in, out;
    if (!vk_tmp_tex_of(ex->tex[5][0], &in) || in.image != smaa)
        return 0;
    // One dispatch per blend: the first that reads its target takes it.
    plat_mutex_lock(&s.tlock);
    bool mine = s.smaa_out == smaa;
    if (mine)
        s.smaa_out = VK_NULL_HANDLE;
    plat_mutex_unlock(&s.tlock);
    if (!mine)
        return 0;
    if (!vk_tmp_tex_of(ex->img[5][1], &out) || out.w <= in.w || out.h <= in.h)
        return 0;
    s.upscale_frame.store(s.frame.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.up_w.store(out.w, std::memory_order_relaxed);
    s.up_h.store(out.h, std::memory_order_relaxed);
    vk_tmp_trace_upscale(in.w, in.h, out.w, out.h);

    uint32_t ow = out.w, oh = out.h, view = 0;
    if (s.split_views.load(std::memory_order_relaxed) <= 3 &&
        vk_tmp_split_target(vk_tmp_scene_permille(), in.w, in.h, &ow, &oh)) {
        if (engine == VK_TMP_FSR4) {
            static std::atomic<int> said{0};
            if (!said.exchange(1))
                rt_log("temporal: split screen of 3-4 players: the game's own upscale in each view, %s keeps one "
                       "history",
                       "FSR 4");
            return 0;
        }
        view = s.split_views.fetch_add(1, std::memory_order_relaxed) + 1;
        if (view > 4) {
            vk_tmp_plain_scale(ex, in, out, ow, oh, 0);
            return 1;
        }
    } else if (s.done.load(std::memory_order_relaxed)) {
        // The scene was upscaled already in this frame: a second picture of
        // the same size is only scaled.
        vk_tmp_plain_scale(ex, in, out, out.w, out.h, 0);
        return 1;
    }
    log_shader(gfx_shader_spirv_fnv(cs), in, ow, oh);

    float cam[128];
    VkTmpRunIn run{};
    plat_mutex_lock(&s.tlock);
    int cam_ok = s.cam_ok;
    if (cam_ok) {
        memcpy(cam, s.cam, sizeof cam);
        run.depth = s.depth.image;
        run.depth_fmt = s.depth.format;
        // The aliased scene rather than the blended one when it has the size.
        if (s.pre.image && s.pre.w == in.w && s.pre.h == in.h) {
            run.color = s.pre.image;
            run.color_fmt = s.pre.format;
        }
    }
    plat_mutex_unlock(&s.tlock);
    int ok = 0;
    if (cam_ok) {
        if (!run.color) {
            run.color = in.image;
            run.color_fmt = in.format;
        }
        run.w = in.w, run.h = in.h;
        run.out = out.image;
        run.out_fmt = out.format;
        run.ow = ow, run.oh = oh;
        run.cam = cam;
        run.via_draw = 0;
        run.view = view;
        ok = vk_tmp_run_upscaler(ex, run);
    } else {
        s.cams_miss.fetch_add(1, std::memory_order_relaxed);
    }
    if (view) {
        // Each view brings its own camera.
        plat_mutex_lock(&s.tlock);
        s.cam_ok = 0;
        s.cam_addr = 0;
        s.depth = {};
        plat_mutex_unlock(&s.tlock);
    }
    if (!ok)
        vk_tmp_plain_scale(ex, in, out, ow, oh, view);
    return 1;
}
