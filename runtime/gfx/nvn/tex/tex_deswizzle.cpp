// Block-linear addressing and the copies between a texture's storage and
// linear rows. All sizes are 64-bit: a row of a wide texture of a 16-byte
// format does not fit 32 bits, and a wrapped pitch check would let a copy run
// past the caller's buffer.
#include <immintrin.h>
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

// The bytes from `from` (a multiple of 64) to the end of a row whose byte 0
// lies at p in the surface, the next 64 bytes one block further each time.
inline void row_part(uint8_t* p, uint8_t* l, uint64_t from, uint64_t row_bytes, uint64_t blk, int to_linear)
{
    p += from / 64 * blk;
    l += from;
    uint64_t full = (row_bytes - from) / 64, tail = (row_bytes - from) % 64;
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

// One whole GOB against 8 linear rows of 64 bytes. The pieces of rows 2k and
// 2k + 1 lie next to each other (row 2k's at pair[k] + k_piece[i], row
// 2k + 1's 16 bytes on), so one 32-byte load of the surface holds the same
// piece of two rows, and a lane swap with the next piece gives 32 bytes of
// each row.
template <int ToLinear>
inline void gob_move(uint8_t* g, uint8_t* l, uint64_t pitch)
{
    constexpr unsigned pair[4] = {0, 32, 128, 160};
    for (unsigned k = 0; k < 4; k++) {
        uint8_t* s = g + pair[k];
        uint8_t* r0 = l + 2 * k * pitch;
        uint8_t* r1 = r0 + pitch;
        if (ToLinear) {
            __m256i a = _mm256_loadu_si256((const __m256i*)s), b = _mm256_loadu_si256((const __m256i*)(s + 64));
            __m256i c = _mm256_loadu_si256((const __m256i*)(s + 256));
            __m256i e = _mm256_loadu_si256((const __m256i*)(s + 320));
            _mm256_storeu_si256((__m256i*)r0, _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256((__m256i*)(r0 + 32), _mm256_permute2x128_si256(c, e, 0x20));
            _mm256_storeu_si256((__m256i*)r1, _mm256_permute2x128_si256(a, b, 0x31));
            _mm256_storeu_si256((__m256i*)(r1 + 32), _mm256_permute2x128_si256(c, e, 0x31));
        } else {
            __m256i a = _mm256_loadu_si256((const __m256i*)r0), b = _mm256_loadu_si256((const __m256i*)r1);
            __m256i c = _mm256_loadu_si256((const __m256i*)(r0 + 32));
            __m256i e = _mm256_loadu_si256((const __m256i*)(r1 + 32));
            _mm256_storeu_si256((__m256i*)s, _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256((__m256i*)(s + 64), _mm256_permute2x128_si256(a, b, 0x31));
            _mm256_storeu_si256((__m256i*)(s + 256), _mm256_permute2x128_si256(c, e, 0x20));
            _mm256_storeu_si256((__m256i*)(s + 320), _mm256_permute2x128_si256(c, e, 0x31));
        }
    }
}

// How many GOBs ahead along a GOB row the surface side is prefetched.
constexpr uint64_t k_ahead = 2;

// One GOB row, columns [0, full), read into linear rows that all start 16
// bytes past a 32-byte boundary (where an upload region after an odd-sized one
// starts). Each aligned 32 bytes of such a row holds pieces 1 and 2 of one
// GOB column, or piece 3 of one column and piece 0 of the next, so piece 3 of
// every row pair is carried to the next column and no store splits a line.
inline void gob_row_to_linear_mid(const uint8_t* g, uint8_t* l, uint64_t pitch, uint64_t full, uint64_t blk,
                                  uint64_t ahead)
{
    constexpr unsigned pair[4] = {0, 32, 128, 160};
    __m256i carry[4];
    if (ahead)
        for (unsigned q = 0; q < 512; q += 64)
            __builtin_prefetch(g + k_ahead * blk + q, 0, 3);
    for (unsigned k = 0; k < 4; k++) {
        const uint8_t* s = g + pair[k];
        uint8_t* r0 = l + 2 * k * pitch;
        uint8_t* r1 = r0 + pitch;
        __m256i a = _mm256_loadu_si256((const __m256i*)s), b = _mm256_loadu_si256((const __m256i*)(s + 64));
        __m256i c = _mm256_loadu_si256((const __m256i*)(s + 256));
        carry[k] = _mm256_loadu_si256((const __m256i*)(s + 320));
        _mm_storeu_si128((__m128i*)r0, _mm256_castsi256_si128(a));
        _mm_storeu_si128((__m128i*)r1, _mm256_extracti128_si256(a, 1));
        _mm256_storeu_si256((__m256i*)(r0 + 16), _mm256_permute2x128_si256(b, c, 0x20));
        _mm256_storeu_si256((__m256i*)(r1 + 16), _mm256_permute2x128_si256(b, c, 0x31));
    }
    for (uint64_t col = 1; col < full; col++) {
        g += blk;
        l += 64;
        if (col < ahead) {
            const uint8_t* f = g + k_ahead * blk;
            for (unsigned q = 0; q < 512; q += 64)
                __builtin_prefetch(f + q, 0, 3);
        }
        for (unsigned k = 0; k < 4; k++) {
            const uint8_t* s = g + pair[k];
            uint8_t* r0 = l + 2 * k * pitch;
            uint8_t* r1 = r0 + pitch;
            __m256i a = _mm256_loadu_si256((const __m256i*)s), b = _mm256_loadu_si256((const __m256i*)(s + 64));
            __m256i c = _mm256_loadu_si256((const __m256i*)(s + 256));
            __m256i e = _mm256_loadu_si256((const __m256i*)(s + 320));
            _mm256_storeu_si256((__m256i*)(r0 - 16), _mm256_permute2x128_si256(carry[k], a, 0x20));
            _mm256_storeu_si256((__m256i*)(r1 - 16), _mm256_permute2x128_si256(carry[k], a, 0x31));
            _mm256_storeu_si256((__m256i*)(r0 + 16), _mm256_permute2x128_si256(b, c, 0x20));
            _mm256_storeu_si256((__m256i*)(r1 + 16), _mm256_permute2x128_si256(b, c, 0x31));
            carry[k] = e;
        }
    }
    l += 64;
    for (unsigned k = 0; k < 4; k++) {
        uint8_t* r0 = l + 2 * k * pitch;
        _mm_storeu_si128((__m128i*)(r0 - 16), _mm256_castsi256_si128(carry[k]));
        _mm_storeu_si128((__m128i*)(r0 + pitch - 16), _mm256_extracti128_si256(carry[k], 1));
    }
}

// Whole GOB rows [g0, g1) of slice z, one GOB row at a time, left to right.
// Only the GOB columns that are whole; the caller moves the rest of each row.
//
// The order is chosen for the linear side: a GOB row is 8 linear rows, so the
// linear buffer is walked as 8 ascending streams, which the hardware
// prefetches, and at most 8 of its lines are in flight at once (with a pitch
// of a power of two they all share one L1 set; taking a block's GOBs
// downwards instead, 8 << th lines of one set are in flight and the stores
// wait on misses). The surface side then jumps one block per GOB, which no
// hardware prefetcher follows, so the GOB k_ahead columns on is prefetched by
// hand.
template <int ToLinear>
void gobs_by_row(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows, unsigned th,
                 unsigned td, uint32_t z, uint64_t g0, uint64_t g1)
{
    const uint64_t gx = ceil_div(row_bytes, 64), full = row_bytes / 64;
    const uint64_t by = ceil_div(rows, 8ull << th), blk = 512ull << (th + td);
    const uint64_t mask = (1ull << th) - 1;
    const uint64_t ahead = full > k_ahead ? full - k_ahead : 0;
    uint8_t* slab = bl + (uint64_t)(z >> td) * by * gx * blk + ((uint64_t)(z & ((1u << td) - 1)) << th) * 512;
    uint8_t* lz = lin + (uint64_t)z * rows * pitch;
    const bool mid = ToLinear && full && pitch % 32 == 0 && ((uintptr_t)lz & 31) == 16;
    for (uint64_t k = g0; k < g1; k++) {
        uint8_t* g = slab + (k >> th) * gx * blk + (k & mask) * 512;
        uint8_t* l = lz + k * 8 * pitch;
        if (mid) {
            gob_row_to_linear_mid(g, l, pitch, full, blk, ahead);
            continue;
        }
        uint64_t c = 0;
        for (; c < ahead; c++, g += blk, l += 64) {
            const uint8_t* f = g + k_ahead * blk;
            for (unsigned q = 0; q < 512; q += 64)
                __builtin_prefetch(f + q, ToLinear ? 0 : 1, 3);
            gob_move<ToLinear>(g, l, pitch);
        }
        for (; c < full; c++, g += blk, l += 64)
            gob_move<ToLinear>(g, l, pitch);
    }
}

}  // namespace

void tex_bl_copy_rows_ref(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows,
                          unsigned th, unsigned td, uint64_t j0, uint64_t j1, int to_linear)
{
    const uint64_t blk = 512ull << (th + td);
    for (uint64_t j = j0; j < j1; j++) {
        uint32_t y = (uint32_t)(j % rows), z = (uint32_t)(j / rows);
        uint8_t* p = bl + nvn_bl_offset(0, y, z, row_bytes, rows, th, td);
        row_part(p, lin + j * pitch, 0, row_bytes, blk, to_linear);
    }
}

void tex_bl_copy_rows(uint8_t* bl, uint8_t* lin, uint64_t pitch, uint64_t row_bytes, uint32_t rows, unsigned th,
                      unsigned td, uint64_t j0, uint64_t j1, int to_linear)
{
    if (j0 >= j1)
        return;
    const uint64_t blk = 512ull << (th + td), whole = row_bytes / 64 * 64;
    for (uint64_t z = j0 / rows; z * rows < j1; z++) {
        uint64_t ya = j0 > z * rows ? j0 - z * rows : 0;
        uint64_t yb = j1 - z * rows < rows ? j1 - z * rows : rows;
        uint64_t g0 = ceil_div(ya, 8), g1 = yb / 8;
        if (g0 >= g1 || whole == 0) {
            tex_bl_copy_rows_ref(bl, lin, pitch, row_bytes, rows, th, td, z * rows + ya, z * rows + yb, to_linear);
            continue;
        }
        // Rows above and below the whole GOB rows go one by one.
        tex_bl_copy_rows_ref(bl, lin, pitch, row_bytes, rows, th, td, z * rows + ya, z * rows + g0 * 8, to_linear);
        tex_bl_copy_rows_ref(bl, lin, pitch, row_bytes, rows, th, td, z * rows + g1 * 8, z * rows + yb, to_linear);
        if (to_linear)
            gobs_by_row<1>(bl, lin, pitch, row_bytes, rows, th, td, (uint32_t)z, g0, g1);
        else
            gobs_by_row<0>(bl, lin, pitch, row_bytes, rows, th, td, (uint32_t)z, g0, g1);
        if (whole < row_bytes)
            for (uint64_t y = g0 * 8; y < g1 * 8; y++) {
                uint8_t* p = bl + nvn_bl_offset(0, (uint32_t)y, (uint32_t)z, row_bytes, rows, th, td);
                row_part(p, lin + (z * rows + y) * pitch, whole, row_bytes, blk, to_linear);
            }
    }
}

namespace {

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
    tex_bl_copy_rows(storage + base, lin, pitch, rb, rows, th, td, 0, (uint64_t)rows * slices, to_linear);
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
    tex_bl_copy_rows(bl, lin, pitch, row_bytes, rows, th, td, 0, (uint64_t)rows * slices, to_linear);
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
    tex_bl_copy_rows(const_cast<uint8_t*>(src_storage) + base, dst_linear, dst_pitch, rb, rows, th, td, r0, r1, 1);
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
        if (row > stride || wb > row || x > row - wb || (uint64_t)y + h > nrows)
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
    if (wb > rb || x > rb - wb || (uint64_t)y + h > nrows || z >= slices)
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
