// Block-linear addressing and the copies between a texture's storage and
// linear rows. All sizes are 64-bit: a row of a wide texture of a 16-byte
// format does not fit 32 bits, and a wrapped pitch check would let a copy run
// past the caller's buffer.
#include <string.h>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/nvn/tex/tex_internal.h"

std::atomic<uint64_t> nvn_texels_box_bl{0};

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The four 16-byte pieces of a GOB row lie at these offsets from its start.
constexpr uint32_t k_piece[4] = {0, 64, 256, 320};

inline void mv16(uint8_t* bl, uint8_t* lin, int to_linear)
{
    if (to_linear)
        memcpy(lin, bl, 16);
    else
        memcpy(bl, lin, 16);
}

inline void mvn(uint8_t* bl, uint8_t* lin, size_t n, int to_linear)
{
    if (to_linear)
        memcpy(lin, bl, n);
    else
        memcpy(bl, lin, n);
}

// Linear rows [j0, j1) of a surface; row j lies at lin + (j - lin_first) * pitch.
void bl_copy_rows(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows, unsigned th,
                  unsigned td, uint64_t j0, uint64_t j1, int to_linear)
{
    const uint64_t blk = 512ull << (th + td);
    const uint64_t full = row_bytes / 64, tail = row_bytes % 64;
    for (uint64_t j = j0; j < j1; j++) {
        uint32_t y = (uint32_t)(j % rows), z = (uint32_t)(j / rows);
        uint8_t* p = bl + nvn_bl_offset(0, y, z, row_bytes, rows, th, td);
        uint8_t* l = lin + j * pitch;
        for (uint64_t c = 0; c < full; c++, p += blk, l += 64) {
            mv16(p, l, to_linear);
            mv16(p + 64, l + 16, to_linear);
            mv16(p + 256, l + 32, to_linear);
            mv16(p + 320, l + 48, to_linear);
        }
        for (uint64_t i = 0; i < tail; i += 16) {
            uint64_t n = tail - i < 16 ? tail - i : 16;
            mvn(p + k_piece[i / 16], l + i, n, to_linear);
        }
    }
}

// Pitch textures: only level 0 of layer 0 of a 1D, 2D or rectangle target.
int pitch_geom(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint64_t* row, uint64_t* nrows,
               uint64_t* stride)
{
    if (level || layer || d->samples > 1)
        return -1;
    if (d->target != 0 && d->target != 1 && d->target != 7)
        return -1;
    int bw, bh;
    uint64_t bpb = (uint64_t)nvn_fmt_bpb(d->format, &bw, &bh);
    if (!bpb)
        return -1;
    *row = ceil_div(d->width, (uint64_t)bw) * bpb;
    *nrows = d->target == 0 ? 1 : ceil_div(d->height, (uint64_t)bh);
    *stride = nvn_tex_linear_stride(d);
    return 0;
}

int move_level(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint8_t* storage, uint8_t* lin,
               uint64_t pitch, int to_linear)
{
    if (nvn_tex_is_linear(d)) {
        uint64_t row, nrows, stride;
        if (pitch_geom(d, level, layer, &row, &nrows, &stride) < 0 || pitch < row || row > stride)
            return -1;
        for (uint64_t y = 0; y < nrows; y++)
            mvn(storage + y * stride, lin + y * pitch, row, to_linear);
        return 0;
    }
    uint64_t rb, base;
    uint32_t rows, slices, bpb;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, level, layer, &rb, &rows, &slices, &base, &th, &td, &bpb) < 0 || pitch < rb)
        return -1;
    bl_copy_rows(storage + base, lin, pitch, rb, rows, th, td, 0, (uint64_t)rows * slices, to_linear);
    return 0;
}

}  // namespace

int nvn_deswizzle_geom(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint64_t* row_bytes,
                       uint32_t* rows, uint32_t* slices, uint64_t* base, unsigned* th, unsigned* td,
                       uint32_t* bpb)
{
    if (d->target == 5 || d->target == 6 || d->target == 10 || nvn_tex_is_linear(d) || d->samples > 1)
        return -1;
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    if (!L.bpb || level >= (d->levels ? d->levels : 1) || layer >= L.layers)
        return -1;
    int bw, bh;
    nvn_fmt_bpb(d->format, &bw, &bh);
    uint64_t w = level < 32 ? d->width >> level : 0, h = level < 32 ? d->height >> level : 0;
    *row_bytes = ceil_div(w ? w : 1, (uint64_t)bw) * L.bpb;
    *rows = (d->target == 0 || d->target == 3) ? 1 : (uint32_t)ceil_div(h ? h : 1, (uint64_t)bh);
    uint32_t dep = d->depth ? d->depth : 1;
    uint32_t s = level < 32 ? dep >> level : 0;
    *slices = d->target == 2 ? (s ? s : 1) : 1;
    *base = (uint64_t)layer * L.layer_size + nvn_tex_level_offset(d, level);
    nvn_tex_level_tiles(d, level, th, td);
    *bpb = L.bpb;
    return 0;
}

