#version 450
// Edge-adaptive upscale (the EASU pass of FidelityFX Super Resolution 1): a
// 12-tap Lanczos-2 approximation whose kernel is stretched along the local
// edge and narrowed across it, clamped to the four nearest source pixels.
// Each work group of 64 threads covers a 16x16 tile, four pixels a thread.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;

// a: crop width, crop height, source width, source height
// b: destination width, destination height, crop x, crop y
layout(push_constant) uniform Push {
    vec4 a;
    vec4 b;
} pc;

vec3 tap(ivec2 p)
{
    p = clamp(p, ivec2(0), ivec2(pc.a.zw) - 1);
    return texelFetch(src, p, 0).rgb;
}

float luma(vec3 c) { return c.b * 0.5 + c.r * 0.5 + c.g; }

// One of the four centre pixels: its bilinear weight w, and the luma of the
// pixel (c) with its neighbours above (a), left (l), right (r) and below (d).
void edge(inout vec2 dir, inout float len, float w, float a, float l, float c, float r, float d)
{
    float mx = max(abs(r - c), abs(c - l));
    float dx = r - l;
    float lx = mx > 0.0 ? clamp(abs(dx) / mx, 0.0, 1.0) : 0.0;
    lx *= lx;
    float my = max(abs(d - c), abs(c - a));
    float dy = d - a;
    float ly = my > 0.0 ? clamp(abs(dy) / my, 0.0, 1.0) : 0.0;
    ly *= ly;
    dir += vec2(dx, dy) * w;
    len += (lx + ly) * w;
}

void kernel_tap(inout vec3 acc, inout float wsum, vec2 off, vec2 dir, vec2 len, float lob, float clp, vec3 c)
{
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, -off.x * dir.y + off.y * dir.x) * len;
    float d2 = min(dot(v, v), clp);
    // Lanczos-2 as two polynomials: a window (2/5 d2 - 1)^2 scaled to 1 at 0
    // and a base (lob d2 - 1)^2 whose zero moves with the edge's strength.
    float wb = 0.4 * d2 - 1.0;
    float wa = lob * d2 - 1.0;
    wb *= wb;
    wa *= wa;
    wb = 1.5625 * wb - 0.5625;
    float w = wb * wa;
    acc += c * w;
    wsum += w;
}

vec3 easu(ivec2 op)
{
    vec2 pp = (vec2(op) + 0.5) * (pc.a.xy / pc.b.xy) + pc.b.zw - 0.5;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 o = ivec2(fp);
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    vec3 b = tap(o + ivec2(0, -1)), c = tap(o + ivec2(1, -1));
    vec3 e = tap(o + ivec2(-1, 0)), f = tap(o), g = tap(o + ivec2(1, 0)), h = tap(o + ivec2(2, 0));
    vec3 i = tap(o + ivec2(-1, 1)), j = tap(o + ivec2(0, 1)), k = tap(o + ivec2(1, 1)), l = tap(o + ivec2(2, 1));
    vec3 n = tap(o + ivec2(0, 2)), oo = tap(o + ivec2(1, 2));
    float bl = luma(b), cl = luma(c), el = luma(e), fl = luma(f), gl = luma(g), hl = luma(h);
    float il = luma(i), jl = luma(j), kl = luma(k), ll = luma(l), nl = luma(n), ol = luma(oo);

    vec2 dir = vec2(0.0);
    float len = 0.0;
    edge(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bl, el, fl, gl, jl);
    edge(dir, len, pp.x * (1.0 - pp.y), cl, fl, gl, hl, kl);
    edge(dir, len, (1.0 - pp.x) * pp.y, fl, il, jl, kl, nl);
    edge(dir, len, pp.x * pp.y, gl, jl, kl, ll, ol);

    float r2 = dot(dir, dir);
    if (r2 < 1.0 / 32768.0) {
        dir = vec2(1.0, 0.0);
    } else {
        dir *= inversesqrt(r2);
    }
    len = len * 0.5;
    len *= len;
    // Diagonal edges reach further: 1 along an axis, sqrt(2) on a diagonal.
    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clp = 1.0 / lob;

    vec3 acc = vec3(0.0);
    float wsum = 0.0;
    kernel_tap(acc, wsum, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    kernel_tap(acc, wsum, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    kernel_tap(acc, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    kernel_tap(acc, wsum, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    kernel_tap(acc, wsum, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    kernel_tap(acc, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    kernel_tap(acc, wsum, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    kernel_tap(acc, wsum, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    kernel_tap(acc, wsum, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    kernel_tap(acc, wsum, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    kernel_tap(acc, wsum, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, oo);
    kernel_tap(acc, wsum, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    vec3 lo = min(min(f, g), min(j, k));
    vec3 hi = max(max(f, g), max(j, k));
    vec3 r = wsum > 0.0 ? acc / wsum : f;
    return clamp(r, lo, hi);
}

void main()
{
    uint t = gl_LocalInvocationID.x;
    ivec2 base = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(int(t & 7u), int(t >> 3));
    ivec2 size = ivec2(pc.b.xy);
    for (int q = 0; q < 4; q++) {
        ivec2 p = base + ivec2((q & 1) * 8, (q >> 1) * 8);
        if (p.x < size.x && p.y < size.y)
            imageStore(dst, p, vec4(easu(p), 1.0));
    }
}
