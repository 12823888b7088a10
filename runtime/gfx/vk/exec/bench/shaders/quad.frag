#version 450
// The bound texture tinted by the colour of the draw's uniform range.
layout(std140, binding = 1) uniform Tint {
    vec4 rgba;
} u;
layout(binding = 2) uniform sampler2D tex;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 color;

void main() {
    color = texture(tex, v_uv) * u.rgba;
}