uint64_t nvn_bl_offset(uint64_t x, uint32_t y, uint32_t z, uint64_t row_bytes, uint32_t rows, unsigned th,
                       unsigned td)
{
    uint64_t gx = ceil_div(row_bytes, 64);
    uint64_t by = ceil_div(rows, 8ull << th);
    uint64_t block = (((uint64_t)(z >> td)) * by + (y >> (th + 3))) * gx + (x >> 6);
    uint64_t gob = ((uint64_t)(z & ((1u << td) - 1)) << th) + ((y >> 3) & ((1u << th) - 1));
    uint64_t in = (x & 15) | (uint64_t)(y & 3) << 4 | (x & 16) << 2 | (uint64_t)(y & 4) << 5 | (x & 32) << 3;
    return block * (512ull << (th + td)) + gob * 512 + in;
}

void tex_bl_copy(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows, uint32_t slices,
                 unsigned th, unsigned td, int to_linear)
{
    bl_copy_rows(bl, lin, pitch, row_bytes, rows, th, td, 0, (uint64_t)rows * slices, to_linear);
}

int nvn_deswizzle_rows(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src_storage,
                       uint8_t* dst_linear, uint64_t dst_pitch, uint64_t r0, uint64_t r1, uint64_t* n_rows)
{
    if (nvn_tex_is_linear(d))
        return -1;
    uint64_t rb, base;
    uint32_t rows, slices, bpb;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, level, layer, &rb, &rows, &slices, &base, &th, &td, &bpb) < 0 || dst_pitch < rb)
        return -1;
    uint64_t total = (uint64_t)rows * slices;
    if (n_rows)
        *n_rows = total;
    if (r1 > total)
        r1 = total;
    if (r0 >= r1)
        return 0;
    bl_copy_rows(const_cast<uint8_t*>(src_storage) + base, dst_linear, dst_pitch, rb, rows, th, td, r0, r1, 1);
    return 0;
}

int nvn_deswizzle(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src, uint8_t* dst,
                  uint64_t dst_pitch)
{
    return move_level(d, level, layer, const_cast<uint8_t*>(src), dst, dst_pitch, 1);
}

int nvn_swizzle(const nvn_texdesc* d, uint32_t level, uint32_t layer, const uint8_t* src, uint64_t src_pitch,
                uint8_t* dst)
{
    return move_level(d, level, layer, dst, const_cast<uint8_t*>(src), src_pitch, 0);
}

int nvn_texels_box(const nvn_texdesc* d, uint32_t level, uint32_t layer, uint64_t x, uint32_t y, uint32_t z,
                   uint64_t wb, uint32_t h, uint8_t* storage, uint8_t* rows, uint64_t pitch, int to_linear)
{
    if (nvn_tex_is_linear(d)) {
        uint64_t row, nrows, stride;
        if (z || pitch_geom(d, level, layer, &row, &nrows, &stride) < 0)
            return -1;
        if (row > stride || x + wb > row || (uint64_t)y + h > nrows)
            return -1;
        for (uint32_t r = 0; r < h; r++)
            mvn(storage + x + ((uint64_t)y + r) * stride, rows + (uint64_t)r * pitch, wb, to_linear);
        return 0;
    }
    uint64_t rb, base;
    uint32_t nrows, slices, bpb;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, level, layer, &rb, &nrows, &slices, &base, &th, &td, &bpb) < 0)
        return -1;
    if (x + wb > rb || (uint64_t)y + h > nrows || z >= slices)
        return -1;
    nvn_texels_box_bl.fetch_add(wb * h, std::memory_order_relaxed);
    for (uint32_t r = 0; r < h; r++) {
        for (uint64_t i = 0; i < wb;) {
            uint64_t xb = x + i;
            uint64_t n = 16 - (xb & 15);
            if (n > wb - i)
                n = wb - i;
            mvn(storage + base + nvn_bl_offset(xb, y + r, z, rb, nrows, th, td), rows + (uint64_t)r * pitch + i,
                n, to_linear);
            i += n;
        }
    }
    return 0;
}
