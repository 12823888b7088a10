// The push constants every ASTC decoder and BC encoder reads (44 bytes). The
// encoders see the fields as: in_base the region's first decoded texel;
// out_base its first BC block (buffer output) or destination layer (image
// output); width and height in texels; bw BC blocks across, bh BC blocks per
// slice; bx and bslice the destination block row and column (image output).
layout(push_constant) uniform Push {
    uint in_base;
    uint out_base;
    uint width, height;
    uint bw, bh;
    uint bx, bslice;
    uint srgb;
    uint oy, ox;
} p;
