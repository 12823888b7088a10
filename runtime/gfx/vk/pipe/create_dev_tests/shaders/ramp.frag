#version 450
// Red with alpha x / 8 (exact in floats) at pixel column x.
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.0, 0.0, floor(gl_FragCoord.x) / 8.0); }
