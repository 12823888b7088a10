// The replay's per-draw hooks of the temporal upscaler: the camera and scene
// depth captured from the scene passes, and the sub-pixel jitter of those
// passes through their viewports.
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

const VkTmpAaRow* vk_tmp_aa_seam = nullptr;
// Whether the current draws of this recording thread are jittered: each
// thread records its own command buffer and viewports.
constinit thread_local int vk_tmp_jit = 0;
int vk_tmp_aa_seam_n = 0;

namespace {

// The game's morphological anti-aliasing: two passes before the blend draw
// and the blend, by shader key and by SPIR-V hash.
constexpr VkTmpAaRow kAaRows[] = {
    {1, 0x8dc1048ac84eb282ull, VK_TMP_AA_PASS}, {1, 0x41cee8c6ac1280dfull, VK_TMP_AA_BLEND},
    {1, 0x6f97a82553fc9820ull, VK_TMP_AA_PASS}, {0, 0x68b69c76ad2d7905ull, VK_TMP_AA_PASS},
    {0, 0x138f5b8eb8a6b9e0ull, VK_TMP_AA_BLEND}, {0, 0x9e672c00f0cd8eb1ull, VK_TMP_AA_PASS},
};

int find_row(int by_key, uint64_t v)
{
    for (const VkTmpAaRow& r : kAaRows)
        if (r.by_key == by_key && r.value == v)
            return r.role;
    for (int i = 0; i < vk_tmp_aa_seam_n; i++)
        if (vk_tmp_aa_seam[i].by_key == by_key && vk_tmp_aa_seam[i].value == v)
            return vk_tmp_aa_seam[i].role;
    return VK_TMP_AA_NONE;
}


constexpr uint64_t kCameraBytes = 2432;
// The replay's binding tables are indexed by the game's stage numbers:
// vertex 0, fragment 1 (compute 5).
constexpr int kFragmentStage = 1;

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

// The blend draw of the game's anti-aliasing: the texture it samples at
// fragment binding 0 is the aliased scene (kept as pre) and its first colour
// target the blended picture (kept as smaa_out, the input the game's upscale
// dispatch reads). Where no upscale dispatch follows, the upscaler writes the
// picture into the blend's target in its place. 1 = the draw was replaced.
int blend(VkExec* ex, VkTmpState& s)
{
    VkTmpTex t0;
    if (!vk_tmp_tex_of(ex->tex[kFragmentStage][0], &t0) || !t0.image)
        return 0;
    if (!ex->rt_resolved)
        resolve_rt(ex);
    const VkExecTarget& t = ex->color[0];
    VkImage target = ex->pass_ncolor >= 1 ? t.image : VK_NULL_HANDLE;
    plat_mutex_lock(&s.tlock);
    s.pre = {t0.image, t0.format, t0.usage, t0.w, t0.h, nullptr};
    s.smaa_out = target;
    int cam_now = s.cam_ok;
    plat_mutex_unlock(&s.tlock);
    vk_tmp_trace_blend(ex, t0.w, t0.h, t.width, t.height, cam_now);
    if (!s.engine.load(std::memory_order_relaxed) || !target || t.width != t0.w || t.height != t0.h ||
        s.done.load(std::memory_order_relaxed) || s.split_views.load(std::memory_order_relaxed))
        return 0;
    // A game upscale dispatch seen within 30 frames takes the upscale.
    uint64_t up = s.upscale_frame.load(std::memory_order_relaxed);
    if (up && s.frame.load(std::memory_order_relaxed) - up < 30)
        return 0;
    // One view of a split screen: each view's dispatch handles it.
    uint32_t uw = s.up_w.load(std::memory_order_relaxed), uh = s.up_h.load(std::memory_order_relaxed);
    if (uw && vk_tmp_split_target(vk_tmp_scene_permille(), t0.w, t0.h, &uw, &uh))
        return 0;
    VkTmpRunIn in{};
    float cam[128];
    plat_mutex_lock(&s.tlock);
    int ok = s.cam_ok;
    if (ok) {
        memcpy(cam, s.cam, sizeof cam);
        in.depth = s.depth.image;
        in.depth_fmt = s.depth.format;
    }
    plat_mutex_unlock(&s.tlock);
    if (!ok)
        return 0;
    in.color = t0.image;
    in.color_fmt = t0.format;
    in.w = t0.w, in.h = t0.h;
    in.out = t.image;
    in.out_fmt = t.format;
    in.ow = t.width;
    in.oh = t.height;
    in.cam = cam;
    in.via_draw = 1;
    int done = vk_tmp_run_upscaler(ex, in);
    // The run ended the pass; when it failed the blend draw is recorded
    // after all, and a draw needs its pass again.
    if (!done && !ex->in_pass)
        vk_exec_pass_begin(ex);
    return done;
}

}  // namespace

