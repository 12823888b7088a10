#version 450
// The game's HUD put back over a picture made from pictures without it.
// Where the current picture and its HUD-less twin agree (1.5/255 in every
// channel, stored values) the made pixel stays. Elsewhere the HUD's
// background transmission a is fitted over the 3x3 neighbourhood, in linear
// light, from how the picture with the HUD moved against the one without it
// since the previous pair: a = sum (S - Sp).(G - Gp) / sum |G - Gp|^2 over the
// neighbours where the HUD shows in both pairs (S differs from G and Sp from
// Gp), 0 without a previous pair or when the sum below is at most 0.0009,
// clamped to 0..1. The output is S + (made - G) a, encoded again (negative
// values clamped to 0), with the made pixel's alpha.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D s_cur;    // current picture with the HUD
layout(binding = 1) uniform sampler2D g_cur;    // current picture without it
layout(binding = 2) uniform sampler2D s_prev;   // previous picture with the HUD
layout(binding = 3) uniform sampler2D g_prev;   // previous picture without it
layout(binding = 4) uniform sampler2D made;
layout(binding = 5) uniform writeonly image2D dst;   // the made picture again
layout(push_constant) uniform Pc { int mode; int prev_ok; int w; int h; } pc;

const float kSame = 1.5 / 255.0;

// Mode 0: sRGB-encoded 8-bit; 1: PQ (ST 2084) 10-bit, linear scaled by 100;
// 2: linear half floats.
vec3 decode(vec3 c)
{
    if (pc.mode == 0) {
        c = clamp(c, 0.0, 1.0);
        return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
    }
    if (pc.mode == 1) {
        const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
        vec3 e = pow(clamp(c, 0.0, 1.0), vec3(1.0 / m2));
        return 100.0 * pow(max(e - c1, 0.0) / (c2 - c3 * e), vec3(1.0 / m1));
    }
    return c;
}

vec3 encode(vec3 l)
{
    l = max(l, 0.0);
    if (pc.mode == 0) {
        l = min(l, 1.0);
        return mix(l * 12.92, 1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055, greaterThan(l, vec3(0.0031308)));
    }
    if (pc.mode == 1) {
        const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
        vec3 y = pow(min(l / 100.0, 1.0), vec3(m1));
        return pow((c1 + c2 * y) / (1.0 + c3 * y), vec3(m2));
    }
    return l;
}

bool differ(vec3 a, vec3 b) { return any(greaterThan(abs(a - b), vec3(kSame))); }

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.w || p.y >= pc.h)
        return;
    vec3 S = texelFetch(s_cur, p, 0).rgb;
    vec3 G = texelFetch(g_cur, p, 0).rgb;
    if (!differ(S, G))
        return;
    vec4 M = texelFetch(made, p, 0);
    float a = 0.0;
    if (pc.prev_ok != 0) {
        float num = 0.0, den = 0.0;
        ivec2 last = ivec2(pc.w - 1, pc.h - 1);
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
                ivec2 q = clamp(p + ivec2(i, j), ivec2(0), last);
                vec3 s = texelFetch(s_cur, q, 0).rgb, g = texelFetch(g_cur, q, 0).rgb;
                vec3 sp = texelFetch(s_prev, q, 0).rgb, gp = texelFetch(g_prev, q, 0).rgb;
                if (!differ(s, g) || !differ(sp, gp))
                    continue;
                vec3 ds = decode(s) - decode(sp), dg = decode(g) - decode(gp);
                num += dot(ds, dg);
                den += dot(dg, dg);
            }
        a = den > 0.0009 ? clamp(num / den, 0.0, 1.0) : 0.0;
    }
    vec3 o = decode(S) + (decode(M.rgb) - decode(G)) * a;
    imageStore(dst, p, vec4(encode(o), M.a));
}
