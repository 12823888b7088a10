// The replay's per-draw hooks of the temporal upscaler: the camera and scene
// depth captured from the scene passes, and the sub-pixel jitter of those
// passes through their viewports.
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/mem/vk_mem.h"

namespace {

// Whether the current draws of this recording thread are jittered: each
// thread records its own command buffer and viewports.
thread_local int t_draw_jit = 0;

constexpr uint64_t kCameraBytes = 2432;

bool scene_depth(const VkExec* ex)
{
    return (ex->pass_depth == VK_FORMAT_D32_SFLOAT || ex->pass_depth == VK_FORMAT_D32_SFLOAT_S8_UINT) &&
           ex->pass_w >= 320 && ex->pass_h >= 180;
}

// The first 512 bytes of the camera buffer into s.cam under tlock, when this
// pass is the frame's first or largest scene pass so far.
void capture(VkExec* ex, VkTmpState& s, uint64_t addr)
{
    uint64_t area = (uint64_t)ex->pass_w * ex->pass_h;
    plat_mutex_lock(&s.tlock);
    bool take = !s.cam_ok || area > (uint64_t)s.depth.w * s.depth.h;
    bool same = s.cam_ok && s.cam_addr == addr && s.depth.image == ex->depth.image;
    plat_mutex_unlock(&s.tlock);
    if (!take || same)
        return;
    const uint8_t* src = vk_usnap_peek(addr, sizeof s.cam, 256);
    if (!src)
        src = bind_cpu_bytes(addr, sizeof s.cam);
    if (!src) {
        static std::atomic<int> said{0};
        if (said.fetch_add(1) < 4)
            rt_log("temporal: the camera at %#llx has no CPU bytes (GPU-only memory): not captured",
                   (unsigned long long)addr);
        return;
    }
    plat_mutex_lock(&s.tlock);
    if (!s.cam_ok || area > (uint64_t)s.depth.w * s.depth.h) {
        memcpy(s.cam, src, sizeof s.cam);
        s.cam_ok = 1;
        s.cam_addr = addr;
        s.depth.image = ex->depth.image;
        s.depth.format = ex->pass_depth;
        s.depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        s.depth.usage = ex->depth.img ? (uint32_t)ex->depth.img->usage : 0;
        s.depth.w = ex->pass_w;
        s.depth.h = ex->pass_h;
    }
    plat_mutex_unlock(&s.tlock);
}

}  // namespace

int vk_tmp_draw(VkExec* ex, const GfxShader* vs, const GfxShader* fs)
{
    (void)fs;
    VkTmpState& s = vk_tmp_state();
    if (!vs || !s.engine.load(std::memory_order_relaxed)) {
        if (t_draw_jit) {
            t_draw_jit = 0;
            ex->dirty |= VK_EXEC_DIRTY_VP;
        }
        return 1;
    }
    const p_bind_buf& u = ex->ubo[0][1];
    bool camera = u.addr && u.size == kCameraBytes;
    bool depth_ok = scene_depth(ex);
    if (camera && depth_ok)
        capture(ex, s, u.addr);
    // A draw without the camera (the HUD, a post pass) is never jittered, so
    // that a jittered scene draw before it does not shift it.
    int jit = camera && depth_ok && s.debug != 3 && s.jdepth != VK_NULL_HANDLE && ex->pass_w == s.jw &&
              ex->pass_h == s.jh;
    if (jit != t_draw_jit) {
        t_draw_jit = jit;
        ex->dirty |= VK_EXEC_DIRTY_VP;
    }
    if (jit) {
        s.jit_draws.fetch_add(1, std::memory_order_relaxed);
        seg_bad(SEGB_TEMPORAL);
    }
    return 1;
}

void vk_tmp_viewport(VkExec* ex, VkViewport* v)
{
    (void)ex;
    if (!t_draw_jit)
        return;
    const VkTmpState& s = vk_tmp_state();
    v->x += s.jx;
    v->y += s.jy;
}

int vk_tmp_draw_jittered(void)
{
    return t_draw_jit;
}
