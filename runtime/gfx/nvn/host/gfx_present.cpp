// The queue lock, and the window's swapchain with every present: the surface,
// per-slot command buffers, fences and semaphores, the blit or scale of the
// game's picture with black bars, the menu over it, the flip queue and the
// flips themselves. Captures, screenshots and thumbnails: gfx_present_shot.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/modes.h"
#include "core/hacks/hacks.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_hdr_int.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/nvn/host/gfx_present_int.h"
#include "gfx/nvn/host/gfx_present_priv.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "ui/menu/menu.h"

// ---- Services of later work (upscaling, frame generation, latency, Reflex,
// breadcrumbs), used when they are linked in.

VkResult (*gfx_acquire_seam)(VkDevice d, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore s, VkFence f,
                             uint32_t* index);

// Shared by every function below. Arrays for a frame slot (cb, fence, acquire) are indexed by
// frame % frames; arrays for a swapchain image (sc_img, sc_view, render_done) by the index the
// acquire returned. The two indexes run independently and must not be mixed.
PresentState g_ps;

namespace {
// Lock order is g_start_lock, then the present lock g_pl, then g_ql. Taking them the other way
// round can deadlock against a present in progress.
PlatRMutex g_ql;
PlatRMutex g_start_lock;

// Non-zero asks the next present to remake the swapchain. create_swapchain clears it at its
// successful end alone, so a remake that fails, or is put off while the window is minimized, is
// tried again.
std::atomic<int32_t> g_dirty{0};
// Four 16-bit fractions in one word, so gfx_picture_rect reads a matching set without the present
// lock. 0 means no rectangle has been stored yet.
std::atomic<uint64_t> g_pic_rect{0};
// Width over height to force on the picture; 0 leaves the source its own shape.
std::atomic<float> g_aspect{0.0f};

// Statistics (present lock).
uint64_t st_acq_n, st_acq_ns, st_acq_max, st_flip_n, st_flip_ns, st_flip_max, st_flip_lock_ns, st_last_flip;
// Failed acquires in a row: a good acquire clears it, and so does the third failure, which asks
// for a new swapchain.
int st_acq_fails;
VkPresentModeKHR st_mode_logged;
int st_mode_set;
int st_vis_logged, st_fg_spare_logged;
// The settings live_settings saw last. They mean nothing until st_cfg_checked is set.
uint32_t st_cfg_ver;
int st_cfg_checked;
char st_cfg_present[16];
int st_cfg_fg;

inline int fg_wanted(void) { return vk_fg_wanted(); }

// FIFO_RELAXED also reads "fifo" here; the log line in create_swapchain adds the "relaxed". The
// results are string literals, so present_got may be handed out after the present lock is dropped.
const char* mode_name(VkPresentModeKHR m)
{
    return m == VK_PRESENT_MODE_MAILBOX_KHR ? "mailbox" : m == VK_PRESENT_MODE_IMMEDIATE_KHR ? "immediate" : "fifo";
}

// Asked again at each present, so switching the fit needs no new swapchain.
int stretch_on(void)
{
    const char* f = cfg_get("QELT_PICTURE_FIT");
    return f && strcmp(f, "stretch") == 0;
}

// The device must be idle: the semaphores and views may still be in use by submitted work or by a
// queued present. Handles are nulled and sc_n zeroed, so a second call does nothing.
void destroy_image_objects(VkDevice d)
{
    for (uint32_t i = 0; i < g_ps.sc_n; i++) {
        if (g_ps.render_done[i])
            vkDestroySemaphore(d, g_ps.render_done[i], nullptr);
        g_ps.render_done[i] = VK_NULL_HANDLE;
        if (g_ps.sc_view[i]) {
            // Noted before the destroy, because the driver may give the same handle value to a new
            // object afterwards.
            vk_destroy_note((uint64_t)g_ps.sc_view[i]);
            vkDestroyImageView(d, g_ps.sc_view[i], nullptr);
        }
        g_ps.sc_view[i] = VK_NULL_HANDLE;
        // Only forgotten, not destroyed: the images belong to the swapchain and go with it.
        g_ps.sc_img[i] = VK_NULL_HANDLE;
    }
    g_ps.sc_n = 0;
}

// The destroy stands between pw_hold and pw_unhold because flips hand this swapchain to pw_queue,
// so the present wait may still know it. Both callers have waited for the device first.
void destroy_swapchain_held(VkDevice d, VkSwapchainKHR sc)
{
    pw_hold();
    vk_rfx_swapchain_destroying(sc);
    vkDestroySwapchainKHR(d, sc, nullptr);
    pw_unhold();
}

// Present lock held. 1 made, 0 not made.
int create_swapchain(void)
{
    VkCtx* c = vk_ctx();
    // Waiting flips hold image indexes of the present swapchain. They must go out before it is
    // replaced, or they would index the images and semaphores of the new one.
    while (g_ps.flip_n)
        flip_one_locked_id(0);
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, g_ps.surface, &caps) != VK_SUCCESS)
        return 0;
    VkExtent2D ext = caps.currentExtent;
    int cw = 0, ch = 0;
    wsys_client_size(&cw, &ch);
    // Vulkan reports this extent when the surface takes its size from the swapchain; the window's
    // client size then decides.
    if (ext.width == 0xFFFFFFFFu) {
        ext.width = cw > 0 ? (uint32_t)cw : 0;
        ext.height = ch > 0 ? (uint32_t)ch : 0;
    }
    // A swapchain cannot have a zero side. Returning here leaves the old objects and g_dirty
    // untouched, so a later present tries again.
    if (!ext.width || !ext.height)
        return 0;
    VkSurfaceFormatKHR fmts[64];
    uint32_t nf = 64;
    VkResult fr = vkGetPhysicalDeviceSurfaceFormatsKHR(c->phys, g_ps.surface, &nf, fmts);
    // VK_INCOMPLETE only means more than 64 formats exist, and the first 64 will do. An empty list
    // must stop here because gfx_swapchain_choose reads fmts[0] unconditionally.
    if ((fr != VK_SUCCESS && fr != VK_INCOMPLETE) || !nf)
        return 0;
    VkPresentModeKHR modes[16];
    uint32_t nm = 16;
    VkResult mr = vkGetPhysicalDeviceSurfacePresentModesKHR(c->phys, g_ps.surface, &nm, modes);
    // Without a mode list the choice falls back to FIFO, which Vulkan requires of every surface,
    // so this failure need not stop the swapchain.
    if (mr != VK_SUCCESS && mr != VK_INCOMPLETE)
        nm = 0;
    int fg = fg_wanted();
    const char* want = cfg_get("QELT_VK_PRESENT");
    GfxScChoice ch_ = gfx_swapchain_choose(&caps, fmts, nf, modes, nm, want, fg, cfg_get("QELT_FG_MAILBOX"));
    g_ps.ahead = ch_.ahead;
    g_ps.frames = ch_.frames;
    // With a minimum of 2 images and a maximum of 3, the wish for 2 + 4 is cut to 3 and ahead
    // becomes 1. Logged once per run.
    if (fg && g_ps.ahead < 2 && !st_fg_spare_logged) {
        st_fg_spare_logged = 1;
        rt_log("gfx: frame generation is on but the swapchain allows no spare image (max %u): no frames are made",
               caps.maxImageCount);
    }

    // vkDeviceWaitIdle needs every queue of the device kept still, hence the queue lock. It stays
    // held until the new images are in place, so no other holder of the lock can submit or present
    // halfway through the exchange. Each return below has to unlock it.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    // Logged for the first swapchain and then only when the mode changes, so resizing does not
    // fill the log.
    if (!st_mode_set || st_mode_logged != ch_.mode) {
        st_mode_set = 1;
        st_mode_logged = ch_.mode;
        rt_log("gfx: present mode %s%s (QELT_VK_PRESENT=%s)", ch_.got,
               ch_.mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR ? " relaxed" : "", want ? want : "");
        if (!ch_.wish_met) {
            char list[128];
            size_t o = 0;
            list[0] = 0;
            for (uint32_t i = 0; i < nm && o < sizeof list; i++) {
                int k = snprintf(list + o, sizeof list - o, " %d", (int)modes[i]);
                if (k < 0)
                    break;
                // snprintf returns the length it wanted, so o can pass the size of the list when
                // the text is cut; the loop condition then ends the loop before another write.
                o += (size_t)k;
            }
            rt_log("gfx: present mode: asked for %s, frame generation %s, the surface offers VkPresentModeKHR%s",
                   want ? want : "", fg ? "wanted" : "off", list);
        }
    }

    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    VkSwapchainLatencyCreateInfoNV lat{};
    // lat is chained by address and must live until vkCreateSwapchainKHR has returned.
    ci.pNext = vk_rfx_swapchain_pnext(&lat, nullptr);
    ci.surface = g_ps.surface;
    ci.minImageCount = ch_.count;
    ci.imageFormat = ch_.format.format;
    ci.imageColorSpace = ch_.format.colorSpace;
    ci.imageExtent = ext;
    ci.imageArrayLayers = 1;
    // The clear and blit write as a transfer, the menu draws as a colour attachment, and the
    // captures copy out of the image as a transfer source.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = ch_.mode;
    ci.clipped = VK_TRUE;
    // A surface can have only one swapchain that is not retired, so the old one is named here. It
    // is destroyed further down, once the new one exists.
    ci.oldSwapchain = g_ps.sc;
    vk_lat_swapchain(1, VK_NULL_HANDLE);
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(c->device, &ci, nullptr, &sc);
    // On a failure the latency layer is given back the old swapchain, since g_ps still holds that
    // one.
    vk_lat_swapchain(0, r == VK_SUCCESS ? sc : g_ps.sc);
    if (r != VK_SUCCESS) {
        rt_log("gfx: vkCreateSwapchainKHR failed (%d)", (int)r);
        vk_queue_unlock();
        return 0;
    }
    // From here the old swapchain is given up. The device is idle from the wait above and the
    // queue lock has been held since, so nothing still uses these objects.
    destroy_image_objects(c->device);
    if (g_ps.sc)
        destroy_swapchain_held(c->device, g_ps.sc);
    g_ps.sc = sc;
    vk_rfx_swapchain_created(sc);
    gfx_hdr_metadata(sc);
    g_ps.present_got = ch_.got;
    g_ps.sc_fmt = ch_.format.format;
    // Decides how the menu is drawn in window_present: straight on the image, or through an 8-bit
    // target that is then converted.
    g_ps.sc_hdr = ch_.format.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT;
    g_ps.sc_ext = ext;
    // The part of the image the window really shows. A 1920x1080 surface for a 1280x720 window
    // gives sc_vis 1280x720: the picture is fitted into that, while clears and the menu still
    // cover all of sc_ext.
    g_ps.sc_vis = ext;
    if ((cw > 0 && (uint32_t)cw < ext.width) || (ch > 0 && (uint32_t)ch < ext.height)) {
        if (cw > 0 && (uint32_t)cw < ext.width)
            g_ps.sc_vis.width = (uint32_t)cw;
        if (ch > 0 && (uint32_t)ch < ext.height)
            g_ps.sc_vis.height = (uint32_t)ch;
        if (!st_vis_logged) {
            st_vis_logged = 1;
            rt_log("gfx: the driver's surface is %ux%u for a %dx%d window: the picture goes in the window's part",
                   ext.width, ext.height, cw, ch);
        }
    }
    // Goes in as the most images to fetch and comes out as the number written.
    uint32_t n = 16;
    r = vkGetSwapchainImagesKHR(c->device, sc, &n, g_ps.sc_img);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        rt_fatal("gfx: vkGetSwapchainImagesKHR failed (%d)", (int)r);
    g_ps.sc_n = n;
    for (uint32_t i = 0; i < n; i++) {
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        // One per image, not per slot: a fence does not tell when the display has finished waiting
        // on this semaphore, but getting the same image back from an acquire does.
        if (vkCreateSemaphore(c->device, &si, nullptr, &g_ps.render_done[i]) != VK_SUCCESS)
            rt_fatal("gfx: no render-done semaphore for swapchain image %u", i);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = g_ps.sc_img[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = g_ps.sc_fmt;
        vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        vi.subresourceRange.levelCount = 1;
        vi.subresourceRange.layerCount = 1;
        // Not fatal: the picture is blitted without a view. window_present leaves the menu out for
        // an image that has none.
        if (vkCreateImageView(c->device, &vi, nullptr, &g_ps.sc_view[i]) != VK_SUCCESS)
            g_ps.sc_view[i] = VK_NULL_HANDLE;
    }
    shot_capture_drop();
    g_ps.st.swapchains++;
    g_ps.st.sc_w = ext.width, g_ps.st.sc_h = ext.height, g_ps.st.sc_fmt = g_ps.sc_fmt;
    vk_queue_unlock();
    g_dirty.store(0);
    return 1;
}

