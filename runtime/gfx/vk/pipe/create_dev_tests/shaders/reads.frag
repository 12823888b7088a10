#version 450
// Reads a location the vertex shader does not write.
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
void main() { o = v; }
