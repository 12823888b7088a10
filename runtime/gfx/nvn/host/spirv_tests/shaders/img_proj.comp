#version 450
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2D tex;
layout(binding = 1) buffer Out { vec4 r; };
void main() { r = textureProjLod(tex, vec3(0.5, 0.5, 2.0), 0.0); }
