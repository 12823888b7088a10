#version 450
// FSR 3.1's motion vectors from the GPU's optical flow: one vector a render
// pixel, in render pixels. The render pixel p lands at q = (p + 0.5 - jitter)
// * output / render in the picture the flow saw; the vector of the flow's
// cell there (1/32 pixel, current to previous) is the start. With refine the
// eight neighbour cells' vectors and zero compete with it by the colour error
// between the current picture at q and the previous one at q + vector (1e20
// when that lies outside the picture), each challenger paying 0.002 *
// max(0.1, brightest channel of the current colour) on top; a strictly
// smaller cost wins.
// With mode 1 or 2 and a depth d in [0, 1] at p, the camera's vector comes
// from reprojecting the point (u, v) = q / output through the matrix: clip =
// m * (2u - 1, 1 - 2v, 2d - 1, 1); where clip.w > 1e-7 and the point lands
// inside the picture it is (landing - (u, v)) * output. Mode 2 takes it when
// it lies within 2 output pixels of the flow's vector; mode 1 when the
// previous frame's depth at the landing lies within the gate (2 %) of the
// reprojected depth, both made linear with near and far when 0 < near <
// far. The winner is scaled to render pixels and stored as (x, y, 0, 0).
// With vectors at the picture's size, render and output sizes are equal.
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer Vectors { uint v[]; } hw;
layout(binding = 1, rg16f) uniform writeonly image2D mv;
layout(binding = 2) uniform sampler2D depth_cur;
layout(binding = 3) uniform sampler2D depth_prev;   // the previous frame's (mode 1)
layout(binding = 4) uniform sampler2D colour_cur;    // the flow's pair
layout(binding = 5) uniform sampler2D colour_prev;
layout(push_constant) uniform Pc {
    vec4 size;               // render w, h, output w, h
    ivec4 grid;              // cells across, down, cell size in pixels, refine
    vec4 jitter;             // render pixels (x, y, 0, 0)
    layout(row_major) mat4 m;
    vec4 mode;               // mode, near, far, gate
} pc;

const ivec2 kNear[8] = ivec2[8](ivec2(-1, -1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(1, 0),
                                ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1));

vec2 cell_vector(ivec2 c)
{
    uint u = hw.v[c.y * pc.grid.x + c.x];
    return vec2(float(int(u << 16) >> 16), float(int(u) >> 16)) / 32.0;
}

// Largest channel difference between the current colour and the previous
// picture at q + v (output pixels).
float colour_error(vec3 cur, vec2 q, vec2 v)
{
    vec2 at = q + v;
    if (any(lessThan(at, vec2(0.0))) || any(greaterThan(at, pc.size.zw)))
        return 1e20;
    vec3 d = abs(cur - textureLod(colour_prev, at / pc.size.zw, 0.0).rgb);
    return max(d.r, max(d.g, d.b));
}

// The depth texel under uv (the depth has the render size, which may be
// smaller than the grid's).
float depth_at(sampler2D d, vec2 uv)
{
    ivec2 n = textureSize(d, 0);
    return texelFetch(d, clamp(ivec2(floor(uv * vec2(n))), ivec2(0), n - 1), 0).r;
}

float linear_depth(float d)
{
    float n = pc.mode.y, f = pc.mode.z;
    if (!(n > 0.0 && n < f))
        return d;
    return 2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n));
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y))
        return;
    vec2 to_out = pc.size.zw / pc.size.xy;
    vec2 q = (vec2(p) + 0.5 - pc.jitter.xy) * to_out;
    ivec2 cell = clamp(ivec2(floor(q / float(pc.grid.z))), ivec2(0), pc.grid.xy - 1);
    vec2 best = cell_vector(cell);
    if (pc.grid.w != 0) {
        vec3 cur = textureLod(colour_cur, q / pc.size.zw, 0.0).rgb;
        float pay = 0.002 * max(0.1, max(cur.r, max(cur.g, cur.b)));
        float cost = colour_error(cur, q, best);
        for (int k = 0; k < 9; k++) {
            vec2 v = vec2(0.0);
            if (k < 8) {
                ivec2 n = cell + kNear[k];
                if (any(lessThan(n, ivec2(0))) || any(greaterThanEqual(n, pc.grid.xy)))
                    continue;
                v = cell_vector(n);
            }
            float e = colour_error(cur, q, v) + pay;
            if (e < cost) {
                cost = e;
                best = v;
            }
        }
    }
    int mode = int(pc.mode.x + 0.5);
    if (mode >= 1) {
        float d = depth_at(depth_cur, (vec2(p) + 0.5) / pc.size.xy);
        if (d >= 0.0 && d <= 1.0) {
            vec2 uv = q / pc.size.zw;
            vec4 clip = pc.m * vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 2.0 * d - 1.0, 1.0);
            if (clip.w > 1e-7) {
                vec3 ndc = clip.xyz / clip.w;
                vec2 at = vec2(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y);
                if (all(greaterThanEqual(at, vec2(0.0))) && all(lessThanEqual(at, vec2(1.0)))) {
                    vec2 cam = (at - uv) * pc.size.zw;
                    if (mode == 2) {
                        if (length(cam - best) <= 2.0)
                            best = cam;
                    } else {
                        float want = linear_depth(0.5 * ndc.z + 0.5);
                        float was = linear_depth(depth_at(depth_prev, at));
                        if (abs(was - want) <= pc.mode.w * abs(want))
                            best = cam;
                    }
                }
            }
        }
    }
    imageStore(mv, p, vec4(best / to_out, 0.0, 0.0));
}
