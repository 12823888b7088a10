// Internal header of the texture folder. Other folders reach textures only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"

// ---- NVN format table (vk_tex_format.cpp) ------------------------------------------
// What the format table asks of a device: its optimal-tiling features of a
// format, whether it samples an ASTC format natively, whether decoded ASTC is
// re-encoded as BC7. A null answer function answers 0.
struct TexFormatDevice {
    VkFormatFeatureFlags (*optimal)(VkFormat f);
    int (*astc_native)(VkFormat astc_format);
    int (*astc_bc7)(void);
};
// tex_vk_format as it comes out on device d; d null: no Vulkan device.
// tex_vk_format is this with the running device (null before vk_init).
int tex_vk_format_on(int nvn_format, TexVkFormat* out, const TexFormatDevice* d);
// tex_vk_format_supported on device d (null: no device, 0).
int tex_vk_format_supported_on(const TexVkFormat* f, const TexFormatDevice* d);

// The GPU ASTC decoder's answers, until it is built: absent means the CPU
// decoder (never native, never re-encoded).
int vk_astc_native(VkFormat astc_format) __attribute__((weak));
int vk_astc_bc7(void) __attribute__((weak));
