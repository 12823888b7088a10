// The rules of the HDR output over plain facts. Private to this folder and its
// tests; gfx_hdr.cpp gathers the facts (the window's HDR state, the instance's
// colour-space extension) and calls them.
#pragma once

#include <stdint.h>

struct VkSurfaceFormatKHR;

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
