// BC7 encoding of one 4x4 block as a mode-6 block (one subset, RGBA
// endpoints of 7 bits plus a p-bit each, 4-bit indices). Needs bc_texels.glsl.
//
// Search: endpoints at the ends of the principal axis, then three rounds of
// (four p-bit pairs x quantised endpoints, each texel's best of the 16
// palette entries, keep the best block) and a least-squares refit of the
// endpoints to the chosen indices. Texels whose alpha is 0 or 255 keep it
// exactly whenever the endpoints allow it: the endpoint nearer in alpha is
// pinned to that alpha, and such a texel only takes palette entries of its
// own alpha when there is one.

const int kW4[16] = int[16](0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64);
// Larger than any block's squared error (16 x 4 x 255^2): one missed pinned
// alpha outweighs every colour difference.
const uint kPinMiss = 1u << 23;

// Endpoint of 7 bits per channel with p-bit pbit, expanded to 8 bits.
ivec4 bc7_quant(vec4 e, int pbit)
{
    precise vec4 h = (e - float(pbit)) * 0.5;
    ivec4 c = clamp(ivec4(round(h)), ivec4(0), ivec4(127));
    return c * 2 + pbit;
}

// Squared error of the block with endpoints A, B (8-bit); idx gets each
// texel's palette index.
uint bc7_eval(ivec4 A, ivec4 B, ivec4 px[16], out int idx[16])
{
    ivec4 pal[16];
    for (int i = 0; i < 16; i++)
        pal[i] = ((64 - kW4[i]) * A + kW4[i] * B + 32) >> 6;
    uint total = 0u;
    for (int t = 0; t < 16; t++) {
        bool pin = px[t].a == 0 || px[t].a == 255;
        uint best = 0xFFFFFFFFu;
        int bi = 0;
        for (int i = 0; i < 16; i++) {
            ivec4 d = pal[i] - px[t];
            uint e = uint(dot(d, d));
            if (pin && pal[i].a != px[t].a)
                e += kPinMiss;
            if (e < best) {
                best = e;
                bi = i;
            }
        }
        idx[t] = bi;
        total += best;
    }
    return total;
}

// Appends the low n bits of v at bit position pos of the 128-bit block.
void bc7_put(inout uint w[4], inout uint pos, uint v, uint n)
{
    uint word = pos >> 5, off = pos & 31u;
    w[word] |= v << off;
    if (off + n > 32u)
        w[word + 1u] |= v >> (32u - off);
    pos += n;
}

uvec4 bc7_encode_block(ivec4 px[16])
{
    precise vec4 mean = vec4(0.0);
    int amin = 255, amax = 0;
    for (int t = 0; t < 16; t++) {
        mean += vec4(px[t]);
        amin = min(amin, px[t].a);
        amax = max(amax, px[t].a);
    }
    mean *= 1.0 / 16.0;
    precise mat4 cov = mat4(0.0);
    for (int t = 0; t < 16; t++) {
        precise vec4 d = vec4(px[t]) - mean;
        cov += outerProduct(d, d);
    }
    precise vec4 axis = principal_axis(cov);
    precise float tmin = 0.0, tmax = 0.0;
    for (int t = 0; t < 16; t++) {
        precise float s = dot(vec4(px[t]) - mean, axis);
        tmin = min(tmin, s);
        tmax = max(tmax, s);
    }
    precise vec4 e0 = clamp(mean + tmin * axis, 0.0, 255.0);
    precise vec4 e1 = clamp(mean + tmax * axis, 0.0, 255.0);

    uint best = 0xFFFFFFFFu;
    ivec4 bA = ivec4(0), bB = ivec4(0);
    int bp0 = 0, bp1 = 0;
    int bidx[16];
    for (int t = 0; t < 16; t++)
        bidx[t] = 0;
    for (int round_ = 0; round_ < 3; round_++) {
        bool low0 = e0.a <= e1.a;
        if (amin == 0) {
            if (low0)
                e0.a = 0.0;
            else
                e1.a = 0.0;
        }
        if (amax == 255) {
            if (low0)
                e1.a = 255.0;
            else
                e0.a = 255.0;
        }
        for (int pp = 0; pp < 4; pp++) {
            ivec4 A = bc7_quant(e0, pp & 1), B = bc7_quant(e1, pp >> 1);
            int idx[16];
            uint err = bc7_eval(A, B, px, idx);
            if (err < best) {
                best = err;
                bA = A;
                bB = B;
                bp0 = pp & 1;
                bp1 = pp >> 1;
                bidx = idx;
            }
        }
        if (best == 0u || round_ == 2)
            break;
        // Least-squares endpoints for the best indices so far.
        precise float aa = 0.0, ab = 0.0, bb = 0.0;
        precise vec4 ax = vec4(0.0), bxv = vec4(0.0);
        for (int t = 0; t < 16; t++) {
            precise float w = float(kW4[bidx[t]]) / 64.0;
            precise float a = 1.0 - w;
            aa += a * a;
            ab += a * w;
            bb += w * w;
            ax += a * vec4(px[t]);
            bxv += w * vec4(px[t]);
        }
        precise float det = aa * bb - ab * ab;
        if (abs(det) < 1e-6)
            break;
        e0 = clamp((bb * ax - ab * bxv) / det, 0.0, 255.0);
        e1 = clamp((aa * bxv - ab * ax) / det, 0.0, 255.0);
    }

    // The first texel's index has an implied top bit of 0: mirror the
    // endpoints and indices when it would be set (the weights are symmetric).
    if (bidx[0] >= 8) {
        ivec4 t4 = bA;
        bA = bB;
        bB = t4;
        int tp = bp0;
        bp0 = bp1;
        bp1 = tp;
        for (int t = 0; t < 16; t++)
            bidx[t] = 15 - bidx[t];
    }
    ivec4 qA = bA >> 1, qB = bB >> 1;
    uint w[4] = uint[4](0u, 0u, 0u, 0u);
    uint pos = 0u;
    bc7_put(w, pos, 1u << 6, 7u);
    for (int c = 0; c < 4; c++) {
        bc7_put(w, pos, uint(qA[c]), 7u);
        bc7_put(w, pos, uint(qB[c]), 7u);
    }
    bc7_put(w, pos, uint(bp0), 1u);
    bc7_put(w, pos, uint(bp1), 1u);
    bc7_put(w, pos, uint(bidx[0]), 3u);
    for (int t = 1; t < 16; t++)
        bc7_put(w, pos, uint(bidx[t]), 4u);
    return uvec4(w[0], w[1], w[2], w[3]);
}
