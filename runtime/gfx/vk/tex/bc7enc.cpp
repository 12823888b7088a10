// BC7 block encoder (see bc7enc.h). Block layout, partition shapes and
// anchor positions are the BC7 format's; the search is our own: principal
// axis fit, least-squares refinement, p-bit trials, best mode by weighted
// squared error.
#include "gfx/vk/tex/bc7enc.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// ---- the format's tables --------------------------------------------------------
// Subset of each texel (rows of four from the top) in the two- and
// three-subset partitions, and the anchor texel of subsets 1 and 2.
static const char kPart2[64][17] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111",
    "0000000100010011", "0011011101111111", "0001001101111111", "0000000100110111",
    "0000000000010011", "0011011111111111", "0000000101111111", "0000000000010111",
    "0001011111111111", "0000000011111111", "0000111111111111", "0000000000001111",
    "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001",
    "0011000100010000", "0000100010001100", "0110011001100110", "0011011001101100",
    "0001011111101000", "0000111111110000", "0111000110001110", "0011100110011100",
    "0101010101010101", "0000111100001111", "0101101001011010", "0011001111001100",
    "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100",
    "0110100110010110", "0011110011000011", "0110011010011001", "0000011001100000",
    "0100111001000000", "0010011100100000", "0000001001110010", "0000010011100100",
    "0110110010010011", "0011011011001001", "0110001110011100", "0011100111000110",
    "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};
// Each row is 16 digits and a terminator, turned into numbers by build_tables. Mode 0 has 4
// partition bits, so it can reach just the first 16 rows.
static const char kPart3[64][17] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111",
    "0000000011221122", "0011001100220022", "0022002211111111", "0011001122112211",
    "0000000011112222", "0000111111112222", "0000111122222222", "0012001200120012",
    "0112011201120112", "0122012201220122", "0011011211221222", "0011200122002220",
    "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210",
    "0122012200110000", "0012001211222222", "0110122112210110", "0000011012211221",
    "0022110211020022", "0110011020022222", "0011012201220011", "0000200022112221",
    "0000000211221222", "0222002200120011", "0011001200220222", "0120012001200120",
    "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122",
    "0022001100220011", "0220122102201221", "0101222222220101", "0000212121212121",
    "0101010101012222", "0222011102220111", "0002111200021112", "0000211221122112",
    "0222011101110222", "0002111211120002", "0110011001102222", "0000000021122112",
    "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};
// The index of an anchor texel is stored one bit short, so its top bit has to be 0. Each entry
// must name a texel of subset 1: partition 17 has anchor 2, and the third digit of its row is 1.
// Subset 0 is anchored at texel 0.
static const uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
    15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
    6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
};
static const uint8_t kAnchor3a[64] = {
    3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3,
    3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
    8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
    3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
};
// Anchors of subset 2, where kAnchor3a holds those of subset 1. In partition 0 they are texels 15
// and 3, whose digits are 2 and 1.
static const uint8_t kAnchor3b[64] = {
    15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8,
    15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
    15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8,
    15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
};

// The widths drive both the fitting and pack. With the mode marker and one index bit saved per
// subset and index set, each row adds up to 128 bits: mode 6 is 7 + 56 colour and alpha + 2 p-bits
// + 63 index bits.
struct ModeDesc {
    uint8_t ns, pb, rb, isb, cb, ab, epb, spb, ib, ib2;
};
// Subsets, partition bits, rotation bits, index-selection bits, colour bits,
// alpha bits, per-endpoint p-bits, shared p-bits, index bits, second index bits.
const ModeDesc kMode[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};
// The three weight tables are symmetric: entry k and its mirror from the end add up to 64, as 21 +
// 43 do. fix_anchors relies on this when it swaps endpoints and mirrors the indices without
// changing a decoded colour.
const uint8_t kW2[4] = {0, 21, 43, 64};
const uint8_t kW3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const uint8_t kW4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* weights_of(int ib) { return ib == 2 ? kW2 : ib == 3 ? kW3 : kW4; }

// build_tables fills these three tables once and the encoder just reads them afterwards. The first
// dimension is the subset count itself, hence 4 entries for counts 1 to 3.
uint8_t g_subset[4][64][16];   // [subsets][partition][texel]
uint8_t g_anchor[4][64][3];    // [subsets][partition][subset]
uint8_t g_solid5[256][2];      // mode-5 colour endpoints whose weight-21 mix is the value
std::once_flag g_once;

// An endpoint channel of `bits` bits (plus p-bit p, -1 for none) as 8 bits:
// the value's top bits repeated below it.
inline int unq(int q, int bits, int p)
{
    // For example 5-bit 17 is shifted to 136 and gets 136 >> 5 = 4 below it, giving 140. A 7-bit
    // value with a p-bit is already 8 bits wide and stays as it is.
    int v = q, n = bits;
    if (p >= 0) {
        v = (q << 1) | p;
        n++;
    }
    v <<= 8 - n;
    return v | (v >> n);
}

