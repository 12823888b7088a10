#version 450
// Contrast-adaptive sharpening (the RCAS pass of FidelityFX Super Resolution
// 1): each pixel is pushed away from its four neighbours by the largest lobe
// that keeps every channel inside 0..1, limited to 0.1875 and scaled by the
// sharpness. Each work group of 64 threads covers a 16x16 tile.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;

// a: destination width, destination height, sharpness in stops (0 strongest), 0
layout(push_constant) uniform Push {
    vec4 a;
    vec4 unused;
} pc;

const float kLimit = 0.1875;

vec3 tap(ivec2 p)
{
    p = clamp(p, ivec2(0), ivec2(pc.a.xy) - 1);
    return texelFetch(src, p, 0).rgb;
}

vec3 rcas(ivec2 p)
{
    //   b
    // d e f
    //   h
    vec3 b = tap(p + ivec2(0, -1));
    vec3 d = tap(p + ivec2(-1, 0));
    vec3 e = tap(p);
    vec3 f = tap(p + ivec2(1, 0));
    vec3 h = tap(p + ivec2(0, 1));
    vec3 mn = min(min(b, d), min(f, h));
    vec3 mx = max(max(b, d), max(f, h));
    // The lobe at which the ring would take the pixel below 0 or above 1.
    vec3 hit_min = min(mn, e) / max(4.0 * mx, vec3(1.0 / 65536.0));
    vec3 hit_max = (1.0 - max(mx, e)) / min(4.0 * mn - 4.0, vec3(-1.0 / 65536.0));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-kLimit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * exp2(-pc.a.z);
    return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

void main()
{
    uint t = gl_LocalInvocationID.x;
    ivec2 base = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(int(t & 7u), int(t >> 3));
    ivec2 size = ivec2(pc.a.xy);
    for (int q = 0; q < 4; q++) {
        ivec2 p = base + ivec2((q & 1) * 8, (q >> 1) * 8);
        if (p.x < size.x && p.y < size.y)
            imageStore(dst, p, vec4(rcas(p), 1.0));
    }
}
