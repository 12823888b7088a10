#version 450
// Stand-in BC1 encoder: every 4x4 block becomes one solid block of the
// colour of its first texel. One invocation per block.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8) in;

#include "bc_push.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Texels { uint t[]; } src;
layout(std430, set = 0, binding = 1) writeonly buffer Blocks { uvec2 b[]; } dst;

// Both endpoints the texel's colour in 5:6:5 and every index 0.
uvec2 solid(uint c)
{
    uint r = c & 0xFFu, g = (c >> 8) & 0xFFu, b = (c >> 16) & 0xFFu;
    uint v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    return uvec2(v | v << 16, 0u);
}

void main()
{
    uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y, z = gl_GlobalInvocationID.z;
    uint bcx = p.bw, bcy = (p.height + 3u) / 4u;
    if (bx >= bcx || by >= bcy)
        return;
    uint first = p.in_base + z * p.width * p.height + by * 4u * p.width + bx * 4u;
    dst.b[p.out_base + z * p.bh + by * bcx + bx] = solid(src.t[first]);
}
