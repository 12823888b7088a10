// SHA-256 (FIPS 180-4) with the x86 SHA instructions where the processor has
// them and a portable block function otherwise.
#include "core/base/host.h"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

namespace {

// Both block functions read this table: the portable one a word at a time, blocks_ni four words
// per load from K[4 * i]. The order and the 32-bit element size matter to both.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31, since a shift by 32 is undefined; the callers pass constants in that range.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// n counts 64-byte blocks, not bytes. With n 0 the state stays as it is.
void blocks_portable(uint32_t h[8], const uint8_t* p, size_t n) {
    for (; n; n--, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
        // Each further word is built from the ones 16, 15, 7 and 2 places back, so the words must
        // be filled in ascending order.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from hh down to a so that each value is read before it is
            // overwritten. t1 and t2 must be computed first, as they use the old values.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// The SHA extensions keep the state as the two vectors ABEF and CDGH; each
// SHA256RNDS2 does two rounds, so one step of four message words is two of them.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_ni(uint32_t h[8], const uint8_t* p, size_t n) {
    // Reverses the bytes within each 32-bit word, the vector form of be32. This function may run
    // only when decide() returned 1, as other processors lack its instructions.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[0]), 0xB1);   // CDAB
    __m128i st1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[4]), 0x1B);   // EFGH
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                                        // ABEF
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                             // CDGH
    for (; n; n--, p += 64) {
        const __m128i save0 = st0, save1 = st1;
        __m128i w[4];
#pragma GCC unroll 16
        // Each pass does four rounds, 16 passes making 64. w is a ring of the last four word
        // groups, and slot i & 3 holds the oldest group until it is replaced.
        for (int i = 0; i < 16; i++) {
            __m128i m;
            if (i < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), bswap);
            } else {
                __m128i t = _mm_sha256msg1_epu32(w[i & 3], w[(i - 3) & 3]);
                // Adds the words seven places back, which straddle two groups. At i = 4 the new
                // words are 16 to 19, and the shift by 4 bytes picks words 9 to 12 out of groups 2
                // and 3.
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i - 1) & 3], w[(i - 2) & 3], 4));
                m = _mm_sha256msg2_epu32(t, w[(i - 1) & 3]);
            }
            w[i & 3] = m;
            __m128i k = _mm_add_epi32(m, _mm_loadu_si128((const __m128i*)&K[4 * i]));
            // The instruction takes its two round inputs from the low half of k, so the second
            // call moves the high half down. The two vectors swap roles after each call, and after
            // two they are back in place.
            st1 = _mm_sha256rnds2_epu32(st1, st0, k);
            st0 = _mm_sha256rnds2_epu32(st0, st1, _mm_shuffle_epi32(k, 0x0E));
        }
        st0 = _mm_add_epi32(st0, save0);
        st1 = _mm_add_epi32(st1, save1);
    }
    // Puts the words back in the order h[0] to h[7], which sha256_final and blocks_portable
    // expect. A message can therefore change block function between updates.
    tmp = _mm_shuffle_epi32(st0, 0x1B);      // FEBA
    st1 = _mm_shuffle_epi32(st1, 0xB1);      // DCHG
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);   // DCBA
    st1 = _mm_alignr_epi8(st1, tmp, 8);      // HGFE
    _mm_storeu_si128((__m128i*)&h[0], st0);
    _mm_storeu_si128((__m128i*)&h[4], st1);
}

int impl = -1;   // -1 undecided, 0 portable, 1 SHA instructions

int decide() {
    // Relaxed access is enough: threads that detect at the same time reach the same answer, and no
    // other data depends on this value.
    int v = __atomic_load_n(&impl, __ATOMIC_RELAXED);
    if (v >= 0) return v;
    unsigned a, b, c, d;
    // Bit 19 is SSE4.1 and bit 9 SSSE3, needed for the blend, byte shuffle and align steps around
    // the SHA instructions. An unsupported CPUID leaf makes the call return 0, which selects the
    // portable path.
    bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)) && (c & (1u << 9));
    bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    v = sse41 && sha ? 1 : 0;
    __atomic_store_n(&impl, v, __ATOMIC_RELAXED);
    return v;
}

inline void blocks(uint32_t h[8], const uint8_t* p, size_t n) {
    if (decide())
        blocks_ni(h, p, n);
    else
        blocks_portable(h, p, n);
}

}  // namespace

int sha256_uses_ni(void) { return decide(); }

void sha256_force_portable(int on) {
    if (on) {
        __atomic_store_n(&impl, 0, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&impl, -1, __ATOMIC_RELAXED);
        decide();
    }
}

void sha256_init(Sha256* s) {
    memcpy(s->h, H0, sizeof H0);
    s->bytes = 0;
    s->used = 0;
}

void sha256_update(Sha256* s, const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    s->bytes += n;
    if (s->used) {
        // Tops up the waiting block first. With 60 bytes waiting and 100 new ones, 4 complete the
        // block, 64 are hashed directly from data and 32 stay in buf.
        size_t take = 64 - s->used;
        if (take > n) take = n;
        memcpy(s->buf + s->used, p, take);
        s->used += (uint32_t)take;
        p += take;
        n -= take;
        if (s->used < 64) return;
        blocks(s->h, s->buf, 1);
        s->used = 0;
    }
    if (n >= 64) {
        // Whole blocks are read in place without a copy; data needs no alignment, as both block
        // functions use unaligned loads.
        blocks(s->h, p, n / 64);
        p += n & ~(size_t)63;
        n &= 63;
    }
    if (n) {
        memcpy(s->buf, p, n);
        s->used = (uint32_t)n;
    }
}

void sha256_final(Sha256* s, uint8_t out[32]) {
    uint64_t bits = s->bytes * 8;
    uint8_t pad[128];
    size_t u = s->used;
    memcpy(pad, s->buf, u);
    pad[u++] = 0x80;
    // The 8 length bytes must fit after the 0x80 marker. With 55 bytes waiting, u is 56 and one
    // block is exactly enough; with 56 waiting, u is 57 and a second block is needed.
    size_t total = u <= 56 ? 64 : 128;
    memset(pad + u, 0, total - 8 - u);
    // Stores the message length in bits, big-endian, in the last 8 bytes.
    for (int i = 0; i < 8; i++) pad[total - 1 - i] = (uint8_t)(bits >> (8 * i));
    blocks(s->h, pad, total / 64);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)(s->h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(s->h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(s->h[i] >> 8);
        out[4 * i + 3] = (uint8_t)s->h[i];
    }
    // h and bytes keep their final values, so sha256_init must run before the context is used for
    // another message.
    s->used = 0;
}

void sha256(const void* data, size_t n, uint8_t out[32]) {
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, data, n);
    sha256_final(&s, out);
}