// The decoder's interpolation, rounded to nearest by the 32. Weights 0 and 64 return a and b
// exactly.
inline int mix(int a, int b, int w) { return ((64 - w) * a + w * b + 32) >> 6; }

// The stored value of `bits` bits (p-bit p or none) whose expansion is
// nearest to x.
int quant(float x, int bits, int p)
{
    int top = (1 << bits) - 1;
    int q0 = (int)(x * top / 255.0f + 0.5f), xi = (int)(x + 0.5f);   // x is 0..255
    int best = 0, bd = 1 << 30;
    // The scaled guess ignores the p-bit and the bit repetition, so its neighbours are tried as
    // well. For x = 128, 7 bits and p = 1 the guess is 64, which expands to 129; 63 expands to
    // 127, equally far away, and the lower one is kept because a tie does not replace it.
    for (int q = q0 - 1; q <= q0 + 1; q++) {
        if (q < 0 || q > top)
            continue;
        int d = abs(unq(q, bits, p) - xi);
        if (d < bd) {
            bd = d;
            best = q;
        }
    }
    return best;
}

void build_tables()
{
    for (int p = 0; p < 64; p++) {
        for (int i = 0; i < 16; i++) {
            // One subset is stored as a partition table of zeros, so the loops over subsets need
            // no special case for mode 6.
            g_subset[1][p][i] = 0;
            g_subset[2][p][i] = (uint8_t)(kPart2[p][i] - '0');
            g_subset[3][p][i] = (uint8_t)(kPart3[p][i] - '0');
        }
        g_anchor[1][p][0] = g_anchor[2][p][0] = g_anchor[3][p][0] = 0;
        g_anchor[2][p][1] = kAnchor2[p];
        g_anchor[3][p][1] = kAnchor3a[p];
        g_anchor[3][p][2] = kAnchor3b[p];
    }
    // Solid blocks: every value 0..255 is the weight-21 mix of two 7-bit
    // endpoints near it.
    for (int c = 0; c < 256; c++) {
        // Tries the pairs within 4 of c / 2 and keeps the first with the smallest distance. Value
        // 1 shows why a pair is needed: 7-bit values expand to 0 or 2 there, but the pair (0, 1)
        // mixes to (21 * 2 + 32) >> 6 = 1.
        int bd = 1 << 30;
        for (int a = std::max(0, c / 2 - 4); a <= std::min(127, c / 2 + 4); a++)
            for (int b = std::max(0, c / 2 - 4); b <= std::min(127, c / 2 + 4); b++) {
                int d = abs(mix(unq(a, 7, -1), unq(b, 7, -1), 21) - c);
                if (d < bd) {
                    bd = d;
                    g_solid5[c][0] = (uint8_t)a;
                    g_solid5[c][1] = (uint8_t)b;
                }
            }
    }
}

// ---- one subset's endpoints -------------------------------------------------------
// What is encoded of a subset: nch channels from channel ch0 of each texel.
struct Fmt {
    int ch0, nch;
    int bits[4];
    int pmode;       // 0 none, 1 one p-bit per endpoint, 2 one shared by both
    int ib;          // index bits
    float w[4];      // weights of the encoded channels
    int equal_p;     // per-endpoint p-bits tried only as (0, 0) and (1, 1)
    int mean_p;      // the shared p-bit from the texels' mean, not searched
    float pbit1;     // error factor when every p-bit is 1
    int ls_passes;   // least-squares passes
    const uint8_t* fixed;  // forced indices (one per texel of the subset), or null
};

// idx runs in the order in which the subset's texels were collected, not by position in the block;
// encode_part maps it back. p is -1 where the mode has no p-bit, and err is weighted.
struct Fit {
    int q[2][4];
    int p[2];
    uint8_t idx[16];
    float err;
};

// The first n entries of v are valid, packed without gaps.
struct Px {
    int n;
    float v[16][4];
};