uint32_t crumb(VkCommandBuffer cb, const char* what)
{
    return vk_crumb_op(cb, what, g_ps.sc_ext.width, g_ps.sc_ext.height);
}

// An id of 0 stands for no open crumb, so there is nothing to close.
void crumb_end(VkCommandBuffer cb, uint32_t id)
{
    if (id)
        vk_crumb_end(cb, 3, id);
}

// Live settings: a change of QELT_VK_PRESENT or of the frame-generation wish
// remakes the swapchain at the next present.
void live_settings(void)
{
    // The version number makes the usual call cheap: the settings are read and compared only after
    // the configuration has changed.
    uint32_t v = cfg_version();
    if (st_cfg_checked && v == st_cfg_ver)
        return;
    st_cfg_ver = v;
    // Zero-filled, with at most 15 characters copied, so it always ends in a zero. Longer values
    // are compared by their first 15 characters.
    char now[16] = {0};
    const char* p = cfg_get("QELT_VK_PRESENT");
    if (p)
        strncpy(now, p, 15);
    int fg = fg_wanted();
    // The first call only records the values, as create_swapchain has already read the same
    // settings for the swapchain in use.
    if (!st_cfg_checked) {
        st_cfg_checked = 1;
    } else {
        if (strcmp(now, st_cfg_present) != 0 || fg != st_cfg_fg)
            g_dirty.store(1);
        gfx_window_apply_settings();
    }
    memcpy(st_cfg_present, now, sizeof now);
    st_cfg_fg = fg;
}

