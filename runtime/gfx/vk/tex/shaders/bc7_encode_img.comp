#version 450
// BC7 encoder into the image: one mode-6 block per 4x4 block of the decoded
// region, stored through a four-uint32 view of the BC7 level (one texel per
// block, binding 1) at block column bslice + column, block row bx + row,
// array layer out_base + slice.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "bc_texels.glsl"
#include "bc7_block.glsl"

layout(set = 0, binding = 1, rgba32ui) uniform writeonly uimage2DArray blocks;

void main()
{
    uvec3 g = gl_GlobalInvocationID;
    if (!block_in_region(g))
        return;
    ivec4 px[16];
    load_block(g, px);
    imageStore(blocks, ivec3(p.bslice + g.x, p.bx + g.y, p.out_base + g.z), bc7_encode_block(px));
}
