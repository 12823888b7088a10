#version 450
// The 16 x 16 pattern of frame k: each channel is (cx*x + cy*y + ck*k + c) & 255
// with the coefficients of the uniform buffer, packed R in the low byte, at
// x = (column + shift) mod 16 (the pattern scrolled left by shift columns).
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 1) writeonly buffer Out {
    uint px[256];
} o;
layout(std140, binding = 2) uniform Pattern {
    uvec4 coef[4];  // per channel: cx, cy, ck, c
    uvec4 frame;    // x = k, y = shift
} u;

void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    uvec2 p = uvec2((id.x + u.frame.y) & 15u, id.y);
    uint k = u.frame.x;
    uint w = 0u;
    for (int i = 0; i < 4; i++) {
        uvec4 c = u.coef[i];
        w |= ((c.x * p.x + c.y * p.y + c.z * k + c.w) & 255u) << (8 * i);
    }
    o.px[id.y * 16u + id.x] = w;
}