// Quantises lo/hi with p-bits p0/p1 and picks each texel's index (or takes
// the forced ones); the fit's error.
void eval(const Px& s, const Fmt& f, const float* lo, const float* hi, int p0, int p1, Fit* out)
{
    // Holds the endpoints as the decoder will expand them, so the palette below and the error
    // measure the stored result and not the float endpoints.
    int e[2][4];
    for (int c = 0; c < f.nch; c++) {
        out->q[0][c] = quant(lo[c], f.bits[c], p0);
        out->q[1][c] = quant(hi[c], f.bits[c], p1);
        e[0][c] = unq(out->q[0][c], f.bits[c], p0);
        e[1][c] = unq(out->q[1][c], f.bits[c], p1);
    }
    out->p[0] = p0;
    out->p[1] = p1;
    const uint8_t* wt = weights_of(f.ib);
    int nk = 1 << f.ib;
    int pal[16][4];
    for (int k = 0; k < nk; k++)
        for (int c = 0; c < f.nch; c++)
            pal[k][c] = mix(e[0][c], e[1][c], wt[k]);
    float total = 0;
    for (int i = 0; i < s.n; i++) {
        float best = 1e30f;
        int bk = 0;
        for (int k = 0; k < nk; k++) {
            // With forced indices a single palette entry is compared, so bk becomes the forced
            // index and the error is that of the forced choice.
            if (f.fixed && k != f.fixed[i])
                continue;
            float d = 0;
            for (int c = 0; c < f.nch; c++) {
                float x = pal[k][c] - s.v[i][c];
                d += f.w[c] * x * x;
            }
            if (d < best) {
                best = d;
                bk = k;
            }
        }
        out->idx[i] = (uint8_t)bk;
        total += best;
    }
    // Scales the score and not the pixels: a factor above 1 makes the pair (1, 1) less likely to
    // win, one below 1 more likely. From here on err need not be a plain squared error.
    if (f.pmode && p0 == 1 && p1 == 1)
        total *= f.pbit1;
    out->err = total;
}

// The best p-bit choice for endpoints lo/hi.
void eval_pbits(const Px& s, const Fmt& f, const float* lo, const float* hi, Fit* best)
{
    Fit t;
    best->err = 1e30f;
    // Strictly less, so among equal choices the one tried first stays.
    auto take = [&](int p0, int p1) {
        eval(s, f, lo, hi, p0, p1, &t);
        if (t.err < best->err)
            *best = t;
    };
    if (f.pmode == 0) {
        // -1 tells quant and unq that there is no p-bit to append.
        take(-1, -1);
    } else if (f.pmode == 2) {
        if (f.mean_p) {
            float m = 0;
            for (int c = 0; c < f.nch; c++)
                m += (lo[c] + hi[c]) * 0.5f;
            // Takes the parity of the average endpoint value: 100.6 rounds to 101, so the shared
            // bit is 1. This saves one of the two evaluations.
            int p = (int)lroundf(m / f.nch) & 1;
            take(p, p);
        } else {
            take(0, 0);
            take(1, 1);
        }
    } else {
        take(0, 0);
        take(1, 1);
        if (!f.equal_p) {
            // Mixed pairs come last, so they are taken when they are strictly better than both
            // equal ones.
            take(0, 1);
            take(1, 0);
        }
    }
}

// Endpoints minimising the squared error for the fit's indices; 0 when the
// indices do not determine them (all equal).
int least_squares(const Px& s, const Fmt& f, const Fit& fit, float* lo, float* hi)
{
    // Models each texel as u * lo + t * hi, with t the weight of its index, and solves the 2 x 2
    // normal equations. Channels are solved one by one, so their error weights cancel out and are
    // not needed here.
    const uint8_t* wt = weights_of(f.ib);
    float A = 0, B = 0, C = 0, X0[4] = {0, 0, 0, 0}, X1[4] = {0, 0, 0, 0};
    for (int i = 0; i < s.n; i++) {
        float t = wt[fit.idx[i]] / 64.0f, u = 1.0f - t;
        A += u * u;
        B += u * t;
        C += t * t;
        for (int c = 0; c < f.nch; c++) {
            X0[c] += u * s.v[i][c];
            X1[c] += t * s.v[i][c];
        }
    }
    // With one index throughout, A * C equals B * B and the two endpoints cannot be told apart. lo
    // and hi are then left untouched for the caller.
    float det = A * C - B * B;
    if (fabsf(det) < 1e-6f)
        return 0;
    for (int c = 0; c < f.nch; c++) {
        // The solution may lie outside the colour range, while quant expects 0..255.
        lo[c] = std::clamp((C * X0[c] - B * X1[c]) / det, 0.0f, 255.0f);
        hi[c] = std::clamp((A * X1[c] - B * X0[c]) / det, 0.0f, 255.0f);
    }
    return 1;
}

