// What the temporal device tests share: a one-time command buffer, the
// picture they feed the upscalers and its CPU reference. Private to this
// folder's tests.
#pragma once

#include <math.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include <vector>

namespace tmp_dev {

// A primary command buffer from pool on device d, begun for one submission
// (the pool frees it). The test's thread.
inline VkCommandBuffer begin_once(VkDevice d, VkCommandPool pool)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(d, &ai, &cb);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    return cb;
}

// The source picture's size.
inline constexpr uint32_t W = 8, H = 4;

// The source texels: each channel a distinct ramp.
inline std::vector<uint8_t> source()
{
    std::vector<uint8_t> px(W * H * 4);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            uint8_t* p = &px[(y * W + x) * 4];
            p[0] = (uint8_t)(x * 32);
            p[1] = (uint8_t)(y * 80);
            p[2] = (uint8_t)(255 - x * 20 - y * 10);
            p[3] = 255;
        }
    return px;
}

// The fake's scale: destination row y samples the source at the mirrored row,
// bilinearly with clamped edges (texel centres at +0.5).
inline double expected(const std::vector<uint8_t>& px, uint32_t ow, uint32_t oh, uint32_t x, uint32_t y, int ch)
{
    double u = (x + 0.5) * W / ow - 0.5, v = (1.0 - (y + 0.5) / oh) * H - 0.5;
    auto at = [&](int xi, int yi) {
        xi = xi < 0 ? 0 : xi > (int)W - 1 ? (int)W - 1 : xi;
        yi = yi < 0 ? 0 : yi > (int)H - 1 ? (int)H - 1 : yi;
        return (double)px[(yi * W + xi) * 4 + ch];
    };
    int x0 = (int)floor(u), y0 = (int)floor(v);
    double fx = u - x0, fy = v - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

}  // namespace tmp_dev
