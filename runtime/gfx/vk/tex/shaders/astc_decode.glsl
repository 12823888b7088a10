// The ASTC decoder of both output forms: 2D LDR blocks into RGBA8, byte for
// byte as the CPU decoder (gfx/nvn/tex/tex_astc.cpp) decodes them: the same
// unquantisation tables (binding 2), magenta for illegal blocks and for
// partitions of HDR endpoint modes, the upper byte of void-extent colours,
// and the upper 8 bits of the 16-bit interpolation for sRGB and linear alike.
//
// A work group of 64 invocations decodes g = 64 / (bw x bh) blocks side by
// side (one for footprints over 64 texels): first one invocation per block
// reads the block into shared memory (endpoints, weight grid, partition
// seeds), then every invocation makes one texel (or several, for the big
// footprints). Dispatch: (ceil(bx / g), block rows, slices). The including
// file defines put(), which writes a texel of the region.

layout(local_size_x = 64) in;

#include "bc_push.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Blocks { uvec4 b[]; } src;
// 12 byte offsets of the weight tables, 16 of the colour tables (levels 4 to
// 19), then the tables' bytes.
layout(std430, set = 0, binding = 2) readonly buffer Tables { uint w[]; } tab;

void put(uint x, uint y, uint z, uint rgba);

const uint MAGENTA = 0xFFFF00FFu;   // bytes ff 00 ff ff
const int QUANT_6 = 4;
const int QUANT_256 = 20;

// Levels 0..20: 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96,
// 128, 160, 192, 256 values.
const int k_bits[21] = int[21](1, 0, 2, 0, 1, 3, 1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 8);
const int k_trits[21] = int[21](0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0);
const int k_quints[21] = int[21](0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0);

// What the reading invocation leaves for the texels of each block.
shared uint s_kind[4];        // 0 illegal, 1 void extent, 2 weighted
shared uint s_void[4];        // void extent: the packed colour
shared uint s_info[4];        // wx | wy << 4 | dual << 8 | ccs << 9 | parts << 12
shared int s_base[4][16];     // per partition and component: 64 e0 + 32
shared int s_diff[4][16];     // and e1 - e0 (16-bit endpoints)
shared int s_seed[4][8];      // partition seeds, squared and shifted
shared uint s_r[4][4];        // partition hash offsets
shared uint s_w[4][2][80];    // unquantised weight grid per plane, zeros after it

int ise_bits(int level, int n)
{
    int b = n * k_bits[level];
    if (k_trits[level] != 0)
        b += (8 * n + 4) / 5;
    if (k_quints[level] != 0)
        b += (7 * n + 2) / 3;
    return b;
}

// n bits (0..32) of the 128-bit block from bit pos; bits past 127 read 0.
uint bits_at(uvec4 v, int pos, int n)
{
    if (n <= 0 || pos >= 128)
        return 0u;
    int wi = pos >> 5, sh = pos & 31;
    uint r = v[wi] >> sh;
    if (sh != 0 && wi < 3)
        r |= v[wi + 1] << (32 - sh);
    return n >= 32 ? r : r & ((1u << n) - 1u);
}

// Bits of a sequence of len bits starting at bit start; past its end they read 0.
uint seq_bits(uvec4 v, int start, int len, int pos, int n)
{
    if (pos >= len)
        return 0u;
    return bits_at(v, start + pos, min(n, len - pos));
}

int trit_of(uint T, int k)
{
    int C, t0, t1, t2, t3, t4;
    if (((T >> 2) & 7u) == 7u) {
        C = int((((T >> 5) & 7u) << 2) | (T & 3u));
        t4 = 2;
        t3 = 2;
    } else {
        C = int(T & 31u);
        if (((T >> 5) & 3u) == 3u) {
            t4 = 2;
            t3 = int((T >> 7) & 1u);
        } else {
            t4 = int((T >> 7) & 1u);
            t3 = int((T >> 5) & 3u);
        }
    }
    if ((C & 3) == 3) {
        t2 = 2;
        t1 = (C >> 4) & 1;
        t0 = (((C >> 3) & 1) << 1) | (((C >> 2) & 1) & (((C >> 3) & 1) ^ 1));
    } else if (((C >> 2) & 3) == 3) {
        t2 = 2;
        t1 = 2;
        t0 = C & 3;
    } else {
        t2 = (C >> 4) & 1;
        t1 = (C >> 2) & 3;
        t0 = (((C >> 1) & 1) << 1) | ((C & 1) & (((C >> 1) & 1) ^ 1));
    }
    return k == 0 ? t0 : k == 1 ? t1 : k == 2 ? t2 : k == 3 ? t3 : t4;
}

