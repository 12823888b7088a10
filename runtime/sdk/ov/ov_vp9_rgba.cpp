// NV12 to RGBA conversion of the VP9 read-backs: BT.709 limited range with
// the integer formulas below, eight pixels at a time with AVX2.
#include <immintrin.h>
#include <stdint.h>

#include "sdk/ov/ov.h"

namespace {

inline uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void pixel(int y, int u, int v, uint8_t* d)
{
    int yy = 298 * y - 4640;
    u -= 128;
    v -= 128;
    d[0] = clamp8((yy + 459 * v) >> 8);
    d[1] = clamp8((yy - 55 * u - 136 * v) >> 8);
    d[2] = clamp8((yy + 541 * u) >> 8);
    d[3] = 255;
}

// Eight pixels from an even column: luma y[0..7], chroma pairs uv[0..7].
inline void eight(const uint8_t* y, const uint8_t* uv, uint8_t* d)
{
    const __m256i k128 = _mm256_set1_epi32(128), kOff = _mm256_set1_epi32(4640);
    __m256i Y = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)y));
    __m256i C = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)uv)), k128);
    // C holds U0 V0 U1 V1 | U2 V2 U3 V3: each pair serves two pixels.
    __m256i U = _mm256_shuffle_epi32(C, _MM_SHUFFLE(2, 2, 0, 0));
    __m256i V = _mm256_shuffle_epi32(C, _MM_SHUFFLE(3, 3, 1, 1));
    __m256i yy = _mm256_sub_epi32(_mm256_mullo_epi32(Y, _mm256_set1_epi32(298)), kOff);
    __m256i r = _mm256_srai_epi32(_mm256_add_epi32(yy, _mm256_mullo_epi32(V, _mm256_set1_epi32(459))), 8);
    __m256i g = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(yy, _mm256_mullo_epi32(U, _mm256_set1_epi32(55))),
                                                   _mm256_mullo_epi32(V, _mm256_set1_epi32(136))),
                                  8);
    __m256i b = _mm256_srai_epi32(_mm256_add_epi32(yy, _mm256_mullo_epi32(U, _mm256_set1_epi32(541))), 8);
    // Saturating packs clamp to 0..255: per 128-bit half r0-3 g0-3 b0-3 a0-3.
    __m256i rg = _mm256_packs_epi32(r, g);
    __m256i ba = _mm256_packs_epi32(b, _mm256_set1_epi32(255));
    __m256i px = _mm256_packus_epi16(rg, ba);
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    _mm256_storeu_si256((__m256i*)d, _mm256_shuffle_epi8(px, order));
}

}  // namespace

void ov_nv12_row_to_rgba(const uint8_t* luma, const uint8_t* chroma, unsigned x, unsigned n, uint8_t* dst)
{
    unsigned i = 0;
    if (n && (x & 1)) {
        pixel(luma[x], chroma[x - 1], chroma[x], dst);
        i = 1;
    }
    for (; i + 8 <= n; i += 8)
        eight(luma + x + i, chroma + x + i, dst + 4 * i);
    for (; i < n; i++) {
        unsigned c = (x + i) & ~1u;
        pixel(luma[x + i], chroma[c], chroma[c + 1], dst + 4 * i);
    }
}