// The subset's mean and principal axis (unit length; any axis for a flat
// subset) over the encoded channels.
void axis_of(const Px& s, int nch, float* mean, float* axis)
{
    for (int c = 0; c < nch; c++) {
        mean[c] = 0;
        for (int i = 0; i < s.n; i++)
            mean[c] += s.v[i][c];
        mean[c] /= (float)std::max(s.n, 1);
    }
    float cov[4][4] = {};
    for (int i = 0; i < s.n; i++) {
        float d[4];
        for (int a = 0; a < nch; a++)
            d[a] = s.v[i][a] - mean[a];
        // The covariance is symmetric, so the upper half is summed and then mirrored.
        for (int a = 0; a < nch; a++)
            for (int b = a; b < nch; b++)
                cov[a][b] += d[a] * d[b];
    }
    for (int a = 0; a < nch; a++)
        for (int b = 0; b < a; b++)
            cov[a][b] = cov[b][a];
    // Power iteration: multiplying by the covariance again and again turns v towards the direction
    // of greatest spread. The unequal start values matter, as a start of all ones would be
    // perpendicular to an axis such as (1, -1, 0) and yield nothing.
    float v[4];
    for (int c = 0; c < nch; c++)
        v[c] = 1.0f + 0.1f * c;
    for (int it = 0; it < 8; it++) {
        float nv[4] = {0, 0, 0, 0}, n2 = 0;
        for (int a = 0; a < nch; a++) {
            for (int b = 0; b < nch; b++)
                nv[a] += cov[a][b] * v[b];
            n2 += nv[a] * nv[a];
        }
        // No spread along v, as in a flat subset. v keeps its last value, which is a usable
        // direction.
        if (n2 < 1e-12f)
            break;
        float inv = 1.0f / sqrtf(n2);
        for (int a = 0; a < nch; a++)
            v[a] = nv[a] * inv;
    }
    // After an early break v can still be the start vector, which is not of unit length.
    float n2 = 0;
    for (int c = 0; c < nch; c++)
        n2 += v[c] * v[c];
    float inv = 1.0f / sqrtf(n2);
    for (int c = 0; c < nch; c++)
        axis[c] = v[c] * inv;
}

// Endpoints start at the extremes of the texels along the principal axis, are quantised by
// eval_pbits, and are then refined by alternating between solving endpoints for the indices and
// choosing indices for the endpoints.
void fit_subset(const Px& s, const Fmt& f, Fit* out)
{
    if (s.n == 0) {
        memset(out, 0, sizeof *out);
        out->p[0] = out->p[1] = f.pmode ? 0 : -1;
        return;
    }
    float mean[4], axis[4], lo[4], hi[4];
    axis_of(s, f.nch, mean, axis);
    float tmin = 1e30f, tmax = -1e30f;
    for (int i = 0; i < s.n; i++) {
        float t = 0;
        // Position along the axis, relative to the mean. The smallest and largest become the two
        // ends of the line.
        for (int c = 0; c < f.nch; c++)
            t += (s.v[i][c] - mean[c]) * axis[c];
        tmin = std::min(tmin, t);
        tmax = std::max(tmax, t);
    }
    for (int c = 0; c < f.nch; c++) {
        lo[c] = std::clamp(mean[c] + tmin * axis[c], 0.0f, 255.0f);
        hi[c] = std::clamp(mean[c] + tmax * axis[c], 0.0f, 255.0f);
    }
    if (f.fixed) {
        // Endpoints for the forced indices come from least squares alone.
        Fit t{};
        // Forced indices look up the weight table directly, so each must be below 1 << ib, which
        // is 16 in mode 6.
        memcpy(t.idx, f.fixed, 16);
        if (!least_squares(s, f, t, lo, hi))
            for (int c = 0; c < f.nch; c++)
                lo[c] = hi[c] = mean[c];
    }
    eval_pbits(s, f, lo, hi, out);
    // Each pass starts from the indices of the best fit so far and is kept only if it lowers the
    // error. More passes can therefore not make the result worse, and the loop ends at the first
    // one that does not help.
    for (int pass = 0; pass < f.ls_passes && out->err > 0; pass++) {
        if (!least_squares(s, f, *out, lo, hi))
            break;
        Fit t;
        eval_pbits(s, f, lo, hi, &t);
        if (t.err >= out->err)
            break;
        *out = t;
    }
}

// ---- whole blocks -------------------------------------------------------------------
struct Enc {
    // part selects the row of the partition tables. In modes 4 and 5 rot is the channel swapped
    // with alpha, 0 for none, and isb gives colour the longer indices.
    int mode, part, rot, isb;
    int q[3][2][4];    // subset, endpoint, channel
    int p[3][2];
    // Indexed by position in the block, unlike Fit::idx. fix_anchors may still mirror the values
    // before they are written.
    uint8_t ci[16];    // colour (or the only) indices
    uint8_t ai[16];    // alpha indices (modes 4 and 5)
    float err;
};

// What stays the same over all modes tried for one block. prm is the caller's pointer and is
// borrowed for the duration of the call.
struct Ctx {
    float px[16][4];
    float w[4];
    int opaque;
    const bc7enc_compress_block_params* prm;
    int ls_passes;
};

float alpha_err(const Ctx& x)
{
    // Modes without alpha bits decode to alpha 255, so this is the cost of dropping the alpha of
    // the block. It is 0 for an opaque one.
    float e = 0;
    for (int i = 0; i < 16; i++) {
        float d = 255.0f - x.px[i][3];
        e += x.w[3] * d * d;
    }
    return e;
}

