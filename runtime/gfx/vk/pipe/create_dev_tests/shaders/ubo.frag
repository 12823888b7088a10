#version 450
// Red from its own constant buffer at binding 1.
layout(set = 0, binding = 1) uniform U { vec4 v; } u;
layout(location = 0) out vec4 o;
void main() { o = vec4(u.v.x, 0.0, 0.0, 1.0); }
