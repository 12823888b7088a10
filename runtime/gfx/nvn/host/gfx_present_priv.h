// What the present (gfx_present.cpp) and its captures, screenshots and
// thumbnails (gfx_present_shot.cpp) share. Private to this folder; all of it
// is guarded by the present lock g_pl unless said.
#pragma once

#include <stdint.h>
#include <vulkan/vulkan.h>

#include "gfx/nvn/host/gfx_present.h"
#include "platform/platform.h"

// The present lock (recursive): taken before the queue lock.
extern PlatRMutex g_pl;

struct PresentState {
    int started;                 // the window's Vulkan objects exist
    VkSurfaceKHR surface;
    VkSwapchainKHR sc;
    VkFormat sc_fmt;
    int sc_hdr;
    VkExtent2D sc_ext, sc_vis;
    int scaler;
    uint32_t sc_n;
    VkImage sc_img[16];
    VkImageView sc_view[16];
    VkSemaphore render_done[16];
    VkCommandPool pool;
    VkCommandBuffer cb[8];
    VkFence fence[8];
    VkSemaphore acquire[8];
    uint32_t frame;
    int frames = 2;
    int ahead = 1;
    uint32_t flip_q[16];
    VkQueue flip_on[16];
    int flip_n;
    VkQueue blit_q;
    const char* present_got = "";
    GfxPresentStats st;
};
extern PresentState g_ps;

// Flips the oldest queued image; the id used, 0 when nothing was flipped.
uint64_t flip_one_locked_id(uint64_t present_id);

// What a present copies of its finished image.
struct ShotPlan {
    int capture;                 // into the capture buffer
    int thumb;                   // a thumbnail of frame thumb_frame
    uint64_t thumb_frame;
    char path[512];              // the shot to write, "" for none
};
// 1 while captures are on (turbo then drops no present).
int shot_capture_on(void);
// After the slot's fence wait: the thumbnail the slot carried is published.
void shot_thumb_publish(uint32_t slot);
// Takes the shot request (menu's path first) and makes the buffers; has_src 0
// drops a request it took and plans nothing.
ShotPlan shot_prepare(int has_src, const char* menu_shot);
// Records the copies into cb (the image in layout cur after stage/access);
// 1 when it recorded any (the image is then in TRANSFER_SRC_OPTIMAL).
int shot_record(VkCommandBuffer cb, VkImage img, VkImageLayout cur, VkPipelineStageFlags2 stage,
                VkAccessFlags2 access, uint32_t slot, const ShotPlan& plan);
// After the submission: the capture is read back and the shot written.
void shot_finish(uint32_t slot, const ShotPlan& plan);
// A new swapchain: the capture buffer no longer fits.
void shot_capture_drop(void);
// The window's objects go: buffers, thumbnail image and ring, tags.
void shot_release(void);
// One image barrier of a single-level, single-layer colour image from layout
// `from` after (ss, sa) to layout `to` before (ds, da), recorded into cb.
void present_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 ss,
                     VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da);
