// Shared between the layout and the deswizzle files of this folder.
#pragma once

#include "gfx/nvn/tex/nvn_tex.h"

// A description seen through its format and target.
struct TexGeo {
    const nvn_texdesc* d;
    uint32_t bpb, bw, bh;  // format block
    int dims;              // dimensions that levels shrink in
    int layered;
    uint64_t hused;        // height used by the target
    uint64_t z;            // slices (3D) or layers
    uint32_t sx, sy;       // sample factors
};

TexGeo tex_geo(const nvn_texdesc* d);
// A dimension that fits into half the block halves the block.
unsigned tex_shrink(unsigned t, uint64_t unit, uint64_t n);