// A whole present (present lock taken inside).
void window_present(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop, int defer)
{
    // Comes before the present lock because it takes g_start_lock and then g_pl; calling it with
    // g_pl held would turn the lock order around.
    gfx_window_start();
    VkCtx* c = vk_ctx();
    plat_rmutex_lock(&g_pl);
    // defer is 0 to flip at once, 1 to leave the flip to the caller, 2 to queue behind flips
    // already waiting. With ahead at 3, a mode 2 present joins up to two waiting ones; when three
    // wait, all of them are flipped first. Modes 0 and 1 first flip whatever is waiting.
    if (g_ps.flip_n && !(defer == 2 && g_ps.flip_n < g_ps.ahead))
        while (g_ps.flip_n)
            flip_one_locked_id(0);
    if (gfx_hdr_cfg_changed())
        g_dirty.store(1);
    if (gfx_window_dirty_take())
        g_dirty.store(1);
    int minimized = wsys_minimized();
    // While minimized nothing is remade and g_dirty stays set, so the first present after the
    // window returns does it.
    if ((!g_ps.sc || g_dirty.load()) && !minimized)
        create_swapchain();
    // The present is dropped before anything is acquired, so there is no image or semaphore to
    // give back. While a capture is on, the turbo rule is not even asked, so it drops no frame.
    if (minimized || !g_ps.sc || (!shot_capture_on() && turbo_drop_present(plat_now_ns()))) {
        plat_rmutex_unlock(&g_pl);
        return;
    }
    // With frames at 2, frame 5 uses slot 1; with frames at 8 it uses slot 5. The fence shows that
    // the GPU has finished the slot's last submit, so its command buffer and acquire semaphore can
    // be used again.
    uint32_t slot = g_ps.frame % (uint32_t)g_ps.frames;
    if (vkWaitForFences(c->device, 1, &g_ps.fence[slot], VK_TRUE, 5000000000ull) != VK_SUCCESS) {
        rt_log("gfx: present fence wait timed out");
        plat_rmutex_unlock(&g_pl);
        return;
    }
    uint32_t idx = 0;
    VkResult ar;
    // At most two tries. An out-of-date swapchain is remade and the acquire repeated once with the
    // same semaphore, which a failed acquire leaves unsignalled. A second failure goes to the
    // handling below the loop.
    for (int again = 0;; again++) {
        uint64_t t0 = plat_now_ns();
        ar = gfx_acquire_seam
                 ? gfx_acquire_seam(c->device, g_ps.sc, 1000000000ull, g_ps.acquire[slot], VK_NULL_HANDLE, &idx)
                 : vkAcquireNextImageKHR(c->device, g_ps.sc, 1000000000ull, g_ps.acquire[slot], VK_NULL_HANDLE,
                                         &idx);
        uint64_t dt = plat_now_ns() - t0;
        g_ps.st.acquires++;
        st_acq_ns += dt;
        st_acq_max = dt > st_acq_max ? dt : st_acq_max;
        // The figures cover 1200 acquires at a time and start over whether or not the trace
        // printed them.
        if (++st_acq_n >= 1200) {
            if (rt_trace & RT_TRACE_PRESENT)
                rt_log("present: vkAcquireNextImageKHR %.3f ms mean, %.3f max", st_acq_ns / 1e6 / (double)st_acq_n,
                       st_acq_max / 1e6);
            st_acq_n = st_acq_ns = st_acq_max = 0;
        }
        if (ar == VK_ERROR_OUT_OF_DATE_KHR && !again) {
            g_ps.st.out_of_date++;
            g_dirty.store(1);
            if (!create_swapchain()) {
                plat_rmutex_unlock(&g_pl);
                return;
            }
            continue;
        }
        break;
    }
    // A suboptimal acquire has still handed over an image and will signal the semaphore, so that
    // present must be carried through. Any other result, a timeout included, means there is no
    // image.
    if (ar != VK_SUCCESS && ar != VK_SUBOPTIMAL_KHR) {
        if (ar == VK_ERROR_OUT_OF_DATE_KHR)
            g_ps.st.out_of_date++;
        if (++st_acq_fails == 3) {
            rt_log("gfx: three acquires failed in a row (%d): making the swapchain again", (int)ar);
            g_dirty.store(1);
            st_acq_fails = 0;
        }
        plat_rmutex_unlock(&g_pl);
        return;
    }
    // A suboptimal swapchain serves this frame and is remade at the next present, since the image
    // just acquired belongs to it.
    st_acq_fails = 0;
    if (ar == VK_SUBOPTIMAL_KHR)
        g_dirty.store(1);
    // Reset only now that a submit is sure to follow. Done before the acquire, an early return
    // would leave the fence unsignalled with nothing to signal it, and the slot's next wait would
    // run its full five seconds.
    vkResetFences(c->device, 1, &g_ps.fence[slot]);
    // The fence wait above means the GPU has finished the frame this slot recorded last.
    shot_thumb_publish(slot);

    // The source rectangle, the movie cut and the fitted picture width.
    int sr[4] = {0, 0, w, h};
    if (src)
        gfx_source_rect(w, h, crop, sr);
    int pw = sr[2];
    int cut = 0;
    float aspect = g_aspect.load(std::memory_order_relaxed);
    // During a movie a source wider than 16:9 is cut at the sides instead of reshaped. For
    // 2560x1080, d is 1920 and sr becomes {320, 0, 1920, 1080}. A narrower source is kept whole;
    // in both cases the forced aspect is not applied.
    if (aspect != 0.0f && ov_movie_playing()) {
        int d = sr[3] * 16 / 9;
        if (sr[2] > d) {
            sr[0] += (sr[2] - d) / 2;
            sr[2] = d;
        }
        cut = 1;
        pw = sr[2];
    }
    // pw only gives the shape for the fit below; the pixels read stay those of sr. An aspect of
    // 2.5 on a 1080-line source gives 2700, so the blit stretches the source to that shape.
    if (!cut && aspect != 0.0f)
        pw = (int)(aspect * (float)sr[3] + 0.5f);
    // Runs after the acquire, so a swapchain it marks dirty still shows this frame.
    live_settings();

    int X = (int)g_ps.sc_vis.width, Y = (int)g_ps.sc_vis.height;
    int dst[4];
    gfx_fit_rule(pw, sr[3], X, Y, stretch_on(), dst);
    int canvas[4];
    gfx_canvas_rect(pw, sr[3], dst, canvas);
    // gfx_pic_rect_pack divides by both sides.
    if (X > 0 && Y > 0)
        g_pic_rect.store(gfx_pic_rect_pack(canvas, X, Y), std::memory_order_relaxed);

    MenuTarget mt{};
    mt.instance = c->instance;
    mt.phys = c->phys;
    mt.device = c->device;
    mt.queue_family = c->gfx_family;
    mt.queue = c->gfx_queue;
    // On an HDR10 swapchain the menu draws into the 8-bit target of vk_hdr_ui_target, so it is
    // told that format and not the swapchain's.
    mt.format = g_ps.sc_hdr ? VK_FORMAT_R8G8B8A8_UNORM : g_ps.sc_fmt;
    mt.width = g_ps.sc_ext.width;
    mt.height = g_ps.sc_ext.height;
    mt.image_w = sr[2];
    mt.image_h = sr[3];
    // The scaler of the present before: this frame's is not chosen until recording below.
    mt.scaler = g_ps.scaler;
    memcpy(mt.picture, dst, sizeof dst);
    mt.hdr = g_ps.sc_hdr;
    mt.vma = c->vma;
    int menu = 0;
    const char* shot = nullptr;
    // There is no menu on the black early frame, which has no source, nor on an image whose view
    // could not be made.
    if (src && g_ps.sc_view[idx])
        menu = menu_overlay_frame(gfx_counters.frames.load(std::memory_order_relaxed), &mt, &shot);
    ShotPlan plan = shot_prepare(src != VK_NULL_HANDLE, shot);

    VkImage img = g_ps.sc_img[idx];
    VkCommandBuffer cb = g_ps.cb[slot];
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    uint32_t k = crumb(cb, "present: swapchain image transition");
    // UNDEFINED throws away the old contents, which is fine because a clear or a full-size picture
    // covers the image. The source stage matches the wait stage of the acquire semaphore in the
    // submit, and that is what holds the layout change back until the image is really ours.
    present_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    crumb_end(cb, k);
    k = crumb(cb, "present scaling");
    // Compared with the whole image, not the visible part: when the window is smaller than the
    // surface, the rest has to be cleared too.
    int full = dst[0] == 0 && dst[1] == 0 && dst[2] == (int)g_ps.sc_ext.width && dst[3] == (int)g_ps.sc_ext.height;
    if (!src || !full) {
        VkClearColorValue black{};
        black.float32[3] = 1.0f;
        VkImageSubresourceRange rr{};
        rr.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        rr.levelCount = 1;
        rr.layerCount = 1;
        rc_vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &rr);
        // Clear and picture are both writes, so without this barrier the clear could land on top
        // of the picture.
        present_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
        g_ps.st.cleared++;
    }
    if (!src) {
        g_ps.scaler = (sr[2] == dst[2] && sr[3] == dst[3]) ? 0 : 1;
    } else if (layout == VK_IMAGE_LAYOUT_GENERAL &&
               vk_fsr_record(cb, slot, src, fmt, w, h, sr, img, dst[0], dst[1], (uint32_t)dst[2],
                             (uint32_t)dst[3])) {
        // 2 means vk_fsr_record drew the picture, 1 a scaled blit, 0 a blit at the same size. When
        // vk_fsr_record returns 0 or the source is not in GENERAL, the plain blit below does the
        // work.
        g_ps.scaler = 2;
    } else {
        g_ps.scaler = (sr[2] == dst[2] && sr[3] == dst[3]) ? 0 : 1;
        // Any layout other than GENERAL is taken to be TRANSFER_SRC_OPTIMAL, so a caller must have
        // moved the source there already.
        VkImageLayout sl = layout == VK_IMAGE_LAYOUT_GENERAL ? VK_IMAGE_LAYOUT_GENERAL
                                                             : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // Makes the renderer's writes to the source visible to the blit. Sources in the transfer
        // layout get no barrier here; that is up to the caller.
        if (sl == VK_IMAGE_LAYOUT_GENERAL)
            present_barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkImageBlit bl{};
        bl.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        bl.srcSubresource.layerCount = 1;
        bl.srcOffsets[0] = {sr[0], sr[1], 0};
        bl.srcOffsets[1] = {sr[0] + sr[2], sr[1] + sr[3], 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[0] = {dst[0], dst[1], 0};
        bl.dstOffsets[1] = {dst[0] + dst[2], dst[1] + dst[3], 1};
        rc_vkCmdBlitImage(cb, src, sl, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bl, VK_FILTER_LINEAR);
        // Later work may write the source only after the blit has read it. The blit was a read, so
        // ordering is enough and the access masks stay 0.
        if (sl == VK_IMAGE_LAYOUT_GENERAL)
            present_barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
    }
    g_ps.st.scaler = g_ps.scaler;
    crumb_end(cb, k);
    k = crumb(cb, "present: overlay and hand-off to the display");
    // These three follow the layout, last stage and last access of the swapchain image, so each
    // optional step below can start its barrier from wherever the step before left it.
    VkImageLayout cur = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    VkPipelineStageFlags2 cur_stage = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkAccessFlags2 cur_access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkImageView ui = VK_NULL_HANDLE;
    // May come back null; the menu is then left out of this frame and the target is asked for
    // again at the next present with a menu.
    if (menu && g_ps.sc_hdr)
        ui = vk_hdr_ui_target(cb, g_ps.sc_ext.width, g_ps.sc_ext.height);
    if (menu && (!g_ps.sc_hdr || ui)) {
        present_barrier(cb, img, cur, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, cur_stage, cur_access,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo at{};
        at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        at.imageView = ui ? ui : g_ps.sc_view[idx];
        at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The HDR target starts empty: the clear value is left at zero, which is transparent.
        // Drawing on the swapchain image itself must load it, or the picture under the menu would
        // be lost.
        at.loadOp = ui ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea.extent = g_ps.sc_ext;
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &at;
        rc_vkCmdBeginRendering(cb, &ri);
        menu_overlay_draw(cb);
        rc_vkCmdEndRendering(cb);
        if (ui)
            vk_hdr_ui_compose(cb, g_ps.sc_view[idx], g_ps.sc_fmt, g_ps.sc_ext.width, g_ps.sc_ext.height);
        cur = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        cur_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        cur_access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    }
    // A non-zero result means the image was left in the transfer source layout. Only reads came
    // last, so there is no write to make available.
    if (shot_record(cb, img, cur, cur_stage, cur_access, slot, plan)) {
        cur = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        cur_stage = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        cur_access = 0;
    }
    // No later stage is named because the present waits on render_done, which orders it after
    // everything in this batch.
    present_barrier(cb, img, cur, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, cur_stage, cur_access, VK_PIPELINE_STAGE_2_NONE, 0);
    crumb_end(cb, k);
    vkEndCommandBuffer(cb);

    VkSemaphoreSubmitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = g_ps.acquire[slot];
    // The first command to touch the image is the transition in the transfer stage, so only that
    // stage needs to wait for the acquire.
    wait.stageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkSemaphoreSubmitInfo sig{};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = g_ps.render_done[idx];
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &sig;
    VkQueue q = g_ps.blit_q ? g_ps.blit_q : c->gfx_queue;
    vk_queue_lock();
    VkResult sr_ = vkQueueSubmit2(q, 1, &si, g_ps.fence[slot]);
    // The acquire semaphore is still due to be waited on and the fence has been reset. An empty
    // batch takes care of both, so the slot works again the next time round. The image is not
    // queued for a flip; remaking the swapchain gets it back.
    if (sr_ != VK_SUCCESS) {
        rt_log("gfx: present submit failed (%d)", (int)sr_);
        VkSubmitInfo2 e{};
        e.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        e.waitSemaphoreInfoCount = 1;
        e.pWaitSemaphoreInfos = &wait;
        VkResult er = vkQueueSubmit2(q, 1, &e, g_ps.fence[slot]);
        if (er != VK_SUCCESS)
            rt_log("gfx: the empty batch after it failed too (%d)", (int)er);
        g_dirty.store(1);
    }
    vk_queue_unlock();
    if (sr_ == VK_SUCCESS) {
        g_ps.st.submits++;
        g_ps.flip_q[g_ps.flip_n] = idx;
        // The queue is kept with the image, so a vk_present_queue call before the flip does not
        // move it to another queue. Null stands for the graphics queue.
        g_ps.flip_on[g_ps.flip_n] = g_ps.blit_q;
        g_ps.flip_n++;
        if (defer == 0)
            while (g_ps.flip_n)
                flip_one_locked_id(0);
    }
    // Every early return above skips this, so a dropped present leaves its slot to be used by the
    // next one.
    g_ps.frame++;
    shot_finish(slot, plan);
    plat_rmutex_unlock(&g_pl);
}

}  // namespace