Fmt fmt_for(const Ctx& x, int mode)
{
    const ModeDesc& m = kMode[mode];
    Fmt f{};
    f.ch0 = 0;
    // Modes 0 to 3 have no alpha bits and are fitted in three channels; the alpha cost is added by
    // encode_part.
    f.nch = m.ab ? 4 : 3;
    for (int c = 0; c < 4; c++) {
        f.bits[c] = c < 3 ? m.cb : m.ab;
        f.w[c] = x.w[c];
    }
    f.pmode = m.epb ? 1 : m.spb ? 2 : 0;
    f.ib = m.ib;
    f.equal_p = mode == 6 && x.prm->m_quant_mode6_endpoints;
    f.mean_p = mode == 1 && x.prm->m_bias_mode1_pbits;
    f.pbit1 = x.prm->m_pbit1_weight;
    f.ls_passes = x.ls_passes;
    return f;
}

float mode_weight(const Ctx& x, int mode)
{
    // The factor multiplies a mode's error before modes are compared, so a value above 1 makes
    // that mode win less often. Modes without a setting compete with their plain error.
    switch (mode) {
    case 1: return x.prm->m_mode1_error_weight;
    case 5: return x.prm->m_mode5_error_weight;
    case 6: return x.prm->m_mode6_error_weight;
    case 7: return x.prm->m_mode7_error_weight;
    default: return 1.0f;
    }
}

// One partition of a mode with one index set (0, 1, 2, 3, 6, 7).
void encode_part(const Ctx& x, int mode, int part, const uint8_t* fixed, Enc* out)
{
    // Collects the texels of each subset, fits them on their own and writes the indices back to
    // their places. The errors add up because the subsets share no endpoints.
    const ModeDesc& m = kMode[mode];
    Fmt f = fmt_for(x, mode);
    out->mode = mode;
    out->part = part;
    out->rot = out->isb = 0;
    out->err = m.ab ? 0 : alpha_err(x);
    for (int s = 0; s < m.ns; s++) {
        Px px;
        px.n = 0;
        int ids[16];
        uint8_t fx[16];
        for (int i = 0; i < 16; i++)
            if (g_subset[m.ns][part][i] == s) {
                // Remembers where the texel came from, since fit.idx is numbered by collection
                // order.
                ids[px.n] = i;
                if (fixed)
                    fx[px.n] = fixed[i];
                memcpy(px.v[px.n++], x.px[i], sizeof x.px[i]);
            }
        f.fixed = fixed ? fx : nullptr;
        Fit fit;
        fit_subset(px, f, &fit);
        for (int e = 0; e < 2; e++) {
            for (int c = 0; c < 4; c++)
                out->q[s][e][c] = c < f.nch ? fit.q[e][c] : 0;
            out->p[s][e] = fit.p[e] < 0 ? 0 : fit.p[e];
        }
        for (int i = 0; i < px.n; i++)
            out->ci[ids[i]] = fit.idx[i];
        out->err += fit.err;
    }
    // Applied once to the sum, alpha cost included, so that it compares with the errors of the
    // other modes.
    out->err *= mode_weight(x, mode);
}

// Modes 4 and 5: colour and alpha fitted apart, one channel rotated into the
// alpha slot.
void encode_sep(const Ctx& x, int mode, int rot, int isb, Enc* out)
{
    const ModeDesc& m = kMode[mode];
    float w[4] = {x.w[0], x.w[1], x.w[2], x.w[3]};
    Px col, alp;
    col.n = alp.n = 16;
    for (int i = 0; i < 16; i++) {
        float v[4] = {x.px[i][0], x.px[i][1], x.px[i][2], x.px[i][3]};
        // rot 1, 2 or 3 puts red, green or blue into the separately coded slot and alpha into its
        // place. This helps where one colour channel does not follow the other two, since it then
        // gets its own endpoints and indices.
        if (rot)
            std::swap(v[3], v[rot - 1]);
        memcpy(col.v[i], v, sizeof v);
        alp.v[i][0] = v[3];
    }
    if (rot)
        std::swap(w[3], w[rot - 1]);
    Fmt fc{}, fa{};
    fc.nch = 3;
    fa.nch = 1;
    for (int c = 0; c < 3; c++) {
        fc.bits[c] = m.cb;
        fc.w[c] = w[c];
    }
    fa.bits[0] = m.ab;
    fa.w[0] = w[3];
    // Mode 4 has one 2-bit and one 3-bit index set, and isb decides which of them colour gets.
    // Mode 5 has two 2-bit sets. fix_anchors derives the same widths and has to agree with these
    // lines.
    fc.ib = mode == 4 && isb ? 3 : 2;
    fa.ib = mode == 4 && !isb ? 3 : 2;
    fc.ls_passes = fa.ls_passes = x.ls_passes;
    fc.pbit1 = fa.pbit1 = 1.0f;
    Fit a, b;
    fit_subset(col, fc, &a);
    fit_subset(alp, fa, &b);
    out->mode = mode;
    out->part = 0;
    out->rot = rot;
    out->isb = isb;
    for (int e = 0; e < 2; e++) {
        for (int c = 0; c < 3; c++)
            out->q[0][e][c] = a.q[e][c];
        out->q[0][e][3] = b.q[e][0];
        out->p[0][e] = 0;
    }
    memcpy(out->ci, a.idx, 16);
    memcpy(out->ai, b.idx, 16);
    out->err = (a.err + b.err) * mode_weight(x, mode);
}

