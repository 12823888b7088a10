// The sparse block extent of compressed formats: some drivers give it in
// compressed blocks rather than texels; a standard sparse block holds 64 KiB.
#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

std::atomic<int> granularity_logged{0};

// Block extent and bytes of the BC and ASTC formats; 0 for others.
uint32_t compressed_block(VkFormat f, uint32_t* bw, uint32_t* bh)
{
    static const uint8_t astc[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                        {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    if (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK) {
        *bw = *bh = 4;
        // BC1 (four formats) and BC4 (two) have 8-byte blocks.
        int bc1 = f <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
        int bc4 = f == VK_FORMAT_BC4_UNORM_BLOCK || f == VK_FORMAT_BC4_SNORM_BLOCK;
        return bc1 || bc4 ? 8 : 16;
    }
    if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
        int i = (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2;   // UNORM and SRGB alternate
        *bw = astc[i][0];
        *bh = astc[i][1];
        return 16;
    }
    return 0;
}

}  // namespace

void vk_sparse_granularity_texels(VkFormat f, uint32_t* gw, uint32_t* gh)
{
    uint32_t bw, bh;
    uint64_t bb = compressed_block(f, &bw, &bh);
    if (!bb)
        return;
    uint64_t w = *gw, h = *gh;
    uint64_t as_texels = (w + bw - 1) / bw * ((h + bh - 1) / bh) * bb;
    uint64_t as_blocks = w * h * bb;
    if (as_texels == 65536 || as_blocks != 65536)
        return;
    *gw = (uint32_t)(w * bw);
    *gh = (uint32_t)(h * bh);
    if (!granularity_logged.exchange(1))
        rt_log("vk: sparse: the driver gives compressed formats' block size in %ux%u blocks (%ux%u for VkFormat %d): "
               "taken as %ux%u texels",
               (unsigned)w, (unsigned)h, bw, bh, (int)f, *gw, *gh);
}