// The present lock: guards g_ps, the flip queue and the statistics. A flip or a swapchain remake
// takes the queue lock while holding it.
PlatRMutex g_pl;

// ---- flips --------------------------------------------------------------------------
uint64_t flip_one_locked_id(uint64_t present_id)
{
    // Present lock held. Flips the oldest waiting image and returns the id it was shown under, 0
    // when none waits or the flip has no id.
    if (!g_ps.flip_n)
        return 0;
    uint32_t idx = g_ps.flip_q[0];
    VkQueue q = g_ps.flip_on[0];
    for (int i = 1; i < g_ps.flip_n; i++) {
        g_ps.flip_q[i - 1] = g_ps.flip_q[i];
        g_ps.flip_on[i - 1] = g_ps.flip_on[i];
    }
    // The entry is gone before the present is tried, so a failed flip is not repeated, and the
    // drain loops that call this always come to an end.
    g_ps.flip_n--;
    if (!g_ps.sc)
        return 0;
    VkCtx* c = vk_ctx();
    if (!q)
        q = c->gfx_queue;
    // The latency layer reuses the id the flip names (the frame id Reflex's
    // markers and the pacing's present wait know) and mints one only for a
    // flip without one.
    uint64_t lat = vk_lat_next_id(present_id);
    // An id of 0 means none, and then no VkPresentIdKHR is chained.
    uint64_t id = lat ? lat : present_id;
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    VkPresentIdKHR pid{};
    if (id && c->has_present_id) {
        pid.sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
        pid.swapchainCount = 1;
        pid.pPresentIds = &id;
        pi.pNext = &pid;
    }
    // Waits for this image's own submit, so the display cannot show it before the blit and the
    // menu are done.
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &g_ps.render_done[idx];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_ps.sc;
    pi.pImageIndices = &idx;
    // Taken before the lock, and start after it, so that waiting for the queue lock and the
    // present call itself are counted apart.
    uint64_t t0 = plat_now_ns();
    vk_queue_lock();
    uint64_t start = plat_now_ns();
    VkResult r = vkQueuePresentKHR(q, &pi);
    uint64_t end = plat_now_ns();
    vk_queue_unlock();
    g_ps.st.flips++;
    uint64_t in_call = end - start;
    if (rt_trace & RT_TRACE_PRESENT) {
        rt_log("flip: start_ns %llu interval %.3f ms, queue %.3f ms, id %llu, result %d", (unsigned long long)start,
               st_last_flip ? (start - st_last_flip) / 1e6 : 0.0, in_call / 1e6, (unsigned long long)id, (int)r);
        st_last_flip = start;
    }
    st_flip_ns += in_call;
    st_flip_lock_ns += start - t0;
    st_flip_max = in_call > st_flip_max ? in_call : st_flip_max;
    if (++st_flip_n >= 1200) {
        if (rt_trace & RT_TRACE_PRESENT)
            rt_log("present: vkQueuePresentKHR %.3f ms mean, %.3f max; queue lock waited %.3f ms mean",
                   st_flip_ns / 1e6 / (double)st_flip_n, st_flip_max / 1e6, st_flip_lock_ns / 1e6 / (double)st_flip_n);
        st_flip_n = st_flip_ns = st_flip_max = st_flip_lock_ns = 0;
    }
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
        g_dirty.store(1);
    // Handed to the present wait only if the latency layer gave no id of its own, the flip was
    // accepted and it has an id to wait for. The swapchain goes along because an id counts only
    // within its swapchain.
    if (!lat && (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) && id && phase_lock_on())
        pw_queue(id, start, g_ps.sc);
    return id;
}

