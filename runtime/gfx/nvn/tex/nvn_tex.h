// NVN texture layouts: the storage size, alignment, mip offsets and tile
// shapes the NVN layer reports to the game, and the moves of texels between a
// texture's storage (block-linear or pitch-linear) and plain linear rows.
//
// Everything here is a pure function of a description and the caller's
// buffers: no allocation, no lock, callable from any thread at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The texture description shared by the texture builder, tex_t and the layout
// code. The packed word holds the packaged block shape and the swizzle.
struct nvn_texdesc {
    int target;            // NVN target; 10 buffer, 2 3D
    int format;            // NVN format number
    int flags;             // 0x20 sparse, 0x10 / 0x40 pitch-linear, 0x200 minimal layout
    int samples;
    uint32_t width, height, depth, levels, stride;
    uint32_t pkg_block_h : 8;  // packaged layout's first byte + 1; 0 = none
    uint32_t swizzle_r : 3;
    uint32_t swizzle_g : 3;
    uint32_t swizzle_b : 3;
    uint32_t swizzle_a : 3;
    uint32_t swizzle_pad : 12;
};
static_assert(sizeof(nvn_texdesc) == 40, "nvn_texdesc is ten 32-bit words");

// The computed layout of a whole texture. A size that does not fit 64 bits is
// UINT64_MAX (size, layer_size and mip offsets saturate), so that no storage
// check accepts it.
struct nvn_texlayout {
    uint64_t size;        // bytes of all layers and levels
    uint64_t layer_size;  // bytes from one layer to the next
    uint32_t align;       // storage alignment
    uint32_t layers;      // array layers or cube faces; 1 when not layered
    uint32_t bpb;         // bytes per format block; 0 = unknown format
    unsigned tileH, tileD;  // log2 GOBs of level 0's block height and depth
};
static_assert(sizeof(nvn_texlayout) == 40);
static_assert(offsetof(nvn_texlayout, align) == 16 && offsetof(nvn_texlayout, tileD) == 32);

// The packed word of the identity swizzle (r 2, g 3, b 4, a 5) without a
// packaged block shape.
constexpr uint32_t NVN_TEX_PACKED_DEFAULT = 0xb1a00;

// Bytes per block of an NVN format (0 = unknown) and, when the pointers are
// given, its block width and height (1 x 1 for unknown formats).
int nvn_fmt_bpb(int format, int* bw, int* bh);
// 1 when the description is pitch-linear (flags 0x10 or 0x40).
inline int nvn_tex_is_linear(const nvn_texdesc* d) { return (d->flags & 0x50) != 0; }
// Row stride of a pitch texture: the stride, or the row rounded up to 32 bytes
// (128 with flag 0x40) when the stride is 0.
uint64_t nvn_tex_linear_stride(const nvn_texdesc* d);
// Fills o for d.
void nvn_tex_layout(const nvn_texdesc* d, nvn_texlayout* o);
// Byte offset of mip level `level` inside one layer; 0 for unknown formats,
// buffer and pitch textures, and level 0.
uint64_t nvn_tex_level_offset(const nvn_texdesc* d, uint32_t level);
// Block height and depth (log2 GOBs) that level `level` uses.
void nvn_tex_level_tiles(const nvn_texdesc* d, uint32_t level, unsigned* tileH, unsigned* tileD);
// The switch behind flag 0x200 (QELT_MINIMAL_LAYOUT, on unless exactly "0"),
// read once. Tests may force it: -1 reads the setting again on next use.
void nvn_tex_minimal_layout_reset(int value);

// ---- block-linear addressing and copies (tex_deswizzle) ----------------------
// Geometry of one level of one layer; -1 when it cannot be addressed as
// block-linear (multisample, buffer or pitch texture, unknown format, level or
// layer beyond the texture).
int nvn_deswizzle_geom(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint64_t* row_bytes,
                       uint32_t* rows, uint32_t* slices, uint64_t* base, unsigned* th, unsigned* td,
                       uint32_t* bpb);
// Byte offset of byte x of row y of slice z of a block-linear surface.
uint64_t nvn_bl_offset(uint64_t x, uint32_t y, uint32_t z, uint64_t row_bytes, uint32_t rows,
                       unsigned th, unsigned td);
// Every row of every slice between a block-linear surface and linear rows
// `pitch` bytes apart; to_linear non-zero reads the surface.
void tex_bl_copy(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows,
                 uint32_t slices, unsigned th, unsigned td, int to_linear);
// Rows [r0, r1) of one level of one layer (rows counted over all slices) from
// storage to dst_linear + j * dst_pitch; the row total goes to n_rows.
int nvn_deswizzle_rows(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src_storage,
                       uint8_t* dst_linear, uint64_t dst_pitch, uint64_t r0, uint64_t r1, uint64_t* n_rows);
// One whole level of one layer from storage to linear rows, and back.
int nvn_deswizzle(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src, uint8_t* dst,
                  uint64_t dst_pitch);
int nvn_swizzle(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src, uint64_t src_pitch,
                uint8_t* dst);
// A box of h rows of wb bytes from byte x of row y of slice z, between the
// storage and linear rows `pitch` bytes apart.
int nvn_texels_box(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint64_t x, uint32_t y, uint32_t z,
                   uint64_t wb, uint32_t h, uint8_t* storage, uint8_t* rows, uint64_t pitch, int to_linear);
// Bytes moved by block-linear box copies; the replay's frame log reads and clears it.
extern std::atomic<uint64_t> nvn_texels_box_bl;
