#version 450
// Writes what it reads at location 3, which tri.vert does not write.
layout(location = 3) in vec4 v;
layout(location = 0) out vec4 o;
void main() { o = v; }
