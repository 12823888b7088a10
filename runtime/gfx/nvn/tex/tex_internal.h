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

// ---- texture worker pool and ASTC decoder (tex_par, tex_astc) -------------------

// Workers the pool starts on a machine with `cpus` processors: none below 4,
// else min(cpus, 10) - 3.
int tex_par_workers_for(uint32_t cpus);

// An ASTC block as a 128-bit little-endian number (bit 0 = bit 0 of byte 0).
struct Bits128 {
    uint64_t lo, hi;
};
// A block mode: weight grid, dual plane, weight level and weight bit count.
struct BlockMode {
    int wx, wy, dual, quant, wbits;
};
// The partition selector of one block: squared and shifted seeds, hash
// offsets, partition count.
struct PartSel {
    int s[8];
    uint32_t r[4];
    int count;
};

// A whole-image decode: bx blocks across, by block rows, `chunk` block rows
// per work item of the row-parallel decode.
struct AstcJob {
    const uint8_t* blocks;
    uint8_t* out;
    uint32_t width, height;
    int bw, bh;
    uint32_t bx, by, chunk;
    int srgb;
};
// Fills j; false for a refused footprint or a size whose block count overflows.
bool astc_job_init(AstcJob* j, const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                   uint8_t* out);
// Decodes block rows [by0, by1) of j into its output.
void astc_decode_rows(const AstcJob* j, uint32_t by0, uint32_t by1);
// Work items of the row-parallel decode of j on t threads (0: decoded on the
// caller in one piece); sets j->chunk.
uint32_t astc_mt_items(AstcJob* j, int t);