int quint_of(uint Q, int k)
{
    int q0, q1, q2;
    int b0 = int(Q & 1u), b3 = int((Q >> 3) & 1u), b4 = int((Q >> 4) & 1u);
    if (((Q >> 1) & 3u) == 3u && ((Q >> 5) & 3u) == 0u) {
        q2 = (b0 << 2) | ((b4 & (b0 ^ 1)) << 1) | (b3 & (b0 ^ 1));
        q1 = 4;
        q0 = 4;
    } else {
        int C;
        if (((Q >> 1) & 3u) == 3u) {
            q2 = 4;
            C = int((((Q >> 3) & 3u) << 3) | ((~(Q >> 5) & 3u) << 1) | (Q & 1u));
        } else {
            q2 = int((Q >> 5) & 3u);
            C = int(Q & 31u);
        }
        if ((C & 7) == 5) {
            q1 = 4;
            q0 = (C >> 3) & 3;
        } else {
            q1 = (C >> 3) & 3;
            q0 = C & 7;
        }
    }
    return k == 0 ? q0 : k == 1 ? q1 : q2;
}

// Value i of an integer sequence of `level` in len bits from bit start.
uint ise_value(uvec4 v, int start, int len, int level, int i)
{
    int b = k_bits[level];
    if (k_trits[level] != 0) {
        int g = i / 5, k = i - g * 5, at = g * (5 * b + 8);
        uint T = seq_bits(v, start, len, at + b, 2) | seq_bits(v, start, len, at + 2 * b + 2, 2) << 2 |
                 seq_bits(v, start, len, at + 3 * b + 4, 1) << 4 | seq_bits(v, start, len, at + 4 * b + 5, 2) << 5 |
                 seq_bits(v, start, len, at + 5 * b + 7, 1) << 7;
        int m = k == 0 ? 0 : k == 1 ? b + 2 : k == 2 ? 2 * b + 4 : k == 3 ? 3 * b + 5 : 4 * b + 7;
        return uint(trit_of(T, k)) << b | seq_bits(v, start, len, at + m, b);
    }
    if (k_quints[level] != 0) {
        int g = i / 3, k = i - g * 3, at = g * (3 * b + 7);
        uint Q = seq_bits(v, start, len, at + b, 3) | seq_bits(v, start, len, at + 2 * b + 3, 2) << 3 |
                 seq_bits(v, start, len, at + 3 * b + 5, 2) << 5;
        int m = k == 0 ? 0 : k == 1 ? b + 3 : 2 * b + 5;
        return uint(quint_of(Q, k)) << b | seq_bits(v, start, len, at + m, b);
    }
    return seq_bits(v, start, len, i * b, b);
}

uint tab_byte(uint off) { return (tab.w[off >> 2] >> ((off & 3u) * 8u)) & 0xFFu; }

// The block-mode table: 0 for reserved modes, else wx | wy << 4 | dual << 8 |
// quant << 9 | wbits << 16.
uint block_mode(uint mode)
{
    int H = int((mode >> 9) & 1u), D = int((mode >> 10) & 1u), R, wx, wy;
    int A = int((mode >> 5) & 3u), B = int((mode >> 7) & 3u);
    int b4 = int((mode >> 4) & 1u), b7 = int((mode >> 7) & 1u);
    if ((mode & 3u) != 0u) {
        R = (int(mode & 3u) << 1) | b4;
        uint sel = (mode >> 2) & 3u;
        if (sel == 0u) {
            wx = B + 4;
            wy = A + 2;
        } else if (sel == 1u) {
            wx = B + 8;
            wy = A + 2;
        } else if (sel == 2u) {
            wx = A + 2;
            wy = B + 8;
        } else if (((mode >> 8) & 1u) != 0u) {
            wx = b7 + 2;
            wy = A + 2;
        } else {
            wx = A + 2;
            wy = b7 + 6;
        }
    } else {
        R = (int((mode >> 2) & 3u) << 1) | b4;
        if ((mode & 15u) == 0u)
            return 0u;
        uint sel = (mode >> 7) & 3u;
        if (sel == 0u) {
            wx = 12;
            wy = A + 2;
        } else if (sel == 1u) {
            wx = A + 2;
            wy = 12;
        } else if (sel == 2u) {
            wx = A + 6;
            wy = int((mode >> 9) & 3u) + 6;
            D = 0;
            H = 0;
        } else if (A == 0) {
            wx = 6;
            wy = 10;
        } else if (A == 1) {
            wx = 10;
            wy = 6;
        } else {
            return 0u;
        }
    }
    int quant = R - 2 + 6 * H;
    int n = wx * wy * (D + 1);
    int wbits = ise_bits(quant, n);
    if (n > 64 || wbits < 24 || wbits > 96)
        return 0u;
    return uint(wx | wy << 4 | D << 8 | quant << 9 | wbits << 16);
}

