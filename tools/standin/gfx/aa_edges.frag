#version 450
// The temporal scene's anti-aliasing, edges pass: the picture it samples, as it is.
layout(binding = 1) uniform sampler2D tex;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 color;

void main() {
    color = texture(tex, v_uv);
}
