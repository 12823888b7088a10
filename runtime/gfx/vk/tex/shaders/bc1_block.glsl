// BC1 encoding of one 4x4 block in the four-colour mode (colour 0 above
// colour 1, no transparent texels; alpha is not encoded; two colours that
// quantise alike give every texel index 0, which decodes alike in either
// mode). Needs bc_texels.glsl.
//
// Candidates: the ends of the principal RGB axis refined by two rounds of
// least squares to the chosen indices, and the best two-endpoint fit of the
// mean colour through the two-thirds entry (each channel searched on its
// own), which makes single-colour blocks close to exact. Each candidate's
// indices are every texel's best of the four palette entries; the block with
// the least squared error is kept.

int bc1_expand5(int v)
{
    return (v << 3) | (v >> 2);
}
int bc1_expand6(int v)
{
    return (v << 2) | (v >> 4);
}
uint bc1_pack(ivec3 q)
{
    return uint(q.r << 11 | q.g << 5 | q.b);
}
ivec3 bc1_unpack(uint c)
{
    return ivec3(bc1_expand5(int(c >> 11)), bc1_expand6(int((c >> 5) & 63u)), bc1_expand5(int(c & 31u)));
}
ivec3 bc1_quant(vec3 e)
{
    precise vec3 h = e * vec3(31.0, 63.0, 31.0) / 255.0;
    return clamp(ivec3(round(h)), ivec3(0), ivec3(31, 63, 31));
}

// Squared error of the block with colours c0 > c1 (565; equal colours: every
// texel takes colour 0); idx gets each texel's 2-bit index.
uint bc1_eval(uint c0, uint c1, ivec3 px[16], out uint idx)
{
    ivec3 pal[4];
    pal[0] = bc1_unpack(c0);
    pal[1] = bc1_unpack(c1);
    pal[2] = (2 * pal[0] + pal[1]) / 3;
    pal[3] = (pal[0] + 2 * pal[1]) / 3;
    int n = c0 == c1 ? 1 : 4;
    uint total = 0u;
    idx = 0u;
    for (int t = 0; t < 16; t++) {
        uint best = 0xFFFFFFFFu;
        uint bi = 0u;
        for (int i = 0; i < n; i++) {
            ivec3 d = pal[i] - px[t];
            uint e = uint(dot(d, d));
            if (e < best) {
                best = e;
                bi = uint(i);
            }
        }
        idx |= bi << (2 * t);
        total += best;
    }
    return total;
}

// Orders two 565 colours for the four-colour mode; 1 when they were swapped.
bool bc1_order(inout uint c0, inout uint c1)
{
    if (c0 >= c1)
        return false;
    uint t = c0;
    c0 = c1;
    c1 = t;
    return true;
}

// The endpoint pair (a, b) of one channel of n bits whose two-thirds entry
// (2a + b) / 3 comes nearest to v.
ivec2 bc1_single(float v, int bits)
{
    int top = (1 << bits) - 1;
    precise float best = 1e9;
    ivec2 r = ivec2(0);
    for (int a = 0; a <= top; a++) {
        int A = bits == 5 ? bc1_expand5(a) : bc1_expand6(a);
        precise float ideal = 3.0 * v - 2.0 * float(A);
        precise float bq = ideal * float(top) / 255.0;
        int b0 = int(round(bq));
        for (int b = b0 - 1; b <= b0 + 1; b++) {
            if (b < 0 || b > top)
                continue;
            int B = bits == 5 ? bc1_expand5(b) : bc1_expand6(b);
            precise float e = abs(float(2 * A + B) / 3.0 - v);
            if (e < best) {
                best = e;
                r = ivec2(a, b);
            }
        }
    }
    return r;
}

void bc1_try(uint c0, uint c1, ivec3 px[16], inout uint best, inout uvec2 out_)
{
    bc1_order(c0, c1);
    uint idx;
    uint err = bc1_eval(c0, c1, px, idx);
    if (err < best) {
        best = err;
        out_ = uvec2(c0 | c1 << 16, idx);
    }
}

uvec2 bc1_encode_block(ivec4 px4[16])
{
    ivec3 px[16];
    precise vec3 mean = vec3(0.0);
    for (int t = 0; t < 16; t++) {
        px[t] = px4[t].rgb;
        mean += vec3(px[t]);
    }
    mean *= 1.0 / 16.0;
    precise mat4 cov = mat4(0.0);
    for (int t = 0; t < 16; t++) {
        precise vec4 d = vec4(vec3(px[t]) - mean, 0.0);
        cov += outerProduct(d, d);
    }
    precise vec3 axis = principal_axis(cov).rgb;

    uint best = 0xFFFFFFFFu;
    uvec2 blk = uvec2(0u);

    ivec2 sr = bc1_single(mean.r, 5), sg = bc1_single(mean.g, 6), sb = bc1_single(mean.b, 5);
    bc1_try(bc1_pack(ivec3(sr.x, sg.x, sb.x)), bc1_pack(ivec3(sr.y, sg.y, sb.y)), px, best, blk);
    if (best == 0u)
        return blk;

    precise float tmin = 0.0, tmax = 0.0;
    for (int t = 0; t < 16; t++) {
        precise float s = dot(vec3(px[t]) - mean, axis);
        tmin = min(tmin, s);
        tmax = max(tmax, s);
    }
    precise vec3 e0 = clamp(mean + tmax * axis, 0.0, 255.0);
    precise vec3 e1 = clamp(mean + tmin * axis, 0.0, 255.0);
    for (int round_ = 0; round_ < 3; round_++) {
        uint c0 = bc1_pack(bc1_quant(e0)), c1 = bc1_pack(bc1_quant(e1));
        bc1_order(c0, c1);
        uint idx;
        uint err = bc1_eval(c0, c1, px, idx);
        if (err < best) {
            best = err;
            blk = uvec2(c0 | c1 << 16, idx);
        }
        if (best == 0u || round_ == 2 || c0 == c1)
            break;
        // Least squares for this candidate's indices; weights of colour 0.
        precise float aa = 0.0, ab = 0.0, bb = 0.0;
        precise vec3 ax = vec3(0.0), bxv = vec3(0.0);
        for (int t = 0; t < 16; t++) {
            uint i = (idx >> (2 * t)) & 3u;
            precise float a = i == 0u ? 1.0 : i == 1u ? 0.0 : i == 2u ? 2.0 / 3.0 : 1.0 / 3.0;
            precise float w = 1.0 - a;
            aa += a * a;
            ab += a * w;
            bb += w * w;
            ax += a * vec3(px[t]);
            bxv += w * vec3(px[t]);
        }
        precise float det = aa * bb - ab * ab;
        if (abs(det) < 1e-6)
            break;
        e0 = clamp((bb * ax - ab * bxv) / det, 0.0, 255.0);
        e1 = clamp((aa * bxv - ab * ax) / det, 0.0, 255.0);
    }
    return blk;
}