int vk_tmp_aa_role(const uint8_t* key, uint64_t fnv)
{
    if (key) {
        uint64_t k = 0;
        for (int i = 0; i < 8; i++)
            k = k << 8 | key[i];
        if (int role = find_row(1, k))
            return role;
    }
    return find_row(0, fnv);
}

namespace {

// vk_tmp_draw while the upscaler's engine runs: out of line, so that a draw
// without it saves no registers.
[[gnu::noinline]] int draw_engine_on(VkExec* ex, VkTmpState& s, const GfxShader* vs, const GfxShader* fs)
{
    const p_bind_buf& u = ex->ubo[0][1];
    bool camera = u.addr && u.size == kCameraBytes;
    bool depth_ok = scene_depth(ex);
    if (camera && depth_ok)
        capture(ex, s, u.addr);
    // A draw without the camera (the HUD, a post pass) is never jittered, so
    // that a jittered scene draw before it does not shift it.
    int jit = camera && depth_ok && s.debug != 3 && s.jdepth.load(std::memory_order_relaxed) != VK_NULL_HANDLE &&
              ex->pass_w == s.jw.load(std::memory_order_relaxed) && ex->pass_h == s.jh.load(std::memory_order_relaxed);
    if (jit != vk_tmp_jit) {
        vk_tmp_jit = jit;
        ex->dirty |= VK_EXEC_DIRTY_VP;
    }
    if (s.trace > 0)
        vk_tmp_trace_draw(ex, gfx_shader_spirv_fnv(vs), jit);
    if (jit) {
        s.jit_draws.fetch_add(1, std::memory_order_relaxed);
        seg_bad(SEGB_TEMPORAL);
    }
    if (fs && (!s.done.load(std::memory_order_relaxed) || s.split_views.load(std::memory_order_relaxed))) {
        const GfxShader* src = gfx_shader_variant_of(fs);
        if (!src)
            src = fs;
        const uint8_t* key = gfx_shader_key(src);
        uint64_t fnv = gfx_shader_spirv_fnv(src);
        int role = vk_tmp_aa_role(key, fnv);
        if (role)
            vk_tmp_trace_aa(ex, key, fnv);
        if (role == VK_TMP_AA_BLEND) {
            // A segment must not replay the blend: the upscaler takes its place.
            seg_bad(SEGB_TEMPORAL);
            s.blends.fetch_add(1, std::memory_order_relaxed);
            if (blend(ex, s))
                return 0;
        }
    }
    return 1;
}

}  // namespace

int vk_tmp_draw_hooked(VkExec* ex, const GfxShader* vs, const GfxShader* fs)
{
    VkTmpState& s = vk_tmp_state();
    if (vk_tmp_retarget_on())
        vk_tmp_use_fence(ex->fence);
    if (!vs || !s.engine.load(std::memory_order_relaxed)) {
        if (vk_tmp_jit) {
            vk_tmp_jit = 0;
            ex->dirty |= VK_EXEC_DIRTY_VP;
        }
        return 1;
    }
    return draw_engine_on(ex, s, vs, fs);
}

void vk_tmp_viewport(VkExec* ex, VkViewport* v)
{
    (void)ex;
    if (!vk_tmp_jit)
        return;
    const VkTmpState& s = vk_tmp_state();
    v->x += s.jx.load(std::memory_order_relaxed);
    v->y += s.jy.load(std::memory_order_relaxed);
}

int vk_tmp_draw_jittered(void)
{
    return vk_tmp_jit;
}
