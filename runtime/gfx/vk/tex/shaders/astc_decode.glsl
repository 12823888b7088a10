// The ASTC decoder of both output forms: 2D LDR blocks into RGBA8, byte for
// byte as the CPU decoder (gfx/nvn/tex/tex_astc.cpp) decodes them: the same
// unquantisation tables (binding 2), magenta for illegal blocks and for
// partitions of HDR endpoint modes, the upper byte of void-extent colours,
// and the upper 8 bits of the 16-bit interpolation for sRGB and linear alike.
//
// A work group decodes BLOCKS blocks side by side along a block row, one
// block per invocation at a time: nothing is shared between invocations, so
// the shader has no barrier (on a CPU driver a barrier splits the shader
// into resumable pieces whose state goes through memory, which costs more
// than all of a block's work), and everything of a block (header, weights,
// endpoints, texels) is one invocation's. Dispatch: (ceil(bx / BLOCKS), block
// rows, slices). The including file defines put(), which writes a texel of
// the region, and put4() with put4_ok(), which write four of a row.

// The group size, set when the pipeline is made: the device's subgroup size
// within 8..64, so that a CPU driver runs a group as one batch of SIMD lanes.
layout(local_size_x = 64, local_size_x_id = 0) in;

#include "bc_push.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Blocks { uvec4 b[]; } src;
// 12 byte offsets of the weight tables, 16 of the colour tables (levels 4 to
// 19), then the tables' bytes.
layout(std430, set = 0, binding = 2) readonly buffer Tables { uint w[]; } tab;

void put(uint x, uint y, uint z, uint rgba);
// Four texels from (x, y) along the row at once, where put4_ok() says the
// including file can (x a multiple of four).
void put4(uint x, uint y, uint z, uvec4 rgba);
bool put4_ok();

const uint BLOCKS = 32u;    // blocks of a work group; vk_astc.cpp dispatches by it
const uint MAGENTA = 0xFFFF00FFu;   // bytes ff 00 ff ff
const int QUANT_6 = 4;
const int QUANT_256 = 20;

// Levels 0..20: 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96,
// 128, 160, 192, 256 values.
// Bits, trits and quints per level as constants rather than tables: a table
// indexed by a value that differs between invocations becomes a copy per
// invocation on some drivers. Bits are 4 per level, 8 levels a word.
const uint K_BITS0 = 0x21310201u, K_BITS1 = 0x46435324u, K_BITS2 = 0x00086575u;
const uint K_TRITS = 0x092492u, K_QUINTS = 0x049248u;

int k_bits(int level)
{
    uint word = level < 8 ? K_BITS0 : level < 16 ? K_BITS1 : K_BITS2;
    return int((word >> (4 * (level & 7))) & 15u);
}
bool k_trits(int level) { return ((K_TRITS >> level) & 1u) != 0u; }
bool k_quints(int level) { return ((K_QUINTS >> level) & 1u) != 0u; }

// The invocation's block: the unquantised weight grid per plane with zeros
// after it, and the unquantised colour values.
uint s_w[2][80];
uint s_cv[18];

