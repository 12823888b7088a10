// The sparse block extent of compressed formats. Drivers report the extent of
// a standard sparse block in texels; some give it for BC and ASTC formats in
// compressed blocks instead. A 64 KiB block is the rule either way, so an
// extent that makes 64 KiB only when read as blocks is taken as blocks.
#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"

namespace {

// Block width, height and bytes of a BC or ASTC format; 0 for other formats.
int compressed_block(VkFormat f, uint32_t* bw, uint32_t* bh)
{
    static const uint8_t astc[14][2] = {{4, 4}, {5, 4},  {5, 5},   {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                        {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    if (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK) {
        *bw = *bh = 4;
        bool eight = f <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK || f == VK_FORMAT_BC4_UNORM_BLOCK ||
                     f == VK_FORMAT_BC4_SNORM_BLOCK;
        return eight ? 8 : 16;
    }
    if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
        int i = (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2;
        *bw = astc[i][0];
        *bh = astc[i][1];
        return 16;
    }
    return 0;
}

std::atomic<int> logged{0};

} // namespace

void vk_sparse_granularity_texels(VkFormat f, uint32_t* gw, uint32_t* gh)
{
    uint32_t bw = 1, bh = 1;
    uint64_t bytes = (uint64_t)compressed_block(f, &bw, &bh);
    if (!bytes)
        return;
    uint64_t w = *gw, h = *gh;
    uint64_t as_texels = ((w + bw - 1) / bw) * ((h + bh - 1) / bh) * bytes;
    if (as_texels == 65536 || w * h * bytes != 65536)
        return;
    if (!logged.exchange(1))
        rt_log("vk: sparse: the driver gives compressed formats' block size in %ux%u blocks (%ux%u for VkFormat %d): "
               "taken as %ux%u texels",
               *gw, *gh, bw, bh, (int)f, (uint32_t)(w * bw), (uint32_t)(h * bh));
    *gw = (uint32_t)(w * bw);
    *gh = (uint32_t)(h * bh);
}
