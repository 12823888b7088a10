// Shared by the BC7 and BC1 encoders: the push record (bc_push.glsl) and the
// 4x4 texel fetch from the decoded RGBA8 region (binding 0).
//
// Input: packed RGBA8 texels (R in the low byte), row after row, slice after
// slice; texel (x, y) of slice z is word in_base + z * width * height +
// y * width + x. One invocation encodes one 4x4 block: gl_GlobalInvocationID.xy
// is the block's column and row within the region and gl_GlobalInvocationID.z
// its slice (dispatch ceil(bw / 8) x ceil(rows / 8) x slices). A block that
// runs past the region's right or bottom edge repeats the last column or row.

#include "bc_push.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Texels {
    uint texels[];
};

// Blocks down in one slice.
uint block_rows()
{
    return (p.height + 3u) >> 2;
}

// 1 when this invocation has a block of the region to encode.
bool block_in_region(uvec3 g)
{
    return g.x < p.bw && g.y < block_rows();
}

// The block's 16 texels, row-major, channels 0..255.
void load_block(uvec3 g, out ivec4 px[16])
{
    uint slice = p.in_base + g.z * p.width * p.height;
    for (uint i = 0u; i < 16u; i++) {
        uint x = min(g.x * 4u + (i & 3u), p.width - 1u);
        uint y = min(g.y * 4u + (i >> 2), p.height - 1u);
        uint v = texels[slice + y * p.width + x];
        px[i] = ivec4(v & 255u, (v >> 8) & 255u, (v >> 16) & 255u, v >> 24);
    }
}

// Principal axis of a point cloud from its covariance (power iteration),
// started from the covariance row of the widest channel. Returns a zero vector
// when every point is the mean.
//
// The encoders' float arithmetic is `precise` throughout: the buffer and image
// forms are separate modules, and the driver must not fuse or reorder their
// operations differently, so that both give the same bytes for the same
// texels.
vec4 principal_axis(mat4 cov)
{
    int k = 0;
    for (int c = 1; c < 4; c++)
        if (cov[c][c] > cov[k][k])
            k = c;
    if (cov[k][k] < 1e-4)
        return vec4(0.0);
    precise vec4 v = cov[k];
    for (int it = 0; it < 8; it++) {
        precise vec4 n = cov * v;
        precise float l = length(n);
        if (l < 1e-12)
            break;
        v = n / l;
    }
    precise float l = length(v);
    return l > 0.0 ? v / l : vec4(0.0);
}
