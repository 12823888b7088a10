// The CPU ASTC decoder: 2D LDR blocks into RGBA8, following the block format
// of the Khronos Data Format Specification. Its own choices: HDR endpoint
// modes decode to magenta per partition, 16-bit results are cut to their
// upper byte (sRGB and linear alike), and whole images go through a 12 x 12
// scratch block except where a block lands whole in the output.
//
// Everything is a pure function of the block: the tables below are constants
// built at compile time, and the scratch lives on the caller's stack.
#include <immintrin.h>
#include <string.h>

#include "gfx/nvn/tex/tex.h"
#include "gfx/nvn/tex/tex_internal.h"

namespace {

// Decodes ASTC blocks into RGBA8 in two stages, from tables built at compile time. parse reads the
// 128-bit block from the bottom up into a Parsed and settles there whether the block is legal;
// decode_block then reads the weights from the top down, spreads them over the texels and blends
// the endpoints. astc_block_alpha_one stops after the first stage. Images go through an AstcJob,
// which astc_job_init must fill first; astc_decode_rows then decodes a range of its block rows,
// and separate ranges write separate output rows.
typedef unsigned __int128 u128;

// ---- quantisation levels ------------------------------------------------------

// Levels 0..20: 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96,
// 128, 160, 192, 256 values.
constexpr uint8_t q_bits[21] = {1, 0, 2, 0, 1, 3, 1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 8};
// A level has a trit or a quint on top of its plain bits, or neither, but not both.
constexpr uint8_t q_trits[21] = {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0};
constexpr uint8_t q_quints[21] = {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
constexpr int QUANT_6 = 4;
constexpr int QUANT_256 = 20;

// Level 7 has 2 bits and a trit, so 4 x 3 = 12 values; level 6 has 1 bit and a quint, so 2 x 5 =
// 10.
constexpr int q_count(int level) { return (1 << q_bits[level]) * (q_trits[level] ? 3 : q_quints[level] ? 5 : 1); }

// Bits of an integer sequence of n values at `level`.
constexpr int ise_bits(int level, int n)
{
    // Five trits share 8 bits and three quints share 7; the added constants round a partial group
    // up. Three values of level 4 (1 bit and a trit) take 3 + (24 + 4) / 5 = 8 bits.
    int b = n * q_bits[level];
    if (q_trits[level])
        b += (8 * n + 4) / 5;
    if (q_quints[level])
        b += (7 * n + 2) / 3;
    return b;
}

// ---- trit and quint blocks ------------------------------------------------------

struct TritTable {
    // Indexed by the packed byte, then by the place of the value in its group of five.
    uint8_t t[256][5];
};
constexpr TritTable make_trits()
{
    TritTable r{};
    for (int T = 0; T < 256; T++) {
        auto bit = [&](int i) { return (T >> i) & 1; };
        int C, t4, t3, t2, t1, t0;
        // Three ones in bits 2..4 mark that the last two trits are both 2, and C is then put
        // together from the bits around them. T = 0xFF gives C = 31 and, through the first branch
        // below, the trits 2, 1, 2, 2, 2.
        if (((T >> 2) & 7) == 7) {
            C = (((T >> 5) & 7) << 2) | (T & 3);
            t4 = t3 = 2;
        } else {
            C = T & 31;
            if (((T >> 5) & 3) == 3) {
                t4 = 2;
                t3 = bit(7);
            } else {
                t4 = bit(7);
                t3 = (T >> 5) & 3;
            }
        }
        auto cb = [&](int i) { return (C >> i) & 1; };
        if ((C & 3) == 3) {
            t2 = 2;
            t1 = cb(4);
            // The low bit is masked out when the high one is set, so the pattern 11 gives 2 and
            // the result stays a trit. The last branch does the same for its t0.
            t0 = (cb(3) << 1) | (cb(2) & (cb(3) ^ 1));
        } else if (((C >> 2) & 3) == 3) {
            t2 = 2;
            t1 = 2;
            t0 = C & 3;
        } else {
            t2 = cb(4);
            t1 = (C >> 2) & 3;
            t0 = (cb(1) << 1) | (cb(0) & (cb(1) ^ 1));
        }
        r.t[T][0] = (uint8_t)t0, r.t[T][1] = (uint8_t)t1, r.t[T][2] = (uint8_t)t2;
        r.t[T][3] = (uint8_t)t3, r.t[T][4] = (uint8_t)t4;
    }
    return r;
}
constexpr TritTable trits = make_trits();

struct QuintTable {
    uint8_t q[128][3];
};
constexpr QuintTable make_quints()
{
    QuintTable r{};
    for (int Q = 0; Q < 128; Q++) {
        auto bit = [&](int i) { return (Q >> i) & 1; };
        int q0, q1, q2;
        // This pattern marks that q0 and q1 are both 4, with q2 in the remaining bits: Q = 6 gives
        // 4, 4, 0 and Q = 7 gives 4, 4, 4.
        if (((Q >> 1) & 3) == 3 && ((Q >> 5) & 3) == 0) {
            q2 = (bit(0) << 2) | ((bit(4) & (bit(0) ^ 1)) << 1) | (bit(3) & (bit(0) ^ 1));
            q1 = q0 = 4;
        } else {
            int C;
            if (((Q >> 1) & 3) == 3) {
                q2 = 4;
                // Bits 5 and 6 are stored inverted here. They are not both zero, since that case
                // was taken above, so the inverse is at most 2 and the low three bits of C at most
                // 5.
                C = (((Q >> 3) & 3) << 3) | ((~(Q >> 5) & 3) << 1) | bit(0);
            } else {
                q2 = (Q >> 5) & 3;
                C = Q & 31;
            }
            // C & 7 is at most 5 on both paths, and 5 is the mark for q1 = 4, so q0 ends up in
            // 0..4.
            if ((C & 7) == 5) {
                q1 = 4;
                q0 = (C >> 3) & 3;
            } else {
                q1 = (C >> 3) & 3;
                q0 = C & 7;
            }
        }
        r.q[Q][0] = (uint8_t)q0, r.q[Q][1] = (uint8_t)q1, r.q[Q][2] = (uint8_t)q2;
    }
    return r;
}
constexpr QuintTable quints = make_quints();

// ---- unquantisation ---------------------------------------------------------------

// Replicates the low `bits` bits of v up to `to` bits.
constexpr int replicate(int v, int bits, int to)
{
    // Whole copies are appended until there are enough bits, then the surplus is cut from the
    // bottom: v = 9 of 4 bits becomes 10011001, and its upper 6 bits are 38. bits must be at least
    // 1 or the loop would not end; the callers pass only levels without trit or quint, which have
    // plain bits.
    int r = 0, have = 0;
    while (have < to) {
        r = (r << bits) | v;
        have += bits;
    }
    return r >> (have - to);
}

// The bit pattern B of the unquantisation of a trit or quint level, most
// significant bit first: '0' or a letter naming a bit of the value's plain
// bits ('b' bit 1, 'c' bit 2, ...; bit 0 selects the mask A instead).
constexpr int pattern(const char* p, int m)
{
    // With m = 2, "b000b0b" gives 1000101 in binary, 69.
    int r = 0;
    for (; *p; p++)
        r = r << 1 | (*p == '0' ? 0 : (m >> (*p - 'a')) & 1);
    return r;
}

constexpr const char* w_trit_b[4] = {"", "0000000", "b000b0b", "cb000cb"};
constexpr const char* w_quint_b[3] = {"", "0000000", "b0000b0"};
constexpr int w_trit_c[4] = {0, 50, 23, 11};
constexpr int w_quint_c[3] = {0, 28, 13};
constexpr int w_trit_0[3] = {0, 32, 63};
constexpr int w_quint_0[5] = {0, 16, 32, 47, 63};

// Weight unquantisation of the 12 weight levels, 0..64, in integer-sequence
// order (the value index is the trit or quint above the plain bits).
struct WeightUnq {
    uint16_t off[12];
    uint8_t data[142];
};
constexpr WeightUnq make_wunq()
{
    WeightUnq r{};
    int pos = 0;
    for (int level = 0; level < 12; level++) {
        r.off[level] = (uint16_t)pos;
        int n = q_count(level), b = q_bits[level];
        for (int v = 0; v < n; v++) {
            // m is the plain bits and D the trit or quint above them, the same split ise_decode
            // builds its values with.
            int m = v & ((1 << b) - 1), D = v >> b, u;
            if (!q_trits[level] && !q_quints[level]) {
                u = replicate(m, b, 6);
            } else if (b == 0) {
                u = q_trits[level] ? w_trit_0[D] : w_quint_0[D];
            } else {
                // Bit 0 mirrors the value through the mask A. At level 7, v = 6 has m = 2 and D =
                // 1: (23 + 69) >> 2 = 23. v = 7 has the same D and B but A = 0x7F: 92 ^ 127 = 35,
                // >> 2 = 8, with 0x20 added 40, and 41 after the step below. The pair sums to 64.
                int A = (m & 1) ? 0x7F : 0;
                int C = q_trits[level] ? w_trit_c[b] : w_quint_c[b];
                int B = pattern(q_trits[level] ? w_trit_b[b] : w_quint_b[b], m);
                u = (A & 0x20) | (((D * C + B) ^ A) >> 2);
            }
            // Up to here the scale is 0..63. Raising the upper half by one turns 63 into 64, so
            // that the largest weight reaches the second endpoint in full, while 32 stays the
            // middle.
            if (u > 32)
                u++;
            r.data[pos++] = (uint8_t)u;
        }
    }
    return r;
}
constexpr WeightUnq wunq = make_wunq();
// Level 11 is the last and has 32 values, so this holds only when the tables fill the array
// exactly.
static_assert(wunq.off[11] + 32 == sizeof wunq.data);

constexpr const char* c_trit_b[7] = {"", "000000000", "b000b0bb0", "cb000cbcb", "dcb000dcb", "edcb000ed", "fedcb000f"};
constexpr const char* c_quint_b[6] = {"", "000000000", "b0000bb00", "cb0000cbc", "dcb0000dc", "edcb0000e"};
constexpr int c_trit_c[7] = {0, 204, 93, 44, 22, 11, 5};
constexpr int c_quint_c[6] = {0, 113, 54, 26, 13, 6};

// Colour unquantisation of the 16 levels from 6 to 192 values (levels 4..19),
// 0..255 in integer-sequence order; level 20 is the identity.
struct ColourUnq {
    uint16_t off[16];
    uint8_t data[936];
};
constexpr ColourUnq make_cunq()
{
    ColourUnq r{};
    int pos = 0;
    for (int level = QUANT_6; level < QUANT_256; level++) {
        r.off[level - QUANT_6] = (uint16_t)pos;
        int n = q_count(level), b = q_bits[level];
        for (int v = 0; v < n; v++) {
            int m = v & ((1 << b) - 1), D = v >> b, u;
            // Each level from QUANT_6 up has at least one plain bit, so the separate case for b ==
            // 0 in the weight table is not needed here.
            if (!q_trits[level] && !q_quints[level]) {
                u = replicate(m, b, 8);
            } else {
                int A = (m & 1) ? 0x1FF : 0;
                int C = q_trits[level] ? c_trit_c[b] : c_quint_c[b];
                int B = pattern(q_trits[level] ? c_trit_b[b] : c_quint_b[b], m);
                // The same mirroring as for weights, on a scale of 0..255. The six values of level
                // 4 come out as 0, 255, 51, 204, 102, 153: not ascending, so a decoded value is an
                // index here and not a magnitude.
                u = (A & 0x80) | (((D * C + B) ^ A) >> 2);
            }
            r.data[pos++] = (uint8_t)u;
        }
    }
    return r;
}
constexpr ColourUnq cunq = make_cunq();
static_assert(cunq.off[15] + 192 == sizeof cunq.data);

// ---- block modes ------------------------------------------------------------------

// The footprint-independent part of the 2D block-mode table: 0 for reserved
// modes and the void extent, else wx | wy << 4 | dual << 8 | quant << 9 |
// wbits << 16 (wbits the weight data's bit count, already checked to lie in
// 24..96 with at most 64 weights).
struct ModeTable {
    uint32_t m[2048];
};
constexpr ModeTable make_modes()
{
    ModeTable t{};
    for (int mode = 0; mode < 2048; mode++) {
        auto bit = [&](int i) { return (mode >> i) & 1; };
        int R, H = bit(9), D = bit(10), wx, wy;
        int A = (mode >> 5) & 3, B = (mode >> 7) & 3;
        if (mode & 3) {
            // Example: mode 0x53 has R = 7, A = 2 and B = 0, which makes a 4 x 4 grid at level 5
            // (8 values), 16 x 3 = 48 weight bits.
            R = ((mode & 3) << 1) | bit(4);
            switch ((mode >> 2) & 3) {
            case 0: wx = B + 4, wy = A + 2; break;
            case 1: wx = B + 8, wy = A + 2; break;
            case 2: wx = A + 2, wy = B + 8; break;
            default:
                if (bit(8))
                    wx = bit(7) + 2, wy = A + 2;
                else
                    wx = A + 2, wy = bit(7) + 6;
                break;
            }
        } else {
            R = (((mode >> 2) & 3) << 1) | bit(4);
            if ((mode & 15) == 0)
                continue;  // reserved
            switch ((mode >> 7) & 3) {
            case 0: wx = 12, wy = A + 2; break;
            case 1: wx = A + 2, wy = 12; break;
            case 2:
                wx = A + 6, wy = ((mode >> 9) & 3) + 6;
                // Bits 9 and 10 are part of the grid height in this case, so they must not count
                // as H and D too.
                D = H = 0;
                break;
            default:
                if (A == 0)
                    wx = 6, wy = 10;
                else if (A == 1)
                    wx = 10, wy = 6;
                else
                    continue;  // reserved (and the void extent)
                break;
            }
        }
        // R is at least 2 here, because the low bits that would make it smaller were skipped as
        // reserved. The level therefore lies in 0..11, the range of the weight tables.
        int quant = R - 2 + 6 * H;
        int n = wx * wy * (D + 1);
        int wbits = ise_bits(quant, n);
        if (n > 64 || wbits < 24 || wbits > 96)
            continue;
        // wx is at least 2, so an accepted mode is non-zero and 0 is free to mean refused. The
        // sides are at most 12 and fit their four bits.
        t.m[mode] = (uint32_t)(wx | wy << 4 | D << 8 | quant << 9 | wbits << 16);
    }
    return t;
}
constexpr ModeTable modes = make_modes();

// Colour level by [pairs - 1][bits available]: the highest level whose
// sequence of 2 x pairs values fits, 0xFF when none at or above QUANT_6 does.
struct ColourLevels {
    uint8_t l[9][128];
};
constexpr ColourLevels make_colour_levels()
{
    ColourLevels t{};
    for (int p = 0; p < 9; p++)
        for (int avail = 0; avail < 128; avail++) {
            // Searched from the top, so the first level that fits is the finest. 18 values need 18
            // + 29 = 47 bits at level 4; with 46 only coarser levels fit, which colours may not
            // use, and the entry is 0xFF.
            int found = 0xFF;
            for (int level = QUANT_256; level >= 0; level--)
                if (ise_bits(level, 2 * (p + 1)) <= avail) {
                    found = level;
                    break;
                }
            t.l[p][avail] = (uint8_t)(found == 0xFF || found < QUANT_6 ? 0xFF : found);
        }
    return t;
}
constexpr ColourLevels colour_levels = make_colour_levels();

// The infill's texel step (1024 + n / 2) / (n - 1) of a footprint side n.
struct InfillSteps {
    int d[13];
};
constexpr InfillSteps make_steps()
{
    // Starts at 2 since n - 1 is the divisor; entries 0 and 1 stay 0. A side of 8 gives 1028 / 7 =
    // 146.
    InfillSteps t{};
    for (int n = 2; n < 13; n++)
        t.d[n] = (1024 + n / 2) / (n - 1);
    return t;
}
constexpr InfillSteps steps = make_steps();
constexpr const int* infill_step = steps.d;

// ---- bits -------------------------------------------------------------------------

inline u128 load_block(const uint8_t* b)
{
    // memcpy allows a block at any address. On the little-endian host byte 0 lands in bits 0..7,
    // which the bit positions used in parse rely on.
    Bits128 v;
    memcpy(&v.lo, b, 8);
    memcpy(&v.hi, b + 8, 8);
    return ((u128)v.hi << 64) | v.lo;
}

// n must stay below 32, where the shift of 1u would be undefined; the callers ask for 16 bits at
// most.
inline uint32_t bits_of(u128 v, int pos, int n) { return (uint32_t)(v >> pos) & ((1u << n) - 1); }

// A shift by 128 is undefined for this type, hence the separate case.
inline u128 low_bits(u128 v, int n) { return n >= 128 ? v : v & (((u128)1 << n) - 1); }

inline uint64_t rev64(uint64_t x)
{
    // Swaps neighbouring bits, then pairs, then nibbles; the byte swap completes the reversal.
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    return __builtin_bswap64(x);
}

// The halves change places as well as being reversed, so bit 127 becomes bit 0.
inline u128 rev128(u128 v) { return ((u128)rev64((uint64_t)v) << 64) | rev64((uint64_t)(v >> 64)); }

// Decodes n values of `level` from the low bits of s, in which everything
// above the sequence is zero (a short last group reads zeros).
void ise_decode(u128 s, int level, int n, uint8_t* out)
{
    int b = q_bits[level];
    uint32_t mask = (1u << b) - 1;
    auto take = [&](int k) {
        uint32_t v = (uint32_t)s & ((1u << k) - 1);
        s >>= k;
        return v;
    };
    if (q_trits[level]) {
        // The packed byte T is spread between the plain bits in pieces of 2, 2, 1, 2 and 1 bits. A
        // whole group is read even when n ends inside it, which is why the bits above the sequence
        // must be zero; only the values below n are stored.
        for (int i = 0; i < n; i += 5) {
            uint32_t m[5], T;
            m[0] = take(b), T = take(2);
            m[1] = take(b), T |= take(2) << 2;
            m[2] = take(b), T |= take(1) << 4;
            m[3] = take(b), T |= take(2) << 5;
            m[4] = take(b), T |= take(1) << 7;
            for (int k = 0; k < 5 && i + k < n; k++)
                out[i + k] = (uint8_t)(trits.t[T][k] << b | m[k]);
        }
    } else if (q_quints[level]) {
        // Quint groups work alike, with the 7 bits of Q in pieces of 3, 2 and 2.
        for (int i = 0; i < n; i += 3) {
            uint32_t m[3], Q;
            m[0] = take(b), Q = take(3);
            m[1] = take(b), Q |= take(2) << 3;
            m[2] = take(b), Q |= take(2) << 5;
            for (int k = 0; k < 3 && i + k < n; k++)
                out[i + k] = (uint8_t)(quints.q[Q][k] << b | m[k]);
        }
    } else {
        for (int i = 0; i < n; i++) {
            out[i] = (uint8_t)((uint32_t)s & mask);
            s >>= b;
        }
    }
}

// ---- partitions -------------------------------------------------------------------

uint32_t hash52(uint32_t p)
{
    // The arithmetic has to wrap at 32 bits, and the order of the steps matters: the partition
    // shapes come straight from these bits.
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

void part_init(PartSel* ps, int index, int count)
{
    // index is a 10-bit field, so the step of 1024 gives each partition count its own range of
    // seeds.
    int seed = index + 1024 * (count - 1);
    uint32_t rnum = hash52((uint32_t)seed);
    int sh1, sh2;
    if (seed & 1) {
        sh1 = (seed & 2) ? 4 : 5;
        sh2 = count == 3 ? 6 : 5;
    } else {
        sh1 = count == 3 ? 6 : 5;
        sh2 = (seed & 2) ? 4 : 5;
    }
    for (int i = 0; i < 8; i++) {
        // Squaring a 4-bit number gives 0..225, and the shift brings it down to 14 at most. Even
        // entries later multiply x and odd ones y, so the two axes can take different shifts.
        int s = (int)((rnum >> (4 * i)) & 15);
        ps->s[i] = (s * s) >> ((i & 1) ? sh2 : sh1);
    }
    // The upper bits are left in place, as part_of keeps only the low six of each sum.
    ps->r[0] = rnum >> 14;
    ps->r[1] = rnum >> 10;
    ps->r[2] = rnum >> 6;
    ps->r[3] = rnum >> 2;
    ps->count = count;
}

inline int part_of(const PartSel* ps, int x, int y)
{
    int a = (int)((ps->s[0] * x + ps->s[1] * y + ps->r[0]) & 0x3F);
    int b = (int)((ps->s[2] * x + ps->s[3] * y + ps->r[1]) & 0x3F);
    // Sums of partitions the block does not have are 0. With two partitions, a failed first test
    // means b > a >= 0, so the second test succeeds and 2 or 3 cannot come out; with three, c >= 0
    // rules out 3.
    int c = ps->count >= 3 ? (int)((ps->s[4] * x + ps->s[5] * y + ps->r[2]) & 0x3F) : 0;
    int d = ps->count >= 4 ? (int)((ps->s[6] * x + ps->s[7] * y + ps->r[3]) & 0x3F) : 0;
    // On a tie the lower partition number wins.
    if (a >= b && a >= c && a >= d)
        return 0;
    if (b >= c && b >= d)
        return 1;
    if (c >= d)
        return 2;
    return 3;
}

// ---- endpoints --------------------------------------------------------------------

inline int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

inline void bit_transfer_signed(int& a, int& b)
{
    // b must be updated first, while a still holds its top bit. a then becomes a signed 6-bit
    // offset in -32..31: a = 193, b = 100 gives b = 50 + 128 = 178 and a = -32.
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if (a & 0x20)
        a -= 0x40;
}

inline void set4(int* e, int r, int g, int b, int a) { e[0] = r, e[1] = g, e[2] = b, e[3] = a; }

// Red and green are stored relative to blue and averaged with it here: a red of 200 with a blue of
// 100 becomes 150.
inline void blue_contract(int* e, int r, int g, int b, int a) { set4(e, (r + b) >> 1, (g + b) >> 1, b, a); }

inline bool hdr_mode(int cem) { return cem == 2 || cem == 3 || cem == 7 || cem == 11 || cem == 14 || cem == 15; }

// The two 8-bit endpoints of an LDR endpoint mode from its unquantised values.
void endpoints(int cem, const uint8_t* vv, int* e0, int* e1)
{
    int v[8];
    for (int i = 0; i < 8; i++)
        v[i] = vv[i];
    switch (cem) {
    case 0:
        set4(e0, v[0], v[0], v[0], 255), set4(e1, v[1], v[1], v[1], 255);
        break;
    case 1: {
        // The base takes its low six bits from v[0] and its top two from v[1], whose other six
        // bits are the distance to the second endpoint.
        int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        int l1 = l0 + (v[1] & 0x3F);
        if (l1 > 255)
            l1 = 255;
        set4(e0, l0, l0, l0, 255), set4(e1, l1, l1, l1, 255);
        break;
    }
    case 4:
        set4(e0, v[0], v[0], v[0], v[2]), set4(e1, v[1], v[1], v[1], v[3]);
        break;
    case 5:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        set4(e0, v[0], v[0], v[0], v[2]);
        set4(e1, v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
        break;
    case 6:
        // The first endpoint is the second one scaled by v[3] / 256: 200 with a scale of 128
        // becomes 100.
        set4(e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        set4(e1, v[0], v[1], v[2], 255);
        break;
    case 8:
    case 12: {
        int a0 = cem == 12 ? v[6] : 255, a1 = cem == 12 ? v[7] : 255;
        // The order of the two colour sums carries an extra bit. When the second is the smaller,
        // the endpoints are swapped and blue-contracted, and their alphas must change places with
        // them.
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set4(e0, v[0], v[2], v[4], a0), set4(e1, v[1], v[3], v[5], a1);
        } else {
            blue_contract(e0, v[1], v[3], v[5], a1);
            blue_contract(e1, v[0], v[2], v[4], a0);
        }
        break;
    }
    case 9:
    case 13: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 255, a1 = 255;
        if (cem == 13) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6], a1 = v[6] + v[7];
        }
        // The sign of the summed offsets plays the part that the comparison of sums has in modes 8
        // and 12.
        if (v[1] + v[3] + v[5] >= 0) {
            set4(e0, v[0], v[2], v[4], a0);
            set4(e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        } else {
            blue_contract(e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
            blue_contract(e1, v[0], v[2], v[4], a0);
        }
        break;
    }
    case 10:
        set4(e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        set4(e1, v[0], v[1], v[2], v[5]);
        break;
    }
    // A base of 0..255 plus an offset of -32..31 can reach from -32 to 286.
    for (int c = 0; c < 4; c++)
        e0[c] = clamp8(e0[c]), e1[c] = clamp8(e1[c]);
}

// ---- one block --------------------------------------------------------------------

// What a block's header says, up to its 8-bit endpoints.
struct Parsed {
    int kind;         // 0 illegal, 1 void extent, 2 weighted block
    BlockMode bm;
    int parts;
    int ccs;          // dual-plane component, -1 for one plane
    PartSel ps;
    bool hdr[4];      // partition with an HDR endpoint mode
    // Left unset for a partition whose hdr flag is set, so readers test the flag first.
    int e[4][2][4];   // 8-bit endpoints per partition
    uint16_t ve[4];   // void extent: stored 16-bit components
};

void parse(u128 v, int bw, int bh, Parsed* p)
{
    // Stays 0 until all checks have passed, so each early return reports an illegal block.
    p->kind = 0;
    uint32_t low = (uint32_t)v;
    // Must come before the mode lookup, where this pattern is among the refused entries.
    if ((low & 0x1FF) == 0x1FC) {
        if ((low & 0x200) || ((low >> 10) & 3) != 3)
            return;
        uint32_t s0 = bits_of(v, 12, 13), s1 = bits_of(v, 25, 13);
        uint32_t t0 = bits_of(v, 38, 13), t1 = bits_of(v, 51, 13);
        // Coordinates of all ones mean that no extent is given; otherwise each lower bound must be
        // below its upper one.
        bool all_ones = (s0 & s1 & t0 & t1) == 0x1FFF;
        if (!all_ones && !(s0 < s1 && t0 < t1))
            return;
        for (int c = 0; c < 4; c++)
            p->ve[c] = (uint16_t)bits_of(v, 64 + 16 * c, 16);
        p->kind = 1;
        return;
    }
    uint32_t m = modes.m[low & 0x7FF];
    if (!m)
        return;
    BlockMode& bm = p->bm;
    bm.wx = (int)(m & 15), bm.wy = (int)((m >> 4) & 15), bm.dual = (int)((m >> 8) & 1);
    bm.quant = (int)((m >> 9) & 31), bm.wbits = (int)(m >> 16);
    if (bm.wx > bw || bm.wy > bh)
        return;
    int parts = (int)((low >> 11) & 3) + 1;
    if (bm.dual && parts == 4)
        return;
    p->parts = parts;

    // Fields are taken downwards from the weights, so the order of the subtractions is the layout
    // of the block. With two partitions, two planes, 48 weight bits and mixed modes it goes 80,
    // 78, 76, which leaves 76 - 29 = 47 bits for colours.
    int below = 128 - bm.wbits;  // first bit above the colour data and extra bits
    int cems[4];
    int colour_start;
    if (parts == 1) {
        cems[0] = (int)((low >> 13) & 15);
        colour_start = 17;
    } else {
        uint32_t sel = (low >> 23) & 3;
        uint32_t val = (low >> 23) & 63;
        if (sel == 0) {
            for (int i = 0; i < parts; i++)
                cems[i] = (int)((val >> 2) & 15);
        } else {
            // Mixed modes need 3 bits per partition, one for the class and two for the mode. Four
            // of them fit above sel in the six header bits, so 2, 5 or 8 more lie under the
            // weights.
            int extra = 3 * parts - 4;
            below -= extra;
            val |= bits_of(v, below, extra) << 6;
            int base = (int)sel - 1;
            for (int i = 0; i < parts; i++) {
                int cls = base + (int)((val >> (2 + i)) & 1);
                cems[i] = cls << 2 | (int)((val >> (2 + parts + 2 * i)) & 3);
            }
        }
        colour_start = 29;
    }
    if (bm.dual) {
        below -= 2;
        p->ccs = (int)bits_of(v, below, 2);
    } else {
        p->ccs = -1;
    }
    int nvals = 0;
    for (int i = 0; i < parts; i++)
        nvals += ((cems[i] >> 2) + 1) * 2;
    // Also keeps the values inside cv and the pair index inside the nine rows of colour_levels.
    if (nvals > 18)
        return;
    int avail = below - colour_start;
    if (avail < 0)
        avail = 0;
    int level = colour_levels.l[nvals / 2 - 1][avail];
    if (level == 0xFF)
        return;

    // endpoints reads eight values whatever the mode. The last partition starts at value 16 at the
    // latest, so the eight spare entries keep those reads inside the array.
    uint8_t cv[18 + 8];
    // The mask clears what lies above the sequence, as ise_decode requires.
    ise_decode(low_bits(v >> colour_start, ise_bits(level, nvals)), level, nvals, cv);
    if (level != QUANT_256) {
        const uint8_t* t = cunq.data + cunq.off[level - QUANT_6];
        for (int i = 0; i < nvals; i++)
            cv[i] = t[cv[i]];
    }
    const uint8_t* vp = cv;
    for (int i = 0; i < parts; i++) {
        p->hdr[i] = hdr_mode(cems[i]);
        if (!p->hdr[i])
            endpoints(cems[i], vp, p->e[i][0], p->e[i][1]);
        // The step is taken for HDR partitions too, since their values also occupy the sequence.
        vp += ((cems[i] >> 2) + 1) * 2;
    }
    if (parts > 1)
        part_init(&p->ps, (int)((low >> 13) & 0x3FF), parts);
    p->kind = 2;
}

const uint8_t magenta[4] = {0xFF, 0x00, 0xFF, 0xFF};

void fill(uint8_t* out, int bw, int bh, int stride, const uint8_t* rgba)
{
    uint32_t px;
    memcpy(&px, rgba, 4);
    for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++)
            memcpy(out + 4 * ((size_t)y * stride + x), &px, 4);
}

// The texels of a block from their partitions (null: all 0) and weights,
// one texel's four components per vector.
template <bool Dual>
inline void texels(uint8_t* out, int stride, int bw, int bh, const uint8_t* tp, const uint8_t* w1,
                   const uint8_t* w2, int ccs, const int (*base)[4], const int (*diff)[4])
{
    __m128i sel = _mm_setzero_si128();
    // All ones in the lane of component ccs, so the blend below takes the second plane's weight
    // there and the first plane's elsewhere.
    if (Dual)
        sel = _mm_cmpeq_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(ccs));
    __m128i B = _mm_loadu_si128((const __m128i*)base[0]), D = _mm_loadu_si128((const __m128i*)diff[0]);
    for (int y = 0; y < bh; y++) {
        uint8_t* row = out + 4 * (size_t)y * stride;
        for (int x = 0; x < bw; x++) {
            int t = y * bw + x;
            if (tp) {
                B = _mm_loadu_si128((const __m128i*)base[tp[t]]);
                D = _mm_loadu_si128((const __m128i*)diff[tp[t]]);
            }
            __m128i w = _mm_set1_epi32(w1[t]);
            if (Dual)
                w = _mm_blendv_epi8(w, _mm_set1_epi32(w2[t]), sel);
            // The largest sum is 65535 x 64 + 32, which fits a signed 32-bit lane and gives 255
            // after the shift. The saturating packs below therefore only narrow the values.
            __m128i r = _mm_srai_epi32(_mm_add_epi32(B, _mm_mullo_epi32(D, w)), 14);
            r = _mm_packus_epi32(r, r);
            r = _mm_packus_epi16(r, r);
            int v = _mm_cvtsi128_si32(r);
            memcpy(row + 4 * x, &v, 4);
        }
    }
}

// Decodes one block into rows `stride` texels apart. false for an illegal
// block (magenta written).
bool decode_block(const uint8_t* block, int bw, int bh, int srgb, uint8_t* out, int stride)
{
    Parsed p;
    u128 v = load_block(block);
    parse(v, bw, bh, &p);
    if (p.kind == 0) {
        fill(out, bw, bh, stride, magenta);
        return false;
    }
    if (p.kind == 1) {
        uint8_t c[4] = {(uint8_t)(p.ve[0] >> 8), (uint8_t)(p.ve[1] >> 8), (uint8_t)(p.ve[2] >> 8),
                        (uint8_t)(p.ve[3] >> 8)};
        fill(out, bw, bh, stride, c);
        return true;
    }
    const BlockMode& bm = p.bm;

    // Weights: the grid read bit-reversed from the top of the block, planes
    // interleaved, then unquantised. The zeroed row after the grid lets the
    // infill read past its last column and row (with weight 0).
    int nw = bm.wx * bm.wy * (bm.dual + 1);
    // The mode table admits 64 weights at most over both planes.
    uint8_t raw[64];
    ise_decode(low_bits(rev128(v), bm.wbits), bm.quant, nw, raw);
    const uint8_t* wt = wunq.data + wunq.off[bm.quant];
    // Room for 64 weights and the zeroed tail of up to 13.
    uint8_t g[2][80];
    int ng = bm.wx * bm.wy;
    memset(g[0] + ng, 0, (size_t)bm.wx + 1);
    memset(g[1] + ng, 0, (size_t)bm.wx + 1);
    if (bm.dual) {
        for (int i = 0; i < nw / 2; i++)
            g[0][i] = wt[raw[2 * i]], g[1][i] = wt[raw[2 * i + 1]];
    } else {
        for (int i = 0; i < nw; i++)
            g[0][i] = wt[raw[i]];
    }

    // Infill to texels.
    int nt = bw * bh;
    uint8_t tw[2][144];
    int planes = bm.dual + 1;
    if (bm.wx == bw && bm.wy == bh) {
        for (int pl = 0; pl < planes; pl++)
            memcpy(tw[pl], g[pl], (size_t)nt);
    } else {
        // Grid positions are in sixteenths of a cell. For a width of 8 and a grid of 5, x = 3
        // gives (146 x 3 x 4 + 32) >> 6 = 27: column 1, 11/16 of the way to column 2.
        int ds = infill_step[bw], dt = infill_step[bh];
        uint8_t js[12], fs[12], jt[12], ft[12];
        for (int x = 0; x < bw; x++) {
            int gs = (ds * x * (bm.wx - 1) + 32) >> 6;
            js[x] = (uint8_t)(gs >> 4), fs[x] = (uint8_t)(gs & 15);
        }
        for (int y = 0; y < bh; y++) {
            int gt = (dt * y * (bm.wy - 1) + 32) >> 6;
            jt[y] = (uint8_t)(gt >> 4), ft[y] = (uint8_t)(gt & 15);
        }
        for (int pl = 0; pl < planes; pl++) {
            const uint8_t* G = g[pl];
            for (int y = 0; y < bh; y++)
                for (int x = 0; x < bw; x++) {
                    int f_s = fs[x], f_t = ft[y];
                    int v0 = js[x] + jt[y] * bm.wx;
                    // The four factors sum to 16, so the result stays within 0..64. f_s = 11 and
                    // f_t = 8 give w11 = 6, w10 = 2, w01 = 5 and w00 = 3.
                    int w11 = (f_s * f_t + 8) >> 4;
                    int w10 = f_t - w11, w01 = f_s - w11, w00 = 16 - f_s - f_t + w11;
                    tw[pl][y * bw + x] = (uint8_t)((G[v0] * w00 + G[v0 + 1] * w01 + G[v0 + bm.wx] * w10 +
                                                    G[v0 + bm.wx + 1] * w11 + 8) >> 4);
                }
        }
    }

    // Endpoints expanded to 16 bits; HDR partitions become magenta. A texel
    // component (e0 x (64 - w) + e1 x w + 32) >> 14 is computed as
    // (64 e0 + 32 + (e1 - e0) x w) >> 14.
    int base[4][4], diff[4][4];
    for (int i = 0; i < p.parts; i++)
        for (int c = 0; c < 4; c++) {
            int a = p.hdr[i] ? magenta[c] : p.e[i][0][c];
            int b = p.hdr[i] ? magenta[c] : p.e[i][1][c];
            // 255 expands to 65408 for sRGB and to 65535 otherwise; both have the upper byte 255.
            int e0 = srgb ? a * 256 + 128 : a * 257;
            int e1 = srgb ? b * 256 + 128 : b * 257;
            base[i][c] = e0 * 64 + 32;
            diff[i][c] = e1 - e0;
        }
    uint8_t tp[144];
    if (p.parts > 1) {
        // Blocks of fewer than 31 texels double their coordinates before the partition lookup: 6 x
        // 5 does, 8 x 4 does not.
        int small = nt < 31;
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++)
                tp[y * bw + x] = (uint8_t)part_of(&p.ps, x << small, y << small);
    }
    if (bm.dual)
        texels<true>(out, stride, bw, bh, p.parts > 1 ? tp : nullptr, tw[0], tw[1], p.ccs, base, diff);
    else
        texels<false>(out, stride, bw, bh, p.parts > 1 ? tp : nullptr, tw[0], tw[0], -1, base, diff);
    return true;
}

// The bounds match the fixed arrays of the decoder, which hold 12 per side and 144 texels, and
// keep infill_step within its filled entries.
bool footprint_ok(int bw, int bh) { return bw >= 4 && bw <= 12 && bh >= 4 && bh <= 12; }

}  // namespace

