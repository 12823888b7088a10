#version 450
// Writes only colour output 1: an alpha test has no output 0 to look at.
layout(location = 1) out vec4 o;
void main() { o = vec4(0.0, 1.0, 0.0, 1.0); }
