// The upscaler run: motion vectors from the captured depth and camera, the
// engine's evaluation into the upscaler's own output image, sharpening, and
// the blit of the picture into the game's output; the own images and their
// retiring after the fence of the command buffer that last used them.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/exec/vk_tmp_ngx.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

uint64_t (*vk_tmp_clock_seam)(void) = nullptr;

namespace {

struct Own {
    VkImage img;
    VmaAllocation mem;
    VkImageView view;
    uint32_t w, h;
    VkFormat fmt;
};

// The images of the whole picture: the engine's output, CAS's, and the
// motion and depth of each of three frame slots. Touched only by the
// recording thread of an upscale (one at a time: the run holds lock).
struct Run {
    PlatMutex lock;
    Own out, cas, mvs[3], zs[3];
    double prev_cam[16];
    int have_prev;
    uint64_t last_ns;
};
Run g_run;

struct RunInit {
    RunInit() { plat_mutex_init(&g_run.lock); }
} g_run_init;

struct Gone {
    VkImage img;
    VmaAllocation mem;
    VkImageView view;
};

void gone_free(void* arg)
{
    Gone* g = static_cast<Gone*>(arg);
    VkCtx* c = vk_ctx();
    if (c && c->device) {
        if (g->view) {
            vk_bl_view_gone(g->view);
            vk_destroy_note((uint64_t)g->view);
            vkDestroyImageView(c->device, g->view, nullptr);
        }
        if (g->img)
            vmaDestroyImage(c->vma, g->img, g->mem);
    }
    free(g);
}

// Hands o's objects to the completion of fence (at once without one).
void own_retire(Own& o, uint64_t fence)
{
    if (!o.img) {
        o = Own{};
        return;
    }
    Gone* g = static_cast<Gone*>(malloc(sizeof(Gone)));
    if (!g)
        rt_fatal("temporal: out of memory");
    *g = Gone{o.img, o.mem, o.view};
    o = Own{};
    if (fence)
        vk_completion_add(fence, gone_free, g);
    else
        gone_free(g);
}

// o as a w x h image of fmt, reused when it already is one; a new one is
// moved to GENERAL in cb. 0 when it cannot be made.
int own_image(VkCommandBuffer cb, Own& o, uint32_t w, uint32_t h, VkFormat fmt, uint64_t fence)
{
    if (o.img && o.w == w && o.h == h && o.fmt == fmt)
        return 1;
    own_retire(o, fence);
    VkCtx* c = vk_ctx();
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(c->phys, fmt, &fp);
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
        ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
        ii.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &o.img, &o.mem, nullptr) != VK_SUCCESS) {
        o = Own{};
        return 0;
    }
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = o.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(c->device, &vi, nullptr, &o.view) != VK_SUCCESS) {
        vmaDestroyImage(c->vma, o.img, o.mem);
        o = Own{};
        return 0;
    }
    o.w = w, o.h = h, o.fmt = fmt;
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = o.img;
    b.subresourceRange = vi.subresourceRange;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    return 1;
}

void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    m.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &m, 0,
                         nullptr, 0, nullptr);
}

float frame_ms(VkTmpState& s)
{
    uint64_t now = vk_tmp_clock_seam ? vk_tmp_clock_seam() : plat_now_ns();
    float ms = g_run.last_ns && now > g_run.last_ns ? (float)((now - g_run.last_ns) / 1e6) : 16.7f;
    g_run.last_ns = now;
    if (ms > 100.0f) {
        ms = 16.7f;
        s.reset = 1;
    }
    return ms;
}

// FSR 4 or FSR 3.1 on the inputs of a DLSS evaluation, the depth being the
// motion pass's R32 copy; an NGX-style result (0xBAD... on failure).
uint32_t ffx_run(VkCommandBuffer cb, int engine, const VkTmpDlssArgs& d, const Own& z, const VkTmpCam& cam,
                 float sharp)
{
    VkTmpRes c{d.color.image, d.color.format, d.color.w, d.color.h};
    VkTmpRes dz{z.img, VK_FORMAT_R32_SFLOAT, z.w, z.h};
    VkTmpRes mv{d.motion.image, d.motion.format, d.motion.w, d.motion.h};
    VkTmpRes o{d.output.image, d.output.format, d.output.w, d.output.h};
    vk_tmp_ffx_view = 0;
    return vk_tmp_ffx_run(cb, engine, &c, &dz, &mv, &o, d.jx, d.jy, d.reset, d.frame_ms, cam.near_z, cam.far_z,
                          cam.fov_y, 0, sharp)
               ? 1u
               : 0xbad00000u;
}

}  // namespace

