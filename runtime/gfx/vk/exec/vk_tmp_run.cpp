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

// When set, this replaces plat_now_ns as the clock of frame_ms; it must count nanoseconds, since
// the difference of two readings is divided by 1e6 to give milliseconds.
uint64_t (*vk_tmp_clock_seam)(void) = nullptr;

namespace {

using Own = VkTmpOwn;

// The images of the upscale: the engine's output, CAS's, the screen-size
// target, the motion and depth of each of three frame slots (handed to frame
// generation), and those of split-screen views and the game-upscale path.
// Touched only by the recording thread of an upscale (one at a time: the
// run holds lock).
struct Run {
    PlatMutex lock;
    // Both upscale paths write into the same out and cas, as do the views of a split screen. A
    // change of output size between two calls therefore retires the image and makes another.
    Own out, cas, big, mvs[3], zs[3], split_mv, split_z;
    // The camera values kept from the last recorded upscale, valid while have_prev is set. They
    // are compared with what the game's next camera block holds as its previous camera, for the
    // counters in the log.
    double prev_cam[16];
    int have_prev;
    // Time of the last frame_ms call; 0 means there is none, and the next call then answers with
    // the default length.
    uint64_t last_ns;
};

// The screen target: while on (from an upscale that wrote into big until the
// next present) passes aimed at src go to big. Written by the recording
// thread of the upscale before on is set; read by every recording thread.
struct Screen {
    // The fields are stored relaxed. What makes them visible as a set is the release exchange on
    // vk_tmp_scr_on after them, so a reader must load that flag with acquire before it uses them.
    std::atomic<VkImage> src{VK_NULL_HANDLE}, big{VK_NULL_HANDLE};
    std::atomic<VkImageView> view{VK_NULL_HANDLE};
    std::atomic<uint32_t> sw{0}, sh{0}, bw{0}, bh{0};
    std::atomic<uint64_t> swaps{0};
};
Screen g_scr;
Run g_run;

struct RunInit {
    RunInit() { plat_mutex_init(&g_run.lock); }
} g_run_init;

// A heap copy of the handles. It lets an Own be cleared and filled again at once while the old
// objects wait for the GPU.
struct Gone {
    VkImage img;
    VmaAllocation mem;
    VkImageView view;
};

// Takes ownership of arg. The notes about the view go out while its handle is still valid, and the
// view is destroyed before the image it refers to. Without a device the Vulkan handles are just
// dropped and the heap block is freed.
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

// After the fence, an image frame generation may still read goes through
// its retire list (which releases at once while frame generation was never
// set up).
void gone_fg(void* arg)
{
    // The frame number is read when the fence has completed, not when the retirement was asked
    // for, so the wait in the retire list starts from the later frame.
    vk_fg_retire(vk_tmp_state().frame.load(std::memory_order_relaxed), gone_free, arg);
}

// Hands o's objects to the completion of fence (at once without one); fg:
// frame generation may still read the image.
void own_retire(Own& o, uint64_t fence, bool fg = false)
{
    // An empty Own is merely cleared, so retiring twice, or retiring what was never made, does
    // nothing.
    if (!o.img) {
        o = Own{};
        return;
    }
    Gone* g = static_cast<Gone*>(malloc(sizeof(Gone)));
    if (!g)
        rt_fatal("temporal: out of memory");
    *g = Gone{o.img, o.mem, o.view};
    // From here g is the sole holder of the handles, and the caller may put a new image into o
    // even though the GPU still uses the old one.
    o = Own{};
    // With a fence the release waits for it, and for frame generation after that if fg is set.
    // Without a fence, fg goes straight to the retire list, and a plain image is destroyed inside
    // this call.
    if (fence)
        vk_completion_add(fence, fg ? gone_fg : gone_free, g);
    else if (fg)
        vk_fg_retire(vk_tmp_state().frame.load(std::memory_order_relaxed), gone_free, g);
    else
        gone_free(g);
}

// o as a w x h image of fmt, reused when it already is one; a new one is
// moved to GENERAL in cb. 0 when it cannot be made.
int own_image(VkCommandBuffer cb, Own& o, uint32_t w, uint32_t h, VkFormat fmt, uint64_t fence, bool fg = false)
{
    // A reused image keeps its contents and its GENERAL layout. The fence plays no part then: it
    // is meant for the old image, when one has to be replaced.
    if (o.img && o.w == w && o.h == h && o.fmt == fmt)
        return 1;
    own_retire(o, fence, fg);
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
    // Storage and attachment use are asked for just where the format allows them, as creation with
    // an unsupported usage is invalid. The granted bits end up in o.usage, which a caller must
    // look at before it draws into the image.
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
        ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
        ii.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // The previous image has already been retired here, so a failure leaves o empty and the next
    // call tries again from the start.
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
    // No command refers to the new image yet, so it can be destroyed at once without a fence.
    if (vkCreateImageView(c->device, &vi, nullptr, &o.view) != VK_SUCCESS) {
        vmaDestroyImage(c->vma, o.img, o.mem);
        o = Own{};
        return 0;
    }
    o.w = w, o.h = h, o.fmt = fmt, o.usage = ii.usage;
    o.bytes = 4ull * w * h;
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // UNDEFINED drops whatever the memory held, so the first pass that uses a new image has to
    // write it before anything reads it.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = o.img;
    b.subresourceRange = vi.subresourceRange;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    return 1;
}

// Makes earlier writes of any stage visible to whatever follows in the command buffer. It changes
// no layout: the own images stay in GENERAL, so one global memory barrier does for several images
// at once.
void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    m.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &m, 0,
                         nullptr, 0, nullptr);
}

}  // namespace

