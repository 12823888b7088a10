// The presents of the window and what reads their pictures back: the part of
// the swapchain and present code (gfx_present.cpp) that takes Vulkan types.
// The rest, and the lock rules, are in gfx/nvn/host/gfx.h.
#pragma once

#include <stdint.h>
#include <vulkan/vulkan.h>

#include "gfx/nvn/host/gfx.h"

// A present of src (layout VK_IMAGE_LAYOUT_GENERAL, or any other value for an
// image already in TRANSFER_SRC_OPTIMAL) of w x h texels of format fmt, crop
// {x, y, w, h} or null (read during the call); src null shows a black frame.
// vk_present_image flips before it returns; vk_present_blit queues the flip;
// vk_present_blit_ahead also leaves earlier flips queued while fewer than
// vk_present_ahead_max() wait. Any thread (the present and flip threads, the
// boot thread, self-tests); takes the present lock; blocks for the slot's
// fence (at most 5 s), the acquire (at most 1 s) and the flips.
void vk_present_image(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop);
void vk_present_blit(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop);
void vk_present_blit_ahead(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop);
int vk_present_ahead_max(void);
// The queue of the following present submissions (null: the graphics queue).
void vk_present_queue(VkQueue q);
// Flips the oldest queued image (present id, 0 for none); the id used, 0 when
// nothing was flipped. Takes the present lock, then the queue lock.
uint64_t vk_present_flip(void);
uint64_t vk_present_flip_id(uint64_t present_id);
// The last capture: its mapped pixels (valid until the next present, resize
// or release), size and swapchain format; 1 when there is one, else 0.
int vk_present_captured(const uint8_t** px, int* w, int* h, VkFormat* fmt);

// ---- Seams and pure rules (tests) ----
// The source rectangle {x, y, w, h} of a w x h image under crop (null, or a
// width or height below 1: the whole image), cut at the image's border.
void gfx_source_rect(int w, int h, const int* crop, int* out);
// The swapchain's choices from what a surface offers.
struct GfxScChoice {
    uint32_t format_index;     // into the formats offered; nf when the HDR pick chose
    VkSurfaceFormatKHR format; // the format and colour space used
    int hdr;                   // the HDR pick chose it
    uint32_t count;            // images asked for
    int ahead, frames;         // images presented ahead, frame slots
    VkPresentModeKHR mode;
    const char* got;           // "mailbox", "fifo" or "immediate"
    int wish_met;              // the mode asked for was offered
};
// want: QELT_VK_PRESENT (null as unset); fg: frame generation wanted;
// fg_mailbox: QELT_FG_MAILBOX (null as unset). nf >= 1. Pure but for the HDR
// pick (gfx_hdr_pick).
GfxScChoice gfx_swapchain_choose(const VkSurfaceCapabilitiesKHR* caps, const VkSurfaceFormatKHR* fmts, uint32_t nf,
                                 const VkPresentModeKHR* modes, uint32_t nm, const char* want, int fg,
                                 const char* fg_mailbox);
// Whether the graphics queue family gfx (of nq families q) can present to the
// window's surface, from the driver's answers: presents[i] for family i,
// known[i] 0 where the question failed. 1 when it presents or its answer is
// not known (the swapchain's own calls then report); else 0, with the line
// for the user in why (n bytes): it names the device and the first other
// family with the graphics and compute bits that presents there, or says
// that none does.
int gfx_surface_family_ok(const char* device, uint32_t gfx, const VkQueueFamilyProperties* q, uint32_t nq,
                          const VkBool32* presents, const int* known, char* why, size_t n);
// Replaces vkAcquireNextImageKHR when set (read on every acquire).
extern VkResult (*gfx_acquire_seam)(VkDevice d, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore s, VkFence f,
                                    uint32_t* index);
// Counters since the start of the process.
struct GfxPresentStats {
    uint64_t swapchains;   // swapchains made
    uint64_t acquires;     // acquire calls
    uint64_t out_of_date;  // acquires answered VK_ERROR_OUT_OF_DATE_KHR
    uint64_t submits;      // present submissions that went to the queue
    uint64_t flips;        // vkQueuePresentKHR calls
    uint64_t cleared;      // presents that cleared the image to black first
    int scaler;            // how the last picture reached the image (0 copied, 1 blit, 2 FSR 1)
    uint32_t sc_w, sc_h;   // the current swapchain's size
    VkFormat sc_fmt;
};
GfxPresentStats gfx_present_stats(void);
