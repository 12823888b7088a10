#version 450
// BC1 encoder into a buffer: one four-colour block (8 bytes) per 4x4 block
// of the decoded region, written at block out_base + slice * bh + row * bw +
// column of binding 1.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "bc_texels.glsl"
#include "bc1_block.glsl"

layout(std430, set = 0, binding = 1) writeonly buffer Blocks {
    uvec2 blocks[];
};

void main()
{
    uvec3 g = gl_GlobalInvocationID;
    if (!block_in_region(g))
        return;
    ivec4 px[16];
    load_block(g, px);
    blocks[p.out_base + g.z * p.bh + g.y * p.bw + g.x] = bc1_encode_block(px);
}
