#version 450
// The game's alpha carried into the upscaled picture: the source alpha at
// the output pixel's position (with the jitter), interpolated bilinearly.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 3) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform image2D dst;

layout(push_constant) uniform Args {
    vec4 sizes;    // w, h, ow, oh
    vec4 jitter;   // x, y, 0, 0
} a;

float alpha_at(ivec2 p)
{
    return texelFetch(src, clamp(p, ivec2(0), ivec2(a.sizes.xy) - 1), 0).a;
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(a.sizes.z) || p.y >= int(a.sizes.w))
        return;
    vec2 pos = a.sizes.xy == a.sizes.zw ? vec2(p)
                                        : (vec2(p) + 0.5) * a.sizes.xy / a.sizes.zw - 0.5 + a.jitter.xy;
    ivec2 i = ivec2(floor(pos));
    vec2 f = pos - vec2(i);
    float top = mix(alpha_at(i), alpha_at(i + ivec2(1, 0)), f.x);
    float bottom = mix(alpha_at(i + ivec2(0, 1)), alpha_at(i + ivec2(1, 1)), f.x);
    vec4 c = imageLoad(dst, p);
    imageStore(dst, p, vec4(c.rgb, mix(top, bottom, f.y)));
}