// ---- the queue lock ---------------------------------------------------------------
void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
    // Runs at every lock, so it has happened before any submit or present the caller goes on to
    // make.
    vk_sync_parts_flush();
}

void vk_queue_unlock(void) { plat_rmutex_unlock(&g_ql); }

// ---- pure rules ---------------------------------------------------------------------
void gfx_fit_rule(int pw, int ph, int X, int Y, int stretch, int* out)
{
    // A picture without size has no shape to keep and fills the area, as stretching does.
    if (pw < 1 || ph < 1 || stretch) {
        out[0] = out[1] = 0;
        out[2] = X, out[3] = Y;
        return;
    }
    int64_t w, h;
    // Compares the shapes by cross products in 64 bits, with no division. A 1920x1080 picture in
    // 2560x1600: 2764800 <= 3072000, so the width limits; w is 2560, h is 1440, and out becomes
    // {0, 80, 2560, 1440}.
    if ((int64_t)X * ph <= (int64_t)Y * pw) {
        w = X;
        h = ((int64_t)X * ph + pw / 2) / pw;
    } else {
        h = Y;
        w = ((int64_t)Y * pw + ph / 2) / ph;
    }
    // Odd sides go up by one and are then held to the window. A 1920x1080 picture in 1366x768
    // gives h 768 and w 1365, rounded up to 1366, so there are no bars.
    w += w & 1;
    h += h & 1;
    w = w > X ? X : w;
    h = h > Y ? Y : h;
    out[2] = (int)w, out[3] = (int)h;
    out[0] = (X - out[2]) / 2;
    out[1] = (Y - out[3]) / 2;
}