// A block of one colour as mode 5: every texel the weight-21 mix of the
// colour's endpoint pair, alpha from equal 8-bit endpoints.
void encode_solid(const uint8_t* c, Enc* out)
{
    memset(out, 0, sizeof *out);
    out->mode = 5;
    for (int ch = 0; ch < 3; ch++) {
        out->q[0][0][ch] = g_solid5[c[ch]][0];
        out->q[0][1][ch] = g_solid5[c[ch]][1];
    }
    // With both ends equal each index decodes to the same alpha, and the 8 bits of mode 5 hold it
    // exactly.
    out->q[0][0][3] = out->q[0][1][3] = c[3];
    for (int i = 0; i < 16; i++) {
        // Index 1 has weight 21 in the 2-bit table, the weight g_solid5 was built for. Its top bit
        // is 0, so fix_anchors leaves the pair in order.
        out->ci[i] = 1;
        out->ai[i] = 0;
    }
    out->err = 0;
}

// How well a partition can do at best: per subset, the weighted error of
// the texels off their principal line (*off), and the expected error of
// spreading them over the steps of the line between their extremes, as a
// step's rounding error (range / steps)^2 / 12 per texel: *spread is that sum
// for one step, to be divided by steps^2.
void estimate(const Ctx& x, int ns, int part, float* off, float* spread)
{
    float sw[4];
    // Scaling a channel by the root of its weight turns plain squared distances into weighted
    // ones, so the axis takes the weights into account too.
    for (int c = 0; c < 4; c++)
        sw[c] = sqrtf(x.w[c]);
    *off = *spread = 0;
    for (int s = 0; s < ns; s++) {
        Px px;
        px.n = 0;
        for (int i = 0; i < 16; i++)
            if (g_subset[ns][part][i] == s) {
                for (int c = 0; c < 4; c++)
                    px.v[px.n][c] = x.px[i][c] * sw[c];
                px.n++;
            }
        // One texel is matched by its own mean, so it adds nothing to either sum.
        if (px.n < 2)
            continue;
        float mean[4], axis[4], tmin = 1e30f, tmax = -1e30f;
        axis_of(px, 4, mean, axis);
        for (int i = 0; i < px.n; i++) {
            float d2 = 0, t = 0;
            for (int c = 0; c < 4; c++) {
                float d = px.v[i][c] - mean[c];
                // The squared distance from the line is the squared distance from the mean less
                // the squared part along the axis: an offset of (3, 4) from an axis (1, 0) leaves
                // 25 - 9 = 16. Rounding can push the difference just below zero, hence the clamp.
                d2 += d * d;
                t += d * axis[c];
            }
            *off += std::max(0.0f, d2 - t * t);
            tmin = std::min(tmin, t);
            tmax = std::max(tmax, t);
        }
        *spread += px.n * (tmax - tmin) * (tmax - tmin) / 12.0f;
    }
}

// The order in which the endpoints of each subset are stored puts a 0 in
// the top bit of its anchor texel's index: swap them where it does not.
void fix_anchors(Enc* e)
{
    // Mirroring an index and swapping the endpoints gives the same colour, because the weights are
    // symmetric: 3-bit index 6 becomes 7 - 6 = 1. pack has to call this before it drops the
    // anchors' top bits.
    const ModeDesc& m = kMode[e->mode];
    if (m.ib2) {
        int cb = e->mode == 4 && e->isb ? 3 : 2, ab = e->mode == 4 && !e->isb ? 3 : 2;
        if (e->ci[0] >> (cb - 1)) {
            // Colour and alpha have separate indices here, so each is swapped on its own. Channel
            // 3 must stay put in this step.
            for (int c = 0; c < 3; c++)
                std::swap(e->q[0][0][c], e->q[0][1][c]);
            for (int i = 0; i < 16; i++)
                e->ci[i] = (uint8_t)((1 << cb) - 1 - e->ci[i]);
        }
        if (e->ai[0] >> (ab - 1)) {
            std::swap(e->q[0][0][3], e->q[0][1][3]);
            for (int i = 0; i < 16; i++)
                e->ai[i] = (uint8_t)((1 << ab) - 1 - e->ai[i]);
        }
        return;
    }
    for (int s = 0; s < m.ns; s++) {
        int a = g_anchor[m.ns][e->part][s];
        if (!(e->ci[a] >> (m.ib - 1)))
            continue;
        for (int c = 0; c < 4; c++)
            std::swap(e->q[s][0][c], e->q[s][1][c]);
        // The p-bits belong to their endpoints; left behind, they would change the expanded
        // values.
        std::swap(e->p[s][0], e->p[s][1]);
        for (int i = 0; i < 16; i++)
            if (g_subset[m.ns][e->part][i] == s)
                e->ci[i] = (uint8_t)((1 << m.ib) - 1 - e->ci[i]);
    }
}

