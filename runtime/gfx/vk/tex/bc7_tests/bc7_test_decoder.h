// A decoder of BC7's single-subset modes (4, 5 and 6), written from the
// format's description for the tests of the CPU encoder and of the texture
// store's encoder: independent of the encoder's own tables. Header only.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <utility>

namespace bc7_test {

// Reads fields from the lowest bit of the first byte upwards, and pos carries on from call to
// call, so the order of the get calls is the block layout.
struct Reader {
    const uint8_t* b;
    int pos = 0;
    uint32_t get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v |= (uint32_t)((b[pos >> 3] >> (pos & 7)) & 1) << i;
        return v;
    }
};

inline int expand(int v, int n)
{
    // Repeats the top bits in the vacated low ones: 6-bit 33 becomes 132 | 2 = 134, and an 8-bit
    // value is unchanged.
    v <<= 8 - n;
    return v | (v >> n);
}

inline int interp(int a, int b, int bits, int i)
{
    static const int w2[] = {0, 21, 43, 64}, w3[] = {0, 9, 18, 27, 37, 46, 55, 64},
                     w4[] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    int w = bits == 2 ? w2[i] : bits == 3 ? w3[i] : w4[i];
    // Adding 32 rounds to nearest: 2-bit index 1 between 0 and 255 gives (21 * 255 + 32) >> 6 =
    // 84.
    return ((64 - w) * a + w * b + 32) >> 6;
}

// Decodes a block of mode 4, 5 or 6 into 16 RGBA8 texels; false for other
// modes.
inline bool decode_single(const uint8_t* blk, uint8_t* out)
{
    int mode = 0;
    // The mode is the number of zero bits below the first set one. A zero first byte ends at 8 and
    // is rejected with out untouched.
    while (mode < 8 && !((blk[0] >> mode) & 1))
        mode++;
    if (mode < 4 || mode > 6)
        return false;
    Reader r{blk};
    r.get(mode + 1);
    int rot = 0, isb = 0, cb, ab;
    if (mode == 6) {
        cb = ab = 7;
    } else {
        rot = (int)r.get(2);
        if (mode == 4)
            isb = (int)r.get(1);
        cb = mode == 4 ? 5 : 7;
        ab = mode == 4 ? 6 : 8;
    }
    int e[2][4];
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            e[k][c] = (int)r.get(cb);
    for (int k = 0; k < 2; k++)
        e[k][3] = (int)r.get(ab);
    if (mode == 6) {
        for (int k = 0; k < 2; k++) {
            int p = (int)r.get(1);
            for (int c = 0; c < 4; c++)
                e[k][c] = (e[k][c] << 1) | p;
        }
        // The p-bit became the lowest bit, so the values are 8 bits wide and expand leaves them as
        // they are.
        cb = ab = 8;
    }
    for (int k = 0; k < 2; k++) {
        for (int c = 0; c < 3; c++)
            e[k][c] = expand(e[k][c], cb);
        e[k][3] = expand(e[k][3], ab);
    }
    int ib = mode == 6 ? 4 : 2, ib2 = mode == 4 ? 3 : mode == 5 ? 2 : 0;
    int i1[16], i2[16];
    // Texel 0 is the anchor: its index is stored without the top bit, which is 0.
    for (int i = 0; i < 16; i++)
        i1[i] = (int)r.get(ib - (i == 0));
    for (int i = 0; i < 16 && ib2; i++)
        i2[i] = (int)r.get(ib2 - (i == 0));
    EXPECT_EQ(r.pos, 128);
    for (int i = 0; i < 16; i++) {
        int c_bits = ib, c_idx = i1[i], a_bits = ib, a_idx = i1[i];
        if (ib2) {
            a_bits = ib2;
            a_idx = i2[i];
            // With the selection bit set, colour takes the 3-bit indices and alpha the 2-bit ones.
            if (isb) {
                std::swap(c_bits, a_bits);
                std::swap(c_idx, a_idx);
            }
        }
        uint8_t* t = out + i * 4;
        for (int c = 0; c < 3; c++)
            t[c] = (uint8_t)interp(e[0][c], e[1][c], c_bits, c_idx);
        t[3] = (uint8_t)interp(e[0][3], e[1][3], a_bits, a_idx);
        // Undoes the rotation after interpolation, as the endpoints are stored with the channels
        // swapped.
        if (rot)
            std::swap(t[3], t[rot - 1]);
    }
    return true;
}

}  // namespace bc7_test