void gfx_fit_rect(int cw, int ch, int dw, int dh, int* out) { gfx_fit_rule(cw, ch, dw, dh, stretch_on(), out); }

// Finds the 16:9 part in the middle of a picture of shape pw x ph shown at to. A shape that is
// 16:9 already, or has no size, gives to unchanged.
void gfx_canvas_rect(int pw, int ph, const int* to, int* out)
{
    memcpy(out, to, 4 * sizeof(int));
    if (pw < 1 || ph < 1)
        return;
    int64_t a = (int64_t)pw * 9, b = (int64_t)ph * 16;
    // Wider than 16:9: 2520x1080 shown at {0, 180, 2520, 1080} gives cw 1920 and out {300, 180,
    // 1920, 1080}.
    if (a > b) {
        int cw = (int)((int64_t)ph * 16 * to[2] / a);
        out[0] = to[0] + (to[2] - cw) / 2;
        out[2] = cw;
    } else if (a < b) {
        // Taller than 16:9: 1440x1080 shown 1080 high gives chh 810, moved down by 135.
        int chh = (int)((int64_t)pw * 9 * to[3] / b);
        out[1] = to[1] + (to[3] - chh) / 2;
        out[3] = chh;
    }
}

// x, y, width and height as fractions of 65535, x in the lowest 16 bits. X and Y must not be 0. A
// canvas {240, 0, 1440, 1080} in 1920x1080 gives 8191, 0, 49151 and 65535. Any width or height
// that does not round to nothing keeps the word from being 0, the value gfx_picture_rect reads as
// not set.
uint64_t gfx_pic_rect_pack(const int* c, int X, int Y)
{
    auto f = [](int v, int d) -> uint64_t {
        int64_t r = (int64_t)v * 65535 / d;
        return (uint64_t)(r < 0 ? 0 : r > 65535 ? 65535 : r);
    };
    return f(c[0], X) | f(c[1], Y) << 16 | f(c[2], X) << 32 | f(c[3], Y) << 48;
}

// Returns 0 only on a definite no from the surface. A family beyond the list or one whose query
// failed passes, so a driver that cannot answer does not stop the start. why is written only when
// 0 is returned.
int gfx_surface_family_ok(const char* device, uint32_t gfx, const VkQueueFamilyProperties* q, uint32_t nq,
                          const VkBool32* presents, const int* known, char* why, size_t n)
{
    if (gfx >= nq || !known[gfx] || presents[gfx])
        return 1;
    // Another family is named in the message only if it could really take over: it must present
    // and have both graphics and compute.
    const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t i = 0; i < nq; i++)
        if (i != gfx && known[i] && presents[i] && (q[i].queueFlags & gc) == gc) {
            snprintf(why, n,
                     "The GPU %s cannot show pictures in the game window from the queue family it draws with (%u); "
                     "its family %u could. Choose another GPU (QELT_GPU_INDEX).",
                     device, gfx, i);
            return 0;
        }
    snprintf(why, n,
             "The GPU %s cannot show pictures in the game window: none of its graphics queue families can present "
             "to it. Choose another GPU (QELT_GPU_INDEX).",
             device);
    return 0;
}

// Turns a crop {x, y, w, h} into a rectangle inside the image. No crop, or one without size, means
// the whole image.
void gfx_source_rect(int w, int h, const int* crop, int* out)
{
    out[0] = out[1] = 0;
    out[2] = w, out[3] = h;
    if (!crop || crop[2] <= 0 || crop[3] <= 0)
        return;
    // A negative start moves to 0 and the size stays as given; an overhang on the right or bottom
    // is then cut off. Crop {1800, 0, 400, 1080} of a 1920x1080 image becomes {1800, 0, 120,
    // 1080}. The sums are 64-bit so that huge values cannot wrap.
    int x0 = crop[0] > 0 ? crop[0] : 0, y0 = crop[1] > 0 ? crop[1] : 0;
    int cw = crop[2], ch = crop[3];
    if ((int64_t)x0 + cw > w)
        cw = w - x0;
    if ((int64_t)y0 + ch > h)
        ch = h - y0;
    // A crop wholly outside the image shows the whole image.
    if (cw < 1 || ch < 1)
        return;
    out[0] = x0, out[1] = y0, out[2] = cw, out[3] = ch;
}

