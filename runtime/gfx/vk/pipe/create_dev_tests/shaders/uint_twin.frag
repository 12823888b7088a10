#version 450
// The same values written as an unsigned integer output by hand.
layout(location = 0) out uvec4 o;
void main() { o = floatBitsToUint(vec4(1.5, -2.0, 1000.25, 0.0)); }
