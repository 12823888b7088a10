#version 450
// A compute program without barriers.
layout(local_size_x = 64) in;
layout(set = 0, binding = 1) buffer B { uint v[]; } b;
void main() { b.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x; }
