#version 450
// Writes no position: its depth cannot be rewritten.
layout(location = 0) out vec4 c;
void main() { c = vec4(1.0); }