int ise_bits(int level, int n)
{
    int b = n * k_bits(level);
    if (k_trits(level))
        b += (8 * n + 4) / 5;
    if (k_quints(level))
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
    int b = k_bits(level);
    if (k_trits(level)) {
        int g = i / 5, k = i - g * 5, at = g * (5 * b + 8);
        uint T = seq_bits(v, start, len, at + b, 2) | seq_bits(v, start, len, at + 2 * b + 2, 2) << 2 |
                 seq_bits(v, start, len, at + 3 * b + 4, 1) << 4 | seq_bits(v, start, len, at + 4 * b + 5, 2) << 5 |
                 seq_bits(v, start, len, at + 5 * b + 7, 1) << 7;
        int m = k == 0 ? 0 : k == 1 ? b + 2 : k == 2 ? 2 * b + 4 : k == 3 ? 3 * b + 5 : 4 * b + 7;
        return uint(trit_of(T, k)) << b | seq_bits(v, start, len, at + m, b);
    }
    if (k_quints(level)) {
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

// What the header of a block says.
struct Head {
    uint kind;   // 0 illegal, 1 void extent, 2 weighted
    uint col;    // void extent: the packed colour
    int wx, wy, dual, quant, wbits, parts, ccs;
    int level, nvals, cstart, cbits;
    uint cems;   // endpoint mode of each partition, 4 bits each
};

Head read_header(uvec4 v, int bw, int bh)
{
    Head h;
    h.kind = 0u;
    h.col = 0u;
    h.wx = h.wy = h.dual = h.quant = h.wbits = h.parts = h.ccs = 0;
    h.level = h.nvals = h.cstart = h.cbits = 0;
    h.cems = 0u;
    uint low = v.x;
    if ((low & 0x1FFu) == 0x1FCu) {
        if ((low & 0x200u) != 0u || ((low >> 10) & 3u) != 3u)
            return h;
        uint s0 = bits_at(v, 12, 13), s1 = bits_at(v, 25, 13);
        uint t0 = bits_at(v, 38, 13), t1 = bits_at(v, 51, 13);
        bool all_ones = (s0 & s1 & t0 & t1) == 0x1FFFu;
        if (!all_ones && !(s0 < s1 && t0 < t1))
            return h;
        h.col = ((v.z >> 8) & 0xFFu) | ((v.z >> 24) << 8) | (((v.w >> 8) & 0xFFu) << 16) | ((v.w >> 24) << 24);
        h.kind = 1u;
        return h;
    }
    uint m = block_mode(low & 0x7FFu);
    if (m == 0u)
        return h;
    int wx = int(m & 15u), wy = int((m >> 4) & 15u), dual = int((m >> 8) & 1u);
    if (wx > bw || wy > bh)
        return h;
    int parts = int((low >> 11) & 3u) + 1;
    if (dual != 0 && parts == 4)
        return h;

    int wbits = int(m >> 16);
    int below = 128 - wbits;
    uint cems = 0u;
    int nvals = 0;
    int colour_start;
    if (parts == 1) {
        cems = (low >> 13) & 15u;
        colour_start = 17;
    } else {
        uint sel = (low >> 23) & 3u;
        uint val = (low >> 23) & 63u;
        if (sel == 0u) {
            uint c = (val >> 2) & 15u;
            cems = c * 0x1111u;
        } else {
            int extra = 3 * parts - 4;
            below -= extra;
            val |= bits_at(v, below, extra) << 6;
            int base = int(sel) - 1;
            for (int i = 0; i < 4; i++) {
                int cls = base + int((val >> (2 + i)) & 1u);
                uint c = uint(cls << 2) | ((val >> (2 + parts + 2 * i)) & 3u);
                cems |= (i < parts ? c : 0u) << (4 * i);
            }
        }
        colour_start = 29;
    }
    for (int i = 0; i < 4; i++)
        nvals += i < parts ? int(((cems >> (4 * i + 2)) & 3u) + 1u) * 2 : 0;
    int ccs = 0;
    if (dual != 0) {
        below -= 2;
        ccs = int(bits_at(v, below, 2));
    }
    if (nvals > 18)
        return h;
    int avail = max(below - colour_start, 0);
    int level = -1;
    for (int l = QUANT_256; l >= 0; l--)
        if (ise_bits(l, nvals) <= avail) {
            level = l;
            break;
        }
    if (level < QUANT_6)
        return h;
    h.kind = 2u;
    h.wx = wx;
    h.wy = wy;
    h.dual = dual;
    h.quant = int((m >> 9) & 31u);
    h.wbits = wbits;
    h.parts = parts;
    h.ccs = ccs;
    h.level = level;
    h.nvals = nvals;
    h.cstart = colour_start;
    h.cbits = ise_bits(level, nvals);
    h.cems = cems;
    return h;
}

// The interpolation base (64 e0 + 32) and step (e1 - e0) of partition i, in
// 16-bit endpoints, from the block's colour values.
void partition_endpoints(Head h, int i, int srgb, out ivec4 base, out ivec4 diff)
{
    int vp = 0;
    for (int j = 0; j < 3; j++)
        vp += j < i ? int(((h.cems >> (4 * j + 2)) & 3u) + 1u) * 2 : 0;
    int cem = int((h.cems >> (4 * i)) & 15u);
    ivec4 e0 = ivec4(255, 0, 255, 255), e1 = ivec4(255, 0, 255, 255);
    if (!hdr_mode(cem)) {
        int vv[8];
        for (int k = 0; k < 8; k++)
            vv[k] = int(s_cv[min(vp + k, 17)]);
        endpoints(cem, vv, e0, e1);
    }
    ivec4 a = srgb != 0 ? e0 * 256 + 128 : e0 * 257;
    ivec4 b = srgb != 0 ? e1 * 256 + 128 : e1 * 257;
    base = a * 64 + 32;
    diff = b - a;
}

int infill(int pl, int x, int y, int ds, int dt, int wx, int wy)
{
    int gs = (ds * x * (wx - 1) + 32) >> 6, gt = (dt * y * (wy - 1) + 32) >> 6;
    int js = gs >> 4, f_s = gs & 15, jt = gt >> 4, f_t = gt & 15;
    int v0 = js + jt * wx;
    int w11 = (f_s * f_t + 8) >> 4;
    int w10 = f_t - w11, w01 = f_s - w11, w00 = 16 - f_s - f_t + w11;
    return (int(s_w[pl][v0]) * w00 + int(s_w[pl][v0 + 1]) * w01 + int(s_w[pl][v0 + wx]) * w10 +
            int(s_w[pl][v0 + wx + 1]) * w11 + 8) >> 4;
}

// The weight grid of a weighted block, read bit-reversed from the top of
// the block, planes interleaved, with zeros after it; then the colour values.
void unpack(uvec4 v, Head h)
{
    int ng = h.wx * h.wy, nw = ng << h.dual;
    uvec4 rv = uvec4(bitfieldReverse(v.w), bitfieldReverse(v.z), bitfieldReverse(v.y), bitfieldReverse(v.x));
    uint wtab = tab.w[h.quant];
    for (int i = 0; i < nw; i++) {
        uint q = ise_value(rv, 0, h.wbits, h.quant, i);
        s_w[i & h.dual][i >> h.dual] = tab_byte(wtab + q);
    }
    for (int j = 0; j <= h.wx; j++) {
        s_w[0][ng + j] = 0u;
        s_w[1][ng + j] = 0u;
    }
    uint ctab = h.level != QUANT_256 ? tab.w[12 + h.level - QUANT_6] : 0u;
    for (int k = 0; k < h.nvals; k++) {
        uint q = ise_value(v, h.cstart, h.cbits, h.level, k);
        s_cv[k] = h.level != QUANT_256 ? tab_byte(ctab + q) : q;
    }
}

// What the texels of a weighted block share: the partitions' interpolation
// bases and steps, and the partition hash's shifted seeds and offsets.
struct Wb {
    ivec4 b0, d0, b1, d1, b2, d2, b3, d3;
    int sd0, sd1, sd2, sd3, sd4, sd5, sd6, sd7;
    uvec4 r4;
    int small, ds, dt;
    bool direct;
};

Wb weighted_setup(uvec4 v, Head h, int bw, int bh, int ds, int dt, int srgb)
{
    Wb w;
    w.b1 = w.d1 = w.b2 = w.d2 = w.b3 = w.d3 = ivec4(0);
    partition_endpoints(h, 0, srgb, w.b0, w.d0);
    int sd[8] = int[8](0, 0, 0, 0, 0, 0, 0, 0);
    w.r4 = uvec4(0u);
    if (h.parts > 1) {
        partition_endpoints(h, 1, srgb, w.b1, w.d1);
        if (h.parts > 2)
            partition_endpoints(h, 2, srgb, w.b2, w.d2);
        if (h.parts > 3)
            partition_endpoints(h, 3, srgb, w.b3, w.d3);
        int seed = int((v.x >> 13) & 0x3FFu) + 1024 * (h.parts - 1);
        uint rnum = hash52(uint(seed));
        int sh1, sh2;
        if ((seed & 1) != 0) {
            sh1 = (seed & 2) != 0 ? 4 : 5;
            sh2 = h.parts == 3 ? 6 : 5;
        } else {
            sh1 = h.parts == 3 ? 6 : 5;
            sh2 = (seed & 2) != 0 ? 4 : 5;
        }
        for (int i = 0; i < 8; i++) {
            int s = int((rnum >> (4 * i)) & 15u);
            sd[i] = (s * s) >> ((i & 1) != 0 ? sh2 : sh1);
        }
        w.r4 = uvec4(rnum >> 14, rnum >> 10, rnum >> 6, rnum >> 2);
    }
    w.sd0 = sd[0], w.sd1 = sd[1], w.sd2 = sd[2], w.sd3 = sd[3];
    w.sd4 = sd[4], w.sd5 = sd[5], w.sd6 = sd[6], w.sd7 = sd[7];
    w.small = bw * bh < 31 ? 1 : 0;
    w.ds = ds, w.dt = dt;
    w.direct = h.wx == bw && h.wy == bh;
    return w;
}

// Texel (x, y) of a weighted block, t = y * bw + x, packed RGBA8.
uint weighted_texel(Head h, Wb wb, int x, int y, int t)
{
    int w1, w2 = 0;
    if (wb.direct) {
        w1 = int(s_w[0][t]);
        w2 = int(s_w[1][t]);
    } else {
        w1 = infill(0, x, y, wb.ds, wb.dt, h.wx, h.wy);
        if (h.dual != 0)
            w2 = infill(1, x, y, wb.ds, wb.dt, h.wx, h.wy);
    }
    ivec4 eb = wb.b0, ed = wb.d0;
    if (h.parts > 1) {
        // The partition of the texel: the largest of its hash values.
        int px = x << wb.small, py = y << wb.small;
        uint pa = (uint(wb.sd0 * px + wb.sd1 * py) + wb.r4.x) & 0x3Fu;
        uint pb = (uint(wb.sd2 * px + wb.sd3 * py) + wb.r4.y) & 0x3Fu;
        uint pc = h.parts >= 3 ? (uint(wb.sd4 * px + wb.sd5 * py) + wb.r4.z) & 0x3Fu : 0u;
        uint pd = h.parts >= 4 ? (uint(wb.sd6 * px + wb.sd7 * py) + wb.r4.w) & 0x3Fu : 0u;
        bool is0 = pa >= pb && pa >= pc && pa >= pd;
        bool is1 = !is0 && pb >= pc && pb >= pd;
        bool is2 = !is0 && !is1 && pc >= pd;
        eb = is0 ? wb.b0 : is1 ? wb.b1 : is2 ? wb.b2 : wb.b3;
        ed = is0 ? wb.d0 : is1 ? wb.d1 : is2 ? wb.d2 : wb.d3;
    }
    ivec4 w = ivec4(w1);
    if (h.dual != 0)
        w[h.ccs] = w2;
    ivec4 c = clamp((eb + ed * w) >> 14, ivec4(0), ivec4(255));
    return uint(c.x) | uint(c.y) << 8 | uint(c.z) << 16 | uint(c.w) << 24;
}

// The texels of a weighted block, or with quads runs of four along a row;
// the block's top left texel is (X0, Y0).
void weighted_texels(uvec4 v, Head h, uint X0, uint Y0, uint z, int bw, int bh, int ds, int dt, int srgb, bool quads)
{
    Wb wb = weighted_setup(v, h, bw, bh, ds, dt, srgb);
    for (int y = 0; y < bh; y++) {
        uint Y = Y0 + uint(y);
        if (Y >= p.height)
            break;
        int t = y * bw;
        for (int x = 0; quads && x < bw; x += 4) {
            uint X = X0 + uint(x);
            if (X >= p.width)
                break;
            put4(X, Y, z, uvec4(weighted_texel(h, wb, x, y, t + x), weighted_texel(h, wb, x + 1, y, t + x + 1),
                                weighted_texel(h, wb, x + 2, y, t + x + 2), weighted_texel(h, wb, x + 3, y, t + x + 3)));
        }
        for (int x = 0; !quads && x < bw; x++) {
            uint X = X0 + uint(x);
            if (X >= p.width)
                break;
            put(X, Y, z, weighted_texel(h, wb, x, y, t + x));
        }
    }
}

void main()
{
    int bw = int(p.bw), bh = int(p.bh);
    uint by = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
    int srgb = int(p.srgb);
    // The infill steps.
    int ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    // Runs of four texels of a block row stored at once: blocks a multiple of
    // four wide in rows a multiple of four long that start on a multiple of
    // four, so that a run never crosses the region's right edge.
    bool quads = put4_ok() && (bw & 3) == 0 && (p.width & 3u) == 0u && (p.out_base & 3u) == 0u;
    uint gs = gl_WorkGroupSize.x;
    for (uint bi = gl_LocalInvocationIndex; bi < BLOCKS; bi += gs) {
        uint bxi = gl_WorkGroupID.x * BLOCKS + bi;
        if (bxi >= p.bx)
            break;
        uvec4 v = src.b[p.in_base + z * p.bslice + by * p.bx + bxi];
        Head h = read_header(v, bw, bh);
        uint X0 = bxi * uint(bw), Y0 = by * uint(bh);
        if (h.kind == 2u) {
            unpack(v, h);
            weighted_texels(v, h, X0, Y0, z, bw, bh, ds, dt, srgb, quads);
            continue;
        }
        uint c = h.kind == 1u ? h.col : MAGENTA;
        for (uint y = 0u; y < uint(bh) && Y0 + y < p.height; y++) {
            for (uint x = 0u; quads && x < uint(bw) && X0 + x < p.width; x += 4u)
                put4(X0 + x, Y0 + y, z, uvec4(c));
            for (uint x = 0u; !quads && x < uint(bw) && X0 + x < p.width; x++)
                put(X0 + x, Y0 + y, z, c);
        }
    }
}