struct Bits {
    uint8_t b[16];
    int pos;
    // Appends the low n bits of v, lowest first. It only sets bits, so the buffer must start
    // zeroed, and a width of 0 writes nothing, which lets pack use the same calls for fields a
    // mode lacks.
    void put(uint32_t v, int n)
    {
        for (int i = 0; i < n; i++, pos++)
            if ((v >> i) & 1)
                b[pos >> 3] |= (uint8_t)(1 << (pos & 7));
    }
};

void pack(Enc* e, uint8_t* out)
{
    fix_anchors(e);
    const ModeDesc& m = kMode[e->mode];
    Bits w{};
    // The mode is written as that many zeros and a one: mode 6 puts the value 64 into 7 bits.
    w.put(1u << e->mode, e->mode + 1);
    w.put((uint32_t)e->part, m.pb);
    w.put((uint32_t)e->rot, m.rb);
    w.put((uint32_t)e->isb, m.isb);
    // Endpoints are grouped by channel, then subset, then endpoint: all reds come before the first
    // green.
    for (int c = 0; c < 3; c++)
        for (int s = 0; s < m.ns; s++)
            for (int ep = 0; ep < 2; ep++)
                w.put((uint32_t)e->q[s][ep][c], m.cb);
    if (m.ab)
        for (int s = 0; s < m.ns; s++)
            for (int ep = 0; ep < 2; ep++)
                w.put((uint32_t)e->q[s][ep][3], m.ab);
    if (m.epb)
        for (int s = 0; s < m.ns; s++)
            for (int ep = 0; ep < 2; ep++)
                w.put((uint32_t)e->p[s][ep], 1);
    // Both endpoints carry the same bit in this case, so the first one stands for the pair.
    if (m.spb)
        for (int s = 0; s < m.ns; s++)
            w.put((uint32_t)e->p[s][0], 1);
    if (m.ib2) {
        // Primary indices are the colour's unless mode 4 selects otherwise.
        const uint8_t* pri = e->isb ? e->ai : e->ci;
        // In mode 4 the primary set is the 2-bit one, so with isb set the 2-bit alpha indices go
        // first and the 3-bit colour indices second. Both sets have their anchor at texel 0.
        const uint8_t* sec = e->isb ? e->ci : e->ai;
        for (int i = 0; i < 16; i++)
            w.put(pri[i], m.ib - (i == 0));
        for (int i = 0; i < 16; i++)
            w.put(sec[i], m.ib2 - (i == 0));
    } else {
        for (int i = 0; i < 16; i++) {
            int s = g_subset[m.ns][e->part][i];
            // The comparison is 1 at the anchor of the texel's subset and saves the bit that
            // fix_anchors made 0.
            w.put(e->ci[i], m.ib - (g_anchor[m.ns][e->part][s] == i));
        }
    }
    memcpy(out, w.b, 16);
}

} // namespace

// May be called repeatedly and from several threads: the tables are built by the first call and
// the others wait for it. bc7enc_compress_block calls it too.
void bc7enc_compress_block_init(void) { std::call_once(g_once, build_tables); }

void bc7enc_compress_block_params_init(bc7enc_compress_block_params* p)
{
    // Resets the whole struct, so settings have to be changed after this call. Fields not set
    // below are 0, such as the uber level, perceptual weighting and the forced options.
    memset(p, 0, sizeof *p);
    p->m_mode_mask = 0xFFFFFFFFu;
    p->m_max_partitions = 64;
    for (int c = 0; c < 4; c++)
        p->m_weights[c] = 1;
    p->m_try_least_squares = true;
    p->m_mode17_partition_estimation_filterbank = true;
    p->m_pbit1_weight = 1.0f;
    p->m_mode1_error_weight = p->m_mode5_error_weight = p->m_mode6_error_weight = p->m_mode7_error_weight = 1.0f;
    p->m_low_frequency_partition_weight = 1.0f;
}

