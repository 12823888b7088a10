#version 450
// BC1 encoder into the image: one four-colour block per 4x4 block of the
// decoded region, stored through a two-uint32 view of the BC1 level (one
// texel per block, binding 1) at block column bslice + column, block row
// bx + row, array layer out_base + slice.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "bc_texels.glsl"
#include "bc1_block.glsl"

layout(set = 0, binding = 1, rg32ui) uniform writeonly uimage2DArray blocks;

void main()
{
    uvec3 g = gl_GlobalInvocationID;
    if (!block_in_region(g))
        return;
    ivec4 px[16];
    load_block(g, px);
    imageStore(blocks, ivec3(p.bslice + g.x, p.bx + g.y, p.out_base + g.z), uvec4(bc1_encode_block(px), 0u, 0u));
}
