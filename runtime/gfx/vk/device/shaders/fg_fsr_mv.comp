#version 450
// FSR 3.1's motion vectors from the own flow: one vector a render pixel, in
// render pixels, pointing from the current picture to the previous one.
// The render pixel p samples the pictures at (p + 0.5) / render size. The
// game's vector vg is the baseline, its cost the largest channel difference
// between the current colour and the previous picture at p + vg. Then the
// flow vectors (picture pixels, previous to current) of p's 16x16 cell and
// of its four edge neighbours (those inside the grid), in the order (0,0),
// (-1,0), (1,0), (0,-1), (0,1), and zero challenge it, each as the render
// vector v = -flow * render / picture (longer than 256 pixels in either
// axis: skipped), at the colour error of p + v plus 0.0015 a cell step; a
// challenger replaces the best only when cheaper by more than 0.004.
// With the still flag, a cell flow shorter than 1.5 pixels whose cell-centre
// depth d1 matches p's depth d0 (|d1 - d0| < 0.15 * max(1 - d0, 1 - d1))
// forces zero; so does a short cell flow when zero's error is below 0.1
// and within 0.04 of the best cost.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D cur_pic;
layout(binding = 1) uniform sampler2D prev_pic;
layout(binding = 2) uniform sampler2D depth;
layout(binding = 3) uniform sampler2D game_mv;
layout(binding = 4) uniform sampler2D flow;
layout(binding = 5, rg16f) uniform writeonly image2D mv;
layout(push_constant) uniform Pc {
    vec2 render;
    vec2 picture;
    vec2 grid;
    vec2 still;   // (still flag, 0)
} pc;

const ivec2 kCells[5] = ivec2[5](ivec2(0, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));

float colour_error(vec3 c, vec2 at, vec2 v)
{
    vec3 d = abs(c - textureLod(prev_pic, (at + v) / pc.render, 0.0).rgb);
    return max(d.r, max(d.g, d.b));
}

float depth_at(vec2 uv)
{
    ivec2 n = textureSize(depth, 0);
    return texelFetch(depth, clamp(ivec2(floor(uv * vec2(n))), ivec2(0), n - 1), 0).r;
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.render.x) || p.y >= int(pc.render.y))
        return;
    vec2 at = vec2(p) + 0.5;
    vec2 uv = at / pc.render;
    vec3 c = textureLod(cur_pic, uv, 0.0).rgb;
    ivec2 gn = textureSize(game_mv, 0);
    vec2 best = texelFetch(game_mv, clamp(p, ivec2(0), gn - 1), 0).xy;
    float best_cost = colour_error(c, at, best);
    ivec2 grid = ivec2(pc.grid);
    ivec2 cell = clamp(ivec2(floor(uv * pc.picture / 16.0)), ivec2(0), grid - 1);
    bool still = pc.still.x != 0.0;
    bool short_seen = false, force = false;
    float d0 = still ? depth_at(uv) : 0.0;
    vec2 scale = pc.render / pc.picture;
    for (int i = 0; i < 5; i++) {
        ivec2 g = cell + kCells[i];
        if (any(lessThan(g, ivec2(0))) || any(greaterThanEqual(g, grid)))
            continue;
        vec2 f = texelFetch(flow, g, 0).xy;
        vec2 v = -f * scale;
        if (abs(v.x) > 256.0 || abs(v.y) > 256.0)
            continue;
        if (still && length(f) < 1.5) {
            short_seen = true;
            float d1 = depth_at((vec2(g) * 16.0 + 8.0) / pc.picture);
            if (abs(d1 - d0) < 0.15 * max(1.0 - d0, 1.0 - d1))
                force = true;
        }
        float cost = colour_error(c, at, v) + 0.0015 * float(i == 0 ? 0 : 1);
        if (cost < best_cost - 0.004) {
            best = v;
            best_cost = cost;
        }
    }
    float zero_err = colour_error(c, at, vec2(0.0));
    if (zero_err < best_cost - 0.004) {
        best = vec2(0.0);
        best_cost = zero_err;
    }
    if (still && short_seen && zero_err < 0.1 && zero_err - best_cost < 0.04)
        force = true;
    if (force)
        best = vec2(0.0);
    imageStore(mv, p, vec4(best, 0.0, 0.0));
}
