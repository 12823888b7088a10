#version 450
// gl_Position as a member of the per-vertex block.
layout(location = 0) in vec4 p;
void main() { gl_Position = p * 2.0; }