GfxScChoice gfx_swapchain_choose(const VkSurfaceCapabilitiesKHR* caps, const VkSurfaceFormatKHR* fmts, uint32_t nf,
                                 const VkPresentModeKHR* modes, uint32_t nm, const char* want, int fg,
                                 const char* fg_mailbox)
{
    // nf must be at least 1, as the first format is the fallback when no preferred one is offered.
    GfxScChoice r{};
    r.format_index = 0;
    r.format = fmts[0];
    VkSurfaceFormatKHR hdr{};
    if (gfx_hdr_pick(fmts, nf, &hdr)) {
        // One past the list: the HDR format was not chosen by its index, so this value must not be
        // used to look it up in fmts.
        r.format_index = nf;
        r.format = hdr;
        r.hdr = 1;
    } else {
        // nf stands for not found yet and stops the second search once the first has a hit.
        // B8G8R8A8 comes before R8G8B8A8, and both are UNORM, so the blit stores values without an
        // sRGB encoding step.
        uint32_t pick = nf;
        for (uint32_t i = 0; i < nf && pick == nf; i++)
            if (fmts[i].format == VK_FORMAT_B8G8R8A8_UNORM && fmts[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                pick = i;
        for (uint32_t i = 0; i < nf && pick == nf; i++)
            if (fmts[i].format == VK_FORMAT_R8G8B8A8_UNORM && fmts[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                pick = i;
        if (pick < nf) {
            r.format_index = pick;
            r.format = fmts[pick];
        }
    }
    uint32_t minc = caps->minImageCount;
    // One image above the minimum, or four with frame generation. A minimum of 2 without a limit
    // gives 6 images and ahead 4; a minimum of 5 gives 9, cut to 8, and ahead 3. A maxImageCount
    // of 0 means no limit.
    uint32_t n = minc + (fg ? 4 : 1);
    if (caps->maxImageCount && n > caps->maxImageCount)
        n = caps->maxImageCount;
    if (n > 8)
        n = 8;
    r.count = n;
    r.ahead = n > minc ? (int)(n - minc) : 1;
    // Must not go above 8, the number of command buffers, fences and acquire semaphores
    // gfx_window_start makes.
    r.frames = fg ? 8 : 2;

    VkPresentModeKHR wm = VK_PRESENT_MODE_FIFO_KHR;
    // Mailbox replaces a waiting image with a newer one, which could throw away generated frames.
    // With frame generation the wish therefore becomes FIFO unless fg_mailbox is "1".
    if (want && strcmp(want, "mailbox") == 0)
        wm = (fg && !(fg_mailbox && strcmp(fg_mailbox, "1") == 0)) ? VK_PRESENT_MODE_FIFO_KHR
                                                                    : VK_PRESENT_MODE_MAILBOX_KHR;
    else if (want && strcmp(want, "immediate") == 0)
        wm = VK_PRESENT_MODE_IMMEDIATE_KHR;
    int offered = 0, relaxed = 0;
    for (uint32_t i = 0; i < nm; i++) {
        offered |= modes[i] == wm;
        relaxed |= modes[i] == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    // With no list at all, only a wish for FIFO counts as met.
    if (!nm) {
        r.mode = VK_PRESENT_MODE_FIFO_KHR;
        offered = wm == VK_PRESENT_MODE_FIFO_KHR;
    } else if (offered) {
        r.mode = wm;
    } else if (wm == VK_PRESENT_MODE_MAILBOX_KHR && relaxed) {
        // Only an unmet mailbox wish gets relaxed FIFO; an unmet immediate wish goes to plain
        // FIFO.
        r.mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    } else {
        r.mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    // Measured against wm, so a mailbox wish already turned into FIFO for frame generation counts
    // as met when FIFO is offered.
    r.wish_met = offered;
    r.got = mode_name(r.mode);
    return r;
}

// ---- the window's Vulkan objects ----------------------------------------------------
// The graphics family was chosen by the window system's presentation support,
// before the surface existed: the surface's own answer must agree, or no
// picture reaches the window.
namespace {
void surface_family_check(VkCtx* c)
{
    VkQueueFamilyProperties q[16];
    uint32_t nq = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nq, q);
    VkBool32 presents[16] = {};
    int known[16] = {};
    for (uint32_t i = 0; i < nq; i++) {
        VkResult r = vkGetPhysicalDeviceSurfaceSupportKHR(c->phys, i, g_ps.surface, &presents[i]);
        // Keeps a failed query apart from a real no; gfx_surface_family_ok refuses only on the
        // latter.
        known[i] = r == VK_SUCCESS;
        if (!known[i] && i == c->gfx_family)
            rt_log("gfx: vkGetPhysicalDeviceSurfaceSupportKHR of queue family %u failed (%d)", i, (int)r);
    }
    char why[256];
    if (!gfx_surface_family_ok(c->props.deviceName, c->gfx_family, q, nq, presents, known, why, sizeof why))
        rt_fatal_box(why, "gfx: %s", why);
}
}  // namespace

// Does its work once and is cheap after that, so each present can call it. After
// gfx_window_release_vk has cleared started, the next call builds everything again.
void gfx_window_start(void)
{
    plat_rmutex_lock(&g_start_lock);
    if (!g_ps.started) {
        // Start-up failures the user can act on: told in a message box in
        // words, the result numbers only in the log lines before.
        if (!vk_init()) {
            // The window's own reason comes first, then the device's, then a general sentence, so
            // the message box is never empty.
            const char* why = gfx_window_failed();
            if (!why)
                why = vk_init_failure();
            if (!why)
                why = "No usable Vulkan device (the log's vk: lines say why).";
            rt_fatal_box(why, "gfx: %s", why);
        }
        // Kept apart from started because gfx_window_release_vk drops the Vulkan objects but not
        // the window: a restart must not open a second one.
        static int opened;
        if (!opened) {
            if (!wsys_open())
                rt_fatal_box("The game window could not open (the log's gfx: lines say why).",
                             "gfx: window creation failed");
            opened = 1;
        }
        VkCtx* c = vk_ctx();
        g_ps.surface = wsys_surface(c->instance);
        if (!g_ps.surface)
            rt_fatal_box("The GPU cannot draw into the game window (no Vulkan surface for it).",
                         "gfx: no Vulkan surface for the window");
        surface_family_check(c);
        VkCommandPoolCreateInfo pc{};
        pc.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets window_present reset one slot's command buffer by itself.
        pc.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pc.queueFamilyIndex = c->gfx_family;
        if (vkCreateCommandPool(c->device, &pc, nullptr, &g_ps.pool) != VK_SUCCESS)
            rt_fatal("gfx: no command pool for the frames");
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = g_ps.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 8;
        if (vkAllocateCommandBuffers(c->device, &ai, g_ps.cb) != VK_SUCCESS)
            rt_fatal("gfx: no command buffers for the frames");
        // All eight slots are made whatever frames says, since switching frame generation on
        // raises it from 2 to 8 without coming back here.
        for (int i = 0; i < 8; i++) {
            VkFenceCreateInfo fi{};
            fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            // Signalled from the start, so the first wait on a slot nothing was submitted for
            // returns at once.
            fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            if (vkCreateFence(c->device, &fi, nullptr, &g_ps.fence[i]) != VK_SUCCESS)
                rt_fatal("gfx: no fence for frame %d", i);
            VkSemaphoreCreateInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            if (vkCreateSemaphore(c->device, &si, nullptr, &g_ps.acquire[i]) != VK_SUCCESS)
                rt_fatal("gfx: no acquire semaphore for frame %d", i);
        }
        g_ps.frame = 0;
        g_ps.started = 1;
        plat_rmutex_lock(&g_pl);
        // The result is not needed: with no swapchain yet, for example in a window without size,
        // window_present tries again.
        create_swapchain();
        int cw = 0, ch = 0;
        wsys_client_size(&cw, &ch);
        rt_log("gfx: window %dx%d, swapchain %ux%u format %d", cw, ch, g_ps.sc_ext.width, g_ps.sc_ext.height,
               (int)g_ps.sc_fmt);
        plat_rmutex_unlock(&g_pl);
    }
    plat_rmutex_unlock(&g_start_lock);
    vsync_start();
}

// Remakes the swapchain at once instead of marking it dirty, so the new size is in place on return
// if the remake succeeded.
void gfx_window_resize(int cw, int ch)
{
    gfx_window_start();
    wsys_resize(cw, ch);
    plat_rmutex_lock(&g_pl);
    create_swapchain();
    plat_rmutex_unlock(&g_pl);
}

// Does nothing unless started. The order matters: the device goes idle first, then whatever uses
// the images goes, then the swapchain, and the surface last, as Vulkan wants a surface to outlive
// its swapchains.
void gfx_window_release_vk(void)
{
    plat_rmutex_lock(&g_pl);
    VkCtx* c = vk_ctx();
    if (c && c->device && g_ps.started) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        // Waiting flips are dropped, not shown; their images go with the swapchain.
        g_ps.flip_n = 0;
        menu_vk_release();
        vk_fsr_release();
        vk_hdr_ui_release();
        vk_fg_release();
        shot_release();
        for (int i = 0; i < 8; i++) {
            if (g_ps.acquire[i])
                vkDestroySemaphore(c->device, g_ps.acquire[i], nullptr);
            if (g_ps.fence[i])
                vkDestroyFence(c->device, g_ps.fence[i], nullptr);
            g_ps.acquire[i] = VK_NULL_HANDLE;
            g_ps.fence[i] = VK_NULL_HANDLE;
            // Only the handles are cleared; destroying the pool below frees the command buffers.
            g_ps.cb[i] = VK_NULL_HANDLE;
        }
        destroy_image_objects(c->device);
        if (g_ps.pool)
            vkDestroyCommandPool(c->device, g_ps.pool, nullptr);
        vk_lat_swapchain(1, VK_NULL_HANDLE);
        if (g_ps.sc)
            destroy_swapchain_held(c->device, g_ps.sc);
        vk_lat_swapchain(0, VK_NULL_HANDLE);
        if (g_ps.surface)
            vkDestroySurfaceKHR(c->instance, g_ps.surface, nullptr);
        g_ps.sc = VK_NULL_HANDLE;
        g_ps.surface = VK_NULL_HANDLE;
        g_ps.pool = VK_NULL_HANDLE;
        g_ps.sc_n = 0;
        g_ps.started = 0;
    }
    plat_rmutex_unlock(&g_pl);
}

// Shows a black window before the first game frame: without a source, window_present only clears
// the image. The null back end needs no window, so none is opened for it.
void gfx_window_early(void)
{
    const char* gpu = rt_config()->gpu;
    if (gpu && strcmp(gpu, "null") == 0)
        return;
    window_present(VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_UNDEFINED, 0, 0, nullptr, 0);
}

// ---- presents ---------------------------------------------------------------------------
void vk_present_image(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop)
{
    window_present(src, layout, fmt, w, h, crop, 0);
}

// Draws and submits but leaves the flip to vk_present_flip. If that does not come, the next
// present or swapchain remake sends it out first.
void vk_present_blit(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop)
{
    window_present(src, layout, fmt, w, h, crop, 1);
}

// Like vk_present_blit, but may join flips already waiting, up to vk_present_ahead_max, so several
// pictures can be made before the first is shown.
void vk_present_blit_ahead(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop)
{
    window_present(src, layout, fmt, w, h, crop, 2);
}

// Holds only until the swapchain is next remade, which can change it.
int vk_present_ahead_max(void)
{
    plat_rmutex_lock(&g_pl);
    int a = g_ps.ahead;
    plat_rmutex_unlock(&g_pl);
    return a;
}

// For later presents; null goes back to the graphics queue. The queue must be of the graphics
// family, as the command buffers submitted to it come from a pool of that family.
void vk_present_queue(VkQueue q)
{
    plat_rmutex_lock(&g_pl);
    g_ps.blit_q = q;
    plat_rmutex_unlock(&g_pl);
}

uint64_t vk_present_flip(void) { return vk_present_flip_id(0); }

uint64_t vk_present_flip_id(uint64_t present_id)
{
    plat_rmutex_lock(&g_pl);
    uint64_t id = flip_one_locked_id(present_id);
    plat_rmutex_unlock(&g_pl);
    return id;
}

// While held, the swapchain cannot be remade or presented by others. Take it before the queue
// lock, never after.
void gfx_swapchain_lock(void) { plat_rmutex_lock(&g_pl); }
void gfx_swapchain_unlock(void) { plat_rmutex_unlock(&g_pl); }

const char* gfx_window_present_mode(void)
{
    plat_rmutex_lock(&g_pl);
    const char* m = g_ps.present_got;
    plat_rmutex_unlock(&g_pl);
    return m;
}

uint64_t gfx_frame_next(void) { return vk_be_next_frame_id(); }

// The 16:9 part of the picture as x, y, width and height from 0 to 1 of the visible window. Until
// a present has stored one, the whole window is given.
void gfx_picture_rect(float out[4])
{
    uint64_t r = g_pic_rect.load(std::memory_order_relaxed);
    if (!r) {
        out[0] = out[1] = 0.0f;
        out[2] = out[3] = 1.0f;
        return;
    }
    for (int i = 0; i < 4; i++)
        out[i] = (float)((r >> (16 * i)) & 0xFFFF) / 65535.0f;
}

void gfx_aspect_set(float a) { g_aspect.store(a, std::memory_order_relaxed); }

GfxPresentStats gfx_present_stats(void)
{
    plat_rmutex_lock(&g_pl);
    GfxPresentStats s = g_ps.st;
    plat_rmutex_unlock(&g_pl);
    return s;
}

// Covers one mip level and one layer of a colour image, with no change of queue family. Equal from
// and to layouts make it a plain memory or ordering barrier, as used between the clear and the
// blit.
void present_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                     VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = ss;
    b.srcAccessMask = sa;
    b.dstStageMask = ds;
    b.dstAccessMask = da;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    b.subresourceRange.levelCount = 1;
    b.subresourceRange.layerCount = 1;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &di);
}
