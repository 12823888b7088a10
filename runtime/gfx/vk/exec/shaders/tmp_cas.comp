#version 450
// Contrast-adaptive sharpening without scaling, widened for values above 1:
// each pixel moves away from its four neighbours by a weight that shrinks
// where the 3 x 3 neighbourhood already has contrast.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 3) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;

layout(push_constant) uniform Args {
    vec4 s;   // strength, width, height, 0
} a;

vec3 at(ivec2 p)
{
    return max(texelFetch(src, clamp(p, ivec2(0), ivec2(a.s.yz) - 1), 0).rgb, vec3(0.0));
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(a.s.y) || p.y >= int(a.s.z))
        return;
    vec3 ca = at(p + ivec2(-1, -1)), cb = at(p + ivec2(0, -1)), cc = at(p + ivec2(1, -1));
    vec3 cd = at(p + ivec2(-1, 0)), ce = at(p), cf = at(p + ivec2(1, 0));
    vec3 cg = at(p + ivec2(-1, 1)), ch = at(p + ivec2(0, 1)), ci = at(p + ivec2(1, 1));
    vec3 mn = min(min(min(cb, cd), min(ce, cf)), ch);
    mn += min(mn, min(min(ca, cc), min(cg, ci)));
    vec3 mx = max(max(max(cb, cd), max(ce, cf)), ch);
    mx += max(mx, max(max(ca, cc), max(cg, ci)));
    float ceiling = 2.0 * max(1.0, 0.5 * max(mx.r, max(mx.g, mx.b)));
    vec3 amp = sqrt(clamp(min(mn, vec3(ceiling) - mx) / max(mx, vec3(1e-5)), 0.0, 1.0));
    vec3 w = amp * (-1.0 / mix(8.0, 5.0, clamp(a.s.x, 0.0, 1.0)));
    vec3 c = max(((cb + cd + cf + ch) * w + ce) / (1.0 + 4.0 * w), vec3(0.0));
    imageStore(dst, p, vec4(c, texelFetch(src, p, 0).a));
}
