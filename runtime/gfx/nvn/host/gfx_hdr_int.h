// The rules of the HDR output over plain facts. Private to this folder and its
// tests; gfx_hdr.cpp gathers the facts (the window's HDR state, the instance's
// colour-space extension) and calls them.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// Paper white and peak in nits from the window's SDR white level (in units of
// 80 nits, 0 when unknown) and HDR headroom: white 203 without a level, peak
// 1000 without a headroom above 1, else capped at 10000; the peak is never
// below the paper white. Pure.
void hdr_figures(float sdr_white, float headroom, uint32_t* peak, uint32_t* white);

// The HDR10 format among n offered ones (PQ colour space, A2B10G10R10 before
// A2R10G10B10): 1 when found (written to out). Pure.
int hdr_find_format(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out);

// gfx_hdr_pick over given facts: sys = the window's HDR state (1 on, 0 off,
// -1 cannot tell) with its white level and headroom, has_colorspace = the
// instance has VK_EXT_swapchain_colorspace. Sets the output state and logs as
// gfx_hdr_pick does.
int gfx_hdr_pick_facts(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out, int sys,
                       float sdr_white, float headroom, int has_colorspace);

// The menu on an HDR10 swapchain (gfx_hdr_ui.cpp), present thread only.
// vk_hdr_ui_target: the 8-bit view (R8G8B8A8_UNORM, w x h) the menu draws into
// this frame, moved to COLOR_ATTACHMENT_OPTIMAL on cb (its old contents
// discarded: the caller clears it); null when the pass could not be set up or
// the target not made (tried again next call). A new size waits for the device
// under the queue lock. vk_hdr_ui_compose: blends that target, converted to PQ
// at the paper white of gfx_hdr_output, over dst_view (format fmt, w x h, in
// COLOR_ATTACHMENT_OPTIMAL) in a rendering pass of its own; nothing without a
// target. A new fmt makes a new pipeline (after a device wait).
// vk_hdr_ui_release: destroys all of it (window teardown).
VkImageView vk_hdr_ui_target(VkCommandBuffer cb, uint32_t w, uint32_t h);
void vk_hdr_ui_compose(VkCommandBuffer cb, VkImageView dst_view, VkFormat fmt, uint32_t w, uint32_t h);
void vk_hdr_ui_release(void);
