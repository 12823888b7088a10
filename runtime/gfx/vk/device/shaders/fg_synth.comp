#version 450
// One made picture at time t between the previous and the current picture:
// of eleven candidate vectors (the flow at the pixel, the nine cells around
// it, zero) the one whose two ends agree best is used; where even that one
// disagrees the picture nearer in time shows through.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D prev_p;
layout(binding = 1) uniform sampler2D cur_p;
layout(binding = 2) uniform sampler2D flow;
layout(binding = 3, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform Pc { float t; float fx; float fy; float pad; } pc;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(dst);
    if (any(greaterThanEqual(p, size)))
        return;
    vec2 c = vec2(p) + 0.5;
    vec2 inv = 1.0 / vec2(size);
    ivec2 flast = textureSize(flow, 0) - 1;
    float t = pc.t;
    float best = 1e9;
    vec4 ba = vec4(0.0), bb = vec4(0.0);
    for (int i = 0; i < 11; i++) {
        vec2 v;
        if (i == 0)
            v = texture(flow, c * vec2(pc.fx, pc.fy)).xy;
        else if (i < 10)
            v = texelFetch(flow, clamp(p / 16 + ivec2((i - 1) % 3 - 1, (i - 1) / 3 - 1), ivec2(0), flast), 0).xy;
        else
            v = vec2(0.0);
        vec4 a = texture(prev_p, (c - t * v) * inv);
        vec4 b = texture(cur_p, (c + (1.0 - t) * v) * inv);
        vec3 d = abs(a.rgb - b.rgb);
        float e = max(d.r, max(d.g, d.b)) + (i > 0 ? 0.01 : 0.0);
        if (e < best) {
            best = e;
            ba = a;
            bb = b;
        }
    }
    float conf = 1.0 - smoothstep(0.08, 0.25, best);
    vec4 near = t < 0.5 ? ba : bb;
    vec4 blend = ba * (1.0 - t) + bb * t;
    vec4 o = near * (1.0 - conf) + blend * conf;
    imageStore(dst, p, vec4(o.rgb, 1.0));
}