int clamp8(int v) { return clamp(v, 0, 255); }

void bit_transfer_signed(inout int a, inout int b)
{
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if ((a & 0x20) != 0)
        a -= 0x40;
}

ivec4 blue_contract(int r, int g, int b, int a) { return ivec4((r + b) >> 1, (g + b) >> 1, b, a); }

bool hdr_mode(int cem) { return cem == 2 || cem == 3 || cem == 7 || cem == 11 || cem == 14 || cem == 15; }

// The two 8-bit endpoints of an LDR endpoint mode from its unquantised values.
void endpoints(int cem, int v[8], out ivec4 e0, out ivec4 e1)
{
    e0 = ivec4(0);
    e1 = ivec4(0);
    if (cem == 0) {
        e0 = ivec4(v[0], v[0], v[0], 255);
        e1 = ivec4(v[1], v[1], v[1], 255);
    } else if (cem == 1) {
        int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        int l1 = min(l0 + (v[1] & 0x3F), 255);
        e0 = ivec4(l0, l0, l0, 255);
        e1 = ivec4(l1, l1, l1, 255);
    } else if (cem == 4) {
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[1], v[1], v[1], v[3]);
    } else if (cem == 5) {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
    } else if (cem == 6) {
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        e1 = ivec4(v[0], v[1], v[2], 255);
    } else if (cem == 8 || cem == 12) {
        int a0 = cem == 12 ? v[6] : 255, a1 = cem == 12 ? v[7] : 255;
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            e0 = ivec4(v[0], v[2], v[4], a0);
            e1 = ivec4(v[1], v[3], v[5], a1);
        } else {
            e0 = blue_contract(v[1], v[3], v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
    } else if (cem == 9 || cem == 13) {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 255, a1 = 255;
        if (cem == 13) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6];
            a1 = v[6] + v[7];
        }
        if (v[1] + v[3] + v[5] >= 0) {
            e0 = ivec4(v[0], v[2], v[4], a0);
            e1 = ivec4(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        } else {
            e0 = blue_contract(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
    } else if (cem == 10) {
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        e1 = ivec4(v[0], v[1], v[2], v[5]);
    }
    e0 = clamp(e0, ivec4(0), ivec4(255));
    e1 = clamp(e1, ivec4(0), ivec4(255));
}

uint hash52(uint p)
{
    p ^= p >> 15;
    p *= 0xEEDE0891u;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

// Reads block v into the shared slot blk.
void read_block(uint blk, uvec4 v, int bw, int bh)
{
    s_kind[blk] = 0u;
    uint low = v.x;
    if ((low & 0x1FFu) == 0x1FCu) {
        if ((low & 0x200u) != 0u || ((low >> 10) & 3u) != 3u)
            return;
        uint s0 = bits_at(v, 12, 13), s1 = bits_at(v, 25, 13);
        uint t0 = bits_at(v, 38, 13), t1 = bits_at(v, 51, 13);
        bool all_ones = (s0 & s1 & t0 & t1) == 0x1FFFu;
        if (!all_ones && !(s0 < s1 && t0 < t1))
            return;
        s_void[blk] = ((v.z >> 8) & 0xFFu) | ((v.z >> 24) << 8) | (((v.w >> 8) & 0xFFu) << 16) | ((v.w >> 24) << 24);
        s_kind[blk] = 1u;
        return;
    }
    uint m = block_mode(low & 0x7FFu);
    if (m == 0u)
        return;
    int wx = int(m & 15u), wy = int((m >> 4) & 15u), dual = int((m >> 8) & 1u);
    int quant = int((m >> 9) & 31u), wbits = int(m >> 16);
    if (wx > bw || wy > bh)
        return;
    int parts = int((low >> 11) & 3u) + 1;
    if (dual != 0 && parts == 4)
        return;

    int below = 128 - wbits;
    int cems[4] = int[4](0, 0, 0, 0);
    int colour_start;
    if (parts == 1) {
        cems[0] = int((low >> 13) & 15u);
        colour_start = 17;
    } else {
        uint sel = (low >> 23) & 3u;
        uint val = (low >> 23) & 63u;
        if (sel == 0u) {
            for (int i = 0; i < parts; i++)
                cems[i] = int((val >> 2) & 15u);
        } else {
            int extra = 3 * parts - 4;
            below -= extra;
            val |= bits_at(v, below, extra) << 6;
            int base = int(sel) - 1;
            for (int i = 0; i < parts; i++) {
                int cls = base + int((val >> (2 + i)) & 1u);
                cems[i] = cls << 2 | int((val >> (2 + parts + 2 * i)) & 3u);
            }
        }
        colour_start = 29;
    }
    int ccs = 0;
    if (dual != 0) {
        below -= 2;
        ccs = int(bits_at(v, below, 2));
    }
    int nvals = 0;
    for (int i = 0; i < parts; i++)
        nvals += ((cems[i] >> 2) + 1) * 2;
    if (nvals > 18)
        return;
    int avail = max(below - colour_start, 0);
    int level = -1;
    for (int l = QUANT_256; l >= 0; l--)
        if (ise_bits(l, nvals) <= avail) {
            level = l;
            break;
        }
    if (level < QUANT_6)
        return;

    int cv[26];
    int clen = ise_bits(level, nvals);
    uint ctab = level != QUANT_256 ? tab.w[12 + level - QUANT_6] : 0u;
    for (int i = 0; i < 26; i++) {
        uint q = i < nvals ? ise_value(v, colour_start, clen, level, i) : 0u;
        cv[i] = int(level != QUANT_256 && i < nvals ? tab_byte(ctab + q) : q);
    }
    int vp = 0;
    int srgb = int(p.srgb);
    for (int i = 0; i < 4; i++) {
        if (i >= parts)
            break;
        ivec4 e0 = ivec4(255, 0, 255, 255), e1 = ivec4(255, 0, 255, 255);
        if (!hdr_mode(cems[i])) {
            int vv[8];
            for (int k = 0; k < 8; k++)
                vv[k] = cv[min(vp + k, 25)];
            endpoints(cems[i], vv, e0, e1);
        }
        vp += ((cems[i] >> 2) + 1) * 2;
        for (int c = 0; c < 4; c++) {
            int a = srgb != 0 ? e0[c] * 256 + 128 : e0[c] * 257;
            int b = srgb != 0 ? e1[c] * 256 + 128 : e1[c] * 257;
            s_base[blk][i * 4 + c] = a * 64 + 32;
            s_diff[blk][i * 4 + c] = b - a;
        }
    }
    if (parts > 1) {
        int seed = int((low >> 13) & 0x3FFu) + 1024 * (parts - 1);
        uint rnum = hash52(uint(seed));
        int sh1, sh2;
        if ((seed & 1) != 0) {
            sh1 = (seed & 2) != 0 ? 4 : 5;
            sh2 = parts == 3 ? 6 : 5;
        } else {
            sh1 = parts == 3 ? 6 : 5;
            sh2 = (seed & 2) != 0 ? 4 : 5;
        }
        for (int i = 0; i < 8; i++) {
            int s = int((rnum >> (4 * i)) & 15u);
            s_seed[blk][i] = (s * s) >> ((i & 1) != 0 ? sh2 : sh1);
        }
        s_r[blk][0] = rnum >> 14;
        s_r[blk][1] = rnum >> 10;
        s_r[blk][2] = rnum >> 6;
        s_r[blk][3] = rnum >> 2;
    }

    // The weight grid, read bit-reversed from the top of the block, planes
    // interleaved; zeros after it for the infill's reads past the grid.
    uvec4 rv = uvec4(bitfieldReverse(v.w), bitfieldReverse(v.z), bitfieldReverse(v.y), bitfieldReverse(v.x));
    uint wtab = tab.w[quant];
    int ng = wx * wy;
    int planes = dual + 1;
    for (int i = 0; i < ng * planes; i++) {
        uint q = ise_value(rv, 0, wbits, quant, i);
        s_w[blk][i % planes][i / planes] = tab_byte(wtab + q);
    }
    for (int i = ng; i <= ng + wx; i++) {
        s_w[blk][0][i] = 0u;
        s_w[blk][1][i] = 0u;
    }
    s_info[blk] = uint(wx | wy << 4 | dual << 8 | ccs << 9 | parts << 12);
    s_kind[blk] = 2u;
}

int infill(uint blk, int pl, int x, int y, int bw, int bh, int wx, int wy)
{
    int ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    int gs = (ds * x * (wx - 1) + 32) >> 6, gt = (dt * y * (wy - 1) + 32) >> 6;
    int js = gs >> 4, f_s = gs & 15, jt = gt >> 4, f_t = gt & 15;
    int v0 = js + jt * wx;
    int w11 = (f_s * f_t + 8) >> 4;
    int w10 = f_t - w11, w01 = f_s - w11, w00 = 16 - f_s - f_t + w11;
    return (int(s_w[blk][pl][v0]) * w00 + int(s_w[blk][pl][v0 + 1]) * w01 + int(s_w[blk][pl][v0 + wx]) * w10 +
            int(s_w[blk][pl][v0 + wx + 1]) * w11 + 8) >> 4;
}

int part_of(uint blk, int count, int x, int y)
{
    uint a = (uint(s_seed[blk][0] * x + s_seed[blk][1] * y) + s_r[blk][0]) & 0x3Fu;
    uint b = (uint(s_seed[blk][2] * x + s_seed[blk][3] * y) + s_r[blk][1]) & 0x3Fu;
    uint c = count >= 3 ? (uint(s_seed[blk][4] * x + s_seed[blk][5] * y) + s_r[blk][2]) & 0x3Fu : 0u;
    uint d = count >= 4 ? (uint(s_seed[blk][6] * x + s_seed[blk][7] * y) + s_r[blk][3]) & 0x3Fu : 0u;
    if (a >= b && a >= c && a >= d)
        return 0;
    if (b >= c && b >= d)
        return 1;
    if (c >= d)
        return 2;
    return 3;
}

uint texel(uint blk, int x, int y, int bw, int bh)
{
    uint kind = s_kind[blk];
    if (kind == 0u)
        return MAGENTA;
    if (kind == 1u)
        return s_void[blk];
    uint info = s_info[blk];
    int wx = int(info & 15u), wy = int((info >> 4) & 15u), dual = int((info >> 8) & 1u);
    int ccs = int((info >> 9) & 3u), parts = int(info >> 12);
    int w1, w2 = 0;
    if (wx == bw && wy == bh) {
        w1 = int(s_w[blk][0][y * bw + x]);
        if (dual != 0)
            w2 = int(s_w[blk][1][y * bw + x]);
    } else {
        w1 = infill(blk, 0, x, y, bw, bh, wx, wy);
        if (dual != 0)
            w2 = infill(blk, 1, x, y, bw, bh, wx, wy);
    }
    int part = 0;
    if (parts > 1) {
        int small = bw * bh < 31 ? 1 : 0;
        part = part_of(blk, parts, x << small, y << small);
    }
    uint rgba = 0u;
    for (int c = 0; c < 4; c++) {
        int w = dual != 0 && c == ccs ? w2 : w1;
        int v = (s_base[blk][part * 4 + c] + s_diff[blk][part * 4 + c] * w) >> 14;
        rgba |= uint(clamp(v, 0, 255)) << (8 * c);
    }
    return rgba;
}

void main()
{
    int bw = int(p.bw), bh = int(p.bh);
    uint nt = uint(bw * bh);
    uint g = nt <= 64u ? 64u / nt : 1u;
    uint lid = gl_LocalInvocationID.x;
    uint by = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
    uint bx0 = gl_WorkGroupID.x * g;
    if (lid < g && bx0 + lid < p.bx)
        read_block(lid, src.b[p.in_base + z * p.bslice + by * p.bx + bx0 + lid], bw, bh);
    barrier();
    for (uint t = lid; t < g * nt; t += 64u) {
        uint blk = t / nt, i = t - blk * nt;
        if (bx0 + blk >= p.bx)
            break;
        int x = int(i % uint(bw)), y = int(i / uint(bw));
        uint X = (bx0 + blk) * uint(bw) + uint(x), Y = by * uint(bh) + uint(y);
        if (X < p.width && Y < p.height)
            put(X, Y, z, texel(blk, x, y, bw, bh));
    }
}
