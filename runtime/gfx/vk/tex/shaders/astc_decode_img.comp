#version 450
// ASTC blocks stored straight into a level of an RGBA8 image through its
// R32_UINT view: texels at (ox, oy) in layer out_base + slice.
#extension GL_GOOGLE_include_directive : require

layout(set = 0, binding = 1, r32ui) uniform writeonly uimage2DArray dst;

#include "astc_decode.glsl"

void put(uint x, uint y, uint z, uint rgba)
{
    imageStore(dst, ivec3(int(p.ox + x), int(p.oy + y), int(p.out_base + z)), uvec4(rgba, 0u, 0u, 0u));
}

// Never called: image texels are stored one at a time.
void put4(uint x, uint y, uint z, uvec4 rgba) {}

bool put4_ok() { return false; }
