#version 450
// ASTC blocks into packed RGBA8 rows of the region, slice after slice.
#extension GL_GOOGLE_include_directive : require

layout(std430, set = 0, binding = 1) writeonly buffer Texels { uint t[]; } dst;
// The same texels four at a time (the area starts on 16 bytes).
layout(std430, set = 0, binding = 1) writeonly buffer Texels4 { uvec4 t[]; } dst4;

#include "astc_decode.glsl"

void put(uint x, uint y, uint z, uint rgba)
{
    dst.t[p.out_base + (z * p.height + y) * p.width + x] = rgba;
}

// Only where the texel index is a multiple of four (the decoder's condition
// for quads).
void put4(uint x, uint y, uint z, uvec4 rgba)
{
    dst4.t[(p.out_base + (z * p.height + y) * p.width + x) >> 2] = rgba;
}

bool put4_ok() { return true; }
