#version 450
// ASTC blocks into packed RGBA8 rows of the region, slice after slice.
#extension GL_GOOGLE_include_directive : require

layout(std430, set = 0, binding = 1) writeonly buffer Texels { uint t[]; } dst;

#include "astc_decode.glsl"

void put(uint x, uint y, uint z, uint rgba)
{
    dst.t[p.out_base + (z * p.height + y) * p.width + x] = rgba;
}