int vk_tmp_own_image(VkCommandBuffer cb, VkTmpOwn& o, uint32_t w, uint32_t h, VkFormat fmt, uint64_t fence, int fg)
{
    return own_image(cb, o, w, h, fmt, fence, fg != 0);
}

void vk_tmp_own_retire(VkTmpOwn& o, uint64_t fence, int fg)
{
    own_retire(o, fence, fg != 0);
}

namespace {

// A callback with its argument, held until the fence completes and the pair can be passed on to
// frame generation's retire list.
struct Later {
    void (*fn)(void*);
    void* arg;
};

void later_fg(void* a)
{
    // The pair is copied out before its block is freed, because fn and arg are still needed for
    // the call below.
    Later l = *static_cast<Later*>(a);
    free(a);
    vk_fg_retire(vk_tmp_state().frame.load(std::memory_order_relaxed), l.fn, l.arg);
}

}  // namespace

// For objects that both the command buffer and frame generation may use. The waits run one after
// the other: first the fence, then the retire list, which gets the frame number current at that
// moment. With fence 0 the first wait falls away. fn is what releases arg in the end.
void vk_tmp_retire_fg(uint64_t fence, void (*fn)(void*), void* arg)
{
    if (fence) {
        Later* l = static_cast<Later*>(malloc(sizeof(Later)));
        if (!l)
            rt_fatal("temporal: out of memory");
        *l = Later{fn, arg};
        vk_completion_add(fence, later_fg, l);
    } else {
        vk_fg_retire(vk_tmp_state().frame.load(std::memory_order_relaxed), fn, arg);
    }
}

