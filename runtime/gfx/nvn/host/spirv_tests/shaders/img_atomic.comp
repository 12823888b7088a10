#version 450
layout(local_size_x = 1) in;
layout(binding = 0, r32f) uniform image2D img;
layout(binding = 1) buffer Out { vec4 r; };
void main() { r = vec4(imageAtomicExchange(img, ivec2(0), 1.0)); }
