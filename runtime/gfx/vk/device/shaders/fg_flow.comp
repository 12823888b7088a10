#version 450
// Block-matching flow at one pyramid level: for each output vector, a patch
// of (2R)^2 samples STEP apart from the previous luminance is compared with
// the current luminance at every offset of a (2 RAD + 1)^2 window around the
// prior vector (and at zero when the prior is outside the window); the mean
// absolute difference plus a penalty for leaving the prior picks the vector;
// SUB adds a parabolic sub-pixel fit. Vectors are stored in full-resolution
// pixels (level pixels times scale).
layout(local_size_x = 8, local_size_y = 8) in;
layout(constant_id = 0) const int B = 2;
layout(constant_id = 1) const int R = 4;
layout(constant_id = 2) const int RAD = 8;
layout(constant_id = 3) const int PRIOR = 0;
layout(constant_id = 4) const int STEP = 1;
layout(constant_id = 5) const int SUB = 0;
layout(constant_id = 6) const int SHIFT = 0;
layout(binding = 0) uniform sampler2D prev_l;
layout(binding = 1) uniform sampler2D cur_l;
layout(binding = 2) uniform sampler2D prior_f;
layout(binding = 3, rg16f) uniform writeonly image2D dst;
layout(push_constant) uniform Pc { float scale; float lambda; float bias; float pad; } pc;

const int N = 2 * R;
const int W = 2 * RAD + 1;

void main()
{
    ivec2 g = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(g, imageSize(dst))))
        return;
    ivec2 plast = textureSize(prev_l, 0) - 1;
    ivec2 clast = textureSize(cur_l, 0) - 1;
    ivec2 o = B * g + B / 2 - R * STEP;
    float P[N * N];
    for (int k = 0; k < N * N; k++)
        P[k] = texelFetch(prev_l, clamp(o + STEP * ivec2(k % N, k / N), ivec2(0), plast), 0).r;
    vec2 q = vec2(0.0);
    if (PRIOR != 0) {
        ivec2 flast = textureSize(prior_f, 0) - 1;
        q = floor(texelFetch(prior_f, clamp(g >> SHIFT, ivec2(0), flast), 0).xy / pc.scale + 0.5);
    }
    bool inside = abs(q.x) <= float(RAD) && abs(q.y) <= float(RAD);
    float cost[W * W];
    float best = 1e9;
    int bi = -1;
    vec2 bd = vec2(0.0);
    for (int i = inside ? 0 : -1; i < W * W; i++) {
        vec2 d = i < 0 ? vec2(0.0) : q + vec2(float(i % W), float(i / W)) - float(RAD);
        ivec2 di = ivec2(d);
        float s = 0.0;
        for (int k = 0; k < N * N; k++) {
            float c = texelFetch(cur_l, clamp(o + di + STEP * ivec2(k % N, k / N), ivec2(0), clast), 0).r;
            s += abs(P[k] - c);
        }
        float e = s / float(N * N);
        bool zero = d.x == 0.0 && d.y == 0.0;
        bool qz = q.x == 0.0 && q.y == 0.0;
        if (zero && !qz)
            e += pc.bias;
        else
            e += pc.lambda * pc.scale * (abs(d.x - q.x) + abs(d.y - q.y));
        if (i >= 0)
            cost[i] = e;
        if (e < best) {
            best = e;
            bi = i;
            bd = d;
        }
    }
    if (SUB != 0 && bi >= 0) {
        int col = bi % W, row = bi / W;
        float c = cost[bi];
        if (col > 0 && col < W - 1) {
            float l = cost[bi - 1], r = cost[bi + 1];
            float den = l - 2.0 * c + r;
            if (den > 1e-6)
                bd.x += clamp(0.5 * (l - r) / den, -0.5, 0.5);
        }
        if (row > 0 && row < W - 1) {
            float u = cost[bi - W], dn = cost[bi + W];
            float den = u - 2.0 * c + dn;
            if (den > 1e-6)
                bd.y += clamp(0.5 * (u - dn) / den, -0.5, 0.5);
        }
    }
    imageStore(dst, g, vec4(bd * pc.scale, 0.0, 0.0));
}
