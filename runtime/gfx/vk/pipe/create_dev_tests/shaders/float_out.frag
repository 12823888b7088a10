#version 450
// Writes floats to a colour output that an integer target will take as bits.
layout(location = 0) out vec4 o;
void main() { o = vec4(1.5, -2.0, 1000.25, 0.0); }