namespace {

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

// Records one upscale into cb, which must be outside a render pass. Returns 1 when the picture
// went to the game's output or to the screen-size target. Returns 0 when the caller has to fall
// back to the game's own upscaling; the motion pass may already be in cb by then, but the game's
// output has not been written.
int vk_tmp_upscale_record(VkCommandBuffer cb, uint64_t fence, const VkTmpRunIn& in)
{
    VkTmpState& s = vk_tmp_state();
    int engine = s.engine.load(std::memory_order_relaxed);
    if (engine == VK_TMP_OFF || !vk_tmp_res_ready())
        return 0;
    VkTmpCam cam;
    if (!vk_tmp_camera_of(in.cam, &cam))
        return 0;
    const uint32_t view = in.view;
    // View 0 is the whole screen; 1 to 4 are the quadrants of a split screen. Only the whole
    // screen uses the frame slots, may be retargeted, and is handed to frame generation.
    const bool whole = view == 0;
    plat_mutex_lock(&g_run.lock);
    if (g_run.have_prev) {
        // The sum of the 16 absolute differences decides, not each one alone: 16 values that are
        // off by 0.0001 add up to 0.0016 and count as differing. The result feeds the counters and
        // changes nothing in the upscale.
        double d = 0;
        for (int i = 0; i < 16; i++)
            d += fabs(g_run.prev_cam[i] - cam.P[i]);
        (d < 0.001 ? s.prev_match : s.prev_differ).fetch_add(1, std::memory_order_relaxed);
    }
    // Stored before anything below can fail, so the next comparison is against the last camera
    // seen, even if its evaluation did not succeed.
    memcpy(g_run.prev_cam, cam.C, sizeof g_run.prev_cam);
    g_run.have_prev = 1;
    if (cam.cut)
        s.reset = 1;
    const uint64_t frame = s.frame.load(std::memory_order_relaxed);
    // Frames 7, 8 and 9 use slots 1, 2 and 0, so a slot is written again three frames later, which
    // leaves frame generation time to read it.
    const uint32_t slot = (uint32_t)(frame % 3);
    // The target: a view's quadrant, or the presented crop when it is larger
    // than the game's output (the screen-size target), else the output.
    uint32_t W = in.ow, H = in.oh;
    // For a split view the && stops before the call, so W and H stay at the size of the quadrant.
    int retarget = whole && vk_tmp_retarget_size(s.pres_w.load(std::memory_order_relaxed),
                                                 s.pres_h.load(std::memory_order_relaxed), in.ow, in.oh,
                                                 s.retarget_off, &W, &H);
    // The engine's output size can differ from the target for DLSS alone; the final blit then
    // scales from EW x EH to W x H.
    uint32_t EW = W, EH = H;
    if (engine == VK_TMP_DLSS)
        vk_tmp_dlss_out_size(W, H, in.w, in.h, &EW, &EH);
    Own& mv = whole ? g_run.mvs[slot] : g_run.split_mv;
    Own& z = whole ? g_run.zs[slot] : g_run.split_z;
    // The motion and depth images are created with fg set, because frame generation may read them
    // after this command buffer's fence. The engine's output is used by this command buffer only
    // and needs just the fence.
    int ok = own_image(cb, mv, in.w, in.h, VK_FORMAT_R16G16_SFLOAT, fence, true) &&
             own_image(cb, z, in.w, in.h, VK_FORMAT_R32_SFLOAT, fence, true) &&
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
    VkTmpMvArgs a{};
    memcpy(a.R, cam.R, sizeof a.R);
    a.w = in.w, a.h = in.h;
    a.k = s.kart ? 0.22f : 0.0f;
    a.kz = vk_tmp_kart_depth(cam.near_z, cam.far_z);
    a.near_z = cam.near_z, a.far_z = cam.far_z;
    // Fills the motion image and the R32 depth copy from the game's depth. It has to come before
    // the engine: DLSS and FSR both read the motion, FSR reads the copied depth too, and frame
    // generation gets both later.
    vk_tmp_mv_record(cb, dview, cview, cview, dview, mv.view, z.view, a);

    // This may set s.reset after a long gap, so it has to run before s.reset is read into the
    // evaluation's arguments.
    float ms = frame_ms(s);
    int nojit = s.debug == 3;
    VkTmpDlssArgs d{};
    d.color = {cview, in.color, in.color_fmt, in.w, in.h};
    d.output = {g_run.out.view, g_run.out.img, VK_FORMAT_R16G16B16A16_SFLOAT, EW, EH};
    d.depth = {dview, in.depth, in.depth_fmt, in.w, in.h};
    d.motion = {mv.view, mv.img, VK_FORMAT_R16G16_SFLOAT, in.w, in.h};
    d.jx = nojit ? 0.0f : s.jx.load(std::memory_order_relaxed) * s.jsign[0];
    d.jy = nojit ? 0.0f : s.jy.load(std::memory_order_relaxed) * s.jsign[1];
    d.mvx = d.mvy = 1.0f;
    d.frame_ms = ms;
    int fsr = engine != VK_TMP_DLSS;
    // FSR needs no feature here and counts as made. For DLSS the feature comes before the reset
    // flag is read, as making a new one can ask for a reset.
    int made = fsr || vk_tmp_dlss_feature(cb, in.w, in.h, in.ow, in.oh, EW, EH, 0, view);
    d.reset = s.reset.load(std::memory_order_relaxed);
    // Without a feature the failure code is filled in by hand and nothing is evaluated, so the
    // check below treats both cases alike.
    uint32_t r = !made ? 0xbad00000u : !fsr ? vk_tmp_dlss_evaluate(cb, d) : ffx_run(cb, engine, d, z, cam, s.sharp);
    if (!made || ngx_failed(r)) {
        if (made && !fsr) {
            // Counts failed DLSS evaluations and logs the first eight, so that an error repeated
            // each frame does not flood the log.
            uint64_t n = s.fails.fetch_add(1, std::memory_order_relaxed);
            if (n < 8)
                rt_log("temporal: DLSS evaluation failed (%08x): input %ux%u, output %ux%u (target %ux%u), feature "
                       "%ux%u q%d, draw %d, view %u",
                       r, in.w, in.h, EW, EH, W, H, EW, EH, vk_tmp_dlss_current_quality(), in.via_draw, view);
        }
        // s.reset is left as it is on this path, so a reset that was asked for still reaches the
        // next evaluation that succeeds.
        plat_mutex_unlock(&g_run.lock);
        return 0;
    }
    const Own* pic = &g_run.out;
    // A negative setting means no sharpening, while 0 still runs the pass. If the image cannot be
    // made or the pass cannot be recorded, pic stays on the engine's unsharpened output.
    if (s.cas >= 0 && own_image(cb, g_run.cas, EW, EH, VK_FORMAT_R16G16B16A16_SFLOAT, fence)) {
        full_barrier(cb);
        if (vk_tmp_cas_record(cb, g_run.out.view, g_run.cas.view, EW, EH, s.cas))
            pic = &g_run.cas;
    }
    int q = vk_tmp_dlss_current_quality();
    vk_tmp_publish(engine, in.w, in.h, W, H, fsr ? 0 : vk_tmp_published_preset(s.preset, q));
    full_barrier(cb);
    // The destination: the screen-size target when it can be drawn into,
    // else the game's output (a view's quadrant of it).
    VkImage dst = in.out;
    // Later passes of the frame draw into the big image, so it must have the game's output format
    // and be usable as a colour attachment. If either fails, the game's output takes the picture.
    if (retarget && own_image(cb, g_run.big, W, H, in.out_fmt, fence) &&
        (g_run.big.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        dst = g_run.big.img;
        g_scr.src.store(in.out, std::memory_order_relaxed);
        g_scr.big.store(g_run.big.img, std::memory_order_relaxed);
        g_scr.view.store(g_run.big.view, std::memory_order_relaxed);
        g_scr.sw.store(in.ow, std::memory_order_relaxed);
        g_scr.sh.store(in.oh, std::memory_order_relaxed);
        g_scr.bw.store(W, std::memory_order_relaxed);
        g_scr.bh.store(H, std::memory_order_relaxed);
        // The release publishes the stores above to recording threads that load the flag with
        // acquire. The exchange also tells the first upscale since the last present from later
        // ones, so vk_tmp_scr_frames counts frames and not upscales.
        if (!vk_tmp_scr_on.exchange(1, std::memory_order_release))
            vk_tmp_scr_frames.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Retargeting may have enlarged W and H, so they go back to the size of the game's output
        // before the blit's corners are worked out.
        W = in.ow, H = in.oh;
    }
    // Views 2 and 4 lie on the right, 3 and 4 at the bottom. With quadrants of 960x540, view 4
    // starts at (960, 540) and ends at (1920, 1080); views 0 and 1 start at the origin.
    int32_t x0 = view == 2 || view == 4 ? (int32_t)W : 0;
    int32_t y0 = view == 3 || view == 4 ? (int32_t)H : 0;
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[1] = {(int32_t)EW, (int32_t)EH, 1};
    b.dstOffsets[0] = {x0, y0, 0};
    b.dstOffsets[1] = {x0 + (int32_t)W, y0 + (int32_t)H, 1};
    // Linear filtering matters when the engine's output and the target differ in size. Both images
    // have to be in GENERAL here.
    vkCmdBlitImage(cb, pic->img, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_LINEAR);
    // The picture before the HUD, for the composition's second recording.
    if (whole && vk_tmp_hl_wanted())
        vk_tmp_hl_snapshot(cb, fence, pic->img, EW, EH, dst, W, H, dst == in.out ? in.out_fmt : g_run.big.fmt);
    full_barrier(cb);
    s.evals.fetch_add(1, std::memory_order_relaxed);
    // Cleared only after a successful evaluation. The old value is kept because frame generation
    // must drop its history in the same frame as the upscaler.
    int was_reset = s.reset.exchange(0, std::memory_order_relaxed);
    s.done.store(1, std::memory_order_relaxed);
    // vk_tmp_present takes the input width from here to work out the length of the next jitter
    // sequence.
    s.jw.store(in.w, std::memory_order_relaxed);
    s.jh.store(in.h, std::memory_order_relaxed);
    s.jdepth.store(in.depth, std::memory_order_relaxed);
    // Frame generation gets this frame's slot images with the camera, jitter and frame time they
    // were made with, so its inputs all describe the same frame.
    if (whole) {
        VkTmpFgInputs fi{};
        fi.depth = z.img, fi.mv = mv.img;
        fi.depth_view = z.view, fi.mv_view = mv.view;
        fi.depth_fmt = VK_FORMAT_R32_SFLOAT;
        fi.w = in.w, fi.h = in.h;
        fi.jx = d.jx, fi.jy = d.jy;
        fi.reset = was_reset;
        memcpy(fi.cam, in.cam, sizeof fi.cam);
        memcpy(fi.m, cam.R, sizeof fi.m);
        fi.near_ = cam.near_z, fi.far_ = cam.far_z;
        fi.fov_y = cam.fov_y, fi.aspect = cam.aspect;
        fi.frame_ms = ms;
        fi.frame = frame;
        vk_tmp_fg_publish(fi);
    }
    plat_mutex_unlock(&g_run.lock);
    return 1;
}

int vk_tmp_run_upscaler(VkExec* ex, const VkTmpRunIn& in)
{
    VkTmpState& s = vk_tmp_state();
    // The depth record is copied under tlock, because vk_tmp_present clears it under the same
    // lock.
    plat_mutex_lock(&s.tlock);
    VkTmpDepth dep = s.depth;
    plat_mutex_unlock(&s.tlock);
    // The engines need a depth value for every colour pixel, so another size is refused. This
    // comes before the pass is ended, so a refusal leaves the command buffer untouched. The
    // message appears four times at most.
    if (!dep.image || dep.w != in.w || dep.h != in.h) {
        static std::atomic<int> said{0};
        if (said.fetch_add(1) < 4)
            rt_log("temporal: frame %llu: no scene depth of the colour's size %ux%u (depth %ux%u): the game's own "
                   "upscaling",
                   (unsigned long long)s.frame.load(std::memory_order_relaxed), in.w, in.h, dep.w, dep.h);
        return 0;
    }
    // The dispatches, barriers and blits that follow are not allowed inside the game's render
    // pass.
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
    // Only a recorder that owns this command buffer is suspended: the switch
    // is process-wide and another thread's buffer must keep its recorder.
    int owned = rec_owned(ex->cb);
    int saved = owned ? rec_suspend() : 0;
    // Noted before recording, so that switching the upscaler off waits for this submission, even
    // if the evaluation fails after part of it was recorded.
    vk_tmp_use_fence(ex->fence);
    // Frame generation on its own queue may still read the slot this
    // frame's inputs go into.
    if (in.view == 0)
        vk_fg_ring_write(s.frame.load(std::memory_order_relaxed));
    int ok = vk_tmp_upscale_record(ex->cb, ex->fence, in);
    if (owned)
        rec_resume(saved);
    // The recording bound its own pipelines and descriptors behind the executor's back. What it
    // remembers of the last draw no longer holds, so everything is set again, also after a
    // failure, since commands may have been recorded by then.
    vk_exec_draw_forget();
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    ex->recorded += 8;
    return ok;
}

// Raises use_fence to fence and never lowers it: with 12 stored, 10 changes nothing and 15
// replaces it. A failed exchange reloads f, so the loop ends as soon as another thread has stored
// an equal or higher value.
void vk_tmp_use_fence(uint64_t fence)
{
    std::atomic<uint64_t>& u = vk_tmp_state().use_fence;
    uint64_t f = u.load(std::memory_order_relaxed);
    while (f < fence && !u.compare_exchange_weak(f, fence, std::memory_order_relaxed)) {
    }
}

// The upscale for a game that passes its own motion vectors and jitter. Returns 0 when the picture
// was not written and has to be scaled some other way. No camera is needed, nothing goes to frame
// generation, and the result lands in the game's output at its own size.
int vk_tmp_game_upscale(VkExec* ex, const VkTexImage* color, uint32_t w, uint32_t h, const VkTexImage* out,
                        uint32_t ow, uint32_t oh, const VkTexImage* depth, const VkTexImage* motion,
                        const float* jitter, const float* mscale, int reset)
{
    VkTmpState& s = vk_tmp_state();
    int engine = s.engine.load(std::memory_order_relaxed);
    if (!engine || !color || !out)
        return 0;
    // Depth and motion must match the colour's size exactly and carry the right aspect. The null
    // tests come first, as the later ones read through the pointers. Nothing has been recorded yet
    // when this refuses.
    if (!depth || !motion || depth->width != w || depth->height != h || motion->width != w || motion->height != h ||
        !(depth->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) || !(motion->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        static std::atomic<int> said{0};
        if (said.fetch_add(1) < 4)
            rt_log("temporal: upscale of %ux%u with depth %ux%u and motion %ux%u: scaled plainly", w, h,
                   depth ? depth->width : 0, depth ? depth->height : 0, motion ? motion->width : 0,
                   motion ? motion->height : 0);
        return 0;
    }
    if (!vk_tmp_res_ready())
        return 0;
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
    int owned = rec_owned(ex->cb);
    int saved = owned ? rec_suspend() : 0;
    vk_tmp_use_fence(ex->fence);
    VkCommandBuffer cb = ex->cb;
    uint64_t fence = ex->fence;
    int ok = 0;
    // The game's jitter in our sign convention (none for the "nojitter" view).
    const int nojit = s.debug == 3;
    const float gjx = nojit ? 0.0f : jitter[0] * s.jsign[0];
    const float gjy = nojit ? 0.0f : jitter[1] * s.jsign[1];
    plat_mutex_lock(&g_run.lock);
    VkImageView dview = vk_exec_target_view(depth->image, depth->format, VK_IMAGE_VIEW_TYPE_2D,
                                            VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1, 0);
    VkImageView mview = vk_exec_target_view(motion->image, motion->format, VK_IMAGE_VIEW_TYPE_2D,
                                            VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1, 0);
    VkImageView cview = vk_exec_target_view(color->image, color->format, VK_IMAGE_VIEW_TYPE_2D,
                                            VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1, 0);
    const bool fsr = engine != VK_TMP_DLSS;
    // FSR reads its depth as R32 float: the motion pass with an unmoved
    // camera copies the game's depth into split_z (its motion is not used).
    const bool imgs = own_image(cb, g_run.out, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, fence) &&
                      (!fsr || (own_image(cb, g_run.split_mv, w, h, VK_FORMAT_R16G16_SFLOAT, fence, true) &&
                                own_image(cb, g_run.split_z, w, h, VK_FORMAT_R32_SFLOAT, fence, true)));
    if (dview && mview && cview && imgs && fsr) {
        float ms = frame_ms(s);
        // Either the game or our own bookkeeping can ask for the history to be dropped. The read
        // comes after frame_ms, which may have set the flag.
        int rs = reset || s.reset.load(std::memory_order_relaxed);
        VkTmpMvArgs a{};
        // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this builds the identity:
        // the camera that does not move.
        for (int i = 0; i < 4; i++)
            a.R[5 * i] = 1.0;
        a.w = w, a.h = h;
        vk_tmp_mv_record(cb, dview, cview, cview, dview, g_run.split_mv.view, g_run.split_z.view, a);
        VkTmpRes c{color->image, color->format, w, h};
        VkTmpRes dz{g_run.split_z.img, VK_FORMAT_R32_SFLOAT, w, h};
        VkTmpRes mv{motion->image, motion->format, w, h};
        VkTmpRes o{g_run.out.img, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh};
        vk_tmp_ffx_view = 0;
        // The scale is a global that ffx_run does not set, so it goes back to 1 after the call;
        // otherwise the next upscale with our own motion vectors would be scaled by the game's
        // factors.
        vk_tmp_mv_scale[0] = mscale[0], vk_tmp_mv_scale[1] = mscale[1];
        // The game's camera is not read on this path: the depth range and
        // field of view are the game's fixed ones.
        ok = vk_tmp_ffx_run(cb, engine, &c, &dz, &mv, &o, gjx, gjy, rs, ms, 0.3f, 5005.0f, 0.96f, 0, s.sharp);
        vk_tmp_mv_scale[0] = vk_tmp_mv_scale[1] = 1.0f;
        // An FSR 4 that failed may have switched the engine to FSR 3.1.
        engine = s.engine.load(std::memory_order_relaxed);
    } else if (dview && mview && cview && imgs) {
        float ms = frame_ms(s);
        int rs = reset || s.reset.load(std::memory_order_relaxed);
        VkTmpDlssArgs d{};
        d.color = {cview, color->image, color->format, w, h};
        d.output = {g_run.out.view, g_run.out.img, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh};
        d.depth = {dview, depth->image, depth->format, w, h};
        d.motion = {mview, motion->image, motion->format, w, h};
        d.jx = gjx, d.jy = gjy;
        d.mvx = mscale[0], d.mvy = mscale[1];
        d.frame_ms = ms;
        int made = vk_tmp_dlss_feature(cb, w, h, ow, oh, ow, oh, 0, 0);
        // A new feature resets its own history.
        d.reset = rs || s.reset.load(std::memory_order_relaxed);
        uint32_t r = made ? vk_tmp_dlss_evaluate(cb, d) : 0xbad00000u;
        if (made && !ngx_failed(r)) {
            ok = 1;
        } else if (made) {
            uint64_t n = s.fails.fetch_add(1, std::memory_order_relaxed);
            if (n < 8)
                rt_log("temporal: DLSS evaluation failed (%08x): %ux%u -> %ux%u", r, w, h, ow, oh);
        }
    }
    if (ok) {
        // No upscaler library promises the barriers it records, and the
        // alpha pass reads and writes its output.
        full_barrier(cb);
        if (fsr) {
            vk_tmp_publish(engine, w, h, ow, oh, 0);
        } else {
            int q = vk_tmp_dlss_current_quality();
            vk_tmp_publish(VK_TMP_DLSS, w, h, ow, oh, vk_tmp_published_preset(s.preset, q));
        }
        VkImageView oview = g_run.out.view;
        // The alpha pass works on the engine's output in place, before CAS reads it. The barrier
        // is needed only when the pass was recorded.
        if (vk_tmp_alpha_record(cb, cview, oview, w, h, ow, oh, gjx, gjy))
            full_barrier(cb);
        const Own* pic = &g_run.out;
        if (s.cas >= 0 && own_image(cb, g_run.cas, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, fence)) {
            full_barrier(cb);
            if (vk_tmp_cas_record(cb, g_run.out.view, g_run.cas.view, ow, oh, s.cas))
                pic = &g_run.cas;
        }
        full_barrier(cb);
        VkImageBlit b{};
        b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.dstSubresource = b.srcSubresource;
        b.srcOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
        b.dstOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
        // Source and destination have the same size, so NEAREST copies pixel for pixel; a blit
        // rather than a copy because the game's format may differ from the engine's.
        vkCmdBlitImage(cb, pic->img, VK_IMAGE_LAYOUT_GENERAL, out->image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                       VK_FILTER_NEAREST);
        full_barrier(cb);
        // Reached on success only, so a failed evaluation leaves a pending reset standing. Setting
        // done keeps vk_tmp_present from asking for another reset.
        s.reset.store(0, std::memory_order_relaxed);
        s.done.store(1, std::memory_order_relaxed);
        s.evals.fetch_add(1, std::memory_order_relaxed);
    }
    plat_mutex_unlock(&g_run.lock);
    if (owned)
        rec_resume(saved);
    vk_exec_draw_forget();
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    ex->recorded += 4;
    return ok;
}

// Gives up the own images after fence, the last submission that used them, and returns roughly how
// many bytes they held. vk_tmp_present calls this at each present while no engine is on; with
// nothing left to retire it returns 0 for these images, which keeps the log quiet.
uint64_t vk_tmp_run_off(uint64_t fence)
{
    plat_mutex_lock(&g_run.lock);
    // Off before big is retired, so that no later pass is sent to an image on its way out.
    vk_tmp_scr_on.store(0, std::memory_order_relaxed);
    // Frame generation may still read the slots' images: empty the slots
    // first, then hand the images to its retire list.
    vk_tmp_fg_empty();
    uint64_t bytes = 0;
    // Two groups because they wait for different things: these for the fence alone, the motion and
    // depth images for frame generation as well.
    Own* plain[] = {&g_run.out, &g_run.cas, &g_run.big};
    Own* fg[] = {&g_run.mvs[0], &g_run.mvs[1], &g_run.mvs[2], &g_run.zs[0],
                 &g_run.zs[1],  &g_run.zs[2],  &g_run.split_mv, &g_run.split_z};
    for (Own* o : plain) {
        if (o->img)
            bytes += 4ull * o->w * o->h;
        own_retire(*o, fence);
    }
    for (Own* o : fg) {
        if (o->img)
            bytes += 4ull * o->w * o->h;
        own_retire(*o, fence, true);
    }
    bytes += vk_tmp_hl_off(fence);
    // Without this, the first upscale after switching on again would compare with a stale camera
    // and measure the whole pause as one frame.
    g_run.have_prev = 0;
    g_run.last_ns = 0;
    plat_mutex_unlock(&g_run.lock);
    return bytes;
}

// With fence 0 and no frame generation flag, the images are destroyed during this call. The GPU
// must have finished with them, and the device must still exist, or gone_free drops the handles
// without destroying them.
void vk_tmp_run_shutdown(void)
{
    plat_mutex_lock(&g_run.lock);
    vk_tmp_scr_on.store(0, std::memory_order_relaxed);
    vk_tmp_fg_empty();
    vk_tmp_hl_off(0);
    for (Own* o : {&g_run.out, &g_run.cas, &g_run.big, &g_run.split_mv, &g_run.split_z})
        own_retire(*o, 0);
    for (int i = 0; i < 3; i++) {
        own_retire(g_run.mvs[i], 0);
        own_retire(g_run.zs[i], 0);
    }
    g_run.have_prev = 0;
    g_run.last_ns = 0;
    plat_mutex_unlock(&g_run.lock);
}

// ---- The screen target ----------------------------------------------------------

int vk_tmp_target(VkExecTarget* t)
{
    // The acquire load comes first; once it has seen the flag, the relaxed loads of the screen's
    // fields see the values stored before it. The test for a null image keeps an empty target from
    // matching.
    if (!vk_tmp_scr_on.load(std::memory_order_acquire) || !t->image ||
        t->image != g_scr.src.load(std::memory_order_relaxed))
        return 0;
    // The whole description is replaced, not just the image: big has one level and one layer, and
    // the game's texture object no longer describes what is drawn into.
    t->image = g_scr.big.load(std::memory_order_relaxed);
    t->level = 0;
    t->base_layer = 0;
    t->layers = 1;
    t->view_type = VK_IMAGE_VIEW_TYPE_2D;
    t->width = g_scr.bw.load(std::memory_order_relaxed);
    t->height = g_scr.bh.load(std::memory_order_relaxed);
    t->img = nullptr;
    g_scr.swaps.fetch_add(1, std::memory_order_relaxed);
    return 1;
}


// Converts a rectangle from the game's output size to the big target. From 1920x1080 to 3840x2160
// both factors are 2, so x 100 with width 200 becomes 200 with 400. A pass whose first colour
// target is another image keeps its rectangle.
void vk_tmp_scale_rect(const VkExec* ex, float* x, float* y, float* w, float* h)
{
    if (!vk_tmp_scr_on.load(std::memory_order_acquire) || ex->pass_ncolor < 1 ||
        ex->color[0].image != g_scr.big.load(std::memory_order_relaxed))
        return;
    uint32_t sw = g_scr.sw.load(std::memory_order_relaxed), sh = g_scr.sh.load(std::memory_order_relaxed);
    // A size of zero would divide by zero below.
    if (!sw || !sh)
        return;
    float fx = (float)g_scr.bw.load(std::memory_order_relaxed) / (float)sw;
    float fy = (float)g_scr.bh.load(std::memory_order_relaxed) / (float)sh;
    *x *= fx, *w *= fx;
    *y *= fy, *h *= fy;
}

void vk_tmp_sampled(VkImage* image, VkImageView* view)
{
    // This runs first and may change image, so the test against the game's output looks at its
    // result.
    vk_tmp_hl_sampled(image, view);
    // While the screen target is on, the finished picture is in big and not in the game's output,
    // so a shader that samples the output is given big.
    if (!vk_tmp_scr_on.load(std::memory_order_acquire) || *image != g_scr.src.load(std::memory_order_relaxed))
        return;
    *image = g_scr.big.load(std::memory_order_relaxed);
    *view = g_scr.view.load(std::memory_order_relaxed);
}

std::atomic<uint64_t> vk_tmp_scr_frames{0};
// The flag the other functions check before they use the screen's fields: set by a retargeted
// upscale, cleared at present, on switching off and at shutdown.
std::atomic<int> vk_tmp_scr_on{0};

int vk_tmp_memo_skip_scr(VkImage image)
{
    // The flag is not consulted, so both images go on matching after a present has turned the
    // target off. Before the first retargeted upscale both are null, and a null image matches.
    return image == g_scr.big.load(std::memory_order_relaxed) || image == g_scr.src.load(std::memory_order_relaxed);
}

VkImage vk_tmp_retarget_src(void)
{
    return vk_tmp_scr_on.load(std::memory_order_acquire) ? g_scr.src.load(std::memory_order_relaxed) : VK_NULL_HANDLE;
}


void vk_tmp_retarget_present(void)
{
    // The redirection lasts until the present; the next frame draws into the game's output again
    // until its own upscale turns it back on.
    vk_tmp_scr_on.store(0, std::memory_order_release);
    uint64_t frame = vk_tmp_state().frame.load(std::memory_order_relaxed);
    uint64_t n = vk_tmp_scr_frames.load(std::memory_order_relaxed);
    // Logs on frames divisible by 1800, and only once a screen target has been used. Both counts
    // are running totals.
    if (n && frame % 1800 == 0)
        rt_log("temporal: the screen target at %ux%u in %llu frames (%llu passes moved there)",
               g_scr.bw.load(std::memory_order_relaxed), g_scr.bh.load(std::memory_order_relaxed),
               (unsigned long long)n, (unsigned long long)g_scr.swaps.load(std::memory_order_relaxed));
}
