#version 450
// Motion vectors of the scene from its depth and the reprojection matrix R
// (previous view-projection times the inverse of the current one), in pixels;
// the depth copied beside them. Pixels of the player's kart, which moves with
// the camera, are held still.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D depth_in;
layout(set = 0, binding = 3) uniform sampler2D colour;
layout(set = 0, binding = 4) uniform sampler2D prev_colour;
layout(set = 0, binding = 5) uniform sampler2D prev_depth;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D depth_out;

layout(push_constant) uniform Args {
    mat4 R;
    vec2 size;
    vec2 pad;
    vec4 kart;    // k (radius, 0 = off), centre x, centre y, kz (the depth 12 units ahead)
    vec4 circle;  // c (colour history usable), v floor, |u - 0.5| bound, luma factor
    vec4 hist;    // d (depth history usable), near, far, 0
} a;

ivec2 clamped(ivec2 p)
{
    return clamp(p, ivec2(0), ivec2(a.size) - 1);
}

float lin(float s)
{
    float n = a.hist.y, f = a.hist.z;
    return 2.0 * n * f / max(f + n - (2.0 * s - 1.0) * (f - n), 1e-6);
}

float luma(vec3 c)
{
    return dot(min(c, vec3(4.0)), vec3(0.299, 0.587, 0.114));
}

// The point at uv with depth z seen by the previous camera: previous uv in
// xy, its depth in z, w = 0 when it cannot be projected.
vec4 reproject(vec2 uv, float z)
{
    vec4 q = a.R * vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 2.0 * z - 1.0, 1.0);
    if (abs(q.w) <= 1e-7)
        return vec4(0.0);
    return vec4(q.x / q.w * 0.5 + 0.5, 0.5 - q.y / q.w * 0.5, q.z / q.w * 0.5 + 0.5, 1.0);
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(a.size.x) || p.y >= int(a.size.y))
        return;
    vec2 uv = (vec2(p) + 0.5) / a.size;
    float z = texelFetch(depth_in, p, 0).r;
    vec4 r = reproject(uv, z);
    vec2 mv = r.w > 0.0 ? (r.xy - uv) * a.size : vec2(0.0);

    if (a.kart.x > 0.0 && z < a.kart.w) {
        const ivec2 taps[4] = ivec2[4](ivec2(-2, -2), ivec2(0, -2), ivec2(-2, 0), ivec2(0, 0));
        bool held = false;
        bool central = uv.y > a.circle.y && abs(uv.x - 0.5) < a.circle.z;
        if (a.hist.x > 0.5) {
            if (central) {
                float A = 0.0, B = 0.0;
                for (int i = 0; i < 4; i++) {
                    ivec2 s = clamped(p + taps[i]);
                    float zs = texelFetch(depth_in, s, 0).r;
                    float ls = lin(zs);
                    A += abs(lin(texelFetch(prev_depth, s, 0).r) - ls) / ls;
                    vec4 rs = reproject((vec2(s) + 0.5) / a.size, zs);
                    if (rs.w == 0.0) {
                        B += 1.0;
                        continue;
                    }
                    ivec2 ps = clamped(ivec2(floor(rs.xy * a.size)));
                    float lr = lin(rs.z);
                    B += abs(lin(texelFetch(prev_depth, ps, 0).r) - lr) / lr;
                }
                held = A < 0.5 * B && B > 0.18;
            }
        } else if (a.circle.x > 0.5) {
            if (central) {
                float A = 0.0, B = 0.0;
                ivec2 shift = ivec2(round(mv));
                for (int i = 0; i < 4; i++) {
                    ivec2 s = clamped(p + taps[i]);
                    float l = luma(texelFetch(colour, s, 0).rgb);
                    A += abs(l - luma(texelFetch(prev_colour, s, 0).rgb));
                    B += abs(l - luma(texelFetch(prev_colour, clamped(s + shift), 0).rgb));
                }
                held = A < a.circle.w * B && B > 0.15;
            }
        } else {
            held = distance(uv, a.kart.yz) < a.kart.x;
        }
        if (held)
            mv = vec2(0.0);
    }
    imageStore(motion, p, vec4(mv, 0.0, 0.0));
    imageStore(depth_out, p, vec4(z, 0.0, 0.0, 0.0));
}
