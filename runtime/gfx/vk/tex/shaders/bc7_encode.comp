#version 450
// Stand-in BC7 encoder: every 4x4 block becomes one solid block of the
// colour of its first texel. One invocation per block.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8) in;

#include "bc_push.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Texels { uint t[]; } src;
layout(std430, set = 0, binding = 1) writeonly buffer Blocks { uvec4 b[]; } dst;

// Mode 6 with both endpoints the texel's colour and every index 0.
uvec4 solid(uint c)
{
    uint r = c & 0xFFu, g = (c >> 8) & 0xFFu, b = (c >> 16) & 0xFFu, a = c >> 24;
    uvec4 o = uvec4(0x40u, 0u, 0u, 0u);
    uint e[8] = uint[8](r >> 1, r >> 1, g >> 1, g >> 1, b >> 1, b >> 1, a >> 1, a >> 1);
    for (int i = 0; i < 8; i++) {
        uint pos = 7u + 7u * uint(i);
        o[pos >> 5] |= e[i] << (pos & 31u);
        if ((pos & 31u) > 25u)
            o[(pos >> 5) + 1u] |= e[i] >> (32u - (pos & 31u));
    }
    // The p-bits (63, 64) are the low bit of the colour's red, all alike.
    o.y |= (r & 1u) << 31;
    o.z |= r & 1u;
    return o;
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
