#version 450
// The temporal scene: a quad lying on the ground plane (its position in the
// plane's pixels) seen through the game's camera block, whose view-projection
// is floats 12..27, row by row.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(std140, binding = 1) uniform Camera {
    vec4 v[152];   // 2432 bytes
} cam;
layout(location = 0) out vec2 v_uv;

void main() {
    vec4 p = vec4(pos, 0.0, 1.0);
    gl_Position = vec4(dot(cam.v[3], p), dot(cam.v[4], p), dot(cam.v[5], p), dot(cam.v[6], p));
    v_uv = uv;
}