int vk_tmp_upscale_record(VkCommandBuffer cb, uint64_t fence, const VkTmpRunIn& in)
{
    VkTmpState& s = vk_tmp_state();
    int engine = s.engine.load(std::memory_order_relaxed);
    if (engine == VK_TMP_OFF || !vk_tmp_res_ready())
        return 0;
    VkTmpCam cam;
    if (!vk_tmp_camera_of(in.cam, &cam))
        return 0;
    plat_mutex_lock(&g_run.lock);
    if (g_run.have_prev) {
        double d = 0;
        for (int i = 0; i < 16; i++)
            d += fabs(g_run.prev_cam[i] - cam.P[i]);
        (d < 0.001 ? s.prev_match : s.prev_differ).fetch_add(1, std::memory_order_relaxed);
    }
    memcpy(g_run.prev_cam, cam.C, sizeof g_run.prev_cam);
    g_run.have_prev = 1;
    if (cam.cut)
        s.reset = 1;
    uint32_t slot = (uint32_t)(s.frame % 3);
    uint32_t EW = in.ow, EH = in.oh;
    if (engine == VK_TMP_DLSS)
        vk_tmp_dlss_out_size(in.ow, in.oh, in.w, in.h, &EW, &EH);
    int ok = own_image(cb, g_run.mvs[slot], in.w, in.h, VK_FORMAT_R16G16_SFLOAT, fence) &&
             own_image(cb, g_run.zs[slot], in.w, in.h, VK_FORMAT_R32_SFLOAT, fence) &&
             own_image(cb, g_run.out, EW, EH, VK_FORMAT_R16G16B16A16_SFLOAT, fence);
    VkImageView dview = ok ? vk_exec_target_view(in.depth, in.depth_fmt, VK_IMAGE_VIEW_TYPE_2D,
                                                 VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1, 0)
                           : VK_NULL_HANDLE;
    VkImageView cview = ok ? vk_exec_target_view(in.color, in.color_fmt, VK_IMAGE_VIEW_TYPE_2D,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1, 0)
                           : VK_NULL_HANDLE;
    if (!dview || !cview) {
        plat_mutex_unlock(&g_run.lock);
        return 0;
    }
    const Own& mv = g_run.mvs[slot];
    const Own& z = g_run.zs[slot];
    VkTmpMvArgs a{};
    memcpy(a.R, cam.R, sizeof a.R);
    a.w = in.w, a.h = in.h;
    a.k = s.kart ? 0.22f : 0.0f;
    a.kz = vk_tmp_kart_depth(cam.near_z, cam.far_z);
    a.near_z = cam.near_z, a.far_z = cam.far_z;
    vk_tmp_mv_record(cb, dview, cview, cview, dview, mv.view, z.view, a);

    float ms = frame_ms(s);
    int nojit = s.debug == 3;
    VkTmpDlssArgs d{};
    d.color = {cview, in.color, in.color_fmt, in.w, in.h};
    d.output = {g_run.out.view, g_run.out.img, VK_FORMAT_R16G16B16A16_SFLOAT, EW, EH};
    d.depth = {dview, in.depth, in.depth_fmt, in.w, in.h};
    d.motion = {mv.view, mv.img, VK_FORMAT_R16G16_SFLOAT, in.w, in.h};
    d.jx = nojit ? 0.0f : s.jx * s.jsign[0];
    d.jy = nojit ? 0.0f : s.jy * s.jsign[1];
    d.mvx = d.mvy = 1.0f;
    d.frame_ms = ms;
    int fsr = engine != VK_TMP_DLSS;
    int made = fsr || vk_tmp_dlss_feature(cb, in.w, in.h, in.ow, in.oh, EW, EH, 0, 0);
    d.reset = s.reset;
    uint32_t r = !made ? 0xbad00000u : !fsr ? vk_tmp_dlss_evaluate(cb, d) : ffx_run(cb, engine, d, z, cam, s.sharp);
    if (!made || ngx_failed(r)) {
        if (made && !fsr) {
            uint64_t n = s.fails.fetch_add(1, std::memory_order_relaxed);
            if (n < 8)
                rt_log("temporal: DLSS evaluation failed (%08x): input %ux%u, output %ux%u (target %ux%u), feature "
                       "%ux%u q%d, draw %d, view %u",
                       r, in.w, in.h, EW, EH, in.ow, in.oh, EW, EH, vk_tmp_dlss_current_quality(), in.via_draw, 0u);
        }
        plat_mutex_unlock(&g_run.lock);
        return 0;
    }
    const Own* pic = &g_run.out;
    if (s.cas >= 0 && own_image(cb, g_run.cas, EW, EH, VK_FORMAT_R16G16B16A16_SFLOAT, fence)) {
        full_barrier(cb);
        if (vk_tmp_cas_record(cb, g_run.out.view, g_run.cas.view, EW, EH, s.cas))
            pic = &g_run.cas;
    }
    int q = vk_tmp_dlss_current_quality();
    vk_tmp_publish(engine, in.w, in.h, in.ow, in.oh, fsr ? 0 : vk_tmp_published_preset(s.preset, q));
    full_barrier(cb);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[1] = {(int32_t)EW, (int32_t)EH, 1};
    b.dstOffsets[1] = {(int32_t)in.ow, (int32_t)in.oh, 1};
    vkCmdBlitImage(cb, pic->img, VK_IMAGE_LAYOUT_GENERAL, in.out, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_LINEAR);
    full_barrier(cb);
    s.evals.fetch_add(1, std::memory_order_relaxed);
    s.reset = 0;
    s.done.store(1, std::memory_order_relaxed);
    s.jw = in.w, s.jh = in.h;
    s.jdepth = in.depth;
    plat_mutex_unlock(&g_run.lock);
    return 1;
}