bool bc7enc_compress_block(void* out16, const void* in_rgba64, const bc7enc_compress_block_params* prm)
{
    // Reads 16 RGBA8 texels in rows of four and writes 16 bytes. Each allowed mode is tried, the
    // candidate with the lowest weighted error is packed, and the result tells whether some texel
    // has an alpha other than 255.
    bc7enc_compress_block_init();
    const uint8_t* in = (const uint8_t*)in_rgba64;
    Ctx x;
    x.prm = prm;
    x.opaque = 1;
    int solid = 1;
    for (int i = 0; i < 16; i++) {
        for (int c = 0; c < 4; c++)
            x.px[i][c] = in[i * 4 + c];
        x.opaque &= in[i * 4 + 3] == 255;
        solid &= memcmp(in, in + i * 4, 4) == 0;
    }
    // The luma shares are multiplied by 3 so that the colour weights still add up to 3, which
    // keeps the balance between colour and alpha.
    static const float kLuma[3] = {0.299f * 3, 0.587f * 3, 0.114f * 3};
    for (int c = 0; c < 4; c++)
        x.w[c] = (float)prm->m_weights[c] * (prm->m_perceptual && c < 3 ? kLuma[c] : 1.0f);
    uint32_t uber = std::min(prm->m_uber_level, 4u);
    // Levels 0 to 4 give 1, 2, 2, 3 and 3 passes; higher levels were capped to 4 above.
    x.ls_passes = prm->m_try_least_squares ? 1 + (int)(uber + 1) / 2 : 0;
    uint32_t mask = prm->m_mode_mask & 0xFF;
    if (prm->m_force_selectors)
        mask &= 0x40;
    if (!x.opaque || prm->m_force_alpha)
        mask &= 0xF0;
    // The restrictions can leave nothing, as with mask 0x0F and a transparent block. Mode 6 then
    // steps in, so that a block is written in any case.
    if (!mask)
        mask = 0x40;
    uint32_t maxp = std::clamp(prm->m_max_partitions, 1u, 64u);
    static const int kKeep[5] = {1, 2, 3, 4, 4};

    Enc best{}, t;
    best.err = 1e30f;
    // Partition estimates of the block, shared by the modes of one subset count.
    float off[4][64], spread[4][64];
    // Marks the estimates already computed. off and spread are uninitialised until their flag is
    // set.
    uint8_t have[4][64] = {};
    // Mode 5 reproduces a single colour exactly, so no search is needed. If the mask excludes mode
    // 5, a solid block goes through the loop like the others.
    if (solid && (mask & 0x20) && !prm->m_force_selectors) {
        encode_solid(in, &best);
        pack(&best, (uint8_t*)out16);
        return !x.opaque;
    }
    // Goes upwards and stops at a zero error, and a candidate has to be strictly better to replace
    // the best, so the lower mode wins a tie.
    for (int mode = 0; mode < 8 && best.err > 0; mode++) {
        if (!(mask & (1u << mode)))
            continue;
        const ModeDesc& m = kMode[mode];
        if (m.ib2) {
            // Level 0 tries no rotation. From level 1 on, mode 4 costs 4 * 2 = 8 fits and mode 5
            // costs 4.
            int nrot = uber >= 1 ? 4 : 1;
            for (int rot = 0; rot < nrot; rot++)
                for (int isb = 0; isb <= m.isb; isb++) {
                    encode_sep(x, mode, rot, isb, &t);
                    if (t.err < best.err)
                        best = t;
                }
            continue;
        }
        if (m.ns == 1) {
            encode_part(x, mode, 0, prm->m_force_selectors ? prm->m_selectors : nullptr, &t);
            if (t.err < best.err)
                best = t;
            continue;
        }
        // Mode 0 has 4 partition bits, so it stops at 16 however high the limit is.
        int np = std::min<int>(1 << m.pb, (int)maxp);
        int order[64];
        int keep = np;
        // Turning the filterbank off for modes 1 and 7 makes them encode all np partitions in
        // full, which is slower but does not depend on the estimate.
        bool rank = (mode != 1 && mode != 7) || prm->m_mode17_partition_estimation_filterbank;
        if (rank) {
            float est[64], steps = (float)((1 << m.ib) - 1);
            for (int p = 0; p < np; p++) {
                // The two sums do not depend on the index width, so modes 1, 3 and 7 share those
                // for two subsets, and modes 0 and 2 those for three.
                if (!have[m.ns][p]) {
                    estimate(x, m.ns, p, &off[m.ns][p], &spread[m.ns][p]);
                    have[m.ns][p] = 1;
                }
                // Brings in the index width of the mode. A spread sum of 300 counts as 300 / 49,
                // about 6, with the 7 steps of mode 1, but as 300 / 9, about 33, with the 3 steps
                // of mode 3, so the two may rank partitions differently.
                est[p] = off[m.ns][p] + spread[m.ns][p] / (steps * steps);
                if (p < 16)
                    est[p] *= prm->m_low_frequency_partition_weight;
                order[p] = p;
            }
            // std::sort does not keep the order of equal elements; comparing the partition numbers
            // on a tie makes the result reproducible.
            std::sort(order, order + np, [&](int a, int b) { return est[a] < est[b] || (est[a] == est[b] && a < b); });
            // The estimate is cheap but rough, so higher levels encode more of the top partitions
            // in full, from 1 at level 0 to 4 at levels 3 and 4.
            keep = std::min(np, kKeep[uber]);
        } else {
            for (int p = 0; p < np; p++)
                order[p] = p;
        }
        for (int k = 0; k < keep; k++) {
            encode_part(x, mode, order[k], nullptr, &t);
            if (t.err < best.err)
                best = t;
        }
    }
    // Changes best in place while fixing the anchors, so it comes after the last comparison.
    pack(&best, (uint8_t*)out16);
    return !x.opaque;
}