// The extern declarations in the header give these references external linkage, while the tables
// themselves stay local to this unit.
const uint8_t (&wunq_data)[142] = wunq.data;
const uint16_t (&wunq_off)[12] = wunq.off;
const uint8_t (&cunq_data)[936] = cunq.data;
const uint16_t (&cunq_off)[16] = cunq.off;

bool astc_decode_block(const uint8_t* block, int bw, int bh, int srgb, uint8_t* out)
{
    if (!footprint_ok(bw, bh))
        return false;
    return decode_block(block, bw, bh, srgb, out, bw);
}

bool astc_block_alpha_one(const uint8_t* block, int bw, int bh)
{
    if (!footprint_ok(bw, bh))
        return false;
    Parsed p;
    parse(load_block(block), bw, bh, &p);
    // Tests the upper byte only, since that is what decode_block writes for a void extent.
    if (p.kind == 1)
        return (p.ve[3] >> 8) == 0xFF;
    if (p.kind == 0)
        return false;
    // With both endpoints at 255 the blend gives 255 for any weight, so the weights need not be
    // read.
    for (int i = 0; i < p.parts; i++)
        if (p.hdr[i] || p.e[i][0][3] != 255 || p.e[i][1][3] != 255)
            return false;
    return true;
}

void astc_decode_rows(const AstcJob* j, uint32_t by0, uint32_t by1)
{
    uint8_t scratch[12 * 12 * 4];
    size_t pitch = (size_t)j->width * 4;
    // When the image is one block wide, an output row is as long as a block row, and a block of
    // full height can be decoded in place.
    bool direct = j->width == (uint32_t)j->bw;
    for (uint32_t by = by0; by < by1; by++) {
        uint32_t y0 = by * (uint32_t)j->bh;
        // Compares what is left below y0 instead of adding bh to it, so nothing can overflow. y0
        // is below height for each block row of the job.
        uint32_t rows = j->height - y0 < (uint32_t)j->bh ? j->height - y0 : (uint32_t)j->bh;
        const uint8_t* src = j->blocks + (size_t)by * j->bx * 16;
        uint8_t* dst = j->out + (size_t)y0 * pitch;
        if (direct && rows == (uint32_t)j->bh) {
            decode_block(src, j->bw, j->bh, j->srgb, dst, j->bw);
            continue;
        }
        for (uint32_t bx = 0; bx < j->bx; bx++) {
            uint32_t x0 = bx * (uint32_t)j->bw;
            uint32_t cols = j->width - x0 < (uint32_t)j->bw ? j->width - x0 : (uint32_t)j->bw;
            // Edge blocks are decoded whole and then cut: with a width of 10 and bw = 4, the third
            // block starts at x0 = 8 and only 2 columns are copied.
            decode_block(src + (size_t)bx * 16, j->bw, j->bh, j->srgb, scratch, j->bw);
            for (uint32_t y = 0; y < rows; y++)
                memcpy(dst + y * pitch + (size_t)x0 * 4, scratch + (size_t)y * j->bw * 4, (size_t)cols * 4);
        }
    }
}

bool astc_job_init(AstcJob* j, const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                   uint8_t* out)
{
    if (!footprint_ok(bw, bh))
        return false;
    // Summed in 64 bits so that a size near 2^32 is refused instead of wrapping to a small block
    // count. A width of 10 with bw = 4 gives 13 / 4 = 3 blocks; a width of 0 gives none.
    uint64_t wx = (uint64_t)width + (uint64_t)bw - 1, hy = (uint64_t)height + (uint64_t)bh - 1;
    if (wx > UINT32_MAX || hy > UINT32_MAX)
        return false;
    j->blocks = blocks, j->out = out, j->width = width, j->height = height;
    j->bw = bw, j->bh = bh, j->srgb = srgb;
    j->bx = (uint32_t)(wx / (uint64_t)bw), j->by = (uint32_t)(hy / (uint64_t)bh);
    j->chunk = 0;
    return true;
}

void astc_decode_ldr(const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                     uint8_t* rgba_out)
{
    // The job is filled only when astc_job_init accepts the size, so it must not be used after a
    // refusal.
    AstcJob j;
    if (astc_job_init(&j, blocks, width, height, bw, bh, srgb, rgba_out))
        astc_decode_rows(&j, 0, j.by);
}