int vk_tmp_run_blend(VkExec* ex, const VkTmpRunIn& in)
{
    VkTmpState& s = vk_tmp_state();
    if (!s.depth.image || s.depth.w != in.w || s.depth.h != in.h) {
        static std::atomic<int> said{0};
        if (said.fetch_add(1) < 4)
            rt_log("temporal: frame %llu: no scene depth of the colour's size %ux%u (depth %ux%u): the game's own "
                   "upscaling",
                   (unsigned long long)s.frame, in.w, in.h, s.depth.w, s.depth.h);
        return 0;
    }
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
    // Only a recorder that owns this command buffer is suspended: the switch
    // is process-wide and another thread's buffer must keep its recorder.
    int owned = rec_owned(ex->cb);
    int saved = owned ? rec_suspend() : 0;
    uint64_t f = s.use_fence.load(std::memory_order_relaxed);
    while (f < ex->fence && !s.use_fence.compare_exchange_weak(f, ex->fence, std::memory_order_relaxed)) {
    }
    int ok = vk_tmp_upscale_record(ex->cb, ex->fence, in);
    if (owned)
        rec_resume(saved);
    vk_exec_draw_forget();
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    return ok;
}

uint64_t vk_tmp_run_off(uint64_t fence)
{
    plat_mutex_lock(&g_run.lock);
    uint64_t bytes = 0;
    Own* all[] = {&g_run.out, &g_run.cas, &g_run.mvs[0], &g_run.mvs[1], &g_run.mvs[2],
                  &g_run.zs[0], &g_run.zs[1], &g_run.zs[2]};
    for (Own* o : all) {
        if (o->img)
            bytes += 4ull * o->w * o->h;
        own_retire(*o, fence);
    }
    g_run.have_prev = 0;
    g_run.last_ns = 0;
    plat_mutex_unlock(&g_run.lock);
    return bytes;
}

void vk_tmp_run_shutdown(void)
{
    plat_mutex_lock(&g_run.lock);
    own_retire(g_run.out, 0);
    own_retire(g_run.cas, 0);
    for (int i = 0; i < 3; i++) {
        own_retire(g_run.mvs[i], 0);
        own_retire(g_run.zs[i], 0);
    }
    g_run.have_prev = 0;
    g_run.last_ns = 0;
    plat_mutex_unlock(&g_run.lock);
}
