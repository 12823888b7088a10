#version 450
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2DShadow shadow;
layout(binding = 1) buffer Out { vec4 r; };
void main() { r = vec4(textureLod(shadow, vec3(0.5, 0.5, 0.25), 0.0)); }
