#version 450
// Only a 2-vector at location 0: no colour output the alpha test can read.
layout(location = 0) out vec2 outc;
void main() { outc = vec2(1.0); }
