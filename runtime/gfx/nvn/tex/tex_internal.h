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

// Linear rows [j0, j1) of a block-linear surface (row j = slice * rows + y),
// against lin + j * pitch; to_linear non-zero reads the surface.
// tex_bl_copy_rows moves whole GOBs with 32-byte moves, a GOB row at a time,
// and is what every copy uses; tex_bl_copy_rows_ref goes row by row through the
// address function and is kept as the reference the first is tested against.
void tex_bl_copy_rows(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows, unsigned th,
                      unsigned td, uint64_t j0, uint64_t j1, int to_linear);
void tex_bl_copy_rows_ref(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows,
                          unsigned th, unsigned td, uint64_t j0, uint64_t j1, int to_linear);
